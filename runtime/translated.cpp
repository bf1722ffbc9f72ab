#include "runtime/translated.h"

namespace tessel {
namespace {

// Heads of the per-slot lists. Constant-initialised (zero) before any unit's
// rows link themselves in during start-up.
constinit const TranslatedRows* g_heads[kModuleCount] = {};

}  // namespace

TranslatedRows::TranslatedRows(uint32_t slot, const NamedRow* rows, size_t count)
    : rows_(rows), count_(count), next_(nullptr) {
    if (slot >= kModuleCount) return;
    next_ = g_heads[slot];
    g_heads[slot] = this;
}

const TranslatedRows* TranslatedRows::head(uint32_t slot) { return slot < kModuleCount ? g_heads[slot] : nullptr; }

size_t TranslatedRows::register_all(uint32_t slot) {
    size_t added = 0;
    for_each(slot, [&](const NamedRow& r) {
        const DispatchEntry row{r.guest_addr, r.fn};
        added += register_dispatch_rows(slot, &row, 1);
    });
    return added;
}

}  // namespace tessel
