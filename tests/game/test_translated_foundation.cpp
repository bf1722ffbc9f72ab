// The foundation of translated code: the game's table, guest calls and
// selector calls through the test bed, the guest's integer rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "devices/fs/raw_files.h"
#include "game/game.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

// Checks what translated code relies on: a well-formed dispatch table, a test bed that records and
// replaces calls, and integer and float helpers that follow the guest's rules. Bed tests install
// fakes or scripted kernel calls first, run a guest address, then read the registers, the printed
// text and the call log. The fakes and the bed share one PPCContext, so a value left in a register
// by one step is visible to the next. The rule tests mostly call the helpers directly with edge
// values.
TEST(GameTable, RowsAreSortedUniqueInsideTheTextAndMatchTheirNames) {
    TranslatedBed bed;
    bed.plain_rows();
    bed.sync();
    const DispatchView v = dispatch_view(kModuleGame);
    ASSERT_GT(v.count, 0u);
    for (size_t i = 0; i < v.count; ++i) {
        EXPECT_GE(v.rows[i].guest_addr, 0x100000u);
        EXPECT_LE(v.rows[i].guest_addr, 0x176034u);
        if (i > 0) {
            // Strictly less, so a duplicate address fails as well as a wrong order.
            EXPECT_LT(v.rows[i - 1].guest_addr, v.rows[i].guest_addr);
        }
    }
    size_t named = 0;
    std::set<uint32_t> seen;
    TranslatedRows::for_each(kModuleGame, [&](const NamedRow& r) {
        ++named;
        EXPECT_TRUE(seen.insert(r.guest_addr).second) << r.name;
        // The name carries the offset from the text base, as FN_leaf__75200 belongs to 0x175200.
        EXPECT_EQ(r.guest_addr, game::kTextBase + offset_from_name(r.name)) << r.name;
        EXPECT_EQ(dispatch_lookup(kModuleGame, r.guest_addr), r.fn) << r.name;
    });
    // Equal counts, with the uniqueness and lookup checks above, show that no table row lacks a
    // name.
    EXPECT_EQ(named, v.count);
}

TEST(GameTable, CallToAnAddressWithoutARowLeavesR3Zero) {
    TranslatedBed bed;
    // A non-zero start value, so the zero below must come from the call.
    bed.ctx()->r[3] = 0x1234;
    const RunResult r = bed.run(0x100004);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
}

// A translated caller of the shape the game's code takes: a frame, a call of
// another guest function, a selector call, the frame left again.
uint64_t test_caller(PPCContext* ctx) {
    frame_enter(ctx, 32);
    ctx->f[1] = 1.5f;
    ctx->r[3] = 7;
    game::call(ctx, 0x120000, 0x2000);
    // The result becomes the argument for %d before r3 is reused for the format string's address.
    ctx->r[4] = ctx->r[3];
    ctx->r[3] = 0x130000;
    selector_call(ctx, 1, 309, 0x2010);
    // The conversion is itself a selector call, ordinal 325, and so becomes the fourth log record.
    ctx->f[20] = guest_itof(ctx, -3, 0x2020);  // a callee-saved register, changed on purpose
    // Brings back r1 and LR but not f20, which leaves f20 for the ABI check to report.
    frame_leave(ctx, 32);
    return 0;
}

TEST(TestBed, FakesWinLogInOrderAndTheAbiCheckSeesChanges) {
    TranslatedBed bed;
    bed.guest().poke_string(0x130000, "got %d\n");
    bed.fake(0x120000, [](PPCContext* c) { c->r[3] = c->r[3] * 6; });
    bed.fake(0x11f000, test_caller);
    // A fake over a real row wins.
    bed.fake(0x1261ac, [](PPCContext* c) { c->r[3] = 99; });
    const uint32_t r1 = bed.ctx()->r[1];
    // The run logs its own entry, the call to 0x120000, the print and the conversion. The fake
    // turns 7 into 42, which is what gets printed.
    const RunResult r = bed.run(0x11f000);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.printed(), "got 42\n");
    EXPECT_EQ(bed.ctx()->r[1], r1);
    EXPECT_EQ(bed.ctx()->lr, 0x0ffffff0u);  // LR back from the frame
    EXPECT_FALSE(r.abi_kept);
    EXPECT_NE(r.abi_diff.find("f20"), std::string::npos);
    EXPECT_EQ(bed.ctx()->f[20], -3.0f);

    const auto& log = bed.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].addr, 0x11f000u);
    EXPECT_EQ(log[1].kind, CallRecord::Kind::Guest);
    EXPECT_EQ(log[1].addr, 0x120000u);
    // The return address is the call site plus 4: 0x2000 gives 0x2004. Selector records keep the
    // site itself as pc.
    EXPECT_EQ(log[1].lr, 0x2004u);
    EXPECT_EQ(log[1].r(3), 7u);
    EXPECT_EQ(log[1].f1, 1.5f);
    EXPECT_EQ(log[2].kind, CallRecord::Kind::Selector);
    EXPECT_EQ(log[2].folio, 1u);
    EXPECT_EQ(log[2].ordinal, 309u);
    EXPECT_EQ(log[2].pc, 0x2010u);
    EXPECT_EQ(log[2].r(4), 42u);
    EXPECT_EQ(log[3].ordinal, 325u);

    bed.ctx()->r[3] = 0;
    bed.run(0x1261ac);
    EXPECT_EQ(bed.ctx()->r[3], 99u);
}

TEST(TestBed, ScriptedKernelCallsAndExit) {
    TranslatedBed bed;
    bed.kernel(2, [](PPCContext* c) { return c->r[3] + c->r[4]; });  // AllocMem
    // The handler returns raw float bits, not a number to convert: 4 becomes 8.0, which arrives in
    // f1.
    bed.kernel(325, [](PPCContext* c) { return bits_from_f32(static_cast<float>(c->r[3]) * 2); });
    bed.fake(0x11f000, [](PPCContext* c) {
        c->r[3] = 0x100;
        c->r[4] = 0x200;
        selector_call(c, 1, 2, 0x10);
        // r3 is about to carry the exit status, so the sum 0x100 + 0x200 is kept in r10.
        c->r[10] = c->r[3];
        guest_itof(c, 4, 0x14);
        c->r[3] = 5;
        selector_call(c, 1, 8, 0x18);  // Exit
        c->r[10] = 0;                  // never reached
    });
    const RunResult r = bed.run(0x11f000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(bed.ctx()->r[10], 0x300u);
    EXPECT_EQ(bed.ctx()->f[1], 8.0f);

    // Back to the real handlers: itof converts, the heap allocates.
    bed.default_kernel(325);
    bed.default_kernel(2);
    EXPECT_EQ(guest_itof(bed.ctx(), -7, 0x20), -7.0f);
    // Read as signed, this value would come out negative; the unsigned form has to give 2^31.
    EXPECT_EQ(guest_utof(bed.ctx(), 0x80000000u, 0x24), 2147483648.0f);
    bed.ctx()->r[3] = 64;
    bed.ctx()->r[4] = 0;
    EXPECT_NE(selector_call(bed.ctx(), 1, 2, 0x28), 0u);
    // Any folio reaches the log.
    selector_call(bed.ctx(), 6, 17, 0x2c);
    ASSERT_EQ(bed.selectors(6, 17).size(), 1u);
    EXPECT_EQ(bed.selectors(6, 17)[0].pc, 0x2cu);
}

TEST(TestBed, ScopedHooksAndFakeGState) {
    TranslatedBed bed;
    {
        ScopedHooks hooks;
        hooks.hooks().car_lod_level = [](uint32_t) -> uint32_t { return 7; };
        EXPECT_EQ(g_game_hooks.car_lod_level(2), 7u);
    }
    // Leaving the scope put the default hook back, which returns its argument here.
    EXPECT_EQ(g_game_hooks.car_lod_level(2), 2u);

    FakeGState gs(bed.guest(), 0x500000, 0x510000, 0x1234);
    EXPECT_EQ(bed.guest().peek32(0x500000 + 52), 0x1234u);
    wr32(bed.ctx(), 0x510000, 0xAABBCCDD);
    // The word at offset 8 is the list's write position. Moving it 4 past the start makes words()
    // return exactly one word.
    wr32(bed.ctx(), 0x500008, 0x510004);
    EXPECT_EQ(gs.words(), std::vector<uint32_t>{0xAABBCCDDu});
}

TEST(GuestRules, FloatToIntSaturatesAndNanGivesMostNegative) {
    // A plain C++ cast is undefined for NaN and out-of-range values, so the helper must settle
    // them itself. 2147483520 is the largest float below 2^31 and still converts exactly.
    struct Case {
        double in;
        int32_t out;
    } cases[] = {
        {1.9, 1},
        {-1.9, -1},
        {2147483520.0, 2147483520},
        {2147483648.0, INT32_MAX},
        {3e9, INT32_MAX},
        {-2147483648.0, INT32_MIN},
        {-3e9, INT32_MIN},
        {std::numeric_limits<double>::quiet_NaN(), INT32_MIN},
        {-std::numeric_limits<double>::infinity(), INT32_MIN},
        {std::numeric_limits<double>::infinity(), INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(ppc_fctiwz(c.in), c.out) << c.in;
}

TEST(GuestRules, ShiftsAndDivisionsNeverTrap) {
    EXPECT_EQ(ppc_slw(1, 31), 0x80000000u);
    EXPECT_EQ(ppc_slw(1, 32), 0u);
    EXPECT_EQ(ppc_srw(0x80000000u, 32), 0u);
    EXPECT_EQ(ppc_slw(1, 64), 1u);  // only the low six bits count
    // Counts from 32 to 63 leave only copies of the sign bit: -1 for negative values, 0 for
    // others.
    EXPECT_EQ(ppc_sraw(-8, 40), -1);
    EXPECT_EQ(ppc_sraw(8, 40), 0);
    EXPECT_EQ(ppc_sraw(-8, 1), -4);
    EXPECT_EQ(ppc_divw(7, 0), 0);
    // The true quotient 2^31 does not fit in an int32_t, and the plain C++ division would be
    // undefined.
    EXPECT_EQ(ppc_divw(INT32_MIN, -1), INT32_MIN);
    // Division truncates towards zero, while the arithmetic shift rounds down: -7 / 2 is -3, but
    // -7 >> 1 would be -4.
    EXPECT_EQ(ppc_divw(-7, 2), -3);
    EXPECT_EQ(ppc_divwu(7, 0), 0u);
    EXPECT_EQ(ppc_divwu(0xFFFFFFFFu, 2), 0x7FFFFFFFu);
}

TEST(GuestRules, GameConstantsAreReadFromGuestMemory) {
    TranslatedBed bed;
    PPCContext* ctx = bed.ctx();
    bed.guest().poke_f32(0x14ad00, 0.25f);
    EXPECT_EQ(G(0x14ad00), 0.25f);
    // The second poke shows that the value is read afresh on each use, not kept from the first.
    bed.guest().poke_f32(0x14ad00, -2.0f);
    EXPECT_EQ(G(0x14ad00), -2.0f);
}

TEST(GuestRules, FusedFormsRoundOnceAndKeepNanSigns) {
    // a·a is 1 + 2^-11 + 2^-24. The last term is half a float step at 1, a tie that rounds to the
    // even neighbour c.
    const float a = 1.0f + std::ldexp(1.0f, -12), c = 1.0f + std::ldexp(1.0f, -11);
    // a·a = c + 2^-24 exactly: fused the 2^-24 survives, a separate product
    // rounds it away (to c, leaving 0).
    EXPECT_EQ(ppc_fms_single(a, a, c), std::ldexp(1.0f, -24));
    EXPECT_EQ(ppc_fnms_single(a, a, c), -std::ldexp(1.0f, -24));
    EXPECT_EQ(ppc_fnma_single(a, a, -c), -std::ldexp(1.0f, -24));
    // An exact zero of the negated forms is −0 (+0 for a negated −0 sum).
    EXPECT_TRUE(std::signbit(ppc_fnms_single(2.0f, 3.0f, 6.0f)));
    // -6 + 6 is +0, and negating it gives −0; the plain fma below keeps the +0.
    EXPECT_TRUE(std::signbit(ppc_fnma_single(-2.0f, 3.0f, 6.0f)));
    EXPECT_FALSE(std::signbit(ppc_fma_single(-2.0f, 3.0f, 6.0f)));
    EXPECT_FALSE(std::signbit(ppc_fnma_single(-2.0f, 0.0f, -0.0f)));
    // A NaN result keeps its sign; a NaN addend is not flipped by the subtraction.
    const float nan = f32_from_bits(0x7fc00001u);
    // Subtracting by negating the addend would flip a NaN's sign bit, so the bit is checked on its
    // own.
    EXPECT_EQ(bits_from_f32(ppc_fnms_single(1.0f, 1.0f, nan)) & 0x80000000u, 0u);
    EXPECT_EQ(bits_from_f32(ppc_fms_single(1.0f, 1.0f, nan)) & 0x80000000u, 0u);
    // The whole bit pattern must survive, because the final negation does not apply to a NaN.
    EXPECT_EQ(bits_from_f32(ppc_fnma_single(1.0f, 1.0f, nan)), 0x7fc00001u);
    EXPECT_EQ(bits_from_f32(ppc_fnma_single(nan, 1.0f, 1.0f)), 0x7fc00001u);
}

TEST(TestBed, GameFoldersServeTheDataAndCardVolumes) {
    GameFolders folders;
    folders.write_data("driving/tables/cars.txt", "car list\n");
    const uint32_t h = m2_host_raw_open("/data/driving/tables/cars.txt");
    ASSERT_NE(h, 0u);
    char buf[16] = {};
    EXPECT_EQ(m2_host_raw_read(h, buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf, 9), "car list\n");
    // Handle 0 means the open failed, which is why the first open is asserted to be non-zero.
    EXPECT_EQ(m2_host_raw_open("/data/driving/missing.txt"), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(folders.card()));
}
