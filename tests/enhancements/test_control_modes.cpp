// Control modes: the patched translation by controller type with its analog
// bytes, the custom bit tables, the refusals that let the game translate,
// the published state's clamping, and the custom and improved steering
// passes of the player's input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "enhancements/analog_steering.h"
#include "enhancements/control_modes.h"
#include "game/game_hooks.h"
#include "support/steering_car.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel;
using namespace tessel::testbed;

constexpr uint32_t kPlayer = 0x1812b8u, kSecond = 0x181bd0u;
constexpr uint32_t kControllerType = 0x17d91du, kFrontendState = 0x1877d8u;
constexpr uint32_t kCpad = 0x10fe8cu, kJoy = 0x11e438u, kAdjust = 0x109600u;
constexpr uint32_t kCtrlTranslate = 0x10fc64u;
constexpr uint32_t kCarInput = 0x17c7c4u, kSteer = 0x17c7ccu, kThrottle = 0x17c7d0u, kBrake = 0x17c7d4u;
constexpr uint32_t kMenuTable = 0x17c718u;

// The fakes' translations: the pad's depends on its table, the joystick's
// is the identity, so the remap shows.
uint32_t cpad_of(uint32_t w, uint32_t table) { return (w * 3u) ^ table; }

class ControlModes : public ::testing::Test {
protected:
    void SetUp() override {
        bed_.fake(kCpad, [](PPCContext* c) { c->r[3] = cpad_of(c->r[3], c->r[4]); });
        bed_.fake(kJoy, [](PPCContext* c) { c->r[3] = c->r[3]; });
        bed_.fake(kAdjust, [](PPCContext* c) { c->f[1] = c->f[1] * 0.5f; });
        bed_.sync();
    }
    void TearDown() override {
        m2_controls_set_mode(0);
        m2_analog_steering_set_enabled(0);
    }
    // A controls record with a driving table and three input words.
    void record(uint32_t r, uint32_t table, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0) {
        TestGuest& g = bed_.guest();
        g.poke32(r + 0, w0);
        g.poke32(r + 4, w1);
        g.poke32(r + 8, w2);
        g.poke32(r + 32, table);
    }
    uint32_t translate(uint32_t r) {
        bed_.ctx()->r[3] = r;
        return m2_controls_translate(bed_.ctx());
    }
    uint32_t out(uint32_t r, int i) { return bed_.guest().peek32(r + 20 + 4 * i); }

    TranslatedBed bed_;
};

TEST_F(ControlModes, PatchedPadByteForms) {
    m2_controls_set_mode(1);
    struct Case {
        uint8_t type;
        float steer, throttle, brake;
        uint8_t b42, b43;
        uint32_t table;
    };
    const Case cases[] = {
        {0, 1.0f, 1.0f, 0.0f, 255, 0x0f, 0x17c6a0u},  {0, -1.0f, 0.0f, 1.0f, 1, 0xf0, 0x17c6a0u},
        {0, 0.0f, 0.5f, 0.5f, 128, 0x88, 0x17c6a0u},  {2, 0.5f, 1.0f, 0.0f, 192, 1, 0x17c664u},
        {2, -0.5f, 0.0f, 1.0f, 65, 255, 0x17c664u},   {2, 0.0f, 0.0f, 0.0f, 128, 128, 0x17c664u},
    };
    for (const Case& c : cases) {
        bed_.guest().poke8(kControllerType, c.type);
        record(kPlayer, 0x17c5f8u, 0x11, 0x22, 0x33);
        bed_.guest().poke8(kPlayer + 42, 0xee);
        m2_controls_publish(c.steer, 0.0f, c.throttle, c.brake);
        bed_.guest().poke8(kPlayer + 41, 7);  // left by an earlier joystick pass
        bed_.ctx()->r[3] = kPlayer;
        EXPECT_EQ(translate(kPlayer), 1u);
        EXPECT_EQ(bed_.ctx()->r[3], 0u);
        EXPECT_EQ(bed_.guest().peek8(kPlayer + 42), c.b42) << int(c.type) << " " << c.steer;
        EXPECT_EQ(bed_.guest().peek8(kPlayer + 43), c.b43) << int(c.type) << " " << c.steer;
        EXPECT_EQ(bed_.guest().peek32(kPlayer + 32), c.table);
        EXPECT_EQ(bed_.guest().peek8(kPlayer + 41), c.type == 2 ? 7 : 0);
    }
    // A mode change drops what was published: the sticks read centred.
    m2_controls_publish(1.0f, 0.0f, 1.0f, 0.0f);
    m2_controls_set_mode(1);
    bed_.guest().poke8(kControllerType, 2);
    record(kPlayer, 0x17c5f8u, 0x11, 0x22, 0x33);
    bed_.ctx()->r[3] = kPlayer;
    EXPECT_EQ(translate(kPlayer), 1u);
    EXPECT_EQ(bed_.guest().peek8(kPlayer + 42), 128u);
    EXPECT_EQ(bed_.guest().peek8(kPlayer + 43), 128u);
    // Type 1: the pad table, the pad translation, no analog bytes.
    bed_.guest().poke8(kControllerType, 1);
    record(kSecond, 0x17c6dcu, 0x5, 0x6, 0x7);
    bed_.guest().poke8(kSecond + 42, 0xee);
    bed_.clear_log();
    EXPECT_EQ(translate(kSecond), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out(kSecond, i), cpad_of(0x5u + i, 0x17c664u));
    EXPECT_EQ(bed_.guest().peek8(kSecond + 42), 0xee);
    ASSERT_EQ(bed_.calls_to(kCpad).size(), 3u);
    EXPECT_EQ(bed_.calls_to(kCpad)[1].r(4), 0x17c664u);
}

TEST_F(ControlModes, TheGameTranslatesItself) {
    // Original mode, mode 7 (original), controller type 3, a record of its
    // own, a table no mode knows: 0, nothing written.
    struct Case {
        uint32_t mode;
        uint8_t type;
        uint32_t r, table;
    };
    const Case cases[] = {
        {0, 0, kPlayer, 0x17c5f8u},   {7, 0, kPlayer, 0x17c5f8u},   {1, 3, kPlayer, 0x17c5f8u},
        {1, 0, 0x181000u, 0x17c5f8u}, {1, 0, kPlayer, 0x17c000u},   {2, 0, kPlayer, 0x17c000u},
        {1, 0, kPlayer, kMenuTable},  {2, 0, 0xfffffd8u, 0x17c5f8u},
    };
    for (const Case& c : cases) {
        m2_controls_set_mode(c.mode);
        bed_.guest().poke8(kControllerType, c.type);
        if (c.r < 0xfffff00u) {
            record(c.r, c.table, 0x11);
            bed_.guest().poke32(c.r + 20, 0xabcd);
        }
        bed_.clear_log();
        EXPECT_EQ(translate(c.r), 0u) << c.mode << " " << int(c.type) << std::hex << " " << c.r << " " << c.table;
        EXPECT_TRUE(bed_.log().empty());
        if (c.r < 0xfffff00u) {
            EXPECT_EQ(bed_.guest().peek32(c.r + 20), 0xabcdu);
            EXPECT_EQ(bed_.guest().peek32(c.r + 32), c.table);
        }
    }
}

// A record whose last byte (the pedal byte, offset 43) is the last byte of
// guest memory is translated; one a byte higher is left to the game.
TEST_F(ControlModes, RecordAtTheTopOfMemory) {
    m2_controls_set_mode(2);
    bed_.guest().poke32(kFrontendState, 1);
    for (const uint32_t r : {0xfffffd4u, 0xfffffd5u}) {
        record(r, kMenuTable, 1u << 24);
        bed_.guest().poke32(r + 20, 0xabcd);
        const bool fits = r == 0xfffffd4u;
        EXPECT_EQ(translate(r), fits ? 1u : 0u) << std::hex << r;
        EXPECT_EQ(out(r, 0), fits ? 0x10u : 0xabcdu) << std::hex << r;
    }
}

// Each of the record's three input words maps into its own output word.
TEST_F(ControlModes, TheThreeWordsMapEachFromItsOwnInput) {
    m2_controls_set_mode(2);
    struct Case {
        uint32_t table, state, want[3];
    } cases[] = {
        {0x17c664u, 1, {0x10000, 0x4, 0x8}},  // A: bits 18, 20, 25
        {kMenuTable, 3, {0, 0x4, 0x8}},       // B: bits 18 (nothing), 28, 29
        {kMenuTable, 1, {0, 0x4, 0x8}},       // C
    };
    for (const Case& c : cases) {
        if (c.table == kMenuTable)
            record(kSecond, c.table, 1u << 18, 1u << 28, 1u << 29);
        else
            record(kSecond, c.table, 1u << 18, 1u << 20, 1u << 25);
        bed_.guest().poke32(kFrontendState, c.state);
        ASSERT_EQ(translate(kSecond), 1u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out(kSecond, i), c.want[i]) << std::hex << c.table << " word " << i;
    }
}

TEST_F(ControlModes, BitTablesOfSingleInputBits) {
    struct Row {
        uint32_t in_bit, a, b, c, remap;
    };
    // Every input bit that maps to something; the rest map to nothing.
    const Row rows[] = {
        {18, 0x10000, 0, 0, 0},       {20, 0x4, 0, 0, 0},           {21, 0x42, 0, 0, 1u << 21},
        {22, 0x41, 0, 0, 1u << 20},   {23, 0, 0, 0, 1u << 31},      {24, 0x10, 0x20, 0x10, 1u << 23},
        {25, 0x8, 0, 0, 1u << 28},    {26, 0, 0x20, 0x20, 1u << 29}, {27, 0, 0x10, 0x10, 1u << 30},
        {28, 0, 0x4, 0x4, 1u << 24},  {29, 0, 0x8, 0x8, 1u << 25},  {30, 0, 0x1, 0x1, 1u << 27},
        {31, 0, 0x2, 0x2, 1u << 26},
    };
    for (uint32_t n = 0; n < 32; ++n) {
        Row want{n, 0, 0, 0, 0};
        for (const Row& r : rows)
            if (r.in_bit == n) want = r;
        const uint32_t w = 1u << n;
        // A: custom mode, the second driving record (no second-axis bits).
        m2_controls_set_mode(2);
        record(kSecond, 0x17c664u, w);
        ASSERT_EQ(translate(kSecond), 1u);
        EXPECT_EQ(out(kSecond, 0), want.a) << "A bit " << n;
        // B and C: the menu table in the race state (3) and another state.
        record(kSecond, kMenuTable, w);
        bed_.guest().poke32(kFrontendState, 3);
        ASSERT_EQ(translate(kSecond), 1u);
        EXPECT_EQ(out(kSecond, 0), want.b) << "B bit " << n;
        bed_.guest().poke32(kFrontendState, 1);
        ASSERT_EQ(translate(kSecond), 1u);
        EXPECT_EQ(out(kSecond, 0), want.c) << "C bit " << n;
        // The joystick remap: patched mode, controller type 2.
        m2_controls_set_mode(1);
        bed_.guest().poke8(kControllerType, 2);
        record(kSecond, 0x17c5f8u, w);
        bed_.clear_log();
        ASSERT_EQ(translate(kSecond), 1u);
        EXPECT_EQ(out(kSecond, 0), want.remap) << "remap bit " << n;
        EXPECT_EQ(bed_.calls_to(kJoy).at(0).r(4), 0x17c634u);
    }
}

TEST_F(ControlModes, SecondAxisAddsItsBitsOnThePlayerRecord) {
    m2_controls_set_mode(2);
    const struct {
        float second;
        uint32_t bits;
    } cases[] = {{0.6f, 0x2000}, {0.5f, 0}, {-0.5f, 0}, {-0.6f, 0x1000}, {std::nanf(""), 0}};
    for (const auto& c : cases) {
        m2_controls_publish(0, c.second, 0, 0);
        record(kPlayer, 0x17c5f8u, 1u << 21);
        ASSERT_EQ(translate(kPlayer), 1u);
        EXPECT_EQ(out(kPlayer, 0), 0x42u | c.bits) << c.second;
    }
}

TEST_F(ControlModes, PublishedValuesAreClamped) {
    m2_controls_set_mode(1);
    bed_.guest().poke8(kControllerType, 0);
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float steer, throttle, brake;
        uint8_t b42, b43;
    } cases[] = {{std::nanf(""), std::nanf(""), inf, 128, 0x00}, {7.0f, 3.0f, -2.0f, 255, 0x0f}, {-inf, -1.0f, 9.0f, 128, 0xf0}};
    for (const auto& c : cases) {
        m2_controls_publish(c.steer, 0, c.throttle, c.brake);
        record(kPlayer, 0x17c5f8u, 0);
        ASSERT_EQ(translate(kPlayer), 1u);
        EXPECT_EQ(bed_.guest().peek8(kPlayer + 42), c.b42) << c.steer;
        EXPECT_EQ(bed_.guest().peek8(kPlayer + 43), c.b43) << c.steer;
    }
}

TEST_F(ControlModes, PatchedThroughTheGamesTranslateInput) {
    m2_controls_set_mode(1);
    bed_.guest().poke8(kControllerType, 0);
    m2_controls_publish(1.0f, 0, 1.0f, 0);
    record(kPlayer, 0x17c5f8u, 0x100, 0x200, 0x300);
    EXPECT_EQ(bed_.call(kCtrlTranslate, {kPlayer}), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out(kPlayer, i), cpad_of(0x100u * (i + 1), 0x17c6a0u));
    EXPECT_EQ(bed_.guest().peek8(kPlayer + 42), 255);
    EXPECT_EQ(bed_.guest().peek8(kPlayer + 43), 0x0f);
}

// A game without the controller type's own translation translates the
// record itself: 0, the record as it was, nothing called.
TEST(ControlModesWithoutTranslation, LeftToTheGame) {
    struct Case {
        uint8_t type;
        uint32_t absent, present;
    } const cases[] = {{0, kCpad, kJoy}, {1, kCpad, kJoy}, {2, kJoy, kCpad}};
    m2_controls_set_mode(1);
    for (const Case& c : cases) {
        TranslatedBed bed;
        bed.add_row(c.absent, nullptr);
        bed.fake(c.present);
        bed.sync();
        TestGuest& g = bed.guest();
        g.poke8(kControllerType, c.type);
        g.poke32(kPlayer, 0x11);
        g.poke32(kPlayer + 20, 0xabcd);
        g.poke32(kPlayer + 32, 0x17c5f8u);
        g.poke8(kPlayer + 42, 0xee);
        bed.ctx()->r[3] = kPlayer;
        EXPECT_EQ(m2_controls_translate(bed.ctx()), 0u) << int(c.type);
        EXPECT_EQ(g.peek32(kPlayer + 20), 0xabcdu) << int(c.type);
        EXPECT_EQ(g.peek32(kPlayer + 32), 0x17c5f8u) << int(c.type);
        EXPECT_EQ(g.peek8(kPlayer + 42), 0xee) << int(c.type);
        EXPECT_TRUE(bed.log().empty()) << int(c.type);
    }
    m2_controls_set_mode(0);
}

// One FN_ProcessInput pass of the player's record through the four hooks;
// game_steer, when set, is what the game's pad path writes.
void input_pass(TestGuest& g, PPCContext* c, uint32_t car, float game_steer = std::nanf("")) {
    c->r[3] = kPlayer;
    c->r[4] = kCarInput;
    c->r[5] = 0x190000;  // the racer
    c->r[6] = car;
    m2_controls_process_begin(c);
    c->r[28] = 0x190000;
    c->r[30] = kPlayer;
    c->r[31] = kCarInput;
    m2_controls_custom_prepare(c);
    m2_controls_custom_restore(c);
    if (!std::isnan(game_steer)) g.poke_f32(kSteer, game_steer);
    m2_controls_custom_finish(c);
}

TEST_F(ControlModes, CustomPassWritesSteeringAndPedals) {
    m2_controls_set_mode(2);
    TestGuest& g = bed_.guest();
    g.poke32(kPlayer + 32, 0x17c5f8u);
    g.poke8(kPlayer + 41, 7);
    m2_controls_publish(0.8f, 0, 0.7f, 0.2f);
    input_pass(bed_.guest(), bed_.ctx(), 0);
    EXPECT_EQ(g.peek32(kPlayer + 32), 0x17c664u);  // the pad path's table
    EXPECT_EQ(g.peek8(kPlayer + 41), 0);
    EXPECT_FLOAT_EQ(g.peek_f32(kSteer), -0.4f);  // the game's adjustment of -steer
    EXPECT_FLOAT_EQ(g.peek_f32(kThrottle), 0.7f);
    EXPECT_FLOAT_EQ(g.peek_f32(kBrake), 0.2f);
    ASSERT_EQ(bed_.calls_to(kAdjust).size(), 1u);
    EXPECT_EQ(bed_.calls_to(kAdjust)[0].r(3), 0x190000u);
    // The pass is over: a finish after it has nothing to finish.
    g.poke_f32(kSteer, 0.125f);
    g.poke_f32(kThrottle, 0.5f);
    m2_controls_custom_finish(bed_.ctx());
    EXPECT_EQ(g.peek_f32(kSteer), 0.125f);
    EXPECT_EQ(g.peek_f32(kThrottle), 0.5f);

    // A centred stick keeps the game's own digital steering: its value of
    // one pass is added at the finish and put back before the next pad path.
    m2_controls_publish(0.0005f, 0, 0, 0);
    input_pass(bed_.guest(), bed_.ctx(), 0, 0.3f);
    EXPECT_FLOAT_EQ(g.peek_f32(kSteer), 0.3f - 0.00025f);
    bed_.ctx()->r[30] = kPlayer;
    bed_.ctx()->r[31] = kCarInput;
    m2_controls_custom_prepare(bed_.ctx());
    g.poke_f32(kSteer, 0.9f);
    m2_controls_custom_restore(bed_.ctx());
    EXPECT_FLOAT_EQ(g.peek_f32(kSteer), 0.3f);
}

// The game's digital steering carried between passes lasts through a
// translation of the player's controls in a race; outside one it starts
// again from 0.
TEST_F(ControlModes, CarriedDigitalSteeringIsForgottenOutsideARace) {
    m2_controls_set_mode(2);
    TestGuest& g = bed_.guest();
    PPCContext* c = bed_.ctx();
    const struct {
        uint32_t state;
        float steer;
    } cases[] = {{3, 0.3f}, {1, 0.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.state);
        m2_controls_publish(0.0005f, 0, 0, 0);
        input_pass(g, c, 0, 0.3f);
        g.poke32(kFrontendState, k.state);
        record(kPlayer, 0x17c5f8u, 0);
        ASSERT_EQ(translate(kPlayer), 1u);
        c->r[30] = kPlayer;
        c->r[31] = kCarInput;
        m2_controls_custom_prepare(c);
        g.poke_f32(kSteer, 0.9f);
        m2_controls_custom_restore(c);
        EXPECT_FLOAT_EQ(g.peek_f32(kSteer), k.steer);
        m2_controls_custom_finish(c);
    }
}

// Before the pad path, a digital pad's steering is put back to the game's
// own last value; an analog protocol's steering is left to the game.
TEST_F(ControlModes, OnlyADigitalPadGetsItsSteeringBack) {
    const struct {
        uint32_t protocol;
        float steer_after;
    } cases[] = {{0, 0.0f}, {0x1000000u, 0.9f}, {0x2000000u, 0.9f}, {0x3000000u, 0.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.protocol);
        m2_controls_set_mode(2);
        TestGuest& g = bed_.guest();
        g.poke32(0x17c664u + 56, k.protocol);
        PPCContext* c = bed_.ctx();
        c->r[30] = kPlayer;
        c->r[31] = kCarInput;
        m2_controls_custom_prepare(c);
        g.poke_f32(kSteer, 0.9f);
        m2_controls_custom_restore(c);
        EXPECT_EQ(g.peek_f32(kSteer), k.steer_after);
    }
    // A table pointer too high for its protocol word to be read whole is a
    // digital pad's, whatever lies there.
    for (const uint32_t table : {0xfffffc0u, 0xfffffc1u}) {
        SCOPED_TRACE(table);
        TestGuest& g = bed_.guest();
        PPCContext* c = bed_.ctx();
        c->r[30] = kPlayer;
        c->r[31] = kCarInput;
        m2_controls_custom_prepare(c);
        g.poke32(0x1812d8u, table);
        g.poke32(table + 56, 0x1000000u);
        g.poke_f32(kSteer, 0.9f);
        m2_controls_custom_restore(c);
        EXPECT_EQ(g.peek_f32(kSteer), table == 0xfffffc0u ? 0.9f : 0.0f);
        g.poke32(table + 56, 0);
    }
}

// A table pointer too high to read counts as a digital pad's at the finish
// too: with the stick centred, the game's steering of that pass is kept.
TEST_F(ControlModes, AnUnreadableTableKeepsTheGamesDigitalSteering) {
    m2_controls_set_mode(2);
    TestGuest& g = bed_.guest();
    PPCContext* c = bed_.ctx();
    m2_controls_publish(0.0005f, 0, 0, 0);
    c->r[30] = kPlayer;
    c->r[31] = kCarInput;
    m2_controls_custom_prepare(c);
    g.poke32(0x1812d8u, 0xfffffc1u);
    m2_controls_custom_restore(c);
    g.poke_f32(kSteer, 0.3f);
    m2_controls_custom_finish(c);
    EXPECT_FLOAT_EQ(g.peek_f32(kSteer), 0.3f - 0.00025f);
    g.poke32(0x1812d8u, 0x17c5f8u);
}

// In custom mode only the player's controls with the player's input block
// are the player's pass, even right after a player's pass cut short: any
// other pair leaves the steering, the pedals and the driving table alone.
TEST_F(ControlModes, ACustomPassIsOnlyThePlayersOwnPair) {
    m2_controls_set_mode(2);
    TestGuest& g = bed_.guest();
    PPCContext* c = bed_.ctx();
    m2_controls_publish(0.8f, 0, 0.7f, 0.2f);
    const struct {
        uint32_t controls, input;
    } cases[] = {{kSecond, kCarInput}, {kPlayer, kCarInput + 0x40}, {kSecond, kCarInput + 0x40}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.controls);
        c->r[30] = kPlayer;
        c->r[31] = kCarInput;
        m2_controls_custom_prepare(c);  // a player's pass with no finish
        g.poke32(kPlayer + 32, 0x17c5f8u);
        g.poke_f32(kSteer, 0.125f);
        g.poke_f32(kThrottle, 0.5f);
        c->r[30] = k.controls;
        c->r[31] = k.input;
        m2_controls_custom_prepare(c);
        m2_controls_custom_restore(c);
        m2_controls_custom_finish(c);
        EXPECT_EQ(g.peek32(kPlayer + 32), 0x17c5f8u);
        EXPECT_EQ(g.peek_f32(kSteer), 0.125f);
        EXPECT_EQ(g.peek_f32(kThrottle), 0.5f);
    }
}

TEST_F(ControlModes, ImprovedSteeringInOriginalMode) {
    m2_controls_set_mode(0);
    m2_analog_steering_set_enabled(1);
    TestGuest& g = bed_.guest();
    const SteeringCar car = make_steering_car(g, 0x400000, {});
    g.poke_f32(kThrottle, 0.25f);
    m2_controls_publish(0.5f, 0, 1.0f, 0);
    input_pass(bed_.guest(), bed_.ctx(), car.car);
    SteeringSnapshot s{};
    m2_analog_steering_get_snapshot(&s);
    EXPECT_EQ(s.car, car.car);
    EXPECT_LT(s.smoothed, 0.0f);  // the host's steer, negated
    // Unit ratios: the stick that gives the linear target is |smoothed|.
    EXPECT_NEAR(g.peek_f32(kSteer), s.smoothed, 1e-6);
    EXPECT_FLOAT_EQ(g.peek_f32(kThrottle), 0.25f);  // the game's pedals stay
    EXPECT_TRUE(bed_.calls_to(kAdjust).empty());
    // A finish after the pass's own finish steers nothing.
    g.poke_f32(kSteer, 0.125f);
    m2_controls_custom_finish(bed_.ctx());
    EXPECT_EQ(g.peek_f32(kSteer), 0.125f);

    // A centred stick while the game's digital steering has a value hands
    // the steering back to it and releases the model: the next turn is
    // smoothed from 0 again, as the first was.
    const float first = s.smoothed;
    m2_controls_publish(0.0f, 0, 1.0f, 0);
    input_pass(bed_.guest(), bed_.ctx(), car.car, 0.4f);
    EXPECT_EQ(g.peek_f32(kSteer), 0.4f);
    m2_controls_publish(0.5f, 0, 1.0f, 0);
    input_pass(bed_.guest(), bed_.ctx(), car.car);
    m2_analog_steering_get_snapshot(&s);
    EXPECT_EQ(s.smoothed, first);
    // Off centre the model steers, whatever the game's digital value.
    input_pass(bed_.guest(), bed_.ctx(), car.car, 0.4f);
    m2_analog_steering_get_snapshot(&s);
    EXPECT_NEAR(g.peek_f32(kSteer), s.smoothed, 1e-6);

    // A pass with no car leaves the game's steering alone.
    g.poke_f32(kSteer, 0.125f);
    input_pass(bed_.guest(), bed_.ctx(), 0);
    EXPECT_EQ(g.peek_f32(kSteer), 0.125f);

    // A player's pass cut short before its finish, then another record's
    // pass: that one is not taken for the player's, the steering stays.
    PPCContext* c = bed_.ctx();
    c->r[3] = kPlayer;
    c->r[4] = kCarInput;
    c->r[6] = car.car;
    m2_controls_process_begin(c);
    c->r[30] = kPlayer;
    c->r[31] = kCarInput;
    m2_controls_custom_prepare(c);
    c->r[3] = c->r[30] = kSecond;
    c->r[6] = 0;
    m2_controls_process_begin(c);
    m2_controls_custom_prepare(c);
    m2_controls_custom_restore(c);
    m2_controls_custom_finish(c);
    EXPECT_EQ(g.peek_f32(kSteer), 0.125f);

    // A mode change forgets the pass's car: the pass begun before it is
    // not steered by the model.
    c->r[3] = c->r[30] = kPlayer;
    c->r[4] = c->r[31] = kCarInput;
    c->r[6] = car.car;
    m2_controls_process_begin(c);
    m2_controls_set_mode(0);
    m2_controls_publish(0.5f, 0, 1.0f, 0);
    m2_controls_custom_prepare(c);
    m2_controls_custom_restore(c);
    m2_controls_custom_finish(c);
    EXPECT_EQ(g.peek_f32(kSteer), 0.125f);
}

// With improved steering in original mode, a centred stick hands the
// steering back to the game's digital value only for a digital device: an
// analog device byte on the player's record keeps the model steering, even
// with a digital table. A table pointer too high for its protocol word to
// be read whole is a digital pad's, whatever lies past it.
TEST_F(ControlModes, AnAnalogDeviceByteKeepsTheModelOnACentredStick) {
    m2_controls_set_mode(0);
    m2_analog_steering_set_enabled(1);
    TestGuest& g = bed_.guest();
    const SteeringCar car = make_steering_car(g, 0x400000, {});
    const struct {
        uint8_t kind;
        uint32_t table;
        uint32_t protocol;
        bool handed_back;
    } cases[] = {{0, 0x17c5f8u, 0, true},
                 {7, 0x17c5f8u, 0, false},
                 {0, 0xfffffc1u, 0x1000000u, true},
                 {0, 0xfffffc1u, 0x2000000u, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.kind) << " " << std::hex << k.table << " " << k.protocol);
        g.poke32(kPlayer + 32, k.table);
        const uint32_t saved = g.peek32(k.table + 56);
        g.poke32(k.table + 56, k.protocol);
        g.poke8(kPlayer + 41, k.kind);
        m2_controls_publish(0.5f, 0, 1.0f, 0);
        input_pass(g, bed_.ctx(), car.car);
        m2_controls_publish(0.0f, 0, 1.0f, 0);
        input_pass(g, bed_.ctx(), car.car, 0.4f);
        if (k.handed_back) {
            EXPECT_EQ(g.peek_f32(kSteer), 0.4f);
        } else {
            SteeringSnapshot s{};
            m2_analog_steering_get_snapshot(&s);
            EXPECT_NE(g.peek_f32(kSteer), 0.4f);
            EXPECT_NEAR(g.peek_f32(kSteer), s.smoothed, 1e-6);
        }
        g.poke32(k.table + 56, saved);
    }
    g.poke32(kPlayer + 32, 0x17c5f8u);
    g.poke8(kPlayer + 41, 0);
}

// A pass of another record or input (the second controls, or the player's
// controls with another input block, with another car) leaves the player's
// steering model with the player's car and its state.
TEST_F(ControlModes, AnotherRecordsPassKeepsThePlayersSteeringModel) {
    m2_analog_steering_set_enabled(1);
    TestGuest& g = bed_.guest();
    const SteeringCar mine = make_steering_car(g, 0x400000, {}), other = make_steering_car(g, 0x480000, {});
    const struct {
        uint32_t controls, input;
    } cases[] = {{kSecond, kCarInput + 0x40}, {kSecond, kCarInput}, {kPlayer, kCarInput + 0x40}};
    m2_controls_publish(0.5f, 0, 1.0f, 0);
    input_pass(g, bed_.ctx(), mine.car);
    SteeringSnapshot before{}, after{};
    m2_analog_steering_get_snapshot(&before);
    ASSERT_EQ(before.car, mine.car);
    ASSERT_NE(before.smoothed, 0.0f);
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.controls << " " << k.input);
        g.poke_f32(kSteer, 0.125f);
        PPCContext* c = bed_.ctx();
        c->r[3] = c->r[30] = k.controls;
        c->r[4] = c->r[31] = k.input;
        c->r[6] = other.car;
        m2_controls_process_begin(c);
        m2_controls_custom_prepare(c);
        m2_controls_custom_restore(c);
        m2_controls_custom_finish(c);
        m2_analog_steering_get_snapshot(&after);
        EXPECT_EQ(after.car, mine.car);
        EXPECT_EQ(after.smoothed, before.smoothed);
        EXPECT_EQ(g.peek_f32(kSteer), 0.125f);
    }
}

}  // namespace
