// The host's settings file "tessel.cfg": an INI text whose "[audio]" section
// holds music_enabled and music_volume. Read at start-up, written at shutdown.
#pragma once

#include <filesystem>

namespace tessel {

class Config {
public:
    bool music_enabled = true;
    float music_volume = 0.6f;
    std::filesystem::path path;

    // Reads `path`; absent keys (and a missing file) leave the fields as they are.
    void load();
    // Rewrites `path` with the audio section only; false when it cannot be opened.
    bool save() const;
};

}  // namespace tessel
