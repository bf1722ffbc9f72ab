// The performance report of whole runs of the fixture program: the phases
// the bridge and renderer charge, the guest-frame counter the graphics
// diagnostics read, and the exit codes of the report.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace fs = std::filesystem;
using tessel::testbed::FixtureRun;

namespace {

// Every run starts in the test's own temporary folder, so relative paths in the arguments, such as
// out/p.json, are read back under dir. The env text holds NAME=value pairs separated by spaces.
FixtureRun run(const fs::path& dir, const std::string& env, const std::string& args) {
    return tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir, env, args);
}

// The figure of a phase member, or -1.
long long phase_figure(const std::string& doc, const std::string& phase, const std::string& member) {
    std::smatch m;
    // The [^}]* part cannot cross a closing brace, so a member missing from this phase is not
    // picked up from a later one. This relies on the phase object holding no nested object before
    // the member. Both names go into the pattern unescaped, so they must hold no regex characters.
    const std::regex re("\"" + phase + "\": \\{[^}]*\"" + member + "\": ([0-9]+)");
    return std::regex_search(doc, m, re) ? std::stoll(m[1]) : -1;
}

// Gives -1 when the name is absent or its value does not start with a digit, so a missing counter
// fails the lower-bound checks below.
long long counter(const std::string& doc, const std::string& name) {
    std::smatch m;
    return std::regex_search(doc, m, std::regex("    \"" + name + "\": ([0-9]+)")) ? std::stoll(m[1]) : -1;
}

}  // namespace

TEST(PerfRun, DrawModeCaptureChargesTheFramePath) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run(dir.path(), "TESSEL_FIXTURE_MODE=draw SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy",
                             "--headless --capture cap --frames 30 --perf-file out/p.json");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[perf] enabled \xE2\x80\x94 report=out/p.json\n")) << r.out;
    EXPECT_TRUE(r.has("[perf] report=out/p.json elapsed_ns=")) << r.out;
    const std::string doc = tessel::testbed::slurp(dir.path() / "out" / "p.json");
    ASSERT_FALSE(doc.empty());
    EXPECT_GT(phase_figure(doc, "clt_interpretation", "calls"), 0) << doc;
    EXPECT_GT(phase_figure(doc, "renderer_work", "calls"), 0) << doc;
    EXPECT_GT(phase_figure(doc, "guest_payload_copy", "calls"), 0) << doc;
    EXPECT_GT(phase_figure(doc, "guest_payload_copy", "bytes"), 0) << doc;
    // Two missing figures would both be -1 and compare equal; the check above, that bytes is over
    // 0, rules that out.
    EXPECT_EQ(counter(doc, "clt_payload_bytes"), phase_figure(doc, "guest_payload_copy", "bytes")) << doc;
    EXPECT_GT(phase_figure(doc, "guest_frame_wait", "calls"), 0) << doc;
    // The bound is below the 30 host frames, so the guest may start up to five fewer and still
    // pass.
    EXPECT_GE(counter(doc, "guest_frames_started"), 25) << doc;
    EXPECT_NE(doc.find("\"backend\": \"soft_capture\""), std::string::npos) << doc;
    // The comma after the figure stops 30 from also matching 300.
    EXPECT_NE(doc.find("\"host_frames\": 30,"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"headless\": true,"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"paced\": true,"), std::string::npos) << doc;
}

// The draw diagnostics see the real guest frame: with M2_DRAW_DIAG_FROM=5
// the first list line is of guest frame 5 or later, and there are some.
TEST(PerfRun, DrawDiagnosticsStartAtTheirGuestFrame) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run(dir.path(),
                             "TESSEL_FIXTURE_MODE=draw SDL_VIDEO_DRIVER=offscreen M2_DRAW_DIAG=1 M2_DRAW_DIAG_FROM=5",
                             "--headless --capture cap --frames 12");
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\[clt-list\\] n=0 frame=([0-9]+) "))) << r.err;
    EXPECT_GE(std::stoll(m[1]), 5);
    // Leaves one frame of slack after frame 5; a first list at frame 7 fails.
    EXPECT_LE(std::stoll(m[1]), 6);
}

TEST(PerfRun, ReportExitCodes) {
    tessel::testbed::TempDir dir;
    // A regular file stands where the report's folder would be, so plain/p.json cannot be opened.
    dir.write_file("plain", {1});
    const FixtureRun bad = run(dir.path(), "", "--headless --frames 3 --perf-file plain/p.json");
    EXPECT_EQ(bad.code, 5) << bad.out << bad.err;
    EXPECT_TRUE(bad.has("[perf] failed to open plain/p.json\n")) << bad.err;

    // With the switch alone and no --perf-file, the summary is a single line on stderr.
    const FixtureRun line = run(dir.path(), "M2_PERF=1", "--headless --frames 3");
    EXPECT_EQ(line.code, 0) << line.out << line.err;
    EXPECT_TRUE(line.has("[perf] enabled\n")) << line.out;
    // The guest frame count may be any number, but the host count must match --frames. Draw mode
    // is not requested here, and both clt counts must be zero.
    EXPECT_TRUE(std::regex_search(line.err, std::regex("\\[perf\\] elapsed_ns=[0-9]+ host_frames=3 guest_frames=[0-9]+ "
                                                       "clt_submitted=0 clt_dropped=0\n")))
        << line.err;
}
