// The sprite drawer's words for hand-made sprites: texture state by key
// and flags, constant levels, edge clipping, the bounds test and the key
// it leaves behind.
#include <bit>
#include <utility>

#include "twod_fixture.h"

namespace {
using namespace twodtest;

constexpr uint32_t kDraw = 0x14b798;
constexpr uint32_t kKey = 0x18ab78, kLow = 0x14c9fc, kHigh = 0x14ca00;
constexpr uint32_t kLoadRec = 0x720000, kPipRec = 0x720100, kWords = 0x721000;
constexpr uint32_t kS1 = 0x700000, kS2 = 0x700100;

uint32_t fw(float f) { return std::bit_cast<uint32_t>(f); }

class Drawing : public TwoDBed {
protected:
    void SetUp() override {
        TwoDBed::SetUp();
        g().poke_f32(kLow, 0.0f);
        g().poke_f32(kHigh, 480.0f);
        g().poke32(kKey, 0xFFFFFFFF);
        // Shared records whose snippets hold recognisable words.
        snippet(kLoadRec + 28, {0x10, 0x11, 0x12});
        snippet(kPipRec + 8, {0x50, 0x51});
    }
    void snippet(uint32_t rec, std::vector<uint32_t> w) {
        const uint32_t data = kWords + 0x40 * (next_snippet++);
        for (size_t i = 0; i < w.size(); ++i) g().poke32(data + 4 * static_cast<uint32_t>(i), w[i]);
        g().poke32(rec, data);
        g().poke16(rec + 4, static_cast<uint16_t>(w.size()));
    }
    // A visible sprite of key `key` centred at (x, y), 2hw x 2hh.
    void sprite(uint32_t s, uint32_t key, float x, float y, float hw, float hh, uint32_t next = 0) {
        g().poke32(s, 0x80000000);
        g().poke32(s + 4, next);
        const float corners[8] = {-hw, -hh, -hw, hh, hw, -hh, hw, hh};
        for (uint32_t i = 0; i < 8; ++i) g().poke_f32(s + 8 + 4 * i, corners[i]);
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(s + 40 + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
        g().poke_f32(s + 48, x);
        g().poke_f32(s + 60, y);
        g().poke32(s + 76, key);
        snippet(s + 80, {0xD0, 0xD1});
        snippet(s + 88, {0x70, 0x71, 0x72});
        g().poke32(s + 96, kLoadRec);
        g().poke32(s + 100, kPipRec);
        const float edges[5] = {0, 0, 16, 8, 0.5f};
        for (uint32_t i = 0; i < 5; ++i) g().poke_f32(s + 120 + 4 * i, edges[i]);
        g().poke32(s + 140, 255);
    }
    std::vector<uint32_t> draw(uint32_t first) {
        g().poke32(kGs + 8, kList);
        call(kDraw, {kGs, first});
        return appended();
    }
    // The 21-word strip of four (x, y, u, v) vertices at depth 0.5.
    static std::vector<uint32_t> strip(std::vector<std::vector<float>> v) {
        std::vector<uint32_t> out{0x200E0003};
        for (const auto& e : v) out.insert(out.end(), {fw(e[0]), fw(e[1]), fw(0.5f), fw(e[2]), fw(e[3])});
        return out;
    }
    static std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    uint32_t next_snippet = 0;
};

const std::vector<uint32_t> kSync = {0x10000014, 0x20};
const std::vector<uint32_t> kTail = {0x10004000, 4,          0x10007C10, 0x18600, 0x10007410,
                                     0x8200,     0x10007408, 0x2000};
const std::vector<uint32_t> kTexels = {0x10, 0x11, 0x12}, kPalette = {0x50, 0x51}, kTx = {0x70, 0x71, 0x72},
                            kDbl = {0xD0, 0xD1};

TEST_F(Drawing, NewKeyLoadsOnceForTwoSprites) {
    sprite(kS1, 5, 100, 50, 8, 4, kS2);
    sprite(kS2, 5, 200, 60, 8, 4);
    EXPECT_EQ(draw(kS1), cat({kSync, kPalette, kTexels, kTx, kDbl, kTail,
                              strip({{92, 46, 0, 0}, {92, 54, 0, 8}, {108, 46, 16, 0}, {108, 54, 16, 8}}),
                              strip({{192, 56, 0, 0}, {192, 64, 0, 8}, {208, 56, 16, 0}, {208, 64, 16, 8}})}));
    EXPECT_EQ(g().peek32(kKey), 5u);

    // An empty list writes nothing and keeps the key.
    EXPECT_TRUE(draw(0).empty());
    EXPECT_EQ(g().peek32(kKey), 5u);
}

TEST_F(Drawing, ReloadBitsOnALoadedKey) {
    const std::vector<uint32_t> body = strip({{92, 46, 0, 0}, {92, 54, 0, 8}, {108, 46, 16, 0}, {108, 54, 16, 8}});
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> words;
    } cases[] = {
        {0, body},
        {0x20000000, cat({kSync, kTexels, kPalette, body})},
        {0x10000000, cat({kSync, kTx, kDbl, body})},
        {0x08000000, cat({kSync, body})},
    };
    for (const Case& c : cases) {
        sprite(kS1, 5, 100, 50, 8, 4);
        g().poke32(kS1, 0x80000000 | c.flags);
        g().poke32(kKey, 5);
        EXPECT_EQ(draw(kS1), c.words) << std::hex << c.flags;
    }
}

TEST_F(Drawing, ConstantLevelBlock) {
    const std::vector<uint32_t> body = strip({{92, 46, 0, 0}, {92, 54, 0, 8}, {108, 46, 16, 0}, {108, 54, 16, 8}});
    auto block = [](uint32_t l) {
        return std::vector<uint32_t>{0x10000014, 0x20, 0x10006410, 0x2842B, 0x10006448, l, 0x1000644C, l};
    };
    struct Case {
        uint32_t level;
        std::vector<uint32_t> words;
    } cases[] = {{128, cat({block(0x808080), body})}, {0x1FF, cat({block(0xFFFFFF), body})}, {255, body}};
    for (const Case& c : cases) {
        sprite(kS1, 5, 100, 50, 8, 4);
        g().poke32(kS1 + 140, c.level);
        g().poke32(kKey, 5);
        EXPECT_EQ(draw(kS1), c.words) << c.level;
    }
}

TEST_F(Drawing, TopAndLeftEdgesClipAtK) {
    g().poke32(kKey, 5);
    sprite(kS1, 5, 50, 10, 8, 20);  // y from -10 to 30
    EXPECT_EQ(draw(kS1), strip({{42, 0, 0, 10}, {42, 30, 0, 8}, {58, 0, 16, 10}, {58, 30, 16, 8}}));

    sprite(kS1, 5, 0, 100, 8, 4);  // x from -8 to 8
    EXPECT_EQ(draw(kS1), strip({{0, 96, 8, 0}, {0, 104, 8, 8}, {8, 96, 16, 0}, {8, 104, 16, 8}}));

    // An edge right on the line crosses nothing: sprites of no height at
    // y = 0 and of no width at x = 0 still draw whole.
    sprite(kS1, 5, 50, 0, 8, 0);
    EXPECT_EQ(draw(kS1), strip({{42, 0, 0, 0}, {42, 0, 0, 8}, {58, 0, 16, 0}, {58, 0, 16, 8}}));
    sprite(kS1, 5, 0, 100, 0, 4);
    EXPECT_EQ(draw(kS1), strip({{0, 96, 0, 0}, {0, 104, 0, 8}, {0, 96, 16, 0}, {0, 104, 16, 8}}));

    // A sprite that ends right on the line has nothing past it to draw.
    sprite(kS1, 5, -4, 100, 4, 4);  // x from -8 to 0
    EXPECT_EQ(draw(kS1), std::vector<uint32_t>{});
    sprite(kS1, 5, 50, -4, 8, 4);  // y from -8 to 0
    EXPECT_EQ(draw(kS1), std::vector<uint32_t>{});

    // Wholly above the line: no vertices, but the texture state is there.
    g().poke32(kKey, 0xFFFFFFFF);
    sprite(kS1, 6, 50, -20, 8, 10);
    EXPECT_EQ(draw(kS1), cat({kSync, kPalette, kTexels, kTx, kDbl, kTail}));
    EXPECT_EQ(g().peek32(kKey), 6u);
}

TEST_F(Drawing, BoundsTestSkipsSpritesPastH) {
    g().poke32(kKey, 5);
    sprite(kS1, 6, 473, 100, 8, 4);  // right edge at 481
    g().poke32(kS1, 0xC0000000);
    EXPECT_TRUE(draw(kS1).empty());
    EXPECT_EQ(g().peek32(kKey), 5u);

    sprite(kS1, 5, 472, 100, 8, 4);  // right edge at 480
    g().poke32(kS1, 0xC0000000);
    reserves.clear();
    EXPECT_EQ(draw(kS1).size(), 21u);
    EXPECT_EQ(reserves, std::vector<uint32_t>{21u}) << "the strip reserves its own words";

    // Both bounds are inside on both axes: an edge at 0 or 480 draws, one
    // past it skips.
    const struct {
        float x, y;
        size_t words;
    } edges[] = {{8.0f, 100, 21}, {7.75f, 100, 0}, {100, 476, 21}, {100, 476.25f, 0}, {100, 4, 21}, {100, 3.75f, 0}};
    for (const auto& e : edges) {
        sprite(kS1, 5, e.x, e.y, 8, 4);
        g().poke32(kS1, 0xC0000000);
        EXPECT_EQ(draw(kS1).size(), e.words) << e.x << ' ' << e.y;
    }
}

TEST_F(Drawing, KeyZeroForgetsTheLoadedTexture) {
    g().poke32(kKey, 5);
    sprite(kS1, 0, 100, 50, 8, 4, kS2);
    sprite(kS2, 5, 100, 50, 8, 4);
    g().poke32(kS2, 0);  // invisible: neither drawn nor keyed
    EXPECT_TRUE(draw(kS1).empty());
    EXPECT_EQ(g().peek32(kKey), 0u);
    g().poke32(kS2, 0x80000000);
    EXPECT_EQ(draw(kS2).size(), 2u + 2 + 3 + 3 + 2 + 8 + 21);  // reloaded
}

}  // namespace
