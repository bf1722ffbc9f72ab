// The host program's options record and its command-line parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/frame_set.h"

namespace tessel::host {

// Control modes of --controls-mode.
enum ControlsMode : uint32_t { kControlsOriginal = 0, kControlsPatched = 1, kControlsCustom = 2 };

// The options of one run, filled before start-up and read afterwards (start-up
// rewrites game_data and root once it has found the game's folders).
struct Config {
    bool headless = false;
    bool fast_forward = false;
    // A run paced by frame permits as a capture run is without capturing
    // (--paced): headless, the frames of a capture run drawn by the null
    // renderer, for runs that read the guest's state rather than pictures;
    // windowed, the frames of a windowed capture, one guest frame a host
    // frame as fast as they are drawn, its guest timers on the VBLs (a save
    // at --frames N is then at the frame a capture run has at N).
    bool paced = false;
    bool fullscreen = false;
    bool borderless_fullscreen = false;
    bool vbl_paced_swap = true;
    int32_t width = 640;
    int32_t height = 480;
    int32_t frames = 0;                     // 0: no limit
    std::filesystem::path root;
    std::filesystem::path game_data;
    std::filesystem::path capture_dir;
    FrameSet capture_frames;                // the frames the capture writes (--capture-frames); all by default
    std::filesystem::path screenshot;
    int32_t screenshot_frame = -1;          // -1: the last frame
    std::string trace_file;
    std::string perf_file;
    std::string trace_filter;
    uint32_t trace_frames = 0;
    bool trace_no_enter_exit = false;
    bool trace_stderr = false;
    std::string record_input;
    std::string controls_profile;
    bool controller_type = false;           // false: control pad; true: joystick
    uint32_t controls_mode = kControlsOriginal;
    bool improved_analog_steering = false;
    std::string replay_input;
    bool replay_input_host_time = false;
    std::string record_broker;
    std::string replay_broker;
    std::string savestate_load;
    std::string savestate_save;
    std::string control_socket;
    std::string music_dir;
    std::vector<std::pair<uint32_t, uint32_t>> pokes;  // (guest address, value), command-line order
};

// The boot choice of M2_BOOT_APP.
enum class BootApp { Default, Game, Blastfield };

// What parsing decided. When `stop` is set the process ends with `exit_code`
// after printing `out` on standard output and `err` on standard error.
struct ParseOutcome {
    bool stop = false;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// The usage text of the help options.
const std::string& usage_text();

// Reads M2_BOOT_APP; false (with the message in err) for an unsupported value.
bool read_boot_app(BootApp& boot, std::string& err);

// Everything main does before start-up: the boot choice, the fine timer
// request, the defaults and their environment switches, the argument walk
// (args[0] is the program) and the checks between options.
ParseOutcome parse_options(const std::vector<std::string>& args, Config& cfg, BootApp& boot);

// True when the 2D shooter is the boot application.
inline bool is_shooter(BootApp boot) { return boot == BootApp::Blastfield; }

}  // namespace tessel::host
