// Folio-internal services of the sample code: the table of host audio
// output entry points the folio calls (replaceable, so tests can record the
// calls), and the hand-over of a sample's host data id.
#pragma once

#include <cstdint>

#include "kernel/os/gk_state.h"

namespace tessel::audio {

// The output mixer's entry points the folio uses, called only through this table.
struct HostAudioOps {
    uint32_t (*add_sample)(const int16_t* frames, uint32_t count);
    int32_t (*release_sample)(uint32_t id);
    int32_t (*start_voice)(uint32_t sample_id, uint32_t attachment, int32_t sustain_begin, int32_t sustain_end,
                           int32_t release_begin, int32_t release_end, float rate_hz, float gain);
    int32_t (*stop_voice)(uint32_t slot);
    int32_t (*pause_voice)(uint32_t slot);
    int32_t (*resume_voice)(uint32_t slot);
    int32_t (*release_voice_for_attachment)(uint32_t attachment);
    uint32_t (*voice_sample)(uint32_t slot);
    uint32_t (*voice_attachment)(uint32_t slot);
    void (*set_voice_direct)(uint32_t slot, int32_t direct);
    int32_t (*drain_voice_to_direct)(uint32_t slot);
    void (*reset_stream)(uint32_t stream);
    void (*set_voice_params)(uint32_t slot, float rate_hz, float gain);
    int32_t (*voice_tap_frame)(uint32_t slot, int16_t* left, int16_t* right);
    uint32_t (*frame_count)();
    int32_t (*dspp_fill_request)();
    void (*push_dspp_frames)(const int16_t* frames, uint32_t count);
    void (*set_stream_gain)(uint32_t stream, float gain);
    // Streams of placeholder samples (stream id = the instrument item) and
    // the finished-attachment queue.
    int32_t (*start_stream)(int pcm16be, uint32_t stream, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                            float gain);
    int32_t (*link_stream)(int pcm16be, uint32_t stream, uint32_t after, uint32_t attachment, const uint8_t* data,
                           uint32_t bytes);
    void (*unlink_stream)(uint32_t stream, uint32_t attachment);
    int32_t (*pop_attachment_completion)(uint32_t* out);
    uint32_t (*clock_frame_count)();
};

const HostAudioOps& host_audio();
// Puts a table in place of the output mixer's (tests give a recording
// double); null puts the output mixer's back.
void set_host_audio(const HostAudioOps* ops);

// Gives the sample a new host data id; the old one goes back to the store
// when no other sample record still plays it.
void replace_host_sample(GuestItemRecord& sample, uint32_t id);

// The M2_AUDIO_SAMPLE_DIAG switch (sample upload and item-info lines),
// read once per process.
bool sample_diag_enabled();

}  // namespace tessel::audio
