// Semaphores and spin locks over guest memory.
#include "tests/kernel/os/test_gk_msg_support.h"

#include <cstdlib>

#include "kernel/os/gk_event_broker.h"
#include "runtime/guest_input.h"
#include "support/isolated_scenario.h"

namespace {

using gkmsg::GkMsgTest;
using gkmsg::lines_starting;
using gkmsg::printed;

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

// While nothing is bound, creating a semaphore answers 0 and prints no line
// (so it takes none of the budget); bound again, the next one is made and
// said. Its own process: the line budget is the process's.
TEST_F(GkMsgTest, CreatingASemaphoreUnboundMakesNoneAndSaysNothing) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        m2_guest_kernel_unbind();
        testing::internal::CaptureStderr();
        CHECK_THAT(c, gk_CreateSemaphore(0x55, 3) == 0u);
        CHECK_THAT(c, lines_starting(testing::internal::GetCapturedStderr(), "[gk] CreateSemaphore ").empty());
        CHECK_THAT(c, m2_guest_kernel_bind(k_, g_.ctx()) == 0);
        testing::internal::CaptureStderr();
        CHECK_THAT(c, gk_CreateSemaphore(0x55, 3) == 0x7401u);
        CHECK_THAT(c, lines_starting(testing::internal::GetCapturedStderr(), "[gk] CreateSemaphore ") ==
                          std::vector<std::string>{"[gk] CreateSemaphore name=0x55 pri=3 -> 0x7401"});
    });
}

// Creating, locking and unlocking print a line each, 10, 8 and 8 in the
// process; a refused call (semaphore 0) prints nothing and takes no line.
TEST_F(GkMsgTest, SemaphoreCallLinesStopAtTheirBudgets) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        testing::internal::CaptureStderr();
        std::vector<uint32_t> made;
        for (int i = 0; i < 11; ++i) made.push_back(gk_CreateSemaphore(0x55, 3));
        CHECK_THAT(c, gk_LockSemaphore(0, 1) == 0xFFFFFFFFu);
        CHECK_THAT(c, gk_UnlockSemaphore(0) == 0xFFFFFFFFu);
        std::vector<int32_t> locks, unlocks;
        for (int i = 0; i < 9; ++i) {
            locks.push_back(static_cast<int32_t>(gk_LockSemaphore(made[0], 1)));
            unlocks.push_back(static_cast<int32_t>(gk_UnlockSemaphore(made[0])));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> want_create, want_lock, want_unlock;
        for (int i = 0; i < 10; ++i)
            want_create.push_back(printed("[gk] CreateSemaphore name=0x55 pri=3 -> %#x", made[i]));
        for (int i = 0; i < 8; ++i) {
            want_lock.push_back(printed("[gk] LockSemaphore sema=%#x -> %d", made[0], locks[i]));
            want_unlock.push_back(printed("[gk] UnlockSemaphore sema=%#x -> %d", made[0], unlocks[i]));
        }
        CHECK_THAT(c, made[0] == 0x7401u && made[10] == 0x740Bu);
        CHECK_THAT(c, locks[0] == 1 && unlocks[0] == 0);
        CHECK_THAT(c, lines_starting(err, "[gk] CreateSemaphore ") == want_create);
        CHECK_THAT(c, lines_starting(err, "[gk] LockSemaphore ") == want_lock);
        CHECK_THAT(c, lines_starting(err, "[gk] UnlockSemaphore ") == want_unlock);
    });
}

// The front end's pad-read probe: with M2_SECRET_INPUT_PROBE set, a lock
// taken in front-end state 3, sub-state 17 or 18, from one of the two pad
// readers (r31) prints the caller's registers, its descriptor at r30 and the
// raw words at 0x30020C, up to 128 lines.
TEST_F(GkMsgTest, PadReadProbeLinesNameTheCallersDescriptor) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        PPCContext* ctx = g_.ctx();
        const uint32_t sema = gk_CreateSemaphore(0, 0);
        g_gk_selector_pc = 0x4444;
        ctx->r[3] = 0x31;
        ctx->r[4] = 0x41;
        ctx->r[5] = 0;
        for (uint32_t i = 0; i < 3; ++i) g_.poke32(0x30020C + 4 * i, 0xA0 + i);
        auto probe = [&](uint32_t state, uint32_t sub, uint32_t r30, uint32_t r31, uint32_t r1) {
            g_.poke32(0x1877D8, state);
            g_.poke32(0x1877DC, sub);
            ctx->r[30] = r30;
            ctx->r[31] = r31;
            ctx->r[1] = r1;
            if (r30 <= 0xFFFFFF0u)
                for (uint32_t i = 0; i < 4; ++i) g_.poke32(r30 + 4 * i, 0xD0 + i);
            if (r1 < 0xFFFFFA9u) g_.poke32(r1 + 84, 0x1234);
            testing::internal::CaptureStderr();
            const bool locked = gk_LockSemaphore(sema, 1) == 1 && gk_UnlockSemaphore(sema) == 0;
            const std::vector<std::string> got =
                lines_starting(testing::internal::GetCapturedStderr(), "[gk-input] LockSemaphore ");
            if (!locked) return std::string("not locked");
            return got.size() == 1 ? got[0] : got.empty() ? std::string() : std::string("several lines");
        };
        CHECK_THAT(c, probe(3, 17, 0x120000, 0x181580, 0x180000).empty());  // the switch is off
        setenv("M2_SECRET_INPUT_PROBE", "1", 1);
        struct Case {
            uint32_t state, sub, r30, r31, r1;
            bool shown;
            uint32_t lr;  // the word at r1 + 84, or 0 with r1 too near the end
        } cases[] = {
            {3, 17, 0x120000, 0x181580, 0x180000, true, 0x1234},  {3, 18, 0x120010, 0x1812B8, 0xFFFFFA8, true, 0x1234},
            {3, 17, 0x120000, 0x181580, 0xFFFFFA9, true, 0},      {3, 17, 0xFFFFFF0, 0x181580, 0x180000, true, 0x1234},
            {3, 17, 0xFFFFFF1, 0x181580, 0x180000, false, 0},     {3, 16, 0x120000, 0x181580, 0x180000, false, 0},
            {3, 19, 0x120000, 0x181580, 0x180000, false, 0},      {2, 17, 0x120000, 0x181580, 0x180000, false, 0},
            {4, 18, 0x120000, 0x1812B8, 0x180000, false, 0},      {3, 17, 0x120000, 0x181584, 0x180000, false, 0},
            {3, 17, 0x120000, 0x1812BC, 0x180000, false, 0},
        };
        int lines = 0;
        for (const Case& cs : cases) {
            const std::string got = probe(cs.state, cs.sub, cs.r30, cs.r31, cs.r1);
            const std::string want =
                cs.shown ? printed("[gk-input] LockSemaphore pc=0x4444 sema=0x7401 args=(0x31,0x41,0) lr=%#x sp=%#x "
                                     "r30=%#x out=%#x desc=(0xd0,0xd1,0xd2,0xd3) raw=(0xa0,0xa1,0xa2)",
                                     cs.lr, cs.r1, cs.r30, cs.r31)
                           : std::string();
            c.check(got == want, __LINE__, ("probe line: " + got).c_str());
            lines += cs.shown ? 1 : 0;
        }
        // The budget: the 128th line is printed, the 129th is not.
        for (; lines < 127; ++lines) probe(3, 17, 0x120000, 0x181580, 0x180000);
        CHECK_THAT(c, !probe(3, 18, 0x120000, 0x181580, 0x180000).empty());
        CHECK_THAT(c, probe(3, 18, 0x120000, 0x181580, 0x180000).empty());
    });
}

}  // namespace
