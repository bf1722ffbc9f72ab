// The span loop in vector lanes, chosen at run time: sixteen at a time with
// AVX-512, eight with AVX2. One body (soft_lane_loop.inc) serves both widths;
// this file gives each width its vector types and its masked loads, stores
// and gathers.
#include <immintrin.h>

#include <algorithm>

#include "graphics/soft/soft_draw_context.h"

namespace tessel {

using namespace soft;

namespace {

// The planes a lane loop writes.
struct LanePlanes {
    float* depth;
    uint32_t* colour;
    size_t width;
    CltDither dither;
};

namespace lanes8 {

#define SOFT_FN __attribute__((target("avx2"))) inline
#define SOFT_BODY __attribute__((target("avx2")))

constexpr int kLanes = 8;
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

SOFT_FN vi adds_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm256_adds_epu8(raw(a), raw(b))); }
SOFT_FN vi subs_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm256_subs_epu8(raw(a), raw(b))); }

#include "graphics/soft/soft_lane_loop.inc"

#undef SOFT_FN
#undef SOFT_BODY

}  // namespace lanes8

namespace lanes16 {

#define SOFT_TARGET_512 "avx512f,avx512dq,avx512bw,avx512vl"
#define SOFT_FN __attribute__((target(SOFT_TARGET_512))) inline
#define SOFT_BODY __attribute__((target(SOFT_TARGET_512)))

constexpr int kLanes = 16;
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

SOFT_FN vi adds_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm512_adds_epu8(raw(a), raw(b))); }
SOFT_FN vi subs_u8(vi a, vi b) { return reinterpret_cast<vi>(_mm512_subs_epu8(raw(a), raw(b))); }

#include "graphics/soft/soft_lane_loop.inc"

#undef SOFT_FN
#undef SOFT_BODY
#undef SOFT_TARGET_512

}  // namespace lanes16

}  // namespace

int SoftCaptureBackend::lanes_available() {
    static const int lanes = (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                              __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
                                 ? 16
                                 : (__builtin_cpu_supports("avx2") ? 8 : 1);
    return lanes;
}

void SoftCaptureBackend::fast_triangle_lanes(int lanes, DrawContext& dc, const FastTri& t, int x0, int x1, int y0,
                                             int y1) {
    const LanePlanes planes{m_depth.data(), m_fb.data(), static_cast<size_t>(m_width), m_dither};
    if (lanes >= 16)
        lanes16::span_lanes(planes, dc, t, x0, x1, y0, y1);
    else
        lanes8::span_lanes(planes, dc, t, x0, x1, y0, y1);
}

}  // namespace tessel
