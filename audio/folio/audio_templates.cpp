// Templates and instruments: loading a DSP template by catalog name,
// defining a mixer template, loading an instrument in one call, unloading
// it, and copying a template's attachments to a new instrument, which turns
// delay-line templates into real delay lines.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/folio/audio_catalog.h"
#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "base/env_switch.h"
#include "kernel/os/gk_tags.h"
#include "runtime/guest_memory.h"

namespace tessel::audio {

// Unset, empty, non-numeric and negative values give the fallback, and so does anything starting
// with 0, so "0" does not silence the lines. Otherwise the leading number counts, up to a limit:
// "12x" gives 12 and "9999" gives 4096.
uint32_t line_cap_from(const char* name, uint32_t fallback) {
    const char* v = tessel::env::raw(name);
    if (!v || !*v || *v == '0') return fallback;
    const long n = std::strtol(v, nullptr, 10);
    if (n <= 0) return fallback;
    return n > 4096 ? 4096u : static_cast<uint32_t>(n);
}

uint32_t dspp_line_cap() {
    static const uint32_t cap = line_cap_from("M2_AUDIO_DSPP_DIAG_N", 32);
    return cap;
}

std::atomic<uint32_t>& stop_line_counter() {
    static std::atomic<uint32_t> taken{0};
    return taken;
}

}  // namespace tessel::audio

namespace {

using tessel::audio::admit_line;

constexpr int32_t kBadArgument = -1;
constexpr int32_t kNoRecord = -2;
constexpr uint32_t kMaxPromotions = 256;

std::atomic<uint32_t> g_template_lines{0};
std::atomic<uint32_t> g_calcrate_lines{0};

// Items and errors share one unsigned return value, so -1 reaches the guest as 0xFFFFFFFF and -2
// as 0xFFFFFFFE.
uint32_t code(int32_t v) { return static_cast<uint32_t>(v); }

// The guest's name (at most 64 bytes with its end) when it is non-empty and
// readable.
bool guest_name(PPCContext* c, uint32_t address, char out[GK_NAME_MAX]) {
    if (address < 1 || address > 0x0FFFFFFFu) return false;
    return tessel::gk::copy_guest_name(c, address, out) && out[0] != '\0';
}

// Makes a delay line for a sample minted from a delay-line template: 0, or
// the error the propagation answers (the new sample is deleted).
uint32_t promote(const GuestItemRecord& tmpl, Item* out) {
    const Item item = gk_mint_item("audio sample", GK_CTYPE_SAMPLE, 0, 0, 0);
    GuestItemRecord* s = item ? gk_live_item(item) : nullptr;
    if (!s) return GK_AUDIO_NO_RECORD;
    // The value 1 marks a real delay line, as configure_delay_line stores for kind 1, while 2
    // marks a template. Propagation promotes only 2, so this sample is not promoted again.
    s->delay_line = 1;
    s->promoted = 1;
    s->channels = tmpl.channels;
    s->sample_size = tmpl.sample_size;
    s->sample_rate = tmpl.sample_rate;
    std::memcpy(s->loop_words, tmpl.loop_words, sizeof(s->loop_words));
    std::memcpy(s->note_velocity, tmpl.note_velocity, sizeof(s->note_velocity));
    const uint32_t flags = gk_sample_flags(&tmpl);
    tessel::audio::item_state(*s).sample.sample_flags = flags;
    DsppDelayLine* line = dspp_delay_line_create(tmpl.sample_size, tmpl.channels, 0);
    if (!line) {
        gk_DeleteItem(item);
        return GK_AUDIO_NO_RECORD;
    }
    if (dspp_delay_line_set_sample_loops(line, static_cast<int32_t>(tmpl.loop_words[0]),
                                         static_cast<int32_t>(tmpl.loop_words[1]),
                                         static_cast<int32_t>(tmpl.loop_words[2]),
                                         static_cast<int32_t>(tmpl.loop_words[3])) != 0) {
        // The record does not hold the line until the very end, so the line has to be destroyed
        // here by hand, apart from deleting the item.
        dspp_delay_line_destroy(line);
        gk_DeleteItem(item);
        return GK_AUDIO_UNSUPPORTED;
    }
    dspp_delay_line_set_clear_on_stop(line, (flags & 1) ? 1 : 0);
    s->data_handle = line;
    *out = item;
    return 0;
}

}  // namespace

extern "C" {

int gk_audio_start_diag_enabled(void) {
    static const bool on = tessel::env::flag("M2_AUDIO_START_DIAG");
    return on ? 1 : 0;
}

// The order of the checks decides the answer: an unreadable name gives -1, a readable one outside
// the catalog GK_AUDIO_BAD_PORT, and only then is the tag list looked at.
uint32_t m2_guest_audio_load_ins_template(PPCContext* ctx, uint32_t name, uint32_t tag_list) {
    char text[GK_NAME_MAX];
    if (!gk_audio_runtime_ready(ctx) || !guest_name(ctx, name, text)) return code(kBadArgument);
    if (tessel::audio::catalog_match(text) < 0) return GK_AUDIO_BAD_PORT;
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    // The only list accepted is one whose first word is zero. The address limit leaves room for
    // that four-byte read below 0x10000000.
    if (tag_list != 0 && (tag_list > 0x0FFFFFFCu || rd32(ctx, tag_list) != 0)) return GK_AUDIO_BAD_TAG;
    const Item item = gk_mint_item("LoadInsTemplate", GK_CTYPE_TEMPLATE, name, 0, 0);
    return item ? item : code(kNoRecord);
}

uint32_t m2_guest_audio_create_mixer_template(PPCContext* ctx, uint32_t spec, uint32_t tag_list) {
    // The spec packs inputs, outputs and flags: 0x04020002 means 4 inputs, 2 outputs and flag 2.
    // Flag 2 is valid only with exactly two outputs, so 0x04010002 is refused.
    const uint32_t inputs = spec >> 24, outputs = (spec >> 16) & 0xFF, flags = spec & 0xFFFF;
    if (inputs < 1 || inputs > 32 || outputs < 1 || outputs > 8 || (flags & ~3u) != 0 ||
        ((flags & 2) && outputs != 2) || !gk_audio_runtime_ready(ctx))
        return code(kBadArgument);
    uint32_t name = 0;
    if (tag_list != 0) {
        for (uint32_t i = 0;; ++i) {
            const uint32_t at = tag_list + 8 * i;
            // Each entry is a tag and a value, 8 bytes in all, and the ending zero tag must be
            // among the first 63. The comparison with tag_list catches an address that wrapped
            // around.
            if (i >= 63 || at > 0x0FFFFFF8u || at < tag_list) return code(kBadArgument);
            const uint32_t tag = rd32(ctx, at), value = rd32(ctx, at + 4);
            if (tag == 0) break;
            char text[GK_NAME_MAX];
            if (tag != GK_TAG_NAME || !guest_name(ctx, value, text)) return code(kBadArgument);
            // The text was read only to prove the name usable; the guest address is what goes on
            // to gk_mint_item. If the name tag is repeated, the last one counts.
            name = value;
        }
    }
    const Item item = gk_mint_item("CreateMixerTemplate", GK_CTYPE_TEMPLATE, name, 0, 0);
    if (!item) return code(kNoRecord);
    GuestItemRecord* r = gk_live_item(item);
    if (!r) return code(kBadArgument);
    r->mixer_spec = spec;
    uint32_t n = 0;
    if (gk_audio_start_diag_enabled() && admit_line(g_template_lines, 16, &n))
        std::fprintf(stderr, "[audio-template] n=%u kind=mixer item=%#x spec=%#x in=%u out=%u flags=%#x\n", n, item,
                     spec, inputs, outputs, flags);
    return item;
}

uint32_t m2_guest_audio_load_instrument(PPCContext* ctx, uint32_t name, uint32_t divider_arg, uint32_t priority_arg) {
    char text[GK_NAME_MAX];
    if (!gk_audio_runtime_ready(ctx) || !guest_name(ctx, name, text)) return code(kBadArgument);
    if (tessel::audio::catalog_match(text) < 0) return GK_AUDIO_BAD_PORT;
    // Only the low byte counts, and zero stands for 1: an argument of 0x100 becomes 0 and then
    // divider 1. Priority is cut the same way before its limit of 200, so 0x1C8 passes as 200.
    uint32_t divider = divider_arg & 0xFF;
    if (divider == 0) divider = 1;
    const uint32_t priority = priority_arg & 0xFF;
    if ((divider != 1 && divider != 2 && divider != 8) || priority > 200) return code(kBadArgument);
    const Item tmpl = gk_mint_item("LoadInstrument", GK_CTYPE_TEMPLATE, name, 0, 0);
    // The instrument is minted only once its template exists, so a failure leaves at most the
    // template to delete.
    const Item inst = tmpl ? gk_mint_item("LoadInstrument", GK_CTYPE_INSTRUMENT, 0, 0, 0) : 0;
    if (!tmpl || !inst) {
        if (tmpl) gk_DeleteItem(tmpl);
        return code(kNoRecord);
    }
    GuestItemRecord* r = gk_live_item(inst);
    if (!r) {
        gk_DeleteItem(inst);
        gk_DeleteItem(tmpl);
        return code(kBadArgument);
    }
    // This link is how m2_guest_audio_unload_instrument later finds the template to delete with
    // the instrument.
    r->template_item = tmpl;
    r->rate_divider = divider;
    r->priority = priority;
    char again[GK_NAME_MAX];
    gk_log_audio_calcrate(inst, tessel::gk::copy_guest_name(ctx, name, again) ? again : "", divider, priority);
    return inst;
}

uint32_t m2_guest_audio_unload_instrument(PPCContext* ctx, Item instrument) {
    const GuestItemRecord* r = gk_audio_item(instrument, GK_CTYPE_INSTRUMENT);
    // The template id is taken now because the instrument's record must not be relied on once it
    // is deleted. The diagnostic line also reads that record, so it too comes before the deletion.
    const Item tmpl = r ? r->template_item : 0;
    if (!r || !gk_audio_item(tmpl, GK_CTYPE_TEMPLATE)) return code(kBadArgument);
    uint32_t n = 0;
    if (gk_audio_start_diag_enabled() && admit_line(tessel::audio::stop_line_counter(), 64, &n)) {
        const PPCContext* rc = g_gk.context ? g_gk.context : ctx;
        std::fprintf(stderr, "[audio-%s] n=%u inst=%#x site=%#x pc=%#x lr=%#x started=%d rc=%d\n", "unload", n,
                     instrument, m2_audio_selector_pc.load(std::memory_order_relaxed), rc ? rc->pc : 0u,
                     rc ? rc->lr : 0u, r->voices_active ? 1 : 0, 0);
    }
    // The search below does not skip this instrument, so it has to run after the deletion or the
    // instrument would count as a user of its own template.
    gk_DeleteItem(instrument);
    // A template shared with other instruments stays until its last one goes.
    for (const GuestItemRecord& other : g_gk.items)
        if (other.in_use && other.content_type == GK_CTYPE_INSTRUMENT && other.template_item == tmpl) return 0;
    gk_DeleteItem(tmpl);
    return 0;
}

uint32_t gk_propagate_template_attachments(Item template_item, Item instrument) {
    if (!gk_audio_item(template_item, GK_CTYPE_TEMPLATE) || !gk_audio_item(instrument, GK_CTYPE_INSTRUMENT))
        return GK_AUDIO_BAD_ITEM;
    struct Promotion {
        Item from, to;
    };
    // Remembers which template sample became which real one, so attachments that shared a delay
    // line still share it. If two attachments target sample 7 and the first promotes it to 12, the
    // second reuses 12.
    Promotion promoted[kMaxPromotions];
    uint32_t promotions = 0;
    // Copies are minted into the same table this loop walks. They name the instrument and not the
    // template, so a copy landing in a later slot is not copied again.
    for (uint32_t slot = 0; slot < GK_ITEM_RECORDS; ++slot) {
        const GuestItemRecord& a = g_gk.items[slot];
        if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT || a.attach_instrument != template_item) continue;
        const GuestItemRecord* slave = gk_live_item(a.attach_target);
        if (!slave || (slave->content_type != GK_CTYPE_SAMPLE && slave->content_type != GK_CTYPE_ENVELOPE))
            return GK_AUDIO_BAD_ITEM;
        Item target = a.attach_target;
        // Only delay-line templates are replaced. Envelopes, ordinary samples and real delay lines
        // are attached to the instrument as the same item the template uses.
        if (slave->content_type == GK_CTYPE_SAMPLE && slave->delay_line == 2) {
            Item made = 0;
            for (uint32_t i = 0; i < promotions && !made; ++i)
                if (promoted[i].from == target) made = promoted[i].to;
            if (!made) {
                // The limit counts distinct delay-line templates, not attachments; the 257th one
                // fails.
                if (promotions == kMaxPromotions) return GK_AUDIO_NO_RECORD;
                if (const uint32_t rc = promote(*slave, &made)) return rc;
                promoted[promotions++] = Promotion{target, made};
            }
            target = made;
        }
        const Item copy = gk_mint_item("audio attachment", GK_CTYPE_ATTACHMENT, 0, 0, 0);
        GuestItemRecord* c = copy ? gk_live_item(copy) : nullptr;
        if (!c) return GK_AUDIO_NO_RECORD;
        const GuestItemRecord& src = a;
        c->attach_instrument = instrument;
        c->attach_target = target;
        c->attach_link = 0;
        c->attach_start_frame = src.attach_start_frame;
        c->attach_target_kind = src.attach_target_kind;
        c->attach_flags = src.attach_flags;
        std::memcpy(c->hook_name, src.hook_name, sizeof(c->hook_name));
        c->hook_present = src.hook_present;
        c->attach_audio_word = 0;  // voice 0 and not finished, as the template's copy starts
        c->attach_audio_byte = 0;
    }
    return 0;
}

void gk_log_audio_calcrate(Item instrument, const char* template_name, uint32_t divider, uint32_t priority) {
    static const bool on = tessel::env::flag("M2_AUDIO_CALCRATE_DIAG");
    uint32_t n = 0;
    // The switch is tested first, so the line counter is left alone while the diagnostic is off.
    if (!on || !admit_line(g_calcrate_lines, 32, &n)) return;
    std::fprintf(stderr, "[audio-calcrate] n=%u inst=%#x tpl=%s div=%u pri=%u\n", n, instrument,
                 template_name && *template_name ? template_name : "?", divider, priority);
}

}  // extern "C"
