// The timer service's interrupt side: triggers fired by the fast-interrupt
// dispatch (re-armed or disarmed), DMA completions of delay lines served by
// the daemon (the linked line promoted onto the channel, the cue signalled,
// the instrument stopped when the attachment asks), and ended delay lines
// let go of their channel.
#include "audio/folio/audio_item_state.h"
#include "tests/audio/folio/audio_cue_tasks.h"
#include "tests/audio/folio/audio_fifo_fixture.h"

namespace {

class ServiceTest : public audiot::CueTasks<audiot::FifoTest> {
protected:
    const tessel::audio::AttachmentState& delay(Item a) { return tessel::audio::item_state(*rec(a)).attachment; }
    // The DSPP reports the channel's DMA done, as after the line's last frame.
    void complete_channel(uint32_t ch) {
        g_gk.audio.dma_channel_mask |= 1u << ch;
        g_gk.audio.interrupt_word |= 1u;
    }
};

TEST_F(ServiceTest, TriggersSignalTheirCuesAndStayArmedOnlyWhenAsked) {
    Owner* stays = cue_owner();
    Owner* once = cue_owner();
    ASSERT_TRUE(stays && once);
    const Item inst = fifo_instrument();
    ASSERT_EQ(start(inst), 0u);
    DsppSim* sim = sim_of(inst);
    const uint32_t n = gk_dsp_find_resource(sim, "Trigger")->address;
    ASSERT_LE(n, 15u);
    ASSERT_NE(n, 9u);
    ASSERT_EQ(gk_arm_trigger_number(n, stays->cue, 2, inst), 0u);
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 9, once->cue, 0), 0u);
    EXPECT_EQ(gk_arm_trigger_number(16, once->cue, 0, inst), GK_AUDIO_OUT_OF_RANGE) << "triggers 0 to 15";
    EXPECT_EQ(m2_guest_audio_raise_trigger(ctx(), 16), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(m2_guest_audio_raise_trigger(nullptr, 9), GK_AUDIO_BAD_ITEM);
    const Item gone = cue();
    ASSERT_EQ(m2_guest_audio_arm_trigger(ctx(), 5, gone, 0), 0u);
    gk_DeleteItem(gone);

    for (uint32_t t : {n, 9u, 5u}) ASSERT_EQ(m2_guest_audio_raise_trigger(ctx(), t), 0u);
    m2_guest_audio_tick_dspp_frames(1);  // the fast-interrupt dispatch follows every frame

    EXPECT_TRUE(signalled(*stays));
    EXPECT_TRUE(signalled(*once));
    const uint32_t enabled = dspp_sim_dma_main_interrupt_enable(sim);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << n) << "only the re-arming trigger stays";
    EXPECT_NE(enabled & (1u << (16 + n)), 0u) << "its interrupt is enabled again";
    EXPECT_EQ(enabled & ((1u << 25) | (1u << 21)), 0u);
    EXPECT_EQ(g_gk.audio.trigger_cue_items[9], 0u);
    EXPECT_EQ(g_gk.audio.trigger_cue_items[5], 0u) << "a dead cue's trigger is cleared too";
    EXPECT_EQ(dspp_sim_dma_main_interrupt(sim) & 0xFFFF0000u, 0u) << "the fired triggers' pending bits are cleared";
    EXPECT_EQ(g_gk.audio.interrupt_word & 4u, 0u) << "no dispatch in progress";
}

TEST_F(ServiceTest, DaemonPromotesTheLinkedDelayLine) {
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    const Item inst = fifo_instrument();
    const Item first = attach(inst, delay_line(8), "InFIFO");
    const Item next = attach(inst, delay_line(16), "InFIFO", 1, 2);  // started by the promotion only
    ASSERT_EQ(m2_guest_audio_link_attachments(ctx(), first, next), 0u);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), first, owner->cue, -2), 0u);
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(rec(first)->delay_bound, 1);
    ASSERT_EQ(rec(next)->delay_bound, 0);
    const uint32_t ch = channel_of(inst, "InFIFO");

    complete_channel(ch);
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_EQ(g_gk.audio.interrupt_word & 1u, 0u);
    EXPECT_EQ(g_gk.audio.dma_channel_mask, 0u);
    EXPECT_EQ(rec(first)->delay_bound, 0) << "the channel moved on";
    EXPECT_EQ(rec(next)->delay_bound, 1);
    EXPECT_EQ(delay(next).delay_channel, ch);
    EXPECT_EQ(delay(next).delay_instance, sim_of(inst));
    EXPECT_EQ(delay(first).delay_instance, nullptr) << "the line that ended holds no instance";
    EXPECT_EQ(delay(first).delay_channel, 0u);
    EXPECT_TRUE(dspp_sim_dma_delay_line_attached(sim_of(inst), ch));
    EXPECT_TRUE(signalled(*owner));

    // A link that cannot take the channel over is dropped.
    const Item elsewhere = attach(inst, delay_line(8), "OutFIFO", 1);
    rec(next)->attach_link = elsewhere;
    complete_channel(ch);
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_EQ(rec(next)->attach_link, 0u);
    EXPECT_EQ(rec(next)->delay_bound, 1);
    EXPECT_EQ(rec(elsewhere)->delay_bound, 0);
}

TEST_F(ServiceTest, DaemonStopsTheInstrumentWhenTheAttachmentAsks) {
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    const Item inst = fifo_instrument();
    const Item a = attach(inst, delay_line(8), "InFIFO", 2);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, owner->cue, -2), 0u);
    ASSERT_EQ(start(inst), 0u);
    const uint32_t ch = channel_of(inst, "InFIFO");
    g_gk.audio.dma_channel_mask |= 1u << ch;  // without the DMA interrupt the daemon has nothing to serve
    gk_audio_daemon_dma_signal();
    EXPECT_EQ(rec(inst)->voices_active, 1);
    EXPECT_EQ(g_gk.audio.dma_channel_mask, 1u << ch);
    EXPECT_FALSE(signalled(*owner));
    complete_channel(ch);
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_EQ(rec(inst)->voices_active, 0);
    EXPECT_EQ(rec(a)->delay_bound, 0) << "the stop unbinds its delay lines";
    EXPECT_TRUE(signalled(*owner));
}

TEST_F(ServiceTest, EndedDelayLinesLetGoOfTheirChannel) {
    const Item inst = fifo_instrument();
    const Item a = attach(inst, delay_line(8), "InFIFO");
    ASSERT_EQ(start(inst), 0u);
    const uint32_t ch = channel_of(inst, "InFIFO");
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_EQ(rec(a)->delay_bound, 1) << "still running";
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim_of(inst), ch), 0);
    ASSERT_GT(sim_of(inst)->m->fifos[ch].count, 0u) << "the DMA filled the FIFO ahead";
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_EQ(rec(a)->delay_bound, 1) << "stopped, but its FIFO still holds data";
    // The DSP code reads the rest.
    for (int i = 0; i < 8 && sim_of(inst)->m->fifos[ch].count; ++i) tessel::dspp::dspp_fifo_read_dspi(sim_of(inst), ch);
    ASSERT_EQ(sim_of(inst)->m->fifos[ch].count, 0u);
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_EQ(rec(a)->delay_bound, 0);
    EXPECT_FALSE(dspp_sim_dma_delay_line_attached(sim_of(inst), ch));
}

// A numeric descriptor's count consumed by the DSP program wakes the monitor
// of the attachment on that FIFO at the next timer pass, not one value
// earlier, and not the monitor of an attachment on another FIFO.
TEST_F(ServiceTest, ConsumedNumericCountSignalsTheFifosAttachment) {
    Owner* on_fifo = cue_owner();
    Owner* other_fifo = cue_owner();
    ASSERT_TRUE(on_fifo && other_fifo);
    const Item inst = fifo_instrument();
    const Item a = attach(inst, delay_line(8), "InFIFO", 1);
    const Item b = attach(inst, delay_line(8), "OutFIFO", 1);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), a, on_fifo->cue, -2), 0u);
    ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), b, other_fifo->cue, -2), 0u);
    const uint32_t in_name = guest_string("InFIFO");
    ASSERT_EQ(m2_guest_audio_attach_numeric_descriptor(ctx(), inst, in_name, 0x100, 2, 0, 0, 0), 0u);
    constexpr uint32_t kValues = 0x32000;
    g_.poke16(kValues, 0x1111);
    g_.poke16(kValues + 2, 0x2222);
    ASSERT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, kValues, 2), 0u);
    const uint32_t ch = channel_of(inst, "InFIFO");

    EXPECT_EQ(tessel::dspp::dspp_fifo_read_dspi(sim_of(inst), ch), 0x1111);
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_FALSE(signalled(*on_fifo)) << "one value short of the count";
    EXPECT_EQ(tessel::dspp::dspp_fifo_read_dspi(sim_of(inst), ch), 0x2222);
    m2_guest_audio_pump_timers_for_tick(0);
    EXPECT_TRUE(signalled(*on_fifo));
    EXPECT_FALSE(signalled(*other_fifo));
}

}  // namespace
