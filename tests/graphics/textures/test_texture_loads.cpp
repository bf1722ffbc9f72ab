// Texel loads: dispatch, uncompressed shapes and decoding, raw staging, the
// decode cache, PIP loads and compressed packet streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/fnv_hash.h"

#include "graphics/textures/texture_formats.h"
#include "graphics/textures/texture_loads.h"
#include "test_texture_util.h"
#include "base/perf.h"
#include "tests/graphics/clt/test_clt_util.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace tessel::test {
namespace {

using namespace te;

constexpr uint32_t kSrc = 0x200000;
constexpr uint32_t kDst = 0x1000;

// An uncompressed load of `exptype` with the given count and ld_width.
bool load_uncomp(GuestCltInterpreter& in, const CltMemorySnapshot* snap, uint32_t exptype, uint32_t count,
                 uint32_t ldw, uint32_t pip = 0, uint32_t ld = 0) {
    return load_with(in, snap,
                     {{TXTLDCNTL, ld}, {TXTEXPTYPE, exptype}, {TXTPIPCNTL, pip}, {TXTLODBASE0, kDst},
                      {TXTLDSRCADDR, kSrc}, {TXTCOUNT, count}, {TXTUVMAX, ldw}});
}

TEST(TextureLoad, UndocumentedControlFormsFail) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(64, 0xFF));
    for (uint32_t ld : {0x0500u, 0x0300u, 0x0008u, 0x0600u, 0x10000u}) {
        EXPECT_FALSE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64, 0, ld)) << std::hex << ld;
    }
    EXPECT_TRUE(be.uploads.empty());
    // A PIP control past its fields, or a colour source of 3 in either, fails
    // a load that decodes here, though its texels are direct.
    for (uint32_t pip : {0xC000u, 0x0300u, 0x1800u}) {
        EXPECT_FALSE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64, pip)) << std::hex << pip;
    }
    EXPECT_TRUE(be.uploads.empty());
    // The MMDMA form records the block for the next draw and uploads nothing.
    EXPECT_TRUE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64, 0, 0x100));
    EXPECT_TRUE(in.texture_state().mmdma_pending);
    EXPECT_TRUE(be.uploads.empty());
    // Mode 3 fails even where a PIP load of its registers would pass, and
    // leaves the palette as it was.
    const auto palette = in.texture_state().pip_palette;
    EXPECT_FALSE(load_with(in, &snap,
                           {{TXTLDCNTL, 0x300}, {TXTLODBASE0, 0x46000}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, 4}}));
    EXPECT_EQ(in.texture_state().pip_palette, palette);
    // A first bit of 1 is a documented form of the texel and MMDMA loads.
    EXPECT_TRUE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64, 0, 0x001));
    EXPECT_EQ(be.uploads.size(), 1u);
    EXPECT_TRUE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64, 0, 0x101));
    EXPECT_EQ(in.texture_state().mmdma_src_bit_offset, 1u);
}

TEST(TextureLoad, Rgb555WithSsbWidthAndCountForms) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    std::vector<uint16_t> words(16);
    for (int i = 0; i < 16; ++i) words[i] = static_cast<uint16_t>(i % 2 ? 0xFFFF : 0x7FFF);
    words[5] = 0x8000 | (0x10 << 10) | (0x01 << 5) | 0x1F;
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) bytes.push_back(static_cast<uint8_t>(w >> 8)), bytes.push_back(static_cast<uint8_t>(w));
    add_bytes(snap, kSrc, bytes);

    ASSERT_TRUE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64));
    ASSERT_EQ(be.uploads.size(), 1u);
    const Upload& u = be.uploads[0];
    EXPECT_EQ(u.w, 4);
    EXPECT_EQ(u.h, 4);
    EXPECT_EQ(u.rgba[0], RGBA(255, 255, 255, 0));    // SSB 0 in the width form: alpha 0
    EXPECT_EQ(u.rgba[1], RGBA(255, 255, 255, 255));  // SSB 1
    EXPECT_EQ(u.rgba[5], RGBA(0x84, 0x08, 0xFF, 255));
    EXPECT_EQ(u.hash, rgba_content_hash(u.rgba));
    const auto& cur = in.textures().current;
    EXPECT_EQ(cur.cel, u.cel);
    EXPECT_EQ(cur.tram_base, kDst);
    EXPECT_EQ(cur.tram_size, 32u);
    EXPECT_EQ(cur.source_kind, 1);
    EXPECT_TRUE(cur.has_ssb_mask);
    EXPECT_EQ(cur.ssb_mask_bytes[0], 0);
    EXPECT_EQ(cur.ssb_mask_bytes[1], 1);
    EXPECT_TRUE(cur.armed && cur.armed_by_texel_load);
    EXPECT_EQ(cur.armed_rows, 4u);
    EXPECT_EQ(cur.armed_row_bits, 64u);
    EXPECT_EQ(cur.armed_blob, bytes);
    EXPECT_FALSE(cur.palette_record_valid);

    // Count-only form: 4 texels wide, 432 rows; needs the whole span.
    EXPECT_FALSE(load_uncomp(in, &snap, 0x1605, 4, 0));
    CltMemorySnapshot tall;
    std::vector<uint8_t> rows(4 * 2 * 432, 0);
    rows[0] = 0x7F, rows[1] = 0xFF;
    add_bytes(tall, kSrc, rows);
    ASSERT_TRUE(load_uncomp(in, &tall, 0x1605, 4, 0));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[1].w, 4);
    EXPECT_EQ(be.uploads[1].h, 432);
    EXPECT_EQ(be.uploads[1].rgba[0], RGBA(255, 255, 255, 255));  // SSB 0 keeps alpha 255 here
    EXPECT_FALSE(in.textures().current.armed);
    // The same at a first-bit offset, through the general walk.
    CltMemorySnapshot tall_shifted;
    std::vector<uint8_t> shifted_rows(rows.size() + 1, 0);
    shifted_rows[0] = 0x0F, shifted_rows[1] = 0xFF, shifted_rows[2] = 0xE0;
    add_bytes(tall_shifted, kSrc, shifted_rows);
    ASSERT_TRUE(load_uncomp(in, &tall_shifted, 0x1605, 4, 0, 0, 3));
    ASSERT_EQ(be.uploads.size(), 3u);
    EXPECT_EQ(be.uploads[2].rgba[0], RGBA(255, 255, 255, 255));
    EXPECT_EQ(be.uploads[2].rgba[1], RGBA(0, 0, 0, 255));
}

TEST(TextureLoad, GeneralWalkMatchesFastRgb555Rows) {
    // The same texels at a first-bit offset (1 or 3) go through the general walk.
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    std::vector<uint8_t> aligned, shifted;
    for (int i = 0; i < 32; ++i) aligned.push_back(static_cast<uint8_t>(i * 29 + 3));
    CltMemorySnapshot a;
    add_bytes(a, kSrc, aligned);
    ASSERT_TRUE(load_uncomp(in, &a, 0x1605, 4, (64 << 16) | 64));
    for (const int first : {1, 3}) {
        shifted.assign(33, 0);
        for (int i = 0; i < 32 * 8; ++i) {
            const int bit = (aligned[i / 8] >> (7 - i % 8)) & 1;
            const int d = i + first;
            shifted[d / 8] |= static_cast<uint8_t>(bit << (7 - d % 8));
        }
        CltMemorySnapshot s;
        add_bytes(s, kSrc, shifted);
        ASSERT_TRUE(load_uncomp(in, &s, 0x1605, 4, (64 << 16) | 64, 0, static_cast<uint32_t>(first)));
        ASSERT_GE(be.uploads.size(), 2u);
        EXPECT_EQ(be.uploads.front().rgba, be.uploads.back().rgba) << "from bit " << first;
        // The armed rows are packed back to the aligned bytes.
        EXPECT_EQ(in.textures().current.armed_blob, aligned) << "from bit " << first;
    }
    // Rows of 13 bits every 21 bits, from bit 5.
    const std::vector<uint8_t> packed = pack_texel_rows(shifted.data(), 5, 13, 21, 3);
    ASSERT_EQ(packed.size(), 5u);
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t i = 0; i < 13; ++i) {
            const uint32_t sbit = 5 + r * 21 + i, dbit = r * 13 + i;
            EXPECT_EQ((packed[dbit / 8] >> (7 - dbit % 8)) & 1, (shifted[sbit / 8] >> (7 - sbit % 8)) & 1);
        }
    EXPECT_EQ(packed[4] & 0x01, 0);  // the padding bit stays 0

    // Whole-byte rows, strides and starts copy bytes; any of them off a byte
    // boundary (here by 4 bits) packs bit by bit: the same rows either way.
    std::vector<uint8_t> src(40);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
    const struct {
        uint32_t first, row_bits, stride, rows;
    } rows[] = {{0, 16, 32, 3}, {8, 16, 24, 4}, {4, 16, 32, 3}, {0, 20, 32, 3}, {0, 16, 36, 3}};
    for (const auto& c : rows) {
        const std::vector<uint8_t> out = pack_texel_rows(src.data(), c.first, c.row_bits, c.stride, c.rows);
        ASSERT_EQ(out.size(), (c.row_bits * c.rows + 7) / 8u) << c.first << " " << c.row_bits << " " << c.stride;
        for (uint32_t r = 0; r < c.rows; ++r)
            for (uint32_t i = 0; i < c.row_bits; ++i) {
                const uint32_t sbit = c.first + r * c.stride + i, dbit = r * c.row_bits + i;
                EXPECT_EQ((out[dbit / 8] >> (7 - dbit % 8)) & 1, (src[sbit / 8] >> (7 - sbit % 8)) & 1)
                    << c.first << " " << c.row_bits << " " << c.stride << " row " << r << " bit " << i;
            }
    }
}

// Rows of RGB555 texels whose stride is not a whole number of bytes: the
// second row starts 36 bits in, after four padding bits.
TEST(TextureLoad, Rgb555RowsAtABitStride) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    const uint16_t words[4] = {0xFFFF, 0x7C00, 0x83E0, 0x001F};
    std::vector<uint8_t> bytes(9, 0);
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 16; ++i) {
            const int d = (w < 2 ? 0 : 36 - 32) + w * 16 + i;
            if ((words[w] >> (15 - i)) & 1) bytes[d / 8] |= static_cast<uint8_t>(0x80 >> (d % 8));
        }
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, bytes);
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1605, 2, (32 << 16) | 36));
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0].w, 2);
    EXPECT_EQ(be.uploads[0].h, 2);
    EXPECT_EQ(be.uploads[0].rgba, (std::vector<uint32_t>{RGBA(255, 255, 255, 255), RGBA(255, 0, 0, 0),
                                                         RGBA(0, 255, 0, 255), RGBA(0, 0, 255, 0)}));
    EXPECT_EQ(in.textures().current.ssb_mask_bytes, (std::vector<uint8_t>{1, 0, 1, 0}));
}

// The trace record of a load: the source's address, span, checksum and
// first 16 bytes (none without a source), the bytes available (held to 32
// bits) and the decoded words' checksum.
TEST(TextureLoad, TraceRecordOfASourceAndOfNone) {
    std::vector<uint8_t> src(20);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(3 * i + 1);
    const std::vector<uint32_t> rgba = {0x44332211u};
    const uint8_t decoded[4] = {0x11, 0x22, 0x33, 0x44};
    CltTexture t;
    fill_texture_trace(t, 0x1234, 20, 0x100000000ull, src.data(), 12, rgba, true);
    EXPECT_EQ(t.source_address, 0x1234u);
    EXPECT_EQ(t.source_span, 20u);
    EXPECT_EQ(t.trace_available, 0xFFFFFFFFu);
    EXPECT_EQ(t.source_checksum, fnv1a32(src.data(), 12));
    ASSERT_EQ(t.trace_sample_len, 16u);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 16, t.trace_sample));
    EXPECT_EQ(t.decoded_checksum, fnv1a32(decoded, 4));
    EXPECT_TRUE(t.decoded_valid);
    CltTexture none;
    fill_texture_trace(none, 0x1234, 20, 5, nullptr, 12, rgba, false);
    EXPECT_EQ(none.trace_available, 5u);
    EXPECT_EQ(none.source_checksum, 0u);
    EXPECT_EQ(none.trace_sample_len, 0u);
    EXPECT_FALSE(none.decoded_valid);
}

TEST(TextureLoad, ShapesDirectOrStaged) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(4096, 0x5A));
    auto& ts = in.texture_state();

    // RGB888, 24 bits: a 72-bit row is 3 texels.
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1408, 2, (72 << 16) | 72));
    EXPECT_EQ(be.uploads.back().w, 3);
    EXPECT_EQ(be.uploads.back().rgba[0], RGBA(0x5A, 0x5A, 0x5A, 255));
    EXPECT_FALSE(ts.mmdma_pending);
    // An alpha depth without the alpha flag adds no field: RGB555 with SSB
    // stays 16 bits, so 64-bit rows are 4 texels.
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1675, 2, (64 << 16) | 64));
    EXPECT_FALSE(ts.mmdma_pending);
    EXPECT_EQ(be.uploads.back().w, 4);
    // 5-bit indices with SSB are 6-bit palette texels, not RGB555 words.
    CltMemorySnapshot zeros;
    add_bytes(zeros, kSrc, std::vector<uint8_t>(64, 0));
    ts.pip_palette[0] = 0x7F00FF00u;
    ASSERT_TRUE(load_uncomp(in, &zeros, 0x0605, 2, (48 << 16) | 48, 0x1200));
    EXPECT_EQ(be.uploads.back().w, 8);
    EXPECT_EQ(be.uploads.back().rgba[0] & 0xFFFFFFu, RGBA(0, 0xFF, 0, 0));
    // RGB888 with SSB (25 bits) and RGB555 with 40-bit rows are staged raw.
    const size_t uploads = be.uploads.size();
    const uint32_t cel = in.textures().current.cel;
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1608, 2, (72 << 16) | 80));
    EXPECT_TRUE(ts.mmdma_pending);
    EXPECT_TRUE(ts.linear_rows_valid);
    EXPECT_EQ(ts.linear_row_bits, 72u);
    EXPECT_EQ(ts.linear_rows, 2u);
    EXPECT_EQ(ts.mmdma_blob.size(), 18u);
    EXPECT_EQ(ts.mmdma_load_dst, kDst);
    EXPECT_EQ(ts.mmdma_blob_hash, snapshot_content_hash(ts.mmdma_blob.data(), ts.mmdma_blob.size()));
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1605, 3, (40 << 16) | 48));
    EXPECT_EQ(ts.linear_row_bits, 40u);
    EXPECT_EQ(ts.mmdma_blob.size(), 15u);
    // The shortest staging: one row of one bit.
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1605, 1, (1 << 16) | 1));
    EXPECT_EQ(ts.linear_row_bits, 1u);
    EXPECT_EQ(ts.mmdma_blob, std::vector<uint8_t>{0x00});
    EXPECT_EQ(be.uploads.size(), uploads);  // nothing decoded or published
    EXPECT_EQ(in.textures().current.cel, cel);

    // Shape failures.
    struct Bad {
        uint32_t exp, count, ldw;
    } bad[] = {
        {0x1605, 0, (64 << 16) | 64},              // no rows
        {0x1605, 4, (64 << 16) | 0},               // no stride
        {0x1605, 4, (64 << 16) | 48},              // stride below the row
        {0x1605, 4, (0 << 16) | 64},               // no row bits
        {0x1605, 2049, 0},                         // count-only above 2048
        {0x1608, 4, 0},                            // count-only: 432 rows of 100 bits, past the snapshot
        {0x0200, 2, ((2049u) << 16) | 0xFFFF},     // 2049 texels wide
        {0x0200, 2049, (8 << 16) | 8},             // 2049 rows
    };
    for (const auto& b : bad) EXPECT_FALSE(load_uncomp(in, &snap, b.exp, b.count, b.ldw)) << std::hex << b.exp;
    // 2048 x 2048 passes the shape checks but needs its 512 KiB span.
    EXPECT_FALSE(load_uncomp(in, &snap, 0x0200, 2048, (2048u << 16) | 2048));
    CltMemorySnapshot big;
    add_bytes(big, kSrc, std::vector<uint8_t>(2048 * 2048 / 8, 0));
    EXPECT_TRUE(load_uncomp(in, &big, 0x0200, 2048, (2048u << 16) | 2048));
    EXPECT_FALSE(load_uncomp(in, &big, 0x0200, 2, (2049u << 16) | 0xFFFF)) << "2049 wide, its span present";
    // 2048 rows of 2048 8-bit indices are exactly the most rows that are
    // staged: the load still arms its rows for a later draw.
    CltMemorySnapshot most;
    add_bytes(most, kSrc, std::vector<uint8_t>(2048 * 2048, 0));
    ASSERT_TRUE(load_uncomp(in, &most, 0x0408, 2048, (16384u << 16) | 16384, 0x1200));
    EXPECT_TRUE(in.textures().current.armed_by_texel_load);
    EXPECT_EQ(in.textures().current.armed_blob.size(), 2048u * 2048u);
    // 1025 rows of 2048 RGB555 texels hold more bits than are staged: the
    // texture is made, its rows are not armed.
    CltMemorySnapshot over;
    add_bytes(over, kSrc, std::vector<uint8_t>(1025 * 4096, 0));
    ASSERT_TRUE(load_uncomp(in, &over, 0x1605, 1025, (32768u << 16) | 32768));
    EXPECT_EQ(be.uploads.back().h, 1025);
    EXPECT_FALSE(in.textures().current.armed);
    // The count-only form takes rows of up to 2048 texels.
    ASSERT_TRUE(load_uncomp(in, &most, 0x1605, 2048, 0));
    EXPECT_EQ(be.uploads.back().w, 2048);
    EXPECT_EQ(be.uploads.back().h, 432);
    // Indices of 9 bits are not decoded: the width form stages the rows raw,
    // the count-only form fails.
    const size_t before_i9 = be.uploads.size();
    ts.mmdma_pending = false;
    ASSERT_TRUE(load_uncomp(in, &snap, 0x0409, 2, (18 << 16) | 18, 0x1200));
    EXPECT_TRUE(ts.mmdma_pending);
    EXPECT_EQ(ts.linear_row_bits, 18u);
    EXPECT_EQ(ts.mmdma_blob.size(), 5u);
    EXPECT_FALSE(load_uncomp(in, &big, 0x0409, 2, 0, 0x1200));
    EXPECT_EQ(be.uploads.size(), before_i9);
    // The count-only form needs a direct format (RGB444 with SSB is not), even
    // with its span in memory.
    EXPECT_FALSE(load_uncomp(in, &big, 0x1604, 4, 0));
}

// Only alpha fields of 4 or 7 bits (or none) decode directly; other widths
// stage their rows raw, whatever the colour kind.
TEST(TextureLoad, AlphaFieldWidthDecidesDirectOrStaged) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(64, 0));
    auto& ts = in.texture_state();
    struct Case {
        uint32_t exp, bits;
        bool direct;
    } cases[] = {
        {0x1C05, 15, true},  {0x1C45, 19, true},  {0x1C75, 22, true},  {0x1C35, 18, false},
        {0x1C55, 20, false}, {0x1C85, 23, false}, {0x0C44, 8, true},   {0x0C74, 11, true},
        {0x0C64, 10, false}, {0x0840, 4, true},   {0x0870, 7, true},   {0x0880, 8, false},
    };
    for (const auto& c : cases) {
        ts.mmdma_pending = false;
        const size_t uploads = be.uploads.size();
        const uint32_t row = 2 * c.bits;
        ASSERT_TRUE(load_uncomp(in, &snap, c.exp, 2, (row << 16) | row, 0x1200)) << std::hex << c.exp;
        EXPECT_EQ(ts.mmdma_pending, !c.direct) << std::hex << c.exp;
        ASSERT_EQ(be.uploads.size(), uploads + (c.direct ? 1 : 0)) << std::hex << c.exp;
        if (c.direct) {
            EXPECT_EQ(be.uploads.back().w, 2) << std::hex << c.exp;
        }
    }
}

TEST(TextureLoad, SpanMustLieInTheSnapshot) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(31, 0));  // one byte short of 4x4 RGB555
    EXPECT_FALSE(load_uncomp(in, &snap, 0x1605, 4, (64 << 16) | 64));
    EXPECT_FALSE(load_uncomp(in, nullptr, 0x1605, 4, (64 << 16) | 64));
    // Failed loads leave the state as it was.
    EXPECT_EQ(in.textures().current.cel, 0u);
    EXPECT_FALSE(in.texture_state().mmdma_pending);
    // Rows staged raw (25-bit texels) need their whole span too: 72 + 80 bits.
    CltMemorySnapshot staged;
    add_bytes(staged, kSrc, std::vector<uint8_t>(18, 0));
    EXPECT_FALSE(load_uncomp(in, &staged, 0x1608, 2, (72 << 16) | 80));
    EXPECT_FALSE(in.texture_state().mmdma_pending);
    staged.ranges[0].bytes.push_back(0);
    EXPECT_TRUE(load_uncomp(in, &staged, 0x1608, 2, (72 << 16) | 80));
    EXPECT_TRUE(in.texture_state().mmdma_pending);
    in.texture_state().mmdma_pending = false;
    // A refused upload fails the load.
    CltMemorySnapshot ok;
    add_bytes(ok, kSrc, std::vector<uint8_t>(32, 0));
    be.refuse = true;
    EXPECT_FALSE(load_uncomp(in, &ok, 0x1605, 4, (64 << 16) | 64));
    EXPECT_EQ(in.textures().current.cel, 0u);
    // Without a backend the load publishes cel 0.
    GuestCltInterpreter bare(nullptr);
    EXPECT_TRUE(load_uncomp(bare, &ok, 0x1605, 4, (64 << 16) | 64));
    EXPECT_EQ(bare.textures().current.cel, 0u);
    EXPECT_EQ(bare.textures().current.width, 4);
}

TEST(TextureLoad, IndexedAndSsbOnlyFormats) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    auto& pal = in.texture_state().pip_palette;
    pal[5] = 0x7F102030u;
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, {0xF5, 0x00, 0x01, 0x02});
    // Constants the texels do not take (colour and alpha come from the
    // palette, and no SSB is set) are still recorded with them.
    set_registers(in, {{TXTCONST0, 0x00445566}, {TXTCONST1, 0x00778899}});
    // I8 with colour source 1 fails; source 2 with offset 0x10 reads entry 5.
    EXPECT_FALSE(load_uncomp(in, &snap, 0x0408, 1, (32 << 16) | 32, 0x0100));
    EXPECT_FALSE(load_uncomp(in, &snap, 0x0408, 1, (32 << 16) | 32, 0xC000));
    ASSERT_TRUE(load_uncomp(in, &snap, 0x0408, 1, (32 << 16) | 32, 0x1200 | 0x10));
    ASSERT_FALSE(be.uploads.empty());
    EXPECT_EQ(be.uploads.back().rgba[0], RGBA(0x10, 0x20, 0x30, 255));
    const auto& cur = in.textures().current;
    EXPECT_TRUE(cur.palette_record_valid);
    EXPECT_EQ(cur.palette_pip_control, 0x1210u);
    EXPECT_EQ(cur.palette_pip_offset, 0x10u);
    EXPECT_EQ(cur.palette_indices, (std::vector<uint8_t>{0xF5, 0x00, 0x01, 0x02}));
    EXPECT_TRUE(cur.palette_alpha.empty());
    EXPECT_EQ(cur.palette_selectors, (std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(cur.palette_sidecar_hash, mmdma_sidecar_hash(cur.palette_indices, {}, cur.palette_selectors));
    EXPECT_EQ(cur.palette_pip_hash, in.texture_state().pip_hash);
    EXPECT_EQ(cur.palette_const0, 0x00445566u);
    EXPECT_EQ(cur.palette_const1, 0x00778899u);
    // Under the registers it was made with, a refresh keeps the texture.
    const size_t uploads = be.uploads.size();
    EXPECT_TRUE(in.refresh_mmdma_palette(in.textures().current));
    EXPECT_EQ(be.uploads.size(), uploads);

    // I4 with a 4-bit alpha whose alpha source is the texel: 0x53 is alpha 5, index 3.
    pal[3] = 0x00ABCDEFu;
    CltMemorySnapshot ia;
    add_bytes(ia, kSrc, {0x53, 0xF3});
    ASSERT_TRUE(load_uncomp(in, &ia, 0x0C44, 1, (16 << 16) | 16, 0x0A00));
    EXPECT_EQ(be.uploads.back().rgba, (std::vector<uint32_t>{RGBA(0xAB, 0xCD, 0xEF, 0x55), RGBA(0xAB, 0xCD, 0xEF, 0xFF)}));
    EXPECT_EQ(in.textures().current.palette_alpha, (std::vector<uint8_t>{0x55, 0xFF}));

    // I3 with an SSB bit before each index: both SSB values read the same
    // palette entries, and the bit is kept per texel.
    for (uint32_t i = 0; i < 16; ++i) pal[i] = 0x7F000000u | (i * 0x111111u);
    CltMemorySnapshot sel;
    add_bytes(sel, kSrc, {0xA2, 0xF0, 0x87});  // (1, 2) (0, 2) (1, 7) (0, 0) (1, 0) (0, 7)
    ASSERT_TRUE(load_uncomp(in, &sel, 0x0603, 1, (24 << 16) | 24, 0x1200));
    EXPECT_EQ(be.uploads.back().rgba, (std::vector<uint32_t>{RGBA(0x22, 0x22, 0x22, 255), RGBA(0x22, 0x22, 0x22, 255),
                                                             RGBA(0x77, 0x77, 0x77, 255), RGBA(0, 0, 0, 255),
                                                             RGBA(0, 0, 0, 255), RGBA(0x77, 0x77, 0x77, 255)}));
    EXPECT_EQ(in.textures().current.palette_indices, (std::vector<uint8_t>{2, 2, 7, 0, 0, 7}));
    EXPECT_EQ(in.textures().current.palette_selectors, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));

    // I1, the narrowest index, is decoded at once like the others.
    const size_t before_i1 = be.uploads.size();
    CltMemorySnapshot one;
    add_bytes(one, kSrc, {0xA0});  // 1 0 1 0
    ASSERT_TRUE(load_uncomp(in, &one, 0x0401, 1, (4 << 16) | 8, 0x1200));
    ASSERT_EQ(be.uploads.size(), before_i1 + 1);
    EXPECT_FALSE(in.texture_state().mmdma_pending);
    EXPECT_EQ(be.uploads.back().rgba, (std::vector<uint32_t>{RGBA(0x11, 0x11, 0x11, 255), RGBA(0, 0, 0, 255),
                                                             RGBA(0x11, 0x11, 0x11, 255), RGBA(0, 0, 0, 255)}));
    EXPECT_EQ(in.textures().current.palette_indices, (std::vector<uint8_t>{1, 0, 1, 0}));

    // SSB only, width form: const1 for set bits with alpha 255, const0 with alpha 0.
    CltMemorySnapshot bits;
    add_bytes(bits, kSrc, {0xA0});
    set_registers(in, {{TXTCONST0, 0x00112233u}, {TXTCONST1, 0x00445566u}});
    ASSERT_TRUE(load_uncomp(in, &bits, 0x0200, 1, (4 << 16) | 8));
    EXPECT_EQ(be.uploads.back().rgba,
              (std::vector<uint32_t>{RGBA(0x44, 0x55, 0x66, 255), RGBA(0x11, 0x22, 0x33, 0),
                                     RGBA(0x44, 0x55, 0x66, 255), RGBA(0x11, 0x22, 0x33, 0)}));
    EXPECT_EQ(in.textures().current.ssb_mask_bytes, (std::vector<uint8_t>{1, 0, 1, 0}));
}

TEST(TextureLoad, IdenticalMemoryHitsTheDecodeCache) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    std::vector<uint8_t> bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    CltMemorySnapshot a, b;
    add_bytes(a, kSrc, bytes);
    add_bytes(b, kSrc, bytes);
    auto& cache = in.texture_state().load_decode_cache;
    ASSERT_TRUE(load_uncomp(in, &a, 0x1605, 4, (64 << 16) | 64));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.hits(), 0u);
    ASSERT_TRUE(load_uncomp(in, &b, 0x1605, 4, (64 << 16) | 64));
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.size(), 1u);
    ASSERT_EQ(be.uploads.size(), 2u);  // the upload is not skipped
    EXPECT_EQ(be.uploads[0].rgba, be.uploads[1].rgba);
    EXPECT_TRUE(in.textures().current.has_ssb_mask == false ||
                in.textures().current.ssb_mask_bytes.size() == 16u);
    // Other bytes miss.
    bytes[0] ^= 0x80;
    CltMemorySnapshot c;
    add_bytes(c, kSrc, bytes);
    ASSERT_TRUE(load_uncomp(in, &c, 0x1605, 4, (64 << 16) | 64));
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_NE(be.uploads[2].rgba[0], be.uploads[0].rgba[0]);
    // The same bytes at another address miss as well.
    CltMemorySnapshot moved;
    add_bytes(moved, kSrc + 0x1000, bytes);
    ASSERT_TRUE(load_with(in, &moved,
                          {{TXTLDCNTL, 0}, {TXTEXPTYPE, 0x1605}, {TXTPIPCNTL, 0}, {TXTLODBASE0, kDst},
                           {TXTLDSRCADDR, kSrc + 0x1000}, {TXTCOUNT, 4}, {TXTUVMAX, (64 << 16) | 64}}));
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.size(), 3u);
    // Rows starting four bits in read other texels from the same span of
    // bytes: another decode, not the first one's.
    ASSERT_TRUE(load_uncomp(in, &a, 0x1605, 2, (16 << 16) | 20, 0, 0));
    ASSERT_TRUE(load_uncomp(in, &a, 0x1605, 2, (16 << 16) | 20, 0, 4));
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_NE(be.uploads[be.uploads.size() - 1].rgba, be.uploads[be.uploads.size() - 2].rgba);

    // One-bit rows: one row and two rows read the same byte, and are
    // different textures. A single texel is armed like any other rows.
    CltMemorySnapshot bit;
    add_bytes(bit, kSrc, {0x80});
    ASSERT_TRUE(load_uncomp(in, &bit, 0x0200, 1, (1 << 16) | 1));
    EXPECT_EQ(be.uploads.back().h, 1);
    const auto& cur = in.textures().current;
    EXPECT_TRUE(cur.armed);
    EXPECT_EQ(cur.armed_row_bits, 1u);
    EXPECT_EQ(cur.armed_rows, 1u);
    EXPECT_EQ(cur.armed_blob, (std::vector<uint8_t>{0x80}));
    const uint64_t hits = cache.hits();
    ASSERT_TRUE(load_uncomp(in, &bit, 0x0200, 2, (1 << 16) | 1));
    EXPECT_EQ(cache.hits(), hits);
    EXPECT_EQ(be.uploads.back().w, 1);
    EXPECT_EQ(be.uploads.back().h, 2);
    EXPECT_EQ(in.textures().current.ssb_mask_bytes, (std::vector<uint8_t>{1, 0}));
}

TEST(TextureLoad, DecodeCacheTellsPaletteOffsetsApart) {
    // The same indices through two palette offsets are two textures.
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    auto& pal = in.texture_state().pip_palette;
    pal[5] = 0x7F102030u;
    pal[0xF5] = 0x7F405060u;
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, {0xF5, 0xF5, 0xF5, 0xF5});
    ASSERT_TRUE(load_uncomp(in, &snap, 0x0408, 1, (32 << 16) | 32, 0x1200 | 0x10));
    ASSERT_TRUE(load_uncomp(in, &snap, 0x0408, 1, (32 << 16) | 32, 0x1200));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[0].rgba[0], RGBA(0x10, 0x20, 0x30, 255));
    EXPECT_EQ(be.uploads[1].rgba[0], RGBA(0x40, 0x50, 0x60, 255));
    EXPECT_EQ(in.texture_state().load_decode_cache.hits(), 0u);
}

TEST(TextureLoad, DecodeCacheTellsPalettesApart) {
    // The same indices after a PIP load recolours their entry are decoded
    // through the new palette; the first palette again hits its decode.
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot first, second, texels;
    add_bytes(first, kSrc, {0x7F, 0x10, 0x20, 0x30});
    add_bytes(second, kSrc, {0x7F, 0x40, 0x50, 0x60});
    add_bytes(texels, kSrc, {5, 5, 5, 5});
    auto entry5 = [&](const CltMemorySnapshot& pip) {
        return load_with(in, &pip, {{TXTLDCNTL, 0x200}, {TXTLODBASE0, 0x46014}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, 4}});
    };
    const uint32_t colours[] = {RGBA(0x10, 0x20, 0x30, 255), RGBA(0x40, 0x50, 0x60, 255), RGBA(0x10, 0x20, 0x30, 255)};
    const CltMemorySnapshot* palettes[] = {&first, &second, &first};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(entry5(*palettes[i])) << i;
        ASSERT_TRUE(load_uncomp(in, &texels, 0x0408, 1, (32 << 16) | 32, 0x1200)) << i;
        ASSERT_EQ(be.uploads.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(be.uploads[i].rgba, std::vector<uint32_t>(4, colours[i])) << i;
    }
    EXPECT_EQ(in.texture_state().load_decode_cache.hits(), 1u);
}

TEST(TextureLoad, DecodeCacheTellsFormatsOfOneTexelSizeApart) {
    // 16-bit RGB555 + SSB, then 8-bit index + 7-bit alpha + SSB over the same
    // bytes: the second is decoded as a fresh interpreter decodes it.
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, {0x7C, 0x00, 0x85, 0x05});
    auto load = [&](GuestCltInterpreter& in, uint32_t exptype) {
        in.texture_state().pip_palette[5] = 0x00102030u;
        in.texture_state().pip_palette[0x85] = 0x00405060u;
        return load_uncomp(in, &snap, exptype, 1, (32 << 16) | 32, 0x1200);
    };
    TexturePixelBackend fresh_be;
    GuestCltInterpreter fresh(&fresh_be);
    ASSERT_TRUE(load(fresh, 0x0E78));
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    ASSERT_TRUE(load(in, 0x1605));
    ASSERT_TRUE(load(in, 0x0E78));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_NE(be.uploads[0].rgba, be.uploads[1].rgba);
    EXPECT_EQ(be.uploads[1].rgba, fresh_be.uploads.back().rgba);
    EXPECT_EQ(in.texture_state().load_decode_cache.hits(), 0u);
}

// --- PIP loads -------------------------------------------------------------

bool load_pip_regs(GuestCltInterpreter& in, const CltMemorySnapshot* snap, uint32_t dst, uint32_t count) {
    return load_with(in, snap,
                     {{TXTLDCNTL, 0x200}, {TXTLODBASE0, dst}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, count}});
}

TEST(TexturePip, LoadsEntriesAndTracksChanges) {
    GuestCltInterpreter in(nullptr);
    auto& ts = in.texture_state();
    std::vector<uint8_t> bytes(1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    bytes[0] = 0x80, bytes[1] = 0xFF, bytes[2] = 0, bytes[3] = 0;
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, bytes);

    ASSERT_TRUE(load_pip_regs(in, &snap, 0x46000, 1024));
    EXPECT_EQ(ts.pip_palette[0], 0x80FF0000u);
    const PipColor e = decode_pip(ts.pip_palette[0]);
    EXPECT_EQ(e.ssb, 1);
    EXPECT_EQ(e.a, 0);
    EXPECT_EQ(e.r, 0xFF);
    EXPECT_EQ(ts.pip_generation, 1u);
    EXPECT_EQ(ts.pip_hash, pip_palette_hash(ts.pip_palette));
    EXPECT_EQ(ts.pip_bytes, 1024u);
    EXPECT_EQ(ts.pip_src, kSrc);
    // The same bytes again change nothing.
    const uint64_t hash = ts.pip_hash;
    ASSERT_TRUE(load_pip_regs(in, &snap, 0x46000, 1024));
    EXPECT_EQ(ts.pip_generation, 1u);
    EXPECT_EQ(ts.pip_hash, hash);
    // Entry 255 alone.
    ASSERT_TRUE(load_pip_regs(in, &snap, 0x463FC, 4));
    EXPECT_EQ(ts.pip_palette[255], 0x80FF0000u);
    EXPECT_EQ(ts.pip_generation, 2u);

    const auto before = ts.pip_palette;
    struct Bad {
        uint32_t dst, count;
    } bad[] = {{0x463FC, 8}, {0x46002, 4}, {0x46400, 4}, {0x45FFC, 4}, {0x46000, 0}, {0x46000, 6}, {0x46000, 1028}};
    for (const auto& b : bad) EXPECT_FALSE(load_pip_regs(in, &snap, b.dst, b.count)) << std::hex << b.dst;
    EXPECT_FALSE(load_pip_regs(in, nullptr, 0x46000, 4));
    CltMemorySnapshot small;
    add_bytes(small, kSrc, {1, 2, 3});
    EXPECT_FALSE(load_pip_regs(in, &small, 0x46000, 4));
    EXPECT_EQ(ts.pip_palette, before);
    EXPECT_EQ(ts.pip_generation, 2u);
}

// Four entries, then entry 1 alone (entries 0 to 3 as palette words
// 0x11111111 x (i + 1)), then 64 more loads.
TEST(TexturePipChild, DISABLED_DiagLines) {
    GuestCltInterpreter in(nullptr);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 4; ++i) bytes.insert(bytes.end(), 4, static_cast<uint8_t>(0x11 * (i + 1)));
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, bytes);
    load_pip_regs(in, &snap, 0x46000, 16);
    load_pip_regs(in, &snap, 0x46004, 4);
    for (int i = 0; i < 64; ++i) load_pip_regs(in, &snap, 0x46000, 8);
}

// The draw diagnostics give a line per PIP load with the first four palette
// entries, those past the load's count as 0, up to 64 lines and a notice.
TEST(TexturePipProcess, DiagLinesShowTheFirstEntriesUpToTheCap) {
    auto run = run_child_test("TexturePipChild.DISABLED_DiagLines", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[pip-load]");
    ASSERT_EQ(lines.size(), 65u) << run.err;
    EXPECT_EQ(lines[0], "[pip-load] n=0 exec=0 frame=0 bytes=16 src=0x200000 pip[0]=11111111 pip[1]=22222222 "
                        "pip[2]=33333333 pip[3]=44444444");
    EXPECT_EQ(lines[1], "[pip-load] n=1 exec=0 frame=0 bytes=4 src=0x200000 pip[0]=11111111 pip[1]=00000000 "
                        "pip[2]=00000000 pip[3]=00000000");
    EXPECT_EQ(lines[2].rfind("[pip-load] n=2 exec=0 frame=0 bytes=8 src=0x200000 pip[0]=11111111 pip[1]=22222222 "
                             "pip[2]=00000000 ",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[63].rfind("[pip-load] n=63 ", 0), 0u) << lines[63];
    EXPECT_EQ(lines[64], "[pip-load] cap reached \xE2\x80\x94 further entries suppressed");
    EXPECT_TRUE(lines_with(run_child_test("TexturePipChild.DISABLED_DiagLines", {}).err, "[pip-load]").empty());
}

// Five guest frames begun and two lists run before a load.
TEST(TexturePipChild, DISABLED_LoadAfterListsAndFrames) {
    GuestCltInterpreter in(nullptr);
    for (uint32_t f = 0; f < 5; ++f) perf::guest_frame_begin(f);
    ListBuilder b;
    b.reg1(TXTCONST0, 5);
    run(in, b);
    run(in, b);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, {1, 2, 3, 4});
    load_pip_regs(in, &snap, 0x46000, 4);
    const auto& ts = in.texture_state();
    std::fprintf(stderr, "lists=%llu pip_exec=%llu pip_frame=%llu\n", static_cast<unsigned long long>(in.list_number()),
                 static_cast<unsigned long long>(ts.pip_exec), static_cast<unsigned long long>(ts.pip_frame));
}

// A load keeps the interpreter's list number (3: the two lists and the one
// setting the load's registers) and the guest frame count, and its line shows
// both.
TEST(TexturePipProcess, LoadRecordsListNumberAndGuestFrame) {
    auto run = run_child_test("TexturePipChild.DISABLED_LoadAfterListsAndFrames",
                              {{"M2_DRAW_DIAG", "1"}, {"M2_CLT_Z_SURFACE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[pip-load]");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0], "[pip-load] n=0 exec=3 frame=5 bytes=4 src=0x200000 pip[0]=01020304 pip[1]=00000000 "
                        "pip[2]=00000000 pip[3]=00000000");
    EXPECT_EQ(lines_with(run.err, "lists="), (std::vector<std::string>{"lists=3 pip_exec=3 pip_frame=5"})) << run.err;
}

// With the bridge trace on, each uncompressed upload names its texel count,
// its cel and its first five texels, those past a short texture as 0.
TEST(TextureLoadChild, DISABLED_BridgeTraceLines) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot two;
    add_bytes(two, kSrc, {0xFF, 0xFF, 0x7C, 0x00});
    load_uncomp(in, &two, 0x1605, 1, (32u << 16) | 32);
    // 4 x 432 texels in the count-only form.
    std::vector<uint8_t> rows(4 * 2 * 432, 0);
    for (size_t i = 0; i < rows.size(); i += 2) rows[i] = static_cast<uint8_t>(0x80 | (i / 2 % 32));
    CltMemorySnapshot tall;
    add_bytes(tall, kSrc, rows);
    load_uncomp(in, &tall, 0x1605, 4, 0);
}

TEST(TextureLoadProcess, BridgeTraceLinesShowTheFirstTexels) {
    const auto run = run_child_test("TextureLoadChild.DISABLED_BridgeTraceLines", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-dbg] load_uncompressed_texture uploaded"),
              (std::vector<std::string>{
                  "[clt-dbg] load_uncompressed_texture uploaded 2 pixels, cel=1: p[0]=ffffffff p[1]=000000ff "
                  "p[2]=00000000 p[3]=00000000 p[4]=00000000",
                  "[clt-dbg] load_uncompressed_texture uploaded 1728 pixels, cel=2: p[0]=ff000000 p[1]=ff004200 "
                  "p[2]=ff008400 p[3]=ff00c600 p[4]=ff000008"}))
        << run.err;
    EXPECT_TRUE(lines_with(run_child_test("TextureLoadChild.DISABLED_BridgeTraceLines", {}).err, "[clt-dbg]").empty());
}

// --- Compressed loads ------------------------------------------------------

struct Comp {
    uint32_t exp = 0x1605, count = 5, ldw = 80u << 16, src01 = 0x1405, src23 = 0, pip = 0;
    uint32_t const0 = 0, const1 = 0, const2 = 0, const3 = 0;
};

bool load_comp(GuestCltInterpreter& in, const CltMemorySnapshot* snap, const Comp& c, const char** reason) {
    set_registers(in, {{TXTLDCNTL, 0x400}, {TXTEXPTYPE, c.exp}, {TXTPIPCNTL, c.pip}, {TXTLODBASE0, kDst},
                       {TXTLDSRCADDR, kSrc}, {TXTCOUNT, c.count}, {TXTUVMAX, c.ldw}, {TXTREG6434, c.src01},
                       {TXTREG6438, c.src23}, {TXTCONST0, c.const0}, {TXTCONST1, c.const1},
                       {TXTCONST2, c.const2}, {TXTCONST3, c.const3}});
    *reason = nullptr;
    return in.load_compressed_texture(snap, reason);
}

// Packs fields MSB first.
struct Bits {
    std::vector<uint8_t> bytes;
    uint64_t n = 0;
    Bits& put(uint32_t v, uint32_t width) {
        for (uint32_t i = width; i-- > 0;) {
            if (n % 8 == 0) bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((v >> i) & 1u) << (7 - n % 8));
            ++n;
        }
        return *this;
    }
};

TEST(TextureCompressed, PacketKindsDecode) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.texture_state().pip_palette[3] = 0x7F0A0B0Cu;
    // Literal RGB555 source 0; source 1 a fill format; source 2 indexed I4;
    // source 3 no colour (constant colour 3).
    Comp c;
    c.count = 20;
    c.ldw = 80u << 16;  // 5 texels of 16 bits per row -> 5 x 4
    c.src01 = 0x1405 | (0x0100u << 16);
    c.src23 = 0x0404 | (0x0200u << 16);
    c.const1 = 0x7F000003u;  // fill position 3
    c.const3 = 0xFF445566u;
    c.pip = 0x0200;
    Bits b;
    b.put(0x21, 8).put(0x7C00, 15).put(0x001F, 15);            // read each: two texels
    b.put(0x02, 8).put(0x03E0, 15);                            // repeat one texel three times
    b.put(0x40 | 4, 8);                                        // fill 5 from const1's position
    b.put(0x80 | 0x20 | 1, 8).put(3, 4).put(0, 4);             // indexed source: two indices
    b.put(0xC0 | 1, 8).put(1, 1);                              // SSB-only source, repeated twice
    b.put(0x1F, 8).put(0x7FFF, 15);                            // 32 asked, 6 remain: cut
    CltMemorySnapshot snap;
    b.bytes.resize(b.bytes.size() + 4, 0);
    add_bytes(snap, kSrc, b.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    ASSERT_EQ(be.uploads.size(), 1u);
    const auto& px = be.uploads[0].rgba;
    ASSERT_EQ(px.size(), 20u);
    EXPECT_EQ(be.uploads[0].w, 5);
    EXPECT_EQ(px[0], RGBA(255, 0, 0, 0));          // constant 0 alpha/SSB: 0
    EXPECT_EQ(px[1], RGBA(0, 0, 255, 0));
    for (int i = 2; i < 5; ++i) EXPECT_EQ(px[i], RGBA(0, 255, 0, 0)) << i;
    for (int i = 5; i < 10; ++i) EXPECT_EQ(px[i], RGBA(0x0A, 0x0B, 0x0C, 255)) << i;  // fill: entry 3
    EXPECT_EQ(px[10], RGBA(0x0A, 0x0B, 0x0C, 255));  // index 3 through the palette
    EXPECT_EQ(px[11], RGBA(0, 0, 0, 0));              // index 0: zero entry
    // SSB-only source: constant 3's colour and alpha, the read SSB.
    EXPECT_EQ(px[12], RGBA(0x44, 0x55, 0x66, 255));
    EXPECT_EQ(px[13], RGBA(0x44, 0x55, 0x66, 255));
    for (int i = 14; i < 20; ++i) EXPECT_EQ(px[i], RGBA(255, 255, 255, 0)) << i;
    const auto& cur = in.textures().current;
    EXPECT_EQ(cur.source_kind, 2);
    EXPECT_EQ(cur.ssb_mask_bytes[12], 1);
    EXPECT_EQ(cur.tram_size, (20u * 16 + 7) / 8);
    EXPECT_FALSE(cur.palette_record_valid);
}

// 8192 texels of one header and one RGB555 texel each (23 bits) run past the
// (8192 + 2048) x 2 hashed bytes: such a decode stays out of the cache, so a
// change late in the stream shows.
TEST(TextureCompressed, StreamPastTheHashedBytesIsNotCached) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    Comp c;
    c.count = 8192;
    c.ldw = (64u * 16) << 16;  // 64 x 128
    Bits b;
    for (uint32_t t = 0; t < 8192; ++t) b.put(0x00, 8).put(t & 0x7FFF, 15);
    ASSERT_GT(b.bytes.size(), (8192u + 2048) * 2);
    CltMemorySnapshot first, second;
    add_bytes(first, kSrc, b.bytes);
    b.bytes.back() ^= 0xFE;
    add_bytes(second, kSrc, b.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &first, c, &why)) << (why ? why : "");
    EXPECT_EQ(in.texture_state().load_decode_cache.size(), 0u);
    ASSERT_TRUE(load_comp(in, &second, c, &why)) << (why ? why : "");
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_NE(be.uploads[0].rgba.back(), be.uploads[1].rgba.back());
}

// The same stream under the same registers is decoded once and served from
// the cache with the same texels; the same bytes read by another format of
// source 2 are decoded anew.
TEST(TextureCompressed, RepeatedStreamComesFromTheDecodeCacheKeyedBySourceFormats) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.texture_state().pip_palette[15] = 0x7F0A0B0Cu;
    Comp c;
    c.pip = 0x0200;
    c.src23 = 0x1405;  // source 2: literal RGB555
    Bits b;
    b.put(0x80 | 4, 8).put(0x7C00, 15);  // source 2, one texel repeated five times
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, b.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    EXPECT_EQ(in.texture_state().load_decode_cache.size(), 1u);
    c.src23 = 0x0404;  // source 2: 4-bit index, the top bits of the same field
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    EXPECT_EQ(in.texture_state().load_decode_cache.size(), 2u);
    ASSERT_EQ(be.uploads.size(), 3u);
    const std::vector<uint32_t> red(5, RGBA(255, 0, 0, 0)), entry(5, RGBA(0x0A, 0x0B, 0x0C, 255));
    EXPECT_EQ(be.uploads[0].rgba, red);
    EXPECT_EQ(be.uploads[1].rgba, red);
    EXPECT_EQ(be.uploads[1].hash, rgba_content_hash(red));
    EXPECT_EQ(be.uploads[2].rgba, entry);
    // The same for source 0, whose format is the first source word's.
    Bits b0;
    b0.put(0x00 | 4, 8).put(0x7C00, 15);
    CltMemorySnapshot snap0;
    add_bytes(snap0, kSrc, b0.bytes);
    for (const uint32_t src01 : {0x1405u, 0x0404u}) {
        c.src01 = src01;
        ASSERT_TRUE(load_comp(in, &snap0, c, &why)) << (why ? why : "");
    }
    EXPECT_EQ(in.texture_state().load_decode_cache.size(), 4u);
    ASSERT_EQ(be.uploads.size(), 5u);
    EXPECT_EQ(be.uploads[3].rgba, red);
    EXPECT_EQ(be.uploads[4].rgba, entry);
}

TEST(TextureCompressed, HeaderCountsAndFill) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    // Header 0x24 reads five texels; header 0x04 reads one and repeats it.
    Comp c;
    Bits each;
    each.put(0x24, 8);
    for (int i = 0; i < 5; ++i) each.put(static_cast<uint32_t>(i + 1), 15);
    Bits rep;
    rep.put(0x04, 8).put(0x7FFF, 15);
    CltMemorySnapshot s1, s2;
    add_bytes(s1, kSrc, each.bytes);
    add_bytes(s2, kSrc, rep.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &s1, c, &why));
    EXPECT_EQ(be.uploads.back().rgba[4], RGBA(0, 0, replicate_msb(5, 5), 0));
    ASSERT_TRUE(load_comp(in, &s2, c, &why));
    EXPECT_EQ(be.uploads.back().rgba, std::vector<uint32_t>(5, RGBA(255, 255, 255, 0)));
    // Fill packets: 0x7F fills 64 from source 1; 0x40 fills one.
    Comp f;
    f.exp = 0x1605;
    f.count = 65;
    f.ldw = 16u << 16;
    f.src01 = 0x1405 | (0x0100u << 16);
    f.const1 = 0x00000007u;
    in.texture_state().pip_palette[7] = 0x80112233u;
    CltMemorySnapshot s3;
    add_bytes(s3, kSrc, {0x7F, 0x40});
    ASSERT_TRUE(load_comp(in, &s3, f, &why)) << (why ? why : "");
    EXPECT_EQ(be.uploads.back().h, 65);
    // The destination has an SSB bit: the constant's SSB (0), else the entry's.
    EXPECT_EQ(be.uploads.back().rgba, std::vector<uint32_t>(65, RGBA(0x11, 0x22, 0x33, 0)));
    EXPECT_EQ(in.textures().current.has_ssb_mask, false);
}

// Eight bits is the widest field a source format may give: source 0 an
// 8-bit alpha over RGB555, source 1 an 8-bit alpha over 8-bit literal RGB.
TEST(TextureCompressed, EightBitSourceFieldsDecode) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    Comp c;
    c.exp = 0x1C85;  // literal RGB555 with an 8-bit alpha: 23 bits a texel
    c.count = 2;
    c.ldw = 46u << 16;
    c.src01 = 0x1C85 | (0x1C88u << 16);
    Bits b;
    b.put(0x00, 8).put(0x5A, 8).put(0x7C00, 15);
    b.put(0x40, 8).put(0xC3, 8).put(0x12, 8).put(0x34, 8).put(0x56, 8);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, b.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0].rgba, (std::vector<uint32_t>{RGBA(255, 0, 0, 0x5A), RGBA(0x12, 0x34, 0x56, 0xC3)}));
}

// An indexed load keeps the PIP control and offset it was coloured with, so
// a draw under the same palette state serves the loaded cel as it is; a
// changed offset re-colours it.
TEST(TextureCompressed, IndexedLoadKeepsItsPaletteRecord) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    auto& pal = in.texture_state().pip_palette;
    pal[0x15] = 0x7F102030u;
    pal[0x25] = 0x7F405060u;
    Comp c;
    c.exp = 0x0408;
    c.count = 1;
    c.ldw = 8u << 16;
    c.src01 = 0x0408;
    c.pip = 0x1200 | 0x10;  // colour and alpha from the entry, offset 0x10
    c.const1 = 0x7F123456u;  // kept with the record: no refresh for it either
    Bits b;
    b.put(0x00, 8).put(5, 8);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, b.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0].rgba[0], RGBA(0x10, 0x20, 0x30, 255));
    const auto& cur = in.textures().current;
    EXPECT_TRUE(cur.palette_record_valid);
    EXPECT_EQ(cur.palette_pip_control, 0x1210u);
    EXPECT_EQ(cur.palette_pip_offset, 0x10u);
    EXPECT_EQ(cur.palette_const1, 0x7F123456u);
    const uint32_t cel = cur.cel;
    ASSERT_EQ(in.texture_for_draw(kDst), &in.textures().current);
    EXPECT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(in.textures().current.cel, cel);
    set_registers(in, {{TXTPIPCNTL, 0x1200 | 0x20}});
    ASSERT_EQ(in.texture_for_draw(kDst), &in.textures().current);
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[1].rgba[0], RGBA(0x40, 0x50, 0x60, 255));
}

// An indexed destination with a 4-bit alpha: a source that reads an alpha
// gives that alpha to the texel, a colour source without one gives it 255,
// not its constant's alpha, whatever the constant says.
TEST(TextureCompressed, IndexedTexelAlphaFromTheSourceOrOpaque) {
    struct Case {
        uint32_t src_format;
        uint8_t alpha;
    };
    const Case cases[] = {{0x0C48, 0xAA}, {0x0408, 0xFF}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.src_format);
        TexturePixelBackend be;
        GuestCltInterpreter in(&be);
        in.texture_state().pip_palette[5] = 0x00102030u;
        in.texture_state().pip_palette[6] = 0x00405060u;
        Comp c;
        c.exp = 0x0C48;  // 8-bit index with a 4-bit alpha: 12 bits a texel
        c.count = 2;
        c.ldw = 24u << 16;
        c.src01 = k.src_format;
        c.pip = 0x0A00;  // colour from the entry, alpha from the texel
        Bits b;
        b.put(0x20 | 1, 8);
        for (uint32_t index : {5u, 6u}) {
            if (k.src_format & 0x0800u) b.put(0xA, 4);
            b.put(index, 8);
        }
        CltMemorySnapshot snap;
        add_bytes(snap, kSrc, b.bytes);
        const char* why = nullptr;
        ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
        ASSERT_EQ(be.uploads.size(), 1u);
        EXPECT_EQ(be.uploads[0].rgba,
                  (std::vector<uint32_t>{RGBA(0x10, 0x20, 0x30, k.alpha), RGBA(0x40, 0x50, 0x60, k.alpha)}));
        const auto& cur = in.textures().current;
        EXPECT_EQ(cur.palette_indices, (std::vector<uint8_t>{5, 6}));
        EXPECT_EQ(cur.palette_alpha, std::vector<uint8_t>(2, k.alpha));
    }
}

// An indexed destination with SSB takes each texel's selector from the
// source's SSB bit; a colour source without one gives 0, not its constant's.
TEST(TextureCompressed, IndexedTexelSelectorFromTheSourceOrClear) {
    struct Case {
        uint32_t src_format;
        uint8_t selector;
        uint32_t pip = 0x0200;
    };
    // Colour source 1 leaves the texels unresolved until a draw: they carry
    // no SSB mask yet.
    const Case cases[] = {{0x0607, 1}, {0x0407, 0}, {0x0607, 1, 0x0100}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.src_format);
        TexturePixelBackend be;
        GuestCltInterpreter in(&be);
        Comp c;
        c.exp = 0x0607;  // 7-bit index with SSB: 8 bits a texel
        c.count = 2;
        c.ldw = 16u << 16;
        c.src01 = k.src_format;
        c.const0 = 0x80000000u;  // the constant's SSB set
        c.pip = k.pip;
        Bits b;
        b.put(0x20 | 1, 8);
        for (uint32_t index : {5u, 6u}) {
            if (k.src_format & 0x0200u) b.put(1, 1);
            b.put(index, 7);
        }
        CltMemorySnapshot snap;
        add_bytes(snap, kSrc, b.bytes);
        const char* why = nullptr;
        ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
        const auto& cur = in.textures().current;
        EXPECT_EQ(cur.palette_indices, (std::vector<uint8_t>{5, 6}));
        EXPECT_EQ(cur.palette_selectors, std::vector<uint8_t>(2, k.selector));
        if (k.pip == 0x0100) {
            EXPECT_FALSE(cur.has_ssb_mask);
        }
    }
}

TEST(TextureCompressed, EveryFailureReason) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    Bits ok;
    ok.put(0x04, 8).put(0x7FFF, 15);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, ok.bytes);
    struct Case {
        const char* reason;
        Comp c;
        bool use_snap;
    };
    auto mk = [](auto f) {
        Comp c;
        f(c);
        return c;
    };
    const Case cases[] = {
        {"shape", mk([](Comp& c) { c.count = 0; }), true},
        {"shape", mk([](Comp& c) { c.ldw = 0xFFFF; }), true},
        {"shape", mk([](Comp& c) { c.exp = 0x0400; }), true},
        {"format", mk([](Comp& c) { c.exp = 0x1205; }), true},
        {"format", mk([](Comp& c) { c.exp = 0x1505; }), true},
        {"format", mk([](Comp& c) { c.exp = 0x0409; }), true},
        {"format", mk([](Comp& c) { c.exp = 0x0C98; }), true},  // nine alpha bits
        {"width-mismatch", mk([](Comp& c) { c.ldw = 81u << 16; }), true},
        {"width-mismatch", mk([](Comp& c) { c.ldw = 1u << 16; }), true},  // one-bit rows are a shape
        {"width-mismatch", mk([](Comp& c) { c.count = 6; }), true},
        {"dims", mk([](Comp& c) { c.count = 2049, c.ldw = 16u << 16; }), true},
        {"src-missing", Comp{}, false},
        {"src-format", mk([](Comp& c) { c.src23 = 9u << 16; }), true},
        {"src-format", mk([](Comp& c) { c.src01 = 0x1405 | (0x0090u << 16); }), true},
        {"pip-control", mk([](Comp& c) { c.pip = 0x0300; }), true},
        {"bitstream", mk([](Comp& c) { c.count = 10, c.ldw = 160u << 16; }), true},
        {"indexed-src-literal", mk([](Comp& c) { c.exp = 0x0408, c.count = 5, c.ldw = 40u << 16; }), true},
        {"indexed-src-literal", mk([](Comp& c) { c.exp = 0x0408, c.count = 5, c.ldw = 40u << 16, c.src01 = 0x1505; }),
         true},  // a run of the source's constant
        {"cel", Comp{}, true},
    };
    for (const auto& k : cases) {
        be.refuse = std::string(k.reason) == "cel";
        const char* why = nullptr;
        EXPECT_FALSE(load_comp(in, k.use_snap ? &snap : nullptr, k.c, &why)) << k.reason;
        EXPECT_STREQ(why ? why : "(none)", k.reason);
    }
    be.refuse = false;
    EXPECT_EQ(in.textures().current.cel, 0u);
    // "pip-select": only a palette entry outside the palette can fail a valid
    // control word, so shrink the palette.
    in.texture_state().pip_palette.resize(2);
    Bits idx;
    idx.put(0x00, 8).put(5, 8);
    CltMemorySnapshot s2;
    add_bytes(s2, kSrc, idx.bytes);
    Comp c;
    c.exp = 0x0408;
    c.count = 1;
    c.ldw = 8u << 16;
    c.src01 = 0x0408;
    c.pip = 0x0200;
    const char* why = nullptr;
    EXPECT_FALSE(load_comp(in, &s2, c, &why));
    EXPECT_STREQ(why, "pip-select");
    // A stream one bit short of the last texel: header 0x28 reads nine 1-bit
    // texels (17 bits in all); two bytes hold 16.
    Comp ssb_only;
    ssb_only.count = 9;
    ssb_only.ldw = 16u << 16;
    ssb_only.src01 = 0x0200;
    CltMemorySnapshot s3, s4;
    add_bytes(s3, kSrc, {0x28, 0xFF});
    add_bytes(s4, kSrc, {0x28, 0xFF, 0x80});
    EXPECT_FALSE(load_comp(in, &s3, ssb_only, &why));
    EXPECT_STREQ(why, "bitstream");
    EXPECT_TRUE(load_comp(in, &s4, ssb_only, &why));
    EXPECT_EQ(in.textures().current.ssb_mask_bytes, std::vector<uint8_t>(9, 1));
}

// The game's watched texture (source 0x6eb468, 14732 texels) loaded
// compressed: the decode and decoded lines, and the trace fields of the
// texture, with the trace switch on; other loads stay quiet.
constexpr uint32_t kWatchedSrc = 0x6eb468, kWatchedCount = 14732;

std::vector<uint8_t> watched_stream() {
    Bits b;
    for (uint32_t t = 0; t < (kWatchedCount + 31) / 32; ++t) b.put(0x1F, 8).put((t * 331u) & 0x7FFF, 15);
    return b.bytes;
}

// The stream's texels: runs of 32 of one literal colour, SSB 0.
std::vector<uint32_t> watched_texels() {
    std::vector<uint32_t> rgba;
    for (uint32_t t = 0; rgba.size() < kWatchedCount; ++t) {
        const uint32_t w = (t * 331u) & 0x7FFF;
        const uint32_t r = replicate_msb(5, (w >> 10) & 31), g = replicate_msb(5, (w >> 5) & 31),
                       b = replicate_msb(5, w & 31);
        for (int i = 0; i < 32 && rgba.size() < kWatchedCount; ++i) rgba.push_back(RGBA(r, g, b, 0));
    }
    return rgba;
}

// The watched texture as 8-bit indices: runs of 32 of one index.
std::vector<uint8_t> watched_index_stream() {
    Bits b;
    for (uint32_t t = 0; t < (kWatchedCount + 31) / 32; ++t) b.put(0x1F, 8).put(t & 0xFF, 8);
    return b.bytes;
}

bool load_watched(GuestCltInterpreter& in, const CltMemorySnapshot* snap, uint32_t count, uint32_t exptype = 0x1605,
                  uint32_t pip = 0, uint32_t src01 = 0x1405, uint32_t row_bits = 116u * 16) {
    set_registers(in, {{TXTLDCNTL, 0x400}, {TXTEXPTYPE, exptype}, {TXTPIPCNTL, pip}, {TXTLODBASE0, kDst},
                       {TXTLDSRCADDR, kWatchedSrc}, {TXTCOUNT, count}, {TXTUVMAX, row_bits << 16},
                       {TXTREG6434, src01}});
    const char* why = nullptr;
    return in.load_compressed_texture(snap, &why);
}

TEST(TextureCompressedChild, DISABLED_WatchedTexture) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    const std::vector<uint8_t> bytes = watched_stream();
    add_bytes(snap, kWatchedSrc, bytes);
    ASSERT_TRUE(load_watched(in, &snap, kWatchedCount));
    const auto& cur = in.textures().current;
    const bool traced = std::getenv("M2_CONFIG_TEXTURE_TRACE") != nullptr;
    EXPECT_EQ(cur.source_address, traced ? kWatchedSrc : 0u);
    if (traced) {
        EXPECT_EQ(cur.source_span, (kWatchedCount + 2048) * 2);
        EXPECT_EQ(cur.trace_available, bytes.size());
        EXPECT_EQ(cur.source_checksum, fnv1a32(bytes.data(), bytes.size()));
        ASSERT_EQ(cur.trace_sample_len, 16);
        EXPECT_TRUE(std::equal(cur.trace_sample, cur.trace_sample + 16, bytes.begin()));
        ASSERT_EQ(be.uploads.size(), 1u);
        EXPECT_EQ(be.uploads[0].rgba, watched_texels());
        EXPECT_EQ(cur.decoded_checksum, fnv1a32(be.uploads[0].rgba.data(), be.uploads[0].rgba.size() * 4));
        EXPECT_TRUE(cur.decoded_valid);
    }
    // One texel short of the watched count is not followed.
    std::fprintf(stderr, "[test] shorter load\n");
    ASSERT_TRUE(load_watched(in, &snap, kWatchedCount - 116));
    // The same 16 bits a texel as eight of colour and eight of alpha, without
    // SSB or literal flag: the line's format fields follow the expansion format.
    std::fprintf(stderr, "[test] alpha load\n");
    load_watched(in, &snap, kWatchedCount, 0x0C88);
    // As indices under colour source 1: kept as indices, not materialised.
    std::fprintf(stderr, "[test] index load\n");
    CltMemorySnapshot indices;
    add_bytes(indices, kWatchedSrc, watched_index_stream());
    const size_t uploads = be.uploads.size();
    EXPECT_TRUE(load_watched(in, &indices, kWatchedCount, 0x0408, 0x0100, 0x0408, 116u * 8));
    EXPECT_EQ(be.uploads.size(), uploads);
}

TEST(TextureCompressedProcess, WatchedTextureLinesAndTraceFields) {
    auto run = run_child_test("TextureCompressedChild.DISABLED_WatchedTexture", {{"M2_CONFIG_TEXTURE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> bytes = watched_stream();
    const std::vector<uint32_t> rgba = watched_texels();
    char decode[512], decoded[256];
    std::snprintf(decode, sizeof decode,
                  "[config-texture] stage=decode source=0x6eb468 source_span=0x8318 available=%#zx hash_bytes=%#zx "
                  "source_hash=%08x count=0x398c ld_width=0x7400000 ld_cntl=0x400 exp=0x1605 "
                  "fmt=(c5,a0,ssb1,color1,alpha0,lit1) width=116 height=127 output_bits=16",
                  bytes.size(), bytes.size(), fnv1a32(bytes.data(), bytes.size()));
    std::snprintf(decoded, sizeof decoded,
                  "[config-texture] stage=decoded source=0x6eb468 decoded_rgba_hash=%08x pixels=14732 width=116 "
                  "height=127 materialized=1",
                  fnv1a32(rgba.data(), rgba.size() * 4));
    // The alpha load names its own format; its literal source decodes
    // to the same texels.
    std::string decode_alpha = decode;
    decode_alpha.replace(decode_alpha.find("exp=0x1605"), std::string::npos,
                         "exp=0xc88 fmt=(c8,a8,ssb0,color1,alpha1,lit0) width=116 height=127 output_bits=16");
    // The index load's texels are left unresolved: zero words, not materialised.
    const std::vector<uint8_t> index_bytes = watched_index_stream();
    char decode_index[512], decoded_index[256];
    std::snprintf(decode_index, sizeof decode_index,
                  "[config-texture] stage=decode source=0x6eb468 source_span=0x8318 available=%#zx hash_bytes=%#zx "
                  "source_hash=%08x count=0x398c ld_width=0x3a00000 ld_cntl=0x400 exp=0x408 "
                  "fmt=(c8,a0,ssb0,color1,alpha0,lit0) width=116 height=127 output_bits=8",
                  index_bytes.size(), index_bytes.size(), fnv1a32(index_bytes.data(), index_bytes.size()));
    const std::vector<uint8_t> zeros(rgba.size() * 4, 0);
    std::snprintf(decoded_index, sizeof decoded_index,
                  "[config-texture] stage=decoded source=0x6eb468 decoded_rgba_hash=%08x pixels=14732 width=116 "
                  "height=127 materialized=0",
                  fnv1a32(zeros.data(), zeros.size()));
    const auto lines = lines_with(run.err, "[config-texture]");
    EXPECT_EQ(lines, (std::vector<std::string>{decode, decoded, decode_alpha, decoded, decode_index, decoded_index}))
        << run.err;
    const auto quiet = run_child_test("TextureCompressedChild.DISABLED_WatchedTexture", {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(lines_with(quiet.err, "[config-texture]").empty()) << quiet.err;
}

// The decoded line hashes a byte copy of the texels; under glibc's checking
// allocator a write past that copy's end aborts the child when it is freed.
// Under AddressSanitizer the child's own checks see such a write, and the
// checking allocator cannot be loaded ahead of the sanitizer's runtime.
TEST(TextureCompressedProcess, WatchedTextureTraceWritesNoBytePastItsCopy) {
#if defined(__SANITIZE_ADDRESS__)
    auto run = run_child_test("TextureCompressedChild.DISABLED_WatchedTexture", {{"M2_CONFIG_TEXTURE_TRACE", "1"}});
#else
    const char* checker = nullptr;
    for (const char* path :
         {"/lib/x86_64-linux-gnu/libc_malloc_debug.so.0", "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0",
          "/lib64/libc_malloc_debug.so.0", "/usr/lib64/libc_malloc_debug.so.0"})
        if (access(path, R_OK) == 0) {
            checker = path;
            break;
        }
    if (!checker) GTEST_SKIP() << "no glibc checking allocator here";
    auto run = run_child_test("TextureCompressedChild.DISABLED_WatchedTexture",
                              {{"M2_CONFIG_TEXTURE_TRACE", "1"}, {"LD_PRELOAD", checker}, {"MALLOC_CHECK_", "3"}});
#endif
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[config-texture] stage=decoded ").size(), 3u) << run.err;
}

TEST(TextureCompressed, IndexedDestinationsAndWidthRules) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.texture_state().pip_palette[9] = 0x7F010203u;
    in.texture_state().pip_generation = 3;
    // count 100, 160 bits per row, I8: 20 x 5.
    Comp c;
    c.exp = 0x0408;
    c.count = 100;
    c.ldw = 160u << 16;
    c.src01 = 0x0408;
    c.pip = 0x0200;
    Bits b;
    b.put(0x1F, 8).put(9, 8).put(0x1F, 8).put(9, 8).put(0x1F, 8).put(9, 8).put(0x03, 8).put(9, 8);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, b.bytes);
    const char* why = nullptr;
    ASSERT_TRUE(load_comp(in, &snap, c, &why)) << (why ? why : "");
    EXPECT_EQ(be.uploads.back().w, 20);
    EXPECT_EQ(be.uploads.back().h, 5);
    EXPECT_EQ(be.uploads.back().rgba[99], RGBA(1, 2, 3, 0));  // alpha of constant 0 (no alpha bit)
    const auto& cur = in.textures().current;
    EXPECT_TRUE(cur.palette_record_valid);
    EXPECT_EQ(cur.palette_pip_control, 0x200u);
    EXPECT_EQ(cur.palette_indices, std::vector<uint8_t>(100, 9));
    EXPECT_EQ(cur.palette_selectors, std::vector<uint8_t>(100, 0));  // no SSB in the format
    // The record names the palette it was resolved with.
    EXPECT_EQ(cur.palette_pip_hash, in.texture_state().pip_hash);
    EXPECT_EQ(cur.palette_generation, 3u);
    c.count = 101;
    EXPECT_FALSE(load_comp(in, &snap, c, &why));
    EXPECT_STREQ(why, "width-mismatch");
    // Colour source 1: not materialised, cel 0, control word all ones.
    const size_t uploads = be.uploads.size();
    c.count = 100;
    c.pip = 0x0100;
    ASSERT_TRUE(load_comp(in, &snap, c, &why));
    EXPECT_EQ(be.uploads.size(), uploads);
    EXPECT_EQ(in.textures().current.cel, 0u);
    EXPECT_EQ(in.textures().current.palette_pip_control, 0xFFFFFFFFu);
    EXPECT_EQ(in.textures().current.palette_indices.size(), 100u);
}

// Rows staged raw by a texel load keep their shape on the texture drawn with
// them: a draw under another format decodes those rows again, as many as
// were loaded.
TEST(TextureLoad, StagedRowsAreDecodedAgainForAnotherFormat) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(4096, 0x5A));
    // Three RGB555 rows of 40 bits: no whole texels, so staged raw.
    ASSERT_TRUE(load_uncomp(in, &snap, 0x1605, 3, (40 << 16) | 48));
    ASSERT_TRUE(in.texture_state().linear_rows_valid);
    // Drawn as 8-bit indices: five texels by three rows.
    set_registers(in, {{TXTEXPTYPE, 0x0408}, {TXTPIPCNTL, 0x1200}});
    ASSERT_TRUE(in.materialize_mmdma_texture_impl(true, nullptr));
    // The staged rows now belong to the texture alone.
    EXPECT_FALSE(in.texture_state().linear_rows_valid);
    EXPECT_EQ(in.texture_state().linear_row_bits, 0u);
    EXPECT_EQ(in.texture_state().linear_rows, 0u);
    GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    const unsigned own = t->cel;
    EXPECT_EQ(be.uploads.back().w, 5);
    EXPECT_EQ(be.uploads.back().h, 3);
    // The same rows read as 4-bit indices: ten texels wide, still three rows.
    set_registers(in, {{TXTEXPTYPE, 0x0404}});
    const CltServedTexture s = in.serve_for_draw(t, kDst, false);
    EXPECT_TRUE(s.redecoded);
    EXPECT_FALSE(s.redecode_failed);
    EXPECT_NE(s.cel, own);
    EXPECT_EQ(s.width, 10);
    EXPECT_EQ(s.height, 3);
}

// Staged rows may hold up to 2^25 bits: 1024 rows of 4096 bytes are staged,
// one row more is refused though the snapshot holds it.
TEST(TextureLoad, StagedRowsUpToTheirLimit) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(1025u * 4096u, 0x5A));
    const uint32_t row = (0x8000u << 16) | 0x8000u;  // 32768 bits a row, no whole 3-bit texels
    ASSERT_TRUE(load_uncomp(in, &snap, 0x0403, 1024, row, 0x1200));
    EXPECT_TRUE(in.texture_state().mmdma_pending);
    EXPECT_EQ(in.texture_state().mmdma_blob.size(), 1024u * 4096u);
    EXPECT_EQ(in.texture_state().linear_rows, 1024u);
    GuestCltInterpreter other(&be);
    EXPECT_FALSE(load_uncomp(other, &snap, 0x0403, 1025, row, 0x1200));
    EXPECT_FALSE(other.texture_state().mmdma_pending);
}

// A texel load's palette colours are refreshed only under the format it was
// loaded with: under another one the texture is left for its variant.
TEST(TextureLoad, PaletteRefreshWaitsForTheTexelLoadsOwnFormat) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.texture_state().pip_palette[1] = 0x7F0000FFu;
    in.texture_state().pip_palette[2] = 0x7F00FF00u;
    CltMemorySnapshot snap;
    add_bytes(snap, kSrc, std::vector<uint8_t>(64, 0x01));
    ASSERT_TRUE(load_uncomp(in, &snap, 0x0408, 4, (32 << 16) | 32, 0x1200));
    GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->armed_by_texel_load);
    const size_t uploads = be.uploads.size();
    const unsigned cel = t->cel;
    // Palette offset 1: index 1 now reads entry 2.
    set_registers(in, {{TXTEXPTYPE, 0x0404}, {TXTPIPCNTL, 0x1201}});
    ASSERT_EQ(in.texture_for_draw(kDst), t);
    EXPECT_EQ(be.uploads.size(), uploads);
    EXPECT_EQ(t->cel, cel);
    set_registers(in, {{TXTEXPTYPE, 0x0408}});
    ASSERT_EQ(in.texture_for_draw(kDst), t);
    ASSERT_EQ(be.uploads.size(), uploads + 1);
    EXPECT_EQ(be.uploads.back().rgba[0], RGBA(0, 0xFF, 0, 0xFF));
}

// Two texel loads at one address, each drawn under another format: the
// later texture is decoded again from its own rows, not served the earlier
// one's variant.
TEST(TextureLoad, EachTexelLoadKeepsItsOwnVariants) {
    TexturePixelBackend be;
    GuestCltInterpreter in(&be);
    in.texture_state().pip_palette[1] = 0x7F0000FFu;
    in.texture_state().pip_palette[2] = 0x7F00FF00u;
    unsigned earlier = 0;
    for (const uint8_t byte : {0x11, 0x22}) {
        SCOPED_TRACE(byte);
        CltMemorySnapshot snap;
        add_bytes(snap, kSrc, std::vector<uint8_t>(64, byte));
        ASSERT_TRUE(load_uncomp(in, &snap, 0x0408, 4, (32 << 16) | 32, 0x1200));
        GuestCltInterpreter::Texture* t = in.texture_for_draw(kDst);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(t->armed_by_texel_load);
        set_registers(in, {{TXTEXPTYPE, 0x0404}});
        const CltServedTexture s = in.serve_for_draw(t, kDst, false);
        ASSERT_TRUE(s.redecoded);
        EXPECT_NE(s.cel, earlier);
        EXPECT_EQ(be.uploads.back().cel, s.cel);
        EXPECT_EQ(be.uploads.back().rgba[0], byte == 0x11 ? RGBA(0, 0, 0xFF, 0xFF) : RGBA(0, 0xFF, 0, 0xFF));
        earlier = s.cel;
    }
}

}  // namespace
}  // namespace tessel::test
