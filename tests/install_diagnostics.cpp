// Every test program starts as the host does: the diagnostics subsystem
// behind the runtime's hooks before any test runs (each facility stays off
// until a test switches it on). A test binary run by hand gets the drivers
// CTest gives it, so its OpenGL tests run on SDL's offscreen driver rather
// than skip for want of a display.
#include <cstdlib>

#include "diagnostics/diagnostic_hooks.h"

namespace {

const bool g_installed = [] {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 0);
    setenv("SDL_AUDIO_DRIVER", "dummy", 0);
    tessel::diagnostics::install_hooks();
    return true;
}();

}  // namespace
