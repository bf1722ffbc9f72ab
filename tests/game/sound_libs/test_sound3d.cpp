// 3D sound objects on the real audio and audio-patch folios, and the
// spatial model on planted constants: creation and its clean-up, the knobs
// and probes by the flags, the parameter copy, the model's stages, ramp
// steps, sectors, mirrored ears and the fused steps.
#include <algorithm>
#include <cmath>
#include <functional>

#include "support/fused_inputs.h"
#include "support/sound3d_image.h"
#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace sound_libs_test {

using namespace tessel::testbed::sound3d;
using tessel::testbed::step_shows;
using tessel::testbed::FusedSteps;
using tessel::testbed::pick_near;
extern "C" uint64_t FN_CreateProbeVA__73920(PPCContext* ctx);
extern "C" uint64_t FN_CreateInstrument__73734(PPCContext* ctx);

namespace {

constexpr uint32_t kOut = 0x3d0000, kRec = 0x3d0100, kFrom = 0x3d0200, kTo = 0x3d0240, kW = 0x3d0280;

class Sound3DTest : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        plant_sound3d_image(bed.guest());
    }
    // Create3DSoundVA(&out, 1, flags [, 2, D], 0).
    uint32_t create(uint32_t flags, std::optional<float> d = std::nullopt) {
        bed.guest().poke32(kOut, 0xdead);
        if (d) return bed.call(kCreate3DSoundVA, {kOut, 1, flags, 2, bits_from_f32(*d), 0});
        return bed.call(kCreate3DSoundVA, {kOut, 1, flags, 0});
    }
    // (type, name) of the instrument, knob and probe items made, in order.
    std::vector<std::string> made() {
        std::vector<std::string> v;
        for (const auto& e : bed.selectors(1, 80)) {
            if (e.r(3) == 0x402) v.push_back("instrument");
            if (e.r(3) == 0x403 || e.r(3) == 0x409)
                v.push_back((e.r(3) == 0x403 ? "knob " : "probe ") + name_at(e.r(7)));
        }
        return v;
    }
    std::string name_at(uint32_t at) {
        std::string s;
        for (; rd8(ctx(), at); ++at) s += static_cast<char>(rd8(ctx(), at));
        return s;
    }
    void position(uint32_t at, float radius, float azimuth, uint32_t time, float elevation = 0, float fa = 0,
                  float fe = 0) {
        const float f[6] = {radius, azimuth, elevation, 0, fa, fe};
        for (uint32_t i = 0; i < 6; ++i) bed.guest().poke_f32(at + 4 * i, f[i]);
        bed.guest().poke32(at + pos::kTime, time);
    }
    float f(uint32_t at) { return rd_f32(ctx(), at); }
};

using Names = std::vector<std::string>;

TEST_F(Sound3DTest, CreateMakesTheInstrumentKnobsAndProbesTheFlagsCallFor) {
    struct Case {
        const char* what;
        uint32_t flags;
        std::optional<float> d;
        Names items;
    } cases[] = {
        {"0x6D: filters and delays, no amplitude", 0x6d, std::nullopt,
         {"instrument", "knob Alpha", "knob Beta", "knob Feed", "knob dly", "knob dRate", "probe Drift"}},
        {"0x6D with directionality: the amplitude knob too", 0x6d, 0.25f,
         {"instrument", "knob Alpha", "knob Beta", "knob Feed", "knob dly", "knob dRate", "probe Drift", "knob Amplitude"}},
        {"0x83: gains with ramps", 0x83, std::nullopt,
         {"instrument", "knob dly", "knob dRate", "probe Drift", "knob Amplitude", "knob aRate", "probe aOut"}},
        {"0x02 alone", 0x02, std::nullopt, {"instrument", "knob Amplitude"}},
    };
    // (name, signal type) of each probe asked for.
    std::vector<std::pair<std::string, uint32_t>> probes;
    bed.fake(tessel::game::kTextBase + 0x73920u, [&](PPCContext* c) {
        probes.emplace_back(name_at(c->r[4]), c->r[5] == 75 ? c->r[6] : 0xffffffffu);
        FN_CreateProbeVA__73920(c);
    });
    // The tag list each instrument is asked with.
    std::vector<uint32_t> instrument_tags;
    bed.fake(tessel::game::libs::kCreateInstrument, [&](PPCContext* c) {
        instrument_tags.push_back(c->r[4]);
        FN_CreateInstrument__73734(c);
    });
    for (const Case& k : cases) {
        bed.clear_log();
        probes.clear();
        instrument_tags.clear();
        const uint32_t items = items_in_use();
        ASSERT_EQ(create(k.flags, k.d), 0u) << k.what;
        const uint32_t s = rd32(ctx(), kOut);
        ASSERT_NE(s, 0u);
        EXPECT_EQ(made(), k.items) << k.what;
        EXPECT_EQ(instrument_tags, std::vector<uint32_t>{0}) << "the instrument is made with no tag list";
        instrument_tags.clear();
        // The drift probe reads the delay's signal (type 5), the gain probe
        // the plain one (type 0).
        for (const auto& e : probes) EXPECT_EQ(e.second, e.first == "Drift" ? 5u : 0u) << e.first;
        EXPECT_EQ(probes.size(), static_cast<size_t>(std::count_if(k.items.begin(), k.items.end(), [](const std::string& n) {
                                     return n.starts_with("probe");
                                 })));
        EXPECT_EQ(rd32(ctx(), s + s3d::kFlags), k.flags);
        EXPECT_EQ(f(s + s3d::kDirectionality), k.d.value_or(1.0f)) << k.what;
        EXPECT_EQ(bed.call(kGet3DSoundInstrument, {s}), rd32(ctx(), s + s3d::kInstrument));
        bed.guest().poke32(kOut + 4, s);
        bed.call(kDelete3DSound, {kOut + 4});
        EXPECT_EQ(rd32(ctx(), kOut + 4), 0u);
        // Everything goes but the delay line of a patch with delays, which the
        // folio keeps past its template.
        EXPECT_EQ(items_in_use(), items + (k.flags & 1)) << k.what;
    }
}

TEST_F(Sound3DTest, AFailureAtEachStepLeavesNothing) {
    struct Case {
        const char* what;
        uint32_t flags;
        std::function<void()> arm;
    } cases[] = {
        {"template", 0x6d, [&] { bed.guest().poke_string(0x16dc5e, "nosuch.dsp"); }},
        {"instrument", 0x6d, [&] { bed.site(0x73750u, [](PPCContext*) { return 0xD52BF006u; }); }},
        {"filter knob 0", 0x6d, [&] { bed.guest().poke_string(0x16C675, "zz"); }},
        {"filter knob 2", 0x6d, [&] { bed.guest().poke_string(0x16C68B, "zz"); }},
        {"delay knob", 0x6d, [&] { bed.guest().poke_string(0x16C690, "zz"); }},
        {"delay-rate knob", 0x6d, [&] { bed.guest().poke_string(0x16C696, "zz"); }},
        {"delay probe", 0x6d, [&] { bed.guest().poke_string(0x16C6A0, "zz"); }},
        {"amplitude probe", 0x82, [&] { bed.guest().poke_string(0x16C6C6, "zz"); }},
        {"directionality without delays or gains: no amplitude knob in the patch", 0x04, [] {}},
        {"record memory", 0x02, [&] { bed.site(0x6b304u, [](PPCContext*) { return 0u; }); }},
    };
    for (const Case& k : cases) {
        plant_sound3d_image(bed.guest());
        bed.site(0x73750u, nullptr);
        bed.site(0x6b304u, nullptr);
        k.arm();
        const uint32_t items = items_in_use();
        bed.clear_log();
        const uint32_t r = k.flags == 0x04 ? create(k.flags, 0.5f) : create(k.flags);
        EXPECT_TRUE(negative(r)) << k.what << std::hex << " " << r;
        EXPECT_EQ(rd32(ctx(), kOut), 0u) << k.what;
        const bool delay_line_made = (k.flags & 1) && std::string(k.what) != "template";
        EXPECT_EQ(items_in_use(), items + (delay_line_made ? 1 : 0)) << k.what;
        // A refused record's allocation is answered at its call site but still
        // counted: nothing is freed for it.
        EXPECT_EQ(heap_balance(), std::string(k.what) == "record memory" ? 1 : 0) << k.what;
    }
}

TEST_F(Sound3DTest, ParmsCopyAtMostEightBytesAndDeleteOfNothingDoesNothing) {
    bed.guest().poke_f32(kRec + s3d::kDoppler, 1.5f);
    bed.guest().poke_f32(kRec + s3d::kDistance, 2.5f);
    for (uint32_t n : {4u, 100u, 0xFFFFFFFFu}) {
        for (uint32_t i = 0; i < 12; ++i) bed.guest().poke8(kW + i, 0xAA);
        EXPECT_EQ(bed.call(kGet3DSoundParms, {kRec, kW, n}), 0u);
        EXPECT_EQ(f(kW), 1.5f);
        EXPECT_EQ(rd32(ctx(), kW + 4), n == 4 ? 0xAAAAAAAAu : bits_from_f32(2.5f)) << n;
        EXPECT_EQ(rd32(ctx(), kW + 8), 0xAAAAAAAAu) << n;
    }
    bed.guest().poke32(kOut, 0);
    bed.clear_log();
    bed.call(kDelete3DSound, {kOut});
    EXPECT_TRUE(bed.selectors(1, 164).empty());
    EXPECT_TRUE(bed.selectors(6, 67).empty());
}

// ---- the spatial model -------------------------------------------------------------

TEST_F(Sound3DTest, FlagsZeroWritesNoKnobAndStoresThePositions) {
    bed.guest().poke32(kRec + s3d::kFlags, 0);
    bed.guest().poke_f32(kRec + s3d::kDirectionality, 1.0f);
    position(kFrom, 10, 7.0f, 100);  // beyond pi: normalised once
    position(kTo, 20, -7.0f, 120);  // below -pi: normalised once
    bed.guest().poke32(kRec + s3d::kFrom + pos::kRadius, 0xffffffffu);  // the stored position's first word
    bed.clear_log();
    EXPECT_EQ(bed.call(kMove3DSound, {kRec, kFrom, kTo}), 0u);
    EXPECT_TRUE(bed.selectors(6, 70).empty());
    EXPECT_EQ(f(kRec + s3d::kDoppler), 1.0f);
    EXPECT_EQ(f(kRec + s3d::kDistance), 1.0f);
    EXPECT_EQ(f(kRec + s3d::kFrom + pos::kRadius), 10.0f);
    EXPECT_EQ(f(kRec + s3d::kFrom + pos::kAzimuth), 7.0f - 6.2831855f);
    EXPECT_EQ(f(kRec + s3d::kTo + pos::kRadius), 20.0f);
    EXPECT_EQ(f(kRec + s3d::kTo + pos::kAzimuth), -7.0f + 6.2831855f);
    EXPECT_EQ(rd32(ctx(), kRec + s3d::kTo + pos::kTime), 120u);
}

TEST_F(Sound3DTest, TimeDifferencesWrapAndDriveDelaysDopplerAndRamps) {
    // 0xFFFE to 0x0003 is 5 frames.
    position(kFrom, 30, 0.3f, 0xFFFE);
    position(kTo, 32, 0.3f, 0x10003);
    bed.call(kCalc3DSoundDelays, {kFrom, kTo, kW, kW + 4, kW + 8});
    EXPECT_EQ(f(kW + 8), -(1.0f / (2.0f * 5.0f))) << "rate = -(K / (K x 5))";
    bed.call(kCalc3DSoundDoppler, {kFrom, kTo});
    EXPECT_EQ(ctx()->f[1], 5.0f / 7.0f);
    position(kTo, 30, 0.3f, 0x10003);
    bed.call(kCalc3DSoundDoppler, {kFrom, kTo});
    EXPECT_EQ(ctx()->f[1], 1.0f) << "equal radii: f / f";

    struct Step {
        uint32_t dt, steps;
    } steps[] = {{0, 32767}, {1, 32767}, {2, 16384}, {3, 10923}, {5, 6554}, {32767, 1}, {40000, 1}};
    for (const Step& s : steps) {
        position(kFrom, 30, 0, 1000);
        position(kTo, 30, 0, 1000 + s.dt);
        EXPECT_EQ(bed.call(kCalc3DSoundEnvRate, {kFrom, kTo, kW}), 0u);
        EXPECT_EQ(f(kW), 0.001f * static_cast<float>(s.steps)) << "dt " << s.dt;
    }
}

// The delay rate stays between the floor and the half constant: a rate
// the constants put above the half is held at it, one below the floor at
// the floor. A frame count equal to the half constant (0 frames, with the
// half at 0) divides by nothing: the rate is the floor, whatever the
// numerator.
TEST_F(Sound3DTest, DelayRateIsHeldBetweenTheFloorAndTheHalf) {
    struct Case {
        float num, half, floor;
        uint32_t frames;
        float rate;
    } cases[] = {
        {-1.0f, 0.05f, -1.0f, 5, 0.05f},  // +0.1 above the half
        {-1.0f, 0.2f, -1.0f, 5, 0.1f},    // +0.1 within
        {1.0f, 0.0f, -0.05f, 5, -0.05f},  // -0.1 below the floor
        {-1.0f, 0.0f, -1.0f, 0, -1.0f},   // no frames: the floor, not the half a division would give
        {0.0f, 0.0f, -0.05f, 0, -0.05f},  // no frames and no numerator: the floor
        {-1.0f, 0.05f, -1.0f, 0, 0.05f},  // no frames, the half elsewhere: divided, held at the half
    };
    for (const Case& c : cases) {
        K3d k;
        k.rate_num = c.num;
        k.half = c.half;
        k.rate_floor = c.floor;
        plant_sound3d_image(bed.guest(), k);
        position(kFrom, 30, 0.3f, 100);
        position(kTo, 30, 0.3f, 100 + c.frames);  // rate = -(K / (2 x frames))
        bed.call(kCalc3DSoundDelays, {kFrom, kTo, kW, kW + 4, kW + 8});
        EXPECT_EQ(f(kW + 8), c.rate) << c.num << " " << c.half << " " << c.floor << " " << c.frames;
    }
}

TEST_F(Sound3DTest, NormalisationCorrectsOnceEachWay) {
    struct Case {
        float in, out;
    } cases[] = {{0.5f, 0.5f}, {3.5f, 3.5f - 6.2831855f}, {3.0f * 3.1415927f + 0.5f, 3.0f * 3.1415927f + 0.5f - 6.2831855f},
                 {-3.5f, -3.5f + 6.2831855f}, {-10.0f, -10.0f + 6.2831855f}};
    for (const Case& k : cases) {
        bed.call(kS3dNormalizeAngle, {}, {k.in});
        EXPECT_EQ(ctx()->f[1], k.out) << k.in;
    }
    bed.call(kS3dNormalizeAngle, {}, {NAN});
    EXPECT_TRUE(std::isnan(ctx()->f[1]));
}

TEST_F(Sound3DTest, EarSectorsAtTheirBoundariesAndMirroredEars) {
    // Constants whose sectors do not meet, so a boundary shows its row.
    K3d k;
    k.half = 0.05f;
    k.outer = -1.0f;
    plant_sound3d_image(bed.guest(), k);
    auto ear = [&](float theta) {
        position(kFrom, 10, theta, 0);
        bed.call(kCalc3DSoundEar, {kFrom, kW});
        return std::vector<float>{f(kW), f(kW + 4), f(kW + 8)};
    };
    auto interp = [](float t, float w, float y0, float y1) { return y0 + ((y1 - y0) * t) / w; };
    // At the outer boundary: the second row (a sine term), not the first.
    const std::vector<float> at_outer = ear(-1.0f);
    bed.call(0x145c00, {}, {3.1415927f + -1.0f});  // the game's sine kernel
    EXPECT_EQ(at_outer[0], ppc_fma_single(10.0f, 0.001f, 0.5f * ctx()->f[1]));
    EXPECT_EQ(at_outer[1], interp(1.5707964f + -1.0f, 1.5707964f, 0.05f, 0.1f));
    // At the sector width: the fourth row (T = K[0x16C5CC]), not the third.
    const std::vector<float> at_width = ear(1.5707964f);
    EXPECT_EQ(at_width[0], ppc_fma_single(10.0f, 0.001f, 0.05f));
    EXPECT_EQ(at_width[1], interp(1.5707964f, 1.5707964f, 0.1f, 0.05f));
    EXPECT_EQ(at_width[2], (1.0f - at_width[0]) - at_width[1]);
    EXPECT_EQ(ear(1.0f)[1], interp(1.0f, 1.5707964f, 0.1f, 0.05f)) << "inside the fourth row";
    EXPECT_EQ(ear(2.0f)[1], interp(2.0f - 1.5707964f, 1.5707964f, 0.05f, 0.3f)) << "past the width: the third row";
    // The radius term is fused onto the shade: a radius for which that shows.
    const auto radius = pick_near(10.0f, [](float r) {
        return tessel::testbed::fused_differs(tessel::testbed::FusedForm::fma, r, 0.001f, 0.05f);
    });
    ASSERT_TRUE(radius.has_value());
    position(kFrom, *radius, 1.5707964f, 0);
    EXPECT_EQ(bed.call(kCalc3DSoundEar, {kFrom, kW}), 0u) << "the ear's result";
    EXPECT_EQ(f(kW), std::fmaf(*radius, 0.001f, 0.05f));

    plant_sound3d_image(bed.guest());
    for (float theta : {0.0f, 0.4f, 1.2f, 2.0f, 3.0f}) {
        position(kFrom, 12, theta, 0);
        EXPECT_EQ(bed.call(kCalc3DSoundFilters, {kFrom, kW}), 0u);
        std::vector<float> left(3), right_of_neg(3);
        for (uint32_t i = 0; i < 3; ++i) left[i] = f(kW + 4 * i);
        position(kFrom, 12, -theta, 0);
        bed.call(kCalc3DSoundFilters, {kFrom, kW});
        for (uint32_t i = 0; i < 3; ++i) right_of_neg[i] = f(kW + 12 + 4 * i);
        EXPECT_EQ(left, right_of_neg) << "theta " << theta;
    }
}

// A delay whose fraction reaches the rounding mark moves up a whole unit;
// one below it stays. Straight ahead both delays are the centre.
TEST_F(Sound3DTest, DelaysAtTheRoundingMarkMoveUpAUnit) {
    const struct {
        float centre, delay;
    } cases[] = {{30.5f, 31.5f}, {30.25f, 30.25f}, {30.75f, 31.75f}};
    for (const auto& c : cases) {
        K3d k;
        k.delay_centre = c.centre;
        plant_sound3d_image(bed.guest(), k);
        position(kTo, 30, 0, 0);
        bed.call(kCalc3DSoundDelays, {kTo, kTo, kW, kW + 4, kW + 8});
        EXPECT_EQ(f(kW), c.delay) << c.centre;
        EXPECT_EQ(f(kW + 4), c.delay) << c.centre;
    }
}

TEST_F(Sound3DTest, FusedStepsRoundOnce) {
    // The gains and the delays: an azimuth for which each of the four, its
    // product rounded apart, comes out different.
    auto model = [&](float az) {
        bed.call(0x145c00, {}, {az});
        const float s = ctx()->f[1];
        return [s](FusedSteps& fs) {
            std::vector<float> r{fs.fnms(s, 0.4f, 0.5f), fs.fma(s, 0.4f, 0.5f), fs.fnms(s, 20.0f, 30.0f),
                                 fs.fma(s, 20.0f, 30.0f)};
            for (size_t i = 2; i < 4; ++i)
                if (!(std::fmod(r[i], 1.0f) < 0.5f)) r[i] = 1.0f + r[i];
            return r;
        };
    };
    // One azimuth per step: gl and gr share their product, so one azimuth
    // rarely shows both.
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        const auto az = pick_near(0.3f, [&](float v) { return step_shows(model(v), step); });
        ASSERT_TRUE(az.has_value());
        FusedSteps fused;
        const std::vector<float> want = model(*az)(fused);
        position(kTo, 30, *az, 0);
        bed.call(kCalc3DSoundIID, {kFrom, kTo, kW, kW + 4});
        EXPECT_EQ(f(kW), want[0]) << *az;
        EXPECT_EQ(f(kW + 4), want[1]) << *az;
        bed.call(kCalc3DSoundDelays, {kTo, kTo, kW, kW + 4, kW + 8});
        EXPECT_EQ(f(kW), want[2]) << *az;
        EXPECT_EQ(f(kW + 4), want[3]) << *az;
    }
}

TEST_F(Sound3DTest, DirectionalityAndDistanceFactors) {
    auto sin_k = [&](float x) {
        bed.call(0x145c00, {}, {x});
        return ctx()->f[1];
    };
    auto cos_k = [&](float x) {
        bed.call(0x145c08, {}, {x});
        return ctx()->f[1];
    };
    // The two fused steps of c and the fused numerator: one azimuth per
    // step, for which rounding that step apart changes the gain.
    const float e = 0.2f, fa = -0.4f, fe = 0.3f, d = 0.25f;
    auto gain = [&](float a) -> tessel::testbed::FusedModel {
        float p = cos_k(fe) * sin_k(fa);
        p = p * cos_k(a);
        p = cos_k(e) * p;
        float q = cos_k(fe) * cos_k(fa);
        q = q * sin_k(a);
        const float ce = cos_k(e), sfe = sin_k(fe), se = sin_k(e);
        return [=](FusedSteps& fs) {
            float c = fs.fma(ce, q, p);
            c = fs.fma(sfe, se, c);
            return std::vector<float>{fs.fnms(c, 1.0f - d, 1.0f) / (2.0f - d)};
        };
    };
    bed.guest().poke_f32(kRec + s3d::kDirectionality, d);
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        const auto a = pick_near(0.7f, [&](float v) { return step_shows(gain(v), step); });
        ASSERT_TRUE(a.has_value());
        FusedSteps fused;
        const float want = gain(*a)(fused)[0];
        position(kTo, 50, *a, 0, e, fa, fe);
        bed.call(kCalc3DSoundDirectionality, {kRec, kTo, kW});
        EXPECT_EQ(f(kW), want);
    }

    struct Case {
        uint32_t flags;
        float radius, factor;
    } cases[] = {{0x08, 60, 0.5f}, {0x08, 10, 1.0f}, {0x18, 60, 0.5f}, {0x00, 60, 1.0f}};
    for (const Case& k : cases) {
        position(kTo, k.radius, 0, 0);
        bed.call(kCalc3DSoundDF, {kTo, k.flags});
        EXPECT_EQ(ctx()->f[1], k.factor) << k.flags << " " << k.radius;
    }
    // 0x10: U / powf(r / r0, K[0x16C604]) (powf faked: its constants are not planted).
    bed.fake(0x172804, [](PPCContext* c) { c->f[1] = std::pow(c->f[1], c->f[2]); });
    position(kTo, 60, 0, 0);
    bed.call(kCalc3DSoundDF, {kTo, 0x10});
    EXPECT_EQ(ctx()->f[1], 0.25f);
    const auto pow_calls = bed.calls_to(0x172804);
    ASSERT_EQ(pow_calls.size(), 1u);
    EXPECT_EQ(pow_calls[0].f1, 2.0f);
    EXPECT_EQ(pow_calls[0].f2, 2.0f);
}

TEST_F(Sound3DTest, StartAndMoveSetTheModelsKnobValues) {
    ASSERT_EQ(create(0xef), 0u);  // every stage
    const uint32_t s = rd32(ctx(), kOut);
    bed.guest().poke_f32(s + s3d::kDirectionality, 1.0f);
    // The patch's blocks have no DSP code here: its start is answered.
    bed.site(0x6c020u, [](PPCContext*) { return 0u; });
    position(kFrom, 40, 0.7f, 500);
    EXPECT_EQ(bed.call(kStart3DSound, {s, kFrom}), 0u);
    // The start ends with a move onto the position from itself.
    for (const uint32_t stored : {s3d::kFrom, s3d::kTo}) {
        EXPECT_EQ(f(s + stored + pos::kRadius), 40.0f) << stored;
        EXPECT_EQ(f(s + stored + pos::kAzimuth), 0.7f) << stored;
    }
    position(kTo, 45, -1.1f, 530, 0.2f, 0.5f, 0.1f);
    EXPECT_EQ(bed.call(kMove3DSound, {s, kFrom, kTo}), 0u);
    auto knob = [&](uint32_t field, uint32_t part) {
        EXPECT_EQ(os_call(ctx(), 6, 60, 0, {rd32(ctx(), s + field), part, kW + 64}), 0u);
        return f(kW + 64);
    };
    bed.call(kCalc3DSoundDelays, {kFrom, kTo, kW, kW + 4, kW + 8});
    EXPECT_EQ(knob(s3d::kDelayKnob, 0), f(kW));
    EXPECT_EQ(knob(s3d::kDelayKnob, 1), f(kW + 4));
    EXPECT_EQ(knob(s3d::kDelayRateKnob, 0), f(kW + 8));
    bed.call(kCalc3DSoundFilters, {kTo, kW});
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t part = 0; part < 2; ++part)
            EXPECT_EQ(knob(s3d::kFilter0 + 4 * k, part), f(kW + 4 * (k + 3 * part))) << k << part;
    bed.call(kCalc3DSoundIID, {kFrom, kTo, kW, kW + 4});
    EXPECT_EQ(knob(s3d::kAmpKnob, 0), f(kW));
    EXPECT_EQ(knob(s3d::kAmpKnob, 1), f(kW + 4));
    bed.call(kCalc3DSoundEnvRate, {kFrom, kTo, kW});
    EXPECT_EQ(knob(s3d::kAmpRateKnob, 0), f(kW));
    bed.call(kCalc3DSoundDoppler, {kFrom, kTo});
    EXPECT_EQ(f(s + s3d::kDoppler), ctx()->f[1]);
    EXPECT_EQ(f(s + s3d::kDistance), 1.0f / (45.0f / 30.0f)) << "0x08: the inverse of the distance";
    // A directional sound: both ear gains scaled by the directionality
    // factor of the new position.
    bed.guest().poke_f32(s + s3d::kDirectionality, 0.25f);
    EXPECT_EQ(bed.call(kMove3DSound, {s, kFrom, kTo}), 0u);
    bed.call(kCalc3DSoundDirectionality, {s, kTo, kW + 16});
    const float dir = f(kW + 16);
    ASSERT_NE(dir, 1.0f);
    bed.call(kCalc3DSoundIID, {kFrom, kTo, kW, kW + 4});
    EXPECT_EQ(knob(s3d::kAmpKnob, 0), dir * f(kW));
    EXPECT_EQ(knob(s3d::kAmpKnob, 1), dir * f(kW + 4));
    EXPECT_EQ(bed.call(kStop3DSound, {s}), 0u);
}

// A start whose first move is refused answers the refusal and makes no
// second move; a sound whose flags need no amplitude knob loads again
// after an unload, answering success.
TEST_F(Sound3DTest, ReloadingAndARefusedStartMove) {
    ASSERT_EQ(create(0x6d), 0u);
    const uint32_t s = rd32(ctx(), kOut);
    constexpr uint32_t kRefused = 0xE1460021u;
    uint32_t moves = 0;
    bed.site(0x6c020u, [](PPCContext*) { return 0u; });  // no DSP code to start here
    bed.fake(kMove3DSound, [&](PPCContext* c) { c->r[3] = ++moves == 1 ? kRefused : 0u; });
    position(kTo, 10, 0.5f, 100);
    EXPECT_EQ(bed.call(kStart3DSound, {s, kTo}), kRefused);
    EXPECT_EQ(moves, 1u);
    bed.site(0x6c020u, nullptr);

    bed.call(kUnload3DSound, {s});
    EXPECT_EQ(bed.call(kLoad3DSound, {s}), 0u);
    bed.guest().poke32(kOut + 4, s);
    bed.call(kDelete3DSound, {kOut + 4});
}

// A refused filter knob ends the filters there with its error: the other
// knobs keep their values.
// The drift is the delay probe's two parts truncated to integers; a part
// that cannot be read is the answer, nothing written and no later part read.
TEST_F(Sound3DTest, TheDriftReadsBothProbePartsOrAnswersTheRefusal) {
    constexpr uint32_t kProbe = 0x7a01, kLeft = kW, kRight = kW + 4, kRefused = 0xE1460021u;
    bed.guest().poke32(kRec + s3d::kDelayProbe, kProbe);
    uint32_t refuse_part = 2;
    std::vector<uint32_t> parts;
    bed.selector(6, 38, [&](PPCContext* c) -> uint32_t {
        EXPECT_EQ(c->r[3], kProbe);
        parts.push_back(c->r[4]);
        if (c->r[4] == refuse_part) return kRefused;
        bed.guest().poke_f32(c->r[5], c->r[4] == 0 ? 3.7f : -2.2f);
        return 0;
    });
    struct Case {
        uint32_t refuse_part, answer;
        std::vector<uint32_t> parts;
    } const cases[] = {{2, 0, {0, 1}}, {0, kRefused, {0}}, {1, kRefused, {0, 1}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.refuse_part);
        refuse_part = k.refuse_part;
        parts.clear();
        bed.guest().poke32(kLeft, 0x5555);
        bed.guest().poke32(kRight, 0x5555);
        EXPECT_EQ(bed.call(kS3dReadLeftRightDrift, {kRec, kLeft, kRight}), k.answer);
        EXPECT_EQ(parts, k.parts);
        EXPECT_EQ(rd32(ctx(), kLeft), k.answer == 0 ? 3u : 0x5555u);
        EXPECT_EQ(rd32(ctx(), kRight), k.answer == 0 ? static_cast<uint32_t>(-2) : 0x5555u);
    }
}

// The amplitude pair is the knob's two parts, or the ramp probe's with the
// ramp flag; a part that cannot be read is the answer and no later part is
// read.
TEST_F(Sound3DTest, TheAmplitudeReadsTheKnobOrTheRampProbeOrAnswersTheRefusal) {
    constexpr uint32_t kKnob = 0x7b01, kProbe = 0x7b02, kLeft = kW, kRight = kW + 4, kRefused = 0xE1460021u;
    bed.guest().poke32(kRec + s3d::kAmpKnob, kKnob);
    bed.guest().poke32(kRec + s3d::kAmpProbe, kProbe);
    uint32_t refuse_part = 2;
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // (selector, part)
    for (uint32_t sel : {38u, 60u})
        bed.selector(6, sel, [&, sel](PPCContext* c) -> uint32_t {
            EXPECT_EQ(c->r[3], sel == 38 ? kProbe : kKnob);
            reads.emplace_back(sel, c->r[4]);
            if (c->r[4] == refuse_part) return kRefused;
            bed.guest().poke_f32(c->r[5], c->r[4] == 0 ? 0.25f : 0.75f);
            return 0;
        });
    struct Case {
        uint32_t flags, refuse_part, answer;
        std::vector<std::pair<uint32_t, uint32_t>> reads;
    } const cases[] = {
        {0x02, 2, 0, {{60, 0}, {60, 1}}},       {0x02, 0, kRefused, {{60, 0}}},
        {0x02, 1, kRefused, {{60, 0}, {60, 1}}}, {0x82, 2, 0, {{38, 0}, {38, 1}}},
        {0x82, 0, kRefused, {{38, 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.flags << " " << k.refuse_part);
        bed.guest().poke32(kRec + s3d::kFlags, k.flags);
        refuse_part = k.refuse_part;
        reads.clear();
        bed.guest().poke32(kLeft, 0x5555);
        bed.guest().poke32(kRight, 0x5555);
        EXPECT_EQ(bed.call(kS3dReadLeftRightAmp, {kRec, kLeft, kRight}), k.answer);
        EXPECT_EQ(reads, k.reads);
        EXPECT_EQ(rd32(ctx(), kLeft), k.refuse_part == 0 ? 0x5555u : bits_from_f32(0.25f));
        EXPECT_EQ(rd32(ctx(), kRight), k.refuse_part == 2 ? bits_from_f32(0.75f) : 0x5555u);
    }
}

TEST_F(Sound3DTest, ARefusedFilterKnobStopsTheFilters) {
    ASSERT_EQ(create(0xef), 0u);
    const uint32_t s = rd32(ctx(), kOut);
    auto knob = [&](uint32_t field, uint32_t part) {
        EXPECT_EQ(os_call(ctx(), 6, 60, 0, {rd32(ctx(), s + field), part, kW + 64}), 0u);
        return f(kW + 64);
    };
    auto later_filters = [&] {
        std::vector<float> v;
        for (uint32_t k = 1; k < 3; ++k)
            for (uint32_t part = 0; part < 2; ++part) v.push_back(knob(s3d::kFilter0 + 4 * k, part));
        return v;
    };
    const std::vector<float> before = later_filters();
    for (uint32_t i = 0; i < 6; ++i) bed.guest().poke_f32(kW + 4 * i, 0.3f + 0.1f * static_cast<float>(i));
    const uint32_t filter0 = rd32(ctx(), s + s3d::kFilter0);
    bed.guest().poke32(s + s3d::kFilter0, 0);
    const uint32_t r = bed.call(kSet3DSoundFilters, {s, kW});
    EXPECT_TRUE(negative(r)) << std::hex << r;
    EXPECT_EQ(later_filters(), before);
    bed.guest().poke32(s + s3d::kFilter0, filter0);
}

// ---- read-back ------------------------------------------------------------------

class ReadBackTest : public Sound3DTest {
protected:
    // The probe and knob reads and the audio clock answered from their call
    // sites (the patch runs no DSP code here): left and right values, or an
    // error for the read.
    void answer(float left, float right, uint32_t now, uint32_t error = 0) {
        auto put = [this, error](float v) {
            return [this, v, error](PPCContext* c) {
                if (error) return error;
                wr_f32(c, c->r[5], v);
                return 0u;
            };
        };
        bed.site(0x6b084u, put(left));
        bed.site(0x6b0a8u, put(right));
        bed.site(0x6b190u, put(left));
        bed.site(0x6b1b0u, put(right));
        // The clock is read before the read-back's own words are set: each
        // read leaves them stale, as an earlier call in this frame would.
        bed.site(0x6c0f4u, [this, now](PPCContext* c) {
            for (uint32_t k = 8; k < 24; k += 4) bed.guest().poke32(c->r[1] + k, 0x5a5a5a5a);
            return now;
        });
    }
    void moved(uint32_t flags, float from_r, float from_az, uint32_t from_t, float to_r, float to_az, uint32_t to_t) {
        bed.guest().poke32(kRec + s3d::kFlags, flags);
        bed.guest().poke_f32(kRec + s3d::kDirectionality, 1.0f);
        position(kRec + s3d::kFrom, from_r, from_az, from_t);
        position(kRec + s3d::kTo, to_r, to_az, to_t);
    }
};

TEST_F(ReadBackTest, RadiusDelayAmplitudeAndTimeAlongTheLastMove) {
    constexpr uint32_t kR = kW, kDd = kW + 4, kAd = kW + 8, kT = kW + 12;
    struct Case {
        const char* what;
        uint32_t flags;
        float from_r, from_az;
        uint32_t from_t;
        float to_r, to_az;
        uint32_t to_t, now;
        float left, right;
        uint32_t code;
        float radius;
        int32_t dd;
        float ad;
    } cases[] = {
        {"halfway, front", 0x01, 10, 0.5f, 100, 20, 0.5f, 200, 150, 3.7f, -2.2f, 0, 15.0f, -5, 0.0f},
        {"behind: negative radii", 0x01, 10, -2.5f, 100, 20, 2.0f, 200, 125, 0, 0, 0, -12.5f, 0, 0.0f},
        {"no time between the positions: the to-radius", 0x00, 10, 0.5f, 300, 20, 2.0f, 300, 999, 0, 0, 0, -20.0f, 0,
         0.0f},
        {"stamps wrapping past 65535", 0x00, 10, 0.5f, 0xFFF0, 42, 0.5f, 0x10010, 0x10008, 0, 0, 0,
         10.0f + (32.0f * 24.0f) / 32.0f, 0, 0.0f},
        {"past the target the line goes on", 0x00, 10, 0.5f, 0, 20, 0.5f, 10, 20, 0, 0, 0, 30.0f, 0, 0.0f},
        {"amplitudes", 0x02, 10, 0.5f, 0, 10, 0.5f, 10, 5, 0.25f, 0.75f, 0, 10.0f, 0, 0.5f},
        {"a drift beyond the limit", 0x01, 10, 0.5f, 0, 10, 0.5f, 10, 5, 0, 50.0f, kErrDriftTooLarge, 10.0f, 50, 0.0f},
    };
    for (const Case& k : cases) {
        moved(k.flags, k.from_r, k.from_az, k.from_t, k.to_r, k.to_az, k.to_t);
        answer(k.left, k.right, k.now);
        const uint32_t r = bed.call(kGet3DSoundRadiusAmpTime, {kRec, kR, kDd, kAd, kT});
        EXPECT_EQ(r, k.code) << k.what;
        EXPECT_EQ(f(kR), k.radius) << k.what;
        EXPECT_EQ(static_cast<int32_t>(rd32(ctx(), kDd)), k.dd) << k.what;
        EXPECT_EQ(f(kAd), k.ad) << k.what;
        EXPECT_EQ(rd32(ctx(), kT), k.now & 0xffff) << k.what;
        // With no output pointer the probes are still read and judged.
        EXPECT_EQ(bed.call(kGet3DSoundRadiusAmpTime, {kRec, 0, 0, 0, 0}), k.code) << k.what;
    }
    // A drift of exactly the limit is still read back; one more is too large.
    const float limit = f(k3d::kMaxDrift);
    ASSERT_EQ(limit, std::floor(limit));
    for (const auto& [drift, code] : {std::pair{limit, 0u}, {limit + 1.0f, kErrDriftTooLarge}}) {
        moved(0x01, 10, 0.5f, 0, 10, 0.5f, 10);
        answer(0, drift, 5);
        EXPECT_EQ(bed.call(kGet3DSoundRadiusAmpTime, {kRec, kR, kDd, kAd, kT}), code) << drift;
    }
    // A failed drift or amplitude read: its code, nothing written.
    for (uint32_t flags : {0x01u, 0x02u}) {
        moved(flags, 10, 0.5f, 0, 10, 0.5f, 10);
        answer(0, 0, 5, 0xD52BF010u);
        bed.guest().poke32(kR, 0xdead);
        EXPECT_EQ(bed.call(kGet3DSoundRadiusAmpTime, {kRec, kR, kDd, kAd, kT}), 0xD52BF010u) << flags;
        EXPECT_EQ(rd32(ctx(), kR), 0xdeadu) << flags;
    }
}

TEST_F(ReadBackTest, PositionEstimatesAndMoveTo) {
    constexpr uint32_t kP = kW + 32;
    // Delay difference 20 of 40: lateral 0.5.
    moved(0x01, 10, 0.5f, 0, 10, 0.5f, 10);
    answer(0, 20.0f, 5);
    bed.guest().poke32(kP + pos::kElevation, 0x40e00000u);  // 7.0: the elevation is always written
    EXPECT_EQ(bed.call(kGet3DSoundPos, {kRec, kP}), 0u);
    bed.call(0x14aca0, {}, {ppc_fnms_single(0.5f, 0.5f, 1.0f)});
    const float c = ctx()->f[1];
    bed.call(0x172434, {}, {0.5f, c});
    EXPECT_EQ(f(kP + pos::kAzimuth), ctx()->f[1]);
    EXPECT_NEAR(f(kP + pos::kAzimuth), 0.5235988f, 1e-5f);
    EXPECT_EQ(f(kP + pos::kRadius), 10.0f);
    EXPECT_EQ(f(kP + pos::kElevation), 0.0f);
    EXPECT_EQ(rd32(ctx(), kP + pos::kTime), 5u);

    // Neither delays nor gains: lateral K[0x16C5CC]; behind gives the back.
    moved(0x00, 10, 2.0f, 0, 10, 2.0f, 10);
    EXPECT_EQ(bed.call(kGet3DSoundPos, {kRec, kP}), 0u);
    EXPECT_EQ(f(kP + pos::kRadius), 10.0f) << "made positive";
    EXPECT_EQ(f(kP + pos::kAzimuth), 3.1415927f);
    // A source at the listener counts as in front.
    moved(0x00, 10, 0.5f, 0, 10, 0.5f, 10);
    EXPECT_EQ(bed.call(kGet3DSoundPos, {kRec, kP}), 0u);
    const float front = f(kP + pos::kAzimuth);
    ASSERT_NE(front, 3.1415927f);
    moved(0x00, 0, 0.5f, 0, 0, 0.5f, 10);
    EXPECT_EQ(bed.call(kGet3DSoundPos, {kRec, kP}), 0u);
    EXPECT_EQ(f(kP + pos::kAzimuth), front);

    // Move3DSoundTo moves from the estimate; a drift beyond the limit moves nothing.
    moved(0x00, 10, 0.5f, 0, 10, 0.5f, 10);
    position(kTo, 25, 1.0f, 40);
    EXPECT_EQ(bed.call(kMove3DSoundTo, {kRec, kTo}), 0u);
    EXPECT_EQ(f(kRec + s3d::kFrom + pos::kRadius), 10.0f);
    EXPECT_EQ(f(kRec + s3d::kTo + pos::kRadius), 25.0f);
    moved(0x01, 10, 0.5f, 0, 10, 0.5f, 10);
    answer(0, 50.0f, 5);
    EXPECT_EQ(bed.call(kMove3DSoundTo, {kRec, kTo}), kErrDriftTooLarge);
    EXPECT_EQ(f(kRec + s3d::kTo + pos::kRadius), 10.0f);
}

// An amplitude difference past either side clamps the lateral estimate to
// the side: the source straight to that side, not a root of a negative.
TEST_F(ReadBackTest, LateralEstimateClampsToEitherSide) {
    constexpr uint32_t kP = kW + 32;
    for (const auto& [ad, want] : {std::pair{1.0f, 1.5707964f}, {-1.0f, -1.5707964f}}) {
        moved(0x02, 10, 0.5f, 0, 10, 0.5f, 10);
        answer(0, ad, 5);
        EXPECT_EQ(bed.call(kGet3DSoundPos, {kRec, kP}), 0u);
        EXPECT_NEAR(f(kP + pos::kAzimuth), want, 1e-5f) << ad;
    }
}

// The lateral estimate enters the root as 1 - l x l rounded once: an
// amplitude difference for which rounding the square apart moves the
// azimuth.
TEST_F(ReadBackTest, LateralSquareIsFusedBeforeTheRoot) {
    constexpr uint32_t kP = kW + 32;
    auto azimuth = [&](float ad, bool fused) {
        const float l = 1.25f * ad;  // the image's amplitude-to-lateral factor
        const float under = fused ? ppc_fnms_single(l, l, 1.0f)
                                  : tessel::testbed::twice_rounded_result(tessel::testbed::FusedForm::fnms, l, l, 1.0f);
        bed.call(0x14aca0, {}, {under});
        const float c = ctx()->f[1];
        bed.call(0x172434, {}, {l, c});
        return ctx()->f[1];
    };
    const auto ad = pick_near(0.5f, [&](float a) { return azimuth(a, true) != azimuth(a, false); });
    ASSERT_TRUE(ad.has_value());
    moved(0x02, 10, 0.5f, 0, 10, 0.5f, 10);
    answer(0, *ad, 5);
    EXPECT_EQ(bed.call(kGet3DSoundPos, {kRec, kP}), 0u);
    EXPECT_EQ(f(kP + pos::kAzimuth), azimuth(*ad, true)) << *ad;
}

}  // namespace
}  // namespace sound_libs_test

namespace {

// Unloading deletes every item of the sound, probes and knobs before the
// instrument and the template last, and leaves none of their words behind.
TEST(Sound3DUnload, EveryItemDeletedAndItsWordCleared) {
    using namespace tessel::game::sound_libs;
    constexpr uint32_t kRec = 0x3c0000;
    tessel::testbed::TranslatedBed bed;
    std::vector<uint32_t> deleted;
    bed.kernel(164, [&](PPCContext* c) {
        deleted.push_back(static_cast<uint32_t>(c->r[3]));
        return 0u;
    });
    std::vector<uint32_t> want;
    for (uint32_t field = s3d::kAmpProbe; field >= s3d::kInstrument; field -= 4) {
        bed.guest().poke32(kRec + field, 0x7000 + field);
        want.push_back(0x7000 + field);
    }
    bed.guest().poke32(kRec + s3d::kTemplate, 0x6666);
    want.push_back(0x6666);
    EXPECT_EQ(bed.call(kUnload3DSound, {kRec}), 0u);
    EXPECT_EQ(deleted, want);
    for (uint32_t field = s3d::kInstrument; field <= s3d::kAmpProbe; field += 4) EXPECT_EQ(bed.guest().peek32(kRec + field), 0u) << field;
    EXPECT_EQ(bed.guest().peek32(kRec + s3d::kTemplate), 0u);
}

}  // namespace
