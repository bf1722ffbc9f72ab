// Delay-line attachments: a delay-line sample attached to an instrument is
// bound to one of the instrument's FIFO DMA channels. An input FIFO plays
// the line into the DSP code, an output FIFO records into it. Binding
// attaches the line to the channel (or restarts it when already bound), the
// channel's end-of-line interrupt is kept on while something waits for the
// end (a monitor cue, a linked attachment, or flag bit 1), and stopping or
// unbinding lets the channel go again. Everything here runs under the
// audio-graph lock; the simulator has no lock of its own.
#include <atomic>
#include <cstdio>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"

namespace {

using tessel::audio::admit_line;
using tessel::audio::AttachmentState;

std::atomic<uint32_t> g_interrupt_lines{0};

using tessel::audio::item_of;

// The entry points run this before reading any field, so a null pointer or one outside the item
// table is turned away first.
bool in_table(const GuestItemRecord* r) { return r && r >= g_gk.items && r < g_gk.items + GK_ITEM_RECORDS; }

AttachmentState& delay_state(GuestItemRecord& a) { return tessel::audio::item_state(a).attachment; }

// Null, rather than an empty string, tells the FIFO lookup that the attachment names no hook.
const char* hook_of(const GuestItemRecord& a) { return a.hook_present ? a.hook_name : nullptr; }

// The live delay-line sample (kind 1, with its line) an attachment plays.
GuestItemRecord* delay_sample_of(const GuestItemRecord& a) {
    // Rechecks the sample by item, since the attachment stores only its number and the sample may
    // have gone in the meantime.
    GuestItemRecord* s = gk_audio_item(a.attach_target, GK_CTYPE_SAMPLE);
    return s && s->delay_line == 1 && s->data_handle ? s : nullptr;
}

bool is_sample_attachment_of(const GuestItemRecord& a, Item instrument) {
    return a.in_use && a.content_type == GK_CTYPE_ATTACHMENT && a.attach_target_kind == 1 &&
           a.attach_instrument == instrument;
}

// The FIFO the attachment feeds: its instance, channel and direction.
uint32_t find_fifo(GuestItemRecord& inst, Item inst_item, const GuestItemRecord& a, DsppSim** sim,
                   uint32_t* channel, uint32_t* output) {
    *sim = nullptr;
    // Kind 1 finds its FIFO through its patch graph, which also supplies the instance; kind 2 has
    // none to offer. The remaining kinds use the instrument's own instance.
    const uint32_t kind = gk_mixnode_kind_of(inst.template_item);
    if (kind == 1) {
        if (!gk_patch_graph_of(&inst)) return GK_AUDIO_UNSUPPORTED;
        const uint32_t rc = gk_patch_graph_fifo(&inst, hook_of(a), sim, channel, output);
        if (rc != 0) return rc;
        return *sim ? 0 : GK_AUDIO_UNSUPPORTED;
    }
    if (kind == 2) return GK_AUDIO_UNSUPPORTED;
    // The instance is created on demand, so an attachment can be bound before anything else has
    // needed the simulator. Result -2 is reported as exhausted DSP resources, other failures as
    // unsupported.
    if (!inst.dspp_handle) {
        const int32_t rc = gk_dsp_sim_create_for(&inst, inst_item);
        if (rc == -2) return GK_AUDIO_DSP_EXHAUSTED;
        if (rc != 0 || !inst.dspp_handle) return GK_AUDIO_UNSUPPORTED;
    }
    *sim = static_cast<DsppSim*>(inst.dspp_handle);
    return gk_resolve_fifo_channel(*sim, hook_of(a), channel, output);
}

// Stops and detaches a bound attachment's line and forgets the binding.
void let_go(GuestItemRecord& a, const GuestItemRecord* inst) {
    // Stopping and detaching both need the recorded channel, so the state is cleared last. The
    // instrument's own instance stands in when none was recorded. The recorded direction is left
    // alone; only gk_unbind_delay_attachment resets it.
    AttachmentState& st = delay_state(a);
    DsppSim* sim = st.delay_instance;
    if (!sim && inst) sim = static_cast<DsppSim*>(inst->dspp_handle);
    if (sim) {
        dspp_sim_dma_stop_delay_line(sim, st.delay_channel);
        dspp_sim_dma_detach_delay_line(sim, st.delay_channel);
    }
    st.delay_channel = 0;
    st.delay_instance = nullptr;
    a.delay_bound = 0;
}

}  // namespace

extern "C" {

uint32_t gk_bind_delay_attachment(GuestItemRecord* a) {
    if (!in_table(a) || !a->in_use || a->content_type != GK_CTYPE_ATTACHMENT || a->attach_target_kind != 1 ||
        !gk_audio_runtime_ready(g_gk.context))
        return GK_AUDIO_BAD_ITEM;
    GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT);
    GuestItemRecord* sample = gk_audio_item(a->attach_target, GK_CTYPE_SAMPLE);
    if (!inst || !sample) return GK_AUDIO_BAD_ITEM;
    if (sample->delay_line != 1 || !sample->data_handle) return GK_AUDIO_UNSUPPORTED;
    auto* line = static_cast<DsppDelayLine*>(sample->data_handle);

    DsppSim* sim = nullptr;
    uint32_t channel = 0, output = 0;
    if (const uint32_t rc = find_fifo(*inst, a->attach_instrument, *a, &sim, &channel, &output)) return rc;

    // Sizes from the sample record: C channels of 16-bit frames in B bytes.
    const uint64_t channels = sample->channels, bytes = sample->sample_size;
    const uint32_t start = a->attach_start_frame;
    // A 4,000-byte sample with 2 channels holds 4000 / 4 = 1,000 frames, so start 999 is accepted
    // and 1,000 refused. An output FIFO accepts only start 0.
    if (bytes < 2 * channels || start >= bytes / (2 * channels) || (start != 0 && output))
        return GK_AUDIO_OUT_OF_RANGE;

    AttachmentState& st = delay_state(*a);
    if (a->delay_bound) {
        // A line that is already bound may only be restarted where it is. If the hook now resolves
        // to another channel, direction or instance, the call fails and the old binding stays.
        if (st.delay_channel != channel || st.delay_output != output || st.delay_instance != sim)
            return GK_AUDIO_BAD_LINK;
        if (dspp_sim_dma_restart_delay_line(sim, channel, line, output, start) != 0) return GK_AUDIO_BUSY;
        gk_update_delay_attachment_interrupt(a);
        return 0;
    }
    // The binding is recorded only once the attach succeeds, so a busy channel leaves the
    // attachment unbound.
    if (dspp_sim_dma_attach_delay_line(sim, channel, line, output, start) != 0) return GK_AUDIO_BUSY;
    st.delay_channel = channel;
    st.delay_output = static_cast<uint8_t>(output);
    st.delay_instance = sim;
    a->delay_bound = 1;
    // Has to come after the state is stored, as the interrupt update takes its instance and
    // channel from there.
    gk_update_delay_attachment_interrupt(a);
    return 0;
}

uint32_t gk_start_delay_attachments(GuestItemRecord* inst) {
    if (!in_table(inst) || !inst->in_use || inst->content_type != GK_CTYPE_INSTRUMENT) return GK_AUDIO_BAD_ITEM;
    // Instruments of a non-plain kind without a patch graph have nothing to start, which counts as
    // success.
    if (gk_mixnode_kind_of(inst->template_item) != 0 && !gk_patch_graph_of(inst)) return 0;
    const Item item = item_of(*inst);
    for (GuestItemRecord& a : g_gk.items) {
        // Attachments with flag bit 0 set are left out of the common start. One that is already
        // bound is not skipped: binding it again restarts its line.
        if (!is_sample_attachment_of(a, item) || (a.attach_flags & 1) || !delay_sample_of(a)) continue;
        if (const uint32_t rc = gk_bind_delay_attachment(&a)) {
            // A failure undoes the whole start. This also stops lines that were bound before this
            // call, not just those it bound itself.
            gk_stop_delay_attachments(inst);
            return rc;
        }
    }
    return 0;
}

void gk_update_delay_attachment_interrupt(GuestItemRecord* a) {
    if (!in_table(a) || !a->in_use || a->content_type != GK_CTYPE_ATTACHMENT) return;
    AttachmentState& st = delay_state(*a);
    DsppSim* sim = st.delay_instance;
    if (!sim)
        if (const GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT))
            sim = static_cast<DsppSim*>(inst->dspp_handle);
    if (!sim) return;
    // Any one reason is enough: flags 2 turns the interrupt on, while flags 1 without a cue or
    // link turns it off. This has to run again whenever the cue, the link or the flags change.
    const bool needed = st.monitor_cue != 0 || a->attach_link != 0 || (a->attach_flags & 2);
    dspp_sim_dma_set_channel_interrupt(sim, st.delay_channel, needed ? 1 : 0);
    uint32_t n = 0;
    if (gk_audio_start_diag_enabled() && admit_line(g_interrupt_lines, 64, &n))
        std::fprintf(stderr, "[audio-delay] interrupt att=%#x ch=%u cue=%#x next=%#x flags=%#x needed=%d enabled=%d\n",
                     item_of(*a), st.delay_channel, st.monitor_cue, a->attach_link, a->attach_flags, needed ? 1 : 0,
                     dspp_sim_dma_channel_interrupt_enabled(sim, st.delay_channel));
}

void gk_stop_delay_attachments(GuestItemRecord* inst) {
    if (!in_table(inst) || !inst->in_use || inst->content_type != GK_CTYPE_INSTRUMENT) return;
    const Item item = item_of(*inst);
    for (GuestItemRecord& a : g_gk.items)
        if (a.in_use && a.content_type == GK_CTYPE_ATTACHMENT && a.attach_instrument == item && a.delay_bound)
            let_go(a, inst);
}

void gk_unbind_delay_attachment(GuestItemRecord* a) {
    if (!in_table(a) || !a->in_use || a->content_type != GK_CTYPE_ATTACHMENT) return;
    if (a->delay_bound) let_go(*a, gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT));
    // Done for unbound attachments too, so the direction is 0 after every accepted call.
    delay_state(*a).delay_output = 0;
}

// Asks each bound line to release but keeps the bindings; detaching is still left to the stop or
// unbind call. The first failure ends the loop, with earlier lines already released.
uint32_t gk_release_delay_attachments(GuestItemRecord* inst, int* released) {
    if (!in_table(inst) || !inst->in_use || inst->content_type != GK_CTYPE_INSTRUMENT) return GK_AUDIO_BAD_ITEM;
    const Item item = item_of(*inst);
    for (GuestItemRecord& a : g_gk.items) {
        if (!is_sample_attachment_of(a, item) || !a.delay_bound) continue;
        if (!delay_sample_of(a)) return GK_AUDIO_UNSUPPORTED;
        const AttachmentState& st = delay_state(a);
        DsppSim* sim = st.delay_instance ? st.delay_instance : static_cast<DsppSim*>(inst->dspp_handle);
        if (dspp_sim_dma_release_delay_line(sim, st.delay_channel) != 0) return GK_AUDIO_UNSUPPORTED;
        // Only ever set to 1, never cleared, so the caller must preset it. It can be 1 even when
        // the call returns an error.
        if (released) *released = 1;
    }
    return 0;
}

}  // extern "C"
