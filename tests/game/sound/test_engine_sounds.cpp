// The engine sounds on the race sound graph: the 750 gate, the rate clamp,
// the stage word's hysteresis, the roughness draws and the opponent's
// single engine voice, read back from the folio.
#include <cmath>

#include "sound_fixture.h"

using namespace soundt;

namespace {

constexpr uint32_t kSet2Stage = 0x12aa64, kSetEng = 0x12ad24, kRand = 0x175848;
constexpr uint32_t kStage = 0x17d6d8;
constexpr float kNoRough = 50.0f;  // a net torque that draws nothing

class EngineSounds : public SoundTest {
protected:
    void SetUp() override {
        SoundTest::SetUp();
        script_rand();
        build_race();
        for (uint32_t v : {fx(5), fx(6), car(1) + 80}) attach(v);
        bed.clear_log();
    }
    // The two-stage engine of the player: stage A = fx[5], stage B = fx[6].
    void frame(float speed, float torque = 1.0f, float net = kNoRough) {
        EXPECT_EQ(bed.call(kSet2Stage, {fx(5), fx(6)}, {speed, torque, net}), 0u);
    }
    // The engine speed that gives rate p exactly.
    static float speed_for(int32_t p) {
        float s = static_cast<float>(p) * snd::kEngDivisor / snd::kRate;
        while (static_cast<int32_t>(snd::kRate * (s / snd::kEngDivisor)) < p) s = std::nextafter(s, 1e9f);
        while (static_cast<int32_t>(snd::kRate * (s / snd::kEngDivisor)) > p) s = std::nextafter(s, 0.0f);
        EXPECT_EQ(static_cast<int32_t>(snd::kRate * (s / snd::kEngDivisor)), p);
        return s;
    }
    // An opponent's engine voice at speed and pitch factor.
    void ctx_pitch(uint32_t v, float speed, float pitch) { bed.call(kSetEng, {v}, {speed, 0.0f, pitch}); }
};

}  // namespace

TEST_F(EngineSounds, GateStartsAbove750ReleasesBelowAndClampsAfter) {
    struct Step {
        int32_t p;
        bool active;      // both stage voices
        size_t starts, releases;
        float knob;
    };
    const Step steps[] = {
        {750, false, 0, 0, 4500.0f},  // at the gate: nothing, the knob clamped
        {751, true, 2, 0, 4500.0f},
        {750, true, 2, 0, 4500.0f},   // nothing changes at exactly 750
        {5000, true, 2, 0, 5000.0f},
        {749, false, 2, 2, 4500.0f},  // released, and still written clamped
        {751, true, 4, 2, 4500.0f},   // started again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.p);
        frame(speed_for(s.p));
        EXPECT_EQ(active(fx(5)), s.active);
        EXPECT_EQ(active(fx(6)), s.active);
        if (s.active) {
            EXPECT_TRUE(SoundBed::started(word(fx(5))));  // a released voice plays out
        }
        EXPECT_EQ(bed.selectors(6, 69).size(), s.starts);
        EXPECT_EQ(bed.selectors(6, 68).size(), s.releases);
        EXPECT_EQ(rate(fx(5)), s.knob);
        EXPECT_EQ(rate(fx(6)), s.knob);
    }
    // Stage A is started (and released) before stage B.
    EXPECT_EQ(bed.selectors(6, 69)[0].r(3), word(fx(5)));
    EXPECT_EQ(bed.selectors(6, 69)[1].r(3), word(fx(6)));
}

TEST_F(EngineSounds, RateFollowsTheSpeedsMagnitudeWithinItsRange) {
    struct Case {
        float speed;
        float knob;
    };
    const Case cases[] = {
        {100000.0f, 44200.0f},  // far above: the top of the range
        {1.0f, 4500.0f},        // far below, released: the bottom
        {500.0f, 22050.0f},
        {-500.0f, 22050.0f},    // a negative speed acts as its magnitude
    };
    for (const Case& c : cases) {
        frame(c.speed);
        EXPECT_EQ(rate(fx(5)), c.knob) << c.speed;
    }
}

TEST_F(EngineSounds, StageAmplitudesSwapOneFrameAfterTheStageWordWithHysteresis) {
    bed.guest().poke32(kStage, 0);
    struct Step {
        float torque;
        uint32_t stage_after;
        float amp_a, amp_b;
    };
    const Step steps[] = {
        {5.0f, 1, snd::kZero, snd::kStageAmp},    // turns on, still heard off load
        {5.0f, 1, snd::kStageAmp, snd::kZero},    // now on load
        {-5.0f, 1, snd::kStageAmp, snd::kZero},   // between the thresholds: stays
        {-10.0f, 1, snd::kStageAmp, snd::kZero},  // at the off-load threshold: stays
        {-11.0f, 0, snd::kStageAmp, snd::kZero},  // below: turns off, heard next frame
        {-11.0f, 0, snd::kZero, snd::kStageAmp},
        {0.0f, 0, snd::kZero, snd::kStageAmp},    // at zero: stays off
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.torque);
        frame(500.0f, s.torque);
        EXPECT_EQ(word(kStage), s.stage_after);
        EXPECT_EQ(amp(fx(5)), s.amp_a);
        EXPECT_EQ(amp(fx(6)), s.amp_b);
    }
}

TEST_F(EngineSounds, RoughnessDrawsTwiceBelowTheNetTorqueLimitOnly) {
    bed.guest().poke32(kStage, 1);
    // At the limit (either sign): no draw.
    for (float net : {snd::kRoughLimit, -snd::kRoughLimit}) {
        draws = {7, 3};
        frame(500.0f, 1.0f, net);
        EXPECT_TRUE(bed.calls_to(kRand).empty()) << net;
        EXPECT_EQ(rate(fx(5)), 22050.0f);
    }
    // |net| = 5: modulus trunc(20.5 - 5) = 15; draws 22 -> 7 and 18 -> 3.
    draws = {22, 18};
    frame(500.0f, 1.0f, -5.0f);
    EXPECT_EQ(bed.calls_to(kRand).size(), 2u);
    const float g = (snd::kPieceFloor * 7.0f + snd::kOne) - snd::kRoughOffset;
    EXPECT_EQ(amp(fx(5)), snd::kStageAmp * g);
    EXPECT_EQ(amp(fx(6)), snd::kZero * g);
    EXPECT_EQ(rate(fx(5)), static_cast<float>(22050 + 3 * 50 - 625));
    // |net| = 19.8: modulus 0, both draws taken as 0.
    bed.clear_log();
    draws = {22, 18};
    frame(500.0f, 1.0f, 19.8f);
    EXPECT_EQ(bed.calls_to(kRand).size(), 2u);
    EXPECT_EQ(amp(fx(5)), snd::kStageAmp * ((snd::kOne) - snd::kRoughOffset));
    EXPECT_EQ(rate(fx(5)), static_cast<float>(22050 - 625));
}

TEST_F(EngineSounds, SingleVoiceRateScalesWithThePitchFactor) {
    const uint32_t v = car(1) + 80;
    EXPECT_EQ(bed.call(kSetEng, {v}, {250.0f, 0.0f, 0.0f}), 0u);  // f3 = pitch factor 0; r3 comes back 0
    EXPECT_FALSE(active(v));
    EXPECT_EQ(rate(v), 4500.0f);
    ctx_pitch(v, 250.0f, 1.0f);
    EXPECT_TRUE(active(v));
    EXPECT_TRUE(SoundBed::started(word(v)));
    EXPECT_EQ(rate(v), 22050.0f);
    EXPECT_EQ(amp(v), snd::kOne);
    ctx_pitch(v, 250.0f, 0.5f);
    EXPECT_EQ(rate(v), 11025.0f);
    ctx_pitch(v, 250.0f, 0.0f);  // a pitch factor of 0 releases
    EXPECT_FALSE(active(v));
    EXPECT_EQ(bed.selectors(6, 68).size(), 1u);
    // Each frame writes the rate, then the amplitude, from their own call sites.
    bed.clear_log();
    ctx_pitch(v, 250.0f, 1.0f);
    const auto writes = bed.selectors(6, 70);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].pc, 0x2ae08u);
    EXPECT_EQ(writes[1].pc, 0x2ae1cu);
}

namespace {
// The player's engine heard with the output mixed by the host, and with
// the output instrument's own program putting it into the DSP kernel's
// accumulator as in the game.
template <class T>
class EngineHeard : public T {};
using Outputs = ::testing::Types<HeardTest, HeardThroughDspTest>;
TYPED_TEST_SUITE(EngineHeard, Outputs);
}  // namespace

TYPED_TEST(EngineHeard, PlayersEngineIsHeardFromTheFirstFrameAbove750UntilItsSampleEnds) {
    SoundBed& bed = this->bed;
    this->build_race();
    this->attach(fx(6), 2000);  // stage B: heard off load (stage word 0)
    bed.guest().poke32(0x17d6d8, 0);
    auto frame = [&](float speed) { bed.call(0x12aa64, {fx(5), fx(6)}, {speed, -20.0f, kNoRough}); };
    bed.mix_ticks(2);
    frame(500.0f * 749.0f / 22050.0f);  // below the gate
    EXPECT_EQ(SoundBed::peak(bed.mix_ticks(2)), 0);
    frame(500.0f);
    // The square's 12000 at the stage amplitude, the effects mixer's and
    // the game volume's, through the two filters of the chain.
    EXPECT_EQ(SoundBed::peak(bed.mix_ticks(2)), static_cast<int>(12000 * snd::kStageAmp * snd::kFxMixAmp * 0.7f));
    // Released: the sample plays out to its end (at the lowest rate, 4500
    // of 44100, its 2000 frames last some 27 ticks), then silence.
    frame(1.0f);
    EXPECT_GT(SoundBed::peak(bed.mix_ticks(2)), 0);
    bed.mix_ticks(30);
    EXPECT_EQ(SoundBed::peak(bed.mix_ticks(2)), 0);
}
