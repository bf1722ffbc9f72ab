// SDL's audio on a named driver, chosen afresh for a test's scope.
#pragma once

#include <SDL3/SDL.h>

namespace tessel::testbed {

// SDL's audio on the named driver, chosen afresh, until the end of the scope.
// SDL reads its environment once, so the driver is named through the hint,
// which outranks the environment. An output opened earlier in this process
// leaves SDL's audio running on the driver it chose then: it is taken down
// first.
struct AudioDriver {
    explicit AudioDriver(const char* name) {
        for (int i = 0; i < 16 && SDL_WasInit(SDL_INIT_AUDIO); ++i) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        ok = !SDL_WasInit(SDL_INIT_AUDIO) && SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, name, SDL_HINT_OVERRIDE);
    }
    ~AudioDriver() {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
    }
    bool ok = false;
};

}  // namespace tessel::testbed
