// Helpers for the command-list bridge tests: a backend with known render
// target pixels, big-endian list images and bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "graphics/clt/guest_clt_bridge.h"
#include "support/recording_backend.h"
#include "support/hang_wait.h"

namespace tessel::test {

// Waits up to `ms` for pred; never hangs a test.
inline bool wait_for(const std::function<bool()>& pred, int ms = 5000) {
    return tessel::testbed::wait_bounded(pred, ms, std::chrono::milliseconds(1));
}

// Writes host-order words big-endian at a byte offset of a buffer.
inline void put_words(std::vector<uint8_t>& mem, uint32_t at, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b) mem[at + 4 * i + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
}

// Render targets whose pixel at backend (x, y) is pixel(x, y); the metadata
// word's bit 7 is ssb(x, y).
class PixelBackend : public BackendImpl<PixelBackend, RecordingBackend> {
public:
    std::function<uint32_t(int, int)> pixel = [](int x, int y) {
        return static_cast<uint32_t>((x & 0xFF) | ((y & 0xFF) << 8) | 0xFF000000u);
    };
    std::function<bool(int, int)> ssb = [](int, int) { return false; };
    bool can_grab = true;
    bool can_snapshot = false;
    unsigned snapshot_cels = 0;
    std::vector<std::vector<uint32_t>> uploads;  // pixels of each hashed cel upload

    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool f, bool r, uint64_t hash) override {
        const auto* p = static_cast<const uint32_t*>(rgba);
        uploads.emplace_back(p, p + static_cast<size_t>(w) * static_cast<size_t>(h));
        return RecordingBackend::cel_upload_rgba_ex_hashed(w, h, rgba, f, r, hash);
    }

    bool grab_clt_target_rgba(unsigned target, uint32_t* out, int w, int h) override {
        RecordingBackend::grab_clt_target_rgba(target, out, w, h);
        if (!can_grab) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[y * w + x] = pixel(x, y);
        return true;
    }
    bool grab_clt_target_window_rgba(unsigned target, uint32_t* out, int x0, int y0, int w, int h) override {
        RecordingBackend::grab_clt_target_window_rgba(target, out, x0, y0, w, h);
        if (!can_grab) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[y * w + x] = pixel(x0 + x, y0 + y);
        return true;
    }
    bool grab_clt_target_window_metadata(unsigned target, uint32_t* out, int x0, int y0, int w, int h) override {
        RecordingBackend::grab_clt_target_window_metadata(target, out, x0, y0, w, h);
        if (!can_grab) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[y * w + x] = ssb(x0 + x, y0 + y) ? 0x80u : 0x00u;
        return true;
    }
    unsigned clt_snapshot_target_cel(unsigned target, int x, int y, int w, int h, int cw, int ch, bool s) override {
        RecordingBackend::clt_snapshot_target_cel(target, x, y, w, h, cw, ch, s);
        return can_snapshot ? 1000 + ++snapshot_cels : 0;
    }
};

}  // namespace tessel::test
