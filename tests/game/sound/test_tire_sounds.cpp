// The player's tire squeal, road noise, scrape and crash on the race sound
// graph, driven frame by frame as the race update calls them, with a
// synthetic SimCar whose tires and surfaces are laid out as the car
// simulation keeps them.
#include <cmath>

#include "sound_fixture.h"

using namespace soundt;

namespace {

constexpr uint32_t kTireLoad = 0x128da0, kSimpleTireLoad = 0x128e1c, kSetSkid = 0x12afc0, kSetScrape = 0x12b248,
                   kSetCrash = 0x12b330, kSetRoad = 0x12b438;
constexpr uint32_t kRand = 0x175848, kFastSqrt = 0x14ac48;
constexpr uint32_t kSkidRate = 0x181ae0, kSkidDrift = 0x181ae4;
constexpr uint32_t kCar = 0x350000, kTireBase = 0x360000, kSurfaces = 0x370000;
constexpr uint32_t kFltLeft = kRaceSound + 592;

class TireSounds : public SoundTest {
protected:
    void SetUp() override {
        SoundTest::SetUp();
        script_rand();
        bed.fake(kFastSqrt, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
        build_race();
        for (uint32_t k : {0u, 1u, 3u, 4u, 7u}) attach(fx(k));
        for (uint32_t k = 0; k < 4; ++k) bed.guest().poke8(kSurfaces + 0x100 * k + 30, static_cast<uint8_t>(k));
        for (uint32_t i = 0; i < 4; ++i) {
            bed.guest().poke32(kCar + 20 + 4 * i, tire(i));
            set_tire(i, 0, 1, 0, 1, 0);
        }
        bed.clear_log();
    }
    static uint32_t tire(uint32_t i) { return kTireBase + 0x1000 * i; }
    // Force (x, y, z), grip coefficient and surface kind (-1: no surface).
    void set_tire(uint32_t i, float x, float y, float z, float grip, int kind) {
        bed.guest().poke_f32(tire(i) + 508, x);
        bed.guest().poke_f32(tire(i) + 512, y);
        bed.guest().poke_f32(tire(i) + 516, z);
        bed.guest().poke_f32(tire(i) + 568, grip);
        bed.guest().poke32(tire(i) + 604, kind < 0 ? 0 : kSurfaces + 0x100 * static_cast<uint32_t>(kind));
    }
    void kinds(int k0, int k1, int k2, int k3) {
        const int k[4] = {k0, k1, k2, k3};
        for (uint32_t i = 0; i < 4; ++i)
            bed.guest().poke32(tire(i) + 604, k[i] < 0 ? 0 : kSurfaces + 0x100 * static_cast<uint32_t>(k[i]));
    }
    void skid(float w = 1.0f) { EXPECT_EQ(bed.call(kSetSkid, {fx(4), kCar, kSkidRate, kSkidDrift}, {w}), 0u); }
};

}  // namespace

TEST_F(TireSounds, GripUsageOfLoadedUnloadedAndGriplessTires) {
    struct Case {
        float x, y, z, grip, usage;
    };
    const Case cases[] = {
        {4, 6.25f, 3, 1, 0.8f},           // 5 / 6.25
        {4, 6.25f, 3, 2, 0.4f},           // divided by the grip
        {4, 6.25f, 3, 0, 0.8f},           // a grip of 0 is not divided by
        {4, snd::kUnloaded - 0.01f, 3, 1, 0.0f},  // unloaded
    };
    for (const Case& c : cases) {
        set_tire(0, c.x, c.y, c.z, c.grip, 0);
        bed.call(kTireLoad, {tire(0)});
        EXPECT_FLOAT_EQ(bed.ctx()->f[1], c.usage) << c.grip << " " << c.y;
        // The simple model's tire: grip at +4, force at +44.
        bed.guest().poke_f32(0x380004, c.grip);
        bed.guest().poke_f32(0x38002c, c.x);
        bed.guest().poke_f32(0x380030, c.y);
        bed.guest().poke_f32(0x380034, c.z);
        bed.call(kSimpleTireLoad, {0x380000});
        EXPECT_FLOAT_EQ(bed.ctx()->f[1], c.usage);
    }
}

TEST_F(TireSounds, SquealScript) {
    // Simple-model car, squeal playing: nothing at all.
    bed.guest().poke32(kCar + 4924, 1);
    bed.guest().poke32(fx(4) + 24, 1);
    set_tire(2, 40, 6.25f, 30, 1, 0);
    skid();
    EXPECT_TRUE(bed.selectors(6, 69).empty() && bed.selectors(6, 67).empty() && bed.selectors(6, 70).empty());
    EXPECT_TRUE(active(fx(4)));
    bed.guest().poke32(kCar + 4924, 0);
    bed.guest().poke32(fx(4) + 24, 0);

    // The largest usage exactly at the threshold slides: the squeal starts
    // silent, its rate drawn (100 % 2000 + 26560) and drifting down (draw
    // 4 % 3 = 1) by 70 % 60.
    set_tire(2, 4, 6.25f, 3, 1, 0);
    draws = {100, 4, 70};
    skid(0.5f);
    EXPECT_TRUE(active(fx(4)));
    EXPECT_EQ(word(kSkidRate), 26650u);
    EXPECT_EQ(word(kSkidDrift), 1u);
    EXPECT_EQ(rate(fx(4)), 13325.0f);
    EXPECT_EQ(amp(fx(4)), 0.0f);
    // Above unit usage the amplitude is full.
    set_tire(2, 40, 6.25f, 30, 1, 0);
    draws = {10};
    skid();
    EXPECT_EQ(word(kSkidRate), 26640u);
    EXPECT_EQ(amp(fx(4)), snd::kFxAmp);
    // At exactly unit usage (5 / 5) the ramp still gives it, a hair under
    // full as it rounds.
    set_tire(2, 3, 5, 4, 1, 0);
    draws = {0};
    skid();
    EXPECT_EQ(word(kSkidRate), 26640u);
    const float ramp_end = snd::kFxAmp * ((1.0f - snd::kSqueal) / snd::kSquealSpan);
    EXPECT_NE(ramp_end, snd::kFxAmp);
    EXPECT_EQ(amp(fx(4)), ramp_end);
    // Surfaces sharing a bit on all four tires: the squeal fades.
    kinds(3, 3, 3, 3);
    skid();
    EXPECT_FLOAT_EQ(amp(fx(4)), snd::kFade * snd::kFxAmp);
    EXPECT_TRUE(active(fx(4)));
    // ... and stops once faded below its floor.
    in_guest(
        [](PPCContext* c) -> uint64_t {
            c->f[1] = 0.04f;
            os_call(c, 6, 70, 0x13000, {c->r[3], 0});
            return 0;
        },
        {word(fx(4) + 20)});
    bed.clear_log();
    skid();
    EXPECT_FALSE(active(fx(4)));
    ASSERT_EQ(bed.selectors(6, 67).size(), 1u);
    EXPECT_FALSE(SoundBed::started(word(fx(4))));

    // A rate at 60000 stops drifting; drift 2 never changes it; neither draws.
    kinds(0, 1, 2, 3);
    bed.guest().poke32(fx(4) + 24, 1);
    for (const auto& [r, d] : {std::pair<uint32_t, uint32_t>{60000, 0}, {30000, 2}}) {
        bed.guest().poke32(kSkidRate, r);
        bed.guest().poke32(kSkidDrift, d);
        bed.clear_log();
        skid();
        EXPECT_TRUE(bed.calls_to(kRand).empty()) << r;
        EXPECT_EQ(word(kSkidRate), r);
    }
}

// Any one of the four tires sliding alone starts the squeal.
TEST_F(TireSounds, EachTireAloneStartsTheSqueal) {
    for (uint32_t i = 0; i < 4; ++i) {
        set_tire(i, 4, 6.25f, 3, 1, 0);
        bed.guest().poke32(fx(4) + 24, 0);
        draws = {100, 4, 70};
        skid();
        EXPECT_TRUE(active(fx(4))) << "tire " << i;
        EXPECT_EQ(word(kSkidRate), 26650u) << "tire " << i;
        set_tire(i, 0, 1, 0, 1, 0);
    }
}

// The squeal needs the four tires to share no surface-kind bit; a tire
// without a surface record counts as kind 0, whatever lies at address 0.
TEST_F(TireSounds, ATireWithoutASurfaceCountsAsKindZero) {
    bed.guest().poke8(30, 3);  // the kind byte a read through no record would find
    for (const auto& [third, squeals] : {std::pair{-1, true}, std::pair{2, false}}) {
        SCOPED_TRACE(third);
        set_tire(2, 4, 6.25f, 3, 1, 0);
        kinds(3, 3, third, 3);
        bed.guest().poke32(fx(4) + 24, 0);
        draws = {100, 4, 70};
        skid();
        EXPECT_EQ(active(fx(4)), squeals);
    }
}

TEST_F(TireSounds, SquealWhoseAmplitudeCannotBeReadStops) {
    // A playing squeal whose amplitude knob was never set: the read fails.
    bed.guest().poke32(fx(4) + 24, 1);
    kinds(1, 1, 1, 1);
    skid();
    EXPECT_FALSE(active(fx(4)));
    EXPECT_EQ(bed.selectors(6, 67).size(), 1u);
    EXPECT_TRUE(bed.selectors(6, 70).empty());
}

TEST_F(TireSounds, ScrapeAndCrash) {
    struct Scrape {
        float a, b;
        bool active;
        float amp;
    };
    const Scrape scrapes[] = {
        {0.0f, 0.0f, false, NAN},                       // at the threshold, idle: nothing
        {10.0f, 5.0f, true, 10.0f / snd::kScrapeFull},  // the larger value
        {5.0f, 100.0f, true, snd::kOne},                // past full scale
        {0.0f, -1.0f, false, snd::kOne},                // back at the threshold: released
    };
    for (const Scrape& s : scrapes) {
        EXPECT_EQ(bed.call(kSetScrape, {fx(3)}, {s.a, s.b}), 0u);
        EXPECT_EQ(active(fx(3)), s.active) << s.a;
        if (!std::isnan(s.amp)) {
            EXPECT_FLOAT_EQ(amp(fx(3)), s.amp) << s.a;
        }
    }
    EXPECT_EQ(rate(fx(3)), snd::kVoiceRate);
    ASSERT_EQ(bed.selectors(6, 69).size(), 1u);
    EXPECT_EQ(bed.selectors(6, 69)[0].r(3), word(fx(3)));
    EXPECT_EQ(bed.selectors(6, 69)[0].r(4), 0u) << "a start takes no tags";
    EXPECT_EQ(bed.selectors(6, 68).size(), 1u);

    // Crash: equal impacts pan right; one crash per impact until re-armed.
    const uint32_t gain_l = word(kRaceSound + 656 + 12), gain_r = word(kRaceSound + 676 + 12);
    bed.clear_log();
    EXPECT_EQ(bed.call(kSetCrash, {fx(7), kRaceSound + 656, kRaceSound + 676, 7}, {5.0f, 5.0f}), 0u);
    EXPECT_TRUE(active(fx(7)));
    EXPECT_EQ(bed.knob(gain_l, 7), snd::kQuietSide);
    EXPECT_EQ(bed.knob(gain_r, 7), snd::kOne);
    EXPECT_EQ(rate(fx(7)), snd::kCrashRate);
    EXPECT_EQ(amp(fx(7)), snd::kOne);
    ASSERT_EQ(bed.selectors(6, 67).size(), 1u);  // stopped first, to play from the start
    EXPECT_EQ(bed.selectors(6, 67)[0].r(3), word(fx(7)));
    EXPECT_EQ(bed.selectors(6, 67)[0].r(4), 0u) << "a stop takes no tags";
    ASSERT_EQ(bed.selectors(6, 69).size(), 1u);
    EXPECT_EQ(bed.selectors(6, 69)[0].r(3), word(fx(7)));
    EXPECT_EQ(bed.selectors(6, 69)[0].r(4), 0u) << "a start takes no tags";
    bed.clear_log();
    bed.call(kSetCrash, {fx(7), kRaceSound + 656, kRaceSound + 676, 7}, {9.0f, 1.0f});
    EXPECT_TRUE(bed.log().empty()) << "nothing while armed";
    bed.guest().poke32(fx(7) + 24, 0);  // the race update re-arms it
    bed.call(kSetCrash, {fx(7), kRaceSound + 656, kRaceSound + 676, 7}, {9.0f, 1.0f});
    EXPECT_EQ(bed.knob(gain_l, 7), snd::kOne);
    EXPECT_EQ(bed.knob(gain_r, 7), snd::kQuietSide);
    EXPECT_EQ(bed.selectors(6, 69).size(), 1u);
}

TEST_F(TireSounds, RoadNoiseFollowsTheTiresOnItsSurface) {
    const uint32_t pre_l = kRaceSound + 624, pre_r = kRaceSound + 640;
    const uint32_t gain_l = word(kRaceSound + 656 + 12), gain_r = word(kRaceSound + 676 + 12);
    auto road = [&](uint32_t k, float v) { EXPECT_EQ(bed.call(kSetRoad, {kCar + 20, kFltLeft, k}, {v}), 0u); };
    struct Step {
        const char* name;
        int kinds[4];  // T0, T1, T2, T3; left is T0 and T3
        uint32_t k;
        bool active;
        float gl, gr, pre_l1, pre_r1, pre_l2, pre_r2;  // NaN: not checked
    };
    const float n = NAN, none = snd::kRoadNone, one = snd::kFxMixAmp, both = snd::kOne, stage = snd::kStageAmp;
    const Step steps[] = {
        {"one tire of each side on kind 2", {2, 2, 0, 0}, 2, true, one, one, snd::kCarMixAmp, snd::kCarMixAmp, stage,
         stage},
        {"both left tires", {2, 0, 0, 2}, 2, true, both, none, snd::kCarMixAmp, snd::kCarMixAmp, stage, stage},
        {"none on it: silence, filters reset", {0, 0, 0, 0}, 2, false, n, n, snd::kOne, snd::kOne, snd::kOne,
         snd::kOne},
        {"kind 3 on the right", {0, 3, 3, 0}, 3, true, none, both, snd::kOne, snd::kOne, snd::kOne, snd::kOne},
        {"kind 2 on the right only: the left filters stay", {0, 2, 2, 0}, 2, true, none, both, snd::kOne,
         snd::kCarMixAmp, snd::kOne, stage},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        kinds(s.kinds[0], s.kinds[1], s.kinds[2], s.kinds[3]);
        bed.clear_log();
        road(s.k, 30.0f);
        const uint32_t voice = s.k == 2 ? fx(0) : fx(1), input = s.k == 2 ? 0 : 1;
        EXPECT_EQ(active(voice), s.active);
        if (!s.active) {  // the voice that played is stopped
            const auto stops = bed.selectors(6, 67);
            ASSERT_EQ(stops.size(), 1u);
            EXPECT_EQ(stops[0].r(3), word(voice));
        }
        if (!std::isnan(s.gl)) {
            EXPECT_EQ(bed.knob(gain_l, input), s.gl);
            EXPECT_EQ(bed.knob(gain_r, input), s.gr);
            EXPECT_EQ(rate(voice), std::trunc(30.0f * snd::kThresholds[1] + snd::kRoadRateBase));
            EXPECT_EQ(amp(voice), std::min(snd::kRoadAmp * 30.0f, snd::kOne));
        }
        EXPECT_EQ(bed.knob(word(pre_l + 4)), s.pre_l1);
        EXPECT_EQ(bed.knob(word(pre_r + 4)), s.pre_r1);
        EXPECT_EQ(bed.knob(word(pre_l + 8)), s.pre_l2);
        EXPECT_EQ(bed.knob(word(pre_r + 8)), s.pre_r2);
    }
    // A missing surface record changes nothing.
    kinds(2, 2, -1, 2);
    bed.clear_log();
    road(2, 30.0f);
    EXPECT_TRUE(bed.selectors(6, 70).empty());
    EXPECT_TRUE(bed.selectors(6, 69).empty());
    // A large speed caps the amplitude.
    kinds(2, 2, 2, 2);
    road(2, 1000.0f);
    EXPECT_EQ(amp(fx(0)), snd::kOne);
}
