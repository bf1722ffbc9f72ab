// The five effect kinds with scripted random values: dust by surface kind
// and its first pass, a spark's life and the number of sparks, the exhaust
// puffs' pipes and two passes, smoke's scale limit, fade and roll, and the
// explosion's twelve pieces.
#include "effects_fixture.h"

namespace {
using namespace effectstest;

constexpr uint32_t kMakeDust = 0x112f50, kDustPhysics = 0x112cd0, kMakeSpark = 0x11323c, kSparkPhysics = 0x112df8,
                   kMakeExhaust = 0x113410, kExhaustPhysics = 0x1132c4, kMakeSmoke = 0x113984,
                   kSmokePhysics = 0x1137d8, kMakeExplosion = 0x1135e8, kExplosionPhysics = 0x113554;
constexpr uint32_t kExhaustOffsets = 0x17a968, kExhaustVelocity = 0x17a8fc, kExhaustPark = 0x17a8f0,
                   kExplosionRotation = 0x17a914;
constexpr uint32_t kLookAt = 0x1603fc;

class EffectKinds : public EffectsTest {
protected:
    EffectKinds() {
        const uint32_t simcar = heap.alloc(16), chassis = heap.alloc(256);
        g().poke32(kPlayerSimCar, simcar);
        g().poke32(simcar, chassis);
        g().poke_f32(chassis + 216, 2);
        g().poke_f32(chassis + 220, 4);
        g().poke_f32(chassis + 224, 6);
    }
    std::array<float, 3> velocity(uint32_t o) { return {g().peek_f32(o + 8), g().peek_f32(o + 12), g().peek_f32(o + 16)}; }
    float f(uint32_t a) { return g().peek_f32(a); }
    // Row i of a matrix has length `scale` and row 2 points from the camera
    // eye toward the object.
    void expect_faces_camera(uint32_t m, float scale) {
        const Rows r = rows(m);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_NEAR(std::hypot(r[3 * i], r[3 * i + 1], r[3 * i + 2]), scale, 1e-3f) << "row " << i;
        const auto e = position(camera), p = position(m);
        const float d[3] = {p[0] - e[0], p[1] - e[1], p[2] - e[2]};
        const float l = std::hypot(d[0], d[1], d[2]);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(r[6 + k] / scale, d[k] / l, 1e-3f) << "row 2 " << k;
    }
};

TEST_F(EffectKinds, DustBySurfaceKindAndItsFirstPass) {
    struct Case {
        int32_t kind;
        uint32_t colour;  // the slot of the template's colour
    } cases[] = {{-1, 48}, {3, 24}, {0, 36}, {1, 36}, {2, 36}, {4, 36}, {255, 36}};
    for (const Case& c : cases) {
        g().poke32(kPuffList, 0);
        init(4);
        bed.clear_log();
        script_randf({0.5f, 0.25f, 0.125f, 0.0625f, 0.25f, 1.5f});
        EXPECT_EQ(call(kMakeDust, {floats({10, 1, 20}), floats({1, 2, 3}), static_cast<uint32_t>(c.kind)}, {-0.5f}), 0u);
        const uint32_t o = g().peek32(kPuffList);
        ASSERT_NE(o, 0u);
        EXPECT_EQ(g().peek32(pod_of(o) + 16), colours + c.colour) << c.kind;
        EXPECT_EQ(ranges_drawn(), (std::vector<float>{1, 1, 0.0625f, 0.0625f, 0.0625f, 3})) << c.kind;
    }
    const uint32_t o = g().peek32(kPuffList);
    EXPECT_EQ(position(matrix_of(o)), (std::array<float, 3>{10.375f, 1, 20.125f}));
    EXPECT_EQ(velocity(o), (std::array<float, 3>{1.09375f, 2.03125f, 3.21875f}));
    EXPECT_EQ(f(o + 20), 2.0f);
    EXPECT_EQ(f(o + 24), 1.0f);
    EXPECT_EQ(f(o + 28), -0.5f);
    EXPECT_EQ(f(o + 32), 1.5f);
    EXPECT_EQ(g().peek32(o + 76), kDustPhysics);

    // The first pass: below the spawn height ends it, exactly at it stays.
    struct Pass {
        float vy;
        uint32_t keep;
    } passes[] = {{-0.25f, 0}, {0, 1}, {0.25f, 1}};
    for (const Pass& p : passes) {
        set_position(matrix_of(o), 10, 1, 20);
        g().poke_f32(o + 12, p.vy);
        g().poke_f32(matrix_of(o) + 48, 1.0f);  // the word past the matrix
        EXPECT_EQ(call(kDustPhysics, {o}), p.keep) << p.vy;
        EXPECT_EQ(f(matrix_of(o) + 48), 1.0f) << "only the position moves";
        EXPECT_EQ(f(matrix_of(o) + 40), 1 + p.vy);
        EXPECT_EQ(f(o + 12), p.vy - 0.5f);  // the acceleration after the move
        expect_faces_camera(matrix_of(o), 2.0f);
    }

    // No object to be had: no dust, and nothing written through a null object.
    g().poke32(kPuffList, 0);
    init(1);
    const uint32_t only = call(kMakeThing, {floats({0, 0, 0}), floats({0, 0, 0}), spark_pod, kPuffList});
    script_randf({0.5f, 0.25f, 0.125f, 0.0625f, 0.25f, 1.5f});
    EXPECT_EQ(call(kMakeDust, {floats({10, 1, 20}), floats({1, 2, 3}), 0u}, {-0.5f}), 0u);
    EXPECT_EQ(chain(kPuffList), std::vector<uint32_t>{only});
    EXPECT_TRUE(g().all_zero(0, 80));
}

TEST_F(EffectKinds, SparksTheirNumberAndLife) {
    struct Case {
        std::vector<float> draws;
        size_t sparks;
    } cases[] = {
        {{1, 3, 1, 3, 1, 3, 1.0f, 0.5f}, 3},  // an extra draw equal to the threshold makes none
        {{1, 3, 1, 3, 1, 3, 1.5f, 1, 3, 0.5f}, 4},
        {{1, 3, 1, 3, 1, 3, 1.5f, 1, 3, 2, 1, 3}, 5},
        {{1, 3, 1, 3, 1, 3, 1.5f, 1, 3, 2, 1, 3, 2, 1, 3}, 5},  // never a third extra
    };
    const uint32_t w = matrix();
    set_rows(w, {1, 2, 3, 0, 1, 0, 0, 0, 1, 10, 20, 30});
    for (const Case& c : cases) {
        g().poke32(kSparkList, 0);
        init(8);
        script_randf(c.draws);
        call(kMakeSpark, {w});
        EXPECT_EQ(chain(kSparkList).size(), c.sparks);
    }
    const uint32_t o = g().peek32(kSparkList);
    EXPECT_EQ(g().peek32(pod_of(o)), 0x200u);
    EXPECT_EQ(position(matrix_of(o)), (std::array<float, 3>{11, 22, 33}));
    EXPECT_EQ(velocity(o), (std::array<float, 3>{0, 7, -2}));  // against the chassis velocity (2, 4, 6)
    EXPECT_EQ(g().peek32(o + 20), 20u);
    EXPECT_EQ(f(o + 24), -1.0f);
    EXPECT_EQ(g().peek32(o + 76), kSparkPhysics);
    EXPECT_EQ(g().peek32(pod_of(o) + 32), o + 28);  // its own draw block
    for (uint32_t k = 0; k < 11; ++k) EXPECT_EQ(f(o + 28 + 4 * k), static_cast<float>(k + 1));

    // Alone in its list: 20, 19, ..., 0; the 21st pass ends it.
    g().poke32(kSparkList, o);
    g().poke32(o, 0);
    for (uint32_t pass = 1; pass <= 21; ++pass) {
        call(kIterate, {});
        ASSERT_EQ(chain(kSparkList).size(), pass < 21 ? 1u : 0u) << pass;
    }
    EXPECT_EQ(g().peek32(kFreeList), o);
    EXPECT_EQ(static_cast<int32_t>(g().peek32(o + 20)), -1);
    // The fade of the block's first three words and the first pass's motion.
    g().poke32(o + 20, 5);
    const float b0 = f(o + 28), b1 = f(o + 32), b2 = f(o + 36);
    set_position(matrix_of(o), 11, 22, 33);
    g().poke_f32(o + 12, 7);
    EXPECT_EQ(call(kSparkPhysics, {o}), 5u);
    EXPECT_EQ(position(matrix_of(o))[1], 29.0f);
    EXPECT_EQ(f(o + 12), 6.0f);
    EXPECT_EQ(f(o + 28), b0 * 0.5f);
    EXPECT_EQ(f(o + 32), b1 * 0.25f);
    EXPECT_EQ(f(o + 36), b2 * 0.25f);
    expect_faces_camera(matrix_of(o), 2.0f);
}

// One spark answers 0 whether an object was free for it or not.
TEST_F(EffectKinds, OneSparkAnswersZeroWithOrWithoutAFreeObject) {
    const uint32_t w = matrix();
    set_rows(w, {1, 2, 3, 0, 1, 0, 0, 0, 1, 10, 20, 30});
    for (const uint32_t free_objects : {0u, 1u}) {
        SCOPED_TRACE(free_objects);
        g().poke32(kSparkList, 0);
        init(free_objects);
        script_randf({1, 3});
        EXPECT_EQ(call(0x1130d4, {w}), 0u);
        EXPECT_EQ(chain(kSparkList).size(), free_objects);
    }
}

TEST_F(EffectKinds, ExhaustPuffsAtTheirPipesForOnePass) {
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t k = 0; k < 3; ++k) g().poke_f32(kExhaustOffsets + 12 * j + 4 * k, static_cast<float>(10 * j + k));
    for (uint32_t k = 0; k < 3; ++k) {
        g().poke_f32(kExhaustVelocity + 4 * k, 9);
        g().poke_f32(kExhaustPark + 4 * k, -100);
    }
    init(4);
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const uint32_t car = matrix();
    set_rows(car, {c, 0, -s, 0, 1, 0, s, 0, c, 100, 5, 200});
    call(kMakeExhaust, {car, 1});
    const auto puffs = chain(kPuffList);
    ASSERT_EQ(puffs.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t o = puffs[i], e = kExhaustOffsets + 12 * (3 - i);  // entries 2 and 3, newest first
        EXPECT_EQ(g().peek32(o + 28), e);
        EXPECT_EQ(g().peek32(o + 24), car);
        EXPECT_EQ(g().peek32(o + 20), 1u);
        EXPECT_EQ(g().peek32(o + 76), kExhaustPhysics);
        EXPECT_EQ(position(matrix_of(o)), (std::array<float, 3>{f(e), f(e + 4), f(e + 8)}));
        EXPECT_EQ(velocity(o), (std::array<float, 3>{9, 9, 9}));
    }
    // First pass: at the pipe, the car's rotation turned about the puff's own z.
    script_randf({0.5f, 0.5f});
    call(kIterate, {});
    ASSERT_EQ(chain(kPuffList), puffs);
    const uint32_t o = puffs[0], e = kExhaustOffsets + 36;
    const Rows car_rows = rows(car), r = rows(matrix_of(o));
    const float cz = std::cos(0.5f), sz = std::sin(0.5f);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(r[k], cz * car_rows[k] - sz * car_rows[3 + k], 1e-4f) << k;
        EXPECT_NEAR(r[3 + k], sz * car_rows[k] + cz * car_rows[3 + k], 1e-4f) << k;
        EXPECT_NEAR(r[6 + k], car_rows[6 + k], 1e-6f) << k;
        EXPECT_NEAR(r[9 + k], f(e) * car_rows[k] + f(e + 4) * car_rows[3 + k] + f(e + 8) * car_rows[6 + k] + car_rows[9 + k],
                    1e-4f)
            << k;
    }
    EXPECT_EQ(ranges_drawn(), (std::vector<float>{3, 3}));
    // Second pass: parked and ended.
    call(kIterate, {});
    EXPECT_TRUE(chain(kPuffList).empty());
    EXPECT_EQ(position(matrix_of(o)), (std::array<float, 3>{-100, -100, -100}));

    // No object to be had: no puff, and nothing written through a null object.
    g().poke32(kPuffList, 0);
    init(1);
    const uint32_t only = call(kMakeThing, {floats({0, 0, 0}), floats({0, 0, 0}), spark_pod, kPuffList});
    call(kMakeExhaust, {car, 1});
    EXPECT_EQ(chain(kPuffList), std::vector<uint32_t>{only});
    EXPECT_TRUE(g().all_zero(0, 80));
    EXPECT_EQ(call(0x113388, {car, 2}), 0u) << "one puff that could not be made returns 0";
}

TEST_F(EffectKinds, SmokeSpawnGrowthFadeAndRoll) {
    init(4);
    const uint32_t s = matrix();
    set_rows(s, {1, 0, 0, 0, 1, 0, 0.5f, 0.25f, 1, 10, 20, 30});
    struct Spawn {
        float roll_draw, roll;
    } spawns[] = {{1.5f, 0.0625f}, {1.0f, -0.0625f}};
    for (const Spawn& sp : spawns) {
        bed.clear_log();
        script_randf({0.5f, 0.25f, 0.125f, 1, 2, 0.75f, sp.roll_draw});
        call(kMakeSmoke, {s});
        const uint32_t o = g().peek32(kPuffList);
        EXPECT_EQ(f(o + 28), sp.roll);
        EXPECT_EQ(ranges_drawn(), (std::vector<float>{0.5f, 0.5f, 0.5f, 2, 2, 2, 2}));
    }
    const uint32_t o = g().peek32(kPuffList);
    EXPECT_EQ(g().peek32(pod_of(o)), 0x100u);  // the base pod, recoloured in place
    EXPECT_EQ(velocity(o), (std::array<float, 3>{-0.125f, 0.75f, 0}));
    // x = 2 * 0.5 + (10 + 1) - 0.75; y = 0.25 + 20; z = 2 * 1 + (30 + 2) - 0.75.
    EXPECT_EQ(position(matrix_of(o)), (std::array<float, 3>{11.25f, 20.25f, 33.25f}));
    EXPECT_EQ(g().peek32(pod_of(o) + 32), o + 32);
    EXPECT_EQ(f(o + 44), 4.0f);  // block word 3 copied
    EXPECT_EQ(f(o + 24), 0.25f);
    EXPECT_EQ(f(o + 20), 2.25f);
    EXPECT_EQ(g().peek32(o + 76), kSmokePhysics);

    struct Pass {
        float scale, roll;
        uint32_t keep;
        float fade, roll_after;
    } passes[] = {
        {3.75f, 0.75f, 1, 0.0f, 0.8125f},   // grows to the maximum exactly: stays
        {3.8f, 0.75f, 0, 7.0f, 0.75f},      // past it: ends, nothing else changes
        {1.0f, 0.5f, 1, 1.0f, 0.4375f},     // below the fade start; the pivot itself shrinks
        {3.25f, 0.25f, 1, 0.25f, 0.1875f},  // fading: (4 - 3.5) * 0.5
    };
    for (const Pass& p : passes) {
        g().poke_f32(o + 20, p.scale);
        g().poke_f32(o + 28, p.roll);
        g().poke_f32(o + 44, 7.0f);
        EXPECT_EQ(call(kSmokePhysics, {o}), p.keep) << p.scale;
        EXPECT_EQ(f(o + 20), p.scale + 0.25f) << p.scale;
        EXPECT_EQ(f(o + 44), p.fade) << p.scale;
        EXPECT_EQ(f(o + 28), p.roll_after) << p.scale;
        expect_faces_camera(matrix_of(o), p.scale);
        // Turned about the line of sight by the roll it had: the look-at
        // with that roll, scaled.
        const uint32_t m = matrix_of(o), ref = matrix();
        for (uint32_t k = 0; k < 48; k += 4) g().poke32(ref + k, g().peek32(m + k));
        call(kLookAt, {ref, camera + 36, ref + 36}, {p.roll});
        for (uint32_t k = 0; k < 36; k += 4) EXPECT_EQ(f(m + k), f(ref + k) * p.scale) << p.scale << " " << k;
    }

    // No object to be had (the pool exhausted, the puff list of one): only
    // the velocity and position draws, and the list left as it was.
    g().poke32(kPuffList, 0);
    init(1);
    const uint32_t only = call(kMakeThing, {floats({0, 0, 0}), floats({0, 0, 0}), spark_pod, kPuffList});
    bed.clear_log();
    script_randf({0.5f, 0.25f, 0.125f, 1, 2});
    call(kMakeSmoke, {s});
    EXPECT_EQ(chain(kPuffList), std::vector<uint32_t>{only});
    EXPECT_EQ(ranges_drawn().size(), 5u);
}

TEST_F(EffectKinds, ExplosionPieces) {
    const float turned[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    for (uint32_t k = 0; k < 9; ++k) g().poke_f32(kExplosionRotation + 4 * k, turned[k]);
    const uint32_t x = matrix();
    set_position(x, 50, 6, 70);
    // The pool exhausted and the explosion list empty: every piece skipped.
    init(1);
    call(kMakeThing, {floats({0, 0, 0}), floats({0, 0, 0}), spark_pod, kPuffList});
    bed.clear_log();
    script_randf({});
    call(kMakeExplosion, {x});
    EXPECT_EQ(g().peek32(kExplosionList), 0u);
    EXPECT_EQ(ranges_drawn().size(), 36u);  // only the velocity draws
    EXPECT_EQ(chain(kPuffList).size(), 1u);

    g().poke32(kPuffList, 0);
    init(20);
    bed.clear_log();
    std::vector<float> draws;
    for (uint32_t i = 0; i < 12; ++i) draws.insert(draws.end(), {0.5f, 0.25f, 1.5f, 2, 1, 0, 1, 2});
    script_randf(draws);
    EXPECT_EQ(call(kMakeExplosion, {x}), 0u);
    const auto pieces = chain(kExplosionList);
    ASSERT_EQ(pieces.size(), 12u);
    std::vector<float> ranges;
    for (uint32_t i = 0; i < 12; ++i) ranges.insert(ranges.end(), {2, 1, 2, 3, 3, 2, 2, 2});
    EXPECT_EQ(ranges_drawn(), ranges);
    for (uint32_t o : pieces) {
        const Rows r = rows(matrix_of(o));
        for (uint32_t k = 0; k < 9; ++k) ASSERT_EQ(r[k], turned[k]);
        EXPECT_EQ(position(matrix_of(o)), (std::array<float, 3>{50.5f, 6, 69.5f}));
        EXPECT_EQ(velocity(o), (std::array<float, 3>{-0.5f, 1.25f, 0.5f}));
        EXPECT_EQ(f(o + 20), 6.0f);
        EXPECT_EQ(f(o + 24), -0.5f);
        EXPECT_EQ(f(o + 28), -1.0f);
        EXPECT_EQ(f(o + 32), 0.0f);
        EXPECT_EQ(f(o + 36), 1.0f);
        EXPECT_EQ(g().peek32(o + 76), kExplosionPhysics);
    }
    // A piece tumbles about the world axes, falls, and ends below its floor.
    const uint32_t o = pieces[0];
    for (uint32_t k = 28; k < 40; k += 4) g().poke_f32(o + k, 0);
    g().poke_f32(o + 28, 0.5f);  // about x only
    const Rows before = rows(matrix_of(o));
    EXPECT_EQ(call(kExplosionPhysics, {o}), 1u);  // 6 + 1.25: above the floor
    const Rows r = rows(matrix_of(o));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[3 * i], before[3 * i]);
        EXPECT_NEAR(r[3 * i + 1], before[3 * i + 1] * std::cos(0.5f) - before[3 * i + 2] * std::sin(0.5f), 1e-4f);
    }
    EXPECT_EQ(position(matrix_of(o))[1], 7.25f);
    EXPECT_EQ(f(o + 12), 0.75f);
    g().poke_f32(o + 12, -1.5f);
    EXPECT_EQ(call(kExplosionPhysics, {o}), 0u);  // 5.75 < 6
}

}  // namespace
