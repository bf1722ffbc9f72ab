// Link-time defaults for the graphics folio services GS_AllocBitmaps uses.
// Each is weak; the graphics folio's definitions replace them. Without the
// graphics folio a bitmap takes its size and type from its creation tags and
// has no guest-visible mirror.
#include <cstdint>

#include "devices/display/gstate_folio.h"

extern "C" {

__attribute__((weak)) bool gk_configure_bitmap_item(GuestItemRecord* record, const uint32_t* tags, uint32_t count) {
    if (!record) return false;
    uint32_t width = 320, height = 240, type = 1;
    for (uint32_t i = 0; tags && i < count; ++i) {
        const uint32_t tag = tags[2 * i], value = tags[2 * i + 1];
        if (tag == 0) break;
        if (tag == 10) width = value;
        if (tag == 11) height = value;
        if (tag == 12) type = value;
    }
    if (type < 1 || type > 3) return false;
    record->bitmap_width = width;
    record->bitmap_height = height;
    record->bitmap_type = type;
    record->bitmap_buffer = 0;
    return true;
}

__attribute__((weak)) void gk_publish_bitmap_object(uint32_t, GuestItemRecord*) {}

}  // extern "C"
