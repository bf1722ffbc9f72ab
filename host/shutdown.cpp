#include "host/shutdown.h"

#include "diagnostics/savestate.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audio/folio/audio_folio.h"
#include "devices/fs/filesystem_shim.h"
#include "enhancements/game_zones.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/soft/soft_capture_backend.h"
#include "base/env_switch.h"
#include "host/frame_loop.h"
#include "host/host_services.h"
#include "host/input/event_broker.h"
#include "host/input/host_controls.h"
#include "host/input/input_map.h"
#include "base/platform.h"
#include "graphics/renderer_backend.h"
#include "host/startup.h"
#include "runtime/folio_loader.h"
#include "runtime/image_install.h"

namespace tessel {

double percentile(std::vector<float> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t idx = static_cast<size_t>(static_cast<double>(values.size() - 1) * p + 0.5);
    if (idx > values.size() - 1) idx = values.size() - 1;
    return values[idx];
}

const char* task_state_name(int32_t state) {
    switch (state) {
        case 0: return "STARTED";
        case 1: return "RUNNING";
        case 2: return "COMPLETED";
        default: return "FAILED";
    }
}

namespace {
// How long the teardown at quit gives the guest's tasks to end.
constexpr uint32_t kGuestTeardownMs = 2000;

void sleep_ms_real(uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
}  // namespace

uint32_t run_boot_gate(int host_frames, ExitCode& exit_code, const std::function<void(uint32_t)>& sleep_ms) {
    // A guest that has not shown a frame yet gets a few more VBLs.
    for (int i = 0; i < 30; ++i) {
        uint32_t seq = 0;
        if (m2_guest_frame_query(&seq, nullptr, nullptr, nullptr, 0) != 0 || seq != 0) break;
        m2_guest_signal_vbl();
        if (sleep_ms) {
            sleep_ms(5);
        } else {
            sleep_ms_real(5);
        }
    }
    uint32_t seq = 0, pc = 0, state = 0, snap[4] = {0, 0, 0, 0};
    m2_guest_frame_query(&seq, &pc, &state, snap, 4);
    std::printf("[guest] final_frame seq=%u pc=0x%x state=%u snap=[%u %u %u %u] host_frames=%d\n", seq, pc, state,
                snap[0], snap[1], snap[2], snap[3], host_frames);
    if (seq != 0) {
        std::printf("[guest] boot boundary proven: seq=%u state=%u pc=0x%x — guest owns frames\n", seq, state, pc);
    } else if (host_frames > 59) {
        std::fprintf(stderr,
                     "[guest_gate] FAIL no guest frame produced in %d host frames (StateDriver not reaching L2fb88)\n",
                     host_frames);
        exit_code.set(kExitGate);
    } else {
        std::printf("[guest] short probe — seq=0 lenient (need >=60 frames to gate)\n");
    }
    return seq;
}

namespace host {

void shutdown_report_outputs(HostRun& run) {
    const Config& cfg = run.cfg;
    if (!run.screenshot_pending.empty()) {
        std::fprintf(stderr, "[screenshot] requested output %s was not written (frame %d not reached)\n",
                     platform::path_to_utf8(run.screenshot_pending).c_str(), cfg.screenshot_frame);
        run.screenshot_pending.clear();
        run.exit_code.set(kExitOutput);
    }
    if (!cfg.capture_dir.empty()) {
        if (auto* soft = dynamic_cast<SoftCaptureBackend*>(run.backend.get()); soft && soft->output_failed()) {
            std::fprintf(stderr, "[capture] output error: %s\n", soft->last_error().c_str());
            run.exit_code.set(kExitOutput);
        }
    }
    if (run.loop) run.loop->print_timing_summary();
}

void shutdown_judge_guest(HostRun& run) {
    run.last_guest_seq = run_boot_gate(run.host_frames, run.exit_code);
    int32_t st = 0, status = 0;
    if (m2_guest_main_query(&st, &status) == 0)
        std::printf("[guest] task state=%d (%s) status=%d\n", st, task_state_name(st), status);
}

void shutdown_reports(HostRun& run) {
    if (!run.cfg.headless) run.settings.save();
    if (run.clt_bridge) run.clt_bridge->dump_z_census();
    if (env::is_set("M2_OOB_COUNT"))
        std::printf("[guest] oob_traps=%llu (uncapped census)\n", static_cast<unsigned long long>(m2_oob_trap_total()));
    uint64_t releases = 0, refusals = 0, pool = 0;
    if (run.backend) run.backend->clt_target_pool(releases, refusals, pool);
    const BridgeStats st = run.clt_bridge ? run.clt_bridge->stats() : BridgeStats{};
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("[gfx] guest CLT submitted=%llu dropped=%llu queue_full=%llu malformed=%llu unsupported=%llu "
                "draws=%llu flow_jumps=%llu flow_pauses=%llu flow_external=%llu flow_refusals=%llu "
                "flow_loops=%llu span_evictions=%llu fb_span_missing=%llu peak_queue=%llu peak_bytes=%llu "
                "peak_pump=%llu te_ack_refusals=%llu target_releases=%llu target_refusals=%llu "
                "target_pool=%llu backend=%s\n",
                u(st.submitted), u(st.dropped), u(st.queue_full_drops), u(st.malformed), u(st.unsupported),
                u(st.draws), u(st.flow_jumps), u(st.flow_pauses), u(st.flow_external), u(st.flow_refusals),
                u(st.flow_loops), u(st.span_evictions), u(st.fb_span_missing), u(st.peak_queue), u(st.peak_bytes),
                u(st.peak_pump), u(m2_guest_te_display_refusals()), u(releases), u(refusals), u(pool),
                run.backend ? run.backend->name() : "none");
}

void shutdown_detach_bridge(HostRun& run) {
    // The bridge lets go of the guest before the audio worker is joined and
    // the runtime shuts down, so no guest thread can block on it while the
    // host waits for that thread.
    if (!run.clt_bridge) return;
    run.clt_bridge->detach();
    run.clt_bridge->release_resources();
}

void shutdown_runtime(HostRun&) {
    // With M2_GUEST_TEARDOWN the guest's tasks end before the runtime shuts
    // down (the state driver never returns on its own): the main task then
    // has ended, the kernel is taken down with everything the guest held,
    // and the process ends through the normal exit. Tasks that do not end
    // within the bound are left as they are.
    if (env::flag("M2_GUEST_TEARDOWN")) {
        m2_game_zone_census("at quit");
        m2_guest_end_tasks(kGuestTeardownMs);
    }
    m2_recomp_shutdown();
}

void shutdown_backend_and_window(HostRun& run) {
    savestate::set_render_target_io({});
    if (ICelBlitterBackend* b = run.backend.get()) {
        if (b->display_cel) {
            b->cel_free(b->display_cel);
            b->display_cel = 0;
        }
        b->presented_rgba.clear();
        b->direct_display_rgba = nullptr;
        b->direct_display_hash = 0;
        b->display_cel_hash = 0;
        b->display_cel_width = 0;
        b->display_cel_height = 0;
        b->shutdown();
    }
    run.clt_bridge.reset();
    run.backend.reset();
    if (run.window) {
        SDL_DestroyWindow(run.window);
        run.window = nullptr;
    }
}

void shutdown_host_services(HostRun& run) {
    if (run.broker) run.broker->shutdown();
    if (run.fs) run.fs->shutdown();
    if (run.controls) run.controls->close_devices();
    if (!run.cfg.headless) {
        SDL_Quit();
    } else if (run.sdl_audio_forced) {
        // A headless run that started SDL's audio for a forced mixer stops it.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        run.sdl_audio_forced = false;
    }
}

void shutdown_lock_diagnostics(HostRun&) {
    m2_guest_kernel_lock_diag_dump();
    m2_kernel_lock_diag_dump_pairs();
    m2_audio_graph_lock_diag_dump();
}

// A run whose game image could not be installed ends on the cause, which
// its first error line gave too: with no image found, the next step; with
// one found but unusable, what is wrong with it. The shutdown's own lines
// would otherwise be the last a user reads.
void print_boot_failure_cause(const HostRun& run) {
    if (run.entry_rc == 0) return;
    if (game_image_missing()) {
        std::fprintf(stderr,
                     "[main] no game data: no folder searched holds driving/game; give the folder that does with "
                     "--game-data DIR, or run the whole game on synthetic data as the README's section \"See the "
                     "whole game without game data\" shows\n");
    } else if (!game_image_failure().empty()) {
        std::fprintf(stderr, "[main] the game did not boot: %s\n", game_image_failure().c_str());
    }
}

int run_shutdown(HostRun& run) {
    shutdown_report_outputs(run);
    shutdown_judge_guest(run);
    shutdown_reports(run);
    shutdown_detach_bridge(run);
    stop_audio_worker(run.audio);
    if (folio_report_requested()) folio_print_observed_report(stdout);
    shutdown_savestate_save(run);
    shutdown_runtime(run);
    shutdown_perf_report(run);
    std::printf("[boot] ran %d host frames — shutting down\n", run.host_frames);
    shutdown_backend_and_window(run);
    shutdown_audio_output(run.audio);
    shutdown_host_services(run);
    shutdown_trace_and_recorders(run);
    folio_exit_self_test();
    // The live tasks are counted before the lock diagnostics print.
    const int live = m2_guest_live_task_count();
    shutdown_lock_diagnostics(run);
    std::fflush(stdout);
    std::fflush(stderr);
    if (live > 0) {
        std::fprintf(stderr, "[main] %d guest task(s) still live at exit — skipping host static teardown\n", live);
        print_boot_failure_cause(run);
        std::fflush(nullptr);
        std::_Exit(run.exit_code.value());
    }
    print_boot_failure_cause(run);
    return run.exit_code.value();
}

}  // namespace host

}  // namespace tessel
