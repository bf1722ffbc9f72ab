// Search for the window icon file relative to the executable's folder.
#pragma once

#include <filesystem>

namespace tessel::platform {

// First candidate below/around `dir` that is a regular file, in lexically
// normal form; empty when none is (or `dir` is empty).
std::filesystem::path find_runtime_icon(const std::filesystem::path& dir);

// Applies the icon as the application's icon where that is more than the
// window icon. Nothing to do on the platforms this host supports.
void apply_platform_app_icon(const std::filesystem::path& icon);

}  // namespace tessel::platform
