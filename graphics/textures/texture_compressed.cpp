// Compressed texel loads: a packet stream whose packets repeat one texel,
// spell out several, or fill from a constant colour's palette position, each
// packet in one of four source formats.
#include <algorithm>
#include <cstdio>

#include "base/perf.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "graphics/textures/texture_formats.h"
#include "graphics/textures/texture_loads.h"

namespace tessel {

using namespace te;

namespace {

// One of the four formats a packet can pick, with the constant colour that fills in whatever the
// packet does not carry. The three flags are worked out once per load, so the packet loop need not
// test the presence bit and the depth each time.
struct SourceFormat {
    TextureFormat f;
    PipColor k;
    uint32_t k_word = 0;
    bool alpha_field = false;  // has_alpha with a non-zero depth
    bool colour = false;       // has_color with a non-zero depth
    bool literal_colour = false;
};

// Upper bound in bytes on the source range asked for; it takes effect once count exceeds 2095104
// texels.
constexpr uint64_t kMaxCompressedRequest = 4194304;
constexpr uint64_t kWatchedCompressedSpan = 33560;

}  // namespace

// Checks the registers, finds the source bytes, then takes the decoded texels from the cache or
// runs the packet loop. After that it uploads the image and publishes the texture. Every failure
// returns before publish_texture, so a failed load publishes nothing; reason may be null when the
// caller does not want the cause.
bool GuestCltInterpreter::load_compressed_texture(const CltMemorySnapshot* memory, const char** reason) {
    auto fail = [reason](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    const uint32_t ld = reg(TXTLDCNTL), exptype = reg(TXTEXPTYPE), pip = reg(TXTPIPCNTL);
    const uint32_t dst = reg(TXTLODBASE0), src = reg(TXTLDSRCADDR);
    const uint32_t count = reg(TXTCOUNT) & 0xFFFFFFu, ldw = reg(TXTUVMAX);
    const uint32_t src01 = reg(TXTREG6434), src23 = reg(TXTREG6438);
    const TextureFormat ef = decode_format(exptype);

    // Size of one texel in the destination, not in the stream. A literal texel stores three
    // channels, so depth 5 with no alpha and an SSB bit gives 5 * 3 + 1 = 16 bits. The palette
    // form stores a single index of color_depth bits.
    const uint32_t texel_bits =
        (ef.is_literal ? ef.color_depth * 3 : ef.color_depth) + ef.alpha_depth + (ef.has_ssb ? 1 : 0);
    // An ldw below 0x10000 has an empty upper half, which would make the row zero bits long. The
    // zero checks also protect the divisions below.
    if (count == 0 || ldw < 0x10000u || texel_bits == 0) return fail("shape");
    if (!ef.has_color || ef.flag8 || ef.color_depth > 8 || (ef.color_depth == 0 && !ef.is_literal) ||
        ef.alpha_depth > 8)
        return fail("format");
    // The upper half of ldw is the row length in bits. For example, 0x02000000 gives 512 bits,
    // which at 8 bits per texel is a width of 64, and a count of 4096 then gives a height of 64.
    // Rows must hold whole texels, and the count must fill whole rows.
    const uint32_t row_bits = ldw >> 16;
    if (row_bits % texel_bits != 0 || row_bits / texel_bits < 1) return fail("width-mismatch");
    const uint32_t width = row_bits / texel_bits;
    if (count % width != 0) return fail("width-mismatch");
    const uint32_t height = count / width;
    if (width > 2048 || height > 2048) return fail("dims");

    // The stream's real length is known only after decoding, so this is an estimate of two bytes
    // per texel plus 4096 spare. A count of 4096 asks for 12288 bytes.
    const uint64_t requested = std::min<uint64_t>((uint64_t{count} + 2048) * 2, kMaxCompressedRequest);
    CltFoundMemory found = find_memory(memory, src, requested);
    // When the full estimate is not held, any range that covers the first byte will do. The bit
    // reader is then bounded by found.available, and a stream that really is too short fails as
    // "bitstream".
    if (!found.data) found = find_memory(memory, src, 1);
    if (!found.data) return fail("src-missing");

    SourceFormat sf[4];
    for (int i = 0; i < 4; ++i) {
        // Each register packs two formats, the low half first: sources 0 and 1 come from src01, 2
        // and 3 from src23. All four are checked, even those that no packet turns out to use.
        const uint32_t half = ((i < 2 ? src01 : src23) >> (16 * (i & 1))) & 0xFFFFu;
        if ((half & 0xFu) > 8 || ((half >> 4) & 0xFu) > 8) return fail("src-format");
        SourceFormat& s = sf[i];
        s.f = decode_format(half);
        s.k_word = reg(static_cast<uint16_t>(TXTCONST0 + 4 * i));
        s.k = decode_pip(s.k_word);
        // A presence bit with a zero depth puts nothing in the stream, so both are needed before
        // bits are read for the field.
        s.alpha_field = s.f.has_alpha && s.f.alpha_depth != 0;
        s.colour = s.f.has_color && s.f.color_depth != 0;
        s.literal_colour = s.colour && s.f.is_literal;
    }
    if (!pip_control_valid(pip)) return fail("pip-control");

    const bool indexed = is_indexed_tram_format(ef);
    // An indexed destination with 1 in bits 8-10 of the PIP control gets no image now: its texels
    // stay zero, nothing is uploaded, and only the indices and sidecars are kept.
    const bool materialized = !(indexed && ((pip >> 8) & 7u) == 1);
    CltTextureState& ts = tex_;

    const bool watched = src == kWatchedTextureSrc && count == kWatchedTextureCount && config_texture_trace_enabled();
    static uint32_t decode_lines = 0, decoded_lines = 0;
    static bool decode_flag = false, decoded_flag = false;
    if (watched && config_texture_trace_admit("decode", &decode_lines, &decode_flag)) {
        const uint64_t hb = std::min<uint64_t>(found.available, kWatchedCompressedSpan);
        std::fprintf(stderr,
                     "[config-texture] stage=decode source=%#x source_span=%#llx available=%#zx hash_bytes=%#zx "
                     "source_hash=%08x count=%#x ld_width=%#x ld_cntl=%#x exp=%#x "
                     "fmt=(c%u,a%u,ssb%d,color%d,alpha%d,lit%d) width=%u height=%u output_bits=%u\n",
                     src, static_cast<unsigned long long>(kWatchedCompressedSpan),
                     static_cast<size_t>(found.available), static_cast<size_t>(hb), fnv1a32(found.data, hb), count,
                     ldw, ld, exptype, ef.color_depth, ef.alpha_depth, ef.has_ssb ? 1 : 0, 1, ef.has_alpha ? 1 : 0,
                     ef.is_literal ? 1 : 0, width, height, texel_bits);
    }

    // Only bytes actually held can be hashed, so the hashed length may be shorter than the
    // request.
    const uint64_t hashed = std::min(requested, found.available);
    LoadDecodeKey key = load_decode_key(found, hashed, src, ld, count, ldw, exptype, pip);
    // The source format registers decide how the packets are parsed, so the same bytes under other
    // formats must give a different key.
    key.src01 = src01;
    key.src23 = src23;

    MmdmaDecodeValue value;
    if (const MmdmaDecodeValue* hit = find_cached_load_decode(key)) {
        // Copied, because the vectors are moved out of value further down and the cached entry has
        // to stay whole.
        value = *hit;
    } else {
        const std::vector<uint32_t>& pal = ts.pip_palette;
        const PipColor k0 = decode_pip(key.const0), k1 = decode_pip(key.const1);
        value.rgba.reserve(count);
        value.ssb.reserve(count);
        if (indexed) {
            value.indices.reserve(count);
            if (ef.has_alpha) value.load_alpha.reserve(count);
            value.load_selectors.reserve(count);
        }
        BitReader br{found.data, found.available, 0};
        // Appends one texel n times; indexed destinations resolve it first.
        auto emit = [&](uint32_t index, uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint8_t ssb,
                        uint32_t n) -> const char* {
            uint32_t rgba = pack_rgba(r, g, b, a);
            uint8_t mask = ssb ? 1 : 0;
            if (indexed) {
                // The loop below measures its progress by rgba.size(), so a placeholder texel is
                // appended even when no image is being made.
                rgba = 0;
                mask = 0;
                if (materialized && !materialize_indexed_texel(pal, pip, k0, k1, index, a, ssb, rgba, mask))
                    return "pip-select";
                value.indices.insert(value.indices.end(), n, static_cast<uint8_t>(index));
                if (ef.has_alpha) value.load_alpha.insert(value.load_alpha.end(), n, a);
                value.load_selectors.insert(value.load_selectors.end(), n, ssb);
            }
            value.rgba.insert(value.rgba.end(), n, rgba);
            value.ssb.insert(value.ssb.end(), n, mask);
            return nullptr;
        };
        // Each pass handles one packet, starting with an 8-bit header whose top two bits choose
        // the source format. With bit 8 clear in that format, header 0x45 means source 1 and one
        // texel repeated 6 times, while 0x65 sets bit 5 and means 6 texels spelled out.
        while (value.rgba.size() < count) {
            uint32_t header = 0;
            if (!br.read(8, header)) return fail("bitstream");
            const SourceFormat& s = sf[header >> 6];
            // A last packet that runs past the count is cut to what is left, so the image ends
            // with exactly count texels.
            const uint32_t missing = count - static_cast<uint32_t>(value.rgba.size());
            // This form carries no payload. The low six header bits give a run of 1 to 64, and the
            // low byte of the source's constant is the palette position.
            if (s.f.flag8) {
                const uint32_t n = std::min((header & 0x3Fu) + 1, missing);
                const uint32_t pos = s.k_word & 0xFFu;
                if (indexed) {
                    if (s.literal_colour) return fail("indexed-src-literal");
                    const uint8_t ssb = ef.has_ssb ? s.k.ssb : 0;
                    if (const char* why = emit(pos, 0, 0, 0, s.k.a, ssb, n)) return fail(why);
                } else {
                    const PipColor e = decode_pip(pos < pal.size() ? pal[pos] : 0);
                    const uint8_t a = ef.has_alpha ? s.k.a : e.a;
                    const uint8_t ssb = ef.has_ssb ? s.k.ssb : e.ssb;
                    // The result can be ignored here, since emit fails only for indexed
                    // destinations.
                    emit(0, e.r, e.g, e.b, a, ssb, n);
                }
                continue;
            }
            const bool each = (header >> 5) & 1u;
            const uint32_t n = std::min((header & 0x1Fu) + 1, missing);
            const uint32_t reads = each ? n : 1;
            const uint32_t repeat = each ? 1 : n;
            const uint32_t c = s.f.color_depth;
            for (uint32_t t = 0; t < reads; ++t) {
                // Fields are read in stream order: SSB, alpha, then one index or three channels.
                // Changing the order would misread every later bit.
                uint32_t sb = 0, av = 0, v0 = 0, v1 = 0, v2 = 0;
                if (s.f.has_ssb && !br.read(1, sb)) return fail("bitstream");
                if (s.alpha_field && !br.read(s.f.alpha_depth, av)) return fail("bitstream");
                if (s.colour) {
                    if (!br.read(c, v0)) return fail("bitstream");
                    if (s.literal_colour && (!br.read(c, v1) || !br.read(c, v2))) return fail("bitstream");
                }
                uint8_t ssb = s.f.has_ssb ? static_cast<uint8_t>(sb) : s.k.ssb;
                uint8_t a = s.alpha_field ? replicate_msb(s.f.alpha_depth, av) : s.k.a;
                if (!indexed) {
                    uint8_t r = s.k.r, g = s.k.g, b = s.k.b;
                    if (s.literal_colour) {
                        r = replicate_msb(c, v0), g = replicate_msb(c, v1), b = replicate_msb(c, v2);
                    } else if (s.colour) {
                        // The position is the low byte of the PIP control plus the value read,
                        // wrapping at 256: 0xF0 + 0x20 gives 0x10.
                        const PipColor e = decode_pip(pal[((pip & 0xFFu) + v0) & 0xFFu]);
                        r = e.r, g = e.g, b = e.b;
                        // Alpha missing from the stream comes from the source's constant if the
                        // destination has alpha, else from the palette entry. SSB follows the same
                        // rule on the next line.
                        if (!s.alpha_field) a = ef.has_alpha ? s.k.a : e.a;
                        if (!s.f.has_ssb) ssb = ef.has_ssb ? s.k.ssb : e.ssb;
                    }
                    emit(0, r, g, b, a, ssb, repeat);
                } else {
                    if (s.literal_colour) return fail("indexed-src-literal");
                    // The index is kept as read, without the palette offset, which is recorded
                    // separately for the palette record. A source with no colour field gives index
                    // 0.
                    const uint32_t index = s.colour ? v0 : 0;
                    // Without destination alpha, a source that has colour always uses its
                    // constant's alpha, even over alpha read from the stream. With destination
                    // alpha, a source that has colour but no alpha counts as opaque.
                    if (!ef.has_alpha) {
                        if (s.f.has_color) a = s.k.a;
                    } else if (s.f.has_color && !s.f.has_alpha) {
                        a = 255;
                    }
                    if (!ef.has_ssb) ssb = 0;
                    else if (s.f.has_color && !s.f.has_ssb) ssb = 0;
                    if (const char* why = emit(index, 0, 0, 0, a, ssb, repeat)) return fail(why);
                }
            }
        }
        value.rgba_hash = rgba_content_hash(value.rgba);
        if (indexed) value.sidecar_hash = mmdma_sidecar_hash(value.indices, value.load_alpha, value.load_selectors);
        // A stream that ran past the hashed bytes is not identified by the key:
        // keep it out of the cache so that a change there is never missed.
        const uint64_t consumed = (br.bit_pos + 7) / 8;
        // Both sides are in bytes, with the bit position rounded up: 9 bits read count as 2 bytes.
        if (consumed <= hashed) store_cached_load_decode(key, value);
    }
    dump_tex_pixels(static_cast<int>(width), static_cast<int>(height), value.rgba, "comp", exptype);

    uint32_t cel = 0;
    // A zero cel is an error only if an upload was tried. Without a backend, or with the image
    // left unmade, the texture is still published with cel 0.
    if (materialized && backend_) {
        {
            perf::Scope renderer_scope(perf::Phase::renderer_work);
            cel = backend_->cel_upload_rgba_ex_hashed(static_cast<int>(width), static_cast<int>(height),
                                                      value.rgba.data(), false, false, value.rgba_hash);
        }
        if (cel == 0) return fail("cel");
    }
    if (watched && config_texture_trace_admit("decoded", &decoded_lines, &decoded_flag)) {
        std::vector<uint8_t> bytes(value.rgba.size() * 4);
        for (size_t i = 0; i < value.rgba.size(); ++i)
            for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<uint8_t>(value.rgba[i] >> (8 * k));
        std::fprintf(stderr,
                     "[config-texture] stage=decoded source=%#x decoded_rgba_hash=%08x pixels=%zu width=%u "
                     "height=%u materialized=%d\n",
                     src, fnv1a32(bytes.data(), bytes.size()), value.rgba.size(), width, height,
                     materialized ? 1 : 0);
    }
    // This is the decoded size in texture memory, rounded up to whole bytes, not the length of the
    // stream: 100 texels of 5 bits are 500 bits, so 63 bytes.
    const uint64_t size = (uint64_t{count} * texel_bits + 7) >> 3;
    publish_texture(cel, dst, static_cast<uint32_t>(size), static_cast<int32_t>(width), static_cast<int32_t>(height),
                    std::move(value.ssb), 2);
    Texture& cur = textures_.current;
    if (watched)
        fill_texture_trace(cur, src, requested, found.available, found.data,
                           std::min<uint64_t>(found.available, kWatchedCompressedSpan), value.rgba, materialized);
    if (indexed) {
        cur.palette_record_valid = true;
        cur.palette_exptype = exptype;
        // All ones stands in for the control word when no image was made, while the offset below
        // still comes from the real register.
        cur.palette_pip_control = materialized ? pip : 0xFFFFFFFFu;
        cur.palette_pip_offset = pip & 0xFFu;
        cur.palette_generation = ts.pip_generation;
        cur.palette_pip_hash = ts.pip_hash;
        cur.palette_const0 = key.const0;
        cur.palette_const1 = key.const1;
        // A zero hash is taken as not yet computed. This has to run before the vectors are moved
        // into the record just below.
        cur.palette_sidecar_hash = value.sidecar_hash
                                       ? value.sidecar_hash
                                       : mmdma_sidecar_hash(value.indices, value.load_alpha, value.load_selectors);
        cur.palette_indices = std::move(value.indices);
        cur.palette_alpha = std::move(value.load_alpha);
        cur.palette_selectors = std::move(value.load_selectors);
    }
    return true;
}

}  // namespace tessel
