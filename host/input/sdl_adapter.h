// Drains SDL's event queue once per host frame into the bindings and port 0.
#pragma once

#include "host/input/host_controls.h"
#include "host/input/input_map.h"

namespace tessel::input {

struct SdlInputAdapter {
    bool quit_requested = false;  // SDL's quit event was seen

    // drain_only: empty the queue and only note the quit event.
    void poll_sdl(InputMap& map, HostControls& controls, bool drain_only);
};

}  // namespace tessel::input
