// Capped diagnostic lines of the audio folio: each kind of line is printed
// only for its first few occurrences in the run.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/line_cap.h"

namespace tessel::audio {

// Takes the next line number of a capped kind: true with *n while fewer
// than cap lines were taken.
inline bool admit_line(std::atomic<uint32_t>& taken, uint32_t cap, uint32_t* n) {
    uint32_t number = 0;
    if (!take_capped_line(taken, cap, &number)) return false;
    *n = number - 1;
    return true;
}

// A line cap from a switch: a decimal count, at most 4,096; unset, empty,
// beginning with '0' or not positive gives fallback. Read at each call.
uint32_t line_cap_from(const char* name, uint32_t fallback);
// The cap of the knob and connect lines (M2_AUDIO_DSPP_DIAG_N, else 32), read once.
uint32_t dspp_line_cap();

// The one counter that the stop, release and unload lines share (64 lines).
std::atomic<uint32_t>& stop_line_counter();

}  // namespace tessel::audio
