// The span loop in vector lanes, chosen at run time: sixteen at a time with
// AVX-512, eight with AVX2. One body (soft_lane_loop.inc) serves both widths;
// this file gives each width its vector types and its masked loads, stores
// and gathers.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "graphics/soft/soft_draw_context.h"

namespace tessel {

using namespace soft;

namespace {

// The planes a lane loop writes, and the draw's dither.
struct LanePlanes {
    float* depth;
    uint32_t* colour;
    size_t width;
    size_t pixels;  // of each plane
    CltDither dither;
    const int32_t* dither_table;  // see dither_table()
    uint32_t* queue;              // kQueueWords words for the queue of passed pixels
};

// The queue of pixels that passed the depth test (soft_lane_loop.inc): four
// streams of kQueue entries, each with room for one group written whole
// past its end.
constexpr int kQueue = 1024, kQueueStream = kQueue + 16;
constexpr size_t kQueueWords = 4 * kQueueStream;

namespace lanes8 {

#define SOFT_FN __attribute__((target("avx2"))) inline
#define SOFT_BODY __attribute__((target("avx2")))

constexpr int kLanes = 8, kHalf = 4;
constexpr bool kPairRows = false;  // eight lanes: one row per group
typedef int32_t vi __attribute__((vector_size(32)));
typedef uint32_t vu __attribute__((vector_size(32)));
typedef float vf __attribute__((vector_size(32)));
typedef uint16_t vh __attribute__((vector_size(32)));

SOFT_FN __m256i raw(vi v) { return reinterpret_cast<__m256i>(v); }
SOFT_FN int lane_count(vi m) { return __builtin_popcount(_mm256_movemask_ps(reinterpret_cast<__m256>(m))); }
SOFT_FN bool any(vi m) { return !_mm256_testz_si256(raw(m), raw(m)); }
SOFT_FN vf load_f(const float* p, vi m) { return reinterpret_cast<vf>(_mm256_maskload_ps(p, raw(m))); }
SOFT_FN vi load_i(const uint32_t* p, vi m) {
    return reinterpret_cast<vi>(_mm256_maskload_epi32(reinterpret_cast<const int*>(p), raw(m)));
}
SOFT_FN void store_f(float* p, vi m, vf v) { _mm256_maskstore_ps(p, raw(m), reinterpret_cast<__m256>(v)); }
SOFT_FN void store_i(uint32_t* p, vi m, vi v) { _mm256_maskstore_epi32(reinterpret_cast<int*>(p), raw(m), raw(v)); }
SOFT_FN vi gather(const uint32_t* px, vi at, vi m) {
    return reinterpret_cast<vi>(
        _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(px), raw(at), raw(m), 4));
}

// Two rows in one group: the low half at a, the high half at b.
SOFT_FN vf load_f2(const float* a, const float* b, vi m) {
    const __m128 lo = _mm_maskload_ps(a, _mm256_castsi256_si128(raw(m)));
    const __m128 hi = _mm_maskload_ps(b, _mm256_extracti128_si256(raw(m), 1));
    return reinterpret_cast<vf>(_mm256_set_m128(hi, lo));
}
SOFT_FN vi load_i2(const uint32_t* a, const uint32_t* b, vi m) {
    return reinterpret_cast<vi>(load_f2(reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b), m));
}
SOFT_FN void store_f2(float* a, float* b, vi m, vf v) {
    const __m256 x = reinterpret_cast<__m256>(v);
    _mm_maskstore_ps(a, _mm256_castsi256_si128(raw(m)), _mm256_castps256_ps128(x));
    _mm_maskstore_ps(b, _mm256_extracti128_si256(raw(m), 1), _mm256_extractf128_ps(x, 1));
}
SOFT_FN void store_i2(uint32_t* a, uint32_t* b, vi m, vi v) {
    store_f2(reinterpret_cast<float*>(a), reinterpret_cast<float*>(b), m, reinterpret_cast<vf>(v));
}
// Eight table entries (the high ones equal the low ones here).
SOFT_FN vi halves(const int32_t* lo, const int32_t*) {
    return reinterpret_cast<vi>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo)));
}

SOFT_FN vh mulhi_u16(vh a, vh b) {
    return reinterpret_cast<vh>(_mm256_mulhi_epu16(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}
SOFT_FN vf round_floor(vf v) {
    return reinterpret_cast<vf>(_mm256_round_ps(reinterpret_cast<__m256>(v), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
#define SOFT_ROUND_FLOOR round_floor
// Byte s / 8 of each lane (s 8 or 16) by a byte shuffle within each 128 bits.
SOFT_FN vu byte_of(vu u, int s) {
    const __m256i ctl = _mm256_add_epi32(_mm256_set_epi32(12, 8, 4, 0, 12, 8, 4, 0),
                                         _mm256_set1_epi32(static_cast<int>(0x80808000u) | (s / 8)));
    return reinterpret_cast<vu>(_mm256_shuffle_epi8(reinterpret_cast<__m256i>(u), ctl));
}
#define SOFT_BYTE_OF byte_of
SOFT_FN vi adds_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm256_adds_epu8(raw(a), raw(b))); }
SOFT_FN vi subs_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm256_subs_epu8(raw(a), raw(b))); }
// The lanes of m whose depth n against the stored o has an outcome in
// rule (see depth_rule()), by one comparison.
SOFT_FN vi depth_outcome(vf n, vf o, vi m, int rule) {
    const __m256 a = reinterpret_cast<__m256>(n), b = reinterpret_cast<__m256>(o);
    __m256 r;
    switch (rule) {
    case 0: return vi{};
    case 1: r = _mm256_cmp_ps(a, b, _CMP_LT_OQ); break;
    case 2: r = _mm256_cmp_ps(a, b, _CMP_EQ_OQ); break;
    case 3: r = _mm256_cmp_ps(a, b, _CMP_LE_OQ); break;
    case 4: r = _mm256_cmp_ps(a, b, _CMP_NLE_UQ); break;
    case 5: r = _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); break;
    case 6: r = _mm256_cmp_ps(a, b, _CMP_NLT_UQ); break;
    default: return m;
    }
    return reinterpret_cast<vi>(r) & m;
}

// lo in the low half of the lanes, hi in the high half.
SOFT_FN vi halves_of(int32_t lo, int32_t hi) {
    return reinterpret_cast<vi>(_mm256_set_epi32(hi, hi, hi, hi, lo, lo, lo, lo));
}
// The first and second words of kLanes three-word records at w (records
// from n on read as zero).
SOFT_FN void thirds(const uint32_t* w, int n, vi& first, vi& second) {
    for (int l = 0; l < kLanes; ++l) {
        first[l] = l < n ? static_cast<int32_t>(w[3 * l]) : 0;
        second[l] = l < n ? static_cast<int32_t>(w[3 * l + 1]) : 0;
    }
}

// AVX2 has no compress or scatter instruction: lane by lane these cost
// more than the texels they would save, so this width reads texels in its
// groups as they come.
constexpr bool kQueueTexels = false;
SOFT_FN void compress_store(uint32_t* p, vi m, vi v) {
    for (int l = 0; l < kLanes; ++l)
        if (m[l]) *p++ = static_cast<uint32_t>(v[l]);
}
SOFT_FN void scatter(uint32_t* px, vi at, vi m, vi v) {
    for (int l = 0; l < kLanes; ++l)
        if (m[l]) px[at[l]] = static_cast<uint32_t>(v[l]);
}
SOFT_FN vi table16(vi at, const int32_t* table) {
    vi out;
    for (int l = 0; l < kLanes; ++l) out[l] = table[at[l] & 15];
    return out;
}
// The texels at at and at + 1 of the lanes in m: two gathers.
SOFT_FN void gather_pair(const uint32_t* px, vi at, vi m, vi& first, vi& second) {
    first = gather(px, at, m);
    second = gather(px, at + 1, m);
}

#include "graphics/soft/soft_lane_loop.inc"

#undef SOFT_FN
#undef SOFT_BODY
#undef SOFT_ROUND_FLOOR
#undef SOFT_BYTE_OF

}  // namespace lanes8

namespace lanes16 {

#define SOFT_TARGET_512 "avx512f,avx512dq,avx512bw,avx512vl"
#define SOFT_FN __attribute__((target(SOFT_TARGET_512))) inline
#define SOFT_BODY __attribute__((target(SOFT_TARGET_512)))

constexpr int kLanes = 16, kHalf = 8;
constexpr bool kPairRows = true;  // two rows of at most eight pixels share a group
typedef int32_t vi __attribute__((vector_size(64)));
typedef uint32_t vu __attribute__((vector_size(64)));
typedef float vf __attribute__((vector_size(64)));
typedef uint16_t vh __attribute__((vector_size(64)));

SOFT_FN __m512i raw(vi v) { return reinterpret_cast<__m512i>(v); }
SOFT_FN __mmask16 bits(vi m) { return _mm512_movepi32_mask(raw(m)); }
SOFT_FN int lane_count(vi m) { return __builtin_popcount(bits(m)); }
SOFT_FN bool any(vi m) { return bits(m) != 0; }
SOFT_FN vf load_f(const float* p, vi m) { return reinterpret_cast<vf>(_mm512_maskz_loadu_ps(bits(m), p)); }
SOFT_FN vi load_i(const uint32_t* p, vi m) { return reinterpret_cast<vi>(_mm512_maskz_loadu_epi32(bits(m), p)); }
SOFT_FN void store_f(float* p, vi m, vf v) { _mm512_mask_storeu_ps(p, bits(m), reinterpret_cast<__m512>(v)); }
SOFT_FN void store_i(uint32_t* p, vi m, vi v) { _mm512_mask_storeu_epi32(p, bits(m), raw(v)); }
SOFT_FN vi gather(const uint32_t* px, vi at, vi m) {
    return reinterpret_cast<vi>(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), bits(m), raw(at), px, 4));
}

// Two rows in one group: the low half at a, the high half at b.
SOFT_FN vf load_f2(const float* a, const float* b, vi m) {
    const __mmask16 k = bits(m);
    const __m256 lo = _mm256_maskz_loadu_ps(static_cast<__mmask8>(k), a);
    const __m256 hi = _mm256_maskz_loadu_ps(static_cast<__mmask8>(k >> 8), b);
    return reinterpret_cast<vf>(_mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1));
}
SOFT_FN vi load_i2(const uint32_t* a, const uint32_t* b, vi m) {
    return reinterpret_cast<vi>(load_f2(reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b), m));
}
SOFT_FN void store_f2(float* a, float* b, vi m, vf v) {
    const __mmask16 k = bits(m);
    __m256 lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    _mm256_mask_storeu_ps(a, static_cast<__mmask8>(k), lo);
    _mm256_mask_storeu_ps(b, static_cast<__mmask8>(k >> 8), hi);
}
SOFT_FN void store_i2(uint32_t* a, uint32_t* b, vi m, vi v) {
    store_f2(reinterpret_cast<float*>(a), reinterpret_cast<float*>(b), m, reinterpret_cast<vf>(v));
}
// Eight table entries at lo in the low half, eight at hi in the high one.
SOFT_FN vi halves(const int32_t* lo, const int32_t* hi) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
    return reinterpret_cast<vi>(_mm512_inserti32x8(_mm512_castsi256_si512(a), b, 1));
}

SOFT_FN vh mulhi_u16(vh a, vh b) {
    return reinterpret_cast<vh>(_mm512_mulhi_epu16(reinterpret_cast<__m512i>(a), reinterpret_cast<__m512i>(b)));
}
SOFT_FN vf round_floor(vf v) {
    return reinterpret_cast<vf>(
        _mm512_mask_roundscale_ps(reinterpret_cast<__m512>(v), 0xFFFF, reinterpret_cast<__m512>(v),
                                  _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
#define SOFT_ROUND_FLOOR round_floor
// Byte s / 8 of each lane (s 8 or 16) by a byte shuffle within each 128 bits.
SOFT_FN vu byte_of(vu u, int s) {
    const __m512i ctl = _mm512_add_epi32(_mm512_set_epi32(12, 8, 4, 0, 12, 8, 4, 0, 12, 8, 4, 0, 12, 8, 4, 0),
                                         _mm512_set1_epi32(static_cast<int>(0x80808000u) | (s / 8)));
    return reinterpret_cast<vu>(_mm512_shuffle_epi8(reinterpret_cast<__m512i>(u), ctl));
}
#define SOFT_BYTE_OF byte_of
SOFT_FN vi adds_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm512_adds_epu8(raw(a), raw(b))); }
SOFT_FN vi subs_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm512_subs_epu8(raw(a), raw(b))); }
// The lanes of m whose depth n against the stored o has an outcome in
// rule (see depth_rule()), by one comparison.
SOFT_FN vi depth_outcome(vf n, vf o, vi m, int rule) {
    const __m512 a = reinterpret_cast<__m512>(n), b = reinterpret_cast<__m512>(o);
    __mmask16 k = bits(m);
    switch (rule) {
    case 0: k = 0; break;
    case 1: k = _mm512_mask_cmp_ps_mask(k, a, b, _CMP_LT_OQ); break;
    case 2: k = _mm512_mask_cmp_ps_mask(k, a, b, _CMP_EQ_OQ); break;
    case 3: k = _mm512_mask_cmp_ps_mask(k, a, b, _CMP_LE_OQ); break;
    case 4: k = _mm512_mask_cmp_ps_mask(k, a, b, _CMP_NLE_UQ); break;
    case 5: k = _mm512_mask_cmp_ps_mask(k, a, b, _CMP_NEQ_UQ); break;
    case 6: k = _mm512_mask_cmp_ps_mask(k, a, b, _CMP_NLT_UQ); break;
    default: break;
    }
    return reinterpret_cast<vi>(_mm512_movm_epi32(k));
}

// lo in the low half of the lanes, hi in the high half (a broadcast and a
// masked one).
SOFT_FN vi halves_of(int32_t lo, int32_t hi) {
    return reinterpret_cast<vi>(_mm512_mask_set1_epi32(_mm512_set1_epi32(lo), 0xFF00, hi));
}
// The first and second words of kLanes three-word records at w (records
// from n on read as zero): three loads and two permutes a field.
SOFT_FN void thirds(const uint32_t* w, int n, vi& first, vi& second) {
    const int words = 3 * std::clamp(n, 0, kLanes);
    __m512i z[3];
    for (int k = 0; k < 3; ++k) {
        const int left = std::clamp(words - 16 * k, 0, 16);
        z[k] = _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << left) - 1), w + 16 * k);
    }
    // Records 0-10 lie in the first two loads, 11-15 in the third.
    const __m512i at = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                          _mm512_set1_epi32(3));
    const __m512i at1 = _mm512_add_epi32(at, _mm512_set1_epi32(1));
    first = reinterpret_cast<vi>(
        _mm512_mask_permutexvar_epi32(_mm512_permutex2var_epi32(z[0], at, z[1]), 0xF800, at, z[2]));
    second = reinterpret_cast<vi>(
        _mm512_mask_permutexvar_epi32(_mm512_permutex2var_epi32(z[0], at1, z[1]), 0xF800, at1, z[2]));
}

// The queue of passed pixels: the set lanes of v packed to the front and
// written whole at p, stores by index and entries of a sixteen-word table.
constexpr bool kQueueTexels = true;
SOFT_FN void compress_store(uint32_t* p, vi m, vi v) {
    _mm512_storeu_si512(p, _mm512_maskz_compress_epi32(bits(m), raw(v)));
}
SOFT_FN void scatter(uint32_t* px, vi at, vi m, vi v) { _mm512_mask_i32scatter_epi32(px, bits(m), raw(at), raw(v), 4); }
SOFT_FN vi table16(vi at, const int32_t* table) {
    return reinterpret_cast<vi>(_mm512_maskz_permutexvar_epi32(0xFFFF, raw(at), _mm512_loadu_si512(table)));
}
// The texels at at and at + 1 of the lanes in m: both words of a lane in
// one 64-bit element, eight lanes a gather, then parted by two permutes
// (half the loads of two word gathers).
SOFT_FN void gather_pair(const uint32_t* px, vi at, vi m, vi& first, vi& second) {
    const __mmask16 k = bits(m);
    __m256i at_lo, at_hi;
    std::memcpy(&at_lo, &at, sizeof at_lo);
    std::memcpy(&at_hi, reinterpret_cast<const char*>(&at) + sizeof at_lo, sizeof at_hi);
    const __m512i lo = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(k), at_lo, px, 4);
    const __m512i hi =
        _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(k >> 8), at_hi, px, 4);
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    first = reinterpret_cast<vi>(_mm512_permutex2var_epi32(lo, even, hi));
    second = reinterpret_cast<vi>(_mm512_permutex2var_epi32(lo, _mm512_add_epi32(even, _mm512_set1_epi32(1)), hi));
}

#include "graphics/soft/soft_lane_loop.inc"

#undef SOFT_FN
#undef SOFT_BODY
#undef SOFT_TARGET_512
#undef SOFT_ROUND_FLOOR
#undef SOFT_BYTE_OF

}  // namespace lanes16

}  // namespace

// The dither entries by pixel phase, for the lane loops: for each row phase
// y & 3 and column phase x & 3, sixteen words: the entries of eight columns
// from x on as a positive entry in each colour byte (the first eight) and a
// negative entry's size (the next eight), as clt_dither_pixel() applies them.
// Then the positive entries of the sixteen phases y & 3, x & 3 in that
// order, and their negative ones.
void SoftCaptureBackend::dither_table() {
    if (m_dither_table_ok && m_dither_table_of.a == m_dither.a && m_dither_table_of.b == m_dither.b) return;
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px) {
            int32_t* e = m_dither_table + (py * 4 + px) * 16;
            const uint32_t word = (py & 2) ? m_dither.b : m_dither.a;
            for (int l = 0; l < 8; ++l) {
                const int i = ((py & 1) << 2) | ((px + l) & 3);
                const int d = (static_cast<int>((word >> ((7 - i) * 4)) & 0xF) ^ 8) - 8;
                e[l] = d > 0 ? d * 0x010101 : 0;
                e[8 + l] = d < 0 ? -d * 0x010101 : 0;
            }
            m_dither_table[256 + py * 4 + px] = e[0];
            m_dither_table[272 + py * 4 + px] = e[8];
        }
    m_dither_table_of = m_dither;
    m_dither_table_ok = true;
}

int SoftCaptureBackend::lanes_available() {
    static const int lanes = (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                              __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
                                 ? 16
                                 : (__builtin_cpu_supports("avx2") ? 8 : 1);
    return lanes;
}

void SoftCaptureBackend::lane_triangle(bool source, int lanes, DrawContext& dc, const FastTri& t, int x0, int x1,
                                       int y0, int y1) {
    if (m_dither.enable) dither_table();
    if (m_lane_queue.size() < kQueueWords) m_lane_queue.assign(kQueueWords, 0);
    const LanePlanes planes{m_depth.data(), m_fb.data(), static_cast<size_t>(m_width), m_depth.size(),
                            m_dither,       m_dither_table, m_lane_queue.data()};
    if (lanes >= 16)
        source ? lanes16::source_lanes(planes, dc, t, x0, x1, y0, y1) : lanes16::span_lanes(planes, dc, t, x0, x1, y0, y1);
    else
        source ? lanes8::source_lanes(planes, dc, t, x0, x1, y0, y1) : lanes8::span_lanes(planes, dc, t, x0, x1, y0, y1);
}

// Only the sixteen-lane loop queues pixels across triangles.
void SoftCaptureBackend::drain_lane_queue(DrawContext& dc) {
    const LanePlanes planes{m_depth.data(), m_fb.data(), static_cast<size_t>(m_width), m_depth.size(),
                            m_dither,       m_dither_table, m_lane_queue.data()};
    lanes16::carry_flush(planes, dc);
}

}  // namespace tessel
