// What every audio handler shares: the runtime-ready and handle checks,
// case-insensitive audio names, template labels, the port lookup by name,
// the folio's per-record state, and the three item-information calls
// (GetAudioResourceInfo, GetAudioItemInfo, SetAudioItemInfo).
#include <bit>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/dspp/dspp.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_samples.h"
#include "kernel/os/gk_tags.h"
#include "base/env_switch.h"
#include "runtime/guest_memory.h"

namespace tessel::audio {
namespace {

// Keeps folio state for item records in a table parallel to the kernel's, and builds the sample
// queries and edits on it. item_state binds a record to the entry of its own slot, while
// find_item_state only reads that binding, so the sample getters answer zero without creating
// anything. SetAudioItemInfo gathers its tag list in local copies and touches the record only once
// the list is accepted; GetAudioItemInfo answers pair by pair inside the guest's list. Destroying
// the state releases host resources first and drops the binding last.
ItemState g_item_states[GK_ITEM_RECORDS];

uint32_t slot_of(const GuestItemRecord& record) { return static_cast<uint32_t>(&record - g_gk.items); }

// Guards destruction: a record outside the kernel's table has no slot index, so it has no entry
// here either.
bool in_table(const GuestItemRecord& record) {
    return &record >= g_gk.items && &record < g_gk.items + GK_ITEM_RECORDS;
}

}  // namespace

// The entry is cleared when it is bound, not when it is released, so whatever a slot's previous
// record left behind is gone before the new one sees it. The reference stays valid because the
// table is static.
ItemState& item_state(GuestItemRecord& record) {
    if (!record.audio_state) {
        ItemState& s = g_item_states[slot_of(record)];
        s = ItemState{};
        record.audio_state = &s;
    }
    return *static_cast<ItemState*>(record.audio_state);
}

const ItemState* find_item_state(const GuestItemRecord& record) {
    return static_cast<const ItemState*>(record.audio_state);
}

}  // namespace tessel::audio

namespace {

using tessel::audio::find_item_state;
using tessel::audio::item_state;

// Bounds the walk over a guest list. The terminating zero tag must be among the first 64 entries,
// so a list holds at most 63 real pairs.
constexpr uint32_t kMaxInfoPairs = 64;
constexpr uint32_t kItemDiagCalls = 64;
constexpr uint32_t kItemDiagPairs = 8;

std::atomic<uint32_t> g_item_diag_calls{0};

uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}
// Types GetAudioItemInfo accepts at all. Only samples have values to report; the others succeed
// with an empty list and are unsupported otherwise.
bool info_type(uint32_t ctype) {
    return ctype == GK_CTYPE_INSTRUMENT || ctype == GK_CTYPE_KNOB || ctype == GK_CTYPE_SAMPLE ||
           ctype == GK_CTYPE_ENVELOPE || ctype == GK_CTYPE_ATTACHMENT;
}

// The value GetAudioItemInfo answers for a sample tag; false for other tags.
bool sample_info(const GuestItemRecord& s, uint32_t tag, uint32_t* out) {
    switch (tag) {
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, and 4 bits give 1.
    case 22: *out = (s.bits_per_sample + 7) / 8; return true;
    case 23: *out = s.channels; return true;
    case 27: case 28: case 29: case 30: *out = s.note_velocity[tag - 27]; return true;
    case 31: case 32: case 33: case 34: *out = s.loop_words[tag - 31]; return true;
    case 35: *out = s.sample_size; return true;
    case 36: *out = s.sample_address; return true;
    case 47: *out = s.compression_ratio; return true;
    case 48: *out = gk_sample_compression_type(&s); return true;
    case 49: *out = s.bits_per_sample; return true;
    // Values travel as 32-bit words, so the rate is passed as its float bit pattern, not converted
    // to an integer.
    case 79: *out = f32_bits(s.sample_rate); return true;
    default: return false;
    }
}

void print_item_list(PPCContext* c, Item item, uint32_t list) {
    // The count goes up even for calls that are not printed. Relaxed order is enough because the
    // number only labels and limits lines and publishes no other data.
    const uint32_t n = g_item_diag_calls.fetch_add(1, std::memory_order_relaxed);
    if (n >= kItemDiagCalls) return;
    std::fprintf(stderr, "[audio-item] n=%u item=%#x taglist=%#x tags=", n, item, list);
    if (list == 0) {
        std::fprintf(stderr, " NULL\n");
        return;
    }
    for (uint32_t i = 0; i < kItemDiagPairs; ++i) {
        // Computed in 64 bits so that a list address near the top of the 32-bit range fails the
        // bound below instead of wrapping to low memory.
        const uint64_t at = uint64_t{list} + 8ull * i;
        if (at + 8 > RECOMP_GUEST_MEM) {
            std::fprintf(stderr, i == 0 ? " OOB\n" : " OOB");
            if (i == 0) return;
            break;
        }
        const uint32_t tag = rd32(c, static_cast<uint32_t>(at));
        if (tag == 0) break;
        std::fprintf(stderr, " (%#x,%#x)", tag, rd32(c, static_cast<uint32_t>(at + 4)));
    }
    std::fprintf(stderr, "\n");
}

// The fields SetAudioItemInfo may change on an ordinary sample.
struct SampleFields {
    uint32_t address, bytes, channels, bits, ratio, compression;
    uint32_t loops[4];
    uint8_t limits[4];
    float rate;
};

// Starts from the record's present values, so a tag missing from the list leaves its field as it
// was.
SampleFields fields_of(const GuestItemRecord& s) {
    SampleFields f{s.sample_address, s.sample_size, s.channels, s.bits_per_sample, s.compression_ratio,
                   gk_sample_compression_type(&s), {}, {}, s.sample_rate};
    std::memcpy(f.loops, s.loop_words, sizeof(f.loops));
    std::memcpy(f.limits, s.note_velocity, sizeof(f.limits));
    return f;
}

// One pair of SetAudioItemInfo on an ordinary sample: 0, or the result code.
uint32_t apply_info_pair(SampleFields& f, uint32_t tag, uint32_t v) {
    switch (tag) {
    case 22:
        // Tag 22 counts bytes and tag 49 counts bits, yet both set the same field: 2 here means 16
        // bits. When a list has both, the later pair wins.
        if (v != 1 && v != 2) return GK_AUDIO_OUT_OF_RANGE;
        f.bits = 8 * v;
        return 0;
    case 23:
        if (v < 1 || v > 255) return GK_AUDIO_OUT_OF_RANGE;
        f.channels = v;
        return 0;
    // Clamps before narrowing to a byte: 300 becomes 127, where a bare cast would give 44.
    case 27: case 28: case 29: case 30: f.limits[tag - 27] = static_cast<uint8_t>(v > 127 ? 127 : v); return 0;
    case 31: case 32: case 33: case 34: f.loops[tag - 31] = v; return 0;
    case 35: f.bytes = v; return 0;
    case 36: f.address = v; return 0;
    case 47:
        if (v < 1 || v > 255) return GK_AUDIO_OUT_OF_RANGE;
        f.ratio = v;
        return 0;
    case 48: f.compression = v; return 0;
    case 49:
        if (v < 1 || v > 16) return GK_AUDIO_OUT_OF_RANGE;
        f.bits = v;
        return 0;
    // Accepted without effect, so a list containing this tag does not fail as one with an unknown
    // tag would.
    case 65: return 0;
    case 79: {
        const float rate = std::bit_cast<float>(v);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(rate >= 10.0f && rate <= 1000000.0f)) return GK_AUDIO_OUT_OF_RANGE;
        f.rate = rate;
        return 0;
    }
    default: return GK_AUDIO_BAD_TAG;
    }
}

// Applies the pairs to a copy and commits after the last check, so a bad tag, value or address
// leaves the record unchanged, even if earlier pairs were good.
uint32_t set_ordinary_sample(PPCContext* c, GuestItemRecord& s, uint32_t list) {
    SampleFields f = fields_of(s);
    bool ended = false;
    for (uint32_t i = 0; i < kMaxInfoPairs && !ended; ++i) {
        const uint32_t at = list + 8 * i;
        // The highest address allowed puts the end of the pair at exactly 0x10000000, so the tag
        // and its value can both be read.
        if (at > 0x0FFFFFF8u || at < list) return GK_AUDIO_BAD_ADDRESS;
        const uint32_t tag = rd32(c, at);
        if (tag == 0) {
            ended = true;
            break;
        }
        const uint32_t rc = apply_info_pair(f, tag, rd32(c, at + 4));
        if (rc != 0) return rc;
    }
    if (!ended) return GK_AUDIO_BAD_TAG;
    // Address and size are checked together only after the loop, since the list may give them in
    // either order. An empty sample may have address 0. The sum is taken in 64 bits because a huge
    // size would wrap a 32-bit one and pass.
    if (f.address > 0x0FFFFFFFu || (f.bytes != 0 && f.address == 0) || uint64_t{f.address} + f.bytes > RECOMP_GUEST_MEM)
        return GK_AUDIO_BAD_ADDRESS;
    s.sample_address = f.address;
    s.sample_size = f.bytes;
    s.channels = f.channels;
    s.bits_per_sample = f.bits;
    s.compression_ratio = f.ratio;
    s.sample_rate = f.rate;
    std::memcpy(s.loop_words, f.loops, sizeof(f.loops));
    std::memcpy(s.note_velocity, f.limits, sizeof(f.limits));
    tessel::audio::SampleState& st = item_state(s).sample;
    st.compression_type = f.compression;
    // A placeholder's bytes arrive by streaming, so nothing is uploaded from guest memory; the new
    // field values are kept all the same.
    if (st.placeholder) return 0;
    // Any accepted list uploads the bytes again, even one that changed only a note limit. The id
    // stays 0, meaning no host data, when the sample is empty or has other than one or two
    // channels.
    uint32_t id = 0;
    if (f.address != 0 && f.channels >= 1 && f.channels <= 2 && f.bytes != 0 && c->mem)
        id = gk_upload_sample_bytes(c, f.address, f.bytes, f.channels, f.compression, f.ratio, f.bits, nullptr);
    tessel::audio::replace_host_sample(s, id);
    return 0;
}

// Delay lines accept only the two flag tags. The flags are gathered locally and stored when the
// terminator is reached, so a list that fails halfway changes nothing.
uint32_t set_delay_sample(PPCContext* c, GuestItemRecord& s, uint32_t list) {
    uint32_t flags = gk_sample_flags(&s);
    for (uint32_t i = 0; i < kMaxInfoPairs; ++i) {
        const uint32_t at = list + 8 * i;
        if (at > 0x0FFFFFF8u || at < list) return GK_AUDIO_BAD_ADDRESS;
        const uint32_t tag = rd32(c, at);
        if (tag == 0) {
            item_state(s).sample.sample_flags = flags;
            // The flag is always kept in the folio state; a host delay line that already exists
            // must be told as well.
            if (s.data_handle)
                dspp_delay_line_set_clear_on_stop(static_cast<DsppDelayLine*>(s.data_handle), (flags & 1) ? 1 : 0);
            return 0;
        }
        const uint32_t v = rd32(c, at + 4);
        if (tag != 40 && tag != 41) return GK_AUDIO_BAD_TAG;
        if (v > 1) return GK_AUDIO_BAD_VALUE;
        // Tag 40 sets the bits of the value and tag 41 clears them. From flags 0, the pair (40,1)
        // gives 1 and a following (41,1) gives 0; a value of 0 changes nothing with either tag.
        flags = tag == 40 ? (flags | v) : (flags & ~v);
    }
    return GK_AUDIO_BAD_TAG;
}

// Derives a mixer's ports from its packed spec. For 0x07020001 there are 7 inputs, 2 outputs and
// flags 1, so "Gain" has 7 * 2 = 14 parts and "Amplitude" exists. Flag bit 1 replaces the "Output"
// port with the "gMixer" data words.
uint32_t mixer_port(uint32_t spec, const char* name, uint32_t* kind, uint32_t* parts) {
    const uint32_t inputs = spec >> 24, outputs = (spec >> 16) & 0xFF, flags = spec & 0xFFFF;
    if (gk_audio_name_equal(name, "Input")) {
        *kind = GK_PORT_INPUT, *parts = inputs;
    } else if (gk_audio_name_equal(name, "Gain")) {
        *kind = GK_PORT_KNOB, *parts = inputs * outputs;
    } else if ((flags & 1) && gk_audio_name_equal(name, "Amplitude")) {
        *kind = GK_PORT_KNOB, *parts = 1;
    } else if (!(flags & 2) && gk_audio_name_equal(name, "Output")) {
        *kind = GK_PORT_OUTPUT, *parts = outputs;
    } else if ((flags & 2) && gk_audio_name_equal(name, "gMixer")) {
        *kind = GK_PORT_DATA_WORD, *parts = outputs;
    } else {
        return GK_AUDIO_BAD_PORT;
    }
    return 0;
}

// The sample fields of the folio's state; all zero for a record without one.
const tessel::audio::SampleState& sample_state_of(const GuestItemRecord* sample) {
    // A shared zero entry lets the function return a reference for null or stateless records too.
    static const tessel::audio::SampleState kNone{};
    const tessel::audio::ItemState* st = sample ? find_item_state(*sample) : nullptr;
    return st ? st->sample : kNone;
}

char lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

}  // namespace

extern "C" {

// Requires the caller's context to use the same guest memory as the bound one, since handlers mix
// addresses from the call with kernel state.
int gk_audio_runtime_ready(const PPCContext* ctx) {
    return gk_bound() && ctx && g_gk.context && g_gk.context->mem && ctx->mem == g_gk.context->mem;
}

GuestItemRecord* gk_audio_item(Item handle, uint32_t content_type) {
    GuestItemRecord* r = gk_live_item(handle);
    return r && r->content_type == content_type ? r : nullptr;
}

// Compares at most GK_NAME_MAX characters, so names with no terminator in that range are unequal
// even if they match so far. A null name equals nothing, not even another null.
int gk_audio_name_equal(const char* a, const char* b) {
    if (!a || !b) return 0;
    for (uint32_t i = 0; i < GK_NAME_MAX; ++i) {
        if (lower(a[i]) != lower(b[i])) return 0;
        if (a[i] == '\0') return 1;
    }
    return 0;
}

// Leaves an empty string when the instrument or its template is not live. A patch number takes
// precedence over a mixer spec, and that over the name; spec 0x07020001 gives "mixer:7x2/f0x1".
void gk_audio_template_label(Item instrument, char out[64]) {
    out[0] = '\0';
    const GuestItemRecord* ir = gk_audio_item(instrument, GK_CTYPE_INSTRUMENT);
    const GuestItemRecord* t = ir ? gk_audio_item(ir->template_item, GK_CTYPE_TEMPLATE) : nullptr;
    if (!t) return;
    if (t->patch_number != 0)
        std::snprintf(out, 64, "patch%u", t->patch_number);
    else if (t->mixer_spec != 0)
        std::snprintf(out, 64, "mixer:%ux%u/f%#x", t->mixer_spec >> 24, (t->mixer_spec >> 16) & 0xFF,
                      t->mixer_spec & 0xFFFF);
    else
        std::snprintf(out, 64, "%.63s", t->name);
}

// Chooses the port source by the template's kind: patch, mixer spec or catalog name. The outputs
// are written only on success, and either may be null.
uint32_t gk_find_audio_port(const GuestItemRecord* instrument, const char* name, uint32_t* out_kind,
                            uint32_t* out_parts) {
    if (!instrument || !instrument->in_use || instrument->content_type != GK_CTYPE_INSTRUMENT)
        return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* t = gk_audio_item(instrument->template_item, GK_CTYPE_TEMPLATE);
    if (!t) return GK_AUDIO_BAD_ITEM;
    if (!name) return GK_AUDIO_BAD_PORT;
    uint32_t kind = 0, parts = 0, rc = 0;
    // A patch number outside 1 to 16 falls through to the mixer and catalog cases.
    if (t->patch_number >= 1 && t->patch_number <= 16) {
        rc = gk_audio_patch_find_port(t->patch_number, name, &kind, &parts);
    } else if (t->mixer_spec != 0) {
        rc = mixer_port(t->mixer_spec, name, &kind, &parts);
    } else {
        if (t->name[0] == '\0') return GK_AUDIO_BAD_PORT;
        // The zeroed buffer has one character to spare, so a name of GK_NAME_MAX characters still
        // reaches the catalog terminated.
        char tname[GK_NAME_MAX + 1] = {};
        std::memcpy(tname, t->name, sizeof(t->name));
        rc = gk_audio_catalog_find_port(tname, name, &kind, &parts);
    }
    if (rc != 0) return rc;
    if (out_kind) *out_kind = kind;
    if (out_parts) *out_parts = parts;
    return 0;
}

// Checks the arguments in order, so a bad type or address gets its own code, then reports the
// query as unsupported without writing to the buffer.
uint32_t m2_guest_audio_get_resource_info(PPCContext* ctx, uint32_t info, uint32_t size, uint32_t type) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    if (type > 4) return GK_AUDIO_BAD_TYPE;
    if (info < 1 || info > 0x0FFFFFFFu || uint64_t{info} + size > RECOMP_GUEST_MEM) return GK_AUDIO_BAD_ADDRESS;
    return GK_AUDIO_UNSUPPORTED;
}

uint32_t m2_guest_audio_get_item_info(PPCContext* ctx, Item item, uint32_t list) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    const GuestItemRecord* r = gk_live_item(item);
    if (!r || !info_type(r->content_type)) return GK_AUDIO_BAD_ITEM;
    if (list == 0) return 0;
    if (list > 0x0FFFFFF8u) return GK_AUDIO_BAD_ADDRESS;
    if (rd32(ctx, list) == 0) return 0;
    if (r->content_type != GK_CTYPE_SAMPLE) return GK_AUDIO_UNSUPPORTED;
    for (uint32_t i = 0; i < kMaxInfoPairs; ++i) {
        const uint64_t at = uint64_t{list} + 8ull * i;
        if (at + 8 > RECOMP_GUEST_MEM) return GK_AUDIO_BAD_ADDRESS;
        const uint32_t tag = rd32(ctx, static_cast<uint32_t>(at));
        if (tag == 0) return 0;
        uint32_t value = 0;
        // An unknown tag stops the walk, but values already written for earlier pairs stay in the
        // guest's list.
        if (!sample_info(*r, tag, &value)) return GK_AUDIO_BAD_TAG;
        wr32(ctx, static_cast<uint32_t>(at + 4), value);
    }
    return GK_AUDIO_BAD_TAG;
}

// The item-list lines: under the sample switch, which this latches at the
// lines' own first use (the sample outcomes latch it at theirs).
static bool item_list_diag_enabled() {
    static const bool on = tessel::env::flag("M2_AUDIO_SAMPLE_DIAG");
    return on;
}

uint32_t m2_guest_audio_set_item_info(PPCContext* ctx, Item item, uint32_t list) {
    // Runs before the checks below so that refused calls are printed too; it needs only guest
    // memory.
    if (item_list_diag_enabled() && ctx && ctx->mem) print_item_list(ctx, item, list);
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    GuestItemRecord* s = gk_audio_item(item, GK_CTYPE_SAMPLE);
    if (!s) return GK_AUDIO_BAD_ITEM;
    if (list == 0) return 0;
    return s->delay_line == 0 ? set_ordinary_sample(ctx, *s, list) : set_delay_sample(ctx, *s, list);
}

// Needs the content type still set, as it decides what is released. The binding is cleared last,
// and the next item_state call on the slot then starts from zero.
void gk_audio_destroy_item_state(GuestItemRecord* record) {
    if (!record || !tessel::audio::in_table(*record)) return;
    if (record->content_type == GK_CTYPE_SAMPLE) {
        // A sample that never got folio state has no host sample to give back, so this avoids
        // binding an entry just to empty it.
        if (record->audio_state) tessel::audio::replace_host_sample(*record, 0);
        gk_audio_destroy_delay_line(record);
    }
    if (record->content_type == GK_CTYPE_INSTRUMENT) gk_dsp_sim_destroy_for(record);
    record->audio_state = nullptr;
}

uint32_t gk_sample_host_id(const GuestItemRecord* sample) { return sample_state_of(sample).host_sample_id; }
uint32_t gk_sample_compression_type(const GuestItemRecord* sample) { return sample_state_of(sample).compression_type; }
uint32_t gk_sample_flags(const GuestItemRecord* sample) { return sample_state_of(sample).sample_flags; }
int gk_sample_is_placeholder(const GuestItemRecord* sample) { return sample_state_of(sample).placeholder; }

}  // extern "C"
