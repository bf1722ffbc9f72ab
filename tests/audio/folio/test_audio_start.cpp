// Starting, stopping, releasing, pausing and resuming instruments: start
// tags, voices chosen by hook, pitch and velocity on the recording output
// mixer, the DSP path with its instance, and the stop and release rules.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/folio/audio_item_state.h"
#include "support/isolated_scenario.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::AudioDspTest;
using audiot::DsppProgram;
using audiot::DsppRes;
using audiot::f32_bits;
namespace dasm = audiot::dasm;

constexpr uint32_t kTags = 0x30000;

class StartTest : public AudioDspTest {
protected:
    GkStartTags parse(std::vector<std::pair<uint32_t, uint32_t>> pairs, uint32_t* rc) {
        poke_list(kTags, pairs);
        GkStartTags t;
        *rc = gk_parse_start_tags(ctx(), 0, kTags, &t);
        return t;
    }
    uint32_t start(Item inst, std::vector<std::pair<uint32_t, uint32_t>> pairs = {}) {
        if (pairs.empty()) return m2_guest_audio_start_instrument(ctx(), inst, 0);
        poke_list(kTags, pairs);
        return m2_guest_audio_start_instrument(ctx(), inst, kTags);
    }
    // An uploaded 16-bit mono sample of n frames of value v, with note limits.
    Item sample(int16_t v, uint32_t frames, uint32_t low_note = 0, uint32_t high_note = 127, bool sustain = false) {
        const uint32_t at = kData + 0x1000 * samples_++;
        for (uint32_t i = 0; i < frames; ++i) g_.poke16(at + 2 * i, static_cast<uint16_t>(v));
        std::vector<std::pair<uint32_t, uint32_t>> tags = {{36, at}, {35, 2 * frames}, {27, low_note},
                                                           {28, high_note}};
        if (sustain) tags.insert(tags.end(), {{31, 1}, {32, 3}});
        return make_sample(tags);
    }
    // An uploaded 16-bit mono sample for velocities low to high.
    Item velocity_sample(int16_t v, uint32_t low, uint32_t high) {
        const uint32_t at = kData + 0x1000 * samples_++;
        for (uint32_t i = 0; i < 8; ++i) g_.poke16(at + 2 * i, static_cast<uint16_t>(v));
        return make_sample({{36, at}, {35, 16}, {29, low}, {30, high}});
    }
    Item attach(Item inst, Item target, const std::string& hook = "", uint32_t flags = 0) {
        std::vector<std::pair<uint32_t, uint32_t>> list = {{40, flags}};
        if (!hook.empty()) list.push_back({12, guest_string(hook)});
        list.push_back({0, 0});
        poke_list(kList + 0x700, list);
        return gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, target, 0xFFFFFFFE, kList + 0x700, 0);
    }
    Item sampler() { return dsp_instrument("sampler_16_f1.dsp"); }
    uint32_t playing(Item s) const {
        uint32_t n = 0;
        for (const audiot::RecordingVoice& v : store.voices)
            n += v.active && v.sample == gk_sample_host_id(gk_live_item(s)) ? 1 : 0;
        return n;
    }
    uint32_t samples_ = 0;
};

TEST_F(StartTest, StartTagRules) {
    uint32_t rc = 0;
    parse({{14, 60}, {77, f32_bits(100.0f)}, {0, 0}}, &rc);
    EXPECT_EQ(rc, GK_AUDIO_CONFLICT);
    parse({{15, 60}, {78, f32_bits(0.5f)}, {0, 0}}, &rc);
    EXPECT_EQ(rc, GK_AUDIO_CONFLICT);
    const GkStartTags before = parse({{43, f32_bits(0.1f)}, {38, 100}, {0, 0}}, &rc);
    ASSERT_EQ(rc, 0u);
    const GkStartTags after = parse({{38, 100}, {43, f32_bits(0.1f)}, {0, 0}}, &rc);
    EXPECT_EQ(before.amplitude, after.amplitude);
    EXPECT_FLOAT_EQ(before.amplitude, std::pow(2.0f, -27 * 0.1f));
    GkStartTags t = parse({{14, 69}, {38, 127}, {61, f32_bits(2.0f)}, {0, 0}}, &rc);
    EXPECT_EQ(t.rate, 440.0f);
    EXPECT_EQ(t.rate_relative, 0);
    EXPECT_EQ(t.amplitude, 1.0f) << "velocity 127 at the default scale";
    EXPECT_EQ(t.pitch, 69);
    EXPECT_EQ(t.time_scale, 2.0f);
    t = parse({{37, 127}, {76, f32_bits(0.5f)}, {0, 0}}, &rc);
    EXPECT_EQ(t.amplitude, 1.0f);
    EXPECT_EQ(t.rate_relative, 1);

    // 16 skipped pairs end the list silently: the 17th is never read.
    std::vector<std::pair<uint32_t, uint32_t>> skipped(16, {0xFFFFFFFFu, 0});
    skipped.push_back({99, 0});
    parse(skipped, &rc);
    EXPECT_EQ(rc, 0u);

    // Malformed lists.
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        uint32_t rc;
    } cases[] = {
        {{{0xFFFFFFFEu, 0}}, GK_AUDIO_BAD_ADDRESS},
        {{{0xFFFFFFFEu, 0x0FFFFFFC}}, GK_AUDIO_BAD_ADDRESS},
        {{{0xFFFFFFFEu, kTags}}, GK_AUDIO_BAD_TAG},  // into itself: the third continuation
        {{{0xFFFFFFFEu, kTags + 8}, {0xFFFFFFFEu, kTags + 16}, {0, 0}}, 0},  // two continuations are allowed
        {{{13, 1}, {0, 0}}, GK_AUDIO_BAD_TAG},
        {{{82, 1}, {0, 0}}, GK_AUDIO_BAD_TAG},
        {{{44, 1}, {0, 0}}, GK_AUDIO_BAD_TAG},
    };
    for (const Case& c : cases) {
        parse(c.pairs, &rc);
        EXPECT_EQ(rc, c.rc) << std::hex << c.pairs[0].first;
    }
}

// Each start tag alone: the rate (absolute or relative), the amplitude and
// the other fields it sets; the numbers beside the accepted ones are refused.
TEST_F(StartTest, EachStartTagSetsItsOwnField) {
    struct Case {
        uint32_t tag, value;
        int rate_given, relative;
        float rate;
        int amplitude_given;
        float amplitude;
        int32_t velocity, pitch;
        float velocity_scale, time_scale;
    } cases[] = {
        {14, 81, 1, 0, 880.0f, 0, 0.0f, 0, 81, 0.0f, 0.0f},
        {15, 64, 0, 0, 0.0f, 1, 0.5f, 64, 0, 0.0f, 0.0f},
        {37, 127, 0, 0, 0.0f, 1, 1.0f, 127, 0, 0.0f, 0.0f},
        {38, 100, 0, 0, 0.0f, 1, std::pow(2.0f, -27 * 0.05f), 100, 0, 0.0f, 0.0f},  // 27 below 127, default scale
        {43, f32_bits(0.25f), 0, 0, 0.0f, 0, 0.0f, 0, 0, 0.25f, 0.0f},
        {61, f32_bits(3.0f), 0, 0, 0.0f, 0, 0.0f, 0, 0, 0.0f, 3.0f},
        {76, f32_bits(0.5f), 1, 1, 0.5f, 0, 0.0f, 0, 0, 0.0f, 0.0f},
        {77, f32_bits(220.0f), 1, 0, 220.0f, 0, 0.0f, 0, 0, 0.0f, 0.0f},
        {78, f32_bits(0.75f), 0, 0, 0.0f, 1, 0.75f, 0, 0, 0.0f, 0.0f},
        {79, f32_bits(330.0f), 1, 0, 330.0f, 0, 0.0f, 0, 0, 0.0f, 0.0f},
        {81, f32_bits(1.5f), 1, 1, 1.5f, 0, 0.0f, 0, 0, 0.0f, 0.0f},
    };
    const GkStartTags none{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        uint32_t rc = 1;
        const GkStartTags t = parse({{c.tag, c.value}, {0, 0}}, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(t.rate_given, c.rate_given);
        EXPECT_EQ(t.rate_relative, c.relative);
        EXPECT_FLOAT_EQ(t.rate, c.rate_given ? c.rate : none.rate);
        EXPECT_EQ(t.amplitude_given, c.amplitude_given);
        EXPECT_FLOAT_EQ(t.amplitude, c.amplitude_given ? c.amplitude : none.amplitude);
        EXPECT_EQ(t.velocity, c.velocity ? c.velocity : none.velocity);
        EXPECT_EQ(t.pitch, c.pitch ? c.pitch : none.pitch);
        EXPECT_FLOAT_EQ(t.velocity_scale, c.velocity_scale != 0.0f ? c.velocity_scale : none.velocity_scale);
        EXPECT_FLOAT_EQ(t.time_scale, c.time_scale != 0.0f ? c.time_scale : none.time_scale);
    }
    for (const uint32_t tag : {16u, 36u, 39u, 42u, 60u, 62u, 75u, 80u}) {
        uint32_t rc = 0;
        parse({{tag, 1}, {0, 0}}, &rc);
        EXPECT_EQ(rc, GK_AUDIO_BAD_TAG) << tag;
    }
}

TEST_F(StartTest, VoicesByHookPitchAndVelocity) {
    const Item inst = sampler();
    const Item low = sample(100, 8, 0, 59), high = sample(200, 8, 60, 127);
    attach(inst, low, "A");
    attach(inst, high, "A");
    EXPECT_EQ(start(inst, {{14, 64}, {0, 0}}), 0u);
    EXPECT_EQ(playing(high), 1u);
    EXPECT_EQ(playing(low), 0u);
    EXPECT_EQ(rec(inst)->voice_mask, 1u);
    // Both ends of each range are inside it.
    for (const auto& [note, in_high] : {std::pair{59u, false}, {60u, true}, {0u, false}, {127u, true}}) {
        ASSERT_EQ(start(inst, {{14, note}, {0, 0}}), 0u) << note;
        EXPECT_EQ(playing(high), in_high ? 1u : 0u) << note;
        EXPECT_EQ(playing(low), in_high ? 0u : 1u) << note;
    }

    EXPECT_EQ(start(inst), 0u) << "a restart stops the old voices first";
    EXPECT_EQ(playing(low), 1u);
    EXPECT_EQ(playing(high), 0u);
    EXPECT_EQ(store.active_voices(), 1u);

    // Note 69 plays at 440 Hz; velocity 127 on tag 38 at gain 1.0.
    ASSERT_EQ(start(inst, {{14, 69}, {38, 127}, {0, 0}}), 0u);
    const audiot::RecordingVoice& v = store.voices[0];
    EXPECT_EQ(v.rate, 440.0f);
    EXPECT_EQ(v.gain, 1.0f);
    EXPECT_EQ(v.attachment != 0, true);
    // Without tags the earlier rate stays in force.
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(store.voices[0].rate, 440.0f);
}

// A start that sets only the rate leaves a never-set amplitude alone (the
// voice plays at full gain), and one that sets only the amplitude leaves the
// rate at the sample's own.
TEST_F(StartTest, RateOrAmplitudeAloneKeepsTheOther) {
    const Item s = sample(100, 8);
    const float own_rate = rec(s)->sample_rate;
    ASSERT_GT(own_rate, 0.0f);
    const struct {
        std::pair<uint32_t, uint32_t> tag;
        float rate, gain;
    } cases[] = {{{14, 69}, 440.0f, 1.0f}, {{78, f32_bits(0.5f)}, own_rate, 0.5f}};
    for (const auto& c : cases) {
        const Item fresh = sampler();
        const Item a = attach(fresh, s, "A");
        ASSERT_EQ(start(fresh, {c.tag, {0, 0}}), 0u) << c.tag.first;
        ASSERT_NE(rec(fresh)->voice_mask, 0u) << c.tag.first;
        const audiot::RecordingVoice& v = store.voices[std::countr_zero(rec(fresh)->voice_mask)];
        EXPECT_EQ(v.rate, c.rate) << c.tag.first;
        EXPECT_EQ(v.gain, c.gain) << c.tag.first;
        // The attachment started again on its own plays the same way.
        ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u) << c.tag.first;
        const audiot::RecordingVoice& again = store.voices[rec(a)->attach_audio_word];
        EXPECT_EQ(again.rate, c.rate) << c.tag.first;
        EXPECT_EQ(again.gain, c.gain) << c.tag.first;
    }
}

// Of the samples on one hook, the one whose velocity range holds the start
// velocity plays; both ends of each range are inside it.
TEST_F(StartTest, VoicesByVelocityRange) {
    const Item inst = sampler();
    const Item soft = velocity_sample(1, 0, 39), mid = velocity_sample(2, 40, 80), loud = velocity_sample(3, 81, 127);
    for (const Item s : {soft, mid, loud}) attach(inst, s, "A");
    const struct {
        uint32_t velocity;
        Item plays;
    } cases[] = {{39, soft}, {40, mid}, {60, mid}, {80, mid}, {81, loud}, {127, loud}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.velocity);
        ASSERT_EQ(start(inst, {{15, k.velocity}, {0, 0}}), 0u);
        for (const Item s : {soft, mid, loud}) EXPECT_EQ(playing(s), s == k.plays ? 1u : 0u) << s;
    }
    // A velocity outside every range starts no voice, and the instrument
    // takes the DSP path instead (refused here: there is no program for it).
    const Item lone = sampler();
    attach(lone, velocity_sample(4, 40, 80), "A");
    for (const uint32_t velocity : {20u, 0u}) {
        const uint32_t rc = start(lone, {{15, velocity}, {0, 0}});
        EXPECT_EQ(rec(lone)->voice_mask, 0u) << velocity;
        EXPECT_EQ(rc, GK_AUDIO_UNSUPPORTED) << "no sampler program to run here";
        EXPECT_EQ(rec(lone)->voices_active, 0) << velocity;
    }
}

// A voice with no attachment of its own belongs to an instrument with a
// live attachment of its sample; the same words on a record of another kind
// (as a savestate load that rewrites only the type word can leave them) do
// not make it the instrument's.
TEST_F(StartTest, AnUnboundVoiceBelongsOnlyThroughAnAttachment) {
    const Item inst = sampler();
    const Item s = sample(7, 8);
    const uint32_t sid = gk_sample_host_id(rec(s));
    ASSERT_NE(sid, 0u);
    store.voices[3] = audiot::RecordingVoice{true, false, false, true, sid, 0, {-1, -1, -1, -1}, 1.0f, 1.0f};
    GuestItemRecord* spare = nullptr;
    for (GuestItemRecord& r : g_gk.items)
        if (!r.in_use) spare = &r;
    ASSERT_NE(spare, nullptr);
    for (const auto& [type, owned] : {std::pair{GK_CTYPE_CUE, false}, {GK_CTYPE_ATTACHMENT, true}}) {
        spare->attach_instrument = inst;
        spare->attach_target = s;
        spare->attach_target_kind = 1;
        spare->content_type = type;
        spare->in_use = 1;
        const int got = gk_voice_owned_sid(rec(inst), 3);
        const uint32_t generation = spare->generation;
        std::memset(static_cast<void*>(spare), 0, sizeof *spare);
        spare->generation = generation;
        EXPECT_EQ(got, owned ? static_cast<int>(sid) : 0) << type;
    }
    store.voices[3] = audiot::RecordingVoice{};
}

// A voice bound to an attachment belongs to that attachment's instrument
// alone, even where another instrument has the same sample attached.
TEST_F(StartTest, ABoundVoiceBelongsToItsAttachmentsInstrument) {
    const Item s = sample(7, 8);
    const uint32_t sid = gk_sample_host_id(rec(s));
    ASSERT_NE(sid, 0u);
    const Item mine = sampler(), other = sampler();
    const Item bound = attach(mine, s);
    attach(other, s);
    store.voices[3] = audiot::RecordingVoice{true, false, false, true, sid, bound, {-1, -1, -1, -1}, 1.0f, 1.0f};
    EXPECT_EQ(gk_voice_owned_sid(rec(mine), 3), static_cast<int>(sid));
    EXPECT_EQ(gk_voice_owned_sid(rec(other), 3), 0);
    EXPECT_EQ(gk_voice_owned_sid(nullptr, 3), 0) << "no instrument";
    store.voices[31] = store.voices[3];
    EXPECT_EQ(gk_voice_owned_sid(rec(mine), 31), static_cast<int>(sid)) << "the last voice";
    EXPECT_EQ(gk_voice_owned_sid(rec(mine), 32), 0) << "past the voice table";
    store.voices[3] = store.voices[31] = audiot::RecordingVoice{};
}

// Releasing an instrument releases its own voices only.
TEST_F(StartTest, ReleasingAnInstrumentLeavesAnotherInstrumentsVoices) {
    const Item mine = sampler(), other = sampler();
    attach(mine, sample(9, 8, 0, 127, true));
    attach(other, sample(8, 8, 0, 127, true));
    ASSERT_EQ(start(mine), 0u);
    ASSERT_EQ(start(other), 0u);
    ASSERT_EQ(store.active_voices(), 2u);
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), mine, 0), 0u);
    EXPECT_TRUE(store.voices[0].released);
    EXPECT_FALSE(store.voices[1].released) << "the other instrument's voice plays on";
}

// A hook plays one sample however many attachments share it: the first that
// fits; the unnamed hook is one hook too.
TEST_F(StartTest, EachHookStartsOneVoice) {
    const Item inst = sampler();
    const Item a1 = sample(1, 8), a2 = sample(2, 8), b = sample(3, 8), n1 = sample(4, 8), n2 = sample(5, 8);
    attach(inst, a1, "A");
    attach(inst, b, "B");
    attach(inst, a2, "A");
    attach(inst, n1);
    attach(inst, n2);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(store.active_voices(), 3u);
    for (const auto& [s, plays] : {std::pair{a1, 1u}, {a2, 0u}, {b, 1u}, {n1, 1u}, {n2, 0u}})
        EXPECT_EQ(playing(s), plays) << s;
    EXPECT_EQ(std::popcount(rec(inst)->voice_mask), 3);
    // One sample attached twice on one hook starts once.
    const Item twice = sampler();
    const Item s = sample(6, 8);
    attach(twice, s, "A");
    attach(twice, s, "A");
    ASSERT_EQ(start(twice), 0u);
    EXPECT_EQ(playing(s), 1u);
    EXPECT_EQ(rec(twice)->voice_mask & (rec(twice)->voice_mask - 1), 0u) << "one voice bit";
    // Sixteen attachments on one hook take one of the sixteen hooks: a later
    // hook still plays, and the shared hook's sample is started once.
    const Item crowded = sampler();
    const Item shared = sample(10, 8), last = sample(11, 8);
    for (int i = 0; i < 16; ++i) attach(crowded, shared, "A");
    attach(crowded, last, "B");
    const uint32_t starts = store.starts;
    ASSERT_EQ(start(crowded), 0u);
    EXPECT_EQ(store.starts - starts, 2u);
    EXPECT_EQ(playing(shared), 1u);
    EXPECT_EQ(playing(last), 1u);
}

// A start note outside the only sample's note range plays nothing (the
// instrument takes the DSP path, refused here); both ends of the range play.
TEST_F(StartTest, ANoteOutsideTheOnlyRangeStartsNoVoice) {
    const Item inst = sampler();
    const Item s = sample(7, 8, 60, 100);
    attach(inst, s, "A");
    for (const auto& [note, plays] : {std::pair{0u, false}, {59u, false}, {60u, true}, {100u, true}, {101u, false},
                                      {127u, false}}) {
        SCOPED_TRACE(note);
        const uint32_t rc = start(inst, {{14, note}, {0, 0}});
        EXPECT_EQ(rc, plays ? 0u : GK_AUDIO_UNSUPPORTED);
        EXPECT_EQ(playing(s), plays ? 1u : 0u);
        EXPECT_EQ(rec(inst)->voice_mask != 0, plays);
    }
    EXPECT_EQ(start(inst), 0u) << "a start without a note plays whatever the range";
    EXPECT_EQ(playing(s), 1u);
}

TEST_F(StartTest, SeventeenHooksAndAFullVoiceTable) {
    const Item inst = sampler();
    const Item s = sample(5, 4);
    for (int h = 0; h < 17; ++h) attach(inst, s, "hook" + std::to_string(h));
    EXPECT_EQ(start(inst), 0u);
    EXPECT_EQ(store.active_voices(), 16u) << "the 17th hook gets no voice";

    const Item other = sampler();
    attach(other, sample(6, 4), "x");
    attach(other, sample(7, 4), "y");
    store.voice_limit = 17;  // one slot left
    EXPECT_EQ(start(other), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(store.active_voices(), 16u) << "the call's own voice is stopped again";
    EXPECT_EQ(rec(other)->voices_active, 0);
    EXPECT_EQ(rec(other)->voice_mask, 0u);

    // A host that answers with a slot just past the folio's 32 voices gives
    // no voice either.
    tessel::audio::HostAudioOps past = audiot::kRecordingOps;
    past.start_voice = [](uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, float, float) { return int32_t{32}; };
    tessel::audio::set_host_audio(&past);
    const Item third = sampler();
    attach(third, sample(8, 4), "z");
    EXPECT_EQ(start(third), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(rec(third)->voices_active, 0);
    EXPECT_EQ(rec(third)->voice_mask, 0u);
    tessel::audio::set_host_audio(&audiot::kRecordingOps);
}

TEST_F(StartTest, PlaceholdersAndSamplesWithoutData) {
    const Item inst = sampler();
    attach(inst, make_sample({{22, 1}}));
    EXPECT_EQ(start(inst), 0u);
    EXPECT_EQ(rec(inst)->voices_active, 1);
    EXPECT_EQ(store.active_voices(), 0u);

    // A sample the store refused takes the DSP path: no file, no instance.
    const Item dsp = dsp_instrument("noise.dsp");
    attach(dsp, make_sample({{23, 2}, {36, kData}, {35, 6}}));
    EXPECT_EQ(start(dsp), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(rec(dsp)->voices_active, 0);

    // Voices of an instrument with no sample attached: none, told as -1.
    int only_placeholders = 7;
    EXPECT_EQ(gk_start_instrument_voices(rec(sampler()), &only_placeholders), -1);
    EXPECT_EQ(only_placeholders, 0);
}

TEST_F(StartTest, DspPathMakesTheInstanceOnceAndReinitialisesEachStart) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Amplitude", DSPP_KIND_KNOB, 1, 2, 0, 0, 0x4000}, {"InFIFO", DSPP_KIND_FIFO_IN, 2}};
    put_program("noise.dsp", p);
    const Item inst = dsp_instrument("noise.dsp");
    ASSERT_EQ(start(inst), 0u);
    DsppSim* sim = sim_of(inst);
    ASSERT_NE(sim, nullptr);
    const uint32_t amp = audiot::address_of(sim, "Amplitude");
    EXPECT_EQ(dspp_sim_peek_data(sim, amp), 0x4000);
    dspp_sim_poke_data(sim, amp, 1);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(sim_of(inst), sim) << "made at the first start only";
    EXPECT_EQ(dspp_sim_peek_data(sim, amp), 0x4000) << "start values again";

    // Stop: a tag list is refused; every FIFO channel's DMA is switched off.
    const uint32_t first = audiot::address_of(sim, "InFIFO");
    for (uint32_t ch = first; ch < first + 2; ++ch) dspp_sim_dma_set_control(sim, ch, 1, 1);
    poke_list(kTags, {{0, 0}});
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, kTags), GK_AUDIO_BAD_TAG);
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    for (uint32_t ch = first; ch < first + 2; ++ch) {
        EXPECT_EQ(sim->m->channels[ch].enabled, 0) << ch;
        EXPECT_EQ(sim->m->channels[ch].direction, 0) << ch;
    }
    EXPECT_EQ(rec(inst)->voices_active, 0);
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u) << "stopping a stopped instrument";

    p.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}};
    put_program("tapoutput.dsp", p);
    fs_test::put_file(data / "System.m2" / "Audio" / "dsp" / "nanokernel.dsp", "");
    // A fresh space finds no usable kernel; the old one goes once the
    // instrument living in it is deleted.
    auto* old_space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    g_gk.audio.dspp_shared_space = nullptr;
    const Item tap = dsp_instrument("tapoutput.dsp");
    EXPECT_EQ(start(tap), GK_AUDIO_DSP_EXHAUSTED);
    gk_DeleteItem(inst);
    dspp_sim_space_destroy(old_space);
}

TEST_F(StartTest, ReleasePauseAndResume) {
    const Item inst = sampler();
    const Item a = attach(inst, sample(9, 8));
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u) << "not started";
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u) << "a voice without sustain is found";
    poke_list(kTags, {{61, f32_bits(3.0f)}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, kTags), 0u);
    EXPECT_EQ(rec(inst)->release_time_scale, 3.0f);
    poke_list(kTags, {{62, 0}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, kTags), GK_AUDIO_BAD_TAG);
    // The release list's walk: skipped pairs, continuations, its bounds, and
    // 16 pairs without an end; a refused list leaves the scale as it was.
    poke_list(kTags + 0x100, {{61, f32_bits(4.0f)}, {0, 0}});
    poke_list(0x0FFFFFF8u, {{0, 0}});
    // The end in the 16th pair still counts.
    std::vector<std::pair<uint32_t, uint32_t>> ended_at_16(16, {0xFFFFFFFFu, 0});
    ended_at_16[14] = {61, f32_bits(6.0f)};
    ended_at_16[15] = {0, 0};
    const struct {
        uint32_t at;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        uint32_t rc;
        float scale;
    } lists[] = {
        {kTags, {{0xFFFFFFFFu, 0}, {61, f32_bits(2.0f)}, {0, 0}}, 0, 2.0f},
        {kTags, {{0xFFFFFFFEu, kTags + 0x100}}, 0, 4.0f},
        {kTags, {{0xFFFFFFFEu, kTags + 8}, {0xFFFFFFFEu, kTags + 0x100}}, 0, 4.0f},  // two continuations
        {kTags, {{61, f32_bits(5.0f)}, {0xFFFFFFFEu, 0}}, GK_AUDIO_BAD_ADDRESS, 4.0f},
        {kTags, {{61, f32_bits(5.0f)}, {0xFFFFFFFEu, 0x0FFFFFFC}}, GK_AUDIO_BAD_ADDRESS, 4.0f},
        {kTags, {{61, f32_bits(5.0f)}, {0xFFFFFFFEu, kTags}}, GK_AUDIO_BAD_TAG, 4.0f},
        {kTags, std::vector<std::pair<uint32_t, uint32_t>>(16, {0xFFFFFFFFu, 0}), GK_AUDIO_BAD_TAG, 4.0f},
        {0x0FFFFFF8u, {}, 0, 4.0f},
        {0x0FFFFFF9u, {}, GK_AUDIO_BAD_ADDRESS, 4.0f},
        {0x0FFFFFFCu, {}, GK_AUDIO_BAD_ADDRESS, 4.0f},
        {kTags, ended_at_16, 0, 6.0f},
    };
    for (const auto& l : lists) {
        if (!l.pairs.empty()) poke_list(l.at, l.pairs);
        EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, l.at), l.rc) << std::hex << l.pairs.size() << " " << l.at;
        EXPECT_EQ(rec(inst)->release_time_scale, l.scale) << l.pairs.size();
    }

    // An attachment that never got a voice, nothing else to release.
    store.voices[0] = audiot::RecordingVoice{};
    (void)a;
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), GK_AUDIO_UNSUPPORTED);

    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_TRUE(store.voices[0].paused);
    EXPECT_EQ(m2_guest_audio_resume_instrument(ctx(), inst), 0u);
    EXPECT_FALSE(store.voices[0].paused);
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), 0x1234), GK_AUDIO_BAD_ITEM);
}

// Only a started instrument can be paused: a pause before the first start,
// or after a stop, holds nothing.
TEST_F(StartTest, PausingAnInstrumentThatIsNotPlayingHoldsNothing) {
    const Item inst = sampler();
    attach(inst, sample(9, 8));
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_FALSE(tessel::audio::instrument_paused(*rec(inst))) << "never started";
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_FALSE(tessel::audio::instrument_paused(*rec(inst))) << "stopped";
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_TRUE(tessel::audio::instrument_paused(*rec(inst)));
    EXPECT_TRUE(store.voices[0].paused);
}

// A start ends a pause also when no voice starts with the instrument: an
// attachment started alone afterwards is paused by the next pause.
TEST_F(StartTest, AStartEndsAPauseWithoutVoices) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Output", DSPP_KIND_OUTPUT, 1}};
    put_program("sampler_16_f1.dsp", p);
    const Item inst = sampler();
    const Item a = attach(inst, sample(9, 8), "", 1);  // not started with its instrument
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(rec(inst)->voice_mask, 0u);
    ASSERT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    const uint32_t slot = rec(a)->attach_audio_word;
    ASSERT_LT(slot, 32u);
    ASSERT_FALSE(store.voices[slot].paused);
    EXPECT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_TRUE(store.voices[slot].paused);
}

TEST_F(StartTest, DeletingAPlayingInstrumentDrainsTappedVoicesAndStopsTheRest) {
    const Item inst = sampler();
    attach(inst, sample(3, 8), "a");
    attach(inst, sample(4, 8), "b");
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(store.active_voices(), 2u);
    store.voices[1].direct = false;  // fed into the DSPP through a tap
    ASSERT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_FALSE(store.voices[0].active) << "a direct voice stops";
    EXPECT_TRUE(store.voices[1].active) << "a tapped voice finishes in the host mixer";
    EXPECT_EQ(store.voices[1].attachment, 0u);
    EXPECT_TRUE(store.voices[1].direct);
}

// Without the switch a start, a refused tag, a stop and a release say nothing.
TEST_F(StartTest, NoStartLinesWithoutTheSwitch) {
    if (std::getenv("M2_AUDIO_START_DIAG")) GTEST_SKIP() << "the switch is set for this run";
    const Item inst = sampler();
    attach(inst, sample(3, 8));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(start(inst), 0u);
    EXPECT_EQ(start(inst, {{0x63, 5}, {0, 0}}), GK_AUDIO_BAD_TAG);
    m2_guest_audio_release_instrument(ctx(), inst, 0);
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* tag : {"[audio-start", "[audio-stop]", "[audio-release]"})
        EXPECT_EQ(err.find(tag), std::string::npos) << tag << " in " << err;
}

// The start, stop and release lines are switched once per process: a fresh
// child turns them on (three start lines; a start without a list tells no
// tags) and reads its own standard error.
// A start of something that is no instrument is told with its code and no
// voices.
TEST_F(StartTest, AStartOfNoInstrumentIsToldWithNoVoices) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const std::string log = "audio_start_none_" + std::to_string(getpid()) + ".txt";
        if (!std::freopen(log.c_str(), "w", stderr)) std::_Exit(2);
        ctx()->pc = 0x5678;
        ctx()->lr = 0x1234;
        CHECK_THAT(c, m2_guest_audio_start_instrument(ctx(), 0x7777, 0) == GK_AUDIO_BAD_ITEM);
        // Without a context the line has no call site to tell.
        CHECK_THAT(c, m2_guest_audio_start_instrument(nullptr, 0x7777, 0) == GK_AUDIO_BAD_ITEM);
        std::fflush(stderr);
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char line[640];
        std::snprintf(line, sizeof line,
                      "[audio-start] n=0 inst=0x7777 tpl=? att=0 samp_up=0 conn=0 sid0=0 bytes0=0 tag=0 site=0x5678 "
                      "caller=0x1234 rc=%d v=0\n"
                      "[audio-start] n=1 inst=0x7777 tpl=? att=0 samp_up=0 conn=0 sid0=0 bytes0=0 tag=0 site=0 "
                      "caller=0 rc=%d v=0\n",
                      static_cast<int32_t>(GK_AUDIO_BAD_ITEM), static_cast<int32_t>(GK_AUDIO_BAD_ITEM));
        CHECK_THAT(c, text == line);
        if (c.failures.empty()) std::remove(log.c_str());
    });
}

// The start line counts as uploads only the attachments whose target is a
// sample: one of another kind, though its target is an uploaded sample,
// counts as an attachment alone and gives neither sid0 nor bytes0.
TEST_F(StartTest, TheStartLineCountsOnlySampleKindAttachmentsAsUploads) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const std::string log = "audio_start_kinds_" + std::to_string(getpid()) + ".txt";
        if (!std::freopen(log.c_str(), "w", stderr)) std::_Exit(2);
        const Item inst = sampler();
        const Item first = sample(3, 8), second = sample(4, 4);
        rec(attach(inst, first))->attach_target_kind = 0;
        attach(inst, second);
        start(inst);
        std::fflush(stderr);
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char line[160];
        std::snprintf(line, sizeof line, " att=2 samp_up=1 conn=0 sid0=%u bytes0=8 tag=0 ",
                      gk_sample_host_id(rec(second)));
        CHECK_THAT(c, text.find(line) != std::string::npos);
        if (c.failures.empty()) std::remove(log.c_str());
    });
}

// Past the cap only failed starts are told, 32 at most; a refused tag is told
// 16 times at most; stop, release and unload share 64 lines. A load is told
// under a switch of its own, 32 times at most.
TEST_F(StartTest, StartStopAndReleaseLinesUpToTheirCaps) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        setenv("M2_AUDIO_START_DIAG_N", "3", 1);
        setenv("M2_AUDIO_CALCRATE_DIAG", "1", 1);
        const std::string log = "audio_start_lines_" + std::to_string(getpid()) + ".txt";
        if (!std::freopen(log.c_str(), "w", stderr)) std::_Exit(2);
        ctx()->pc = 0x5678;
        ctx()->lr = 0x1234;
        const Item inst = sampler();
        const Item first = sample(3, 8), second = sample(4, 4);
        attach(inst, first, "a");
        attach(inst, second, "b");
        const Item t = make_template("line_out.dsp");
        poke_list(kList + 0x800, {{16, t}, {0, 0}});
        const Item out = gk_CreateItem(GK_CTYPE_INSTRUMENT, kList + 0x800);
        const Item other = sampler();
        const auto connect = [&](Item from, uint32_t part) {
            return m2_guest_audio_connect_instrument_parts(ctx(), from, guest_string("Output"), 0, out,
                                                           guest_string("Input"), part);
        };
        CHECK_THAT(c, connect(inst, 0) == 0u);
        CHECK_THAT(c, connect(other, 1) == 0u);  // not the started instrument's
        // Nine pairs (eight of them the pair a list skips): the tags line
        // shows the first eight.
        std::vector<std::pair<uint32_t, uint32_t>> nine(9, {0xFFFFFFFFu, 0});
        nine.front() = {78, f32_bits(0.5f)};
        nine.push_back({0, 0});
        CHECK_THAT(c, start(inst, nine) == 0u);
        CHECK_THAT(c, start(inst, {{0x63, 5}, {0, 0}}) == GK_AUDIO_BAD_TAG);
        CHECK_THAT(c, start(inst) == 0u);  // no list: told without a tags line
        CHECK_THAT(c, start(inst) == 0u);  // past the cap: a success is not told
        // A refused list in the last eight bytes of guest memory: its pair, then the edge.
        poke_list(0x0FFFFFF8u, {{0x63, 7}});
        CHECK_THAT(c, m2_guest_audio_start_instrument(ctx(), inst, 0x0FFFFFF8u) == GK_AUDIO_BAD_TAG);
        // One seven bytes lower: its second pair would already cross the edge.
        poke_list(0x0FFFFFF1u, {{0x63, 8}});
        CHECK_THAT(c, m2_guest_audio_start_instrument(ctx(), inst, 0x0FFFFFF1u) == GK_AUDIO_BAD_TAG);
        // One at the lowest address a list can have: its pairs are read.
        poke_list(1, {{0x63, 9}, {0, 0}});
        CHECK_THAT(c, m2_guest_audio_start_instrument(ctx(), inst, 1) == GK_AUDIO_BAD_TAG);
        // One that goes on into itself: its third continuation is the refused pair.
        CHECK_THAT(c, start(inst, {{0xFFFFFFFEu, kTags}}) == GK_AUDIO_BAD_TAG);
        for (int i = 0; i < 33; ++i) CHECK_THAT(c, start(inst, {{0x63, 6}, {0, 0}}) == GK_AUDIO_BAD_TAG);
        m2_audio_selector_pc.store(0x9abc);
        CHECK_THAT(c, m2_guest_audio_stop_instrument(ctx(), inst, 0) == 0u);
        m2_guest_audio_release_instrument(ctx(), inst, 0);
        const Item loaded = m2_guest_audio_load_instrument(ctx(), guest_string("sampler_16_f1.dsp"), 0x102, 200);
        CHECK_THAT(c, rec(loaded) != nullptr);
        CHECK_THAT(c, m2_guest_audio_unload_instrument(ctx(), loaded) == 0u);
        for (int i = 0; i < 62; ++i) m2_guest_audio_stop_instrument(ctx(), inst, 0);
        // Past the shared cap an unload is not told either.
        const Item late = m2_guest_audio_load_instrument(ctx(), guest_string("sampler_16_f1.dsp"), 0x102, 200);
        CHECK_THAT(c, m2_guest_audio_unload_instrument(ctx(), late) == 0u);
        // Loads are told 32 times at most.
        for (int i = 0; i < 28; ++i)
            m2_guest_audio_unload_instrument(ctx(), m2_guest_audio_load_instrument(ctx(), guest_string("noise.dsp"), 1, 0));
        std::fflush(stderr);
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto has = [&](const std::string& line) { return text.find(line) != std::string::npos; };
        const auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        const int bad_tag = static_cast<int32_t>(GK_AUDIO_BAD_TAG);
        char line[320];
        std::string eight = "[audio-start] n=0 tags= (0x4e,0x3f000000)";
        for (int i = 0; i < 7; ++i) eight += " (0xffffffff,0)";
        CHECK_THAT(c, has(eight + "\n"));
        std::snprintf(line, sizeof line,
                      "[audio-start] n=0 inst=%#x tpl=sampler_16_f1.dsp att=2 samp_up=2 conn=1 sid0=%u bytes0=16 "
                      "tag=%#x site=0x5678 caller=0x1234 rc=0 v=2\n",
                      inst, gk_sample_host_id(rec(first)), kTags);
        CHECK_THAT(c, has(line));
        CHECK_THAT(c, has("[audio-start] n=1 tags= (0x63,0x5)\n"));
        std::snprintf(line, sizeof line,
                      "[audio-start] n=1 inst=%#x tpl=sampler_16_f1.dsp att=2 samp_up=2 conn=1 sid0=%u bytes0=16 "
                      "tag=%#x site=0x5678 caller=0x1234 rc=%d v=0\n",
                      inst, gk_sample_host_id(rec(first)), kTags, bad_tag);
        CHECK_THAT(c, has(line));
        CHECK_THAT(c, has("[audio-start] n=2 inst="));
        CHECK_THAT(c, !has("[audio-start] n=2 tags="));
        CHECK_THAT(c, count("[audio-start] n=") == 5);
        std::snprintf(line, sizeof line,
                      "[audio-start-badtag] n=0 inst=%#x tpl=sampler_16_f1.dsp caller=0x1234 fail=(0x63,0x5) tags= "
                      "(0x63,0x5)\n",
                      inst);
        CHECK_THAT(c, has(line));
        // (reads that high are reported on lines of their own, in between)
        CHECK_THAT(c, has("[audio-start-badtag] n=1 inst="));
        CHECK_THAT(c, has("fail=(0x63,0x7) tags="));
        CHECK_THAT(c, has(" (0x63,0x7) OOB\n"));
        CHECK_THAT(c, has(" (0x63,0x8) OOB\n"));
        CHECK_THAT(c, has("fail=(0x63,0x9) tags= (0x63,0x9)\n"));
        std::snprintf(line, sizeof line, "[audio-start-badtag] n=4 inst=%#x tpl=sampler_16_f1.dsp caller=0x1234 fail=(0xfffffffe,%#x) tags=", inst, kTags);
        CHECK_THAT(c, has(line));
        std::snprintf(line, sizeof line, "[audio-start-badtag] n=15 inst=%#x tpl=sampler_16_f1.dsp caller=0x1234 fail=(0x63,0x6)", inst);
        CHECK_THAT(c, has(line));
        CHECK_THAT(c, count("[audio-start-badtag] ") == 16);
        std::snprintf(line, sizeof line,
                      "[audio-start-fail] n=31 inst=%#x tpl=sampler_16_f1.dsp caller=0x1234 tag=%#x rc=%d\n", inst,
                      kTags, bad_tag);
        CHECK_THAT(c, has(line));
        CHECK_THAT(c, count("[audio-start-fail] ") == 32);
        std::snprintf(line, sizeof line, "[audio-stop] n=0 inst=%#x site=0x9abc pc=0x5678 lr=0x1234 started=1 rc=0\n", inst);
        CHECK_THAT(c, has(line));
        std::snprintf(line, sizeof line, "[audio-release] n=1 inst=%#x site=0x9abc pc=0x5678 lr=0x1234 started=0 rc=0\n", inst);
        CHECK_THAT(c, has(line));
        std::snprintf(line, sizeof line, "[audio-stop] n=63 inst=%#x site=0x9abc pc=0x5678 lr=0x1234 started=0 rc=0\n", inst);
        CHECK_THAT(c, has(line));
        std::snprintf(line, sizeof line, "[audio-unload] n=2 inst=%#x site=0x9abc pc=0x5678 lr=0x1234 started=0 rc=0\n",
                      loaded);
        CHECK_THAT(c, has(line));
        CHECK_THAT(c, count("[audio-stop] ") + count("[audio-release] ") + count("[audio-unload] ") == 64);
        std::snprintf(line, sizeof line, "[audio-calcrate] n=3 inst=%#x tpl=sampler_16_f1.dsp div=2 pri=200\n", loaded);
        CHECK_THAT(c, has(line));
        CHECK_THAT(c, has("[audio-calcrate] n=31 inst="));
        CHECK_THAT(c, count("[audio-calcrate] ") == 32);
        // A failing child keeps its log for reading.
        if (c.failures.empty()) std::remove(log.c_str());
    });
}


// A start begins the instrument's own stream afresh, and so does a stop of a
// started instrument. A start refused for its tags, and a stop of one not
// started, touch neither the stream nor the mix graph.
TEST_F(StartTest, StartAndStopResetTheInstrumentsStreamAnIdleStopChangesNothing) {
    const Item inst = sampler();
    attach(inst, sample(3, 8));
    const std::vector<uint32_t> none, once = {static_cast<uint32_t>(inst)}, twice = {once[0], once[0]};
    uint32_t rev = gk_mix_graph_rev.load();
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(store.stream_resets, none);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev) << "an idle stop changes no graph";
    EXPECT_EQ(start(inst, {{0x63, 5}, {0, 0}}), GK_AUDIO_BAD_TAG);
    EXPECT_EQ(store.stream_resets, none);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(store.stream_resets, once);
    rev = gk_mix_graph_rev.load();
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(store.stream_resets, twice);
    EXPECT_NE(gk_mix_graph_rev.load(), rev);
    rev = gk_mix_graph_rev.load();
    EXPECT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(store.stream_resets, twice) << "stopped already";
    EXPECT_EQ(gk_mix_graph_rev.load(), rev);
}

}  // namespace
