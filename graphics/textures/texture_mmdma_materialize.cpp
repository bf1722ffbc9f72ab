// Turning a pending MMDMA block into a texture at the first textured draw
// that follows it: the size of level 0 from the registers and from how much
// data the block holds, the level decodes, the upload with the authored level
// chain, and either committing the texture or handing a variant back. Also
// serving a draw: the texture's own cel, or a re-decode of its block under the
// draw's registers kept as an armed variant.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/perf.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "graphics/textures/texture_formats.h"
#include "graphics/textures/texture_mmdma.h"
#include "base/env_switch.h"

namespace tessel {

using namespace te;

namespace {

// Decides how large a pending block's texture is, decodes it, uploads it and either commits or
// returns the result. materialize_mmdma_texture_impl reads the registers and the block in tex_,
// sizes level 0 from the distance between level bases or the data held, and calls
// decode_mmdma_level for each level. With commit the block moves into the current texture, beside
// the registers it was decoded under. serve_for_draw later checks those; on a mismatch it lends
// the kept block to tex_, runs the same code without commit and keeps the result in armed_decodes.
// The loan must be undone before anything else uses tex_.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct MatSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Size of a target texel count with aspect r = w0 / h0 and, when known, the
// orientation of the uv mask.
MatSize infer_size(uint64_t t, double r, bool known, bool wide, uint32_t um, uint32_t vm) {
    // A power of two is split into the most nearly square pair of powers: 2048 gives p = 64 and q
    // = 32. The aspect only decides which side is the longer. One texel is handled apart because p
    // starts at 2 and q would become 0.
    if (is_power_of_two(t)) {
        if (t == 1) return {1, 1};
        uint64_t p = 2;
        while (p * p < t) p *= 2;
        const uint64_t q = t / p;
        const bool p_is_width = known ? wide : r >= 1.0;
        return p_is_width ? MatSize{static_cast<uint32_t>(p), static_cast<uint32_t>(q)}
                          : MatSize{static_cast<uint32_t>(q), static_cast<uint32_t>(p)};
    }
    // A full k-level pyramid on the uv-mask base holds MM (4^k - 1) / (3 4^(k-1)) texels.
    const uint64_t mm = uint64_t{um + 1} * (vm + 1);
    if (mm < t && t <= 0x400000) {
        // Compares by cross multiplication to stay in whole numbers. For a 32x32 mask, mm is 1024
        // and two levels hold 1024 + 256 = 1280 texels: with k = 2 both 1280 * 12 and 1024 * 15
        // are 15360, so the base is 32x32.
        for (uint32_t k = 2; k <= 9; ++k) {
            const uint64_t pk = uint64_t{1} << (2 * k);
            if (t * 3 * (pk / 4) == mm * (pk - 1)) return {um + 1, vm + 1};
        }
    }
    // For other counts the sides follow the aspect and are rounded down: 3000 texels at a ratio of
    // 2 give 77x38, or 2926 texels.
    uint64_t w = static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(t) * r)));
    uint64_t h = static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(t) / r)));
    w = std::max<uint64_t>(w, 1);
    h = std::max<uint64_t>(h, 1);
    // Raising a side to 1 can push the product above t, as with 3 texels at a ratio of 1024, where
    // 55x1 is cut back to 3x1. The result must not ask for more texels than were counted.
    while (w * h > t) {
        if (h > w) h -= 1;
        else if (w > 1) w -= 1;
        else break;
    }
    if (known && ((w >= h) != wide)) std::swap(w, h);
    return {static_cast<uint32_t>(std::min<uint64_t>(w, 0xFFFFFFFFu)),
            static_cast<uint32_t>(std::min<uint64_t>(h, 0xFFFFFFFFu))};
}

void mat_fail_line(const char* reason, uint32_t exptype, uint32_t uvmax, uint32_t base, uint32_t blob_base,
                   size_t blob_bytes, uint32_t pip) {
    if (!bridge_trace_enabled() && !clt_unsupported_diag_enabled()) return;
    static uint32_t emitted = 0;
    static bool expired = false;
    // The cap covers all reasons together, and the notice that it was reached is printed once.
    if (emitted >= clt_unsupported_diag_max()) {
        if (!expired) {
            expired = true;
            std::fprintf(stderr, "[mat-fail] cap reached — further entries suppressed\n");
        }
        return;
    }
    emitted += 1;
    std::fprintf(stderr, "[mat-fail] reason=%s exp=%#x uv=%#x base=%#x blob_base=%#x blob_bytes=%zu pip=%#x\n",
                 reason, exptype, uvmax, base, blob_base, blob_bytes, pip);
}

// Smallest and largest 24-bit colour and the count of texels with colour.
void colour_span(const std::vector<uint32_t>& rgba, uint32_t& lo, uint32_t& hi, uint32_t& nonblack) {
    lo = 0xFFFFFFu;
    hi = 0;
    nonblack = 0;
    for (uint32_t p : rgba) {
        const uint32_t c = p & 0xFFFFFFu;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
        if (c) nonblack += 1;
    }
    if (rgba.empty()) lo = 0;
}

}  // namespace

bool GuestCltInterpreter::materialize_mmdma_texture() { return materialize_mmdma_texture_impl(true, nullptr); }

// With commit, a success publishes the texture and clears the pending load. Without it, the cel
// and mask go to result and the staged block stays as it was. With nothing pending it returns true
// at once. A failure at any step leaves the block pending, so a later draw with other registers
// can try again.
bool GuestCltInterpreter::materialize_mmdma_texture_impl(bool commit, MaterializeResult* result) {
    CltTextureState& ts = tex_;
    if (!ts.mmdma_pending) return true;

    const uint32_t exptype = reg(TXTEXPTYPE), uvmax = reg(TXTUVMAX), uvmask = reg(TXTUVMASK);
    const uint32_t pip = reg(TXTPIPCNTL), lodctl = reg(TXTADDRCNTL);
    const uint32_t n = lodctl & 0xFu;
    const uint32_t B[4] = {reg(TXTLODBASE0), reg(TXTLODBASE1), reg(TXTLODBASE2), reg(TXTLODBASE3)};
    const size_t blob_bytes = ts.mmdma_blob.size();
    auto fail = [&](const char* reason) {
        mat_fail_line(reason, exptype, uvmax, B[0], ts.mmdma_load_dst, blob_bytes, pip);
        return false;
    };

    if (mmdma_room_diag_enabled() && ts.pip_src - 0x955000u <= 0x46FFFu)
        std::fprintf(stderr,
                     "[room-mmdma-materialize] list=%llu frame=%llu pip_src=%#x pip_bytes=%u pending=%zu dst=%#x "
                     "lod0=%#x exp=%#x\n",
                     static_cast<unsigned long long>(list_number_),
                     static_cast<unsigned long long>(texture_diag_frame()), ts.pip_src, ts.pip_bytes, blob_bytes,
                     ts.mmdma_load_dst, B[0], exptype);

    // Format.
    const MmdmaFormat fm = mmdma_format(exptype);
    // An Invalid format has 0 bits per texel, and bpt is a divisor further down, so it has to be
    // turned away first.
    if (fm.kind == MmdmaKind::Invalid) {
        if (bridge_trace_enabled()) std::fprintf(stderr, "[mat-fail] not indexed nor rgb555 exp=%#x\n", exptype);
        return false;
    }
    const uint32_t bpt = fm.bits_per_texel;

    // Sizes from the registers, or from the rows of a linear texel load.
    uint32_t w0 = ((uvmax >> 16) & 0x3FFu) + 1, h0 = (uvmax & 0x3FFu) + 1;
    // The masked size is the part of the coordinates that survives wrapping. A uvmax of 0x01FF01FF
    // under a mask of 0x003F001F gives 64x32.
    const uint32_t masked = uvmax & uvmask;
    const uint32_t mw = ((masked >> 16) & 0x3FFu) + 1, mh = (masked & 0x3FFu) + 1;
    const uint32_t um = (uvmask >> 16) & 0x3FFu, vm = uvmask & 0x3FFu;
    const bool linear = ts.linear_rows_valid;
    if (linear) {
        // A row must hold a whole number of texels: 256 bits at 8 per texel make 32, while 260
        // bits are refused. The zero tests keep an empty size from getting any further.
        if (ts.linear_rows == 0 || ts.linear_row_bits == 0 || ts.linear_row_bits % bpt != 0)
            return fail("linear-row-format");
        w0 = ts.linear_row_bits / bpt;
        h0 = ts.linear_rows;
    }

    // Level-of-detail field and the uv-mask orientation.
    bool lod_valid = false, known = false, wide = false;
    uint64_t mask_w = 0, mask_h = 0;
    // Field values above 10 leave lod_valid and known false, so the mask then decides neither size
    // nor orientation.
    if (n <= 10) {
        lod_valid = true;
        // A full mask of 0x3FF says nothing about the size, so uvmax scaled up by the level field
        // stands in: a width of 64 with n = 2 gives 256. The shift is done in 64 bits.
        mask_w = um == 0x3FFu ? uint64_t{w0} << n : um + 1;
        mask_h = vm == 0x3FFu ? uint64_t{h0} << n : vm + 1;
        // The mask settles the orientation only when its two sides differ; for equal sides
        // infer_size falls back on the aspect of uvmax.
        known = mask_w != mask_h && mask_w <= 0x800 && (vm != 0x3FFu || mask_h <= 0x800);
        wide = mask_h < mask_w;
    }

    // Where the texture starts in the block.
    if (B[0] < ts.mmdma_load_dst) {
        if (bridge_trace_enabled())
            std::fprintf(stderr, "[mat-fail] draw base %#x precedes blob base %#x\n", B[0], ts.mmdma_load_dst);
        return false;
    }
    // Start is a bit position within the block, and the load's bit offset counts too: a base 0x100
    // bytes past the load address with an offset of 4 gives 4 + 2048 = 2052.
    const uint64_t start = ts.mmdma_src_bit_offset + 8 * uint64_t{B[0] - ts.mmdma_load_dst};
    const uint64_t block_bits = uint64_t{blob_bytes} * 8;
    const uint64_t end = uint64_t{ts.mmdma_load_dst} + blob_bytes;

    // Footprint of level 0 in an authored chain, and the texels the block holds.
    bool chain = false;
    // With a level field of 1 or more, only the bases it covers have to rise. With 0 nothing
    // announces a chain, so all four bases must rise before the registers are taken as one.
    if (n >= 1) {
        const uint32_t m = std::min<uint32_t>(n + 1, 4);
        chain = B[m - 1] <= 0x3FFFFFu;
        for (uint32_t i = 1; i < m; ++i) chain = chain && B[i] > B[i - 1];
    } else {
        chain = B[0] < B[1] && B[1] < B[2] && B[2] < B[3] && B[3] <= 0x3FFFFFu;
    }
    uint64_t foot = 0;
    if (chain) {
        // Level 0 ends where level 1 begins, or at the end of the block if level 1 lies beyond it.
        // A gap of 0x800 bytes at 8 bits per texel makes 2048 texels, at 4 bits 4096.
        const uint64_t bytes = B[1] <= end ? B[1] - B[0] : (end > B[0] ? end - B[0] : 0);
        foot = bytes * 8 / bpt;
    }
    // The comparison comes first because the unsigned difference would wrap for a start beyond the
    // block.
    const uint64_t maxtex = start < block_bits ? (block_bits - start) / bpt : 0;

    // Size of level 0.
    uint64_t width = 0, height = 0, target = 0;
    auto set = [&](uint64_t w, uint64_t h) {
        width = w;
        height = h;
    };
    // Sources are tried from the most to the least direct: the rows of a linear load, then the
    // wrapped size if no levels are set and the data suffices, and last a texel count that still
    // needs a shape.
    if (linear) {
        set(w0, h0);
    } else if (n == 0 && uvmask != 0 && maxtex >= uint64_t{mw} * mh) {
        set(mw, mh);
    } else {
        const uint64_t wh0 = uint64_t{w0} * h0;
        if (foot == 0 && maxtex >= 1) {
            const uint64_t avail = block_bits - start;
            const uint64_t want = uint64_t{bpt} * wh0;
            const uint64_t diff = avail > want ? avail - want : want - avail;
            // Up to 7 bits of difference are taken as padding to a whole byte. A 3x3 texture at 4
            // bits needs 36 bits and fills 5 bytes; the 40 bits could hold 10 texels, yet 3x3 is
            // kept.
            if (maxtex == wh0 || diff <= 7 || uvmask == 0) set(w0, h0);
            else target = maxtex;
        } else if (foot != 0) {
            target = foot;
        }
        // A width of 0 means no size has been set yet, since w0 and h0 are at least 1. If target
        // is 0 too, the size stays 0x0 and the limits below refuse it.
        if (width == 0) {
            if (target == 0) {
                // Neither a footprint nor a texel of data: nothing to size.
            } else if (lod_valid && mask_w <= 0x800 && mask_h <= 0x800 && mask_w * mask_h <= maxtex &&
                       mask_w * mask_h == target) {
                set(mask_w, mask_h);
            } else if (target == wh0) {
                set(w0, h0);
            } else {
                // Here only the aspect of uvmax is used; the texel count comes from the target.
                const double r = static_cast<double>(w0) / static_cast<double>(h0);
                const MatSize s = infer_size(target, r, known, wide, um, vm);
                set(s.width, s.height);
            }
        }
    }

    // Limits.
    const uint64_t texels = width * height;
    // The last test makes sure that every bit of level 0 lies within the block, counted from
    // start. The size tests come before it, so the product it uses is already bounded.
    if (width == 0 || height == 0 || width > 0x800 || height > 0x800 || texels > 0x400000 ||
        start + uint64_t{bpt} * texels > block_bits) {
        if (bridge_trace_enabled())
            std::fprintf(stderr,
                         "[mat-fail] w=%u h=%u texels=%llu req=%llu avail=%llu srcbits=%u exp=%#x uv=%#x base=%#x "
                         "blob_base=%#x lod0=%#x lod1=%#x lod2=%#x lod3=%#x blob_bytes=%zu count=%#x\n",
                         static_cast<unsigned>(width), static_cast<unsigned>(height),
                         static_cast<unsigned long long>(texels),
                         static_cast<unsigned long long>(start + uint64_t{bpt} * texels),
                         static_cast<unsigned long long>(block_bits), ts.mmdma_src_bit_offset, exptype, uvmax, B[0],
                         ts.mmdma_load_dst, B[0], B[1], B[2], B[3], blob_bytes, reg(TXTCOUNT));
        return fail("shape");
    }

    // PIP control; a variant must rest on more than uvmax.
    if (pip > 0x1FFFFu || !pip_control_valid(pip)) return false;
    // Without such evidence the variant is refused, and serve_for_draw reports a failed re-decode.
    if (!commit && !(foot >= 1 || linear || (n == 0 && uvmask != 0))) return false;

    // Level 0.
    const uint32_t c0 = reg(TXTCONST0), c1 = reg(TXTCONST1);
    MmdmaLevelRequest rq{start, static_cast<uint32_t>(width), static_cast<uint32_t>(height), exptype, pip, c0, c1};
    MmdmaDecodeValue level0;
    const uint32_t* image = nullptr;
    // After a cache hit image points into the cache and level0.rgba is empty; after a fresh decode
    // image is still null and the pixels are in level0. The mask, hashes and sidecars are in
    // level0 either way.
    if (const char* reason = decode_mmdma_level(rq, level0, &image)) return fail(reason);
    // A decode the cache held is uploaded from the cache's image (each strip
    // of a scrolling layer copied its image out of the cache first); level 0
    // takes its own copy before anything could store into the cache or reads
    // the image as level 0's.
    if (!image) image = level0.rgba.data();
    const size_t texels0 = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Does nothing if level0 already has pixels. Otherwise it copies them and moves image to the
    // copy, so that whoever calls it may read level0.rgba or let the cache change.
    auto own_image = [&] {
        if (!level0.rgba.empty()) return;
        level0.rgba.assign(image, image + texels0);
        image = level0.rgba.data();
    };

    // Diagnostics of the decoded level.
    {
        static uint32_t mat_logged = 0;
        static bool mat_expired = false;
        const TextureDiagSwitches& sw = texture_diag_switches();
        if (env::flag("M2_DRAW_DIAG") && (!sw.list_filter_set || sw.list_filter == list_number_)) {
            const uint32_t cap = sw.list_filter_set ? 1024 : 16;
            if (mat_logged < cap) {
                own_image();
                uint32_t lo, hi, nonblack;
                colour_span(level0.rgba, lo, hi, nonblack);
                const uint32_t off = pip & 0xFFu;
                uint32_t e[4];
                // The index wraps at 256 entries: an offset of 0xFE shows entries 0xFE, 0xFF, 0
                // and 1.
                for (uint32_t i = 0; i < 4; ++i) e[i] = ts.pip_palette[(off + i) & 0xFFu];
                std::fprintf(stderr,
                             "[mat-dims] n=%u exec=%llu frame=%llu pip_exec=%llu pip_frame=%llu pip_src=%#x "
                             "pip_bytes=%u w=%u h=%u uv=%#x maxtex=%llu foot=%u target=%u bpt=%u exp=%#x base=%#x "
                             "dblob=%zu pipcntl=%#x pipoff=%#x pip0=%08x pip1=%08x pip2=%08x pip3=%08x "
                             "rgb=[%06x,%06x] nonblack=%u/%zu\n",
                             mat_logged, static_cast<unsigned long long>(list_number_),
                             static_cast<unsigned long long>(texture_diag_frame()),
                             static_cast<unsigned long long>(ts.pip_exec),
                             static_cast<unsigned long long>(ts.pip_frame), ts.pip_src, ts.pip_bytes,
                             static_cast<unsigned>(width), static_cast<unsigned>(height), uvmax,
                             static_cast<unsigned long long>(maxtex), static_cast<unsigned>(foot),
                             static_cast<unsigned>(target), bpt, exptype, B[0], blob_bytes, pip, off, e[0], e[1],
                             e[2], e[3], lo, hi, nonblack, level0.rgba.size());
                mat_logged += 1;
            } else if (!mat_expired) {
                mat_expired = true;
                std::fprintf(stderr, "[mat-dims] cap reached — further entries suppressed\n");
            }
        }
    }
    if (texture_draw_diag_active()) {
        own_image();
        dump_tex_pixels(static_cast<int>(width), static_cast<int>(height), level0.rgba, "mmdma", exptype);
    }

    // Authored lower levels.
    std::vector<MmdmaDecodeValue> lower;
    std::vector<MmdmaLevelSidecars> kept;
    std::vector<CelLodLevel> lods;
    // Lower levels are optional: without backend support, or for linear rows, the texture is
    // uploaded with level 0 alone.
    if (backend_ && !linear && backend_->clt_supports_authored_lod_chain()) {
        MmdmaLodChain lc;
        mmdma_authored_lod_chain(B[0], static_cast<uint32_t>(width), static_cast<uint32_t>(height), lc);
        for (const MmdmaLodChain::Level& l : lc.levels) {
            // A level whose bytes can't hold its texels ends the chain: 16x16 at 4 bits needs 128
            // bytes. The loop stops rather than skips, because lower[i] must stay paired with
            // lc.levels[i].
            if (uint64_t{l.bytes} * 8 < uint64_t{l.width} * l.height * bpt) break;
            MmdmaLevelRequest lr{ts.mmdma_src_bit_offset + 8 * uint64_t{l.address - ts.mmdma_load_dst},
                                 l.width, l.height, exptype, pip, c0, c1};
            MmdmaDecodeValue v;
            own_image();
            // A lower level that fails to decode only shortens the chain. No cached_image is
            // passed, so v holds its own pixels and they stay valid while further levels are
            // decoded.
            if (decode_mmdma_level(lr, v)) break;
            // The sidecars are copied before v is moved into lower. Variants don't need them, as
            // only a committed texture gets a palette record.
            if (commit && fm.sidecars)
                kept.push_back({static_cast<int32_t>(l.width), static_cast<int32_t>(l.height), v.indices, v.alpha,
                                v.selectors});
            lower.push_back(std::move(v));
        }
        // The entries point into the pixel buffers of lower, so they are built once that list is
        // complete, and lower must live until the upload is done.
        for (size_t i = 0; i < lower.size(); ++i)
            lods.push_back(CelLodLevel{static_cast<int32_t>(lc.levels[i].width),
                                       static_cast<int32_t>(lc.levels[i].height), lower[i].rgba.data()});
    }

    // Upload.
    const uint64_t hash = level0.rgba_hash ? level0.rgba_hash : snapshot_content_hash(image, texels0 * 4);
    // Without a backend the cel stays 0 and a commit still goes through; serve_for_draw treats a
    // variant with cel 0 as failed.
    uint32_t cel = 0;
    if (backend_) {
        perf::Scope renderer_scope(perf::Phase::renderer_work);
        const int iw = static_cast<int>(width), ih = static_cast<int>(height);
        if (linear) cel = backend_->cel_upload_rgba_ex_hashed(iw, ih, image, false, false, hash);
        else if (lods.empty()) cel = backend_->cel_upload_rgba_ex_hashed(iw, ih, image, true, false, hash);
        else
            cel = backend_->cel_upload_rgba_lod_chain(iw, ih, image, lods.data(), lods.size(), true, false, hash, 0);
        // This is the last point of failure, and nothing has been taken out of tex_ yet, so the
        // block is still pending.
        if (cel == 0) return fail("backend-upload");
    }

    // A variant ends here, before the staged state is cleared. serve_for_draw relies on this to
    // get the borrowed block back whole.
    if (!commit) {
        if (result) {
            result->cel = cel;
            result->ssb_mask = std::move(level0.ssb);
            result->width = static_cast<uint32_t>(width);
            result->height = static_cast<uint32_t>(height);
            result->ok = true;
        }
        return true;
    }

    // Commit: the block moves into the new texture's armed record.
    std::vector<uint8_t> blob = std::move(ts.mmdma_blob);
    ts.mmdma_blob = {};
    const uint64_t blob_hash = ts.mmdma_blob_hash;
    // The hash and the row layout are saved before the reset below, because the armed record needs
    // them to repeat the decode later.
    const uint32_t row_bits = ts.linear_row_bits, rows = ts.linear_rows;
    ts.mmdma_pending = false;
    ts.mmdma_blob_hash = 0;
    ts.linear_rows_valid = false;
    ts.linear_row_bits = 0;
    ts.linear_rows = 0;
    publish_texture(cel, ts.mmdma_load_dst, static_cast<uint32_t>(blob.size()), static_cast<int32_t>(width),
                    static_cast<int32_t>(height), std::move(level0.ssb), 0);
    // The armed fields are filled in after publish_texture, on the texture that is current from
    // then on.
    Texture& cur = textures_.current;
    cur.armed = true;
    // Every commit takes a new serial, which becomes part of the variant key and tells apart
    // textures that share the same registers.
    cur.armed_serial = ++ts.armed_serial_counter;
    cur.armed_load_dst = ts.mmdma_load_dst;
    cur.armed_draw_base = B[0];
    // The saved bases start with level 1, since the base of level 0 is kept as armed_draw_base.
    // armed_decode_matches and the variant key use the same shift.
    cur.armed_lod_bases[0] = B[1];
    cur.armed_lod_bases[1] = B[2];
    cur.armed_lod_bases[2] = B[3];
    cur.armed_src_bit_offset = ts.mmdma_src_bit_offset;
    cur.armed_blob_hash = blob_hash;
    cur.armed_exptype = exptype;
    cur.armed_uvmax = uvmax;
    cur.armed_uvmask = uvmask;
    cur.armed_lod_control = lodctl;
    cur.armed_pip_control = pip;
    cur.armed_linear = linear;
    cur.armed_row_bits = row_bits;
    cur.armed_rows = rows;
    // The block is moved last, because its size was still needed for publish_texture.
    cur.armed_blob = std::move(blob);
    cur.armed_by_texel_load = false;
    // Formats that depend on the palette also keep index, alpha and selector for each texel, with
    // the PIP state they were coloured under.
    if (fm.sidecars) {
        cur.palette_record_valid = true;
        cur.palette_no_colour = !decode_format(exptype).has_color;
        cur.palette_exptype = exptype;
        cur.palette_pip_control = pip;
        cur.palette_pip_offset = pip & 0xFFu;
        cur.palette_generation = ts.pip_generation;
        cur.palette_const0 = c0;
        cur.palette_const1 = c1;
        cur.palette_pip_hash = ts.pip_hash;
        cur.palette_sidecar_hash = level0.sidecar_hash;
        cur.palette_coarse_hash = 0;
        cur.palette_indices = std::move(level0.indices);
        cur.palette_alpha = std::move(level0.alpha);
        cur.palette_selectors = std::move(level0.selectors);
        cur.palette_levels = std::move(kept);
    }
    return true;
}

// Chooses the cel for a draw in three steps: the texture's own if its registers still fit, then a
// stored variant, then a new decode. A null texture gives an empty result. If the new decode
// fails, out still names the texture's own cel and size, with redecode_failed set.
CltServedTexture GuestCltInterpreter::serve_for_draw(Texture* t, uint32_t base, bool want_ssb) {
    CltServedTexture out;
    if (!t) return out;
    out.texture = t;
    out.cel = t->cel;
    out.width = t->width;
    out.height = t->height;
    out.has_ssb_mask = t->has_ssb_mask;
    out.source_kind = t->source_kind;
    out.armed = t->armed && !t->armed_blob.empty();

    // The mask cel is made only when a draw asks for it, and is then kept on the texture for later
    // draws.
    auto own_cel = [&]() {
        if (want_ssb) {
            if (t->ssb_mask_cel == 0 && t->cel != 0) ensure_ssb_mask_for(*t);
            out.ssb_mask_cel = t->ssb_mask_cel;
        }
        return out;
    };
    if (!out.armed || armed_decode_matches(*t, base)) return own_cel();

    CltTextureState& ts = tex_;
    // The key collects the texture's serial, the draw base and the registers and palette state in
    // force, so that a variant is reused only for a draw that agrees on them.
    ArmedVariant key;
    key.armed_serial = t->armed_serial;
    key.draw_base = base;
    key.exptype = reg(TXTEXPTYPE);
    key.uvmax = reg(TXTUVMAX);
    key.uvmask = reg(TXTUVMASK);
    key.lod_count_field = reg(TXTADDRCNTL) & 0xFu;
    key.lod_bases[0] = reg(TXTLODBASE1);
    key.lod_bases[1] = reg(TXTLODBASE2);
    key.lod_bases[2] = reg(TXTLODBASE3);
    key.count = reg(TXTCOUNT);
    key.pip_control = reg(TXTPIPCNTL);
    key.pip_hash = ts.pip_hash;
    key.pip_generation = ts.pip_generation;
    for (ArmedVariant& v : ts.armed_decodes) {
        if (!v.same_key(key)) continue;
        out.cel = v.cel;
        out.width = v.width;
        out.height = v.height;
        out.has_ssb_mask = v.has_ssb_mask;
        out.redecoded = true;
        if (want_ssb) {
            // A variant first made for a draw without a mask has no mask cel yet. It is uploaded
            // from the stored mask and written back through the reference, so it happens once.
            if (v.ssb_mask_cel == 0) v.ssb_mask_cel = upload_ssb_mask(v.width, v.height, v.ssb_mask);
            out.ssb_mask_cel = v.ssb_mask_cel;
        }
        return out;
    }

    // Decode the texture's block again under the current registers, with the
    // pending load set aside for the time of the call.
    const bool was_pending = ts.mmdma_pending;
    const uint32_t was_offset = ts.mmdma_src_bit_offset, was_dst = ts.mmdma_load_dst;
    const uint64_t was_hash = ts.mmdma_blob_hash;
    const bool was_linear = ts.linear_rows_valid;
    const uint32_t was_row_bits = ts.linear_row_bits, was_rows = ts.linear_rows;
    ts.mmdma_pending = true;
    ts.mmdma_src_bit_offset = t->armed_src_bit_offset;
    ts.mmdma_load_dst = t->armed_load_dst;
    // Swapping exchanges the two blocks without copying. During the call the pending load's bytes
    // rest in t->armed_blob, and the same swap afterwards puts both back.
    ts.mmdma_blob.swap(t->armed_blob);
    ts.mmdma_blob_hash = t->armed_blob_hash;
    ts.linear_rows_valid = t->armed_linear;
    ts.linear_row_bits = t->armed_row_bits;
    ts.linear_rows = t->armed_rows;
    MaterializeResult res;
    const bool made = materialize_mmdma_texture_impl(false, &res);
    // Everything is restored before the result is looked at, so a failed decode also leaves the
    // pending load as it was.
    ts.mmdma_blob.swap(t->armed_blob);
    ts.mmdma_pending = was_pending;
    ts.mmdma_src_bit_offset = was_offset;
    ts.mmdma_load_dst = was_dst;
    ts.mmdma_blob_hash = was_hash;
    ts.linear_rows_valid = was_linear;
    ts.linear_row_bits = was_row_bits;
    ts.linear_rows = was_rows;

    if (!made || res.cel == 0 || res.width < 1 || res.height < 1 || !res.ok) {
        out.redecode_failed = true;
        return out;
    }
    out.cel = res.cel;
    out.width = static_cast<int32_t>(res.width);
    out.height = static_cast<int32_t>(res.height);
    // The mask counts as present only if at least one texel has its bit set.
    out.has_ssb_mask = std::any_of(res.ssb_mask.begin(), res.ssb_mask.end(), [](uint8_t b) { return b != 0; });
    out.redecoded = true;
    // New variants go to the back of the list, so the front is the oldest. Its cels are freed
    // before the record goes, as the handles would be lost with it.
    if (ts.armed_decodes.size() >= kMaxArmedVariants) {
        ArmedVariant& old = ts.armed_decodes.front();
        if (backend_) {
            if (old.cel) backend_->cel_free(old.cel);
            if (old.ssb_mask_cel) backend_->cel_free(old.ssb_mask_cel);
        }
        ts.armed_decodes.erase(ts.armed_decodes.begin());
    }
    // The upload reads res.ssb_mask, so it must come before the move into the key below. The mask
    // itself is kept for a later draw that asks for it.
    if (want_ssb) out.ssb_mask_cel = upload_ssb_mask(out.width, out.height, res.ssb_mask);
    key.cel = out.cel;
    key.ssb_mask_cel = out.ssb_mask_cel;
    key.ssb_mask = std::move(res.ssb_mask);
    key.width = out.width;
    key.height = out.height;
    key.has_ssb_mask = out.has_ssb_mask;
    ts.armed_decodes.push_back(std::move(key));
    return out;
}

}  // namespace tessel
