// The lit and pre-lit draw pairs: the draw routines (one per member, with
// their second entries and flush tails) and the light-return routines that
// store each pair's colours, add the shared-vertex copies and walk the
// pod's reference stream into vertex instructions. One parameterised body
// serves every member; a member is a row of addresses and sizes.
#pragma once

#include <array>
#include <cstdint>

#include "game/game.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_registry.h"
#include "runtime/ppc_context.h"

namespace tessel::game::merc {

// What a vertex carries beyond x, y, the four colour words and w.
enum class Extra : uint8_t {
    kNone,    // 7-word vertices
    kStream,  // u x w, v x w from the texture-coordinate stream
    kEnv,     // s, t from the records, scaled at emission, seam correction
    kTrans,   // the scaled trans term and the floor word (+36)
};

// Resume points (text offsets) of a light return's list checks: after a
// texture block, after a triangle write in each of the twelve walker
// states (restart and in-step per slot order), after the clipper.
struct FlushSites {
    uint32_t texture;
    std::array<uint32_t, 12> strip;
    uint32_t clipper;
};

// The twelve strip sites of the members whose walker states lie at the
// same distances from the first.
constexpr FlushSites strip_sites(uint32_t texture, uint32_t first, uint32_t clipper) {
    constexpr uint32_t kStep[12] = {0x0, 0x24, 0x64, 0x88, 0xc8, 0xec, 0x12c, 0x150, 0x190, 0x1b4, 0x1f4, 0x218};
    FlushSites s{texture, {}, clipper};
    for (uint32_t i = 0; i < 12; ++i) s.strip[i] = first + kStep[i];
    return s;
}

struct LitMember {
    uint32_t second_entry;  // the draw routine's pair pass (loop head)
    uint32_t flush_tail;
    uint32_t stride;        // record size: 44, 48 (trans) or 52 (env)
    Extra extra;
    bool w_factor;          // w (and the texture words) times MercContext +1528
    bool clamp;             // colours limited to the ceiling (pre-lit colours are stored as they are)
    // The pre-lit clipper's rules: a cut on a screen bound gets a fresh
    // screen clip code (its other bits join the planes still to clip), and
    // a zero-area first winding test fails like a back face.
    bool cut_codes;
    FlushSites sites;
    bool textured() const { return extra != Extra::kNone; }  // 9-word vertices
};

constexpr FlushSites kSitesPreLitTex = strip_sites(0x5a880, 0x5a910, 0x5ac24);
constexpr uint32_t kDynFromPreLit = 0x4fb4;  // a dynamically lit return's code lies this far below its pre-lit partner's
constexpr FlushSites kSitesDynLitTex = strip_sites(0x5a880 - kDynFromPreLit, 0x5a910 - kDynFromPreLit, 0x5ac24 - kDynFromPreLit);
constexpr FlushSites kSitesDynLitEnv{0x548f0,
                                     {0x54974, 0x549a4, 0x549e8, 0x54a18, 0x54a5c, 0x54a8c, 0x54ad0, 0x54b00, 0x54b44,
                                      0x54b74, 0x54bb8, 0x54be8},
                                     0x54ccc};

constexpr LitMember kLitDynLit{0x153590, 0x1540e8, 44, Extra::kNone, false, true, false,
                               strip_sites(0, 0x538fc, 0x53be0)};
constexpr LitMember kLitDynLitEnv{0x154590, 0x1553d0, 52, Extra::kEnv, false, true, false, kSitesDynLitEnv};
constexpr LitMember kLitDynLitTex{0x155590, 0x156268, 44, Extra::kStream, false, true, false, kSitesDynLitTex};
constexpr LitMember kLitDynLitTexOffset{0x156590, 0x157288, 44, Extra::kStream, true, true, false,
                                        strip_sites(0x568cc, 0x5695c, 0x56c70)};
// The translucent and offset lit returns run the pre-lit code after their
// colour clamp.
constexpr LitMember kLitDynLitTrans{0x157590, 0x1581c4, 48, Extra::kTrans, false, true, true,
                                    strip_sites(0, 0x5792c, 0x57c28)};
constexpr LitMember kLitDynLitOffset{0x158590, 0x159108, 44, Extra::kNone, true, true, true,
                                     strip_sites(0, 0x588fc, 0x58be0)};

// The pre-lit light returns: their pair step stores the baked colours
// unlimited and branches to the pre-lit draw entry's loop head.
constexpr LitMember kPreLit{0x15958c, 0x15a09c, 44, Extra::kNone, false, false, true, strip_sites(0, 0x598b0, 0x59b94)};
constexpr LitMember kPreLitTex{0x15a58c, 0x15b21c, 44, Extra::kStream, false, false, true, kSitesPreLitTex};
constexpr LitMember kPreLitTexOffset{0x15b58c, 0x15c23c, 44, Extra::kStream, true, false, true,
                                     strip_sites(0x5b880, 0x5b910, 0x5bc24)};
constexpr LitMember kPreLitTrans{0x15c58c, 0x15d178, 48, Extra::kTrans, false, false, true,
                                 strip_sites(0, 0x5c8e0, 0x5cbdc)};
constexpr LitMember kPreLitOffset{0x15d58c, 0x15e0bc, 44, Extra::kNone, true, false, true,
                                  strip_sites(0, 0x5d8b0, 0x5db94)};

// One vertex of a pair pass: the pre-divide X, Y, Z (the pod's matrix m,
// row-vector convention with the translation in m[9..11], fused steps), w
// from the reciprocal square root of Z^2 + eps and one refinement step
// with c, and the screen position snapped with K.
struct PassVertex {
    float x, y, z, w, sx, sy;
};
inline PassVertex pass_vertex(const float m[12], float eps, float c, float k, float x, float y, float z) {
    PassVertex v;
    v.z = ppc_fma_single(z, m[8], ppc_fma_single(y, m[5], ppc_fma_single(x, m[2], m[11])));
    v.x = ppc_fma_single(z, m[6], ppc_fma_single(y, m[3], ppc_fma_single(x, m[0], m[9])));
    v.y = ppc_fma_single(z, m[7], ppc_fma_single(y, m[4], ppc_fma_single(x, m[1], m[10])));
    const float r = ppc_rsqrte(ppc_fma_single(v.z, v.z, eps));
    v.w = ppc_fnms_single(v.z, r, c) * r;
    v.sx = ppc_fma_single(v.x, v.w, k) - k;
    v.sy = ppc_fma_single(v.y, v.w, k) - k;
    return v;
}

// The clip code of a pass vertex from the five strict comparisons, left in
// condition-register fields 0..4 (near in cr4), masked with 0x44444000.
uint32_t pass_clip_code(PPCContext* ctx, uint32_t mc, float xs, float ys, float z);

// The first entry's pair count (CTR), lowered to the pairs whose records
// of `stride` bytes fit in the pod loop's vertex buffer (r9, room for the
// MercContext's capacity of 52-byte records): the rest of a longer pod is
// dropped with a report, as the shared-vertex copies drop theirs. Sets CTR
// and r21; returns the pairs to draw.
uint32_t pairs_in_buffer(PPCContext* ctx, uint32_t stride, uint32_t pod);

// The draw routine's first entry and its pair pass (second entry).
void lit_first_entry(PPCContext* ctx, const LitMember& m);
void lit_pair_pass(PPCContext* ctx, const LitMember& m);
// The light-return routine of a member: the pair step, then (after the
// last pair) the shared-vertex copies and the walk.
void lit_light_return(PPCContext* ctx, const LitMember& m);

// The work of the pair pass up to its branch into the chain; returns the
// address it branches to (r12).
uint32_t lit_pass_step(PPCContext* ctx, const LitMember& m);
// The work of the light return; returns the second entry it branches to
// while pairs remain, 0 when the pod is done (LR then holds the pod loop's
// return point and the routine returns).
uint32_t lit_return_step(PPCContext* ctx, const LitMember& m);
// The member whose light-return routine is the translated function fn
// (null for any other function).
const LitMember* lit_return_member(RecompFn fn);
// Carries out the branch to target and those that follow it, as the tail
// transfers would, in this host frame: a pair pass, the light routines of
// this library and a dynamically lit light return run one after the other
// without a transfer each; any other target is left to the runtime's tail
// call.
void run_pairs(PPCContext* ctx, uint32_t target);

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kDrawPreLit = kTextBase + 0x59568u;
constexpr uint32_t kLightReturnPreLit = kTextBase + 0x59734u;

}  // namespace tessel::game::merc
