// Every test program starts as the host does: the diagnostics subsystem
// behind the runtime's hooks before any test runs (each facility stays off
// until a test switches it on). A test binary run by hand gets the drivers
// CTest gives it, so its OpenGL tests run on SDL's offscreen driver rather
// than skip for want of a display.
//
// Every test program also fails when any of its tests made a guest call or
// selector call from a site off the word, or a guest stack frame that is not
// a whole number of doublewords: translated code that does so is wrong
// whatever the test checks itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/translated.h"

namespace {

class CallSiteCheck : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_EQ(tessel::take_unaligned_guest_reports(), 0u)
            << "guest calls from unaligned sites or unaligned stack frames (see the [runtime] lines above)";
    }
};

const bool g_installed = [] {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 0);
    setenv("SDL_AUDIO_DRIVER", "dummy", 0);
    tessel::diagnostics::install_hooks();
    ::testing::AddGlobalTestEnvironment(new CallSiteCheck);
    return true;
}();

}  // namespace
