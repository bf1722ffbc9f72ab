// Fixtures for the texture tests: a backend that keeps uploaded texels, and
// snapshot and register helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/clt/te_registers.h"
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

// A frame buffer whose every guest row has its own colour (red and green
// from the row, blue from the column), uploaded into the render target at
// `fb` of a 640 x 480 backend (guest (0, 0) at host (32, 24)). Then the
// 12-row blocks 0, 1, 17 and 35 are loaded as a strip transition loads them
// (MMDMA, 13,824 bytes of RGB555 + SSB) with a span naming the frame buffer
// and a guest copy of other bytes: each block must hold exactly its rows of
// the drawn picture (the SSB bit is not compared).
inline void expect_frame_buffer_strips(ICelBlitterBackend& backend) {
    constexpr uint32_t kFb = 0x200000, kRowBytes = 576 * 2, kStrip = 12 * kRowBytes;
    auto guest_pixel = [](uint32_t x, uint32_t y) { return ((y & 31) << 10) | (((y >> 5) & 31) << 5) | ((x / 19) & 31); };
    std::vector<uint32_t> host(640 * 480, RGBA(0, 0, 0, 255));
    for (uint32_t y = 0; y < 432; ++y)
        for (uint32_t x = 0; x < 576; ++x) {
            const uint32_t p = guest_pixel(x, y);
            host[(y + 24) * 640 + x + 32] = RGBA(((p >> 10) & 31) << 3, ((p >> 5) & 31) << 3, (p & 31) << 3, 255);
        }
    backend.clt_target_upload_rgba(kFb, host.data(), 640, 480);
    GuestCltInterpreter in(&backend);
    in.set_fb_spans({CltFbSpan{1, kFb, 0x79800}});
    for (const uint32_t strip : {0u, 1u, 17u, 35u}) {
        const uint32_t src = kFb + kStrip * strip;
        CltMemorySnapshot snap;
        CltMemoryRange range;
        range.guest_address = src;
        range.bytes.assign(kStrip, 0x11);
        snap.ranges.push_back(range);
        const char* reason = nullptr;
        set_registers(in, {{te::TXTEXPTYPE, 0x1605}, {te::TXTLDCNTL, 0x100}, {te::TXTLDSRCADDR, src},
                           {te::TXTCOUNT, kStrip}});
        ASSERT_TRUE(in.load_mmdma_texture(&snap, &reason)) << strip << " " << (reason ? reason : "");
        const std::vector<uint8_t>& blob = in.texture_state().mmdma_blob;
        ASSERT_EQ(blob.size(), kStrip);
        int bad = 0;
        for (uint32_t r = 0; r < 12; ++r)
            for (uint32_t x = 0; x < 576; ++x) {
                const uint32_t at = r * kRowBytes + 2 * x;
                const uint32_t got = ((uint32_t{blob[at]} << 8) | blob[at + 1]) & 0x7FFFu;
                const uint32_t want = guest_pixel(x, 12 * strip + r);
                if (got != want && bad++ < 4)
                    ADD_FAILURE() << "strip " << strip << " row " << r << " column " << x << ": " << std::hex << got
                                  << " not " << want;
            }
        EXPECT_EQ(bad, 0) << "strip " << strip;
    }
}

}  // namespace tessel::test
