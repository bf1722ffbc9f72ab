// The boot program on the translated-code bed with a live kernel: its real
// rows, a fake game main and a fake shooter main at their programs' entries,
// its texts planted at its image's addresses, and a start of its task as the
// runtime starts it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "guests/boot/zuruzuzo.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_state.h"
#include "runtime/recomp_entry.h"
#include "support/isolated_scenario.h"
#include "support/translated_bed.h"

namespace zuruzuzo_test {

using namespace tessel;
using namespace tessel::testbed;

// The exit status the fake game main ends with, and whether the fake
// shooter ran.
inline std::atomic<int32_t> g_game_status{0};
inline std::atomic<int> g_game_runs{0}, g_shooter_runs{0};

inline uint64_t fake_game_main(PPCContext* ctx) {
    ++g_game_runs;
    ctx->r[3] = static_cast<uint32_t>(g_game_status.load());
    return 0;
}
inline uint64_t fake_shooter_main(PPCContext* ctx) {
    ++g_shooter_runs;
    ctx->r[3] = 0;
    return 0;
}

using boot_test::wait_until;

class BootBed : public ::testing::Test {
protected:
    // Kept for the whole process: the registry holds pointers to them.
    static inline GuestImageDescriptor game_text_{}, shooter_text_{};
    static constexpr uint32_t kScratch = 0x3f3000u;

    TranslatedBed bed{kModuleBoot, boot::kTextBase, boot::kTextSize};
    GameFolders folders;
    M2Kernel* k_ = nullptr;

    void SetUp() override {
        g_game_status = 0;
        g_game_runs = 0;
        g_shooter_runs = 0;
        folders.write_data("driving/placeholder", "x");
        k_ = new M2Kernel;
        m2k_init(k_);
        ASSERT_EQ(m2_guest_kernel_bind(k_, bed.ctx()), 0);
        bed.sync();
        game_text_ = GuestImageDescriptor{};
        game_text_.name = game_text_.file = "game";
        game_text_.text_base = 0x100000u;
        game_text_.text_size = 0x7606cu;
        register_guest_image(kModuleGame, &game_text_);
        const DispatchEntry game_row{0x100000u + 0x1ef6cu, fake_game_main};
        register_dispatch_rows(kModuleGame, &game_row, 1);
        shooter_text_ = GuestImageDescriptor{};
        shooter_text_.name = shooter_text_.file = "blastfield";
        shooter_text_.text_base = 0x2c0000u;
        shooter_text_.text_size = 0x123e8u;
        register_guest_image(kModuleShooter, &shooter_text_);
        const DispatchEntry shooter_row{0x2c02a0u, fake_shooter_main};
        register_dispatch_rows(kModuleShooter, &shooter_row, 1);

        TestGuest& g = bed.guest();
        g.poke_string(boot::kPortName, "bootprt");
        g.poke_string(boot::kPortFailMessage, "no port for the boot\n");
        g.poke_string(boot::kGameDirectory, "driving");
        g.poke_string(boot::kGameModule, "game");
        g.poke_string(boot::kShooterDirectory, "shooter");
        g.poke_string(boot::kShooterModule, "blastfield");  // its terminator is the message's first byte
        g.poke_string(boot::kGraphicsFolioName, "graphics");
        g.poke_string(boot::kTeQueryName, "TE");
    }

    // Waits for every guest task to end; false when one still runs.
    bool all_tasks_ended() {
        bool ended = true;
        for (const GuestTaskRecord& r : g_gk.tasks)
            if (r.in_use && r.task_item) ended = wait_until([&] { return task_ended(r.task_item); }) && ended;
        return ended;
    }

    void TearDown() override {
        const bool ended = all_tasks_ended();
        m2_guest_restore_main_task(0);
        if (!ended) {
            ADD_FAILURE() << "guest tasks still running at the end of the test; kernel left alive";
            return;
        }
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
    }

    bool task_ended(Item t) {
        uint32_t state = 0;
        if (m2k_query_task(k_, t, &state, nullptr) != 0) return true;
        return state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED;
    }

    // Opens the boot module and starts its task at the text start, as the
    // runtime's boot does; returns the task item.
    Item start_boot_task() {
        bed.guest().poke_string(kScratch, "zolt_shell");
        const uint32_t module = gk_OpenModule(kScratch, 0, 0);
        EXPECT_LT(0, static_cast<int32_t>(module));
        return gk_CreateTask(module, kScratch, 0);
    }

    // Runs the boot task to its end (and the tasks it started to theirs);
    // false when one does not end in time.
    bool run_boot(int32_t* status) {
        const Item task = start_boot_task();
        if (!task) return false;
        if (!wait_until([&] { return task_ended(task); }) || !all_tasks_ended()) return false;
        uint32_t state = 0, st = 0;
        m2k_query_task(k_, task, &state, &st);
        *status = static_cast<int32_t>(st);
        return true;
    }
};

}  // namespace zuruzuzo_test
