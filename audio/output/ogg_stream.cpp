#include "audio/output/ogg_stream.h"

#include <cmath>
#include <cstdio>
#include <string>

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include "base/platform.h"

namespace tessel {

std::string OggStream::name() const { return platform::path_to_utf8(path.filename()); }

namespace {

// The stream's length in frames from the granule position of its last page
// (the decoder, fed pushed data, cannot seek to find it): 0 when the file's
// last 64 KiB hold no page. Moves the file's position.
uint64_t last_granule(std::FILE* f) {
    constexpr long kTail = 64 * 1024;
    if (std::fseek(f, 0, SEEK_END) != 0) return 0;
    const long size = std::ftell(f);
    const long from = size > kTail ? size - kTail : 0;
    std::vector<unsigned char> tail(static_cast<size_t>(size > from ? size - from : 0));
    if (tail.size() < 14 || std::fseek(f, from, SEEK_SET) != 0) return 0;
    if (std::fread(tail.data(), 1, tail.size(), f) != tail.size()) return 0;
    for (size_t i = tail.size() - 14 + 1; i-- > 0;) {
        const unsigned char* page = tail.data() + i;
        if (page[0] != 'O' || page[1] != 'g' || page[2] != 'g' || page[3] != 'S' || page[4] != 0) continue;
        uint64_t granule = 0;
        for (int b = 7; b >= 0; --b) granule = granule << 8 | page[6 + b];
        if (granule != ~uint64_t{0}) return granule;  // all ones: no packet ends on that page
    }
    return 0;
}

}  // namespace

bool OggStream::open_decoder(int& error) {
    std::vector<unsigned char> buf(kOggWindow, 0);
    const size_t got = std::fread(buf.data(), 1, buf.size(), file);
    int used = 0;
    error = 0;
    vorbis = stb_vorbis_open_pushdata(buf.data(), static_cast<int>(got), &used, &error, nullptr);
    if (!vorbis) return false;
    if (used > 0) std::fseek(file, used, SEEK_SET);
    return true;
}

bool OggStream::open(const std::filesystem::path& p) {
    close();
    path = p;
    file = platform::fopen(p, "rb");
    if (!file) return false;
    int error = 0;
    if (!open_decoder(error)) {
        std::fprintf(stderr, "[ogg] %s: open failed (err %d)\n", name().c_str(), error);
        std::fclose(file);
        file = nullptr;
        return false;
    }
    const stb_vorbis_info info = stb_vorbis_get_info(vorbis);
    if (!ogg_rate_supported(info.sample_rate)) {
        std::fprintf(stderr, "[ogg] %s: sample rate %u Hz refused (%d..%d Hz)\n", name().c_str(), info.sample_rate,
                     kOggMinRate, kOggMaxRate);
        close();
        return false;
    }
    channels = info.channels;
    sample_rate = static_cast<int32_t>(info.sample_rate);
    const long decoding_at = std::ftell(file);
    length_seconds = static_cast<float>(static_cast<double>(last_granule(file)) / sample_rate);
    std::fseek(file, decoding_at, SEEK_SET);
    std::printf("[ogg] %s: %d ch @ %d Hz, %.1fs\n", name().c_str(), channels, sample_rate,
                static_cast<double>(length_seconds));
    return true;
}

void OggStream::close() {
    if (vorbis) stb_vorbis_close(vorbis);
    vorbis = nullptr;
    if (file) std::fclose(file);
    file = nullptr;
    pending.clear();
    pending_pos = 0;
    at_eof = false;
}

bool OggStream::rewind() {
    if (!file) return false;
    if (vorbis) stb_vorbis_close(vorbis);
    vorbis = nullptr;
    pending.clear();
    pending_pos = 0;
    at_eof = true;
    std::fseek(file, 0, SEEK_SET);
    int error = 0;
    if (!open_decoder(error)) {
        std::fprintf(stderr, "[ogg] %s: rewind failed (err %d)\n", name().c_str(), error);
        return false;
    }
    at_eof = false;
    return true;
}

bool OggStream::fill_pending() {
    if (!vorbis || !file) return false;
    if (pending_pos < pending.size()) return true;
    pending.clear();
    pending_pos = 0;
    // A packet can span more than one window: bytes the decoder did not take
    // are offered again together with more data, the window doubling up to
    // its bound, so no packet is lost at a window edge.
    size_t window = kOggWindow;
    std::vector<unsigned char> buf;
    for (;;) {
        if (!pending.empty()) return true;
        if (at_eof) return false;
        const long start = std::ftell(file);
        buf.resize(window);
        const size_t got = std::fread(buf.data(), 1, window, file);
        if (got == 0) {
            at_eof = true;
            return false;
        }
        int out_channels = 0, frames = 0;
        float** output = nullptr;
        const int used = stb_vorbis_decode_frame_pushdata(vorbis, buf.data(), static_cast<int>(got), &out_channels,
                                                          &output, &frames);
        if (used > 0) {
            std::fseek(file, start + used, SEEK_SET);
            window = kOggWindow;
        } else if (got == window && window < kOggWindowMax) {
            // Not enough for one packet: read again from the same place.
            std::fseek(file, start, SEEK_SET);
            window *= 2;
            continue;
        } else {
            // The decoder takes nothing even from the largest window (or the
            // file ends inside it): pass over these bytes.
            window = kOggWindow;
        }
        if (frames > 0 && out_channels > 0 && output) {
            const int ch = channels > 0 ? channels : 1;
            pending.assign(static_cast<size_t>(ch) * static_cast<size_t>(frames), 0.0f);
            for (int f = 0; f < frames; ++f)
                for (int c = 0; c < ch && c < out_channels; ++c)
                    pending[static_cast<size_t>(f) * ch + c] = output[c][f];
        }
    }
}

int32_t OggStream::read_s16(int16_t* out, int32_t frames, bool loop) {
    if (frames < 1 || !out) return 0;
    const int ch = channels > 0 ? channels : 1;
    int32_t written = 0;
    // A restart that yields no frame before the next end stops the call, so
    // a file without samples does not spin.
    int32_t written_at_restart = -1;
    while (written < frames) {
        if (!file) return written;
        if (pending_pos >= pending.size() && !fill_pending()) {
            if (!loop || written_at_restart == written) return written;
            written_at_restart = written;
            if (!rewind() || !fill_pending() || !file || !vorbis) return written;
        }
        if (!vorbis) return written;
        for (int c = 0; c < ch; ++c) {
            float v = std::nearbyint(pending[pending_pos + c] * 32767.0f);
            v = v < -32768.0f ? -32768.0f : v > 32767.0f ? 32767.0f : v;
            out[static_cast<size_t>(written) * ch + c] = static_cast<int16_t>(v);
        }
        pending_pos += ch;
        ++written;
    }
    return written;
}

}  // namespace tessel
