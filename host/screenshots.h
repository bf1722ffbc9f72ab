// Getting pixels out of a running system: the PPM writer, the numbered
// frame-list shots, the F12 PNG hotkey and the display-target carve dump.
// All read back through the renderer backend and run on the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/ppm.h"

namespace tessel {

class ICelBlitterBackend;

// Writes the backend's presented image as a binary PPM ("P6"); false (with
// a message on stderr) when there is nothing to grab or the file fails. A
// saved file is announced on stdout unless `announce` is false.
bool save_ppm_screenshot(ICelBlitterBackend* backend, const std::filesystem::path& path, bool announce = true);

// Numbered PPM shots of listed host frames, from M2_SHOT_DIR / M2_SHOT_FRAMES.
struct ShotSink {
    bool enabled = false;
    std::vector<int32_t> frames;
    std::filesystem::path dir;
    size_t next = 0;

    static ShotSink& instance();
    void init();  // reads the environment
    // Parses a comma-separated frame list the way M2_SHOT_FRAMES is read.
    static std::vector<int32_t> parse_frames(const char* text);
    // Called every host frame; writes "shot_%05d.ppm" when this is the next
    // listed frame. Returns true when a shot was attempted.
    bool on_frame(ICelBlitterBackend* backend, int32_t host_frame);
};

// F12 saves a timestamped PNG into `dir` (windowed runs, M2_SCREENSHOT_KEY).
struct HotkeyShot {
    bool enabled = false;
    bool key_down = false;
    std::filesystem::path dir;

    static HotkeyShot& instance();
    // Edge detection on the F12 state; saves once per press.
    void poll(ICelBlitterBackend* backend, int32_t host_frame, bool f12_down);
    // Reads SDL's keyboard state and calls poll.
    void poll_keyboard(ICelBlitterBackend* backend, int32_t host_frame);
    // Returns the path written, or empty on failure.
    std::filesystem::path save(ICelBlitterBackend* backend, int32_t host_frame);
};

// Writes RGBA pixels as a PNG file; false on failure with the reason in `error`.
bool write_png_rgba(const std::filesystem::path& path, const uint32_t* pixels, int width, int height,
                    std::string& error);

// Diagnostic read-back of every display target the frame loop consumes.
struct CarveDumpSink {
    bool enabled = false;
    uint32_t from_frame = 0;
    uint32_t lines = 0;
    uint32_t last_target = 0;
    uint32_t images_written = 0;
    uint32_t images_max = 64;
    std::filesystem::path images_dir;
    std::map<uint32_t, std::vector<uint32_t>> last_pixels;

    static CarveDumpSink& instance();
    // Reads M2_CLT_CARVE_DUMP*; prints the enable line when switched on.
    void init_from_env();
    void maybe_dump(ICelBlitterBackend* backend, int host_frame, uint32_t target, uint32_t tag,
                    uint32_t consumed, const char* phase);
};

}  // namespace tessel
