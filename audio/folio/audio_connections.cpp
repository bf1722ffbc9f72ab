// Instrument connections: an output port part of one instrument wired into
// an input or knob port part of another. Between two DSPP instances the
// simulator makes the destination read the source's output word (or copy
// it each frame); a host mixer feeding a DSPP instance first gets data words
// of its own that the mixer graph fills; everything else is served by the
// mixer graph. Also whether an instrument's output reaches a line output.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_instances.h"
#include "audio/folio/audio_mixer_graph.h"
#include "base/env_switch.h"
#include "kernel/os/gk_tags.h"

namespace {

using tessel::audio::admit_line;

constexpr uint32_t kWordBlocks = 8;
// Deepest recursion of gk_route_reaches_dac. The bound is what ends the search when instruments
// are wired in a loop.
constexpr uint32_t kMaxRouteDepth = 8;
constexpr uint32_t kApplied = 0;

// Data words of a mixer instrument whose outputs feed DSPP instances.
struct MixerWordBlock {
    Item mixer;  // 0 free
    uint32_t address;
    // Covers all outputs of the mixer, not only the connected ones, so a source part is a direct
    // offset from address. With 4 outputs, part 2 is read at address + 2.
    uint32_t count;
};
// Holds at most one block per mixer: claim_word_block looks for an existing one before it takes a
// free slot. Up to 8 mixers can therefore feed DSPP instances at a time.
MixerWordBlock gk_mixnode_word_res[kWordBlocks];

std::atomic<uint32_t> g_connect_lines{0};

void log_connect(const GkInstrumentConnection& k, uint32_t operand, int applied) {
    uint32_t n = 0;
    // The switch is tested before admit_line, so calls made while diagnostics are off use up none
    // of the capped line numbers.
    if (!gk_audio_start_diag_enabled() || !admit_line(g_connect_lines, tessel::audio::dspp_line_cap(), &n)) return;
    char src[64], dst[64];
    gk_audio_template_label(k.source, src);
    gk_audio_template_label(k.target, dst);
    const GuestItemRecord* s = gk_live_item(k.source);
    std::fprintf(stderr,
                 "[audio-dspp] connect n=%u src=%#x:%s[%d] -> dst=%#x:%s[%d] op=%#x applied=%d src_tpl=%s dst_tpl=%s "
                 "src_mask=%#x\n",
                 n, k.source, k.source_port, k.source_part, k.target, k.target_port, k.target_part, operand, applied,
                 src[0] ? src : "?", dst[0] ? dst : "?", s ? s->voice_mask : 0u);
}

bool is_mixer(const GuestItemRecord* r) {
    return r && r->content_type == GK_CTYPE_INSTRUMENT && gk_mixnode_kind_of(r->template_item) == 2;
}

bool is_line_out(const GuestItemRecord& r) {
    const GuestItemRecord* t = gk_audio_item(r.template_item, GK_CTYPE_TEMPLATE);
    if (!t) return false;
    // One byte longer than the stored name, so a name that fills all GK_NAME_MAX bytes still ends
    // in a zero for the comparison.
    char name[GK_NAME_MAX + 1] = {};
    std::memcpy(name, t->name, GK_NAME_MAX);
    return gk_audio_name_equal(name, "line_out.dsp");
}

// The port's kind is one of the two wanted and the part lies inside it.
bool port_ok(const GuestItemRecord* r, const char* name, int32_t part, uint32_t kind_a, uint32_t kind_b) {
    uint32_t kind = 0, parts = 0;
    if (!r || gk_find_audio_port(r, name, &kind, &parts) != 0) return false;
    return (kind == kind_a || kind == kind_b) && part >= 0 && static_cast<uint32_t>(part) < parts;
}

// An addressed resource of one of the kinds with the part inside it.
const DsppResource* resource_ok(const GuestItemRecord* r, const char* name, int32_t part, uint32_t kind_a,
                                uint32_t kind_b) {
    // Looks in the running simulator instance rather than in the port list that port_ok uses, so a
    // record without an instance yields null here. A resource without an address is refused
    // because wire and its callers add the part number to that address.
    const DsppResource* res = r ? gk_dsp_find_resource(static_cast<const DsppSim*>(r->dspp_handle), name) : nullptr;
    if (!res || (res->kind != kind_a && res->kind != kind_b) || res->address == DSPP_NO_ADDRESS || part < 0 ||
        static_cast<uint32_t>(part) >= res->count)
        return nullptr;
    return res;
}

// Makes the destination resource part read (or copy) the word at source.
uint32_t wire(const GkInstrumentConnection& k, GuestItemRecord& dst, const DsppResource& res, uint32_t source) {
    auto* sim = static_cast<DsppSim*>(dst.dspp_handle);
    // Only the low 10 bits of the source address go into the operand: 0x123 becomes 0x8123. The
    // copying path below passes the full address instead.
    const uint16_t operand = static_cast<uint16_t>((source & 0x3FF) | 0x8000);
    const DsppTemplate* t = dspp_sim_resources(sim);
    // A destination bound to a register block is served by a per-frame move into its own address;
    // the others have their operand redirected to the source word. The bound_index range check
    // must come before the lookup in the resources array.
    const bool copies = (res.flags & DSPP_RES_BOUND) && t && res.bound_index < t->resource_count &&
                        t->resources[res.bound_index].kind == DSPP_KIND_REGISTER_BLOCK;
    if (copies) {
        dspp_sim_connect_move(sim, res.address + static_cast<uint32_t>(k.target_part), source);
    } else if (dspp_sim_connect(sim, res.name, static_cast<uint32_t>(k.target_part), operand) != 0) {
        log_connect(k, operand, 0);
        return GK_AUDIO_BAD_TYPE;
    }
    log_connect(k, operand, 1);
    return kApplied;
}

MixerWordBlock* word_block_of(Item mixer) {
    // Item 0 marks a free slot, so it must never match; otherwise a lookup for item 0 would return
    // an unused block.
    for (MixerWordBlock& b : gk_mixnode_word_res)
        if (b.mixer != 0 && b.mixer == mixer) return &b;
    return nullptr;
}

// The data words a mixer's outputs are written into for DSPP readers; null
// with *rc set when none can be had.
MixerWordBlock* claim_word_block(Item mixer, uint32_t outputs, uint32_t* rc) {
    // Further connections from the same mixer share the block it already has, so its words are
    // reserved once however many readers it feeds.
    if (MixerWordBlock* b = word_block_of(mixer)) return b;
    for (MixerWordBlock& b : gk_mixnode_word_res) {
        if (b.mixer != 0) continue;
        uint32_t address = 0;
        // A failed reservation ends the search, since the request would be the same for any other
        // free slot. The slot is filled only after success, so a failure leaves the table
        // unchanged.
        if (dspp_sim_space_reserve_words(gk_audio_shared_space(), outputs, &address) != 0) break;
        b = MixerWordBlock{mixer, address, outputs};
        return &b;
    }
    *rc = GK_AUDIO_DSP_EXHAUSTED;
    return nullptr;
}

// Applies a connection: 0 when wired (or served by the mixer graph), else
// why the simulator could not wire it.
uint32_t apply(GkInstrumentConnection& k) {
    GuestItemRecord* src = gk_audio_item(k.source, GK_CTYPE_INSTRUMENT);
    GuestItemRecord* dst = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
    // A connection whose end is no longer a live instrument counts as applied, so this case gives
    // the caller no reason to drop the record.
    if (!src || !dst) {
        log_connect(k, 0, 0);
        return kApplied;
    }
    // A source that is not a mixer is wired in the simulator only when both ends have an instance.
    // Otherwise the record alone carries the connection, and the route call merely logs it.
    if (!is_mixer(src)) {
        if (!src->dspp_handle || !dst->dspp_handle) {
            gk_dsp_apply_node_route(&k, src, dst);
            return kApplied;
        }
        const DsppResource* from = resource_ok(src, k.source_port, k.source_part, DSPP_KIND_OUTPUT, DSPP_KIND_OUTPUT);
        const DsppResource* to = resource_ok(dst, k.target_port, k.target_part, DSPP_KIND_KNOB, DSPP_KIND_INPUT);
        if (!from || !to) {
            log_connect(k, 0, 0);
            return GK_AUDIO_BAD_TYPE;
        }
        return wire(k, *dst, *to, from->address + static_cast<uint32_t>(k.source_part));
    }
    if (!dst->dspp_handle) {
        gk_dsp_apply_node_route(&k, src, dst);
        return kApplied;
    }
    if (!port_ok(src, k.source_port, k.source_part, GK_PORT_OUTPUT, GK_PORT_OUTPUT) ||
        !port_ok(dst, k.target_port, k.target_part, GK_PORT_KNOB, GK_PORT_INPUT)) {
        log_connect(k, 0, 0);
        return GK_AUDIO_BAD_TYPE;
    }
    const GuestItemRecord* t = gk_audio_item(src->template_item, GK_CTYPE_TEMPLATE);
    // The output count sits in bits 16 to 23 of the mixer spec: 0x00040000 gives 4. A missing
    // template gives 0, which takes the mixer graph branch below, as does a count above 8.
    const uint32_t outputs = t ? (t->mixer_spec >> 16) & 0xFF : 0;
    if (!g_gk.audio.dspp_shared_space || outputs == 0 || outputs > 8) {
        log_connect(k, 0, 0);
        gk_dsp_apply_node_route(&k, src, dst);
        return kApplied;
    }
    uint32_t rc = kApplied;
    // The ports were checked above, before words are claimed, so a bad name or part reserves
    // nothing. A later failure in wire leaves the block claimed, and the connect call then gives
    // it back through release_unused_block.
    const MixerWordBlock* block = claim_word_block(k.source, outputs, &rc);
    if (!block) {
        // Refused: the connection is dropped, so no route line follows.
        log_connect(k, 0, 0);
        return rc;
    }
    const DsppResource* to = gk_dsp_find_resource(static_cast<const DsppSim*>(dst->dspp_handle), k.target_port);
    if (!to) {
        log_connect(k, 0, 0);
        return GK_AUDIO_BAD_TYPE;
    }
    // The destination reads the mixer's word, not the mixer itself; write_mixer_words has to
    // refresh that word for the value to change.
    return wire(k, *dst, *to, block->address + static_cast<uint32_t>(k.source_part));
}

// Frees the mixer's word block once no connection from it reaches a DSPP instance.
void release_unused_block(Item source) {
    MixerWordBlock* b = word_block_of(source);
    if (!b) return;
    // Clear the record being removed before calling this, or it would itself count as a remaining
    // reader and keep the block. Targets that are no longer live, or that have no instance, do not
    // hold the words.
    for (const GkInstrumentConnection& k : g_gk.connections) {
        if (!k.in_use || k.source != source) continue;
        const GuestItemRecord* d = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
        if (d && d->dspp_handle) return;
    }
    dspp_sim_space_release_words(static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space), b->address, b->count);
    *b = MixerWordBlock{};
}

bool copy_port_name(PPCContext* c, uint32_t address, char out[GK_NAME_MAX]) {
    // Address 0, addresses above 0x0FFFFFFF and empty names are all refused, and the callers
    // report each of these as a bad address.
    return address >= 1 && address <= 0x0FFFFFFFu && tessel::gk::copy_guest_name(c, address, out) && out[0] != '\0';
}

// A target part has at most one source, because the connect call refuses a second one. Port name
// and part therefore identify a connection without naming its source.
GkInstrumentConnection* find_connection(Item target, const char* port, int32_t part) {
    for (GkInstrumentConnection& k : g_gk.connections)
        if (k.in_use && k.target == target && k.target_part == part && gk_audio_name_equal(k.target_port, port))
            return &k;
    return nullptr;
}

// Decides whether a stored connection can carry sound, for the route search. The cases are tried
// in order: mixer into a DSPP instance, line output, other targets with a mixer graph kind, and
// last two DSPP instances.
bool connection_valid(const GkInstrumentConnection& k, const GuestItemRecord& src, const GuestItemRecord& dst) {
    if (is_mixer(&src) && dst.dspp_handle)
        return port_ok(&src, k.source_port, k.source_part, GK_PORT_OUTPUT, GK_PORT_OUTPUT) &&
               port_ok(&dst, k.target_port, k.target_part, GK_PORT_KNOB, GK_PORT_INPUT);
    // Parts 0 and 1 of a line output's "Input" are accepted without a port lookup. A plain source
    // without an instance must then own a voice and use part 0 or 1; a source with an instance, or
    // of another kind, passes as it is.
    if (is_line_out(dst) && gk_audio_name_equal(k.target_port, "Input") && k.target_part <= 1) {
        const bool plain_source = gk_mixnode_kind_of(src.template_item) == 0;
        return !(plain_source && !src.dspp_handle && (src.voice_mask == 0 || k.source_part > 1));
    }
    const uint32_t dst_kind = gk_mixnode_kind_of(dst.template_item);
    // Only input ports qualify as targets here, whereas a mixer feeding a DSPP instance may also
    // drive a knob.
    if (dst_kind != 0)
        return port_ok(&src, k.source_port, k.source_part, GK_PORT_OUTPUT, GK_PORT_OUTPUT) &&
               port_ok(&dst, k.target_port, k.target_part, GK_PORT_INPUT, GK_PORT_INPUT);
    return src.dspp_handle && dst.dspp_handle &&
           resource_ok(&src, k.source_port, k.source_part, DSPP_KIND_OUTPUT, DSPP_KIND_OUTPUT) &&
           resource_ok(&dst, k.target_port, k.target_part, DSPP_KIND_KNOB, DSPP_KIND_INPUT);
}

}  // namespace

namespace tessel::audio {

// Forgets the blocks without handing their words back to the shared space, unlike
// release_unused_block. It belongs where the space's own reservations are dropped as well.
void reset_word_blocks() { std::memset(gk_mixnode_word_res, 0, sizeof(gk_mixnode_word_res)); }

void write_mixer_words() {
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    if (!space) return;
    for (const MixerWordBlock& b : gk_mixnode_word_res) {
        const GuestItemRecord* r = b.mixer ? gk_audio_item(b.mixer, GK_CTYPE_INSTRUMENT) : nullptr;
        if (!r || b.count == 0) continue;
        // The item's position in the record table is also its index into the mixer graph's output
        // arrays.
        const uint32_t s = static_cast<uint32_t>(r - g_gk.items);
        for (uint32_t k = 0; k < b.count; ++k) {
            // A mixer without active voices, or an output beyond those mixed, is written as 0.
            // Without that, the DSPP readers would go on using the last value.
            const bool live = r->voices_active && k < g_mix.out_count[s];
            dspp_sim_space_poke_kernel_data(space, b.address + k, live ? static_cast<uint16_t>(g_mix.out[s][k]) : 0);
        }
    }
}

}  // namespace tessel::audio

extern "C" {

uint32_t m2_guest_audio_connect_instrument_parts(PPCContext* c, Item source, uint32_t source_port,
                                                 uint32_t source_part, Item target, uint32_t target_port,
                                                 uint32_t target_part) {
    // Validation runs from items to names, then the occupied target, then ports and parts. The
    // first failure decides the result, and nothing is changed until all checks have passed.
    GuestItemRecord* src = gk_audio_runtime_ready(c) ? gk_audio_item(source, GK_CTYPE_INSTRUMENT) : nullptr;
    GuestItemRecord* dst = src ? gk_audio_item(target, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!src || !dst) return GK_AUDIO_BAD_ITEM;
    char from[GK_NAME_MAX], to[GK_NAME_MAX];
    if (!copy_port_name(c, source_port, from) || !copy_port_name(c, target_port, to)) return GK_AUDIO_BAD_ADDRESS;
    // Parts arrive as unsigned registers: 0xFFFFFFFF becomes -1 and is reported as out of range
    // below.
    const int32_t sp = static_cast<int32_t>(source_part), tp = static_cast<int32_t>(target_part);
    // Keeps the rule of one source per target part. Connecting the same pair again is also busy;
    // the old connection has to be disconnected first.
    if (find_connection(target, to, tp)) return GK_AUDIO_BUSY;
    uint32_t kind = 0, parts = 0;
    if (const uint32_t rc = gk_find_audio_port(src, from, &kind, &parts)) return rc;
    if (kind != GK_PORT_OUTPUT) return GK_AUDIO_BAD_PORT;
    if (sp < 0 || static_cast<uint32_t>(sp) >= parts) return GK_AUDIO_OUT_OF_RANGE;
    if (const uint32_t rc = gk_find_audio_port(dst, to, &kind, &parts)) return rc;
    if (kind != GK_PORT_KNOB && kind != GK_PORT_INPUT) return GK_AUDIO_BAD_PORT;
    if (tp < 0 || static_cast<uint32_t>(tp) >= parts) return GK_AUDIO_OUT_OF_RANGE;
    GkInstrumentConnection* k = nullptr;
    for (GkInstrumentConnection& free_one : g_gk.connections)
        if (!free_one.in_use) {
            k = &free_one;
            break;
        }
    if (!k) return GK_AUDIO_NO_RECORD;
    *k = GkInstrumentConnection{1, source, target, sp, tp, {}, {}};
    std::memcpy(k->source_port, from, sizeof(from));
    std::memcpy(k->target_port, to, sizeof(to));
    // The revision is raised for every change to the connection table, including the rollback
    // below, so that a reader comparing revisions notices both.
    gk_mix_graph_rev.fetch_add(1);
    // Between two running DSPP ends a connection the simulator cannot make
    // would silently do nothing: refuse it instead.
    const bool simulated = dst->dspp_handle && (src->dspp_handle || is_mixer(src));
    // The record is complete by now, as apply reads the items, ports and parts from it.
    const uint32_t rc = apply(*k);
    if (simulated && rc != kApplied) {
        *k = GkInstrumentConnection{};
        gk_mix_graph_rev.fetch_add(1);
        // Must follow the clearing of the record, since the scan for remaining readers goes
        // through the connection table. A block that other connections of this mixer still need
        // stays claimed.
        release_unused_block(source);  // words a mixer claimed for this connection alone
        return rc;
    }
    gk_voice_partition_refresh();
    return 0;
}

uint32_t m2_guest_audio_disconnect_instrument_parts(PPCContext* c, Item target, uint32_t target_port,
                                                    uint32_t target_part) {
    GuestItemRecord* dst = gk_audio_runtime_ready(c) ? gk_audio_item(target, GK_CTYPE_INSTRUMENT) : nullptr;
    if (!dst) return GK_AUDIO_BAD_ITEM;
    char to[GK_NAME_MAX];
    if (!copy_port_name(c, target_port, to)) return GK_AUDIO_BAD_ADDRESS;
    // No source is passed in, because the target port and part already single out the connection.
    // Finding none gives the same result as an unreadable port name.
    GkInstrumentConnection* k = find_connection(target, to, static_cast<int32_t>(target_part));
    if (!k) return GK_AUDIO_BAD_ADDRESS;
    // Kept because the record is wiped on the next line, while the word block can be judged only
    // after that.
    const Item source = k->source;
    *k = GkInstrumentConnection{};
    gk_mix_graph_rev.fetch_add(1);
    if (dst->dspp_handle) dspp_sim_disconnect(static_cast<DsppSim*>(dst->dspp_handle), to, target_part);
    gk_voice_partition_refresh();
    release_unused_block(source);
    return 0;
}

void gk_dsp_apply_connection(GkInstrumentConnection* connection) {
    // The result is dropped, so a wiring that fails here leaves the record in the table, unlike in
    // the connect call.
    if (connection) apply(*connection);
}

// Changes no state; it only writes a diagnostic line. The target must be an input port for the
// line to say applied=1, so a knob target is logged as 0.
void gk_dsp_apply_node_route(const GkInstrumentConnection* k, const GuestItemRecord* src,
                             const GuestItemRecord* dst) {
    if (!gk_audio_start_diag_enabled() || !k) return;
    const bool ok = port_ok(src, k->source_port, k->source_part, GK_PORT_OUTPUT, GK_PORT_OUTPUT) &&
                    port_ok(dst, k->target_port, k->target_part, GK_PORT_INPUT, GK_PORT_INPUT);
    log_connect(*k, 0, ok ? 1 : 0);
}

// Searches depth first along the connections leaving the instrument, starting from the depth the
// caller passes. Every source on the way must have active voices; a line output at the end counts
// without active voices of its own.
int gk_route_reaches_dac(Item instrument, uint32_t depth) {
    for (const GkInstrumentConnection& k : g_gk.connections) {
        if (!k.in_use || k.source != instrument || k.source_part < 0 || k.target_part < 0) continue;
        const GuestItemRecord* src = gk_audio_item(k.source, GK_CTYPE_INSTRUMENT);
        const GuestItemRecord* dst = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
        if (!src || !src->voices_active || !dst || !connection_valid(k, *src, *dst)) continue;
        if (is_line_out(*dst)) return 1;
        if (!dst->voices_active) continue;
        if (is_mixer(dst)) {
            // A mixer whose spec has bit 1 set ends the search successfully, with no further
            // connection needed.
            const GuestItemRecord* t = gk_audio_item(dst->template_item, GK_CTYPE_TEMPLATE);
            if (t && (t->mixer_spec & 2)) return 1;
        }
        // A plain instrument without a DSPP instance passes nothing on, so the route ends there.
        if (gk_mixnode_kind_of(dst->template_item) == 0 && !dst->dspp_handle) continue;
        // From depth 0 the calls nest down to depth 8, so a path of up to 9 connections is
        // followed. Two instruments feeding each other stop at that limit.
        if (depth + 1 <= kMaxRouteDepth && gk_route_reaches_dac(k.target, depth + 1)) return 1;
    }
    return 0;
}

// Undoes only the simulator side of a connection. The record stays in the table, and neither the
// revision nor the word blocks are touched.
void gk_audio_disconnect_connection_input(const GkInstrumentConnection* k, GuestItemRecord* target) {
    if (!k || !target || !target->dspp_handle || k->target_part < 0) return;
    auto* sim = static_cast<DsppSim*>(target->dspp_handle);
    if (gk_dsp_find_resource(sim, k->target_port))
        dspp_sim_disconnect(sim, k->target_port, static_cast<uint32_t>(k->target_part));
}

// Frees the block whether or not connections still read it, in contrast to release_unused_block.
// The slot is cleared afterwards, so a second call finds no block and does nothing.
void gk_audio_release_mix_reservations(Item item) {
    MixerWordBlock* b = word_block_of(item);
    if (!b) return;
    dspp_sim_space_release_words(static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space), b->address, b->count);
    *b = MixerWordBlock{};
}

}  // extern "C"
