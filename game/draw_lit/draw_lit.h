// The dynamically lit draw pairs: the draw routines (one per member, with
// their second entries and flush tails) and the light-return routines that
// store each pair's colours, add the shared-vertex copies and walk the
// pod's reference stream into vertex instructions. One parameterised body
// serves every member; a member is a row of addresses and sizes.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

namespace tessel::game::merc {

struct LitMember {
    uint32_t second_entry;  // the draw routine's pair pass
    uint32_t flush_tail;
    uint32_t stride;        // MercDrawVertex record size
    bool textured;          // texture-coordinate stream, 9-word vertices
    bool w_factor;          // w (and the texture words) times MercContext +1528
    bool trans;             // the fifth accumulator (f2/f4)
    bool env;               // environment s, t in the records, seam correction
    uint32_t site;          // call site of the walk's flush calls (text offset)
    bool clamp = true;      // colours limited to the ceiling (the pre-lit family stores them as they are)
};

constexpr LitMember kLitDynLit{0x153590, 0x1540e8, 44, false, false, false, false, 0x53bd4};
constexpr LitMember kLitDynLitEnv{0x154590, 0x1553d0, 52, true, false, false, true, 0x54cc8};
constexpr LitMember kLitDynLitTex{0x155590, 0x156268, 44, true, false, false, false, 0x55c64};
constexpr LitMember kLitDynLitTexOffset{0x156590, 0x157288, 44, true, true, false, false, 0x56c64};
constexpr LitMember kLitDynLitTrans{0x157590, 0x1581c4, 48, true, false, true, false, 0x57c64};
constexpr LitMember kLitDynLitOffset{0x158590, 0x159108, 44, false, true, false, false, 0x58bd4};

// The pre-lit light returns, on the same body: their pair step stores the
// baked colours unlimited and branches to the pre-lit draw entry's loop head.
constexpr LitMember kPreLit{0x15958c, 0x15a09c, 44, false, false, false, false, 0x59bd4, false};
constexpr LitMember kPreLitTex{0x15a58c, 0x15b21c, 44, true, false, false, false, 0x5ac20, false};

// The draw routine's first entry and its pair pass (second entry).
void lit_first_entry(PPCContext* ctx, const LitMember& m);
void lit_pair_pass(PPCContext* ctx, const LitMember& m);
// The light-return routine of a member: the pair step, then (after the
// last pair) the shared-vertex copies and the walk.
void lit_light_return(PPCContext* ctx, const LitMember& m);

}  // namespace tessel::game::merc
