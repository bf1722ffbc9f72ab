// The follow camera: the leash, the track-4 rule and settling onto the
// track surface of the oval.
#include <array>
#include <cmath>

#include "camera_fixture.h"

namespace {
using namespace cameratest;

constexpr uint32_t kFollowInit = 0x108804, kFollow = 0x108840;
constexpr uint32_t kMinDistance = 0x1777d0;
constexpr uint32_t kN = 16;

class FollowCamera : public CameraTest {
protected:
    FollowCamera() {
        camera = heap.alloc(512);
        g().poke_f32(kMinDistance, 5.0f);
        g().poke_f32(kMinDistance + 4, 3.0f);
        const uint32_t track = heap.alloc(160);
        g().poke32(kTrackDataWord, track);
        g().poke32(track + 4, ring(100, kN));
        g().poke32(track + 12, ring(110, kN));
        g().poke32(track + 16, ring(90, kN));
        g().poke32(track + 20, kN);
    }
    // Block 0 from (fx, 0, fz), maximum 20, height 2; anchor P2 at (ax, 1, az); P6 written.
    std::array<float, 4> follow(float fx, float fz, float ax, float az) {
        call(kFollowInit, {camera + 144, point(fx, 0, fz)}, {20.0f, 2.0f});
        EXPECT_EQ(g().peek32(camera + 144 + 20), 0xffffffffu);
        const uint32_t p2 = camera + 324 + 32;
        g().poke_f32(p2, ax);
        g().poke_f32(p2 + 4, 1.0f);
        g().poke_f32(p2 + 8, az);
        // The point's fourth word and the next point's first word hold
        // leftovers: the fourth is cleared, the next point is left alone.
        const uint32_t p6 = camera + 324 + 96;
        g().poke32(p6 + 12, 0xffffffffu);
        g().poke32(p6 + 16, 0x5a5a5a5au);
        EXPECT_EQ(call(kFollow, {camera, 6, 2, 0}), 0u);  // returns 0 in r3
        EXPECT_EQ(g().peek32(p6 + 12), 0u);
        EXPECT_EQ(g().peek32(p6 + 16), 0x5a5a5a5au);
        return {g().peek_f32(p6), g().peek_f32(p6 + 4), g().peek_f32(p6 + 8), g().peek_f32(p6 + 12)};
    }
    uint32_t camera = 0;
};

// Init fills the whole block over leftovers: the start point, the maximum
// and height, no hint, the last word cleared; the next block is left alone.
TEST_F(FollowCamera, InitFillsTheWholeBlock) {
    const uint32_t b = camera + 144;
    for (uint32_t o = 0; o < 56; o += 4) g().poke32(b + o, 0x12345678u + o);
    call(kFollowInit, {b, point(7.5f, -1.25f, 3.0f)}, {20.0f, 2.0f});
    EXPECT_EQ(g().peek_f32(b + 0), 7.5f);
    EXPECT_EQ(g().peek_f32(b + 4), -1.25f);
    EXPECT_EQ(g().peek_f32(b + 8), 3.0f);
    EXPECT_EQ(g().peek_f32(b + 12), 20.0f);
    EXPECT_EQ(g().peek_f32(b + 16), 2.0f);
    EXPECT_EQ(g().peek32(b + 20), 0xffffffffu);
    EXPECT_EQ(g().peek32(b + 24), 0u);
    for (uint32_t o = 28; o < 56; o += 4) EXPECT_EQ(g().peek32(b + o), 0x12345678u + o) << "+" << o;
}

TEST_F(FollowCamera, TheLeashOnTrackFour) {
    track_number = 4;  // no surface: anchor height plus the height setting
    struct Case {
        float fx, fz, x, z;
    } cases[] = {{30, 0, 20, 0}, {2, 0, 5, 0}, {0, 10, 0, 10}, {0, 0, 0, 0}, {-6, -8, -6, -8}};
    for (const Case& k : cases) {
        const auto p = follow(k.fx, k.fz, 0, 0);
        EXPECT_NEAR(p[0], k.x, 1e-4f) << k.fx << "," << k.fz;
        EXPECT_NEAR(p[2], k.z, 1e-4f) << k.fx << "," << k.fz;
        EXPECT_EQ(p[1], 3.0f);
        EXPECT_EQ(p[3], 0.0f);
    }
}

TEST_F(FollowCamera, SettlesOnTheTrackSurface) {
    // From (100, 25) the leash of 20 round the anchor (100, 5) lands at
    // (100, 25) on quad 0, found searching back from the hint (point 1).
    auto p = follow(100, 35, 100, 5);
    EXPECT_NEAR(p[0], 100.0f, 1e-3f);
    EXPECT_NEAR(p[2], 25.0f, 1e-3f);
    EXPECT_NEAR(p[1], 0.0f + 2.0f + 1.0f, 1e-5f);  // surface, height, the image's bias
    EXPECT_EQ(g().peek32(camera + 144 + 20), 1u);
}

// The quad test scripted: a quad that holds the wanted point (its answer
// the leash itself) ends the search there; else the nearest of the quads
// that answered a distance places the camera; with none it stays on the
// leash at the anchor's height. Of two equal distances the earlier wins.
TEST_F(FollowCamera, TheNearestQuadPlacesTheCameraWhenNoneHoldsThePoint) {
    constexpr uint32_t kPtInside = 0x107f50;
    constexpr float kLeash = -1;  // answer the leash: the point is inside
    struct Answer {
        float r, x, y, z;
    };
    struct Case {
        std::vector<Answer> answers;  // by call; 0 after them
        float x, y, z;
        size_t calls;
    } const cases[] = {
        {{{0, 0, 0, 0}, {7, 1, 0.5f, 2}, {4, 3, 0.25f, 4}, {9, 5, 0.75f, 6}, {4, 11, 0.5f, 12}}, 3, 0.25f + 3, 4, 8},
        {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {6, 1, 0.5f, 2}, {5, 7, 0.125f, 8}}, 7, 0.125f + 3, 8, 8},
        {{{7, 1, 0.5f, 2}, {kLeash, 8, 0.5f, 9}}, 8, 3.5f, 9, 2},
        {{}, 100, 3, 25, 8},
    };
    g().poke_f32(0x109568, 1e30f);  // the search's "no distance yet"
    const uint32_t left = g().peek32(g().peek32(kTrackDataWord) + 16);
    for (const Case& c : cases) {
        size_t n = 0;
        std::vector<uint32_t> quads;
        bed.fake(kPtInside, [&](PPCContext* x) {
            const Answer a = n < c.answers.size() ? c.answers[n] : Answer{0, 0, 0, 0};
            ++n;
            quads.push_back((x->r[5] - left) / 32);
            if (a.r == 0) {
                x->f[1] = 0;
                return;
            }
            g().poke_f32(x->r[3], a.x);
            g().poke_f32(x->r[3] + 4, a.y);
            g().poke_f32(x->r[3] + 8, a.z);
            if (a.r != kLeash) x->f[1] = a.r;
        });
        const auto p = follow(100, 35, 100, 5);
        EXPECT_EQ(n, c.calls) << c.x;
        // Four quads on from the hint (point 1), then four back, wrapping
        // below point 0.
        const std::vector<uint32_t> order = {1, 2, 3, 4, 1, 0, 15, 14};
        EXPECT_EQ(quads, std::vector<uint32_t>(order.begin(), order.begin() + static_cast<long>(c.calls))) << c.x;
        EXPECT_NEAR(p[0], c.x, 1e-4f);
        EXPECT_NEAR(p[1], c.y, 1e-4f) << c.x;
        EXPECT_NEAR(p[2], c.z, 1e-4f) << c.x;
    }
}

// From the last point the forward search goes on at quad 0.
TEST_F(FollowCamera, TheForwardSearchFromTheLastPointGoesOnAtQuadZero) {
    g().poke_f32(0x109568, 1e30f);
    const uint32_t left = g().peek32(g().peek32(kTrackDataWord) + 16);
    std::vector<uint32_t> quads;
    bed.fake(0x107f50, [&](PPCContext* x) {
        quads.push_back((x->r[5] - left) / 32);
        x->f[1] = 0;
    });
    const float rad = 3.14159265f / 180.0f;
    follow(100 * std::cos(330 * rad), 100 * std::sin(330 * rad), 100 * std::cos(20 * rad), 100 * std::sin(20 * rad));
    EXPECT_EQ(g().peek32(camera + 144 + 20), 15u);
    EXPECT_EQ(quads, (std::vector<uint32_t>{15, 0, 1, 2, 15, 14, 13, 12}));
}

TEST_F(FollowCamera, TheQuadSearchWrapsRoundTheTrack) {
    // The follow point is nearest one track point; the leash brings the
    // wanted point onto a quad that only a search wrapping past the end
    // (forward from point 15 to quad 0) or the start (backward from point 0
    // to quad 13) reaches.
    struct Case {
        float f_deg, a_deg;
        uint32_t hint;
    } cases[] = {{330, 20, 15}, {10, 300, 0}};
    for (const Case& c : cases) {
        const float rad = 3.14159265f / 180.0f;
        const float fx = 100 * std::cos(c.f_deg * rad), fz = 100 * std::sin(c.f_deg * rad);
        const float ax = 100 * std::cos(c.a_deg * rad), az = 100 * std::sin(c.a_deg * rad);
        const float dx = fx - ax, dz = fz - az, s = 20.0f / (std::sqrt(dx * dx + dz * dz) + 1e-6f);
        const auto p = follow(fx, fz, ax, az);
        EXPECT_NEAR(p[0], ax + s * dx, 1e-3f) << c.f_deg;
        EXPECT_NEAR(p[2], az + s * dz, 1e-3f) << c.f_deg;
        EXPECT_NEAR(p[1], 3.0f, 1e-4f) << c.f_deg;  // on the surface, not the fallback's 1 + 2
        EXPECT_EQ(g().peek32(camera + 144 + 20), c.hint) << c.f_deg;
    }
}

}  // namespace
