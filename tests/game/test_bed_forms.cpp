// The test bed's forms for translated code: calls with arguments, logged
// calls between real rows, scripted call sites, the bump allocator, checked
// pokes and peeks, and the kernel-bound bed under a routine shaped like the
// race engine's loaders.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "game/game.h"
#include "support/bump_allocator.h"
#include "support/kernel_bed.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kOuter = 0x175000, kInner = 0x175100, kLeaf = 0x175200, kFaked = 0x175300;
constexpr uint32_t kScale = 0x175400, kClobber = 0x175500, kQuits = 0x175600, kPoll = 0x175700;

// r3 = (r3 - r4) * f1, truncated.
uint64_t FN_scale__75400(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(ppc_fctiwz(static_cast<float>(ctx->r[3] - ctx->r[4]) * ctx->f[1]));
    return 0;
}
uint64_t FN_clobber__75500(PPCContext* ctx) {
    ctx->r[20] ^= 1;
    return 0;
}
uint64_t FN_quits__75600(PPCContext* ctx) {
    ctx->r[3] = 3;
    selector_call(ctx, 1, 8, 0x75610);  // Exit
    return 0;
}
// The leaf adds one; the inner routine calls it and then the faked one; the
// outer one calls the inner one twice.
uint64_t FN_leaf__75200(PPCContext* ctx) {
    ctx->r[3] += 1;
    return 0;
}
uint64_t FN_inner__75100(PPCContext* ctx) {
    game::in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t v = game::routine(ctx, kLeaf, 0x75110, {ctx->r[3]});
        return game::routine(ctx, kFaked, 0x75120, {v});
    });
    return 0;
}
uint64_t FN_outer__75000(PPCContext* ctx) {
    game::in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t v = game::routine(ctx, kInner, 0x75010, {ctx->r[3]});
        return game::routine(ctx, kInner, 0x75020, {v});
    });
    return 0;
}
// The triangle engine's read pointer, polled from the site the selector path
// answers itself with r27.
uint64_t FN_poll__75700(PPCContext* ctx) {
    ctx->r[27] = 0x4444;
    const uint32_t r = game::kernel(ctx, 558, 0x1c254, {});
    ctx->r[27] = 0;
    ctx->r[3] = r;
    return 0;
}

void add_rows(TranslatedBed& bed) {
    bed.add_row(kOuter, FN_outer__75000);
    bed.add_row(kInner, FN_inner__75100);
    bed.add_row(kLeaf, FN_leaf__75200);
    bed.add_row(kScale, FN_scale__75400);
    bed.add_row(kClobber, FN_clobber__75500);
    bed.add_row(kQuits, FN_quits__75600);
    bed.add_row(kPoll, FN_poll__75700);
}

}  // namespace

TEST(BedForms, CallSetsIntegerAndFloatArgumentsAndFailsOnExitOrAbiChange) {
    TranslatedBed bed;
    add_rows(bed);
    EXPECT_EQ(bed.call(kScale, {10, 3}, {2.75f}), 19u);  // 7 * 2.75 = 19.25
    EXPECT_EQ(bed.ctx()->f[1], 2.75f);
    EXPECT_FALSE(bed.last().exited);

    EXPECT_NONFATAL_FAILURE(bed.call(kClobber), "r20");
    EXPECT_FALSE(bed.last().abi_kept);
    bed.ctx()->r[20] ^= 1;
    EXPECT_NONFATAL_FAILURE(bed.call(kQuits), "exited with status 3");
    EXPECT_TRUE(bed.last().exited);
    EXPECT_EQ(bed.last().status, 3);
}

TEST(BedForms, CallsBetweenRealRowsAreLoggedOnlyWhenAsked) {
    TranslatedBed bed;
    add_rows(bed);
    bed.fake(kFaked, [](PPCContext* c) { c->r[3] *= 10; });
    EXPECT_EQ(bed.call(kOuter, {1}), 210u);  // ((1 + 1) * 10 + 1) * 10
    ASSERT_EQ(bed.log().size(), 2u);         // the fake's calls only
    EXPECT_EQ(bed.log()[0].addr, kFaked);

    bed.clear_log();
    bed.log_rows();
    EXPECT_EQ(bed.call(kOuter, {1}), 210u);
    struct Want {
        uint32_t addr, lr, r3;
    };
    const Want want[] = {{kOuter, 0x0ffffff0, 1}, {kInner, 0x75014, 1},  {kLeaf, 0x75114, 1},
                         {kFaked, 0x75124, 2},      {kInner, 0x75024, 20}, {kLeaf, 0x75114, 20},
                         {kFaked, 0x75124, 21}};
    ASSERT_EQ(bed.log().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bed.log()[i].kind, CallRecord::Kind::Guest);
        EXPECT_EQ(bed.log()[i].addr, want[i].addr);
        EXPECT_EQ(bed.log()[i].lr, want[i].lr);
        EXPECT_EQ(bed.log()[i].r(3), want[i].r3);
    }
    EXPECT_EQ(bed.calls_to(kLeaf).size(), 2u);
}

TEST(BedForms, ScriptedSiteAnswersInPlaceOfTheSelectorPath) {
    TranslatedBed bed;
    add_rows(bed);
    EXPECT_EQ(bed.call(kPoll), 0x4444u);  // the path's own answer: r27
    bed.site(0x1c254, [](PPCContext* c) { return c->r[27] + 1; });
    EXPECT_EQ(bed.call(kPoll), 0x4445u);
    const auto polls = bed.selectors(1, 558);
    ASSERT_EQ(polls.size(), 2u);  // both reach the log
    EXPECT_EQ(polls[1].pc, 0x1c254u);
}

TEST(BedForms, BumpAllocatorAlignsGuardsAndFailsOnRequest) {
    TestGuest g;
    BumpAllocator plain(g, 0x600000);
    EXPECT_EQ(plain.alloc(5), 0x600000u);
    EXPECT_EQ(plain.alloc(8), 0x600008u);
    EXPECT_EQ(plain.alloc(3, 64), 0x600040u);
    plain.fail_at = plain.count + 1;
    EXPECT_EQ(plain.alloc(16), 0u);
    EXPECT_EQ(plain.alloc(1), 0x600048u);
    EXPECT_EQ(plain.sizes, (std::vector<uint32_t>{5, 8, 3, 16, 1}));

    BumpAllocator guarded(g, 0x700000, 8, 16, 0xA5);
    const uint32_t a = guarded.alloc(4), b = guarded.alloc(4);
    EXPECT_EQ(a, 0x700010u);
    EXPECT_EQ(b, 0x700038u);  // 16 behind a, 16 in front of b, then aligned
    EXPECT_EQ(g.peek8(a - 1), 0xA5u);
    EXPECT_EQ(g.peek8(a + 4), 0xA5u);
    EXPECT_TRUE(guarded.guards_intact());
    g.poke8(b + 4, 0);  // one byte past b
    EXPECT_FALSE(guarded.guards_intact());
}

TEST(BedForms, PokesAndPeeksOutsideGuestMemoryFailTheTest) {
    TestGuest g;
    constexpr uint32_t kEnd = 0x10000000u;
    EXPECT_NONFATAL_FAILURE(g.poke32(kEnd - 2, 1), "outside the guest memory");
    EXPECT_NONFATAL_FAILURE(g.poke_string(kEnd - 3, "abc"), "poke_bytes at 0xffffffd");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(g.peek32(0xfffffffc), 0u), "peek32 at 0xfffffffc");
    EXPECT_NONFATAL_FAILURE(g.peek_string(kEnd), "outside the guest memory");
    EXPECT_TRUE(g.all_zero(kEnd - 8, 8));  // the last bytes are still guest memory
    g.poke32(kEnd - 4, 0x01020304);
    EXPECT_EQ(g.peek32(kEnd - 4), 0x01020304u);
}

// ---- a routine shaped like the race engine's loaders on the kernel-bound bed ----

namespace {

constexpr uint32_t kLoader = 0x175800, kName = 0x700000, kOut = 0x700100;

// Opens the raw file named at r3 through the filesystem folio, reads its
// first word into the word at r4, closes it and waits on the signals of r5.
// r3 = the signals got, or -1 when the file does not open.
uint64_t FN_load_then_wait__75800(PPCContext* ctx) {
    const uint32_t name = ctx->r[3], out = ctx->r[4], signals = ctx->r[5];
    game::in_frame(ctx, 32, [&](uint32_t sp) {
        if (static_cast<int32_t>(os_call(ctx, 4, 35, 0x75810, {sp + 8, name, 0})) < 0) return 0xffffffffu;
        const uint32_t file = rd32(ctx, sp + 8);
        os_call(ctx, 4, 37, 0x75820, {file, out, 4});
        os_call(ctx, 4, 36, 0x75830, {file});
        return game::kernel(ctx, 166, 0x75840, {signals});
    });
    return 0;
}

}  // namespace

TEST(BedForms, KernelBedRunsALoaderThatOpensAFileAndWaitsOnASignal) {
    KernelBed bed;
    bed.add_row(kLoader, FN_load_then_wait__75800);
    bed.folders().write_data("tracks/t1.trk", "TRK1 and the rest");
    bed.guest().poke_string(kName, "/data/tracks/t1.trk");
    const uint32_t go = bed.alloc_signal();
    bed.send_signal(go);
    EXPECT_EQ(bed.call(kLoader, {kName, kOut, go}), go);
    EXPECT_EQ(bed.guest().peek32(kOut), 0x54524b31u);  // "TRK1"
    ASSERT_EQ(bed.selectors(4, 35).size(), 1u);
    EXPECT_EQ(bed.selectors(4, 35)[0].pc, 0x75810u);
    EXPECT_EQ(bed.selectors(1, 166)[0].r(3), go);
    bed.guest().poke_string(kName, "/data/tracks/none.trk");
    EXPECT_EQ(bed.call(kLoader, {kName, kOut, go}), 0xffffffffu);
}
