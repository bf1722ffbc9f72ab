// Texel addressing, filtering and level choice of the software capture
// renderer, and the byte rules of its colour stage: shared by the general
// pixel pipeline and the span loop so both compute the same bits.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/soft/soft_capture_backend.h"

namespace tessel::soft {

using Cel = SoftCaptureBackend::Cel;

inline uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Byte of a 0..1 float: 0 at or below 0 (NaN too), 255 at or above 1.
inline uint32_t q8(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 1.0f) return 255;
    return static_cast<uint32_t>(static_cast<int>(x * 255.0f + 0.5f) & 0xFF);
}

// Colour channel c (0..1) times texel byte t.
__attribute__((always_inline)) inline uint32_t modulate(float c, uint32_t t) {
    if (c >= 1.0f) return t;
    if (!(c > 0.0f)) return 0;
    return ((static_cast<uint32_t>(static_cast<int>(c * 255.0f + 0.5f)) & 0xFF) * t) / 255;
}

// Colour c over the pixel d by alpha a (below 255): each colour byte
// mixed and rounded, alpha opaque.
__attribute__((always_inline)) inline uint32_t blend_over(uint32_t c, uint32_t d, uint32_t a) {
    uint32_t out = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
        const uint32_t s = (c >> (k * 8)) & 0xFF, t = (d >> (k * 8)) & 0xFF;
        out |= ((s * a + t * (255 - a) + 127) / 255) << (k * 8);
    }
    return out;
}

// One colour byte of the destination-blender source modes: the pixel's
// byte o and the source's byte s mixed by alpha A (mode 7 the source by A,
// 9 the pixel by A, 10 the constant channel kc by A over the source).
__attribute__((always_inline)) inline uint32_t source_mix(uint32_t mode, uint32_t o, uint32_t s, uint32_t A,
                                                          float kc) {
    uint32_t v;
    if (mode == 7) {
        v = (o * (255 - A) + s * A + 127) / 255;
    } else if (mode == 9) {
        v = (o * A + s * (255 - A) + 127) / 255;
    } else {
        const uint32_t K = !(kc > 0.0f) ? 0 : (kc >= 1.0f ? 255 * A : q8(kc) * A);
        v = (K + s * (255 - A) + 127) / 255;
    }
    return v > 255 ? 255 : v;
}

// The depth stage of the span loops for one pixel: the stored value at p
// against key N by the draw's pass and write bits (pass and write by
// outcome less, equal, greater), or no comparison; true when it passes.
__attribute__((always_inline)) inline bool span_depth(float* p, float N, bool compare, bool zwrite,
                                                      const bool (&pass_by)[3], const bool (&write_by)[3],
                                                      uint64_t& writes) {
    bool pass = true, do_write = zwrite;
    if (compare) {
        const float O = *p;
        const int o = 2 - 2 * static_cast<int>(N < O) - static_cast<int>(N == O);
        pass = pass_by[o];
        do_write = write_by[o];
    }
    if (do_write) {
        ++writes;
        *p = N;
    }
    return pass;
}

// floor without a library call where the value fits an int (same result).
__attribute__((always_inline)) inline float fast_floor(float v) {
    if (v > -2.0e9f && v < 2.0e9f) {
        const float t = static_cast<float>(static_cast<int>(v));
        return t > v ? t - 1.0f : t;
    }
    return std::floor(v);
}

// One axis of the texel addressing.
__attribute__((always_inline)) inline float axis_t(float u, bool wrap) {
    if (wrap) return u - fast_floor(u);
    if (!(u > 0.0f)) return 0.0f;
    return u > 1.0f ? 1.0f : u;
}
__attribute__((always_inline)) inline int axis_period(uint32_t period, int w) {
    return (period >= 1 && period < static_cast<uint32_t>(w)) ? static_cast<int>(period) : w;
}
__attribute__((always_inline)) inline int axis_index(int r, int w, int p, bool wrap) {
    if (!wrap) return r < 0 ? 0 : (r > w - 1 ? w - 1 : r);
    // A power-of-two period wraps by masking (two's complement gives the
    // same non-negative remainder for negative r).
    if ((p & (p - 1)) == 0) return r & (p - 1);
    int m = r % p;
    return m < 0 ? m + p : m;
}
__attribute__((always_inline)) inline int trunc_index(float f) {
    // Out-of-range products saturate rather than overflow.
    if (!(f > -2.0e9f)) return f != f ? 0 : -2000000000;
    if (f > 2.0e9f) return 2000000000;
    return static_cast<int>(f);
}

__attribute__((always_inline)) inline uint32_t sample_level(const uint32_t* px, int w, int h, float u, float v, bool bilinear, bool wrap_u, bool wrap_v,
                      uint32_t period_u, uint32_t period_v) {
    if (!px || w < 1 || h < 1) return 0;
    const int pu = axis_period(period_u, w), pv = axis_period(period_v, h);
    const float tu = axis_t(u, wrap_u), tv = axis_t(v, wrap_v);
    if (!bilinear) {
        const int x = axis_index(trunc_index(static_cast<float>(w) * tu), w, pu, wrap_u);
        const int y = axis_index(trunc_index(static_cast<float>(h) * tv), h, pv, wrap_v);
        return px[static_cast<size_t>(y) * w + x];
    }
    const float fx = tu * static_cast<float>(w) - 0.5f, fy = tv * static_cast<float>(h) - 0.5f;
    const float flx = fast_floor(fx), fly = fast_floor(fy);
    const int x0 = trunc_index(flx), y0 = trunc_index(fly);
    const float ax = fx - flx, ay = fy - fly;
    const int xa = axis_index(x0, w, pu, wrap_u), xb = axis_index(x0 + 1, w, pu, wrap_u);
    const int ya = axis_index(y0, h, pv, wrap_v), yb = axis_index(y0 + 1, h, pv, wrap_v);
    const uint32_t c00 = px[static_cast<size_t>(ya) * w + xa], c10 = px[static_cast<size_t>(ya) * w + xb];
    const uint32_t c01 = px[static_cast<size_t>(yb) * w + xa], c11 = px[static_cast<size_t>(yb) * w + xb];
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        const float v00 = static_cast<float>((c00 >> s) & 0xFF), v10 = static_cast<float>((c10 >> s) & 0xFF);
        const float v01 = static_cast<float>((c01 >> s) & 0xFF), v11 = static_cast<float>((c11 >> s) & 0xFF);
        float c = (v11 * ax + v01 * (1.0f - ax)) * ay + (v10 * ax + v00 * (1.0f - ax)) * (1.0f - ay);
        c = c > 0.0f ? (c < 255.0f ? c : 255.0f) : 0.0f;
        out |= static_cast<uint32_t>(c + 0.5f) << s;
    }
    return out;
}

// Level of detail from the scaled derivatives: log2 of the larger footprint
// axis (taken as half the log2 of its square), 0 for a footprint of at most
// one texel.
inline float lod_of(float ax, float ay, float bx, float by) {
    const float r2 = std::max(ax * ax + ay * ay, bx * bx + by * by);
    // log2(rho) = log2(rho^2) / 2; rho^2 overflowing means rho is huge anyway.
    if (r2 > 1.0f && r2 <= FLT_MAX) return 0.5f * std::log2(r2);
    if (r2 > FLT_MAX && std::isfinite(ax) && std::isfinite(ay) && std::isfinite(bx) && std::isfinite(by)) {
        const float rho = std::max(std::hypot(ax, ay), std::hypot(bx, by));
        return rho <= FLT_MAX ? std::log2(rho) : 0.0f;
    }
    return 0.0f;
}

// The mip levels and filter that sample_texture uses for one level of
// detail: level k0 alone, or k0 and k1 mixed by f.
struct LevelChoice {
    int k0 = 0, k1 = 0;
    float f = 0.0f;
    bool mix = false;
    bool bilinear = false;
};

__attribute__((always_inline)) inline LevelChoice choose_levels(const Cel& cel, const CltTextureSampling& s, float lod) {
    LevelChoice c;
    c.bilinear = (lod <= 0.0f ? s.filter2 : s.filter0) != 0;
    if (!(lod > 0.0f) || cel.mips.empty() || s.address_mode == 0) return c;
    const int n = std::min<int>(static_cast<int>(cel.mips.size()), s.address_mode);
    const float L = std::min(lod, static_cast<float>(n));
    if (s.filter1 == 0) {
        // L is positive here: truncation rounds down.
        c.k0 = c.k1 = std::clamp(static_cast<int>(L + 0.5f), 0, n);
        return c;
    }
    c.k0 = std::clamp(static_cast<int>(L), 0, n);
    c.k1 = std::min(c.k0 + 1, n);
    c.f = L - static_cast<float>(c.k0);
    c.mix = true;
    return c;
}

// The levels choose_levels gives for the level of detail lod_of(ax, ay, bx,
// by), settled by the footprint's square r2 alone where it can be: the
// level rounds to half its log2, so an odd exponent 2j - 1 gives level j
// whatever the logarithm's last bit, and an even one 2j gives j below a
// mantissa of 1.8 (far from the rounding up to j + 1). False, with c unset,
// where only the level of detail itself settles them: two levels mixed by
// its fraction, an even exponent near the next level, a footprint beyond
// the float range.
inline bool levels_of_footprint(const Cel& cel, const CltTextureSampling& s, float ax, float ay, float bx, float by,
                                LevelChoice& c) {
    const float r2 = std::max(ax * ax + ay * ay, bx * bx + by * by);
    if (!(r2 > 1.0f)) {
        c = choose_levels(cel, s, 0.0f);  // a level of detail of 0 (NaN too)
        return true;
    }
    if (r2 > FLT_MAX) return false;
    c = LevelChoice{};
    c.bilinear = s.filter0 != 0;  // the level of detail is above 0
    if (cel.mips.empty() || s.address_mode == 0) return true;
    if (s.filter1 != 0) return false;
    const uint32_t bits = float_bits(r2);
    const int E = static_cast<int>(bits >> 23) - 127;  // r2 > 1: normal, E >= 0
    if ((E & 1) == 0 && (bits & 0x7FFFFF) >= 0x666666) return false;
    const int n = std::min<int>(static_cast<int>(cel.mips.size()), s.address_mode);
    c.k0 = c.k1 = std::min((E + 1) / 2, n);
    return true;
}

// One level of a cel: its pixels (null when the level is short of its
// size, which reads as texel 0), width and height.
struct LevelRef {
    const uint32_t* px;
    int w, h;
};

inline LevelRef level_ref(const Cel& cel, int k) {
    const std::vector<uint32_t>& px = k == 0 ? cel.pixels : cel.mips[static_cast<size_t>(k - 1)].pixels;
    const int w = k == 0 ? cel.w : cel.mips[static_cast<size_t>(k - 1)].w;
    const int h = k == 0 ? cel.h : cel.mips[static_cast<size_t>(k - 1)].h;
    const bool ok = w >= 1 && h >= 1 && px.size() >= static_cast<size_t>(w) * h;
    return LevelRef{ok ? px.data() : nullptr, w, h};
}

__attribute__((always_inline)) inline uint32_t sample_choice(const Cel& cel, const LevelChoice& c,
                                                             float u, float v, const CltTextureSampling& s) {
    const bool wu = s.width_covers_u_size != 0, wv = s.height_covers_v_size != 0;
    auto level = [&](int k) {
        const LevelRef L = level_ref(cel, k);
        return sample_level(L.px, L.w, L.h, u, v, c.bilinear, wu, wv, s.u_size, s.v_size);
    };
    if (!c.mix) return level(c.k0);
    const uint32_t a = level(c.k0), b = level(c.k1);
    uint32_t out = 0;
    for (int sh = 0; sh < 32; sh += 8) {
        float x = static_cast<float>((a >> sh) & 0xFF) * (1.0f - c.f) + static_cast<float>((b >> sh) & 0xFF) * c.f;
        x = x > 0.0f ? (x < 255.0f ? x : 255.0f) : 0.0f;
        out |= static_cast<uint32_t>(x + 0.5f) << sh;
    }
    return out;
}


}  // namespace tessel::soft
