// A fake guest program that reaches the real kernel through the selector
// path: a thread created with CreateThread calls kernel selectors by ordinal
// and finds their results in r3.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/guest_provenance.h"
#include "kernel/os/gk_handler_table.h"
#include "runtime/recomp_entry.h"
#include "runtime/selector_path.h"
#include "tests/kernel/os/test_gk_state_support.h"

namespace {

using tessel::testbed::GuestProgram;
using tessel::testbed::TestGuest;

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

// Every kernel ordinal the guest calls is registered and fills the registry
// slot of its row with the kernel table's handler of that slot. Slot 73
// belongs to no ordinal, and numbers between the rows are no kernel
// ordinals: registering one stores nothing.
TEST_F(SelectorKernelTest, EveryKernelOrdinalFillsItsOwnSlot) {
    struct Row {
        uint32_t ordinal, slot;
    };
    constexpr Row kRows[] = {
        {2, 1}, {5, 0}, {35, 2}, {57, 3}, {3, 4}, {8, 5}, {33, 6}, {31, 7}, {4, 8}, {38, 9}, {80, 10}, {119, 11},
        {17, 12}, {84, 14}, {83, 15}, {268, 17}, {269, 18}, {553, 16}, {103, 19}, {129, 20}, {130, 21}, {132, 22},
        {141, 23}, {142, 24}, {143, 25}, {144, 26}, {146, 27}, {147, 28}, {151, 30}, {152, 31}, {163, 32},
        {165, 33}, {166, 34}, {170, 36}, {171, 37}, {172, 38}, {175, 42}, {262, 44}, {555, 54}, {558, 55},
        {561, 56}, {176, 43}, {168, 35}, {34, 13}, {150, 29}, {174, 39}, {160, 40}, {161, 41}, {309, 45},
        {325, 51}, {326, 52}, {205, 57}, {206, 58}, {267, 53}, {67, 59}, {68, 60}, {69, 61}, {70, 62}, {51, 63},
        {52, 64}, {59, 65}, {316, 66}, {315, 48}, {317, 49}, {322, 67}, {566, 68}, {567, 69}, {162, 70}, {159, 71},
        {164, 72}, {29, 74}, {36, 75}, {28, 76}, {1, 77}, {16, 78}, {100, 79}, {118, 80}, {120, 81}, {24, 46},
        {312, 47}, {320, 50}, {37, 82}, {40, 83}, {42, 84}, {43, 85}, {44, 86}, {45, 87}, {21, 88}, {27, 89},
        {136, 90}, {310, 91}, {311, 92}, {324, 93}, {105, 94}, {48, 95}, {149, 96}, {157, 97}, {133, 98},
    };
    static_assert(std::size(kRows) == M2_KERNEL_ORDINAL_COUNT);
    testing::internal::CaptureStdout();
    guest_kernel_install();  // again: the count starts afresh
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[recomp] guest-kernel-registry-installed: 98 gate-family selectors"), std::string::npos)
        << out;

    const KernelHandler* table = m2_guest_kernel_handlers()->slots;
    const M2KernelHandler* live = m2_kernel_dispatch_global();
    std::set<uint32_t> ordinals;
    for (const Row& r : kRows) {
        ordinals.insert(r.ordinal);
        EXPECT_EQ(m2_recomp_kernel_ordinal_registered(r.ordinal), 1) << r.ordinal;
        EXPECT_EQ(tessel::kernel_ordinal_slot(r.ordinal), static_cast<int32_t>(r.slot)) << r.ordinal;
        EXPECT_NE(live[r.slot], nullptr) << r.ordinal;
        EXPECT_EQ(reinterpret_cast<const void*>(live[r.slot]), reinterpret_cast<const void*>(table[r.slot]))
            << r.ordinal;
        // The dispatch passes the slot's handler exactly the words it takes.
        uint32_t nargs = 0;
        tessel::KernelResult result{};
        ASSERT_TRUE(tessel::kernel_slot_shape(r.slot, &nargs, &result)) << r.ordinal;
        EXPECT_EQ(m2_guest_kernel_handler_words(r.slot), result == tessel::KernelResult::F1 ? 1u : nargs)
            << r.ordinal;
    }
    EXPECT_EQ(live[73], nullptr);
    for (uint32_t o = 0; o < 1024; ++o) {
        if (ordinals.count(o)) continue;
        EXPECT_EQ(m2_recomp_kernel_ordinal_registered(o), 0) << o;
        EXPECT_EQ(tessel::kernel_ordinal_slot(o), -1) << o;
        EXPECT_EQ(m2_kernel_dispatch_register(o, live[1]), -1) << o;
    }
}

// Handlers that keep the words they were passed.
std::vector<uint32_t> g_passed;
template <class... A>
uint32_t keep_words(A... a) {
    g_passed = {static_cast<uint32_t>(a)...};
    return 0xA5A5A5A5u;
}
float keep_word_f(uint32_t a) {
    g_passed = {a};
    return 2.5f;
}
using W = uint32_t;
M2KernelHandler keeper(uint32_t nargs, tessel::KernelResult result) {
    if (result == tessel::KernelResult::F1) return reinterpret_cast<M2KernelHandler>(&keep_word_f);
    switch (nargs) {
        case 0: return reinterpret_cast<M2KernelHandler>(&keep_words<>);
        case 1: return reinterpret_cast<M2KernelHandler>(&keep_words<W>);
        case 2: return reinterpret_cast<M2KernelHandler>(&keep_words<W, W>);
        case 3: return reinterpret_cast<M2KernelHandler>(&keep_words<W, W, W>);
        case 4: return reinterpret_cast<M2KernelHandler>(&keep_words<W, W, W, W>);
        case 5: return reinterpret_cast<M2KernelHandler>(&keep_words<W, W, W, W, W>);
        case 8: return reinterpret_cast<M2KernelHandler>(&keep_words<W, W, W, W, W, W, W, W>);
        default: return reinterpret_cast<M2KernelHandler>(&keep_words<W, W, W, W, W, W, W, W, W>);
    }
}

// Every kernel ordinal passes its handler the argument registers in order
// from r3 (from r4 for ordinals 51 and 52; a ninth word is 0), and its
// result goes to r3, to f1, or nowhere, as the handler's shape says.
TEST(KernelDispatch, EachOrdinalPassesItsArgumentRegistersAndPlacesItsResult) {
    TestGuest g;
    PPCContext* ctx = g.ctx();
    uint32_t seen = 0;
    for (uint32_t o = 0; o < 1024; ++o) {
        const int32_t slot = tessel::kernel_ordinal_slot(o);
        if (slot < 0) continue;
        ++seen;
        uint32_t nargs = 0;
        tessel::KernelResult result{};
        ASSERT_TRUE(tessel::kernel_slot_shape(static_cast<uint32_t>(slot), &nargs, &result)) << o;
        M2KernelHandler table[M2_KERNEL_HANDLER_SLOTS] = {};
        table[slot] = keeper(nargs, result);
        m2_kernel_dispatch_set_global(table);
        for (uint32_t r = 3; r <= 10; ++r) ctx->r[r] = 0x1000 + r;
        ctx->f[1] = 0;
        g_passed.clear();
        ASSERT_EQ(recomp_call_kernel_dispatch_impl(ctx, o, 0x4000), 1u) << o;
        const uint32_t first = o == 51 || o == 52 ? 4 : 3;
        std::vector<uint32_t> want;
        if (result == tessel::KernelResult::F1) nargs = 1;
        for (uint32_t i = 0; i < nargs; ++i) want.push_back(i < 8 ? 0x1000 + first + i : 0u);
        EXPECT_EQ(g_passed, want) << o;
        EXPECT_EQ(ctx->r[3], result == tessel::KernelResult::R3 ? 0xA5A5A5A5u : 0x1003u) << o;
        EXPECT_EQ(ctx->f[1], result == tessel::KernelResult::F1 ? 2.5f : 0.0f) << o;
    }
    m2_kernel_dispatch_set_global(nullptr);
    EXPECT_EQ(seen, M2_KERNEL_ORDINAL_COUNT);
}

}  // namespace

namespace {

// The install clears the frame mailbox and files it as a host write of no
// guest pc, caller or frame.
TEST_F(SelectorKernelTest, InstallFilesTheClearedMailboxAsAHostWrite) {
    PPCContext* boot = m2_recomp_context();  // the context whose mailbox the install clears
    ASSERT_TRUE(boot && boot->mem);
    wr32(boot, M2_FRAME_MAILBOX, 0x1234);
    setenv("M2_PROVENANCE", "1", 1);
    m2_provenance_init();
    testing::internal::CaptureStdout();
    guest_kernel_install();
    testing::internal::GetCapturedStdout();
    auto s = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*s);
    unsetenv("M2_PROVENANCE");
    m2_provenance_init();
    EXPECT_EQ(rd32(boot, M2_FRAME_MAILBOX), 0u);
    uint32_t filed = 0;
    for (uint64_t i = 0; i < s->entry_count; ++i) {
        const M2ProvenanceEntry& e = s->entries[i];
        if (e.ea < M2_FRAME_MAILBOX || e.ea >= M2_FRAME_MAILBOX + M2_FRAME_MAILBOX_SIZE) continue;
        ++filed;
        EXPECT_EQ(e.writer_pc, 0u) << std::hex << e.ea;
        EXPECT_EQ(e.caller_lr, 0u) << std::hex << e.ea;
        EXPECT_EQ(e.frame_seq, 0u) << std::hex << e.ea;
    }
    EXPECT_EQ(filed, M2_FRAME_MAILBOX_SIZE / 4);
}

}  // namespace
