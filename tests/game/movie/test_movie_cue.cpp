// The frame cue on the real kernel and audio folio: a frame scheduled on
// the cue, the audio clock (the output mixer's diagnostic clock) passing its
// time while the player sleeps elsewhere, and the stop that follows taking
// the cue's signal with it, so that the next movie does not wake on it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/folio/audio_folio.h"
#include "audio/output/audio_shim.h"
#include "runtime/translated.h"
#include "support/kernel_bed.h"

namespace {

using namespace tessel;
using namespace tessel::testbed;

constexpr uint32_t kSchedule = 0x13c65c, kReturnAll = 0x13c568;
constexpr uint32_t kCtx = 0x3f0000, kFrame = 0x3f1000, kShared = 0x3f8000, kSite = 0x176064;

uint32_t pending_signals(PPCContext* c) {
    const uint32_t task = os_call(c, 1, 34, kSite, {os_call(c, 1, 163, kSite, {261, 0})});
    return task == 0 ? 0 : rd32(c, task + 44);
}

TEST(MovieCue, AStopTakesTheSignalOfACueThatHadFired) {
    AudioShim mixer;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(mixer.init(false, true));
    ::testing::internal::GetCapturedStdout();
    {
        KernelBed bed;
        TestGuest& g = bed.guest();
        HostPort host(bed);
        uint32_t armed = 1, fired_before = 0, after = 1, time = 0, signal = 0, rearmed = 1, after_abort = 1;
        ASSERT_TRUE(bed.start_task([&](PPCContext* c) {
            const uint32_t cue = os_call(c, 1, 119, kSite, {0x405, 0});
            signal = os_call(c, 6, 23, kSite, {cue});
            const uint32_t port = os_call(c, 1, 172, kSite, {0, 0, 0});
            wr32(c, kCtx + 364, cue);
            wr32(c, kCtx + 368, signal);
            wr32(c, kCtx + 372, kFrame);
            wr32(c, kFrame, 0xb5);
            wr32(c, kCtx + 392, 0xFFFFFFFF);
            wr32(c, kCtx + 396, 0);
            time = os_call(c, 6, 35, kSite, {}) + 2;
            wr32(c, kFrame + 24, time);
            armed = KernelBed::call_on(c, kSchedule, {kCtx});
            wr32(c, kShared, port);
            os_call(c, 1, 130, kSite, {port, 0});  // until the test thread has run the clock on
            fired_before = pending_signals(c) & signal;
            KernelBed::call_on(c, kReturnAll, {kCtx, 0});
            after = pending_signals(c) & signal;
            // Armed again and stopped before its time: nothing to take.
            wr32(c, kFrame + 24, os_call(c, 6, 35, kSite, {}) + 1000);
            wr32(c, kCtx + 396, 0);
            rearmed = KernelBed::call_on(c, kSchedule, {kCtx});
            KernelBed::call_on(c, kReturnAll, {kCtx, 0});
            after_abort = pending_signals(c) & signal;
            os_call(c, 1, 164, kSite, {port});
            os_call(c, 1, 164, kSite, {cue});
        }));
        uint32_t port = 0;
        for (int i = 0; i < 5000 && (port = g.peek32(kShared)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(port, 0u) << "the task did not arm the cue";
        for (int t = 0; t < 3; ++t) {
            mixer.diagnostic_tick();
            m2_guest_audio_pump_timers_for_tick(1);
        }
        host.send(port, 0, 0);
        ASSERT_TRUE(bed.finish_task());
        ASSERT_NE(signal, 0u);
        EXPECT_EQ(armed, 0u);
        EXPECT_EQ(fired_before, signal) << "the cue fired while the player slept";
        EXPECT_EQ(after, 0u) << "the stop took its signal";
        EXPECT_EQ(rearmed, 0u);
        EXPECT_EQ(after_abort, 0u);
        EXPECT_EQ(g.peek32(kCtx + 396), 0xFFFFFFFFu);
        EXPECT_EQ(g.peek32(kCtx + 24), 0xb5u) << "the scheduled bitmap";
        std::vector<uint32_t> waits;
        for (const auto& call : bed.selectors(1, 166))
            if (call.pc == 0x3c5d8) waits.push_back(call.r(3));
        EXPECT_EQ(waits, std::vector<uint32_t>{signal}) << "only the cue that had fired is waited for";
        EXPECT_EQ(bed.selectors(6, 41).size(), 2u) << "each stop cancels the cue";
    }
    mixer.shutdown();
}

}  // namespace
