// Catmull-Rom patches and quad geometry: the weights bit for bit, curve
// points, the control grid at boundaries, the patch evaluation, the
// bounding-sphere test and the flat depth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "game/carsim/contact.h"
#include "runtime/guest_dispatch.h"
#include "support/fused_inputs.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

extern "C" uint64_t FN_gap_45220__45220(PPCContext* ctx);  // the four-point sum kernel

namespace {

constexpr uint32_t kQuads = 0x600000u, kInfo = 0x5f0000u, kW = 0x5f1000u, kD = 0x5f1010u;
constexpr uint32_t kP = 0x5f1100u, kOut = 0x5f1200u, kContact = 0x5e0000u;

// The reference weights, with the cubic's fused steps.
void reference_weights(float t, float w[4], float d[4], FusedSteps& fs) {
    const float* c = kCoefficients;
    const float q = c[0] - t, t2 = t * t, t3 = t * t2;
    w[0] = c[1] * ((-t) * (q * q));
    w[1] = fs.fma(t3, c[2], fs.fnms(t2, c[3], c[0]));
    w[2] = ((c[0] - fs.fma(t2, c[5], -(c[4] * t))) * t) * c[1];
    w[3] = c[6] * (t2 * q);
    d[0] = fs.fma(t, c[7], -(c[2] * t2)) + c[6];
    d[1] = fs.fma(t, c[9], c[8] * t2);
    d[2] = ((c[4] * t) - (c[8] * t2)) + c[1];
    d[3] = (c[2] * t2) - t;
}
void reference_weights(float t, float w[4], float d[4]) {
    FusedSteps fused;
    reference_weights(t, w, d, fused);
}
FusedModel weights_model(float t) {
    return [t](FusedSteps& fs) {
        std::vector<float> r(8);
        reference_weights(t, r.data(), r.data() + 4, fs);
        return r;
    };
}

class Patches : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    Vec3 vec(uint32_t a) { return {f(a), f(a + 4), f(a + 8)}; }
    void put(uint32_t a, Vec3 v) {
        bed.guest().poke_f32(a, v.x);
        bed.guest().poke_f32(a + 4, v.y);
        bed.guest().poke_f32(a + 8, v.z);
    }
    void setup(uint32_t node) { bed.call(kSetupMeshInfo, {node, kInfo}); }
    // The contact depth of a point above a flat mesh at height base with
    // node (k, k) lifted; returns the diagonal chosen.
    int8_t folded_depth(int k, float lift, float base = 0) {
        TrackMesh m = TrackMesh::flat(3, 3, 2.0f, base);
        m.nodes[static_cast<size_t>(m.index(k, k))].y = base + lift;
        m.plant(bed.guest(), kQuads);
        setup(kQuads);
        put(kInfo + info::kPoint, {0.5f, base + 3.0f, 0.5f});
        put(kInfo + info::kNormal, {0, 1, 0});
        bed.call(kCalcContactDepth, {kInfo});
        return static_cast<int8_t>(bed.guest().peek8(kInfo + info::kDiag));
    }

    TranslatedBed bed;
};

bool same(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}  // namespace

TEST_F(Patches, WeightsBitForBit) {
    std::vector<float> ts = {0.0f, 1.0f, 0.3f, 0.77f, -0.4f, 1.6f, 0.1f, 0.37f, 0.61f, 0.9f, 0.123f};
    // And for each fused step a t whose weights change when that step alone
    // is rounded twice. The fourth (the first derivative's) multiplies t by
    // 2: its product is exact, so it rounds alike either way.
    for (int step : {0, 1, 2, 4}) {
        const auto t = pick_near(0.37f, [step](float v) { return step_shows(weights_model(v), step); });
        ASSERT_TRUE(t.has_value()) << "step " << step;
        ts.push_back(*t);
    }
    for (float t : ts) {
        bed.guest().poke32(kD, 0xabababab);
        bed.call(kCalcCatmulCoeffs, {kW, 0}, {t});
        EXPECT_EQ(bed.guest().peek32(kD), 0xababababu) << "no derivative set asked for";
        bed.call(kCalcCatmulCoeffs, {kW, kD}, {t});
        float w[4], d[4];
        reference_weights(t, w, d);
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(bed.guest().peek32(kW + 4 * k), bits_from_f32(w[k])) << t << " w" << k;
            EXPECT_EQ(bed.guest().peek32(kD + 4 * k), bits_from_f32(d[k])) << t << " d" << k;
        }
    }
    // t = 0: (-0, c0, 0, 0); t = 1: (0, 0, 1, 0).
    bed.call(kCalcCatmulCoeffs, {kW, 0}, {0.0f});
    EXPECT_EQ(bed.guest().peek32(kW), 0x80000000u);
    EXPECT_EQ(f(kW + 4), 1.0f);
    bed.call(kCalcCatmulCoeffs, {kW, 0}, {1.0f});
    EXPECT_EQ(f(kW + 8), 1.0f);
    EXPECT_EQ(f(kW), 0.0f);
    EXPECT_EQ(f(kW + 4), 0.0f);
    EXPECT_EQ(f(kW + 12), 0.0f);
}

TEST_F(Patches, CurvePointsPassTheirControlPoints) {
    const Vec3 p[4] = {{0, 0.7f, 0}, {1, 2, 3}, {4, -1.3f, 2}, {9, 9, 9}};
    for (uint32_t k = 0; k < 4; ++k) put(kP + 12 * k, p[k]);
    bed.guest().poke32(kOut + 12, 0xdeadbeef);
    bed.call(kCatmInterpolate, {kP, kP + 12, kP + 24, kP + 36, kOut, 0}, {0.0f});
    EXPECT_TRUE(same(vec(kOut), p[1]));
    EXPECT_EQ(bed.guest().peek32(kOut + 12), 0xdeadbeefu) << "the word after the point";
    put(kOut + 12, {7, 7, 7});
    bed.guest().poke32(kOut + 24, 0xdeadbeef);
    bed.call(kCatmInterpolate, {kP, kP + 12, kP + 24, kP + 36, kOut, kOut + 12}, {1.0f});
    EXPECT_TRUE(same(vec(kOut), p[2]));
    EXPECT_EQ(bed.guest().peek32(kOut + 24), 0xdeadbeefu) << "the word after the tangent";
    // The tangent against the reference sum (d1·p1 rounded first), at a t
    // near 0.4 where unfusing any one step of the sum changes it.
    auto tangent_y = [&p](float t) -> FusedModel {
        return [&p, t](FusedSteps& fs) {
            float w[4], d[4];
            reference_weights(t, w, d);
            return std::vector<float>{fs.fma(d[3], p[3].y, fs.fma(d[2], p[2].y, fs.fma(d[0], p[0].y, d[1] * p[1].y)))};
        };
    };
    const auto t = pick_near(0.4f, [&](float v) { return each_step_shows(tangent_y(v)); });
    ASSERT_TRUE(t.has_value());
    bed.call(kCatmInterpolate, {kP, kP + 12, kP + 24, kP + 36, kOut, kOut + 12}, {*t});
    FusedSteps fused;
    EXPECT_EQ(f(kOut + 16), tangent_y(*t)(fused)[0]);
}

TEST_F(Patches, ControlGridRepeatsPointsAtBoundaries) {
    TrackMesh m = TrackMesh::bumpy(5, 5, 2.0f, 0.5f);
    auto pos = [&](int i, int j) {
        const MeshNode& n = m.nodes[static_cast<size_t>(m.index(i, j))];
        return Vec3{n.x, n.y, n.z};
    };
    struct Case {
        const char* name;
        int i, j;
        uint32_t flags;
        int break_up_link0;  // node index whose link[0] is cut, or -1
    } cases[] = {
        {"interior", 1, 1, 0, -1},
        {"no link 3", 1, 0, 0, -1},
        {"boundary bit 3", 1, 1, 8, -1},
        {"link2.link2 without link0", 1, 1, 0, m.index(1, 3)},
        {"boundary bits 0 and 1", 2, 2, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackMesh t = m;
        t.nodes[static_cast<size_t>(t.index(c.i, c.j))].flags = c.flags;
        if (c.break_up_link0 >= 0) t.nodes[static_cast<size_t>(c.break_up_link0)].link[0] = -1;
        t.plant(bed.guest(), kQuads);
        setup(kQuads + 32 * static_cast<uint32_t>(t.index(c.i, c.j)));
        EXPECT_EQ(bed.guest().peek32(kInfo + info::kQuad), kQuads + 32 * static_cast<uint32_t>(t.index(c.i, c.j)));
        EXPECT_EQ(bed.guest().peek8(kInfo + info::kDiag), 0xffu);
        // The expected rows and columns, each clamped as the node's links allow.
        const bool row0_self = c.j == 0 || (c.flags & 8);
        const bool row3_self = c.break_up_link0 >= 0;
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 4; ++col) {
                int j = c.j + r - 1;
                if (r == 0 && row0_self) j = c.j;
                if (r == 3 && row3_self) j = c.j + 1;
                int i = c.i + col - 1;
                if (col == 0 && (c.flags & 2)) i = c.i;
                if (col == 3 && (c.flags & 1)) i = c.i + 1;
                EXPECT_TRUE(same(vec(kInfo + info::ctrl(static_cast<uint32_t>(4 * r + col))), pos(i, j)))
                    << r << "," << col;
            }
    }
}

TEST_F(Patches, EvaluationPassesTheQuadPointAndFallsBackOnParallelTangents) {
    TrackMesh m = TrackMesh::sloped(4, 4, 2.0f, 0.5f);
    m.plant(bed.guest(), kQuads);
    const uint32_t q = kQuads + 32 * static_cast<uint32_t>(m.index(1, 1));
    setup(q);
    bed.guest().poke_f32(kInfo + info::kU, 0);
    bed.guest().poke_f32(kInfo + info::kV, 0);
    bed.call(kCatmul3DInfo, {kInfo});
    EXPECT_TRUE(same(vec(kInfo + info::kPoint), {2.0f, 1.0f, 2.0f}));
    EXPECT_EQ(bed.guest().peek8(kInfo + info::kEvaluated), 1u);
    // The plane's normal (-0.5, 1, 0) / |.|, and tangents along the cells.
    const Vec3 n = vec(kInfo + info::kNormal);
    EXPECT_NEAR(n.x, -0.5f / std::sqrt(1.25f), 1e-4);
    EXPECT_NEAR(n.y, 1.0f / std::sqrt(1.25f), 1e-4);
    EXPECT_EQ(n.z, 0.0f);
    EXPECT_TRUE(same(vec(kInfo + info::kDu), {2.0f, 1.0f, 0.0f}));
    EXPECT_TRUE(same(vec(kInfo + info::kDv), {0.0f, 0.0f, 2.0f}));
    // The one-call evaluation at the centre agrees with the record's and
    // writes the two vectors only.
    bed.guest().poke32(kOut + 24, 0xfeedf00du);
    bed.call(kCatmul3D, {q, kOut, kOut + 12}, {0.5f, 0.5f});
    EXPECT_EQ(bed.guest().peek32(kOut + 24), 0xfeedf00du);
    bed.guest().poke_f32(kInfo + info::kU, 0.5f);
    bed.guest().poke_f32(kInfo + info::kV, 0.5f);
    bed.call(kCatmul3DInfo, {kInfo});
    EXPECT_TRUE(same(vec(kOut), vec(kInfo + info::kPoint)));
    EXPECT_TRUE(same(vec(kOut + 12), vec(kInfo + info::kNormal)));
    // Every control point on one line: parallel tangents, the normal is
    // exactly (Z, c0, Z) unscaled.
    TrackMesh line = TrackMesh::grid(4, 4, 1.0f, [](float x, float z) { return x + z; });
    for (MeshNode& node : line.nodes) {
        node.z = node.x;
        node.y = 2 * node.x;
    }
    line.plant(bed.guest(), kQuads);
    setup(q);
    bed.call(kCatmul3DInfo, {kInfo});
    EXPECT_EQ(bed.guest().peek32(kInfo + info::kNormal), bits_from_f32(sim::kZeroValue));
    EXPECT_EQ(f(kInfo + info::kNormal + 4), kCoefficients[0]);
    EXPECT_EQ(bed.guest().peek32(kInfo + info::kNormal + 8), bits_from_f32(sim::kZeroValue));
}

// The six sums of the evaluation hand the kernel their four weights in
// f1..f4 and nothing more: f5 still holds the caller's value at each call.
// (The kernel runs as itself, but gives f5 back as it found it.)
TEST_F(Patches, EvaluationHandsTheSumKernelFourWeights) {
    TrackMesh::bumpy(4, 4, 2.0f, 0.5f).plant(bed.guest(), kQuads);
    setup(kQuads + 32 * 5);
    bed.guest().poke_f32(kInfo + info::kU, 0.3f);
    bed.guest().poke_f32(kInfo + info::kV, 0.6f);
    std::vector<float> seen_f5;
    bed.fake(kWeightedSum, [&](PPCContext* c) {
        const float f5 = c->f[5];
        seen_f5.push_back(f5);
        FN_gap_45220__45220(c);
        c->f[5] = f5;
    });
    bed.ctx()->f[5] = -123.5f;
    bed.call(kCatmul3DInfo, {kInfo});
    EXPECT_EQ(seen_f5, std::vector<float>(6, -123.5f));
}

TEST_F(Patches, QuickTestIsASphereAroundTheCorners) {
    TrackMesh::flat(3, 3, 1.0f).plant(bed.guest(), kQuads);
    bed.guest().poke32(kContact + contact::kWorkInfo, kInfo);
    bed.guest().poke32(kContact + contact::kPoint, kP);
    bed.guest().poke32(kInfo + info::kQuad, 0);
    // Corners (0,0,0) (1,0,0) (0,0,1) (1,0,1): centre (0.5, 0, 0.5), corner distance² 0.5.
    struct Case {
        Vec3 p;
        uint32_t want;
    } cases[] = {
        {{0.5f, 0.5f, 0.0f}, 0},    // exactly as far as the corners
        {{0.5f, 0.5f, 0.25f}, 1},   // above the quad, nearer
        {{0.5f, -0.5f, 0.25f}, 1},  // below
        {{1.2f, 0.0f, 0.5f}, 1},    // beside, still inside the sphere
        {{2.0f, 0.0f, 0.5f}, 0},
    };
    for (const Case& c : cases) {
        put(kP, c.p);
        EXPECT_EQ(bed.call(kQuickTestQuad, {kQuads, kContact}), c.want) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
    // Bound once: the second call on the same node keeps (u, v).
    EXPECT_EQ(f(kInfo + info::kU), 0.5f);
    bed.guest().poke_f32(kInfo + info::kU, 0.9f);
    bed.call(kQuickTestQuad, {kQuads, kContact});
    EXPECT_EQ(f(kInfo + info::kU), 0.9f);
    // Each corner counts: one corner lifted by 2 moves the centre to
    // y = 0.5 and lies 2.75 from it (the others 0.75); a point 1.44 above
    // the centre is inside the sphere through that corner alone.
    for (uint32_t k : {5u, 6u, 9u, 10u}) {
        SCOPED_TRACE(k);
        const float y = f(kInfo + info::ctrl(k) + 4);
        bed.guest().poke_f32(kInfo + info::ctrl(k) + 4, y + 2.0f);
        put(kP, {0.5f, 1.7f, 0.5f});
        EXPECT_EQ(bed.call(kQuickTestQuad, {kQuads, kContact}), 1u);
        bed.guest().poke_f32(kInfo + info::ctrl(k) + 4, y);
    }
}

// A triangle's normal sums all three edge products: the same bits as the
// four-corner form with the fourth corner on the first.
TEST_F(Patches, TriangleNormalSumsAllThreeEdgeProducts) {
    const Vec3 tris[][3] = {{{0.3f, 1.7f, -2.1f}, {4.9f, 0.2f, 1.3f}, {-1.1f, 2.5f, 3.7f}},
                            {{10.0f, 0.1f, 0.0f}, {10.7f, 0.4f, 3.3f}, {13.1f, -0.2f, 0.9f}}};
    for (const auto& t : tris) {
        for (uint32_t k = 0; k < 3; ++k) put(kP + 12 * k, t[k]);
        EXPECT_EQ(bed.call(kCalcNormal, {kP, kP + 12, kP + 24, 0, kOut}), 1u);
        const Vec3 three = vec(kOut);
        EXPECT_EQ(bed.call(kCalcNormal, {kP, kP + 12, kP + 24, kP, kOut}), 1u);
        EXPECT_TRUE(same(three, vec(kOut))) << three.x << " " << three.y << " " << three.z;
    }
}

// The fold decides the diagonal: a corner raised splits one way, lowered
// the other; each triangle's normal and corner are those of its own three
// control points (on a mesh off the origin, so that no corner is zero).
TEST_F(Patches, ConvexSplitFollowsTheFold) {
    std::vector<int> diags;
    for (float lift : {1.0f, -1.0f}) {
        SCOPED_TRACE(lift);
        const int diag = folded_depth(1, lift, 5.0f);
        ASSERT_TRUE(diag == 0 || diag == 1);
        diags.push_back(diag);
        auto at = [&](uint32_t k) { return kInfo + info::ctrl(k); };
        const struct {
            uint32_t a, b, c, corner, normal, vertex;
        } tris[2][2] = {{{5, 9, 10, 9, info::kTri1Normal, info::kTri1Vertex}, {10, 6, 5, 6, info::kTri2Normal, info::kTri2Vertex}},
                        {{6, 5, 9, 5, info::kTri1Normal, info::kTri1Vertex}, {9, 10, 6, 10, info::kTri2Normal, info::kTri2Vertex}}};
        for (const auto& t : tris[diag]) {
            EXPECT_EQ(bed.guest().peek32(kInfo + t.vertex), at(t.corner));
            bed.call(kCalcNormal, {at(t.a), at(t.b), at(t.c), 0, kOut});
            EXPECT_TRUE(same(vec(kInfo + t.normal), vec(kOut))) << t.a << " " << t.b << " " << t.c;
        }
    }
    EXPECT_EQ(diags, (std::vector<int>{diags[0], 1 - diags[0]}));
}

TEST_F(Patches, FlatDepthOfTheConvexSplit) {
    const int8_t diag = folded_depth(2, 1.0f);  // corner p10 raised: a fold
    EXPECT_TRUE(diag == 0 || diag == 1);
    EXPECT_EQ(bed.guest().peek32(kInfo + info::kTri1Vertex), kInfo + info::ctrl(diag == 0 ? 9 : 5));
    const float d1 = f(kInfo + info::kTri1Depth), d2 = f(kInfo + info::kTri2Depth);
    EXPECT_EQ(f(kInfo + info::kDepth), d1 > d2 ? d1 : d2);
    EXPECT_EQ(f(kInfo + info::kDepthVec + 4), f(kInfo + info::kDepth));
    // Each triangle's depth is the point's distance from its own plane,
    // written afresh by each call.
    for (uint32_t w : {info::kTri1Depth, info::kTri2Depth}) bed.guest().poke32(kInfo + w, 0x7fc00badu);
    bed.call(kCalcContactDepth, {kInfo});
    auto plane = [&](uint32_t vertex, uint32_t normal) {
        const Vec3 p = vec(kInfo + info::kPoint), v = vec(bed.guest().peek32(kInfo + vertex)), n = vec(kInfo + normal);
        return (p.x - v.x) * n.x + (p.y - v.y) * n.y + (p.z - v.z) * n.z;
    };
    EXPECT_NEAR(f(kInfo + info::kTri1Depth), plane(info::kTri1Vertex, info::kTri1Normal), 1e-4f);
    EXPECT_NEAR(f(kInfo + info::kTri2Depth), plane(info::kTri2Vertex, info::kTri2Normal), 1e-4f);
    // The split is kept for the binding even when the point moves.
    bed.guest().poke32(kInfo + info::kTri1Normal, 0x3f800000u);
    bed.call(kCalcContactDepth, {kInfo});
    EXPECT_EQ(bed.guest().peek32(kInfo + info::kTri1Normal), 0x3f800000u);
    // Through the indirect path the quad routines hand their caller 0.
    for (uint32_t fn : {kCalcContactDepth, kFindConvexDiag}) {
        bed.ctx()->r[3] = kInfo;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), fn), 0u) << std::hex << fn;
    }
    // A degenerate triangle: (Z, c0, Z) and 0.
    put(kP, {1, 1, 1});
    EXPECT_EQ(bed.call(kCalcNormal, {kP, kP, kP, 0, kOut}), 0u);
    EXPECT_TRUE(same(vec(kOut), {sim::kZeroValue, kCoefficients[0], sim::kZeroValue}));
    put(kP + 12, {1, 1, 2});
    put(kP + 24, {2, 1, 1});
    EXPECT_EQ(bed.call(kCalcNormal, {kP, kP + 12, kP + 24, 0, kOut}), 1u);
    EXPECT_NEAR(f(kOut + 4), 1.0f, 1e-3);
}
