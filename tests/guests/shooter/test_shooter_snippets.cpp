// The shooter's command-list snippets, its triangle-engine start-up block,
// the list-room rule of its drawing and the frame grab writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "guests/shooter/shooter.h"
#include "kernel/os/gk_state.h"
#include "support/fixture_run.h"
#include "support/kernel_bed.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kInit = 0x2d1cc0, kAlloc = 0x2d1d24, kCopyData = 0x2d1c64, kCopy = 0x2d1c28,
                   kSetSrc = 0x2d1d88, kInitTE = 0x2c0000, kWriteRaw = 0x2d0288;
constexpr uint32_t kGs = 0x500000, kList = 0x510000, kSnippet = 0x520000, kBitmap = 0x530000;

class ShooterSnippets : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    FakeGState gs{bed.guest(), kGs, kList};

    void SetUp() override { bed.guest().poke32(kGs + 4, kList + 4 * 10000); }
    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    void alloc(uint32_t words) {
        bed.ctx()->r[3] = kSnippet;
        bed.ctx()->r[4] = words;
        run(kAlloc);
    }
};

// Whatever lay in the record before, a fresh snippet has no words, no size
// and owns nothing.
TEST_F(ShooterSnippets, InitClearsTheWholeRecord) {
    bed.guest().poke32(kSnippet, 0xFFFFFFFF);
    bed.guest().poke32(kSnippet + 4, 0xFFFFFFFF);
    bed.ctx()->r[3] = kSnippet;
    run(kInit);
    EXPECT_EQ(bed.guest().peek32(kSnippet), 0u);
    EXPECT_EQ(bed.guest().peek32(kSnippet + 4), 0u);
}

TEST_F(ShooterSnippets, ReallocationFreesFirstAndKeepsSize) {
    bed.ctx()->r[3] = kSnippet;
    run(kInit);
    alloc(18);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    const uint32_t first = bed.guest().peek32(kSnippet);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 6), 18u);
    EXPECT_TRUE(bed.selectors(1, 3).empty());  // nothing owned yet: nothing freed
    bed.guest().poke16(kSnippet + 4, 7);
    alloc(14);
    const auto frees = bed.selectors(1, 3);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(3), first);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 4), 7u);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 6), 14u);
    EXPECT_EQ(bed.selectors(1, 2).back().r(3), 56u);

    alloc(65536);  // the count's low 16 bits are 0: the words are not owned
    EXPECT_NE(bed.guest().peek32(kSnippet), 0u);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 6), 0u);

    bed.kernel(2, [](PPCContext*) { return 0u; });
    bed.guest().poke16(kSnippet + 6, 0);
    alloc(4);
    EXPECT_EQ(bed.ctx()->r[3], 0xE13E1006u);
    EXPECT_EQ(bed.guest().peek32(kSnippet), 0u);
}

// Freeing hands the owned words back once and leaves the record owning
// nothing, so a second free, or a reallocation that malloc refuses, frees
// nothing more; words the record does not own are never freed.
TEST_F(ShooterSnippets, FreeReleasesOwnedWordsOnce) {
    constexpr uint32_t kFreeSnippet = 0x2d1cd8;
    bed.ctx()->r[3] = kSnippet;
    run(kInit);
    alloc(5);
    const uint32_t words = bed.guest().peek32(kSnippet);
    ASSERT_NE(words, 0u);
    bed.guest().poke16(kSnippet + 4, 5);
    for (int pass = 0; pass < 2; ++pass) {
        bed.ctx()->r[3] = kSnippet;
        run(kFreeSnippet);
        EXPECT_EQ(bed.guest().peek32(kSnippet), 0u) << pass;
        EXPECT_EQ(bed.guest().peek16(kSnippet + 4), 5u) << pass;
        EXPECT_EQ(bed.guest().peek16(kSnippet + 6), 0u) << pass;
    }
    auto frees = bed.selectors(1, 3);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(3), words);

    alloc(6);
    bed.ctx()->r[3] = kSnippet;
    run(kFreeSnippet);
    bed.kernel(2, [](PPCContext*) { return 0u; });
    alloc(4);  // refused: the record keeps owning nothing
    EXPECT_EQ(bed.ctx()->r[3], 0xE13E1006u);
    EXPECT_EQ(bed.guest().peek16(kSnippet + 6), 0u);
    bed.guest().poke32(kSnippet, 0x540000);  // borrowed words
    bed.ctx()->r[3] = kSnippet;
    run(kFreeSnippet);
    EXPECT_EQ(bed.guest().peek32(kSnippet), 0x540000u);
    EXPECT_EQ(bed.selectors(1, 3).size(), 2u);
}

TEST_F(ShooterSnippets, CopiesMoveTheWritePointerOnlyForData) {
    bed.guest().poke32(kSnippet, 0x540000);
    bed.guest().poke16(kSnippet + 4, 3);
    for (uint32_t i = 0; i < 4; ++i) bed.guest().poke32(0x540000 + 4 * i, 0xA0 + i);
    bed.ctx()->r[3] = kGs + 8;
    bed.ctx()->r[4] = kSnippet;
    run(kCopy);
    EXPECT_EQ(bed.guest().peek32(kGs + 8), kList);
    EXPECT_EQ(bed.guest().peek32(kList + 8), 0xA2u);
    bed.ctx()->r[3] = kGs + 8;
    bed.ctx()->r[4] = kSnippet;
    run(kCopyData);
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0xA0, 0xA1, 0xA2}));
    bed.guest().poke16(kSnippet + 4, 0);
    bed.ctx()->r[3] = kGs + 8;
    bed.ctx()->r[4] = kSnippet;
    run(kCopyData);
    EXPECT_EQ(gs.words().size(), 3u);
}

TEST_F(ShooterSnippets, SourceFollowsTheDestinationBitmap) {
    // GS_GetDestBuffer's item is the one looked up.
    bed.selector(8, 9, [](PPCContext*) { return 0x5011u; });
    bed.kernel(34, [](PPCContext* c) { return c->r[3] == 0x5011u ? kBitmap : 0u; });  // LookupItem
    bed.guest().poke32(kBitmap + 36, 0x1240);  // width 576 with high bits set
    bed.guest().poke32(kBitmap + 76, 0x600000);
    for (uint32_t type : {2u, 1u, 3u}) {
        bed.guest().poke32(kGs + 8, kList);
        bed.guest().poke32(kBitmap + 80, type);
        bed.clear_log();
        bed.ctx()->r[3] = kGs;
        run(kSetSrc);
        EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x10000014, 0x20, 0x10008034, 0x600000, 0x10008038, 0x240,
                                                     0x1000803c, 0, 0x10008030, type == 2 ? 3u : 2u}));
        const auto reserve = bed.selectors(8, 6);
        ASSERT_EQ(reserve.size(), 1u);
        EXPECT_EQ(reserve[0].r(3), kGs);
        EXPECT_EQ(reserve[0].r(4), 9u);  // nine reserved for ten written
    }
}

TEST_F(ShooterSnippets, StartUpBlockIsSentAlone) {
    bed.ctx()->r[3] = kGs;
    run(kInitTE);
    const std::vector<uint32_t> want = {
        0x10005000, 4,          0x10008054, 0,          0x1000805c, 0xffffff, 0x10008060, 0xffffff,
        0x10008068, 0xffffff,   0x1000806c, 0xffffff,   0x1000803c, 0,        0x10008030, 0,
        0x10008070, 0x10,       0x10006410, 0x2822b,    0x10018080, 0xc0d12e3f, 0xe1d0302f};
    EXPECT_EQ(gs.words(), want);
    EXPECT_TRUE(bed.selectors(8, 6).empty());
    const auto sends = bed.selectors(8, 5);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].r(3), kGs);
}

TEST_F(ShooterSnippets, ListRoomReservesOnlyWhenTheWordsReachTheEnd) {
    // Exactly 23 words to the end: reaching it asks for the next list first.
    bed.guest().poke32(kGs + 4, kList + 4 * 23);
    bed.ctx()->r[3] = kGs;
    run(kInitTE);
    ASSERT_EQ(bed.selectors(8, 6).size(), 1u);
    EXPECT_EQ(bed.selectors(8, 6)[0].r(4), 23u);
    // Low-latency mode measures against its own end.
    bed.clear_log();
    bed.guest().poke32(kGs + 8, kList);
    bed.guest().poke32(kGs + 4, kList + 4 * 10000);
    bed.guest().poke32(kGs + 12, kList + 4 * 10);
    bed.guest().poke32(kGs + 104, 0x10);
    bed.ctx()->r[3] = kGs;
    run(kInitTE);
    EXPECT_EQ(bed.selectors(8, 6).size(), 1u);
}

// The frame grab over the real kernel and the game's folders.
class ShooterGrab : public ::testing::Test {
protected:
    KernelBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    GameFolders& folders = bed.folders();
};

// A grab whose file cannot be opened still consumes its number, prints the
// message and ends the task with -1; the name is formatted from the number.
TEST_F(ShooterGrab, FailedOpenConsumesANumberAndExits) {
    bed.guest().poke_string(0x2d0370, "nodir/g%d");
    bed.guest().poke_string(0x2d037e, "open failed\n");
    bed.guest().poke32(0x2d24a0, 41);
    bed.ctx()->r[3] = 0x600000;
    bed.ctx()->r[4] = 576;
    bed.ctx()->r[5] = 216;
    bed.ctx()->r[6] = 0;
    const uint32_t sp = bed.ctx()->r[1];
    const RunResult r = bed.run(kWriteRaw);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(bed.guest().peek32(0x2d24a0), 42u);
    EXPECT_NE(bed.printed().find("open failed"), std::string::npos);
    const auto opens = bed.selectors(4, 35);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(bed.guest().peek_string(opens[0].r(4)), "nodir/g41");
    EXPECT_LT(opens[0].r(4), sp);  // the name lies in the routine's own frame
    EXPECT_EQ(opens[0].r(5), 2u);
    EXPECT_TRUE(bed.selectors(4, 38).empty());
}

// Two grabs write two headerless files of 576 x 216 x 2 bytes named from
// consecutive numbers (here on the card volume). Each grab closes its file:
// more grabs than the raw-file slots all land.
TEST_F(ShooterGrab, TwoGrabsWriteNumberedFiles) {
    bed.guest().poke_string(0x2d0370, "/card/g%d");
    bed.guest().poke32(0x2d24a0, 41);
    for (uint32_t i = 0; i < 576 * 216 * 2; i += 4) bed.guest().poke32(0x600000 + i, i);
    for (int i = 0; i < 2; ++i) {
        bed.ctx()->r[3] = 0x600000;
        bed.ctx()->r[4] = 576;
        bed.ctx()->r[5] = 216;
        bed.ctx()->r[6] = 0;
        const RunResult r = bed.run(kWriteRaw);
        EXPECT_FALSE(r.exited) << bed.printed();
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    for (int i = 0; i < 12; ++i) {
        bed.ctx()->r[3] = 0x600000;
        bed.ctx()->r[4] = 4;
        bed.ctx()->r[5] = 2;
        bed.ctx()->r[6] = 1;
        ASSERT_FALSE(bed.run(kWriteRaw).exited) << i << " " << bed.printed();
    }
    EXPECT_EQ(bed.guest().peek32(0x2d24a0), 55u);
    EXPECT_EQ(slurp(folders.card() / "g54").size(), 32u);  // depth 1: four bytes a pixel
    for (const char* name : {"g41", "g42"}) {
        const std::string bytes = slurp(folders.card() / name);
        ASSERT_EQ(bytes.size(), 248832u) << name;
        EXPECT_EQ(static_cast<uint8_t>(bytes[7]), 4u);  // the big-endian word 4 at byte 4
        EXPECT_EQ(static_cast<uint8_t>(bytes[248831]), 0xfcu);
    }
}

// A write the folio refuses (the pixels run past guest memory) prints its
// message and ends the task with -1; an empty image writes an empty file and
// returns.
TEST_F(ShooterGrab, ARefusedWriteExitsAnEmptyImageDoesNot) {
    bed.guest().poke_string(0x2d0370, "/card/g%d");
    bed.guest().poke_string(0x2d0394, "write failed\n");
    bed.guest().poke32(0x2d24a0, 7);
    const struct {
        uint32_t pixels, width;
        bool exits;
        const char* name;
    } cases[] = {{0x600000, 0, false, "g7"}, {0x0FFFFFF4u, 4, true, "g8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.clear_printed();
        bed.ctx()->r[3] = c.pixels;
        bed.ctx()->r[4] = c.width;
        bed.ctx()->r[5] = 2;
        bed.ctx()->r[6] = 0;
        const RunResult r = bed.run(kWriteRaw);
        EXPECT_EQ(r.exited, c.exits);
        if (c.exits) {
            EXPECT_EQ(r.status, -1);
        }
        EXPECT_EQ(bed.printed(), c.exits ? "write failed\n" : "");
        EXPECT_TRUE(std::filesystem::exists(folders.card() / c.name));
        EXPECT_EQ(slurp(folders.card() / c.name).size(), 0u);
    }
}

}  // namespace
