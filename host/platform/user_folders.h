// Where the host keeps user data: the memory-card folder, the screenshot
// folder and the portable-install rule. These only compute paths; none of
// them creates a folder.
#pragma once

#include <filesystem>

namespace tessel::platform {

// Parent of `folder` when it holds a regular file "portable.txt" (a link to
// one counts); empty otherwise and on any error.
std::filesystem::path portable_root(const std::filesystem::path& folder);

// Memory-card folder for the executable at `exe`: R/userdata/card in a
// portable install, else <exe folder>/saves/card; empty for an empty path.
std::filesystem::path microcard_dir_beside(const std::filesystem::path& exe);

// Memory-card folder of the running executable, or <temp>/zolt-pitlane/card
// when its folder cannot be found.
std::filesystem::path default_microcard_dir();
std::filesystem::path default_microcard_dir_for(const std::filesystem::path& exe);

// "screenshots" beside the memory-card folder of `exe` (or of the default one
// when `exe` is empty).
std::filesystem::path default_screenshot_dir_for(const std::filesystem::path& exe);
std::filesystem::path default_screenshot_dir();

// True when a file can be created in `folder`; the probe file is removed.
bool directory_writable(const std::filesystem::path& folder);

}  // namespace tessel::platform
