// The rotate effect: its set-up list, the strips' texture words, the angle
// per frame, the corners handed to the clipped-quad drawer for both
// variants (bit for bit, the fused steps included) and the words a strip
// appends when the drawer appends none.
#include <cmath>

#include "runtime/guest_memory.h"
#include "support/fused_inputs.h"
#include "transition_fixture.h"
#include "game/camera/camera_fx.h"

namespace {
using namespace transtest;

struct Draw {
    uint32_t gs;
    float corner[4][2];
    float pair[4][2];
};

class Rotate : public TransitionTest {
protected:
    Rotate() {
        bed.fake(kSine, [this](PPCContext* c) {
            angles.push_back(c->f[1]);
            c->f[1] = sine;
        });
        bed.fake(kCosine, [this](PPCContext* c) { c->f[1] = cosine; });
        bed.fake(tessel::game::camera_fx::kDrawClippedRect, [this](PPCContext* c) {
            Draw d{c->r[3], {}, {}};
            const uint32_t corners[4] = {c->r[4], c->r[6], c->r[8], c->r[10]};
            const uint32_t pairs[4] = {c->r[5], c->r[7], c->r[9], g().peek32(c->r[1] + 8)};
            for (int k = 0; k < 4; ++k)
                for (int a = 0; a < 2; ++a) {
                    d.corner[k][a] = g().peek_f32(corners[k] + 4 * a);
                    d.pair[k][a] = g().peek_f32(pairs[k] + 4 * a);
                }
            draws.push_back(d);
        });
    }
    // Strip i of frame t.
    const Draw& draw(uint32_t t, uint32_t i) const { return draws.at(36 * t + i); }

    float sine = 0, cosine = 1;
    std::vector<float> angles;
    std::vector<Draw> draws;
};

// Every strip's corners as the table gives them, in single precision, the
// marked steps through fs: each line of the table is one step, shared by
// the 36 strips.
std::vector<float> reference(bool reverse, float s, float co, FusedSteps& fs) {
    std::vector<float> r;
    for (int i = 0; i < 36; ++i) {
        const float fi = float(i), f12 = float(12 * i), fi1 = float(i + 1), f121 = float(12 * (i + 1));
        const float S = 12, c = 576, P = -576;
        if (!reverse) {
            const float cc = c * co, cs = c * s;
            r.insert(r.end(), {S * (fi * -s), (co * fi) * S, fs.fnms(s, f12, cc, 0), fs.fma(co, f12, cs, 1),
                               fs.fnms(s, f121, cc, 2), fs.fma(co, f121, cs, 3), (-s * fi1) * S, S * (fi1 * co)});
        } else {
            const float pc = P * co, ps = P * s;
            r.insert(r.end(), {c - fs.fms(s, f12, pc, 0), fs.fma(co, f12, ps, 1), fs.fma(fi * -s, S, c, 2),
                               (co * fi) * S, fs.fma(S, -s * fi1, c, 3), S * (fi1 * co), c - fs.fms(s, f121, pc, 4),
                               fs.fma(co, f121, ps, 5)});
        }
    }
    return r;
}

TEST_F(Rotate, SetupAndStripWords) {
    run(kRotate, 0);
    ASSERT_EQ(lists.size(), 31u);
    EXPECT_EQ(body(lists[0]), cat({setup_list(),
                                   {0x10006428, 0x3600, 0x1000642c, 0x023f000b, 0x1000800c, 0, 0x10006414, 0,
                                    0x10006404, 0x100, 0x10006408, 0x2920, 0x1000643c, 0x1605, 0x10006430, 0x3ff03ff,
                                    0x1000640c, 0x4900, 0x10005000, 4, 0x10006410, 0x28219, 0x10008008, 0xf}}));
    // The drawer appends nothing here: each strip still has its six words.
    for (uint32_t t : {0u, 29u}) {
        const auto f = frame(t);
        ASSERT_EQ(f.size(), 36u * 6) << t;
        for (uint32_t i = 0; i < 36; ++i)
            EXPECT_EQ(std::vector<uint32_t>(f.begin() + 6 * i, f.begin() + 6 * (i + 1)),
                      (std::vector<uint32_t>{0x10006424, kNewPixels + 13824 * i, 0x10000014, 1, 0x10000014, 0x20}))
                << t << " " << i;
    }
    ASSERT_EQ(draws.size(), 30u * 36);
    for (const Draw& d : draws) {
        EXPECT_EQ(d.gs, kGs);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(d.pair[k][0], transition_image::kTexturePairValues[2 * k]);
            EXPECT_EQ(d.pair[k][1], transition_image::kTexturePairValues[2 * k + 1]);
        }
    }
    EXPECT_EQ(dests.back(), kOldItem);
    EXPECT_EQ(ends, 30u);
    EXPECT_EQ(begins, 29u);
}

// Each strip makes room for its words and the drawer's largest
// instruction: in lists of 40 words every strip goes out in its own.
TEST_F(Rotate, EachStripMakesRoomForTheDrawer) {
    set_list_words(40);
    run(kRotate, 0);
    size_t strips = 0;
    for (const auto& l : lists) {
        const auto b = body(l);
        if (b.empty() || b[0] != 0x10006424) continue;
        EXPECT_EQ(b.size(), 6u);
        ++strips;
    }
    EXPECT_EQ(strips, 30u * 36);
}

// The angle falls from A x 29 / N to 0; a variant other than 0 takes the
// reverse factor.
TEST_F(Rotate, AnglePerFrame) {
    struct Case {
        uint32_t variant;
        float a;
    } const cases[] = {{0, 1.5f}, {1, -1.5f}, {2, -1.5f}, {0xffffffffu, -1.5f}};
    for (const Case& c : cases) {
        angles.clear();
        run(kRotate, c.variant);
        ASSERT_EQ(angles.size(), 30u);
        for (int t = 0; t < 30; ++t) EXPECT_EQ(angles[t], (c.a * float(29 - t)) / 29.0f) << c.variant << " " << t;
    }
}

// At angle 0 the strips lie in their places: (0, 12i), (c, 12i),
// (c, 12(i + 1)), (0, 12(i + 1)) for either pivot.
TEST_F(Rotate, FrameAtAngleZero) {
    for (uint32_t variant : {0u, 1u, 2u, 0xffffffffu}) {
        draws.clear();
        run(kRotate, variant);
        for (uint32_t i : {0u, 17u, 35u}) {
            const Draw& d = draw(29, i);
            const float y0 = 12.0f * i, y1 = 12.0f * (i + 1);
            const float want[4][2] = {{0, y0}, {576, y0}, {576, y1}, {0, y1}};
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(std::fabs(d.corner[k][0]), want[k][0]) << variant << " " << i << " " << k;
                EXPECT_EQ(d.corner[k][1], want[k][1]) << variant << " " << i << " " << k;
            }
        }
    }
}

// Corners at a non-zero angle equal the table's operations bit for bit
// (any variant but 0 turning about the right edge), at a sine and cosine
// near those of 0.3 for which rounding any one marked step twice changes
// some corner.
TEST_F(Rotate, CornersBitForBit) {
    for (uint32_t variant : {0u, 1u, 2u, 0xffffffffu}) {
        SCOPED_TRACE(variant);
        const bool reverse = variant != 0;
        std::vector<float> in{std::sin(0.3f), std::cos(0.3f)};
        const auto model = [reverse](const std::vector<float>& v) -> FusedModel {
            return [reverse, v](FusedSteps& fs) { return reference(reverse, v[0], v[1], fs); };
        };
        ASSERT_TRUE(pick_inputs(in, model));
        sine = in[0];
        cosine = in[1];
        draws.clear();
        run(kRotate, variant);
        FusedSteps fused;
        const std::vector<float> want = reference(reverse, sine, cosine, fused);
        for (int i = 0; i < 36; ++i) {
            const Draw& d = draw(7, i);
            for (int k = 0; k < 4; ++k)
                for (int a = 0; a < 2; ++a)
                    EXPECT_EQ(fbits(d.corner[k][a]), fbits(want[8 * i + 2 * k + a])) << i << " " << k << " " << a;
        }
    }
}

}  // namespace
