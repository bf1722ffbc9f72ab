/*
 * Checks how an audio output registers itself in the global g_audio, and what the m2_host_audio_*
 * entry points answer while an instance is there and once it is gone. The two flags of init choose
 * the case: mixer off, the diagnostic clock driven by hand, or a playback stream from SDL. Because
 * g_audio is shared by the whole process, a test that registers an instance has to see it cleared
 * before it ends. Captured output is compared where the printed line is what tells the cases
 * apart.
 */
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/output/audio_shim.h"
#include "support/hang_wait.h"
#include "support/sdl_audio_driver.h"

namespace tessel::test {
namespace {

TEST(AudioLifecycle, MixerOffLeavesNoInstanceRegistered) {
    tessel::AudioShim a;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(a.init(true, false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[audio] headless: mixer disabled\n");
    // Turning the mixer off still counts as a successful init, but with nothing registered the
    // calls below answer 0, which for a sample id means none was added.
    EXPECT_EQ(g_audio.load(), nullptr);
    const int16_t d[2] = {1, 2};
    EXPECT_EQ(m2_host_audio_add_sample(d, 1), 0u);
    EXPECT_EQ(m2_host_audio_frame_count(), 0u);
}

TEST(AudioLifecycle, DiagnosticClockAdvancesByTicks) {
    tessel::AudioShim a;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(a.init(false, true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[audio] diagnostic clock: explicit S16 stereo / 44100 Hz service\n");
    EXPECT_EQ(g_audio.load(), &a);
    // Sixty ticks add up to one second, 44,100 frames, so a tick stands for 44,100 / 60 = 735
    // frames.
    for (int i = 0; i < 60; ++i) a.diagnostic_tick();
    EXPECT_EQ(m2_host_audio_frame_count(), 44100u);
    EXPECT_EQ(m2_host_audio_clock_frame_count(), 44100u);
    // The request is three times the last mix less what the ring holds: 3 x 735 = 2,205 with the
    // ring empty.
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 2205);
    a.shutdown();
    EXPECT_EQ(g_audio.load(), nullptr);
    // The count is 0 because no instance answers any more, though 44,100 frames were mixed.
    EXPECT_EQ(m2_host_audio_frame_count(), 0u);
}

using tessel::testbed::AudioDriver;

TEST(AudioLifecycle, NoPlaybackDeviceRunsSilentButRegistered) {
    const AudioDriver driver("no-such-driver");
    ASSERT_TRUE(driver.ok);
    {
        AudioShim a;
        ::testing::internal::CaptureStderr();
        // A missing device is reported on stderr but does not fail init: callers get a registered
        // instance with no stream.
        EXPECT_TRUE(a.init(false, false));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[audio] no playback device ("), std::string::npos) << err;
        EXPECT_EQ(g_audio.load(), &a);
        EXPECT_FALSE(a.has_stream());
        EXPECT_EQ(a.prime_dspp_output(), 0u);
        // Before any callback the target is 3,072 frames, and the empty ring asks for all of it.
        EXPECT_EQ(m2_host_audio_dspp_fill_request(), 3072);
        a.shutdown();
    }
}

// The playback stream the mixer feeds is 16-bit stereo at 44,100 Hz, here
// opened on SDL's dummy driver and left playing.
TEST(AudioLifecycle, PlaybackStreamIsS16StereoAt44100) {
    const AudioDriver driver("dummy");
    ASSERT_TRUE(driver.ok);
    AudioShim a;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(a.init(false, false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[audio] mixer open: S16 stereo @ 44100 Hz\n");
    ASSERT_TRUE(a.has_stream()) << SDL_GetError();
    EXPECT_EQ(g_audio.load(), &a) << "the entry points reach the open output";
    // For a playback stream src is the format the mixer writes; dst belongs to the device side and
    // is left unchecked.
    SDL_AudioSpec src{}, dst{};
    ASSERT_TRUE(SDL_GetAudioStreamFormat(a.stream, &src, &dst)) << SDL_GetError();
    EXPECT_EQ(src.format, SDL_AUDIO_S16LE);
    EXPECT_EQ(src.channels, 2);
    EXPECT_EQ(src.freq, 44100);
    EXPECT_FALSE(SDL_AudioStreamDevicePaused(a.stream)) << "opened playing, so the mixer is called";
    a.shutdown();
}

// An instance destroyed without a shutdown unregisters itself, and only
// itself.
TEST(AudioLifecycle, DestroyingAnInstanceUnregistersOnlyIt) {
    AudioShim kept;
    {
        AudioShim gone;
        // Registered by hand, without init, so the cleared pointer can only come from the
        // destructor at the end of the block.
        g_audio.store(&gone);
    }
    EXPECT_EQ(g_audio.load(), nullptr);
    g_audio.store(&kept);
    { AudioShim other; }
    // The destructor has to compare g_audio with its own address; one that cleared it regardless
    // would drop the instance still in use.
    EXPECT_EQ(g_audio.load(), &kept);
    g_audio.store(nullptr);
}

// A mute asked for before the output opens silences the stream it opens;
// on an open stream muting and unmuting set its gain at once.
TEST(AudioLifecycle, MutingSetsThePlaybackGainBeforeAndAfterOpening) {
    const AudioDriver driver("dummy");
    ASSERT_TRUE(driver.ok);
    AudioShim a;
    // There is no stream to set yet, so the instance must remember the request until init opens
    // one.
    a.set_output_muted(true);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(a.init(false, false));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a.has_stream()) << SDL_GetError();
    EXPECT_EQ(SDL_GetAudioStreamGain(a.stream), 0.0f);
    a.set_output_muted(false);
    EXPECT_EQ(SDL_GetAudioStreamGain(a.stream), 1.0f);
    a.set_output_muted(true);
    EXPECT_EQ(SDL_GetAudioStreamGain(a.stream), 0.0f);
    a.shutdown();
}

// Guest-side threads keep calling entry points while the main thread mixes
// and shuts the output down; after shutdown they see no instance.
TEST(AudioLifecycle, EntryPointsDuringShutdownStayClean) {
    auto a = std::make_unique<AudioShim>();
    ::testing::internal::CaptureStdout();
    a->init(false, true);
    ::testing::internal::GetCapturedStdout();
    std::vector<int16_t> s(2 * 64, 1000);
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 64);
    // Checked before any thread exists: an early return past a joinable std::thread would
    // terminate the process.
    ASSERT_NE(sid, 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> after_shutdown_calls{0};
    std::atomic<bool> down{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const uint8_t cbd2[4] = {0x11, 0x22, 0x33, 0x44};
            int16_t l, r;
            uint32_t id;
            while (!stop) {
                // Read before the calls. Read after them, it could be true for a voice started
                // just before the shutdown, and the check for -1 would fail wrongly.
                const bool was_down = down;
                // Each thread uses its own attachment, 0x100 to 0x103, and releases it at the end
                // of the round.
                const int32_t slot = m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x100u + t);
                if (slot >= 0) m2_host_audio_set_voice_direct(static_cast<uint32_t>(slot), t & 1);
                // Results from here on are ignored; these calls are made to overlap the mixing and
                // the shutdown.
                m2_host_audio_voice_tap_frame(static_cast<uint32_t>(t), &l, &r);
                m2_host_audio_push_dspp_frames(s.data(), 64);
                m2_host_audio_start_cbd2_stream(t, 0x200u + t, cbd2, 4, 1.0f);
                m2_host_audio_dspp_fill_request();
                m2_host_audio_pop_attachment_completion(&id);
                m2_host_audio_release_voice_for_attachment(0x100u + t);
                if (was_down) {
                    EXPECT_EQ(slot, -1);
                    ++after_shutdown_calls;
                }
            }
        });
    // The ticks mix on this thread, so the overlap needs no audio device.
    for (int i = 0; i < 20; ++i) a->diagnostic_tick();
    a->shutdown();
    // Set only once shutdown has returned, so a thread that sees it makes its whole round of calls
    // afterwards.
    down = true;
    // Ends at 40 late rounds counted over the four threads or when the time bound runs out; the
    // count is checked after the join, so a stall shows as a failure.
    tessel::testbed::wait_bounded([&] { return after_shutdown_calls >= 40; }, tessel::testbed::kHangBoundMs,
                                  std::chrono::milliseconds(1));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_GE(after_shutdown_calls.load(), 40);
    // Destroyed only after the join, when no thread can still be inside an entry point.
    a.reset();
}

}  // namespace
}  // namespace tessel::test

// One completion queue, oldest first; a pop with nowhere to put the id takes
// nothing.
TEST(AudioLifecycle, CompletionsComeOutOldestFirst) {
    tessel::AudioShim a;
    // Filled directly and popped through the member, since this instance is never registered.
    a.completions = {7, 9};
    uint32_t id = 0;
    EXPECT_FALSE(a.pop_attachment_completion(nullptr));
    EXPECT_TRUE(a.pop_attachment_completion(&id));
    EXPECT_EQ(id, 7u);
    EXPECT_TRUE(a.pop_attachment_completion(&id));
    EXPECT_EQ(id, 9u);
    EXPECT_FALSE(a.pop_attachment_completion(&id));
    // A pop from the empty queue leaves the caller's id as it was.
    EXPECT_EQ(id, 9u);
}
