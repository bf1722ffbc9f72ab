// Car models: building, cloning, rebuilding and the transparent car.
#include <set>

#include "scene_fixture.h"

namespace {
using namespace scenetest;

constexpr uint32_t kCloneGroup = 0x12542c, kBuildCar = 0x125508, kRebuildCar = 0x12566c, kCarTransparent = 0x1237e0;

class CarModels : public SceneTest {
protected:
    uint32_t word(uint32_t a) { return g().peek32(a); }
    uint32_t matrices_made() {
        uint32_t n = 0;
        for (uint32_t s : allocations) n += s == 48;
        return n;
    }
};

TEST_F(CarModels, TwoCarsOfOneRowShareOnlyTheirTextures) {
    const CarModelData d = scene.car_data(2);
    g().poke32(kAllocName, 0x777);
    allocations.clear();
    alloc_names.clear();
    const uint32_t a = call(kBuildCar, {1, 1, 2, 3});
    EXPECT_EQ(word(kAllocName), 0u);
    // The car's record goes by the car's name, clones and matrices by
    // theirs: nothing is allocated under the name the word held before.
    ASSERT_EQ(alloc_names.size(), allocations.size());
    ASSERT_GE(allocations.size(), 2u);
    EXPECT_EQ(allocations[1], 120u) << "the car, after its body matrix";
    EXPECT_EQ(alloc_names[1], 0x125c5au);
    EXPECT_EQ(std::set<uint32_t>(alloc_names.begin(), alloc_names.end()),
              (std::set<uint32_t>{0x124f06, 0x125c54, 0x125c5a}));
    EXPECT_EQ(matrices_made(), 13u);  // body, 4 wheels, 4 placements, 4 tire planes
    const uint32_t b = call(kBuildCar, {1, 1, 2, 3});

    for (uint32_t car : {a, b}) {
        const uint32_t body = word(car + 16);
        EXPECT_NE(body, d.body[1][1]);
        EXPECT_EQ(word(car + 0), 2u);
        EXPECT_EQ(word(car + 4), word(d.body[1][1] + 4));  // next as loaded
        EXPECT_EQ(word(car + 8), word(body + 8));
        EXPECT_EQ(word(car + 8), word(d.body[1][1] + 8));
        EXPECT_EQ(word(car + 12), word(body + 16));
        EXPECT_EQ(word(body + 12), word(body + 16));
        EXPECT_NE(word(car + 20), 0u);
        EXPECT_EQ(word(word(car + 20) + 16), word(body + 16));  // the alternate on the body matrix
        EXPECT_EQ(word(car + 28), 0u);
        EXPECT_EQ(word(car + 72), d.texture_sets[2]);
        EXPECT_EQ(word(car + 76), d.texture_sets[3]);
        EXPECT_EQ(word(car + 80), 0u);
        EXPECT_EQ(word(car + 84), 1u);
        // Every body pod on the body matrix; the pods' other words shared.
        for (uint32_t k = 0; k < kBodyPods; ++k) {
            const uint32_t pod = scene.pod_of(body, 0, k), src = scene.pod_of(d.body[1][1], 0, k);
            EXPECT_EQ(word(pod + 20), word(body + 16));
            EXPECT_EQ(word(pod + 12), word(src + 12));
            EXPECT_EQ(word(pod + 16), word(src + 16));
        }
        // Wheels: own groups and matrices; the tire plane has its own.
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t wheel = word(car + 32 + 4 * w);
            EXPECT_NE(wheel, d.wheel_group);
            const uint32_t m = word(wheel + 16);
            EXPECT_EQ(word(scene.pod_of(wheel, 0, 0) + 20), m);
            EXPECT_NE(word(scene.pod_of(wheel, 0, 1) + 20), m);
            EXPECT_NE(word(scene.pod_of(wheel, 0, 1) + 20), 0u);
            EXPECT_NE(word(car + 48 + 4 * w), 0u);
        }
    }
    std::set<uint32_t> distinct;
    for (uint32_t car : {a, b}) {
        distinct.insert({word(car + 16), word(word(car + 16) + 36), word(car + 12)});
        for (uint32_t w = 0; w < 4; ++w) distinct.insert({word(car + 32 + 4 * w), word(car + 48 + 4 * w)});
    }
    EXPECT_EQ(distinct.size(), 22u);
    EXPECT_EQ(word(scene.pod_of(word(a + 16), 0, 3) + 12), word(scene.pod_of(word(b + 16), 0, 3) + 12));
}

// The car takes the body group's first four words only: its body pointer
// stays, even where the matrices live far from the groups.
TEST_F(CarModels, TheCarKeepsItsBodyPointer) {
    constexpr uint32_t kNewMatrix = 0x123b6c;
    scene.car_data(2);
    std::vector<uint32_t> matrices;
    bed.fake(kNewMatrix, [&](PPCContext* c) {
        c->r[3] = data_heap.alloc(48);
        matrices.push_back(c->r[3]);
    });
    const uint32_t car = call(kBuildCar, {1, 1, 2, 3});
    ASSERT_FALSE(matrices.empty());
    const uint32_t body = word(car + 16);
    EXPECT_EQ(word(body + 16), matrices[0]) << std::hex << body;
    EXPECT_EQ(word(car + 12), matrices[0]);
    EXPECT_EQ(word(car + 8), word(body + 8));
    // The words the build does not set start cleared: wheel angles, body
    // switch level, skid marks, shadow, visual block, draw flags.
    for (uint32_t off : {64u, 68u, 88u, 92u, 96u, 100u, 104u, 108u, 112u, 116u}) EXPECT_EQ(word(car + off), 0u) << off;
}

TEST_F(CarModels, AOnePodWheelGetsNoTirePlane) {
    const CarModelData d = scene.car_data(1, false);
    const uint32_t car = call(kBuildCar, {0, 0, 0, 5});
    EXPECT_EQ(matrices_made(), 9u);
    EXPECT_EQ(word(car + 20), 0u);  // no alternate body
    EXPECT_EQ(word(car + 76), d.texture_sets[5]);
    const uint32_t wheel = word(car + 32);
    EXPECT_EQ(word(scene.pod_of(wheel, 0, 0) + 20), word(wheel + 16));
}

TEST_F(CarModels, CloningCopiesGroupAndPodsOnly) {
    g().poke32(kAllocName, 0x555);
    EXPECT_EQ(call(kCloneGroup, {0, 0x3f1000}), 0u);
    EXPECT_EQ(word(kAllocName), 0x555u);
    EXPECT_TRUE(allocations.empty());

    const uint32_t src = scene.simple_group(5, {3, 2}, 0x100000);
    const uint32_t n = call(kCloneGroup, {src, 0x3f1000});
    EXPECT_EQ(word(kAllocName), 0x555u);
    EXPECT_EQ(allocations, (std::vector<uint32_t>{76, 108, 72}));
    EXPECT_EQ(alloc_names, std::vector<uint32_t>(3, 0x125c54u)) << "made under the clone's name";
    EXPECT_EQ(word(n + 0), 5u);
    EXPECT_EQ(word(n + 12), 0x3f1000u);
    EXPECT_EQ(word(n + 16), 0x3f1000u);
    for (uint32_t l = 0; l < 2; ++l) {
        EXPECT_NE(word(n + 36 + 12 * l), word(src + 36 + 12 * l));
        for (uint32_t k = 0; k < (l == 0 ? 3u : 2u); ++k) {
            const uint32_t p = scene.pod_of(n, l, k), q = scene.pod_of(src, l, k);
            for (uint32_t off = 0; off < 36; off += 4)
                EXPECT_EQ(word(p + off), off == 20 ? 0x3f1000u : word(q + off)) << off;
        }
    }
}

TEST_F(CarModels, RebuildingPutsTheSharedGroupsOnTheCarsMatrix) {
    const CarModelData d = scene.car_data(2);
    const uint32_t car = call(kBuildCar, {1, 0, 0, 1});  // rebuilt from row 1 to row 2
    const uint32_t m = word(word(car + 16) + 16);
    const uint32_t wheel0 = word(car + 32);
    g().poke32(car + 80, d.texture_sets[4]);
    g().poke32(car + 12, 0x3f8000);  // the matrix comes from the old body's group
    call(kRebuildCar, {car, 2, 0, 3, 4});
    EXPECT_EQ(word(car + 16), d.body[2][0]);
    EXPECT_EQ(word(car + 20), d.alt[2][0]);
    for (uint32_t grp : {d.body[2][0], d.alt[2][0]}) {
        EXPECT_EQ(word(grp + 12), m);
        EXPECT_EQ(word(grp + 16), m);
        EXPECT_EQ(word(scene.pod_of(grp, 0, 0) + 20), m);
    }
    EXPECT_EQ(word(car + 12), m);
    EXPECT_EQ(word(car + 80), 0u);
    EXPECT_EQ(word(car + 72), d.texture_sets[3]);
    EXPECT_EQ(word(car + 76), d.texture_sets[4]);
    EXPECT_EQ(word(car + 84), 2u);
    EXPECT_EQ(word(car + 32), wheel0);
    // Once more with the same row: the shared group's words and pods again
    // on this car's matrix.
    g().poke32(d.body[2][0] + 12, 0x3f9000);
    g().poke32(scene.pod_of(d.body[2][0], 1, 1) + 20, 0x3f9000);
    g().poke32(car + 80, d.texture_sets[1]);
    call(kRebuildCar, {car, 2, 0, 3, 4});
    EXPECT_EQ(word(d.body[2][0] + 12), m);
    EXPECT_EQ(word(d.body[2][0] + 16), m);
    EXPECT_EQ(word(scene.pod_of(d.body[2][0], 1, 1) + 20), m);
    EXPECT_EQ(word(car + 80), 0u);
    // A car without a body keeps its own matrix.
    g().poke32(car + 16, 0);
    g().poke32(car + 12, 0x3f8000);
    call(kRebuildCar, {car, 2, 0, 3, 4});
    EXPECT_EQ(word(d.body[2][0] + 12), 0x3f8000u);
    EXPECT_EQ(word(d.body[2][0] + 16), 0x3f8000u);
    EXPECT_EQ(word(car + 12), 0x3f8000u);
}

TEST_F(CarModels, TheGhostCarGoesTransparent) {
    scene.car_data(2);
    const uint32_t car = call(kBuildCar, {0, 1, 0, 0});
    bed.log_rows();
    bed.clear_log();
    call(kCarTransparent, {car});
    // One call site per group, 16 bytes apart.
    std::vector<uint32_t> returns;
    for (const auto& r : bed.calls_to(tessel::game::scene::kMsAssignProperty)) returns.push_back(r.lr);
    EXPECT_EQ(returns, (std::vector<uint32_t>{0x23804, 0x23814, 0x23824, 0x23834, 0x23844, 0x23854}));
    for (uint32_t off : {16u, 20u, 32u, 36u, 40u, 44u}) {
        const uint32_t pod = scene.pod_of(word(car + off), 0, 0);
        EXPECT_TRUE(word(pod + 8) == 0x10203cu || word(pod + 8) == 0x101d54u) << off;
        EXPECT_EQ(g().peek_f32(word(pod + 32) + 12), scene_image::kTransparencyValue);
    }
}

}  // namespace
