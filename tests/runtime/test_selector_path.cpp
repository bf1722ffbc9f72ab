// Selector call path: kernel dispatch by ordinal into a fake handler table,
// argument and result registers, the census, tag-call frames, the special
// call sites and the graphics-state forwarding into the game's table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/guest_testbed.h"
#include "support/isolated_scenario.h"
#include "support/kernel_bed.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_state.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/selector_answer.h"
#include "runtime/guest_memory.h"
#include "runtime/frame_pacing.h"
#include "runtime/selector_path.h"

using tessel::testbed::GuestProgram;
using tessel::testbed::TestGuest;

namespace {

// What the last fake handler saw.
struct Seen {
    int calls = 0;
    std::vector<uint32_t> args;
    uint32_t selector_pc = 0;
    PPCContext* active = nullptr;
} g_seen;

void note(std::initializer_list<uint32_t> args) {
    ++g_seen.calls;
    g_seen.args.assign(args);
    g_seen.selector_pc = g_gk_selector_pc;
    g_seen.active = m2_guest_kernel_get_active_context();
}

uint32_t h1(uint32_t a) {
    note({a});
    return 0x1000u + a;
}
uint32_t h0() {
    note({});
    return 0x77u;
}
uint32_t h2(uint32_t a, uint32_t b) {
    note({a, b});
    return 0x2000u;
}
uint32_t h3(uint32_t a, uint32_t b, uint32_t c) {
    note({a, b, c});
    return 0x3000u;
}
uint32_t h4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    note({a, b, c, d});
    return 0x4000u;
}
uint32_t h5(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    note({a, b, c, d, e});
    return 0x5000u;
}
uint32_t h9(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h,
            uint32_t i) {
    note({a, b, c, d, e, f, g, h, i});
    return 0x9000u;
}
float hitof(uint32_t a) {
    note({a});
    return static_cast<float>(static_cast<int32_t>(a));
}

template <typename F>
M2KernelHandler as_handler(F f) {
    return reinterpret_cast<M2KernelHandler>(f);
}

// A kernel handler table installed for one test and cleared afterwards.
class SelectorPath : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = Seen{};
        std::memset(static_cast<void*>(table_), 0, sizeof table_);
        m2_selector_census_reset();
    }
    void TearDown() override { m2_kernel_dispatch_set_global(nullptr); }
    void install() { m2_kernel_dispatch_set_global(table_); }
    void fill_args(PPCContext* c) {
        for (uint32_t r = 3; r <= 10; ++r) c->r[r] = 0x100u * r;
    }

    M2KernelHandler table_[M2_KERNEL_HANDLER_SLOTS];
    TestGuest guest_;
};

// A guest function standing in for translated code: sets up an argument and
// calls strlen (kernel ordinal 312) from its call site.
uint64_t FN_fake_caller(PPCContext* ctx) {
    ctx->r[3] = 0x1234;
    ctx->pc = 0x2a4c0;
    recomp_call_selector(ctx, 1, 312, ctx->pc);
    return 0;
}

TEST_F(SelectorPath, FakeGuestFunctionReachesKernelHandlerAndGetsR3) {
    table_[47] = as_handler(&h1);  // strlen slot
    install();
    PPCContext* ctx = guest_.ctx();
    // (The census is process-wide: an earlier test may have reached strlen
    // already, so only the state after the call is checked.)
    FN_fake_caller(ctx);

    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.args, std::vector<uint32_t>{0x1234u});
    EXPECT_EQ(ctx->r[3], 0x1000u + 0x1234u);
    // The handler sees the call site as the selector pc and the caller's
    // context as the active one; the active context is restored afterwards.
    EXPECT_EQ(g_seen.selector_pc, 0x2a4c0u);
    EXPECT_EQ(g_seen.selector_pc, ctx->pc);
    EXPECT_EQ(g_seen.active, ctx);
    EXPECT_EQ(m2_guest_kernel_get_active_context(), nullptr);
    EXPECT_EQ(m2_selector_observed(1, 312, nullptr, nullptr), 1u);
}

// The guest's Exit (kernel ordinal 8, slot 5) unwinds through the kernel
// dispatch, which had made the caller's context the active one.
int exit_through_selector(PPCContext* ctx, GkGuestCall*) {
    ctx->r[3] = 6;
    recomp_call_selector(ctx, 1, 8, 0x1234);
    ADD_FAILURE() << "Exit returned";
    return 0;
}

TEST_F(SelectorPath, ExitThroughASelectorCallRestoresTheActiveContext) {
    // The kernel's own Exit slot: its thunk has the type the dispatch calls.
    table_[5] = m2_guest_kernel_handler(GK_SLOT_EXIT);
    install();
    TestGuest outer_guest;
    m2_guest_kernel_set_active_context(outer_guest.ctx());
    GkGuestCall call{exit_through_selector};
    int32_t status = -1;
    EXPECT_EQ(m2_guest_exit_guard_run(exit_through_selector, guest_.ctx(), &call, &status), 1);
    EXPECT_EQ(status, 6);
    EXPECT_EQ(m2_guest_kernel_get_active_context(), outer_guest.ctx()) << "the context active before the call";
    m2_guest_kernel_set_active_context(nullptr);
}

TEST_F(SelectorPath, ArgumentRegistersAndResultPlacesByOrdinal) {
    table_[29] = as_handler(&h4);   // SendMsg r3..r6 -> r3
    table_[63] = as_handler(&h2);   // FlushDCache r4, r5 -> none
    table_[93] = as_handler(&h9);   // sprintf r3..r10, then 0 -> r3
    table_[4] = as_handler(&h2);    // FreeMem r3, r4 -> none
    table_[94] = as_handler(&h0);   // IsMasterCPU none -> r3
    table_[54] = as_handler(&h5);   // CreateThread r3..r7 -> r3
    table_[87] = as_handler(&h1);   // RemHead r3 -> r3
    table_[51] = as_handler(&hitof);  // __itof r3 -> f1
    table_[52] = as_handler(&hitof);  // __utof r3 -> f1
    table_[36] = as_handler(&h4);   // CreateIOReq r3..r6 -> r3
    table_[37] = as_handler(&h3);   // 171: r3..r5 -> r3
    table_[38] = as_handler(&h0);   // 172: none -> r3
    table_[39] = as_handler(&h2);   // 174: r3, r4 -> r3
    install();
    PPCContext* ctx = guest_.ctx();

    struct Case {
        uint32_t ordinal;
        std::vector<uint32_t> args;
        bool r3_written;
        uint32_t r3;
    };
    const Case cases[] = {
        {150, {0x300, 0x400, 0x500, 0x600}, true, 0x4000},
        {51, {0x400, 0x500}, false, 0},
        {324, {0x300, 0x400, 0x500, 0x600, 0x700, 0x800, 0x900, 0xa00, 0}, true, 0x9000},
        {3, {0x300, 0x400}, false, 0},
        {105, {}, true, 0x77},
        {555, {0x300, 0x400, 0x500, 0x600, 0x700}, true, 0x5000},
        {45, {0x300}, true, 0x1300},
        {170, {0x300, 0x400, 0x500, 0x600}, true, 0x4000},
        {171, {0x300, 0x400, 0x500}, true, 0x3000},
        {172, {}, true, 0x77},
        {174, {0x300, 0x400}, true, 0x2000},
    };
    for (const Case& c : cases) {
        fill_args(ctx);
        g_seen = Seen{};
        recomp_call_selector(ctx, 1, c.ordinal, 0x1000);
        EXPECT_EQ(g_seen.calls, 1) << c.ordinal;
        EXPECT_EQ(g_seen.args, c.args) << c.ordinal;
        EXPECT_EQ(ctx->r[3], c.r3_written ? c.r3 : 0x300u) << c.ordinal;
    }

    // The integer-to-float helpers are selector calls answering in f1.
    fill_args(ctx);
    ctx->r[3] = static_cast<uint32_t>(-7);
    recomp_call_selector(ctx, 1, 325, 0x1100);
    EXPECT_EQ(ctx->f[1], -7.0f);
    EXPECT_EQ(ctx->r[3], static_cast<uint32_t>(-7));
    ctx->r[3] = 12;
    recomp_call_selector(ctx, 1, 326, 0x1104);
    EXPECT_EQ(ctx->f[1], 12.0f);
}

TEST_F(SelectorPath, UnservedSelectorsLeaveZeroAndAreCounted) {
    table_[47] = as_handler(&h1);
    install();
    PPCContext* ctx = guest_.ctx();
    uint32_t served0 = 0, reached0 = 0;
    m2_selector_observed(0, 0, &served0, &reached0);

    struct Case {
        uint32_t folio, ordinal;
        uint32_t census;  // answer of m2_selector_observed afterwards
    };
    const Case cases[] = {
        {1, 345, 0},            // not a kernel-table ordinal
        {1, 600, 0},            // beyond the kernel table
        {1, 316, 0},            // in the table, slot empty
        {10, 5, 0xffffffffu},   // no such folio: nothing in the census
        {6, 9, 0},              // outside the audio set
        {3, 18, 0},             // not a graphics-folio ordinal
    };
    for (const Case& c : cases) {
        fill_args(ctx);
        recomp_call_selector(ctx, c.folio, c.ordinal, 0x2000);
        EXPECT_EQ(ctx->r[3], 0u) << c.folio << ":" << c.ordinal;
        EXPECT_EQ(m2_selector_observed(c.folio, c.ordinal, nullptr, nullptr), c.census)
            << c.folio << ":" << c.ordinal;
    }
    EXPECT_EQ(g_seen.calls, 0);

    uint32_t served1 = 0, reached1 = 0;
    m2_selector_observed(0, 0, &served1, &reached1);
    EXPECT_EQ(reached1, reached0 + 5);
    EXPECT_EQ(served1, served0);

    // A register save/restore ordinal is served and changes nothing.
    fill_args(ctx);
    PPCContext before = *ctx;
    recomp_call_selector(ctx, 1, 352, 0x2004);
    EXPECT_EQ(std::memcmp(ctx->r, before.r, sizeof ctx->r), 0);
    EXPECT_EQ(m2_selector_observed(1, 352, nullptr, nullptr), 1u);

    // A pair reached unserved and later served reads as served.
    recomp_call_selector(ctx, 1, 312, 0x2008);
    EXPECT_EQ(m2_selector_observed(1, 312, nullptr, nullptr), 1u);
    EXPECT_EQ(m2_selector_observed(12, 0, nullptr, nullptr), 0xffffffffu);
    EXPECT_EQ(m2_selector_observed(1, 1024, nullptr, nullptr), 0xffffffffu);
    // An ordinal past a folio's last is none of the next folio's, which
    // was reached above as 6:9.
    EXPECT_EQ(m2_selector_observed(5, 1024 + 9, nullptr, nullptr), 0xffffffffu);
}

// The guest library's register save/restore helpers are served (as doing
// nothing) exactly on their ordinal ranges: each range's first and last
// ordinal, never the ordinal just outside.
TEST_F(SelectorPath, SaveRestoreOrdinalsAreServedOnlyWithinTheirRanges) {
    PPCContext* ctx = guest_.ctx();
    const uint32_t served[] = {352, 359, 381, 384, 394, 417, 419, 421, 422, 424, 430,
                               460, 467, 489, 492, 502, 525, 527, 529, 530, 532, 538};
    const uint32_t unserved[] = {351, 360, 380, 382, 383, 395, 416, 420, 423, 431,
                                 459, 468, 488, 490, 491, 503, 524, 528, 531, 539};
    for (uint32_t o : served) EXPECT_EQ(recomp_call_kernel_dispatch_impl(ctx, o, 0x2000), 1u) << o;
    for (uint32_t o : unserved) EXPECT_EQ(recomp_call_kernel_dispatch_impl(ctx, o, 0x2000), 0u) << o;
}

TEST_F(SelectorPath, NoTableBoundOrNoContextIsUnserved) {
    PPCContext* ctx = guest_.ctx();
    ctx->r[3] = 5;
    recomp_call_selector(ctx, 1, 34, 0x10);  // LookupItem, no table
    EXPECT_EQ(ctx->r[3], 0u);
    EXPECT_EQ(recomp_call_kernel_dispatch_impl(nullptr, 34, 0x10), 0u);
    recomp_call_selector(nullptr, 1, 34, 0x10);  // must not crash
    EXPECT_EQ(m2_selector_observed(1, 34, nullptr, nullptr), 0u);
}

TEST_F(SelectorPath, U32EntryServesOnlyTheKernelFolio) {
    table_[47] = as_handler(&h1);
    install();
    PPCContext* ctx = guest_.ctx();
    ctx->r[3] = 2;
    EXPECT_EQ(recomp_call_selector_u32(ctx, 1, 312, 0x40), 1u);
    EXPECT_EQ(ctx->r[3], 0x1002u);
    EXPECT_EQ(g_seen.active, ctx);
    ctx->r[3] = 2;
    EXPECT_EQ(recomp_call_selector_u32(ctx, 9, 0, 0x44), 0u);
    EXPECT_EQ(ctx->r[3], 0u);
    // A selector the answerer takes counts as served, with its answer.
    m2_selector_answerer_set([](PPCContext* c, uint32_t folio, uint32_t, uint32_t) -> uint32_t {
        if (folio != 9) return 0;
        c->r[3] = 0x77;
        return 1;
    });
    EXPECT_EQ(recomp_call_selector_u32(ctx, 9, 0, 0x44), 1u);
    m2_selector_answerer_set(nullptr);
    EXPECT_EQ(ctx->r[3], 0x77u);
}

TEST_F(SelectorPath, TeReadPointerCallSites) {
    table_[55] = as_handler(&h0);
    install();
    PPCContext* ctx = guest_.ctx();
    ctx->r[27] = 0xabcd;
    ctx->r[30] = 0xc0001234u;
    recomp_call_selector(ctx, 1, 558, 0x1c254);
    EXPECT_EQ(ctx->r[3], 0xabcdu);
    recomp_call_selector(ctx, 1, 558, 0x1c234);
    EXPECT_EQ(ctx->r[3], 0x00001234u);
    EXPECT_EQ(g_seen.calls, 0);
    recomp_call_selector(ctx, 1, 558, 0x1b2fc);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(ctx->r[3], 0x77u);

    // At the list-wait site the list in r3 counts as done before the call:
    // the read pointer moves up to the list's target. Elsewhere it stays.
    const uint32_t list = 0x230000;
    guest_.poke32(list + 4, 0xc0004000u);
    g_gk.te_read_pointer = 0;
    for (uint32_t pc : {0x1b2f8u, 0x1b2fbu, 0x1b2fdu}) {
        ctx->r[3] = list;
        recomp_call_selector(ctx, 1, 558, pc);
        EXPECT_EQ(g_gk.te_read_pointer, 0u) << std::hex << pc;
    }
    ctx->r[3] = list;
    testing::internal::CaptureStderr();
    recomp_call_selector(ctx, 1, 558, 0x1b2fc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_gk.te_read_pointer, 0x4000u);
    g_gk.te_read_pointer = 0;
}

TEST(SelectorBoundary, LibraryHelpersTakeNoBoundaryUnlessAskedFor) {
    for (uint32_t o : {31u, 33u, 325u, 326u}) {
        EXPECT_EQ(m2_selector_is_library_helper(1, o), 1u) << o;
        EXPECT_FALSE(tessel::selector_takes_boundary(1, o, false)) << o;
        EXPECT_TRUE(tessel::selector_takes_boundary(1, o, true)) << o;
    }
    EXPECT_EQ(m2_selector_is_library_helper(2, 33), 0u);
    EXPECT_EQ(m2_selector_is_library_helper(1, 34), 0u);
    EXPECT_TRUE(tessel::selector_takes_boundary(1, 34, false));
    EXPECT_TRUE(tessel::selector_takes_boundary(6, 33, false));
}

// ---- tag-call frames -----------------------------------------------------------

constexpr uint32_t kR1 = 0x190000u;

TEST_F(SelectorPath, TagFrameLayoutBelowR1AndRestore) {
    PPCContext* ctx = guest_.ctx();
    for (uint32_t n = 0; n < 3; ++n) {
        ctx->r[1] = kR1;
        ctx->lr = 0x5550 + n;
        fill_args(ctx);
        guest_.poke32(kR1, 0xbacc0000u + n);  // caller's back-chain word
        uint32_t saved[3] = {};
        ASSERT_EQ(m2_guest_tag_frame_enter(ctx, n, saved), 1);
        const uint32_t s = kR1 - (9 - n) * 4;
        EXPECT_EQ(ctx->r[1], s);
        EXPECT_EQ(ctx->r[3 + n], s + 12);
        EXPECT_EQ(guest_.peek32(s), 0xbacc0000u + n);
        EXPECT_EQ(guest_.peek32(s + 8), 0x5550u + n);
        for (uint32_t i = 0; i < 8 - n; ++i) EXPECT_EQ(guest_.peek32(s + 12 + 4 * i), 0x100u * (3 + n + i));
        // The block ends at the old r1 + 8.
        EXPECT_EQ(s + 12 + 4 * (8 - n), kR1 + 8);

        m2_guest_tag_frame_leave(ctx, saved);
        EXPECT_EQ(ctx->r[1], kR1);
        EXPECT_EQ(ctx->lr, 0x5550u + n);
        EXPECT_EQ(guest_.peek32(kR1), 0xbacc0000u + n);
    }
}

TEST_F(SelectorPath, TagFrameRefusedWhenR1TooLowOrTooHighOrNoMemory) {
    PPCContext* ctx = guest_.ctx();
    struct Case {
        uint32_t r1, n;
    };
    for (const Case& c : {Case{20, 0}, Case{35, 0}, Case{31, 1}, Case{27, 2}, Case{0xffffff9u, 0}}) {
        fill_args(ctx);
        ctx->r[1] = c.r1;
        uint32_t saved[3] = {};
        EXPECT_EQ(m2_guest_tag_frame_enter(ctx, c.n, saved), -1) << c.r1;
        EXPECT_EQ(ctx->r[3], 0u);
        EXPECT_EQ(ctx->r[1], c.r1);
    }
    EXPECT_TRUE(guest_.all_zero(0, 64));
    // Exactly enough room is accepted.
    ctx->r[1] = 36;
    uint32_t saved[3] = {};
    EXPECT_EQ(m2_guest_tag_frame_enter(ctx, 0, saved), 1);
    EXPECT_EQ(ctx->r[1], 0u);

    PPCContext bare = *guest_.ctx();
    bare.mem = nullptr;
    bare.r[1] = kR1;
    EXPECT_EQ(m2_guest_tag_frame_enter(&bare, 0, saved), -1);
    EXPECT_EQ(m2_guest_tag_frame_enter(nullptr, 0, saved), -1) << "no context";
}

// Guest function reached by a kernel tag call: sums the tag list it is given.
uint64_t FN_tag_callee(PPCContext* ctx) {
    const uint32_t list = ctx->r[4];
    ctx->r[3] = rd32(ctx, list) + rd32(ctx, list + 4);
    ctx->lr = 0xdead;  // the callee may clobber lr; the frame restores it
    return 0;
}

TEST_F(SelectorPath, KernelTagCallResolvesR0AndRestoresTheFrame) {
    install();
    GuestProgram prog;
    prog.add_text(tessel::kModuleGame, 0x100000, 0x80000);
    prog.add_function(tessel::kModuleGame, 0x100400, &FN_tag_callee);
    PPCContext* ctx = guest_.ctx();
    ctx->r[1] = kR1;
    ctx->lr = 0x4444;
    guest_.poke32(kR1, 0x11110000u);
    ctx->r[0] = 0x100400;
    ctx->r[3] = 7;  // first argument (n = 1 keeps r3)
    ctx->r[4] = 5;
    ctx->r[5] = 6;
    recomp_call_selector(ctx, 1, 90, 0x3000);
    EXPECT_EQ(ctx->r[3], 11u);
    EXPECT_EQ(ctx->r[1], kR1);
    EXPECT_EQ(ctx->lr, 0x4444u);
    EXPECT_EQ(guest_.peek32(kR1), 0x11110000u);
    EXPECT_EQ(m2_selector_observed(1, 90, nullptr, nullptr), 1u);

    // r0 = 0 resolves nothing: frame restored, r3 = 0, still served.
    ctx->r[0] = 0;
    ctx->r[3] = 9;
    recomp_call_selector(ctx, 1, 89, 0x3004);
    EXPECT_EQ(ctx->r[3], 0u);
    EXPECT_EQ(ctx->r[1], kR1);
    EXPECT_EQ(ctx->lr, 0x4444u);
    EXPECT_EQ(guest_.peek32(kR1), 0x11110000u);
    EXPECT_EQ(m2_selector_observed(1, 89, nullptr, nullptr), 1u);

    // A refused frame calls nothing.
    ctx->r[1] = 16;
    ctx->r[0] = 0x100400;
    ctx->r[3] = 9;
    EXPECT_EQ(m2_guest_tag_call(ctx, 0), 1u);
    EXPECT_EQ(ctx->r[3], 0u);
    EXPECT_EQ(m2_guest_tag_call(ctx, 3), 0u);
    EXPECT_EQ(m2_guest_tag_call(nullptr, 0), 0u);
}

TEST_F(SelectorPath, ImportTagCallPassesTheTagListToTheSelector) {
    table_[48] = as_handler(&h2);  // strcpy r3, r4 -> r3
    install();
    PPCContext* ctx = guest_.ctx();
    ctx->r[1] = kR1;
    ctx->lr = 0x6060;
    fill_args(ctx);
    EXPECT_EQ(m2_guest_import_tag_call(ctx, 1, 1, 315, 0x7000), 1u);
    const uint32_t s = kR1 - 32;
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.args, (std::vector<uint32_t>{0x300u, s + 12}));
    EXPECT_EQ(guest_.peek32(s + 12), 0x400u);  // r4 is the first tag
    EXPECT_EQ(ctx->pc, 0x7000u);
    EXPECT_EQ(ctx->r[3], 0x2000u);
    EXPECT_EQ(ctx->r[1], kR1);
    EXPECT_EQ(ctx->lr, 0x6060u);
    EXPECT_EQ(m2_guest_import_tag_call(ctx, 3, 1, 315, 0x7000), 0u);
}

// ---- graphics-state folio ----------------------------------------------------------

uint32_t g_gs_lr = 0;
uint64_t FN_GS_SendList(PPCContext* ctx) {
    g_gs_lr = ctx->lr;
    ctx->r[3] = 0x5e;
    return 0;
}

TEST_F(SelectorPath, GstateOrdinalsForwardToTheGameFunctions) {
    GuestProgram prog;
    prog.add_text(tessel::kModuleGame, 0x100000, 0x80000);
    prog.add_function(tessel::kModuleGame, 0x100000 + 0x1c2a8, &FN_GS_SendList);
    PPCContext* ctx = guest_.ctx();
    recomp_call_selector(ctx, 8, 5, 0x8000);
    EXPECT_EQ(ctx->r[3], 0x5eu);
    EXPECT_EQ(g_gs_lr, 0x8004u);
    EXPECT_EQ(m2_selector_observed(8, 5, nullptr, nullptr), 1u);
    // A listed ordinal without a function, and an unlisted one, are unserved.
    ctx->r[3] = 1;
    recomp_call_selector(ctx, 8, 6, 0x8010);
    EXPECT_EQ(ctx->r[3], 0u);
    EXPECT_EQ(m2_selector_observed(8, 6, nullptr, nullptr), 0u);
    recomp_call_selector(ctx, 8, 8, 0x8010);
    EXPECT_EQ(m2_selector_observed(8, 8, nullptr, nullptr), 0u);
}

// Each graphics-state ordinal the game's library serves reaches its own
// function, at its offset from wherever the game's text was installed.
uint32_t g_gs_ordinal_hit = 0;
template <uint32_t N>
uint64_t FN_GS_Numbered(PPCContext* ctx) {
    g_gs_ordinal_hit = N;
    ctx->r[3] = N;
    return 0;
}

TEST_F(SelectorPath, EachGstateOrdinalReachesItsOwnFunction) {
    constexpr uint32_t kBase = 0x200000;
    GuestProgram prog;
    prog.add_text(tessel::kModuleGame, kBase, 0x80000);
    const struct {
        uint32_t ordinal, offset;
        RecompFn fn;
    } rows[] = {{5, 0x1c2a8, &FN_GS_Numbered<5>},   {6, 0x1b4fc, &FN_GS_Numbered<6>},
                {7, 0x1b668, &FN_GS_Numbered<7>},   {9, 0x1bb84, &FN_GS_Numbered<9>},
                {14, 0x1bb94, &FN_GS_Numbered<14>}, {21, 0x1bb2c, &FN_GS_Numbered<21>},
                {31, 0x1b5f0, &FN_GS_Numbered<31>}};
    for (const auto& r : rows) prog.add_function(tessel::kModuleGame, kBase + r.offset, r.fn);
    PPCContext* ctx = guest_.ctx();
    for (const auto& r : rows) {
        g_gs_ordinal_hit = 0;
        ctx->r[3] = 0;
        recomp_call_selector(ctx, 8, r.ordinal, 0x8000);
        EXPECT_EQ(g_gs_ordinal_hit, r.ordinal) << r.ordinal;
        EXPECT_EQ(ctx->r[3], r.ordinal);
    }
}

TEST(SelectorCensus, NoteMarksReachedAndServedWithinRange) {
    m2_selector_census_reset();
    EXPECT_EQ(m2_selector_observed(9, 900, nullptr, nullptr), 0xffffffffu);
    m2_selector_note(9, 900, 0);
    EXPECT_EQ(m2_selector_observed(9, 900, nullptr, nullptr), 0u);
    m2_selector_note(9, 900, 1);
    EXPECT_EQ(m2_selector_observed(9, 900, nullptr, nullptr), 1u);
    m2_selector_note(9, 900, 0);  // never cleared
    EXPECT_EQ(m2_selector_observed(9, 900, nullptr, nullptr), 1u);
    m2_selector_note(9, 1023, 1);  // the last folio's last ordinal
    EXPECT_EQ(m2_selector_observed(9, 1023, nullptr, nullptr), 1u);
    // The totals count every folio's selectors, ordinal 0 included.
    m2_selector_note(0, 0, 0);
    m2_selector_note(3, 0, 1);
    uint32_t s0 = 0, r0 = 0, s1 = 0, r1 = 0;
    EXPECT_EQ(m2_selector_observed(0, 0, &s0, &r0), 0u);
    EXPECT_EQ(s0, 3u);
    EXPECT_EQ(r0, 1u);
    m2_selector_note(10, 1, 1);
    m2_selector_note(1, 1024, 1);
    m2_selector_observed(0, 0, &s1, &r1);
    EXPECT_EQ(s0, s1);
    EXPECT_EQ(r0, r1);
}

TEST(KernelDispatchTable, SetGlobalCopiesAndNullClears) {
    M2KernelHandler t[M2_KERNEL_HANDLER_SLOTS] = {};
    t[98] = as_handler(&h0);
    m2_kernel_dispatch_set_global(t);
    t[98] = nullptr;  // a copy, not a reference
    EXPECT_EQ(m2_kernel_dispatch_global()[98], as_handler(&h0));
    EXPECT_TRUE(tessel::kernel_dispatch_bound());
    m2_kernel_dispatch_set_global(nullptr);
    EXPECT_EQ(m2_kernel_dispatch_global()[98], nullptr);
    EXPECT_FALSE(tessel::kernel_dispatch_bound());
    EXPECT_EQ(tessel::kernel_ordinal_slot(133), 98);
    EXPECT_EQ(tessel::kernel_ordinal_slot(152), 31);
    EXPECT_EQ(tessel::kernel_ordinal_slot(352), -1);
    EXPECT_EQ(tessel::kernel_ordinal_slot(568), -1);
}

}  // namespace

namespace {

// The video player's memset call (site 0x3c2f0) sends memory zone 2 back to
// its mark before it runs; a selector call from any other site leaves the
// zone as it is.
TEST(SelectorSites, OnlyTheVideoPlayersCallReleasesTheMediaZone) {
    constexpr uint32_t kFreeZone = 0x125ddc, kZoneEnd = 0x18770c, kZoneMark = 0x18771c;
    tessel::testbed::KernelBed bed;
    bed.fake(kFreeZone);
    bed.sync();
    bed.guest().poke32(kZoneEnd, 0x500000);
    bed.guest().poke32(kZoneMark, 0x400000);
    m2_mpeg_sel_trace_call(bed.ctx(), 1, 33, 0x3c2f4);
    EXPECT_TRUE(bed.calls_to(kFreeZone).empty());
    m2_mpeg_sel_trace_call(bed.ctx(), 1, 33, 0x3c2f0);
    ASSERT_EQ(bed.calls_to(kFreeZone).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFreeZone)[0].r(3), 2u);
}

// The switches are read once per process; these tests set them first and
// skip when an earlier test of the same process already fixed them off.
TEST(SelectorTraces, MpegWindowOpensAtTheVideoPlayerForThirtyFrames) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        TestGuest guest;
        PPCContext* ctx = guest.ctx();
        // The guest frame as the frame tick leaves it: the mailbox word and its copy.
        const auto set_frame = [&](uint32_t frame) {
            guest.poke32(0x3f0000, frame);
            m2_guest_frame_number_reload(ctx);
        };
        set_frame(100);
        testing::internal::CaptureStderr();
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 5, 0x1000) == 0u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 7, 0, 0x3c2f0) == 1u);  // the video player opens it
        set_frame(130);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 150, 0x2000) == 1u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 171, 0x6ab4c) == 0u);  // the stream's CreateMsg
        set_frame(131);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 150, 0x2000) == 0u);  // window closed
        set_frame(100);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 150, 0x2000) == 0u);  // stays closed
        // A frame counter about to wrap never opens the window.
        set_frame(0xfffffff0u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 7, 0, 0x3c2f0) == 0u);
        set_frame(0xffffffe2u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 7, 0, 0x3c2f0) == 0u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 150, 0x2000) == 0u);
        // The last frame whose window of thirty still fits opens it, to the
        // counter's last value.
        set_frame(0xffffffe1u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 7, 0, 0x3c2f0) == 1u);
        set_frame(0xffffffffu);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 150, 0x2000) == 1u);
        // At most 3,000 lines per window.
        set_frame(5);
        uint32_t traced = m2_mpeg_sel_trace_call(ctx, 7, 0, 0x3c2f0);
        for (int i = 0; i < 3100; ++i) traced += m2_mpeg_sel_trace_call(ctx, 1, 146, 0x2100);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, traced == 3000u);
        CHECK_THAT(c, err.find("[mpeg-sel] n=1 call folio=7 ord=0 pc=0x3c2f0 r3=0 r4=0\n") != std::string::npos);
        CHECK_THAT(c, err.find("[mpeg-sel] n=2 call folio=1 ord=150 pc=0x2000 r3=0 r4=0\n") != std::string::npos);
    });
}

// With the switch off the video player still releases its zone, but no
// call opens a window or prints a line.
TEST(SelectorTraces, MpegWindowStaysShutWithTheSwitchOff) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        unsetenv("M2_MPEG_TRACE");
        TestGuest guest;
        PPCContext* ctx = guest.ctx();
        testing::internal::CaptureStderr();
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 7, 0, 0x3c2f0) == 0u);
        CHECK_THAT(c, m2_mpeg_sel_trace_call(ctx, 1, 150, 0x2000) == 0u);
        CHECK_THAT(c, testing::internal::GetCapturedStderr().find("[mpeg-sel]") == std::string::npos);
    });
}

}  // namespace

// ---- Selector traces in a fresh process ------------------------------------------
// Each switch is read once per process, so each scenario sets its own first.

namespace {

// A text check that names both texts when they differ.
void check_text(boot_test::Checks& c, const std::string& got, const std::string& want, int line) {
    c.check(got == want, line, ("got [" + got + "] want [" + want + "]").c_str());
}

// memset and memmove on the calling guest's memory.
uint32_t fake_memset(uint32_t dst, uint32_t value, uint32_t len) {
    PPCContext* a = m2_guest_kernel_get_active_context();
    for (uint32_t i = 0; i < len; ++i) wr8(a, dst + i, value);
    return dst;
}
uint32_t fake_memmove(uint32_t dst, uint32_t src, uint32_t len) {
    PPCContext* a = m2_guest_kernel_get_active_context();
    std::vector<uint8_t> bytes(len);
    for (uint32_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(rd8(a, src + i));
    for (uint32_t i = 0; i < len; ++i) wr8(a, dst + i, bytes[i]);
    return dst;
}

// Switches an earlier test of the parent process may have left set.
void clear_trace_switches() {
    for (const char* name : {"M2_KERNEL_LOCK_DIAG", "M2_MPEG_TRACE", "M2_TRACE", "M2_LIGHT_MEMORY_TRACE",
                             "M2_AUDIO_TRIGGER", "M2_LIGHT_HOST_WRITE_TRACE"})
        unsetenv(name);
}

std::string line_of(const char* format, uint32_t pc) {
    char line[160];
    std::snprintf(line, sizeof line, format, pc);
    return line;
}

}  // namespace

// Every selector call prints one line up to 5,000 and then one notice; the
// calls from the state driver's range print a second line, up to 200.
TEST(SelectorTraces, CallLinesAndTheStateDriverRangeCapApart) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        clear_trace_switches();
        setenv("M2_TRACE", "1", 1);
        TestGuest guest;
        PPCContext* ctx = guest.ctx();
        const auto call = [&](uint32_t pc) {
            ctx->r[3] = 0x33;
            ctx->r[4] = 0x44;
            testing::internal::CaptureStderr();
            recomp_call_selector(ctx, 1, 2, pc);
            return testing::internal::GetCapturedStderr();
        };
        const char* trace = "[trace] folio=1 ord=2 pc=%#x gpr3=0x33 gpr4=0x44\n";
        const char* sd = "[sd-trace] folio=1 ord=2 pc=%#x gpr3=0x33 gpr4=0x44\n";
        const struct {
            uint32_t pc;
            bool in_range;
        } rows[] = {{0x2fa4b, false}, {0x2fa4c, true}, {0x31718, true}, {0x31719, false}};
        for (const auto& r : rows)
            check_text(c, call(r.pc), line_of(trace, r.pc) + (r.in_range ? line_of(sd, r.pc) : ""), __LINE__);

        std::string many;
        for (int i = 4; i < 5000; ++i) many += call(0x1000);
        CHECK_THAT(c, many.size() == 4996 * line_of(trace, 0x1000).size());
        CHECK_THAT(c, call(0x1000) == "[trace] (further selector calls suppressed)\n");
        CHECK_THAT(c, call(0x1000).empty());

        // The range's own lines go on after the call lines stop, to 200.
        many.clear();
        for (int i = 2; i < 200; ++i) many += call(0x30000);
        CHECK_THAT(c, many.size() == 198 * line_of(sd, 0x30000).size());
        CHECK_THAT(c, call(0x30000).empty());
    });
}

// The kernel-lock census counts each selector pair once, in order of its
// count; a dump clears it.
TEST(SelectorTraces, KernelLockPairCensusDump) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_KERNEL_LOCK_DIAG", "1", 1);
        CHECK_THAT(c, m2_kernel_lock_diag_enabled() != 0);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) m2_guest_kernel_note_boundary_sel(1, 150);
        m2_guest_kernel_note_boundary_sel(6, 70);
        for (int i = 0; i < 2; ++i) m2_guest_kernel_note_boundary_sel(4, 37);
        m2_kernel_lock_diag_dump_pairs();
        check_text(c, testing::internal::GetCapturedStderr(),
                   "[kernel-lock] selector-pairs total=6\n"
                   "[kernel-lock] pair[0] folio=1 ordinal=150 count=3\n"
                   "[kernel-lock] pair[1] folio=4 ordinal=37 count=2\n"
                   "[kernel-lock] pair[2] folio=6 ordinal=70 count=1\n",
                   __LINE__);
        // The next dump counts only what came after this one.
        testing::internal::CaptureStderr();
        m2_guest_kernel_note_boundary_sel(4, 37);
        m2_kernel_lock_diag_dump_pairs();
        check_text(c, testing::internal::GetCapturedStderr(),
                   "[kernel-lock] selector-pairs total=1\n"
                   "[kernel-lock] pair[0] folio=4 ordinal=37 count=1\n",
                   __LINE__);
        // Pairs of one ordinal in another folio, or of an ordinal 256 apart,
        // share a first probe and still count apart.
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) m2_guest_kernel_note_boundary_sel(1, 150);
        for (int i = 0; i < 2; ++i) m2_guest_kernel_note_boundary_sel(4, 150);
        m2_guest_kernel_note_boundary_sel(1, 406);
        m2_kernel_lock_diag_dump_pairs();
        check_text(c, testing::internal::GetCapturedStderr(),
                   "[kernel-lock] selector-pairs total=6\n"
                   "[kernel-lock] pair[0] folio=1 ordinal=150 count=3\n"
                   "[kernel-lock] pair[1] folio=4 ordinal=150 count=2\n"
                   "[kernel-lock] pair[2] folio=1 ordinal=406 count=1\n",
                   __LINE__);
        // A dump names the 16 busiest pairs only.
        testing::internal::CaptureStderr();
        std::string want = "[kernel-lock] selector-pairs total=153\n";
        for (uint32_t ordinal = 1; ordinal <= 17; ++ordinal)
            for (uint32_t i = 0; i < ordinal; ++i) m2_guest_kernel_note_boundary_sel(2, ordinal);
        for (uint32_t rank = 0; rank < 16; ++rank)
            want += "[kernel-lock] pair[" + std::to_string(rank) + "] folio=2 ordinal=" + std::to_string(17 - rank) +
                    " count=" + std::to_string(17 - rank) + "\n";
        m2_kernel_lock_diag_dump_pairs();
        check_text(c, testing::internal::GetCapturedStderr(), want, __LINE__);
    });
}

// With the census off nothing is counted and a dump prints nothing.
TEST(SelectorTraces, KernelLockPairCensusOffDumpsNothing) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        clear_trace_switches();
        CHECK_THAT(c, m2_kernel_lock_diag_enabled() == 0);
        testing::internal::CaptureStderr();
        m2_guest_kernel_note_boundary_sel(1, 150);
        m2_kernel_lock_diag_dump_pairs();
        check_text(c, testing::internal::GetCapturedStderr(), "", __LINE__);
    });
}

// memset and memmove calls that touch the light record [0x93ab00, 0x93ab40)
// (memmove by either range) print the record's words before and after.
TEST(SelectorTraces, LightRecordWatchAroundMemoryCalls) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        clear_trace_switches();
        setenv("M2_LIGHT_MEMORY_TRACE", "1", 1);
        TestGuest guest;
        PPCContext* ctx = guest.ctx();
        M2KernelHandler table[M2_KERNEL_HANDLER_SLOTS] = {};
        table[6] = as_handler(&fake_memset);
        table[7] = as_handler(&fake_memmove);
        m2_kernel_dispatch_set_global(table);
        guest.poke32(0x93ab18, 0x1800aa);
        guest.poke32(0x93ab24, 0x2400cc);
        const struct {
            uint32_t ordinal, dst, src, len;
            const char* line;
        } rows[] = {
            {33, 0x93aafc, 0, 4, nullptr},  // ends where the record begins
            {33, 0x93ab3f, 0, 1,
             "[recomp] light-memory memset pc=0x1000 dst=0x93ab3f src=0 len=0x1 field18=0x1800aa->0x1800aa "
             "field24=0x2400cc->0x2400cc\n"},
            {33, 0x93ab40, 0, 4, nullptr},
            {33, 0x93ab18, 0x11, 4,
             "[recomp] light-memory memset pc=0x1000 dst=0x93ab18 src=0x11 len=0x4 field18=0x1800aa->0x11111111 "
             "field24=0x2400cc->0x2400cc\n"
             "[recomp] light-object-change folio=1 ord=33 pc=0x1000 field18=0x1800aa->0x11111111 "
             "field24=0x2400cc->0x2400cc\n"},
            {33, 0x93ab00, 0x22, 0, nullptr},
            {31, 0x500000, 0x93ab20, 8,
             "[recomp] light-memory memmove pc=0x1000 dst=0x500000 src=0x93ab20 len=0x8 "
             "field18=0x11111111->0x11111111 field24=0x2400cc->0x2400cc\n"},
            {31, 0x500100, 0x93ab40, 8, nullptr},
        };
        for (const auto& r : rows) {
            ctx->r[3] = r.dst;
            ctx->r[4] = r.src;
            ctx->r[5] = r.len;
            testing::internal::CaptureStderr();
            recomp_call_selector(ctx, 1, r.ordinal, 0x1000);
            const std::string err = testing::internal::GetCapturedStderr();
            check_text(c, err, r.line ? r.line : "", __LINE__);
        }
        CHECK_THAT(c, guest.peek32(0x500004) == 0x2400ccu);  // the move was made
        m2_kernel_dispatch_set_global(nullptr);
    });
}

// Audio folio calls print a numbered line with the game's state words and
// frame, 256 of them.
TEST(SelectorTraces, AudioTriggerLinesNumberedToTheirCap) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        clear_trace_switches();
        setenv("M2_AUDIO_TRIGGER", "1", 1);
        TestGuest guest;
        PPCContext* ctx = guest.ctx();
        guest.poke32(0x1877d8, 2);
        guest.poke32(0x1877dc, 6);
        guest.poke32(M2_FRAME_MAILBOX, 9);
        m2_guest_frame_number_reload(ctx);
        std::string err;
        for (int i = 0; i < 257; ++i) {
            ctx->r[3] = 0x33;
            ctx->r[4] = 0x44;
            testing::internal::CaptureStderr();
            recomp_call_selector(ctx, 6, 300, 0x1000);  // an ordinal the audio folio does not serve
            const std::string line = testing::internal::GetCapturedStderr();
            if (i == 0 || i == 255)
                check_text(c, line,
                           "[audio-trigger] n=" + std::to_string(i + 1) +
                               " ord=300 pc=0x1000 r3=0x33 r4=0x44 state=(2,6) frame=9\n",
                           __LINE__);
            if (i == 256) CHECK_THAT(c, line.empty());
            CHECK_THAT(c, ctx->r[3] == 0u);
        }
    });
}

// Every slot of the kernel's handler table but the one no ordinal reaches
// is reached by exactly one kernel ordinal.
TEST(KernelDispatchTable, EverySlotButOneHasExactlyOneOrdinal) {
    std::vector<int> reached(M2_KERNEL_HANDLER_SLOTS, 0);
    for (uint32_t ordinal = 0; ordinal < 4096; ++ordinal) {
        const int32_t slot = tessel::kernel_ordinal_slot(ordinal);
        if (slot < 0) continue;
        ASSERT_LT(slot, static_cast<int32_t>(M2_KERNEL_HANDLER_SLOTS)) << ordinal;
        ++reached[static_cast<size_t>(slot)];
    }
    for (uint32_t slot = 0; slot < M2_KERNEL_HANDLER_SLOTS; ++slot)
        EXPECT_EQ(reached[slot], slot == GK_SLOT_CHECK_ITEM ? 0 : 1) << "slot " << slot;
}
