// The launcher stub `starter`: starts the launcher program from the
// package's bin folder with the user's arguments, without waiting for it,
// and shows an error box when it cannot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch_plan.h"

namespace tessel::launcher {

// The launcher's place and the start-failure message on this platform.
const LauncherLayout& platform_layout();

#if defined(_WIN32)
// One run of the stub for its own path and command line: 0 when the
// launcher was started, 1 after an error box.
int run_starter(std::u16string_view own_path, std::u16string_view command_line);
#else
// One run of the stub for its own path and its arguments (after its own
// name), all byte strings: the launcher gets its full path as argv[0] and
// the arguments unchanged. 0 when the launcher was started, 1 after an
// error box.
int run_starter(std::string_view own_path, const std::vector<std::string>& args);
#endif

}  // namespace tessel::launcher
