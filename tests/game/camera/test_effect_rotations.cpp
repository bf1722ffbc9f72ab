// Effect rotations with identity templates: turns about a matrix's own z
// and y axes, an object's spin about the world x axis, and the wheel prop's
// spin with its wrap.
#include "effects_fixture.h"

namespace {
using namespace effectstest;

constexpr float kQuarter = 1.5707964f;
const Rows kA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class EffectRotations : public EffectsTest {};

TEST_F(EffectRotations, QuarterTurnsMoveTheRows) {
    struct Case {
        uint32_t fn;
        float angle;
        std::array<int, 3> from;  // new row i = sign * old row |from[i]| - 1
    } cases[] = {
        {kTurnZ, 0, {1, 2, 3}},
        {kTurnZ, kQuarter, {-2, 1, 3}},
        {kTurnY, 0, {1, 2, 3}},
        {kTurnY, kQuarter, {-3, 2, 1}},
    };
    for (const Case& c : cases) {
        const uint32_t m = matrix();
        set_rows(m, kA);
        call(c.fn, {m}, {c.angle});
        const Rows r = rows(m);
        for (uint32_t i = 0; i < 3; ++i) {
            const int src = std::abs(c.from[i]) - 1;
            const float sign = c.from[i] < 0 ? -1.0f : 1.0f;
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_NEAR(r[3 * i + k], sign * kA[3 * src + k], 2e-4f) << (c.fn == kTurnZ ? "z " : "y ") << c.angle;
        }
        for (uint32_t k = 9; k < 12; ++k) EXPECT_EQ(r[k], kA[k]);  // the position stays
    }
}

TEST_F(EffectRotations, ObjectSpinAboutTheWorldX) {
    const uint32_t o = heap.alloc(kObjectSize), p = heap.alloc(36), m = matrix();
    g().poke32(o + 4, p);
    g().poke32(p + 20, m);
    set_rows(m, kA);
    const float a = 0.3f, ca = std::cos(a), sa = std::sin(a);
    g().poke_f32(o + 28, a);
    EXPECT_EQ(call(kObjectRotate, {o}), 0u);
    const Rows r = rows(m);
    for (uint32_t i = 0; i < 3; ++i) {
        const float x = kA[3 * i], y = kA[3 * i + 1], z = kA[3 * i + 2];
        EXPECT_EQ(r[3 * i], x) << i;
        EXPECT_NEAR(r[3 * i + 1], y * ca - z * sa, 1e-4f) << i;
        EXPECT_NEAR(r[3 * i + 2], y * sa + z * ca, 1e-4f) << i;
    }
    for (uint32_t k = 9; k < 12; ++k) EXPECT_EQ(r[k], kA[k]);
}

TEST_F(EffectRotations, TheWheelPropSpinsAndWraps) {
    g().poke_f32(0x113cc8, 1.0f);  // the step
    g().poke_f32(0x113ccc, 6.0f);  // the wrap angle
    const uint32_t group = heap.alloc(48), pods = heap.alloc(72), m = matrix();
    const uint32_t wheel_pod = pods + 36;
    g().poke32(group + 36, wheel_pod);
    g().poke32(wheel_pod + 20, m);
    set_position(m, 7, 8, 9);
    g().poke_f32(kWheelYaw, 0.0f);
    struct Case {
        float before, after;
    } cases[] = {{4, 5}, {5, 6}, {5.5f, 0.5f}, {20, 15}};
    for (const Case& c : cases) {
        g().poke_f32(kWheelSpin, c.before);
        call(kTurnFWheel, {group});
        EXPECT_EQ(g().peek_f32(kWheelSpin), c.after) << c.before;
        const Rows r = rows(m);
        const float cs = std::cos(c.after), sn = std::sin(c.after);
        const float want[9] = {cs, -sn, 0, sn, cs, 0, 0, 0, 1};
        for (uint32_t k = 0; k < 9; ++k) EXPECT_NEAR(r[k], want[k], 2e-4f) << c.before << " word " << k;
        EXPECT_EQ(position(m), (std::array<float, 3>{7, 8, 9}));
    }
    // Standing at a yaw: the spin about its own z, then the yaw about y.
    g().poke_f32(kWheelYaw, kQuarter);
    g().poke_f32(kWheelSpin, -1.0f);  // spins to 0
    call(kTurnFWheel, {group});
    const float want[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (uint32_t k = 0; k < 9; ++k) EXPECT_NEAR(rows(m)[k], want[k], 2e-4f) << k;

    // The per-frame pass turns it only on a track that has it.
    g().poke_f32(kWheelSpin, 1.0f);
    call(kIterate, {});
    EXPECT_EQ(g().peek_f32(kWheelSpin), 1.0f);
    g().poke32(track + 132, group);
    call(kIterate, {});
    EXPECT_EQ(g().peek_f32(kWheelSpin), 2.0f);
}

}  // namespace
