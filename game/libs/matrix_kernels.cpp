// The game's hand-written matrix and vector-array kernels: 3x3 matrix times
// vector for one or a run of vectors, the affine product and the point
// transform, five small vector operations chosen by CR field 7, and
// four-point weighted sums over a grid of 3-vectors. They take their
// operands in registers of their own choosing and several entries lead into
// one shared body, so each leaves exactly the registers its callers rely on:
// pointers stepped in update form, coefficients in f0..f8, the last vector
// in f9..f13. No kernel builds a frame or touches memory beyond its operands.
#include "game/game.h"
#include "game/libs/libs.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tessel::game {
namespace {

// Update-form load and store: step the register by 4, then use it.
float load_u(PPCContext* ctx, uint32_t reg) {
    ctx->r[reg] += 4;
    return rd_f32(ctx, ctx->r[reg]);
}
void store_u(PPCContext* ctx, uint32_t reg, float v) {
    ctx->r[reg] += 4;
    wr_f32(ctx, ctx->r[reg], v);
}

// Three update-form stores through the pointer at, a local copy of register
// reg; the register follows it.
void store_three_u(PPCContext* ctx, uint32_t reg, uint32_t& at, float a, float b, float c) {
    ctx->r[reg] = at += 4;
    wr_f32(ctx, at, a);
    ctx->r[reg] = at += 4;
    wr_f32(ctx, at, b);
    ctx->r[reg] = at += 4;
    wr_f32(ctx, at, c);
}

// The vector loop (0x13d2c4): CTR vectors from r4 + 4 on, each multiplied by
// the coefficients in f0..f8, written from r3 + 4 on. Counted down before
// the test, as the guest's bdnz does: a CTR of 0 runs 2^32 times. The
// registers live in locals while the loop runs (a guest store could alias
// anything for the compiler) and are left as the guest leaves them; the
// pointers are stepped in the context as they go, for the access reports.
void vector_loop(PPCContext* ctx) {
    const float* f = ctx->f;
    const float c0 = f[0], c1 = f[1], c2 = f[2], c3 = f[3], c4 = f[4], c5 = f[5], c6 = f[6], c7 = f[7], c8 = f[8];
    uint32_t in = ctx->r[4], out = ctx->r[3], ctr = ctx->ctr;
    float x, y, z, ox, oy, oz;
    do {
        ctx->r[4] = in += 4;
        x = rd_f32(ctx, in);
        ctx->r[4] = in += 4;
        y = rd_f32(ctx, in);
        ox = x * c0;
        oy = x * c1;
        oz = x * c2;
        ctx->r[4] = in += 4;
        z = rd_f32(ctx, in);
        ox = ppc_fma_single(c3, y, ox);
        oy = ppc_fma_single(c4, y, oy);
        oz = ppc_fma_single(c5, y, oz);
        ox = ppc_fma_single(c6, z, ox);
        oy = ppc_fma_single(c7, z, oy);
        oz = ppc_fma_single(c8, z, oz);
        store_three_u(ctx, 3, out, ox, oy, oz);
    } while (--ctr != 0);
    ctx->ctr = 0;
    ctx->f[9] = ox;
    ctx->f[10] = oy;
    ctx->f[11] = oz;
    ctx->f[12] = z;
    ctx->f[13] = y;
}

// Loads M0..M8 from r5 into f0..f8 in storage order (Mᵀ·v), or transposed
// into the coefficient places that give M·v.
void load_matrix(PPCContext* ctx, bool column_form) {
    uint32_t w[9];
    rd32_run(ctx, ctx->r[5], w, 9);
    float v[9];
#pragma GCC unroll 9
    for (uint32_t k = 0; k < 9; ++k) v[k] = f32_from_bits(w[k]);
    float* f = ctx->f;
    if (column_form) {
        static const uint8_t kColumn[9] = {0, 3, 6, 1, 4, 7, 2, 5, 8};
#pragma GCC unroll 9
        for (uint32_t k = 0; k < 9; ++k) f[kColumn[k]] = v[k];
    } else {
#pragma GCC unroll 9
        for (uint32_t k = 0; k < 9; ++k) f[k] = v[k];
    }
}

// The 3x3 entries' shared start: pointers lowered for update form, then the
// coefficients, r0 and CTR set, then the loop.
void matrix_vectors(PPCContext* ctx, bool column_form, uint32_t count) {
    ctx->r[3] -= 4;
    ctx->r[4] -= 4;
    load_matrix(ctx, column_form);
    ctx->r[0] = count;
    ctx->ctr = count;
    vector_loop(ctx);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Whole vectors at once where the host has the 256-bit instructions: the
// three coefficient columns of the product (f0..f2, f3..f5, f6..f8) taken
// from the nine words by one permutation each, and every output component
// rounded as one_vector rounds it (the product, then two fused steps, lane
// by lane). Returns false, with nothing changed, when a NaN comes out or an
// operand lies outside RAM; the caller then takes its own path. The words
// are moved straight from and to guest memory after the test rd32_run and
// wr32_run make for their fast path (all of it in RAM; no diagnostic
// watching, which the caller has checked): the same bytes, but through
// those helpers the words made a round trip through the stack, and the car
// simulation ran 8 to 12 percent slower.
const bool kHostVectors = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

__attribute__((target("avx2,fma"))) bool one_vector_whole(PPCContext* ctx, bool column_form) {
    uint8_t* const m = ctx->mem;
    const uint32_t mat = ctx->r[5], in = ctx->r[4], out = ctx->r[3];
    if (__builtin_expect(!m || static_cast<uint64_t>(mat) + 36 > M2_RAM_LIMIT || static_cast<uint64_t>(in) + 12 > M2_RAM_LIMIT ||
                             static_cast<uint64_t>(out) + 12 > M2_RAM_LIMIT,
                         0))
        return false;
    // Big-endian words to host order, within each word.
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                          4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i swap4 = _mm256_castsi256_si128(swap);
    const __m256 w = _mm256_castsi256_ps(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + mat)), swap));
    uint32_t w8;
    std::memcpy(&w8, m + mat + 32, 4);
    const __m128 last = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(w8))));
    // Lanes of w (words 0..7) for each column; the third column's last lane
    // is word 8, put in after.
    const __m256i a_idx = column_form ? _mm256_setr_epi32(0, 3, 6, 0, 0, 0, 0, 0) : _mm256_setr_epi32(0, 1, 2, 0, 0, 0, 0, 0);
    const __m256i b_idx = column_form ? _mm256_setr_epi32(1, 4, 7, 0, 0, 0, 0, 0) : _mm256_setr_epi32(3, 4, 5, 0, 0, 0, 0, 0);
    const __m256i c_idx = column_form ? _mm256_setr_epi32(2, 5, 0, 0, 0, 0, 0, 0) : _mm256_setr_epi32(6, 7, 0, 0, 0, 0, 0, 0);
    const __m128 a = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(w, a_idx));
    const __m128 b = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(w, b_idx));
    const __m128 c = _mm_insert_ps(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(w, c_idx)), last, 0x20);
    // The vector word by word: the caller has usually just stored it so, and
    // a wider load across two of those stores would wait for them to retire.
    uint32_t vx, vy, vz;
    std::memcpy(&vx, m + in, 4);
    std::memcpy(&vy, m + in + 4, 4);
    std::memcpy(&vz, m + in + 8, 4);
    const __m128i v = _mm_shuffle_epi8(
        _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(vx)), static_cast<int>(vy), 1),
                         static_cast<int>(vz), 2),
        swap4);
    const __m128 vf = _mm_castsi128_ps(v);
    const __m128 x = _mm_shuffle_ps(vf, vf, 0x00), y = _mm_shuffle_ps(vf, vf, 0x55), z = _mm_shuffle_ps(vf, vf, 0xaa);
    const __m128 o = _mm_fmadd_ps(c, z, _mm_fmadd_ps(b, y, _mm_mul_ps(x, a)));
    if (__builtin_expect((_mm_movemask_ps(_mm_cmpunord_ps(o, o)) & 7) != 0, 0)) return false;
    const __m128i ob = _mm_shuffle_epi8(_mm_castps_si128(o), swap4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(m + out), ob);
    const uint32_t oz = static_cast<uint32_t>(_mm_extract_epi32(ob, 2));
    std::memcpy(m + out + 8, &oz, 4);
    // f0..f13: the columns, the result, then z and y.
    float* f = ctx->f;
    _mm_storeu_ps(f, a);
    _mm_storeu_ps(f + 3, b);
    _mm_storeu_ps(f + 6, c);
    _mm_storeu_ps(f + 9, o);
    _mm_storel_pi(reinterpret_cast<__m64*>(f + 12), _mm_shuffle_ps(vf, vf, 0x06));
    ctx->r[0] = 1;
    ctx->ctr = 0;
    // The pointers stay apart: as a pair the compiler reloads r3 and r4 as
    // one double word just after the caller stored them one by one, and the
    // load stalls.
    uint32_t out_next = out + 8, in_next = in + 8;
    __asm__("" : "+r"(out_next), "+r"(in_next));
    ctx->r[3] = out_next;
    ctx->r[4] = in_next;
    return true;
}
#endif

// One vector through the 3x3 entries, as matrix_vectors(ctx, column_form, 1)
// leaves memory and registers, in one pass: the matrix and the vector each
// read as one run, the result written as one (the guest reads all twelve
// words before its first store, so an output over the input or the matrix
// reads the same). The products are rounded by the host's instruction and
// checked for a NaN once at the end (a NaN in any step reaches the result);
// a NaN result, a host without the instruction or a diagnostic watching
// guest memory takes the step-by-step loop, whose accesses the diagnostics
// see one by one with the registers of each step.
__attribute__((noinline)) void one_vector_scalar(PPCContext* ctx, bool column_form) {
    // The pointers are read one at a time where each is used: read together,
    // the compiler loads r3 and r4 as one double word just after the caller
    // stored them one by one, and the load stalls.
    uint32_t w[9], v[3];
    rd32_run(ctx, ctx->r[5], w, 9);
    const uint32_t in = ctx->r[4];
    rd32_run(ctx, in, v, 3);
    float c[9];
    if (column_form) {
        static const uint8_t kColumn[9] = {0, 3, 6, 1, 4, 7, 2, 5, 8};
#pragma GCC unroll 9
        for (uint32_t k = 0; k < 9; ++k) c[kColumn[k]] = f32_from_bits(w[k]);
    } else {
#pragma GCC unroll 9
        for (uint32_t k = 0; k < 9; ++k) c[k] = f32_from_bits(w[k]);
    }
    const float x = f32_from_bits(v[0]), y = f32_from_bits(v[1]), z = f32_from_bits(v[2]);
    const float ox = ppc_fma_rounded(c[6], z, ppc_fma_rounded(c[3], y, x * c[0]));
    const float oy = ppc_fma_rounded(c[7], z, ppc_fma_rounded(c[4], y, x * c[1]));
    const float oz = ppc_fma_rounded(c[8], z, ppc_fma_rounded(c[5], y, x * c[2]));
    if (__builtin_expect(ox != ox || oy != oy || oz != oz, 0)) return matrix_vectors(ctx, column_form, 1);
    const uint32_t out = ctx->r[3];
    const uint32_t o[3] = {bits_from_f32(ox), bits_from_f32(oy), bits_from_f32(oz)};
    wr32_run(ctx, out, o, 3);
    float* f = ctx->f;
#pragma GCC unroll 9
    for (uint32_t k = 0; k < 9; ++k) f[k] = c[k];
    f[9] = ox;
    f[10] = oy;
    f[11] = oz;
    f[12] = z;
    f[13] = y;
    ctx->r[0] = 1;
    ctx->ctr = 0;
    ctx->r[3] = out + 8;
    ctx->r[4] = in + 8;
}

// The entries' front, inline in each: the whole-vector path where it
// applies, else the one-pass scalar form, else (no fused instruction, or a
// diagnostic watching memory) the step-by-step loop.
__attribute__((always_inline)) inline void one_vector(PPCContext* ctx, bool column_form) {
    if (__builtin_expect(!m2_host_fma || m2_read_extras() || m2_write_extras(), 0))
        return matrix_vectors(ctx, column_form, 1);
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_expect(kHostVectors, 1) && one_vector_whole(ctx, column_form)) return;
#endif
    one_vector_scalar(ctx, column_form);
}

// The translation step (0x13d1d4): the point p read through r4 times the
// rotation in f0..f8, plus the translation of the matrix at r5, written
// through r3.
void translation_step(PPCContext* ctx) {
    float* f = ctx->f;
    const uint32_t m = ctx->r[5];
    const float tx = load_u(ctx, 4);
    f[12] = tx;
    f[9] = rd_f32(ctx, m + 36);
    f[10] = rd_f32(ctx, m + 40);
    f[11] = rd_f32(ctx, m + 44);
    f[9] = ppc_fma_single(f[0], tx, f[9]);
    f[10] = ppc_fma_single(f[1], tx, f[10]);
    f[11] = ppc_fma_single(f[2], tx, f[11]);
    f[12] = load_u(ctx, 4);
    f[0] = load_u(ctx, 4);
    const float ty = f[12], tz = f[0];
    f[9] = ppc_fma_single(f[3], ty, f[9]);
    f[10] = ppc_fma_single(f[4], ty, f[10]);
    f[11] = ppc_fma_single(f[5], ty, f[11]);
    f[9] = ppc_fma_single(f[6], tz, f[9]);
    f[10] = ppc_fma_single(f[7], tz, f[10]);
    f[11] = ppc_fma_single(f[8], tz, f[11]);
    store_u(ctx, 3, f[9]);
    store_u(ctx, 3, f[10]);
    store_u(ctx, 3, f[11]);
}

// ---- vector operations on a (f4..f6) and b (f7..f9) ---------------------------

void store_result(PPCContext* ctx) {
    const uint32_t out = ctx->r[3];
    wr_f32(ctx, out, ctx->f[1]);
    wr_f32(ctx, out + 4, ctx->f[2]);
    wr_f32(ctx, out + 8, ctx->f[3]);
}

void dot(PPCContext* ctx) {
    float* f = ctx->f;
    f[1] = ppc_fma_single(f[6], f[9], ppc_fma_single(f[5], f[8], f[7] * f[4]));
}

void cross_and_store(PPCContext* ctx) {
    float* f = ctx->f;
    const float x = ppc_fms_single(f[5], f[9], f[8] * f[6]);
    const float y = ppc_fms_single(f[6], f[7], f[9] * f[4]);
    const float z = ppc_fms_single(f[4], f[8], f[5] * f[7]);
    f[1] = x;
    f[2] = y;
    f[3] = z;
    store_result(ctx);
}

// 0x13d380: SO negates a; then the store.
void negate_tail(PPCContext* ctx) {
    float* f = ctx->f;
    if (ctx->cr & kCrSo) {
        f[1] = -f[4];
        f[2] = -f[5];
        f[3] = -f[6];
    }
    store_result(ctx);
}

// 0x13d370: EQ subtracts, then the negate tail.
void subtract_tail(PPCContext* ctx) {
    float* f = ctx->f;
    if (ctx->cr & kCrEq) {
        f[1] = f[4] - f[7];
        f[2] = f[5] - f[8];
        f[3] = f[6] - f[9];
    }
    negate_tail(ctx);
}

// The choice by CR field 7 once a and b are in place: LT picks the products
// (GT cross, else dot without a store); otherwise add, subtract and negate
// act in turn and the last one set wins.
void vector_operation(PPCContext* ctx) {
    float* f = ctx->f;
    const uint32_t cr7 = cr_field(ctx->cr, 7);
    if (cr7 & kCrLt) {
        if (cr7 & kCrGt)
            cross_and_store(ctx);
        else
            dot(ctx);
        return;
    }
    if (cr7 & kCrGt) {
        f[1] = f[7] + f[4];
        f[2] = f[8] + f[5];
        f[3] = f[9] + f[6];
    }
    subtract_tail(ctx);
}

void load_a(PPCContext* ctx) {
    const uint32_t a = ctx->r[4];
    for (uint32_t i = 0; i < 3; ++i) ctx->f[4 + i] = rd_f32(ctx, a + 4 * i);
}
void load_b(PPCContext* ctx) {
    const uint32_t b = ctx->r[5];
    for (uint32_t i = 0; i < 3; ++i) ctx->f[7 + i] = rd_f32(ctx, b + 4 * i);
}

// ---- four-point sums ------------------------------------------------------------

// The loop of 0x145220: weights f1..f4, points r7 apart, r5 added after the
// fourth point, outputs through r4 in update form. Registers in locals while
// it runs, as in the vector loop.
#if defined(__x86_64__) && defined(__GNUC__)
// One pass of the loop whole, where the host has the 256-bit instructions:
// the four points each as one vector (read word by word, as they were
// stored), the sums of all three components at once, each lane rounded as
// the loop rounds it (the product, then three fused steps). Leaves the last
// point and the sums in last, steps p and out as the pass does; returns
// false, with nothing changed, when a point or the outputs lie outside RAM
// or a NaN comes out, and the caller then takes the step-by-step pass.
// Guest memory is read and written straight, as in one_vector_whole.
__attribute__((target("avx2,fma"))) bool four_point_whole(uint8_t* m, uint32_t& p, uint32_t& out, uint32_t stride,
                                                          uint32_t row_step, const float (&w)[4], float (&last)[6]) {
    uint32_t at[4] = {p, p + stride, p + 2 * stride, p + 3 * stride};
    for (uint32_t a : at)
        if (static_cast<uint64_t>(a) + 12 > M2_RAM_LIMIT) return false;
    if (static_cast<uint64_t>(out) + 16 > M2_RAM_LIMIT) return false;
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m128 pt[4];
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t x, y, z;
        std::memcpy(&x, m + at[k], 4);
        std::memcpy(&y, m + at[k] + 4, 4);
        std::memcpy(&z, m + at[k] + 8, 4);
        const __m128i v = _mm_insert_epi32(
            _mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(x)), static_cast<int>(y), 1), static_cast<int>(z), 2);
        pt[k] = _mm_castsi128_ps(_mm_shuffle_epi8(v, swap));
    }
    __m128 sum = _mm_mul_ps(pt[0], _mm_set1_ps(w[0]));
    sum = _mm_fmadd_ps(pt[1], _mm_set1_ps(w[1]), sum);
    sum = _mm_fmadd_ps(pt[2], _mm_set1_ps(w[2]), sum);
    sum = _mm_fmadd_ps(pt[3], _mm_set1_ps(w[3]), sum);
    if (__builtin_expect((_mm_movemask_ps(_mm_cmpunord_ps(sum, sum)) & 7) != 0, 0)) return false;
    const __m128i be = _mm_shuffle_epi8(_mm_castps_si128(sum), swap);
    const uint32_t o[3] = {static_cast<uint32_t>(_mm_cvtsi128_si32(be)), static_cast<uint32_t>(_mm_extract_epi32(be, 1)),
                           static_cast<uint32_t>(_mm_extract_epi32(be, 2))};
    std::memcpy(m + out + 4, &o[0], 4);
    std::memcpy(m + out + 8, &o[1], 4);
    std::memcpy(m + out + 12, &o[2], 4);
    float lp[4], ls[4];
    _mm_storeu_ps(lp, pt[3]);
    _mm_storeu_ps(ls, sum);
    for (uint32_t k = 0; k < 3; ++k) {
        last[k] = lp[k];
        last[3 + k] = ls[k];
    }
    p = at[3] + row_step;
    out += 12;
    return true;
}
#endif

void four_point_loop(PPCContext* ctx) {
    const float w[4] = {ctx->f[1], ctx->f[2], ctx->f[3], ctx->f[4]};
    const uint32_t stride = ctx->r[7], row_step = ctx->r[5];
    uint32_t p = ctx->r[3], out = ctx->r[4], ctr = ctx->ctr;
    float px, py, pz;
#if defined(__x86_64__) && defined(__GNUC__)
    const bool whole = kHostVectors && m2_host_fma && ctx->mem && !m2_read_extras() && !m2_write_extras();
#endif
    // The k-th point of the four, then the pointer stepped past it.
    auto load_point = [&](uint32_t k) {
        px = rd_f32(ctx, p);
        py = rd_f32(ctx, p + 4);
        pz = rd_f32(ctx, p + 8);
        ctx->r[3] = p += k < 3 ? stride : row_step;
    };
    float sx, sy, sz;
    do {
#if defined(__x86_64__) && defined(__GNUC__)
        float last[6];
        if (whole && four_point_whole(ctx->mem, p, out, stride, row_step, w, last)) {
            ctx->r[3] = p;
            ctx->r[4] = out;
            px = last[0], py = last[1], pz = last[2];
            sx = last[3], sy = last[4], sz = last[5];
            continue;
        }
#endif
        load_point(0);
        sx = px * w[0];
        sy = py * w[0];
        sz = pz * w[0];
        for (uint32_t k = 1; k < 4; ++k) {
            load_point(k);
            sx = ppc_fma_single(px, w[k], sx);
            sy = ppc_fma_single(py, w[k], sy);
            sz = ppc_fma_single(pz, w[k], sz);
        }
        store_three_u(ctx, 4, out, sx, sy, sz);
    } while (--ctr != 0);
    ctx->ctr = 0;
    float* f = ctx->f;
    f[5] = px;
    f[6] = py;
    f[7] = pz;
    f[8] = sx;
    f[9] = sy;
    f[10] = sz;
}

void column_layout(PPCContext* ctx) {
    ctx->r[7] = 48;
    ctx->r[5] = static_cast<uint32_t>(-132);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// out = M·v for one vector.
uint64_t FN_gap_3d250__3d250(PPCContext* ctx) {
    one_vector(ctx, true);
    return 0;
}

// out = Mᵀ·v for one vector.
uint64_t FN_gap_3d288__3d288(PPCContext* ctx) {
    one_vector(ctx, false);
    return 0;
}

// Three consecutive vectors times Mᵀ (the rows of A·M for the rows of A).
uint64_t FN_gap_3d290__3d290(PPCContext* ctx) {
    matrix_vectors(ctx, false, 3);
    return 0;
}

// r0 consecutive vectors times Mᵀ; r0 is left as it was.
uint64_t FN_gap_3d294__3d294(PPCContext* ctx) {
    ctx->r[3] -= 4;
    ctx->r[4] -= 4;
    load_matrix(ctx, false);
    ctx->ctr = ctx->r[0];
    vector_loop(ctx);
    return 0;
}

// The vector loop alone.
uint64_t FN_gap_3d2c4__3d2c4(PPCContext* ctx) {
    vector_loop(ctx);
    return 0;
}

// C = A·B for affine matrices: A's rotation rows through B's rotation, then
// A's translation through B's rotation plus B's translation. C may be A or B.
uint64_t FN_gap_3d160__3d160(PPCContext* ctx) {
    ctx->r[0] = 3;
    ctx->ctr = 3;
    ctx->r[3] -= 4;
    ctx->r[4] -= 4;
    load_matrix(ctx, false);
    vector_loop(ctx);
    translation_step(ctx);
    return 0;
}

// The affine product's row loop and translation step, from the caller's set-up.
uint64_t FN_gap_3d194__3d194(PPCContext* ctx) {
    vector_loop(ctx);
    translation_step(ctx);
    return 0;
}

// The translation step alone.
uint64_t FN_gap_3d1d4__3d1d4(PPCContext* ctx) {
    translation_step(ctx);
    return 0;
}

// out = p·R + t; r0 and CTR stay as the caller left them. out may be p.
uint64_t FN_gap_3d220__3d220(PPCContext* ctx) {
    ctx->r[3] -= 4;
    ctx->r[4] -= 4;
    load_matrix(ctx, false);
    translation_step(ctx);
    return 0;
}

// Stores f1, f2, f3 at r3.
uint64_t FN_gap_3d308__3d308(PPCContext* ctx) {
    store_result(ctx);
    return 0;
}

// out = −a.
uint64_t FN_gap_3d318__3d318(PPCContext* ctx) {
    ctx->r[0] = 1;
    load_a(ctx);
    ctx->cr = with_cr_field(ctx->cr, 7, ctx->r[0]);
    vector_operation(ctx);
    return 0;
}

// The operation spelled by r0's low bits on a (r4) and b (r5).
uint64_t FN_gap_3d340__3d340(PPCContext* ctx) {
    load_a(ctx);
    load_b(ctx);
    ctx->cr = with_cr_field(ctx->cr, 7, ctx->r[0]);
    vector_operation(ctx);
    return 0;
}

// As 0x13d340 with b already in f7..f9.
uint64_t FN_gap_3d34c__3d34c(PPCContext* ctx) {
    load_a(ctx);
    ctx->cr = with_cr_field(ctx->cr, 7, ctx->r[0]);
    vector_operation(ctx);
    return 0;
}

uint64_t FN_gap_3d370__3d370(PPCContext* ctx) {
    subtract_tail(ctx);
    return 0;
}

uint64_t FN_gap_3d380__3d380(PPCContext* ctx) {
    negate_tail(ctx);
    return 0;
}

// GT: the stored cross product; else the dot product alone.
uint64_t FN_gap_3d394__3d394(PPCContext* ctx) {
    if (ctx->cr & kCrGt)
        cross_and_store(ctx);
    else
        dot(ctx);
    return 0;
}

uint64_t FN_gap_3d3b4__3d3b4(PPCContext* ctx) {
    dot(ctx);
    return 0;
}

// r5 four-point sums of the grid at r3 into r4, weights f1..f4; r6 = 0 takes
// the i-th points of four consecutive rows, any other r6 the four points of
// one row.
uint64_t FN_gap_45220__45220(PPCContext* ctx) {
    const uint32_t so = (ctx->xer >> 31) & 1u;
    ctx->cr = with_cr_field(ctx->cr, 7, (ctx->r[6] == 0 ? kCrEq : kCrGt) | so);
    ctx->r[4] -= 4;
    ctx->ctr = ctx->r[5];
    if (ctx->r[6] == 0) {
        column_layout(ctx);
    } else {
        ctx->r[7] = 12;
        ctx->r[5] = 12;
    }
    four_point_loop(ctx);
    return 0;
}

uint64_t FN_gap_4523c__4523c(PPCContext* ctx) {
    column_layout(ctx);
    four_point_loop(ctx);
    return 0;
}

uint64_t FN_gap_45244__45244(PPCContext* ctx) {
    four_point_loop(ctx);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_gap_3d160__3d160), GAME_ROW(FN_gap_3d194__3d194), GAME_ROW(FN_gap_3d1d4__3d1d4),
    GAME_ROW(FN_gap_3d220__3d220), GAME_ROW(FN_gap_3d250__3d250), GAME_ROW(FN_gap_3d288__3d288),
    GAME_ROW(FN_gap_3d290__3d290), GAME_ROW(FN_gap_3d294__3d294), GAME_ROW(FN_gap_3d2c4__3d2c4),
    GAME_ROW(FN_gap_3d308__3d308), GAME_ROW(FN_gap_3d318__3d318), GAME_ROW(FN_gap_3d340__3d340),
    GAME_ROW(FN_gap_3d34c__3d34c), GAME_ROW(FN_gap_3d370__3d370), GAME_ROW(FN_gap_3d380__3d380),
    GAME_ROW(FN_gap_3d394__3d394), GAME_ROW(FN_gap_3d3b4__3d3b4), GAME_ROW(FN_gap_45220__45220),
    GAME_ROW(FN_gap_4523c__4523c), GAME_ROW(FN_gap_45244__45244),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
