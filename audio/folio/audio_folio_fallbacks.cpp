// Do-nothing stand-ins for the audio folio until it is built: what creating,
// deleting and resetting items and the selector path use of it. Each is weak;
// the audio folio's units replace them. Without the folio an item holds no
// audio resources, so releases do nothing and configurations accept what
// they are given.
#include <cctype>
#include <cstdint>
#include <mutex>

#include "host/host_services.h"
#include "kernel/os/gk_state.h"
#include "kernel/os/gk_tags.h"

#define TESSEL_WEAK __attribute__((weak))

namespace {

bool ascii_equal_ci(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

std::recursive_mutex& audio_graph_lock() {
    static std::recursive_mutex m;
    return m;
}

std::mutex& audio_timer_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

extern "C" {

// Declared here until the audio folio publishes its header.
uint32_t m2_audio_dispatch_c(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
uint32_t recomp_call_audiopatch_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

// ---- locks, clock and resets -------------------------------------------------------
TESSEL_WEAK void m2_audio_graph_lock(void) { audio_graph_lock().lock(); }
TESSEL_WEAK void m2_audio_graph_unlock(void) { audio_graph_lock().unlock(); }
TESSEL_WEAK void m2_audio_timer_lock(void) { audio_timer_lock().lock(); }
TESSEL_WEAK void m2_audio_timer_unlock(void) { audio_timer_lock().unlock(); }
TESSEL_WEAK void m2_audio_graph_lock_diag_dump(void) {}
// Without the folio no instrument is started, so there is no instance to poke.
TESSEL_WEAK void* gk_any_started_dsp_sim(void) { return nullptr; }
TESSEL_WEAK void gk_dsp_sim_poke_dma(void*) {}
TESSEL_WEAK void m2_audio_clock_reset(void) {}
TESSEL_WEAK void m2_guest_audio_pump_timers_for_tick(uint32_t) {}
// Without the folio there is no DSPP to pump: the audio worker idles.
TESSEL_WEAK int32_t m2_guest_audio_pump_dspp_output(void) { return 0; }
TESSEL_WEAK void m2_guest_audio_set_async_dspp(int32_t) {}
TESSEL_WEAK void gk_audio_destroy_item_state(GuestItemRecord*) {}
TESSEL_WEAK void gk_audio_destroy_shared_space(void) {}
TESSEL_WEAK void gk_audio_patch_reset(void) {}

// ---- selector dispatch: without the folio its selectors serve nothing (r3 = 0) ------
TESSEL_WEAK uint32_t m2_audio_dispatch_c(PPCContext*, uint32_t, uint32_t) { return 0; }
TESSEL_WEAK uint32_t recomp_call_audiopatch_dispatch(PPCContext*, uint32_t, uint32_t) { return 0; }

// ---- audio folio -------------------------------------------------------------------
// Without the audio folio's field table only the sample rate (tag 79, float
// bits) is taken, so the rate bounds of item creation still hold.
TESSEL_WEAK void gk_sample_field_apply(GkSampleStage* stage, uint32_t tag, uint32_t value) {
    if (stage && tag == 79) {
        float rate;
        static_assert(sizeof(rate) == sizeof(value));
        __builtin_memcpy(&rate, &value, sizeof(rate));
        stage->sample_rate = rate;
    }
}
TESSEL_WEAK int32_t gk_configure_sample_item(PPCContext*, GuestItemRecord*, Item, GkSampleStage*, int) {
    return 0;
}
TESSEL_WEAK uint32_t gk_configure_envelope_item(PPCContext*, GuestItemRecord*, const M2kTag*, uint32_t,
                                                          uint32_t) {
    return 0;
}
TESSEL_WEAK uint32_t gk_propagate_template_attachments(Item, Item) { return 0; }

TESSEL_WEAK int gk_audio_name_equal(const char* a, const char* b) {
    if (!a || !b) return 0;
    for (uint32_t i = 0; i < GK_NAME_MAX; ++i) {
        if (!ascii_equal_ci(a[i], b[i])) return 0;
        if (a[i] == '\0') return 1;
    }
    return 0;
}

// Without the DSP catalog and the patch table only a mixer template's ports
// are known: inputs in bits 24-31 of the mixer spec, outputs in bits 16-23,
// flags in bits 0-15.
TESSEL_WEAK uint32_t gk_find_audio_port(const GuestItemRecord* instrument, const char* name,
                                                  uint32_t* out_kind, uint32_t* out_parts) {
    if (!instrument || !name || instrument->content_type != GK_CTYPE_INSTRUMENT) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* t = gk_live_item(instrument->template_item);
    if (!t || t->content_type != GK_CTYPE_TEMPLATE) return GK_AUDIO_BAD_ITEM;
    if (t->patch_number != 0 || t->mixer_spec == 0) return GK_AUDIO_BAD_PORT;
    const uint32_t inputs = t->mixer_spec >> 24, outputs = (t->mixer_spec >> 16) & 0xFF, flags = t->mixer_spec & 0xFFFF;
    uint32_t kind = 0, parts = 0;
    if (gk_audio_name_equal(name, "Input")) {
        kind = 3, parts = inputs;
    } else if (gk_audio_name_equal(name, "Gain")) {
        kind = 1, parts = inputs * outputs;
    } else if ((flags & 1) && gk_audio_name_equal(name, "Amplitude")) {
        kind = 1, parts = 1;
    } else if (!(flags & 2) && gk_audio_name_equal(name, "Output")) {
        kind = 4, parts = outputs;
    } else if ((flags & 2) && gk_audio_name_equal(name, "gMixer")) {
        kind = 2, parts = outputs;
    } else {
        return GK_AUDIO_BAD_PORT;
    }
    if (out_kind) *out_kind = kind;
    if (out_parts) *out_parts = parts;
    return 0;
}

TESSEL_WEAK void gk_log_audio_calcrate(Item, const char*, uint32_t, uint32_t) {}
TESSEL_WEAK int gk_audio_patch_knob_default(uint32_t, const char*, float*) { return 0; }
TESSEL_WEAK void gk_audio_patch_release(uint32_t) {}
TESSEL_WEAK void gk_unbind_delay_attachment(GuestItemRecord*) {}
TESSEL_WEAK int gk_audio_voice_drain(GuestItemRecord*, uint32_t) { return 0; }
TESSEL_WEAK int gk_voice_owned_sid(const GuestItemRecord*, uint32_t) { return 0; }
TESSEL_WEAK void gk_audio_voice_stop(uint32_t) {}
TESSEL_WEAK void gk_voice_partition_refresh(void) {}
TESSEL_WEAK void gk_audio_disconnect_connection_input(const GkInstrumentConnection*, GuestItemRecord*) {}
TESSEL_WEAK void gk_audio_release_mix_reservations(Item) {}
TESSEL_WEAK void gk_audio_destroy_delay_line(GuestItemRecord*) {}

}  // extern "C"
