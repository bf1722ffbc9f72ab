// The shooter's sound effects heard: five SQS2 effect files (AIFF-C, 16-bit
// values one byte each, compression ratio 2) through the sample loader, the
// effect bank and the host output mixer, every output frame checked.
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/output/host_audio.h"
#include "support/sound_file_maker.h"
#include "tests/guests/shooter/shooter_sound_fixture.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

namespace snd = tessel::testbed::sound;

constexpr uint32_t kInit = 0x2cd248, kPlay = 0x2cd704, kPreassigned = 0x2cd81c;
constexpr uint32_t kVoiceSample = 0x2dc8d0, kVoiceAttachment = 0x2dc8f0;
constexpr uint32_t kNames = 0x3b0000, kNameTable = 0x3b0400;

// SQS2 bytes with the delta bit clear and the 16-bit values they stand for
// (s x |s| x 2 of the byte's signed upper seven bits).
constexpr uint8_t kBytes[] = {0x40, 0x20, 0xc0, 0x10};
constexpr int16_t kValues[] = {8192, 2048, -8192, 512};
// Effect e is kFrames[e] frames long.
constexpr uint32_t kFrames[] = {900, 1000, 1100, 1200, 1300};

class EffectSound : public shooter_sound::HeardSoundBed {
protected:
    void SetUp() override {
        HeardSoundBed::SetUp();
        plant_loader_image();
        TestGuest& g = guest();
        plant_effect_bank_image(1.0f);
        for (uint32_t e = 0; e < 5; ++e) {
            snd::Aiff a;
            a.form = "AIFC";
            a.compression = "SQS2";
            a.data.clear();
            for (uint32_t k = 0; k < kFrames[e]; ++k) a.data += static_cast<char>(kBytes[(k + e) % 4]);
            a.frames = kFrames[e];  // one byte a frame: ratio 2 of 16 bits
            const std::string file = "fx" + std::to_string(e) + ".aifc";
            folders.write_data(file, a.bytes());
            g.poke_string(kNames + 0x40 * e, "/" + file);
            g.poke32(kNameTable + 4 * e, kNames + 0x40 * e);
        }
    }
    static int16_t value(uint32_t e, uint32_t k) { return kValues[(k + e) % 4]; }
};

// Frames [from, from + frames) of out against effect e from its start,
// both channels at one gain each (taken from the first frame), and silence
// after the effect up to to.
void expect_effect(const std::vector<int16_t>& out, uint32_t e, uint32_t from, uint32_t to) {
    const double left = out[2 * from] / static_cast<double>(kValues[e % 4]),
                 right = out[2 * from + 1] / static_cast<double>(kValues[e % 4]);
    EXPECT_GT(left + right, 0.0) << "effect " << e << " is silent";
    for (uint32_t f = from; f < to; ++f) {
        const bool playing = f - from < kFrames[e];
        const int16_t v = playing ? kValues[(f - from + e) % 4] : 0;
        ASSERT_NEAR(out[2 * f], v * left, 1) << "effect " << e << " frame " << f - from;
        ASSERT_NEAR(out[2 * f + 1], v * right, 1) << "effect " << e << " frame " << f - from;
    }
}

// Effect 1 on the rotation's voice plays its decoded SQS2 values frame for
// frame and then stops; effect 3 on voice 0 the same.
TEST_F(EffectSound, SqsTwoEffectsAreHeard) {
    ASSERT_FALSE(run(kInit, {5, kNameTable}).exited) << bed.printed();
    const GuestItemRecord* voice = gk_live_item(guest().peek32(kVoiceSample + 4));
    ASSERT_NE(voice, nullptr);
    run(kPlay, {1}, 0.25f);
    EXPECT_NE(gk_sample_host_id(voice), 0u) << "the voice sample holds the decoded effect";
    expect_effect(mix_ticks(2), 1, 0, 2 * kDiagnosticTickFrames);
    run(kPreassigned, {3, 0}, 0.5f);
    expect_effect(mix_ticks(2), 3, 0, 2 * kDiagnosticTickFrames);
}

// An effect on a voice still sounding cuts the old one off: effect 4 on
// voice 0 heard for one tick of its 1300 frames, then effect 1 on voice 0
// is heard from its first frame alone, and nothing of effect 4 after it.
// The old one is stopped before the new one starts: with the start refused
// no output voice is held for it once the call returns, and it is silent.
TEST_F(EffectSound, ANewEffectCutsOffTheVoicesOldOne) {
    bool refuse_start = false;
    bed.before_selector(6, 54, [&](PPCContext* c) {
        if (refuse_start) c->r[3] = 0x7ffffff0u;
    });
    ASSERT_FALSE(run(kInit, {5, kNameTable}).exited) << bed.printed();
    run(kPreassigned, {4, 0}, 0.5f);
    const std::vector<int16_t> first = mix_ticks(1);
    const double left = first[0] / static_cast<double>(value(4, 0));
    ASSERT_GT(left, 0.0) << "effect 4 is heard";
    ASSERT_NEAR(first[2 * 700], value(4, 700) * left, 1);
    run(kPreassigned, {1, 0}, 0.5f);
    expect_effect(mix_ticks(2), 1, 0, 2 * kDiagnosticTickFrames);

    run(kPreassigned, {4, 0}, 0.5f);
    ASSERT_NE(mix_ticks(1)[2 * 700], 0);
    refuse_start = true;
    run(kPreassigned, {2, 0}, 0.5f);
    const uint32_t att = guest().peek32(kVoiceAttachment);
    for (uint32_t slot = 0; slot < kVoiceCount; ++slot) EXPECT_NE(m2_host_audio_voice_attachment(slot), att) << slot;
    const std::vector<int16_t> after = mix_ticks(1);
    for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], 0) << "sample " << i;
}

}  // namespace
