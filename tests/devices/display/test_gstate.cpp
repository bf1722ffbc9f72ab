// The gstate folio: GS_Create, GS_AllocLists, GS_AllocBitmaps, the forwarded
// ordinals and the VBL waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "devices/display/gstate_folio.h"
#include "kernel/os/gk_heap.h"
#include "kernel/sched/test_kernel_support.h"
#include "devices/fonts/test_font_fixture.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"

namespace {
using namespace font_test;

using namespace tessel;

constexpr uint32_t kBase = 0x100000;

// Fake kernel handlers and game GS functions, with what they saw.
struct Seen {
    std::vector<std::pair<uint32_t, uint32_t>> ioreqs;  // device, port
    uint32_t named_or_ranked = 0;                       // requests given a name or a priority
    std::vector<uint32_t> deleted;
    std::vector<uint32_t> speed_args, set_list_args;
    int32_t speed_result = 0;
    int32_t open_result = 0x1234;
    uint32_t init_arg = 0;
    uint32_t forwarded_lr = 0;
    uint32_t odd_request = 0;  // the request (counted from 1) that gets odd_handle
    uint32_t odd_handle = 0;
};
Seen g_seen;

uint32_t fake_create_ioreq(uint32_t name, uint32_t priority, uint32_t device, uint32_t port) {
    g_seen.ioreqs.push_back({device, port});
    if (name != 0 || priority != 0) ++g_seen.named_or_ranked;
    if (g_seen.ioreqs.size() == g_seen.odd_request) return g_seen.odd_handle;
    return 0x10003u + 0x1000u * uint32_t(g_seen.ioreqs.size());
}
uint32_t fake_delete_item(uint32_t item) {
    g_seen.deleted.push_back(item);
    return 0;
}
uint64_t fake_speed(PPCContext* c) {
    g_seen.speed_args = {c->r[3], c->r[4]};
    c->r[3] = uint32_t(g_seen.speed_result);
    c->r[4] = 0x5EED;  // an argument register the function is free to change
    return 0;
}
uint64_t fake_set_list(PPCContext* c) {
    g_seen.set_list_args = {c->r[3], c->r[4]};
    return 0;
}
uint64_t fake_init(PPCContext* c) {
    g_seen.init_arg = c->r[3];
    return 0;
}
uint64_t fake_open_te(PPCContext* c) {
    c->r[3] = uint32_t(g_seen.open_result);
    return 0;
}
uint64_t fake_end_frame(PPCContext* c) {
    g_seen.forwarded_lr = c->lr;
    c->r[3] = 77;
    return 0;
}

class GstateTest : public FontTest {
protected:
    HandlerSwap ioreq{36, reinterpret_cast<KernelHandler>(&fake_create_ioreq)};
    HandlerSwap del{72, reinterpret_cast<KernelHandler>(&fake_delete_item)};
    tessel::testbed::GuestProgram program;
    static constexpr uint32_t kGs = 0x50000;

    void SetUp() override {
        FontTest::SetUp();
        g_seen = Seen{};
        program.add_text(0, kBase, 0x100000);
        program.add_function(0, kBase + 0x1B7B8, &fake_speed);
        program.add_function(0, kBase + 0x1B22C, &fake_set_list);
        program.add_function(0, kBase + 0x1B3C0, &fake_init);
        program.add_function(0, kBase + 0x73EBC, &fake_open_te);
        program.add_function(0, kBase + 0x1BB2C, &fake_end_frame);
        guest.poke32(kGs + 60, 0xDE7);   // TE device
        guest.poke32(kGs + 120, 0x5F0);  // reply port
    }

    uint32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args, uint32_t* served = nullptr) {
        uint32_t reg = 3;
        for (uint32_t a : args) ctx()->r[reg++] = a;
        const uint32_t s = recomp_call_gstate_dispatch(ctx(), ordinal, 0x4000);
        if (served) *served = s;
        return ctx()->r[3];
    }

    const gk::HeapRecord* heap_record(uint32_t address) {
        const gk::GkHeapState& h = gk::heap_state();
        for (uint32_t i = 0; i < h.count; ++i)
            if (h.records[i].address == address) return &h.records[i];
        return nullptr;
    }
};

TEST_F(GstateTest, AllocListsMakesTheListsAndIoRequests) {
    ASSERT_EQ(call(2, {kGs, 2, 1000}), 0u);
    const uint32_t table = guest.peek32(kGs + 32);
    EXPECT_EQ(guest.peek32(kGs + 24), 2u);
    EXPECT_EQ(guest.peek32(kGs + 36), 1000u);
    EXPECT_EQ(guest.peek32(kGs + 0), kBase + 0x1C2A8);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t list = guest.peek32(table + 8 * i + 4);
        const gk::HeapRecord* r = heap_record(list);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->requested_size, 4064u);  // (4000 + 75) rounded down to 32
        EXPECT_EQ(list % 32, 0u);
        EXPECT_EQ(guest.peek32(table + 8 * i), 0x10003u + 0x1000u * (i + 1));
    }
    const std::vector<std::pair<uint32_t, uint32_t>> ioreqs = {
        {0xDE7, 0x5F0}, {0xDE7, 0x5F0}, {0xDE7, 0}, {0xDE7, 0}, {0xDE7, 0}};
    EXPECT_EQ(g_seen.ioreqs, ioreqs);
    EXPECT_EQ(g_seen.named_or_ranked, 0u) << "requests are made without a name, at priority 0";
    EXPECT_EQ(guest.peek32(kGs + 64), 0x13003u);
    EXPECT_EQ(guest.peek32(kGs + 68), 0x14003u);
    EXPECT_EQ(guest.peek32(kGs + 72), 0u);
    EXPECT_EQ(guest.peek32(kGs + 76), 0x15003u);
    EXPECT_EQ(g_seen.speed_args, (std::vector<uint32_t>{kGs, 0}));
    EXPECT_EQ(g_seen.set_list_args, (std::vector<uint32_t>{kGs, 0}));
}

TEST_F(GstateTest, AllocListsRefusals) {
    EXPECT_EQ(call(2, {kGs, 129, 10}), kGsErrNoMemory);
    EXPECT_EQ(call(2, {kGs, 1, kGsMaxWords + 1}), kGsErrNoMemory);
    EXPECT_EQ(call(2, {0, 1, 10}), kGsErrNotReady);
    EXPECT_EQ(call(2, {0x0FFFFF81, 1, 10}), kGsErrNotReady);
    EXPECT_TRUE(guest.all_zero(kGs, 60));
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_EQ(call(2, {kGs, 0, 10}), 0u);
    EXPECT_EQ(call(2, {0x0FFFFF80, 0, 10}), 0u) << "the last GState address";
    EXPECT_TRUE(guest.all_zero(kGs, 60));

    // A caller on another guest's memory gets nothing made.
    tessel::testbed::TestGuest other;
    PPCContext* c = other.ctx();
    c->r[3] = kGs;
    c->r[4] = 1;
    c->r[5] = 10;
    recomp_call_gstate_dispatch(c, 2, 0x4000);
    EXPECT_EQ(c->r[3], kGsErrNotReady);
    EXPECT_TRUE(g_seen.ioreqs.empty());
    EXPECT_EQ(live_blocks(), 0);

    // Without the game's SetList the call fails and undoes what it made.
    {
        tessel::testbed::GuestProgram partial;
        partial.add_text(0, kBase, 0x100000);
        partial.add_function(0, kBase + 0x1B7B8, &fake_speed);
        EXPECT_EQ(call(2, {kGs, 1, 10}), kGsErrNoMemory);
        EXPECT_TRUE(g_seen.set_list_args.empty());
        EXPECT_EQ(live_blocks(), 0);
        EXPECT_EQ(guest.peek32(kGs + 32), 0u);
    }
}

TEST_F(GstateTest, AllocListsFailureUndoesEverything) {
    g_seen.speed_result = -5;
    guest.poke32(kGs + 28, 0xA5A5A5A5u);  // the word after the list count
    EXPECT_EQ(call(2, {kGs, 3, 100}), uint32_t(-5));
    EXPECT_EQ(guest.peek32(kGs + 28), 0xA5A5A5A5u);
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_EQ(g_seen.deleted.size(), 6u);  // three list requests and three more
    EXPECT_EQ(guest.peek32(kGs + 0), kBase + 0x1B15C);
    EXPECT_EQ(guest.peek32(kGs + 24), 0u);
    EXPECT_EQ(guest.peek32(kGs + 32), 0u);
}

// The largest list the arguments allow is more than the heap holds: the call
// fails before any request is made and takes the table back.
TEST_F(GstateTest, AllocListsWithoutRoomForAListUndoesTheTable) {
    EXPECT_EQ(call(2, {kGs, 1, kGsMaxWords}), kGsErrNoMemory);
    EXPECT_TRUE(g_seen.ioreqs.empty());
    EXPECT_TRUE(g_seen.speed_args.empty());
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_EQ(guest.peek32(kGs + 0), kBase + 0x1B15C);
    EXPECT_EQ(guest.peek32(kGs + 24), 0u);
    EXPECT_EQ(guest.peek32(kGs + 32), 0u);
}

// With no room even for the table, the call fails and leaves the GState as
// it was.
TEST_F(GstateTest, AllocListsWithoutRoomForTheTableLeavesTheGState) {
    std::vector<std::pair<uint32_t, uint32_t>> taken;
    for (uint32_t size = 0x08000000u; size >= 8; size /= 2)
        while (const uint32_t a = gk_heap_alloc_masked(size, 0, 0, 0, "fill")) taken.emplace_back(a, size);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(call(2, {kGs, 1, 10}), kGsErrNoMemory);
    for (const auto& [a, size] : taken) gk_FreeMem(a, size);
    EXPECT_TRUE(g_seen.ioreqs.empty());
    EXPECT_TRUE(guest.all_zero(kGs, 60));
    EXPECT_EQ(live_blocks(), 0);
}

// A request that cannot be made (no handle, or an error) ends the call; the
// requests made before it are deleted, the one that failed is not.
TEST_F(GstateTest, AllocListsStopsAtTheFirstRequestThatFails) {
    struct Case {
        uint32_t request, handle, result;
        size_t deleted;
    } cases[] = {
        {2, 0, kGsErrNoMemory, 1},          // the second list's request
        {4, 0, kGsErrNoMemory, 3},          // the second of the three more
        {5, uint32_t(-7), uint32_t(-7), 4}, // the last one, an error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        g_seen = Seen{};
        g_seen.odd_request = c.request;
        g_seen.odd_handle = c.handle;
        EXPECT_EQ(call(2, {kGs, 2, 100}), c.result);
        EXPECT_EQ(g_seen.ioreqs.size(), c.request) << "no request after the failed one";
        EXPECT_EQ(g_seen.deleted.size(), c.deleted);
        EXPECT_TRUE(g_seen.speed_args.empty());
        EXPECT_EQ(live_blocks(), 0);
        EXPECT_EQ(guest.peek32(kGs + 0), kBase + 0x1B15C);
        EXPECT_EQ(guest.peek32(kGs + 32), 0u);
    }
}

TEST_F(GstateTest, CreateRunsInitAndOpensTheDevice) {
    const uint32_t gs = call(0, {});
    ASSERT_NE(gs, 0u);
    EXPECT_EQ(gs % 32, 0u);
    EXPECT_EQ(g_seen.init_arg, gs);
    EXPECT_EQ(guest.peek16(gs + 40), 8192);
    EXPECT_EQ(guest.peek16(gs + 42), 32);
    EXPECT_EQ(guest.peek32(gs + 60), 0x1234u);
    EXPECT_EQ(live_blocks(), 1);

    g_seen.open_result = -1;
    EXPECT_EQ(call(0, {}), 0u);
    EXPECT_EQ(live_blocks(), 1);

    // With the heap used up nothing is made and the game's init never runs.
    g_seen.open_result = 0x1234;
    g_seen.init_arg = 0xFFFF;
    for (uint32_t size = gk::kHeapEnd - gk::kHeapBase; size >= 8; size /= 2)
        while (gk_heap_alloc_masked(size, 0, 0, 0, "test") != 0) {
        }
    EXPECT_EQ(call(0, {0xBAD}), 0u);
    EXPECT_EQ(g_seen.init_arg, 0xFFFFu);
}

// GS_Create answers 0 and keeps no block when the game has no init
// function, or for a caller over another guest's memory.
TEST_F(GstateTest, CreateWithoutItsInitOrFromAnotherGuestGivesNothing) {
    {
        tessel::testbed::GuestProgram bare;  // the game's text without its GS_ functions
        bare.add_text(0, kBase, 0x100000);
        g_seen.init_arg = 0xFFFF;
        EXPECT_EQ(call(0, {0xBAD}), 0u);
        EXPECT_EQ(g_seen.init_arg, 0xFFFFu);
        EXPECT_EQ(live_blocks(), 0);
    }
    tessel::testbed::TestGuest other;
    other.ctx()->r[3] = 0xBAD;
    recomp_call_gstate_dispatch(other.ctx(), 0, 0x4000);
    EXPECT_EQ(other.ctx()->r[3], 0u);
    EXPECT_EQ(live_blocks(), 0);
}

TEST_F(GstateTest, ForwardedAndUnservedOrdinals) {
    uint32_t served = 0;
    EXPECT_EQ(call(21, {kGs}, &served), 77u);
    EXPECT_EQ(served, 1u);
    EXPECT_EQ(g_seen.forwarded_lr, 0x4004u);
    for (uint32_t ordinal : {1u, 3u, 4u, 5u, 8u, 17u}) {  // 5: no game function registered
        call(ordinal, {kGs}, &served);
        EXPECT_EQ(served, 0u) << ordinal;
    }
    for (const uint32_t ordinal : {0u, 2u, 21u}) EXPECT_EQ(recomp_call_gstate_dispatch(nullptr, ordinal, 0), 0u);
}

// Each forwarded ordinal reaches its own game function.
uint32_t g_forwarded_to = 0;
template <uint32_t Offset>
uint64_t fake_at(PPCContext*) {
    g_forwarded_to = Offset;
    return 0;
}

TEST_F(GstateTest, EachForwardedOrdinalReachesItsGameFunction) {
    struct Export {
        uint32_t ordinal, offset;
        RecompFn fn;
    } exports[] = {
        {5, 0x1C2A8, &fake_at<0x1C2A8>}, {6, 0x1B4FC, &fake_at<0x1B4FC>}, {7, 0x1B668, &fake_at<0x1B668>},
        {9, 0x1BB84, &fake_at<0x1BB84>}, {14, 0x1BB94, &fake_at<0x1BB94>}, {21, 0x1BB2C, &fake_at<0x1BB2C>},
        {31, 0x1B5F0, &fake_at<0x1B5F0>},
    };
    tessel::testbed::GuestProgram forwarded;
    forwarded.add_text(0, kBase, 0x100000);
    for (const Export& e : exports) forwarded.add_function(0, kBase + e.offset, e.fn);
    for (const Export& e : exports) {
        g_forwarded_to = 0;
        uint32_t served = 0;
        call(e.ordinal, {kGs}, &served);
        EXPECT_EQ(served, 1u) << e.ordinal;
        EXPECT_EQ(g_forwarded_to, e.offset) << e.ordinal;
    }
}

TEST_F(GstateTest, AllocBitmapsArgumentChecks) {
    EXPECT_EQ(call(16, {0x20000, 64, 64, 1, 0, 0}), 23u);
    EXPECT_EQ(call(16, {0, 64, 64, 1, 2, 0}), kGsErrNotReady);
    EXPECT_EQ(call(16, {0x20000, 64, 64, 1, 256, 1}), kGsErrNotReady);
    EXPECT_EQ(call(16, {0x0FFFFFFC, 64, 64, 1, 2, 0}), kGsErrNotReady);
    // 256 bitmaps in all are taken on: 128 MiB ones get as far as the heap,
    // which holds only one.
    ctx()->r[1] = 0x80000;  // guest stack for the tag list
    EXPECT_EQ(call(16, {0x20000, 8192, 4096, 2, 256, 0}), kGsErrNoMemory);
    EXPECT_EQ(call(16, {0x20000, 8192, 4096, 2, 255, 1}), kGsErrNoMemory);
    EXPECT_EQ(live_blocks(), 0);
}

// The tag list goes on the 16 bytes below r1: a stack pointer that leaves no
// room for it in guest memory fails the bitmap, whose buffer and item go back.
TEST_F(GstateTest, AllocBitmapsNeedsRoomBelowTheStackPointer) {
    const uint32_t array = 0x20000;
    struct Case {
        uint32_t sp, result;
    } cases[] = {{8, kGsErrNotReady},
                 {16, 0},
                 {0x10000000, 0},
                 {0x10000001, kGsErrNotReady},
                 {0x10000008, kGsErrNotReady}};
    int32_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sp);
        g_seen.deleted.clear();
        ctx()->r[1] = c.sp;
        EXPECT_EQ(call(16, {array, 64, 32, 1, 1, 0}), c.result);
        if (c.result == 0) {
            const GuestItemRecord* r = gk_live_item(guest.peek32(array));
            ASSERT_NE(r, nullptr);
            EXPECT_NE(r->bitmap_buffer, 0u);
            ++made;
        } else {
            EXPECT_EQ(guest.peek32(array), c.result);
            EXPECT_EQ(g_seen.deleted.size(), 1u);
        }
        EXPECT_EQ(live_blocks(), made) << "a failed bitmap keeps no buffer";
    }
}

// With every item record taken, a bitmap cannot be made: the call is out of
// memory and keeps no buffer.
// A bitmap the tags cannot describe, or one of no bytes, is refused and its
// item deleted.
TEST_F(GstateTest, AllocBitmapsDeletesTheItemOfARefusedBitmap) {
    struct Case {
        uint32_t width, type, result;
    } cases[] = {{64, 4, kGsErrNotBitmap}, {0, 1, kGsErrNoMemory}};
    ctx()->r[1] = 0x80000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        g_seen = Seen{};
        EXPECT_EQ(call(16, {0x20000, c.width, 64, c.type, 1, 0}), c.result);
        ASSERT_EQ(g_seen.deleted.size(), 1u) << "the bitmap item goes back";
        const GuestItemRecord* r = gk_live_item(g_seen.deleted[0]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->content_type, GK_CTYPE_BITMAP);
        EXPECT_EQ(live_blocks(), 0);
    }
}

TEST_F(GstateTest, AllocBitmapsWithEveryItemTakenIsOutOfMemory) {
    ctx()->r[1] = 0x80000;
    std::vector<uint32_t> taken;
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i)
        if (!g_gk.items[i].in_use) {
            g_gk.items[i].in_use = 1;
            taken.push_back(i);
        }
    testing::internal::CaptureStderr();
    const uint32_t result = call(16, {0x20000, 64, 32, 1, 1, 0});
    testing::internal::GetCapturedStderr();
    for (const uint32_t i : taken) g_gk.items[i].in_use = 0;
    EXPECT_EQ(result, kGsErrNoMemory);
    EXPECT_EQ(guest.peek32(0x20000), kGsErrNoMemory);
    EXPECT_EQ(live_blocks(), 0);
}

// A context over other memory than the bound guest's is no caller of the
// folio: the call is refused and writes nothing.
TEST_F(GstateTest, AllocBitmapsFromAnotherGuestIsRefused) {
    tessel::testbed::TestGuest other;
    PPCContext* c = other.ctx();
    uint32_t reg = 3;
    for (const uint32_t a : {0x20000u, 64u, 64u, 1u, 2u, 0u}) c->r[reg++] = a;
    recomp_call_gstate_dispatch(c, 16, 0x4000);
    EXPECT_EQ(c->r[3], kGsErrNotReady);
    EXPECT_TRUE(other.all_zero(0x20000, 8));
    EXPECT_EQ(live_blocks(), 0);
}

TEST_F(GstateTest, AllocBitmapsMakesALinkedExtraBitmap) {
    const uint32_t array = 0x20000;
    ctx()->r[1] = 0x80000;  // guest stack for the tag list
    // Whatever lay on the stack is no part of the tag list built there, and
    // is put back afterwards.
    for (uint32_t at = 0x80000 - 16; at < 0x80000; at += 4) guest.poke32(at, 0xCAFEF00D + at);
    m2_selector_census_reset();
    guest.poke32(array + 12, 0x5E5E5E5E);  // the word after the three items
    ASSERT_EQ(call(16, {array, 64, 32, 1, 2, 1}), 0u);
    EXPECT_EQ(guest.peek32(array + 12), 0x5E5E5E5Eu) << "no bitmap past the count";
    uint32_t served = 0;
    EXPECT_EQ(m2_selector_observed(3, 1, &served, nullptr), 1u);  // the forwarded modify, served
    for (uint32_t at = 0x80000 - 16; at < 0x80000; at += 4)
        EXPECT_EQ(guest.peek32(at), 0xCAFEF00Du + at) << "stack word " << std::hex << at << " put back";
    const uint32_t items[3] = {guest.peek32(array), guest.peek32(array + 4), guest.peek32(array + 8)};
    for (uint32_t i = 0; i < 3; ++i) {
        const GuestItemRecord* r = gk_live_item(items[i]);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->content_type, GK_CTYPE_BITMAP);
        EXPECT_EQ(r->bitmap_width, 64u);
        EXPECT_EQ(r->bitmap_height, 32u);
        EXPECT_NE(r->bitmap_buffer, 0u);
        EXPECT_EQ(r->bitmap_buffer % 4096, 0u) << "page aligned";
        const gk::HeapRecord* h = heap_record(r->bitmap_buffer);
        ASSERT_NE(h, nullptr);
        EXPECT_GE(h->requested_size, r->bitmap_buffer_size);
    }
    const GuestItemRecord* first = gk_live_item(items[0]);
    const GuestItemRecord* extra = gk_live_item(items[2]);
    EXPECT_EQ(first->bitmap_type, 1u);
    EXPECT_EQ(first->bitmap_flags & 1u, 1u) << "displayable";
    EXPECT_EQ(first->bitmap_link, 0u);
    EXPECT_EQ(extra->bitmap_type, 3u);
    EXPECT_EQ(extra->bitmap_flags & 1u, 0u);
    EXPECT_EQ(extra->bitmap_link, items[0]);
    EXPECT_EQ(gk_live_item(items[1])->bitmap_link, 0u);
    EXPECT_EQ(heap_record(first->bitmap_buffer)->requested_size, 64u * 32u * 2u);

    // A 32-bit bitmap takes four bytes a pixel.
    ASSERT_EQ(call(16, {array + 16, 64, 32, 2, 1, 0}), 0u);
    const GuestItemRecord* wide = gk_live_item(guest.peek32(array + 16));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(heap_record(wide->bitmap_buffer)->requested_size, 64u * 32u * 4u);

    // The array may end at the last word of guest memory, not past it.
    EXPECT_EQ(call(16, {0x0FFFFFF9, 64, 32, 1, 2, 0}), kGsErrNotReady);
    ASSERT_EQ(call(16, {0x0FFFFFF8, 64, 32, 1, 2, 0}), 0u);
    for (uint32_t at : {0x0FFFFFF8u, 0x0FFFFFFCu}) {
        const GuestItemRecord* r = gk_live_item(guest.peek32(at));
        ASSERT_NE(r, nullptr) << std::hex << at;
        EXPECT_EQ(r->bitmap_width, 64u);
    }
}

// The tag list laid on the stack is {17, buffer}, {0, 0}, every word written
// before the call and put back after it. Filing writes needs a process of
// its own.
TEST_F(GstateTest, AllocBitmapsLaysAWholeTagListOnTheStack) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        using tessel::testbed::FiledWrite;
        ctx()->r[1] = 0x80000;
        for (uint32_t at = 0x80000 - 16; at < 0x80000; at += 4) guest.poke32(at, 0xCAFEF00D + at);
        uint32_t result = 1;
        const auto writes = tessel::testbed::filed_writes(
            [](uint32_t ea) { return ea >= 0x80000 - 16 && ea < 0x80000; },
            [&] { result = call(16, {0x20000, 64, 32, 1, 1, 0}); });
        CHECK_THAT(chk, result == 0u);
        const GuestItemRecord* r = gk_live_item(guest.peek32(0x20000));
        CHECK_THAT(chk, r != nullptr);
        if (!r) return;
        std::vector<FiledWrite> want = {{0x7FFF0, 17}, {0x7FFF4, r->bitmap_buffer}, {0x7FFF8, 0}, {0x7FFFC, 0}};
        for (uint32_t at = 0x80000 - 16; at < 0x80000; at += 4) want.push_back({at, 0xCAFEF00D + at});
        CHECK_THAT(chk, writes == want);
    });
}

// A bitmap that cannot be made ends the call with its error, written in its
// own array slot; the bitmaps made before it are released.
TEST_F(GstateTest, AllocBitmapsFailureReleasesTheEarlierBitmaps) {
    const uint32_t array = 0x20000;
    ctx()->r[1] = 0x80000;  // guest stack for the tag list
    for (uint32_t i = 0; i < 3; ++i) guest.poke32(array + 4 * i, 0xAAAA0000u + i);
    // Two 128 MiB bitmaps: the heap holds only one.
    EXPECT_EQ(call(16, {array, 8192, 4096, 2, 2, 0}), kGsErrNoMemory);
    const uint32_t first = guest.peek32(array);
    EXPECT_EQ(guest.peek32(array + 4), kGsErrNoMemory);
    EXPECT_EQ(guest.peek32(array + 8), 0xAAAA0002u);
    ASSERT_EQ(g_seen.deleted.size(), 2u);  // the failed one, then the first
    EXPECT_EQ(g_seen.deleted[1], first);
    EXPECT_EQ(live_blocks(), 0);
}

// A failure releases only what the array still names: an array laid over
// the guest copy of the next bitmap's record is cleared by that bitmap, and a
// slot cleared so names no bitmap to release.
TEST_F(GstateTest, AllocBitmapsFailureSkipsASlotThatNamesNoBitmap) {
    ctx()->r[1] = 0x80000;  // guest stack for the tag list
    std::vector<uint32_t> free_slots;
    for (uint32_t i = 0; i < GK_ITEM_RECORDS && free_slots.size() < 2; ++i)
        if (!g_gk.items[i].in_use) free_slots.push_back(i);
    ASSERT_EQ(free_slots.size(), 2u);
    const uint32_t array = GK_BITMAP_MIRROR_BASE + 0x80 * free_slots[1];
    // Two 128 MiB bitmaps: the heap holds only one.
    EXPECT_EQ(call(16, {array, 8192, 4096, 2, 2, 0}), kGsErrNoMemory);
    EXPECT_EQ(guest.peek32(array), 0u) << "cleared by the second bitmap's record";
    EXPECT_EQ(guest.peek32(array + 4), kGsErrNoMemory);
    EXPECT_EQ(g_seen.deleted.size(), 1u) << "only the failed bitmap is deleted";
}

// VBL waiters against a live kernel with a real guest task.
std::atomic<uint32_t> g_got{0};
std::atomic<int> g_waits{0};
uint64_t wait_twice(PPCContext*) {
    g_got = uint32_t(m2k_wait_signal(kt::g_kernel, 0x30));
    g_waits = 1;
    const uint32_t more = uint32_t(m2k_wait_signal(kt::g_kernel, 0x40));
    g_waits = 2;
    (void)more;
    return 0;
}

class GstateVblTest : public kt::KernelTest {
protected:
    tessel::testbed::TestGuest guest;
    void SetUp() override {
        kt::KernelTest::SetUp();
        g_got = 0;
        g_waits = 0;
        ASSERT_EQ(m2_guest_kernel_bind(k_, guest.ctx()), 0);
    }
    void TearDown() override {
        m2_guest_kernel_unbind();
        kt::KernelTest::TearDown();
    }
};

TEST_F(GstateVblTest, WaiterGetsItsLowestBitOnce) {
    const Item task = spawn(&wait_twice, 100);
    ASSERT_NE(task, 0u);
    ASSERT_TRUE(wait_blocked_on_signals(task));
    ASSERT_EQ(gk_gstate_vbl_enter(task, 0x30), 1);
    ASSERT_EQ(gk_gstate_vbl_enter(task, 0x40), 1);  // ORed into the same entry
    EXPECT_EQ(gk_gstate_vbl_waiters[0].mask, 0x70u);
    EXPECT_EQ(gk_gstate_vbl_waiters[1].task, 0u);
    EXPECT_EQ(m2_guest_gstate_vbl_waiting(), 1u);

    EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);
    ASSERT_TRUE(kt::wait_until([] { return g_waits.load() == 1; }));
    EXPECT_EQ(g_got.load(), 0x10u);
    EXPECT_EQ(gk_gstate_vbl_waiters[0].task, 0u);  // cleared on delivery
    EXPECT_EQ(m2_guest_gstate_vbl_waiting(), 0u);

    // The next VBL sends nothing: the task keeps waiting for bit 6.
    EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);
    ASSERT_TRUE(wait_blocked_on_signals(task));
    uint32_t pending = 0;
    ASSERT_EQ(m2k_task_signal_bits(k_, task, &pending), 0);
    EXPECT_EQ(pending & 0x70u, 0u);

    // Bit 0 is a signal too: it is sent, and stays pending beside the wait.
    ASSERT_EQ(gk_gstate_vbl_enter(task, 0x1), 1);
    EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);
    ASSERT_EQ(m2k_task_signal_bits(k_, task, &pending), 0);
    EXPECT_EQ(pending & 0x71u, 0x1u);
    ASSERT_TRUE(wait_blocked_on_signals(task));

    ASSERT_EQ(gk_gstate_vbl_enter(task, 0x40), 1);
    EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);
    ASSERT_TRUE(wait_ended(task));
    EXPECT_EQ(g_waits.load(), 2);
}

TEST_F(GstateVblTest, FailedDeliveryClearsTheEntryAndFullTableRefuses) {
    EXPECT_EQ(gk_gstate_vbl_enter(0, 1), 0) << "no task, no entry";
    EXPECT_EQ(m2_guest_gstate_vbl_waiting(), 0u);
    for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(gk_gstate_vbl_enter(0x100004u + 0x1000u * i, 1), 1);
    EXPECT_EQ(gk_gstate_vbl_enter(0x900004u, 1), 0);
    EXPECT_EQ(m2_guest_gstate_vbl_waiting(), 1u) << "a wait for bit 0 alone is a wait";
    EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);  // none of these tasks exist
    for (const auto& w : gk_gstate_vbl_waiters) EXPECT_EQ(w.task, 0u);
    ASSERT_EQ(gk_gstate_vbl_enter(0x100004u, 1), 1);
    gk_gstate_vbl_reset();
    EXPECT_EQ(gk_gstate_vbl_waiters[0].task, 0u);
    m2_guest_kernel_unbind();
    EXPECT_EQ(m2_guest_signal_gstate_vbl(), -1);
    ASSERT_EQ(m2_guest_kernel_bind(k_, guest.ctx()), 0);
}

}  // namespace
