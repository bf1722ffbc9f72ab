// Performance accounting: the switches, the charges from many threads, the
// always-counting guest-frame counter, and the report document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/perf_report.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace perf = tessel::perf;
using perf::Counter;
using perf::Phase;

namespace {

using tessel::testbed::slurp;

// Starts every test with accounting off and M2_PERF unset.
class PerfTest : public ::testing::Test {
protected:
    // Accounting state is global to the process, so each test has to start from a known switch
    // setting. The variable goes first because init consults M2_PERF as well as the path, and a
    // leftover value would switch accounting on. The exact totals expected below also rely on init
    // starting from zeroed figures.
    void SetUp() override {
        unsetenv("M2_PERF");
        perf::init("");
    }
    // Runs even when an ASSERT leaves a test early, so a path or variable set there does not leak
    // into whatever the same process runs next.
    void TearDown() override {
        unsetenv("M2_PERF");
        perf::init("");
    }
};

}  // namespace

TEST_F(PerfTest, OffOnlyTheGuestFrameCounterMoves) {
    ASSERT_FALSE(perf::enabled());
    perf::record(Phase::renderer_work, 100);
    perf::add_bytes(Phase::file_io, 5);
    perf::add_counter(Counter::file_bytes, 5);
    { perf::Scope s(Phase::clt_interpretation); }
    // Both begin calls, this one and the m2_perf_ entry point below, feed the same counter, and
    // the end call adds nothing to it: 1 + 1 = 2.
    perf::guest_frame_begin(1);
    perf::guest_frame_end(1);
    m2_perf_guest_frame_begin(2);
    EXPECT_EQ(perf::counter_value(Counter::guest_frames_started), 2u);
    for (uint32_t p = 0; p < perf::kPhaseCount; ++p) {
        EXPECT_EQ(perf::phase_calls(static_cast<Phase>(p)), 0u);
        EXPECT_EQ(perf::phase_total_ns(static_cast<Phase>(p)), 0u);
        EXPECT_EQ(perf::phase_bytes(static_cast<Phase>(p)), 0u);
    }
    // Starts at 1 because value 0 is guest_frames_started, the one counter that moves while
    // accounting is off. The loop depends on that counter staying first in the enum.
    for (uint32_t c = 1; c < perf::kCounterCount; ++c) EXPECT_EQ(perf::counter_value(static_cast<Counter>(c)), 0u);
}

TEST_F(PerfTest, SwitchTable) {
    struct Case {
        const char* env;  // nullptr: unset
        const char* path;
        bool on;
    };
    // Unset, empty, "0", "No" and "n" leave accounting off, while other text such as "x" turns it
    // on. A non-empty path turns it on whatever the variable says, even "0".
    const Case cases[] = {
        {nullptr, "", false}, {"", "", false},   {"0", "", false},     {"No", "", false}, {"n", "", false},
        {"1", "", true},      {"yes", "", true}, {"x", "", true},      {"true", "", true},
        {"0", "r.json", true}, {nullptr, "r.json", true},
    };
    for (const Case& c : cases) {
        // Each row must overwrite or remove the value left by the row before; without the unset,
        // the last row would still run with "0".
        if (c.env) setenv("M2_PERF", c.env, 1);
        else unsetenv("M2_PERF");
        EXPECT_EQ(perf::init(c.path), c.on) << (c.env ? c.env : "(unset)") << " path=" << c.path;
        EXPECT_EQ(perf::enabled(), c.on);
    }
}

TEST_F(PerfTest, FourThreadsGiveExactFigures) {
    ASSERT_TRUE(perf::init("unused.json"));
    // Being constexpr, this can be read inside the lambda without a capture. The thread index is
    // captured by value because the loop goes on changing it while the threads run.
    constexpr int kPer = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPer; ++i) {
                // Thread t charges values from t to 99 + t, so the threads differ in both sum and
                // maximum, and a lost update would show in the totals.
                perf::record(Phase::renderer_work, static_cast<uint64_t>(i % 100 + t));
                perf::add_counter(Counter::file_operations, 1);
                perf::add_bytes(Phase::file_io, 2);
            }
        });
    // All threads must have finished before the figures are read, otherwise the exact comparisons
    // would race with late charges.
    for (auto& th : threads) th.join();
    // Recomputes the sum the slow way. Each thread gives 20000 * 49.5 = 990000 plus 20000 * t, so
    // the total is 3960000 + 120000 = 4080000.
    uint64_t total = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < kPer; ++i) total += static_cast<uint64_t>(i % 100 + t);
    EXPECT_EQ(perf::phase_calls(Phase::renderer_work), 4u * kPer);
    EXPECT_EQ(perf::phase_total_ns(Phase::renderer_work), total);
    // The largest sample comes from the last thread, t = 3, whenever i % 100 is 99, giving 102.
    EXPECT_EQ(perf::phase_max_ns(Phase::renderer_work), 99u + 3u);
    EXPECT_EQ(perf::counter_value(Counter::file_operations), 4u * kPer);
    // Four threads add 2 bytes 20000 times each, which makes 160000, or 8 * kPer.
    EXPECT_EQ(perf::phase_bytes(Phase::file_io), 8u * kPer);
    EXPECT_EQ(perf::phase_calls(Phase::file_io), 0u) << "bytes charge no sample";
}

TEST_F(PerfTest, OutOfRangeValuesAreIgnoredAndReadAsZero) {
    ASSERT_TRUE(perf::init("unused.json"));
    // 12 and 14 are the first values past the last phase and counter. They are literals, so a new
    // enumerator would make them valid and they must then be raised. Accounting is on here, so it
    // is the range that rejects the charge and not the switch.
    perf::record(static_cast<Phase>(12), 5);
    perf::add_counter(static_cast<Counter>(14), 5);
    EXPECT_EQ(perf::phase_calls(static_cast<Phase>(12)), 0u);
    EXPECT_EQ(perf::counter_value(static_cast<Counter>(14)), 0u);
    EXPECT_STREQ(perf::phase_name(static_cast<Phase>(12)), "unknown");
    EXPECT_STREQ(perf::counter_name(static_cast<Counter>(14)), "unknown");
    EXPECT_STREQ(perf::phase_name(Phase::file_io), "file_io");
    EXPECT_STREQ(perf::counter_name(Counter::file_bytes), "file_bytes");
}

TEST_F(PerfTest, GuestFramesAndScopesAroundInitAndFinish) {
    perf::Scope before(Phase::clt_queue_wait);  // opened while off: records nothing
    ASSERT_TRUE(perf::init("unused.json"));
    perf::guest_frame_end(0);  // never began: nothing
    EXPECT_EQ(perf::phase_calls(Phase::guest_execution), 0u);
    perf::guest_frame_begin(1);
    perf::guest_frame_begin(2);  // charges the first span
    EXPECT_EQ(perf::phase_calls(Phase::guest_execution), 1u);
    perf::guest_frame_end(2);
    EXPECT_EQ(perf::phase_calls(Phase::guest_execution), 2u);
    // The span was already closed by the previous end, so repeating it must not add a third
    // sample.
    perf::guest_frame_end(2);
    EXPECT_EQ(perf::phase_calls(Phase::guest_execution), 2u);
    {
        // Declared in an inner block so that its destructor runs at the closing brace, after
        // finish but before the check on renderer_work.
        perf::Scope late(Phase::renderer_work);
        testing::internal::CaptureStderr();
        setenv("M2_PERF", "1", 1);
        EXPECT_TRUE(perf::finish(perf::RunSummary{}));  // path given: writes unused.json below the cwd
        testing::internal::GetCapturedStderr();
    }
    std::filesystem::remove("unused.json");
    EXPECT_EQ(perf::phase_calls(Phase::renderer_work), 0u) << "a scope ending after finish records nothing";
    EXPECT_EQ(perf::phase_calls(Phase::clt_queue_wait), 0u);
    EXPECT_TRUE(perf::finish(perf::RunSummary{})) << "a second finish does nothing";
}

// The whole document for known figures; only elapsed_ns varies.
TEST_F(PerfTest, ReportGoldenDocument) {
    tessel::testbed::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "p.json";
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream old(path);
        // Far longer than the report, so a writer that failed to truncate would leave trailing z
        // characters and break the comparison. The inner block closes the stream before finish
        // opens the same path.
        old << std::string(20000, 'z');  // an old, longer file is replaced
    }
    ASSERT_TRUE(perf::init(path.string()));
    // Samples 3, 3 and 4 give calls 3, total 10 and max 4. The average is an integer division, 10
    // / 3 = 3.
    perf::record(Phase::guest_execution, 3);
    perf::record(Phase::guest_execution, 3);
    perf::record(Phase::guest_execution, 4);
    // Phase bytes and the file_bytes counter are charged separately. If one call fed both, the
    // document would show 154 for the counter.
    perf::add_bytes(Phase::file_io, 77);
    perf::add_counter(Counter::file_bytes, 77);
    perf::RunSummary s;
    s.backend = "soft";
    s.host_frames = 30;
    s.guest_frames = 29;
    // Distinct values from 1 to 9, so two swapped clt fields would show up in the document.
    s.clt_submitted = 1;
    s.clt_dropped = 2;
    s.clt_queue_full_drops = 3;
    s.clt_malformed = 4;
    s.clt_unsupported = 5;
    s.clt_draws = 6;
    s.clt_peak_queue = 7;
    s.clt_peak_bytes = 8;
    s.clt_peak_pump = 9;
    s.headless = true;
    s.paced = false;
    s.fast_forward = true;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(perf::finish(s));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[perf] report=" + path.string() + " elapsed_ns="), std::string::npos) << out;
    std::string doc = slurp(path);
    // Replaces the one figure that changes from run to run with a fixed letter, so the rest can be
    // compared exactly.
    doc = std::regex_replace(doc, std::regex("\"elapsed_ns\": [0-9]+,"), "\"elapsed_ns\": E,");
    std::string phases;
    // Must follow the report's order, since the loop relies on position: index 0 is
    // guest_execution, which received the samples, and index 11 is file_io, which received the
    // bytes.
    const char* names[] = {"guest_execution",    "guest_frame_wait",  "guest_payload_copy", "texture_snapshot_copy",
                           "clt_queue_wait",     "graphics_bridge_mutex_wait", "clt_interpretation", "renderer_work",
                           "gpu_feedback_copy",  "framebuffer_readback", "diagnostic_logging", "file_io"};
    for (int i = 0; i < 12; ++i) {
        const bool first = i == 0, last = i == 11;
        phases += std::string("    \"") + names[i] + "\": {\n";
        phases += std::string("      \"calls\": ") + (first ? "3" : "0") + ",\n";
        phases += std::string("      \"total_ns\": ") + (first ? "10" : "0") + ",\n";
        phases += std::string("      \"max_ns\": ") + (first ? "4" : "0") + ",\n";
        phases += std::string("      \"avg_ns\": ") + (first ? "3" : "0") + ",\n";
        phases += std::string("      \"bytes\": ") + (last ? "77" : "0") + "\n";
        // JSON allows no comma after the last member, so file_io closes without one.
        phases += std::string("    }") + (last ? "" : ",") + "\n";
    }
    // Compared character by character, including indentation and the final newline. guest_frames
    // is 29 while guest_frames_started is 0: the first is copied from the summary, the second
    // counts guest_frame_begin calls, and this test makes none.
    const std::string golden = std::string("{\n") +
                               "  \"schema\": \"m2-runtime-perf-v1\",\n"
                               "  \"elapsed_ns\": E,\n"
                               "  \"run\": {\n"
                               "    \"backend\": \"soft\",\n"
                               "    \"host_frames\": 30,\n"
                               "    \"guest_frames\": 29,\n"
                               "    \"headless\": true,\n"
                               "    \"paced\": false,\n"
                               "    \"fast_forward\": true\n"
                               "  },\n"
                               "  \"clt\": {\n"
                               "    \"submitted\": 1,\n"
                               "    \"dropped\": 2,\n"
                               "    \"queue_full_drops\": 3,\n"
                               "    \"malformed\": 4,\n"
                               "    \"unsupported\": 5,\n"
                               "    \"draws\": 6,\n"
                               "    \"peak_queue\": 7,\n"
                               "    \"peak_bytes\": 8,\n"
                               "    \"peak_pump\": 9\n"
                               "  },\n"
                               "  \"phases\": {\n" +
                               phases +
                               "  },\n"
                               "  \"counters\": {\n"
                               "    \"guest_frames_started\": 0,\n"
                               "    \"clt_payload_bytes\": 0,\n"
                               "    \"texture_snapshot_bytes\": 0,\n"
                               "    \"texture_snapshot_ranges\": 0,\n"
                               "    \"snapshot_objects_created\": 0,\n"
                               "    \"snapshot_objects_destroyed\": 0,\n"
                               "    \"snapshot_ranges_deduplicated\": 0,\n"
                               "    \"snapshot_range_vector_growths\": 0,\n"
                               "    \"readback_buffer_growths\": 0,\n"
                               "    \"retained_frame_buffer_growths\": 0,\n"
                               "    \"db_source_buffer_growths\": 0,\n"
                               "    \"gpu_feedback_snapshots\": 0,\n"
                               "    \"file_operations\": 0,\n"
                               "    \"file_bytes\": 77\n"
                               "  }\n"
                               "}\n";
    EXPECT_EQ(doc, golden);
}

TEST_F(PerfTest, ReportFailuresAndTheSummaryLine) {
    tessel::testbed::TempDir dir;
    // A regular file stands where the report path needs a folder, so neither creating the folder
    // nor opening the report can succeed.
    const auto file = dir.write_file("plain", {1});
    const std::string below = (file / "p.json").string();
    ASSERT_TRUE(perf::init(below));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(perf::finish(perf::RunSummary{}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[perf] failed to open " + below + "\n");

    // Neither x nor y exists yet, so finish has to create both. Starting here also shows that a
    // failed finish does not block the next init.
    const auto nested = dir.path() / "x" / "y" / "p.json";
    ASSERT_TRUE(perf::init(nested.string()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(perf::finish(perf::RunSummary{}));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(slurp(nested).find("\"schema\": \"m2-runtime-perf-v1\""), std::string::npos) << "folders made";

    // With an empty path the variable alone enables accounting, and finish then prints a one-line
    // summary to stderr instead of writing a report.
    setenv("M2_PERF", "1", 1);
    ASSERT_TRUE(perf::init(""));
    perf::RunSummary s;
    s.host_frames = 4;
    s.guest_frames = 3;
    s.clt_submitted = 2;
    s.clt_dropped = 1;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(perf::finish(s));
    const std::string err = testing::internal::GetCapturedStderr();
    // regex_match has to cover the whole captured text, so any extra output before or after the
    // line fails the test.
    EXPECT_TRUE(std::regex_match(
        err, std::regex("\\[perf\\] elapsed_ns=[0-9]+ host_frames=4 guest_frames=3 clt_submitted=2 clt_dropped=1\n")))
        << err;
}

TEST_F(PerfTest, AWriteErrorFailsTheReport) {
    // This Linux device opens normally but fails writes with a "no space" error, which reaches the
    // write failure rather than the open failure tested above. Systems without it skip the test.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(perf::init("/dev/full"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(perf::finish(perf::RunSummary{}));
    // The report line is still printed when writing fails, so the return value is what tells a
    // caller about the error.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[perf] report=/dev/full"), std::string::npos);
}
