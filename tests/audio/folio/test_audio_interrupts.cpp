// The delay-line and trigger cases of the audio timer service: a linked
// delay line takes over its channel when the first one ends, and a raised
// DSP trigger signals its cue at the next frame's interrupt dispatch.
#include <unistd.h>

#include <fstream>

#include "audio/dspp/dspp_internal.h"
#include "audio/folio/audio_item_state.h"
#include "tests/audio/folio/audio_cue_tasks.h"
#include "tests/audio/folio/audio_fifo_fixture.h"

namespace {

class InterruptTest : public audiot::CueTasks<audiot::FifoTest> {
protected:
    // Plays the channel's line out by reading its FIFO as DSP code would.
    void drain(Item inst, uint32_t channel) { drain(sim_of(inst), channel); }
    void drain(DsppSim* sim, uint32_t channel) {
        for (int guard = 0; guard < 1000; ++guard) {
            dspp_run_fdma(sim);
            while (sim->m->fifos[channel].count) tessel::dspp::dspp_fifo_read_dspi(sim, channel);
            if (dspp_sim_dma_delay_line_stopped(sim, channel)) return;
        }
        ADD_FAILURE() << "the line never ended";
    }
};

TEST_F(InterruptTest, ALinkedLineTakesOverTheChannel) {
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    const Item inst = fifo_instrument();
    const Item first_line = delay_line(4), second_line = delay_line(8);
    const Item first = attach(inst, first_line, "InFIFO");
    const Item second = attach(inst, second_line, "InFIFO", 1);  // started only as the follower
    ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), first, second), 0u);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), first, owner->cue, -2), 0u);
    ASSERT_EQ(start(inst), 0u);
    const uint32_t ch = channel_of(inst, "InFIFO");
    ASSERT_EQ(rec(first)->delay_bound, 1);
    ASSERT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), ch), 1) << "the link needs the end";

    drain(inst, ch);
    m2_guest_audio_tick_dspp_frames(1);  // the frame's interrupt dispatch sees the end
    ::testing::internal::CaptureStderr();
    m2_guest_audio_pump_timers_for_tick(1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!std::getenv("M2_AUDIO_START_DIAG")) {
        EXPECT_EQ(err.find("[audio-delay]"), std::string::npos) << "the promotion lines are off: " << err;
    }
    EXPECT_EQ(rec(second)->delay_bound, 1);
    EXPECT_EQ(tessel::audio::item_state(*rec(second)).attachment.delay_channel, ch);
    EXPECT_EQ(rec(first)->delay_bound, 0) << "the channel's binding moved on";
    EXPECT_EQ(sim_of(inst)->m->channels[ch].line, rec(second_line)->data_handle);
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*owner); }, 2000)) << "the first line's cue";
}

// An attachment holding no instance of its own has its channel's end
// interrupt set on its instrument's instance, as far as it needs the end.
TEST_F(InterruptTest, AnAttachmentWithoutItsOwnInstanceUsesItsInstruments) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    const Item att = attach(inst, delay_line(4), "InFIFO");
    ASSERT_EQ(tessel::audio::item_state(*rec(att)).attachment.delay_instance, nullptr);
    const uint32_t ch = tessel::audio::item_state(*rec(att)).attachment.delay_channel;
    ASSERT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), ch), 0);
    rec(att)->attach_flags |= 2;
    gk_update_delay_attachment_interrupt(rec(att));
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), ch), 1);
    rec(att)->attach_flags &= ~2u;
    gk_update_delay_attachment_interrupt(rec(att));
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), ch), 0);

    // A record that is no live attachment, freed or reused for another kind
    // of item, sets nothing; no record at all is passed over.
    gk_update_delay_attachment_interrupt(nullptr);
    GuestItemRecord* r = rec(att);
    r->attach_flags |= 2;
    r->in_use = 0;
    gk_update_delay_attachment_interrupt(r);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), ch), 0) << "freed";
    r->in_use = 1;
    r->content_type = GK_CTYPE_CUE;
    gk_update_delay_attachment_interrupt(r);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim_of(inst), ch), 0) << "another kind";
    r->content_type = GK_CTYPE_ATTACHMENT;
    r->attach_flags &= ~2u;
}

// The delay lines' interrupt and promotion lines and the frame's DMA line
// are switched once per process: a fresh child sets the switch, plays a
// linked pair of lines through the first one's end, and checks its own
// standard error, which it hands back on a mismatch.
TEST_F(InterruptTest, PromotionLinesShowTheChannelOnBothSides) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const int saved = dup(2);
        const std::string log = "audio_promotion_lines_" + std::to_string(getpid()) + ".txt";
        if (saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
        Owner* owner = cue_owner();
        // A FIFO ahead of the one played puts the lines on channel 1.
        audiot::DsppProgram p;
        p.code = {audiot::dasm::kSleep};
        p.resources = {{"Spare", DSPP_KIND_FIFO_IN, 1}, {"InFIFO", DSPP_KIND_FIFO_IN, 1}};
        put_program(kTemplate, p);
        const Item inst = fifo_instrument();
        const Item first_line = delay_line(4), second_line = delay_line(8);
        const Item first = attach(inst, first_line, "InFIFO");
        const Item second = attach(inst, second_line, "InFIFO", 1);
        m2_guest_audio_link_attachments(ctx(), first, second);
        m2_guest_audio_monitor_attachment(ctx(), first, owner->cue, -2);
        start(inst);
        const uint32_t ch = channel_of(inst, "InFIFO");
        drain(inst, ch);
        m2_guest_audio_tick_dspp_frames(1);
        m2_guest_audio_pump_timers_for_tick(1);
        // An attachment of an instrument with no instance has no interrupt to set: no line.
        gk_update_delay_attachment_interrupt(rec(attach(fifo_instrument(), delay_line(4), "InFIFO")));
        std::fflush(stderr);
        const bool moved = ch == 1 && tessel::audio::item_state(*rec(second)).attachment.delay_channel == ch &&
                           tessel::audio::item_state(*rec(first)).attachment.delay_channel == 0;
        std::ifstream in(log);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("[audio-delay] ", 0) == 0 || line.rfind("[audio-firq] ", 0) == 0) text += line + "\n";
        // A line whose attachment stops the instrument at its end hands the
        // channel to no follower, so no promotion is tried.
        rec(second)->attach_flags |= 2;
        rec(second)->attach_link = attach(inst, delay_line(4), "InFIFO", 1);
        gk_update_delay_attachment_interrupt(rec(second));
        drain(inst, ch);
        m2_guest_audio_tick_dspp_frames(1);
        m2_guest_audio_pump_timers_for_tick(1);
        std::fflush(stderr);
        in.clear();
        while (std::getline(in, line))
            if (line.rfind("[audio-delay] promote", 0) == 0) text += line + "\n";
        const bool stopped = rec(inst)->voices_active == 0;
        std::remove(log.c_str());
        char want[512];
        std::snprintf(want, sizeof want,
                      "[audio-delay] interrupt att=%#x ch=%u cue=%#x next=%#x flags=0 needed=1 enabled=1\n"
                      "[audio-delay] promote from=%#x next=%#x ch=%u stopped=1 fifo_empty=1 enabled=0 armed=0\n"
                      "[audio-delay] interrupt att=%#x ch=%u cue=0 next=0 flags=0x1 needed=0 enabled=0\n"
                      "[audio-delay] promoted next=%#x ch=%u enabled=0 armed=0\n"
                      "[audio-firq] dma_ch_complete=%#x\n",
                      first, ch, owner->cue.load(), second, first, second, ch, second, ch, second, ch, 1u << ch);
        const bool ok = moved && stopped && text == want;
        if (!ok) {
            const std::string why = "got:\n" + text + "wanted:\n" + want + (stopped ? "" : "(still started)\n");
            if (write(saved, why.data(), why.size()) < 0) std::exit(3);
        }
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// On a patch instrument the link is checked again when the first line ends:
// the second line takes over the channel of the FIFO the patch exposes,
// unless the patch's template was deleted while the first played (its ports
// can no longer be looked up); then the link is dropped and nothing follows.
TEST_F(InterruptTest, APatchLinkTakesOverOnlyWhileItsPortsResolve) {
    audiot::DsppProgram p = block();
    p.resources.push_back({"InFIFO", DSPP_KIND_FIFO_IN, 1});
    put_program("add.dsp", p);
    for (const bool template_deleted : {false, true}) {
        const Item blk = m2_guest_audio_load_ins_template(ctx(), guest_string("add.dsp"), 0);
        const uint32_t a = guest_string("a");
        put_commands(0x40000, {{256, a, blk}, {259, guest_string("Samples"), a, guest_string("InFIFO")}, {0}});
        const Item tmpl = create_patch(0x40000);
        const Item inst = make_instrument(tmpl);
        const Item first_line = delay_line(4), second_line = delay_line(8);
        const Item first = attach(inst, first_line, "Samples");
        const Item second = attach(inst, second_line, "Samples", 1);  // started only as the follower
        ASSERT_EQ(start(inst), 0u);  // makes the patch's graph
        ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), first, second), 0u);
        ASSERT_EQ(rec(first)->delay_bound, 1) << template_deleted;
        DsppSim* sim = gk_patch_graph_of(rec(inst))->nodes[0];
        const uint32_t ch = audiot::address_of(sim, "InFIFO");
        ASSERT_EQ(tessel::audio::item_state(*rec(first)).attachment.delay_channel, ch);
        ASSERT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, ch), 1) << "the link needs the end";
        if (template_deleted) {
            ASSERT_EQ(gk_DeleteItem(tmpl), 0u);
        }

        drain(sim, ch);
        m2_guest_audio_tick_dspp_frames(1);
        m2_guest_audio_pump_timers_for_tick(1);
        // The pass drains the graph's first node's completions, as it would a
        // plain instrument's.
        EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u) << template_deleted;
        EXPECT_EQ(dspp_sim_dma_completion_pending(sim, ch), 0) << template_deleted;
        EXPECT_EQ(rec(second)->delay_bound, template_deleted ? 0 : 1) << template_deleted;
        EXPECT_EQ(rec(first)->attach_link, template_deleted ? 0u : second) << template_deleted;
        EXPECT_EQ(sim->m->channels[ch].line, rec(template_deleted ? first_line : second_line)->data_handle)
            << template_deleted;
        if (!template_deleted) {
            EXPECT_EQ(rec(first)->delay_bound, 0) << "the channel's binding moved on";
        }
        EXPECT_EQ(gk_DeleteItem(inst), 0u);
    }
}

// A DMA completion ends only the line bound to its own channel: with a
// linked pair playing on each of two FIFOs, the pair whose channel completes
// signals its cue and moves on to its second line; the other pair plays on.
TEST_F(InterruptTest, ADmaCompletionEndsOnlyTheLineOnItsChannel) {
    audiot::DsppProgram p;
    p.code = {audiot::dasm::kSleep};
    p.resources = {{"InFIFO", DSPP_KIND_FIFO_IN, 1}, {"SecondFIFO", DSPP_KIND_FIFO_IN, 1}};
    put_program(kTemplate, p);
    Owner* playing = cue_owner();
    Owner* ending = cue_owner();
    ASSERT_TRUE(playing && ending);
    const Item inst = fifo_instrument();
    struct Pair {
        Item first, second;
    } pairs[2];
    const char* fifos[2] = {"InFIFO", "SecondFIFO"};
    Owner* owners[2] = {playing, ending};
    for (int i = 0; i < 2; ++i) {
        pairs[i] = {attach(inst, delay_line(64), fifos[i]), attach(inst, delay_line(8), fifos[i], 1)};
        ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), pairs[i].first, pairs[i].second), 0u);
        ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), pairs[i].first, owners[i]->cue, -2), 0u);
    }
    ASSERT_EQ(start(inst), 0u);
    const uint32_t ch = channel_of(inst, "SecondFIFO");
    ASSERT_NE(ch, channel_of(inst, "InFIFO"));

    drain(inst, ch);
    m2_guest_audio_tick_dspp_frames(1);
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_TRUE(signalled(*ending)) << "the pair on the completed channel";
    EXPECT_EQ(rec(pairs[1].second)->delay_bound, 1) << "its second line took over";
    EXPECT_FALSE(signalled(*playing)) << "the pair on the other channel plays on";
    EXPECT_EQ(rec(pairs[0].first)->delay_bound, 1);
    EXPECT_EQ(rec(pairs[0].first)->attach_link, pairs[0].second);
}

// Delay lines link only on the same FIFO: a line on another FIFO of the
// same direction is refused, and the first line keeps no link.
TEST_F(InterruptTest, DelayLinesLinkOnlyOnTheirOwnFifo) {
    audiot::DsppProgram p;
    p.code = {audiot::dasm::kSleep};
    p.resources = {{"InFIFO", DSPP_KIND_FIFO_IN, 1}, {"SecondFIFO", DSPP_KIND_FIFO_IN, 1}, {"Output", DSPP_KIND_OUTPUT, 1}};
    put_program(kTemplate, p);
    const Item inst = fifo_instrument();
    const Item first = attach(inst, delay_line(4), "InFIFO");
    const Item other = attach(inst, delay_line(8), "SecondFIFO", 1);
    const Item same = attach(inst, delay_line(8), "InFIFO", 1);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), first, other), GK_AUDIO_BAD_LINK);
    EXPECT_EQ(rec(first)->attach_link, 0u);
    EXPECT_EQ(m2_guest_audio_link_attachments(ctx(), first, same), 0u);
    EXPECT_EQ(rec(first)->attach_link, same);
}

// The service raises the DSP's timer interrupt (and enables it) only for a
// due armed cue: a cue that is not armed raises nothing.
TEST_F(InterruptTest, OnlyADueArmedCueRaisesTheTimerInterrupt) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    ASSERT_NE(cue(), 0u);  // made, never armed
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim_of(inst)) & 0x100u, 0u);

    std::atomic<uint32_t> rc{1};
    std::atomic<bool> armed{false};
    const Item task = spawn([&] {
        const Item mine = gk_CreateItem(GK_CTYPE_CUE, 0);
        const uint32_t mask = gk_live_item(mine) ? gk_live_item(mine)->cue_signal : 0;
        rc = m2_guest_audio_signal_at_audio_time(ctx(), 0, mine, 0);
        armed = true;
        if (mask) m2k_wait_signal(k_, mask);
    });
    ASSERT_TRUE(gkt::wait_until([&] { return armed.load(); }, 5000));
    ASSERT_EQ(rc.load(), 0u);
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_NE(dspp_sim_dma_main_interrupt_enable(sim_of(inst)) & 0x100u, 0u);
    EXPECT_TRUE(gkt::wait_until([&] { return ended(task); }, 5000));
}

TEST_F(InterruptTest, ARaisedTriggerSignalsItsCueAtTheNextDispatch) {
    Owner* once = cue_owner();
    Owner* stays = cue_owner();
    ASSERT_TRUE(once && stays);
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    const uint32_t n = gk_dsp_find_resource(sim_of(inst), "Trigger")->address;
    ASSERT_EQ(m2_guest_audio_arm_trigger_named(ctx(), inst, 0, once->cue, 0), 0u);
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 9, stays->cue, 2), 0u);

    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), n), 0u);
    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 9), 0u);
    EXPECT_FALSE(signalled(*once)) << "nothing before the frame";
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*once) && signalled(*stays); }, 2000));
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << 9) << "fired once, unless armed to stay";
    const uint32_t enabled = dspp_sim_dma_main_interrupt_enable(sim_of(inst));
    EXPECT_EQ(enabled & (1u << (16 + n)), 0u);
    EXPECT_NE(enabled & (1u << 25), 0u) << "the staying trigger is enabled again";
}

// A trigger armed to stay whose cue has gone is disarmed when it fires.
TEST_F(InterruptTest, AStayingTriggerWhoseCueIsGoneIsDisarmedWhenItFires) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    const Item gone = cue();
    ASSERT_NE(gone, 0u);
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 9, gone, 2), 0u);
    ASSERT_EQ(gk_DeleteItem(gone), 0u);
    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 9), 0u);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 0u);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim_of(inst)) & (1u << 25), 0u) << "not enabled again";
}

// The first and the last trigger, each raised alone: the pending word is
// then a single bit at either end.
TEST_F(InterruptTest, TheFirstAndLastTriggerFireAlone) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    for (const uint32_t n : {0u, DSPP_TRIGGERS - 1u}) {
        SCOPED_TRACE(n);
        Owner* owner = cue_owner();
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), n, owner->cue, 0), 0u);
        ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), n), 0u);
        m2_guest_audio_tick_dspp_frames(1);
        EXPECT_TRUE(gkt::wait_until([&] { return signalled(*owner); }, 2000));
        EXPECT_EQ(g_gk.audio.trigger_armed_mask, 0u) << "a trigger armed once is disarmed when it fires";
        EXPECT_EQ(dspp_sim_dma_register_read(sim_of(inst), 0x64000u) >> 16, 0u) << "its interrupt is cleared";
    }
}

// A trigger that fires once and is disarmed leaves its neighbour armed: the
// next trigger up still fires when raised later.
TEST_F(InterruptTest, AFiredTriggerLeavesTheNextOneArmed) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    Owner* first = cue_owner();
    Owner* next = cue_owner();
    ASSERT_TRUE(first && next);
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 3, first->cue, 0), 0u);
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 4, next->cue, 0), 0u);
    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 3), 0u);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_TRUE(signalled(*first));
    EXPECT_NE(dspp_sim_dma_main_interrupt_enable(sim_of(inst)) & (1u << (16 + 4)), 0u);
    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 4), 0u);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_TRUE(signalled(*next));
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 0u);
}

// A cue on its task's signal bit 0 is signalled like any other, by a
// trigger armed to fire once and by one armed to stay.
TEST_F(InterruptTest, ATriggerSignalsACueOnSignalBitZero) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    for (const uint32_t flags : {0u, 2u}) {
        SCOPED_TRACE(flags);
        Owner* owner = cue_owner(true);
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(owner->mask.load(), 1u) << "the cue holds bit 0";
        ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 3, owner->cue, flags), 0u);
        ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 3), 0u);
        m2_guest_audio_tick_dspp_frames(1);  // the frame's dispatch signals before it returns
        EXPECT_TRUE(signalled(*owner));
        EXPECT_EQ(g_gk.audio.trigger_armed_mask, flags ? 1u << 3 : 0u) << "armed to stay keeps it armed";
    }
}

// A trigger raised before it is armed stays pending: arming with flag 1
// forgets that raise, arming without it lets the raise fire at the next frame.
TEST_F(InterruptTest, ArmingWithFlagOneForgetsARaiseBeforeIt) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    for (const uint32_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        Owner* owner = cue_owner();
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 6), 0u);
        ASSERT_EQ(dspp_sim_dma_register_read(sim_of(inst), 0x64000u) >> 16, 1u << 6) << "pending, not armed";
        ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 6, owner->cue, flags), 0u);
        EXPECT_EQ(dspp_sim_dma_register_read(sim_of(inst), 0x64000u) >> 16, flags ? 0u : 1u << 6);
        m2_guest_audio_tick_dspp_frames(1);
        EXPECT_EQ(signalled(*owner), flags == 0);
        EXPECT_EQ(g_gk.audio.trigger_armed_mask, flags ? 1u << 6 : 0u);
        ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 6, 0, 0), 0u);
    }
}

// An instrument whose named trigger is the last one, 15 (the first fifteen
// taken before it was made), arms it by name and fires its cue.
TEST_F(InterruptTest, TheLastTriggerArmsByName) {
    DsppSimSpace* space = gk_audio_shared_space();
    ASSERT_NE(space, nullptr);
    std::vector<uint32_t> marked;
    for (uint32_t n = 0; n + 1 < DSPP_TRIGGERS; ++n)
        if (!space->trigger_used[n]) space->trigger_used[n] = 1, marked.push_back(n);
    const Item inst = fifo_instrument();
    const uint32_t started = start(inst);
    for (const uint32_t n : marked) space->trigger_used[n] = 0;
    ASSERT_EQ(started, 0u);
    ASSERT_EQ(gk_dsp_find_resource(sim_of(inst), "Trigger")->address, 15u);
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(m2_guest_audio_arm_trigger_named(ctx(), inst, 0, owner->cue, 0), 0u);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << 15);
    ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), 15), 0u);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_TRUE(gkt::wait_until([&] { return signalled(*owner); }, 2000));
}

// Arming takes flags 0 to 3 and triggers 0 to 15, by number or by name; a
// refusal arms nothing.
TEST_F(InterruptTest, ArmingTakesFlagsUpToThreeAndTriggersUpToFifteen) {
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    const Item c = cue();
    ASSERT_NE(c, 0u);
    const struct {
        uint32_t trigger, flags, rc;
    } cases[] = {{16, 0, GK_AUDIO_OUT_OF_RANGE}, {0, 4, GK_AUDIO_OUT_OF_RANGE}, {15, 3, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.trigger * 10 + k.flags);
        const uint32_t before = g_gk.audio.trigger_armed_mask;
        EXPECT_EQ(m2_guest_audio_arm_trigger(ctx(), k.trigger, c, k.flags), k.rc);
        EXPECT_EQ(g_gk.audio.trigger_armed_mask, k.rc ? before : before | (1u << k.trigger));
    }
    EXPECT_EQ(m2_guest_audio_arm_trigger_named(ctx(), inst, 0, c, 4), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(m2_guest_audio_arm_trigger_named(ctx(), inst, 0, c, 3), 0u);
    for (const Item not_instrument : {Item{0}, c})
        EXPECT_EQ(m2_guest_audio_arm_trigger_named(ctx(), not_instrument, 0, c, 0), GK_AUDIO_BAD_ITEM);
    // A cue that is no cue item is refused before the flags are looked at,
    // and arms nothing.
    const uint32_t before = g_gk.audio.trigger_armed_mask;
    for (const uint32_t flags : {0u, 4u})
        EXPECT_EQ(m2_guest_audio_arm_trigger_named(ctx(), inst, 0, inst, flags), GK_AUDIO_BAD_ITEM) << flags;
    for (const Item not_cue : {inst, Item{0x1234}})
        EXPECT_EQ(m2_guest_audio_arm_trigger(ctx(), 3, not_cue, 0), GK_AUDIO_BAD_ITEM) << not_cue;
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, before);
    EXPECT_EQ(g_gk.audio.trigger_cue_items[3], 0u);
}

}  // namespace
