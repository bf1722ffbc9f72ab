#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/guest_dispatch.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kDrawInfoBar = 0x11608c;
constexpr uint32_t kDrawSprites = 0x14b798, kDrawText = 0x14e9f8;
constexpr uint32_t kTach[4] = {0x114a24, 0x114c10, 0x114e08, 0x115000};
constexpr uint32_t kRacer = 0x184d00;

class InfoBar : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 0);
        for (uint32_t a : {kDrawSprites, kTach[0], kTach[1], kTach[2], kTach[3]}) bed.fake(a);
        bed.fake(kDrawText, [this](PPCContext* c) { texts.push_back(g().peek_string(c->r[5], 64)); });
        const std::pair<uint32_t, float> floats[] = {{0x11aa78, 0.0f}, {0x11abbc, 20.0f}, {0x11aaf0, 50.0f},
                                                      {0x11abc0, 80.0f}, {0x11aafc, 100.0f}, {0x11ab20, 0.5f}};
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
        g().poke_string(0x11ac61, "%d:%d.%d");
        g().poke_string(0x11ac92, "%d:%d:%d");
        g().poke_string(0x11aca2, "--:--");
        g().poke_string(0x11ac84, "%d");
        g().poke_string(0x11ac88, "%d");
        g().poke_string(0x11ac6f, "1st");
        g().poke_string(0x11ac73, "2nd");
        g().poke_string(0x11ac77, "3rd");
        g().poke_string(0x11ac7b, "P%d");
        g().poke_string(0x11ac80, "R");
        g().poke_string(0x11ac82, "N");
        hooks.hooks().hud_tach_scale_step = [](PPCContext*) {};
    }
    TestGuest& g() { return bed.guest(); }
    void draw(uint32_t fixed = 1, float scale = 1.0f) {
        texts.clear();
        bed.clear_log();
        bed.ctx()->r[3] = kRacer;
        bed.ctx()->r[4] = fixed;
        bed.ctx()->f[1] = scale;
        const RunResult r = bed.run(kDrawInfoBar);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    TranslatedBed bed;
    ScopedHooks hooks;
    std::vector<std::string> texts;
};

}  // namespace

// The fill by tachometer value: at c1 segment 1 alone; just above it
// segment 1 full and segment 2 with v; at K or a NaN all four, the last at K.
TEST_F(InfoBar, TachometerSegments) {
    struct Case {
        float engine;
        std::vector<float> values;
    } cases[] = {
        {20.0f, {20.0f}},
        {std::nextafter(20.0f, 30.0f), {20.0f, std::nextafter(20.0f, 30.0f)}},
        {-60.0f, {20.0f, 50.0f, 60.0f}},
        {100.0f, {20.0f, 50.0f, 80.0f, 100.0f}},
        {NAN, {20.0f, 50.0f, 80.0f, 100.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        g().poke_f32(0x186050 + 248, c.engine);
        draw();
        std::vector<float> got;
        for (uint32_t k = 0; k < 4; ++k)
            for (const auto& call : bed.calls_to(kTach[k])) got.push_back(call.f1);
        EXPECT_EQ(got, c.values);
        for (size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(bed.calls_to(kTach[k]).size(), 1u);
    }
    // Through the indirect path the bar hands its caller 0.
    bed.ctx()->r[3] = kRacer;
    bed.ctx()->r[4] = 1;
    bed.ctx()->f[1] = 1.0f;
    EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), kDrawInfoBar), 0u);
}

// r4 = 0 drops the three fixed sprites and nothing else; the brake sprite
// only strictly above its threshold.
TEST_F(InfoBar, FixedSpritesAndBrake) {
    g().poke_f32(0x1818d8, 0.5f);
    draw(1);
    EXPECT_EQ(bed.calls_to(kDrawSprites).size(), 4u);  // three fixed, the dial
    g().poke_f32(0x1818d8, 0.6f);
    draw(0);
    EXPECT_EQ(bed.calls_to(kDrawSprites).size(), 2u);  // the brake, the dial
    EXPECT_EQ(texts.size(), 7u);
}

// The texts: lap 0 shows 1 and the fixed best-lap text; positions 0, -1
// and 4 through the number format; gear -2 as a forward gear; a negative
// speed shown positive; a long text cut to 11 characters.
TEST_F(InfoBar, Texts) {
    g().poke32(rc::simcar(0) + 1056, 0x03000000);  // byte +1056 = 3
    g().poke8(rc::simcar(0) + 4836, 0xfe);
    g().poke_f32(kRacer + 64, -57.9f);
    for (int32_t p : {0, -1, 4, 2}) {
        g().poke32(kRacer + 20, static_cast<uint32_t>(p));
        draw();
        ASSERT_EQ(texts.size(), 7u);
        EXPECT_EQ(texts[1], "--:--");
        EXPECT_EQ(texts[3], "1");
        std::string position = "P";
        position.append(std::to_string(p));
        EXPECT_EQ(texts[4], p == 2 ? std::string("2nd") : position);
        EXPECT_EQ(texts[5], "3");
        EXPECT_EQ(texts[6], "57");
    }
    g().poke8(rc::simcar(0) + 4836, 0xff);
    g().poke_string(0x11ac88, "speed %d km/h now");
    draw();
    EXPECT_EQ(texts[5], "R");
    EXPECT_EQ(texts[6], "speed 57 km");
}

// The three times: the lap being driven and the race so far (the lap's
// ticks added) in tenths, the best lap in hundredths once a lap is done.
TEST_F(InfoBar, TimesOfTheLapTheRaceAndTheBestLap) {
    g().poke_f32(0x11aaf8, 100.0f / 60.0f);  // hundredths per tick
    g().poke32(kRacer + 52, 3600 + 6 * 60 + 40);  // best lap: 66.7 hundredths
    g().poke32(kRacer + 56, 6980);           // the completed laps
    g().poke32(kRacer + 60, 3600 + 2 * 60 + 50);  // this lap: 83.3 hundredths
    for (uint32_t laps : {2u, 1u}) {  // laps completed: one is enough for a best lap
        g().poke32(kRacer + 4, laps);
        draw();
        ASSERT_EQ(texts.size(), 7u);
        EXPECT_EQ(texts[0], "1:2.8");
        EXPECT_EQ(texts[1], "1:6:66");
        EXPECT_EQ(texts[2], "2:59.1");  // 10750 ticks
        EXPECT_EQ(texts[3], std::to_string(laps + 1));
    }
}

// The tach-fix hook runs at the entry, before any guest step: it sees the
// caller's stack pointer, the arguments and an empty log, and the scale it
// leaves in f1 is the one the fill uses.
struct HookSeen {
    static inline int calls = 0;
    static inline uint32_t sp = 0, r3 = 0;
    static inline double f1 = 0;
    static inline bool log_empty = false;
    static inline const TranslatedBed* bed = nullptr;
};

TEST_F(InfoBar, TachScaleHookAtEntry) {
    g().poke_f32(0x186050 + 248, 30.0f);
    HookSeen::calls = 0;
    HookSeen::bed = &bed;
    hooks.hooks().hud_tach_scale_step = [](PPCContext* c) {
        ++HookSeen::calls;
        HookSeen::sp = c->r[1];
        HookSeen::r3 = c->r[3];
        HookSeen::f1 = c->f[1];
        HookSeen::log_empty = HookSeen::bed->log().empty();
        c->f[1] = 2.0;
    };
    const uint32_t caller_sp = bed.ctx()->r[1];
    draw(1, 0.5f);
    EXPECT_EQ(HookSeen::calls, 1);
    EXPECT_EQ(HookSeen::sp, caller_sp);
    EXPECT_EQ(HookSeen::r3, kRacer);
    EXPECT_EQ(HookSeen::f1, 0.5);
    EXPECT_TRUE(HookSeen::log_empty);
    std::vector<float> got;
    for (uint32_t k = 0; k < 4; ++k)
        for (const auto& call : bed.calls_to(kTach[k])) got.push_back(call.f1);
    EXPECT_EQ(got, (std::vector<float>{20.0f, 50.0f, 60.0f}));  // 30 x 2
}

// Each text at its own place: the times and laps on two rows of two
// columns, the position, then the gear and the speed on the gear's row.
TEST_F(InfoBar, TextPlaces) {
    for (uint32_t i = 0; i < 9; ++i) g().poke_f32(0x11ab98 + 4 * i, 100.0f + static_cast<float>(i));
    draw();
    std::vector<std::pair<float, float>> got;
    for (const CallRecord& c : bed.calls_to(kDrawText)) got.emplace_back(c.f1, c.f2);
    const std::vector<std::pair<float, float>> want = {{100, 101}, {102, 101}, {100, 103}, {102, 103},
                                                       {104, 105}, {106, 107}, {108, 107}};
    EXPECT_EQ(got, want);
}
