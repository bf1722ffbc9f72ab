#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/output/audio_fixture.h"
#include "audio/output/audio_folio_shims.h"
#include "support/isolated_scenario.h"

namespace tessel::test {
namespace {

using Frames = std::vector<int16_t>;

class VoiceTest : public AudioShimTest {
protected:
    uint32_t add_ramp(int frames) {
        const Frames s = ramp_sample(frames);
        return m2_host_audio_add_sample(s.data(), static_cast<uint32_t>(frames));
    }
    int32_t start_sustain(uint32_t sid, uint32_t att, int32_t sb, int32_t se, int32_t rb = -1, int32_t re = -1) {
        return m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, att, sb, se, rb, re, 44100.0f, 1.0f);
    }
    // The left channel of up to n frames from voice 0's tap cursor.
    static Frames taps(int n) {
        Frames out;
        for (int i = 0; i < n; ++i) {
            int16_t l = 0, r = 0;
            if (!m2_host_audio_voice_tap_frame(0, &l, &r)) break;
            out.push_back(l);
        }
        return out;
    }
};

TEST_F(VoiceTest, SampleStoreDeduplicatesEqualDataOnly) {
    const Frames a = ramp_sample(4), b = ramp_sample(4, 999);
    const uint32_t id = m2_host_audio_add_sample(a.data(), 4);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(m2_host_audio_add_sample(a.data(), 4), id);
    EXPECT_EQ(m2_host_audio_add_sample(b.data(), 4), 2u);
    EXPECT_EQ(m2_host_audio_add_sample(a.data(), 3), 3u);  // a prefix is other data
    EXPECT_EQ(m2_host_audio_add_sample(nullptr, 4), 0u);
    EXPECT_EQ(m2_host_audio_add_sample(a.data(), 0), 0u);
    // Ids past the last are no samples.
    for (const uint32_t none : {4u, 1000u}) EXPECT_EQ(m2_host_audio_start_voice_indexed(none, 0), -1) << none;
}

TEST_F(VoiceTest, SustainLoopCursorAndReleasePaths) {
    const uint32_t sid = add_ramp(8);
    // Cursor 0, 1, 2, 3, 2, 3: the loop 2..4 excludes its end.
    ASSERT_EQ(start_sustain(sid, 0x77, 2, 4), 0);
    EXPECT_EQ(left(mix(6)), (Frames{1000, 2000, 3000, 4000, 3000, 4000}));
    EXPECT_TRUE(completions().empty());

    // Released before the loop end (cursor at 2): the pass finishes, then
    // the cursor runs on from the sustain end to the sample's end.
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    EXPECT_EQ(left(mix(8)), (Frames{3000, 4000, 5000, 6000, 7000, 8000, 0, 0}));
    // The voice ended in that mix and its attachment is queued after it.
    EXPECT_EQ(completions(), (std::vector<uint32_t>{0x77}));
    EXPECT_EQ(m2_host_audio_voice_sample(0), 0u);
    EXPECT_EQ(m2_host_audio_release_voice(0), -1) << "an ended voice takes no release";
    EXPECT_EQ(m2_host_audio_release_voice(kVoiceCount), -1) << "no such slot";

    // Released exactly at or past the loop end: the jump is immediate and
    // keeps the overshoot, so the next frame is read from there.
    for (const double at : {4.0, 4.5}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(start_sustain(sid, 0x78, 2, 4), 0);
        {
            std::lock_guard lk(shim.voices[0].mutex);
            shim.voices[0].pos = at;
        }
        EXPECT_EQ(m2_host_audio_release_voice(0), 0);
        {
            std::lock_guard lk(shim.voices[0].mutex);
            EXPECT_DOUBLE_EQ(shim.voices[0].pos, at);
            EXPECT_FALSE(shim.voices[0].loop);
            EXPECT_FALSE(shim.voices[0].release_pending);
        }
        // Released twice: nothing more happens.
        EXPECT_EQ(m2_host_audio_release_voice(0), 0);
        // From frame 4 on (not back at the loop start) to the sample's end.
        const Frames want = at == 4.0 ? Frames{5000, 6000, 7000, 8000, 0} : Frames{5500, 6500, 7500, 4000, 0};
        EXPECT_EQ(left(mix(5)), want);
        EXPECT_EQ(completions(), (std::vector<uint32_t>{0x78}));
    }
}

// A pending release whose cursor already stands past the loop end when a
// mix starts takes the release there, keeping the overshoot, rather than
// wrapping once more.
TEST_F(VoiceTest, APendingReleasePastTheLoopEndAtMixStartTakesTheRelease) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x7a, 2, 4), 0);
    EXPECT_EQ(left(mix(3)), (Frames{1000, 2000, 3000}));
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    {
        std::lock_guard lk(shim.voices[0].mutex);
        ASSERT_TRUE(shim.voices[0].release_pending);
        shim.voices[0].pos = 4.5;
    }
    EXPECT_EQ(left(mix(2)), (Frames{5500, 6500}));

    // The tap cursor alike.
    m2_host_audio_stop_voice(0);
    ASSERT_EQ(start_sustain(sid, 0x7b, 2, 4), 0);
    m2_host_audio_set_voice_direct(0, 0);
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    {
        std::lock_guard lk(shim.voices[0].mutex);
        ASSERT_TRUE(shim.voices[0].tap_release_pending);
        shim.voices[0].tap_pos = 4.5;
    }
    Frames taps;
    for (int i = 0; i < 2; ++i) {
        int16_t l = 0, r = 0;
        ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
        taps.push_back(l);
    }
    EXPECT_EQ(taps, (Frames{5500, 6500}));
}

// A pending release whose loop ends on the sample's last frame ends the
// voice in the mix that plays that frame, not in the next one.
TEST_F(VoiceTest, AReleaseOntoTheSampleEndEndsTheVoiceInThatMix) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x79, 6, 8), 0);
    EXPECT_EQ(left(mix(7)), (Frames{1000, 2000, 3000, 4000, 5000, 6000, 7000}));
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    EXPECT_EQ(left(mix(1)), (Frames{8000}));
    EXPECT_EQ(completions(), (std::vector<uint32_t>{0x79}));
    EXPECT_EQ(m2_host_audio_voice_sample(0), 0u);
}

// A sustain or release loop may span the sample from its first frame to
// its last; one that reaches past either end is no loop. Without a sustain
// loop the release loop plays from the start; with neither the sample plays
// once.
TEST_F(VoiceTest, LoopsUpToTheSampleEnds) {
    const uint32_t sid = add_ramp(8);
    const struct {
        int32_t sb, se, rb, re;
        Frames want;
    } cases[] = {
        {6, 8, -1, -1, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 7000, 8000, 7000}},
        {0, 2, -1, -1, {1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000}},
        {6, 9, -1, -1, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 0, 0, 0}},
        {-1, 2, -1, -1, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 0, 0, 0}},
        {-1, -1, 2, 4, {1000, 2000, 3000, 4000, 3000, 4000, 3000, 4000, 3000, 4000, 3000}},
        {-1, -1, 6, 8, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 7000, 8000, 7000}},
        {-1, -1, 0, 2, {1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000}},
        {-1, -1, 6, 9, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 0, 0, 0}},
        {-1, -1, -1, 2, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 0, 0, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.sb << ' ' << k.se << ' ' << k.rb << ' ' << k.re);
        ASSERT_EQ(start_sustain(sid, 0x90, k.sb, k.se, k.rb, k.re), 0);
        EXPECT_EQ(left(mix(11)), k.want);
        m2_host_audio_stop_voice(0);
        completions();
    }
}

// A mix of no frames, or of a negative count, writes nothing and leaves a
// playing voice where it was.
TEST_F(VoiceTest, AMixOfNoFramesLeavesTheVoiceWhereItWas) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x90, -1, -1, -1, -1), 0);
    int16_t out[4] = {7, 7, 7, 7};
    for (const int frames : {0, -1, -2}) shim.mix_into(out, frames);
    EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{7, 7, 7, 7}));
    EXPECT_EQ(left(mix(2)), (Frames{1000, 2000}));
}

// A whole-sample start plays the sample once, or over and over when it
// loops; both starters agree.
TEST_F(VoiceTest, WholeSampleStartsLoopOnlyWhenAsked) {
    const uint32_t sid = add_ramp(3);
    const struct {
        bool indexed;
        int32_t loop;
        Frames want;
    } cases[] = {
        {false, 0, {1000, 2000, 3000, 0, 0, 0, 0}},
        {false, 1, {1000, 2000, 3000, 1000, 2000, 3000, 1000}},
        {true, 0, {1000, 2000, 3000, 0, 0, 0, 0}},
        {true, 1, {1000, 2000, 3000, 1000, 2000, 3000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.indexed ? "indexed" : "plain") + (c.loop ? " looping" : " once"));
        ASSERT_EQ(c.indexed ? m2_host_audio_start_voice_indexed(sid, c.loop) : m2_host_audio_start_voice(sid, c.loop),
                  0);
        EXPECT_EQ(left(mix(7)), c.want);
        m2_host_audio_stop_voice(0);
    }
}

// The plain starter tells 0 for any start, whatever slot it took, and -1 for
// a start it refused; the indexed one tells the slot.
TEST_F(VoiceTest, ThePlainStarterTellsStartedOrNotOnly) {
    const uint32_t sid = add_ramp(3);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 0);
    EXPECT_EQ(m2_host_audio_start_voice(sid, 1), 0) << "started in slot 1";
    EXPECT_EQ(m2_host_audio_voice_sample(1), sid);
    EXPECT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 2);
    for (const uint32_t none : {0u, sid + 1}) EXPECT_EQ(m2_host_audio_start_voice(none, 0), -1) << none;
    ASSERT_EQ(m2_host_audio_release_sample(sid), 0);
    EXPECT_EQ(m2_host_audio_start_voice(sid, 0), -1) << "a released sample";
    for (uint32_t slot = 0; slot < 3; ++slot) ASSERT_EQ(m2_host_audio_stop_voice(slot), 0);
    const uint32_t other = add_ramp(2);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(m2_host_audio_start_voice(other, 1), 0) << i;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m2_host_audio_start_voice(other, 1), -1) << "the pool is full";
    ::testing::internal::GetCapturedStderr();
}

TEST_F(VoiceTest, ReleaseLoopSharingTheSustainEndContinuesThere) {
    const uint32_t sid = add_ramp(8);
    // Sustain 2..4, release 4..6 share the point 4.
    ASSERT_EQ(start_sustain(sid, 0x10, 2, 4, 4, 6), 0);
    EXPECT_EQ(left(mix(3)), (Frames{1000, 2000, 3000}));
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x10), 0);
    EXPECT_EQ(left(mix(6)), (Frames{4000, 5000, 6000, 5000, 6000, 5000}));
}

// A release by attachment takes the voice playing that attachment, none
// other; an attachment no voice plays is refused; a voice without a sustain
// loop takes no release and plays on where it was.
TEST_F(VoiceTest, ReleaseForAttachmentTakesOnlyThatAttachmentsSustainedVoice) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x10, 2, 4), 0);
    ASSERT_EQ(start_sustain(sid, 0x20, 2, 4), 1);
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x20), 0);
    EXPECT_FALSE(shim.voices[0].released);
    EXPECT_TRUE(shim.voices[1].released);
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x30), -1);
    EXPECT_FALSE(shim.voices[0].released);
    m2_host_audio_stop_voice(0);
    m2_host_audio_stop_voice(1);

    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x40), 0);
    EXPECT_EQ(left(mix(3)), (Frames{1000, 2000, 3000}));
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x40), 0);
    EXPECT_FALSE(shim.voices[0].released);
    EXPECT_EQ(left(mix(3)), (Frames{4000, 5000, 6000}));
}

// A release taken in the mix whose overshoot lands exactly on the end of a
// release loop it shares no point with wraps into that loop at once.
TEST_F(VoiceTest, AReleaseLandingOnTheReleaseLoopEndWrapsAtOnce) {
    const uint32_t sid = add_ramp(6);
    // Double rate: 0, 2, then 4 is past the sustain end 3 by one frame, so
    // the cursor goes to 3 + 1, the end of the release loop 2..4.
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, 0x30, 1, 3, 2, 4, 88200.0f, 1.0f), 0);
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    EXPECT_EQ(left(mix(4)), (Frames{1000, 3000, 3000, 3000}));
}

// While a release waits for the loop's end, the last loop frame blends
// toward where the release goes (here the release loop's start, shared with
// the sustain start), not toward the frame past the loop.
TEST_F(VoiceTest, PendingReleaseBlendsTowardTheReleaseLoop) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, 0x20, 2, 4, 2, 6, 22050.0f, 1.0f), 0);
    EXPECT_EQ(left(mix(6)), (Frames{1000, 1500, 2000, 2500, 3000, 3500}));
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    EXPECT_EQ(left(mix(8)), (Frames{4000, 3500, 3000, 3500, 4000, 4500, 5000, 5500}));

    // Sustain 2..4 at half rate: after the release the last loop frame (4000)
    // blends toward the release loop's start when the loops share any point,
    // else toward the sustain end (5000).
    const struct {
        int32_t rb, re;
        int16_t blended;
    } cases[] = {{1, 4, 3000}, {0, 2, 2500}, {4, 6, 4500}, {5, 7, 4500}, {3, 7, 4500}};
    for (const auto& c : cases) {
        m2_host_audio_stop_voice(0);
        ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, 0x20, 2, 4, c.rb, c.re, 22050.0f,
                                                                                 1.0f),
                  0);
        mix(6);
        EXPECT_EQ(m2_host_audio_release_voice(0), 0);
        EXPECT_EQ(left(mix(2)), (Frames{4000, c.blended})) << "release " << c.rb << ".." << c.re;
    }
}

// The tap cursor keeps its sustain loop until the pass ends, as the main
// cursor does, then runs on from the sustain end.
TEST_F(VoiceTest, ATappedReleaseFinishesTheLoopPass) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x21, 2, 4), 0);
    m2_host_audio_set_voice_direct(0, 0);
    EXPECT_EQ(taps(6), (Frames{1000, 2000, 3000, 4000, 3000, 4000}));
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    EXPECT_EQ(taps(7), (Frames{3000, 4000, 5000, 6000, 7000, 8000}));

    // A release overshooting onto the release loop's end at double rate: the
    // tap wraps to the loop's start before its next frame, never reading
    // the frame at the end.
    m2_host_audio_stop_voice(0);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, 0x22, 2, 4, 3, 5, 44100.0f, 1.0f),
              0);
    m2_host_audio_set_voice_direct(0, 0);
    EXPECT_EQ(taps(3), (Frames{1000, 2000, 3000}));
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    m2_host_audio_set_voice_params(0, 88200.0f, 1.0f);
    EXPECT_EQ(taps(3), (Frames{4000, 4000, 4000}));
    // Parameters or a route for a slot past the last reach no voice.
    m2_host_audio_set_voice_params(kVoiceCount, 22050.0f, 0.5f);
    m2_host_audio_set_voice_direct(kVoiceCount, 1);
    EXPECT_EQ(taps(1), (Frames{4000}));
}

// A released voice started again for its attachment starts afresh: both
// cursors keep the sustain loop again (no release left waiting at its end),
// and a new release finishes the pass as the first did.
TEST_F(VoiceTest, ARestartAfterAReleaseLoopsAgainOnBothCursors) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x23, 0, 4), 0);
    m2_host_audio_set_voice_direct(0, 0);
    EXPECT_EQ(taps(2), (Frames{1000, 2000}));
    EXPECT_EQ(left(mix(2)), (Frames{0, 0})) << "not heard, yet its cursor runs";
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    ASSERT_EQ(start_sustain(sid, 0x23, 0, 4), 0) << "the same slot, restarted";
    EXPECT_EQ(taps(6), (Frames{1000, 2000, 3000, 4000, 1000, 2000}));
    EXPECT_EQ(left(mix(6)), (Frames{1000, 2000, 3000, 4000, 1000, 2000}));
    EXPECT_TRUE(completions().empty());
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    EXPECT_EQ(taps(5), (Frames{3000, 4000, 5000, 6000, 7000}));
    EXPECT_EQ(left(mix(7)), (Frames{3000, 4000, 5000, 6000, 7000, 8000, 0}));
}

// A release by attachment reaches that attachment's voice only: an earlier
// voice of another attachment keeps its sustain loop.
TEST_F(VoiceTest, ReleaseForAnAttachmentLeavesOtherVoicesLooping) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0x11, 0, 2), 0);
    ASSERT_EQ(start_sustain(sid, 0x10, 2, 4, 4, 6), 1);
    EXPECT_EQ(left(mix(3)), (Frames{2000, 4000, 4000}));
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x10), 0);
    // 0x11 goes on 2000, 1000, ...; 0x10 leaves its loop for 4..6.
    EXPECT_EQ(left(mix(6)), (Frames{6000, 6000, 8000, 6000, 8000, 6000}));
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x12), -1) << "no voice of that attachment";
}

// Attachment 1 is an attachment like any other; 0 names none, so a voice
// started without one is never reached by a release by attachment.
TEST_F(VoiceTest, ReleaseForAttachmentOneReachesItsVoiceButZeroReachesNone) {
    const uint32_t sid = add_ramp(8);
    ASSERT_EQ(start_sustain(sid, 0, 2, 4), 0);
    ASSERT_EQ(start_sustain(sid, 1, 2, 4), 1);
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0), -1);
    EXPECT_FALSE(shim.voices[0].released);
    EXPECT_FALSE(shim.voices[1].released);
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(1), 0);
    EXPECT_FALSE(shim.voices[0].released);
    EXPECT_TRUE(shim.voices[1].released);
}

TEST_F(VoiceTest, InterpolationBlendsTowardZeroAtTheEndAndTowardTheLoopStart) {
    const uint32_t sid = add_ramp(4);
    // Half rate: frames at 0, 0.5, 1, ... ; the last half-step blends to 0.
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, 1, -1, -1, -1, -1, 22050.0f, 1.0f),
              0);
    EXPECT_EQ(left(mix(9)), (Frames{1000, 1500, 2000, 2500, 3000, 3500, 4000, 2000, 0}));
    // Looping the whole sample: the last half-step blends toward frame 0.
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 0);
    m2_host_audio_set_voice_params(0, 22050.0f, 1.0f);
    EXPECT_EQ(left(mix(9)), (Frames{1000, 1500, 2000, 2500, 3000, 3500, 4000, 2500, 1000}));
    // A looping start without loop points wraps the same way, heard directly
    // even in a slot whose last voice was tapped.
    m2_host_audio_set_voice_direct(0, 0);
    ASSERT_EQ(m2_host_audio_stop_voice(0), 0);
    const M2StartAttachmentRecord looped{sid, 1};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(m2_StartAttachment(&looped), 0);
    ::testing::internal::GetCapturedStdout();
    m2_host_audio_set_voice_params(0, 22050.0f, 1.0f);
    EXPECT_EQ(left(mix(9)), (Frames{1000, 1500, 2000, 2500, 3000, 3500, 4000, 2500, 1000}));
    // A sustain loop inside the sample: its last half-step blends toward the
    // loop start, not the frame past the loop.
    ASSERT_EQ(m2_host_audio_stop_voice(0), 0);
    const uint32_t eight = add_ramp(8);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(eight, 2, 2, 4, -1, -1, 22050.0f, 1.0f),
              0);
    EXPECT_EQ(left(mix(10)), (Frames{1000, 1500, 2000, 2500, 3000, 3500, 4000, 3500, 3000, 3500}));
}

TEST_F(VoiceTest, StarterSlotsRestartAndPoolFull) {
    const uint32_t sid = add_ramp(8);
    EXPECT_EQ(m2_host_audio_start_voice_indexed(0, 0), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed(99, 0), -1);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x500), 0);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x501), 1);
    mix(2);
    // A playing attachment's restart reuses its slot from position 0.
    EXPECT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(sid, 0x501, -1, -1, -1, -1, 88200.0f * 2,
                                                                           0.5f),
              1);
    {
        std::lock_guard lk(shim.voices[1].mutex);
        EXPECT_EQ(shim.voices[1].pos, 0.0);
        EXPECT_EQ(shim.voices[1].rate, 2.0);  // above 88,200 Hz plays at 2.0
        EXPECT_EQ(shim.voices[1].gain, 0.5f);
    }
    for (int i = 2; i < 32; ++i) ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), i);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m2_host_audio_start_voice_indexed(sid, 1), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] voice pool full (32 slots): sample=1 attachment=0\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("pool full", err.find("pool full") + 1), std::string::npos);
    // A looping whole-sample start is bound to no attachment.
    EXPECT_EQ(m2_host_audio_voice_attachment(2), 0u);
    EXPECT_EQ(m2_host_audio_stop_voice(2), 0);
    EXPECT_EQ(m2_host_audio_stop_voice(32), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed(sid, 0), 2);
}

// A full pool is told on the first eight refused starts of a process only.
// The count lives for the process, so the starts run in a fresh one.
TEST_F(VoiceTest, APoolFullIsToldForTheFirstEightRefusalsOnly) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto refused_starts = [this] {
        const uint32_t sid = add_ramp(8);
        for (int i = 0; i < 32; ++i)
            if (m2_host_audio_start_voice_indexed(sid, 1) != i) std::_Exit(100);
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 10; ++i)
            if (m2_host_audio_start_voice_indexed(sid, 1) != -1) std::_Exit(101);
        const std::string err = ::testing::internal::GetCapturedStderr();
        int told = 0;
        for (size_t at = err.find("voice pool full"); at != std::string::npos; at = err.find("voice pool full", at + 1))
            ++told;
        std::_Exit(told);
    };
    EXPECT_EXIT(refused_starts(), ::testing::ExitedWithCode(8), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(VoiceTest, PausedAndZeroRateVoicesHoldTheirPlace) {
    const uint32_t sid = add_ramp(4);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 9), 0);
    EXPECT_EQ(m2_host_audio_pause_voice(0), 0);
    EXPECT_EQ(left(mix(2)), (Frames{0, 0}));
    EXPECT_EQ(m2_host_audio_resume_voice(0), 0);
    m2_host_audio_set_voice_params(0, 0.0f, 1.0f);
    EXPECT_EQ(left(mix(3)), (Frames{1000, 1000, 1000}));
    m2_host_audio_set_voice_params(0, 44100.0f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(left(mix(1)), (Frames{0}));  // a non-finite gain silences
    // A restart for the attachment plays again from the start, even paused.
    EXPECT_EQ(m2_host_audio_pause_voice(0), 0);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 9), 0);
    EXPECT_EQ(left(mix(2)), (Frames{1000, 2000}));
}

TEST_F(VoiceTest, TapCursorDrainAndCompletion) {
    const uint32_t sid = add_ramp(3);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x44), 0);
    m2_host_audio_set_voice_direct(0, 0);
    int16_t l = 1, r = 1;
    // A tapped voice adds nothing to the mix and is not retired while its
    // tap runs.
    EXPECT_EQ(left(mix(5)), (Frames{0, 0, 0, 0, 0}));
    EXPECT_TRUE(completions().empty());
    {
        std::lock_guard lk(shim.voices[0].mutex);
        EXPECT_EQ(shim.voices[0].pos, 3.0) << "the main cursor waits at the sample's end";
    }
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    EXPECT_EQ(l, 1000);
    EXPECT_EQ(r, -1000);
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    EXPECT_EQ(l, 3000);
    // The last frame read: the next mix retires the voice with its completion.
    mix(1);
    EXPECT_EQ(completions(), (std::vector<uint32_t>{0x44}));
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 0);
    EXPECT_EQ(l, 0);
    // A tap read to its end and restarted before any mix runs afresh: the
    // next mix keeps the voice and the tap reads from the first frame.
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x46), 0);
    m2_host_audio_set_voice_direct(0, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x46), 0);
    m2_host_audio_set_voice_direct(0, 0);
    mix(1);
    EXPECT_TRUE(completions().empty());
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    EXPECT_EQ(l, 1000);
    ASSERT_EQ(m2_host_audio_stop_voice(0), 0);
    // Drain to direct: plays on from the main cursor, no completion.
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x45), 0);
    m2_host_audio_set_voice_direct(0, 0);
    EXPECT_EQ(m2_host_audio_drain_voice_to_direct(0), 1);
    EXPECT_EQ(m2_host_audio_drain_voice_to_direct(0), 0);
    EXPECT_EQ(left(mix(4)), (Frames{1000, 2000, 3000, 0}));
    EXPECT_TRUE(completions().empty());
}

// A tapped voice whose tap has read its last frame is retired by the next
// mix even when that mix asks for no frames.
TEST_F(VoiceTest, AnEmptyMixRetiresAVoiceWhoseTapEnded) {
    const uint32_t sid = add_ramp(2);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x47), 0);
    m2_host_audio_set_voice_direct(0, 0);
    int16_t l = 0, r = 0;
    for (int i = 0; i < 3; ++i) m2_host_audio_voice_tap_frame(0, &l, &r);
    EXPECT_EQ(m2_host_audio_voice_sample(0), sid) << "still active before the mix";
    mix(0);
    EXPECT_EQ(m2_host_audio_voice_sample(0), 0u);
    EXPECT_EQ(completions(), (std::vector<uint32_t>{0x47}));
}

// A tapped voice whose main cursor already waits at the sample's end while
// its tap runs on: once it plays direct again the next mix retires it at
// once, silent, with its attachment's completion unless draining let the
// attachment go.
TEST_F(VoiceTest, ATappedVoicePastItsEndRetiresOnceDirect) {
    const uint32_t sid = add_ramp(3);
    struct Case {
        bool drain;
        std::vector<uint32_t> done;
    };
    for (const Case& c : {Case{true, {}}, Case{false, {0x48}}}) {
        ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x48), 0);
        m2_host_audio_set_voice_direct(0, 0);
        mix(5);
        int16_t l = 0, r = 0;
        ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
        ASSERT_EQ(m2_host_audio_voice_sample(0), sid) << "kept while its tap runs";
        EXPECT_EQ(m2_host_audio_voice_attachment(0), 0x48u);
        if (c.drain)
            ASSERT_EQ(m2_host_audio_drain_voice_to_direct(0), 1);
        else
            m2_host_audio_set_voice_direct(0, 1);
        EXPECT_EQ(left(mix(2)), (Frames{0, 0})) << c.drain;
        EXPECT_EQ(m2_host_audio_voice_sample(0), 0u) << c.drain;
        EXPECT_EQ(m2_host_audio_voice_attachment(0), 0u) << "a free slot has no attachment";
        EXPECT_EQ(completions(), c.done) << c.drain;
    }
}

// The tap of a paused voice and of a stopped one reads nothing and does not move: a resumed voice's tap goes on from the
// frame it was at.
TEST_F(VoiceTest, ATapReadsNothingFromAPausedOrStoppedVoice) {
    const uint32_t sid = add_ramp(4);
    ASSERT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x48), 0);
    m2_host_audio_set_voice_direct(0, 0);
    int16_t l = 0, r = 0;
    ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    ASSERT_EQ(l, 1000);
    EXPECT_EQ(m2_host_audio_pause_voice(0), 0);
    l = r = 1;
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m2_host_audio_resume_voice(0), 0);
    ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1);
    EXPECT_EQ(l, 2000) << "the paused read did not advance the tap";
    ASSERT_EQ(m2_host_audio_stop_voice(0), 0);
    l = r = 1;
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 0) << "the sample is still stored, the voice is gone";
    EXPECT_EQ(l, 0);
}

// A tapped looping voice reads what a direct one plays, at a rate whose
// steps overshoot the loop's end.
TEST_F(VoiceTest, ATappedLoopReadsWhatTheMixPlays) {
    const uint32_t sid = add_ramp(4);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 0);
    m2_host_audio_set_voice_params(0, 66150.0f, 1.0f);
    const Frames direct = left(mix(12));
    ASSERT_EQ(m2_host_audio_stop_voice(0), 0);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 0);
    m2_host_audio_set_voice_params(0, 66150.0f, 1.0f);
    m2_host_audio_set_voice_direct(0, 0);
    Frames tapped;
    for (int i = 0; i < 12; ++i) {
        int16_t l = 0, r = 0;
        ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1) << i;
        tapped.push_back(l);
    }
    EXPECT_EQ(tapped, direct);
    EXPECT_EQ(direct[3], 1500) << "the wrap keeps the half frame past the end";
}

TEST_F(VoiceTest, ReleasedSampleIsFreedOnceNoVoicePlaysIt) {
    const uint32_t sid = add_ramp(2);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 0), 0);
    EXPECT_EQ(m2_host_audio_release_sample(sid), 0);
    EXPECT_EQ(shim.samples[sid - 1].size(), 4u);  // still playing
    EXPECT_EQ(m2_host_audio_start_voice_indexed(sid, 0), -1);
    mix(2);
    EXPECT_EQ(left(mix(1)), (Frames{0}));
    EXPECT_TRUE(shim.samples[sid - 1].empty());
    // Its id is never given out again, also for the same data.
    EXPECT_EQ(add_ramp(2), sid + 1);
    EXPECT_EQ(m2_host_audio_release_sample(77), -1);
}

// Under the start switch a tap that runs off its sample's end is told; the
// tap of a voice whose sample was released reads
// nothing and tells nothing. The switch is latched once per process, so the
// reads run in a fresh one.
TEST_F(VoiceTest, ATapPastTheEndIsToldButNotOneOfAReleasedSample) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const uint32_t gone = add_ramp(3), kept = add_ramp(2);
        ::testing::internal::CaptureStderr();
        int16_t l = 1, r = 1;
        CHECK_THAT(c, m2_host_audio_start_voice_indexed(gone, 0) == 0);
        m2_host_audio_set_voice_direct(0, 0);
        CHECK_THAT(c, m2_host_audio_release_sample(gone) == 0);
        CHECK_THAT(c, m2_host_audio_voice_tap_frame(0, &l, &r) == 0);
        CHECK_THAT(c, l == 0 && r == 0);
        CHECK_THAT(c, m2_host_audio_stop_voice(0) == 0);
        CHECK_THAT(c, m2_host_audio_start_voice_indexed(kept, 0) == 0);
        m2_host_audio_set_voice_direct(0, 0);
        CHECK_THAT(c, taps(4) == (Frames{1000, 2000}));
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string eof = " tap-eof vid=0 sid=" + std::to_string(kept) + " total=2 pos=0 tap=2 ";
        const size_t at = err.find(" tap-eof ");
        CHECK_THAT(c, at != std::string::npos && err.compare(at, eof.size(), eof) == 0);
        CHECK_THAT(c, err.find("tap-eof vid=0 sid=" + std::to_string(gone)) == std::string::npos);
        if (!c.failures.empty()) std::fprintf(stderr, "%s", err.c_str());
    });
}

// A sample without one whole stereo frame plays no voice.
TEST_F(VoiceTest, ASampleWithoutAWholeFrameStartsNoVoice) {
    const uint32_t sid = shim.add_sample(std::vector<int16_t>{7});
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(m2_host_audio_start_voice_indexed(sid, 1), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed_for_attachment(sid, 0, 0x40), -1);
    EXPECT_EQ(left(mix(1)), (Frames{0}));
}

TEST(VoiceNeutral, NoInstanceGivesNeutralValues) {
    ASSERT_EQ(g_audio.load(), nullptr);
    int16_t l = 5, r = 5;
    const int16_t data[2] = {1, 1};
    EXPECT_EQ(m2_host_audio_add_sample(data, 1), 0u);
    EXPECT_EQ(m2_host_audio_start_voice(1, 0), -1);
    EXPECT_EQ(m2_host_audio_release_voice(0), -1);
    EXPECT_EQ(m2_host_audio_stop_voice(0), -1);
    EXPECT_EQ(m2_host_audio_drain_voice_to_direct(0), 0);
    EXPECT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m2_host_audio_frame_count(), 0u);
    EXPECT_EQ(m2_host_audio_clock_frame_count(), 0u);
    EXPECT_EQ(m2_host_audio_dspp_fill_request(), 0);
    EXPECT_EQ(m2_host_audio_release_sample(1), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed(1, 0), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed_for_attachment(1, 0, 0x40), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_loops(1, 0x40, 0, 1, -1, -1), -1);
    EXPECT_EQ(m2_host_audio_start_voice_indexed_for_attachment_with_params(1, 0x40, 0, 1, -1, -1, 44100.0f, 1.0f), -1);
    EXPECT_EQ(m2_host_audio_release_voice_for_attachment(0x40), -1);
    EXPECT_EQ(m2_host_audio_voice_sample(0), 0u);
    EXPECT_EQ(m2_host_audio_voice_attachment(0), 0u);
    EXPECT_EQ(m2_host_audio_pause_voice(0), -1);
    EXPECT_EQ(m2_host_audio_resume_voice(0), -1);
    uint32_t done = 7;
    EXPECT_EQ(m2_host_audio_pop_attachment_completion(&done), 0);
    const uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(m2_host_audio_start_cbd2_stream(1, 0x40, bytes, 2, 1.0f), 0);
    EXPECT_EQ(m2_host_audio_start_pcm16be_stream(1, 0x40, bytes, 2, 1.0f), 0);
    EXPECT_EQ(m2_host_audio_link_cbd2_stream(1, 0x40, 0x41, bytes, 2), 0);
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(1, 0x40, 0x41, bytes, 2), 0);
}

}  // namespace
}  // namespace tessel::test
