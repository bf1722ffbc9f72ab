#include "runtime/translated.h"

#include <cstdio>

#include "base/line_cap.h"

namespace tessel {
namespace {

// Heads of the per-slot lists. Constant-initialised (zero) before any unit's
// rows link themselves in during start-up.
constinit const TranslatedRows* g_heads[kModuleCount] = {};

uint32_t g_unaligned_sites = 0;
uint32_t g_unaligned_site_lines = 0;

}  // namespace

void report_unaligned_call_site(uint32_t site, const char* call, uint32_t target) {
    __atomic_add_fetch(&g_unaligned_sites, 1u, __ATOMIC_RELAXED);
    uint32_t line = 0;
    if (!take_capped_line(g_unaligned_site_lines, 17, &line)) return;
    if (line <= 16)
        std::fprintf(stderr, "[runtime] %s to %#x from unaligned site %#x\n", call, target, site);
    else
        std::fprintf(stderr, "[runtime] (further unaligned call sites suppressed)\n");
}

uint32_t take_unaligned_call_sites() { return __atomic_exchange_n(&g_unaligned_sites, 0u, __ATOMIC_RELAXED); }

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
