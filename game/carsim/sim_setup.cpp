// The simulation world and the cars in it: InitSimWorld makes the world with
// the race's time step and gives the controls records and the race entries
// their first values; InitCar builds one car's 544-byte set-up block, makes
// its SimComm mailbox and posts the INIT command; M2ReadQMFFile reads a
// quad-mesh file into zone 2's temporary area and has it parsed onto the
// heap. SetupCarControlPad puts the digital pad's steering values into a
// set-up; DriveCar (uncalled) posts a fixed driving command; three routines
// are empty.
#include "game/carsim/contact.h"
#include "game/carsim/driver.h"
#include "game/carsim/world.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/physics/objects.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/shell.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;

// InitCar reaches these two routines by guest address, not by a C++ call. The offset is the one at
// the end of the function's name below, so the two have to stay in step.
constexpr uint32_t kSetupCarControlPad = kTextBase + 0x9bd8u;
constexpr uint32_t kM2ReadQmfFile = kTextBase + 0xbba0u;

// Filesystem folio (4).
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;
// The record's size, then the byte offsets of the three words M2ReadQMFFile takes from it.
constexpr uint32_t kFileInfoSize = 40, kInfoBytes = 8, kInfoBlocks = 12, kInfoBlockSize = 16;
constexpr uint32_t kTextZone = 2;

// Game-image data.
constexpr uint32_t kSubsteps = 0x17cdd0u;           // g_sim_substeps
constexpr uint32_t kWorldParams = 0x177b70u, kWorldParamsArcade = 0x177b7cu;
constexpr uint32_t kWorldVector = 0x177890u;
constexpr uint32_t kPadSetupA = 0x177be0u, kPadSetupB = 0x177be4u;
constexpr uint32_t kMsgNoWorld = 0x10c7c2u, kMsgNoControls = 0x10c7feu, kMsgNoMesh = 0x10c822u;
constexpr uint32_t kDriveSteer = 0x10c324u, kTicksPerSecond = 0x10c328u, kStartX = 0x10c32cu;

constexpr uint32_t kStartCheckpointIndex = 130;

// The SimCarSetup fields are the world's.
namespace setup = carsim::setup;

// InitCar's frame: the set-up block, the two mesh counts.
constexpr uint32_t kInitCarFrame = 640, kSetupBlock = 16, kCount2 = 560, kRecordCount = 564;
// r3 to r10 carry the first eight arguments; the next one lies on the stack, 8 bytes above the
// caller's r1.
constexpr uint32_t kNinthArg = 8;  // the ninth argument's word in the caller's frame

// M2ReadQMFFile's frame: the file item and the 40-byte information record.
constexpr uint32_t kReadFrame = 80, kFileItem = 8, kFileInfo = 16;

constexpr uint32_t kDriveFrame = 128, kDriveInput = 16;
constexpr uint8_t kDriveGear = 3;


// The player's port read into the controls record at controls.
void read_port(PPCContext* ctx, uint32_t controls, uint32_t site) {
    // The port is chosen by the game record alone, so a drone's record filled through here gets
    // the same port's data as the player's.
    const uint32_t rec = game_record(ctx);
    routine(ctx, shell::kGetCPortData, site, {rd32(ctx, rec + 104), rd8(ctx, rec + 93), controls});
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;
using namespace tessel::game::racing::os;

extern "C" {

uint64_t FN_InitSimWorld__0bcb8(PPCContext* ctx) {
    frame_enter(ctx, 32);
    // Read as signed this is -1. CarSimFunction steps the world on a non-zero budget but counts
    // down just a positive one, so the world runs without a limit.
    wr32(ctx, kSimStepBudget, 0xffffffffu);
    const int32_t n = static_cast<int32_t>(rd32(ctx, kSubsteps));
    // The time step is kFull / (kTicksPerSecond * substeps), so doubling the substeps halves it.
    // The substep count must not be zero, as it ends up in the divisor.
    const float steps = guest_itof(ctx, n, 0xbcdcu);
    const float product = G(kTicksPerSecond) * steps;
    const float dt = G(kFull) / product;
    const uint32_t params = routine(ctx, game::settings::kUiIsArcadeMode, 0xbcf4u, {}) != 0 ? kWorldParamsArcade : kWorldParams;
    // Set after the arcade-mode call, since f1 is a volatile register that a call may overwrite.
    ctx->f[1] = dt;
    const uint32_t world = routine(ctx, game::carsim::kInitSimworld, 0xbd10u, {static_cast<uint32_t>(n), params});
    // Stored even when it is 0. InitCar later takes the world for its mailbox from here.
    wr32(ctx, kSimWorld, world);
    uint32_t result = world;
    if (world == 0) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0xbd2cu, {kMsgNoWorld});
    } else {
        copy_guest_words(ctx, world + 4, kWorldVector, 12);
        // InitCar punts while this pointer is 0, so a successful InitSimWorld has to come before
        // the first InitCar.
        wr32(ctx, kPlayerControlsPtr, kPlayerControls);
        // The records are cleared before the device pointers go in; clearing them later would wipe
        // the pointers.
        kernel(ctx, kMemSet, 0xbd64u, {kPlayerControls, 0, controls::kSize});
        const int32_t count = num_opponents(ctx);
        for (int32_t i = 0; i < count; ++i)
            kernel(ctx, kMemSet, 0xbd80u, {drone_controls(static_cast<uint32_t>(i)), 0, controls::kSize});
        // The player's record gets device record 1 and the drones' get record 0, while the default
        // device is shared by all of them.
        wr32(ctx, kPlayerControls + controls::kDevice, kDeviceRecords[1]);
        wr32(ctx, kPlayerControls + controls::kDefaultDevice, kDefaultDeviceRecord);
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t c = drone_controls(static_cast<uint32_t>(i));
            wr32(ctx, c + controls::kDevice, kDeviceRecords[0]);
            wr32(ctx, c + controls::kDefaultDevice, kDefaultDeviceRecord);
        }
        for (int32_t i = 0; i < num_opponents(ctx); ++i) read_port(ctx, drone_controls(static_cast<uint32_t>(i)), 0xbde0u);
        // The bound is inclusive because entry 0 is the player: with 5 opponents, entries 0 to 5
        // are set.
        for (int32_t i = 0; i <= num_opponents(ctx); ++i) {
            const uint32_t r = racer_at(static_cast<uint32_t>(i));
            wr32(ctx, r + racer::kIndex, static_cast<uint32_t>(i));
            wr32(ctx, r + racer::kLaps, 0);
            wr32(ctx, r + racer::kCheckpoint, kStartCheckpointIndex);
            wr32(ctx, r + racer::kAi12, 0);
            wr32(ctx, r + racer::kAi16, 0);
            wr32(ctx, r + racer::kPosition, 1);
            // The largest signed word, so no signed lap time can be greater than this starting
            // best.
            wr32(ctx, r + racer::kBestLap, 0x7fffffffu);
            wr_f32(ctx, r + racer::kWorldX, G(kStartX));
            wr_f32(ctx, r + racer::kWorldZ, G(kOff));
            wr32(ctx, r + racer::kLastCheckpointTick, 0);
        }
    }
    frame_leave(ctx, 32);
    ctx->r[3] = result;
    return 0;
}

// InitCar(r3 set-up to start from or 0, r4 parameter block, r5 simple flag,
// r6 mesh file name or 0, r7 three start values, r8 position offset, r9
// three angles, r10 option; ninth: a byte on the stack) -> SimComm or 0.
uint64_t FN_InitCar__0bf28(PPCContext* ctx) {
    const uint32_t from = ctx->r[3], params = ctx->r[4], simple = ctx->r[5], mesh_name = ctx->r[6];
    const uint32_t start_values = ctx->r[7], offset = ctx->r[8], angles = ctx->r[9], option = ctx->r[10];
    // Read before frame_enter, while r1 is still the caller's stack pointer. Just the low byte of
    // the word is kept.
    const uint8_t ninth = static_cast<uint8_t>(rd32(ctx, ctx->r[1] + kNinthArg));
    frame_enter(ctx, kInitCarFrame);
    const uint32_t frame = ctx->r[1];
    const uint32_t block = frame + kSetupBlock;
    // The mailbox comes first, so a failure leaves before any set-up work and returns 0.
    uint32_t result = routine(ctx, game::carsim::kInitSimcomm, 0xbf70u, {rd32(ctx, kSimWorld)});
    if (result == 0) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0xbf88u, {kMsgNoSimComm});
        frame_leave(ctx, kInitCarFrame);
        ctx->r[3] = 0;
        return 0;
    }
    const uint32_t simcomm = result;
    // The block is built in layers, and later ones win: zeros and defaults, the caller's whole
    // set-up if given, the parameter block over its first kParamSize bytes, then the single
    // fields. Changing the order changes which source decides a field.
    kernel(ctx, kMemSet, 0xbfa4u, {block, 0, setup::kSize});
    for (uint32_t off : {setup::kMeshQuads, setup::kMeshStartQuad, setup::kMeshQuadCount, setup::kMeshScanWindow}) wr32(ctx, block + off, 0);
    for (uint32_t i = 0; i < 3; ++i) wr_f32(ctx, block + setup::kStartPos + 4 * i, G(kOff));
    // 36 bytes are the nine floats of a 3x3 matrix.
    copy_guest_words(ctx, block + setup::kStartOrient, game::physics::kIdentity, 36);
    if (from != 0) copy_guest_words(ctx, block, from, setup::kSize);
    copy_guest_words(ctx, block, params, setup::kParamSize);
    wr8(ctx, block + setup::kSimpleModel, static_cast<uint8_t>(simple));
    wr32(ctx, block + setup::kObjectStepPeriod, option);
    wr8(ctx, block + setup::kTireTempOff, ninth);
    // Written after both copies, so the temperature and the four tread values in from or params
    // have no effect.
    wr_f32(ctx, block + setup::kAmbientTemp, G(kDefaultAmbientTemp));
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, block + setup::kInitialTread + 4 * i, G(kFull));

    if (rd32(ctx, kPlayerControlsPtr) == 0) routine(ctx, fn::kPunt, 0xc05cu, {kMsgNoControls});
    // The port is read and translated before the device kind is tested. Kind 0 then has the pad's
    // steering values replace those copied in above.
    read_port(ctx, kPlayerControls, 0xc07cu);
    routine(ctx, ctrl::kCtrlTranslateInput, 0xc088u, {kPlayerControls});
    if (rd8(ctx, kPlayerControls + controls::kDeviceKind) == 0) routine(ctx, kSetupCarControlPad, 0xc0a0u, {block});

    // The parser is given the addresses of the block's orientation and position, so this has to
    // run before the offset is added and the angles are applied.
    if (mesh_name != 0) {
        const uint32_t mesh = routine(ctx, kM2ReadQmfFile, 0xc0c8u,
                                      {mesh_name, frame + kCount2, frame + kRecordCount, block + setup::kStartOrient,
                                       block + setup::kStartPos});
        // A missing mesh does not stop the car: the message is printed and the mesh fields keep
        // what the earlier layers gave them.
        if (mesh == 0) {
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0xc0e4u, {kMsgNoMesh, mesh_name});
        } else {
            wr32(ctx, block + setup::kMeshQuads, mesh);
            // The mesh is an array of 32-byte records and the start quad follows kRecordCount of
            // them: a count of 3 gives mesh + 96.
            wr32(ctx, block + setup::kMeshStartQuad, mesh + 32 * rd32(ctx, frame + kRecordCount));
            wr32(ctx, block + setup::kMeshQuadCount, rd32(ctx, frame + kCount2));
            wr32(ctx, block + setup::kMeshScanWindow, 1);
        }
    }
    copy_guest_words(ctx, block + setup::kStartVel, start_values, 12);
    // The offset is added to the position, not stored over it: a start at 10 with an offset of 2
    // gives 12.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t p = block + setup::kStartPos + 4 * i;
        wr_f32(ctx, p, rd_f32(ctx, p) + rd_f32(ctx, offset + 4 * i));
    }
    // Each turn works on the matrix the one before it left. Rotations about different axes do not
    // commute, so X, Y, Z is part of the result.
    carsim::rotate_by_angle(ctx, block + setup::kStartOrient, rd_f32(ctx, angles + 0), game::libs::kXrot, 0xc160u);
    carsim::rotate_by_angle(ctx, block + setup::kStartOrient, rd_f32(ctx, angles + 4), game::libs::kYrot, 0xc190u);
    carsim::rotate_by_angle(ctx, block + setup::kStartOrient, rd_f32(ctx, angles + 8), game::libs::kZrot, 0xc1c0u);
    // The three words become 4, 1, 4 for the full model and 2, 1, 2 for the simple one.
    const uint32_t parts = simple == 0 ? 4 : 2;
    wr32(ctx, block + setup::kContactSkip + 0, parts);
    wr32(ctx, block + setup::kContactSkip + 4, 1);
    wr32(ctx, block + setup::kContactSkip + 8, parts);
    // The option is scaled by the ticks per second and the fraction is dropped toward zero, so 7.9
    // would become 7.
    const float ticks = guest_itof(ctx, static_cast<int32_t>(option), 0xc1f4u) * G(kTicksPerSecond);
    wr32(ctx, block + setup::kBumperTimeout, static_cast<uint32_t>(ppc_fctiwz(ticks)));
    // Posting copies the block into the mailbox, so it may vanish with this frame right after.
    routine(ctx, game::carsim::kSimCmdInit, 0xc220u, {simcomm, block});
    frame_leave(ctx, kInitCarFrame);
    ctx->r[3] = simcomm;
    return 0;
}

// M2ReadQMFFile(r3 name, r4..r7 for the parser) -> the mesh or 0. The text
// lives in zone 2's temporary area only while it is parsed; every way out
// closes the file and gives the area back.
uint64_t FN_M2ReadQMFFile__0bba0(PPCContext* ctx) {
    const uint32_t name = ctx->r[3], count2 = ctx->r[4], records = ctx->r[5], orientation = ctx->r[6],
                   position = ctx->r[7];
    frame_enter(ctx, kReadFrame);
    const uint32_t frame = ctx->r[1];
    uint32_t mesh = 0;
    // A negative result means failure. Nothing is open then, so the code goes straight to the exit
    // with mesh still 0.
    if (!negative(os_call(ctx, kFileFolio, kOpenRawFile, 0xbbd0u, {frame + kFileItem, name, 0}))) {
        const uint32_t file = rd32(ctx, frame + kFileItem);
        const uint32_t info = frame + kFileInfo;
        if (!negative(os_call(ctx, kFileFolio, kGetRawFileInfo, 0xbbecu, {file, info, kFileInfoSize}))) {
            // Room for the file in whole blocks, plus 4 bytes so the closing zero fits even when
            // the last block is full: 3 blocks of 2048 bytes need 6148.
            const uint32_t size = rd32(ctx, info + kInfoBlocks) * rd32(ctx, info + kInfoBlockSize) + 4;
            // Zone 2 is current just for this allocation. The old zone is back before the parser
            // runs, so what the parser allocates does not land in the temporary area by default.
            const uint32_t previous = routine(ctx, shell::kMemSetZone, 0xbc10u, {kTextZone});
            routine(ctx, shell::kMemDefineTemp, 0xbc18u, {kTextZone});
            const uint32_t buffer = routine(ctx, shell::kMemAlloc, 0xbc20u, {size});
            routine(ctx, shell::kMemSetZone, 0xbc28u, {previous});
            // With no buffer the code falls through to the shared clean-up, which frees the area
            // and closes the file.
            if (buffer != 0) {
                const uint32_t bytes = rd32(ctx, info + kInfoBytes);
                const uint32_t read = os_call(ctx, kFileFolio, kReadRawFile, 0xbc44u, {file, buffer, bytes});
                if (negative(read)) {
                    kernel(ctx, kPrintfSysErr, 0xbc54u, {read});
                } else {
                    os_call(ctx, kFileFolio, kCloseRawFile, 0xbc64u, {file});
                    // The parser gets no length, so this zero marks the end of the text. It goes
                    // at the file's byte count, not at the end of the buffer.
                    wr8(ctx, buffer + bytes, 0);
                    mesh = routine(ctx, game::carsim::kProcessQmfData, 0xbc88u, {buffer, count2, records, orientation, position});
                    routine(ctx, shell::kMemFreeTemp, 0xbc90u, {kTextZone});
                    // This path has already closed the file and freed the area, so it returns
                    // here; falling through would do both a second time.
                    frame_leave(ctx, kReadFrame);
                    ctx->r[3] = mesh;
                    return 0;
                }
            }
            routine(ctx, shell::kMemFreeTemp, 0xbc90u, {kTextZone});
        }
        os_call(ctx, kFileFolio, kCloseRawFile, 0xbc64u, {file});
    }
    frame_leave(ctx, kReadFrame);
    ctx->r[3] = mesh;
    return 0;
}

// One value goes into the steering limit and a second into all five steer ratio words. The rest of
// the block is left as it is.
uint64_t FN_SetupCarControlPad__09bd8(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    wr_f32(ctx, block + setup::kMaxSteer, G(kPadSetupA));
    for (uint32_t i = 0; i < 5; ++i) wr_f32(ctx, block + setup::kSteerRatio + 4 * i, G(kPadSetupB));
    return 0;
}

// DriveCar(r3 SimComm): a fixed command, posted until the car takes it.
// Each retry passes a kernel boundary so the world can serve the car.
uint64_t FN_DriveCar__0b9f0(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3];
    frame_enter(ctx, kDriveFrame);
    const uint32_t in = ctx->r[1] + kDriveInput;
    // Clearing the block first makes every field not set below zero.
    kernel(ctx, kMemSet, 0xba10u, {in, 0, kSimInputSize});
    wr_f32(ctx, in + 8, G(kDriveSteer));
    wr_f32(ctx, in + 12, G(kHalf));
    wr_f32(ctx, in + 16, G(kOff));
    wr_f32(ctx, in + 20, G(kFull));
    wr8(ctx, in + 24, kDriveGear);
    wr8(ctx, in + 25, 0);
    while (routine(ctx, game::carsim::kSimCmdGo, 0xba5cu, {simcomm, in}) == 0) kernel(ctx, kFlushDCacheAll, 0xba68u, {0});
    frame_leave(ctx, kDriveFrame);
    return 0;
}

// These three leave the registers untouched, so r3 still holds whatever the caller put there.
uint64_t FN_make_safe_exit__0c290(PPCContext*) { return 0; }
uint64_t FN_add_forces__0c29c(PPCContext*) { return 0; }
uint64_t FN_DisplayModelDebugInfo__0c2a8(PPCContext*) { return 0; }

}  // extern "C"

namespace {
// InitCar's calls by guest address to the first and third entries depend on the functions being
// known by address, not just by C++ name.
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_SetupCarControlPad__09bd8), GAME_ROW(FN_DriveCar__0b9f0), GAME_ROW(FN_M2ReadQMFFile__0bba0),
    GAME_ROW(FN_InitSimWorld__0bcb8),       GAME_ROW(FN_InitCar__0bf28),  GAME_ROW(FN_make_safe_exit__0c290),
    GAME_ROW(FN_add_forces__0c29c),         GAME_ROW(FN_DisplayModelDebugInfo__0c2a8),
};
// Objects in one source file are initialized in order of definition, so kRows has to stay above
// kUnit.
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
