// Guest boot, VBL entry points, frame pacing through the kernel and runtime
// shutdown, each scenario in a fresh process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/isolated_scenario.h"
#include "support/guest_testbed.h"
#include "support/memory_cap.h"
#include "graphics/renderer_backend.h"
#include "host/frame_loop.h"
#include "host/shutdown.h"
#include "host/host_services.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_state.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"
#include "runtime/image_install.h"
#include "runtime/recomp_entry.h"

using boot_test::Checks;
using boot_test::wait_until;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kGameText = 0x100000, kGameTextSize = 0x20000, kGameData = 0x176070, kGameDataSize = 0x100;
constexpr uint32_t kStateDriverSite = 0x2fb88;

// A synthetic game image in a temporary game-data folder, registered as the
// game and made the explicit data root.
struct SyntheticGame {
    TempDir root;
    GuestProgram program;
    SyntheticImage image{"driving/game", "driving/game", kGameText, kGameTextSize, kGameData, kGameDataSize};
    explicit SyntheticGame(bool write_file = true) {
        image.bss_base = 0x1812a0;
        image.bss_size = 0x9ef8;
        tessel::register_guest_image(tessel::kModuleGame, &image.descriptor());
        if (write_file) image.write_to(root);
        m2_recomp_set_game_root(root.path().c_str());
    }
};

// A stand-in for the game's state driver: one frame hook per pass. While
// `hold` is set it waits outside the kernel (giving the run token back), so
// that signals sent meanwhile stay pending.
struct StateDriver {
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{false};
    PPCContext ctx{};
};

int32_t state_driver_main(M2Kernel* k, void* arg) {
    auto* d = static_cast<StateDriver*>(arg);
    while (!d->stop.load()) {
        if (d->hold.load()) {
            m2k_host_wait_begin(k);
            while (d->hold.load() && !d->stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            m2k_host_wait_end(k);
            continue;
        }
        m2_guest_frame_tick(&d->ctx, kStateDriverSite);
    }
    return 0;
}

uint32_t frame_counter() {
    uint32_t f = 0;
    m2_guest_frame_query(&f, nullptr, nullptr, nullptr, 0);
    return f;
}

uint32_t pending_signals(uint32_t task) {
    uint32_t bits = 0;
    m2k_task_signal_bits(g_guest_kernel_binding, task, &bits);
    return bits;
}

// Whether the boot kernel refuses to be locked, as one taken down does.
bool boot_kernel_dead() {
    const int32_t rc = m2k_lock(&g_guest_kernel_ctx);
    if (rc == 0) m2k_unlock(&g_guest_kernel_ctx);
    return rc == M2K_ERR_DEAD;
}

// Waits for the main task to end (a hang guard's bound).
bool main_task_ended() {
    return wait_until([] {
        int32_t st = 0, status = 0;
        return m2_guest_main_query(&st, &status) == 0 && st == 2;
    });
}

// Tells a stand-in task to stop, wakes it with a VBL and, once the main task
// has ended, takes the runtime down.
void stop_and_shut_down(Checks& c, std::atomic<bool>& stop) {
    stop = true;
    m2_guest_signal_vbl();
    CHECK_THAT(c, main_task_ended());
    testing::internal::CaptureStdout();
    m2_recomp_shutdown();
    testing::internal::GetCapturedStdout();
}

// The default boot without pacing, with what it printed.
struct EntryRun {
    uint32_t rc;
    std::string out, err;
};
// The boot of `app`, or the default boot for null, without pacing.
EntryRun run_boot(const char* app) {
    if (app)
        setenv("M2_BOOT_APP", app, 1);
    else
        unsetenv("M2_BOOT_APP");
    m2_guest_frame_pacing_set(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EntryRun r;
    r.rc = m2_game_entry();
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}
EntryRun run_default_boot() { return run_boot(nullptr); }

// Boots the runtime without a boot task (the restore preparation) and starts
// the state driver as a kernel task published as the main task.
uint32_t start_state_driver(Checks& c, StateDriver& d) {
    CHECK_THAT(c, m2_guest_prepare_restore() == 0);
    CHECK_THAT(c, g_guest_kernel_binding != nullptr);
    d.ctx = *m2_recomp_context();
    const uint32_t task = m2k_create_task_ex(g_guest_kernel_binding, state_driver_main, &d);
    CHECK_THAT(c, task != 0);
    m2_guest_publish_main_task(tessel::kModuleGame, task, 0);
    CHECK_THAT(c, g_main_thread == task);
    return task;
}

}  // namespace

TEST(Boot, MissingGameImageIsABootFailure) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game(/*write_file=*/false);
        testing::internal::CaptureStderr();
        const uint32_t rc = m2_game_entry();
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, rc == 2);
        const std::string size = std::to_string(game.image.bytes.size());
        CHECK_THAT(c, err.find("expected game image 'driving/game' of " + size + " bytes") != std::string::npos);
        CHECK_THAT(c, err.find("folders searched: " + game.root.path().string()) != std::string::npos);
        CHECK_THAT(c, err.find("[recomp] boot failed: the game image is missing or does not match") !=
                          std::string::npos);
        // Nothing was started: no kernel, no main task, the VBL is refused.
        CHECK_THAT(c, g_guest_kernel_binding == nullptr);
        CHECK_THAT(c, m2_guest_signal_vbl() == 0xFFFFFFFFu);
        int32_t st = 0, status = 0;
        CHECK_THAT(c, m2_guest_main_query(&st, &status) == -1);
        CHECK_THAT(c, m2_guest_prepare_restore() == 2);
        m2_recomp_shutdown();
    });
}

// A boot context that cannot be allocated ends the process at once, naming
// what failed, before anything is written through it.
TEST(Boot, AContextThatCannotBeAllocatedAbortsWithItsCause) {
    if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's own allocator reports the failed allocation itself";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exhaust_memory(sizeof(PPCContext));
            m2_recomp_context();
        },
        testing::KilledBySignal(SIGABRT), "calloc PPCContext: Cannot allocate memory");
}

TEST(Boot, BootAppChoice) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        setenv("M2_BOOT_APP", "Game", 1);
        testing::internal::CaptureStderr();
        CHECK_THAT(c, m2_game_entry() == 2);
        std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[recomp] unsupported M2_BOOT_APP=Game (expected game or blastfield)") !=
                          std::string::npos);

        // "driving" boots the game like "game"; this build has no task layer,
        // so the boot stops, cleanly, where the first task would be created.
        for (const char* app : {"game", "driving"}) {
            setenv("M2_BOOT_APP", app, 1);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const uint32_t rc = m2_game_entry();
            std::string out = testing::internal::GetCapturedStdout();
            err = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, out.find("[recomp] m2_game_entry: image=game text 131072 bytes data 256 bytes bss 40696 "
                                   "bytes") != std::string::npos);
            CHECK_THAT(c, out.find("sp=0x19b198") != std::string::npos);
            if (m2_guest_kernel_handlers() == nullptr) {
                CHECK_THAT(c, rc == 2);
                CHECK_THAT(c, err.find("[recomp] module/task handlers unavailable") != std::string::npos);
            }
        }
        // The kernel was installed once and reused.
        CHECK_THAT(c, g_guest_kernel_binding == &g_guest_kernel_ctx);

        // The shooter is not part of this build: its boot line shows no
        // image, and the boot stops there.
        if (tessel::registered_guest_image(tessel::kModuleShooter) == nullptr) {
            setenv("M2_BOOT_APP", "blastfield", 1);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const uint32_t rc = m2_game_entry();
            const std::string out = testing::internal::GetCapturedStdout();
            err = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, rc == 2);
            CHECK_THAT(c, out.find("[recomp] m2_game_entry: image=../blastfield text 0 bytes data 0 bytes bss 0 "
                                   "bytes\n") != std::string::npos);
            CHECK_THAT(c, err.find("[recomp] ../blastfield image is not part of this build; nothing to boot") !=
                              std::string::npos);
        }

        // Without the boot program's image the default boot takes the game.
        unsetenv("M2_BOOT_APP");
        testing::internal::CaptureStdout();
        m2_game_entry();
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("[recomp] zolt_shell image unavailable; booting driving/game directly") !=
                          std::string::npos);
    });
}

// With the boot program's image present the default boot starts the boot
// program, not the game; a boot program with no code to run is a boot
// failure. The boot context is made by its first use, which says so once.
TEST(Boot, TheBootProgramStartsFirstWhenItsImageIsThere) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        SyntheticImage boot("zolt_shell", "ZuruzuZo.m2", 0x2e0000, 0x80, 0x2e06c0, 8);
        boot.write_to(game.root);
        tessel::register_guest_image(tessel::kModuleBoot, &boot.descriptor());
        unsetenv("M2_BOOT_APP");

        testing::internal::CaptureStdout();
        PPCContext* ctx = m2_recomp_context();
        std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("[recomp] PPCContext ready via m2_recomp_context(): text_base=0x100000 "
                               "data_base=0x176070 bss_base=0x1812a0 sp=0x19b198\n") != std::string::npos);
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_recomp_context() == ctx);
        CHECK_THAT(c, testing::internal::GetCapturedStdout().find("PPCContext ready") == std::string::npos);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const uint32_t rc = m2_game_entry();
        out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, rc == 2);
        CHECK_THAT(c, out.find("[recomp] m2_game_entry: image=zolt_shell text 128 bytes data 8 bytes bss 0 bytes\n") !=
                          std::string::npos);
        CHECK_THAT(c, out.find("booting driving/game directly") == std::string::npos);
        CHECK_THAT(c, err.find("[recomp] CreateTask(zolt_shell) failed: 0") != std::string::npos);
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
    });
}

namespace {
std::atomic<uint32_t> g_game_main_runs{0};
uint64_t game_main_stub(PPCContext* c) {
    ++g_game_main_runs;
    c->r[3] = 0;
    return 0;
}
}  // namespace

// A game whose main function is there boots as a task of its own: the boot
// reports the task, closes its module without complaint and the task runs
// main once; shutdown joins it.
TEST(Boot, TheGameBootsAsItsOwnTask) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        game.program.add_function(tessel::kModuleGame, kGameText + M2_GAME_MAIN_OFFSET, game_main_stub);
        const EntryRun run = run_default_boot();
        CHECK_THAT(c, run.rc == 0);
        CHECK_THAT(c, g_main_thread != 0);
        char created[96];
        std::snprintf(created, sizeof created, "[recomp] guest module task created: item=%#x image=game\n",
                      g_main_thread);
        CHECK_THAT(c, run.out.find(created) != std::string::npos);
        CHECK_THAT(c, run.err.find("failed") == std::string::npos);
        CHECK_THAT(c, run.err.find("synchronously") == std::string::npos);
        CHECK_THAT(c, main_task_ended());
        CHECK_THAT(c, g_game_main_runs.load() == 1u);
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        CHECK_THAT(c, testing::internal::GetCapturedStdout().find("joined terminal state=2 rc=0") != std::string::npos);
        if (!c.failures.empty()) std::fprintf(stderr, "%s", run.err.c_str());
    });
}

namespace {
// What the shooter's main saw: its argument count and first argument.
std::atomic<uint32_t> g_shooter_argc{0xffffffffu};
char g_shooter_arg0[32];
uint64_t shooter_main_stub(PPCContext* c) {
    g_shooter_argc = c->r[3];
    if (c->r[3] >= 1) {
        const uint32_t arg0 = rd32(c, c->r[4]);
        for (uint32_t i = 0; i + 1 < sizeof g_shooter_arg0 && rd8(c, arg0 + i); ++i)
            g_shooter_arg0[i] = static_cast<char>(rd8(c, arg0 + i));
    }
    c->r[3] = 0;
    return 0;
}
}  // namespace

// The shooter boots as a task of its own too, with its path as its command
// line: its main gets one argument, that path.
TEST(Boot, TheShooterBootsAsItsOwnTaskWithItsPathAsCommandLine) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        SyntheticImage shooter("blastfield", "blastfield/blastfield", 0x2c0000, 0x1000, 0x2c2000, 0x100);
        shooter.write_to(game.root);
        tessel::register_guest_image(tessel::kModuleShooter, &shooter.descriptor());
        game.program.add_function(tessel::kModuleShooter, 0x2c0000 + M2_SHOOTER_MAIN_OFFSET, shooter_main_stub);
        setenv("M2_BOOT_APP", "blastfield", 1);
        m2_guest_frame_pacing_set(0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const uint32_t rc = m2_game_entry();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, rc == 0);
        if (rc != 0) {
            std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
            return;  // no task to wait for
        }
        char created[96];
        std::snprintf(created, sizeof created, "[recomp] guest module task created: item=%#x image=../blastfield\n",
                      g_main_thread);
        CHECK_THAT(c, g_main_thread != 0 && out.find(created) != std::string::npos);
        CHECK_THAT(c, main_task_ended());
        CHECK_THAT(c, g_shooter_argc.load() == 1u);
        CHECK_THAT(c, std::string(g_shooter_arg0) == "../blastfield");
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        testing::internal::GetCapturedStdout();
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
    });
}

// A shooter whose image file is not there is a boot failure that names the
// file it looked for; no task is started.
TEST(Boot, AMissingShooterImageIsABootFailure) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        SyntheticImage shooter("blastfield", "blastfield/blastfield", 0x2c0000, 0x1000, 0x2c2000, 0x100);
        tessel::register_guest_image(tessel::kModuleShooter, &shooter.descriptor());
        game.program.add_function(tessel::kModuleShooter, 0x2c0000 + M2_SHOOTER_MAIN_OFFSET, shooter_main_stub);
        setenv("M2_BOOT_APP", "blastfield", 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const uint32_t rc = m2_game_entry();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, rc == 2);
        CHECK_THAT(c, err.find("[recomp] boot failed: the shooter image is missing or does not match") !=
                          std::string::npos);
        CHECK_THAT(c, err.find("expected shooter image 'blastfield/blastfield'") != std::string::npos);
        CHECK_THAT(c, out.find("guest module task created") == std::string::npos);
        CHECK_THAT(c, g_shooter_argc.load() == 0xffffffffu);
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
        m2_recomp_shutdown();
    });
}

namespace {
// The application task a stand-in boot program starts: it waits for the VBL
// until told to stop.
struct AppTask {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> item{0};
} g_app;

int32_t app_task_main(M2Kernel* k, void*) {
    while (!g_app.stop.load()) m2k_wait_signal(k, 0x10);
    return 0;
}

// The two arguments the boot program's main was started with.
std::atomic<uint32_t> g_boot_r3{0xFFFFFFFFu}, g_boot_r4{0xFFFFFFFFu};

uint64_t boot_program_main(PPCContext* c) {
    g_boot_r3 = c->r[3];
    g_boot_r4 = c->r[4];
    M2Kernel* k = g_guest_kernel_binding;
    const uint32_t task = m2k_create_task_ex(k, app_task_main, nullptr);
    g_app.item = task;
    m2_guest_publish_main_task(tessel::kModuleGame, task, 0);
    c->r[3] = 0;
    return 0;
}

// A synthetic game beside a boot program whose main starts the application
// task.
struct SyntheticBootProgram : SyntheticGame {
    SyntheticImage boot{"zolt_shell", "ZuruzuZo.m2", 0x2e0000, 0x80, 0x2e06c0, 8};
    explicit SyntheticBootProgram(RecompFn main = boot_program_main) {
        boot.write_to(root);
        tessel::register_guest_image(tessel::kModuleBoot, &boot.descriptor());
        program.add_function(tessel::kModuleBoot, 0x2e0000, main);
    }
};

// A boot program whose main returns without starting the application.
uint64_t silent_boot_main(PPCContext* c) {
    c->r[3] = 0;
    return 0;
}
}  // namespace

// A boot program that never publishes the application task: the boot's wait
// for it ends in a launch failure, rc 2, that names the wait's bound.
TEST(Boot, ABootProgramThatPublishesNothingFailsTheLaunch) {
    RUN_ISOLATED([](Checks& c) {
        // The boot task may still be running when the boot gives up on it,
        // so the program stays registered until the child process ends.
        static SyntheticBootProgram* const game = new SyntheticBootProgram(silent_boot_main);
        (void)game;
        const EntryRun run = run_default_boot();
        CHECK_THAT(c, run.rc == 2);
        CHECK_THAT(c, run.out.find("[recomp] zolt_shell task created: item=") != std::string::npos);
        CHECK_THAT(c, run.out.find("published application task") == std::string::npos);
        CHECK_THAT(c, run.err.find("[recomp] zolt_shell did not publish an application task within 2000 ms; guest "
                                   "launch failed\n") != std::string::npos);
        CHECK_THAT(c, g_main_thread == 0u);
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", run.out.c_str(), run.err.c_str());
    });
}

// A boot program that starts the application task: the boot waits for it to
// be published and names it.
TEST(Boot, TheBootProgramPublishesTheApplicationTask) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticBootProgram game;
        const EntryRun run = run_default_boot();
        CHECK_THAT(c, run.rc == 0);
        CHECK_THAT(c, g_app.item.load() != 0);
        char published[96];
        std::snprintf(published, sizeof published, "[recomp] zolt_shell published application task item=%#x\n",
                      g_app.item.load());
        CHECK_THAT(c, run.out.find(published) != std::string::npos);
        CHECK_THAT(c, run.err.find("did not publish") == std::string::npos);
        stop_and_shut_down(c, g_app.stop);
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", run.out.c_str(), run.err.c_str());
    });
}

namespace {
// A boot program that first publishes a task item the kernel does not know,
// and the application task a moment later.
uint64_t stale_then_real_boot_main(PPCContext* c) {
    m2_guest_publish_main_task(tessel::kModuleGame, (7u << 12) | (4u << 4) | 4u, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return boot_program_main(c);
}
}  // namespace

// A published item the kernel does not know as a live task is not the
// application task: the boot waits on for the one it knows.
TEST(Boot, TheBootWaitsPastAPublishedItemTheKernelDoesNotKnow) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticBootProgram game(stale_then_real_boot_main);
        const EntryRun run = run_default_boot();
        CHECK_THAT(c, run.rc == 0);
        char published[96];
        std::snprintf(published, sizeof published, "[recomp] zolt_shell published application task item=%#x\n",
                      g_app.item.load());
        CHECK_THAT(c, g_app.item.load() != 0 && run.out.find(published) != std::string::npos);
        stop_and_shut_down(c, g_app.stop);
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", run.out.c_str(), run.err.c_str());
    });
}

// The boot program starts with both arguments 0: the staged game arguments
// are left for the application task.
TEST(Boot, TheBootProgramLeavesTheStagedArgumentsToTheApplication) {
    RUN_ISOLATED([](Checks& c) {
        setenv("M2_GUEST_ARGS", "-lap 3", 1);
        SyntheticBootProgram game;
        const EntryRun run = run_default_boot();
        CHECK_THAT(c, run.rc == 0);
        CHECK_THAT(c, g_boot_r3.load() == 0u);
        CHECK_THAT(c, g_boot_r4.load() == 0u);
        uint32_t argv = 0;
        CHECK_THAT(c, m2_guest_main_args_peek(&argv) == 3u);
        CHECK_THAT(c, argv != 0u);
        stop_and_shut_down(c, g_app.stop);
        if (!c.failures.empty()) std::fprintf(stderr, "%s%s", run.out.c_str(), run.err.c_str());
    });
}

// The boot program is not started while any of the create-task, open-module
// and close-module slots is empty, each alone, on an installed kernel; with
// all three back the same boot publishes its application task.
TEST(Boot, TheBootProgramNeedsEveryModuleAndTaskSlot) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticBootProgram game;
        // The kernel registers every slot once, before any goes missing.
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::GetCapturedStdout();
        auto* table = const_cast<KernelHandlerTable*>(m2_guest_kernel_handlers());
        for (const uint32_t slot : {GK_SLOT_CLOSE_MODULE, GK_SLOT_OPEN_MODULE, GK_SLOT_CREATE_TASK}) {
            const KernelHandler saved = table->slots[slot];
            table->slots[slot] = nullptr;
            const EntryRun run = run_default_boot();
            const EntryRun direct = run_boot("game");
            unsetenv("M2_BOOT_APP");
            table->slots[slot] = saved;
            const std::string at = " (slot " + std::to_string(slot) + ")";
            c.check(run.rc == 2, __LINE__, ("rc == 2" + at).c_str());
            c.check(direct.rc == 2, __LINE__, ("a direct boot's rc == 2" + at).c_str());
            c.check(direct.err.find("[recomp] module/task handlers unavailable\n") != std::string::npos, __LINE__,
                    ("a direct boot refused as unavailable" + at).c_str());
            c.check(run.err.find("[recomp] module/task handlers unavailable\n") != std::string::npos, __LINE__,
                    ("refused as unavailable" + at).c_str());
            c.check(run.out.find("task created") == std::string::npos, __LINE__, ("no task created" + at).c_str());
            c.check(g_app.item.load() == 0, __LINE__, ("no application task" + at).c_str());
            if (!c.failures.empty()) return;  // a boot that went on is not tried again
        }
        const EntryRun run = run_default_boot();
        CHECK_THAT(c, run.rc == 0);
        CHECK_THAT(c, g_app.item.load() != 0);
        stop_and_shut_down(c, g_app.stop);
    });
}

namespace {
// What the game's main saw when it ran on the boot thread, and how it ends:
// returning 0x2a, or leaving through Exit with status 5.
std::atomic<uint32_t> g_sync_argc{0xffffffffu}, g_sync_argv{0xffffffffu};
std::atomic<bool> g_sync_exits{false};
uint64_t sync_game_main(PPCContext* c) {
    g_sync_argc = c->r[3];
    g_sync_argv = c->r[4];
    if (g_sync_exits.load()) m2_guest_exit_unwind(5);
    c->r[3] = 0x2a;
    return 0;
}
uint32_t create_no_task(uint32_t, uint32_t, uint32_t) { return 0; }
}  // namespace

// A create-task call that yields no task runs the game's main on the boot
// thread with the staged arguments: the boot answers what main returned, or
// the status it left with through Exit.
TEST(Boot, AGameWithoutATaskRunsItsMainSynchronously) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        game.program.add_function(tessel::kModuleGame, kGameText + M2_GAME_MAIN_OFFSET, sync_game_main);
        setenv("M2_GUEST_ARGS", "-lap 3", 1);
        setenv("M2_BOOT_APP", "game", 1);
        m2_guest_frame_pacing_set(0);
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::GetCapturedStdout();
        auto* table = const_cast<KernelHandlerTable*>(m2_guest_kernel_handlers());
        table->slots[GK_SLOT_CREATE_TASK] = reinterpret_cast<KernelHandler>(&create_no_task);
        for (const bool exits : {false, true}) {
            g_sync_exits = exits;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const uint32_t rc = m2_game_entry();
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, err.find("[recomp] CreateTask yielded 0; executing guest entry synchronously\n") !=
                              std::string::npos);
            CHECK_THAT(c, g_sync_argc.load() == 3u);
            CHECK_THAT(c, g_sync_argv.load() == 0x1c0000u);
            uint32_t argv = 1;
            m2_guest_main_args_peek(&argv);
            CHECK_THAT(c, argv == 0u);  // taken by main
            CHECK_THAT(c, g_main_thread == 0u);
            if (exits) {
                CHECK_THAT(c, rc == 5u);
                CHECK_THAT(c, out.find("[recomp] game main() exit#8 status=5\n") != std::string::npos);
            } else {
                CHECK_THAT(c, rc == 0x2au);
                CHECK_THAT(c, out.find("[recomp] game main() returned r3=0x2a\n") != std::string::npos);
            }
            if (!c.failures.empty()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
        }
        // The call itself runs the chosen main again and answers 0, whatever
        // main left in r3.
        g_sync_exits = false;
        g_sync_argc = 0xffffffffu;
        CHECK_THAT(c, m2_sync_main_call() == 0);
        CHECK_THAT(c, g_sync_argc.load() != 0xffffffffu);
        CHECK_THAT(c, m2_guest_ctx_for_trace()->r[3] == 0x2au);
    });
}

TEST(Boot, PacedStateDriverAdvancesOneFramePerPermit) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        // No main task yet: the VBL and the permit are refused, paced or not.
        m2_guest_frame_pacing_set(0);
        CHECK_THAT(c, m2_guest_grant_frame_permit() == 0xFFFFFFFFu);
        m2_guest_frame_pacing_set(1);
        CHECK_THAT(c, m2_guest_signal_vbl() == 0xFFFFFFFFu);
        CHECK_THAT(c, m2_guest_grant_frame_permit() == 0xFFFFFFFFu);
        StateDriver d;
        const uint32_t task = start_state_driver(c, d);

        CHECK_THAT(c, wait_until([] { return m2_guest_frame_park_count() == 1; }));
        CHECK_THAT(c, frame_counter() == 0);
        for (uint32_t i = 1; i <= 10; ++i) {
            CHECK_THAT(c, m2_guest_signal_vbl() == 0);
            CHECK_THAT(c, wait_until([i] { return m2_guest_frame_park_count() == i + 1; }));
            CHECK_THAT(c, frame_counter() == i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CHECK_THAT(c, frame_counter() == 10);  // never more than one frame per permit
        CHECK_THAT(c, m2_guest_frame_pacing_completed() == 10);
        uint32_t pc = 0;
        m2_guest_frame_query(nullptr, &pc, nullptr, nullptr, 0);
        CHECK_THAT(c, pc == kStateDriverSite);

        // Permits sent while the driver is busy elsewhere collapse into one:
        // the next pass runs at once, the one after waits again.
        d.hold = true;
        CHECK_THAT(c, m2_guest_signal_vbl() == 0);
        CHECK_THAT(c, wait_until([] { return frame_counter() == 11; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < 3; ++i) CHECK_THAT(c, m2_guest_signal_vbl() == 0);
        CHECK_THAT(c, (pending_signals(task) & 0x30) == 0x30);  // VBL signal 4 and permit 5
        const uint32_t parks = m2_guest_frame_park_count();
        d.hold = false;
        CHECK_THAT(c, wait_until([parks] { return m2_guest_frame_park_count() == parks + 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        CHECK_THAT(c, frame_counter() == 12);

        // A capture run's VBL holds the permit back until the driver has
        // parked since the last one: VBLs sent while it is busy leave it no
        // permit to run on with.
        const auto capture_vbl = [] {
            const uint32_t r = m2_guest_signal_vbl_only();
            if (r == 0 && m2_guest_frame_parked_since_permit()) return m2_guest_grant_frame_permit();
            return r;
        };
        d.hold = true;
        CHECK_THAT(c, m2_guest_frame_parked_since_permit() == 1);
        CHECK_THAT(c, capture_vbl() == 0);
        CHECK_THAT(c, wait_until([] { return frame_counter() == 13; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < 3; ++i) CHECK_THAT(c, capture_vbl() == 0);
        CHECK_THAT(c, (pending_signals(task) & 0x20) == 0);
        CHECK_THAT(c, m2_guest_frame_parked_since_permit() == 0);
        const uint32_t gated_parks = m2_guest_frame_park_count();
        d.hold = false;
        CHECK_THAT(c, wait_until([gated_parks] { return m2_guest_frame_park_count() == gated_parks + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        CHECK_THAT(c, frame_counter() == 13);
        CHECK_THAT(c, m2_guest_frame_parked_since_permit() == 1);
        CHECK_THAT(c, capture_vbl() == 0);
        CHECK_THAT(c, wait_until([] { return frame_counter() == 14; }));

        // A restore is refused once a main task exists.
        CHECK_THAT(c, m2_guest_prepare_restore() == -1);

        // The driver ends; shutdown joins it and takes the kernel down.
        d.stop = true;
        m2_guest_signal_vbl();
        CHECK_THAT(c, main_task_ended());
        CHECK_THAT(c, m2_guest_live_task_count() == 0);
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("joined terminal state=2 rc=0") != std::string::npos);
        CHECK_THAT(c, g_guest_kernel_binding == nullptr);
        CHECK_THAT(c, boot_kernel_dead());
        CHECK_THAT(c, g_main_thread == 0);
        CHECK_THAT(c, m2_guest_live_task_count() == 0);  // no kernel: nothing runs
        CHECK_THAT(c, m2_guest_signal_vbl() == 0xFFFFFFFFu);
        // Switching pacing starts the park count afresh: no park since a
        // permit of the run before.
        m2_guest_frame_pacing_set(1);
        CHECK_THAT(c, m2_guest_frame_parked_since_permit() == 0);
        m2_guest_frame_pacing_set(0);
    });
}

namespace {
// A capture-paced run of this many host frames: the frame numbers whose input
// it replayed.
std::vector<uint32_t> capture_run(tessel::FrameClock& clock, int32_t frames) {
    class ReplayLog : public tessel::FrameInput {
    public:
        std::vector<uint32_t> seqs;
        void replay(uint32_t seq) override { seqs.push_back(seq); }
    };
    tessel::NullBlitter be;
    ReplayLog input;
    tessel::ExitCode exit;
    tessel::FrameLoopOptions o;
    o.frames = frames;
    o.paced = true;
    testing::internal::CaptureStdout();
    tessel::FrameLoop(o, &be, nullptr, &input, &clock, exit, nullptr).run();
    testing::internal::GetCapturedStdout();
    return input.seqs;
}
}  // namespace

// A capture-paced host frame lets the parked state driver go with the input
// due by the frame about to start: the one after the frame its query reads.
TEST(Boot, CaptureFramesPublishTheInputOfTheFrameTheyLetGo) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(1);
        StateDriver d;
        start_state_driver(c, d);
        CHECK_THAT(c, wait_until([] { return m2_guest_frame_park_count() == 1; }));
        tessel::FrameClock clock;
        CHECK_THAT(c, (capture_run(clock, 3) == std::vector<uint32_t>{1, 2, 3}));
        CHECK_THAT(c, wait_until([] { return frame_counter() == 3; }));
        stop_and_shut_down(c, d.stop);
    });
}

// A guest still at its work when the host frame starts (its last frame was
// slow) may pass a frame boundary on a permit it kept before it parks: the
// input published and the capture's target follow the frame it parked at,
// not the one the frame's first look saw.
TEST(Boot, CaptureFramesLookAgainOnceTheGuestHasParked) {
    RUN_ISOLATED([](Checks& c) {
        // The driver's slow frame ends while the host waits for it to park.
        class ReleasingClock : public tessel::FrameClock {
        public:
            StateDriver* d = nullptr;
            bool parked_twice = true;
            void sleep_ns(uint64_t ns) override {
                if (d->hold.exchange(false))
                    parked_twice = wait_until([] { return m2_guest_frame_park_count() == 3; });
                tessel::FrameClock::sleep_ns(ns);
            }
        };
        SyntheticGame game;
        m2_guest_frame_pacing_set(1);
        StateDriver d;
        start_state_driver(c, d);
        CHECK_THAT(c, wait_until([] { return m2_guest_frame_park_count() == 1; }));
        // Frame 1 starts and is held at its work; a second permit waits for it.
        d.hold = true;
        CHECK_THAT(c, m2_guest_grant_frame_permit() == 0);
        CHECK_THAT(c, wait_until([] { return frame_counter() == 1; }));
        CHECK_THAT(c, m2_guest_grant_frame_permit() == 0);
        ReleasingClock clock;
        clock.d = &d;
        const std::vector<uint32_t> seqs = capture_run(clock, 1);
        CHECK_THAT(c, clock.parked_twice);
        // Parked after frame 2: the host lets frame 3 go and waits for it.
        CHECK_THAT(c, (seqs == std::vector<uint32_t>{3}));
        CHECK_THAT(c, m2_guest_frame_pacing_completed() == 3);
        stop_and_shut_down(c, d.stop);
    });
}

// A task the main task leaves behind (a player thread asleep in a signal
// wait) keeps its kernel when the main task has ended: shutdown joins the
// main task but does not take the kernel down under it, so its wait stays a
// wait instead of returning at once, over and over.
TEST(Boot, ShutdownAfterTheMainTaskKeepsTheKernelOfATaskLeftBehind) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        StateDriver d;
        struct Waiter {
            std::atomic<int32_t> returns{0};
        } w;
        start_state_driver(c, d);
        const uint32_t waiter = m2k_create_task_ex(
            g_guest_kernel_binding,
            [](M2Kernel* k, void* arg) -> int32_t {
                auto* w = static_cast<Waiter*>(arg);
                m2k_alloc_signal(k, 8);
                for (;;) {
                    m2k_wait_signal(k, 0x100);
                    ++w->returns;
                }
            },
            &w);
        CHECK_THAT(c, waiter != 0);
        d.stop = true;
        CHECK_THAT(c, main_task_ended());
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 1; }));
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("joined terminal state=2 rc=0") != std::string::npos);
        CHECK_THAT(c, out.find("1 guest task(s) still running after the main task; skipping guest kernel teardown") !=
                          std::string::npos);
        CHECK_THAT(c, g_guest_kernel_binding == &g_guest_kernel_ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CHECK_THAT(c, w.returns.load() == 0);
    });
}

// Shutdown with no main task while one task still runs leaves the kernel
// in place for it, and says so; once that task ended it takes it down.
TEST(Boot, ShutdownWithoutAMainTaskKeepsTheKernelOfALoneLiveTask) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        const uint32_t waiter = m2k_create_task_ex(
            g_guest_kernel_binding, [](M2Kernel* k, void*) -> int32_t { return m2k_wait_signal(k, 0x100) > 0 ? 0 : 1; },
            nullptr);
        CHECK_THAT(c, waiter != 0);
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 1; }));
        m2_recomp_shutdown();
        std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("[recomp] 1 guest task(s) still running without a main task; skipping guest kernel "
                               "teardown\n") != std::string::npos);
        CHECK_THAT(c, g_guest_kernel_binding != nullptr);
        CHECK_THAT(c, !boot_kernel_dead());

        CHECK_THAT(c, m2k_send_signal(g_guest_kernel_binding, waiter, 8) == 0);
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 0; }));
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        out += testing::internal::GetCapturedStdout();
        CHECK_THAT(c, boot_kernel_dead());
        if (!c.failures.empty()) std::fprintf(stderr, "%s", out.c_str());
    });
}

// Shutdown with no main task and no task left takes the kernel down: it
// answers nothing afterwards, and the kernel brought up again for a later
// restore does not hand out the items of the one before.
TEST(Boot, ShutdownWithoutTasksTakesTheKernelDownForAFreshOne) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        const auto task_that_ends = [] {
            return m2k_create_task_ex(g_guest_kernel_binding, [](M2Kernel*, void*) -> int32_t { return 0; }, nullptr);
        };
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        const uint32_t first = task_that_ends();
        CHECK_THAT(c, first != 0);
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 0; }));
        m2_recomp_shutdown();
        std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("[recomp] no live main task to join (item=0)\n") != std::string::npos);
        CHECK_THAT(c, g_guest_kernel_binding == nullptr);
        uint32_t state = 0;
        CHECK_THAT(c, boot_kernel_dead());
        CHECK_THAT(c, m2k_query_task(&g_guest_kernel_ctx, first, &state, nullptr) == M2K_ERR_DEAD);

        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        const uint32_t second = task_that_ends();
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 0; }));
        m2_recomp_shutdown();
        out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, second != 0);
        CHECK_THAT(c, second != first);
        if (!c.failures.empty()) std::fprintf(stderr, "%s", out.c_str());
    });
}

// Ending the tasks at quit: with none, nothing is said; a task that does
// not come back into the kernel within the bound is counted as left, between
// the census before and the census after.
TEST(Boot, EndingTasksAtQuitReportsWhatWasLeft) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_end_tasks(5) == 0);
        CHECK_THAT(c, testing::internal::GetCapturedStdout() == "");

        StateDriver d;
        d.hold = true;  // waits outside the kernel until told
        start_state_driver(c, d);
        CHECK_THAT(c, m2_guest_live_task_count() == 1);
        const GkCensus held = gk_census();
        auto census = [&](const char* when) {
            char line[320];
            std::snprintf(line, sizeof line,
                          "[recomp] guest %s: tasks=%u ports=%u messages=%u ioreqs=%u semaphores=%u os_items=%u "
                          "heap_blocks=%u heap_bytes=%u debug_blocks=%u debug_bytes=%u\n",
                          when, held.tasks, held.ports, held.messages, held.ioreqs, held.semaphores, held.os_items,
                          held.heap_blocks, held.heap_bytes, held.debug_blocks, held.debug_bytes);
            return std::string(line);
        };
        CHECK_THAT(c, held.tasks == 1u);
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_end_tasks(0) == 1);
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out == census("at quit") + "[recomp] guest tasks ended at quit: 0 of 1, 1 left\n" +
                                 census("after its tasks ended"));
        if (out != census("at quit") + "[recomp] guest tasks ended at quit: 0 of 1, 1 left\n" +
                       census("after its tasks ended"))
            std::fprintf(stderr, "%s", out.c_str());
    });
}

// The main task waits for the VBL only while it sits in a signal wait whose
// mask holds the VBL signal and nothing it waits for is pending.
TEST(Boot, MainTaskWaitsForTheVblOnlyInsideItsVblWait) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        CHECK_THAT(c, m2_guest_waits_for_vbl() == 0u);  // no main task yet
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        // The task first waits for another signal, then runs until told,
        // then waits for the VBL.
        struct Waiter {
            std::atomic<uint32_t> woken{0};
            std::atomic<bool> stop{false}, hold{true}, running{false};
        } w;
        const uint32_t task = m2k_create_task_ex(
            g_guest_kernel_binding,
            [](M2Kernel* k, void* arg) -> int32_t {
                auto* w = static_cast<Waiter*>(arg);
                m2k_wait_signal(k, 0x100);
                w->running = true;
                while (w->hold.load()) std::this_thread::yield();
                while (!w->stop.load()) {
                    m2k_wait_signal(k, 0x10);
                    ++w->woken;
                }
                return 0;
            },
            &w);
        CHECK_THAT(c, task != 0);
        m2_guest_publish_main_task(tessel::kModuleGame, task, 0);
        const auto in_signal_wait = [task] {
            M2Kernel* k = g_guest_kernel_binding;
            if (m2k_lock(k) != 0) return false;
            const bool waiting = k->tasks[(task >> 4) & 0xFF].waiting_for_signals != 0;
            m2k_unlock(k);
            return waiting;
        };
        CHECK_THAT(c, wait_until(in_signal_wait));
        CHECK_THAT(c, m2_guest_waits_for_vbl() == 0u);  // a wait without the VBL signal
        CHECK_THAT(c, m2k_send_signal(g_guest_kernel_binding, task, 8) == 0);
        CHECK_THAT(c, wait_until([&] { return w.running.load(); }));
        CHECK_THAT(c, m2_guest_waits_for_vbl() == 0u);  // running, nothing pending
        w.hold = false;
        CHECK_THAT(c, wait_until([] { return m2_guest_waits_for_vbl() == 1u; }));
        CHECK_THAT(c, w.woken.load() == 0u);
        w.stop = true;
        CHECK_THAT(c, m2_guest_signal_vbl() == 0);
        CHECK_THAT(c, main_task_ended());
        CHECK_THAT(c, w.woken.load() == 1u);
        CHECK_THAT(c, m2_guest_waits_for_vbl() == 0u);
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        testing::internal::GetCapturedStdout();
    });
}

// The guest tasks are idle while none holds or waits for the run token: with
// no kernel, with no task, with the only task in a signal wait; not while a
// task runs its code.
TEST(Boot, TasksAreIdleOnlyWhileNoneRunsOrIsReadyToRun) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        CHECK_THAT(c, m2_guest_tasks_idle() == 1u);  // no kernel
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::GetCapturedStdout();
        CHECK_THAT(c, m2_guest_tasks_idle() == 1u);
        struct Spinner {
            std::atomic<bool> spin{false}, stop{false}, spinning{false};
        } s;
        const uint32_t task = m2k_create_task_ex(
            g_guest_kernel_binding,
            [](M2Kernel* k, void* arg) -> int32_t {
                auto* s = static_cast<Spinner*>(arg);
                while (!s->stop.load()) {
                    if (!s->spin.load()) {
                        m2k_wait_signal(k, 0x100);
                        continue;
                    }
                    s->spinning = true;
                    while (s->spin.load()) std::this_thread::yield();
                    s->spinning = false;
                }
                return 0;
            },
            &s);
        CHECK_THAT(c, task != 0);
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 1; }));
        CHECK_THAT(c, wait_until([] { return m2_guest_tasks_idle() == 1u; }));
        s.spin = true;
        CHECK_THAT(c, m2k_send_signal(g_guest_kernel_binding, task, 8) == 0);
        CHECK_THAT(c, wait_until([&] { return s.spinning.load(); }));
        CHECK_THAT(c, m2_guest_tasks_idle() == 0u);
        s.stop = true;
        s.spin = false;
        CHECK_THAT(c, wait_until([] { return m2_guest_live_task_count() == 0; }));
        CHECK_THAT(c, m2_guest_tasks_idle() == 1u);
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        testing::internal::GetCapturedStdout();
        CHECK_THAT(c, m2_guest_tasks_idle() == 1u);  // the kernel taken down
    });
}

// A main task the kernel does not know (a restore that named a stale item):
// its query fails, the VBL answers the kernel's refusal, and shutdown says so
// and leaves the kernel as it is.
TEST(Boot, AMainTaskTheKernelDoesNotKnowIsReportedAndLeftAlone) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::GetCapturedStdout();
        // Publishing no task publishes nothing.
        const uint32_t seq = g_main_publish_seq;
        m2_guest_publish_main_task(tessel::kModuleGame, 0, 0x1018);
        CHECK_THAT(c, g_main_publish_seq == seq);
        CHECK_THAT(c, g_main_thread == 0u);
        // A kernel without a main task refuses the VBL and the permit as no
        // kernel does: the VBL is neither counted nor signalled.
        const uint64_t vbls = m2k_vblank_count(g_guest_kernel_binding);
        CHECK_THAT(c, m2_guest_signal_vbl() == 0xFFFFFFFFu);
        CHECK_THAT(c, m2k_vblank_count(g_guest_kernel_binding) == vbls);
        CHECK_THAT(c, g_guest_kernel_binding->host_pending_signals == 0u);
        CHECK_THAT(c, m2_guest_grant_frame_permit() == 0xFFFFFFFFu);
        CHECK_THAT(c, m2_guest_waits_for_vbl() == 0u);
        constexpr uint32_t kStale = (7u << 12) | (4u << 4) | 4u;
        m2_guest_restore_main_task(kStale);
        CHECK_THAT(c, g_main_thread == kStale);
        int32_t st = 0, status = 0;
        CHECK_THAT(c, m2_guest_main_query(&st, &status) == -1);
        const int32_t refused = m2k_send_signal(g_guest_kernel_binding, kStale, 0x10);
        CHECK_THAT(c, refused < 0);
        CHECK_THAT(c, m2_guest_signal_vbl() == static_cast<uint32_t>(refused));
        CHECK_THAT(c, m2_guest_waits_for_vbl() == 0u);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        m2_recomp_shutdown();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, out.empty());
        uint32_t state = 0;
        const int32_t rc = m2k_query_task(g_guest_kernel_binding, kStale, &state, nullptr);
        CHECK_THAT(c, rc != 0);
        char line[128];
        std::snprintf(line, sizeof line, "[recomp] main task %#x query rc=%d; kernel context left untouched\n", kStale,
                      rc);
        CHECK_THAT(c, err == line);
        CHECK_THAT(c, g_guest_kernel_binding == &g_guest_kernel_ctx);
        CHECK_THAT(c, !boot_kernel_dead());
        if (!c.failures.empty()) std::fprintf(stderr, "%s", err.c_str());
    });
}

TEST(Boot, UnpacedStateDriverFreeRuns) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        m2_guest_frame_pacing_set(0);
        StateDriver d;
        const uint32_t task = start_state_driver(c, d);
        CHECK_THAT(c, wait_until([] { return frame_counter() >= 500; }));
        CHECK_THAT(c, m2_guest_frame_pacing_completed() == 0);
        CHECK_THAT(c, m2_guest_frame_park_count() == 0);
        CHECK_THAT(c, m2_guest_current_frame_c() >= 500);  // read through the bound guest OS

        // One VBL without pacing sends the VBL signal only.
        d.hold = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CHECK_THAT(c, m2_guest_signal_vbl() == 0);
        CHECK_THAT(c, (pending_signals(task) & 0x30) == 0x10);

        // Shutdown while the driver runs leaves the kernel in place.
        CHECK_THAT(c, m2_guest_live_task_count() == 1);
        // The line names the state the main task is in, and the provenance
        // report is written out though the kernel stays.
        static std::atomic<int> flushes{0};
        tessel::diag::ProvenanceHooks hooks;
        hooks.flush = [] { flushes.fetch_add(1); };
        tessel::diag::install_provenance(hooks);
        uint32_t before = 0, after = 1, status = 0;
        CHECK_THAT(c, m2k_query_task(g_guest_kernel_binding, task, &before, &status) == 0);
        testing::internal::CaptureStdout();
        m2_recomp_shutdown();
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, m2k_query_task(g_guest_kernel_binding, task, &after, &status) == 0);
        if (before == after)
            CHECK_THAT(c, out.find(before == M2K_TASK_RUNNING ? "still RUNNING" : "still STARTED") != std::string::npos);
        CHECK_THAT(c, out.find("still RUNNING") != std::string::npos || out.find("still STARTED") != std::string::npos);
        CHECK_THAT(c, flushes.load() == 1);
        CHECK_THAT(c, g_guest_kernel_binding == &g_guest_kernel_ctx);
        d.stop = true;
    });
}

namespace {
// The host writes the provenance hooks were told of: where, how long, and
// the pc, lr and frame they were filed under.
struct HostWrite {
    uint32_t ea, length, pc, lr, frame;
};
std::mutex g_host_writes_lock;
std::vector<HostWrite> g_host_writes;
void record_host_writes() {
    tessel::diag::ProvenanceHooks p;
    p.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr, uint32_t frame) {
        const std::lock_guard<std::mutex> hold(g_host_writes_lock);
        g_host_writes.push_back({ea, length, pc, lr, frame});
    };
    tessel::diag::install_provenance(p);
}
// A write of the boot itself: filed with no pc, no lr and outside any frame.
bool host_wrote(uint32_t ea, uint32_t length) {
    const std::lock_guard<std::mutex> hold(g_host_writes_lock);
    for (const HostWrite& w : g_host_writes)
        if (w.ea == ea && w.length == length && w.pc == 0 && w.lr == 0 && w.frame == 0) return true;
    return false;
}

// What the open-module slot answers in place of the kernel's own.
std::atomic<uint32_t> g_open_answer{0};
uint32_t open_module_answer(uint32_t, uint32_t, uint32_t) { return g_open_answer.load(); }
}  // namespace

// Installing the kernel clears the frame mailbox a run before left, tells
// provenance of the clear, and the cached frame number follows the cleared
// word.
TEST(Boot, InstallingTheKernelClearsTheFrameMailbox) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticGame game;
        record_host_writes();
        testing::internal::CaptureStdout();
        PPCContext* ctx = m2_recomp_context();
        wr32(ctx, M2_FRAME_MAILBOX, 7);
        wr32(ctx, M2_FRAME_MAILBOX + M2_FRAME_MAILBOX_SIZE - 4, 9);
        m2_guest_frame_number_reload(ctx);
        CHECK_THAT(c, m2_guest_frame_number() == 7u);
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::GetCapturedStdout();
        CHECK_THAT(c, rd32(ctx, M2_FRAME_MAILBOX) == 0u);
        CHECK_THAT(c, rd32(ctx, M2_FRAME_MAILBOX + M2_FRAME_MAILBOX_SIZE - 4) == 0u);
        CHECK_THAT(c, m2_guest_frame_number() == 0u);
        CHECK_THAT(c, host_wrote(M2_FRAME_MAILBOX, M2_FRAME_MAILBOX_SIZE));
    });
}

// A module item below 1 from the open-module call fails the boot of the
// boot program and of the game alike, naming the answer; item 1 is a module
// and the boot goes on past it. Before the call the boot path is written
// into its 32-byte scratch field, cleared behind the name, and provenance
// is told of the whole field.
TEST(Boot, AnOpenedModuleBelowItemOneFailsTheBoot) {
    RUN_ISOLATED([](Checks& c) {
        SyntheticBootProgram game;
        record_host_writes();
        testing::internal::CaptureStdout();
        CHECK_THAT(c, m2_guest_prepare_restore() == 0);
        testing::internal::GetCapturedStdout();
        auto* table = const_cast<KernelHandlerTable*>(m2_guest_kernel_handlers());
        table->slots[GK_SLOT_OPEN_MODULE] = reinterpret_cast<KernelHandler>(&open_module_answer);
        PPCContext* ctx = m2_recomp_context();
        for (const char* app : {static_cast<const char*>(nullptr), "game"}) {
            const std::string name = app ? "game" : "zolt_shell";
            for (const uint32_t answer : {0u, 1u}) {
                g_open_answer = answer;
                wr32(ctx, M2_BOOT_SCRATCH_PATH + 28, 0xA5A5A5A5u);
                const auto [rc, out, err] = run_boot(app);
                const std::string at = " (" + name + ", item " + std::to_string(answer) + ")";
                const bool refused = err.find("[recomp] OpenModule(" + name + ") failed: 0\n") != std::string::npos;
                c.check(rc == 2, __LINE__, ("rc == 2" + at).c_str());
                c.check(refused == (answer == 0), __LINE__, ("refused only item 0" + at).c_str());
                c.check(err.find("OpenModule(" + name + ") failed: 0x1") == std::string::npos, __LINE__,
                        ("item 1 taken" + at).c_str());
                char path[32] = {};
                for (uint32_t i = 0; i < sizeof path; ++i) path[i] = static_cast<char>(rd8(ctx, M2_BOOT_SCRATCH_PATH + i));
                c.check(std::string(path) == name && path[31] == 0 && path[28] == 0, __LINE__,
                        ("the boot path field" + at).c_str());
                if (!c.failures.empty()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
            }
        }
        CHECK_THAT(c, host_wrote(M2_BOOT_SCRATCH_PATH, 32));
    });
}
