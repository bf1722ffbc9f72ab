#include <cmath>

#include "runtime/guest_memory.h"
#include "runtime/translated.h"
#include "tests/game/draw3d/draw3d_fixture.h"

using namespace draw3dtest;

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
        c.cr = clip ? 0x2 : 0;
        bed.run(fn);
    }

    // The expected record words of a vertex, from the rules.
    struct Rec {
        float sx, sy, w, x, y, z;
        uint32_t code;
    };
    Rec model(std::array<float, 3> p) {
        auto fm = [](float a, float b, float c) { return std::fmaf(a, b, c); };
        const auto& m = mat.m;
        Rec r{};
        r.x = fm(p[2], m[6], fm(p[1], m[3], fm(p[0], m[0], m[9])));
        r.y = fm(p[2], m[7], fm(p[1], m[4], fm(p[0], m[1], m[10])));
        r.z = fm(p[2], m[8], fm(p[1], m[5], fm(p[0], m[2], m[11])));
        const float eps = g().peek_f32(mc + 32), k = g().peek_f32(mc + 56), s = g().peek_f32(mc + 72);
        const float e = ppc_rsqrte(fm(r.z, r.z, eps));
        r.w = -fm(r.z, e, -k) * e;
        r.sx = fm(r.x, r.w, s) - s;
        r.sy = fm(r.y, r.w, s) - s;
        const float low = g().peek_f32(mc + 36);
        r.code = (r.sx < low ? 0x40000000u : 0) | (r.sx > 320.0f ? 0x04000000u : 0) | (r.sy < low ? 0x00400000u : 0) |
                 (r.sy > 240.0f ? 0x00040000u : 0) | (r.z < 1.0f ? 0x00004000u : 0);
        return r;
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
            EXPECT_EQ(word(rec + 36), bits(r.z)) << k;
            EXPECT_EQ(g().peek32(rec + 40), r.code) << k;
        } else {
            EXPECT_EQ(g().peek32(rec + 40), 0xdddddddd) << "untouched without clip data";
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
            enter(kEntry, geo, clip);
            EXPECT_EQ(seen.r[13], mc + 508);
            EXPECT_EQ(seen.ctr, 3u);
            EXPECT_EQ(seen.f[26], g().peek_f32(g().peek32(geo + 24) + 12)) << "colour words as bit patterns";
            EXPECT_EQ(tessel::bits_from_f32(seen.f[29]), 0x3f000000u);
            for (uint32_t pair = 1; pair < 3; ++pair) {
                PPCContext& c = *bed.ctx();
                c = seen;
                c.r[11] += 88;
                if (pair == 2) c.f[0] = mat.m[0];  // +0x28 takes m00 from f0
                bed.run(pair == 1 ? kLoopHead : kPastM00);
            }
            for (uint32_t k = 0; k < 6; ++k) expect_record(k, verts[k], clip);
            for (uint32_t a = 0; a < 44; a += 4) EXPECT_EQ(g().peek32(kVertexBuffer + 44 * 6 + a), 0xddddddddu) << a;
        }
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
