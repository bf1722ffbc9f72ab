// A fake guest program that reaches the real kernel through the selector
// path: a thread created with CreateThread calls kernel selectors by ordinal
// and finds their results in r3.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/recomp_entry.h"
#include "runtime/selector_path.h"
#include "tests/kernel/os/test_gk_state_support.h"

namespace {

using tessel::testbed::GuestProgram;

constexpr uint32_t kText = 0x100000;
constexpr uint32_t kEntry = 0x100400;
constexpr uint32_t kString = 0x180000;
constexpr uint32_t kCallSite = 0x1234;

std::atomic<uint32_t> g_signal{0};
std::atomic<uint32_t> g_length{0};
std::atomic<uint32_t> g_pc_after{0};

// The guest thread: FindItem(0x123, 0x45) and strlen("tessel").
uint64_t thread_fn(PPCContext* ctx) {
    ctx->pc = kCallSite;
    ctx->r[3] = 0x123;
    ctx->r[4] = 0x45;
    recomp_call_selector(ctx, 1, 163, kCallSite);  // FindItem
    g_signal = ctx->r[3];
    g_pc_after = g_gk_selector_pc;

    ctx->r[3] = kString;
    recomp_call_selector(ctx, 1, 312, kCallSite + 4);  // strlen
    g_length = ctx->r[3];
    return 0;
}

class SelectorKernelTest : public gkt::GkStateTest {
protected:
    void SetUp() override {
        gkt::GkStateTest::SetUp();
        m2_selector_census_reset();
        guest_kernel_install();
        prog_.add_text(tessel::kModuleGame, kText, 0x80000);
        prog_.add_function(tessel::kModuleGame, kEntry, thread_fn);
        g_.poke_string(kString, "tessel");
    }
    void TearDown() override {
        gkt::GkStateTest::TearDown();
        m2_kernel_dispatch_set_global(nullptr);
    }
    GuestProgram prog_;
};

TEST_F(SelectorKernelTest, ThreadCallsKernelSelectorsAndReadsResultsInR3) {
    const Item t = track(gk_CreateThread(kEntry, 0, 0, 0, 0));
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));

    EXPECT_EQ(g_signal.load(), 0x7345u) << "a made-up pair finds its stable item";
    EXPECT_EQ(g_length.load(), 6u);
    EXPECT_EQ(g_pc_after.load(), kCallSite) << "the handler saw the call site";
    EXPECT_EQ(m2_selector_observed(1, 163, nullptr, nullptr), 1u);
    EXPECT_EQ(m2_selector_observed(1, 312, nullptr, nullptr), 1u);
}

}  // namespace
