// Sprites loaded from synthetic texture files through the reader: keys,
// sizes, share counts and copies; priorities; list insertion and removal.
#include "utf_files.h"
#include "game/scene/scene.h"

namespace {
using namespace twodtest;

constexpr uint32_t kLoadSprite = 0x14c128, kCopySprite = 0x14c380, kSetPriority = 0x14c0d4, kPosition = 0x14c0c4,
                   kReset = 0x14c094, kInsert = 0x14c514, kRemove = 0x14c568, kRotate = 0x14d6d8;
constexpr uint32_t kCounter = 0x180ff0, kUnit = 0x180ff8, kCos = 0x18ab80;
constexpr uint32_t kOrigin = 0x14c9fc, kDepthScale = 0x14ca04, kCornerScale = 0x14ca08;
constexpr uint32_t kS1 = 0x700000, kS2 = 0x700100, kD1 = 0x700200, kD2 = 0x700300, kD3 = 0x700400;
constexpr uint32_t kNameA = 0x701000, kNameB = 0x701040, kNameMissing = 0x701080;
constexpr uint32_t kNoShareAlloc = 0x123b00;  // an allocator that has no 4-byte blocks

class Sprites : public FileBed {
protected:
    void SetUp() override {
        FileBed::SetUp();
        g().poke32(kCounter, 7);
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kUnit + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
        g().poke_f32(kOrigin, 0.0f);
        g().poke_f32(kDepthScale, 0.5f);
        g().poke_f32(kCornerScale, 0.5f);
        g().poke_string(kNameA, "/data/a.utf");
        g().poke_string(kNameB, "/data/b.utf");
        g().poke_string(kNameMissing, "/data/none.utf");
        folders.write_data("a.utf", form(m2tx(4, 2, 1) + m2td({16})));
        folders.write_data("b.utf", form(m2tx(4, 2, 3) + m2td({64, 16, 4}) + m2pi(0, {1, 2})));
        bed.fake(kNoShareAlloc, [this](PPCContext* c) { c->r[3] = c->r[3] == 4 ? 0 : allocate(c->r[3]); });
    }
    uint32_t load(uint32_t s, uint32_t name, uint32_t priority, uint32_t allocator = tessel::game::scene::kMsMyAlloc) {
        return call(kLoadSprite, {s, name, priority, allocator});
    }
    float f(uint32_t a) { return g().peek_f32(a); }
    uint32_t count(uint32_t s, uint32_t field) { return g().peek32(g().peek32(s + field)); }
};

TEST_F(Sprites, LoadsTakeKeysSizesAndCounts) {
    ASSERT_EQ(load(kS1, kNameA, 0), 0u);
    ASSERT_EQ(load(kS2, kNameB, 200), 0u);
    EXPECT_EQ(g().peek32(kS1), 0x80000000u);
    EXPECT_EQ(g().peek32(kS1 + 4), 0u);
    EXPECT_EQ(g().peek32(kS1 + 76), 7u);
    EXPECT_EQ(g().peek32(kS2 + 76), 8u);
    EXPECT_EQ(g().peek32(kCounter), 9u);
    EXPECT_EQ(f(kS1 + 128), 4.0f);  // one level: the width itself
    EXPECT_EQ(f(kS1 + 132), 2.0f);
    EXPECT_EQ(f(kS2 + 128), 16.0f);  // three levels: four times it
    EXPECT_EQ(f(kS2 + 132), 8.0f);
    EXPECT_EQ(words(kS1 + 8, 8),
              (std::vector<uint32_t>{0xC0000000, 0xBF800000, 0xC0000000, 0x3F800000, 0x40000000, 0xBF800000,
                                     0x40000000, 0x3F800000}));  // (-2,-1) (-2,1) (2,-1) (2,1)
    EXPECT_EQ(words(kS1 + 40, 9), words(kUnit, 9));
    EXPECT_EQ(f(kS1 + 136), 64.0f);  // priority 0 counts as 128
    EXPECT_EQ(f(kS2 + 136), 100.0f);
    EXPECT_EQ(g().peek32(kS1 + 140), 255u);
    EXPECT_EQ(count(kS1, 108), 1u);
    EXPECT_EQ(g().peek32(kS1 + 112), 0u);  // no palette, no palette count
    EXPECT_EQ(count(kS2, 112), 1u);
    EXPECT_EQ(count(kS1, 116), 1u);
    EXPECT_EQ(g().peek16(kS1 + 84), 58u);  // the default blend list

    // A failed load leaves the rest of the sprite alone, but names no
    // texels, palette or header from before.
    g().poke32(kD1, 0x1234);
    for (uint32_t off : {96u, 100u, 104u}) g().poke32(kD1 + off, 0x5EA15EA1);
    EXPECT_EQ(load(kD1, kNameMissing, 0), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(kD1), 0x1234u);
    for (uint32_t off : {96u, 100u, 104u}) EXPECT_EQ(g().peek32(kD1 + off), 0u) << off;
}

TEST_F(Sprites, CopiesShareOrTakeTheirOwn) {
    ASSERT_EQ(load(kS1, kNameB, 0), 0u);
    const uint32_t key = g().peek32(kS1 + 76);
    ASSERT_EQ(call(kCopySprite, {kD1, kS1, 1, 1, 1, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(g().peek32(kD1 + 76), key);
    EXPECT_EQ(count(kS1, 108), 2u);
    EXPECT_EQ(count(kS1, 112), 2u);
    EXPECT_EQ(count(kS1, 116), 2u);
    EXPECT_EQ(g().peek32(kS1), 0x80000000u);

    // The source's texture list holds a word of its own for the copy to take.
    g().poke32(0x14d388 + 12 * 3, 0xF0);
    g().poke32(0x14d388 + 12 * 3 + 4, 4);
    g().poke32(0x14d388 + 12 * 3 + 8, 1);
    call(0x14d258, {kS1 + 88, 3, 2, tessel::game::scene::kMsMyAlloc});  // CLT_SetTxAttribute_memcall
    ASSERT_EQ(call(kCopySprite, {kD2, kS1, 0, 0x100, 0, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(g().peek32(kD2 + 76), 0u);
    for (uint32_t off : {96u, 100u, 104u, 108u, 112u, 116u}) EXPECT_EQ(g().peek32(kD2 + off), 0u) << off;
    EXPECT_EQ(g().peek32(kD2), 0x98000000u);  // visible, own palette, own attributes
    EXPECT_EQ(g().peek32(kS1), 0x98000000u);
    EXPECT_EQ(count(kS1, 108), 2u);
    const uint32_t own = g().peek32(kD2 + 80), src = g().peek32(kS1 + 80);
    ASSERT_NE(own, 0u);
    EXPECT_NE(own, src);
    EXPECT_EQ(words(own, 58), words(src, 58));
    EXPECT_EQ(g().peek16(kD2 + 88 + 4), 18u);
    const uint32_t tx_words = g().peek16(kS1 + 88 + 4);
    ASSERT_NE(tx_words, 0u);
    EXPECT_EQ(words(g().peek32(kD2 + 88), tx_words), words(g().peek32(kS1 + 88), tx_words));

    // The unshared texture is nobody's to release.
    bed.clear_log();
    call(0x14b100, {kD2});  // FreeTexture
    EXPECT_TRUE(bed.selectors(1, kKFreeMemDebug).empty());
    EXPECT_EQ(count(kS1, 108), 2u);

    // A source with empty attribute lists leaves the copy its own lists as
    // set up: the blend list with attribute 0 at 0, the texture list with
    // attribute 3 at 1.
    constexpr uint32_t kBlank = 0x700800, kRefDbl = 0x700900, kRefTx = 0x700910;
    constexpr uint32_t kDblTable = 0x14cfe8, kTxTable = 0x14d388;  // {mask, shift, word} per attribute
    auto plant = [&](uint32_t entry, uint32_t mask, uint32_t shift, uint32_t word) {
        g().poke32(entry, mask);
        g().poke32(entry + 4, shift);
        g().poke32(entry + 8, word);
    };
    plant(kDblTable, 0xFF, 0, 1);
    plant(kTxTable + 12 * 3, 0xF0, 4, 1);
    ASSERT_EQ(call(kCopySprite, {kD3, kBlank, 1, 1, 0, tessel::game::scene::kMsMyAlloc}), 0u);
    call(0x14ce78, {kRefDbl, 0, 0, tessel::game::scene::kMsMyAlloc});  // CLT_SetDblAttribute_memcall
    call(0x14d258, {kRefTx, 3, 1, tessel::game::scene::kMsMyAlloc});   // CLT_SetTxAttribute_memcall
    for (auto [field, ref] : {std::pair{80u, kRefDbl}, std::pair{88u, kRefTx}}) {
        const uint32_t n = g().peek16(ref + 4);
        ASSERT_NE(n, 0u) << field;
        EXPECT_EQ(g().peek16(kD3 + field + 4), n) << field;
        EXPECT_EQ(words(g().peek32(kD3 + field), n), words(g().peek32(ref), n)) << field;
    }

    // Attribute lists that get no words receive no copy.
    g().poke32(0, 0x5EA15EA1);
    ASSERT_EQ(call(kCopySprite, {kD3, kS1, 1, 1, 0, 0x3F1000}), 0u);
    EXPECT_EQ(g().peek32(kD3 + 80), 0u);
    EXPECT_EQ(g().peek32(0), 0x5EA15EA1u);
}

// Freeing a sharing copy gives back one user of each shared part.
TEST_F(Sprites, FreeingACopyDropsItsShares) {
    ASSERT_EQ(load(kS1, kNameB, 0), 0u);
    ASSERT_EQ(call(kCopySprite, {kD1, kS1, 1, 1, 1, tessel::game::scene::kMsMyAlloc}), 0u);
    call(0x14c340, {kD1});  // TwoD_FreeSprite
    for (uint32_t off : {108u, 112u, 116u}) EXPECT_EQ(count(kS1, off), 1u) << off;
}

TEST_F(Sprites, ShareCountWithoutMemoryStaysZero) {
    g().poke32(0, 0x5EA15EA1);
    ASSERT_EQ(load(kS1, kNameB, 0, kNoShareAlloc), 0u);
    for (uint32_t off : {108u, 112u, 116u}) EXPECT_EQ(g().peek32(kS1 + off), 0u) << off;
    EXPECT_EQ(g().peek32(0), 0x5EA15EA1u);
}

// A texture file with a header but no level data loads no texels: the
// sprite (a reused record here) gets no texture share count, whatever the
// record held before.
TEST_F(Sprites, ATextureWithoutTexelsHasNoShareCount) {
    folders.write_data("c.utf", form(m2tx(4, 2, 1)));
    g().poke_string(kNameMissing, "/data/c.utf");
    for (uint32_t off : {108u, 112u, 116u}) g().poke32(kS1 + off, 0x5EA15EA1);
    ASSERT_EQ(load(kS1, kNameMissing, 0), 0u);
    EXPECT_EQ(g().peek32(kS1 + 96), 0u) << "no texels loaded";
    EXPECT_EQ(g().peek32(kS1 + 108), 0u);
    EXPECT_EQ(g().peek32(kS1 + 112), 0u);
    EXPECT_EQ(count(kS1, 116), 1u);
}

TEST_F(Sprites, PriorityZeroAndOverflowCountAs128) {
    for (uint32_t p : {0x100u, 0u, 128u, 0x180u}) {
        call(kSetPriority, {kS1, p});
        EXPECT_EQ(f(kS1 + 136), 64.0f) << p;
    }
    call(kSetPriority, {kS1, 0x1FF});
    EXPECT_EQ(f(kS1 + 136), 127.5f);
}

TEST_F(Sprites, PositionKeepsTheTurnAndResetDropsIt) {
    for (uint32_t i = 0; i < 360; ++i) g().poke_f32(kCos + 4 * i, i == 0 ? 1.0f : (i == 270 ? -1.0f : 0.0f));
    for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kS1 + 40 + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    call(kRotate, {kS1 + 40, 90, 0});
    bed.ctx()->f[1] = 30;
    bed.ctx()->f[2] = 40;
    call(kPosition, {kS1});
    EXPECT_EQ(f(kS1 + 40), 0.0f);
    EXPECT_EQ(f(kS1 + 44), -1.0f);
    EXPECT_EQ(f(kS1 + 48), 30.0f);
    EXPECT_EQ(f(kS1 + 60), 40.0f);
    call(kReset, {kS1});
    EXPECT_EQ(words(kS1 + 40, 9), words(kUnit, 9));
}

// The wrappers put no-allocator in the allocation argument, whatever the
// caller left in that register (here a working allocator).
TEST_F(Sprites, WrappersAllocateNothing) {
    const uint32_t alloc = tessel::game::scene::kMsMyAlloc;
    EXPECT_EQ(call(0x14c318, {kS1, kNameA, 0, alloc}), 0xFFFFFFFFu);  // TwoD_LoadSprite
    EXPECT_EQ(g().peek32(kS1 + 104), 0u);
    ASSERT_EQ(load(kS2, kNameA, 0), 0u);
    allocs = 0;
    EXPECT_EQ(call(0x14c4ec, {kD1, kS2, 1, 1, 0, alloc}), 0u);  // TwoD_CopySprite
    EXPECT_EQ(allocs, 0u);
    EXPECT_EQ(g().peek32(kD1 + 80), 0u);
}

TEST_F(Sprites, PrintersWalkTheirMessages) {
    ASSERT_EQ(load(kS1, kNameB, 0), 0u);
    uint32_t at = 0x14ca45;
    std::vector<uint32_t> formats;
    for (int i = 0; i < 39; ++i) {
        formats.push_back(at);
        std::string text = "m";
        text += std::to_string(i);
        text += '\n';
        g().poke_string(at, text);
        at += static_cast<uint32_t>(text.size()) + 1 + (i % 3);  // some padding between messages
    }
    // Of its own messages only the texture coordinates and the depth pass
    // a float in f1.
    std::vector<uint32_t> float_formats;
    std::vector<double> float_values;
    bed.kernel(kKPrintf, [&](PPCContext* c) {
        if ((c->cr & kCrFloatArgs) && c->r[3] >= 0x14ca45 && c->r[3] < 0x14cd70) {
            float_formats.push_back(c->r[3]);
            float_values.push_back(c->f[1]);
        }
        return 0u;
    });
    bed.clear_log();
    call(0x14c604, {kS1});  // TwoD_PrintSprite
    std::vector<uint32_t> used;
    for (const CallRecord& c : bed.selectors(1, kKPrintf))
        if (c.r(3) >= 0x14ca45 && c.r(3) < 0x14cd70) used.push_back(c.r(3));
    EXPECT_EQ(used, std::vector<uint32_t>(formats.begin(), formats.end() - 1))
        << "no compression record: its fields are not printed";
    EXPECT_EQ(float_formats, std::vector<uint32_t>(formats.begin() + 5, formats.begin() + 10));
    EXPECT_EQ(float_values, (std::vector<double>{0, 0, 16, 8, 64}));  // u, v left/top, right/bottom, depth

    // A load record naming no header and a palette without data: the
    // messages for the words behind them are passed over; a compression
    // record prints its four source types.
    const uint32_t comp = 0x3F2000;
    for (uint32_t i = 0; i < 4; ++i) g().poke16(comp + 2 * i, 0x71 + i);
    g().poke32(g().peek32(kS1 + 96), 0);
    g().poke32(g().peek32(kS1 + 100), 0);
    g().poke32(g().peek32(kS1 + 104) + 28, comp);
    bed.clear_log();
    call(0x14c604, {kS1});
    used.clear();
    std::vector<uint32_t> fields;
    for (const CallRecord& c : bed.selectors(1, kKPrintf))
        if (c.r(3) >= 0x14ca45 && c.r(3) < 0x14cd70) {
            used.push_back(c.r(3));
            if (c.r(3) == formats.back()) fields = {c.r(4), c.r(5), c.r(6), c.r(7)};
        }
    std::vector<uint32_t> want = formats;
    want.erase(want.begin() + 25);  // the palette's first entry
    want.erase(want.begin() + 13);  // the header's first word
    EXPECT_EQ(used, want);
    EXPECT_EQ(fields, (std::vector<uint32_t>{0x71, 0x72, 0x73, 0x74}));
    // The load record's half-word and word fields, each from its own offset.
    const uint32_t load = g().peek32(kS1 + tessel::game::twod::sprite::kLoad);
    const uint32_t halves[] = {4, 6, 8, 12, 16, 18};
    for (uint32_t off : halves) g().poke16(load + off, static_cast<uint16_t>(0x6100 + off));
    g().poke32(load + 20, 0x00200000);
    g().poke32(load + 24, 0x00001000);
    bed.clear_log();
    call(0x14c604, {kS1});
    std::vector<uint32_t> printed_halves, printed_words;
    for (const CallRecord& c : bed.selectors(1, kKPrintf)) {
        if (c.pc == 0x4c730u) printed_halves.push_back(c.r(4));
        if (c.pc == 0x4c7a0u) printed_words.push_back(c.r(4));
    }
    EXPECT_EQ(printed_halves, (std::vector<uint32_t>{0x6104, 0x6106, 0x6108, 0x610c, 0x6110, 0x6112}));
    EXPECT_EQ(printed_words, (std::vector<uint32_t>{0x00200000, 0x00001000}));

    bed.clear_log();
    call(0x14c5ac, {kS1 + 80});  // printsnippetinfo
    const auto lines = bed.selectors(1, kKPrintf);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].r(3), 0x14ca16u);
    EXPECT_EQ(lines[0].r(4), 58u);
    EXPECT_EQ(lines[1].r(3), 0x14ca22u);
    EXPECT_EQ(lines[1].r(4), g().peek32(g().peek32(kS1 + 80)));
}

class Lists2D : public TwoDBed {
protected:
    uint32_t sprite(uint32_t i, uint32_t key) {
        const uint32_t s = 0x700000 + 0x100 * i;
        g().poke32(s + 76, key);
        return s;
    }
    void link(std::vector<uint32_t> chain) {
        for (size_t i = 0; i < chain.size(); ++i) g().poke32(chain[i] + 4, i + 1 < chain.size() ? chain[i + 1] : 0);
    }
    std::vector<uint32_t> chain(uint32_t head) {
        std::vector<uint32_t> out;
        for (uint32_t s = head; s != 0 && out.size() < 16; s = g().peek32(s + 4)) out.push_back(s);
        return out;
    }
};

TEST_F(Lists2D, InsertKeepsKeysTogetherAndRemoveUnlinks) {
    const uint32_t a = sprite(0, 1), b = sprite(1, 2), c = sprite(2, 1), n = sprite(3, 1), n3 = sprite(4, 3);
    link({a, b, c});
    call(kInsert, {a, n});
    EXPECT_EQ(chain(a), (std::vector<uint32_t>{a, n, b, c}));
    g().poke32(n3 + 4, a);  // a stale link
    call(kInsert, {a, n3});
    EXPECT_EQ(chain(a), (std::vector<uint32_t>{a, n, b, c, n3}));

    call(kRemove, {a, a});
    call(kRemove, {a, sprite(5, 1)});
    EXPECT_EQ(chain(a), (std::vector<uint32_t>{a, n, b, c, n3}));
    call(kRemove, {a, b});
    EXPECT_EQ(chain(a), (std::vector<uint32_t>{a, n, c, n3}));
    EXPECT_EQ(g().peek32(b + 4), 0u);

    // A head alone takes the new sprite behind it.
    const uint32_t h = sprite(6, 9), m = sprite(7, 4);
    link({h});
    call(kInsert, {h, m});
    EXPECT_EQ(chain(h), (std::vector<uint32_t>{h, m}));
}

}  // namespace
