// Font files and font items: FindAndOpenItem for fonts reads the font file
// whole into guest memory, checks its IFF header, builds the FontRecord and
// creates the font item; deleting the item gives the memory back.
#include <cstdio>
#include <cstring>

#include "devices/fonts/font_folio.h"
#include "devices/fonts/font_internal.h"
#include "devices/fs/raw_files.h"
#include "kernel/os/gk_modules.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace {

using namespace tessel;

constexpr uint32_t kIdForm = 0x464F524Du;  // FORM
constexpr uint32_t kIdFont = 0x464F4E54u;  // FONT
constexpr uint32_t kMinFileSize = 128u;
constexpr uint32_t kMaxFileSize = 16u * 1024u * 1024u;

// Copies a guest name of at most 64 bytes with its zero; false when it is
// unreadable or not terminated in time.
bool copy_name(PPCContext* c, uint32_t address, char (&out)[kFontNameBlockSize]) {
    return m2m_copy_guest_string(c, m2m_rd8_guest, address, out, kFontNameBlockSize) >= 0;
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Header checks of the font file in guest memory; 0 when it is usable.
uint32_t check_header(const uint8_t* f, uint32_t size) {
    if (be32(f) != kIdForm || be32(f + 4) > size || be32(f + 8) != kIdFont || be32(f + 12) != kIdFont ||
        be32(f + 16) > size - 12)
        return kFontErrBadFile;
    if (((uint32_t(f[22]) << 8) | f[23]) != 4) return kFontErrBadVersion;
    if (be32(f + 32) != 4) return kFontErrBadTexel;
    const uint32_t table = be32(f + 96), texels = be32(f + 104);
    if (size < (table > texels ? table : texels) || be32(f + 88) == 0 || be32(f + 84) == 0) return kFontErrBadFile;
    return 0;
}

// The largest run of codes one texture load may cover, and the largest gap
// between used codes inside one, for cells of this size.
void range_limits(uint32_t row_length, uint32_t cell_height, uint32_t* max_range, uint32_t* max_gap) {
    *max_range = 0;
    *max_gap = 0;
    if (row_length > 16384 || cell_height > 16384) return;
    const uint64_t p = uint64_t(row_length) * cell_height;
    if (p < 1 || p > 16384) return;
    uint64_t q = 16384 / p;
    if (q * 2 * row_length > 1024) q = 1024 / (2 * uint64_t(row_length));
    *max_range = static_cast<uint32_t>(q);
    *max_gap = 4;
}

}  // namespace

extern "C" {

uint32_t m2_font_find_and_open_item(uint32_t type, uint32_t tags) {
    PPCContext* c = m2_guest_kernel_get_active_context();
    if (!c || !c->mem) return kFontErrNoFile;
    if (type != kFontItemType) return kFontErrBadType;
    auto alloc = font_kernel_handler<FontAllocMemFn>(kFontSlotAllocMem);
    auto release = font_kernel_handler<FontFreeMemFn>(kFontSlotFreeMem);
    auto create = font_kernel_handler<FontCreateItemFn>(kFontSlotCreateItem);
    if (!alloc || !release || !create) return kFontErrNoFile;

    if (tags < 1 || tags > 0x0FFFFFF8u) return kFontErrBadArg;
    uint32_t name_address = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        const uint64_t at = uint64_t(tags) + 8u * i;
        if (at + 8 > RECOMP_GUEST_MEM) break;
        const uint32_t tag = rd32(c, static_cast<uint32_t>(at));
        if (tag == 0 || tag == 0xFFFFFFFFu) break;
        if (tag == 1) name_address = rd32(c, static_cast<uint32_t>(at + 4));
    }
    char name[kFontNameBlockSize];
    if (name_address == 0 || !copy_name(c, name_address, name)) return kFontErrBadArg;

    // A font already open is shared: count the open, read nothing.
    for (FontSlot& s : g_font_slots) {
        if (!s.used || s.name_block == 0) continue;
        char open_name[kFontNameBlockSize];
        if (!copy_name(c, s.name_block, open_name) || std::strcmp(open_name, name) != 0) continue;
        if (s.record) wr32(c, s.record + kFrOpenCount, rd32(c, s.record + kFrOpenCount) + 1);
        return s.item;
    }

    FontSlot* slot = nullptr;
    for (FontSlot& s : g_font_slots)
        if (!s.used) {
            slot = &s;
            break;
        }
    if (!slot) return kFontErrNoMemory;

    uint32_t file = m2_host_raw_open(name);
    if (!file) {
        char path[96];
        std::snprintf(path, sizeof path, "System.m2/Fonts/%.26s.font", name);
        file = m2_host_raw_open(path);
    }
    if (!file) return kFontErrNoFile;
    const uint32_t size = m2_host_raw_size(file);
    if (size < kMinFileSize || size > kMaxFileSize) {
        m2_host_raw_close(file);
        return kFontErrNoFile;
    }
    const uint32_t block = alloc(size, 0);
    if (block == 0 || uint64_t(block) + size > RECOMP_GUEST_MEM) {
        if (block) release(block, size);
        m2_host_raw_close(file);
        return kFontErrNoFile;
    }
    const int32_t got = m2_host_raw_read(file, c->mem + block, size);
    m2_host_raw_close(file);
    if (got < 0 || static_cast<uint32_t>(got) < size) {
        release(block, size);
        return kFontErrNoFile;
    }

    const uint32_t name_block = alloc(kFontNameBlockSize, 0);
    if (!name_block) {
        release(block, size);
        return kFontErrNoMemory;
    }
    const size_t name_length = std::strlen(name);
    for (size_t i = 0; i <= name_length; ++i) wr8(c, name_block + static_cast<uint32_t>(i), uint8_t(name[i]));
    const uint32_t record = alloc(kFontRecordSize, 0);
    if (!record) {
        release(block, size);
        release(name_block, kFontNameBlockSize);
        return kFontErrNoMemory;
    }
    for (uint32_t i = 0; i < kFontRecordSize; i += 4) wr32(c, record + i, 0);
    wr8(c, record + 8, 6);
    wr8(c, record + 9, 1);
    wr32(c, record + 12, kFontRecordSize);
    wr32(c, record + kFrName, name_block);
    wr32(c, record + kFrOpenCount, 1);
    wr32(c, record + 40, 1);

    auto give_back = [&] {
        release(record, kFontRecordSize);
        release(name_block, kFontNameBlockSize);
        release(block, size);
    };
    const uint8_t* f = c->mem + block;
    if (const uint32_t bad = check_header(f, size)) {
        give_back();
        return bad;
    }

    wr8(c, record + 20, f[20]);
    wr8(c, record + 21, f[21]);
    wr32(c, record + 44, be32(f + 44));
    wr32(c, record + kFrCellHeight, be32(f + 84));
    wr32(c, record + 52, be32(f + 80));
    wr32(c, record + kFrDepth, 4);
    wr32(c, record + kFrFirstCode, be32(f + 68));
    wr32(c, record + kFrLastCode, be32(f + 72));
    wr32(c, record + kFrSpacing, be32(f + 60));
    wr32(c, record + kFrAscent, be32(f + 52));
    wr32(c, record + kFrDescent, be32(f + 56));
    wr32(c, record + kFrLeading, be32(f + 64));
    wr32(c, record + kFrRowLength, be32(f + 88));
    wr32(c, record + kFrFileBlock, block);
    wr32(c, record + kFrCharTable, block + be32(f + 96));
    wr32(c, record + kFrTexels, block + be32(f + 104));
    uint32_t max_range = 0, max_gap = 0;
    range_limits(be32(f + 88), be32(f + 84), &max_range, &max_gap);
    wr32(c, record + kFrMaxRange, max_range);
    wr32(c, record + kFrMaxGap, max_gap);

    // No item, or the kernel's error for one: the blocks go back and no
    // slot is kept; an error is handed on as it came.
    const uint32_t item = create(kFontItemType, tags);
    if (item == 0 || static_cast<int32_t>(item) < 0) {
        give_back();
        return item == 0 ? kFontErrNoItem : item;
    }
    wr32(c, record + kFrItem, item);
    *slot = FontSlot{1, item, name_block, block, size, record};
    return item;
}

void m2_font_reset_slots(void) {
    // The guest blocks the slots name go with the heap the same reset clears.
    for (FontSlot& s : g_font_slots) s = FontSlot{};
}

void m2_font_release_item(uint32_t item) {
    if (item == 0) return;
    for (FontSlot& s : g_font_slots) {
        if (!s.used || s.item != item) continue;
        if (auto release = font_kernel_handler<FontFreeMemFn>(kFontSlotFreeMem)) {
            if (s.file_block) release(s.file_block, s.file_size);
            if (s.record) release(s.record, kFontRecordSize);
            if (s.name_block) release(s.name_block, kFontNameBlockSize);
        }
        s = FontSlot{};
        return;
    }
}

}  // extern "C"
