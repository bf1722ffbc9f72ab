// The mixer graph: mixer and patch instruments computed on the host frame by
// frame, as nodes whose edges are the instrument connections. Once per
// simulated frame it computes every started node, sums what feeds a line
// output into the stereo DAC pair, writes mixer outputs into the data words
// DSPP instances read, and folds in the DSPP kernel's own accumulator. The
// derived tables are rebuilt lazily when the graph revision moves.
#include "audio/folio/audio_mixer_graph.h"
#include "audio/folio/audio_mix_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_instances.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"
#include "audio/folio/audio_samples.h"
#include "base/env_switch.h"
#include "kernel/os/gk_tags.h"
#include "audio/sample_math.h"

namespace tessel::audio {

// Pulls samples backward through the connections: a node asks gk_mix_conn_sample for each input,
// which computes the source node first and so recurses up the graph. g_mix is the state shared by
// all of it: the tables build() derives and the per-frame results, each stamped with the serial of
// the frame it was computed in. A result whose stamp equals the current serial is reused, so the
// tick must refresh the tables and advance the serial before it reads any sample.
MixGraph g_mix;

// Starting a new frame is one increment, since it makes the old stamps stale without touching
// them. When the counter wraps to 0 the stamps are cleared and counting resumes at 1; otherwise a
// stamp left from the previous cycle could match again and pass off an old sample as current.
void advance_serial() {
    if (++g_mix.serial != 0) return;
    std::fill(std::begin(g_mix.out_serial), std::end(g_mix.out_serial), 0u);
    std::fill(std::begin(g_mix.conn_serial), std::end(g_mix.conn_serial), 0u);
    std::fill(std::begin(g_mix.tap_serial), std::end(g_mix.tap_serial), 0u);
    g_mix.serial = 1;
}

}  // namespace tessel::audio

namespace {

using tessel::audio::admit_line;
using tessel::audio::g_mix;
using tessel::audio::host_audio;
using tessel::audio::LineOutFeed;
using tessel::audio::kNone16;
using tessel::audio::note_voice_path;
using tessel::audio::VoicePath;

// Each mixer in a chain costs two levels, one in gk_mix_conn_sample and one in gk_mixnode_compute.
// A mixer chain entered at depth 0 therefore runs through depths 2, 4 and so on to 16, where the
// last mixer takes its inputs as 0.
constexpr uint32_t kMaxDepth = 16;
// Bounds the retries when the graph revision keeps moving during a rebuild, so that a frame cannot
// hang in mix_rebuild_rule.
constexpr uint32_t kMaxRebuilds = 8;
// Width of a node's row of outputs in g_mix.out. Code that fills a row or derives an index into it
// must stay below this.
constexpr uint32_t kOutputs = 8;
constexpr uint8_t kNotInstrument = 255;
// As a signed value this is -2, kept apart from -1: -2 means the source output has not been looked
// up yet, -1 that it was looked up and does not exist.
constexpr int16_t kIndexUnknown = static_cast<int16_t>(0xFFFE);

std::atomic<uint32_t> g_mix_lines{0};
std::atomic<uint32_t> g_head_lines{0};

using tessel::clamp16;

// Converts a knob value to Q15, truncating toward zero: 0.5 gives 16384, -1.0 gives -32768, and
// 1.0 would be 32768 and so becomes 32767. The range tests come before the cast because converting
// an out-of-range float to an integer is undefined; the first is written negated so that NaN also
// fails it and yields -32768.
int32_t q15(float value) {
    const float x = value * 32768.0f;
    if (!(x > -2147483648.0f)) return -32768;
    if (x >= 2147483648.0f) return 32767;
    return std::clamp<int32_t>(static_cast<int32_t>(x), -32768, 32767);
}

// Plain pointer arithmetic, so r must be a reference into g_gk.items and not to a copy of a
// record.
uint32_t slot_of(const GuestItemRecord& r) { return static_cast<uint32_t>(&r - g_gk.items); }

// Accepts null, which lets callers pass the result of gk_audio_item straight in.
bool started(const GuestItemRecord* r) { return r && r->in_use && r->content_type == GK_CTYPE_INSTRUMENT && r->voices_active; }


// Recognizes a line output by its template's name. The name is copied into a buffer one byte
// longer than the field, so it is terminated even when it fills all GK_NAME_MAX bytes.
bool line_out(const GuestItemRecord& r) {
    const GuestItemRecord* t = gk_audio_item(r.template_item, GK_CTYPE_TEMPLATE);
    if (!t) return false;
    char name[GK_NAME_MAX + 1] = {};
    std::memcpy(name, t->name, GK_NAME_MAX);
    return gk_audio_name_equal(name, "line_out.dsp");
}

const PatchTemplate* patch_of(const GuestItemRecord& r) {
    const GuestItemRecord* t = gk_audio_item(r.template_item, GK_CTYPE_TEMPLATE);
    return t ? gk_patch_template(t->patch_number) : nullptr;
}

// The running output index over a patch's output ports (at most 8).
int32_t patch_output_index(const PatchTemplate& p, const char* port, int32_t part) {
    // Parts are numbered through all output ports in port order. With output ports A and B of two
    // parts each, part 1 of B has base 2 and index 3. compute_patch_graph and compute_host_patch
    // fill their rows in the same order, so a change to the numbering must be made in all three.
    if (part < 0) return -1;
    uint32_t base = 0;
    for (uint32_t i = 0; i < p.port_count && i < kPatchPorts; ++i) {
        const PatchPort& pp = p.ports[i];
        if (pp.kind != kPatchPortOutput) continue;
        if (gk_audio_name_equal(pp.name, port))
            return static_cast<uint32_t>(part) < pp.parts && base + part < kOutputs ? static_cast<int32_t>(base + part)
                                                                                      : -1;
        base += pp.parts;
        // Later ports would start at index 8 or above, beyond the row.
        if (base > 7) return -1;
    }
    return -1;
}

// Rebuilds every derived table from the item and connection records. The order matters: kinds and
// lists come first, then the chains, then the lookups that walk those chains or read the kinds.
void build() {
    auto& m = g_mix;
    m.inst_n = m.dsp_n = m.knob_n = m.conn_n = m.lineout_n = m.with_out_n = 0;
    const bool bound = gk_bound() != 0;
    for (uint32_t s = 0; s < GK_ITEM_RECORDS; ++s) {
        const GuestItemRecord& r = g_gk.items[s];
        m.kind[s] = kNotInstrument;
        m.knob_head[s] = m.conn_head[s] = kNone16;
        m.knob_next[s] = kNone16;
        m.gain_knob[s] = m.amp_knob[s] = kNone16;
        m.route[s] = m.control[s] = -1;
        if (!r.in_use) continue;
        if (r.content_type == GK_CTYPE_INSTRUMENT) {
            // Kind 2 is computed by compute_mixer and kind 1 as a patch; other instruments are
            // read through their DSPP instance or their voices. While nothing is bound each
            // instrument gets kind 0, so no node is computed.
            m.kind[s] = bound ? static_cast<uint8_t>(gk_mixnode_kind_of(r.template_item)) : 0;
            m.inst[m.inst_n++] = static_cast<uint16_t>(s);
            if (r.voices_active && r.dspp_handle) m.dsp[m.dsp_n++] = static_cast<uint16_t>(s);
        } else if (r.content_type == GK_CTYPE_KNOB) {
            m.knob[m.knob_n++] = static_cast<uint16_t>(s);
        }
    }
    // Chains in list order: knobs to their instruments, connections to their destinations.
    uint16_t knob_tail[GK_ITEM_RECORDS], conn_tail[GK_ITEM_RECORDS];
    // The tails are needed only while linking. Appending at the tail keeps each chain in ascending
    // slot or connection order, which decides the winner when two entries have the same name.
    std::fill(std::begin(knob_tail), std::end(knob_tail), kNone16);
    std::fill(std::begin(conn_tail), std::end(conn_tail), kNone16);
    for (uint32_t i = 0; i < m.knob_n; ++i) {
        const GuestItemRecord* owner = gk_audio_item(g_gk.items[m.knob[i]].knob_instrument, GK_CTYPE_INSTRUMENT);
        if (!owner) continue;
        const uint32_t o = slot_of(*owner);
        if (knob_tail[o] == kNone16)
            m.knob_head[o] = m.knob[i];
        else
            m.knob_next[knob_tail[o]] = m.knob[i];
        knob_tail[o] = m.knob[i];
    }
    for (uint32_t c = 0; c < GK_INSTRUMENT_CONNECTIONS; ++c) {
        m.conn_next[c] = kNone16;
        // Forgets what gk_mix_conn_sample cached about the source of this connection; it is looked
        // up again on the first read after a rebuild.
        m.src_sim[c] = nullptr;
        m.src_res[c] = nullptr;
        m.src_out[c] = kIndexUnknown;
        const GkInstrumentConnection& k = g_gk.connections[c];
        if (!k.in_use) continue;
        m.conn[m.conn_n++] = static_cast<uint16_t>(c);
        const GuestItemRecord* d = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
        if (!d) continue;
        const uint32_t o = slot_of(*d);
        if (conn_tail[o] == kNone16)
            m.conn_head[o] = static_cast<uint16_t>(c);
        else
            m.conn_next[conn_tail[o]] = static_cast<uint16_t>(c);
        conn_tail[o] = static_cast<uint16_t>(c);
    }
    // A row per instrument and a column per part of its "Input" port, -1 where nothing is
    // connected. It spares compute_mixer a name comparison per input and frame.
    for (auto& row : m.input_conn) std::fill(std::begin(row), std::end(row), int16_t{-1});
    for (uint32_t i = 0; i < m.conn_n; ++i) {
        const GkInstrumentConnection& k = g_gk.connections[m.conn[i]];
        const GuestItemRecord* d = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
        if (!d || k.target_part < 0 || k.target_part >= 32 || !gk_audio_name_equal(k.target_port, "Input")) continue;
        int16_t& slot = m.input_conn[slot_of(*d)][k.target_part];
        // The first connection to a part wins and later duplicates are ignored, as in
        // gk_mix_find_input_conn, which also stops at its first match.
        if (slot < 0) slot = static_cast<int16_t>(m.conn[i]);
    }
    // gk_mixnode_find_knob walks the knob chains, so this has to come after they are linked.
    for (uint32_t i = 0; i < m.inst_n; ++i) {
        const uint32_t s = m.inst[i];
        if (m.kind[s] != 2) continue;
        const Item item = tessel::audio::item_of_slot(s);
        if (const GuestItemRecord* k = gk_mixnode_find_knob(item, "Gain")) m.gain_knob[s] = static_cast<uint16_t>(slot_of(*k));
        if (const GuestItemRecord* k = gk_mixnode_find_knob(item, "Amplitude")) m.amp_knob[s] = static_cast<uint16_t>(slot_of(*k));
    }
    for (uint32_t i = 0; i < m.conn_n && m.lineout_n < GK_INSTRUMENT_CONNECTIONS; ++i) {
        const GkInstrumentConnection& k = g_gk.connections[m.conn[i]];
        const GuestItemRecord* d = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
        if (!d || !line_out(*d) || !gk_audio_name_equal(k.target_port, "Input") || k.target_part < 0 ||
            k.target_part > 1)
            continue;
        LineOutFeed& f = m.lineout[m.lineout_n++];
        // Starts with values that the tick refuses: no output index and no resource address. A
        // source that cannot be resolved below then adds nothing, while a voice source needs
        // neither field and is read from its taps.
        f = LineOutFeed{m.conn[i], kNone16, 0, DSPP_NO_ADDRESS, 0};
        const GuestItemRecord* src = gk_audio_item(k.source, GK_CTYPE_INSTRUMENT);
        if (!src) continue;
        f.source_kind = m.kind[slot_of(*src)];
        if (f.source_kind == 2) {
            // A mixer's single "Output" port makes the part number the output index. It is not
            // bounded here; the tick compares it with out_count.
            if (gk_audio_name_equal(k.source_port, "Output") && k.source_part >= 0)
                f.output_index = static_cast<uint16_t>(k.source_part);
        } else if (f.source_kind == 1) {
            const PatchTemplate* p = patch_of(*src);
            const int32_t idx = p ? patch_output_index(*p, k.source_port, k.source_part) : -1;
            if (idx >= 0) f.output_index = static_cast<uint16_t>(idx);
        } else if (src->dspp_handle) {
            // The address is resolved here once and the tick uses it without another lookup, so it
            // stays valid only as long as a changed instance leads to a rebuild.
            const DsppResource* r = gk_dsp_find_resource(static_cast<const DsppSim*>(src->dspp_handle), k.source_port);
            if (r && r->kind == DSPP_KIND_OUTPUT && r->address != DSPP_NO_ADDRESS) {
                f.resource_address = r->address;
                f.resource_parts = r->count;
            }
        }
    }
    for (uint32_t i = 0; i < m.inst_n; ++i) {
        const uint32_t s = m.inst[i];
        const GuestItemRecord& r = g_gk.items[s];
        const GuestItemRecord* t = gk_audio_item(r.template_item, GK_CTYPE_TEMPLATE);
        // Bit 1 of mixer_spec sends a mixer's own outputs to the DAC pair with no line output in
        // between. The tick checks again that it is started, because this list reflects the moment
        // of the build.
        if (m.kind[s] == 2 && r.voices_active && t && (t->mixer_spec & 2)) m.with_out[m.with_out_n++] = static_cast<uint16_t>(s);
    }
}

// Reads an instance's data word as a signed sample.
int16_t word_of(const DsppSim* sim, uint32_t address) { return static_cast<int16_t>(dspp_sim_peek_data(sim, address)); }

// Computes each output as the sum of all inputs times that output's gains, with an optional
// amplitude over the whole. Expects gk_mixnode_compute to have stamped the node and zeroed its
// row, so returning early leaves silence.
void compute_mixer(GuestItemRecord& r, uint32_t s, uint32_t depth) {
    auto& m = g_mix;
    const GuestItemRecord* t = gk_audio_item(r.template_item, GK_CTYPE_TEMPLATE);
    // Inputs sit in the top byte, outputs in the next, flags in the low bits: 0x07010001 is 7
    // inputs, 1 output and, by bit 0, an amplitude knob.
    const uint32_t spec = t ? t->mixer_spec : 0, inputs = spec >> 24, outputs = (spec >> 16) & 0xFF;
    if (inputs < 1 || inputs > 32 || outputs < 1 || outputs > kOutputs) return;
    m.out_count[s] = static_cast<uint8_t>(outputs);
    const Item item = tessel::audio::item_of_slot(s);
    const GuestItemRecord* gain = m.gain_knob[s] != kNone16 ? &g_gk.items[m.gain_knob[s]] : nullptr;
    // The slot was cached at build time, and its record may have been freed or reused since.
    // Without a valid gain knob the summing loop does not run and the outputs are 0.
    if (gain && (!gain->in_use || gain->content_type != GK_CTYPE_KNOB || gain->knob_instrument != item)) gain = nullptr;
    // Full scale in Q15 is just under one, so an unset amplitude knob still turns a sum of 1000
    // into 999. With bit 0 of the spec clear, no such scaling takes place.
    int32_t amplitude = 32767;
    if (spec & 1) {
        const GuestItemRecord* a = m.amp_knob[s] != kNone16 ? &g_gk.items[m.amp_knob[s]] : nullptr;
        if (a && a->in_use && a->content_type == GK_CTYPE_KNOB && a->knob_instrument == item && a->knob_parts >= 1 &&
            a->knob_set[0])
            amplitude = q15(a->knob_values[0]);
    }
    // The inputs are fetched once, before the output loop, since every output weighs the same
    // samples.
    int32_t samples[32];
    for (uint32_t i = 0; i < inputs; ++i) {
        const int16_t c = m.input_conn[s][i];
        samples[i] = (c < 0 || depth + 1 > kMaxDepth) ? 0 : gk_mix_conn_sample(static_cast<uint32_t>(c), depth + 1);
    }
    const bool branch = inputs == 7 && outputs == 1 && tessel::audio::branch_stats_enabled();
    int32_t terms[7] = {}, gains[7] = {};
    for (uint32_t o = 0; o < outputs; ++o) {
        int64_t sum = 0;
        for (uint32_t i = 0; gain && i < inputs; ++i) {
            // Gains are stored as one run of inputs per output. With 7 inputs, input 3 of output 1
            // uses part 1 * 7 + 3 = 10. Parts beyond the knob's own count or the 256 bound
            // contribute nothing.
            const uint32_t part = o * inputs + i;
            if (part >= gain->knob_parts || part >= 256) continue;
            const int32_t g = q15(gain->knob_values[part]);
            // Widened to 64 bits before the product. A sample of 16000 with gain 16384 gives 8000;
            // the shift rounds down, so small negative products become -1 and not 0.
            const int64_t term = (int64_t{samples[i]} * g) >> 15;
            sum += term;
            if (branch) terms[i] = static_cast<int32_t>(term), gains[i] = g;
        }
        // Clamped only here, so inputs may exceed 16 bits on the way and cancel out: 30000 + 30000
        // - 40000 gives 20000. The amplitude is applied before the clamp for the same reason: a
        // sum of 60000 at 16384 gives 30000, not half of 32767.
        m.out[s][o] = (spec & 1) ? clamp16((sum * amplitude) >> 15) : clamp16(sum);
    }
    if (branch) tessel::audio::note_branch_frame(s, terms, gains);
}

const GuestItemRecord* knob_named(const GuestItemRecord& owner, const char* name) {
    return gk_mixnode_find_knob(tessel::audio::item_of_slot(slot_of(owner)), name);
}

float part_value(const GuestItemRecord* knob, uint32_t part, float fallback) {
    return knob && part < knob->knob_parts && part < 256 ? knob->knob_values[part] : fallback;
}

// Runs a patch on its simulated DSPP nodes: resolve addresses if the graph changed, write inputs
// and knobs into the data words, tick the nodes, then read the outputs back. The first node's data
// space serves both the writes and the reads.
void compute_patch_graph(GuestItemRecord& r, uint32_t s, PatchGraph& g, uint32_t depth) {
    auto& m = g_mix;
    const PatchTemplate& p = *g.patch;
    // Revision 0 means not resolved. When mix_rebuild_rule gives up it leaves built_rev at 0, so
    // the map is then resolved again on each frame until a build settles.
    if (g.output_map_revision == 0 || g.output_map_revision != m.built_rev) {
        g.output_count = 0;
        for (uint32_t i = 0; i < p.port_count && g.output_count < kOutputs; ++i) {
            const PatchPort& port = p.ports[i];
            if (port.kind != kPatchPortOutput) continue;
            for (uint32_t part = 0; part < port.parts && g.output_count < kOutputs; ++part) {
                // A part with no usable source still takes its place in the list, so that the
                // parts after it keep the index patch_output_index gives them.
                uint32_t address = DSPP_NO_ADDRESS;
                for (uint32_t c = 0; c < p.connection_count && c < kPatchConnections; ++c) {
                    const PatchConnection& pc = p.connections[c];
                    // A connection that names a destination block is wiring inside the patch; only
                    // one without such a name can feed the patch's own output port.
                    if (pc.dest_block[0] || pc.dest_part != part || !gk_audio_name_equal(pc.dest_port, port.name)) continue;
                    if (gk_patch_graph_source_address(&g, &p, pc.source_block, pc.source_port, pc.source_part, &address) != 0)
                        address = DSPP_NO_ADDRESS;
                    break;
                }
                g.output_addresses[g.output_count++] = address;
            }
        }
        const Item item = tessel::audio::item_of_slot(s);
        // External words are those fed from outside the patch. Their connection and knob are found
        // by name once per revision, which leaves only indexed access for each frame.
        for (uint32_t w = 0; w < g.word_count; ++w) {
            PatchWord& word = g.words[w];
            if (!word.external || word.port_index < 0) continue;
            const PatchPort& port = p.ports[word.port_index];
            if (port.kind == kPatchPortInput)
                word.input_connection = static_cast<int16_t>(gk_mix_find_input_conn(item, port.name, word.part));
            else if (port.kind == kPatchPortKnob)
                if (const GuestItemRecord* k = gk_mixnode_find_knob(item, port.name)) word.knob_slot = static_cast<int16_t>(slot_of(*k));
        }
        g.output_map_revision = m.built_rev;
    }
    if (g.node_count > 0 && g.nodes[0]) {
        // A divider of 0 counts as 1.
        const uint32_t divider = r.rate_divider ? r.rate_divider : 1;
        for (uint32_t w = 0; w < g.word_count; ++w) {
            const PatchWord& word = g.words[w];
            if (!word.external || word.port_index < 0) continue;
            const PatchPort& port = p.ports[word.port_index];
            if (word.part >= port.parts) continue;
            uint16_t value = 0;
            // An unconnected input is written as 0 explicitly, so the word does not keep a sample
            // from an earlier frame.
            if (port.kind == kPatchPortInput) {
                value = word.input_connection >= 0
                            ? static_cast<uint16_t>(gk_mix_conn_sample(static_cast<uint32_t>(word.input_connection), 0))
                            : 0;
            } else if (port.kind == kPatchPortKnob) {
                const GuestItemRecord* k = word.knob_slot >= 0 ? &g_gk.items[word.knob_slot] : nullptr;
                // The cached knob slot may have been freed or given to another instrument since it
                // was resolved; in that case the port's default is used.
                const bool owned = k && k->in_use && k->content_type == GK_CTYPE_KNOB && k->knob_instrument == tessel::audio::item_of_slot(s);
                float fallback;
                // The default is stored as the bit pattern of a float; memcpy reads it back
                // without breaking the aliasing rules.
                std::memcpy(&fallback, &port.default_bits, sizeof(fallback));
                value = gk_patch_graph_signal_raw(owned ? part_value(k, word.part, fallback) : fallback, port.signal_type, divider);
            } else {
                continue;
            }
            dspp_sim_poke_data(g.nodes[0], word.address, value);
        }
        // Ticks begin only after all external words are written, so each node sees this frame's
        // inputs. The nodes run in array order, and the outputs are read after the last one.
        for (uint32_t n = 0; n < g.node_count; ++n)
            if (g.nodes[n]) dspp_sim_tick(g.nodes[n]);
    }
    (void)depth;
    m.out_count[s] = static_cast<uint8_t>(g.output_count);
    for (uint32_t k = 0; k < g.output_count; ++k)
        m.out[s][k] = g.output_addresses[k] < DSPP_DATA_WORDS && g.nodes[0] ? word_of(g.nodes[0], g.output_addresses[k]) : 0;
}

// Identifies the filter by the shape of its ports and not by a template name: exactly these eight
// ports, in any order, each with the right kind and part count. Only "Input" may have either one
// or two parts.
bool is_filter_patch(const PatchTemplate& p) {
    struct Want {
        const char* name;
        uint8_t kind;
        uint32_t parts_a, parts_b;
    };
    static const Want wants[] = {{"Input", kPatchPortInput, 1, 2}, {"Output", kPatchPortOutput, 2, 2},
                                 {"Drift", kPatchPortOutput, 2, 2}, {"Alpha", kPatchPortKnob, 2, 2},
                                 {"Beta", kPatchPortKnob, 2, 2},    {"Feed", kPatchPortKnob, 2, 2},
                                 {"Delay", kPatchPortKnob, 2, 2},   {"DelayRate", kPatchPortKnob, 1, 1}};
    if (p.port_count != std::size(wants)) return false;
    for (const Want& w : wants) {
        bool found = false;
        for (uint32_t i = 0; i < p.port_count && !found; ++i) {
            const PatchPort& port = p.ports[i];
            found = gk_audio_name_equal(port.name, w.name) && port.kind == w.kind &&
                    (port.parts == w.parts_a || port.parts == w.parts_b);
        }
        if (!found) return false;
    }
    return true;
}

void compute_host_patch(GuestItemRecord& r, uint32_t s, const PatchTemplate& p, uint32_t depth) {
    auto& m = g_mix;
    const Item item = tessel::audio::item_of_slot(s);
    int16_t values[kOutputs] = {};
    uint32_t n = 0;
    // Walks output ports and their parts in the order patch_output_index counts them and stops at
    // eight values, so n ends as the output count.
    auto each_output = [&](auto&& carry) {
        for (uint32_t i = 0; i < p.port_count && n < kOutputs; ++i) {
            const PatchPort& port = p.ports[i];
            if (port.kind != kPatchPortOutput) continue;
            for (uint32_t part = 0; part < port.parts && n < kOutputs; ++part) values[n++] = carry(port, part);
        }
    };
    if (is_filter_patch(p)) {
        // Only part 0 of "Input" is read; it drives both channels, which differ only in their knob
        // values and history.
        const int32_t c0 = gk_mix_find_input_conn(item, "Input", 0);
        const int32_t x = (c0 < 0 || depth + 1 > kMaxDepth) ? 0 : gk_mix_conn_sample(static_cast<uint32_t>(c0), depth + 1);
        auto& f = m.filter[s];
        // Filter history is kept by slot. When the slot now holds another item, the history is
        // cleared so the new instrument does not start with the old one's tail.
        if (f.owner != item) f = tessel::audio::FilterState{{0, 0, 0}, 0, {0, 0}, item};
        // The oldest entry is read before the new sample overwrites it. With three entries used in
        // rotation, x3 is the input of three frames ago.
        const int32_t x3 = f.ring[f.index];
        f.ring[f.index] = static_cast<int16_t>(x);
        f.index = static_cast<uint8_t>((f.index + 1) % 3);
        const GuestItemRecord* alpha = knob_named(r, "Alpha");
        const GuestItemRecord* beta = knob_named(r, "Beta");
        const GuestItemRecord* feed = knob_named(r, "Feed");
        for (uint32_t c = 0; c < 2; ++c) {
            const int32_t a = alpha && c < alpha->knob_parts ? q15(alpha->knob_values[c]) : 0;
            const int32_t b = beta && c < beta->knob_parts ? q15(beta->knob_values[c]) : 0;
            // A missing "Feed" knob means full scale and missing "Alpha" or "Beta" mean 0, so
            // without knobs the input passes almost unchanged.
            const int32_t fe = feed && c < feed->knob_parts ? q15(feed->knob_values[c]) : 32767;
            // The three products are added in 64 bits and shifted once. Feed 0.5 with x = 1000,
            // Beta 0.25 with x3 = 400 and Alpha 0.5 with a last output of 200 give 500 + 100 + 100
            // = 700. The clamped result is what feeds back in the next frame.
            f.last[c] = clamp16((int64_t{fe} * x + int64_t{b} * x3 + int64_t{a} * f.last[c]) >> 15);
        }
        each_output([&](const PatchPort& port, uint32_t part) -> int16_t {
            return gk_audio_name_equal(port.name, "Output") && part < 2 ? f.last[part] : 0;
        });
    } else {
        each_output([&](const PatchPort& port, uint32_t part) -> int16_t {
            for (uint32_t c = 0; c < p.connection_count && c < kPatchConnections; ++c) {
                const PatchConnection& pc = p.connections[c];
                // Both block addresses must be 0, meaning that neither end lies in an inner block.
                // The first matching connection decides the part, even when its source turns out
                // to be unusable.
                if (pc.source_block_address != 0 || pc.dest_block_address != 0 || pc.dest_part != part ||
                    !gk_audio_name_equal(pc.dest_port, port.name))
                    continue;
                const PatchPort* in = nullptr;
                for (uint32_t i = 0; i < p.port_count && !in; ++i)
                    if (gk_audio_name_equal(p.ports[i].name, pc.source_port)) in = &p.ports[i];
                if (!in || in->kind != kPatchPortInput || pc.source_part >= in->parts || depth >= kMaxDepth) return 0;
                const int32_t k = gk_mix_find_input_conn(item, in->name, pc.source_part);
                return k < 0 ? int16_t{0} : gk_mix_conn_sample(static_cast<uint32_t>(k), depth + 1);
            }
            return 0;
        });
    }
    // The count is set only now, so a connection looping back to this node while its inputs are
    // fetched finds no outputs and reads 0.
    m.out_count[s] = static_cast<uint8_t>(n);
    std::copy(values, values + n, m.out[s]);
}

// Adds what the DSPP kernel has accumulated itself to the finished DAC pair, scaled by the
// kernel's amplitude, and empties the accumulator. The export addresses are cached and looked up
// again when the space or its export generation changes.
void fold_kernel_output(int32_t dac[2]) {
    auto& m = g_mix;
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    if (!space) return;
    const uint32_t generation = dspp_sim_space_export_generation(space);
    if (space != m.export_space || generation != m.export_generation) {
        m.export_space = space;
        m.export_generation = generation;
        if (dspp_sim_space_export_address(space, "gMixer", &m.head_gmixer) != 0) m.head_gmixer = DSPP_NO_ADDRESS;
        if (dspp_sim_space_export_address(space, "Amplitude", &m.head_amplitude) != 0) m.head_amplitude = DSPP_NO_ADDRESS;
    }
    // The two channels are neighboring words, so the second must lie within the data space as
    // well.
    if (m.head_gmixer == DSPP_NO_ADDRESS || m.head_gmixer + 1 >= DSPP_DATA_WORDS) return;
    int32_t amplitude = 32767;
    if (m.head_amplitude < DSPP_DATA_WORDS) {
        const int16_t a = static_cast<int16_t>(dspp_sim_space_peek_kernel_data(space, m.head_amplitude));
        // An amplitude word of 0 is taken as full scale, the same as a missing export.
        if (a != 0) amplitude = a;
    }
    for (uint32_t ch = 0; ch < 2; ++ch) {
        const int16_t acc = static_cast<int16_t>(dspp_sim_space_peek_kernel_data(space, m.head_gmixer + ch));
        if (acc == 0) continue;
        // An accumulator of 8000 at amplitude 16384 adds 4000. Clamping here keeps the later cast
        // to 16 bits lossless.
        dac[ch] = clamp16(dac[ch] + ((int32_t{acc} * amplitude) >> 15));
        // Cleared once consumed, or the same amount would be added again in the next frame.
        dspp_sim_space_poke_kernel_data(space, m.head_gmixer + ch, 0);
        uint32_t n = 0;
        if (gk_audio_start_diag_enabled() && admit_line(g_head_lines, 16, &n))
            std::fprintf(stderr, "[audio-head] n=%u ch=%u gMixer=%#x amp_addr=%#x acc=%d amp=%d\n", n, ch,
                         m.head_gmixer, m.head_amplitude, acc, amplitude);
    }
}

// Adds a line output's sample to its rate's accumulator, clamped.
void add_clamped(int32_t& acc, int32_t sample) { acc = clamp16(int64_t{acc} + sample); }

}  // namespace

namespace tessel::audio {

// The revision is read before the build and compared after it; if it moved meanwhile, the tables
// may mix old and new records and are built again. After the last failed attempt built_rev is 0,
// which matches no settled revision, so the next call starts over. A revision of 0 also leads to a
// build on each call.
void mix_rebuild_rule() {
    auto& m = g_mix;
    for (uint32_t attempt = 0; attempt < kMaxRebuilds; ++attempt) {
        const uint32_t rev = gk_mix_graph_rev.load();
        if (m.built_rev == rev && rev != 0) return;
        build();
        if (gk_mix_graph_rev.load() == rev) {
            m.built_rev = rev;
            return;
        }
    }
    m.built_rev = 0;
}

}  // namespace tessel::audio

extern "C" {

// Builds unconditionally and leaves built_rev alone, so it does not stand in for mix_rebuild_rule:
// the next tick still rebuilds if the revision differs.
void gk_mix_graph_build(void) { build(); }

// Returns the sample a connection carries this frame, computing its source first if that is a
// node. The source decides the way: node output, DSPP output word, or the sum of its voices.
// Missing or idle sources give 0.
int16_t gk_mix_conn_sample(uint32_t c, uint32_t depth) {
    auto& m = g_mix;
    if (c >= GK_INSTRUMENT_CONNECTIONS) return 0;
    const GkInstrumentConnection& k = g_gk.connections[c];
    if (!k.in_use) return 0;
    // Several readers of one connection share the value. The path counts below are therefore taken
    // once per connection and frame, not once per read.
    if (m.conn_serial[c] == m.serial) return m.conn_value[c];
    // Stamped with a value of 0 before the source is computed. A feedback loop that returns to
    // this connection reads that 0 and ends there instead of recursing further.
    m.conn_serial[c] = m.serial;
    m.conn_value[c] = 0;
    GuestItemRecord* src = gk_audio_item(k.source, GK_CTYPE_INSTRUMENT);
    if (src && !started(src)) note_voice_path(slot_of(*src), VoicePath::src_idle);
    if (!started(src) || k.source_part < 0) return 0;
    const uint32_t s = slot_of(*src);
    int16_t v = 0;
    if (m.kind[s] == 1 || m.kind[s] == 2) {
        note_voice_path(s, VoicePath::mixnode);
        gk_mixnode_compute(src, k.source, depth + 1);
        if (m.src_out[c] == kIndexUnknown)
            m.src_out[c] = static_cast<int16_t>(gk_mixnode_output_index(src, m.kind[s], k.source_port, k.source_part));
        // The bound is the count from this frame: a paused source has out_count 0 and so reads as
        // silence, whatever index was cached.
        if (m.src_out[c] >= 0 && m.src_out[c] < m.out_count[s]) v = m.out[s][m.src_out[c]];
    } else if (src->dspp_handle) {
        auto* sim = static_cast<const DsppSim*>(src->dspp_handle);
        // The lookup by name is kept for as long as the instrument has the same instance; a
        // different pointer forces a new one, even without a rebuild.
        if (m.src_sim[c] != sim) {
            m.src_sim[c] = sim;
            m.src_res[c] = gk_dsp_find_resource(sim, k.source_port);
        }
        const DsppResource* r = m.src_res[c];
        if (!r || r->kind != DSPP_KIND_OUTPUT || r->address == DSPP_NO_ADDRESS) {
            note_voice_path(s, VoicePath::name_miss);
        } else if (static_cast<uint32_t>(k.source_part) >= r->count) {
            note_voice_path(s, VoicePath::part_range);
        } else {
            note_voice_path(s, VoicePath::sim);
            v = word_of(sim, r->address + k.source_part);
        }
    } else if (src->voice_mask && k.source_part <= 1) {
        note_voice_path(s, VoicePath::tap);
        gk_voice_tap_fill(src);
        v = clamp16(m.tap[s][k.source_part]);
    } else {
        note_voice_path(s, src->voice_mask ? VoicePath::part_range : VoicePath::mask0);
    }
    m.conn_value[c] = v;
    return v;
}

// Computes a node at most once per frame and leaves its outputs in g_mix.out. Callers read them
// from there, bounded by out_count.
void gk_mixnode_compute(GuestItemRecord* r, Item item, uint32_t depth) {
    auto& m = g_mix;
    if (!r || !r->in_use || r->content_type != GK_CTYPE_INSTRUMENT) return;
    const uint32_t s = slot_of(*r);
    if (m.out_serial[s] == m.serial) return;
    // Stamped and zeroed before any input is fetched, so that a node reached again through a loop
    // returns at once and offers zeros.
    m.out_serial[s] = m.serial;
    std::fill(std::begin(m.out[s]), std::end(m.out[s]), int16_t{0});
    m.out_count[s] = 0;
    (void)item;
    // A node that is stopped, paused or too deep keeps the stamp with out_count 0, and so counts
    // as silent for the rest of the frame.
    if ((m.kind[s] != 1 && m.kind[s] != 2) || !r->voices_active || tessel::audio::instrument_paused(*r) || depth > kMaxDepth) return;
    if (m.kind[s] == 2) {
        compute_mixer(*r, s, depth);
    } else if (PatchGraph* g = gk_patch_graph_of(r); g && g->patch) {
        compute_patch_graph(*r, s, *g, depth);
    } else if (const PatchTemplate* p = patch_of(*r)) {
        compute_host_patch(*r, s, *p, depth);
    }
}

// Returns the first connection to the given port and part, or -1. It walks the chains made by
// build(), and checks each record again since it may have been released after the build.
int32_t gk_mix_find_input_conn(Item instrument, const char* name, uint32_t part) {
    const GuestItemRecord* r = gk_audio_item(instrument, GK_CTYPE_INSTRUMENT);
    if (!r) return -1;
    for (uint16_t c = g_mix.conn_head[slot_of(*r)]; c != kNone16; c = g_mix.conn_next[c]) {
        const GkInstrumentConnection& k = g_gk.connections[c];
        if (k.in_use && k.target_part == static_cast<int32_t>(part) && gk_audio_name_equal(k.target_port, name))
            return c;
    }
    return -1;
}

// Maps a port name and part to an index in the node's output row, or -1. For mixers the part is
// returned as it is, so the caller must compare it with out_count before using it.
int32_t gk_mixnode_output_index(const GuestItemRecord* r, uint32_t kind, const char* name, int32_t part) {
    if (!r || part < 0) return -1;
    if (kind == 2) return gk_audio_name_equal(name, "Output") ? part : -1;
    if (kind == 1) {
        const PatchTemplate* p = patch_of(*r);
        return p ? patch_output_index(*p, name, part) : -1;
    }
    return -1;
}

// Returns the first knob of that name still owned by the instrument, or null. It relies on the
// knob chains, which is why build() calls it only after linking them.
const GuestItemRecord* gk_mixnode_find_knob(Item instrument, const char* name) {
    const GuestItemRecord* r = gk_audio_item(instrument, GK_CTYPE_INSTRUMENT);
    if (!r) return nullptr;
    for (uint16_t k = g_mix.knob_head[slot_of(*r)]; k != kNone16; k = g_mix.knob_next[k]) {
        const GuestItemRecord& knob = g_gk.items[k];
        if (knob.in_use && knob.content_type == GK_CTYPE_KNOB && knob.knob_instrument == instrument &&
            gk_audio_name_equal(knob.name, name))
            return &knob;
    }
    return nullptr;
}

// Sums the voices an instrument plays into g_mix.tap, once per frame however many connections ask
// for it. r must not be null and must lie in the item table.
void gk_voice_tap_fill(GuestItemRecord* r) {
    auto& m = g_mix;
    const uint32_t s = slot_of(*r);
    // Counted before the stamp is checked, so the trace shows the requests and not just the sums
    // actually made.
    if (static_cast<int32_t>(s) == tessel::audio::voice_trace_slot()) tessel::audio::count_voice_tap_call();
    if (m.tap_serial[s] == m.serial) return;
    m.tap_serial[s] = m.serial;
    int32_t sums[2] = {0, 0};
    for (uint32_t v = 0; v < 32; ++v) {
        // A set mask bit is not enough: the voice must still belong to this instrument, or sound
        // of its present owner would be counted here too.
        if (!(r->voice_mask & (1u << v)) || !gk_voice_owned_sid(r, v)) continue;
        int16_t left = 0, right = 0;
        if (host_audio().voice_tap_frame(v, &left, &right)) sums[0] += left, sums[1] += right;
    }
    // Stored unclamped. Even 32 voices at full scale stay near one million, well within 32 bits,
    // and the readers clamp when they take a part.
    m.tap[s][0] = sums[0];
    m.tap[s][1] = sums[1];
}

// Produces one stereo frame: refresh the tables, compute the nodes, sum by output rate, combine
// the rates, then add the kernel's share. The result is left in g_mix.gmixer.
void gk_mixnode_tick_frame(void) {
    auto& m = g_mix;
    tessel::audio::mix_rebuild_rule();
    tessel::audio::advance_serial();
    const uint32_t frame = g_gk.audio.dspp_frame_counter;
    int32_t full[2] = {0, 0}, half[2] = {0, 0}, eighth[2] = {0, 0};
    bool any = false;
    // Nodes are computed even if no connection reads them, because mixers in with_out are summed
    // below without being pulled by a connection.
    for (uint32_t i = 0; i < m.inst_n; ++i) {
        GuestItemRecord& r = g_gk.items[m.inst[i]];
        if (!started(&r)) continue;
        if (m.kind[m.inst[i]] == 1 || m.kind[m.inst[i]] == 2) {
            gk_mixnode_compute(&r, tessel::audio::item_of_slot(m.inst[i]), 0);
            any = true;
        } else if (r.voice_mask || r.dspp_handle) {
            any = true;
        }
    }
    // Chooses the sum for an output's rate, or null when the frame is not one of its own: divider
    // 2 is due on even frames, divider 8 on multiples of 8. Any other divider counts as full rate.
    auto accumulator = [&](const GuestItemRecord& r) -> int32_t* {
        if (r.rate_divider == 2) return (frame % 2 == 0) ? half : nullptr;
        if (r.rate_divider == 8) return (frame % 8 == 0) ? eighth : nullptr;
        return full;
    };
    if (any) {
        for (uint32_t i = 0; i < m.lineout_n; ++i) {
            const LineOutFeed& f = m.lineout[i];
            const GkInstrumentConnection& k = g_gk.connections[f.connection];
            GuestItemRecord* src = gk_audio_item(k.source, GK_CTYPE_INSTRUMENT);
            const GuestItemRecord* dst = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
            const uint32_t s = src ? slot_of(*src) : GK_ITEM_RECORDS;
            // The DSPP kernel mixes a line output that runs as its own instance.
            if (!k.in_use || !started(src) || !dst || k.target_part < 0 || k.target_part > 1 ||
                (dst->dspp_handle && dst->voices_active)) {
                note_voice_path(s, VoicePath::feed_guard);
                continue;
            }
            int32_t* acc = accumulator(*dst);
            if (!acc) {
                note_voice_path(s, VoicePath::rate_not_due);
                continue;
            }
            int32_t sample = 0;
            if (m.kind[s] == 1 || m.kind[s] == 2) {
                gk_mixnode_compute(src, k.source, 0);
                // Refuses an unresolved index, and also a valid one when the node gave fewer
                // outputs this frame, as a paused node does.
                if (f.output_index == kNone16 || f.output_index >= m.out_count[s]) continue;
                note_voice_path(s, VoicePath::feed_other);
                sample = m.out[s][f.output_index];
            } else if (src->dspp_handle) {
                if (f.resource_address == DSPP_NO_ADDRESS || k.source_part < 0 ||
                    static_cast<uint32_t>(k.source_part) >= f.resource_parts)
                    continue;
                note_voice_path(s, VoicePath::feed_other);
                sample = word_of(static_cast<const DsppSim*>(src->dspp_handle), f.resource_address + k.source_part);
            } else if (src->voice_mask && k.source_part >= 0 && k.source_part <= 1) {
                note_voice_path(s, VoicePath::feed_tap);
                gk_voice_tap_fill(src);
                sample = clamp16(m.tap[s][k.source_part]);
            } else {
                note_voice_path(s, VoicePath::mask0);
                continue;
            }
            // Clamped after each addition, so the order of feeds matters once the sum saturates:
            // 30000 + 10000 stops at 32767, and a following -5000 gives 27767.
            add_clamped(acc[k.target_part], sample);
        }
        for (uint32_t i = 0; i < m.with_out_n; ++i) {
            const uint32_t s = m.with_out[i];
            GuestItemRecord& r = g_gk.items[s];
            if (!started(&r)) continue;
            int32_t* acc = accumulator(r);
            // The outputs were already computed in the first loop. A paused mixer is still started
            // but has out_count 0, so it is passed over here.
            if (!acc || m.out_count[s] == 0) continue;
            // Added without a clamp; the clamp on the final pair takes care of any excess.
            acc[0] += m.out[s][0];
            if (m.out_count[s] >= 2) acc[1] += m.out[s][1];
        }
    }
    int32_t dac[2];
    int32_t held[2] = {static_cast<int32_t>(g_gk.audio.half_rate_held_left),
                       static_cast<int32_t>(g_gk.audio.half_rate_held_right)};
    for (uint32_t ch = 0; ch < 2; ++ch) {
        int32_t half_part = held[ch];
        if (frame % 2 == 0) {
            // Smooths the half rate up to the full rate: an even frame plays the mean of the
            // previous and the new sample, the odd frame after it the new sample itself. With 1000
            // held and 2000 arriving, the output is 1500 and then 2000. Each half is shifted
            // before the addition.
            half_part = (held[ch] >> 1) + (half[ch] >> 1);
            held[ch] = half[ch];
        }
        dac[ch] = clamp16(int64_t{half_part} + full[ch] + eighth[ch]);
    }
    // The held samples are signed but stored in unsigned fields; the casts here and on reading
    // preserve negative values.
    g_gk.audio.half_rate_held_left = static_cast<uint32_t>(held[0]);
    g_gk.audio.half_rate_held_right = static_cast<uint32_t>(held[1]);
    tessel::audio::write_mixer_words();
    // Comes after the rates are combined, so the kernel's share bypasses the half-rate smoothing
    // and is not held over into the next frame.
    fold_kernel_output(dac);
    // Both channels have been clamped to 16 bits by now, so the casts lose nothing.
    m.gmixer[0] = static_cast<int16_t>(dac[0]);
    m.gmixer[1] = static_cast<int16_t>(dac[1]);
    uint32_t n = 0;
    static const bool mix_diag = tessel::env::flag("M2_AUDIO_MIX_DIAG");
    // Silent frames are tested for before admit_line, so they do not use up the limited number of
    // lines.
    if (mix_diag && (dac[0] || dac[1]) && admit_line(g_mix_lines, 8, &n))
        std::fprintf(stderr, "[audio-mix] n=%u gmixer=[%d %d]\n", n, dac[0], dac[1]);
    // Called last, so that the traced line covers all the paths counted in this frame along with
    // the final output.
    tessel::audio::voice_frame_end(m.gmixer[0], m.gmixer[1]);
}

}  // extern "C"
