// Model groups and draw lists: linking one level of detail of a group onto
// a draw list, finding a group by type, pushing an object onto a world
// list, the model system's allocator and matrix helpers, and the routines
// that do nothing.
//
// A level with no pods (or a group with no levels) links nothing: the
// loaded data never holds one, and linking its "first pod" would chain an
// address that is no pod into the frame's draw list.
#include "game/scene/scene.h"
#include "game/shell/shell.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 32;
constexpr uint32_t kNewMatrixName = 0x124f06u;  // MS_NewMatrix's name string

// Links the pods of one level of group g to the front of the list headed
// at head, in array order; returns how many were linked.
uint32_t link_level(PPCContext* ctx, uint32_t g, uint32_t level, uint32_t head) {
    const uint32_t levels = rd32(ctx, g + kLodCount);
    if (levels == 0) return 0;
    if (level >= levels) level = levels - 1;
    const uint32_t count = rd32(ctx, g + lod(level) + kPodCount);
    const uint32_t first = rd32(ctx, g + lod(level) + kPods);
    if (count == 0) return 0;
    for (uint32_t k = 0; k + 1 < count; ++k) {
        const uint32_t pod = first + kPodSize * k;
        wr32(ctx, pod + kPodNext, pod + kPodSize);
    }
    wr32(ctx, first + kPodSize * (count - 1) + kPodNext, rd32(ctx, head));
    wr32(ctx, head, first);
    return count;
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_addgroup(r3 group or 0, r4 level, r5 address of a draw-list head):
// r3 = the number of pods linked. A level past the last is the last.
uint64_t FN_MS_addgroup__23888(PPCContext* ctx) {
    const uint32_t g = ctx->r[3];
    ctx->r[3] = g == 0 ? 0 : link_level(ctx, g, ctx->r[4], ctx->r[5]);
    return 0;
}

// M_FindFirstPodOfType(r3 first object or 0, r4 type): r3 = the level-0
// pods word of the first object whose low 6 type bits match, else 0.
uint64_t FN_M_FindFirstPodOfType__24d0c(PPCContext* ctx) {
    const uint32_t type = ctx->r[4];
    uint32_t result = 0;
    for (uint32_t o = ctx->r[3]; o != 0; o = rd32(ctx, o + kNext)) {
        if ((rd32(ctx, o + kTypeFlags) & kTypeMask) == type) {
            result = rd32(ctx, o + lod(0) + kPods);
            break;
        }
    }
    ctx->r[3] = result;
    return 0;
}

// MS_AddBBoxToWorld(r3 head word address, r4 object, r5 type word): the
// object goes first on the list with exactly that type word.
uint64_t FN_MS_AddBBoxToWorld__2573c(PPCContext* ctx) {
    const uint32_t head = ctx->r[3], o = ctx->r[4];
    const uint32_t old = rd32(ctx, head);
    wr32(ctx, o + kTypeFlags, ctx->r[5]);
    wr32(ctx, o + kNext, old);
    wr32(ctx, head, o);
    return 0;
}

// MS_MyAlloc(r3 bytes, r4 unused): a zero-filled block of the current zone.
uint64_t FN_MS_MyAlloc__23a40(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    call(ctx, shell::kMemAlloc, 0x23a50u);
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_MS_MyAlloc_carsim__24dc8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    call(ctx, kMsMyAlloc, 0x24dd4u);
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_NewMatrix(): a new 48-byte matrix equal to g_matrix_template.
uint64_t FN_MS_NewMatrix__23b6c(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t saved = rd32(ctx, kAllocName);
        wr32(ctx, kAllocName, kNewMatrixName);
        const uint32_t m = routine(ctx, kMsMyAlloc, 0x23b8cu, {kMatrixSize, 0});
        kernel(ctx, kMemMove, 0x23ba0u, {m, kMatrixTemplate, kMatrixSize});
        wr32(ctx, kAllocName, saved);
        return m;
    });
    return 0;
}

// MS_IsIdentity(r3 matrix): 1 when its twelve floats equal those of
// g_reference_matrix (by value: a NaN equals nothing), else 0.
uint64_t FN_MS_IsIdentity__25890(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    in_frame(ctx, 64, [&](uint32_t frame) {
        const uint32_t copy = frame + 8;
        for (uint32_t k = 0; k < 12; ++k) wr32(ctx, copy + 4 * k, rd32(ctx, kReferenceMatrix + 4 * k));
        for (uint32_t k = 0; k < 12; ++k)
            if (!(rd_f32(ctx, copy + 4 * k) == rd_f32(ctx, m + 4 * k))) return 0u;
        return 1u;
    });
    return 0;
}

uint64_t FN_MS_MyFreeList__24de8(PPCContext*) { return 0; }
uint64_t FN_MS_MyFree_carsim__24df4(PPCContext*) { return 0; }
uint64_t FN_MS_BuildAreas__25c48(PPCContext*) { return 0; }

uint64_t FN_MS_ParseFile__25c4c(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_addgroup__23888),        GAME_ROW(FN_M_FindFirstPodOfType__24d0c),
    GAME_ROW(FN_MS_AddBBoxToWorld__2573c),  GAME_ROW(FN_MS_MyAlloc__23a40),
    GAME_ROW(FN_MS_MyAlloc_carsim__24dc8),  GAME_ROW(FN_MS_NewMatrix__23b6c),
    GAME_ROW(FN_MS_IsIdentity__25890),      GAME_ROW(FN_MS_MyFreeList__24de8),
    GAME_ROW(FN_MS_MyFree_carsim__24df4),   GAME_ROW(FN_MS_BuildAreas__25c48),
    GAME_ROW(FN_MS_ParseFile__25c4c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
