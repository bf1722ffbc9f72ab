// The host's single audio output: an SDL stream at 44,100 Hz, two channels,
// signed 16-bit, fed by a mixer that sums in a fixed order the converted
// music, 32 host voices, the sample streams and the frames the simulated
// DSPP left in its output ring. The guest audio folio drives it through the
// plain entry points of host_audio.h, which act on the instance registered
// in g_audio.
//
// Locks nest in one order only: `mutex` (held for a whole mix), then one
// voice's mutex, then `samples_mutex`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "audio/output/host_audio.h"
#include "audio/sample_math.h"

struct SDL_AudioStream;

namespace tessel {

class OggStream;

constexpr int kAudioRate = 44100;
constexpr uint32_t kVoiceCount = 32;
constexpr uint32_t kDsppRingSamples = 88200;  // one second of stereo frames
constexpr uint32_t kDsppFadeFrames = 128;
constexpr uint32_t kDiagnosticTickFrames = 735;      // 1/60 s
constexpr uint32_t kCaptureSamples = 6'615'000;      // last 30 s, 5 values a frame
constexpr uint32_t kDsppCaptureFrames = 441'000;     // 10 s

// One host voice slot. Every field changes only under `mutex`.
struct Voice {
    std::mutex mutex;
    bool active = false;
    bool paused = false;
    bool loop = false;
    bool sustain_valid = false;
    bool release_valid = false;
    bool released = false;
    bool release_pending = false;
    float gain = 1.0f;
    double rate = 1.0;  // source frames per output frame, 0.0..2.0
    uint32_t sample_id = 0;
    uint32_t attachment_id = 0;
    double pos = 0.0;
    int32_t loop_begin = 0, loop_end = 0;
    int32_t sustain_begin = 0, sustain_end = 0;
    int32_t release_begin = 0, release_end = 0;
    double tap_pos = 0.0;
    bool tap_loop = false;
    bool tap_release_pending = false;
    int32_t tap_loop_begin = 0, tap_loop_end = 0;
    bool direct = true;
    bool tap_done = false;
};

class AudioShim {
public:
    struct Cbd2Segment {
        uint32_t attachment_id = 0;
        std::vector<int16_t> data;  // interleaved stereo
        uint64_t pos = 0;           // frames played
    };
    struct Cbd2Stream {
        uint32_t id = 0;
        float gain = 1.0f;
        int32_t cbd2_state[2] = {0, 0};
        std::deque<Cbd2Segment> segments;
        std::set<uint32_t> finished;
    };

    AudioShim();
    ~AudioShim();
    AudioShim(const AudioShim&) = delete;
    AudioShim& operator=(const AudioShim&) = delete;

    // ---- lifecycle (main thread) ----
    bool init(bool mixer_off, bool diagnostic_clock);
    void shutdown();
    void set_output_muted(bool muted);
    bool has_stream() const { return stream != nullptr; }

    // ---- music ----
    bool music_open(const std::filesystem::path& path);
    void music_play(bool loop);
    void music_stop();

    // ---- mixing ----
    static void mix_cb(void* userdata, SDL_AudioStream* s, int additional, int total);
    void mix_into(int16_t* out, int frames);
    void diagnostic_tick();

    bool pop_attachment_completion(uint32_t* out);

    // ---- sample store and voices ----
    uint32_t add_sample(std::vector<int16_t> sample);
    int32_t release_sample(uint32_t id);
    int32_t start_voice(uint32_t sample_id, bool loop_whole, uint32_t attachment, int32_t sustain_begin,
                        int32_t sustain_end, int32_t release_begin, int32_t release_end, bool use_loop_points,
                        float rate_hz, float gain);
    bool tap_voice_frame(uint32_t slot, int16_t* left, int16_t* right);
    // Moves a voice's claim on stored data from one sample to another (0 =
    // none), so released data is freed once no voice plays it. Voice mutex
    // held; takes samples_mutex.
    void bind_sample(uint32_t old_id, uint32_t new_id);

    // ---- sample streams ----
    int32_t start_cbd2_stream(uint32_t stream_id, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                              float gain);
    int32_t start_pcm16be_stream(uint32_t stream_id, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                                 float gain);
    int32_t link_cbd2_stream(uint32_t stream_id, uint32_t after, uint32_t attachment, const uint8_t* data,
                             uint32_t bytes);
    int32_t link_pcm16be_stream(uint32_t stream_id, uint32_t after, uint32_t attachment, const uint8_t* data,
                                uint32_t bytes);
    void unlink_cbd2_stream(uint32_t stream_id, uint32_t attachment);
    void reset_cbd2_stream(uint32_t stream_id);
    void set_stream_gain(uint32_t stream_id, float gain);

    // ---- DSPP ring and clock ----
    void push_dspp_frames(const int16_t* frames, uint32_t count);
    uint32_t dspp_target_frames() const;
    uint32_t dspp_fill_request();
    uint32_t prime_dspp_output();
    uint32_t clock_frames() const;
    // Frames written into the output capture so far (the capture's end).
    uint64_t capture_end() const { return capture_frames; }

    // ---- fields ----
    std::vector<std::vector<int16_t>> samples;
    std::vector<uint64_t> sample_hashes;
    std::vector<uint32_t> sample_plays;     // voices bound to each sample
    std::vector<uint8_t> sample_released;  // data freed (or to be freed) on release
    std::mutex samples_mutex;
    std::array<Voice, kVoiceCount> voices;
    SDL_AudioStream* stream = nullptr;
    std::atomic<uint32_t> mixed_frames{0};
    std::atomic<uint64_t> first_callback_ns{0};
    std::atomic<uint32_t> last_callback_frames{0};
    bool dspp_primed = false;
    bool diagnostic_clock = false;
    bool output_muted = false;
    std::unique_ptr<OggStream> music;
    std::atomic<bool> music_playing{false};
    std::atomic<bool> music_loop{true};
    float music_volume = 0.6f;
    double music_phase = 0.0;
    std::vector<int16_t> music_carry;  // source frames read but not yet consumed (resampled music)
    std::mutex mutex;
    std::vector<Cbd2Stream> streams;
    std::deque<uint32_t> completions;
    uint32_t dspp_fade_in = kDsppFadeFrames;
    std::vector<int16_t> dspp_ring;
    uint32_t dspp_head = 0;
    uint32_t dspp_fill = 0;
    std::atomic<uint64_t> dspp_pushed{0}, dspp_dropped{0}, dspp_drained{0};
    uint64_t buffer_diag_empty = 0, buffer_diag_rendered = 0, buffer_diag_next = 44100;
    std::filesystem::path capture_path;
    std::vector<int16_t> capture;
    uint64_t capture_frames = 0;
    std::atomic<uint64_t> dspp_nonzero_samples{0};
    uint64_t dspp_diag_next = 441'000;
    std::FILE* dspp_capture_file = nullptr;
    uint64_t dspp_capture_remaining = 0;
    bool dspp_capture_done = false;  // a capture was opened once; never again
    std::vector<int16_t> mix_scratch;

private:
    // Mix pieces, all under `mutex`.
    void mix_music(int16_t* out, int frames);
    void render_voice(Voice& v, uint32_t slot, int frames, int32_t* acc);
    void retire_voice(Voice& v);
    void stream_step(int32_t& l, int32_t& r);
    // The sample's data and frame count under samples_mutex; null when the
    // id is not stored or its data was released.
    const int16_t* lookup_sample(uint32_t id, uint32_t& frames);
    Cbd2Stream* find_stream(uint32_t id);
    Cbd2Stream& stream_record(uint32_t id, float gain);

    std::vector<int16_t> music_buf_;
};

// The registered instance; none when null. Written on the main thread only.
extern std::atomic<AudioShim*> g_audio;
inline AudioShim* registered_audio_shim() { return g_audio.load(); }

// Decoders of sample-stream data; empty on refusal.
std::vector<int16_t> decode_cbd2_segment(const uint8_t* data, uint32_t bytes, int32_t state[2]);
std::vector<int16_t> decode_pcm16be_segment(const uint8_t* data, uint32_t bytes);

}  // namespace tessel
