// Fixtures for the texture tests: a backend that keeps uploaded texels, and
// snapshot and register helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_hash.h"
#include "support/recording_backend.h"
#include "graphics/clt/test_clt_util.h"

namespace tessel::test {

struct Upload {
    int w = 0, h = 0;
    std::vector<uint32_t> rgba;
    uint64_t hash = 0;
    unsigned cel = 0;
};

class TexturePixelBackend : public BackendImpl<TexturePixelBackend, RecordingBackend> {
public:
    std::vector<Upload> uploads;
    bool refuse = false;
    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool filtered, bool repeat,
                                       uint64_t hash) override {
        const unsigned cel = RecordingBackend::cel_upload_rgba_ex_hashed(w, h, rgba, filtered, repeat, hash);
        if (refuse) return 0;
        Upload u{w, h, {}, hash, cel};
        const auto* p = static_cast<const uint32_t*>(rgba);
        u.rgba.assign(p, p + static_cast<size_t>(w) * static_cast<size_t>(h));
        uploads.push_back(std::move(u));
        return cel;
    }
    std::vector<int64_t> freed() const {
        std::vector<int64_t> out;
        for (const auto* c : named("cel_free")) out.push_back(c->ints[0]);
        return out;
    }
};

inline void add_bytes(CltMemorySnapshot& snap, uint32_t address, std::vector<uint8_t> bytes) {
    CltMemoryRange r;
    r.guest_address = address;
    r.bytes = std::move(bytes);
    r.content_hash = snapshot_content_hash(r.bytes.data(), r.bytes.size());
    snap.ranges.push_back(std::move(r));
}

// Big-endian 16-bit words as bytes.
inline std::vector<uint8_t> be16(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> out;
    for (uint16_t w : words) {
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

// Writes texture-load registers and runs load_texture with the snapshot.
inline bool load_with(GuestCltInterpreter& in, const CltMemorySnapshot* snap,
                      std::initializer_list<std::pair<uint32_t, uint32_t>> regs) {
    set_registers(in, regs);
    return in.load_texture(snap);
}

constexpr uint32_t RGBA(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

}  // namespace tessel::test
