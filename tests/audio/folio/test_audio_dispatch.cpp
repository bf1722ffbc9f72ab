// The folio-6 dispatcher: served and unserved ordinals, r3, the census kept
// by the selector path, and handlers running under the graph lock.
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/selector_path.h"
#include "tests/audio/folio/audio_folio_fixture.h"

namespace {

using audiot::AudioFolioTest;

TEST_F(AudioFolioTest, UnservedOrdinalLeavesR3AndIsOnlyReached) {
    ctx()->r[3] = 0x1234;
    EXPECT_EQ(m2_audio_dispatch_c(ctx(), 36, 0x1c000), 0u);
    EXPECT_EQ(ctx()->r[3], 0x1234u);
    EXPECT_EQ(m2_audio_dispatch_c(nullptr, 46, 0x1c000), 0u);
    EXPECT_EQ(m2_audio_selector_pc.load(), 0x1c000u);

    recomp_call_selector(ctx(), 6, 36, 0x1c004);
    EXPECT_EQ(m2_selector_observed(6, 36, nullptr, nullptr), 0u) << "reached, not served";

    ctx()->r[3] = 0x7777;  // not a handle
    ctx()->r[4] = 0;
    recomp_call_selector(ctx(), 6, 46, 0x1c008);
    EXPECT_EQ(ctx()->r[3], GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(m2_selector_observed(6, 46, nullptr, nullptr), 1u);
}

TEST_F(AudioFolioTest, LockedOrdinalWaitsForAnotherThreadsHold) {
    const Item sample = make_sample({});
    ASSERT_NE(sample, 0u);
    m2_guest_audio_graph_lock();
    std::atomic<bool> done{false};
    PPCContext other = g_.make_context(0x180000);
    std::thread caller([&] {
        other.r[3] = sample;
        other.r[4] = 0;
        m2_audio_dispatch_c(&other, 46, 0x1c00c);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load()) << "the handler ran while another thread held the lock";
    m2_guest_audio_graph_unlock();
    EXPECT_TRUE(gkt::wait_until([&] { return done.load(); }, 5000));
    caller.join();
    EXPECT_EQ(other.r[3], 0u);
}

}  // namespace
