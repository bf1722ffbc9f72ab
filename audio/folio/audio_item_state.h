// The folio's own state of an item record, for the fields the kernel's
// record has no room for. One entry per record slot; a record's audio_state
// points at its entry from the folio's first use of it until the record's
// folio state is destroyed (deletion or pool reset).
#pragma once

#include <cstdint>

#include "audio/dspp/dspp.h"
#include "kernel/os/gk_state.h"

struct PatchGraph;

namespace tessel::audio {

struct SampleState {
    uint32_t host_sample_id;    // 0: no host data
    uint32_t compression_type;  // 0 or SQS2
    uint32_t sample_flags;      // bit 0: clear a delay line when it stops
    uint8_t placeholder;        // bytes are streamed later
};

// An envelope attachment's progress through its envelope's points.
struct EnvelopeTiming {
    uint32_t point_index;   // the point now being approached
    int32_t frames_left;    // of the current segment
    float duration;         // seconds of the segment towards the point
    float current;          // the value the last stage reached
    float time_scale;
    uint8_t phase;          // 0 stopped, 1 running, 2 released
    uint8_t armed;          // a next visit is scheduled
    uint32_t next_service;  // audio ticks
};

// An envelope's configuration (its points stay in guest memory).
struct EnvelopeConfig {
    uint32_t points = 0;  // guest address of 8-byte points: value, time (f32)
    uint32_t count = 0;
    int32_t sustain_begin = -1, sustain_end = -1;
    float sustain_time = 0.0f;
    int32_t release_begin = -1, release_end = -1;
    float release_time = 0.0f;
    int32_t release_jump = -1;
    uint32_t signal_type = 0;
    uint32_t flags = 0;  // bit 0: ignore the instrument's time scale
    uint8_t base_note = 0;
    int8_t notes_per_doubling = 0;
};

// Clock items count their own ticks of frames_per_tick output frames.
struct ClockState {
    uint32_t last_frames;  // the frame count last seen
    uint32_t remainder;    // frames not yet making a tick
    uint32_t ticks;
};

struct InstrumentState {
    uint8_t paused;
    uint8_t param_flags;    // bit 0 amplitude set, bit 1 rate set
    uint8_t rate_relative;  // the rate multiplies each sample's own rate
    uint8_t release_scale_given;
    float amplitude;
    float rate;
    int32_t pitch;     // -1 none
    int32_t velocity;  // -1 none
    uint32_t tapped_mask;  // voices once switched to tapped
    uint32_t trace_frames;
};

struct AttachmentState {
    Item monitor_cue;          // cue signalled when the attachment ends, 0 none
    int32_t monitor_event;     // -2 (the end) while a cue is set
    uint32_t delay_channel;    // DMA channel of a bound delay line
    uint8_t delay_output;      // the FIFO writes into the line
    DsppSim* delay_instance;   // the instance that owns the channel
};

struct ItemState {
    SampleState sample;
    InstrumentState instrument;
    AttachmentState attachment;
    PatchGraph* patch_graph;     // instruments of patch templates
    uint64_t knob_serials[256];  // knobs: the set serial of each part, 0 never set
    EnvelopeTiming envelope_timing;  // envelope attachments
    EnvelopeConfig envelope;         // envelopes
    ClockState clock;                // clock items
    Item cue_clock;                  // cues: the clock of the armed time, 0 the audio time
};

// The handle of the live record in a slot of the item table.
inline Item item_of_slot(uint32_t slot) {
    return (g_gk.items[slot].generation << 12) | (slot << 4) | GK_KIND_RECORD;
}

// The handle of a live record of the item table.
inline Item item_of(const GuestItemRecord& record) {
    return item_of_slot(static_cast<uint32_t>(&record - g_gk.items));
}

// The record's folio state, made (zeroed) on first use.
ItemState& item_state(GuestItemRecord& record);
// The record's folio state when it has one, else null.
const ItemState* find_item_state(const GuestItemRecord& record);

// Whether PauseInstrument holds the instrument.
inline bool instrument_paused(const GuestItemRecord& r) {
    const ItemState* st = find_item_state(r);
    return st && st->instrument.paused;
}

}  // namespace tessel::audio
