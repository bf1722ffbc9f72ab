// Semaphores and spin locks over guest memory.
#include "tests/kernel/os/test_gk_msg_support.h"

#include "kernel/os/gk_event_broker.h"
#include "runtime/guest_input.h"

namespace {

using gkmsg::GkMsgTest;

TEST_F(GkMsgTest, SpinLocksOnlyValidateTheirAddress) {
    struct Case {
        uint32_t address, create, obtain;
    } cases[] = {
        {0, 0xFFFFFFFFu, 0},          {1, 0, 1},
        {0x1000, 0, 1},               {0x0FFFFFFCu, 0, 1},
        {0x0FFFFFFDu, 0, 0},          {0x0FFFFFFFu, 0, 0},
        {0x10000000u, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gk_CreateSpinLock(c.address), c.create) << std::hex << c.address;
        EXPECT_EQ(gk_DeleteSpinLock(c.address), c.create) << std::hex << c.address;
        EXPECT_EQ(gk_ObtainSpinLock(c.address), c.obtain) << std::hex << c.address;
        gk_ReleaseSpinLock(c.address);
    }
}

TEST_F(GkMsgTest, SemaphoresAreTheKernels) {
    EXPECT_EQ(gk_LockSemaphore(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_UnlockSemaphore(0), 0xFFFFFFFFu);
    const uint32_t s = gk_CreateSemaphore(0, 0);
    EXPECT_EQ(s, 0x7401u);
    EXPECT_EQ(gk_LockSemaphore(s, 1), 1u);
    EXPECT_EQ(gk_UnlockSemaphore(s), 0u);
    EXPECT_EQ(gk_UnlockSemaphore(s), static_cast<uint32_t>(M2K_ERR_SEM_NOT_HELD));
    for (uint32_t i = 2; i < M2K_MAX_SEMAPHORES; ++i) EXPECT_NE(gk_CreateSemaphore(0, 0), 0u);
    EXPECT_EQ(gk_CreateSemaphore(0, 0), 0u) << "none free";
}

// The game reads its pads under the semaphore named at guest 0x300100: a
// successful unlock of that semaphore takes the held presses; an unlock of
// another semaphore or a refused unlock of that one leaves them held.
TEST_F(GkMsgTest, OnlyASuccessfulUnlockOfThePadSemaphoreTakesThePresses) {
    g_.poke32(GK_BROKER_POD_TABLE_A, 0x7400);
    m2_guest_input_set_cport_edges(0, 0x0001, 0x80, 0x80);
    ASSERT_EQ(g_cport_pending_pressed, 0x0001u);

    EXPECT_EQ(gk_UnlockSemaphore(0x7400), static_cast<uint32_t>(M2K_ERR_SEM_NOT_HELD));
    EXPECT_EQ(g_cport_pending_pressed, 0x0001u) << "a refused unlock takes nothing";
    const uint32_t other = gk_CreateSemaphore(0, 0);
    ASSERT_EQ(gk_LockSemaphore(other, 1), 1u);
    EXPECT_EQ(gk_UnlockSemaphore(other), 0u);
    EXPECT_EQ(g_cport_pending_pressed, 0x0001u) << "another semaphore takes nothing";

    ASSERT_EQ(gk_LockSemaphore(0x7400, 1), 1u);
    EXPECT_EQ(gk_UnlockSemaphore(0x7400), 0u);
    EXPECT_EQ(g_cport_pending_pressed, 0u);
    m2_guest_input_reset_cport();
}

TEST_F(GkMsgTest, LockBlocksATaskUntilTheHolderUnlocks) {
    ASSERT_EQ(gk_LockSemaphore(0x7400, 1), 1u);
    std::atomic<uint32_t> rc{0xDEAD}, try_rc{0xDEAD};
    const Item t = spawn([&] {
        try_rc = gk_LockSemaphore(0x7400, 0);
        rc = gk_LockSemaphore(0x7400, 1);
        gk_UnlockSemaphore(0x7400);
    });
    ASSERT_TRUE(gkt::wait_until([&] {
        m2k_lock(k_);
        const bool queued = k_->semaphores[0].waiter_count > 0;
        m2k_unlock(k_);
        return queued;
    }));
    EXPECT_EQ(try_rc.load(), 0u) << "without the wait flag a held semaphore is not taken";
    EXPECT_EQ(rc.load(), 0xDEADu);
    EXPECT_EQ(gk_UnlockSemaphore(0x7400), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(rc.load(), 1u);
}

}  // namespace
