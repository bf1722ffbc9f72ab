// Numeric descriptors and FIFO pushes: host operations on a DSP instrument's
// FIFO DMA channels besides delay lines. A channel can be fed from a numeric
// descriptor (three words the DMA model interprets) or by pushing 16-bit
// values straight into its FIFO; the descriptor, its consumed count and the
// armed interrupt words read back. Nothing in the folio's selector table
// reaches these; a caller holds the audio-graph lock.
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"
#include "kernel/os/gk_tags.h"
#include "runtime/guest_memory.h"

namespace {

// Each function here starts from an item and ends in a lookup or a DMA model call on one DSPP
// instance. The calls that take a FIFO address go through instrument_of, which finds the
// instrument, and resolve, which turns the name into a channel and a direction. Attaching a
// descriptor is the one call that can change the instrument itself, by applying start tags and
// creating a DSPP instance; the others work on what is already there. Out values are zeroed on
// entry, so an early error leaves zeros behind.
constexpr uint32_t kMaxPush = 8;

// A FIFO name from guest memory; address 0 asks for the single FIFO (null).
uint32_t copy_fifo_name(PPCContext* ctx, uint32_t address, char out[GK_NAME_MAX], const char** name) {
    *name = nullptr;
    if (address == 0) return 0;
    // The range is tested before the copy, and *name is set after it succeeds, so a failed copy
    // leaves *name null.
    if (address > 0x0FFFFFFFu || !tessel::gk::copy_guest_name(ctx, address, out)) return GK_AUDIO_BAD_ADDRESS;
    *name = out;
    return 0;
}

// The live instrument of a ready runtime, or null.
GuestItemRecord* instrument_of(PPCContext* ctx, Item instrument) {
    return gk_audio_runtime_ready(ctx) ? gk_audio_item(instrument, GK_CTYPE_INSTRUMENT) : nullptr;
}

// The instrument's instance and the named FIFO's channel and direction.
uint32_t resolve(PPCContext* ctx, const GuestItemRecord& inst, uint32_t fifo, DsppSim** sim, uint32_t* channel,
                 uint32_t* output) {
    *sim = static_cast<DsppSim*>(inst.dspp_handle);
    // A missing instance is reported before the FIFO name is read, so a bad name address on such
    // an instrument still gives GK_AUDIO_UNSUPPORTED.
    if (!*sim) return GK_AUDIO_UNSUPPORTED;
    char text[GK_NAME_MAX];
    const char* name = nullptr;
    if (const uint32_t rc = copy_fifo_name(ctx, fifo, text, &name)) return rc;
    return gk_resolve_fifo_channel(*sim, name, channel, output);
}

// Start tags as StartInstrument applies them.
void apply_start_tags(GuestItemRecord& inst, const GkStartTags& t) {
    tessel::audio::InstrumentState& st = tessel::audio::item_state(inst).instrument;
    // Bits 1 and 2 of param_flags record that amplitude and rate were given. Pitch and velocity
    // have no such bit: a negative value means the tag was absent, so 0 is a real value and is
    // stored.
    if (t.amplitude_given) st.amplitude = t.amplitude, st.param_flags |= 1;
    if (t.rate_given) st.rate = t.rate, st.rate_relative = t.rate_relative, st.param_flags |= 2;
    if (t.pitch >= 0) st.pitch = t.pitch;
    if (t.velocity >= 0) st.velocity = t.velocity;
}

// Turns the DMA model's attach result into a folio code. The codes -2, -3 and -4 have their own
// meaning; another nonzero value, such as -1, becomes GK_AUDIO_BAD_ITEM.
uint32_t numeric_result(int rc) {
    switch (rc) {
    case 0: return 0;
    case -2: return GK_AUDIO_OUT_OF_RANGE;
    case -3: return GK_AUDIO_BAD_VALUE;
    case -4: return GK_AUDIO_BAD_ADDRESS;
    default: return GK_AUDIO_BAD_ITEM;
    }
}

}  // namespace

extern "C" {

uint32_t m2_guest_audio_attach_numeric_descriptor(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t a,
                                                  uint32_t b, uint32_t flags, uint32_t output_allowed,
                                                  uint32_t tag_list) {
    GuestItemRecord* inst = instrument_of(ctx, instrument);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    if (tag_list != 0) {
        GkStartTags tags{};
        // The whole tag list is parsed into a local copy first, so a parse error returns before
        // apply_start_tags stores a value.
        if (const uint32_t rc = gk_parse_start_tags(ctx, instrument, tag_list, &tags)) return rc;
        apply_start_tags(*inst, tags);
    }
    // The instance is made on demand. This has to come before resolve, which refuses an instrument
    // whose dspp_handle is null.
    if (!inst->dspp_handle && gk_dsp_sim_create_for(inst, instrument) != 0) return GK_AUDIO_UNSUPPORTED;
    // An instrument with active voices is turned away here, before its channel is given a new
    // descriptor.
    if (inst->voices_active) return GK_AUDIO_NO_RECORD;
    DsppSim* sim = nullptr;
    uint32_t channel = 0, output = 0;
    if (const uint32_t rc = resolve(ctx, *inst, fifo, &sim, &channel, &output)) return rc;
    // An output FIFO is accepted when the caller passes a nonzero output_allowed; an input FIFO
    // passes either way.
    if (output && !output_allowed) return GK_AUDIO_BAD_OUTPUT;
    return numeric_result(dspp_sim_dma_attach_numeric(sim, channel, a, b, flags));
}

uint32_t m2_guest_audio_read_numeric_descriptor(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t* out_a,
                                                uint32_t* out_b, uint32_t* out_flags) {
    if (out_a) *out_a = 0;
    if (out_b) *out_b = 0;
    if (out_flags) *out_flags = 0;
    const GuestItemRecord* inst = instrument_of(ctx, instrument);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    DsppSim* sim = nullptr;
    uint32_t channel = 0, output = 0;
    if (const uint32_t rc = resolve(ctx, *inst, fifo, &sim, &channel, &output)) return rc;
    // A nonzero result becomes GK_AUDIO_BAD_ITEM here, without the finer codes of numeric_result.
    return dspp_sim_dma_numeric_descriptor(sim, channel, out_a, out_b, out_flags) == 0 ? 0 : GK_AUDIO_BAD_ITEM;
}

uint32_t m2_guest_audio_read_numeric_consumed(PPCContext* ctx, Item instrument, uint32_t fifo,
                                              uint32_t* out_consumed) {
    if (out_consumed) *out_consumed = 0;
    const GuestItemRecord* inst = instrument_of(ctx, instrument);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    DsppSim* sim = nullptr;
    uint32_t channel = 0, output = 0;
    if (const uint32_t rc = resolve(ctx, *inst, fifo, &sim, &channel, &output)) return rc;
    if (out_consumed) *out_consumed = dspp_sim_dma_numeric_consumed(sim, channel);
    return 0;
}

uint32_t m2_guest_audio_push_numeric_fifo(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t values,
                                          uint32_t count) {
    const GuestItemRecord* inst = instrument_of(ctx, instrument);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    if (!inst->dspp_handle) return GK_AUDIO_UNSUPPORTED;
    if (count > kMaxPush) return GK_AUDIO_OUT_OF_RANGE;
    // The end of the range is computed in 64 bits, because a 32-bit sum could wrap and pass:
    // 0xFFFFFFFE plus 16 bytes would come out as 0xE. With count 0 the address is not looked at,
    // but the FIFO name is still resolved.
    if (count != 0 && (values == 0 || uint64_t{values} + 2ull * count > RECOMP_GUEST_MEM)) return GK_AUDIO_BAD_ADDRESS;
    DsppSim* sim = nullptr;
    uint32_t channel = 0, output = 0;
    if (const uint32_t rc = resolve(ctx, *inst, fifo, &sim, &channel, &output)) return rc;
    if (output) return GK_AUDIO_BAD_OUTPUT;
    // Count, address range and direction have all been checked by now, so the loop has no error
    // exit that could leave a partial push. Values are two bytes apart: a count of 3 at 0x1000
    // reads 0x1000, 0x1002 and 0x1004.
    for (uint32_t i = 0; i < count; ++i) dspp_sim_fifo_push(sim, channel, rd16(ctx, values + 2 * i));
    return 0;
}

uint32_t m2_guest_audio_resolve_attachment_channel(Item attachment, uint32_t* out_channel) {
    if (out_channel) *out_channel = 0;
    // There is no context parameter, so readiness is tested on the global one.
    if (!gk_audio_runtime_ready(g_gk.context)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* a = gk_audio_item(attachment, GK_CTYPE_ATTACHMENT);
    GuestItemRecord* inst = a ? gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!inst) return GK_AUDIO_BAD_ITEM;
    // A null hook asks for the instrument's single FIFO, in the patch graph as well as in a plain
    // instance.
    const char* hook = a->hook_present ? a->hook_name : nullptr;
    uint32_t channel = 0, output = 0;
    uint32_t rc = 0;
    // The patch graph is tried first because its FIFOs belong to the instances of its blocks, not
    // to dspp_handle. The node found is dropped, so the caller learns the channel number but not
    // which block it lies in.
    if (gk_patch_graph_of(inst)) {
        DsppSim* node = nullptr;
        rc = gk_patch_graph_fifo(inst, hook, &node, &channel, &output);
    } else if (const auto* sim = static_cast<const DsppSim*>(inst->dspp_handle)) {
        rc = gk_resolve_fifo_channel(sim, hook, &channel, &output);
    } else {
        rc = GK_AUDIO_UNSUPPORTED;
    }
    if (rc == 0 && out_channel) *out_channel = channel;
    return rc;
}

uint32_t m2_guest_audio_get_instrument_patch_block_count(Item instrument, uint32_t* out_count) {
    if (out_count) *out_count = 0;
    if (!gk_audio_runtime_ready(g_gk.context)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* inst = gk_audio_item(instrument, GK_CTYPE_INSTRUMENT);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    uint32_t count = 0;
    // A running graph reports its node count. Without one the number comes from the patch
    // template, and an instrument that is not a patch reports 0 with success.
    if (const PatchGraph* g = gk_patch_graph_of(inst)) {
        count = g->node_count;
    } else if (const GuestItemRecord* t = gk_audio_item(inst->template_item, GK_CTYPE_TEMPLATE)) {
        if (const PatchTemplate* p = gk_patch_template(t->patch_number)) count = p->block_count;
    }
    if (out_count) *out_count = count;
    return 0;
}

uint32_t m2_guest_audio_read_dma_armed(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t out_words[3]) {
    if (out_words) out_words[0] = out_words[1] = out_words[2] = 0;
    const GuestItemRecord* inst = instrument_of(ctx, instrument);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    DsppSim* sim = nullptr;
    uint32_t channel = 0, output = 0;
    if (const uint32_t rc = resolve(ctx, *inst, fifo, &sim, &channel, &output)) return rc;
    // The armed words are read for the whole instance, since the call takes no channel. The FIFO
    // name therefore acts as a check that the FIFO exists and does not select the words.
    const DsppArmedInterrupts armed = dspp_sim_dma_armed_interrupts(sim);
    if (out_words) out_words[0] = armed.dmanext, out_words[1] = armed.drained, out_words[2] = armed.underflow;
    return 0;
}

}  // extern "C"
