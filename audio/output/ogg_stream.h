// One open Ogg Vorbis file decoded incrementally (stb_vorbis push data) into
// interleaved signed 16-bit samples, with optional seamless looping. The
// file is read in windows re-aligned to what the decoder consumed, so at
// most one window of compressed data is held. No lock: the owner (the
// mixer's music slot) serialises every call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

struct stb_vorbis;

namespace tessel {

class OggStream {
public:
    OggStream() = default;
    ~OggStream() { close(); }
    OggStream(const OggStream&) = delete;
    OggStream& operator=(const OggStream&) = delete;

    // True when the file is open and its headers decoded.
    bool open(const std::filesystem::path& path);
    void close();
    // Restarts decoding at the beginning of the file.
    bool rewind();
    // True when unread decoded values are available (decodes one packet).
    bool fill_pending();
    // Writes up to `frames` frames of `channels` values each; returns the
    // frames written. With loop set the end of the file wraps to its start
    // within the same call.
    int32_t read_s16(int16_t* out, int32_t frames, bool loop);

    int32_t channel_count() const { return channels; }
    int32_t rate() const { return sample_rate; }
    bool is_open() const { return file != nullptr; }

    std::filesystem::path path;
    std::FILE* file = nullptr;
    stb_vorbis* vorbis = nullptr;
    int32_t channels = 2;
    int32_t sample_rate = 44100;
    float length_seconds = 0.0f;
    bool at_eof = false;
    std::vector<float> pending;
    uint64_t pending_pos = 0;

private:
    // Opens the decoder on the file's first window; the error code on failure.
    bool open_decoder(int& error);
    std::string name() const;
};

// Windows of compressed data: the first read size and the largest a window
// grows to while the decoder needs more bytes to finish a packet.
constexpr size_t kOggWindow = 8192;
constexpr size_t kOggWindowMax = 256 * 1024;

// Sample rates a file may claim: what the output device and the music
// resampler handle. Anything else is refused at open, since the mix reads
// rate / 44,100 source frames for every output frame.
constexpr int32_t kOggMinRate = 1000;
constexpr int32_t kOggMaxRate = 384000;
inline bool ogg_rate_supported(int64_t rate) { return rate >= kOggMinRate && rate <= kOggMaxRate; }

}  // namespace tessel
