// Stand-ins for services of the texture code that the interpreter's
// diagnostics read: without pending texture data the size is 0.
#include "graphics/clt/guest_clt_interpreter.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {

TESSEL_WEAK uint64_t GuestCltInterpreter::pending_texture_bytes() const { return 0; }

}  // namespace tessel
