// The output object's lifecycle, music and the mix itself. The mix order is
// fixed and observable: music is applied and clamped first, in the output
// buffer; voices are summed in 32 bits; the streams and the DSPP frame are
// added to that sum; one final clamp produces the output.
#include "audio/output/audio_shim.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/output/audio_diag.h"
#include "audio/output/ogg_stream.h"

namespace tessel {

std::atomic<AudioShim*> g_audio{nullptr};

AudioShim::AudioShim() : dspp_ring(kDsppRingSamples, 0) {}

AudioShim::~AudioShim() {
    // No callback may reach a destroyed object.
    if (stream) SDL_DestroyAudioStream(stream);
    stream = nullptr;
    // The exchange clears the registration only if it still points here, so another registered
    // instance keeps its place.
    AudioShim* self = this;
    g_audio.compare_exchange_strong(self, nullptr);
    if (dspp_capture_file) std::fclose(dspp_capture_file);
    dspp_capture_file = nullptr;
}

// Each path returns true. Without a playback device the object is still registered and runs
// silent; with mixer_off it stays unregistered, so the plain entry points answer 0 or do nothing.
// The diagnostic clock is tested first and wins over mixer_off.
bool AudioShim::init(bool mixer_off, bool diag_clock) {
    diagnostic_clock = diag_clock;
    mixed_frames = 0;
    first_callback_ns = 0;
    last_callback_frames = 0;
    dspp_primed = false;
    // Room for 4096 stereo frames; mix_cb grows it when a callback asks for more.
    mix_scratch.assign(8192, 0);
    prepare_output_capture(*this);
    if (diagnostic_clock) {
        g_audio.store(this);
        std::printf("[audio] diagnostic clock: explicit S16 stereo / 44100 Hz service\n");
        return true;
    }
    if (mixer_off) {
        std::printf("[audio] headless: mixer disabled\n");
        return true;
    }
    if (!(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)) SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_AudioSpec spec{};
    spec.format = SDL_AUDIO_S16LE;
    spec.channels = 2;
    spec.freq = kAudioRate;
    stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, &AudioShim::mix_cb, this);
    if (!stream) {
        SDL_Log("[audio] no playback device (%s); running silent", SDL_GetError());
        g_audio.store(this);
        return true;
    }
    SDL_ResumeAudioStreamDevice(stream);
    // A mute set before the stream existed was merely recorded, so it is applied here.
    if (output_muted) SDL_SetAudioStreamGain(stream, 0.0f);
    g_audio.store(this);
    std::printf("[audio] mixer open: S16 stereo @ %d Hz\n", kAudioRate);
    return true;
}

void AudioShim::shutdown() {
    // Unregister first, so entry points called from now on find no instance.
    AudioShim* self = this;
    g_audio.compare_exchange_strong(self, nullptr);
    // Destroyed before `mutex` is taken, because a callback in progress needs that lock to finish.
    // No callback can then add to the capture written below.
    if (stream) SDL_DestroyAudioStream(stream);
    stream = nullptr;
    std::lock_guard lk(mutex);
    write_output_capture(*this);
}

void AudioShim::set_output_muted(bool muted) {
    output_muted = muted;
    if (stream) SDL_SetAudioStreamGain(stream, muted ? 0.0f : 1.0f);
}

bool AudioShim::music_open(const std::filesystem::path& p) {
    auto next = std::make_unique<OggStream>();
    // Opened into a separate object outside the lock, so a slow file does not hold up the mix.
    const bool ok = next->open(p);
    std::lock_guard lk(mutex);
    // The carried frames and phase belong to the old file's channel count and rate, so they are
    // cleared under the same lock as the swap. music_playing is left alone: if music was playing,
    // the new file is heard from the next mix.
    music_carry.clear();
    music_phase = 0.0;
    if (!ok) {
        next.reset();
        music.reset();
        return false;
    }
    music = std::move(next);
    return true;
}

void AudioShim::music_play(bool loop) {
    std::lock_guard lk(mutex);
    if (!music) return;
    music_loop = loop;
    music_playing = true;
}

// Sets the flag without the lock, so a mix already in its music part finishes it. The decoder,
// carry and phase stay, and a later music_play goes on from the same place.
void AudioShim::music_stop() { music_playing = false; }

bool AudioShim::pop_attachment_completion(uint32_t* out) {
    if (!out) return false;
    std::lock_guard lk(mutex);
    if (completions.empty()) return false;
    *out = completions.front();
    completions.pop_front();
    return true;
}

void AudioShim::mix_cb(void* userdata, SDL_AudioStream* s, int additional, int) {
    auto* self = static_cast<AudioShim*>(userdata);
    if (!self || additional < 1) return;
    // Four bytes make one stereo frame; a remainder is dropped, so 4098 bytes give 1024 frames.
    const int frames = additional / 4;
    uint64_t expected = 0;
    // Succeeds while the value is still 0, so the first callback fixes the origin used by
    // clock_frames.
    self->first_callback_ns.compare_exchange_strong(expected, SDL_GetTicksNS());
    if (self->mix_scratch.size() < static_cast<size_t>(frames) * 2) self->mix_scratch.resize(static_cast<size_t>(frames) * 2);
    // mix_into adds to what the buffer holds, so the last callback's sound must be wiped first.
    std::fill_n(self->mix_scratch.begin(), static_cast<size_t>(frames) * 2, int16_t{0});
    self->mix_into(self->mix_scratch.data(), frames);
    if (frames > 0) SDL_PutAudioStreamData(s, self->mix_scratch.data(), frames * 4);
}

void AudioShim::mix_music(int16_t* out, int frames) {
    OggStream& m = *music;
    // Mono feeds both sides from channel 0. Channels past the second are read, since they are
    // interleaved, but not mixed.
    const int ch = m.channel_count() < 1 ? 2 : m.channel_count();
    const int sc[2] = {0, ch > 1 ? 1 : 0};  // source channel of each output channel
    const int rate = m.rate();
    const float vol = music_volume;
    const bool loop = music_loop;
    if (frames < 1) return;
    // A rate the resampler does not take never reaches the mix (the stream
    // refuses it at open); should one get here, the music stops rather
    // than reading rate / 44,100 source frames per output frame.
    if (!ogg_rate_supported(rate)) {
        music_playing = false;
        return;
    }
    if (rate == kAudioRate) {
        music_buf_.assign(static_cast<size_t>(frames + 2) * ch, 0);
        // A short read at the end of the file leaves the remaining output frames as they were.
        const int got = std::min(frames, m.read_s16(music_buf_.data(), frames, loop));
        for (int i = 0; i < got; ++i)
            for (int c = 0; c < 2; ++c) {
                int16_t& o = out[2 * i + c];
                o = clamp16(static_cast<int32_t>(
                    std::lrintf(static_cast<float>(music_buf_[static_cast<size_t>(i) * ch + sc[c]]) * vol +
                                static_cast<float>(o))));
            }
        return;
    }
    // Linear interpolation at rate / 44,100 source frames per output frame.
    // Source frames read but not consumed (the right neighbour of the last
    // output frame, and any read ahead) carry to the next callback, so the
    // music plays at its own rate across callbacks.
    const double step = static_cast<double>(rate) / 44100.0;
    // The last output position rounded down, plus that frame and its right neighbour. At 22,050 Hz
    // the step is 0.5: four output frames from phase 0 end at 1.5, so three source frames are
    // needed.
    const size_t need = static_cast<size_t>(static_cast<double>(frames - 1) * step + music_phase) + 2;
    const size_t carried = music_carry.size() / ch;
    const size_t room = std::max({need, carried, static_cast<size_t>(frames) + 4});
    music_buf_.assign(room * ch, 0);
    std::copy(music_carry.begin(), music_carry.end(), music_buf_.begin());
    music_carry.clear();
    size_t have = carried;
    if (have < need)
        have += static_cast<size_t>(std::max(
            0, m.read_s16(music_buf_.data() + have * ch, static_cast<int32_t>(need - have), loop)));
    if (have == 0) return;
    int i = 0;
    for (; i < frames; ++i) {
        const double p = static_cast<double>(i) * step + music_phase;
        const size_t k = static_cast<size_t>(p);
        // The source ran out; i now counts the frames really produced, and the position below is
        // worked out from it.
        if (k >= have) break;
        // The last source frame has no right neighbour and is blended with itself.
        const size_t k1 = k + 1 < have ? k + 1 : k;
        const float t = static_cast<float>(p - static_cast<double>(k));
        for (int c = 0; c < 2; ++c) {
            const float a = music_buf_[k * ch + sc[c]], b = music_buf_[k1 * ch + sc[c]];
            int16_t& o = out[2 * i + c];
            o = clamp16(static_cast<int32_t>(std::lrintf(((b - a) * t + a) * vol + static_cast<float>(o))));
        }
    }
    // Position of the next output frame. Its whole part is consumed and its fraction becomes the
    // new phase. In the 22,050 Hz example it is 2.0, so two source frames are consumed, the third
    // is carried and the phase is 0.
    const double e = static_cast<double>(i) * step + music_phase;
    const double whole = std::floor(e);
    music_phase = e >= 1.0 ? e - whole : e;
    const size_t consumed = e >= 1.0 ? static_cast<size_t>(whole) : 0;
    if (consumed < have) {
        music_carry.assign(music_buf_.begin() + consumed * ch, music_buf_.begin() + have * ch);
    } else if (consumed > have && i == frames) {
        // Faster than two source frames per output frame: the next frame
        // lies past the right neighbour read for this one. Pass over the
        // frames between (fewer than one step) so the next call starts there.
        const size_t skip = consumed - have;
        music_buf_.assign(skip * ch, 0);
        m.read_s16(music_buf_.data(), static_cast<int32_t>(skip), loop);
    }
}

// The caller supplies a buffer whose contents count as part of the sound, zeroed if nothing is to
// be added. The lock is held to the end, so pushes and stream changes under it fall between mixes,
// not inside one.
void AudioShim::mix_into(int16_t* out, int frames) {
    if (frames < 0) frames = 0;
    std::lock_guard lk(mutex);
    if (music_playing && music) mix_music(out, frames);

    constexpr int kStackFrames = 2048;
    // Mixes of up to 2048 frames need no allocation for the sum; larger ones use the heap.
    int32_t stack_acc[2 * kStackFrames];
    std::vector<int32_t> heap_acc;
    int32_t* acc = stack_acc;
    if (frames > kStackFrames) {
        heap_acc.assign(static_cast<size_t>(frames) * 2, 0);
        acc = heap_acc.data();
    } else {
        std::memset(stack_acc, 0, sizeof(int32_t) * 2 * static_cast<size_t>(frames));
    }
    for (uint32_t slot = 0; slot < kVoiceCount; ++slot) {
        Voice& v = voices[slot];
        // Held for one voice at a time, so other slots stay free for their callers while this one
        // renders.
        std::lock_guard vl(v.mutex);
        render_voice(v, slot, frames, acc);
    }

    // DSPP ring read: a mix that will empty the ring fades its last frames
    // out, and data after an underrun fades in.
    const uint32_t ring_frames = dspp_fill / 2;
    uint32_t remaining = ring_frames;
    // The fade-out applies when this mix can take the whole ring: 500 frames held and 1024 asked
    // give a ramp of 128, while 50 held give 50. The diagnostic clock gets no ramp.
    const uint32_t ramp =
        (!diagnostic_clock && static_cast<uint32_t>(frames) >= ring_frames) ? std::min(ring_frames, kDsppFadeFrames) : 0;
    uint64_t drained = 0;
    const bool stats = audio_start_diag();
    for (int i = 0; i < frames; ++i) {
        const int32_t music_l = out[2 * i], music_r = out[2 * i + 1];
        int32_t l = music_l + acc[2 * i], r = music_r + acc[2 * i + 1];
        int32_t sl = 0, sr = 0;
        stream_step(sl, sr);
        l += sl;
        r += sr;
        int32_t dl = 0, dr = 0;
        bool underrun = true;
        if (dspp_fill >= 2) {
            underrun = false;
            dl = dspp_ring[dspp_head];
            dr = dspp_ring[(dspp_head + 1) % kDsppRingSamples];
            dspp_head = (dspp_head + 2) % kDsppRingSamples;
            dspp_fill -= 2;
            ++drained;
            // remaining still counts this frame. With a ramp of 128 the factors run from 128/129
            // down to 1/129.
            if (ramp >= remaining) {
                dl = dl * static_cast<int32_t>(remaining) / static_cast<int32_t>(ramp + 1);
                dr = dr * static_cast<int32_t>(remaining) / static_cast<int32_t>(ramp + 1);
            }
            if (dspp_fade_in < kDsppFadeFrames) {
                // Counted before use, so the first frame after a gap plays at 1/129 rather than 0
                // and the 128th at 128/129. A short refill can be scaled by both fades.
                ++dspp_fade_in;
                dl = dl * static_cast<int32_t>(dspp_fade_in) / static_cast<int32_t>(kDsppFadeFrames + 1);
                dr = dr * static_cast<int32_t>(dspp_fade_in) / static_cast<int32_t>(kDsppFadeFrames + 1);
            }
            // The ring empties on this frame. When the request matches the fill exactly, no
            // underrun frame follows to restart the fade-in, so it is done here.
            if (remaining == 1 && ramp != 0) dspp_fade_in = 0;
            --remaining;
        } else if (!diagnostic_clock) {
            dspp_fade_in = 0;
        }
        l += dl;
        r += dr;
        out[2 * i] = clamp16(l);
        out[2 * i + 1] = clamp16(r);
        if (!capture.empty()) {
            const uint64_t cap = capture.size() / 5;
            // capture_frames keeps counting past the capacity and the remainder picks the slot, so
            // the newest frames replace the oldest.
            int16_t* f = &capture[(capture_frames % cap) * 5];
            f[0] = out[2 * i];
            f[1] = out[2 * i + 1];
            // The DSPP values are stored after the fades, as they were added to the mix.
            f[2] = clamp16(dl);
            f[3] = clamp16(dr);
            f[4] = underrun ? 1 : 0;
            ++capture_frames;
        }
        if (stats) {
            const int32_t src[5][2] = {{music_l, music_r}, {acc[2 * i], acc[2 * i + 1]}, {sl, sr}, {dl, dr},
                                       {out[2 * i], out[2 * i + 1]}};
            mix_window_frame(*this, src);
        }
    }
    if (drained) {
        dspp_drained += drained;
        dspp_report_check(*this);
    }
    buffer_report(*this, static_cast<uint32_t>(frames), drained);
    mixed_frames.fetch_add(static_cast<uint32_t>(frames));
    // Sets the fill level that dspp_target_frames aims for from now on.
    last_callback_frames = static_cast<uint32_t>(frames);
}

// ---- DSPP ring and clock -------------------------------------------------------

uint32_t AudioShim::dspp_target_frames() const {
    const uint32_t last = last_callback_frames;
    // Three mixes' worth, or 3072 frames while the last size is 0. The cap of 14,700 keeps the
    // target within the ring: three times that is 44,100 frames, its full capacity.
    return last == 0 ? 3072u : 3u * std::min(last, 14700u);
}

uint32_t AudioShim::dspp_fill_request() {
    std::lock_guard lk(mutex);
    const uint32_t target = dspp_target_frames();
    const uint32_t held = dspp_fill / 2;
    // A ring above its target asks for nothing; the unsigned difference would otherwise wrap to a
    // huge request.
    return target > held ? target - held : 0;
}

void AudioShim::push_dspp_frames(const int16_t* frames, uint32_t count) {
    if (!frames || count == 0) return;
    std::lock_guard lk(mutex);
    open_dspp_capture(*this);
    // When the ring is short of space, the tail of the push is dropped and counted, and frames
    // already queued are kept.
    const uint32_t space = (kDsppRingSamples - dspp_fill) / 2;
    const uint32_t take = std::min(count, space);
    uint64_t nonzero = 0;
    for (uint32_t i = 0; i < take * 2; ++i) {
        if (frames[i] != 0) ++nonzero;
        dspp_ring[(dspp_head + dspp_fill) % kDsppRingSamples] = frames[i];
        ++dspp_fill;
    }
    dspp_nonzero_samples += nonzero;
    dspp_pushed += take;
    if (count > space) dspp_dropped += count - take;
    write_dspp_capture(*this, frames, take);
}

uint32_t AudioShim::prime_dspp_output() {
    if (!stream || diagnostic_clock) return 0;
    std::lock_guard lk(mutex);
    if (dspp_primed) return 0;
    // Set before the level check, so a ring already at its target also uses up the one priming
    // until the next init.
    dspp_primed = true;
    const uint32_t target = dspp_target_frames();
    const uint32_t held = dspp_fill / 2;
    if (held >= target) return 0;
    // With 500 frames held and a target of 3072, 2572 frames of silence go in front.
    const uint32_t add = target - held;
    const uint32_t n = std::min(add * 2, kDsppRingSamples - dspp_fill);
    // The silence plays before anything already in the ring.
    dspp_head = (dspp_head + kDsppRingSamples - n) % kDsppRingSamples;
    for (uint32_t i = 0; i < n; ++i) dspp_ring[(dspp_head + i) % kDsppRingSamples] = 0;
    dspp_fill += n;
    dspp_pushed += add;
    return add;
}

uint32_t AudioShim::clock_frames() const {
    const uint64_t first = first_callback_ns;
    // Without a device callback, as under the diagnostic clock, time is the count of mixed frames.
    // After the first callback it follows the system timer and also advances between callbacks.
    if (first == 0) return mixed_frames;
    const uint64_t e = SDL_GetTicksNS() - first;
    // Whole seconds and the rest are converted apart, so the 64-bit product cannot overflow: 1.5 s
    // gives 44,100 + 22,050 = 66,150. The 32-bit result wraps after about 27 hours.
    const uint32_t whole = static_cast<uint32_t>(e / 1'000'000'000ull) * 44100u;
    return whole + static_cast<uint32_t>(((e % 1'000'000'000ull) * 44100ull) / 1'000'000'000ull);
}

}  // namespace tessel

// ---- plain entry points of the completion queue, ring and clock -------------------

using tessel::g_audio;

extern "C" {

int32_t m2_host_audio_pop_attachment_completion(uint32_t* out) {
    tessel::AudioShim* a = g_audio.load();
    return (a && out && a->pop_attachment_completion(out)) ? 1 : 0;
}

// Takes from the same queue as the call above, so an id popped through one name is gone for the
// other.
int32_t m2_host_audio_pop_cbd2_completion(uint32_t* out) { return m2_host_audio_pop_attachment_completion(out); }

void m2_host_audio_push_dspp_frames(const int16_t* frames, uint32_t count) {
    if (tessel::AudioShim* a = g_audio.load()) a->push_dspp_frames(frames, count);
}

// With no registered instance the answer is 0, so the producer is asked for no frames.
int32_t m2_host_audio_dspp_fill_request(void) {
    tessel::AudioShim* a = g_audio.load();
    return a ? static_cast<int32_t>(a->dspp_fill_request()) : 0;
}

uint32_t m2_host_audio_frame_count(void) {
    tessel::AudioShim* a = g_audio.load();
    return a ? a->mixed_frames.load() : 0;
}

uint32_t m2_host_audio_clock_frame_count(void) {
    tessel::AudioShim* a = g_audio.load();
    return a ? a->clock_frames() : 0;
}

}  // extern "C"
