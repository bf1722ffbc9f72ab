// The display devices across a save state. The bitmap and view records and
// the triangle-engine device's words (current view, frame buffer, Z buffer,
// clear words) live in host memory, which the save state's runtime block
// does not carry. Before a save every live bitmap and view writes its record
// into the guest-OS mirror area of its own item slot that its type leaves
// unused: a bitmap into the view-mirror area of its slot, a view into the
// bitmap-mirror area of its slot (an item slot holds one item at a time, so
// those bytes belong to nobody else). After a load the records and the device
// words are rebuilt from there, and the command-list bridge is told the
// buffers, the view and the surfaces again, before any guest task runs.
#include "devices/display/display_restore.h"

#include "devices/display/graphics_folio.h"
#include "devices/display/te_device.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "runtime/guest_memory.h"

namespace {

using tessel::gfx::item_slot;

constexpr uint32_t kBitmapRecordMagic = 0x424D5243u;  // "BMRC"
constexpr uint32_t kViewRecordMagic = 0x56575243u;    // "VWRC"
constexpr uint32_t kRoleFrameBuffer = 1, kRoleZBuffer = 2;

// Where each type keeps its record: the other type's mirror area of the slot.
uint32_t bitmap_record_at(uint32_t slot) { return GK_VIEW_MIRROR_BASE + 0x100 * slot; }
uint32_t view_record_at(uint32_t slot) { return GK_BITMAP_MIRROR_BASE + 0x80 * slot; }

Item item_of(uint32_t slot) { return (g_gk.items[slot].generation << 12) | (slot << 4) | GK_KIND_RECORD; }

// The bitmap fields in record order (words 2 to 16 of the record).
uint32_t* bitmap_field(GuestItemRecord& r, uint32_t i) {
    uint32_t* const fields[] = {&r.bitmap_width,          &r.bitmap_height,        &r.bitmap_type,
                                &r.bitmap_flags,          &r.bitmap_buffer,        &r.bitmap_clip_x,
                                &r.bitmap_clip_y,         &r.bitmap_clip_width,    &r.bitmap_clip_height,
                                &r.bitmap_buffer_size,    &r.bitmap_alloc_flags,   &r.bitmap_alloc_care_mask,
                                &r.bitmap_alloc_state_bits, &r.bitmap_link,        &r.tag12_value};
    return fields[i];
}
constexpr uint32_t kBitmapFields = 15;

// Bitmap record: magic, item, the 15 fields, roles, Z word, 4 clear words.
void write_bitmap_record(PPCContext* c, uint32_t slot, GuestItemRecord& r) {
    const GkGraphicsWords& g = g_gk.graphics;
    const Item item = item_of(slot);
    const uint32_t at = bitmap_record_at(slot);
    wr32(c, at, kBitmapRecordMagic);
    wr32(c, at + 4, item);
    for (uint32_t i = 0; i < kBitmapFields; ++i) wr32(c, at + 8 + 4 * i, *bitmap_field(r, i));
    const uint32_t roles = (g.bitmap_d0006 == item ? kRoleFrameBuffer : 0) | (g.bitmap_d0005 == item ? kRoleZBuffer : 0);
    wr32(c, at + 68, roles);
    wr32(c, at + 72, roles & kRoleZBuffer ? g.bitmap_d0005_word : 0);
    for (uint32_t i = 0; i < 4; ++i) wr32(c, at + 76 + 4 * i, roles & kRoleFrameBuffer ? g.surface_words[i] : 0);
}

// View record: magic, item, the 13 view words, owner, both flags, the view
// list flag and whether the triangle-engine device shows it.
void write_view_record(PPCContext* c, uint32_t slot, const GuestItemRecord& r) {
    const Item item = item_of(slot);
    const uint32_t at = view_record_at(slot);
    wr32(c, at, kViewRecordMagic);
    wr32(c, at + 4, item);
    for (uint32_t i = 0; i < 13; ++i) wr32(c, at + 8 + 4 * i, r.view_words[i]);
    wr32(c, at + 60, r.view_owner);
    wr32(c, at + 64, r.view_flags[0]);
    wr32(c, at + 68, r.view_flags[1]);
    wr32(c, at + 72, r.in_view_list);
    wr32(c, at + 76, g_gk.graphics.view_item == item ? 1 : 0);
}

bool record_matches(PPCContext* c, uint32_t at, uint32_t magic, Item item) {
    return rd32(c, at) == magic && rd32(c, at + 4) == item;
}

}  // namespace

extern "C" {

void gk_display_state_publish(void) {
    PPCContext* c = g_gk.context;
    if (!c || !c->mem) return;
    for (uint32_t slot = 0; slot < GK_ITEM_RECORDS; ++slot) {
        GuestItemRecord& r = g_gk.items[slot];
        if (!r.in_use) continue;
        if (r.content_type == GK_CTYPE_BITMAP) write_bitmap_record(c, slot, r);
        if (r.content_type == GK_CTYPE_VIEW) write_view_record(c, slot, r);
    }
}

void gk_display_state_rebuild(void) {
    PPCContext* c = g_gk.context;
    if (!c || !c->mem) return;
    GkGraphicsWords& g = g_gk.graphics;
    g = GkGraphicsWords{};
    for (uint32_t slot = 0; slot < GK_ITEM_RECORDS; ++slot) {
        GuestItemRecord& r = g_gk.items[slot];
        if (!r.in_use) continue;
        const Item item = item_of(slot);
        if (r.content_type == GK_CTYPE_BITMAP) {
            const uint32_t at = bitmap_record_at(slot);
            if (!record_matches(c, at, kBitmapRecordMagic, item)) continue;
            for (uint32_t i = 0; i < kBitmapFields; ++i) *bitmap_field(r, i) = rd32(c, at + 8 + 4 * i);
            const uint32_t roles = rd32(c, at + 68);
            if (roles & kRoleFrameBuffer) {
                g.bitmap_d0006 = item;
                for (uint32_t i = 0; i < 4; ++i) g.surface_words[i] = rd32(c, at + 76 + 4 * i);
            }
            if (roles & kRoleZBuffer) {
                g.bitmap_d0005 = item;
                g.bitmap_d0005_word = rd32(c, at + 72);
            }
        } else if (r.content_type == GK_CTYPE_VIEW) {
            const uint32_t at = view_record_at(slot);
            if (!record_matches(c, at, kViewRecordMagic, item)) continue;
            for (uint32_t i = 0; i < 13; ++i) r.view_words[i] = rd32(c, at + 8 + 4 * i);
            r.view_owner = rd32(c, at + 60);
            r.view_flags[0] = rd32(c, at + 64);
            r.view_flags[1] = rd32(c, at + 68);
            r.in_view_list = rd32(c, at + 72) ? 1 : 0;
            if (rd32(c, at + 76)) g.view_item = item;
        }
    }
    // The bridge learns the buffers' spans, the view and the surfaces again.
    for (uint32_t slot = 0; slot < GK_ITEM_RECORDS; ++slot) {
        const GuestItemRecord& r = g_gk.items[slot];
        if (r.in_use && r.content_type == GK_CTYPE_BITMAP && r.bitmap_buffer)
            m2_guest_graphics_bitmap_buffer_c(item_of(slot), r.bitmap_buffer, r.bitmap_buffer_size);
    }
    if (g.view_item) gk_notify_graphics_state(0, tessel::te::kCmdSetView, g.view_item);
    gk_notify_graphics_surface();
}

}  // extern "C"
