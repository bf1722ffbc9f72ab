// Knobs, probes and triggers: part checks and serials, values as DSP words
// of each signal type, the sampler mirroring onto host voices and streams,
// knob and probe reads (DSP words, paused instruments, mixer nodes), and
// trigger arming through ordinal 34 with its interrupt-enable bits.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_mixer_graph.h"
#include "tests/audio/folio/audio_fifo_fixture.h"

namespace {

using audiot::DsppProgram;
using audiot::f32_bits;
using audiot::FifoTest;

constexpr uint32_t kOut = 0x31000;

class KnobTest : public FifoTest {
protected:
    uint32_t set(Item knob, int32_t part, float value) { return m2_guest_audio_set_knob_part(ctx(), knob, part, value); }
    int16_t word(Item inst, const char* knob) {
        return static_cast<int16_t>(dspp_sim_peek_data(sim_of(inst), audiot::address_of(sim_of(inst), knob)));
    }
    float read_probe(Item probe, int32_t part, uint32_t* rc) {
        g_.poke32(kOut, 0xDEADBEEF);
        *rc = m2_guest_audio_read_probe_part(ctx(), probe, part, kOut);
        return std::bit_cast<float>(g_.peek32(kOut));
    }
    // A sampler of the catalog template with one uploaded sample per hook.
    Item sampler(const char* name, uint32_t hooks, float sample_rate) {
        const Item inst = dsp_instrument(name);
        for (uint32_t h = 0; h < hooks; ++h) {
            const uint32_t at = kData + 0x100 * h;
            for (uint32_t i = 0; i < 8; ++i) g_.poke16(at + 2 * i, static_cast<uint16_t>(100 * (h + 1)));
            const Item s = make_sample({{36, at}, {35, 16}, {79, f32_bits(sample_rate)}});
            attach(inst, s, h == 0 ? "" : "Second");
        }
        return inst;
    }
};

TEST_F(KnobTest, PartsSerialsAndReads) {
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0));
    const Item gain = knob(mixer, "Gain");
    ASSERT_EQ(rec(gain)->knob_parts, 2u);
    for (int32_t part : {-1, 2, 3}) {
        EXPECT_EQ(set(gain, part, 0.75f), GK_AUDIO_OUT_OF_RANGE) << part;
    }
    EXPECT_EQ(rec(gain)->knob_values[0], 0.0f);
    EXPECT_EQ(rec(gain)->knob_values[1], 0.0f) << "nothing stored";
    EXPECT_EQ(tessel::audio::item_state(*rec(gain)).knob_serials[1], 0u);
    ASSERT_EQ(set(gain, 1, 0.75f), 0u);
    ASSERT_EQ(set(gain, 0, 0.25f), 0u);
    const uint64_t first = tessel::audio::item_state(*rec(gain)).knob_serials[1];
    EXPECT_GT(tessel::audio::item_state(*rec(gain)).knob_serials[0], first) << "a later set, a later serial";

    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), gain, 1, kOut), 0u);
    EXPECT_EQ(g_.peek32(kOut), f32_bits(0.75f));
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), gain, 1, 0), GK_AUDIO_BAD_OUTPUT);
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), gain, 1, 0x0FFFFFFDu), GK_AUDIO_BAD_OUTPUT);
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), gain, 1, 0x0FFFFFFCu), 0u) << "the last word of guest memory";
    EXPECT_EQ(g_.peek32(0x0FFFFFFCu), f32_bits(0.75f));
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), gain, 2, kOut), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), mixer, 0, kOut), GK_AUDIO_BAD_ITEM);
    // A knob whose instrument is gone is refused and keeps its values.
    rec(gain)->knob_instrument = 0x1238;
    EXPECT_EQ(set(gain, 0, 0.5f), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(rec(gain)->knob_values[0], 0.25f);
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), gain, 1, kOut), GK_AUDIO_BAD_ITEM);
    rec(gain)->knob_instrument = mixer;

    // A DSP instrument's knob starts unset.
    const Item inst = fifo_instrument();
    const Item alpha = knob(inst, "Alpha");
    EXPECT_EQ(m2_guest_audio_read_knob_part(ctx(), alpha, 0, kOut), GK_AUDIO_UNSUPPORTED);

    // Ordinal 70 takes its value from f1.
    ctx()->r[3] = alpha;
    ctx()->r[4] = 0;
    ctx()->f[1] = -0.5f;
    ASSERT_EQ(m2_audio_dispatch_c(ctx(), 70, 0x1000), 1u);
    EXPECT_EQ(ctx()->r[3], 0u);
    EXPECT_EQ(rec(alpha)->knob_values[0], -0.5f);
}

TEST_F(KnobTest, ValuesBecomeWordsOfTheSignalType) {
    struct Case {
        uint8_t type;
        float value;
        uint32_t divider;
        int16_t word;
    };
    const Case cases[] = {
        {0, 1.0f, 1, 32767},   {0, -2.0f, 1, -32768}, {0, 0.5f, 1, 16384},
        {1, -0.5f, 1, 0},      {1, 1.5f, 1, -16384},  // unsigned 49,152 seen as a signed word
        {2, 440.0f, 1, 653},   {2, 440.0f, 2, 1307},
        {3, 10.0f, 1, 3804},   {4, 22050.0f, 2, -32768},  // 32,768 unsigned
        {5, -7.0f, 1, -7},
        {6, 0.5f, 1, 0x1234},  // no such type: the word is left as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " value " << c.value << " divider " << c.divider);
        put_fifo_template(c.type, 0, 0);
        const Item inst = fifo_instrument();
        rec(inst)->rate_divider = c.divider;
        ASSERT_EQ(start(inst), 0u);
        dspp_sim_poke_data(sim_of(inst), audiot::address_of(sim_of(inst), "Alpha"), 0x1234);
        EXPECT_EQ(set(knob(inst, "Alpha"), 0, c.value), 0u);
        EXPECT_EQ(word(inst, "Alpha"), c.word);
        gk_DeleteItem(inst);
    }
}

// Deleting a template leaves its instruments and their knobs usable: a knob
// set afterwards is still stored and written as a DSP word.
TEST_F(KnobTest, KnobsOutliveTheirTemplate) {
    const Item tmpl = make_template(kTemplate);
    const Item inst = make_instrument(tmpl);
    ASSERT_EQ(start(inst), 0u);
    const Item alpha = knob(inst, "Alpha");
    ASSERT_EQ(gk_DeleteItem(tmpl), 0u);
    ASSERT_NE(rec(inst), nullptr) << "the instrument is kept";
    EXPECT_EQ(set(alpha, 0, 0.5f), 0u);
    EXPECT_EQ(rec(alpha)->knob_values[0], 0.5f);
    EXPECT_EQ(word(inst, "Alpha"), 16384);
}

// Under its switch (read once per process, so in a fresh child) a knob of
// signal type 2 or more prints its value and word; types 0 and 1 print none.
TEST_F(KnobTest, KnobTypeLinesOnlyForTypesAboveOne) {
    const std::string log = "audio_knobtype_lines_" + std::to_string(getpid()) + ".txt";
    auto child = [&] {
        setenv("M2_KNOBTYPE_DIAG", "1", 1);
        if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
        const Item inst = fifo_instrument();  // Alpha type 0, Beta 1, Gamma 2
        if (start(inst) != 0) std::exit(3);
        for (const char* k : {"Alpha", "Beta", "Gamma"}) set(knob(inst, k), 0, 5.0f);
        std::fflush(stderr);
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char want[120];
        std::snprintf(want, sizeof want, "[knobtype] n=0 inst=%#x Gamma[0] type=2 f=5 raw=", inst);
        const bool ok = text.find(want) != std::string::npos && text.find("Alpha[0]") == std::string::npos &&
                        text.find("Beta[0]") == std::string::npos && text.find("n=1 ") == std::string::npos;
        if (ok) std::remove(log.c_str());
        std::exit(ok ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(KnobTest, SamplerMirroring) {
    // "Amplitude" of a started sampler reaches both voices and its streams.
    const Item s = sampler("sampler_16_v1.dsp", 2, 22050.0f);
    ASSERT_EQ(start(s), 0u);
    ASSERT_EQ(store.active_voices(), 2u);
    ASSERT_EQ(set(knob(s, "Amplitude"), 0, 0.5f), 0u);
    for (const audiot::RecordingVoice& v : store.voices) {
        if (v.active) {
            EXPECT_EQ(v.gain, 0.5f);
        }
    }
    ASSERT_EQ(store.stream_gains.size(), 1u);
    EXPECT_EQ(store.stream_gains[0], std::make_pair(uint32_t{s}, 0.5f));

    // A DSP instrument's "Amplitude" is only its DSP word.
    DsppProgram noise;
    noise.code = {audiot::dasm::kSleep};
    noise.resources = {{"Output", DSPP_KIND_OUTPUT, 1}, {"Amplitude", DSPP_KIND_KNOB, 1}};
    put_program("noise.dsp", noise);
    const Item n = dsp_instrument("noise.dsp");
    ASSERT_EQ(start(n), 0u);
    store.stream_gains.clear();
    ASSERT_EQ(set(knob(n, "Amplitude"), 0, 0.5f), 0u);
    EXPECT_EQ(word(n, "Amplitude"), 16384);
    EXPECT_TRUE(store.stream_gains.empty());
    EXPECT_EQ(tessel::audio::item_state(*rec(n)).instrument.param_flags, 0);

    // "SampleRate" after a relative start stays a ratio of the sample's rate.
    gk_DeleteItem(s);
    const Item r = sampler("sampler_16_v1.dsp", 1, 22050.0f);
    poke_list(kTags, {{76, f32_bits(0.5f)}, {0, 0}});
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), r, kTags), 0u);
    const audiot::RecordingVoice* voice = nullptr;
    for (const audiot::RecordingVoice& v : store.voices)
        if (v.active) voice = &v;
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->rate, 11025.0f);
    ASSERT_EQ(set(knob(r, "SampleRate"), 0, 2.0f), 0u);
    EXPECT_EQ(voice->rate, 44100.0f);
    EXPECT_EQ(tessel::audio::item_state(*rec(r)).instrument.rate_relative, 1);
    EXPECT_EQ(tessel::audio::item_state(*rec(r)).instrument.param_flags, 2) << "a rate, no amplitude given";
    ASSERT_EQ(set(knob(r, "Amplitude"), 0, 0.25f), 0u);
    EXPECT_EQ(voice->rate, 44100.0f) << "a gain change keeps the ratio";
    EXPECT_EQ(voice->gain, 0.25f);
}

// Only an instrument whose template name begins with "sampler_", in any
// case, mirrors its "Amplitude" onto its streams: a patch named one letter
// short of that keeps the knob to itself.
TEST_F(KnobTest, OnlyATemplateNamedSamplerUnderscoreMirrorsItsAmplitude) {
    const uint32_t cmds = 0x40000;
    put_commands(cmds, {{258, guest_string("Amplitude"), 1, 0, 0}, {0}});
    const struct {
        const char* name;
        bool mirrored;
    } cases[] = {{"samplerx", false}, {"sampler", false}, {"Sampler_x", true}, {"_ampler_x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poke_list(kList, {{GK_TAG_NAME, guest_string(c.name)}, {0, 0}});
        const Item tmpl = m2_guest_audiopatch_create_patch_template(ctx(), cmds, kList);
        const Item inst = make_instrument(tmpl);
        ASSERT_NE(rec(inst), nullptr);
        store.stream_gains.clear();
        ASSERT_EQ(set(knob(inst, "Amplitude"), 0, 0.5f), 0u);
        EXPECT_EQ(store.stream_gains.size(), c.mirrored ? 1u : 0u);
        EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.param_flags, c.mirrored ? 1 : 0);
        gk_DeleteItem(inst);
        gk_DeleteItem(tmpl);
    }
}

// A sampler's "Amplitude" reaches its own voices only: another sampler's
// playing voice keeps its gain.
TEST_F(KnobTest, ASamplersAmplitudeLeavesOtherSamplersVoices) {
    const Item a = sampler("sampler_16_v1.dsp", 1, 22050.0f);
    const Item b = sampler("sampler_16_v1.dsp", 1, 22050.0f);
    ASSERT_EQ(start(a), 0u);
    ASSERT_EQ(start(b), 0u);
    ASSERT_EQ(store.active_voices(), 2u);
    ASSERT_EQ(set(knob(a, "Amplitude"), 0, 0.5f), 0u);
    std::vector<float> gains;
    for (const audiot::RecordingVoice& v : store.voices)
        if (v.active) gains.push_back(v.gain);
    std::sort(gains.begin(), gains.end());
    EXPECT_EQ(gains, (std::vector<float>{0.5f, 1.0f}));
}

// Refreshing the voice parameters of no record, or of a record that is no
// longer an instrument though its voice bits linger, leaves every voice as
// it was.
TEST_F(KnobTest, RefreshingVoicesOfNoInstrumentLeavesThem) {
    const Item a = sampler("sampler_16_v1.dsp", 1, 22050.0f);
    ASSERT_EQ(start(a), 0u);
    GuestItemRecord* r = rec(a);
    ASSERT_EQ(r->voice_mask, 1u);
    ASSERT_EQ(store.voices[0].gain, 1.0f);
    gk_sampler_refresh_voice_params(nullptr);
    tessel::audio::InstrumentState& st = tessel::audio::item_state(*r).instrument;
    st.amplitude = 0.25f;
    st.param_flags |= 1;
    const auto type = r->content_type;
    r->content_type = GK_CTYPE_SAMPLE;
    gk_sampler_refresh_voice_params(r);
    r->content_type = type;
    EXPECT_EQ(store.voices[0].gain, 1.0f);
    gk_sampler_refresh_voice_params(r);
    EXPECT_EQ(store.voices[0].gain, 0.25f) << "the instrument itself is refreshed";
}

TEST_F(KnobTest, ProbesOfDspAndMixerInstruments) {
    const Item inst = fifo_instrument();
    const Item p = probe(inst, "Output");
    uint32_t rc = 0;
    read_probe(p, 0, &rc);
    EXPECT_EQ(rc, GK_AUDIO_UNSUPPORTED) << "no instance yet";
    EXPECT_EQ(g_.peek32(kOut), 0xDEADBEEFu) << "nothing written";
    ASSERT_EQ(start(inst), 0u);
    dspp_sim_poke_data(sim_of(inst), audiot::address_of(sim_of(inst), "Output"), 16384);
    EXPECT_EQ(read_probe(p, 0, &rc), 0.5f);
    EXPECT_EQ(rc, 0u);
    dspp_sim_poke_data(sim_of(inst), audiot::address_of(sim_of(inst), "Output"), 0x8000);
    EXPECT_EQ(read_probe(p, 0, &rc), -1.0f) << "a signed word";
    ASSERT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    EXPECT_EQ(read_probe(p, 0, &rc), 0.0f);
    EXPECT_EQ(rc, 0u) << "paused reads 0.0";
    EXPECT_EQ(m2_guest_audio_read_probe_part(ctx(), p, 1, kOut), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(m2_guest_audio_read_probe_part(ctx(), p, 0, 0), GK_AUDIO_BAD_OUTPUT);
    ASSERT_EQ(m2_guest_audio_resume_instrument(ctx(), inst), 0u);
    EXPECT_EQ(m2_guest_audio_read_probe_part(ctx(), p, 0, 0x0FFFFFFCu), 0u) << "the last word of guest memory";
    EXPECT_EQ(g_.peek32(0x0FFFFFFCu), f32_bits(-1.0f));

    // A mixer's probe reads its node output: 1,000 through gains 0.5 and 0.25.
    const Item source = steady_source();
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020001u, 0));
    ASSERT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), source, guest_string("Output"), 0, mixer,
                                                      guest_string("Input"), 0),
              0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_EQ(set(gain, 0, 0.5f), 0u);
    ASSERT_EQ(set(gain, 1, 0.25f), 0u);
    const Item mp = probe(mixer, "Output");
    EXPECT_EQ(read_probe(mp, 0, &rc), 0.0f) << "not started";
    ASSERT_EQ(start(mixer), 0u);
    EXPECT_EQ(read_probe(mp, 0, &rc), 499.0f / 32768.0f);
    EXPECT_EQ(read_probe(mp, 1, &rc), 249.0f / 32768.0f);
    ASSERT_EQ(set(gain, 1, 0.5f), 0u);
    EXPECT_EQ(read_probe(mp, 1, &rc), 499.0f / 32768.0f) << "evaluated afresh at each read";
    // A stopped source feeds silence: even through a gain of -1.0 the output is exactly 0.
    ASSERT_EQ(set(gain, 0, -1.0f), 0u);
    EXPECT_EQ(read_probe(mp, 0, &rc), -1000.0f / 32768.0f);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), source, 0), 0u);
    EXPECT_EQ(read_probe(mp, 0, &rc), 0.0f) << "stopped source";
    EXPECT_EQ(rc, 0u);
}

// Only a running node is evaluated by a probe read, and evaluating it takes
// a frame serial of its own; reading a node not started, or paused, gives
// 0.0 and leaves the frame serial where it was.
TEST_F(KnobTest, AProbeOfANodeNotRunningLeavesTheFrameSerial) {
    const Item source = steady_source();
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020001u, 0));
    ASSERT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), source, guest_string("Output"), 0, mixer,
                                                      guest_string("Input"), 0),
              0u);
    ASSERT_EQ(set(knob(mixer, "Gain"), 0, 0.5f), 0u);
    const Item mp = probe(mixer, "Output");
    const uint32_t& serial = tessel::audio::g_mix.serial;
    uint32_t rc = 1;
    uint32_t before = serial;
    EXPECT_EQ(read_probe(mp, 0, &rc), 0.0f) << "not started";
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(serial, before) << "not started";
    ASSERT_EQ(start(mixer), 0u);
    before = serial;
    EXPECT_EQ(read_probe(mp, 0, &rc), 499.0f / 32768.0f);
    EXPECT_NE(serial, before) << "running";
    ASSERT_EQ(m2_guest_audio_pause_instrument(ctx(), mixer), 0u);
    before = serial;
    EXPECT_EQ(read_probe(mp, 0, &rc), 0.0f) << "paused";
    EXPECT_EQ(serial, before) << "paused";
}

// A mixer's probe reads the chain of mixers below it to the graph's depth
// bound. A patch instrument whose output is a block's word of 1,000 is
// still heard behind eight mixers, the probed one first, and is past the
// bound behind nine.
TEST_F(KnobTest, AMixerProbeHearsAPatchOnlyWithinTheDepthBound) {
    DsppProgram steady;
    steady.code = {audiot::dasm::kSleep};
    steady.resources = {{"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}};
    put_program("noise.dsp", steady);
    const Item block = m2_guest_audio_load_ins_template(ctx(), guest_string("noise.dsp"), 0);
    const uint32_t a = guest_string("a"), out = guest_string("Out");
    put_commands(kTags, {{256, a, block}, {257, out, 1, 1}, {260, a, guest_string("Output"), 0, 0, out, 0}, {0}});
    const Item patch = create_patch(kTags);
    // Each mixer's unity gain (32,767 / 32,768) takes one off the value.
    const struct {
        int mixers;
        float heard;
    } cases[] = {{1, 999.0f}, {8, 992.0f}, {9, 0.0f}};
    for (const auto& c : cases) {
        const int mixers = c.mixers;
        std::vector<Item> made;
        for (int i = 0; i < mixers; ++i) {
            const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
            ASSERT_EQ(set(knob(mixer, "Gain"), 0, 1.0f), 0u);
            if (!made.empty()) {
                ASSERT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), mixer, guest_string("Output"), 0, made.back(),
                                                                  guest_string("Input"), 0),
                          0u);
            }
            ASSERT_EQ(start(mixer), 0u);
            made.push_back(mixer);
        }
        const Item source = make_instrument(patch);
        ASSERT_EQ(start(source), 0u);
        ASSERT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), source, out, 0, made.back(), guest_string("Input"), 0),
                  0u);
        made.push_back(source);
        uint32_t rc = 0;
        EXPECT_EQ(read_probe(probe(made.front(), "Output"), 0, &rc), c.heard / 32768.0f) << mixers << " mixers";
        EXPECT_EQ(rc, 0u);
        for (const Item item : made) gk_DeleteItem(item);
    }
}

// Deleting an instrument leaves the connections into it behind; the graph
// skips them and a probe still reads what the live connections carry.
TEST_F(KnobTest, AProbeReadsOnPastAConnectionIntoADeletedInstrument) {
    const Item source = steady_source();
    Item mixers[2];
    for (Item& mixer : mixers) {
        mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
        ASSERT_EQ(set(knob(mixer, "Gain"), 0, 1.0f), 0u);
        ASSERT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), source, guest_string("Output"), 0, mixer,
                                                          guest_string("Input"), 0),
                  0u);
        ASSERT_EQ(start(mixer), 0u);
    }
    const Item mp = probe(mixers[1], "Output");
    ASSERT_EQ(gk_DeleteItem(mixers[0]), 0u);
    uint32_t rc = 1;
    EXPECT_EQ(read_probe(mp, 0, &rc), 999.0f / 32768.0f);
    EXPECT_EQ(rc, 0u);
}

TEST_F(KnobTest, TriggerArming) {
    const Item inst = fifo_instrument();
    const Item c = cue();
    auto arm = [&](const char* name, Item cue_item, uint32_t flags) {
        ctx()->r[3] = inst;
        ctx()->r[4] = name ? guest_string(name) : 0;
        ctx()->r[5] = cue_item;
        ctx()->r[6] = flags;
        EXPECT_EQ(m2_audio_dispatch_c(ctx(), 34, 0x2000), 1u);
        return ctx()->r[3];
    };
    EXPECT_EQ(arm(nullptr, c, 0), GK_AUDIO_UNSUPPORTED) << "not started";
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(arm("Output", c, 0), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(arm("NoSuch", c, 0), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(arm(nullptr, c, 4), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(arm(nullptr, inst, 0), GK_AUDIO_BAD_ITEM) << "not a cue";

    DsppSim* sim = sim_of(inst);
    const uint32_t n = gk_dsp_find_resource(sim, "Trigger")->address;
    ASSERT_LE(n, 15u);
    EXPECT_EQ(arm(nullptr, c, 2), 0u) << "address 0 names \"Trigger\"";
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << n);
    EXPECT_EQ(g_gk.audio.trigger_cues[n], inst);
    EXPECT_EQ(g_gk.audio.trigger_cue_items[n], c);
    EXPECT_EQ(g_gk.audio.trigger_stay_armed[n], 2);
    EXPECT_NE(dspp_sim_dma_main_interrupt_enable(sim) & (1u << (16 + n)), 0u);
    EXPECT_EQ(arm("trigger", 0, 0), 0u) << "cue 0 disarms";
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 0u);
    EXPECT_EQ(g_gk.audio.trigger_cues[n], 0u) << "the owner is forgotten";
    EXPECT_EQ(g_gk.audio.trigger_cue_items[n], 0u);
    EXPECT_EQ(g_gk.audio.trigger_stay_armed[n], 0);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim) & (1u << (16 + n)), 0u);

    // A trigger number above 15 in the instance's resources.
    const_cast<DsppResource*>(gk_dsp_find_resource(sim, "Trigger"))->address = 16;
    EXPECT_EQ(arm(nullptr, c, 0), GK_AUDIO_OUT_OF_RANGE);
    const_cast<DsppResource*>(gk_dsp_find_resource(sim, "Trigger"))->address = n;

    // The numbered calls.
    EXPECT_EQ(m2_guest_audio_arm_trigger(ctx(), 16, c, 0), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(m2_guest_audio_raise_trigger(ctx(), 16), GK_AUDIO_OUT_OF_RANGE);
    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 3), 0u);
    EXPECT_NE(dspp_sim_dma_main_interrupt(sim) & (1u << 19), 0u) << "raised through register 998";
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 3, c, 1), 0u);
    EXPECT_EQ(dspp_sim_dma_main_interrupt(sim) & (1u << 19), 0u) << "flag bit 0 clears the pending bit";
    EXPECT_EQ(g_gk.audio.trigger_cues[3], 0u) << "armed without an owner";
    gk_trigger_interrupt_enable(1u << 3);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim) & (1u << 19), 0u);
}

TEST_F(KnobTest, DeletingTheOwnerDisarmsItsTriggers) {
    const Item owner = fifo_instrument();
    const Item other = fifo_instrument();
    ASSERT_EQ(start(owner), 0u);
    ASSERT_EQ(start(other), 0u);
    const Item c = cue();
    ASSERT_EQ(m2_guest_audio_arm_trigger_named(ctx(), owner, 0, c, 0), 0u);
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 9, c, 0), 0u);
    const uint32_t n = gk_dsp_find_resource(sim_of(owner), "Trigger")->address;
    DsppSim* sim = sim_of(other);
    ASSERT_NE(dspp_sim_dma_main_interrupt_enable(sim) & (1u << (16 + n)), 0u);
    EXPECT_EQ(gk_DeleteItem(owner), 0u);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << 9) << "the ownerless trigger stays";
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim) & (1u << (16 + n)), 0u);
    EXPECT_NE(dspp_sim_dma_main_interrupt_enable(sim) & (1u << 25), 0u);

    uint64_t mix = 0xFFFF;
    tessel::audio::g_mix.gmixer[0] = -2;
    tessel::audio::g_mix.gmixer[1] = 7;
    m2_guest_audio_read_resident_mix(&mix);
    EXPECT_EQ(mix, 0x00000007FFFFFFFEull);
    m2_guest_audio_read_resident_mix(nullptr);
}

// A probe's parts are the catalog's ("delay4.dsp" offers four of Output);
// a part past the instance's own output words reads nothing.
TEST_F(KnobTest, AProbePartPastTheInstancesOutputWordsReadsNothing) {
    DsppProgram p;
    p.code = {audiot::dasm::kSleep};
    p.resources = {{"Output", DSPP_KIND_OUTPUT, 2}};
    put_program("delay4.dsp", p);
    const Item inst = dsp_instrument("delay4.dsp");
    const Item probe_item = probe(inst, "Output");
    ASSERT_EQ(rec(probe_item)->probe_parts, 4u);
    ASSERT_EQ(start(inst), 0u);
    const uint32_t at = audiot::address_of(sim_of(inst), "Output");
    dspp_sim_poke_data(sim_of(inst), at + 1, 16384);
    dspp_sim_poke_data(sim_of(inst), at + 2, 8192);  // the word after the output
    uint32_t rc = 0;
    EXPECT_EQ(read_probe(probe_item, 1, &rc), 0.5f);
    EXPECT_EQ(rc, 0u);
    read_probe(probe_item, 2, &rc);
    EXPECT_EQ(rc, GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(g_.peek32(kOut), 0xDEADBEEFu) << "nothing written";
}


// Of a sampler's knobs only "SampleRate" and "Amplitude" drive its voices
// and streams: a knob of another name, even one letter short, stays a knob.
TEST_F(KnobTest, ASamplersOtherKnobsDriveNoVoiceOrStream) {
    const uint32_t cmds = 0x40000;
    put_commands(cmds, {{258, guest_string("Amplitud"), 1, 0, 0}, {258, guest_string("Frequency"), 1, 0, 0}, {0}});
    poke_list(kList, {{GK_TAG_NAME, guest_string("sampler_x")}, {0, 0}});
    const Item tmpl = m2_guest_audiopatch_create_patch_template(ctx(), cmds, kList);
    const Item inst = make_instrument(tmpl);
    ASSERT_NE(rec(inst), nullptr);
    const tessel::audio::InstrumentState before = tessel::audio::item_state(*rec(inst)).instrument;
    store.stream_gains.clear();
    for (const char* name : {"Amplitud", "Frequency"}) {
        ASSERT_EQ(set(knob(inst, name), 0, 0.5f), 0u) << name;
        const tessel::audio::InstrumentState& st = tessel::audio::item_state(*rec(inst)).instrument;
        EXPECT_EQ(st.param_flags, 0) << name;
        EXPECT_EQ(st.amplitude, before.amplitude) << name;
        EXPECT_EQ(st.rate, before.rate) << name;
    }
    EXPECT_TRUE(store.stream_gains.empty());
    gk_DeleteItem(inst);
    gk_DeleteItem(tmpl);
}

}  // namespace
