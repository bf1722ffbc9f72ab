// Graphics folio ordinals, bitmap configuration, the bitmap's guest-visible
// record and the bridge notifications of the triangle-engine device state.
// Everything runs on the calling guest task's thread, one task at a time, so
// no lock is taken here except the display lock inside the publication.
#include "devices/display/graphics_folio.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "devices/display/display_publication.h"
#include "devices/io/device_diag.h"
#include "devices/io/device_contract.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace tessel::gfx {

// The kind nibble is tested before the lookup and the content type after it, so callers can pass
// raw guest words, such as a tag value or a stored link, and need only a null check. A bitmap
// handle passed where a view is wanted yields null as well.
GuestItemRecord* live_of_type(Item item, uint32_t content_type) {
    if ((item & 0xF) != GK_KIND_RECORD) return nullptr;
    GuestItemRecord* r = gk_live_item(item);
    if (!r || r->content_type != content_type) return nullptr;
    return r;
}

}  // namespace tessel::gfx

using namespace tessel::gfx;

namespace {


// The caller must run on the bound guest's memory.
bool caller_ok(PPCContext* ctx) { return gk_bound() && ctx && ctx->mem == g_gk.context->mem; }

bool state2_diag() { return tessel::devdiag::switches().state2_input; }

// Counts diagnostic lines so that printing stops after 64. It advances only while the diagnostic
// switch is on, because the switch is tested first.
std::atomic<uint32_t> g_modify_diag_lines{0};

// Ordinal 1 on a bitmap: exactly (17, buffer)(0).
void modify_bitmap(PPCContext* ctx, Item item, GuestItemRecord* r, uint32_t list, uint32_t pc) {
    // Every early return in this function leaves r3 at the 0xFFFFFFFF that modify_graphics_item
    // stored beforehand, and leaves the record untouched.
    if (list > 0xFFFFFF8u) return;
    if (rd32(ctx, list) != 17 || rd32(ctx, list + 8) != 0) return;
    const uint32_t buffer = rd32(ctx, list + 4);
    if (buffer != 0) {
        // The buffer must lie below 0x10000000 and be a multiple of 4, so 0x00123402 is refused.
        // Buffer 0 skips these checks and detaches the pixels.
        if ((buffer & 0xF0000003u) != 0) return;
        // The size is compared with the limit first so that the subtraction cannot wrap. Testing
        // buffer + size instead could overflow 32 bits and let a bad span through.
        if (r->bitmap_buffer_size > M2_DEVICE_MEMORY_LIMIT || buffer > M2_DEVICE_MEMORY_LIMIT - r->bitmap_buffer_size) return;
    }
    // The aligned flag takes priority: flags 0x5 give mask 31, flags 0x3 give 3, and 0x8 alone
    // gives 0. Configuration resets the mask to 0, so it has to be derived here when a buffer is
    // set.
    if (r->bitmap_flags & kBitmapFlagAligned)
        r->bitmap_alloc_care_mask = 31;
    else if (r->bitmap_flags & (kBitmapFlagDisplayable | kBitmapFlagRenderable))
        r->bitmap_alloc_care_mask = 3;
    else
        r->bitmap_alloc_care_mask = 0;
    r->bitmap_alloc_state_bits = 0;
    r->bitmap_buffer = buffer;
    // The guest-visible record is copied from the item record, so this must come after the fields
    // above are stored.
    gk_publish_bitmap_object(item, r);
    ctx->r[3] = item;
    m2_guest_graphics_bitmap_buffer_c(item, buffer, r->bitmap_buffer_size);
    if (state2_diag() && g_modify_diag_lines.fetch_add(1) < 64)
        std::fprintf(stderr, "[gk-input] ModifyGraphicsItemVA pc=%#x item=%#x tag=%#x buffer=%#x -> %#x\n", pc, item,
                     17u, buffer, item);
}

// Ordinal 1 on a view: tag walk, checks, then the display publication.
void modify_view(PPCContext* ctx, Item view, GuestItemRecord* v, uint32_t list) {
    // Starting from the view's present bitmap means a null list, or one without tag 17, publishes
    // that same bitmap again.
    Item candidate = v->view_words[kViewBitmap];
    bool no_signals = false;
    if (list != 0) {
        bool ended = false;
        // The terminator must be among the first 32 pairs. The bound keeps an unterminated guest
        // list from being walked without end; such a list is refused after the loop.
        for (uint32_t i = 0; i < 32; ++i) {
            const uint32_t at = list + 8 * i;
            // The last pair that fits below 0x10000000 starts at 0xFFFFFF8, with its value at
            // 0xFFFFFFC.
            if (at < list || at > 0xFFFFFF8u) {
                ctx->r[3] = kErrBadTag;
                return;
            }
            const uint32_t tag = rd32(ctx, at);
            const uint32_t value = rd32(ctx, at + 4);
            if (tag == 0) {
                ended = true;
                break;
            }
            switch (tag) {
                // Nothing is stored in the view during the walk, so a later bad tag leaves it
                // unchanged. If a tag is repeated, the last value counts.
                case 17: candidate = value; break;
                // Tags 24 and 25 are tolerated only with value 0; another value gets its own error
                // code, distinct from that of an unknown tag.
                case 24:
                case 25:
                    if (value != 0) {
                        ctx->r[3] = kErrTagValue;
                        return;
                    }
                    break;
                case 1024: no_signals = value != 0; break;
                default: ctx->r[3] = kErrBadTag; return;
            }
        }
        if (!ended) {
            ctx->r[3] = kErrBadTag;
            return;
        }
    }
    GuestItemRecord* b = live_of_type(candidate, GK_CTYPE_BITMAP);
    if (!b || !(b->bitmap_flags & kBitmapFlagDisplayable) || b->bitmap_type != 1) {
        ctx->r[3] = tessel::gfx::kErrBitmap;
        return;
    }
    const int32_t sx = static_cast<int32_t>(v->view_words[kViewSourceX]);
    const int32_t sy = static_cast<int32_t>(v->view_words[kViewSourceY]);
    const uint64_t sw = v->view_words[kViewSourceWidth];
    const uint64_t sh = v->view_words[kViewSourceHeight];
    // The origin is read as signed, so a word with the top bit set counts as negative and is
    // refused. The sums use 64 bits: origin 1 with width 0xFFFFFFFF gives 0x100000000 and fails,
    // where 32 bits would wrap to 0 and pass. A window that ends exactly at the bitmap's edge is
    // allowed.
    if (sx < 0 || sy < 0 || uint64_t(sx) + sw > b->bitmap_width || uint64_t(sy) + sh > b->bitmap_height) {
        ctx->r[3] = kErrWindow;
        return;
    }
    // A bitmap may exist without pixels, since configuration accepts buffer 0, but it cannot be
    // shown in that state.
    if (b->bitmap_buffer == 0 || b->bitmap_buffer_size > M2_DEVICE_MEMORY_LIMIT || b->bitmap_buffer > M2_DEVICE_MEMORY_LIMIT - b->bitmap_buffer_size) {
        ctx->r[3] = tessel::gfx::kErrBitmap;
        return;
    }
    // Reached only after every check has passed; the publication stores the candidate as the
    // view's bitmap and supplies the handle for r3.
    ctx->r[3] = m2_display_publish_view(view, v, candidate, no_signals ? 1 : 0);
}

// Returns 1 even for a refusal, because 1 means the ordinal was handled and the outcome travels in
// r3. Both arguments are read before r3 is overwritten with the default failure value, which
// stands for a dead item or one that is neither bitmap nor view.
uint32_t modify_graphics_item(PPCContext* ctx, uint32_t pc) {
    const Item item = ctx->r[3];
    const uint32_t list = ctx->r[4];
    ctx->r[3] = 0xFFFFFFFFu;
    if (!caller_ok(ctx)) return 1;
    if ((item & 0xF) != GK_KIND_RECORD) return 1;
    GuestItemRecord* r = gk_live_item(item);
    if (!r) return 1;
    if (r->content_type == GK_CTYPE_BITMAP)
        modify_bitmap(ctx, item, r, list, pc);
    else if (r->content_type == GK_CTYPE_VIEW)
        modify_view(ctx, item, r, list);
    return 1;
}

// Sets only the list flag and publishes no picture; that happens through modify_view. A non-zero
// r4 is refused with the same code as a bad view.
uint32_t add_view_to_list(PPCContext* ctx) {
    GuestItemRecord* v = caller_ok(ctx) ? live_of_type(ctx->r[3], GK_CTYPE_VIEW) : nullptr;
    if (!v || ctx->r[4] != 0) {
        ctx->r[3] = kErrBadView;
        return 1;
    }
    if (v->in_view_list) {
        ctx->r[3] = kErrInList;
        return 1;
    }
    v->in_view_list = 1;
    ctx->r[3] = 0;
    return 1;
}

// Succeeds for a live view even if it was not in the list. The withdrawal takes effect only when
// this view's image is the published one, so removing another view leaves the picture up.
uint32_t remove_view(PPCContext* ctx) {
    const Item view = ctx->r[3];
    GuestItemRecord* v = caller_ok(ctx) ? live_of_type(view, GK_CTYPE_VIEW) : nullptr;
    if (!v) {
        ctx->r[3] = kErrBadView;
        return 1;
    }
    v->in_view_list = 0;
    m2_display_withdraw_view(view);
    ctx->r[3] = 0;
    return 1;
}

// Looks at the first pair only. A null list or a leading tag 0 gives 0, and anything else ends in
// an error code: tag 1 with value 0x1000 gives kErrBadTag, while tag 1 with value 0 gives
// kErrTagList.
uint32_t tag_query(PPCContext* ctx) {
    const uint32_t list = ctx->r[3];
    if (!caller_ok(ctx)) {
        ctx->r[3] = kErrBadView;
        return 1;
    }
    if (list == 0) {
        ctx->r[3] = 0;
    } else if (list > 0xFFFFFF8u) {
        ctx->r[3] = kErrTagList;
    } else {
        const uint32_t tag = rd32(ctx, list);
        const uint32_t value = rd32(ctx, list + 4);
        if (tag == 0)
            ctx->r[3] = 0;
        else if (tag == 1)
            ctx->r[3] = (value >= 1 && value <= 0xFFFFFFCu) ? kErrBadTag : kErrTagList;
        else
            ctx->r[3] = kErrBadTag;
    }
    return 1;
}

}  // namespace

extern "C" {

// An unknown ordinal returns 0 with the registers untouched, so the caller can tell it was not
// served.
uint32_t recomp_call_graphics_dispatch_impl(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    if (!ctx) return 1;
    switch (ordinal) {
        case 1: return modify_graphics_item(ctx, pc);
        case 3: return add_view_to_list(ctx);
        case 5: return remove_view(ctx);
        case 17: return tag_query(ctx);
        default: return 0;
    }
}

// The selector router marks the census itself; this entry is for callers
// outside the router and marks it the same way.
uint32_t recomp_call_graphics_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    const uint32_t served = recomp_call_graphics_dispatch_impl(ctx, ordinal, pc);
    if (ordinal <= 1023) m2_selector_note(3, ordinal, served);
    return served;
}

// Parses into locals and writes the record only after the last check, which is what keeps it
// unchanged on failure. No tags at all gives a 320x240 bitmap of type 1 without a buffer.
bool gk_configure_bitmap_item(GuestItemRecord* record, const uint32_t* tags, uint32_t count) {
    if (!record) return false;
    uint32_t width = 320, height = 240, type = 1, flags = 0, buffer = 0;
    uint32_t clip_x = 0, clip_y = 0, clip_w = 320, clip_h = 240;
    Item link = 0;
    // True means the clip covers the whole bitmap. A clip tag turns it off and tag 1283 turns it
    // on again, so their order matters. Clip words not given keep their defaults: width 640 with
    // only tag 13 = 100 yields a 100x240 clip at the origin.
    bool whole_clip = true;
    if (count > 0 && !tags) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t tag = tags[2 * i];
        const uint32_t value = tags[2 * i + 1];
        if (tag == 0) break;
        if (tag >= 1 && tag <= 9) continue;
        switch (tag) {
            case 10: width = value; break;
            case 11: height = value; break;
            case 12: type = value; break;
            case 17: buffer = value; break;
            case 13: clip_w = value; whole_clip = false; break;
            case 14: clip_h = value; whole_clip = false; break;
            case 15: clip_x = value; whole_clip = false; break;
            case 16: clip_y = value; whole_clip = false; break;
            // Each flag tag sets its bit for a non-zero value and clears it for zero, so a later
            // pair can undo an earlier one.
            case 1024: flags = value ? (flags | 0x1) : (flags & ~0x1u); break;
            case 1025: flags = value ? (flags | 0x2) : (flags & ~0x2u); break;
            case 1026: flags = value ? (flags | 0x4) : (flags & ~0x4u); break;
            case 1280: flags = value ? (flags | 0x8) : (flags & ~0x8u); break;
            case 1281:
                if (value != 0 && !live_of_type(value, GK_CTYPE_BITMAP)) return false;
                link = value;
                break;
            case 1283:
                if (value != 0) whole_clip = true;
                break;
            default: return false;
        }
    }
    if (type < 1 || type > 3) return false;
    // Type 3 may carry only the bits 0x2 and 0x8; the displayable and aligned flags are refused.
    if (type == 3 && (flags & ~0xAu) != 0) return false;
    if (whole_clip) {
        clip_x = 0;
        clip_y = 0;
        clip_w = width;
        clip_h = height;
    } else if (clip_x > width || clip_y > height || width - clip_x < clip_w || height - clip_y < clip_h) {
        return false;
    }
    // Type 2 takes 4 bytes a pixel and the others 2, so 640x480 needs 1228800 or 614400 bytes.
    const uint64_t size = uint64_t(width) * height * (type == 2 ? 4 : 2);
    if (size > 0xFFFFFFFFull) return false;
    if (buffer > 0xFFFFFFFu) return false;
    record->bitmap_width = width;
    record->bitmap_height = height;
    record->bitmap_type = type;
    record->bitmap_flags = flags;
    record->bitmap_buffer = buffer;
    record->bitmap_clip_x = clip_x;
    record->bitmap_clip_y = clip_y;
    record->bitmap_clip_width = clip_w;
    record->bitmap_clip_height = clip_h;
    record->bitmap_buffer_size = static_cast<uint32_t>(size);
    record->bitmap_alloc_flags = 0;
    record->bitmap_alloc_care_mask = 0;
    record->bitmap_alloc_state_bits = 0;
    record->bitmap_link = link;
    return true;
}

// Rebuilds the whole guest-visible record from the host one, so it must be called again after a
// bitmap field changes. Clearing first makes the words not written below read as zero.
void gk_publish_bitmap_object(Item item, GuestItemRecord* r) {
    if (!gk_bound() || !r) return;
    PPCContext* c = g_gk.context;
    const uint32_t at = bitmap_mirror_address(item);
    std::memset(c->mem + at, 0, kBitmapMirrorSize);
    gk_record_guest_host_write(at, kBitmapMirrorSize, 0);
    wr8(c, at + 8, 2);
    wr8(c, at + 9, 1);
    wr8(c, at + 10, 0);
    wr8(c, at + 11, 0xE0);
    wr32(c, at + 12, kBitmapMirrorSize);
    wr32(c, at + 16, r->tag12_value);
    wr32(c, at + 24, item);
    wr32(c, at + 36, r->bitmap_width);
    wr32(c, at + 40, r->bitmap_height);
    wr32(c, at + 44, r->bitmap_clip_x);
    wr32(c, at + 48, r->bitmap_clip_y);
    wr32(c, at + 52, r->bitmap_clip_width);
    wr32(c, at + 56, r->bitmap_clip_height);
    wr32(c, at + 60, r->bitmap_buffer_size);
    wr32(c, at + 64, r->bitmap_alloc_flags);
    wr32(c, at + 68, r->bitmap_alloc_care_mask);
    wr32(c, at + 72, r->bitmap_alloc_state_bits);
    wr32(c, at + 76, r->bitmap_buffer);
    wr32(c, at + 80, r->bitmap_type);
    wr32(c, at + 84, r->bitmap_flags);
    // The last word holds the address of the linked bitmap's record, not its item. It stays 0 when
    // the link no longer names a live bitmap.
    if (live_of_type(r->bitmap_link, GK_CTYPE_BITMAP)) wr32(c, at + 96, bitmap_mirror_address(r->bitmap_link));
}

// The slot argument is unused because the record's address follows from the item. Items that are
// not live bitmaps are ignored.
void m2_gstate_publish_bitmap(Item item, uint32_t) {
    if (GuestItemRecord* r = live_of_type(item, GK_CTYPE_BITMAP)) gk_publish_bitmap_object(item, r);
}

void gk_publish_view_bitmap_attachment(Item view, GuestItemRecord* v) {
    if (!gk_bound() || !v) return;
    PPCContext* c = g_gk.context;
    const Item bitmap = v->view_words[kViewBitmap];
    uint32_t mirror = 0;
    if (GuestItemRecord* b = live_of_type(bitmap, GK_CTYPE_BITMAP)) {
        // The bitmap's record is refreshed before the view is pointed at it, so a guest following
        // the address finds current fields.
        gk_publish_bitmap_object(bitmap, b);
        mirror = bitmap_mirror_address(bitmap);
    }
    const uint32_t at = view_record_address(view);
    if (m2_provenance_armed()) gk_record_guest_host_write(at + 76, 8, 0);
    // Without a live bitmap the address is 0, yet the item word after it still carries whatever
    // the view holds.
    wr32(c, at + 76, mirror);
    wr32(c, at + 80, bitmap);
}

// With no live view, the view item, its rectangle and the screen size all go out as 0, but the
// frame-buffer and Z-buffer items are still passed.
void gk_notify_graphics_state(uint32_t io, uint32_t command, uint32_t argument) {
    const Item view = g_gk.graphics.view_item;
    GuestItemRecord* v = live_of_type(view, GK_CTYPE_VIEW);
    if (v) {
        m2_guest_graphics_state_c(io, command, argument, view, g_gk.graphics.bitmap_d0006, g_gk.graphics.bitmap_d0005,
                                  static_cast<int32_t>(v->view_words[kViewDisplayX]),
                                  static_cast<int32_t>(v->view_words[kViewDisplayY]),
                                  static_cast<int32_t>(v->view_words[kViewDisplayWidth]),
                                  static_cast<int32_t>(v->view_words[kViewDisplayHeight]), 640, 480);
    } else {
        m2_guest_graphics_state_c(io, command, argument, 0, g_gk.graphics.bitmap_d0006, g_gk.graphics.bitmap_d0005, 0,
                                  0, 0, 0, 0, 0);
    }
}

// The first word becomes 7 only when the frame buffer is a live bitmap with pixels; otherwise it
// stays 6 and words 1 to 4 stay 0. The Z buffer is judged separately.
void gk_notify_graphics_surface(void) {
    uint32_t w[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const GkGraphicsWords& g = g_gk.graphics;
    if (gk_bound()) {
        GuestItemRecord* fb = live_of_type(g.bitmap_d0006, GK_CTYPE_BITMAP);
        if (fb && fb->bitmap_buffer != 0) {
            w[0] = 7;
            // Packs the width into the upper half and the height into the low 11 bits: a 640x480
            // clip gives 0x028001E0. The frame buffer reports its clip size here, whereas the Z
            // buffer below reports its full size.
            w[1] = (fb->bitmap_clip_width << 16) | (fb->bitmap_clip_height & 0x7FF);
            w[2] = fb->bitmap_type == 2 ? 1 : 0;
            w[3] = fb->bitmap_buffer;
            w[4] = fb->bitmap_width;
        }
        GuestItemRecord* z = live_of_type(g.bitmap_d0005, GK_CTYPE_BITMAP);
        if (z && z->bitmap_buffer != 0) {
            w[5] = z->bitmap_buffer;
            w[6] = (z->bitmap_width << 16) | (z->bitmap_height & 0x7FF);
        }
    }
    // The Z word and the four clear words are sent even when neither buffer is live.
    w[7] = g.bitmap_d0005_word;
    for (int i = 0; i < 4; ++i) w[8 + i] = g.surface_words[i];
    m2_guest_graphics_te_surface_c(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]);
}

}  // extern "C"
