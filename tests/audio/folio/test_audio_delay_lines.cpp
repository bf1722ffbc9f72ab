// Delay-line attachments: binding to an input or output FIFO with the size
// and start checks, restarting on a second bind, the end-of-line interrupt,
// and letting the channel go on stop, failure, deletion and release.
#include <cstdio>

#include "audio/folio/audio_item_state.h"
#include "tests/audio/folio/audio_fifo_fixture.h"

namespace {

using audiot::FifoTest;

class DelayLineTest : public FifoTest {
protected:
    const tessel::dspp::Channel& channel(Item inst, const char* fifo) {
        return sim_of(inst)->m->channels[channel_of(inst, fifo)];
    }
};

// Starting an instrument's delay lines is all or nothing: when a later one
// cannot bind, those bound before it let go of their channels again.
TEST_F(DelayLineTest, AFailedBindLetsGoOfTheLinesBoundBefore) {
    const Item inst = fifo_instrument();
    const Item first = attach(inst, delay_line(64, 1), "InFIFO");
    const Item refused = attach(inst, delay_line(64, 1), "OutFIFO", 0, 5);  // no start frame on an output
    ASSERT_TRUE(rec(first) && rec(refused));
    ASSERT_LT(rec(first), rec(refused)) << "bound in table order";
    ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
    EXPECT_EQ(gk_start_delay_attachments(rec(inst)), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(rec(first)->delay_bound, 0);
    EXPECT_EQ(channel(inst, "InFIFO").line, nullptr);
    gk_DeleteItem(inst);
}

TEST_F(DelayLineTest, SizesAndStartFrames) {
    struct Case {
        const char* what;
        uint32_t bytes, channels, record_bytes;  // record_bytes 0: as made
        const char* fifo;
        uint32_t start_at;
        uint32_t rc;
        uint32_t cursor;  // sample index the DMA starts at
    };
    const Case cases[] = {
        {"mono 2 bytes", 2, 1, 0, "InFIFO", 0, 0, 0},
        {"a line of 1 byte", 2, 1, 1, "InFIFO", 0, GK_AUDIO_OUT_OF_RANGE, 0},
        {"stereo line below one frame", 4, 2, 3, "InFIFO", 0, GK_AUDIO_OUT_OF_RANGE, 0},
        {"start 5 on the input", 64, 1, 0, "InFIFO", 5, 0, 5},
        {"start 1 of a stereo line", 8, 2, 0, "InFIFO", 1, 0, 2},
        {"start 5 on the output", 64, 1, 0, "OutFIFO", 5, GK_AUDIO_OUT_OF_RANGE, 0},
        {"start at the end after a shrink", 64, 1, 10, "InFIFO", 5, GK_AUDIO_OUT_OF_RANGE, 0},
        {"output from 0", 64, 1, 0, "OutFIFO", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Item inst = fifo_instrument();
        const Item line = delay_line(c.bytes, c.channels);
        ASSERT_NE(rec(line), nullptr);
        const Item a = attach(inst, line, c.fifo, 0, c.start_at);
        ASSERT_NE(rec(a), nullptr);
        if (c.record_bytes) rec(line)->sample_size = c.record_bytes;
        EXPECT_EQ(start(inst), c.rc);
        EXPECT_EQ(rec(a)->delay_bound, c.rc == 0 ? 1 : 0);
        if (c.rc == 0) {
            const tessel::dspp::Channel& ch = channel(inst, c.fifo);
            EXPECT_EQ(ch.line, rec(line)->data_handle);
            EXPECT_EQ(ch.cursor, c.cursor);
            EXPECT_EQ(ch.direction, std::string(c.fifo) == "OutFIFO" ? 1 : 0);
        } else {
            EXPECT_EQ(rec(inst)->voices_active, 0) << "a failed bind fails the start";
        }
        gk_DeleteItem(inst);
    }
}

TEST_F(DelayLineTest, SecondBindRestartsOnTheSameChannelOnly) {
    const Item inst = fifo_instrument();
    const Item line = delay_line(64);
    const Item a = attach(inst, line, "InFIFO", 0, 3);
    ASSERT_EQ(start(inst), 0u);
    tessel::dspp::Channel& ch = sim_of(inst)->m->channels[channel_of(inst, "InFIFO")];
    ch.cursor = 20;
    EXPECT_EQ(gk_bind_delay_attachment(rec(a)), 0u);
    EXPECT_EQ(ch.cursor, 3u) << "restarted from its start frame";
    EXPECT_EQ(rec(a)->delay_bound, 1);
    EXPECT_EQ(rec(line)->data_handle, ch.line);

    // Bound before on another channel, direction or instance: refused, and
    // the line is not restarted.
    const Item other = fifo_instrument();
    ASSERT_EQ(start(other), 0u);
    tessel::audio::AttachmentState& st = tessel::audio::item_state(*rec(a)).attachment;
    const tessel::audio::AttachmentState bound = st;
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        if (which == 0) st.delay_channel = bound.delay_channel + 1;
        if (which == 1) st.delay_output = 1;
        if (which == 2) st.delay_instance = sim_of(other);
        ch.cursor = 20;
        EXPECT_EQ(gk_bind_delay_attachment(rec(a)), GK_AUDIO_BAD_LINK);
        EXPECT_EQ(ch.cursor, 20u);
        st.delay_channel = bound.delay_channel, st.delay_output = bound.delay_output,
        st.delay_instance = bound.delay_instance;
    }

    // The hook now names the output FIFO: another channel, refused.
    std::snprintf(rec(a)->hook_name, sizeof(rec(a)->hook_name), "OutFIFO");
    rec(a)->attach_start_frame = 0;
    EXPECT_EQ(gk_bind_delay_attachment(rec(a)), GK_AUDIO_BAD_LINK);
    EXPECT_EQ(ch.line, rec(line)->data_handle) << "still on its first channel";

    // Not a delay line, or no FIFO of that name.
    const Item plain = attach(inst, make_sample({{35, 0}}), "InFIFO");
    EXPECT_EQ(gk_bind_delay_attachment(rec(plain)), GK_AUDIO_UNSUPPORTED);
    const Item nameless = attach(inst, delay_line(8), "");
    EXPECT_EQ(gk_bind_delay_attachment(rec(nameless)), GK_AUDIO_BAD_PORT) << "two FIFOs: no single one";
    EXPECT_EQ(gk_bind_delay_attachment(nullptr), GK_AUDIO_BAD_ITEM);
    const Item lost = attach(inst, delay_line(8), "InFIFO");
    rec(lost)->attach_target = 0;  // its sample gone
    EXPECT_EQ(gk_bind_delay_attachment(rec(lost)), GK_AUDIO_BAD_ITEM);
    gk_stop_delay_attachments(nullptr);  // no instrument: nothing to stop
    EXPECT_EQ(rec(a)->delay_bound, 1);
}

// Only a live sample attachment binds: the same words on a record of
// another type, or on an envelope attachment, are refused and bind nothing.
TEST_F(DelayLineTest, OnlyASampleAttachmentBinds) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    const Item a = attach(inst, delay_line(8), "InFIFO");
    ASSERT_NE(rec(a), nullptr);
    ASSERT_EQ(rec(a)->delay_bound, 0);
    const struct {
        uint32_t type, kind;
    } refused[] = {{GK_CTYPE_CUE, 1}, {GK_CTYPE_ATTACHMENT, 2}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.type * 10 + c.kind);
        GuestItemRecord* r = rec(a);
        r->content_type = c.type;
        r->attach_target_kind = c.kind;
        const uint32_t rc = gk_bind_delay_attachment(r);
        r->content_type = GK_CTYPE_ATTACHMENT;
        r->attach_target_kind = 1;
        EXPECT_EQ(rc, GK_AUDIO_BAD_ITEM);
        EXPECT_EQ(r->delay_bound, 0);
        EXPECT_EQ(channel(inst, "InFIFO").line, nullptr);
    }
    EXPECT_EQ(gk_bind_delay_attachment(rec(a)), 0u);
    EXPECT_EQ(channel(inst, "InFIFO").line, rec(rec(a)->attach_target)->data_handle);
}

TEST_F(DelayLineTest, InterruptFollowsCueLinkAndFlag) {
    struct Case {
        const char* what;
        uint32_t flags;
        bool cue, link;
        int enabled;
    };
    const Case cases[] = {
        {"nothing waits", 0, false, false, 0},
        {"flag bit 1", 2, false, false, 1},
        {"a monitor cue", 0, true, false, 1},
        {"a linked attachment", 0, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Item inst = fifo_instrument();
        const Item a = attach(inst, delay_line(64), "InFIFO", c.flags);
        if (c.cue) tessel::audio::item_state(*rec(a)).attachment.monitor_cue = cue();
        if (c.link) rec(a)->attach_link = attach(inst, delay_line(64), "InFIFO", 1);
        ASSERT_EQ(start(inst), 0u);
        EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), channel_of(inst, "InFIFO")), c.enabled);
        gk_DeleteItem(inst);
    }
}

TEST_F(DelayLineTest, StopFailureDeletionAndReleaseLetTheChannelGo) {
    const Item inst = fifo_instrument();
    const Item in_line = delay_line(64);
    const Item in = attach(inst, in_line, "InFIFO");
    const Item out = attach(inst, delay_line(64), "OutFIFO");
    const Item held = attach(inst, delay_line(64), "InFIFO", 1);  // flag bit 0: not started with it
    ASSERT_EQ(start(inst), 0u);
    DsppSim* sim = sim_of(inst);
    const uint32_t in_ch = channel_of(inst, "InFIFO"), out_ch = channel_of(inst, "OutFIFO");
    EXPECT_EQ(rec(held)->delay_bound, 0);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, out_ch), 1);

    int released = 0;
    EXPECT_EQ(gk_release_delay_attachments(rec(inst), &released), 0u);
    EXPECT_EQ(released, 1);
    // Only a live instrument's record is taken.
    int untouched = 0;
    EXPECT_EQ(gk_release_delay_attachments(nullptr, &untouched), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(gk_release_delay_attachments(rec(in_line), &untouched), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(untouched, 0);
    EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u) << "only delay lines to release";

    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(rec(in)->delay_bound | rec(out)->delay_bound, 0);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, in_ch) | dspp_sim_dma_delay_line_attached(sim, out_ch), 0);

    // A start whose second line fails unbinds the first again.
    rec(out)->attach_start_frame = 5;  // refused on an output FIFO
    EXPECT_EQ(start(inst), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(rec(in)->delay_bound, 0);
    EXPECT_EQ(sim_of(inst), nullptr) << "the failed start's DSP state is gone";
    EXPECT_EQ(static_cast<DsppDelayLine*>(rec(in_line)->data_handle)->hold_count, 0u) << "no channel holds it";

    // Deleting a bound attachment detaches its line.
    rec(out)->attach_start_frame = 0;
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(dspp_sim_dma_delay_line_attached(sim_of(inst), in_ch), 1);
    EXPECT_EQ(gk_DeleteItem(in), 0u);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim_of(inst), in_ch), 0);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim_of(inst), out_ch), 1);
}

// A stop switches off the DMA of both its FIFOs, also with no line bound,
// and of no other channel.
TEST_F(DelayLineTest, StopSwitchesOffTheDmaOfItsInputAndOutputFifos) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    DsppSim* sim = sim_of(inst);
    const uint32_t in_ch = channel_of(inst, "InFIFO"), out_ch = channel_of(inst, "OutFIFO");
    uint32_t other = 0;
    while (other == in_ch || other == out_ch) ++other;
    for (const uint32_t ch : {in_ch, out_ch, other}) dspp_sim_dma_set_control(sim, ch, 1, ch == out_ch);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    EXPECT_FALSE(channel(inst, "InFIFO").enabled);
    EXPECT_FALSE(channel(inst, "OutFIFO").enabled);
    EXPECT_TRUE(sim->m->channels[other].enabled) << "channel " << other << " is no FIFO of this instrument";
}

// Stopping an instrument lets go only its own delay lines.
TEST_F(DelayLineTest, StopLeavesAnotherInstrumentsLineBound) {
    const Item first = fifo_instrument(), second = fifo_instrument();
    const Item mine = attach(first, delay_line(64), "InFIFO");
    const Item other = attach(second, delay_line(64), "InFIFO");
    ASSERT_EQ(start(first), 0u);
    EXPECT_EQ(rec(other)->delay_bound, 0) << "starting one instrument binds none of another's lines";
    ASSERT_EQ(start(second), 0u);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), first, 0), 0u);
    EXPECT_EQ(rec(mine)->delay_bound, 0);
    EXPECT_EQ(rec(other)->delay_bound, 1);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim_of(second), channel_of(second, "InFIFO")), 1);
}

// A start begins afresh: a line that was started on its own (not with its
// instrument) is let go, and stays unbound.
TEST_F(DelayLineTest, ARestartLetsGoALineStartedAlone) {
    const Item inst = fifo_instrument();
    const Item held = attach(inst, delay_line(64), "InFIFO", 1);
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), held, 0), 0u);
    const uint32_t ch = channel_of(inst, "InFIFO");
    ASSERT_EQ(rec(held)->delay_bound, 1);
    ASSERT_EQ(dspp_sim_dma_delay_line_attached(sim_of(inst), ch), 1);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(rec(held)->delay_bound, 0);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim_of(inst), ch), 0);
}

TEST_F(DelayLineTest, MixerAndPatchlessInstruments) {
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
    const Item a = attach(mixer, delay_line(64), "");
    EXPECT_EQ(gk_start_delay_attachments(rec(mixer)), 0u) << "a mixer starts no delay line";
    EXPECT_EQ(gk_bind_delay_attachment(rec(a)), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), a, attach(mixer, delay_line(64), "")), GK_AUDIO_BAD_LINK)
        << "a mixer links no delay lines";
    EXPECT_EQ(gk_start_delay_attachments(rec(a)), GK_AUDIO_BAD_ITEM) << "not an instrument";
    GuestItemRecord copy = *rec(mixer);
    EXPECT_EQ(gk_start_delay_attachments(&copy), GK_AUDIO_BAD_ITEM) << "a record outside the item table";

    // A DSP instrument whose template has no code to load has no FIFO.
    const Item codeless = dsp_instrument("nothere.dsp");
    ASSERT_NE(rec(codeless), nullptr);
    const Item b = attach(codeless, delay_line(64), "InFIFO");
    ASSERT_NE(rec(b), nullptr);
    EXPECT_EQ(gk_bind_delay_attachment(rec(b)), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(rec(b)->delay_bound, 0);

    // A patch instrument has no FIFO before its graph is made at start.
    const Item patch = make_instrument(create_patch(0));
    ASSERT_NE(rec(patch), nullptr);
    ASSERT_EQ(gk_patch_graph_of(rec(patch)), nullptr);
    const Item c = attach(patch, delay_line(64), "InFIFO");
    EXPECT_EQ(m2_guest_audio_start_attachment(ctx(), c, 0), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(rec(c)->delay_bound, 0);
}

// Without a usable kernel program no instance of a template that imports
// from it can be made: binding or linking a delay line that would make one
// reports the DSP as exhausted.
TEST_F(DelayLineTest, NoUsableKernelIsExhaustion) {
    ASSERT_EQ(g_gk.audio.dspp_shared_space, nullptr) << "no instance yet";
    put_fifo_template(0, 1, 2, true);
    fs_test::put_file(data / "System.m2" / "Audio" / "dsp" / "nanokernel.dsp", "");
    const Item inst = fifo_instrument();
    const Item a = attach(inst, delay_line(64), "InFIFO");
    const Item b = attach(inst, delay_line(64), "InFIFO");
    EXPECT_EQ(gk_bind_delay_attachment(rec(a)), GK_AUDIO_DSP_EXHAUSTED);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), a, b), GK_AUDIO_DSP_EXHAUSTED);
    EXPECT_EQ(rec(a)->delay_bound, 0);
    EXPECT_EQ(rec(a)->attach_link, 0u);
    EXPECT_EQ(rec(inst)->dspp_handle, nullptr);
}

// A start with a voice whose delay line brings the DSP instance along: the
// instance is heard from the next frame on, although the frame's graph was
// built while the instrument was stopped.
TEST_F(DelayLineTest, AVoiceStartThatMakesTheInstanceIsHeard) {
    audiot::DsppProgram p;
    p.code = {audiot::dasm::kSleep};
    p.resources = {{"InFIFO", DSPP_KIND_FIFO_IN, 1}, {"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 500}};
    put_program(kTemplate, p);
    const Item inst = fifo_instrument();
    ASSERT_NE(rec(attach(inst, delay_line(64), "InFIFO")), nullptr);
    const uint32_t at = kData;
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(at + 2 * i, 5);
    ASSERT_NE(rec(attach(inst, make_sample({{36, at}, {35, 16}}), "")), nullptr);
    store.mixed = 1;
    m2_guest_audio_pump_dspp_output();
    store.mixed = 2;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    ASSERT_EQ(store.pushed, (std::vector<int16_t>{0, 0})) << "stopped";
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(store.active_voices(), 1u);
    ASSERT_NE(sim_of(inst), nullptr);
    store.pushed.clear();
    store.mixed = 3;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{500, 500}));
}

// A delay line on a started patch instrument binds only through a hook that
// names the FIFO the patch exposes; a hook naming a port that is no FIFO, or
// no port at all, is a bad port and leaves the line unbound.
TEST_F(DelayLineTest, APatchBindsOnlyThroughItsExposedFifo) {
    audiot::DsppProgram p = block();
    p.resources.push_back({"InFIFO", DSPP_KIND_FIFO_IN, 1});
    put_program("add.dsp", p);
    const Item blk = m2_guest_audio_load_ins_template(ctx(), guest_string("add.dsp"), 0);
    const uint32_t a = guest_string("a");
    put_commands(0x40000, {{256, a, blk}, {257, guest_string("Level"), 1, 0, 0},
                           {259, guest_string("Samples"), a, guest_string("InFIFO")}, {0}});
    const Item inst = make_instrument(create_patch(0x40000));
    ASSERT_EQ(start(inst), 0u);  // makes the patch's graph
    ASSERT_NE(gk_patch_graph_of(rec(inst)), nullptr);
    const struct {
        const char* hook;
        uint32_t rc;
    } cases[] = {{"Samples", 0}, {"Level", GK_AUDIO_BAD_PORT}, {"NoSuchPort", GK_AUDIO_BAD_PORT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        const Item att = attach(inst, delay_line(64), c.hook);
        ASSERT_NE(rec(att), nullptr);
        EXPECT_EQ(gk_bind_delay_attachment(rec(att)), c.rc);
        EXPECT_EQ(rec(att)->delay_bound, c.rc == 0 ? 1 : 0);
        EXPECT_EQ(gk_DeleteItem(att), 0u);
    }
}

}  // namespace
