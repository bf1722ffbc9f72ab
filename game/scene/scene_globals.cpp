// The scene globals (g_ms_globals) and the race's scene set-up: the record
// and draw context made at game start, the list heads cleared before a
// track loads, the view matrices, IO requests, mirror bitmap, projections
// and first camera made for each race.
//
// Each race's set-up first deletes the mirror bitmap and the two IO
// requests the previous race made (their memory went with that race's
// zone, the items would stay behind), so races do not pile up items. A
// mirror bitmap that cannot be made ends the race set-up through the
// car-simulation library's fatal exit, as a failed world set-up does, so
// the race is never declared ready.
#include "game/draw3d/merc.h"
#include "game/gstate/gstate.h"
#include "game/scene/scene.h"
#include "game/shell/game_record.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 48;

// Image constants.
constexpr uint32_t kMirrorWidth = 0x124e2cu, kMirrorHeight = 0x124e30u;
constexpr uint32_t kMirrorNear = 0x124e38u;
constexpr uint32_t kFrustumLeft = 0x124e18u, kFrustumDepth = 0x124e20u;
constexpr uint32_t kFmtNoBitmap = 0x124eb0u;
constexpr uint32_t kBitmapBufferName = 0x124eddu;

constexpr uint32_t kMercWorkEntries = 2000, kMercReserve = 30;
constexpr uint32_t kMirrorBitmapW = 128, kMirrorBitmapH = 40;
constexpr uint32_t kMercAmbient = 0x7f7f7fu;


// Deletes item (when there is one) from call site site.
void delete_item(PPCContext* ctx, uint32_t item, uint32_t site) {
    if (static_cast<int32_t>(item) > 0) kernel(ctx, kDeleteItem, site, {item});
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_Global_init(): the record zeroed and the MercContext made.
uint64_t FN_MS_Global_init__24d48(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    kernel(ctx, kMemSet, 0x24d60u, {kMsGlobals, 0, kMsGlobalsSize});
    const uint32_t gs = game::record::gstate(ctx);
    const uint32_t mc = routine(ctx, kMInit, 0x24d7cu, {kMercWorkEntries, kMercReserve, gs});
    wr32(ctx, kMercWord, mc);
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_Global_close(): the MercContext released.
uint64_t FN_MS_Global_close__24da0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    routine(ctx, kMEnd, 0x24db0u, {rd32(ctx, kMercWord)});
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_PreInit(): g_ms_globals becomes the current list record; the seven
// words +0..+24 cleared for the track image's lists.
uint64_t FN_MS_PreInit__217e8(PPCContext* ctx) {
    wr32(ctx, kCurrentLists, kMsGlobals);
    for (uint32_t off = 0; off <= 24; off += 4) wr32(ctx, kMsGlobals + off, 0);
    return 0;
}

// MS_InitFrustrum(r3 matrix, f1 width, f2 height, f3 near, f4 scale).
uint64_t FN_MS_InitFrustrum__21774(PPCContext* ctx) {
    const uint32_t dest = ctx->r[3];
    const float w = ctx->f[1], h = ctx->f[2], n = ctx->f[3], s = ctx->f[4];
    frame_enter(ctx, kFrame);
    const float t = s * (h / w);
    const uint32_t frustum = ctx->r[1] + 8;
    wr_f32(ctx, frustum + 0, G(kFrustumLeft));
    wr_f32(ctx, frustum + 4, G(kSceneOne));
    wr_f32(ctx, frustum + 8, t);
    wr_f32(ctx, frustum + 12, -t);
    wr_f32(ctx, frustum + 16, n);
    ctx->r[3] = dest;
    ctx->r[4] = frustum;
    ctx->f[1] = G(kSceneZero);
    ctx->f[2] = w;
    ctx->f[3] = G(kSceneZero);
    ctx->f[4] = h;
    ctx->f[5] = G(kFrustumDepth);
    call(ctx, game::merc::kMatrixPerspective, 0x217c8u);
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_MakeOffscreen(r3 width, r4 height): r3 = a 16-bit bitmap item with a
// buffer of the current zone.
uint64_t FN_MS_MakeOffscreen__2159c(PPCContext* ctx) {
    const uint32_t w = ctx->r[3], h = ctx->r[4];
    in_frame(ctx, 64, [&](uint32_t) {
        const uint32_t item =
            create_item_va(ctx, 0x215e8u, gs::kBitmapItemType, {10, w, 11, h, 12, 1, 0x400, 1, 0x401, 1, 0});
        if (static_cast<int32_t>(item) <= 0) {
            // The race cannot go on without its mirror (the kernel answers
            // 0 or a negative code when it makes no item): the set-up ends here.
            routine(ctx, kPunt, 0x21600u, {kFmtNoBitmap});
            return item;
        }
        wr32(ctx, kAllocName, kBitmapBufferName);
        const uint32_t buffer = routine(ctx, kMsMyAlloc, 0x2162cu, {w * h * 2, 0});
        wr32(ctx, kAllocName, 0);
        routine(ctx, kModifyGraphicsItemVA, 0x21648u, {item, 17, buffer, 0});
        return item;
    });
    return 0;
}

// MS_Init(r3 GState): the race's views, IO requests and mirror bitmap.
uint64_t FN_MS_Init__21824(PPCContext* ctx) {
    const uint32_t gsr = ctx->r[3];
    frame_enter(ctx, kFrame);
    const float k1 = G(kSceneOne);
    delete_item(ctx, rd32(ctx, kMsGlobals + ms::kMirrorBitmap), 0x21838u);
    delete_item(ctx, rd32(ctx, kMsGlobals + ms::kIoReqA), 0x21840u);
    delete_item(ctx, rd32(ctx, kMsGlobals + ms::kIoReqB), 0x21848u);
    kernel(ctx, kMemSet, 0x21858u, {kMsGlobals + 32, 0, kMsGlobalsSize - 32});
    wr_f32(ctx, kMsGlobals + ms::kWorldHeightScale, k1);

    const uint32_t matrices[] = {ms::kMainProjection, ms::kMirrorProjection, ms::kCameraMatrix,
                                 ms::kMirrorCameraMatrix};
    uint32_t site = 0x21870u;
    for (uint32_t off : matrices) {
        wr32(ctx, kMsGlobals + off, routine(ctx, kMsNewMatrix, site, {}));
        site += 8;
    }
    wr32(ctx, kMsGlobals + ms::kIoReqA, routine(ctx, kGsCreatIoReq, 0x21894u, {gsr}));
    wr32(ctx, kMsGlobals + ms::kIoReqB, routine(ctx, kGsCreatIoReq, 0x218a0u, {gsr}));
    wr32(ctx, kMsGlobals + ms::kNoReader136, 0xffffffffu);
    wr_f32(ctx, kMsGlobals + ms::kMainWidth, G(kMainWidthConst));
    wr_f32(ctx, kMsGlobals + ms::kMainHeight, G(kMainHeightConst));
    wr_f32(ctx, kMsGlobals + ms::kMirrorWidth, G(kMirrorWidth));
    wr_f32(ctx, kMsGlobals + ms::kMirrorHeight, G(kMirrorHeight));
    wr32(ctx, kMsGlobals + ms::kMirrorBitmap,
         routine(ctx, kMsMakeOffscreen, 0x218dcu, {kMirrorBitmapW, kMirrorBitmapH}));

    auto frustum = [&](uint32_t matrix, uint32_t width, uint32_t height, uint32_t near, uint32_t s) {
        ctx->r[3] = rd32(ctx, kMsGlobals + matrix);
        ctx->f[1] = rd_f32(ctx, kMsGlobals + width);
        ctx->f[2] = rd_f32(ctx, kMsGlobals + height);
        ctx->f[3] = G(near);
        ctx->f[4] = k1;
        call(ctx, kMsInitFrustrum, s);
    };
    frustum(ms::kMainProjection, ms::kMainWidth, ms::kMainHeight, kMainNearConst, 0x21904u);
    frustum(ms::kMirrorProjection, ms::kMirrorWidth, ms::kMirrorHeight, kMirrorNear, 0x21924u);
    // The mirror's first row negated: the mirror view is flipped left to right.
    const uint32_t mirror = rd32(ctx, kMsGlobals + ms::kMirrorProjection);
    routine(ctx, kVectorNegate, 0x21934u, {mirror, mirror});

    const uint32_t mc = rd32(ctx, kMercWord);
    wr_f32(ctx, mc + merc::kNear, G(kMerc92));
    wr_f32(ctx, mc + merc::kFar, G(kMerc96));
    wr_f32(ctx, mc + merc::kWidth, rd_f32(ctx, kMsGlobals + ms::kMainWidth));
    wr_f32(ctx, mc + merc::kHeight, rd_f32(ctx, kMsGlobals + ms::kMainHeight));
    wr_f32(ctx, mc + kMaterialLit, k1);
    for (uint32_t k = 0; k < 3; ++k) wr_f32(ctx, mc + kMaterialLights + 4 * k, G(kMercLights));
    wr32(ctx, mc + merc::kFogColour, kMercAmbient);
    routine(ctx, game::merc::kMSetCamera, 0x219a0u,
            {mc, rd32(ctx, kMsGlobals + ms::kCameraMatrix), rd32(ctx, kMsGlobals + ms::kMainProjection)});
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_Close(): the (empty) list release and no camera matrix.
uint64_t FN_MS_Close__21738(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    routine(ctx, kMsMyFreeList, 0x21748u, {kMsGlobals});
    wr32(ctx, kCameraMatrixWord, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_Global_init__24d48),   GAME_ROW(FN_MS_Global_close__24da0), GAME_ROW(FN_MS_PreInit__217e8),
    GAME_ROW(FN_MS_InitFrustrum__21774),  GAME_ROW(FN_MS_MakeOffscreen__2159c), GAME_ROW(FN_MS_Init__21824),
    GAME_ROW(FN_MS_Close__21738),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
