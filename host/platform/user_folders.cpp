/*
 * Derives the card and screenshot folders from the executable's location, with a temporary folder
 * as the last resort, and probes whether a folder can be written.
 */
#include "host/platform/user_folders.h"

#include <cstdio>
#include <system_error>

#include "base/platform.h"

namespace tessel::platform {

namespace fs = std::filesystem;

fs::path portable_root(const fs::path& folder) {
    std::error_code ec;
    fs::file_status st = fs::status(folder / "portable.txt", ec);
    if (ec || !fs::is_regular_file(st)) return {};
    return folder.parent_path();
}

fs::path microcard_dir_beside(const fs::path& exe) {
    if (exe.empty()) return {};
    fs::path e = exe.parent_path();
    // For /opt/app/tessel this gives /opt/userdata/card if /opt/app/portable.txt exists, else
    // /opt/app/saves/card.
    fs::path r = portable_root(e);
    if (!r.empty()) return r / "userdata" / "card";
    return e / "saves" / "card";
}

fs::path default_microcard_dir() {
    fs::path e = executable_dir();
    // The file name only lets microcard_dir_beside take e back as the parent.
    if (!e.empty()) return microcard_dir_beside(e / "tessel.exe");
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    if (ec) t.clear();
    return t / "zolt-pitlane" / "card";
}

fs::path default_microcard_dir_for(const fs::path& exe) {
    fs::path c = microcard_dir_beside(exe);
    return c.empty() ? default_microcard_dir() : c;
}

fs::path default_screenshot_dir_for(const fs::path& exe) {
    fs::path c = microcard_dir_beside(exe);
    if (c.empty()) c = default_microcard_dir();
    // Replaces the last part, so .../saves/card leads to .../saves/screenshots.
    return c.parent_path() / "screenshots";
}

fs::path default_screenshot_dir() { return default_screenshot_dir_for(fs::path()); }

bool directory_writable(const fs::path& folder) {
    // Opening with "wb" truncates a file of this name, and it is then removed, so the name must
    // stay reserved for the probe.
    const fs::path probe = folder / ".zolt-write-test";
    std::FILE* f = platform::fopen(probe, "wb");
    if (!f) return false;
    std::fclose(f);
    std::error_code ec;
    // A failed removal does not change the answer, since creating the file already proved write
    // access.
    fs::remove(probe, ec);
    return true;
}

}  // namespace tessel::platform
