// The translated-code bed for sound: the real kernel and audio folio bound
// to the bed's guest memory, the host output mixer registered on its
// diagnostic clock (mixed only when the test asks, 735 frames a tick) and
// the sound constants of the game image planted.
//
//     SoundBed bed(SoundBed::Output::Host);
//     bed.call(kSndInitGameSnd, {kRaceSound});
//     std::vector<int16_t> out = bed.mix_ticks(4);   // interleaved stereo
//     EXPECT_GT(SoundBed::peak(out), 1000);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/output/audio_shim.h"
#include "support/kernel_bed.h"

namespace tessel::testbed {

// The game's sound system on a bed with a bound kernel: the host output
// mixer of shim registered on the diagnostic clock, the sound and math
// constants of the game image planted, and the DSP programs of the
// templates the game's sound loads written into folders (the output
// instrument's own program only when line_out is true). SoundBed does this;
// a bed of its own (the race's) calls it.
void install_game_sound(AudioShim& shim, TestGuest& g, GameFolders& folders, bool line_out);

// The 3D sound library as the game's sound sees it, standing in for the
// library (its own tests cover it; its patch needs DSP programs no builder
// makes): Create3DSoundVA(word) makes a Sound3D record at base + 0x100 x i
// (i the word's index in the game's pool of four at 0x17d748) whose
// instrument (+8) is a mixer with one input and two outputs, or fails with
// 0xe18bf006 for the entries in fail; Get3DSoundInstrument gives that
// instrument as the folio knows it; Start3DSound, Move3DSound and
// Stop3DSound do nothing; Get3DSoundParms gives pitch and distance.
struct Sound3DStandIn {
    uint32_t base = 0x3e0000;
    bool fail[4] = {};
    float pitch = 1.0f, distance = 0.5f;
};
void install_3d_sound_stand_in(TranslatedBed& bed, Sound3DStandIn& s);

class SoundBed : public KernelBed {
public:
    // How the output instrument ("line_out.dsp") is served. Program: by a
    // DSP program of its own, which starts like the game's (but whose
    // program here sleeps, so nothing is heard). Host: without a program,
    // so the host mixes what feeds it into the output and the tests hear
    // the graph; its StartInstrument is then refused (0xd52bf010). Dsp:
    // by the data set's real program, which adds what feeds it into the
    // DSP kernel's accumulator, so the tests hear the graph as the game
    // runs it.
    enum class Output { Program, Host, Dsp };

    explicit SoundBed(Output output = Output::Program);
    ~SoundBed();

    AudioShim& output() { return shim_; }
    // Mixes n ticks of the diagnostic clock and returns the output frames
    // (left, right interleaved).
    std::vector<int16_t> mix_ticks(uint32_t n);
    // The largest magnitude in a block of output.
    static int peak(const std::vector<int16_t>& frames);

    // Item checks against the folio: whether an item is live, its type.
    static bool live(uint32_t item);
    // The current value of part of a knob (NaN when it cannot be read).
    float knob(uint32_t knob, uint32_t part = 0);
    // Whether the instrument is started (running).
    static bool started(uint32_t instrument);
    // Live items of the audio folio (instruments, knobs, templates, ...).
    static uint32_t live_audio_items();

    // The folio's connections between instrument parts, in its table order.
    struct Link {
        uint32_t from, from_part, to, to_part;
        std::string from_port, to_port;
    };
    static std::vector<Link> links();
    // The live instruments made from the template of that name (mixers:
    // "mixer").
    static uint32_t instruments_of(const std::string& template_name);

    // A 16-bit mono sample item of frames frames of a square wave, its
    // data at guest address data.
    uint32_t square_sample(uint32_t data, uint32_t frames, int16_t level = 12000);

private:
    AudioShim shim_;
};

}  // namespace tessel::testbed
