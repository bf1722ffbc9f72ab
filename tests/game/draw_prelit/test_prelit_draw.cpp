#include <cmath>

#include "runtime/guest_memory.h"
#include "runtime/translated.h"
#include "support/fused_inputs.h"
#include "tests/game/draw3d/draw3d_fixture.h"
#include "tests/game/draw_prelit/pass_model.h"

using namespace draw3dtest;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kEntry = 0x15a568, kLoopHead = 0x15a58c, kPastM00 = 0x15a590;
constexpr uint32_t kChainEnd = 0x16fc00;  // the capture stub closing the chain

class MercPrelitDraw : public Draw3dBed {
protected:
    void SetUp() override {
        Draw3dBed::SetUp();
        g().poke32(mc + 508, kChainEnd);
        bed.fake(kChainEnd, [this](PPCContext* c) { seen = *c; });
        Matrix m;
        m.m = {1.5f, 0.25f, 0.1f, -0.3f, 2.0f, 0.2f, 0.4f, -0.1f, 1.0f, 3.0f, -2.0f, 0.5f};
        b.set_matrix(mc + 324, m);
        mat = m;
        g().poke32(mc + 192, 0x3f000000);
    }

    // A geometry with these vertices (x, y, z; colour words i + 1..3).
    uint32_t geometry(const std::vector<std::array<float, 3>>& verts) {
        const uint32_t geo = b.geometry({0, 0, 0}, {1, 1, 1});
        const uint32_t va = b.alloc(24 * static_cast<uint32_t>(verts.size()));
        for (size_t i = 0; i < verts.size(); ++i) {
            const uint32_t v = va + 24 * static_cast<uint32_t>(i);
            for (uint32_t k = 0; k < 3; ++k) g().poke_f32(v + 4 * k, verts[i][k]);
            for (uint32_t k = 0; k < 3; ++k) g().poke32(v + 12 + 4 * k, 0xc0100000u + 16 * static_cast<uint32_t>(i) + k);
        }
        g().poke32(geo + 24, va);
        g().poke16(geo + 32, static_cast<uint16_t>(verts.size()));
        return geo;
    }

    void enter(uint32_t fn, uint32_t geo, bool clip) {
        PPCContext& c = *bed.ctx();
        c.r[4] = mc;
        c.r[8] = geo;
        c.r[9] = kVertexBuffer;
        // Only cr7's straddle bit (0x2) asks for clip data; its other low
        // bit does not.
        c.cr = clip ? 0x2 : 0x1;
        c.f[12] = 12.5f;
        bed.run(fn);
    }

    // The expected record words of a vertex, from the rules.
    struct Rec {
        float sx, sy, w, x, y, z;
        uint32_t code;
    };
    Rec model(std::array<float, 3> p, FusedSteps& fs) {
        const float eps = g().peek_f32(mc + 32), k = g().peek_f32(mc + 56), s = g().peek_f32(mc + 72);
        const prelittest::PassRef v = prelittest::pass_ref(fs, mat.m.data(), eps, k, s, p);
        Rec r{v.sx, v.sy, v.w, v.x, v.y, v.z, 0};
        const float low = g().peek_f32(mc + 36);
        r.code = (r.sx < low ? 0x40000000u : 0) | (r.sx > 320.0f ? 0x04000000u : 0) | (r.sy < low ? 0x00400000u : 0) |
                 (r.sy > 240.0f ? 0x00040000u : 0) | (r.z < 1.0f ? 0x00004000u : 0);
        return r;
    }
    Rec model(std::array<float, 3> p) {
        FusedSteps fused;
        return model(p, fused);
    }

    void expect_record(uint32_t k, std::array<float, 3> p, bool clip) {
        const Rec r = model(p);
        const uint32_t rec = kVertexBuffer + 44 * k;
        // A NaN's sign and payload depend on the host's instruction choice:
        // any NaN stands for a NaN.
        auto bits = [](float f) { return f != f ? 0x7fc00000u : tessel::bits_from_f32(f); };
        auto word = [this](uint32_t a) {
            const float f = g().peek_f32(a);
            return f != f ? 0x7fc00000u : g().peek32(a);
        };
        EXPECT_EQ(word(rec), bits(r.sx)) << k;
        EXPECT_EQ(word(rec + 4), bits(r.sy)) << k;
        EXPECT_EQ(word(rec + 8), bits(r.w)) << k;
        if (clip) {
            EXPECT_EQ(word(rec + 28), bits(r.x)) << k;
            EXPECT_EQ(word(rec + 32), bits(r.y)) << k;
            EXPECT_EQ(word(rec + 36), bits(r.z)) << k;
            EXPECT_EQ(g().peek32(rec + 40), r.code) << k;
        } else {
            EXPECT_EQ(g().peek32(rec + 40), 0xdddddddd) << "untouched without clip data";
        }
    }

    // The pairs after the first, each entered where the light return goes
    // back to: the loop head, then the loop head past its load of m00.
    void run_pairs(uint32_t pairs) {
        for (uint32_t pair = 1; pair < pairs; ++pair) {
            PPCContext& c = *bed.ctx();
            c = seen;
            c.r[11] += 88;
            if (pair == 2) c.f[0] = mat.m[0];  // +0x28 takes m00 from f0
            bed.run(pair == 1 ? kLoopHead : kPastM00);
        }
    }

    Matrix mat;
    PPCContext seen{};
};

// The vertex pass against the rules, over vertices that reach its edges:
// in view, behind the eye, at z' = 0, NaN, exactly on a bound; an odd
// seventh vertex is in no pair and its record keeps what it held.
TEST_F(MercPrelitDraw, VertexPass) {
    const float nan = std::nanf("");
    const std::vector<std::array<float, 3>> verts = {
        {10, 20, 30}, {-3.5f, 1.25f, -9.0f}, {0, 0, -0.5f}, {nan, 1, 2}, {100, 50, 5}, {1, 2, 3}, {4, 5, 6}};
    for (float eps : {draw_constants::kSpecFloor, 0.0f})
        for (bool clip : {true, false}) {
            SCOPED_TRACE(clip);
            g().poke_f32(mc + 32, eps);
            for (uint32_t a = 0; a < 44 * 8; a += 4) g().poke32(kVertexBuffer + a, 0xdddddddd);
            const uint32_t geo = geometry(verts);
            // One pair per entry: the entry, then the loop head for the rest.
            g().poke32(mc + 312, 0);
            enter(kEntry, geo, clip);
            EXPECT_EQ(g().peek32(mc + 312), seen.r[3]) << "the pod's return kept for its end";
            EXPECT_NE(seen.r[3], 0u);
            EXPECT_EQ(seen.r[13], mc + 508);
            EXPECT_EQ(seen.ctr, 3u);
            EXPECT_EQ(seen.f[26], g().peek_f32(g().peek32(geo + 24) + 12)) << "colour words as bit patterns";
            EXPECT_EQ(tessel::bits_from_f32(seen.f[29]), 0x3f000000u);
            EXPECT_EQ(seen.f[12], 12.5f) << "the transform fills f0..f11 only";
            run_pairs(3);
            for (uint32_t k = 0; k < 6; ++k) expect_record(k, verts[k], clip);
            for (uint32_t a = 0; a < 44; a += 4) EXPECT_EQ(g().peek32(kVertexBuffer + 44 * 6 + a), 0xddddddddu) << a;
        }
}

// The vertex pass's thirteen fused steps (the three transform chains, the
// squared depth, w and the two snaps), under a transform with no exact
// product, against three pairs moved until unfusing any one of them
// changes a record word. One vertex shows a few: the first and fourth the
// chains' steps, the far second the squared depth and w (1.5 - z' r
// reaches the ulp of its product only far away), the fifth and sixth one
// snap each (x' w rounded apart lands on a half and goes to the even
// neighbour); the third shows none.
TEST_F(MercPrelitDraw, VertexPassEachFusedStepShows) {
    mat.m = {1.3f, 0.27f, 0.11f, -0.3f, 1.9f, 0.21f, 0.4f, -0.1f, 0.9f, 3.0f, -2.0f, 0.5f};
    b.set_matrix(mc + 324, mat);
    g().poke_f32(mc + 32, draw_constants::kSpecFloor);
    auto model_of = [this](const std::vector<float>& in) -> FusedModel {
        return [this, in](FusedSteps& fs) {
            std::vector<float> out;
            for (size_t i = 0; i < in.size(); i += 3) {
                const Rec r = model({in[i], in[i + 1], in[i + 2]}, fs);
                out.insert(out.end(), {r.sx, r.sy, r.w, r.x, r.y, r.z});
            }
            return out;
        };
    };
    // (Where a search from (0.37, -2.3, 4.7), (1.1, 0.6, 150) and, for the
    // snaps, from x' w = 2.5 and y' w = 2.5 ended: the picker only confirms
    // them.)
    std::vector<float> in{0.369980395f, -2.29999542f, 5.00293016f, 1.10537112f, 0.600000024f, 150.0f,
                          10.0f,        20.0f,        30.0f,       -3.5f,       1.25f,        9.0f,
                          112.26384f,   0.0f,         10.0f,       0.0f,        59.4116249f,  10.0f};
    ASSERT_TRUE(pick_inputs(in, model_of)) << testing::PrintToString(hidden_steps(model_of(in)));
    std::vector<std::array<float, 3>> verts;
    for (size_t i = 0; i < in.size(); i += 3) verts.push_back({in[i], in[i + 1], in[i + 2]});
    for (uint32_t a = 0; a < 44 * 6; a += 4) g().poke32(kVertexBuffer + a, 0xdddddddd);
    enter(kEntry, geometry(verts), true);
    run_pairs(3);
    for (uint32_t k = 0; k < 6; ++k) expect_record(k, verts[k], true);
}

// One vertex: the pod is skipped, nothing is written.
TEST_F(MercPrelitDraw, SingleVertexSkipped) {
    for (uint32_t a = 0; a < 88; a += 4) g().poke32(kVertexBuffer + a, 0xdddddddd);
    seen = {};
    enter(kEntry, geometry({{1, 2, 3}}), true);
    EXPECT_EQ(seen.r[13], 0u) << "the chain is not entered";
    EXPECT_EQ(g().peek32(kVertexBuffer), 0xddddddddu);
}

}  // namespace
