// Phase 5 of the race session task: everything the race loop draws. It
// binds the track's and the cars' pod groups to their detail levels, fixes
// the track's lighting and the scene colour, makes the effect pool and the
// shadows, loads the start-light sprites, settles the race's lap and
// opponent counts, picks the computer drivers' personalities and builds one
// render model per car with its shadow or headlights, bounding box and (the
// player's) collision object; then the skid-mark buffers and the stick.
#include "game/camera/camera_fx.h"
#include "game/draw3d/merc.h"
#include "game/frontend/settings.h"
#include "game/frontend/ui_art.h"
#include "game/game_hooks.h"
#include "game/race/race_records.h"
#include "game/race/session_phases.h"
#include "game/scene/car_model.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"
#include "game/twod/twod.h"

namespace tessel::game::racing::session {
namespace {

using namespace os;

constexpr uint32_t kMsInit = kTextBase + 0x21824u;
constexpr uint32_t kUpdateLights = kTextBase + 0x250fcu;
constexpr uint32_t kCopyTrackData = kTextBase + 0x253f8u;
constexpr uint32_t kAddBBox = kTextBase + 0x2573cu;
constexpr uint32_t kInitEfObjects = kTextBase + 0x12a74u;
constexpr uint32_t kRepRestorePhantom = kTextBase + 0x27250u;
constexpr uint32_t kBuildCar = kTextBase + 0x25508u;
constexpr uint32_t kCarTransparent = kTextBase + 0x237e0u;
constexpr uint32_t kColAddCar = kTextBase + 0xee30u;
using twod::kPositionSprite;
constexpr uint32_t kLoadPersonalities = kTextBase + 0x6f1cu;
constexpr uint32_t kInitSkids = kTextBase + 0x2d7f0u;

// Indexed by address order, which is not the order in the track image: trackInit_1 fills 0x181b18
// and 0x181b1c before 0x181b14.
constexpr uint32_t kEffectPods[5] = {0x181b0cu, 0x181b10u, 0x181b14u, 0x181b18u, 0x181b1cu};  // 1..5
constexpr uint32_t kWorldPods = 0x187594u, kHeadlightPods = 0x187598u;
constexpr uint32_t kWorldList = 0x187590u, kCarList = 0x1875a8u;
constexpr uint32_t kAtmosphereShadows = 0x17bb24u, kAtmosphereHeadlights = 0x17bb6cu;
constexpr uint32_t kPropertyTable = 0x17bec8u;
// Four parallel tables, 48 bytes apart, so each holds 12 words. One index picks the same car from
// all four, giving the four arguments of build.
constexpr uint32_t kOpponentTables[4] = {0x17bbb4u, 0x17bbe4u, 0x17bc14u, 0x17bc44u};
constexpr uint32_t kPlayerCarMatrix = 0x187604u;
constexpr uint32_t kColourScale = 0x11abd0u, kTwoTo31 = 0x11abd4u;
constexpr uint32_t kPhantomGearBlock = 0x182308u, kPhantomEngineBlock = 0x182700u,
                   kPhantomTireBlock1 = 0x182a68u, kPhantomTireBlock2 = 0x182aa0u;
constexpr uint32_t kSpriteBlock = 4 * twod::sprite::kRecord;

// word is the global that receives the sprite's address. x and y are the addresses of
// constant-pool floats, not coordinates, so they must be read through G before use.
struct OpeningSprite {
    uint32_t word, file, x, y, attr_a, attr_b;
};
constexpr OpeningSprite kOpening[4] = {
    {0x181bbcu, 0x11ae06u, 0x11abd8u, 0x11abdcu, 4, 0},
    {0x181bc0u, 0x11ae2bu, 0x11abe0u, 0x11abe4u, 1, 1},
    {0x181bc4u, 0x11ae53u, 0x11abe8u, 0x11abe4u, 1, 1},
    {0x181bc8u, 0x11ae7cu, 0x11abecu, 0x11abf0u, 1, 1},
};

void lod(PPCContext* ctx, uint32_t group, uint32_t level, uint32_t site) { routine(ctx, game::scene::kMsUpdateLoadedPodLodGroup, site, {group, level}); }

// One colour component: scaled, converted as an unsigned integer, held to
// 255 so that it cannot spill into its neighbour.
uint32_t component(PPCContext* ctx, float value) {
    const float scaled = value * G(kColourScale);
    // The conversion instruction yields a signed word, so values from 2^31 up are converted less
    // 2^31 and have the top bit added back.
    uint32_t v;
    if (scaled >= G(kTwoTo31))
        v = static_cast<uint32_t>(ppc_fctiwz(scaled - G(kTwoTo31))) + 0x80000000u;
    else
        v = static_cast<uint32_t>(ppc_fctiwz(scaled));
    // A negative value converts to a word with its top bit set: -3.0 gives 0xfffffffd, which the
    // cap below would turn into full brightness, 255. The second test spares large positive
    // values, which also have that bit set and should reach 255.
    if (static_cast<int32_t>(v) < 0 && scaled < 0) v = 0;
    return v > 255 ? 255 : v;
}

// The car's shadow, or its headlights on tracks that use them.
void shadow_or_lights(PPCContext* ctx, uint32_t model, uint32_t site) {
    // Only the shadow branch writes the model's word +108. The headlight is attached to the car's
    // scene object instead, and its result is not kept.
    if (!shadows_off(ctx))
        wr32(ctx, model + 108, routine(ctx, game::camera_fx::kNewShadow, site, {}));
    else
        routine(ctx, game::camera_fx::kNewHeadlight, site + 8, {rd32(ctx, rd32(ctx, model + 16) + 16), 1});
}

uint32_t build(PPCContext* ctx, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t site) {
    return routine(ctx, kBuildCar, site, {a, b, c, d});
}

}  // namespace

// Needs the track and car images already loaded, since the pod groups are reached through the
// globals trackInit_1 fills. frame is the caller's guest stack frame, which lends room for stack
// arguments at kStackArgs and for the four selection bytes at kBodySelection. The lap and opponent
// counts must be settled before the cars are built, because the car loops run on them.
void set_up_scene(PPCContext* ctx, uint32_t frame) {
    const uint32_t rec = game_record(ctx);
    routine(ctx, kMsInit, 0x172d0u, {rd32(ctx, rec)});
    call(ctx, kUpdateLights, 0x172d4u);
    // The index order 0, 1, 3, 4, 2 follows the order in which the track image stores these
    // groups.
    for (uint32_t i : {0u, 1u, 3u, 4u, 2u}) lod(ctx, rd32(ctx, kEffectPods[i]), 0, 0x172f0u);
    lod(ctx, rd32(ctx, scene::kTrackObjectsWord), 8, 0x17340u);
    lod(ctx, rd32(ctx, kWorldPods), 0, 0x17350u);
    const uint32_t cars = rd32(ctx, scene::kCarBodyTable);
    // The body table is three 96-byte blocks, each of four 24-byte rows of six words, 72 groups in
    // all. The last one, block 2, row 3, word 5, lies at 192 + 72 + 20 = 284.
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t w = 0; w < 6; ++w)
            for (uint32_t block = 0; block < 3; ++block) lod(ctx, rd32(ctx, cars + 96 * block + 24 * r + 4 * w), 8, 0x173a0u);
    const uint32_t cars2 = rd32(ctx, scene::kCarWheelTable);
    lod(ctx, rd32(ctx, cars2), 8, 0x17400u);
    // Writes through the table's pointers: the first word of each object that entries 1 to 6 point
    // to is replaced, while the table itself stays as loaded.
    for (uint32_t j = 1; j <= 6; ++j) wr32(ctx, rd32(ctx, cars2 + 4 * j), game::merc::kLoadPodTexture);
    lod(ctx, rd32(ctx, kHeadlightPods), 0, 0x17440u);
    call(ctx, kCopyTrackData, 0x17444u);
    routine(ctx, kAddBBox, 0x17458u, {kWorldList, rd32(ctx, kWorldPods), 0});
    routine(ctx, game::scene::kMsAssignProperty, 0x1746cu, {rd32(ctx, kWorldPods), 0, rd32(ctx, rd32(ctx, kWorldPods) + 16)});

    const uint32_t track = rd32(ctx, kTrackData);
    const bool headlights = (rd32(ctx, track + track::kFlags) & track::kNoShadow) != 0;
    // A track without its own atmosphere gets a default, stored in the track data itself so that
    // later readers of the field find it too. The choice uses the same flag as shadow_or_lights,
    // so it agrees with what the cars are given.
    if (rd32(ctx, track + track::kAtmosphere) == 0)
        wr32(ctx, track + track::kAtmosphere, headlights ? kAtmosphereHeadlights : kAtmosphereShadows);
    const uint32_t atmosphere = rd32(ctx, track + track::kAtmosphere);
    const uint32_t red = component(ctx, rd_f32(ctx, atmosphere + 60));
    const uint32_t green = component(ctx, rd_f32(ctx, atmosphere + 64));
    const uint32_t blue = component(ctx, rd_f32(ctx, atmosphere + 68));
    // Packs one byte per component, so 255, 128 and 0 give 0xff8000. This relies on component
    // never returning more than 255.
    wr32(ctx, rd32(ctx, scene::kMercWord) + game::merc::kFogColour, red << 16 | green << 8 | blue);
    // Takes word +36 of the first four effect groups only; the fifth, index 4, is not passed.
    routine(ctx, kInitEfObjects, 0x17520u,
            {100, rd32(ctx, rd32(ctx, kEffectPods[0]) + 36), rd32(ctx, rd32(ctx, kEffectPods[1]) + 36),
             rd32(ctx, rd32(ctx, kEffectPods[2]) + 36), rd32(ctx, rd32(ctx, kEffectPods[3]) + 36), atmosphere});
    call(ctx, game::camera_fx::kInitShadows, 0x17524u);
    wr32(ctx, scene::kAllocName, 0);
    routine(ctx, game::scene::kMsAssignProperty, 0x17540u, {rd32(ctx, kWorldPods), 1, kPropertyTable});

    const uint32_t mode = routine(ctx, game::settings::kUiGetOpponent, 0x17550u, {});
    const uint32_t phantom = rd32(ctx, kPhantomRecord);
    if (mode == kVersusPhantom) {
        routine(ctx, kRepRestorePhantom, 0x17568u, {routine(ctx, game::settings::kUiGetTrack, 0x17560u, {})});
        const uint32_t record = rd32(ctx, kPhantomRecord);
        // Eight arguments fill the PowerPC's integer argument registers, so the record's word +12
        // travels as the ninth, on the stack, and has to be stored before the call.
        wr32(ctx, frame + kStackArgs, rd32(ctx, record + 12));
        routine(ctx, kInitCarModel, 0x175a0u,
                {kPhantomSetupBlock, kPhantomGearBlock, kPhantomEngineBlock, kPhantomTireBlock1, kPhantomTireBlock2,
                 rd32(ctx, record + 4), rd32(ctx, record + 8), rd32(ctx, record + 16)});
    }
    if (mode == kVersusCars) {
        wr32(ctx, kNumLaps, routine(ctx, game::settings::kUiGetNumLaps, 0x175c0u, {}));
        wr32(ctx, kNumOpponents, rd32(ctx, kOpponentCountSetting));
    } else if (mode == kAlone) {
        wr32(ctx, kNumLaps, routine(ctx, game::settings::kUiGetNumLaps, 0x175e0u, {}));
        wr32(ctx, kNumOpponents, 0);
    } else if (mode == kVersusPhantom) {
        // The lap setting is not consulted against a phantom: the race is fixed at three laps, and
        // the phantom counts as the single opponent.
        wr32(ctx, kNumLaps, 3);
        wr32(ctx, kNumOpponents, 1);
    }

    // The four sprites share one allocation, and each global points at its own slice, so they
    // cannot be freed one by one. The globals are set first because the loading loop reads the
    // addresses back from them.
    const uint32_t block = routine(ctx, game::scene::kMsMyAlloc, 0x17610u, {kSpriteBlock, 0});
    for (uint32_t s = 0; s < 4; ++s) wr32(ctx, kOpening[s].word, block + twod::sprite::kRecord * s);
    for (const OpeningSprite& s : kOpening) {
        const uint32_t sprite = rd32(ctx, s.word);
        routine(ctx, twod::kLoadSpriteMemcall, 0x17660u, {sprite, s.file, 255, kTextBase + 0x23a40u});
        // The coordinates go in the floating-point argument registers, so they are set after the
        // load call, which may overwrite those registers.
        ctx->f[1] = G(s.x);
        ctx->f[2] = G(s.y);
        routine(ctx, kPositionSprite, 0x17680u, {sprite});
        routine(ctx, game::ui::kSetButtonAttr, 0x17690u, {sprite, s.attr_a, s.attr_b, 0});
    }
    call(ctx, kLoadPersonalities, 0x17800u);
    // Overrides the count chosen above for whichever mode is set, so no other car is built on the
    // skidpad.
    if (game::settings::on_skidpad(ctx, 0x17808u)) wr32(ctx, kNumOpponents, 0);

    // The player's car.
    const uint32_t sel = frame + kBodySelection;
    const uint32_t tires = routine(ctx, game::settings::kUiGetTires, 0x17820u, {});
    const uint32_t body = routine(ctx, game::settings::kUiGetBody, 0x17828u, {});
    // Fills the four bytes at sel that build takes as its arguments. The phantom branch reuses the
    // same buffer, so the player's bytes must be used before then.
    routine(ctx, kInitCarBody, 0x17838u, {sel, body, tires});
    const uint32_t row = scene::car_body_row(ctx, rd8(ctx, sel));
    // Only the player's variant passes through this hook; the phantom and the computer cars use
    // theirs unchanged.
    const uint32_t variant = g_game_hooks.player_car_variant(rd8(ctx, sel + 1), rd32(ctx, row + 4), rd32(ctx, row + 8));
    const uint32_t player = build(ctx, rd8(ctx, sel), variant, rd8(ctx, sel + 2), rd8(ctx, sel + 3), 0x17870u);
    wr32(ctx, kPlayerCarModel, player);
    shadow_or_lights(ctx, player, 0x17890u);
    routine(ctx, kColAddCar, 0x178a0u, {player});
    const uint32_t damage = racer_at(0) + racer::kDamage;
    kernel(ctx, kMemSet, 0x178b0u, {damage, 0, 48});
    // The model keeps the address of the race entry's 12 damage floats, not a copy, so later
    // changes in the entry show through it. Only the player's floats are cleared here.
    wr32(ctx, player + 112, damage);
    wr32(ctx, kPlayerCarMatrix, rd32(ctx, rd32(ctx, player + 16) + 16));

    // The other cars. A phantom race on the skidpad has no phantom car.
    const bool phantom_car = mode == kVersusPhantom && num_opponents(ctx) > 0;
    // The phantom is the one car built without a shadow or headlights. With the count at zero
    // neither branch runs, as the mode is still kVersusPhantom.
    if (phantom_car) {
        routine(ctx, kInitCarBody, 0x17900u, {sel, rd32(ctx, phantom + 4), rd32(ctx, phantom + 12)});
        const uint32_t model = build(ctx, rd8(ctx, sel), rd8(ctx, sel + 1), rd8(ctx, sel + 2), rd8(ctx, sel + 3), 0x17920u);
        wr32(ctx, kOpponentCarModels, model);
        wr32(ctx, model + 112, racer_at(1) + racer::kDamage);
    } else if (mode != kVersusPhantom) {
        const uint32_t b0 = rd8(ctx, sel);
        for (int32_t i = 0; i < num_opponents(ctx); ++i) {
            const uint32_t n = static_cast<uint32_t>(i);
            // Starts at a table entry set by the player's body byte and wraps at 12. With b0 = 2
            // the first opponent gets (0 + 6 + 1) % 12 = 7 and the sixth gets 12 % 12 = 0. Up to
            // 12 opponents therefore take different entries.
            const uint32_t k = (n + 3 * b0 + 1) % 12;
            const uint32_t model = build(ctx, rd32(ctx, kOpponentTables[0] + 4 * k), rd32(ctx, kOpponentTables[1] + 4 * k),
                                         rd32(ctx, kOpponentTables[2] + 4 * k), rd32(ctx, kOpponentTables[3] + 4 * k),
                                         0x17980u);
            wr32(ctx, kOpponentCarModels + 4 * n, model);
            shadow_or_lights(ctx, model, 0x179a0u);
            wr32(ctx, model + 112, racer_at(1 + n) + racer::kDamage);
        }
    }
    if (phantom_car) {
        routine(ctx, kAddBBox, 0x17a00u, {kCarList, rd32(ctx, kOpponentCarModels), 6});
        routine(ctx, kCarTransparent, 0x17a08u, {rd32(ctx, kOpponentCarModels)});
    } else if (mode != kVersusPhantom) {
        for (int32_t i = 0; i < num_opponents(ctx); ++i)
            routine(ctx, kAddBBox, 0x17a30u, {kCarList, rd32(ctx, kOpponentCarModels + 4 * static_cast<uint32_t>(i)), 2});
    }
    // The player's box joins the car list last, after those of the other cars.
    routine(ctx, kAddBBox, 0x17a50u, {kCarList, player, 2});
    routine(ctx, kInitSkids, 0x17a60u, {rd32(ctx, rd32(ctx, kTrackData) + track::kSkidData)});
    if (rd8(ctx, rec + 93) == 7) routine(ctx, game::shell::kInitJoyStick, 0x17a80u, {rd32(ctx, rec + 104)});
}

}  // namespace tessel::game::racing::session
