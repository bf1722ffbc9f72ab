#include "support/race_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"
#include "support/ai_constants.h"
#include "support/ai_track_data.h"
#include "support/camera_constants.h"
#include "support/camera_regions.h"
#include "support/draw_constants.h"
#include "support/math_constants.h"
#include "support/physics_constants.h"
#include "support/race_constants.h"
#include "support/race_images.h"
#include "support/raw_sound_maker.h"
#include "support/scene_constants.h"
#include "support/scene_models.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/sound3d_image.h"
#include "support/sound_bed.h"
#include "support/sound_constants.h"
#include "support/track_maker.h"
#include "support/track_mesh.h"

extern "C" uint64_t FN_do_controls__46dc0(PPCContext* ctx);


extern "C" uint64_t FN_do_auto_controls__46f5c(PPCContext* ctx);
extern "C" uint64_t FN_WalkStateTable__03e28(PPCContext* ctx);

namespace tessel::testbed {
namespace {

namespace rc = race;

// Guest functions the race reaches.
constexpr uint32_t kTrackInit1 = 0x1166dc, kTrackInit2 = 0x11726c, kViewTrack = 0x11a5d4;
constexpr uint32_t kMemInit = 0x125cb4, kMemDefineZone = 0x125d6c, kMsGlobalInit = 0x124d48, kInit3DSounds = 0x1294e0;
constexpr uint32_t kWalkStateTable = 0x103e28;

// Race globals and records.
constexpr uint32_t kGameRecord = rc::kGameRecord;
constexpr uint32_t kOpponentSetting = 0x17cde0;
constexpr uint32_t kOpponentModels = 0x181e78;
constexpr uint32_t kTimerSignal = 0x17789c;
constexpr uint32_t kListSend = 0x16f000;  // the graphics state's send routine
constexpr uint32_t kRaceParentTask = 0x181b74, kRaceReadySignal = 0x181b68, kRaceEndSignal = 0x181b78;
constexpr uint32_t kSimWorldWord = 0x186008, kSimStepBudget = 0x187540;

// Where the stand-ins keep their records.
constexpr uint32_t kZoneBytes = 0x200000;
// The screen's bitmap item, its record and its buffer (only its address is used).
constexpr uint32_t kDestItem = 0x5a5a, kDestRecord = 0x3f0000, kDestBuffer = 0x700000;
// The scene's data (see plant_scene) and the image words that lead to it.
constexpr uint32_t kSceneData = 0x3000000, kSceneDataBytes = 0x400000;
constexpr uint32_t kSetupPreLit = 0x101034;  // the draw library's untextured pre-lit set-up
constexpr uint32_t kViewSceneFloats = 0x17bd48;
constexpr uint32_t kSoundOptionsWord = 0x17d930, kSoundOptions = 0x3ec000;
constexpr uint32_t kSoundPortOut = 0x12ca1d, kSoundPortIn = 0x12ca24;  // the game sound's port names
constexpr uint32_t kTrackData = 0x184cf8, kTrackGroups = 0x18758c, kBackgroundGroup = 0x187594, kShadowGroup = 0x187598;
// The simulation's ground: a flat quad mesh of 64 x 64 cells of 10 m; the
// cars' data blocks.
constexpr uint32_t kCarData = 0x0c00000;
constexpr uint32_t kMallocDebug = 0x1757d4;
constexpr int32_t kMeshCells = 64;
constexpr float kCell = 10.0f;
// The track: the AI's oval (40 points, straights of 200 m, bends of 60 m)
// centred on the mesh, z in the AI's sense; its arrays at kOval. The grid
// lies on the lower straight, two by two, facing +x toward the line at
// point 0, and the cars first head for point 34; a simple-model car starts
// with its own heading (+z in the simulation) whatever the grid says.
constexpr uint32_t kOval = 0x0c80000;
constexpr float kCentreX = 320.0f, kCentreZ = -320.0f, kGridX = kCentreX - 48.0f, kGridZ = -(kCentreZ - 60.0f);
constexpr int32_t kStartPoint = 34;

// What stands in for the rest of the game, and why. Everything not listed
// runs as translated: the race's own routines, the simulation thread and
// its tick, the simulation world (its mailboxes, commands, steps and
// output copies, simple-model cars on a flat quad mesh), and the libraries,
// memory zones, memory images, debug watch list, replay test and random
// numbers they call.
//
// - The car set-up into the world (InitCar, the model file and the full car
//   data): each car is a simple-model car on the flat mesh at its grid
//   place (the world's own car builder, with the engine and gearbox stand-
//   ins of sim_records); InitSimWorld makes the world with init_simworld.
// - The opponents' crash handling (HandleDroneCrashing): no walls on the
//   flat mesh. The opponent AI itself (checkpoints, state walk, ranking,
//   personalities, state set-up) runs for real over the oval track and the
//   race state tables of ai_track_data, and so does the player's driver
//   step (complexSim): in a race against computer cars the race set-up
//   hands the player's car to the AI, as in the attract mode (no pad).
// - Effects, shadows, headlights (the camera-and-effects code: no effect
//   data here), the cones' collisions, and the full car's parameter blocks
//   (initCarModel: the cars are simple-model cars). The scene itself runs
//   for real: its set-up (MS_PreInit, MS_Init, the level-of-detail
//   binding, lights, areas, world lists, the car models built by
//   MS_buildcar from initCarBody's selection, the skid-mark pool, the
//   radar) over the scene data that plant_scene publishes, the mirror and
//   radar frames, the crowd textures' step, and the world render
//   (MS_ShowWorld) with the real 3D draw library under it (M_Draw, the pod
//   loop, the pre-lit set-up and draw): the synthetic pods are flat pre-lit
//   quads, untextured (no texture images here).
// - 2D drawing (sprites, text), the graphics state's list submission and
//   the triangle engine's reset: the command list (whose reservations are
//   the graphics state's own) is read back after every frame instead of
//   being sent.
// - The music (sndStartMusic, sndStopMusic): it streams the soundtrack
//   from disc on a thread of its own, which the scripted kernel does not
//   run. Everything else of the sound runs for real on the audio and
//   audio-patch folios: the race's sound set-up and teardown (the graph,
//   the samples made from the track image's raw sounds, attachments, the
//   DSP report), the pool of 3D sounds made at the game's start, the
//   engine, road, skid, scrape, crash, echo and tire sounds, the voice-overs
//   and the opponents' voices with the 3D sound library under them.
// - Replay recording and the front end's settings getters and input (UI_*,
//   GetCPortData, Ctrl_TranslateInput): fixed answers, no pad.
constexpr uint32_t kNoOps[] = {
    // cone collisions' set-up
    0x10ee18, 0x10ee30,
    // effects, shadows, headlights, the phantom, 2D sprites, joystick, car parameter blocks
    0x112a74, 0x10c860, 0x10ce14, 0x11d240, 0x127250,
    0x14c128, 0x137054, 0x11e3f0, 0x116d10,
    // music
    0x128ad4, 0x128d14,
    // simulation world and set-up
    0x10e3e8, 0x126ac4, 0x1273a8, 0x1112e0, 0x11122c, 0x1739a0, 0x173c28, 0x1749b0, 0x10e0c8,
    // replay recording
    0x126e00, 0x126ea0, 0x126e58, 0x126c80, 0x126bc4, 0x127450, 0x1274b8, 0x127538,
    // cones, echo zones, effects, shadows
    0x10ebe0, 0x1126e8, 0x113984, 0x113c68, 0x10f334,
    0x10d150, 0x113410, 0x112f50,
    // 2D, list submission
    0x11c6c0, 0x11bb84, 0x11b668, 0x17143c, 0x14dc54, 0x171d74,
    0x14b798, 0x14b29c, 0x12ebd4, 0x14c0c4, 0x14e9f8, 0x14c094, 0x14d6d8, 0x1718f0,
    // input and the front end's settings
    0x10f9a8, 0x10fc64, 0x131ca8, 0x13179c, 0x131ba0, 0x131a64, 0x131a14, 0x131a3c, 0x1319ec, 0x131c58, 0x131c18,
    // replay and phantom keeping, skidpad
    0x127100, 0x127424, 0x126b54, 0x12e6d8, 0x12e578, 0x13aa28, 0x13ab94,
};

// The track directory and body names the bed's tables point at.
const std::pair<uint32_t, const char*> kNames[] = {
    {0x3c8000, "ring"}, {0x3c8020, "coast"}, {0x3c8040, "bodyB"},
};

}  // namespace

RaceWorld::RaceWorld(RaceWorldOptions options)
    : options_(options), kernel_(bed_.ctx()), ground_(sim::TrackMesh::flat(kMeshCells, kMeshCells, kCell)) {
    bed_.sync();
    folders_ = std::make_unique<GameFolders>();
    install_game_sound(shim_, g(), *folders_, true);
    tasks_ = std::make_unique<ScriptedTasks>(bed_);
    // The screen's bitmap as LookupItem gives it: its width and buffer.
    tasks_->add_record(kDestItem, kDestRecord);
    g().poke32(kDestRecord + 36, 320);
    g().poke32(kDestRecord + 76, kDestBuffer);
    plant_constants();
    write_images();
    install_stand_ins();
    physics::plant_car_constants(g());
    physics::plant_running_car_constants(g());
    sim::plant_sim_constants(g());
    sim::install_drive_stand_ins(bed_);
    install_drivers();

    // The state driver's part before any race: the zone block, zone 1's
    // mark at its start.
    bed_.call(kMemInit, {kZoneBytes});
    bed_.call(kMemDefineZone, {1});
    // The game's start: the scene record and its draw context, the pool of
    // 3D sounds.
    bed_.call(kMsGlobalInit, {});
    bed_.call(kInit3DSounds, {});
}

RaceWorld::~RaceWorld() {
    tasks_.reset();
    shim_.shutdown();
    reset_filesystem_state();
    folders_.reset();
}

void RaceWorld::plant_constants() {
    rc::plant_race_constants(g());
    rc::plant_session_constants(g());
    for (const auto& [a, s] : kNames) g().poke_string(a, s);
    for (uint32_t t = 0; t < 7; ++t) g().poke32(0x17c780 + 4 * t, t == 1 ? 0x3c8000u : 0x3c8020u);
    g().poke32(0x17bf34 + 4 * 2, 0x3c8040);
    // The tachometer's six fill vertices and their texture coordinates.
    for (uint32_t k = 0; k < 6; ++k) {
        g().poke_f32(0x17bed4 + 8 * k, 200.0f + 4.0f * static_cast<float>(k));
        g().poke_f32(0x17bed4 + 8 * k + 4, 180.0f - 3.0f * static_cast<float>(k));
        g().poke_f32(0x17bf04 + 8 * k, 0.125f * static_cast<float>(k));
        g().poke_f32(0x17bf04 + 8 * k + 4, 1.0f - 0.125f * static_cast<float>(k));
    }

    // The share of the screen's height the world takes in each of the six
    // views: all of it outside, three quarters above the cockpit's
    // dashboard.
    for (uint32_t v = 0; v < 6; ++v) g().poke_f32(kViewSceneFloats + 4 * v, v == 1 ? 0.75f : 1.0f);

    g().poke32(0x184cf4, kGameRecord);
    // The camera's constants and race data (its start positions on the
    // grid's line), and the math kernels it calls.
    camera_image::plant(g());
    scene_image::plant(g());
    // The draw context's far limit as MS_Init sets it: a race's view reaches
    // far beyond the scene tests' half unit.
    g().poke_f32(scene_image::kMerc96, 1000.0f);
    draw_constants::plant(g());
    math_image::plant(g());
    math_image::plant_library(g());  // tanf for the tachometer fill, atanf and atan2f for the 3D sounds
    camera_regions::plant_race_camera_data(g(), kGridX);
    // The AI's constants and state tables, the oval and the game record's
    // words for it (its edges and point count).
    ai::plant_ai_constants(g());
    ai::write_race_state_tables(g());
    OvalTrackSpec oval;
    oval.centre_x = kCentreX;
    oval.centre_z = kCentreZ;
    oval_ = build_oval_track(g(), kOval, oval);
    g().poke32(kGameRecord + 8596, oval_.edge1);
    g().poke32(kGameRecord + 8600, oval_.edge2);
    g().poke32(kGameRecord + 8604, 0);
    g().poke32(kGameRecord + 8608, static_cast<uint32_t>(oval_.n));
    // The graphics state's list: room for a whole frame and more, so the
    // reservations never need the send routine (a stand-in that only
    // rewinds the list).
    g().poke32(kGameRecord, kGState);
    g().poke32(kGState + 0, kListSend);
    g().poke32(kGState + 4, kList + kListRoom);
    g().poke32(kGState + 8, kList);
    g().poke32(kGState + 36, kListRoom / 4);
    g().poke32(kGameRecord + 8580, rc::kSemaphore);
    g().poke32(kGameRecord + 8584, 2);
    g().poke32(kGameRecord + 8592, 0xffffffffu);  // no second-processor request: the tick runs on the thread
    g().poke32(kOpponentSetting, options_.opponents);
    g().poke32(0x17d684, rc::kPhantom);
    // The front end's side of the race: its task and the signal it waits
    // on for the race to be ready.
    g().poke32(kRaceParentTask, ScriptedTasks::kFrontEnd);
    g().poke32(kRaceReadySignal, 0x80000000u);
}

// The three images; the track header names the oval built in guest memory.
void RaceWorld::write_images() {
    race_images::TrackImageSpec track;
    track.oval = oval_;
    track.grid_x = kGridX;
    track.grid_z = kGridZ;
    track.start_point = kStartPoint;
    // The race's raw sounds: a square wave each, its own level.
    for (uint32_t b = race_images::kFirstSoundBuffer; b <= race_images::kLastSoundBuffer; ++b) {
        RawSound sound;
        sound.frames =
            RawSound::square(1200, static_cast<int16_t>(4000 + 400 * (b - race_images::kFirstSoundBuffer)));
        track.art[b] = RelocatableBlock{sound.bytes(), {}, true};
    }
    folders_->write_data("t/ring.img", race_images::track_image(track));
    folders_->write_data("c/bodyB.img", race_images::car_image());
    folders_->write_data("e/e1.img", race_images::engine_image());
}

void RaceWorld::install_stand_ins() {
    for (uint32_t a : kNoOps) bed_.fake(a);
    auto answer = [this](uint32_t addr, uint32_t value) { bed_.fake(addr, [value](PPCContext* c) { c->r[3] = value; }); };
    answer(0x131718, options_.track);  // UI_GetTrack
    answer(0x131ab4, 0);               // UI_GetOpponent: computer cars
    answer(0x1317c4, options_.laps);   // UI_GetNumLaps
    answer(0x131818, 2);               // UI_GetBody
    answer(0x131874, 1);               // UI_GetEngine
    answer(0x1318d0, 1);               // UI_GetTires
    answer(0x13192c, 5);               // UI_GetGears
    answer(0x131978, 3);               // UI_GetWing
    answer(0x131bf0, 1);               // UI_IsTrackMapOn
    answer(0x11bb84, kDestItem);       // GS_GetDestBuffer: the screen's bitmap item
    bed_.fake(0x173fa4, [this](PPCContext* c) {  // SampleSystemTimeTV: a clock of 1/60 s per call
        clock_us_ += 16666;
        g().poke32(c->r[3], clock_us_ / 1000000);
        g().poke32(c->r[3] + 4, clock_us_ % 1000000);
    });
    // InitSimWorld: the world of four sub-steps a tick, earth's gravity.
    bed_.fake(0x10bcb8, [this](PPCContext* c) {
        c->f[1] = 1.0f / 240.0f;
        const uint32_t w = game::routine(c, game::carsim::kInitSimworld, 0, {4, 0});
        wr_f32(c, w + game::carsim::world::kGravity + 4, -9.8f);
        wr32(c, kSimWorldWord, w);
        wr32(c, kSimStepBudget, 0xffffffffu);
        c->r[3] = w;
    });
    // InitCar: a mailbox with a simple-model car at the grid place (the
    // player's absolute, the others' relative to it), posted for INIT.
    bed_.fake(0x10bf28, [this](PPCContext* c) {
        const bool player = c->r[3] == 0;
        const uint32_t at = c->r[8];
        sim::SimpleCarParams car;
        car.x = rd_f32(c, at) + (player ? 0.0f : player_x_);
        car.z = rd_f32(c, at + 8) + (player ? 0.0f : player_z_);
        if (player) {
            // The track model, on the game library's heap as the model
            // file's parse leaves it (the session frees it at the race end).
            player_x_ = car.x, player_z_ = car.z;
            mesh_ = game::routine(c, kMallocDebug, 0, {32u * kMeshCells * kMeshCells, 0, 0});
            ground_.plant(g(), mesh_);
        }
        car.mesh_quads = mesh_;
        car.mesh_start = mesh_ + 32 * static_cast<uint32_t>(mesh_index(car.x, car.z));
        car.mesh_count = static_cast<uint32_t>(kMeshCells * kMeshCells);
        const uint32_t m = game::routine(c, game::carsim::kInitSimcomm, 0, {rd32(c, kSimWorldWord)});
        const uint32_t setup = m + game::carsim::comm::kSetup;
        sim::fill_simple_setup(g(), setup, kCarData + 0x1000 * next_comm_++, car);
        // The automatic controls' gains: throttle by the speed short of
        // the target, at most 0.8 in any gear; brake by the speed over it.
        g().poke_f32(setup + game::car::setup::kAutoThrottleGain, 0.1f);
        for (uint32_t k = 0; k < 15; ++k) g().poke_f32(setup + game::car::setup::kGearThrottleLimit + 4 * k, 0.8f);
        g().poke_f32(setup + game::car::setup::kAutoBrakeGain, 0.05f);
        g().poke_f32(setup + game::car::setup::kAutoBrakeMax, 0.5f);
        wr32(c, m + game::carsim::comm::kCommand, game::carsim::kCmdInit);
        c->r[3] = m;
    });
    answer(0x112700, 0);  // EchoTest: no echo zone here
    bed_.fake(kListSend, [this](PPCContext* c) { g().poke32(c->r[3] + 8, kList); });
    // The 3D sound library's image, its patch's ports named as the game's
    // sound graph connects them, and the sound options (game volume 7,
    // music volume 5).
    sound3d::plant_sound3d_image(g());
    g().poke_string(sound3d::kPatchOutName, g().peek_string(kSoundPortOut, 8));
    g().poke_string(sound3d::kPatchInName, g().peek_string(kSoundPortIn, 8));
    g().poke32(kSoundOptionsWord, kSoundOptions);
    g().poke8(kSoundOptions + 7, 7);
    g().poke8(kSoundOptions + 6, 5);
    for (uint32_t o : {129u, 136u, 141u, 142u}) bed_.kernel(o, [](PPCContext*) { return 0u; });
}

// The drivers: the checkpoint code keeps every race entry, the ranking
// orders them, the state walk gives every car its request (target point,
// target speed, gear), and the simulation's automatic controls turn the
// request into steering, throttle and brake. The synthetic gearbox has one
// forward gear, so a request for a higher one is held in first.
void RaceWorld::install_drivers() {
    bed_.fake(kWalkStateTable, [](PPCContext* c) {
        const uint32_t in = c->r[7];
        FN_WalkStateTable__03e28(c);
        if (static_cast<int8_t>(rd8(c, in + game::carsim::input::kGearSelect)) > 1)
            wr8(c, in + game::carsim::input::kGearSelect, 1);
    });
    bed_.fake(game::car::kFnDoControls, [](PPCContext* c) { FN_do_controls__46dc0(c); });
    bed_.fake(game::car::kFnDoAutoControls, [](PPCContext* c) { FN_do_auto_controls__46f5c(c); });
}

// What the track and car images hold for the scene, built by the scene's
// builders outside the race's zone and published where the race load left
// the images' words: the track's groups over its areas (one every four
// areas along the oval, each area seeing ten on either side; the oval's
// z is the scene's, the simulation's mirrored), a background
// group, the shadow group, the turning group and the skid-mark pool, the
// light chains, and the cars' body and wheel tables. Built afresh for every
// race at the same addresses.
void RaceWorld::plant_scene() {
    namespace sm = scene_models;
    scene_heap_ = std::make_unique<BumpAllocator>(kSceneData, kSceneDataBytes);
    for (uint32_t a = kSceneData; a < kSceneData + kSceneDataBytes; a += 4) g().poke32(a, 0);
    sm::SceneData scene(g(), *scene_heap_);
    const uint32_t header = g().peek32(kTrackData);
    const sm::Track lights = scene.track();
    for (uint32_t off = 48; off <= 64; off += 4) g().poke32(header + off, g().peek32(lights.data + off));
    g().poke32(header + 112, g().peek32(lights.data + 112));
    const uint32_t n = static_cast<uint32_t>(oval_.n);
    const uint32_t areas = scene_heap_->alloc(12 * n);
    for (uint32_t i = 0; i < n; ++i) {
        g().poke_f32(areas + 12 * i, g().peek_f32(oval_.points + 32 * i));
        g().poke_f32(areas + 12 * i + 8, g().peek_f32(oval_.points + 32 * i + 8));
    }
    g().poke32(header + 24, areas);
    const uint32_t rows = scene_heap_->alloc(32 * n);
    for (uint32_t r = 0; r < n; ++r)
        for (int32_t d = -10; d <= 10; ++d) {
            const uint32_t a = static_cast<uint32_t>(static_cast<int32_t>(r + n) + d) % n;
            const uint32_t w = rows + 32 * r + 4 * (a / 16);
            g().poke32(w, g().peek32(w) | (3u << (2 * (a % 16))));  // seen in every camera mode
        }
    g().poke32(header + 116, rows);
    g().poke32(header + 120, 1);
    g().poke32(header + 128, 12);
    const uint32_t turning = scene.simple_group(1, {2});
    g().poke32(turning + 12, scene.matrix());
    g().poke32(turning + 16, g().peek32(turning + 12));
    scene.make_drawable(turning, kSetupPreLit);
    g().poke32(header + 132, turning);
    constexpr uint32_t kKinds[] = {1, 3, 4, 7, 8, 7, 5, 8};
    uint32_t prev = 0;
    for (uint32_t a = 0; a < n; a += 4) {
        const sm::Box ground{.ox = -60, .oy = 0, .oz = -60, .sx = 40, .sy = 0.1f, .sz = 120};
        const uint32_t grp =
            scene.group(kKinds[(a / 4) % 8], {{scene.pods(3, 0, ground), 3, 0}, {scene.pods(1, 0, ground), 1, 0}});
        const uint32_t m = scene.matrix(g().peek_f32(areas + 12 * a), 0, g().peek_f32(areas + 12 * a + 8));
        g().poke32(grp + 12, m);
        g().poke32(grp + 16, m);
        scene.make_drawable(grp, kSetupPreLit, 0.25f + 0.0625f * static_cast<float>((a / 4) % 8));
        g().poke32(grp + 20, a);
        g().poke32(grp + 4, prev);
        prev = grp;
    }
    g().poke32(kTrackGroups, prev);
    const uint32_t background = scene.simple_group(0, {2});
    g().poke32(background + 16, scene.matrix());
    scene.make_drawable(background, kSetupPreLit, 0.75f);
    g().poke32(kBackgroundGroup, background);
    g().poke32(kShadowGroup, scene.simple_group(1, {3}));
    // The cars: every body, alternate body and wheel pod drawable, pre-lit
    // (their textures left out: no texture images here).
    const sm::CarModelData cars = scene.car_data(2);
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t v = 0; v < 2; ++v)
            for (uint32_t grp : {cars.body[r][v], cars.alt[r][v]}) scene.make_drawable(grp, kSetupPreLit, 0.875f);
    scene.make_drawable(cars.wheel_group, kSetupPreLit, 0.125f);
}

int32_t RaceWorld::mesh_index(float x, float z) const {
    const int32_t i = static_cast<int32_t>(x / kCell), j = static_cast<int32_t>(z / kCell);
    return j * kMeshCells + i;
}

bool RaceWorld::start_race() {
    ScriptedTasks& t = *tasks_;
    next_comm_ = 0;
    const uint32_t load = t.start(kTrackInit1, {}, 110);
    if (!t.run(load)) return false;
    if (t.alive(load)) {
        ADD_FAILURE() << "trackInit_1 did not end";
        return false;
    }
    plant_scene();
    session_ = t.start(kTrackInit2, {}, 90);
    if (!t.run(session_)) return false;
    const std::vector<uint32_t> children = t.children(session_);
    if (children.size() != 1 || !t.waiting(session_)) {
        ADD_FAILURE() << "the session task did not start the simulation thread and wait for it";
        return false;
    }
    sim_ = children[0];
    if (!t.run(sim_)) return false;  // its start-up, up to the metronome wait
    if (!sim_period()) return false;
    if (!t.run(session_)) return false;
    const uint32_t ready = g().peek32(kRaceReadySignal);
    if ((t.pending(ScriptedTasks::kFrontEnd) & ready) == 0) {
        ADD_FAILURE() << "the race was not reported ready";
        return false;
    }
    t.take(ScriptedTasks::kFrontEnd, ready);
    return true;
}

bool RaceWorld::sim_period() {
    if (!tasks_->waiting(sim_)) {
        ADD_FAILURE() << "the simulation thread is not waiting for its metronome";
        return false;
    }
    tasks_->signal(sim_, g().peek32(kTimerSignal));
    return tasks_->run(sim_);
}

uint32_t RaceWorld::frame() {
    const uint32_t result = bed_.call(kViewTrack, {2});
    words_.clear();
    for (uint32_t a = kList; a < g().peek32(kGState + 8); a += 4) words_.push_back(g().peek32(a));
    g().poke32(kGState + 8, kList);
    return result;
}

bool RaceWorld::end_race() {
    ScriptedTasks& t = *tasks_;
    t.signal(session_, g().peek32(kRaceEndSignal));
    if (!t.run(session_)) return false;  // stops the simulation thread, waits for its end
    if (!t.run(sim_)) return false;
    if (t.alive(sim_)) {
        ADD_FAILURE() << "the simulation thread did not end on its stop signal";
        return false;
    }
    if (!t.run(session_)) return false;
    if (t.alive(session_)) {
        ADD_FAILURE() << "the race session task did not end";
        return false;
    }
    return true;
}

}  // namespace tessel::testbed
