// Texture-load dispatch and the uncompressed texel load: shape checks, direct
// expansion of packed texels into RGBA, raw staging of rows that are decoded
// at the next draw, upload and publishing.
#include "base/perf.h"
#include "graphics/textures/texture_loads.h"

#include <cstdio>
#include <cstring>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "graphics/textures/texture_formats.h"

namespace tessel {

using namespace te;

// Copies the rows back to back, most significant bit first, dropping the leading bit offset and
// the gaps between rows. The caller must have checked that src holds every row, because nothing
// here tests it. Three rows of 12 bits become 36 bits in 5 bytes, with the last 4 bits zero.
std::vector<uint8_t> pack_texel_rows(const uint8_t* src, uint32_t first_bit, uint32_t row_bits, uint32_t stride,
                                     uint32_t rows) {
    const uint64_t total = uint64_t{rows} * row_bits;
    std::vector<uint8_t> out((total + 7) / 8, 0);
    if (rows == 0 || row_bits == 0) return out;
    // Whole-byte rows can be copied directly only if the start, the length and the stride are all
    // multiples of 8 bits.
    if ((row_bits & 7u) == 0 && (stride & 7u) == 0 && (first_bit & 7u) == 0) {
        const size_t row_bytes = row_bits / 8;
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(out.data() + size_t{r} * row_bytes, src + (uint64_t{first_bit} + uint64_t{r} * stride) / 8,
                        row_bytes);
        return out;
    }
    // Bit-granular rows: move up to 32 bits at a time through an accumulator.
    const uint64_t src_bytes = (uint64_t{first_bit} + uint64_t{rows - 1} * stride + row_bits + 7) / 8;
    BitReader br{src, src_bytes, 0};
    uint64_t acc = 0;
    uint32_t acc_bits = 0;
    size_t o = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        br.bit_pos = uint64_t{first_bit} + uint64_t{r} * stride;
        for (uint32_t left = row_bits; left > 0;) {
            const uint32_t take = left < 32 ? left : 32;
            uint32_t v = 0;
            br.read(take, v);
            // At most 7 bits are left over from the previous step, so at most 39 bits of the
            // accumulator are in use. Older bits above them are cut off by the uint8_t cast.
            acc = (acc << take) | v;
            acc_bits += take;
            left -= take;
            while (acc_bits >= 8) {
                out[o++] = static_cast<uint8_t>(acc >> (acc_bits - 8));
                acc_bits -= 8;
            }
        }
    }
    // The leftover bits go to the top of the last byte: 1011 is stored as 0xB0.
    if (acc_bits > 0) out[o] = static_cast<uint8_t>(acc << (8 - acc_bits));
    return out;
}

// Records where a texture came from and checksums of its source and decoded pixels. A null source
// gives checksum 0 and an empty sample. hash_bytes is not compared with available, so the caller
// must keep it within the source.
void fill_texture_trace(CltTexture& t, uint32_t src, uint64_t span, uint64_t available, const uint8_t* source,
                        uint64_t hash_bytes, const std::vector<uint32_t>& rgba, bool materialized) {
    t.source_address = src;
    t.source_span = static_cast<uint32_t>(span);
    // Clamps instead of truncating, so a range of 4 GiB or more does not show up as a small
    // number.
    t.trace_available = available > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(available);
    t.source_checksum = source ? fnv1a32(source, hash_bytes) : 0;
    const uint64_t n = available < 16 ? available : 16;
    t.trace_sample_len = static_cast<uint8_t>(source ? n : 0);
    if (source) std::memcpy(t.trace_sample, source, t.trace_sample_len);
    std::vector<uint8_t> bytes(rgba.size() * 4);
    // Spells the pixels out as R, G, B, A bytes, so the checksum is the same on hosts of either
    // byte order.
    for (size_t i = 0; i < rgba.size(); ++i)
        for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<uint8_t>(rgba[i] >> (8 * k));
    t.decoded_checksum = fnv1a32(bytes.data(), bytes.size());
    t.decoded_valid = materialized;
}

namespace {

bool fail_line_allowed() {
    return bridge_trace_enabled() || texture_draw_diag_active();
}

}  // namespace

// Picks the load path from TXTLDCNTL and reports failures. Bits 8 and 9 hold the mode and bit 10
// marks a compressed load, which exists only for mode 0. So 0x400 goes to load_compressed_texture,
// 0x100 to load_mmdma_texture and 0x200 to load_pip.
bool GuestCltInterpreter::load_texture(const CltMemorySnapshot* memory) {
    const uint32_t ld = reg(TXTLDCNTL);
    const uint32_t mode = (ld >> 8) & 3u;
    const char* reason = nullptr;
    bool ok = false;
    // The mask 0x707 lets through bits 0 to 2 and 8 to 10; a word with any other bit set is
    // refused before it touches texture state.
    if ((ld & ~0x707u) != 0 || ((ld & 0x400u) && mode != 0) || mode == 3) {
        reason = "txtldcntl-undocumented-form";
    } else if (mode == 0) {
        ok = (ld & 0x400u) ? load_compressed_texture(memory, &reason) : load_uncompressed_texture(memory);
    } else if (mode == 1) {
        ok = load_mmdma_texture(memory, &reason);
    } else {
        ok = load_pip(memory);
    }
    // The uncompressed and PIP paths set no reason, so their failures print "-".
    if (!ok && fail_line_allowed()) {
        CltTextureState& ts = tex_;
        if (ts.fail_lines < 32) {
            ts.fail_lines += 1;
            std::fprintf(stderr,
                         "[clt-tex-fail] mode=%u ld_cntl=%#x src=%#x dst=%#x count=%u ld_width=%#x exp_type=%#x "
                         "src01=%#x src23=%#x pip=%#x reason=%s\n",
                         mode, ld, reg(TXTLDSRCADDR), reg(TXTLODBASE0), reg(TXTCOUNT), reg(TXTUVMAX),
                         reg(TXTEXPTYPE), reg(TXTREG6434), reg(TXTREG6438), reg(TXTPIPCNTL), reason ? reason : "-");
            // fail_lines stops at 32, so this notice appears once, right after the last line
            // allowed.
            if (ts.fail_lines == 32)
                std::fprintf(stderr, "[clt-tex-fail] cap reached at frame %llu — further entries suppressed\n",
                             static_cast<unsigned long long>(texture_diag_frame()));
        }
    }
    return ok;
}

namespace {

// Shape of one uncompressed load.
struct UncompressedShape {
    TextureFormat f;
    uint32_t alpha_field = 0;  // bits of the alpha field, 0 = none
    uint32_t ssb = 0;          // 1 when each texel carries an SSB bit
    enum class Kind { NoColour, Indexed, Literal } kind = Kind::NoColour;
    uint32_t bits = 0;  // bits per texel
    // True when the texels can be expanded to RGBA at load time. Otherwise the load keeps the raw
    // rows.
    bool direct = false;
};

UncompressedShape shape_of(uint32_t exptype) {
    UncompressedShape s;
    s.f = decode_format(exptype);
    const uint32_t c = s.f.color_depth, a = s.f.alpha_depth;
    s.alpha_field = (s.f.has_alpha && a != 0) ? a : 0;
    s.ssb = s.f.has_ssb ? 1 : 0;
    const bool alpha_ok = s.alpha_field == 0 || s.alpha_field == 4 || s.alpha_field == 7;
    // A literal format with colour depth 0 has no colour bits to read, so it is handled like one
    // without colour.
    if (!s.f.has_color || (s.f.is_literal && c == 0)) {
        s.kind = UncompressedShape::Kind::NoColour;
        s.bits = s.ssb + s.alpha_field;
        // A format with neither SSB nor alpha has 0 bits per texel and must not be direct: the
        // load divides by bits once it has seen direct.
        s.direct = s.bits >= 1 && alpha_ok;
    } else if (!s.f.is_literal) {
        s.kind = UncompressedShape::Kind::Indexed;
        s.bits = s.ssb + s.alpha_field + c;
        s.direct = c >= 1 && c <= 8 && alpha_ok;
    } else {
        s.kind = UncompressedShape::Kind::Literal;
        s.bits = s.ssb + s.alpha_field + 3 * c;
        // The widest case is 8 bits per channel with 7 alpha bits and SSB: 1 + 7 + 24 = 32.
        s.direct = (c == 5 || c == 8) && alpha_ok && s.bits <= 32;
    }
    if (s.f.flag8) s.direct = false;
    return s;
}

}  // namespace

// Expands the texels of a direct uncompressed load. False when a field runs
// past the source or an indexed texel does not resolve.
static bool expand_uncompressed(const UncompressedShape& s, const uint8_t* data, uint64_t available,
                                uint32_t first_bit, uint32_t stride, uint32_t width, uint32_t height,
                                bool width_form, const std::vector<uint32_t>& palette, uint32_t pip,
                                uint32_t const0_word, uint32_t const1_word, MmdmaDecodeValue& out) {
    // The outputs hold one entry per texel, row by row. A failed expansion leaves them partly
    // filled, so the caller must drop them.
    const size_t n = size_t{width} * height;
    out.rgba.resize(n);
    out.ssb.resize(n);
    const bool indexed = s.kind == UncompressedShape::Kind::Indexed;
    if (indexed) {
        out.indices.resize(n);
        // load_alpha stays empty when texels carry no alpha field; the other two sidecars are
        // filled for every indexed load.
        if (s.alpha_field) out.load_alpha.resize(n);
        out.load_selectors.resize(n);
    }
    const PipColor k0 = decode_pip(const0_word), k1 = decode_pip(const1_word);
    const uint32_t c = s.f.color_depth;

    // RGB555 with SSB at a byte-aligned row start: 16-bit big-endian words.
    const bool rgb555 = s.kind == UncompressedShape::Kind::Literal && c == 5 && s.ssb && s.alpha_field == 0;
    if (rgb555 && first_bit == 0 && (stride & 7u) == 0) {
        // Texels with a clear SSB bit become transparent in the form that gives a row width, but
        // stay opaque in the count-only form.
        const uint32_t zero_alpha = width_form ? 0u : 0xFFu;
        for (uint32_t y = 0; y < height; ++y) {
            const uint64_t row = uint64_t{y} * (stride >> 3);
            // Checked once per row, so the inner loop can read its two bytes per texel without
            // further tests.
            if (row + uint64_t{width} * 2 > available) return false;
            const uint8_t* p = data + row;
            uint32_t* dst = out.rgba.data() + size_t{y} * width;
            uint8_t* mask = out.ssb.data() + size_t{y} * width;
            for (uint32_t x = 0; x < width; ++x, p += 2) {
                const uint32_t w = (uint32_t{p[0]} << 8) | p[1];
                const uint32_t r = (w >> 10) & 31u, g = (w >> 5) & 31u, b = w & 31u;
                const uint32_t sb = w >> 15;
                // Each 5-bit channel is widened as replicate_msb would do it. The word 0xFC00 has
                // SSB set and red 31, which gives 0xFF0000FF: opaque full red.
                dst[x] = ((r << 3) | (r >> 2)) | (((g << 3) | (g >> 2)) << 8) | (((b << 3) | (b >> 2)) << 16) |
                         ((sb ? 0xFFu : zero_alpha) << 24);
                mask[x] = static_cast<uint8_t>(sb);
            }
        }
        return true;
    }

    // Indexed texels depend on (index, SSB bit) and, when the alpha source is
    // the texel's own alpha, on that alpha alone: resolve each pair once.
    struct Resolved {
        uint32_t rgba;
        uint8_t ssb;
        uint8_t ok;
    };
    std::vector<Resolved> lut;
    const bool texel_alpha = ((pip >> 11) & 7u) == 1;
    if (indexed && c <= 8) {
        // One slot per SSB value and index. With 4 index bits there are 32 slots, and index 5 with
        // SSB set lands in slot (1 << 4) | 5 = 21.
        lut.resize(2u << c);
        for (uint32_t sb = 0; sb < 2; ++sb)
            for (uint32_t idx = 0; idx < (1u << c); ++idx) {
                Resolved& r = lut[(sb << c) | idx];
                const uint8_t a = sb ? k1.a : k0.a;
                // An entry that does not resolve is only marked here. The load fails later, and
                // only if a texel really uses that entry.
                r.ok = materialize_indexed_texel(palette, pip, k0, k1, idx, a, static_cast<uint8_t>(sb), r.rgba,
                                                 r.ssb);
            }
    }
    BitReader br{data, available, 0};
    size_t i = 0;
    for (uint32_t y = 0; y < height; ++y) {
        // Seeking to each row's own start skips the gap that a stride larger than the row leaves.
        br.bit_pos = uint64_t{first_bit} + uint64_t{y} * stride;
        for (uint32_t x = 0; x < width; ++x, ++i) {
            uint32_t sb = 0, av = 0, v0 = 0, v1 = 0, v2 = 0;
            // Fields are read in their order within the texel: SSB, then alpha, then colour or
            // index. Changing the order of these reads would shift every later field.
            if (s.ssb && !br.read(1, sb)) return false;
            if (s.alpha_field && !br.read(s.alpha_field, av)) return false;
            const uint8_t alpha8 = replicate_msb(s.alpha_field, av);
            switch (s.kind) {
            case UncompressedShape::Kind::NoColour: {
                // Without colour bits, the SSB bit chooses which constant supplies the RGB.
                const PipColor& k = sb ? k1 : k0;
                const uint32_t a = s.alpha_field ? alpha8 : ((width_form && s.ssb && !sb) ? 0u : 255u);
                out.rgba[i] = pack_rgba(k.r, k.g, k.b, a);
                out.ssb[i] = static_cast<uint8_t>(sb);
                break;
            }
            case UncompressedShape::Kind::Literal: {
                if (!br.read(c, v0) || !br.read(c, v1) || !br.read(c, v2)) return false;
                // An alpha field in the texel wins. Otherwise alpha is 255, except in the width
                // form, where a texel with a clear SSB bit gets 0.
                const uint32_t a = s.alpha_field ? alpha8 : ((width_form && s.ssb && !sb) ? 0u : 255u);
                out.rgba[i] = pack_rgba(replicate_msb(c, v0), replicate_msb(c, v1), replicate_msb(c, v2), a);
                out.ssb[i] = static_cast<uint8_t>(sb);
                break;
            }
            case UncompressedShape::Kind::Indexed: {
                if (!br.read(c, v0)) return false;
                const Resolved& res = lut[(sb << c) | v0];
                if (!res.ok) return false;
                const uint8_t a = s.alpha_field ? alpha8 : (sb ? k1.a : k0.a);
                // The table was built with the constant's alpha, so when the control word asks for
                // the texel's own alpha it has to be put in here. For the other alpha sources the
                // table entry is already final.
                out.rgba[i] = texel_alpha ? ((res.rgba & 0x00FFFFFFu) | (uint32_t{a} << 24)) : res.rgba;
                // The resolved SSB may come from the palette or a constant, while load_selectors
                // below keeps the bit as read from the texel.
                out.ssb[i] = res.ssb;
                out.indices[i] = static_cast<uint8_t>(v0);
                if (s.alpha_field) out.load_alpha[i] = alpha8;
                out.load_selectors[i] = static_cast<uint8_t>(sb);
                break;
            }
            }
        }
    }
    return true;
}

// Works out the shape, finds the source bytes, then either stages raw rows or expands, uploads and
// publishes the image. Shape and source are checked before any texture state changes, so those
// failures leave the previous state in place.
bool GuestCltInterpreter::load_uncompressed_texture(const CltMemorySnapshot* memory) {
    const uint32_t ld = reg(TXTLDCNTL), exptype = reg(TXTEXPTYPE), pip = reg(TXTPIPCNTL);
    const uint32_t dst = reg(TXTLODBASE0), src = reg(TXTLDSRCADDR);
    const uint32_t count = reg(TXTCOUNT) & 0xFFFFFFu, ldw = reg(TXTUVMAX);
    const uint32_t first_bit = ld & 7u;
    const UncompressedShape s = shape_of(exptype);

    // Two forms exist. With TXTUVMAX at 0, the count is the row width in texels and the height is
    // fixed; otherwise the count is the number of rows and TXTUVMAX describes them.
    const bool count_only = count != 0 && ldw == 0;
    uint32_t width = 0, height = 0, row_bits = 0, stride = 0;
    bool stage_raw = false;
    if (count_only) {
        if (!s.direct || count < 1 || count > 2048) return false;
        width = count;
        height = 432;
        // Rows follow each other without gaps here: 64 texels of 16 bits make both values 1024.
        row_bits = stride = count * s.bits;
    } else {
        // Both halves are in bits. 0x04000800 means rows of 1024 bits that start 2048 bits apart,
        // which is 64 texels per row at 16 bits each.
        row_bits = ldw >> 16;
        stride = ldw & 0xFFFFu;
        // A stride shorter than the row would make rows overlap and is refused.
        if (count == 0 || row_bits == 0 || stride == 0 || stride < row_bits) return false;
        if (s.direct && row_bits % s.bits == 0) {
            width = row_bits / s.bits;
            height = count;
            if (width < 1 || width > 2048 || count > 2048) return false;
        } else {
            // Rows that do not divide into whole texels, or whose format is not direct, have no
            // known width yet, so only their number and length in bits are kept.
            stage_raw = true;
            height = count;
        }
    }
    const uint64_t span = texel_load_span(first_bit, row_bits, stride, height);
    const CltFoundMemory found = find_memory(memory, src, span);
    if (!found.data || found.available < span) return false;
    CltTextureState& ts = tex_;

    if (stage_raw) {
        const uint64_t total = uint64_t{count} * row_bits;
        // The size limit comes before the first write to ts, so an oversized load does not disturb
        // what is already staged.
        if (total < 1 || total > kMaxStagedBits) return false;
        ts.mmdma_blob = pack_texel_rows(found.data, first_bit, row_bits, stride, count);
        ts.mmdma_pending = true;
        // pack_texel_rows has already removed the leading bit offset, so the blob starts at bit 0.
        ts.mmdma_src_bit_offset = 0;
        ts.mmdma_load_dst = dst;
        ts.mmdma_blob_hash = snapshot_content_hash(ts.mmdma_blob.data(), ts.mmdma_blob.size());
        ts.linear_rows_valid = true;
        ts.linear_row_bits = row_bits;
        ts.linear_rows = count;
        return true;
    }
    // Applies to all direct loads, even those that never use the palette. Staged rows returned
    // above without this test.
    if (!pip_control_valid(pip)) return false;

    // No trace of the watched texture here: its 14732 texels come only as a
    // compressed load, and a load that decodes here has at most 2048 rows.
    const bool indexed = s.kind == UncompressedShape::Kind::Indexed;
    const LoadDecodeKey key = load_decode_key(found, span, src, ld, count, ldw, exptype, pip);

    MmdmaDecodeValue value;
    if (const MmdmaDecodeValue* hit = find_cached_load_decode(key)) {
        // Copied rather than referenced, because the vectors are moved out of value further down
        // and the cached entry must keep its own.
        value = *hit;
    } else {
        // A failed expansion returns before the store below, so partial results never reach the
        // cache.
        if (!expand_uncompressed(s, found.data, found.available, first_bit, stride, width, height, !count_only,
                                 ts.pip_palette, pip, key.const0, key.const1, value))
            return false;
        // Both hashes are taken before the value is stored, so a later hit brings them along and
        // the pixels need not be hashed again.
        value.rgba_hash = rgba_content_hash(value.rgba);
        if (indexed) value.sidecar_hash = mmdma_sidecar_hash(value.indices, value.load_alpha, value.load_selectors);
        // Has to happen while value still owns its mask and sidecars; the moves below empty them.
        store_cached_load_decode(key, value);
    }
    dump_tex_pixels(static_cast<int>(width), static_cast<int>(height), value.rgba, "uncomp", exptype);

    uint32_t cel = 0;
    // Without a backend cel stays 0 and the texture is still published. With one, 0 means the
    // upload failed and nothing is published.
    if (backend_) {
        {
            perf::Scope renderer_scope(perf::Phase::renderer_work);
            cel = backend_->cel_upload_rgba_ex_hashed(static_cast<int>(width), static_cast<int>(height),
                                                      value.rgba.data(), false, false, value.rgba_hash);
        }
        if (cel == 0) return false;
    }
    if (bridge_trace_enabled()) {
        // Zero-filled, so an image with fewer than five texels prints zeros for the rest.
        uint32_t p[5] = {};
        for (size_t i = 0; i < 5 && i < value.rgba.size(); ++i) p[i] = value.rgba[i];
        std::fprintf(stderr,
                     "[clt-dbg] load_uncompressed_texture uploaded %u pixels, cel=%d: p[0]=%08x p[1]=%08x "
                     "p[2]=%08x p[3]=%08x p[4]=%08x\n",
                     static_cast<unsigned>(value.rgba.size()), static_cast<int>(cel), p[0], p[1], p[2], p[3], p[4]);
    }
    // Size of the packed texels in bytes, rounded up: 3 by 3 texels of 4 bits are 36 bits, or 5
    // bytes.
    const uint64_t size = (uint64_t{width} * height * s.bits + 7) >> 3;
    publish_texture(cel, dst, static_cast<uint32_t>(size), static_cast<int32_t>(width), static_cast<int32_t>(height),
                    std::move(value.ssb), 1);
    // Taken after publish_texture, so the fields set below go to the texture that is current once
    // publishing is done.
    Texture& cur = textures_.current;

    // The width form also attaches a packed copy of its raw rows to the texture, together with the
    // format and row layout needed to read them again. The count-only form attaches none.
    if (!count_only) {
        const uint64_t total = uint64_t{count} * row_bits;
        const uint64_t rows_span = texel_load_span(first_bit, row_bits, stride, count);
        const CltFoundMemory again = find_memory(memory, src, rows_span);
        // If this look-up or the size limit fails, only the raw copy is left out; the load still
        // succeeds with the image already published.
        if (again.data && again.available >= rows_span && total >= 1 && total <= kMaxStagedBits) {
            cur.armed_blob = pack_texel_rows(again.data, first_bit, row_bits, stride, count);
            cur.armed = true;
            cur.armed_by_texel_load = true;
            cur.armed_src_bit_offset = 0;
            // Counts up before use, so each armed blob gets a number different from the one before
            // it.
            cur.armed_serial = ++ts.armed_serial_counter;
            cur.armed_load_dst = dst;
            cur.armed_draw_base = dst;
            cur.armed_blob_hash = snapshot_content_hash(cur.armed_blob.data(), cur.armed_blob.size());
            cur.armed_exptype = exptype;
            cur.armed_linear = true;
            cur.armed_row_bits = row_bits;
            cur.armed_rows = count;
        }
    }
    // Keeps the indices and everything that went into their colours: control word, both constants,
    // and the palette's generation and hash.
    if (indexed) {
        cur.palette_record_valid = true;
        cur.palette_exptype = exptype;
        cur.palette_pip_control = pip;
        cur.palette_pip_offset = pip & 0xFFu;
        cur.palette_generation = ts.pip_generation;
        cur.palette_pip_hash = ts.pip_hash;
        cur.palette_const0 = key.const0;
        cur.palette_const1 = key.const1;
        // Must run before the moves below, since the fallback hashes the very vectors they empty.
        cur.palette_sidecar_hash = value.sidecar_hash
                                       ? value.sidecar_hash
                                       : mmdma_sidecar_hash(value.indices, value.load_alpha, value.load_selectors);
        cur.palette_indices = std::move(value.indices);
        cur.palette_alpha = std::move(value.load_alpha);
        cur.palette_selectors = std::move(value.load_selectors);
    }
    return true;
}

// Builds the cache key from the source bytes and the registers that shape the decode. Anything new
// that affects the decoded pixels must be added here, or a hit would return an image made under
// other settings.
LoadDecodeKey GuestCltInterpreter::load_decode_key(const CltFoundMemory& found, uint64_t bytes, uint32_t src,
                                                   uint32_t ld_cntl, uint32_t count, uint32_t ld_width,
                                                   uint32_t exptype, uint32_t pip) const {
    LoadDecodeKey key;
    // Uses the snapshot's own hash when find_memory supplied one, which saves reading the source
    // again. A hash of 0 means it has to be computed over the given number of bytes.
    key.source_hash = found.hash ? found.hash : snapshot_content_hash(found.data, bytes);
    key.src = src;
    key.source_bytes = bytes;
    key.ld_cntl = ld_cntl;
    key.count = count;
    key.ld_width = ld_width;
    key.exptype = exptype;
    key.pip_control = pip;
    key.const0 = reg(TXTCONST0);
    key.const1 = reg(TXTCONST1);
    key.const2 = reg(TXTCONST2);
    key.const3 = reg(TXTCONST3);
    // Stands in for the palette's contents, so it must be updated whenever the palette changes;
    // otherwise old colours would be found in the cache.
    key.pip_hash = tex_.pip_hash;
    return key;
}

}  // namespace tessel
