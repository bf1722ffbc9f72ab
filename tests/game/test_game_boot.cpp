// The game's rows boot on the real kernel: a synthetic image of the game's
// layout, the real rows and a stand-in main that allocates through the real
// zones, each scenario in a fresh process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "game/game.h"
#include "game/game_image.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/image_install.h"
#include "runtime/recomp_entry.h"
#include "support/guest_testbed.h"
#include "support/isolated_scenario.h"

using boot_test::Checks;
using boot_test::wait_until;
using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs the game's entry point in three isolated scenarios and judges each by its return code plus
// guest memory or captured stderr. GameLayout must be built before m2_game_entry, because it
// registers the image and rows and sets the root folder and boot setting. When the boot succeeds,
// test_main leaves two block addresses at kResults, and the test reads them once the main task has
// completed. The failing scenarios expect code 2 and look for the reason in the error text.
constexpr uint32_t kResults = 0x3f3100;  // where the stand-in main leaves its blocks

// The game's main stand-in: zones of 64 KB, one block from each zone, then
// the kernel's Exit with 3.
uint64_t test_main(PPCContext* ctx) {
    frame_enter(ctx, 32);
    ctx->r[3] = 0x10000;
    game::call(ctx, 0x125cb4, 0x1ef80);  // mem_init
    ctx->r[3] = 100;
    game::call(ctx, 0x1260ec, 0x1ef90);  // mem_alloc
    // Saved at once, since r3 is also the argument and result register of the calls that follow.
    wr32(ctx, kResults, ctx->r[3]);
    ctx->r[3] = 2;
    game::call(ctx, 0x125d54, 0x1efa0);  // mem_set_zone
    // r3 is the size and r4 the alignment: the expected address subtracts 0x20 and then rounds
    // down to 0x100.
    ctx->r[3] = 0x20;
    ctx->r[4] = 0x100;
    game::call(ctx, 0x1260c4, 0x1efb0);  // mem_alloc_align
    wr32(ctx, kResults + 4, ctx->r[3]);
    ctx->r[3] = 3;
    selector_call(ctx, 1, 8, 0x1efc0);  // Exit
    frame_leave(ctx, 32);
    return 0;
}

struct GameLayout {
    TempDir root;
    SyntheticImage image{"driving/game", "driving/game", 0x100000, 0x7606c, 0x176070, 0xb228};
    explicit GameLayout(bool write_file) {
        // The ranges must not overlap: 0x100000 + 0x7606c ends just below 0x176070, and 0x176070 +
        // 0xb228 ends at 0x181298, just below this base. The allocator words the test reads, from
        // 0x187708 to 0x187724, fall inside the bss.
        image.bss_base = 0x1812a0;
        image.bss_size = 0x9ef8;
        reset_guest_registry();
        register_guest_image(kModuleGame, &image.descriptor());
        const DispatchEntry main_row{0x11ef6c, test_main};
        register_dispatch_rows(kModuleGame, &main_row, 1);
        TranslatedRows::register_all(kModuleGame);
        if (write_file) image.write_to(root);
        m2_recomp_set_game_root(root.path().c_str());
        setenv("M2_BOOT_APP", "game", 1);
    }
};

}  // namespace

TEST(GameBoot, MainRunsOnTheGameTaskAndExitsWithItsStatus) {
    RUN_ISOLATED([](Checks& c) {
        GameLayout game(true);
        CHECK_THAT(c, m2_game_entry() == 0);
        int32_t state = 0, status = 0;
        // Main runs as a task of its own, so a zero return from the entry does not mean it has
        // finished. Status and guest memory are read only after completion.
        CHECK_THAT(c, wait_until([&] {
            return m2_guest_main_query(&state, &status) == 0 && state == M2K_TASK_COMPLETED;
        }));
        CHECK_THAT(c, status == 3);
        PPCContext* ctx = m2_recomp_context();
        const uint32_t base = rd32(ctx, 0x187708);
        const uint32_t first = (base + 7) & ~7u;                 // zone 1, 8-aligned
        // Zone 2 allocates downwards from the top of the 64 KB: a base of 0x400000 gives 0x40ffe0,
        // rounded down to 0x40ff00.
        const uint32_t second = (base + 0x10000 - 0x20) & ~0xffu;  // zone 2, 256-aligned
        CHECK_THAT(c, base >= 0x400000);
        CHECK_THAT(c, rd32(ctx, kResults) == first);
        CHECK_THAT(c, rd32(ctx, kResults + 4) == second);
        // The low mark moves by exactly the 100 bytes asked for; rounding up is left to the next
        // allocation.
        CHECK_THAT(c, rd32(ctx, 0x187710) == first + 100);
        CHECK_THAT(c, rd32(ctx, 0x18770c) == second);
        CHECK_THAT(c, rd32(ctx, 0x187724) == 2);
        m2_recomp_shutdown();
    });
}

TEST(GameBoot, WithoutTheImageFileTheBootFails) {
    RUN_ISOLATED([](Checks& c) {
        GameLayout game(false);
        testing::internal::CaptureStderr();
        const uint32_t rc = m2_game_entry();
        // Ends the capture before the checks run.
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, rc == 2);
        CHECK_THAT(c, err.find("expected game image 'driving/game'") != std::string::npos);
    });
}

TEST(GameBoot, ABuildWithoutTheImageSettingsNamesThem) {
    if (!game::image_descriptor().unset_settings) GTEST_SKIP() << "this build was configured with the image settings";
    RUN_ISOLATED([](Checks& c) {
        TempDir root;
        // A file does exist at the image path here, and the descriptor is the build's own instead
        // of the synthetic one.
        root.write_file("driving/game", {1, 2, 3});
        reset_guest_registry();
        register_guest_image(kModuleGame, &game::image_descriptor());
        m2_recomp_set_game_root(root.path().c_str());
        setenv("M2_BOOT_APP", "game", 1);
        testing::internal::CaptureStderr();
        const uint32_t rc = m2_game_entry();
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, rc == 2);
        CHECK_THAT(c, err.find("configured without TESSEL_GAME_IMAGE_SIZE, TESSEL_GAME_IMAGE_SHA256, "
                               "TESSEL_GAME_FIXUPS") != std::string::npos);
        CHECK_THAT(c, err.find("folders searched: " + root.path().string()) != std::string::npos);
    });
}
