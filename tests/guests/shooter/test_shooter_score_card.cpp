// The score's power-up thresholds and the high score's save rule, and the
// memory-card helpers on the real filesystem folio over a temporary card
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guests/shooter/shooter.h"
#include "kernel/os/gk_state.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kInitHigh = 0x2ccff0, kSaveHigh = 0x2cd08c, kResetScore = 0x2cd0f0, kUpdate = 0x2cd160;
constexpr uint32_t kFind = 0x2d03ac, kExists = 0x2d0478, kFree = 0x2d04f8, kWrite = 0x2d0620, kRead = 0x2d06fc,
                   kInitCard = 0x2d0944;
constexpr uint32_t kAddPowerup = 0x2c4158;
constexpr uint32_t kScore = 0x2d2460, kRunning = 0x2d2464, kNewHigh = 0x2d2468, kHigh = 0x2dc8c8;
constexpr uint32_t kBuf = 0x400000, kName = 0x400100, kDir = 0x400200, kData = 0x400300;

class ShooterScore : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        ASSERT_FALSE(r.exited);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
    }
};

TEST_F(ShooterScore, ThresholdsAwardPowerUps) {
    bed.fake(kAddPowerup);
    const struct {
        int32_t from, to;
        size_t powerups;
    } cases[] = {{40, 60, 1},  {90, 210, 2},   {150, 650, 1}, {0, 250, 3},   {60, 99, 0},  {199, 200, 1},
                 {49, 50, 1},  {50, 51, 0},    {99, 100, 1},  {100, 101, 0}, {200, 399, 0}, {399, 400, 1},
                 {200, 200, 0}, {400, 1000, 1}};
    for (const auto& c : cases) {
        bed.clear_log();
        bed.guest().poke32(kScore, static_cast<uint32_t>(c.from));
        bed.guest().poke32(kRunning, static_cast<uint32_t>(c.to));
        run(kUpdate);
        EXPECT_EQ(bed.calls_to(kAddPowerup).size(), c.powerups) << c.from << "->" << c.to;
        EXPECT_EQ(bed.guest().peek32(kScore), static_cast<uint32_t>(c.to));
    }
}

TEST_F(ShooterScore, ANewBestIsWrittenOnceAndAFailedWriteIsKept) {
    bed.fake(kAddPowerup);
    bed.fake(kFind, [](PPCContext* c) { c->r[3] = 1; });
    int32_t write_result = -1;
    bed.fake(kWrite, [&](PPCContext* c) {
        EXPECT_EQ(c->r[5], kHigh);
        EXPECT_EQ(c->r[6], 4u);
        c->r[3] = static_cast<uint32_t>(write_result);
    });
    bed.guest().poke32(kHigh, 30);
    bed.guest().poke32(kNewHigh, 0);
    run(kResetScore);
    bed.guest().poke32(kRunning, 40);
    run(kUpdate);
    EXPECT_EQ(bed.guest().peek32(kHigh), 40u);
    EXPECT_EQ(bed.guest().peek32(kNewHigh), 1u);
    run(kSaveHigh);  // the write fails: kept for the next game over
    EXPECT_EQ(bed.guest().peek32(kNewHigh), 1u);
    write_result = 1;
    run(kSaveHigh);
    EXPECT_EQ(bed.guest().peek32(kNewHigh), 0u);
    run(kResetScore);  // a game that does not beat it writes nothing
    EXPECT_EQ(bed.guest().peek32(kNewHigh), 0u);
    bed.guest().poke32(kRunning, 10);
    run(kUpdate);
    run(kSaveHigh);
    EXPECT_EQ(bed.calls_to(kWrite).size(), 2u);
}

// The free-space query on scripted calls: a request item of 0 is a good
// item, and the reply counts only when DoIO succeeded and both flag bits
// are set. The IO information is zeroed before it is filled in.
TEST_F(ShooterScore, FreeSpaceQueryRules) {
    constexpr uint32_t kFile = 7, kPath = 0x400000;
    const struct {
        uint32_t request;
        int32_t io;
        uint32_t flags;
        int32_t want;
        uint32_t file = kFile;
    } cases[] = {
        {0xffffffffu, 0, 0xa0, -1},  // refused request: closed, nothing sent
        {0, 0, 0xa0, 0x20000},       // item 0 is a request; 0x20000 * 0x10001 wraps
        {5, 0, 0xa0, 0x20000, 0},    // and item 0 is a file
        {5, 0, 0xa1, 0x20000},
        {5, -1, 0xa0, -1},  // a failed DoIO does not count whatever the reply says
        {5, 0, 0x20, -1},
        {5, 0, 0x80, -1},
        {5, 0, 0x21, -1},  // bit 0 stands in for neither
        {5, 0, 0x81, -1},
    };
    for (const auto& c : cases) {
        bed.clear_log();
        // Stale words where the IO information goes.
        for (uint32_t a = bed.ctx()->r[1] - 0x400; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xeeeeeeeeu);
        bed.selector(4, 0, [&](PPCContext*) { return c.file; });
        bed.selector(4, 1, [](PPCContext*) { return 0u; });
        bed.selector(1, 170, [&](PPCContext*) { return c.request; });
        bed.selector(1, 164, [](PPCContext*) { return 0u; });
        bed.selector(1, 132, [&](PPCContext* x) {
            const uint32_t info = x->r[4];
            EXPECT_EQ(rd32(x, info), 0x3000cu);
            EXPECT_EQ(rd32(x, info + 28), 104u);
            for (uint32_t off : {4u, 8u, 12u, 16u, 20u, 32u}) EXPECT_EQ(rd32(x, info + off), 0u) << off;
            // The zeroing ends with the information's 36 bytes.
            EXPECT_EQ(rd32(x, info + 36), 0xeeeeeeeeu);
            const uint32_t reply = rd32(x, info + 24);
            wr32(x, reply, c.flags);
            wr32(x, reply + 84, 0x10001);
            wr32(x, reply + 92, 0x20000);
            return static_cast<uint32_t>(c.io);
        });
        bed.ctx()->r[3] = kPath;
        run(kFree);
        const std::string row = std::to_string(c.request) + "/" + std::to_string(c.io) + "/" + std::to_string(c.flags);
        EXPECT_EQ(static_cast<int32_t>(bed.ctx()->r[3]), c.want) << row;
        EXPECT_EQ(bed.selectors(4, 0)[0].r(3), kPath) << row;
        const auto closes = bed.selectors(4, 1);
        ASSERT_EQ(closes.size(), 1u) << row;
        EXPECT_EQ(closes[0].r(3), c.file) << row;
        const bool sent = c.request != 0xffffffffu;
        EXPECT_EQ(bed.selectors(1, 132).size(), sent ? 1u : 0u) << row;
        const auto deletes = bed.selectors(1, 164);
        ASSERT_EQ(deletes.size(), sent ? 1u : 0u) << row;
        if (sent) {
            EXPECT_EQ(deletes[0].r(3), c.request) << row;
        }
    }
}

TEST_F(ShooterScore, CardStartupStartsTheListenerAboveTheTask) {
    constexpr uint32_t kTask = 0x1234, kNode = 0x400400;
    bed.guest().poke8(kNode + 10, 150);
    bed.selector(1, 163, [](PPCContext*) { return kTask; });
    bed.selector(1, 34, [](PPCContext*) { return kNode; });
    bed.selector(1, 555, [](PPCContext*) { return 0x99u; });
    run(kInitCard);  // and the frame is given back
    const auto find = bed.selectors(1, 163), lookup = bed.selectors(1, 34), create = bed.selectors(1, 555);
    ASSERT_EQ(find.size(), 1u);
    EXPECT_EQ(find[0].r(3), 261u);
    EXPECT_EQ(find[0].r(4), 0u);
    ASSERT_EQ(lookup.size(), 1u);
    EXPECT_EQ(lookup[0].r(3), kTask);
    ASSERT_EQ(create.size(), 1u);
    const uint32_t want[] = {0x2d07d8, 0x2d0b12, 160, 2048, 0};
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(create[0].r(3 + i), want[i]) << i;
}

class ShooterCard : public ShooterScore {
protected:
    GameFolders folders;
    M2Kernel* kernel = nullptr;

    void SetUp() override {
        kernel = new M2Kernel;
        m2k_init(kernel);
        ASSERT_EQ(m2_guest_kernel_bind(kernel, bed.ctx()), 0);
        bed.guest().poke_string(0x2d0994, "/");
        bed.guest().poke_string(0x2d0996, "nope");
        bed.guest().poke_string(0x2d099d, "/%s");
        bed.guest().poke_string(0x2d09a1, "%s/%s");
        bed.guest().poke_string(0x2d09a7, "cannot open for writing\n");
        bed.guest().poke_string(0x2d0a0f, "cannot open for reading\n");
    }
    void TearDown() override {
        m2_guest_kernel_unbind();
        m2k_destroy(kernel);
        delete kernel;
    }
    uint32_t call(uint32_t fn, uint32_t r3, uint32_t r4 = 0, uint32_t r5 = 0, uint32_t r6 = 0) {
        bed.ctx()->r[3] = r3;
        bed.ctx()->r[4] = r4;
        bed.ctx()->r[5] = r5;
        bed.ctx()->r[6] = r6;
        run(fn);
        return bed.ctx()->r[3];
    }
    std::string card_file(const std::string& name) {
        std::ifstream in(folders.card() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ShooterCard, FindWriteReadAndExists) {
    // The root lists "data" then "card": the last qualifying entry wins.
    EXPECT_EQ(call(kFind, kBuf), 1u);
    EXPECT_EQ(bed.guest().peek_string(kBuf), "/card");
    bed.guest().poke_string(kName, "hiscore");
    EXPECT_EQ(call(kExists, kBuf, kName), 0u);
    bed.guest().poke32(kData, 0x01020304);
    EXPECT_EQ(call(kWrite, kBuf, kName, kData, 4), 1u);
    EXPECT_EQ(card_file("hiscore"), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(call(kExists, kBuf, kName), 1u);
    bed.guest().poke32(kData, 0xaabb0000);
    EXPECT_EQ(call(kWrite, kBuf, kName, kData, 2), 1u);  // replaces
    EXPECT_EQ(card_file("hiscore").size(), 2u);
    bed.guest().poke32(kData, 0x11223344);
    EXPECT_EQ(call(kRead, kBuf, kName, kData, 4), 1u);  // short read: two bytes change
    EXPECT_EQ(bed.guest().peek32(kData), 0xaabb3344u);
    bed.guest().poke_string(kName, "missing");
    EXPECT_EQ(call(kRead, kBuf, kName, kData, 4), 0xffffffffu);
    EXPECT_NE(bed.printed().find("cannot open for reading"), std::string::npos);
    // The folio serves no free-space query on an opened file.
    bed.guest().poke_string(kName, "/card/hiscore");
    EXPECT_EQ(call(kFree, kName), 0xffffffffu);

    // Item 0 is a file too, and the file found is closed again.
    bed.site(0x104b0, [](PPCContext*) { return 0u; });
    bed.site(0x104c4, [](PPCContext*) { return 0u; });
    bed.clear_log();
    EXPECT_EQ(call(kExists, kBuf, kName), 1u);
    const auto closed = bed.selectors(4, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].r(3), 0u);
}

// Only a comparison of 0 names the refused entry: one that answers 1 is a
// card directory. A directory opened as item 0 is listed and closed.
TEST_F(ShooterCard, FindTakesEveryEntryButTheRefusedOneFromAnyDirectoryItem) {
    bed.site(0x10410, [](PPCContext*) { return 1u; });
    EXPECT_EQ(call(kFind, kBuf), 1u);
    EXPECT_EQ(bed.guest().peek_string(kBuf), "/card");

    bed.site(0x10410, nullptr);
    uint32_t listed = 0;
    bed.site(0x103d0, [](PPCContext*) { return 0u; });
    bed.site(0x103ec, [&listed](PPCContext* c) {
        if (listed++ > 0) return 0xffffffffu;
        wr32(c, c->r[4], 0x201u);
        const std::string name = "disk";
        for (size_t i = 0; i <= name.size(); ++i) wr8(c, c->r[4] + 36 + uint32_t(i), i < name.size() ? name[i] : 0);
        return 0u;
    });
    bed.site(0x10454, [](PPCContext*) { return 0u; });
    bed.clear_log();
    EXPECT_EQ(call(kFind, kBuf), 1u);
    EXPECT_EQ(bed.guest().peek_string(kBuf), "/disk");
    EXPECT_EQ(listed, 2u);
    const auto closed = bed.selectors(4, 34);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].r(3), 0u);
    // The entry's card path is formatted from its name alone into the
    // scratch area, then copied to the caller's buffer from there.
    const auto formats = bed.selectors(1, 324), copies = bed.selectors(1, 315);
    ASSERT_EQ(formats.size(), 1u);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(formats[0].pc, 0x10430u);
    EXPECT_EQ(formats[0].r(4), 0x2d099du);
    EXPECT_EQ(bed.guest().peek_string(formats[0].r(5)), "disk");
    EXPECT_EQ(formats[0].r(6), 0u);
    EXPECT_EQ(copies[0].pc, 0x10438u);
    EXPECT_EQ(copies[0].r(3), kBuf);
    EXPECT_EQ(copies[0].r(4), formats[0].r(3));

    // The refused entry, listed last, is passed over: the entry before it
    // stays the card; listed alone it leaves the buffer as it was.
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone);
        std::vector<std::string> names = {"disk", "nope"};
        if (alone) names.erase(names.begin());
        size_t next = 0;
        bed.site(0x103ec, [&](PPCContext* c) {
            if (next == names.size()) return 0xffffffffu;
            const std::string& name = names[next++];
            wr32(c, c->r[4], 0x201u);
            for (size_t i = 0; i <= name.size(); ++i) wr8(c, c->r[4] + 36 + uint32_t(i), i < name.size() ? name[i] : 0);
            return 0u;
        });
        bed.guest().poke_string(kBuf, "kept");
        EXPECT_EQ(call(kFind, kBuf), alone ? 0u : 1u);
        EXPECT_EQ(bed.guest().peek_string(kBuf), alone ? "kept" : "/disk");
    }
}

// An entry counts only with both bits of 0x201 in its flag word; any other
// leaves the caller's buffer as it was.
// A name that fills its whole field ends there, whatever the stack held
// after the entry: its card path is too long and the entry is passed over.
TEST_F(ShooterCard, AWholeFieldNameEndsAtItsField) {
    const std::string name(48, 'n');
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 0x800; a < sp; a += 4) bed.guest().poke32(a, 0x41414141u);
    bool listed = false;
    bed.site(0x103d0, [](PPCContext*) { return 0u; });
    bed.site(0x103ec, [&](PPCContext* c) {
        if (listed) return 0xffffffffu;
        listed = true;
        wr32(c, c->r[4], 0x201u);
        for (size_t i = 0; i < name.size(); ++i) wr8(c, c->r[4] + 36 + uint32_t(i), uint8_t(name[i]));
        return 0u;
    });
    bed.site(0x10454, [](PPCContext*) { return 0u; });
    bed.guest().poke_string(kBuf, "kept");
    bed.clear_log();
    EXPECT_EQ(call(kFind, kBuf), 0u);
    EXPECT_EQ(bed.guest().peek_string(kBuf), "kept");
    const auto formats = bed.selectors(1, 324);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(bed.guest().peek_string(formats[0].r(5)), name);
}

TEST_F(ShooterCard, FindTakesOnlyEntriesWithBothFlagBits) {
    const struct {
        uint32_t flags, found;
    } cases[] = {{0x201, 1}, {0xffffffffu, 1}, {0x200, 0}, {0x001, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        bool listed = false;
        bed.site(0x103d0, [](PPCContext*) { return 0u; });
        bed.site(0x103ec, [&](PPCContext* x) {
            if (listed) return 0xffffffffu;
            listed = true;
            wr32(x, x->r[4], c.flags);
            const char name[] = "disk";
            for (uint32_t i = 0; i < sizeof name; ++i) wr8(x, x->r[4] + 36 + i, uint8_t(name[i]));
            return 0u;
        });
        bed.site(0x10454, [](PPCContext*) { return 0u; });
        bed.guest().poke_string(kBuf, "kept");
        EXPECT_EQ(call(kFind, kBuf), c.found);
        EXPECT_EQ(bed.guest().peek_string(kBuf), c.found ? "/disk" : "kept");
    }
}

// A transfer that fails after the open says so and still closes the handle
// it opened, from its own call site; a good one closes from the other.
TEST_F(ShooterCard, TransfersCloseTheirHandleOnBothOutcomes) {
    bed.guest().poke_string(0x2d09f8, "write failed\n");
    bed.guest().poke_string(0x2d0a60, "read failed\n");
    EXPECT_EQ(call(kFind, kBuf), 1u);
    bed.guest().poke_string(kName, "hiscore");
    EXPECT_EQ(call(kWrite, kBuf, kName, kData, 4), 1u);  // a file to read
    const struct {
        uint32_t fn, ordinal;
        bool fails;
        uint32_t close_site;
        const char* message;
    } cases[] = {{kWrite, 38, true, 0x10698, "write failed\n"},
                 {kRead, 37, true, 0x10774, "read failed\n"},
                 {kWrite, 38, false, 0x106a8, ""},
                 {kRead, 37, false, 0x10784, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.close_site);
        bed.clear_log();
        bed.clear_printed();
        if (c.fails) bed.selector(4, c.ordinal, [](PPCContext*) { return 0xffffffffu; });
        EXPECT_EQ(call(c.fn, kBuf, kName, kData, 4), c.fails ? 0xffffffffu : 1u);
        EXPECT_EQ(bed.printed(), c.message);
        const auto open = bed.selectors(4, 35), close = bed.selectors(4, 36);
        ASSERT_EQ(open.size(), 1u);
        ASSERT_EQ(close.size(), 1u);
        EXPECT_EQ(close[0].pc, c.close_site);
        EXPECT_EQ(close[0].r(3), bed.guest().peek32(open[0].r(3)));
        if (c.fails) bed.selector(4, c.ordinal, nullptr);
    }
}

TEST_F(ShooterCard, HighScoreRoundTrip) {
    bed.guest().poke_string(0x2cd234, "hs");
    // No file yet: the best is 0 and no read is tried.
    bed.guest().poke32(kHigh, 77);
    run(kInitHigh);
    EXPECT_EQ(bed.guest().peek32(kHigh), 0u);
    EXPECT_EQ(bed.printed(), "");
    std::ofstream(folders.card() / "hs", std::ios::binary).write("\xff\xff\xff\xfe", 4);
    bed.guest().poke32(kHigh, 77);
    run(kInitHigh);
    EXPECT_EQ(bed.guest().peek32(kHigh), 0u);  // a negative best reads as 0
    bed.guest().poke32(kHigh, 1234);
    bed.guest().poke32(kNewHigh, 1);
    run(kSaveHigh);
    EXPECT_EQ(card_file("hs"), std::string("\x00\x00\x04\xd2", 4));
    bed.guest().poke32(kHigh, 0);
    run(kInitHigh);
    EXPECT_EQ(bed.guest().peek32(kHigh), 1234u);
}

TEST_F(ShooterCard, OverlongPathsWriteNothingPastTheirBuffers) {
    const std::string long_format = "/%s/" + std::string(30, 'x');
    bed.guest().poke_string(0x2d099d, long_format);
    // The 32-byte buffer at kBuf + 16 between guard bytes.
    for (uint32_t i = 0; i < 16; ++i) bed.guest().poke8(kBuf + i, 0xa5);
    for (uint32_t i = 0; i < 48; ++i) bed.guest().poke8(kBuf + 48 + i, 0x5a);
    EXPECT_EQ(call(kFind, kBuf + 16), 0u);
    EXPECT_EQ(bed.selectors(4, 33).size(), 3u);  // two entries listed, then the end
    EXPECT_TRUE(bed.selectors(1, 315).empty());
    for (uint32_t i = 0; i < 96; ++i)
        EXPECT_EQ(bed.guest().peek8(kBuf + i), i < 16 ? 0xa5 : (i < 48 ? 0 : 0x5a)) << i;

    // A composed path of 36 characters fails before anything is opened.
    bed.guest().poke_string(0x2d09a1, "%s/%s");
    bed.guest().poke_string(0x2d09a7, "cannot open for writing\n");
    bed.guest().poke_string(kDir, "/card");
    bed.guest().poke_string(kName, std::string(30, 'n'));
    EXPECT_EQ(call(kWrite, kDir, kName, kData, 4), 0xffffffffu);
    EXPECT_NE(bed.printed().find("cannot open for writing"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(folders.card()));
    EXPECT_TRUE(bed.selectors(4, 35).empty());
    EXPECT_TRUE(bed.selectors(1, 315).empty());  // nothing copied into the 36-byte path
    bed.guest().poke_string(kName, std::string(29, 'n'));  // 35 characters fit
    EXPECT_EQ(call(kWrite, kDir, kName, kData, 4), 1u);
}

}  // namespace
