/*
 * Gives each thread its own bound, zero until set there.
 */
#include "runtime/guest_sprintf_room.h"

namespace tessel {
constinit thread_local uint32_t g_guest_sprintf_room = 0;
}  // namespace tessel
