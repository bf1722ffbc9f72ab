// The diagnostic command engine and its frame stepping on fake services: a
// gate, a main task, an injected-input record, guest memory and a clock of
// the test's own; replies are read back as the lines a client would get.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "diagnostics/control_socket.h"
#include "diagnostics/diagnostic_control.h"
#include "diagnostics/guest_provenance.h"
#include "diagnostics/trace.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/frame_pacing.h"
#include "base/platform.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/hang_wait.h"
#include "support/interrupted_sleep.h"
#include "support/isolated_scenario.h"
#include "support/recording_backend.h"

namespace {

using namespace tessel;

struct Fake : DiagnosticServices {
    uint8_t* mem = static_cast<uint8_t*>(std::calloc(1, 0x10000000u));
    bool paused = true;
    int32_t main_state = 1, main_rc = 0;
    uint64_t clock = 1'000'000'000;
    uint64_t frame = 0;
    uint64_t next_input = 0;
    DiagnosticInputState input{};
    M2DiagnosticTask slots[M2_DIAGNOSTIC_SLOTS] = {};
    int pauses = 0, resumes = 0, cancels = 0;
    bool memory_gone = false;

    ~Fake() override { std::free(mem); }
    void request_pause() override { ++pauses; }
    void resume() override { ++resumes; }
    bool is_paused() override { return paused; }
    void tasks(M2DiagnosticTask* out) override {
        for (uint32_t i = 0; i < M2_DIAGNOSTIC_SLOTS; ++i) out[i] = slots[i];
    }
    std::vector<GuestCltBridge*> pumped;  // the bridge of each pump, in order
    void pump_bridge(GuestCltBridge* b) override { pumped.push_back(b); }
    DiagnosticBridgeCounters bridge_counters(GuestCltBridge*) override {
        DiagnosticBridgeCounters c;
        c.submitted = 7;
        c.draws = 3;
        return c;
    }
    std::string bridge_snapshot(GuestCltBridge*) override { return "{\"lists\":0}"; }
    int32_t main_query(int32_t* state, int32_t* status) override {
        if (main_rc != 0) return -1;
        *state = main_state;
        *status = 0;
        return 0;
    }
    uint64_t input_submit(uint32_t buttons, uint8_t, uint8_t, uint32_t) override {
        if (!paused || input.phase != 0) return 0;
        input.buttons = buttons;
        input.phase = 1;
        return next_input = ++input.submitted;
    }
    void input_cancel() override {
        ++cancels;
        input.buttons = 0;
        input.phase = 0;
    }
    DiagnosticInputState input_query() override { return input; }
    const uint8_t* memory() override { return memory_gone ? nullptr : mem; }
    uint64_t completed_frames() override { return frame; }
    uint64_t guest_frame() override { return frame; }
    uint64_t audio_frames() override { return 735 * frame; }
    uint64_t now_ns() override { return clock; }
    void sleep_ns(uint64_t ns) override { clock += ns; }
};

class Control : public ::testing::Test {
protected:
    Fake* fake = new Fake;
    DiagnosticControl ctl{std::unique_ptr<DiagnosticServices>(fake)};
    testbed::TempDir dir;
    std::string captured;

    void SetUp() override {
        ctl.open_engine(nullptr, [this](const std::filesystem::path& p) {
            captured = p.string();
            return true;
        }, dir.path());
    }

    // Sends one request line; the reply it got, or "" when none came.
    std::string ask(const std::string& line) {
        const size_t before = ctl.unsent.size();
        ctl.submit_line(-1, line);
        return ctl.unsent.size() > before ? ctl.unsent.back() : std::string();
    }
    // Host frames as the frame loop runs them: each takes 10 ms and
    // completes one guest frame; returns how many ran.
    int frames(int most = 100000) {
        int n = 0;
        while (n < most && ctl.poll()) {
            ++fake->frame;
            fake->clock += 10'000'000;
            ctl.after_tick();
            ++n;
        }
        return n;
    }
};

std::string error_of(const std::string& reply) {
    const std::string key = "\"error\":";
    const size_t at = reply.find(key);
    if (at == std::string::npos) return "?";
    if (reply.compare(at + key.size(), 4, "null") == 0) return "";
    const size_t q = at + key.size() + 1;
    return reply.substr(q, reply.find('"', q) - q);
}

std::string result_of(const std::string& reply) {
    const std::string key = "\"result\":";
    const size_t at = reply.rfind(key);
    return at == std::string::npos ? "?" : reply.substr(at + key.size(), reply.size() - at - key.size() - 2);
}

}  // namespace

// Until it is opened the control answers nothing and leaves the system
// alone: a host frame neither counts a tick nor pauses the guest.
TEST(ControlClosed, HostFramesTouchNothingUntilOpened) {
    auto* fake = new Fake;
    DiagnosticControl ctl{std::unique_ptr<DiagnosticServices>(fake)};
    EXPECT_TRUE(ctl.poll());
    ctl.after_tick();
    EXPECT_EQ(ctl.platform_ticks, 0u);
    EXPECT_EQ(fake->pauses + fake->resumes + fake->cancels, 0);
}

TEST_F(Control, StatusReplyIsTheWholeDocument) {
    fake->slots[0] = {2, 0x100};
    fake->slots[9] = {3, 0x2fb88};
    fake->mem[0x1877db] = 5;
    fake->frame = 2;
    const std::string pid = std::to_string(platform::process_id());
    EXPECT_EQ(ask("7\tstatus"),
              "{\"schema\":1,\"id\":\"7\",\"pid\":" + pid +
                  ",\"ok\":true,\"error\":null,\"state\":{\"platform_ticks\":0,\"command_active\":false,"
                  "\"paused\":true,\"tasks\":[{\"slot\":0,\"suspension\":2,\"last_boundary_pc\":256},{\"slot\":9,"
                  "\"suspension\":3,\"last_boundary_pc\":195464}],\"main_task_state\":1,\"main_task_status\":0,"
                  "\"primary\":5,\"secondary\":0,\"guest_frame\":2,\"completed_frames\":2,\"audio_frames\":1470,"
                  "\"input\":{\"submitted\":0,\"consumed\":0,\"completed\":0,\"buttons\":0,\"phase\":0},"
                  "\"graphics\":{\"submitted\":7,\"draws\":3,\"dropped\":0,\"malformed\":0,\"unsupported\":0,"
                  "\"flow_jumps\":0,\"flow_pauses\":0,\"flow_external\":0,\"flow_refusals\":0,\"flow_loops\":0,"
                  "\"span_evictions\":0,\"fb_span_missing\":0},\"trace_byte_limit_reached\":false},\"result\":{}}\n");
    // Not paused: no main task, values or input in the document.
    fake->paused = false;
    fake->main_rc = -1;
    const std::string r = ask("8\tstatus");
    EXPECT_EQ(r.find("main_task_state"), std::string::npos) << r;
    EXPECT_NE(r.find("\"paused\":false,\"tasks\":[{"), std::string::npos) << r;
}

TEST_F(Control, CommandArgumentsAndTheirErrors) {
    m2_provenance_init();  // no watched ranges yet
    fake->mem[16] = 0x12;
    fake->mem[17] = 0xab;
    fake->mem[0x100] = 0x12;
    fake->mem[0x101] = 0x34;
    fake->mem[0x0fffffff] = 0x5c;
    struct Case {
        const char* line;
        const char* error;
        const char* result;  // null: {} for errors, not checked otherwise
    };
    const Case cases[] = {
        {"r1\tread\t0x0FFFFFFF\t1", "", "{\"ea\":268435455,\"hex\":\"5c\"}"},
        {"r2\tread\t0x0FFFFFFF\t2", "invalid_memory_range", nullptr},
        {"r3\tread\t16\t0", "invalid_memory_range", nullptr},
        {"r4\tread\t0x10000001\t1", "number_out_of_range", nullptr},
        {"r5\tread\t16\t2", "", "{\"ea\":16,\"hex\":\"12ab\"}"},
        {"r6\tread\t020\t1", "", "{\"ea\":16,\"hex\":\"12\"}"},
        {"r7\tread\t0X10\t1", "", "{\"ea\":16,\"hex\":\"12\"}"},
        {"r8\tread\t12abc\t1", "number_out_of_range", nullptr},
        {"r9\tread\t-1\t1", "invalid_number", nullptr},
        {"r10\tread\t+1\t1", "invalid_number", nullptr},
        {"r11\tread\t16 \t1", "invalid_number", nullptr},
        {"r11a\tread\t 16\t1", "invalid_number", nullptr},
        {"r11b\tread\t\r16\t1", "invalid_number", nullptr},
        {"r11c\tread\t16\n\t1", "invalid_number", nullptr},
        {"r12\tread\t\t1", "invalid_number", nullptr},
        {"r13\tread\tzz\t1", "invalid_number", nullptr},
        {"r14\tread\t99999999999999999999999\t1", "number_out_of_range", nullptr},
        {"r15\tread\t16", "invalid_arguments", nullptr},
        {"w1\twait\tu16:0x100\teq\t4660\t1\t1", "", "{}"},
        {"w2\twait\tu64:0x100\teq\t0\t1\t1", "invalid_memory_range", nullptr},
        {"w3\twait\tframe\teq\t0\t1\t1", "unknown_field", nullptr},
        {"w4\twait\tticks\tge\t0\t1\t1", "", "{}"},
        {"w5\twait\tticks\tlt\t0\t1\t1", "invalid_comparison", nullptr},
        {"w6\twait\tu32:0x0ffffffd\teq\t0\t1\t1", "invalid_memory_range", nullptr},
        {"w7\twait\tticks\tge\t0\t0\t1", "positive_budget_required", nullptr},
        {"w8\twait\tu16:0x100\tne\t0x1235\t1\t1", "", "{}"},
        {"w9\twait\tframe\teq\tzz\t0\t1", "unknown_field", nullptr},  // the field is checked first
        {"v1\twatch\t0x0FFFFFFF\t1\tlast", "", "{}"},
        {"v2\twatch\t0x0FFFFFFF\t2\tpast", "invalid_memory_range", nullptr},
        {"v3\twatch\t0x100\t0\tnone", "invalid_memory_range", nullptr},
        {"p1\tpause", "", "{}"},
        {"p2\tpause\tx", "invalid_arguments", nullptr},
        {"t1\ttrace\tt.ndjson\tinput,,frame_complete", "unknown_trace_kind", nullptr},
        {"t2\ttrace\tt.ndjson\t", "trace_filter_required", nullptr},
        {"t3\ttrace\tsub/t.ndjson\tinput", "invalid_arguments", nullptr},
        {"i1\tinput\t1\t128\t128\t2\t5\t100", "number_out_of_range", nullptr},
        {"i2\tinput\t1\t128\t128\t1\t0\t100", "positive_budget_required", nullptr},
        {"i3\tinput\t1\t256\t128\t1\t5\t100", "number_out_of_range", nullptr},
        {"i4\tinput\t1\t128\t128\t1\t5\t0", "positive_budget_required", nullptr},
        {"a1\tadvance\t0\t100", "positive_budget_required", nullptr},
        {"a2\tadvance\t12001\t100", "number_out_of_range", nullptr},
        // One argument too many, for each command that counts them.
        {"x1\tadvance\t1\t100\t1", "invalid_arguments", nullptr},
        {"x2\twait\tticks\tge\t0\t1\t1\t1", "invalid_arguments", nullptr},
        {"x3\tinput\t1\t128\t128\t1\t5\t100\t1", "invalid_arguments", nullptr},
        {"x4\twatch\t0x100\t1\tw\t1", "invalid_arguments", nullptr},
        {"x5\tgraphics\t1", "invalid_arguments", nullptr},
        {"x6\tcapture\tc.png\t1", "invalid_arguments", nullptr},
        {"x7\tprovenance\tp.json\t1", "invalid_arguments", nullptr},
        {"x8\ttrace\tt.ndjson\tinput\t1", "invalid_arguments", nullptr},
        {"x9\tread\t16\t1\t1", "invalid_arguments", nullptr},
        {"c1\tcapture\t..", "invalid_arguments", nullptr},
        {"g1\tgraphics", "", "{\"lists\":0}"},
        {"u1\tfoobar", "unknown_command", nullptr},
        {"s1\tstatus\tx", "invalid_arguments", nullptr},
        {"q1\tquit\tnow", "invalid_arguments", nullptr},
        {"n1", "invalid_arguments", nullptr},
        {"n2\t", "invalid_arguments", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string reply = ask(c.line);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(error_of(reply), c.error) << reply;
        if (c.result) {
            EXPECT_EQ(result_of(reply), c.result) << reply;
        } else if (*c.error) {
            EXPECT_EQ(result_of(reply), "{}") << reply;
        }
        EXPECT_FALSE(ctl.command_active);
    }
    EXPECT_FALSE(ctl.quit_requested) << "a refused quit asks for nothing";
    EXPECT_EQ(fake->input.submitted, 0u) << "a refused input injects nothing";
    // A NUL byte in a line.
    EXPECT_EQ(error_of(ask(std::string("z\tread\t16\0\t1", 11))), "invalid_arguments");
    // The one watch that was added covers the last byte of guest memory only.
    auto prov = std::make_unique<M2ProvenanceState>();
    provenance::copy_state(*prov);
    ASSERT_EQ(prov->range_count, 1u);
    EXPECT_EQ(prov->ranges[0].start, 0x0FFFFFFFu);
    EXPECT_EQ(prov->ranges[0].end, 0x0FFFFFFFu);
    EXPECT_STREQ(prov->ranges[0].label, "last");
    m2_provenance_init();
    EXPECT_EQ(fake->cancels, 1) << "pause releases injected input";
}

TEST_F(Control, OutputFilesAreNewFilesInTheFolder) {
    const std::string first = ask("c1\tcapture\tshot.ppm");
    EXPECT_EQ(error_of(first), "") << first;
    EXPECT_EQ(captured, (dir.path() / "shot.ppm").string());
    EXPECT_NE(first.find("\"present_wait\":\"unpaced\""), std::string::npos) << first;
    EXPECT_EQ(error_of(ask("c2\tcapture\tshot.ppm")), "output_exists");
    std::filesystem::create_symlink("/nonexistent-target", dir.path() / "link.ppm");
    EXPECT_EQ(error_of(ask("c3\tcapture\tlink.ppm")), "output_exists");

    EXPECT_EQ(error_of(ask("t1\ttrace\tt.ndjson\tinput")), "");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "t.ndjson"));
    EXPECT_EQ(error_of(ask("t2\ttrace\tt.ndjson\tinput")), "output_exists");
    trace::trace_shutdown();

    EXPECT_EQ(error_of(ask("p1\tprovenance\tp.json")), "");
    EXPECT_EQ(testbed::slurp(dir.path() / "p.json").substr(0, 1), "{");
    EXPECT_EQ(error_of(ask("p2\tprovenance\tp.json")), "output_exists");
    // A name that fits the name limit but not the report's path is refused
    // whole: no file under it, none under a cut name.
    const std::string long_name(250, 'q');
    EXPECT_EQ(error_of(ask("p3\tprovenance\t" + long_name)), "capture_failed");
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"shot.ppm", "link.ppm", "t.ndjson", "p.json"}));
    // A name of the file system's longest length is taken; one byte more is not.
    const std::string longest(255, 'n');
    EXPECT_EQ(error_of(ask("c4\tcapture\t" + longest)), "");
    EXPECT_EQ(captured, (dir.path() / longest).string());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / longest));
    EXPECT_EQ(error_of(ask("c5\tcapture\t" + longest + "n")), "invalid_arguments");
}

// A capture's reply names how the frame loop's last present wait ended.
TEST_F(Control, ACaptureReplyNamesHowThePresentWaitEnded) {
    const struct {
        uint32_t outcome;
        const char* name;
    } cases[] = {{0, "unpaced"}, {1, "completed"}, {2, "expired"}, {3, "guest_ended"}, {4, "unpaced"}};
    for (const auto& c : cases) {
        ctl.present_wait = c.outcome;
        const std::string file = "shot" + std::to_string(c.outcome) + ".ppm";
        const std::string reply = ask("c\tcapture\t" + file);
        EXPECT_EQ(result_of(reply), "{\"path\":\"" + (dir.path() / file).string() + "\",\"present_wait\":\"" +
                                        c.name + "\"}")
            << c.outcome << ": " << reply;
    }
}

// A trace asked for over the socket runs for every frame and leaves out the
// guest entries and exits even when its filter names them.
TEST_F(Control, ATraceKeepsEveryFrameAndNoGuestEntryOrExit) {
    ASSERT_EQ(error_of(ask("t\ttrace\tt.ndjson\tguest_enter,guest_exit,frame_complete")), "");
    trace::trace_emit(trace::EventKind::guest_enter, 0x1000, 0, 1, "{}");
    trace::trace_emit(trace::EventKind::guest_exit, 0x1000, 0, 1, "{}");
    for (uint32_t f = 1; f <= 3; ++f) trace::trace_emit(trace::EventKind::frame_complete, 0, 0, f, "{}");
    trace::trace_shutdown();
    const std::string records = testbed::slurp(dir.path() / "t.ndjson");
    size_t frames = 0;
    for (size_t at = records.find("\"event_kind\":\"frame_complete\""); at != std::string::npos;
         at = records.find("\"event_kind\":\"frame_complete\"", at + 1))
        ++frames;
    EXPECT_EQ(frames, 3u) << records;
    EXPECT_EQ(records.find("\"event_kind\":\"guest_"), std::string::npos) << records;
}

// A host started with its standard input closed gets descriptor 0 for the
// first file it opens: an output file there is made like any other.
TEST_F(Control, AnOutputFileOnDescriptorZeroIsMade) {
    RUN_ISOLATED([&](boot_test::Checks& c) {
        ::close(0);
        CHECK_THAT(c, error_of(ask("c\tcapture\tzero.ppm")) == "");
        CHECK_THAT(c, captured == (dir.path() / "zero.ppm").string());
    });
}

TEST_F(Control, RepeatedLinesComeFromTheCacheOfSixtyFour) {
    const std::string a = ask("1\tstatus");
    fake->frame = 9;
    EXPECT_EQ(ask("1\tstatus"), a);  // the cached reply, not a new one
    for (int i = 2; i <= 65; ++i) ask(std::to_string(i) + "\tstatus");
    ASSERT_EQ(ctl.cached.size(), 64u);
    EXPECT_EQ(ctl.cached.front().id, "2");
    EXPECT_EQ(ctl.cached.back().request, "65\tstatus");
    EXPECT_NE(ask("1\tstatus"), a);  // evicted: run again
}

// Lines sent during a run wait for it; a client with more than 64 waiting
// loses them all, one with 64 gets every reply after the run.
TEST_F(Control, SixtyFourLinesWaitForARunAndOneMoreLosesThemAll) {
    for (int waiting : {64, 65}) {
        const std::string tag = std::to_string(waiting);
        ask("a" + tag + "\tadvance\t1\t1000");
        ASSERT_TRUE(ctl.command_active);
        const size_t before = ctl.unsent.size();
        for (int i = 0; i < waiting; ++i) ctl.submit_line(-1, tag + "." + std::to_string(i) + "\tstatus");
        EXPECT_EQ(ctl.unsent.size(), before) << waiting;
        frames();
        EXPECT_EQ(ctl.unsent.size() - before, waiting == 64 ? 65u : 1u) << waiting;
        EXPECT_EQ(error_of(ctl.unsent[before]), "") << waiting;  // the run's own reply
    }
}

TEST_F(Control, AdvanceRunsExactlyItsTicks) {
    EXPECT_EQ(frames(), 0);  // idle: no frame runs
    EXPECT_EQ(ask("a\tadvance\t3\t1000"), "");
    EXPECT_TRUE(ctl.command_active);
    EXPECT_EQ(frames(), 3);
    const std::string r = ctl.unsent.back();
    EXPECT_EQ(error_of(r), "");
    EXPECT_EQ(result_of(r), "{\"ticks_advanced\":3,\"input_sequence\":0}");
    EXPECT_NE(r.find("\"platform_ticks\":3,"), std::string::npos) << r;
    EXPECT_EQ(fake->resumes, 3);
}

TEST_F(Control, RunsEndOnDeadlineBudgetOrGuestEnd) {
    // 10 ms per frame against a 25 ms budget: the third frame ends after it.
    ask("d\tadvance\t100\t25");
    EXPECT_EQ(frames(), 3);
    EXPECT_EQ(error_of(ctl.unsent.back()), "deadline_exceeded");
    EXPECT_EQ(result_of(ctl.unsent.back()), "{\"ticks_advanced\":3,\"input_sequence\":0}");
    // A frame that ends on the deadline itself ends the run.
    ask("d30\tadvance\t100\t30");
    EXPECT_EQ(frames(), 3);
    EXPECT_EQ(error_of(ctl.unsent.back()), "deadline_exceeded");

    ask("w\twait\tu32:0x100\teq\t5\t4\t100000");
    EXPECT_EQ(frames(), 4);
    EXPECT_EQ(error_of(ctl.unsent.back()), "tick_budget_exhausted");
    EXPECT_EQ(result_of(ctl.unsent.back()), "{\"ticks_advanced\":4,\"input_sequence\":0}");

    // The wait holds once the guest writes its word.
    ask("w2\twait\tguest_frame\tge\t13\t100\t100000");
    EXPECT_EQ(frames(), 3);  // frames 11, 12, 13
    EXPECT_EQ(error_of(ctl.unsent.back()), "");

    ask("g\tadvance\t5\t1000");
    fake->main_state = 2;
    const int cancels = fake->cancels;
    EXPECT_EQ(frames(), 1);
    EXPECT_EQ(error_of(ctl.unsent.back()), "guest_terminated");
    EXPECT_EQ(result_of(ctl.unsent.back()), "{}");
    EXPECT_EQ(fake->cancels, cancels + 1);

    // A wait whose word can no longer be read ends with that error.
    fake->main_state = 1;
    ask("m\twait\tu8:0x100\teq\t9\t100\t100000");
    EXPECT_EQ(frames(2), 2);
    fake->memory_gone = true;
    EXPECT_EQ(frames(), 1);
    EXPECT_EQ(error_of(ctl.unsent.back()), "invalid_memory_range");
    EXPECT_FALSE(ctl.command_active);
}

// A watch past the provenance's last free range is refused.
TEST_F(Control, WatchBeyondTheRangeCapacityIsRefused) {
    m2_provenance_init();
    for (uint32_t i = 1; i < M2_PROV_MAX_RANGES; ++i) ASSERT_TRUE(m2_provenance_add_watched_range(i, i, "fill"));
    EXPECT_EQ(error_of(ask("v1\twatch\t0x100\t4\tlast")), "");
    const std::string full = ask("v2\twatch\t0x200\t4\tpast");
    EXPECT_EQ(error_of(full), "watch_capacity") << full;
    EXPECT_EQ(result_of(full), "{}");
    m2_provenance_init();
}

TEST_F(Control, InputRunEndsWhenTheGuestCompletedIt) {
    ASSERT_EQ(error_of(ask("t\ttrace\tt.ndjson\tinput")), "");
    fake->frame = 4;
    ask("i\tinput\t0x10\t128\t12\t1\t10\t1000");
    ASSERT_TRUE(ctl.command_active);
    EXPECT_EQ(ctl.input_sequence, 1u);
    EXPECT_EQ(frames(2), 2);  // not taken yet
    fake->input.completed = 1;
    fake->input.phase = 0;
    EXPECT_EQ(frames(), 1);
    EXPECT_EQ(result_of(ctl.unsent.back()), "{\"ticks_advanced\":3,\"input_sequence\":1}");
    trace::trace_shutdown();
    const std::string records = testbed::slurp(dir.path() / "t.ndjson");
    const size_t submitted = records.find(
        "{\"origin\":\"diagnostic\",\"phase\":\"submitted\",\"input_sequence\":1,\"buttons\":16,\"stick_x\":128,"
        "\"stick_y\":12,\"tap\":true}");
    const size_t completed =
        records.find("{\"origin\":\"diagnostic\",\"phase\":\"completed\",\"input_sequence\":1}");
    EXPECT_NE(submitted, std::string::npos) << records;
    EXPECT_NE(completed, std::string::npos) << records;
    EXPECT_LT(submitted, completed);
    // A refused injection.
    fake->input.phase = 1;
    EXPECT_EQ(error_of(ask("j\tinput\t0x10\t128\t128\t0\t10\t1000")), "input_unavailable");
    EXPECT_EQ(error_of(ask("k\tinput\t0x10\t128\t128\t0\t1\t1")), "input_unavailable") << "the least budget";
}

// Lines that arrive during a run wait for it.
TEST_F(Control, LinesDuringARunWait) {
    ask("a\tadvance\t2\t1000");
    EXPECT_EQ(ask("s\tstatus"), "");
    EXPECT_EQ(frames(), 2);
    ASSERT_GE(ctl.unsent.size(), 2u);
    EXPECT_NE(ctl.unsent.back().find("\"id\":\"s\""), std::string::npos);
}

// A line too long for the socket is refused with an empty id, afresh each
// time and without touching the reply the last request left in the cache;
// one that comes during a run waits for the run like any other, so its
// client is answered. The socket switches the pause gate on, so the engine
// runs in a process of its own.
TEST(ControlOverTheSocket, TooLongLinesAreRefusedAndOneDuringARunAfterIt) {
    testbed::TempDir dir;
    const std::filesystem::path path = dir.path() / "ctl" / "s";
    RUN_ISOLATED([&](boot_test::Checks& c) {
        Fake* fake = new Fake;
        DiagnosticControl ctl{std::unique_ptr<DiagnosticServices>(fake)};
        std::string error;
        CHECK_THAT(c, ctl.open(path.string(), nullptr, nullptr, [](const std::filesystem::path&) { return true; },
                               error));
        CHECK_THAT(c, ctl.socket_path == path.string());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        CHECK_THAT(c, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        const std::string too_long = std::string(ControlSocket::kMaxLine + 1, 'x') + "\n";
        std::string got;
        // Sends lines and serves the engine, frames included, until `want`
        // replies came (bounded: a missing reply fails instead of hanging).
        const auto exchange = [&](const std::string& lines, size_t want) {
            got.clear();
            if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) return;
            for (int i = 0; i < 400 && static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < want; ++i) {
                if (ctl.poll()) {
                    ++fake->frame;
                    fake->clock += 10'000'000;
                    ctl.after_tick();
                }
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) continue;
                char b[4096];
                const ssize_t n = ::recv(fd, b, sizeof b, 0);
                if (n <= 0) break;
                got.append(b, static_cast<size_t>(n));
            }
        };
        const auto reply = [&](size_t i) {
            size_t from = 0;
            for (; i > 0 && from != std::string::npos; --i) from = got.find('\n', from) + 1;
            const size_t nl = got.find('\n', from);
            return nl == std::string::npos ? std::string() : got.substr(from, nl - from);
        };
        const auto refused = [](const std::string& r) {
            return r.find("\"id\":\"\"") != std::string::npos && error_of(r) == "invalid_arguments";
        };

        exchange("s\tstatus\n" + too_long + "s\tstatus\n", 3);
        CHECK_THAT(c, error_of(reply(0)) == "" && reply(0).find("\"id\":\"s\"") != std::string::npos);
        CHECK_THAT(c, refused(reply(1)));
        CHECK_THAT(c, reply(2) == reply(0));  // the cached status reply

        exchange("a\tadvance\t2\t1000\n" + too_long, 2);
        CHECK_THAT(c, ctl.platform_ticks == 2);
        CHECK_THAT(c, reply(0).find("\"id\":\"a\"") != std::string::npos && error_of(reply(0)) == "");
        CHECK_THAT(c, refused(reply(1)));

        exchange(too_long, 1);
        CHECK_THAT(c, refused(reply(0)));
        CHECK_THAT(c, reply(0).find("\"platform_ticks\":2,") != std::string::npos);  // not an old reply
        ::close(fd);
    });
}

// A session over the socket pumps the bridge it was opened with when it
// pauses the guest, like one opened on the engine.
TEST(ControlOverTheSocket, APausePumpsTheBridgeTheSocketWasOpenedWith) {
    testbed::TempDir dir;
    const std::filesystem::path path = dir.path() / "ctl" / "s";
    RUN_ISOLATED([&](boot_test::Checks& c) {
        int stand_in = 0;  // never used as a bridge: the services only pass it on
        auto* const bridge = reinterpret_cast<GuestCltBridge*>(&stand_in);
        Fake* fake = new Fake;
        DiagnosticControl ctl{std::unique_ptr<DiagnosticServices>(fake)};
        std::string error;
        CHECK_THAT(c, ctl.open(path.string(), bridge, nullptr, {}, error));
        fake->pumped.clear();
        CHECK_THAT(c, ctl.suspend());
        CHECK_THAT(c, fake->pumped == std::vector<GuestCltBridge*>{bridge});
    });
}

// A pause pumps the command lists of the bridge the engine was opened on,
// once a look at the guest.
TEST_F(Control, APausePumpsTheEnginesBridge) {
    int stand_in = 0;  // never used as a bridge: the services only pass it on
    auto* const bridge = reinterpret_cast<GuestCltBridge*>(&stand_in);
    ctl.open_engine(bridge, {}, dir.path());
    fake->pumped.clear();
    EXPECT_TRUE(ctl.suspend());
    EXPECT_EQ(fake->pumped, std::vector<GuestCltBridge*>{bridge});
}

TEST_F(Control, FailedPauseLeavesOnlyStatusAndQuit) {
    fake->paused = false;
    const uint64_t asked = fake->clock;
    EXPECT_FALSE(ctl.suspend());
    EXPECT_TRUE(ctl.pause_failed);
    EXPECT_EQ(fake->clock - asked, 5'000'000'000u) << "the wait ends at its bound, the last look on it";
    for (const char* line : {"1\tread\t16\t1", "2\tfoobar", "3\tadvance\t1\t1"})
        EXPECT_EQ(error_of(ask(line)), "pause_timeout") << line;
    EXPECT_EQ(error_of(ask("4\tstatus")), "");
    EXPECT_EQ(error_of(ask("5\tquit")), "");
    EXPECT_TRUE(ctl.quit_requested);
    EXPECT_FALSE(ctl.poll());
}

// Random request lines: at most one reply each, never a crash, and the
// engine still answers afterwards.
TEST_F(Control, RandomRequestLines) {
    std::mt19937 rng(12345);
    const char* words[] = {"status", "read", "wait", "advance", "input", "trace", "capture", "watch",
                           "graphics", "pause", "0x", "18446744073709551616", "u32:", "ticks", "\t\t\t", "9"};
    for (int i = 0; i < 400; ++i) {
        std::string line;
        const int parts = static_cast<int>(rng() % 8);
        for (int p = 0; p < parts; ++p) {
            if (rng() % 3 == 0) {
                const int n = static_cast<int>(rng() % 40);
                for (int k = 0; k < n; ++k) line.push_back(static_cast<char>(rng() % 256));
            } else {
                line += words[rng() % std::size(words)];
            }
            line.push_back('\t');
        }
        if (rng() % 20 == 0) line.append(5000, 'x');
        for (char& c : line)
            if (c == '\n') c = ' ';
        const size_t before = ctl.unsent.size();
        ctl.submit_line(-1, line);
        frames(50);
        if (ctl.command_active) {
            fake->input.completed = fake->input.submitted;
            frames(12000);
        }
        fake->input.phase = 0;
        EXPECT_FALSE(ctl.command_active) << i;
        EXPECT_LE(ctl.unsent.size(), before + 1) << i;
    }
    trace::trace_shutdown();
    EXPECT_EQ(error_of(ask("end\tstatus")), "");
}

// While the control waits for the pause it runs every list the guest has
// queued, whatever guest frame sent it.
TEST(DiagnosticServicesBridge, PumpingRunsTheListsOfEveryFrame) {
    testbed::TestGuest guest;
    auto kernel = std::make_unique<M2Kernel>();
    m2k_init(kernel.get());
    ASSERT_EQ(m2_guest_kernel_bind(kernel.get(), guest.ctx()), 0);
    guest.poke32(M2_FRAME_MAILBOX, 7);  // the list comes from guest frame 7
    test::RecordingBackend backend;
    GuestCltBridge bridge(&backend);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x28, 0x00, 0x30, 0x00, 0x00};  // one register write
    bridge.enqueue(0, kTeExecuteList, 0, 0x400000, sizeof list, list, nullptr, 0);
    EXPECT_EQ(bridge.queued_for_testing(), 1u);
    DiagnosticServices().pump_bridge(&bridge);
    EXPECT_EQ(bridge.queued_for_testing(), 0u);
    bridge.detach();
    m2_guest_kernel_unbind();
    m2k_destroy(kernel.get());
}

// The host's own sleep ends once its time has passed, whatever errno held
// before it: an EINTR left by an earlier call does not start it again.
TEST(DiagnosticServicesSleep, EndsAfterAFinishedSleepWhateverErrnoHeld) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread sleeper([done] {
        errno = EINTR;
        DiagnosticServices().sleep_ns(1000);
        *done = true;
    });
    if (!tessel::testbed::wait_bounded([&] { return done->load(); })) {
        sleeper.detach();
        FAIL() << "a 1 us sleep never returned";
    }
    sleeper.join();
}

// A sleep that a signal interrupts sleeps out the rest of its time.
TEST(DiagnosticServicesSleep, AnInterruptedSleepSleepsTheRest) {
    RUN_GUARDED([](boot_test::Checks& c) {
        const auto r = tessel::testbed::sleep_interrupted_once([] { DiagnosticServices().sleep_ns(30'000'000); });
        CHECK_THAT(c, r.armed);
        CHECK_THAT(c, r.interrupts == 1);
        CHECK_THAT(c, r.slept_ns >= 30'000'000u);
    });
}

// A sleep lasts its whole time, past whole seconds' worth of nanoseconds
// split into the request.
TEST(DiagnosticServicesSleep, LastsItsWholeTime) {
    const auto start = std::chrono::steady_clock::now();
    DiagnosticServices().sleep_ns(1'025'000'000);  // a second and a part
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1025));
}
