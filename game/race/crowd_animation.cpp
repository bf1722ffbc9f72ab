// The crowd's texture animation, built at run time (initcrowdanimations:
// the crowd pod's texture and three texture files; never on the secret
// track) or dumped (outputrawcrowdtex). Neither has a caller in the game;
// the race frame advances the set that the track's art brings.
#include "game/frontend/settings.h"
#include "game/race/session_phases.h"
#include "game/scene/scene.h"

namespace {

using namespace tessel;
using namespace tessel::game;

using racing::kCrowdAnim;
constexpr uint32_t kCrowdPodType = 8;
using scene::kPodTexture;
constexpr uint32_t kFindFirstPodOfType = kTextBase + 0x24d0cu;
constexpr uint32_t kInitSwaptex = kTextBase + 0x3b1acu, kSwaptexAddtex = kTextBase + 0x3b258u,
                   kSwaptexWriteRaw = kTextBase + 0x3b434u;
constexpr uint32_t kCrowdFiles[3] = {0x11af69u, 0x11af93u, 0x11afbdu};
constexpr uint32_t kDumpFile = 0x11af5du;

uint32_t crowd_texture(PPCContext* ctx, uint32_t site) {
    const uint32_t pod = routine(ctx, kFindFirstPodOfType, site, {rd32(ctx, scene::kTrackObjectsWord), kCrowdPodType});
    return pod != 0 ? rd32(ctx, pod + kPodTexture) : 0;
}

}  // namespace

extern "C" {

uint64_t FN_initcrowdanimations__1a660(PPCContext* ctx) {
    frame_enter(ctx, 16);
    wr32(ctx, kCrowdAnim, 0);
    const uint32_t texture = crowd_texture(ctx, 0x1a680u);
    if (texture != 0 && routine(ctx, settings::kUiIsSecretTrack, 0x1a690u, {}) == 0) {
        wr32(ctx, kCrowdAnim, routine(ctx, kInitSwaptex, 0x1a6a0u, {texture, 4}));
        for (uint32_t file : kCrowdFiles) routine(ctx, kSwaptexAddtex, 0x1a6c0u, {rd32(ctx, kCrowdAnim), file});
    }
    frame_leave(ctx, 16);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_outputrawcrowdtex__1a624(PPCContext* ctx) {
    frame_enter(ctx, 16);
    if (const uint32_t texture = crowd_texture(ctx, 0x1a638u); texture != 0)
        routine(ctx, kSwaptexWriteRaw, 0x1a650u, {texture, kDumpFile});
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_outputrawcrowdtex__1a624),
    GAME_ROW(FN_initcrowdanimations__1a660),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
