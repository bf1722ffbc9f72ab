#include "tests/game/draw3d/draw3d_fixture.h"
#include "tests/game/gstate/gs_fixture.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"

using namespace draw3dtest;

namespace {

using MercEntry = Draw3dBed;

TEST_F(MercEntry, InitFillsTheContext) {
    for (uint32_t i = 0; i < 6; ++i) g().poke32(0x18b138 + 4 * i, 0xffffffffu);  // five and the word after
    // Every source halfword with a high byte the copy drops and a low byte
    // no fresh block holds, the first one included.
    for (uint32_t i = 0; i < 32; ++i)
        g().poke16(draw_constants::kByteTableAddr + 2 * i, static_cast<uint16_t>(0x100u * (i + 1) | ((7 * i + 3) & 0xff)));
    struct Case {
        uint32_t reserve_in, reserve_out;
    };
    for (const Case c : {Case{30, 200}, Case{199, 200}, Case{200, 200}, Case{250, 250}}) {
        bed.clear_log();
        bed.ctx()->r[3] = 2000;
        bed.ctx()->r[4] = c.reserve_in;
        bed.ctx()->r[5] = kGs;
        const RunResult r = bed.run(kInit);
        ASSERT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        const uint32_t m = bed.ctx()->r[3];
        ASSERT_NE(m, 0u);
        EXPECT_EQ(m % 32, 0u);
        EXPECT_EQ(g().peek32(m + 176), c.reserve_out);
        const auto allocs = bed.selectors(1, 35);
        ASSERT_EQ(allocs.size(), 2u);
        EXPECT_EQ(allocs[0].r(3), 2000u * 52);
        EXPECT_EQ(allocs[1].r(3), 1604u);
        for (const auto& a : allocs) {
            EXPECT_EQ(a.r(4), 0u);
            EXPECT_EQ(a.r(5), 31u) << "aligned to the cache line";
            EXPECT_EQ(a.r(6), 0u);
        }
        EXPECT_EQ(g().peek32(m + 156), g().peek32(m + 156) / 32 * 32);
        EXPECT_NE(g().peek32(m + 156), 0u);
        EXPECT_EQ(g().peek32(m + 172), kGs);
        EXPECT_EQ(g().peek32(m + 1536), 2000u);
        EXPECT_EQ(g().peek_f32(m + 1528), draw_constants::kPool[5]);
        EXPECT_EQ(g().peek32(m + 1548), 0u);
        for (uint32_t i = 0; i < draw_constants::kPoolWords; ++i)
            EXPECT_EQ(g().peek_f32(m + 32 + 4 * i), draw_constants::kPool[i]) << i;
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(g().peek8(m + i), static_cast<uint8_t>(7 * i + 3)) << i;
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(g().peek32(0x18b138 + 4 * i), 0u);
        EXPECT_EQ(g().peek32(0x18b138 + 20), 0xffffffffu);
    }
}

// The byte table is 32 bytes and the pool starts right after it: the word
// at +32 is written once, by the pool copy. Filed writes are armed only in
// a process of their own.
TEST_F(MercEntry, InitWritesTheByteTableUpToThePoolOnly) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        bed.ctx()->r[3] = 2000;
        bed.ctx()->r[4] = 200;
        bed.ctx()->r[5] = kGs;
        const auto writes = filed_writes([](uint32_t) { return true; }, [this] { bed.run(kInit); });
        const uint32_t m = bed.ctx()->r[3];
        std::vector<uint32_t> at_table_end;
        for (const FiledWrite& w : writes)
            if (w.ea == m + 32) at_table_end.push_back(w.value);
        CHECK_THAT(chk, at_table_end.size() == 1);
        CHECK_THAT(chk, !at_table_end.empty() && at_table_end[0] == g().peek32(m + 32));
    });
}

TEST_F(MercEntry, InitWithoutMemoryPrintsAndExits) {
    for (int failing : {1, 2}) {
        int n = 0;
        bed.kernel(35, [&](PPCContext*) { return ++n == failing ? 0u : 0x480000u + 0x10000u * n; });
        bed.clear_printed();
        bed.ctx()->r[3] = 2000;
        bed.ctx()->r[4] = 30;
        bed.ctx()->r[5] = kGs;
        const RunResult r = bed.run(kInit);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(bed.printed(), draw_constants::kNoMemoryText);
        EXPECT_TRUE(bed.selectors(1, 3).empty()) << "the block obtained is not freed";
    }
}

TEST_F(MercEntry, EndFreesBothBlocks) {
    g().poke32(mc + 156, 0x480000);
    g().poke32(mc + 1536, 300);
    bed.kernel(3, [](PPCContext*) { return 0u; });
    bed.clear_log();
    bed.ctx()->r[3] = mc;
    EXPECT_TRUE(bed.run(kEnd).abi_kept);
    std::vector<CallRecord> sel;
    for (const auto& c : bed.log())
        if (c.kind == CallRecord::Kind::Selector) sel.push_back(c);
    ASSERT_EQ(sel.size(), 2u);
    EXPECT_EQ(sel[0].ordinal, 3u);
    EXPECT_EQ(sel[0].r(3), 0x480000u);
    EXPECT_EQ(sel[0].r(4), 300u * 52);
    EXPECT_EQ(sel[1].ordinal, 3u);
    EXPECT_EQ(sel[1].r(3), mc);
    EXPECT_EQ(sel[1].r(4), 1604u);
}

// M_End ends the two-processor mode only when it runs (+1548 a queue).
TEST_F(MercEntry, EndEndsTheTwoProcessorModeOnlyWhenItRuns) {
    constexpr uint32_t kEndMP = 0x15fc18;
    bed.fake(kEndMP);
    bed.kernel(3, [](PPCContext*) { return 0u; });
    for (const uint32_t queue : {0u, 1u, 0x4a0000u}) {
        SCOPED_TRACE(queue);
        g().poke32(mc + 1548, queue);
        bed.clear_log();
        bed.ctx()->r[3] = mc;
        EXPECT_TRUE(bed.run(kEnd).abi_kept);
        const auto ends = bed.calls_to(kEndMP);
        ASSERT_EQ(ends.size(), queue != 0 ? 1u : 0u);
        if (!ends.empty()) {
            EXPECT_EQ(ends[0].r(3), mc);
        }
    }
}

// The list manager in the two-processor mode outside a two-processor draw
// ends that mode instead of sending, and drawing goes on in the GState's
// current list.
TEST_F(MercEntry, TheListManagerEndsTheTwoProcessorModeInsteadOfSending) {
    constexpr uint32_t kEndMP = 0x15fc18, kManager = 0x15f568;
    bed.fake(kEndMP);
    bed.kernel(105, [](PPCContext*) { return 1u; });  // the master processor
    bed.kernel(8, [](PPCContext*) {
        ADD_FAILURE() << "the master exited";
        return 0u;
    });
    g().poke32(mc + 1548, 0x4a0000);
    g().poke32(mc + 164, kList + 40);
    g().poke32(kGs + 8, kList + 80);
    bed.clear_log();
    bed.ctx()->r[3] = mc;
    // r31 is kept through the manager's 24-byte frame, in its word at +20:
    // a slot that holds something else beforehand shows a missed save.
    PPCContext* c = bed.ctx();
    c->r[31] = 0x12345678;
    const uint32_t slot = c->r[1] - 24 + 20;
    g().poke32(slot, 0);
    const RunResult run = bed.run(kManager);
    EXPECT_TRUE(run.abi_kept) << run.abi_diff;
    EXPECT_EQ(c->r[31], 0x12345678u);
    EXPECT_EQ(g().peek32(slot), 0x12345678u);
    const auto ends = bed.calls_to(kEndMP);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].r(3), mc);
    EXPECT_EQ(g().peek32(kGs + 8), kList + 80) << "nothing sent";
    EXPECT_EQ(g().peek32(mc + 164), kList + 80);
    EXPECT_EQ(g().peek32(mc + 168), g().peek32(kGs + 4) - 4 * g().peek32(mc + 176));

    // The second processor never sends: it stops the program.
    std::vector<uint32_t> exits;
    bed.kernel(105, [](PPCContext*) { return 0u; });
    bed.kernel(8, [&](PPCContext* c) {
        exits.push_back(c->r[3]);
        return 0u;
    });
    bed.ctx()->r[3] = mc;
    bed.run(kManager);
    EXPECT_EQ(exits, std::vector<uint32_t>{0xffffffffu});
}

TEST_F(MercEntry, DrawOfAnEmptyList) {
    g().poke32(kGs + 8, kList + 40);
    EXPECT_EQ(draw({}), 0u);
    EXPECT_EQ(g().peek32(kGs + 8), kList + 40);
    EXPECT_EQ(g().peek32(mc + 164), kList + 40);
    EXPECT_EQ(g().peek32(mc + 168), kList + 4 * kListWords - 800);
    EXPECT_TRUE(called().empty());
}

// M_Draw keeps r24..r31 in its frame across the walk, which may use them:
// each comes back from its own slot, and no other register is touched on
// the way out (the walk's float results stay).
TEST_F(MercEntry, DrawGivesBackTheRegistersTheWalkUses) {
    bed.fake(kDrawA, [](PPCContext* c) {
        for (uint32_t i = 24; i < 32; ++i) c->r[i] = 0xbad00000u + i;
        c->r[3] = 3;
        c->f[0] = 1.5f;
    });
    for (uint32_t i = 24; i < 32; ++i) bed.ctx()->r[i] = 0x1000u * i;
    g().poke32(kGs + 8, kList + 40);
    EXPECT_EQ(draw({}), 3u);
    for (uint32_t i = 24; i < 32; ++i) EXPECT_EQ(bed.ctx()->r[i], 0x1000u * i) << i;
    EXPECT_EQ(bed.ctx()->f[0], 1.5f);
}

// M_SaveAndCallC: a compiled callee that writes k words through +164 and
// clobbers every register leaves r6 = old + 4k with r4..r31, CR and LR
// back, and r3 = the saved CR.
TEST_F(MercEntry, BridgeRestoresTheAssemblyRegisters) {
    constexpr uint32_t kCallee = 0x16f800;
    for (uint32_t k : {0u, 1u, 7u}) {
        bed.fake(kCallee, [this, k](PPCContext* c) {
            EXPECT_EQ(c->r[3], mc);
            uint32_t p = g().peek32(mc + 164);
            for (uint32_t i = 0; i < k; ++i, p += 4) g().poke32(p, 0xc0de0000u + i);
            g().poke32(mc + 164, p);
            for (uint32_t i = 3; i < 32; ++i) c->r[i] = 0xbad00000u + i;
            c->cr = 0x12345678;
            c->lr = 0xbad0001cu;
        });
        PPCContext& c = *bed.ctx();
        for (uint32_t i = 4; i < 32; ++i) c.r[i] = 0x1000u * i;
        c.r[3] = kCallee;
        c.r[4] = mc;
        c.r[6] = kList + 96 - 4;
        c.r[7] = kList + 4000;
        c.cr = 0x8421c3a5;
        bed.run(kSaveAndCallC);
        EXPECT_EQ(c.r[6], kList + 96 - 4 + 4 * k);
        EXPECT_EQ(c.r[7], kList + 4000);
        EXPECT_EQ(c.r[4], mc);
        for (uint32_t i = 5; i < 32; ++i)
            if (i != 6 && i != 7) {
                EXPECT_EQ(c.r[i], 0x1000u * i) << i;
            }
        EXPECT_EQ(c.cr, 0x8421c3a5u);
        EXPECT_EQ(c.r[3], 0x8421c3a5u);
        // The return address back in LR, and in r0.
        EXPECT_EQ(c.lr, 0x0ffffff0u);  // the bed's return address
        EXPECT_EQ(c.lr, c.r[0]);
        if (k) {
            EXPECT_EQ(g().peek32(kList + 96 + 4 * (k - 1)), 0xc0de0000u + k - 1);
        }
    }
}

// The bridge's frames: M_StartAsmCode and M_EndAsmCode give back CTR and
// every callee-saved register, with r3 as the walk set it.
TEST_F(MercEntry, AsmFrameRoundTrip) {
    PPCContext& c = *bed.ctx();
    c.ctr = 0xc7c7c7c7;
    for (uint32_t i = 14; i < 32; ++i) c.f[i] = 100.0 + i;
    for (uint32_t i = 13; i < 32; ++i) c.r[i] = 0x5000u + i;
    const uint32_t sp = c.r[1];
    g().poke32(sp, 0x5a5a5a5a);  // the caller's frame, just above the assembly frame
    draw({b.pod(plain())});
    EXPECT_EQ(c.ctr, 0xc7c7c7c7u);
    EXPECT_EQ(c.r[3], 1u);
    for (uint32_t i = 14; i < 32; ++i) EXPECT_EQ(c.f[i], 100.0 + i) << "f" << i;
    for (uint32_t i = 13; i < 32; ++i) EXPECT_EQ(c.r[i], 0x5000u + i) << "r" << i;
    EXPECT_EQ(c.r[1], sp);
    EXPECT_EQ(g().peek32(sp), 0x5a5a5a5au);
    // Entered directly, the frame ends right below the caller's stack
    // pointer: the caller's word there is not touched.
    // The frame's words outside CTR, the return address, f14..f31 and
    // r13..r31 are left as they were.
    for (uint32_t o = 0; o < 272; o += 4) g().poke32(sp - 272 + o, 0xeeee0000u + o);
    bed.run(kStartAsm);
    EXPECT_EQ(c.r[1], sp - 272);
    EXPECT_EQ(g().peek32(sp), 0x5a5a5a5au);
    for (uint32_t o = 0; o < 272; o += 4) {
        const bool slot = o == 16 || o == 20 || (o >= 80 && o < 80 + 4 * 18) || o >= 196;
        if (!slot) { EXPECT_EQ(g().peek32(sp - 272 + o), 0xeeee0000u + o) << "+" << o; }
    }
    // The walk's results in the volatile registers stay as it left them.
    for (uint32_t i = 0; i < 14; ++i) c.f[i] = -2.0f - static_cast<float>(i);
    for (uint32_t i = 3; i < 13; ++i) c.r[i] = 0xa000u + i;
    bed.run(kEndAsm);
    EXPECT_EQ(c.r[1], sp);
    for (uint32_t i = 13; i < 32; ++i) EXPECT_EQ(c.r[i], 0x5000u + i) << "r" << i;
    for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(c.f[i], -2.0f - static_cast<float>(i)) << "f" << i;
    for (uint32_t i = 3; i < 13; ++i) EXPECT_EQ(c.r[i], 0xa000u + i) << "r" << i;
    EXPECT_EQ(g().peek32(sp), 0x5a5a5a5au);
}

// M_DrawA keeps its caller's return address in the assembly frame, and the
// walk's end in M_EndAsmCode returns there: entered directly, the walk
// comes back with LR as the bed's run set it.
TEST_F(MercEntry, TheWalkReturnsToItsCaller) {
    PPCContext& c = *bed.ctx();
    const uint32_t pod = b.pod(plain());
    b.link({pod});
    g().poke32(mc + 164, kList + 40);
    g().poke32(mc + 168, kList + 4 * kListWords - 800);
    c.r[0] = 0xbad0bad0u;
    c.r[3] = pod;
    c.r[4] = mc;
    bed.run(kDrawA);
    EXPECT_EQ(c.r[3], 1u);
    EXPECT_EQ(c.lr, 0x0ffffff0u);  // the bed's return address
    // cr0 holds the end test's compare of the next-pod word with 0.
    EXPECT_EQ(c.cr >> 28, 0x2u) << std::hex << c.cr;
    // An empty list ends at once, with the same EQ over the caller's cr0.
    c.r[3] = 0;
    c.r[4] = mc;
    c.cr = 0x80000000u;
    bed.run(kDrawA);
    EXPECT_EQ(c.r[3], 0u);
    EXPECT_EQ(c.cr >> 28, 0x2u) << std::hex << c.cr;
}

// The flush through the real graphics state: GS_SendList sends the list and
// keeps the float registers and CTR; the limit lands 4 x reserve bytes
// below the new list's end. A texture load that ends with r6 = r7 flushes,
// one that ends a word before does not.
class MercFlush : public gstest::GsBed {};

TEST_F(MercFlush, TextureLoadFlushesThroughTheGraphicsState) {
    draw_constants::plant(g());
    const uint32_t gs = make_record(2, 1000);
    pods::PodBuilder b(g(), 0x300000, 0x380000);
    pods::ContextSpec spec;
    spec.gstate = gs;
    spec.reserve = 200;
    const uint32_t mc = b.context(spec);
    const auto t = b.texture(kLoadTexture, {0x10000000, 1, 2}, {0x10000004, 5}, {0, 0, 0, 0}, 0);
    const uint32_t start = g().peek32(gs + 8);
    const uint32_t limit = g().peek32(gs + 4) - 800;
    for (uint32_t gap : {1u, 0u}) {
        SCOPED_TRACE(gap);
        io_calls.clear();
        PPCContext& c = *bed.ctx();
        for (uint32_t i = 0; i < 32; ++i) c.f[i] = 0.5f + static_cast<float>(i);
        c.ctr = 0x7777;
        c.r[3] = t.record;
        c.r[4] = mc;
        c.r[7] = g().peek32(gs + 4) - 800;
        // After the five words, r6 lies `gap` words below r7.
        c.r[6] = c.r[7] - 4 * gap - 20;
        g().poke32(gs + 8, start);
        bed.run(kLoadTexture);
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(c.f[i], 0.5f + static_cast<float>(i)) << i;
        EXPECT_EQ(c.ctr, 0x7777u);
        EXPECT_EQ(c.lr, 0x0ffffff0u) << "the load returns to its caller, also after a flush";
        if (gap) {
            EXPECT_TRUE(io_calls.empty());
            EXPECT_EQ(c.r[6], limit - 4);
            continue;
        }
        ASSERT_EQ(io_calls.size(), 1u);
        EXPECT_EQ(io_calls[0].length, (limit + 4 - start) + 8);
        const uint32_t end = g().peek32(gs + 4);
        EXPECT_EQ(g().peek32(mc + 168), end - 4 * 200);
        EXPECT_EQ(c.r[7], end - 800);
        EXPECT_EQ(c.r[6] + 4, g().peek32(gs + 8));
        EXPECT_EQ(g().peek32(mc + 164), g().peek32(gs + 8));
    }
}

}  // namespace
