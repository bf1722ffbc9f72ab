// Model groups: linking a level onto a draw list, type search, world
// lists, the allocator and the matrix helpers.
#include <cmath>
#include <limits>

#include "scene_fixture.h"
#include "game/shell/shell.h"

namespace {
using namespace scenetest;

constexpr uint32_t kAddGroup = 0x123888, kFindFirstPodOfType = 0x124d0c, kAddBBoxToWorld = 0x12573c;
constexpr uint32_t kNewMatrix = 0x123b6c, kIsIdentity = 0x125890, kParseFile = 0x125c4c, kMyAllocCarsim = 0x124dc8;
constexpr uint32_t kHead = 0x3f0000;
constexpr uint32_t kOldPod = 0x3f0100;  // the list's previous first pod

using ModelGroups = SceneTest;

// The pods of the list at head, in link order (at most 64).
std::vector<uint32_t> list_of(TestGuest& g, uint32_t head) {
    std::vector<uint32_t> out;
    for (uint32_t p = g.peek32(head); p != 0 && out.size() < 64; p = g.peek32(p + 4)) out.push_back(p);
    return out;
}

TEST_F(ModelGroups, LinksALevelInArrayOrderAheadOfTheList) {
    const uint32_t grp = scene.simple_group(1, {5});
    g().poke32(kHead, kOldPod);
    EXPECT_EQ(call(kAddGroup, {grp, 0, kHead}), 5u);
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < 5; ++k) want.push_back(scene.pod_of(grp, 0, k));
    want.push_back(kOldPod);
    EXPECT_EQ(list_of(g(), kHead), want);

    // A second group goes first; a one-pod level links that pod alone.
    const uint32_t single = scene.simple_group(1, {1});
    EXPECT_EQ(call(kAddGroup, {single, 0, kHead}), 1u);
    EXPECT_EQ(g().peek32(kHead), scene.pod_of(single, 0, 0));
    EXPECT_EQ(g().peek32(scene.pod_of(single, 0, 0) + 4), scene.pod_of(grp, 0, 0));
}

TEST_F(ModelGroups, LevelPastTheLastLinksTheCoarsest) {
    const uint32_t one_level = scene.simple_group(1, {2});
    EXPECT_EQ(call(kAddGroup, {one_level, 3, kHead}), 2u);
    EXPECT_EQ(g().peek32(kHead), scene.pod_of(one_level, 0, 0));

    const uint32_t three = scene.simple_group(1, {4, 3, 2});
    g().poke32(kHead, 0);
    EXPECT_EQ(call(kAddGroup, {three, 0xffffffffu, kHead}), 2u);  // compared unsigned
    EXPECT_EQ(g().peek32(kHead), scene.pod_of(three, 2, 0));
    EXPECT_EQ(g().peek32(scene.pod_of(three, 2, 1) + 4), 0u);
}

TEST_F(ModelGroups, NothingToLinkLeavesTheList) {
    g().poke32(kHead, kOldPod);
    const uint32_t no_pods = scene.group(1, {{scene.pods(1), 0, 0}});
    const uint32_t no_levels = scene.group(1, {});
    for (uint32_t grp : {0u, no_pods, no_levels}) {
        EXPECT_EQ(call(kAddGroup, {grp, 0, kHead}), 0u) << grp;
        EXPECT_EQ(g().peek32(kHead), kOldPod);
    }
    EXPECT_EQ(g().peek32(g().peek32(no_pods + 36) + 4), 0u);
}

TEST_F(ModelGroups, FindsTheFirstGroupOfATypeByItsLowSixBits) {
    const uint32_t a = scene.simple_group(0x4102, {1});  // type 2 with hide flags
    const uint32_t b = scene.simple_group(0x48, {1});    // type 8, bit 6 set
    const uint32_t c = scene.simple_group(8, {1});
    g().poke32(a + 4, b);
    g().poke32(b + 4, c);
    EXPECT_EQ(call(kFindFirstPodOfType, {a, 8}), scene.pod_of(b, 0, 0));
    EXPECT_EQ(call(kFindFirstPodOfType, {a, 2}), scene.pod_of(a, 0, 0));
    EXPECT_EQ(call(kFindFirstPodOfType, {a, 5}), 0u);
    EXPECT_EQ(call(kFindFirstPodOfType, {0, 8}), 0u);
}

TEST_F(ModelGroups, AddingToAWorldListSetsTheWholeTypeWord) {
    const uint32_t first = scene.simple_group(1, {1});
    const uint32_t obj = scene.simple_group(0xff0003, {1});
    g().poke32(kHead, first);
    call(kAddBBoxToWorld, {kHead, obj, 2});
    EXPECT_EQ(g().peek32(kHead), obj);
    EXPECT_EQ(g().peek32(obj + 0), 2u);
    EXPECT_EQ(g().peek32(obj + 4), first);
}

TEST_F(ModelGroups, NewMatricesAreDistinctCopiesOfTheTemplate) {
    g().poke32(kAllocName, 0x1234);
    g().poke_f32(scene_image::kMatrixTemplate + 40, 7.5f);
    const uint32_t m1 = call(kNewMatrix, {});
    const uint32_t m2 = call(kNewMatrix, {});
    EXPECT_NE(m1, 0u);
    EXPECT_NE(m1, m2);
    for (uint32_t k = 0; k < 12; ++k) {
        EXPECT_EQ(g().peek32(m1 + 4 * k), g().peek32(scene_image::kMatrixTemplate + 4 * k)) << k;
        EXPECT_EQ(g().peek32(m2 + 4 * k), g().peek32(scene_image::kMatrixTemplate + 4 * k)) << k;
    }
    EXPECT_EQ(g().peek32(kAllocName), 0x1234u);
    EXPECT_EQ(allocations, (std::vector<uint32_t>{48, 48}));
    // The car-simulation form allocates the same way.
    EXPECT_EQ(call(kMyAllocCarsim, {100, 0}), m2 + 48);
    EXPECT_EQ(allocations.back(), 100u);
    // The allocation carries the routine's own name while it runs.
    bed.fake(tessel::game::shell::kMemAlloc, [this](PPCContext* c) {
        EXPECT_EQ(g().peek32(kAllocName), 0x124f06u);
        c->r[3] = zone.alloc(c->r[3]);
    });
    call(kNewMatrix, {});
}

TEST_F(ModelGroups, IdentityTestComparesFloatValues) {
    const uint32_t m = scene.matrix();
    // Its copy of the reference is twelve words at +8 of its 64-byte frame:
    // the frame's word after them is left alone.
    const uint32_t after_copy = bed.ctx()->r[1] - 64 + 8 + 48;
    g().poke32(after_copy, 0x77777777u);
    EXPECT_EQ(call(kIsIdentity, {m}), 1u);
    EXPECT_EQ(g().peek32(after_copy), 0x77777777u);
    g().poke_f32(m + 36, -0.0f);  // -0 equals +0
    EXPECT_EQ(call(kIsIdentity, {m}), 1u);
    // Only the twelve floats: the word after them is not compared.
    g().poke_f32(m + 48, 12345.0f);
    EXPECT_EQ(call(kIsIdentity, {m}), 1u);
    // Any one of the twelve floats differing, the first and the last included.
    for (uint32_t k = 0; k < 12; ++k) {
        const uint32_t other = scene.matrix();
        g().poke_f32(other + 4 * k, g().peek_f32(other + 4 * k) + 0.5f);
        EXPECT_EQ(call(kIsIdentity, {other}), 0u) << k;
    }
    g().poke_f32(m + 44, 1e-7f);
    EXPECT_EQ(call(kIsIdentity, {m}), 0u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    g().poke_f32(m + 44, nan);
    g().poke_f32(scene_image::kReferenceMatrix + 44, nan);  // the same NaN on both sides
    EXPECT_EQ(call(kIsIdentity, {m}), 0u);
    // The reference is read afresh at each call, its last float too.
    g().poke_f32(m + 44, 2.0f);
    g().poke_f32(scene_image::kReferenceMatrix + 44, 2.0f);
    EXPECT_EQ(call(kIsIdentity, {m}), 1u);
}

TEST_F(ModelGroups, EmptyRoutines) {
    bed.ctx()->r[3] = 99;
    EXPECT_EQ(call(kParseFile, {}), 0u);
    for (uint32_t fn : {0x124de8u, 0x124df4u, 0x125c48u}) {
        call(fn, {kHead});
        EXPECT_EQ(bed.log().size(), 0u);
    }
}

}  // namespace
