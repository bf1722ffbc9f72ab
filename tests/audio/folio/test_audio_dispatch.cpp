// The folio-6 dispatcher: served and unserved ordinals, r3, the census kept
// by the selector path, and handlers running under the graph lock.
#include <atomic>
#include <chrono>
#include <set>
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

// The served ordinals, and only those, reach a handler, which answers in r3
// (here mostly a refusal: 0x7777 names no item); every other ordinal up to
// the folio's last leaves r3 alone.
TEST_F(AudioFolioTest, ExactlyTheServedOrdinalsReachAHandler) {
    const std::set<uint32_t> served = {8,  17, 19, 23, 24, 27, 28, 32, 34, 35, 37, 38, 41, 44, 45,
                                       46, 50, 51, 52, 54, 56, 57, 58, 59, 60, 67, 68, 69, 70, 71};
    for (uint32_t ordinal = 0; ordinal <= 80; ++ordinal) {
        for (int r = 3; r <= 8; ++r) ctx()->r[r] = 0x7777;
        ctx()->f[1] = 1.0;
        const bool is_served = served.count(ordinal) != 0;
        EXPECT_EQ(m2_audio_dispatch_c(ctx(), ordinal, 0x1c010), is_served ? 1u : 0u) << ordinal;
        if (is_served)
            EXPECT_NE(ctx()->r[3], 0x7777u) << ordinal;
        else
            EXPECT_EQ(ctx()->r[3], 0x7777u) << ordinal;
    }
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
