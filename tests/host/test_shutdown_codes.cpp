#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/savestate.h"
#include "host/shutdown.h"
#include "graphics/renderer_backend.h"
#include "host/startup.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"
#include "support/hang_wait.h"

using tessel::ExitCode;

// The first failure's code wins; later failures and 0 never replace it.
TEST(ExitCode, FirstFailureWins) {
    struct Case {
        std::vector<int> sets;
        int expect;
    } cases[] = {
        {{}, 0},
        {{0, 0}, 0},
        {{4, 5}, 4},           // failed load, then a failing perf report
        {{0, 3, 4}, 3},        // screenshot not written, then the frame gate
        {{2, 4, 0}, 2},        // failed boot (status 2) keeps its code
        {{4, 1, 3, 5}, 4},     // failed save wins whatever follows
    };
    for (const auto& c : cases) {
        ExitCode e;
        for (int s : c.sets) e.set(s);
        EXPECT_EQ(e.value(), c.expect);
    }
}

TEST(ExitCode, EntryCodeMapping) {
    EXPECT_EQ(tessel::exit_code_for_entry(2), 2);
    EXPECT_EQ(tessel::exit_code_for_entry(7), 7);
    EXPECT_EQ(tessel::exit_code_for_entry(-1), 1);
    EXPECT_EQ(tessel::exit_code_for_entry(0), 1);
}

// The main task's state as the quit line names it; any state past the
// known ones counts as failed.
TEST(ExitCode, TaskStateNames) {
    const struct {
        int32_t state;
        const char* name;
    } cases[] = {{0, "STARTED"}, {1, "RUNNING"}, {2, "COMPLETED"}, {3, "FAILED"}, {-1, "FAILED"}};
    for (const auto& c : cases) EXPECT_STREQ(tessel::task_state_name(c.state), c.name) << c.state;
}

TEST(FrameTiming, Percentile) {
    EXPECT_EQ(tessel::percentile({}, 0.5), 0.0);
    std::vector<float> v{5, 1, 4, 2, 3};
    EXPECT_EQ(tessel::percentile(v, 0.5), 3.0);
    EXPECT_EQ(tessel::percentile(v, 1.0), 5.0);
    EXPECT_EQ(tessel::percentile(v, 0.0), 1.0);
    // (4 - 1) * 0.5 + 0.5 = 2 -> third element
    EXPECT_EQ(tessel::percentile({1, 2, 3, 4}, 0.5), 3.0);
}

// A guest that has shown no frame is judged by the run's host frame count.
TEST(BootGate, NoGuestFramesJudgedByLength) {
    int sleeps = 0;
    auto fake_sleep = [&](uint32_t) { ++sleeps; };
    ExitCode short_run;
    tessel::run_boot_gate(4, short_run, fake_sleep);
    EXPECT_EQ(short_run.value(), 0);
    ExitCode long_run;
    tessel::run_boot_gate(60, long_run, fake_sleep);
    EXPECT_EQ(long_run.value(), 4);
    ExitCode edge;
    tessel::run_boot_gate(59, edge, fake_sleep);
    EXPECT_EQ(edge.value(), 0);
    EXPECT_LE(sleeps, 90);  // at most 30 extra VBLs per gate
}

// A guest whose frame mailbox still reads 0 gets 30 more VBLs, 5 ms apart;
// one that has shown a frame gets none and proves the boot boundary
// whatever the run's length.
TEST(BootGate, ExtraVblsOnlyForAGuestWithoutAFrame) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    const uint32_t kept = rd32(ctx, M2_FRAME_MAILBOX);
    std::vector<uint32_t> sleeps;
    auto fake_sleep = [&](uint32_t ms) { sleeps.push_back(ms); };

    wr32(ctx, M2_FRAME_MAILBOX, 0);
    ExitCode quiet;
    testing::internal::CaptureStdout();
    const uint32_t none = tessel::run_boot_gate(4, quiet, fake_sleep);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(sleeps, std::vector<uint32_t>(30, 5));
    EXPECT_NE(out.find("[guest] final_frame seq=0 "), std::string::npos) << out;
    EXPECT_NE(out.find(" host_frames=4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[guest] short probe"), std::string::npos) << out;
    EXPECT_EQ(quiet.value(), 0);

    sleeps.clear();
    wr32(ctx, M2_FRAME_MAILBOX, 7);
    ExitCode shown;
    testing::internal::CaptureStdout();
    const uint32_t seq = tessel::run_boot_gate(600, shown, fake_sleep);
    out = testing::internal::GetCapturedStdout();
    wr32(ctx, M2_FRAME_MAILBOX, kept);
    EXPECT_EQ(seq, 7u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_NE(out.find("[guest] boot boundary proven: seq=7 "), std::string::npos) << out;
    EXPECT_EQ(out.find("short probe"), std::string::npos) << out;
    EXPECT_EQ(shown.value(), 0);
}

// Without a pause of its own the gate sleeps for real; an EINTR left in
// errno by an earlier call does not keep it sleeping once the pause is over.
TEST(BootGate, RealPauseEndsWithAStaleInterruptInErrno) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    const uint32_t kept = rd32(ctx, M2_FRAME_MAILBOX);
    wr32(ctx, M2_FRAME_MAILBOX, 0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto seq = std::make_shared<std::atomic<uint32_t>>(1);
    testing::internal::CaptureStdout();
    std::thread gate([done, seq] {
        ExitCode code;
        errno = EINTR;
        seq->store(tessel::run_boot_gate(4, code));
        done->store(true);
    });
    const bool ended = tessel::testbed::wait_bounded([&] { return done->load(); });
    if (ended) {
        gate.join();
    } else {
        gate.detach();  // still sleeping: the test fails rather than hangs
    }
    const std::string out = testing::internal::GetCapturedStdout();
    wr32(ctx, M2_FRAME_MAILBOX, kept);
    ASSERT_TRUE(ended) << "the gate's real pause never ended";
    EXPECT_EQ(seq->load(), 0u);
    EXPECT_NE(out.find("[guest] final_frame seq=0 "), std::string::npos) << out;
}

// The end-of-run save: nothing without a file named; a run told why it must
// not save says so and leaves the file alone; a run whose frame loop could
// not take the state fails with that reason and the gate's exit code. A run
// that must not save takes no state either.
TEST(SaveStateStep, RefusalsLeaveTheFileAndSayWhy) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("tessel_refused_" + std::to_string(::getpid()) + ".state");
    fs::remove(file);
    struct Case {
        const char* save;
        const char* no_save_reason;
        const char* refusal;
        std::string line;
        int code;
    } cases[] = {
        {"", "", "the loop did not settle", "", 0},
        {"x", "the guest did not boot (rc=2)", "",
         "[savestate] no state saved to x: the guest did not boot (rc=2); the file is left as it was\n", 0},
        {"x", "", "the main task did not reach its frame boundary",
         "[savestate] save FAILED x: the main task did not reach its frame boundary\n", tessel::kExitGate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tessel::host::Config cfg;
        cfg.savestate_save = c.save[0] ? file.string() : "";
        tessel::host::HostRun run(cfg, tessel::host::BootApp::Default);
        run.no_save_reason = c.no_save_reason;
        run.end_state_refusal = c.refusal;
        testing::internal::CaptureStderr();
        tessel::host::shutdown_savestate_save(run);
        std::string err = testing::internal::GetCapturedStderr();
        if (const size_t at = err.find(file.string()); at != std::string::npos) err.replace(at, file.string().size(), "x");
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(run.exit_code.value(), c.code);
        EXPECT_FALSE(fs::exists(file));
    }

    tessel::host::Config cfg;
    tessel::host::HostRun run(cfg, tessel::host::BootApp::Default);
    run.no_save_reason = "the state to load was refused";
    EXPECT_EQ(tessel::host::take_end_state(run), "the state to load was refused");
    EXPECT_EQ(run.end_state, nullptr);
    EXPECT_EQ(run.end_state_refusal, "");
}

// The state to load is tried only once the guest booted; one that does not
// load ends the run before a frame, with the gate's code and no save.
TEST(SaveStateStep, AStateLoadsOnlyOnABootedGuest) {
    const std::string missing =
        (std::filesystem::temp_directory_path() / ("tessel_no_state_" + std::to_string(::getpid()))).string();
    for (const int entry_rc : {0, 1, -1}) {
        SCOPED_TRACE(entry_rc);
        tessel::host::Config cfg;
        cfg.savestate_load = missing;
        tessel::host::HostRun run(cfg, tessel::host::BootApp::Default);
        run.entry_rc = entry_rc;
        testing::internal::CaptureStderr();
        tessel::host::startup_savestate_load(run);
        const std::string err = testing::internal::GetCapturedStderr();
        const bool tried = entry_rc == 0;
        if (tried)
            EXPECT_NE(err.find("[savestate] load FAILED " + missing + ": cannot open " + missing + "\n"), std::string::npos)
                << err;
        else
            EXPECT_EQ(err, "");
        EXPECT_EQ(run.entry_rc, tried ? tessel::kExitGate : entry_rc);
        EXPECT_EQ(run.exit_code.value(), tried ? tessel::kExitGate : 0);
        EXPECT_EQ(run.no_save_reason, tried ? "the state to load was refused" : "");
    }
}

// A state the frame loop took is written at the end and the run stays a
// success.
TEST(SaveStateStep, ATakenStateIsWritten) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("tessel_taken_" + std::to_string(::getpid()) + ".state");
    tessel::host::Config cfg;
    cfg.savestate_save = file.string();
    tessel::host::HostRun run(cfg, tessel::host::BootApp::Default);
    run.end_state = std::make_unique<tessel::savestate::TakenState>();
    run.end_state->bytes.assign(tessel::savestate::kPayloadOffset, 0x5a);
    run.end_state->hash = 0x1234;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tessel::host::shutdown_savestate_save(run);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("[savestate] saved " + file.string() + " hash 0000000000001234\n"), std::string::npos) << out;
    EXPECT_EQ(run.exit_code.value(), 0);
    EXPECT_EQ(fs::file_size(file), tessel::savestate::kPayloadOffset);
    fs::remove(file);
}

// The renderer is shut down with its display image let go: the cel freed
// and every shared word of the last frame cleared before its own shutdown
// runs, then it and the window are gone.
TEST(Shutdown, TheBackendLetsGoOfItsDisplayImageBeforeItsShutdown) {
    struct Seen {
        std::vector<unsigned> freed;
        bool shut = false;
        size_t presented = 1;
        const uint32_t* direct = nullptr;
        uint64_t direct_hash = 1, cel_hash = 1;
        uint32_t cel = 1;
        int32_t cel_width = 1, cel_height = 1;
    };
    class ShutdownBackend : public tessel::BackendImpl<ShutdownBackend> {
    public:
        Seen* seen = nullptr;
        bool init(SDL_Window*) override { return true; }
        void shutdown() override {
            seen->shut = true;
            seen->presented = presented_rgba.size();
            seen->direct = direct_display_rgba;
            seen->direct_hash = direct_display_hash;
            seen->cel_hash = display_cel_hash;
            seen->cel = display_cel;
            seen->cel_width = display_cel_width;
            seen->cel_height = display_cel_height;
        }
        unsigned cel_upload_rgba(int, int, const void*) override { return 0; }
        void cel_free(unsigned c) override { seen->freed.push_back(c); }
        void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
        void frame_begin(float, float, float) override {}
        void frame_present() override {}
        const char* name() const override { return "shutdown"; }
    };
    Seen seen;
    const uint32_t image[1] = {0x11223344u};
    auto be = std::make_unique<ShutdownBackend>();
    be->seen = &seen;
    be->presented_rgba.assign(4, 7u);
    be->direct_display_rgba = image;
    be->direct_display_hash = 0x1234;
    be->display_cel = 9;
    be->display_cel_hash = 0x5678;
    be->display_cel_width = 640;
    be->display_cel_height = 480;
    tessel::host::Config cfg;
    tessel::host::HostRun run(cfg, tessel::host::BootApp::Default);
    run.backend = std::move(be);
    tessel::host::shutdown_backend_and_window(run);
    EXPECT_EQ(seen.freed, std::vector<unsigned>{9});
    ASSERT_TRUE(seen.shut);
    EXPECT_EQ(seen.presented, 0u);
    EXPECT_EQ(seen.direct, nullptr);
    EXPECT_EQ((std::vector<uint64_t>{seen.direct_hash, seen.cel_hash, seen.cel, uint64_t(seen.cel_width),
                                     uint64_t(seen.cel_height)}),
              (std::vector<uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(run.backend, nullptr);
    EXPECT_EQ(run.window, nullptr);
}
