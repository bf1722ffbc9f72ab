// Shell routines other subsystems call: memory zones, memory images, the
// event broker's control-port copy, the analog sticks and the game's
// random numbers. Each is the guest address of a translated routine.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::shell {

}  // namespace tessel::game::shell
