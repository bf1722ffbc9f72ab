// MMDMA texture blocks: loads from the snapshot and from render targets,
// level decoding, level-0 sizing, level-of-detail chains, armed variants and
// palette refresh, checked through the uploads a recording backend logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fnv_hash.h"
#include "graphics/clt/clt_diag_hooks.h"
#include "graphics/clt/te_registers.h"
#include "graphics/soft/soft_capture_backend.h"
#include "graphics/textures/clt_texture_services.h"
#include "graphics/textures/texture_mmdma.h"
#include "support/guest_testbed.h"
#include "test_texture_util.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace tessel::test {
namespace {

using namespace te;

constexpr uint32_t kSrc = 0x300000;
constexpr uint32_t kDst = 0x1000;

struct ChainUpload {
    int w = 0, h = 0;
    std::vector<uint32_t> level0;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::vector<uint32_t>> levels;
    uint64_t base_hash = 0, chain_hash = 0;
    unsigned cel = 0;
};

// Keeps uploaded texels, optionally accepts authored level chains, and
// serves render-target read-backs of one colour with the SSB set.
class MmdmaBackend : public BackendImpl<MmdmaBackend, TexturePixelBackend> {
public:
    bool chains = false;
    std::vector<ChainUpload> chain_uploads;
    uint32_t fb_pixel = RGBA(255, 0, 0, 255);

    bool clt_supports_authored_lod_chain() const override { return chains; }
    unsigned cel_upload_rgba_lod_chain(int w, int h, const void* rgba, const CelLodLevel* levels, uint64_t count,
                                       bool filtered, bool repeat, uint64_t base_hash,
                                       uint64_t chain_hash) override {
        const unsigned cel = RecordingBackend::cel_upload_rgba_lod_chain(w, h, rgba, levels, count, filtered, repeat,
                                                                         base_hash, chain_hash);
        if (refuse) return 0;
        ChainUpload u;
        u.w = w;
        u.h = h;
        const auto* p = static_cast<const uint32_t*>(rgba);
        u.level0.assign(p, p + static_cast<size_t>(w) * h);
        for (uint64_t i = 0; i < count; ++i) {
            u.sizes.emplace_back(levels[i].width, levels[i].height);
            u.levels.emplace_back(levels[i].rgba, levels[i].rgba + static_cast<size_t>(levels[i].width) *
                                                                       static_cast<size_t>(levels[i].height));
        }
        u.base_hash = base_hash;
        u.chain_hash = chain_hash;
        u.cel = cel;
        chain_uploads.push_back(std::move(u));
        return cel;
    }
    bool grab_clt_target_rgba(unsigned target, uint32_t* out, int w, int h) override {
        RecordingBackend::grab_clt_target_rgba(target, out, w, h);
        std::fill(out, out + static_cast<size_t>(w) * h, fb_pixel);
        return true;
    }
    bool grab_clt_target_window_rgba(unsigned target, uint32_t* out, int x, int y, int w, int h) override {
        RecordingBackend::grab_clt_target_window_rgba(target, out, x, y, w, h);
        std::fill(out, out + static_cast<size_t>(w) * h, fb_pixel);
        return true;
    }
    bool grab_clt_target_window_metadata(unsigned target, uint32_t* out, int x, int y, int w, int h) override {
        RecordingBackend::grab_clt_target_window_metadata(target, out, x, y, w, h);
        std::fill(out, out + static_cast<size_t>(w) * h, 0x80u);
        return true;
    }
};

// 4-bit indexed texels: byte i holds two texels, index (2i) % 4 and (2i+1) % 4.
std::vector<uint8_t> nibbles(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>((((2 * i) % 4) << 4) | ((2 * i + 1) % 4));
    return out;
}

// Sets the registers, then loads `block` as an MMDMA block at kDst.
bool arm(GuestCltInterpreter& in, CltMemorySnapshot& snap, std::vector<uint8_t> block,
         std::initializer_list<std::pair<uint32_t, uint32_t>> regs, uint32_t bit_offset = 0) {
    const uint32_t count = static_cast<uint32_t>(block.size());
    snap.ranges.clear();
    add_bytes(snap, kSrc, std::move(block));
    set_registers(in, regs);
    set_registers(in, {{TXTLDCNTL, 0x100u | bit_offset}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, count}});
    return in.load_texture(&snap);
}

constexpr uint32_t kIdx4 = 0x0404;   // 4-bit palette index
constexpr uint32_t kIdx8 = 0x0408;   // 8-bit palette index
constexpr uint32_t kPipPalette = 0x1200;  // colour and alpha from the palette

// Arms a w x h texture of 4-bit texels (64 x 64 unless given) with authored
// levels of half and a quarter its size (one row at least) packed after it;
// levels 0, 1 and 2 hold indices 0, 1 and 2 unless bytes for levels 1 and 2
// are given.
bool arm_three_levels(GuestCltInterpreter& in, CltMemorySnapshot& snap, uint32_t w = 64, uint32_t h = 64,
                      uint8_t level1 = 0x11, uint8_t level2 = 0x22) {
    const uint32_t b0 = w * h / 2, b1 = (w / 2) * (h / 2) / 2, b2 = (w / 4) * std::max(h / 4, 1u) / 2;
    std::vector<uint8_t> block(b0, 0x00);
    block.insert(block.end(), b1, level1);
    block.insert(block.end(), b2, level2);
    return arm(in, snap, block,
               {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, ((w - 1) << 16) | (h - 1)}, {TXTUVMASK, 0}, {TXTADDRCNTL, 2},
                {TXTLODBASE0, kDst}, {TXTLODBASE1, kDst + b0}, {TXTLODBASE2, kDst + b0 + b1},
                {TXTPIPCNTL, kPipPalette}});
}

// The texel layout a block's expansion type gives it.
TEST(MmdmaLoad, FormatOfABlock) {
    struct Case {
        uint32_t exptype;
        MmdmaKind kind;
        uint32_t bits;
        bool sidecars, literal_colour;
    };
    const Case cases[] = {
        {0x1200, MmdmaKind::Selector, 1, true, false},   // literal SSB only
        {0x1A70, MmdmaKind::Selector, 8, true, false},   // literal 7-bit alpha and SSB
        {0x1A40, MmdmaKind::Invalid, 0, false, false},   // with a 4-bit alpha
        {0x1605, MmdmaKind::Rgb555, 16, false, false},
        {0x1405, MmdmaKind::Invalid, 0, false, false},   // RGB555 needs its SSB
        {0x1408, MmdmaKind::Selector, 24, false, true},
        {0x1608, MmdmaKind::Selector, 25, false, true},
        {0x1E78, MmdmaKind::Selector, 32, false, true},
        {0x1C78, MmdmaKind::Invalid, 0, false, false},   // 32-bit without SSB
        {0x0C44, MmdmaKind::Indexed, 8, true, false},    // I4 with 4-bit alpha
        {0x0A70, MmdmaKind::Selector, 8, true, false},   // indexed form without colour
        {0x0603, MmdmaKind::Indexed, 4, true, false},    // I3 with SSB
        {0x0408 | 0x100, MmdmaKind::Invalid, 0, false, false},
        {0x0444, MmdmaKind::Invalid, 0, false, false},   // not an indexed form
    };
    for (const auto& c : cases) {
        const MmdmaFormat f = mmdma_format(c.exptype);
        EXPECT_EQ(f.kind, c.kind) << std::hex << c.exptype;
        EXPECT_EQ(f.bits_per_texel, c.bits) << std::hex << c.exptype;
        EXPECT_EQ(f.sidecars, c.sidecars) << std::hex << c.exptype;
        EXPECT_EQ(f.literal_colour, c.literal_colour) << std::hex << c.exptype;
    }
}

TEST(MmdmaLoad, RecordsTheBlockAndItsHash) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    const char* reason = nullptr;
    set_registers(in, {{TXTLDCNTL, 0x100}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, 0}});
    EXPECT_FALSE(in.load_mmdma_texture(&snap, &reason));
    EXPECT_STREQ(reason, "shape");
    set_registers(in, {{TXTCOUNT, 8}});
    EXPECT_FALSE(in.load_mmdma_texture(&snap, &reason));
    EXPECT_STREQ(reason, "src-short");

    // A range 16 bytes before the source covers it: bytes from offset 16 and
    // a hash of the block itself.
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    add_bytes(snap, kSrc - 16, bytes);
    set_registers(in, {{TXTLDCNTL, 0x103}, {TXTLODBASE0, kDst}});
    // Rows an earlier uncompressed load staged are replaced by the block: the
    // next draw must not read the block as rows of that load's width.
    in.texture_state().linear_rows_valid = true;
    in.texture_state().linear_row_bits = 72;
    in.texture_state().linear_rows = 2;
    ASSERT_TRUE(in.load_mmdma_texture(&snap, &reason));
    const auto& ts = in.texture_state();
    EXPECT_FALSE(ts.linear_rows_valid);
    EXPECT_EQ(ts.linear_row_bits, 0u);
    EXPECT_EQ(ts.linear_rows, 0u);
    EXPECT_TRUE(ts.mmdma_pending);
    EXPECT_EQ(ts.mmdma_src_bit_offset, 3u);
    EXPECT_EQ(ts.mmdma_load_dst, kDst);
    EXPECT_EQ(ts.mmdma_blob, std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 24));
    EXPECT_EQ(ts.mmdma_blob_hash, snapshot_content_hash(ts.mmdma_blob.data(), 8));

    // A range that starts exactly at the source wins over a longer one, and
    // its stored hash is used when it holds exactly the block.
    add_bytes(snap, kSrc, std::vector<uint8_t>(8, 0xAB));
    snap.ranges.back().content_hash = 0x1234;
    ASSERT_TRUE(in.load_mmdma_texture(&snap, &reason));
    EXPECT_EQ(ts.mmdma_blob, std::vector<uint8_t>(8, 0xAB));
    EXPECT_EQ(ts.mmdma_blob_hash, 0x1234u);
}

TEST(MmdmaLoad, FrameBufferBlockComesFromTheRenderTarget) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    constexpr uint32_t kFb = 0x200000;
    in.set_fb_spans({CltFbSpan{1, kFb, 0x79800}});
    const uint32_t src = kFb + 576 * 2 * 24;
    CltMemorySnapshot snap;
    add_bytes(snap, src, std::vector<uint8_t>(0x3600, 0x11));
    auto load = [&](uint32_t exptype) {
        const char* reason = nullptr;
        set_registers(in, {{TXTEXPTYPE, exptype}, {TXTLDCNTL, 0x100}, {TXTLDSRCADDR, src}, {TXTCOUNT, 0x3600}});
        return in.load_mmdma_texture(&snap, &reason);
    };

    ASSERT_TRUE(load(0x1605));
    const auto& blob = in.texture_state().mmdma_blob;
    ASSERT_EQ(blob.size(), 0x3600u);
    // Red with the SSB set, as 16-bit big-endian texels.
    EXPECT_EQ(blob[0], 0xFC);
    EXPECT_EQ(blob[1], 0x00);
    EXPECT_EQ(blob[0x35FE], 0xFC);
    EXPECT_EQ(in.texture_state().mmdma_blob_hash, snapshot_content_hash(blob.data(), blob.size()));
    EXPECT_GE(be.count("grab_clt_target_window_metadata"), 1u);

    // Another colour depth takes the guest-memory copy.
    be.clear();
    ASSERT_TRUE(load(0x1607));
    EXPECT_EQ(blob, std::vector<uint8_t>(0x3600, 0x11));
    EXPECT_EQ(be.count("grab_clt_target_window_metadata"), 0u);

    // A block that is not inside a frame-buffer span does too.
    in.set_fb_spans({CltFbSpan{1, kFb, 0x3CC00}});
    ASSERT_TRUE(load(0x1605));
    EXPECT_EQ(blob, std::vector<uint8_t>(0x3600, 0x11));
}

// 129 loads of a frame-buffer block read back from its target.
TEST(MmdmaLoadChild, DISABLED_FrameBufferBlocks) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    in.set_fb_spans({CltFbSpan{1, 0x200000, 0x79800}});
    set_registers(in, {{TXTEXPTYPE, 0x1605}, {TXTLDCNTL, 0x100}, {TXTLDSRCADDR, 0x200000 + 576 * 2 * 24},
                       {TXTCOUNT, 0x3600}});
    for (int i = 0; i < 129; ++i) in.load_mmdma_texture(nullptr, nullptr);
}

// The bridge trace names each block read back from a target, up to 128 lines.
TEST(MmdmaLoadProcess, TraceNamesTheBlocksReadBackUpToItsCap) {
    auto run = run_child_test("MmdmaLoadChild.DISABLED_FrameBufferBlocks", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[mmdma-fb]");
    ASSERT_EQ(lines.size(), 128u) << run.err;
    EXPECT_EQ(lines[0].rfind("[mmdma-fb] target=0x200000 source=0x206c00 rel=27648 bytes=13824 hash=0x", 0), 0u)
        << lines[0];
    EXPECT_TRUE(lines_with(run_child_test("MmdmaLoadChild.DISABLED_FrameBufferBlocks", {}).err, "[mmdma-fb]").empty());
}

// MMDMA loads of four bytes on each side of both ends of the room textures'
// source area, each materialized after a palette load from the same address.
TEST(MmdmaLoadChild, DISABLED_RoomAreaLoads) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, 0x954F00, std::vector<uint8_t>(0x47200, 0x5A));
    for (uint32_t src : {0x954FFCu, 0x954FFFu, 0x955000u, 0x99BFFFu, 0x99C000u}) {
        set_registers(in, {{TXTEXPTYPE, 0x1605}, {TXTLDCNTL, 0x100}, {TXTLODBASE0, 0x2000}, {TXTLDSRCADDR, src},
                           {TXTCOUNT, 4}});
        EXPECT_TRUE(in.load_mmdma_texture(&snap, nullptr)) << std::hex << src;
        in.texture_state().pip_src = src;
        in.texture_state().pip_bytes = 16;
        in.materialize_mmdma_texture_impl(true, nullptr);
    }
}

// The room load and materialize traces print the blocks from inside the area
// only.
TEST(MmdmaLoadProcess, RoomTraceKeepsToItsArea) {
    auto run = run_child_test("MmdmaLoadChild.DISABLED_RoomAreaLoads", {{"M2_CLT_ROOM_MMDMA_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[room-mmdma-load]"),
              (std::vector<std::string>{"[room-mmdma-load] list=0 frame=0 src=0x955000 count=0x4 dst=0x2000 "
                                        "ld_cntl=0x100 exp=0x1605 pip=0 pending=4",
                                        "[room-mmdma-load] list=0 frame=0 src=0x99bfff count=0x4 dst=0x2000 "
                                        "ld_cntl=0x100 exp=0x1605 pip=0 pending=4"}))
        << run.err;
    EXPECT_EQ(lines_with(run.err, "[room-mmdma-materialize]"),
              (std::vector<std::string>{"[room-mmdma-materialize] list=0 frame=0 pip_src=0x955000 pip_bytes=16 "
                                        "pending=4 dst=0x2000 lod0=0x2000 exp=0x1605",
                                        "[room-mmdma-materialize] list=0 frame=0 pip_src=0x99bfff pip_bytes=16 "
                                        "pending=4 dst=0x2000 lod0=0x2000 exp=0x1605"}))
        << run.err;
    auto quiet = run_child_test("MmdmaLoadChild.DISABLED_RoomAreaLoads", {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(lines_with(quiet.err, "[room-mmdma-load]").empty());
    EXPECT_TRUE(lines_with(quiet.err, "[room-mmdma-materialize]").empty());
}

// The software renderer, the reference: a block of a drawn frame buffer is
// read back row for row, whatever the guest copy holds.
TEST(MmdmaLoad, FrameBufferBlocksHoldTheDrawnRows) {
    SoftCaptureBackend soft(640, 480, {});
    expect_frame_buffer_strips(soft);
}

TEST(MmdmaLevel, DecodesFormatsAndReportsReasons) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    auto& ts = in.texture_state();
    auto decode = [&](std::vector<uint8_t> blob, MmdmaLevelRequest rq, MmdmaDecodeValue& out) {
        ts.mmdma_blob = std::move(blob);
        ts.mmdma_blob_hash = 0;
        ts.mmdma_src_bit_offset = 0;
        return in.decode_mmdma_level(rq, out);
    };
    MmdmaDecodeValue v;
    // RGB555 with SSB.
    ASSERT_EQ(decode(be16({0xFFFF, 0x7C00}), {0, 2, 1, 0x1605, 0, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, (std::vector<uint32_t>{0xFFFFFFFFu, RGBA(255, 0, 0, 0)}));
    EXPECT_EQ(v.ssb, (std::vector<uint8_t>{1, 0}));
    EXPECT_TRUE(v.indices.empty());
    EXPECT_EQ(v.sidecar_hash, 0u);

    // SSB-only selector texels pick constant 0 or 1 with its alpha and SSB.
    const uint32_t c0 = 0x7F102030u, c1 = 0x80405060u;
    ASSERT_EQ(decode({0xA0}, {0, 4, 1, 0x1200, 0, c0, c1}, v), nullptr);
    EXPECT_EQ(v.rgba, (std::vector<uint32_t>{RGBA(0x40, 0x50, 0x60, 0), RGBA(0x10, 0x20, 0x30, 255),
                                             RGBA(0x40, 0x50, 0x60, 0), RGBA(0x10, 0x20, 0x30, 255)}));
    EXPECT_EQ(v.ssb, (std::vector<uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(v.selectors, (std::vector<uint8_t>{1, 0, 1, 0}));
    EXPECT_NE(v.sidecar_hash, 0u);

    // Literal colours: 24 bits with the constant's alpha, and 32 bits of
    // SSB, 7-bit alpha and colour, each field taken from the texel.
    ASSERT_EQ(decode({0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF}, {0, 2, 1, 0x1408, 0x100, c0, c1}, v), nullptr);
    EXPECT_EQ(v.rgba, (std::vector<uint32_t>{RGBA(0x12, 0x34, 0x56, 0xFF), RGBA(0xAB, 0xCD, 0xEF, 0xFF)}));
    EXPECT_EQ(v.ssb, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(decode({0xC0, 0x12, 0x34, 0x56, 0x01, 0xAB, 0xCD, 0xEF}, {0, 2, 1, 0x1E78, 0x4900, c0, c1}, v),
              nullptr);
    EXPECT_EQ(v.rgba, (std::vector<uint32_t>{RGBA(0x12, 0x34, 0x56, 0x81), RGBA(0xAB, 0xCD, 0xEF, 0x02)}));
    EXPECT_EQ(v.ssb, (std::vector<uint8_t>{1, 0}));

    // 4-bit indices after a 4-bit alpha: the palette gives the colour, the
    // texel its alpha (widened by repeating its bits), kept with the index.
    ts.pip_palette[3] = 0x7F0A0B0Cu;
    ts.pip_palette[1] = 0x7F00FF00u;
    ASSERT_EQ(decode({0x53, 0xA1}, {0, 2, 1, 0x0C44, 0x0A00, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, (std::vector<uint32_t>{RGBA(0x0A, 0x0B, 0x0C, 0x55), RGBA(0, 0xFF, 0, 0xAA)}));
    EXPECT_EQ(v.indices, (std::vector<uint8_t>{3, 1}));
    EXPECT_EQ(v.alpha, (std::vector<uint8_t>{0x55, 0xAA}));
    // 3-bit indices each after its SSB bit.
    ASSERT_EQ(decode({0x9A}, {0, 2, 1, 0x0603, kPipPalette, 0, 0}, v), nullptr);
    EXPECT_EQ(v.indices, (std::vector<uint8_t>{1, 2}));

    // Failures leave the output alone.
    const MmdmaDecodeValue before = v;
    struct Case {
        std::vector<uint8_t> blob;
        MmdmaLevelRequest rq;
        const char* reason;
    } cases[] = {
        {{0}, {0, 1, 1, 0x1100, 0, 0, 0}, "format"},
        {{0}, {0, 0, 1, 0x1100, 0, 0, 0}, "format"},  // the format is judged before the shape
        {{0}, {0, 0, 1, kIdx4, 0, 0, 0}, "shape"},
        {{0}, {0, 1, 1, kIdx4, 0xC000, 0, 0}, "pip-control"},
        {{0}, {0, 1, 1, kIdx4, 0x300, 0, 0}, "pip-control"},
        {std::vector<uint8_t>(7, 0), {0, 4, 4, kIdx4, kPipPalette, 0, 0}, "indexed-read"},
        {{0}, {9, 1, 1, kIdx4, kPipPalette, 0, 0}, "reader-skip"},
        {{0}, {8, 1, 1, kIdx4, kPipPalette, 0, 0}, "indexed-read"},
        {{0}, {8, 1, 1, 0x1605, 0, 0, 0}, "rgb555-read"},
        {{0}, {0, 1, 1, kIdx4, 0x100, 0, 0}, "indexed-selector"},
        {{0x53}, {0, 2, 1, 0x0C44, 0x0A00, 0, 0}, "indexed-alpha-read"},
        {{0}, {8, 1, 1, 0x0603, kPipPalette, 0, 0}, "indexed-ssb-read"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(decode(c.blob, c.rq, v), c.reason) << c.reason;
        EXPECT_EQ(v.rgba, before.rgba);
    }
}

// Decodes of one block are kept apart by where they read: the same size at
// another bit position, and the same distance from another load offset.
TEST(MmdmaLevel, DecodesOfOneBlockKeptApartByWhereTheyRead) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    auto& ts = in.texture_state();
    ts.mmdma_blob = be16({0x7C00, 0x03E0, 0x001F});
    ts.mmdma_blob_hash = 0;
    ts.mmdma_src_bit_offset = 0;
    MmdmaDecodeValue v;
    ASSERT_EQ(in.decode_mmdma_level({0, 1, 1, 0x1605, 0, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, std::vector<uint32_t>{RGBA(255, 0, 0, 0)});
    ASSERT_EQ(in.decode_mmdma_level({16, 1, 1, 0x1605, 0, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, std::vector<uint32_t>{RGBA(0, 255, 0, 0)});
    ts.mmdma_src_bit_offset = 16;
    ASSERT_EQ(in.decode_mmdma_level({32, 1, 1, 0x1605, 0, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, std::vector<uint32_t>{RGBA(0, 0, 255, 0)});
}

// Two 4-bit formats of one block read alike up to their texels' meaning: a
// palette index, and an alpha under the constant's colour; and the index's
// colour comes from the constant or the palette by the PIP control.
TEST(MmdmaLevel, DecodesOfOneBlockKeptApartByFormatAndPipControl) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    auto& ts = in.texture_state();
    ts.mmdma_blob = {0xF0};
    ts.mmdma_blob_hash = 0;
    ts.mmdma_src_bit_offset = 0;
    MmdmaDecodeValue v;
    ASSERT_EQ(in.decode_mmdma_level({0, 1, 1, kIdx4, 0x0800, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, std::vector<uint32_t>{RGBA(0, 0, 0, 0)});
    EXPECT_EQ(v.indices, std::vector<uint8_t>{15});
    ASSERT_EQ(in.decode_mmdma_level({0, 1, 1, 0x0840, 0x0800, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, std::vector<uint32_t>{RGBA(0, 0, 0, 0xFF)});
    EXPECT_EQ(v.indices, std::vector<uint8_t>{0});
    EXPECT_EQ(v.alpha, std::vector<uint8_t>{0xFF});
    ts.pip_palette[15] = 0x7F0A0B0Cu;
    ASSERT_EQ(in.decode_mmdma_level({0, 1, 1, kIdx4, kPipPalette, 0, 0}, v), nullptr);
    EXPECT_EQ(v.rgba, std::vector<uint32_t>{RGBA(0x0A, 0x0B, 0x0C, 0xFF)});
}

// Selector texels of one block decoded under other constant colours take
// the new colours: each constant keeps decodes apart.
TEST(MmdmaLevel, DecodesOfOneBlockKeptApartByTheirConstants) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    auto& ts = in.texture_state();
    ts.mmdma_blob = {0x80};
    ts.mmdma_blob_hash = 0;
    ts.mmdma_src_bit_offset = 0;
    const struct {
        uint32_t c0, c1, one, zero;
    } cases[] = {
        {0x7F102030u, 0x80405060u, RGBA(0x40, 0x50, 0x60, 0), RGBA(0x10, 0x20, 0x30, 255)},
        {0x7F0A0B0Cu, 0x80405060u, RGBA(0x40, 0x50, 0x60, 0), RGBA(0x0A, 0x0B, 0x0C, 255)},
        {0x7F0A0B0Cu, 0x80AABBCCu, RGBA(0xAA, 0xBB, 0xCC, 0), RGBA(0x0A, 0x0B, 0x0C, 255)},
    };
    for (const auto& c : cases) {
        MmdmaDecodeValue v;
        ASSERT_EQ(in.decode_mmdma_level({0, 2, 1, 0x1200, 0, c.c0, c.c1}, v), nullptr);
        EXPECT_EQ(v.rgba, (std::vector<uint32_t>{c.one, c.zero})) << std::hex << c.c0 << " " << c.c1;
    }
}

TEST(MmdmaLevel, SecondIdenticalRequestIsACacheHit) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    auto& ts = in.texture_state();
    ts.mmdma_blob = nibbles(32);
    ts.pip_palette[1] = 0x7F00FF00u;
    const MmdmaLevelRequest rq{0, 8, 8, kIdx4, kPipPalette, 0, 0};
    MmdmaDecodeValue a, b;
    const uint64_t hits = g_mmdma_cache_hits, misses = g_mmdma_cache_misses;
    ASSERT_EQ(in.decode_mmdma_level(rq, a), nullptr);
    ASSERT_EQ(in.decode_mmdma_level(rq, b), nullptr);
    EXPECT_EQ(g_mmdma_cache_misses, misses + 1);
    EXPECT_EQ(g_mmdma_cache_hits, hits + 1);
    EXPECT_EQ(a.rgba, b.rgba);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.rgba_hash, b.rgba_hash);
    EXPECT_EQ(a.sidecar_hash, b.sidecar_hash);
    EXPECT_EQ(a.rgba[1], RGBA(0, 0xFF, 0, 0xFF));
    // A hit read in place: every field but the image, which stays in the cache.
    MmdmaDecodeValue c;
    c.rgba = {1, 2, 3};
    const uint32_t* image = nullptr;
    ASSERT_EQ(in.decode_mmdma_level(rq, c, &image), nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(c.rgba.empty());
    EXPECT_TRUE(std::equal(a.rgba.begin(), a.rgba.end(), image));
    EXPECT_EQ(c.ssb, a.ssb);
    EXPECT_EQ(c.indices, a.indices);
    EXPECT_EQ(c.selectors, a.selectors);
    EXPECT_EQ(c.rgba_hash, a.rgba_hash);
    EXPECT_EQ(c.sidecar_hash, a.sidecar_hash);
}

TEST(MmdmaMaterialize, SizeOfLevelZero) {
    struct Case {
        const char* name;
        uint32_t exptype, uvmax, uvmask, lod, b1;
        size_t bytes;
        int w, h;
        uint32_t b2 = 0, b3 = 0;
    } cases[] = {
        {"exact 64x64", kIdx4, (63u << 16) | 63, 0, 0, 0, 2048, 64, 64},
        {"uv mask 32x32", kIdx4, (63u << 16) | 63, (31u << 16) | 31, 0, 0, 2560, 32, 32},
        {"uv mask 12x2 with its texels exactly", kIdx4, (11u << 16) | 11, (0x3FFu << 16) | 5, 0, 0, 12, 12, 2},
        {"footprint 4096 square", kIdx4, (63u << 16) | 15, 0, 1, kDst + 2048, 2100, 64, 64},
        {"footprint 2048 wide", kIdx4, (63u << 16) | 15, 0, 1, kDst + 1024, 1100, 64, 32},
        {"footprint 1024 from uvmax", kIdx4, (63u << 16) | 15, 0, 1, kDst + 512, 600, 64, 16},
        // Without a level count, four rising bases make a chain whose first
        // step is level 0's footprint; three do not.
        {"chain of four bases", kIdx4, (63u << 16) | 15, 0, 0, kDst + 2048, 2100, 64, 64, kDst + 2560, kDst + 2688},
        {"three bases", kIdx4, (63u << 16) | 15, 0, 0, kDst + 2048, 2100, 64, 16, kDst + 2560, 0},
        {"third base below the second", kIdx4, (63u << 16) | 15, 0, 0, kDst + 2048, 2100, 64, 16, kDst + 1024,
         kDst + 2688},
        {"fourth base below the third", kIdx4, (63u << 16) | 15, 0, 0, kDst + 2048, 2100, 64, 16, kDst + 2560,
         kDst + 2500},
        {"fourth base at the third", kIdx4, (63u << 16) | 15, 0, 0, kDst + 2048, 2100, 64, 16, kDst + 2560,
         kDst + 2560},
        {"third base at the second", kIdx4, (63u << 16) | 15, 0, 0, kDst + 2048, 2100, 64, 16, kDst + 2048,
         kDst + 2688},
        {"second base below the first", kIdx4, (63u << 16) | 15, 0, 0, kDst - 0x10, 2100, 64, 16, kDst + 2560,
         kDst + 2688},
        // The last base may name the last guest byte; one past it ends the chain.
        {"chain to the last byte", kIdx8, (31u << 16) | 31, 0, 0, kDst + 0x100, 4096, 16, 16, kDst + 0x200, 0x3FFFFF},
        {"chain past the last byte", kIdx8, (31u << 16) | 31, 0, 0, kDst + 0x100, 4096, 32, 32, kDst + 0x200, 0x400000},
        // With a level count the chain's last base counts the same way.
        {"counted chain to the last byte", kIdx8, (15u << 16) | 15, 0, 1, 0x3FFFFF, 4096, 64, 64},
        {"counted chain past the last byte", kIdx8, (15u << 16) | 15, 0, 1, 0x400000, 4096, 16, 16},
        {"counted chain with a repeated base", kIdx4, (63u << 16) | 15, 0, 2, kDst + 2048, 2100, 64, 16, kDst + 2048},
        {"pyramid 1280", kIdx4, (63u << 16) | 63, (31u << 16) | 31, 1, kDst + 640, 768, 32, 32},
        // Nine levels on a 256x256 mask are the deepest pyramid; a footprint of
        // ten levels on 512x512 is laid out by the uvmax aspect instead.
        {"pyramid of nine levels", kIdx8, (63u << 16) | 15, (255u << 16) | 255, 1, kDst + 87381, 87481, 256, 256},
        {"footprint of ten levels", kIdx8, (63u << 16) | 15, (511u << 16) | 511, 1, kDst + 349525, 349625, 1182,
         295},
        {"5 texels", kIdx8, 9, (0x3FFu << 16) | 0x3FF, 0, 0, 5, 1, 5},
        // The smallest counts of data: one texel, and two laid out along the mask's long side.
        {"1 texel", kIdx8, 9, (0x3FFu << 16) | 0x3FF, 0, 0, 1, 1, 1},
        {"2 texels", kIdx8, 9, (0x3FFu << 16) | 0x3FF, 0, 0, 2, 1, 2},
        // A tall aspect starts the height well above the count and steps it down one at a time.
        {"3 texels of a 1x111", kIdx8, 110, (0x3FFu << 16) | 0x3FF, 0, 0, 3, 1, 3},
        {"3 texels of a 111x1", kIdx8, 110u << 16, (0x3FFu << 16) | 0x3FF, 0, 0, 3, 3, 1},
        {"3000 texels", kIdx8, (63u << 16) | 63, (0x3FFu << 16) | 0x3FF, 1, 0, 3000, 54, 54},
        // A mask of all ones on one side stands for that side shifted by the
        // level count; the footprint then matches the mask's texels.
        {"v mask all ones", kIdx8, 0x02570063, 0x025703FF, 1, kDst + 120000, 120100, 600, 200},
        {"u mask all ones", kIdx8, 0x00630257, 0x03FF0257, 1, kDst + 120000, 120100, 200, 600},
        {"u mask all ones to the widest side", kIdx8, 0x03FF0000, 0x03FF0001, 1, kDst + 4096, 4100, 2048, 2},
        // With no footprint the block's texels are laid out by the mask, up
        // to 2048 rows.
        {"v mask all ones to the tallest side", kIdx8, 0x3FF, 0x3FF, 1, 0, 0x800, 1, 2048},
        // A v mask of all ones standing for more than 2048 rows tells no
        // orientation: the square uvmax lays the footprint out wide.
        {"v mask all ones past the widest side", kIdx8, 0x03FF03FF, (63u << 16) | 0x3FF, 2, kDst + 2048, 2600, 64, 32,
         kDst + 2560},
        // The largest level count still sizes level 0 from the uv mask.
        {"mask at level count 10", kIdx8, 0, (0x1Fu << 16) | 0x07, 10, kDst + 256, 512, 32, 8, kDst + 320, kDst + 336},
    };
    for (const Case& c : cases) {
        MmdmaBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        ASSERT_TRUE(arm(in, snap, nibbles(c.bytes),
                        {{TXTEXPTYPE, c.exptype}, {TXTUVMAX, c.uvmax}, {TXTUVMASK, c.uvmask}, {TXTADDRCNTL, c.lod},
                         {TXTLODBASE0, kDst}, {TXTLODBASE1, c.b1}, {TXTLODBASE2, c.b2}, {TXTLODBASE3, c.b3},
                         {TXTPIPCNTL, kPipPalette}}))
            << c.name;
        ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr)) << c.name;
        ASSERT_EQ(be.uploads.size(), 1u) << c.name;
        EXPECT_EQ(be.uploads[0].w, c.w) << c.name;
        EXPECT_EQ(be.uploads[0].h, c.h) << c.name;
        const auto* call = be.named("cel_upload_rgba_ex_hashed")[0];
        EXPECT_EQ(call->ints[2], 1) << c.name << ": mipmapped";
        const auto& cur = in.textures().current;
        EXPECT_EQ(cur.cel, be.uploads[0].cel);
        EXPECT_EQ(cur.tram_base, kDst);
        EXPECT_EQ(cur.tram_size, c.bytes);
        EXPECT_TRUE(cur.armed);
        EXPECT_EQ(cur.armed_blob.size(), c.bytes);
        EXPECT_TRUE(cur.palette_record_valid);
        EXPECT_FALSE(in.texture_state().mmdma_pending);
        // Drawn with the registers it was made with, its own cel serves.
        EXPECT_TRUE(in.armed_decode_matches(cur, kDst)) << c.name;
    }
}

TEST(MmdmaMaterialize, AuthoredChainIsDecodedAndUploadedWithLevelZero) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    // Chain lookup alone: bases 0x1000, 0x2000, 0x2400, block of 0x1800 bytes.
    ASSERT_TRUE(arm(in, snap, nibbles(0x1800),
                    {{TXTADDRCNTL, 2}, {TXTLODBASE0, 0x1000}, {TXTLODBASE1, 0x2000}, {TXTLODBASE2, 0x2400}}));
    MmdmaLodChain chain;
    ASSERT_TRUE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    ASSERT_EQ(chain.levels.size(), 2u);
    EXPECT_EQ(chain.levels[0].address, 0x2000u);
    EXPECT_EQ(chain.levels[0].width, 32u);
    EXPECT_EQ(chain.levels[0].height, 32u);
    EXPECT_EQ(chain.levels[0].bytes, 0x400u);
    EXPECT_EQ(chain.levels[1].address, 0x2400u);
    EXPECT_EQ(chain.levels[1].width, 16u);
    EXPECT_EQ(chain.levels[1].bytes, 0x400u);
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x2400, 64, 64, chain));
    EXPECT_TRUE(chain.levels.empty());
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 2, 1, chain));
    // Four rising bases: the chain ends before its 1 x 1 level.
    set_registers(in, {{TXTADDRCNTL, 3}, {TXTLODBASE3, 0x2600}});
    const struct {
        uint32_t w, h;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
    } small[] = {{4, 4, {{2, 2}}}, {4, 8, {{2, 4}, {1, 2}}}};
    for (const auto& c : small) {
        ASSERT_TRUE(in.mmdma_authored_lod_chain(0x1000, c.w, c.h, chain)) << c.w << "x" << c.h;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const auto& level : chain.levels) got.emplace_back(level.width, level.height);
        EXPECT_EQ(got, c.sizes) << c.w << "x" << c.h;
    }
    // A field of 1 is a chain of two: its one lower level runs to the block's
    // end. A field of 0 is no chain.
    set_registers(in, {{TXTADDRCNTL, 1}});
    ASSERT_TRUE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    ASSERT_EQ(chain.levels.size(), 1u);
    EXPECT_EQ(chain.levels[0].address, 0x2000u);
    EXPECT_EQ(chain.levels[0].width, 32u);
    EXPECT_EQ(chain.levels[0].bytes, 0x800u);
    set_registers(in, {{TXTADDRCNTL, 0}});
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    set_registers(in, {{TXTADDRCNTL, 2}});
    // Bases that do not rise make no chain; a base past the block ends the
    // level before it at the block's end.
    set_registers(in, {{TXTLODBASE2, 0x2000}});
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    set_registers(in, {{TXTLODBASE2, 0x9000}});
    ASSERT_TRUE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    ASSERT_EQ(chain.levels.size(), 1u);
    EXPECT_EQ(chain.levels[0].address, 0x2000u);
    EXPECT_EQ(chain.levels[0].bytes, 0x800u);
    // A last base at the block's very end holds no bytes and makes no level.
    set_registers(in, {{TXTLODBASE2, 0x2800}});
    ASSERT_TRUE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    ASSERT_EQ(chain.levels.size(), 1u);
    EXPECT_EQ(chain.levels[0].bytes, 0x800u);
    set_registers(in, {{TXTLODBASE2, 0x2400}});
    // No chain for a level 0 of no width or no height, nor for rows loaded
    // as linear rows.
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 0, 64, chain));
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 64, 0, chain));
    in.texture_state().linear_rows_valid = true;
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    in.texture_state().linear_rows_valid = false;
    ASSERT_TRUE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    // Either end of the bases out of range makes no chain: a first base
    // below the load, or a last base past texture memory.
    set_registers(in, {{TXTLODBASE0, 0xFFF}});
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0xFFF, 64, 64, chain));
    set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTLODBASE2, 0x400000}});
    EXPECT_FALSE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    set_registers(in, {{TXTLODBASE2, 0x3FFFFF}});
    EXPECT_TRUE(in.mmdma_authored_lod_chain(0x1000, 64, 64, chain));
    set_registers(in, {{TXTLODBASE2, 0x2400}});

    // 64 x 64, 32 x 32 and 16 x 16 levels of 4-bit texels, packed one after
    // another; each level uses its own palette entries.
    be.chains = true;
    in.texture_state().pip_palette[0] = 0x7F0000FFu;
    in.texture_state().pip_palette[1] = 0x7F00FF00u;
    in.texture_state().pip_palette[2] = 0x7FFF0000u;
    ASSERT_TRUE(arm_three_levels(in, snap));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    ASSERT_EQ(be.chain_uploads.size(), 1u);
    const ChainUpload& u = be.chain_uploads[0];
    EXPECT_EQ(u.w, 64);
    EXPECT_EQ(u.h, 64);
    EXPECT_EQ(u.sizes, (std::vector<std::pair<int, int>>{{32, 32}, {16, 16}}));
    EXPECT_EQ(u.level0[0], RGBA(0, 0, 0xFF, 0xFF));
    EXPECT_EQ(u.levels[0][0], RGBA(0, 0xFF, 0, 0xFF));
    EXPECT_EQ(u.levels[1][255], RGBA(0xFF, 0, 0, 0xFF));
    EXPECT_EQ(u.base_hash, rgba_content_hash(u.level0));
    EXPECT_EQ(u.chain_hash, 0u);
    const auto* call = be.named("cel_upload_rgba_lod_chain")[0];
    EXPECT_EQ(call->ints[3], 1);  // mipmapped
    EXPECT_EQ(call->ints[4], 0);  // no repeat
    EXPECT_EQ(in.textures().current.cel, u.cel);
    EXPECT_EQ(in.textures().current.palette_levels.size(), 2u);
    // Drawn with the registers it was armed with, its own chain serves.
    EXPECT_TRUE(in.armed_decode_matches(in.textures().current, kDst));
}

// A lower level holding fewer bytes than its texels take ends the chain
// before it: level 0 is uploaded alone, with generated levels.
TEST(MmdmaMaterialize, ALevelShortOfItsTexelsEndsTheChain) {
    // 16 x 16 of 4-bit texels (128 bytes), then level 1 (8 x 8, 32 bytes
    // when whole) and level 2 (4 x 4, 8 bytes).
    const struct {
        uint32_t level1_bytes;
        size_t levels;
    } cases[] = {{31, 0}, {32, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level1_bytes);
        MmdmaBackend be;
        be.chains = true;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        ASSERT_TRUE(arm(in, snap, nibbles(128 + c.level1_bytes + 16),
                        {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (15u << 16) | 15}, {TXTUVMASK, 0}, {TXTADDRCNTL, 2},
                         {TXTLODBASE0, kDst}, {TXTLODBASE1, kDst + 128}, {TXTLODBASE2, kDst + 128 + c.level1_bytes},
                         {TXTPIPCNTL, kPipPalette}}));
        ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
        EXPECT_EQ(in.textures().current.palette_levels.size(), c.levels);
        if (c.levels == 0) {
            EXPECT_TRUE(be.chain_uploads.empty());
            ASSERT_EQ(be.uploads.size(), 1u);
            EXPECT_EQ(be.uploads[0].w, 16);
            EXPECT_EQ(be.named("cel_upload_rgba_ex_hashed")[0]->ints[2], 1) << "mipmapped";
        } else {
            ASSERT_EQ(be.chain_uploads.size(), 1u);
            EXPECT_EQ(be.chain_uploads[0].sizes, (std::vector<std::pair<int, int>>{{8, 8}, {4, 4}}));
        }
    }
}

// Linear rows size level 0 by themselves, up to 2048 texels wide and 2048
// rows high; a single row is a texture one texel high, no rows are none.
TEST(MmdmaMaterialize, LinearRowsUpToTheWidthLimit) {
    const struct {
        uint32_t width, rows;
        bool made;
    } cases[] = {{0x800, 2, true}, {0x801, 2, false}, {2, 0x800, true}, {2, 0x801, false}, {64, 1, true}, {64, 0, false}};
    for (const auto& [width, rows, made] : cases) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(rows));
        MmdmaBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        // The rows size the texture, whatever the uv mask would.
        ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(width * std::max(rows, 2u), 1),
                        {{TXTEXPTYPE, kIdx8}, {TXTUVMAX, (63u << 16) | 63}, {TXTUVMASK, (31u << 16) | 31},
                         {TXTLODBASE0, kDst}, {TXTPIPCNTL, kPipPalette}}));
        auto& ts = in.texture_state();
        ts.linear_rows_valid = true;
        ts.linear_row_bits = 8 * width;
        ts.linear_rows = rows;
        EXPECT_EQ(in.materialize_mmdma_texture_impl(true, nullptr), made);
        ASSERT_EQ(be.uploads.size(), made ? 1u : 0u);
        if (made) {
            EXPECT_EQ(be.uploads[0].w, static_cast<int>(width));
            EXPECT_EQ(be.uploads[0].h, static_cast<int>(rows));
        }
    }
}

TEST(MmdmaMaterialize, UploadFailureKeepsTheBlockForTheNextDraw) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_TRUE(arm(in, snap, nibbles(2048),
                    {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, kPipPalette}}));
    be.refuse = true;
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    EXPECT_TRUE(in.texture_state().mmdma_pending);
    EXPECT_EQ(in.textures().current.cel, 0u);
    be.refuse = false;
    EXPECT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    EXPECT_FALSE(in.texture_state().mmdma_pending);
    EXPECT_NE(in.textures().current.cel, 0u);
    // Nothing pending: nothing to do.
    EXPECT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    EXPECT_EQ(be.uploads.size(), 1u);
}

// A list that writes the expansion type of a block loaded into texture
// memory materializes it there, before any draw; an upload refused there counts as a rejected draw
// state and keeps the block for later.
TEST(MmdmaMaterialize, ExpansionTypeWriteMaterializesTheLoadedBlock) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        MmdmaBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        ASSERT_TRUE(arm(in, snap, nibbles(2048),
                        {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTLODBASE0, kDst},
                         {TXTPIPCNTL, kPipPalette}}));
        ASSERT_TRUE(in.texture_state().mmdma_pending);
        // The texture memory the block was loaded into holds level 0.
        in.textures().loaded = true;
        in.textures().tram_base = kDst;
        in.textures().tram_bytes = 0x1000;
        be.refuse = refuse;
        ListBuilder b;
        b.reg1(TXTEXPTYPE, kIdx4);
        const CltExecResult r = run(in, b, &snap);
        EXPECT_EQ(in.texture_state().mmdma_pending, refuse);
        EXPECT_EQ(in.textures().current.cel != 0, !refuse);
        EXPECT_EQ(be.uploads.size(), refuse ? 0u : 1u);
        EXPECT_EQ(r.unsupported, refuse ? 1u : 0u);
    }
}

// Writing the load control word of the next load first makes the waiting
// block a texture, when the texture state would let it be drawn; a refused
// upload there is a rejected draw state and keeps the block waiting.
TEST(MmdmaMaterialize, LoadControlWriteMaterializesTheWaitingBlock) {
    const struct {
        bool usable, refuse;
        bool pending;
        size_t uploads;
        uint32_t rejects;
    } cases[] = {{true, false, false, 1, 0}, {true, true, true, 0, 1}, {false, false, true, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usable ? "usable" : "unusable") + (c.refuse ? ", refused" : ""));
        MmdmaBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        ASSERT_TRUE(arm(in, snap, nibbles(2048),
                        {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTLODBASE0, kDst},
                         {TXTPIPCNTL, kPipPalette}}));
        in.textures().loaded = c.usable;
        in.textures().tram_base = kDst;
        in.textures().tram_bytes = 0x1000;
        be.refuse = c.refuse;
        ListBuilder b;
        b.reg1(TXTLDCNTL, 0x100);
        const CltExecResult r = run(in, b, &snap);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(in.texture_state().mmdma_pending, c.pending);
        ASSERT_EQ(be.uploads.size(), c.uploads);
        EXPECT_EQ(r.unsupported, c.rejects);
        if (c.uploads) {
            EXPECT_EQ(be.uploads[0].w, 64);
            EXPECT_EQ(be.uploads[0].h, 64);
            EXPECT_EQ(in.textures().current.cel, be.uploads[0].cel);
            EXPECT_EQ(in.textures().current.tram_base, kDst);
        }
    }
}

// Materializations that fail: three refused uploads, a block of no texel form
// the materializer knows, a 4 x 4 block drawn as 8 x 8 and drawn from past
// its end, one drawn from below its start, linear rows of no bits, and a PIP
// control word out of range.
TEST(MmdmaMaterializeChild, DISABLED_Failures) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_TRUE(arm(in, snap, nibbles(2048),
                    {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, kPipPalette}}));
    be.refuse = true;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    be.refuse = false;
    ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(32, 0),
                    {{TXTEXPTYPE, 0x1405}, {TXTUVMAX, (3u << 16) | 3}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, 0}}));
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(32, 0), {{TXTEXPTYPE, 0x1605}, {TXTUVMAX, (7u << 16) | 7}}));
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    // Drawn from just past the block's end: no texel to size a level from.
    ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(32, 0), {{TXTEXPTYPE, 0x1605}, {TXTUVMAX, (7u << 16) | 7}}));
    set_registers(in, {{TXTLODBASE0, kDst + 32}});
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    // Drawn from a word below the block's start: refused before any sizing.
    ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(32, 0),
                    {{TXTEXPTYPE, 0x1605}, {TXTUVMAX, (3u << 16) | 3}, {TXTLODBASE0, kDst}}));
    set_registers(in, {{TXTLODBASE0, kDst - 4}});
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    EXPECT_TRUE(in.texture_state().mmdma_pending);
    // Linear rows of no bits.
    ASSERT_TRUE(arm(in, snap, nibbles(2048), {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}}));
    auto& ts = in.texture_state();
    ts.linear_rows_valid = true;
    ts.linear_rows = 2;
    ts.linear_row_bits = 0;
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    // A PIP control word out of range fails quietly, before any decode.
    ASSERT_TRUE(arm(in, snap, nibbles(2048),
                    {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTPIPCNTL, 0xC000}}));
    EXPECT_FALSE(in.materialize_mmdma_texture_impl(true, nullptr));
    EXPECT_TRUE(in.texture_state().mmdma_pending);
}

// Failed materializations print a line each with the unsupported-draw trace,
// up to its cap with one closing line; the bridge trace adds the lines that
// say why.
TEST(MmdmaMaterializeProcess, FailureLines) {
    const std::string upload =
        "[mat-fail] reason=backend-upload exp=0x404 uv=0x3f003f base=0x1000 blob_base=0x1000 blob_bytes=2048 "
        "pip=0x1200";
    auto run = run_child_test("MmdmaMaterializeChild.DISABLED_Failures",
                              {{"M2_CLT_UNSUPPORTED_DIAG", "1"}, {"M2_CLT_UNSUPPORTED_DIAG_MAX", "2"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[mat-fail]"),
              (std::vector<std::string>{upload, upload, "[mat-fail] cap reached \xE2\x80\x94 further entries suppressed"}))
        << run.err;

    run = run_child_test("MmdmaMaterializeChild.DISABLED_Failures", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[mat-fail]");
    ASSERT_EQ(lines.size(), 10u) << run.err;
    EXPECT_EQ(lines[2], upload);
    EXPECT_EQ(lines[3], "[mat-fail] not indexed nor rgb555 exp=0x1405");
    EXPECT_EQ(lines[4].rfind("[mat-fail] w=8 h=8 texels=64 req=1024 avail=256 ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "[mat-fail] reason=shape exp=0x1605 uv=0x70007 base=0x1000 blob_base=0x1000 blob_bytes=32 pip=0");
    EXPECT_EQ(lines[6].rfind("[mat-fail] w=0 h=0 texels=0 req=256 avail=256 ", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7], "[mat-fail] reason=shape exp=0x1605 uv=0x70007 base=0x1020 blob_base=0x1000 blob_bytes=32 pip=0");
    EXPECT_EQ(lines[8], "[mat-fail] draw base 0xffc precedes blob base 0x1000");
    EXPECT_EQ(lines[9].rfind("[mat-fail] reason=linear-row-format exp=0x404 ", 0), 0u) << lines[9];

    // With neither trace the failures are quiet.
    run = run_child_test("MmdmaMaterializeChild.DISABLED_Failures", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[mat-fail]").empty()) << run.err;
}

// Eighteen 4 x 4 textures of 8-bit indices materialized one after another.
TEST(MmdmaMaterializeChild, DISABLED_EighteenTextures) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    for (int i = 0; i < 18; ++i) {
        ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(16, static_cast<uint8_t>(i)),
                        {{TXTEXPTYPE, kIdx8}, {TXTUVMAX, (3u << 16) | 3}, {TXTLODBASE0, kDst},
                         {TXTPIPCNTL, kPipPalette}}));
        ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    }
}

// The draw diagnostic describes the first 16 decoded levels, then says once
// that it stops.
TEST(MmdmaMaterializeProcess, LevelLinesStopAtTheirCap) {
    auto run = run_child_test("MmdmaMaterializeChild.DISABLED_EighteenTextures",
                              {{"M2_DRAW_DIAG", "1"}, {"M2_DRAW_DIAG_FROM", "1000000000"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[mat-dims]");
    ASSERT_EQ(lines.size(), 17u) << run.err;
    EXPECT_EQ(lines[15].rfind("[mat-dims] n=15 exec=0 frame=0 ", 0), 0u) << lines[15];
    EXPECT_NE(lines[15].find(" w=4 h=4 uv=0x30003 maxtex=16 "), std::string::npos) << lines[15];
    EXPECT_EQ(lines[16], "[mat-dims] cap reached \xE2\x80\x94 further entries suppressed");
}

// A 4 x 2 texture of 8-bit indices materialized in a folder of its own;
// prints the dump file's bytes as hex (or "none").
TEST(MmdmaMaterializeChild, DISABLED_DumpOfLevelZero) {
    testbed::TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    in.texture_state().pip_palette[1] = 0xFF102030u;
    CltMemorySnapshot snap;
    const bool made = arm(in, snap, {0, 1, 1, 0, 1, 1, 1, 1},
                          {{TXTEXPTYPE, kIdx8}, {TXTUVMAX, (3u << 16) | 1}, {TXTLODBASE0, kDst},
                           {TXTPIPCNTL, kPipPalette}}) &&
                      in.materialize_mmdma_texture_impl(true, nullptr);
    std::ifstream f("build/texdump/tex_00_f0_mmdma_4x2_exp0x408.ppm", std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), {});
    std::string hex = data.empty() ? "none" : "";
    for (unsigned char c : data) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    std::fprintf(stderr, "[dump-child] made=%d bytes=%s\n", made ? 1 : 0, hex.c_str());
    f.close();
    std::filesystem::current_path(old);
}

// The draw diagnostic dumps each MMDMA texture's level 0 as a picture and
// names the file.
TEST(MmdmaMaterializeProcess, DrawDiagnosticDumpsLevelZero) {
    auto run = run_child_test("MmdmaMaterializeChild.DISABLED_DumpOfLevelZero", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    // P6, 4 x 2, then the texels' colours by row: index 1 is red 0x10,
    // green 0x20, blue 0x30.
    EXPECT_EQ(lines_with(run.err, "[dump-child]"),
              std::vector<std::string>{"[dump-child] made=1 bytes=50360a3420320a3235350a"
                                       "000000102030102030000000102030102030102030102030"})
        << run.err;
    EXPECT_EQ(lines_with(run.err, "[texdump]"),
              std::vector<std::string>{"[texdump] n=0 build/texdump/tex_00_f0_mmdma_4x2_exp0x408.ppm frame=0"})
        << run.err;
    run = run_child_test("MmdmaMaterializeChild.DISABLED_DumpOfLevelZero", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[dump-child]"), std::vector<std::string>{"[dump-child] made=1 bytes=none"});
}

// A 64 x 64 armed texture of 4-bit texels made at kDst and found for a
// draw there; null if any step fails.
GuestCltInterpreter::Texture* armed_texture(GuestCltInterpreter& in, CltMemorySnapshot& snap) {
    if (!arm(in, snap, nibbles(2048),
             {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTUVMASK, (63u << 16) | 63}, {TXTLODBASE0, kDst},
              {TXTPIPCNTL, kPipPalette}}) ||
        !in.materialize_mmdma_texture_impl(true, nullptr))
        return nullptr;
    return in.texture_for_draw(kDst);
}

// A block armed again at the same place has variants of its own: the
// earlier block's variant for the same registers is not served for it.
TEST(MmdmaServe, ALaterBlockDoesNotTakeAnEarlierBlocksVariant) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    set_registers(in, {{TXTUVMASK, (63u << 16) | 5}});
    const CltServedTexture first = in.serve_for_draw(t, kDst, false);
    ASSERT_TRUE(first.redecoded);
    in.texture_state().pip_palette[1] = 0x7F00FF00u;
    ASSERT_TRUE(arm(in, snap, std::vector<uint8_t>(2048, 0x11),
                    {{TXTUVMASK, (63u << 16) | 63}, {TXTLODBASE0, kDst}}));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    set_registers(in, {{TXTUVMASK, (63u << 16) | 5}});
    const CltServedTexture later = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(later.redecoded);
    EXPECT_NE(later.cel, first.cel);
    ASSERT_FALSE(be.uploads.empty());
    EXPECT_EQ(be.uploads.back().cel, later.cel);
    EXPECT_EQ(be.uploads.back().rgba[0], RGBA(0, 0xFF, 0, 0xFF));
}

// A draw with no texture is served nothing: no cel, no mask and no upload,
// even with a block armed and a mask asked for.
TEST(MmdmaServe, NoTextureServesNothing) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_NE(armed_texture(in, snap), nullptr);
    const size_t uploads = be.uploads.size();
    const CltServedTexture none = in.serve_for_draw(nullptr, kDst, true);
    EXPECT_EQ(none.texture, nullptr);
    EXPECT_EQ(none.cel, 0u);
    EXPECT_EQ(none.ssb_mask_cel, 0u);
    EXPECT_EQ(none.width, 0);
    EXPECT_FALSE(none.armed || none.redecoded || none.redecode_failed);
    EXPECT_EQ(be.uploads.size(), uploads);
}

// A variant whose texels carry the SSB is served again as masked.
TEST(MmdmaServe, AVariantFoundAgainKeepsItsSsbMask) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    in.texture_state().pip_palette[1] = 0xFF00FF00u;
    set_registers(in, {{TXTUVMASK, (63u << 16) | 5}, {TXTPIPCNTL, 0x8000u | kPipPalette}});  // SSB from the palette
    const CltServedTexture first = in.serve_for_draw(t, kDst, true);
    ASSERT_TRUE(first.redecoded);
    EXPECT_TRUE(first.has_ssb_mask);
    const CltServedTexture again = in.serve_for_draw(t, kDst, true);
    EXPECT_EQ(again.cel, first.cel) << "served from the variant";
    EXPECT_TRUE(again.has_ssb_mask);
    EXPECT_EQ(again.ssb_mask_cel, first.ssb_mask_cel);
}

// A variant made for a draw without a mask gets its mask when a later draw
// of the same registers asks for it: the mask holds the texels' SSB bits.
TEST(MmdmaServe, AVariantMadeWithoutAMaskMakesItForTheFirstDrawThatWantsIt) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    in.texture_state().pip_palette[1] = 0xFF00FF00u;
    set_registers(in, {{TXTUVMASK, (63u << 16) | 5}, {TXTPIPCNTL, 0x8000u | kPipPalette}});
    const CltServedTexture plain = in.serve_for_draw(t, kDst, false);
    ASSERT_TRUE(plain.redecoded);
    EXPECT_EQ(plain.ssb_mask_cel, 0u);
    const size_t uploads = be.uploads.size();
    const CltServedTexture masked = in.serve_for_draw(t, kDst, true);
    EXPECT_EQ(masked.cel, plain.cel) << "served from the variant";
    ASSERT_NE(masked.ssb_mask_cel, 0u);
    ASSERT_EQ(be.uploads.size(), uploads + 1) << "only the mask is uploaded";
    EXPECT_EQ(be.uploads.back().cel, masked.ssb_mask_cel);
    EXPECT_EQ(be.uploads.back().w, 64);
    EXPECT_EQ(be.uploads.back().h, 6);
    EXPECT_EQ(be.uploads.back().rgba[0], 0u);
    EXPECT_EQ(be.uploads.back().rgba[1], 0xFFFFFFFFu) << "index 1 carries the SSB";
    EXPECT_EQ(in.serve_for_draw(t, kDst, true).ssb_mask_cel, masked.ssb_mask_cel) << "made once";
    EXPECT_EQ(be.uploads.size(), uploads + 1);
}

TEST(MmdmaServe, VariantsAreKeptPerRegisterStateAndTheOldestIsFreed) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    const unsigned own = t->cel;

    // The registers it was made with: its own cel.
    CltServedTexture s = in.serve_for_draw(t, kDst, false);
    EXPECT_EQ(s.texture, t);
    EXPECT_EQ(s.cel, own);
    EXPECT_FALSE(s.redecoded);
    EXPECT_TRUE(s.armed);
    EXPECT_EQ(s.ssb_mask_cel, 0u) << "no mask asked for";
    // Asked with its mask: the mask cel is made once, then served again.
    s = in.serve_for_draw(t, kDst, true);
    EXPECT_EQ(s.cel, own);
    ASSERT_NE(s.ssb_mask_cel, 0u);
    EXPECT_EQ(s.ssb_mask_cel, t->ssb_mask_cel);
    const size_t before_again = be.count("cel_upload_rgba_ex_hashed");
    EXPECT_EQ(in.serve_for_draw(t, kDst, true).ssb_mask_cel, s.ssb_mask_cel);
    EXPECT_EQ(be.count("cel_upload_rgba_ex_hashed"), before_again);

    // 33 other uv masks: one variant each; the 33rd pushes the first out.
    std::vector<CltServedTexture> served;
    for (uint32_t m = 0; m < 33; ++m) {
        set_registers(in, {{TXTUVMASK, (63u << 16) | m}});
        served.push_back(in.serve_for_draw(t, kDst, true));
        ASSERT_TRUE(served.back().redecoded) << m;
        ASSERT_NE(served.back().cel, own);
        EXPECT_EQ(served.back().width, 64);
        EXPECT_EQ(served.back().height, static_cast<int32_t>(m + 1));
        EXPECT_NE(served.back().ssb_mask_cel, 0u);
        EXPECT_FALSE(served.back().has_ssb_mask) << "a palette without SSB bits masks nothing";
    }
    EXPECT_EQ(in.texture_state().armed_decodes.size(), 32u);
    const auto freed = be.freed();
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], served[0].cel);
    EXPECT_EQ(freed[1], served[0].ssb_mask_cel);

    // The same state again is served from its variant without a decode.
    const size_t uploads = be.count("cel_upload_rgba_ex_hashed");
    set_registers(in, {{TXTUVMASK, (63u << 16) | 5}});
    s = in.serve_for_draw(t, kDst, true);
    EXPECT_TRUE(s.redecoded);
    EXPECT_EQ(s.texture, t);
    EXPECT_EQ(s.cel, served[5].cel);
    EXPECT_EQ(s.ssb_mask_cel, served[5].ssb_mask_cel);
    EXPECT_EQ(be.count("cel_upload_rgba_ex_hashed"), uploads);

    // A variant whose size rests on uvmax alone cannot be made.
    set_registers(in, {{TXTUVMASK, 0}});
    s = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(s.redecode_failed);
    EXPECT_EQ(s.cel, own);

    in.release_armed_decodes();
    EXPECT_TRUE(in.texture_state().armed_decodes.empty());
    EXPECT_EQ(be.freed().size(), 2u + 2u * 32u);
}

// A variant found again is served with its own size, not the armed
// texture's; a change of any register it was keyed by (or of the palette
// state, or of the draw base) makes a variant of its own.
TEST(MmdmaServe, VariantsAreFoundByTheirWholeKeyAndKeepTheirSize) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    t->source_kind = 2;  // a variant is served as its texture's kind
    set_registers(in, {{TXTUVMASK, (5u << 16) | 63}});
    const CltServedTexture first = in.serve_for_draw(t, kDst, false);
    ASSERT_TRUE(first.redecoded);
    EXPECT_EQ(first.width, 6);
    EXPECT_EQ(first.height, 64);
    EXPECT_EQ(first.source_kind, 2);
    const size_t uploads = be.uploads.size();
    const CltServedTexture again = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(again.redecoded);
    EXPECT_EQ(again.cel, first.cel);
    EXPECT_EQ(again.width, 6);
    EXPECT_EQ(again.height, 64);
    EXPECT_EQ(be.uploads.size(), uploads);

    struct Change {
        const char* name;
        uint32_t reg = 0, value = 0;  // reg 0: none
        uint32_t base = kDst;
        int pip_state = 0;  // 1: palette hash, 2: palette generation
    };
    const Change changes[] = {
        {"LOD base 1", TXTLODBASE1, kDst + 0x4000}, {"LOD base 2", TXTLODBASE2, kDst + 0x4000},
        {"LOD base 3", TXTLODBASE3, kDst + 0x4000}, {"count", TXTCOUNT, 7},
        {"uvmax", TXTUVMAX, (63u << 16) | 62},      {"PIP control", TXTPIPCNTL, kPipPalette | 1},
        {"draw base", 0, 0, kDst + 0x10},           {"palette hash", 0, 0, kDst, 1},
        {"palette generation", 0, 0, kDst, 2},      {"expansion type", TXTEXPTYPE, kIdx8},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        const uint32_t old = c.reg ? in.register_value(c.reg) : 0;
        if (c.reg) set_registers(in, {{c.reg, c.value}});
        auto& ts = in.texture_state();
        if (c.pip_state == 1) ts.pip_hash += 1;
        if (c.pip_state == 2) ts.pip_generation += 1;
        const CltServedTexture other = in.serve_for_draw(t, c.base, false);
        EXPECT_TRUE(other.redecoded);
        EXPECT_NE(other.cel, first.cel);
        if (c.reg) set_registers(in, {{c.reg, old}});
        if (c.pip_state == 1) ts.pip_hash -= 1;
        if (c.pip_state == 2) ts.pip_generation -= 1;
        EXPECT_EQ(in.serve_for_draw(t, kDst, false).cel, first.cel) << "back to the first key";
    }
}

// A variant may rest on a level-0 footprint of a single texel: 8-bit texels
// whose second level starts one byte after the first make a 1 x 1 variant.
TEST(MmdmaServe, AVariantMayRestOnAOneTexelFootprint) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    set_registers(in, {{TXTEXPTYPE, kIdx8}, {TXTADDRCNTL, 1}, {TXTLODBASE1, kDst + 1}, {TXTLODBASE2, kDst + 2},
                       {TXTUVMASK, 0}});
    const CltServedTexture s = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(s.redecoded);
    EXPECT_FALSE(s.redecode_failed);
    EXPECT_EQ(s.width, 1);
    EXPECT_EQ(s.height, 1);
    // One more authored level is another variant of the same size.
    set_registers(in, {{TXTADDRCNTL, 2}});
    const CltServedTexture more = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(more.redecoded);
    EXPECT_NE(more.cel, s.cel);
    EXPECT_EQ(more.width, 1);
    EXPECT_EQ(more.height, 1);
}

// Cels numbered from a chosen id on, as a backend that reuses freed
// numbers hands them out.
class NumberingBackend : public BackendImpl<NumberingBackend, MmdmaBackend> {
public:
    unsigned next = 0;  // 0: the recording backend's numbers
    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool filtered, bool repeat,
                                       uint64_t hash) override {
        const unsigned cel = MmdmaBackend::cel_upload_rgba_ex_hashed(w, h, rgba, filtered, repeat, hash);
        if (cel == 0 || next == 0) return cel;
        uploads.back().cel = next;
        return next++;
    }
};

// A redecode whose upload the backend refuses fails: the draw keeps the
// armed texture's own cel and no variant is kept, so the next draw of that
// state decodes again; any cel number the backend gives serves, 1 too.
TEST(MmdmaServe, ARefusedRedecodeServesTheOwnCelAndAnyNumberServes) {
    NumberingBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    GuestCltInterpreter::Texture* t = armed_texture(in, snap);
    ASSERT_NE(t, nullptr);
    const unsigned own = t->cel;
    ASSERT_NE(own, 0u);
    set_registers(in, {{TXTUVMASK, (63u << 16) | 5}});
    be.refuse = true;
    const CltServedTexture refused = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(refused.redecode_failed);
    EXPECT_FALSE(refused.redecoded);
    EXPECT_EQ(refused.cel, own);
    EXPECT_TRUE(in.texture_state().armed_decodes.empty());
    be.refuse = false;
    for (const unsigned id : {1u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(id);
        be.next = id;
        set_registers(in, {{TXTUVMASK, (63u << 16) | (id == 1 ? 5u : 7u)}});
        const CltServedTexture s = in.serve_for_draw(t, kDst, false);
        EXPECT_TRUE(s.redecoded);
        EXPECT_FALSE(s.redecode_failed);
        EXPECT_EQ(s.cel, id);
        EXPECT_EQ(s.height, id == 1 ? 6 : 8);
        // Found again as a variant.
        EXPECT_EQ(in.serve_for_draw(t, kDst, false).cel, id);
    }
    EXPECT_EQ(in.texture_state().armed_decodes.size(), 2u);
}

// A redecode sets the pending block aside and puts it back whole: its bytes
// and hash, where it was loaded to and from which bit, and the linear rows
// that size it; the next draw then makes its texture from it.
TEST(MmdmaServe, RedecodeLeavesThePendingBlockAsItWas) {
    enum class Pending { None, Block, LinearRows };
    for (const Pending pending : {Pending::None, Pending::Block, Pending::LinearRows}) {
        SCOPED_TRACE(static_cast<int>(pending));
        MmdmaBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        GuestCltInterpreter::Texture* t = armed_texture(in, snap);
        ASSERT_NE(t, nullptr);
        auto& ts = in.texture_state();
        // One byte more than 64 x 64 4-bit texels, read from its fifth bit.
        const std::vector<uint8_t> next(2049, 0x33);
        if (pending != Pending::None) {
            ASSERT_TRUE(arm(in, snap, next, {{TXTLODBASE0, kDst + 0x10000}}, 4));
        }
        if (pending == Pending::LinearRows) {
            ts.linear_rows_valid = true;
            ts.linear_row_bits = 4 * 128;
            ts.linear_rows = 32;
        }
        const bool linear = pending == Pending::LinearRows;
        set_registers(in, {{TXTUVMASK, (63u << 16) | 5}, {TXTLODBASE0, kDst}});
        const uint64_t hash = ts.mmdma_blob_hash;
        ASSERT_TRUE(in.serve_for_draw(t, kDst, false).redecoded);
        EXPECT_EQ(ts.mmdma_pending, pending != Pending::None);
        EXPECT_EQ(ts.mmdma_blob, pending != Pending::None ? next : std::vector<uint8_t>{});
        EXPECT_EQ(ts.mmdma_blob_hash, hash);
        EXPECT_NE(hash, t->armed_blob_hash);
        if (pending != Pending::None) {
            EXPECT_EQ(ts.mmdma_load_dst, kDst + 0x10000);
            EXPECT_EQ(ts.mmdma_src_bit_offset, 4u);
        }
        EXPECT_EQ(ts.linear_rows_valid, linear);
        EXPECT_EQ(ts.linear_row_bits, linear ? 4u * 128 : 0u);
        EXPECT_EQ(ts.linear_rows, linear ? 32u : 0u);
        const size_t uploads = be.uploads.size();
        set_registers(in, {{TXTUVMASK, (63u << 16) | 63}, {TXTLODBASE0, kDst + 0x10000}});
        ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
        ASSERT_EQ(be.uploads.size(), uploads + (pending != Pending::None ? 1u : 0u));
        if (pending != Pending::None) {
            EXPECT_EQ(be.uploads.back().w, linear ? 128 : 64);
            EXPECT_EQ(be.uploads.back().h, linear ? 32 : 64);
            EXPECT_TRUE(in.armed_decode_matches(in.textures().current, kDst + 0x10000));
        }
    }
}

// Whether an armed texture's own cel serves a draw whose LOD bases differ
// from the ones it was made with: only the bases of the chain count, which
// rise strictly and stay below 4 MiB.
TEST(MmdmaServe, OwnCelServesWhileTheChainsBasesMatch) {
    constexpr uint32_t B = 0x3FF000;
    struct Case {
        const char* name;
        uint32_t now[3], then[3];
        bool matches;
    } cases[] = {
        {"second bases past 4 MiB", {0x400000, 0, 0}, {0x400001, 0, 0}, true},
        {"second bases below 4 MiB", {0x3FFFFF, 0, 0}, {0x3FFFFE, 0, 0}, false},
        {"third bases past 4 MiB", {0x3FF800, 0x400000, 0}, {0x3FF800, 0x400010, 0}, true},
        {"second base not above the first", {B, 0, 0}, {B - 1, 0, 0}, true},
        {"third base differs", {B + 0x100, B + 0x200, 0}, {B + 0x100, B + 0x300, 0}, false},
        {"fourth base differs", {B + 0x100, B + 0x200, B + 0x300}, {B + 0x100, B + 0x200, B + 0x400}, false},
        {"same bases", {B + 0x100, B + 0x200, B + 0x300}, {B + 0x100, B + 0x200, B + 0x300}, true},
    };
    auto armed_at = [](uint32_t base) {
        GuestCltInterpreter::Texture t;
        t.armed = true;
        t.armed_blob = {1};
        t.armed_draw_base = base;
        return t;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestCltInterpreter in(nullptr);
        GuestCltInterpreter::Texture t = armed_at(B);
        t.armed_load_dst = B;
        std::copy(c.then, c.then + 3, t.armed_lod_bases);
        set_registers(in, {{TXTLODBASE1, c.now[0]}, {TXTLODBASE2, c.now[1]}, {TXTLODBASE3, c.now[2]}});
        EXPECT_EQ(in.armed_decode_matches(t, B), c.matches);
        // A draw base below the load's destination always keeps the cel.
        t.armed_draw_base = B - 0x1000;
        EXPECT_TRUE(in.armed_decode_matches(t, B - 0x1000));
    }
    // A texture armed by a texel load keeps its cel for any draw base and
    // any uv registers while the expansion type holds. Linear rows need the
    // armed base as well, and ignore the uv registers too.
    constexpr uint32_t kExp = 0x1605;
    const struct {
        const char* name;
        bool texel_load, linear;
        uint32_t base, exptype, uvmax;
        bool matches;
    } kinds[] = {
        {"texel load at another base", true, false, B + 0x100, kExp, 0x00070007, true},
        {"texel load with another type", true, false, B, kExp + 1, 0, false},
        {"linear at its base", false, true, B, kExp, 0x00070007, true},
        {"linear with another type", false, true, B, kExp + 1, 0, false},
        {"linear at another base", false, true, B + 0x100, kExp, 0, false},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        GuestCltInterpreter in(nullptr);
        GuestCltInterpreter::Texture t = armed_at(B);
        t.armed_by_texel_load = k.texel_load;
        t.armed_linear = k.linear;
        t.armed_exptype = kExp;
        set_registers(in, {{TXTEXPTYPE, k.exptype}, {TXTUVMAX, k.uvmax}});
        EXPECT_EQ(in.armed_decode_matches(t, k.base), k.matches);
    }
}

// Loads words as the palette from guest address ea, count bytes of it.
bool load_palette_words(GuestCltInterpreter& in, uint32_t ea, const std::vector<uint32_t>& words, uint32_t count) {
    CltMemorySnapshot ps;
    add_range(ps, ea, words);
    return load_with(in, &ps, {{TXTLDCNTL, 0x200}, {TXTLODBASE0, 0x46000}, {TXTLDSRCADDR, ea}, {TXTCOUNT, count}});
}

// A chain-uploading backend with a three-level 4-bit texture made from a
// blue, green and red palette at kPal; load() swaps that palette.
struct PaletteChain {
    static constexpr uint32_t kPal = 0x400000;
    MmdmaBackend be;
    GuestCltInterpreter in{&be};
    CltMemorySnapshot snap;
    bool load(const std::vector<uint32_t>& words) { return load_palette_words(in, kPal, words, 12); }
    bool make(uint32_t w = 64, uint32_t h = 64) {
        be.chains = true;
        return load({0x7F0000FFu, 0x7F00FF00u, 0x7FFF0000u}) && arm_three_levels(in, snap, w, h) &&
               in.materialize_mmdma_texture_impl(true, nullptr);
    }
};

TEST(MmdmaDraw, ListLoadsABlockAndDrawsWithIt) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    // 2 x 2 RGB555 with SSB: red, green / blue, white.
    add_bytes(snap, kSrc, be16({0xFC00, 0x83E0, 0x801F, 0xFFFF}));
    ListBuilder b;
    b.reg1(TXTEXPTYPE, 0x1605)
        .reg1(TXTLODBASE0, 0x2000)
        .reg1(TXTLDSRCADDR, kSrc)
        .reg1(TXTCOUNT, 8)
        .reg1(TXTUVMAX, (1u << 16) | 1)
        .reg1(TXTLDCNTL, 0x100)
        .reg1(TEINSTRCNTL, 0x01)
        .reg1(TXTADDRCNTL, 0x2000)
        .reg1(TXTTABCNTL, 0x2842B)
        .reg1(TXTCONST2, 0x00FFFFFF)
        .reg1(TXTCONST3, 0x00FFFFFF);
    b.vtx(kVtxNew | kVtxShaded | kVtxTextured,
          {{0, 0, 1, 1, 1, 1, 0, 0}, {10, 0, 1, 1, 1, 1, 2, 0}, {0, 10, 1, 1, 1, 1, 0, 2}});
    const CltExecResult r = run(in, b, &snap);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0].w, 2);
    EXPECT_EQ(be.uploads[0].rgba, (std::vector<uint32_t>{RGBA(255, 0, 0, 255), RGBA(0, 255, 0, 255),
                                                         RGBA(0, 0, 255, 255), RGBA(255, 255, 255, 255)}));
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]->cel, be.uploads[0].cel);
}

TEST(MmdmaPalette, RefreshRecoloursOnlyChangedEntries) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    // Palette of four entries loaded through the PIP load.
    constexpr uint32_t kPal = 0x400000;
    std::vector<uint32_t> pal = {0x7F0000FFu, 0x7F00FF00u, 0x7FFF0000u, 0x7FFFFFFFu};
    auto load_palette = [&](const std::vector<uint32_t>& words) {
        return load_palette_words(in, kPal, words, 16);
    };
    ASSERT_TRUE(load_palette(pal));
    ASSERT_TRUE(arm(in, snap, nibbles(2048),
                    {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, kPipPalette}}));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    ASSERT_EQ(be.uploads.size(), 1u);
    const std::vector<uint32_t> first = be.uploads[0].rgba;
    const unsigned first_cel = be.uploads[0].cel;

    // The same words again: no new generation, no refresh.
    const uint64_t generation = in.texture_state().pip_generation;
    ASSERT_TRUE(load_palette(pal));
    EXPECT_EQ(in.texture_state().pip_generation, generation);
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(be.uploads.size(), 1u);

    // Entry 2 changes: only texels of index 2 change colour.
    pal[2] = 0x7F123456u;
    ASSERT_TRUE(load_palette(pal));
    GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(be.uploads.size(), 2u);
    const std::vector<uint32_t>& second = be.uploads[1].rgba;
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        if (i % 4 == 2) EXPECT_EQ(second[i], RGBA(0x12, 0x34, 0x56, 0xFF)) << i;
        else EXPECT_EQ(second[i], first[i]) << i;
    }
    EXPECT_EQ(t->cel, be.uploads[1].cel);
    EXPECT_EQ(be.freed(), (std::vector<int64_t>{first_cel}));
    EXPECT_EQ(be.uploads[1].hash, rgba_content_hash(second));
    // Drawn again under the same state: nothing more.
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(be.uploads.size(), 2u);

    // A colour source the palette cannot resolve: no texture for the draw,
    // and the texture keeps its cel.
    set_registers(in, {{TXTPIPCNTL, 0x1100}});
    EXPECT_EQ(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(in.textures().current.cel, be.uploads[1].cel);

    // A failed upload keeps the old cel and state; the next draw retries.
    set_registers(in, {{TXTPIPCNTL, kPipPalette | 1}});
    be.refuse = true;
    EXPECT_EQ(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(in.textures().current.palette_pip_control, static_cast<uint32_t>(kPipPalette));
    be.refuse = false;
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(in.textures().current.palette_pip_control, kPipPalette | 1u);
    // Drawn again with that palette offset: nothing more.
    const size_t uploads = be.uploads.size();
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(be.uploads.size(), uploads);
}

// The key of a recoloured chain: every level's texel bytes, then its width
// and height each as one byte offset by 0x9E.
uint64_t chain_key(const ChainUpload& u) {
    uint64_t h = kHashSeedA;
    auto feed = [&h](uint8_t b) { h = (h ^ b) * kHashPrime; };
    for (size_t i = 0; i < u.levels.size(); ++i) {
        for (uint32_t w : u.levels[i])
            for (int k = 0; k < 4; ++k) feed(static_cast<uint8_t>(w >> (8 * k)));
        feed(static_cast<uint8_t>(u.sizes[i].first + 0x9E));
        feed(static_cast<uint8_t>(u.sizes[i].second + 0x9E));
    }
    return h ? h : 1;
}

// A texture with authored levels keeps each level's indices: a palette
// change recolours level 0 and every level, uploads them as a new chain
// with the chain's key, and frees the old cel. A palette seen before serves
// the same texels again from the material cache.
TEST(MmdmaPalette, RefreshRecoloursEveryLevelOfAChain) {
    struct Shape {
        int w, h;
        std::vector<std::pair<int, int>> levels;
    };
    // A square chain, and a wide one whose last level is a single row.
    const Shape shapes[] = {{64, 64, {{32, 32}, {16, 16}}}, {64, 4, {{32, 2}, {16, 1}}}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.h);
        PaletteChain chain;
        ASSERT_TRUE(chain.make(shape.w, shape.h));
        MmdmaBackend& be = chain.be;
        GuestCltInterpreter& in = chain.in;
        const auto load_palette = [&](const std::vector<uint32_t>& words) { return chain.load(words); };
        ASSERT_EQ(be.chain_uploads.size(), 1u);

        struct Step {
            std::vector<uint32_t> palette;
            uint32_t c0, c1, c2;  // the colours of indices 0, 1 and 2
        };
        const Step steps[] = {
            {{0x7F102030u, 0x7F405060u, 0x7F708090u}, RGBA(0x10, 0x20, 0x30, 0xFF), RGBA(0x40, 0x50, 0x60, 0xFF),
             RGBA(0x70, 0x80, 0x90, 0xFF)},
            {{0x7F102030u, 0x7F405060u, 0x7FA0B0C0u}, RGBA(0x10, 0x20, 0x30, 0xFF), RGBA(0x40, 0x50, 0x60, 0xFF),
             RGBA(0xA0, 0xB0, 0xC0, 0xFF)},
            {{0x7F102030u, 0x7F405060u, 0x7F708090u}, RGBA(0x10, 0x20, 0x30, 0xFF), RGBA(0x40, 0x50, 0x60, 0xFF),
             RGBA(0x70, 0x80, 0x90, 0xFF)},
        };
        const auto texels = [](std::pair<int, int> s) { return static_cast<size_t>(s.first) * s.second; };
        for (size_t s = 0; s < std::size(steps); ++s) {
            SCOPED_TRACE(s);
            const unsigned old_cel = in.textures().current.cel;
            ASSERT_TRUE(load_palette(steps[s].palette));
            ASSERT_NE(in.texture_for_draw(kDst), nullptr);
            ASSERT_EQ(be.chain_uploads.size(), s + 2);
            const ChainUpload& u = be.chain_uploads.back();
            EXPECT_EQ(u.w, shape.w);
            EXPECT_EQ(u.h, shape.h);
            ASSERT_EQ(u.sizes, shape.levels);
            EXPECT_EQ(u.level0, std::vector<uint32_t>(texels({shape.w, shape.h}), steps[s].c0));
            EXPECT_EQ(u.levels[0], std::vector<uint32_t>(texels(shape.levels[0]), steps[s].c1));
            EXPECT_EQ(u.levels[1], std::vector<uint32_t>(texels(shape.levels[1]), steps[s].c2));
            EXPECT_EQ(u.base_hash, rgba_content_hash(u.level0));
            EXPECT_EQ(u.chain_hash, chain_key(u));
            EXPECT_EQ(in.textures().current.cel, u.cel);
            EXPECT_EQ(be.freed().back(), old_cel);
        }
        EXPECT_TRUE(be.uploads.empty());
    }
}

// A material-cache hit serves a chain only while the texture's levels still
// fit the entry: levels changed behind their recorded hash are not read when
// each keeps its size (an alpha of one byte a texel included), and a chain
// that lost a level is recoloured again, as one level, under its own key.
TEST(MmdmaPalette, MaterialCacheHitNeedsTheChainItWasMadeFor) {
    PaletteChain chain;
    ASSERT_TRUE(chain.make());
    MmdmaBackend& be = chain.be;
    GuestCltInterpreter& in = chain.in;
    const auto load_palette = [&](const std::vector<uint32_t>& words) { return chain.load(words); };
    const std::vector<uint32_t> first = {0x7F102030u, 0x7F405060u, 0x7F708090u};
    const std::vector<uint32_t> second = {0x7F102030u, 0x7F405060u, 0x7FA0B0C0u};
    for (const auto* palette : {&first, &second}) {
        ASSERT_TRUE(load_palette(*palette));
        ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    }
    ASSERT_EQ(be.chain_uploads.size(), 3u);
    const ChainUpload cached = be.chain_uploads[1];

    // Every level now reads index 0 and carries an alpha of one byte a texel.
    GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->palette_levels.size(), 2u);
    ASSERT_NE(t->palette_coarse_hash, 0u);
    for (MmdmaLevelSidecars& l : t->palette_levels) {
        std::fill(l.indices.begin(), l.indices.end(), 0);
        l.alpha.assign(l.indices.size(), 0x10);
    }
    ASSERT_TRUE(load_palette(first));
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    ASSERT_EQ(be.chain_uploads.size(), 4u);
    EXPECT_EQ(be.chain_uploads.back().levels, cached.levels);
    EXPECT_EQ(be.chain_uploads.back().chain_hash, cached.chain_hash);

    // One level fewer than the entry for the second palette holds.
    t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    t->palette_levels.pop_back();
    ASSERT_TRUE(load_palette(second));
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    ASSERT_EQ(be.chain_uploads.size(), 5u);
    const ChainUpload& u = be.chain_uploads.back();
    ASSERT_EQ(u.sizes, (std::vector<std::pair<int, int>>{{32, 32}}));
    EXPECT_EQ(u.chain_hash, chain_key(u));
}

// The material cache keys a chain by its lower levels too: a second texture
// with the same level 0 but other authored levels, recoloured by a palette
// the first was recoloured by, gets its own levels, not the first's.
TEST(MmdmaPalette, MaterialCacheKeepsChainsOfOneLevelZeroApart) {
    PaletteChain chain;
    ASSERT_TRUE(chain.make());
    MmdmaBackend& be = chain.be;
    GuestCltInterpreter& in = chain.in;
    const std::vector<uint32_t> blue_green_red = {0x7F0000FFu, 0x7F00FF00u, 0x7FFF0000u};
    const std::vector<uint32_t> second = {0x7F102030u, 0x7F405060u, 0x7F708090u};
    const uint32_t c1 = RGBA(0x40, 0x50, 0x60, 0xFF), c2 = RGBA(0x70, 0x80, 0x90, 0xFF);
    ASSERT_TRUE(chain.load(second));
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    ASSERT_EQ(be.chain_uploads.size(), 2u);
    EXPECT_EQ(be.chain_uploads.back().levels[0], std::vector<uint32_t>(32 * 32, c1));

    // Level 0 as before, levels 1 and 2 swapped: indices 2 and 1.
    ASSERT_TRUE(chain.load(blue_green_red));
    ASSERT_TRUE(arm_three_levels(in, chain.snap, 64, 64, 0x22, 0x11));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    ASSERT_EQ(be.chain_uploads.size(), 3u);
    ASSERT_TRUE(chain.load(second));
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    ASSERT_EQ(be.chain_uploads.size(), 4u);
    const ChainUpload& u = be.chain_uploads.back();
    ASSERT_EQ(u.levels.size(), 2u);
    EXPECT_EQ(u.level0, be.chain_uploads[1].level0);
    EXPECT_EQ(u.levels[0], std::vector<uint32_t>(32 * 32, c2));
    EXPECT_EQ(u.levels[1], std::vector<uint32_t>(16 * 16, c1));
    EXPECT_EQ(u.chain_hash, chain_key(u));
}

// A material-cache hit is taken only while each level still holds the texel
// count its entry was made for, in its indices, selectors and alpha alike: a
// level of another size is recoloured afresh, and a level whose fields
// disagree with its size leaves the draw without a texture and keeps the cel.
TEST(MmdmaPalette, MaterialCacheHitNeedsLevelsOfItsSize) {
    struct Case {
        const char* name;
        void (*edit)(MmdmaLevelSidecars&);  // applied to the last level
        bool drawn;
    };
    const Case cases[] = {
        {"alpha one short", [](MmdmaLevelSidecars& l) { l.alpha.assign(l.indices.size() - 1, 0x10); }, false},
        {"selectors one short", [](MmdmaLevelSidecars& l) { l.selectors.pop_back(); }, false},
        {"indices one short", [](MmdmaLevelSidecars& l) { l.indices.pop_back(); }, false},
        {"no width", [](MmdmaLevelSidecars& l) { l.width = 0; l.indices.clear(); l.selectors.clear(); }, false},
        {"a quarter of its size",
         [](MmdmaLevelSidecars& l) {
             l.width = l.height = 8;
             l.indices.assign(64, 2);
             l.selectors.assign(64, 0);
         },
         true},
    };
    const std::vector<uint32_t> first = {0x7F102030u, 0x7F405060u, 0x7F708090u};
    const std::vector<uint32_t> second = {0x7F102030u, 0x7F405060u, 0x7FA0B0C0u};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaletteChain chain;
        ASSERT_TRUE(chain.make());
        MmdmaBackend& be = chain.be;
        GuestCltInterpreter& in = chain.in;
        for (const auto* palette : {&first, &second}) {
            ASSERT_TRUE(chain.load(*palette));
            ASSERT_NE(in.texture_for_draw(kDst), nullptr);
        }
        ASSERT_EQ(be.chain_uploads.size(), 3u);
        GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->palette_levels.size(), 2u);
        const unsigned cel = t->cel;
        c.edit(t->palette_levels.back());

        // Back to the first palette, whose entry holds 16 x 16 texels for the last level.
        ASSERT_TRUE(chain.load(first));
        GuestCltInterpreter::Texture* drawn = in.texture_for_draw(kDst);
        if (!c.drawn) {
            EXPECT_EQ(drawn, nullptr);
            EXPECT_EQ(be.chain_uploads.size(), 3u);
            EXPECT_EQ(in.textures().current.cel, cel);
            continue;
        }
        ASSERT_NE(drawn, nullptr);
        ASSERT_EQ(be.chain_uploads.size(), 4u);
        const ChainUpload& u = be.chain_uploads.back();
        ASSERT_EQ(u.sizes, (std::vector<std::pair<int, int>>{{32, 32}, {8, 8}}));
        EXPECT_EQ(u.levels[0], std::vector<uint32_t>(32 * 32, RGBA(0x40, 0x50, 0x60, 0xFF)));
        EXPECT_EQ(u.levels[1], std::vector<uint32_t>(64, RGBA(0x70, 0x80, 0x90, 0xFF)));
        EXPECT_EQ(u.chain_hash, chain_key(u));
        EXPECT_EQ(drawn->cel, u.cel);
    }
}

TEST(MmdmaPalette, SelectorTexelsFollowTheirConstantAndShareTheMaterialCache) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    // 16 x 1 SSB-only selector texels, alternating 1 and 0.
    const uint32_t c0 = 0x7F102030u, c1 = 0x7F405060u;
    ASSERT_TRUE(arm(in, snap, {0xAA, 0xAA},
                    {{TXTEXPTYPE, 0x1200}, {TXTUVMAX, (15u << 16) | 0}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, 0},
                     {TXTCONST0, c0}, {TXTCONST1, c1}}));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0].rgba[0], RGBA(0x40, 0x50, 0x60, 0xFF));
    EXPECT_EQ(be.uploads[0].rgba[1], RGBA(0x10, 0x20, 0x30, 0xFF));

    set_registers(in, {{TXTCONST1, 0x7FAABBCCu}});
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    ASSERT_EQ(be.uploads.size(), 2u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(be.uploads[1].rgba[i], i % 2 ? RGBA(0x10, 0x20, 0x30, 0xFF) : RGBA(0xAA, 0xBB, 0xCC, 0xFF)) << i;

    // A second texture with the same texels at another address: the refresh
    // is a material-cache hit and uploads the same texels.
    set_registers(in, {{TXTCONST1, c1}});
    ASSERT_TRUE(arm(in, snap, {0xAA, 0xAA},
                    {{TXTEXPTYPE, 0x1200}, {TXTUVMAX, (15u << 16) | 0}, {TXTLODBASE0, kDst + 0x100}}));
    set_registers(in, {{TXTLODBASE0, kDst + 0x100}});
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    const size_t entries = in.texture_state().material_cache.size();
    const uint64_t hits = in.texture_state().material_cache.hits();
    // The texels come from the cache, not from a new decode: selectors
    // changed behind the recorded sidecar hash are not read.
    GuestCltInterpreter::Texture* second = in.texture_for_draw(kDst + 0x100);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second->palette_sidecar_hash, 0u);
    for (uint8_t& sel : second->palette_selectors) sel ^= 1;
    set_registers(in, {{TXTCONST1, 0x7FAABBCCu}});
    ASSERT_NE(in.texture_for_draw(kDst + 0x100), nullptr);
    EXPECT_EQ(in.texture_state().material_cache.hits(), hits + 1);
    EXPECT_EQ(in.texture_state().material_cache.size(), entries);
    EXPECT_EQ(be.uploads.back().rgba, be.uploads[1].rgba);
}

// Selector texels with a 7-bit alpha are recoloured by a constant change as
// the plain ones are; a 4-bit alpha is no selector form.
TEST(MmdmaPalette, SelectorTexelsWithSevenBitAlphaAreRecoloured) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    std::vector<uint8_t> texels(16);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = i % 2 ? 0xFF : 0x00;
    ASSERT_TRUE(arm(in, snap, texels,
                    {{TXTEXPTYPE, 0x1A70}, {TXTUVMAX, (15u << 16) | 0}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, 0},
                     {TXTCONST0, 0x7F102030u}, {TXTCONST1, 0x7F405060u}}));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    ASSERT_EQ(be.uploads.size(), 1u);
    set_registers(in, {{TXTCONST1, 0x7FAABBCCu}});
    ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_NE(be.uploads[1].rgba, be.uploads[0].rgba);
    // The same fields claiming a 4-bit alpha describe no texture this
    // refresh can recolour.
    in.textures().current.palette_exptype = 0x1A40;
    set_registers(in, {{TXTCONST1, 0x7F405060u}});
    EXPECT_EQ(in.texture_for_draw(kDst), nullptr);
    EXPECT_EQ(be.uploads.size(), 2u);
}

// A 16 x 1 texture of selector texels alternating 1 and 0 at kDst, decoded
// with constants 0x7F102030 and 0x7F405060 (no SSB bit).
bool selector_texture(GuestCltInterpreter& in, CltMemorySnapshot& snap) {
    return arm(in, snap, {0xAA, 0xAA},
               {{TXTEXPTYPE, 0x1200}, {TXTUVMAX, (15u << 16) | 0}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, 0},
                {TXTCONST0, 0x7F102030u}, {TXTCONST1, 0x7F405060u}}) &&
           in.materialize_mmdma_texture_impl(true, nullptr);
}

// Texels without colour take their colour only from the constants, and their
// alpha and SSB from the constants or the texel: a PIP control that names
// the palette as any of the three sources is refused, and the texture keeps
// its cel; the sources it can take rebuild the texels.
TEST(MmdmaPalette, TexelsWithoutColourTakeNoSourceFromThePalette) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_TRUE(selector_texture(in, snap));
    const uint32_t hi = RGBA(0x40, 0x50, 0x60, 0xFF), lo = RGBA(0x10, 0x20, 0x30, 0xFF);
    const struct {
        uint32_t pip;
        bool ok;
        uint32_t even, odd;  // texels of selector 1 and 0
    } cases[] = {
        {0x0100, true, RGBA(0, 0, 0, 0xFF), RGBA(0, 0, 0, 0xFF)},  // no colour source: black
        {0x8000, false, 0, 0},                                     // SSB from the palette
        {0x0800, true, hi & 0xFFFFFFu, lo & 0xFFFFFFu},            // alpha of the texel: none, so 0
        {0x0200, false, 0, 0},                                     // colour from the palette
        {0x1000, false, 0, 0},                                     // alpha from the palette
        {0x0000, true, hi, lo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pip);
        const unsigned cel = in.textures().current.cel;
        const size_t uploads = be.uploads.size();
        set_registers(in, {{TXTPIPCNTL, c.pip}});
        GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
        if (!c.ok) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(be.uploads.size(), uploads);
            EXPECT_EQ(in.textures().current.cel, cel);
            continue;
        }
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(be.uploads.size(), uploads + 1);
        EXPECT_EQ(t->cel, be.uploads.back().cel);
        ASSERT_EQ(be.uploads.back().rgba.size(), 16u);
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(be.uploads.back().rgba[i], i % 2 ? c.odd : c.even) << i;
    }
}

// A palette record describes a texture of one texel at least: with a side
// below 1 a refresh fails and uploads nothing, even with sidecars as empty
// as the texture; a record of one texel is recoloured from its index.
TEST(MmdmaPalette, RefreshNeedsATexelOnBothSides) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    constexpr uint32_t kPal = 0x400000;
    ASSERT_TRUE(load_palette_words(in, kPal, {0x7F0000FFu, 0x7F00FF00u, 0x7FFF0000u, 0x7FFFFFFFu}, 16));
    ASSERT_TRUE(arm(in, snap, nibbles(2048),
                    {{TXTEXPTYPE, kIdx4}, {TXTUVMAX, (63u << 16) | 63}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, kPipPalette}}));
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    const GuestCltInterpreter::Texture made = in.textures().current;
    ASSERT_TRUE(made.palette_record_valid);
    ASSERT_EQ(be.uploads.size(), 1u);
    const uint32_t texel2 = be.uploads[0].rgba[2];  // index 2
    // The record as it would be for a texture of w x h texels with the given
    // sidecar entries, under a palette generation it has not seen.
    auto record = [&made](int32_t w, int32_t h, std::vector<uint8_t> indices, std::vector<uint8_t> selectors) {
        GuestCltInterpreter::Texture t = made;
        t.width = w;
        t.height = h;
        t.palette_indices = std::move(indices);
        t.palette_selectors = std::move(selectors);
        t.palette_alpha.clear();
        t.palette_levels.clear();
        t.palette_sidecar_hash = 0;
        t.palette_coarse_hash = 0;
        t.palette_generation += 1;
        return t;
    };
    const struct {
        int32_t w, h;
    } empty[] = {{0, 64}, {64, 0}, {0, 0}, {-1, 64}};
    for (const auto& k : empty) {
        GuestCltInterpreter::Texture t = record(k.w, k.h, {}, {});
        EXPECT_FALSE(in.refresh_mmdma_palette(t)) << k.w << "x" << k.h;
        EXPECT_EQ(t.cel, made.cel);
        EXPECT_EQ(be.uploads.size(), 1u) << k.w << "x" << k.h;
    }
    GuestCltInterpreter::Texture one = record(1, 1, {made.palette_indices[2]}, {made.palette_selectors[2]});
    ASSERT_TRUE(in.refresh_mmdma_palette(one));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[1].w, 1);
    EXPECT_EQ(be.uploads[1].rgba, (std::vector<uint32_t>{texel2}));
    EXPECT_EQ(one.cel, be.uploads[1].cel);
    EXPECT_EQ(one.palette_generation, in.texture_state().pip_generation);
}

// The SSB mask is remade by each refresh: the texels of a constant whose SSB
// bit is set are masked, and constants without it leave no mask.
TEST(MmdmaPalette, RefreshRemakesTheSsbMask) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_TRUE(selector_texture(in, snap));
    EXPECT_FALSE(in.textures().current.has_ssb_mask);
    const struct {
        uint32_t const0, const1;
        int masked_parity;  // -1: none masked
        uint32_t pip = 0;
    } cases[] = {{0x7F102030u, 0xFF405060u, 0}, {0xFF102030u, 0x7F405060u, 1}, {0x7F102030u, 0x7F405061u, -1},
                 // The SSB taken from each texel's selector, not the constants.
                 {0x7F102030u, 0x7F405060u, 0, 0x4000}};
    for (const auto& c : cases) {
        set_registers(in, {{TXTCONST0, c.const0}, {TXTCONST1, c.const1}, {TXTPIPCNTL, c.pip}});
        GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->has_ssb_mask, c.masked_parity >= 0) << std::hex << c.const0 << " " << c.const1;
        ASSERT_EQ(t->ssb_mask_bytes.size(), 16u);
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ(t->ssb_mask_bytes[i] != 0, static_cast<int>(i % 2) == c.masked_parity) << i;
        // A draw that wants the mask gets a new mask cel made from it.
        const CltServedTexture served = in.serve_for_draw(t, kDst, true);
        ASSERT_FALSE(be.uploads.empty());
        const Upload& mask = be.uploads.back();
        EXPECT_EQ(served.cel, t->cel);
        EXPECT_EQ(served.ssb_mask_cel, mask.cel);
        ASSERT_EQ(mask.rgba.size(), 16u);
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ(mask.rgba[i], static_cast<int>(i % 2) == c.masked_parity ? 0xFFFFFFFFu : 0u) << i;
    }
}

// A refresh of the selector texture that stands at the watched source
// address.
TEST(MmdmaPaletteChild, DISABLED_WatchedTextureRefresh) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_TRUE(selector_texture(in, snap));
    in.textures().current.source_address = 0x6EB468;
    in.textures().current.decoded_valid = false;
    // REFRESH_BLACK: the second constant turns black (still opaque).
    set_registers(in, {{TXTCONST1, std::getenv("REFRESH_BLACK") ? 0x7F000000u : 0x7FAABBCCu}});
    GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> bytes;
    for (uint32_t p : be.uploads.back().rgba)
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(p >> (8 * k)));
    std::fprintf(stderr, "[watched] valid=%d checksum_matches=%d\n", t->decoded_valid ? 1 : 0,
                 t->decoded_checksum == fnv1a32(bytes.data(), bytes.size()) ? 1 : 0);
}

// The refresh records the watched texture's new checksum for the configured
// texture trace, and the draw diagnostics print the refresh and its colours.
TEST(MmdmaPaletteProcess, RefreshDiagnostics) {
    auto run = run_child_test("MmdmaPaletteChild.DISABLED_WatchedTextureRefresh", {{"M2_CONFIG_TEXTURE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[watched] valid=1 checksum_matches=1\n"), std::string::npos) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[mmdma-pip-refresh").empty());

    run = run_child_test("MmdmaPaletteChild.DISABLED_WatchedTextureRefresh", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[watched] valid=0 "), std::string::npos) << run.err;
    EXPECT_EQ(lines_with(run.err, "[mmdma-pip-refresh"),
              (std::vector<std::string>{"[mmdma-pip-refresh] base=0x1000 size=0x2 w=16 h=1 old_ctl=0 new_ctl=0 "
                                        "old_pip=0 new_pip=0 generation=0",
                                        "[mmdma-pip-refresh-color] base=0x1000 size=0x2 rgb=[302010,ccbbaa] "
                                        "nonblack=16/16"}))
        << run.err;
    // Texels of the black constant count as black, however opaque.
    auto black = run_child_test("MmdmaPaletteChild.DISABLED_WatchedTextureRefresh",
                                {{"M2_DRAW_DIAG", "1"}, {"REFRESH_BLACK", "1"}});
    ASSERT_EQ(black.status, 0) << black.err;
    EXPECT_EQ(lines_with(black.err, "[mmdma-pip-refresh-color]"),
              std::vector<std::string>{"[mmdma-pip-refresh-color] base=0x1000 size=0x2 rgb=[000000,302010] "
                                       "nonblack=8/16"})
        << black.err;
    // The block's texture is published once, as an MMDMA-made texture.
    EXPECT_EQ(lines_with(run.err, "[publish]"),
              (std::vector<std::string>{"[publish] cel=1 base=0x1000 size=0x2 w=16 h=1 exp=0x1200 lod0=0x1000 lod1=0 "
                                        "lod2=0 lod3=0 pub=0 frame=0 exec=0"}))
        << run.err;
}

// Twenty refreshes of a texture of the watched shape (988 x 79 in 0x2630
// bytes), then sixty of the 16 x 1 selector texture, each under a changed
// constant colour.
TEST(MmdmaPaletteChild, DISABLED_RefreshesOfTwoTextures) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    ASSERT_TRUE(selector_texture(in, snap));
    GuestCltInterpreter::Texture watched = in.textures().current;
    watched.cel = watched.ssb_mask_cel = 0;
    watched.tram_size = 0x2630;
    watched.width = 988;
    watched.height = 79;
    const size_t n = 988 * 79;
    watched.palette_indices.assign(n, 0);
    watched.palette_selectors.assign(n, 0);
    if (!watched.palette_alpha.empty()) watched.palette_alpha.assign(n, 0);
    watched.palette_sidecar_hash = 0;
    for (uint32_t i = 0; i < 20; ++i) {
        set_registers(in, {{TXTCONST0, 0x7F102030u + (i & 1)}});
        ASSERT_TRUE(in.refresh_mmdma_palette(watched));
    }
    for (uint32_t i = 0; i < 60; ++i) {
        set_registers(in, {{TXTCONST0, 0x7F102031u - (i & 1)}});
        ASSERT_NE(in.texture_for_draw(kDst), nullptr);
    }
}

// The draw diagnostics print each refresh with its colours, 64 refreshes
// a process, of which the watched shape takes 16 at most.
TEST(MmdmaPaletteProcess, RefreshLinesStopAtTheirCaps) {
    const auto run = run_child_test("MmdmaPaletteChild.DISABLED_RefreshesOfTwoTextures", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* kind : {"[mmdma-pip-refresh] ", "[mmdma-pip-refresh-color] "}) {
        SCOPED_TRACE(kind);
        const auto lines = lines_with(run.err, kind);
        ASSERT_EQ(lines.size(), 64u) << run.err;
        const std::string watched = std::string(kind) + "base=0x1000 size=0x2630 ";
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(watched, 0) == 0, i < 16) << lines[i];
    }
}

// The selector texture loaded and materialized 17 times with PIP offset
// 0xFE, after a palette load recorded for entries 254 to 1.
TEST(MmdmaMaterializeChild, DISABLED_RepeatedWithAPaletteOffset) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    auto& ts = in.texture_state();
    ts.pip_palette[253] = 0xDEAD0000u;
    ts.pip_palette[254] = 0x11111111u;
    ts.pip_palette[255] = 0x22222222u;
    ts.pip_palette[0] = 0x33333333u;
    ts.pip_palette[1] = 0x44444444u;
    ts.pip_palette[2] = 0xDEAD0002u;
    ts.pip_src = 0x300000;
    ts.pip_bytes = 16;
    ts.pip_exec = 3;
    ts.pip_frame = 4;
    // Two lists of register writes (lists 0 and 1 when lists are numbered).
    set_registers(in, {{TXTEXPTYPE, 0x1200}, {TXTUVMAX, (15u << 16) | 0}, {TXTLODBASE0, kDst}, {TXTPIPCNTL, 0xFE},
                       {TXTCONST0, 0x7F102030u}, {TXTCONST1, 0x7F405060u}});
    // MAT_CONST gives both selector colours one value.
    if (const char* c = std::getenv("MAT_CONST")) {
        const uint32_t colour = static_cast<uint32_t>(std::strtoul(c, nullptr, 16));
        set_registers(in, {{TXTCONST0, colour}, {TXTCONST1, colour}});
    }
    set_registers(in, {{TXTLDCNTL, 0x100u}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, 2}});
    add_bytes(snap, kSrc, {0xAA, 0xAA});
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(in.load_texture(&snap));
        ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    }
}

// The draw diagnostics print each decoded level with the palette entries
// from the PIP offset on, up to 16 lines and a notice; 1024 lines for a
// selected list, and none for another list.
TEST(MmdmaMaterializeProcess, LevelLinesUpToTheirCap) {
    auto run = run_child_test("MmdmaMaterializeChild.DISABLED_RepeatedWithAPaletteOffset", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    auto line = [](int n, int list) {
        return "[mat-dims] n=" + std::to_string(n) + " exec=" + std::to_string(list) +
               " frame=0 pip_exec=3 pip_frame=4 pip_src=0x300000 pip_bytes=16 w=16 h=1 uv=0xf0000 maxtex=16 foot=0 "
               "target=0 bpt=1 exp=0x1200 base=0x1000 dblob=2 pipcntl=0xfe pipoff=0xfe pip0=11111111 pip1=22222222 "
               "pip2=33333333 pip3=44444444 rgb=[302010,605040] nonblack=16/16";
    };
    std::vector<std::string> want;
    for (int n = 0; n < 16; ++n) want.push_back(line(n, 0));
    want.push_back("[mat-dims] cap reached \xE2\x80\x94 further entries suppressed");
    EXPECT_EQ(lines_with(run.err, "[mat-dims]"), want) << run.err;

    run = run_child_test("MmdmaMaterializeChild.DISABLED_RepeatedWithAPaletteOffset",
                         {{"M2_DRAW_DIAG", "1"}, {"M2_CLT_DRAW_LIST", "2"}});
    ASSERT_EQ(run.status, 0) << run.err;
    want.clear();
    for (int n = 0; n < 17; ++n) want.push_back(line(n, 2));
    EXPECT_EQ(lines_with(run.err, "[mat-dims]"), want) << run.err;

    run = run_child_test("MmdmaMaterializeChild.DISABLED_RepeatedWithAPaletteOffset",
                         {{"M2_DRAW_DIAG", "1"}, {"M2_CLT_DRAW_LIST", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[mat-dims]").empty()) << run.err;
}

// The colour span of a level of one colour is that colour at both ends: all
// black (no texel with colour) and all white.
TEST(MmdmaMaterializeProcess, LevelLineColourSpanOfOneColour) {
    const struct {
        const char* constant;
        const char* span;
    } cases[] = {{"7F000000", "rgb=[000000,000000] nonblack=0/16"}, {"7FFFFFFF", "rgb=[ffffff,ffffff] nonblack=16/16"}};
    for (const auto& c : cases) {
        auto run = run_child_test("MmdmaMaterializeChild.DISABLED_RepeatedWithAPaletteOffset",
                                  {{"M2_DRAW_DIAG", "1"}, {"MAT_CONST", c.constant}});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = lines_with(run.err, "[mat-dims] n=0 ");
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_TRUE(lines[0].ends_with(c.span)) << lines[0];
    }
}

// Palette refreshes of textures one step off the watched shape (988 x 79,
// 0x2630 bytes) in size, width and height, then 17 of the watched shape.
TEST(MmdmaPaletteChild, DISABLED_WatchedShapeRefreshes) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    set_registers(in, {{TXTPIPCNTL, 0x1234}});
    in.texture_state().pip_generation = 5;
    GuestCltInterpreter::Texture t;
    t.palette_record_valid = true;
    t.tram_base = 0x5000;
    t.palette_pip_control = 0x1203;
    t.palette_pip_offset = 3;
    t.palette_generation = 4;
    t.palette_indices.assign(7, 0);
    t.cel = 9;
    const struct {
        uint32_t size;
        int32_t w, h;
    } shapes[] = {{0x2631, 988, 79}, {0x2630, 989, 79}, {0x2630, 988, 80}};
    for (const auto& sh : shapes) {
        t.tram_size = sh.size;
        t.width = sh.w;
        t.height = sh.h;
        in.refresh_mmdma_palette(t);
    }
    t.tram_size = 0x2630;
    t.width = 988;
    t.height = 79;
    for (int i = 0; i < 17; ++i) in.refresh_mmdma_palette(t);
}

// The draw diagnostics print the watched texture's palette state at each
// refresh, up to 16 lines.
TEST(MmdmaPaletteProcess, WatchedShapeStateLines) {
    auto run = run_child_test("MmdmaPaletteChild.DISABLED_WatchedShapeRefreshes", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[mmdma-pip"),
              std::vector<std::string>(16, "[mmdma-pip-state] base=0x5000 size=0x2630 w=988 h=79 indexed=1 "
                                           "old_ctl=0x1203 current_ctl=0x1234 old_pip=0x3 current_pip=0x34 "
                                           "old_generation=4 current_generation=5 indices=7 cel=9"))
        << run.err;
    EXPECT_TRUE(lines_with(run_child_test("MmdmaPaletteChild.DISABLED_WatchedShapeRefreshes", {}).err, "[mmdma-pip")
                    .empty());
}

// Loads and uses: lists 1 and 2 are kept quietly until a stale load of list 1
// turns up; then list 1's kept entries, the stale load and list 1's later
// entries print, up to the line budget (5 here) and one notice.
TEST(MmdmaOrderChild, DISABLED_FollowsTheFirstStaleList) {
    auto entry = [](uint64_t list, bool use, uint32_t src, uint8_t stale) {
        MmdmaOrderEntry e;
        e.list = list;
        e.is_use = use;
        e.src = src;
        e.exptype = 0x10;
        e.ok = 1;
        e.stale = stale;
        return e;
    };
    log_mmdma_order_entry(entry(1, false, 0x10, 0));
    log_mmdma_order_entry(entry(2, false, 0x20, 0));
    log_mmdma_order_entry(entry(1, true, 0x30, 0));
    log_mmdma_order_entry(entry(1, false, 0x40, 1));
    log_mmdma_order_entry(entry(2, false, 0x50, 0));
    for (uint32_t src : {0x60u, 0x70u, 0x80u, 0x90u}) log_mmdma_order_entry(entry(1, false, src, 0));
}

TEST(MmdmaOrderProcess, FollowsTheFirstStaleListUpToTheCap) {
    auto run = run_child_test("MmdmaOrderChild.DISABLED_FollowsTheFirstStaleList",
                              {{"M2_CLT_UNSUPPORTED_DIAG_MAX", "5"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-mmdma-order]");
    ASSERT_EQ(lines.size(), 6u) << run.err;
    EXPECT_EQ(lines[0], "[clt-mmdma-order] list=1 load ld_cntl=0 src=0x10 count=0 dst=0 exptype=0x10 uvmax=0 "
                        "blob_base=0 blob_bytes=0 ok=1 stale=0");
    const char* const want[] = {"list=1 use ld_cntl=0 src=0x30 ", "list=1 load ld_cntl=0 src=0x40 ",
                                "list=1 load ld_cntl=0 src=0x60 ", "list=1 load ld_cntl=0 src=0x70 "};
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(lines[i + 1].find(want[i]), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[2].find("stale=1"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[5], "[clt-mmdma-order] cap reached \xE2\x80\x94 further entries suppressed");
}

// Forty loads of list 7 kept quietly, then a use of the watched expansion
// type 0xE78 from it.
TEST(MmdmaOrderChild, DISABLED_ManyLoadsBeforeTheWatchedUse) {
    for (uint32_t i = 0; i < 40; ++i) {
        MmdmaOrderEntry e;
        e.list = 7;
        e.src = i;
        e.exptype = 0x10;
        log_mmdma_order_entry(e);
    }
    MmdmaOrderEntry use;
    use.list = 7;
    use.is_use = true;
    use.src = 0x100;
    use.exptype = 0xE78;
    log_mmdma_order_entry(use);
}

// The watched use replays the last 32 entries kept, oldest first.
TEST(MmdmaOrderProcess, TheWatchedUseReplaysTheLast32Entries) {
    auto run = run_child_test("MmdmaOrderChild.DISABLED_ManyLoadsBeforeTheWatchedUse",
                              {{"M2_CLT_UNSUPPORTED_DIAG_MAX", "100"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-mmdma-order]");
    ASSERT_EQ(lines.size(), 33u) << run.err;
    for (uint32_t i = 0; i < 32; ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "list=7 load ld_cntl=0 src=%#x ", 8 + i);
        EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[32].find("list=7 use ld_cntl=0 src=0x100 "), std::string::npos) << lines[32];
}

// Writes of the watched expansion type 0xE78 from a list: one with no MMDMA
// block waiting, then one with a block waiting that cannot be made.
TEST(MmdmaOrderChild, DISABLED_ExpansionTypeUses) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.reg(TXTEXPTYPE, {0xE78});
    run(in, b);
    in.texture_state().mmdma_pending = true;
    run(in, b);
}

// Only the write that meets a waiting block is a use of it.
TEST(MmdmaOrderProcess, AnExpansionTypeWriteIsAUseOnlyWithABlockWaiting) {
    auto run = run_child_test("MmdmaOrderChild.DISABLED_ExpansionTypeUses", {{"M2_CLT_UNSUPPORTED_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-mmdma-order]");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(" use ld_cntl=0 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" exptype=0xe78 "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ok=0 stale=0")) << lines[0];
}

// The use hook called for a block that was made: the entry carries the load
// registers and ok=1.
TEST(MmdmaOrderChild, DISABLED_AUseThatMadeItsBlock) {
    MmdmaBackend be;
    GuestCltInterpreter in(&be);
    set_registers(in, {{TXTEXPTYPE, 0xE78}, {TXTLDCNTL, 0x3}, {TXTLDSRCADDR, 0x2000}, {TXTCOUNT, 0x40}});
    clt_diag_exptype_use(in, true);
}

TEST(MmdmaOrderProcess, AUseThatMadeItsBlockIsLoggedOk) {
    auto run = run_child_test("MmdmaOrderChild.DISABLED_AUseThatMadeItsBlock", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-mmdma-order]"),
              std::vector<std::string>{"[clt-mmdma-order] list=0 use ld_cntl=0x3 src=0x2000 count=0x40 dst=0 "
                                       "exptype=0xe78 uvmax=0 blob_base=0x2000 blob_bytes=0 ok=1 stale=0"})
        << run.err;
}

}  // namespace
}  // namespace tessel::test
