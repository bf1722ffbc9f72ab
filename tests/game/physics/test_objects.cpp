// Simulation objects: creation and tree order, connection lists, deletion,
// derived values, poses and time steps down a sibling list, and the
// save-buffer copies of a subtree.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "game/physics/objects.h"
#include "kernel/os/gk_heap.h"
#include "runtime/guest_dispatch.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

namespace {

class SimObjects : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    uint32_t object(uint32_t parent) { return bed.call(kGetObject, {parent}); }
    uint32_t node(uint32_t owner, uint32_t size) { return bed.call(kAddFconlist, {owner, size}); }
    std::vector<uint32_t> children(uint32_t o) {
        std::vector<uint32_t> out;
        for (uint32_t c = word(o + obj::kFirstChild); c != 0; c = word(c + obj::kNextSibling)) out.push_back(c);
        return out;
    }
    std::vector<uint32_t> nodes(uint32_t o) {
        std::vector<uint32_t> out;
        for (uint32_t n = word(o + obj::kFconList); n != 0; n = word(n + fcon::kNext)) out.push_back(n);
        return out;
    }

    TranslatedBed bed;
};

}  // namespace

TEST_F(SimObjects, NewObjectsAndTheirTreeOrder) {
    const uint32_t top = object(0);
    EXPECT_EQ(word(top + obj::kWorld), 0u);
    EXPECT_EQ(word(top + obj::kParent), 0u);
    EXPECT_EQ(f(top + obj::kDt), kThreshold);
    EXPECT_EQ(word(top + obj::kStepPeriod), 1u);
    EXPECT_EQ(word(top + obj::kStepPhase), 1u);
    for (uint32_t m : {obj::kRelOrient, obj::kUnivOrient, obj::kInvInertia})
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(top + m + 4 * i), i % 4 == 0 ? 1.0f : 0.0f);
    // A parent without a world passes no dt on; one with a world does.
    bed.guest().poke_f32(top + obj::kDt, 0.5f);
    const uint32_t a = object(top), b = object(top), c = object(top);
    EXPECT_EQ(f(a + obj::kDt), kThreshold);
    EXPECT_EQ(children(top), (std::vector<uint32_t>{c, b, a}));
    EXPECT_EQ(word(c + obj::kPrevSibling), 0u);
    EXPECT_EQ(word(b + obj::kPrevSibling), c);
    EXPECT_EQ(word(a + obj::kParent), top);
    bed.guest().poke32(top + obj::kWorld, 0x310000u);
    const uint32_t d = object(top);
    EXPECT_EQ(word(d + obj::kWorld), 0x310000u);
    EXPECT_EQ(f(d + obj::kDt), 0.5f);
    // The starting dt is the image's word (0 in the tests' constants): a
    // planted one shows in an object without a world above it.
    bed.guest().poke_f32(0x13fd48u, 0.0625f);
    EXPECT_EQ(f(object(0) + obj::kDt), 0.0625f);
    EXPECT_EQ(f(object(a) + obj::kDt), 0.0625f);
    // Without memory: 0.
    bed.kernel(57, [](PPCContext*) { return 0u; });
    EXPECT_EQ(object(top), 0u);
    EXPECT_EQ(node(top, 0), 0u);
}

// The world's root: a new object named "universe", marked as the root of
// this world with the world's time step; without one the program ends
// with its message.
TEST_F(SimObjects, InitNewtonMakesTheNamedRoot) {
    constexpr uint32_t kInitNewton = 0x13f2dc;
    constexpr uint32_t world = 0x3f0000;
    bed.guest().poke_f32(world + 16, 0.0125f);
    bed.call(kInitNewton, {world});
    const uint32_t root = word(world);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(word(root + obj::kWorld), world);
    EXPECT_EQ(word(root + obj::kIsRoot), 1u);
    EXPECT_EQ(f(root + obj::kDt), 0.0125f);
    EXPECT_EQ(bed.guest().peek_string(root + obj::kName), "universe");
    // Through the indirect path: a new root, and 0 to the caller.
    bed.ctx()->r[3] = world;
    EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), kInitNewton), 0u);
    EXPECT_NE(word(world), root);

    bed.fake(kGetObject, [](PPCContext* c) { c->r[3] = 0; });
    bed.clear_printed();
    bed.ctx()->r[3] = world;
    const RunResult r = bed.run(kInitNewton);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(bed.printed().find("init_newton: no root"), std::string::npos) << bed.printed();
    EXPECT_EQ(word(world), 0u);
}

TEST_F(SimObjects, ConnectionsKeepTheirOrderAndBlocks) {
    const uint32_t o = object(0);
    const uint32_t n1 = node(o, 0), n2 = node(o, 40), n3 = node(o, 8);
    EXPECT_EQ(nodes(o), (std::vector<uint32_t>{n1, n2, n3}));
    EXPECT_EQ(word(n1 + fcon::kData), 0u);
    EXPECT_EQ(word(n1 + fcon::kDataSize), 0u);
    EXPECT_EQ(word(n2 + fcon::kDataSize), 40u);
    EXPECT_TRUE(bed.guest().all_zero(word(n2 + fcon::kData), 40));
    const uint32_t loose = node(0, 40);
    EXPECT_EQ(nodes(o).size(), 3u);
    EXPECT_NE(word(loose + fcon::kData), 0u);
    // A block that cannot be had releases its node: the heap keeps its level.
    const int32_t level = m2_guest_heap_live_blocks();
    int calls = 0;
    bed.kernel(57, [&](PPCContext* c) { return ++calls == 1 ? gk_AllocMemDebug(c->r[3], c->r[4], c->r[5], c->r[6]) : 0u; });
    EXPECT_EQ(node(o, 16), 0u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
    EXPECT_EQ(nodes(o).size(), 3u);
    // A node that cannot be had ends the call before anything is cleared
    // or linked through it.
    for (uint32_t a = 0; a < 0x80; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    bed.kernel(57, [](PPCContext*) { return 0u; });
    for (const uint32_t size : {0u, 16u}) {
        EXPECT_EQ(node(o, size), 0u) << size;
        EXPECT_EQ(nodes(o), (std::vector<uint32_t>{n1, n2, n3})) << size;
    }
    for (uint32_t a = 0; a < 0x80; a += 4) ASSERT_EQ(word(a), 0xa5a5a5a5u) << "low guest memory at " << a;
}

TEST_F(SimObjects, CleanupTreeUnlinksAndFreesTheSubtree) {
    const int32_t level = m2_guest_heap_live_blocks();
    const uint32_t root = object(0);
    const uint32_t a = object(root), b = object(root), c = object(root);  // listed c, b, a
    object(b);
    node(object(b), 100);
    node(b, 32);
    bed.call(kCleanupTree, {b});  // the middle one
    EXPECT_EQ(children(root), (std::vector<uint32_t>{c, a}));
    EXPECT_EQ(word(a + obj::kPrevSibling), c);
    bed.ctx()->r[3] = c;  // the first one, through the indirect path
    EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), kCleanupTree), 0u);
    EXPECT_EQ(children(root), (std::vector<uint32_t>{a}));
    EXPECT_EQ(word(a + obj::kPrevSibling), 0u);
    // The root has no parent: nothing is read or written through a null one,
    // even where low memory happens to hold the root's address.
    bed.guest().poke32(obj::kFirstChild, root);
    bed.call(kCleanupTree, {root});
    EXPECT_EQ(word(obj::kFirstChild), root);
    bed.guest().poke32(obj::kFirstChild, 0);
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
}

TEST_F(SimObjects, DerivedValuesPosesAndTimeSteps) {
    const uint32_t p = object(0);
    bed.guest().poke_f32(p + obj::kMass, 4.0f);
    bed.guest().poke_f32(p + obj::kInertia, 2.0f);
    bed.guest().poke_f32(p + obj::kInertia + 16, 0.0f);
    bed.guest().poke_f32(p + obj::kInertia + 32, 3.0f);
    bed.call(kCalcDerivedValues, {p});
    EXPECT_EQ(f(p + obj::kInvMass), 0.25f);
    EXPECT_EQ(f(p + obj::kInvInertia), 0.5f);
    EXPECT_TRUE(std::isinf(f(p + obj::kInvInertia + 16)));
    EXPECT_EQ(f(p + obj::kInvInertia + 32), 1.0f / 3.0f);
    EXPECT_EQ(f(p + obj::kInvInertia + 4), 0.0f);  // off the diagonal: as it was

    // Parent turned 90 degrees about y (universe z maps to its x, its x to
    // universe z) at (1, 2, 3).
    const float turned[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int i = 0; i < 9; ++i) bed.guest().poke_f32(p + obj::kUnivOrient + 4 * i, turned[i]);
    for (int i = 0; i < 3; ++i) bed.guest().poke_f32(p + obj::kUnivPos + 4 * i, float(i + 1));
    bed.guest().poke32(p + obj::kWorld, 0x310000u);
    bed.guest().poke_f32(p + obj::kDt, 0.25f);
    const uint32_t a = object(p), b = object(p);
    const uint32_t grandchild = object(a);
    bed.guest().poke_f32(a + obj::kRelPos, 2.0f);  // 2 along the parent's x
    bed.guest().poke32(a + obj::kStepPeriod, 3);
    bed.guest().poke_f32(grandchild + obj::kRelPos + 4, 1.0f);
    bed.call(kSetSubtreeObjDt, {b});  // from b: b and a, not p
    EXPECT_EQ(f(b + obj::kDt), 0.25f);
    EXPECT_EQ(f(a + obj::kDt), 0.75f);
    EXPECT_EQ(f(grandchild + obj::kDt), 0.25f);  // children's dt untouched
    // a's universe pose: position (1, 2, 3) + Mᵀ·(2, 0, 0) = (1, 2, 5).
    bed.call(kSetSubtreeUnivPosOrient, {a});
    EXPECT_EQ(f(a + obj::kUnivPos), 1.0f);
    EXPECT_EQ(f(a + obj::kUnivPos + 4), 2.0f);
    EXPECT_EQ(f(a + obj::kUnivPos + 8), 5.0f);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f(a + obj::kUnivOrient + 4 * i), turned[i]);
    EXPECT_EQ(f(grandchild + obj::kUnivPos + 4), 3.0f);  // placed after its parent
}

TEST_F(SimObjects, ZeroForcesSkipsObjectsAtTheirLastPhaseAndHalted) {
    const uint32_t a = object(0), b = object(0), c = object(0);
    bed.guest().poke32(a + obj::kNextSibling, b);
    bed.guest().poke32(b + obj::kNextSibling, c);
    const uint32_t child = object(a);
    for (uint32_t o : {a, b, c, child}) {
        bed.guest().poke_f32(o + obj::kForce, 1.0f);
        bed.guest().poke_f32(o + obj::kTorque + 8, 1.0f);
        bed.guest().poke32(o + obj::kStepPeriod, 2);
    }
    bed.guest().poke32(b + obj::kStepPhase, 2);
    bed.guest().poke32(c + obj::kHalted, 1);
    bed.call(kZeroForces, {a});
    EXPECT_EQ(f(a + obj::kForce), 0.0f);
    EXPECT_EQ(f(a + obj::kTorque + 8), 0.0f);
    EXPECT_EQ(f(child + obj::kForce), 0.0f);
    EXPECT_EQ(f(b + obj::kForce), 1.0f);
    EXPECT_EQ(f(c + obj::kTorque + 8), 1.0f);
}

// A copy hung under a parent takes the parent's world, and its dt only when
// there is a world; without one the cleared dt stays.
TEST_F(SimObjects, CopyUnderAParentTakesDtOnlyWithAWorld) {
    const uint32_t src = object(0);
    uint32_t mem = 0x900000u;
    for (uint32_t world : {0u, 1u, 0x310000u}) {
        const uint32_t parent = object(0);
        bed.guest().poke32(parent + obj::kWorld, world);
        bed.guest().poke_f32(parent + obj::kDt, 0.5f);
        EXPECT_EQ(bed.call(kDuplicateHierarchy, {src, parent, mem}), mem + 596u);
        EXPECT_EQ(children(parent), std::vector<uint32_t>{mem});
        EXPECT_EQ(word(mem + obj::kWorld), world);
        EXPECT_EQ(f(mem + obj::kDt), world != 0 ? 0.5f : 0.0f) << "world " << world;
        mem += 0x1000u;
    }
}

// A copy keeps every connection of its source, in order, each node
// followed by its data block's room.
TEST_F(SimObjects, CopyKeepsEveryConnectionInOrder) {
    const uint32_t src = object(0);
    for (uint32_t size : {8u, 0u, 20u}) node(src, size);
    constexpr uint32_t kM = 0x900000u;
    // The room is stale: every copied node starts cleared.
    for (uint32_t a = kM; a < kM + 0x400; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    EXPECT_EQ(bed.call(kDuplicateHierarchy, {src, 0, kM}), kM + 596u + 3 * 64u + 28u);
    const std::vector<uint32_t> copied = nodes(kM);
    EXPECT_EQ(copied, (std::vector<uint32_t>{kM + 596, kM + 596 + 64 + 8, kM + 596 + 2 * 64 + 8}));
    ASSERT_EQ(copied.size(), 3u);
    for (const uint32_t q : copied)
        for (uint32_t w = 0; w < fcon::kSize; w += 4)
            if (w != fcon::kData && w != fcon::kDataSize && w != fcon::kNext) {
                EXPECT_EQ(word(q + w), 0u) << q << " +" << w;
            }
    EXPECT_EQ(word(copied[0] + fcon::kData), kM + 596 + 64);
    EXPECT_EQ(word(copied[1] + fcon::kData), 0u);
    EXPECT_EQ(word(copied[2] + fcon::kDataSize), 20u);
}

TEST_F(SimObjects, SaveCopiesOfASubtree) {
    const uint32_t car = object(0);
    bed.guest().poke32(car + obj::kWorld, 0x310000u);
    const uint32_t a = object(car), b = object(car), c = object(car);
    EXPECT_EQ(bed.call(kHierarchySize, {a}), 596u);
    node(a, 1444);
    EXPECT_EQ(bed.call(kHierarchySize, {a}), 2104u);
    node(car, 0);
    node(b, 12);
    const uint32_t size = bed.call(kHierarchySize, {car});
    EXPECT_EQ(size, 4 * 596u + 3 * 64u + 1444u + 12u);

    constexpr uint32_t kM = 0x800000u;
    // No parent: nothing is hung where an object at address 0 would keep its children.
    for (uint32_t at = obj::kParent; at < obj::kFconList; at += 4) bed.guest().poke32(at, 0);
    EXPECT_EQ(bed.call(kDuplicateHierarchy, {car, 0, kM}), kM + size);
    EXPECT_TRUE(bed.guest().all_zero(obj::kParent, obj::kFconList - obj::kParent));
    EXPECT_EQ(word(kM + obj::kParent), 0u);
    EXPECT_EQ(word(kM + obj::kWorld), 0u);
    EXPECT_EQ(word(kM + obj::kDt), 0u);
    // The copy has the source's order c, b, a.
    std::vector<uint32_t> copies = children(kM);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(nodes(copies[0]).size(), 0u);
    ASSERT_EQ(nodes(copies[1]).size(), 1u);
    EXPECT_EQ(word(nodes(copies[1])[0] + fcon::kDataSize), 12u);
    ASSERT_EQ(nodes(copies[2]).size(), 1u);
    EXPECT_EQ(word(nodes(copies[2])[0] + fcon::kDataSize), 1444u);
    EXPECT_EQ(word(copies[1] + obj::kPrevSibling), copies[0]);

    // Fill the source with state, save it, change it, restore it.
    for (uint32_t i = 0; i < 240; i += 4) bed.guest().poke32(c + i, 0xc0000000u + i);
    for (uint32_t i = 0; i < 1444; ++i) bed.guest().poke8(word(nodes(a)[0] + fcon::kData) + i, uint8_t(i));
    bed.guest().poke32(nodes(b)[0] + fcon::kParams, 0xabcd);
    EXPECT_EQ(bed.call(kCopyHierarchy, {car, kM}), 1u);
    EXPECT_EQ(word(copies[0] + 8), 0xc0000008u);
    EXPECT_EQ(word(copies[0] + obj::kParent), kM);  // links kept
    EXPECT_EQ(word(nodes(copies[1])[0] + fcon::kParams), 0xabcdu);
    EXPECT_EQ(bed.guest().peek8(word(nodes(copies[2])[0] + fcon::kData) + 1443), uint8_t(1443));
    std::vector<uint8_t> before(bed.guest().mem() + c, bed.guest().mem() + c + 596);
    for (uint32_t i = 0; i < 240; i += 4) bed.guest().poke32(c + i, 0);
    EXPECT_EQ(bed.call(kCopyHierarchy, {copies[0], c}), 1u);
    EXPECT_EQ(std::vector<uint8_t>(bed.guest().mem() + c, bed.guest().mem() + c + 596), before);

    // A destination one node short: 0, after the earlier nodes were copied.
    const uint32_t short_tree = object(0);
    node(short_tree, 0);
    const uint32_t src = object(0);
    node(src, 0);
    bed.guest().poke32(src, 0x12345678u);
    node(src, 0);
    bed.guest().poke32(nodes(src)[0] + fcon::kParams, 7);
    EXPECT_EQ(bed.call(kCopyHierarchy, {src, short_tree}), 0u);
    EXPECT_EQ(word(short_tree), 0x12345678u);
    EXPECT_EQ(word(nodes(short_tree)[0] + fcon::kParams), 7u);
    // A destination with an extra trailing node and child: 1, extras untouched.
    node(short_tree, 0);
    const uint32_t extra = node(short_tree, 0);
    bed.guest().poke32(extra + fcon::kParams, 99);
    const uint32_t extra_child = object(short_tree);
    bed.guest().poke32(extra_child, 0x5555);
    EXPECT_EQ(bed.call(kCopyHierarchy, {src, short_tree}), 1u);
    EXPECT_EQ(word(extra + fcon::kParams), 99u);
    EXPECT_EQ(word(extra_child), 0x5555u);
    // A source with more children than the destination: 0, whether the
    // destination has none or one fewer.
    const uint32_t parent = object(0), one_child = object(0);
    object(parent);
    object(parent);
    object(one_child);
    EXPECT_EQ(bed.call(kCopyHierarchy, {parent, object(0)}), 0u);
    EXPECT_EQ(bed.call(kCopyHierarchy, {parent, one_child}), 0u);
    // A destination node of the right size but without its data block: 0,
    // and nothing copied through the missing block.
    const uint32_t with_data = object(0), without_data = object(0);
    const uint32_t source_node = node(with_data, 8);
    bed.guest().poke32(word(source_node + fcon::kData), 0xfeedfaceu);
    bed.guest().poke32(node(without_data, 8) + fcon::kData, 0);
    EXPECT_EQ(bed.call(kCopyHierarchy, {with_data, without_data}), 0u);
    EXPECT_TRUE(bed.guest().all_zero(0, 8));
}
