// A CPU model of the command-list shader's texture application, destination
// blender and dither, for checking the GL renderers by read-backs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "graphics/clt/clt_types.h"

namespace model {

// Computes in doubles what one pixel should become, with channels as fractions where 1.0 stands
// for 255. tab_apply combines primitive, texture and constant colours; dsb_zero_source blends an
// all-zero source with the stored pixel, forming two terms per channel with product and joining
// them with alu; dither reduces a channel to five bits. The functions keep no state, so a test can
// chain them or call each alone.
struct C4 { double r, g, b, a; };

// Only seven alpha bits are kept, so alpha reaches at most 127 / 255; without tab_alpha it is 0.
inline C4 unpack(uint32_t w, bool tab_alpha) {
    return {((w >> 16) & 0xFF) / 255.0, ((w >> 8) & 0xFF) / 255.0, (w & 0xFF) / 255.0,
            tab_alpha ? ((w >> 24) & 0x7F) / 255.0 : 0.0};
}

// Even colour selectors spread an alpha over the channels, odd ones take the channel itself. For w
// = 0x20419, co is 2, A is the primitive colour, B the texture colour and bit 17 picks A * B; ao
// is 0, so alpha stays p.a.
inline C4 tab_apply(uint32_t w, C4 p, C4 t, C4 k) {
    auto col = [&](int sel, int i) {
        const double pc[3] = {p.r, p.g, p.b}, tc[3] = {t.r, t.g, t.b}, kc[3] = {k.r, k.g, k.b};
        switch (sel) {
            case 0: return p.a;
            case 1: return pc[i];
            case 2: return t.a;
            case 3: return tc[i];
            case 4: return k.a;
            default: return kc[i];
        }
    };
    auto alp = [&](int sel) { return sel == 0 ? p.a : sel == 1 ? t.a : k.a; };
    double out[3];
    const double pc[3] = {p.r, p.g, p.b}, tc[3] = {t.r, t.g, t.b};
    for (int i = 0; i < 3; ++i) {
        const int co = (w >> 9) & 3;
        const double A = col(w & 7, i), B = col((w >> 3) & 7, i), F = col((w >> 6) & 7, i);
        out[i] = co == 0 ? pc[i] : co == 1 ? tc[i] : ((w >> 17) & 1) ? A * B : A * (1 - F) + B * F;
    }
    const int ao = (w >> 15) & 3;
    const double a = ao == 0 ? p.a : ao == 1 ? t.a : alp((w >> 11) & 3) * alp((w >> 13) & 3);
    return {out[0], out[1], out[2], a};
}

inline double product(uint32_t ctl, bool a_side, double t, double s, double ta, double sa, double c, double k) {
    const int isel = (ctl >> 6) & 3;
    double v = isel == 0 ? (a_side ? t : s) : isel == 1 ? c : isel == 2 ? (a_side ? 1 - s : 1 - t) : ta;
    // Drops the low three bits but still divides by 255: 1.0 becomes 31 / 255.
    if (ctl & 1) v = std::floor(v * 255.0 / 8.0) / 255.0;
    const int wsel = (ctl >> 4) & 3;
    // Selector 3 weights each side by the other side's colour.
    double wv = wsel == 0 ? ta : wsel == 1 ? sa : wsel == 2 ? k : (a_side ? s : t);
    if (ctl & 2) wv = 1 - wv;
    return v * wv;
}

inline double alu(uint32_t ctl, double a, double b) {
    const int op = (ctl >> 3) & 31;
    const double div = static_cast<double>(1 << (ctl & 7));
    if (op < 16) {
        double v = op < 8 ? a + b : op < 12 ? a - b : b - a;
        // Without bit 1 of op the sum is clamped; with it, it wraps at eight bits, so 1.0 + 1.0
        // gives 510 & 255 = 254. The division comes after either.
        if (!(op & 2)) v = std::min(1.0, std::max(0.0, v));
        else v = (static_cast<int>(std::floor(v * 255 + 0.5)) & 255) / 255.0;
        return v / div;
    }
    const int x = static_cast<int>(std::floor(std::min(1.0, std::max(0.0, a)) * 255 + 0.5));
    const int y = static_cast<int>(std::floor(std::min(1.0, std::max(0.0, b)) * 255 + 0.5));
    int v = 0;
    // The low four bits of op form a truth table: 8 alone is AND, 14 is OR. The final mask removes
    // the high bits set by ~.
    if (op & 1) v |= ~x & ~y;
    if (op & 2) v |= ~x & y;
    if (op & 4) v |= x & ~y;
    if (op & 8) v |= x & y;
    return (v & 255) / (255.0 * div);
}

// Mode 12: source all zero, no SSB.
// `t_ssb`: the object's SSB under the pixel; the all-zero source has none.
// Bit 2 of a side's control takes that side's coefficient pair by the
// source's SSB instead of the object's; an SSB of 1 takes coefficient 1.
inline C4 dsb_zero_source(const tessel::CltGeneralDsb& d, C4 t, double t_ssb = 0) {
    C4 s{0, 0, 0, 0};
    // Alpha starts at 0, so only action 1 changes it.
    const int act = d.src_alpha_control & 3;  // s.a <= 0 uses the low field
    if (act == 1) s.a = 1;
    else if (act == 2) s.a = 0;
    const bool a_hi = !((d.a_control >> 2) & 1) && t_ssb >= 0.5, b_hi = !((d.b_control >> 2) & 1) && t_ssb >= 0.5;
    const C4 k = unpack(d.constant, false), ka = unpack(a_hi ? d.a_coefficient1 : d.a_coefficient0, false),
             kb = unpack(b_hi ? d.b_coefficient1 : d.b_coefficient0, false);
    const double tc[3] = {t.r, t.g, t.b}, kc[3] = {k.r, k.g, k.b}, kac[3] = {ka.r, ka.g, ka.b},
                 kbc[3] = {kb.r, kb.g, kb.b};
    double out[3];
    for (int i = 0; i < 3; ++i)
        out[i] = alu(d.alu_control, product(d.a_control, true, tc[i], 0, t.a, s.a, kc[i], kac[i]),
                     product(d.b_control, false, tc[i], 0, t.a, s.a, kc[i], kbc[i]));
    const uint32_t da = d.dest_alpha_control;
    const bool alpha_hi = da != 9 && t_ssb >= 0.5;  // 9 selects by the source's SSB
    // The constant comes from the low byte when the object's SSB is set, else from bits 16 to 23.
    // With 9 it is the latter, since the source's SSB is 0.
    const double ra = da == 0   ? t.a
                      : da == 2 ? s.a
                      : da == 3 ? out[0]
                                : ((alpha_hi ? d.dest_alpha_constants : d.dest_alpha_constants >> 16) & 0xFF) / 255.0;
    return {out[0], out[1], out[2], ra};
}

inline int dither(double c, int x, int y, uint32_t wa, uint32_t wb) {
    const int px = x & 3, py = y & 3;
    const uint32_t word = (py & 2) ? wb : wa;
    // Pixel (0, 0) takes the top four bits of its word and (3, 1) the lowest; rows 2 and 3 use wb.
    const int idx = 7 ^ (((py & 1) << 2) | px);
    int n = static_cast<int>((word >> (idx * 4)) & 15);
    if (n >= 8) n -= 16;
    const int v = std::min(255, std::max(0, static_cast<int>(std::floor(c * 255 + 0.5)) + n));
    const int q = v / 8;
    // Copies the top bits into the low ones so that 31 gives 248 + 7 = 255. With c = 0.5 and n =
    // -3, v is 125, q is 15 and the result 123.
    return q * 8 + q / 4;
}

}  // namespace model
