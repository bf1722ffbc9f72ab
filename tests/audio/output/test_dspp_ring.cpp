#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <vector>

#include "audio/output/audio_fixture.h"

namespace tessel::test {
namespace {

using Frames = std::vector<int16_t>;

class DsppRingTest : public AudioShimTest {
protected:
    void push_constant(uint32_t frames, int16_t value) {
        Frames f(static_cast<size_t>(frames) * 2, value);
        m2_host_audio_push_dspp_frames(f.data(), frames);
    }
};

TEST_F(DsppRingTest, FillRequestFollowsTheLastCallback) {
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 3072);
    push_constant(1000, 1);
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 2072);
    mix(512);
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 1536 - 488);
    mix(14701);  // drains the ring; the target caps at 3 x 14,700
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 44100);
    push_constant(44100, 1);  // a ring filled to the target asks for nothing
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 0);
}

TEST_F(DsppRingTest, FullRingDropsTheNewestFrames) {
    push_constant(44000, 3);
    Frames more(400, 0);
    for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<int16_t>(i);
    m2_host_audio_push_dspp_frames(more.data(), 200);
    EXPECT_EQ(shim.dspp_fill, kDsppRingSamples);
    EXPECT_EQ(shim.dspp_pushed.load(), 44100u);
    EXPECT_EQ(shim.dspp_dropped.load(), 100u);
    // The last stored frame is the 100th pushed one.
    EXPECT_EQ(shim.dspp_ring[kDsppRingSamples - 2], 198);
}

TEST_F(DsppRingTest, FadeOutOnEmptyingThenFadeInAfterUnderrun) {
    push_constant(100, 10100);
    const Frames out = mix(512);
    // Both sides fade alike.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(out[2 * i], 10100 * (100 - i) / 101) << "frame " << i;
        ASSERT_EQ(out[2 * i + 1], out[2 * i]) << "frame " << i;
    }
    for (int i = 200; i < 1024; ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
    push_constant(1000, 12900);
    const Frames in = mix(512);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(in[2 * i], 12900 * (i + 1) / 129) << "frame " << i;
        ASSERT_EQ(in[2 * i + 1], in[2 * i]) << "frame " << i;
    }
    for (int i = 256; i < 1024; ++i) ASSERT_EQ(in[i], 12900) << "sample " << i;
    // A mix shorter than the ring does no fading at all.
    const Frames flat = mix(256);
    EXPECT_EQ(flat[0], 12900);
    EXPECT_EQ(flat[511], 12900);
    // A mix exactly as long as what the ring holds empties it, so it fades.
    ASSERT_EQ(shim.dspp_fill, 232u * 2);
    const Frames exact = mix(232);
    EXPECT_EQ(exact[0], 12900);
    EXPECT_EQ(exact[2 * 231], 12900 / 129) << "the last frame";
}

// Frames that follow an underrun fade in, even the first ones after an
// empty start; on the diagnostic clock the ring's frames play as pushed,
// with no fade in after an underrun and none out when a mix empties it.
TEST_F(DsppRingTest, AnUnderrunFadesTheNextFramesInExceptOnTheDiagnosticClock) {
    for (const bool diagnostic : {true, false}) {
        SCOPED_TRACE(diagnostic);
        shim.diagnostic_clock = diagnostic;
        EXPECT_EQ(mix(10), Frames(20, 0)) << "an empty ring underruns";
        push_constant(200, 12900);
        const Frames first = mix(300);
        EXPECT_EQ(first[2 * 0], diagnostic ? 12900 : 12900 / 129);
        EXPECT_EQ(first[2 * 199], diagnostic ? 12900 : 12900 / 129) << "the last frame before the underrun";
        EXPECT_EQ(first[2 * 200], 0);
        push_constant(10, 12900);
        EXPECT_EQ(mix(5)[0], diagnostic ? 12900 : 12900 / 129);
        mix(5);
    }
    shim.diagnostic_clock = false;
}

TEST_F(DsppRingTest, VoiceSumAboveRangeCancelledByDsppIsNotClipped) {
    const Frames s = {30000, -30000, 30000, -30000};
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 2);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 0);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 1);
    // Voices sum to 60,000; the DSPP frame takes 30,000 off before the one
    // final clamp.
    const Frames d = {-30000, 30000, -30000, 30000, -30000, 30000};
    m2_host_audio_push_dspp_frames(d.data(), 3);
    EXPECT_EQ(mix(2), (Frames{30000, -30000, 30000, -30000}));
}

TEST_F(DsppRingTest, PrimingAddsSilenceOnce) {
    EXPECT_EQ(shim.prime_dspp_output(), 0u);  // no device stream
    const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 44100};
    shim.stream = SDL_CreateAudioStream(&spec, &spec);
    ASSERT_NE(shim.stream, nullptr);
    push_constant(72, 5);
    EXPECT_EQ(shim.prime_dspp_output(), 3000u);
    EXPECT_EQ(shim.prime_dspp_output(), 0u);
    EXPECT_EQ(shim.dspp_fill, 3072u * 2);
    EXPECT_EQ(shim.dspp_pushed.load(), 3072u);
    // The silence plays before the pushed frames.
    const Frames out = mix(3001);
    EXPECT_EQ(out[2 * 2999], 0);
    EXPECT_EQ(out[2 * 3000], 5);
    // Drained below the target, the ring is still not primed a second time.
    EXPECT_EQ(shim.prime_dspp_output(), 0u);
    EXPECT_EQ(shim.dspp_fill, 71u * 2);
    // A fresh start primes again, to the first target.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(shim.init(true, false));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shim.prime_dspp_output(), 3072u - 71u);
    shim.shutdown();
}

// A ring already holding the target when first primed gets no silence.
TEST_F(DsppRingTest, PrimingAFullEnoughRingAddsNothing) {
    const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 44100};
    shim.stream = SDL_CreateAudioStream(&spec, &spec);
    ASSERT_NE(shim.stream, nullptr);
    push_constant(3072, 5);
    EXPECT_EQ(shim.prime_dspp_output(), 0u);
    EXPECT_EQ(shim.dspp_fill, 3072u * 2);
    EXPECT_EQ(mix(1)[0], 5) << "no silence in front";
    // Nor does one holding more than the target.
    shim.dspp_primed = false;
    push_constant(30, 6);
    EXPECT_EQ(shim.prime_dspp_output(), 0u);
    EXPECT_EQ(shim.dspp_fill, 3101u * 2);
    EXPECT_EQ(shim.dspp_pushed.load(), 3102u);
    shim.shutdown();
}

TEST_F(DsppRingTest, ClockFramesBeforeTheFirstCallbackAreTheMixedFrames) {
    mix(300);
    EXPECT_EQ(m2_host_audio_frame_count(), 300u);
    EXPECT_EQ(m2_host_audio_clock_frame_count(), 300u);
}

// Once the device has called back, the clock counts 44,100 frames a second
// of the time since that first call, fractions of a second included.
TEST_F(DsppRingTest, ClockFramesAfterTheFirstCallbackFollowTheTime) {
    shim.first_callback_ns = 1;
    const uint64_t least = SDL_GetTicksNS() - 1;
    const uint32_t frames = m2_host_audio_clock_frame_count();
    const uint64_t most = SDL_GetTicksNS() - 1;
    EXPECT_GE(frames, least * 44100 / 1'000'000'000ull) << least;
    EXPECT_LE(frames, most * 44100 / 1'000'000'000ull) << most;
}

// The whole seconds and the fraction of the current one are counted apart:
// odd and even whole seconds, with and without a fraction. The first call is
// set that long before now (in unsigned time, so it holds however long the
// process has run).
TEST_F(DsppRingTest, ClockFramesCountWholeSecondsAndTheFraction) {
    for (const uint64_t since : {500'000'000ull, 1'000'000'000ull, 1'500'000'000ull, 2'250'000'000ull,
                                 3'750'000'000ull}) {
        const uint64_t before = SDL_GetTicksNS();
        shim.first_callback_ns = before - since;
        const uint32_t frames = m2_host_audio_clock_frame_count();
        const uint64_t late = SDL_GetTicksNS() - before;
        EXPECT_GE(frames, since * 44100 / 1'000'000'000ull) << since;
        EXPECT_LE(frames, (since + late) * 44100 / 1'000'000'000ull) << since;
    }
}

// The device's callback mixes the whole frames it asks for into the stream;
// a call for nothing, or without its instance, mixes nothing and leaves the
// clock on the mixed frames.
TEST_F(DsppRingTest, TheDeviceCallbackMixesWholeFramesOnly) {
    const SDL_AudioSpec spec{SDL_AUDIO_S16, 2, 44100};
    SDL_AudioStream* stream = SDL_CreateAudioStream(&spec, &spec);
    ASSERT_NE(stream, nullptr);
    push_constant(200, 7);
    AudioShim::mix_cb(nullptr, stream, 400, 400);
    AudioShim::mix_cb(&shim, stream, 0, 0);
    AudioShim::mix_cb(&shim, stream, -4, 0);
    EXPECT_EQ(SDL_GetAudioStreamAvailable(stream), 0);
    EXPECT_EQ(shim.first_callback_ns.load(), 0u) << "no callback has mixed yet";
    EXPECT_EQ(shim.mixed_frames.load(), 0u);
    EXPECT_EQ(shim.dspp_fill, 400u) << "the ring untouched";

    AudioShim::mix_cb(&shim, stream, 403, 403);
    EXPECT_EQ(SDL_GetAudioStreamAvailable(stream), 400) << "100 whole frames";
    EXPECT_EQ(shim.mixed_frames.load(), 100u);
    EXPECT_EQ(shim.dspp_fill, 200u);
    EXPECT_NE(shim.first_callback_ns.load(), 0u);
    AudioShim::mix_cb(&shim, stream, 3, 3);
    EXPECT_EQ(SDL_GetAudioStreamAvailable(stream), 400) << "less than a frame";
    AudioShim::mix_cb(&shim, stream, 7, 7);
    EXPECT_EQ(SDL_GetAudioStreamAvailable(stream), 404) << "one whole frame";
    EXPECT_EQ(shim.mixed_frames.load(), 101u);
    SDL_DestroyAudioStream(stream);

    // Starting the output again starts its clock again, from the mixed frames.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(shim.init(true, false));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shim.first_callback_ns.load(), 0u);
    EXPECT_EQ(shim.mixed_frames.load(), 0u);
    EXPECT_EQ(shim.dspp_target_frames(), 3072u) << "no callback since the start";
    mix(10);
    EXPECT_EQ(m2_host_audio_clock_frame_count(), 10u);
}

}  // namespace
}  // namespace tessel::test
