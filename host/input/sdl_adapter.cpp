/*
 * Empties SDL's event queue, passing events to the controls and their levels to the map.
 */
#include "host/input/sdl_adapter.h"

namespace tessel::input {

void SdlInputAdapter::poll_sdl(InputMap& map, HostControls& controls, bool drain_only) {
    SDL_Event e;
    if (drain_only) {
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_EVENT_QUIT) quit_requested = true;
        }
        return;
    }
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_EVENT_QUIT) {
            quit_requested = true;
            continue;
        }
        controls.event(e);
        // Pushed after each event, so a press and its release within one poll both reach the map.
        map.set_live_levels(controls.levels());
    }
    map.set_live_levels(controls.levels());
    controls.end_frame();
}

}  // namespace tessel::input
