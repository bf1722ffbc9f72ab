// CreateItem and CreateItemVA: every kind of item the game creates through
// the kernel folio. Messages and IO requests go to the kernel; bitmaps,
// views and the audio folio's objects become guest-OS item records. A
// creation that fails after its item was minted deletes that item again, so
// a refused creation leaves no record behind.
//
// A record is minted and filled in whole under the recursive audio-graph
// lock: the mixer's rebuild (on the audio worker, or the frame loop's pump)
// walks the live records under that lock, and must never meet one whose
// fields are still being written. Nothing here waits for the run token.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "devices/display/graphics_folio.h"
#include "base/env_switch.h"
#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"
#include "kernel/os/gk_tags.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace {

using tessel::gk::copy_guest_name;
using tessel::gk::kMaxListPairs;
using tessel::gk::TagPairs;
using tessel::gk::TagWalker;
using tessel::gk::WalkStep;

// The one tag a probe's continuation list may hold; create_probe answers any other with
// GK_AUDIO_BAD_PROBE_TAG.
constexpr uint32_t kTagProbeContinuationOk = 75;

// Reads the switch on the first call and keeps the answer in a static, so a later change to the
// environment has no effect.
bool calcrate_diag() {
    static const bool on = tessel::env::flag("M2_AUDIO_CALCRATE_DIAG");
    return on;
}
bool sample_diag() {
    static const bool on = tessel::env::flag("M2_AUDIO_SAMPLE_DIAG");
    return on;
}
// Counts the sample lists offered for printing across all creations, so that print_sample_list can
// fall silent after the first 32.
std::atomic<uint32_t> g_sample_diag_lists{0};

// The label both calls use in log lines and mints.
struct Call {
    const char* name;
    // Selects the answer to a bad template in create_instrument: 0 for CreateItemVA,
    // GK_AUDIO_BAD_ITEM for CreateItem.
    bool va;
};

// Checks one tag-1 value; false (after the fault line) when it is refused.
// Values from 0x0FFFFFFD on are refused as a whole: a name there cannot hold
// a terminator inside guest memory.
bool name_ok(PPCContext* c, const Call& call, uint32_t value, uint32_t ctype) {
    // Zero stands for an unnamed item and passes without a read of guest memory.
    if (value == 0) return true;
    if (value >= 0x0FFFFFFDu) {
        std::fprintf(stderr, "[gk] %s fault: TAG_ITEM_NAME val=%#x OOB ctype=%#x\n", call.name, value, ctype);
        return false;
    }
    // The copy is just a test for a terminator within GK_NAME_MAX bytes. The text is dropped, and
    // callers keep the guest address as the name word.
    char text[GK_NAME_MAX];
    if (!copy_guest_name(c, value, text)) {
        std::fprintf(stderr, "[gk] %s fault: TAG_ITEM_NAME val=%#x no NUL within %u ctype=%#x\n", call.name, value,
                     GK_NAME_MAX, ctype);
        return false;
    }
    return true;
}

// The item's name word from the tag-1 pairs (the last one wins); false when
// one of them is refused.
bool read_name(PPCContext* c, const Call& call, const TagPairs& p, uint32_t ctype, uint32_t* name) {
    *name = 0;
    for (uint32_t i = 0; i < p.count; ++i) {
        if (p.pairs[i].tag != GK_TAG_NAME) continue;
        if (!name_ok(c, call, p.pairs[i].value, ctype)) return false;
        *name = p.pairs[i].value;
    }
    return true;
}

// Deletes a half-made item and hands `result` through, so a caller can clean up and return in one
// statement. gk_DeleteItem takes the graph lock again, which works because that lock is recursive.
// It must not be used before the mint has succeeded.
uint32_t undo(Item item, uint32_t result) {
    gk_DeleteItem(item);
    return result;
}

// ---- instruments -----------------------------------------------------------------

uint32_t create_instrument(PPCContext* c, const Call& call, const TagPairs& p) {
    // These defaults hold when a tag is absent, and the last of several equal tags wins. All pairs
    // are checked before the mint, so a refusal inside the loop has no item to undo.
    uint32_t name = 0, template_item = 0, divider = 1, priority = 100;
    for (uint32_t i = 0; i < p.count; ++i) {
        const uint32_t v = p.pairs[i].value;
        switch (p.pairs[i].tag) {
        case GK_TAG_NAME:
            if (!name_ok(c, call, v, GK_CTYPE_INSTRUMENT)) return 0;
            name = v;
            break;
        case 16: template_item = v; break;
        case 72:
            // The divider is one of 1, 2 and 8; a value between them, such as 4, is refused rather
            // than rounded.
            if (v != 1 && v != 2 && v != 8) return GK_AUDIO_BAD_VALUE;
            divider = v;
            break;
        case 39:
            if (v > 200) return GK_AUDIO_BAD_VALUE;
            priority = v;
            break;
        default: break;
        }
    }
    const GuestItemRecord* t = gk_live_item(template_item);
    if (!t || t->content_type != GK_CTYPE_TEMPLATE) return call.va ? 0 : GK_AUDIO_BAD_ITEM;
    const Item item = gk_mint_item(call.name, GK_CTYPE_INSTRUMENT, name, p.count, 1);
    if (!item) return 0;
    GuestItemRecord* r = gk_live_item(item);
    if (!r) return undo(item, call.va ? 0 : GK_AUDIO_BAD_ITEM);
    r->template_item = template_item;
    r->rate_divider = divider;
    r->priority = priority;
    // A nonzero code goes back to the guest as it is. By then undo has deleted the instrument, and
    // the cascade in gk_DeleteItem takes along any attachment that already names it as its
    // instrument.
    const uint32_t rc = gk_propagate_template_attachments(template_item, item);
    if (rc != 0) return undo(item, rc);
    if (calcrate_diag()) {
        const GuestItemRecord* tr = gk_live_item(template_item);
        gk_log_audio_calcrate(item, tr ? tr->name : "", divider, priority);
    }
    return item;
}

// ---- samples ---------------------------------------------------------------------

bool sample_tag(uint32_t tag) {
    switch (tag) {
    case 1: case 22: case 23: case 40: case 41: case 47: case 48: case 49: case 56: case 57: case 79: case 80:
        return true;
    default:
        return tag >= 27 && tag <= 36;
    }
}

// An unknown tag doesn't stop the list. It sets `stray`, which nothing here clears again, and
// gk_configure_sample_item receives the flag with the finished stage.
void apply_sample_pair(GkSampleStage& stage, uint32_t tag, uint32_t value, int* stray) {
    if (sample_tag(tag))
        gk_sample_field_apply(&stage, tag, value);
    else
        *stray = 1;
}

void print_sample_list(PPCContext* c, Item item, uint32_t list) {
    // Relaxed order is enough, because the counter just hands out distinct numbers and guards no
    // other data.
    const uint32_t n = g_sample_diag_lists.fetch_add(1, std::memory_order_relaxed);
    if (n >= 32) return;
    std::fprintf(stderr, "[audio-sample-tags] n=%u item=%#x list=%#x", n, item, list);
    for (uint32_t i = 0; i < 12; ++i) {
        // The address is formed in 64 bits so that a list near the top of the 32-bit range can't
        // wrap to a low address. The last pair that passes the check starts at 0x0FFFFFF8. Jump
        // tags are printed as they stand, not followed.
        const uint64_t at = uint64_t{list} + 8ull * i;
        if (at + 8 > 0x10000000u) {
            std::fprintf(stderr, " OOB");
            break;
        }
        const uint32_t tag = rd32(c, static_cast<uint32_t>(at));
        if (tag == GK_TAG_END) break;
        std::fprintf(stderr, " (%#x,%#x)", tag, rd32(c, static_cast<uint32_t>(at + 4)));
    }
    std::fprintf(stderr, "\n");
}

// Applies the pairs (and, for CreateItemVA, the continuation list) to a
// fresh configuration, checks the rate and stores the sample; the item is
// deleted and 0 returned on any failure.
uint32_t configure_sample(PPCContext* c, Item item, const TagPairs& p, bool follow_continuation) {
    GuestItemRecord* r = gk_live_item(item);
    if (!r) return undo(item, 0);
    // The pairs collect in a local stage, not in the record, so the rate can be checked before
    // gk_configure_sample_item is handed the record. The rate of 44,100 stands unless a pair
    // replaces it.
    GkSampleStage stage{};
    stage.sample_rate = 44100.0f;
    int stray = 0;
    for (uint32_t i = 0; i < p.count && i < kMaxListPairs; ++i) {
        const M2kTag t = p.pairs[i];
        if (t.tag == GK_TAG_END || t.tag == GK_TAG_CONTINUE2) break;
        // A jump pair carries no sample field, so it is passed over instead of being marked stray.
        if (t.tag == GK_TAG_CONTINUE) continue;
        apply_sample_pair(stage, t.tag, t.value, &stray);
    }
    // CreateItem passes false because it has already walked the whole chain into `p`. For
    // CreateItemVA the continuation is applied after the direct pairs, to the same stage and with
    // a pair limit of its own.
    if (follow_continuation && p.has_continuation && p.continuation != 0) {
        TagWalker walk(c, p.continuation, false, true);
        uint32_t tag = 0, value = 0;
        for (uint32_t n = 0; n < kMaxListPairs && walk.next(&tag, &value) == WalkStep::Pair; ++n) {
            if (tag == GK_TAG_CONTINUE) continue;
            apply_sample_pair(stage, tag, value, &stray);
        }
    }
    const float rate = stage.sample_rate;
    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // refused as well. Both end values are accepted.
    if (!(rate >= 10.0f && rate <= 1000000.0f)) return undo(item, 0);
    if (gk_configure_sample_item(c, r, item, &stage, stray) != 0) return undo(item, 0);
    return item;
}

// ---- views -----------------------------------------------------------------------

bool configure_view(GuestItemRecord* view, const TagPairs& p) {
    if (p.count == 0) return false;
    uint32_t type = 0, bitmap = 0, owner = 0;
    uint32_t pos13 = 0, pos14 = 0, w21 = 0, w22 = 0, flags0 = 0, flags1 = 0;
    int32_t first_row = 0, first_col = 0;
    bool has_width = false, height_from_lines = false, has_height = false;
    uint32_t width = 0;
    int32_t height_value = 0;
    for (uint32_t i = 0; i < p.count; ++i) {
        const uint32_t tag = p.pairs[i].tag, v = p.pairs[i].value;
        switch (tag) {
        // These tags are accepted without effect. They have to be listed, since a tag that reaches
        // the default case refuses the whole view.
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 24: case 25: case 0x400: break;
        case 10: type = v; break;
        case 11: case 18: width = v; has_width = true; break;
        case 12: case 19:
            height_value = static_cast<int32_t>(v);
            has_height = true;
            // Tag 19 gives the height in lines and tag 12 in rows. The flag is set anew each time,
            // so the last of the two tags decides how the value is read.
            height_from_lines = tag == 19;
            break;
        case 13: pos13 = v; break;
        case 14: pos14 = v; break;
        case 15: first_row = static_cast<int32_t>(v); break;
        case 16: first_col = static_cast<int32_t>(v); break;
        case 17: bitmap = v; break;
        case 20:
            // Bit 16 picks the flag word and the low two bits are its value: 0x10002 sets flags1
            // to 2, while 2 sets flags0 to 2. One view may carry both forms.
            if (v & 0x10000u)
                flags1 = v & 3u;
            else
                flags0 = v & 3u;
            break;
        case 21: w21 = v; break;
        case 22: w22 = v; break;
        case 23: owner = v; break;
        default: return false;
        }
    }
    if (type != 5 && type != 6) return false;
    const GuestItemRecord* bm = gk_live_item(bitmap);
    if (!bm || bm->content_type != GK_CTYPE_BITMAP || bm->bitmap_type != 1 || (bm->bitmap_flags & 1u) == 0)
        return false;
    // A type 5 line spans two rows and a type 6 line one, so both limits come to 480 rows.
    const int64_t factor = type == 5 ? 2 : 1;
    const int64_t limit = type == 5 ? 240 : 480;
    // Widened without a sign, so a width of 0xFFFFFFFF stays a huge number and fails the 640 limit
    // below.
    const int64_t w = has_width ? int64_t{width} : int64_t{bm->bitmap_width};
    int64_t lines = 0, rows = 0;
    // Whichever of lines and rows was given, the other is derived from it. For type 5, 200 lines
    // make 400 rows, and 401 rows round up to 201 lines. Without a height tag the bitmap's own
    // height counts as lines. Negative rows become 0 lines, which the check below refuses.
    if (has_height && height_from_lines) {
        lines = height_value;
        if (lines < 0 || lines > limit) return false;
        rows = factor * lines;
    } else if (has_height) {
        rows = height_value;
        lines = rows < 0 ? 0 : (rows + factor - 1) / factor;
    } else {
        lines = bm->bitmap_height;
        rows = factor * lines;
    }
    if (w < 1 || w > 640) return false;
    if (lines <= 0 || lines > limit) return false;
    if (first_row < 0 || first_col < 0 || rows < 0) return false;
    // The window must lie inside the bitmap, measured in lines, not rows. The sums are 64-bit, so
    // a first column near the 32-bit limit can't overflow past the check. With a bitmap 320 wide,
    // column 10 and width 320 reach 330 and are refused.
    if (int64_t{first_col} + w > int64_t{bm->bitmap_width}) return false;
    if (int64_t{first_row} + lines > int64_t{bm->bitmap_height}) return false;
    // An owner tag that is absent or zero makes the current task the owner.
    if (owner == 0) owner = m2k_current_task_item(g_gk.kernel);
    // Position matters here: the width goes in twice, first beside the rows and then beside the
    // lines. A type 5 view 640 wide with 200 lines puts 640, 400, 640, 200 in words 2 to 5.
    const uint32_t words[13] = {pos14,
                                pos13,
                                static_cast<uint32_t>(w),
                                static_cast<uint32_t>(rows),
                                static_cast<uint32_t>(w),
                                static_cast<uint32_t>(lines),
                                static_cast<uint32_t>(first_col),
                                static_cast<uint32_t>(first_row),
                                type | 0x10000000u,
                                0,
                                bitmap,
                                w21,
                                w22};
    std::memcpy(view->view_words, words, sizeof(words));
    view->view_owner = owner;
    view->view_flags[0] = flags0;
    view->view_flags[1] = flags1;
    return true;
}

// ---- attachments, probes, knobs ---------------------------------------------------

uint32_t create_attachment(PPCContext* c, const Call& call, const TagPairs& p) {
    // Separate flags record that a tag was present, so the check after the loop doesn't depend on
    // the item values. The items themselves are looked up after the continuation list has been
    // read.
    bool has_instrument = false, has_target = false;
    Item instrument = 0, target = 0;
    for (uint32_t i = 0; i < p.count; ++i) {
        const uint32_t v = p.pairs[i].value;
        switch (p.pairs[i].tag) {
        case GK_TAG_NAME:
            // The name is checked but not kept: the attachment is minted with name word 0.
            if (!name_ok(c, call, v, GK_CTYPE_ATTACHMENT)) return 0;
            break;
        case 13: instrument = v; has_instrument = true; break;
        case 18: target = v; has_target = true; break;
        default: break;
        }
    }
    if (!has_instrument || !has_target) return GK_AUDIO_BAD_ITEM;
    uint32_t flags = 0, start = 0;
    char hook[GK_NAME_MAX] = {};
    uint8_t hook_present = 0;
    if (p.has_continuation && p.continuation != 0) {
        if (!gk_bound() || p.continuation >= 0x10000000u) return GK_AUDIO_BAD_ADDRESS;
        for (uint32_t i = 0;; ++i) {
            const uint64_t at = uint64_t{p.continuation} + 8ull * i;
            if (at + 8 > 0x10000000u) return GK_AUDIO_BAD_ADDRESS;
            const uint32_t tag = rd32(c, static_cast<uint32_t>(at));
            const uint32_t v = rd32(c, static_cast<uint32_t>(at + 4));
            // The end tag is tested before the count, so 63 pairs followed by an end tag pass,
            // while a 64th pair is refused.
            if (tag == GK_TAG_END) break;
            if (i >= 63) return GK_AUDIO_BAD_TAG;
            switch (tag) {
            case 40:
                if (v > 3) return GK_AUDIO_BAD_VALUE;
                // Repeated flag tags add up: 1 and then 2 give 3. The other tags in this list
                // overwrite the earlier value.
                flags |= v;
                break;
            case 12:
                // A zero hook address is skipped and leaves a hook from an earlier pair in place.
                if (v != 0) {
                    if (!copy_guest_name(c, v, hook)) return GK_AUDIO_BAD_ADDRESS;
                    hook_present = 1;
                }
                break;
            case 45:
                if (static_cast<int32_t>(v) < 0) return GK_AUDIO_BAD_VALUE;
                start = v;
                break;
            case 64: break;
            default: return GK_AUDIO_BAD_TAG;
            }
        }
    }
    const GuestItemRecord* ir = gk_live_item(instrument);
    const GuestItemRecord* tr = gk_live_item(target);
    if (!ir || (ir->content_type != GK_CTYPE_TEMPLATE && ir->content_type != GK_CTYPE_INSTRUMENT))
        return GK_AUDIO_BAD_ITEM;
    if (!tr || (tr->content_type != GK_CTYPE_SAMPLE && tr->content_type != GK_CTYPE_ENVELOPE))
        return GK_AUDIO_BAD_ITEM;
    if (tr->content_type == GK_CTYPE_SAMPLE && tr->delay_line) {
        // Delay-line templates carry no line until an instrument promotes
        // them, so the start is checked against the record's size alone.
        if (tr->channels == 0) return GK_AUDIO_BAD_ITEM;
        // The zero-channel check above keeps this division valid. A sample_size of 4,000 with 2
        // channels gives 1,000 frames, so start 999 passes and 1,000 is refused.
        if (start >= tr->sample_size / (2u * tr->channels)) return GK_AUDIO_OUT_OF_RANGE;
    }
    // The kind is stored with the attachment, so its deletion can tell an envelope (2), whose
    // progress it clears, without looking up the target.
    const uint8_t kind = tr->content_type == GK_CTYPE_SAMPLE ? 1 : 2;
    const Item item = gk_mint_item(call.name, GK_CTYPE_ATTACHMENT, 0, p.count, 1);
    GuestItemRecord* r = item ? gk_live_item(item) : nullptr;
    // Covers a failed mint and a minted item without a live record. Both give the same code, but
    // just the second has something to delete.
    if (!r) return item ? undo(item, GK_AUDIO_NO_RECORD) : GK_AUDIO_NO_RECORD;
    r->attach_instrument = instrument;
    r->attach_target = target;
    r->attach_link = 0;
    r->attach_start_frame = start;
    r->attach_target_kind = kind;
    r->attach_flags = flags;
    std::memcpy(r->hook_name, hook, sizeof(hook));
    r->hook_present = hook_present;
    r->attach_audio_word = 0xFFFFFFFFu;
    r->attach_audio_byte = 1;
    return item;
}

// Tags 12 (port name) and 17 (instrument) among the first four pairs.
struct PortTags {
    bool has_name = false, has_instrument = false;
    uint32_t name = 0;
    Item instrument = 0;
};
PortTags port_tags(const TagPairs& p) {
    PortTags t;
    // Pairs after the fourth are ignored, so a port or instrument tag placed there counts as
    // absent. Within the four, the last of equal tags wins.
    for (uint32_t i = 0; i < p.count && i < 4; ++i) {
        if (p.pairs[i].tag == 12) {
            t.has_name = true;
            t.name = p.pairs[i].value;
        } else if (p.pairs[i].tag == 17) {
            t.has_instrument = true;
            t.instrument = p.pairs[i].value;
        }
    }
    return t;
}

// The named port of a live instrument, of the wanted kind with 1..256 parts.
// 0 with the part count and the name text, else the result code.
uint32_t resolve_port(PPCContext* c, const PortTags& t, uint32_t wanted_kind, char name[GK_NAME_MAX],
                      uint32_t* parts) {
    if (t.name < 1 || t.name > 0x0FFFFFFFu || !copy_guest_name(c, t.name, name)) return GK_AUDIO_BAD_ADDRESS;
    const GuestItemRecord* ir = gk_live_item(t.instrument);
    if (!ir || ir->content_type != GK_CTYPE_INSTRUMENT) return GK_AUDIO_BAD_ITEM;
    uint32_t kind = 0;
    *parts = 0;
    const uint32_t rc = gk_find_audio_port(ir, name, &kind, parts);
    if (rc != 0) return rc;
    // A port of another kind is treated like one without parts. Probes ask for kind 4 and knobs
    // for kind 1. The limit of 256 parts that follows matches the loop bound in knob_defaults.
    if (kind != wanted_kind || *parts == 0) return GK_AUDIO_BAD_PORT;
    if (*parts > 256) return GK_AUDIO_OUT_OF_RANGE;
    return 0;
}

uint32_t create_probe(PPCContext* c, const Call& call, const TagPairs& p) {
    const PortTags t = port_tags(p);
    if (!t.has_name) return GK_AUDIO_BAD_PORT;
    if (p.has_continuation) {
        if (!gk_bound()) return GK_AUDIO_BAD_ITEM;
        TagWalker walk(c, p.continuation, true, true);
        uint32_t tag = 0, value = 0;
        // Looks at no more than 16 pairs and merely vets their tags; the values go unused. An
        // unreadable list is a fault, while a normal end leaves the loop.
        for (uint32_t n = 0; n < 16; ++n) {
            const WalkStep step = walk.next(&tag, &value);
            if (step == WalkStep::Fault) return GK_AUDIO_BAD_ADDRESS;
            if (step != WalkStep::Pair) break;
            if (tag != kTagProbeContinuationOk) return GK_AUDIO_BAD_PROBE_TAG;
        }
    }
    char name[GK_NAME_MAX];
    uint32_t parts = 0;
    const uint32_t rc = resolve_port(c, t, 4, name, &parts);
    if (rc != 0) return rc;
    const Item item = gk_mint_item(call.name, GK_CTYPE_PROBE, t.name, 2, 1);
    GuestItemRecord* r = item ? gk_live_item(item) : nullptr;
    if (!r) return item ? undo(item, GK_AUDIO_NO_RECORD) : GK_AUDIO_NO_RECORD;
    r->probe_instrument = t.instrument;
    r->probe_parts = parts;
    // Stores the text that resolve_port looked the port up by, so the record's name and the
    // resolved port agree.
    std::memcpy(r->name, name, sizeof(name));
    return item;
}

// Default part values of a new knob from its instrument's template.
void knob_defaults(GuestItemRecord* knob, const GuestItemRecord* instrument) {
    // Needs the knob's name and part count filled in first. A template with a patch number from 1
    // to 16 gets its default from the patch; otherwise a mixer template gives "Gain" 0 and
    // "Amplitude" 1. Without a default the values and their set marks stay as they were.
    const GuestItemRecord* tmpl = gk_live_item(instrument->template_item);
    if (!tmpl) return;
    float value = 0.0f;
    bool have = false;
    if (tmpl->patch_number >= 1 && tmpl->patch_number <= 16) {
        have = gk_audio_patch_knob_default(tmpl->patch_number, knob->name, &value) != 0;
    } else if (tmpl->mixer_spec != 0) {
        if (gk_audio_name_equal(knob->name, "Gain")) {
            value = 0.0f;
            have = true;
        } else if (gk_audio_name_equal(knob->name, "Amplitude")) {
            value = 1.0f;
            have = true;
        }
    }
    if (!have) return;
    for (uint32_t i = 0; i < knob->knob_parts && i < 256; ++i) {
        knob->knob_values[i] = value;
        knob->knob_set[i] = 1;
    }
}

// Declared ahead because create_knob falls back on it.
uint32_t create_generic_va(PPCContext* c, const Call& call, uint32_t ctype, const TagPairs& p);

uint32_t create_knob(PPCContext* c, const Call& call, const TagPairs& p) {
    const PortTags t = port_tags(p);
    // With neither tag the knob belongs to no port and is made by the generic rules. An instrument
    // without a port name is an error instead.
    if (!t.has_name && !t.has_instrument) return create_generic_va(c, call, GK_CTYPE_KNOB, p);
    if (!t.has_name) return GK_AUDIO_BAD_PORT;
    char name[GK_NAME_MAX];
    uint32_t parts = 0;
    const uint32_t rc = resolve_port(c, t, 1, name, &parts);
    if (rc != 0) return rc;
    const Item item = gk_mint_item(call.name, GK_CTYPE_KNOB, t.name, 2, 1);
    GuestItemRecord* r = item ? gk_live_item(item) : nullptr;
    if (!r) return item ? undo(item, GK_AUDIO_NO_RECORD) : GK_AUDIO_NO_RECORD;
    r->knob_instrument = t.instrument;
    r->knob_parts = parts;
    std::memcpy(r->name, name, sizeof(name));
    // Comes last because knob_defaults reads the name and part count stored just above.
    if (const GuestItemRecord* ir = gk_live_item(t.instrument)) knob_defaults(r, ir);
    return item;
}

// ---- the types without pair rules of their own, bitmaps, views, samples, envelopes

uint32_t create_generic_va(PPCContext* c, const Call& call, uint32_t ctype, const TagPairs& p) {
    uint32_t name = 0;
    // The name is settled before the mint, so a refusal returns 0 with nothing to undo. After the
    // mint, each failing branch has to go through undo.
    if (!read_name(c, call, p, ctype, &name)) return 0;
    const Item item = gk_mint_item(call.name, ctype, name, p.count, 1);
    if (!item) return 0;
    switch (ctype) {
    case GK_CTYPE_BITMAP: {
        GuestItemRecord* r = gk_live_item(item);
        // The graphics folio reads (tag, value) words in one flat array.
        uint32_t words[2 * tessel::gk::kMaxListPairs];
        uint32_t tag12 = 0;
        for (uint32_t i = 0; i < p.count; ++i) {
            // Tag and value sit side by side: pair 3 fills words 6 and 7. The array has room for
            // kMaxListPairs pairs, which p.count must not exceed.
            words[2 * i] = p.pairs[i].tag;
            words[2 * i + 1] = p.pairs[i].value;
            if (p.pairs[i].tag == 12) tag12 = p.pairs[i].value;
        }
        if (!r || !gk_configure_bitmap_item(r, words, p.count)) return undo(item, 0);
        r->tag12_value = tag12;
        return item;
    }
    case GK_CTYPE_VIEW: {
        GuestItemRecord* r = gk_live_item(item);
        if (!r || !configure_view(r, p)) return undo(item, 0);
        return item;
    }
    case GK_CTYPE_SAMPLE:
        return configure_sample(c, item, p, true);
    case GK_CTYPE_ENVELOPE: {
        // An envelope without any tags is a valid bare item, so it skips the configuration.
        if (p.count == 0 && !p.has_continuation) return item;
        GuestItemRecord* r = gk_live_item(item);
        if (!r) return undo(item, 0);
        const uint32_t rc = gk_configure_envelope_item(c, r, p.pairs, p.count, p.has_continuation ? p.continuation : 0);
        // An envelope failure returns the folio's own code, where bitmaps, views and samples
        // return 0.
        return rc != 0 ? undo(item, rc) : item;
    }
    default:
        return item;
    }
}

uint32_t create_message(const TagPairs& p) {
    Item reply = 0;
    uint32_t buffer = 0;
    for (uint32_t i = 0; i < p.count; ++i) {
        if (p.pairs[i].tag == 10) reply = p.pairs[i].value;
        if (p.pairs[i].tag == 13) buffer = p.pairs[i].value;
    }
    const Item msg = m2k_create_msg(g_gk.kernel, reply);
    if (!msg) return 0;
    const uint32_t mirror = gk_LookupItem(msg);
    // The lookup result is used as a guest address unless it is 0 or the item number itself. The
    // word at offset 60 is written even without tag 13, and then holds 0.
    if (mirror != 0 && mirror != msg) wr32(g_gk.context, mirror + 60, buffer);
    return msg;
}

uint32_t create_ioreq(const TagPairs& p) {
    M2kTag list[kMaxListPairs + 2];
    // The kernel takes a tag array of its own form, so the pairs are rebuilt into one. Its result
    // goes back to the guest unchanged.
    const uint32_t n = tessel::gk::build_ioreq_tags(p, list);
    return m2k_create_ioreq_va(g_gk.kernel, list, n);
}

}  // namespace

extern "C" {

uint32_t gk_CreateItem(uint32_t content_type, uint32_t tag_list) {
    if (!gk_bound() || content_type == 0) return 0;
    const tessel::audio::GraphLock lock;
    const Call call{"CreateItem", false};
    PPCContext* c = g_gk.context;
    // A null list gives a bare item of the requested type. This comes before the type checks, so
    // even an instrument is made without a template here.
    if (tag_list == 0) return gk_mint_item(call.name, content_type, 0, 0, 1);
    TagPairs p;
    if (!tessel::gk::read_tag_list(c, tag_list, p)) return 0;
    // Instruments branch off before read_name because create_instrument checks the name itself, in
    // the order of the pairs.
    if (content_type == GK_CTYPE_INSTRUMENT) return create_instrument(c, call, p);
    uint32_t name = 0;
    if (!read_name(c, call, p, content_type, &name)) return 0;
    const Item item = gk_mint_item(call.name, content_type, name, p.count, 1);
    if (!item) return 0;
    if (content_type == GK_CTYPE_ENVELOPE) {
        GuestItemRecord* r = gk_live_item(item);
        if (!r) return undo(item, 0);
        // Passes the address of the whole guest list along with the pairs, where CreateItemVA
        // passes its continuation or 0.
        const uint32_t rc = gk_configure_envelope_item(c, r, p.pairs, p.count, tag_list);
        return rc != 0 ? undo(item, rc) : item;
    }
    if (content_type == GK_CTYPE_SAMPLE) {
        if (sample_diag()) print_sample_list(c, item, tag_list);
        // A sample's tags may continue in a further list (a library wrapper
        // puts the caller's own list behind a jump tag): the jumps are followed.
        TagPairs all;
        TagWalker walk(c, tag_list, true, true);
        uint32_t tag = 0, value = 0;
        // The count is tested before the walker moves, so a full array ends the loop without a
        // write past its end.
        while (all.count < kMaxListPairs && walk.next(&tag, &value) == WalkStep::Pair)
            all.pairs[all.count++] = M2kTag{tag, value};
        return configure_sample(c, item, all, false);
    }
    // Other types end here as named records without further setup. The pair rules for bitmaps,
    // views, attachments, probes and knobs apply under CreateItemVA.
    return item;
}

uint32_t gk_CreateItemVA(uint32_t content_type, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                         uint32_t r9, uint32_t r10) {
    if (!gk_bound() || content_type == 0) return 0;
    const Call call{"CreateItemVA", true};
    PPCContext* c = g_gk.context;
    // The stack pointer has to come from the CPU context that made the call; the bound context
    // serves when none is active.
    const PPCContext* caller = g_gk_active_cpu ? g_gk_active_cpu : c;
    // Seven registers hold three pairs and the tag of a fourth, so gather_va_pairs also gets the
    // stack pointer to reach the remaining words.
    const uint32_t regs[7] = {r4, r5, r6, r7, r8, r9, r10};
    TagPairs p;
    tessel::gk::gather_va_pairs(c, regs, caller->r[1], p);
    // Messages and IO requests are the kernel's, under its own mutex.
    if (content_type == 0x109) return create_message(p);
    if (content_type == 0x10E) return create_ioreq(p);
    const tessel::audio::GraphLock lock;
    switch (content_type) {
    case GK_CTYPE_INSTRUMENT: return create_instrument(c, call, p);
    case GK_CTYPE_ATTACHMENT: return create_attachment(c, call, p);
    case GK_CTYPE_PROBE: return create_probe(c, call, p);
    case GK_CTYPE_KNOB: return create_knob(c, call, p);
    default: return create_generic_va(c, call, content_type, p);
    }
}

}  // extern "C"
