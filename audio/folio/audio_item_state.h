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
};

// The handle of the live record in a slot of the item table.
inline Item item_of_slot(uint32_t slot) {
    return (g_gk.items[slot].generation << 12) | (slot << 4) | GK_KIND_RECORD;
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
