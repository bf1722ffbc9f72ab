// Damaged files: random truncations and corruptions of a valid file, parsed
// in every mode with handlers that read and seek. Every host read must stay
// inside the file, every result must be one of the folio's codes, guest
// buffers must not be overrun and deleting the parser must leave nothing
// behind.
#include <algorithm>
#include <random>
#include <set>

#include "runtime/guest_memory.h"
#include "test_iff_fixture.h"

using namespace iff_test;
using namespace tessel;

namespace {

// The checks here run one generated file through the folio thousands of times, each time with
// different damage. base_file builds the valid bytes, mutate damages a copy, and the test writes
// it, opens a parser on it and registers one property and one BODY handler before parsing. The
// handlers call back into the folio through dispatch, so reads and seeks happen in the middle of a
// parse. checked_read_at sits between folio and host and tallies into g_reads and g_bad_reads,
// which the damage test clears first and judges only after its last case.
constexpr uint32_t kFnReadBody = 0x101000;
constexpr uint32_t kFnSeekBody = 0x101100;
constexpr uint32_t kReadBuf = 0x40000;
constexpr uint32_t kReadCap = 64;
constexpr uint32_t kGuardBytes = 64;

uint64_t g_bad_reads = 0;
uint64_t g_reads = 0;

// Checks every random-access read against the file's size before passing it on.
int32_t checked_read_at(uint32_t h, uint64_t offset, void* buffer, int32_t count) {
    ++g_reads;
    // A negative count is tested first because as uint64_t it would wrap: offset 10 with count -1
    // sums to 9 and would pass as in range. The read is still passed on, so a bad one shows up in
    // the tally and not as a changed parse.
    if (count < 0 || offset + uint64_t(count) > m2_host_raw_size(h)) ++g_bad_reads;
    return m2_host_raw_read_at(h, offset, buffer, count);
}

uint32_t dispatch(PPCContext* ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
    uint32_t reg = 3;
    for (uint32_t a : args) ctx->r[reg++] = a;
    recomp_call_iff_dispatch(ctx, ordinal, 0);
    return ctx->r[3];
}

uint64_t fn_read_body(PPCContext* ctx) {
    dispatch(ctx, kRead, {ctx->r[3], kReadBuf, kReadCap});
    // The read left its own result in r3. A handler must return 1 for the parse to go on; any
    // other value would become the parse's result.
    ctx->r[3] = 1;
    return 0;
}
uint64_t fn_seek_body(PPCContext* ctx) {
    // Each dispatch overwrites r3, so the parser is saved before the first call. Results are
    // ignored because a damaged chunk may refuse any of these.
    const uint32_t p = ctx->r[3];
    dispatch(ctx, kSeek, {p, uint32_t(-3), 2});
    dispatch(ctx, kRead, {p, kReadBuf, kReadCap});
    dispatch(ctx, kSeek, {p, 1, 0});
    ctx->r[3] = 1;
    return 0;
}

// The intact file is 230 bytes: a 12-byte LIST header and children of 26, 84, 40, 34 and 34 bytes.
// Odd-sized data and the extended size header are both included, so damage can land on either.
Bytes base_file() {
    Bytes body30(30);
    for (size_t i = 0; i < body30.size(); ++i) body30[i] = uint8_t(i * 7);
    Bytes ext;  // FORM TEST with a 16-byte-header BODY of 6 bytes
    put32(ext, id4("TEST"));
    put32(ext, id4("BODY"));
    put32(ext, 0xFFFFFFFDu);
    put32(ext, 0);
    put32(ext, 6);
    for (int i = 0; i < 6; ++i) ext.push_back(uint8_t('0' + i));
    return group("LIST", "TEST",
                 {group("PROP", "TEST", {chunk("PRPS", text("abcde"))}),
                  group("FORM", "TEST",
                        {chunk("PRPS", text("xy")), chunk("BODY", body30),
                         group("FORM", "SUBF", {chunk("BODY", text("sub"))})}),
                  group("CAT ", "    ", {group("FORM", "TEST", {chunk("BODY", text("catbody"))})}),
                  group("FORM", "TEST", {group("ABC{", "GENR", {chunk("DATA", text("g"))})}),
                  chunk("FORM", ext)});
}

Bytes mutate(const Bytes& base, std::mt19937& rng) {
    Bytes b = base;
    // Gives an index below n, or 0 for n = 0, where the remainder would divide by zero. Truncation
    // passes size + 1, so a file may come out empty or at full length.
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    static const uint32_t kSpecial[] = {0xFFFFFFFDu, 0xFFFFFFF5u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                                        0, 1, 3, 0x10000, 0xFFFFFFF0u};
    switch (rng() % 5) {
        case 0:  // truncation
            b.resize(pick(b.size() + 1));
            break;
        case 1:  // a few random bytes
            for (int i = 0, n = 1 + int(rng() % 4); i < n && !b.empty(); ++i) b[pick(b.size())] = uint8_t(rng());
            break;
        case 2: {  // a word replaced by a special or random value
            if (b.size() < 4) break;
            // The start is at most size - 4, so all four bytes fit: with 230 bytes the last start
            // is 224.
            const size_t at = pick(b.size() - 3) & ~size_t(3);
            const uint32_t v = (rng() & 1) ? kSpecial[rng() % std::size(kSpecial)] : uint32_t(rng());
            for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
            break;
        }
        case 3: {  // a size word nudged by a small amount
            if (b.size() < 8) break;
            // Starts at 4, where the LIST keeps its size, and moves in steps of 4. Chunks are only
            // 2-byte aligned, so further in the word may straddle two fields.
            const size_t at = (pick(b.size() - 7) & ~size_t(3)) + 4;
            // Only the low byte of the big-endian word moves, by -4 to +4 and without carry: the
            // LIST's 222 becomes 218 to 226.
            b[at + 3] = uint8_t(b[at + 3] + int(rng() % 9) - 4);
            break;
        }
        default:  // corruption and truncation together
            if (!b.empty()) b[pick(b.size())] ^= uint8_t(1u << (rng() % 8));
            b.resize(pick(b.size() + 1));
            break;
    }
    return b;
}

class IffFuzzTest : public IffTest {
protected:
    testbed::GuestProgram program;
    void SetUp() override {
        // The base set-up binds the kernel and guest context first. Both handler addresses must
        // lie inside the text range added next.
        IffTest::SetUp();
        program.add_text(0, 0x100000, 0x10000);
        program.add_function(0, kFnReadBody, &fn_read_body);
        program.add_function(0, kFnSeekBody, &fn_seek_body);
    }
};

}  // namespace

TEST_F(IffFuzzTest, TheValidFileParsesCleanly) {
    g_iff_stream_io.read_at = &checked_read_at;
    const uint32_t p = open("base.iff", base_file());
    guest.poke32(0x30000, id4("TEST"));
    guest.poke32(0x30004, id4("PRPS"));
    guest.poke32(0x30008, 0);
    ASSERT_EQ(call(kRegisterProps, {p, 0x30000}), 0u);
    std::vector<uint32_t> r = step_all(p);
    EXPECT_EQ(r.back(), kIffEndOfFile);
    // In step mode 0 reports a chunk entered and kIffEndOfContext one left, so equal counts mean
    // every level was closed.
    EXPECT_EQ(std::count(r.begin(), r.end(), 0u), std::count(r.begin(), r.end(), kIffEndOfContext));
    EXPECT_EQ(offset_of(p), base_file().size());
}

TEST_F(IffFuzzTest, DamagedFilesNeverReadPastTheirEnd) {
    // kIffErrBadArg is left out on purpose: a parse returns it for a handler address with no
    // function, so a broken set-up fails here.
    static const std::set<uint32_t> kCodes = {
        0,           kIffEndOfFile,   kIffEndOfContext, kIffErrNoMem,  kIffErrNoScope, kIffErrPrematureEnd,
        kIffErrMangled, kIffErrSyntax, kIffErrNotIff,   kIffErrTooBig, kIffErrHost};
    const Bytes base = base_file();
    // The fixed seed gives the same 4000 files on every run, so a reported case number can be
    // reproduced.
    std::mt19937 rng(20240611u);
    g_bad_reads = 0;
    g_reads = 0;
    int ended_by_error = 0;
    std::vector<uint8_t> guard(kGuardBytes, 0xAA);

    for (int n = 0; n < 4000; ++n) {
        const Bytes file = mutate(base, rng);
        // These cases have no read_at, so the tallies miss them; the offset and guard checks still
        // apply. As n is odd here, they always get kFnReadBody.
        const bool preload = n % 4 == 3;
        g_iff_stream_io = iff_default_stream_io();
        if (preload)
            g_iff_stream_io.read_at = nullptr;
        else
            g_iff_stream_io.read_at = &checked_read_at;
        // A new name per case: rewriting one file in place makes some file
        // systems flush it to disk on every close.
        const std::string name = "fuzz" + std::to_string(n) + ".iff";
        write(name, file);
        uint32_t p = 0;
        const uint32_t created = create("/" + name, &p);
        // Creation succeeds even for an empty file; damage is reported by the parse.
        ASSERT_EQ(created, 0u) << "case " << n;
        guest.poke_bytes(kReadBuf + kReadCap, guard.data(), guard.size());

        guest.poke32(0x30000, id4("TEST"));
        guest.poke32(0x30004, id4("PRPS"));
        guest.poke32(0x30008, 0);
        ASSERT_EQ(call(kRegisterProps, {p, 0x30000}), 0u);
        const uint32_t fn = (n & 1) ? kFnReadBody : kFnSeekBody;
        ASSERT_EQ(call(kEntryHandler, {p, id4("TEST"), id4("BODY"), 0, fn, 0}), 0u);

        const uint32_t mode = uint32_t(n % 3);
        uint32_t r = 0;
        int calls = 0;
        for (; calls < 400; ++calls) {
            r = parse(p, mode);
            ASSERT_TRUE(kCodes.count(r)) << "case " << n << " result " << std::hex << r;
            // Relies on the parser taking slot 0, which is free because each case ends by checking
            // that no slot is in use.
            const IffParserSlot& s = g_iff_states[0];
            ASSERT_LE(s.stream_offset, file.size()) << "case " << n;
            if (r == 0 && mode != 0) call(kRead, {p, kReadBuf, kReadCap});
            if (r != 0 && r != kIffEndOfContext) break;
            if (mode == 0 && r == 0) break;
        }
        ASSERT_LT(calls, 400) << "case " << n << " did not finish";
        if (r != kIffEndOfFile && r != 0) ++ended_by_error;
        ASSERT_TRUE(std::equal(guard.begin(), guard.end(), guest.mem() + kReadBuf + kReadCap))
            << "case " << n << " overran the read buffer";

        const uint32_t del = call(kDelete, {p});
        // Unwinding open levels can fail on the host side, but the slots, records and host file
        // must be released even then.
        ASSERT_TRUE(del == 0 || del == kIffErrHost) << "case " << n;
        for (const auto& s : g_iff_states) ASSERT_EQ(s.in_use, 0) << "case " << n;
        for (const auto& rec : g_iff_infos) ASSERT_EQ(rec.in_use, 0) << "case " << n;
        for (const auto& raw : g_raw) ASSERT_EQ(raw.handle, 0u) << "case " << n << " left a host file open";
        std::filesystem::remove(root.path() / name);
    }
    EXPECT_EQ(g_bad_reads, 0u);
    // Guards against a pass with the hook not in use: 3000 of the 4000 cases read through it.
    EXPECT_GT(g_reads, 10000u);
    EXPECT_GT(ended_by_error, 1000);  // the damage was actually noticed
}
