// The wall proximity test's flood fill and the node-array copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game/carsim/contact.h"
#include "support/fused_inputs.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

extern "C" uint64_t FN_make_quad_list__43f18(PPCContext* ctx);

namespace {

constexpr uint32_t kQuads = 0x600000u;

class WallProximity : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    void use(const TrackMesh& m) {
        mesh = m;
        mesh.plant(bed.guest(), kQuads);
    }
    uint32_t node(int i, int j) { return kQuads + 32 * static_cast<uint32_t>(mesh.index(i, j)); }
    uint32_t check(uint32_t q, float radius) { return bed.call(kCheckWallQuad, {q}, {radius}); }
    bool marks_clear() {
        for (size_t k = 0; k < mesh.nodes.size(); ++k)
            if (bed.guest().peek8(kQuads + 32 * static_cast<uint32_t>(k) + quad::kKind) != 0) return false;
        return true;
    }

    TranslatedBed bed;
    TrackMesh mesh;
};

}  // namespace

TEST_F(WallProximity, RefusedNodesAnswerOneWithoutMarks) {
    use(TrackMesh::flat(10, 10, 1.0f).with_walls());
    EXPECT_EQ(check(0, 1.0f), 1u);
    EXPECT_EQ(check(node(9, 4), 1.0f), 1u);  // no link 0
    EXPECT_EQ(check(node(4, 9), 1.0f), 1u);  // no link 2
    EXPECT_EQ(check(node(8, 4), 0.5f), 1u);  // a wall node
    EXPECT_EQ(check(node(8, 4), 0.0f), 1u);  // even with nothing near it
    EXPECT_TRUE(marks_clear());
    // A quad whose +i neighbour has no +j link has no fourth corner: refused
    // even at radius 0, which lists no near node.
    EXPECT_EQ(check(node(4, 4), 0.0f), 0u);
    bed.guest().poke32(node(5, 4) + quad::link(2), 0);
    EXPECT_EQ(check(node(4, 4), 0.0f), 1u);
    EXPECT_TRUE(marks_clear());
    // Likewise a +j neighbour without its +i link.
    bed.guest().poke32(node(5, 4) + quad::link(2), node(5, 5));
    EXPECT_EQ(check(node(4, 4), 0.0f), 0u);
    bed.guest().poke32(node(4, 5) + quad::link(0), 0);
    EXPECT_EQ(check(node(4, 4), 0.0f), 1u);
    EXPECT_TRUE(marks_clear());
    // A null node is refused whatever low memory holds: here a whole
    // quad that would be accepted at its own address.
    bed.guest().poke32(node(4, 5) + quad::link(0), node(5, 5));
    ASSERT_EQ(check(node(4, 4), 0.0f), 0u);
    for (uint32_t w = 0; w < 32; w += 4) bed.guest().poke32(w, bed.guest().peek32(node(4, 4) + w));
    EXPECT_EQ(check(0, 0.0f), 1u);
    for (uint32_t w = 0; w < 32; w += 4) bed.guest().poke32(w, 0);
}

TEST_F(WallProximity, TheRadiusIsStrictAndMarksAreCleared) {
    // A wall two cells from the quad's nearest corner.
    TrackMesh m = TrackMesh::flat(12, 12, 1.0f);
    m.nodes[static_cast<size_t>(m.index(2, 5))].flags = quad::kFlagWall;
    use(m);
    EXPECT_EQ(check(node(4, 5), 1.0f), 0u);  // the ring at exactly 1 is not near
    EXPECT_TRUE(marks_clear());
    EXPECT_EQ(check(node(4, 5), 1.0001f), 1u);  // (3, 5) near, its link 1 a wall
    EXPECT_TRUE(marks_clear());
    // The mesh's border inside the radius: a near node lacks a neighbour.
    EXPECT_EQ(check(node(1, 5), 1.5f), 1u);
    EXPECT_TRUE(marks_clear());
}

// A near node's corner counts as surrounded only when the four quads
// around it are all there: a near node without one of its own links, and
// the far node beyond a near one without a link across (on the +j side or
// either way from the -i side), each count as the border.
TEST_F(WallProximity, AMissingLinkAroundANearCornerIsTheBorder) {
    struct Case {
        int i, j, link;
    } cases[] = {
        {6, 5, 0},  // near (beside corner (5, 5)), without its +i link
        {4, 8, 0},  // far, beyond near (4, 7) along +j, without its +i link
        {4, 8, 1},  // the same without its -i link
        {2, 5, 2},  // far, beyond near (3, 5) along -i, without its +j link
        {2, 5, 3},  // the same without its -j link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.i) + "," + std::to_string(c.j) + " link " + std::to_string(c.link));
        use(TrackMesh::flat(12, 12, 1.0f));
        EXPECT_EQ(check(node(4, 5), 1.0001f), 0u) << "the whole mesh";
        bed.guest().poke32(node(c.i, c.j) + quad::link(static_cast<uint32_t>(c.link)), 0);
        EXPECT_EQ(check(node(4, 5), 1.0001f), 1u);
        EXPECT_TRUE(marks_clear());
    }
}

// A QMF file's kind numbers are not kept: the byte is the fill's visit
// mark, so a file that marks the nodes beside a wall does not hide it.
TEST_F(WallProximity, MarksFromTheFileDoNotHideAWall) {
    TrackMesh m = TrackMesh::flat(12, 12, 1.0f);
    m.nodes[static_cast<size_t>(m.index(2, 5))].flags = quad::kFlagWall;
    for (int32_t j = 0; j < 12; ++j) m.nodes[static_cast<size_t>(m.index(3, j))].kind = 1 + static_cast<uint32_t>(j % 2);
    constexpr uint32_t kText = 0x700000u, kVars = 0x6f0000u;
    bed.guest().poke_string(kText, m.qmf());
    const uint32_t block = bed.call(kProcessQmfData, {kText, kVars, kVars + 4, kVars + 16, kVars + 64});
    ASSERT_NE(block, 0u);
    auto kinds_clear = [&] {
        for (size_t k = 0; k < m.nodes.size(); ++k)
            if (bed.guest().peek8(block + 32 * static_cast<uint32_t>(k) + quad::kKind) != 0) return false;
        return true;
    };
    EXPECT_TRUE(kinds_clear());
    EXPECT_EQ(check(block + 32 * static_cast<uint32_t>(m.index(4, 5)), 1.0001f), 1u);  // (3, 5) beside the wall
    EXPECT_TRUE(kinds_clear());
}

// The marks are cleared up to the last listed node: the stack word past the
// list (here a stale address) is not taken for a node, whether the walk
// found a wall or not.
TEST_F(WallProximity, ClearingStopsAtTheListsEnd) {
    TrackMesh m = TrackMesh::flat(12, 12, 1.0f);
    m.nodes[static_cast<size_t>(m.index(2, 5))].flags = quad::kFlagWall;
    use(m);
    constexpr uint32_t kStale = 0x6f8000;
    for (auto [radius, want] : {std::pair{1.0f, 0u}, std::pair{1.0001f, 1u}}) {
        SCOPED_TRACE(radius);
        const uint32_t sp = bed.ctx()->r[1];
        for (uint32_t a = sp - 0x1000; a < sp; a += 4) bed.guest().poke32(a, kStale);
        bed.guest().poke8(kStale + quad::kKind, 0x5a);
        EXPECT_EQ(check(node(4, 5), radius), want);
        EXPECT_EQ(bed.guest().peek8(kStale + quad::kKind), 0x5a);
        EXPECT_TRUE(marks_clear());
    }
}

TEST_F(WallProximity, TheListHoldsSixtyFourNodes) {
    use(TrackMesh::flat(20, 20, 1.0f));
    // Radius 2.5 around a quad reaches 6 x 6 = 36 near corners, plus the
    // ring beyond them: fewer than 64 listed.
    EXPECT_EQ(check(node(9, 9), 2.5f), 0u);
    EXPECT_TRUE(marks_clear());
    // Radius 3.5: 8 x 8 near corners fill the list.
    EXPECT_EQ(check(node(9, 9), 3.5f), 1u);
    EXPECT_TRUE(marks_clear());
}

// Radius² 9.5 around the quad at (9, 9) on a flat mesh of 1 m cells: 44
// near corners and their 24 outer neighbours would list 68 nodes. Lifting
// corners at distance 3 (the eight at distance² exactly 9) by 1 m puts them
// at distance² 10, not near but still listed, and drops the one node past
// each from the fill: five lifted list 63 (all clear), four list 64, and
// the 64th append fills the list (1).
TEST_F(WallProximity, TheSixtyFourthAppendFillsTheList) {
    const int far[8][2] = {{6, 9}, {6, 10}, {13, 9}, {13, 10}, {9, 6}, {10, 6}, {9, 13}, {10, 13}};
    for (auto [lifted, want] : {std::pair{5, 0u}, std::pair{4, 1u}}) {
        SCOPED_TRACE(lifted);
        TrackMesh m = TrackMesh::flat(20, 20, 1.0f);
        for (int k = 0; k < lifted; ++k) m.nodes[static_cast<size_t>(m.index(far[k][0], far[k][1]))].y = 1.0f;
        use(m);
        EXPECT_EQ(check(node(9, 9), std::sqrt(9.5f)), want);
        EXPECT_TRUE(marks_clear());
    }
}

TEST_F(WallProximity, MakeQuadListFillsDepthFirstOnce) {
    use(TrackMesh::flat(6, 6, 1.0f));
    constexpr uint32_t kCorners = 0x5f0000u, kCursor = 0x5f0100u, kList = 0x5f0200u;
    const uint32_t q = node(2, 2);
    for (uint32_t k = 0; k < 4; ++k) {
        const MeshNode& n = mesh.nodes[static_cast<size_t>(mesh.index(2 + int(k & 1), 2 + int(k >> 1)))];
        bed.guest().poke_f32(kCorners + 12 * k, n.x);
        bed.guest().poke_f32(kCorners + 12 * k + 4, n.y);
        bed.guest().poke_f32(kCorners + 12 * k + 8, n.z);
    }
    // The list ends after the 64th entry; here 3 entries make it full.
    bed.guest().poke32(kCursor, kList);
    EXPECT_EQ(bed.call(kMakeQuadList, {q, kCorners, kCursor, kList + 12}, {0.25f}), 1u);
    EXPECT_EQ(bed.guest().peek32(kCursor), kList + 12);
    EXPECT_EQ(bed.guest().peek32(kList), q);
    EXPECT_EQ(bed.guest().peek32(kList + 4), node(3, 2));  // link 0 first
    EXPECT_EQ(bed.guest().peek8(q + quad::kKind), 1u);
}

// Each spread call gets all of its arguments afresh: a callee may leave
// other values in the argument registers (here one that clobbers r4-r10
// and f1 on return lists the same nodes with the same answers).
TEST_F(WallProximity, TheFillSetsEveryArgumentOfEachSpread) {
    TrackMesh m = TrackMesh::flat(12, 12, 1.0f);
    m.nodes[static_cast<size_t>(m.index(2, 5))].flags = quad::kFlagWall;
    use(m);
    for (float radius : {1.0f, 1.0001f, 2.5f}) {
        SCOPED_TRACE(radius);
        std::vector<uint32_t> listed[2], answers;
        for (int clobber = 0; clobber < 2; ++clobber) {
            bed.fake(kMakeQuadList, [clobber](PPCContext* c) {
                FN_make_quad_list__43f18(c);
                if (!clobber) return;
                for (uint32_t r = 4; r <= 10; ++r) c->r[r] = 0x5a5a0000u + r;
                c->f[1] = -1.0f;
            });
            bed.clear_log();
            answers.push_back(check(node(4, 5), radius));
            for (const CallRecord& call : bed.calls_to(kMakeQuadList)) listed[clobber].push_back(call.r(3));
            EXPECT_TRUE(marks_clear());
        }
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_GT(listed[0].size(), 1u);
        EXPECT_EQ(listed[0], listed[1]);
    }
}

TEST_F(WallProximity, CopyQuadmeshTurnsMovesAndRebases) {
    use(TrackMesh::sloped(3, 2, 2.0f, 0.5f));
    constexpr uint32_t kDst = 0x700000u, kM = 0x5f0000u, kT = 0x5f0040u;
    const float turned[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (uint32_t i = 0; i < 9; ++i) bed.guest().poke_f32(kM + 4 * i, turned[i]);
    bed.guest().poke_f32(kT, 10.0f);
    bed.guest().poke_f32(kT + 4, 20.0f);
    bed.guest().poke_f32(kT + 8, 30.0f);
    // A kind and flags on each node: copied as they are, not rebased.
    for (uint32_t k = 0; k < 6; ++k) bed.guest().poke32(kQuads + 32 * k + quad::kKind, 0x02400000u + k);
    bed.call(kCopyQuadmesh, {kQuads, kDst, 6, kM, kT});
    for (uint32_t k = 0; k < 6; ++k) {
        const MeshNode& n = mesh.nodes[k];
        const uint32_t d = kDst + 32 * k;
        // Mᵀ·(x, y, z) = (-z, y, x).
        EXPECT_EQ(bed.guest().peek_f32(d), 10.0f - n.z);
        EXPECT_EQ(bed.guest().peek_f32(d + 4), 20.0f + n.y);
        EXPECT_EQ(bed.guest().peek_f32(d + 8), 30.0f + n.x);
        for (uint32_t l = 0; l < 4; ++l)
            EXPECT_EQ(bed.guest().peek32(d + quad::link(l)),
                      n.link[l] < 0 ? 0u : kDst + 32 * static_cast<uint32_t>(n.link[l]));
        EXPECT_EQ(bed.guest().peek32(d + quad::kKind), 0x02400000u + k);
    }
}

// A corner's squared distance is two fused steps on x squared: a radius
// between it and the distance with the y step rounded apart decides the
// node's mark as the fused distance does.
TEST_F(WallProximity, TheCornerDistanceIsFused) {
    constexpr uint32_t kNode = 0x700000u, kCorners = 0x700100u, kCursor = 0x700200u, kList = 0x700300u;
    const float dy = 0.7f, dz = 0.9f;
    auto distance = [&](float dx) {
        return [=](FusedSteps& fs) { return std::vector<float>{fs.fma(dz, dz, fs.fma(dy, dy, dx * dx))}; };
    };
    const auto dx = pick_near(0.3f, [&](float v) { return step_shows(distance(v), 0); });
    ASSERT_TRUE(dx.has_value());
    FusedSteps fused, apart(0);
    const float s = distance(*dx)(fused)[0], s_apart = distance(*dx)(apart)[0];
    const float r2 = std::max(s, s_apart);
    for (uint32_t a = kNode; a < kNode + 32; a += 4) bed.guest().poke32(a, 0);  // no links
    for (uint32_t k = 0; k < 4; ++k) {
        const float far = k == 0 ? 1.0f : 100.0f;
        bed.guest().poke_f32(kCorners + 12 * k, *dx * far);
        bed.guest().poke_f32(kCorners + 12 * k + 4, dy * far);
        bed.guest().poke_f32(kCorners + 12 * k + 8, dz * far);
    }
    bed.guest().poke32(kCursor, kList);
    bed.call(kMakeQuadList, {kNode, kCorners, kCursor, kList + 64}, {r2});
    EXPECT_EQ(bed.guest().peek8(kNode + quad::kKind), r2 > s ? 1u : 2u);
}
