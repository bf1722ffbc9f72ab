// The run's diagnostic steps: the performance report, the trace and the input
// recorders at start-up (steps 2 to 4), the save state to load (step 32), and
// at shutdown the save state to write (step 15), the report (step 17) and the
// end of the trace and recorders (step 22).
#include <cstdio>

#include "diagnostics/perf_report.h"
#include "diagnostics/input_recorder.h"
#include "diagnostics/savestate.h"
#include "diagnostics/trace.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "base/platform.h"
#include "graphics/renderer_backend.h"
#include "host/startup.h"

namespace tessel::host {

bool startup_perf_report(HostRun& run) {
    const std::string& file = run.cfg.perf_file;
    if (perf::init(file)) {
        if (file.empty())
            std::printf("[perf] enabled\n");
        else
            std::printf("[perf] enabled \xE2\x80\x94 report=%s\n", file.c_str());
    }
    return true;
}

bool startup_trace(HostRun& run) {
    const Config& cfg = run.cfg;
    trace::TraceConfig tc;
    tc.output_path = cfg.trace_file;
    tc.max_frames = cfg.trace_frames;
    tc.include_enter_exit = !cfg.trace_no_enter_exit;
    tc.to_stderr = cfg.trace_stderr;
    trace::parse_filter(cfg.trace_filter, tc.kinds);
    // A trace with every option at its default is not started.
    const bool wanted = !tc.output_path.empty() || tc.to_stderr || !tc.kinds.empty() || tc.max_frames != 0 ||
                        !tc.include_enter_exit;
    if (!wanted) return true;
    if (!trace::trace_init(tc)) {
        std::fprintf(stderr, "[trace] requested trace could not be initialized: %s\n",
                     tc.output_path.empty() ? "(stderr)" : tc.output_path.c_str());
        return false;
    }
    std::printf("[trace] harness active: file=%s frames=%u filter=%s no_enter_exit=%d\n",
                tc.output_path.empty() ? "(none)" : tc.output_path.c_str(), tc.max_frames,
                cfg.trace_filter.empty() ? "all" : cfg.trace_filter.c_str(), cfg.trace_no_enter_exit ? 1 : 0);
    return true;
}

// The control-port recorder, then the broker's; false when a requested
// recording or replay cannot start.
bool startup_input_recorders(HostRun& run) {
    const Config& cfg = run.cfg;
    bool ok = true;
    if (!cfg.record_input.empty() || !cfg.replay_input.empty())
        ok = trace::recorder_init(cfg.record_input, cfg.replay_input);
    if (!cfg.record_broker.empty() || !cfg.replay_broker.empty())
        ok = trace::broker_recorder_init(cfg.record_broker, cfg.replay_broker) && ok;
    return ok;
}

void stop_input_recorders(HostRun&) {
    trace::InputRecorder& rec = trace::input_recorder();
    rec.stop_recording();
    rec.stop_replay();
    rec.stop_broker_recording();
    rec.stop_broker_replay();
}

void startup_savestate_load(HostRun& run) {
    const std::string& file = run.cfg.savestate_load;
    if (file.empty() || run.entry_rc != 0) return;
    const savestate::SaveStateResult r = savestate::load_from_file(platform::path_from_utf8(file));
    if (r.ok) {
        std::printf("[savestate] loaded %s hash %016llx\n", file.c_str(), static_cast<unsigned long long>(r.hash));
        return;
    }
    std::fprintf(stderr, "[savestate] load FAILED %s: %s\n", file.c_str(), r.error.c_str());
    run.exit_code.set(kExitGate);
    run.entry_rc = kExitGate;  // no frame runs on a state that did not load
    run.no_save_reason = "the state to load was refused";
}

std::string take_end_state(HostRun& run) {
    if (!run.no_save_reason.empty()) return run.no_save_reason;
    auto state = std::make_unique<savestate::TakenState>();
    std::string refusal = savestate::take_state(*state);
    if (refusal.empty()) run.end_state = std::move(state);
    run.end_state_refusal = refusal;
    return refusal;
}

void shutdown_savestate_save(HostRun& run) {
    const std::string& file = run.cfg.savestate_save;
    if (file.empty()) return;
    // Only a guest that booted (and took the state it was asked to load) is
    // saved: anything else would replace the file with a guest that never ran.
    if (!run.no_save_reason.empty()) {
        std::fprintf(stderr, "[savestate] no state saved to %s: %s; the file is left as it was\n", file.c_str(),
                     run.no_save_reason.c_str());
        return;
    }
    // The frame loop took the state where its tasks were parked; a run the
    // loop could not settle (its bound passed) says why; any other run (not
    // paced by frame permits) is taken here.
    savestate::SaveStateResult r;
    if (run.end_state)
        r = savestate::write_state(platform::path_from_utf8(file), *run.end_state);
    else if (!run.end_state_refusal.empty())
        r.error = run.end_state_refusal;
    else
        r = savestate::save_to_file(platform::path_from_utf8(file));
    if (r.ok) {
        std::printf("[savestate] saved %s hash %016llx\n", file.c_str(), static_cast<unsigned long long>(r.hash));
        return;
    }
    std::fprintf(stderr, "[savestate] save FAILED %s: %s\n", file.c_str(), r.error.c_str());
    run.exit_code.set(kExitGate);
}

void shutdown_perf_report(HostRun& run) {
    perf::RunSummary summary;
    summary.backend = run.backend ? run.backend->name() : "unknown";
    summary.host_frames = static_cast<uint64_t>(run.host_frames);
    summary.guest_frames = run.last_guest_seq;
    if (run.clt_bridge) {
        const BridgeStats st = run.clt_bridge->stats();
        summary.clt_submitted = st.submitted;
        summary.clt_dropped = st.dropped;
        summary.clt_queue_full_drops = st.queue_full_drops;
        summary.clt_malformed = st.malformed;
        summary.clt_unsupported = st.unsupported;
        summary.clt_draws = st.draws;
        summary.clt_peak_queue = st.peak_queue;
        summary.clt_peak_bytes = st.peak_bytes;
        summary.clt_peak_pump = st.peak_pump;
    }
    summary.headless = run.cfg.headless;
    summary.paced = run.paced;
    summary.fast_forward = run.cfg.fast_forward;
    if (!perf::finish(summary)) run.exit_code.set(kExitPerf);
}

void shutdown_trace_and_recorders(HostRun& run) {
    trace::trace_shutdown();
    if (trace::trace_write_failed()) run.exit_code.set(kExitOutput);
    const Config& cfg = run.cfg;
    trace::InputRecorder& rec = trace::input_recorder();
    if (!cfg.record_input.empty()) rec.stop_recording();
    if (!cfg.replay_input.empty()) rec.stop_replay();
    if (!cfg.record_broker.empty()) rec.stop_broker_recording();
    if (!cfg.replay_broker.empty()) rec.stop_broker_replay();
}

}  // namespace tessel::host
