// The translated-code bed for sound: the real kernel and audio folio bound
// to the bed's guest memory, the host output mixer registered on its
// diagnostic clock (mixed only when the test asks, 735 frames a tick) and
// the sound constants of the game image planted.
//
//     SoundBed bed;
//     bed.call(kSndInitGameSnd, {kRaceSound});
//     std::vector<int16_t> out = bed.mix_ticks(4);   // interleaved stereo
//     EXPECT_GT(SoundBed::peak(out), 1000);
#pragma once

#include <cstdint>
#include <vector>

#include "audio/output/audio_shim.h"
#include "support/kernel_bed.h"

namespace tessel::testbed {

class SoundBed : public KernelBed {
public:
    SoundBed();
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

    // A 16-bit mono sample item of frames frames of a square wave, its
    // data at guest address data.
    uint32_t square_sample(uint32_t data, uint32_t frames, int16_t level = 12000);

private:
    AudioShim shim_;
};

}  // namespace tessel::testbed
