// Stand-ins for services that other parts of the system own, until those are
// built: the performance counters, the bridge's livery tally and its
// watched-texture and unsupported-texture diagnostic switches.
#include "graphics/textures/clt_texture_services.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "graphics/textures/texture_mmdma.h"
#include "host/env_switch.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {

namespace perf {
TESSEL_WEAK uint64_t counter_value(uint32_t) { return 0; }
}  // namespace perf


TESSEL_WEAK bool clt_unsupported_diag_enabled() {
    static const bool on = env::flag("M2_CLT_UNSUPPORTED_DIAG");
    return on;
}

TESSEL_WEAK uint32_t clt_unsupported_diag_max() {
    static const uint32_t cap = static_cast<uint32_t>(env::budget("M2_CLT_UNSUPPORTED_DIAG_MAX", 1024, 64));
    return cap;
}

}  // namespace tessel
