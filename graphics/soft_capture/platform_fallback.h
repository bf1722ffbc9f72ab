// Platform file services the capture writer uses. The host shell owns the
// real definitions; platform_fallback.cpp holds weak stand-ins so the
// renderer links (and is testable) on its own.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tessel::platform {

// Opens a file through the path's native name; null with errno set on failure.
std::FILE* fopen(const std::filesystem::path& path, const char* mode);

// The path as UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tessel::platform
