// trackInit_1: the first race-load thread. It reads the race's three memory
// images (track, car body, engine) into memory zone 1 and publishes their
// sub-blocks in fixed globals, seeding the random generator from the clock
// and choosing the track's directory name on the way. undo_trackInit_1 gives
// it back; updateSkidpadSprites picks the body and engine sprite blocks on
// the skidpad, where the car can change during the race.
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/race/race_records.h"
#include "game/race/session_phases.h"
#include "game/scene/car_model.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"

namespace tessel::game::racing {
namespace {

using namespace os;
using settings::on_skidpad;

constexpr uint32_t kColInit = kTextBase + 0xee18u;
constexpr uint32_t kSrand = kTextBase + 0x758ccu;
constexpr uint32_t kMsPreInit = kTextBase + 0x217e8u;

constexpr uint32_t kTrackDirNames = 0x17c780u, kSecretTrackEntry = 0x17c798u;
constexpr uint32_t kBodyNames = 0x17bf34u;
constexpr uint32_t kTrackFormat = 0x11acc3u, kSkidpadCarFormat = 0x11accfu, kCarFormat = 0x11acf2u,
                   kSkidpadEngineFormat = 0x11ad11u, kEngineFormat = 0x11ad37u;
constexpr uint32_t kEngineImage = 0x17bde0u;
constexpr uint32_t kWheelSpriteSet = 0x181ba8u;
constexpr uint32_t kEngineDashSpriteSet = 0x181bb8u;
constexpr uint32_t kWheelSpriteStride = 576, kEngineSpriteStride = 144;
constexpr uint32_t kNameRoom = 100;
constexpr uint32_t kZone = 1;

constexpr uint32_t sound(uint32_t k) { return 0x181b20u + 4 * k; }

// Where each sub-block of the track image goes, in the image's order.
constexpr uint32_t kTrackBlocks[46] = {
    0x184cf8u, 0x18758cu, 0x187594u, 0x181b0cu, 0x181b10u, 0x181b18u, 0x181b1cu, 0x181b14u, 0x181b7cu, 0x181b80u,
    0x181b84u, 0x181b94u, 0x181b88u, 0x181b8cu, 0x181b90u, 0x181b98u, 0x181b9cu, 0x181ba0u, 0x181bacu, 0x181bb0u,
    0x181af8u, 0x181afcu, 0x181b00u, 0x187598u, 0x1818e8u, 0x1818ecu, sound(15), sound(16), sound(9), sound(10),
    sound(11),  sound(12),  sound(13),  sound(14),  sound(0),   sound(1),   sound(2),   sound(3),   sound(4),   sound(5),
    sound(6),   sound(7),   sound(8),   sound(17),  kCrowdAnim, 0x18a8d4u,
};
constexpr uint32_t kCarBlocks[3] = {scene::kCarBodyTable, scene::kCarWheelTable, kWheelSpriteSet};
constexpr uint32_t kEngineBlocks[1] = {kEngineDashSpriteSet};

constexpr uint32_t kFrame = 128, kName = 8;  // the 100-byte image name

// An image name formatted into the frame's 100-byte name buffer, cut there.
void format_name(PPCContext* ctx, uint32_t name, uint32_t format, uint32_t argument, uint32_t site) {
    sprintf_bounded(ctx, name, kNameRoom, format, {argument}, site);
}

// One image read and its sub-blocks published in order; a missing image
// clears its globals, so none keeps an address into a freed zone.
template <size_t N>
void load_image(PPCContext* ctx, uint32_t name, uint32_t record, const uint32_t (&globals)[N], uint32_t site) {
    const uint32_t image = routine(ctx, shell::kReadInMemImage, site, {name});
    wr32(ctx, record, image);
    if (image == 0) {
        for (uint32_t g : globals) wr32(ctx, g, 0);
        return;
    }
    for (uint32_t g : globals) wr32(ctx, g, routine(ctx, shell::kNextMemImagePointer, site + 0x10, {image}));
    routine(ctx, shell::kFreeMemImageExtraBlock, site + 0x20, {image});
}

}  // namespace
}  // namespace tessel::game::racing

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

extern "C" {

uint64_t FN_trackInit_1__166dc(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t name = ctx->r[1] + kName;
    routine(ctx, shell::kMemSetZone, 0x166f4u, {kZone});
    call(ctx, game::libs::kOpenAudioFolio, 0x166f8u);
    call(ctx, kColInit, 0x166fcu);
    routine(ctx, fn::kSampleSystemTime, 0x16708u, {kRaceTimeSample});
    routine(ctx, kSrand, 0x16714u, {rd32(ctx, kRaceTimeSample + 4)});

    const uint32_t rec = game_record(ctx);
    const uint32_t t = routine(ctx, settings::kUiGetTrack, 0x1671cu, {});
    if (t == 0) {
        const bool secret = routine(ctx, settings::kUiIsSecretTrack, 0x1672cu, {}) != 0;
        wr32(ctx, rec + record::kDataPathRecord, secret ? kSecretTrackEntry : kTrackDirNames);
    } else if (t <= 5) {
        wr32(ctx, rec + record::kDataPathRecord, kTrackDirNames + 4 * t);
    }
    call(ctx, kMsPreInit, 0x16760u);
    // The override replaces the entry only when it fits the image name.
    const uint32_t override_name = rd32(ctx, rec + record::kOptionText);
    if (override_name != 0 &&
        track_name_override_fits(ctx, override_name, guest_string_length(ctx, kTrackFormat, kNameRoom), kNameRoom))
        wr32(ctx, rd32(ctx, rec + record::kDataPathRecord), override_name);

    format_name(ctx, name, kTrackFormat, rd32(ctx, rd32(ctx, rec + record::kDataPathRecord)), 0x16790u);
    load_image(ctx, name, kTrackImage, kTrackBlocks, 0x167a0u);

    if (on_skidpad(ctx, 0x16860u))
        format_name(ctx, name, kSkidpadCarFormat, 0, 0x16870u);
    else
        format_name(ctx, name, kCarFormat, rd32(ctx, kBodyNames + 4 * routine(ctx, settings::kUiGetBody, 0x16880u, {})), 0x16890u);
    load_image(ctx, name, kCarImage, kCarBlocks, 0x168a0u);
    if (on_skidpad(ctx, 0x16900u))
        call(ctx, kUpdateSkidpadSprites, 0x16910u);
    else
        wr32(ctx, kWheelSprites, rd32(ctx, kWheelSpriteSet));

    if (on_skidpad(ctx, 0x16920u))
        format_name(ctx, name, kSkidpadEngineFormat, 0, 0x16930u);
    else
        format_name(ctx, name, kEngineFormat, routine(ctx, settings::kUiGetEngine, 0x16940u, {}), 0x16950u);
    load_image(ctx, name, kEngineImage, kEngineBlocks, 0x16960u);
    if (on_skidpad(ctx, 0x169c0u))
        call(ctx, kUpdateSkidpadSprites, 0x169d0u);
    else
        wr32(ctx, kEngineSprites, rd32(ctx, kEngineDashSpriteSet));
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_undo_trackInit_1__16cc8(PPCContext* ctx) {
    frame_enter(ctx, 16);
    wr32(ctx, kTrackImage, 0);
    wr32(ctx, kCarImage, 0);
    routine(ctx, shell::kMemFreeZone, 0x16ce0u, {kZone});
    wr32(ctx, scene::kCameraMatrixWord, 0);
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_updateSkidpadSprites__16688(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const uint32_t body = routine(ctx, settings::kUiGetBody, 0x1669cu, {});
    wr32(ctx, kWheelSprites, rd32(ctx, kWheelSpriteSet) + kWheelSpriteStride * body);
    const uint32_t engine = routine(ctx, settings::kUiGetEngine, 0x166b4u, {});
    wr32(ctx, kEngineSprites, rd32(ctx, kEngineDashSpriteSet) + kEngineSpriteStride * engine);
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_updateSkidpadSprites__16688),
    GAME_ROW(FN_trackInit_1__166dc),
    GAME_ROW(FN_undo_trackInit_1__16cc8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
