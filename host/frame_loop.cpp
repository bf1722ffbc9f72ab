#include "host/frame_loop.h"

#include <SDL3/SDL.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include "diagnostics/diagnostic_control.h"
#include "diagnostics/savestate.h"
#include "base/perf.h"
#include "audio/folio/audio_folio.h"
#include "audio/output/audio_shim.h"
#include "base/env_switch.h"
#include "host/host_services.h"
#include "host/input/preview_driver.h"
#include "graphics/renderer_backend.h"
#include "host/screenshots.h"
#include "runtime/gate_stop.h"

namespace tessel {

namespace {

constexpr float kClearR = 0.05f, kClearG = 0.07f, kClearB = 0.10f;
constexpr uint64_t kNtscFrameNs = 16'667'000;
// How long a capture run waits for a guest that has framed before to finish
// its frame before it gives up and repeats the capture.
constexpr uint64_t kSlowGuestFrameNs = 1'000'000'000;
// What a capture run gives a guest that has not reached its first frame
// boundary yet, over all host frames: it is still booting, and a loaded
// machine can take far longer than a frame for that. A guest that never
// frames costs the run this once, then a frame per host frame.
constexpr uint64_t kBootGraceNs = 5'000'000'000;
constexpr uint32_t kDisplayWords = 640 * 480;
// The pauses between looks at a guest the loop waits for.
constexpr uint64_t kFirstPollNs = 10'000, kLongestPollNs = 100'000;
// The most host frames (each with its VBL, none with a permit) that a run
// saving at its end gives its guest to reach the park at its frame boundary:
// a race frame with its cars' physics stepping can take more than eight.
constexpr int kSettleFrames = 60;

std::atomic<uint32_t> g_xact_lines{0};

double ms_between(uint64_t a, uint64_t b) { return b > a ? static_cast<double>(b - a) / 1e6 : 0.0; }

// The guest's run token held by the host for one batch of wake-ups in a
// capture run (m2k_host_hold_begin): what the batch wakes runs in the
// kernel's order once it is done, whatever the machine's timing.
class HostHold {
public:
    explicit HostHold(bool on) : k_(on ? m2_guest_kernel_context() : nullptr) {
        if (!k_) return;
        // A task that keeps the token while it works on is waited for, as
        // wait_for_guest waits for it, so the batch comes at the same point
        // of the guest's work on any machine; a try that saw no progress
        // (or a kernel that has ended) gives up.
        const uint64_t start = m2k_now_ns();
        uint64_t seen = guest_progress();
        while (!m2k_host_hold_begin(k_, kSlowGuestFrameNs)) {
            const uint64_t progress = guest_progress();
            if (progress == seen || m2k_now_ns() - start >= GuestWaitBound::kBusyCapNs) {
                k_ = nullptr;
                return;
            }
            seen = progress;
        }
    }
    ~HostHold() {
        if (k_) m2k_host_hold_end(k_);
    }
    HostHold(const HostHold&) = delete;
    HostHold& operator=(const HostHold&) = delete;

private:
    M2Kernel* k_;
};

}  // namespace

bool GuestWaitBound::expired(uint64_t now_ns, uint64_t progress, bool busy) {
    if (follow_ && (progress != progress_ || busy)) {
        progress_ = progress;
        last_ = now_ns;
    }
    return now_ns - last_ >= bound_ || now_ns - start_ >= std::max(bound_, kBusyCapNs);
}

uint64_t guest_progress() {
    M2Kernel* k = m2_guest_kernel_context();
    return k ? m2k_boundaries_crossed(k) : 0;
}

bool guest_busy() {
    M2Kernel* k = m2_guest_kernel_context();
    return k && m2_guest_tasks_idle() == 0;
}

uint64_t boot_park_bound(uint64_t waited_ns) {
    return waited_ns < kBootGraceNs ? std::max(kBootGraceNs - waited_ns, kNtscFrameNs) : kNtscFrameNs;
}

void FrameClock::sleep_ns(uint64_t ns) {
    timespec req{static_cast<time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void FrameClock::yield() { sched_yield(); }

void FrameClock::delay_ms(uint32_t ms) { SDL_Delay(ms); }

FrameLoop::FrameLoop(FrameLoopOptions opts, ICelBlitterBackend* backend, FrameBridge* bridge, FrameInput* input,
                     FrameClock* clock, ExitCode& exit_code, const volatile int* quit_flag)
    : o_(std::move(opts)), backend_(backend), bridge_(bridge), input_(input), clock_(clock), exit_(exit_code),
      quit_flag_(quit_flag) {
    // A run that goes on from a loaded state shows what the saved run's
    // display showed until the game hands over its next display.
    if (o_.resumed) completed_te_scanout_ = savestate::loaded_shown_target();
    xact_enabled_ = env::flag("M2_CLT_TRANSACTION_TRACE");
    xact_from_ = env::number_or("M2_CLT_TRANSACTION_TRACE_FROM", 0);
    if (env::is_set("M2_FRAME_TIMING")) {
        timing_on_ = true;
        timing_from_ = static_cast<uint32_t>(env::number_or("M2_FRAME_TIMING", 0));
        for (auto* v : {&t_iter_, &t_wait_, &t_pump_, &t_present_, &t_audio_}) v->reserve(20'000);
    }
}

void FrameLoop::frame_begin() {
    perf::Scope work(perf::Phase::renderer_work);
    if (backend_) backend_->frame_begin(kClearR, kClearG, kClearB);
}

FrameLoopResult FrameLoop::run() {
    bool stop = false;
    while (!stop) {
        if (!(o_.frames == 0 || host_frame_ < o_.frames)) break;
        if (o_.control && !o_.control->poll()) {
            // No host frame: the guest stays held until a command runs it.
            if (o_.control->quit_requested) break;
            if (!o_.headless && input_ && input_->poll_sdl(true)) break;
            if (quit_flag_ && *quit_flag_) break;
            continue;
        }
        iteration(stop);
        ++host_frame_;
    }
    if (o_.settle_for_save && o_.paced && host_frame_ > 0 && !exit_.pending()) settle_and_take_state();
    FrameLoopResult r;
    r.host_frames = host_frame_;
    r.screenshot_pending = o_.screenshot;
    return r;
}

void FrameLoop::settle_and_take_state() {
    // The guest goes on to its park at the next frame boundary (a frame
    // longer than a VBL takes more than one host frame); those host frames
    // run as a capture's, the permit held back. A windowed run's own pacing
    // (VBLs on the clock, each with a permit) ends here.
    perf::Scope settle(perf::Phase::guest_frame_wait);
    settling_ = true;
    o_.interactive = false;
    // A windowed run's main task may have had a permit before it parked:
    // it then passed its park on that permit and waits for a VBL inside the
    // next frame, which it ends on the VBLs to come and parks for good.
    const auto parked_for_good = [] {
        return m2_guest_frame_parked_since_permit() != 0 && m2_guest_waits_for_vbl() == 0;
    };
    for (int f = 0; f < kSettleFrames && !parked_for_good(); ++f) {
        bool ignored = false;
        iteration(ignored);
    }
    if (!o_.take_state) return;
    const bool parked = parked_for_good();
    if (!parked)
        std::fprintf(stderr, "[savestate] the main task did not reach its frame boundary within %d host frames\n",
                     kSettleFrames);
    // The state records what the display shows, as the frame loop chose it.
    savestate::set_shown_target(completed_te_scanout_ ? completed_te_scanout_ : m2_guest_display_te_target());
    // The other tasks finish what they do and the state is taken. A take
    // that is refused, or at the end of which a task is at its work (woken
    // by a timer on a windowed run's clock: the pages may be from two
    // moments), is tried again once they have, a bounded number of times.
    for (int tries = 0; tries < (parked ? kSettleFrames : 1); ++tries) {
        wait_for_guest([] { return m2_guest_tasks_idle() != 0; }, kSlowGuestFrameNs);
        if (o_.take_state().empty() && !guest_busy()) return;
    }
}

void FrameLoop::publish_input(uint32_t guest_seq) {
    input_->replay(guest_seq);
    input_->publish_port0();
}

uint32_t FrameLoop::wait_for_guest(const std::function<bool()>& done, uint64_t bound_ns, bool follow_progress) {
    GuestWaitBound bound(clock_->now_ns(), guest_progress(), bound_ns, follow_progress);
    // Most waits end within a few microseconds of guest work: the first
    // looks come soon, later ones back off to the longest pause.
    uint64_t pause = kFirstPollNs;
    for (;;) {
        if (bridge_) {
            bridge_->pump(0xFFFFFFFFu, "all");
            bridge_->service_framebuffer_reads();
        }
        if (done()) return 1;
        int32_t st = -1, status = 0;
        if (m2_guest_main_query(&st, &status) == 0 && st > 1) {
            exit_.set(kExitGate);
            return 3;
        }
        if (bound.expired(clock_->now_ns(), guest_progress(), guest_busy())) {
            // The run goes on before the guest got where the pacing expects
            // it: on a loaded machine its frames may then differ from a
            // quieter run's. Told for the first few frames of a run.
            if (bound_ns == kSlowGuestFrameNs && ++slow_waits_ <= 4)
                std::fprintf(stderr, "[frame] host frame %u: the guest made no progress for %llu ms; going on\n",
                             static_cast<unsigned>(host_frame_), static_cast<unsigned long long>(bound_ns / 1'000'000));
            return 2;
        }
        clock_->sleep_ns(pause);
        pause = std::min(pause * 2, kLongestPollNs);
    }
}

void FrameLoop::vbl_and_park(bool give_vbl) {
    // The guest's tasks have done all they can before the VBL: what the VBL
    // wakes (timers, the main task) meets every other task at the same point
    // of its work on any machine.
    wait_for_guest([] { return m2_guest_tasks_idle() != 0; }, kSlowGuestFrameNs);
    if (give_vbl) {
        const HostHold hold(true);
        m2_guest_signal_vbl_only();
    }
    const bool booting = m2_guest_frame_park_count() == 0;
    const uint64_t bound = booting ? boot_park_bound(boot_wait_ns_) : kSlowGuestFrameNs;
    const uint64_t t_park0 = clock_->now_ns();
    // A guest that waits for another VBL instead (a frame longer than a VBL,
    // or one that has stopped framing) will not park before the next host
    // frame; nor will one whose tasks all wait for what only the host gives
    // later in its frame or in a later one (a movie's frame waits for an
    // audio cue, which the audio tick fires, and for the display's signal,
    // which the present sends; its teardown for tasks that end on the next
    // VBL). Each is judged once every task is idle: right after the VBL the
    // main task may not have left its wait yet. The last is judged idle
    // twice, with the command lists pumped in between, so that a task that
    // has just sent a list and waits for it is not taken for one that waits
    // for the host's next frame; and only once the guest has parked at a
    // frame boundary: before that (booting, or restored from a save state
    // whose tasks' threads are still starting) it has the boot grace.
    int quiet = 0;
    wait_for_guest(
        [&quiet, booting] {
            if (m2_guest_tasks_idle() == 0) {
                quiet = 0;
                return false;
            }
            if (m2_guest_frame_parked_since_permit() != 0 || m2_guest_waits_for_vbl() != 0) return true;
            if (booting) return false;
            int32_t state = -1, status = 0;
            const bool main_waits = m2_guest_main_query(&state, &status) == 0 && state <= 1;
            quiet = main_waits ? quiet + 1 : 0;
            return quiet >= 2;
        },
        bound, !booting);
    if (booting) boot_wait_ns_ += clock_->now_ns() - t_park0;
}

void FrameLoop::iteration(bool& stop) {
    const bool capture = o_.paced && !o_.interactive;
    const bool unpaced = !o_.paced;
    const uint64_t t_start = clock_->now_ns();

    if (bridge_) bridge_->host_frame_begin(static_cast<uint32_t>(host_frame_), true);
    if (input_) input_->begin_frame(m2_guest_shooter_active() != 0);

    stop = false;
    if (!o_.headless && input_) stop = input_->poll_sdl(o_.replay_active);

    // Guest frame query: paced runs use it for the capture wait and the
    // preview driver for its script; replays and the frame-timing lines read
    // its sequence number.
    uint32_t seq = 0, pc = 0, state = 0, snap[4] = {0, 0, 0, 0};
    bool query_ok = false;
    const bool queried = o_.paced || preview_;
    if (queried) query_ok = m2_guest_frame_query(&seq, &pc, &state, snap, 4) == 0;
    // A capture run (a stepped control session included) publishes the
    // frame's input in its wait phase, once the guest has finished the frame
    // the last permit let it start.
    if (!capture && o_.control) {
        m2_diagnostic_input_publish();
    } else if (!capture && input_) {
        uint32_t replay_seq = seq;
        if (!queried && m2_guest_frame_query(&replay_seq, nullptr, nullptr, nullptr, 0) != 0) replay_seq = 0;
        publish_input(replay_seq);
    }
    // The preview driver's script overrides port 0 after the player's input.
    if (preview_) preview_->frame(query_ok, seq, state, snap[0]);

    if (capture) frame_begin();

    // Wait phase.
    const uint64_t t_wait0 = clock_->now_ns();
    bool ticked = false;
    bool audio_tick = true;
    bool signal = true;
    {
        perf::Scope wait_scope(perf::Phase::guest_frame_wait);
        if (o_.interactive && !o_.control) {
            if (o_.vbl_paced_swap && pacer_.primed) {
                uint64_t now = clock_->now_ns();
                if (now < pacer_.next) {
                    uint64_t remain = pacer_.next - now;
                    if (remain > 1'000'000) clock_->sleep_ns(remain - 1'000'000);
                    while (clock_->now_ns() < pacer_.next) clock_->yield();
                }
            }
            signal = pacer_.due(clock_->now_ns());
        }
        if (signal) {
            ticked = true;
            bool permitted = true;
            if (capture) {
                // The guest starts a frame only once the host has published
                // its input, and reads its input only while the host leaves
                // it alone: the VBL goes first (it may be what the guest needs
                // to finish its frame), then the host waits for the guest to
                // park at its frame boundary, publishes the input due by the
                // frame about to start and lets it go. A guest that has framed
                // before gets longer than a frame to park, so a slow frame
                // delays the capture instead of losing a guest frame.
                perf::Scope capture_wait(perf::Phase::clt_queue_wait);
                vbl_and_park(!(o_.resumed && host_frame_ == 0));
                permitted = m2_guest_frame_parked_since_permit() != 0 && !settling_;
                // The frame a save ends on is parked before its permit: its
                // audio tick comes after the permit, in the run that loads it.
                if (settling_ && m2_guest_frame_parked_since_permit() != 0) audio_tick = false;
                if (permitted) {
                    // The tasks that ran while the main task parked finish
                    // what they do before the main task starts its frame.
                    wait_for_guest([] { return m2_guest_tasks_idle() != 0; }, kSlowGuestFrameNs);
                    if (query_ok) query_ok = m2_guest_frame_query(&seq, &pc, &state, snap, 4) == 0;
                    if (o_.control)
                        m2_diagnostic_input_publish();
                    else if (input_)
                        publish_input(query_ok ? seq + 1 : 0);
                    m2_guest_grant_frame_permit();
                }
            } else {
                m2_guest_signal_vbl();
            }
            if (capture && query_ok && permitted) {
                // The frame just let go is captured once it is done: ended
                // at its boundary, or drawn and waiting for the next VBL
                // (which only the next host frame sends). A slow frame gets
                // longer than a frame, as the wait to park does, so that it
                // is not captured unfinished.
                perf::Scope capture_wait(perf::Phase::clt_queue_wait);
                const uint32_t target = seq + 1;
                const uint32_t outcome = wait_for_guest(
                    [target] {
                        return m2_guest_frame_pacing_completed() >= target || m2_guest_waits_for_vbl() != 0;
                    },
                    kSlowGuestFrameNs);
                if (o_.control) o_.control->present_wait = outcome;
            }
        }
    }
    const uint64_t t_wait1 = clock_->now_ns();

    // The work the frame started in the guest's other tasks (a sound task
    // the main task woke, a teardown after the frame's end) is done before
    // the audio tick: the tick mixes the DSP frames and voices the guest made
    // by that point, and its clock and cues meet the guest there, on any
    // machine.
    if (capture) {
        perf::Scope capture_wait(perf::Phase::clt_queue_wait);
        wait_for_guest([] { return m2_guest_tasks_idle() != 0; }, kSlowGuestFrameNs);
    }
    {
        const HostHold hold(capture);
        if (o_.audio && audio_tick) o_.audio->diagnostic_tick();
        m2_guest_audio_pump_timers_for_tick(ticked && audio_tick ? 1u : 0u);
    }
    // What the audio tick woke (a movie frame due on its cue, a sound task)
    // does its work before the frame is captured, so the capture shows the
    // same point of that work on any machine.
    if (capture && ticked) {
        perf::Scope capture_wait(perf::Phase::clt_queue_wait);
        wait_for_guest([] { return m2_guest_tasks_idle() != 0; }, kSlowGuestFrameNs);
    }
    const uint64_t t_audio1 = clock_->now_ns();

    if (host_frame_ % 60 == 0) {
        int32_t st = 0, status = 0;
        if (m2_guest_main_query(&st, &status) == 0)
            std::printf("[guest] StateDriver state=%d status=%d host_frame=%d\n", st, status, host_frame_);
        uint32_t q_seq = 0, q_pc = 0, q_state = 0, q_snap[4] = {0, 0, 0, 0};
        if (m2_guest_frame_query(&q_seq, &q_pc, &q_state, q_snap, 4) == 0) {
            std::printf("[guest] frame_tick seq=%u pc=0x%x state=%u snap=[%u %u %u %u] host_frame=%d\n", q_seq, q_pc,
                        q_state, q_snap[0], q_snap[1], q_snap[2], q_snap[3], host_frame_);
            if (q_seq == 0 && host_frame_ >= 60)
                std::fprintf(stderr, "[guest_gate] WARN host_frame=%d guest seq=0 state=%u — guest not producing frames\n",
                             host_frame_, q_state);
        }
    }

    if (input_ && input_->drain_broker()) stop = true;

    if (unpaced) frame_begin();

    uint32_t ov_first = 0, ov_second = 0;
    const bool overlay = m2_guest_video_overlay_targets(&ov_first, &ov_second) != 0;

    uint32_t completed = 0, current = 0;
    bool new_work = false;
    if (o_.interactive) {
        completed = m2_guest_frame_pacing_completed();
        new_work = last_completed_ < completed;
        current = m2_guest_current_frame_c();
    }
    const bool lookahead =
        bridge_ ? bridge_->inflight_lookahead_allowed(o_.interactive, overlay, completed, current) : false;

    bool completed_work = false, inflight_work = false, target_ready = false;
    uint32_t display_upto = 0;
    if (o_.interactive && bridge_) {
        completed_work = new_work && bridge_->has_pending_upto(completed);
        target_ready = bridge_->has_display_target_upto(current, &display_upto);
        inflight_work = target_ready && bridge_->has_pending_upto(display_upto);
        if (completed_work || inflight_work) frame_begin();
    }

    if (display_rgba_.empty()) display_rgba_.assign(kDisplayWords, 0);
    const uint64_t t_pump0 = clock_->now_ns();
    if (!overlay) {
        video_overlay_seeded_ = false;
    } else if (!video_overlay_seeded_) {
        bool seeded = bridge_ && bridge_->seed_video_overlay_targets(backend_, completed_te_scanout_, ov_first,
                                                                    ov_second, display_rgba_.data(), 640, 480);
        if (!seeded && ov_first != ov_second && backend_) backend_->clt_target_copy(ov_first, ov_second);
        video_overlay_seeded_ = true;
    }

    const char* mode = o_.interactive ? "interactive" : "bulk";
    uint32_t consumed = 0, consumed_tag = 0, bound = 0;
    bool pumped_completed = false, pumped_inflight = false;
    if (bridge_) {
        if (!o_.interactive) {
            bridge_->pump(0xFFFFFFFFu, "all");
            bound = capture ? m2_guest_current_frame_c() : 0xFFFFFFFFu;
            consumed = bridge_->consume_display_target_upto(bound, &consumed_tag);
        } else {
            if (new_work && completed_work) {
                bridge_->pump(completed, "completed");
                pumped_completed = true;
            } else if (inflight_work) {
                bridge_->pump_display_target_upto(current);
                pumped_inflight = true;
            }
            if (lookahead) bridge_->pump(current, "inflight");
            if (ticked) {
                if (target_ready) {
                    bound = display_upto;
                    consumed = bridge_->consume_display_target_upto(bound, &consumed_tag);
                } else if (new_work) {
                    bound = completed;
                    consumed = bridge_->consume_display_target_upto(bound, &consumed_tag);
                }
            }
            if (new_work) last_completed_ = completed;
        }
        if (consumed) completed_te_scanout_ = consumed;
        bridge_->service_framebuffer_reads();
    }
    const uint64_t t_pump1 = clock_->now_ns();

    uint64_t token = 0, hash = 0;
    const bool direct = m2_guest_display_copy_hashed(display_rgba_.data(), kDisplayWords, &token, &hash) == 1;
    if (backend_) {
        backend_->presented_rgba.clear();
        if (direct) {
            backend_->direct_display_rgba = display_rgba_.data();
            backend_->direct_display_hash = hash;
            backend_->direct_display_width = 640;
            backend_->direct_display_height = 480;
        } else {
            backend_->direct_display_rgba = nullptr;
            backend_->direct_display_hash = 0;
        }
    }

    const uint32_t attachment = m2_guest_display_te_target();
    const uint32_t scanout = completed_te_scanout_ ? completed_te_scanout_ : attachment;
    if (backend_) backend_->clt_scanout_select(scanout);
    if (consumed)
        CarveDumpSink::instance().maybe_dump(backend_, host_frame_, consumed, consumed_tag, consumed, mode);

    if (xact_enabled_ && static_cast<uint64_t>(std::max(host_frame_, 0)) >= xact_from_ && host_frame_ >= 0 &&
        g_xact_lines.fetch_add(1) < 4000) {
        std::fprintf(stderr,
                     "[xact-frame] host=%d completed=%u current=%u new=%d completed_work=%d inflight_work=%d "
                     "pumped_completed=%d pumped_inflight=%d consumed=%#x consumed_tag=%u bound=%#x mode=%s src=%s "
                     "scanout=%#x attachment=%#x direct=%d overlay=%d present=1\n",
                     host_frame_, completed, current, new_work ? 1 : 0, completed_work ? 1 : 0, inflight_work ? 1 : 0,
                     pumped_completed ? 1 : 0, pumped_inflight ? 1 : 0, consumed, consumed_tag, bound, mode,
                     completed_te_scanout_ ? "latch" : "view", scanout, attachment, direct ? 1 : 0, overlay ? 1 : 0);
    }

    if (bridge_) bridge_->retain_presented_frame();
    ShotSink::instance().on_frame(backend_, host_frame_);
    if (!o_.headless) HotkeyShot::instance().poll_keyboard(backend_, host_frame_);
    if (input_ && input_->quit_requested()) stop = true;
    if (quit_flag_ && *quit_flag_) stop = true;
    if (gate_stop_requested()) {
        exit_.set(kExitGate);
        stop = true;
    }
    if (!o_.screenshot.empty()) {
        bool take = o_.screenshot_frame == host_frame_ ||
                    (o_.screenshot_frame < 0 && (stop || (o_.frames >= 1 && o_.frames <= host_frame_ + 1)));
        if (take) {
            std::filesystem::path p = std::move(o_.screenshot);
            o_.screenshot.clear();
            if (!save_ppm_screenshot(backend_, p)) exit_.set(kExitOutput);
        }
    }

    if (!o_.readback_capture.empty() && o_.readback_frames.contains(static_cast<uint32_t>(host_frame_))) {
        // Before the renderer has presented anything there is no image to
        // read back: those first frames are left out; a later frame that
        // cannot be written is an output error.
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04u.ppm", static_cast<unsigned>(host_frame_));
        if (save_ppm_screenshot(backend_, o_.readback_capture / name, false))
            readback_started_ = true;
        else if (readback_started_)
            exit_.set(kExitOutput);
    }

    const uint64_t t_present0 = clock_->now_ns();
    {
        perf::Scope work(perf::Phase::renderer_work);
        if (bridge_) bridge_->host_frame_present(true);
        if (backend_) backend_->frame_present();
    }
    if (consumed) {
        bool shown_direct = backend_ && (backend_->direct_display_rgba || !backend_->presented_rgba.empty());
        m2_guest_te_display_presented(shown_direct ? 0 : consumed);
    }
    m2_guest_display_presented(token);
    const uint64_t t_end = clock_->now_ns();

    if (timing_on_ && seq >= timing_from_) {
        if (timing_lines_ < 3600) {
            ++timing_lines_;
            std::fprintf(stderr,
                         "[frame-timing] host=%d guest=%u wait_ms=%.2f pump_ms=%.2f present_ms=%.2f audio_ms=%.2f "
                         "iter_ms=%.2f completed=%u\n",
                         host_frame_, seq, ms_between(t_wait0, t_wait1), ms_between(t_pump0, t_pump1),
                         ms_between(t_present0, t_end), ms_between(t_wait1, t_audio1), ms_between(t_start, t_end),
                         m2_guest_frame_pacing_completed());
        }
        if (t_iter_.size() < 20'000) {
            t_iter_.push_back(static_cast<float>(ms_between(t_start, t_end)));
            t_wait_.push_back(static_cast<float>(ms_between(t_wait0, t_wait1)));
            t_pump_.push_back(static_cast<float>(ms_between(t_pump0, t_pump1)));
            t_present_.push_back(static_cast<float>(ms_between(t_present0, t_end)));
            t_audio_.push_back(static_cast<float>(ms_between(t_wait1, t_audio1)));
            if (t_end - t_start >= 16'667'001) ++timing_over_;
            if (t_have_sample_ && seq >= t_prev_seq_ + 2) ++timing_multi_;
            if (!t_have_sample_) {
                t_have_sample_ = true;
                t_first_ns_ = t_end;
                t_first_seq_ = seq;
            }
            t_last_ns_ = t_end;
            t_last_seq_ = seq;
            t_prev_seq_ = seq;
        }
    }

    if (input_) input_->tick();
    if (o_.control) o_.control->after_tick();

    if (!o_.fast_forward && !o_.paced) {
        if (o_.headless) {
            clock_->sleep_ns(2'000'000);
        } else {
            clock_->delay_ms(16);
        }
    }
}

void FrameLoop::print_timing_summary() {
    if (t_iter_.empty()) return;
    const double window_s = static_cast<double>(t_last_ns_ - t_first_ns_) / 1e9;
    const uint32_t frames = t_last_seq_ > t_first_seq_ ? t_last_seq_ - t_first_seq_ : 0;
    const double fps = window_s > 0 ? frames / window_s : 0.0;
    std::fprintf(stderr,
                 "[frame-timing-summary] samples=%zu window_s=%.2f p50_ms=%.2f p95_ms=%.2f p99_ms=%.2f max_ms=%.2f "
                 "over_16_67=%u (%.1f%%) multi_frame=%u wait_p50_ms=%.2f pump_p50_ms=%.2f present_p50_ms=%.2f "
                 "audio_p50_ms=%.2f guest_frames=%u guest_fps=%.2f\n",
                 t_iter_.size(), window_s, percentile(t_iter_, 0.5), percentile(t_iter_, 0.95),
                 percentile(t_iter_, 0.99), percentile(t_iter_, 1.0), timing_over_,
                 100.0 * timing_over_ / static_cast<double>(t_iter_.size()), timing_multi_, percentile(t_wait_, 0.5),
                 percentile(t_pump_, 0.5), percentile(t_present_, 0.5), percentile(t_audio_, 0.5), frames, fps);
    std::fflush(stderr);
}

std::function<bool(const std::filesystem::path&)> make_screenshot_callback(ICelBlitterBackend* const* backend) {
    return [backend](const std::filesystem::path& p) { return save_ppm_screenshot(backend ? *backend : nullptr, p); };
}

}  // namespace tessel
