// Memory, strings, random numbers, assertions and the fatal-error exits.
#include <gtest/gtest.h>

#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "game/game.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {
constexpr uint32_t kMallocDebug = 0x1757d4, kFreeDebug = 0x174bf4, kFree = 0x174bd0, kMemcmp = 0x175800,
                   kStrchr = 0x175a0c, kRand = 0x175848, kSrand = 0x1758cc, kAssert = 0x1740d0;
constexpr uint32_t kPunt = 0x14aaac, kSignalError = 0x14ab5c, kMakeSafeExit = 0x10c290;
// The table's 55 words run right up to the first index: 0x181198 + 55 * 4 = 0x181274. A write one
// word past the table would therefore land on kI.
constexpr uint32_t kT = 0x181198, kI = 0x181274, kJ = 0x181278;

uint32_t call(TranslatedBed& bed, uint32_t fn, std::vector<uint32_t> args) {
    for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
    const RunResult r = bed.run(fn);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    return bed.ctx()->r[3];
}
}  // namespace

TEST(ClibRuntime, MemcmpAndStrchr) {
    TranslatedBed bed;
    // 0x80 against 0x7F tells unsigned from signed bytes: unsigned, 128 is above 127 and the
    // result is 1, while signed, -128 would be below and the sign would flip.
    bed.guest().poke8(0x500000, 0x80);
    bed.guest().poke8(0x500010, 0x7F);
    EXPECT_EQ(call(bed, kMemcmp, {0x500000, 0x500010, 1}), 1u);
    EXPECT_EQ(call(bed, kMemcmp, {0x500010, 0x500000, 1}), 0xFFFFFFFFu);
    bed.guest().poke_string(0x500020, "abcd");
    bed.guest().poke_string(0x500030, "abce");
    // Three bytes stop before the strings differ. The fourth compares 'd' (0x64) with 'e' (0x65),
    // hence -1.
    EXPECT_EQ(call(bed, kMemcmp, {0x500020, 0x500030, 3}), 0u);
    EXPECT_EQ(call(bed, kMemcmp, {0x500020, 0x500030, 4}), 0xFFFFFFFFu);
    // n = 0 reads nothing, not even past the end of guest memory.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(bed, kMemcmp, {0xFFFFFFF0u, 0xFFFFFFF8u, 0}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    bed.guest().poke_string(0x500040, "abc");
    // The terminator counts as part of the string, so a search for 0 finds it at 0x500040 + 3.
    EXPECT_EQ(call(bed, kStrchr, {0x500040, 0}), 0x500043u);
    // Only the low byte of the character counts: 0x162 becomes 0x62, which is 'b', at index 1.
    EXPECT_EQ(call(bed, kStrchr, {0x500040, 0x162}), 0x500041u);
    EXPECT_EQ(call(bed, kStrchr, {0x500040, 'z'}), 0u);
    // The search ends at the terminator: a match just past it is not found.
    bed.guest().poke_string(0x500044, "z");
    bed.guest().poke8(0x500045, 1);
    EXPECT_EQ(call(bed, kStrchr, {0x500040, 'z'}), 0u);
    // Memory from 0x500040 now reads a, b, c, 0, z, 1. Starting at the z itself finds it, which
    // shows that the 0 just above came from the terminator and not from a missing character.
    EXPECT_EQ(call(bed, kStrchr, {0x500044, 'z'}), 0x500044u);
}

TEST(ClibRuntime, SrandAndRand) {
    TranslatedBed bed;
    call(bed, kSrand, {0});
    EXPECT_EQ(bed.guest().peek32(kT), 0u);
    // Seed 0 makes the first word 0. The next state is 69069 * 0 + 0x66D619E1, and the stored word
    // adds that state's upper half, 0x66D6.
    EXPECT_EQ(bed.guest().peek32(kT + 4), 0x66D619E1u + 0x66D6u);
    EXPECT_EQ(bed.guest().peek32(kI), 23u);
    EXPECT_EQ(bed.guest().peek32(kJ), 54u);
    // A seed other than zero: every word of the table from the generator's steps.
    call(bed, kSrand, {0x12345678u});
    uint32_t x = 0x12345678u;
    // x is the raw generator state, stepped modulo 2^32. The table holds x + (x >> 16), so the
    // folded word must not be fed back into the next step.
    for (uint32_t k = 0; k <= 54; ++k, x = 69069u * x + 0x66D619E1u)
        ASSERT_EQ(bed.guest().peek32(kT + 4 * k), x + (x >> 16)) << k;
    call(bed, kSrand, {0});
    // The expected sum has to be read before kRand runs, because the call overwrites word 54 with
    // it. The table keeps all 32 bits; only the returned value loses its top bit.
    const uint32_t sum = bed.guest().peek32(kT + 4 * 54) + bed.guest().peek32(kT + 4 * 23);
    EXPECT_EQ(call(bed, kRand, {}), sum & 0x7FFFFFFFu);
    EXPECT_EQ(bed.guest().peek32(kT + 4 * 54), sum);
    EXPECT_EQ(bed.guest().peek32(kI), 22u);
    EXPECT_EQ(bed.guest().peek32(kJ), 53u);
    // i at 0 wraps to 54 while j steps down.
    bed.guest().poke32(kI, 0);
    bed.guest().poke32(kJ, 31);
    call(bed, kRand, {});
    EXPECT_EQ(bed.guest().peek32(kI), 54u);
    EXPECT_EQ(bed.guest().peek32(kJ), 30u);
    // j at 0 wraps too.
    bed.guest().poke32(kI, 31);
    bed.guest().poke32(kJ, 0);
    call(bed, kRand, {});
    EXPECT_EQ(bed.guest().peek32(kI), 30u);
    EXPECT_EQ(bed.guest().peek32(kJ), 54u);
    // j at 1 steps to 0, not past it.
    bed.guest().poke32(kI, 31);
    bed.guest().poke32(kJ, 1);
    call(bed, kRand, {});
    EXPECT_EQ(bed.guest().peek32(kI), 30u);
    EXPECT_EQ(bed.guest().peek32(kJ), 0u);
    // i at 1 steps to 0 as well.
    bed.guest().poke32(kI, 1);
    bed.guest().poke32(kJ, 31);
    call(bed, kRand, {});
    EXPECT_EQ(bed.guest().peek32(kI), 0u);
    EXPECT_EQ(bed.guest().peek32(kJ), 30u);
}

TEST(ClibRuntime, DebugAllocationRoundTripsThroughTheKernelHeap) {
    TranslatedBed bed;
    bed.guest().poke_string(0x500000, "car.c");
    EXPECT_EQ(call(bed, kMallocDebug, {0, 0x500000, 12}), 0u);
    // The baseline is taken after the zero-size request, so the counts below compare against it
    // whatever else is live on the heap.
    const int32_t live = m2_guest_heap_live_blocks();
    const uint32_t block = call(bed, kMallocDebug, {100, 0x500000, 12});
    EXPECT_NE(block, 0u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), live + 1);
    const auto alloc = bed.selectors(1, 57);
    // Two entries, because the zero-size request reaches the kernel as well; alloc[1] is the
    // 100-byte one. The wrapper moves file and line from r4 and r5 to r5 and r6 to make room for
    // 0x200 in r4.
    ASSERT_EQ(alloc.size(), 2u);
    EXPECT_EQ(alloc[1].r(3), 100u);
    EXPECT_EQ(alloc[1].r(4), 0x200u);
    EXPECT_EQ(alloc[1].r(5), 0x500000u);
    EXPECT_EQ(alloc[1].r(6), 12u);
    call(bed, kFree, {block});
    EXPECT_EQ(m2_guest_heap_live_blocks(), live);
    EXPECT_EQ(bed.selectors(1, 3)[0].r(4), 0xFFFFFFFFu);

    const uint32_t second = call(bed, kMallocDebug, {40, 0x500000, 13});
    call(bed, kFreeDebug, {second, 0x500000, 14});
    EXPECT_EQ(m2_guest_heap_live_blocks(), live);
    const auto freed = bed.selectors(1, 59);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), second);
    EXPECT_EQ(freed[0].r(4), 0xFFFFFFFFu);
    EXPECT_EQ(freed[0].r(5), 0x500000u);
    EXPECT_EQ(freed[0].r(6), 14u);
}

TEST(ClibRuntime, AssertPrintsOnceAndTheCallerGoesOn) {
    TranslatedBed bed;
    bed.guest().poke_string(0x17410c, "assert %s in %s:%d\n");
    bed.guest().poke_string(0x500000, "x > 0");
    bed.guest().poke_string(0x500010, "clt.c");
    bed.fake(0x11f000, [](PPCContext* c) {
        c->r[3] = 0x500000;
        c->r[4] = 0x500010;
        c->r[5] = 62;
        game::call(c, kAssert, 0x1f010);
        c->r[10] = 7;
    });
    const RunResult r = bed.run(0x11f000);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.printed(), "assert x > 0 in clt.c:62\n");
    EXPECT_EQ(bed.ctx()->r[3], 25u);  // printf's result
    EXPECT_EQ(bed.ctx()->r[10], 7u);
}

// __start goes to main with every register as the loader left it, and
// main's result is its own.
TEST(ClibRuntime, StartEntersMainWithTheLoadersRegisters) {
    TranslatedBed bed;
    constexpr uint32_t kMain = 0x11ef6c, kStart = 0x174134;
    uint32_t main_sp = 0;
    bed.fake(kMain, [&main_sp](PPCContext* c) {
        main_sp = c->r[1];
        // Mixing r3 and r5 makes the result depend on both: 3 * 10 + 7 = 37. The same value in r3
        // after the run shows that nothing replaced main's result.
        c->r[3] = c->r[3] * 10 + c->r[5];
    });
    PPCContext* c = bed.ctx();
    c->r[3] = 3;
    c->r[4] = 0x1c0000;
    c->r[5] = 7;
    const uint32_t sp = c->r[1];
    const RunResult r = bed.run(kStart);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const auto mains = bed.calls_to(kMain);
    ASSERT_EQ(mains.size(), 1u);
    EXPECT_EQ(mains[0].r(3), 3u);
    EXPECT_EQ(mains[0].r(4), 0x1c0000u);
    EXPECT_EQ(main_sp, sp) << "no frame of its own";
    EXPECT_EQ(c->r[3], 37u);
}

// Puts the format strings where the guest code reads them and replaces the safe exit with a fake
// that does nothing, so its calls are still logged. Tests that need it to disturb registers or
// flags install their own fake over this one.
class FatalExits : public ::testing::Test {
protected:
    void SetUp() override {
        bed.guest().poke_string(0x14abb4, "FATAL: ");
        bed.guest().poke_string(0x14abc2, "signal %d/%d\n");
        bed.guest().poke_string(0x500000, "car %d has %d wheels\n");
        bed.fake(kMakeSafeExit);
    }
    TranslatedBed bed;
};

TEST_F(FatalExits, PuntUnderAnExitGuardEndsTheTaskWithStatus1) {
    PPCContext* c = bed.ctx();
    c->r[3] = 0x500000;
    c->r[4] = 3;
    c->r[5] = 5;
    const RunResult r = bed.run(kPunt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bed.printed(), "FATAL: car 3 has 5 wheels\n");
    ASSERT_EQ(bed.calls_to(kMakeSafeExit).size(), 1u);
    const auto prints = bed.selectors(1, 309);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0].r(3), 0x14abb4u);
    EXPECT_EQ(bed.selectors(1, 8).at(0).r(3), 1u);

    // The message gets the caller's r3-r9 back from the save area, whatever
    // the safe exit left there; r10 is not reloaded.
    bed.fake(kMakeSafeExit, [](PPCContext* x) {
        for (int i = 3; i <= 10; ++i) x->r[i] = 0xBAD00000u + i;
    });
    for (int i = 3; i <= 10; ++i) c->r[i] = 0x100u * i;
    // Set after the loop, which would otherwise leave 0x300 in r3 instead of the format string's
    // address.
    c->r[3] = 0x500000;
    bed.clear_log();
    bed.run(kPunt);
    const auto message = bed.selectors(1, 309);
    ASSERT_EQ(message.size(), 2u);
    EXPECT_EQ(message[1].r(3), 0x500000u);
    for (unsigned i = 4; i <= 9; ++i) EXPECT_EQ(message[1].r(i), 0x100u * i) << "r" << i;
    EXPECT_EQ(message[1].r(10), 0xBAD0000Au) << "r10 as the safe exit left it";
}

// Without an exit guard Exit comes back: punt and signal_error return 1
// with the caller's stack and link.
TEST_F(FatalExits, WithoutAGuardBothReturnOne) {
    const struct {
        uint32_t fn;
        const char* printed;
    } cases[] = {{kPunt, "FATAL: car 1 has 2 wheels\n"}, {kSignalError, "signal 1/2\n"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.printed);
        bed.clear_printed();
        // The function runs on a copy of the context through dispatch_lookup, not bed.run, so the
        // pending exit stays visible afterwards for the test to inspect.
        bed.sync();
        PPCContext c = *bed.ctx();
        c.r[3] = tc.fn == kPunt ? 0x500000 : 1;
        c.r[4] = tc.fn == kPunt ? 1 : 2;
        c.r[5] = 2;
        c.r[11] = 0x11111111;
        // In the PowerPC calling convention this condition bit tells a variadic callee that float
        // arguments were passed. It starts set, so finding it clear later proves the function
        // cleared it.
        c.cr |= kCrFloatArgs;
        // punt's frame keeps r3-r10 and nothing past them: the word after
        // its save area stays as it was (in signal_error's smaller frame it
        // is the back chain).
        const uint32_t past_save = c.r[1] - 112 + 48 + 32;
        bed.guest().poke32(past_save, 0x5AFE5AFE);
        const PPCContext before = c;
        testing::internal::CaptureStderr();
        dispatch_lookup(kModuleGame, tc.fn)(&c);
        testing::internal::GetCapturedStderr();
        int32_t status = 0;
        EXPECT_EQ(m2_guest_exit_pending(&status), 1);
        EXPECT_EQ(status, 1);
        // The pending exit outlives the call, so it is cleared here; otherwise the second case
        // could pass on the first one's exit.
        m2_guest_exit_pending_clear();
        EXPECT_EQ(c.r[3], 1u);
        EXPECT_EQ(c.r[1], before.r[1]);
        EXPECT_EQ(c.lr, before.lr);
        EXPECT_EQ(c.cr & kCrFloatArgs, 0u) << "printf is called with no float arguments";
        if (tc.fn == kPunt) {
            EXPECT_EQ(bed.guest().peek32(past_save), 0x5AFE5AFEu);
        }
        EXPECT_EQ(bed.printed(), tc.printed);
    }
}

// An exit that comes back with its own answer in r3: both still return 1,
// after an exit asked for status 1.
TEST_F(FatalExits, AnExitThatReturnsLeavesOne) {
    std::vector<uint32_t> statuses;
    // The handler's 0xBAD0 ends up in r3, so a function that merely passed the exit's result on
    // would fail. Both must load 1 again after the call.
    bed.selector(1, 8, [&statuses](PPCContext* x) {
        statuses.push_back(x->r[3]);
        return 0xBAD0u;
    });
    for (uint32_t fn : {kPunt, kSignalError}) {
        SCOPED_TRACE(fn);
        statuses.clear();
        bed.ctx()->r[3] = fn == kPunt ? 0x500000 : 1;
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(statuses, std::vector<uint32_t>{1u});
        EXPECT_EQ(bed.ctx()->r[3], 1u);
    }
    // The handler refers to the local vector, while bed outlives this test body, so it is taken
    // out before the vector goes away.
    bed.selector(1, 8, nullptr);
}

// Every printf of both is called with no float arguments, even when the
// safe exit leaves the flag set.
TEST_F(FatalExits, EveryPrintfHasNoFloatArguments) {
    std::vector<uint32_t> flags;
    // With the safe exit setting the flag again, clearing it once on entry is not enough: it must
    // be cleared after that call, before each printf.
    bed.fake(kMakeSafeExit, [](PPCContext* x) { x->cr |= kCrFloatArgs; });
    bed.before_selector(1, 309, [&flags](PPCContext* x) { flags.push_back(x->cr & kCrFloatArgs); });
    for (const auto& [fn, printfs] : {std::pair{kPunt, 2u}, std::pair{kSignalError, 1u}}) {
        SCOPED_TRACE(fn);
        flags.clear();
        bed.ctx()->r[3] = fn == kPunt ? 0x500000 : 1;
        bed.ctx()->cr |= kCrFloatArgs;
        EXPECT_TRUE(bed.run(fn).exited);
        // Checks number and value together: two zeros for punt, which prints a prefix and then the
        // message, and one for signal_error.
        EXPECT_EQ(flags, std::vector<uint32_t>(printfs, 0u));
    }
}

TEST_F(FatalExits, SignalErrorPassesItsArgumentsInOrder) {
    // Two different values, so swapped arguments would print 22/11.
    bed.ctx()->r[3] = 11;
    bed.ctx()->r[4] = 22;
    const RunResult r = bed.run(kSignalError);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bed.printed(), "signal 11/22\n");
    EXPECT_EQ(bed.calls_to(kMakeSafeExit).size(), 1u);
}
