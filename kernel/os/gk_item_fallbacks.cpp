// Link-time defaults for the audio, graphics, display, font and MPEG services
// that creating and deleting items use. Each is weak: the owning subsystem's
// definition replaces it wherever one is linked in. Without those
// subsystems an item holds no audio, graphics or font resources, so the
// releases do nothing and the configurations accept what they are given.
#include <cctype>
#include <cstdlib>

#include "kernel/os/gk_tags.h"

namespace {

bool ascii_equal_ci(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

extern "C" {

// ---- audio folio -------------------------------------------------------------------
// Without the audio folio's field table only the sample rate (tag 79, float
// bits) is taken, so the rate bounds of item creation still hold.
__attribute__((weak)) void gk_sample_field_apply(GkSampleStage* stage, uint32_t tag, uint32_t value) {
    if (stage && tag == 79) {
        float rate;
        static_assert(sizeof(rate) == sizeof(value));
        __builtin_memcpy(&rate, &value, sizeof(rate));
        stage->sample_rate = rate;
    }
}
__attribute__((weak)) int32_t gk_configure_sample_item(PPCContext*, GuestItemRecord*, Item, GkSampleStage*, int) {
    return 0;
}
__attribute__((weak)) uint32_t gk_configure_envelope_item(PPCContext*, GuestItemRecord*, const M2kTag*, uint32_t,
                                                          uint32_t) {
    return 0;
}
__attribute__((weak)) uint32_t gk_propagate_template_attachments(Item, Item) { return 0; }

__attribute__((weak)) int gk_audio_name_equal(const char* a, const char* b) {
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
__attribute__((weak)) uint32_t gk_find_audio_port(const GuestItemRecord* instrument, const char* name,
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

__attribute__((weak)) void gk_log_audio_calcrate(Item, const char*, uint32_t, uint32_t) {}
__attribute__((weak)) int gk_audio_patch_knob_default(uint32_t, const char*, float*) { return 0; }
__attribute__((weak)) void gk_audio_patch_release(uint32_t) {}
__attribute__((weak)) void gk_unbind_delay_attachment(GuestItemRecord*) {}
__attribute__((weak)) int gk_audio_voice_drain(GuestItemRecord*, uint32_t) { return 0; }
__attribute__((weak)) int gk_voice_owned_sid(const GuestItemRecord*, uint32_t) { return 0; }
__attribute__((weak)) void gk_audio_voice_stop(uint32_t) {}
__attribute__((weak)) void gk_voice_partition_refresh(void) {}
__attribute__((weak)) void* gk_any_started_dsp_sim(void) { return nullptr; }
__attribute__((weak)) void gk_dsp_sim_poke_dma(void*) {}
__attribute__((weak)) void gk_audio_disconnect_connection_input(const GkInstrumentConnection*, GuestItemRecord*) {}
__attribute__((weak)) void gk_audio_release_mix_reservations(Item) {}
__attribute__((weak)) void gk_audio_destroy_delay_line(GuestItemRecord*) {}

// ---- graphics, display, font, MPEG ---------------------------------------------------
__attribute__((weak)) void gk_notify_graphics_state(uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void m2_display_release_view(Item) {}
__attribute__((weak)) void m2_font_release_item(Item) {}

}  // extern "C"
