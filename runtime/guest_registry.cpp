/*
 * Keeps one image pointer and one address-sorted row table per module slot in static storage.
 * Registration and reset change a slot, then advance the dispatch generation. dispatch_view copies
 * no rows: its pointer goes stale once a later registration or reset reallocates the table.
 */
#include "runtime/guest_registry.h"
#include "runtime/dispatch_generation.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tessel {

uint64_t detail::g_dispatch_generation = 1;

namespace {

struct SlotRegistry {
    const GuestImageDescriptor* image = nullptr;
    std::vector<DispatchEntry> rows;
};

SlotRegistry& slot_ref(uint32_t slot) {
    // Built on the first call, so static initialisers elsewhere can register early. Callers must
    // check slot against kModuleCount first.
    static SlotRegistry slots[kModuleCount];
    return slots[slot];
}

}  // namespace

bool register_guest_image(uint32_t slot, const GuestImageDescriptor* image) {
    if (slot >= kModuleCount) return false;
    slot_ref(slot).image = image;
    detail::next_dispatch_generation();
    return true;
}

const GuestImageDescriptor* registered_guest_image(uint32_t slot) {
    return slot < kModuleCount ? slot_ref(slot).image : nullptr;
}

size_t register_dispatch_rows(uint32_t slot, const DispatchEntry* rows, size_t count) {
    if (slot >= kModuleCount || (!rows && count)) return 0;
    std::vector<DispatchEntry>& table = slot_ref(slot).rows;
    auto by_addr = [](const DispatchEntry& a, const DispatchEntry& b) { return a.guest_addr < b.guest_addr; };
    size_t added = 0;
    for (size_t i = 0; i < count; ++i) {
        // Finds the first row not below the new address: its duplicate or the insertion point.
        // With 0x10 and 0x30 present, 0x20 goes before 0x30.
        auto it = std::lower_bound(table.begin(), table.end(), rows[i], by_addr);
        if (it != table.end() && it->guest_addr == rows[i].guest_addr) {
            std::fprintf(stderr, "[recomp] duplicate dispatch row %#x in module %u ignored\n", rows[i].guest_addr, slot);
            continue;
        }
        table.insert(it, rows[i]);
        ++added;
    }
    detail::next_dispatch_generation();
    return added;
}

void reset_guest_registry() {
    for (uint32_t s = 0; s < kModuleCount; ++s) {
        slot_ref(s).image = nullptr;
        slot_ref(s).rows.clear();
        // clear() keeps the capacity; this asks for it back.
        slot_ref(s).rows.shrink_to_fit();
    }
    detail::next_dispatch_generation();
}

DispatchView dispatch_view(uint32_t slot) {
    if (slot >= kModuleCount) return {nullptr, 0, 0, 0};
    const SlotRegistry& r = slot_ref(slot);
    // Without rows the pointer may be null, so readers go by count.
    return {r.rows.data(), r.rows.size(), r.image ? r.image->text_base : 0u, r.image ? r.image->text_size : 0u};
}

}  // namespace tessel
