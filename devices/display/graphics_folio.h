// The graphics folio (folio 3): pixel buffers of bitmap items, attaching
// bitmaps to views, the view list and the tag query; the bitmap's
// guest-visible record; and the notifications that tell the command-list
// bridge which view, frame buffer and Z buffer the triangle-engine device
// uses.
#pragma once

#include <cstdint>

#include "kernel/os/gk_state.h"

struct PPCContext;

namespace tessel::gfx {

// Guest-visible bitmap records, one per item slot.
constexpr uint32_t kBitmapMirrorBase = GK_BITMAP_MIRROR_BASE;  // + 0x80 x slot
constexpr uint32_t kBitmapMirrorSize = 100;
constexpr uint32_t kViewRecordBase = GK_VIEW_MIRROR_BASE;      // + 0x100 x slot

// Results written to r3.
constexpr uint32_t kErrBadView = 0xD55B9001u;
constexpr uint32_t kErrBadTag = 0xD55B9002u;
constexpr uint32_t kErrTagValue = 0xD55B9003u;
constexpr uint32_t kErrTagList = 0xD55B9009u;
constexpr uint32_t kErrWindow = 0xD55B9102u;
constexpr uint32_t kErrBitmap = 0xD55B9104u;
constexpr uint32_t kErrInList = 0xD55B910Du;

// Bitmap flag bits.
constexpr uint32_t kBitmapFlagDisplayable = 0x1;  // tag 1024
constexpr uint32_t kBitmapFlagRenderable = 0x2;   // tag 1025
constexpr uint32_t kBitmapFlagAligned = 0x4;      // tag 1026
constexpr uint32_t kBitmapFlagExtra = 0x8;        // tag 1280

// The view description words as the kernel's view creation stores them.
enum ViewWord : uint32_t {
    kViewDisplayX = 0,
    kViewDisplayY = 1,
    kViewDisplayWidth = 2,
    kViewDisplayHeight = 3,  // display lines
    kViewSourceWidth = 4,
    kViewSourceHeight = 5,   // bitmap rows
    kViewSourceX = 6,
    kViewSourceY = 7,
    kViewType = 8,           // 5 or 6, plus 0x10000000
    kViewBitmap = 10,
    kViewSignalMask1 = 11,
    kViewSignalMask2 = 12,
};

inline uint32_t item_slot(Item item) { return (item >> 4) & 0xFF; }
inline uint32_t bitmap_mirror_address(Item item) { return kBitmapMirrorBase + 0x80 * item_slot(item); }
inline uint32_t view_record_address(Item item) { return kViewRecordBase + 0x100 * item_slot(item); }

// The record of a live item of that content type, else null.
GuestItemRecord* live_of_type(Item item, uint32_t content_type);

// A tag pair for bitmap configuration.
struct TagPair {
    uint32_t tag;
    uint32_t value;
};

}  // namespace tessel::gfx

extern "C" {

// The folio's entry from the selector router: 1 served, 0 not.
uint32_t recomp_call_graphics_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
uint32_t recomp_call_graphics_dispatch_impl(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

// Fills a bitmap record from `count` (tag, value) pairs (two words each in
// `tags`); false leaves the record unchanged.
bool gk_configure_bitmap_item(GuestItemRecord* record, const uint32_t* tags, uint32_t count);
void gk_publish_bitmap_object(Item item, GuestItemRecord* record);
void gk_publish_view_bitmap_attachment(Item view, GuestItemRecord* view_record);
void gk_notify_graphics_state(uint32_t io, uint32_t command, uint32_t argument);
void gk_notify_graphics_surface(void);
// LookupItem's bitmap hook: republishes the bitmap's guest-visible record.
void m2_gstate_publish_bitmap(Item item, uint32_t slot);

}  // extern "C"
