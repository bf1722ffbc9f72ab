// The run's pending exit code and the shutdown sequence that ends a run.
//
// run_shutdown takes the run down in reverse order of start-up, one named
// step at a time. The steps of subsystems built in their own units live
// beside them: audio output in host/audio_steps.h; the save state, the
// performance report and the trace and input recorders in
// host/diagnostic_steps.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessel {

// Exit codes of the process.
enum : int {
    kExitOk = 0,
    kExitSdl = 1,          // SDL or window failure; non-positive boot code
    kExitConfig = 2,       // invalid options or configuration
    kExitOutput = 3,       // trace, recorder, screenshot or capture output failure
    kExitGate = 4,         // save-state failures and the guest gates
    kExitPerf = 5,         // performance report failure
};

// The pending exit code: the first failure's code wins.
class ExitCode {
public:
    // Sets the code only while none is pending; a 0 never clears one.
    void set(int code) {
        if (code_ == 0) code_ = code;
    }
    int value() const { return code_; }
    bool pending() const { return code_ != 0; }

private:
    int code_ = 0;
};

// The exit code a failed boot or restore preparation gives: a positive code
// as itself, anything else 1.
inline int exit_code_for_entry(int32_t entry_rc) { return entry_rc > 0 ? entry_rc : kExitSdl; }

// Percentile over a list of samples (sorted copy): the element at index
// (count - 1) * p + 0.5, truncated and limited to count - 1; 0 when empty.
double percentile(std::vector<float> values, double p);

// The boot gate: gives a guest that has produced no frame up to 30 more
// VBLs 5 ms apart, prints the final frame line and judges the run. Returns
// the guest sequence number seen last. Sets exit code 4 when the guest never
// produced a frame in 60 or more host frames.
uint32_t run_boot_gate(int host_frames, ExitCode& exit_code,
                       const std::function<void(uint32_t)>& sleep_ms = nullptr);

// Name of a guest task state for the exit lines.
const char* task_state_name(int32_t state);

namespace host {

struct HostRun;

// The shutdown sequence after the frame loop (or in its place when the guest
// did not boot); returns the exit code the process ends with. A run with
// guest tasks still live ends the process itself (_Exit), so that no static
// object is destroyed under a guest thread.
int run_shutdown(HostRun& run);

// ---- shutdown steps, in order --------------------------------------------------
void shutdown_report_outputs(HostRun& run);        // steps 1 to 3: screenshot, capture, frame timing
void shutdown_judge_guest(HostRun& run);           // steps 4 to 7: boot gate and main task
void shutdown_reports(HostRun& run);               // steps 8 to 11: settings, z census, OOB and graphics reports
void shutdown_detach_bridge(HostRun& run);         // step 12
void shutdown_savestate_save(HostRun& run);        // step 15 (host/diagnostic_steps.cpp)
void shutdown_runtime(HostRun& run);               // step 16
void shutdown_perf_report(HostRun& run);           // step 17 (host/diagnostic_steps.cpp)
void shutdown_backend_and_window(HostRun& run);    // steps 19 and 20
void shutdown_host_services(HostRun& run);         // step 21: event ring, filesystem, devices, SDL
void shutdown_trace_and_recorders(HostRun& run);   // step 22 (host/diagnostic_steps.cpp)
void shutdown_lock_diagnostics(HostRun& run);      // step 24, after the selector self-test

}  // namespace host

}  // namespace tessel
