// Tracepoints with a test table: hit limits under contention, conditions,
// memory windows at the end of guest memory, base registers, and the
// provenance of window words; guest events of unknown operations.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/guest_tracepoints.h"
#include "diagnostics/trace.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace {

M2TracepointSpec spec(const char* name, uint32_t pc) {
    // Zeroing leaves no condition, no windows, no special registers and max_hits at 0, which the
    // tests below rely on as setting no limit of zero: such specs still capture.
    M2TracepointSpec s{};
    std::snprintf(s.name, sizeof s.name, "%s", name);
    s.pc = pc;
    return s;
}

// Kind 0 reads at the address itself; kind 1 reads at a base register plus an offset, which
// callers set afterwards along with provenance. Those fields start at zero.
M2TracepointWindowSpec window(uint8_t kind, uint32_t address, uint32_t length, const char* label) {
    M2TracepointWindowSpec w{};
    w.kind = kind;
    w.address = address;
    w.length = length;
    std::snprintf(w.label, sizeof w.label, "%s", label);
    return w;
}

// Each test gets its own trace file, but the tracepoint table and the provenance state are global,
// so TearDown has to put them back before the next test.
class TracepointTest : public ::testing::Test {
protected:
    void SetUp() override {
        tessel::trace::TraceConfig c;
        path_ = (dir_.path() / "t.ndjson").string();
        c.output_path = path_;
        EXPECT_TRUE(tessel::trace::trace_init(c));
    }
    void TearDown() override {
        tessel::trace::trace_shutdown();
        m2_tracepoint_install(nullptr, 0);
        // The variable must go before the init call, which takes its setting from the environment;
        // the other way round, provenance would stay on for the next test.
        unsetenv("M2_PROVENANCE");
        m2_provenance_init();
    }
    // Reads the whole file afresh on each call, in the order written, so back() is the newest
    // record. Tests call it while the trace is still open and therefore depend on a record being
    // in the file once the hit returns.
    std::vector<std::string> records(const char* kind = "tracepoint") {
        std::vector<std::string> out;
        std::istringstream in(tessel::testbed::slurp(path_));
        for (std::string l; std::getline(in, l);)
            if (l.find(std::string("\"event_kind\":\"") + kind + "\"") != std::string::npos) out.push_back(l);
        return out;
    }
    // Provenance on, with one writer per word of `words` words from 0x20000
    // (word i written by pc 0x700 + i).
    void record_word_writers(uint32_t words) {
        setenv("M2_PROVENANCE", "1", 1);
        setenv("M2_PROVENANCE_ALLOCS", "0", 1);
        // Comes after both variables are set, since they are what switches recording on, and
        // before the writes, which would otherwise go unrecorded.
        m2_provenance_init();
        // The last two arguments come back in a record as caller_lr 0 and frame_seq 2. Word 7, for
        // example, is at 0x2001C with writer pc 0x707.
        for (uint32_t i = 0; i < words; ++i) m2_provenance_record_write(0x20000 + 4 * i, i, 4, 0x700 + i, 0, 2);
    }
    // TearDown runs before the members are destroyed, so the trace is closed while its directory
    // still exists.
    tessel::testbed::TempDir dir_;
    tessel::testbed::TestGuest guest_;
    std::string path_;
};

// Takes the first match and allows a minus sign. A missing key gives -1, the same as a real -1, so
// it suits keys whose values are not negative.
long long number_after(const std::string& line, const std::string& key) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"" + key + "\":(-?[0-9]+)")) ? std::stoll(m[1]) : -1;
}

}  // namespace

TEST_F(TracepointTest, EmptyTableNeverCaptures) {
    m2_tracepoint_install(nullptr, 0);
    EXPECT_EQ(g_m2_tracepoint_count, 0u);
    // With pc 0, a slot left zeroed would match on its pc, so the table's count has to be what
    // keeps these hits silent.
    for (uint32_t slot = 0; slot < 70; ++slot) m2_tracepoint_hit(guest_.ctx(), slot, 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(TracepointTest, MaxHitsAndConcurrentHits) {
    M2TracepointSpec specs[2] = {spec("three", 0x100), spec("many", 0x200)};
    specs[0].max_hits = 3;
    specs[1].max_hits = 1000;
    m2_tracepoint_install(specs, 2);
    // Five hits against a limit of three leave three records, numbered 1 to 3.
    for (int i = 0; i < 5; ++i) m2_tracepoint_hit(guest_.ctx(), 0, 0x100);
    m2_tracepoint_hit(guest_.ctx(), 0, 0x104);  // another pc: nothing
    auto lines = records();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(number_after(lines[i], "hit"), i + 1);
    // Clears the hit counts but keeps the table: the next hit captures again without a new install
    // and is numbered 1, as the fourth record in the file.
    m2_tracepoint_reset();
    m2_tracepoint_hit(guest_.ctx(), 0, 0x100);
    ASSERT_EQ(records().size(), 4u);
    EXPECT_EQ(number_after(records().back(), "hit"), 1);

    // Four threads of 400 hits make 1600 against a limit of 1000, so the limit is reached while
    // the threads still compete and 600 hits must be turned away.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            // Each thread has its own registers, leaving the hit counter and the trace output as
            // what the threads contend for.
            PPCContext ctx = guest_.make_context(0x200000);
            for (int i = 0; i < 400; ++i) m2_tracepoint_hit(&ctx, 1, 0x200);
        });
    // All threads must be done before the file is read, or records could still be missing from it.
    for (auto& th : threads) th.join();
    std::set<long long> hits;
    for (const std::string& l : records())
        if (l.find("\"name\":\"many\"") != std::string::npos) hits.insert(number_after(l, "hit"));
    // A thousand distinct numbers with lowest 1 and highest 1000 leave no number out.
    EXPECT_EQ(hits.size(), 1000u) << "every capture has its own hit number";
    EXPECT_EQ(*hits.begin(), 1);
    EXPECT_EQ(*hits.rbegin(), 1000);
}

TEST_F(TracepointTest, ConditionOnARegister) {
    M2TracepointSpec s = spec("cond", 0x300);
    s.condition = 1;
    s.condition_register = 5;
    m2_tracepoint_install(&s, 1);
    // The two values sit on either side of the condition's bound: 0x7FFFFFF records nothing and
    // 0x8000000 captures.
    guest_.ctx()->r[5] = 0x7FFFFFF;
    m2_tracepoint_hit(guest_.ctx(), 0, 0x300);
    EXPECT_TRUE(records().empty());
    guest_.ctx()->r[5] = 0x8000000;
    m2_tracepoint_hit(guest_.ctx(), 0, 0x300);
    EXPECT_EQ(records().size(), 1u);

    // The last register can be named, none past it; a condition kind other
    // than none (0) or register (1) never fires; none always does.
    struct Case {
        uint8_t condition, reg;
        bool fires;
    } cases[] = {{1, 31, true}, {1, 32, false}, {2, 5, false}, {0, 40, true}};
    // With every register past the bound, only the condition kind and the register number can
    // decide whether a case fires.
    for (int i = 0; i < 32; ++i) guest_.ctx()->r[i] = 0x8000000;
    guest_.ctx()->f[0] = 1.0f;  // what a read past r31 would find: above the bound
    size_t before = records().size();
    for (const Case& c : cases) {
        s.condition = c.condition;
        s.condition_register = c.reg;
        m2_tracepoint_install(&s, 1);
        m2_tracepoint_hit(guest_.ctx(), 0, 0x300);
        // Records pile up in one file across the cases, and one is there from the first half, so
        // each case is judged by the growth in the count.
        const size_t now = records().size();
        EXPECT_EQ(now - before, c.fires ? 1u : 0u) << int(c.condition) << " r" << int(c.reg);
        before = now;
    }
}

TEST_F(TracepointTest, WindowsAndRegisters) {
    M2TracepointSpec s = spec("win", 0x400);
    // r0, r3 and r31 are asked for. r4 is used below as a base without being in the mask, so it
    // must not appear among the registers.
    s.register_mask = 1u | (1u << 3) | (1u << 31);
    s.capture_lr = 1;
    s.capture_ctr = 1;
    s.capture_cr = 1;
    // Guest memory ends at 0x10000000, so four bytes from here are its last word, while the
    // eight-byte window after it runs four bytes past the end.
    s.windows[0] = window(0, 0xFFFFFFC, 4, "end4");
    s.windows[1] = window(0, 0xFFFFFFC, 8, "end8");
    s.windows[2] = window(0, 0x1000, 6, "six");
    s.windows[3] = window(1, 0, 4, "bad-base");
    s.windows[3].base_register = 40;
    s.windows[4] = window(1, 0, 4, "based");
    // r4 holds 0x2004, so the offset of -4 leads to the word at 0x2000.
    s.windows[4].base_register = 4;
    s.windows[4].offset = -4;
    s.windows[5] = window(1, 0, 4, "last-base");  // r31 + 0x2001 wraps to 0x2000
    s.windows[5].base_register = 31;
    s.windows[5].offset = 0x2001;
    s.windows[6] = window(1, 0, 4, "r32");  // one past the last register
    s.windows[6].base_register = 32;
    s.window_count = 7;
    m2_tracepoint_install(&s, 1);
    guest_.poke32(0xFFFFFFC, 0xA1B2C3D4u);
    for (uint32_t i = 0; i < 6; ++i) guest_.poke8(0x1000 + i, static_cast<uint8_t>(0x10 + i));
    guest_.poke32(0x2000, 77);
    guest_.poke32(0x3F0000, 5);  // the guest's frame counter
    PPCContext* ctx = guest_.ctx();
    ctx->r[0] = 7;
    ctx->r[3] = 33;
    ctx->r[31] = 0xFFFFFFFFu;
    ctx->r[4] = 0x2004;
    ctx->lr = 0x55;
    ctx->ctr = 0x66;
    ctx->cr = 0x24000000u;
    // Only the slot's own pc, and only a slot of the table, captures.
    m2_tracepoint_hit(ctx, 0, 0x404);
    m2_tracepoint_capture(ctx, &s, M2_TRACEPOINT_SLOTS, 0x400);
    EXPECT_TRUE(records().empty());
    m2_tracepoint_hit(ctx, 0, 0x400);
    const auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    size_t windows = 0;
    // Each window entry has one valid key, whether it could be read or not, so counting the key
    // counts the entries.
    for (size_t at = l.find("\"valid\":"); at != std::string::npos; at = l.find("\"valid\":", at + 1)) ++windows;
    EXPECT_EQ(windows, 7u) << "one entry per window asked for";
    // General registers come first in rising order, then lr, ctr and cr, all as unsigned decimals:
    // 0x55 is 85 and 0x24000000 is 603979776. The closing brace in the pattern rules out further
    // registers.
    EXPECT_NE(l.find("\"registers\":{\"r0\":7,\"r3\":33,\"r31\":4294967295,\"lr\":85,\"ctr\":102,\"cr\":603979776}"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("\"guest_frame\":5,"), std::string::npos) << l;
    EXPECT_NE(l.find("\"guest_pc\":1024,"), std::string::npos) << l;
    // 268435452 is 0xFFFFFFC. The bytes are hex in address order, the word is the same four bytes
    // read most significant first, and a window without a base has null for its register.
    EXPECT_NE(l.find("{\"label\":\"end4\",\"kind\":0,\"ea\":268435452,\"base_register\":null,\"base_value\":0,"
                     "\"offset\":0,\"length\":4,\"valid\":true,\"bytes\":\"a1b2c3d4\",\"words\":[2712847316]}"),
              std::string::npos)
        << l;
    // A window that does not fit is not read in part: its first four bytes exist, yet all eight
    // are recorded as zero.
    EXPECT_NE(l.find("{\"label\":\"end8\",\"kind\":0,\"ea\":268435452,\"base_register\":null,\"base_value\":0,"
                     "\"offset\":0,\"length\":8,\"valid\":false,\"bytes\":\"0000000000000000\",\"words\":[0,0]}"),
              std::string::npos);
    // Six bytes hold one whole word, 0x10111213 or 269554195. The two left over appear in the
    // bytes but make no word.
    EXPECT_NE(l.find("\"label\":\"six\",\"kind\":0,\"ea\":4096,\"base_register\":null,\"base_value\":0,\"offset\":0,"
                     "\"length\":6,\"valid\":true,\"bytes\":\"101112131415\",\"words\":[269554195]}"),
              std::string::npos);
    // A register number out of range is still recorded as asked for, with address and base value 0
    // and the window marked invalid.
    EXPECT_NE(l.find("{\"label\":\"bad-base\",\"kind\":1,\"ea\":0,\"base_register\":40,\"base_value\":0,\"offset\":0,"
                     "\"length\":4,\"valid\":false"),
              std::string::npos);
    EXPECT_NE(l.find("{\"label\":\"based\",\"kind\":1,\"ea\":8192,\"base_register\":4,\"base_value\":8196,"
                     "\"offset\":-4,\"length\":4,\"valid\":true,\"bytes\":\"0000004d\",\"words\":[77]}"),
              std::string::npos);
    EXPECT_NE(l.find("{\"label\":\"last-base\",\"kind\":1,\"ea\":8192,\"base_register\":31,\"base_value\":4294967295,"
                     "\"offset\":8193,\"length\":4,\"valid\":true,\"bytes\":\"0000004d\",\"words\":[77]}"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("{\"label\":\"r32\",\"kind\":1,\"ea\":0,\"base_register\":32,\"base_value\":0,\"offset\":0,"
                     "\"length\":4,\"valid\":false"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("provenance"), std::string::npos) << "no window asked for provenance";
}

TEST_F(TracepointTest, ProvenanceOfWindowWords) {
    record_word_writers(16);
    M2TracepointSpec s = spec("prov", 0x500);
    s.windows[0] = window(0, 0x20000, 64, "w64");
    s.windows[0].provenance = 1;
    // The first address past guest memory, so this window asks for provenance but cannot be read.
    s.windows[1] = window(0, 0x10000000, 4, "unread");
    s.windows[1].provenance = 1;
    s.window_count = 2;
    m2_tracepoint_install(&s, 1);
    m2_tracepoint_hit(guest_.ctx(), 0, 0x500);
    const auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    size_t n = 0;
    for (size_t at = l.find("\"writer_pc\":"); at != std::string::npos; at = l.find("\"writer_pc\":", at + 1)) ++n;
    // The window spans sixteen words, each with a recorded writer, but the list stops at eight,
    // covering offsets 0 to 28.
    EXPECT_EQ(n, 8u);
    // 131100 is 0x20000 + 28 and 1799 is 0x707, the writer of word 7. The bracket closing the
    // pattern makes this the last entry.
    EXPECT_NE(l.find("{\"ea\":131100,\"writer_pc\":1799,\"caller_lr\":0,\"frame_seq\":2,\"write_count\":1,"
                     "\"src_ea\":0,\"copy_pc\":0,\"src_writer_pc\":0,\"alloc_tag\":\"Unknown Memory Region\"}]"),
              std::string::npos)
        << "the last is the word at offset 28";
    // An unreadable window that asked for provenance has an empty list, whereas the key is absent
    // when no window asks.
    EXPECT_NE(l.find("\"valid\":false,\"bytes\":\"00000000\",\"words\":[0],\"provenance\":[]}"), std::string::npos);
}

// The edges of a window: one byte is a window of its own, none is no
// window, and a window's provenance names only the words inside it, not the
// word after its end.
TEST_F(TracepointTest, OneByteWindowAndProvenanceEndingAtTheWindow) {
    // Four words have writers but the window covers two, so reading on past its end would show up
    // as an entry for 0x20008.
    record_word_writers(4);
    M2TracepointSpec s = spec("edges", 0x600);
    s.windows[0] = window(0, 0x20000, 8, "w8");
    s.windows[0].provenance = 1;
    s.windows[1] = window(0, 0x1000, 1, "one");
    s.windows[2] = window(0, 0x1000, 0, "none");
    s.window_count = 3;
    m2_tracepoint_install(&s, 1);
    guest_.poke8(0x1000, 0x5A);
    // A different value in the next byte, so a window read one byte too far would not end at 5a.
    guest_.poke8(0x1001, 0x6B);
    m2_tracepoint_hit(guest_.ctx(), 0, 0x600);
    const auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    std::vector<long long> eas;
    for (size_t at = l.find("{\"ea\":"); at != std::string::npos; at = l.find("{\"ea\":", at + 1))
        eas.push_back(number_after(l.substr(at), "ea"));  // only provenance records open with their ea
    EXPECT_EQ(eas, (std::vector<long long>{0x20000, 0x20004})) << l;
    EXPECT_NE(l.find("\"label\":\"one\",\"kind\":0,\"ea\":4096,\"base_register\":null,\"base_value\":0,"
                     "\"offset\":0,\"length\":1,\"valid\":true,\"bytes\":\"5a\""),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("\"label\":\"none\",\"kind\":0,\"ea\":4096,\"base_register\":null,\"base_value\":0,"
                     "\"offset\":0,\"length\":0,\"valid\":false"),
              std::string::npos)
        << l;
}

// Each of lr, ctr and cr is in the record only when its capture asks for
// it; a capture of nothing records an empty register set, and no capture
// at all records nothing.
TEST_F(TracepointTest, SpecialRegistersOnlyWhenAsked) {
    // One case per flag and one with none. The expected text is the whole register set, so a
    // register that was not asked for fails the match.
    const struct {
        uint8_t lr, ctr, cr;
        const char* registers;
    } cases[] = {{0, 0, 0, "{}"}, {1, 0, 0, "{\"lr\":85}"}, {0, 1, 0, "{\"ctr\":102}"}, {0, 0, 1, "{\"cr\":7}"}};
    PPCContext* ctx = guest_.ctx();
    ctx->lr = 0x55;
    ctx->ctr = 0x66;
    ctx->cr = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registers);
        M2TracepointSpec s = spec("regs", 0x400);
        s.capture_lr = c.lr;
        s.capture_ctr = c.ctr;
        s.capture_cr = c.cr;
        m2_tracepoint_install(&s, 1);
        const size_t before = records().size();
        m2_tracepoint_hit(ctx, 0, 0x400);
        const auto lines = records();
        // The file grows with each case; exactly one new record makes lines.back() the one this
        // case wrote.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find(std::string("\"registers\":") + c.registers + ","), std::string::npos)
            << lines.back();
    }
    const size_t before = records().size();
    // A null capture is accepted by both entry points and leaves the record count as it was.
    tessel::trace::trace_guest_tracepoint(nullptr);
    m2_tracepoint_event_c(nullptr);
    EXPECT_EQ(records().size(), before);
}

TEST_F(TracepointTest, GuestEventOfUnknownOperation) {
    // Zeroed, so the fields not set below come out as 0 or, for the region, as an empty string.
    M2GuestEvent e{};
    e.event_schema_version = 1;
    // An operation number without a name is written as unknown, and the record is kept rather than
    // dropped.
    e.operation = 9;
    e.ea = 16;
    // The quote inside the tag must be escaped in the output, or it would end the JSON string
    // early.
    std::snprintf(e.tag, sizeof e.tag, "a\"b");
    m2_guest_event_c(nullptr);  // no event: no record
    m2_guest_event_c(&e);
    // Guest events are filed under the provenance kind, so the default tracepoint filter would not
    // find them.
    const auto lines = records("provenance");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"payload\":{\"event_schema_version\":1,\"operation\":\"unknown\",\"ea\":16,\"size\":0,"
                            "\"width\":0,\"value\":0,\"src_ea\":0,\"lr\":0,\"tag\":\"a\\\"b\",\"region\":\"\"}"),
              std::string::npos)
        << lines[0];
}
