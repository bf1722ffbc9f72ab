// Texture-load and palette-load lists built from synthetic texture records,
// checked word by word, and the record layouts' bits-per-texel rule.
#include "game/scene/scene.h"
#include "game/twod/twod.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"
#include "twod_fixture.h"

namespace {
using namespace twodtest;

// Hand-made texture, level and palette records in guest memory are turned into load lists by the
// guest builders, and the resulting words are compared with literal lists. The texture cases share
// one load record: texture() fills its inputs, a test adjusts them, then a builder runs and the
// test reads back the list pointer, its size and the place of the state words inside it. Calls go
// either through kCreateTxLoadList, which picks the kind of list, or straight to one builder
// through build(). No texels are planted, as the lists carry addresses and sizes. The header's bit
// count is checked without guest memory.
constexpr uint32_t kHeader = 0x700000, kComp = 0x700080, kLods = 0x700100, kLoad = 0x700200, kPip = 0x700300;
constexpr uint32_t kD0 = 0x701000, kD1 = 0x701040, kD2 = 0x701050;
constexpr uint32_t kTram = 0x2000;
constexpr uint32_t kFmtTooSmall = 0x150948;

// Record and list access for the tests. Values of the load record that texture() does not write,
// such as the rectangle's offset at +16 and +18 and the list fields from +28 on, survive a second
// texture() call, so a test that reuses the record has to set them itself.
class Lists : public TwoDBed {
protected:
    // A texture of `levels` levels whose smallest is w x h, with level
    // sizes 64, 15, 4 at kD0, kD1, kD2, and its default load record.
    void texture(uint32_t w, uint32_t h, uint32_t levels, uint32_t expansion, bool compressed = false) {
        g().poke32(kHeader + 4, w);
        g().poke32(kHeader + 8, h);
        g().poke32(kHeader + 12, levels);
        g().poke32(kHeader + 20, expansion);
        g().poke32(kHeader + 24, kLods);
        g().poke32(kHeader + 28, compressed ? kComp : 0);
        const uint32_t sizes[] = {64, 15, 4}, data[] = {kD0, kD1, kD2};
        // Level entries are 8 bytes, size then data address, largest level first. Three are
        // written whatever `levels` says, so a four-level texture needs its last entry planted by
        // the test.
        for (uint32_t k = 0; k < 3; ++k) {
            g().poke32(kLods + 8 * k, sizes[k]);
            g().poke32(kLods + 8 * k + 4, data[k]);
        }
        // The first type carries a 0x2000 bit that must not reach the list: packed in pairs,
        // second type in the high half, 0x2001 and 2 come out as 0x00020001.
        const uint16_t types[] = {0x2001, 2, 3, 4};
        for (uint32_t i = 0; i < 4; ++i) {
            g().poke16(kComp + 2 * i, types[i]);
            g().poke32(kComp + 8 + 4 * i, 0x11u * (i + 1));
        }
        // By default the record takes every level from 0 and the whole w x h rectangle, measured
        // at the smallest level. The larger levels are found by shifting, so 4 x 2 with two levels
        // means 8 x 4 at level 0.
        g().poke32(kLoad, kHeader);
        g().poke16(kLoad + 4, 0);
        g().poke16(kLoad + 6, static_cast<uint16_t>(levels));
        g().poke16(kLoad + 12, static_cast<uint16_t>(w));
        g().poke16(kLoad + 14, static_cast<uint16_t>(h));
        g().poke32(kLoad + 20, kTram);
    }
    // Runs one builder directly, so the choice made by kCreateTxLoadList is bypassed and either
    // builder can be given any record.
    uint32_t build(uint32_t fn) { return call(fn, {kLoad, tessel::game::scene::kMsMyAlloc, kHeader}); }
    uint32_t list() { return g().peek32(kLoad + 28); }
    uint16_t list_size() { return g().peek16(kLoad + 32); }
    // Reads as many words as the record itself states, so a wrong size fails the comparison as
    // well as a wrong word.
    std::vector<uint32_t> list_words() { return words(list(), list_size()); }
};

// A depth counts when its flag is set: 0x400 for the low four bits, 0x800 for the next four, 0x200
// for a single bit; 0x1000 makes the low depth count three times. So 0x1E55 gives 3 x 5 + 5 + 1 =
// 21, while 0x0805 gives 0 because the flagged depth is 0. The lists below use 21 for 0x1655
// although this rule gives 16, so the two counts are not interchangeable.
TEST(TexHeader, BitsPerTexelCountsOnlyPresentDepths) {
    struct Case {
        uint32_t e, bits;
    } cases[] = {
        {0x0000, 0},  {0x0405, 5},  {0x1405, 15}, {0x0805, 0},  {0x0845, 4},
        {0x0C45, 9},  {0x0200, 1},  {0x1655, 16}, {0x1E55, 21}, {0xE000, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(tessel::game::twod::header_bits_per_texel(c.e), c.bits) << std::hex << c.e;
}

TEST_F(Lists, WholeUncompressedTextureGivesTheMmdmaList) {
    // The expansion's top bits are left out of the list: 0xE5A5 is expected as 0x05A5.
    texture(4, 2, 2, 0xE5A5);
    g().poke16(kLoad + 42, 7);  // the state view owns nothing, whatever was there
    ASSERT_EQ(call(kCreateTxLoadList, {kLoad, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(alloc_sizes, std::vector<uint32_t>{96});
    EXPECT_EQ(g().peek16(kLoad + 34), 24u);
    EXPECT_EQ(g().peek32(kLoad + 24), 80u);  // 64 + 15 rounded up to 4
    // One transfer covers both levels, so only the total is rounded to 80; level 1 still starts at
    // its unrounded place, kTram + 64. The first 12 words load the texels and the other 12 set the
    // state, which is why the state view begins 48 bytes in.
    EXPECT_EQ(list_words(), (std::vector<uint32_t>{
                                0x1000643C, 0x05A5,     0x10006404, 0x100,      0x10006424, kD0,
                                0x10006414, kTram,      0x10006428, 80,         0x10000014, 1,
                                0x10036414, kTram,      kTram + 64, 0,          0,          0x1001642C,
                                0x00030001, 0x03FF03FF, 0x10007C08, 0xF,        0x10007408, 1,
                            }));
    EXPECT_EQ(g().peek32(kLoad + 36), list() + 48);
    EXPECT_EQ(g().peek16(kLoad + 40), 12u);
    EXPECT_EQ(g().peek16(kLoad + 42), 0u);
    EXPECT_EQ(call(kTxLoadListSize, {kLoad}), 24u);
}

TEST_F(Lists, CompressedTextureGivesTheTexelLoadList) {
    texture(4, 2, 2, 0x1655, true);  // 21 bits per texel in a list
    g().poke16(kLoad + 42, 7);         // the state view owns nothing, whatever was there
    ASSERT_EQ(call(kCreateTxLoadList, {kLoad, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(list_size(), 39u);
    // The size is 8 words of compression data, 10 for each of two levels and 11 of state: 39, with
    // the state at word 28. Level 1 is placed by the expanded size of level 0, 32 texels x 21 bits
    // = 84 bytes, not by the stored 64. The row word holds 8 x 21 = 168 bits, 0xA8, in both
    // halves.
    EXPECT_EQ(list_words(), (std::vector<uint32_t>{
                                0x10066434, 0x00020001, 0x00040003, 0x1655, 0x11, 0x22, 0x33, 0x44,
                                // level 0: 8 x 4 texels
                                0x10006404, 0x400, 0x10006414, kTram, 0x10026424, kD0, 32, 0x00A800A8,
                                0x10000014, 1,
                                // level 1: 4 x 2 texels, 84 bytes behind level 0
                                0x10006404, 0x400, 0x10006414, kTram + 84, 0x10026424, kD1, 8, 0x00540054,
                                0x10000014, 1,
                                0x10006414, kTram, 0x10006418, kTram + 84, 0x1001642C, 0x00030001, 0x03FF03FF,
                                0x10007C08, 0xF, 0x10007408, 1,
                            }));
    EXPECT_EQ(g().peek32(kLoad + 36), list() + 4 * 28);
    EXPECT_EQ(g().peek16(kLoad + 40), 11u);
    EXPECT_EQ(g().peek16(kLoad + 42), 0u);
    EXPECT_EQ(call(kTxLoadListSize, {kLoad}), 39u);
}

TEST_F(Lists, NarrowerRectangleLoadsRowsAtItsOffset) {
    texture(4, 2, 2, 0x1655);
    g().poke16(kLoad + 12, 3);  // one texel narrower
    g().poke16(kLoad + 16, 1);  // from (1, 1)
    g().poke16(kLoad + 18, 1);
    ASSERT_EQ(call(kCreateTxLoadList, {kLoad, tessel::game::scene::kMsMyAlloc}), 0u);
    // The offset and width double at level 0, so (1, 1) becomes (2, 2) and 3 texels become 6. 378
    // bits split into 47 whole bytes, added to the source address, and 2 left-over bits, put in
    // the 0x10006404 word. In 0x007E00A8 the high half is the 126 bits copied per row and the low
    // half the 168 bits from one row to the next.
    EXPECT_EQ(list_words(), (std::vector<uint32_t>{
                                0x1000643C, 0x1655,
                                // level 0: first texel 2 x 8 + 2 = 18, 378 bits in
                                0x10006404, 2, 0x10006414, kTram, 0x10026424, kD0 + 47, 4, 0x007E00A8,
                                0x10000014, 1,
                                // level 1: first texel 1 x 4 + 1 = 5, 105 bits in
                                0x10006404, 1, 0x10006414, kTram + 64, 0x10026424, kD1 + 13, 2, 0x003F0054,
                                0x10000014, 1,
                                0x10006414, kTram, 0x10006418, kTram + 64, 0x1001642C, 0x00020001, 0x03FF03FF,
                                0x10007C08, 0xF, 0x10007408, 1,
                            }));
    EXPECT_EQ(call(kTxLoadListSize, {kLoad}), 33u);

    // Compressed, the partial rectangle is refused before anything is made.
    texture(4, 2, 2, 0x1655, true);
    // The earlier call left a list here; without clearing it, the check that nothing was made
    // could not hold.
    g().poke32(kLoad + 28, 0);
    g().poke16(kLoad + 12, 3);
    allocs = 0;
    EXPECT_EQ(build(kTexLoadList), 0xE13E1010u);
    EXPECT_EQ(allocs, 0u);
    EXPECT_EQ(list(), 0u);
}

TEST_F(Lists, LaterFirstLevelUsesEachLevelsPlace) {
    texture(4, 2, 3, 0x1655);
    // Texture memory is filled from the first chosen level, so level 1 lands at kTram itself and
    // level 2 follows after level 1's 15 bytes, with no rounding between them. Shifts still count
    // from the header's smallest level: level 1 of three has 2 << 1 = 4 rows.
    g().poke16(kLoad + 4, 1);  // levels 1 and 2 of three
    g().poke16(kLoad + 6, 2);
    g().poke16(kLoad + 12, 3);
    ASSERT_EQ(call(kCreateTxLoadList, {kLoad, tessel::game::scene::kMsMyAlloc}), 0u);
    const auto w = list_words();
    ASSERT_EQ(w.size(), 33u);
    EXPECT_EQ(w[5], kTram);
    EXPECT_EQ(w[7], kD1);
    EXPECT_EQ(w[8], 4u);  // rows of level 1 (2 << 1)
    EXPECT_EQ(w[15], kTram + 15);
    EXPECT_EQ(w[17], kD2);
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + 22, w.begin() + 26),
              (std::vector<uint32_t>{0x10006414, kTram, 0x10006418, kTram + 15}));
}

TEST_F(Lists, UnusableLevelsAreRefusedBeforeAnyWord) {
    struct Case {
        uint16_t first, count;
    } cases[] = {{0, 0}, {0, 5}, {2, 2}, {0, 4}};  // the header has 3 levels
    for (uint32_t fn : {kMmdmaList, kTexLoadList})
        for (const Case& c : cases) {
            texture(4, 2, 3, 0x1655);
            // For a count of 5 the header is raised to 5 levels too, so that the refusal comes
            // from the limit of four and not from the header running out. {2, 2} and {0, 4} both
            // end at 4, past the header's 3.
            g().poke32(kHeader + 12, c.count == 5 ? 5 : 3);
            g().poke32(kLoad + 28, 0);
            g().poke16(kLoad + 4, c.first);
            g().poke16(kLoad + 6, c.count);
            allocs = 0;
            EXPECT_EQ(build(fn), 0xffffffffu) << fn << " " << c.first << "+" << c.count;
            EXPECT_EQ(allocs, 0u);
            EXPECT_EQ(list(), 0u);
        }
}

// Four levels, the most a list takes, are usable when the header has them.
TEST_F(Lists, FourLevelsAreTheMostUsable) {
    for (uint32_t fn : {kMmdmaList, kTexLoadList}) {
        texture(4, 2, 4, 0x1655);
        // The fourth level entry, 8 x 3 = 24 bytes into the table, which texture() does not write.
        g().poke32(kLods + 24, 4);
        g().poke32(kLods + 28, kD2 + 0x100);
        g().poke32(kLoad + 28, 0);
        EXPECT_NE(build(fn), 0xffffffffu) << fn;
        EXPECT_NE(list(), 0u) << fn;
    }
}

TEST_F(Lists, CoordinateWordsFollowTheModes) {
    struct Case {
        uint16_t u, v;
        uint32_t a, b;
    } cases[] = {
        {0, 0, 0x003F001F, 0x03FF03FF},
        {1, 1, 0x03FF03FF, 0x003F001F},
        {1, 0, 0x03FF001F, 0x003F03FF},
    };
    // Each coordinate has its own half, u high and v low. Mode 0 puts size - 1 in the first word
    // and 0x3FF in the second; mode 1 swaps them for that coordinate alone. With 64 x 32 the sizes
    // give 0x3F and 0x1F. The last word is 0 for one level, against 1 in the two-level lists.
    for (const Case& c : cases) {
        texture(64, 32, 1, 0x0405);
        g().poke32(kLoad + 28, 0);
        g().poke16(kLoad + 8, c.u);
        g().poke16(kLoad + 10, c.v);
        ASSERT_EQ(build(kMmdmaList), 0u);
        const auto w = list_words();
        EXPECT_EQ(w[18], c.a) << c.u << c.v;
        EXPECT_EQ(w[19], c.b) << c.u << c.v;
        EXPECT_EQ(w[23], 0u);
    }
}

TEST_F(Lists, TooSmallBufferIsReplaced) {
    // The builder's message is read from guest memory, so its text has to be planted before it can
    // be looked for in the output.
    g().poke_string(kFmtTooSmall, "load list too small\n");
    for (uint32_t fn : {kTexLoadList, kMmdmaList}) {
        texture(4, 2, 2, 0x1655);
        g().poke16(kLoad + 12, 3);
        const uint32_t old = 0x710000;
        g().poke32(kLoad + 28, old);
        g().poke16(kLoad + 32, 5);
        g().poke16(kLoad + 34, 5);
        // The old buffer is stated as 5 words, so offset 20 is the first word beyond it; a builder
        // that wrote before checking the size would overwrite this marker.
        g().poke32(old + 20, 0x5EA1);  // the word behind the old buffer
        bed.clear_printed();
        bed.clear_log();
        ASSERT_EQ(build(fn), 0u);
        EXPECT_NE(bed.printed().find("load list too small"), std::string::npos);
        ASSERT_NE(list(), old);
        EXPECT_EQ(g().peek32(old + 20), 0x5EA1u);
        const uint32_t need = fn == kMmdmaList ? 24 : 33;
        EXPECT_EQ(list_size(), need);
        EXPECT_EQ(g().peek16(kLoad + 34), need);
        // The state view has to point into the new list; an address kept from the old buffer would
        // refer to freed memory.
        const uint32_t state = g().peek32(kLoad + 36);
        EXPECT_GE(state, list());
        EXPECT_LT(state, list() + 4 * need);
        ASSERT_EQ(bed.selectors(1, kKFreeMemDebug).size(), 1u);
        EXPECT_EQ(bed.selectors(1, kKFreeMemDebug)[0].r(3), old);
    }
    // A replacement that gets no memory leaves a list of no words.
    g().poke16(kLoad + 32, 5);
    // Makes the very next allocation fail, which is the one for the replacement; setting it back
    // to 0 below lets allocations succeed again.
    fail_alloc = allocs + 1;
    EXPECT_EQ(build(kTexLoadList), 0xE13E1006u);
    EXPECT_EQ(list(), 0u);
    EXPECT_EQ(list_size(), 0u);
    fail_alloc = 0;
    ASSERT_EQ(build(kMmdmaList), 0u);
    // A list of no words gets them silently, whatever size it still states.
    for (uint16_t stale : {0, 40}) {
        // The pointer decides, not the stated size: 40 would be enough for 24 words, so a builder
        // that looked at the size alone would write through a null list.
        g().poke32(kLoad + 28, 0);
        g().poke16(kLoad + 32, stale);
        bed.clear_printed();
        ASSERT_EQ(build(kMmdmaList), 0u);
        EXPECT_NE(list(), 0u) << stale;
        EXPECT_EQ(list_size(), 24u) << stale;
        EXPECT_EQ(g().peek32(list()), 0x1000643Cu) << stale;
        EXPECT_TRUE(bed.printed().empty()) << stale << bed.printed();
    }

    // A buffer that is big enough is written in place, silently.
    const uint32_t kept = list();
    bed.clear_printed();
    ASSERT_EQ(build(kMmdmaList), 0u);
    EXPECT_EQ(list(), kept);
    EXPECT_TRUE(bed.printed().empty());
}

// With provenance filing writes, a list that gets its words has its size
// half-word written once, with the size it ends with: no cleared size is
// filed before it. Armed only in a process of its own.
TEST_F(Lists, ANewListFilesOnlyItsFinalSize) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        using tessel::testbed::FiledWrite;
        for (uint32_t fn : {kMmdmaList, kTexLoadList}) {
            texture(4, 2, 2, 0x1655);
            g().poke32(kLoad + 28, 0);
            g().poke16(kLoad + 32, 0);
            // Starts as a failure value, so the check below passes only if the builder ran and
            // returned 0.
            uint32_t r = 1;
            const auto writes =
                tessel::testbed::filed_writes([](uint32_t ea) { return ea == kLoad + 32; }, [&] { r = build(fn); });
            const uint32_t need = fn == kMmdmaList ? 24 : 33;
            CHECK_THAT(chk, r == 0u);
            CHECK_THAT(chk, list() != 0u);
            // The whole sequence of writes is compared, so an extra write of the same final size
            // would fail too.
            const std::vector<FiledWrite> want = {{kLoad + 32, need}};
            CHECK_THAT(chk, writes == want);
        }
    });
}

TEST_F(Lists, PipListNamesItsEntries) {
    g().poke32(kPip, 0x720000);
    g().poke16(kPip + 4, 16);
    g().poke16(kPip + 6, 256);
    ASSERT_EQ(call(kCreatePipList, {kPip, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(g().peek16(kPip + 12), 10u);
    // Entries are 4 bytes: 256 of them make the 1024 bytes, and the start entry 16 adds 0x40 to
    // the palette's base, giving 0x46040. The size query takes no record, since the list has 10
    // words whatever the palette.
    EXPECT_EQ(words(g().peek32(kPip + 8), 10),
              (std::vector<uint32_t>{0x10006404, 0x200, 0x10006424, 0x720000, 0x10006414, 0x46040, 0x10006428, 1024,
                                     0x10000014, 1}));
    EXPECT_EQ(call(kPipListSize, {}), 10u);

    fail_alloc = allocs + 1;
    g().poke32(kPip + 8, 0);
    EXPECT_EQ(call(kCreatePipList, {kPip, tessel::game::scene::kMsMyAlloc}), 0xE13E1006u);
    EXPECT_EQ(g().peek32(kPip + 8), 0u);
}

TEST_F(Lists, SizeOfARecordWithoutHeader) {
    // With no header to compare the rectangle with, the size falls back to the 24 words of the
    // single-transfer list. The 8 x 4 rectangle and two levels set next must not turn that into a
    // texel list's size, which is 33 for two uncompressed levels.
    g().poke32(kLoad, 0);
    EXPECT_EQ(call(kTxLoadListSize, {kLoad}), 24u);
    // A rectangle and levels of its own do not make it a texel load.
    g().poke16(kLoad + 6, 2);
    g().poke16(kLoad + 12, 8);
    g().poke16(kLoad + 14, 4);
    EXPECT_EQ(call(kTxLoadListSize, {kLoad}), 24u);
}

}  // namespace
