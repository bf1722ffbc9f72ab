#include <gtest/gtest.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kDrawDashBoard = 0x1153b8, kRenderWheel = 0x116590;
constexpr uint32_t kDrawSprites = 0x14b798, kDrawText = 0x14e9f8, kReset = 0x14c094, kRotate = 0x14d6d8,
                   kPosition = 0x14c0c4, kReserve = 0x11b4fc, kMinSec = 0x1149a8, kRand = 0x175848,
                   kIsArcade = 0x131ba0, kGetOpponent = 0x131ab4, kGetNumLaps = 0x1317c4;
constexpr uint32_t kRacer = 0x184d00, kEngine = 0x186050 + 248, kPaused = 0x1778a8, kBrake = 0x1818d8;
constexpr uint32_t kGState = 0x390000, kList = 0x391000;
constexpr uint32_t kArt = 0x3a0000, kBrakeArt = 0x3a1000, kBarArt = 0x3a2000, kEngineArt = 0x3a3000,
                   kNeedle = 0x3a4000, kGauge = 0x3a5000, kWheel = 0x3a6000, kWheels = 0x3b0000;

uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

struct Text {
    std::string text;
    float x, y;
    bool operator==(const Text&) const = default;
};

class Dashboard : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 0);
        g().poke32(rc::kGameRecord, kGState);
        const std::pair<uint32_t, uint32_t> art[] = {{0x181ba0, kArt},     {0x181bac, kBrakeArt}, {0x181bb0, kBarArt},
                                                     {0x181bb4, kEngineArt}, {0x181b7c, kNeedle}, {0x181b80, kGauge},
                                                     {0x181ba4, kWheel}};
        for (const auto& [a, v] : art) g().poke32(a, v);
        const std::pair<uint32_t, float> floats[] = {
            {0x11aa78, 0.0f},   {0x11aa80, 1.0f},   {0x11ab18, 40.0f},  {0x11ab1c, 6.0f},   {0x11ab20, 0.5f},
            {0x11ab24, 100.0f}, {0x11ab28, 200.0f}, {0x11ab2c, 0.25f},  {0x11ab30, 10.0f},  {0x11ab34, 20.0f},
            {0x11ab38, 60.0f},  {0x11ab3c, 100.0f}, {0x11ab40, 110.0f}, {0x11ab44, 120.0f}, {0x11ab48, 130.0f},
            {0x11ab4c, 140.0f}, {0x11ab50, 150.0f}, {0x11ab54, 300.0f}, {0x11ab58, 5000.0f}, {0x11ab5c, 11.0f},
            {0x11ab60, 12.0f},  {0x11ab64, 13.0f},  {0x11ab68, 14.0f},  {0x11ab6c, 15.0f},  {0x11ab70, 16.0f},
            {0x11ab74, 1.0f},   {0x11ab78, 2.0f},   {0x11ab84, 3.0f},   {0x11ab88, 4.0f},   {0x11ab8c, 5.0f},
            {0x11ab90, 6.0f},   {0x11ab94, 7.0f},   {0x11ab7c, 0.25f},  {0x11ab80, 0.5f},   {0x11abc4, -1.0f},
            {0x11abc8, 90.0f},  {0x11abcc, 17.0f}};
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
        const std::pair<uint32_t, const char*> strings[] = {
            {0x11ac61, "%d:%02d.%d"}, {0x11ac6f, "1st"}, {0x11ac73, "2nd"}, {0x11ac77, "3rd"}, {0x11ac7b, "P%d"},
            {0x11ac80, "R"},          {0x11ac82, "N"},   {0x11ac84, "G%d"}, {0x11ac88, "%d"},  {0x11ac8d, "L%d"}};
        for (const auto& [a, s] : strings) g().poke_string(a, s);
        // Four wheels: temperatures 50 (fraction 0.5), wear 0.25 (fraction 0.75).
        for (uint32_t k = 0; k < 4; ++k) {
            g().poke32(rc::simcar(0) + 20 + 4 * k, kWheels + 0x800 * k);
            set_wheel(k, 50.0f, 0.25f);
        }
        g().poke8(rc::simcar(0) + 4836, 1);
        g().poke8(rc::simcar(0) + 1056, 4);

        for (uint32_t a : {kDrawSprites, kReset, kRotate, kPosition}) bed.fake(a);
        bed.fake(kDrawText, [this](PPCContext* c) { texts.push_back({g().peek_string(c->r[5], 64), static_cast<float>(c->f[1]), static_cast<float>(c->f[2])}); });
        bed.fake(kReserve, [this](PPCContext* c) { reservations.push_back({c->r[4], g().peek32(kGState + 8)}); });
        bed.fake(kMinSec, [this](PPCContext* c) {
            EXPECT_EQ(c->r[5], c->r[4] + 4);
            EXPECT_EQ(c->r[6], c->r[4] + 8);
            g().poke32(c->r[4], 3);
            g().poke32(c->r[5], 7);
            g().poke32(c->r[6], 59);
            ticks = c->r[3];
        });
        bed.fake(kRand, [this](PPCContext* c) {
            ASSERT_FALSE(rands.empty());
            c->r[3] = rands.front();
            rands.pop_front();
        });
        bed.fake(kIsArcade, [this](PPCContext* c) { c->r[3] = arcade; });
        bed.fake(kGetOpponent, [this](PPCContext* c) { c->r[3] = mode; });
        bed.fake(kGetNumLaps, [](PPCContext* c) { c->r[3] = 5; });
    }
    TestGuest& g() { return bed.guest(); }
    void set_wheel(uint32_t k, float temperature, float wear) {
        g().poke_f32(kWheels + 0x800 * k + 1404, temperature);
        g().poke_f32(kWheels + 0x800 * k + 1412, wear);
    }
    // Draws the dashboard on a fresh command list; f1 -120, f2 1/32.
    void draw() {
        texts.clear();
        reservations.clear();
        bed.clear_log();
        gs = std::make_unique<FakeGState>(g(), kGState, kList);
        bed.call(kDrawDashBoard, {kRacer, 1}, {-120.0f, 0.03125f});
    }
    std::vector<uint32_t> sprites_drawn() const {
        std::vector<uint32_t> out;
        for (const auto& c : bed.calls_to(kDrawSprites)) {
            EXPECT_EQ(c.r(3), kGState);
            out.push_back(c.r(4));
        }
        return out;
    }

    TranslatedBed bed;
    std::unique_ptr<FakeGState> gs;
    std::vector<Text> texts;
    std::vector<std::pair<uint32_t, uint32_t>> reservations;  // count, write pointer at the time
    std::deque<uint32_t> rands;
    uint32_t arcade = 0, mode = 0, ticks = 0;
};

std::vector<uint32_t> mask_words(float l, float t, float r, float b) {
    std::vector<uint32_t> w = {0x10000014, 32, 0x10008008, 15, 0x10006410, 11, 0x1000800c, 0, 0x20090003};
    for (float y : {t, b})
        for (float x : {l, r})
            for (float v : {x, y, 0.25f, 0.5f, 0.25f, 1.0f}) w.push_back(f(v));
    w.push_back(0x10000014);
    w.push_back(32);
    return w;
}

std::vector<uint32_t> bar_words(float x, float y, float w) {
    std::vector<uint32_t> out = {0x200a0003};
    for (float v : {x, y, 0.0f, 0.0f, x + w, y, w, 0.0f, x, y + 6.0f, 0.0f, 6.0f, x + w, y + 6.0f, w, 6.0f})
        out.push_back(f(v));
    return out;
}

}  // namespace

// The sprites in order: nine of the art, the brake indicator only above its
// threshold, the bar art in simulation mode, the engine, the needle and the
// gauge twice; each turned sprite reset, turned, placed, drawn.
TEST_F(Dashboard, SpriteOrderAndBrake) {
    g().poke_f32(kEngine, 3000.0f);
    g().poke32(kPaused, 1);
    std::vector<uint32_t> art;
    for (uint32_t k = 0; k < 9; ++k) art.push_back(kArt + 144 * k);
    for (float brake : {0.5f, 0.75f}) {
        SCOPED_TRACE(brake);
        g().poke_f32(kBrake, brake);
        draw();
        std::vector<uint32_t> want = art;
        if (brake > 0.5f) want.push_back(kBrakeArt);
        for (uint32_t s : {kBarArt, kEngineArt, kNeedle, kGauge, kGauge}) want.push_back(s);
        EXPECT_EQ(sprites_drawn(), want);
    }
    std::vector<uint32_t> order;
    for (const CallRecord& c : bed.log())
        if (c.kind == CallRecord::Kind::Guest && (c.addr == kReset || c.addr == kRotate || c.addr == kPosition))
            order.push_back(c.addr == kRotate ? c.r(3) - 40 : c.r(3));
    EXPECT_EQ(order, std::vector<uint32_t>({kNeedle, kNeedle, kNeedle, kGauge, kGauge, kGauge, kGauge, kGauge, kGauge}));
    const auto places = bed.calls_to(kPosition);
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(std::vector<float>({places[0].f1, places[0].f2, places[1].f1, places[1].f2, places[2].f1, places[2].f2}),
              std::vector<float>({11.0f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f}));
}

// Simulation mode: two bars of 17 words, each right after its reservation,
// from the clamped fractions; no masks. Arcade mode and a race alone put
// their 35-word rectangles after their reservations instead.
TEST_F(Dashboard, BarsAndMasks) {
    g().poke_f32(kEngine, 3000.0f);
    g().poke32(kPaused, 1);
    draw();
    std::vector<uint32_t> want = bar_words(10.0f, 20.0f, 30.0f);  // wear 1 - 4 x 0.25 x 0.25
    const auto temp = bar_words(60.0f, 20.0f, 20.0f);             // temperature (200 - 100) / 200
    want.insert(want.end(), temp.begin(), temp.end());
    EXPECT_EQ(gs->words(), want);
    EXPECT_EQ(reservations, (std::vector<std::pair<uint32_t, uint32_t>>{{17, kList}, {17, kList + 68}}));

    struct Case {
        uint32_t arcade, mode;
        std::vector<std::vector<uint32_t>> masks;
    } cases[] = {
        {1, 0, {mask_words(1, 2, 3, 4)}},
        {0, 1, {bar_words(10.0f, 20.0f, 30.0f), bar_words(60.0f, 20.0f, 20.0f), mask_words(5, 6, 300, 7)}},
        {1, 1, {mask_words(1, 2, 3, 4), mask_words(5, 6, 300, 7)}},
        {1, 2, {mask_words(1, 2, 3, 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arcade * 10 + c.mode);
        arcade = c.arcade;
        mode = c.mode;
        draw();
        std::vector<uint32_t> all;
        std::vector<std::pair<uint32_t, uint32_t>> at;
        for (const auto& m : c.masks) {
            at.push_back({static_cast<uint32_t>(m.size()), kList + 4 * static_cast<uint32_t>(all.size())});
            all.insert(all.end(), m.begin(), m.end());
        }
        EXPECT_EQ(gs->words(), all);
        EXPECT_EQ(reservations, at);
    }
}

// Fractions outside 0..1 draw bars of the bound.
TEST_F(Dashboard, BarFractionsClamped) {
    g().poke32(kPaused, 1);
    struct Case {
        float temperature, wear, wear_width, temp_width;
    } cases[] = {
        {500.0f, 2.0f, 0.0f, 40.0f},  // T 2000: 9.5; W 8: 1 - 2 = -1
        {0.0f, -1.0f, 40.0f, 0.0f},   // T 0: -0.5; W -4: 2
    };
    for (const Case& c : cases) {
        for (uint32_t k = 0; k < 4; ++k) set_wheel(k, c.temperature, c.wear);
        draw();
        std::vector<uint32_t> want = bar_words(10.0f, 20.0f, c.wear_width);
        const auto temp = bar_words(60.0f, 20.0f, c.temp_width);
        want.insert(want.end(), temp.begin(), temp.end());
        EXPECT_EQ(gs->words(), want);
    }
}

// The texts and where they go: the lap time in tenths; positions 1 to 3 by
// their own texts, 0, -1 and 4 through the number format; gears -1 and 0 as
// fixed texts, -2 as a forward gear; a negative speed by its magnitude;
// lap 0 shown as 1; a race alone shows one lap text at the laps' place.
TEST_F(Dashboard, Texts) {
    g().poke32(kPaused, 1);
    g().poke32(kRacer + 60, 12345);
    g().poke_f32(kRacer + 64, -57.9f);
    struct Case {
        int32_t position;
        int8_t gear;
        uint32_t mode;
        std::string position_text, gear_text;
    } cases[] = {
        {1, 1, 0, "1st", "G4"}, {2, -1, 2, "2nd", "R"}, {3, 0, 0, "3rd", "N"},
        {0, -2, 0, "P0", "G4"}, {-1, 1, 1, "P-1", "G4"}, {4, 1, 0, "P4", "G4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        g().poke32(kRacer + 20, static_cast<uint32_t>(c.position));
        g().poke8(rc::simcar(0) + 4836, static_cast<uint8_t>(c.gear));
        mode = c.mode;
        draw();
        EXPECT_EQ(ticks, 12345u);
        std::vector<Text> want = {{"3:07.5", 100, 110}, {c.position_text, 100, 120}, {c.gear_text, 130, 120},
                                  {"57", 140, 110}};
        if (c.mode == 1) {
            want.push_back({"L1", 300, 120});
        } else {
            want.push_back({"L1", 150, 120});
            want.push_back({"L5", 300, 120});
        }
        EXPECT_EQ(texts, want);
        // The speed drawn and the lap formatted from their own call sites
        // (the lap's format by mode: alone, or against others).
        std::vector<uint32_t> sites;
        for (const CallRecord& s : bed.selectors(1, 324)) sites.push_back(s.pc);
        for (const CallRecord& d : bed.calls_to(kDrawText)) sites.push_back(d.lr);
        EXPECT_NE(std::find(sites.begin(), sites.end(), 0x15704u), sites.end()) << "the speed's text";
        EXPECT_NE(std::find(sites.begin(), sites.end(), c.mode == 1 ? 0x15730u : 0x15760u), sites.end())
            << "the lap's format";
    }
    // A negative forward-gear number; a long text cut to 11 characters.
    g().poke8(rc::simcar(0) + 4836, 2);
    g().poke8(rc::simcar(0) + 1056, 0xfd);
    g().poke_string(0x11ac88, "speed %d km/h now");
    mode = 0;
    draw();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[2].text, "G-3");
    EXPECT_EQ(texts[3].text, "speed 57 km");

    // A text longer than any room the frame has ("%90d" gives 90
    // characters): cut to 11 in its buffer, and not a byte written past the
    // buffer (the rest of the frame still reads as the fresh stack's zeros).
    g().poke_string(0x11ac88, "%90d");
    std::vector<bool> clear_after;
    bed.fake(kDrawText, [&](PPCContext* c) {
        texts.push_back({g().peek_string(c->r[5], 64), static_cast<float>(c->f[1]), static_cast<float>(c->f[2])});
        clear_after.push_back(g().all_zero(c->r[5] + 12, 80));
    });
    draw();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[3].text, std::string(11, ' '));
    EXPECT_TRUE(clear_after[3]);

    // A format the kernel refuses (a directive longer than it takes): an
    // empty text, not the previous one left in the buffer.
    std::string refused(72, '0');
    refused.front() = '%';
    refused.back() = 'd';
    g().poke_string(0x11ac88, refused);
    clear_after.clear();
    draw();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[3].text, "");
    EXPECT_TRUE(clear_after[3]);
}

// The needle: trembles only strictly above the threshold and not paused
// (rand mod 150 - 75 added through __itof and stored back); a negative
// engine speed is stored as its magnitude; the angle f2 x e + f1 truncated.
// The gauges stand at 25 and 65 plus rand mod 5, exactly there when paused.
TEST_F(Dashboard, NeedleAndGauges) {
    struct Case {
        float engine;
        uint32_t paused;
        std::deque<uint32_t> rands;
        float stored;
        std::vector<int32_t> angles;
    } cases[] = {
        {5000.0f, 0, {7}, 5000.0f, {36, 27, 67}},                          // 156.25 - 120; gauges + 2
        {6000.0f, 0, {149 + 150 * 1000, 0x7fffffff}, 6074.0f, {69, 27, 67}},  // + 74: 189.8125 - 120
        {6000.0f, 0, {150 * 3, 4}, 5925.0f, {65, 29, 69}},                 // - 75: 185.15625 - 120
        {6000.0f, 1, {}, 6000.0f, {67, 25, 65}},                           // paused: 187.5 - 120
        {-3000.0f, 1, {}, 3000.0f, {-26, 25, 65}},                          // 93.75 - 120 = -26.25
        {0.0f, 1, {}, 0.0f, {-120, 25, 65}},                                // +0 stays +0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        g().poke_f32(kEngine, c.engine);
        g().poke32(kPaused, c.paused);
        rands = c.rands;
        draw();
        EXPECT_TRUE(rands.empty());
        EXPECT_EQ(g().peek_f32(kEngine), c.stored);
        EXPECT_FALSE(std::signbit(g().peek_f32(kEngine)));
        std::vector<int32_t> got;
        for (const auto& r : bed.calls_to(kRotate)) {
            EXPECT_EQ(r.r(5), 0u);
            got.push_back(static_cast<int32_t>(r.r(4)));
        }
        EXPECT_EQ(got, c.angles);
        EXPECT_EQ(bed.selectors(1, 325).size(), c.paused == 0 && c.engine > 5000.0f ? 1u : 0u);
    }
}

// The wheel: four sprites turned by the steering input held to its bounds,
// truncated toward zero, all placed at the needle's x and the wheel's y.
TEST_F(Dashboard, Wheel) {
    const std::pair<float, int32_t> cases[] = {{0.5f, 45}, {2.0f, 90}, {-3.0f, -90}, {-0.999f, -89}};
    for (const auto& [steer, angle] : cases) {
        SCOPED_TRACE(steer);
        g().poke_f32(rc::simcomm(0) + 16, steer);
        bed.clear_log();
        bed.call(kRenderWheel);
        std::vector<uint32_t> want;
        for (uint32_t k = 0; k < 4; ++k) want.push_back(kWheel + 144 * k);
        EXPECT_EQ(sprites_drawn(), want);
        const auto turns = bed.calls_to(kRotate);
        const auto places = bed.calls_to(kPosition);
        ASSERT_EQ(turns.size(), 4u);
        ASSERT_EQ(places.size(), 4u);
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(turns[k].r(3), kWheel + 144 * k + 40);
            EXPECT_EQ(static_cast<int32_t>(turns[k].r(4)), angle);
            EXPECT_EQ(places[k].r(3), kWheel + 144 * k);
            EXPECT_EQ(places[k].f1, 11.0f);
            EXPECT_EQ(places[k].f2, 17.0f);
        }
        EXPECT_EQ(bed.calls_to(kReset).size(), 4u);
    }
}
