// The boot program's triangle-engine check: the device query it builds, the
// IO requests counted in its data words, and its dispatch table and image
// descriptor as the compiled-in registration leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "game/game_image.h"
#include "guests/boot/zuruzuzo.h"
#include "guests/compiled_guests.h"
#include "guests/shooter/shooter.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

extern "C" uint64_t FN_zuruzuzo_CreateTEIOReq__001c0(PPCContext* ctx);
extern "C" uint64_t FN_zuruzuzo___start__006b4(PPCContext* ctx);

namespace {

using namespace tessel;
using namespace tessel::testbed;

constexpr uint32_t kList = 0x500000u;  // the device-stack list the fake kernel hands out
constexpr uint32_t kOrdAllocMem = 2, kOrdFreeMem = 3, kOrdCreateList = 67, kOrdDeleteList = 68,
                   kOrdOpenStack = 69, kOrdCloseStack = 70, kOrdDeleteItem = 164, kOrdCreateIoReq = 170,
                   kOrdVaArg = 267;

class BootDevice : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleBoot, boot::kTextBase, boot::kTextSize};
    std::vector<uint32_t> query;  // the array CreateDeviceStackList saw, up to its zero word

    // CreateDeviceStackList copies the query and returns a list that is
    // empty or holds one node.
    void list_kernel(bool empty) {
        bed.guest().poke32(kList + 4, empty ? kList + 8 : kList + 16);
        bed.kernel(kOrdCreateList, [this](PPCContext* c) {
            query.clear();
            for (uint32_t at = c->r[4]; at < c->r[4] + 16 * 16; at += 4) {
                query.push_back(rd32(c, at));
                if ((at - c->r[4]) % 16 == 0 && query.back() == 0) break;
            }
            wr32(c, c->r[3], kList);
            return 0u;
        });
    }
};

}  // namespace

TEST_F(BootDevice, QueryAsksForTheEightTriangleEngineCommands) {
    list_kernel(false);
    bed.kernel(kOrdOpenStack, [](PPCContext*) { return 0x7007u; });
    const uint32_t sp = bed.ctx()->r[1];
    bed.ctx()->r[31] = 0x31313131u;  // kept for the caller through the frame
    bed.ctx()->r[5] = 0x5a5a5a5au;   // the caller's: the query's operators are set, not taken from it
    // The variadic call is told it has no floating arguments.
    bed.ctx()->cr |= kCrFloatArgs;
    std::vector<bool> float_args;
    bed.before_selector(1, kOrdAllocMem, [&](PPCContext* c) { float_args.push_back((c->cr & kCrFloatArgs) != 0); });
    const RunResult r = bed.run(boot::kOpenTeDevice);
    EXPECT_EQ(float_args, std::vector<bool>{false});
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0x7007u);

    const auto alloc = bed.selectors(1, kOrdAllocMem);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].pc, 0x558u);
    EXPECT_EQ(alloc[0].r(3), 144u);
    EXPECT_EQ(alloc[0].r(4), 0u);
    // Each query entry's name, operator, kind and count come from their own
    // argument fetch site, in that order, in both passes over the query.
    std::vector<uint32_t> fetch_sites;
    for (const CallRecord& c : bed.selectors(1, 267)) fetch_sites.push_back(c.pc);
    ASSERT_GE(fetch_sites.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(fetch_sites.begin(), fetch_sites.begin() + 4),
              (std::vector<uint32_t>{0x468u, 0x478u, 0x488u, 0x498u}));
    const auto fill_start = std::find(fetch_sites.begin(), fetch_sites.end(), 0x5a0u);
    ASSERT_GE(fetch_sites.end() - fill_start, 4);
    EXPECT_EQ(std::vector<uint32_t>(fill_start, fill_start + 4),
              (std::vector<uint32_t>{0x5a0u, 0x5b0u, 0x5c0u, 0x5d0u}));
    const auto create = bed.selectors(1, kOrdCreateList);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].pc, 0x688u);
    EXPECT_EQ(create[0].r(3), sp - 48 + 32);  // OpenTEDevice's list word
    const uint32_t array = create[0].r(4);
    EXPECT_NE(array, 0u);

    const uint32_t values[8] = {0xd0003, 0xd0004, 0xd0005, 0xd0006, 0xd0007, 0xd0009, 0xd0008, 0xd000a};
    std::vector<uint32_t> want;
    for (uint32_t v : values) want.insert(want.end(), {boot::kTeQueryName, 0, v, 1});
    want.push_back(0);
    EXPECT_EQ(query, want);

    const auto freed = bed.selectors(1, kOrdFreeMem);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].pc, 0x698u);
    EXPECT_EQ(freed[0].r(3), array);
    EXPECT_EQ(freed[0].r(4), 144u);
    // Every argument came through __va_arg (cursor, 1).
    const auto va = bed.selectors(1, kOrdVaArg);
    ASSERT_FALSE(va.empty());
    for (const CallRecord& c : va) EXPECT_EQ(c.r(4), 1u);

    const auto open = bed.selectors(1, kOrdOpenStack);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].pc, 0x3bcu);
    EXPECT_EQ(open[0].r(3), kList + 16);
    const auto del = bed.selectors(1, kOrdDeleteList);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].pc, 0x3d4u);
    EXPECT_EQ(del[0].r(3), kList);
}

// Without a device the request is never created; the code comes back.
TEST_F(BootDevice, EmptyDeviceListCreatesNoRequest) {
    list_kernel(true);
    const RunResult r = bed.run(boot::kCreateTeIoReq);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0xd57b9010u);
    EXPECT_TRUE(bed.selectors(1, kOrdOpenStack).empty());
    EXPECT_TRUE(bed.selectors(1, kOrdCreateIoReq).empty());
    EXPECT_EQ(bed.selectors(1, kOrdDeleteList).size(), 1u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeOpenCount), 0u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeDeviceStack), 0xd57b9010u);
}

TEST_F(BootDevice, MalformedQueryAndNoMemory) {
    struct Case {
        uint32_t flags;
        bool alloc_fails;
        uint32_t result;
        size_t allocs;
    };
    const Case cases[] = {
        {4, false, 0xd57b9017u, 0},  // a value of neither kind
        {2, true, 0xd57b9006u, 1},   // no array
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        bed.clear_log();
        list_kernel(false);
        if (c.alloc_fails)
            bed.kernel(kOrdAllocMem, [](PPCContext*) { return 0u; });
        else
            bed.default_kernel(kOrdAllocMem);
        PPCContext* ctx = bed.ctx();
        ctx->cr = 0;
        const uint32_t args[8] = {0x600000u, boot::kTeQueryName, 0, c.flags, 1, 0xd0003u, 0, 0};
        for (uint32_t i = 0; i < 8; ++i) ctx->r[3 + i] = args[i];
        bed.run(boot::kCreateDeviceStackListVa);
        EXPECT_EQ(ctx->r[3], c.result);
        EXPECT_EQ(bed.selectors(1, kOrdAllocMem).size(), c.allocs);
        EXPECT_TRUE(bed.selectors(1, kOrdCreateList).empty());
    }
}

TEST_F(BootDevice, RequestsCountOpensAndCloseTheDeviceStack) {
    uint32_t opens = 0;
    bed.fake(boot::kOpenTeDevice, [&](PPCContext* c) {
        ++opens;
        c->r[3] = 0x7007u;
        c->r[4] = 0x4444u;  // a callee's leftovers in the argument registers
        c->r[6] = 0x6666u;
    });
    bed.kernel(kOrdCreateIoReq, [](PPCContext* c) { return c->r[5] == 0x7007u ? 0x9009u : 0xdeadu; });
    bed.kernel(kOrdDeleteItem, [](PPCContext*) { return 0u; });
    bed.kernel(kOrdCloseStack, [](PPCContext*) { return 0xc105eu; });  // not the deletion's result
    PPCContext* ctx = bed.ctx();

    // Two requests: the device opens once; deleting both closes it once.
    // Each keeps the caller's r29..r31 through stack words that held zero.
    for (int i = 0; i < 2; ++i) {
        for (uint32_t k = 0; k < 3; ++k) {
            ctx->r[29 + k] = 0x12345670u + 16 * i + k;
            bed.guest().poke32(ctx->r[1] - 24 + 12 + 4 * k, 0);
        }
        // The caller's r3..r6 are not the request's arguments.
        for (uint32_t n = 3; n <= 6; ++n) ctx->r[n] = 0x0a0a0000u + 16 * n + i;
        const RunResult r = bed.run(boot::kCreateTeIoReq);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(ctx->r[3], 0x9009u);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(ctx->r[29 + k], 0x12345670u + 16 * i + k) << "r" << 29 + k;
    }
    EXPECT_EQ(opens, 1u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeOpenCount), 2u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeDeviceStack), 0x7007u);
    const auto create = bed.selectors(1, kOrdCreateIoReq);
    ASSERT_EQ(create.size(), 2u);
    EXPECT_EQ(create[1].pc, 0x230u);
    for (const CallRecord& c : create)
        for (uint32_t n = 3; n <= 6; ++n) EXPECT_EQ(c.r(n), n == 5 ? 0x7007u : 0u) << "r" << n;
    for (int i = 0; i < 2; ++i) {
        ctx->r[3] = 0x9009u;
        // A caller's r31 unlike the one the request's creation saved (the
        // same stack word) nor the deletion's result: the deletion keeps it.
        ctx->r[31] = 0x31310000u + i;
        const RunResult r = bed.run(boot::kDeleteTeIoReq);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(ctx->r[3], 0u);
        EXPECT_EQ(bed.selectors(1, kOrdCloseStack).size(), i == 1 ? 1u : 0u) << "only the last delete closes";
    }
    EXPECT_EQ(bed.guest().peek32(boot::kTeOpenCount), 0u);
    const auto closes = bed.selectors(1, kOrdCloseStack);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].pc, 0x2b8u);
    EXPECT_EQ(closes[0].r(3), 0x7007u);
    EXPECT_EQ(bed.selectors(1, kOrdDeleteItem)[0].pc, 0x288u);

    // A refused delete changes nothing.
    bed.kernel(kOrdDeleteItem, [](PPCContext*) { return 0xFFFFFFF1u; });
    bed.guest().poke32(boot::kTeOpenCount, 1);
    ctx->r[3] = 0x9009u;
    bed.run(boot::kDeleteTeIoReq);
    EXPECT_EQ(ctx->r[3], 0xFFFFFFF1u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeOpenCount), 1u);
    EXPECT_EQ(bed.selectors(1, kOrdCloseStack).size(), 1u);

    // A refused request gives its count back and closes the stack it opened.
    bed.guest().poke32(boot::kTeOpenCount, 0);
    bed.kernel(kOrdCreateIoReq, [](PPCContext*) { return 0xFFFFFFF5u; });
    const RunResult r = bed.run(boot::kCreateTeIoReq);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(ctx->r[3], 0xFFFFFFF5u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeOpenCount), 0u);
    const auto closed = bed.selectors(1, kOrdCloseStack);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].pc, 0x254u);
    EXPECT_EQ(closed[1].r(3), 0x7007u);
}

TEST(BootRegistration, CompiledInTableAndImage) {
    reset_guest_registry();
    register_compiled_guests();
    const GuestImageDescriptor* d = registered_guest_image(kModuleBoot);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->file, "ZuruzuZo.m2");
    EXPECT_STREQ(d->name, "zolt_shell");
    const uint32_t layout[8] = {d->text_base, d->text_size, d->text_file_offset, d->data_base,
                                d->data_size, d->data_file_offset, d->bss_base,     d->bss_size};
    const uint32_t want[8] = {0x2e0000, 0x6b8, 0x350, 0x2e06c0, 8, 0xa10, 0x2e06d0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(layout[i], want[i]) << i;
    EXPECT_EQ(d->text_fixup_count + d->data_fixup_count, 0u);

    EXPECT_EQ(recomp_lookup_zuruzuzo(0x2e01c0), &FN_zuruzuzo_CreateTEIOReq__001c0);
    EXPECT_EQ(recomp_lookup_zuruzuzo(0x1c0), &FN_zuruzuzo_CreateTEIOReq__001c0);
    EXPECT_EQ(recomp_lookup_zuruzuzo(0), nullptr);
    EXPECT_EQ(recomp_lookup_zuruzuzo(0x2e0004), nullptr);
    uint32_t slot = 99;
    EXPECT_EQ(gk_resolve_entry(0x2e06b4, kModuleGame, &slot), &FN_zuruzuzo___start__006b4);
    EXPECT_EQ(slot, kModuleBoot);
    EXPECT_EQ(gk_resolve_entry(0x2e06b8, kModuleBoot, nullptr), nullptr);
    const uint32_t rows[7] = {0x2e0000, 0x2e01c0, 0x2e0278, 0x2e02d8, 0x2e0310, 0x2e03f8, 0x2e06b4};
    const DispatchView v = dispatch_view(kModuleBoot);
    ASSERT_EQ(v.count, 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(v.rows[i].guest_addr, rows[i]);
    // The game and the shooter come with it: their images and every row
    // their translated units link in.
    EXPECT_EQ(registered_guest_image(kModuleGame), &game::image_descriptor());
    EXPECT_EQ(registered_guest_image(kModuleShooter), &shooter::image_descriptor());
    for (uint32_t module : {kModuleGame, kModuleShooter}) {
        size_t linked = 0;
        TranslatedRows::for_each(module, [&](const NamedRow&) { ++linked; });
        EXPECT_GT(linked, 0u) << module;
        EXPECT_EQ(dispatch_view(module).count, linked) << module;
    }
    reset_guest_registry();
}
