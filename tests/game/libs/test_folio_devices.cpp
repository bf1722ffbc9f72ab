// Folio opening and closing, the device query array, and OpenTEDevice; the
// kernel's __va_arg and heap are real, the device-stack services scripted.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/os/gk_heap.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs the translated device query and folio routines against scripted kernel selectors and checks
// the results, the query array and the call sites. The query reads its variadic items twice, first
// to count and then to fill an allocated array, passes that array to selector 67 and frees it. The
// fixture's selector 67 copies the array into entries while it is still allocated, and the tests
// compare that copy. OpenTEDevice goes through the same query, then opens a device from the list
// and deletes the list. Recorded call sites are 0x100000 lower than the routine addresses used to
// start them.
constexpr uint32_t kQuery = 0x173478, kOpenTE = 0x173ebc;
constexpr uint32_t kListOut = 0x500000, kList = 0x520000, kNode = 0x520100, kDeviceItem = 0x4321;

// One 16-byte array element in the order the query stores it. The order differs from the
// arguments, where the kind comes before the count and the values.
struct Entry {
    uint32_t name, op, value, kind;
    bool operator==(const Entry&) const = default;
};

class FolioDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy must be made here, since the query frees the array before it returns. The walk
        // stops at the first zero name, so the array has to end with a zero element.
        bed.kernel(67, [this](PPCContext* c) {  // CreateDeviceStackList
            entries.clear();
            float_args = (c->cr & kCrFloatArgs) != 0;
            array = c->r[4];
            ++lists;
            for (uint32_t at = array; rd32(c, at) != 0; at += 16)
                entries.push_back({rd32(c, at), rd32(c, at + 4), rd32(c, at + 8), rd32(c, at + 12)});
            wr32(c, c->r[3], kList);
            // The word at kList + 4 is the first link. For an empty list it points to kList + 8,
            // which is no node, and selector 69 would answer 0xFFFFFFFF if it were opened anyway.
            wr32(c, kList + 4, empty ? kList + 8 : kNode);
            return 0u;
        });
        bed.kernel(68, [](PPCContext*) { return 0u; });
        bed.kernel(69, [](PPCContext* c) { return c->r[3] == kNode ? kDeviceItem : 0xFFFFFFFFu; });
    }
    // Runs the query with these argument words after the list-out pointer:
    // the first seven in r4..r10, the rest on the caller's stack.
    uint32_t query(const std::vector<uint32_t>& words) {
        PPCContext* c = bed.ctx();
        c->r[3] = kListOut;
        // Unused registers are zeroed so that values left by an earlier call cannot be read as
        // further items.
        for (uint32_t i = 0; i < 7; ++i) c->r[4 + i] = i < words.size() ? words[i] : 0;
        // Under the PowerPC calling convention the stack arguments start 8 bytes above r1, so
        // words[7] goes to r1 + 8 and words[8] to r1 + 12.
        for (size_t i = 7; i < words.size(); ++i) bed.guest().poke32(c->r[1] + 8 + 4 * static_cast<uint32_t>(i - 7), words[i]);
        bed.run(kQuery);
        return c->r[3];
    }
    TranslatedBed bed;
    std::vector<Entry> entries;
    // Guest address of the last array given to selector 67, kept so that the free can be matched
    // to it.
    uint32_t array = 0;
    int lists = 0;
    bool empty = false;
    bool float_args = false;
};

}  // namespace

TEST_F(FolioDevices, QueryArrays) {
    // The heap is the real one, so an equal live count after each query shows that the array was
    // given back.
    const int32_t live = m2_guest_heap_live_blocks();
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::vector<Entry> want;
    } cases[] = {
        {"no items", {0}, {}},
        {"count 0, operator 6", {0x10, 6, 1, 0, 0}, {{0x10, 6, 0, 0}}},
        {"count 0, operator 5", {0x10, 5, 1, 0, 0}, {}},
        {"operator 7, count 2", {0x10, 7, 1, 2, 11, 22, 0}, {{0x10, 7, 0, 0}, {0x10, 7, 11, 1}, {0x10, 7, 22, 1}}},
        {"kind 2 passes the string address", {0x10, 0, 2, 1, 0x173918, 0}, {{0x10, 0, 0x173918, 2}}},
        {"items past r10 from the stack",
         {0x10, 0, 1, 3, 1, 2, 3, 0x20, 0, 3, 1, 9, 0},
         {{0x10, 0, 1, 1}, {0x10, 0, 2, 1}, {0x10, 0, 3, 1}, {0x20, 0, 9, 3}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        bed.clear_log();
        EXPECT_EQ(query(k.words), 0u);
        EXPECT_EQ(entries, k.want);
        const auto alloc = bed.selectors(1, 2);
        ASSERT_EQ(alloc.size(), 1u);
        // One extra element of 16 bytes holds the terminator: three entries need 64 bytes, and an
        // empty query still allocates 16. The free must name the same size.
        const uint32_t size = 16 * static_cast<uint32_t>(k.want.size()) + 16;
        EXPECT_EQ(alloc[0].r(3), size);
        const auto freed = bed.selectors(1, 3);
        ASSERT_EQ(freed.size(), 1u);
        EXPECT_EQ(freed[0].r(3), array);
        EXPECT_EQ(freed[0].r(4), size);
        EXPECT_EQ(m2_guest_heap_live_blocks(), live);
    }
    // A value of no kind, or a negative count: refused before any allocation.
    for (const std::vector<uint32_t>& bad : {std::vector<uint32_t>{0x10, 0, 0, 1, 5, 0},
                                             std::vector<uint32_t>{0x10, 0, 1, 0x80000000u, 0}}) {
        bed.clear_log();
        // The marker shows that a refused query leaves the caller's list pointer untouched.
        bed.guest().poke32(kListOut, 0x1234);
        EXPECT_EQ(query(bad), 0xD57B9017u);
        EXPECT_TRUE(bed.selectors(1, 2).empty());
        EXPECT_TRUE(bed.selectors(1, 67).empty());
        EXPECT_EQ(bed.guest().peek32(kListOut), 0x1234u);
    }
    // Kind 0 with count 0 is accepted.
    EXPECT_EQ(query({0x10, 0, 0, 0, 0}), 0u);
}

// Each argument word of an item is taken from its own call site, in the
// counting pass and again in the filling pass, and so are the allocation,
// the list's creation and the free.
TEST_F(FolioDevices, QueryCallsComeFromTheirSites) {
    EXPECT_EQ(query({0x10, 0, 1, 1, 5, 0}), 0u);
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector) calls.emplace_back(r.ordinal, r.pc);
    // Six argument words give six reads in each pass: name, operator, kind, count, the value, and
    // then the name site again, where the zero ends the loop. The allocation falls between the
    // passes, and the free follows the list's creation.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {267, 0x734d0}, {267, 0x734e0}, {267, 0x734f0}, {267, 0x73500}, {267, 0x73520}, {267, 0x734d0},
        {2, 0x73560},   {267, 0x73590}, {267, 0x735a0}, {267, 0x735b0}, {267, 0x735c0}, {267, 0x735f0},
        {267, 0x73590}, {67, 0x73640},  {3, 0x73650}};
    EXPECT_EQ(calls, want);
}

TEST_F(FolioDevices, OpenTEDevice) {
    // The flag is set on entry so that finding it clear in selector 67 proves the routine cleared
    // it before the variadic call.
    bed.ctx()->cr |= kCrFloatArgs;
    bed.ctx()->r[5] = 7;  // a stale operator from the caller is not passed on
    const RunResult r = bed.run(kOpenTE);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_FALSE(float_args) << "the variadic list is made with no float arguments";
    EXPECT_EQ(bed.ctx()->r[3], kDeviceItem);  // the first stack's device, opened
    // One element for each value: an operator of 7 leaking in from r5 would show in op and add an
    // element without a value.
    ASSERT_EQ(entries.size(), 8u);
    // The order is part of the check, and 0xD0009 comes before 0xD0008.
    const uint32_t values[8] = {0xD0003, 0xD0004, 0xD0005, 0xD0006, 0xD0007, 0xD0009, 0xD0008, 0xD000A};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(entries[i].name, 0x173f9cu);
        EXPECT_EQ(entries[i].op, 0u);
        EXPECT_EQ(entries[i].value, values[i]);
        EXPECT_EQ(entries[i].kind, 1u);
    }
    EXPECT_EQ(bed.selectors(1, 68).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 68)[0].r(3), kList);
    empty = true;
    bed.run(kOpenTE);
    EXPECT_EQ(bed.ctx()->r[3], 0xD57B9010u);
    // The log was not cleared between the runs, so 2 means that the list is deleted on the empty
    // path as well.
    EXPECT_EQ(bed.selectors(1, 68).size(), 2u);
}

TEST_F(FolioDevices, FoliosByName) {
    bed.kernel(262, [](PPCContext*) { return 0x777u; });
    // Returning the name's address makes each opening's result reveal which name it passed, and
    // the 0 for any other module catches a lost result from selector 262.
    bed.kernel(103, [](PPCContext* c) { return c->r[3] == 0x777u ? c->r[4] : 0u; });
    bed.kernel(100, [](PPCContext*) { return 0xFFFFFFF0u; });
    const uint32_t opens[4][2] = {{0x173de8, 0x173e14}, {0x173e1c, 0x173e48}, {0x173e54, 0x173e80}, {0x173e8c, 0x173eb8}};
    for (const auto& o : opens) {
        EXPECT_TRUE(bed.run(o[0]).abi_kept) << std::hex << o[0];
        EXPECT_EQ(bed.ctx()->r[3], o[1]);
    }
    for (uint32_t close : {0x173220u, 0x173254u, 0x17328cu, 0x1732c4u}) {
        EXPECT_TRUE(bed.run(close).abi_kept) << std::hex << close;
        EXPECT_EQ(bed.ctx()->r[3], 0xFFFFFFF0u);
    }
    // Index 3 is the fourth closing, so this checks the name that the routine at 0x1732c4 hands
    // over.
    EXPECT_EQ(bed.selectors(1, 100).at(3).r(4), 0x1732f0u);
}

// Each folio opening and closing asks for the current module and then
// imports or unimports, each from its own call site; the triangle-engine
// opening makes its query, opens the stack and deletes the list from its
// own sites.
TEST_F(FolioDevices, FolioAndDeviceCallsComeFromTheirSites) {
    const auto sites = [this] {
        std::vector<uint32_t> out;
        for (const CallRecord& r : bed.log())
            if (r.kind == CallRecord::Kind::Selector && (r.ordinal == 262 || r.ordinal == 103 || r.ordinal == 100 ||
                                                         r.ordinal == 67 || r.ordinal == 68))
                out.push_back(r.pc);
        return out;
    };
    bed.kernel(262, [](PPCContext*) { return 0x777u; });
    bed.kernel(103, [](PPCContext*) { return 0u; });
    bed.kernel(100, [](PPCContext*) { return 0u; });
    // Each pair is a routine and its first call site, 12 bytes past the entry; the second call
    // follows 8 bytes later.
    const uint32_t fns[8][2] = {{0x173de8, 0x73df4}, {0x173e1c, 0x73e28}, {0x173e54, 0x73e60}, {0x173e8c, 0x73e98},
                                {0x173220, 0x7322c}, {0x173254, 0x73260}, {0x17328c, 0x73298}, {0x1732c4, 0x732d0}};
    for (const auto& f : fns) {
        SCOPED_TRACE(f[0]);
        bed.clear_log();
        bed.run(f[0]);
        EXPECT_EQ(sites(), (std::vector<uint32_t>{f[1], f[1] + 8}));
    }
    bed.log_rows();
    bed.clear_log();
    bed.run(kOpenTE);
    EXPECT_EQ(bed.ctx()->r[3], kDeviceItem);
    const auto query_calls = bed.calls_to(0x173478);
    ASSERT_EQ(query_calls.size(), 1u);
    // lr holds the return address, so the call itself sits one instruction earlier, at 0x73f1c.
    EXPECT_EQ(query_calls[0].lr, 0x73f20u);
    std::vector<uint32_t> opened;
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector && r.ordinal == 68) opened.push_back(r.pc);
    EXPECT_EQ(opened, std::vector<uint32_t>{0x73f58});
    std::vector<uint32_t> open_sites;
    for (const CallRecord& r : bed.selectors(1, 69)) open_sites.push_back(r.pc);
    EXPECT_EQ(open_sites, std::vector<uint32_t>{0x73f48});
}
