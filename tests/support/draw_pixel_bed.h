// The whole way a frame goes, in one process, for pixel tests of the
// game's drawing code: a graphics state made by the game's own GState
// routines (GS_Create, GS_AllocLists, GS_AllocBitmaps, GS_SetDestBuffer,
// GS_SetZBuffer) on the real kernel, its lists sent by GS_SendList and
// GS_SendLastList through the triangle-engine device to a live command-list
// bridge, which the test thread pumps into a software renderer of the frame
// buffer's size; the frame is read back from the renderer's render target.
//
//     TranslatedBed bed;
//     DrawPixelBed px(bed, 640, 480);
//     // ... drawing code appends words at px.gstate()'s write pointer (+8),
//     // sending full lists through its send routine (+0) ...
//     const DrawPixelBed::Frame f = px.frame();
//     EXPECT_EQ(f.at(10, 20), px.background());
//
// The game's memory allocators are faked by a bump allocator from
// `memory` (list buffers, bitmaps, textures); everything else on the way
// is real. The bed binds the real kernel to the bed's guest for its
// lifetime: binding lays out (and clears) the kernel's own records and
// item mirrors in 0x300000..kFirstFree of the guest, so records a test
// builds belong elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/clt/guest_clt_bridge.h"
#include "support/bump_allocator.h"
#include "support/kernel_bed.h"
#include "support/translated_bed.h"

namespace tessel {
class SoftCaptureBackend;
}  // namespace tessel

namespace tessel::testbed {

class DrawPixelBed {
public:
    // The first guest address past the kernel's records and item mirrors.
    static constexpr uint32_t kFirstFree = 0x380000;

    // A frame read back: RGBA, red in bits 0-7, alpha in bits 24-31.
    struct Frame {
        int width = 0, height = 0;
        std::vector<uint32_t> pixels;
        uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    };

    // A width x height 16-bit frame buffer with a Z buffer, cleared to the
    // colour (r, g, b, a) at the start of every frame; lists of list_words
    // words. The set-up's failures fail the test (ok() tells).
    DrawPixelBed(TranslatedBed& bed, uint32_t width, uint32_t height, uint32_t memory = 0x1000000,
                 uint32_t list_words = 4096, const float (&clear)[4] = kDefaultClear);
    ~DrawPixelBed();
    DrawPixelBed(const DrawPixelBed&) = delete;
    DrawPixelBed& operator=(const DrawPixelBed&) = delete;

    bool ok() const { return ok_; }
    uint32_t gstate() const { return gs_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // The clear colour as the renderer stores it.
    uint32_t background() const;
    // A colour intensity as the renderer stores it in a byte: 0 at 0 or
    // less, 255 at 1 or more, else x x 255 rounded.
    static uint32_t byte_of(float x);

    // Zero-filled guest memory of the bed's allocator (texels, say).
    uint32_t alloc(uint32_t bytes, uint32_t align = 32) { return heap_.alloc(bytes, align); }

    // The frame: the current list sent with GS_SendLastList, the bridge
    // pumped, the frame buffer read back. The next frame starts cleared.
    Frame frame();
    // The bridge's counters (malformed lists, draws, ...).
    BridgeStats stats() const;

    // A texture of w x h 16-bit texels (1-5-5-5, w and h powers of two up
    // to 1024) of one colour (bytes r, g, b; 5 bits kept each) in guest
    // memory, and the command-list words that use it, as a texture object's
    // two snippets hold them: the load (its register words, then the load
    // request) and the attributes (texturing on with point sampling, no
    // coordinate masking). How the texel meets the vertex colour is left to
    // the drawing code's own register words.
    struct Texture {
        std::vector<uint32_t> load, attr;
        std::vector<uint32_t> words() const;  // load, then attr
    };
    Texture solid_texture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b);
    // The colour a texel of solid_texture(r, g, b) has after expansion.
    static uint32_t texel_rgba(uint8_t r, uint8_t g, uint8_t b);

    static constexpr float kDefaultClear[4] = {0.25f, 0.5f, 0.75f, 1.0f};

private:
    uint32_t call(uint32_t fn, std::initializer_list<uint32_t> args, std::initializer_list<float> fargs = {});
    void start_frame();

    TranslatedBed& bed_;
    uint32_t width_, height_;
    BumpAllocator heap_;
    BoundKernel kernel_;
    std::unique_ptr<SoftCaptureBackend> backend_;
    std::unique_ptr<GuestCltBridge> bridge_;
    uint32_t gs_ = 0, fb_ = 0, fb_pixels_ = 0;
    float clear_[4];
    bool ok_ = false;
};

}  // namespace tessel::testbed
