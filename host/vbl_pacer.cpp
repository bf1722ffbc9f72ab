/*
 * Paces vertical blanks on the caller's clock readings: the first call to `due` sets the anchor
 * and reports one, and later calls compare, advance and report.
 */
#include "host/vbl_pacer.h"

#include <chrono>

namespace tessel::timing {

void VblPacer::advance() {
    next += kPeriodNs;
    phase += kPhaseStep;
    if (phase >= kPhaseWrap) {
        next += 1;
        phase -= kPhaseWrap;
    }
}

bool VblPacer::due(uint64_t now_ns) {
    if (!primed) {
        primed = true;
        next = now_ns + kPeriodNs;
        // The anchored period counts as the first of three, so the second advance wraps.
        phase = kPhaseStep;
        return true;
    }
    if (next > now_ns) return false;
    advance();
    if (next <= now_ns) {
        next = now_ns + kPeriodNs;
        phase = kPhaseStep;
    }
    return true;
}

uint64_t steady_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace tessel::timing
