// One point's contact search over synthetic meshes: finding the quad under
// a point, walking across quads, the skip countdown, the scan window,
// restarts, candidates without contact, walls and corners.
#include <gtest/gtest.h>

#include <cmath>

#include "game/carsim/contact.h"
#include "support/isolated_scenario.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

namespace {

constexpr uint32_t kQuads = 0x600000u, kC = 0x5e0000u, kP = 0x5f0000u, kVel = 0x5f0010u, kOut = 0x5f0100u;
constexpr float kCell = 20.0f;

class ContactSearch : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    Vec3 vec(uint32_t a) { return {f(a), f(a + 4), f(a + 8)}; }
    void put(uint32_t a, Vec3 v) {
        bed.guest().poke_f32(a, v.x);
        bed.guest().poke_f32(a + 4, v.y);
        bed.guest().poke_f32(a + 8, v.z);
    }
    uint32_t node(int i, int j) { return kQuads + 32 * static_cast<uint32_t>(mesh.index(i, j)); }
    void use(const TrackMesh& m, ContactSetup s = {}) {
        mesh = m;
        mesh.plant(bed.guest(), kQuads);
        s.quads = kQuads;
        s.start = s.start ? s.start : kQuads;
        s.count = static_cast<uint32_t>(mesh.nodes.size());
        s.point = kP;
        init_contact(bed, kC, s);
    }
    uint32_t find() { return bed.call(kFindQuad, {kC}); }
    // The point of node's patch at its centre.
    Vec3 centre(uint32_t node) {
        bed.call(kCatmul3D, {node, kOut, kOut + 12}, {0.5f, 0.5f});
        return vec(kOut);
    }
    uint32_t result() { return word(kC + contact::kResultInfo); }
    // Every patch evaluates flat at the origin, its tangents 10 long along
    // x and z and its normal up.
    void fake_flat_patches() {
        bed.fake(kCatmul3DInfo, [this](PPCContext* ctx) {
            const uint32_t mi = ctx->r[3];
            put(mi + info::kPoint, {0, 0, 0});
            put(mi + info::kDu, {10, 0, 0});
            put(mi + info::kDv, {0, 0, 10});
            put(mi + info::kNormal, {0, 1, 0});
            bed.guest().poke8(mi + info::kEvaluated, 1);
        });
    }

    // The work record mi stands evaluated on quad at its patch's centre, flat
    // at the origin with tangents of 10 along x and z and its normal up.
    void stand_evaluated_at_centre(uint32_t mi, uint32_t quad) {
        bed.guest().poke32(mi + info::kQuad, quad);
        put(mi + info::kPoint, {0, 0, 0});
        put(mi + info::kDu, {10, 0, 0});
        put(mi + info::kDv, {0, 0, 10});
        put(mi + info::kNormal, {0, 1, 0});
        bed.guest().poke_f32(mi + info::kU, 0.5f);
        bed.guest().poke_f32(mi + info::kV, 0.5f);
        bed.guest().poke8(mi + info::kEvaluated, 1);
    }

    TranslatedBed bed;
    TrackMesh mesh;
};

}  // namespace

// A quad's normal: the edges' cross products summed and normalised, 1;
// three corners (no D) or four; no length at all: (0, c0, 0) and 0.
TEST_F(ContactSearch, TheQuadNormalIsTheNormalisedCrossSum) {
    constexpr uint32_t kCalcNormal = 0x142c8c, kA = kOut + 0x40, kB = kA + 12, kCc = kB + 12, kD = kCc + 12;
    const float h = std::sqrt(0.5f);
    struct Case {
        const char* what;
        Vec3 a, b, c, d;
        bool with_d;
        uint32_t ok;
        Vec3 n;
    } cases[] = {
        {"a triangle on the plane y = x", {0, 0, 0}, {0, 0, 2}, {2, 2, 0}, {}, false, 1, {-h, h, 0}},
        {"a quad on the plane y = x", {0, 0, 0}, {0, 0, 2}, {2, 2, 2}, {2, 2, 0}, true, 1, {-h, h, 0}},
        {"a quad on the plane y = -z, ten times larger", {0, 0, 0}, {20, 0, 0}, {20, -20, 20}, {0, -20, 20}, true, 1,
         {0, -h, -h}},
        {"no length", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {}, false, 0, {f(kZ), f(kC0), f(kZ)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(kA, c.a);
        put(kB, c.b);
        put(kCc, c.c);
        put(kD, c.d);
        put(kOut, {9, 9, 9});
        EXPECT_EQ(bed.call(kCalcNormal, {kA, kB, kCc, c.with_d ? kD : 0u, kOut}), c.ok);
        const Vec3 n = vec(kOut);
        EXPECT_NEAR(n.x, c.n.x, 1e-3f);
        EXPECT_NEAR(n.y, c.n.y, 1e-3f);
        EXPECT_NEAR(n.z, c.n.z, 1e-3f);
    }
}

TEST_F(ContactSearch, SetUpWithoutAMeshLeavesTheRecordInert) {
    for (uint32_t i = 0; i < contact::kSize; i += 4) bed.guest().poke32(kC + i, 0x5a5a5a5a);
    init_contact(bed, kC, {.keep_normal = 1, .point = kP, .velocity = kVel, .skip = 3});
    for (uint32_t i = 0; i < contact::kSize; i += 4) {
        if (i == contact::kSurfaceTable)
            EXPECT_EQ(word(kC + i), kSurfaceTableAddr);
        else if (i == contact::kKeepNormal)
            EXPECT_EQ(word(kC + i), 1u);
        else if (i == contact::kSurfaceEntry)
            EXPECT_EQ(word(kC + i), kSurfaceEntriesAddr);
        else
            ASSERT_EQ(word(kC + i), 0u) << i;
    }
}

TEST_F(ContactSearch, APointAboveAQuadFindsIt) {
    for (int sloped = 0; sloped < 2; ++sloped)
        for (auto [i, j] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 3}}) {
            SCOPED_TRACE(testing::Message() << (sloped ? "sloped " : "flat ") << i << "," << j);
            use(sloped ? TrackMesh::sloped(5, 5, kCell, 0.2f) : TrackMesh::flat(5, 5, kCell, 1.0f),
                {.window = 3, .velocity = 0, .skip = 2});
            EXPECT_EQ(word(kC + contact::kScanLeft), 25u);
            EXPECT_EQ(word(kC + contact::kQuadCount), 25u);
            EXPECT_EQ(word(kC + contact::kQuadsEnd), kQuads + 32 * 25);
            // Above the patch's centre (a border quad's patch is not the
            // flat quad: its outer control points repeat the inner ones).
            const Vec3 c = centre(node(i, j));
            const float y = sloped ? 0.2f * c.x : 1.0f;
            put(kP, {c.x, c.y + 0.25f, c.z});
            bed.guest().poke32(kC + contact::kSurfaceEntry, 0xdead);  // set anew by the quad found
            ASSERT_EQ(find(), 1u);
            EXPECT_EQ(bed.guest().peek8(kC + contact::kContact), 1u);
            EXPECT_EQ(word(kC + contact::kQuad), node(i, j));
            EXPECT_EQ(word(kC + contact::kScanQuad), node(i, j));
            EXPECT_EQ(word(kC + contact::kScanLeft), 3u);
            // The reference: the quad's patch at its centre.
            bed.call(kCatmul3D, {node(i, j), kOut, kOut + 12}, {0.5f, 0.5f});
            for (uint32_t k = 0; k < 12; k += 4) {
                EXPECT_EQ(word(result() + info::kPoint + k), word(kOut + k)) << k;
                EXPECT_EQ(word(result() + info::kNormal + k), word(kOut + 12 + k)) << k;
            }
            EXPECT_NEAR(f(result() + info::kPoint + 4), y, 1e-4);
            EXPECT_EQ(word(kC + contact::kSurfaceEntry), kSurfaceEntriesAddr);
        }
}

// A rough contact roughens the found point through its surface's scale and
// amplitude; not when the contact is smooth or the amplitude is zero.
TEST_F(ContactSearch, ARoughSurfaceRoughensTheFoundPoint) {
    struct Rough {
        uint32_t point, normal, out;
        float scale, amplitude;
    };
    std::vector<Rough> calls;
    bed.fake(kAddRandomSurface, [&](PPCContext* c) { calls.push_back({c->r[3], c->r[4], c->r[5], c->f[1], c->f[2]}); });
    const struct {
        uint8_t rough;
        float amplitude;
        bool roughened;
    } cases[] = {{1, 0.5f, true}, {0, 0.5f, false}, {1, 0.0f, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << int(tc.rough) << " " << tc.amplitude);
        use(TrackMesh::flat(5, 5, kCell, 1.0f), {.window = 3, .velocity = 0, .skip = 2});
        bed.guest().poke8(kC + contact::kRough, tc.rough);
        bed.guest().poke_f32(kSurfaceEntriesAddr + surface::kRoughScale, 2.0f);
        bed.guest().poke_f32(kSurfaceEntriesAddr + surface::kRoughAmplitude, tc.amplitude);
        const Vec3 c = centre(node(2, 2));
        put(kP, {c.x, c.y + 0.25f, c.z});
        calls.clear();
        ASSERT_EQ(find(), 1u);
        EXPECT_EQ(!calls.empty(), tc.roughened);
        for (const Rough& r : calls) {
            EXPECT_EQ(r.point, r.out);
            EXPECT_EQ(r.normal, r.point + (info::kNormal - info::kPoint));
            EXPECT_EQ(r.scale, 2.0f);
            EXPECT_EQ(r.amplitude, 0.5f);
        }
        if (!calls.empty()) {
            EXPECT_EQ(calls.back().point, result() + info::kPoint);
        }
    }
}

TEST_F(ContactSearch, AMovingPointWalksAcrossTwoQuadsWithoutAScan) {
    use(TrackMesh::flat(6, 5, kCell));
    put(kP, {30, 0.25f, 50});
    ASSERT_EQ(find(), 1u);
    ASSERT_EQ(word(kC + contact::kQuad), node(1, 2));
    put(kP, {64, 0.25f, 50});
    ASSERT_EQ(find(), 1u);
    EXPECT_EQ(word(kC + contact::kQuad), node(3, 2));
    EXPECT_EQ(word(kC + contact::kScanQuad), node(1, 2));  // no scan ran
    EXPECT_NEAR(f(result() + info::kU), 0.2f, 1e-6);
    EXPECT_NEAR(f(result() + info::kPoint), 64.0f, 1e-4);
}

TEST_F(ContactSearch, SkipCountdownOnlyWithAVelocity) {
    for (uint32_t velocity : {kVel, 0u}) {
        SCOPED_TRACE(velocity ? "with velocity" : "without");
        put(kVel, {0, 0, 0});
        use(TrackMesh::flat(5, 5, kCell), {.largest = 10.0f, .velocity = velocity, .skip = 3});
        put(kP, {30, 0.25f, 30});
        ASSERT_EQ(find(), 1u);
        EXPECT_EQ(bed.guest().peek8(result() + info::kSkip), velocity ? 3u : 0u);
        put(kP, {30, 50.0f, 30});  // far above: no contact once searched
        const uint32_t skipped = velocity ? 3 : 0;
        for (uint32_t n = 0; n < skipped; ++n) EXPECT_EQ(find(), 1u) << n;
        EXPECT_EQ(find(), 0u);
        EXPECT_EQ(bed.guest().peek8(kC + contact::kContact), 0u);
    }
    // A velocity that carries the point out of its quad within the horizon: no skip.
    put(kVel, {400, 0, 0});
    use(TrackMesh::flat(5, 5, kCell), {.tick = 0.1f, .velocity = kVel, .skip = 3});
    put(kP, {30, 0.25f, 30});
    ASSERT_EQ(find(), 1u);
    EXPECT_EQ(bed.guest().peek8(result() + info::kSkip), 0u);
}

TEST_F(ContactSearch, TheScanWindowBoundsLaterScans) {
    for (uint32_t window : {0u, 2u}) {
        use(TrackMesh::flat(5, 5, kCell), {.window = window});
        // The first search goes round the whole array; finding nothing, it
        // ends where it began with the window left for the next.
        put(kP, {-500, 0.25f, 30});
        EXPECT_EQ(find(), 0u);
        EXPECT_EQ(word(kC + contact::kScanQuad), kQuads) << window;
        EXPECT_EQ(word(kC + contact::kScanLeft), window);
        use(TrackMesh::flat(5, 5, kCell), {.window = window});
        put(kP, {30, 0.25f, 30});
        ASSERT_EQ(find(), 1u);
        put(kP, {-500, 0.25f, 30});  // off the mesh
        EXPECT_EQ(find(), 0u);
        EXPECT_EQ(word(kC + contact::kScanQuad), node(1, 1) + 32 * window) << window;
        EXPECT_EQ(word(kC + contact::kScanLeft), window);
    }
}

TEST_F(ContactSearch, RestartsAndCandidatesWithoutContact) {
    use(TrackMesh::flat(5, 5, kCell), {.window = 1, .accept = 0.1f});
    find();
    // A stale contact, candidate and patch position, all cleared by the restart.
    bed.guest().poke8(kC + contact::kContact, 1);
    bed.guest().poke8(kC + contact::kHaveCandidate, 1);
    for (uint32_t r : {word(kC + contact::kWorkInfo), result()})
        for (uint32_t off : {info::kU, info::kV}) bed.guest().poke_f32(r + off, 0.25f);
    // A node outside the array: the first node, no candidate, a full scan next.
    bed.call(kRestartContactSearch, {kC, kQuads + 32 * 25});
    EXPECT_EQ(bed.guest().peek8(kC + contact::kHaveCandidate), 0u);
    EXPECT_EQ(bed.guest().peek8(kC + contact::kContact), 0u);
    EXPECT_EQ(word(kC + contact::kQuad), kQuads);
    EXPECT_EQ(word(kC + contact::kScanLeft), 25u);
    for (uint32_t r : {word(kC + contact::kWorkInfo), result()}) {
        EXPECT_EQ(word(r + info::kQuad), kQuads);
        EXPECT_EQ(f(r + info::kU), 0.5f);
        EXPECT_EQ(f(r + info::kV), 0.5f);
        EXPECT_EQ(bed.guest().peek8(r + info::kEvaluated), 0u);
    }
    // One metre above quad (2, 2): accepted, but beyond the accept distance;
    // the scan still goes round the whole array.
    const uint32_t scan_before = word(kC + contact::kScanQuad);
    put(kP, {50, 1.0f, 50});
    EXPECT_EQ(find(), 0u);
    EXPECT_EQ(bed.guest().peek8(kC + contact::kContact), 0u);
    EXPECT_EQ(bed.guest().peek8(kC + contact::kHaveCandidate), 1u);
    EXPECT_EQ(word(kC + contact::kQuad), node(2, 2));
    EXPECT_EQ(word(result() + info::kQuad), node(2, 2));
    EXPECT_EQ(f(kC + contact::kBestDist2), 1.0f);
    EXPECT_EQ(word(kC + contact::kScanQuad), scan_before);
    EXPECT_EQ(word(kC + contact::kScanLeft), 1u);
    // Lowered: the candidate is re-tested first and found without a scan.
    const uint32_t scan_after = word(kC + contact::kScanQuad);
    put(kP, {50, 0.05f, 50});
    EXPECT_EQ(find(), 1u);
    EXPECT_EQ(word(kC + contact::kScanQuad), scan_after);
    // A restart at a node of the array: the next search re-tests it.
    const Vec3 c = centre(node(3, 1));
    bed.call(kRestartContactSearch, {kC, node(3, 1)});
    EXPECT_EQ(bed.guest().peek8(kC + contact::kHaveCandidate), 1u);
    put(kP, {c.x, c.y + 0.05f, c.z});
    EXPECT_EQ(find(), 1u);
    EXPECT_EQ(word(kC + contact::kQuad), node(3, 1));
    EXPECT_EQ(word(kC + contact::kScanQuad), scan_after);
    // The copy carries the state into another record.
    constexpr uint32_t kC2 = 0x5d0000u;
    init_contact(bed, kC2, {.quads = kQuads, .start = kQuads, .count = 25, .point = kP});
    bed.call(kCopyContactData, {kC, kC2});
    EXPECT_EQ(word(kC2 + contact::kQuad), node(3, 1));
    EXPECT_EQ(bed.guest().peek8(kC2 + contact::kContact), 1u);
    EXPECT_EQ(word(word(kC2 + contact::kResultInfo) + info::kQuad), node(3, 1));
    EXPECT_EQ(word(word(kC2 + contact::kWorkInfo) + info::kQuad), word(word(kC + contact::kWorkInfo) + info::kQuad));
}

TEST_F(ContactSearch, AWallNeighbourBlocksTheWalk) {
    for (uint32_t keep : {0u, 1u}) {
        SCOPED_TRACE(keep ? "keep normal" : "edge normal");
        use(TrackMesh::flat(6, 6, kCell).with_walls(1), {.keep_normal = keep});
        put(kP, {80.5f, 0.25f, 50});  // half a metre past quad (3, 2)'s wall edge
        ASSERT_EQ(find(), 1u);
        EXPECT_EQ(word(kC + contact::kQuad), node(3, 2));
        EXPECT_EQ(f(result() + info::kU), 1.0f);
        EXPECT_EQ(f(kC + contact::kBestDist2), 0.0f);  // a blocked edge counts as touching
        const Vec3 n = vec(result() + info::kNormal);
        if (keep == 0) {
            EXPECT_EQ(word(kC + contact::kSurface), 1u);  // the table's wall index
            EXPECT_NEAR(n.x, -1.0f, 1e-3);
            EXPECT_EQ(n.y, 0.0f);
        } else {
            EXPECT_EQ(word(kC + contact::kSurface), 0u);  // the quad's own surface
            EXPECT_EQ(n.y, 1.0f);
        }
    }
    // A table word that names no case: no normal, no contact; the surface
    // word holds the wall's own surface the walk met.
    bed.guest().poke32(0x144b3cu + 4, 0x200000u);
    use(TrackMesh::flat(6, 6, kCell).with_walls(3));
    put(kP, {80.5f, 0.25f, 50});
    EXPECT_EQ(find(), 0u);
    EXPECT_EQ(word(kC + contact::kSurface), 3u);
}

// A wall met on the way is forgotten once the walk goes on: past a wall
// beside quad (3, 2) but over the open quad (4, 3), the walk crosses there
// and finds a plain contact with that quad's own surface and normal.
TEST_F(ContactSearch, AWallPassedOnTheWayLeavesNoEdgeBehind) {
    TrackMesh m = TrackMesh::flat(6, 6, kCell);
    m.nodes[static_cast<size_t>(m.index(4, 2))].flags |= 0x20;
    m.nodes[static_cast<size_t>(m.index(4, 2))].surface = 1;
    use(m);
    bed.guest().poke_f32(kC + contact::kMaxDist2, 100.0f);
    put(kP, {85.0f, 0.25f, 65.0f});
    ASSERT_EQ(bed.call(kTestQuad, {node(3, 2), kC, 8}), 1u);
    EXPECT_EQ(word(kC + contact::kQuad), node(4, 3));
    EXPECT_EQ(word(kC + contact::kSurface), 0u);
    EXPECT_NEAR(f(result() + info::kNormal + 4), 1.0f, 1e-5);
}

// A point stopped at a wall edge is in contact up to a squared distance of
// exactly the edge limit (4) from the edge point, and not past it.
TEST_F(ContactSearch, AWallEdgeHoldsAPointUpToTheEdgeLimit) {
    for (const auto& [x, contact] : {std::pair{82.0f, 1u}, std::pair{82.01f, 0u}}) {
        SCOPED_TRACE(x);
        use(TrackMesh::flat(6, 6, kCell).with_walls(1), {.keep_normal = 1});
        put(kP, {x, 0.0f, 50});  // level with the surface, 2 m past quad (3, 2)'s wall edge
        EXPECT_EQ(find(), contact);
    }
}

// The height over the surface bounds a contact: inside a quad down to the
// least height (1 under it), at a wall edge also up to the edge height
// (0.5 over it), each bound itself still in contact.
TEST_F(ContactSearch, HeightBoundsInsideAQuadAndAtAWallEdge) {
    const struct Case {
        const char* name;
        bool at_edge;
        float height;
        uint32_t contact;
    } cases[] = {{"inside, at the least height", false, -1.0f, 1},
                 {"inside, under the least height", false, -1.01f, 0},
                 {"inside, far over the edge height", false, 0.9f, 1},
                 {"edge, at the edge height", true, 0.5f, 1},
                 {"edge, over the edge height", true, 0.51f, 0},
                 {"edge, under the least height", true, -1.01f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(TrackMesh::flat(6, 6, kCell).with_walls(1), {.keep_normal = 1});
        bed.guest().poke_f32(kC + contact::kMaxDist2, 100.0f);
        // Half a metre past quad (3, 2)'s wall edge, or amid quad (2, 2).
        put(kP, {c.at_edge ? 80.5f : 50.0f, c.height, 50});
        EXPECT_EQ(find(), c.contact);
    }
}

// Each search that meets such a word says so in one line with the entry
// and its word; the eighth says further ones are suppressed, and no ninth
// comes. The lines are counted per process: the searches run in a fresh one.
TEST_F(ContactSearch, BadEdgeWordLinesStopAtTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        bed.guest().poke32(0x144b3cu + 4, 0x200000u);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 9; ++i) {
            use(TrackMesh::flat(6, 6, kCell).with_walls(1));
            put(kP, {80.5f, 0.25f, 50});
            CHECK_THAT(c, find() == 0u);
        }
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[carsim]");
        const std::string line = "[carsim] edge table entry 1 holds 0x200000, no edge case: no contact";
        std::vector<std::string> want(7, line);
        want.push_back(line + " (further reports suppressed)");
        CHECK_THAT(c, lines == want);
    });
}

TEST_F(ContactSearch, CornersIndexTheEdgeTable) {
    struct Case {
        uint32_t index;
        int i, j;
        Vec3 p;
    } cases[] = {
        {5, 3, 3, {80.3f, 0.1f, 80.3f}},
        {6, 1, 3, {19.7f, 0.1f, 80.3f}},
        {9, 3, 1, {80.3f, 0.1f, 19.7f}},
        {10, 1, 1, {19.7f, 0.1f, 19.7f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        for (uint32_t target : {kEdgeNone, kEdgePlusDv}) {
            bed.guest().poke32(0x144b3cu + 4 * c.index, target);
            use(TrackMesh::flat(6, 6, kCell).with_walls(1));
            bed.call(kRestartContactSearch, {kC, node(c.i, c.j)});
            put(kP, c.p);
            const uint32_t got = find();
            if (target == kEdgeNone) {
                EXPECT_EQ(got, 0u);
            } else {
                EXPECT_EQ(got, 1u);
                EXPECT_NEAR(f(result() + info::kNormal + 8), 1.0f, 1e-3);
                EXPECT_EQ(word(kC + contact::kSurface), 1u);
            }
        }
        bed.guest().poke32(0x144b3cu + 4 * c.index, kEdgeNone);
    }
}

// Only a strictly nearer lateral distance gives the walk its step back: an
// evaluation that ties the best one so far uses up the budget, a nearer one
// does not (then only the cap of 12 passes ends the walk).
TEST_F(ContactSearch, OnlyANearerStepKeepsTheBudget) {
    struct Case {
        const char* name;
        float height;          // of the point over the evaluations
        float drop;            // how much nearer each evaluation comes
        size_t evaluations;    // with a budget of 2
    } cases[] = {{"equal distances", 3.0f, 0.0f, 3},
                 {"each one nearer", 3.0f, 0.01f, 12},
                 // The walk ends only below the tolerance, not at it.
                 {"lateral distance at the tolerance", 2.0f, 0.0f, 3},
                 {"lateral distance below the tolerance", 1.99f, 0.0f, 1}};
    int n = 0;  // evaluations so far; the fake outlives the loop
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(TrackMesh::flat(6, 6, kCell));
        put(kP, {0, c.height, 0});
        // Every evaluation lies straight below the point along the patch's
        // tangents, so no step moves (u, v); the normal lies sideways, so
        // the lateral distance is the height squared (the walk's tolerance
        // is 4).
        n = 0;
        const float drop = c.drop;
        bed.fake(kCatmul3DInfo, [this, &n, drop](PPCContext* ctx) {
            const uint32_t mi = ctx->r[3];
            put(mi + info::kPoint, {0, drop * static_cast<float>(n++), 0});
            put(mi + info::kDu, {10, 0, 0});
            put(mi + info::kDv, {0, 0, 10});
            put(mi + info::kNormal, {1, 0, 0});
            bed.guest().poke8(mi + info::kEvaluated, 1);
        });
        bed.clear_log();
        bed.call(kTestQuad, {node(2, 2), kC, 2});
        EXPECT_EQ(bed.calls_to(kCatmul3DInfo).size(), c.evaluations);
    }
}

// In the wheel's frame the lateral distance is the across part squared
// fused onto the rounded square of the along part: offsets whose fused sum
// is exactly the tolerance (so the walk goes on, and with a budget of 2
// takes three evaluations) while the rounded sum falls below it.
TEST_F(ContactSearch, TheWheelFramesLateralDistanceIsFused) {
    constexpr uint32_t kAxis = 0x5f0020u;
    const float ax = 0x1.ffbe76p+0f, az = 0x1.03060cp-4f;
    ASSERT_EQ(std::fmaf(ax, ax, az * az), 4.0f);
    volatile float x2 = ax * ax, z2 = az * az;
    ASSERT_LT(x2 + z2, 4.0f);
    use(TrackMesh::flat(6, 6, kCell), {.axis = kAxis, .wheel_frame = 1});
    put(kAxis, {1, 0, 0});  // the frame is then the identity
    put(kP, {ax, 3.0f, az});
    fake_flat_patches();
    bed.clear_log();
    bed.call(kTestQuad, {node(2, 2), kC, 2});
    EXPECT_EQ(bed.calls_to(kCatmul3DInfo).size(), 3u);
}

// A patch whose u or v tangent has vanished has no step along it: the walk
// ends there with no contact, before another evaluation.
TEST_F(ContactSearch, AVanishedTangentEndsTheWalkWithoutAContact) {
    for (const bool along_u : {true, false}) {
        SCOPED_TRACE(along_u ? "du" : "dv");
        use(TrackMesh::flat(6, 6, kCell));
        put(kP, {0, 3.0f, 0});
        // Far to the side of the normal, so the walk would go on.
        bed.fake(kCatmul3DInfo, [this, along_u](PPCContext* ctx) {
            const uint32_t mi = ctx->r[3];
            put(mi + info::kPoint, {0, 0, 0});
            put(mi + info::kDu, along_u ? Vec3{0, 0, 0} : Vec3{10, 0, 0});
            put(mi + info::kDv, along_u ? Vec3{0, 0, 10} : Vec3{0, 0, 0});
            put(mi + info::kNormal, {1, 0, 0});
            bed.guest().poke8(mi + info::kEvaluated, 1);
        });
        bed.clear_log();
        EXPECT_EQ(bed.call(kTestQuad, {node(2, 2), kC, 2}), 0u);
        EXPECT_EQ(bed.calls_to(kCatmul3DInfo).size(), 1u);
    }
}

// A walk that starts on a quad other than the work record's starts at the
// patch's centre; one on the same quad goes on from where it was. With no
// step in the budget the record is not set up for the new quad.
TEST_F(ContactSearch, AWalkOntoAnotherQuadStartsAtThePatchCentre) {
    use(TrackMesh::flat(6, 6, kCell));
    const uint32_t mi = word(kC + contact::kWorkInfo);
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same);
        bed.guest().poke32(mi + info::kQuad, same ? node(2, 2) : node(1, 1));
        bed.guest().poke_f32(mi + info::kU, 0.125f);
        bed.guest().poke_f32(mi + info::kV, 0.0f);
        bed.call(kTestQuad, {node(2, 2), kC, 0});
        EXPECT_EQ(f(mi + info::kU), same ? 0.125f : 0.5f);
        EXPECT_EQ(f(mi + info::kV), same ? 0.0f : 0.5f);
        EXPECT_EQ(word(mi + info::kQuad), same ? node(2, 2) : node(1, 1));
    }
}

// A step past a quad's edge crosses into the neighbour there and carries
// the coordinate over by one, clamped into the neighbour's patch: a step
// more than a quad beyond stops at the neighbour's far edge.
TEST_F(ContactSearch, ACrossingStepCarriesTheCoordinateIntoTheNeighbour) {
    const struct Case {
        bool along_u;
        float offset;   // of the point along the coordinate's tangent of 10
        float carried;  // the coordinate on the neighbour
        int di, dj;     // the neighbour crossed into
    } cases[] = {{true, 8, 0.3f, 1, 0},    {true, 17, 1.0f, 1, 0},   {true, -8, 0.7f, -1, 0},
                 {true, -17, 0.0f, -1, 0}, {false, 8, 0.3f, 0, 1},   {false, 17, 1.0f, 0, 1},
                 {false, -8, 0.7f, 0, -1}, {false, -17, 0.0f, 0, -1}};
    // An evaluation that leaves the record as it is.
    bed.fake(kCatmul3DInfo, [](PPCContext*) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.along_u ? "u " : "v ") << c.offset);
        use(TrackMesh::flat(6, 6, kCell));
        // The work record stands evaluated on quad (2, 2) at its patch's
        // centre.
        const uint32_t mi = word(kC + contact::kWorkInfo);
        stand_evaluated_at_centre(mi, node(2, 2));
        put(kP, c.along_u ? Vec3{c.offset, 0.25f, 0} : Vec3{0, 0.25f, c.offset});
        // The crossing step, then the neighbour is set up and evaluated.
        bed.clear_log();
        bed.call(kTestQuad, {node(2, 2), kC, 2});
        EXPECT_FALSE(bed.calls_to(kCatmul3DInfo).empty());
        EXPECT_EQ(word(mi + info::kQuad), node(2 + c.di, 2 + c.dj));
        const float carried = f(mi + (c.along_u ? info::kU : info::kV));
        if (c.carried == 0.0f || c.carried == 1.0f)
            EXPECT_EQ(carried, c.carried);
        else
            EXPECT_NEAR(carried, c.carried, 1e-6f);
        EXPECT_EQ(f(mi + (c.along_u ? info::kV : info::kU)), 0.5f);
    }
}

// In the wheel's frame the found contact keeps the frame it was measured
// in: the axis, the unit vector across it in the surface (the axis crossed
// with the normal, normalised) and the third row. An axis along the normal
// has no such frame: no contact.
TEST_F(ContactSearch, TheWheelFrameIsTheAxisAndTheUnitCrossing) {
    constexpr uint32_t kAxis = 0x5f0020u;
    struct Case {
        Vec3 axis;
        bool contact;
    } const cases[] = {{{1, 0, 0}, true}, {{0.6f, 0.8f, 0}, true}, {{0, 0.6f, -0.8f}, true}, {{0, 1, 0}, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.axis.x << "," << k.axis.y << "," << k.axis.z);
        use(TrackMesh::flat(5, 5, kCell, 1.0f), {.window = 3, .axis = kAxis, .wheel_frame = 1});
        put(kAxis, k.axis);
        const Vec3 c = centre(node(2, 2));
        put(kP, {c.x, c.y + 0.25f, c.z});
        ASSERT_EQ(find(), k.contact ? 1u : 0u);
        if (!k.contact) {
            // Nothing measured: neither info record holds a frame.
            for (uint32_t rec : {word(kC + contact::kWorkInfo), result()})
                for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(rec + info::kFrame + 4 * i), 0.0f) << i;
            continue;
        }
        EXPECT_EQ(word(kC + contact::kQuad), node(2, 2));
        // The flat quad's normal is +y: the crossing is (-a.z, 0, a.x), unit.
        const float len = std::sqrt(k.axis.x * k.axis.x + k.axis.z * k.axis.z);
        const Vec3 r{-k.axis.z / len, 0, k.axis.x / len};
        const Vec3 row0 = vec(result() + info::kFrame), row1 = vec(result() + info::kFrame + 12),
                   row2 = vec(result() + info::kFrame + 24);
        EXPECT_EQ(row0.x, k.axis.x);
        EXPECT_EQ(row0.y, k.axis.y);
        EXPECT_EQ(row0.z, k.axis.z);
        EXPECT_NEAR(row2.x, r.x, 1e-6f);
        EXPECT_NEAR(row2.y, 0.0f, 1e-6f);
        EXPECT_NEAR(row2.z, r.z, 1e-6f);
        EXPECT_NEAR(row1.x, r.y * k.axis.z - r.z * k.axis.y, 1e-6f);
        EXPECT_NEAR(row1.y, r.z * k.axis.x - r.x * k.axis.z, 1e-6f);
        EXPECT_NEAR(row1.z, r.x * k.axis.y - r.y * k.axis.x, 1e-6f);
        // A second search from the found quad steps by the offset with its
        // part along the middle row taken out: 0.25 up, less that part.
        const float along = 0.25f * row1.y;
        ASSERT_EQ(find(), 1u);
        EXPECT_NEAR(f(result() + info::kPoint), c.x - along * row1.x, 1e-4f);
        EXPECT_NEAR(f(result() + info::kPoint + 8), c.z - along * row1.z, 1e-4f);
    }
}

// The acceptance bounds of one evaluation straight below the point (so no
// step is taken and the prediction uses the candidate's own u, v = 0.5 and
// tangents of 10): a squared distance equal to the largest one is still a
// candidate, and a velocity that carries v exactly onto the quad's far
// edge within the horizon gives no skip.
TEST_F(ContactSearch, AcceptanceAndSkipAtTheirBounds) {
    const struct Case {
        const char* name;
        float largest2;  // the largest squared distance; the point lies 1 above
        float vx, vz;    // with a horizon of 1: u, v end at 0.5 + vx / 10, 0.5 + vz / 10
        uint32_t contact, skip;
    } cases[] = {{"distance at the largest", 1.0f, 0.0f, 0.0f, 1, 3},
                 {"distance beyond the largest", 0.99f, 0.0f, 0.0f, 0, 0},
                 {"v predicted onto the edge", 1.0f, 0.0f, 5.0f, 1, 0},
                 {"v predicted short of the edge", 1.0f, 0.0f, 4.99f, 1, 3},
                 {"v predicted onto the near edge", 1.0f, 0.0f, -5.0f, 1, 0},
                 {"u predicted onto the near edge", 1.0f, -5.0f, 0.0f, 1, 0},
                 {"u predicted short of the near edge", 1.0f, -4.99f, 0.0f, 1, 3}};
    fake_flat_patches();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(TrackMesh::flat(6, 6, kCell), {.velocity = kVel, .skip = 3});
        bed.guest().poke_f32(kC + contact::kMaxDist2, c.largest2);
        bed.guest().poke_f32(kC + contact::kHorizon, 1.0f);
        put(kVel, {c.vx, 0, c.vz});
        put(kP, {0, 1.0f, 0});
        EXPECT_EQ(bed.call(kTestQuad, {node(2, 2), kC, 2}), c.contact);
        EXPECT_EQ(bed.guest().peek8(kC + contact::kHaveCandidate), c.contact);
        if (c.contact) {
            EXPECT_EQ(bed.guest().peek8(result() + info::kSkip), c.skip);
        }
    }
}

// A walk whose budget ends right after a crossing step predicts the skip
// from that step (the coordinate before it is carried over, beyond the
// quad's edge), not from the coordinate carried into the neighbour.
TEST_F(ContactSearch, AWalkEndingOnACrossingPredictsFromTheCrossingStep) {
    const struct Case {
        bool along_u;
        float velocity;  // along the crossed tangent, over a horizon of 1
        uint32_t skip;
    } cases[] = {// The step ends at 1.3, past the far edge: no skip.
                 {true, 0, 0},
                 {false, 0, 0},
                 // Back by 0.5 from 1.3 is inside; from the carried 0.3 it is not.
                 {true, -5, 3},
                 {false, -5, 3}};
    bed.fake(kCatmul3DInfo, [](PPCContext*) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.along_u ? "u " : "v ") << c.velocity);
        use(TrackMesh::flat(6, 6, kCell), {.velocity = kVel, .skip = 3});
        bed.guest().poke_f32(kC + contact::kHorizon, 1.0f);
        const uint32_t mi = word(kC + contact::kWorkInfo);
        stand_evaluated_at_centre(mi, node(2, 2));
        bed.guest().poke8(mi + info::kSkip, 0xee);
        put(kP, c.along_u ? Vec3{8, 0.25f, 0} : Vec3{0, 0.25f, 8});
        put(kVel, c.along_u ? Vec3{c.velocity, 0, 0} : Vec3{0, 0, c.velocity});
        // One pass: the crossing; the budget ends the walk before the
        // neighbour is evaluated.
        bed.clear_log();
        bed.call(kTestQuad, {node(2, 2), kC, 1});
        EXPECT_TRUE(bed.calls_to(kCatmul3DInfo).empty());
        EXPECT_EQ(word(mi + info::kQuad), node(2, 2)) << "the neighbour not yet set up";
        EXPECT_NEAR(f(mi + (c.along_u ? info::kU : info::kV)), 0.3f, 1e-6f);
        EXPECT_EQ(bed.guest().peek8(mi + info::kSkip), c.skip);
    }
}

// After its first step the walk steps by half the Newton step: with the
// evaluation staying put, u and v go 0.5 -> 0.7 -> 0.8 and 0.5 -> 0.6 ->
// 0.65 over the two steps after the first evaluation (a whole second step
// would reach 0.9 and 0.7).
TEST_F(ContactSearch, LaterPassesStepByHalf) {
    use(TrackMesh::flat(6, 6, kCell));
    fake_flat_patches();
    const uint32_t mi = word(kC + contact::kWorkInfo);
    put(kP, {2, 3, 1});  // lateral distance 5, above the tolerance: the walk goes on
    bed.clear_log();
    bed.call(kTestQuad, {node(2, 2), kC, 2});
    ASSERT_EQ(bed.calls_to(kCatmul3DInfo).size(), 3u);
    EXPECT_NEAR(f(mi + info::kU), 0.8f, 1e-6f);
    EXPECT_NEAR(f(mi + info::kV), 0.65f, 1e-6f);
    EXPECT_EQ(word(mi + info::kQuad), node(2, 2));
}

// The quad's surface index picks the table's entry when it is below the
// table's count, otherwise the first entry.
TEST_F(ContactSearch, ASurfaceIndexPastTheTableIsTheFirst) {
    const struct Case {
        uint32_t index, count, chosen;
    } cases[] = {{2, 3, 2}, {3, 3, 0}, {4, 3, 0}, {0, 1, 0}, {1, 1, 0}, {5, 6, 5}};
    fake_flat_patches();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " of " << c.count);
        use(TrackMesh::flat(6, 6, kCell));
        const uint32_t saved = word(kSurfaceTableAddr + surface::kCount);
        bed.guest().poke32(kSurfaceTableAddr + surface::kCount, c.count);
        bed.guest().poke8(node(2, 2) + quad::kSurface, static_cast<uint8_t>(c.index));
        put(kP, {0, 1.0f, 0});
        EXPECT_EQ(bed.call(kTestQuad, {node(2, 2), kC, 2}), 1u);
        EXPECT_EQ(word(kC + contact::kSurface), c.chosen);
        EXPECT_EQ(word(kC + contact::kSurfaceEntry), kSurfaceEntriesAddr + surface::kEntrySize * c.chosen);
        bed.guest().poke32(kSurfaceTableAddr + surface::kCount, saved);
    }
}
