// The guest filesystem's host side: a read-only disc volume over the
// game-data folder, a writable memory-card volume ("card") over a folder of
// its own, and the folder that receives the screenshots the game writes.
#pragma once

#include <filesystem>

namespace tessel {

class FilesystemShim {
public:
    std::filesystem::path data_root;        // disc volume, as passed to init
    std::filesystem::path microcard_root;   // "card" volume
    std::filesystem::path screenshot_root;  // redirected screenshot files
    bool data_root_ok = false;              // data root was a directory at init

    // Fixes the three folders, prints the volume lines and makes this object
    // the active one. Creates no folder. Always true. A data root that is no
    // folder is warned of at once, or with warn_missing_root false only by
    // warn_if_root_missing: a host whose guest may not boot at all names the
    // boot's cause first and the data root only once it matters.
    bool init(const std::filesystem::path& root, bool warn_missing_root = true);
    // The missing data root's warning on standard error, when the root was
    // no folder at init; nothing otherwise.
    void warn_if_root_missing() const;
    // Makes no object active. Open host files and directories stay open.
    void shutdown();
    ~FilesystemShim();
};

// The active filesystem; null before init and after shutdown. Resolution,
// opens and path kinds fail while it is null.
extern FilesystemShim* g_fs;

}  // namespace tessel
