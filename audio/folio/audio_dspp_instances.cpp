// DSPP instances of DSP instruments: the one shared simulation space, the
// template files (found only through the catalog), instance creation with
// resource initialisation and knob replay, destruction, resource and FIFO
// look-up, the conversion of values into DSPP data words, and knob writes.
// Every call here runs under the audio-graph lock: the simulator has none.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio/folio/audio_catalog.h"
#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_instances.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_mixer_graph.h"
#include "audio/folio/audio_patch.h"
#include "base/env_switch.h"
#include "kernel/os/gk_tags.h"

namespace {

using tessel::audio::admit_line;

// kFail covers every failure that is not tied to kernel imports. gk_dsp_sim_create_for passes
// these codes on to its caller, so the two values must stay distinct and nonzero: zero is the
// success result.
constexpr int32_t kFail = -1;
constexpr int32_t kImportFail = -2;

// One counter per kind of diagnostic line. Each is handed to admit_line with its own cap, so a
// flood of knob lines does not use up the quota for read failures.
std::atomic<uint32_t> g_read_fail_lines{0};
std::atomic<uint32_t> g_parse_fail_lines{0};
std::atomic<uint32_t> g_import_fail_lines{0};
std::atomic<uint32_t> g_alloc_lines{0};
std::atomic<uint32_t> g_knob_lines{0};
std::atomic<uint32_t> g_knobtype_lines{0};

// Stops at the first resource that carries the imported flag. The loop is bounded by the table
// size as well as by the template's own count, so an oversized count cannot lead it past the
// array.
bool imports_kernel(const DsppTemplate& t) {
    for (uint32_t i = 0; i < t.resource_count && i < DSPP_MAX_RESOURCES; ++i)
        if (t.resources[i].flags & DSPP_RES_IMPORTED) return true;
    return false;
}

// Tests only that the pointer lies inside the item pool. Whether the record is in use or has the
// right content type is left to the caller.
bool guarded(GuestItemRecord* r) { return r && r >= g_gk.items && r < g_gk.items + GK_ITEM_RECORDS; }

// Single-precision truncation toward zero, clamped to lo..hi; scaled values
// at or beyond +-2^31 give the bound on their side.
int32_t clamp_word(float x, int32_t lo, int32_t hi) {
    // Converting a NaN or an out-of-range float to int32_t is undefined in C++, so these three
    // tests have to come before the cast. NaN goes first because it compares false with everything
    // and would slip past the other two. For example, 1.0 scaled to 32768 passes them, truncates
    // to 32768 and is then cut to 32767 with signed bounds.
    if (std::isnan(x)) return 0;
    if (x <= -2147483648.0f) return lo;
    if (x >= 2147483648.0f) return hi;
    const int32_t t = static_cast<int32_t>(x);
    return t < lo ? lo : t > hi ? hi : t;
}

void print_alloc(const char* name, const DsppSim* sim, DsppSimSpace* space) {
    uint32_t n = 0;
    // The switch is tested before admit_line, so runs with diagnostics off do not touch the
    // counter.
    if (!gk_audio_start_diag_enabled() || !admit_line(g_alloc_lines, 64, &n)) return;
    uint32_t mixer = DSPP_NO_ADDRESS, amplitude = DSPP_NO_ADDRESS;
    if (dspp_sim_space_export_address(space, "gMixer", &mixer) != 0) mixer = DSPP_NO_ADDRESS;
    if (dspp_sim_space_export_address(space, "Amplitude", &amplitude) != 0) amplitude = DSPP_NO_ADDRESS;
    std::fprintf(stderr, "[audio-alloc] n=%u tpl=%s head_gMixer=%#x head_Amplitude=%#x:", n, name, mixer, amplitude);
    const DsppTemplate* t = dspp_sim_resources(sim);
    for (uint32_t i = 0; t && i < t->resource_count && i < DSPP_MAX_RESOURCES; ++i) {
        const DsppResource& r = t->resources[i];
        const bool listed = r.kind == DSPP_KIND_KNOB || r.kind == DSPP_KIND_DATA || r.kind == DSPP_KIND_OUTPUT ||
                            r.kind == DSPP_KIND_REGISTER_BLOCK;
        // Resources without an assigned address are left out. The rest print as
        // name=address+count.
        if (listed && r.address != DSPP_NO_ADDRESS) std::fprintf(stderr, " %s=%#x+%u", r.name, r.address, r.count);
    }
    std::fprintf(stderr, "\n");
}

// Writes every set knob part of the instrument into its new instance; of two
// knobs of one name the later set serial wins.
void replay_knobs(GuestItemRecord& inst, Item item) {
    // Goes through gk_dsp_poke_knob, so a replayed value gets the same signal-type and
    // rate-divider conversion as a live write. The new instance must therefore already be in
    // inst.dspp_handle. The cost is quadratic in the item pool, which is acceptable once per
    // creation but not per frame.
    for (uint32_t s = 0; s < GK_ITEM_RECORDS; ++s) {
        GuestItemRecord& k = g_gk.items[s];
        if (!k.in_use || k.content_type != GK_CTYPE_KNOB || k.knob_instrument != item) continue;
        const tessel::audio::ItemState* ks = tessel::audio::find_item_state(k);
        for (uint32_t part = 0; part < k.knob_parts && part < 256; ++part) {
            if (!k.knob_set[part]) continue;
            // A knob without item state counts as serial 0, so a same-named knob with a positive
            // serial beats it. On equal serials neither is superseded: both are written in slot
            // order and the higher slot stays.
            const uint64_t serial = ks ? ks->knob_serials[part] : 0;
            bool superseded = false;
            for (uint32_t o = 0; o < GK_ITEM_RECORDS && !superseded; ++o) {
                const GuestItemRecord& other = g_gk.items[o];
                if (o == s || !other.in_use || other.content_type != GK_CTYPE_KNOB || other.knob_instrument != item ||
                    part >= other.knob_parts || !other.knob_set[part] || !gk_audio_name_equal(other.name, k.name))
                    continue;
                const tessel::audio::ItemState* os = tessel::audio::find_item_state(other);
                superseded = os && os->knob_serials[part] > serial;
            }
            if (!superseded) gk_dsp_poke_knob(&inst, item, k.name, part, k.knob_values[part]);
        }
    }
}

}  // namespace

namespace tessel::audio {

// Reads, parses and instantiates one catalog template, and on success hands the caller a
// simulation that the caller must destroy. The result code is preset to failure, so an early
// return needs to set it only when the reason is an import. No knob values are applied here, as
// the function knows nothing of the instrument.
DsppSim* make_catalog_instance(const char* template_name, bool require_kernel, int32_t* rc) {
    *rc = kFail;
    const int32_t row = catalog_match(template_name);
    if (row < 0) return nullptr;  // only catalog templates have files to read
    const char* file = catalog_template(static_cast<uint32_t>(row)).file_name;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    uint32_t n = 0;
    if (gk_read_dsp_template_file(file, &bytes, &size) != 0) {
        if (gk_audio_start_diag_enabled() && admit_line(g_read_fail_lines, 32, &n))
            std::fprintf(stderr, "[audio-dspp] read failed: %s\n", file);
        return nullptr;
    }
    auto tmpl = std::make_unique<DsppTemplate>();
    const int parsed = dspp_load_template(bytes, size, tmpl.get());
    // Freed before the parse result is looked at, so success and failure both release the file
    // buffer.
    std::free(bytes);
    if (parsed != 0) {
        if (gk_audio_start_diag_enabled() && admit_line(g_parse_fail_lines, 32, &n))
            std::fprintf(stderr, "[audio-dspp] parse failed: %s rc=%d\n", file, parsed);
        return nullptr;
    }
    // A template with imports refers to addresses owned by the kernel part of the space, so the
    // kernel has to be in place before the instance is created.
    const bool imports = imports_kernel(*tmpl);
    DsppSimSpace* space = gk_audio_shared_space();
    if (imports && (!space || dspp_sim_space_ensure_kernel(space) != 0)) {
        if (gk_audio_start_diag_enabled() && admit_line(g_import_fail_lines, 32, &n))
            std::fprintf(stderr, "[audio-dspp] template=%s import unresolvable -> EXTERNALREF\n", file);
        *rc = kImportFail;
        return nullptr;
    }
    // An import problem has already returned above. What remains is a missing space, or a caller
    // that wants the kernel even for a template without imports, and both report the general
    // failure.
    if (!space || (require_kernel && dspp_sim_space_ensure_kernel(space) != 0)) return nullptr;
    DsppSim* sim = dspp_sim_create_in_space(tmpl.get(), space);
    // When creation itself fails, the import code is used only if the template imports and the
    // caller did not insist on the kernel. gk_dsp_sim_create_for passes true for require_kernel,
    // so it sees the general code here.
    if (!sim) {
        *rc = imports && !require_kernel ? kImportFail : kFail;
        return nullptr;
    }
    // Mask 1 selects the resources and init blocks whose flags contain bit 0. This must run before
    // the knob replay in gk_dsp_sim_create_for, or the defaults would overwrite the replayed
    // values.
    gk_dsp_sim_initialize_resources(sim, 1);
    print_alloc(file, sim, space);
    *rc = 0;
    return sim;
}

}  // namespace tessel::audio

extern "C" {

// Creates the space on first use. The pointer is stored only after the folio interrupts are set
// up, and a failed creation stores nothing, so the next call tries again.
DsppSimSpace* gk_audio_shared_space(void) {
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    if (!space) {
        space = dspp_sim_space_create();
        if (!space) return nullptr;
        dspp_sim_space_init_folio_interrupts(space);
        g_gk.audio.dspp_shared_space = space;
    }
    return space;
}

void gk_audio_destroy_shared_space(void) {
    m2_guest_audio_graph_lock();
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    // Cleared under the lock before the teardown, so a later gk_audio_shared_space call builds a
    // fresh space instead of returning the old one. The word blocks and the pump marks are reset
    // along with it because they describe the old space.
    g_gk.audio.dspp_shared_space = nullptr;
    tessel::audio::reset_word_blocks();
    tessel::audio::reset_pump();
    dspp_sim_space_destroy(space);
    m2_guest_audio_graph_unlock();
}

int32_t gk_read_dsp_template_file(const char* file_name, uint8_t** out_bytes, size_t* out_size) {
    return dspp_read_disc_template(file_name, out_bytes, out_size) == 0 ? 0 : -1;
}

// Accepts only an instrument record inside the pool whose template has a name and is neither a
// patch nor a mixer. Returns 0, or the code from make_catalog_instance, and leaves dspp_handle
// untouched on failure.
int32_t gk_dsp_sim_create_for(GuestItemRecord* instrument, Item item) {
    if (!guarded(instrument) || instrument->content_type != GK_CTYPE_INSTRUMENT) return kFail;
    const GuestItemRecord* t = gk_audio_item(instrument->template_item, GK_CTYPE_TEMPLATE);
    if (!t || t->name[0] == '\0' || t->patch_number != 0 || t->mixer_spec != 0) return kFail;
    m2_guest_audio_graph_lock();
    // One byte longer than the name field and zero-filled, so the copy is terminated even when the
    // field has no terminator of its own.
    char name[GK_NAME_MAX + 1] = {};
    std::memcpy(name, t->name, GK_NAME_MAX);
    int32_t rc = kFail;
    DsppSim* sim = tessel::audio::make_catalog_instance(name, true, &rc);
    if (sim) {
        // Stored before the replay because gk_dsp_poke_knob finds the simulation through this
        // handle. With a null handle it would write nothing.
        instrument->dspp_handle = sim;
        replay_knobs(*instrument, item);
    }
    m2_guest_audio_graph_unlock();
    return sim ? 0 : rc;
}

// Works in two passes whose order matters: first the default value goes into every word of a
// matching resource, then the init blocks overwrite the leading words with their own values. Only
// entries sharing a bit with mask take part.
void gk_dsp_sim_initialize_resources(DsppSim* sim, uint32_t mask) {
    const DsppTemplate* t = dspp_sim_resources(sim);
    if (!t) return;
    const uint32_t count = std::min<uint32_t>(t->resource_count, DSPP_MAX_RESOURCES);
    for (uint32_t i = 0; i < count; ++i) {
        const DsppResource& r = t->resources[i];
        const bool valued = r.kind == DSPP_KIND_KNOB || r.kind == DSPP_KIND_DATA || r.kind == DSPP_KIND_OUTPUT;
        if (!(r.flags & mask) || !valued || r.address == DSPP_NO_ADDRESS || r.count < 1) continue;
        // Never past data memory, whatever count the resource claims.
        if (r.address >= DSPP_DATA_WORDS) continue;
        // The subtraction cannot wrap, since the address was just checked to be below
        // DSPP_DATA_WORDS. A resource two words before the end that claims ten words gets two.
        const uint32_t words = std::min<uint32_t>(r.count, DSPP_DATA_WORDS - r.address);
        for (uint32_t p = 0; p < words; ++p)
            dspp_sim_poke_data(sim, r.address + p, static_cast<uint16_t>(r.default_value));
    }
    const uint32_t inits = std::min<uint32_t>(t->init_count, DSPP_MAX_INIT_BLOCKS);
    for (uint32_t b = 0; b < inits; ++b) {
        const DsppInitBlock& e = t->inits[b];
        // An init block names its resource by index, so an index outside the table is skipped
        // rather than followed.
        if (!(e.phase_flags & mask) || e.resource >= count) continue;
        const DsppResource& r = t->resources[e.resource];
        if (r.address == DSPP_NO_ADDRESS || r.count < 1) continue;
        // The smallest of three limits wins: the block's count, the resource's size and the
        // capacity of the values array. A block of 5 values for a resource of 3 words writes 3.
        uint32_t n = e.count < r.count ? e.count : r.count;
        n = std::min<uint32_t>(n, DSPP_MAX_INIT_VALUES);
        for (uint32_t v = 0; v < n; ++v) dspp_sim_poke_data(sim, r.address + v, static_cast<uint16_t>(e.values[v]));
    }
}

// Releases whichever of patch graph and single simulation the record holds. Delay attachments are
// stopped while the graph or simulation still exists. Both pointers are cleared afterwards, so a
// second call frees nothing.
void gk_dsp_sim_destroy_for(GuestItemRecord* record) {
    if (!record) return;
    m2_guest_audio_graph_lock();
    tessel::audio::ItemState* st =
        record->audio_state ? static_cast<tessel::audio::ItemState*>(record->audio_state) : nullptr;
    if (st && st->patch_graph) {
        if (record->content_type == GK_CTYPE_INSTRUMENT) gk_stop_delay_attachments(record);
        tessel::audio::free_patch_graph(st->patch_graph);
        st->patch_graph = nullptr;
    }
    if (record->dspp_handle) {
        if (record->content_type == GK_CTYPE_INSTRUMENT) gk_stop_delay_attachments(record);
        dspp_sim_destroy(static_cast<DsppSim*>(record->dspp_handle));
        record->dspp_handle = nullptr;
    }
    m2_guest_audio_graph_unlock();
}

// On duplicate names the first resource in table order wins. The result points into the
// simulation's own resource table, so it must not be kept after the simulation is destroyed.
const DsppResource* gk_dsp_find_resource(const DsppSim* sim, const char* name) {
    const DsppTemplate* t = dspp_sim_resources(sim);
    if (!t || !name) return nullptr;
    for (uint32_t i = 0; i < t->resource_count && i < DSPP_MAX_RESOURCES; ++i)
        if (gk_audio_name_equal(t->resources[i].name, name)) return &t->resources[i];
    return nullptr;
}

void* gk_any_started_dsp_sim(void) {
    for (const GuestItemRecord& r : g_gk.items) {
        // The first started instrument decides the result. If it has neither a simulation nor a
        // filled graph node, the answer is null and later instruments are not looked at.
        if (!r.in_use || r.content_type != GK_CTYPE_INSTRUMENT || !r.voices_active) continue;
        if (r.dspp_handle) return r.dspp_handle;
        if (const PatchGraph* g = gk_patch_graph_of(&r))
            for (uint32_t i = 0; i < g->node_count; ++i)
                if (g->nodes[i]) return g->nodes[i];
        return nullptr;
    }
    return nullptr;
}

// Both outputs are zeroed first, so they hold defined values on failure too. An unknown name gives
// a port error, while a name that exists but is not a FIFO gives a link error.
uint32_t gk_resolve_fifo_channel(const DsppSim* sim, const char* name, uint32_t* out_channel,
                                 uint32_t* out_is_output) {
    *out_channel = 0;
    *out_is_output = 0;
    const DsppTemplate* t = sim ? dspp_sim_resources(sim) : nullptr;
    if (!t) return GK_AUDIO_BAD_ITEM;
    const DsppResource* found = nullptr;
    if (!name) {
        uint32_t fifos = 0;
        for (uint32_t i = 0; i < t->resource_count && i < DSPP_MAX_RESOURCES; ++i) {
            const DsppResource& r = t->resources[i];
            if (r.kind == DSPP_KIND_FIFO_IN || r.kind == DSPP_KIND_FIFO_OUT) found = &r, ++fifos;
        }
        // Without a name the choice has to be unambiguous: zero FIFOs or two and more are both
        // refused.
        if (fifos != 1) return GK_AUDIO_BAD_PORT;
    } else {
        found = gk_dsp_find_resource(sim, name);
        if (!found) return GK_AUDIO_BAD_PORT;
        if (found->kind != DSPP_KIND_FIFO_IN && found->kind != DSPP_KIND_FIFO_OUT) return GK_AUDIO_BAD_LINK;
    }
    // For a FIFO resource the address is the channel number, hence the check against the channel
    // count rather than the data memory size.
    if (found->address >= DSPP_CHANNELS) return GK_AUDIO_BAD_PORT;
    *out_channel = found->address;
    *out_is_output = found->kind == DSPP_KIND_FIFO_OUT ? 1 : 0;
    return 0;
}

// Maps a value to the 16-bit word the DSP code reads. Type 2 with 440 and multiplier 1 gives 440 *
// 2 / 44100 * 32768 = 653.9, truncated to 653. Type 0 turns 1.0 into 32767, while unsigned type 1
// keeps 32768. In type 5 the two factors cancel, so 100.0 gives 100.
uint16_t gk_patch_graph_signal_raw(float value, uint32_t signal_type, uint32_t multiplier) {
    // Callers pass the instrument's rate divider. An instance that runs on every second frame
    // needs twice the step per run to keep its frequency, so types 2, 3 and 4 scale with it. Zero
    // is treated as 1.
    const float m = static_cast<float>(multiplier == 0 ? 1 : multiplier);
    int32_t word = 0;
    switch (signal_type) {
    case 0: word = clamp_word(value * 32768.0f, -32768, 32767); break;
    case 1: word = clamp_word(value * 32768.0f, 0, 65535); break;
    case 2: word = clamp_word(value * (2.0f * m) / 44100.0f * 32768.0f, -32768, 32767); break;
    case 3: word = clamp_word(value * (512.0f * m) / 44100.0f * 32768.0f, -32768, 32767); break;
    case 4: word = clamp_word(value * m / 44100.0f * 32768.0f, 0, 65535); break;
    case 5: word = clamp_word(value * 3.0517578e-5f * 32768.0f, -32768, 32767); break;
    default: word = 0; break;
    }
    return static_cast<uint16_t>(word);
}

void gk_dsp_poke_knob(GuestItemRecord* instrument, Item item, const char* knob, uint32_t part, float value) {
    if (!instrument || !knob) return;
    if (auto* sim = static_cast<DsppSim*>(instrument->dspp_handle)) {
        const DsppResource* r = gk_dsp_find_resource(sim, knob);
        // A name that is missing, not a knob, unplaced or has too few parts is logged with the
        // marker 0x7FFFFFFF in place of a raw word, and data memory stays as it was.
        if (!r || r->kind != DSPP_KIND_KNOB || r->address == DSPP_NO_ADDRESS || part >= r->count) {
            gk_log_dspp_knob(item, knob, part, value, 0x7FFFFFFF);
            return;
        }
        // The marker survives for signal types above 5, which have no conversion and are not
        // written.
        int32_t raw = 0x7FFFFFFF;
        if (r->signal_type <= 5) {
            const uint32_t divider = instrument->rate_divider ? instrument->rate_divider : 1;
            const uint16_t word = gk_patch_graph_signal_raw(value, r->signal_type, divider);
            dspp_sim_poke_data(sim, r->address + part, word);
            const bool is_unsigned = r->signal_type == 1 || r->signal_type == 4;
            // Only the logged number depends on the sign. The word 0xFFFF shows as 65535 for types
            // 1 and 4 and as -1 for the others.
            raw = is_unsigned ? static_cast<int32_t>(word) : static_cast<int16_t>(word);
            static const bool knobtype = tessel::env::flag("M2_KNOBTYPE_DIAG");
            uint32_t n = 0;
            if (r->signal_type > 1 && knobtype && admit_line(g_knobtype_lines, 64, &n))
                std::fprintf(stderr, "[knobtype] n=%u inst=%#x %s[%d] type=%u f=%g raw=%d\n", n, item, knob,
                             static_cast<int>(part), r->signal_type, static_cast<double>(value), raw);
        }
        gk_log_dspp_knob(item, knob, part, value, raw);
        return;
    }
    // Without a single simulation there is no word to write here. For patches and mixers the value
    // is just logged, scaled as a signed fraction, so 0.5 prints as 16384.
    const GuestItemRecord* t = gk_audio_item(instrument->template_item, GK_CTYPE_TEMPLATE);
    if (t && (t->patch_number != 0 || t->mixer_spec != 0))
        gk_log_dspp_knob(item, knob, part, value, clamp_word(value * 32768.0f, -32768, 32767));
}

void gk_log_dspp_knob(Item instrument, const char* knob, uint32_t part, float value, int32_t raw) {
    uint32_t n = 0;
    if (!gk_audio_start_diag_enabled() || !admit_line(g_knob_lines, tessel::audio::dspp_line_cap(), &n)) return;
    std::fprintf(stderr, "[audio-dspp] knob n=%u inst=%#x %s[%d] f=%g raw=%d\n", n, instrument, knob ? knob : "",
                 static_cast<int>(part), static_cast<double>(value), raw);
}

}  // extern "C"
