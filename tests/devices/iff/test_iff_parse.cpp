// Entry and exit handlers as guest calls, property chunks and their scope,
// context information and its purging.
#include <algorithm>
#include <cstring>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "kernel/os/gk_heap.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"
#include "test_iff_fixture.h"
#include "tests/devices/diag_env.h"

using namespace iff_test;
using namespace tessel;

namespace {

constexpr uint32_t kFnContinue = 0x101000;  // logs (r3, r4), returns 1
constexpr uint32_t kFnStop = 0x101100;      // returns 0
constexpr uint32_t kFnFindProp = 0x101200;  // looks up (TEST, PRPS), returns 1
constexpr uint32_t kFnPurge = 0x101300;     // purge hook: logs, frees the block
constexpr uint32_t kFnOther = 0x101400;     // returns 0x1234
constexpr uint32_t kFnMoveOther = 0x101500; // purge hook: frees its block, stores g_other on the master
constexpr uint32_t kFnRenewOther = 0x101600; // purge hook: frees g_other, allocates a detached g_made
constexpr uint32_t kFnPopAgain = 0x101700;  // purge hook: frees its block, pops the first parser's top level
constexpr uint32_t kFnDeleteParser = 0x101900;  // deletes the parser it was called for, returns 1
constexpr uint32_t kFnEnterChunk = 0x101A00;   // purge hook: frees its block, raw-steps g_parser once
constexpr uint32_t kFnReopen = 0x101B00;  // purge hook: deletes its parser, takes its block, opens g_reopen_path

struct Call {
    uint32_t fn, r3, r4;
};
std::vector<Call> g_calls;
std::vector<RecompTailFrame*> g_frames;  // the tail-call frame each kFnContinue call saw
std::vector<std::string> g_found;  // property data seen by kFnFindProp ("" = none)
uint32_t g_other = 0;              // the block kFnMoveOther moves
uint32_t g_made = 0;               // the block kFnRenewOther allocated
uint32_t g_parser = 0;             // the parser kFnEnterChunk steps
uint32_t g_entered = 0;            // what that step returned

uint32_t dispatch(PPCContext* ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
    uint32_t reg = 3;
    for (uint32_t a : args) ctx->r[reg++] = a;
    recomp_call_iff_dispatch(ctx, ordinal, 0);
    return ctx->r[3];
}

uint64_t fn_continue(PPCContext* ctx) {
    g_calls.push_back({kFnContinue, ctx->r[3], ctx->r[4]});
    g_frames.push_back(g_recomp_tail_frame);
    ctx->r[3] = 1;
    return 0;
}
uint64_t fn_stop(PPCContext* ctx) {
    g_calls.push_back({kFnStop, ctx->r[3], ctx->r[4]});
    ctx->r[3] = 0;
    return 0;
}
uint64_t fn_other(PPCContext* ctx) {
    ctx->r[3] = 0x1234;
    return 0;
}
uint64_t fn_find_prop(PPCContext* ctx) {
    const uint32_t data = dispatch(ctx, kFindProp, {ctx->r[3], id4("TEST"), id4("PRPS")});
    std::string s;
    if (data) {
        const uint32_t size = rd32(ctx, data + 4);
        const uint32_t bytes = rd32(ctx, data + 8);
        EXPECT_EQ(rd32(ctx, data), 0u);
        EXPECT_EQ(bytes, data + 12);
        for (uint32_t i = 0; i < size; ++i) s += char(rd8(ctx, bytes + i));
    }
    g_found.push_back(s);
    ctx->r[3] = 1;
    return 0;
}
uint64_t fn_purge(PPCContext* ctx) {
    g_calls.push_back({kFnPurge, ctx->r[3], ctx->r[4]});
    dispatch(ctx, kFreeInfo, {ctx->r[4]});
    return 0;
}

uint64_t fn_move_other(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], block = ctx->r[4];
    g_calls.push_back({kFnMoveOther, parser, block});
    dispatch(ctx, kFreeInfo, {block});
    dispatch(ctx, kStoreInfo, {parser, g_other, 0});
    return 0;
}

uint64_t fn_renew_other(PPCContext* ctx) {
    g_calls.push_back({kFnRenewOther, ctx->r[3], ctx->r[4]});
    dispatch(ctx, kFreeInfo, {g_other});
    g_made = dispatch(ctx, kAllocInfo, {1, 2, 3, 0, 0});
    return 0;
}

uint64_t fn_pop_again(PPCContext* ctx) {
    g_calls.push_back({kFnPopAgain, ctx->r[3], ctx->r[4]});
    dispatch(ctx, kFreeInfo, {ctx->r[4]});
    EXPECT_EQ(gk_iff_pop_chunk_r(0), 0u);
    return 0;
}

uint64_t fn_enter_chunk(PPCContext* ctx) {
    g_calls.push_back({kFnEnterChunk, ctx->r[3], ctx->r[4]});
    dispatch(ctx, kFreeInfo, {ctx->r[4]});
    g_entered = dispatch(ctx, kParse, {g_parser, 2});
    return 0;
}

uint64_t fn_delete_parser(PPCContext* ctx) {
    g_calls.push_back({kFnDeleteParser, ctx->r[3], ctx->r[4]});
    dispatch(ctx, kDelete, {ctx->r[3]});
    ctx->r[3] = 1;
    return 0;
}

// kFnReopen's parser, opened in the slot its deleted parser left, and the
// block it holds so that the new parser gets another address.
const char* g_reopen_path = "";
uint32_t g_reopened = 0, g_reopen_hold = 0;
uint64_t fn_reopen(PPCContext* ctx) {
    g_calls.push_back({kFnReopen, ctx->r[3], ctx->r[4]});
    dispatch(ctx, kDelete, {ctx->r[3]});
    g_reopen_hold = gk_heap_alloc_masked(kIffParserBlockBytes, 0, 0, 0, "test_hold");
    constexpr uint32_t kPath = 0x10400, kOut = 0x10500;
    std::memcpy(ctx->mem + kPath, g_reopen_path, std::strlen(g_reopen_path) + 1);
    wr32(ctx, kOut, 0);
    dispatch(ctx, kCreate, {kOut, 0, 10, kPath, 0});
    g_reopened = rd32(ctx, kOut);
    return 0;
}

// The context a handler ran on.
PPCContext* g_ran_on = nullptr;
constexpr uint32_t kFnWhere = 0x101800;  // records its context, returns 1
uint64_t fn_where(PPCContext* ctx) {
    g_ran_on = ctx;
    ctx->r[3] = 1;
    return 0;
}

int record_of(uint32_t block) {
    for (int i = 0; i < kIffInfoRecords; ++i)
        if (g_iff_infos[i].in_use && g_iff_infos[i].block == block) return i;
    return -1;
}

// An entry handler that purges g_purge_block's record while the runtime
// keeps no active context, as a callback reached from elsewhere would.
constexpr uint32_t kFnPurgeUnkept = 0x101C00;
uint32_t g_purge_block = 0;
uint64_t fn_purge_unkept(PPCContext* ctx) {
    PPCContext* const active = m2_guest_kernel_get_active_context();
    m2_guest_kernel_set_active_context(nullptr);
    gk_iff_purge_info(record_of(g_purge_block));
    m2_guest_kernel_set_active_context(active);
    ctx->r[3] = 1;
    return 0;
}

int records_in_use() {
    int n = 0;
    for (const auto& r : g_iff_infos) n += r.in_use;
    return n;
}

class IffParseTest : public IffTest {
protected:
    testbed::GuestProgram program;
    void SetUp() override {
        IffTest::SetUp();
        g_calls.clear();
        g_frames.clear();
        g_found.clear();
        program.add_text(0, 0x100000, 0x10000);
        program.add_function(0, kFnContinue, &fn_continue);
        program.add_function(0, kFnStop, &fn_stop);
        program.add_function(0, kFnFindProp, &fn_find_prop);
        program.add_function(0, kFnPurge, &fn_purge);
        program.add_function(0, kFnOther, &fn_other);
        program.add_function(0, kFnMoveOther, &fn_move_other);
        program.add_function(0, kFnRenewOther, &fn_renew_other);
        program.add_function(0, kFnPopAgain, &fn_pop_again);
        program.add_function(0, kFnWhere, &fn_where);
        program.add_function(0, kFnDeleteParser, &fn_delete_parser);
        program.add_function(0, kFnEnterChunk, &fn_enter_chunk);
        program.add_function(0, kFnReopen, &fn_reopen);
        program.add_function(0, kFnPurgeUnkept, &fn_purge_unkept);
    }
    uint32_t entry(uint32_t p, const char* type, const char* id, uint32_t fn, uint32_t user, uint32_t loc = 0) {
        return call(kEntryHandler, {p, id4(type), id4(id), loc, fn, user});
    }
    uint32_t exit_handler(uint32_t p, const char* type, const char* id, uint32_t fn, uint32_t user) {
        return call(kExitHandler, {p, id4(type), id4(id), 0, fn, user});
    }
    // Registers (type, id) pairs followed by a zero type.
    uint32_t register_props(uint32_t p, std::initializer_list<std::pair<const char*, const char*>> pairs) {
        uint32_t a = 0x30000;
        for (const auto& pr : pairs) {
            guest.poke32(a, id4(pr.first));
            guest.poke32(a + 4, id4(pr.second));
            a += 8;
        }
        guest.poke32(a, 0);
        return call(kRegisterProps, {p, 0x30000});
    }
};

}  // namespace

TEST_F(IffParseTest, HandlersRunAsGuestCallsInScanMode) {
    const uint32_t p = open("h.iff", group("FORM", "TEST", {chunk("NAME", text("x")), chunk("BODY", text("yy"))}));
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnContinue, 77), 0u);
    ASSERT_EQ(exit_handler(p, "TEST", "FORM", kFnContinue, 88), 0u);
    const uint32_t r1_before = ctx()->r[1];
    ctx()->r[20] = 0xCAFE;

    // A handler's tail calls land in a frame of its own; the caller's frame
    // is back once the parse returns.
    RecompTailFrame outer{};
    g_recomp_tail_frame = &outer;
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
    EXPECT_EQ(g_recomp_tail_frame, &outer);
    g_recomp_tail_frame = nullptr;
    EXPECT_EQ(g_frames, (std::vector<RecompTailFrame*>{nullptr, nullptr}));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].r3, p);
    EXPECT_EQ(g_calls[0].r4, 77u);
    EXPECT_EQ(g_calls[1].r4, 88u);
    EXPECT_EQ(ctx()->r[1], r1_before);
    EXPECT_EQ(ctx()->r[20], 0xCAFEu);
}

// With every information record taken, entry and exit handlers are out of
// memory: nothing is written for them, not even at a null block, and the
// parse calls none. A freed record then takes a handler again.
TEST_F(IffParseTest, HandlersWithEveryRecordTakenAreOutOfMemory) {
    const uint32_t p = open("full.iff", group("FORM", "TEST", {chunk("BODY", text("yy"))}));
    std::vector<uint32_t> blocks;
    for (int i = 0; i < kIffInfoRecords; ++i) {
        blocks.push_back(call(kAllocInfo, {1, 2, 3, 12, 0}));
        ASSERT_NE(blocks.back(), 0u) << i;
    }
    guest.poke32(kIffInfoHeaderBytes, 0x5A5A5A5A);
    guest.poke32(kIffInfoHeaderBytes + 4, 0x5A5A5A5A);
    EXPECT_EQ(entry(p, "TEST", "BODY", kFnContinue, 77), kIffErrNoMem);
    EXPECT_EQ(exit_handler(p, "TEST", "FORM", kFnContinue, 88), kIffErrNoMem);
    EXPECT_EQ(guest.peek32(kIffInfoHeaderBytes), 0x5A5A5A5Au);
    EXPECT_EQ(guest.peek32(kIffInfoHeaderBytes + 4), 0x5A5A5A5Au);
    EXPECT_EQ(records_in_use(), kIffInfoRecords);
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
    EXPECT_TRUE(g_calls.empty());

    gk_iff_free_info(blocks.back());
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnContinue, 77), 0u);
    EXPECT_EQ(records_in_use(), kIffInfoRecords);
}

TEST_F(IffParseTest, HandlerResultsEndTheScan) {
    const Bytes file = group("FORM", "TEST", {chunk("BODY", text("a")), chunk("BODY", text("b"))});
    const uint32_t p = open("s.iff", file);
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnStop, 0), 0u);
    EXPECT_EQ(parse(p, 0), 0u);  // first BODY
    EXPECT_EQ(node_of(p).id, id4("BODY"));
    EXPECT_EQ(parse(p, 0), 0u);  // second BODY
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
    EXPECT_EQ(g_calls.size(), 2u);

    // Any result other than 1 is the call's result; an unknown function is refused.
    const uint32_t q = open("s2.iff", file);
    ASSERT_EQ(entry(q, "TEST", "BODY", kFnOther, 0), 0u);
    EXPECT_EQ(parse(q, 0), 0x1234u);
    const uint32_t u = open("s3.iff", file);
    ASSERT_EQ(entry(u, "TEST", "BODY", 0x105550, 0), 0u);
    EXPECT_EQ(parse(u, 0), kIffErrBadArg);
    // A handler that deletes its own parser ends the scan as a bad argument.
    const uint32_t d = open("s4.iff", file);
    ASSERT_EQ(entry(d, "TEST", "BODY", kFnDeleteParser, 0), 0u);
    EXPECT_EQ(parse(d, 0), kIffErrBadArg);
    EXPECT_EQ(g_calls.back().fn, kFnDeleteParser);
    for (const auto& st : g_iff_states) EXPECT_NE(st.in_use ? st.parser : 0u, d);
}

TEST_F(IffParseTest, StepModeReturnsAfterHandlers) {
    const uint32_t p = open("st.iff", group("FORM", "TEST", {chunk("BODY", text("a"))}));
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnContinue, 1), 0u);
    ASSERT_EQ(exit_handler(p, "TEST", "BODY", kFnContinue, 2), 0u);
    EXPECT_EQ(step_all(p), (std::vector<uint32_t>{0, 0, kIffEndOfContext, kIffEndOfContext, kIffEndOfFile}));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].r4, 1u);
    EXPECT_EQ(g_calls[1].r4, 2u);
}

TEST_F(IffParseTest, APropertyIsFoundOnlyInsideItsForm) {
    const Bytes file = group("FORM", "OUTR",
                             {group("FORM", "TEST", {chunk("PRPS", text("abc")), chunk("BODY", text("1"))}),
                              group("FORM", "TEST", {chunk("BODY", text("2"))})});
    const uint32_t p = open("prop.iff", file);
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnFindProp, 0), 0u);
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
    EXPECT_EQ(g_found, (std::vector<std::string>{"abc", ""}));
}

// An empty property chunk is stored like any other: the parse goes on to the
// end of the file with one more record.
TEST_F(IffParseTest, AnEmptyPropertyIsStored) {
    const uint32_t p = open("empty.iff", group("FORM", "TEST", {chunk("PRPS", {}), chunk("BODY", text("1"))}));
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    const int registered = records_in_use();
    ASSERT_EQ(parse(p, 1), 0u);  // into the FORM
    ASSERT_EQ(parse(p, 1), 0u);  // into PRPS
    EXPECT_EQ(parse(p, 1), kIffEndOfContext);
    EXPECT_EQ(records_in_use(), registered + 1);
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
}

// With provenance armed, the copy of a property chunk's bytes is filed as a
// host write under the running guest's pc.
TEST_F(IffParseTest, AStoredPropertyIsFiledUnderTheGuestsPc) {
    struct Write {
        uint32_t pc;
        std::string bytes;
    };
    static std::vector<Write> writes;
    writes.clear();
    diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t* mem, uint32_t ea, uint32_t length, uint32_t pc, uint32_t, uint32_t) {
        if (length <= 16) writes.push_back({pc, std::string(reinterpret_cast<const char*>(mem + ea), length)});
    };
    const devices_test::ProvenanceScope scope(hooks);
    const uint32_t p = open("pv.iff", group("FORM", "TEST", {chunk("PRPS", text("abc")), chunk("BODY", text("1"))}));
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    ctx()->pc = 0x100400;
    g_gk_active_cpu = ctx();
    m2_provenance_active = 1;
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
    m2_provenance_active = 0;
    const auto copy = std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.bytes == "abc"; });
    ASSERT_NE(copy, writes.end());
    EXPECT_EQ(copy->pc, 0x100400u);
}

// A property chunk cut short by the end of the file ends the parse and
// stores nothing.
TEST_F(IffParseTest, ACutPropertyEndsTheParse) {
    Bytes file = group("FORM", "TEST", {chunk("PRPS", text("0123456789abcdefghij"))});
    file.resize(file.size() - 16);
    const uint32_t p = open("cut.iff", file);
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    const int registered = records_in_use();
    EXPECT_EQ(parse(p, 0), kIffErrPrematureEnd);
    EXPECT_EQ(records_in_use(), registered);
}

// A property chunk too large for a record of 32-bit size with its 12-byte
// header is refused as too big before anything is allocated; the largest
// that still fits asks for the memory and finds none.
TEST_F(IffParseTest, APropertyTooLargeForARecordIsTooBig) {
    for (const auto& [size, want] : {std::pair<uint32_t, uint32_t>{0xFFFFFFF4u, kIffErrTooBig},
                                     {0xFFFFFFF3u, kIffErrNoMem}}) {
        SCOPED_TRACE(size);
        Bytes file;
        put32(file, id4("FORM"));
        put32(file, 0xFFFFFFFDu);
        put32(file, 1);
        put32(file, 0x100);
        put32(file, id4("TEST"));
        put32(file, id4("PRPS"));
        put32(file, 0xFFFFFFFDu);
        put32(file, 0);
        put32(file, size);
        for (int i = 0; i < 16; ++i) file.push_back(uint8_t(i));
        const uint32_t p = open("huge.iff", file);
        ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
        const int registered = records_in_use();
        EXPECT_EQ(parse(p, 0), want);
        EXPECT_EQ(records_in_use(), registered);
    }
}

// A chunk header the file cuts inside its eight bytes ends the parse as
// premature, whatever lay in memory where the rest would go.
TEST_F(IffParseTest, ACutChunkHeaderEndsTheParsePrematurely) {
    for (const size_t keep : {1u, 5u, 7u}) {
        SCOPED_TRACE(keep);
        Bytes file = group("FORM", "TEST", {chunk("BODY", text("0123456789"))});
        file.resize(12 + keep);
        const uint32_t p = open("cut.iff", file);
        EXPECT_EQ(parse(p, 0), kIffErrPrematureEnd);
        const Node form = node_of(p);  // no chunk was entered
        EXPECT_EQ(form.id, 0x464F524Du);
        EXPECT_EQ(form.position, 4u + keep);
    }
}

// A handler runs on the context the folio was called with, not the bound one.
TEST_F(IffParseTest, HandlersRunOnTheCallersContext) {
    const uint32_t p = open("h.iff", group("FORM", "TEST", {chunk("BODY", text("ab"))}));
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnWhere, 0), 0u);
    PPCContext caller = *ctx();
    PPCContext* const active = m2_guest_kernel_get_active_context();
    m2_guest_kernel_set_active_context(nullptr);
    g_ran_on = nullptr;
    EXPECT_EQ(dispatch(&caller, kParse, {p, 0}), kIffEndOfFile);
    EXPECT_EQ(g_ran_on, &caller);
    EXPECT_EQ(m2_guest_kernel_get_active_context(), nullptr) << "and the active context is put back";
    m2_guest_kernel_set_active_context(active);
}

// A hook run inside a folio call while no active context is kept runs on
// the context the call came in on, not on the bound guest's.
TEST_F(IffParseTest, AHookWithoutAnActiveContextRunsOnTheFolioCallersContext) {
    const uint32_t p = open("u.iff", group("FORM", "TEST", {chunk("BODY", text("ab"))}));
    g_purge_block = call(kAllocInfo, {1, 2, 3, 0, kFnWhere});
    ASSERT_NE(g_purge_block, 0u);
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnPurgeUnkept, 0), 0u);
    PPCContext caller = *ctx();
    g_ran_on = nullptr;
    EXPECT_EQ(dispatch(&caller, kParse, {p, 0}), kIffEndOfFile);
    EXPECT_EQ(g_ran_on, &caller);
}

// A record purged outside any folio call, with no active context, hands its
// block to the hook on the bound guest's context.
TEST_F(IffParseTest, APurgeOutsideAFolioCallRunsTheHookOnTheBoundContext) {
    const uint32_t block = call(kAllocInfo, {1, 2, 3, 0, kFnWhere});
    ASSERT_NE(block, 0u);
    PPCContext* const active = m2_guest_kernel_get_active_context();
    m2_guest_kernel_set_active_context(nullptr);
    g_ran_on = nullptr;
    gk_iff_purge_info(record_of(block));
    m2_guest_kernel_set_active_context(active);
    EXPECT_EQ(g_ran_on, ctx());
}

TEST_F(IffParseTest, APropertyInAListPropReachesTheListsForms) {
    const Bytes file = group("LIST", "TEST",
                             {group("PROP", "TEST", {chunk("PRPS", text("shared"))}),
                              group("FORM", "TEST", {chunk("BODY", {})}), group("FORM", "TEST", {chunk("BODY", {})})});
    const uint32_t p = open("list.iff", file);
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnFindProp, 0), 0u);
    EXPECT_EQ(parse(p, 0), kIffEndOfFile);
    EXPECT_EQ(g_found, (std::vector<std::string>{"shared", "shared"}));
}

TEST_F(IffParseTest, APropertyMatchingTheOutermostContainerHasNoScope) {
    const uint32_t p = open("outer.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
    ASSERT_EQ(register_props(p, {{"TEST", "FORM"}}), 0u);
    EXPECT_EQ(parse(p, 0), kIffErrNoScope);
}

TEST_F(IffParseTest, RegisteringPropertiesReplacesAndStopsAfter32) {
    const uint32_t p = open("reg.iff", group("FORM", "TEST", {}));
    ASSERT_EQ(register_props(p, {{"TEST", "AAAA"}, {"TEST", "AAAA"}}), 0u);
    EXPECT_EQ(records_in_use(), 1);

    for (uint32_t i = 0; i < 40; ++i) {  // no terminator within 32 pairs
        guest.poke32(0x30000 + 8 * i, id4("TEST"));
        guest.poke32(0x30004 + 8 * i, id4("P000") + i);
    }
    EXPECT_EQ(call(kRegisterProps, {p, 0x30000}), 0u);
    EXPECT_EQ(records_in_use(), 33);
    EXPECT_EQ(call(kRegisterProps, {p, 0}), kIffErrBadArg);
    EXPECT_EQ(call(kRegisterProps, {p, 0xFFFFFFFCu}), kIffErrBadArg);

    // With every information record taken a registration is out of memory.
    for (int i = 0; i < kIffInfoRecords && call(kAllocInfo, {1, 2, 3, 12, 0}) != 0; ++i) {
    }
    ASSERT_EQ(records_in_use(), kIffInfoRecords);
    EXPECT_EQ(register_props(p, {{"TEST", "FULL"}}), kIffErrNoMem);
    EXPECT_EQ(call(kFindInfo, {p, id4("TEST"), id4("FULL"), kIffIdentEntry}), 0u);
    EXPECT_EQ(call(kFindInfo, {p + 0x100, id4("TEST"), id4("AAAA"), kIffIdentEntry}), 0u) << "no such parser";
}

// A registration is an entry record whose two data words (no handler, no
// user word) read zero, even over a freed record's leftovers.
TEST_F(IffParseTest, ARegisteredPropertyHoldsNoHandlerWords) {
    const uint32_t p = open("regz.iff", group("FORM", "TEST", {}));
    const uint32_t old = call(kAllocInfo, {1, 2, 3, 12, 0});
    ASSERT_NE(old, 0u);
    for (uint32_t i = 0; i < 12; i += 4) guest.poke32(old + kIffInfoHeaderBytes + i, 0xDEADBEEFu);
    call(kFreeInfo, {old});
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    const uint32_t block = call(kFindInfo, {p, id4("TEST"), id4("PRPS"), kIffIdentEntry});
    ASSERT_EQ(block, old);  // the freed block again, so the leftovers are there
    EXPECT_EQ(guest.peek32(block + 12), 8u);
    EXPECT_EQ(guest.peek32(block + kIffInfoHeaderBytes), 0u);
    EXPECT_EQ(guest.peek32(block + kIffInfoHeaderBytes + 4), 0u);
}

// A new block's header is written whole over a freed block's leftovers; a
// block the heap cannot give is refused with no address.
TEST_F(IffParseTest, AnInformationBlocksHeaderIsWrittenAfresh) {
    constexpr uint32_t kDirtied = 0x1000;
    const uint32_t probe = call(kAllocInfo, {1, 2, 3, 12, 0});
    ASSERT_NE(probe, 0u);
    call(kFreeInfo, {probe});
    for (uint32_t i = 0; i < kDirtied; i += 4) guest.poke32(probe + i, 0xDEADBEEFu);
    const uint32_t block = call(kAllocInfo, {4, 5, 6, 12, 7});
    ASSERT_GE(block, probe);
    ASSERT_LE(block + kIffInfoHeaderBytes, probe + kDirtied);
    std::vector<uint32_t> header;
    for (uint32_t i = 0; i < kIffInfoHeaderBytes; i += 4) header.push_back(guest.peek32(block + i));
    EXPECT_EQ(header, (std::vector<uint32_t>{0, 0, 0, 12, block + kIffInfoHeaderBytes, 5, 4, 6, 7}));
    call(kFreeInfo, {block});
    // A block of 16 MB, whose heap size word has a high byte, starts with a
    // clear word too.
    const uint32_t big = call(kAllocInfo, {1, 2, 3, 0x01000000u, 0});
    ASSERT_NE(big, 0u);
    EXPECT_EQ(guest.peek32(big), 0u);
    EXPECT_EQ(guest.peek32(big + 12), 0x01000000u);
    call(kFreeInfo, {big});
    // A size whose block would not fit in 32 bits gets no block, the one
    // that wraps to nothing included.
    for (const uint32_t size : {0xF0000000u, 0u - kIffInfoHeaderBytes})
        EXPECT_EQ(call(kAllocInfo, {1, 2, 3, size, 0}), 0u) << size;
    // The folio's own allocations are held to the same bound.
    for (const uint32_t size : {0u - kIffInfoHeaderBytes + 4, 0xFFFFFFFFu})
        EXPECT_EQ(gk_iff_alloc_info(1, 2, 3, size, 0, 1), 0u) << size;
    EXPECT_EQ(records_in_use(), 0);
}

TEST_F(IffParseTest, ContextInformationStoreFindAndPurge) {
    const uint32_t p = open("ci.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
    const uint32_t USER = id4("user");
    const uint32_t block = call(kAllocInfo, {id4("TEST"), id4("FORM"), USER, 4, kFnPurge});
    ASSERT_NE(block, 0u);
    EXPECT_EQ(guest.peek32(block + 12), 4u);
    EXPECT_EQ(guest.peek32(block + 16), block + 36);
    EXPECT_EQ(guest.peek32(block + 20), id4("FORM"));
    EXPECT_EQ(guest.peek32(block + 24), id4("TEST"));
    EXPECT_EQ(guest.peek32(block + 28), USER);
    EXPECT_EQ(guest.peek32(block + 32), kFnPurge);

    EXPECT_EQ(call(kStoreInfo, {p, block, 3}), kIffErrBadLocation);
    EXPECT_EQ(call(kStoreInfo, {p, block, 2}), kIffErrNoScope);
    EXPECT_EQ(call(kStoreInfo, {p, 0x4444, 1}), kIffErrBadArg);
    EXPECT_EQ(call(kStoreInfo, {0x4444, block, 0}), kIffErrBadArg) << "no such parser";
    ASSERT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(call(kStoreInfo, {p, block, 1}), 0u);  // on the FORM's level
    EXPECT_EQ(call(kFindInfo, {p, id4("TEST"), id4("FORM"), USER}), block);

    // Leaving the FORM purges it through its hook, which frees it.
    EXPECT_EQ(step_all(p), (std::vector<uint32_t>{0, kIffEndOfContext, kIffEndOfContext, kIffEndOfFile}));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].fn, kFnPurge);
    EXPECT_EQ(g_calls[0].r3, p);
    EXPECT_EQ(g_calls[0].r4, block);
    EXPECT_EQ(call(kFindInfo, {p, id4("TEST"), id4("FORM"), USER}), 0u);
    EXPECT_EQ(records_in_use(), 0);
}

// A purge hook that pops the level being left itself leaves the rest of the
// stack alone: the level above is not popped with it.
TEST_F(IffParseTest, APurgeHookThatPopsItsOwnLevelPopsNothingMore) {
    const uint32_t p = open("pop.iff", group("FORM", "TEST", {chunk("BODY", text("12")), chunk("NEXT", text("3"))}));
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);  // into BODY, read whole so no pop moves the stream
    ASSERT_EQ(call(kRead, {p, kBufAddr, 2}), 2u);
    ASSERT_EQ(g_iff_states[0].depth, 3u);
    const uint32_t block = call(kAllocInfo, {1, 2, 3, 0, kFnPopAgain});
    ASSERT_NE(block, 0u);
    ASSERT_EQ(call(kStoreInfo, {p, block, 1}), 0u);
    std::vector<uint32_t> steps;
    while (g_calls.empty() && steps.size() < 4) steps.push_back(parse(p, 1));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].fn, kFnPopAgain);
    // The step that left BODY went on into NEXT, still inside the FORM.
    EXPECT_EQ(steps, (std::vector<uint32_t>{kIffEndOfContext, 0}));
    EXPECT_EQ(g_iff_states[0].depth, 3u);
    EXPECT_EQ(step_all(p), (std::vector<uint32_t>{kIffEndOfContext, kIffEndOfContext, kIffEndOfFile}));
    EXPECT_EQ(records_in_use(), 0);
}

TEST_F(IffParseTest, RemovedInformationStaysUntilFreed) {
    const uint32_t p = open("rm.iff", group("FORM", "TEST", {}));
    const uint32_t block = call(kAllocInfo, {1, 2, 3, 0, 0});
    ASSERT_NE(block, 0u);
    ASSERT_EQ(call(kStoreInfo, {p, block, 0}), 0u);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), block);
    EXPECT_EQ(call(kRemoveInfo, {block}), 0u);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), 0u);
    EXPECT_EQ(records_in_use(), 1);
    // Deleting the parser leaves the detached record alone.
    EXPECT_EQ(call(kDelete, {p}), 0u);
    EXPECT_EQ(records_in_use(), 1);
    EXPECT_EQ(call(kFreeInfo, {block}), 0u);
    EXPECT_EQ(records_in_use(), 0);

    // A level or parser slot outside the stack stores nothing.
    const uint32_t loose = call(kAllocInfo, {1, 2, 3, 0, 0});
    const int rec = record_of(loose);
    ASSERT_GE(rec, 0);
    const uint32_t depth = g_iff_states[0].depth;
    for (const auto& [slot, level] : {std::pair{0, -1}, {0, kIffContextLevels}, {-1, 0}, {kIffParserSlots, 0}}) {
        gk_iff_attach_info(slot, level, rec);
        EXPECT_EQ(g_iff_infos[rec].parser_slot, -1) << slot << " " << level;
        EXPECT_EQ(g_iff_infos[rec].level, -1) << slot << " " << level;
        EXPECT_EQ(g_iff_infos[rec].in_use, 1) << slot << " " << level;
    }
    EXPECT_EQ(g_iff_states[0].depth, depth);
    EXPECT_EQ(call(kFreeInfo, {loose}), 0u);

    // Storing one record twice at different levels moves it.
    const uint32_t q = open("rm2.iff", group("FORM", "TEST", {}));
    const uint32_t b2 = call(kAllocInfo, {1, 2, 3, 0, 0});
    ASSERT_EQ(call(kStoreInfo, {q, b2, 0}), 0u);
    ASSERT_EQ(parse(q, 1), 0u);
    ASSERT_EQ(call(kStoreInfo, {q, b2, 1}), 0u);
    ASSERT_EQ(call(kStoreInfo, {q, b2, 1}), 0u);
    EXPECT_EQ(g_iff_states[0].contexts[0].info_head, -1);
    EXPECT_EQ(step_all(q), (std::vector<uint32_t>{kIffEndOfContext, kIffEndOfFile}));
    EXPECT_EQ(records_in_use(), 0);
}

// Every info record can be taken; with all of them in use the next
// allocation gets no block.
TEST_F(IffParseTest, InfoAllocationStopsWhenEveryRecordIsInUse) {
    for (int i = 0; i < kIffInfoRecords; ++i) ASSERT_NE(call(kAllocInfo, {1, 2, 3, 0, 0}), 0u) << i;
    EXPECT_EQ(records_in_use(), kIffInfoRecords);
    EXPECT_EQ(call(kAllocInfo, {1, 2, 3, 0, 0}), 0u);
    EXPECT_EQ(records_in_use(), kIffInfoRecords);
}

// A level holding every record finds each of them: the first stored, now
// the last on its list, as well as the newest.
TEST_F(IffParseTest, ALevelHoldingEveryRecordFindsTheOldestToo) {
    const uint32_t p = open("full.iff", group("FORM", "TEST", {}));
    std::vector<uint32_t> blocks;
    for (uint32_t i = 0; i < uint32_t(kIffInfoRecords); ++i) {
        blocks.push_back(call(kAllocInfo, {1, 2, 100 + i, 0, 0}));
        ASSERT_NE(blocks.back(), 0u) << i;
        ASSERT_EQ(call(kStoreInfo, {p, blocks.back(), 0}), 0u) << i;
    }
    for (const uint32_t i : {0u, 1u, uint32_t(kIffInfoRecords) - 1})
        EXPECT_EQ(call(kFindInfo, {p, 1, 2, 100 + i}), blocks[i]) << i;
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 100 + uint32_t(kIffInfoRecords)}), 0u);
}

// Freeing a block gives the heap the size its header holds now: with the
// header as written the block goes back (the next one of its size takes
// its place); with a size the guest changed the heap refuses it, and a
// size past 32 bits frees nothing, so the block stays taken. The record
// is free in every case.
TEST_F(IffParseTest, FreeingABlockGivesTheHeapTheSizeItsHeaderHolds) {
    struct Case {
        const char* name;
        uint32_t high, low;  // the header's size words at +8 and +12
        bool returned;
    };
    for (const Case& c : {Case{"as written", 0, 8, true}, Case{"size changed", 0, 100, false},
                          Case{"past 32 bits", 1, 8, false}}) {
        SCOPED_TRACE(c.name);
        const uint32_t block = call(kAllocInfo, {1, 2, 3, 8, 0});
        ASSERT_NE(block, 0u);
        guest.poke32(block + 8, c.high);
        guest.poke32(block + 12, c.low);
        ::testing::internal::CaptureStderr();
        call(kFreeInfo, {block});
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(records_in_use(), 0);
        const uint32_t next = call(kAllocInfo, {1, 2, 3, 8, 0});
        ASSERT_NE(next, 0u);
        EXPECT_EQ(next == block, c.returned) << std::hex << block << " " << next;
        call(kFreeInfo, {next});
    }
}

// Only a record in use goes on a level's list.
TEST_F(IffParseTest, AFreeRecordIsNotAttached) {
    const uint32_t p = open("free.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
    const int slot = iff::find_parser(p);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(records_in_use(), 0);
    const int head = g_iff_states[slot].contexts[0].info_head;
    gk_iff_attach_info(slot, 0, 0);
    EXPECT_EQ(g_iff_states[slot].contexts[0].info_head, head);
    EXPECT_EQ(records_in_use(), 0);
}

// A record below the newest of its level comes off alone. Purging one record
// takes it off its level and hands it to its hook with its parser as owner;
// a detached record's hook gets no owner.
TEST_F(IffParseTest, RemovingAndPurgingOneRecordOfALevel) {
    const uint32_t p = open("rp.iff", group("FORM", "TEST", {}));
    const uint32_t older = call(kAllocInfo, {1, 2, 3, 0, 0});
    const uint32_t middle = call(kAllocInfo, {1, 2, 4, 0, kFnPurge});
    const uint32_t newest = call(kAllocInfo, {1, 2, 5, 0, 0});
    for (const uint32_t b : {older, middle, newest}) ASSERT_EQ(call(kStoreInfo, {p, b, 0}), 0u);
    EXPECT_EQ(call(kRemoveInfo, {middle}), 0u);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 4}), 0u);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), older);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 5}), newest);
    EXPECT_EQ(records_in_use(), 3);

    ASSERT_EQ(call(kStoreInfo, {p, middle, 0}), 0u);
    gk_iff_purge_info(record_of(middle));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].fn, kFnPurge);
    EXPECT_EQ(g_calls[0].r3, p);
    EXPECT_EQ(g_calls[0].r4, middle);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 4}), 0u);
    EXPECT_EQ(records_in_use(), 2);  // the hook freed it

    const uint32_t loose = call(kAllocInfo, {1, 2, 6, 0, kFnPurge});
    gk_iff_purge_info(-1);
    gk_iff_purge_info(kIffInfoRecords);
    EXPECT_EQ(g_calls.size(), 1u);
    gk_iff_purge_info(record_of(loose));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].r3, 0u);
    EXPECT_EQ(g_calls[1].r4, loose);
    EXPECT_EQ(records_in_use(), 2);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), older);

    // A record its hook keeps stays allocated, off the level.
    const uint32_t kept = call(kAllocInfo, {1, 2, 7, 0, kFnOther});
    ASSERT_EQ(call(kStoreInfo, {p, kept, 0}), 0u);
    gk_iff_purge_info(record_of(kept));
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 7}), 0u);
    EXPECT_EQ(records_in_use(), 3);
    // One taken off its level by RemoveContextInfo is detached too: its hook
    // gets no owner.
    const uint32_t removed = call(kAllocInfo, {1, 2, 8, 0, kFnPurge});
    ASSERT_EQ(call(kStoreInfo, {p, removed, 0}), 0u);
    ASSERT_EQ(call(kRemoveInfo, {removed}), 0u);
    g_calls.clear();
    gk_iff_purge_info(record_of(removed));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].r3, 0u);
    EXPECT_EQ(g_calls[0].r4, removed);
}

// Storing a record that matches one already on the level replaces it: the
// older one is taken off the list and purged, whichever record it was, and
// stays off it even when its purge hook keeps it.
TEST_F(IffParseTest, AMatchingRecordReplacesTheOlderOne) {
    const uint32_t p = open("re.iff", group("FORM", "TEST", {}));
    ASSERT_EQ(records_in_use(), 0);
    const uint32_t kept = call(kAllocInfo, {1, 2, 3, 0, kFnOther});  // a hook that frees nothing
    ASSERT_EQ(call(kStoreInfo, {p, kept, 0}), 0u);
    uint32_t blocks[2];
    for (uint32_t& b : blocks) {
        b = call(kAllocInfo, {1, 2, 3, 0, 0});
        ASSERT_NE(b, 0u);
        ASSERT_EQ(call(kStoreInfo, {p, b, 0}), 0u);
        EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), b);
        EXPECT_EQ(records_in_use(), 2);  // the kept one and the newest
    }
    EXPECT_EQ(call(kRemoveInfo, {blocks[1]}), 0u);
    EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), 0u);
    EXPECT_EQ(call(kFreeInfo, {kept}), 0u);
}

// A stored property that replaces a record whose purge hook deletes the
// parser ends the scan as a bad argument.
TEST_F(IffParseTest, APropertyWhoseReplacedRecordDeletesTheParserEndsTheScan) {
    const uint32_t p = open("rp.iff", group("FORM", "TEST", {chunk("PRPS", text("abc")), chunk("BODY", text("1"))}));
    ASSERT_EQ(register_props(p, {{"TEST", "PRPS"}}), 0u);
    ASSERT_EQ(parse(p, 1), 0u);  // into the FORM
    const uint32_t old = call(kAllocInfo, {id4("TEST"), id4("PRPS"), kIffIdentProp, 0, kFnDeleteParser});
    ASSERT_NE(old, 0u);
    ASSERT_EQ(call(kStoreInfo, {p, old, 1}), 0u);  // the level the property is stored on
    EXPECT_EQ(parse(p, 0), kIffErrBadArg);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].fn, kFnDeleteParser);
    EXPECT_EQ(g_calls[0].r4, old);
    for (const auto& st : g_iff_states) EXPECT_NE(st.in_use ? st.parser : 0u, p);
    EXPECT_EQ(call(kFreeInfo, {old}), 0u);
}

// A level's records are purged as they stand once the hooks before them have
// run: a record an earlier hook stored on another level stays there, and one
// it allocated is the guest's, even when it took the slot and the block of a
// record the hook freed.
TEST_F(IffParseTest, PurgingALevelLeavesWhatEarlierHooksChanged) {
    const struct {
        uint32_t hook;
        bool renews;
    } cases[] = {{kFnMoveOther, false}, {kFnRenewOther, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        g_calls.clear();
        const uint32_t p = open("pg.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
        ASSERT_EQ(parse(p, 1), 0u);
        g_other = call(kAllocInfo, {1, 2, 3, 0, 0});
        const uint32_t hooked = call(kAllocInfo, {4, 5, 6, 0, c.hook});
        ASSERT_EQ(call(kStoreInfo, {p, g_other, 1}), 0u);
        ASSERT_EQ(call(kStoreInfo, {p, hooked, 1}), 0u);  // the list's head, so purged first
        EXPECT_EQ(step_all(p), (std::vector<uint32_t>{0, kIffEndOfContext, kIffEndOfContext, kIffEndOfFile}));
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].r4, hooked);
        if (c.renews) {
            ASSERT_EQ(g_made, g_other);  // the heap handed the freed block back
            EXPECT_EQ(records_in_use(), 2);  // the new record and the hooked one, which its hook keeps
            EXPECT_EQ(call(kStoreInfo, {p, g_made, 0}), 0u);
        } else {
            EXPECT_EQ(records_in_use(), 1);
        }
        EXPECT_EQ(call(kFindInfo, {p, 1, 2, 3}), g_other);
        EXPECT_EQ(call(kDelete, {p}), 0u);
        EXPECT_EQ(call(kFreeInfo, {hooked}), 0u);
    }
}

TEST_F(IffParseTest, DeleteUnwindsOpenLevelsAndPurgesTheMaster) {
    const uint32_t p = open("del.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
    const uint32_t master_info = call(kAllocInfo, {9, 9, 9, 0, kFnPurge});
    ASSERT_EQ(call(kStoreInfo, {p, master_info, 0}), 0u);
    ASSERT_EQ(entry(p, "TEST", "BODY", kFnContinue, 0), 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(call(kDelete, {p}), 0u);
    ASSERT_EQ(g_calls.size(), 2u);  // the BODY entry handler, then the purge hook
    EXPECT_EQ(g_calls[1].r3, p);
    EXPECT_EQ(g_calls[1].r4, master_info);
    EXPECT_EQ(records_in_use(), 0);
    for (const auto& s : g_iff_states) EXPECT_EQ(s.in_use, 0);
}

// A delete leaves every open level the way a pop does, so the hook of
// information on the outermost chunk is told its parser.
TEST_F(IffParseTest, DeleteLeavesTheOutermostChunkWithItsParser) {
    const uint32_t p = open("out.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
    ASSERT_EQ(parse(p, 1), 0u);  // the FORM entered
    const uint32_t block = call(kAllocInfo, {1, 2, 3, 0, kFnPurge});
    ASSERT_EQ(call(kStoreInfo, {p, block, 1}), 0u);
    ASSERT_EQ(parse(p, 1), 0u);  // into BODY
    EXPECT_EQ(call(kDelete, {p}), 0u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].r3, p);
    EXPECT_EQ(g_calls[0].r4, block);
    EXPECT_EQ(records_in_use(), 0);
}

// A hook that deletes the parser being deleted and opens another, which
// takes the freed slot, leaves the new parser working: the delete stops
// once the slot is no longer its parser's.
TEST_F(IffParseTest, AParserAHookOpensInTheDeletedSlotIsLeftWorking) {
    write("q.iff", group("FORM", "NEXT", {chunk("DATA", text("xy"))}));
    const uint32_t p = open("d.iff", group("FORM", "TEST", {chunk("BODY", text("1"))}));
    const int slot = iff::find_parser(p);
    ASSERT_EQ(parse(p, 1), 0u);  // the FORM entered
    const uint32_t block = call(kAllocInfo, {1, 2, 3, 0, kFnReopen});
    ASSERT_EQ(call(kStoreInfo, {p, block, 1}), 0u);
    g_reopen_path = "/q.iff";
    g_reopened = 0;
    EXPECT_EQ(call(kDelete, {p}), 0u);
    ASSERT_EQ(g_calls.size(), 1u);
    ASSERT_NE(g_reopened, 0u);
    ASSERT_NE(g_reopened, p);
    EXPECT_EQ(iff::find_parser(g_reopened), slot);
    EXPECT_EQ(parse(g_reopened, 1), 0u);
    EXPECT_EQ(node_of(g_reopened).type, id4("NEXT"));
    EXPECT_EQ(call(kDelete, {g_reopened}), 0u);
    gk_heap_free(g_reopen_hold, kIffParserBlockBytes);
    EXPECT_EQ(call(kFreeInfo, {block}), 0u);
}

// A delete whose pop fails (the stream sits past the 2 GB a host read
// reaches) unwinds the rest; a hook run there that enters one more chunk
// gets that chunk unwound and its node given back as well.
TEST_F(IffParseTest, AChunkAHookEntersWhileADeleteUnwindsIsGivenBack) {
    write("u.iff", group("FORM", "TEST", {group("FORM", "SUBT", {chunk("DATA", text("abcd"))})}));
    const GkHeapUse before = gk_heap_use();
    ASSERT_EQ(create("/u.iff", &g_parser), 0u);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(parse(g_parser, 2), 0u);  // the FORMs entered, SUBT on top
    const uint32_t block = call(kAllocInfo, {1, 2, 3, 0, kFnEnterChunk});
    ASSERT_EQ(call(kStoreInfo, {g_parser, block, 1}), 0u);
    const int slot = iff::find_parser(g_parser);
    ASSERT_GE(slot, 0);
    g_iff_states[slot].file_size = 0xFFFFFFFFu;
    g_iff_states[slot].stream_offset = 0x80000000u;
    // Every read there gives the header of an empty chunk.
    g_iff_stream_io.read_at = [](uint32_t, uint64_t, void* into, int32_t count) {
        const uint8_t header[8] = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
        const int32_t n = std::min<int32_t>(count, 8);
        std::memcpy(into, header, size_t(n));
        return n;
    };
    g_entered = 0xFFFFFFFFu;
    EXPECT_EQ(call(kDelete, {g_parser}), kIffErrHost);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].fn, kFnEnterChunk);
    EXPECT_EQ(g_entered, 0u) << "the hook entered its chunk";
    EXPECT_FALSE(g_iff_states[slot].in_use);
    const GkHeapUse after = gk_heap_use();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}
