// Car level of detail: with the switch on, the scene system draws every car
// at its finest level.
#include "game/game_hooks.h"
#include "enhancements/switches.h"

extern "C" uint32_t m2_car_lod_level(uint32_t level) {
    return tessel::enhancements::car_lod_disabled() ? 0u : level;
}
