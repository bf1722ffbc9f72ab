// The host's frame loop: once per host frame it feeds input to the guest,
// stands in for the VBL at the NTSC rate, lets the command-list bridge run
// what the guest drew, hands the display image and scan-out target to the
// renderer backend, takes screenshots and presents.
//
// The loop is written over small interfaces so that it runs with whichever
// bridge, input and clock the run has (tests drive it with fakes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/frame_set.h"
#include "host/shutdown.h"
#include "host/vbl_pacer.h"

namespace tessel {

class ICelBlitterBackend;
struct PreviewDriver;
class AudioShim;
class DiagnosticControl;

// The frame loop's view of the command-list bridge.
class FrameBridge {
public:
    virtual ~FrameBridge() = default;
    virtual void host_frame_begin(uint32_t host_frame, bool on) = 0;
    virtual void pump(uint32_t bound, const char* tag) = 0;
    virtual void service_framebuffer_reads() = 0;
    virtual bool has_pending_upto(uint32_t bound) = 0;
    virtual bool has_display_target_upto(uint32_t bound, uint32_t* target_bound) = 0;
    virtual uint32_t consume_display_target_upto(uint32_t bound, uint32_t* tag) = 0;
    virtual void pump_display_target_upto(uint32_t bound) = 0;
    virtual bool inflight_lookahead_allowed(bool interactive, bool overlay, uint32_t completed,
                                            uint32_t current) = 0;
    virtual void retain_presented_frame() = 0;
    virtual void host_frame_present(bool on) = 0;
    virtual bool seed_video_overlay_targets(ICelBlitterBackend* backend, uint32_t scanout, uint32_t first,
                                            uint32_t second, uint32_t* rgba, int width, int height) = 0;
};

// Adapts any bridge class with the bridge's member functions; the overlay
// seeding is passed in because it is a free function of the bridge's unit.
template <class Bridge>
class FrameBridgeAdapter final : public FrameBridge {
public:
    using SeedFn = bool (*)(ICelBlitterBackend*, uint32_t, uint32_t, uint32_t, uint32_t*, int, int);
    FrameBridgeAdapter(Bridge& b, SeedFn seed) : b_(b), seed_(seed) {}
    void host_frame_begin(uint32_t f, bool on) override { b_.host_frame_begin(f, on); }
    void pump(uint32_t bound, const char* tag) override { b_.pump(bound, tag); }
    void service_framebuffer_reads() override { b_.service_framebuffer_reads(); }
    bool has_pending_upto(uint32_t bound) override { return b_.has_pending_upto(bound); }
    bool has_display_target_upto(uint32_t bound, uint32_t* tb) override { return b_.has_display_target_upto(bound, tb); }
    uint32_t consume_display_target_upto(uint32_t bound, uint32_t* tag) override {
        return b_.consume_display_target_upto(bound, tag);
    }
    void pump_display_target_upto(uint32_t bound) override { b_.pump_display_target_upto(bound); }
    bool inflight_lookahead_allowed(bool i, bool o, uint32_t c, uint32_t cur) override {
        return b_.inflight_lookahead_allowed(i, o, c, cur);
    }
    void retain_presented_frame() override { b_.retain_presented_frame(); }
    void host_frame_present(bool on) override { b_.host_frame_present(on); }
    bool seed_video_overlay_targets(ICelBlitterBackend* be, uint32_t s, uint32_t a, uint32_t b, uint32_t* rgba,
                                    int w, int h) override {
        return seed_ ? seed_(be, s, a, b, rgba, w, h) : false;
    }

private:
    Bridge& b_;
    SeedFn seed_;
};

// The frame loop's view of input: control ports, SDL polling, replays and
// the host event ring. Every member has a do-nothing default.
class FrameInput {
public:
    virtual ~FrameInput() = default;
    virtual void begin_frame(bool /*shooter_active*/) {}
    // Windowed runs: polls SDL into the control ports; true when SDL asked to quit.
    virtual bool poll_sdl(bool /*drain_only*/) { return false; }
    // Control-port and event-broker replays, with the guest frame.
    virtual void replay(uint32_t /*guest_seq*/) {}
    // Publishes control port 0 to the guest (controls mode, edges).
    virtual void publish_port0() {}
    // Drains the host event ring; true when a quit or Escape record was drained.
    virtual bool drain_broker() { return false; }
    virtual bool quit_requested() { return false; }
    virtual void tick() {}
};

// Time services of the loop; tests inject a fake clock.
class FrameClock {
public:
    virtual ~FrameClock() = default;
    virtual uint64_t now_ns() { return timing::steady_now_ns(); }
    virtual void sleep_ns(uint64_t ns);
    virtual void yield();
    // End-of-frame sleep of windowed runs (SDL_Delay).
    virtual void delay_ms(uint32_t ms);
};

struct FrameLoopOptions {
    int32_t frames = 0;         // 0: no limit
    bool headless = true;
    bool paced = false;
    bool interactive = false;
    bool fast_forward = false;
    bool vbl_paced_swap = true;
    bool replay_active = false;
    std::filesystem::path screenshot;  // requested --screenshot, empty for none
    int32_t screenshot_frame = -1;
    // A windowed capture: every presented frame read back from the renderer
    // into this folder as "frame_%04u.ppm" (host frame numbers), the names
    // the software capture gives its frames. Empty for none.
    std::filesystem::path readback_capture;
    FrameSet readback_frames;  // the host frames read back (all by default)
    // A capture run's saved state and loaded state meet at one point: the
    // main task parked at its frame boundary after the VBL that starts the
    // next host frame, before that frame's permit. A run that saves at its
    // end (settle_for_save) gives that VBL and waits for the park once its
    // frames are done; a run that goes on from a loaded state (resumed)
    // starts its first host frame with the permit.
    // A windowed run without a capture settles the same way: its last host
    // frames run as a capture's do. Once the main task is parked, the loop
    // takes the state (take_state: empty when taken, else why not), tried
    // again while a task is still at its work, a bounded number of times.
    bool settle_for_save = false;
    bool resumed = false;
    std::function<std::string()> take_state;
    AudioShim* audio = nullptr;  // mixed once per tick when it runs on the diagnostic clock
    // While open, a host frame runs only when the control lets it: the
    // guest then gets the injected input, the VBL comes at once, and the
    // frame ends with the control's after_tick.
    DiagnosticControl* control = nullptr;
};

struct FrameLoopResult {
    int32_t host_frames = 0;
    std::filesystem::path screenshot_pending;  // still pending when the loop ended
};

// How long a capture run waits this host frame for a guest that has not
// reached its first frame boundary, after waiting `waited_ns` for it over
// the frames before: what is left of a boot grace of five seconds,
// never less than a frame, and a frame once the grace is spent.
uint64_t boot_park_bound(uint64_t waited_ns);

// When a capture run stops waiting for its guest. The bound counts from the
// guest's last progress (a kernel boundary crossed by any task, or a task
// holding or about to take the run token), not from the start of the wait:
// a guest still at its work (a race that loads for longer than a second on
// a loaded machine, or one long step between two boundaries: a decode, a
// thread that the machine does not run for a while) is waited for, so the
// host's next step meets it at the same point of that work on any machine;
// one that has stopped (every task waits for what the host gives later) is
// left after the bound. A guest busy without end is left after kBusyCapNs in
// all. Without following progress the bound counts from the start.
class GuestWaitBound {
public:
    static constexpr uint64_t kBusyCapNs = 60'000'000'000;
    GuestWaitBound(uint64_t now_ns, uint64_t progress, uint64_t bound_ns, bool follow_progress)
        : start_(now_ns), last_(now_ns), progress_(progress), bound_(bound_ns), follow_(follow_progress) {}
    // Whether the wait gives up at now_ns, the guest's progress count being
    // `progress`; `busy` when a task is at its work (counts as progress).
    bool expired(uint64_t now_ns, uint64_t progress, bool busy = false);

private:
    uint64_t start_, last_, progress_, bound_;
    bool follow_;
};

// The guest's progress count for GuestWaitBound: 0 without a guest kernel.
uint64_t guest_progress();
// Whether a guest task holds the run token or is ready to take it: the
// guest is at its work even while it crosses no boundary.
bool guest_busy();

// Runs the frame loop until a stop or the frame limit. `bridge` and `input`
// may be null (no bridge yet / no input). `quit_flag` is the SIGINT flag.
class FrameLoop {
public:
    FrameLoop(FrameLoopOptions opts, ICelBlitterBackend* backend, FrameBridge* bridge, FrameInput* input,
              FrameClock* clock, ExitCode& exit_code, const volatile int* quit_flag);
    FrameLoopResult run();

    // Frame-timing summary line after the loop (stderr), when samples exist.
    void print_timing_summary();

    timing::VblPacer& pacer() { return pacer_; }

    // The scripted preview driver, when one is active: each frame it reads
    // the guest's frame mailbox and may override control port 0.
    void set_preview(PreviewDriver* preview) { preview_ = preview; }

private:
    void iteration(bool& stop);
    // The host frames after the last, up to the main task's park, and the
    // take of the state the run saves at its end.
    void settle_and_take_state();
    // The guest's tasks idle, the VBL, then the main task parked at its frame
    // boundary (or waiting for another VBL); bounded. The VBL is left out
    // when the guest already had it (a loaded state's first host frame).
    void vbl_and_park(bool give_vbl);
    // Replays the input due by guest_seq and publishes port 0.
    void publish_input(uint32_t guest_seq);
    // Pumps the bridge until done() holds (1), the wait's bound has passed
    // (2; see GuestWaitBound) or the main task has ended (3, which sets the
    // gate exit code).
    uint32_t wait_for_guest(const std::function<bool()>& done, uint64_t bound_ns, bool follow_progress = true);
    void frame_begin();

    FrameLoopOptions o_;
    ICelBlitterBackend* backend_;
    FrameBridge* bridge_;
    FrameInput* input_;
    FrameClock* clock_;
    PreviewDriver* preview_ = nullptr;
    ExitCode& exit_;
    const volatile int* quit_flag_;

    timing::VblPacer pacer_;
    bool settling_ = false;  // the host frames after the last, before a save
    int32_t host_frame_ = 0;
    uint32_t last_completed_ = 0;
    // Capture wait spent on a guest that has not parked yet (boot_park_bound).
    uint64_t boot_wait_ns_ = 0;
    uint32_t slow_waits_ = 0;  // waits that ran out of their bound
    std::vector<uint32_t> display_rgba_;
    uint32_t completed_te_scanout_ = 0;
    bool video_overlay_seeded_ = false;
    bool readback_started_ = false;  // a windowed capture has written a frame
    bool xact_enabled_ = false;
    uint64_t xact_from_ = 0;

    // Frame timing (M2_FRAME_TIMING).
    bool timing_on_ = false;
    uint32_t timing_from_ = 0;
    uint32_t timing_lines_ = 0;
    uint32_t timing_over_ = 0;
    uint32_t timing_multi_ = 0;
    std::vector<float> t_iter_, t_wait_, t_pump_, t_present_, t_audio_;
    uint64_t t_first_ns_ = 0, t_last_ns_ = 0;
    uint32_t t_first_seq_ = 0, t_last_seq_ = 0, t_prev_seq_ = 0;
    bool t_have_sample_ = false;
};

// Writes the backend's image to a path as PPM; what the diagnostic command
// engine receives as its screenshot callback.
std::function<bool(const std::filesystem::path&)> make_screenshot_callback(ICelBlitterBackend* const* backend);

}  // namespace tessel
