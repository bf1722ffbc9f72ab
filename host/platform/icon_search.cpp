/*
 * Tries a fixed list of icon locations around a folder and returns the first regular file.
 */
#include "host/platform/icon_search.h"

#include <system_error>

namespace tessel::platform {

namespace fs = std::filesystem;

fs::path find_runtime_icon(const fs::path& dir) {
    if (dir.empty()) return {};
    const char* icon = "zolt-pitlane-256.png";
    // The ".." parts stay textual until the winner is normalised; the
    // filesystem queries see the candidates as joined.
    const fs::path up = dir / "..";
    // Order is priority. For /opt/app/bin the second entry means /opt/app/Resources and the fifth
    // /opt/launcher/bin.
    const fs::path candidates[] = {
        dir / icon,
        up / "Resources" / icon,
        up / "share" / "icons" / "hicolor" / "256x256" / "apps" / "zolt-pitlane.png",
        up / "launcher" / icon,
        up / ".." / "launcher" / dir.filename() / icon,
        up / "packaging" / "icons" / icon,
        up / ".." / "packaging" / "icons" / icon,
        up / ".." / ".." / "packaging" / "icons" / icon,
    };
    for (const fs::path& c : candidates) {
        // The error_code overload makes an unreadable candidate count as a miss instead of
        // throwing.
        std::error_code ec;
        fs::file_status st = fs::status(c, ec);
        if (!ec && fs::is_regular_file(st)) return c.lexically_normal();
    }
    return {};
}

void apply_platform_app_icon(const fs::path&) {}

}  // namespace tessel::platform
