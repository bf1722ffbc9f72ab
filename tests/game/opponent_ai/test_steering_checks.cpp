// Target points, the turn rule, and the side, bump and safe-pass checks.
#include <cmath>
#include <limits>

#include "ai_fixture.h"
#include "runtime/guest_dispatch.h"
#include "support/fused_inputs.h"

namespace {
using namespace ai_test;

constexpr uint32_t kSteer = 0x10496c, kGetNewTarget = 0x1047f4, kGetcpDist = 0x104658, kTurnCheck = 0x10490c,
                   kCheckSides = 0x103fc8, kAntiBump = 0x10429c, kSafePass = 0x104374, kSqrtOne = 0x14ac64;
constexpr uint32_t kScratch = 0x3d0000, kSegment = 0x3d0100, kSpeedWord = 0x3d0200;

using V3 = std::array<float, 3>;

class Steering : public AiFixture {
protected:
    float sides = 0.0f;  // CheckSides' result while faked
    uint32_t check_calls = 0;

    void SetUp() override {
        AiFixture::SetUp();
        racers(2);
        bed.fake(kSqrtOne, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
    }
    void fake_checks() {
        bed.fake(kCheckSides, [this](PPCContext* c) {
            ++check_calls;
            c->f[1] = sides;
        });
        bed.fake(kAntiBump);
    }

    // The lateral line at track point k (k <= 0 stands for N) as the guest forms it.
    V3 line_at(int32_t k, float f) const {
        const size_t i = static_cast<size_t>(k);
        V3 p;
        for (size_t a = 0; a < 3; ++a) {
            const float e = track.first_edge[i][a];
            const float d = (track.second_edge[i][a] - e) * f;
            p[a] = e + d;
        }
        return p;
    }
    // The reference target for a car at R with speed v on lateral fraction
    // f (fixed for every segment) from point k. Its fused steps by line: the
    // squared segment length (0, 1), the foot-point product (2, 3), the
    // look-ahead (4).
    V3 reference_target(V3 r, float v, float f, int32_t k, FusedSteps& fs) const {
        auto seg = [&](int32_t kk, V3& p1, V3& dir, float& len, float& len2) {
            const int32_t kp = kk <= 0 ? track.n : kk;
            p1 = line_at(kp - 1, f);
            const V3 p2 = line_at(kp, f);
            for (size_t a = 0; a < 3; ++a) dir[a] = p2[a] - p1[a];
            len2 = fs.fma(dir[2], dir[2], fs.fma(dir[1], dir[1], dir[0] * dir[0], 0), 1);
            len = std::sqrt(len2);
        };
        V3 p1, dir;
        float len, len2;
        seg(k, p1, dir, len, len2);
        const float o0 = r[0] - p1[0], o1 = r[1] - p1[1], o2 = r[2] - p1[2];
        float p = o1 * dir[1];
        p = fs.fma(o0, dir[0], p, 2);
        p = fs.fma(o2, dir[2], p, 3);
        const float d = len * (p / len2);
        float look = fs.fma(v, c(0x107028), d + 0.0f, 4);
        for (int32_t j = 1; look > len && j <= track.n; ++j) {
            look = look - len;
            seg(k + j, p1, dir, len, len2);
        }
        return {dir[0] * look / len + p1[0], dir[1] * look / len + p1[1], dir[2] * look / len + p1[2]};
    }
    V3 reference_target(V3 r, float v, float f, int32_t k) const {
        FusedSteps fused;
        return reference_target(r, v, f, k, fused);
    }
    FusedModel target_model(V3 r, float v, float f, int32_t k) const {
        return [=, this](FusedSteps& fs) {
            const V3 t = reference_target(r, v, f, k, fs);
            return std::vector<float>(t.begin(), t.end());
        };
    }
    V3 target(uint32_t k) { return {fl(k, kTarget), fl(k, kTarget + 4), fl(k, kTarget + 8)}; }
    void steer(uint32_t k) { run(kSteer, {0, 0, racer(k), simcomm(k), kScratch}); }
};

// CalcLineOffset: the first edge's point k, and the way to the second
// edge's point k scaled by f, three words each and nothing after them.
TEST_F(Steering, LineOffsetIsTheScaledWayAcrossTheEdges) {
    constexpr uint32_t kOut = 0x3f0000u, kOff = 0x3f0040u;
    const uint32_t k = 5, size = 32;  // 32-byte track points
    const uint32_t e1 = g().peek32(kRecord + 8596) + size * k, e2 = g().peek32(kRecord + 8600) + size * k;
    g().poke32(kOut + 12, 0x0c0c0c0c);
    g().poke32(kOff + 12, 0x0f0f0f0f);
    ctx()->f[1] = 0.25f;
    run(0x10450c, {kOut, k, kOff});
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g().peek32(kOut + 4 * i), g().peek32(e1 + 4 * i)) << i;
        EXPECT_EQ(g().peek_f32(kOff + 4 * i), (g().peek_f32(e2 + 4 * i) - g().peek_f32(e1 + 4 * i)) * 0.25f) << i;
    }
    EXPECT_EQ(g().peek32(kOut + 12), 0x0c0c0c0cu);
    EXPECT_EQ(g().peek32(kOff + 12), 0x0f0f0f0fu);
}

TEST_F(Steering, TargetLiesOnTheLateralLineAtTheLookAhead) {
    fake_checks();
    phase(2);
    struct Case {
        int32_t k;
        float speed, line, behind, sideways;
    } cases[] = {
        {5, 30.0f, 0.5f, 2.0f, 0.0f},    // straight
        {12, 45.0f, 0.3f, 1.0f, 1.5f},   // curve
        {15, 200.0f, 0.7f, 3.0f, -2.0f},  // across several segments
        {0, 20.0f, 0.5f, 1.0f, 0.0f},    // segment N-1 to N
        {7, 0.0f, 0.5f, -5.0f, 0.0f},    // car behind P1: shorter than the speed term
        {39, 120.0f, 0.6f, 2.0f, 0.0f},  // look-ahead beyond N
    };
    for (const Case& t : cases) {
        set(1, kPointIndex, static_cast<uint32_t>(t.k));
        setf(1, kLine, t.line);
        speed(1, t.speed);
        const int32_t kp = t.k <= 0 ? track.n : t.k;
        const V3 a = line_at(kp - 1, t.line), b = line_at(kp, t.line);
        // On the line toward P2, `behind` before P2, moved sideways across it.
        place(1, b[0] + (a[0] - b[0]) * 0.1f * t.behind + t.sideways, b[1], b[2] + (a[2] - b[2]) * 0.1f * t.behind);
        if (t.behind < 0) place(1, a[0] + (a[0] - b[0]) * 0.2f, a[1], a[2] + (a[2] - b[2]) * 0.2f);
        steer(1);
        const V3 want = reference_target({fl(1, kPos), fl(1, kPos + 4), fl(1, kPos + 8)}, t.speed, t.line, t.k);
        const V3 got = target(1);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]) << "k " << t.k << " axis " << i;
        if (t.behind < 0) {
            // Behind P1 at speed 0: the look-ahead is the (negative) foot-point
            // distance alone, so the target is the car's own foot point.
            EXPECT_NEAR(got[0], fl(1, kPos), 1e-3f);
            EXPECT_NEAR(got[2], fl(1, kPos + 8), 1e-3f);
        }
    }
}

TEST_F(Steering, ALookAheadOfExactlyTheSegmentLengthStopsAtP2) {
    fake_checks();
    phase(2);
    set(1, kPointIndex, 6);
    const V3 a = line_at(5, 0.5f), b = line_at(6, 0.5f);
    place(1, a[0], a[1], a[2]);
    float len2 = 0;
    for (size_t i = 0; i < 3; ++i) len2 = std::fmaf(b[i] - a[i], b[i] - a[i], len2);
    const float len = std::sqrt(len2);
    // A speed whose look-ahead is exactly the length.
    float v = len / c(0x107028);
    for (int i = 0; i < 64 && std::fmaf(v, c(0x107028), 0.0f) != len; ++i)
        v = std::nextafter(v, std::fmaf(v, c(0x107028), 0.0f) < len ? 1e30f : 0.0f);
    ASSERT_EQ(std::fmaf(v, c(0x107028), 0.0f), len);
    speed(1, v);
    steer(1);
    const V3 want = reference_target(a, v, 0.5f, 6);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(target(1)[i], want[i]);
        EXPECT_NEAR(target(1)[i], b[i], 1e-3f);
    }
    EXPECT_EQ(check_calls, 1u) << "the walk stays on its first segment";
}

TEST_F(Steering, TheFractionIsBoundedByLineAloneAndShiftedByTheSideCheck) {
    fake_checks();
    phase(2);
    sides = 0.125f;
    struct Case {
        float line, used;
    } cases[] = {{1.5f, 1.0f}, {1.0f, 1.125f}, {-0.5f, 0.0f}, {0.0f, 0.125f}, {0.5f, 0.625f},
                 {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()}};
    for (const Case& t : cases) {
        setf(1, kLine, t.line);
        run(kGetcpDist, {kSegment, racer(1), 9});
        const V3 want = line_at(9, t.used);
        for (size_t i = 0; i < 3; ++i) {
            if (std::isnan(t.used))
                EXPECT_TRUE(std::isnan(g().peek_f32(kSegment + 12 + 4 * i)));
            else
                EXPECT_EQ(g().peek_f32(kSegment + 12 + 4 * i), want[i]) << t.line;
        }
    }
}

TEST_F(Steering, TheRecordedLineIsPickedUpOnlyWhenEverythingAllows) {
    fake_checks();
    set(1, kPointIndex, 3);
    const float recorded = track.line[3];
    struct Case {
        uint8_t phase;
        int32_t time_index;
        uint32_t state, hold, race_time;
        bool picked;
    } cases[] = {
        {3, 0, 0, 0, 1, true},    {2, 0, 0, 0, 1, false},   {3, 4, 0, 0, 1000, false}, {3, 1, 0, 0, 100, false},
        {3, 1, 0, 0, 101, true},  {3, 3, 0, 0, 301, true},  {3, 0, 0, 1, 1, false},   {3, 0, 3, 0, 1, false},
        {3, 0, 4, 0, 1, false},   {3, 0, 5, 0, 1, false},   {3, 0, 10, 0, 1, false},  {3, 0, 11, 0, 1, false},
        {3, 0, 12, 0, 1, true},   {3, 0, 13, 0, 1, true},   {3, 0, 14, 0, 1, true},   {3, 0, 0, 0, 0, false},
    };
    for (const Case& t : cases) {
        phase(t.phase);
        g().poke32(kRecord + 8604, static_cast<uint32_t>(t.time_index));
        set(1, kState, t.state);
        set(1, kLineHold, t.hold);
        set(1, kTotalTime, t.race_time / 2);
        set(1, kLapTime, t.race_time - t.race_time / 2);
        setf(1, kLine, 0.9f);
        run(kGetcpDist, {kSegment, racer(1), 9});
        EXPECT_EQ(fl(1, kLine), t.picked ? recorded : 0.9f)
            << int(t.phase) << " t " << t.time_index << " state " << t.state << " time " << t.race_time;
    }
}

TEST_F(Steering, SteerStoresTheCarsSpeedOrTheFallback) {
    fake_checks();
    chassis_speed(1, 25.0f);
    steer(1);
    EXPECT_EQ(g().peek_f32(kScratch + 12), 25.0f * c(0x106fe0));
    g().poke32(simcomm(1) + 980, 0);
    g().poke_f32(kScratch + 12, 99.0f);
    // No SimCar is followed from null: a chassis planted there is not read.
    g().poke32(0, 0x40);
    g().poke_f32(0x48, 7.0f);
    steer(1);
    g().poke32(0, 0);
    g().poke32(0x48, 0);
    EXPECT_EQ(g().peek_f32(kScratch + 12), c(0x106fdc));
    EXPECT_EQ(target(1)[0], target(1)[0]) << "still a target point";
}

TEST_F(Steering, ADegenerateTrackEndsTheLookAhead) {
    fake_checks();
    for (uint32_t i = 0; i < track.entries; ++i)
        for (uint32_t a = 0; a < 3; ++a) {
            g().poke_f32(track.edge1 + 32 * i + 4 * a, 1.0f);
            g().poke_f32(track.edge2 + 32 * i + 4 * a, 1.0f);
        }
    speed(1, 1e30f);
    run(kGetNewTarget, {racer(1)});
    EXPECT_TRUE(std::isnan(target(1)[0]));
    EXPECT_EQ(check_calls, 1u) << "a NaN look-ahead ends the walk at once";
    // A finite look-ahead over an endless distance stops after N + 1 segments.
    build_oval_track(g(), kTrackBase);
    check_calls = 0;
    speed(1, 1e30f);
    run(kGetNewTarget, {racer(1)});
    EXPECT_EQ(check_calls, static_cast<uint32_t>(track.n + 1));
}

TEST_F(Steering, TurnCheckNearThePlayerAtMarkedPoints) {
    const uint32_t marked = 12, plain = 3;
    ASSERT_NE(track.turn[marked], 0);
    ASSERT_EQ(track.turn[plain], 0);
    speed(0, 44.0f);
    speed(1, 80.0f);
    const float set_value = (44.0f - c(0x107018)) * c(0x107014);
    struct Case {
        uint32_t k, point;
        float dist2, out;
    } cases[] = {
        {1, marked, 49.0f, set_value},  {1, marked, 50.0f, 7.0f}, {1, plain, 1.0f, 7.0f},
        {0, marked, 1.0f, set_value},  {1, marked, std::numeric_limits<float>::quiet_NaN(), 7.0f},
    };
    for (const Case& t : cases) {
        set(t.k, kPointIndex, t.point);
        setf(t.k, kPlayerDist2, t.dist2);
        g().poke_f32(kSpeedWord, 7.0f);
        run(kTurnCheck, {racer(t.k), kSpeedWord});
        EXPECT_EQ(g().peek_f32(kSpeedWord), t.out) << t.k << " " << t.dist2;
    }
}

// Each fused step of the steering, checked where separate rounding gives
// another result.
TEST_F(Steering, FusedStepsRoundOnce) {
    fake_checks();
    phase(2);
    // GetD on a planted segment: (R - P1)·(P2 - P1) with two fused steps,
    // its operands moved until unfusing either changes it.
    auto get_d = [](const std::vector<float>& t) -> FusedModel {
        return [t](FusedSteps& fs) {
            return std::vector<float>{t[6] * (fs.fma(t[4], t[5], fs.fma(t[0], t[1], t[2] * t[3])) / t[7])};
        };
    };
    std::vector<float> t = {1.1f, 3.3f, 0.7f, 2.9f, 1.3f, 5.1f, 6.0f, 36.7f};
    ASSERT_TRUE(pick_inputs(t, get_d));
    for (uint32_t i = 0; i < 8; ++i) g().poke_f32(kSegment + 24 + 4 * i, t[i]);
    run(0x1044cc, {kSegment});
    FusedSteps fused;
    EXPECT_EQ(ctx()->f[1], get_d(t)(fused)[0]);

    // The squared segment length, at a point where the two roundings differ.
    int32_t k = 1;
    float fused_len2 = 0;
    for (; k < track.n; ++k) {
        const V3 a = line_at(k - 1, 0.5f), b = line_at(k, 0.5f);
        const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        fused_len2 = std::fmaf(dz, dz, std::fmaf(dy, dy, dx * dx));
        if (fused_len2 != dz * dz + (dy * dy + dx * dx)) break;
    }
    ASSERT_LT(k, track.n);
    run(kGetcpDist, {kSegment, racer(1), static_cast<uint32_t>(k)});
    EXPECT_EQ(g().peek_f32(kSegment + 52), fused_len2);

    // The look-ahead: speed × factor + (d + bias) rounded once, from a car
    // past P1 on the line, at a speed where unfusing it moves the target.
    set(1, kPointIndex, 6);
    const V3 a = line_at(5, 0.5f), b = line_at(6, 0.5f);
    const V3 r = {a[0] + 0.37f * (b[0] - a[0]), a[1] + 0.37f * (b[1] - a[1]), a[2] + 0.37f * (b[2] - a[2])};
    const auto v = pick_near(3.0f, [&](float s) { return step_shows(target_model(r, s, 0.5f, 6), 4); });
    ASSERT_TRUE(v.has_value());
    for (float speed_now : {3.0f, *v}) {
        place(1, r[0], r[1], r[2]);
        speed(1, speed_now);
        steer(1);
        const V3 want = reference_target(r, speed_now, 0.5f, 6);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(target(1)[i], want[i]) << speed_now;
    }
}

class Checks : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        racers(3);
        phase(3);
        for (uint32_t k = 0; k < 4; ++k) place(k, 1000.0f * static_cast<float>(k + 1), 0, 0);
    }
    // Car o at side offset s and fore offset f from car 1 (identity orientation).
    void beside(uint32_t o, float s, float f, float dy = 0) {
        place(o, fl(1, kPos) + s, fl(1, kPos + 4) + dy, fl(1, kPos + 8) - f);
    }
    float sides(uint32_t k) {
        run(kCheckSides, {racer(k)});
        return ctx()->f[1];
    }
};

TEST_F(Checks, SideCheckNeutralUnderThePhantomSettingOrBeforeTheStart) {
    beside(2, 1.0f, 0.0f);
    setf(1, kPlayerDist2, 123.0f);
    opponent_setting = 2;
    EXPECT_EQ(sides(1), c(0x106fdc));
    opponent_setting = 0;
    phase(2);
    EXPECT_EQ(sides(1), c(0x106fdc));
    EXPECT_EQ(fl(1, kPlayerDist2), 123.0f);
    phase(3);
    sides(1);
    EXPECT_EQ(fl(1, kPlayerDist2), 1000.0f * 1000.0f) << "written even when the player is far";
    setf(0, kPlayerDist2, 5.0f);
    sides(0);
    EXPECT_EQ(fl(0, kPlayerDist2), 5.0f) << "the player's own entry never visits the player";
}

TEST_F(Checks, SquaredDistancesAddByFusedSteps) {
    // Offsets moved until unfusing either step of the sum changes it.
    auto dist2 = [](const std::vector<float>& d) -> FusedModel {
        return [d](FusedSteps& fs) { return std::vector<float>{fs.fma(d[2], d[2], fs.fma(d[1], d[1], d[0] * d[0]))}; };
    };
    std::vector<float> d = {1.3f, 0.7f, 2.9f};
    ASSERT_TRUE(pick_inputs(d, dist2));
    const float dx = d[0], dy = d[1], dz = d[2];
    place(0, dx, dy, -dz);
    place(1, 0, 0, 0);
    sides(1);
    FusedSteps fused;
    EXPECT_EQ(fl(1, kPlayerDist2), dist2(d)(fused)[0]);

    // The condition word's distance: dx² plus the rounded dz², fused.
    const float ez = 0.3f;
    const auto picked = pick_near(2.3f, [ez](float v) { return fused_differs(FusedForm::fma, v, v, ez * ez); });
    ASSERT_TRUE(picked.has_value());
    const float ex = *picked;
    place(0, 1000.0f + ex, 0, -ez);
    float seen = -1;
    bed.fake(0x14aca0, [&](PPCContext* c) {
        seen = c->f[1];
        c->f[1] = std::sqrt(c->f[1]);
    });
    racers(1);
    place(0, -ex, 0, ez);
    place(1, 0, 0, 0);
    set(0, kPointIndex, 12);
    set(1, kPointIndex, 10);
    run(0x103a48, {1, 0});
    EXPECT_EQ(seen, std::fmaf(ex, ex, ez * ez));
}

TEST_F(Checks, SideWindowBoundsAndWhoDecides) {
    struct Case {
        float s2, f2, s3, f3, dy2;
        float want;
    } cases[] = {
        {2.0f, 0.0f, 500, 0, 0, c(0x107008)},     {-2.0f, 0.0f, 500, 0, 0, c(0x106fe8)},
        {0.0f, 1.0f, 500, 0, 0, c(0x106fe8)},     {3.0f, 0.0f, 500, 0, 0, c(0x106fdc)},
        {-3.0f, 0.0f, 500, 0, 0, c(0x106fdc)},    {2.0f, 5.0f, 500, 0, 0, c(0x106fdc)},
        {2.0f, -5.0f, 500, 0, 0, c(0x106fdc)},    {2.0f, -4.9f, 500, 0, 0, c(0x107008)},
        {2.0f, 0.0f, -2.0f, 0, 0, c(0x106fe8)},   {-2.0f, 0.0f, 2.0f, 0, 0, c(0x107008)},
        {0.0f, 0.0f, 500, 0, 10.0f, c(0x106fe8)},  // D exactly the side distance
        {0.0f, 0.0f, 500, 0, 10.01f, c(0x106fdc)},
    };
    for (const Case& t : cases) {
        beside(2, t.s2, t.f2, t.dy2);
        beside(3, t.s3, t.f3);
        EXPECT_EQ(sides(1), t.want) << t.s2 << " " << t.f2 << " " << t.s3 << " " << t.dy2;
    }
}

// The bump test's expected demand factor.
int32_t ratio_factor(float d2, float mine, float players) {
    float c2 = c(0x107014) * (mine - players);
    c2 = c2 * c2;
    return static_cast<int32_t>(d2 / c2);
}

TEST_F(Checks, BumpTestAgainstThePlayer) {
    struct Case {
        float fore, mine, players;
        bool set;
    } cases[] = {
        {8.0f, 60.0f, 50.0f, true},   // ratio 3.2 < 5
        {12.0f, 60.0f, 50.0f, false},  // ratio 7.2
        {8.0f, 50.0f, 50.0f, false},  // equal speeds clear it
        {8.0f, 40.0f, 50.0f, false},
        {29.0f, 90.0f, 50.0f, true},
    };
    for (const Case& t : cases) {
        beside(0, 0.0f, t.fore);
        speed(1, t.mine);
        speed(0, t.players);
        set(1, kFlags, t.set ? 0 : 0x800000);
        set(1, kDemandFactor, 77);
        run(kAntiBump, {racer(1)});
        EXPECT_EQ((word(1, kFlags) & 0x800000) != 0, t.set) << t.fore << " " << t.mine;
        EXPECT_EQ(sword(1, kDemandFactor), t.set ? ratio_factor(t.fore * t.fore, t.mine, t.players) : 77);
        ctx()->r[3] = racer(1);
        EXPECT_EQ(RECOMP_INDIRECT_FROM(ctx(), kAntiBump), 0u) << "through the indirect path";
    }
    // A ratio of exactly the limit does not bump.
    {
        // A speed and an offset whose ratio rounds to 5 exactly.
        float mine = 60.0f, fore = 0.0f;
        for (; mine < 90.0f && fore == 0.0f; mine += 1.0f) {
            float c2 = c(0x107014) * (mine - 50.0f);
            c2 = c2 * c2;
            float f = std::nextafter(std::sqrt(5.0f * c2), 0.0f);
            for (int k = 0; k < 3 && fore == 0.0f; ++k, f = std::nextafter(f, 100.0f))
                if ((f * f) / c2 == 5.0f) fore = f;
        }
        ASSERT_NE(fore, 0.0f);
        mine -= 1.0f;
        beside(0, 0.0f, fore);
        speed(1, mine);
        speed(0, 50.0f);
        set(1, kFlags, 0x800000);
        run(kAntiBump, {racer(1)});
        EXPECT_EQ(word(1, kFlags) & 0x800000, 0u);
    }
    // The player's own entry is left alone.
    set(0, kFlags, 0x800000);
    set(0, kDemandFactor, 9);
    run(kAntiBump, {racer(0)});
    EXPECT_EQ(word(0, kFlags), 0x800000u);
    EXPECT_EQ(sword(0, kDemandFactor), 9);
    ctx()->r[3] = racer(0);
    EXPECT_EQ(RECOMP_INDIRECT_FROM(ctx(), kAntiBump), 0u);

    // CheckSides' own bump test: fore-aft limit 30 to the player, ratio limit 3.
    beside(0, 0.0f, 5.0f);
    speed(1, 70.0f);
    speed(0, 50.0f);
    set(1, kFlags, 0);
    sides(1);
    EXPECT_EQ(word(1, kFlags) & 0x800000, 0x800000u);
    EXPECT_EQ(sword(1, kDemandFactor), ratio_factor(25.0f, 70.0f, 50.0f));
    beside(0, 0.0f, 30.0f);  // 30 is not below the limit
    sides(1);
    EXPECT_EQ(word(1, kFlags) & 0x800000, 0u);
    // The ratio limit is 3, not the anti-bump test's 5: a ratio of 2.5
    // bumps, one of 4 does not.
    for (auto [ratio, bumps] : {std::pair{2.5f, true}, {4.0f, false}}) {
        const float fore = std::sqrt(ratio) * (c(0x107014) * 20.0f);
        ASSERT_LT(fore, 30.0f);
        beside(0, 0.0f, fore);
        set(1, kFlags, bumps ? 0 : 0x800000);
        sides(1);
        EXPECT_EQ((word(1, kFlags) & 0x800000) != 0, bumps) << ratio;
    }
    // The fore-aft offset is taken from the sim's positions, the distance
    // from the racer records': with the records 20 apart, a sim offset of
    // 30 is still not below the limit, 29.5 is.
    speed(1, 90.0f);
    for (auto [sim_fore, bumps] : {std::pair{30.0f, false}, {29.5f, true}}) {
        beside(0, 0.0f, 20.0f);
        g().poke_f32(simcomm(0) + 120, g().peek_f32(simcomm(1) + 120) + sim_fore);
        set(1, kFlags, bumps ? 0 : 0x800000);
        sides(1);
        EXPECT_EQ((word(1, kFlags) & 0x800000) != 0, bumps) << sim_fore;
    }
    // Only a car faster than the player bumps: at the player's own speed it
    // does not.
    beside(0, 0.0f, 5.0f);
    speed(1, 50.0f);
    speed(0, 50.0f);
    set(1, kFlags, 0x800000);
    sides(1);
    EXPECT_EQ(word(1, kFlags) & 0x800000, 0u);
}

TEST_F(Checks, SafePassWindowsCountThePlayerAndAcceptTheBounds) {
    struct Case {
        uint32_t o;
        float s, f;
        uint32_t safe;
    } cases[] = {
        {2, 0.0f, 0.0f, 0},   {0, 0.0f, 0.0f, 0},   {2, 3.0f, 0.0f, 1},  {2, -3.0f, 0.0f, 1}, {2, 0.0f, 5.0f, 1},
        {2, 0.0f, -10.0f, 1}, {2, 2.9f, 4.9f, 0},   {2, 0.0f, -9.9f, 0}, {3, 0.0f, 12.0f, 1},
    };
    for (const Case& t : cases) {
        for (uint32_t k = 0; k < 4; ++k)
            if (k != 1) place(k, 1000.0f * static_cast<float>(k + 1), 0, 0);
        beside(t.o, t.s, t.f);
        EXPECT_EQ(run(kSafePass, {racer(1)}), t.safe) << t.o << " " << t.s << " " << t.f;
    }
    racers(0);
    EXPECT_EQ(run(kSafePass, {racer(0)}), 1u);
}

}  // namespace
