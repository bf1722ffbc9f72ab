// Patch templates (built by the audio-patch folio from a guest command list)
// and patch graphs (their running form over the shared DSPP space).
#pragma once

#include <cstdint>

#include "audio/dspp/dspp.h"
#include "kernel/os/gk_state.h"

constexpr uint32_t kPatchSlots = 16;
constexpr uint32_t kPatchPorts = 32;
constexpr uint32_t kPatchBlocks = 32;
constexpr uint32_t kPatchConnections = 64;
constexpr uint32_t kPatchConstants = 32;
constexpr uint32_t kPatchNameChars = 64;
constexpr uint32_t kPatchWords = 128;
constexpr uint32_t kPatchOutputs = 8;

// Port kinds of a patch's port table.
constexpr uint8_t kPatchPortKnob = 1;
constexpr uint8_t kPatchPortExposed = 2;
constexpr uint8_t kPatchPortInput = 3;
constexpr uint8_t kPatchPortOutput = 4;

struct PatchPort {
    char name[kPatchNameChars];
    uint8_t kind;
    uint32_t parts;
    uint32_t signal_type;
    uint32_t default_bits;  // float bits, knobs only
    uint8_t exposed;
    char block[kPatchNameChars];       // exposed ports: the block
    char block_port[kPatchNameChars];  // and the block's port
};

struct PatchBlock {
    char name[kPatchNameChars];
    Item template_item;
    char template_name[kPatchNameChars];
};

// An empty block name means the patch's own port.
struct PatchConnection {
    uint32_t source_block_address;
    uint32_t dest_block_address;
    char source_block[kPatchNameChars];
    char dest_block[kPatchNameChars];
    char source_port[kPatchNameChars];
    char dest_port[kPatchNameChars];
    uint32_t source_part;
    uint32_t dest_part;
};

struct PatchConstant {
    char block[kPatchNameChars];
    char port[kPatchNameChars];
    uint32_t part;
    uint32_t value_bits;
};

struct PatchTemplate {
    uint8_t in_use;
    uint32_t port_count;
    PatchPort ports[kPatchPorts];
    uint32_t block_count;
    PatchBlock blocks[kPatchBlocks];
    uint32_t connection_count;
    PatchConnection connections[kPatchConnections];
    uint32_t constant_count;
    PatchConstant constants[kPatchConstants];
    uint32_t coherence;
};

// One reserved data word of the shared space held by a patch graph.
struct PatchWord {
    char name[kPatchNameChars];  // the patch port's name; empty for a constant
    uint32_t part;               // a constant's index for constants
    uint32_t address;
    uint8_t external;
    int16_t port_index;
    int16_t input_connection;
    int16_t knob_slot;
};

struct PatchGraph {
    uint32_t patch_id;
    const PatchTemplate* patch;
    uint32_t node_count;
    DsppSim* nodes[kPatchBlocks];
    uint32_t word_count;
    PatchWord words[kPatchWords];
    uint32_t output_map_revision;
    uint32_t output_count;
    uint32_t output_addresses[kPatchOutputs];
};

extern PatchTemplate g_gk_patches[kPatchSlots];

extern "C" {

// The patch template of a patch id 1..16 that is in use, else null.
const PatchTemplate* gk_patch_template(uint32_t patch_id);
uint32_t m2_guest_audiopatch_create_patch_template(PPCContext* ctx, uint32_t commands, uint32_t tag_list);
// 1 when a port of that name (without case), kind and part count exists.
int gk_patch_has_resource(const PatchTemplate* patch, const char* name, uint32_t kind, uint32_t parts);

int32_t gk_patch_graph_create(GuestItemRecord* instrument);
int32_t gk_patch_graph_external_address(PatchGraph* graph, const PatchTemplate* patch, const char* port,
                                        uint32_t part, uint32_t* out_address);
int32_t gk_patch_graph_source_address(PatchGraph* graph, const PatchTemplate* patch, const char* block,
                                      const char* port, uint32_t part, uint32_t* out_address);
// A patch instrument's FIFO by exposed port name (or its only FIFO).
uint32_t gk_patch_graph_fifo(GuestItemRecord* instrument, const char* port, DsppSim** out_sim,
                             uint32_t* out_channel, uint32_t* out_is_output);
// The FIFO an attachment's hook names (or the single one) on its instrument:
// through the patch graph, else the instrument's DSPP instance.
uint32_t gk_attachment_fifo(GuestItemRecord* instrument, const GuestItemRecord* attachment, uint32_t* out_channel,
                            uint32_t* out_is_output);
// The instrument's patch graph, or null.
PatchGraph* gk_patch_graph_of(const GuestItemRecord* instrument);

}  // extern "C"
