// The launcher stub `starter`: starts the launcher program from the
// package's bin folder with the user's arguments, without waiting for it,
// and shows an error box when it cannot.
#pragma once

#include <string_view>

#include "launcher/launch_plan.h"

namespace tessel::launcher {

// The launcher's place and the start-failure message on this platform.
const LauncherLayout& platform_layout();

// One run of the stub for its own path and command line: 0 when the
// launcher was started, 1 after an error box.
int run_starter(std::u16string_view own_path, std::u16string_view command_line);

}  // namespace tessel::launcher
