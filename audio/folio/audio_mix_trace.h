// Diagnostics of the mixer graph (folio-internal): per-input statistics of
// 7-input mixers ("[audio-branch]", with M2_AUDIO_MIX_DIAG) and the per-frame
// trace of one instrument's sample paths ("[voice-frame]", with
// M2_AUDIO_VOICE_TRACE naming its item slot). Both switches are read once;
// with them off every call here returns at once.
#pragma once

#include <cstdint>

namespace tessel::audio {

// The ways a sample of the traced instrument is taken or refused in a frame.
enum class VoicePath : uint8_t {
    src_idle,      // a connection from it while it is not started
    mixnode,       // a node output
    sim,           // a DSPP output word
    tap,           // its voice taps
    mask0,         // neither node, instance nor voices
    name_miss,     // no output resource of the connection's port name
    part_range,    // the part is beyond the resource
    rate_not_due,  // a line output of another rate this frame
    feed_guard,    // a line-output feed passed over
    feed_tap,      // a line-output feed from its voice taps
    feed_other,    // a line-output feed from a node or an instance
    count
};

// The traced instrument's item slot, or -1 (M2_AUDIO_VOICE_TRACE unset).
int32_t voice_trace_slot();
// Counts a path of the traced instrument (note_voice_path filters by slot).
void count_voice_path(VoicePath path);
void count_voice_tap_call();
// Ends a frame of the graph: the traced instrument's line when one is due.
void voice_frame_end(int16_t left, int16_t right);

// One frame of a 7-input 1-output mixer: each input's term (its sample
// times its gain, Q15) and gain; a window of 44,100 frames ends in a line.
bool branch_stats_enabled();
void note_branch_frame(uint32_t slot, const int32_t terms[7], const int32_t gains[7]);

// Counts a path of the instrument in slot when it is the traced one.
inline void note_voice_path(uint32_t slot, VoicePath path) {
    if (static_cast<int32_t>(slot) == voice_trace_slot()) count_voice_path(path);
}

}  // namespace tessel::audio
