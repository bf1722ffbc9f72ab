#include "runtime/translated.h"

#include <cstdio>

#include "base/line_cap.h"

namespace tessel {
namespace {

// Heads of the per-slot lists. Constant-initialised (zero) before any unit's
// rows link themselves in during start-up.
constinit const TranslatedRows* g_heads[kModuleCount] = {};

uint32_t g_unaligned_reports = 0;
uint32_t g_unaligned_lines = 0;

// Counts one report; true while its line may still be printed (the line
// after the last gets the closing line instead).
bool take_unaligned_report() {
    __atomic_add_fetch(&g_unaligned_reports, 1u, __ATOMIC_RELAXED);
    uint32_t line = 0;
    if (!take_capped_line(g_unaligned_lines, 17, &line)) return false;
    if (line <= 16) return true;
    std::fprintf(stderr, "[runtime] (further unaligned call sites and frames suppressed)\n");
    return false;
}

}  // namespace

void report_unaligned_call_site(uint32_t site, const char* call, uint32_t target) {
    if (take_unaligned_report())
        std::fprintf(stderr, "[runtime] %s to %#x from unaligned site %#x\n", call, target, site);
}

void report_unaligned_frame(uint32_t size) {
    if (take_unaligned_report())
        std::fprintf(stderr, "[runtime] stack frame of %u bytes is not a whole number of doublewords\n", size);
}

uint32_t take_unaligned_guest_reports() { return __atomic_exchange_n(&g_unaligned_reports, 0u, __ATOMIC_RELAXED); }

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
