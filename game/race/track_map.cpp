// The track map over the race picture: RenderMap draws the background, a
// marker for every computer car inside the clip bound (dimmed when behind
// the player) and the player's marker, through TranslateMap's per-track
// plan transform; calcRelativePos expresses one car's position in another's
// axes (for the opponents' sounds).
#include "game/frontend/settings.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/race/session_phases.h"
#include "game/twod/twod.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

using twod::kDrawSprites;
using twod::kPositionSprite;
constexpr uint32_t kTranslateMap = kTextBase + 0x14688u;
constexpr uint32_t kBlendSource = 48, kPixels = 76, kSnippet = 80, kBrightness = 140;
constexpr uint32_t kBehind = 64, kLevel = 254;

// Map parameter sets: angle, x scale, y scale, x offset, y offset.
constexpr uint32_t kSets[6][5] = {
    {0x11aa78u, 0x11aaacu, 0x11aab0u, 0x11aaecu, 0x11aaf0u}, {0x11aabcu, 0x11aac0u, 0x11aac0u, 0x11aac4u, 0x11aac8u},
    {0x11aaccu, 0x11aad0u, 0x11aad4u, 0x11aad8u, 0x11aadcu}, {0x11aae0u, 0x11aab0u, 0x11aab0u, 0x11aae4u, 0x11aae8u},
    {0x11aa78u, 0x11aaacu, 0x11aab0u, 0x11aaecu, 0x11aaf0u}, {0x11aa78u, 0x11aaacu, 0x11aab0u, 0x11aab4u, 0x11aab8u},
};

constexpr uint32_t kFrame = 32, kMapX = 8, kMapY = 12;

// The plan position of a Racer with the set's parameters, into the frame.
void translate(PPCContext* ctx, const uint32_t (&set)[5], uint32_t racer, uint32_t frame, uint32_t site) {
    ctx->f[1] = G(set[0]);
    ctx->f[2] = G(set[1]);
    ctx->f[3] = G(set[2]);
    ctx->f[4] = rd_f32(ctx, racer + racer::kWorldX);
    ctx->f[5] = rd_f32(ctx, racer + racer::kWorldZ);
    ctx->f[6] = G(set[3]);
    ctx->f[7] = G(set[4]);
    routine(ctx, kTranslateMap, site, {frame + kMapX, frame + kMapY});
}

void place_and_draw(PPCContext* ctx, uint32_t gs, uint32_t sprite, uint32_t frame, uint32_t site) {
    ctx->f[1] = rd_f32(ctx, frame + kMapX);
    ctx->f[2] = rd_f32(ctx, frame + kMapY);
    routine(ctx, kPositionSprite, site, {sprite});
    routine(ctx, kDrawSprites, site + 8, {gs, sprite});
}

}  // namespace

extern "C" {

// RenderMap(r3 GState, r4 background, r5 computer-car marker, r6 player marker).
uint64_t FN_RenderMap__1470c(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], background = ctx->r[4], marker = ctx->r[5], player = ctx->r[6];
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1];
    // A destination that cannot be looked up leaves the blend source alone.
    const uint32_t bitmap = kernel(ctx, os::kLookupItem, 0x14740u, {routine(ctx, gs::kGsGetDestBuffer, 0x14734u, {gs})});
    if (bitmap != 0)
        for (uint32_t sprite : {background, marker, player})
            routine(ctx, game::libs::kSetDblAttribute, 0x14760u, {sprite + kSnippet, kBlendSource, rd32(ctx, bitmap + kPixels)});
    routine(ctx, kDrawSprites, 0x14780u, {gs, background});
    const uint32_t track = routine(ctx, game::settings::kUiGetTrack, 0x14788u, {});
    const uint32_t (&set)[5] = kSets[track < 5 ? track : 5];
    for (int32_t k = 1; k < num_opponents(ctx) + 1; ++k) {
        const uint32_t racer = racer_at(static_cast<uint32_t>(k));
        translate(ctx, set, racer, frame, 0x147c0u);
        if (rd_f32(ctx, frame + kMapX) < G(kRadarScale) || rd_f32(ctx, frame + kMapY) < G(kRadarScale)) continue;
        const bool behind = static_cast<int32_t>(rd32(ctx, racer + racer::kPosition)) >
                            static_cast<int32_t>(rd32(ctx, racer_at(0) + racer::kPosition));
        wr32(ctx, marker + kBrightness, behind ? kBehind : kLevel);
        place_and_draw(ctx, gs, marker, frame, 0x14800u);
    }
    translate(ctx, set, racer_at(0), frame, 0x14840u);
    place_and_draw(ctx, gs, player, frame, 0x14860u);
    frame_leave(ctx, kFrame);
    return 0;
}

// TranslateMap(r3 x out, r4 y out; f1 angle, f2/f3 scales, f4/f5 world x
// and z, f6/f7 offsets).
uint64_t FN_TranslateMap__14688(PPCContext* ctx) {
    const uint32_t out_x = ctx->r[3], out_y = ctx->r[4];
    const float angle = ctx->f[1], sx = ctx->f[2], sy = ctx->f[3], x = ctx->f[4], z = ctx->f[5], ox = ctx->f[6],
                oy = ctx->f[7];
    frame_enter(ctx, 16);
    ctx->f[1] = angle;
    call(ctx, game::libs::kSin, 0x146a0u);
    const float s = ctx->f[1];
    ctx->f[1] = angle;
    call(ctx, game::libs::kCos, 0x146acu);
    const float c = ctx->f[1];
    wr_f32(ctx, out_x, sx * ppc_fma_single(x, c, s * z) + ox);
    wr_f32(ctx, out_y, sy * ppc_fms_single(z, c, s * x) + oy);
    frame_leave(ctx, 16);
    return 0;
}

// calcRelativePos(r3 transform A, r4 transform B, r5 result): A's position
// along B's rows, the third negated.
uint64_t FN_calcRelativePos__1460c(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], out = ctx->r[5];
    const float dx = rd_f32(ctx, a + 36) - rd_f32(ctx, b + 36), dy = rd_f32(ctx, a + 40) - rd_f32(ctx, b + 40),
                dz = rd_f32(ctx, a + 44) - rd_f32(ctx, b + 44);
    auto row = [&](uint32_t r) {
        const float m0 = rd_f32(ctx, b + 12 * r), m1 = rd_f32(ctx, b + 12 * r + 4), m2 = rd_f32(ctx, b + 12 * r + 8);
        return ppc_fma_single(m2, dz, ppc_fma_single(m0, dx, m1 * dy));
    };
    wr_f32(ctx, out, row(0));
    wr_f32(ctx, out + 4, row(1));
    wr_f32(ctx, out + 8, -row(2));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_calcRelativePos__1460c),
    GAME_ROW(FN_TranslateMap__14688),
    GAME_ROW(FN_RenderMap__1470c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
