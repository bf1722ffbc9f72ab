// Sample attachments one by one: voices and placeholder streams on the
// recording output mixer, linked chains, monitor cues, stops, and the
// completions the timer service delivers to cue owners.
#include <chrono>
#include <thread>

#include "audio/folio/audio_item_state.h"
#include "audio/output/audio_shim.h"
#include "tests/audio/folio/audio_cue_tasks.h"

namespace {

using Call = audiot::RecordingStore::StreamCall;

class AttachmentTest : public audiot::CueTasks<audiot::AudioFolioTest> {
protected:
    Item instrument(const std::string& tmpl) { return make_instrument(make_template(tmpl)); }
    Item attach(Item master, Item target, uint32_t flags = 0) {
        poke_list(kList + 0x700, {{40, flags}, {0, 0}});
        return gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, master, 18, target, 0xFFFFFFFE, kList + 0x700, 0);
    }
    // Attachments of the samples, each linked behind the one before.
    std::vector<Item> chain(Item inst, const std::vector<Item>& samples) {
        std::vector<Item> made;
        for (const Item s : samples) {
            made.push_back(attach(inst, s));
            if (made.size() > 1) {
                EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), made[made.size() - 2], made.back()), 0u);
            }
        }
        return made;
    }
    // A placeholder whose bytes the guest fills later, holding bytes at a fresh address.
    Item placeholder(uint32_t bytes) {
        const Item s = make_sample({{22, 1}});
        const uint32_t at = kData + 0x1000 * data_++;
        poke_list(kList + 0x600, {{36, at}, {35, bytes}, {0, 0}});
        EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList + 0x600), 0u);
        EXPECT_EQ(gk_sample_is_placeholder(rec(s)), 1);
        return s;
    }
    // An uploaded mono 16-bit sample of n frames.
    Item uploaded(uint32_t frames) {
        const uint32_t at = kData + 0x1000 * data_++;
        for (uint32_t i = 0; i < frames; ++i) g_.poke16(at + 2 * i, 100);
        return make_sample({{36, at}, {35, 2 * frames}});
    }
    // The real output mixer in diagnostic-clock mode (no device) serving
    // the folio's host calls until the end of the test.
    struct RealMixer {
        RealMixer() {
            ::testing::internal::CaptureStdout();
            ok = mixer.init(false, true);
            ::testing::internal::GetCapturedStdout();
            tessel::audio::set_host_audio(nullptr);
        }
        ~RealMixer() {
            mixer.shutdown();
            tessel::audio::set_host_audio(&audiot::kRecordingOps);
        }
        tessel::AudioShim mixer;
        bool ok = false;
    };
    std::string calls() const {
        std::string out;
        for (const Call& c : store.stream_calls)
            out += std::string(1, c.what) + (c.pcm ? "p" : "c") + "(" + std::to_string(c.after != 0) + "," +
                   std::to_string(c.bytes) + ") ";
        return out;
    }
    uint32_t data_ = 0;
};

// A placeholder's data may start at guest address 1; at 0 it has none.
TEST_F(AttachmentTest, PlaceholderDataFromTheFirstGuestAddressOn) {
    const Item pcm = instrument("sampler_16_f2.dsp");
    const Item s = placeholder(8);
    const Item a = attach(pcm, s);
    rec(s)->sample_address = 1;
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    EXPECT_EQ(calls(), "sp(0,8) ");
    rec(s)->sample_address = 0;
    EXPECT_NE(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    EXPECT_EQ(calls(), "sp(0,8) ");
}

TEST_F(AttachmentTest, StartRulesForPlaceholders) {
    const Item pcm = instrument("sampler_16_f2.dsp");
    const Item cbd2 = instrument("sampler_cbd2_f1.dsp");
    const Item empty = attach(pcm, placeholder(0));
    const Item six = attach(pcm, placeholder(6));
    const Item eight = attach(pcm, placeholder(8));
    const Item six_cbd2 = attach(cbd2, placeholder(6));

    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), eight, kList), GK_AUDIO_BAD_TAG);
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), empty, 0), 0u);
    EXPECT_TRUE(store.stream_calls.empty()) << "0 bytes start nothing";
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), six, 0), GK_AUDIO_OUT_OF_RANGE) << "PCM frames are 4 bytes";
    EXPECT_TRUE(store.stream_calls.empty());
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), eight, 0), 0u);
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), six_cbd2, 0), 0u);
    EXPECT_EQ(calls(), "sp(0,8) sc(0,6) ");
    EXPECT_EQ(store.stream_calls[0].stream, pcm) << "the stream is the instrument's";
    EXPECT_EQ(store.stream_calls[0].attachment, eight);

    store.stream_result = 0;
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), eight, 0), GK_AUDIO_NO_RECORD);
    store.stream_result = 1;
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), 0x1238, 0), GK_AUDIO_BAD_ITEM);
    // An attachment whose instrument is gone starts nothing.
    const Item orphan = attach(pcm, placeholder(8));
    rec(orphan)->attach_instrument = 0x1238;
    const size_t calls_before = store.stream_calls.size();
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), orphan, 0), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(store.stream_calls.size(), calls_before);
    // Segment sizes: PCM takes whole 4-byte frames, CBD2 whole 2-byte pairs;
    // a segment running past the end of guest memory has no data.
    struct Size {
        Item inst;
        uint32_t bytes, rc;
    } sizes[] = {{pcm, 1, GK_AUDIO_OUT_OF_RANGE},  {pcm, 2, GK_AUDIO_OUT_OF_RANGE},
                 {pcm, 4, 0},                      {pcm, 4098, GK_AUDIO_OUT_OF_RANGE},
                 {pcm, 4100, 0},                   {cbd2, 1, GK_AUDIO_OUT_OF_RANGE},
                 {cbd2, 2, 0},                     {cbd2, 4097, GK_AUDIO_OUT_OF_RANGE}};
    for (const Size& z : sizes)
        EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), attach(z.inst, placeholder(z.bytes)), 0), z.rc)
            << (z.inst == pcm ? "pcm " : "cbd2 ") << z.bytes;
    const Item edge = make_sample({{22, 1}});
    poke_list(kList + 0x600, {{36, 0x0FFFFFF0u}, {35, 16}, {0, 0}});
    ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), edge, kList + 0x600), 0u);
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), attach(cbd2, edge), 0), 0u) << "ends exactly at the edge";
    poke_list(kList + 0x600, {{36, 0x0FFFFFF0u}, {35, 18}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), edge, kList + 0x600), GK_AUDIO_BAD_ADDRESS)
        << "the sample itself refuses to reach past it";
    const Item last_byte = make_sample({{22, 1}});
    poke_list(kList + 0x600, {{36, 0x0FFFFFFFu}, {35, 1}, {0, 0}});
    ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), last_byte, kList + 0x600), 0u);
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), attach(cbd2, last_byte), 0), GK_AUDIO_OUT_OF_RANGE)
        << "the last guest byte is data, one byte too few for a pair";

    // A sample without data that is no placeholder cannot play.
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), attach(pcm, make_sample({{49, 8}})), 0), GK_AUDIO_UNSUPPORTED);
}

// A placeholder's stream starts at the instrument's amplitude once one was
// set, and at full gain otherwise, whatever rate was set.
TEST_F(AttachmentTest, AStreamStartsAtTheInstrumentsAmplitude) {
    const struct {
        uint32_t flags;  // 1 amplitude set, 2 rate set
        float gain;
    } cases[] = {{0, 1.0f}, {1, 0.25f}, {2, 1.0f}, {3, 0.25f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Item pcm = instrument("sampler_16_f2.dsp");
        const Item eight = attach(pcm, placeholder(8));
        auto& st = tessel::audio::item_state(*rec(pcm)).instrument;
        st.param_flags = c.flags;
        st.amplitude = 0.25f;
        st.rate = 22050.0f;
        store.stream_calls.clear();
        ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), eight, 0), 0u);
        ASSERT_EQ(store.stream_calls.size(), 1u);
        EXPECT_EQ(store.stream_calls[0].gain, c.gain);
    }
}

TEST_F(AttachmentTest, LinkedPlaceholdersQueueOnOneStream) {
    const Item inst = instrument("sampler_cbd2_f1.dsp");
    const std::vector<Item> abc = chain(inst, {placeholder(4), placeholder(6), placeholder(8)});
    const Item a = abc[0], b = abc[1], c = abc[2];
    EXPECT_TRUE(store.stream_calls.empty()) << "nothing is queued before the instrument plays";
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    ASSERT_EQ(calls(), "sc(0,4) lc(1,6) lc(1,8) ");
    EXPECT_EQ(store.stream_calls[1].after, a);
    EXPECT_EQ(store.stream_calls[1].attachment, b);
    EXPECT_EQ(store.stream_calls[2].after, b);
    EXPECT_EQ(store.stream_calls[2].attachment, c);

    // Unlinking drops the segment from the stream.
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), b, 0), 0u);
    EXPECT_EQ(store.stream_calls.back().what, 'u');
    EXPECT_EQ(store.stream_calls.back().attachment, b);
    EXPECT_EQ(rec(b)->attach_link, 0u);
}

// A segment queued behind a playing one is playing too: a segment linked
// behind it later is queued in turn.
TEST_F(AttachmentTest, ASegmentLinkedBehindAQueuedOneIsQueuedToo) {
    const Item inst = instrument("sampler_cbd2_f1.dsp");
    const std::vector<Item> ab = chain(inst, {placeholder(4), placeholder(6)});
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), ab[0], 0), 0u);
    ASSERT_EQ(calls(), "sc(0,4) lc(1,6) ");
    EXPECT_EQ(rec(ab[1])->attach_audio_byte, 0) << "queued, not finished";
    const Item c = attach(inst, placeholder(8));
    ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), ab[1], c), 0u);
    EXPECT_EQ(calls(), "sc(0,4) lc(1,6) lc(1,8) ");
    EXPECT_EQ(store.stream_calls.back().after, ab[1]);
    EXPECT_EQ(store.stream_calls.back().attachment, c);
}

TEST_F(AttachmentTest, LinkRefusals) {
    const Item one = instrument("sampler_cbd2_f1.dsp");
    const Item two = instrument("sampler_cbd2_f1.dsp");
    const Item a = attach(one, placeholder(4));
    const Item b = attach(two, placeholder(4));
    const Item line = attach(one, make_sample({{57, 4096}}));
    const Item plain = attach(one, uploaded(8));
    ASSERT_NE(line, 0u);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), a, b), GK_AUDIO_BAD_LINK) << "two instruments";
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), line, plain), GK_AUDIO_BAD_LINK);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), plain, line), GK_AUDIO_BAD_LINK);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), a, 0x1238), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(rec(a)->attach_link, 0u);
    EXPECT_EQ(rec(line)->attach_link, 0u);
}

TEST_F(AttachmentTest, MonitorWatchesOnlyTheEnd) {
    const Item inst = instrument("sampler_16_f1.dsp");
    const Item a = attach(inst, uploaded(8));
    const Item cue = gk_CreateItem(GK_CTYPE_CUE, 0);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, cue, -2), 0u);
    const Item other = gk_CreateItem(GK_CTYPE_CUE, 0);
    EXPECT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, other, -1), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(tessel::audio::find_item_state(*rec(a))->attachment.monitor_cue, cue) << "nothing changed";
    EXPECT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, 0x1238, -2), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, 0, 0), 0u);
    EXPECT_EQ(tessel::audio::find_item_state(*rec(a))->attachment.monitor_cue, 0u);
}

TEST_F(AttachmentTest, StopEndsOnlyItsOwnVoice) {
    const Item inst = instrument("sampler_16_f1.dsp");
    const Item a = attach(inst, uploaded(8));
    const Item b = attach(inst, uploaded(16));
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    const uint32_t slot = rec(a)->attach_audio_word;
    ASSERT_LT(slot, 32u);
    EXPECT_TRUE(store.voices[slot].active);
    EXPECT_EQ(rec(inst)->voice_mask, 1u << slot);
    EXPECT_EQ(m2_guest_audio_stop_attachment(ctx(), a, kList), GK_AUDIO_BAD_TAG);
    ASSERT_EQ(m2_guest_audio_stop_attachment(ctx(), a, 0), 0u);
    EXPECT_FALSE(store.voices[slot].active);
    EXPECT_EQ(rec(inst)->voice_mask, 0u);
    EXPECT_EQ(rec(a)->attach_audio_byte, 1) << "finished";

    // Another attachment takes the slot over before the stop arrives.
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    const uint32_t again = rec(a)->attach_audio_word;
    store.voices[again].attachment = b;
    store.voices[again].sample = gk_sample_host_id(rec(gk_live_item(b)->attach_target));
    ASSERT_EQ(m2_guest_audio_stop_attachment(ctx(), a, 0), 0u);
    EXPECT_TRUE(store.voices[again].active) << "the other attachment's voice plays on";

    // A placeholder attachment is stopped with its instrument, not alone.
    const Item streamed = attach(inst, placeholder(4));
    EXPECT_EQ(m2_guest_audio_stop_attachment(ctx(), streamed, 0), 0u) << "finished since creation";
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), streamed, 0), 0u);
    EXPECT_EQ(m2_guest_audio_stop_attachment(ctx(), streamed, 0), GK_AUDIO_UNSUPPORTED);

    // One whose instrument is no longer an instrument is refused and keeps its voice.
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), b, 0), 0u);
    const uint32_t kept = rec(b)->attach_audio_word;
    ASSERT_LT(kept, 32u);
    rec(b)->attach_instrument = 0x1238;
    EXPECT_EQ(m2_guest_audio_stop_attachment(ctx(), b, 0), GK_AUDIO_BAD_ITEM);
    EXPECT_TRUE(store.voices[kept].active);
    EXPECT_EQ(rec(b)->attach_audio_byte, 0);
    rec(b)->attach_instrument = inst;

    // One whose sample is gone is refused alike.
    const Item sample = rec(b)->attach_target;
    rec(b)->attach_target = 0x1238;
    EXPECT_EQ(m2_guest_audio_stop_attachment(ctx(), b, 0), GK_AUDIO_BAD_ITEM);
    EXPECT_TRUE(store.voices[kept].active);
    EXPECT_EQ(rec(b)->attach_audio_byte, 0);
    EXPECT_EQ(rec(b)->attach_audio_word, kept);
    rec(b)->attach_target = sample;
}

// With every voice of the host taken, an attachment's start is refused and
// its instrument is given no voice.
TEST_F(AttachmentTest, AStartWithNoFreeVoiceIsRefused) {
    const Item inst = instrument("sampler_16_f1.dsp");
    const Item a = attach(inst, uploaded(8));
    const uint32_t word = rec(a)->attach_audio_word;
    store.voice_limit = 0;
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(rec(inst)->voice_mask, 0u);
    EXPECT_EQ(rec(a)->attach_audio_word, word);
    // A slot just past the folio's 32 voices marks none of them.
    tessel::audio::HostAudioOps past = audiot::kRecordingOps;
    past.start_voice = [](uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, float, float) { return int32_t{32}; };
    tessel::audio::set_host_audio(&past);
    m2_guest_audio_start_attachment(ctx(), a, 0);
    EXPECT_EQ(rec(inst)->voice_mask, 0u);
    tessel::audio::set_host_audio(&audiot::kRecordingOps);
}

// Stopping an instrument ends only the voices still its own.
TEST_F(AttachmentTest, StoppingAnInstrumentLeavesAVoiceTakenOverByAnother) {
    const Item inst = instrument("sampler_16_f1.dsp");
    const Item a = attach(inst, uploaded(8));
    const Item b = attach(instrument("sampler_16_f1.dsp"), uploaded(16));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
    const uint32_t slot = rec(a)->attach_audio_word;
    ASSERT_LT(slot, 32u);
    ASSERT_TRUE(store.voices[slot].active);
    store.voices[slot].attachment = b;
    store.voices[slot].sample = gk_sample_host_id(rec(gk_live_item(b)->attach_target));
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_TRUE(store.voices[slot].active) << "the other instrument's voice plays on";
}

// A cycle of linked placeholders is queued behind the started one 256
// links deep, and no further.
TEST_F(AttachmentTest, ACycleOfLinkedPlaceholdersIsQueuedToTheChainLimit) {
    const Item inst = instrument("sampler_cbd2_f1.dsp");
    const std::vector<Item> ab = chain(inst, {placeholder(4), placeholder(6)});
    const Item a = ab[0];
    ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), ab[1], a), 0u);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    uint32_t starts = 0, links = 0;
    for (const Call& c : store.stream_calls) (c.what == 's' ? starts : links) += 1;
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(links, 256u);
    ASSERT_FALSE(store.stream_calls.empty());
    EXPECT_EQ(store.stream_calls.back().attachment, a) << "the 256th link is the started one again";
}

// The queue behind a started placeholder ends at the first linked
// attachment whose sample is no placeholder.
TEST_F(AttachmentTest, TheQueueEndsAtALinkedSampleThatIsNoPlaceholder) {
    const Item inst = instrument("sampler_cbd2_f1.dsp");
    const Item a = chain(inst, {placeholder(4), uploaded(8), placeholder(6)})[0];
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    EXPECT_EQ(calls(), "sc(0,4) ");
}

// An instrument whose only playable attachments are placeholders starts as
// a stream, with no DSP instance; an attachment whose sample is gone does
// not count as one that could play.
TEST_F(AttachmentTest, AnInstrumentOfPlaceholdersStartsAsAStream) {
    const Item inst = instrument("sampler_cbd2_f1.dsp");
    attach(inst, placeholder(4));
    const Item orphan = attach(inst, uploaded(8));
    rec(orphan)->attach_target = 0x1238;  // no such sample
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(rec(inst)->voices_active, 1);
    EXPECT_EQ(rec(inst)->voice_mask, 0u);
    EXPECT_EQ(rec(inst)->dspp_handle, nullptr);
}

// An instrument's copy of a template's placeholder attachment starts as not
// finished on voice 0, so it can be stopped alone, which finishes it.
TEST_F(AttachmentTest, ACopiedPlaceholderAttachmentStopsAlone) {
    const Item tmpl = make_template("sampler_cbd2_f1.dsp");
    attach(tmpl, placeholder(4));
    const Item inst = make_instrument(tmpl);
    GuestItemRecord* copy = nullptr;
    for (GuestItemRecord& r : g_gk.items)
        if (r.in_use && r.content_type == GK_CTYPE_ATTACHMENT && r.attach_instrument == inst) copy = &r;
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->attach_audio_word, 0u);
    EXPECT_EQ(m2_guest_audio_stop_attachment(ctx(), tessel::audio::item_of(*copy), 0), 0u);
    EXPECT_EQ(copy->attach_audio_byte, 1);
}

// A finished attachment plays again when its instrument starts again, and
// can then be stopped again.
TEST_F(AttachmentTest, InstrumentStartRenewsAFinishedAttachment) {
    const Item inst = instrument("sampler_16_f1.dsp");
    const Item a = attach(inst, uploaded(8));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u) << round;
        const uint32_t slot = rec(a)->attach_audio_word;
        ASSERT_LT(slot, 32u);
        EXPECT_EQ(rec(a)->attach_audio_byte, 0) << round;
        ASSERT_EQ(m2_guest_audio_stop_attachment(ctx(), a, 0), 0u);
        EXPECT_FALSE(store.voices[slot].active) << round;
        EXPECT_EQ(rec(a)->attach_audio_byte, 1) << round;
    }
}

TEST_F(AttachmentTest, CompletionsSignalTheMonitorCue) {
    Owner* plain_owner = cue_owner();
    Owner* stop_owner = cue_owner();
    Owner* failed_owner = cue_owner();
    ASSERT_TRUE(plain_owner && stop_owner && failed_owner);
    const Item tmpl = make_template("sampler_16_f1.dsp");
    const Item inst = make_instrument(tmpl);
    const Item plain = attach(inst, uploaded(8));
    const Item stopper = attach(inst, uploaded(8), 2);
    // A template master cannot be stopped as an instrument: that stop fails.
    const Item on_template = attach(tmpl, uploaded(8), 2);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), plain, plain_owner->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), stopper, stop_owner->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), on_template, failed_owner->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
    ASSERT_EQ(rec(inst)->voices_active, 1);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), plain, 0), 0u);
    rec(on_template)->attach_audio_byte = 0;  // as if it had played

    const Item dead = attach(inst, uploaded(8));
    gk_DeleteItem(dead);
    store.completions = {dead, plain, on_template};
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_TRUE(store.completions.empty());
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*plain_owner); }, 2000));
    EXPECT_EQ(rec(plain)->attach_audio_byte, 1);
    EXPECT_FALSE(signalled(*failed_owner)) << "the stop failed, so no signal";
    EXPECT_EQ(rec(inst)->voices_active, 1);

    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), stopper, 0), 0u);
    store.completions = {stopper, stopper};
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*stop_owner); }, 2000));
    EXPECT_EQ(rec(inst)->voices_active, 0) << "the instrument was stopped";
}

// With no kernel bound the completions wait in the queue for the next pass
// that has one.
TEST_F(AttachmentTest, CompletionsWaitWhileNoKernelIsBound) {
    const Item inst = make_instrument(make_template("sampler_16_f1.dsp"));
    const Item a = attach(inst, uploaded(8));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
    store.completions = {a};
    PPCContext* const bound = g_gk.context;
    g_gk.context = nullptr;
    gk_pump_attachment_completions();
    g_gk.context = bound;
    EXPECT_EQ(store.completions, std::vector<uint32_t>{a});
    gk_pump_attachment_completions();
    EXPECT_TRUE(store.completions.empty());
    EXPECT_EQ(rec(a)->attach_audio_byte, 1);
}

// The real output mixer in diagnostic-clock mode (735 frames a tick, no
// device): a one-shot voice of 1,000 frames ends during the second tick, and
// the next timer pass signals the attachment's monitor cue.
TEST_F(AttachmentTest, OneShotVoiceEndSignalsThroughTheOutputMixer) {
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    RealMixer real;
    ASSERT_TRUE(real.ok);
    tessel::AudioShim& mixer = real.mixer;

    const Item inst = instrument("sampler_16_f1.dsp");
    const Item a = attach(inst, uploaded(1000));
    ASSERT_NE(gk_sample_host_id(rec(gk_live_item(a)->attach_target)), 0u) << "uploaded to the mixer's store";
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, owner->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);

    mixer.diagnostic_tick();
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_FALSE(signalled(*owner)) << "735 of 1,000 frames played";
    EXPECT_EQ(rec(a)->attach_audio_byte, 0);
    mixer.diagnostic_tick();
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_TRUE(signalled(*owner));
    EXPECT_EQ(rec(a)->attach_audio_byte, 1);
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 1470u / 184u) << "the mixed frames are the audio time";
}

// The same mixer with a CBD2 stream: a segment linked while the first one
// plays is queued behind it, and its own cue is signalled once it has
// played out too (1,000 then 500 frames: the first ends in the second
// tick, the linked one in the third).
TEST_F(AttachmentTest, SegmentLinkedOntoAPlayingStreamSignalsItsCue) {
    Owner* first_owner = cue_owner();
    Owner* linked_owner = cue_owner();
    ASSERT_TRUE(first_owner && linked_owner);
    RealMixer real;
    ASSERT_TRUE(real.ok);
    tessel::AudioShim& mixer = real.mixer;

    const Item inst = instrument("sampler_cbd2_f1.dsp");
    const Item a = attach(inst, placeholder(2000));
    const Item b = attach(inst, placeholder(1000));
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, first_owner->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), b, linked_owner->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    mixer.diagnostic_tick();
    m2_guest_audio_pump_timers_for_tick(1);
    ASSERT_EQ(rec(a)->attach_audio_byte, 0) << "735 of 1,000 frames played";

    ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), a, b), 0u);
    mixer.diagnostic_tick();
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*first_owner); }, 2000));
    EXPECT_EQ(rec(a)->attach_audio_byte, 1);
    EXPECT_EQ(rec(b)->attach_audio_byte, 0) << "470 of 500 frames played";
    EXPECT_FALSE(signalled(*linked_owner));
    mixer.diagnostic_tick();
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*linked_owner); }, 2000));
    EXPECT_EQ(rec(b)->attach_audio_byte, 1);
}

}  // namespace
