// The per-frame world render: one view of the race world into the GState's
// current list. The main view clears, sets its camera, finds the camera's
// track area, builds the background list and scans the track objects and
// cars; the mirror view scans the cars only and reuses the main view's
// background list. Then the lists, effects, cones, skid marks and volume
// pods are drawn in a fixed order, and the main view's shadow volumes.
//
// Each block of register words is reserved in the list before it is
// written.
#include "game/camera/camera_fx.h"
#include "game/draw3d/merc.h"
#include "game/gstate/gstate.h"
#include "game/scene/scene.h"

namespace tessel::game::scene {
namespace {

// Scans come first and draws second: the draw helpers read list heads from guest memory when
// called and add the returned counts to shared statistics words. FN_MS_FindClosestArea gives the
// main view its area, which is stored in the globals as the start of the next search. Register
// state and depth offset carry over from one draw to the next, so both the order and the restores
// matter. A main view call must come before a mirror call, which draws the background list it
// left.
constexpr uint32_t kFrame = 64;

// Draw-list heads.
constexpr uint32_t kBackgroundList = 0x1876a4u;
constexpr uint32_t kKind1 = 0x187698u, kCars = 0x18769cu, kKind3 = 0x1876b0u, kKind4 = 0x1876b4u,
                   kKind5 = 0x1876b8u, kGhostCars = 0x1876bcu, kKind7 = 0x1876acu, kKind8 = 0x1876c0u;

// Draw statistics.
constexpr uint32_t kStatDrawn = 0x187570u, kStatLow = 0x187574u, kStatHigh = 0x187578u, kStatLinked = 0x18757cu,
                   kStatScanned = 0x187580u;

constexpr uint32_t kFineOffset1 = 0x124e64u, kFineOffset2 = 0x124e68u;
constexpr uint32_t kAreaCount = 128, kAreaSize = 12, kAreaSearch = 5;


// The count argument is evaluated before the word is read, so whatever a routine itself adds to
// the same word while producing the count is kept.
void add_stat(PPCContext* ctx, uint32_t word, uint32_t n) { wr32(ctx, word, rd32(ctx, word) + n); }

// The reservation is sized from the word list itself, so the two cannot disagree: the eight words
// of opaque_state reserve eight.
void words(PPCContext* ctx, uint32_t gs, std::initializer_list<uint32_t> ws, uint32_t site) {
    routine(ctx, kGsReserve, site, {gs, static_cast<uint32_t>(ws.size())});
    append(ctx, gs, ws);
}

// The register state of the opaque passes.
void opaque_state(PPCContext* ctx, uint32_t gs, uint32_t site) {
    words(ctx, gs, {0x10000014u, 0x20u, 0x10008040u, 7u, 0x10009808u, 0x60u, 0x10009008u, 0x600u}, site);
}

float world_height(PPCContext* ctx) {
    return rd_f32(ctx, kMsGlobals + ms::kMainHeight) * rd_f32(ctx, kMsGlobals + ms::kWorldHeightScale);
}

// ShowWorld runs pass 0 first, then pass 2 for track objects and pass 3 for cars, and pass 1 last;
// passes 0 and 1 get no list.
uint32_t scan(PPCContext* ctx, uint32_t view, uint32_t list, uint32_t mc, uint32_t pass, uint32_t site) {
    return routine(ctx, kMsScanList, site, {view, list, mc, pass});
}

uint32_t simple(PPCContext* ctx, uint32_t mc, uint32_t head, uint32_t site) {
    const uint32_t n = routine(ctx, kMsRenderListSimple, site, {mc, rd32(ctx, head)});
    add_stat(ctx, kStatDrawn, n);
    return n;
}

// Threads an effect list's pods into one sorted list (its last link
// cleared); returns the first pod.
uint32_t thread_effects(PPCContext* ctx, uint32_t list, uint32_t frame, uint32_t site) {
    // Two words of the caller's guest frame receive the chain's ends. They are zeroed first, so an
    // effect list that links nothing yields 0 and the callers skip the draw.
    const uint32_t first = frame + 8, last = frame + 12;
    wr32(ctx, first, 0);
    wr32(ctx, last, 0);
    add_stat(ctx, kStatLinked, routine(ctx, kEfThreadSmoke, site, {first, last, list}));
    if (rd32(ctx, last) != 0) wr32(ctx, rd32(ctx, last) + kPodNext, 0);
    return rd32(ctx, first);
}

void draw(PPCContext* ctx, uint32_t first, uint32_t mc, uint32_t site) {
    add_stat(ctx, kStatDrawn, routine(ctx, game::merc::kMDraw, site, {first, mc}));
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_FindClosestArea(r3 previous entry or 0, f1 x, f2 z): r3 = the nearest
// area entry; with a previous one only the five around it are searched.
uint64_t FN_MS_FindClosestArea__21694(PPCContext* ctx) {
    const uint32_t prev = ctx->r[3];
    const float x = ctx->f[1], z = ctx->f[2];
    const uint32_t table = rd32(ctx, track_data(ctx) + track::kDrawAreas);
    uint32_t index = 0, count = kAreaCount;
    if (prev != 0) {
        // Starts two entries before the previous one; adding the table size keeps the unsigned
        // index from going below zero. Entry 0 gives 126, so entries 126, 127, 0, 1 and 2 are
        // searched.
        index = static_cast<uint32_t>(static_cast<int32_t>(prev - table) / static_cast<int32_t>(kAreaSize)) +
                kAreaCount - 2;
        // The result can move at most two entries per call, so after a larger camera jump only a
        // previous entry of 0 finds the nearest area at once.
        count = kAreaSearch;
    }
    uint32_t best = 0;
    float best_d = 0;
    for (uint32_t i = 0; i < count; ++i, ++index) {
        const uint32_t entry = table + (index % kAreaCount) * kAreaSize;
        const float dx = rd_f32(ctx, entry + 0) - x, dz = rd_f32(ctx, entry + 8) - z;
        // The squared distance in the ground plane is enough for comparing, so no root is taken:
        // offsets 3 and 4 give 25. The entry's word at offset 4 is not used.
        const float d = ppc_fma_single(dx, dx, dz * dz);
        // The first candidate is taken unconditionally, which makes the starting value of best_d
        // irrelevant; on a tie the earlier candidate stays.
        if (i == 0 || d < best_d) {
            best = entry;
            best_d = d;
        }
    }
    ctx->r[3] = best;
    return 0;
}

// MS_ShowWorld(r3 GState, r4 view: 0 main, other the mirror).
uint64_t FN_MS_ShowWorld__22764(PPCContext* ctx) {
    // Copied out at once because the calls below reuse r3 and r4 for their own arguments.
    const uint32_t gs = ctx->r[3], view = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t mc = merc_context(ctx), t = track_data(ctx);
        const uint32_t cam = rd32(ctx, kCameraMatrixWord);
        const bool fog = (rd32(ctx, t + track::kFlags) & track::kFogOn) != 0;

        // The group follows the camera in x and z, so driving never brings the background nearer;
        // its height is left alone. The words are copied raw, without a float conversion.
        const uint32_t background = rd32(ctx, kMsGlobals + ms::kBackgroundGroup);
        if (background != 0) {
            const uint32_t m = rd32(ctx, background + kGroupMatrix);
            wr32(ctx, m + kMatrixX, rd32(ctx, cam + kMatrixX));
            wr32(ctx, m + kMatrixZ, rd32(ctx, cam + kMatrixZ));
        }
        // Fog alone picks the kind of clear, so a mirror call passes through one of these two
        // branches as well.
        if (fog) {
            opaque_state(ctx, gs, 0x227b4u);
            const uint32_t light = rd32(ctx, t + track::kAtmosphere);
            ctx->f[1] = rd_f32(ctx, light + 60);
            ctx->f[2] = rd_f32(ctx, light + 64);
            ctx->f[3] = rd_f32(ctx, light + 68);
            ctx->f[4] = G(kSceneZero);
            // The row count is truncated toward zero: a height of 240 with a scale of 0.66 gives
            // 158 rows.
            const uint32_t rows = static_cast<uint32_t>(ppc_fctiwz(world_height(ctx)));
            routine(ctx, kClearFrameBufferPartial, 0x22820u, {gs, 1, 1, rows});
        } else {
            routine(ctx, kGsClearFBZ, 0x22838u, {gs, 0, 1});
        }
        scan(ctx, 0, 0, 0, 0, 0x22850u);

        if (view != 0) {
            wr_f32(ctx, mc + merc::kWidth, rd_f32(ctx, kMsGlobals + ms::kMirrorWidth));
            wr_f32(ctx, mc + merc::kHeight, rd_f32(ctx, kMsGlobals + ms::kMirrorHeight));
            routine(ctx, game::merc::kMSetCamera, 0x22888u,
                    {mc, rd32(ctx, kMsGlobals + ms::kMirrorCameraMatrix), rd32(ctx, kMsGlobals + ms::kMirrorProjection)});
            scan(ctx, view, kMsGlobals + ms::kCarObjects, mc, 3, 0x228a0u);
        } else {
            wr_f32(ctx, mc + merc::kWidth, rd_f32(ctx, kMsGlobals + ms::kMainWidth));
            wr_f32(ctx, mc + merc::kHeight, rd_f32(ctx, kMsGlobals + ms::kMainHeight));
            routine(ctx, game::merc::kMSetCamera, 0x228d0u, {mc, cam, rd32(ctx, kMsGlobals + ms::kMainProjection)});
            // The previous area goes in as the search hint; 0 makes the search cover the whole
            // table.
            ctx->r[3] = rd32(ctx, kMsGlobals + ms::kCameraArea);
            ctx->f[1] = rd_f32(ctx, cam + kMatrixX);
            ctx->f[2] = rd_f32(ctx, cam + kMatrixZ);
            call(ctx, kMsFindClosestArea, 0x228f0u);
            const uint32_t area = ctx->r[3];
            wr32(ctx, kMsGlobals + ms::kCameraArea, area);
            const int32_t i =
                static_cast<int32_t>(area - rd32(ctx, t + track::kDrawAreas)) / static_cast<int32_t>(kAreaSize);
            // Areas are packed sixteen to a word with two bits each. Area 37 is in word 2, slot 5,
            // so the camera mode is shifted left by 10; a mode above 3 would spill into the next
            // area's bits.
            wr32(ctx, kMsGlobals + ms::kAreaWord, static_cast<uint32_t>(i >> 4));
            wr32(ctx, kMsGlobals + ms::kAreaMask,
                 ppc_slw(rd32(ctx, kMsGlobals + ms::kCameraMode), static_cast<uint32_t>(i & 15) * 2));
            // Cleared even in fog, when nothing is added, so that neither this view nor a
            // following mirror view draws an old list.
            wr32(ctx, kBackgroundList, 0);
            if (!fog) {
                const uint32_t list = rd32(ctx, kMsGlobals + ms::kBackgroundObjects);
                routine(ctx, kMBoundsTest, 0x22970u, {list, mc});
                // The mask starts with all bits set and loses one per object, so it serves as a
                // limit: with 40 objects in the list, the last 8 are not considered.
                uint32_t mask = 0xffffffffu;
                for (uint32_t o = list; o != 0 && mask != 0; o = rd32(ctx, o + kNext), mask >>= 1)
                    if ((mask & 1) && (rd32(ctx, o + kTypeFlags) & kHideMask) == 0)
                        add_stat(ctx, kStatLinked, routine(ctx, kMsAddGroup, 0x229a8u, {o, 0, kBackgroundList}));
            }
            // Assigned rather than added, which restarts the scanned count for each main view; the
            // cars are then added to it.
            wr32(ctx, kStatScanned, scan(ctx, 0, kMsGlobals + ms::kTrackObjects, mc, 2, 0x229e0u));
            add_stat(ctx, kStatScanned, scan(ctx, 0, kMsGlobals + ms::kCarObjects, mc, 3, 0x229fcu));
        }
        add_stat(ctx, kStatLinked, scan(ctx, 0, 0, 0, 1, 0x22a10u));
        // Replaces the height set for the camera above, in both views; the width stays that of the
        // view.
        wr_f32(ctx, mc + merc::kHeight, world_height(ctx));

        routine(ctx, kGsReserve, 0x22a30u, {gs, 2});
        append(ctx, gs, {0x10000014u, 0x20u});
        // The buffer address is looked up on every call, so it follows whichever bitmap is the
        // current destination. The list and the context must both get the same address.
        const uint32_t dest = routine(ctx, gs::kGsGetDestBuffer, 0x22a48u, {gs});
        const uint32_t buffer = rd32(ctx, kernel(ctx, kLookupItem, 0x22a50u, {dest}) + gs::bitmap::kBuffer);
        words(ctx, gs, {0x10008034u, buffer}, 0x22a60u);
        wr32(ctx, mc + merc::kSourceBase, buffer);
        words(ctx, gs, {0x10009808u, 0x600u}, 0x22a80u);

        add_stat(ctx, kStatDrawn, routine(ctx, kMsRenderList, 0x22aa0u, {mc, rd32(ctx, kBackgroundList), 1, view}));
        // Puts back the state that the background's 0x600 word replaced, before the cars are
        // drawn.
        opaque_state(ctx, gs, 0x22ab0u);
        add_stat(ctx, kStatDrawn, routine(ctx, kMsRenderList, 0x22b08u, {mc, rd32(ctx, kCars), 1, view}));
        wr_f32(ctx, mc + merc::kHeight, world_height(ctx));
        simple(ctx, mc, kKind5, 0x22b38u);
        const uint32_t turning = rd32(ctx, t + track::kTurningGroup);
        if (turning != 0) {
            // These frame words lie apart from the two used by thread_effects. Only the head needs
            // clearing, since the group is linked onto it; the sort then returns the new first
            // pod.
            const uint32_t head = frame + 16, last = frame + 20;
            wr32(ctx, head, 0);
            const uint32_t n = routine(ctx, kMsAddGroup, 0x22b60u, {turning, 0, head});
            const uint32_t first = routine(ctx, game::merc::kMSort, 0x22b74u, {n, rd32(ctx, head), last});
            add_stat(ctx, kStatDrawn, routine(ctx, kMsRenderListSimple, 0x22b84u, {mc, first}));
        }
        wr_f32(ctx, mc + merc::kDepthOffset, G(kFineOffset1));
        simple(ctx, mc, kKind1, 0x22bacu);
        // Restored straight away, or the lists that follow would be drawn with the first list's
        // offset.
        wr_f32(ctx, mc + merc::kDepthOffset, G(kSceneOne));
        simple(ctx, mc, kKind7, 0x22bc8u);
        simple(ctx, mc, kKind8, 0x22bd8u);
        simple(ctx, mc, kKind3, 0x22be8u);
        if (view == 0) {
            simple(ctx, mc, kCones, 0x22c04u);
            simple(ctx, mc, kSkidMarks, 0x22c14u);
        }
        const uint32_t explosions = rd32(ctx, kMsGlobals + ms::kExplosionEffects);
        if (explosions != 0) {
            const uint32_t first = thread_effects(ctx, explosions, frame, 0x22c3cu);
            if (first != 0) draw(ctx, first, mc, 0x22c6cu);
        }
        simple(ctx, mc, kKind4, 0x22c84u);
        // From here on the draws use 5 instead of the 7 set by opaque_state, so lists that need
        // the opaque state must stay above.
        words(ctx, gs, {0x10008040u, 5u}, 0x22c90u);
        if (view == 0 && !fog) simple(ctx, mc, camera_fx::kVolumePodList, 0x22cc4u);
        simple(ctx, mc, kGhostCars, 0x22cd4u);
        if (view == 0) {
            const uint32_t sparks = rd32(ctx, kMsGlobals + ms::kSparkEffects);
            if (sparks != 0) {
                const uint32_t first = thread_effects(ctx, sparks, frame, 0x22cfcu);
                if (first != 0) {
                    words(ctx, gs, {0x10000014u, 0x20u, 0x10008040u, 5u, 0x10009808u, 0x200u}, 0x22d2cu);
                    wr_f32(ctx, mc + merc::kDepthOffset, G(kFineOffset2));
                    draw(ctx, first, mc, 0x22d8cu);
                    wr_f32(ctx, mc + merc::kDepthOffset, G(kSceneOne));
                }
            }
            const uint32_t dust = rd32(ctx, kMsGlobals + ms::kDustEffects);
            if (dust != 0) {
                const uint32_t first = thread_effects(ctx, dust, frame, 0x22dbcu);
                if (first != 0) {
                    // The full block is repeated because the sparks, which send the same words,
                    // may have been skipped.
                    words(ctx, gs, {0x10000014u, 0x20u, 0x10008040u, 5u, 0x10009808u, 0x200u}, 0x22decu);
                    draw(ctx, first, mc, 0x22e3cu);
                }
            }
        }
        call(ctx, kMsDitherOff, 0x22e48u);
        // Drawn last, over the finished scene, from the pods of the group's level 0.
        const uint32_t shadows = rd32(ctx, kMsGlobals + ms::kShadowGroup);
        if (view == 0 && !fog && shadows != 0)
            add_stat(ctx, kStatDrawn,
                     routine(ctx, kMsRenderShadows, 0x22e7cu,
                             {mc, rd32(ctx, shadows + lod(0) + kPods), rd32(ctx, shadows + lod(0) + kPodCount), cam}));
        // The running total holds two 16-bit halves: 70000 splits into low 4464 and high 1. The
        // high half is sign-extended, and the total is not reset here, so it keeps growing across
        // calls.
        const uint32_t total = rd32(ctx, kStatDrawn);
        wr32(ctx, kStatLow, total & 0xffffu);
        wr32(ctx, kStatHigh, static_cast<uint32_t>(static_cast<int32_t>(total) >> 16));
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
// A function added to this file needs its own row here to be part of the table.
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_FindClosestArea__21694),
    GAME_ROW(FN_MS_ShowWorld__22764),
};
// Must stay below kRows: objects in one file are initialised in order of definition, and this
// constructor takes the table.
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
