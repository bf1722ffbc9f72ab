// The span loop of destination-blender source draws (blend modes 7, 9 and
// 10 with a source cel and no source SSB cel, the object mask optional):
// the general pixel pipeline's arithmetic for these modes without its
// per-pixel mode decisions, over the exact row spans of a set-up triangle
// whose q is the same everywhere.
#include <algorithm>

#include "graphics/soft/soft_draw_context.h"

namespace tessel {

using namespace soft;

// Draws one triangle by walking its rows from y0 to y1, clipping each span to x0..x1 and stepping
// the attribute planes from pixel to pixel. A pixel passes depth first, then the texture, object
// mask and source cel are sampled, the discards run, and metadata and colour are written. The
// frame buffer is only written here, as the mix is made from the texel and the source cel. dc.tex,
// dc.secondary and dc.meta are dereferenced without a test, so the caller must have set them;
// dc.mask may be null.
void SoftCaptureBackend::source_triangle(DrawContext& dc, const FastTri& t, int x0, int x1, int y0, int y1) {
    // Eight or sixteen lanes at a time where the processor allows.
    const int lanes = std::min(m_lanes, lanes_available());
    if (lanes > 1) {
        lane_triangle(true, lanes, dc, t, x0, x1, y0, y1);
        return;
    }
    const TriangleSetup& ts = t.ts;
    const int ox = ts.ox(), oy = ts.oy();
    const Plane &pr = t.pr, &pg = t.pg, &pb = t.pb, &pa = t.pa, &pn = t.pn;
    // Texture coordinates u q / q with the constant q, or the linear ones.
    const bool persp = t.persp_tex;
    const Plane& pcu = persp ? t.puq : t.pu;
    const Plane& pcv = persp ? t.pvq : t.pv;
    // Source and mask coordinates: linear for a linear source, else as the
    // texture's.
    const bool linear_src = dc.bs.db_source_linear != 0;
    // A linear source keeps its own coordinates linear even while the texture's are perspective,
    // so the multiplication by Rc is decided separately for the two pairs.
    const bool mask_persp = !linear_src && persp;
    const Plane& pmu = mask_persp ? t.pmuq : t.pmu;
    const Plane& pmv = mask_persp ? t.pmvq : t.pmv;
    const float Rc = t.Rc;
    const float H = dc.bs.db_source_height;
    // H divides below, so the carry from u into v is made only for a positive height.
    const bool wrap_src = linear_src && H > 0.0f;

    const Cel& tex = *dc.tex;
    const CltTextureSampling& smp = dc.sampling;
    const bool wrap_u = smp.width_covers_u_size != 0, wrap_v = smp.height_covers_v_size != 0;
    // Without a mask this stays an empty level, which is never read because the pixel loop tests
    // dc.mask first.
    const LevelRef mask = dc.mask ? level_ref(*dc.mask, 0) : LevelRef{nullptr, 0, 0};
    const LevelRef sec = level_ref(*dc.secondary, 0);
    const bool sec_repeat = dc.secondary->repeat;
    const bool discard_ssb = dc.discard.ssb != 0, discard_rgb = dc.discard.rgb != 0,
               discard_alpha = dc.discard.alpha != 0;
    const bool zwrite = dc.depth.z_write != 0, ztest_func = dc.ztest_func;
    const CltBlendState& bs = dc.bs;
    // The metadata entry's SSB byte: the fixed value, the source SSB (none
    // here, so clear) or the object mask's bit.
    const bool ssb_fixed = bs.ssb_select == 1, ssb_from_mask = bs.ssb_select != 1 && bs.ssb_select != 2;
    // Stays 0 when ssb_select is 2; for the mask case the value is chosen per pixel instead.
    const uint32_t ssb_value = ssb_fixed && bs.ssb_value != 0 ? 0xFFu : 0u;
    const uint32_t E = dc.E;
    uint32_t* const meta_px = dc.meta->data();
    float* const depth_px = m_depth.data();
    uint32_t* const fb = m_fb.data();
    const bool dither = m_dither.enable;
    const CltDither dith = m_dither;
    uint64_t f_depth_write = 0, f_depth_pass = 0, f_color = 0, f_ssb_drop = 0, f_rgb_drop = 0, f_alpha_drop = 0;
    RowWalker rows(ts, y0, t.bx0, t.bx1);
    for (int y = y0; y <= y1; ++y) {
        int xs, xe;
        // The walker is advanced once for each y, before any clipping, so that it stays in step
        // with the row counter; empty rows must go through it too.
        if (!rows.next(xs, xe)) continue;
        xs = std::max(xs, x0);
        xe = std::min(xe, x1);
        if (xs > xe) continue;
        // The planes are evaluated relative to the set-up's origin, not in capture coordinates.
        const int kx = xs - ox, ky = y - oy;
        // The running values are unsigned so that stepping wraps modulo 2^32 rather than
        // overflowing a signed integer; the loop also steps once beyond xe. They are cast back to
        // int32_t whenever a value is read.
        uint32_t n = static_cast<uint32_t>(pn.at(kx, ky));
        uint32_t cr = static_cast<uint32_t>(pr.at(kx, ky)), cg = static_cast<uint32_t>(pg.at(kx, ky)),
                 cb = static_cast<uint32_t>(pb.at(kx, ky)), ca = static_cast<uint32_t>(pa.at(kx, ky));
        uint32_t tu = static_cast<uint32_t>(pcu.at(kx, ky)), tv = static_cast<uint32_t>(pcv.at(kx, ky));
        uint32_t mu_f = static_cast<uint32_t>(pmu.at(kx, ky)), mv_f = static_cast<uint32_t>(pmv.at(kx, ky));
        const size_t row = static_cast<size_t>(y) * m_width;
        for (int x = xs; x <= xe; ++x, n += pn.dx, cr += pr.dx, cg += pg.dx, cb += pb.dx, ca += pa.dx,
                 tu += pcu.dx, tv += pcv.dx, mu_f += pmu.dx, mv_f += pmv.dx) {
            const size_t idx = row + static_cast<size_t>(x);
            const float N = pn.value(static_cast<int32_t>(n));
            // Depth is settled before any discard, and nothing later touches depth_px, so a pixel
            // dropped below keeps whatever depth was stored here.
            if (!span_depth(depth_px + idx, N, ztest_func, zwrite, dc.fpass, dc.fwrite, f_depth_write)) continue;
            ++f_depth_pass;

            float u = pcu.value(static_cast<int32_t>(tu)), v = pcv.value(static_cast<int32_t>(tv));
            if (persp) {
                u = u * Rc;
                v = v * Rc;
            }
            const uint32_t T = t.lc.mix ? sample_choice(tex, t.lc, u, v, smp)
                                        : sample_level(t.L0.px, t.L0.w, t.L0.h, u, v, t.lc.bilinear, wrap_u, wrap_v,
                                                       smp.u_size, smp.v_size);
            if (!dc.have_sample) dc.note_sample(u, v, t.tri_lod, T, x, y);
            bool obj = false;
            if (dc.mask) {
                // The mask is read at the texture's coordinates, with the bilinear flag off; any
                // nonzero low byte counts as inside the object.
                obj = (sample_level(mask.px, mask.w, mask.h, u, v, false, wrap_u, wrap_v, smp.u_size, smp.v_size) &
                       0xFF) != 0;
                if (discard_ssb && !obj) {
                    ++f_ssb_drop;
                    continue;
                }
            }
            float cu = pmu.value(static_cast<int32_t>(mu_f)), cv = pmv.value(static_cast<int32_t>(mv_f));
            if (mask_persp) {
                cu = cu * Rc;
                cv = cv * Rc;
            }
            // Whole turns of u move into v as rows of 1 / H. With H = 4, cu = 1.25 becomes 0.25
            // and cv grows by 0.25; cu = -0.25 becomes 0.75 and cv falls by 0.25.
            if (wrap_src) {
                const float fu = std::floor(cu);
                cu = cu - fu;
                cv = cv + fu / H;
            }
            const uint32_t src = sample_level(sec.px, sec.w, sec.h, cu, cv, false, sec_repeat, sec_repeat,
                                              static_cast<uint32_t>(sec.w), static_cast<uint32_t>(sec.h));

            const float fa = pa.value(static_cast<int32_t>(ca));
            const uint32_t R = modulate(pr.value(static_cast<int32_t>(cr)), T & 0xFF),
                           G = modulate(pg.value(static_cast<int32_t>(cg)), (T >> 8) & 0xFF),
                           B = modulate(pb.value(static_cast<int32_t>(cb)), (T >> 16) & 0xFF);
            // The negated comparison also sends a NaN to 0. From 1 upwards the texel's alpha
            // passes unchanged; between, the product is truncated: a q8 result of 128 with texel
            // alpha 200 gives 25600 / 255 = 100.
            const uint32_t A = !(fa > 0.0f) ? 0 : (fa >= 1.0f ? (T >> 24) : (q8(fa) * (T >> 24)) / 255);
            // The discards look at the modulated texel before the source cel is mixed in. A pixel
            // that is both black and of zero alpha counts as an RGB drop if both discards are on.
            if (discard_rgb && R == 0 && G == 0 && B == 0) {
                ++f_rgb_drop;
                continue;
            }
            if (discard_alpha && A == 0) {
                ++f_alpha_drop;
                continue;
            }
            // For example, A = 0x80 with the SSB byte set stores 0xFF0080FF.
            meta_px[idx] = 0xFF000000u | A << 8 | (ssb_from_mask ? (obj ? 0xFFu : 0u) : ssb_value);
            ++f_color;
            const uint32_t out[3] = {R, G, B};
            // The pixel keeps A in its top byte; the loop fills the three colour bytes, red
            // lowest, each with its own blend constant.
            uint32_t c = A << 24;
            for (int k = 0; k < 3; ++k)
                c |= source_mix(E, out[k], (src >> (8 * k)) & 0xFF, A, bs.blend_const[k]) << (8 * k);
            fb[idx] = dither ? clt_dither_pixel(dith, c, x, y) : c;
        }
    }
    // Added rather than assigned, since dc gathers the totals of all the triangles of a draw.
    dc.depth_write += f_depth_write;
    dc.depth_pass += f_depth_pass;
    dc.color += f_color;
    dc.ssb_drop += f_ssb_drop;
    dc.rgb_drop += f_rgb_drop;
    dc.alpha_drop += f_alpha_drop;
}

}  // namespace tessel
