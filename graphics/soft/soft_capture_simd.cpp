// The span loop eight pixels at a time with AVX2, chosen at run time on
// processors that have it. Every lane computes exactly what the scalar span
// loop computes for its pixel: the plane values are the same integers, the
// float steps are the same single-precision operations in the same order,
// and the byte rules (divisions by 255 included) are exact integer forms.
#include <immintrin.h>

#include <algorithm>

#include "graphics/soft/soft_draw_context.h"

namespace tessel {

using namespace soft;

namespace {

typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32)));
typedef float v8f __attribute__((vector_size(32)));

#define SOFT_AVX2 __attribute__((target("avx2")))

SOFT_AVX2 inline v8i splat(int32_t v) { return v8i{v, v, v, v, v, v, v, v}; }
SOFT_AVX2 inline v8u splatu(uint32_t v) { return v8u{v, v, v, v, v, v, v, v}; }
SOFT_AVX2 inline v8f splatf(float v) { return v8f{v, v, v, v, v, v, v, v}; }
SOFT_AVX2 inline int lanes(v8i m) { return __builtin_popcount(_mm256_movemask_ps(reinterpret_cast<__m256>(m))); }
SOFT_AVX2 inline bool any(v8i m) { return !_mm256_testz_si256(reinterpret_cast<__m256i>(m), reinterpret_cast<__m256i>(m)); }
SOFT_AVX2 inline v8f to_float(v8i v) { return __builtin_convertvector(v, v8f); }
// Plane values wrap as unsigned words; a value is read as a signed one.
SOFT_AVX2 inline v8f to_float(v8u v) { return __builtin_convertvector(reinterpret_cast<v8i>(v), v8f); }
SOFT_AVX2 inline v8i trunc_int(v8f v) { return __builtin_convertvector(v, v8i); }
SOFT_AVX2 inline v8i select(v8i m, v8i a, v8i b) { return (a & m) | (b & ~m); }
SOFT_AVX2 inline v8f selectf(v8i m, v8f a, v8f b) {
    return reinterpret_cast<v8f>(select(m, reinterpret_cast<v8i>(a), reinterpret_cast<v8i>(b)));
}
// x / 255 for 0 <= x < 65536.
SOFT_AVX2 inline v8i div255(v8i x) {
    return reinterpret_cast<v8i>((reinterpret_cast<v8u>(x) * 0x8081u) >> 23);
}

// Colour channel c (0..1) times texel byte t: modulate() per lane.
SOFT_AVX2 inline v8i modulate8(v8f c, v8i t) {
    const v8i q = trunc_int(c * splatf(255.0f) + splatf(0.5f)) & splat(0xFF);
    const v8i m = div255(q * t);
    const v8i ge1 = c >= splatf(1.0f), gt0 = c > splatf(0.0f);
    return select(ge1, t, m & gt0);
}

// fast_floor() per lane: the integer route within +-2e9, else the value
// itself (a float that large is an integer; NaN and infinities stay).
SOFT_AVX2 inline v8f floor8(v8f v) {
    const v8i in = (v > splatf(-2.0e9f)) & (v < splatf(2.0e9f));
    v8f t = to_float(trunc_int(v));
    t = selectf(t > v, t - splatf(1.0f), t);
    return selectf(in, t, v);
}

// trunc_index() per lane.
SOFT_AVX2 inline v8i trunc_index8(v8f f) {
    const v8i nan = f != f;
    const v8f c = selectf(f > splatf(2.0e9f), splatf(2.0e9f), selectf(f > splatf(-2.0e9f), f, splatf(-2.0e9f)));
    return trunc_int(c) & ~nan;
}

// axis_t() per lane.
SOFT_AVX2 inline v8f axis_t8(v8f u, bool wrap) {
    if (wrap) return u - floor8(u);
    return selectf(u > splatf(0.0f), selectf(u > splatf(1.0f), splatf(1.0f), u), splatf(0.0f));
}

// axis_index() per lane, the period p a power of two when wrapping.
SOFT_AVX2 inline v8i axis_index8(v8i r, int w, int p, bool wrap) {
    if (wrap) return r & splat(p - 1);
    const v8i lo = select(r < splat(0), splat(0), r);
    return select(lo > splat(w - 1), splat(w - 1), lo);
}

// The nearest texel index along one axis of a level.
SOFT_AVX2 inline v8i nearest_axis(v8f u, int w, int p, bool wrap) {
    return axis_index8(trunc_index8(splatf(static_cast<float>(w)) * axis_t8(u, wrap)), w, p, wrap);
}

SOFT_AVX2 inline v8i gather(const uint32_t* px, v8i at, v8i mask) {
    return reinterpret_cast<v8i>(_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(px),
                                                             reinterpret_cast<__m256i>(at),
                                                             reinterpret_cast<__m256i>(mask), 4));
}

// Byte s / 8 of each lane as a float.
SOFT_AVX2 inline v8f byte_f(v8i c, int s) {
    return to_float(reinterpret_cast<v8i>((reinterpret_cast<v8u>(c) >> s) & 0xFFu));
}

// The bilinear read of sample_level() per lane.
SOFT_AVX2 inline v8i bilinear8(const LevelRef& L, v8f u, v8f v, int pu, int pv, bool wrap_u, bool wrap_v, v8i mask) {
    const v8f fx = axis_t8(u, wrap_u) * splatf(static_cast<float>(L.w)) - splatf(0.5f);
    const v8f fy = axis_t8(v, wrap_v) * splatf(static_cast<float>(L.h)) - splatf(0.5f);
    const v8f flx = floor8(fx), fly = floor8(fy);
    const v8i x0 = trunc_index8(flx), y0 = trunc_index8(fly);
    const v8f ax = fx - flx, ay = fy - fly;
    const v8i xa = axis_index8(x0, L.w, pu, wrap_u), xb = axis_index8(x0 + splat(1), L.w, pu, wrap_u);
    const v8i ya = axis_index8(y0, L.h, pv, wrap_v) * splat(L.w), yb = axis_index8(y0 + splat(1), L.h, pv, wrap_v) * splat(L.w);
    const v8i c00 = gather(L.px, ya + xa, mask), c10 = gather(L.px, ya + xb, mask);
    const v8i c01 = gather(L.px, yb + xa, mask), c11 = gather(L.px, yb + xb, mask);
    const v8f one = splatf(1.0f), nax = one - ax, nay = one - ay;
    v8i out = splat(0);
    for (int s = 0; s < 32; s += 8) {
        v8f c = (byte_f(c11, s) * ax + byte_f(c01, s) * nax) * ay + (byte_f(c10, s) * ax + byte_f(c00, s) * nax) * nay;
        c = selectf(c > splatf(0.0f), selectf(c < splatf(255.0f), c, splatf(255.0f)), splatf(0.0f));
        out |= trunc_int(c + splatf(0.5f)) << s;
    }
    return out;
}

// One level read per lane, nearest or bilinear.
SOFT_AVX2 inline v8i read_level8(const LevelRef& L, bool bilinear, v8f u, v8f v, int pu, int pv, bool wrap_u,
                                 bool wrap_v, v8i mask) {
    if (bilinear) return bilinear8(L, u, v, pu, pv, wrap_u, wrap_v, mask);
    const v8i ix = nearest_axis(u, L.w, pu, wrap_u), iy = nearest_axis(v, L.h, pv, wrap_v);
    return gather(L.px, iy * splat(L.w) + ix, mask);
}

// Two levels' texels mixed by f per channel, as sample_choice() does.
SOFT_AVX2 inline v8i mix8(v8i a, v8i b, float f) {
    const v8f wf = splatf(f), wa = splatf(1.0f - f);
    v8i out = splat(0);
    for (int s = 0; s < 32; s += 8) {
        v8f x = byte_f(a, s) * wa + byte_f(b, s) * wf;
        x = selectf(x > splatf(0.0f), selectf(x < splatf(255.0f), x, splatf(255.0f)), splatf(0.0f));
        out |= trunc_int(x + splatf(0.5f)) << s;
    }
    return out;
}

// A plane's fixed values at columns kx .. kx + 7 of row ky.
SOFT_AVX2 inline v8u lanes_at(const Plane& p, int kx, int ky) {
    const v8u lane = {0, 1, 2, 3, 4, 5, 6, 7};
    return splatu(static_cast<uint32_t>(p.at(kx, ky))) + lane * p.dx;
}

// The signed dither entries of columns xs .. xs + 7 of row y (groups start
// at multiples of 4 from xs, so one vector serves the whole row).
SOFT_AVX2 inline v8i dither_row(const CltDither& d, int y, int xs) {
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint32_t word = (y & 2) ? d.b : d.a;
    const v8i i = splat((y & 1) << 2) | ((splat(xs) + lane) & splat(3));
    const v8u sh = reinterpret_cast<v8u>((splat(7) - i) * 4);
    const v8u w = {word, word, word, word, word, word, word, word};
    const v8i e = reinterpret_cast<v8i>((w >> sh) & 0xFu);
    return (e ^ splat(8)) - splat(8);
}

SOFT_AVX2 inline v8i dither8(v8i c, v8i d) {
    v8i out = c & splat(static_cast<int32_t>(0xFF000000u));
    for (int s = 0; s < 24; s += 8) {
        v8i v = ((c >> s) & splat(0xFF)) + d;
        v = select(v < splat(0), splat(0), v);
        v = select(v > splat(255), splat(255), v);
        out |= ((v & splat(0xF8)) | (v >> 5)) << s;
    }
    return out;
}

}  // namespace

bool SoftCaptureBackend::simd_available() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

SOFT_AVX2 void SoftCaptureBackend::fast_triangle_simd(DrawContext& dc, const FastTri& t, int x0, int x1, int y0,
                                                      int y1) {
    const TriangleSetup& ts = t.ts;
    const int ox = ts.ox(), oy = ts.oy();
    const Plane &pr = t.pr, &pg = t.pg, &pb = t.pb, &pa = t.pa, &pn = t.pn;
    const Plane& pcu = t.persp_tex ? t.puq : t.pu;
    const Plane& pcv = t.persp_tex ? t.pvq : t.pv;
    const bool textured = dc.tex != nullptr;
    const CltTextureSampling& smp = dc.sampling;
    const bool wrap_u = smp.width_covers_u_size != 0, wrap_v = smp.height_covers_v_size != 0;
    // The texel is fetched in lanes when each level read (one, or two mixed)
    // is present and its wrap periods are powers of two; other reads go lane
    // by lane.
    const LevelRef L = t.L0;
    const LevelRef L1 = textured && t.lc.mix ? level_ref(*dc.tex, t.lc.k1) : L;
    auto lanes_ok = [&](const LevelRef& R, int& pu, int& pv) {
        if (!R.px) return false;
        pu = axis_period(smp.u_size, R.w);
        pv = axis_period(smp.v_size, R.h);
        return (!wrap_u || (pu & (pu - 1)) == 0) && (!wrap_v || (pv & (pv - 1)) == 0);
    };
    int per_u = 1, per_v = 1, per_u1 = 1, per_v1 = 1;
    const bool lane_fetch = textured && lanes_ok(L, per_u, per_v) && lanes_ok(L1, per_u1, per_v1);
    const bool zwrite = dc.depth.z_write != 0;
    float* const depth_px = m_depth.data();
    uint32_t* const fb = m_fb.data();
    uint32_t* const meta_px = dc.meta->data();
    const bool blend_on = dc.E == 1;
    const bool dither = m_dither.enable;

    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const v8i all = splat(-1);
    // Pass and write masks by outcome (less, equal, greater).
    const v8i P0 = splat(dc.fpass[0] ? -1 : 0), P1 = splat(dc.fpass[1] ? -1 : 0), P2 = splat(dc.fpass[2] ? -1 : 0);
    const v8i W0 = splat(dc.fwrite[0] ? -1 : 0), W1 = splat(dc.fwrite[1] ? -1 : 0), W2 = splat(dc.fwrite[2] ? -1 : 0);
    const v8i discard_rgb = splat(dc.discard.rgb ? -1 : 0), discard_alpha = splat(dc.discard.alpha ? -1 : 0);
    const v8f sn = splatf(pn.scale), sr = splatf(pr.scale), sg = splatf(pg.scale), sb = splatf(pb.scale),
              sa = splatf(pa.scale), su = splatf(pcu.scale), sv = splatf(pcv.scale), rc = splatf(t.Rc);
    const v8i meta_base = splat(static_cast<int32_t>(dc.fast_meta));
    uint64_t f_depth_write = 0, f_depth_pass = 0, f_color = 0, rgb_drop = 0, alpha_drop = 0;

    // Groups of eight columns start at ox + 8 k, the same for every row, so
    // each plane's lane values at the row's first group follow from the row
    // above by one vector addition.
    const v8u n8 = splatu(pn.dx * 8u), r8 = splatu(pr.dx * 8u), g8 = splatu(pg.dx * 8u), b8 = splatu(pb.dx * 8u),
              a8 = splatu(pa.dx * 8u), u8 = splatu(pcu.dx * 8u), vv8 = splatu(pcv.dx * 8u);
    const v8u ndy = splatu(pn.dy), rdy = splatu(pr.dy), gdy = splatu(pg.dy), bdy = splatu(pb.dy),
              ady = splatu(pa.dy), udy = splatu(pcu.dy), vdy = splatu(pcv.dy);
    v8u rn = lanes_at(pn, 0, y0 - oy), rr = lanes_at(pr, 0, y0 - oy), rg = lanes_at(pg, 0, y0 - oy),
        rb = lanes_at(pb, 0, y0 - oy), ra = lanes_at(pa, 0, y0 - oy);
    v8u ru = textured ? lanes_at(pcu, 0, y0 - oy) : splatu(0), rv = textured ? lanes_at(pcv, 0, y0 - oy) : splatu(0);
    for (int y = y0; y <= y1;
         ++y, rn += ndy, rr += rdy, rg += gdy, rb += bdy, ra += ady, ru += udy, rv += vdy) {
        int xs, xe;
        if (!ts.row_span(y, t.bx0, t.bx1, xs, xe)) continue;
        xs = std::max(xs, x0);
        xe = std::min(xe, x1);
        if (xs > xe) continue;
        const int k0 = (xs - ox) >> 3;
        const int first = ox + 8 * k0;
        v8u n = rn, cr = rr, cg = rg, cb = rb, ca = ra, tu = ru, tv = rv;
        if (k0 > 0) {
            const v8u k = splatu(static_cast<uint32_t>(k0));
            n += k * n8;
            cr += k * r8;
            cg += k * g8;
            cb += k * b8;
            ca += k * a8;
            tu += k * u8;
            tv += k * vv8;
        }
        const v8i dvec = dither ? dither_row(m_dither, y, first) : splat(0);
        const size_t row = static_cast<size_t>(y) * m_width;
        for (int x = first; x <= xe; x += 8, n += n8, cr += r8, cg += g8, cb += b8, ca += a8, tu += u8, tv += vv8) {
            const v8i valid = (lane >= splat(xs - x)) & (lane <= splat(xe - x));
            const size_t idx = row + static_cast<size_t>(x);
            const __m256i vm = reinterpret_cast<__m256i>(valid);
            const v8f N = to_float(n) * sn;
            v8i pass = valid, write = zwrite ? valid : splat(0);
            if (dc.ztest_func) {
                const v8f O = reinterpret_cast<v8f>(_mm256_maskload_ps(depth_px + idx, vm));
                const v8i lt = N < O, eq = N == O, gt = ~(lt | eq);
                pass = valid & ((lt & P0) | (eq & P1) | (gt & P2));
                write = valid & ((lt & W0) | (eq & W1) | (gt & W2));
            }
            if (any(write)) {
                _mm256_maskstore_ps(depth_px + idx, reinterpret_cast<__m256i>(write), reinterpret_cast<__m256>(N));
                f_depth_write += static_cast<uint64_t>(lanes(write));
            }
            if (!any(pass)) continue;
            f_depth_pass += static_cast<uint64_t>(lanes(pass));

            v8i T = all;
            if (textured) {
                v8f u = to_float(tu) * su, v = to_float(tv) * sv;
                if (t.persp_tex) {
                    u = u * rc;
                    v = v * rc;
                }
                if (lane_fetch) {
                    T = read_level8(L, t.lc.bilinear, u, v, per_u, per_v, wrap_u, wrap_v, pass);
                    if (t.lc.mix)
                        T = mix8(T, read_level8(L1, t.lc.bilinear, u, v, per_u1, per_v1, wrap_u, wrap_v, pass), t.lc.f);
                } else {
                    for (int l = 0; l < 8; ++l) {
                        if (!pass[l]) continue;
                        T[l] = static_cast<int32_t>(
                            t.lc.mix ? sample_choice(*dc.tex, t.lc, u[l], v[l], smp)
                                     : sample_level(L.px, L.w, L.h, u[l], v[l], t.lc.bilinear, wrap_u, wrap_v,
                                                    smp.u_size, smp.v_size));
                    }
                }
            }
            const v8f fr = to_float(cr) * sr, fg = to_float(cg) * sg, fbl = to_float(cb) * sb, fa = to_float(ca) * sa;
            const v8i R = modulate8(fr, T & splat(0xFF)), G = modulate8(fg, (T >> 8) & splat(0xFF)),
                      B = modulate8(fbl, (T >> 16) & splat(0xFF));
            const v8i A = modulate8(fa, reinterpret_cast<v8i>(reinterpret_cast<v8u>(T) >> 24));
            const v8i rgb_zero = discard_rgb & ((R | G | B) == splat(0)) & pass;
            rgb_drop += static_cast<uint64_t>(lanes(rgb_zero));
            const v8i kept = pass & ~rgb_zero;
            const v8i a_zero = discard_alpha & (A == splat(0)) & kept;
            alpha_drop += static_cast<uint64_t>(lanes(a_zero));
            const v8i colour = kept & ~a_zero;
            if (!any(colour)) continue;
            f_color += static_cast<uint64_t>(lanes(colour));
            _mm256_maskstore_epi32(reinterpret_cast<int*>(meta_px + idx), reinterpret_cast<__m256i>(colour),
                                   reinterpret_cast<__m256i>(meta_base | (A << 8)));
            v8i c = R | (G << 8) | (B << 16) | (A << 24);
            v8i store = colour;
            if (blend_on) {
                const v8i partial = A != splat(255);
                store = colour & ~(A == splat(0));
                if (any(partial & store)) {
                    const v8i d = reinterpret_cast<v8i>(
                        _mm256_maskload_epi32(reinterpret_cast<const int*>(fb + idx), reinterpret_cast<__m256i>(store)));
                    const v8i ia = splat(255) - A;
                    v8i o = splat(static_cast<int32_t>(0xFF000000u));
                    for (int s = 0; s < 24; s += 8) {
                        const v8i sc = (c >> s) & splat(0xFF), tc = (d >> s) & splat(0xFF);
                        o |= div255(sc * A + tc * ia + splat(127)) << s;
                    }
                    c = select(partial, o, c);
                }
            }
            if (dither) c = dither8(c, dvec);
            _mm256_maskstore_epi32(reinterpret_cast<int*>(fb + idx), reinterpret_cast<__m256i>(store),
                                   reinterpret_cast<__m256i>(c));
        }
    }
    dc.depth_write += f_depth_write;
    dc.depth_pass += f_depth_pass;
    dc.color += f_color;
    dc.rgb_drop += rgb_drop;
    dc.alpha_drop += alpha_drop;
}

}  // namespace tessel
