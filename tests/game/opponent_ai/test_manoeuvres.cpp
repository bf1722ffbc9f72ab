// Line geometry, passing, recovery and yielding, tailing and side by side.
#include <cmath>
#include <limits>

#include "ai_fixture.h"
#include "runtime/guest_dispatch.h"
#include "support/fused_inputs.h"

namespace {
using namespace ai_test;

constexpr uint32_t kCalcLineFromPos = 0x106090, kGetDistFromEnd = 0x106000, kGetDists = 0x106120,
                   kGetABC = 0x106150, kSteer = 0x10496c, kSafePass = 0x104374, kInBack = 0x1038b0;
constexpr uint32_t kInitPass = 0x104ef0, kStartPass = 0x1050f8, kWeakPass = 0x105404, kFinishPass = 0x105710,
                   kInitRecovery = 0x1059b0, kRecover = 0x105a9c, kGiveChance = 0x105ba0, kWaitPass = 0x105d00,
                   kInitTail = 0x105e24, kTailMode = 0x10622c, kInitSide = 0x1065d4, kSideMode = 0x106728,
                   kChangeState = 0x103d84;
constexpr uint32_t kOut = 0x3d0000;

bool negative_zero(float f) { return f == 0.0f && std::signbit(f); }

class AiLineGeometry : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        racers(1);
    }
    float fraction(uint32_t k) {
        run(kCalcLineFromPos, {racer(k)});
        return ctx()->f[1];
    }
};

TEST_F(AiLineGeometry, QuadraticThroughThreePoints) {
    const int32_t rows[] = {0, 0, 1, 1, 2, 4, 0, 5, 1, 5, 2, 5};
    for (uint32_t i = 0; i < 12; ++i) g().poke32(0x177590 + 4 * i, static_cast<uint32_t>(rows[i]));
    run(kGetABC, {kOut, 0});
    EXPECT_TRUE(negative_zero(g().peek_f32(kOut)));
    EXPECT_EQ(g().peek_f32(kOut + 4), 1.0f);
    EXPECT_TRUE(negative_zero(g().peek_f32(kOut + 8)));
    run(kGetABC, {kOut, 1});
    EXPECT_TRUE(negative_zero(g().peek_f32(kOut)));
    EXPECT_EQ(g().peek32(kOut + 4), 0u) << "B = +0";
    EXPECT_EQ(g().peek_f32(kOut + 8), 5.0f);
    EXPECT_EQ(bed.selectors(1, 325).size(), 12u);
}

// GetABC's reference: the curve through (x1, y1), (x2, y2), (x3, y3) with
// its seven fused steps; results a, b, c.
FusedModel quadratic_model(const std::array<int32_t, 6>& w) {
    return [w](FusedSteps& fs) {
        const float x1 = float(w[0]), y1 = float(w[1]), x2 = float(w[2]), y2 = float(w[3]), x3 = float(w[4]),
                    y3 = float(w[5]);
        const float dx = x3 - x2, r = (x2 - x1) / dx, dy3 = y3 - y2, dy1 = y2 - y1, s2 = x2 * x2;
        const float q3 = fs.fms(x3, x3, s2), q1 = fs.fms(x1, x1, s2);
        const float b = fs.fms(dy3, r, dy1) / fs.fma(q3, r, q1);
        const float a = fs.fnms(b, q3, dy3) / dx;
        const float cc = fs.fnma(x3 * b, x3, fs.fms(a, x3, y3));
        return std::vector<float>{a, b, cc};
    };
}

void expect_quadratic(TestGuest& g, const std::array<int32_t, 6>& w) {
    FusedSteps fused;
    const std::vector<float> want = quadratic_model(w)(fused);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g.peek_f32(kOut + 4 * i), want[i]) << w[0] << " " << i;
}

TEST_F(AiLineGeometry, QuadraticMatchesAFusedReference) {
    const std::array<int32_t, 6> w = {100, -4, 430, 1, 917, 7};
    for (uint32_t i = 0; i < 6; ++i) g().poke32(0x177590 + 4 * i, static_cast<uint32_t>(w[i]));
    run(kGetABC, {kOut, 0});
    expect_quadratic(g(), w);
}

TEST_F(AiLineGeometry, QuadraticFusesWhereRoundingDiffers) {
    // Squared distances beyond 2^24: the squares round, so the fused
    // differences keep bits the separate forms lose. For each of the seven
    // steps a third y for which unfusing that step alone changes a
    // coefficient.
    std::array<int32_t, 6> w = {4097, -3, 5003, 2, 6151, 9};
    for (int step = 0; step < 7; ++step) {
        SCOPED_TRACE(step);
        w[5] = 9;
        while (w[5] < 2000 && !step_shows(quadratic_model(w), step)) ++w[5];
        ASSERT_LT(w[5], 2000);
        for (uint32_t i = 0; i < 6; ++i) g().poke32(0x177590 + 4 * i, static_cast<uint32_t>(w[i]));
        run(kGetABC, {kOut, 0});
        expect_quadratic(g(), w);
    }
}

// The fraction's two dot products (the foot point's offset on the edge, the
// edge on itself) round y's product and fuse x's, then z's, onto it: a
// racer's position and a second edge point moved until unfusing any one of
// the four steps changes the fraction.
TEST_F(AiLineGeometry, FractionSumsAreFused) {
    set(1, kPointIndex, 7);
    const auto& e1 = track.first_edge[7];
    // in: the racer's x, y, z, then the second edge point's.
    auto model = [&e1](const std::vector<float>& in) -> FusedModel {
        return [&e1, in](FusedSteps& s) {
            float p[3], e[3];
            for (int i = 0; i < 3; ++i) {
                p[i] = in[i] - e1[i];
                e[i] = in[3 + i] - e1[i];
            }
            const float num = s.fma(p[2], e[2], s.fma(p[0], e[0], p[1] * e[1]));
            const float den = s.fma(e[2], e[2], s.fma(e[0], e[0], e[1] * e[1]));
            return std::vector<float>{num / den};
        };
    };
    // The second edge across the track on a slope, so that each of its
    // squares counts. (Where a search from offsets 3.3, 0.7, 1.9 and 11.3,
    // 2.1, 9.7 ended: the picker only confirms them.)
    std::vector<float> in{e1[0] + 2.39332581f, e1[1] + 0.7f,  e1[2] + 1.90000153f,
                          e1[0] + 10.7508698f, e1[1] + 2.1f, e1[2] + 9.70000076f};
    ASSERT_TRUE(pick_inputs(in, model)) << testing::PrintToString(hidden_steps(model(in)));
    place(1, in[0], in[1], in[2]);
    // Track points are 32 bytes apart.
    for (uint32_t i = 0; i < 3; ++i) g().poke_f32(track.edge2 + 32 * 7 + 4 * i, in[3 + i]);
    FusedSteps fused;
    EXPECT_EQ(fraction(1), model(in)(fused)[0]);
}

TEST_F(AiLineGeometry, FollowDistancesAreCopiedAsStored) {
    g().poke32(0x1775c0 + 8, 0xfffffc18u);
    g().poke32(0x1775c0 + 12, 0x80000000u);
    run(kGetDists, {kOut, 1});
    EXPECT_EQ(g().peek32(kOut), 0xfffffc18u);
    EXPECT_EQ(g().peek32(kOut + 4), 0x80000000u);
    run(kGetDists, {kOut, 0});
    EXPECT_EQ(g().peek32(kOut), 900u);
    EXPECT_EQ(g().peek32(kOut + 4), 100u);
}

TEST_F(AiLineGeometry, LineFractionAcrossTheTrack) {
    set(1, kPointIndex, 5);
    const auto& e1 = track.first_edge[5];
    const auto& e2 = track.second_edge[5];
    auto at = [&](float f, float lift) {
        place(1, e1[0] + f * (e2[0] - e1[0]), e1[1] + lift, e1[2] + f * (e2[2] - e1[2]));
    };
    // CalcLineFromPos hands no edge record: nothing is copied (to address 0).
    for (uint32_t a = 0; a < 16; a += 4) g().poke32(a, 0x5a5a5a5au);
    struct Case {
        float f, lift, want;
    } cases[] = {{0, 0, 0.0f}, {1, 0, 1.0f}, {0.5f, 0, 0.5f}, {1.5f, 0, 1.5f}, {-0.25f, 0, -0.25f}, {0.25f, 7.0f, 0.25f}};
    for (const Case& t : cases) {
        at(t.f, t.lift);
        EXPECT_FLOAT_EQ(fraction(1), t.want) << t.f;
    }
    // Along the track from the edge point: the perpendicular foot is still E1.
    place(1, e1[0] + 3.0f, e1[1], e1[2]);
    EXPECT_EQ(fraction(1), 0.0f);
    for (uint32_t a = 0; a < 16; a += 4) EXPECT_EQ(g().peek32(a), 0x5a5a5a5au) << "guest word " << a;

    // Coinciding edges: not a number, and E1 is still handed back.
    for (uint32_t a = 0; a < 3; ++a) g().poke_f32(track.edge2 + 32 * 5 + 4 * a, e1[a]);
    run(kGetDistFromEnd, {kOut, racer(1)});
    EXPECT_TRUE(std::isnan(ctx()->f[1]));
    for (uint32_t a = 0; a < 3; ++a) EXPECT_EQ(g().peek_f32(kOut + 4 * a), e1[a]);
}

// Modes with the steering standing in (a fixed target point).
class Manoeuvre : public AiFixture {
protected:
    uint32_t safe = 1, in_back = 1;
    void SetUp() override {
        AiFixture::SetUp();
        racers(5);
        phase(4);
        bed.fake(kSteer, [this](PPCContext* c) {
            g().poke_f32(c->r[5] + kTarget, 11.0f);
            g().poke_f32(c->r[5] + kTarget + 4, 2.0f);
            g().poke_f32(c->r[5] + kTarget + 8, 33.0f);
        });
        bed.fake(kSafePass, [this](PPCContext* c) { c->r[3] = safe; });
        bed.fake(kInBack, [this](PPCContext* c) { c->r[3] = in_back; });
        for (uint32_t k = 0; k <= 5; ++k) {
            set(k, kPointIndex, 3);  // straight, unmarked: no turn rule
            place(k, 0, 0, -100.0f * static_cast<float>(k + 1));
            speed(k, 50.0f);
        }
    }
    float demand(uint32_t k) { return g().peek_f32(inputs(k) + 56); }
    float speed_of(uint32_t k) { return fl(k, kSpeed); }
    // Car o's longitudinal offset from car k becomes z.
    void fore(uint32_t k, uint32_t o, float z, float side = 0) {
        place(o, fl(k, kPos) + side, fl(k, kPos + 4), fl(k, kPos + 8) - z);
    }
    void clear_request(uint32_t k) {
        for (uint32_t i = 0; i < 96; i += 4) g().poke32(inputs(k) + i, 0);
    }
};

TEST_F(Manoeuvre, InitPassAgainstItselfOnlyGivesUp) {
    set(1, kPartner, 1);
    set(1, kAhead, 2);
    run_mode(kInitPass, 1);
    EXPECT_EQ(word(1, kFlags), 0x40000u);
    EXPECT_EQ(word(1, kPartner), 1u);
    EXPECT_TRUE(g().all_zero(inputs(1), 96));
}

TEST_F(Manoeuvre, InitSideAgainstItselfOnlyEndsTheManoeuvre) {
    set(1, kPartner, 1);
    set(1, kAhead, 3);
    set(1, kModeTimer, 7);
    set(1, kFlags, 0x800000);
    run_mode(kInitSide, 1);
    EXPECT_EQ(word(1, kFlags), 0x900000u);
    EXPECT_EQ(word(1, kPartner), 1u);
    EXPECT_EQ(sword(1, kModeTimer), 7);
    EXPECT_TRUE(g().all_zero(inputs(1), 96));
}

TEST_F(Manoeuvre, UnsafePassStillSteers) {
    safe = 0;
    set(1, kAhead, 2);
    setf(1, kSavedLine, 0.7f);
    setf(1, kPassLine, 0.2f);
    speed(2, 40.0f);
    EXPECT_EQ(run_mode(kInitPass, 1), 0u) << "r3";
    EXPECT_EQ(word(1, kPartner), 2u);
    EXPECT_EQ(word(1, kFlags), 0x1000000u);
    EXPECT_EQ(sword(1, kModeTimer), 200);
    EXPECT_EQ(fl(1, kSavedLine), 0.7f);
    EXPECT_EQ(fl(1, kPassLine), 0.2f);
    EXPECT_EQ(word(2, kLineHold), 0u);
    EXPECT_EQ(demand(1), c(0x107014) * (40.0f + c(0x107018)));
    EXPECT_EQ(g().peek_f32(inputs(1) + 60), demand(1));
    EXPECT_EQ(g().peek_f32(inputs(1) + 52), -33.0f);
}

TEST_F(Manoeuvre, PassLineBesideThePartner) {
    struct Case {
        float mine, partners, pline, want;
    } cases[] = {
        {50, 50, 0.6f, 0.6f - c(0x107040)},   // equal speeds: the base offset, lower side
        {50, 50, 0.5f, 0.5f + c(0x107040)},   // exactly the threshold: upper side
        {90, 50, 0.4f, 0.4f + c(0x107044)},   // the offset capped
        {52.9f, 50, 0.3f, 0.3f + (c(0x107040) + 2.0f / c(0x106ff0))},
        {50, 52.9f, 0.3f, 0.3f + (c(0x107040) + 2.0f / c(0x106ff0))},
        {90, 50, 0.5f, c(0x107050)},          // above the upper limit
        {90, 50, 0.52f, c(0x107054)},         // below the lower limit
    };
    for (const Case& t : cases) {
        clear_request(1);
        set(1, kFlags, 0);
        set(1, kPartner, 0);
        set(1, kAhead, 2);
        set(2, kLineHold, 0);
        speed(1, t.mine);
        speed(2, t.partners);
        setf(1, kLine, 0.42f);
        setf(2, kLine, t.pline);
        run_mode(kInitPass, 1);
        EXPECT_EQ(fl(1, kPassLine), t.want) << t.mine << " " << t.pline;
        EXPECT_EQ(fl(1, kSavedLine), 0.42f);
        EXPECT_EQ(word(2, kLineHold), 1u);
        EXPECT_EQ(word(1, kFlags), 0u);
    }
}

TEST_F(Manoeuvre, StartPassAgainstAPartnerTailingIt) {
    set(1, kPartner, 2);
    set(2, kPartner, 1);
    set(2, kState, 11);
    set(2, kLineHold, 1);
    setf(1, kSavedLine, 0.3f);
    setf(1, kLine, 0.6f);
    setf(1, kPassLine, 0.9f);
    setf(2, kLine, 0.1f);
    fore(1, 2, -9.0f);  // already behind: overtaken in the same tick
    run_mode(kStartPass, 1);
    EXPECT_EQ(word(1, kFlags), 0x40000u | 0x10000u);
    EXPECT_EQ(fl(1, kLine), 0.3f + c(0x10705c)) << "restored, then slid";
    EXPECT_EQ(word(2, kLineHold), 0u);
}

// A pass ends on the partner's offset along the car: overtaken only behind
// the overtaken offset, given up only past the give-up offset; on either
// offset it goes on. Both passes alike (the offsets come from positions,
// so the cases past them lie a position's step further).
TEST_F(Manoeuvre, PassEndsStrictlyPastItsOffsets) {
    const float behind = c(0x107068), ahead = c(0x10706c);
    const struct Case {
        float z;
        uint32_t flags;
    } cases[] = {{behind, 0}, {behind - 0.0625f, 0x10000}, {ahead, 0}, {ahead + 0.0625f, 0x40000}, {0.0f, 0}};
    for (const uint32_t mode : {kStartPass, kWeakPass})
        for (const Case& t : cases) {
            SCOPED_TRACE(testing::Message() << mode << " " << t.z);
            set(1, kPartner, 2);
            set(2, kPartner, 0);
            set(2, kState, 0);
            set(1, kFlags, 0);
            setf(1, kSavedLine, 0.3f);
            setf(1, kLine, 0.6f);
            setf(1, kPassLine, 0.6f);
            setf(2, kLine, 0.1f);
            fore(1, 2, t.z);
            run_mode(mode, 1);
            EXPECT_EQ(word(1, kFlags), t.flags);
            EXPECT_EQ(fl(1, kLine), t.flags == 0x40000 ? 0.3f : 0.6f);
        }
}

TEST_F(Manoeuvre, StartAndWeakPassSpeedCaps) {
    set(1, kPartner, 2);
    setf(1, kLine, 0.2f);
    setf(1, kPassLine, 0.2f);
    setf(2, kLine, 0.8f);
    fore(1, 2, 20.0f);
    const float pts = track.speed[3];
    struct Case {
        uint32_t addr;
        float partner, want;
    } cases[] = {
        {kStartPass, 70.0f, pts},                                  // above pts × (1 + c054)
        {kStartPass, 58.0f, 58.0f + c(0x107018)},                  // 63 below 66
        {kStartPass, 30.0f, pts},                                  // the point speed is the floor
        {kWeakPass, 58.0f, pts},                                   // never above pts
        {kWeakPass, 50.0f, 50.0f + c(0x107018)},
        {kWeakPass, 30.0f, c(0x107070) * pts},
    };
    for (const Case& t : cases) {
        speed(2, t.partner);
        run_mode(t.addr, 1);
        EXPECT_EQ(demand(1), c(0x107014) * t.want) << t.partner;
    }
    // The fused bound: pts × c054 + pts rounded once.
    EXPECT_EQ(std::fmaf(pts, c(0x107054), pts), 66.0f);
    // A bumping car's demand is scaled by its demand factor only while the
    // player is faster than c060 (20).
    speed(2, 58.0f);
    const float s = c(0x107014) * (58.0f + c(0x107018));
    for (auto [player, scaled] : {std::pair{20.0f, false}, std::pair{20.5f, true}}) {
        set(1, kFlags, 0x800000);
        set(1, kDemandFactor, 3);
        g().poke_f32(kRacers + 64, player);
        run_mode(kStartPass, 1);
        EXPECT_EQ(demand(1), scaled ? c(0x107064) * (s * 3.0f) : s) << player;
    }
}

TEST_F(Manoeuvre, StartPassBoundIsOneFusedStep) {
    // A point speed whose bound pts × c054 + pts rounds apart fused and
    // split, and a partner speed between the two bounds.
    const auto picked = pick_near(61.0f, [](float v) { return fused_differs(FusedForm::fma, v, c(0x107054), v); });
    ASSERT_TRUE(picked.has_value());
    const float pts = *picked;
    auto fused = [&] { return fused_result(FusedForm::fma, pts, c(0x107054), pts); };
    const float split = twice_rounded_result(FusedForm::fma, pts, c(0x107054), pts);
    const float v = std::fmax(fused(), split);
    g().poke_f32(track.points + 32 * 3 + 24, pts);
    set(1, kPartner, 2);
    setf(1, kLine, 0.2f);
    setf(1, kPassLine, 0.2f);
    setf(2, kLine, 0.8f);
    fore(1, 2, 20.0f);
    speed(2, v - c(0x107018));
    const float s = std::fmax(speed_of(2) + c(0x107018), pts);
    run_mode(kStartPass, 1);
    EXPECT_EQ(demand(1), c(0x107014) * (s > fused() ? pts : s));
}

TEST_F(Manoeuvre, PassLineSlidesAndReAims) {
    set(1, kPartner, 2);
    fore(1, 2, 20.0f);
    struct Case {
        float line, pline, pass, line_after, pass_after;
    } cases[] = {
        {0.5f, 0.6f, 0.9f, 0.5f - c(0x10705c), 0.6f - c(0x107058)},  // close: re-aimed below
        {0.5f, 0.3f, 0.0f, 0.5f + c(0x10705c), 0.3f + c(0x107058)},  // re-aimed above
        {0.5f, 0.7f, 0.5f, 0.5f - c(0x10705c), 0.7f - c(0x107058)},  // re-aimed below
        {0.2f, 0.8f, 0.5f, 0.2f + c(0x10705c), 0.5f},               // far apart: kept
        {0.9f, 0.8f, 0.0f, 0.9f - c(0x10705c), 0.8f - c(0x107058)},  // 1.15 not below c024
        {0.1f, 0.2f, 0.0f, 0.1f + c(0x10705c), 0.2f + c(0x107058)},  // -0.15 below 0
        // Aimed exactly at line 0: not below it, kept.
        {c(0x107058) - 0.0625f, c(0x107058), 0.9f, (c(0x107058) - 0.0625f) - c(0x10705c), 0.0f},
    };
    for (const Case& t : cases) {
        setf(1, kLine, t.line);
        setf(2, kLine, t.pline);
        setf(1, kPassLine, t.pass);
        EXPECT_EQ(run_mode(kStartPass, 1), 0u) << "r3";
        EXPECT_EQ(fl(1, kPassLine), t.pass_after) << t.line << " " << t.pline;
        EXPECT_EQ(fl(1, kLine), t.line_after) << t.line << " " << t.pline;
    }
}

// Finishing a pass the demand follows the partner's speed (plus c018),
// between the point speed and that plus c080; at the cap it is kept.
TEST_F(Manoeuvre, FinishPassSpeedCap) {
    set(1, kPartner, 2);
    setf(1, kSavedLine, 0.3f);
    setf(1, kLine, 0.3f);
    fore(1, 2, -5.0f);
    const float pts = track.speed[3], cap = pts + c(0x107080);
    const float at_cap = cap - c(0x107018);
    ASSERT_EQ(at_cap + c(0x107018), cap);
    struct Case {
        float partner, want;
    } cases[] = {{pts - 20.0f, pts}, {at_cap, cap}, {at_cap + 1.0f, pts}, {pts - c(0x107018) + 1.0f, pts + 1.0f}};
    for (const Case& t : cases) {
        set(1, kFlags, 0);
        speed(2, t.partner);
        run_mode(kFinishPass, 1);
        EXPECT_EQ(demand(1), c(0x107014) * t.want) << t.partner;
    }
}

TEST_F(Manoeuvre, FinishPassWaitsThenRestores) {
    set(1, kPartner, 2);
    setf(1, kSavedLine, 0.3f);
    struct Case {
        float z;
        int32_t mine, partners;
        uint32_t partner_partner, flags_before;
        float line, line_after;
        uint32_t flags_after, hold_after;
    } cases[] = {
        {-5.0f, 10, 11, 0, 0, 0.6f, 0.6f, 0, 1},                // close, one point apart: wait
        {-5.0f, 10, 9, 0, 0, 0.6f, 0.6f, 0, 1},
        {-5.0f, 10, 12, 0, 0, 0.6f, 0.3f, 0x20000, 0},          // two apart: over
        {-5.0f, 10, 10, 1, 0, 0.6f, 0.3f, 0x20000, 0},          // passing back and behind: over
        {5.0f, 10, 10, 1, 0, 0.6f, 0.6f, 0, 1},
        {0.0f, 10, 10, 1, 0, 0.6f, 0.6f, 0, 1},                 // level is not behind
        {c(0x107078), 10, 10, 0, 0, 0.6f, 0.6f, 0, 1},          // both ends of the window are in it
        {c(0x107074), 10, 10, 0, 0, 0.6f, 0.6f, 0, 1},
        {-20.0f, 10, 10, 0, 0, 0.6f, 0.3f, 0x20000, 0},         // outside: under a whole unit apart
        {c(0x107078) + 0.5f, 10, 10, 0, 0, 0.6f, 0.3f, 0x20000, 0},
        {-20.0f, 10, 10, 0, 0x800000, 0.6f, 0.6f, 0x820000, 1}, // another bit: line kept
        {-20.0f, 10, 10, 0, 0, 2.3f, 2.3f - c(0x10705c), 0, 1},  // two units off: steps back
        {-20.0f, 10, 10, 0, 0, -1.8f, -1.8f + c(0x10705c), 0, 1},  // two units below: steps up
    };
    for (const Case& t : cases) {
        set(1, kPointIndex, static_cast<uint32_t>(t.mine));
        set(2, kPointIndex, static_cast<uint32_t>(t.partners));
        set(2, kPartner, t.partner_partner);
        set(2, kLineHold, 1);
        set(1, kFlags, t.flags_before);
        setf(1, kLine, t.line);
        fore(1, 2, t.z);
        run_mode(kFinishPass, 1);
        EXPECT_EQ(word(1, kFlags), t.flags_after) << t.z << " " << t.partners;
        EXPECT_EQ(fl(1, kLine), t.line_after) << t.z << " " << t.partners;
        EXPECT_EQ(word(2, kLineHold), t.hold_after);
    }
    // A tolerance below zero moves even a line on its saved place, and
    // such a line steps down as one above it does.
    const float tolerance = c(0x10707c);
    g().poke_f32(0x10707c, -1.0f);
    set(1, kPointIndex, 10);
    set(2, kPointIndex, 10);
    set(1, kFlags, 0);
    setf(1, kLine, 0.3f);
    fore(1, 2, -20.0f);
    run_mode(kFinishPass, 1);
    EXPECT_EQ(word(1, kFlags), 0u);
    EXPECT_EQ(fl(1, kLine), 0.3f - c(0x10705c));
    g().poke_f32(0x10707c, tolerance);
}

TEST_F(Manoeuvre, LeavingAPassAnyOtherWayReleasesThePartner) {
    set(1, kPartner, 2);
    set(2, kLineHold, 1);
    set(1, kState, 4);
    run(kChangeState, {racer(1), 14});
    EXPECT_EQ(word(2, kLineHold), 1u) << "still passing";
    run(kChangeState, {racer(1), 9});
    EXPECT_EQ(word(2, kLineHold), 0u);
    EXPECT_EQ(word(1, kState), 9u);
}

// Two cars pass the same car: the second's pass is refused (it takes no
// hold), and its leaving the passing states keeps the hold the first car's
// pass took; the first car's leaving them lets the line go.
TEST_F(Manoeuvre, ARefusedPassKeepsAnotherCarsHold) {
    for (uint32_t k : {1u, 2u}) {
        set(k, kAhead, 3);
        set(k, kState, 3);
    }
    safe = 1;
    run_mode(kInitPass, 1);
    ASSERT_EQ(word(3, kLineHold), 1u);
    safe = 0;
    run_mode(kInitPass, 2);
    ASSERT_EQ(word(2, kPartner), 3u);
    ASSERT_EQ(word(2, kFlags), 0x1000000u);
    run(kChangeState, {racer(2), 0});
    EXPECT_EQ(word(2, kState), 0u);
    EXPECT_EQ(word(3, kLineHold), 1u) << "car 1's pass goes on";
    run(kChangeState, {racer(1), 4});
    EXPECT_EQ(word(3, kLineHold), 1u) << "still passing";
    run(kChangeState, {racer(1), 0});
    EXPECT_EQ(word(3, kLineHold), 0u);
}

// A hold lasts while any pass against the car runs. Car 2 holds car 4's
// line and ends its pass each way (the state table moves it on, it gives
// up, its pass is over) while car 3, the last car (5) or the player is in a
// given state against car 4: the hold stays only while that pass runs, not
// when it was refused, given up or is over, nor for the player unless the
// AI drives its car.
TEST_F(Manoeuvre, AHoldStaysOnlyWhileAnotherPassRuns) {
    struct Case {
        uint32_t other, state, flags;
        uint8_t player_ai;
        uint32_t hold_after;
    } cases[] = {
        {3, 4, 0, 0, 1},         {3, 3, 0, 0, 1},         {3, 5, 0, 0, 1},  {3, 14, 0x800000, 0, 1},
        {3, 3, 0x1000000, 0, 0}, {3, 4, 0x40000, 0, 0},  {3, 5, 0x20000, 0, 0}, {3, 9, 0, 0, 0},
        {0, 4, 0, 0, 0},         {0, 4, 0, 1, 1},         {5, 4, 0, 0, 1},  // the last car counts too
    };
    enum End { kLeft, kGivenUp, kOver };
    for (const Case& t : cases) {
        for (End end : {kLeft, kGivenUp, kOver}) {
            SCOPED_TRACE(testing::Message() << t.other << " " << t.state << " " << t.flags << " end " << end);
            player_ai(t.player_ai);
            set(t.other, kState, t.state);
            set(t.other, kFlags, t.flags);
            set(t.other, kPartner, 4);
            set(2, kPartner, 4);
            set(2, kFlags, 0);
            set(4, kLineHold, 1);
            setf(2, kSavedLine, 0.6f);
            setf(2, kLine, 0.6f);
            if (end == kLeft) {
                set(2, kState, 4);
                run(kChangeState, {racer(2), 0});
            } else if (end == kGivenUp) {
                set(2, kState, 4);
                fore(2, 4, c(0x10706c) + 1.0f);
                run_mode(kStartPass, 2);
                ASSERT_EQ(word(2, kFlags), 0x40000u);
            } else {
                set(2, kState, 5);
                fore(2, 4, -20.0f);
                run_mode(kFinishPass, 2);
                ASSERT_EQ(word(2, kFlags), 0x20000u);
            }
            EXPECT_EQ(word(4, kLineHold), t.hold_after);
            set(t.other, kState, 0);
            set(t.other, kPartner, 0);
        }
    }
}

// Passes run by the real state walk and mode routines. The table moves a
// car by bits the test plants in its mode_flags (state 0 to InitPass,
// InitPass to StartPass, either back to 0), with a weight above every draw.
class PassHolds : public Manoeuvre {
protected:
    static constexpr uint32_t kToPass = 0x40000000, kStart = 0x20000000, kLeave = 0x10000000;
    static constexpr uint32_t kWalk = 0x103e28, kTable = 0x17654c;
    void SetUp() override {
        Manoeuvre::SetUp();
        using tessel::testbed::ai::StateRowSpec;
        auto to = [](uint32_t bit, uint32_t state, bool last) {
            std::array<uint8_t, 15> w{};
            w[state] = 101;
            return StateRowSpec{last, bit, bit, w};
        };
        const StateRowSpec none{true, 0xffffffff, 0xffffffff, {}};
        std::array<std::vector<StateRowSpec>, 15> groups;
        for (auto& group : groups) group = {{false, 0xffffffff, 0xffffffff, {}}, none};
        groups[0] = {to(kToPass, 3, false), none};
        groups[3] = {to(kLeave, 0, false), to(kStart, 4, true)};
        groups[4] = {to(kLeave, 0, false), none};
        tessel::testbed::ai::write_state_table(g(), kTable, groups);
        bed.fake(tessel::testbed::ai::kModeRoutineAddrs[0]);  // driving on stands in
        for (uint32_t k = 2; k <= 5; ++k) {
            set(k, kStateTable, kTable);
            set(k, kModeRoutine, tessel::testbed::ai::kModeRoutineAddrs[0]);
        }
    }
    // One tick of car k (not car 1, whose walk would rebuild the track
    // order) with bits added to its mode_flags.
    void walk(uint32_t k, uint32_t bits = 0) {
        set(k, kFlags, word(k, kFlags) | bits);
        run(kWalk, {control(k), output(k), racer(k), simcomm(k), inputs(k)});
    }
};

// Cars 2 and 3 both set out to pass car 4; car 2's pass is safe, car 3's
// refused or safe. Car 2 passes on and leaves; car 3 then turns to car 5
// (the car ahead of it changed), passes it and leaves. No hold is left,
// and each hold stays while a pass against its car runs.
TEST_F(PassHolds, TwoPassesOnOneCarLeaveNoHold) {
    for (uint32_t second_safe : {0u, 1u}) {
        SCOPED_TRACE(second_safe);
        for (uint32_t k = 2; k <= 5; ++k) {
            set(k, kLineHold, 0);
            set(k, kPartner, 0);
        }
        set(2, kAhead, 4);
        set(3, kAhead, 4);
        fore(2, 4, 20.0f);  // beside car 2, neither passed nor lost
        safe = 1;
        walk(2, kToPass);
        ASSERT_EQ(word(2, kState), 3u);
        ASSERT_EQ(word(4, kLineHold), 1u);
        safe = second_safe;
        walk(3, kToPass);
        ASSERT_EQ(word(3, kState), 3u);
        ASSERT_EQ(word(3, kPartner), 4u);
        ASSERT_EQ(word(3, kFlags), second_safe ? 0u : 0x1000000u);

        walk(2, kStart);
        ASSERT_EQ(word(2, kState), 4u);
        walk(3);
        EXPECT_EQ(word(4, kLineHold), 1u) << "car 2 still passes";
        walk(2, kLeave);
        ASSERT_EQ(word(2, kState), 0u);
        EXPECT_EQ(word(4, kLineHold), second_safe) << "only a pass that runs keeps the hold";

        set(3, kAhead, 5);
        fore(3, 5, 20.0f);
        safe = 1;
        walk(3);
        ASSERT_EQ(word(3, kPartner), 5u);
        EXPECT_EQ(word(4, kLineHold), 0u) << "car 3 turned away";
        EXPECT_EQ(word(5, kLineHold), 1u);
        walk(3, kStart);
        ASSERT_EQ(word(3, kState), 4u);
        EXPECT_EQ(word(5, kLineHold), 1u);
        walk(3, kLeave);
        ASSERT_EQ(word(3, kState), 0u);
        for (uint32_t k = 0; k <= 5; ++k) EXPECT_EQ(word(k, kLineHold), 0u) << k;
    }
}

TEST_F(Manoeuvre, RecoveryReversesToItsPointForAtMost401Ticks) {
    set(1, kFlags, 0x4000);
    run_mode(kInitRecovery, 1);
    const float x = fl(1, kPos), sz = g().peek_f32(simcomm(1) + 120);
    EXPECT_EQ(fl(1, kTarget), x + 0.0f);
    EXPECT_EQ(fl(1, kTarget + 8), sz + c(0x107084));
    EXPECT_EQ(g().peek8(inputs(1) + 24), 0xff);
    EXPECT_EQ(g().peek8(inputs(1) + 25), 1);
    EXPECT_EQ(g().peek8(inputs(1) + 26), 0);
    EXPECT_EQ(g().peek_f32(inputs(1) + 52), sz + c(0x107084)) << "not negated";
    EXPECT_EQ(demand(1), c(0x107088));
    EXPECT_EQ(word(1, kFlags), 0x4000u);
    EXPECT_EQ(sword(1, kDemandFactor), 0);

    struct Case {
        float q;
        int32_t counter;
        uint8_t gear;
        int32_t counter_after;
        bool done;
    } cases[] = {{-2.0f, 0, 0xff, 1, false}, {-1.5f, 0, 1, 0, true}, {-5.0f, 400, 0xff, 401, false},
                 {-5.0f, 401, 1, 401, true}};
    for (const Case& t : cases) {
        clear_request(1);
        set(1, kFlags, 0);
        set(1, kDemandFactor, static_cast<uint32_t>(t.counter));
        g().poke_f32(racer(1) + kTarget + 8, sz + t.q);
        EXPECT_EQ(run_mode(kRecover, 1), 0u) << "r3";
        EXPECT_EQ(g().peek8(inputs(1) + 24), t.gear) << t.q << " " << t.counter;
        EXPECT_EQ(sword(1, kDemandFactor), t.counter_after);
        EXPECT_EQ(word(1, kFlags), t.done ? 0x100000u : 0u);
        EXPECT_EQ(g().peek8(inputs(1) + 26), 1);
        EXPECT_EQ(demand(1), c(0x107090));
    }
}

TEST_F(Manoeuvre, GiveChanceAndWaitPass) {
    set(0, kAhead, 1);
    phase(2);
    set(1, kPointIndex, 12);  // marked, near the player: the turn rule applies
    setf(1, kPlayerDist2, 1.0f);
    speed(0, 30.0f);
    g().poke32(control(1) + 20, 0x11);
    g().poke_f32(output(1) + 248, 0.25f);  // a car state below the mark sets the control bit
    g().poke8(inputs(1) + 2, 0);
    run_mode(kGiveChance, 1);
    EXPECT_EQ(g().peek8(inputs(1) + 2), 1) << "auto brake";
    EXPECT_EQ(g().peek32(control(1) + 20), 0x19u);
    EXPECT_EQ(demand(1), (30.0f - c(0x107018)) * c(0x107014));
    EXPECT_EQ(word(1, kFlags), 0u);
    set(1, kPointIndex, 3);
    run_mode(kGiveChance, 1);
    EXPECT_EQ(demand(1), c(0x107094));
    phase(3);
    set(1, kBonus, 5);
    set(1, kFlags, 0x800000);
    run_mode(kGiveChance, 1);
    EXPECT_EQ(demand(1), c(0x107098) * (c(0x107014) * (track.speed[3] + 5.0f))) << "no demand factor";
    set(0, kAhead, 2);
    run_mode(kGiveChance, 1);
    EXPECT_EQ(word(1, kFlags), 0x900000u);

    set(1, kFlags, 0);
    set(1, kModeTimer, 2);
    set(1, kJitter, 3);
    g().poke8(inputs(1) + 2, 0);
    run_mode(kWaitPass, 1);
    EXPECT_EQ(g().peek8(inputs(1) + 2), 1) << "auto brake";
    EXPECT_EQ(word(1, kFlags), 0u);
    const float s = c(0x107014) * (track.speed[3] + 5.0f) + 3.0f;
    EXPECT_EQ(demand(1), s);
    run_mode(kWaitPass, 1);
    EXPECT_EQ(word(1, kFlags), 0x100000u) << "the timer reached 0";
    set(1, kFlags, 0x800000);
    set(1, kDemandFactor, 4);
    run_mode(kWaitPass, 1);
    EXPECT_EQ(word(1, kFlags), 0x902000u);
    EXPECT_EQ(demand(1), c(0x107038) * (s * 4.0f));
    EXPECT_EQ(sword(1, kModeTimer), -1);
}

// Called through the indirect path, as the state walk calls them, the mode
// routines hand their caller 0, and leave 0 in r3 when called directly.
TEST_F(Manoeuvre, ModeRoutinesReturnZeroThroughTheIndirectPath) {
    for (uint32_t addr : tessel::testbed::ai::kModeRoutineAddrs) {
        EXPECT_EQ(run_mode(addr, 1), 0u) << "r3 of " << std::hex << addr;  // also brings the bed's table up to date
        const uint32_t args[] = {control(1), output(1), racer(1), simcomm(1), inputs(1), 0};
        for (uint32_t i = 0; i < 6; ++i) ctx()->r[3 + i] = args[i];
        EXPECT_EQ(RECOMP_INDIRECT_FROM(ctx(), addr), 0u) << std::hex << addr;
    }
}

TEST_F(Manoeuvre, InitTailJoinsTheLowestConvoy) {
    set(2, kState, 11);
    set(3, kState, 11);
    set(4, kState, 11);
    set_tail(2, 0);
    set_tail(3, 0);
    set_tail(4, 1);
    set_tail(5, 0);
    set(5, kPartner, 0);
    run_mode(kInitTail, 5);
    EXPECT_EQ(tail(5), 2);
    EXPECT_EQ(word(5, kPartner), 2u);
    EXPECT_EQ(sword(5, kModeTimer), 1800);
    uint32_t seed = 12345;
    const uint32_t a = next_rand(seed) % 2, b = next_rand(seed) % 2;
    EXPECT_EQ(g().peek16(racer(5) + kLineChoice), a);
    EXPECT_EQ(g().peek16(racer(5) + kFollowRow), b);
    EXPECT_EQ(demand(5), (50.0f + c(0x107018)) * c(0x107014));

    // No match: partner = the link, or the player for -1; the own number is skipped.
    set_tail(1, -1);
    set(1, kPartner, 3);
    set(1, kState, 11);
    run_mode(kInitTail, 1);
    EXPECT_EQ(word(1, kPartner), 0u);
    EXPECT_EQ(tail(1), -1);
    set_tail(2, 4);
    set(2, kPartner, 0);
    set(2, kState, 10);
    run_mode(kInitTail, 2);
    EXPECT_EQ(word(2, kPartner), 4u);

    // Against itself: only the end bit.
    set(3, kPartner, 3);
    set(3, kFlags, 0);
    clear_request(3);
    run_mode(kInitTail, 3);
    EXPECT_EQ(word(3, kFlags), 0x100000u);
    EXPECT_TRUE(g().all_zero(inputs(3), 96));

    // The first opponent is a candidate too: the walk starts at 1.
    set(1, kState, 11);
    set_tail(1, 0);
    set_tail(5, 0);
    set(5, kPartner, 0);
    run_mode(kInitTail, 5);
    EXPECT_EQ(tail(5), 1);
    EXPECT_EQ(word(5, kPartner), 1u);
}

struct BandCase {
    float z;
    int16_t tail;
    bool ahead_curve;  // the curve offset applies
    float e;           // otherwise this offset
    bool far, too_close;
};

TEST_F(Manoeuvre, TailModeBands) {
    const float pts = track.speed[3];
    const BandCase cases[] = {
        {60.0f, 0, false, c(0x106ffc), true, false},
        {50.0f, 0, true, 0, false, false},            // d2 exactly the far limit: outer band
        {-50.0f, -1, false, c(0x107018), false, false},
        {-50.0f, 0, false, c(0x1070a8), false, false},
        {30.0f, 0, false, c(0x1070a4), false, false},  // d2 exactly D0: follow band
        {-30.0f, 0, false, c(0x1070a8), false, false},
        {10.0f, 0, false, c(0x1070a4), false, false},  // d2 exactly D1: follow band
        {9.0f, 0, false, c(0x1070a0), false, true},
        {9.0f, -1, false, c(0x1070a0), false, true},
    };
    for (const BandCase& t : cases) {
        set(1, kPartner, 2);
        set(1, kModeTimer, 100);
        set(1, kFlags, 0);
        g().poke16(racer(1) + kLineChoice, 7);
        g().poke16(racer(1) + kFollowRow, 0);
        set_tail(1, t.tail);
        speed(2, 50.0f);
        fore(1, 2, t.z);
        run_mode(kTailMode, 1);
        float e = t.e;
        if (t.ahead_curve) {
            run(0x106150, {kOut, 0});
            const float a = g().peek_f32(kOut), b = g().peek_f32(kOut + 4), cc = g().peek_f32(kOut + 8);
            const float d2 = t.z * t.z;
            e = cc + std::fmaf(d2, a, b * (d2 * d2));
        }
        const float base = t.far ? pts : 50.0f;
        const float w = e + base;
        bool end = t.too_close && t.tail == -1;
        if (t.tail == -1)
            end = end || c(0x107044) * pts > w;
        else
            end = end || pts - c(0x106ffc) > w;
        EXPECT_EQ(demand(1), c(0x107014) * w) << t.z << " " << t.tail;
        EXPECT_EQ((word(1, kFlags) & 0x100000) != 0, end) << t.z << " " << t.tail;
    }
}

TEST_F(Manoeuvre, TailCurveOffsetIsFused) {
    run(0x106150, {kOut, 0});
    const float a = g().peek_f32(kOut), b = g().peek_f32(kOut + 4), cc = g().peek_f32(kOut + 8);
    // The demand for a partner z behind: c + (d² a + b d⁴), the sum fused.
    auto demand_model = [&](float z) -> FusedModel {
        return [=](FusedSteps& fs) {
            const float d2 = z * z;
            return std::vector<float>{c(0x107014) * ((cc + fs.fma(d2, a, b * (d2 * d2))) + 50.0f)};
        };
    };
    const auto picked = pick_near(31.0f, [&](float v) { return each_step_shows(demand_model(v)); });
    ASSERT_TRUE(picked.has_value());
    const float z = *picked;
    set(1, kPartner, 2);
    set(1, kModeTimer, 100);
    g().poke16(racer(1) + kLineChoice, 7);
    g().poke16(racer(1) + kFollowRow, 0);
    set_tail(1, 0);
    speed(2, 50.0f);
    place(1, 0, 0, 0);
    place(2, 0, 0, -z);
    run_mode(kTailMode, 1);
    FusedSteps fused;
    EXPECT_EQ(demand(1), demand_model(z)(fused)[0]);
}

TEST_F(Manoeuvre, TailModeTimerLineChoiceAndEndTests) {
    set(1, kPartner, 0);
    set_tail(1, 0);
    fore(1, 0, 30.0f);
    speed(0, 80.0f);  // fast enough that only the timer ends it
    set(1, kModeTimer, 2);
    run_mode(kTailMode, 1);
    EXPECT_EQ(word(1, kFlags), 0u);
    run_mode(kTailMode, 1);
    EXPECT_EQ(word(1, kFlags), 0x100000u) << "the 1,800th tick";

    // line_choice 0 with the player as partner rewrites the player's line.
    set(1, kFlags, 0);
    set(0, kPointIndex, 5);
    const auto& e1 = track.first_edge[5];
    const auto& e2 = track.second_edge[5];
    place(0, e1[0] + 0.25f * (e2[0] - e1[0]), e1[1], e1[2] + 0.25f * (e2[2] - e1[2]));
    g().poke16(racer(1) + kLineChoice, 0);
    run_mode(kTailMode, 1);
    EXPECT_FLOAT_EQ(fl(0, kLine), 0.25f);
    EXPECT_EQ(fl(1, kLine), fl(0, kLine));
    g().poke16(racer(1) + kLineChoice, 1);
    run_mode(kTailMode, 1);
    EXPECT_EQ(fl(1, kLine), track.line[3]);

    // Unlinked: InBack 0 ends it.
    set_tail(1, -1);
    set(1, kModeTimer, 100);
    set(1, kFlags, 0);
    in_back = 0;
    run_mode(kTailMode, 1);
    EXPECT_EQ(word(1, kFlags), 0x100000u);
}

TEST_F(Manoeuvre, SideBySide) {
    set(1, kAhead, 3);
    set(1, kPartner, 0);
    set(1, kFlags, 0x800000);
    set(1, kDemandFactor, 2);
    run_mode(kInitSide, 1);
    EXPECT_EQ(word(1, kPartner), 3u);
    EXPECT_EQ(sword(1, kModeTimer), 1800);
    EXPECT_EQ(demand(1), c(0x107038) * (((50.0f + c(0x107018)) * c(0x107014)) * 2.0f));

    set(1, kFlags, 0);
    struct Case {
        float line, partner_line;
    } lines[] = {{0.5f, 0.5f + c(0x1070ac)}, {0.6f, 0.6f - c(0x1070ac)}, {0.2f, c(0x1070ac) + 0.2f}};
    for (const auto& t : lines) {
        setf(1, kLine, t.line);
        for (uint32_t k = 0; k < 3; ++k) setf(1, kTarget + 4 * k, 0);
        clear_request(1);
        run_mode(kSideMode, 1);
        EXPECT_EQ(fl(3, kLine), t.partner_line);
        EXPECT_EQ(fl(1, kLine), t.line);
        EXPECT_EQ(g().peek8(inputs(1) + 2), 1u) << "the automatic brake";
        // The steering's target point, in the simulation's axes.
        EXPECT_EQ(g().peek_f32(inputs(1) + 44), 11.0f);
        EXPECT_EQ(g().peek_f32(inputs(1) + 48), 2.0f);
        EXPECT_EQ(g().peek_f32(inputs(1) + 52), -33.0f);
    }
    // Too close never ends it; linked, only the timer does.
    for (int16_t tail_value : {int16_t{-1}, int16_t{0}}) {
        set_tail(1, tail_value);
        set(1, kFlags, 0);
        set(1, kModeTimer, 100);
        fore(1, 3, 5.0f);
        speed(3, 80.0f);
        run_mode(kSideMode, 1);
        EXPECT_EQ(word(1, kFlags), 0u);
        speed(3, 10.0f);  // slow partner: the end test, unlinked only
        run_mode(kSideMode, 1);
        EXPECT_EQ(word(1, kFlags), tail_value == -1 ? 0x100000u : 0u);
    }
    set(1, kModeTimer, 1);
    run_mode(kSideMode, 1);
    EXPECT_EQ(word(1, kFlags), 0x100000u);
}

}  // namespace
