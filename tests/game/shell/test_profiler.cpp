#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "game/shell/profiler.h"
#include "shell_call.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kGraphRead = 0x11109c, kGraphWrite = 0x1110cc, kInit = 0x1110ec, kRegister = 0x1111f8,
                   kClose = 0x11122c, kCheck = 0x1112e0, kReset = 0x111438, kControl = 0x111940,
                   kFull = 0x111954, kGstate = 0x111a70, kDump = 0x111560;
constexpr uint32_t kSampleTime = 0x173fa4, kDisableProfiling = 0x11c970;
constexpr uint32_t kAccum = 0x17a84c, kLog = 0x17a85c, kLimit = 0x17a860, kCount = 0x17a864,
                   kSlotCount = 0x17a86c, kSem = 0x181a78, kSlots = 0x181a7c, kGraph = 0x181a80;
constexpr uint32_t kAllocMem = 2, kFreeMem = 3, kLock = 160, kUnlock = 161, kDeleteItem = 164,
                   kCreateSemaphore = 174;
constexpr uint32_t kRecord = 0x182b48, kGState = 0x3e0000;

class Profiler : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(0x184cf4, kRecord);
        g().poke32(kRecord, kGState);
        bed.fake(kSampleTime, [this](PPCContext* c) {
            g().poke32(c->r[3], seconds);
            g().poke32(c->r[3] + 4, micros);
        });
        bed.fake(kDisableProfiling);
        bed.kernel(kCreateSemaphore, [](PPCContext*) { return 0x7777u; });
        bed.kernel(kLock, [](PPCContext*) { return 0u; });
        bed.kernel(kUnlock, [](PPCContext*) { return 0u; });
        bed.kernel(kDeleteItem, [](PPCContext*) { return 0u; });
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t call(uint32_t fn, std::vector<uint32_t> args = {}) { return shellcall::call_fn(bed, fn, args); }
    uint32_t check_at(int32_t id, uint32_t time) {
        seconds = 0;
        micros = time;
        return call(kCheck, {static_cast<uint32_t>(id)});
    }

    TranslatedBed bed;
    uint32_t seconds = 0, micros = 0;
};

}  // namespace

TEST_F(Profiler, ClosedProfilerOnlyTellsTheTime) {
    call(kClose);  // never set up: nothing freed, no item deleted
    EXPECT_TRUE(bed.selectors(1, kFreeMem).empty());
    EXPECT_TRUE(bed.selectors(1, kDeleteItem).empty());
    seconds = 5000;  // 5e9 + 7 microseconds, wrapped to 32 bits
    micros = 7;
    EXPECT_EQ(call(kCheck, {5}), static_cast<uint32_t>(5000ull * 1000000 + 7));
    EXPECT_EQ(g().peek32(kCount), 0u);
    EXPECT_EQ(call(kFull), 1u);
    EXPECT_EQ(call(kGstate, {0, 5}), static_cast<uint32_t>(5000ull * 1000000 + 7));

    // Set up and closed twice: the blocks are freed and the semaphore is
    // deleted once, after the graphics state's profiling.
    call(kInit);
    ASSERT_NE(g().peek32(kLog), 0u);
    bed.clear_log();
    call(kClose);
    call(kClose);
    ASSERT_EQ(bed.log().front().addr, kDisableProfiling);
    EXPECT_EQ(bed.log().front().r(3), kGState);
    EXPECT_EQ(bed.selectors(1, kFreeMem).size(), 2u);
    ASSERT_EQ(bed.selectors(1, kDeleteItem).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kDeleteItem)[0].r(3), 0x7777u);
    EXPECT_EQ(g().peek32(kSem), 0u);
    EXPECT_EQ(g().peek32(kLog) | g().peek32(kSlots) | g().peek32(kLimit) | g().peek32(kSlotCount), 0u);
}

TEST_F(Profiler, LoggingStoresPairsUntilTheLogIsFull) {
    call(kInit);
    // One semaphore, named by the game's string, at priority 0.
    const auto creates = bed.selectors(1, kCreateSemaphore);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].r(3), 0x11199fu);
    EXPECT_EQ(creates[0].r(4), 0u);
    EXPECT_EQ(creates[0].pc, 0x11170u);
    EXPECT_EQ(g().peek32(kLimit), 1000u);
    EXPECT_EQ(g().peek32(kSlotCount), 49u);
    EXPECT_EQ(g().peek_string(kGraph), std::string(48, '.'));
    check_at(2, 10);  // logging still off
    EXPECT_EQ(g().peek32(kCount), 0u);

    call(kControl, {1});
    const uint32_t log = g().peek32(kLog);
    for (uint32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(call(kFull), 0u) << i;
        check_at(i % 2 ? -3 : 3, 100 + i);
        ASSERT_EQ(g().peek32(kCount), 2 * (i + 1));
    }
    EXPECT_EQ(g().peek32(log + 8 * 499), static_cast<uint32_t>(-3));
    EXPECT_EQ(g().peek32(log + 8 * 499 + 4), 599u);
    EXPECT_EQ(call(kFull), 1u);
    check_at(4, 700);
    EXPECT_EQ(g().peek32(kCount), 1000u);
    EXPECT_EQ(g().peek32(log + 4000), 0u);
    // Every stored pair was taken under the semaphore.
    const auto locks = bed.selectors(1, kLock);
    ASSERT_EQ(locks.size(), 501u);
    EXPECT_EQ(locks[0].r(3), 0x7777u);
    EXPECT_EQ(locks[0].r(4), 1u);
    EXPECT_EQ(bed.selectors(1, kUnlock).size(), 501u);

    // A reset empties the log and switches logging off.
    call(kReset);
    check_at(3, 800);
    EXPECT_EQ(g().peek32(kCount), 0u);
    EXPECT_EQ(call(kFull), 0u);

    // So does a close, logging on or not.
    call(kControl, {1});
    ASSERT_NE(g().peek32(tessel::game::profiler::kEnabled), 0u);
    check_at(3, 900);
    ASSERT_EQ(g().peek32(kCount), 2u);
    call(kClose);
    EXPECT_EQ(g().peek32(tessel::game::profiler::kEnabled), 0u);
    EXPECT_EQ(g().peek32(kCount), 0u);
}

TEST_F(Profiler, SectionOneAccumulates) {
    call(kInit);
    call(kControl, {1});
    check_at(1000, 0);  // the query before the section
    check_at(1, 100);
    check_at(-1, 350);
    EXPECT_EQ(g().peek32(kCount), 4u);
    EXPECT_EQ(check_at(1000, 400), 250u);
    EXPECT_EQ(check_at(1000, 500), 0u);
    EXPECT_EQ(g().peek32(kCount), 4u);  // queries are not logged
    call(kReset);
    EXPECT_EQ(g().peek32(kAccum), 250u);
}

// Setting up clears the first 48 slots and marks the first 48 graph
// characters idle; slot 48 and the last graph characters keep what the
// allocation and earlier writes left there.
TEST_F(Profiler, InitClearsFortyEightSlotsAndGraphCharacters) {
    constexpr uint32_t kLogBlock = 0x500000, kSlotBlock = 0x510000;
    for (uint32_t a = 0; a < 49 * 20 + 20; ++a) g().poke8(kSlotBlock + a, 0xEE);
    for (uint32_t i = 0; i < 50; ++i) g().poke8(kGraph + i, 'z');
    bed.kernel(kAllocMem, [](PPCContext* c) { return c->r[3] == 980 ? kSlotBlock : kLogBlock; });
    call(kInit);
    ASSERT_EQ(g().peek32(kSlots), kSlotBlock);
    for (uint32_t a = 0; a < 48 * 20; a += 4) ASSERT_EQ(g().peek32(kSlotBlock + a), 0u) << a;
    for (uint32_t a = 48 * 20; a < 50 * 20; a += 4) ASSERT_EQ(g().peek32(kSlotBlock + a), 0xEEEEEEEEu) << a;
    for (uint32_t i = 0; i < 48; ++i) ASSERT_EQ(g().peek8(kGraph + i), '.') << i;
    EXPECT_EQ(g().peek8(kGraph + 48), 'z');
    EXPECT_EQ(g().peek8(kGraph + 49), 'z');
}

TEST_F(Profiler, SlotsAndGraphIndicesOutsideTheirTablesAreIgnored) {
    call(kInit);
    const uint32_t slots = g().peek32(kSlots);
    call(kRegister, {3, 2, 0x3f0000});
    EXPECT_EQ(g().peek32(slots + 60), 0x3f0000u);
    EXPECT_EQ(g().peek32(slots + 64), 2u);
    call(kRegister, {0, 5, 0x3f0100});  // the first slot is in the table
    EXPECT_EQ(g().peek32(slots + 0), 0x3f0100u);
    EXPECT_EQ(g().peek32(slots + 4), 5u);
    std::vector<uint8_t> before(g().mem() + slots, g().mem() + slots + 49 * 20 + 64);
    call(kRegister, {49, 1, 0x3f0000});
    call(kRegister, {static_cast<uint32_t>(-1), 1, 0x3f0000});
    EXPECT_EQ(std::vector<uint8_t>(g().mem() + slots, g().mem() + slots + 49 * 20 + 64), before);

    g().poke8(kGraph + 49, 'z');
    EXPECT_EQ(call(kGraphRead, {49}), static_cast<uint32_t>('z'));
    g().poke8(kGraph + 50, 'q');
    EXPECT_EQ(call(kGraphRead, {50}), 0u);
    EXPECT_EQ(call(kGraphRead, {static_cast<uint32_t>(-1)}), 0u);
    call(kGraphWrite, {60, 'x'});
    call(kGraphWrite, {50, 'x'});
    call(kGraphWrite, {0, 0x178});  // the low byte
    EXPECT_EQ(g().peek8(kGraph + 60), 0u);
    EXPECT_EQ(g().peek8(kGraph + 50), 'q');
    EXPECT_EQ(g().peek8(kGraph), 'x');

    // Without a slot table nothing can be registered, and no slot or graph
    // character is cleared.
    call(kClose);
    bed.kernel(kAllocMem, [](PPCContext* c) { return c->r[3] == 980 ? 0u : 0x500000u; });
    for (uint32_t i = 0; i < 48; ++i) g().poke8(kGraph + i, 'z');
    g().poke32(0 + 16, 0xEEEEEEEE);
    call(kInit);
    EXPECT_EQ(g().peek32(kLimit), 0u);
    EXPECT_EQ(g().peek8(kGraph), 'z');
    EXPECT_EQ(g().peek8(kGraph + 47), 'z');
    EXPECT_EQ(g().peek32(0 + 16), 0xEEEEEEEEu);
    call(kRegister, {3, 2, 0x3f0000});
    EXPECT_EQ(g().peek32(0 + 60), 0u);
}

// Without a log block the limit is 0 whatever an earlier set-up left, and
// the slot count is not set: a checkpoint with logging on stores nothing.
TEST_F(Profiler, WithoutALogBlockNothingIsLogged) {
    constexpr uint32_t kSlotBlock = 0x510000;
    g().poke32(kLimit, 77);
    g().poke32(kSlotCount, 0x1234);
    bed.kernel(kAllocMem, [](PPCContext* c) { return c->r[3] == 980 ? kSlotBlock : 0u; });
    call(kInit);
    EXPECT_EQ(g().peek32(kLog), 0u);
    EXPECT_EQ(g().peek32(kSlots), kSlotBlock);
    EXPECT_EQ(g().peek32(kLimit), 0u);
    EXPECT_EQ(g().peek32(kSlotCount), 0x1234u);
    call(kControl, {1});
    EXPECT_EQ(call(kFull), 1u);
    check_at(3, 100);
    EXPECT_EQ(g().peek32(kCount), 0u);
    EXPECT_EQ(g().peek32(0) | g().peek32(4), 0u);
}

namespace {

// The dump over a planted log and slot table, with simple formats.
class ProfileDump : public Profiler {
protected:
    static constexpr uint32_t kLogAt = 0x3f6000, kSlotsAt = 0x3f7000;
    void SetUp() override {
        Profiler::SetUp();
        g().poke_string(0x1119b1, "H1\n");
        g().poke_string(0x1119be, "H2\n");
        g().poke_string(0x1119e8, "idle %s\n");
        g().poke_string(0x111a29, "end %d %d %d %d %d %s %s\n");
        g().poke_string(0x111a46, "start %d %d %d %s %s\n");
        g().poke32(kLog, kLogAt);
        g().poke32(kSlots, kSlotsAt);
        g().poke32(kSlotCount, 49);
        g().poke_string(0x3f5000, "two");
        g().poke_string(0x3f5010, "zero");
        slot(2, 0x3f5000, 1);
        slot(5, 0x3f5010, 0);
        for (uint32_t i = 0; i < 50; ++i) g().poke8(kGraph + i, '#');
    }
    void slot(uint32_t s, uint32_t name, uint32_t level, uint32_t total = 0) {
        g().poke32(kSlotsAt + 20 * s, name);
        g().poke32(kSlotsAt + 20 * s + 4, level);
        g().poke32(kSlotsAt + 20 * s + 8, total);
    }
    std::string dump(const std::vector<std::pair<int32_t, uint32_t>>& pairs, uint32_t line, uint32_t words) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            g().poke32(kLogAt + 8 * i, static_cast<uint32_t>(pairs[i].first));
            g().poke32(kLogAt + 8 * i + 4, pairs[i].second);
        }
        g().poke32(kLimit, static_cast<uint32_t>(2 * pairs.size()));
        bed.clear_printed();
        call(kDump, {line, words});
        return bed.printed();
    }
};

}  // namespace

TEST_F(ProfileDump, GoldenTimelines) {
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, uint32_t>> log;
        uint32_t words, total2;
        std::string out, graph;
        uint32_t ends2;
    };
    const Case cases[] = {
        {"one start, level 1", {{2, 5000}}, 2, 0, "H1\nH2\nstart 2 0 0 two -\\\n", ".|", 0},
        {"word count past the limit", {{2, 5000}}, 7, 0, "H1\nH2\nstart 2 0 0 two -\\\n", ".|", 0},
        {"odd word count", {{2, 5000}, {-2, 5300}}, 3, 0, "H1\nH2\nstart 2 0 0 two -\\\n", ".|", 0},
        {"start and end three lines apart",
         {{2, 5000}, {-2, 5300}},
         4,
         1000,
         "H1\nH2\nstart 2 0 0 two -\\\nidle .|\nidle .|\nend -2 300 300 300 1300 two -/\n",
         "..",
         1},
        {"an end on a zero total",
         {{2, 5000}, {-2, 5300}},
         4,
         0,
         "H1\nH2\nstart 2 0 0 two -\\\nidle .|\nidle .|\nend -2 300 300 0 0 two -/\n",
         "..",
         0},
        {"unregistered entries still make time",
         {{2, 5000}, {7, 5250}, {-2, 5300}},
         6,
         0,
         "H1\nH2\nstart 2 0 0 two -\\\nidle .|\nidle .|\nend -2 300 300 0 0 two -/\n",
         "..",
         0},
        {"level 0", {{5, 100}, {-5, 150}}, 4, 0, "H1\nH2\nstart 5 0 0 zero *\nend -5 50 50 0 0 zero *\n", ".", 0},
    };
    slot(7, 0, 6);  // a slot without a name: its level widens no row
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot(2, 0x3f5000, 1, c.total2);
        g().poke32(kSlotsAt + 40 + 12, 0);
        EXPECT_EQ(dump(c.log, 100, c.words), c.out);
        EXPECT_EQ(g().peek_string(kGraph), c.graph);
        EXPECT_EQ(g().peek32(kSlotsAt + 40 + 12), c.ends2);
    }
}

// A start's time comes off its slot's running total and the end's goes on,
// so the total grows by each bar's length whenever the start is not the
// log's first entry; the average is that total over the ends counted.
TEST_F(ProfileDump, EachBarAddsItsOwnLengthToTheTotal) {
    slot(2, 0x3f5000, 1, 1000);
    const std::string out = dump({{9, 5000}, {2, 5100}, {-2, 5300}, {2, 5400}, {-2, 5450}}, 100, 10);
    EXPECT_NE(out.find("start 2 100 100 two"), std::string::npos) << out;
    EXPECT_NE(out.find("end -2 300 200 200 1200 two"), std::string::npos) << out;
    EXPECT_NE(out.find("start 2 400 100 two"), std::string::npos) << out;
    EXPECT_NE(out.find("end -2 450 50 50 625 two"), std::string::npos) << out;
    EXPECT_EQ(g().peek32(kSlotsAt + 40 + 8), 1250u);
    EXPECT_EQ(g().peek32(kSlotsAt + 40 + 12), 2u);
    EXPECT_EQ(g().peek32(kSlotsAt + 40 + 16), 400u) << "the last start's time";
}

// A section number whose magnitude is at or past the slot count has no
// slot: its event makes time but prints nothing and writes nowhere, also
// when the words past the table look registered or the count in guest
// memory claims more than the table holds.
// Section 1 is the first that moves a column: its start opens a bar and
// its end closes it, as for any deeper section number.
TEST_F(ProfileDump, SectionOneMarksItsColumn) {
    g().poke_string(0x3f5020, "one");
    slot(1, 0x3f5020, 1);
    EXPECT_EQ(dump({{1, 0}, {-1, 200}}, 100, 4), "H1\nH2\nstart 1 0 0 one -\\\nidle .|\nend -1 200 200 0 0 one -/\n");
    EXPECT_EQ(g().peek_string(kGraph), "..");
}

TEST_F(ProfileDump, SectionsPastTheSlotCountAreSkipped) {
    g().poke_string(0x3f5030, "past");
    for (uint32_t s : {49u, 50u, 55u}) slot(s, 0x3f5030, 1);
    struct Case {
        int32_t id, slot_count;
    } cases[] = {{49, 49}, {-49, 49}, {60, 49}, {-60, 49}, {50, 60}, {-55, 60}, {5, 5}, {-5, 5}};
    const std::string skipped = "H1\nH2\nstart 2 0 0 two -\\\nidle .|\nidle .|\nend -2 300 300 0 0 two -/\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " of " + std::to_string(c.slot_count));
        g().poke32(kSlotCount, static_cast<uint32_t>(c.slot_count));
        slot(2, 0x3f5000, 1);
        for (uint32_t i = 0; i < 50; ++i) g().poke8(kGraph + i, '#');
        const std::vector<uint8_t> low(g().mem(), g().mem() + 64);
        const std::vector<uint8_t> table(g().mem() + kSlotsAt, g().mem() + kSlotsAt + 20 * 56);
        EXPECT_EQ(dump({{2, 5000}, {c.id, 5250}, {-2, 5300}}, 100, 6), skipped);
        EXPECT_EQ(std::vector<uint8_t>(g().mem(), g().mem() + 64), low);
        EXPECT_EQ(std::vector<uint8_t>(g().mem() + kSlotsAt, g().mem() + kSlotsAt + 20 * 56), table);
        EXPECT_EQ(g().peek8(kGraph + static_cast<uint32_t>(std::min(c.slot_count, 49))), '#') << "reset past the count";
    }
}

// A limit past the log block is cut to the block: the row is as wide as the
// deepest section up to the block's last pair, and no deeper.
// A limit inside the block is kept as it is, however near the block's end.
TEST_F(ProfileDump, TheRowWidthStopsAtTheLogBlocksEnd) {
    constexpr uint32_t kBlockAt = 0x3e0000, kPairs = 8000 / 8;
    g().poke32(kLog, kBlockAt);
    g().poke_string(0x3f5020, "deep");
    slot(9, 0x3f5020, 3);
    struct Case {
        uint32_t limit, pairs;  // the limit set, the pairs it leaves to walk
    } cases[] = {{5000, kPairs}, {2001, kPairs}, {2000, kPairs}, {1998, 999}, {1700, 850}, {1602, 801}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.limit);
        for (uint32_t i = 0; i <= kPairs; ++i) {
            g().poke32(kBlockAt + 8 * i, 7);  // unnamed: widens nothing
            g().poke32(kBlockAt + 8 * i + 4, 5000);
        }
        g().poke32(kBlockAt + 8 * (k.pairs - 1), 2);  // level 1, in the last pair walked
        g().poke32(kBlockAt + 8 * k.pairs, 9);        // level 3, just past it
        g().poke32(kLimit, k.limit);
        call(kDump, {100, 2});
        EXPECT_EQ(g().peek_string(kGraph), "..");
    }
}

// Without a log block the limit counts for nothing: only the headers, even
// with a pair planted where a log at 0 would have it.
TEST_F(ProfileDump, WithoutALogOnlyTheHeadersPrint) {
    g().poke32(kLog, 0);
    g().poke32(0, 2);
    g().poke32(4, 5000);
    g().poke32(kLimit, 2);
    bed.clear_printed();
    call(kDump, {100, 2});
    EXPECT_EQ(bed.printed(), "H1\nH2\n");
    EXPECT_EQ(g().peek_string(kGraph), ".") << "one idle column: the pair at 0 widens nothing";
    // Nor does a slot table at 0 with a log block.
    g().poke32(kLog, kLogAt);
    g().poke32(kSlots, 0);
    g().poke32(kLogAt, 2);
    g().poke32(kLogAt + 4, 5000);
    g().poke32(40, 0x3f5000);  // where slot 2 of a table at 0 would be: named, level 1
    g().poke32(44, 1);
    bed.clear_printed();
    call(kDump, {100, 2});
    EXPECT_EQ(bed.printed(), "H1\nH2\n");
    EXPECT_EQ(g().peek_string(kGraph), ".");
}

// A bar crossed by a deeper section's line is a bar again on the next line.
TEST_F(ProfileDump, ACrossedBarIsOpenAgainOnTheNextLine) {
    g().poke_string(0x3f5020, "in");
    slot(3, 0x3f5020, 2);
    EXPECT_EQ(dump({{3, 0}, {-2, 200}}, 100, 4),
              "H1\nH2\nstart 3 0 0 in -+\\\nidle .||\nend -2 200 200 0 0 two -/|\n");
}

TEST_F(ProfileDump, AnEndFirstLeavesItsColumnOpenFromTheStart) {
    // Level 1 ends first (open when the log began); level 2 starts inside.
    g().poke_string(0x3f5020, "in");
    slot(3, 0x3f5020, 2);
    EXPECT_EQ(dump({{3, 0}, {-2, 0}}, 100, 4), "H1\nH2\nstart 3 0 0 in -+\\\nend -2 0 0 0 0 two -/|\n");
    EXPECT_EQ(g().peek_string(kGraph), "..|");
    // The walk back reaches every pair: an end met only in the second pair
    // still leaves its column open from the first line.
    EXPECT_EQ(dump({{3, 5000}, {-2, 5000}, {-3, 5000}}, 100, 6),
              "H1\nH2\nstart 3 0 0 in -+\\\nend -2 0 0 0 0 two -/|\nend -3 0 0 0 0 in --/\n");
    // So does a level-0 section's: a deeper event leaves that column open.
    EXPECT_EQ(dump({{2, 5000}, {-5, 5300}}, 100, 4),
              "H1\nH2\nstart 2 0 0 two +\\\nidle ||\nidle ||\nend -5 300 300 0 0 zero *|\n");
    // A line duration that is not positive prints no idle lines.
    EXPECT_EQ(dump({{2, 0}, {-2, 500}}, 0, 4), "H1\nH2\nstart 2 0 0 two -\\\nend -2 500 500 0 0 two -/\n");
    // The shortest line, one microsecond: each line printed uses one up.
    EXPECT_EQ(dump({{2, 0}, {-2, 3}}, 1, 4),
              "H1\nH2\nstart 2 0 0 two -\\\nidle .|\nidle .|\nend -2 3 3 0 0 two -/\n");
}

TEST_F(ProfileDump, GraphRowIsReachedThroughItsRoutines) {
    // Every graph access is a guest call from the caller's own text (LR is
    // the call site + 4, a text offset), so a replaced routine is seen.
    bed.log_rows();
    auto from = [this](uint32_t callee, uint32_t lo, uint32_t hi) {
        std::vector<CallRecord> in;
        for (const CallRecord& c : bed.calls_to(callee))
            if (c.lr > lo && c.lr <= hi) in.push_back(c);
        return in;
    };
    call(kInit);
    const auto init_writes = from(kGraphWrite, 0x110ec, 0x111f8);
    ASSERT_EQ(init_writes.size(), 48u);
    for (uint32_t i = 0; i < 48; ++i) {
        EXPECT_EQ(init_writes[i].r(3), i);
        EXPECT_EQ(init_writes[i].r(4), static_cast<uint32_t>('.'));
    }

    g().poke32(kLog, kLogAt);
    g().poke32(kSlots, kSlotsAt);
    slot(2, 0x3f5000, 1);
    bed.clear_log();
    EXPECT_EQ(dump({{2, 5000}, {-2, 5000}}, 100, 4), "H1\nH2\nstart 2 0 0 two -\\\nend -2 0 0 0 0 two -/\n");
    const auto ticks = from(0x111458, 0x11560, 0x11940);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].r(3), 1u);
    EXPECT_EQ(ticks[0].r(4), static_cast<uint32_t>('\\'));
    EXPECT_EQ(ticks[1].r(4), static_cast<uint32_t>('/'));
    // Each from its own call site: the start mark's and the end mark's.
    EXPECT_EQ(ticks[0].lr, 0x117f4u);
    EXPECT_EQ(ticks[1].lr, 0x1180cu);
    // The tick reads each cell from two sites: the idle test's, the open one's.
    std::vector<uint32_t> tick_reads;
    for (const CallRecord& c : from(kGraphRead, 0x11458, 0x114c8)) tick_reads.push_back(c.lr);
    ASSERT_EQ(tick_reads.size() % 2, 0u);
    for (size_t i = 0; i < tick_reads.size(); i += 2) {
        EXPECT_EQ(tick_reads[i], 0x11488u) << i;
        EXPECT_EQ(tick_reads[i + 1], 0x114a0u) << i;
    }
    EXPECT_EQ(from(0x1114c8, 0x11560, 0x11940).size(), 2u);
    // The tick draws through the row routines, and so do the dump itself
    // and the clearing.
    EXPECT_FALSE(from(kGraphWrite, 0x11458, 0x114c8).empty());
    EXPECT_FALSE(from(kGraphRead, 0x11458, 0x114c8).empty());
    EXPECT_FALSE(from(kGraphRead, 0x114c8, 0x11560).empty());
    EXPECT_FALSE(from(kGraphWrite, 0x11560, 0x11940).empty());
}

// Section number 0 is an end that marks no column: it closes its level
// (open from the start, as for any end seen first) but draws no end mark,
// and a one-pair log is walked for the initial states too.
TEST_F(ProfileDump, SectionZeroClosesItsLevelWithoutAMark) {
    g().poke_string(0x3f5040, "nil");
    slot(0, 0x3f5040, 1, 5);
    g().poke32(kSlotsAt + 16, 7);  // an older start
    EXPECT_EQ(dump({{0, 7000}}, 100, 2), "H1\nH2\nstart 0 0 0 nil .|\n");
    EXPECT_EQ(g().peek_string(kGraph), "..");
    // Its slot is kept as a start's: the start time taken, no end counted.
    EXPECT_EQ(g().peek32(kSlotsAt + 8), 5u);
    EXPECT_EQ(g().peek32(kSlotsAt + 12), 0u);
    EXPECT_EQ(g().peek32(kSlotsAt + 16), 0u);
}

// Every graph access and every line the dump prints comes from its own call
// site: a level-0 section, a start, an end seen first and a crossed bar
// between them reach each one.
TEST_F(ProfileDump, EachGraphAccessAndLineHasItsOwnSite) {
    g().poke_string(0x3f5020, "in");
    slot(3, 0x3f5020, 2);
    bed.log_rows();
    std::set<uint32_t> writes, reads, ticks, clears, prints;
    const auto collect = [&] {
        for (const CallRecord& c : bed.calls_to(kGraphWrite)) writes.insert(c.lr);
        for (const CallRecord& c : bed.calls_to(kGraphRead)) reads.insert(c.lr);
        for (const CallRecord& c : bed.calls_to(0x111458)) ticks.insert(c.lr);
        for (const CallRecord& c : bed.calls_to(0x1114c8)) clears.insert(c.lr);
        for (const CallRecord& c : bed.selectors(1, 309)) prints.insert(c.pc);
        bed.clear_log();
    };
    bed.clear_log();
    EXPECT_EQ(dump({{3, 0}, {-2, 200}}, 100, 4), "H1\nH2\nstart 3 0 0 in -+\\\nidle .||\nend -2 200 200 0 0 two -/|\n");
    collect();
    EXPECT_EQ(dump({{5, 100}, {-5, 150}}, 100, 4), "H1\nH2\nstart 5 0 0 zero *\nend -5 50 50 0 0 zero *\n");
    collect();
    EXPECT_EQ(writes, (std::set<uint32_t>{0x11478, 0x11498, 0x114b0, 0x1150c, 0x1152c, 0x115a4, 0x11624, 0x11658,
                                          0x1166c, 0x117d4, 0x118ec, 0x11904, 0x11918}));
    EXPECT_EQ(reads, (std::set<uint32_t>{0x11488, 0x114a0, 0x114e8}));
    EXPECT_EQ(ticks, (std::set<uint32_t>{0x117f4, 0x1180c}));
    EXPECT_EQ(clears, std::set<uint32_t>{0x118cc});
    EXPECT_EQ(prints, (std::set<uint32_t>{0x11680, 0x1168c, 0x11764, 0x11880, 0x118b4}));
}
