// DSP triggers: the sixteen software interrupts a DSP program can raise.
// Arming one records the cue it signals, its owning instrument and whether it
// stays armed after firing, and enables the trigger's interrupt (bit 16 + n
// of the interrupt-enable register) in the shared simulation. The fast-
// interrupt dispatch reads the table from the DSPP pump, so the table is
// changed under the audio timer lock (inside the audio-graph lock).
#include "audio/folio/audio_clock.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_mixer_graph.h"
#include "kernel/os/gk_tags.h"

namespace {

using tessel::audio::TimerLock;

constexpr uint32_t kTriggers = 16;
// The set and clear registers act only on the bits written as 1, so one trigger can be changed
// without reading the others first.
constexpr uint32_t kIntClear = 0x64004;
constexpr uint32_t kIntEnableSet = 0x64008;
constexpr uint32_t kIntEnableClear = 0x6400C;
constexpr uint32_t kSoftwareInterrupt = 998;

DsppSim* first_started() { return static_cast<DsppSim*>(gk_any_started_dsp_sim()); }

}  // namespace

extern "C" {

uint32_t gk_arm_trigger_number(uint32_t n, Item cue, uint32_t flags, Item owner) {
    if (n >= kTriggers) return GK_AUDIO_OUT_OF_RANGE;
    TimerLock lock;
    GkAudioWords& w = g_gk.audio;
    const uint32_t bit = 1u << n;
    // May be null. The table is still updated then, and only the register writes are left out.
    DsppSim* sim = first_started();
    // A cue of 0 disarms the trigger; the flags and owner are ignored.
    if (cue == 0) {
        w.trigger_cues[n] = 0;
        w.trigger_cue_items[n] = 0;
        w.trigger_stay_armed[n] = 0;
        w.trigger_armed_mask &= ~bit;
        if (sim) dspp_sim_dma_register_write(sim, kIntEnableClear, bit << 16);
        return 0;
    }
    if (!gk_audio_item(cue, GK_CTYPE_CUE)) return GK_AUDIO_BAD_ITEM;
    // Flag 1 drops a request raised before arming. It has to be cleared before the enable below,
    // or the old request could fire the new cue at once.
    if ((flags & 1) && sim) dspp_sim_dma_register_write(sim, kIntClear, bit << 16);
    w.trigger_armed_mask |= bit;
    w.trigger_cue_items[n] = cue;
    // Holds the owning instrument, or 0 when the trigger was armed by number; the cue itself is in
    // trigger_cue_items.
    w.trigger_cues[n] = owner;
    // Stored as 0 or 2, so test it for non-zero and not for 1.
    w.trigger_stay_armed[n] = static_cast<uint8_t>(flags & 2);
    if (sim) dspp_sim_dma_register_write(sim, kIntEnableSet, bit << 16);
    return 0;
}

// Turns the given triggers' interrupts off: mask 0x8 writes 0x80000 to the enable-clear register.
// It takes no lock, and fire_triggers calls it with the timer lock already held.
void gk_trigger_interrupt_enable(uint32_t mask) {
    if (DsppSim* sim = first_started()) dspp_sim_dma_register_write(sim, kIntEnableClear, (mask & 0xFFFFu) << 16);
}

void gk_dsp_sim_poke_dma(void* sim) {
    // An armed mask of 0x0003 gives 0xFFFC, so triggers 2 to 15 are disabled and the armed two are
    // left as they are.
    const uint32_t unarmed = ~g_gk.audio.trigger_armed_mask & 0xFFFFu;
    if (sim && unarmed) dspp_sim_dma_register_write(static_cast<DsppSim*>(sim), kIntEnableClear, unarmed << 16);
}

uint32_t m2_guest_audio_arm_trigger_named(PPCContext* ctx, Item instrument, uint32_t name, Item cue,
                                          uint32_t flags) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    GuestItemRecord* inst = gk_audio_item(instrument, GK_CTYPE_INSTRUMENT);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    // The default that is looked up when the caller passes no name.
    char trigger[GK_NAME_MAX] = "Trigger";
    if (name != 0 && !tessel::gk::copy_guest_name(ctx, name, trigger)) return GK_AUDIO_BAD_ADDRESS;
    if (cue != 0 && !gk_audio_item(cue, GK_CTYPE_CUE)) return GK_AUDIO_BAD_ITEM;
    if (flags > 3) return GK_AUDIO_OUT_OF_RANGE;
    const auto* sim = static_cast<const DsppSim*>(inst->dspp_handle);
    // Arming by name needs an instrument with active voices and an instance, because the name is
    // resolved in that instance's resources.
    if (!inst->voices_active || !sim) return GK_AUDIO_UNSUPPORTED;
    const DsppResource* r = gk_dsp_find_resource(sim, trigger);
    if (!r || r->kind != DSPP_KIND_TRIGGER) return GK_AUDIO_BAD_PORT;
    // The resource's address serves as the trigger number, so it must fit the table of sixteen.
    if (r->address > 15) return GK_AUDIO_OUT_OF_RANGE;
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    return gk_arm_trigger_number(r->address, cue, flags, instrument);
}

uint32_t m2_guest_audio_arm_trigger(PPCContext* ctx, uint32_t trigger, Item cue, uint32_t flags) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    if (flags > 3 || trigger >= kTriggers) return GK_AUDIO_OUT_OF_RANGE;
    return gk_arm_trigger_number(trigger, cue, flags, 0);
}

uint32_t m2_guest_audio_raise_trigger(PPCContext* ctx, uint32_t trigger) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    if (trigger >= kTriggers) return GK_AUDIO_OUT_OF_RANGE;
    DsppSim* sim = first_started();
    if (!sim) return GK_AUDIO_BAD_ITEM;
    // The range check above keeps the shift within 16 bits; trigger 15 writes 0x8000.
    dspp_sim_dspi_write(sim, kSoftwareInterrupt, static_cast<uint16_t>(1u << trigger));
    return 0;
}

void m2_guest_audio_read_resident_mix(uint64_t* out) {
    if (!out) return;
    // The first value goes in the low half and the second in the high half. Each is made unsigned
    // before widening, or a first value of -1 would fill the high half with ones.
    const int32_t pair[2] = {tessel::audio::g_mix.gmixer[0], tessel::audio::g_mix.gmixer[1]};
    *out = uint64_t{static_cast<uint32_t>(pair[0])} | (uint64_t{static_cast<uint32_t>(pair[1])} << 32);
}

}  // extern "C"
