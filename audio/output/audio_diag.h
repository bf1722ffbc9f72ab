// Captures and diagnostic lines of the audio output. Each switch is read
// once, at its first use, and stays fixed for the run. Everything here runs
// under the output's mutex (inside a mix or a push), except the voice-life
// line, which runs under its caller's voice mutex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

class AudioShim;
struct Voice;

// M2_AUDIO_START_DIAG: voice-life lines, mix window and DSPP reports.
bool audio_start_diag();

// Output capture (M2_AUDIO_CAPTURE): the ring is prepared at init and
// written at shutdown.
void prepare_output_capture(AudioShim& a);
void write_output_capture(AudioShim& a);

// DSPP input capture (M2_DSPP_CAPTURE): opened by the first push that can
// open it, closed after 441,000 frames, never reopened.
void open_dspp_capture(AudioShim& a);
void write_dspp_capture(AudioShim& a, const int16_t* frames, uint32_t taken);

// Per mixed frame: music, voices, streams, DSPP and final values.
void mix_window_frame(AudioShim& a, const int32_t src[5][2]);
// After a mix that drained ring frames.
void dspp_report_check(AudioShim& a);
// At the end of every mix.
void buffer_report(AudioShim& a, uint32_t frames, uint64_t drained);

// "start", "release", "release-apply", "tap-eof"; total is the sample's
// frame count, or -1 to look it up in the store.
void voice_life_log(const char* event, uint32_t slot, const Voice& v, int32_t total);
// "start", "link", "complete".
void cbd2_diag(const char* event, uint32_t stream, uint32_t attachment, uint32_t related, uint32_t bytes,
               size_t frames);

}  // namespace tessel
