// A hook's guest call by address: the function runs with the LR given and
// none of the caller's tail frames (a barrier), which is put back after it;
// a function the table lacks is not called and leaves the context alone.
#include <gtest/gtest.h>

#include "enhancements/hook_calls.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
using tessel::enhancements::call_guest;
using tessel::enhancements::call_guest_on_copy;
using tessel::enhancements::guest_function_present;

constexpr uint32_t kProbe = 0x3b0000, kAbsent = 0x3b0100;

int g_calls = 0;
uint32_t g_seen_lr = 0;
RecompTailFrame* g_seen_frame = nullptr;

uint64_t probe(PPCContext* c) {
    ++g_calls;
    g_seen_lr = c->lr;
    g_seen_frame = g_recomp_tail_frame;
    c->r[3] = 77;
    return 0;
}

TEST(HookCalls, CallByAddressIsABarrierAndSkipsAnAbsentFunction) {
    TranslatedBed bed;
    bed.add_row(kProbe, probe);
    bed.add_row(kAbsent, nullptr);
    bed.sync();
    EXPECT_TRUE(guest_function_present(kProbe));
    EXPECT_FALSE(guest_function_present(kAbsent));

    RecompTailFrame outer{};
    g_recomp_tail_frame = &outer;
    g_calls = 0;
    g_seen_frame = &outer;
    PPCContext* c = bed.ctx();
    c->lr = 0x1234;
    c->r[3] = 5;
    EXPECT_TRUE(call_guest(c, kProbe, 0x5678));
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_seen_lr, 0x5678u);
    EXPECT_EQ(g_seen_frame, nullptr);
    EXPECT_EQ(g_recomp_tail_frame, &outer);
    EXPECT_EQ(c->r[3], 77u);

    // Absent: false, nothing called, LR and r3 as they were.
    c->lr = 0x1234;
    c->r[3] = 5;
    EXPECT_FALSE(call_guest(c, kAbsent, 0x5678));
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(c->lr, 0x1234u);
    EXPECT_EQ(c->r[3], 5u);
    EXPECT_EQ(g_recomp_tail_frame, &outer);

    // On a copy: the copy's LR, the caller's context untouched.
    PPCContext copy = *c;
    copy.lr = 0x9abc;
    EXPECT_TRUE(call_guest_on_copy(copy, kProbe));
    EXPECT_EQ(g_seen_lr, 0x9abcu);
    EXPECT_EQ(copy.r[3], 77u);
    EXPECT_EQ(c->r[3], 5u);
    g_recomp_tail_frame = nullptr;
}

}  // namespace
