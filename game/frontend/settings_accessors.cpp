// The settings accessors: leaf functions without frames that turn one
// stored menu choice into the value the game works with. Each loads its
// record's pointer word again (g_car_config moves with the track and the
// set-up bank) and sign-extends the byte, so bytes 0x80-0xff count as
// negative and fall outside every mapping.
#include "game/frontend/settings.h"

#include "game/game.h"
#include "base/sign_extend.h"

namespace tessel::game {
namespace {

using namespace settings;

// The sign-extended byte at offset of the record the pointer word names.
int32_t choice(PPCContext* ctx, uint32_t pointer, uint32_t offset) {
    return sign_extend<8>(rd8(ctx, rd32(ctx, pointer) + offset));
}

// A choice looked up in a table of results: out of the table gives -1.
template <size_t N>
uint64_t mapped(PPCContext* ctx, uint32_t pointer, uint32_t offset, const int32_t (&results)[N],
                int32_t otherwise = -1) {
    const int32_t v = choice(ctx, pointer, offset);
    ctx->r[3] = static_cast<uint32_t>(v >= 0 && v < static_cast<int32_t>(N) ? results[v] : otherwise);
    return 0;
}

// 1 when the choice equals want, else 0.
uint64_t flag(PPCContext* ctx, uint32_t pointer, uint32_t offset, int32_t want) {
    ctx->r[3] = choice(ctx, pointer, offset) == want ? 1u : 0u;
    return 0;
}

// The sign-extended choice times 10 (a volume step).
uint64_t volume(PPCContext* ctx, uint32_t offset) {
    ctx->r[3] = static_cast<uint32_t>(choice(ctx, kOptionsPointer, offset) * 10);
    return 0;
}

constexpr int32_t kIdentity4[] = {0, 1, 2, 3};
constexpr int32_t kIdentity3[] = {0, 1, 2};
constexpr int32_t kIdentity5[] = {0, 1, 2, 3, 4};

// Flips a tool byte between 0 and 1 (any nonzero counts as on) and returns
// the byte as read back.
int32_t toggle(PPCContext* ctx, uint32_t offset) {
    const uint32_t at = rd32(ctx, kOptionsPointer) + offset;
    wr8(ctx, at, rd8(ctx, at) == 0 ? 1 : 0);
    return rd8(ctx, rd32(ctx, kOptionsPointer) + offset);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::settings;

extern "C" {

// Tracks 0-4 as stored; the secret track (5) runs on track 0's data.
uint64_t FN_UI_GetTrack__31718(PPCContext* ctx) {
    static constexpr int32_t kTracks[] = {0, 1, 2, 3, 4, 0};
    return mapped(ctx, kRacePointer, kTrack, kTracks);
}
uint64_t FN_UI_IsSecretTrack__3179c(PPCContext* ctx) { return flag(ctx, kRacePointer, kTrack, 5); }
// The lap count; an unknown choice races 5 laps.
uint64_t FN_UI_GetNumLaps__317c4(PPCContext* ctx) {
    static constexpr int32_t kLapCounts[] = {3, 5, 10, 20};
    return mapped(ctx, kRacePointer, kLaps, kLapCounts, 5);
}
// The menu lists the body choices in another order than the car model.
uint64_t FN_UI_GetBody__31818(PPCContext* ctx) {
    static constexpr int32_t kBodies[] = {3, 0, 1, 2};
    return mapped(ctx, kCarPointer, kBody, kBodies);
}
uint64_t FN_UI_GetEngine__31874(PPCContext* ctx) { return mapped(ctx, kCarPointer, kEngine, kIdentity4); }
uint64_t FN_UI_GetTires__318d0(PPCContext* ctx) { return mapped(ctx, kCarPointer, kTires, kIdentity4); }
uint64_t FN_UI_GetGears__3192c(PPCContext* ctx) { return mapped(ctx, kCarPointer, kGears, kIdentity3); }
uint64_t FN_UI_GetWing__31978(PPCContext* ctx) { return mapped(ctx, kCarPointer, kWing, kIdentity5); }
uint64_t FN_UI_IsAutoTrans__319ec(PPCContext* ctx) { return flag(ctx, kCarPointer, kTransmission, 0); }
uint64_t FN_UI_IsTraction__31a14(PPCContext* ctx) { return flag(ctx, kCarPointer, kTraction, 1); }
uint64_t FN_UI_IsAntilockBrakes__31a3c(PPCContext* ctx) { return flag(ctx, kCarPointer, kAntilock, 1); }

// Automatic brakes: never on track 0 or the skidpad (4), nor in mode 1.
// The secret track (5) is neither.
uint64_t FN_UI_IsAutoBrakes__31a64(PPCContext* ctx) {
    const int32_t track = choice(ctx, kRacePointer, kTrack);
    if (track == 0 || track == 4 || choice(ctx, kRacePointer, kMode) == 1) {
        ctx->r[3] = 0;
        return 0;
    }
    return flag(ctx, kRacePointer, kAutoBrakes, 1);
}

uint64_t FN_UI_GetOpponent__31ab4(PPCContext* ctx) { return mapped(ctx, kRacePointer, kOpponents, kIdentity3); }
uint64_t FN_UI_GetCpad__31b00(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(choice(ctx, kOptionsPointer, kCpad));
    return 0;
}
uint64_t FN_UI_GetMusicVolume__31b14(PPCContext* ctx) { return volume(ctx, kMusicVolume); }
uint64_t FN_UI_GetGameVolume__31b2c(PPCContext* ctx) { return volume(ctx, kGameVolume); }
uint64_t FN_UI_GetSoundTrack__31b44(PPCContext* ctx) {
    static constexpr int32_t kTracks[] = {0, 3, 2, 1};
    return mapped(ctx, kOptionsPointer, kSoundTrack, kTracks);
}
uint64_t FN_UI_IsArcadeMode__31ba0(PPCContext* ctx) { return flag(ctx, kRacePointer, kMode, 0); }
uint64_t FN_UI_IsFog__31bc8(PPCContext* ctx) { return flag(ctx, kRacePointer, kFog, 1); }
uint64_t FN_UI_IsTrackMapOn__31bf0(PPCContext* ctx) { return flag(ctx, kOptionsPointer, kTrackMap, 1); }

// The proximity map is never shown on the skidpad.
uint64_t FN_UI_IsProximityMapOn__31c18(PPCContext* ctx) {
    if (choice(ctx, kRacePointer, kTrack) == 4) {
        ctx->r[3] = 0;
        return 0;
    }
    return flag(ctx, kOptionsPointer, kProximityMap, 1);
}

uint64_t FN_UI_IsRearMirrorOn__31c58(PPCContext* ctx) { return flag(ctx, kOptionsPointer, kMirror, 1); }
uint64_t FN_UI_IsDamageOn__31c80(PPCContext* ctx) { return flag(ctx, kOptionsPointer, kDamage, 1); }

// The in-race tool button: the track map, proximity map and mirror taken as
// bits 0, 1 and 2 of a number that counts down by one modulo 8. A byte that
// turns off carries into the next.
uint64_t FN_UI_NextToolOption__31ca8(PPCContext* ctx) {
    if (toggle(ctx, kTrackMap) == 0) return 0;
    if (toggle(ctx, kProximityMap) == 0) return 0;
    toggle(ctx, kMirror);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_GetTrack__31718),         GAME_ROW(FN_UI_IsSecretTrack__3179c),
    GAME_ROW(FN_UI_GetNumLaps__317c4),       GAME_ROW(FN_UI_GetBody__31818),
    GAME_ROW(FN_UI_GetEngine__31874),        GAME_ROW(FN_UI_GetTires__318d0),
    GAME_ROW(FN_UI_GetGears__3192c),         GAME_ROW(FN_UI_GetWing__31978),
    GAME_ROW(FN_UI_IsAutoTrans__319ec),      GAME_ROW(FN_UI_IsTraction__31a14),
    GAME_ROW(FN_UI_IsAntilockBrakes__31a3c), GAME_ROW(FN_UI_IsAutoBrakes__31a64),
    GAME_ROW(FN_UI_GetOpponent__31ab4),      GAME_ROW(FN_UI_GetCpad__31b00),
    GAME_ROW(FN_UI_GetMusicVolume__31b14),   GAME_ROW(FN_UI_GetGameVolume__31b2c),
    GAME_ROW(FN_UI_GetSoundTrack__31b44),    GAME_ROW(FN_UI_IsArcadeMode__31ba0),
    GAME_ROW(FN_UI_IsFog__31bc8),            GAME_ROW(FN_UI_IsTrackMapOn__31bf0),
    GAME_ROW(FN_UI_IsProximityMapOn__31c18), GAME_ROW(FN_UI_IsRearMirrorOn__31c58),
    GAME_ROW(FN_UI_IsDamageOn__31c80),       GAME_ROW(FN_UI_NextToolOption__31ca8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
