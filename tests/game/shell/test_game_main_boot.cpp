// main on the game task over the real boot path and kernel: a synthetic
// image of the game's layout, the real rows, and fakes for the callees that
// are not built yet. The fake state driver ends the task with 3.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "game/game.h"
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

constexpr uint32_t kRecord = 0x182b48;
constexpr uint32_t kSeen = 0x3f3100;  // what the fake state driver saw
constexpr uint32_t kGStateValue = 0x3f3200;

uint64_t fake_display(PPCContext* ctx) {
    ctx->r[3] = kGStateValue;
    return 0;
}
uint64_t fake_ok(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}
uint64_t fake_state_driver(PPCContext* ctx) {
    wr32(ctx, kSeen, rd8(ctx, kRecord + 95));
    wr32(ctx, kSeen + 4, rd8(ctx, kRecord + 96));
    wr32(ctx, kSeen + 8, rd32(ctx, 0x17cddc));  // g_num_laps
    wr32(ctx, kSeen + 12, rd32(ctx, kRecord));
    wr32(ctx, kSeen + 16, rd32(ctx, 0x187708));  // the zone block of mem_init
    ctx->r[3] = 3;
    selector_call(ctx, 1, 8, 0x2fa60);  // Exit
    return 0;
}

void put_text(SyntheticImage& image, uint32_t addr, const char* s) {
    std::memcpy(&image.text_byte(addr - 0x100000), s, std::strlen(s) + 1);
}

}  // namespace

TEST(GameMainBoot, MainRunsOnTheGameTaskIntoTheStateDriver) {
    RUN_ISOLATED([](Checks& c) {
        TempDir root;
        SyntheticImage image{"driving/game", "driving/game", 0x100000, 0x7606c, 0x176070, 0xb228};
        image.bss_base = 0x1812a0;
        image.bss_size = 0x9ef8;
        put_text(image, 0x11f259, "[test] laps %d\n");
        reset_guest_registry();
        register_guest_image(kModuleGame, &image.descriptor());
        const DispatchEntry fakes[] = {
            {0x111a94, fake_display},  // Dsply_InitDisplay
            {0x1201e4, fake_ok},       // MPS_InitMPEGStill
            {0x12000c, fake_ok},       // InitMicroCardStuff
            {0x124d48, fake_ok},       // MS_Global_init
            {0x1289e8, fake_ok},       // create_soundtrack_thread
            {0x1294e0, fake_ok},       // sndInit3DSounds
            {0x12fa4c, fake_state_driver},
            {0x173de8, fake_ok},  // OpenAudioFolio
        };
        register_dispatch_rows(kModuleGame, fakes, std::size(fakes));
        TranslatedRows::register_all(kModuleGame);
        image.write_to(root);
        m2_recomp_set_game_root(root.path().c_str());
        setenv("M2_BOOT_APP", "game", 1);
        setenv("M2_GUEST_ARGS", "-D /P7", 1);

        CHECK_THAT(c, m2_game_entry() == 0);
        int32_t state = 0, status = 0;
        CHECK_THAT(c, wait_until([&] {
            return m2_guest_main_query(&state, &status) == 0 && state == M2K_TASK_COMPLETED;
        }));
        CHECK_THAT(c, status == 3);
        PPCContext* ctx = m2_recomp_context();
        CHECK_THAT(c, rd32(ctx, kSeen) == 1);
        CHECK_THAT(c, rd32(ctx, kSeen + 4) == 1);
        CHECK_THAT(c, rd32(ctx, kSeen + 8) == 7);
        CHECK_THAT(c, rd32(ctx, kSeen + 12) == kGStateValue);
        CHECK_THAT(c, rd32(ctx, kSeen + 16) >= 0x400000);
        CHECK_THAT(c, rd32(ctx, 0x184cf4) == kRecord);
        m2_recomp_shutdown();
    });
}
