// Command-list draws of the software capture renderer: argument checks,
// primitive assembly, triangle set-up and the per-pixel pipeline (coverage,
// depth, texture sampling, texture application, blend modes, destination
// blender, metadata and colour writes).
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <string>
#include <type_traits>

#include "graphics/soft/soft_capture_backend.h"
#include "graphics/soft/soft_capture_diag.h"
#include "graphics/soft/soft_draw_context.h"
#include "graphics/soft/soft_texel.h"
#include "graphics/soft/soft_triangle_setup.h"
#include "base/env_switch.h"

namespace tessel {

using namespace soft;

namespace {

// The unscaled vertex box of a draw.
struct VertexBox {
    // A default box of zeros stands in when no diagnostic wants one; clt_draw() then does not read
    // it.
    float minx = 0, maxx = 0, miny = 0, maxy = 0;
    bool nan = false;
};

// Needs at least one vertex, since v[0] seeds the four bounds; clt_draw() has turned away n < 3
// before it gets here. A NaN coordinate in a later vertex loses the comparison in std::min and
// std::max and leaves the bounds as they were, so the nan flag is what tells the caller about it.
VertexBox vertex_box(const CltVertex* v, unsigned n) {
    VertexBox b{v[0].x, v[0].x, v[0].y, v[0].y, false};
    for (unsigned i = 0; i < n; ++i) {
        if (std::isnan(v[i].x) || std::isnan(v[i].y)) b.nan = true;
        b.minx = std::min(b.minx, v[i].x);
        b.maxx = std::max(b.maxx, v[i].x);
        b.miny = std::min(b.miny, v[i].y);
        b.maxy = std::max(b.maxy, v[i].y);
    }
    return b;
}

// Where a draw lies on the screen, for the draw diagnostics.
const char* screen_class(const VertexBox& b, float target_w, float target_h) {
    // Tested first because NaN fails the comparisons below, and a NaN box would come out under one
    // of the ordinary classes.
    if (b.nan) return "nan";
    if (b.maxx < 0 || b.maxy < 0 || b.minx > target_w || b.miny > target_h) return "offscreen";
    // A box that ends within 0.001 of the origin on both axes. When it also starts there, the
    // vertices sit on the origin and the draw is degenerate; a box that reaches further left or up
    // still counts as onscreen.
    if (b.maxx < 0.001f && b.maxy < 0.001f)
        return b.minx > -0.001f && b.miny > -0.001f ? "degenerate-origin" : "onscreen";
    // Separates boxes that overlap the target but start beyond 640 x 480: on a target 1024 wide, a
    // box from x = 700 to 800 is offscreen-lt.
    return b.minx <= 640.0f && b.miny <= 480.0f ? "onscreen" : "offscreen-lt";
}

// The livery kind of a draw: the livery cels by size, or a depth-writing draw
// that covers the livery's screen area; null for any other draw.
const char* livery_kind(const VertexBox& b, int cel_w, int cel_h, bool textured, bool depth_write,
                        const CltVertex* v, unsigned n) {
    // The sizes are tested before depth writing, so a cel of a listed size gets its kind even when
    // the draw writes no depth.
    if ((cel_w == 647 && cel_h == 51) || (cel_w == 988 && cel_h == 79) || (cel_w == 198 && cel_h == 52))
        return "nose";
    if (cel_w == 192 && cel_h == 112) return "body";
    if (!depth_write) return nullptr;
    // The screen area is fixed, x 320 to 590 and y 190 to 330 in the vertices' own units; a box
    // that misses it on either axis is no cover.
    if (b.maxx < 320.0f || b.minx > 590.0f || b.maxy < 190.0f || b.miny > 330.0f) return nullptr;
    float ow = v[0].w;
    for (unsigned i = 1; i < n; ++i) ow = std::max(ow, v[i].w);
    const float area = (b.maxx - b.minx) * (b.maxy - b.miny);
    // Reads as (area or ow) ? cover : null, because || binds tighter than ?:. A textured 30 x 20
    // box has area 600 and is a cover; the same box untextured stays under 2000 and needs a
    // largest w above 0.012.
    return area >= (textured ? 400.0f : 2000.0f) || ow > 0.012f ? "cover" : nullptr;
}

// Byte i of a packed colour as 0..1, byte 0 being red: 0x80 gives 128 / 255, about 0.502.
inline float ch(uint32_t c, int i) { return static_cast<float>((c >> (i * 8)) & 0xFF) / 255.0f; }

// The modes that read a source cel: clt_draw() drops such a draw when its secondary_cel is
// missing, and draw_triangle() reads that cel at the mask coordinates.
inline bool is_dsb_source_mode(uint32_t m) { return m == 7 || m == 9 || m == 10 || m == 13; }

float lod_fixed() {
    static const float value = [] {
        // -1 means no fixed level, and draw_triangle() tests for >= 0. strtof stops at the first
        // character it cannot use, so "2.5x" gives 2.5, while "x", a negative number, inf and nan
        // give -1.
        const char* v = std::getenv("M2_CLT_LOD_FIXED");
        if (!v || !*v) return -1.0f;
        char* end = nullptr;
        float f = std::strtof(v, &end);
        if (end == v || !std::isfinite(f) || f < 0.0f) return -1.0f;
        return f;
    }();
    return value;
}

// Parsed environment switches of the draw path, filled once by switches(). draw_diag_from,
// facing_from and livery_from are frame numbers: their diagnostic stays quiet until m_frame
// reaches them, and 0 means from the first frame on.
struct DrawSwitches {
    std::string order_frames;  // ",a,b,...," or empty
    uint32_t max_seq = 0xFFFFFFFFu;
    bool have_skip = false;
    uint32_t skip_min = 0, skip_max = 0;
    bool draw_diag = false;
    uint32_t draw_diag_from = 0;
    bool facing_census = false;
    uint32_t facing_from = 0;
    bool livery_diag = false;
    uint32_t livery_from = 0;
    bool color_perspective = false;
    bool bridge_trace = false;
};

const DrawSwitches& switches() {
    // Runs at the first draw of the process; an environment changed after that is not seen.
    static const DrawSwitches s = [] {
        DrawSwitches d;
        // Commas at both ends let frame_listed() search for ",12," so that frame 12 is not found
        // inside 112 or 120. Spaces are kept as they are, so the list "3, 12" does not match frame
        // 12.
        if (const char* v = std::getenv("M2_DRAW_ORDER_FRAME"); v && *v) d.order_frames = std::string(",") + v + ",";
        d.max_seq = static_cast<uint32_t>(env::number_or("M2_DRAW_MAX_SEQ", 0xFFFFFFFFu));
        if (const char* v = std::getenv("M2_DRAW_SKIP_RANGE")) {
            unsigned a = 0, b = 0;
            // "5-9" leaves out the numbers 5 to 9, both included, and "5" leaves out that one. The
            // pair is tried first, since a lone %u would also accept the start of "5-9".
            if (std::sscanf(v, "%u-%u", &a, &b) == 2) {
                d.have_skip = true;
                d.skip_min = a;
                d.skip_max = b;
            } else if (std::sscanf(v, "%u", &a) == 1) {
                d.have_skip = true;
                d.skip_min = d.skip_max = a;
            }
        }
        d.draw_diag = env::is_set("M2_DRAW_DIAG") && env::on_unless_zero("M2_DRAW_DIAG");
        d.draw_diag_from = static_cast<uint32_t>(env::number_or("M2_DRAW_DIAG_FROM", 0));
        d.facing_census = env::flag("M2_CLT_FACING_CENSUS");
        d.facing_from = static_cast<uint32_t>(env::number_or("M2_CLT_FACING_FRAME", 0));
        d.livery_diag = env::flag("M2_LIVERY_DRAW_DIAG");
        if (const char* v = std::getenv("M2_LIVERY_DRAW_DIAG_FRAME")) {
            // Negative numbers and text that is no number become 0, so the diagnostic then starts
            // at the first frame.
            long n = std::strtol(v, nullptr, 0);
            d.livery_from = n > 0 ? static_cast<uint32_t>(n) : 0;
        }
        d.color_perspective = env::flag("M2_CLT_COLOR_PERSPECTIVE");
        d.bridge_trace = env::flag("M2_CLT_BRIDGE_TRACE");
        return d;
    }();
    return s;
}

bool frame_listed(const std::string& frames, uint32_t frame) {
    if (frames.empty()) return false;
    // Sixteen bytes hold the longest key: ten digits, two commas and the terminator.
    char key[16];
    std::snprintf(key, sizeof key, ",%u,", frame);
    return frames.find(key) != std::string::npos;
}

}  // namespace

uint32_t SoftCaptureBackend::sample_nearest_pixels(const std::vector<uint32_t>& pixels, int w, int h, float u,
                                                   float v, bool wrap_u, bool wrap_v, int period_u, int period_v) {
    // Refuses a level whose storage is shorter than w * h, since sample_level() gets a bare
    // pointer and has no length to check against. The product is taken in size_t, so large sizes
    // do not overflow int.
    if (w < 1 || h < 1 || pixels.empty() || pixels.size() < static_cast<size_t>(w) * h) return 0;
    return sample_level(pixels.data(), w, h, u, v, false, wrap_u, wrap_v, static_cast<uint32_t>(period_u),
                        static_cast<uint32_t>(period_v));
}


uint32_t SoftCaptureBackend::sample_texture(const Cel& cel, float u, float v, const CltTextureSampling& s,
                                            float lod) {
    // The pixel loops take these two steps apart: where one level of detail serves a whole
    // triangle they call choose_levels() once and repeat only the texel read.
    return sample_choice(cel, choose_levels(cel, s, lod), u, v, s);
}

uint32_t SoftCaptureBackend::clt_effective_blend_mode(bool blend, const CltBlendState& state) {
    static std::atomic<int> reported_alpha{0};
    const uint32_t m = state.mode;
    // The counter moves only when the first two conditions hold, so the first eight such draws are
    // reported. The report has no effect on the mode returned.
    if ((m == 12 || m == 13) && state.alpha_unsupported && reported_alpha.fetch_add(1) < 8)
        std::fprintf(stderr,
                     "[clt-blend] RGB equation evaluated; unavailable framebuffer alpha/SSB, written alpha uses "
                     "TEXALPHA (selector=%#x)\n",
                     state.ssb_control_raw);
    return (m == 0 && blend) ? 1u : m;
}

// ---------------------------------------------------------------------------
// Depth

int SoftCaptureBackend::depth_exponent(float ow0, float ow1, float ow2) {
    // Works on the biased exponent bits of the three values, with the sign masked away: 127 stands
    // for 1.0, so 124 means at least 1/8, 121 at least 1/64 and 118 at least 1/512. The largest
    // value decides. 0.02 lies between 1/64 and 1/32, so its field is 121 and the result is 1. A
    // larger exponent lets mode 4 spend its fourteen bits on smaller values.
    const uint32_t f0 = (float_bits(ow0) >> 23) & 0xFF, f1 = (float_bits(ow1) >> 23) & 0xFF,
                   f2 = (float_bits(ow2) >> 23) & 0xFF;
    const uint32_t mx = std::max({f0, f1, f2});
    if (mx >= 124) return 0;
    if (mx >= 121) return 1;
    if (mx >= 118) return 2;
    return 3;
}

float SoftCaptureBackend::depth_key(uint32_t mode, int e, float x, uint16_t* packed) {
    switch (mode) {
    case 0:
        // Reversed key: a larger 1/w gives a smaller key, and values of 1 or more meet at 0. x =
        // 0.25 gives 0.75.
        if (x <= 0.0f) return 1.0f;
        return 1.0f - std::min(x, 1.0f);
    case 4: {
        if (packed) *packed = 0;
        if (!std::isfinite(x) || x <= 0.0f) return 0.0f;
        // A fourteen-bit mantissa under a two-bit exponent. For x = 0.02 and e = 1 the scaled
        // value is 0.02 * 2^17 = 2621.44, so m is 2621, the packed word is 1 << 14 | 2621 = 19005
        // and the returned key is 2621 / 2^17, about 0.019997. The cap at 16383 keeps m out of the
        // exponent bits.
        const float scaled = std::ldexp(x, 3 * e + 14);
        const uint32_t m = static_cast<uint32_t>(std::floor(std::min(std::max(scaled, 0.0f), 16383.0f)));
        if (packed) *packed = static_cast<uint16_t>((static_cast<uint32_t>(e) << 14) | m);
        if (m == 0) return 0.0f;
        return std::ldexp(static_cast<float>(m) * 0x1p-14f, -3 * e);
    }
    case 2:
    case 3:
    case 7: {
        // F becomes r / s as a fixed-point number with 23 fraction bits, read straight from a
        // float's mantissa: adding s to an r below it puts the sum in [s, 2s), where the mantissa
        // bits are the fraction. A sum that rounds up to 2s has mantissa 0, hence its separate
        // case.
        const float s = std::ldexp(1.0f, -3 * e);
        const float r = std::fmod(std::fabs(x), 2.0f * s);
        uint32_t F;
        if (r >= s) {
            F = (1u << 23) + (float_bits(r) & 0x7FFFFF);
        } else {
            const float sum = s + r;
            F = sum == 2.0f * s ? (1u << 23) : (float_bits(sum) & 0x7FFFFF);
        }
        if (x < 0.0f) F = 0u - F;
        // The extra shift of 3e takes back the scale of s, so keys of triangles with different
        // exponents share one scale of 65536 steps per unit. x = 0.5 with e = 0 has F = 0x400000
        // and k16 = 0x8000. A negative x arrives here in two's complement.
        const uint32_t k16 = (F >> (3 * e + 7)) & 0xFFFF;
        const float key = static_cast<float>(k16) / 65535.0f;
        return mode == 2 ? 1.0f - key : key;
    }
    default:  // 5 and 6
        // NaN fails x > 0 and takes the key 0.
        return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
    }
}

// ---------------------------------------------------------------------------
// Per-draw state


// Everything the colour stage needs of one pixel.
struct PixelIn {
    // r, g, b and a are the interpolated vertex colour; texel is white for an untextured draw.
    // obj_ssb comes from the mask cel and stays false without one. src_rgb, src_alpha and src_ssb
    // come from the source cels and stay zero without them.
    float r, g, b, a;
    uint32_t texel;
    bool obj_ssb;
    uint32_t src_rgb;  // bytes R, G, B
    float src_alpha;
    bool src_ssb;
};

// What the general pipeline's per-triangle instances read of a triangle
// with none of the rarer stages (see draw_triangle()).
struct GeneralTri {
    // These point into the FastTri that draw_triangle() keeps on its stack, so a GeneralTri must
    // not outlive that call.
    const TriangleSetup* ts;
    const Plane *pn, *pr, *pg, *pb, *pa, *pq, *pu, *pv, *puq, *pvq;
    // Qc is q at the box's origin and Rc its reciprocal, or 0 when persp_c is false. They speak
    // for the whole triangle only when the q plane is constant.
    float Qc, Rc;
    bool persp_c;
    int bx0, bx1, by0, by1;
    int e;             // depth exponent
    float lod;         // the triangle's level of detail
    LevelChoice lc;    // the levels it reads
    LevelRef L;        // the one level read when lc does not mix
};

// How a general-pipeline instance reads texels: none (untextured), one
// level nearest or bilinear, or through sample_choice() (two levels mixed,
// or a level short of its size).
enum class GeneralTex { none, nearest, bilinear, choice };

struct SoftDrawAccess {
    __attribute__((always_inline)) static inline void colour_stage(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc, int x, int y, size_t idx,
                             PixelIn& in, int e);
    template <GeneralTex kTex, bool kQConst, bool kPlainColour, bool kFlat>
    __attribute__((always_inline)) static inline void general_pixels(SoftCaptureBackend& be,
                                                                     SoftCaptureBackend::DrawContext& dc,
                                                                     const GeneralTri& g);
    // One instance for the baseline vector unit and one for AVX2 (the same
    // operations, encoded in its wider instruction set).
    template <GeneralTex kTex, bool kQConst, bool kPlainColour, bool kFlat>
    static void general_base(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc, const GeneralTri& g);
    template <GeneralTex kTex, bool kQConst, bool kPlainColour, bool kFlat>
    static void general_avx2(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc, const GeneralTri& g);
    static void general_triangle(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc, const GeneralTri& g);
};

// Runs once a pixel has passed depth. In order: texture application, modulation of the texel by
// the colour, the modes that work in a constant, the discards, then either the destination blender
// (modes 12 and 13), which writes and returns, or metadata, marker depth and the blend by mode. A
// discarded pixel keeps its old colour and metadata, but a depth that the earlier stage wrote
// stays written. idx must be y * width + x; e is read only for a marker.
inline void SoftDrawAccess::colour_stage(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc, int x,
                                         int y, size_t idx, PixelIn& in, int e) {
    const CltBlendState& bs = dc.bs;
    float r = in.r, g = in.g, b = in.b, a = in.a;
    uint32_t T = in.texel;

    if (bs.tab_enabled) {
        const uint32_t W = bs.tab_control;
        // The pixel's mask bit picks between two constants, so one draw can combine with a
        // different constant inside and outside its mask.
        const uint32_t C = in.obj_ssb ? bs.tab_constant1 : bs.tab_constant0;
        const float cR = static_cast<float>((C >> 16) & 0xFF) / 255.0f, cG = static_cast<float>((C >> 8) & 0xFF) / 255.0f,
                    cB = static_cast<float>(C & 0xFF) / 255.0f, cA = static_cast<float>((C >> 24) & 0x7F) / 255.0f;
        const float tR = ch(T, 0), tG = ch(T, 1), tB = ch(T, 2), tA = ch(T, 3);
        // Selectors 0, 2 and 4 are alphas and give the same number for each channel; 1 and 3 are
        // the vertex and texel colours, and 5 to 7 fall to the constant's colour.
        auto sel = [&](uint32_t s, int c) -> float {
            const float prgb[3] = {r, g, b}, trgb[3] = {tR, tG, tB}, crgb[3] = {cR, cG, cB};
            switch (s) {
            case 0: return a;
            case 1: return prgb[c];
            case 2: return tA;
            case 3: return trgb[c];
            case 4: return cA;
            default: return crgb[c];
            }
        };
        float out[3];
        for (int c = 0; c < 3; ++c) {
            // Bit 10 clear bypasses the combiner: the channel is the texel's when bit 9 is set and
            // the vertex colour's otherwise.
            if (!(W & (1u << 10))) {
                const float prgb[3] = {r, g, b}, trgb[3] = {tR, tG, tB};
                out[c] = (W & (1u << 9)) ? trgb[c] : prgb[c];
            } else {
                // Three 3-bit selectors. With A = 1, B = 3 and F = 2 the result is vertex colour *
                // (1 - texel alpha) + texel colour * texel alpha. Bit 17 turns it into the plain
                // product A * B, and F then has no effect.
                const float A = sel(W & 7, c), B = sel((W >> 3) & 7, c), F = sel((W >> 6) & 7, c);
                out[c] = (W & (1u << 17)) ? A * B : A * (1.0f - F) + B * F;
            }
        }
        float oa;
        // Alpha has its own switch: bit 16 multiplies two selected alphas (0 vertex, 1 texel,
        // otherwise the constant's), else bit 15 picks the texel's or the vertex's.
        if (W & (1u << 16)) {
            auto asel = [&](uint32_t s) { return s == 0 ? a : (s == 1 ? tA : cA); };
            oa = asel((W >> 11) & 3) * asel((W >> 13) & 3);
        } else {
            oa = (W & (1u << 15)) ? tA : a;
        }
        r = out[0];
        g = out[1];
        b = out[2];
        a = oa;
        // The texel is already worked into r, g, b and a, so white goes on to the modulation below
        // and the texel is not applied twice.
        T = 0xFFFFFFFFu;
    }
    if (bs.tab_alpha_color) {
        // The texel's alpha becomes a grey texel with full alpha. After texture application T is
        // white, and this step then changes nothing.
        const uint32_t ta = T >> 24;
        T = ta | ta << 8 | ta << 16 | 0xFF000000u;
    }
    uint32_t R = modulate(r, T & 0xFF), G = modulate(g, (T >> 8) & 0xFF), B = modulate(b, (T >> 16) & 0xFF);
    // Written as !(a > 0) so that NaN gives alpha 0. From 1 up the texel's alpha passes untouched;
    // in between the product is divided by 255, rounding down.
    uint32_t A = !(a > 0.0f) ? 0 : (a >= 1.0f ? (T >> 24) : (q8(a) * (T >> 24)) / 255);

    const uint32_t E = dc.E;
    // The black test below looks at the modulated colour from before a constant is added or put in
    // its place. In mode 3 a pixel whose modulated colour is black is dropped even though the
    // constant it would have written is not black.
    uint32_t dR = R, dG = G, dB = B;  // discard colour
    if (E == 2 || E == 8) {
        const float p[3] = {ch(T, 0) * r, ch(T, 1) * g, ch(T, 2) * b};
        dR = q8(p[0]);
        dG = q8(p[1]);
        dB = q8(p[2]);
        uint32_t o[3];
        for (int c = 0; c < 3; ++c) {
            // Mode 2 adds the constant weighted by alpha to the product; mode 8 mixes the two by
            // alpha. With k = 1, p = 0.4 and a = 0.25, mode 2 gives 0.65 and mode 8 gives 0.75 +
            // 0.1 = 0.85.
            const float k = bs.blend_const[c];
            o[c] = E == 2 ? q8(k * a + p[c]) : q8(k * (1.0f - a) + p[c] * a);
        }
        R = o[0];
        G = o[1];
        B = o[2];
        // Mode 8 sets full alpha, so the alpha discard cannot drop its pixels; its metadata takes
        // q8(a) further down instead.
        A = E == 2 ? q8(a) : 255;
    } else if (E == 3) {
        R = q8(bs.blend_const[0]);
        G = q8(bs.blend_const[1]);
        B = q8(bs.blend_const[2]);
    } else if (E == 11) {
        A = 255;
    }

    // The black test comes first, so a pixel that is both black and transparent counts under
    // rgb_drop alone. general_pixels() keeps the same order to give the same counts.
    if (dc.discard.rgb && dR == 0 && dG == 0 && dB == 0) {
        ++dc.rgb_drop;
        return;
    }
    if (dc.discard.alpha && A == 0) {
        // Modes 12 and 13 drop the pixel as well but leave the counter alone.
        if (E != 12 && E != 13) ++dc.alpha_drop;
        return;
    }
    std::vector<uint32_t>& meta = *dc.meta;

    if (E == 12 || E == 13) {
        // Destination blender: two products combined by the ALU.
        const CltGeneralDsb& d = bs.dsb;
        const float t[3] = {R / 255.0f, G / 255.0f, B / 255.0f};
        const float ta = A / 255.0f;
        const float s[3] = {ch(in.src_rgb, 0), ch(in.src_rgb, 1), ch(in.src_rgb, 2)};
        float sa = in.src_alpha;
        // src_alpha_control holds three two-bit actions: bits 0-1 for a source alpha of 0 or less,
        // bits 2-3 for one between 0 and 1, bits 4-5 for 1 and above. Action 1 forces the alpha to
        // 1, action 2 to 0, and 0 and 3 keep it. A control of 0x04 turns 0.3 into 1 and leaves 0
        // alone.
        const uint32_t act = (d.src_alpha_control >> (sa <= 0.0f ? 0 : (sa < 1.0f ? 2 : 4))) & 3;
        if (act == 1) sa = 1.0f;
        if (act == 2) sa = 0.0f;
        // Bit 2 of each side's control says whose mask bit, the source's or the object's, selects
        // between that side's two coefficients.
        const bool abit = (d.a_control & 4) ? in.src_ssb : in.obj_ssb;
        const bool bbit = (d.b_control & 4) ? in.src_ssb : in.obj_ssb;
        const uint32_t ak = abit ? d.a_coefficient1 : d.a_coefficient0;
        const uint32_t bk = bbit ? d.b_coefficient1 : d.b_coefficient0;
        // These words hold component 0 in bits 16-23, the reverse of the byte order that ch()
        // reads.
        auto packed = [](uint32_t word, int c) { return static_cast<float>((word >> (16 - 8 * c)) & 0xFF) / 255.0f; };
        // The low three bits are a divisor as a power of two, 1 to 128. Bits 3-7 are the
        // operation: 0 to 15 arithmetic, 16 to 31 logic.
        const uint32_t alu = d.alu_control, op = (alu >> 3) & 31;
        const float div = static_cast<float>(1u << (alu & 7));
        float res[3];
        for (int c = 0; c < 3; ++c) {
            // One product of the blender: an input chosen by bits 6-7 times a weight chosen by
            // bits 4-5. The sides mirror each other: on the A side "own" is the drawn colour t and
            // "other" the source s, on the B side the other way round.
            auto side = [&](uint32_t ctl, bool is_a) -> float {
                const float own = is_a ? t[c] : s[c], other = is_a ? s[c] : t[c];
                float in_v;
                switch ((ctl >> 6) & 3) {
                case 0: in_v = own; break;
                case 1: in_v = packed(d.constant, c); break;
                case 2: in_v = 1.0f - other; break;
                default: in_v = ta; break;
                }
                // Keeps the upper five bits of the input's byte and moves them down by three: 1.0
                // becomes floor(31.875) / 255 = 31 / 255.
                if (ctl & 1) in_v = std::floor(in_v * 255.0f / 8.0f) / 255.0f;
                float w;
                switch ((ctl >> 4) & 3) {
                case 0: w = ta; break;
                case 1: w = sa; break;
                case 2: w = packed(is_a ? ak : bk, c); break;
                default: w = other; break;
                }
                if (ctl & 2) w = 1.0f - w;
                return in_v * w;
            };
            const float Av = side(d.a_control, true), Bv = side(d.b_control, false);
            if (op < 16) {
                // Operations 0-7 add, 8-11 take B from A and 12-15 take A from B. Bit 1 of the
                // operation chooses wrapping instead of clamping: a sum of 1.2 clamps to 1.0 but
                // wraps as 306 & 255 = 50, giving 50 / 255. The divisor comes after either.
                float v = op < 8 ? Av + Bv : (op < 12 ? Av - Bv : Bv - Av);
                if (!(op & 2))
                    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
                else
                    v = static_cast<float>(static_cast<int>(std::floor(v * 255.0f + 0.5f)) & 0xFF) / 255.0f;
                res[c] = v / div;
            } else {
                const int xv = static_cast<int>(std::round(std::clamp(Av, 0.0f, 1.0f) * 255.0f));
                const int yv = static_cast<int>(std::round(std::clamp(Bv, 0.0f, 1.0f) * 255.0f));
                int rv = 0;
                // The low four bits of op are a truth table over the bits of the two bytes: op 24
                // is AND, op 22 is XOR and op 30 is OR.
                if (op & 1) rv |= ~xv & ~yv;
                if (op & 2) rv |= ~xv & yv;
                if (op & 4) rv |= xv & ~yv;
                if (op & 8) rv |= xv & yv;
                res[c] = static_cast<float>(rv & 0xFF) / (255.0f * div);
            }
        }
        float alpha;
        // Control 0 takes the drawn alpha, 2 the source's and 3 the first result channel. Other
        // values choose between two constants by a mask bit, the source's for 9 and the object's
        // otherwise: a set bit takes the low byte, a clear one bits 16-23.
        switch (d.dest_alpha_control) {
        case 0: alpha = ta; break;
        case 2: alpha = sa; break;
        case 3: alpha = res[0]; break;
        default: {
            const bool bit = d.dest_alpha_control == 9 ? in.src_ssb : in.obj_ssb;
            alpha = static_cast<float>(bit ? (d.dest_alpha_constants & 0xFF) : ((d.dest_alpha_constants >> 16) & 0xFF)) /
                    255.0f;
        }
        }
        const bool ssb = bs.ssb_select == 1 ? bs.ssb_value != 0 : (bs.ssb_select == 2 ? in.src_ssb : in.obj_ssb);
        const uint32_t qa = q8(alpha);
        // The metadata word: bits 8-15 hold the alpha, the low byte is 0xFF or 0 for the mask bit
        // and the top byte is 0xFF. draw_triangle() reads the source's mask cel by the same
        // layout, bit 7 and bits 8-15.
        meta[idx] = 0xFF000000u | qa << 8 | (ssb ? 0xFFu : 0u);
        uint32_t c = q8(res[0]) | q8(res[1]) << 8 | q8(res[2]) << 16 | qa << 24;
        // A null pointer means the colour is not written; the metadata is stored and the pixel
        // counted either way.
        if (uint32_t* p = be.writable_px(x, y)) *p = be.m_dither.enable ? clt_dither_pixel(be.m_dither, c, x, y) : c;
        ++dc.color;
        return;
    }

    // ssb_select 1 writes the draw's constant bit, 2 the source's bit, and other values the bit
    // read from the mask cel.
    const bool ssb = bs.ssb_select == 1 ? bs.ssb_value != 0 : (bs.ssb_select == 2 ? in.src_ssb : in.obj_ssb);
    const uint32_t meta_alpha = E == 8 ? q8(a) : A;
    meta[idx] = 0xFF000000u | meta_alpha << 8 | (ssb ? 0xFFu : 0u);
    ++dc.color;

    // A marker draw leaves a fixed depth of 16383 / 16384 under the pixels it colours, although
    // its own depth state writes none. In mode 4 the matching packed word is 0x3FFF: exponent 0,
    // mantissa 16383.
    if (dc.marker) {
        if (dc.mode == 4) {
            be.m_depth[idx] = 0.99993896484375f;
            if (idx < be.m_depth16.size()) be.m_depth16[idx] = 0x3FFF;
        } else {
            be.m_depth[idx] = SoftCaptureBackend::depth_key(dc.mode, e, 0.99993896484375f);
        }
    }

    const uint32_t out[3] = {R, G, B};
    auto store = [&](uint32_t* p, uint32_t c) { *p = be.m_dither.enable ? clt_dither_pixel(be.m_dither, c, x, y) : c; };
    switch (E) {
    case 4: {
        uint32_t* p = be.writable_px(x, y);
        if (!p) return;
        const uint32_t dst = *p;
        uint32_t c = 0;
        // Scales the pixel below by one minus the drawn colour, channel by channel, rounded to
        // nearest: 200 under a drawn 55 gives (200 * 200 + 127) / 255 = 157. The next line treats
        // alpha the same way.
        for (int k = 0; k < 3; ++k) c |= ((((dst >> (8 * k)) & 0xFF) * (255 - out[k]) + 127) / 255) << (8 * k);
        c |= (((dst >> 24) * (255 - A) + 127) / 255) << 24;
        store(p, c);
        return;
    }
    case 5:
        be.copy_px(x, y, R | G << 8 | B << 16 | A << 24);
        return;
    case 6: {
        uint32_t* p = be.writable_px(x, y);
        if (!p) return;
        // weights holds two sets of six: three for the drawn colour, then three for the pixel
        // below. The second set applies inside the object mask, and only when the draw asks for
        // it.
        const int set = (bs.mix_needs_ssb && dc.mask && in.obj_ssb) ? 1 : 0;
        const uint32_t dst = *p;
        uint32_t c = A << 24;
        for (int k = 0; k < 3; ++k) {
            const uint32_t wa = q8(bs.weights[set * 6 + k]), wb = q8(bs.weights[set * 6 + 3 + k]);
            const uint32_t t = ((dst >> (8 * k)) & 0xFF) * wb + wa * out[k];
            // 65026 is 255 * 255 + 1: sums from there on saturate at 255, and below it the rounded
            // quotient stays within a byte.
            c |= (t < 65026 ? (t + 127) / 255 : 255u) << (8 * k);
        }
        store(p, c);
        return;
    }
    case 7:
    case 9:
    case 10: {
        uint32_t* p = be.writable_px(x, y);
        if (!p) return;
        uint32_t c = A << 24;
        // The pixel below is not read: the source cel's colour takes its place in the mix, and the
        // result replaces what was there.
        for (int k = 0; k < 3; ++k)
            c |= source_mix(E, out[k], (in.src_rgb >> (8 * k)) & 0xFF, A, bs.blend_const[k]) << (8 * k);
        store(p, c);
        return;
    }
    default:
        // Modes 2 and 8 arrive with their constant already worked into R, G and B, and mode 3 with
        // its constant in their place, so they need no case of their own.
        be.blend_px(x, y, R | G << 8 | B << 16 | A << 24);
        return;
    }
}

// ---------------------------------------------------------------------------
// The general pipeline's instances for triangles without the rarer stages
// (the packed depth mode, the depth window's edge, diagnostics, colour
// perspective, masks, source cels, linear sources, a level of detail per
// pixel). Each computes for every pixel exactly what the full pipeline
// does, with what is constant over the triangle decided once: rows are
// clipped to the capture and the scissor instead of testing every pixel,
// planes step by their integer increments (the same wrapping sums as
// evaluating each pixel), and the texel read and, for the common blend
// modes (0, 1, 3 and 5 without texture application), the colour stage are
// written out per instance.

// The lane arithmetic four pixels at a time in the baseline vector unit
// (SSE2), for the general pipeline's instances.
namespace {
namespace lanes4 {
// soft_lane_math.inc is included inside this namespace and adds lanes4::splatf(),
// lanes4::factor_word() and the other lane helpers used further down. SOFT_FN, kLanes and the
// vector types have to be in place before that include, and SOFT_FN is dropped again at the
// namespace's end.
#define SOFT_FN inline
constexpr int kLanes = 4;
typedef int32_t vi __attribute__((vector_size(16)));
typedef uint32_t vu __attribute__((vector_size(16)));
typedef float vf __attribute__((vector_size(16)));
typedef uint16_t vh __attribute__((vector_size(16)));
// Reads only the lanes set in m. The index of any other lane may lie outside the level, and its
// result is 0.
SOFT_FN vi gather(const uint32_t* px, vi at, vi m) {
    vi out{};
    for (int l = 0; l < kLanes; ++l)
        if (m[l]) out[l] = static_cast<int32_t>(px[at[l]]);
    return out;
}
// The texels at at and at + 1 of the lanes in m.
SOFT_FN void gather_pair(const uint32_t* px, vi at, vi m, vi& first, vi& second) {
    first = second = vi{};
    for (int l = 0; l < kLanes; ++l)
        if (m[l]) {
            first[l] = static_cast<int32_t>(px[at[l]]);
            second[l] = static_cast<int32_t>(px[at[l] + 1]);
        }
}
// Every lane's texel, for indices known to lie within the level.
SOFT_FN vi gather_all(const uint32_t* px, vi at) {
    return vi{static_cast<int32_t>(px[at[0]]), static_cast<int32_t>(px[at[1]]), static_cast<int32_t>(px[at[2]]),
              static_cast<int32_t>(px[at[3]])};
}
// Looks at the sign bit of each lane, so m has to be a lane mask of 0 or -1 words; a lane holding
// 1 would not be seen.
SOFT_FN bool any(vi m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0; }
// The lane mask of each four-bit mask (bit l sets lane l).
alignas(16) constexpr int32_t kNibbleMaskWords[16][4] = {
    {0, 0, 0, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {-1, -1, 0, 0},
    {0, 0, -1, 0}, {-1, 0, -1, 0}, {0, -1, -1, 0}, {-1, -1, -1, 0},
    {0, 0, 0, -1}, {-1, 0, 0, -1}, {0, -1, 0, -1}, {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};
// n has to be below 16, the table's length, and the aligned load relies on the table's
// alignas(16).
SOFT_FN vi nibble_mask(uint32_t n) {
    return reinterpret_cast<vi>(_mm_load_si128(reinterpret_cast<const __m128i*>(kNibbleMaskWords[n])));
}
SOFT_FN vh mulhi_u16(vh a, vh b) {
    return reinterpret_cast<vh>(_mm_mulhi_epu16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
}
// Works on bytes with saturation, so a channel cannot carry into its neighbour: 200 + 100 gives
// 255, and in subs_u8() 50 - 80 gives 0.
SOFT_FN vi adds_u8(vi a, vi b) {
    return reinterpret_cast<vi>(_mm_adds_epu8(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
}
SOFT_FN vi subs_u8(vi a, vi b) {
    return reinterpret_cast<vi>(_mm_subs_epu8(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
}
#include "graphics/soft/soft_lane_math.inc"
// Set bits of a four-bit mask, from a table of nibbles.
SOFT_FN int nibble_count(uint32_t m) { return static_cast<int>((0x4332322132212110ull >> (m * 4)) & 0xF); }
// The table constant is read one hex digit per mask value: for the mask 0b0101 it is shifted down
// by 20 bits and ends in the digit 2. m has to be a lane mask, as for any().
SOFT_FN int lane_bits_count(vi m) { return nibble_count(static_cast<uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(m)))); }
// blend_over() per lane.
SOFT_FN vi blend_lanes(vi c, vi d, vi a) {
    // The weights are a and 255 - a, and 127 is added for rounding. 200 over 100 at a = 128 gives
    // 25600 + 12700 + 127 = 38427, which over 255 is 150. Alpha comes out as 255 whatever c held.
    const vi na = splat(255) - a;
    vi out = splat(static_cast<int32_t>(0xFF000000u));
    for (int k = 0; k < 3; ++k) {
        const vi s = (c >> (8 * k)) & splat(0xFF), t = (d >> (8 * k)) & splat(0xFF);
        out |= div255(s * a + t * na + splat(127)) << (8 * k);
    }
    return out;
}
// The dither entries of four columns from x on at row y (see dither_table()).
SOFT_FN const int32_t* dither_entry(const int32_t* table, int x, int y) {
    // Sixteen phases of sixteen entries each, by y mod 4 and x mod 4: column 5 of row 2 starts at
    // (2 * 4 + 1) * 16 = 144.
    return table + ((y & 3) * 4 + (x & 3)) * 16;
}
#undef SOFT_FN
}  // namespace lanes4
}  // namespace

// The pass and write masks of a draw's depth rule by outcome, as lanes.
struct DepthLanes {
    __m128 P0, P1, P2, W0, W1, W2;
    // Spreads the bits into full lanes of ones or zeros, so that depth_run() applies the draw's
    // rule with ANDs and needs no branch per outcome.
    DepthLanes(uint32_t pass_bits, uint32_t write_bits) {
        auto mask_of = [](uint32_t bit) { return _mm_castsi128_ps(_mm_set1_epi32(bit ? -1 : 0)); };
        P0 = mask_of(pass_bits & 1);
        P1 = mask_of(pass_bits & 2);
        P2 = mask_of(pass_bits & 4);
        W0 = mask_of(write_bits & 1);
        W1 = mask_of(write_bits & 2);
        W2 = mask_of(write_bits & 4);
    }
};

// The depth stage of up to 64 pixels of a row from p on, their keys the
// plane values n, n + dn, ... times scale: each key against the stored one
// by the pass and write bits by outcome (bit 0 less, 1 equal, 2 greater),
// or no comparison; stores the keys written and returns the pixels that
// pass as bits. Four at a time with the same single-precision conversion,
// product and comparisons as one at a time.
// With room, the four keys from p + count rounded down to four on lie
// within the plane: the last group is read and written back as one too.
inline uint64_t depth_run(float* p, uint32_t n, uint32_t dn, float scale, int count, bool compare, bool zwrite,
                          uint32_t pass_bits, uint32_t write_bits, const DepthLanes& rule, uint64_t& writes,
                          bool room) {
    // Without a comparison the whole run passes, and with zwrite its keys are stored whatever
    // write_bits says.
    if (!compare) {
        // A shift by 64 is undefined, hence the case of its own; a count of 5 gives 0x1F.
        const uint64_t all = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
        if (zwrite) {
            for (int i = 0; i < count; ++i, n += dn) p[i] = static_cast<float>(static_cast<int32_t>(n)) * scale;
            writes += static_cast<uint64_t>(count);
        }
        return all;
    }
    const __m128 P0 = rule.P0, P1 = rule.P1, P2 = rule.P2, W0 = rule.W0, W1 = rule.W1, W2 = rule.W2;
    const __m128 vs = _mm_set1_ps(scale);
    // Plane values are unsigned and wrap modulo 2^32, so stepping by 4 * dn gives exactly the
    // value that evaluating the pixel afresh would.
    const __m128i step = _mm_set1_epi32(static_cast<int32_t>(dn * 4));
    __m128i vn = _mm_set_epi32(static_cast<int32_t>(n + 3 * dn), static_cast<int32_t>(n + 2 * dn),
                               static_cast<int32_t>(n + dn), static_cast<int32_t>(n));
    uint64_t passed = 0;
    int i = 0;
    // The lanes of a group that lie within the run (all but in the last).
    const int full = room ? count : count & ~3;
    // With room, a run of 10 takes three groups, the last with only lanes 0 and 1 valid. Without
    // it two groups go through here and the last two pixels go to the loop below.
    for (; i < full; i += 4, vn = _mm_add_epi32(vn, step)) {
        const __m128 valid = i + 4 <= count ? _mm_castsi128_ps(_mm_set1_epi32(-1))
                                            : reinterpret_cast<__m128>(lanes4::nibble_mask((1u << (count - i)) - 1));
        const __m128 N = _mm_mul_ps(_mm_cvtepi32_ps(vn), vs);
        const __m128 O = _mm_loadu_ps(p + i);
        const __m128 lt = _mm_cmplt_ps(N, O), eq = _mm_cmpeq_ps(N, O);
        // Greater is whatever is neither less nor equal, so a NaN counts as greater here, as it
        // does in the one-at-a-time loop.
        const __m128 gt = _mm_andnot_ps(_mm_or_ps(lt, eq), valid);
        const __m128 pass =
            _mm_and_ps(_mm_or_ps(_mm_or_ps(_mm_and_ps(lt, P0), _mm_and_ps(eq, P1)), _mm_and_ps(gt, P2)), valid);
        const __m128 write =
            _mm_and_ps(_mm_or_ps(_mm_or_ps(_mm_and_ps(lt, W0), _mm_and_ps(eq, W1)), _mm_and_ps(gt, W2)), valid);
        const int wm = _mm_movemask_ps(write);
        if (wm) {
            // Lanes not written get their old value back, and that includes pixels past the end of
            // the run.
            _mm_storeu_ps(p + i, _mm_or_ps(_mm_and_ps(write, N), _mm_andnot_ps(write, O)));
            writes += static_cast<uint64_t>(lanes4::nibble_count(static_cast<uint32_t>(wm)));
        }
        passed |= static_cast<uint64_t>(_mm_movemask_ps(pass)) << i;
    }
    n += dn * static_cast<uint32_t>(i);
    for (; i < count; ++i, n += dn) {
        const float N = static_cast<float>(static_cast<int32_t>(n)) * scale, O = p[i];
        // 0 for less, 1 for equal and 2 for anything else: the bit order of pass_bits and
        // write_bits.
        const int o = 2 - 2 * static_cast<int>(N < O) - static_cast<int>(N == O);
        if ((write_bits >> o) & 1) {
            p[i] = N;
            ++writes;
        }
        passed |= static_cast<uint64_t>((pass_bits >> o) & 1) << i;
    }
    return passed;
}

// Draws one triangle row by row: RowWalker gives the clipped spans, a chunk of up to 64 pixels
// goes through depth_run(), and the pass mask then drives the colour work, either in lanes
// (kPlainColour) or through colour_stage() pixel by pixel. Depth mode 4, masks, source cels,
// linear sources and a level of detail per pixel are not handled, so the caller has to keep them
// out. The flags must fit the triangle: kQConst on a varying q would apply one Rc everywhere.
template <GeneralTex kTex, bool kQConst, bool kPlainColour, bool kFlat>
inline void SoftDrawAccess::general_pixels(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc,
                                           const GeneralTri& g) {
    constexpr bool kTextured = kTex != GeneralTex::none;
    const int width = be.m_width, height = be.m_height;
    // Columns and rows a pixel may be written at: the capture within the
    // scissor.
    int cx0 = 0, cx1 = width - 1, cy0 = 0, cy1 = height - 1;
    if (be.m_scissor[2] >= 0) {
        cx0 = std::max(cx0, be.m_scissor[0]);
        cy0 = std::max(cy0, be.m_scissor[1]);
        // Summed in 64 bits, since a scissor position plus its size can exceed int. The last
        // column is inclusive: position 10 with width 5 ends at 14.
        cx1 = static_cast<int>(std::min<int64_t>(cx1, int64_t{be.m_scissor[0]} + be.m_scissor[2] - 1));
        cy1 = static_cast<int>(std::min<int64_t>(cy1, int64_t{be.m_scissor[1]} + be.m_scissor[3] - 1));
    }
    const int ox = g.ts->ox(), oy = g.ts->oy();

    const CltDepth& dp = dc.depth;
    const uint32_t func = dp.z_control & 0x3F;
    // func 0x3F has the pass and write bits of less, equal and greater all set, so a comparison
    // could not change the outcome and is left out.
    const bool compare = dp.z_test && func != 0x3F;
    const bool zwrite = dp.z_write != 0;
    const bool polB = dc.mode >= 4;
    // Pass bits for less, equal and greater, then the write bits. From mode 4 up the key grows
    // with 1/w and less and greater swap places: in mode 5 a func of 0x0F passes and writes
    // greater (0x01, 0x02) and equal (0x04, 0x08). draw_triangle() and clt_draw() spell out the
    // same table, and the three have to agree.
    const uint32_t pbs[3] = {polB ? 0x10u : 0x01u, 0x04u, polB ? 0x01u : 0x10u};
    const uint32_t wbs[3] = {polB ? 0x20u : 0x02u, 0x08u, polB ? 0x02u : 0x20u};
    bool pass_by[3], write_by[3];
    for (int i = 0; i < 3; ++i) {
        pass_by[i] = (func & pbs[i]) != 0;
        write_by[i] = zwrite && (func & wbs[i]) != 0;
    }

    // Texel coordinates: u q / q with the triangle's one q, the affine
    // planes without a usable q, or (q varying) chosen per pixel.
    const bool persp_c = g.persp_c;
    // With kQConst this one plane is enough for the triangle. Otherwise it holds u q, and pau and
    // pav below are the fallback for pixels whose q is too small to divide by.
    const Plane& pcu = kQConst ? (persp_c ? *g.puq : *g.pu) : *g.puq;
    const Plane& pcv = kQConst ? (persp_c ? *g.pvq : *g.pv) : *g.pvq;
    const Plane& pau = *g.pu;
    const Plane& pav = *g.pv;
    const CltTextureSampling& smp = dc.sampling;
    const bool wrap_u = smp.width_covers_u_size != 0, wrap_v = smp.height_covers_v_size != 0;
    const LevelRef L = g.L;
    // The level read by lanes when its wrap periods allow (powers of two).
    int per_u = 1, per_v = 1, per_u1 = 1, per_v1 = 1;
    // When this is false the lane code further down still runs, but reads its texels one at a
    // time.
    const bool lane_reads = kTextured && kTex != GeneralTex::choice &&
                            lanes4::lane_levels(smp, L, L, per_u, per_v, per_u1, per_v1);
    // Coordinates of a bounded size (a fixed value below 2^31 times the
    // plane's scale, and times 1 / q in perspective) take the shorter
    // nearest-texel form.
    bool near = false;
    // In numbers, 2^31 times the larger plane scale, times Rc in perspective, may not pass 2^30,
    // and the level has to be under 2^20 in both directions. Without perspective a scale of 2^-16
    // reaches 32768 and qualifies. Where q varies there is no such bound and near stays false.
    if (kTextured && kQConst) {
        const double reach = 2147483648.0 * std::max(double{pcu.scale}, double{pcv.scale}) *
                             (persp_c ? double{g.Rc} : 1.0);
        near = reach <= 1073741824.0 && L.w < (1 << 20) && L.h < (1 << 20);
    }
    // A colour the same over the triangle: its factors once.
    const lanes4::vi flat_f =
        kFlat ? lanes4::factor_word(lanes4::splatf(g.pr->value(g.pr->at(0, 0))), lanes4::splatf(g.pg->value(g.pg->at(0, 0))),
                                    lanes4::splatf(g.pb->value(g.pb->at(0, 0))), lanes4::splatf(g.pa->value(g.pa->at(0, 0))))
              : lanes4::vi{};

    // The plain colour stage's constants.
    const CltBlendState& bs = dc.bs;
    const uint32_t E = dc.E;
    const bool const_rgb = E == 3, copy = E == 5, blend = be.m_blend;
    const uint32_t krgb = q8(bs.blend_const[0]) | q8(bs.blend_const[1]) << 8 | q8(bs.blend_const[2]) << 16;
    // Triangles with mask or source cels do not come here, so those bits are false and the low
    // byte depends on ssb_select 1 alone.
    const uint32_t meta_base =
        0xFF000000u | ((bs.ssb_select == 1 ? bs.ssb_value != 0 : false) ? 0xFFu : 0u);
    const bool discard_rgb = dc.discard.rgb != 0, discard_alpha = dc.discard.alpha != 0;
    const CltDither dither = be.m_dither;
    // The lane code indexes m_dither_table directly, so the table has to be made before the first
    // row. The single-pixel writes use clt_dither_pixel() and do not need it.
    if (kPlainColour && dither.enable) be.dither_table();

    // Raw pointers held for the whole triangle: nothing called from the loops may resize the
    // depth, colour or metadata planes.
    float* const depth = be.m_depth.data();
    uint32_t* const colour = be.m_fb.data();
    uint32_t* const meta = dc.meta->data();
    // Counted in locals and added to dc at the end. depth_fail first takes a whole chunk and then
    // gives back the pixels that passed.
    uint64_t candidates = 0, depth_write = 0, depth_pass = 0, depth_fail = 0, color = 0, rgb_drop = 0,
             alpha_drop = 0;

    // The planes as locals (the loops read nothing through the triangle).
    const Plane pn = *g.pn, pr = *g.pr, pg = *g.pg, pb = *g.pb, pa = *g.pa, pq = *g.pq;
    const float Rc = g.Rc;
    // Fixed-point values are stepped as unsigned, where wrapping is well defined, and turned
    // signed here before scaling.
    auto val = [](const Plane& p, uint32_t fixed) { return static_cast<float>(static_cast<int32_t>(fixed)) * p.scale; };
    // Each plane's values in four lanes: the offsets of lanes 1 to 3 from
    // a group's first pixel (L_) and the step to the next group (S_).
    const lanes4::vu lane4 = reinterpret_cast<lanes4::vu>(lanes4::lane_index());
    const lanes4::vu L_r = lane4 * pr.dx, L_g = lane4 * pg.dx, L_b = lane4 * pb.dx, L_a = lane4 * pa.dx,
                     L_tu = lane4 * pcu.dx, L_tv = lane4 * pcv.dx, L_au = lane4 * pau.dx, L_av = lane4 * pav.dx,
                     L_q = lane4 * pq.dx;
    const uint32_t S_r = pr.dx * 4u, S_g = pg.dx * 4u, S_b = pb.dx * 4u, S_a = pa.dx * 4u, S_tu = pcu.dx * 4u,
                   S_tv = pcv.dx * 4u, S_au = pau.dx * 4u, S_av = pav.dx * 4u, S_q = pq.dx * 4u;
    const size_t plane_size = be.m_fb.size();
    // Bit 0 is less, bit 1 equal and bit 2 greater, as DepthLanes and depth_run() expect them.
    const uint32_t pass_bits = (pass_by[0] ? 1u : 0u) | (pass_by[1] ? 2u : 0u) | (pass_by[2] ? 4u : 0u);
    const uint32_t write_bits = (write_by[0] ? 1u : 0u) | (write_by[1] ? 2u : 0u) | (write_by[2] ? 4u : 0u);

    const DepthLanes depth_rule(pass_bits, write_bits);

    // The covered pixels of every row (the raster diagnostic's count), and
    // then the rows within the clip in batches: their spans first, clipped
    // to its columns, then their pixels.
    if (dc.count_candidates)
        for (int y = g.by0; y <= g.by1; ++y) {
            int xs, xe;
            if (g.ts->row_span(y, g.bx0, g.bx1, xs, xe)) candidates += static_cast<uint64_t>(xe - xs + 1);
        }
    // The rows shared by the box and the clip. When they do not overlap, ry1 lies below ry0 and
    // the loop makes no pass.
    const int ry0 = std::max(g.by0, cy0), ry1 = std::min(g.by1, cy1);
    RowWalker rows(*g.ts, ry0, g.bx0, g.bx1);
    constexpr int kBatch = 32;
    RowSpan spans[kBatch];
    for (int yb = ry0; yb <= ry1;) {
        const int batch = std::min(kBatch, ry1 - yb + 1);
        // walk() returns how many spans it stored. Each carries its own y, so the loop below does
        // not count on one span per row.
        const int span_count = rows.walk(batch, cx0, cx1, spans);
        yb += batch;
        for (int si = 0; si < span_count; ++si) {
            const int y = spans[si].y, xs = spans[si].xs, xe = spans[si].xe;
            const int ky = y - oy;
            const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
            // A row in chunks of up to 64 pixels: first the depth stage of every
            // pixel, then the rest of the pipeline for those that passed.
            for (int x0 = xs; x0 <= xe; x0 += 64) {
                // 64 is the number of pixels the pass mask can hold: a 150-pixel span goes as 64,
                // 64 and 22.
                const int count = std::min(64, xe - x0 + 1);
                const int kx = x0 - ox;
                const size_t at = row + static_cast<size_t>(x0);
                // The last argument is depth_run()'s room: the run rounded up to a multiple of
                // four has to end inside the plane. A rounded run may reach into the next row,
                // whose keys are written back as they were. Where it would pass the plane's end,
                // the tail goes one pixel at a time.
                uint64_t passed = depth_run(depth + at, static_cast<uint32_t>(pn.at(kx, ky)), pn.dx, pn.scale, count,
                                            compare, zwrite, pass_bits, write_bits, depth_rule, depth_write,
                                            at + ((static_cast<size_t>(count) + 3) & ~size_t{3}) <= plane_size);
                depth_fail += static_cast<uint64_t>(count);
                if (!passed) continue;
                // Values at the chunk's first pixel, taken from the planes anew for each chunk;
                // the pixels after it are reached by integer steps.
                const uint32_t r0 = static_cast<uint32_t>(pr.at(kx, ky)), g0 = static_cast<uint32_t>(pg.at(kx, ky)),
                               b0 = static_cast<uint32_t>(pb.at(kx, ky)), a0 = static_cast<uint32_t>(pa.at(kx, ky));
                uint32_t tu0 = 0, tv0 = 0, au0 = 0, av0 = 0, q0 = 0;
                if constexpr (kTextured) {
                    tu0 = static_cast<uint32_t>(pcu.at(kx, ky));
                    tv0 = static_cast<uint32_t>(pcv.at(kx, ky));
                    if constexpr (!kQConst) {
                        au0 = static_cast<uint32_t>(pau.at(kx, ky));
                        av0 = static_cast<uint32_t>(pav.at(kx, ky));
                        q0 = static_cast<uint32_t>(pq.at(kx, ky));
                    }
                }
                if constexpr (kPlainColour) {
                    // Four pixels at a time: plane values, texel reads, colour
                    // factors and modulation in lanes; then each pixel that
                    // passed is discarded, or its metadata and colour written.
                    using namespace lanes4;
                    vu vr{}, vg{}, vb{}, va{}, vtu{}, vtv{}, vau{}, vav{}, vq{};
                    if constexpr (!kFlat) {
                        vr = splatu(r0) + L_r;
                        vg = splatu(g0) + L_g;
                        vb = splatu(b0) + L_b;
                        va = splatu(a0) + L_a;
                    }
                    if constexpr (kTextured) {
                        vtu = splatu(tu0) + L_tu;
                        vtv = splatu(tv0) + L_tv;
                        if constexpr (!kQConst) {
                            vau = splatu(au0) + L_au;
                            vav = splatu(av0) + L_av;
                            vq = splatu(q0) + L_q;
                        }
                    }
                    for (int j = 0; j < count; j += kLanes) {
                        // The pass bits of pixels j to j + 3; bits past the chunk's end are 0. A
                        // group with no bit set skips the work but still steps its planes below.
                        const uint32_t nib = static_cast<uint32_t>(passed >> j) & 0xFu;
                        if (nib) {
                            const vi pm = nibble_mask(nib);
                            vi F = flat_f;
                            if constexpr (!kFlat)
                                F = factor_word(to_float(vr) * splatf(pr.scale), to_float(vg) * splatf(pg.scale),
                                                to_float(vb) * splatf(pb.scale), to_float(va) * splatf(pa.scale));
                            vi c = F;
                            vf u{}, v{};
                            vi T{};
                            if constexpr (kTextured) {
                                if constexpr (kQConst) {
                                    u = to_float(vtu) * splatf(pcu.scale);
                                    v = to_float(vtv) * splatf(pcv.scale);
                                    if (persp_c) {
                                        u = u * splatf(Rc);
                                        v = v * splatf(Rc);
                                    }
                                } else {
                                    // Lanes whose q is too small divide by 1 and take the affine
                                    // coordinates, so no lane divides by zero. The threshold is
                                    // the same 1e-7 as in the one-at-a-time path, which keeps the
                                    // two images equal.
                                    const vf Q = to_float(vq) * splatf(pq.scale);
                                    const vi persp = Q > splatf(1e-7f);
                                    const vf R = splatf(1.0f) / selectf(persp, Q, splatf(1.0f));
                                    u = selectf(persp, to_float(vtu) * splatf(pcu.scale) * R,
                                                to_float(vau) * splatf(pau.scale));
                                    v = selectf(persp, to_float(vtv) * splatf(pcv.scale) * R,
                                                to_float(vav) * splatf(pav.scale));
                                }
                                // A lane read's indices always lie within the
                                // level (wrapped or clamped), so every lane reads.
                                if (kTex != GeneralTex::choice && lane_reads) {
                                    if constexpr (kTex == GeneralTex::bilinear)
                                        T = bilinear_lanes(L, u, v, per_u, per_v, wrap_u, wrap_v, splat(-1));
                                    else
                                        T = gather_all(L.px, near ? nearest_axis_near(v, L.h, per_v, wrap_v) * splat(L.w) +
                                                                        nearest_axis_near(u, L.w, per_u, wrap_u)
                                                                  : nearest_axis(v, L.h, per_v, wrap_v) * splat(L.w) +
                                                                        nearest_axis(u, L.w, per_u, wrap_u));
                                } else {
                                    // One texel at a time, for two mixed levels, a level short of
                                    // its size or wrap periods the lanes cannot handle. Lanes that
                                    // failed depth are not read and keep 0.
                                    for (int l = 0; l < kLanes; ++l)
                                        if (pm[l])
                                            T[l] = static_cast<int32_t>(
                                                kTex == GeneralTex::choice
                                                    ? sample_choice(*dc.tex, g.lc, u[l], v[l], smp)
                                                    : sample_level(L.px, L.w, L.h, u[l], v[l], kTex == GeneralTex::bilinear,
                                                                   wrap_u, wrap_v, smp.u_size, smp.v_size));
                                }
                                c = modulate_word(F, T);
                            }
                            const int n_pass = nibble_count(nib);
                            depth_pass += static_cast<uint64_t>(n_pass);
                            depth_fail -= static_cast<uint64_t>(n_pass);
                            if constexpr (kTextured)
                                if (!dc.have_sample) {
                                    // The lowest set bit is the leftmost pixel that passed, the
                                    // same one the pixel-by-pixel path would note first.
                                    const int l = __builtin_ctz(nib);
                                    dc.note_sample(u[l], v[l], g.lod, static_cast<uint32_t>(T[l]), x0 + j + l, y);
                                }
                            // Discards, then the metadata and colour of the rest.
                            const vi A = reinterpret_cast<vi>(reinterpret_cast<vu>(c) >> 24);
                            vi keep = pm;
                            // Tests the modulated colour c, before mode 3 puts its constant in.
                            // keep narrows from one test to the next, so a pixel that is black and
                            // transparent is counted once, as in colour_stage().
                            if (discard_rgb) {
                                const vi drop = ((c & splat(0xFFFFFF)) == splat(0)) & keep;
                                rgb_drop += static_cast<uint64_t>(lane_bits_count(drop));
                                keep &= ~drop;
                            }
                            if (discard_alpha) {
                                const vi drop = (A == splat(0)) & keep;
                                alpha_drop += static_cast<uint64_t>(lane_bits_count(drop));
                                keep &= ~drop;
                            }
                            const int n_keep = lane_bits_count(keep);
                            if (n_keep) {
                                color += static_cast<uint64_t>(n_keep);
                                const vi meta_w = splat(static_cast<int32_t>(meta_base)) | (A << 8);
                                // Mode 3 writes the constant colour but keeps the modulated alpha,
                                // which also weighs the blend.
                                vi out = const_rgb ? (splat(static_cast<int32_t>(krgb)) | (A << 24)) : c;
                                vi write = keep;
                                vi over = splat(0);  // mixed with the pixel under it
                                // When blending, alpha 0 leaves the colour plane alone, 255
                                // replaces the pixel and anything between mixes. Metadata goes by
                                // keep and not by write, so a transparent pixel that was not
                                // discarded still updates it.
                                if (!copy && blend) {
                                    write &= A != splat(0);
                                    over = A < splat(255);
                                }
                                const size_t at_j = at + static_cast<size_t>(j);
                                const int x = x0 + j;
                                // A group of four that would reach past the end of the planes
                                // takes the other branch, which touches only the pixels kept.
                                if (at_j + kLanes <= plane_size) {
                                    // Four pixels read and written back as one:
                                    // those not kept (beyond the span too) keep
                                    // what they held.
                                    auto load4 = [](const uint32_t* q) {
                                        return reinterpret_cast<vi>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
                                    };
                                    auto store4 = [](uint32_t* q, vi val) {
                                        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), reinterpret_cast<__m128i>(val));
                                    };
                                    store4(meta + at_j, select(keep, meta_w, load4(meta + at_j)));
                                    const vi dst = load4(colour + at_j);
                                    // Where alpha is 255 out is already the result, so the mix
                                    // runs only if a written lane needs it. Dither follows the mix
                                    // because it rounds the colour that is finally stored.
                                    if (any(over & write)) out = select(over, blend_lanes(out, dst, A), out);
                                    if (dither.enable) {
                                        // e points at the entries for this column and row phase;
                                        // four are taken from e and four from e + 8.
                                        const int32_t* e = dither_entry(be.m_dither_table, x, y);
                                        out = dither_lanes(out, DitherRow{load4(reinterpret_cast<const uint32_t*>(e)),
                                                                          load4(reinterpret_cast<const uint32_t*>(e + 8))});
                                    }
                                    store4(colour + at_j, select(write, out, dst));
                                } else {
                                    // The same writes lane by lane, with blend_over() and
                                    // clt_dither_pixel() in place of their lane forms. Both
                                    // branches have to give the same pixels.
                                    for (int l = 0; l < kLanes; ++l) {
                                        if (!keep[l]) continue;
                                        const size_t idx = at_j + static_cast<size_t>(l);
                                        meta[idx] = static_cast<uint32_t>(meta_w[l]);
                                        if (!write[l]) continue;
                                        uint32_t cw = static_cast<uint32_t>(out[l]);
                                        if (over[l]) cw = blend_over(cw, colour[idx], static_cast<uint32_t>(A[l]));
                                        colour[idx] = dither.enable ? clt_dither_pixel(dither, cw, x + l, y) : cw;
                                    }
                                }
                            }
                        }
                        // Also runs for a group where no pixel passed: the plane values have to
                        // stay in step with j.
                        if constexpr (!kFlat) {
                            vr += S_r;
                            vg += S_g;
                            vb += S_b;
                            va += S_a;
                        }
                        if constexpr (kTextured) {
                            vtu += S_tu;
                            vtv += S_tv;
                            if constexpr (!kQConst) {
                                vau += S_au;
                                vav += S_av;
                                vq += S_q;
                            }
                        }
                    }
                    // The chunk is finished; the loop below belongs to the instances that go
                    // through colour_stage().
                    continue;
                }
                // Visits the set bits from the lowest up: 0b1010 gives i = 1, and clearing that
                // bit leaves i = 3.
                for (; passed; passed &= passed - 1) {
                    const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(passed));
                    ++depth_pass;
                    --depth_fail;
                    const int x = x0 + static_cast<int>(i);
                    const size_t idx = at + i;
                    PixelIn in{};
                    // r0 + i * dx wraps as the plane itself does, so jumping to pixel i gives the
                    // value that i single steps would.
                    in.r = val(pr, r0 + i * pr.dx);
                    in.g = val(pg, g0 + i * pg.dx);
                    in.b = val(pb, b0 + i * pb.dx);
                    in.a = val(pa, a0 + i * pa.dx);
                    if constexpr (kTextured) {
                        float u, v;
                        if constexpr (kQConst) {
                            u = val(pcu, tu0 + i * pcu.dx);
                            v = val(pcv, tv0 + i * pcv.dx);
                            if (persp_c) {
                                u = u * Rc;
                                v = v * Rc;
                            }
                        } else {
                            const float Q = val(pq, q0 + i * pq.dx);
                            if (Q > 1e-7f) {
                                const float R = 1.0f / Q;
                                u = val(pcu, tu0 + i * pcu.dx) * R;
                                v = val(pcv, tv0 + i * pcv.dx) * R;
                            } else {
                                u = val(pau, au0 + i * pau.dx);
                                v = val(pav, av0 + i * pav.dx);
                            }
                        }
                        if constexpr (kTex == GeneralTex::nearest)
                            in.texel =
                                sample_level(L.px, L.w, L.h, u, v, false, wrap_u, wrap_v, smp.u_size, smp.v_size);
                        else if constexpr (kTex == GeneralTex::bilinear)
                            in.texel = sample_level(L.px, L.w, L.h, u, v, true, wrap_u, wrap_v, smp.u_size, smp.v_size);
                        else
                            in.texel = sample_choice(*dc.tex, g.lc, u, v, smp);
                        if (!dc.have_sample) dc.note_sample(u, v, g.lod, in.texel, x, y);
                    } else {
                        // White is the neutral factor of the modulation, so an untextured pixel
                        // keeps its vertex colour.
                        in.texel = 0xFFFFFFFFu;
                    }
                    colour_stage(be, dc, x, y, idx, in, g.e);
                }
            }
        }
    }
    // colour_stage() adds to dc's color and drop counters itself, so for its instances those three
    // locals are still 0 here and nothing is counted twice.
    dc.candidates += candidates;
    dc.depth_write += depth_write;
    dc.depth_pass += depth_pass;
    dc.depth_fail += depth_fail;
    dc.color += color;
    dc.rgb_drop += rgb_drop;
    dc.alpha_drop += alpha_drop;
}

template <GeneralTex kTex, bool kQConst, bool kPlainColour, bool kFlat>
void SoftDrawAccess::general_base(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc, const GeneralTri& g) {
    // The always_inline body is compiled here for the baseline instruction set; general_avx2()
    // compiles the same body again for AVX2.
    general_pixels<kTex, kQConst, kPlainColour, kFlat>(be, dc, g);
}

// To be entered only on a processor that has these extensions. general_triangle() comes here when
// lanes_available() is 8 or more.
template <GeneralTex kTex, bool kQConst, bool kPlainColour, bool kFlat>
__attribute__((target("avx2,popcnt,bmi,bmi2"))) void SoftDrawAccess::general_avx2(SoftCaptureBackend& be,
                                                                                  SoftCaptureBackend::DrawContext& dc,
                                                                                  const GeneralTri& g) {
    general_pixels<kTex, kQConst, kPlainColour, kFlat>(be, dc, g);
}

// Picks a compiled instance by how texels are read, whether q is constant, whether the colour
// stage is the plain one and whether the colour is flat. The choice is about speed: the image must
// not depend on it, so a change to one path has to be made in the others too.
void SoftDrawAccess::general_triangle(SoftCaptureBackend& be, SoftCaptureBackend::DrawContext& dc,
                                      const GeneralTri& g) {
    const CltBlendState& bs = dc.bs;
    // Modes 0, 1, 3 and 5 without texture application or marker depth are what the lane code of
    // general_pixels() implements; anything else needs colour_stage().
    const bool plain_colour = !bs.tab_enabled && !bs.tab_alpha_color && !dc.marker &&
                              (dc.E == 0 || dc.E == 1 || dc.E == 3 || dc.E == 5);
    const bool q_const = g.pq->constant();
    // A colour the same over the triangle (flat shading).
    const bool flat = g.pr->constant() && g.pg->constant() && g.pb->constant() && g.pa->constant();
    // The plain colour stage in AVX2 where the lane width allows it.
    const bool wide = std::min(be.m_lanes, SoftCaptureBackend::lanes_available()) >= 8;
    auto run = [&](auto tex_tag) {
        constexpr GeneralTex kTex = decltype(tex_tag)::value;
        auto plain = [&](auto q_tag, auto flat_tag) {
            constexpr bool kQ = decltype(q_tag)::value, kF = decltype(flat_tag)::value;
            wide ? general_avx2<kTex, kQ, true, kF>(be, dc, g) : general_base<kTex, kQ, true, kF>(be, dc, g);
        };
        using Y = std::true_type;
        using N = std::false_type;
        if (q_const) {
            // colour_stage() works on one pixel at a time, so these draws take the baseline
            // instance whatever the lane width, and a flat colour gets no instance of its own.
            if (!plain_colour)
                general_base<kTex, true, false, false>(be, dc, g);
            else
                flat ? plain(Y{}, Y{}) : plain(Y{}, N{});
        } else {
            if (!plain_colour)
                general_base<kTex, false, false, false>(be, dc, g);
            else
                flat ? plain(N{}, Y{}) : plain(N{}, N{});
        }
    };
    using T = GeneralTex;
    // A null level pointer goes to sample_choice(), as two mixed levels do; the nearest and
    // bilinear instances hand g.L.px to their readers as it is.
    if (!dc.tex)
        run(std::integral_constant<T, T::none>{});
    else if (g.lc.mix || !g.L.px)
        run(std::integral_constant<T, T::choice>{});
    else if (g.lc.bilinear)
        run(std::integral_constant<T, T::bilinear>{});
    else
        run(std::integral_constant<T, T::nearest>{});
}

// ---------------------------------------------------------------------------
// Triangle set-up and pixel loop

void SoftCaptureBackend::draw_triangle(DrawContext& dc, const CltVertex& V0, const CltVertex& V1,
                                       const CltVertex& V2) {
    // Sets up one triangle and hands it to the first loop that can draw it: source_triangle(),
    // fast_triangle(), an instance behind general_triangle(), or the pixels lambda with the full
    // pipeline. Scaling to capture pixels, the rejects, the bounding box and the planes are shared
    // by them. dc brings the choices clt_draw() made for the whole draw and collects the counters.
    const float X0 = V0.x * dc.sx, Y0 = V0.y * dc.sy, X1 = V1.x * dc.sx, Y1 = V1.y * dc.sy, X2 = V2.x * dc.sx,
                Y2 = V2.y * dc.sy;
    // A non-finite position would leave the bounding box unbounded.
    if (!std::isfinite(X0) || !std::isfinite(Y0) || !std::isfinite(X1) || !std::isfinite(Y1) ||
        !std::isfinite(X2) || !std::isfinite(Y2))
        return;
    // Twice the signed area. The negated test also rejects NaN, which overflowing products can
    // give. The sign feeds the counters and the owner record; neither winding is turned away here.
    const float A = (X1 - X0) * (Y2 - Y0) - (Y1 - Y0) * (X2 - X0);
    if (!(std::fabs(A) >= 1e-6f)) return;
    // Counted before the edges are snapped, so a triangle that edges() refuses further down is
    // still part of tris, pos and neg.
    ++dc.tris;
    if (A <= 0.0f)
        ++dc.neg;
    else
        ++dc.pos;

    // A 1/w that is not finite or not above 1e-7 is taken as 1, which keeps the products and
    // quotients below finite.
    auto qof = [](float ow) { return (ow > 1e-7f && std::isfinite(ow)) ? ow : 1.0f; };
    const float q0 = qof(V0.w), q1 = qof(V1.w), q2 = qof(V2.w);

    float minX = std::min({X0, X1, X2}), maxX = std::max({X0, X1, X2});
    float minY = std::min({Y0, Y1, Y2}), maxY = std::max({Y0, Y1, Y2});
    // Boxes wholly off the capture end here. What remains is brought within the capture before the
    // casts to int, so a huge coordinate cannot overflow them.
    if (maxX < 0 || maxY < 0 || minX > m_width || minY > m_height) return;
    // Every bound is now a non-negative value within the capture size, so
    // truncation rounds down and one step more rounds up.
    auto ceil_pos = [](float v) {
        const int t = static_cast<int>(v);
        return static_cast<float>(t) < v ? t + 1 : t;
    };
    // The box is inclusive at both ends: x from 2.3 to 5.1 gives columns 2 to 6. It only bounds
    // the search; row_span() decides which pixels are covered.
    int bx0 = static_cast<int>(std::max(minX, 0.0f));
    int by0 = static_cast<int>(std::max(minY, 0.0f));
    int bx1 = ceil_pos(std::min(maxX, static_cast<float>(m_width - 1)));
    int by1 = ceil_pos(std::min(maxY, static_cast<float>(m_height - 1)));
    if (bx1 < bx0 || by1 < by0) return;
    // The planes are far larger than the caches and triangles land
    // anywhere: for the general pipeline the box's rows are asked for
    // before its set-up, so they arrive meanwhile. The span loops do
    // without: they reach the rows soon after a shorter set-up, in an order
    // the processor's own prefetching follows, and asking for every row at
    // once holds them up longer than the misses it saves. (Inlined: as a
    // call the compiler finds no effect in it and drops it.)
    auto ask_rows = [&]() __attribute__((always_inline)) {
        // The cap of 24 rows bounds the number of prefetches for a tall box.
        const int rows = std::min(by1 - by0 + 1, 24);
        for (int r = 0; r < rows; ++r) {
            const size_t a = static_cast<size_t>(by0 + r) * m_width;
            const size_t i0 = a + static_cast<size_t>(bx0), i1 = a + static_cast<size_t>(bx1);
            __builtin_prefetch(&m_depth[i0], 1);
            __builtin_prefetch(&m_fb[i0], 1);
            __builtin_prefetch(dc.meta->data() + i0, 1);
            // The row's last pixel only when it lies on another line.
            if (((i0 ^ i1) & ~size_t{15}) != 0) {
                __builtin_prefetch(&m_depth[i1], 1);
                __builtin_prefetch(&m_fb[i1], 1);
                __builtin_prefetch(dc.meta->data() + i1, 1);
            }
        }
    };
    if (!dc.fast) ask_rows();

    // Coverage from positions snapped to 1/256 pixel, exact, with a top-left
    // rule: a pixel centre lying exactly on an edge shared by two triangles
    // belongs to one of them only. Every interpolated value is a fixed-point
    // plane with its origin at the box's top-left pixel.
    // Set up in place as the span loop takes it.
    FastTri t;
    soft::TriangleSetup& ts = t.ts;
    // Snapping can leave nothing to draw even though the area test above passed; a false result
    // ends the triangle before any plane is made.
    if (!ts.edges(X0, Y0, X1, Y1, X2, Y2)) return;
    // The pixel loops evaluate the planes at kx = x - ox and ky = y - oy, so the origin has to be
    // fixed before the planes are set up and must match ox and oy.
    ts.origin(bx0, by0);
    const int ox = bx0, oy = by0;

    const uint32_t mode = dc.mode;
    // One exponent for the whole triangle, picked by the largest of its three 1/w values. In the
    // modes not listed depth_key() does not look at e.
    const int e = (mode == 2 || mode == 3 || mode == 4 || mode == 7) ? depth_exponent(V0.w, V1.w, V2.w) : 0;
    const float k0 = depth_key(mode, e, V0.w), k1 = depth_key(mode, e, V1.w), k2 = depth_key(mode, e, V2.w);

    const bool textured = dc.tex != nullptr;
    const bool src_mode = is_dsb_source_mode(dc.E);
    const Cel* tex = dc.tex;
    const float tw = tex ? static_cast<float>(tex->w) : 0.0f, th = tex ? static_cast<float>(tex->h) : 0.0f;
    const CltTextureSampling& smp = dc.sampling;
    const bool need_mask_uv = src_mode || dc.discard.separate_ssb_uv;
    const bool need_q = textured || need_mask_uv || dc.color_perspective;

    using soft::Plane;
    ts.set_plane(t.pr, V0.r, V1.r, V2.r);
    ts.set_plane(t.pg, V0.g, V1.g, V2.g);
    ts.set_plane(t.pb, V0.b, V1.b, V2.b);
    ts.set_plane(t.pa, V0.a, V1.a, V2.a);
    // Mode 4 quantises after interpolation: pw carries the raw 1/w and depth_key() packs it at
    // each pixel. The other modes interpolate keys made at the vertices.
    if (mode != 4) ts.set_plane(t.pn, k0, k1, k2);
    const Plane &pr = t.pr, &pg = t.pg, &pb = t.pb, &pa = t.pa, &pn = t.pn;
    Plane pw;
    if (mode == 4 || dc.livery) ts.set_plane(pw, V0.w, V1.w, V2.w);
    if (need_q) ts.set_plane(t.pq, q0, q1, q2);
    const Plane& pq = t.pq;
    auto qprod = [&](Plane& p, float a0, float a1, float a2) {
        // u q and q are linear across the screen while u is not. Halfway between u = 0 at q = 1
        // and u = 1 at q = 0.25, u q is 0.125 and q is 0.625, so u is 0.2 and not 0.5. The
        // products are taken in double before the plane is set up.
        ts.plane_into(p, double{a0} * q0, double{a1} * q1, double{a2} * q2);
    };
    // The perspective divisor of a triangle whose q is the same everywhere.
    const bool q_const = pq.constant();
    const float Qc = pq.value_at(0, 0);
    const bool persp_c = Qc > 1e-7f;
    const float Rc = persp_c ? 1.0f / Qc : 0.0f;
    Plane &puq = t.puq, &pvq = t.pvq, &pu = t.pu, &pv = t.pv;
    if (textured) {
        qprod(puq, V0.u, V1.u, V2.u);
        qprod(pvq, V0.v, V1.v, V2.v);
        // The affine planes serve a linear source and pixels whose q is too small to divide by. A
        // triangle with one usable q and no linear source needs neither, and the set-up is saved.
        if (dc.linear_tex || !(q_const && persp_c)) {
            ts.set_plane(pu, V0.u, V1.u, V2.u);
            ts.set_plane(pv, V0.v, V1.v, V2.v);
        }
    }
    // Filled for source modes and for draws with separate mask coordinates; elsewhere the mask is
    // read at the texture's coordinates.
    Plane &pmu = t.pmu, &pmv = t.pmv, &pmuq = t.pmuq, &pmvq = t.pmvq;
    if (need_mask_uv) {
        ts.set_plane(pmu, V0.mask_u, V1.mask_u, V2.mask_u);
        ts.set_plane(pmv, V0.mask_v, V1.mask_v, V2.mask_v);
        qprod(pmuq, V0.mask_u, V1.mask_u, V2.mask_u);
        qprod(pmvq, V0.mask_v, V1.mask_v, V2.mask_v);
    }
    Plane prq, pgq, pbq, paq;
    if (dc.color_perspective) {
        qprod(prq, V0.r, V1.r, V2.r);
        qprod(pgq, V0.g, V1.g, V2.g);
        qprod(pbq, V0.b, V1.b, V2.b);
        qprod(paq, V0.a, V1.a, V2.a);
    }

    // Level of detail: from the derivatives of the perspective-correct
    // coordinates, d(u q)/dx / Q - u (dQ/dx) / Q; where Q is the same over
    // the whole triangle the second term vanishes and the level is the
    // triangle's own.
    const float uqx = puq.grad_x, uqy = puq.grad_y, vqx = pvq.grad_x, vqy = pvq.grad_y;
    const float qx = pq.grad_x, qy = pq.grad_y;
    auto lod_at = [&](float u, float v, float R, bool q_flat) {
        float dudx, dudy, dvdx, dvdy;
        // With q the same everywhere R is a common factor. Otherwise the change of q itself has to
        // be taken off first, the u * qx term of the quotient rule. tw and th then turn coordinate
        // units into texels.
        if (q_flat) {
            dudx = uqx * R;
            dudy = uqy * R;
            dvdx = vqx * R;
            dvdy = vqy * R;
        } else {
            dudx = (uqx - u * qx) * R;
            dudy = (uqy - u * qy) * R;
            dvdx = (vqx - v * qx) * R;
            dvdy = (vqy - v * qy) * R;
        }
        return lod_of(dudx * tw, dvdx * th, dudy * tw, dvdy * th);
    };
    // True when one level of detail serves the whole triangle: none is computed for this draw, q
    // is constant, or the environment fixes it.
    const bool lod_flat = !dc.lod_on || q_const || dc.lod_fix >= 0.0f;
    // Where q is the same over the triangle its level of detail comes from
    // one footprint (lod_at(0, 0, Rc, true)); a span-loop triangle reads
    // only the levels it gives, which the footprint often settles without
    // the logarithm, so the level of detail itself is found when asked for.
    float tri_lod = 0.0f;
    bool lod_known = true;
    float fax = 0.0f, fay = 0.0f, fbx = 0.0f, fby = 0.0f;
    // A fixed level is tested first and so applies even when lod_on is false.
    if (dc.lod_fix >= 0.0f) {
        tri_lod = dc.lod_fix;
    } else if (dc.lod_on && q_const) {
        fax = uqx * Rc * tw;
        fay = vqx * Rc * th;
        fbx = uqy * Rc * tw;
        fby = vqy * Rc * th;
        lod_known = false;
    }
    // Has to run before tri_lod is read on a path that needs its value. Further calls do nothing,
    // since lod_known is set after the first.
    auto exact_lod = [&]() {
        if (!lod_known) tri_lod = lod_of(fax, fay, fbx, fby);
        lod_known = true;
    };

    // z_control's low six bits hold a pass and a write bit each for less, equal and greater. With
    // zwrite off the write bits have no effect.
    const CltDepth& dp = dc.depth;
    const bool depth_test = dp.z_test != 0;
    const uint32_t func = dp.z_control & 0x3F;
    // Polarity: bits for less / equal / greater.
    const bool polB = mode >= 4;
    const uint32_t less_pass = polB ? 0x10 : 0x01, less_write = polB ? 0x20 : 0x02;
    const uint32_t gr_pass = polB ? 0x01 : 0x10, gr_write = polB ? 0x02 : 0x20;
    const bool zwrite = dp.z_write != 0;

    // The target column under the centre of a capture column. With 1280 capture columns for a
    // target 640 wide, sx is 2 and column 3 gives floor(3.5 / 2) = 1.
    auto gxo = [&](int x) { return clamp_to_int(std::floor((static_cast<float>(x) + 0.5f) / dc.sx)); };
    auto gyo = [&](int y) { return clamp_to_int(std::floor((static_cast<float>(y) + 0.5f) / dc.sy)); };
    auto covers = [&](int x0, int x1, int y0, int y1) {
        // At one target pixel per capture pixel a column is its own
        // target column (x + 0.5 is exact below 2^23).
        if (dc.sx == 1.0f && dc.sy == 1.0f)
            return x0 >= dp.z_window_x0 && x1 < dp.z_window_x1 && y0 >= dp.z_window_y0 && y1 < dp.z_window_y1;
        // Checking the first and last column and row is enough, since a positive scale keeps them
        // in order. The window's x1 and y1 are exclusive.
        return dc.sx > 0.0f && dc.sy > 0.0f && gxo(x0) >= dp.z_window_x0 && gxo(x1) < dp.z_window_x1 &&
               gyo(y0) >= dp.z_window_y0 && gyo(y1) < dp.z_window_y1;
    };

    // Plain draws (blend modes 0, 1 and 5 without texture application,
    // masks, source cels, the packed depth mode or diagnostics) take the
    // span loop, which computes every value with the same arithmetic as the
    // general pipeline minus its per-pixel mode decisions. It clips its box
    // to the scissor rectangle: a pixel outside it changes nothing (the
    // general pipeline drops it before the depth stage too).
    int cx0 = bx0, cx1 = bx1, cy0 = by0, cy1 = by1;
    // A negative scissor width means no scissor is set, and the clip is then the box itself.
    if (m_scissor[2] >= 0) {
        cx0 = std::max(cx0, m_scissor[0]);
        cy0 = std::max(cy0, m_scissor[1]);
        cx1 = static_cast<int>(std::min<int64_t>(cx1, int64_t{m_scissor[0]} + m_scissor[2] - 1));
        cy1 = static_cast<int>(std::min<int64_t>(cy1, int64_t{m_scissor[1]} + m_scissor[3] - 1));
    }
    const bool clip_empty = cx1 < cx0 || cy1 < cy0;
    // win_all speaks for the whole box, while box_ok also accepts a box whose clipped part alone
    // lies in the depth window. The span loops draw nothing outside the clip and can use the
    // weaker test; the general pipeline goes by win_all.
    const bool win_all = !depth_test || covers(bx0, bx1, by0, by1);
    const bool box_ok = win_all || (!clip_empty && covers(cx0, cx1, cy0, cy1));
    if (dc.source_fast && q_const && box_ok) {
        // clt_draw() does not set source_fast while candidates are being counted, so an empty clip
        // can leave at once.
        if (clip_empty) return;
        exact_lod();
        t.Rc = Rc;
        t.tri_lod = tri_lod;
        t.q_const = true;
        t.persp_tex = persp_c;
        if (textured) {
            t.lc = choose_levels(*tex, smp, tri_lod);
            t.L0 = level_ref(*tex, t.lc.k0);
        }
        t.bx0 = bx0;
        t.bx1 = bx1;
        // Pixels queued by an earlier triangle have to reach the planes before this loop draws, or
        // they would land on top of a later triangle.
        flush_lane_queue(dc);
        source_triangle(dc, t, cx0, cx1, cy0, cy1);
        return;
    }
    // The lanes alone read a linear source or a mask at its own
    // coordinates, with q the same over the triangle.
    const bool fast = dc.fast && (lod_flat || !textured) && box_ok &&
                      (q_const || !(dc.fast_linear || dc.fast_mask_own_uv));
    // dc.fast holds what the draw as a whole allows; the triangle adds a constant level of detail
    // and a clip inside the depth window. One draw may therefore send some triangles here and
    // others to the general pipeline.
    if (fast) {
        // Rows outside the clip still count their covered pixels.
        if (dc.count_candidates)
            for (int y = by0; y <= by1; ++y) {
                int xs, xe;
                if ((clip_empty || y < cy0 || y > cy1) && ts.row_span(y, bx0, bx1, xs, xe))
                    dc.candidates += static_cast<uint64_t>(xe - xs + 1);
            }
        if (clip_empty) return;
        if (textured) {
            // The footprint settles the levels where it can, else the level
            // of detail does.
            if (lod_known || !levels_of_footprint(*tex, smp, fax, fay, fbx, fby, t.lc)) {
                exact_lod();
                t.lc = choose_levels(*tex, smp, tri_lod);
            }
            t.L0 = level_ref(*tex, t.lc.k0);
        }
        t.Rc = Rc;
        t.tri_lod = tri_lod;
        // When this is false tri_lod holds no result yet, and the four footprint values passed
        // along are what it would be computed from.
        t.lod_known = lod_known;
        t.lod_ax = fax;
        t.lod_ay = fay;
        t.lod_bx = fbx;
        t.lod_by = fby;
        t.q_const = q_const;
        // A linear source reads the affine coordinates.
        t.persp_tex = textured && q_const && persp_c && !dc.linear_tex;
        t.mask_persp = persp_c;
        t.bx0 = bx0;
        t.bx1 = bx1;
        t.cx0 = cx0;
        t.cx1 = cx1;
        t.cy0 = cy0;
        t.cy1 = cy1;
        // No flush comes before this call, unlike on the other paths: the queue may run on from
        // one triangle of the draw to the next here.
        fast_triangle(dc, t, cx0, cx1, cy0, cy1);
        return;
    }
    // A draw for the span loops whose triangle falls to the general
    // pipeline, after the pixels the lane loop still holds.
    flush_lane_queue(dc);
    // For a draw with dc.fast set the rows were not asked for at the top, so it is done now that
    // the triangle takes the general pipeline.
    if (dc.fast) ask_rows();
    exact_lod();
    const bool window_covers = win_all;
    // Levels read at one level of detail, chosen once; the mask and source
    // cels' base levels.
    const bool flat_read = textured && lod_flat;
    const LevelChoice flat_lc = flat_read ? choose_levels(*tex, smp, tri_lod) : LevelChoice{};
    const LevelRef flat_L = flat_read ? level_ref(*tex, flat_lc.k0) : LevelRef{nullptr, 0, 0};
    // A null reference stands for a cel the draw does not have; the loop reads each of these
    // behind the same test of dc.
    const LevelRef mask_L = dc.mask ? level_ref(*dc.mask, 0) : LevelRef{nullptr, 0, 0};
    const LevelRef sec_L = dc.secondary ? level_ref(*dc.secondary, 0) : LevelRef{nullptr, 0, 0};
    const LevelRef ssb_L = dc.src_ssb ? level_ref(*dc.src_ssb, 0) : LevelRef{nullptr, 0, 0};

    const bool linear_src = dc.bs.db_source_linear != 0;
    const float H = dc.bs.db_source_height;
    const bool ssb_wrap_u = smp.width_covers_u_size != 0, ssb_wrap_v = smp.height_covers_v_size != 0;

    // Every pixel through the whole pipeline. The instance is chosen per
    // triangle: textured or not, and whether any of the rarer stages runs
    // (the packed depth mode, the depth window's edge, the livery
    // diagnostic, colour perspective, masks and source cels), so the plain
    // cases carry no test for what they lack.
    const bool aux = mode == 4 || dc.livery || dc.livery_kind || dc.color_perspective || need_mask_uv || dc.mask ||
                     dc.secondary || dc.src_ssb || (depth_test && !window_covers);
    // kAux false removes the tests for the rarer stages from the compiled loop. With kAux true
    // they are still decided by the draw's own flags, so that instance suits any triangle with the
    // matching kTex, which is what the reference pipeline relies on.
    auto pixels = [&](auto tex_tag, auto aux_tag) {
        constexpr bool kTex = decltype(tex_tag)::value, kAux = decltype(aux_tag)::value;
        for (int y = by0; y <= by1; ++y) {
            int xs, xe;
            if (!ts.row_span(y, bx0, bx1, xs, xe)) continue;
            // Counted before the scissor and the depth window are looked at: candidates are
            // covered pixels, drawn or not.
            dc.candidates += static_cast<uint64_t>(xe - xs + 1);
            const float py = static_cast<float>(y) + 0.5f;
            const int ky = y - oy;
            for (int x = xs; x <= xe; ++x) {
                const int kx = x - ox;
                const float px = static_cast<float>(x) + 0.5f;

                // Copies for this pixel, because the window check below may switch both off for
                // one pixel and not for its neighbour.
                bool test = depth_test, write = zwrite;
                // Outside the depth window a pixel is drawn without reading or writing depth,
                // unless discard_z_flag asks for it to be dropped. The window is given in target
                // pixels, with x1 and y1 exclusive.
                if (kAux && depth_test && !window_covers) {
                    const int gx = clamp_to_int(std::floor(px / dc.sx)), gy = clamp_to_int(std::floor(py / dc.sy));
                    if (!(gx >= dp.z_window_x0 && gx < dp.z_window_x1 && gy >= dp.z_window_y0 && gy < dp.z_window_y1)) {
                        test = write = false;
                        if (dp.discard_z_flag) {
                            ++dc.zclip_drop;
                            continue;
                        }
                    }
                }
                // The scissor is tested ahead of the depth stage, so a pixel outside it leaves
                // depth untouched as well as colour.
                if (x < 0 || y < 0 || x >= m_width || y >= m_height || !scissor_pass(x, y)) continue;
                const size_t idx = static_cast<size_t>(y) * m_width + x;

                // Depth stage.
                float N;
                uint16_t P = 0;
                float w_interp = 0.0f;
                if (kAux && (mode == 4 || dc.livery)) w_interp = pw.value_at(kx, ky);
                if (kAux && mode == 4) {
                    N = depth_key(4, e, w_interp, &P);
                } else {
                    N = pn.value_at(kx, ky);
                }
                bool pass = true, do_write = write;
                if (test && func != 0x3F) {
                    bool lt, eq;
                    if (kAux && mode == 4) {
                        const uint32_t O16 = idx < m_depth16.size() ? m_depth16[idx] : 0u;
                        // Mantissas under different exponents are not comparable as they stand;
                        // shifts of 9, 6, 3 and 0 for exponents 0 to 3 bring them to one scale.
                        // The value 0.02 is 327 << 9 = 167424 when kept at exponent 0 and 2621 <<
                        // 6 = 167744 at exponent 1, so the finer one compares as slightly larger.
                        const uint32_t ov = (O16 & 0x3FFFu) << (9 - 3 * (O16 >> 14));
                        const uint32_t nv = (P & 0x3FFFu) << (9 - 3 * (P >> 14));
                        lt = nv < ov;
                        eq = nv == ov;
                    } else {
                        // With both false the pixel is treated as greater below, and a NaN on
                        // either side ends up there too.
                        const float O = m_depth[idx];
                        lt = N < O;
                        eq = N == O;
                    }
                    uint32_t pbit, wbit;
                    if (lt) {
                        pbit = less_pass;
                        wbit = less_write;
                    } else if (eq) {
                        pbit = 0x04;
                        wbit = 0x08;
                    } else {
                        pbit = gr_pass;
                        wbit = gr_write;
                    }
                    pass = (func & pbit) != 0;
                    do_write = write && (func & wbit) != 0;
                }
                // Depth goes in before texturing, masks and discards, so a pixel dropped later in
                // the pipeline still leaves its depth behind. Without a comparison do_write is
                // simply write.
                if (do_write) {
                    ++dc.depth_write;
                    m_depth[idx] = N;
                    if (kAux && mode == 4 && idx < m_depth16.size()) m_depth16[idx] = P;
                    if (kAux && dc.livery) {
                        m_probe_dirty = true;
                        // dc.livery implies that clt_draw() has sized the owner plane to the depth
                        // plane, so idx is valid here.
                        DepthOwner& o = m_depth_probe[idx];
                        o.seq = dc.seq;
                        o.cel = static_cast<int32_t>(dc.cel_id);
                        o.func = dp.z_control;
                        o.key = N;
                        o.w = w_interp;
                        o.textured = dc.textured ? 1 : 0;
                        o.negative = A <= 0.0f ? 1 : 0;
                        o.tex_w = tex ? tex->w : 0;
                        o.tex_h = tex ? tex->h : 0;
                        o.min_x = std::min({V0.x, V1.x, V2.x});
                        o.min_y = std::min({V0.y, V1.y, V2.y});
                        o.max_x = std::max({V0.x, V1.x, V2.x});
                        o.max_y = std::max({V0.y, V1.y, V2.y});
                    }
                }
                if (kAux && dc.livery_kind && test) {
                    if (dc.depth_pass + dc.depth_fail == 0) dc.key_min = dc.key_max = N;
                    dc.key_min = std::min(dc.key_min, N);
                    dc.key_max = std::max(dc.key_max, N);
                    // Keeps the draw's first failing pixel with the owner record standing there at
                    // that moment; the report at the end of clt_draw() prints it.
                    if (!pass && !dc.have_fail) {
                        dc.have_fail = true;
                        dc.fail_x = x;
                        dc.fail_y = y;
                        dc.fail_key = N;
                        dc.fail_owner = m_depth_probe[idx];
                    }
                }
                if (!pass) {
                    ++dc.depth_fail;
                    continue;
                }
                ++dc.depth_pass;

                PixelIn in{};
                // Starts from the triangle's one q and replaces it at each pixel when q varies.
                float Q = Qc, R = Rc;
                bool persp = persp_c;
                if (need_q && !q_const) {
                    Q = pq.value_at(kx, ky);
                    persp = Q > 1e-7f;
                    R = persp ? 1.0f / Q : 0.0f;
                }
                // Without a usable q the colour falls back to the affine planes, as the texture
                // coordinates do below.
                if (kAux && dc.color_perspective && persp) {
                    in.r = prq.value_at(kx, ky) * R;
                    in.g = pgq.value_at(kx, ky) * R;
                    in.b = pbq.value_at(kx, ky) * R;
                    in.a = paq.value_at(kx, ky) * R;
                } else {
                    in.r = pr.value_at(kx, ky);
                    in.g = pg.value_at(kx, ky);
                    in.b = pb.value_at(kx, ky);
                    in.a = pa.value_at(kx, ky);
                }

                float u = 0.0f, v = 0.0f;
                if (kTex) {
                    if (!persp || dc.linear_tex) {
                        u = pu.value_at(kx, ky);
                        v = pv.value_at(kx, ky);
                    } else {
                        u = puq.value_at(kx, ky) * R;
                        v = pvq.value_at(kx, ky) * R;
                    }
                    // Worked out from u and v as they are before a linear source's row shift,
                    // since the jump from one row to the next is no part of the footprint.
                    const float lod = lod_flat ? tri_lod : lod_at(u, v, R, false);
                    float su = u, sv = v;
                    if (!src_mode && linear_src && H > 0.0f) {
                        // A linear source is one long row of rows: the whole part of u counts rows
                        // and moves into v in units of the source height H. u = 2.25 and v = 0
                        // with H = 480 read at 0.25 and 2 / 480. In source modes the shift is
                        // applied to the source cel's coordinates further down instead.
                        const float fu = std::floor(u);
                        su = u - fu;
                        sv = v + fu / H;
                    }
                    if (flat_read)
                        in.texel = flat_lc.mix ? sample_choice(*tex, flat_lc, su, sv, smp)
                                               : sample_level(flat_L.px, flat_L.w, flat_L.h, su, sv, flat_lc.bilinear,
                                                              smp.width_covers_u_size != 0,
                                                              smp.height_covers_v_size != 0, smp.u_size, smp.v_size);
                    else
                        in.texel = sample_texture(*tex, su, sv, smp, lod);
                    if (!dc.have_sample) dc.note_sample(u, v, lod, in.texel, x, y);
                } else {
                    in.texel = 0xFFFFFFFFu;
                }

                // Mask / destination-source coordinates.
                float mu = u, mv = v;
                if (kAux && need_mask_uv) {
                    if ((src_mode && linear_src) || !persp) {
                        mu = pmu.value_at(kx, ky);
                        mv = pmv.value_at(kx, ky);
                    } else {
                        mu = pmuq.value_at(kx, ky) * R;
                        mv = pmvq.value_at(kx, ky) * R;
                    }
                }
                // Source modes read the object mask along with the texture and keep mu, mv for the
                // source cel. Other draws read the mask at mu, mv, which equal u, v unless the
                // draw has separate mask coordinates.
                const float tu = src_mode ? u : mu, tv = src_mode ? v : mv;
                if (kAux && dc.mask) {
                    const uint32_t m = sample_level(mask_L.px, mask_L.w, mask_L.h, tu, tv, false, ssb_wrap_u, ssb_wrap_v,
                                                    smp.u_size, smp.v_size);
                    in.obj_ssb = (m & 0xFF) != 0;
                }
                // Comes after the depth stage, so a pixel dropped for its mask bit may already
                // have written depth. Without a mask cel nothing is dropped here.
                if (kAux && dc.discard.ssb && !in.obj_ssb && dc.mask) {
                    ++dc.ssb_drop;
                    continue;
                }

                if (kAux && (dc.secondary || dc.src_ssb)) {
                    // The source coordinates get the same row shift as a linear texture, taken
                    // from mu instead of u.
                    float cu = mu, cv = mv;
                    if (linear_src && H > 0.0f) {
                        const float fu = std::floor(mu);
                        cu = mu - fu;
                        cv = mv + fu / H;
                    }
                    // Colour and alpha come from the secondary cel. When the source also has a
                    // mask cel, alpha from that cel's bits 8-15 replaces the texel's own.
                    if (dc.secondary) {
                        const bool rs = dc.secondary->repeat;
                        const uint32_t st = sample_level(sec_L.px, sec_L.w, sec_L.h, cu, cv, false, rs, rs,
                                                         static_cast<uint32_t>(sec_L.w), static_cast<uint32_t>(sec_L.h));
                        in.src_rgb = st & 0xFFFFFFu;
                        in.src_alpha = static_cast<float>(st >> 24) / 255.0f;
                        if (dc.src_ssb) {
                            const bool rs = dc.src_ssb->repeat;
                            const uint32_t m = sample_level(ssb_L.px, ssb_L.w, ssb_L.h, cu, cv, false, rs, rs,
                                                            static_cast<uint32_t>(ssb_L.w), static_cast<uint32_t>(ssb_L.h));
                            in.src_ssb = (m & 0x80) != 0;
                            in.src_alpha = static_cast<float>((m >> 8) & 0xFF) / 255.0f;
                        }
                    } else {
                        // With no secondary cel only the source's mask bit is read, at the
                        // texture's coordinates; source colour and alpha stay 0.
                        const bool rs = dc.src_ssb->repeat;
                        const uint32_t m = sample_level(ssb_L.px, ssb_L.w, ssb_L.h, u, v, false, rs, rs,
                                                        static_cast<uint32_t>(ssb_L.w), static_cast<uint32_t>(ssb_L.h));
                        in.src_ssb = (m & 0x80) != 0;
                    }
                }
                SoftDrawAccess::colour_stage(*this, dc, x, y, idx, in, e);
            }
        }
    };
    // Triangles the span loops took have returned already, so set_fast_path(false) is needed as
    // well to bring a whole plain draw through here.
    if (m_reference) {
        if (textured)
            pixels(std::true_type{}, std::true_type{});
        else
            pixels(std::false_type{}, std::true_type{});
        return;
    }
    // The instances know neither a linear source's row shift nor a level of detail per pixel.
    // Triangles that need those, or one of the rarer stages, go through the pixels lambda.
    if (!aux && !linear_src && (!textured || flat_read)) {
        // exact_lod() has settled tri_lod by now. For an untextured triangle flat_lc and flat_L
        // are empty, and general_triangle() goes by dc.tex before it looks at them.
        GeneralTri g{&ts, &pn, &pr, &pg, &pb, &pa, &pq, &pu, &pv, &puq, &pvq, Qc, Rc, persp_c,
                     bx0, bx1, by0, by1, e, tri_lod, flat_lc, flat_L};
        SoftDrawAccess::general_triangle(*this, dc, g);
        return;
    }
    if (textured) {
        if (aux)
            pixels(std::true_type{}, std::true_type{});
        else
            pixels(std::true_type{}, std::false_type{});
    } else {
        if (aux)
            pixels(std::false_type{}, std::true_type{});
        else
            pixels(std::false_type{}, std::false_type{});
    }
}

// Checks the draw, finds its cels, fills a DrawContext with what stays constant, cuts the vertices
// into triangles for draw_triangle() and prints the reports that are switched on. m_blend and
// m_dither hold the draw's own state while it runs and are put back afterwards. Unusable input
// makes the draw return without a trace in the image: null vertices, fewer than 3 or more than
// 65536 of them, a target size not above 0, or a cel it needs that does not exist.
void SoftCaptureBackend::clt_draw(const CltVertex* vertices, unsigned n, bool strip, bool textured, unsigned cel,
                                  float target_w, float target_h, bool blend, CltDiscard discard, CltDepth depth,
                                  CltTextureSampling sampling, CltBlendState bs, bool list) {
    const DrawSwitches& sw = switches();
    // Shared by the whole process: the numbering runs on across listed frames and does not restart
    // with each.
    static uint32_t order_n = 0;
    static bool order_expired = false;
    if (vertices && frame_listed(sw.order_frames, m_frame)) {
        // The same limits as in the other branch, checked here before the report reads the
        // vertices.
        if (n < 3 || n > 65536) return;
        if (!order_expired) {
            if (order_n < 8000) {
                float bx0 = vertices[0].x, by0 = vertices[0].y, bx1 = bx0, by1 = by0;
                for (unsigned i = 1; i < n; ++i) {
                    bx0 = std::min(bx0, vertices[i].x);
                    by0 = std::min(by0, vertices[i].y);
                    bx1 = std::max(bx1, vertices[i].x);
                    by1 = std::max(by1, vertices[i].y);
                }
                const Cel* c = textured ? find_cel(cel) : nullptr;
                std::fprintf(stderr,
                             "[draw-order] seq=%u tex=%d cel=%d wh=%dx%d blend=%d depth=%d,%d "
                             "bbox=(%.1f,%.1f)-(%.1f,%.1f) rgb0=(%.2f,%.2f,%.2f,%.2f) ow0=%.4g px0=%#x n=%u\n",
                             order_n, textured ? 1 : 0, static_cast<int>(cel), c ? c->w : 0, c ? c->h : 0,
                             blend ? 1 : 0, depth.z_test, depth.z_write, bx0, by0, bx1, by1, vertices[0].r,
                             vertices[0].g, vertices[0].b, vertices[0].a, vertices[0].w,
                             c && !c->pixels.empty() ? c->pixels[0] : 0u, n);
                const uint32_t seq = order_n++;
                // Skipping works on listed frames and within the first 8000 entries, since the
                // number is the report's own counter. M2_DRAW_MAX_SEQ=100 keeps 0 to 99; the skip
                // range includes both ends.
                const bool skip = seq >= sw.max_seq || (sw.have_skip && sw.skip_min <= seq && seq <= sw.skip_max);
                if (skip) return;
            } else {
                order_expired = true;
                std::fprintf(stderr, "[draw-order] cap reached at frame %u \xE2\x80\x94 further entries suppressed\n",
                             m_frame);
            }
        }
    } else if (n < 3 || n > 65536 || !vertices) {
        return;
    }
    // Negated so that NaN is refused too; sx and sy are quotients by these sizes.
    if (!(target_w > 0.0f) || !(target_h > 0.0f)) return;
    if (soft_capture::order_census_enabled()) ++m_draw_count;

    DrawContext dc;
    dc.meta = &active_metadata();

    // A missing cel makes the caller drop the whole draw. The pointers go to std::map nodes, which
    // stay where they are until that cel is erased, so no cel may be freed while the draw runs.
    auto lookup = [&](uint32_t id, const Cel*& out) {
        auto it = m_cels.find(id);
        if (it == m_cels.end()) return false;
        out = &it->second;
        return true;
    };
    const uint32_t m = bs.mode;
    if (bs.db_source_cel != 0 && !lookup(bs.db_source_cel, dc.src_ssb)) return;
    if (textured && !lookup(cel, dc.tex)) return;
    if (is_dsb_source_mode(m) && !lookup(bs.secondary_cel, dc.secondary)) return;
    {
        // The mask may be named by the blend state or by the discard. When both are given and more
        // than the discard reads the bit, the blend state's cel replaces the discard's in dc.mask.
        // Readers besides the discard are the metadata (ssb_select 0), modes 12 and 13, texture
        // application, and mode 6 with mix_needs_ssb.
        uint32_t M = bs.ssb_mask_cel;
        if (discard.ssb) {
            if (!lookup(discard.ssb_mask_cel, dc.mask)) return;
            if (M == 0) M = discard.ssb_mask_cel;
        }
        if (M != 0 && (bs.ssb_select == 0 || m == 12 || m == 13 || bs.tab_enabled)) {
            if (!lookup(M, dc.mask)) return;
        } else if (m == 6 && bs.mix_needs_ssb) {
            if (!lookup(M != 0 ? M : discard.ssb_mask_cel, dc.mask)) return;
        }
    }
    // Taken after the cel lookups: a draw dropped for a missing cel uses up no number, while one
    // turned away by the source-mode check below does.
    dc.seq = m_draw_seq++;

    dc.E = clt_effective_blend_mode(blend, bs);
    if (depth.z_aliases_destination && !blend && !textured) {
        // 0x2A is the three write bits of z_control: less, equal and greater.
        const bool writes = depth.z_test && depth.z_write && (depth.z_control & 0x2A);
        bool marker_colour = true;
        // The colour is compared exactly, and one vertex that differs is enough to make this an
        // ordinary draw.
        for (unsigned i = 0; i < n && marker_colour; ++i)
            marker_colour = vertices[i].r == 0.484375f && vertices[i].g == 1.0f && vertices[i].b == 1.0f &&
                            vertices[i].a == 1.0f;
        dc.marker = !writes && marker_colour;
    }
    if (is_dsb_source_mode(m)) {
        const bool eligible = m == 13 || (textured && blend && !bs.alpha_unsupported);
        // The last early return. From here on m_blend and m_dither are replaced, and a return
        // added before they are put back would carry this draw's state into the next.
        if (!eligible || discard.separate_ssb_uv) return;
    }

    const bool saved_blend = m_blend;
    const CltDither saved_dither = m_dither;
    m_dither = CltDither{bs.dither_enabled != 0, bs.dither_a, bs.dither_b};
    // (E & ~2) == 1 holds for modes 1 and 3. general_pixels() reads the flag to decide whether
    // alpha mixes with the pixel below or the colour is simply stored.
    m_blend = ((dc.E & ~2u) == 1) || is_dsb_source_mode(dc.E);

    dc.verts = vertices;
    dc.textured = textured;
    dc.cel_id = cel;
    dc.blend_flag = blend;
    dc.discard = discard;
    // Depth is written only through the depth unit: with its test off a draw
    // neither reads nor writes depth, as outside the depth window and as the
    // OpenGL renderers do.
    dc.depth = depth;
    if (!depth.z_test) dc.depth.z_write = 0;
    dc.sampling = sampling;
    dc.bs = bs;
    dc.mode = static_cast<uint32_t>(m_depth_mode);
    // Capture pixels per target pixel, not necessarily whole: a capture 960 wide for a target of
    // 640 gives 1.5.
    dc.sx = static_cast<float>(m_width) / target_w;
    dc.sy = static_cast<float>(m_height) / target_h;
    dc.lod_on = dc.tex && !dc.tex->mips.empty() && sampling.address_mode != 0;
    // In source modes the linear layout belongs to the source cel, so the texture itself is then
    // read as an ordinary one.
    dc.linear_tex = bs.db_source_linear && !is_dsb_source_mode(dc.E);
    dc.color_perspective = sw.color_perspective;
    dc.livery = sw.livery_diag && m_frame >= sw.livery_from;
    dc.lod_fix = lod_fixed();
    // The depth-owner plane (48 bytes a pixel) exists only while the livery
    // diagnostic, its one reader, runs.
    if (dc.livery && m_depth_probe.size() != m_depth.size()) m_depth_probe.assign(m_depth.size(), DepthOwner{});
    // A textured draw's object mask is a span-loop case, read at the
    // texture's coordinates or (in lanes) at coordinates of its own; so is
    // (in lanes) a texture read as one long row of rows (a linear source).
    // An untextured draw's mask is not; a linear source leaves an
    // untextured draw as it is.
    const bool lanes_ok = std::min(m_lanes, lanes_available()) > 1 && !sw.draw_diag;
    const bool mask_own_uv = dc.mask && discard.separate_ssb_uv;
    const bool mask_ok = !dc.mask || (dc.tex && (!mask_own_uv || lanes_ok));
    const bool linear_ok = !bs.db_source_linear || !dc.tex || lanes_ok;
    // These are conditions the span loops take for granted. With metadata and colour planes of one
    // size, a single index serves both. What depends on the single triangle is added in
    // draw_triangle().
    dc.fast = m_fast_path && !dc.livery && !dc.marker && !dc.color_perspective &&
              dc.mode != 4 && (dc.E == 0 || dc.E == 1 || dc.E == 3 || dc.E == 5) &&
              !bs.tab_enabled && !bs.tab_alpha_color && mask_ok && linear_ok && !dc.secondary && !dc.src_ssb &&
              dc.meta->size() == m_fb.size();
    dc.fast_linear = dc.fast && dc.tex && bs.db_source_linear;
    dc.fast_mask_own_uv = dc.fast && mask_own_uv;
    dc.count_candidates = sw.draw_diag;
    // Destination-blender source draws (always textured, with their source
    // cel) of the modes that mix the source by alpha or a constant.
    // The destination blender's own modes (12, and 13 with its source) by
    // lanes for its arithmetic and logic operations; mode 12 with a linear
    // source moves the texture's coordinates and is left to the general
    // pipeline.
    const bool source_mix = (dc.E == 7 || dc.E == 9 || dc.E == 10) && dc.tex && dc.secondary && !dc.src_ssb;
    // With set_lanes(1), or on a processor without wider lanes, modes 12 and 13 run through the
    // general pipeline.
    const bool dsb = (dc.E == 13 || (dc.E == 12 && !bs.db_source_linear)) && std::min(m_lanes, lanes_available()) > 1;
    // Texture application goes with them (its alpha-as-colour switch acts
    // on the texel it replaces by ones, so only then).
    const bool tab_ok = dsb ? (!bs.tab_alpha_color || bs.tab_enabled) : (!bs.tab_enabled && !bs.tab_alpha_color);
    dc.source_fast = m_fast_path && !dc.livery && !dc.marker && !dc.color_perspective && !dc.count_candidates &&
                     dc.mode != 4 && (source_mix || dsb) && tab_ok && !discard.separate_ssb_uv &&
                     dc.meta->size() == m_fb.size();
    if (dc.fast || dc.source_fast) {
        const uint32_t func = depth.z_control & 0x3F;
        dc.ztest_func = depth.z_test && func != 0x3F;
        const bool polB = dc.mode >= 4;
        const uint32_t pbs[3] = {polB ? 0x10u : 0x01u, 0x04u, polB ? 0x01u : 0x10u};
        const uint32_t wbs[3] = {polB ? 0x20u : 0x02u, 0x08u, polB ? 0x02u : 0x20u};
        for (int i = 0; i < 3; ++i) {
            dc.fpass[i] = (func & pbs[i]) != 0;
            // Reads dc.depth, where z_write is already cleared for a draw without the depth test;
            // the depth argument still holds the caller's value.
            dc.fwrite[i] = dc.depth.z_write && (func & wbs[i]) != 0;
        }
        dc.fast_meta = 0xFF000000u | ((bs.ssb_select == 1 && bs.ssb_value != 0) ? 0xFFu : 0u);
        // 1 takes the constant bit already in fast_meta and 2 the source's bit; the remaining
        // values read the object mask.
        dc.fast_ssb_from_mask = bs.ssb_select == 0 || bs.ssb_select > 2;
        dc.fast_blend = dc.E == 1 || dc.E == 3;
        dc.fast_const_rgb = dc.E == 3;
        dc.fast_rgb = q8(bs.blend_const[0]) | q8(bs.blend_const[1]) << 8 | q8(bs.blend_const[2]) << 16;
    }
    // The draw's box only for the diagnostics that print it: a pass over
    // every vertex that other draws have no use for.
    const bool draw_diag = sw.draw_diag && m_frame >= sw.draw_diag_from;
    const VertexBox box = draw_diag || dc.livery ? vertex_box(vertices, n) : VertexBox{};
    static uint32_t diag_n = 0;
    if (draw_diag) {
        if (diag_n < 400) {
            std::fprintf(stderr,
                         "[clt-draw] n=%u frame=%u cls=%s textured=%d count=%u minx=%.1f maxx=%.1f miny=%.1f "
                         "maxy=%.1f ow0=%.3g depth_test=%d depth_write=%d\n",
                         diag_n, m_frame, screen_class(box, target_w, target_h), textured ? 1 : 0, n, box.minx,
                         box.maxx, box.miny, box.maxy, vertices[0].w, depth.z_test, depth.z_write);
            ++diag_n;
        } else if (diag_n == 400) {
            // Moving the counter past the cap makes the notice appear once; the reports further
            // down do the same.
            ++diag_n;
            std::fprintf(stderr, "[clt-draw] cap reached at frame %u — further entries suppressed\n", m_frame);
        }
    }
    if (dc.livery)
        dc.livery_kind = livery_kind(box, dc.tex ? dc.tex->w : 0, dc.tex ? dc.tex->h : 0, textured,
                                     depth.z_test && depth.z_write, vertices, n);

    if (sw.bridge_trace)
        std::fprintf(stderr,
                     "[soft_draw] frame=%u textured=%d cel=%d count=%u target=(%.1f,%.1f) v0=(%.1f,%.1f) "
                     "v1=(%.1f,%.1f) v2=(%.1f,%.1f) rgb0=(%.3f,%.3f,%.3f,%.3f) ow0=%.6g\n",
                     m_frame, textured ? 1 : 0, static_cast<int>(cel), n, target_w, target_h, vertices[0].x,
                     vertices[0].y, vertices[1].x, vertices[1].y, vertices[2].x, vertices[2].y, vertices[0].r,
                     vertices[0].g, vertices[0].b, vertices[0].a, vertices[0].w);

    // The span loops' first reads of a triangle are its depth rows: a draw
    // for them asks for the next triangle's (into the second-level cache)
    // while it draws one. (Inlined: as a call the compiler finds no effect
    // in it and drops it.)
    auto ask_depth_rows = [&](const CltVertex& V0, const CltVertex& V1,
                              const CltVertex& V2) __attribute__((always_inline)) {
        const float X0 = V0.x * dc.sx, Y0 = V0.y * dc.sy, X1 = V1.x * dc.sx, Y1 = V1.y * dc.sy, X2 = V2.x * dc.sx,
                    Y2 = V2.y * dc.sy;
        const float minX = std::min({X0, X1, X2}), maxX = std::max({X0, X1, X2});
        const float minY = std::min({Y0, Y1, Y2}), maxY = std::max({Y0, Y1, Y2});
        // Also false for NaN: nothing is asked for outside the plane.
        if (!(maxX >= 0 && maxY >= 0 && minX <= m_width - 1 && minY <= m_height - 1)) return;
        const int bx0 = static_cast<int>(std::max(minX, 0.0f)), by0 = static_cast<int>(std::max(minY, 0.0f));
        const int bx1 = static_cast<int>(std::min(maxX, static_cast<float>(m_width - 1)));
        const int by1 = static_cast<int>(std::min(maxY, static_cast<float>(m_height - 1)));
        const int rows = std::min(by1 - by0 + 1, 24);
        for (int r = 0; r < rows; ++r) {
            const size_t a = static_cast<size_t>(by0 + r) * m_width;
            const size_t i0 = a + static_cast<size_t>(bx0), i1 = a + static_cast<size_t>(bx1);
            __builtin_prefetch(&m_depth[i0], 1, 2);
            // The row's last pixel only when it lies on another line.
            if (((i0 ^ i1) & ~size_t{15}) != 0) __builtin_prefetch(&m_depth[i1], 1, 2);
        }
    };
    if (list) {
        // Vertices left over after the last full triple are ignored: 7 vertices give two
        // triangles.
        for (unsigned i = 0; i + 2 < n; i += 3) {
            // draw_triangle() asks for no rows itself when dc.fast is set, so they are asked for
            // here one triangle ahead. The bound i + 5 is the next triangle's last vertex.
            if (dc.fast && i + 5 < n) ask_depth_rows(vertices[i + 3], vertices[i + 4], vertices[i + 5]);
            // A list's vertices six triangles ahead (three lines cover a
            // triangle's 144 bytes): among the planes' traffic the
            // processor's own prefetching falls behind on this slow stream.
            if (i + 20 < n) {
                const char* v = reinterpret_cast<const char*>(&vertices[i + 18]);
                __builtin_prefetch(v);
                __builtin_prefetch(v + 64);
                __builtin_prefetch(v + 128);
            }
            draw_triangle(dc, vertices[i], vertices[i + 1], vertices[i + 2]);
        }
    } else if (strip) {
        // n vertices give n - 2 triangles. The vertices go in as stored, without swapping two in
        // every other triangle, so the winding of an ordinary strip alternates; that shows in the
        // pos and neg counts.
        for (unsigned k = 0; k + 2 < n; ++k) {
            if (dc.fast && k + 3 < n) ask_depth_rows(vertices[k + 1], vertices[k + 2], vertices[k + 3]);
            draw_triangle(dc, vertices[k], vertices[k + 1], vertices[k + 2]);
        }
    } else {
        // A fan around vertices[0]: 5 vertices give the triangles 0-1-2, 0-2-3 and 0-3-4.
        for (unsigned i = 2; i < n; ++i) {
            if (dc.fast && i + 1 < n) ask_depth_rows(vertices[0], vertices[i], vertices[i + 1]);
            draw_triangle(dc, vertices[0], vertices[i - 1], vertices[i]);
        }
    }
    // Has to come before m_blend and m_dither are put back and before the counters in dc are read:
    // pixels still queued belong to this draw and need its state.
    flush_lane_queue(dc);

    m_blend = saved_blend;
    m_dither = saved_dither;
    m_shaded_pixels += dc.color;

    static uint32_t facing_n = 0;
    // A draw whose triangles were all rejected has tris 0 and is left out, so it does not use up
    // an entry.
    if (sw.facing_census && dc.tris > 0 && m_frame >= sw.facing_from) {
        if (facing_n < 6000) {
            float bx0 = vertices[0].x, by0 = vertices[0].y, bx1 = bx0, by1 = by0;
            for (unsigned i = 1; i < n; ++i) {
                bx0 = std::min(bx0, vertices[i].x);
                by0 = std::min(by0, vertices[i].y);
                bx1 = std::max(bx1, vertices[i].x);
                by1 = std::max(by1, vertices[i].y);
            }
            std::fprintf(stderr,
                         "[facing] n=%u frame=%u seq=%u cel=%d wh=%dx%d tex=%d tris=%u pos=%u neg=%u depth=%d,%d "
                         "blend=%d bbox=(%.1f,%.1f)-(%.1f,%.1f) nverts=%u\n",
                         facing_n, m_frame, dc.seq, static_cast<int>(cel), dc.tex ? dc.tex->w : 0,
                         dc.tex ? dc.tex->h : 0, textured ? 1 : 0, dc.tris, dc.pos, dc.neg, depth.z_test,
                         depth.z_write, blend ? 1 : 0, bx0, by0, bx1, by1, n);
            ++facing_n;
        } else if (facing_n == 6000) {
            ++facing_n;
            std::fprintf(stderr, "[facing] cap reached at frame %u; further entries suppressed\n", m_frame);
        }
    }
    static uint32_t livery_n = 0;
    if (dc.livery_kind) {
        if (livery_n < 512) {
            std::fprintf(stderr,
                         "[livery-backend] n=%u frame=%u seq=%u kind=%s cel=%d wh=%dx%d textured=%d "
                         "bbox=(%.1f,%.1f)-(%.1f,%.1f) depth=%d,%d func=%#x depth_pass=%llu depth_fail=%llu "
                         "color=%llu\n",
                         livery_n, m_frame, dc.seq, dc.livery_kind, static_cast<int>(cel), dc.tex ? dc.tex->w : 0,
                         dc.tex ? dc.tex->h : 0, textured ? 1 : 0, box.minx, box.miny, box.maxx, box.maxy,
                         depth.z_test, depth.z_write, depth.z_control, static_cast<unsigned long long>(dc.depth_pass),
                         static_cast<unsigned long long>(dc.depth_fail), static_cast<unsigned long long>(dc.color));
            // Nose and body draws get the two detail lines when a pixel failed the depth test;
            // cover, the one kind that starts with c, does not.
            if (dc.have_fail && dc.livery_kind[0] != 'c') {
                const SoftCaptureBackend::DepthOwner& o = dc.fail_owner;
                std::fprintf(stderr, "[livery-backend] n=%u depth range key=[%.6g,%.6g] first_fail at=(%d,%d) key=%.6g\n",
                             livery_n, dc.key_min, dc.key_max, dc.fail_x, dc.fail_y, dc.fail_key);
                std::fprintf(stderr,
                             "[livery-backend] n=%u owner seq=%u cel=%d wh=%dx%d textured=%d func=%#x key=%.6g w=%.6g "
                             "negative=%d bbox=(%.1f,%.1f)-(%.1f,%.1f)\n",
                             livery_n, o.seq, o.cel, o.tex_w, o.tex_h, o.textured, o.func, o.key, o.w, o.negative,
                             o.min_x, o.min_y, o.max_x, o.max_y);
            }
            ++livery_n;
        } else if (livery_n == 512) {
            ++livery_n;
            std::fprintf(stderr, "[livery-backend] cap reached at frame %u; further entries suppressed\n", m_frame);
        }
    }
    static uint32_t raster_diag_n = 0;
    if (sw.draw_diag && m_frame >= sw.draw_diag_from) {
        float bx0 = vertices[0].x, by0 = vertices[0].y, bx1 = bx0, by1 = by0;
        float u0 = vertices[0].u, u1 = u0, v0 = vertices[0].v, v1 = v0;
        for (unsigned i = 1; i < n; ++i) {
            bx0 = std::min(bx0, vertices[i].x);
            by0 = std::min(by0, vertices[i].y);
            bx1 = std::max(bx1, vertices[i].x);
            by1 = std::max(by1, vertices[i].y);
            u0 = std::min(u0, vertices[i].u);
            u1 = std::max(u1, vertices[i].u);
            v0 = std::min(v0, vertices[i].v);
            v1 = std::max(v1, vertices[i].v);
        }
        // Draws under 40 units wide or 20 high are neither printed nor counted against the cap of
        // 128.
        if (bx1 - bx0 >= 40.0f && by1 - by0 >= 20.0f) {
            if (raster_diag_n < 128) {
                std::fprintf(
                    stderr,
                    "[clt-raster] n=%u frame=%u seq=%u textured=%d cel=%d wh=%dx%d bbox=(%.1f,%.1f)-(%.1f,%.1f) "
                    "tris=%u candidates=%llu depth_pass=%llu depth_write=%llu ssb_drop=%llu alpha_drop=%llu "
                    "rgb_drop=%llu zclip_drop=%llu color=%llu depth=%d,%d func=%#x uv=[%.4g,%.4g]x[%.4g,%.4g] "
                    "sample=(%.4g,%.4g) texrgba=%#x lod=%.3g at=(%d,%d) filter=%u/%u/%u lodmax=%u wrap=%d,%d "
                    "uvmask=%#x\n",
                    raster_diag_n, m_frame, dc.seq, textured ? 1 : 0, static_cast<int>(cel), dc.tex ? dc.tex->w : 0,
                    dc.tex ? dc.tex->h : 0, bx0, by0, bx1, by1, dc.tris, (unsigned long long)dc.candidates,
                    (unsigned long long)dc.depth_pass, (unsigned long long)dc.depth_write,
                    (unsigned long long)dc.ssb_drop, (unsigned long long)dc.alpha_drop,
                    (unsigned long long)dc.rgb_drop, (unsigned long long)dc.zclip_drop, (unsigned long long)dc.color,
                    depth.z_test, depth.z_write, depth.z_control, u0, u1, v0, v1, dc.s_u, dc.s_v, dc.s_texel,
                    dc.s_lod, dc.s_x, dc.s_y, sampling.filter0, sampling.filter1, sampling.filter2,
                    sampling.address_mode, sampling.width_covers_u_size, sampling.height_covers_v_size,
                    sampling.uv_mask);
                ++raster_diag_n;
            } else if (raster_diag_n == 128) {
                ++raster_diag_n;
                std::fprintf(stderr, "[clt-raster] cap reached at frame %u; further entries suppressed\n", m_frame);
            }
        }
    }
}

}  // namespace tessel
