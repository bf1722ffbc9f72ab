// The device-less diagnostic clock, the output and DSPP input captures, and
// the voice-life, CBD2, mix-window, DSPP and buffer lines.
#include "audio/output/audio_diag.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/output/audio_shim.h"
#include "base/env_switch.h"
#include "base/platform.h"

namespace tessel {

// One switch for two reports: the voice-life lines and the DSPP mixer line.
bool audio_start_diag() { return TESSEL_LATCH(env::flag("M2_AUDIO_START_DIAG")); }

namespace {

bool cbd2_diag_on() { return TESSEL_LATCH(env::flag("M2_AUDIO_CBD2_DIAG")); }
bool buffer_diag_on() { return TESSEL_LATCH(env::is_set("M2_AUDIO_BUFFER_DIAG")); }

// M2_AUDIO_CBD2_DIAG_N: 0..4,096 lines, 128 when unset or empty; a negative
// number gives none.
uint32_t cbd2_diag_cap() {
    return TESSEL_LATCH(([] {
        const char* v = env::raw("M2_AUDIO_CBD2_DIAG_N");
        if (!v || !*v) return 128u;
        // Base 0 accepts hexadecimal and octal too, so 0x40 means 64. Text that is no number
        // parses as 0 and gives no lines.
        const long long n = std::strtoll(v, nullptr, 0);
        return static_cast<uint32_t>(std::clamp<long long>(n, 0, 4096));
    }()));
}

// Mix window statistics, kept across mixes.
struct MixWindow {
    // Index 0 is music, 1 voices, 2 CBD2, 3 DSPP and 4 the final mix. nz counts frames with a
    // nonzero left or right value; peak is the largest absolute value on either side.
    uint64_t nz[5] = {};
    int32_t peak[5] = {};
    uint64_t frames = 0;
    uint32_t windows = 0;
};
// Has no lock of its own, so mix_window_frame must not run on two threads at once.
MixWindow g_window;

}  // namespace

// ---- diagnostic clock ---------------------------------------------------------

void AudioShim::diagnostic_tick() {
    if (!diagnostic_clock) return;
    int16_t out[2 * kDiagnosticTickFrames] = {};
    // The samples are dropped on return; the mix runs only for what it advances along the way.
    mix_into(out, static_cast<int>(kDiagnosticTickFrames));
}

// ---- output capture ---------------------------------------------------------------

void prepare_output_capture(AudioShim& a) {
    const std::filesystem::path p = platform::get_env_path("M2_AUDIO_CAPTURE");
    if (p.empty()) return;
    a.capture_path = p;
    // A ring of 5-value frames. An empty capture_path or an empty buffer means no capture is
    // running.
    a.capture.assign(kCaptureSamples, 0);
    a.capture_frames = 0;
}

// Saves the ring oldest frame first, then releases it. The path is cleared on every way out, so a
// second call writes nothing.
void write_output_capture(AudioShim& a) {
    if (a.capture_path.empty() || a.capture.empty()) {
        a.capture_path.clear();
        a.capture.clear();
        return;
    }
    const uint64_t cap = a.capture.size() / 5;
    const uint64_t n = std::min(a.capture_frames, cap);
    const std::string shown = platform::path_to_utf8(a.capture_path);
    if (std::FILE* f = platform::fopen(a.capture_path, "wb")) {
        bool ok = true;
        // Once the ring has wrapped, the oldest frame sits where the next one would go. With 100
        // slots and 250 frames captured, start is 50: slots 50 to 99 are written, then 0 to 49,
        // and the line reports first=150. With 30 frames, one run from slot 0 covers them.
        const uint64_t start = a.capture_frames > cap ? a.capture_frames % cap : 0;
        // From the oldest slot to the end, then from slot 0.
        const uint64_t first_run = a.capture_frames > cap ? cap - start : n;
        ok = std::fwrite(&a.capture[start * 5], sizeof(int16_t) * 5, first_run, f) == first_run;
        if (ok && first_run < n) ok = std::fwrite(&a.capture[0], sizeof(int16_t) * 5, n - first_run, f) == n - first_run;
        // fclose stands first so that it runs even after a failed write; it also flushes, so its
        // own failure counts as a failed write.
        ok = (std::fclose(f) == 0) && ok;
        if (ok) {
            std::fprintf(stderr, "[audio-capture] frames=%zu first=%llu channels=5 path=%s\n", static_cast<size_t>(n),
                         static_cast<unsigned long long>(a.capture_frames - n), shown.c_str());
        } else {
            std::fprintf(stderr, "[audio-capture] write failed path=%s\n", shown.c_str());
        }
    }
    a.capture_path.clear();
    a.capture.clear();
    // clear() keeps the allocation; this asks for the memory back.
    a.capture.shrink_to_fit();
}

// ---- DSPP input capture -----------------------------------------------------------

void open_dspp_capture(AudioShim& a) {
    // The done flag is set when the file opens, not when it is full. It keeps a later call from
    // reopening the path with "wb" and emptying a finished capture. A failed open leaves it unset,
    // so the next call tries again.
    if (a.dspp_capture_file || a.dspp_capture_done) return;
    const std::filesystem::path p = platform::get_env_path("M2_DSPP_CAPTURE");
    if (p.empty()) return;
    if (std::FILE* f = platform::fopen(p, "wb")) {
        a.dspp_capture_file = f;
        a.dspp_capture_remaining = kDsppCaptureFrames;
        a.dspp_capture_done = true;
    }
}

void write_dspp_capture(AudioShim& a, const int16_t* frames, uint32_t taken) {
    if (!a.dspp_capture_file) return;
    // Both counts are in frames of two values. The last block is cut to what remains, so 300
    // frames against a remainder of 100 write only 100.
    const uint64_t n = std::min<uint64_t>(a.dspp_capture_remaining, taken);
    std::fwrite(frames, sizeof(int16_t) * 2, n, a.dspp_capture_file);
    a.dspp_capture_remaining -= n;
    if (a.dspp_capture_remaining == 0) {
        // The file is closed as soon as the quota is used up; the null pointer turns later calls
        // into no-ops.
        std::fclose(a.dspp_capture_file);
        a.dspp_capture_file = nullptr;
    }
}

// ---- mix window, DSPP and buffer reports ---------------------------------------------

void mix_window_frame(AudioShim& a, const int32_t src[5][2]) {
    // Called once per mixed frame with the left and right values of the five sources. Sums build
    // up in g_window until 44,100 frames are in, then one line is printed and they start again.
    MixWindow& w = g_window;
    for (int s = 0; s < 5; ++s) {
        if (src[s][0] != 0 || src[s][1] != 0) ++w.nz[s];
        w.peak[s] = std::max({w.peak[s], std::abs(src[s][0]), std::abs(src[s][1])});
    }
    if (++w.frames < 44100) return;
    // After 512 lines the printing stops, but the window is still reset below.
    if (w.windows < 512) {
        uint32_t active = 0;
        std::string direct;
        for (uint32_t slot = 0; slot < kVoiceCount; ++slot) {
            Voice& v = a.voices[slot];
            // Voices are read one at a time under their own mutexes, so the list shows the moment
            // the window closes, not what played during it. A paused voice counts as active but is
            // left out of the direct list.
            std::lock_guard vl(v.mutex);
            if (!v.active || v.sample_id == 0) continue;
            ++active;
            if (!v.direct || v.paused) continue;
            char buf[128];
            std::snprintf(buf, sizeof buf, "%s%u:sid%u:att%#x:rate%.4g:gain%.3g:loop%d", direct.empty() ? "" : ",",
                          slot, v.sample_id, v.attachment_id, v.rate, static_cast<double>(v.gain), v.loop ? 1 : 0);
            direct += buf;
        }
        auto u = [](uint64_t x) { return static_cast<unsigned long long>(x); };
        std::printf("[audio-mix] w=%u frames=%llu music(nz=%llu pk=%d) voices(nz=%llu pk=%d) cbd2(nz=%llu pk=%d) "
                    "dspp(nz=%llu pk=%d) final(nz=%llu pk=%d) voices_active=%u direct_at_end=%s\n",
                    w.windows, u(w.frames), u(w.nz[0]), w.peak[0], u(w.nz[1]), w.peak[1], u(w.nz[2]), w.peak[2],
                    u(w.nz[3]), w.peak[3], u(w.nz[4]), w.peak[4], active, direct.empty() ? "none" : direct.c_str());
    }
    // The window number is the one value that carries over; it labels the lines and enforces the
    // limit above.
    ++w.windows;
    w.frames = 0;
    std::fill(std::begin(w.nz), std::end(w.nz), 0);
    std::fill(std::begin(w.peak), std::end(w.peak), 0);
}

void dspp_report_check(AudioShim& a) {
    if (a.dspp_drained < a.dspp_diag_next) return;
    // The mark moves before the switch is tested, so it advances with reporting off too. It moves
    // one step per call, however far the drained count has run ahead.
    a.dspp_diag_next += 441'000;
    if (!audio_start_diag()) return;
    auto u = [](uint64_t x) { return static_cast<unsigned long long>(x); };
    // The nonzero and fifo counters hold single values, so they are halved to give stereo frames.
    std::printf("[audio-dspp] mixer drained=%llu pushed=%llu dropped=%llu nonzero_frames=%llu fifo=%u\n",
                u(a.dspp_drained), u(a.dspp_pushed), u(a.dspp_dropped), u(a.dspp_nonzero_samples / 2),
                a.dspp_fill / 2);
}

// Nothing is counted before the first push, so silence ahead of the DSPP's first output does not
// show up as empty.
void buffer_report(AudioShim& a, uint32_t frames, uint64_t drained) {
    if (!buffer_diag_on() || a.dspp_pushed == 0) return;
    // Frames the fifo could not supply: 512 rendered with 500 drained adds 12. drained must not
    // exceed frames, or the unsigned difference wraps.
    a.buffer_diag_empty += frames - drained;
    a.buffer_diag_rendered += frames;
    if (a.buffer_diag_rendered < a.buffer_diag_next) return;
    auto u = [](uint64_t x) { return static_cast<unsigned long long>(x); };
    std::fprintf(stderr, "[audio-buffer] rendered=%llu empty=%llu fifo=%u pushed=%llu drained=%llu callback=%d\n",
                 u(a.buffer_diag_rendered), u(a.buffer_diag_empty), a.dspp_fill / 2, u(a.dspp_pushed),
                 u(a.dspp_drained), static_cast<int>(frames));
    a.buffer_diag_next += 44100;
}

// ---- event lines -----------------------------------------------------------------

void voice_life_log(const char* event, uint32_t slot, const Voice& v, int32_t total) {
    if (!audio_start_diag()) return;
    static std::atomic<uint32_t> events{0};
    // The atomic increment gives each event its own number even when several threads log at once;
    // only the first 64 are printed.
    const uint32_t n = ++events;
    if (n > 64) return;
    // A negative total asks for the length to be looked up here, which takes samples_mutex; a
    // caller that already has the length passes it and avoids the lock. It stays -1 when there is
    // no shim or no such sample.
    if (total < 0) {
        total = -1;
        AudioShim* a = g_audio.load();
        if (a && v.sample_id != 0) {
            std::lock_guard sl(a->samples_mutex);
            // Sample ids start at 1, with 0 for none, so id 1 is samples[0]. The stored values are
            // stereo, hence the halving to frames.
            if (v.sample_id <= a->samples.size())
                total = static_cast<int32_t>(a->samples[v.sample_id - 1].size() / 2);
        }
    }
    std::fprintf(stderr,
                 "[voice-life] n=%u %s vid=%u sid=%u total=%d pos=%g tap=%g rate=%g loop=%d lb=%d le=%d sus=%d sb=%d "
                 "se=%d rel=%d rb=%d re=%d tap_done=%d\n",
                 n, event, slot, v.sample_id, total, v.pos, v.tap_pos, v.rate, v.loop ? 1 : 0, v.loop_begin,
                 v.loop_end, v.sustain_valid ? 1 : 0, v.sustain_begin, v.sustain_end, v.released ? 1 : 0,
                 v.release_begin, v.release_end, v.tap_done ? 1 : 0);
}

void cbd2_diag(const char* event, uint32_t stream, uint32_t attachment, uint32_t related, uint32_t bytes,
               size_t frames) {
    if (!cbd2_diag_on()) return;
    static std::atomic<uint32_t> events{0};
    // Events are numbered from 1 and only while the switch is on, so a cap of 0 prints nothing and
    // a cap of 128 prints events 1 to 128.
    const uint32_t n = ++events;
    if (n > cbd2_diag_cap()) return;
    std::fprintf(stderr, "[audio-cbd2] n=%u event=%s stream=%#x att=%#x related=%#x bytes=%u frames=%zu\n", n, event,
                 stream, attachment, related, bytes, frames);
}

}  // namespace tessel
