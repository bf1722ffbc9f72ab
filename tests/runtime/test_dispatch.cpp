#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/gate_stop.h"
#include "runtime/guest_dispatch.h"
#include "runtime/translated.h"
#include "support/guest_testbed.h"
#include "support/hang_wait.h"
#include "support/isolated_scenario.h"

using tessel::kModuleBoot;
using tessel::kModuleGame;
using tessel::kModuleCount;
using tessel::kModuleShooter;
using tessel::NamedRow;
using tessel::TranslatedRows;
using tessel::testbed::GuestProgram;
using tessel::testbed::TestGuest;

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Fake guest functions: each leaves its mark in r3.
uint64_t fn_first(PPCContext* c) { c->r[3] = 0x1111; return 0; }
uint64_t fn_main(PPCContext* c) { c->r[3] = 0x2222; return 0; }
uint64_t fn_shooter(PPCContext* c) { c->r[3] = 0x3333; return 0; }
uint64_t fn_boot(PPCContext* c) { c->r[3] = 0x4444; return 0; }

// The game's layout in miniature, plus the shooter and the boot program.
struct ThreeImages {
    GuestProgram prog;
    ThreeImages() {
        prog.add_text(kModuleGame, 0x100000, 0x7606c);
        prog.add_text(kModuleShooter, 0x2c0000, 0x123e8);
        prog.add_text(kModuleBoot, 0x2e0000, 0x6b8);
        prog.add_function(kModuleGame, 0x11ef6c, fn_main);  // registered out of order
        prog.add_function(kModuleGame, 0x100000, fn_first);
        prog.add_function(kModuleShooter, 0x2c02a0, fn_shooter);
        prog.add_function(kModuleBoot, 0x2e0000, fn_boot);
    }
};

}  // namespace

// Module slots run from the game to the boot program; a slot past the last
// is refused by every registration and reads as empty.
TEST(Dispatch, SlotsPastTheLastAreRefusedAndReadEmpty) {
    const DispatchEntry row{0x7F0000, fn_first};
    EXPECT_FALSE(tessel::register_guest_image(tessel::kModuleCount, nullptr));
    EXPECT_EQ(tessel::registered_guest_image(tessel::kModuleCount), nullptr);
    EXPECT_EQ(tessel::register_dispatch_rows(tessel::kModuleCount, &row, 1), 0u);
    const tessel::DispatchView none = tessel::dispatch_view(tessel::kModuleCount);
    EXPECT_EQ(none.rows, nullptr);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.text_base, 0u);
    EXPECT_EQ(none.text_size, 0u);
    const GuestImageDescriptor* before = tessel::registered_guest_image(kModuleBoot);
    EXPECT_TRUE(tessel::register_guest_image(kModuleBoot, before)) << "the boot program's slot is the last";
}

TEST(Dispatch, LookupByAddressAndTextOffset) {
    ThreeImages img;
    EXPECT_EQ(recomp_lookup(0x100000), &fn_first);
    EXPECT_EQ(recomp_lookup(0x11ef6c), &fn_main);
    EXPECT_EQ(recomp_lookup(0x1ef6c), &fn_main);        // offset into the game's text
    EXPECT_EQ(recomp_lookup(0), nullptr);               // 0 is never an offset
    EXPECT_EQ(recomp_lookup(0x11ef70), nullptr);        // inside a function: no nearest match
    EXPECT_EQ(recomp_lookup(0x11ef68), nullptr);        // just before it
    EXPECT_EQ(recomp_lookup_blastfield(0x2a0), &fn_shooter);
    EXPECT_EQ(recomp_lookup_zuruzuzo(0x2e0000), &fn_boot);
    EXPECT_EQ(recomp_lookup(0x2c02a0), nullptr);        // another image's function
}

// Only an address below the text base is read as an offset into the text:
// the base itself, with no function there, names nothing, even when the
// base read as an offset would land on a function.
TEST(Dispatch, AnOffsetEndsBelowTheTextBase) {
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x1000, 0x2000);
    prog.add_function(kModuleGame, 0x1ffc, fn_first);
    prog.add_function(kModuleGame, 0x2000, fn_main);
    EXPECT_EQ(recomp_lookup(0xffc), &fn_first);  // the last offset below the base
    EXPECT_EQ(recomp_lookup(0x1000), nullptr);
    EXPECT_EQ(recomp_lookup(0x2000), &fn_main);
}

TEST(Dispatch, NullRowsAndDuplicatesCountAsAbsentOrRefused) {
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_function(kModuleGame, 0x100010, nullptr);
    EXPECT_EQ(recomp_lookup(0x100010), nullptr);
    testing::internal::CaptureStderr();
    prog.add_function(kModuleGame, 0x100010, fn_main);  // first registration wins
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("duplicate dispatch row 0x100010"), std::string::npos);
    EXPECT_EQ(gk_resolve_entry(0x100010, 0, nullptr), nullptr);
}

TEST(Dispatch, ResolverPrefersOwningTextThenPreferredSlot) {
    ThreeImages img;
    struct Row {
        uint32_t addr, preferred;
        RecompFn fn;
        uint32_t slot;
    } rows[] = {
        {0x2c02a0, 0, fn_shooter, kModuleShooter},  // absolute: answered by its own text
        {0x2e0000, 1, fn_boot, kModuleBoot},
        {0x1ef6c, 1, fn_main, kModuleGame},         // offset: shooter tried first, game answers
        {0x2a0, 0, fn_shooter, kModuleShooter},     // offset only the shooter holds
        {0x2a0, 3, fn_shooter, kModuleShooter},     // slot 3 and above act like 0
        {0x2a0, 7, fn_shooter, kModuleShooter},
    };
    for (const Row& r : rows) {
        uint32_t slot = 99;
        EXPECT_EQ(gk_resolve_entry(r.addr, r.preferred, &slot), r.fn) << std::hex << r.addr;
        EXPECT_EQ(slot, r.slot) << std::hex << r.addr;
    }
    EXPECT_EQ(gk_resolve_entry(0, 0, nullptr), nullptr);
}

TEST(Dispatch, OffsetTriedFirstInPreferredModule) {
    // The same offset names a function in both the game and the shooter.
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_text(kModuleShooter, 0x2c0000, 0x1000);
    prog.add_function(kModuleGame, 0x100100, fn_main);
    prog.add_function(kModuleShooter, 0x2c0100, fn_shooter);
    uint32_t slot = 99;
    EXPECT_EQ(gk_resolve_entry(0x100, 1, &slot), &fn_shooter);
    EXPECT_EQ(slot, kModuleShooter);
    EXPECT_EQ(gk_resolve_entry(0x100, 0, &slot), &fn_main);
    EXPECT_EQ(slot, kModuleGame);
    EXPECT_EQ(gk_resolve_entry(0x100, 2, &slot), &fn_main);  // boot, then game
    EXPECT_EQ(gk_resolve_entry(0x100, 3, &slot), &fn_main);  // past the last slot: game first
    EXPECT_EQ(slot, kModuleGame);
    // An offset the game lacks: past the last slot the shooter comes next,
    // before the boot program.
    prog.add_text(kModuleBoot, 0x2e0000, 0x1000);
    prog.add_function(kModuleBoot, 0x2e0200, fn_boot);
    prog.add_function(kModuleShooter, 0x2c0200, fn_shooter);
    for (const uint32_t preferred : {3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(gk_resolve_entry(0x200, preferred, &slot), &fn_shooter) << preferred;
        EXPECT_EQ(slot, kModuleShooter) << preferred;
    }
}

// Address 0 is a null pointer, never a call target, even where a text
// begins at 0 with a function there.
TEST(Dispatch, AddressZeroResolvesToNothing) {
    GuestProgram prog;
    prog.add_text(kModuleGame, 0, 0x1000);
    prog.add_function(kModuleGame, 0, fn_first);
    uint32_t slot = 99;
    EXPECT_EQ(gk_resolve_entry(0, kModuleGame, &slot), nullptr);
    EXPECT_EQ(slot, 99u);
}

TEST(Dispatch, FirstAddressOfATextIsAbsolute) {
    // The shooter's text is large enough that the game's text base, read as
    // an offset, names a shooter function: the absolute reading must win.
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_text(kModuleShooter, 0x200000, 0x200000);
    prog.add_function(kModuleGame, 0x100000, fn_first);
    prog.add_function(kModuleShooter, 0x300000, fn_shooter);
    uint32_t slot = 99;
    EXPECT_EQ(gk_resolve_entry(0x100000, kModuleShooter, &slot), &fn_first);
    EXPECT_EQ(slot, kModuleGame);
    // The game's table also names an address in the shooter's text, not its
    // own: the shooter, whose text holds it, answers even for the game.
    prog.add_function(kModuleGame, 0x300000, fn_main);
    EXPECT_EQ(gk_resolve_entry(0x300000, kModuleGame, &slot), &fn_shooter);
    EXPECT_EQ(slot, kModuleShooter);
}

TEST(Dispatch, IndirectCallRunsOrFailsClosed) {
    ThreeImages img;
    TestGuest g;
    PPCContext* c = g.ctx();
    c->ctr = 0x11ef6c;
    testing::internal::CaptureStderr();
    RECOMP_INDIRECT(c);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->r[3], 0x2222u);

    // Misses: r3 = 0, logged at most 20 times in all, then one closing line.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 25; ++i) {
        c->r[3] = 77;
        c->pc = 0x1234;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(c, 0x11ef70), 0u);  // mid-function address: returns as a plain return
        EXPECT_EQ(c->r[3], 0u);
    }
    RECOMP_INDIRECT_FROM(c, 0);
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = count_of(err, "[recomp] unresolved guest dispatch");
    EXPECT_LE(lines, 20u);
    if (lines > 0) {
        EXPECT_NE(err.find("[recomp] unresolved guest dispatch pc=00001234 lr=00000000 ctr=0011ef70 (no handler) "
                           "-> failed closed"),
                  std::string::npos);
        EXPECT_EQ(count_of(err, "[recomp] (further indirect misses suppressed)"), 1u);
    }
    testing::internal::CaptureStderr();
    RECOMP_INDIRECT_FROM(c, 0x11ef70);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- The lookup cache -----------------------------------------------------------

namespace {

// 2,048 game functions 8 bytes apart (far more than the per-thread cache
// holds, so entries evict one another), each one of the four fakes in turn;
// the word between two functions is a miss.
constexpr uint32_t kManyBase = 0x100000, kManyCount = 2048;
const RecompFn kFakes[4] = {fn_first, fn_main, fn_shooter, fn_boot};

struct ManyFunctions {
    GuestProgram prog;
    ManyFunctions() {
        prog.add_text(kModuleGame, kManyBase, 0x7606c);
        for (uint32_t i = 0; i < kManyCount; ++i) prog.add_function(kModuleGame, kManyBase + 8 * i, kFakes[i % 4]);
    }
};

// Every function by address and by text offset, and every word between
// them, answered as the table holds them; returns the number of wrong answers.
uint32_t wrong_answers() {
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < kManyCount; ++i) {
        const uint32_t a = kManyBase + 8 * i;
        wrong += recomp_lookup(a) != kFakes[i % 4];
        wrong += recomp_lookup(a + 4) != nullptr;
        wrong += i != 0 && recomp_lookup(a - kManyBase) != kFakes[i % 4];
        wrong += recomp_lookup_blastfield(a) != nullptr;  // same address, other slot
    }
    return wrong;
}

}  // namespace

TEST(Dispatch, RepeatedLookupsAnswerAsTheTable) {
    ManyFunctions img;
    // The first pass fills the cache, the later ones answer from it (or
    // after an eviction), hits and misses alike.
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(wrong_answers(), 0u) << "pass " << pass;
}

TEST(Dispatch, RepeatedLookupsFollowRegistration) {
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_function(kModuleGame, 0x100100, fn_main);
    EXPECT_EQ(recomp_lookup(0x100200), nullptr);  // a miss, remembered
    EXPECT_EQ(recomp_lookup(0x100), &fn_main);
    prog.add_function(kModuleGame, 0x100200, fn_boot);
    EXPECT_EQ(recomp_lookup(0x100200), &fn_boot);  // the miss forgotten
    // The text moved: the offset now names another address, whatever its
    // lookup gave before the move.
    EXPECT_EQ(recomp_lookup(0x100), &fn_main);
    prog.add_text(kModuleGame, 0x100100, 0x1000);
    EXPECT_EQ(recomp_lookup(0x100), &fn_boot);
    // A fresh table with another function at the same address.
    tessel::reset_guest_registry();
    const tessel::DispatchView empty = tessel::dispatch_view(kModuleGame);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.text_base, 0u) << "no image: no text";
    EXPECT_EQ(empty.text_size, 0u);
    EXPECT_EQ(recomp_lookup(0x100), nullptr) << "the answer remembered before the reset is forgotten";
    EXPECT_EQ(recomp_lookup(0x100100), nullptr);
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_function(kModuleGame, 0x100100, fn_shooter);
    EXPECT_EQ(recomp_lookup(0x100100), &fn_shooter);
    EXPECT_EQ(recomp_lookup(0x100), &fn_shooter);
}

TEST(Dispatch, LookupsFromSeveralThreadsAnswerAlike) {
    ManyFunctions img;
    EXPECT_EQ(wrong_answers(), 0u);
    std::packaged_task<uint32_t()> task([] { return wrong_answers() + wrong_answers(); });
    std::future<uint32_t> done = task.get_future();
    std::thread other(std::move(task));
    const uint32_t mine = wrong_answers();
    const bool finished = done.wait_for(std::chrono::milliseconds(tessel::testbed::kHangBoundMs)) == std::future_status::ready;
    if (finished)
        other.join();
    else
        other.detach();
    ASSERT_TRUE(finished);
    EXPECT_EQ(done.get(), 0u);
    EXPECT_EQ(mine, 0u);
}

// ---- Tail calls --------------------------------------------------------------

namespace {

constexpr uint32_t kChainLength = 10000;
uintptr_t g_lowest_sp = UINTPTR_MAX;
uintptr_t g_highest_sp = 0;

void note_stack() {
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    g_lowest_sp = std::min(g_lowest_sp, sp);
    g_highest_sp = std::max(g_highest_sp, sp);
}

// Two functions that tail-call each other until r20 reaches the chain length.
uint64_t chain_even(PPCContext* c);
uint64_t chain_odd(PPCContext* c) {
    note_stack();
    if (++c->r[20] < kChainLength) recomp_tail_call(c, 0x100020);
    return 0;
}
uint64_t chain_even(PPCContext* c) {
    note_stack();
    if (++c->r[20] < kChainLength) recomp_tail_call(c, 0x100030);
    return 0;
}

}  // namespace

TEST(Dispatch, LongTailChainRunsInConstantStack) {
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_function(kModuleGame, 0x100020, chain_even);
    prog.add_function(kModuleGame, 0x100030, chain_odd);
    TestGuest g;
    PPCContext* c = g.ctx();
    g_lowest_sp = UINTPTR_MAX;
    g_highest_sp = 0;
    // Enter as a plain call, as a translated caller would.
    chain_even(c);
    uint32_t after = c->r[20];  // the caller continues once the chain ends
    EXPECT_EQ(after, kChainLength);
    EXPECT_EQ(g_recomp_tail_frame, nullptr);
    // Every link ran near the same stack depth: a few hundred bytes apart, a
    // little more where AddressSanitizer pads the frames; a chain that grew
    // even a word per link would span 40 KB.
    EXPECT_LT(g_highest_sp - g_lowest_sp, 4096u);
}

namespace {

PPCContext* g_other_ctx = nullptr;
uint64_t leaf_mark(PPCContext* c) { c->r[4] += 1; return 0; }
// Runs a tail call on another context while a trampoline of the first is
// active: it gets its own trampoline and control comes back here.
uint64_t calls_other_context(PPCContext* c) {
    recomp_tail_call(g_other_ctx, 0x100050);
    c->r[5] = 0xbeef;  // still running: the other context's chain returned here
    return 0;
}
uint64_t tail_to_other(PPCContext* c) {
    recomp_tail_call(c, 0x100060);
    return 0;
}

}  // namespace

TEST(Dispatch, TrampolinesOfDifferentContextsNeverMatch) {
    GuestProgram prog;
    prog.add_text(kModuleGame, 0x100000, 0x1000);
    prog.add_function(kModuleGame, 0x100050, leaf_mark);
    prog.add_function(kModuleGame, 0x100060, calls_other_context);
    TestGuest g;
    PPCContext other = g.make_context(0x190000);
    g_other_ctx = &other;
    tail_to_other(g.ctx());
    EXPECT_EQ(g.ctx()->r[5], 0xbeefu);
    EXPECT_EQ(other.r[4], 1u);
    EXPECT_EQ(g.ctx()->r[4], 0u);
    EXPECT_EQ(g_recomp_tail_frame, nullptr);
}

namespace {
std::vector<uint32_t> g_traced;
}  // namespace

// Each indirect dispatch reports its target to the trace, resolved or not,
// and a miss is also an unknown behaviour at the caller.
TEST(Dispatch, IndirectDispatchReportsItsTargetToTheTrace) {
    ThreeImages img;
    TestGuest g;
    PPCContext* c = g.ctx();
    g_traced.clear();
    tessel::diag::TraceHooks t;
    t.indirect_target = [](uint32_t ctr, uint32_t target, uint32_t pc, bool resolved) {
        g_traced.insert(g_traced.end(), {ctr, target, pc, resolved ? 1u : 0u});
    };
    t.unknown_behavior = [](const char* text, uint32_t pc) {
        g_traced.insert(g_traced.end(), {std::string(text) == "unresolved indirect" ? 6u : 0u, pc});
    };
    tessel::diag::install_trace(t);
    testing::internal::CaptureStderr();
    c->lr = 0x100050;
    RECOMP_INDIRECT_FROM(c, 0x11ef6c);
    c->lr = 0x100060;
    RECOMP_INDIRECT_FROM(c, 0x11ef70);
    testing::internal::GetCapturedStderr();
    tessel::diagnostics::install_hooks();
    EXPECT_EQ(g_traced, (std::vector<uint32_t>{0x11ef6c, 0x11ef6c, 0x100050, 1, 0x11ef70, 0x11ef70, 0x100060, 0,
                                               6, 0x100060}));
}

// The hit and miss lines, counted from a fresh process: 20 of each, the
// misses closed by one notice after the 20th.
TEST(Dispatch, IndirectLinesCapAtTwenty) {
    RUN_ISOLATED([](boot_test::Checks& ch) {
        ThreeImages img;
        TestGuest g;
        PPCContext* c = g.ctx();
        c->lr = 0x100050;
        c->pc = 0x100040;
        char hit[120];
        std::snprintf(hit, sizeof hit, "[recomp] indirect dispatch ctr=0x11ef6c -> %p (lr=0x100050)\n",
                      reinterpret_cast<void*>(fn_main));
        const std::string miss = "[recomp] unresolved guest dispatch pc=00100040 lr=00100050 ctr=0011ef70 (no handler) "
                                 "-> failed closed\n";
        const std::string notice = "[recomp] (further indirect misses suppressed)\n";
        std::string hits, misses;
        for (int i = 0; i < 21; ++i) {
            testing::internal::CaptureStderr();
            RECOMP_INDIRECT_FROM(c, 0x11ef6c);
            hits += testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
            RECOMP_INDIRECT_FROM(c, 0x11ef70);
            const std::string err = testing::internal::GetCapturedStderr();
            misses += err;
            CHECK_THAT(ch, err == (i < 19 ? miss : i == 19 ? miss + notice : ""));
        }
        CHECK_THAT(ch, count_of(hits, hit) == 20u);
        CHECK_THAT(ch, hits.size() == 20 * std::strlen(hit));
        CHECK_THAT(ch, count_of(misses, notice) == 1u);
    });
}

// A call from a site off the word still runs its callee (the return address
// is the site + 4 as always) and is counted and reported; sixteen such lines
// are printed, then one closing line. A word-aligned site is neither counted
// nor reported. Frames that are not whole doublewords count the same way.
// (Every test program fails when a count is left over.)
TEST(Dispatch, CallsFromUnalignedSitesAndUnalignedFramesAreCountedAndReported) {
    RUN_ISOLATED([](boot_test::Checks& ch) {
        ThreeImages img;
        TestGuest g;
        PPCContext* c = g.ctx();
        testing::internal::CaptureStderr();
        CHECK_THAT(ch, tessel::guest_call_with(kModuleGame, c, 0x11ef6c, 0x100040, {}) == 0x2222u);
        CHECK_THAT(ch, c->lr == 0x100044u);
        CHECK_THAT(ch, testing::internal::GetCapturedStderr().empty());
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 0u);

        std::string err;
        for (uint32_t i = 0; i < 17; ++i) {
            testing::internal::CaptureStderr();
            c->r[3] = 0;
            CHECK_THAT(ch, tessel::guest_call_with(kModuleGame, c, 0x11ef6c, 0x100041 + 4 * i, {}) == 0x2222u);
            err += testing::internal::GetCapturedStderr();
        }
        CHECK_THAT(ch, c->lr == 0x100041u + 4 * 16 + 4);
        CHECK_THAT(ch, err.find("[runtime] call to 0x11ef6c from unaligned site 0x100041\n") == 0);
        CHECK_THAT(ch, count_of(err, "[runtime] call to 0x11ef6c from unaligned site") == 16u);
        CHECK_THAT(ch, err.find("0x10007d\n") != std::string::npos);    // the 16th
        CHECK_THAT(ch, err.find("0x100081\n") == std::string::npos);    // the 17th, suppressed
        CHECK_THAT(ch, count_of(err, "[runtime] (further unaligned call sites and frames suppressed)\n") == 1u);
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 17u);
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 0u);

        // A selector call from an unaligned site counts too, and keeps its pc.
        testing::internal::CaptureStderr();
        tessel::selector_call(c, 99, 3, 0x100102);
        testing::internal::GetCapturedStderr();
        CHECK_THAT(ch, c->pc == 0x100102u);
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 1u);
        testing::internal::CaptureStderr();
        tessel::selector_call(c, 99, 3, 0x100104);
        testing::internal::GetCapturedStderr();
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 0u);

        // Frames: a whole number of doublewords passes, any other size is
        // counted on the way in and on the way out, and still moves r1.
        c->r[1] = 0x7f000;
        tessel::frame_enter(c, 24);
        tessel::frame_leave(c, 24);
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 0u);
        tessel::frame_enter(c, 20);
        CHECK_THAT(ch, c->r[1] == 0x7f000u - 20);
        tessel::frame_leave(c, 20);
        CHECK_THAT(ch, c->r[1] == 0x7f000u);
        CHECK_THAT(ch, tessel::take_unaligned_guest_reports() == 2u);
    });
}

TEST(Dispatch, TailCallToUnknownTargetFailsClosed) {
    GuestProgram prog;
    TestGuest g;
    g.ctx()->r[3] = 9;
    testing::internal::CaptureStderr();
    recomp_tail_call(g.ctx(), 0x123456);
    recomp_tail_call(nullptr, 0x123456);  // does nothing
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.ctx()->r[3], 0u);
    EXPECT_EQ(g_recomp_tail_frame, nullptr);
}

TEST(Dispatch, ResumeIsConsumedOnceByItsOwnFunction) {
    TestGuest g;
    PPCContext* c = g.ctx();
    PPCContext other = g.make_context(0x190000);
    c->pc = 0x4a2c8;
    m2_guest_resume_begin(c, 0x4a000);
    EXPECT_EQ(m2_guest_resume_target(c, 0x4b000), 0u);      // another function: stays armed
    EXPECT_EQ(m2_guest_resume_target(&other, 0x4a000), 0u);  // another context
    EXPECT_EQ(m2_guest_resume_target(nullptr, 0x4a000), 0u);
    EXPECT_EQ(m2_guest_resume_target(c, 0x4a000), 0x4a2c8u);
    EXPECT_EQ(m2_guest_resume_target(c, 0x4a000), 0u);      // consumed
}

namespace {
int run_marker(PPCContext* c, GkGuestCall*) { c->r[6] = 42; return 7; }
}  // namespace

TEST(Dispatch, UnsupportedReportsAndGuestCallRuns) {
    TestGuest g;
    testing::internal::CaptureStderr();
    RECOMP_UNSUPPORTED(g.ctx(), 0x1234, "mtmsr r3");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[recomp] UNSUPPORTED pc=00001234 mtmsr r3\n");
    GkGuestCall call{run_marker};
    EXPECT_EQ(gk_guest_call_run(g.ctx(), &call), 0);
    EXPECT_EQ(g.ctx()->r[6], 42u);
}

// ---- translated units and the guest stop request -------------------------------

namespace {

uint64_t fn_unit_a(PPCContext* c) { c->r[3] = 0xA; return 0; }
uint64_t fn_unit_b(PPCContext* c) { c->r[3] = 0xB; return 0; }

// Addresses past every real program's text, so no compiled-in row shares them.
constexpr uint32_t kRowA = 0x7F0000, kRowB = 0x7F0040, kRowOut = 0x7F0080;
const NamedRow kUnitRows[] = {{"fn_unit_a", kRowA, fn_unit_a}, {"fn_unit_b", kRowB, fn_unit_b}};
const NamedRow kOutRows[] = {{"fn_unit_a", kRowOut, fn_unit_a}};
// A unit of the boot program's slot, and one naming a slot past the last,
// which links into no list.
const TranslatedRows kUnit(kModuleBoot, kUnitRows, 2);
const TranslatedRows kOutOfRange(kModuleCount, kOutRows, 1);

}  // namespace

// register_all adds every row of the slot's linked units once: the count it
// returns is the rows added, a second call adds none, and a slot past the
// last has no rows at all.
TEST(TranslatedRowsTest, RegisterAllAddsEachLinkedRowOfTheSlotOnce) {
    tessel::testbed::GuestProgram prog;
    prog.add_text(kModuleBoot, 0x2e0000, 0x1000);
    size_t rows = 0, mine = 0, out = 0;
    TranslatedRows::for_each(kModuleBoot, [&](const NamedRow& r) {
        ++rows;
        if (r.guest_addr == kRowA || r.guest_addr == kRowB) ++mine;
        if (r.guest_addr == kRowOut) ++out;
    });
    EXPECT_EQ(mine, 2u);
    EXPECT_EQ(out, 0u);
    size_t past = 0;
    TranslatedRows::for_each(kModuleCount, [&](const NamedRow&) { ++past; });
    EXPECT_EQ(past, 0u);
    EXPECT_EQ(TranslatedRows::register_all(kModuleCount), 0u);

    EXPECT_EQ(TranslatedRows::register_all(kModuleBoot), rows);
    EXPECT_EQ(tessel::dispatch_lookup(kModuleBoot, kRowA), &fn_unit_a);
    EXPECT_EQ(tessel::dispatch_lookup(kModuleBoot, kRowB), &fn_unit_b);
    EXPECT_EQ(tessel::dispatch_lookup(kModuleBoot, kRowOut), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TranslatedRows::register_all(kModuleBoot), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("duplicate dispatch row 0x7f0000 in module 2 ignored"), std::string::npos) << err;
}

// A guest stop request prints its reason once, stays until cleared, and a
// request after the clear prints again.
TEST(GateStop, FirstRequestPrintsItsReasonAndHoldsUntilCleared) {
    tessel::clear_gate_stop();
    EXPECT_FALSE(tessel::gate_stop_requested());
    testing::internal::CaptureStdout();
    tessel::request_gate_stop("the race cannot start");
    tessel::request_gate_stop("a second reason");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[guest] the race cannot start\n");
    EXPECT_TRUE(tessel::gate_stop_requested());
    tessel::clear_gate_stop();
    EXPECT_FALSE(tessel::gate_stop_requested());
    testing::internal::CaptureStdout();
    tessel::request_gate_stop(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[guest] stop requested\n");
    EXPECT_TRUE(tessel::gate_stop_requested());
    tessel::clear_gate_stop();
}
