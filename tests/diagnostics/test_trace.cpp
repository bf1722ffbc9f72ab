// The NDJSON trace: envelope and payload rules, escaping, every kind's
// payload, the frame and byte limits, reopening, the kind filter and the
// frame_complete snapshot fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/trace.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"
#include "runtime/recomp_hooks.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace tr = tessel::trace;
using tr::EventKind;

namespace {

// Splits on newlines. The newline that ends the last record adds no empty entry, so the size of
// the result is the number of records; an empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The payload member of a record (everything after "payload": up to the last brace).
std::string payload_of(const std::string& line) {
    // The key is searched from the left, and the length is cut by one to drop the envelope's own
    // closing brace: a line ending in "payload":{"a":1}} gives {"a":1}.
    const std::string key = "\"payload\":";
    const size_t at = line.find(key);
    if (at == std::string::npos || line.empty()) return "";
    return line.substr(at + key.size(), line.size() - at - key.size() - 1);
}

// The trace is reached through free functions and outlives a single test, so each test opens its
// own with open() or trace_init and TearDown leaves it closed. Tests that only look at names,
// escaping or masks use plain TEST and need none of this.
class TraceTest : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed. Opening the trace without output first replaces whichever one
    // the test left open, so the shutdown that follows adds no closing record to the test's file.
    void TearDown() override {
        tr::trace_init(tr::TraceConfig{});  // an open trace without output
        tr::trace_shutdown();
    }
    // Opens a trace into a file of the temporary folder with fixed ids.
    std::string open(tr::TraceConfig c = {}) {
        // The file name is the same at each call, so a second open() in one test truncates the
        // first file. Read what is needed before opening again.
        const std::string path = (dir_.path() / "t.ndjson").string();
        c.output_path = path;
        // The ids are filled in only when left empty, so a test can set its own. output_path, by
        // contrast, is overwritten in every case.
        if (c.build_id.empty()) c.build_id = "b";
        if (c.run_id.empty()) c.run_id = "r";
        // EXPECT_TRUE and not ASSERT_TRUE, because a fatal assertion can only be used in a
        // function that returns void.
        EXPECT_TRUE(tr::trace_init(c));
        return path;
    }
    // Several tests call this while the trace is still open, so they also rely on each record
    // reaching the file when it is emitted and not at shutdown.
    std::vector<std::string> written(const std::string& path) { return lines_of(tessel::testbed::slurp(path)); }
    tessel::testbed::TempDir dir_;
};

}  // namespace

TEST_F(TraceTest, GoldenEnvelopeWithEscapedIds) {
    tr::TraceConfig c;
    c.build_id = "1.0\"x";
    c.run_id = "run\\1";
    const std::string path = open(c);
    // The numbers are guest address 4096, task 3 and frame 7, in that order. The envelope lists
    // them the other way round: frame, task, address.
    tr::trace_emit(EventKind::selector_call, 4096, 3, 7, "{\"a\":1}");
    tr::trace_shutdown();
    const auto lines = written(path);
    ASSERT_EQ(lines.size(), 2u);
    // Only the image hash and host_time are matched by pattern; the rest is literal, including the
    // order of the members. The backslashes pass through three layers: the id run\1 is run\\1 in
    // JSON, four backslashes in the regex and eight in the C++ literal.
    const std::regex golden(
        "\\{\"schema_version\":1,\"source_image_hash\":\"[0-9a-f]{64}\",\"build_id\":\"1\\.0\\\\\"x\","
        "\"run_id\":\"run\\\\\\\\1\",\"sequence\":0,\"host_time\":[0-9]+,\"guest_frame\":7,\"task_id\":3,"
        "\"guest_pc\":4096,\"event_kind\":\"selector_call\",\"payload\":\\{\"a\":1\\}\\}");
    EXPECT_TRUE(std::regex_match(lines[0], golden)) << lines[0];
    // The closing record takes the next number of the same sequence, 1 after the single emitted
    // record 0.
    EXPECT_NE(lines[1].find("\"sequence\":1,"), std::string::npos);
    // The closing record belongs to no task and no guest address.
    EXPECT_NE(lines[1].find("\"task_id\":0,\"guest_pc\":0,\"event_kind\":\"shutdown\",\"payload\":{\"reason\":"
                            "\"trace_shutdown\",\"exit_code\":0}}"),
              std::string::npos)
        << lines[1];
}

TEST_F(TraceTest, PayloadRule) {
    const std::string path = open();
    // An empty payload becomes {}, text starting with a bracket is kept, and other text gets
    // braces around it. The first byte alone decides: in the last case the leading space hides the
    // brace, so the text is wrapped a second time.
    const std::pair<const char*, const char*> cases[] = {
        {"", "{}"}, {"[1,2]", "[1,2]"}, {"\"a\":1", "{\"a\":1}"}, {" {\"a\":1}", "{ {\"a\":1}}"}};
    for (const auto& c : cases) tr::trace_emit(EventKind::input, 0, 0, 1, c.first);
    const auto lines = written(path);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(payload_of(lines[i]), cases[i].second) << i;
}

TEST(TraceEscape, ControlBytesQuotesAndUtf8) {
    // The explicit length makes this exactly two bytes. The control byte is escaped, while 0xC3, a
    // UTF-8 lead byte with nothing after it, passes through unchanged: the bytes are not checked
    // for being valid UTF-8.
    EXPECT_EQ(tr::json_escape(std::string("\x01\xC3", 2)), std::string("\\u0001\xC3"));
    EXPECT_EQ(tr::json_escape("\"\\\t\n\r"), "\\\"\\\\\\t\\n\\r");
    EXPECT_EQ(tr::json_escape("\b\f"), "\\u0008\\u000c");
    EXPECT_EQ(tr::json_escape(std::string("\x7f", 1)), "\x7f");
}

TEST_F(TraceTest, EachKindsPayload) {
    // pc and task are the values expected in the envelope, which need not appear in the payload:
    // the asset_load case with address 5 shows it only there.
    struct Case {
        std::function<void()> emit;
        const char* kind;
        const char* payload;
        uint32_t pc, task;
    };
    // The cases cover both the functions in the namespaces and the C entry points, which take no
    // task and so record task 0. A null name or description becomes an empty string, and the
    // resolved flag is true for the nonzero value 2, not just for 1.
    const Case cases[] = {
        {[] { tr::trace_input(1, 2, 3, 4, 5, 6, 9); }, "input",
         "{\"buttons\":1,\"pressed\":2,\"released\":3,\"stick_x\":4,\"stick_y\":5,\"device\":6}", 0, 0},
        {[] { tr::trace_guest_enter(16, nullptr, 9, 2); }, "guest_enter", "{\"sym\":\"\",\"pc\":16}", 16, 2},
        {[] { tr::trace_guest_exit(4096, "a\"b", 0, 9, 2); }, "guest_exit",
         "{\"sym\":\"a\\\"b\",\"pc\":4096,\"ret\":0}", 4096, 2},
        {[] { tr::trace_state_transition(1, 2, 0x1877d8, 0x100, 9, 0); }, "state_transition",
         "{\"from\":1,\"to\":2,\"state_ea\":1603544,\"pc\":256}", 256, 0},
        {[] { m2_trace_state_transition_c(3, 4, 0x1877d8, 0x104); }, "state_transition",
         "{\"from\":3,\"to\":4,\"state_ea\":1603544,\"pc\":260}", 260, 0},
        {[] { m2_trace_guest_enter_c(32, "main"); }, "guest_enter", "{\"sym\":\"main\",\"pc\":32}", 32, 0},
        {[] { m2_trace_guest_exit_c(32, "main", 7); }, "guest_exit", "{\"sym\":\"main\",\"pc\":32,\"ret\":7}", 32, 0},
        {[] { tessel::diag::trace_asset_load("x", 3, 4, 5, 9); }, "asset_load",
         "{\"path\":\"x\",\"resource_id\":3,\"size\":4}", 5, 0},
        {[] { m2_trace_selector_call_c(1, 80, 0x100200, 0xFFFFFFFFu, 7); }, "selector_call",
         "{\"folio\":1,\"ordinal\":80,\"pc\":1049088,\"gpr3\":4294967295,\"gpr4\":7}", 1049088, 0},
        {[] { m2_trace_selector_return_c(1, 80, 0x100200, 5); }, "selector_return",
         "{\"folio\":1,\"ordinal\":80,\"pc\":1049088,\"ret\":5}", 1049088, 0},
        {[] { tr::trace_asset_load("driving/a\tb", 0, 12, 0, 9); }, "asset_load",
         "{\"path\":\"driving/a\\tb\",\"resource_id\":0,\"size\":12}", 0, 0},
        {[] { tr::trace_graphics_request("op", "{}", 8, 9); }, "graphics_request", "{\"op\":\"op\",\"args\":{}}", 8, 0},
        {[] { tr::trace_audio_request("play", "[1]", 8, 9); }, "audio_request", "{\"op\":\"play\",\"args\":[1]}", 8, 0},
        {[] { m2_trace_memory_fault_c(0x10000000u, 4, 0x200); }, "memory_fault",
         "{\"fault_ea\":268435456,\"size\":4,\"pc\":512}", 512, 0},
        {[] { m2_trace_indirect_target_c(0x300, 0x300, 0x40, 2); }, "indirect_target",
         "{\"ctr\":768,\"target\":768,\"pc\":64,\"resolved\":true}", 64, 0},
        {[] { m2_trace_indirect_target_c(0x300, 0x300, 0x40, 0); }, "indirect_target",
         "{\"ctr\":768,\"target\":768,\"pc\":64,\"resolved\":false}", 64, 0},
        {[] { m2_trace_unknown_behavior_c(nullptr, 0x40); }, "unknown_behavior", "{\"description\":\"\"}", 64, 0},
        {[] { m2_trace_unknown_behavior_c("mtmsr", 0x44); }, "unknown_behavior", "{\"description\":\"mtmsr\"}", 68, 0},
        {[] { tr::trace_shutdown("quit", -3, 9); }, "shutdown", "{\"reason\":\"quit\",\"exit_code\":-3}", 0, 0},
    };
    const std::string path = open();
    // Each call writes exactly one record, so line i belongs to case i. The last case writes the
    // shutdown record itself; there is no further trace_shutdown before the file is read.
    for (const Case& c : cases) c.emit();
    const auto lines = written(path);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(payload_of(lines[i]), cases[i].payload);
        EXPECT_NE(lines[i].find(std::string("\"event_kind\":\"") + cases[i].kind + "\""), std::string::npos);
        // Task and address are adjacent in the envelope and are matched as one piece. The comma at
        // the end keeps an expected 16 from matching 160.
        EXPECT_NE(lines[i].find("\"task_id\":" + std::to_string(cases[i].task) + ",\"guest_pc\":" +
                                std::to_string(cases[i].pc) + ","),
                  std::string::npos);
    }
}

// The free entry points carry no frame of their own: their records take the
// guest's current frame.
TEST_F(TraceTest, FreeEntryPointsTakeTheCurrentGuestFrame) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    // The old mailbox value is kept and put back at the end, with a second reload, so that frame
    // 41 does not leak into tests that run later in the same process.
    const uint32_t kept = rd32(ctx, M2_FRAME_MAILBOX);
    wr32(ctx, M2_FRAME_MAILBOX, 41);
    m2_guest_frame_number_reload(ctx);
    const std::string path = open();
    m2_trace_guest_enter_c(32, "main");
    m2_trace_guest_exit_c(32, "main", 7);
    m2_trace_state_transition_c(3, 4, 0x1877d8, 0x104);
    m2_trace_selector_call_c(1, 80, 0x100200, 0, 7);
    m2_trace_selector_return_c(1, 80, 0x100200, 5);
    m2_trace_memory_fault_c(0x10000000u, 4, 0x200);
    m2_trace_indirect_target_c(0x300, 0x300, 0x40, 1);
    m2_trace_unknown_behavior_c("mtmsr", 0x44);
    // Must come before the mailbox is restored, or the closing record would carry the old frame
    // instead of 41.
    tr::trace_shutdown();  // the closing record as well
    wr32(ctx, M2_FRAME_MAILBOX, kept);
    m2_guest_frame_number_reload(ctx);
    const auto lines = written(path);
    // Eight entry points and the closing record.
    ASSERT_EQ(lines.size(), 9u);
    for (const std::string& l : lines) EXPECT_NE(l.find(",\"guest_frame\":41,"), std::string::npos) << l;
}

TEST_F(TraceTest, ByteLimitKeepsWholeRecordsAndSaysSoOnce) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string path = open();
        for (int i = 0; i < 2; ++i) tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
        const auto measured = written(path);
        ASSERT_EQ(measured.size(), 2u);
        tr::TraceConfig c;
        // The extra 2 counts the newline of each record, which lines_of strips. The limit is
        // therefore exactly the size of two records: filling it to the last byte is allowed, and
        // the third record is the first that does not fit.
        c.max_bytes = measured[0].size() + measured[1].size() + 2;
        path = open(c);
        testing::internal::CaptureStderr();
        // Records 0 and 1 fit. The two after them and the closing record are dropped, yet the
        // message is expected only once.
        for (int i = 0; i < 4; ++i) tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
        tr::trace_shutdown();
        const std::string err = testing::internal::GetCapturedStderr();
        const auto lines = written(path);
        // A loaded machine can move host_time on between the two runs: only
        // a change in its number of digits changes what fits.
        auto sizes = [](const std::vector<std::string>& v) {
            std::vector<size_t> n;
            for (const std::string& l : v) n.push_back(l.size());
            return n;
        };
        // Different sizes mean the limit was measured for other records, so the attempt is
        // repeated. A trace that regularly kept too many or too few records would also land here
        // each time and end in the FAIL below.
        if (sizes(lines) != sizes(measured)) continue;
        // With equal sizes host_time can still differ in value, so it is blanked before the texts
        // are compared.
        auto timeless = [](std::vector<std::string> v) {
            for (std::string& l : v) l = std::regex_replace(l, std::regex("\"host_time\":[0-9]+"), "\"host_time\":#");
            return v;
        };
        EXPECT_EQ(timeless(lines), timeless(measured));
        EXPECT_EQ(err, "[trace] byte limit reached; trace is incomplete evidence\n");
        EXPECT_TRUE(tr::trace_byte_limit_reached());
        // Looks at the raw text, so that even the start of a third record would be noticed.
        EXPECT_EQ(tessel::testbed::slurp(path).find("\"sequence\":2"), std::string::npos);
        return;
    }
    FAIL() << "no attempt wrote the same two lines";
}

TEST_F(TraceTest, FrameLimitStopsAtTheThirdFrameSilently) {
    tr::TraceConfig c;
    c.max_frames = 2;
    const std::string path = open(c);
    testing::internal::CaptureStderr();
    // Each round emits an input record and then completes the frame. Frames 1 and 2 give four
    // lines and the input of frame 3 the fifth; the third frame_complete is over the limit and is
    // not written, nor is anything after it, including the closing record.
    for (uint32_t f = 1; f <= 3; ++f) {
        tr::trace_emit(EventKind::input, 0, 0, f, "{}");
        tr::trace_frame_complete(f, 0x100, 0, nullptr, 0, f);
    }
    tr::trace_emit(EventKind::input, 0, 0, 4, "{}");
    tr::trace_shutdown();
    // Unlike the byte limit, reaching the frame limit prints no message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto lines = written(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[4].find("\"event_kind\":\"input\""), std::string::npos);
    EXPECT_NE(lines[4].find("\"guest_frame\":3,"), std::string::npos);
}

TEST_F(TraceTest, ReopeningTruncatesAndRestartsNumbering) {
    const std::string first = open();
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    const std::string second = open();  // same path
    EXPECT_EQ(first, second);
    EXPECT_EQ(tessel::testbed::slurp(second), "") << "truncated, no shutdown record for the old trace";
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    // After one record trace_sequence() is 1, the number the next record would get, while the
    // record just written has number 0.
    EXPECT_EQ(tr::trace_sequence(), 1u);
    EXPECT_NE(written(second).at(0).find("\"sequence\":0,"), std::string::npos);
}

// A trace into folders that do not exist yet makes them.
TEST_F(TraceTest, OpeningMakesTheOutputFolders) {
    // Does not go through open(), which would replace output_path with a file directly in the
    // temporary folder.
    tr::TraceConfig c;
    c.output_path = (dir_.path() / "a" / "b" / "t.ndjson").string();
    c.build_id = "b";
    c.run_id = "r";
    ASSERT_TRUE(tr::trace_init(c));
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    tr::trace_shutdown();
    EXPECT_NE(written(c.output_path).at(0).find("\"event_kind\":\"input\""), std::string::npos);
}

// A write that fails stops the trace for good; opening a trace again starts
// a whole one.
TEST_F(TraceTest, AFailedWriteStopsTheTraceUntilItIsOpenedAgain) {
    // On Linux this device can be opened but fails every write as if the disk were full. So
    // trace_init succeeds and the failure first shows when a record is emitted.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    tr::TraceConfig full;
    full.output_path = "/dev/full";
    ASSERT_TRUE(tr::trace_init(full));
    testing::internal::CaptureStderr();
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    // The second record is dropped without a second message, since the trace has already stopped.
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[trace] write failed for /dev/full; trace is incomplete evidence\n");
    EXPECT_TRUE(tr::trace_write_failed());

    const std::string path = open();
    EXPECT_FALSE(tr::trace_write_failed());
    tr::trace_emit(EventKind::input, 0, 0, 1, "{}");
    EXPECT_EQ(written(path).size(), 1u);
}

TEST(TraceFilter, ParsingAndTheMask) {
    std::vector<EventKind> kinds;
    testing::internal::CaptureStderr();
    // Spaces around a name are trimmed, the empty item between the two commas is skipped silently,
    // and an unknown name is reported but does not discard the kinds already found.
    tr::parse_filter(" selector_call ,memory_fault,,bogus", kinds);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[trace] unknown filter kind bogus\n");
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::selector_call, EventKind::memory_fault}));
    tr::TraceConfig c;
    c.kinds = kinds;
    // A kind's bit is its enum value: 4 for selector_call and 9 for memory_fault, so the mask is
    // 16 + 512 = 528.
    EXPECT_EQ(tr::kind_mask_of(c), (1u << 4) | (1u << 9));

    kinds.clear();
    testing::internal::CaptureStderr();
    // Names are case sensitive, so "Input" is not a kind. The message is captured only to keep it
    // out of the test output.
    tr::parse_filter("Input", kinds);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(kinds.empty());

    // The enter/exit switch wins over the list: guest_enter is asked for by name and still masked
    // out, which leaves no kind at all.
    c.kinds = {EventKind::guest_enter};
    c.include_enter_exit = false;
    EXPECT_EQ(tr::kind_mask_of(c), 0u);
    EXPECT_FALSE(tr::is_kind_enabled(EventKind::guest_enter, c));
    // 11 is the value of unknown_behavior itself, whereas 200 lies outside the enum and falls back
    // to the same name.
    EXPECT_STREQ(tr::event_kind_name(static_cast<EventKind>(11)), "unknown_behavior");
    EXPECT_STREQ(tr::event_kind_name(static_cast<EventKind>(200)), "unknown_behavior");
    EventKind k = EventKind::input;
    // Trimming belongs to parse_filter; the name lookup itself takes the text exactly as given.
    EXPECT_FALSE(tr::event_kind_from_name(" input", &k));
    EXPECT_TRUE(tr::event_kind_from_name("provenance", &k));
    EXPECT_EQ(k, EventKind::provenance);
}

// Every kind's name reads back as that kind; the enter/exit switch and the
// kind list each narrow the mask, at both ends of the kinds.
TEST(TraceFilter, NamesRoundTripAndTheMaskAtItsEnds) {
    // Also proves the names distinct: if two kinds shared a name, one of them would read back as
    // the other.
    for (uint32_t k = 0; k < tr::kEventKinds; ++k) {
        EventKind back = EventKind::shutdown;
        ASSERT_TRUE(tr::event_kind_from_name(tr::event_kind_name(static_cast<EventKind>(k)), &back)) << k;
        EXPECT_EQ(static_cast<uint32_t>(back), k);
    }
    EXPECT_STREQ(tr::event_kind_name(EventKind::shutdown), "shutdown");
    EXPECT_STREQ(tr::event_kind_name(static_cast<EventKind>(tr::kEventKinds)), "unknown_behavior");
    // The output pointer may be null when only the validity of the name matters.
    EXPECT_TRUE(tr::event_kind_from_name("input", nullptr));

    // An empty list stands for all sixteen kinds, bits 0 to 15. The switch clears bits 1 and 2,
    // guest_enter and guest_exit, so the second case gives 0xFFF9; the other cases reach the
    // lowest bit, input, and the highest, shutdown.
    const struct {
        std::vector<EventKind> kinds;
        bool enter_exit;
        uint32_t mask;
    } cases[] = {
        {{}, true, 0xFFFFu},
        {{}, false, 0xFFFFu & ~0x6u},
        {{EventKind::guest_exit, EventKind::shutdown}, true, (1u << 2) | (1u << 15)},
        {{EventKind::guest_exit, EventKind::shutdown}, false, 1u << 15},
        {{EventKind::input}, false, 1u},
    };
    for (const auto& c : cases) {
        tr::TraceConfig config;
        config.kinds = c.kinds;
        config.include_enter_exit = c.enter_exit;
        EXPECT_EQ(tr::kind_mask_of(config), c.mask) << c.kinds.size() << " " << c.enter_exit;
    }

    std::vector<EventKind> kinds;
    // Tabs, newlines and carriage returns are trimmed like spaces, and the kinds come out in the
    // order written, not in enum order.
    tr::parse_filter("shutdown\t,\ninput\r,provenance", kinds);
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::shutdown, EventKind::input, EventKind::provenance}));
    kinds.clear();
    tr::parse_filter(",", kinds);
    tr::parse_filter("", kinds);
    EXPECT_TRUE(kinds.empty());
}

TEST_F(TraceTest, EnterExitFilteredOutLeavesAnEmptyFile) {
    tr::TraceConfig c;
    c.kinds = {EventKind::guest_enter};
    c.include_enter_exit = false;
    const std::string path = open(c);
    m2_trace_guest_enter_c(1, "x");
    // The closing record goes through the kind filter too: shutdown is not in the list, so the
    // file stays empty although opening the trace created it.
    tr::trace_shutdown();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(tessel::testbed::slurp(path), "");
}

TEST_F(TraceTest, FrameCompleteReadsSnapshotFields) {
    uint64_t n = 0;
    const tr::SnapshotField* table = tr::default_snapshot_fields(&n);
    ASSERT_EQ(n, 10u);
    // Applies only while there is no guest context, which depends on what ran before in this
    // process, so it has to stand ahead of the m2_recomp_context call below.
    if (!m2_guest_ctx_for_trace()) {
        const std::string none = tr::snapshot_collect_json(table, n);
        EXPECT_EQ(none.find("\"ok\":true"), std::string::npos) << "no context, nothing readable";
        // The same checksum is expected further down with readable memory: it is made from the
        // addresses and sizes of the table, not from the values read.
        EXPECT_NE(none.find(",\"checksum\":88232682"), std::string::npos);
    }
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    wr32(ctx, 0x1877D8, 0x01020304u);
    wr8(ctx, 0x17D94B, 0xFE);
    wr32(ctx, 0x3F0000, 12);
    // A size of 3 is not supported, and four bytes from 0x0FFFFFFE would run past 0x10000000. Both
    // fields stay in the list with value 0 and ok false. The third reads the first two bytes of
    // the word 0x01020304 in big-endian order: 0x0102, or 258.
    const tr::SnapshotField odd[] = {{"w3", 0x1000, 3, "X"}, {"end", 0x0FFFFFFE, 4, "Y"}, {"half", 0x1877D8, 2, "Z"}};
    // The checksum XORs address * 31 + size over the fields, failed ones included; the first gives
    // 4096 * 31 + 3 = 126979. The arithmetic is unsigned 32-bit, so the second product wraps.
    EXPECT_EQ(tr::snapshot_collect_json(odd, 3),
              "\"fields\":[{\"name\":\"w3\",\"guest_ea\":4096,\"size\":3,\"source\":\"X\",\"value\":0,\"ok\":false},"
              "{\"name\":\"end\",\"guest_ea\":268435454,\"size\":4,\"source\":\"Y\",\"value\":0,\"ok\":false},"
              "{\"name\":\"half\",\"guest_ea\":1603544,\"size\":2,\"source\":\"Z\",\"value\":258,\"ok\":true}],"
              "\"checksum\":" +
                  std::to_string((0x1000u * 31 + 3) ^ (0x0FFFFFFEu * 31 + 4) ^ (0x1877D8u * 31 + 2)));
    // A null table gives an empty string even with a count of 3.
    EXPECT_EQ(tr::snapshot_collect_json(nullptr, 3), "");

    const std::string path = open();
    const uint32_t words[3] = {7, 8, 9};
    tr::trace_frame_complete(12, 0x100100, 5, words, 3, 12);
    // The C form takes neither snapshot words nor a separate frame: the envelope's guest_frame is
    // its first argument, 13, and the payload has no snapshot member.
    m2_trace_frame_complete_c(13, 0x100100, 5);
    tr::trace_frame_complete(14, 0x100100, 5, words, 0, 14);  // no words: no snapshot
    const auto lines = written(path);
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 can only match at the start, so this is a prefix test. It shows fields
    // following state directly, with no empty snapshot array between them.
    EXPECT_EQ(payload_of(lines[2]).rfind("{\"seq\":14,\"pc\":1048832,\"state\":5,\"fields\":[", 0), 0u)
        << payload_of(lines[2]);
    const std::string p = payload_of(lines[0]);
    EXPECT_EQ(p.rfind("{\"seq\":12,\"pc\":1048832,\"state\":5,\"snapshot\":[7,8,9],\"fields\":[", 0), 0u) << p;
    EXPECT_NE(p.find("{\"name\":\"primary_state\",\"guest_ea\":1603544,\"size\":4,\"source\":\"BSS\",\"value\":16909060,"
                     "\"ok\":true}"),
              std::string::npos);
    // The byte 0xFE reads as 254, so single bytes are not sign-extended.
    EXPECT_NE(p.find("{\"name\":\"byte_state\",\"guest_ea\":1562955,\"size\":1,\"source\":\"DATA\",\"value\":254,"),
              std::string::npos);
    EXPECT_NE(p.find("\"checksum\":88232682}"), std::string::npos);
    EXPECT_NE(lines[1].find("\"guest_frame\":13,\"task_id\":0,\"guest_pc\":1048832,"), std::string::npos);
    EXPECT_EQ(payload_of(lines[1]).find("snapshot"), std::string::npos);
}

// The last word of guest memory is still readable, and a table of one field
// is reported while a count of zero reports nothing.
TEST_F(TraceTest, SnapshotFieldsReachTheEndOfGuestMemory) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    // The highest address at which four bytes still fit. One byte further the field would run past
    // the end, so this pins the bounds check to the exact limit.
    const uint32_t last = RECOMP_GUEST_MEM - 4;
    wr32(ctx, last, 0xA1B2C3D4u);
    const tr::SnapshotField one[] = {{"last", last, 4, "T"}};
    EXPECT_EQ(tr::snapshot_collect_json(one, 1),
              "\"fields\":[{\"name\":\"last\",\"guest_ea\":" + std::to_string(last) +
                  ",\"size\":4,\"source\":\"T\",\"value\":" + std::to_string(0xA1B2C3D4u) + ",\"ok\":true}],"
                  "\"checksum\":" + std::to_string(last * 31u + 4));
    EXPECT_EQ(tr::snapshot_collect_json(one, 0), "");
    // Clears the word again, so the pattern does not stay in guest memory for later tests.
    wr32(ctx, last, 0);
}
