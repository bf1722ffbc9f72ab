// Entry points of the host audio output that other subsystems call: the
// sample store the audio folio uploads decoded samples into.
#pragma once

#include <cstdint>

extern "C" {

// Copies frames interleaved stereo 16-bit frames into the sample store:
// the 1-based sample id, 0 for no data or without an output mixer.
uint32_t m2_host_audio_add_sample(const int16_t* frames, uint32_t count);
// Frees the data of a sample id that no sample item uses any longer.
void m2_host_audio_release_sample(uint32_t id);

}  // extern "C"
