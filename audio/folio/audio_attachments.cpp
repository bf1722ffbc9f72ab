// Sample attachments started, stopped, linked and watched one by one
// (StartAttachment, StopAttachment, LinkAttachments, MonitorAttachment). A
// sample attachment plays as a host voice when its sample was uploaded, as
// a segment of the instrument's host stream when its sample is a
// placeholder the guest keeps refilling (CBD2, or big-endian 16-bit PCM on
// "sampler_16_f2.dsp"), or as a delay line on the instrument's DSPP
// instance. Linked placeholder attachments queue behind each other on the
// stream. Envelope attachments start here too.
//
// Everything runs under the graph lock; an attachment's voice and finished
// flag change under the timer lock, which the completion handling reads
// them under.
#include <atomic>
#include <cstdio>

#include "audio/folio/audio_clock.h"
#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"
#include "audio/folio/audio_samples.h"

namespace {

using tessel::audio::host_audio;
using tessel::audio::item_state;
using tessel::audio::TimerLock;

// Carries out the guest's calls on a single attachment, each returning 0 or a folio code. Starting
// picks a path from the target kind and the state of the sample, and the item records carry what
// later calls need: attach_audio_word is the voice slot, attach_audio_byte the finished flag and
// attach_link the follower. Stopping reads the slot back and releases the voice only if it still
// belongs to the attachment. Linking records the follower for a later start to walk, and also
// queues it at once when the instrument is active and the first attachment unfinished.
constexpr uint32_t kVoices = 32;
// Bounds the walk along attach_link, since links can form a ring, for instance an attachment
// linked to itself.
constexpr uint32_t kMaxChainLinks = 256;
// All ones, because slot 0 is a valid voice.
constexpr uint32_t kNoVoice = 0xFFFFFFFFu;
constexpr int32_t kEventEnd = -2;

std::atomic<uint32_t> g_attachment_lines{0};

using tessel::audio::item_of;

// Kind 1 targets a sample and kind 2 an envelope; an attachment of another kind than 1 gives null,
// just like a bad item.
GuestItemRecord* sample_attachment(Item item) {
    GuestItemRecord* a = gk_audio_item(item, GK_CTYPE_ATTACHMENT);
    return a && a->attach_target_kind == 1 ? a : nullptr;
}

bool delay_line_sample(const GuestItemRecord* s) { return s && s->delay_line == 1; }

// Takes the timer lock itself; the callers here do not hold it.
void set_finished(GuestItemRecord& a, uint8_t finished) {
    TimerLock lock;
    a.attach_audio_byte = finished;
}

// A placeholder's bytes as the stream takes them.
struct StreamData {
    // Points into guest memory and is not owned. It stays null when there are no bytes or the
    // range leaves guest memory.
    const uint8_t* data = nullptr;
    uint32_t bytes = 0;
    bool empty = false;  // nothing to stream (0 bytes)
};

// Checks a placeholder sample's data for the instrument's stream: 0 with
// the data, or the folio's code.
uint32_t stream_data(const GuestItemRecord& instrument, const GuestItemRecord& sample, StreamData* out) {
    const uint32_t address = sample.sample_address, bytes = sample.sample_size;
    const PPCContext* c = g_gk.context;
    *out = StreamData{};
    out->bytes = bytes;
    if (c && c->mem && address >= 1 && address <= 0x0FFFFFFFu) {
        if (bytes == 0) {
            out->empty = true;
            return 0;
        }
        // Added in 64 bits: 0x0FFFFFFF + 0xFFFFFFFF would wrap to 0x0FFFFFFE in 32 bits and look
        // valid. A range that does not fit leaves data null, and the status call picks the code.
        if (uint64_t{address} + bytes <= RECOMP_GUEST_MEM) out->data = c->mem + address;
        return gk_audio_stream_data_status(&instrument, out->data, bytes);
    }
    // Without a usable address or guest memory the status call judges a null pointer; if it
    // accepts that, the sample counts as empty.
    const uint32_t rc = gk_audio_stream_data_status(&instrument, nullptr, bytes);
    out->empty = rc == 0;
    return rc;
}

// Bit 0 of param_flags marks an amplitude as set; without it the gain is 1.
float stream_gain(const GuestItemRecord& instrument) {
    const tessel::audio::InstrumentState& st = item_state(const_cast<GuestItemRecord&>(instrument)).instrument;
    return (st.param_flags & 1) ? st.amplitude : 1.0f;
}

// Starts the placeholder attachment's stream and links its chain behind it.
uint32_t start_stream(GuestItemRecord& a, GuestItemRecord& instrument, const GuestItemRecord& sample) {
    StreamData d;
    if (const uint32_t rc = stream_data(instrument, sample, &d)) return rc;
    // An empty first sample succeeds without starting a stream, and its chain is not walked.
    if (d.empty) return 0;
    const int pcm = gk_audio_stream_is_pcm16be(&instrument);
    const Item inst = a.attach_instrument;
    if (host_audio().start_stream(pcm, inst, item_of(a), d.data, d.bytes, stream_gain(instrument)) < 1)
        return GK_AUDIO_NO_RECORD;
    Item previous = item_of(a);
    Item next = a.attach_link;
    // Queues each follower behind the one before it: for A, B, C it links A to B, then B to C. The
    // first item that is not a placeholder sample attachment ends the walk with success, but a
    // follower with bad data returns its code while the stream and the earlier links stay in
    // place.
    for (uint32_t links = 0; links < kMaxChainLinks && next != 0; ++links) {
        GuestItemRecord* n = sample_attachment(next);
        const GuestItemRecord* s = n ? gk_audio_item(n->attach_target, GK_CTYPE_SAMPLE) : nullptr;
        if (!s || !gk_sample_is_placeholder(s)) break;
        if (const uint32_t rc = stream_data(instrument, *s, &d)) return rc;
        if (host_audio().link_stream(pcm, inst, previous, next, d.data, d.bytes) < 1) return GK_AUDIO_NO_RECORD;
        set_finished(*n, 0);
        previous = next;
        next = n->attach_link;
    }
    return 0;
}

uint32_t start_voice(GuestItemRecord& a, GuestItemRecord& instrument, const GuestItemRecord& s) {
    const tessel::audio::InstrumentState& st = item_state(instrument).instrument;
    float rate = s.sample_rate;
    // Bit 1 marks a rate as set. A relative rate scales the sample's own, so 0.5 on a 22050 Hz
    // sample gives 11025; otherwise it replaces the sample's rate.
    if (st.param_flags & 2) rate = st.rate_relative ? st.rate * s.sample_rate : st.rate;
    const float gain = (st.param_flags & 1) ? st.amplitude : 1.0f;
    const int32_t slot = host_audio().start_voice(
        gk_sample_host_id(&s), item_of(a), static_cast<int32_t>(s.loop_words[0]), static_cast<int32_t>(s.loop_words[1]),
        static_cast<int32_t>(s.loop_words[2]), static_cast<int32_t>(s.loop_words[3]), rate, gain);
    if (slot < 0) return GK_AUDIO_NO_RECORD;
    {
        TimerLock lock;
        a.attach_audio_word = static_cast<uint32_t>(slot);
    }
    // The mask has 32 bits, and shifting by a larger slot would be undefined.
    if (slot < static_cast<int32_t>(kVoices)) instrument.voice_mask |= 1u << slot;
    gk_mix_graph_rev.fetch_add(1);
    if (!instrument.dspp_handle) gk_voice_partition_refresh();
    return 0;
}

uint32_t start_attachment(PPCContext* ctx, Item attachment, uint32_t tags) {
    GuestItemRecord* a = gk_audio_runtime_ready(ctx) ? gk_audio_item(attachment, GK_CTYPE_ATTACHMENT) : nullptr;
    if (!a) return GK_AUDIO_BAD_ITEM;
    if (tags != 0) return GK_AUDIO_BAD_TAG;
    GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT);
    if (!inst || (a->attach_target_kind != 1 && a->attach_target_kind != 2)) return GK_AUDIO_BAD_ITEM;
    // Cleared before anything starts, because clearing it afterwards could erase a completion that
    // arrived in between. It stays cleared if the start then fails.
    set_finished(*a, 0);
    if (a->attach_target_kind == 2)
        return gk_start_envelope_attachment(a, item_state(*inst).instrument.pitch, inst->time_scale,
                                            tessel::audio::audio_time_now());
    const GuestItemRecord* s = gk_audio_item(a->attach_target, GK_CTYPE_SAMPLE);
    if (!s) return GK_AUDIO_UNSUPPORTED;
    // Delay lines are handled first, whatever their host id. After that, id 0 means there is no
    // uploaded sample to voice, and only a placeholder can still play, as a stream.
    if (delay_line_sample(s)) return gk_bind_delay_attachment(a);
    if (gk_sample_host_id(s) == 0) {
        if (!gk_sample_is_placeholder(s)) return GK_AUDIO_UNSUPPORTED;
        return start_stream(*a, *inst, *s);
    }
    return start_voice(*a, *inst, *s);
}

// Delay lines link only to delay lines feeding the same FIFO.
uint32_t check_delay_link(GuestItemRecord& instrument, const GuestItemRecord& first, const GuestItemRecord& next) {
    const uint32_t kind = gk_mixnode_kind_of(instrument.template_item);
    if (kind == 1 && !gk_patch_graph_of(&instrument)) return GK_AUDIO_BAD_LINK;
    if (kind == 2) return GK_AUDIO_BAD_LINK;
    // The FIFO lookup below goes through the DSPP instance, so one is created here if needed. It
    // remains even when the link is then refused.
    if (kind == 0 && !instrument.dspp_handle) {
        const int32_t rc = gk_dsp_sim_create_for(&instrument, first.attach_instrument);
        if (rc == -2) return GK_AUDIO_DSP_EXHAUSTED;
        if (rc != 0) return GK_AUDIO_UNSUPPORTED;
    }
    uint32_t ch1 = 0, out1 = 0, ch2 = 0, out2 = 0;
    if (const uint32_t rc = gk_attachment_fifo(&instrument, &first, &ch1, &out1)) return rc;
    if (const uint32_t rc = gk_attachment_fifo(&instrument, &next, &ch2, &out2)) return rc;
    // Channel and output must both match; sharing just one of them is not enough.
    return (ch1 != ch2 || out1 != out2) ? GK_AUDIO_BAD_LINK : 0u;
}

}  // namespace

extern "C" {

// Finds the FIFO that the attachment's hook feeds, with a null hook when none was named.
// Instruments with a patch graph resolve it through the graph, others through their own DSPP
// instance. Returns 0 or a folio code.
uint32_t gk_attachment_fifo(GuestItemRecord* instrument, const GuestItemRecord* a, uint32_t* channel,
                            uint32_t* output) {
    const char* hook = a->hook_present ? a->hook_name : nullptr;
    if (gk_patch_graph_of(instrument)) {
        DsppSim* sim = nullptr;
        return gk_patch_graph_fifo(instrument, hook, &sim, channel, output);
    }
    return gk_resolve_fifo_channel(static_cast<const DsppSim*>(instrument->dspp_handle), hook, channel, output);
}

void gk_log_audio_attachment_start(PPCContext* ctx, Item attachment, uint32_t rc) {
    uint32_t n = 0;
    if (!gk_audio_start_diag_enabled() || !tessel::audio::admit_line(g_attachment_lines, 64, &n)) return;
    const GuestItemRecord* a = gk_audio_item(attachment, GK_CTYPE_ATTACHMENT);
    // Looked up without a type, so the line can show the target's content type even when it is not
    // a sample.
    const GuestItemRecord* s = a ? gk_live_item(a->attach_target) : nullptr;
    const bool sample = s && s->content_type == GK_CTYPE_SAMPLE;
    std::fprintf(stderr,
                 "[audio-attachment] n=%u att=%#x type=%u master=%#x slave=%#x sample_type=%u placeholder=%u sid=%u "
                 "addr=%#x bytes=%u tags=%#x caller=%#x rc=%d\n",
                 n, attachment, a ? a->attach_target_kind : 0u, a ? a->attach_instrument : 0u,
                 a ? a->attach_target : 0u, s ? s->content_type : 0u,
                 sample ? static_cast<uint32_t>(gk_sample_is_placeholder(s)) : 0u, sample ? gk_sample_host_id(s) : 0u,
                 sample ? s->sample_address : 0u, sample ? s->sample_size : 0u, 0u, ctx ? ctx->lr : 0u,
                 static_cast<int32_t>(rc));
}

uint32_t m2_guest_audio_start_attachment(PPCContext* ctx, Item attachment, uint32_t tags) {
    const uint32_t rc = start_attachment(ctx, attachment, tags);
    // Logged after the attempt, so refused starts appear with their code as well.
    gk_log_audio_attachment_start(ctx, attachment, rc);
    return rc;
}

uint32_t m2_guest_audio_stop_attachment(PPCContext* ctx, Item attachment, uint32_t tags) {
    GuestItemRecord* a = gk_audio_runtime_ready(ctx) ? gk_audio_item(attachment, GK_CTYPE_ATTACHMENT) : nullptr;
    if (!a) return GK_AUDIO_BAD_ITEM;
    if (tags != 0) return GK_AUDIO_BAD_TAG;
    GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT);
    if (!inst) return GK_AUDIO_BAD_ITEM;
    // An envelope has no voice to release; disarming its timing and marking it finished under one
    // lock is the whole stop.
    if (a->attach_target_kind == 2) {
        TimerLock lock;
        tessel::audio::EnvelopeTiming& t = item_state(*a).envelope_timing;
        t.phase = 0;
        t.armed = 0;
        t.next_service = 0;
        a->attach_audio_byte = 1;
        return 0;
    }
    // Stopping an attachment that has already finished succeeds and changes nothing.
    if (a->attach_target_kind != 1 || a->attach_audio_byte) return 0;
    const GuestItemRecord* s = gk_audio_item(a->attach_target, GK_CTYPE_SAMPLE);
    if (!s) return GK_AUDIO_BAD_ITEM;
    // A placeholder with neither a voice nor a delay binding, as after a stream start, gets this
    // code and keeps its finished flag unchanged.
    if (a->attach_audio_word == kNoVoice && !a->delay_bound && gk_sample_is_placeholder(s)) return GK_AUDIO_UNSUPPORTED;
    uint32_t slot = kNoVoice;
    {
        // Slot and flag change in one locked step, so the completion handling cannot see a
        // finished attachment that still holds a voice. The host calls follow after the lock is
        // released, using the saved slot.
        TimerLock lock;
        slot = a->attach_audio_word;
        a->attach_audio_byte = 1;
        a->attach_audio_word = kNoVoice;
    }
    // The voice may have been taken over by another attachment meanwhile.
    if (slot < kVoices && host_audio().voice_attachment(slot) == attachment &&
        host_audio().voice_sample(slot) == gk_sample_host_id(s)) {
        host_audio().stop_voice(slot);
        // Cleared only while the voice is still this attachment's; otherwise the bit could belong
        // to a newer voice on the same slot.
        inst->voice_mask &= ~(1u << slot);
    }
    if (a->delay_bound) gk_unbind_delay_attachment(a);
    return 0;
}

uint32_t m2_guest_audio_link_attachments(PPCContext* ctx, Item attachment, Item following) {
    GuestItemRecord* a = gk_audio_runtime_ready(ctx) ? sample_attachment(attachment) : nullptr;
    if (!a) return GK_AUDIO_BAD_ITEM;
    GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT);
    if (!inst) return GK_AUDIO_BAD_LINK;
    // A follower of 0 removes the link, both from the host stream and from the record.
    if (following == 0) {
        host_audio().unlink_stream(a->attach_instrument, attachment);
        a->attach_link = 0;
        if (a->delay_bound) gk_update_delay_attachment_interrupt(a);
        return 0;
    }
    GuestItemRecord* b = sample_attachment(following);
    if (!b) return GK_AUDIO_BAD_ITEM;
    if (!gk_audio_item(b->attach_instrument, GK_CTYPE_INSTRUMENT) || b->attach_instrument != a->attach_instrument)
        return GK_AUDIO_BAD_LINK;
    const GuestItemRecord* sa = gk_audio_item(a->attach_target, GK_CTYPE_SAMPLE);
    const GuestItemRecord* sb = gk_audio_item(b->attach_target, GK_CTYPE_SAMPLE);
    // A missing sample counts as no delay line, so two attachments without live samples can still
    // be linked.
    const bool da = delay_line_sample(sa), db = delay_line_sample(sb);
    if (da != db) return GK_AUDIO_BAD_LINK;
    if (da)
        if (const uint32_t rc = check_delay_link(*inst, *a, *b)) return rc;
    // Queues at once only if the instrument has active voices and the first attachment has not
    // finished. Otherwise the link is just recorded, and start_stream queues the follower when the
    // first one starts.
    if (sa && sb && gk_sample_is_placeholder(sa) && gk_sample_is_placeholder(sb) && inst->voices_active &&
        !a->attach_audio_byte) {
        StreamData d;
        if (const uint32_t rc = stream_data(*inst, *sb, &d)) return rc;
        if (!d.empty) {
            const int32_t queued = host_audio().link_stream(gk_audio_stream_is_pcm16be(inst), a->attach_instrument,
                                                            attachment, following, d.data, d.bytes);
            if (queued < 1) return GK_AUDIO_NO_RECORD;
            // Only a result of exactly 1 reopens the follower; a higher one is also success but
            // leaves its finished flag alone.
            if (queued == 1) set_finished(*b, 0);
        }
    }
    // Written after the checks and the queueing, so a refused link keeps the previous follower.
    a->attach_link = following;
    if (a->delay_bound) gk_update_delay_attachment_interrupt(a);
    return 0;
}

// Sets or, with cue 0, removes the cue that watches the attachment. Envelope attachments are
// accepted too, since only the item type is checked. On removal the event argument is ignored.
uint32_t m2_guest_audio_monitor_attachment(PPCContext* ctx, Item attachment, Item cue, int32_t event) {
    GuestItemRecord* a = gk_audio_runtime_ready(ctx) ? gk_audio_item(attachment, GK_CTYPE_ATTACHMENT) : nullptr;
    if (!a) return GK_AUDIO_BAD_ITEM;
    tessel::audio::AttachmentState& st = item_state(*a).attachment;
    if (cue != 0) {
        if (!gk_audio_item(cue, GK_CTYPE_CUE)) return GK_AUDIO_BAD_ITEM;
        if (event != kEventEnd) return GK_AUDIO_UNSUPPORTED;
        // Cue and event are stored under one lock so that a reader holding it sees a matching
        // pair.
        TimerLock lock;
        st.monitor_cue = cue;
        st.monitor_event = event;
    } else {
        TimerLock lock;
        st.monitor_cue = 0;
    }
    // Comes after the cue is stored, just as the link call does this after changing attach_link.
    if (a->delay_bound) gk_update_delay_attachment_interrupt(a);
    return 0;
}

}  // extern "C"
