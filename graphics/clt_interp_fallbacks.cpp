// Stand-ins for the bridge's destination tracking, destination-blender source
// image and diagnostics until they are built: tracking records nothing, the
// source image is never available, traces are off.
#include "graphics/guest_clt_interpreter.h"
#include "host/env_switch.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {

TESSEL_WEAK void GuestCltInterpreter::note_destination_write(uint32_t) {}

TESSEL_WEAK void GuestCltInterpreter::note_destination_draw(const CltVertex*, uint64_t) {}

TESSEL_WEAK bool GuestCltInterpreter::load_db_source_texture(const CltMemorySnapshot*,
                                                             const std::vector<CltVertex>&) {
    return false;
}

TESSEL_WEAK void GuestCltInterpreter::draw_prov_note(uint32_t, bool, int32_t, int32_t, const CltVertex*, uint64_t,
                                                     const CltDepth&, bool) {}

TESSEL_WEAK bool db_source_skip_enabled() { return TESSEL_LATCH(env::flag("M2_DBSRC_SKIP")); }

TESSEL_WEAK bool clt_exec_seq_live() { return false; }

TESSEL_WEAK bool bridge_trace_enabled() { return false; }

TESSEL_WEAK void clt_srcalpha16_tripwire(const char*, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t) {}

}  // namespace tessel
