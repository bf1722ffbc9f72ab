// Controls profile file: the text form of a binding table. The reader and
// writer are HostControls::load and HostControls::save (host_controls.h).
#pragma once

#include <filesystem>

namespace tessel::platform {
// Provided by the platform services; weak fallbacks live in
// host/input_fallbacks.cpp so that the input units link on their own.
std::filesystem::path executable_dir();
std::filesystem::path portable_root(const std::filesystem::path& folder);
}  // namespace tessel::platform

namespace tessel::input {

// At most this many bindings are read or written.
constexpr size_t kMaxProfileBindings = 1024;

// A profile file larger than this is refused unread: well above the largest
// valid profile (1,024 records of at most a few hundred bytes each).
constexpr size_t kMaxProfileBytes = size_t{4} << 20;

// The outcome of reading a profile.
enum class ProfileLoad {
    loaded,
    refused,    // missing, unreadable or invalid: the error names the file
    too_large,  // larger than kMaxProfileBytes; nothing was read
};

}  // namespace tessel::input
