// Patch graphs: a patch instrument runs as one DSPP instance per block of
// its patch, constants and external inputs held in reserved data words of
// the shared space, and each wired block input reading the data word that
// another block writes. A failed creation undoes everything it made.
#include <cstring>
#include <memory>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_instances.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"

namespace {

// A patch graph is built in fixed steps under the audio-graph lock: one instance per block, then
// constants, external inputs and wiring, and last the link from the instrument's item state. The
// steps share the graph's words table, where each reserved address is entered as soon as it is
// taken, so free_patch_graph can give back a half-built graph. Names from the patch template are
// resolved to blocks, ports and data words along the way. The remaining functions look up
// addresses and FIFOs in a graph.
constexpr int32_t kFail = -1;

// Keeps the low ten bits of the address and sets bit 15, so address 0x123 becomes operand 0x8123.
uint16_t operand_of(uint32_t address) { return static_cast<uint16_t>((address & 0x3FF) | 0x8000); }

// The index found also serves for PatchGraph::nodes, because creation makes the nodes in block
// order. With duplicate names the first block wins.
int32_t find_block(const PatchTemplate& p, const char* name) {
    if (!name || !*name) return -1;
    for (uint32_t i = 0; i < p.block_count && i < kPatchBlocks; ++i)
        if (gk_audio_name_equal(p.blocks[i].name, name)) return static_cast<int32_t>(i);
    return -1;
}

// On a miss *index is left alone, so a caller that needs a "none" value must set it beforehand.
const PatchPort* find_port(const PatchTemplate& p, const char* name, int32_t* index = nullptr) {
    for (uint32_t i = 0; i < p.port_count && i < kPatchPorts; ++i) {
        if (!gk_audio_name_equal(p.ports[i].name, name)) continue;
        if (index) *index = static_cast<int32_t>(i);
        return &p.ports[i];
    }
    return nullptr;
}

bool input_like(const PatchPort& port) { return port.kind == kPatchPortKnob || port.kind == kPatchPortInput; }
bool input_like(const DsppResource& r) { return r.kind == DSPP_KIND_KNOB || r.kind == DSPP_KIND_INPUT; }

// The resource a block input of a patch may be wired to: an addressed knob
// or input with the part inside it.
const DsppResource* block_input(const PatchGraph& g, int32_t block, const char* port, uint32_t part) {
    // The -1 of find_block ends here as null, so callers can pass its result on without testing
    // it.
    if (block < 0 || static_cast<uint32_t>(block) >= g.node_count || !g.nodes[block]) return nullptr;
    const DsppResource* r = gk_dsp_find_resource(g.nodes[block], port);
    if (!r || !input_like(*r) || r->address == DSPP_NO_ADDRESS || part >= r->count) return nullptr;
    return r;
}

// Gives each constant a data word of its own, stores the converted value there and points the
// block's input at that word.
int32_t add_constants(PatchGraph& g, const PatchTemplate& p, DsppSimSpace* space) {
    for (uint32_t i = 0; i < p.constant_count && i < kPatchConstants; ++i) {
        const PatchConstant& k = p.constants[i];
        const int32_t block = find_block(p, k.block);
        const DsppResource* r = block_input(g, block, k.port, k.part);
        // Room in the table is checked before the reservation, since a reserved word without an
        // entry could not be released later.
        if (!r || g.word_count >= kPatchWords) return kFail;
        uint32_t address = 0;
        if (dspp_sim_space_reserve_words(space, 1, &address) != 0) return kFail;
        // External is 0 and the name is empty, so the search for a patch port's word passes over
        // this entry even when its part number matches.
        g.words[g.word_count++] = PatchWord{{}, i, address, 0, -1, -1, -1};
        float value;
        // The template holds the float as raw bits; 0x3F800000 gives 1.0.
        std::memcpy(&value, &k.value_bits, sizeof(value));
        DsppSim* node = g.nodes[block];
        // The target input's signal type decides the raw value. It is stored before the input is
        // connected, so the input does not start on whatever the word held before.
        dspp_sim_poke_data(node, address, gk_patch_graph_signal_raw(value, r->signal_type, 1));
        if (dspp_sim_connect(node, r->name, k.part, operand_of(address)) != 0) return kFail;
    }
    return 0;
}

// Reserves the words for the patch's own inputs ahead of the wiring. Two connections from the same
// port and part share one word, because the second call finds the entry made by the first. The
// address is not kept here; wire_blocks asks again and gets the same one.
int32_t add_external_inputs(PatchGraph& g, const PatchTemplate& p) {
    for (uint32_t i = 0; i < p.connection_count && i < kPatchConnections; ++i) {
        const PatchConnection& c = p.connections[i];
        if (c.source_block[0] != '\0') continue;
        const PatchPort* port = find_port(p, c.source_port);
        uint32_t address = 0;
        if (!port || !input_like(*port) || c.source_part >= port->parts ||
            gk_patch_graph_external_address(&g, &p, c.source_port, c.source_part, &address) != 0)
            return kFail;
    }
    return 0;
}

int32_t wire_blocks(PatchGraph& g, const PatchTemplate& p) {
    for (uint32_t i = 0; i < p.connection_count && i < kPatchConnections; ++i) {
        const PatchConnection& c = p.connections[i];
        if (c.dest_block[0] == '\0') continue;  // feeds the patch's own outputs
        const int32_t block = find_block(p, c.dest_block);
        const DsppResource* r = block_input(g, block, c.dest_port, c.dest_part);
        uint32_t source = 0;
        // A missing block or port leaves r null, and the test then stops before the source lookup
        // could reserve a word.
        if (!r || gk_patch_graph_source_address(&g, &p, c.source_block, c.source_port, c.source_part, &source) != 0)
            return kFail;
        if (dspp_sim_connect(g.nodes[block], r->name, c.dest_part, operand_of(source)) != 0) return kFail;
    }
    return 0;
}

}  // namespace

namespace tessel::audio {

// Accepts null and partly built graphs. The patch template is not freed, as the graph merely
// points into the table of patches.
void free_patch_graph(PatchGraph* g) {
    if (!g) return;
    DsppSimSpace* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    for (uint32_t i = 0; i < g->word_count; ++i) dspp_sim_space_release_words(space, g->words[i].address, 1);
    // Nodes go in reverse order of creation. Entries can be null when creation stopped early.
    for (uint32_t i = g->node_count; i-- > 0;)
        if (g->nodes[i]) dspp_sim_destroy(g->nodes[i]);
    delete g;
}

}  // namespace tessel::audio

extern "C" {

PatchGraph* gk_patch_graph_of(const GuestItemRecord* instrument) {
    const tessel::audio::ItemState* st = instrument ? tessel::audio::find_item_state(*instrument) : nullptr;
    return st ? st->patch_graph : nullptr;
}

int32_t gk_patch_graph_create(GuestItemRecord* instrument) {
    if (!instrument || instrument->content_type != GK_CTYPE_INSTRUMENT) return kFail;
    const GuestItemRecord* t = gk_audio_item(instrument->template_item, GK_CTYPE_TEMPLATE);
    const PatchTemplate* p = t ? gk_patch_template(t->patch_number) : nullptr;
    if (!p) return kFail;
    // Success without a graph: gk_patch_graph_of keeps returning null for such an instrument, and
    // callers have to allow for that.
    if (p->block_count == 0) return 0;  // computed on the host by the mixer graph
    m2_guest_audio_graph_lock();
    DsppSimSpace* space = gk_audio_shared_space();
    if (!space) {
        m2_guest_audio_graph_unlock();
        return kFail;
    }
    auto* g = new PatchGraph{};
    g->patch_id = t->patch_number;
    g->patch = p;
    g->node_count = p->block_count < kPatchBlocks ? p->block_count : kPatchBlocks;
    int32_t rc = 0;
    for (uint32_t i = 0; i < g->node_count && rc == 0; ++i) {
        const char* name = p->blocks[i].template_name;
        g->nodes[i] = *name ? tessel::audio::make_catalog_instance(name, false, &rc) : nullptr;
        // An empty template name yields null with rc still 0, so the failure is set here. An error
        // from make_catalog_instance is kept as it is. Either way the loop ends and the later
        // nodes stay null.
        if (!g->nodes[i] && rc == 0) rc = kFail;
    }
    // These steps need all the nodes in place, because constants and connections may name blocks
    // in any order.
    if (rc == 0) rc = add_constants(*g, *p, space);
    if (rc == 0) rc = add_external_inputs(*g, *p);
    if (rc == 0) rc = wire_blocks(*g, *p);
    if (rc != 0) {
        // The graph has not been linked to the instrument yet, so nothing but this function refers
        // to it and it can be deleted outright.
        tessel::audio::free_patch_graph(g);
        m2_guest_audio_graph_unlock();
        return rc;
    }
    for (uint32_t i = 0; i < g->word_count; ++i) {
        PatchWord& w = g->words[i];
        int32_t index = -1;
        // External words get their port's place in the patch's port table; constants keep -1.
        if (w.external) find_port(*p, w.name, &index);
        w.port_index = static_cast<int16_t>(index);
    }
    // Linking comes last, while the lock is still held, so gk_patch_graph_of does not hand out a
    // graph that is still being built.
    tessel::audio::item_state(*instrument).patch_graph = g;
    m2_guest_audio_graph_unlock();
    return 0;
}

// Finds the word of one part of a patch input, or reserves one on first use. Repeated calls with
// the same port and part return the same address, which is what lets several block inputs share
// it.
int32_t gk_patch_graph_external_address(PatchGraph* g, const PatchTemplate* p, const char* port_name, uint32_t part,
                                        uint32_t* out_address) {
    if (!g || !p || !port_name) return kFail;
    const PatchPort* port = find_port(*p, port_name);
    if (!port || !input_like(*port) || part >= port->parts) return kFail;
    DsppSimSpace* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    if (g->node_count == 0 || !space) return kFail;
    for (uint32_t i = 0; i < g->word_count; ++i) {
        const PatchWord& w = g->words[i];
        if (w.external && w.part == part && gk_audio_name_equal(w.name, port_name)) {
            *out_address = w.address;
            return 0;
        }
    }
    if (g->word_count >= kPatchWords) return kFail;
    uint32_t address = 0;
    if (dspp_sim_space_reserve_words(space, 1, &address) != 0) return kFail;
    PatchWord& w = g->words[g->word_count++];
    w = PatchWord{{}, part, address, 1, -1, -1, -1};
    // The entry was zeroed just above and the copy stops one byte short, so the name is terminated
    // even at full length.
    std::strncpy(w.name, port_name, sizeof(w.name) - 1);
    *out_address = address;
    return 0;
}

int32_t gk_patch_graph_source_address(PatchGraph* g, const PatchTemplate* p, const char* block, const char* port,
                                      uint32_t part, uint32_t* out_address) {
    if (!g || !p) return kFail;
    // An empty block name means the patch's own input. Otherwise the source must be an addressed
    // output of a block.
    if (!block || !*block) return gk_patch_graph_external_address(g, p, port, part, out_address);
    const int32_t b = find_block(*p, block);
    if (b < 0 || static_cast<uint32_t>(b) >= g->node_count || !g->nodes[b]) return kFail;
    const DsppResource* r = gk_dsp_find_resource(g->nodes[b], port);
    if (!r || r->kind != DSPP_KIND_OUTPUT || r->address == DSPP_NO_ADDRESS || part >= r->count) return kFail;
    *out_address = r->address + part;
    // The address is stored before this range check, so it counts only when the result is 0.
    return *out_address < DSPP_DATA_WORDS ? 0 : kFail;
}

uint32_t gk_patch_graph_fifo(GuestItemRecord* instrument, const char* port, DsppSim** out_sim, uint32_t* out_channel,
                             uint32_t* out_is_output) {
    *out_sim = nullptr;
    *out_channel = 0;
    *out_is_output = 0;
    PatchGraph* g = gk_patch_graph_of(instrument);
    const GuestItemRecord* t = instrument ? gk_audio_item(instrument->template_item, GK_CTYPE_TEMPLATE) : nullptr;
    const PatchTemplate* p = t ? gk_patch_template(t->patch_number) : nullptr;
    if (!instrument || instrument->content_type != GK_CTYPE_INSTRUMENT || !g || !p) return GK_AUDIO_BAD_ITEM;
    if (!port || !*port) {
        // Without a port name the graph must hold exactly one FIFO over all its blocks. The scan
        // overwrites the out values at each hit and counts. Two blocks with one FIFO each give 2,
        // so the values are cleared and the port is refused.
        uint32_t found = 0;
        for (uint32_t i = 0; i < g->node_count; ++i) {
            const DsppTemplate* rt = dspp_sim_resources(g->nodes[i]);
            for (uint32_t r = 0; rt && r < rt->resource_count && r < DSPP_MAX_RESOURCES; ++r) {
                const DsppResource& res = rt->resources[r];
                if (res.kind != DSPP_KIND_FIFO_IN && res.kind != DSPP_KIND_FIFO_OUT) continue;
                ++found;
                *out_sim = g->nodes[i];
                *out_channel = res.address;
                *out_is_output = res.kind == DSPP_KIND_FIFO_OUT ? 1 : 0;
            }
        }
        // A FIFO resource's address is its channel number, so it has to lie below DSPP_CHANNELS.
        if (found == 1 && *out_channel < DSPP_CHANNELS) return 0;
        *out_sim = nullptr;
        *out_channel = 0;
        *out_is_output = 0;
        return GK_AUDIO_BAD_PORT;
    }
    const PatchPort* exposed = find_port(*p, port);
    // The flag is tested, not the port kind: a port defined with kind 3 through the define-port
    // command has the exposed kind but neither the flag nor a block name.
    if (!exposed || !exposed->exposed || !exposed->block[0] || !exposed->block_port[0]) return GK_AUDIO_BAD_PORT;
    const int32_t b = find_block(*p, exposed->block);
    if (b < 0 || static_cast<uint32_t>(b) >= g->node_count || !g->nodes[b]) return GK_AUDIO_BAD_PORT;
    const uint32_t rc = gk_resolve_fifo_channel(g->nodes[b], exposed->block_port, out_channel, out_is_output);
    // The instance is handed out on success alone; after an error *out_sim stays null.
    if (rc == 0) *out_sim = g->nodes[b];
    return rc;
}

}  // extern "C"
