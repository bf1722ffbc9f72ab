// Envelopes: a list of points in guest memory (value and time to the next
// point, big-endian floats) that an envelope attachment drives into a DSP
// instrument's four envelope words ("<hook>.request", ".incr", ".target",
// ".current"; the hook defaults to "Env"). For each stage the folio writes a
// target and a per-frame increment and schedules its next visit on the
// audio clock; the DSP code interpolates in between. Long segments run in
// stages of at most 32,767 frames. Sustain and release loops bend the point
// index back; a single held sustain point waits unarmed for the release.
//
// Timing fields are read by the timer service: start and stepping run with
// the graph lock held, and stop, release and the timer service hold the
// timer lock around them.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/folio/audio_clock.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "kernel/os/gk_tags.h"
#include "runtime/guest_memory.h"

namespace {

using tessel::audio::EnvelopeTiming;
using tessel::audio::EnvelopeConfig;
using tessel::audio::item_of;
using tessel::audio::item_state;
using tessel::audio::TimerLock;

// Continuation pairs count towards this limit too, so a list that links back to itself ends with
// an error instead of looping forever.
constexpr uint32_t kMaxListPairs = 64;
constexpr uint32_t kMaxContinuations = 2;
constexpr uint32_t kMaxPoints = 0x2000000u;
constexpr uint32_t kMaxStageFrames = 32767;
constexpr uint32_t kStageSlack = 400;  // frames a last stage may run long instead of splitting
// Times 44,100 this is about 2,147,483,609, just under 2 to the 31st. Shorter durations therefore
// convert to an unsigned frame count without overflow, and longer ones take the limit directly.
constexpr float kLongestSegment = 48695.7734375f;  // seconds that fill the frame limit

bool is_envelope_attachment(const GuestItemRecord* a) {
    return a && a->in_use && a->content_type == GK_CTYPE_ATTACHMENT && a->attach_target_kind == 2;
}

// One creation tag into the staged configuration: 0 or the code.
uint32_t apply_tag(EnvelopeConfig& e, uint32_t tag, uint32_t v) {
    const int32_t s = static_cast<int32_t>(v);
    switch (tag) {
    case 1: case 64: return 0;
    case 24: e.count = v; return 0;
    case 25:
        if (v > 127) return GK_AUDIO_BAD_VALUE;
        e.base_note = static_cast<uint8_t>(v);
        return 0;
    case 31: case 32: case 33: case 34: case 58: {
        // A value of -1 means that the loop or jump is not used, and anything lower is refused.
        // Upper bounds wait for validate, because the point count may arrive in a later tag.
        if (s < -1) return GK_AUDIO_OUT_OF_RANGE;
        int32_t* field[] = {&e.sustain_begin, &e.sustain_end, &e.release_begin, &e.release_end};
        *(tag == 58 ? &e.release_jump : field[tag - 31]) = s;
        return 0;
    }
    case 36: e.points = v; return 0;
    case 40: case 41:
        if (v > 3) return GK_AUDIO_BAD_VALUE;
        // Tag 40 sets bits and tag 41 clears them: starting from 3, clearing 1 leaves 2.
        e.flags = tag == 40 ? (e.flags | v) : (e.flags & ~v);
        return 0;
    case 50:
        if (s < -128 || s > 127) return GK_AUDIO_BAD_VALUE;
        e.notes_per_doubling = static_cast<int8_t>(s);
        return 0;
    case 52: case 53: {
        const float f = std::bit_cast<float>(v);
        // Infinities and NaN are stopped here because these times are later multiplied into
        // segment durations.
        if (!std::isfinite(f)) return GK_AUDIO_BAD_VALUE;
        (tag == 52 ? e.sustain_time : e.release_time) = f;
        return 0;
    }
    case 75:
        if (v > 5) return GK_AUDIO_BAD_OUTPUT;
        e.signal_type = v;
        return 0;
    default: return GK_AUDIO_BAD_TAG;
    }
}

uint32_t apply_list(PPCContext* c, EnvelopeConfig& e, uint32_t list) {
    uint32_t at = list, continuations = 0;
    for (uint32_t n = 0; n < kMaxListPairs; ++n) {
        // The highest accepted address still leaves room for a whole 8-byte pair below 0x10000000.
        // Checked on each round, since a continuation can point anywhere.
        if (at > 0x0FFFFFF8u) return GK_AUDIO_BAD_ADDRESS;
        const uint32_t tag = rd32(c, at), value = rd32(c, at + 4);
        if (tag == 0) return 0;
        if (tag == 0xFFFFFFFEu) {
            if (++continuations > kMaxContinuations) return GK_AUDIO_BAD_TAG;
            if (value == 0) return GK_AUDIO_BAD_ADDRESS;
            at = value;
            continue;
        }
        if (tag != 0xFFFFFFFFu)
            if (const uint32_t rc = apply_tag(e, tag, value)) return rc;
        at += 8;
    }
    // Running out of pairs before the end tag is an error, so a truncated list is not taken as a
    // complete one.
    return GK_AUDIO_BAD_TAG;
}

// Runs on the combined configuration after all tags, so their order does not matter.
uint32_t validate(const EnvelopeConfig& e) {
    if (e.count < 1 || e.count > kMaxPoints) return GK_AUDIO_BAD_VALUE;
    // Added in 64 bits, since a high address plus a large count would wrap in 32 and pass the
    // test.
    if (e.points != 0 && uint64_t{e.points} + 8ull * e.count > RECOMP_GUEST_MEM) return GK_AUDIO_BAD_ADDRESS;
    const int32_t count = static_cast<int32_t>(e.count);
    // A negative begin turns the loop off and its end is then not looked at. With 4 points a loop
    // from 1 to 3 is fine, and 1 to 4 is refused.
    auto loop_ok = [count](int32_t begin, int32_t end) { return begin < 0 || (begin <= end && end < count); };
    if (!loop_ok(e.sustain_begin, e.sustain_end) || !loop_ok(e.release_begin, e.release_end))
        return GK_AUDIO_BAD_VALUE;
    // The jump target needs a point after it to run towards, so with 4 points the highest target
    // is 2.
    if (e.release_jump >= 0 && e.release_jump >= count - 1) return GK_AUDIO_BAD_VALUE;
    return 0;
}

// Word i of point index: 0 value, 1 time. False when the point cannot be read.
bool point_word(const EnvelopeConfig& e, uint32_t index, uint32_t word, float* out) {
    const PPCContext* c = g_gk.context;
    if (index >= e.count || e.points == 0 || !c || !c->mem) return false;
    const uint64_t at = uint64_t{e.points} + 8ull * index;
    if (at >= 0x0FFFFFF9u) return false;
    *out = std::bit_cast<float>(rd32(const_cast<PPCContext*>(c), static_cast<uint32_t>(at + 4 * word)));
    return true;
}

struct EnvelopeWords {
    uint32_t request, incr, target, current;
};

// The four envelope words of an attachment on its instrument's instance.
uint32_t resolve_words(const GuestItemRecord& a, EnvelopeWords* out, DsppSim** sim_out) {
    EnvelopeWords w{};
    // Success also shows that the attachment's instrument exists and has an instance, which is why
    // its handle can be read below without another test.
    const uint32_t rc = gk_envelope_resource_addresses(&a, &w.request, &w.incr, &w.target, &w.current);
    if (rc != 0) return rc;
    *out = w;
    *sim_out = static_cast<DsppSim*>(gk_live_item(a.attach_instrument)->dspp_handle);
    return 0;
}

uint16_t raw_of(float value, const EnvelopeConfig& e, const GuestItemRecord& instrument) {
    return gk_patch_graph_signal_raw(value, e.signal_type, instrument.rate_divider ? instrument.rate_divider : 1);
}

// A huge pitch distance can push the power of two to infinity. Such a factor becomes 1 rather than
// reaching the durations.
float safe_scale(float f) { return std::isfinite(f) ? f : 1.0f; }

}  // namespace

extern "C" {

uint32_t gk_configure_envelope_item(PPCContext* c, GuestItemRecord* record, const M2kTag* pairs, uint32_t count,
                                    uint32_t tag_list) {
    if (!gk_audio_runtime_ready(c) || !record || record->content_type != GK_CTYPE_ENVELOPE) return GK_AUDIO_BAD_ITEM;
    if ((count == 0 || !pairs) && tag_list == 0) return GK_AUDIO_BAD_VALUE;
    // Edited as a copy and stored only after validate succeeds, so a bad tag leaves the old
    // configuration whole. The pairs are applied before the guest list, so the list wins where
    // both set a field.
    EnvelopeConfig e = item_state(*record).envelope;
    for (uint32_t i = 0; pairs && i < count; ++i) {
        const uint32_t tag = pairs[i].tag;
        if (tag == 0 || tag == 0xFFFFFFFEu || tag == 0xFFFFFFFFu) continue;
        if (const uint32_t rc = apply_tag(e, tag, pairs[i].value)) return rc;
    }
    if (tag_list != 0)
        if (const uint32_t rc = apply_list(c, e, tag_list)) return rc;
    if (const uint32_t rc = validate(e)) return rc;
    item_state(*record).envelope = e;
    return 0;
}

uint32_t gk_envelope_resource_addresses(const GuestItemRecord* a, uint32_t* request, uint32_t* incr,
                                        uint32_t* target, uint32_t* current) {
    if (!is_envelope_attachment(a)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT);
    const auto* sim = inst ? static_cast<const DsppSim*>(inst->dspp_handle) : nullptr;
    if (!sim) return GK_AUDIO_UNSUPPORTED;
    char prefix[GK_NAME_MAX + 1] = "Env";
    if (a->hook_present) {
        std::memcpy(prefix, a->hook_name, GK_NAME_MAX);
        prefix[GK_NAME_MAX] = '\0';
    }
    static const char* const kSuffix[4] = {".request", ".incr", ".target", ".current"};
    static const uint8_t kKind[4] = {DSPP_KIND_KNOB, DSPP_KIND_KNOB, DSPP_KIND_DATA, DSPP_KIND_DATA};
    uint32_t* out[4] = {request, incr, target, current};
    for (uint32_t i = 0; i < 4; ++i) {
        char name[GK_NAME_MAX];
        // snprintf returns the length the full name needs, so a name over 63 characters is refused
        // here instead of being looked up in cut form.
        const int n = std::snprintf(name, sizeof(name), "%s%s", prefix, kSuffix[i]);
        if (n < 0 || n > 63) return GK_AUDIO_BAD_PORT;
        const DsppResource* r = gk_dsp_find_resource(sim, name);
        if (!r) return GK_AUDIO_BAD_PORT;
        // Request and increment must be knobs, target and current must be data. Addresses are
        // written one at a time, so outputs may be partly filled when a later name fails, which is
        // why resolve_words collects them in a local first.
        if (r->kind != kKind[i] || r->address == DSPP_NO_ADDRESS || r->count < 1) return GK_AUDIO_BAD_TYPE;
        *out[i] = r->address;
    }
    return 0;
}

// Runs one stage of the envelope: works out its length, writes the increment and the requested
// value, moves the point index on and sets the time of the next visit. Needs the graph lock.
// Timing must have been set up by gk_start_envelope_attachment.
uint32_t gk_envelope_next_segment(GuestItemRecord* a, uint32_t now) {
    if (!is_envelope_attachment(a)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* inst = gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT);
    GuestItemRecord* env = gk_audio_item(a->attach_target, GK_CTYPE_ENVELOPE);
    if (!inst || !env) return GK_AUDIO_BAD_ITEM;
    const EnvelopeConfig& e = item_state(*env).envelope;
    EnvelopeTiming& t = item_state(*a).envelope_timing;
    // Past the last point the envelope is finished: phase 0 and nothing scheduled.
    if (t.point_index >= e.count) {
        t.phase = 0;
        t.armed = 0;
        t.next_service = 0;
        return 0;
    }
    EnvelopeWords words{};
    DsppSim* sim = nullptr;
    if (const uint32_t rc = resolve_words(*a, &words, &sim)) return rc;

    // Lengths are counted in runs of the instance and not in output frames. With a divider of 8,
    // one second is 44100 >> 3 = 5512 runs.
    uint32_t limit = 0x7FFFFFFFu, shift = 0;
    if (inst->rate_divider == 2) limit = 0x3FFFFFFFu, shift = 1;
    if (inst->rate_divider == 8) limit = 0x0FFFFFFFu, shift = 3;

    uint32_t frames = 0;
    // Frames left over from a split segment come first; the duration is used only when a new
    // segment begins.
    if (t.frames_left >= 1) {
        frames = static_cast<uint32_t>(t.frames_left);
    } else if (t.duration > 0.0f && std::isfinite(t.duration)) {
        frames = t.duration >= kLongestSegment ? limit
                                               : static_cast<uint32_t>(t.duration * 44100.0f) >> shift;
    }
    float value = 0.0f;
    if (!point_word(e, t.point_index, 0, &value)) return GK_AUDIO_BAD_ADDRESS;

    uint32_t incr = 0, stage = 0;
    if (frames > kMaxStageFrames) {
        incr = 1, stage = kMaxStageFrames;
    } else if (frames >= 1) {
        // The increment is rounded up so that its steps cover 32,767 in no more than the wanted
        // frames. For 1000 frames it is 33, and the stage is 32767 / 33 = 992. The 8 frames left
        // over are within the slack, so no further stage follows.
        incr = (frames + kMaxStageFrames - 1) / frames;
        stage = kMaxStageFrames / incr;
    } else {
        incr = kMaxStageFrames, stage = 1;
    }
    float target = value;
    // A longer rest splits the segment, with the target on the straight line between both ends.
    // Going from 0 to 1 in 100,000 frames, the first stage aims at 0.32767 and leaves 67,233. The
    // zero test keeps frames - stage from wrapping.
    if (frames != 0 && (static_cast<uint64_t>(frames - stage) << shift) > kStageSlack) {
        target = t.current + (value - t.current) * static_cast<float>(stage) / static_cast<float>(frames);
        t.frames_left = static_cast<int32_t>(frames - stage);
    } else {
        t.frames_left = 0;
        float time = 0.0f;
        if (!point_word(e, t.point_index, 1, &time)) return GK_AUDIO_BAD_ADDRESS;
        ++t.point_index;
        // This stage reaches the point, so the time stored with it becomes the length of the
        // following segment. The next visit uses it.
        t.duration = time * t.time_scale;
    }
    t.current = target;
    dspp_sim_poke_data(sim, words.incr, static_cast<uint16_t>(incr));
    dspp_sim_poke_data(sim, words.request, raw_of(target, e, *inst));

    // The loops bend the index of the next point back.
    const int32_t sb = e.sustain_begin, se = e.sustain_end, rb = e.release_begin, re = e.release_end;
    int32_t i = static_cast<int32_t>(t.point_index);
    // Going back to the start of the release loop takes the release time in place of the time
    // stored with the last point.
    auto to_release = [&] {
        i = rb;
        t.duration = e.release_time * t.time_scale;
    };
    if (t.phase == 1 && sb < 0) {
        if (rb >= 0 && i > re) to_release();
    } else if (t.phase == 1) {
        // The index already names the next point, so a loop from 1 to 3 bends back when it reaches
        // 4, and the sustain time is the length of the way back to 1.
        if (i > se) {
            i = sb;
            t.duration = e.sustain_time * t.time_scale;
            // A loop of one point is a hold. The phase stays 1 while nothing is armed, and
            // gk_release_envelope_attachments recognises a held envelope by exactly that
            // combination.
            if (sb == se) {
                if (rb >= 0 && sb > re) to_release();
                t.point_index = static_cast<uint32_t>(i);
                t.armed = 0;
                t.next_service = 0;
                return 0;
            }
            if (rb >= 0 && sb > re) to_release();
        } else if (rb >= 0 && i > re) {
            to_release();
        }
    } else if (t.phase == 2) {
        if (rb >= 0 && i > re) to_release();
    }
    t.point_index = static_cast<uint32_t>(i);

    // Shifted back into output frames for the audio clock. At least one tick is added, so the next
    // visit lies after the present one even for a one-frame stage.
    const uint32_t scheduled = (stage > 1 ? stage : 1) << shift;
    const uint32_t ticks = scheduled / tessel::audio::kFramesPerTick;
    t.armed = 1;
    t.next_service = now + (ticks > 0 ? ticks : 1);
    return 0;
}

uint32_t gk_start_envelope_attachment(GuestItemRecord* a, int32_t pitch, float time_scale, uint32_t now) {
    if (!is_envelope_attachment(a)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* inst = gk_bound() ? gk_audio_item(a->attach_instrument, GK_CTYPE_INSTRUMENT) : nullptr;
    GuestItemRecord* env = gk_bound() ? gk_audio_item(a->attach_target, GK_CTYPE_ENVELOPE) : nullptr;
    if (!inst || !inst->dspp_handle || !env) return GK_AUDIO_UNSUPPORTED;
    const EnvelopeConfig& e = item_state(*env).envelope;
    if (a->attach_start_frame >= e.count) return GK_AUDIO_OUT_OF_RANGE;
    EnvelopeWords words{};
    DsppSim* sim = nullptr;
    if (const uint32_t rc = resolve_words(*a, &words, &sim)) return rc;

    float scale = time_scale;
    // With base note 60, 12 notes per doubling and pitch 72 the factor is 2 to the -1, or 0.5, so
    // higher notes run through the envelope faster. A negative pitch means none was given. Flag
    // bit 0 makes the envelope ignore the caller's time scale.
    if (pitch >= 0 && e.notes_per_doubling != 0) {
        const float f = std::pow(2.0f, static_cast<float>(static_cast<int32_t>(e.base_note) - pitch) /
                                           static_cast<float>(e.notes_per_doubling));
        scale = (e.flags & 1) ? f : f * time_scale;
    } else if (e.flags & 1) {
        scale = 1.0f;
    }
    scale = safe_scale(scale);
    EnvelopeTiming& t = item_state(*a).envelope_timing;
    t.time_scale = scale;

    float value = 0.0f;
    if (!point_word(e, a->attach_start_frame, 0, &value)) return GK_AUDIO_BAD_ADDRESS;
    const uint16_t word = raw_of(value, e, *inst);
    const bool unsigned_type = e.signal_type == 1 || e.signal_type == 4;
    // Read back with the sign the type implies, so that the one-step offset stays in range at both
    // ends: 32767 becomes 32766, -32768 becomes -32767 and 0 becomes 1.
    const int32_t r = unsigned_type ? int32_t{word} : int32_t{static_cast<int16_t>(word)};
    // The current word starts one step away from the target, so the DSP
    // code sees a segment to run.
    dspp_sim_poke_data(sim, words.current, static_cast<uint16_t>(r < 1 ? r + 1 : r - 1));
    dspp_sim_poke_data(sim, words.target, word);

    t.point_index = a->attach_start_frame;
    t.frames_left = 0;
    t.duration = 0.0f;
    t.current = value;
    t.phase = 1;
    t.armed = 0;
    t.next_service = 0;
    // With a duration of 0 this first visit is a one-frame stage that requests the start value,
    // and it loads the start point's time for the segment after it.
    const uint32_t rc = gk_envelope_next_segment(a, now);
    if (rc == 0 && t.phase != 0) {
        // Running: its end is a completion the timer service reports.
        TimerLock lock;
        a->attach_audio_byte = 0;
    }
    return rc;
}

uint32_t gk_start_envelope_attachments(GuestItemRecord* instrument, int32_t pitch, float time_scale) {
    if (!instrument || instrument->content_type != GK_CTYPE_INSTRUMENT) return GK_AUDIO_BAD_ITEM;
    const uint32_t now = tessel::audio::audio_time_now();
    const Item item = item_of(*instrument);
    for (GuestItemRecord& a : g_gk.items) {
        if (!is_envelope_attachment(&a) || a.attach_instrument != item || (a.attach_flags & 1)) continue;
        const uint32_t rc = gk_start_envelope_attachment(&a, pitch, time_scale, now);
        // One failure stops every envelope of the instrument, so none is left running from a
        // half-completed start.
        if (rc != 0) {
            gk_stop_envelope_attachments(instrument);
            return rc;
        }
    }
    return 0;
}

void gk_stop_envelope_attachments(GuestItemRecord* instrument) {
    if (!instrument) return;
    const Item item = item_of(*instrument);
    TimerLock lock;
    for (GuestItemRecord& a : g_gk.items) {
        if (!is_envelope_attachment(&a) || a.attach_instrument != item) continue;
        // Clears the phase along with the schedule, so a later release skips the attachment. The
        // words in DSPP memory keep their last values.
        EnvelopeTiming& t = item_state(a).envelope_timing;
        t.next_service = 0;
        t.phase = 0;
        t.armed = 0;
    }
}

// Moves sustaining envelopes into their release phase. The released flag is only ever set, so the
// caller has to clear it beforehand.
uint32_t gk_release_envelope_attachments(GuestItemRecord* instrument, int scale_given, float scale, int* released) {
    if (!instrument) return GK_AUDIO_BAD_ITEM;
    const Item item = item_of(*instrument);
    const uint32_t now = tessel::audio::audio_time_now();
    TimerLock lock;
    for (GuestItemRecord& a : g_gk.items) {
        if (!is_envelope_attachment(&a) || a.attach_instrument != item) continue;
        EnvelopeTiming& t = item_state(a).envelope_timing;
        if (t.phase != 1) continue;
        GuestItemRecord* env = gk_audio_item(a.attach_target, GK_CTYPE_ENVELOPE);
        if (!env) return GK_AUDIO_BAD_ITEM;
        const EnvelopeConfig& e = item_state(*env).envelope;
        // Set before the next segment is computed, because the phase decides there whether the
        // sustain loop still applies.
        t.phase = 2;
        *released = 1;
        if (scale_given) t.time_scale = (e.flags & 1) ? 1.0f : safe_scale(scale);
        const int32_t j = e.release_jump, i = static_cast<int32_t>(t.point_index);
        uint32_t from = 0;
        // Without a jump ahead, a running envelope keeps its schedule and simply no longer loops
        // in sustain. A held one is unarmed and has to be moved on from its point here.
        if (j < 0 || j < i) {
            if (t.armed) continue;
            from = static_cast<uint32_t>(i);
        } else {
            // A jump ahead abandons the current segment. With a target of 3, the envelope runs
            // from its last requested value to point 4 over the time stored with point 3.
            t.armed = 0;
            from = static_cast<uint32_t>(j);
        }
        float time = 0.0f;
        uint32_t rc = GK_AUDIO_BAD_ADDRESS;
        // There must be a point to run to. A hold on the last point has none, so it takes the
        // failure path below.
        if (from + 1 < e.count && point_word(e, from, 1, &time)) {
            t.point_index = from + 1;
            t.duration = time * t.time_scale;
            t.frames_left = 0;
            t.next_service = 0;
            rc = gk_envelope_next_segment(&a, now);
        }
        if (rc != 0) {
            // Due at once: the timer service meets the same failure and
            // finishes the attachment, signalling its cue.
            t.armed = 1;
            t.next_service = now;
            return rc;
        }
    }
    return 0;
}

}  // extern "C"
