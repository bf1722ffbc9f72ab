// Building and deleting a full-model car from the synthetic set-up.
#include <cmath>
#include <limits>
#include <vector>

#include "car_fixture.h"
#include "support/unguarded_call.h"

namespace car_test {
namespace {

constexpr uint32_t kCreateCar = fn(0x3d8c4), kDeleteCar = fn(0x3d540);
constexpr uint32_t kTirefn = fn(0x40e08), kBrakefn = fn(0x416b8), kMountfn = fn(0x41ad8), kArbarfn = fn(0x421ac);

class CarBuild : public CarTest {
protected:
    CarBuild() { data.stub_part_setups(); }
    uint32_t build() {
        ctx()->r[3] = data.simcomm;
        const RunResult r = bed.run(kCreateCar);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return ctx()->r[3];
    }
    // The force functions and other objects of an object's connections, in
    // list order.
    std::vector<std::pair<uint32_t, uint32_t>> connections(uint32_t o) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t n = w(o + 476); n != 0; n = w(n + 60)) out.emplace_back(w(n), w(n + 4));
        return out;
    }
};

TEST_F(CarBuild, BuildsTheCarRecordObjectTreeAndConnections) {
    const uint32_t car = build();
    ASSERT_NE(car, 0u);
    const uint32_t s = data.setup, chassis = w(car);

    // The chassis under the root, the wheels under it reading 0, 1, 2, 3.
    EXPECT_EQ(w(data.root + 464), chassis);
    uint32_t child = w(chassis + 464);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(child, w(car + 4 + 4 * i)) << "wheel " << i;
        EXPECT_EQ(g().peek_string(child + 552), "wheel" + std::to_string(i));
        child = w(child + 472);
    }
    EXPECT_EQ(child, 0u);
    EXPECT_EQ(g().peek_string(chassis + 552), "player car");

    // Record fields.
    EXPECT_EQ(w(car + 1064), s);
    EXPECT_EQ(w(car + 4908), data.simcomm);
    EXPECT_EQ(w(car + 4876), w(s + 484));
    EXPECT_EQ(w(car + 4924), 0u);
    EXPECT_EQ(g().peek8(car + 4928), 0u);
    for (uint32_t i = 0; i < 189; ++i) ASSERT_EQ(w(car + 52 + 4 * i), w(data.engine_block + 4 * i)) << i;
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(w(car + 808 + 4 * i), w(data.transmission_block + 4 * i)) << i;

    // The chassis.
    EXPECT_EQ(w(chassis + 312), w(s));
    expect_bits(f(chassis + 316), k(0x13eba4) / f(s), "inv_mass");
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(w(chassis + 320 + 4 * i), w(s + 4 + 4 * i));
        EXPECT_EQ(w(chassis + 72 + 4 * i), w(s + 448 + 4 * i));
    }
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(w(chassis + 180 + 4 * i), w(s + 424 + 4 * i));
    EXPECT_EQ(w(chassis + 412), 1u);
    EXPECT_EQ(w(chassis + 408), 1u) << "halted until the first GO";
    EXPECT_EQ(w(chassis + 540), bits_from_f32(k(0x13eba8)));
    EXPECT_EQ(w(chassis + 544), 1u);
    EXPECT_EQ(w(chassis + 548), 0x1234u);
    // All five bodies start with the set-up velocity, and no acceleration.
    for (uint32_t o : {chassis, w(car + 4), w(car + 8), w(car + 12), w(car + 16)}) {
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(w(o + 4 * i), w(s + 436 + 4 * i));
        EXPECT_TRUE(g().all_zero(o + 12, 12));
    }

    // Connections in add order: tire, brake (and the bar on wheels 0 and
    // 2) on each wheel; the four mounts on the chassis.
    const uint32_t w0 = w(car + 4), w1 = w(car + 8), w2 = w(car + 12), w3 = w(car + 16);
    using C = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(connections(w0), (C{{kTirefn, 0}, {kBrakefn, 0}, {kArbarfn, w1}}));
    EXPECT_EQ(connections(w1), (C{{kTirefn, 0}, {kBrakefn, 0}}));
    EXPECT_EQ(connections(w2), (C{{kTirefn, 0}, {kBrakefn, 0}, {kArbarfn, w3}}));
    EXPECT_EQ(connections(w3), (C{{kTirefn, 0}, {kBrakefn, 0}}));
    EXPECT_EQ(connections(chassis), (C{{kMountfn, w0}, {kMountfn, w1}, {kMountfn, w2}, {kMountfn, w3}}));
    const uint32_t bar = w(w(w(w0 + 476) + 60) + 60);
    EXPECT_EQ(w(bar + 16), w(s + 136));
    EXPECT_EQ(w(bar + 20), w(s + 140));
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t wheel = w(car + 4 + 4 * i);
        EXPECT_EQ(w(car + 20 + 4 * i), w(w(wheel + 476) + 8)) << "tire " << i;
        EXPECT_EQ(w(car + 36 + 4 * i), w(w(w(wheel + 476) + 60) + 8)) << "brake " << i;
    }

    // The other parts' set-ups, with their arguments.
    ASSERT_EQ(bed.calls_to(fn(0x482e4)).size(), 1u);
    EXPECT_EQ(bed.calls_to(fn(0x482e4))[0].r(3), car + 52);
    ASSERT_EQ(bed.calls_to(fn(0x48760)).size(), 1u);
    EXPECT_EQ(bed.calls_to(fn(0x48760))[0].r(3), car);
    EXPECT_EQ(bed.calls_to(fn(0x48760))[0].f1, data.dt);
    EXPECT_EQ(bed.calls_to(fn(0x4998c))[0].r(3), car);
    EXPECT_EQ(bed.calls_to(fn(0x4185c))[0].r(4), s);
    EXPECT_EQ(bed.calls_to(fn(0x3d71c))[0].r(4), s);
    ASSERT_EQ(bed.calls_to(fn(0x3fa8c)).size(), 1u);
    EXPECT_EQ(bed.calls_to(fn(0x3fa8c))[0].r(3), chassis);
}

// A bar exists when its stiffness differs from the image's no-bar mark (a
// NaN differs).
TEST_F(CarBuild, AntiRollBarsFollowTheNoBarMark) {
    const float none = k(0x13ebac), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float front, rear;
        bool front_bar, rear_bar;
    } cases[] = {{5000.0f, 3000.0f, true, true}, {5000.0f, none, true, false}, {none, none, false, false},
                 {nan, none, true, false}};
    for (const Case& c : cases) {
        g().poke_f32(data.setup + 136, c.front);
        g().poke_f32(data.setup + 144, c.rear);
        const uint32_t car = build();
        EXPECT_EQ(connections(w(car + 4)).size(), c.front_bar ? 3u : 2u) << c.front;
        EXPECT_EQ(connections(w(car + 12)).size(), c.rear_bar ? 3u : 2u) << c.rear;
    }
}

TEST_F(CarBuild, AllocationFailuresPuntWithTheirMessage) {
    struct Case {
        uint32_t fake_at;
        int succeed_first;  // calls that still succeed
        const char* message;
    } cases[] = {
        {fn(0x757d4), 0, "no memory for car"},
        {fn(0x3ed58), 0, "no simobject"},
        {fn(0x3ed58), 3, "no simobject"},
        {fn(0x3ec44), 0, "no wheel connection"},
        {fn(0x3ec44), 12, "no anti-roll bar"},
    };
    for (const Case& c : cases) {
        // Every fake of the previous case is replaced before this run.
        CarData fresh(bed, 0x800000u);
        fresh.install_object_fakes();
        fresh.stub_part_setups();
        int left = c.succeed_first;
        bed.fake(fn(0x757d4), [&](PPCContext* x) { x->r[3] = fresh.block(x->r[3]); });
        bed.fake(c.fake_at, [&, at = c.fake_at](PPCContext* x) {
            if (left-- <= 0)
                x->r[3] = 0;
            else if (at == fn(0x3ed58))
                x->r[3] = fresh.new_object(x->r[3]);
            else
                x->r[3] = fresh.new_node(x->r[3], x->r[4]);
        });
        bed.clear_printed();
        ctx()->r[3] = fresh.simcomm;
        const RunResult r = bed.run(kCreateCar);
        EXPECT_TRUE(r.exited) << c.message;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(bed.printed().find(c.message), std::string::npos) << bed.printed();
    }
}

// Without an exit guard the punt comes back: the build then stops at the
// failed allocation, asks for no further object and returns no car.
TEST_F(CarBuild, WithoutAGuardAFailedObjectEndsTheBuild) {
    for (int succeed_first : {0, 3}) {
        SCOPED_TRACE(succeed_first);
        CarData fresh(bed, 0x800000u);
        fresh.install_object_fakes();
        fresh.stub_part_setups();
        int left = succeed_first;
        bed.fake(fn(0x757d4), [&](PPCContext* x) { x->r[3] = fresh.block(x->r[3]); });
        bed.fake(fn(0x3ed58), [&](PPCContext* x) { x->r[3] = left-- <= 0 ? 0 : fresh.new_object(x->r[3]); });
        bed.sync();
        bed.clear_log();
        PPCContext c = *ctx();
        c.r[3] = fresh.simcomm;
        testing::internal::CaptureStderr();
        const UnguardedCall r = call_unguarded(c, kCreateCar);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.host_return, 0u);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(c.r[3], 0u);
        EXPECT_EQ(bed.calls_to(fn(0x3ed58)).size(), static_cast<size_t>(succeed_first + 1));
        EXPECT_TRUE(g().all_zero(0, 0x1000)) << "nothing written through a null object";
    }
}

TEST_F(CarBuild, DeleteFreesTheTreeAndTheRecordAndANewInitStartsFresh) {
    const uint32_t car = build();
    const uint32_t chassis = w(car);
    g().poke8(car + 4929, 1);
    g().poke_f32(car + 4912, 5.0f);
    g().poke_f32(car + 800, 300.0f);
    bed.fake(fn(0x74bf4));
    ctx()->r[3] = car;
    run_ok(kDeleteCar);
    ASSERT_EQ(bed.calls_to(fn(0x3f38c)).size(), 1u);
    EXPECT_EQ(bed.calls_to(fn(0x3f38c))[0].r(3), chassis);
    const auto frees = bed.calls_to(fn(0x74bf4));
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(3), car);
    EXPECT_EQ(frees[0].r(4), 0x13ec1du);
    EXPECT_EQ(frees[0].r(5), 176u);
    // No car: nothing to free.
    bed.clear_log();
    ctx()->r[3] = 0;
    run_ok(kDeleteCar);
    EXPECT_TRUE(bed.calls_to(fn(0x3f38c)).empty());
    EXPECT_TRUE(bed.calls_to(fn(0x74bf4)).empty());

    // The heap hands the freed record out again: the new car starts from a
    // cleared record, not from what the old one left.
    bed.fake(fn(0x757d4), [car](PPCContext* x) { x->r[3] = car; });
    const uint32_t again = build();
    ASSERT_EQ(again, car);
    EXPECT_EQ(g().peek8(again + 4929), 0u);
    EXPECT_EQ(f(again + 4912), 0.0f);
    EXPECT_EQ(w(again + 800), w(data.engine_block + 748));
    EXPECT_NE(w(again), chassis);
}

}  // namespace
}  // namespace car_test

namespace car_test {
namespace {

// With the engine, gearbox, aero and surface set-ups of the car code
// itself (contact searches and bumpers still faked), the chassis carries
// its connections in the order the force pass calls them.
TEST_F(CarTest, CarWithItsOwnPartSetUps) {
    bed.fake(fn(0x432c4));
    bed.fake(fn(0x3d71c));
    ctx()->r[3] = data.simcomm;
    run_ok(kCreateCar);
    const uint32_t car = ctx()->r[3], chassis = w(car);
    std::vector<uint32_t> fns;
    uint32_t aero_data = 0;
    for (uint32_t n = w(chassis + 476); n != 0; n = w(n + 60)) {
        fns.push_back(w(n));
        if (w(n) == fn(0x497f4)) aero_data = w(n + 8);
    }
    EXPECT_EQ(fns, (std::vector<uint32_t>{kMountfn, kMountfn, kMountfn, kMountfn, fn(0x497f4), fn(0x48d84)}));
    EXPECT_EQ(w(car + 52 + 732), 1u) << "engine tables built";
    EXPECT_NE(f(car + 808 + 212), 0.0f) << "clutch stiffness derived";
    EXPECT_EQ(w(car + 4628), aero_data);
    EXPECT_EQ(w(w(car + 4628) + 1724), car);
    EXPECT_EQ(bed.calls_to(fn(0x432c4)).size(), 4u);
}

}  // namespace
}  // namespace car_test
