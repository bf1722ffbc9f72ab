#include "guests/compiled_guests.h"

#include "runtime/guest_registry.h"

namespace tessel {

void register_compiled_guests() {
    // The translated game, boot program and shooter register their image
    // descriptors (register_guest_image) and dispatch rows
    // (register_dispatch_rows) here, one call per program, as their
    // translated code joins the tree. None is part of the build yet, so the
    // registry stays empty and a boot reports the missing game image.
}

}  // namespace tessel
