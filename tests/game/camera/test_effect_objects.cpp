// The effect object pool: initialisation (templates, pool, wheel yaw), a
// failed allocation, spawning from the free list and recycling the oldest,
// the per-frame pass ending objects, the draw list and the random value.
#include "effects_fixture.h"
#include "game/draw3d/merc.h"
#include "support/isolated_scenario.h"

namespace {
using namespace effectstest;

class EffectObjects : public EffectsTest {
protected:
    // A physics routine at a guest address answering, per object, from keep.
    static constexpr uint32_t kPhysics = 0x140000;
    void install_physics() {
        bed.fake(kPhysics, [this](PPCContext* c) {
            passed.push_back(c->r[3]);
            c->r[3] = ends.count(c->r[3]) ? 0 : 1;
        });
    }
    uint32_t spawn(uint32_t list, float x = 1, uint32_t templ = 0) {
        const uint32_t o = call(kMakeThing, {floats({x, 2, 3}), floats({4, 5, 6}), templ ? templ : spark_pod, list});
        if (o != 0) g().poke32(o + 76, kPhysics);
        return o;
    }
    std::set<uint32_t> ends;
    std::vector<uint32_t> passed;
};

TEST_F(EffectObjects, AFreshPool) {
    for (uint32_t k = 12; k < 60; k += 4) g().poke_f32(colours + k, static_cast<float>(k));
    g().poke32(0x17cf00, 0x124f06);
    init(100);
    ASSERT_EQ(zone.sizes, (std::vector<uint32_t>{8000, 3600, 4800}));
    const uint32_t objects = zone.blocks()[0].addr, pods = zone.blocks()[1].addr, matrices = zone.blocks()[2].addr;
    const auto free = chain(kFreeList);
    ASSERT_EQ(free.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(free[i], objects + kObjectSize * i);
        ASSERT_EQ(pod_of(free[i]), pods + 36 * i);
        ASSERT_EQ(matrix_of(free[i]), matrices + 48 * i);
        ASSERT_EQ(rows(matrix_of(free[i])), rows(kMatrixTemplate));
    }
    // The templates: three recoloured copies and the base recoloured in place.
    const auto recolours = bed.calls_to(kRecolor);
    ASSERT_EQ(recolours.size(), 4u);
    const uint32_t slots[4] = {24, 36, 48, 12}, copies[4] = {1, 1, 1, 0};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recolours[i].r(3), base_pod);
        EXPECT_EQ(recolours[i].r(4), colours + slots[i]);
        EXPECT_EQ(recolours[i].r(5), copies[i]);
    }
    EXPECT_EQ(g().peek32(g().peek32(kDustPodB)), 0x100u);
    EXPECT_NE(g().peek32(kDustPodB), base_pod);
    EXPECT_NE(g().peek32(kDustPodA), g().peek32(kDustPodB));
    EXPECT_NE(g().peek32(kDustPodC), g().peek32(kDustPodA));
    EXPECT_EQ(g().peek32(kSmokePod), base_pod);
    EXPECT_EQ(g().peek32(kSparkPod), spark_pod);
    EXPECT_EQ(g().peek32(kExhaustPod), exhaust_pod);
    EXPECT_EQ(g().peek32(kExplosionPod), explosion_pod);
    EXPECT_EQ(g().peek32(0x17cf00), 0u);
    EXPECT_EQ(g().peek_f32(kWheelYaw), 0.0f);  // no wheel prop: left alone

    // The first spawn takes object 0: the template's pod bound to object 0's matrix.
    const uint32_t o = spawn(kPuffList, 7);
    EXPECT_EQ(o, objects);
    EXPECT_EQ(chain(kPuffList), std::vector<uint32_t>{objects});
    EXPECT_EQ(g().peek32(kFreeList), objects + kObjectSize);
    EXPECT_EQ(g().peek32(pod_of(o)), 0x200u);
    EXPECT_EQ(g().peek32(pod_of(o) + 32), g().peek32(spark_pod + 32));
    EXPECT_EQ(matrix_of(o), matrices);
    EXPECT_EQ(position(matrices), (std::array<float, 3>{7, 2, 3}));
    EXPECT_EQ(g().peek_f32(o + 8), 4.0f);
    EXPECT_EQ(g().peek_f32(o + 16), 6.0f);
    // Three position words only: the next object's matrix is untouched.
    EXPECT_EQ(rows(matrices + 48), rows(kMatrixTemplate));
}

TEST_F(EffectObjects, TheWheelPropsYawIsMeasuredAtInit) {
    const uint32_t group = heap.alloc(48), pods = heap.alloc(72), m = matrix();
    const uint32_t wheel_pod = pods + 36;
    g().poke32(group + 36, wheel_pod);
    g().poke32(wheel_pod + 20, m);
    g().poke_f32(m + 24, std::sin(0.7f));
    g().poke_f32(m + 32, std::cos(0.7f));
    g().poke32(track + 132, group);
    init(4);
    EXPECT_NEAR(g().peek_f32(kWheelYaw), 0.7f, 1e-6f);
    EXPECT_EQ(g().peek32(wheel_pod - 16), m);  // the record before the pod points at its matrix
}

TEST_F(EffectObjects, AFailedAllocationLeavesAnEmptyPool) {
    for (uint32_t fail : {1u, 2u, 3u}) {
        zone.restart(zone.next() + 0x10000);
        zone.count = 0;
        zone.fail_at = fail;
        g().poke32(kFreeList, 0x1234);
        init(10);
        EXPECT_EQ(g().peek32(kFreeList), 0u) << fail;
        // Nothing written through the blocks that were had.
        for (const auto& b : zone.blocks())
            for (uint32_t k = 0; k < b.size; k += 4) ASSERT_EQ(g().peek32(b.addr + k), 0u) << fail;
        EXPECT_EQ(spawn(kPuffList), 0u);
        EXPECT_EQ(g().peek32(kPuffList), 0u);
    }
}

// A pool that found no memory says so with the count it wanted, four times
// a process at most (a pool of none says nothing). Its own process: the
// count of lines is per process.
TEST_F(EffectObjects, NoMemoryIsReportedUpToItsCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        ::testing::internal::CaptureStderr();
        for (uint32_t count : {0u, 10u, 11u, 12u, 13u, 14u}) {
            zone.restart(zone.next() + 0x10000);
            zone.count = 0;
            zone.fail_at = 2;
            init(count);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::string want;
        for (uint32_t count = 10; count <= 13; ++count)
            want += "[effects] no memory for " + std::to_string(count) +
                    " effect objects: the race runs without effects\n";
        CHECK_THAT(c, err == want);
        if (err != want) std::fprintf(stderr, "got:\n%s", err.c_str());
    });
}

TEST_F(EffectObjects, AnExhaustedPoolRecyclesTheOldest) {
    install_physics();
    init(3);
    const uint32_t a = spawn(kPuffList, 1), b = spawn(kPuffList, 2), c = spawn(kPuffList, 3);
    ASSERT_EQ(chain(kPuffList), (std::vector<uint32_t>{c, b, a}));
    set_rows(matrix_of(a), {0, 1, 0, -1, 0, 0, 0, 0, 1, 1, 2, 3});
    const uint32_t d = spawn(kPuffList, 9, explosion_pod);
    EXPECT_EQ(d, a);
    EXPECT_EQ(chain(kPuffList), (std::vector<uint32_t>{a, c, b}));
    EXPECT_EQ(g().peek32(pod_of(a)), 0x400u);
    EXPECT_EQ(rows(matrix_of(a)), (Rows{0, 1, 0, -1, 0, 0, 0, 0, 1, 9, 2, 3}));  // its rotation kept
    // A list of one (b, moved to the spark list) or of none: no object, nothing changes.
    EXPECT_EQ(g().peek32(kFreeList), 0u);
    g().poke32(c, 0);
    g().poke32(kSparkList, b);
    EXPECT_EQ(spawn(kSparkList), 0u);
    EXPECT_EQ(spawn(kExplosionList), 0u);
    EXPECT_EQ(chain(kSparkList), std::vector<uint32_t>{b});
    EXPECT_EQ(chain(kPuffList), (std::vector<uint32_t>{a, c}));
    EXPECT_EQ(g().peek32(kExplosionList), 0u);
    EXPECT_EQ(g().peek32(kFreeList), 0u);
}

TEST_F(EffectObjects, ThePerFramePassEndsObjects) {
    install_physics();
    struct Case {
        std::vector<uint32_t> end;          // indexes of the list (head first) that end
        std::vector<uint32_t> list, freed;  // the list after, and the free list's head part
    } cases[] = {
        {{0}, {1, 2, 3}, {0}},
        {{3}, {0, 1, 2}, {3}},
        {{1, 2}, {0, 3}, {2, 1}},  // the later one ends up at the free list's head
        {{}, {0, 1, 2, 3}, {}},
        {{0, 1, 2, 3}, {}, {3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        g().poke32(kPuffList, 0);
        init(6);
        std::vector<uint32_t> objs(4);
        for (uint32_t i = 0; i < 4; ++i) objs[3 - i] = spawn(kPuffList);
        const uint32_t spare = g().peek32(kFreeList);
        ends.clear();
        passed.clear();
        for (uint32_t i : c.end) ends.insert(objs[i]);
        call(kIterate, {});
        EXPECT_EQ(passed, objs);  // every object once, head first
        std::vector<uint32_t> list, freed;
        for (uint32_t i : c.list) list.push_back(objs[i]);
        for (uint32_t i : c.freed) freed.push_back(objs[i]);
        freed.push_back(spare);
        EXPECT_EQ(chain(kPuffList), list);
        auto free = chain(kFreeList);
        free.resize(freed.size());
        EXPECT_EQ(free, freed);
    }
}

TEST_F(EffectObjects, TheDrawList) {
    init(8);
    const uint32_t first = heap.alloc(4), last = heap.alloc(4);
    // M_Sort stand-in: records the chain it is given and reverses it.
    std::vector<uint32_t> given;
    bed.fake(tessel::game::merc::kMSort, [this, &given](PPCContext* c) {
        given.clear();
        for (uint32_t p = c->r[4]; p != 0 && given.size() < 100; p = g().peek32(p + 4)) given.push_back(p);
        uint32_t head = 0;
        for (uint32_t p : given) {
            g().poke32(p + 4, head);
            head = p;
        }
        if (c->r[5] != 0) g().poke32(c->r[5], given.empty() ? 0 : given.front());
        c->r[3] = head;
    });
    // Empty: both words 0, count 0, nothing sorted.
    g().poke32(first, 0x55);
    g().poke32(last, 0x66);
    EXPECT_EQ(call(kThread, {first, last, 0}), 0u);
    EXPECT_EQ(g().peek32(first), 0u);
    EXPECT_EQ(g().peek32(last), 0u);
    EXPECT_TRUE(bed.calls_to(tessel::game::merc::kMSort).empty());
    const uint32_t one = spawn(kSparkList);
    g().poke32(pod_of(one) + 4, 0x77);
    EXPECT_EQ(call(kThread, {first, last, one}), 1u);
    EXPECT_EQ(g().peek32(first), pod_of(one));
    EXPECT_EQ(g().peek32(last), pod_of(one));
    EXPECT_EQ(g().peek32(pod_of(one) + 4), 0u);
    for (uint32_t i = 0; i < 4; ++i) spawn(kSparkList);
    const auto objs = chain(kSparkList);
    EXPECT_EQ(bed.calls_to(tessel::game::merc::kMSort).back().r(3), 1u);
    EXPECT_EQ(call(kThread, {first, last, objs.front()}), 5u);
    std::vector<uint32_t> pods;
    for (uint32_t o : objs) pods.push_back(pod_of(o));
    EXPECT_EQ(given, pods);  // threaded in list order
    EXPECT_EQ(bed.calls_to(tessel::game::merc::kMSort).back().r(3), 5u);
    EXPECT_EQ(g().peek32(first), pods.back());  // as the sort left them
    EXPECT_EQ(g().peek32(last), pods.front());
    EXPECT_EQ(chain(kSparkList), objs);  // the objects' own order stays
}

TEST_F(EffectObjects, RandomValues) {
    struct Case {
        uint32_t rand;
        float range, want;
    } cases[] = {
        {0x5678, 0, 0},
        {0x7fff0001, 65536, 1},        // only the low 16 bits
        {0x8000, 3, 1.5f},
        {0xffff, 1, 65535.0f / 65536},
    };
    for (const Case& c : cases) {
        rands = {c.rand};
        call(kRandf, {}, {c.range});
        EXPECT_EQ(bed.ctx()->f[1], c.want) << c.rand;
    }
}

}  // namespace
