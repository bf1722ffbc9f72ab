// The player's car configuration into what a race needs: initCarModel
// fills a car parameter block (with its own gear, engine and tire-pair
// blocks) from the body, engine, gearbox and tire choices; initCarBody picks
// the render model's four selection bytes; createNewCar rebuilds the
// player's car in the middle of a session (the skidpad's configuration).
#include "game/carsim/driver.h"
#include "game/carsim/world.h"
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/race/race_records.h"
#include "game/race/session_phases.h"
#include "game/scene/car_model.h"

namespace tessel::game::racing {
namespace {

using namespace os;

constexpr uint32_t kRebuildCar = kTextBase + 0x2566cu;

// Body templates by configuration body: bodies 1 and 2 are swapped in the data.
constexpr uint32_t kBodyTemplates[4] = {0x17bdf8u, 0x17be00u, 0x17bdfcu, 0x17be04u};
// Applies the same swap as the body templates: configuration body 1 draws model body 2 and the
// reverse. Change both tables together.
constexpr uint8_t kModelBody[4] = {0, 2, 1, 3};
// The three gear value lists are indexed by the gearbox choice.
struct EngineTables {
    uint32_t gear_block, engine_block, gear_values[3];
};
constexpr EngineTables kEngines[4] = {
    {0x17acb8u, 0x17a9c4u, {0x17b998u, 0x17b9b4u, 0x17b9d0u}},
    {0x17b894u, 0x17b5a0u, {0x17baa0u, 0x17babcu, 0x17bad8u}},
    {0x17b0acu, 0x17adb8u, {0x17b9ecu, 0x17ba08u, 0x17ba24u}},
    {0x17b4a0u, 0x17b1acu, {0x17ba40u, 0x17ba60u, 0x17ba80u}},
};
constexpr uint32_t kDefaultGearValues = 0x17b998u;
// The first address of a row goes to the first tire pair's block, the second to the second pair's.
constexpr uint32_t kTireTables[4][2] = {
    {0x17da48u, 0x17dfecu}, {0x17e698u, 0x17ec3cu}, {0x17f2e8u, 0x17f88cu}, {0x17ff38u, 0x1804dcu}};
constexpr uint32_t kGearBlockSize = 256, kEngineBlockSize = 756, kTireBlockSize = 52;
// Byte offsets of pointers in the parameter block; each tire pair has two pointers that end up
// naming one block.
constexpr uint32_t kTire1A = 88, kTire1B = 92, kTire2A = 96, kTire2B = 100, kEngineField = 180, kGearField = 184;

constexpr uint32_t kPlayerBodyMatrix = 0x181ce4u;
constexpr uint32_t kConfigOrientation = 0x17bd7cu, kConfigPosition = 0x17bd88u;

// createNewCar's frame.
constexpr uint32_t kFrame = 176, kOrientationLocal = 16, kPositionLocal = 28, kSelection = 40,
                   kInputLocal = 48;

}  // namespace
}  // namespace tessel::game::racing

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;
using namespace tessel::game::racing::os;

extern "C" {

// initCarModel(r3 parameter block, r4 gear block, r5 engine block, r6 and
// r7 the tire-pair blocks, r8 body, r9 engine, r10 gearbox; tires on the
// stack).
uint64_t FN_initCarModel__16d10(PPCContext* ctx) {
    const uint32_t block = ctx->r[3], gear = ctx->r[4], engine_block = ctx->r[5], tire1 = ctx->r[6],
                   tire2 = ctx->r[7], body = ctx->r[8], engine = ctx->r[9], gearbox = ctx->r[10];
    // The ninth argument does not fit the registers, so it is read from the caller's frame, before
    // any frame is entered here.
    const uint32_t tires = rd32(ctx, ctx->r[1] + 8);
    // The table holds the address of a pointer to the template, hence the extra read. A body of 4
    // or more leaves the block as it was.
    if (body < 4) copy_guest_words(ctx, block, rd32(ctx, kBodyTemplates[body]), carsim::setup::kParamSize);
    // Stays in force for an unknown engine or gearbox, so the gear values are written in those
    // cases too.
    uint32_t values = kDefaultGearValues;
    if (engine < 4) {
        copy_guest_words(ctx, gear, kEngines[engine].gear_block, kGearBlockSize);
        copy_guest_words(ctx, engine_block, kEngines[engine].engine_block, kEngineBlockSize);
        if (gearbox < 3) values = kEngines[engine].gear_values[gearbox];
    }
    // The count comes from the gear block just copied, so that copy must be done first. A stored 5
    // copies 7 words, which is exactly the 28 bytes between the first two value lists.
    const int32_t count = static_cast<int32_t>(rd32(ctx, gear + 4)) + 2;
    for (int32_t i = 0; i < count; ++i) wr32(ctx, gear + 8 + 4 * i, rd32(ctx, values + 4 * i));
    wr32(ctx, block + kGearField, gear);
    wr32(ctx, block + kEngineField, engine_block);
    // The template's tire pointers must be read here, before the lines below replace them with the
    // caller's blocks.
    copy_guest_words(ctx, tire1, rd32(ctx, block + kTire1A), kTireBlockSize);
    copy_guest_words(ctx, tire2, rd32(ctx, block + kTire2B), kTireBlockSize);
    // Both pointers of a pair now share one private block, so a later write reaches both tires and
    // leaves the template's data alone.
    wr32(ctx, block + kTire1A, tire1);
    wr32(ctx, block + kTire1B, tire1);
    wr32(ctx, block + kTire2B, tire2);
    wr32(ctx, block + kTire2A, tire2);
    // An unknown tire choice falls back to row 2.
    const uint32_t* tables = kTireTables[tires < 4 ? tires : 2];
    wr32(ctx, rd32(ctx, block + kTire1A), tables[0]);
    wr32(ctx, rd32(ctx, block + kTire1B), tables[0]);
    wr32(ctx, rd32(ctx, block + kTire2A), tables[1]);
    wr32(ctx, rd32(ctx, block + kTire2B), tables[1]);
    return 0;
}

// initCarBody(r3 four selection bytes, r4 body, r5 tires).
uint64_t FN_initCarBody__17180(PPCContext* ctx) {
    const uint32_t sel = ctx->r[3], body = ctx->r[4], tires = ctx->r[5];
    wr8(ctx, sel + 1, 0);
    // A body of 4 or more leaves this byte unchanged, as a tire choice above 3 does for the last
    // two bytes.
    if (body < 4) wr8(ctx, sel + 0, kModelBody[body]);
    if (tires < 3) {
        wr8(ctx, sel + 2, static_cast<uint8_t>(tires));
        // Choices 0 to 2 share the value 4 in the last byte; choice 3 alone takes 5.
        wr8(ctx, sel + 3, 4);
    } else if (tires == 3) {
        wr8(ctx, sel + 2, 3);
        wr8(ctx, sel + 3, 5);
    }
    return 0;
}

// createNewCar(): the player's car rebuilt from the configuration. When no
// new SimComm can be made the old car is kept.
uint64_t FN_createNewCar__1a718(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1];
    const uint32_t orientation = frame + kOrientationLocal, position = frame + kPositionLocal;
    copy_guest_words(ctx, orientation, kConfigOrientation, 12);
    copy_guest_words(ctx, position, kConfigPosition, 12);
    const uint32_t track = rd32(ctx, kTrackData);
    // The start of the track's grid replaces the configured position, while the configured
    // orientation is kept.
    copy_guest_words(ctx, position, rd32(ctx, track + track::kGrid), 12);
    const uint32_t body = routine(ctx, settings::kUiGetBody, 0x1a760u, {});
    const uint32_t engine = routine(ctx, settings::kUiGetEngine, 0x1a768u, {});
    const uint32_t gears = routine(ctx, settings::kUiGetGears, 0x1a770u, {});
    // The tire choice travels on the stack as the ninth argument, so it is stored last, right
    // before the call that reads it.
    wr32(ctx, frame + kStackArgs, routine(ctx, settings::kUiGetTires, 0x1a778u, {}));
    routine(ctx, kInitCarModel, 0x1a7a0u,
            {kPlayerSetupBlock, kPlayerGearBlock, kPlayerEngineBlock, kPlayerTireBlock1, kPlayerTireBlock2, body, engine,
             gears});
    for (uint32_t i = 0; i < 3; ++i) wr_f32(ctx, track + track::kStartValues + 4 * i, G(kRaceZero));
    // The same stack word is used again, now for the arcade flag passed to the car's creation.
    wr32(ctx, frame + kStackArgs, routine(ctx, settings::kUiIsArcadeMode, 0x1a7d0u, {}) & 0xff);
    const uint32_t old = rd32(ctx, kPlayerSimComm);
    // The new car is made from data at old + 436, so the old SimComm must still be alive at this
    // point.
    const uint32_t fresh = routine(ctx, simdriver::kInitCar, 0x1a800u,
                                   {old + 436, kPlayerSetupBlock, 0, 0, track + track::kStartValues, position, orientation, 1});
    // Nothing has been ended or repointed yet, so the player's SimComm pointer still names the old
    // car.
    if (fresh == 0) {
        frame_leave(ctx, kFrame);
        return 0;
    }
    routine(ctx, game::carsim::kEndSimcomm, 0x1a80cu, {old});
    wr32(ctx, kPlayerSimComm, fresh);

    const uint32_t in = frame + kInputLocal;
    // Clears the whole input record first, so that apart from the two phantom flags the command
    // starts from zeros.
    kernel(ctx, kMemSet, 0x1a820u, {in, 0, kSimInputSize});
    wr8(ctx, in + 84, routine(ctx, settings::kUiGetOpponent, 0x1a828u, {}) == kVersusPhantom ? 1 : 0);
    wr8(ctx, in + 85, routine(ctx, settings::kUiGetOpponent, 0x1a840u, {}) == kVersusPhantom ? 1 : 0);
    routine(ctx, game::carsim::kDoSimworld, 0x1a85cu, {rd32(ctx, kSimWorld)});
    routine(ctx, game::carsim::kSimCmdGo, 0x1a86cu, {fresh, in});
    // The world is run before and after the go command, and the car pointer is fetched from the
    // SimComm after both runs.
    routine(ctx, game::carsim::kDoSimworld, 0x1a878u, {rd32(ctx, kSimWorld)});
    const uint32_t car = rd32(ctx, fresh + 980);
    wr32(ctx, kPlayerSimCar, car);

    const uint32_t sel = frame + kSelection;
    const uint32_t tires = routine(ctx, settings::kUiGetTires, 0x1a888u, {});
    const uint32_t config_body = routine(ctx, settings::kUiGetBody, 0x1a890u, {});
    routine(ctx, kInitCarBody, 0x1a8a0u, {sel, config_body, tires});
    const uint8_t index = rd8(ctx, sel + 0);
    const uint32_t entry = scene::car_body_row(ctx, index);
    // The hook sees the default variant from initCarBody and two words of the body's row; its
    // answer replaces the second selection byte.
    const uint32_t variant = g_game_hooks.player_car_variant(rd8(ctx, sel + 1), rd32(ctx, entry + 4), rd32(ctx, entry + 8));
    wr8(ctx, sel + 1, static_cast<uint8_t>(variant));
    const uint32_t model = rd32(ctx, kPlayerCarModel);
    routine(ctx, kRebuildCar, 0x1a8f0u, {model, index, rd8(ctx, sel + 1), rd8(ctx, sel + 2), rd8(ctx, sel + 3)});
    // Refreshed after the rebuild, so the cached matrix pointer follows the model's current body.
    wr32(ctx, kPlayerBodyMatrix, rd32(ctx, rd32(ctx, model + 16) + 16));

    if (rd32(ctx, car + 4924) == 0) {
        const int32_t wing = static_cast<int32_t>(routine(ctx, settings::kUiGetWing, 0x1a920u, {}));
        // Wing settings map to odd numbers: 0 becomes 1, 1 becomes 3 and 3 becomes 7.
        wr_f32(ctx, rd32(ctx, car + 4628) + 48, guest_itof(ctx, 2 * wing + 1, 0x1a930u));
    }
    if (routine(ctx, settings::kUiGetOpponent, 0x1a940u, {}) == kVersusPhantom) {
        const uint32_t phantom_car = rd32(ctx, rd32(ctx, kOpponentSimComm) + 980);
        // The phantom uses the same odd-number rule, but its wing comes from the recorded run and
        // not from the settings.
        wr_f32(ctx, rd32(ctx, phantom_car + 4628) + 48,
               guest_utof(ctx, 2 * rd32(ctx, rd32(ctx, kPhantomRecord) + 20) + 1, 0x1a970u));
    }
    const uint32_t type = rd32(ctx, kCarTypeRecords + 4 * rd32(ctx, model + 84));
    const uint32_t values = rd32(ctx, car + 1064);
    // Brings six words of the drawn model's type record into the simulated car's values, at the
    // same offsets in both.
    for (uint32_t i = 0; i < 6; ++i) wr32(ctx, values + 152 + 4 * i, rd32(ctx, type + 152 + 4 * i));
    wr8(ctx, sim_input(0) + 24, 0);
    // The racer entry must be moved to the new SimComm, because the old one has been ended.
    wr32(ctx, racer_at(0) + racer::kSimComm, fresh);
    // Fills the output copy from the new car at once, so it no longer holds the old car's state.
    copy_guest_words(ctx, kPlayerSimOutput, fresh + 104, kSimOutputCopySize);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_initCarModel__16d10),
    GAME_ROW(FN_initCarBody__17180),
    GAME_ROW(FN_createNewCar__1a718),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
