#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "devices/display/display_publication.h"
#include "diagnostics/diagnostic_control.h"
#include "devices/display/graphics_folio.h"
#include "audio/folio/audio_folio.h"
#include "audio/output/audio_shim.h"
#include "host/frame_loop.h"
#include "host/input/preview_driver.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/os/gk_state.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/frame_pacing.h"
#include "runtime/gate_stop.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"
#include "support/guest_testbed.h"
#include "support/hang_wait.h"
#include "support/interrupted_sleep.h"
#include "support/isolated_scenario.h"
#include "graphics/renderer_backend.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

// Clock that only moves when the loop sleeps, yields or delays.
class FakeClock : public FrameClock {
public:
    uint64_t now = 1'000'000'000;
    std::vector<uint64_t> sleeps;
    int yields = 0;
    std::vector<uint32_t> delays;
    uint64_t now_ns() override { return now; }
    void sleep_ns(uint64_t ns) override {
        sleeps.push_back(ns);
        now += ns;
    }
    void yield() override {
        ++yields;
        now += 50'000;
    }
    void delay_ms(uint32_t ms) override {
        delays.push_back(ms);
        now += ms * 1'000'000ull;
    }
};

// Records the backend calls the loop makes, with a presented image.
class RecordingBackend : public BackendImpl<RecordingBackend> {
public:
    std::vector<std::string> calls;
    std::vector<unsigned> scanouts;
    int frame = 0;
    std::vector<int> grab_frames;
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return 0; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override { calls.push_back("begin"); }
    void frame_present() override {
        calls.push_back("present");
        ++frame;
    }
    void clt_scanout_select(unsigned t) override { scanouts.push_back(t); }
    std::vector<std::pair<unsigned, unsigned>> copies;  // target copies, source and destination
    void clt_target_copy(unsigned src, unsigned dst) override { copies.emplace_back(src, dst); }
    void get_size(int* w, int* h) override {
        if (w) *w = 2;
        if (h) *h = 1;
    }
    bool grab_presented_rgba(uint32_t* dst, int, int) override {
        grab_frames.push_back(frame);
        dst[0] = 0x00332211;
        dst[1] = 0x00665544;
        return true;
    }
    const char* name() const override { return "recording"; }
};

class FakeBridge : public FrameBridge {
public:
    std::vector<std::string> log;
    uint32_t next_target = 0;
    void host_frame_begin(uint32_t f, bool) override { log.push_back("begin" + std::to_string(f)); }
    void pump(uint32_t bound, const char* tag) override { log.push_back(std::string("pump:") + tag + ":" + std::to_string(bound)); }
    void service_framebuffer_reads() override { log.push_back("fbreads"); }
    bool has_pending_upto(uint32_t) override { return false; }
    bool has_display_target_upto(uint32_t, uint32_t*) override { return false; }
    uint32_t consume_display_target_upto(uint32_t bound, uint32_t* tag) override {
        log.push_back("consume:" + std::to_string(bound));
        if (tag) *tag = 5;
        uint32_t t = next_target;
        next_target = 0;
        return t;
    }
    void pump_display_target_upto(uint32_t) override {}
    bool inflight_lookahead_allowed(bool, bool, uint32_t, uint32_t) override { return false; }
    void retain_presented_frame() override { log.push_back("retain"); }
    void host_frame_present(bool) override { log.push_back("present"); }
    int seeds = 0, seed_width = 0, seed_height = 0;  // overlay seedings asked for, and the last one's size
    bool seed_result = false;
    bool seed_video_overlay_targets(ICelBlitterBackend*, uint32_t, uint32_t, uint32_t, uint32_t*, int w,
                                    int h) override {
        ++seeds;
        seed_width = w;
        seed_height = h;
        return seed_result;
    }
};

class StopInput : public FrameInput {
public:
    int stop_at = -1;
    int frame = 0;
    int ticks = 0;
    bool quit_requested() override { return frame == stop_at; }
    void tick() override {
        ++ticks;
        ++frame;
    }
};

// Fast-forwarded host frames on a fake clock, run at once; the loop lives as
// long as this does (the renderer may hold its images).
struct FastFrames {
    static FrameLoopOptions options(int32_t frames) {
        FrameLoopOptions o;
        o.frames = frames;
        o.fast_forward = true;
        return o;
    }
    FakeClock clock;
    ExitCode exit;
    FrameLoop loop;
    FastFrames(ICelBlitterBackend* be, FrameBridge* bridge, int32_t frames)
        : loop(options(frames), be, bridge, nullptr, &clock, exit, nullptr) {
        loop.run();
    }
};

// Runs the loop to its end and gives what it printed on stderr.
std::string run_logged(FrameLoop& loop) {
    testing::internal::CaptureStderr();
    loop.run();
    return testing::internal::GetCapturedStderr();
}

// Runs the loop to its end with the frame timing M2_FRAME_TIMING asks for,
// which it then clears, and gives what the loop and its timing summary
// printed on stderr.
std::string run_timed(FrameLoop& loop) {
    testing::internal::CaptureStderr();
    loop.run();
    loop.print_timing_summary();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("M2_FRAME_TIMING");
    return err;
}

// Makes a kernel over the guest and binds it as the one the host runs.
bool bind_kernel(M2Kernel& kernel, tessel::testbed::TestGuest& guest) {
    m2k_init(&kernel);
    if (m2_guest_kernel_bind(&kernel, guest.ctx()) != 0) return false;
    g_guest_kernel_binding = &kernel;
    return true;
}

// Binds a kernel with frame pacing on and one task that ends one frame, parks
// for its permit and ends once let go.
bool bind_paced_with_one_frame(M2Kernel& kernel, tessel::testbed::TestGuest& guest) {
    if (!bind_kernel(kernel, guest)) return false;
    m2_guest_frame_pacing_set(1);
    m2k_create_task_ex_priority(
        &kernel,
        [](M2Kernel*, void* ctx) -> int32_t {
            m2_guest_frame_tick(static_cast<PPCContext*>(ctx), 0x2fb88);
            return 0;
        },
        guest.ctx(), 100);
    return true;
}

// Binds a kernel whose published main task has ended: each wait of a
// capture frame for it ends at its first look.
bool bind_an_ended_main_task(M2Kernel& kernel, tessel::testbed::TestGuest& guest) {
    if (!bind_kernel(kernel, guest)) return false;
    const Item main = m2k_create_task_ex_priority(&kernel, [](M2Kernel*, void*) -> int32_t { return 0; }, nullptr, 100);
    m2_guest_publish_main_task(0, main, 0);
    int32_t st = -1, status = 0;
    tessel::testbed::wait_bounded([&] { return m2_guest_main_query(&st, &status) == 0 && st > 1; });
    return st > 1;
}

}  // namespace

// A sleep that a signal interrupts sleeps out the rest of its time and
// returns: the retry's success ends the loop, whatever errno the
// interruption left behind.
TEST(FrameClock, AnInterruptedSleepSleepsTheRestAndReturns) {
    RUN_GUARDED([](boot_test::Checks& c) {
        // The signal comes 1 ms into a 30 ms sleep.
        const auto r = tessel::testbed::sleep_interrupted_once([] { FrameClock().sleep_ns(30'000'000); });
        CHECK_THAT(c, r.armed);
        CHECK_THAT(c, r.interrupts == 1);
        CHECK_THAT(c, r.slept_ns >= 30'000'000u);
    });
}

// A sleep of more than a second is split into whole seconds and the rest.
TEST(FrameClock, ASleepOfOverASecondSleepsItWhole) {
    const uint64_t t0 = timing::steady_now_ns();
    FrameClock().sleep_ns(1'000'000'001ull);
    EXPECT_GE(timing::steady_now_ns() - t0, 1'000'000'001ull);
}

// End-of-frame sleeps: 2 ms unpaced headless, 16 ms windowed, none with
// fast-forward or capture pacing.
TEST(FrameLoop, EndOfFrameSleepByMode) {
    struct Case {
        bool headless, paced, interactive, fast_forward;
        std::vector<uint64_t> sleeps;
        std::vector<uint32_t> delays;
    } cases[] = {
        {true, false, false, false, {2'000'000, 2'000'000, 2'000'000}, {}},
        {true, false, false, true, {}, {}},
        {false, false, false, false, {}, {16, 16, 16}},
        {true, true, false, false, {}, {}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        RecordingBackend be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 3;
        o.headless = c.headless;
        o.paced = c.paced;
        o.interactive = c.interactive;
        o.fast_forward = c.fast_forward;
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        auto r = loop.run();
        EXPECT_EQ(r.host_frames, 3);
        // Capture pacing waits in slices of 10 to 100 us for a guest frame
        // that no guest finishes here; those are not end-of-frame sleeps.
        std::vector<uint64_t> end_of_frame;
        for (uint64_t ns : clock.sleeps)
            if (!(c.paced && ns <= 100'000)) end_of_frame.push_back(ns);
        EXPECT_EQ(end_of_frame, c.sleeps);
        EXPECT_EQ(clock.delays, c.delays);
        EXPECT_EQ(exit.value(), 0);
    }
}

// Interactive pacing sleeps to 1 ms before the deadline, then yields until
// the deadline, and signals one VBL per period.
TEST(FrameLoop, InteractivePacingWaitsForDeadline) {
    FakeClock clock;
    RecordingBackend be;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 3;
    o.headless = false;
    o.paced = true;
    o.interactive = true;
    FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
    const uint64_t t0 = clock.now;
    loop.run();
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_EQ(clock.sleeps[0], 16'683'333u - 1'000'000u);
    EXPECT_EQ(clock.yields, 2 * 20);
    EXPECT_GE(clock.now, t0 + 16'683'333u + 16'683'333u);
    EXPECT_TRUE(clock.delays.empty());
    EXPECT_EQ(loop.pacer().next, t0 + 50'050'000u);  // three ticks, exact
}

// --no-vbl-paced-swap: no waiting; `due` decides whether this frame ticks.
TEST(FrameLoop, NoPacedSwapDoesNotWait) {
    FakeClock clock;
    RecordingBackend be;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 4;
    o.headless = false;
    o.paced = true;
    o.interactive = true;
    o.vbl_paced_swap = false;
    FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
    loop.run();
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(clock.yields, 0);
    EXPECT_EQ(loop.pacer().next, clock.now + 16'683'333u);
}

// The requested screenshot: in the last frame of a limit, in the stopping
// frame, at an explicit frame, or never (left pending).
TEST(FrameLoop, RequestedScreenshotFrame) {
    struct Case {
        int32_t frames, shot_frame, stop_at;
        int expect_grab_frame;  // -1: not taken
        int32_t expect_host_frames;
    } cases[] = {
        {10, -1, -1, 9, 10},
        {10, -1, 4, 4, 5},
        {10, 3, -1, 3, 10},
        {50, 100, -1, -1, 50},
    };
    fs::path dir = fs::temp_directory_path() / ("tessel_loop_shot_" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        fs::remove_all(dir);
        FakeClock clock;
        RecordingBackend be;
        StopInput input;
        input.stop_at = c.stop_at;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = c.frames;
        o.fast_forward = true;
        o.screenshot = dir / "s.ppm";
        o.screenshot_frame = c.shot_frame;
        FrameLoop loop(o, &be, nullptr, &input, &clock, exit, nullptr);
        testing::internal::CaptureStdout();
        auto r = loop.run();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.host_frames, c.expect_host_frames);
        if (c.expect_grab_frame < 0) {
            EXPECT_TRUE(be.grab_frames.empty());
            EXPECT_EQ(r.screenshot_pending, dir / "s.ppm");
        } else {
            EXPECT_EQ(be.grab_frames, std::vector<int>{c.expect_grab_frame});
            EXPECT_TRUE(r.screenshot_pending.empty());
            EXPECT_TRUE(fs::exists(dir / "s.ppm"));
        }
    }
    fs::remove_all(dir);
}

TEST(FrameLoop, FailedScreenshotSetsExit3) {
    FakeClock clock;
    NullBlitter be;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 2;
    o.fast_forward = true;
    o.screenshot = fs::temp_directory_path() / "tessel_never" / "x.ppm";
    FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
    run_logged(loop);
    EXPECT_EQ(exit.value(), 3);
}

// Unpaced frames pump everything, consume up to 0xFFFFFFFF, latch the
// consumed target as the scan-out target, and clear the direct image when
// the guest published none.
TEST(FrameLoop, UnpacedBridgeOrderAndScanoutLatch) {
    FakeClock clock;
    RecordingBackend be;
    be.presented_rgba.assign(4, 1);
    FakeBridge bridge;
    bridge.next_target = 0x1234;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 2;
    o.fast_forward = true;
    int quit = 0;
    FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, &quit);
    loop.run();
    std::vector<std::string> first(bridge.log.begin(), bridge.log.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"begin0", "pump:all:4294967295", "consume:4294967295", "fbreads",
                                               "retain", "present"}));
    EXPECT_EQ(be.scanouts, (std::vector<unsigned>{0x1234, 0x1234}));
    EXPECT_EQ(be.direct_display_rgba, nullptr);
    EXPECT_EQ(be.direct_display_hash, 0u);
    EXPECT_TRUE(be.presented_rgba.empty());
    EXPECT_EQ(be.calls, (std::vector<std::string>{"begin", "present", "begin", "present"}));
}

TEST(FrameLoop, SigintFlagStopsAfterFrame) {
    FakeClock clock;
    NullBlitter be;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 0;
    o.fast_forward = true;
    volatile int quit = 1;
    FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, &quit);
    EXPECT_EQ(loop.run().host_frames, 1);
    FrameLoopOptions neg;
    neg.frames = -3;
    FrameLoop none(neg, &be, nullptr, nullptr, &clock, exit, nullptr);
    EXPECT_EQ(none.run().host_frames, 0);
}

// A gate stop the guest asked for ends the run at the end of the frame it
// came in, with the guest-gate exit code.
TEST(FrameLoop, AGateStopEndsTheRunAfterItsFrame) {
    testing::internal::CaptureStdout();
    tessel::request_gate_stop("the race cannot start");
    testing::internal::GetCapturedStdout();
    FakeClock clock;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 5;
    o.fast_forward = true;
    FrameLoop loop(o, nullptr, nullptr, nullptr, &clock, exit, nullptr);
    const FrameLoopResult r = loop.run();
    tessel::clear_gate_stop();
    EXPECT_EQ(r.host_frames, 1);
    EXPECT_EQ(exit.value(), kExitGate);
}

// A control session holding its guest runs no host frame while no command
// runs: a quit asked for by the session, by SDL (a windowed run) or by
// SIGINT ends the loop there. SDL is polled once per look and says quit
// only at its quit_at-th poll.
TEST(FrameLoop, AHeldSessionEndsOnAnyQuitWithoutAHostFrame) {
    struct PollCount : FrameInput {
        int polls = 0, quit_at = 0;
        bool poll_sdl(bool) override { return ++polls == quit_at; }
    };
    struct Case {
        const char* name;
        bool session_quit;
        int sdl_quit_at;
        int sigint;
        int polls;
    };
    const Case cases[] = {
        {"session", true, 3, 0, 0},
        {"SDL", false, 1, 0, 1},
        {"SIGINT", false, 3, 1, 1},
        {"SDL at the third look, no SIGINT", false, 3, 0, 3},
    };
    tessel::testbed::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tessel::DiagnosticControl control;
        control.open_engine(nullptr, {}, dir.path());
        control.quit_requested = c.session_quit;
        PollCount input;
        input.quit_at = c.sdl_quit_at;
        FakeClock clock;
        NullBlitter be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 5;
        o.headless = false;
        o.control = &control;
        volatile int quit = c.sigint;
        FrameLoop loop(o, &be, nullptr, &input, &clock, exit, &quit);
        EXPECT_EQ(loop.run().host_frames, 0);
        EXPECT_EQ(input.polls, c.polls);
    }
}

// Interactive pacing with a display target ready and its work pending: the
// frame opens, the target's work is pumped, and in a frame that signalled a
// VBL the target is consumed up to its own frame bound and latched for
// scan-out.
TEST(FrameLoop, InteractivePacingConsumesTheReadyDisplayTarget) {
    class TargetBridge : public FakeBridge {
    public:
        bool has_pending_upto(uint32_t bound) override {
            log.push_back("pending:" + std::to_string(bound));
            return bound == 7;
        }
        bool has_display_target_upto(uint32_t, uint32_t* target_bound) override {
            *target_bound = 7;
            return true;
        }
        void pump_display_target_upto(uint32_t bound) override { log.push_back("pump_target:" + std::to_string(bound)); }
    };
    FakeClock clock;
    RecordingBackend be;
    TargetBridge bridge;
    bridge.next_target = 0x4321;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 1;
    o.headless = false;
    o.paced = true;
    o.interactive = true;
    FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, nullptr);
    loop.run();
    const std::vector<std::string> want = {"begin0", "pending:7", "pump_target:0", "consume:7", "fbreads", "retain",
                                           "present"};
    EXPECT_EQ(bridge.log, want);
    EXPECT_EQ(be.calls, (std::vector<std::string>{"begin", "present"})) << "the frame opened for the target's work";
    EXPECT_EQ(be.scanouts, (std::vector<unsigned>{0x4321}));
}

// A host frame that signals no VBL consumes no display target: the scan-out
// keeps the target latched before, although the next one is ready, until a
// frame that ticks takes it.
TEST(FrameLoop, AFrameWithoutAVblKeepsTheLatchedScanout) {
    class ReadyBridge : public FakeBridge {
    public:
        FakeClock* clock = nullptr;
        std::vector<uint32_t> ready = {0x4321, 0x5555};
        void host_frame_begin(uint32_t f, bool clear) override {
            FakeBridge::host_frame_begin(f, clear);
            if (f == 2) clock->now += 17'000'000;  // the third frame is past the deadline
        }
        bool has_pending_upto(uint32_t bound) override { return bound == 7; }
        bool has_display_target_upto(uint32_t, uint32_t* target_bound) override {
            *target_bound = 7;
            return !ready.empty();
        }
        uint32_t consume_display_target_upto(uint32_t bound, uint32_t* tag) override {
            FakeBridge::consume_display_target_upto(bound, tag);
            if (ready.empty()) return 0;
            const uint32_t t = ready.front();
            ready.erase(ready.begin());
            return t;
        }
    };
    FakeClock clock;
    RecordingBackend be;
    ReadyBridge bridge;
    bridge.clock = &clock;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 3;
    o.headless = false;
    o.paced = true;
    o.interactive = true;
    o.vbl_paced_swap = false;  // each frame asks the deadline once, without waiting
    FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, nullptr);
    loop.run();
    EXPECT_EQ(be.scanouts, (std::vector<unsigned>{0x4321, 0x4321, 0x5555}));
    EXPECT_EQ(std::count(bridge.log.begin(), bridge.log.end(), "consume:7"), 2);
}

// Capture pacing with a guest that never reaches a frame boundary: the
// first host frame waits out the boot grace (five seconds, for a
// guest still booting on a loaded machine), later frames one frame each.
TEST(FrameLoop, CaptureWaitsOutTheBootGraceOnce) {
    class StampInput : public FrameInput {
    public:
        FakeClock* clock = nullptr;
        std::vector<uint64_t> ends;
        void tick() override { ends.push_back(clock->now); }
    };
    FakeClock clock;
    NullBlitter be;
    StampInput input;
    input.clock = &clock;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 4;
    o.paced = true;
    FrameLoop loop(o, &be, nullptr, &input, &clock, exit, nullptr);
    const uint64_t t0 = clock.now;
    loop.run();
    ASSERT_EQ(input.ends.size(), 4u);
    EXPECT_GE(input.ends[0] - t0, 5'000'000'000u);
    EXPECT_LT(input.ends[0] - t0, 5'001'000'000u);
    for (size_t i = 1; i < 4; ++i) {
        const uint64_t d = input.ends[i] - input.ends[i - 1];
        EXPECT_GE(d, 16'667'000u) << i;
        EXPECT_LT(d, 17'000'000u) << i;
    }
    EXPECT_EQ(boot_park_bound(4'990'000'000), 16'667'000u);
    EXPECT_EQ(boot_park_bound(4'500'000'000), 500'000'000u);
}

// A capture whose frame is let go and whose main task then ends reports the
// wait as ended by the guest, not as expired or unpaced.
TEST(FrameLoop, ACaptureWaitEndedByTheGuestSaysSo) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        // A task that ends its frame and parks for the permit, and a main
        // task that has ended.
        CHECK_THAT(c, bind_paced_with_one_frame(kernel, guest));
        const Item main = m2k_create_task_ex_priority(&kernel, [](M2Kernel*, void*) -> int32_t { return 0; }, nullptr, 100);
        m2_guest_publish_main_task(0, main, 0);
        int32_t st = -1, status = 0;
        tessel::testbed::wait_bounded([&] {
            return m2_guest_frame_park_count() != 0 && m2_guest_main_query(&st, &status) == 0 && st > 1;
        });
        CHECK_THAT(c, m2_guest_frame_park_count() == 1u);
        CHECK_THAT(c, st > 1);
        tessel::DiagnosticControl control;
        FakeClock clock;
        NullBlitter be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 1;
        o.paced = true;
        o.control = &control;
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        run_logged(loop);
        CHECK_THAT(c, std::string(control.present_wait_name()) == "guest_ended");
    });
}

// A guest that has parked before and whose tasks now all wait, the main
// task among them (a frame that waits for what only the host gives later),
// ends a capture frame's wait for the park once it is seen idle twice: the
// frame goes on without waiting out the slow-guest bound. (The first frame's
// let-go frame never completes: that wait is told.)
TEST(FrameLoop, AnIdleGuestWhoseMainTaskWaitsEndsTheParkWait) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        // A task that ends its frame and parks, then ends once let go; a
        // main task that waits for a signal no one sends.
        CHECK_THAT(c, bind_paced_with_one_frame(kernel, guest));
        const Item main = m2k_create_task_ex_priority(
            &kernel, [](M2Kernel* k, void*) -> int32_t { return m2k_wait_signal(k, 0x10000u); }, nullptr, 100);
        m2_guest_publish_main_task(0, main, 0);
        CHECK_THAT(c, tessel::testbed::wait_bounded(
                          [] { return m2_guest_frame_park_count() == 1u && m2_guest_tasks_idle() != 0; }));
        FakeClock clock;
        NullBlitter be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 3;
        o.paced = true;
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_logged(loop);
        std::vector<std::string> told;
        for (size_t at = err.find("[frame] "); at != std::string::npos; at = err.find("[frame] ", at + 1))
            told.push_back(err.substr(at, err.find('\n', at) - at));
        CHECK_THAT(c, told == std::vector<std::string>{
                              "[frame] host frame 0: the guest made no progress for 1000 ms; going on"});
        CHECK_THAT(c, exit.value() == 0);
        int32_t st = -1, status = 0;
        CHECK_THAT(c, m2_guest_main_query(&st, &status) == 0 && st <= 1);
    });
}

// A capture frame gives its guest the VBL before it waits for the park,
// except the first frame of a run that goes on from a loaded state: the
// saved run had already given that frame's VBL.
TEST(FrameLoop, AResumedCaptureGivesNoVblOnItsFirstFrame) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        CHECK_THAT(c, bind_an_ended_main_task(kernel, guest));
        // The VBLs counted by the end of each host frame.
        class VblInput : public FrameInput {
        public:
            M2Kernel* k = nullptr;
            std::vector<uint64_t> vbls;
            void tick() override { vbls.push_back(m2k_vblank_count(k)); }
        };
        for (const bool resumed : {false, true}) {
            const uint64_t base = m2k_vblank_count(&kernel);
            VblInput input;
            input.k = &kernel;
            FakeClock clock;
            NullBlitter be;
            ExitCode exit;
            FrameLoopOptions o;
            o.frames = 3;
            o.paced = true;
            o.resumed = resumed;
            FrameLoop loop(o, &be, nullptr, &input, &clock, exit, nullptr);
            run_logged(loop);
            const std::vector<uint64_t> want =
                resumed ? std::vector<uint64_t>{base, base + 1, base + 2} : std::vector<uint64_t>{base + 1, base + 2, base + 3};
            CHECK_THAT(c, input.vbls == want);
        }
    });
}

// A capture frame looks at its guest, pumping its lists and serving its
// frame-buffer reads, at each of its waits: for the tasks to idle before the
// VBL, for the park, after the wait phase and after the audio tick; then
// takes the display.
TEST(FrameLoop, ACaptureFrameLooksAtItsGuestAtEachWait) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        CHECK_THAT(c, bind_an_ended_main_task(kernel, guest));
        FakeClock clock;
        NullBlitter be;
        FakeBridge bridge;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 1;
        o.paced = true;
        FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, nullptr);
        run_logged(loop);
        std::vector<std::string> want = {"begin0"};
        for (int i = 0; i < 4; ++i) want.insert(want.end(), {"pump:all:4294967295", "fbreads"});
        // Then the frame's own pump of everything, which takes the display.
        want.push_back("pump:all:4294967295");
        CHECK_THAT(c, bridge.log.size() > want.size());
        bridge.log.resize(std::min(bridge.log.size(), want.size()));
        CHECK_THAT(c, bridge.log == want);
        // A wait that finds the guest's main task ended gives the run the guest-gate code.
        CHECK_THAT(c, exit.value() == kExitGate);
    });
}

// While a capture run waits for its guest it pumps every queued list and
// serves the frame-buffer reads at each look.
TEST(FrameLoop, ACaptureWaitPumpsEverythingAtEachLook) {
    FakeClock clock;
    NullBlitter be;
    FakeBridge bridge;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 2;
    o.paced = true;
    FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, nullptr);
    run_logged(loop);
    size_t looks = 0, bare = 0;  // reads after a pump of everything, reads after nothing else
    for (size_t i = 1; i < bridge.log.size(); ++i) {
        if (bridge.log[i] != "fbreads") continue;
        looks += bridge.log[i - 1] == "pump:all:4294967295";
        bare += bridge.log[i - 1] == "fbreads";
    }
    EXPECT_GT(looks, 10u) << "no guest finishes its frame: each wait looks until its bound";
    EXPECT_EQ(bare, 0u);
}

// A capture whose guest is always at work (a task that never waits) says so
// for its first four slow waits only, each with its host frame.
TEST(FrameLoop, OnlyTheFirstFourSlowGuestWaitsAreTold) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        CHECK_THAT(c, bind_kernel(kernel, guest));
        static std::atomic<bool> stop{false};
        stop = false;
        m2k_create_task_ex_priority(
            &kernel,
            [](M2Kernel*, void*) -> int32_t {
                while (!stop.load()) std::this_thread::yield();
                return 0;
            },
            nullptr, 100);
        CHECK_THAT(c, tessel::testbed::wait_bounded([] { return m2_guest_tasks_idle() == 0u; }));
        FakeClock clock;
        NullBlitter be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 2;
        o.paced = true;
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_logged(loop);
        stop = true;
        CHECK_THAT(c, tessel::testbed::wait_bounded([] { return m2_guest_live_task_count() == 0; }));
        std::vector<std::string> told;
        for (size_t at = err.find("[frame] "); at != std::string::npos; at = err.find("[frame] ", at + 1))
            told.push_back(err.substr(at, err.find('\n', at) - at));
        // Frame 0 has three slow waits, frame 1 as many again: only four are told.
        CHECK_THAT(c, told.size() == 4u);
        for (size_t i = 0; i < told.size(); ++i)
            CHECK_THAT(c, told[i] == std::string("[frame] host frame ") + (i < 3 ? "0" : "1") +
                                         ": the guest made no progress for 1000 ms; going on");
    });
}

// A run that saves at its end settles for up to 60 more host frames while
// the guest goes on to its frame boundary. Each of them mixes its audio tick
// until the guest has parked: one that never parks gets all 60.
TEST(FrameLoop, SettlingFramesTickTheAudioUntilTheGuestParks) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::AudioShim mixer;
        testing::internal::CaptureStdout();
        CHECK_THAT(c, mixer.init(false, true));
        testing::internal::GetCapturedStdout();
        for (const bool settle : {false, true}) {
            const uint32_t before = mixer.clock_frames();
            FakeClock clock;
            NullBlitter be;
            ExitCode exit;
            FrameLoopOptions o;
            o.frames = 2;
            o.paced = true;
            o.settle_for_save = settle;
            o.audio = &mixer;
            FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
            run_logged(loop);
            CHECK_THAT(c, mixer.clock_frames() - before == (settle ? 62u : 2u) * 735u);
        }
        mixer.shutdown();
    });
}

// Each ticking host frame pumps the guest's audio timers: with no host
// output the guest's audio clock runs on the fallback clock, frame by frame.
TEST(FrameLoop, TickingFramesAdvanceTheGuestsAudioClock) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        PPCContext* ctx = m2_recomp_context();
        auto kernel = std::make_unique<M2Kernel>();
        m2k_init(kernel.get());
        CHECK_THAT(c, m2_guest_kernel_bind(kernel.get(), ctx) == 0);
        const uint32_t before = m2_guest_audio_get_audio_time(ctx);
        {
            NullBlitter be;
            FastFrames run(&be, nullptr, 3);
        }
        CHECK_THAT(c, m2_guest_audio_get_audio_time(ctx) > before);
        m2_guest_kernel_unbind();
        m2k_destroy(kernel.get());
    });
}
// A run that saves at its end with a guest that parks at each frame
// boundary settles at once: the guest parked since its last permit and
// waiting for no VBL is where the state is taken, with no frame more.
TEST(FrameLoop, AParkedGuestSettlesAtOnceForTheSave) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        CHECK_THAT(c, bind_kernel(kernel, guest));
        m2_guest_frame_pacing_set(1);
        m2k_create_task_ex_priority(
            &kernel,
            [](M2Kernel*, void* ctx) -> int32_t {
                for (;;) m2_guest_frame_tick(static_cast<PPCContext*>(ctx), 0x2fb88);
            },
            guest.ctx(), 100);
        CHECK_THAT(c, tessel::testbed::wait_bounded([] { return m2_guest_frame_park_count() == 1u; }));
        FakeClock clock;
        RecordingBackend be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 2;
        o.paced = true;
        o.settle_for_save = true;
        int takes = 0;
        o.take_state = [&takes] {
            ++takes;
            return std::string();
        };
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_logged(loop);
        CHECK_THAT(c, err.find("did not reach its frame boundary") == std::string::npos);
        CHECK_THAT(c, takes == 1);
        CHECK_THAT(c, std::count(be.calls.begin(), be.calls.end(), "present") == 2);
        CHECK_THAT(c, m2_guest_frame_parked_since_permit() != 0);
    });
}

// A save whose take ends with a task at its work waits for the guest again
// before each new try: with a task that never rests the state is taken
// once per settling frame, each take a wait after the one before.
TEST(FrameLoop, EachTryOfTheSaveWaitsForTheGuestFirst) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        CHECK_THAT(c, bind_kernel(kernel, guest));
        m2_guest_frame_pacing_set(1);
        static std::atomic<bool> stop{false};
        stop = false;
        m2k_create_task_ex_priority(
            &kernel,
            [](M2Kernel*, void* ctx) -> int32_t {
                for (;;) m2_guest_frame_tick(static_cast<PPCContext*>(ctx), 0x2fb88);
            },
            guest.ctx(), 100);
        CHECK_THAT(c, tessel::testbed::wait_bounded([] { return m2_guest_frame_park_count() == 1u; }));
        m2k_create_task_ex_priority(
            &kernel,
            [](M2Kernel*, void*) -> int32_t {
                while (!stop.load()) std::this_thread::yield();
                return 0;
            },
            nullptr, 100);
        CHECK_THAT(c, tessel::testbed::wait_bounded([] { return m2_guest_tasks_idle() == 0u; }));
        FakeClock clock;
        NullBlitter be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 1;
        o.paced = true;
        o.settle_for_save = true;
        std::vector<uint64_t> taken_at;
        uint64_t polls_at_last = 0;
        bool waited_each = true;
        o.take_state = [&] {
            waited_each = waited_each && clock.sleeps.size() > polls_at_last;
            polls_at_last = clock.sleeps.size();
            taken_at.push_back(clock.now);
            return std::string();
        };
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_logged(loop);
        stop = true;
        CHECK_THAT(c, err.find("did not reach its frame boundary") == std::string::npos);
        CHECK_THAT(c, taken_at.size() == 60u);
        CHECK_THAT(c, waited_each);
        // Each wait runs to its bound of a second on the loop's clock.
        bool spaced = true;
        for (size_t i = 1; i < taken_at.size(); ++i) spaced = spaced && taken_at[i] - taken_at[i - 1] >= 1'000'000'000u;
        CHECK_THAT(c, spaced);
    });
}

// A windowed run's settling frames run as a capture's: each begins its
// frame before the guest's wait, which a windowed frame with no new work
// does not.
TEST(FrameLoop, AWindowedRunSettlesWithCaptureFrames) {
    for (const bool settle : {false, true}) {
        FakeClock clock;
        RecordingBackend be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 2;
        o.paced = true;
        o.interactive = true;
        o.settle_for_save = settle;
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        run_logged(loop);
        EXPECT_EQ(std::count(be.calls.begin(), be.calls.end(), "begin"), settle ? 60 : 0) << settle;
        EXPECT_EQ(std::count(be.calls.begin(), be.calls.end(), "present"), settle ? 62 : 2) << settle;
    }
}


// A save at the end of a run whose guest never parks is taken once: a
// refused take stays refused, with no second try on pages from another
// moment.
TEST(FrameLoop, AnUnparkedGuestsSaveIsTakenOnce) {
    FakeClock clock;
    NullBlitter be;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 1;
    o.paced = true;
    o.settle_for_save = true;
    std::vector<std::string> answers = {"refused", ""};  // refused first, taken on a second try
    std::vector<std::string> outcomes;
    o.take_state = [&] {
        outcomes.push_back(answers[outcomes.size() % answers.size()]);
        return outcomes.back();
    };
    FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
    const std::string err = run_logged(loop);
    ASSERT_NE(err.find("[savestate] the main task did not reach its frame boundary within 60 host frames"),
              std::string::npos)
        << err;
    EXPECT_EQ(outcomes, std::vector<std::string>{"refused"});
}

// A capture run's wait for its guest counts its bound from the guest's last
// progress: a guest at its work past the bound (a long load on a loaded
// machine, or one long step between two boundaries while a task holds the
// run token) is waited for, one that stopped is left a bound after its last
// step, and one busy without end at the cap. Without following progress
// the bound counts from the start.
TEST(FrameLoop, GuestWaitBoundCountsFromTheLastProgress) {
    constexpr uint64_t kT0 = 1'000'000'000, kBound = 1'000'000'000, kStep = 400'000'000;
    struct Case {
        const char* name;
        bool follow;
        uint32_t steps;     // progress every kStep from kT0 on, this many times
        uint64_t gives_up;  // the first multiple of 100 ms after kT0 at which it expires
        uint64_t busy_until = 0;  // a task at its work, crossing no boundary, until then
    };
    const Case cases[] = {
        {"stalled", true, 0, kBound},
        {"works past the bound, then stops", true, 10, 10 * kStep + kBound},
        {"busy without end", true, ~0u, GuestWaitBound::kBusyCapNs},
        {"progress not followed", false, 10, kBound},
        {"one long step, then stops", true, 0, 3 * kBound + kBound, 3 * kBound},
        {"one long step, progress not followed", false, 0, kBound, 3 * kBound},
    };
    for (const Case& c : cases) {
        GuestWaitBound bound(kT0, 7, kBound, c.follow);
        uint64_t progress = 7, at = 0;
        for (uint64_t t = 100'000'000; t <= 2 * GuestWaitBound::kBusyCapNs; t += 100'000'000) {
            if (t % kStep == 0 && t / kStep <= c.steps) ++progress;
            if (bound.expired(kT0 + t, progress, t <= c.busy_until)) {
                at = t;
                break;
            }
        }
        EXPECT_EQ(at, c.gives_up) << c.name;
    }
}

// A frame whose display is a published view hands the renderer the guest's
// 640 x 480 image directly, with its hash; once the view is withdrawn the
// next frame hands it nothing.
TEST(FrameLoop, APublishedViewIsHandedOverAsTheDirectImage) {
    tessel::testbed::TestGuest guest;
    M2Kernel kernel;
    m2k_init(&kernel);
    ASSERT_EQ(m2_guest_kernel_bind(&kernel, guest.ctx()), 0);
    m2_display_reset_publication();
    const Item bitmap = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
    const uint32_t tags[] = {10, 16, 11, 4, 12, 1, 1024, 1, 1025, 1, 17, 0x500000};
    ASSERT_TRUE(gk_configure_bitmap_item(gk_live_item(bitmap), tags, 6));
    for (uint32_t i = 0; i < 64; ++i) guest.poke16(0x500000 + 2 * i, 0x7C00 | i);
    const Item view = gk_mint_item("view", GK_CTYPE_VIEW, 0, 0, 0);
    GuestItemRecord* v = gk_live_item(view);
    const uint32_t words[13] = {100, 50, 16, 4, 16, 4, 0, 0, 6 | 0x10000000u, 0, 0, 0, 0};
    std::copy(std::begin(words), std::end(words), v->view_words);
    v->in_view_list = 1;
    ASSERT_EQ(m2_display_publish_view(view, v, bitmap, 1), view);
    std::vector<uint32_t> image(tessel::display::kPixels);
    uint64_t token = 0, hash = 0;
    ASSERT_EQ(m2_guest_display_copy_hashed(image.data(), image.size(), &token, &hash), 1);
    ASSERT_NE(hash, 0u);

    RecordingBackend be;
    FakeBridge bridge;
    const FastFrames run(&be, &bridge, 1);
    ASSERT_NE(be.direct_display_rgba, nullptr);
    EXPECT_EQ(be.direct_display_hash, hash);
    EXPECT_EQ(be.direct_display_width, 640);
    EXPECT_EQ(be.direct_display_height, 480);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), be.direct_display_rgba));

    m2_display_withdraw();
    const FastFrames after(&be, &bridge, 1);
    EXPECT_EQ(be.direct_display_rgba, nullptr);
    EXPECT_EQ(be.direct_display_hash, 0u);
    m2_display_reset_publication();
    m2_guest_kernel_unbind();
    m2k_destroy(&kernel);
}

// A frame that takes a triangle-engine display acknowledges the guest's
// outstanding display request: with the display's own target when the
// renderer showed the target, with none (a refusal) when it showed an image
// handed over directly.
TEST(FrameLoop, ATakenDisplayTargetAcknowledgesTheGuestsRequest) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        class ImageBackend : public RecordingBackend {
        public:
            bool image = false;
            void frame_present() override {
                if (image) presented_rgba.assign(4, 0x00112233);
            }
        };
        for (const bool image : {false, true}) {
            m2_guest_display_handshake_reset();
            m2_display_paced_request(0x500000);
            const auto before = tessel::display::pacing_counts();
            CHECK_THAT(c, before.published == before.presented + 1);
            ImageBackend be;
            be.image = image;
            FakeBridge bridge;
            bridge.next_target = 0x500000;
            const FastFrames run(&be, &bridge, 1);
            const auto after = tessel::display::pacing_counts();
            CHECK_THAT(c, after.presented == before.presented + 1);
            CHECK_THAT(c, after.refusals == before.refusals + (image ? 1u : 0u));
        }
    });
}

// The frame-timing lines: one a frame from the frame asked for (3600 at
// most), then a summary that counts the frames over a 60 Hz frame's length;
// none when the switch is off or names a frame not reached.
TEST(FrameLoop, FrameTimingLinesAndSummary) {
    // A clock that moves on by a fixed step at every reading.
    class SteppingClock : public FakeClock {
    public:
        uint64_t step = 0;
        uint64_t now_ns() override { return now += step; }
    };
    struct Case {
        const char* setting;  // nullptr: unset
        uint64_t step_ns;
        int lines;
        const char* summary;  // nullptr: no summary
        int32_t frames = 3;
    } const cases[] = {
        {"0", 20'000'000, 3, "samples=3 "},
        // The lines stop at 3600; the summary counts every frame.
        {"0", 20'000'000, 3600, "samples=3601 ", 3601},
        {"", 20'000'000, 3, "over_16_67=3 (100.0%) multi_frame=0 "},
        {"0", 0, 3, "p50_ms=0.00 p95_ms=0.00 p99_ms=0.00 max_ms=0.00 over_16_67=0 (0.0%)"},
        {"1", 20'000'000, 0, nullptr},
        {nullptr, 20'000'000, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setting ? k.setting : "unset");
        if (k.setting)
            setenv("M2_FRAME_TIMING", k.setting, 1);
        else
            unsetenv("M2_FRAME_TIMING");
        SteppingClock clock;
        clock.step = k.step_ns;
        RecordingBackend be;
        ExitCode exit;
        FrameLoop loop(FastFrames::options(k.frames), &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_timed(loop);
        int lines = 0;
        for (size_t at = err.find("[frame-timing] host="); at != std::string::npos;
             at = err.find("[frame-timing] host=", at + 1)) {
            const std::string want = "[frame-timing] host=" + std::to_string(lines) + " guest=0 ";
            EXPECT_EQ(err.compare(at, want.size(), want), 0) << err.substr(at, 80);
            ++lines;
        }
        EXPECT_EQ(lines, k.lines);
        const size_t summary = err.find("[frame-timing-summary] ");
        if (!k.summary) {
            EXPECT_EQ(summary, std::string::npos);
            continue;
        }
        ASSERT_NE(summary, std::string::npos);
        EXPECT_NE(err.find(k.summary, summary), std::string::npos) << err.substr(summary);
        EXPECT_NE(err.find("guest_frames=0 guest_fps=0.00\n", summary), std::string::npos);
        // Every frame took as long as the others: each percentile of the
        // summary is the frame's own figure.
        char wait[16], pump[16], present[16], audio[16], iter[16];
        ASSERT_EQ(std::sscanf(err.c_str() + err.find("[frame-timing] host=2 "),
                              "[frame-timing] host=2 guest=0 wait_ms=%15s pump_ms=%15s present_ms=%15s audio_ms=%15s "
                              "iter_ms=%15s",
                              wait, pump, present, audio, iter),
                  5);
        const std::string it = iter;
        // The window runs from the first sample's end to the last one's.
        double window_s = -1;
        ASSERT_EQ(std::sscanf(err.c_str() + summary, "[frame-timing-summary] samples=%*u window_s=%lf", &window_s), 1);
        if (k.step_ns)
            EXPECT_GE(window_s * 1000.0, (k.frames - 1) * std::stod(it)) << err.substr(summary);
        else
            EXPECT_EQ(window_s, 0.0);
        EXPECT_NE(err.find("p50_ms=" + it + " p95_ms=" + it + " p99_ms=" + it + " max_ms=" + it + " ", summary),
                  std::string::npos);
        EXPECT_NE(err.find(std::string("wait_p50_ms=") + wait + " pump_p50_ms=" + pump + " present_p50_ms=" + present +
                               " audio_p50_ms=" + audio + " ",
                           summary),
                  std::string::npos)
            << err.substr(summary);
    }
}

// A frame counts as over a 60 Hz frame's length from 16.667001 ms on. The
// summary keeps the first 20000 frames.
TEST(FrameLoop, FrameTimingCountsAFrameOverFromJustPastSixtyHertz) {
    // Only the present takes time, as long as the case says.
    class SlowPresent : public RecordingBackend {
    public:
        FakeClock* clock = nullptr;
        uint64_t ns = 0;
        void frame_present() override { clock->now += ns; }
    };
    struct Case {
        uint64_t present_ns;
        const char* over;
        int32_t frames = 1;
    } const cases[] = {
        {16'667'000, "samples=1 window_s=0.00 p50_ms=16.67 p95_ms=16.67 p99_ms=16.67 max_ms=16.67 over_16_67=0 (0.0%)"},
        {16'667'001, "over_16_67=1 (100.0%)"},
        {100'000, "over_16_67=0 (0.0%)"},
        {16'667'001, "samples=20000 window_s=333.32 ", 20'001},
    };
    for (const Case& k : cases) {
        setenv("M2_FRAME_TIMING", "0", 1);
        FakeClock clock;
        SlowPresent be;
        be.clock = &clock;
        be.ns = k.present_ns;
        ExitCode exit;
        FrameLoop loop(FastFrames::options(k.frames), &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_timed(loop);
        EXPECT_NE(err.find(k.over), std::string::npos) << k.present_ns << ": " << err;
    }
}

// With the guest's frame number read each frame (a preview driver reads
// it), the timing lines start at the guest frame asked for and name it; the
// summary counts the samples two or more guest frames on from the sample
// before, and the guest frames over its window and their rate.
TEST(FrameLoop, FrameTimingFollowsTheGuestsFrames) {
    // Each present takes 10 ms and moves the guest on by the next step: the
    // five frames read guest frames 10, 11, 13, 16 and 16.
    class SteppingGuest : public RecordingBackend {
    public:
        FakeClock* clock = nullptr;
        PPCContext* ctx = nullptr;
        size_t next = 0;
        void frame_present() override {
            static constexpr uint32_t kSteps[] = {1, 2, 3, 0, 0};
            clock->now += 10'000'000;
            wr32(ctx, M2_FRAME_MAILBOX, rd32(ctx, M2_FRAME_MAILBOX) + kSteps[next++ % std::size(kSteps)]);
        }
    };
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    const uint32_t kept = rd32(ctx, M2_FRAME_MAILBOX);
    struct Case {
        const char* from;
        std::vector<std::string> lines;  // "host guest" of each line
        const char* summary;             // the summary's start; nullptr: no summary
        const char* multi;
        const char* guest;  // the summary's end
    } const cases[] = {
        {"0", {"0 10", "1 11", "2 13", "3 16", "4 16"},
         "samples=5 window_s=0.04 p50_ms=10.00 p95_ms=10.00 p99_ms=10.00 max_ms=10.00 over_16_67=0 (0.0%) ",
         " multi_frame=2 ", " guest_frames=6 guest_fps=150.00\n"},
        {"13", {"2 13", "3 16", "4 16"}, "samples=3 window_s=0.02 ", " multi_frame=1 ",
         " guest_frames=3 guest_fps=150.00\n"},
        {"16", {"3 16", "4 16"}, "samples=2 window_s=0.01 ", " multi_frame=0 ", " guest_frames=0 guest_fps=0.00\n"},
        {"17", {}, nullptr, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.from);
        wr32(ctx, M2_FRAME_MAILBOX, 10);
        setenv("M2_FRAME_TIMING", k.from, 1);
        FakeClock clock;
        SteppingGuest be;
        be.clock = &clock;
        be.ctx = ctx;
        ExitCode exit;
        PreviewDriver preview;  // not started: it reads the mailbox and leaves the input
        FrameLoop loop(FastFrames::options(5), &be, nullptr, nullptr, &clock, exit, nullptr);
        loop.set_preview(&preview);
        const std::string err = run_timed(loop);
        std::vector<std::string> lines;
        for (size_t at = err.find("[frame-timing] host="); at != std::string::npos;
             at = err.find("[frame-timing] host=", at + 1)) {
            int host = -1;
            unsigned guest = 0;
            ASSERT_EQ(std::sscanf(err.c_str() + at, "[frame-timing] host=%d guest=%u ", &host, &guest), 2);
            lines.push_back(std::to_string(host) + " " + std::to_string(guest));
        }
        EXPECT_EQ(lines, k.lines);
        const size_t summary = err.find("[frame-timing-summary] ");
        if (!k.summary) {
            EXPECT_EQ(summary, std::string::npos) << err.substr(summary == std::string::npos ? 0 : summary);
            continue;
        }
        ASSERT_NE(summary, std::string::npos) << err;
        EXPECT_NE(err.find(k.summary, summary), std::string::npos) << err.substr(summary);
        EXPECT_NE(err.find(k.multi, summary), std::string::npos) << err.substr(summary);
        EXPECT_NE(err.find(k.guest, summary), std::string::npos) << err.substr(summary);
    }
    wr32(ctx, M2_FRAME_MAILBOX, kept);
}

// Each frame of a run without a diagnostic session replays the recorded
// input at the guest's frame number and then publishes port 0.
TEST(FrameLoop, EachFrameReplaysAtTheGuestFrameThenPublishes) {
    class LoggingInput : public FrameInput {
    public:
        std::vector<std::string> log;
        void replay(uint32_t seq) override { log.push_back("replay:" + std::to_string(seq)); }
        void publish_port0() override { log.push_back("publish"); }
    };
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    const uint32_t kept = rd32(ctx, M2_FRAME_MAILBOX);
    wr32(ctx, M2_FRAME_MAILBOX, 41);
    FakeClock clock;
    RecordingBackend be;
    LoggingInput input;
    ExitCode exit;
    FrameLoopOptions o;
    o.frames = 2;
    o.fast_forward = true;
    o.headless = true;
    FrameLoop loop(o, &be, nullptr, &input, &clock, exit, nullptr);
    loop.run();
    EXPECT_EQ(input.log, (std::vector<std::string>{"replay:41", "publish", "replay:41", "publish"}));

    // Under a diagnostic control the control's input is the guest's: the
    // loop neither replays nor publishes the host's.
    tessel::DiagnosticControl control;
    LoggingInput held;
    o.control = &control;
    FrameLoop controlled(o, &be, nullptr, &held, &clock, exit, nullptr);
    controlled.run();
    wr32(ctx, M2_FRAME_MAILBOX, kept);
    EXPECT_EQ(held.log, std::vector<std::string>{});
}

// The transaction trace prints a line a frame from the frame asked for,
// naming the frame and what it consumed and latched.
TEST(FrameLoop, TransactionTraceLinesFromTheFrameAskedFor) {
    for (const char* from : {"0", "1"}) {
        SCOPED_TRACE(from);
        setenv("M2_CLT_TRANSACTION_TRACE", "1", 1);
        setenv("M2_CLT_TRANSACTION_TRACE_FROM", from, 1);
        FakeClock clock;
        RecordingBackend be;
        FakeBridge bridge;
        bridge.next_target = 0x1234;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 2;
        o.fast_forward = true;
        FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, nullptr);
        const std::string err = run_logged(loop);
        unsetenv("M2_CLT_TRANSACTION_TRACE");
        unsetenv("M2_CLT_TRANSACTION_TRACE_FROM");
        EXPECT_EQ(err.find("[xact-frame] host=0 ") != std::string::npos, from[0] == '0') << err;
        EXPECT_NE(err.find("[xact-frame] host=1 "), std::string::npos);
        // The target is consumed in the first frame and stays latched.
        EXPECT_EQ(err.find("host=0 completed=0 current=0 new=0 completed_work=0 inflight_work=0 pumped_completed=0 "
                           "pumped_inflight=0 consumed=0x1234 consumed_tag=5 bound=0xffffffff mode=bulk src=latch "
                           "scanout=0x1234 ") != std::string::npos,
                  from[0] == '0');
        EXPECT_NE(err.find("host=1 completed=0 current=0 new=0 completed_work=0 inflight_work=0 pumped_completed=0 "
                           "pumped_inflight=0 consumed=0 consumed_tag=5 bound=0xffffffff mode=bulk src=latch "
                           "scanout=0x1234 "),
                  std::string::npos)
            << err;
    }
}

// An interactive frame with a newly completed guest frame whose work is
// pending pumps that work and says so on its trace line; when only the
// display target's work is pending, that is what it pumps instead.
TEST(FrameLoop, TransactionTraceMarksCompletedWork) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        class PendingBridge : public FakeBridge {
        public:
            uint32_t pending_bound = 0;
            bool has_pending_upto(uint32_t bound) override { return bound == pending_bound; }
            bool has_display_target_upto(uint32_t, uint32_t* target_bound) override {
                *target_bound = 7;
                return pending_bound == 7;
            }
            void pump_display_target_upto(uint32_t bound) override {
                log.push_back("pump_target:" + std::to_string(bound));
            }
        };
        // The shooter's hook, unpaced, records frame 1 as completed.
        PPCContext* ctx = m2_recomp_context();
        m2_guest_set_boot_module(1, 0x1018);
        int k = 0;
        gk_os_bind(&k, ctx);
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE);
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE);
        CHECK_THAT(c, m2_guest_frame_pacing_completed() == 1u);
        setenv("M2_CLT_TRANSACTION_TRACE", "1", 1);
        const struct {
            uint32_t pending_bound;
            const char* line;
            const char* pumped;
            const char* consumed;  // without a ready target, up to the completed frame
        } cases[] = {
            {1, "completed_work=1 inflight_work=0 pumped_completed=1 pumped_inflight=0 ", "pump:completed:1",
             "consume:1"},
            {7, "completed_work=0 inflight_work=1 pumped_completed=0 pumped_inflight=1 ", "pump_target:2",
             "consume:7"},
        };
        for (const auto& cs : cases) {
            FakeClock clock;
            RecordingBackend be;
            PendingBridge bridge;
            bridge.pending_bound = cs.pending_bound;
            ExitCode exit;
            FrameLoopOptions o;
            o.frames = 1;
            o.paced = true;
            o.interactive = true;
            FrameLoop loop(o, &be, &bridge, nullptr, &clock, exit, nullptr);
            const std::string err = run_logged(loop);
            CHECK_THAT(c, err.find(std::string("[xact-frame] host=0 completed=1 current=2 new=1 ") + cs.line) !=
                              std::string::npos);
            CHECK_THAT(c, std::count(bridge.log.begin(), bridge.log.end(), cs.pumped) == 1);
            CHECK_THAT(c, std::count_if(bridge.log.begin(), bridge.log.end(), [](const std::string& e) {
                              return e.rfind("consume:", 0) == 0;
                          }) == 1);
            CHECK_THAT(c, std::count(bridge.log.begin(), bridge.log.end(), cs.consumed) == 1);
            CHECK_THAT(c, std::count(bridge.log.begin(), bridge.log.end(), "pump:completed:1") ==
                              (cs.pending_bound == 1 ? 1 : 0));
        }
        gk_os_unbind();
    });
}

// The transaction trace tells whether a guest video overlay is up: one is
// while the movie word is set, a video-stream task lives and the frame
// buffer has its partner buffer.
TEST(FrameLoop, TransactionTraceMarksAGuestVideoOverlay) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::testbed::TestGuest guest;
        M2Kernel kernel;
        m2k_init(&kernel);
        CHECK_THAT(c, m2_guest_kernel_bind(&kernel, guest.ctx()) == 0);
        const uint32_t fb_buf = 0x600000, size = 64 * 64 * 2;
        const auto bitmap = [](uint32_t buffer) {
            const Item it = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
            const uint32_t tags[] = {10, 64, 11, 64, 12, 1, 1024, 1, 1025, 1, 17, buffer};
            gk_configure_bitmap_item(gk_live_item(it), tags, 6);
            return it;
        };
        m2_display_set_framebuffer_item(bitmap(fb_buf));
        bitmap(fb_buf - size - 2048);
        // A video-stream task that lives until the scenario's process ends.
        const Item task = m2k_create_task_ex_priority(
            &kernel,
            [](M2Kernel*, void*) -> int32_t {
                for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            nullptr, 100);
        g_gk.tasks[0].in_use = 1;
        g_gk.tasks[0].task_item = task;
        g_gk.tasks[0].guest_entry = 0x1692A0;
        setenv("M2_CLT_TRANSACTION_TRACE", "1", 1);
        for (const uint32_t movie : {0u, 1u}) {
            guest.poke32(tessel::display::kMovieWord, movie);
            RecordingBackend be;
            FakeBridge bridge;
            testing::internal::CaptureStderr();
            const FastFrames run(&be, &bridge, 2);
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string want = movie ? " direct=0 overlay=1 present=1\n" : " direct=0 overlay=0 present=1\n";
            CHECK_THAT(c, err.find("[xact-frame] host=0 ") != std::string::npos);
            CHECK_THAT(c, err.find(want) != std::string::npos);
            // An overlay's targets are seeded once, at the display's size.
            CHECK_THAT(c, bridge.seeds == (movie ? 1 : 0));
            if (movie) CHECK_THAT(c, bridge.seed_width == 640 && bridge.seed_height == 480);
            // Targets the bridge could not seed are seeded by copying the
            // first into the second.
            CHECK_THAT(c, be.copies.size() == (movie ? 1u : 0u));
            if (movie) CHECK_THAT(c, be.copies[0].first != be.copies[0].second);
        }
        // An overlay that goes down and comes up again is seeded again;
        // targets the bridge seeded are not copied.
        struct MovieBridge : FakeBridge {
            tessel::testbed::TestGuest* guest = nullptr;
            void host_frame_begin(uint32_t f, bool first) override {
                FakeBridge::host_frame_begin(f, first);
                guest->poke32(tessel::display::kMovieWord, f == 1 ? 0u : 1u);
            }
        };
        RecordingBackend be;
        MovieBridge bridge;
        bridge.guest = &guest;
        bridge.seed_result = true;
        testing::internal::CaptureStderr();
        const FastFrames run(&be, &bridge, 4);
        testing::internal::GetCapturedStderr();
        CHECK_THAT(c, bridge.seeds == 2);
        CHECK_THAT(c, be.copies.empty());
    });
}

// The transaction trace stops at 4,000 lines a run.
TEST(FrameLoop, TransactionTraceStopsAtItsCap) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_CLT_TRANSACTION_TRACE", "1", 1);
        FakeClock clock;
        RecordingBackend be;
        ExitCode exit;
        FrameLoopOptions o;
        o.frames = 4002;
        o.fast_forward = true;
        FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
        const std::string err = run_logged(loop);
        size_t lines = 0;
        for (size_t at = err.find("[xact-frame] "); at != std::string::npos; at = err.find("[xact-frame] ", at + 1))
            ++lines;
        CHECK_THAT(c, lines == 4000u);
        CHECK_THAT(c, err.find("[xact-frame] host=3999 ") != std::string::npos);
    });
}

// Every 60th host frame prints the guest's frame mailbox; from frame 60 on a
// guest still at frame 0 is warned about, one that has counted frames is not.
TEST(FrameLoop, GuestFrameLineEverySixtyHostFrames) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        PPCContext* ctx = m2_recomp_context();
        for (uint32_t seq : {0u, 5u}) {
            wr32(ctx, M2_FRAME_MAILBOX, seq);
            wr32(ctx, M2_FRAME_MAILBOX + 0x04, 2);
            wr32(ctx, M2_FRAME_MAILBOX + 0x08, 0x2fb88);
            for (uint32_t i = 0; i < 4; ++i) wr32(ctx, M2_FRAME_MAILBOX + 0x10 + 4 * i, i + 1);
            FakeClock clock;
            RecordingBackend be;
            ExitCode exit;
            FrameLoopOptions o;
            o.frames = 121;
            o.fast_forward = true;
            FrameLoop loop(o, &be, nullptr, nullptr, &clock, exit, nullptr);
            testing::internal::CaptureStdout();
            const std::string err = run_logged(loop);
            const std::string out = testing::internal::GetCapturedStdout();
            std::string want;
            for (int frame : {0, 60, 120})
                want += "[guest] frame_tick seq=" + std::to_string(seq) + " pc=0x2fb88 state=2 snap=[1 2 3 4] host_frame=" +
                        std::to_string(frame) + "\n";
            std::string got;
            for (size_t at = out.find("[guest] frame_tick "); at != std::string::npos;
                 at = out.find("[guest] frame_tick ", at + 1))
                got += out.substr(at, out.find('\n', at) + 1 - at);
            CHECK_THAT(c, got == want);
            std::string warned;
            for (size_t at = err.find("[guest_gate] WARN"); at != std::string::npos;
                 at = err.find("[guest_gate] WARN", at + 1))
                warned += err.substr(at, err.find('\n', at) + 1 - at);
            CHECK_THAT(c, warned == (seq ? std::string()
                                         : "[guest_gate] WARN host_frame=60 guest seq=0 state=2 — guest not producing "
                                           "frames\n[guest_gate] WARN host_frame=120 guest seq=0 state=2 — guest not "
                                           "producing frames\n"));
        }
    });
}
