// Parser creation, stream reads, the context stack and its guest nodes,
// ReadChunk, SeekChunk and the structural errors.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/selector_path.h"
#include "support/isolated_scenario.h"
#include "test_iff_fixture.h"
#include "tests/devices/diag_env.h"

using namespace iff_test;
using namespace tessel;

TEST_F(IffTest, StepModeOnAFormWithOneDataChunk) {
    const uint32_t p = open("one.iff", group("FORM", "TEST", {chunk("DATA", text("hello"))}));
    ASSERT_NE(p, 0u);

    EXPECT_EQ(parse(p, 1), 0u);  // FORM entered, type read
    Node n = node_of(p);
    EXPECT_EQ(n.id, id4("FORM"));
    EXPECT_EQ(n.type, id4("TEST"));
    EXPECT_EQ(n.size, 18u);
    EXPECT_EQ(n.position, 4u);

    EXPECT_EQ(parse(p, 1), 0u);  // DATA entered
    n = node_of(p);
    EXPECT_EQ(n.id, id4("DATA"));
    EXPECT_EQ(n.type, id4("TEST"));
    EXPECT_EQ(n.size, 5u);

    // 100 asked with 5 left reads 5; then nothing is left.
    EXPECT_EQ(call(kRead, {p, kBufAddr, 100}), 5u);
    EXPECT_EQ(guest.peek_string(kBufAddr, 5), "hello");
    EXPECT_EQ(call(kRead, {p, kBufAddr, 100}), 0u);

    EXPECT_EQ(parse(p, 1), kIffEndOfContext);  // DATA left
    EXPECT_EQ(parse(p, 1), kIffEndOfContext);  // FORM left (pad skipped on the way)
    EXPECT_EQ(offset_of(p), 26u);
    EXPECT_EQ(parse(p, 1), kIffEndOfFile);
    EXPECT_EQ(call(kCurrentContext, {p}), 0u);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 4}), kIffEndOfFile);
}

TEST_F(IffTest, LeavingAChunkSkipsItsRestAndPad) {
    const uint32_t p = open("skip.iff", group("FORM", "TEST", {chunk("ODDC", text("abcde")), chunk("NEXT", text("xy"))}));
    EXPECT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 2}), 2u);
    const uint64_t before = offset_of(p);
    EXPECT_EQ(parse(p, 1), kIffEndOfContext);  // marks the pop; the skip happens on the next call
    EXPECT_EQ(parse(p, 1), 0u);                // NEXT entered: 4 skipped, then its 8-byte header
    EXPECT_EQ(offset_of(p), before + 4 + 8);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 8}), 2u);
    EXPECT_EQ(guest.peek_string(kBufAddr, 2), "xy");
}

TEST_F(IffTest, NestedStructureInRawStepMode) {
    // LIST with a PROP and two FORMs; raw step looks nothing up.
    const Bytes file = group("LIST", "SMPL", {group("PROP", "SMPL", {chunk("INFO", text("ab"))}),
                                              group("FORM", "SMPL", {chunk("BODY", text("1234"))}),
                                              group("FORM", "SMPL", {})});
    const uint32_t p = open("nest.iff", file);
    const uint32_t E = 0, X = kIffEndOfContext;
    const std::vector<uint32_t> want = {E, E, E, X, X, E, E, X, X, E, X, X, kIffEndOfFile};
    EXPECT_EQ(step_all(p, 2), want);
}

TEST_F(IffTest, ExtendedSizeHeader) {
    Bytes data;
    put32(data, id4("TEST"));
    put32(data, id4("BIGC"));
    put32(data, 0xFFFFFFFDu);
    put32(data, 0);
    put32(data, 16);
    for (int i = 0; i < 16; ++i) data.push_back(uint8_t(i));
    const uint32_t p = open("ext.iff", chunk("FORM", data));
    EXPECT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(parse(p, 1), 0u);
    const Node n = node_of(p);
    EXPECT_EQ(n.id, id4("BIGC"));
    EXPECT_EQ(n.size, 16u);
    EXPECT_EQ(offset_of(p), 12u + 16u);  // after the 16-byte header
    EXPECT_EQ(call(kRead, {p, kBufAddr, 64}), 16u);
    EXPECT_EQ(guest.peek8(kBufAddr + 15), 15);
    EXPECT_EQ(step_all(p), (std::vector<uint32_t>{kIffEndOfContext, kIffEndOfContext, kIffEndOfFile}));
}

TEST_F(IffTest, SeekChunkOrigins) {
    Bytes twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(uint8_t('A' + i));
    const uint32_t p = open("seek.iff", group("FORM", "TEST", {chunk("DATA", twenty)}));
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    const uint64_t data_start = offset_of(p);

    struct Case {
        int32_t offset;
        uint32_t origin;
        uint64_t start, want;
    } cases[] = {
        {-4, 2, 0, 16},  {0, 2, 3, 20},   {-25, 2, 0, 0},  {5, 0, 9, 5},    {40, 0, 0, 20},
        {-1, 0, 7, 0},   {3, 1, 10, 13},  {-12, 1, 10, 0}, {15, 1, 10, 20}, {-3, 1, 10, 7},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(call(kSeek, {p, uint32_t(c.start), 0}), 0u);
        EXPECT_EQ(call(kSeek, {p, uint32_t(c.offset), c.origin}), 0u) << c.offset << "/" << c.origin;
        EXPECT_EQ(node_of(p).position, c.want) << c.offset << "/" << c.origin;
        EXPECT_EQ(offset_of(p), data_start + c.want);
    }
    // From the end: the last four bytes are what is read.
    ASSERT_EQ(call(kSeek, {p, uint32_t(-4), 2}), 0u);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 10}), 4u);
    EXPECT_EQ(guest.peek_string(kBufAddr, 4), "QRST");

    EXPECT_EQ(call(kSeek, {p, 0, 3}), kIffErrBadMode);
    EXPECT_EQ(call(kSeek, {p + 8, 0, 0}), kIffErrBadArg);
}

TEST_F(IffTest, SeekPastTheFileIsRefusedAndKeepsTheStream) {
    // The FORM claims 44 data bytes; the file ends after 12 of them.
    Bytes file = group("FORM", "TEST", {chunk("DATA", Bytes(32, 7))});
    file.resize(8 + 12);
    const uint32_t p = open("short.iff", file);
    ASSERT_EQ(parse(p, 1), 0u);
    const uint64_t off = offset_of(p);
    EXPECT_EQ(call(kSeek, {p, 0, 2}), kIffErrPrematureEnd);
    EXPECT_EQ(offset_of(p), off);
    EXPECT_EQ(node_of(p).position, 4u);
}

TEST_F(IffTest, CreationChecksAndTheNinthParser) {
    write("a.iff", group("FORM", "TEST", {}));
    uint32_t p = 0;
    guest.poke_string(kPathAddr, "/a.iff");
    EXPECT_EQ(call(kCreate, {kOutAddr, 1, 10, kPathAddr, 0}), kIffErrNotSupported);
    EXPECT_EQ(call(kCreate, {kOutAddr, 0, 11, kPathAddr, 0}), kIffErrBadArg);
    EXPECT_EQ(call(kCreate, {kOutAddr, 0, 10, kPathAddr, 5}), kIffErrBadArg);
    // No handle word can be stored at 0 or across the top of the address space.
    for (const uint32_t out : {0u, 0xFFFFFFFDu, 0xFFFFFFFFu})
        EXPECT_EQ(call(kCreate, {out, 0, 10, kPathAddr, 0}), kIffErrBadArg) << std::hex << out;
    EXPECT_EQ(create("/missing.iff", &p), kIffErrHost);
    guest.poke_bytes(kPathAddr, std::string(80, 'x').data(), 80);  // no terminator within 64 bytes
    EXPECT_EQ(call(kCreate, {kOutAddr, 0, 10, kPathAddr, 0}), kIffErrBadArg);
    // Address 0 is no path, whatever lies there; nor is a name that runs
    // into the end of guest memory.
    guest.poke_string(0, "/a.iff");
    EXPECT_EQ(call(kCreate, {kOutAddr, 0, 10, 0, 0}), kIffErrBadArg);
    guest.poke_bytes(0x0FFFFFFC, "/a.i", 4);
    EXPECT_EQ(call(kCreate, {kOutAddr, 0, 10, 0x0FFFFFFC, 0}), kIffErrBadArg);
    guest.poke32(0, 0);
    guest.poke32(4, 0);

    std::vector<uint32_t> parsers;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(create("/a.iff", &p), 0u) << i;
        parsers.push_back(p);
    }
    EXPECT_EQ(create("/a.iff", &p), kIffErrNoMem);
    EXPECT_EQ(call(kDelete, {parsers[3]}), 0u);
    EXPECT_EQ(call(kDelete, {parsers[3]}), kIffErrBadArg);
    EXPECT_EQ(create("/a.iff", &p), 0u);

    // The caller must run on the bound guest's memory.
    PPCContext other = *ctx();
    other.mem = guest.mem() + 16;
    other.r[3] = kOutAddr;  // with arguments good on the bound guest
    other.r[4] = 0;
    other.r[5] = 10;
    other.r[6] = kPathAddr;
    other.r[7] = 0;
    guest.poke_string(kPathAddr, "/a.iff");
    guest.poke_string(kPathAddr + 16, "/a.iff");  // what the other memory shows there
    EXPECT_EQ(call(kDelete, {p}), 0u);
    EXPECT_EQ(recomp_call_iff_dispatch(&other, kCreate, 0), 1);
    EXPECT_EQ(other.r[3], kIffErrBadArg);

    m2_guest_kernel_unbind();
    EXPECT_EQ(create("/a.iff", &p), kIffErrBadArg);
}

// A parser the guest heap has no room for is refused: no slot stays in use,
// a block already taken for it is given back, and once room is back the same
// file opens.
TEST_F(IffTest, AParserTheHeapCannotHoldIsRefused) {
    write("a.iff", group("FORM", "TEST", {}));
    const uint32_t hole = gk_heap_alloc_masked(kIffParserBlockBytes, 0, 0, 0, "hole");
    ASSERT_NE(hole, 0u);
    std::vector<std::pair<uint32_t, uint32_t>> taken;
    for (uint32_t size = 0x08000000u; size >= 8; size /= 2)
        while (const uint32_t a = gk_heap_alloc_masked(size, 0, 0, 0, "fill")) taken.emplace_back(a, size);
    ASSERT_FALSE(taken.empty());
    uint32_t p = 0xFFFFFFFFu;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(create("/a.iff", &p), kIffErrNoMem) << "all but the parser block's own bytes are taken";
    gk_FreeMem(hole, kIffParserBlockBytes);
    EXPECT_EQ(create("/a.iff", &p), kIffErrNoMem) << "room for the parser block alone";
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, 0u);
    for (const auto& s : g_iff_states) EXPECT_FALSE(s.in_use);
    EXPECT_EQ(gk_heap_alloc_masked(kIffParserBlockBytes, 0, 0, 0, "again"), hole) << "the parser block came back";
    gk_FreeMem(hole, kIffParserBlockBytes);
    for (const auto& [a, size] : taken) gk_FreeMem(a, size);
    EXPECT_EQ(create("/a.iff", &p), 0u);
    EXPECT_NE(p, 0u);
}

namespace {
// An error stream that gives a guest block back when the heap first says it
// is out of memory: room comes free between two allocations.
struct FreeOnHeapMessage {
    uint32_t block, size;
    bool freed;
};
ssize_t free_on_heap_message(void* cookie, const char* text, size_t n) {
    auto* f = static_cast<FreeOnHeapMessage*>(cookie);
    if (!f->freed && std::string(text, n).find("guest heap OOM") != std::string::npos) {
        f->freed = true;
        gk_FreeMem(f->block, f->size);
    }
    return ssize_t(n);
}
}  // namespace

// A parser whose own block was refused gives back a master context it did
// get: the block freed in between is free again afterwards.
TEST_F(IffTest, ANodeTakenAfterTheParserBlockWasRefusedIsGivenBack) {
    write("a.iff", group("FORM", "TEST", {}));
    const uint32_t spare = gk_heap_alloc_masked(kIffNodeBytes, 0, 0, 0, "spare");
    ASSERT_NE(spare, 0u);
    std::vector<std::pair<uint32_t, uint32_t>> taken;
    ::testing::internal::CaptureStderr();
    for (uint32_t size = 0x08000000u; size >= 8; size /= 2)
        while (const uint32_t a = gk_heap_alloc_masked(size, 0, 0, 0, "fill")) taken.emplace_back(a, size);
    FreeOnHeapMessage f{spare, kIffNodeBytes, false};
    FILE* messages = fopencookie(&f, "w", cookie_io_functions_t{nullptr, free_on_heap_message, nullptr, nullptr});
    ASSERT_NE(messages, nullptr);
    std::setvbuf(messages, nullptr, _IONBF, 0);
    FILE* const real = stderr;
    stderr = messages;
    uint32_t p = 0xFFFFFFFFu;
    const uint32_t r = create("/a.iff", &p);
    stderr = real;
    std::fclose(messages);
    const uint32_t again = gk_heap_alloc_masked(kIffNodeBytes, 0, 0, 0, "again");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.freed);
    EXPECT_EQ(r, kIffErrNoMem);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(again, spare) << "the master context came back";
    if (again) gk_FreeMem(again, kIffNodeBytes);
    for (const auto& [a, size] : taken) gk_FreeMem(a, size);
}

// A parser needs a stream that can open, size and close its file; a handle
// no parser has is slot -1.
TEST_F(IffTest, ParsersNeedAWholeStreamAndUnknownHandlesHaveNoSlot) {
    write("a.iff", group("FORM", "TEST", {}));
    uint32_t p = 0;
    for (const int missing : {0, 1, 2}) {
        IffStreamIo io = iff_default_stream_io();
        if (missing == 0) io.open = nullptr;
        if (missing == 1) io.size = nullptr;
        if (missing == 2) io.close = nullptr;
        g_iff_stream_io = io;
        EXPECT_EQ(create("/a.iff", &p), kIffErrNotSupported) << missing;
        g_iff_stream_io = iff_default_stream_io();
    }
    ASSERT_EQ(create("/a.iff", &p), 0u);
    EXPECT_GE(tessel::iff::find_parser(p), 0);
    for (const uint32_t unknown : {0u, p + 1}) EXPECT_EQ(tessel::iff::find_parser(unknown), -1) << unknown;
}

TEST_F(IffTest, GuestOsResetClosesTheHostFilesOfOpenParsers) {
    write("a.iff", group("FORM", "TEST", {}));
    auto open_files = [] {
        int n = 0;
        for (const auto& raw : tessel::g_raw) n += raw.handle != 0;
        return n;
    };
    const int before = open_files();
    uint32_t p = 0;
    ASSERT_EQ(create("/a.iff", &p), 0u);
    ASSERT_EQ(create("/a.iff", &p), 0u);
    EXPECT_EQ(open_files(), before + 2);
    m2_iff_reset_states();
    EXPECT_EQ(open_files(), before);
    for (const auto& s : tessel::g_iff_states) EXPECT_EQ(s.in_use, 0);
}

TEST_F(IffTest, StructuralErrors) {
    auto raw = [](std::initializer_list<uint32_t> words) {
        Bytes b;
        for (uint32_t w : words) put32(b, w);
        return b;
    };
    const uint32_t FORM = id4("FORM"), TEST = id4("TEST");
    // An inner FORM of 13 bytes whose 1-byte child ends at its end: the
    // child's pad byte takes the reading one byte past the FORM.
    Bytes padded_past_end = raw({FORM, 26, TEST, FORM, 13, TEST, id4("DATA"), 1});
    padded_past_end.insert(padded_past_end.end(), {'x', 0});
    struct Case {
        const char* name;
        Bytes file;
        uint32_t want;
    } cases[] = {
        {"reserved size", raw({FORM, 12, TEST, id4("DATA"), 0xFFFFFFF5u}), kIffErrMangled},
        {"the first reserved size, outer", raw({FORM, 0xFFFFFFF0u, TEST}), kIffErrMangled},
        {"inner id with leading space", raw({FORM, 12, TEST, id4(" ABC"), 0}), kIffErrSyntax},
        {"inner id with a DEL byte", raw({FORM, 12, TEST, 0x4142437Fu, 0}), kIffErrSyntax},
        {"inner id with a control byte", raw({FORM, 12, TEST, 0x4142431Fu, 0}), kIffErrSyntax},
        {"inner id of the printable edges", raw({FORM, 12, TEST, 0x7E20217Eu, 0}), kIffEndOfFile},
        {"outer id with leading space", raw({id4(" ABC"), 4, TEST}), kIffErrNotIff},
        {"outer not a container", raw({id4("ABCD"), 4, TEST}), kIffErrNotIff},
        {"outer CAT", raw({id4("CAT "), 4, TEST}), kIffEndOfFile},
        {"outer generic container", raw({id4("ABC{"), 4, TEST}), kIffEndOfFile},
        {"empty file", Bytes{}, kIffErrNotIff},
        {"header cut short", Bytes{'F', 'O', 'R', 'M', 0}, kIffErrNotIff},
        {"file ends before an extended outer size", raw({FORM, 0xFFFFFFFDu}), kIffErrNotIff},
        {"odd outer size", raw({FORM, 5, TEST, 0}), kIffErrMangled},
        {"lower-case type", raw({FORM, 4, id4("test")}), kIffErrMangled},
        {"type of the edge characters", raw({FORM, 4, id4("09AZ")}), kIffEndOfFile},
        {"type with a byte below the digits", raw({FORM, 4, id4("/9AZ")}), kIffErrMangled},
        {"type with a byte above the digits", raw({FORM, 4, id4("0:AZ")}), kIffErrMangled},
        {"type with a byte below the letters", raw({FORM, 4, id4("09@Z")}), kIffErrMangled},
        {"type with a byte above the letters", raw({FORM, 4, id4("09A[")}), kIffErrMangled},
        {"child larger than parent", raw({FORM, 12, TEST, id4("DATA"), 9, 0}), kIffErrMangled},
        {"bad id and larger than parent", raw({FORM, 12, TEST, id4(" ABC"), 9, 0}), kIffErrMangled},
        {"reserved size and a bad id", raw({FORM, 12, TEST, id4(" ABC"), 0xFFFFFFF5u}), kIffErrMangled},
        {"odd child's pad byte past its FORM's end", padded_past_end, kIffErrMangled},
        {"PROP inside a FORM", group("FORM", "TEST", {group("PROP", "TEST", {})}), kIffErrSyntax},
        {"data inside a LIST", group("LIST", "TEST", {chunk("DATA", {})}), kIffErrSyntax},
        {"file ends inside a header", raw({FORM, 40, TEST, id4("DATA"), 4, id4("abcd"), id4("NEXT")}),
         kIffErrPrematureEnd},
        {"type cut off", raw({FORM, 2}), kIffErrPrematureEnd},
    };
    int n = 0;
    for (const Case& c : cases) {
        const uint32_t p = open("err" + std::to_string(n++) + ".iff", c.file);
        ASSERT_NE(p, 0u) << c.name;
        uint32_t r = 0;
        for (int i = 0; i < 20 && (r == 0 || r == kIffEndOfContext); ++i) r = parse(p, 1);
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_LE(offset_of(p), c.file.size()) << c.name;
        EXPECT_EQ(call(kDelete, {p}), 0u) << c.name;
    }
}

TEST_F(IffTest, ChildLargerThanParentIsRefusedWhenItIsEntered) {
    auto raw = [](std::initializer_list<uint32_t> words) {
        Bytes b;
        for (uint32_t w : words) put32(b, w);
        return b;
    };
    const uint32_t FORM = id4("FORM"), TEST = id4("TEST"), DATA = id4("DATA");
    // FORM of 16 data bytes: type, then an 8-byte child header with room for
    // 4 bytes of data. The first step enters the FORM; the second meets the
    // child and refuses it when it claims 5 bytes, accepts it at 4.
    const uint32_t too_big = open("big.iff", raw({FORM, 16, TEST, DATA, 5, 0}));
    EXPECT_EQ(step_all(too_big), (std::vector<uint32_t>{0, kIffErrMangled}));
    const uint32_t fits = open("fits.iff", raw({FORM, 16, TEST, DATA, 4, 0}));
    const std::vector<uint32_t> ok = step_all(fits);
    ASSERT_GE(ok.size(), 2u);
    EXPECT_EQ(ok[0], 0u);
    EXPECT_EQ(ok[1], 0u) << "a child that exactly fills its parent is entered";
}

TEST_F(IffTest, TheSixteenthNestedChunkIsRefused) {
    Bytes inner = group("FORM", "DEEP", {});
    for (int i = 0; i < 15; ++i) inner = group("FORM", "DEEP", {inner});
    const uint32_t p = open("deep.iff", inner);  // 16 nested FORMs
    uint32_t r = 0;
    int entered = 0;
    while (r == 0 && entered < 20) {
        r = parse(p, 2);
        if (r == 0) ++entered;
    }
    EXPECT_EQ(entered, 15);
    EXPECT_EQ(r, kIffErrNoMem);
    EXPECT_EQ(call(kDelete, {p}), 0u);
}

TEST_F(IffTest, ReadChunkRefusesBuffersOutsideGuestMemory) {
    const uint32_t p = open("buf.iff", group("FORM", "TEST", {chunk("DATA", text("abcdefgh"))}));
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(call(kRead, {p, 0, 4}), kIffErrBadArg);
    EXPECT_EQ(call(kRead, {p, RECOMP_GUEST_MEM - 2, 4}), kIffErrBadArg);
    EXPECT_EQ(call(kRead, {p, RECOMP_GUEST_MEM - 4, 4}), 4u);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 0}), 0u);
    EXPECT_EQ(call(kRead, {p, 0, 0}), 0u);  // nothing to read needs no buffer
    EXPECT_EQ(call(kRead, {0, kBufAddr, 4}), kIffErrBadArg);
}

// With provenance armed, ReadChunk's copy into the guest buffer is filed as
// one host write of the bytes read, under the calling guest's pc.
TEST_F(IffTest, ReadChunkFilesItsCopyUnderTheCallersPc) {
    struct Write {
        uint32_t ea, length, pc;
    };
    static std::vector<Write> writes;
    writes.clear();
    diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t, uint32_t) {
        writes.push_back({ea, length, pc});
    };
    const devices_test::ProvenanceScope scope(hooks);
    const uint32_t p = open("pv.iff", group("FORM", "TEST", {chunk("DATA", text("abcdef"))}));
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    ctx()->pc = 0x100400;
    m2_provenance_active = 1;
    EXPECT_EQ(call(kRead, {p, kBufAddr, 1}), 1u);
    EXPECT_EQ(call(kRead, {p, kBufAddr + 0x10, 100}), 5u);
    m2_provenance_active = 0;
    for (const auto& [ea, length] : {std::pair{kBufAddr, 1u}, std::pair{kBufAddr + 0x10, 5u}}) {
        const auto copy = std::find_if(writes.begin(), writes.end(), [&](const Write& w) { return w.ea == ea; });
        ASSERT_NE(copy, writes.end()) << std::hex << ea;
        EXPECT_EQ(copy->length, length);
        EXPECT_EQ(copy->pc, 0x100400u);
    }
}

// The raw reader reads nothing into no destination and refuses a missing
// one for a real read, reading at random or from the preloaded copy, and
// the stream stays where it was; it reads up to the file's end and no
// further.
TEST_F(IffTest, RawReadsNeedADestination) {
    const Bytes file = group("FORM", "TEST", {chunk("DATA", text("abcd"))});
    const auto check = [&](uint32_t p) {
        int slot = -1;
        for (int i = 0; i < tessel::kIffParserSlots; ++i)
            if (tessel::g_iff_states[i].in_use && tessel::g_iff_states[i].parser == p) slot = i;
        ASSERT_GE(slot, 0);
        EXPECT_EQ(gk_iff_read_raw(slot, nullptr, 0), 0);
        EXPECT_EQ(gk_iff_read_raw(slot, nullptr, 4), -1);
        char head[4] = {};
        EXPECT_EQ(gk_iff_read_raw(slot, head, 4), 4);
        EXPECT_EQ(std::string(head, 4), "FORM");
        // The last read is cut at the end; at the end nothing more comes.
        char rest[64] = {};
        EXPECT_EQ(gk_iff_read_raw(slot, rest, sizeof rest), int32_t(file.size() - 4));
        EXPECT_EQ(gk_iff_read_raw(slot, rest, sizeof rest), 0);
    };
    check(open("raw.iff", file));
    g_iff_stream_io.read_at = nullptr;  // the next parser reads a preloaded copy
    check(open("raw2.iff", file));
}

// A chunk read with bytes to read refuses a missing destination, from
// either stream, and neither the stream nor the chunk moves; a node sync
// without an entry or a node writes nothing.
TEST_F(IffTest, AChunkReadNeedsADestination) {
    const Bytes file = group("FORM", "TEST", {chunk("DATA", text("abcd"))});
    for (bool preload : {false, true}) {
        if (preload) g_iff_stream_io.read_at = nullptr;
        const uint32_t p = open(preload ? "pre.iff" : "ra.iff", file);
        ASSERT_EQ(parse(p, 1), 0u);
        ASSERT_EQ(parse(p, 1), 0u);  // into DATA
        int slot = -1;
        for (int i = 0; i < tessel::kIffParserSlots; ++i)
            if (tessel::g_iff_states[i].in_use && tessel::g_iff_states[i].parser == p) slot = i;
        ASSERT_GE(slot, 0);
        EXPECT_EQ(gk_iff_read_chunk_raw(slot, nullptr, 4), kIffErrHost) << preload;
        EXPECT_EQ(offset_of(p), 20u) << preload;
        EXPECT_EQ(node_of(p).position, 0u) << preload;
    }
    for (uint32_t at = 0; at < 64; at += 4) guest.poke32(at, 0x77777777u);
    IffContextEntry nodeless{};
    nodeless.type = id4("TEST");
    gk_iff_sync_node(&nodeless);
    gk_iff_sync_node(nullptr);
    for (uint32_t at = 0; at < 64; at += 4) EXPECT_EQ(guest.peek32(at), 0x77777777u) << at;
}

namespace {
// Host reads that give nothing, or fail, and what a chunk read makes of them.
struct FailingRead {
    int32_t (*read_at)(uint32_t, uint64_t, void*, int32_t);
    uint32_t result;
};
const FailingRead kFailingReads[] = {
    {[](uint32_t, uint64_t, void*, int32_t) { return int32_t(0); }, kIffErrPrematureEnd},
    {[](uint32_t, uint64_t, void*, int32_t) { return int32_t(-1); }, kIffErrHost},
};
}  // namespace

// A host read that gives nothing where the file should still have bytes
// is a premature end; only a failing read is a host error.
TEST_F(IffTest, AnEmptyHostReadIsAPrematureEndAFailedOneAHostError) {
    for (const FailingRead& c : kFailingReads) {
        const uint32_t p = open("short.iff", group("FORM", "TEST", {chunk("DATA", text("hello"))}));
        ASSERT_NE(p, 0u);
        EXPECT_EQ(parse(p, 1), 0u);
        EXPECT_EQ(parse(p, 1), 0u);
        const auto real = g_iff_stream_io.read_at;
        g_iff_stream_io.read_at = c.read_at;
        EXPECT_EQ(call(kRead, {p, kBufAddr, 3}), c.result);
        g_iff_stream_io.read_at = real;
        call(kDelete, {p});
    }
}

// One host read asks for at most 2 GB - 1 bytes, however much more the
// chunk and the file hold and the caller asks for.
TEST_F(IffTest, AHostReadAsksForLessThanTwoGigabytes) {
    static int32_t asked;
    const uint32_t p = open("huge.iff", group("FORM", "TEST", {chunk("DATA", text("hello"))}));
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    const int slot = tessel::iff::find_parser(p);
    ASSERT_GE(slot, 0);
    tessel::IffParserSlot& s = tessel::g_iff_states[slot];
    s.file_size = 0xFFFFFFFFu;
    s.contexts[s.depth - 1].size = 0x100000000ull;
    const auto real = g_iff_stream_io.read_at;
    g_iff_stream_io.read_at = [](uint32_t, uint64_t, void*, int32_t count) {
        asked = count;
        return int32_t(0);
    };
    char buffer[8];
    asked = 0;
    gk_iff_read_chunk_raw(slot, buffer, 0x80000000u);
    EXPECT_EQ(asked, 0x7FFFFFFF);
    asked = 0;
    gk_iff_read_raw(slot, buffer, 0x80000000u);
    EXPECT_EQ(asked, 0x7FFFFFFF);
    g_iff_stream_io.read_at = real;
    call(kDelete, {p});
}

// The same holds for the header of a chunk inside a container: the host's
// failure code comes back as it is, not read as header bytes.
TEST_F(IffTest, AFailedHostReadOfAnInnerHeaderIsItsOwnResult) {
    for (const FailingRead& c : kFailingReads) {
        const uint32_t p = open("inner.iff", group("FORM", "TEST", {chunk("DATA", text("hello"))}));
        ASSERT_NE(p, 0u);
        EXPECT_EQ(parse(p, 1), 0u);  // into the FORM
        const auto real = g_iff_stream_io.read_at;
        g_iff_stream_io.read_at = c.read_at;
        EXPECT_EQ(parse(p, 1), c.result) << c.result;
        g_iff_stream_io.read_at = real;
        EXPECT_EQ(node_of(p).id, id4("FORM")) << "no chunk was entered";
        call(kDelete, {p});
    }
}

// The outermost header is read raw: a read that gives nothing is no IFF
// stream, a failing one the host's own error.
TEST_F(IffTest, AFailedHostReadOfTheOutermostHeaderIsAHostError) {
    const FailingRead empty = kFailingReads[0], failed = kFailingReads[1];
    for (const auto& [c, result] : {std::pair{empty, kIffErrNotIff}, std::pair{failed, kIffErrHost}}) {
        const uint32_t p = open("outer.iff", group("FORM", "TEST", {chunk("DATA", text("hello"))}));
        ASSERT_NE(p, 0u);
        const auto real = g_iff_stream_io.read_at;
        g_iff_stream_io.read_at = c.read_at;
        EXPECT_EQ(parse(p, 1), result) << result;
        g_iff_stream_io.read_at = real;
        call(kDelete, {p});
    }
}

// Only the first kIffPreloadLimit bytes of a file are preloaded: a chunk
// read that starts past them is a premature end and copies nothing.
TEST_F(IffTest, APreloadedReadPastThePreloadLimitIsAPrematureEnd) {
    g_iff_stream_io.read_at = nullptr;
    Bytes data(kIffPreloadLimit, 'a');
    const uint32_t p = open("big.iff", group("FORM", "TEST", {chunk("DATA", data)}));
    ASSERT_NE(p, 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(parse(p, 1), 0u);  // into DATA, its bytes from offset 20
    ASSERT_EQ(call(kSeek, {p, kIffPreloadLimit - 12, 0}), 0u);
    ASSERT_EQ(offset_of(p), kIffPreloadLimit + 8);
    guest.poke32(kBufAddr, 0x5A5A5A5Au);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 4}), kIffErrPrematureEnd);
    EXPECT_EQ(guest.peek32(kBufAddr), 0x5A5A5A5Au);
    EXPECT_EQ(node_of(p).position, kIffPreloadLimit - 12);
}

// A preloaded read that starts at the copy's end is a premature end that
// leaves the chunk's guest node as the guest last wrote it.
TEST_F(IffTest, APreloadedReadAtTheCopysEndLeavesTheNode) {
    g_iff_stream_io.read_at = nullptr;
    Bytes file;
    put32(file, id4("FORM"));
    put32(file, 16);  // four more bytes than the file holds
    put32(file, id4("TEST"));
    const uint32_t p = open("cut.iff", file);
    ASSERT_NE(p, 0u);
    ASSERT_EQ(parse(p, 1), 0u);
    ASSERT_EQ(offset_of(p), file.size());
    const uint32_t n = call(kCurrentContext, {p});
    ASSERT_NE(n, 0u);
    for (uint32_t at = 8; at < 48; at += 4) guest.poke32(n + at, 0xC0DE0000u + at);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 4}), kIffErrPrematureEnd);
    for (uint32_t at = 8; at < 48; at += 4) EXPECT_EQ(guest.peek32(n + at), 0xC0DE0000u + at) << at;
}

TEST_F(IffTest, PreloadWhenRandomAccessIsUnavailable) {
    g_iff_stream_io.read_at = nullptr;
    const uint32_t p = open("pre.iff", group("FORM", "TEST", {chunk("DATA", text("hello")), chunk("MORE", text("xy"))}));
    ASSERT_NE(p, 0u);
    EXPECT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(parse(p, 1), 0u);
    EXPECT_EQ(call(kRead, {p, kBufAddr, 3}), 3u);
    EXPECT_EQ(guest.peek_string(kBufAddr, 3), "hel");
    const std::vector<uint32_t> rest = step_all(p);
    EXPECT_EQ(rest, (std::vector<uint32_t>{kIffEndOfContext, 0, kIffEndOfContext, kIffEndOfContext, kIffEndOfFile}));

    // An empty file has nothing to preload and is no IFF file, as when read
    // at random.
    const uint32_t empty = open("empty.iff", Bytes{});
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(parse(empty, 1), kIffErrNotIff);
    EXPECT_EQ(call(kDelete, {empty}), 0u);
    // A one-byte file is preloaded and its byte read.
    const uint32_t one = open("one.iff", Bytes{'F'});
    ASSERT_NE(one, 0u);
    EXPECT_EQ(parse(one, 1), kIffErrNotIff);
    EXPECT_EQ(offset_of(one), 1u);
    EXPECT_EQ(call(kDelete, {one}), 0u);

    // Without a sequential reader either, creation fails.
    g_iff_stream_io.read = nullptr;
    uint32_t q = 0;
    EXPECT_EQ(create("/pre.iff", &q), kIffErrHost);
}

TEST_F(IffTest, PoolResetClosesTheParsersFiles) {
    // More parsers over all resets than there are raw-file slots: each reset
    // must give its parsers' host files back.
    const Bytes file = group("FORM", "TEST", {chunk("DATA", text("abcd"))});
    write("a.iff", file);
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 4; ++i) {
            uint32_t parser = 0;
            ASSERT_EQ(create("/a.iff", &parser), 0u) << "round " << round << " parser " << i;
        }
        gk_reset_pools();
        for (const auto& st : tessel::g_iff_states) EXPECT_FALSE(st.in_use);
    }
    uint32_t raw_open = 0;
    for (const auto& s : tessel::g_raw) raw_open += s.handle ? 1 : 0;
    EXPECT_EQ(raw_open, 0u);
}

// Deleting a parser gives its guest blocks back: the parser block, the
// master context and the node of every level it still had entered.
TEST_F(IffTest, DeletingAParserGivesBackItsHeap) {
    const Bytes file = group("FORM", "TEST", {group("FORM", "SUBT", {chunk("DATA", text("abcd"))})});
    write("a.iff", file);
    for (int depth : {0, 1, 3}) {
        SCOPED_TRACE(depth);
        const GkHeapUse before = gk_heap_use();
        uint32_t p = 0;
        ASSERT_EQ(create("/a.iff", &p), 0u);
        for (int i = 0; i < depth; ++i) ASSERT_EQ(parse(p, 2), 0u);
        EXPECT_GT(gk_heap_use().blocks, before.blocks);
        EXPECT_EQ(call(kDelete, {p}), 0u);
        const GkHeapUse after = gk_heap_use();
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_EQ(after.bytes, before.bytes);
    }
}

// A level the stream cannot be moved past (beyond the 2 GB a host read
// reaches) fails the delete's pop; the levels left are still unwound and
// their nodes given back with the rest.
TEST_F(IffTest, DeletingAParserThatCannotLeaveALevelGivesBackItsHeap) {
    write("a.iff", group("FORM", "TEST", {group("FORM", "SUBT", {chunk("DATA", text("abcd"))})}));
    const GkHeapUse before = gk_heap_use();
    uint32_t p = 0;
    ASSERT_EQ(create("/a.iff", &p), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(parse(p, 2), 0u);
    const int slot = tessel::iff::find_parser(p);
    ASSERT_GE(slot, 0);
    tessel::g_iff_states[slot].file_size = 0xFFFFFFFFu;
    tessel::g_iff_states[slot].stream_offset = 0x80000000u;
    EXPECT_EQ(call(kDelete, {p}), kIffErrHost);
    EXPECT_FALSE(tessel::g_iff_states[slot].in_use);
    const GkHeapUse after = gk_heap_use();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(IffTest, UnservedOrdinalsAndNullContext) {
    m2_selector_census_reset();
    for (uint32_t o : {0u, 4u, 9u, 19u, 26u, 1000u, 1023u}) EXPECT_EQ(recomp_call_iff_dispatch(ctx(), o, 0), 0) << o;
    // The census counts each as reached and unserved, up to its last ordinal.
    EXPECT_EQ(m2_selector_observed(2, 1000, nullptr, nullptr), 0u);
    EXPECT_EQ(m2_selector_observed(2, 1023, nullptr, nullptr), 0u);
    EXPECT_EQ(recomp_call_iff_dispatch(nullptr, 2, 0), 0);
    EXPECT_EQ(call(kOffset, {0x1234}), 0u);
    EXPECT_EQ(ctx()->r[4], 0u);
}

// The context a folio call was entered with serves callbacks only during
// that call: afterwards the thread's active context, or else the bound one,
// is the callbacks' context again.
TEST_F(IffTest, AFolioCallLeavesNoEntryContextBehind) {
    PPCContext* const active = m2_guest_kernel_get_active_context();
    PPCContext* const before = iff::current_context();
    ASSERT_NE(before, nullptr);
    PPCContext entry = *ctx();
    EXPECT_EQ(recomp_call_iff_dispatch(&entry, 0, 0), 0);
    EXPECT_EQ(m2_guest_kernel_get_active_context(), active);
    m2_guest_kernel_set_active_context(nullptr);
    EXPECT_EQ(iff::current_context(), iff::bound_context());
    m2_guest_kernel_set_active_context(active);
    EXPECT_EQ(iff::current_context(), before);
}

// A level's guest node carries each 64-bit field as a high and a low word:
// the high words of sizes and positions past 4 GB are written, and a small
// value clears whatever the node's high words held before.
TEST_F(IffTest, NodeWordsCarryBothHalvesOfSizesAndPositions) {
    constexpr uint32_t kNode = 0x30000;
    struct Case {
        uint64_t size, position, end_mark;
    };
    const Case cases[] = {{0x100000005ull, 0x200000004ull, 0x300000006ull}, {5, 4, 6}};
    for (const Case& c : cases) {
        for (uint32_t off = 0; off < 52; off += 4) guest.poke32(kNode + off, 0xDEADBEEFu);
        tessel::IffContextEntry e{};
        e.node = kNode;
        e.type = id4("TEST");
        e.id = id4("DATA");
        e.size = c.size;
        e.position = c.position;
        e.end_mark = c.end_mark;
        gk_iff_sync_node(&e);
        const uint32_t want[][2] = {{8, id4("TEST")},
                                    {12, id4("DATA")},
                                    {16, uint32_t(c.size >> 32)},
                                    {20, uint32_t(c.size)},
                                    {24, uint32_t(c.position >> 32)},
                                    {28, uint32_t(c.position)},
                                    {44, uint32_t(c.end_mark >> 32)},
                                    {48, uint32_t(c.end_mark)}};
        for (const auto& w : want) EXPECT_EQ(guest.peek32(kNode + w[0]), w[1]) << "node word +" << w[0];
    }
}

// Under the audio start-up switch each parse is one line naming the parser's
// file (empty for no parser), the mode and the result, for the first 32
// parses of the process; the 32nd is followed by the cap notice. The count
// is once per process, so the trace runs in a fresh one.
TEST_F(IffTest, ParseLinesUnderTheAudioSwitchStopAt32) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const uint32_t p = open("one.iff", group("FORM", "TEST", {chunk("DATA", text("hello"))}));
        const auto err = [&](uint32_t parser, uint32_t mode, uint32_t* rc) {
            testing::internal::CaptureStderr();
            *rc = parse(parser, mode);
            return testing::internal::GetCapturedStderr();
        };
        const auto line = [](const char* path, uint32_t mode, uint32_t rc) {
            char b[128];
            std::snprintf(b, sizeof b, "[audio-iff] path='%s' mode=%u rc=%d\n", path, mode, int32_t(rc));
            return std::string(b);
        };
        uint32_t rc = 0;
        std::string out = err(p, 1, &rc);
        CHECK_THAT(c, rc == 0u);
        CHECK_THAT(c, out == line("/one.iff", 1, 0));
        out = err(0x1234, 0, &rc);
        CHECK_THAT(c, rc == kIffErrBadArg);
        CHECK_THAT(c, out == line("", 0, kIffErrBadArg));
        for (int i = 3; i < 32; ++i) {
            out = err(p, 1, &rc);
            CHECK_THAT(c, out == line("/one.iff", 1, rc));
        }
        out = err(p, 1, &rc);
        CHECK_THAT(c, out == line("/one.iff", 1, rc) + "[audio-iff] cap reached \u2014 further entries suppressed\n");
        CHECK_THAT(c, err(p, 1, &rc) == "");
        unsetenv("M2_AUDIO_START_DIAG");
    });
}

// A file past 2 GiB: the FORM claims 0xBFFFFFF0 bytes and holds a 2.5 GiB
// DATA chunk; the file is sparse, so nothing but its header is written.
class IffLargeFileTest : public IffTest {
protected:
    uint32_t open_large(uint32_t form_size = 0xBFFFFFF0u) {
        Bytes head;
        put32(head, id4("FORM"));
        put32(head, form_size);
        put32(head, id4("TEST"));
        put32(head, id4("DATA"));
        put32(head, 0xA0000000u);
        const auto path = root.write_file("large.iff", head);
        std::filesystem::resize_file(path, 0xC0000000ull);
        uint32_t p = 0;
        EXPECT_EQ(create("/large.iff", &p), 0u);
        return p;
    }
    int slot_of(uint32_t parser) const {
        for (int i = 0; i < int(std::size(g_iff_states)); ++i)
            if (g_iff_states[i].in_use && g_iff_states[i].parser == parser) return i;
        return -1;
    }
};

// A seek whose target lies past 2 GiB moves the stream there but refuses,
// leaving the chunk position as it was.
TEST_F(IffLargeFileTest, ASeekPast2GiBIsAHostError) {
    const uint32_t p = open_large();
    ASSERT_EQ(parse(p, 1), 0u);  // FORM entered, type read
    ASSERT_EQ(offset_of(p), 12u);
    EXPECT_EQ(call(kSeek, {p, 0x7FFFFFF3u, 1}), 0u);  // to 0x7FFFFFFF exactly
    EXPECT_EQ(node_of(p).position, 0x7FFFFFF7u);
    EXPECT_EQ(call(kSeek, {p, 4, 0}), 0u);
    EXPECT_EQ(call(kSeek, {p, 0x7FFFFFFFu, 1}), kIffErrHost);
    EXPECT_EQ(offset_of(p), 0x8000000Bu);
    EXPECT_EQ(node_of(p).position, 4u);
}

// Leaving a chunk from a stream offset past 2 GiB is a host error that keeps
// the chunk on the stack.
TEST_F(IffLargeFileTest, LeavingAChunkFromPast2GiBIsAHostError) {
    const uint32_t p = open_large();
    ASSERT_EQ(parse(p, 1), 0u);  // FORM
    ASSERT_EQ(parse(p, 1), 0u);  // DATA
    const int slot = slot_of(p);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(gk_iff_pop_chunk_r(slot), 0u);  // DATA left from offset 20
    EXPECT_EQ(offset_of(p), 0xA0000014u);
    EXPECT_EQ(node_of(p).id, id4("FORM"));
    EXPECT_EQ(gk_iff_pop_chunk_r(slot), kIffErrHost);
    EXPECT_EQ(node_of(p).id, id4("FORM"));
}

// A chunk read or skipped to its end is left without moving the stream,
// even from past 2 GiB: here a FORM that ends with its large DATA chunk.
TEST_F(IffLargeFileTest, LeavingAChunkWithNothingLeftPast2GiBMovesNothing) {
    const uint32_t p = open_large(4 + 8 + 0xA0000000u);
    ASSERT_EQ(parse(p, 1), 0u);  // FORM
    ASSERT_EQ(parse(p, 1), 0u);  // DATA
    const int slot = slot_of(p);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(gk_iff_pop_chunk_r(slot), 0u);
    ASSERT_EQ(node_of(p).position, 0xA000000Cu);
    EXPECT_EQ(gk_iff_pop_chunk_r(slot), 0u) << "the FORM has no byte left";
    EXPECT_EQ(offset_of(p), 0xA0000014u);
    EXPECT_EQ(call(kCurrentContext, {p}), 0u);
}
