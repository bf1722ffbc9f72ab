// The movie player's zone release: zone 2 goes back to its mark on a copy
// of the context, only with a kernel bound, no data-streaming task alive
// and the zone above its mark.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/hang_wait.h"
#include "game/game_hooks.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/os/gk_state.h"
#include "support/kernel_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kFreeZone = 0x125ddc;
constexpr uint32_t kZoneEnd = 0x18770c, kZoneMark = 0x18771c;

std::atomic<bool> g_release{false};
int32_t wait_for_release(M2Kernel*, void*) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
    while (!g_release.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}

// A bed whose zone 2 lies above its mark, the release faked.
template <class Bed>
void zone_above_mark(Bed& bed) {
    bed.fake(kFreeZone);
    bed.sync();
    bed.guest().poke32(kZoneEnd, 0x500000);
    bed.guest().poke32(kZoneMark, 0x400000);
}

TEST(VideoMediaZone, WithoutAKernelNothingHappens) {
    TranslatedBed bed;
    zone_above_mark(bed);
    gk_prepare_video_media_zone(bed.ctx());
    EXPECT_TRUE(bed.log().empty());
}

// A kernel is bound, the zone is above its mark: a null context, or one
// without guest memory, still has nothing to release through.
TEST(VideoMediaZone, WithAKernelANullOrMemorylessContextIsLeftAlone) {
    KernelBed bed;
    zone_above_mark(bed);
    PPCContext bare = *bed.ctx();
    bare.mem = nullptr;
    testing::internal::CaptureStderr();
    gk_prepare_video_media_zone(nullptr);
    gk_prepare_video_media_zone(&bare);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(bed.log().empty());
    EXPECT_EQ(bare.mem, nullptr);
}

// The kernel stays bound while the OS services lose their context (between
// an unbind and the next bind): nothing is released, whatever the zone.
TEST(VideoMediaZone, WithoutABoundServiceContextNothingHappens) {
    KernelBed bed;
    zone_above_mark(bed);
    ASSERT_EQ(gk_os_bound_context(), bed.ctx());
    gk_os_unbind();
    gk_prepare_video_media_zone(bed.ctx());
    gk_os_bind(m2_guest_kernel_context(), bed.ctx());
    EXPECT_TRUE(bed.log().empty());
    EXPECT_EQ(bed.guest().peek32(kZoneEnd), 0x500000u);
}

TEST(VideoMediaZone, ReleasedOnlyWithoutAStreamingTask) {
    KernelBed bed;
    bed.fake(kFreeZone, [](PPCContext* c) {
        c->r[3] = 0;
        c->r[14] = 99;
    });
    bed.sync();
    TestGuest& g = bed.guest();
    PPCContext* c = bed.ctx();
    c->r[3] = 0x3333;
    c->pc = 0x3c2f0;
    const PPCContext before = *c;

    // At its mark: nothing to release.
    g.poke32(kZoneEnd, 0x400000);
    g.poke32(kZoneMark, 0x400000);
    gk_prepare_video_media_zone(c);
    EXPECT_TRUE(bed.log().empty());

    // Above it: released on a copy, the caller's context unchanged.
    g.poke32(kZoneEnd, 0x500000);
    gk_prepare_video_media_zone(c);
    ASSERT_EQ(bed.calls_to(kFreeZone).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFreeZone)[0].r(3), 2u);
    EXPECT_EQ(std::memcmp(&before, c, 272), 0);
    EXPECT_EQ(c->pc, before.pc);

    // A data-streaming task alive: left alone.
    g_release = false;
    const Item t = m2k_create_task_ex_priority(bed.m2k(), wait_for_release, nullptr, 100);
    ASSERT_NE(t, 0u);
    GuestTaskRecord saved[M2K_MAX_TASKS];
    std::memcpy(saved, g_gk.tasks, sizeof saved);
    std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
    g_gk.tasks[0].in_use = 1;
    g_gk.tasks[0].task_item = t;
    g_gk.tasks[0].guest_entry = 0x1692a0;  // the data-stream thread
    bed.clear_log();
    gk_prepare_video_media_zone(c);
    EXPECT_TRUE(bed.log().empty());
    std::memcpy(g_gk.tasks, saved, sizeof saved);
    g_release = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
    uint32_t state = 0;
    while (std::chrono::steady_clock::now() < until && m2k_query_task(bed.m2k(), t, &state, nullptr) == 0 &&
           state != M2K_TASK_COMPLETED && state != M2K_TASK_FAILED)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_TRUE(state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED);
}

}  // namespace
