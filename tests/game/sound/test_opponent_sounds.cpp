// The opponents' 3D engine voices, the announcements, the echo and the
// silencing of a race, on the race sound graph. A small driver plays the
// race loop's part: the fixed voices with four opponents or fewer, the
// nearest four with more.
#include <algorithm>
#include <bit>
#include <cmath>

#include "sound_fixture.h"

using namespace soundt;

namespace {

constexpr uint32_t kToPolar = 0x128ef8, kToPoint = 0x128e90, kSet3D = 0x12b71c, kStartOpp = 0x12b8e0,
                   kProcessOpp = 0x12b98c, kStopOpp = 0x12b8a8, kVoiceOver = 0x12a9ec, kSetEcho = 0x12aee4,
                   kKill = 0x12baec, kSqrt = 0x14aca0;
constexpr uint32_t kSimComms = 0x3d0000, kPositions = 0x3d8000, kScratch = 0x3d9000;
constexpr uint32_t kSentinel = 0x11ac04;
constexpr float kSpeed = 250.0f;

class Opponent3DSounds : public SoundTest {
protected:
    void SetUp() override {
        SoundTest::SetUp();
        bed.guest().poke_f32(kSentinel, 1e30f);
        // atan2f(y, x) of the math library (its own tests cover it).
        bed.fake(0x172434, [](PPCContext* c) { c->f[1] = std::atan2(c->f[1], c->f[2]); });
        build_race();
        for (uint32_t i = 0; i < 4; ++i) attach(car(i) + 80);
        for (uint32_t i = 0; i < 8; ++i) bed.guest().poke_f32(simcomm(i) + 104 + 248, kSpeed);
        bed.clear_log();
    }
    static uint32_t simcomm(uint32_t i) { return kSimComms + 0x400 * i; }
    static uint32_t position(uint32_t i) { return kPositions + 12 * i; }
    void place(uint32_t i, float x, float y, float z) {
        bed.guest().poke_f32(position(i), x);
        bed.guest().poke_f32(position(i) + 4, y);
        bed.guest().poke_f32(position(i) + 8, z);
    }
    uint32_t owner(uint32_t s) { return word(car(s) + 24); }

    // One race frame of the opponent sounds, as the race loop drives them.
    void frame(uint32_t n) {
        if (n <= 4) {
            for (uint32_t i = 0; i < n; ++i) bed.call(kSet3D, {simcomm(i), car(i), position(i)});
            return;
        }
        std::vector<float> d(n);
        for (uint32_t i = 0; i < n; ++i) {
            const float x = bed.guest().peek_f32(position(i)), y = bed.guest().peek_f32(position(i) + 4),
                        z = bed.guest().peek_f32(position(i) + 8);
            d[i] = std::sqrt(x * x + y * y + z * z);
        }
        uint32_t picks[4];
        for (uint32_t& p : picks) {
            float least = bed.guest().peek_f32(kSentinel);
            for (uint32_t i = 0; i < n; ++i)
                if (d[i] < least) least = d[i], p = i;
            d[p] = bed.guest().peek_f32(kSentinel);
        }
        auto picked = [&](uint32_t o) {
            for (uint32_t p : picks)
                if (o == p + 1) return true;
            return false;
        };
        for (uint32_t s = 0; s < 4; ++s)
            if (owner(s) != 0 && !picked(owner(s))) bed.call(kStopOpp, {car(s)});
        for (uint32_t p : picks) {
            uint32_t slot = 4;
            for (uint32_t s = 0; s < 4 && slot == 4; ++s)
                if (owner(s) == p + 1) slot = s;
            for (uint32_t s = 0; s < 4 && slot == 4; ++s)
                if (owner(s) == 0) {
                    slot = s;
                    bed.call(kStartOpp, {car(s), p + 1, position(p)});
                }
            bed.call(kProcessOpp, {simcomm(p), car(slot), position(p)});
        }
    }
    std::vector<uint32_t> owners() {
        std::vector<uint32_t> o;
        for (uint32_t s = 0; s < 4; ++s) o.push_back(owner(s));
        return o;
    }
};

}  // namespace

TEST_F(Opponent3DSounds, PolarFormOfAPoint) {
    struct Case {
        float x, y, z, distance, azimuth;
    };
    const Case cases[] = {
        {0, 0, 5, 5, 0.0f},                                  // straight ahead
        {5, 0, 0, 5, static_cast<float>(M_PI / 2)},          // to the right
        {3, 0, -4, 5, std::atan2(3.0f, -4.0f)},
        {0, 12, 0, 12, 0.0f},                                // elevation is not kept
    };
    for (const Case& c : cases) {
        bed.guest().poke_f32(kScratch, c.x);
        bed.guest().poke_f32(kScratch + 4, c.y);
        bed.guest().poke_f32(kScratch + 8, c.z);
        bed.guest().poke32(kScratch + 0x4c, 0x7777u);  // the time word, cleared
        bed.guest().poke32(kScratch + 0x40 + 16, 0xabcdef01u);
        bed.call(kToPolar, {kScratch, kScratch + 0x40});
        EXPECT_FLOAT_EQ(bed.guest().peek_f32(kScratch + 0x40), c.distance) << c.x << c.z;
        EXPECT_FLOAT_EQ(bed.guest().peek_f32(kScratch + 0x44), c.azimuth) << c.x << c.z;
        EXPECT_EQ(bed.guest().peek_f32(kScratch + 0x48), snd::kZero);
        EXPECT_EQ(word(kScratch + 0x4c), 0u);
        EXPECT_EQ(word(kScratch + 0x50), 0xabcdef01u);  // left as it was
    }
    // Back to a point: x and z at y = 0, y replaced by the zero constant.
    bed.guest().poke_f32(kScratch, 3.0f);
    bed.guest().poke_f32(kScratch + 4, 0.0f);
    bed.guest().poke_f32(kScratch + 8, -4.0f);
    bed.guest().poke_f32(kScratch + 0x84, 99.0f);
    EXPECT_EQ(bed.call(kToPolar, {kScratch, kScratch + 0x40}), 0u);
    EXPECT_EQ(bed.call(kToPoint, {kScratch + 0x40, kScratch + 0x80}), 0u);
    // (within the game's sine and cosine polynomials)
    EXPECT_NEAR(bed.guest().peek_f32(kScratch + 0x80), 3.0f, 1e-4f);
    EXPECT_EQ(bed.guest().peek_f32(kScratch + 0x84), snd::kZero);
    EXPECT_NEAR(bed.guest().peek_f32(kScratch + 0x88), -4.0f, 1e-4f);
}

TEST_F(Opponent3DSounds, FixedVoicesStartMoveAndStopWithTheRange) {
    place(0, 0, 0, 40);   // scaled 20: in range
    place(1, 0, 0, 200);  // scaled exactly 100: in range
    place(2, 0, 0, 202);  // out of range
    frame(3);
    EXPECT_EQ(owners(), (std::vector<uint32_t>{1, 1, 0, 0}));
    const auto starts = bed.calls_to(kStart3D);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].r(3), word(kPool));
    EXPECT_EQ(starts[0].r(4), car(0) + 28);
    EXPECT_FLOAT_EQ(bed.guest().peek_f32(car(1) + 28), 100.0f);
    // The engine follows the speed and the pitch factor; the voice's
    // loudness the capped distance factor.
    EXPECT_EQ(bed.knob(word(car(0) + 80 + 16)), snd::kRate * ((kSpeed / snd::kEngDivisor1) * sound3d.pitch));
    EXPECT_EQ(bed.knob(word(car(0) + 8)), snd::kCarMixAmp * std::min(sound3d.distance * 100.0f, snd::kFactorCap));
    EXPECT_EQ(word(car(0) + 24 + 4 + 24), word(car(0) + 28)) << "last_pos holds this frame's position";

    // The next frames move them; the time stamps follow the audio frames.
    const uint32_t t0 = word(car(0) + 28 + 12);
    bed.mix_ticks(1);
    bed.clear_log();
    frame(3);
    const auto moves = bed.calls_to(kMove3D);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].r(4), car(0) + 52);
    EXPECT_EQ(moves[0].r(5), car(0) + 28);
    EXPECT_EQ(word(car(0) + 28 + 12) - t0, 735u);

    // Leaving the range frees the voice and stops its 3D sound; last_pos stays.
    const uint32_t last = word(car(1) + 52);
    place(1, 0, 0, 300);
    bed.clear_log();
    frame(3);
    EXPECT_EQ(owners(), (std::vector<uint32_t>{1, 0, 0, 0}));
    ASSERT_EQ(bed.calls_to(kStop3D).size(), 1u);
    EXPECT_EQ(bed.calls_to(kStop3D)[0].r(3), word(kPool + 4));
    EXPECT_EQ(word(car(1) + 52), last);
}

// The voice's loudness is the distance factor, replaced by the cap only
// when greater: one at the cap or below passes as it is, a negative zero
// at a zero cap included.
TEST_F(Opponent3DSounds, TheLoudnessFactorIsCappedOnlyAbove) {
    constexpr uint32_t kFactorCapWord = 0x12c8cc;
    place(0, 0, 0, 40);
    struct Case {
        float cap, distance, factor;
    } const cases[] = {
        {snd::kFactorCap, 0.015625f, 1.5625f},
        {snd::kFactorCap, 0.02f, std::min(0.02f * 100.0f, snd::kFactorCap)},
        {snd::kFactorCap, 0.03125f, snd::kFactorCap},
        {0.0f, 0.0f, 0.0f},
        {0.0f, -0.0f, -0.0f},
        {0.0f, 0.25f, 0.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.cap << " " << k.distance);
        bed.guest().poke_f32(kFactorCapWord, k.cap);
        sound3d.distance = k.distance;
        frame(1);
        const float amp = bed.knob(word(car(0) + 8));
        EXPECT_EQ(std::bit_cast<uint32_t>(amp), std::bit_cast<uint32_t>(snd::kCarMixAmp * k.factor));
    }
}

TEST_F(Opponent3DSounds, NearestFourHoldTheVoicesAndALeaverGoesFirst) {
    // Six cars: 0..3 nearest, 4 and 5 farther (5 out of range).
    const float z[6] = {10, 20, 30, 40, 50, 250};
    for (uint32_t i = 0; i < 6; ++i) place(i, 0, 0, z[i]);
    frame(6);
    EXPECT_EQ(owners(), (std::vector<uint32_t>{1, 2, 3, 4}));
    // Car 1 falls behind car 4: it loses its voice, then car 4 claims it.
    place(1, 0, 0, 60);
    bed.clear_log();
    frame(6);
    EXPECT_EQ(owners(), (std::vector<uint32_t>{1, 5, 3, 4}));
    const auto& log = bed.log();
    size_t stop_at = log.size(), start_at = log.size();
    for (size_t k = 0; k < log.size(); ++k) {
        if (log[k].addr == kStop3D && stop_at == log.size()) stop_at = k;
        if (log[k].addr == kStart3D && start_at == log.size()) start_at = k;
    }
    ASSERT_LT(start_at, log.size());
    EXPECT_LT(stop_at, start_at);
    // Only two cars in range among the nearest four: the far picks hold none.
    place(2, 0, 0, 300);
    place(3, 0, 0, 300);
    place(4, 0, 0, 300);
    place(1, 0, 0, 300);
    frame(6);
    EXPECT_EQ(owners(), (std::vector<uint32_t>{1, 0, 0, 0}));
}

TEST_F(Opponent3DSounds, AnnouncementsEchoAndSilencing) {
    const uint32_t voice = kRaceSound + 936;
    const uint32_t s1 = bed.square_sample(0x3c8000, 3000), s2 = bed.square_sample(0x3cc000, 3000);
    bed.call(kVoiceOver, {kRaceSound, s1});
    const uint32_t att1 = word(voice + 4);
    EXPECT_TRUE(SoundBed::live(att1));
    // The attachment's tags (instrument, sample) end there: no further list.
    std::vector<uint32_t> attachment_tags;
    for (const CallRecord& r : bed.selectors(1, 80))
        if (r.r(3) == 0x407) attachment_tags = {r.r(4), r.r(6), r.r(8), r.r(9)};
    EXPECT_EQ(attachment_tags, (std::vector<uint32_t>{13, 18, 0xFFFFFFFE, 0}));
    EXPECT_TRUE(SoundBed::started(word(voice)));
    EXPECT_EQ(word(voice + 24), 1u);
    EXPECT_EQ(bed.selectors(6, 68).size(), 1u) << "released at once";
    // A new announcement cuts the previous one and replaces its attachment.
    bed.clear_log();
    bed.call(kVoiceOver, {kRaceSound, s2});
    ASSERT_EQ(bed.selectors(6, 67).size(), 1u);
    EXPECT_FALSE(SoundBed::live(att1));
    EXPECT_TRUE(SoundBed::live(word(voice + 4)));

    // Echo: six knobs every call.
    for (float e : {0.0f, 0.5f}) {
        bed.call(kSetEcho, {kRaceSound + 592}, {e});
        const float c = snd::kEchoKnob * e, u = snd::kFxMixAmp * (e * snd::kFade + snd::kOne);
        for (uint32_t f : {592u, 608u}) {
            EXPECT_EQ(bed.knob(word(kRaceSound + f + 4)), c) << e;
            EXPECT_EQ(bed.knob(word(kRaceSound + f + 8)), snd::kEchoKnob2);
        }
        EXPECT_EQ(bed.knob(word(kRaceSound + 656 + 8)), u);
        EXPECT_EQ(bed.knob(word(kRaceSound + 676 + 8)), u);
    }

    // Silencing: owned voices with their effects, marked effects and the
    // announcement; an unowned voice is skipped whole.
    place(0, 0, 0, 10);
    frame(1);
    bed.guest().poke32(car(0) + 108 + 24, 1);
    bed.guest().poke32(car(2) + 80 + 24, 1);  // unowned, marked
    // Every effect and the race loop marked: fx 6 goes before fx 5.
    const uint32_t loop = kRaceSound + 964;
    for (uint32_t k = 0; k < 8; ++k) bed.guest().poke32(fx(k) + 24, 1);
    bed.guest().poke32(loop + 24, 1);
    bed.clear_log();
    bed.call(kKill, {kRaceSound});
    EXPECT_EQ(owners(), (std::vector<uint32_t>{0, 0, 0, 0}));
    for (uint32_t v : {car(0) + 80, car(0) + 108, voice, loop}) EXPECT_EQ(word(v + 24), 0u) << std::hex << v;
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(word(fx(k) + 24), 0u) << k;
    EXPECT_EQ(word(car(2) + 80 + 24), 1u);
    std::vector<uint32_t> stopped;
    for (const CallRecord& r : bed.selectors(6, 67)) stopped.push_back(r.r(3));
    std::vector<uint32_t> want = {word(car(0) + 80), word(car(0) + 108)};
    for (uint32_t k : {0u, 1u, 2u, 3u, 4u, 6u, 5u, 7u}) want.push_back(word(fx(k)));
    want.push_back(word(voice));
    want.push_back(word(loop));
    EXPECT_EQ(stopped, want);
    EXPECT_EQ(bed.calls_to(kStop3D).size(), 1u);
    EXPECT_FALSE(SoundBed::started(word(voice)));
    bed.clear_log();
    bed.call(kKill, {kRaceSound});
    EXPECT_TRUE(bed.log().empty());
}
