#include "support/draw_pixel_bed.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/clt/te_registers.h"
#include "graphics/soft/soft_capture_backend.h"
#include "kernel/os/gk_state.h"

namespace tessel::testbed {
namespace {

// The game's GState routines and the allocators they call.
constexpr uint32_t kMemAllocAlignOffset = 0x125f98, kMemAllocAlign = 0x1260c4, kMemAlloc = 0x1260ec;
constexpr uint32_t kGsCreate = 0x11b444, kGsAllocLists = 0x11b830, kGsAllocBitmaps = 0x11bd7c,
                   kGsSetDestBuffer = 0x11b668, kGsSetZBuffer = 0x11b730, kGsSetClearValues = 0x11b3a4,
                   kGsClearFBZ = 0x11b36c, kGsSendList = 0x11c2a8, kGsSendLastList = 0x11c6c0;
constexpr uint32_t kBitmap16 = 1;  // 16-bit colour bitmaps
constexpr uint32_t kLists = 2;

// A register write of one word to register r.
constexpr uint32_t reg(uint32_t r) { return 0x10000000u | r; }
// Texture words: a plain load of uncompressed texels; texturing on with
// point sampling; 16-bit literal texels with an SSB bit; no coordinate
// masking.
constexpr uint32_t kLoadPlain = 0x100, kAddrTextured = 0x2920, kPip = 0x4900, kExp1555 = 0x1605,
                   kUvMaskAll = 0x3ff03ff, kInstrLoad = 0x01;

}  // namespace

DrawPixelBed::DrawPixelBed(TranslatedBed& bed, uint32_t width, uint32_t height, uint32_t memory, uint32_t list_words,
                           const float (&clear)[4])
    : bed_(bed), width_(width), height_(height), heap_(bed.guest(), memory, 32), kernel_(bed.ctx()) {
    std::copy(std::begin(clear), std::end(clear), clear_);
    backend_ = std::make_unique<SoftCaptureBackend>(static_cast<int>(width), static_cast<int>(height),
                                                    std::filesystem::path{});
    backend_->frame_begin(0, 0, 0);
    bridge_ = std::make_unique<GuestCltBridge>(backend_.get());
    auto alloc_fake = [this](PPCContext* c, uint32_t align) { c->r[3] = heap_.alloc(c->r[3], std::max(align, 8u)); };
    bed_.fake(kMemAlloc, [alloc_fake](PPCContext* c) { alloc_fake(c, 8); });
    bed_.fake(kMemAllocAlign, [alloc_fake](PPCContext* c) { alloc_fake(c, c->r[4]); });
    // Offset allocations: the block starts `offset` bytes past an aligned
    // address (mask + 1 a power of two).
    bed_.fake(kMemAllocAlignOffset, [this](PPCContext* c) {
        const uint32_t size = c->r[3], mask = c->r[4], offset = c->r[5];
        const uint32_t at = heap_.alloc(size + mask + 1, mask + 1);
        c->r[3] = at == 0 ? 0 : at + (offset & mask);
    });
    if (!kernel_.bound()) return;

    gs_ = call(kGsCreate, {});
    if (gs_ == 0) {
        ADD_FAILURE() << "GS_Create made no graphics state";
        return;
    }
    const uint32_t lists = call(kGsAllocLists, {gs_, kLists, list_words});
    const uint32_t items = heap_.alloc(16);
    const uint32_t bitmaps = call(kGsAllocBitmaps, {items, width, height, kBitmap16, 1, 1});
    if (lists != 0 || bitmaps != 0) {
        ADD_FAILURE() << std::hex << "GS_AllocLists " << lists << ", GS_AllocBitmaps " << bitmaps;
        return;
    }
    fb_ = bed_.guest().peek32(items);
    call(kGsSetClearValues, {gs_}, {clear_[0], clear_[1], clear_[2], clear_[3], 1.0f});
    const uint32_t dest = call(kGsSetDestBuffer, {gs_, fb_});
    const uint32_t z = call(kGsSetZBuffer, {gs_, bed_.guest().peek32(items + 4)});
    if (dest != 0 || z != 0) {
        ADD_FAILURE() << std::hex << "GS_SetDestBuffer " << dest << ", GS_SetZBuffer " << z;
        return;
    }
    // The frame buffer's pixels, as the graphics folio keeps them.
    const GuestItemRecord* record = gk_live_item(fb_);
    fb_pixels_ = record ? record->bitmap_buffer : 0;
    start_frame();
    ok_ = true;
}

DrawPixelBed::~DrawPixelBed() {
    // The allocator fakes name this bed's heap: past its end they answer 0.
    for (uint32_t fn : {kMemAlloc, kMemAllocAlign, kMemAllocAlignOffset}) bed_.fake(fn);
    if (bridge_) bridge_->detach();
    bridge_.reset();
    backend_.reset();
}

uint32_t DrawPixelBed::call(uint32_t fn, std::initializer_list<uint32_t> args, std::initializer_list<float> fargs) {
    return bed_.call(fn, args, fargs);
}

// A frame starts with both buffers cleared: the bridge clears one buffer
// per submission, so the Z buffer goes with a list of one no-effect word
// pair and the frame buffer with the first list of the drawing.
void DrawPixelBed::start_frame() {
    TestGuest& g = bed_.guest();
    const uint32_t wp = g.peek32(gs_ + 8);
    g.poke32(wp, reg(te::TEINSTRCNTL));
    g.poke32(wp + 4, 0x20);
    g.poke32(gs_ + 8, wp + 8);
    call(kGsClearFBZ, {gs_, 0, 1});
    EXPECT_EQ(call(kGsSendList, {gs_}), 0u) << "the Z clear's list";
    call(kGsClearFBZ, {gs_, 1, 0});
}

uint32_t DrawPixelBed::byte_of(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 1.0f) return 255;
    return static_cast<uint32_t>(x * 255.0f + 0.5f);
}

uint32_t DrawPixelBed::background() const {
    return byte_of(clear_[3]) << 24 | byte_of(clear_[2]) << 16 | byte_of(clear_[1]) << 8 | byte_of(clear_[0]);
}

DrawPixelBed::Frame DrawPixelBed::frame() {
    Frame f;
    f.width = static_cast<int>(width_);
    f.height = static_cast<int>(height_);
    f.pixels.assign(static_cast<size_t>(width_) * height_, 0);
    if (!ok_) return f;
    EXPECT_EQ(call(kGsSendLastList, {gs_}), 0u) << "the frame's last list";
    bridge_->pump(0xffffffffu, "all");
    EXPECT_TRUE(backend_->grab_clt_target_rgba(fb_pixels_, f.pixels.data(), f.width, f.height))
        << "no render target at the frame buffer " << std::hex << fb_pixels_;
    start_frame();
    return f;
}

BridgeStats DrawPixelBed::stats() const { return bridge_ ? bridge_->stats() : BridgeStats{}; }

DrawPixelBed::Texture DrawPixelBed::solid_texture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    const uint16_t texel = static_cast<uint16_t>(0x8000u | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    const uint32_t bytes = 2 * w * h;
    const uint32_t at = heap_.alloc(bytes, 32);
    for (uint32_t i = 0; i < w * h; ++i) bed_.guest().poke16(at + 2 * i, texel);
    Texture t;
    using namespace te;
    t.load = {reg(TXTCOUNT),    bytes,      reg(TXTUVMAX),     (w - 1) << 16 | (h - 1),
              reg(TXTLODBASE0), 0,          reg(TXTLDCNTL),    kLoadPlain,
              reg(TXTEXPTYPE),  kExp1555,   reg(TXTPIPCNTL),   kPip,
              reg(TXTLDSRCADDR), at,        reg(TEINSTRCNTL),  kInstrLoad};
    t.attr = {reg(TXTADDRCNTL), kAddrTextured, reg(TXTUVMASK), kUvMaskAll};
    return t;
}

std::vector<uint32_t> DrawPixelBed::Texture::words() const {
    std::vector<uint32_t> w = load;
    w.insert(w.end(), attr.begin(), attr.end());
    return w;
}

uint32_t DrawPixelBed::texel_rgba(uint8_t r, uint8_t g, uint8_t b) {
    auto widen = [](uint8_t c) { return static_cast<uint32_t>((c >> 3) << 3 | (c >> 3) >> 2); };
    return 0xff000000u | widen(b) << 16 | widen(g) << 8 | widen(r);
}

}  // namespace tessel::testbed
