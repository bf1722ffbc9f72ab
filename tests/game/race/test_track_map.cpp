#include <gtest/gtest.h>

#include <cmath>

#include "support/fused_inputs.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kRenderMap = 0x11470c, kTranslateMap = 0x114688, kCalcRelativePos = 0x11460c;
constexpr uint32_t kGetDest = 0x11bb84, kSetDbl = 0x1718f0, kDraw = 0x14b798, kPosition = 0x14c0c4, kGetTrack = 0x131718,
                   kSin = 0x145c00, kCos = 0x145c08;
constexpr uint32_t kBackground = 0x3c0000, kMarker = 0x3c0100, kPlayer = 0x3c0200, kBitmap = 0x3c1000;

// The map with an identity transform for every set (angle 0, scales 1,
// offsets 0), so a car's map position is its world x and z.
class TrackMap : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        for (uint32_t a = 0x11aaac; a <= 0x11aaf0; a += 4) g().poke_f32(a, 0.0f);
        for (uint32_t a : {0x11aaacu, 0x11aab0u, 0x11aac0u, 0x11aad0u, 0x11aad4u}) g().poke_f32(a, 1.0f);
        g().poke_f32(0x11aaf4, 10.0f);  // the clip bound
        for (uint32_t a : {kSetDbl, kDraw, kPosition}) bed.fake(a);
        bed.fake(kGetDest, [](PPCContext* c) { c->r[3] = 0x77; });
        bed.kernel(34, [this](PPCContext*) { return bitmap; });
        g().poke32(kBitmap + 76, 0x5500000);
        bed.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(kSin, [](PPCContext* c) { c->f[1] = std::sin(c->f[1]); });
        bed.fake(kCos, [](PPCContext* c) { c->f[1] = std::cos(c->f[1]); });
    }
    TestGuest& g() { return bed.guest(); }
    void racer(uint32_t k, float x, float z, uint32_t position) {
        g().poke_f32(0x184d00 + 292 * k + 36, x);
        g().poke_f32(0x184d00 + 292 * k + 44, z);
        g().poke32(0x184d00 + 292 * k + 20, position);
    }
    void render() {
        bed.clear_log();
        bed.ctx()->r[3] = 0x390000;
        bed.ctx()->r[4] = kBackground;
        bed.ctx()->r[5] = kMarker;
        bed.ctx()->r[6] = kPlayer;
        const RunResult r = bed.run(kRenderMap);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    TranslatedBed bed;
    uint32_t track = 0, bitmap = kBitmap;
};

}  // namespace

// A marker exactly on the clip bound is drawn, below it not; level with the
// player 254, behind 64; the player's marker is drawn outside the bound.
TEST_F(TrackMap, MarkersClippedAndDimmed) {
    g().poke32(0x187544, 3);
    racer(0, 1.0f, 1.0f, 2);
    racer(1, 10.0f, 10.0f, 2);
    racer(2, 9.99f, 50.0f, 1);
    racer(3, 20.0f, 20.0f, 3);
    uint32_t brightness[2] = {};
    int n = 0;
    bed.fake(kPosition, [this, &brightness, &n](PPCContext* c) {
        if (c->r[3] == kMarker && n < 2) brightness[n++] = g().peek32(kMarker + 140);
    });
    render();
    const auto pos = bed.calls_to(kPosition);
    ASSERT_EQ(pos.size(), 3u);
    EXPECT_EQ(pos[0].f1, 10.0f);
    EXPECT_EQ(pos[1].f1, 20.0f);
    EXPECT_EQ(pos[2].r(3), kPlayer);
    EXPECT_EQ(pos[2].f1, 1.0f);
    // The map's y is the world's z.
    EXPECT_EQ(pos[0].f2, 10.0f);
    EXPECT_EQ(pos[1].f2, 20.0f);
    EXPECT_EQ(pos[2].f2, 1.0f);
    EXPECT_EQ(brightness[0], 254u);
    EXPECT_EQ(brightness[1], 64u);
    const auto attrs = bed.calls_to(kSetDbl);
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[1].r(3), kMarker + 80);
    EXPECT_EQ(attrs[1].r(4), 48u);
    EXPECT_EQ(attrs[1].r(5), 0x5500000u);
    // A destination that cannot be looked up: no attribute step.
    bitmap = 0;
    render();
    EXPECT_TRUE(bed.calls_to(kSetDbl).empty());
}

// Tracks 0 and 4 share a set; 5 and beyond use the default offsets.
TEST_F(TrackMap, ParameterSetsByTrack) {
    g().poke_f32(0x11aaec, 100.0f);  // x offset of tracks 0 and 4
    g().poke_f32(0x11aab4, 300.0f);  // x offset of the default set
    racer(0, 1.0f, 1.0f, 1);
    const float want[] = {101.0f, 101.0f, 301.0f, 301.0f};
    const uint32_t tracks[] = {0, 4, 5, 9};
    for (uint32_t i = 0; i < 4; ++i) {
        track = tracks[i];
        render();
        EXPECT_EQ(bed.calls_to(kPosition).back().f1, want[i]) << track;
    }
}

// Each track's five parameter words (angle, x and y scales, x and y
// offsets) reach the translation; tracks past 4 take the default set.
TEST_F(TrackMap, EachTracksParameterWords) {
    const uint32_t sets[6][5] = {
        {0x11aa78, 0x11aaac, 0x11aab0, 0x11aaec, 0x11aaf0}, {0x11aabc, 0x11aac0, 0x11aac0, 0x11aac4, 0x11aac8},
        {0x11aacc, 0x11aad0, 0x11aad4, 0x11aad8, 0x11aadc}, {0x11aae0, 0x11aab0, 0x11aab0, 0x11aae4, 0x11aae8},
        {0x11aa78, 0x11aaac, 0x11aab0, 0x11aaec, 0x11aaf0}, {0x11aa78, 0x11aaac, 0x11aab0, 0x11aab4, 0x11aab8},
    };
    // Every word its own value.
    for (const auto& set : sets)
        for (uint32_t a : set) g().poke_f32(a, static_cast<float>(a - 0x11aa00));
    std::vector<float> seen;
    bed.fake(kTranslateMap, [&](PPCContext* c) { seen = {c->f[1], c->f[2], c->f[3], c->f[6], c->f[7]}; });
    racer(0, 1.0f, 1.0f, 1);
    for (uint32_t t = 0; t < 7; ++t) {
        track = t;
        render();
        const auto& set = sets[t < 5 ? t : 5];
        const std::vector<float> want = {static_cast<float>(set[0] - 0x11aa00), static_cast<float>(set[1] - 0x11aa00),
                                         static_cast<float>(set[2] - 0x11aa00), static_cast<float>(set[3] - 0x11aa00),
                                         static_cast<float>(set[4] - 0x11aa00)};
        EXPECT_EQ(seen, want) << "track " << t;
    }
}

// TranslateMap's bracketed terms and calcRelativePos's row sums are fused:
// a position (for the second, A's position along B's rows) moved until
// unfusing any one step changes a word.
// TranslateMap turns the world point by the map's angle (its sine and its
// cosine each taken of the angle itself), then scales and offsets it.
TEST_F(TrackMap, TranslateTurnsScalesAndOffsets) {
    PPCContext* c = bed.ctx();
    c->r[3] = 0x3c2000;
    c->r[4] = 0x3c2004;
    const float angle = 1.1f, sx = 2.0f, sy = -3.0f, x = 4.0f, z = -1.5f, ox = 10.0f, oy = 20.0f;
    const float args[] = {angle, sx, sy, x, z, ox, oy};
    for (int i = 0; i < 7; ++i) c->f[1 + i] = args[i];
    bed.run(kTranslateMap);
    const float sn = std::sin(angle), cs = std::cos(angle);
    EXPECT_FLOAT_EQ(g().peek_f32(0x3c2000), sx * (x * cs + sn * z) + ox);
    EXPECT_FLOAT_EQ(g().peek_f32(0x3c2004), sy * (z * cs - sn * x) + oy);
}

TEST_F(TrackMap, FusedSteps) {
    constexpr float kS = -0.6f, kC = 0.8f;
    bed.fake(kSin, [](PPCContext* c) { c->f[1] = kS; });
    bed.fake(kCos, [](PPCContext* c) { c->f[1] = kC; });
    auto turned = [](const std::vector<float>& v) -> FusedModel {
        return [v](FusedSteps& s) {
            return std::vector<float>{s.fma(v[0], kC, kS * v[1]), s.fms(v[1], kC, kS * v[0])};
        };
    };
    std::vector<float> xz{1.3f, 2.9f};
    ASSERT_TRUE(pick_inputs(xz, turned)) << testing::PrintToString(hidden_steps(turned(xz)));
    PPCContext* c = bed.ctx();
    c->r[3] = 0x3c2000;
    c->r[4] = 0x3c2004;
    c->f[1] = 0.0f;
    c->f[2] = 1.0f;
    c->f[3] = 1.0f;
    c->f[4] = xz[0];
    c->f[5] = xz[1];
    c->f[6] = 0.0f;
    c->f[7] = 0.0f;
    bed.run(kTranslateMap);
    FusedSteps fused;
    const std::vector<float> map = turned(xz)(fused);
    EXPECT_EQ(g().peek_f32(0x3c2000), map[0]);
    EXPECT_EQ(g().peek_f32(0x3c2004), map[1]);

    // Each row: y's product rounded, x's fused on (step 0), then z's (1).
    const float rows[9] = {0.8f, 0.1f, -0.6f, 0.1f, 0.99f, 0.13f, 0.6f, -0.1f, 0.8f};
    auto relative = [rows](const std::vector<float>& p) -> FusedModel {
        return [rows, p](FusedSteps& s) {
            std::vector<float> out;
            for (int r = 0; r < 3; ++r)
                out.push_back(s.fma(rows[3 * r + 2], p[2], s.fma(rows[3 * r], p[0], rows[3 * r + 1] * p[1], 0), 1));
            out[2] = -out[2];
            return out;
        };
    };
    std::vector<float> pos{3.7f, 0.4f, -8.3f};
    ASSERT_TRUE(pick_inputs(pos, relative)) << testing::PrintToString(hidden_steps(relative(pos)));
    constexpr uint32_t kA = 0x3c3000, kB = 0x3c3100, kOut = 0x3c3200;
    for (uint32_t k = 0; k < 3; ++k) {
        g().poke_f32(kA + 36 + 4 * k, pos[k]);
        g().poke_f32(kB + 36 + 4 * k, 0.0f);
    }
    for (uint32_t k = 0; k < 9; ++k) g().poke_f32(kB + 4 * k, rows[k]);
    c->r[3] = kA;
    c->r[4] = kB;
    c->r[5] = kOut;
    bed.run(kCalcRelativePos);
    const std::vector<float> want = relative(pos)(fused);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(g().peek_f32(kOut + 4 * k), want[k]) << k;
}
