// Guest-side probes of the folio registry's reports.
#include "runtime/selector_probe.h"

#include "runtime/selector_path.h"

namespace tessel {

namespace {
// Non-null marker for selectors served by a fixed set rather than a slot.
const void* const kServed = reinterpret_cast<const void*>(static_cast<uintptr_t>(1));
}  // namespace

const void* guest_registry_probe(uint32_t folio, uint32_t ordinal) {
    switch (folio) {
        case 1: {
            if ((ordinal >= 89 && ordinal <= 91) || kernel_save_restore_ordinal(ordinal)) return kServed;
            if (!kernel_dispatch_bound()) return nullptr;
            const int32_t slot = kernel_ordinal_slot(ordinal);
            if (slot < 0) return nullptr;
            return reinterpret_cast<const void*>(m2_kernel_dispatch_global()[slot]);
        }
        case 6: return audio_selector_dispatched(ordinal) ? kServed : nullptr;
        case 9: return ordinal <= 2 ? kServed : nullptr;
        default: return nullptr;
    }
}

int guest_observed_probe(uint32_t folio, uint32_t ordinal) {
    return static_cast<int>(m2_selector_observed(folio, ordinal, nullptr, nullptr));
}

}  // namespace tessel
