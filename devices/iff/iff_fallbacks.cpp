// Link-time defaults for the services the IFF folio uses from the guest
// kernel and the runtime (guest-OS binding, active context,
// selector census). The owning subsystems' definitions replace these.
#include <cstdint>

#include "devices/iff/iff_folio.h"

extern "C" {

// No runtime-wide active context: the folio keeps the context of its own
// entry for callbacks.
__attribute__((weak)) void m2_guest_kernel_set_active_context(PPCContext*) {}

__attribute__((weak)) void m2_selector_note(uint32_t, uint32_t, uint32_t) {}
}
