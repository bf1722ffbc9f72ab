// The span loop of plain command-list draws (blend modes 0, 1 and 5 without
// texture application, masks, source cels, the packed depth mode or
// diagnostics): the general pixel pipeline's arithmetic without its
// per-pixel mode decisions, over the exact row spans of a set-up triangle.
#include <algorithm>

#include "graphics/soft/soft_draw_context.h"

namespace tessel {

using namespace soft;

// Draws one triangle pixel by pixel when the lane loop is not used. Each row span is clipped to
// x0..x1, the planes are stepped along it, and a pixel goes through depth, optional texture and
// mask, modulation, discards, metadata and finally blending and dither. Triangles must take effect
// in the order they are submitted, because depth and blending read what earlier ones left in the
// shared buffers.
void SoftCaptureBackend::fast_triangle(DrawContext& dc, const FastTri& t, int x0, int x1, int y0, int y1) {
    // Eight or sixteen lanes at a time where the processor allows, unless
    // the raster diagnostic wants its pixel-order records or q varies over a
    // textured triangle.
    const int lanes = std::min(m_lanes, lanes_available());
    if (lanes > 1 && !dc.count_candidates && (!dc.tex || t.q_const)) {
        lane_triangle(false, lanes, dc, t, x0, x1, y0, y1);
        return;
    }
    // Pixels still queued by the lane loop belong to earlier triangles. They must land before this
    // one writes, or they would cover its pixels or blend in the wrong order.
    flush_lane_queue(dc);
    const TriangleSetup& ts = t.ts;
    const int ox = ts.ox(), oy = ts.oy();
    const Plane &pr = t.pr, &pg = t.pg, &pb = t.pb, &pa = t.pa, &pn = t.pn;
    const Plane& pcu = t.persp_tex ? t.puq : t.pu;  // the stepped coordinate planes
    const Plane& pcv = t.persp_tex ? t.pvq : t.pv;
    const bool textured = dc.tex != nullptr;
    const Cel* tex = dc.tex;
    const CltTextureSampling& smp = dc.sampling;
    const bool wrap_u = smp.width_covers_u_size != 0, wrap_v = smp.height_covers_v_size != 0;
    const bool zwrite = dc.depth.z_write != 0, ztest_func = dc.ztest_func;
    uint32_t* const meta_px = dc.meta->data();
    float* const depth_px = m_depth.data();
    uint32_t* const fb = m_fb.data();
    const bool discard_rgb = dc.discard.rgb != 0, discard_alpha = dc.discard.alpha != 0;
    const bool blend_on = dc.fast_blend;
    // The object mask, read at the texel's coordinates.
    const LevelRef mask = dc.mask ? level_ref(*dc.mask, 0) : LevelRef{nullptr, 0, 0};
    const bool discard_ssb = dc.discard.ssb != 0;
    const bool dither = m_dither.enable;
    const CltDither dith = m_dither;
    const float Rc = t.Rc;
    uint64_t f_depth_write = 0, f_depth_pass = 0, f_color = 0, f_ssb_drop = 0;
    RowWalker rows(ts, y0, t.bx0, t.bx1);
    for (int y = y0; y <= y1; ++y) {
        int xs, xe;
        if (!rows.next(xs, xe)) continue;
        // Counted before the clip to x0..x1, so columns cut away there are included: a span from
        // 10 to 19 adds 10 even if only part of it is drawn.
        if (dc.count_candidates) dc.candidates += static_cast<uint64_t>(xe - xs + 1);
        xs = std::max(xs, x0);
        xe = std::min(xe, x1);
        if (xs > xe) continue;
        const int kx = xs - ox, ky = y - oy;
        uint32_t n = static_cast<uint32_t>(pn.at(kx, ky));
        uint32_t cr = static_cast<uint32_t>(pr.at(kx, ky)), cg = static_cast<uint32_t>(pg.at(kx, ky)),
                 cb = static_cast<uint32_t>(pb.at(kx, ky)), ca = static_cast<uint32_t>(pa.at(kx, ky));
        // An untextured draw leaves these at 0; the loop still steps them, but nothing reads them.
        uint32_t tu = 0, tv = 0, tq = 0;
        if (textured) {
            tu = static_cast<uint32_t>(pcu.at(kx, ky));
            tv = static_cast<uint32_t>(pcv.at(kx, ky));
            if (!t.q_const) tq = static_cast<uint32_t>(t.pq.at(kx, ky));
        }
        const size_t row = static_cast<size_t>(y) * m_width;
        for (int x = xs; x <= xe;
             ++x, n += pn.dx, cr += pr.dx, cg += pg.dx, cb += pb.dx, ca += pa.dx, tu += pcu.dx, tv += pcv.dx,
                 tq += t.pq.dx) {
            const size_t idx = row + static_cast<size_t>(x);
            const float N = pn.value(static_cast<int32_t>(n));
            // A depth write made here stands even if the pixel is later discarded or blends with
            // zero alpha.
            if (!span_depth(depth_px + idx, N, ztest_func, zwrite, dc.fpass, dc.fwrite, f_depth_write)) continue;
            ++f_depth_pass;

            const float fr = pr.value(static_cast<int32_t>(cr)), fg = pg.value(static_cast<int32_t>(cg)),
                        fbl = pb.value(static_cast<int32_t>(cb)), fa = pa.value(static_cast<int32_t>(ca));
            // White with full alpha stands in for the texel of an untextured draw. The alpha
            // formula below then yields q8(fa) itself, because multiplying by 255 and dividing by
            // 255 cancel.
            uint32_t T = 0xFFFFFFFFu;
            uint32_t ssb_byte = 0;
            if (textured) {
                float u, v;
                if (t.persp_tex) {
                    u = t.puq.value(static_cast<int32_t>(tu)) * Rc;
                    v = t.pvq.value(static_cast<int32_t>(tv)) * Rc;
                } else if (!t.q_const && t.pq.value(static_cast<int32_t>(tq)) > 1e-7f) {
                    // A varying q (level of detail fixed or unused): the
                    // stepped planes are the linear ones, so form u q / q here.
                    const float R = 1.0f / t.pq.value(static_cast<int32_t>(tq));
                    u = t.puq.value_at(x - ox, ky) * R;
                    v = t.pvq.value_at(x - ox, ky) * R;
                } else {
                    // Valid for tu and tv because pcu and pcv are the linear planes whenever
                    // persp_tex is false.
                    u = t.pu.value(static_cast<int32_t>(tu));
                    v = t.pv.value(static_cast<int32_t>(tv));
                }
                T = t.lc.mix ? sample_choice(*tex, t.lc, u, v, smp)
                             : sample_level(t.L0.px, t.L0.w, t.L0.h, u, v, t.lc.bilinear, wrap_u, wrap_v, smp.u_size,
                                            smp.v_size);
                // Taken before the mask and the discards, so the recorded sample may belong to a
                // pixel that is never written. lod() may have to work the level out from the
                // footprint, which happens here at most once per draw.
                if (!dc.have_sample) dc.note_sample(u, v, t.lod(), T, x, y);
                if (dc.mask) {
                    const bool obj = (sample_level(mask.px, mask.w, mask.h, u, v, false, wrap_u, wrap_v, smp.u_size,
                                                   smp.v_size) &
                                      0xFF) != 0;
                    if (discard_ssb && !obj) {
                        ++f_ssb_drop;
                        continue;
                    }
                    // The mask can drop pixels without marking them: the byte is set only if the
                    // draw also takes its SSB from the mask.
                    ssb_byte = obj && dc.fast_ssb_from_mask ? 0xFFu : 0u;
                }
            }

            const uint32_t R = modulate(fr, T & 0xFF), G = modulate(fg, (T >> 8) & 0xFF),
                           B = modulate(fbl, (T >> 16) & 0xFF);
            const uint32_t Aa = !(fa > 0.0f) ? 0 : (fa >= 1.0f ? (T >> 24) : (q8(fa) * (T >> 24)) / 255);
            // Tests the modulated colour, even when fast_const_rgb replaces it below. This count
            // and the alpha one go straight into dc, so they are absent from the sums at the end.
            if (discard_rgb && R == 0 && G == 0 && B == 0) {
                ++dc.rgb_drop;
                continue;
            }
            if (discard_alpha && Aa == 0) {
                ++dc.alpha_drop;
                continue;
            }
            // Written before the blend decides anything, so a pixel of zero alpha still replaces
            // the metadata and counts as colour although the frame buffer stays as it was.
            meta_px[idx] = dc.fast_meta | Aa << 8 | ssb_byte;
            ++f_color;
            uint32_t c = (dc.fast_const_rgb ? dc.fast_rgb : (R | G << 8 | B << 16)) | Aa << 24;
            uint32_t& dst = fb[idx];
            // At alpha 255 the source would replace the destination entirely, so the read and the
            // mix are skipped.
            if (blend_on && Aa != 255) {
                if (Aa == 0) continue;
                const uint32_t d = dst;
                // A blended pixel ends with full alpha, whereas a draw without blending stores Aa
                // in the top byte.
                uint32_t o = 0xFF000000u;
                for (int k = 0; k < 3; ++k) {
                    const uint32_t sc = (c >> (k * 8)) & 0xFF, tc = (d >> (k * 8)) & 0xFF;
                    // Adding 127 rounds to the nearest value: source 201 over 100 at alpha 128
                    // gives (25728 + 12700 + 127) / 255 = 151, where plain truncation would give
                    // 150.
                    o |= ((sc * Aa + tc * (255 - Aa) + 127) / 255) << (k * 8);
                }
                c = o;
            }
            // Dither comes last, on the blended colour, and depends on the pixel's position in the
            // capture.
            dst = dither ? clt_dither_pixel(dith, c, x, y) : c;
        }
    }
    dc.depth_write += f_depth_write;
    dc.depth_pass += f_depth_pass;
    dc.color += f_color;
    dc.ssb_drop += f_ssb_drop;
}

}  // namespace tessel
