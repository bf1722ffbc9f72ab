// Starting, stopping, releasing, pausing and resuming instruments. A sampler
// instrument plays on host voices, one per hook, the sample chosen by pitch
// and velocity; every other instrument runs as DSP code (a DSPP instance, a
// patch graph or a host mixer). Its delay-line and envelope attachments
// start with it either way.
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"
#include "audio/folio/audio_samples.h"
#include "base/env_switch.h"
#include "runtime/guest_memory.h"

namespace {

using tessel::audio::admit_line;
using tessel::audio::host_audio;
using tessel::audio::InstrumentState;

// Counts every entry read, including skipped pairs and jumps, so a list that jumps back into
// itself still ends. Starting an instrument accepts a list that reaches this limit without a
// terminator, while releasing one rejects it.
constexpr uint32_t kMaxStartPairs = 16;
constexpr uint32_t kMaxContinuations = 2;
// Hooks beyond this many distinct ones get no voice when a sampler starts.
constexpr uint32_t kMaxHooks = 16;
// Must not exceed 32, since each voice is one bit of the 32-bit voice_mask.
constexpr uint32_t kVoices = 32;

std::atomic<uint32_t> g_start_calls{0};
std::atomic<uint32_t> g_start_fail_lines{0};
std::atomic<uint32_t> g_badtag_lines{0};

using tessel::audio::item_of;

InstrumentState& inst_state(GuestItemRecord& r) { return tessel::audio::item_state(r).instrument; }

// The cap is worked out on the first call and then kept for the rest of the run.
uint32_t start_line_cap() {
    static const uint32_t cap = tessel::audio::line_cap_from("M2_AUDIO_START_DIAG_N", 64);
    return cap;
}

// The result may point into the caller's label buffer, so that buffer must outlive every use of
// the returned pointer.
const char* label_or_unknown(Item instrument, char label[64]) {
    gk_audio_template_label(instrument, label);
    return label[0] ? label : "?";
}

// Up to max pairs of a list for the diagnostics (" OOB" where it leaves guest memory).
void print_pairs(PPCContext* c, uint32_t list, uint32_t max) {
    for (uint32_t i = 0; i < max; ++i) {
        // The address is 64 bits wide so that a list near the top of the 32-bit range cannot wrap
        // past the check below. A pair at 0x0FFFFFF8 ends exactly at 0x10000000 and is still read;
        // the next one is not.
        const uint64_t at = uint64_t{list} + 8ull * i;
        if (at + 8 > 0x10000000u) {
            std::fprintf(stderr, " OOB");
            return;
        }
        // Pairs are printed as they lie in memory: skip and jump tags show up as ordinary pairs,
        // and jumps are not followed.
        const uint32_t tag = rd32(c, static_cast<uint32_t>(at));
        if (tag == 0) return;
        std::fprintf(stderr, " (%#x,%#x)", tag, rd32(c, static_cast<uint32_t>(at + 4)));
    }
}

// The switch is tested before admit_line so that calls made with diagnostics off do not touch the
// line counter.
void log_badtag(PPCContext* c, Item instrument, uint32_t list, uint32_t tag, uint32_t value) {
    uint32_t n = 0;
    if (!gk_audio_start_diag_enabled() || !admit_line(g_badtag_lines, 16, &n)) return;
    char label[64];
    std::fprintf(stderr, "[audio-start-badtag] n=%u inst=%#x tpl=%s caller=%#x fail=(%#x,%#x) tags=", n, instrument,
                 label_or_unknown(instrument, label), c ? c->lr : 0u, tag, value);
    if (!c || !c->mem || list == 0 || list > 0x0FFFFFF8u)
        std::fprintf(stderr, " OOB");
    else
        print_pairs(c, list, 7);
    std::fprintf(stderr, "\n");
}

// Called at each exit of the start path, failures included. Calls numbered below the cap get the
// full report; after that only failures are printed, under a counter of their own, so late errors
// are not lost behind many ordinary starts.
void log_start(PPCContext* c, Item instrument, uint32_t list, uint32_t rc, uint32_t voices) {
    if (!gk_audio_start_diag_enabled()) return;
    const uint32_t n = g_start_calls.fetch_add(1, std::memory_order_relaxed);
    char label[64];
    const char* tpl = label_or_unknown(instrument, label);
    if (n >= start_line_cap()) {
        uint32_t k = 0;
        if (rc != 0 && admit_line(g_start_fail_lines, 32, &k))
            std::fprintf(stderr, "[audio-start-fail] n=%u inst=%#x tpl=%s caller=%#x tag=%#x rc=%d\n", k, instrument,
                         tpl, c ? c->lr : 0u, list, static_cast<int32_t>(rc));
        return;
    }
    if (c && c->mem && list) {
        std::fprintf(stderr, "[audio-start] n=%u tags=", n);
        print_pairs(c, list, 8);
        std::fprintf(stderr, "\n");
    }
    uint32_t attachments = 0, uploaded = 0, connections = 0, sid0 = 0, bytes0 = 0;
    for (const GuestItemRecord& a : g_gk.items) {
        if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT || a.attach_instrument != instrument) continue;
        ++attachments;
        const GuestItemRecord* s = gk_audio_item(a.attach_target, GK_CTYPE_SAMPLE);
        // An attachment counts as uploaded only if its target is a sample that already has a host
        // id. The first such sample supplies sid0 and bytes0.
        if (a.attach_target_kind != 1 || !s || gk_sample_host_id(s) == 0) continue;
        if (uploaded++ == 0) sid0 = gk_sample_host_id(s), bytes0 = s->sample_size;
    }
    for (const GkInstrumentConnection& k : g_gk.connections)
        connections += (k.in_use && (k.source == instrument || k.target == instrument)) ? 1 : 0;
    std::fprintf(stderr,
                 "[audio-start] n=%u inst=%#x tpl=%s att=%u samp_up=%u conn=%u sid0=%u bytes0=%u tag=%#x site=%#x "
                 "caller=%#x rc=%d v=%u\n",
                 n, instrument, tpl, attachments, uploaded, connections, sid0, bytes0, list, c ? c->pc : 0u,
                 c ? c->lr : 0u, static_cast<int32_t>(rc), voices);
}

// Stop and release share one line counter, so their lines are numbered in a single sequence.
// Without a context from the caller, the registers come from g_gk.context.
void log_stop(const char* what, PPCContext* c, Item instrument, bool started) {
    uint32_t n = 0;
    if (!gk_audio_start_diag_enabled() || !admit_line(tessel::audio::stop_line_counter(), 64, &n)) return;
    const PPCContext* rc = c ? c : g_gk.context;
    std::fprintf(stderr, "[audio-%s] n=%u inst=%#x site=%#x pc=%#x lr=%#x started=%d rc=%d\n", what, n, instrument,
                 m2_audio_selector_pc.load(std::memory_order_relaxed), rc ? rc->pc : 0u, rc ? rc->lr : 0u,
                 started ? 1 : 0, 0);
}

// Stops every voice of the mask that belongs to the instrument.
void stop_owned(const GuestItemRecord& r, uint32_t mask) {
    // The mask only records which slots a start was given. Ownership is asked of the host mixer
    // again, so a slot that now plays another instrument's sample is left running.
    for (uint32_t v = 0; v < kVoices; ++v)
        if ((mask & (1u << v)) && gk_voice_owned_sid(&r, v)) host_audio().stop_voice(v);
}

void clear_voices(GuestItemRecord& r) {
    // The mask is copied before it is cleared because stop_owned still needs the old bits.
    const uint32_t old = r.voice_mask;
    r.voice_mask = 0;
    inst_state(r).tapped_mask = 0;
    stop_owned(r, old);
}

// The DSPP instance and the patch-graph nodes of an instrument.
template <class F>
void for_each_instance(const GuestItemRecord& r, F&& f) {
    // Visits the single DSPP instance first, then the graph nodes, skipping empty node entries. An
    // instrument with neither, such as a host mixer, gets no calls.
    if (r.dspp_handle) f(static_cast<DsppSim*>(r.dspp_handle));
    if (const PatchGraph* g = gk_patch_graph_of(&r))
        for (uint32_t i = 0; i < g->node_count; ++i)
            if (g->nodes[i]) f(g->nodes[i]);
}

void apply_connections_of(Item item) {
    // Either end qualifies, so connections into the instrument are applied as well as those
    // leaving it.
    for (GkInstrumentConnection& k : g_gk.connections)
        if (k.in_use && (k.source == item || k.target == item)) gk_dsp_apply_connection(&k);
}

struct SampleChoice {
    const GuestItemRecord* attachment;
    const GuestItemRecord* sample;
};

// A negative pitch or velocity means no restriction on that axis. The four bytes are lowest note,
// highest note, lowest velocity and highest velocity, with both ends included: with notes 48 to
// 59, pitch 59 passes and 60 does not.
bool passes_keys(const GuestItemRecord& s, int32_t pitch, int32_t velocity) {
    if (pitch >= 0 && (pitch < s.note_velocity[0] || pitch > s.note_velocity[1])) return false;
    if (velocity >= 0 && (velocity < s.note_velocity[2] || velocity > s.note_velocity[3])) return false;
    return true;
}

bool same_hook(const GuestItemRecord& a, const GuestItemRecord& b) {
    // Presence is compared as well as the name, so an absent hook never matches a present one. The
    // length limit keeps the comparison inside the field even if a name fills it with no
    // terminator.
    return a.hook_present == b.hook_present && std::strncmp(a.hook_name, b.hook_name, sizeof(a.hook_name)) == 0;
}

// Starts the attachments' later parts, or undoes the start on their error.
uint32_t start_attachments(GuestItemRecord& r, Item item, bool sampler) {
    const InstrumentState& st = inst_state(r);
    uint32_t rc = gk_start_delay_attachments(&r);
    // Envelopes start only once the delay lines have. They use the pitch and time scale that the
    // caller stored before this point.
    if (rc == 0) rc = gk_start_envelope_attachments(&r, st.pitch, r.time_scale);
    if (rc == 0) return 0;
    // The undo leaves the instrument inactive: sampler voices are stopped and the instrument's DSP
    // side is destroyed, so a later start has to create it again.
    if (sampler) clear_voices(r);
    r.voices_active = 0;
    gk_dsp_sim_destroy_for(&r);
    (void)item;
    return rc;
}

// Runs last in a successful start, once connections and attachments are in place. For a host mixer
// the loop does nothing and only the voice partition is refreshed.
void finish_start(GuestItemRecord& r) {
    for_each_instance(r, [](DsppSim* sim) { gk_dsp_sim_initialize_resources(sim, 2); });
    gk_voice_partition_refresh();
}

// Kind 1 needs a patch graph and kind 0 a DSPP instance; kind 2, a host mixer, needs neither and
// goes straight to activation. A graph or instance left from an earlier start is reused. Creation
// result -2 is reported as exhausted DSP resources, other failures as unsupported.
uint32_t start_dsp(PPCContext* c, GuestItemRecord& r, Item item) {
    r.voices_active = 0;
    const uint32_t kind = gk_mixnode_kind_of(r.template_item);
    if (kind == 1 && !gk_patch_graph_of(&r)) {
        const int32_t rc = gk_patch_graph_create(&r);
        if (rc == -2) return GK_AUDIO_DSP_EXHAUSTED;
        if (rc != 0) return GK_AUDIO_UNSUPPORTED;
    }
    if (kind == 0) {
        if (!gk_audio_runtime_ready(c)) return GK_AUDIO_UNSUPPORTED;
        if (!r.dspp_handle) {
            const int32_t rc = gk_dsp_sim_create_for(&r, item);
            if (rc == -2) return GK_AUDIO_DSP_EXHAUSTED;
            if (rc != 0) return GK_AUDIO_UNSUPPORTED;
        }
        inst_state(r).trace_frames = 0;
    }
    // Marked active before connections and attachments are set up; start_attachments takes the
    // mark back if it fails.
    r.voices_active = 1;
    gk_mix_graph_rev.fetch_add(1);
    apply_connections_of(item);
    if (const uint32_t rc = start_attachments(r, item, false)) return rc;
    finish_start(r);
    return 0;
}

// One start tag into the state: 0, or the error.
uint32_t apply_start_tag(GkStartTags& s, uint32_t tag, uint32_t value, bool& rate_seen, bool& amp_seen,
                         uint32_t& amp_tag) {
    // The guest passes floats as raw bits in the value word. The tag decides whether this view or
    // the integer one is used.
    const float f = std::bit_cast<float>(value);
    // All rate tags share one flag, so two in a list conflict even when they differ: tag 14
    // followed by tag 77 is refused. The amplitude tags follow the same rule with their own flag.
    auto rate = [&](float hz, bool relative) {
        if (rate_seen) return GK_AUDIO_CONFLICT;
        rate_seen = true;
        s.rate_given = 1, s.rate = hz, s.rate_relative = relative ? 1 : 0;
        return 0u;
    };
    auto amplitude = [&](float a) {
        if (amp_seen) return GK_AUDIO_CONFLICT;
        amp_seen = true;
        amp_tag = tag;
        s.amplitude_given = 1, s.amplitude = a;
        return 0u;
    };
    switch (tag) {
    // A note number becomes an equal-tempered frequency: 69 gives 440 Hz, 81 gives 440 * 2^(12/12)
    // = 880 Hz and 57 gives 220 Hz. The note is also kept to choose the sample by key range.
    case 14:
        s.pitch = static_cast<int32_t>(value);
        return rate(440.0f * std::pow(2.0f, (static_cast<float>(static_cast<int32_t>(value)) - 69.0f) / 12.0f),
                    false);
    // Linear, in steps of 1/128: velocity 64 gives 0.5 and 127 gives about 0.992.
    case 15: s.velocity = static_cast<int32_t>(value); return amplitude(static_cast<float>(value) * 0.0078125f);
    // Squared curve: velocity 127 gives 1.0 and 64 gives (64/127)^2, about 0.254.
    case 37: {
        s.velocity = static_cast<int32_t>(value);
        const float v = static_cast<float>(value) / 127.0f;
        return amplitude(v * v);
    }
    // The zero is provisional. The exponential curve depends on tag 43, which may come later in
    // the list, so gk_parse_start_tags fills in the amplitude after the last pair.
    case 38: s.velocity = static_cast<int32_t>(value); return amplitude(0.0f);
    case 43: s.velocity_scale = f; return 0;
    case 61: s.time_scale = f; return 0;
    // A relative rate multiplies the sample's own rate when the voice starts, while 77 and 79
    // replace it.
    case 76: case 81: return rate(f, true);
    case 77: case 79: return rate(f, false);
    case 78: return amplitude(f);
    default: return GK_AUDIO_BAD_TAG;
    }
}

}  // namespace

extern "C" {

// An item that is not a live template yields 0, the same answer as a plain DSPP template. The
// patch check comes first, so it wins over a mixer spec.
uint32_t gk_mixnode_kind_of(Item template_item) {
    const GuestItemRecord* t = gk_audio_item(template_item, GK_CTYPE_TEMPLATE);
    if (!t) return 0;
    if (gk_patch_template(t->patch_number)) return 1;
    return t->mixer_spec != 0 ? 2 : 0;
}

// Returns the host id of the sample on the voice if this instrument owns it, else 0. Ownership
// needs a sample attachment of this instrument whose sample has that same host id.
int gk_voice_owned_sid(const GuestItemRecord* instrument, uint32_t voice) {
    if (!instrument || voice >= kVoices) return 0;
    const uint32_t sid = host_audio().voice_sample(voice);
    if (sid == 0) return 0;
    const Item item = item_of(*instrument);
    auto owns = [&](const GuestItemRecord* a) {
        if (!a || a->content_type != GK_CTYPE_ATTACHMENT || a->attach_target_kind != 1 ||
            a->attach_instrument != item)
            return false;
        const GuestItemRecord* s = gk_audio_item(a->attach_target, GK_CTYPE_SAMPLE);
        return s && gk_sample_host_id(s) == sid;
    };
    const uint32_t bound = host_audio().voice_attachment(voice);
    // A voice bound to an attachment is judged by that attachment alone. The table scan below
    // serves unbound voices, where a matching sample is the only evidence.
    if (bound != 0) return owns(gk_live_item(bound)) ? static_cast<int>(sid) : 0;
    for (const GuestItemRecord& a : g_gk.items)
        if (a.in_use && owns(&a)) return static_cast<int>(sid);
    return 0;
}

int gk_audio_voice_drain(GuestItemRecord*, uint32_t voice) { return host_audio().drain_voice_to_direct(voice); }

void gk_audio_voice_stop(uint32_t voice) { host_audio().stop_voice(voice); }

uint32_t gk_parse_start_tags(PPCContext* c, Item instrument, uint32_t list, GkStartTags* s) {
    *s = GkStartTags{};
    bool rate_seen = false, amp_seen = false;
    uint32_t amp_tag = 0, continuations = 0, at = list;
    for (uint32_t n = 0; n < kMaxStartPairs; ++n) {
        // Checked for each pair, so a jump target is validated as well. The highest address
        // allowed leaves room for the whole 8-byte pair below 0x10000000.
        if (at == 0 || at > 0x0FFFFFF8u) return GK_AUDIO_BAD_ADDRESS;
        const uint32_t tag = rd32(c, at), value = rd32(c, at + 4);
        if (tag == 0) break;
        if (tag == 0xFFFFFFFFu) {
            at += 8;
            continue;
        }
        // The value word is the address where the list goes on. Two jumps are followed and a third
        // is an error.
        if (tag == 0xFFFFFFFEu) {
            if (++continuations > kMaxContinuations) {
                log_badtag(c, instrument, list, tag, value);
                return GK_AUDIO_BAD_TAG;
            }
            at = value;
            continue;
        }
        const uint32_t rc = apply_start_tag(*s, tag, value, rate_seen, amp_seen, amp_tag);
        // Only unknown tags are logged here; a conflict is returned without this line.
        if (rc == GK_AUDIO_BAD_TAG) log_badtag(c, instrument, list, tag, value);
        if (rc != 0) return rc;
        at += 8;
    }
    // Computes 2^((velocity - 127) * scale) now that both inputs are final. Velocity 127 gives
    // 1.0; velocity 115 with a scale of 1/12 gives 2^-1 = 0.5.
    if (amp_tag == 38)
        s->amplitude = std::pow(2.0f, static_cast<float>(s->velocity - 127) * s->velocity_scale);
    return 0;
}

// Returns the number of voices started, 0 when it stops at placeholder samples, -1 when no voice
// fits so that the caller falls back to DSP code, or GK_AUDIO_NO_RECORD when the mixer has no
// slot. Whatever the instrument was playing is stopped first, so a restart does not stack voices.
int32_t gk_start_instrument_voices(GuestItemRecord* r, int* only_placeholders) {
    const Item item = item_of(*r);
    InstrumentState& st = inst_state(*r);
    clear_voices(*r);
    gk_stop_delay_attachments(r);
    st.paused = 0;
    *only_placeholders = 0;

    // Needs at least as many entries as g_gk.items, because the scan below stores without a bounds
    // check.
    SampleChoice found[GK_ITEM_RECORDS];
    uint32_t count = 0, placeholders = 0, others = 0;
    for (const GuestItemRecord& a : g_gk.items) {
        if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT || a.attach_target_kind != 1 ||
            a.attach_instrument != item)
            continue;
        const GuestItemRecord* s = gk_audio_item(a.attach_target, GK_CTYPE_SAMPLE);
        if (!s) continue;
        found[count++] = SampleChoice{&a, s};
        if (gk_sample_host_id(s) == 0) (gk_sample_is_placeholder(s) ? placeholders : others) += 1;
    }
    if (count == 0) return -1;
    if (placeholders > 0 && others == 0) {
        *only_placeholders = 1;
        // Zero, unlike -1, keeps the caller on the sampler path: the instrument becomes active
        // with no voice sounding.
        return 0;
    }
    const GuestItemRecord* hooks[kMaxHooks];
    uint32_t hook_count = 0;
    // Collects one representative attachment per distinct hook, in item-table order. Each hook
    // then gets at most one voice.
    for (uint32_t i = 0; i < count && hook_count < kMaxHooks; ++i) {
        bool known = false;
        for (uint32_t h = 0; h < hook_count && !known; ++h) known = same_hook(*hooks[h], *found[i].attachment);
        if (!known) hooks[hook_count++] = found[i].attachment;
    }
    uint32_t mask = 0;
    int32_t voices = 0;
    for (uint32_t h = 0; h < hook_count; ++h) {
        const SampleChoice* pick = nullptr;
        // The first fitting attachment in table order wins, so where key ranges overlap the
        // earlier item plays. Attachments with flag bit 0 set and samples without a host id are
        // passed over.
        for (uint32_t i = 0; i < count && !pick; ++i) {
            const SampleChoice& c = found[i];
            if (!same_hook(*c.attachment, *hooks[h]) || (c.attachment->attach_flags & 1) ||
                gk_sample_host_id(c.sample) == 0 || !passes_keys(*c.sample, st.pitch, st.velocity))
                continue;
            pick = &c;
        }
        // A hook with no fitting sample stays silent without failing the others. If that is true
        // of every hook, the function ends with -1.
        if (!pick) continue;
        const GuestItemRecord& s = *pick->sample;
        float rate = s.sample_rate;
        // A relative rate of 0.5 on a 44100 Hz sample plays at 22050 Hz; an absolute 22050 gives
        // the same whatever the sample's rate.
        if (st.param_flags & 2) rate = st.rate_relative ? st.rate * s.sample_rate : st.rate;
        const float gain = (st.param_flags & 1) ? st.amplitude : 1.0f;
        const int32_t slot = host_audio().start_voice(
            gk_sample_host_id(&s), item_of(*pick->attachment), static_cast<int32_t>(s.loop_words[0]),
            static_cast<int32_t>(s.loop_words[1]), static_cast<int32_t>(s.loop_words[2]),
            static_cast<int32_t>(s.loop_words[3]), rate, gain);
        if (slot < 0 || slot >= static_cast<int32_t>(kVoices)) {
            // Uses the local mask because voice_mask is not written until the loop has finished.
            // The start is all or nothing: voices already begun for earlier hooks are stopped.
            stop_owned(*r, mask);
            r->voice_mask = 0;
            return static_cast<int32_t>(GK_AUDIO_NO_RECORD);
        }
        GuestItemRecord& a = const_cast<GuestItemRecord&>(*pick->attachment);
        // Records the host slot on the attachment that supplied the sample.
        a.attach_audio_word = static_cast<uint32_t>(slot);
        a.attach_audio_byte = 0;
        mask |= 1u << slot;
        ++voices;
    }
    r->voice_mask = mask;
    return voices > 0 ? voices : -1;
}

uint32_t m2_guest_audio_start_instrument(PPCContext* c, Item item, uint32_t list) {
    GuestItemRecord* r = gk_audio_runtime_ready(c) ? gk_audio_item(item, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!r) {
        log_start(c, item, list, GK_AUDIO_BAD_ITEM, 0);
        return GK_AUDIO_BAD_ITEM;
    }
    InstrumentState& st = inst_state(*r);
    GkStartTags tags{};
    if (list != 0) {
        // A bad list returns before any state is touched, so an instrument that is already playing
        // carries on unchanged.
        if (const uint32_t rc = gk_parse_start_tags(c, item, list, &tags)) {
            log_start(c, item, list, rc, 0);
            return rc;
        }
        // Amplitude and rate persist: a later start that omits them reuses these values through
        // param_flags. Pitch, velocity and time scale are taken afresh from each call.
        if (tags.amplitude_given) st.amplitude = tags.amplitude, st.param_flags |= 1;
        if (tags.rate_given) st.rate = tags.rate, st.rate_relative = tags.rate_relative, st.param_flags |= 2;
    }
    st.pitch = tags.pitch;
    st.velocity = tags.velocity;
    r->time_scale = tags.time_scale;
    host_audio().reset_stream(item);
    int only_placeholders = 0;
    const int32_t voices = gk_start_instrument_voices(r, &only_placeholders);
    uint32_t rc = 0;
    // Must be tested before the general negative case, otherwise running out of voices could be
    // mistaken for an instrument that runs as DSP code.
    if (voices == static_cast<int32_t>(GK_AUDIO_NO_RECORD)) {
        r->voices_active = 0;
        rc = GK_AUDIO_NO_RECORD;
    } else if (voices < 0) {
        rc = start_dsp(c, *r, item);
    } else {
        r->voices_active = 1;
        st.paused = 0;
        rc = start_attachments(*r, item, true);
        if (rc == 0) {
            // The graph revision moves only once the attachments have started, so a failed sampler
            // start does not bump it.
            gk_mix_graph_rev.fetch_add(1);
            finish_start(*r);
        }
    }
    log_start(c, item, list, rc, voices > 0 ? static_cast<uint32_t>(voices) : 0);
    return rc;
}

// The context may be null, in which case g_gk.context decides whether the runtime is ready.
uint32_t m2_guest_audio_stop_instrument(PPCContext* c, Item item, uint32_t list) {
    GuestItemRecord* r = gk_audio_runtime_ready(c ? c : g_gk.context) ? gk_audio_item(item, GK_CTYPE_INSTRUMENT)
                                                                      : nullptr;
    if (!r) return GK_AUDIO_BAD_ITEM;
    // Stop accepts no tags at all, not even an empty list at a nonzero address.
    if (list != 0) return GK_AUDIO_BAD_TAG;
    log_stop("stop", c, item, r->voices_active != 0);
    // Stopping an idle instrument succeeds and changes nothing.
    if (!r->voices_active) return 0;
    gk_stop_envelope_attachments(r);
    clear_voices(*r);
    host_audio().reset_stream(item);
    gk_stop_delay_attachments(r);
    // Writes zero DMA control for each channel of the input and output FIFOs. A FIFO at address 4
    // with count 2 covers channels 4 and 5. The instances themselves are kept, so the next start
    // can reuse them.
    for_each_instance(*r, [](DsppSim* sim) {
        const DsppTemplate* t = dspp_sim_resources(sim);
        for (uint32_t i = 0; t && i < t->resource_count && i < DSPP_MAX_RESOURCES; ++i) {
            const DsppResource& res = t->resources[i];
            if (res.kind != DSPP_KIND_FIFO_IN && res.kind != DSPP_KIND_FIFO_OUT) continue;
            for (uint32_t ch = res.address; ch < DSPP_CHANNELS && ch < res.address + res.count; ++ch)
                dspp_sim_dma_set_control(sim, ch, 0, 0);
        }
    });
    r->voices_active = 0;
    inst_state(*r).paused = 0;
    gk_mix_graph_rev.fetch_add(1);
    gk_voice_partition_refresh();
    return 0;
}

uint32_t m2_guest_audio_release_instrument(PPCContext* c, Item item, uint32_t list) {
    GuestItemRecord* r = gk_audio_runtime_ready(c) ? gk_audio_item(item, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!r) return GK_AUDIO_BAD_ITEM;
    log_stop("release", c, item, r->voices_active != 0);
    // An idle instrument returns success before its list is read, so even a malformed list goes
    // unreported.
    if (!r->voices_active) return 0;
    bool scale_given = false;
    float scale = 1.0f;
    if (list != 0) {
        uint32_t at = list, continuations = 0;
        bool ended = false;
        // Same walk as for start tags, but tag 61 is the only setting allowed; if it is repeated,
        // the last value wins.
        for (uint32_t n = 0; n < kMaxStartPairs && !ended; ++n) {
            if (at == 0 || at > 0x0FFFFFF8u) return GK_AUDIO_BAD_ADDRESS;
            const uint32_t tag = rd32(c, at), value = rd32(c, at + 4);
            if (tag == 0) {
                ended = true;
            } else if (tag == 0xFFFFFFFFu) {
                at += 8;
            } else if (tag == 0xFFFFFFFEu) {
                if (++continuations > kMaxContinuations) return GK_AUDIO_BAD_TAG;
                at = value;
            } else if (tag == 61) {
                scale_given = true;
                scale = std::bit_cast<float>(value);
                at += 8;
            } else {
                return GK_AUDIO_BAD_TAG;
            }
        }
        // Sixteen entries without a terminator are an error here.
        if (!ended) return GK_AUDIO_BAD_TAG;
        // Stored only after the whole list has parsed, so a bad list leaves the previous release
        // scale in place.
        if (scale_given) {
            r->release_time_scale = scale;
            inst_state(*r).release_scale_given = 1;
        }
    }
    int released = 0;
    if (const uint32_t rc = gk_release_envelope_attachments(r, scale_given ? 1 : 0, scale, &released)) return rc;
    if (const uint32_t rc = gk_release_delay_attachments(r, &released)) return rc;
    bool plain = false;
    // Sample attachments with delay_bound set are left out because they are not plain voices. The
    // loop goes on after a success so that every remaining attachment gets its release.
    for (const GuestItemRecord& a : g_gk.items) {
        if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT || a.attach_target_kind != 1 ||
            a.attach_instrument != item || a.delay_bound)
            continue;
        plain = true;
        if (host_audio().release_voice_for_attachment(item_of(a)) == 0) released = 1;
    }
    // Fails only when there was a plain sample attachment and nothing at all was released. An
    // instrument without such attachments succeeds.
    return (released || !plain) ? 0 : GK_AUDIO_UNSUPPORTED;
}

uint32_t m2_guest_audio_pause_instrument(PPCContext*, Item item) {
    GuestItemRecord* r = gk_audio_item(item, GK_CTYPE_INSTRUMENT);
    if (!r) return GK_AUDIO_BAD_ITEM;
    InstrumentState& st = inst_state(*r);
    // Pausing an idle or already paused instrument succeeds without touching the mixer again.
    if (!r->voices_active || st.paused) return 0;
    st.paused = 1;
    // Only host voices are paused. The mask is kept so that resume reaches the same slots; an
    // instrument running as DSP code has an empty mask and just gets the flag.
    for (uint32_t v = 0; v < kVoices; ++v)
        if (r->voice_mask & (1u << v)) host_audio().pause_voice(v);
    return 0;
}

uint32_t m2_guest_audio_resume_instrument(PPCContext*, Item item) {
    GuestItemRecord* r = gk_audio_item(item, GK_CTYPE_INSTRUMENT);
    if (!r) return GK_AUDIO_BAD_ITEM;
    InstrumentState& st = inst_state(*r);
    // Only a paused, active instrument is resumed. Start and stop both clear the flag, so a pause
    // does not carry over into the next start.
    if (!r->voices_active || !st.paused) return 0;
    st.paused = 0;
    for (uint32_t v = 0; v < kVoices; ++v)
        if (r->voice_mask & (1u << v)) host_audio().resume_voice(v);
    return 0;
}

}  // extern "C"
