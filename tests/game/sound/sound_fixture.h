// What the game-sound tests share: the sound bed with the 3D sound
// library faked at its guest addresses (a Sound3D's instrument is a real
// one-input, two-output mixer of the folio, so the race graph links into
// it), the options record behind the volume settings, and the race-sound
// record at its place in the game record.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "kernel/os/gk_state.h"
#include "runtime/translated.h"
#include "support/sound_bed.h"
#include "support/sound_constants.h"

namespace soundt {

using namespace tessel;
using namespace tessel::testbed;
namespace snd = tessel::testbed::sound;

constexpr uint32_t kRaceSound = 0x1848ec;
constexpr uint32_t kPool = 0x17d748;
constexpr uint32_t kOptionsPtr = 0x17d930, kOptions = 0x3f0000;
constexpr uint32_t kCreate3DSound = 0x16ac60, kGet3DInstrument = 0x16ac6c, kStart3D = 0x16bfe0, kMove3D = 0x16bd2c,
                   kStop3D = 0x16b250, kGet3DParms = 0x16c550;
constexpr uint32_t kInitGameSnd = 0x12956c, kTeardownGameSnd = 0x12a36c, kInit3DSounds = 0x1294e0,
                   kPrintDSPInfo = 0x1290f0;
constexpr uint32_t kMsgConnect = 0x12ca2a;

// The messages of the error lines, in printed order.
inline std::vector<uint32_t> reported(const SoundBed& bed) {
    std::vector<uint32_t> msgs;
    for (const CallRecord& r : bed.selectors(1, 309))
        if (r.r(3) == 0x12c9b3) msgs.push_back(r.r(4));
    return msgs;
}

// The RaceSound field addresses.
inline uint32_t fx(uint32_t k) { return kRaceSound + 696 + 28 * k; }
inline uint32_t car(uint32_t i) { return kRaceSound + 48 + 136 * i; }

// Output::Program: the output instrument starts as in the game (silent);
// Output::Host: the output is heard (and its start refused); Output::Dsp:
// the output starts as in the game and its program is heard.
template <SoundBed::Output kOutput>
class SoundTestOn : public ::testing::Test {
protected:
    void SetUp() override {
        bed.guest().poke32(kOptionsPtr, kOptions);
        set_game_volume(7);
        set_music_volume(5);
        install_3d_sound_stand_in(bed, sound3d);
        // powf of the math library (its own tests cover it).
        bed.fake(0x172804, [](PPCContext* c) { c->f[1] = std::pow(c->f[1], c->f[2]); });
    }
    void set_game_volume(int8_t v) { bed.guest().poke8(kOptions + 7, static_cast<uint8_t>(v)); }
    void set_music_volume(int8_t v) { bed.guest().poke8(kOptions + 6, static_cast<uint8_t>(v)); }
    // The pool and the race graph, as the game's main and the race set-up
    // make them.
    void build_race() {
        bed.call(kInit3DSounds);
        bed.call(kInitGameSnd, {kRaceSound});
    }
    // Runs steps of the test's own as a guest function (for the selector
    // calls a caller of the sound code makes), with r3, r4, ... = args.
    void in_guest(RecompFn steps, std::initializer_list<uint32_t> args = {}) {
        constexpr uint32_t kRow = 0x3b0000;
        bed.add_row(kRow, steps);
        bed.call(kRow, args);
    }
    // Attaches a fresh square-wave sample to the effect at v, as the race
    // session attaches the race's samples.
    void attach(uint32_t v, uint32_t frames = 4000) {
        const uint32_t sample = bed.square_sample(next_sample_, frames);
        next_sample_ += 2 * frames + 64;
        bed.guest().poke32(v + 8, sample);
        bed.guest().poke32(v + 4, bed.call(0x173394, {word(v), sample, 0}));
    }
    // The game's random generator answering the values in draws (0 when
    // they run out).
    void script_rand() {
        bed.fake(0x175848, [this](PPCContext* c) {
            c->r[3] = draws.empty() ? 0 : draws.front();
            if (!draws.empty()) draws.pop_front();
        });
    }
    // An effect's state as the folio and its record hold it.
    bool active(uint32_t v) {
        EXPECT_LE(word(v + 24), 1u) << "an active word is 0 or 1";
        return word(v + 24) != 0;
    }
    float rate(uint32_t v) { return bed.knob(word(v + 16)); }
    float amp(uint32_t v) { return bed.knob(word(v + 20)); }

    uint32_t word(uint32_t addr) const { return const_cast<SoundBed&>(bed).guest().peek32(addr); }

    SoundBed bed{kOutput};
    uint32_t next_sample_ = 0x3c0000;
    std::deque<uint32_t> draws;
    Sound3DStandIn sound3d;
};

using SoundTest = SoundTestOn<SoundBed::Output::Program>;
using HeardTest = SoundTestOn<SoundBed::Output::Host>;
using HeardThroughDspTest = SoundTestOn<SoundBed::Output::Dsp>;

}  // namespace soundt
