// Its own unit: the M2_OOB_COUNT switch is cached by a unit's copy at its
// first out-of-bounds access, which happens here with the variable set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/guest_memory.h"
#include "support/guest_testbed.h"

TEST(GuestMemoryOobCount, CountsEveryTrapWhenSet) {
    setenv("M2_OOB_COUNT", "", 1);  // set at all, even empty, turns it on
    tessel::testbed::TestGuest g;
    uint64_t before = m2_oob_trap_total();
    testing::internal::CaptureStderr();
    rd32(g.ctx(), 0xfffffff0u);
    wr16(g.ctx(), 0x10000010u, 3);
    rd32(g.ctx(), 0x0ffffff0u);  // window only: not counted
    testing::internal::GetCapturedStderr();
    unsetenv("M2_OOB_COUNT");
    EXPECT_EQ(m2_oob_trap_total(), before + 2);
}
