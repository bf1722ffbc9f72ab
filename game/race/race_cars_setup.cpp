// Phase 7 of the race session task: the cars into the simulation. It takes
// the task's own item and the signal the car-simulation thread reports on,
// makes the simulation world, works out every car's grid slot, position and
// heading, builds the player's car parameters and makes one SimComm per car
// through InitCar, runs one settling step with neutral inputs, writes the
// per-car set-up values into the physics, prepares the restart points and
// the recorder, clears the input records and sets the control flags the
// simulation thread reads. A world or a car that cannot be made ends the
// task through punt, before the race is declared ready.
#include <cstdio>

#include "game/carsim/driver.h"
#include "game/carsim/world.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/race/race_records.h"
#include "game/race/session_phases.h"
#include "game/shell/replay.h"

namespace tessel::game::racing {

bool track_name_override_fits(PPCContext* ctx, uint32_t name, uint32_t suffix_length, uint32_t room) {
    const uint32_t length = guest_string_length(ctx, name, room);
    if (length + suffix_length < room) return true;
    static int lines = 0;
    if (lines++ < 4)
        std::fprintf(stderr, "[race] track name override of %u bytes or more does not fit in %u; using the track's own name\n",
                     length, room);
    return false;
}

namespace session {
namespace {

using namespace os;

constexpr uint32_t kInitSimWorld = kTextBase + 0xbcb8u;
constexpr uint32_t kInitRestartStuff = kTextBase + 0xe3e8u;
constexpr uint32_t kRepInit = kTextBase + 0x26ac4u;
constexpr uint32_t kRepInitPhantom = kTextBase + 0x273a8u;

constexpr uint32_t kNoWorldMessage = 0x11aec7u;
constexpr uint32_t kMeshSuffix = 0x11aeeau;
constexpr uint32_t kCarSimPriorityStep = 15;
constexpr uint32_t kRaceSoundState = 0x181e4cu;
constexpr uint32_t kSoundStateStart = 164;
constexpr uint32_t kPropertyWord = 0x17bed0u;  // word +8 of the property table at 0x17bec8
constexpr uint32_t kStartOrientation = 0x17bc84u, kStartPosition = 0x17bc90u;
constexpr uint32_t kOpponentCarOption = 0x17cdd4u;
constexpr uint32_t kHeadingScale = 0x11abf4u;
constexpr uint8_t kSkidpadStage = 4;

// Grid entries: x, y, z, then a direction whose +12 and +20 give the heading.
constexpr uint32_t kGridEntry = 24, kDirX = 12, kDirZ = 20;
// Phantom record words.
constexpr uint32_t kPhantomSlot = 0, kPhantomBody = 4, kPhantomWing = 20;
// SimComm words: the set-up block, its mesh words, the SimCar.
constexpr uint32_t comm_setup = 436, comm_mesh_words = 924, comm_car = 980;
// SimCar words.
constexpr uint32_t kSimCarTypeValues = 1064, kSimCarWing = 4628, kSimCarSimple = 4924, kWingSetting = 48;

uint32_t grid_entry(PPCContext* ctx, uint32_t slot) { return rd32(ctx, rd32(ctx, kTrackData) + track::kGrid) + kGridEntry * slot; }

float heading_of(PPCContext* ctx, uint32_t entry, uint32_t site) {
    ctx->f[1] = rd_f32(ctx, entry + kDirX);
    ctx->f[2] = rd_f32(ctx, entry + kDirZ);
    call(ctx, game::libs::kAtan2f, site);
    return ctx->f[1];
}

void set_lane(PPCContext* ctx, uint32_t racer, int32_t slot, uint32_t site) {
    const float parity = guest_itof(ctx, slot % 2, site);
    const float product = parity * G(kReverbScale);
    wr_f32(ctx, racer + racer::kLane, product + G(kWearFactor));
}

// The car's SimComm, or the set-up failure path when none could be made:
// the task ends naming that cause.
uint32_t init_car(PPCContext* ctx, uint32_t frame, std::initializer_list<uint32_t> args, uint8_t ninth, uint32_t site) {
    wr32(ctx, frame + kStackArgs, ninth);
    const uint32_t comm = routine(ctx, simdriver::kInitCar, site, args);
    if (comm == 0) routine(ctx, fn::kPunt, site + 8, {simdriver::kMsgNoSimComm});
    return comm;
}

// Step 8: the track mesh's name: the override (when it fits) or the
// track's own directory name, then the suffix.
void model_name(PPCContext* ctx, uint32_t frame) {
    const uint32_t rec = game_record(ctx);
    const uint32_t name = frame + kModelName;
    const uint32_t suffix = guest_string_length(ctx, kMeshSuffix, kModelNameSize);
    uint32_t source = rd32(ctx, rec + record::kOptionText);
    if (source == 0 || !track_name_override_fits(ctx, source, suffix, kModelNameSize))
        source = rd32(ctx, rd32(ctx, rec + record::kDataPathRecord));
    kernel(ctx, kStrcpy, 0x18520u, {name, source});
    kernel(ctx, kStrcat, 0x1852cu, {name, kMeshSuffix});
}

}  // namespace

uint32_t put_cars_into_simulation(PPCContext* ctx, uint32_t frame) {
    const uint32_t self = kernel(ctx, kFindItem, 0x18424u, {ktask::kItemType, 0});
    const uint32_t priority = rd8(ctx, kernel(ctx, kLookupItem, 0x18430u, {self}) + ktask::kPriority) + kCarSimPriorityStep;
    const uint32_t again = kernel(ctx, kFindItem, 0x18448u, {ktask::kItemType, 0});
    wr32(ctx, kRaceTask, rd32(ctx, kernel(ctx, kLookupItem, 0x18454u, {again}) + kTaskItem));
    wr32(ctx, kCarSimSignal, kernel(ctx, kAllocSignal, 0x18464u, {0}));
    wr32(ctx, kRaceRunning, 0);
    wr32(ctx, kRacePaused, 0);

    const uint32_t rec = game_record(ctx);
    const bool skidpad = routine(ctx, game::settings::kUiGetTrack, 0x18480u, {}) == kSkidpad;
    wr8(ctx, rec + 99, skidpad ? kSkidpadStage : 0);
    wr8(ctx, rec + 100, skidpad ? kSkidpadStage : 0);
    wr32(ctx, kRaceSoundState, kSoundStateStart);
    wr32(ctx, kFinishCounter, 0);
    wr32(ctx, kPropertyWord, 0);
    const uint32_t orientation = frame + kOrientation, position = frame + kPosition, heading = frame + kScratch;
    copy_guest_words(ctx, orientation, kStartOrientation, 12);
    copy_guest_words(ctx, position, kStartPosition, 12);

    if (routine(ctx, kInitSimWorld, 0x184f0u, {}) == 0) routine(ctx, fn::kPunt, 0x18500u, {kNoWorldMessage});
    model_name(ctx, frame);

    // Steps 9 to 11: the player's slot, position and heading.
    const uint32_t mode = routine(ctx, game::settings::kUiGetOpponent, 0x18540u, {});
    const uint32_t phantom = rd32(ctx, kPhantomRecord);
    int32_t player_slot;
    if (mode == kVersusPhantom)
        player_slot = 1 - static_cast<int32_t>(rd32(ctx, phantom + kPhantomSlot));
    else if (mode == kAlone)
        player_slot = 0;
    else
        player_slot = num_opponents(ctx);
    wr32(ctx, kPlayerGridSlot, static_cast<uint32_t>(player_slot));
    const uint32_t player_entry = grid_entry(ctx, static_cast<uint32_t>(player_slot));
    copy_guest_words(ctx, position, player_entry, 12);
    const uint32_t track = rd32(ctx, kTrackData);
    const bool grid_headings = static_cast<int32_t>(rd32(ctx, track + track::kHeadingRule)) >= 2;
    if (!grid_headings) {
        wr_f32(ctx, orientation + 4, rd_f32(ctx, track + track::kStartHeading) * G(kHeadingScale));
    } else {
        wr_f32(ctx, heading, heading_of(ctx, player_entry, 0x185b0u));
        wr_f32(ctx, orientation + 4, rd_f32(ctx, heading));
    }

    // Steps 12 to 18: the player's car.
    const uint32_t body = routine(ctx, game::settings::kUiGetBody, 0x185c0u, {});
    const uint32_t engine = routine(ctx, game::settings::kUiGetEngine, 0x185c8u, {});
    const uint32_t gears = routine(ctx, game::settings::kUiGetGears, 0x185d0u, {});
    wr32(ctx, frame + kStackArgs, routine(ctx, game::settings::kUiGetTires, 0x185d8u, {}));
    routine(ctx, kInitCarModel, 0x18600u,
            {kPlayerSetupBlock, kPlayerGearBlock, kPlayerEngineBlock, kPlayerTireBlock1, kPlayerTireBlock2, body, engine,
             gears});
    const uint32_t t76 = track + track::kStartValues, t80 = t76 + 4, t84 = t76 + 8;
    if (mode == kVersusCars) {
        wr32(ctx, kPlayerPreRaceSpeed, rd32(ctx, t76));
        wr32(ctx, kSavedStart80, rd32(ctx, t80));
        wr_f32(ctx, t76, G(kRaceZero));
        wr_f32(ctx, t80, G(kRaceZero));
        wr_f32(ctx, t84, rd_f32(ctx, t84) + rd_f32(ctx, kSavedStart80));
    } else {
        wr_f32(ctx, t76, G(kRaceZero));
        wr_f32(ctx, t80, G(kRaceZero));
        wr_f32(ctx, t84, G(kRaceZero));
        wr_f32(ctx, kSavedStart80, G(kRaceZero));
    }
    const uint8_t arcade = static_cast<uint8_t>(routine(ctx, game::settings::kUiIsArcadeMode, 0x18680u, {}));
    const uint32_t simple = rd8(ctx, rec + record::kOptionM);
    const uint32_t player = init_car(ctx, frame,
                                     {0, kPlayerSetupBlock, simple, frame + kModelName, t76, position, orientation, 1},
                                     arcade, 0x186c0u);
    wr32(ctx, kPlayerSimComm, player);
    wr_f32(ctx, t84, rd_f32(ctx, t84) - rd_f32(ctx, kSavedStart80));
    wr_f32(ctx, orientation + 4, G(kRaceZero));
    set_lane(ctx, racer_at(0), player_slot, 0x18700u);
    wr32(ctx, kPlayerSetupMemory, rd32(ctx, player + comm_mesh_words));

    // Step 19: the other cars, placed relative to the player.
    for (int32_t i = 0; i < num_opponents(ctx); ++i) {
        const int32_t slot = mode == kVersusPhantom ? static_cast<int32_t>(rd32(ctx, phantom + kPhantomSlot))
                             : i < player_slot      ? i
                                                    : i + 1;
        const uint32_t entry = grid_entry(ctx, static_cast<uint32_t>(slot));
        for (uint32_t k = 0; k < 3; ++k)
            wr_f32(ctx, position + 4 * k, rd_f32(ctx, entry + 4 * k) - rd_f32(ctx, player_entry + 4 * k));
        if (grid_headings) wr_f32(ctx, orientation + 4, heading_of(ctx, entry, 0x18790u) - rd_f32(ctx, heading));
        const uint32_t n = static_cast<uint32_t>(i);
        uint32_t comm;
        if (mode == kVersusPhantom) {
            comm = init_car(ctx, frame, {player + comm_setup, kPhantomSetupBlock, 0, 0, t76, position, orientation, 1}, 1,
                            0x18800u);
        } else {
            const uint32_t type = rd32(ctx, rd32(ctx, kOpponentCarModels + 4 * n) + 84);
            comm = init_car(ctx, frame,
                            {player + comm_setup, rd32(ctx, kCarTypeRecords + 4 * type), 1, 0, t76, position, orientation,
                             rd32(ctx, kOpponentCarOption)},
                            1, 0x18840u);
        }
        wr32(ctx, kOpponentSimComm + 4 * n, comm);
        set_lane(ctx, racer_at(1 + n), slot, 0x18860u);
    }

    // Step 20: one settling step with neutral inputs.
    const uint32_t settle = frame + kSettleInput;
    kernel(ctx, kMemSet, 0x18890u, {settle, 0, kSimInputSize});
    const uint8_t phantom_bytes = mode == kVersusPhantom ? 1 : 0;
    wr8(ctx, settle + 84, phantom_bytes);
    wr8(ctx, settle + 85, phantom_bytes);
    routine(ctx, game::carsim::kDoSimworld, 0x188b0u, {rd32(ctx, kSimWorld)});
    routine(ctx, game::carsim::kSimCmdGo, 0x188c0u, {rd32(ctx, kPlayerSimComm), settle});
    for (int32_t i = 0; i < num_opponents(ctx); ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        copy_guest_words(ctx, sim_input(1 + n), sim_input(0), kSimInputSize);
        routine(ctx, game::carsim::kSimCmdGo, 0x188f0u, {rd32(ctx, kOpponentSimComm + 4 * n), settle});
    }
    routine(ctx, game::carsim::kDoSimworld, 0x18900u, {rd32(ctx, kSimWorld)});

    // Steps 21 to 24: wing settings and the car types' own values.
    const uint32_t player_car = rd32(ctx, rd32(ctx, kPlayerSimComm) + comm_car);
    if (rd32(ctx, player_car + kSimCarSimple) == 0) {
        const int32_t wing = static_cast<int32_t>(routine(ctx, game::settings::kUiGetWing, 0x18920u, {}));
        wr_f32(ctx, rd32(ctx, player_car + kSimCarWing) + kWingSetting, guest_itof(ctx, 2 * wing + 1, 0x18930u));
    }
    const bool phantom_car = mode == kVersusPhantom && num_opponents(ctx) > 0;
    if (phantom_car) {
        const uint32_t car0 = rd32(ctx, rd32(ctx, kOpponentSimComm) + comm_car);
        wr_f32(ctx, rd32(ctx, car0 + kSimCarWing) + kWingSetting,
               guest_utof(ctx, 2 * rd32(ctx, phantom + kPhantomWing) + 1, 0x18960u));
    }
    const uint32_t player_type = rd32(ctx, rd32(ctx, kPlayerCarModel) + 84);
    copy_type_values(ctx, rd32(ctx, player_car + kSimCarTypeValues), rd32(ctx, kCarTypeRecords + 4 * player_type));
    for (int32_t i = 0; i < num_opponents(ctx); ++i) {
        const uint32_t comm = rd32(ctx, kOpponentSimComm + 4 * static_cast<uint32_t>(i));
        // The world serves the car's commands on its own steps: each pass
        // gives the other tasks a kernel boundary.
        while (rd32(ctx, comm + 4) == 0) kernel(ctx, kFlushDCacheAll, 0x18990u, {0});
        const uint32_t values = rd32(ctx, rd32(ctx, comm + comm_car) + kSimCarTypeValues);
        if (mode == kVersusPhantom) {
            copy_type_values(ctx, values, rd32(ctx, kCarTypeRecords + 4 * rd32(ctx, phantom + kPhantomBody)));
        } else {
            for (uint32_t k = 0; k < cartype::kValueCount; ++k) wr_f32(ctx, values + cartype::kValues + 4 * k, G(kRaceOne));
        }
    }

    // Steps 25 to 30: restart points, recorder, controls, flags.
    call(ctx, kInitRestartStuff, 0x18a00u);
    if (mode == kVersusPhantom) {
        kernel(ctx, kMemSet, 0x18a20u, {rec + record::kReplay, 0, replay::kBlockSize});
        wr32(ctx, rec + record::kReplay + replay::kPlayback, 0xffffffffu);
        wr32(ctx, rec + record::kReplay + replay::kInitialised, 0);
        routine(ctx, kRepInitPhantom, 0x18a40u, {0});
    } else {
        routine(ctx, kRepInit, 0x18a50u, {rec + record::kReplay});
    }
    kernel(ctx, kMemSet, 0x18a60u, {kRaceCPortData, 0, 44});
    wr32(ctx, kRaceCPortData + 32, device_record(rd32(ctx, rec + 8584)));
    wr32(ctx, kRaceCPortData + 36, kDefaultDeviceRecord);
    kernel(ctx, kMemSet, 0x18aa0u, {sim_input(0), 0, kSimInputSize});
    for (int32_t i = 0; i < num_opponents(ctx); ++i)
        kernel(ctx, kMemSet, 0x18ac0u, {sim_input(1 + static_cast<uint32_t>(i)), 0, kSimInputSize});
    const bool versus_cars = mode == kVersusCars && !skidpad;
    wr8(ctx, rec + 112, versus_cars ? 1 : 0);
    wr32(ctx, kRaceModeWord, versus_cars ? 0 : 1);
    wr8(ctx, sim_input(0) + 24, versus_cars ? 5 : 0);
    return priority;
}

}  // namespace session
}  // namespace tessel::game::racing
