#include "tests/game/draw3d/draw3d_fixture.h"

using namespace draw3dtest;

namespace {

using MercPrelitFlush = Draw3dBed;

// Each tail sends the words written so far and comes back on the next list
// with every register but r0, r3, r6 and r7 (and the float registers) kept.
TEST_F(MercPrelitFlush, EachTailSendsAndKeepsTheRegisters) {
    for (uint32_t tail : {0x15a09cu, 0x15b21cu, 0x15c23cu, 0x15d178u, 0x15e0bcu}) {
        SCOPED_TRACE(tail);
        sent.clear();
        g().poke32(kList, 0xaaaa0001);
        g().poke32(kList + 4, 0xaaaa0002);
        PPCContext& c = *bed.ctx();
        for (uint32_t i = 8; i < 32; ++i) c.r[i] = 0x7000u + i;
        for (uint32_t i = 0; i < 32; ++i) c.f[i] = 1.5f * static_cast<float>(i);
        c.r[4] = mc;
        c.r[5] = 0x5555;
        c.r[6] = kList + 4;
        c.r[7] = kList + 4;
        c.cr = 0x13572468;
        const PPCContext before = c;
        const RunResult r = bed.run(tail);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], (std::vector<uint32_t>{0xaaaa0001, 0xaaaa0002}));
        EXPECT_EQ(c.r[6], kList - 4);
        EXPECT_EQ(c.r[7], kList + 4 * (kListWords - kReserve));
        EXPECT_EQ(c.cr, before.cr);
        for (uint32_t i : {4u, 5u})
            EXPECT_EQ(c.r[i], before.r[i]) << i;
        for (uint32_t i = 8; i < 32; ++i) EXPECT_EQ(c.r[i], before.r[i]) << i;
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(c.f[i], before.f[i]) << i;
    }
}

}  // namespace
