// The sample store and the 32 host voices: the one voice starter, sustain
// and release loops, interpolation, the mixer's render of a voice, the tap
// cursor the DSPP sampler inputs read, and the voice entry points.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/output/audio_diag.h"
#include "audio/output/audio_shim.h"
#include "graphics/textures/texture_hash.h"

namespace tessel {
namespace {

// One of a voice's two cursors (main or tap), by reference.
struct Cursor {
    double& pos;
    bool& loop;
    int32_t& begin;
    int32_t& end;
    bool& release_pending;
};
// The members are references, so writing through even a const `Cursor` changes the voice. That
// lets the interpolation and release code serve both cursors, which move and leave their loops
// independently.
Cursor main_cursor(Voice& v) { return {v.pos, v.loop, v.loop_begin, v.loop_end, v.release_pending}; }
Cursor tap_cursor(Voice& v) { return {v.tap_pos, v.tap_loop, v.tap_loop_begin, v.tap_loop_end, v.tap_release_pending}; }

// The release loop shares an end point with the sustain loop.
bool loops_share_point(const Voice& v) {
    // Tells whether the release can jump straight to the release loop. If no end point is common,
    // playback has to run on from the end of the sustain loop to reach it.
    return v.release_end == v.sustain_end || v.release_begin == v.sustain_end || v.release_begin == v.sustain_begin ||
           v.release_end == v.sustain_begin;
}

// Linear interpolation between the frame under the cursor and the one that will be heard next,
// with the gain applied afterwards. `n` counts frames, and a position outside the data gives 0.
int32_t voice_interpolated_sample(const Voice& v, const int16_t* s, uint32_t n, const Cursor& c, int ch) {
    const double p = c.pos;
    const int64_t i0 = static_cast<int64_t>(p);
    if (i0 < 0 || static_cast<uint64_t>(i0) >= n) return 0;
    const int32_t s0 = s[2 * i0 + ch];
    int64_t i1 = i0 + 1;
    // At the end of a loop the neighbour is not the next frame in memory. For a loop 100..104 and
    // position 103.25, the result is three quarters of frame 103 and one quarter of frame 100,
    // which avoids a click at the wrap.
    if (c.loop && c.begin < c.end && i1 >= c.end) {
        if (!c.release_pending) {
            i1 = c.begin;
        } else {
            // With a release pending, the neighbour is the frame the transition will land on, so
            // this choice must match the one in `voice_apply_release_transition`.
            i1 = (v.release_valid && loops_share_point(v)) ? v.release_begin : v.sustain_end;
        }
    } else if (c.loop && c.begin >= c.end && i1 >= static_cast<int64_t>(n)) {
        i1 = 0;
    }
    // Past the end of the data the neighbour counts as silence, so a voice without a loop slopes
    // towards 0 in its last frame.
    const int32_t s1 = (i1 >= 0 && i1 < static_cast<int64_t>(n)) ? s[2 * i1 + ch] : 0;
    const double r = (static_cast<double>(s1 - s0) * (p - static_cast<double>(i0)) + s0) * static_cast<double>(v.gain);
    return static_cast<int32_t>(r);
}

// Moves one cursor out of the sustain loop. `overshoot` is how far it had passed the loop end;
// callers work it out beforehand because the bounds are overwritten here.
void voice_apply_release_transition(Voice& v, uint32_t slot, double overshoot, const Cursor& c) {
    overshoot = std::max(overshoot, 0.0);
    c.release_pending = false;
    if (v.release_valid) {
        c.begin = v.release_begin;
        c.end = v.release_end;
        // Take sustain 100..200 and an overshoot of 1. A release loop 150..200 shares an end
        // point, so the cursor goes to 151. With a release loop 400..500 it goes to 201 and plays
        // on until it reaches that loop.
        c.pos = (loops_share_point(v) ? v.release_begin : v.sustain_end) + overshoot;
    } else {
        c.begin = 0;
        c.end = 0;
        // Without a release loop the cursor plays the rest of the sample after the sustain loop
        // once, and the voice then ends at the end of the data.
        c.pos = v.sustain_end + overshoot;
    }
    c.loop = v.release_valid;
    voice_life_log("release-apply", slot, v, -1);
}

// Call with the voice's mutex held. Each cursor is handled by itself, since the main and the tap
// position can be at different points of the loop.
void release_voice_locked(Voice& v, uint32_t slot) {
    v.released = true;
    for (const Cursor& c : {main_cursor(v), tap_cursor(v)}) {
        if (c.loop && c.begin < c.end) {
            if (c.end > c.pos) {
                // The cursor finishes its current pass first; the render or tap code makes the
                // transition when it reaches the loop end.
                c.release_pending = true;
            } else {
                voice_apply_release_transition(v, slot, c.pos - c.end, c);
            }
        } else {
            voice_apply_release_transition(v, slot, 0.0, c);
        }
    }
    voice_life_log("release", slot, v, -1);
}

// Gives source frames per output frame: 22050 Hz is 0.5 and anything from 88200 Hz up is held at
// 2. Zero, negative and NaN rates give 0, which holds the cursor in place.
double rate_from_hz(float hz) { return hz > 0.0f ? std::min(2.0, static_cast<double>(hz) / 44100.0) : 0.0; }

std::atomic<uint32_t> g_pool_full{0};

// Returns the slot without locking it, so the caller must take the voice's mutex before reading or
// writing any field.
Voice* voice_at(uint32_t slot) {
    AudioShim* a = registered_audio_shim();
    return (a && slot < kVoiceCount) ? &a->voices[slot] : nullptr;
}

}  // namespace

// ---- sample store ----------------------------------------------------------------

uint32_t AudioShim::add_sample(std::vector<int16_t> sample) {
    const size_t bytes = sample.size() * sizeof(int16_t);
    // Hashing needs no shared state, so it is done before the lock.
    const uint64_t h = blob_hash_bytes(sample.data(), bytes);
    std::lock_guard lk(samples_mutex);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Released entries are skipped because their data may be gone; adding the same samples
        // again then yields a new id.
        if (sample_released[i] || sample_hashes[i] != h || samples[i].size() != sample.size()) continue;
        // Equal hashes do not prove equal data, so the bytes decide. Ids are the index plus one,
        // which keeps 0 free to mean no sample.
        if (bytes == 0 || std::memcmp(samples[i].data(), sample.data(), bytes) == 0) return static_cast<uint32_t>(i + 1);
    }
    // The four arrays share one index and must grow together. Entries are not removed, since that
    // would shift the ids of later samples.
    samples.push_back(std::move(sample));
    sample_hashes.push_back(h);
    sample_plays.push_back(0);
    sample_released.push_back(0);
    return static_cast<uint32_t>(samples.size());
}

int32_t AudioShim::release_sample(uint32_t id) {
    std::lock_guard lk(samples_mutex);
    if (id == 0 || id > samples.size()) return -1;
    sample_released[id - 1] = 1;
    // Swapping with an empty vector gives the memory back, which `clear()` would not. While voices
    // are still bound, the freeing is left to the last `bind_sample` that lets go.
    if (sample_plays[id - 1] == 0) std::vector<int16_t>().swap(samples[id - 1]);
    return 0;
}

// Moves a voice's use count from one sample to another, with 0 for none: (0, id) binds and (id, 0)
// unbinds. It is called with a voice mutex held, so the order is voice first, then
// `samples_mutex`; the store must not lock a voice in return.
void AudioShim::bind_sample(uint32_t old_id, uint32_t new_id) {
    if (old_id == new_id) return;
    std::lock_guard lk(samples_mutex);
    if (old_id != 0 && old_id <= samples.size() && sample_plays[old_id - 1] > 0 && --sample_plays[old_id - 1] == 0 &&
        sample_released[old_id - 1])
        std::vector<int16_t>().swap(samples[old_id - 1]);
    if (new_id != 0 && new_id <= samples.size()) ++sample_plays[new_id - 1];
}

// The pointer is used after the lock is dropped, so the caller needs a binding that keeps the use
// count above zero while reading. A released sample is refused even if its data is still there.
const int16_t* AudioShim::lookup_sample(uint32_t id, uint32_t& frames) {
    std::lock_guard lk(samples_mutex);
    frames = 0;
    if (id == 0 || id > samples.size() || sample_released[id - 1]) return nullptr;
    frames = static_cast<uint32_t>(samples[id - 1].size() / 2);
    return samples[id - 1].data();
}

// ---- the voice starter --------------------------------------------------------------

int32_t AudioShim::start_voice(uint32_t sample_id, bool loop_whole, uint32_t attachment, int32_t sb, int32_t se,
                               int32_t rb, int32_t re, bool use_loop_points, float rate_hz, float gain) {
    if (sample_id == 0) return -1;
    uint32_t n = 0;
    if (!lookup_sample(sample_id, n) || n == 0) return -1;
    const int32_t ni = static_cast<int32_t>(n);
    // Loop ranges are in frames with the end excluded. For 1000 frames, 200..1000 is accepted and
    // 200..1001 is not; a refused range, or the -1 the simpler starters pass, just means that loop
    // is absent.
    const bool sustain_ok = use_loop_points && 0 <= sb && sb < se && se <= ni;
    const bool release_ok = use_loop_points && 0 <= rb && rb < re && re <= ni;

    // Claims a slot and sets it up under its mutex; the slot's state is
    // checked again under that same lock.
    auto claim = [&](uint32_t slot, bool restart) -> bool {
        Voice& v = voices[slot];
        std::lock_guard vl(v.mutex);
        // A restart takes over the active voice that already has this attachment; otherwise the
        // slot must be idle. Testing under the lock stops two threads from claiming the same slot.
        if (restart ? !(v.active && v.attachment_id == attachment) : v.active) return false;
        // An idle slot still holds an old `sample_id` whose use was already given back, so 0 is
        // passed for it; otherwise the count would drop twice.
        bind_sample(v.active ? v.sample_id : 0, sample_id);
        v.active = true;
        v.paused = false;
        v.pos = 0.0;
        v.tap_pos = 0.0;
        v.tap_done = false;
        v.released = false;
        v.release_pending = false;
        v.tap_release_pending = false;
        v.sample_id = sample_id;
        v.sustain_valid = sustain_ok;
        v.release_valid = release_ok;
        v.attachment_id = attachment;
        v.sustain_begin = v.sustain_end = v.release_begin = v.release_end = 0;
        // With a valid sustain loop the release loop is only stored for later. With a release loop
        // alone, the voice loops there from the start and a release call leaves it unchanged.
        if (sustain_ok) {
            v.sustain_begin = sb, v.sustain_end = se;
            if (release_ok) v.release_begin = rb, v.release_end = re;
            v.loop = true, v.loop_begin = sb, v.loop_end = se;
        } else if (release_ok) {
            v.release_begin = rb, v.release_end = re;
            v.loop = true, v.loop_begin = rb, v.loop_end = re;
        } else if (loop_whole) {
            v.loop = true, v.loop_begin = 0, v.loop_end = ni;
            // A voice that loops for ever is bound to no attachment.
            if (!use_loop_points) v.attachment_id = 0;
        } else {
            v.loop = false, v.loop_begin = 0, v.loop_end = 0;
        }
        // The tap cursor starts with the same loop as the main one but keeps its own copy, as each
        // changes it at its own release.
        v.tap_loop = v.loop;
        v.tap_loop_begin = v.loop_begin;
        v.tap_loop_end = v.loop_end;
        v.rate = rate_from_hz(rate_hz);
        // A negative gain is allowed and inverts the signal.
        v.gain = std::clamp(gain, -1.0f, 1.0f);
        voice_life_log("start", slot, v, ni);
        // Each start puts the voice back on the direct mix, so a caller that wants it only through
        // the tap must switch it afterwards.
        v.direct = true;
        return true;
    };
    // The restart pass runs first, so that playing an attachment again reuses its slot instead of
    // sounding twice. The interrupted play is not reported as completed.
    if (attachment != 0)
        for (uint32_t slot = 0; slot < kVoiceCount; ++slot)
            if (claim(slot, true)) return static_cast<int32_t>(slot);
    for (uint32_t slot = 0; slot < kVoiceCount; ++slot)
        if (claim(slot, false)) return static_cast<int32_t>(slot);
    // Only the first 8 failures are logged, so a full pool does not flood the output.
    if (g_pool_full.fetch_add(1) < 8)
        std::fprintf(stderr, "[audio] voice pool full (%d slots): sample=%u attachment=%#x\n",
                     static_cast<int>(kVoiceCount), sample_id, attachment);
    return -1;
}

// ---- the mixer's render of one voice ------------------------------------------------

void AudioShim::retire_voice(Voice& v) {
    // The id is saved before it is cleared, because it goes on the completion queue. Voices with
    // attachment 0 end unreported.
    const uint32_t att = v.attachment_id;
    bind_sample(v.sample_id, 0);
    v.active = false;
    v.attachment_id = 0;
    if (att != 0) completions.push_back(att);
}

// Adds up to `frames` stereo frames to `acc`. The main cursor moves even when the voice is not
// direct, so a later switch to direct continues at the current point rather than at the start.
void AudioShim::render_voice(Voice& v, uint32_t slot, int frames, int32_t* acc) {
    if (!v.active || v.sample_id == 0 || v.paused) return;
    // A voice heard only through the tap lives as long as its tap cursor; once that has run out,
    // the voice is retired here.
    if (!v.direct && !v.tap_loop && v.tap_done) return retire_voice(v);
    uint32_t n = 0;
    const int16_t* s = lookup_sample(v.sample_id, n);
    if (!s || n == 0) return retire_voice(v);
    const double nd = n;
    const Cursor c = main_cursor(v);
    for (int i = 0; i < frames; ++i) {
        if (v.loop) {
            if (v.loop_end > v.loop_begin && v.pos >= v.loop_end) {
                if (v.release_pending) {
                    voice_apply_release_transition(v, slot, v.pos - v.loop_end, c);
                } else {
                    v.pos = v.loop_begin;
                }
            }
            if ((v.pos < 0 || v.pos >= nd) && v.loop)
                v.pos = (0 <= v.loop_begin && v.loop_begin < static_cast<int32_t>(n)) ? v.loop_begin : 0;
        }
        if (!v.loop && (v.pos < 0 || v.pos >= nd)) {
            if (v.direct || v.tap_done) return retire_voice(v);
            return;  // a tapped voice whose tap still runs stays active
        }
        const bool looped = v.loop;
        if (v.direct) {
            acc[2 * i] += voice_interpolated_sample(v, s, n, c, 0);
            acc[2 * i + 1] += voice_interpolated_sample(v, s, n, c, 1);
        }
        v.pos += v.rate;
        if (looped && v.loop_end > v.loop_begin && v.pos >= v.loop_end) {
            if (v.release_pending) {
                voice_apply_release_transition(v, slot, v.pos - v.loop_end, c);
            } else {
                while (v.pos >= v.loop_end) v.pos -= (v.loop_end - v.loop_begin);
            }
        }
        if (!v.direct && !v.tap_loop && v.tap_done) return retire_voice(v);
        // Retiring right after the last frame reports the completion in this render instead of the
        // next one.
        if (v.direct && !v.loop && v.pos >= nd) return retire_voice(v);
    }
}

// ---- the tap cursor ---------------------------------------------------------------

bool AudioShim::tap_voice_frame(uint32_t slot, int16_t* left, int16_t* right) {
    if (left) *left = 0;
    if (right) *right = 0;
    if (slot >= kVoiceCount) return false;
    Voice& v = voices[slot];
    std::lock_guard vl(v.mutex);
    if (!v.active || v.paused || v.sample_id == 0) return false;
    uint32_t n = 0;
    const int16_t* s = lookup_sample(v.sample_id, n);
    if (!s) return false;
    const double nd = n;
    const Cursor c = tap_cursor(v);
    if (v.tap_loop) {
        if (v.tap_loop_end > v.tap_loop_begin && v.tap_pos >= v.tap_loop_end) {
            if (v.tap_release_pending) {
                voice_apply_release_transition(v, slot, v.tap_pos - v.tap_loop_end, c);
            } else {
                v.tap_pos = v.tap_loop_begin;
            }
        }
        if ((v.tap_pos < 0 || v.tap_pos >= nd) && v.tap_loop) {
            if (n < 1) return false;
            v.tap_pos =
                (0 <= v.tap_loop_begin && v.tap_loop_begin < static_cast<int32_t>(n)) ? v.tap_loop_begin : 0;
        }
    }
    if (!v.tap_loop) {
        if (v.tap_pos >= nd) {
            voice_life_log("tap-eof", slot, v, static_cast<int32_t>(n));
            // The flag is what lets the mixer retire a voice that is not direct; the tap itself
            // does not retire it.
            v.tap_done = true;
            return false;
        }
        if (v.tap_pos < 0) return false;
    }
    const bool looped = v.tap_loop;
    if (left) *left = clamp16(voice_interpolated_sample(v, s, n, c, 0));
    if (right) *right = clamp16(voice_interpolated_sample(v, s, n, c, 1));
    v.tap_pos += v.rate;
    if (looped) {
        if (v.tap_loop_end > v.tap_loop_begin && v.tap_pos >= v.tap_loop_end) {
            if (v.tap_release_pending) {
                voice_apply_release_transition(v, slot, v.tap_pos - v.tap_loop_end, c);
                if (!v.tap_loop && v.tap_pos >= nd) v.tap_done = true;
            } else {
                while (v.tap_pos >= v.tap_loop_end) v.tap_pos -= (v.tap_loop_end - v.tap_loop_begin);
            }
        }
    } else if (v.tap_pos >= nd) {
        // The last frame is still returned as produced, with the flag already set, so the mixer
        // need not wait for one more tap call.
        v.tap_done = true;
    }
    return true;
}

}  // namespace tessel

// ---- plain entry points -------------------------------------------------------------

using tessel::AudioShim;
using tessel::Voice;

extern "C" {

uint32_t m2_host_audio_add_sample(const int16_t* data, uint32_t frames) {
    AudioShim* a = tessel::registered_audio_shim();
    if (!a || !data || frames == 0) return 0;
    // Copies the caller's data, so its buffer can be reused after the call. The count is widened
    // before doubling, which would otherwise overflow 32 bits for very large values.
    return a->add_sample(std::vector<int16_t>(data, data + static_cast<size_t>(frames) * 2));
}

int32_t m2_host_audio_release_sample(uint32_t sample_id) {
    AudioShim* a = tessel::registered_audio_shim();
    return a ? a->release_sample(sample_id) : -1;
}

int32_t m2_host_audio_start_voice(uint32_t sample_id, int32_t loop) {
    AudioShim* a = tessel::registered_audio_shim();
    if (!a) return -1;
    // Reduces the slot number to 0 for success, so the caller does not learn which slot plays.
    return a->start_voice(sample_id, loop != 0, 0, -1, -1, -1, -1, false, 44100.0f, 1.0f) < 0 ? -1 : 0;
}

int32_t m2_host_audio_start_voice_indexed(uint32_t sample_id, int32_t loop) {
    AudioShim* a = tessel::registered_audio_shim();
    return a ? a->start_voice(sample_id, loop != 0, 0, -1, -1, -1, -1, false, 44100.0f, 1.0f) : -1;
}

int32_t m2_host_audio_start_voice_indexed_for_attachment(uint32_t sample_id, int32_t loop, uint32_t attachment) {
    AudioShim* a = tessel::registered_audio_shim();
    return a ? a->start_voice(sample_id, loop != 0, attachment, -1, -1, -1, -1, false, 44100.0f, 1.0f) : -1;
}

int32_t m2_host_audio_start_voice_indexed_for_attachment_with_loops(uint32_t sample_id, uint32_t attachment,
                                                                    int32_t sb, int32_t se, int32_t rb, int32_t re) {
    AudioShim* a = tessel::registered_audio_shim();
    return a ? a->start_voice(sample_id, false, attachment, sb, se, rb, re, true, 44100.0f, 1.0f) : -1;
}

int32_t m2_host_audio_start_voice_indexed_for_attachment_with_params(uint32_t sample_id, uint32_t attachment,
                                                                     int32_t sb, int32_t se, int32_t rb, int32_t re,
                                                                     float rate_hz, float gain) {
    AudioShim* a = tessel::registered_audio_shim();
    return a ? a->start_voice(sample_id, false, attachment, sb, se, rb, re, true, rate_hz, gain) : -1;
}

int32_t m2_host_audio_release_voice(uint32_t slot) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return -1;
    std::lock_guard vl(v->mutex);
    if (!v->active) return -1;
    // Only the first release of a voice with a sustain loop has an effect. Repeating it, or
    // releasing a voice without one, changes nothing and still answers 0.
    if (v->sustain_valid && !v->released) tessel::release_voice_locked(*v, slot);
    return 0;
}

int32_t m2_host_audio_release_voice_for_attachment(uint32_t attachment) {
    AudioShim* a = tessel::registered_audio_shim();
    if (!a || attachment == 0) return -1;
    for (uint32_t slot = 0; slot < tessel::kVoiceCount; ++slot) {
        Voice& v = a->voices[slot];
        std::lock_guard vl(v.mutex);
        // The slots are locked one at a time and the search ends at the first match.
        if (!v.active || v.attachment_id != attachment) continue;
        if (v.sustain_valid && !v.released) tessel::release_voice_locked(v, slot);
        return 0;
    }
    return -1;
}

uint32_t m2_host_audio_voice_sample(uint32_t slot) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return 0;
    std::lock_guard vl(v->mutex);
    return v->active ? v->sample_id : 0;
}

uint32_t m2_host_audio_voice_attachment(uint32_t slot) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return 0;
    std::lock_guard vl(v->mutex);
    // An active voice can also give 0: one that loops its whole sample or was drained has no
    // attachment.
    return v->active ? v->attachment_id : 0;
}

int32_t m2_host_audio_stop_voice(uint32_t slot) {
    AudioShim* a = tessel::registered_audio_shim();
    if (!a || slot >= tessel::kVoiceCount) return -1;
    Voice* v = &a->voices[slot];
    std::lock_guard vl(v->mutex);
    // Gives the sample back only if the voice is active, so stopping twice does not lower the
    // count twice. A stop queues no completion, unlike a voice that runs out.
    if (v->active) a->bind_sample(v->sample_id, 0);
    v->active = false;
    v->paused = false;
    v->tap_done = false;
    v->attachment_id = 0;
    return 0;
}

int32_t m2_host_audio_pause_voice(uint32_t slot) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return -1;
    std::lock_guard vl(v->mutex);
    v->paused = true;
    return 0;
}

int32_t m2_host_audio_resume_voice(uint32_t slot) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return -1;
    std::lock_guard vl(v->mutex);
    v->paused = false;
    return 0;
}

void m2_host_audio_set_voice_direct(uint32_t slot, int32_t direct) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return;
    std::lock_guard vl(v->mutex);
    v->direct = direct != 0;
}

int32_t m2_host_audio_drain_voice_to_direct(uint32_t slot) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return 0;
    std::lock_guard vl(v->mutex);
    // Refuses a voice whose tap still loops, since it would not end by itself after the switch.
    if (!v->active || v->direct || v->tap_loop) return 0;
    v->direct = true;
    // With the attachment cleared, the rest plays out without a completion, and a release or
    // restart by attachment no longer finds this voice.
    v->attachment_id = 0;
    return 1;
}

void m2_host_audio_set_voice_params(uint32_t slot, float rate_hz, float gain) {
    Voice* v = tessel::voice_at(slot);
    if (!v) return;
    std::lock_guard vl(v->mutex);
    if (!v->active) return;
    v->rate = tessel::rate_from_hz(rate_hz);
    // A gain that is not finite mutes the voice here, whereas the stream functions use 1 or keep
    // the old value.
    v->gain = std::isfinite(gain) ? std::clamp(gain, -1.0f, 1.0f) : 0.0f;
}

int32_t m2_host_audio_voice_tap_frame(uint32_t slot, int16_t* left, int16_t* right) {
    AudioShim* a = tessel::registered_audio_shim();
    if (!a) {
        if (left) *left = 0;
        if (right) *right = 0;
        return 0;
    }
    return a->tap_voice_frame(slot, left, right) ? 1 : 0;
}

}  // extern "C"
