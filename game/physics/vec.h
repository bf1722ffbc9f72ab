// The vector and word-copy steps every part of the car simulation shares:
// the rigid bodies, the full-model car, the contact search and the world.
// Guest vectors are three big-endian floats; the products follow the
// guest's own rounding order, so a unit takes them from here, never a
// copy of its own.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::physics {

// A guest vector of three floats.
struct Vec3 {
    float x, y, z;
};
// Each vector is one run of three words (one test of the memory fast path).
__attribute__((always_inline)) inline Vec3 rd_vec(PPCContext* ctx, uint32_t ea) {
    uint32_t w[3];
    rd32_run(ctx, ea, w, 3);
    return {f32_from_bits(w[0]), f32_from_bits(w[1]), f32_from_bits(w[2])};
}
__attribute__((always_inline)) inline void wr_vec(PPCContext* ctx, uint32_t ea, Vec3 v) {
    const uint32_t w[3] = {bits_from_f32(v.x), bits_from_f32(v.y), bits_from_f32(v.z)};
    wr32_run(ctx, ea, w, 3);
}
// Adds v into (or takes it from) the accumulator at ea, x then y then z.
__attribute__((always_inline)) inline void add_vec(PPCContext* ctx, uint32_t ea, Vec3 v) {
    wr_f32(ctx, ea, rd_f32(ctx, ea) + v.x);
    wr_f32(ctx, ea + 4, rd_f32(ctx, ea + 4) + v.y);
    wr_f32(ctx, ea + 8, rd_f32(ctx, ea + 8) + v.z);
}
__attribute__((always_inline)) inline void sub_vec(PPCContext* ctx, uint32_t ea, Vec3 v) {
    wr_f32(ctx, ea, rd_f32(ctx, ea) - v.x);
    wr_f32(ctx, ea + 4, rd_f32(ctx, ea + 4) - v.y);
    wr_f32(ctx, ea + 8, rd_f32(ctx, ea + 8) - v.z);
}
// Scales the vector at ea by s in place.
inline void scale_vec(PPCContext* ctx, uint32_t ea, float s) {
    const Vec3 v = rd_vec(ctx, ea);
    wr_vec(ctx, ea, {v.x * s, v.y * s, v.z * s});
}

// Stores v into count floats from ea up, lowest first.
inline void fill_f32(PPCContext* ctx, uint32_t ea, uint32_t count, float v) {
    for (uint32_t i = 0; i < count; ++i) wr_f32(ctx, ea + 4 * i, v);
}

// The guest's rounding rules for vector products. In a·b − c·d the product
// c·d is rounded first and a·b is fused with its negation; a dot product
// rounds the y product first, then adds the x and the z products fused.
__attribute__((always_inline)) inline float fused_diff(float a, float b, float c, float d) {
    return ppc_fma_single(a, b, -(c * d));
}
__attribute__((always_inline)) inline Vec3 cross(Vec3 a, Vec3 b) {
    return {fused_diff(a.y, b.z, a.z, b.y), fused_diff(a.z, b.x, a.x, b.z), fused_diff(a.x, b.y, a.y, b.x)};
}
inline float dot(Vec3 a, Vec3 b) { return ppc_fma_single(a.z, b.z, ppc_fma_single(a.x, b.x, a.y * b.y)); }
// The guest's fneg: the sign bit flipped, so a zero becomes -0 and a NaN
// keeps its payload.
inline uint32_t negated(uint32_t bits) { return bits ^ 0x80000000u; }
inline Vec3 negated(Vec3 v) {
    auto flip = [](float f) { return f32_from_bits(negated(bits_from_f32(f))); };
    return {flip(v.x), flip(v.y), flip(v.z)};
}
// Component-wise steps, each component rounded once.
inline Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 mul(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }

}  // namespace tessel::game::physics
