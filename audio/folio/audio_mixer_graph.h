// The mixer graph's tables and per-frame values (folio-internal): rebuilt
// lazily from the item and connection records whenever the graph revision
// moves, read by the frame pump and by probes.
#pragma once

#include <cstdint>

#include "audio/dspp/dspp.h"
#include "kernel/os/gk_state.h"

namespace tessel::audio {

constexpr uint16_t kNone16 = 0xFFFF;

// One connection into a line output's "Input" part 0 or 1.
struct LineOutFeed {
    uint16_t connection;
    uint16_t output_index;  // of a node source; kNone16 none
    uint8_t source_kind;
    uint32_t resource_address;  // of a plain source's output; DSPP_NO_ADDRESS none
    uint32_t resource_parts;
};

// The host filter of a patch without blocks: the last three inputs and the
// last output of each channel, and the instrument they belong to (a new
// instrument in the same item slot starts from silence).
struct FilterState {
    int16_t ring[3];
    uint8_t index;
    int16_t last[2];
    uint32_t owner;
};

struct MixGraph {
    uint32_t built_rev;  // 0 forces a rebuild
    uint32_t serial;     // the frame serial
    uint8_t kind[GK_ITEM_RECORDS];  // 255 not an instrument, else 0 plain, 1 patch, 2 mixer
    uint16_t inst[GK_ITEM_RECORDS], dsp[GK_ITEM_RECORDS], knob[GK_ITEM_RECORDS];
    uint32_t inst_n, dsp_n, knob_n;
    uint16_t conn[GK_INSTRUMENT_CONNECTIONS];
    uint32_t conn_n;
    uint16_t knob_head[GK_ITEM_RECORDS], knob_next[GK_ITEM_RECORDS];
    uint16_t conn_head[GK_ITEM_RECORDS], conn_next[GK_INSTRUMENT_CONNECTIONS];
    int16_t input_conn[GK_ITEM_RECORDS][32];
    uint16_t gain_knob[GK_ITEM_RECORDS], amp_knob[GK_ITEM_RECORDS];
    LineOutFeed lineout[GK_INSTRUMENT_CONNECTIONS];
    uint32_t lineout_n;
    uint16_t with_out[GK_ITEM_RECORDS];
    uint32_t with_out_n;
    // Per-connection caches, reset on rebuild.
    const DsppSim* src_sim[GK_INSTRUMENT_CONNECTIONS];
    const DsppResource* src_res[GK_INSTRUMENT_CONNECTIONS];
    int16_t src_out[GK_INSTRUMENT_CONNECTIONS];
    // Per-instrument caches of the frame output, -1 not yet computed.
    int8_t route[GK_ITEM_RECORDS], control[GK_ITEM_RECORDS];
    // Per-frame values.
    int16_t out[GK_ITEM_RECORDS][8];
    uint8_t out_count[GK_ITEM_RECORDS];
    uint32_t out_serial[GK_ITEM_RECORDS];
    int16_t conn_value[GK_INSTRUMENT_CONNECTIONS];
    uint32_t conn_serial[GK_INSTRUMENT_CONNECTIONS];
    int32_t tap[GK_ITEM_RECORDS][2];
    uint32_t tap_serial[GK_ITEM_RECORDS];
    FilterState filter[GK_ITEM_RECORDS];
    int16_t gmixer[2];  // the DAC pair of the current frame
    // The DSPP kernel's exported accumulator and amplitude.
    const DsppSimSpace* export_space;
    uint32_t export_generation;
    uint32_t head_gmixer, head_amplitude;
};

extern MixGraph g_mix;

// Moves the frame serial on; on its wrap the per-frame caches are forgotten.
void advance_serial();
// Rebuilds the tables while the revision moves (at most 8 times).
void mix_rebuild_rule();
// Writes every mixer word block from its mixer's outputs.
void write_mixer_words();
// Forgets where the pump stands (pool reset).
void reset_pump();

}  // namespace tessel::audio
