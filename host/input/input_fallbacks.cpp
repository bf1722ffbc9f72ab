// Link-time fallbacks for services of other subsystems that the input units
// use. Each is weak; the owning subsystem's definition replaces it.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "host/input/preview_driver.h"
#include "host/input/broker_bridge.h"
#include "host/input/controls_profile.h"
#include "host/input/input_map.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel::input {

// No input recorder: no replay runs and nothing wants captures.
TESSEL_WEAK bool recorder_port_replay_active() { return false; }
TESSEL_WEAK bool recorder_broker_replay_active() { return false; }
TESSEL_WEAK bool recorder_wants_capture() { return false; }
TESSEL_WEAK void recorder_record(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t) {}

}  // namespace tessel::input

