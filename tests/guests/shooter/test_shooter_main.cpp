// The shooter's main task on stubbed callees: the set-up's order and the
// frame loop driven by a scripted control pad; the pad stub ends the task
// with exit once its script is played.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "guests/shooter/shooter.h"
#include "runtime/diagnostic_hooks.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kMain = 0x2c02a0;
constexpr uint32_t kFire = 0x08000000u, kBeam = 0x04000000u, kStart = 0x02000000u, kPause = 0x01000000u,
                   kGrab = 0x00400000u, kPauseE = 0x00080000u;
constexpr uint32_t kShipState = 0x2d2408, kLives = 0x2d240c, kShotPower = 0x2d2410, kPeriod = 0x2d2418,
                   kPlayerHit = 0x2d2404, kShowoff = 0x2d2420;
// Callees the tests watch.
constexpr uint32_t kDrawBadguys = 0x2c4b00, kWalkBadguys = 0x2c456c, kSaveHigh = 0x2cd08c,
                   kAddBullet = 0x2c8bec, kStartBeam = 0x2c5a48, kWriteRaw = 0x2d0288, kGetPad = 0x2c7208,
                   kModifyVA = 0x2d21dc, kDrawShip = 0x2cf2e8;

class ShooterMain : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    std::vector<uint32_t> pads;  // held buttons per frame
    size_t frame = 0;
    uint32_t last_held = 0;
    std::vector<std::pair<uint32_t, int32_t>> draws;  // (p, frame_count) per frame
    std::vector<int32_t> hit_frames;                  // frames whose walk hits the ship
    std::vector<uint32_t> view_stack_tags;            // the view's tag words in the argument area

    void SetUp() override {
        // Every callee but the ones under test is a stub answering 0.
        for (size_t i = 0; i < shooter::function_count(); ++i) {
            const uint32_t a = shooter::function_list()[i].guest_addr;
            if (a != kMain && a != 0x2d2310 && a != 0x2d2394) bed.fake(a);
        }
        bed.kernel(166, [](PPCContext*) { return 0u; });       // WaitSignal
        bed.kernel(157, [](PPCContext*) { return 0u; });       // SetItemPri
        bed.kernel(144, [](PPCContext*) { return 0x100u; });   // AllocSignal
        bed.kernel(80, [this](PPCContext* c) {                  // CreateItemVA: the view
            for (uint32_t i = 0; i < 4; ++i) view_stack_tags.push_back(rd32(c, c->r[1] + 8 + 4 * i));
            return 0x777u;
        });
        bed.kernel(149, [](PPCContext*) { return 12345u; });   // ReadHardwareRandomNumber
        bed.fake(kDrawBadguys, [this](PPCContext* c) { draws.emplace_back(c->r[4], static_cast<int32_t>(c->r[5])); });
        bed.fake(kWalkBadguys, [this](PPCContext* c) {
            for (int32_t f : hit_frames)
                if (static_cast<size_t>(f) + 1 == frame) wr32(c, kPlayerHit, 1);
        });
        bed.fake(kGetPad, [this](PPCContext* c) {
            if (frame == pads.size()) {
                c->r[3] = 0;
                selector_call(c, 1, 8, 0);  // exit
                return;
            }
            const uint32_t held = pads[frame++];
            wr32(c, c->r[5], held);
            wr32(c, c->r[5] + 4, last_held & ~held);
            wr32(c, c->r[5] + 8, held & ~last_held);
            last_held = held;
        });
        bed.guest().poke32(0x2d24b0, 0);  // rand state
    }
    void play() {
        const RunResult r = bed.run(kMain);
        ASSERT_TRUE(r.exited);
    }
    size_t count(uint32_t addr) const { return bed.calls_to(addr).size(); }
};

TEST_F(ShooterMain, SetUpEndsWithTheViewOnBitmapOne) {
    pads = {};
    // Stack words the set-up leaves unwritten are not zero.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 0x800; a < sp; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    play();
    const auto modify = bed.calls_to(kModifyVA);
    ASSERT_EQ(modify.size(), 1u);
    EXPECT_EQ(modify[0].r(3), 0x777u);
    EXPECT_EQ(modify[0].r(4), 17u);
    EXPECT_EQ(modify[0].r(6), 24u);
    EXPECT_EQ(modify[0].r(7), 0u);
    EXPECT_EQ(modify[0].r(8), 0u);
    // The view is switched only after the set-up's wait on the render signal.
    const auto& calls = bed.log();
    const auto waited = std::find_if(calls.begin(), calls.end(), [](const CallRecord& c) {
        return c.kind == CallRecord::Kind::Selector && c.folio == 1 && c.ordinal == 166;
    });
    const auto modified = std::find_if(calls.begin(), calls.end(), [](const CallRecord& c) {
        return c.kind == CallRecord::Kind::Guest && c.addr == kModifyVA;
    });
    ASSERT_NE(waited, calls.end());
    EXPECT_LT(waited - calls.begin(), modified - calls.begin());
    EXPECT_EQ(waited->r(3), 0x100u) << "the signal AllocSignal gave";
    const auto signals = bed.selectors(1, 144);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].r(3), 0u) << "any free signal";
    // The view's tags: seven in registers, the rest in the argument area.
    const auto views = bed.selectors(1, 80);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].r(3), 0x202u);
    EXPECT_EQ(views[0].r(4), 10u);
    EXPECT_EQ(views[0].r(5), 5u);
    EXPECT_EQ(views[0].r(6), 21u);
    EXPECT_EQ(views[0].r(7), 0x100u);
    EXPECT_EQ(views[0].r(8), 17u);
    EXPECT_EQ(views[0].r(10), 13u);
    EXPECT_EQ(view_stack_tags, (std::vector<uint32_t>{24, 14, 32, 0})) << "the list ends with its end tag";
    const auto lists = bed.selectors(8, 2);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].r(4), 2u);
    EXPECT_EQ(lists[0].r(5), 10000u);
    const auto bitmaps = bed.selectors(8, 16);
    ASSERT_EQ(bitmaps.size(), 1u);
    EXPECT_EQ(bitmaps[0].r(4), 576u);
    EXPECT_EQ(bitmaps[0].r(5), 216u);
    EXPECT_EQ(bitmaps[0].r(6), 1u);  // type 1
    EXPECT_EQ(bitmaps[0].r(7), 2u);  // two of them
    EXPECT_EQ(bitmaps[0].r(8), 0u);  // and no extra buffer
    // The set-up points the list at bitmap 0 before the first frame does.
    EXPECT_EQ(bed.selectors(8, 7).size(), 2u);
    // The loaders run in order after the sounds; initializeTE first.
    const auto& log = bed.log();
    std::vector<uint32_t> order;
    for (const CallRecord& c : log)
        if (c.kind == CallRecord::Kind::Guest) order.push_back(c.addr);
    const std::vector<uint32_t> loaders = {0x2cd248, 0x2c0000, 0x2c105c, 0x2c6a7c, 0x2cf04c, 0x2c8ed4,
                                           0x2c34a4, 0x2c8200, 0x2cfb78, 0x2cfe5c, 0x2c5a0c, 0x2cc19c};
    size_t at = 0;
    for (uint32_t a : order)
        if (at < loaders.size() && a == loaders[at]) ++at;
    EXPECT_EQ(at, loaders.size());
}

// The set-up opens the graphics, audio and font folios, reporting each of
// its stages, in order, with the image's message for it; the frames that
// follow print nothing.
TEST_F(ShooterMain, SetUpOpensItsFoliosAndPrintsEachStageInOrder) {
    constexpr uint32_t kOpenGraphics = 0x2d2250, kOpenAudio = 0x2d21e8, kOpenFont = 0x2d221c;
    pads = {0, 0};
    play();
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // (message, call site) or (folio opener, 0)
    for (const CallRecord& c : bed.log()) {
        if (c.kind == CallRecord::Kind::Selector && c.folio == 1 && c.ordinal == 309) seen.push_back({c.r(3), c.pc});
        if (c.kind == CallRecord::Kind::Guest && (c.addr == kOpenGraphics || c.addr == kOpenAudio || c.addr == kOpenFont))
            seen.push_back({c.addr, 0});
    }
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x2c0ee8, 0x2f4}, {kOpenGraphics, 0}, {0x2c0f0a, 0x304}, {kOpenAudio, 0}, {0x2c0f21, 0x314},
        {kOpenFont, 0},    {0x2c0f35, 0x324},  {0x2c0f44, 0x360}, {0x2c0f54, 0x37c}};
    const uint32_t steps[] = {0x2c0f7b, 0x2c0f8e, 0x2c0f9e, 0x2c0fb1, 0x2c0fc0, 0x2c0fd7,
                              0x2c0ff1, 0x2c1006, 0x2c101e, 0x2c1036, 0x2c1049};
    for (uint32_t i = 0; i < std::size(steps); ++i) want.push_back({steps[i], 0x45c + 0x10 * i});
    EXPECT_EQ(seen, want);
}

// The set-up clears the first bitmap's buffer, the one its record names,
// to its last byte and no further.
TEST_F(ShooterMain, SetUpClearsTheFirstBitmapsBuffer) {
    pads = {};
    constexpr uint32_t kRecord = 0x700000, kBuffer = 0x720000, kBytes = 0x3cc00;
    bed.kernel(34, [](PPCContext*) { return kRecord; });  // LookupItem: every item's record
    bed.guest().poke32(kRecord + 76, kBuffer);
    for (uint32_t a = kBuffer; a < kBuffer + kBytes + 8; a += 4) bed.guest().poke32(a, 0xabababab);
    play();
    const auto clears = bed.selectors(1, 33);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].r(3), kBuffer);
    EXPECT_EQ(clears[0].r(4), 0u);
    EXPECT_EQ(clears[0].r(5), kBytes);
    EXPECT_EQ(bed.guest().peek32(kBuffer), 0u);
    EXPECT_EQ(bed.guest().peek32(kBuffer + kBytes - 4), 0u);
    EXPECT_EQ(bed.guest().peek32(kBuffer + kBytes), 0xababababu);
}

// Each running frame walks every list in order after the draw of every
// layer; the beam is drawn whatever the ship does.
TEST_F(ShooterMain, EveryFrameDrawsEveryLayerAndEveryUpdateWalksEveryList) {
    constexpr uint32_t kBackground = 0x2c1128, kSrcToDest = 0x2d1d88, kExplosions = 0x2c8460,
                       kGoodBullets = 0x2c90f4, kDrawBeam = 0x2c5acc, kClouds = 0x2c6b18, kScoreText = 0x2cfcac;
    constexpr uint32_t kWalkBullets = 0x2c8d10, kWalkExplosions = 0x2c837c, kWalkWaves = 0x2d0094,
                       kUpdateBeam = 0x2c5a70, kUpdateScore = 0x2cd160;
    const std::vector<uint32_t> draw = {kBackground, kSrcToDest,   kExplosions, kDrawBadguys, kGoodBullets,
                                        kDrawShip,   kDrawBeam,    kClouds,     kScoreText};
    const std::vector<uint32_t> update = {kWalkBullets, kWalkBadguys, kWalkExplosions,
                                          kWalkWaves,   kUpdateBeam,  kUpdateScore};
    bed.guest().poke32(kShipState, 1);
    pads = {0, 0};
    play();
    std::vector<uint32_t> want;
    for (int i = 0; i < 3; ++i) {
        want.insert(want.end(), draw.begin(), draw.end());
        if (i < 2) want.insert(want.end(), update.begin(), update.end());
    }
    std::vector<uint32_t> seen;
    for (const CallRecord& c : bed.log())
        if (c.kind == CallRecord::Kind::Guest &&
            (std::find(draw.begin(), draw.end(), c.addr) != draw.end() ||
             std::find(update.begin(), update.end(), c.addr) != update.end()))
            seen.push_back(c.addr);
    EXPECT_EQ(seen, want);
}

// The ship is drawn whole while it flies (state 1) and as its second form
// while it returns (state 3); in any other state it is not drawn.
TEST_F(ShooterMain, TheShipIsDrawnOnlyWhileFlyingOrReturning) {
    struct Case {
        uint32_t state;
        std::vector<uint32_t> forms;  // r4 of each draw of the ship
    };
    const Case cases[] = {{0, {}}, {1, {0}}, {2, {}}, {3, {1}}, {4, {}}};
    for (const Case& c : cases) {
        bed.clear_log();
        bed.guest().poke32(kShipState, c.state);
        pads = {};
        frame = 0;
        play();
        std::vector<uint32_t> forms;
        for (const CallRecord& r : bed.calls_to(kDrawShip)) forms.push_back(r.regs[1]);
        EXPECT_EQ(forms, c.forms) << c.state;
    }
}

// The far layer scrolls by 1 a frame (drawn at its even position), the
// near one by 2 and the clouds by 4, each wrapping below 0 to 960: a layer
// reaching 0 is drawn at 0.
TEST_F(ShooterMain, LayersScrollAndWrapAtZero) {
    constexpr uint32_t kBackground = 0x2c1128, kClouds = 0x2c6b18;
    bed.guest().poke32(kShipState, 1);
    pads.assign(480, 0);
    play();
    const auto backs = bed.calls_to(kBackground);
    const auto clouds = bed.calls_to(kClouds);
    ASSERT_EQ(backs.size(), 481u);
    ASSERT_EQ(clouds.size(), 481u);
    const auto wrapped = [](int32_t v) { return static_cast<uint32_t>((v % 960 + 960) % 960); };
    for (int32_t k = 0; k <= 480; ++k) {
        SCOPED_TRACE(k);
        const uint32_t far = wrapped(-k);
        EXPECT_EQ(backs[k].r(4), far - far % 2);
        EXPECT_EQ(backs[k].r(5), wrapped(-2 * k));
        EXPECT_EQ(clouds[k].r(4), wrapped(-4 * k));
        if (HasFailure()) break;
    }
    EXPECT_EQ(clouds[240].r(4), 0u);
    EXPECT_EQ(backs[480].r(5), 0u);
}

// The list is sent at the task's own priority raised by 20, which it
// drops back to afterwards.
TEST_F(ShooterMain, SendsTheListAtARaisedPriority) {
    constexpr uint32_t kTask = 0x4321, kTaskRecord = 0x3f0000;
    bed.guest().poke8(kTaskRecord + 10, 100);
    // FindItem: the own task, found as a task (type 261) by no name.
    bed.kernel(163, [](PPCContext* c) { return c->r[3] == 261 && c->r[4] == 0 ? kTask : 0xfffffff0u; });
    bed.kernel(34, [](PPCContext* c) { return c->r[3] == kTask ? kTaskRecord : 0u; });
    pads = {0};
    play();
    const auto pri = bed.selectors(1, 157);
    ASSERT_EQ(pri.size(), 4u);
    for (size_t i = 0; i < pri.size(); ++i) {
        EXPECT_EQ(pri[i].r(3), kTask) << i;
        EXPECT_EQ(pri[i].r(4), i % 2 == 0 ? 120u : 100u) << i;
    }
    // Each frame: raise, wait for the render signal, send, drop back, end the frame.
    std::vector<std::pair<uint32_t, uint32_t>> frame_calls;
    bool in_frames = false;
    for (const CallRecord& c : bed.log()) {
        if (c.kind != CallRecord::Kind::Selector) continue;
        in_frames = in_frames || (c.folio == 1 && c.ordinal == 157);
        if (in_frames && (c.folio == 1 || c.folio == 8)) frame_calls.push_back({c.folio * 1000 + c.ordinal, c.r(3)});
    }
    const std::vector<std::pair<uint32_t, uint32_t>> one = {
        {1157, kTask}, {1166, 0x100}, {8005, 0}, {1157, kTask}, {8021, 0}};
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (int f = 0; f < 2; ++f) {
        if (f) want.push_back({8007, 0});  // the next frame's destination
        want.insert(want.end(), one.begin(), one.end());
    }
    want.push_back({1008, 0});  // the pad stub's exit
    EXPECT_EQ(frame_calls, want);
}

TEST_F(ShooterMain, StartKeepsFieldParityAndOneLifeHitEndsTheGame) {
    bed.guest().poke32(kLives, 0);
    pads = {0, 0, 0, kStart, 0, 0, 0};
    hit_frames = {5};
    play();
    ASSERT_EQ(draws.size(), 8u);
    // frame_count runs 1, 2, 3, 4, then the start keeps its parity (0).
    EXPECT_EQ(draws[4].second % 2, draws[3].second % 2 == 0 ? 1 : 0);
    for (size_t i = 1; i < draws.size(); ++i) EXPECT_NE(draws[i].first, draws[i - 1].first) << i;
    // The hit two frames after the start costs a life and explodes the ship.
    EXPECT_EQ(bed.guest().peek32(kLives), 2u);
    EXPECT_EQ(bed.guest().peek32(kShipState), 2u);
    EXPECT_EQ(count(kSaveHigh), 0u);

    bed.guest().poke32(kLives, 1);
    pads = {0, 0, 0, 0, 0, 0, 0};
    frame = 0;
    draws.clear();
    bed.clear_log();
    hit_frames = {2};
    play();
    EXPECT_EQ(bed.guest().peek32(kShipState), 0u);
    EXPECT_EQ(bed.guest().peek32(kLives), 0u);
    EXPECT_EQ(count(kSaveHigh), 1u);
}

TEST_F(ShooterMain, NewGameResetsTheDifficultyRamp) {
    // With the spawn constants 0 the decay subtracts nothing, so the
    // pressure only climbs by one a frame until a new game clears it; the
    // start pressed during a game changes nothing.
    struct Case {
        uint32_t ship_state;
        uint32_t pressure, power, period, showoff;
    } const cases[] = {{0, 0, 1, 13, 0}, {1, 703, 4, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ship_state);
        bed.guest().poke32(kShipState, c.ship_state);
        bed.guest().poke32(0x2d2414, 700);
        bed.guest().poke32(kShotPower, 4);
        bed.guest().poke32(kPeriod, 5);
        bed.guest().poke32(kShowoff, 1);
        pads = {0, 0, kStart};
        frame = 0;
        last_held = 0;
        draws.clear();
        play();
        EXPECT_EQ(bed.guest().peek32(0x2d2414), c.pressure);
        EXPECT_EQ(bed.guest().peek32(kShotPower), c.power);
        EXPECT_EQ(bed.guest().peek32(kPeriod), c.period);
        EXPECT_EQ(bed.guest().peek32(kShowoff), c.showoff);
        ASSERT_EQ(draws.size(), 4u);
        EXPECT_EQ(draws.back().second, c.ship_state == 0 ? 0 : 4);  // the count of 4 to its parity, or on
    }
}

// A new game starts the music again at the image's volume.
TEST_F(ShooterMain, NewGameRestartsTheMusicAtTheImagesVolume) {
    constexpr uint32_t kChangeVolume = 0x2cc474;
    bed.guest().poke_f32(0x2c0e78, 0.75f);
    bed.guest().poke32(kShipState, 0);
    for (uint32_t spawn : {0x2c42f4u, 0x2cfef8u}) bed.fake(spawn, [](PPCContext* c) { c->f[1] = -2.0f; });  // f1 changed
    bed.guest().poke32(0x2d2414, 1000);
    pads = {0, kStart};
    play();
    const auto volumes = bed.calls_to(kChangeVolume);
    ASSERT_EQ(volumes.size(), 2u) << "the set-up's and the new game's";
    EXPECT_EQ(volumes[1].f1, 0.75f);
}

TEST_F(ShooterMain, HeldFireShootsEveryPeriodAndFansByPower) {
    bed.guest().poke32(kShipState, 1);
    bed.guest().poke32(kPeriod, 13);
    bed.guest().poke32(kShotPower, 3);
    pads.assign(27, kFire);
    play();
    // Shots on frames 0, 13 and 26 of holding, three bullets each.
    EXPECT_EQ(count(kAddBullet), 9u);
    EXPECT_EQ(bed.calls_to(0x2cd81c).size(), 3u);  // the fire sound per shot
    EXPECT_EQ(count(0x2d1efc), 9u) << "a sine per bullet";
    EXPECT_EQ(count(0x2d1f04), 9u) << "a cosine per bullet";
}

// A shot pans its sound by the ship's x and fans power bullets from the
// ship's nose: each angle a step of the fan's width over power + 1 past the
// last, its speeds from the sine and cosine of that angle.
TEST_F(ShooterMain, AShotFansBulletsFromTheShipsNose) {
    bed.guest().poke32(kShipState, 1);
    bed.guest().poke32(kShotPower, 2);
    bed.guest().poke32(0x2ded80, 300);  // ship x
    bed.guest().poke32(0x2ded84, 100);  // ship y
    bed.guest().poke_f32(0x2c0e8c, 4.0f);    // pan divisor
    bed.guest().poke_f32(0x2c0e90, -1.0f);   // first angle
    bed.guest().poke_f32(0x2c0e94, 3.0f);    // fan width
    bed.guest().poke_f32(0x2c0e98, 5.0f);    // y speed
    bed.guest().poke_f32(0x2c0e9c, 7.0f);    // x speed
    bed.fake(0x2d1efc, [](PPCContext* c) { c->f[1] = c->f[1] + 0.5; });      // sinf
    bed.fake(0x2d1f04, [](PPCContext* c) { c->f[1] = 2 * c->f[1] + 1; });    // cosf
    std::vector<std::vector<double>> bullets;
    bed.fake(kAddBullet, [&](PPCContext* c) { bullets.push_back({c->f[1], c->f[2], c->f[3], c->f[4]}); });
    bed.fake(0x2cd160, [](PPCContext* c) { c->r[4] = 0x77; });  // the score update before leaves r4 changed
    pads = {kFire, 0};
    play();
    const auto sound = bed.calls_to(0x2cd81c);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(sound[0].r(3), 2u);
    EXPECT_EQ(sound[0].r(4), 0u);
    EXPECT_EQ(sound[0].f1, 75.0f);
    // Angles 0 and 1.
    const std::vector<std::vector<double>> want = {{300, 79, 7 * 0.5, -5 * 1.0}, {300, 79, 7 * 1.5, -5 * 3.0}};
    EXPECT_EQ(bullets, want);
}

// A hit puts four explosions around the ship and plays sound 0.
TEST_F(ShooterMain, AHitExplodesAroundTheShip) {
    constexpr uint32_t kAddExplosion = 0x2c82b4, kPlaySound = 0x2cd704;
    bed.guest().poke32(kShipState, 1);
    bed.guest().poke32(kLives, 3);
    bed.guest().poke32(0x2ded80, 300);
    bed.guest().poke32(0x2ded84, 100);
    bed.guest().poke_f32(0x2c0e78, 0.5f);
    hit_frames = {0};
    pads = {0};
    play();
    const auto booms = bed.calls_to(kAddExplosion);
    ASSERT_EQ(booms.size(), 4u);
    const uint32_t want[4][2] = {{260, 100}, {340, 100}, {300, 80}, {300, 120}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(booms[i].r(3), want[i][0]) << i;
        EXPECT_EQ(booms[i].r(4), want[i][1]) << i;
        EXPECT_EQ(booms[i].lr, 0x0868u + 0x14u * i) << i << ": each from its own call site";
    }
    const auto sounds = bed.calls_to(kPlaySound);
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].r(3), 0u);
    EXPECT_EQ(sounds[0].f1, 0.5f);
}

// The held pad moves the ship; left wins over right and down over up.
TEST_F(ShooterMain, HeldDirectionsMoveTheShip) {
    constexpr uint32_t kDown = 0x80000000u, kUp = 0x40000000u, kRight = 0x20000000u, kLeft = 0x10000000u;
    bed.guest().poke32(kShipState, 1);
    pads = {0, kRight, kLeft, kUp, kDown, kLeft | kRight | kUp | kDown};
    play();
    const auto moves = bed.calls_to(0x2cf154);
    ASSERT_EQ(moves.size(), pads.size());
    const int32_t want[][2] = {{0, 0}, {0, 1}, {0, -1}, {-1, 0}, {1, 0}, {1, -1}};  // (y, x)
    for (size_t i = 0; i < pads.size(); ++i) {
        EXPECT_EQ(static_cast<int32_t>(moves[i].r(3)), want[i][0]) << i;
        EXPECT_EQ(static_cast<int32_t>(moves[i].r(4)), want[i][1]) << i;
    }
}

// Between games the beam button starts the show: every frame adds a
// show-off enemy and a wave, and every fifth an explosion somewhere on screen.
TEST_F(ShooterMain, TheShowAddsEnemiesAndExplosions) {
    constexpr uint32_t kAddShowoff = 0x2c43e8, kAddWave = 0x2cfef8, kAddExplosion = 0x2c82b4;
    std::vector<uint32_t> rolls = {50, 3 * 216 + 7, 2 * 576 + 11};  // no spawn on the press frame
    bed.fake(0x2d2310, [&](PPCContext* c) {
        c->r[3] = rolls.empty() ? 0 : rolls.front();
        if (!rolls.empty()) rolls.erase(rolls.begin());
    });
    bed.guest().poke32(kShipState, 0);
    pads = {kBeam, 0, 0, 0};
    play();
    EXPECT_EQ(bed.guest().peek32(kShowoff), 1u);
    // The press frame (count 2) spawns as a game would; counts 3 to 5 show off.
    EXPECT_EQ(count(kAddShowoff), 3u);
    EXPECT_EQ(count(kAddWave), 3u);
    const auto booms = bed.calls_to(kAddExplosion);
    ASSERT_EQ(booms.size(), 1u) << "frame count 5 only";
    EXPECT_EQ(booms[0].r(3), 11u);
    EXPECT_EQ(booms[0].r(4), 7u);
    size_t shows_before = 0;
    for (const CallRecord& c : bed.log()) {
        if (c.kind != CallRecord::Kind::Guest) continue;
        if (c.addr == kAddExplosion) break;
        shows_before += c.addr == kAddShowoff;
    }
    EXPECT_EQ(shows_before, 3u) << "in the third frame of the show";
}

std::vector<uint32_t> g_unresolved;

// A script through every path of the loop (shots, the beam, a grab, the
// last life lost, the show, a new game) calls only functions that exist.
TEST_F(ShooterMain, EveryCalleeIsAFunction) {
    uint32_t roll = 0;
    bed.fake(0x2d2310, [&](PPCContext* c) { c->r[3] = roll++ / 2; });  // rand: 0, 0, 1, 1, ...
    bed.guest().poke32(kShipState, 1);
    bed.guest().poke32(kLives, 1);
    bed.guest().poke32(kShotPower, 2);
    bed.guest().poke32(kPeriod, 13);
    bed.guest().poke32(0x2d2414, 1000);
    pads = {kFire, kBeam, kGrab, 0, kBeam, 0, 0, 0, 0, 0, kStart, 0};
    hit_frames = {3};
    g_unresolved.clear();
    tessel::diag::TraceHooks hooks;
    hooks.indirect_target = [](uint32_t, uint32_t target, uint32_t, bool resolved) {
        if (!resolved) g_unresolved.push_back(target);
    };
    tessel::diag::install_trace(hooks);
    play();
    tessel::diagnostics::install_trace_hooks();
    EXPECT_TRUE(g_unresolved.empty()) << std::hex << g_unresolved.front();
    for (uint32_t callee : {kSaveHigh, kStartBeam, kWriteRaw, kAddBullet, 0x2c43e8u, 0x2c42f4u, 0x2cfef8u, 0x2c82b4u,
                            0x2cd0f0u, 0x2cf00cu, 0x2c8e60u, 0x2c3284u, 0x2cfde8u})
        EXPECT_GE(count(callee), 1u) << std::hex << callee;
}

// The main loop makes its own frame below the caller's stack pointer, with
// the back chain at its foot, and leaves the caller's frame above alone.
TEST_F(ShooterMain, TheLoopKeepsItsLocalsInItsOwnFrame) {
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t at = sp + 8; at < sp + 264; at += 4) bed.guest().poke32(at, 0x5A5A5A5Au);
    pads = {0, kFire, 0};
    play();
    EXPECT_EQ(bed.guest().peek32(sp - 248), sp) << "the back chain";
    for (uint32_t at = sp + 8; at < sp + 264; at += 4) ASSERT_EQ(bed.guest().peek32(at), 0x5A5A5A5Au) << std::hex << at;
}

TEST_F(ShooterMain, BeamNeedsPowerTwo) {
    bed.guest().poke32(kShipState, 1);
    bed.guest().poke32(kShotPower, 1);
    pads = {kBeam, 0};
    play();
    EXPECT_EQ(count(kStartBeam), 0u);
    bed.guest().poke32(kShotPower, 2);
    pads = {kBeam, 0};
    frame = 0;
    last_held = 0;
    play();
    EXPECT_EQ(count(kStartBeam), 1u);
    EXPECT_EQ(bed.guest().peek32(kShotPower), 1u);
    // Only a beam at rest (its word 0, whatever follows it) starts again.
    for (const uint32_t beam_y : {40u, 0u}) {
        bed.guest().poke32(0x2d2428, beam_y);
        bed.guest().poke32(0x2d242c, 0xffffffffu);
        bed.guest().poke32(kShotPower, 2);
        pads = {kBeam, 0};
        frame = 0;
        last_held = 0;
        bed.clear_log();
        play();
        EXPECT_EQ(count(kStartBeam), beam_y == 0 ? 1u : 0u) << beam_y;
    }
}

TEST_F(ShooterMain, PauseSwitchesAndAPausedFrameStillAlternates) {
    bed.guest().poke32(kShipState, 1);
    pads = {kPause | kPauseE, 0, kPause, 0, 0, 0};
    play();
    // Both switches at once: not paused, so walks happen on every running frame.
    // Frames 1 and 2 run; the press of p on frame 2 pauses from frame 3 on.
    EXPECT_EQ(count(kWalkBadguys), 3u);
    ASSERT_EQ(draws.size(), 7u);
    for (size_t i = 1; i < draws.size(); ++i) EXPECT_NE(draws[i].first, draws[i - 1].first) << i;
    EXPECT_EQ(bed.selectors(8, 5).size(), 7u);  // sent every frame
    EXPECT_EQ(count(kDrawShip), 7u);
}

// Only the two pause switches pause: a press of a bit beside either, or of
// the lowest bit, leaves every frame running.
TEST_F(ShooterMain, OnlyThePauseSwitchesPause) {
    bed.guest().poke32(kShipState, 1);
    pads = {0x00000001u, 0x00040000u, 0x00100000u, 0x00800000u, 0x00000100u, 0};
    play();
    EXPECT_EQ(count(kWalkBadguys), pads.size());
}

// The field-swap button shifts the drawn field's parity from the next frame
// on; a press of another button does not.
TEST_F(ShooterMain, TheFieldSwapButtonShiftsTheFieldParity) {
    pads = {0, 0x00200000u, 0, 0x00000001u, 0, 0};
    play();
    ASSERT_EQ(draws.size(), pads.size() + 1);
    for (size_t i = 0; i < draws.size(); ++i)
        EXPECT_EQ(draws[i].first, static_cast<uint32_t>((draws[i].second + (i >= 2 ? 1 : 0)) % 2)) << i;
}

TEST_F(ShooterMain, GrabWritesTheEvenThenTheOddField) {
    pads = {kGrab, 0, 0, 0, 0};
    play();
    const auto writes = bed.calls_to(kWriteRaw);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].r(4), 576u);
    EXPECT_EQ(writes[0].r(5), 216u);
    // The draws before each write: the first grab follows a p = 0 frame.
    size_t first = 0, second = 0, seen = 0;
    for (const CallRecord& c : bed.log()) {
        if (c.kind == CallRecord::Kind::Guest && c.addr == kDrawBadguys) ++seen;
        if (c.kind == CallRecord::Kind::Guest && c.addr == kWriteRaw) (first ? second : first) = seen;
    }
    ASSERT_GT(first, 0u);
    EXPECT_EQ(draws[first - 1].first, 0u);
    EXPECT_EQ(draws[second - 1].first, 1u);
    EXPECT_EQ(second, first + 1);
}

TEST_F(ShooterMain, ExplodingAndReturningLast120FramesEach) {
    struct Case {
        size_t updates;
        uint32_t state, timer;  // the timer restarts at 120 on each change
    } const cases[] = {{119, 2, 1}, {120, 3, 119}, {238, 3, 1}, {239, 1, 120}};
    for (const Case& c : cases) {
        bed.guest().poke32(kShipState, 1);
        bed.guest().poke32(kLives, 3);
        pads.assign(c.updates, 0);
        frame = 0;
        hit_frames = {0};
        bed.clear_log();
        play();
        EXPECT_EQ(bed.guest().peek32(kShipState), c.state) << c.updates;
        EXPECT_EQ(bed.guest().peek32(kLives), 2u);
        EXPECT_EQ(count(0x2cf00c), c.updates >= 120 ? 1u : 0u) << c.updates;  // resetspaceship
        EXPECT_EQ(bed.guest().peek32(0x2d25a0), c.timer) << c.updates;
    }
}

TEST_F(ShooterMain, SpawnPressureDecaysInSinglePrecision) {
    std::vector<uint32_t> rolls;
    bed.fake(0x2d2310, [&](PPCContext* c) {
        c->r[3] = rolls.empty() ? 0 : rolls.front();
        if (!rolls.empty()) rolls.erase(rolls.begin());
    });
    bed.guest().poke_f32(0x2c0e88, 1.0f);   // K88
    bed.guest().poke_f32(0x2c0e7c, 10.0f);  // K7c
    bed.guest().poke_f32(0x2c0e84, 1.0f);   // K84
    bed.guest().poke_f32(0x2c0e80, 1.0f);   // K80
    struct Case {
        uint32_t pressure, roll, choice;
        uint32_t random_adds, waves;
        int32_t after;
    } const cases[] = {
        // 51 > 10: spawn; an even second roll adds a random enemy; 51 - (1 + 10 / 3) = 46.67 -> 46.
        {50, 10, 4, 1, 0, 46},
        {50, 110, 3, 0, 1, 46},  // 110 % 100 = 10; an odd roll asks for a wave
        {50, 100, 4, 1, 0, 46},  // 100 % 100 = 0: the roll is taken modulo 100
        {50, 51, 0, 0, 0, 51},   // 51 is not above 51: no spawn, no decay
    };
    for (const Case& c : cases) {
        bed.guest().poke32(0x2d2414, c.pressure);
        rolls = {c.roll, c.choice};
        pads = {0};
        frame = 0;
        bed.clear_log();
        play();
        EXPECT_EQ(count(0x2c42f4), c.random_adds) << c.roll;
        EXPECT_EQ(count(0x2cfef8), c.waves) << c.roll;
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(0x2d2414)), c.after) << c.roll;
    }
    bed.guest().poke32(0x2c0e88, 0x7fc00000u);  // a NaN constant
    bed.guest().poke32(0x2d2414, 50);
    rolls = {10, 4};
    pads = {0};
    frame = 0;
    play();
    EXPECT_EQ(bed.guest().peek32(0x2d2414), 0x80000000u);
}

}  // namespace
