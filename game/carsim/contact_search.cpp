// One point's contact search over the quad mesh: set-up, restart at a node,
// the per-tick search (skip countdown, re-test of the last candidate, then
// a windowed scan that wraps around the node array) and the copy of a
// search state into another record.
#include "game/carsim/contact.h"

namespace tessel::game::carsim {
namespace {

// Passed as the last argument of both test calls in find_quad, so the re-test and the scan get the
// same allowance.
constexpr uint32_t kStepBudget = 5;

// Writes the centre coordinate into both u and v before the set-up call, the same order
// init_contacttyp uses.
void bind_at_centre(PPCContext* ctx, uint32_t mi, uint32_t node, uint32_t site) {
    const float c1 = G(kC1);
    wr_f32(ctx, mi + info::kU, c1);
    wr_f32(ctx, mi + info::kV, c1);
    routine(ctx, kSetupMeshInfo, site, {node, mi});
}

// The byte span of the node array shifted right by 5, which divides by the 32-byte node size: 320
// bytes give 10 nodes. Both array bounds must already be stored.
uint32_t all_nodes(PPCContext* ctx, uint32_t c) {
    return static_cast<uint32_t>(
        static_cast<int32_t>(rd32(ctx, c + contact::kQuadsEnd) - rd32(ctx, c + contact::kQuads)) >> 5);
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// init_contacttyp(C, quads, start, count, window, table, keep_normal, point,
// f1 accept, f2 largest, f3 tick; stack: velocity, axis, wheel frame, skip
// count, roughness).
uint64_t FN_init_contacttyp__432c4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], quads = ctx->r[4], start = ctx->r[5], count = ctx->r[6];
    const uint32_t window = ctx->r[7], table = ctx->r[8], keep = ctx->r[9], point = ctx->r[10];
    const float accept = ctx->f[1], largest = ctx->f[2], tick = ctx->f[3];
    // The five stack arguments are addressed from the caller's r1, so they must be read before
    // frame_enter moves it.
    const uint32_t params = ctx->r[1] + 8;
    uint32_t stack[5];
    for (uint32_t i = 0; i < 5; ++i) stack[i] = rd32(ctx, params + 4 * i);
    frame_enter(ctx, 32);
    // Zeroes the whole record, including the contact and candidate flags, so it has to precede
    // every field write below.
    kernel(ctx, physics::kMemSet, 0x432f4u, {c, 0, contact::kSize});
    wr32(ctx, c + contact::kSurfaceTable, table);
    wr32(ctx, c + contact::kKeepNormal, keep);
    wr32(ctx, c + contact::kSurfaceEntry, rd32(ctx, table + surface::kEntries));
    wr32(ctx, c + contact::kSurface, 0);
    // Without a mesh only the surface fields are set and both record pointers stay zero. find_quad
    // and restart_contact_search go through those pointers, so they need a contact that was given
    // a mesh.
    if (quads != 0) {
        const uint32_t a = c + contact::kInfoA, b = c + contact::kInfoB;
        wr32(ctx, c + contact::kWorkInfo, a);
        wr32(ctx, c + contact::kResultInfo, b);
        wr32(ctx, a + info::kQuad, start);
        wr32(ctx, b + info::kQuad, start);
        wr32(ctx, c + contact::kQuad, start);
        const float c1 = G(kC1);
        wr_f32(ctx, a + info::kU, c1);
        wr_f32(ctx, a + info::kV, c1);
        wr32(ctx, c + contact::kQuads, quads);
        wr32(ctx, c + contact::kQuadCount, count);
        // One past the last node, used as the exclusive bound for the wrap and the range check.
        wr32(ctx, c + contact::kQuadsEnd, quads + quad::kSize * count);
        wr32(ctx, c + contact::kScanQuad, start);
        wr32(ctx, c + contact::kScanWindow, window);
        wr32(ctx, c + contact::kPoint, point);
        wr32(ctx, c + contact::kVelocity, stack[0]);
        wr32(ctx, c + contact::kAxis, stack[1]);
        wr8(ctx, c + contact::kWheelFrame, static_cast<uint8_t>(stack[2]));
        wr8(ctx, c + contact::kSkipTicks, static_cast<uint8_t>(stack[3]));
        wr8(ctx, c + contact::kRough, static_cast<uint8_t>(stack[4]));
        // Converts the full signed word, while the skip field above keeps only its low byte. A
        // skip count of 0 makes the horizon 0.
        const float skips = guest_itof(ctx, static_cast<int32_t>(stack[3]), 0x433b8u);
        wr_f32(ctx, c + contact::kHorizon, (tick * skips) * G(kHorizonScale));
        // The first scan may cover the whole mesh, since no candidate is known yet; find_quad
        // later cuts this to the window.
        wr32(ctx, c + contact::kScanLeft, all_nodes(ctx, c));
        routine(ctx, kSetupMeshInfo, 0x433f0u, {start, a});
        wr_f32(ctx, c + contact::kAcceptDist2, accept * accept);
        wr_f32(ctx, c + contact::kMaxDist2, largest * largest);
        // The second record starts as a copy of the first, so it must follow the set-up call.
        copy_guest_words(ctx, b, a, info::kSize);
    }
    frame_leave(ctx, 32);
    return 0;
}

// restart_contact_search(C, N): both records bound to N at its centre
// (the first node when N is not one of the mesh's), contact cleared.
uint64_t FN_restart_contact_search__4344c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    uint32_t n = ctx->r[4];
    frame_enter(ctx, 16);
    // Lets the next scan reach every node. The scan position is not reset, which is harmless to
    // coverage because the scan wraps.
    wr32(ctx, c + contact::kScanLeft, all_nodes(ctx, c));
    const uint32_t quads = rd32(ctx, c + contact::kQuads);
    // N must lie in the half-open range from the first node to the end. When it does, the flag
    // makes the next find_quad test N before scanning; otherwise that call goes straight to the
    // scan.
    if (n != 0 && quads <= n && n < rd32(ctx, c + contact::kQuadsEnd)) {
        wr8(ctx, c + contact::kHaveCandidate, 1);
    } else {
        n = quads;
        wr8(ctx, c + contact::kHaveCandidate, 0);
    }
    const uint32_t work = rd32(ctx, c + contact::kWorkInfo), result = rd32(ctx, c + contact::kResultInfo);
    wr32(ctx, c + contact::kQuad, n);
    wr32(ctx, work + info::kQuad, n);
    wr32(ctx, result + info::kQuad, n);
    wr8(ctx, c + contact::kContact, 0);
    bind_at_centre(ctx, work, n, 0x434ecu);
    bind_at_centre(ctx, result, n, 0x43510u);
    frame_leave(ctx, 16);
    return 0;
}

// find_quad(C): 1 when the point touches the surface found under it.
uint64_t FN_find_quad__45064(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t r = rd32(ctx, c + contact::kResultInfo);
        const uint8_t skip = rd8(ctx, r + info::kSkip);
        // While the result record's countdown runs, the previous contact flag is returned without
        // testing. A count of 3 answers three calls this way and the fourth searches.
        if (skip != 0) {
            wr8(ctx, r + info::kSkip, skip - 1);
            return rd8(ctx, c + contact::kContact);
        }
        // Swaps the two record pointers without copying data: the last result becomes the work
        // record, and its quad is the one re-tested below.
        wr32(ctx, c + contact::kResultInfo, rd32(ctx, c + contact::kWorkInfo));
        wr32(ctx, c + contact::kWorkInfo, r);
        // Saved before the flag is cleared, because the re-test depends on what the previous
        // search left.
        const uint8_t had = rd8(ctx, c + contact::kHaveCandidate);
        wr8(ctx, c + contact::kHaveCandidate, 0);
        wr8(ctx, c + contact::kContact, 0);
        wr32(ctx, c + contact::kQuad, rd32(ctx, r + info::kQuad));
        if (had != 0 && routine(ctx, kTestQuad, 0x450e0u, {rd32(ctx, r + info::kQuad), c, kStepBudget}) != 0) {
            wr32(ctx, c + contact::kScanLeft, rd32(ctx, c + contact::kScanWindow));
            return 1;
        }
        uint32_t node = rd32(ctx, c + contact::kScanQuad);
        // Resumes at the stored node for at most kScanLeft nodes. The full test runs only on nodes
        // that pass the quick one.
        for (int32_t n = static_cast<int32_t>(rd32(ctx, c + contact::kScanLeft)); n > 0; --n) {
            if (routine(ctx, kQuickTestQuad, 0x45120u, {node, c}) != 0 &&
                routine(ctx, kTestQuad, 0x45134u, {node, c, kStepBudget}) != 0) {
                wr32(ctx, c + contact::kScanQuad, node);
                return 1;
            }
            node += quad::kSize;
            // Wraps to the first node: with 10 nodes, a start at 8 and a count of 4, the scan
            // visits 8, 9, 0 and 1.
            if (node >= rd32(ctx, c + contact::kQuadsEnd)) node = rd32(ctx, c + contact::kQuads);
        }
        // After a miss the next call continues where this one stopped, so a small window still
        // works its way round the mesh over successive searches.
        wr32(ctx, c + contact::kScanLeft, rd32(ctx, c + contact::kScanWindow));
        wr32(ctx, c + contact::kScanQuad, node);
        return 0;
    });
    return 0;
}

// copy_contact_data(A, B): A's search state into B's own records.
uint64_t FN_copy_contact_data__442c8(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4];
    // Goes through each contact's own pointers, since find_quad may have swapped them. B keeps its
    // pointers, scan position, limits and point.
    copy_guest_words(ctx, rd32(ctx, b + contact::kResultInfo), rd32(ctx, a + contact::kResultInfo), info::kSize);
    copy_guest_words(ctx, rd32(ctx, b + contact::kWorkInfo), rd32(ctx, a + contact::kWorkInfo), info::kSize);
    wr32(ctx, b + contact::kQuad, rd32(ctx, a + contact::kQuad));
    wr8(ctx, b + contact::kHaveCandidate, rd8(ctx, a + contact::kHaveCandidate));
    wr8(ctx, b + contact::kContact, rd8(ctx, a + contact::kContact));
    return 0;
}

}  // extern "C"

namespace {
// One row for each guest routine defined above; the number in a name is the routine's text offset.
const NamedRow kRows[] = {
    GAME_ROW(FN_init_contacttyp__432c4),
    GAME_ROW(FN_restart_contact_search__4344c),
    GAME_ROW(FN_find_quad__45064),
    GAME_ROW(FN_copy_contact_data__442c8),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
