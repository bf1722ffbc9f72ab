// The shooter's sprite drawing: carved strips, rotated sprites, the enemy
// records, the beam and the clouds, read back from the command list.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kCarve = 0x2c6258, kRotate = 0x2c7458, kDrawBadguys = 0x2c4b00, kStartBeam = 0x2c5a48,
                   kUpdateBeam = 0x2c5a70, kDrawBeam = 0x2c5acc, kDrawClouds = 0x2c6b18, kCopySnippetData = 0x2d1c64,
                   kCreateEmpty = 0x2c3fa8, kReset = 0x2c3284;
constexpr uint32_t kGs = 0x500000, kList = 0x510000;
constexpr uint32_t kDescriptors = 0x2d25b8, kPools = 0x2d2940;

uint32_t desc(uint32_t t, uint32_t field) { return kDescriptors + 100 * t + field; }
uint32_t rec(uint32_t t, uint32_t i) { return kPools + 3528 * t + 8 + 44 * i; }
float fw(const std::vector<uint32_t>& w, size_t i) { return f32_from_bits(w.at(i)); }

class ShooterDrawing : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    FakeGState gs{bed.guest(), kGs, kList};

    void SetUp() override { bed.guest().poke32(kGs + 4, kList + 40000); }
    // Runs a drawing routine with the write pointer at start; the words from
    // the list's beginning on.
    std::vector<uint32_t> draw(uint32_t fn, std::vector<uint32_t> args, uint32_t start = kList) {
        bed.guest().poke32(kGs + 8, start);
        bed.ctx()->r[3] = kGs;
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[4 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return gs.words();
    }
    // The same drawing into a list of `words` words whose first `used` are
    // taken, with a reservation (GS_Reserve) that sends the list and starts
    // it again at its beginning: what the drawing sent and left, the sizes
    // it asked for, and whether it wrote past the list's end.
    struct ShortListDrawing {
        std::vector<uint32_t> words, asked;
        bool overran = false;
    };
    ShortListDrawing draw_short(uint32_t fn, std::vector<uint32_t> args, uint32_t words, uint32_t used = 0) {
        const uint32_t end = kList + 4 * words;
        bed.guest().poke32(kGs + 4, end);
        for (uint32_t a = end; a < end + 4 * 64; a += 4) bed.guest().poke32(a, 0xdeadbeef);
        ShortListDrawing out;
        bed.selector(8, 6, [&](PPCContext* c) {
            out.asked.push_back(c->r[4]);
            for (uint32_t a = kList; a < rd32(c, kGs + 8); a += 4) out.words.push_back(rd32(c, a));
            wr32(c, kGs + 8, kList);
            return 0u;
        });
        const std::vector<uint32_t> rest = draw(fn, std::move(args), kList + 4 * used);
        out.words.insert(out.words.end(), rest.begin(), rest.end());
        out.words.erase(out.words.begin(), out.words.begin() + std::min<size_t>(used, out.words.size()));
        for (uint32_t a = end; a < end + 4 * 64; a += 4) out.overran |= bed.guest().peek32(a) != 0xdeadbeef;
        return out;
    }
};

TEST_F(ShooterDrawing, CarvingStrips) {
    bed.guest().poke_f32(0x2c6a78, 0.5f);
    const std::vector<uint32_t> w = draw(kCarve, {576, 216, 8, 0x600000, 0, 10});
    ASSERT_EQ(w.size(), 196u);
    EXPECT_EQ(w[5], 16128u);
    EXPECT_EQ(w[7], (575u << 16) | 27);
    EXPECT_EQ(w[8 + 23 * 3 + 1], 0x600000u + 3 * 16128);  // strip 3's source
    const size_t last = 8 + 7 * 23;
    EXPECT_EQ(w[last + 1], 11520u);
    EXPECT_EQ(w[last + 3], (575u << 16) | 19);
    EXPECT_EQ(w[last + 5], 0x600000u + 112896);
    // The last strip: rows 196..226 on screen, v to 20.
    EXPECT_EQ(fw(w, last + 9 + 1), 206.0f);
    EXPECT_EQ(fw(w, last + 9 + 5), 226.0f);
    EXPECT_EQ(fw(w, last + 9 + 7), 20.0f);
    EXPECT_EQ(fw(w, last + 9 + 2), 0.5f);
    EXPECT_EQ(w.back(), 0x20u);

    const struct {
        uint32_t h;
        size_t words;
    } sizes[] = {{20, 35}, {56, 8 + 2 * 23}, {0, 8}};
    for (const auto& s : sizes) EXPECT_EQ(draw(kCarve, {576, s.h, 8, 0x600000, 0, 0}).size(), s.words) << s.h;

    // A row must fit texture RAM (0x20000 bits) and hold a bit: a row of
    // exactly 0x20000 bits gives strips of one row, a row of one bit one
    // strip of all rows, and anything else draws nothing.
    const struct {
        uint32_t w, d;
        size_t words;
    } rows[] = {{0x20000, 1, 8 + 2 * 23}, {16384, 8, 8 + 2 * 23}, {0x20001, 1, 0}, {16385, 8, 0},
                {1, 1, 8 + 27},         {0, 8, 0},               {576, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << " x " << r.d);
        const std::vector<uint32_t> w = draw(kCarve, {r.w, 2, r.d, 0x600000, 0, 0});
        EXPECT_EQ(w.size(), r.words);
        if (r.words == 8 + 2 * 23) {
            EXPECT_EQ(w[7], ((r.w - 1) << 16 & 0x3ff0000u) | 0u) << "one row a strip";
        }
    }
}

// A strip's top edge is rows * k + y rounded once: 3-texel rows give
// strips of 43690 rows, and after 769 of them the edge of the one-row rest
// (33597611 when exact) lies where single floats are 4 apart.
TEST_F(ShooterDrawing, AFarStripEdgeIsRoundedOnce) {
    const ShortListDrawing d = draw_short(kCarve, {3, 43690 * 769 + 1, 1, 0x600000, 0, 1}, 10000);
    ASSERT_EQ(d.words.size(), 8u + 769 * 23 + 27);
    const size_t rest = d.words.size() - 27;
    EXPECT_EQ(d.words[rest + 1], 1u) << "the rest: one row of 3 bits, in one byte";
    EXPECT_EQ(fw(d.words, rest + 10), 33597612.0f) << "not 33597608, the product rounded first";
    EXPECT_EQ(fw(d.words, rest + 14), 33597612.0f);
    EXPECT_EQ(fw(d.words, 8 + 768 * 23 + 10), 33597612.0f) << "the last full strip's bottom edge";
}

// Every word of a carving with one full strip and a last strip of exactly
// one row.
TEST_F(ShooterDrawing, CarvingWithAOneRowRemainderGivesEveryWord) {
    bed.guest().poke_f32(0x2c6a78, 0.5f);
    const std::vector<uint32_t> w = draw(kCarve, {576, 29, 8, 0x600000, 0, 10});
    auto bits = [](float f) { return bits_from_f32(f); };
    const uint32_t c = bits(0.5f), x1 = bits(576.0f);
    const std::vector<uint32_t> want = {
        0x10006404, 0x100, 0x10006414, 0, 0x10006428, 16128, 0x1000642c, (575u << 16) | 27,
        // the full strip: rows 0..27 at y 10..38
        0x10006424, 0x600000, 0x10000014, 1, 0x200a0003,
        bits(0), bits(10), c, c, bits(0), bits(38), c, bits(28),
        x1, bits(10), x1, c, x1, bits(38), x1, bits(28),
        0x10000014, 0x20,
        // the one-row strip, its size written again
        0x10006428, 576, 0x1000642c, 575u << 16, 0x10006424, 0x600000 + 16128, 0x10000014, 1, 0x200a0003,
        bits(0), bits(38), c, c, bits(0), bits(39), c, bits(1),
        x1, bits(38), x1, c, x1, bits(39), x1, bits(1),
        0x10000014, 0x20};
    EXPECT_EQ(w, want);
}

TEST_F(ShooterDrawing, RotatingSprites) {
    bed.guest().poke_f32(0x2c81fc, 0.25f);
    for (uint32_t h : {0u, 1u}) {
        const std::vector<uint32_t> w = draw(kRotate, {0, 100, 100, h});
        ASSERT_EQ(w.size(), 23u);
        EXPECT_EQ(w[0], 0x10006414u);
        EXPECT_EQ(w[1], 0u);
        EXPECT_EQ(w[2], 0x1000642cu);
        EXPECT_EQ(w[3], 0x00ff000fu);
        EXPECT_EQ(w[4], 0x200a0003u);
        const float u = 128.0f * h;
        const float want[16] = {84, 92, u, 0, 116, 92, u + 32, 0, 84, 108, u, 16, 116, 108, u + 32, 16};
        for (int i = 0; i < 16; ++i) EXPECT_EQ(fw(w, 5 + i), want[i]) << h << "/" << i;
        EXPECT_EQ(w[21], 0x10000014u);
        EXPECT_EQ(w[22], 0x20u);
    }
    EXPECT_EQ(draw(kRotate, {21, 100, 100, 0})[1], 0x1020u);
    EXPECT_EQ(draw(kRotate, {21, 100, 100, 0})[3], 0x007f001fu);
    EXPECT_EQ(draw(kRotate, {64, 100, 100, 0}), (std::vector<uint32_t>{0x10006414, 0}));
    EXPECT_EQ(draw(kRotate, {static_cast<uint32_t>(-16), 100, 100, 0}), (std::vector<uint32_t>{0x10006414, 0}));
    EXPECT_EQ(draw(kRotate, {static_cast<uint32_t>(-1), 100, 100, 0})[1], static_cast<uint32_t>(-32));
    const std::vector<uint32_t> clipped = draw(kRotate, {0, 5, 212, 1});
    EXPECT_EQ(fw(clipped, 5), 0.0f);
    EXPECT_EQ(fw(clipped, 7), 128.0f + 11);
    EXPECT_EQ(fw(clipped, 9), 21.0f);
    EXPECT_EQ(fw(clipped, 14), 216.0f);
    EXPECT_EQ(fw(clipped, 16), 12.0f);
    // Quarter 2 takes C off the reversed u of the left vertices.
    const std::vector<uint32_t> q2 = draw(kRotate, {32, 100, 100, 0});
    EXPECT_EQ(fw(q2, 7), 128.0f + 32 - 0.25f);
    EXPECT_EQ(fw(q2, 11), 128.0f);
    // The texture's size follows the quarter: even quarters lie, odd ones stand.
    EXPECT_EQ(q2[3], 0x00ff000fu);
    EXPECT_EQ(draw(kRotate, {48, 100, 100, 0})[3], 0x007f001fu);
}

// Each quarter turn shows the same frames with the texture axes reversed or
// exchanged: the first and last angle of every quarter, both fields, every
// vertex. dx and dy are the vertex's offsets from the rectangle's corner.
TEST_F(ShooterDrawing, RotatingSpriteQuartersTurnTheTextureAxes) {
    constexpr float kC = 0.25f;
    bed.guest().poke_f32(0x2c81fc, kC);
    for (int32_t a : {0, 15, 16, 31, 32, 47, 48, 63}) {
        for (int32_t h : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "angle " << a << " field " << h);
            const std::vector<uint32_t> w =
                draw(kRotate, {static_cast<uint32_t>(a), 100, 100, static_cast<uint32_t>(h)});
            ASSERT_EQ(w.size(), 23u);
            const int32_t q = a / 16, m = a % 16;
            EXPECT_EQ(w[1], static_cast<uint32_t>((m / 4) * 0x1000 + (a % 4) * 0x20));
            EXPECT_EQ(w[3], q % 2 == 0 ? 0x00ff000fu : 0x007f001fu);
            for (int v = 0; v < 4; ++v) {
                const bool left = v % 2 == 0;
                const float x = left ? 84.0f : 116.0f, y = v < 2 ? 92.0f : 108.0f;
                const float dx = x - 84.0f, dy = y - 92.0f, c = left ? kC : 0.0f;
                const float want[4][2] = {
                    {128.0f * h + dx, dy},
                    {31.0f - h - 2 * dy, h + 1.0f + dx},
                    {128.0f * (1 - h) + 32.0f - dx - c, 15.0f - dy},
                    {h + 2 * dy, 32.0f - dx - c},
                };
                EXPECT_EQ(fw(w, 5 + 4 * v), x) << v;
                EXPECT_EQ(fw(w, 6 + 4 * v), y) << v;
                EXPECT_EQ(fw(w, 7 + 4 * v), want[q][0]) << "u of vertex " << v;
                EXPECT_EQ(fw(w, 8 + 4 * v), want[q][1]) << "v of vertex " << v;
            }
        }
    }
}

class ShooterEnemyDrawing : public ShooterDrawing {
protected:
    void SetUp() override {
        ShooterDrawing::SetUp();
        bed.guest().poke_f32(0x2c5858, 0.0f);
        bed.guest().poke_f32(0x2c5834, 576.0f);
        bed.guest().poke_f32(0x2c58b0, 216.0f);
        bed.fake(kCopySnippetData);  // the snippet's words are the snippet unit's
        const RunResult r = bed.run(kReset);
        ASSERT_FALSE(r.exited);
        // Type 1: 64 x 104, one frame with a PIP.
        bed.guest().poke32(desc(1, 20), 1);
        bed.guest().poke32(desc(1, 28), 0x680000);
        bed.guest().poke32(desc(1, 32), 0x680010);
        bed.guest().poke32(0x680000, 0x700000);
        bed.guest().poke32(0x680010, 0x710000);
        bed.guest().poke32(desc(1, 36), 64);
        bed.guest().poke32(desc(1, 40), 104);
    }
    uint32_t add(uint32_t t, float x, float y) {
        bed.ctx()->r[3] = t;
        EXPECT_FALSE(bed.run(kCreateEmpty).exited);
        const uint32_t r = rec(t, bed.ctx()->r[3]);
        bed.guest().poke_f32(r, x);
        bed.guest().poke_f32(r + 4, y);
        return r;
    }
    // The frame type 1 shows at counter c: read from its PIP source.
    uint32_t frame_at(int32_t c) {
        const std::vector<uint32_t> w = draw(kDrawBadguys, {0, static_cast<uint32_t>(c)});
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == 0x10006424u) return (w[i + 1] - 0x720000) / 4;
        return ~0u;
    }
};

TEST_F(ShooterEnemyDrawing, QuadsClipAndFlash) {
    EXPECT_TRUE(draw(kDrawBadguys, {0, 0}).empty());
    const uint32_t whole = add(1, 300, 100);        // first in chain order after the next two
    const uint32_t partly = add(1, 20, 10);         // left edge at -12, top at -16
    const uint32_t gone = add(1, -40, 100);         // right edge at -8
    // An edge exactly on the left or top bound leaves nothing to draw.
    const uint32_t right_on_bound = add(1, -32, 100);
    const uint32_t bottom_on_bound = add(1, 100, -26);
    bed.guest().poke32(whole + 36, 2);              // flashing
    (void)gone;
    (void)partly;
    (void)right_on_bound;
    (void)bottom_on_bound;
    testing::internal::CaptureStderr();
    const std::vector<uint32_t> w = draw(kDrawBadguys, {1, 0});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("unresolved"), std::string::npos) << "no custom draw for a type without one: " << err;
    // PIP load (10 words), texel load (14 words), then the quads.
    ASSERT_GE(w.size(), 24u);
    EXPECT_EQ(w[5], 0x710000u);
    EXPECT_EQ(w[15], 0x700000u + 64);  // parity 1: the second row
    EXPECT_EQ(w[17], (64u << 19) | (64u << 4));
    EXPECT_EQ(w[19], 52u);
    EXPECT_EQ(w[23], (63u << 16) | 51u);
    // Chain order: the two on the bounds and gone (nothing), partly, whole.
    size_t i = 24;
    ASSERT_EQ(w[i], 0x200a0003u);
    const float partly_v[16] = {0, 0, 12, 16, 52, 0, 64, 16, 0, 36, 12, 52, 52, 36, 64, 52};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(fw(w, i + 1 + k), partly_v[k]) << k;
    i += 17;
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + i, w.begin() + i + 4),
              (std::vector<uint32_t>{0x10000014, 0x20, 0x10006410, 0x84ad}));
    i += 4;
    EXPECT_EQ(w[i], 0x200a0003u);
    EXPECT_EQ(fw(w, i + 1), 268.0f);
    i += 17;
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + i, w.end()),
              (std::vector<uint32_t>{0x10000014, 0x20, 0x10006410, 0x2822a, 0x10000014, 0x20}));
}

TEST_F(ShooterEnemyDrawing, AFullListIsReservedBeforeItOverflows) {
    // Six flashing records (25 words each after the 24 of the loads) into a
    // list with room for 70 words: the drawing asks for more room before a
    // quad would pass the end, and what it writes across the reservations
    // is the whole drawing. The reservation here sends the list and starts
    // it again at its beginning.
    for (int k = 0; k < 6; ++k) bed.guest().poke32(add(1, 100.0f + 60.0f * static_cast<float>(k), 100) + 36, 1);
    const std::vector<uint32_t> whole = draw(kDrawBadguys, {0, 0});
    ASSERT_EQ(whole.size(), 24u + 6 * 25 + 2);  // and the closing sync

    const ShortListDrawing got = draw_short(kDrawBadguys, {0, 0}, 70);
    EXPECT_EQ(got.words, whole);
    // Loads at 0..23, quads at 24, then 0, 25, 0, 25, 0: every second quad
    // asks for its 25 words.
    EXPECT_EQ(got.asked, (std::vector<uint32_t>{25, 25, 25}));
    EXPECT_FALSE(got.overran);

    // The loads reserve their 24 words: with just that room left they ask
    // first; with one word more the first quad asks instead.
    const ShortListDrawing tight = draw_short(kDrawBadguys, {0, 0}, 70, 70 - 24);
    EXPECT_EQ(tight.words, whole);
    EXPECT_EQ(tight.asked, (std::vector<uint32_t>{24, 25, 25, 25}));
    const ShortListDrawing spare = draw_short(kDrawBadguys, {0, 0}, 70, 70 - 25);
    EXPECT_EQ(spare.words, whole);
    EXPECT_EQ(spare.asked, (std::vector<uint32_t>{25, 25, 25}));
    EXPECT_FALSE(tight.overran || spare.overran);
}

// The loads' reservation counts the type's snippet: a six-word snippet
// makes it 30 words, asked for with just that room left and not with one
// word more.
TEST_F(ShooterEnemyDrawing, TheLoadsReserveTheSnippetWithThem) {
    bed.guest().poke16(desc(1, 96), 6);
    add(1, 100, 100);
    const std::vector<uint32_t> whole = draw(kDrawBadguys, {0, 0});
    const ShortListDrawing tight = draw_short(kDrawBadguys, {0, 0}, 70, 70 - 30);
    EXPECT_EQ(tight.words, whole);
    ASSERT_FALSE(tight.asked.empty());
    EXPECT_EQ(tight.asked.front(), 30u);
    const ShortListDrawing spare = draw_short(kDrawBadguys, {0, 0}, 70, 70 - 31);
    EXPECT_EQ(spare.words, whole);
    ASSERT_FALSE(spare.asked.empty());
    EXPECT_EQ(spare.asked.front(), 25u) << "the quad's, not the loads'";
    EXPECT_FALSE(tight.overran || spare.overran);
}

// After a rotated sprite the closing flash reserves its four words: with
// four left it asks, with five it goes on (and the type's closing pair
// asks instead).
TEST_F(ShooterEnemyDrawing, ARotatedSpritesClosingFlashReservesItsFourWords) {
    bed.guest().poke32(desc(8, 20), 1);
    bed.guest().poke32(desc(8, 28), 0x680020);
    bed.guest().poke32(desc(8, 32), 0x680030);
    bed.guest().poke32(0x680020, 0x750000);
    bed.guest().poke32(desc(8, 88), 1);
    bed.guest().poke32(add(8, 100, 100) + 36, 1);  // flashing: a flash either side
    bed.fake(kRotate, [&](PPCContext* c) {  // 19 words of its own
        const uint32_t at = rd32(c, kGs + 8);
        for (uint32_t k = 0; k < 19; ++k) wr32(c, at + 4 * k, 0x100 + k);
        wr32(c, kGs + 8, at + 4 * 19);
    });
    const std::vector<uint32_t> whole = draw(kDrawBadguys, {1, 0});
    ASSERT_EQ(whole.size(), 12u + 4 + 19 + 4 + 2);
    // 40 words: the loads' 24 fit; 5 are left after the sprite.
    const ShortListDrawing five = draw_short(kDrawBadguys, {1, 0}, 40);
    EXPECT_EQ(five.words, whole);
    EXPECT_EQ(five.asked, (std::vector<uint32_t>{2}));
    const ShortListDrawing four = draw_short(kDrawBadguys, {1, 0}, 39);
    EXPECT_EQ(four.words, whole);
    EXPECT_EQ(four.asked, (std::vector<uint32_t>{4}));
    EXPECT_FALSE(five.overran || four.overran);
}

TEST_F(ShooterEnemyDrawing, RotatingTypeGoesThroughTheRotatedSprite) {
    bed.guest().poke32(desc(8, 20), 1);
    bed.guest().poke32(desc(8, 28), 0x680020);
    bed.guest().poke32(desc(8, 32), 0x680030);  // no PIP: first element 0
    bed.guest().poke32(0x680020, 0x750000);
    bed.guest().poke32(desc(8, 88), 1);
    const uint32_t r = add(8, 100.9f, -3.5f);
    bed.guest().poke32(r + 8, 37);
    bed.guest().poke32(r + 36, 1);
    bed.fake(kRotate, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kGs);
        EXPECT_EQ(c->r[4], 37u);
        EXPECT_EQ(c->r[5], 100u);
        EXPECT_EQ(c->r[6], static_cast<uint32_t>(-3));
        EXPECT_EQ(c->r[7], 1u);
        wr32(c, kGs + 8, rd32(c, kGs + 8) + 4);  // one word of its own: 0
    });
    const std::vector<uint32_t> w = draw(kDrawBadguys, {1, 0});
    EXPECT_EQ(w, (std::vector<uint32_t>{0x10006404, 0, 0x10006414, 0, 0x10006424, 0x750000, 0x1000642c, 0x4000400,
                                        0x10006428, 0x80, 0x10000014, 1, 0x10000014, 0x20, 0x10006410, 0x84ad, 0,
                                        0x10000014, 0x20, 0x10006410, 0x2822a, 0x10000014, 0x20}));
    EXPECT_EQ(bed.calls_to(kRotate).size(), 1u);
}

// A type with a custom draw has it called for each record before the
// record's own drawing, rotating or not, with the GState and the record.
TEST_F(ShooterEnemyDrawing, ACustomDrawRunsForEachRecord) {
    constexpr uint32_t kCustom = 0x2cf800;
    bed.fake(kCustom);
    bed.fake(kRotate);
    bed.guest().poke32(desc(1, 16), kCustom);
    const uint32_t first = add(1, 300, 100), second = add(1, 200, 100);
    bed.guest().poke32(desc(8, 20), 1);
    bed.guest().poke32(desc(8, 28), 0x680020);
    bed.guest().poke32(desc(8, 32), 0x680030);
    bed.guest().poke32(0x680020, 0x750000);
    bed.guest().poke32(desc(8, 88), 1);
    bed.guest().poke32(desc(8, 16), kCustom);
    const uint32_t rotating = add(8, 100, 100);
    draw(kDrawBadguys, {1, 0});
    const auto calls = bed.calls_to(kCustom);
    ASSERT_EQ(calls.size(), 3u);
    std::vector<uint32_t> records;
    for (const CallRecord& c : calls) {
        EXPECT_EQ(c.r(3), kGs);
        records.push_back(c.r(4));
    }
    std::sort(records.begin(), records.end());
    std::vector<uint32_t> want = {first, second, rotating};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(records, want);
    EXPECT_EQ(calls.back().lr, 0x5404u) << "the rotating type's call site";
    EXPECT_EQ(calls.front().lr, 0x4f44u) << "the quads' call site";
}


// A type's whole pool of 80 records is drawn, quads and rotated sprites
// alike; a corrupt list that links back on itself is cut after 80 records.
TEST_F(ShooterEnemyDrawing, AFullPoolIsDrawnAndACyclicListCutAt80) {
    bed.fake(kRotate);
    bed.guest().poke32(desc(8, 20), 1);
    bed.guest().poke32(desc(8, 28), 0x680020);
    bed.guest().poke32(desc(8, 32), 0x680030);
    bed.guest().poke32(0x680020, 0x750000);
    bed.guest().poke32(desc(8, 88), 1);
    const auto quads = [](const std::vector<uint32_t>& w) { return std::count(w.begin(), w.end(), 0x200a0003u); };
    for (uint32_t t : {1u, 8u}) {
        SCOPED_TRACE(t);
        const uint32_t tail = add(t, 100, 100);  // each new record becomes the head
        uint32_t head = tail;
        for (int k = 1; k < 80; ++k) head = add(t, 100, 100);
        bed.clear_log();
        std::vector<uint32_t> w = draw(kDrawBadguys, {0, 0});
        EXPECT_EQ(t == 1 ? quads(w) : static_cast<long>(bed.calls_to(kRotate).size()), 80);
        bed.guest().poke32(tail + 40, (head - rec(t, 0)) / 44);  // the tail links back to the head
        bed.clear_log();
        w = draw(kDrawBadguys, {0, 0});
        EXPECT_EQ(t == 1 ? quads(w) : static_cast<long>(bed.calls_to(kRotate).size()), 80);
        EXPECT_TRUE(bed.run(kReset).abi_kept);
    }
}
TEST_F(ShooterEnemyDrawing, AnimationModes) {
    add(1, 300, 100);
    bed.guest().poke32(desc(1, 32), 0x720000);
    for (uint32_t f = 0; f < 16; ++f) bed.guest().poke32(0x720000 + 4 * f, 0x720000 + 4 * f);
    // Ping-pong over 16 frames: 0,0,1,1,..,15,15,14,14,..,1,1, every 60 counts.
    bed.guest().poke32(desc(1, 20), 16);
    bed.guest().poke32(desc(1, 24), 1);
    std::vector<uint32_t> seq;
    for (int32_t c = 0; c < 60; ++c) seq.push_back(frame_at(c));
    std::vector<uint32_t> want;
    for (uint32_t f = 0; f < 16; ++f) want.insert(want.end(), {f, f});
    for (uint32_t f = 14; f >= 1; --f) want.insert(want.end(), {f, f});
    EXPECT_EQ(seq, want);
    EXPECT_EQ(frame_at(60), 0u);
    EXPECT_EQ(frame_at(91), 15u);
    EXPECT_EQ(frame_at(92), 14u);
    // Slow loop over 8 frames: each held 360 counts, 2880 in all.
    bed.guest().poke32(desc(1, 20), 8);
    bed.guest().poke32(desc(1, 24), 2);
    const struct {
        int32_t c;
        uint32_t f;
    } slow[] = {{0, 0}, {359, 0}, {360, 1}, {2879, 7}, {2880, 0}};
    for (const auto& s : slow) EXPECT_EQ(frame_at(s.c), s.f) << s.c;
    // Loop over 8 frames: each held 2 counts, 16 in all.
    bed.guest().poke32(desc(1, 24), 0);
    const struct {
        int32_t c;
        uint32_t f;
    } loop[] = {{0, 0}, {1, 0}, {2, 1}, {15, 7}, {16, 0}, {19, 1}};
    for (const auto& s : loop) EXPECT_EQ(frame_at(s.c), s.f) << s.c;
    // The PIP is loaded as 0x200 entries from its source.
    const std::vector<uint32_t> w = draw(kDrawBadguys, {0, 0});
    const auto pip_count = std::find(w.begin(), w.end(), 0x10006404u);
    ASSERT_LT(pip_count + 1, w.end());
    EXPECT_EQ(*(pip_count + 1), 0x200u);
    // A ping-pong of one frame, and any mode over no frames, stay on frame 0.
    for (const auto& [frames, mode] : {std::pair{1u, 1u}, std::pair{0u, 0u}, std::pair{0u, 2u}}) {
        bed.guest().poke32(desc(1, 20), frames);
        bed.guest().poke32(desc(1, 24), mode);
        EXPECT_EQ(frame_at(377), 0u) << frames << " frames, mode " << mode;
    }
}

TEST_F(ShooterDrawing, BeamRisesAndDraws) {
    bed.guest().poke32(0x2db150, 0x730000);
    bed.guest().poke32(0x2db154, 0x740000);
    bed.guest().poke_f32(0x2c623c, 0.0f);
    bed.guest().poke_f32(0x2c6240, 576.0f);
    bed.guest().poke_f32(0x2c6244, 2.0f);
    bed.guest().poke32(0x2d2428, 0);
    EXPECT_TRUE(draw(kDrawBeam, {0}).empty());
    EXPECT_FALSE(bed.run(kStartBeam).exited);
    std::vector<int32_t> lines;
    for (int32_t b = static_cast<int32_t>(bed.guest().peek32(0x2d2428)); b != 0 && lines.size() < 100;
         b = static_cast<int32_t>(bed.guest().peek32(0x2d2428))) {
        lines.push_back(b);
        if (b == 216 || b == 8) {
            const std::vector<uint32_t> w = draw(kDrawBeam, {1});
            ASSERT_EQ(w.size(), 42u + 17 + 2);
            // The register block: blend, texture and destination set-up,
            // the PIP loaded, then the texels' odd rows for parity 1.
            const std::vector<uint32_t> block = {
                0x10008008, 0x7f,     0x10006408, 0x2000,    0x10008058, 0x20,     0x10008064, 0x32,
                0x10006410, 0x2822b,  0x1000800c, 2,         0x1000643c, 0x408,    0x10006430, 0x3ff03ff,
                0x1000640c, 0x9200,   0x10006414, 0x46000,   0x10006404, 0x200,    0x10006424, 0x730000,
                0x10006428, 0x400,    0x10000014, 1,         0x10006404, 0,        0x10006414, 0,
                0x10006424, 0x740002, 0x1000642c, 0x100020,  0x10006428, 0x28,     0x10000014, 1,
                0x1000642c, 0x10027};
            EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 42), block);
            // The strip: x and u from the image's constants, rows clipped
            // to the field, v the image row (0 at the band's top).
            const float top = b == 216 ? 196 : 0, bottom = b == 216 ? 216 : 28;
            const float v0 = b == 216 ? 0 : 12, v1 = b == 216 ? 20 : 40;
            EXPECT_EQ(w[42], 0x200a0003u);
            const float strip[16] = {0, top, 0, v0, 576, top, 2, v0, 0, bottom, 0, v1, 576, bottom, 2, v1};
            for (int k = 0; k < 16; ++k) EXPECT_EQ(fw(w, 43 + k), strip[k]) << b << "/" << k;
            EXPECT_EQ(std::vector<uint32_t>(w.begin() + 59, w.end()), (std::vector<uint32_t>{0x10000014, 0x20}));
        }
        EXPECT_FALSE(bed.run(kUpdateBeam).exited);
    }
    ASSERT_EQ(lines.size(), 54u);
    EXPECT_EQ(lines.front(), 216);
    EXPECT_EQ(lines.back(), 4);

    // With 40 words left in the list, the beam asks for its 61 before
    // writing any of them.
    bed.guest().poke32(0x2d2428, 100);
    const std::vector<uint32_t> whole = draw(kDrawBeam, {0});
    ASSERT_EQ(whole.size(), 61u);
    const ShortListDrawing got = draw_short(kDrawBeam, {0}, 100, 60);
    EXPECT_EQ(got.words, whole);
    EXPECT_EQ(got.asked, (std::vector<uint32_t>{61}));
    EXPECT_FALSE(got.overran);
}

// The beam's image is loaded field-wise from its file into its texel and
// PIP words.
TEST_F(ShooterDrawing, BeamImageLoadsFromItsFile) {
    constexpr uint32_t kInitBeam = 0x2c5a0c, kLoadUtf = 0x2c9930;
    bed.fake(kLoadUtf);
    const RunResult r = bed.run(kInitBeam);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const auto loads = bed.calls_to(kLoadUtf);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].r(3), 0x2c6248u);
    EXPECT_EQ(loads[0].r(4), 0x2db154u);
    EXPECT_EQ(loads[0].r(5), 0x2db150u);
    EXPECT_EQ(loads[0].r(6), 1u);
    EXPECT_EQ(loads[0].lr, 0x5a2cu) << "the call site in the module";
}

TEST_F(ShooterDrawing, CloudPieces) {
    bed.guest().poke32(0x2db158, 0x800000);
    bed.guest().poke32(0x2db15c, 0x900000);
    std::vector<std::vector<uint32_t>> pieces;  // h, first texel, y
    bed.fake(kCarve, [&](PPCContext* c) {
        EXPECT_EQ(c->r[4], 576u);
        EXPECT_EQ(c->r[6], 8u);
        EXPECT_EQ(c->r[8], 0u);
        pieces.push_back({c->r[5], c->r[7], c->r[9]});
    });
    using P = std::vector<std::vector<uint32_t>>;
    const struct {
        uint32_t s, parity;
        P want;
    } cases[] = {
        {0, 0, P{{216, 0x800000, 0}}},
        {528, 0, P{{216, 0x800000 + 264 * 576, 0}}},
        {532, 1, P{{214, 0x900000 + 266 * 576, 0}, {2, 0x900000, 214}}},
        {956, 7, P{{2, 0x900000 + 478 * 576, 0}, {214, 0x900000, 2}}},
    };
    for (const auto& c : cases) {
        pieces.clear();
        const std::vector<uint32_t> w = draw(kDrawClouds, {c.s, c.parity});
        EXPECT_EQ(pieces, c.want) << c.s;
        ASSERT_EQ(w.size(), 22u);
        const std::vector<uint32_t> regs = {0x10008008, 0x7f,  0x10006408, 0x2000,   0x10008058, 0x40,
                                            0x10008064, 0x2,   0x10006410, 0x2822b,  0x1000800c, 0x1,
                                            0x10008054, 0xa0a0a0, 0x1000643c, 0x1a70, 0x10006430, 0x3ff03ff,
                                            0x1000640c, 0x4900};
        EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 20), regs);
        EXPECT_EQ(w[20], 0x10008054u);
        EXPECT_EQ(w[21], 0u);
    }
    bed.guest().poke_string(0x2c6f8c, "odd scroll\n");
    bed.guest().poke32(kGs + 8, kList);
    bed.ctx()->r[3] = kGs;
    bed.ctx()->r[4] = 3;
    const RunResult r = bed.run(kDrawClouds);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(gs.words().empty());
}

// Drawings that reserve their whole size up front: with one word to spare
// nothing is asked; with exactly their size left they ask for it before
// writing any word, and what they send is the same drawing.
TEST_F(ShooterDrawing, WholeDrawingsReserveTheirSize) {
    constexpr uint32_t kDrawShip = 0x2cf2e8, kWaveColourDraw = 0x2c1b0c, kType5Draw = 0x2c25f8;
    const struct {
        const char* what;
        uint32_t fn;
        std::vector<uint32_t> args;
        uint32_t size;
    } cases[] = {
        {"ship", kDrawShip, {0, 0}, 61},
        {"ship respawning", kDrawShip, {1, 1}, 65},
        {"rotating sprite", kRotate, {5, 100, 100, 0}, 23},
        {"rotating sprite, last quarter", kRotate, {63, 100, 100, 1}, 23},
        {"rotating sprite past the turn", kRotate, {64, 100, 100, 0}, 2},
        {"wave colour ramp", kWaveColourDraw, {0x600000}, 14},
        {"type 5 colour", kType5Draw, {0x600000}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed.guest().poke32(kGs + 4, kList + 40000);
        const std::vector<uint32_t> whole = draw(c.fn, c.args);
        ASSERT_EQ(whole.size(), c.size);
        const ShortListDrawing spare = draw_short(c.fn, c.args, c.size + 1);
        EXPECT_TRUE(spare.asked.empty());
        EXPECT_EQ(spare.words, whole);
        const ShortListDrawing tight = draw_short(c.fn, c.args, c.size);
        EXPECT_EQ(tight.asked, (std::vector<uint32_t>{c.size}));
        EXPECT_EQ(tight.words, whole);
        EXPECT_FALSE(tight.overran);
    }
}

// A carving's strips each reserve their own size, 23 words for a full strip
// and 27 for the last, partial one (with its new size registers): a list
// with a word to spare after the header and that strip asks for nothing, one
// with just their room asks for the strip alone.
TEST_F(ShooterDrawing, ACarvingsFullAndLastStripsReserveTheirOwnSize) {
    const struct {
        const char* what;
        std::vector<uint32_t> args;
        uint32_t strip;
    } cases[] = {
        {"one full strip of 28 rows", {576, 28, 8, 0x600000, 0, 0}, 23},
        {"a partial strip of 20 rows", {576, 20, 8, 0x600000, 0, 0}, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed.guest().poke32(kGs + 4, kList + 40000);
        const std::vector<uint32_t> whole = draw(kCarve, c.args);
        ASSERT_EQ(whole.size(), 8u + c.strip);
        const ShortListDrawing spare = draw_short(kCarve, c.args, 8 + c.strip + 1);
        EXPECT_TRUE(spare.asked.empty());
        EXPECT_EQ(spare.words, whole);
        const ShortListDrawing tight = draw_short(kCarve, c.args, 8 + c.strip);
        EXPECT_EQ(tight.asked, (std::vector<uint32_t>{c.strip}));
        EXPECT_EQ(tight.words, whole);
        EXPECT_FALSE(tight.overran);
    }
}

// Drawings in pieces reserve each piece before writing it: a list with just
// the first piece's room left asks for exactly that piece first and then
// asks as it does with one word more; either way the same words are sent.
TEST_F(ShooterDrawing, PiecewiseDrawingsReserveTheirFirstPiece) {
    constexpr uint32_t kDrawBackground = 0x2c1128, kBand = 0x2ce788;
    constexpr uint32_t kList28 = 28;  // above the largest piece, below any two
    const struct {
        const char* what;
        uint32_t fn;
        std::vector<uint32_t> args;
        uint32_t first;
    } cases[] = {
        {"carved image", kCarve, {576, 216, 8, 0x600000, 0, 10}, 8},
        {"background band", kBand, {0, 0, 576, 216, 0x700000, 8, 0x600000}, 14},
        {"background", kDrawBackground, {0, 0, 0}, 20},
        {"clouds", kDrawClouds, {0, 0}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed.guest().poke32(kGs + 4, kList + 40000);
        const std::vector<uint32_t> whole = draw(c.fn, c.args);
        const ShortListDrawing spare = draw_short(c.fn, c.args, kList28, kList28 - c.first - 1);
        const ShortListDrawing tight = draw_short(c.fn, c.args, kList28, kList28 - c.first);
        ASSERT_FALSE(spare.asked.empty());
        EXPECT_NE(spare.asked.front(), c.first);
        std::vector<uint32_t> want = {c.first};
        want.insert(want.end(), spare.asked.begin(), spare.asked.end());
        EXPECT_EQ(tight.asked, want);
        EXPECT_EQ(spare.words, whole);
        EXPECT_EQ(tight.words, whole);
        EXPECT_FALSE(spare.overran);
        EXPECT_FALSE(tight.overran);
    }
}

}  // namespace
