#include "devices/fs/filesystem_shim.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "base/env_switch.h"

// The user-folder rules live in the host shell; these are their defaults.
namespace tessel::platform {
std::filesystem::path default_microcard_dir();
std::filesystem::path default_screenshot_dir();
}  // namespace tessel::platform

namespace tessel {

FilesystemShim* g_fs = nullptr;

namespace {
// A variable's value as a path; empty when unset or empty.
std::filesystem::path env_path(const char* name) {
    const char* v = env::raw(name);
    if (!v || !*v) return {};
    return std::filesystem::path(v);
}
}  // namespace

bool FilesystemShim::init(const std::filesystem::path& root, bool warn_missing_root) {
    data_root = root;
    std::error_code ec;
    const bool is_dir = std::filesystem::is_directory(data_root, ec);
    data_root_ok = is_dir && !ec;
    if (data_root_ok) std::printf("[fs] data root ok: %s\n", data_root.string().c_str());
    else if (warn_missing_root) warn_if_root_missing();

    microcard_root = env_path("M2_MICROCARD_ROOT");
    if (microcard_root.empty()) microcard_root = platform::default_microcard_dir();
    screenshot_root = env_path("M2_SCREENSHOT_ROOT");
    if (screenshot_root.empty()) screenshot_root = platform::default_screenshot_dir();

    const std::string card_env = env::string_or("M2_MICROCARD_ROOT");
    std::printf("[fs] microcard volume \"/%s\" -> %s%s\n", "card", microcard_root.string().c_str(),
                card_env.empty() ? " (default; set M2_MICROCARD_ROOT to relocate)" : "");
    std::fflush(stdout);

    g_fs = this;
    return true;
}

void FilesystemShim::warn_if_root_missing() const {
    if (data_root_ok) return;
    // No game-data folder was found at all: there is no path to name.
    std::fprintf(stderr, "[fs] WARNING: data root missing: %s\n",
                 data_root.empty() ? "(no game-data folder found)" : data_root.string().c_str());
}

void FilesystemShim::shutdown() { g_fs = nullptr; }

FilesystemShim::~FilesystemShim() {
    // An object destroyed without shutdown (early start-up exits) must not
    // stay reachable through the active pointer.
    if (g_fs == this) g_fs = nullptr;
}

}  // namespace tessel
