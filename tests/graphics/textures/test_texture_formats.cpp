// Texel formats, channel widening, PIP words, snapshot look-ups, content
// hashes and the decode caches.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_cache.h"
#include "graphics/textures/texture_formats.h"
#include "graphics/textures/texture_hash.h"
#include "graphics/textures/png_decode.h"
#include "graphics/textures/texture_replacements.h"

namespace tessel::test {
namespace {

TEST(TextureFormats, IndexedAndLiteralPredicates) {
    // The twenty indexed formats, by colour depth, alpha depth and SSB.
    const uint32_t indexed_codes[] = {1, 40, 71, 100, 101, 141, 200, 240, 301, 341,
                                      400, 440, 471, 501, 600, 701, 741, 800, 840, 871};
    int found = 0;
    for (uint32_t c = 0; c <= 15; ++c)
        for (uint32_t a = 0; a <= 15; ++a)
            for (uint32_t ssb = 0; ssb <= 1; ++ssb) {
                const uint32_t exp = c | (a << 4) | (ssb << 9) | (c ? 0x400u : 0) | (a ? 0x800u : 0);
                const bool want = a < 10 && std::find(std::begin(indexed_codes), std::end(indexed_codes),
                                            c * 100 + a * 10 + ssb) != std::end(indexed_codes);
                EXPECT_EQ(is_indexed_tram_format(decode_format(exp)), want) << std::hex << exp;
                found += want;
            }
    EXPECT_EQ(found, 20);
    EXPECT_TRUE(is_indexed_tram_format(decode_format(0x0200)));
    EXPECT_TRUE(is_indexed_tram_format(decode_format(0x0C44)));
    EXPECT_TRUE(is_indexed_tram_format(decode_format(0x0E78)));
    EXPECT_FALSE(is_indexed_tram_format(decode_format(0x0E48)));
    EXPECT_FALSE(is_indexed_tram_format(decode_format(0x0E78 | 0x100)));
    EXPECT_FALSE(is_indexed_tram_format(decode_format(0x0408 | 0x1000)));
    // The colour flag with depth 0, whatever else would make a colourless form.
    for (uint32_t e : {0x0400u, 0x0600u, 0x0C40u, 0x0E70u | 0x200u})
        EXPECT_FALSE(is_indexed_tram_format(decode_format(e))) << std::hex << e;
    EXPECT_FALSE(is_indexed_tram_format(decode_format(0x0444)));  // alpha depth without the alpha flag

    for (uint32_t e : {0x1408u, 0x1608u, 0x1E78u}) EXPECT_TRUE(is_literal_rgb888_format(decode_format(e))) << e;
    for (uint32_t e : {0x1405u, 0x1C78u, 0x1508u, 0x0408u, 0x1418u})
        EXPECT_FALSE(is_literal_rgb888_format(decode_format(e))) << e;
}

TEST(TextureFormats, ReplicateMsb) {
    struct Case {
        uint32_t n, v;
        uint8_t want;
    } cases[] = {{5, 0x1F, 255}, {5, 0x10, 0x84}, {3, 5, 0xB6}, {2, 1, 0x55}, {8, 0x1234, 0x34},
                 {0, 7, 0},      {1, 1, 255},     {1, 0, 0},    {4, 0xA, 0xAA}, {7, 0x7F, 255},
                 {7, 0x40, 0x81}, {6, 0x21, 0x86}, {32, 0xABCDEF12, 0x12}};
    for (const auto& c : cases) EXPECT_EQ(replicate_msb(c.n, c.v), c.want) << c.n << " " << c.v;
}

TEST(TextureFormats, PipWordsAndIndexedTexels) {
    PipColor p = decode_pip(0x80000000u | (0x7Fu << 24) | 0x102030u);
    EXPECT_EQ(p.r, 0x10);
    EXPECT_EQ(p.g, 0x20);
    EXPECT_EQ(p.b, 0x30);
    EXPECT_EQ(p.a, 255);
    EXPECT_EQ(p.ssb, 1);
    p = decode_pip(1u << 24);
    EXPECT_EQ(p.a, 3);
    EXPECT_EQ(p.ssb, 0);

    std::vector<uint32_t> pal(256, 0);
    pal[4] = 0x85112233u;  // SSB, alpha 5, colour 112233
    const PipColor k0 = decode_pip(0x01AABBCCu), k1 = decode_pip(0xFF445566u);
    uint32_t rgba = 0;
    uint8_t ssb = 0;
    // Index 250 with offset 10 reads entry 4: palette colour, alpha and SSB.
    ASSERT_TRUE(materialize_indexed_texel(pal, 0x8000 | 0x1000 | 0x200 | 10, k0, k1, 250, 0x77, 0, rgba, ssb));
    EXPECT_EQ(rgba, pack_rgba(0x11, 0x22, 0x33, 5 * 2 + 1));
    EXPECT_EQ(ssb, 1);
    // Constant colour chosen by the texel SSB; texel alpha and SSB kept.
    ASSERT_TRUE(materialize_indexed_texel(pal, 0x4000 | 0x0800, k0, k1, 0, 0x77, 1, rgba, ssb));
    EXPECT_EQ(rgba, pack_rgba(0x44, 0x55, 0x66, 0x77));
    EXPECT_EQ(ssb, 1);
    ASSERT_TRUE(materialize_indexed_texel(pal, 0, k0, k1, 0, 0x77, 0, rgba, ssb));
    EXPECT_EQ(rgba, pack_rgba(0xAA, 0xBB, 0xCC, 3));
    EXPECT_EQ(ssb, 0);
    // Invalid control words and colour source 1 fail.
    for (uint32_t pip : {0xC000u, 0x0300u, 0x0100u, 0x1800u, 0x10000u})
        EXPECT_FALSE(materialize_indexed_texel(pal, pip, k0, k1, 0, 0, 0, rgba, ssb)) << std::hex << pip;
    // An entry outside a short palette fails.
    std::vector<uint32_t> short_pal(4, 0);
    EXPECT_FALSE(materialize_indexed_texel(short_pal, 0x200, k0, k1, 4, 0, 0, rgba, ssb));
}

TEST(TextureFormats, BitReaderReadsMsbFirst) {
    const uint8_t bytes[] = {0xA5, 0x3C};
    BitReader br{bytes, 2, 0};
    uint32_t v = 99;
    ASSERT_TRUE(br.read(0, v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(br.read(3, v));
    EXPECT_EQ(v, 5u);  // 101
    ASSERT_TRUE(br.read(9, v));
    EXPECT_EQ(v, 0b001010011u);
    EXPECT_EQ(br.bit_pos, 12u);
    EXPECT_FALSE(br.read(5, v));  // 4 bits left
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(br.bit_pos, 12u);
    ASSERT_TRUE(br.read(4, v));
    EXPECT_EQ(v, 0xCu);
    const uint8_t wide[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    BitReader w{wide, 5, 4};
    ASSERT_TRUE(w.read(32, v));
    EXPECT_EQ(v, 0x23456789u);
}

TEST(TextureFormats, FindMemoryRules) {
    CltMemorySnapshot snap;
    auto add = [&](uint32_t at, size_t n, uint64_t hash) {
        CltMemoryRange r;
        r.guest_address = at;
        r.bytes.assign(n, 0);
        for (size_t i = 0; i < n; ++i) r.bytes[i] = static_cast<uint8_t>(at + i);
        r.content_hash = hash;
        snap.ranges.push_back(std::move(r));
    };
    add(0x1000, 0x100, 0x111);
    add(0x0F00, 0x180, 0x222);  // covers 0x0F00..0x107F
    add(0x1040, 0x100, 0x333);  // covers 0x1040..0x113F

    EXPECT_EQ(find_memory(nullptr, 0x1000, 1).data, nullptr);
    CltFoundMemory m = find_memory(&snap, 0x1000, 0x100);
    EXPECT_EQ(m.data, snap.ranges[0].bytes.data());
    EXPECT_EQ(m.available, 0x100u);
    EXPECT_EQ(m.hash, 0x111u);
    EXPECT_EQ(find_memory(&snap, 0x1000, 0x80).hash, 0u);  // first half: no hash
    // Inside several ranges: the one with the most bytes from the address.
    m = find_memory(&snap, 0x1050, 0x10);
    EXPECT_EQ(m.data, snap.ranges[2].bytes.data() + 0x10);
    EXPECT_EQ(m.available, 0xF0u);
    EXPECT_EQ(m.hash, 0u);
    // Starting inside a range and running past every end: nothing.
    m = find_memory(&snap, 0x1100, 0x80);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.available, 0u);
    EXPECT_EQ(find_memory(&snap, 0xFFFFFFF0u, 0x100).data, nullptr);
    // Two ranges ending together give the same bytes from the address: the
    // earlier one is kept.
    add(0x1200, 0x40, 0);
    add(0x11E0, 0x60, 0);
    m = find_memory(&snap, 0x1210, 0x10);
    EXPECT_EQ(m.data, snap.ranges[3].bytes.data() + 0x10);
    EXPECT_EQ(m.available, 0x30u);
}

uint64_t reference_hash(const uint8_t* p, size_t n) {
    // Straightforward restatement for aligned input.
    uint64_t a = kHashSeedA, b = kHashSeedB;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | p[i + k];
        uint64_t& lane = ((i / 8) % 2 == 0) ? a : b;
        lane = (lane ^ w) * kHashPrime;
    }
    for (; i < n; ++i) b = (b ^ p[i]) * kHashPrime;
    const uint64_t r = b + kHashGolden + (a << 6) + (a >> 2);
    return (a ^ r) ? (a ^ r) : 1;
}

TEST(TextureHash, LanesSeedsAndAlignment) {
    EXPECT_EQ(snapshot_content_hash(nullptr, 0), 0x14650fb0739d0383ull);
    // No bytes or no buffer: the seed, without reading anything.
    uint8_t one_byte = 0x5A;
    EXPECT_EQ(snapshot_content_hash(&one_byte, 0), kHashSeedA);
    EXPECT_EQ(snapshot_content_hash(nullptr, 8), kHashSeedA);
    EXPECT_EQ(rgba_content_hash({}), 0x14650fb0739d0383ull);
    EXPECT_EQ(mmdma_blob_hash({}), kHashSeedA);
    EXPECT_EQ(blob_hash_bytes(nullptr, 5), kHashSeedA);

    alignas(8) uint8_t buf[48];
    for (int i = 0; i < 48; ++i) buf[i] = static_cast<uint8_t>(i * 37 + 5);
    for (size_t n : {1u, 4u, 8u, 15u, 16u, 17u, 24u, 40u, 48u})
        EXPECT_EQ(snapshot_content_hash(buf, n), reference_hash(buf, n)) << n;
    // One RGBA word: lane a stays at its seed, lane b takes the four bytes.
    const std::vector<uint32_t> one = {0x44332211u};
    EXPECT_EQ(rgba_content_hash(one), reference_hash(reinterpret_cast<const uint8_t*>(one.data()), 4));
    // Swapping the two words of 16 bytes changes the result.
    alignas(8) uint8_t swapped[16];
    std::memcpy(swapped, buf + 8, 8);
    std::memcpy(swapped + 8, buf, 8);
    EXPECT_NE(snapshot_content_hash(buf, 16), snapshot_content_hash(swapped, 16));
    // Unaligned start: leading bytes go to lane a one at a time, so the result
    // matches a manual fold.
    uint64_t a = kHashSeedA;
    for (int i = 1; i < 8; ++i) a = (a ^ buf[i]) * kHashPrime;
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | buf[8 + k];
    a = (a ^ w) * kHashPrime;
    uint64_t b = kHashSeedB;
    b = (b ^ buf[16]) * kHashPrime;
    const uint64_t r = b + kHashGolden + (a << 6) + (a >> 2);
    EXPECT_EQ(snapshot_content_hash(buf + 1, 16), a ^ r);
    // A short input that ends before the first aligned word: all leading bytes.
    a = kHashSeedA;
    for (int i = 1; i < 4; ++i) a = (a ^ buf[i]) * kHashPrime;
    EXPECT_EQ(snapshot_content_hash(buf + 1, 3), a ^ (kHashSeedB + kHashGolden + (a << 6) + (a >> 2)));

    // Palette and sidecar hashes.
    EXPECT_EQ(pip_palette_hash({}), kHashSeedA);
    uint64_t h = kHashSeedA;
    for (uint8_t x : {0x11, 0x22, 0x33, 0x44}) h = (h ^ x) * kHashPrime;
    EXPECT_EQ(pip_palette_hash({0x44332211u}), h);
    EXPECT_NE(mmdma_sidecar_hash({}, {}, {}), kHashSeedA);
    EXPECT_NE(mmdma_sidecar_hash({1}, {}, {}), mmdma_sidecar_hash({}, {1}, {}));
    EXPECT_NE(mmdma_coarse_sidecar_hash({}), 0u);
    MmdmaLevelSidecars l{2, 1, {1, 2}, {}, {}};
    EXPECT_NE(mmdma_coarse_sidecar_hash({l}), mmdma_coarse_sidecar_hash({}));
    // The sidecar hashes key palette textures: any part of any level (its
    // size included: the same bytes at another width are another picture),
    // where one part ends, and the number of levels each give another key.
    const MmdmaLevelSidecars base{4, 2, {1, 2}, {3}, {4}};
    std::vector<std::vector<MmdmaLevelSidecars>> variants(8, {base});
    variants[1][0].width = 8;
    variants[2][0].height = 4;
    variants[3][0].indices = {1, 3};
    variants[4][0].alpha = {};
    variants[5][0].selectors = {5};
    variants[6].push_back(base);
    variants[7][0].indices = {1};
    variants[7][0].alpha = {2, 3};
    std::vector<uint64_t> keys;
    for (const auto& v : variants) {
        keys.push_back(mmdma_coarse_sidecar_hash(v));
        for (uint64_t k : std::vector<uint64_t>(keys.begin(), keys.end() - 1)) EXPECT_NE(k, keys.back());
    }
    EXPECT_NE(mmdma_sidecar_hash({1}, {2, 3}, {}), mmdma_sidecar_hash({1, 2}, {3}, {}));
    EXPECT_NE(mmdma_sidecar_hash({}, {}, {0}), mmdma_sidecar_hash({}, {}, {}));
    // Each part's length goes in as eight bytes, low byte first: a part of
    // 0x1234 bytes feeds 34 12 00 00 00 00 00 00, its bytes and an 0xFF.
    {
        const std::vector<uint8_t> long_part(0x1234, 7);
        uint64_t want = kHashSeedA;
        for (uint8_t x : {0x34, 0x12, 0, 0, 0, 0, 0, 0}) want = (want ^ x) * kHashPrime;
        for (uint8_t x : long_part) want = (want ^ x) * kHashPrime;
        want = (want ^ 0xFF) * kHashPrime;
        for (int part = 0; part < 2; ++part) {
            for (int i = 0; i < 8; ++i) want = (want ^ 0) * kHashPrime;
            want = (want ^ 0xFF) * kHashPrime;
        }
        EXPECT_EQ(mmdma_sidecar_hash(long_part, {}, {}), want);
    }
    EXPECT_EQ(fnv1a32("a", 1), 0xe40c292cu);
}

// The coarse key of a palette texture's lower levels: the level count, then
// each level's width, height and sidecar hash, each as eight bytes low byte
// first; the key is never 0.
TEST(TextureHash, CoarseSidecarKeyFeedsTheLevelCountThenEachLevel) {
    auto feed64 = [](uint64_t h, uint64_t v) {
        for (int i = 0; i < 8; ++i) h = (h ^ static_cast<uint8_t>(v >> (8 * i))) * kHashPrime;
        return h;
    };
    EXPECT_EQ(mmdma_coarse_sidecar_hash({}), feed64(kHashSeedA, 0));
    const std::vector<MmdmaLevelSidecars> levels = {{4, 2, {1, 2}, {3}, {4}}, {0x123, 1, {5}, {}, {6, 7}}};
    uint64_t want = feed64(kHashSeedA, 2);
    for (const auto& l : levels) {
        want = feed64(want, static_cast<uint32_t>(l.width));
        want = feed64(want, static_cast<uint32_t>(l.height));
        want = feed64(want, mmdma_sidecar_hash(l.indices, l.alpha, l.selectors));
    }
    EXPECT_EQ(mmdma_coarse_sidecar_hash(levels), want);
    // A negative side goes in as its 32-bit pattern, zero-extended.
    const MmdmaLevelSidecars negative{-1, 1, {}, {}, {}};
    EXPECT_EQ(mmdma_coarse_sidecar_hash({negative}),
              feed64(feed64(feed64(feed64(kHashSeedA, 1), 0xFFFFFFFFu), 1), mmdma_sidecar_hash({}, {}, {})));
}

MmdmaDecodeValue value_of(size_t texels, uint32_t fill = 0) {
    MmdmaDecodeValue v;
    v.rgba.assign(texels, fill);
    v.rgba.shrink_to_fit();
    return v;
}

LoadDecodeKey key_of(uint32_t n) {
    LoadDecodeKey k;
    k.src = n;
    return k;
}

TEST(TextureCache, SizeLimitsLruAndReplacement) {
    LoadDecodeCache big(256, 0x4000000);
    big.store(key_of(1), value_of(512 * 512));
    EXPECT_EQ(big.size(), 1u);
    big.store(key_of(2), value_of(513 * 512));
    EXPECT_EQ(big.size(), 1u);
    EXPECT_EQ(big.find(key_of(2)), nullptr);
    // A value that alone exceeds the byte limit is not stored.
    LoadDecodeCache tiny(4, 64);
    tiny.store(key_of(1), value_of(17));
    EXPECT_EQ(tiny.size(), 0u);
    // Byte limit evicts from the front.
    tiny.store(key_of(1), value_of(8));
    tiny.store(key_of(2), value_of(8));
    tiny.store(key_of(3), value_of(8));
    EXPECT_EQ(tiny.size(), 2u);
    EXPECT_EQ(tiny.find(key_of(1)), nullptr);
    EXPECT_EQ(tiny.bytes(), 64u);

    LoadDecodeCache c(256, 0x4000000);
    for (uint32_t i = 0; i < 256; ++i) c.store(key_of(i), value_of(1, i));
    EXPECT_EQ(c.size(), 256u);
    ASSERT_NE(c.find(key_of(0)), nullptr);  // saves the front entry
    c.store(key_of(1000), value_of(1));
    EXPECT_EQ(c.size(), 256u);
    EXPECT_NE(c.find(key_of(0)), nullptr);
    EXPECT_EQ(c.find(key_of(1)), nullptr);
    // Storing under a present key replaces it.
    c.store(key_of(5), value_of(1, 0xABCD));
    EXPECT_EQ(c.size(), 256u);
    ASSERT_NE(c.find(key_of(5)), nullptr);
    EXPECT_EQ(c.find(key_of(5))->rgba[0], 0xABCDu);
    // Keys differ in every field.
    LoadDecodeKey k = key_of(5);
    k.pip_hash = 1;
    EXPECT_EQ(c.find(k), nullptr);
}

TEST(TextureCache, InterpreterStartsWithZeroPalette) {
    GuestCltInterpreter in(nullptr);
    CltTextureState& ts = in.texture_state();
    ASSERT_EQ(ts.pip_palette.size(), 256u);
    EXPECT_EQ(ts.pip_generation, 0u);
    EXPECT_EQ(ts.pip_hash, pip_palette_hash(std::vector<uint32_t>(256, 0)));
}

// No bytes, or none at all, are no PNG data; a single byte is data the
// decoder itself refuses.
TEST(PngDecode, NoBytesAreNoPngData) {
    PngImage image;
    std::string error;
    const uint8_t byte = 0x89;
    EXPECT_FALSE(decode_png_rgba(nullptr, 8, 64, image, error));
    EXPECT_EQ(error, "no PNG data");
    error.clear();
    EXPECT_FALSE(decode_png_rgba(&byte, 0, 64, image, error));
    EXPECT_EQ(error, "no PNG data");
    error.clear();
    EXPECT_FALSE(decode_png_rgba(&byte, 1, 64, image, error));
    EXPECT_NE(error, "no PNG data");
    EXPECT_FALSE(error.empty());
}

// A PNG of w x h opaque pixels of one grey, its image data stored
// uncompressed.
std::vector<uint8_t> grey_png(uint32_t w, uint32_t h, uint8_t grey) {
    auto crc32 = [](const std::vector<uint8_t>& b, size_t from) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = from; i < b.size(); ++i) {
            c ^= b[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    auto be32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        be32(png, static_cast<uint32_t>(data.size()));
        const size_t from = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        be32(png, crc32(png, from));
    };
    std::vector<uint8_t> ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    chunk("IHDR", ihdr);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {grey, grey, grey, 0xFF});
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(65535, raw.size() - at));
        z.insert(z.end(), {static_cast<uint8_t>(at + n == raw.size() ? 1 : 0), static_cast<uint8_t>(n),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    be32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

void write_grey_png(const std::filesystem::path& path, uint32_t w, uint32_t h, uint8_t grey) {
    const std::vector<uint8_t> png = grey_png(w, h, grey);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
}

// An image decodes when neither side exceeds the limit, however thin; a side
// one past it is refused with both sides and the limit named.
TEST(PngDecode, SidesUpToTheLimitDecode) {
    const struct {
        uint32_t w, h;
        int max_side;
        const char* error;  // nullptr: decoded
    } cases[] = {{64, 32, 64, nullptr},
                 {64, 32, 63, "image of 64x32 exceeds 63 pixels a side"},
                 {32, 64, 64, nullptr},
                 {32, 64, 63, "image of 32x64 exceeds 63 pixels a side"},
                 // A single row or column is a whole image.
                 {8, 1, 2048, nullptr},
                 {1, 8, 2048, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " limit " + std::to_string(c.max_side));
        const std::vector<uint8_t> png = grey_png(c.w, c.h, 0x5A);
        PngImage image;
        std::string error;
        const bool ok = decode_png_rgba(png.data(), png.size(), c.max_side, image, error);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(image.rgba.empty());
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(image.width, static_cast<int>(c.w));
        EXPECT_EQ(image.height, static_cast<int>(c.h));
        ASSERT_EQ(image.rgba.size(), size_t{c.w} * c.h * 4u);
        EXPECT_EQ(image.rgba.front(), 0x5A);
        EXPECT_EQ(image.rgba[3], 0xFF);
        EXPECT_EQ(image.rgba.back(), 0xFF);
        EXPECT_EQ(image.rgba[image.rgba.size() - 2], 0x5A);
    }

    // A whole header whose image data is cut short: sized, then refused.
    std::vector<uint8_t> cut = grey_png(4, 4, 0x5A);
    cut.resize(48);
    PngImage image;
    std::string error;
    EXPECT_FALSE(decode_png_rgba(cut.data(), cut.size(), 64, image, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("image of"), std::string::npos) << error;
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.rgba.empty());
}

// Within a budget of two decoded images, a third drops the one used least
// recently: asking for an image again makes it the most recent.
TEST(ReplacementBudget, DropsTheLeastRecentlyUsedImage) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() /
                         ("tessel_lru_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 1; i <= 3; ++i) write_grey_png(dir / (std::to_string(i) + ".png"), 64, 32, static_cast<uint8_t>(40 * i));
    std::ofstream(dir / "manifest.txt") << "64 32 1 1.png\n64 32 2 2.png\n64 32 3 3.png\n";
    TextureReplacements t;
    ::testing::internal::CaptureStderr();
    t.load((dir / "manifest.txt").string().c_str());
    t.set_budget_bytes(2 * 64 * 32 * 4);
    const TextureReplacements::Image* one = t.find(64, 32, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->rgba[0], 0xFF282828u);
    ASSERT_NE(t.find(64, 32, 2), nullptr);
    ASSERT_NE(t.find(64, 32, 1), nullptr);  // 1 is now the more recent
    ASSERT_NE(t.find(64, 32, 3), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(t.entry(64, 32, 1)->image.rgba.empty()) << err;
    EXPECT_TRUE(t.entry(64, 32, 2)->image.rgba.empty());
    EXPECT_FALSE(t.entry(64, 32, 3)->image.rgba.empty());
    EXPECT_EQ(t.resident_bytes(), 2u * 64u * 32u * 4u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::test
