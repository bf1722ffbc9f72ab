// Start-up of the host after the options are parsed. Each start-up step is a
// function called in order from run_host; the objects the run owns, its
// pending exit code and the state the steps hand on live in HostRun, which
// the frame loop and the shutdown sequence (host/shutdown.h) then use.
//
// The steps of subsystems built in their own units are named steps of their
// own: audio output in host/audio_steps.cpp; the performance report, the
// trace and input recorders and save states in host/diagnostic_steps.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/audio_steps.h"
#include "host/config.h"
#include "host/input/preview_driver.h"
#include "host/settings.h"
#include "host/shutdown.h"

struct SDL_Window;

namespace tessel {
class FilesystemShim;
struct EventBroker;
class ICelBlitterBackend;
class GuestCltBridge;
class FrameLoop;
class DiagnosticControl;
namespace input {
struct InputMap;
struct ControlPortState;
class HostControls;
}  // namespace input
namespace savestate {
struct TakenState;
}  // namespace savestate
}  // namespace tessel

namespace tessel::host {

struct HostRun {
    Config& cfg;
    BootApp boot;
    ExitCode exit_code;  // first failure's code wins

    // Handed from start-up to the frame loop and shutdown.
    bool replay_active = false;  // a replay feeds the control ports, not live devices
    bool sdl_audio_forced = false;  // a headless run started SDL's audio for a forced mixer
    bool paced = false;
    bool interactive = false;
    int32_t entry_rc = 0;  // boot or restore preparation
    // Why shutdown must not write the state named by --savestate-save (the
    // guest did not boot, or the state to load was refused); empty once the
    // guest booted and any requested load succeeded.
    std::string no_save_reason;
    // The state --savestate-save writes, taken by the frame loop once every
    // task was parked after its last frame (null until then), or why the
    // loop could not take it.
    std::unique_ptr<savestate::TakenState> end_state;
    std::string end_state_refusal;

    // Owned for the whole run, created in start-up order.
    std::unique_ptr<FilesystemShim> fs;
    std::unique_ptr<EventBroker> broker;
    HostAudio audio;
    std::unique_ptr<input::InputMap> map;
    std::unique_ptr<input::HostControls> controls;
    tessel::Config settings;
    SDL_Window* window = nullptr;
    std::unique_ptr<ICelBlitterBackend> backend;
    std::unique_ptr<GuestCltBridge> clt_bridge;
    PreviewDriver preview;
    std::unique_ptr<DiagnosticControl> control;  // open with --control-socket

    // What the frame loop leaves for shutdown.
    FrameLoop* loop = nullptr;  // null when the loop never existed
    int32_t host_frames = 0;
    std::filesystem::path screenshot_pending;
    uint32_t last_guest_seq = 0;

    HostRun(Config& c, BootApp b);
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    void set_exit_code(int code) { exit_code.set(code); }
};

// ---- start-up steps, in order ------------------------------------------------

// Step 1: finds the game-data folder and the guest root and hands the folder
// to the runtime.
void startup_game_data(HostRun& run);

// Steps 2 to 4: performance report, trace and input recorders
// (host/diagnostic_steps.cpp). False when a requested trace or recorder did
// not start: the run ends with exit code 3 before the guest runs.
bool startup_perf_report(HostRun& run);
bool startup_trace(HostRun& run);
bool startup_input_recorders(HostRun& run);
// Stops whatever recorders started when the evidence set-up failed.
void stop_input_recorders(HostRun& run);

// Step 5: the host banner with the guest root ("(not found)" when none).
void startup_banner(HostRun& run);

// M2_FOLIO_REPORT on: the folio listings of start-up and shutdown (every
// selector of the game with its state, some 220 lines each) are printed.
// Off, as by default, they are left out.
bool folio_report_requested();

// Step 32: the save state named by --savestate-load (host/diagnostic_steps.cpp).
void startup_savestate_load(HostRun& run);

// The frame loop's take of the state --savestate-save writes: empty when
// taken, else why not (host/diagnostic_steps.cpp).
std::string take_end_state(HostRun& run);

// Step 33: the --poke words, in command-line order.
void startup_pokes(HostRun& run);

// Step 35: the scripted preview driver, when M2_PREVIEW_MODE is set.
void startup_preview_driver(HostRun& run);

// The window icon: the PNG at `path` decoded to RGBA (at most 1024 pixels a
// side). False with the reason when it cannot be read or decoded.
bool load_window_icon(const std::filesystem::path& path, int& width, int& height, std::vector<uint8_t>& rgba,
                      std::string& error);

// Step 17: the control ports, each stick centred (128). Port 0 is built
// through the game's own column in the custom controls mode and through the
// pad column otherwise.
std::unique_ptr<input::InputMap> make_control_ports(uint32_t controls_mode);

// What port 0 hands the control modes each frame: the custom column's four
// analog values in the custom mode; steer, 0, throttle and brake in the
// patched mode or with improved analog steering. False (nothing to hand) in
// the original mode without improved steering.
bool port0_controls(const input::ControlPortState& port, uint32_t controls_mode, bool analog_steering,
                    float values[4]);

// Runs the host for an already parsed configuration; returns the exit code.
int run_host(Config& cfg, BootApp boot);

}  // namespace tessel::host
