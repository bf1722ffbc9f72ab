// Stand-ins for the interpreter's diagnostics until they are built: draw
// provenance records nothing and the traces are off.
#include "graphics/guest_clt_interpreter.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {

TESSEL_WEAK void GuestCltInterpreter::draw_prov_note(uint32_t, bool, int32_t, int32_t, const CltVertex*, uint64_t,
                                                     const CltDepth&, bool) {}

TESSEL_WEAK bool clt_exec_seq_live() { return false; }

TESSEL_WEAK void clt_srcalpha16_tripwire(const char*, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t) {}

}  // namespace tessel
