// Knobs and probes: SetKnobPart stores a part's value with a fresh serial,
// writes it into the instrument's DSP code as a data word of the knob's
// signal type, and mirrors "SampleRate" and "Amplitude" of sampler
// instruments onto their host voices and streams; ReadKnobPart reads the
// stored value back; ReadProbePart reads an output of a DSP instrument's
// code or of a mixer or patch node. All run under the audio-graph lock.
#include <bit>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_mixer_graph.h"
#include "audio/folio/audio_samples.h"
#include "runtime/guest_memory.h"

namespace {

using tessel::audio::InstrumentState;

// The process-wide count of knob writes; a part's serial says which of two
// knobs of one name was set last.
uint64_t g_knob_serial = 0;

uint64_t next_serial() {
    if (++g_knob_serial == 0) g_knob_serial = 1;
    return g_knob_serial;
}

bool result_address_ok(uint32_t at) { return at >= 1 && at <= 0x0FFFFFFCu; }

// Whether the instrument's live template name begins with "sampler_" (any case).
bool sampler_template(const GuestItemRecord& inst) {
    const GuestItemRecord* t = gk_audio_item(inst.template_item, GK_CTYPE_TEMPLATE);
    if (!t) return false;
    static constexpr char kPrefix[] = "sampler_";
    for (uint32_t i = 0; i + 1 < sizeof(kPrefix); ++i) {
        char ch = t->name[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != kPrefix[i]) return false;
    }
    return true;
}

// Part 0 of a sampler's "SampleRate" or "Amplitude" also drives its host voices.
void mirror_to_sampler(GuestItemRecord& inst, Item item, const char* knob, float value) {
    if (!sampler_template(inst)) return;
    const bool rate = gk_audio_name_equal(knob, "SampleRate") != 0;
    const bool amplitude = !rate && gk_audio_name_equal(knob, "Amplitude") != 0;
    if (!rate && !amplitude) return;
    InstrumentState& st = tessel::audio::item_state(inst).instrument;
    if (rate) {
        st.rate = value;
        st.param_flags |= 2;
    } else {
        st.amplitude = value;
        st.param_flags |= 1;
    }
    if (inst.voices_active && inst.voice_mask) gk_sampler_refresh_voice_params(&inst);
    if (amplitude) tessel::audio::host_audio().set_stream_gain(item, value);
}

// The probe's value on a started, unpaused mixer or patch node, else 0.0.
float node_probe(GuestItemRecord& inst, Item item, const char* name, int32_t part) {
    if (!inst.voices_active || tessel::audio::instrument_paused(inst)) return 0.0f;
    auto& m = tessel::audio::g_mix;
    tessel::audio::mix_rebuild_rule();
    tessel::audio::advance_serial();
    gk_mixnode_compute(&inst, item, 0);
    const uint32_t slot = static_cast<uint32_t>(&inst - g_gk.items);
    const int32_t index = gk_mixnode_output_index(&inst, m.kind[slot], name, part);
    if (index < 0 || index >= m.out_count[slot]) return 0.0f;
    return static_cast<float>(m.out[slot][index]) / 32768.0f;
}

}  // namespace

extern "C" {

uint32_t m2_guest_audio_set_knob_part(PPCContext* ctx, Item knob, int32_t part, float value) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    GuestItemRecord* k = gk_audio_item(knob, GK_CTYPE_KNOB);
    GuestItemRecord* inst = k ? gk_audio_item(k->knob_instrument, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!inst) return GK_AUDIO_BAD_ITEM;
    if (part < 0 || static_cast<uint32_t>(part) >= k->knob_parts || part >= 256) return GK_AUDIO_OUT_OF_RANGE;
    k->knob_values[part] = value;
    k->knob_set[part] = 1;
    tessel::audio::item_state(*k).knob_serials[part] = next_serial();
    gk_dsp_poke_knob(inst, k->knob_instrument, k->name, static_cast<uint32_t>(part), value);
    if (part == 0) mirror_to_sampler(*inst, k->knob_instrument, k->name, value);
    return 0;
}

uint32_t m2_guest_audio_read_knob_part(PPCContext* ctx, Item knob, int32_t part, uint32_t result) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* k = gk_audio_item(knob, GK_CTYPE_KNOB);
    if (!k || !gk_audio_item(k->knob_instrument, GK_CTYPE_INSTRUMENT)) return GK_AUDIO_BAD_ITEM;
    if (part < 0 || static_cast<uint32_t>(part) >= k->knob_parts || part >= 256) return GK_AUDIO_OUT_OF_RANGE;
    if (!result_address_ok(result)) return GK_AUDIO_BAD_OUTPUT;
    if (!k->knob_set[part]) return GK_AUDIO_UNSUPPORTED;
    wr32(ctx, result, std::bit_cast<uint32_t>(k->knob_values[part]));
    return 0;
}

uint32_t m2_guest_audio_read_probe_part(PPCContext* ctx, Item probe, int32_t part, uint32_t result) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* p = gk_audio_item(probe, GK_CTYPE_PROBE);
    GuestItemRecord* inst = p ? gk_audio_item(p->probe_instrument, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!inst) return GK_AUDIO_BAD_ITEM;
    if (part < 0 || static_cast<uint32_t>(part) >= p->probe_parts) return GK_AUDIO_OUT_OF_RANGE;
    if (!result_address_ok(result)) return GK_AUDIO_BAD_OUTPUT;
    float value = 0.0f;
    if (gk_mixnode_kind_of(inst->template_item) == 0) {
        const auto* sim = static_cast<const DsppSim*>(inst->dspp_handle);
        if (!sim) return GK_AUDIO_UNSUPPORTED;
        if (inst->voices_active && !tessel::audio::instrument_paused(*inst)) {
            const DsppResource* r = gk_dsp_find_resource(sim, p->name);
            if (!r || r->address == DSPP_NO_ADDRESS || static_cast<uint32_t>(part) >= r->count)
                return GK_AUDIO_UNSUPPORTED;
            value = static_cast<float>(static_cast<int16_t>(dspp_sim_peek_data(sim, r->address + part))) / 32768.0f;
        }
    } else {
        value = node_probe(*inst, p->probe_instrument, p->name, part);
    }
    wr32(ctx, result, std::bit_cast<uint32_t>(value));
    return 0;
}

}  // extern "C"
