// Input and event-broker recording and replay: the recorded lines, the
// forms a replay file may take, when records come due, start-up failures,
// a fuzz of replay files, and exact replays through the fixture game.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "diagnostics/input_recorder.h"
#include "diagnostics/trace.h"
#include "host/input/event_broker.h"
#include "host/input/input_map.h"
#include "runtime/frame_pacing.h"
#include "support/fixture_run.h"
#include "support/game_graphics.h"
#include "support/guest_testbed.h"

namespace tr = tessel::trace;
namespace fs = std::filesystem;
namespace gg = tessel::testbed::game_graphics;
using tessel::testbed::FixtureRun;

namespace {

// Splits at newlines, so a final newline adds no empty last element and an empty file gives an
// empty vector. Tests rely on that when they count recorded lines by size.
std::vector<std::string> lines_of(const fs::path& p) {
    std::istringstream in(tessel::testbed::slurp(p));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Binary mode keeps each newline a single byte on platforms that would otherwise translate it,
// which matters to the tests that measure lines against the length bound. The stream closes on
// return, so the text is in the file before a recorder opens it.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Every test starts from a recorder with nothing open or loaded.
class RecorderTest : public ::testing::Test {
protected:
    // The recorder is one object shared by the whole process, so a file or replay left on by one
    // test would reach the next. Resetting on both sides also covers a test that left early
    // through a failed ASSERT.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Recording and replay are stopped separately for the control port and for the broker, because
    // the four can be on in any mix. Stopping one that is not on has to be harmless, since SetUp
    // calls this before anything was started.
    static void reset() {
        tr::InputRecorder& r = tr::input_recorder();
        r.stop_recording();
        r.stop_replay();
        r.stop_broker_recording();
        r.stop_broker_replay();
    }
    // Loads text as a control-port replay.
    bool load(const std::string& text) {
        // A second load in the same test overwrites the same file and replaces the running replay.
        // The result is that of start_replay, which is false when no line of the text becomes a
        // record.
        write_text(dir_.path() / "replay.ndjson", text);
        return tr::input_recorder().start_replay((dir_.path() / "replay.ndjson").string());
    }
    // Outlives TearDown, as members are destroyed after it, so the recorder has already been told
    // to stop when the directory object goes away.
    tessel::testbed::TempDir dir_;
};

}  // namespace

// Follows samples from the input map to both places the recorder keeps them: the file, which gets
// all of them, and the memory buffer, which drops its oldest. The file is read while the recording
// is still open, so a line has to be in the file once the call that recorded it returns.
TEST_F(RecorderTest, InputMapSamplesBecomeLinesAndTheRingKeepsTheLast4096) {
    const std::string path = (dir_.path() / "rec.ndjson").string();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tr::input_recorder().start_recording(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input_recorder] recording to " + path + "\n");
    tessel::input::InputMap map;
    std::array<float, tessel::input::kActionCount> levels{};
    levels[4] = 1.0f;  // A
    map.set_live_levels(levels);
    levels[4] = 0.0f;
    levels[3] = 1.0f;  // right
    map.set_live_levels(levels);
    // Read after the samples were taken and compared with the frame in the first line, so the
    // guest frame must not move in between. No guest runs in this test.
    const uint32_t frame = m2_guest_current_frame_c();
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"sequence\":0,\"host_time\":0,\"guest_frame\":" + std::to_string(frame) +
                            ",\"buttons\":1,\"pressed\":1,\"released\":0,\"stick_x\":128,\"stick_y\":128,"
                            "\"device\":0}");
    // The second line is parsed rather than compared as text, since its host_time depends on how
    // long the first call took.
    tr::InputRecord second;
    ASSERT_TRUE(tr::parse_input_line(lines[1], second));
    EXPECT_EQ(second.sequence, 1u);
    // A is bit 0x1 and right is 0x800. The second sample holds only right, but pressed is 0x1 |
    // 0x800 = 0x801 because A's press has not been cleared by a new frame; released is 0x1 for
    // letting A go.
    EXPECT_EQ(second.buttons, 0x800u);
    EXPECT_EQ(second.pressed, 0x801u) << "presses gather until the frame begins";
    EXPECT_EQ(second.released, 1u);

    // Each tick records one more sample. Two from set_live_levels and 4,998 from this loop make
    // 5,000, numbered 0 to 4999; the buffer keeps the last 4,096, so its oldest is 5000 - 4096 =
    // 904.
    for (int i = 2; i < 5000; ++i) map.tick();
    const std::vector<tr::InputRecord> kept = tr::input_recorder().buffer();
    ASSERT_EQ(kept.size(), 4096u);
    EXPECT_EQ(kept.front().sequence, 904u);
    EXPECT_EQ(kept.back().sequence, 4999u);
    EXPECT_EQ(lines_of(path).size(), 5000u);
}

// The broker half records each event the frame takes from the ring as one
// line with the guest frame it was taken for; a new recording starts its
// sequence and its clock again. The clock is checked only from below: after
// a sleep of 3 ms a later record is at least 3 ms on, and the first record
// of a recording is at 0 whatever came before.
TEST_F(RecorderTest, BrokerEventsBecomeLinesAndEachRecordingStartsItsClock) {
    tr::InputRecorder& r = tr::input_recorder();
    const std::string first = (dir_.path() / "b1.ndjson").string();
    tr::TraceConfig tc;
    tc.output_path = (dir_.path() / "t.ndjson").string();
    tc.kinds = {tr::EventKind::input};
    // The trace has to be running before the first record_broker call, since the test expects both
    // events in it as well as in the recording.
    ASSERT_TRUE(tr::trace_init(tc));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.start_broker_recording(first));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input_recorder] broker recording to " + first + "\n");
    EXPECT_TRUE(r.broker_recording());
    // The arguments are what, x, y, data and guest frame, whereas the line puts the frame before
    // them: frame 44, what 2, x -5, y 7, data 27.
    r.record_broker(2, -5, 7, 27, 44);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Takes the fields to their limits, to show that they are written and read back without loss.
    // The least 32-bit value is spelled as a subtraction because 2147483648 does not fit an int,
    // so negating it would not be an int expression.
    r.record_broker(65535, 2147483647, -2147483647 - 1, 4294967295u, 45);
    // Ends the trace before its file is read below. The broker recording stays open, and its two
    // lines must be readable all the same.
    tr::trace_shutdown();
    auto lines = lines_of(first);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"sequence\":0,\"host_time\":0,\"guest_frame\":44,\"what\":2,\"x\":-5,\"y\":7,\"data\":27}");
    tr::BrokerRecord second;
    ASSERT_TRUE(tr::parse_broker_line(lines[1], second));
    EXPECT_EQ(second.sequence, 1u);
    EXPECT_GE(second.host_time, 3u);
    EXPECT_EQ(second.guest_frame, 45u);
    EXPECT_EQ(second.what, 65535u);
    EXPECT_EQ(second.x, 2147483647);
    EXPECT_EQ(second.y, -2147483647 - 1);
    EXPECT_EQ(second.data, 4294967295u);
    std::vector<tr::BrokerRecord> kept = r.broker_buffer();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].what, 2u);
    EXPECT_EQ(kept[0].x, -5);
    // The exact time is not known, but the file and the buffer must agree on it, so the stamp is
    // taken once for each event and not once for each copy.
    EXPECT_EQ(kept[1].host_time, second.host_time);
    // Each event is in the trace too, at its guest frame, of no task and no
    // guest address.
    const auto trace = lines_of(tc.output_path);
    std::vector<std::string> payloads;
    // The number of payloads found so far tells which event a line belongs to: the first input
    // line must carry frame 44, a later one 45. Lines of other kinds are passed over.
    for (const std::string& l : trace)
        if (l.find("\"event_kind\":\"input\"") != std::string::npos) {
            EXPECT_NE(l.find("\"guest_frame\":" + std::to_string(payloads.empty() ? 44 : 45) +
                             ",\"task_id\":0,\"guest_pc\":0,"),
                      std::string::npos)
                << l;
            // Cut from the payload key to the end of the line, so the expected texts below end in
            // two braces, one for the payload and one for the whole trace record.
            payloads.push_back(l.substr(l.find("\"payload\":")));
        }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "\"payload\":{\"broker_what\":2,\"broker_x\":-5,\"broker_y\":7,\"broker_data\":27}}");
    EXPECT_EQ(payloads[1], "\"payload\":{\"broker_what\":65535,\"broker_x\":2147483647,\"broker_y\":-2147483648,"
                           "\"broker_data\":4294967295}}");

    // A second recording: its own file, sequence and clock from 0, the
    // retained records only its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const std::string again = (dir_.path() / "b2.ndjson").string();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.start_broker_recording(again));
    testing::internal::GetCapturedStderr();
    // At least 6 ms have passed since the first recording's first event, through two sleeps of 3
    // ms. A clock carried over would therefore show here as a host_time of 6 or more instead of 0.
    r.record_broker(3, 1, 1, 0, 90);
    r.stop_broker_recording();
    EXPECT_FALSE(r.broker_recording());
    r.record_broker(4, 0, 0, 0, 91);  // kept in memory, not written
    EXPECT_EQ(lines_of(again),
              std::vector<std::string>{"{\"sequence\":0,\"host_time\":0,\"guest_frame\":90,\"what\":3,\"x\":1,\"y\":1,\"data\":0}"});
    EXPECT_EQ(lines_of(first).size(), 2u);
    kept = r.broker_buffer();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].what, 3u);
    // The event sent after the stop joins the same buffer and goes on with the sequence, as number
    // 1, although the file ended at number 0. Stopping closes the file but does not end the count.
    EXPECT_EQ(kept[1].what, 4u);
    EXPECT_EQ(kept[1].sequence, 1u);

    // No path, or one that cannot be opened: no recording, and the retained
    // records stay.
    EXPECT_FALSE(r.start_broker_recording(""));
    // The folder "missing" is never created, so the open fails. The failure must leave the two
    // retained records alone, so the buffer may be cleared only once the new file is open.
    const std::string bad = (dir_.path() / "missing" / "b.ndjson").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.start_broker_recording(bad));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input_recorder] broker failed to open " + bad + " for writing\n");
    EXPECT_FALSE(r.broker_recording());
    EXPECT_EQ(r.broker_buffer().size(), 2u);
}

// The recorder's free entry points reach the process's recorder: each
// records a line with its own fields, and each says whether its replay is
// loaded and hands out its due records.
TEST_F(RecorderTest, FreeEntryPointsReachTheRecorder) {
    tr::InputRecorder& r = tr::input_recorder();
    const std::string port = (dir_.path() / "p.ndjson").string(), broker = (dir_.path() / "b.ndjson").string();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.start_recording(port));
    ASSERT_TRUE(r.start_broker_recording(broker));
    testing::internal::GetCapturedStderr();
    // Arguments are buttons, pressed, released, stick x, stick y, device and guest frame. This
    // entry point and the one in tessel::input feed the same recording, so the second call gets
    // sequence 1 and a time counted from the first.
    m2_input_recorder_record(9, 1, 2, 3, 4, 1, 77);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    tessel::input::recorder_record(6, 0, 0, 128, 128, 0, 78);
    // The broker half has its own sequence and clock: this event is its first and gets 0 for both,
    // although the port's first record is at least 3 ms old by now.
    m2_broker_recorder_record(5, -1, 2, 3, 79);
    const auto lines = lines_of(port);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"sequence\":0,\"host_time\":0,\"guest_frame\":77,\"buttons\":9,\"pressed\":1,\"released\":2,"
                        "\"stick_x\":3,\"stick_y\":4,\"device\":1}");
    tr::InputRecord second;
    ASSERT_TRUE(tr::parse_input_line(lines[1], second));
    EXPECT_EQ(second.sequence, 1u);
    EXPECT_GE(second.host_time, 3u) << "the time since the first record";
    EXPECT_EQ(second.guest_frame, 78u);
    EXPECT_EQ(second.buttons, 6u);
    EXPECT_EQ(second.stick_x, 128u);
    EXPECT_EQ(lines_of(broker), std::vector<std::string>{"{\"sequence\":0,\"host_time\":0,\"guest_frame\":79,\"what\":5,"
                                                         "\"x\":-1,\"y\":2,\"data\":3}"});

    // Two recordings are open at this point, and that must not count as having a replay.
    EXPECT_EQ(m2_input_recorder_has_replay(), 0);
    EXPECT_EQ(m2_broker_recorder_has_replay(), 0);
    EXPECT_FALSE(tessel::input::recorder_port_replay_active());
    EXPECT_FALSE(tessel::input::recorder_broker_replay_active());
    // Loaded while the recordings are still on; starting a replay does not require the recording
    // to stop first.
    ASSERT_TRUE(load("{\"sequence\":0,\"host_time\":0,\"guest_frame\":4,\"buttons\":2,\"pressed\":2,\"released\":0,"
                     "\"stick_x\":128,\"stick_y\":128,\"device\":0}\n"));
    write_text(dir_.path() / "br.ndjson",
               "{\"sequence\":0,\"host_time\":0,\"guest_frame\":6,\"what\":2,\"x\":0,\"y\":0,\"data\":27}\n");
    ASSERT_TRUE(r.start_broker_replay((dir_.path() / "br.ndjson").string()));
    EXPECT_EQ(m2_input_recorder_has_replay(), 1);
    EXPECT_EQ(m2_broker_recorder_has_replay(), 1);
    EXPECT_TRUE(tessel::input::recorder_port_replay_active());
    EXPECT_TRUE(tessel::input::recorder_broker_replay_active());
    tr::InputRecord in;
    // The record is for frame 4, so asking for frame 3 fails and must leave it in place for the
    // next call to take.
    EXPECT_FALSE(tr::recorder_pop_for_frame(3, &in));
    ASSERT_TRUE(tr::recorder_pop_for_frame(4, &in));
    EXPECT_EQ(in.buttons, 2u);
    tr::BrokerRecord b;
    EXPECT_FALSE(tr::recorder_pop_broker_for_frame(5, &b));
    ASSERT_TRUE(tr::recorder_pop_broker_for_frame(6, &b));
    EXPECT_EQ(b.data, 27u);
}

// A half that cannot start all it was asked for starts nothing: a recording
// whose replay fails is closed again (no line reaches its file), a replay
// whose recording fails is unloaded; with both good both are on.
TEST_F(RecorderTest, AHalfThatCannotStartWhollyStartsNothing) {
    tr::InputRecorder& r = tr::input_recorder();
    // A single newline gives a file that opens and reads well but holds no record, so the replay
    // fails for its content and not for its path.
    write_text(dir_.path() / "blank.ndjson", "\n");
    write_text(dir_.path() / "port.ndjson", "{\"sequence\":0,\"host_time\":0,\"guest_frame\":4,\"buttons\":2,"
                                            "\"pressed\":2,\"released\":0,\"stick_x\":128,\"stick_y\":128,\"device\":0}\n");
    write_text(dir_.path() / "broker.ndjson",
               "{\"sequence\":0,\"host_time\":0,\"guest_frame\":6,\"what\":2,\"x\":0,\"y\":0,\"data\":27}\n");
    write_text(dir_.path() / "plain", "x");
    const std::string blank = (dir_.path() / "blank.ndjson").string();
    // "plain" is a regular file, so nothing can be created beneath it and opening this path for
    // writing fails.
    const std::string no_file = (dir_.path() / "plain" / "r.ndjson").string();
    // The port and the broker halves go through the same steps. The lambdas choose the half on
    // each call, so the checks below are written once.
    for (const bool broker : {false, true}) {
        SCOPED_TRACE(broker ? "broker" : "port");
        const auto init = broker ? tr::broker_recorder_init : tr::recorder_init;
        const auto recording = [&] { return broker ? r.broker_recording() : r.recording(); };
        const auto replaying = [&] { return broker ? r.broker_replaying() : r.replaying(); };
        const auto record = [&] {
            if (broker) {
                tr::recorder_record_broker(5, 1, 2, 3, 9);
            } else {
                tr::recorder_record(9, 1, 2, 3, 4, 1, 9);
            }
        };
        const std::string good = (dir_.path() / (broker ? "broker.ndjson" : "port.ndjson")).string();
        const std::string out = (dir_.path() / (broker ? "b-out.ndjson" : "p-out.ndjson")).string();

        testing::internal::CaptureStderr();
        // The first argument is the recording to write and the second the replay to read. Here the
        // recording could start on its own, but the blank replay fails, so init has to undo it.
        EXPECT_FALSE(init(out, blank));
        EXPECT_FALSE(recording());
        EXPECT_FALSE(replaying());
        // Records after the failed start. If the output file were still open, this call would
        // leave a line in it.
        record();
        EXPECT_TRUE(lines_of(out).empty());
        // The other way round: the replay file is good but the recording path is not, so the
        // replay must not stay loaded.
        EXPECT_FALSE(init(no_file, good));
        EXPECT_FALSE(recording());
        EXPECT_FALSE(replaying());
        testing::internal::GetCapturedStderr();

        testing::internal::CaptureStderr();
        EXPECT_TRUE(init(out, good));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(recording());
        EXPECT_TRUE(replaying());
        record();
        EXPECT_EQ(lines_of(out).size(), 1u);
        // Ends the recording and replay of this half before the loop goes on to the other one.
        reset();
    }
}

// A table of lines against the record each must give, or against refusal. Two forms are read: the
// recorder's own line and an input record from a trace file.
TEST(RecorderLines, InputForms) {
    const std::string rec =
        "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":9,\"pressed\":1,\"released\":2,"
        "\"stick_x\":10,\"stick_y\":20,\"device\":1}";
    // Stops just before the payload value, so a case that uses it supplies the payload object and
    // also the brace that closes the record.
    const std::string trace_head =
        "{\"schema_version\":1,\"sequence\":12,\"host_time\":345,\"guest_frame\":66,\"task_id\":0,\"guest_pc\":0,"
        "\"event_kind\":\"input\",\"payload\":";
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        tr::InputRecord want;  // when ok
    };
    // Takes the values in the order of InputRecord's fields: sequence, host time, frame, buttons,
    // pressed, released, stick x, stick y, device.
    auto in = [](uint64_t seq, uint64_t t, uint32_t f, uint32_t b, uint32_t p, uint32_t r, uint8_t x, uint8_t y,
                 uint8_t d) { return tr::InputRecord{seq, t, f, b, p, r, x, y, d}; };
    // The recording form is strict about key order and refuses numbers out of range, though a
    // blank or a sign may come before a number. The trace form is looser: without pad fields the
    // buttons are 0 and the stick is centred at 128, and a stick value is cut to its low 8 bits,
    // so 300 becomes 300 - 256 = 44. Sequence is bounded by the signed 64-bit maximum, although
    // the field is unsigned. The case with an empty payload still has event_kind input, which is
    // why it is accepted.
    const Case cases[] = {
        {"recording line", rec, true, in(3, 40, 7, 9, 1, 2, 10, 20, 1)},
        {"space after a colon", "{\"sequence\": 3,\"host_time\":40,\"guest_frame\": 7,\"buttons\":9,\"pressed\":1,"
                                "\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\": 1}",
         true, in(3, 40, 7, 9, 1, 2, 10, 20, 1)},
        {"space before a colon", "{\"sequence\" :3,\"host_time\":40,\"guest_frame\":7,\"buttons\":9,\"pressed\":1,"
                                 "\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1}",
         false, {}},
        {"keys reordered", "{\"sequence\":3,\"host_time\":40,\"buttons\":9,\"guest_frame\":7,\"pressed\":1,"
                           "\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1}",
         false, {}},
        {"no device", "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":9,\"pressed\":1,"
                      "\"released\":2,\"stick_x\":10,\"stick_y\":20}",
         false, {}},
        {"button word out of range", "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":4294967296,"
                                     "\"pressed\":1,\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1}",
         false, {}},
        // Out of range in the recording form is refused, not read again as a
        // trace line, even when what follows the device would make it one.
        {"button word out of range before a trace kind",
         "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":4294967296,\"pressed\":1,"
         "\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1,\"event_kind\":\"input\"}",
         false, {}},
        {"signed zero and a plus sign", "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":+9,"
                                        "\"pressed\":-0,\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1}",
         true, in(3, 40, 7, 9, 0, 2, 10, 20, 1)},
        {"sequence at its largest", "{\"sequence\":9223372036854775807,\"host_time\":40,\"guest_frame\":7,"
                                    "\"buttons\":9,\"pressed\":1,\"released\":2,\"stick_x\":10,\"stick_y\":20,"
                                    "\"device\":1}",
         true, in(INT64_MAX, 40, 7, 9, 1, 2, 10, 20, 1)},
        {"sequence past its largest", "{\"sequence\":9223372036854775808,\"host_time\":40,\"guest_frame\":7,"
                                      "\"buttons\":9,\"pressed\":1,\"released\":2,\"stick_x\":10,\"stick_y\":20,"
                                      "\"device\":1}",
         false, {}},
        {"button word without a number", "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":,"
                                         "\"pressed\":1,\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1}",
         false, {}},
        {"negative button word", "{\"sequence\":3,\"host_time\":40,\"guest_frame\":7,\"buttons\":-1,"
                                 "\"pressed\":1,\"released\":2,\"stick_x\":10,\"stick_y\":20,\"device\":1}",
         false, {}},
        {"trace input", trace_head + "{\"buttons\":4294967295,\"pressed\":2,\"released\":0,\"stick_x\":300,"
                                     "\"stick_y\":5,\"device\":0}}",
         true, in(12, 345, 66, 0xFFFFFFFFu, 2, 0, 44, 5, 0)},
        {"trace input without payload",
         "{\"schema_version\":1,\"sequence\":12,\"host_time\":345,\"guest_frame\":66,\"event_kind\":\"input\"}", true,
         in(12, 345, 66, 0, 0, 0, 128, 128, 0)},
        {"trace record of another kind", trace_head + "{}}", true, in(12, 345, 66, 0, 0, 0, 128, 128, 0)},
        {"trace frame_complete",
         "{\"schema_version\":1,\"sequence\":1,\"guest_frame\":2,\"event_kind\":\"frame_complete\",\"payload\":{}}",
         false, {}},
        {"short", "{\"event_kind\":1}", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::InputRecord r;
        // After a refusal the record's content is not looked at; a caller can count on the fields
        // only when the parse returns true.
        ASSERT_EQ(tr::parse_input_line(c.line, r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.sequence, c.want.sequence);
        EXPECT_EQ(r.host_time, c.want.host_time);
        EXPECT_EQ(r.guest_frame, c.want.guest_frame);
        EXPECT_EQ(r.buttons, c.want.buttons);
        EXPECT_EQ(r.pressed, c.want.pressed);
        EXPECT_EQ(r.released, c.want.released);
        EXPECT_EQ(r.stick_x, c.want.stick_x);
        EXPECT_EQ(r.stick_y, c.want.stick_y);
        EXPECT_EQ(r.device, c.want.device);
    }
    tr::InputRecord back;
    // Writes a record and reads it back with a different value in each field. The first and last
    // fields are checked, so a shift of the values along the line would show. input_line ends its
    // text with a newline, which the parser has to tolerate.
    ASSERT_TRUE(tr::parse_input_line(tr::input_line(tr::InputRecord{5, 6, 7, 8, 9, 10, 11, 12, 13}), back));
    EXPECT_EQ(back.sequence, 5u);
    EXPECT_EQ(back.device, 13u);
}

// A line is read only to its end: a key that ends the line has no number,
// even when the text beyond the line (here the rest of the buffer it is a
// view into) starts with a digit.
TEST(RecorderLines, AValueStartingPastTheLinesEndIsNotRead) {
    // Ends right after the stick_x colon, so within the view the key has no value at all.
    const std::string head =
        "{\"sequence\":12,\"host_time\":345,\"guest_frame\":66,\"event_kind\":\"input\",\"payload\":"
        "{\"buttons\":1,\"pressed\":0,\"released\":0,\"stick_y\":5,\"device\":0,\"stick_x\":";
    const std::string buffer = head + "9}}\n";
    tr::InputRecord r;
    // The view ends at the colon while the 9 is the next byte in memory. A number reader that
    // expects a terminator instead of honouring the view's length would go on and return 9 rather
    // than the centre.
    ASSERT_TRUE(tr::parse_input_line(std::string_view(buffer).substr(0, head.size()), r));
    EXPECT_EQ(r.stick_x, 128u) << "absent: the centre";
    EXPECT_EQ(r.stick_y, 5u);
    EXPECT_EQ(r.buttons, 1u);
}

TEST(RecorderLines, BrokerForms) {
    // Fills a valid broker line with trailing blanks to an exact length. The line's content stays
    // the same, so whether it is accepted depends on its length alone.
    auto padded = [](size_t length) {
        std::string line = "{\"sequence\":3,\"host_time\":120,\"guest_frame\":44,\"what\":2,\"x\":0,\"y\":0,\"data\":27}";
        line.resize(length, ' ');
        return line;
    };
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        tr::BrokerRecord want;
    };
    // What is the one field a line must have, under either of its names; sequence and host time
    // become 0 when absent. What is cut to 16 bits, so 65537 becomes 65537 - 65536 = 1, whereas x,
    // y and data outside 32 bits refuse the whole line. A line of exactly kMaxReplayLine
    // characters is read and one more is refused, even though the excess is only blanks.
    const Case cases[] = {
        {"recording line", "{\"sequence\":3,\"host_time\":120,\"guest_frame\":44,\"what\":2,\"x\":0,\"y\":0,\"data\":27}",
         true, tr::BrokerRecord{3, 120, 44, 2, 0, 0, 27}},
        {"trace payload",
         "{\"schema_version\":1,\"sequence\":9,\"host_time\":5,\"guest_frame\":44,\"event_kind\":\"input\","
         "\"payload\":{\"broker_what\":2,\"broker_x\":-3,\"broker_y\":4,\"broker_data\":27}}",
         true, tr::BrokerRecord{9, 5, 44, 2, -3, 4, 27}},
        {"what 65537", "{\"guest_frame\":1,\"what\":65537,\"x\":-2147483648,\"y\":2147483647,\"data\":4294967295}",
         true, tr::BrokerRecord{0, 0, 1, 1, INT32_MIN, INT32_MAX, 0xFFFFFFFFu}},
        {"what not a number", "{\"guest_frame\":1,\"what\":\"key\",\"data\":27}", false, {}},
        {"x out of range", "{\"guest_frame\":1,\"what\":2,\"x\":2147483648}", false, {}},
        {"y below its least", "{\"guest_frame\":1,\"what\":2,\"y\":-2147483649}", false, {}},
        {"no what", "{\"guest_frame\":1,\"data\":27}", false, {}},
        {"data out of range", "{\"broker_what\":2,\"broker_data\":99999999999999999999}", false, {}},
        {"control-port line", "{\"sequence\":0,\"host_time\":0,\"guest_frame\":1,\"buttons\":1}", false, {}},
        {"padded to the bound", padded(tr::kMaxReplayLine), true, tr::BrokerRecord{3, 120, 44, 2, 0, 0, 27}},
        {"one past the bound", padded(tr::kMaxReplayLine + 1), false, {}},
        {"empty", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::BrokerRecord r;
        // ASSERT stops the test at the first wrong verdict, and SCOPED_TRACE names the case. The
        // fields are compared only for lines that were accepted.
        ASSERT_EQ(tr::parse_broker_line(c.line, r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.sequence, c.want.sequence);
        EXPECT_EQ(r.host_time, c.want.host_time);
        EXPECT_EQ(r.guest_frame, c.want.guest_frame);
        EXPECT_EQ(r.what, c.want.what);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.data, c.want.data);
    }
}

// Covers three rules in turn: a file without records is no replay, records come due by guest
// frame, and records come due by host time. Each load replaces the one before it.
TEST_F(RecorderTest, ReplayFilesAndDueRules) {
    // Blank lines only: nothing to replay.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load("\n\n   \n"));
    const std::string empty = testing::internal::GetCapturedStderr();
    EXPECT_NE(empty.find("[input_recorder] replay file empty or no input events: "), std::string::npos) << empty;
    EXPECT_FALSE(tr::recorder_has_replay());

    // By frame: records for frames 5, 5 and 7, a line too long to read between.
    auto rec = [](uint32_t frame, uint32_t buttons, uint64_t host_time) {
        tr::InputRecord r;
        r.guest_frame = frame;
        r.buttons = buttons;
        r.host_time = host_time;
        return tr::input_line(r);
    };
    testing::internal::CaptureStderr();
    // No newline stands between the 5,000 blanks and the record for frame 9, so together they are
    // one line past the bound and are dropped whole. Three of the four records are left, and the
    // value 99 must never come out.
    ASSERT_TRUE(load(rec(5, 1, 0) + rec(5, 2, 0) + std::string(5000, ' ') + rec(9, 99, 0) + rec(7, 3, 0)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[input_recorder] replaying 3 records from "),
              std::string::npos);
    tr::InputRecorder& r = tr::input_recorder();
    tr::InputRecord got;
    EXPECT_FALSE(r.pop_for_frame(4, &got));
    // One call hands out one record, so a caller must repeat the call until it returns false to
    // get all that is due at a frame.
    ASSERT_TRUE(r.pop_for_frame(5, &got));
    EXPECT_EQ(got.buttons, 1u);
    ASSERT_TRUE(r.pop_for_frame(5, &got));
    EXPECT_EQ(got.buttons, 2u);
    EXPECT_FALSE(r.pop_for_frame(6, &got));
    // The record for frame 7 comes out when frame 9 asks: a record is due at its frame or at any
    // later one, so a skipped frame loses nothing.
    ASSERT_TRUE(r.pop_for_frame(9, &got));
    EXPECT_EQ(got.buttons, 3u);
    EXPECT_FALSE(r.pop_for_frame(100, &got));
    EXPECT_TRUE(tr::recorder_has_replay()) << "a replay stays loaded after its last record";

    // By host time: 1,000 and 1,250 ms are due at 0 and 250 ms of replay
    // time; a later record stamped 900 is due at once.
    testing::internal::CaptureStderr();
    // Stamps count from the first record's 1000. The last one, 900, lies before that start; a
    // plain unsigned difference would wrap to a huge value and the record would never come due.
    // File order holds, so it still waits behind the one due at 250.
    ASSERT_TRUE(load(rec(0, 1, 1000) + rec(0, 2, 1250) + rec(0, 3, 900)));
    testing::internal::GetCapturedStderr();
    // Replay time is passed in by the caller, so the limits at 249 and 250 are checked exactly,
    // without sleeping.
    ASSERT_TRUE(r.pop_for_host_time(0, &got));
    EXPECT_EQ(got.buttons, 1u);
    EXPECT_FALSE(r.pop_for_host_time(249, &got));
    ASSERT_TRUE(r.pop_for_host_time(250, &got));
    ASSERT_TRUE(r.pop_for_host_time(250, &got));
    EXPECT_EQ(got.buttons, 3u);
}

// A driver on a guest task puts its presses into the running replay while
// the frame loop takes what is due: each press comes out once, in order.
// A replay step by frame injects the records due at that frame, in order,
// and records each at the frame it was applied in.
TEST_F(RecorderTest, AReplayStepByFrameAppliesAndRecordsTheDueRecords) {
    // Leaves the host time at its default, because the steps in this test go by guest frame.
    auto rec = [](uint32_t frame, uint32_t buttons) {
        tr::InputRecord r;
        r.guest_frame = frame;
        r.buttons = buttons;
        return tr::input_line(r);
    };
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load(rec(5, 1) + rec(5, 2) + rec(7, 3)));
    const fs::path out = dir_.path() / "again.ndjson";
    // Recording and replay run together, so the output file shows what the replay really applied
    // to the map, not just what was popped.
    ASSERT_TRUE(tr::input_recorder().start_recording(out.string()));
    testing::internal::GetCapturedStderr();
    tessel::input::InputMap map;
    // The last argument false selects guest frames instead of host time. Frame 7 is skipped on
    // purpose: its record is applied at 8 and must be recorded as 8. Frames 4 and 6 have nothing
    // due and must leave no line.
    for (const uint32_t frame : {4u, 5u, 6u, 8u}) tr::input_recorder().replay_input_step(map, frame, false);
    std::vector<std::pair<uint32_t, uint32_t>> applied;  // (frame, buttons)
    for (const std::string& l : lines_of(out)) {
        tr::InputRecord r;
        ASSERT_TRUE(tr::parse_input_line(l, r)) << l;
        applied.emplace_back(r.guest_frame, r.buttons);
    }
    EXPECT_EQ(applied, (std::vector<std::pair<uint32_t, uint32_t>>{{5, 1}, {5, 2}, {8, 3}}));
}

// Replay time by host clock starts at a replay's first step, also for a
// replay loaded after another has run: the first step of the second replay
// applies only what is due at its own time zero.
TEST_F(RecorderTest, AReplayByHostTimeRunsItsClockFromItsOwnFirstStep) {
    auto rec = [](uint32_t buttons, uint64_t host_time) {
        tr::InputRecord r;
        r.buttons = buttons;
        r.host_time = host_time;
        return tr::input_line(r);
    };
    tr::InputRecorder& r = tr::input_recorder();
    tessel::input::InputMap map;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load(rec(1, 0)));
    // The true argument selects host time. This step starts the first replay's clock and uses up
    // its only record.
    r.replay_input_step(map, 0, true);
    // Real time passes between the replays; the second one's later record
    // lies 2 ms after its first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // If the clock still ran from the first replay, more than 5 ms would have gone by and both
    // records, 0 and 2 ms from their start, would be due in one step.
    ASSERT_TRUE(load(rec(2, 100) + rec(3, 102)));
    const fs::path out = dir_.path() / "again.ndjson";
    // Started after the first replay's step, so the sample that step applied is not in this file.
    ASSERT_TRUE(r.start_recording(out.string()));
    testing::internal::GetCapturedStderr();
    r.replay_input_step(map, 0, true);
    std::vector<uint32_t> applied;
    for (const std::string& l : lines_of(out)) {
        tr::InputRecord got;
        ASSERT_TRUE(tr::parse_input_line(l, got)) << l;
        applied.push_back(got.buttons);
    }
    EXPECT_EQ(applied, (std::vector<uint32_t>{2}));
    // Every 32-bit frame number is at most UINT32_MAX, so by frame any record still queued counts
    // as next. True here means that the last record was neither applied nor lost.
    EXPECT_TRUE(r.has_next_for_frame(UINT32_MAX)) << "the 102 ms record waits for its time";
}

// One thread inserts presses while this one pops them, which exercises the locking between
// insert_replay and pop_for_frame. No press may be lost, doubled or overtaken.
TEST_F(RecorderTest, PressesInsertedFromAnotherThreadComeOutOnceInOrder) {
    // A start needs at least one record, so this one, with buttons 0 at frame 0, gets the replay
    // running before the driver adds to it. It also takes place 0 in the result.
    tr::InputRecord first;
    first.guest_frame = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load(tr::input_line(first)));
    testing::internal::GetCapturedStderr();
    tr::InputRecorder& r = tr::input_recorder();
    constexpr uint32_t kPresses = 2000;
    std::thread driver([&] {
        for (uint32_t i = 1; i <= kPresses; ++i) {
            tr::InputRecord press;
            // Frame and buttons are both i, so the buttons in the result tell exactly which press
            // came out at each place.
            press.guest_frame = i;
            press.buttons = i;
            r.insert_replay(press);
        }
    });
    std::vector<uint32_t> got;
    // Limits the wait, so a lost press ends in a failed size check and not in a test that hangs.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The frame moves on only when nothing is due, so all records due at one frame are taken
    // first. It may run ahead of the driver; a press inserted for a frame already passed is then
    // due at once. At the last frame the loop yields and waits for the driver.
    for (uint32_t frame = 0; got.size() < kPresses + 1 && std::chrono::steady_clock::now() < bound;) {
        tr::InputRecord out;
        if (r.pop_for_frame(frame, &out)) got.push_back(out.buttons);
        else if (frame < kPresses) ++frame;
        else std::this_thread::yield();
    }
    // Joined before the first ASSERT after the loop: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would terminate the process.
    driver.join();
    ASSERT_EQ(got.size(), kPresses + 1u);
    for (uint32_t i = 0; i <= kPresses; ++i) ASSERT_EQ(got[i], i) << "at " << i;
    // The 2,000 inserted presses count as replayed, and so does the record loaded from the file.
    EXPECT_EQ(r.replayed_count(), kPresses + 1u);
}

// Three lines: one exactly at the bound, one a character longer, and a last one without a newline.
// Two of them must load.
TEST_F(RecorderTest, LinesAtTheLengthBoundAndALastLineWithoutNewline) {
    auto rec = [](uint32_t frame, uint32_t buttons, size_t length) {
        tr::InputRecord r;
        r.guest_frame = frame;
        r.buttons = buttons;
        std::string line = tr::input_line(r);
        // Takes off the newline that input_line adds, so the caller decides which lines get one
        // and the length counts the line's text alone.
        line.pop_back();
        if (length > line.size()) line.resize(length, ' ');  // text after the device value is ignored
        return line;
    };
    const size_t bound = tr::kMaxReplayLine;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load(rec(1, 1, bound) + "\n" + rec(2, 2, bound + 1) + "\n" + rec(3, 3, 0)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[input_recorder] replaying 2 records from "),
              std::string::npos);
    tr::InputRecorder& r = tr::input_recorder();
    tr::InputRecord got;
    // Asking for frame 3 at once makes the whole file due, so each further call shows the next
    // record that was kept, and the last shows that nothing else was.
    ASSERT_TRUE(r.pop_for_frame(3, &got));
    EXPECT_EQ(got.buttons, 1u);
    ASSERT_TRUE(r.pop_for_frame(3, &got));
    EXPECT_EQ(got.buttons, 3u) << "the line past the bound is dropped, the unterminated last one read";
    EXPECT_FALSE(r.pop_for_frame(3, &got));
}

// The pieces a replay file is cut into: every line between newlines, empty
// ones too, but no empty piece after the last newline; a line past the bound
// is left out whole, also when it is the unterminated last one.
TEST_F(RecorderTest, ReplayFilesAreCutIntoLines) {
    // The two texts use different letters, so a failure shows whether a long line was kept, cut or
    // joined to its neighbour.
    const std::string at_bound(tr::kMaxReplayLine, 'a'), past(tr::kMaxReplayLine + 1, 'b');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"ends with a newline", "one\n\ntwo\n", {"one", "", "two"}},
        {"ends without one", "one\ntwo", {"one", "two"}},
        {"only a newline", "\n", {""}},
        {"empty file", "", {}},
        {"long lines", at_bound + "\n" + past + "\nthree\n" + past, {at_bound, "three"}},
        {"long last line", "one\n" + past + "\n", {"one"}},
    };
    const fs::path file = dir_.path() / "lines.ndjson";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file, c.text);
        std::vector<std::string> got;
        // An empty file must return true without calling the function, so false is left to mean
        // that the file could not be read. Whether any line is a record is not decided at this
        // level.
        ASSERT_TRUE(tr::read_replay_lines(file.string(), [&](std::string_view l) { got.emplace_back(l); }));
        EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(tr::read_replay_lines((dir_.path() / "absent").string(), [](std::string_view) {}));
    // A directory exists and on some platforms even opens as a stream, so it has to be refused and
    // not taken for an empty file.
    EXPECT_FALSE(tr::read_replay_lines(dir_.path().string(), [](std::string_view) {}));
}

// Puts more events into one frame than the broker's ring can take. Those that do not fit must stay
// in the replay for a later step instead of being dropped.
TEST_F(RecorderTest, BrokerReplayWaitsForRoomInTheRing) {
    std::string text;
    for (uint32_t i = 0; i < 300; ++i) {
        tr::BrokerRecord b;
        b.guest_frame = 3;
        b.what = 4;
        // Numbers the events through x, so one counter below checks both that none is missing and
        // that the order holds across the two steps.
        b.x = static_cast<int32_t>(i);
        text += tr::broker_line(b);
    }
    write_text(dir_.path() / "b.ndjson", text);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tr::input_recorder().start_broker_replay((dir_.path() / "b.ndjson").string()));
    testing::internal::GetCapturedStderr();
    auto broker = std::make_unique<tessel::EventBroker>();
    // The test takes a broker of all zero bytes as an empty ring; the first poll below, which must
    // find nothing, depends on it.
    std::memset(static_cast<void*>(broker.get()), 0, sizeof(tessel::EventBroker));
    tr::input_recorder().replay_broker_step(*broker, 2);
    tessel::M2EventRecord e;
    EXPECT_FALSE(broker->poll(&e)) << "frame 3's events wait for frame 3";
    // All 300 events are due now but 255 fit, so 45 have to wait, and the step must stop at the
    // first one that finds no room to keep the order.
    tr::input_recorder().replay_broker_step(*broker, 3);
    int32_t next = 0;
    while (broker->poll(&e)) EXPECT_EQ(e.x, next++);
    EXPECT_EQ(next, 255) << "the ring holds 255 records";
    // The ring was emptied by the polls above, so the 45 left over fit now although their frame
    // has passed.
    tr::input_recorder().replay_broker_step(*broker, 4);
    while (broker->poll(&e)) EXPECT_EQ(e.x, next++);
    EXPECT_EQ(next, 300) << "the rest came the frame after, in order";
}

// Damages valid lines at random and checks that the parsers, the line reader and the two replay
// starts agree on what is a record.
TEST_F(RecorderTest, FuzzedReplayFilesOnlyYieldWellFormedLines) {
    // One line of each form for the port and for the broker. The last has a data value too large
    // for 32 bits, so even undamaged it is refused as a broker event.
    const std::vector<std::string> seeds = {
        "{\"sequence\":1,\"host_time\":2,\"guest_frame\":3,\"buttons\":4,\"pressed\":5,\"released\":6,"
        "\"stick_x\":7,\"stick_y\":8,\"device\":9}",
        "{\"schema_version\":1,\"sequence\":12,\"host_time\":345,\"guest_frame\":66,\"event_kind\":\"input\","
        "\"payload\":{\"buttons\":1,\"stick_x\":3}}",
        "{\"sequence\":3,\"host_time\":120,\"guest_frame\":44,\"what\":2,\"x\":0,\"y\":0,\"data\":27}",
        "{\"event_kind\":\"input\",\"payload\":{\"broker_what\":2,\"broker_data\":99999999999999999999}}",
    };
    // The seed is fixed, so a failing round comes up again when the same program is run again.
    std::mt19937 rng(81);
    const fs::path file = dir_.path() / "fuzz.ndjson";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::vector<std::string> lines;
        for (int n = 0; n < 12; ++n) {
            std::string line = seeds[rng() % seeds.size()];
            // Five of the six draws damage the line; the sixth leaves the seed as it is, so files
            // mix valid and broken lines.
            switch (rng() % 6) {
                // The new length is below the old one, so at least the last character goes and the
                // cut may fall inside a key, a number or right at the start.
                case 0: line = line.substr(0, rng() % line.size()); break;
                // The new byte can be a newline, which makes two lines of one. The expected counts
                // are therefore taken from reading the file back and not from the 12 lines
                // written.
                case 1: line[rng() % line.size()] = static_cast<char>(rng()); break;
                // Inserts up to 20 digits. Landing inside a number, they can push it past 32 or 64
                // bits; elsewhere they break a key or the punctuation.
                case 2: line.insert(rng() % line.size(), std::to_string(rng()) + std::to_string(rng())); break;
                case 3: line = std::string(4000 + rng() % 200, 'x') + line; break;
                case 4:
                    line.clear();
                    // Up to 63 arbitrary bytes, zero bytes and newlines among them, so the reader
                    // may not treat the text as ending at a zero.
                    for (int k = rng() % 64; k > 0; --k) line += static_cast<char>(rng());
                    break;
                default: break;
            }
            text += line + "\n";
        }
        write_text(file, text);
        // Only lines of a form become records: a recording line, an input
        // trace line, a line naming a broker event; never a line beyond the
        // bound.
        size_t want_input = 0, want_broker = 0;
        // Counts with the same line reader and parsers that the checks below hold the replay
        // starts to. The conditions inside look at the accepted text itself, so a parser that is
        // too generous is caught here.
        tr::read_replay_lines(file.string(), [&](std::string_view l) {
            tr::InputRecord i;
            tr::BrokerRecord b;
            if (tr::parse_input_line(l, i)) {
                ++want_input;
                EXPECT_LE(l.size(), tr::kMaxReplayLine);
                EXPECT_TRUE(l.rfind("{\"sequence\":", 0) == 0 ||
                            l.find("\"event_kind\":\"input\"") != std::string_view::npos)
                    << l;
            }
            if (tr::parse_broker_line(l, b)) {
                ++want_broker;
                EXPECT_LE(l.size(), tr::kMaxReplayLine);
                EXPECT_TRUE(l.find("\"what\":") != std::string_view::npos ||
                            l.find("\"broker_what\":") != std::string_view::npos)
                    << l;
            }
        });
        testing::internal::CaptureStderr();
        // Both halves load the same mixed file; each must take its own lines and pass over the
        // other's.
        const bool input = tr::input_recorder().start_replay(file.string());
        const bool broker = tr::input_recorder().start_broker_replay(file.string());
        testing::internal::GetCapturedStderr();
        // A start succeeds exactly when at least one line parses, so a file with nothing usable is
        // a failure and not an empty replay.
        ASSERT_EQ(input, want_input > 0);
        ASSERT_EQ(broker, want_broker > 0);
        size_t got = 0;
        while (tr::input_recorder().pop_next(nullptr)) ++got;
        // pop_next ignores when records are due, so it drains the whole replay. With want_input at
        // 0 the start has failed and it must find nothing.
        ASSERT_EQ(got, want_input);
    }
}

// ---- through the fixture game, as a real process ---------------------------------

namespace {

// The files are named without a folder in the arguments while the tests write them to dir, so the
// process has to run with dir as its working directory. The extra environment and arguments are
// appended to the fixed ones.
FixtureRun run_fixture(const fs::path& dir, const std::string& env, const std::string& args) {
    return tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir, "TESSEL_FIXTURE_MODE=draw " + env,
                                               "--headless " + args);
}

// The captured frames by guest frame: pixels and the pad word shown.
std::map<uint32_t, tessel::testbed::FixtureFrame> frames_by_guest_frame(const fs::path& dir) {
    // Keyed by frame number so that tests can look up a frame directly. If two captures carried
    // the same number, emplace would keep the first; the size checks would then come out short.
    std::map<uint32_t, tessel::testbed::FixtureFrame> out;
    for (auto& f : tessel::testbed::read_fixture_frames(dir)) out.emplace(f.guest_frame, std::move(f));
    return out;
}

// Builds a line with its newline, so calls can be joined into a script. Sequence, host time, stick
// and device keep their defaults, which suits a replay that goes by guest frame.
std::string input_record_line(uint32_t frame, uint32_t buttons, uint32_t pressed, uint32_t released) {
    tr::InputRecord r;
    r.guest_frame = frame;
    r.buttons = buttons;
    r.pressed = pressed;
    r.released = released;
    return tr::input_line(r);
}

}  // namespace

// A hand-written script (A at frame 3, right at 6, nothing at 9) replayed
// while recording and tracing; the game draws port 0's pad word into every
// frame. Replaying the recording, and replaying the trace, draw the same
// frames byte for byte.
TEST(InputReplayRun, RecordingAndTraceReplayTheScriptExactly) {
    tessel::testbed::TempDir dir;
    // Each sample holds the full state and its changes: at frame 6 right goes down as A is let go,
    // so buttons and pressed are 0x800 and released is 0x1.
    write_text(dir.path() / "script.ndjson", input_record_line(3, 0x1, 0x1, 0) + input_record_line(6, 0x800, 0x800, 0x1) +
                                                 input_record_line(9, 0, 0, 0x800));
    const std::string last = "TESSEL_FIXTURE_LAST_FRAME=12";
    // One run replays the script and also writes a recording and a trace limited to input events,
    // so both outputs describe the very run whose frames are kept for comparison.
    const FixtureRun a = run_fixture(dir.path(), last,
                                     "--frames 20 --capture a --replay-input script.ndjson --record-input rec.ndjson "
                                     "--trace-file t.ndjson --trace-filter input");
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_TRUE(a.has("[input_recorder] replaying 3 records from script.ndjson\n")) << a.err;
    const auto recorded = lines_of(dir.path() / "rec.ndjson");
    ASSERT_EQ(recorded.size(), 3u) << "each replayed sample, as applied";
    const auto frames_a = frames_by_guest_frame(dir.path() / "a");
    // The last-frame setting of 12 ends the run before the 20 allowed by --frames, so the captures
    // run out at 12.
    ASSERT_EQ(frames_a.size(), 12u);
    // Pad word A: button A is 0x08000000, right is 0x20000000; a change
    // applied at frame n shows from frame n + 1.
    const std::pair<uint32_t, uint32_t> shown[] = {{3, 0}, {4, 0x08000000u}, {6, 0x08000000u}, {7, 0x20000000u},
                                                   {9, 0x20000000u}, {10, 0}, {12, 0}};
    for (const auto& [frame, pad] : shown) EXPECT_EQ(frames_a.at(frame).buttons, pad) << "frame " << frame;
    // The pad word's row of glyphs itself changes (capture rows: the frame
    // sits 24 rows down).
    const auto pad_row = [&frames_a](uint32_t frame) {
        // Rows are 640 pixels of 3 bytes, so the offset is the row number times 1,920 bytes, and
        // the length covers the height of one glyph.
        return frames_a.at(frame).pixels.substr(size_t{24 + gg::kPadRowY} * 640 * 3, size_t{gg::kMarkerGlyph} * 640 * 3);
    };
    // The pad value comes from the captured data; this shows that the pixels changed too, without
    // which the byte comparison below would prove little about input.
    EXPECT_NE(pad_row(3), pad_row(4));

    // The same replay option takes either file. Both runs write their captures to a folder of
    // their own, so the frames of the first run stay for comparison.
    for (const char* replay : {"rec.ndjson", "t.ndjson"}) {
        SCOPED_TRACE(replay);
        const std::string out = std::string("r-") + replay;
        const FixtureRun r =
            run_fixture(dir.path(), last, "--frames 20 --capture " + out + " --replay-input " + replay);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const auto frames = frames_by_guest_frame(dir.path() / out);
        // The loop compares the frames of the new run, so a shorter run could pass without this
        // check. Comparing the pixels as a truth value keeps a mismatch from printing whole
        // images.
        ASSERT_EQ(frames.size(), frames_a.size());
        for (const auto& [frame, f] : frames)
            EXPECT_TRUE(f.pixels == frames_a.at(frame).pixels) << "guest frame " << frame << " differs";
    }
}

// An Escape key replayed at guest frame 44 ends the run there; the broker
// recording made meanwhile holds it at that frame and ends its own replay
// at the same frame.
TEST(InputReplayRun, BrokerEscapeEndsTheRunAtItsFrame) {
    tessel::testbed::TempDir dir;
    write_text(dir.path() / "esc.ndjson",
               "{\"sequence\":3,\"host_time\":120,\"guest_frame\":44,\"what\":2,\"x\":0,\"y\":0,\"data\":27}\n");
    const FixtureRun a =
        run_fixture(dir.path(), "", "--frames 300 --capture a --replay-broker esc.ndjson --record-broker esc2.ndjson");
    // The exit code must be 0: an Escape is an ordinary end of the run, unlike a failed start.
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_TRUE(a.has("[input_recorder] broker recording to esc2.ndjson\n")) << a.err;
    // The limit of 300 frames is far off, so an end between 44 and 46 can only come from the
    // replayed key. The exact number is kept, because the second run must hit the same one.
    const long end = a.final_seq();
    EXPECT_GE(end, 44);
    EXPECT_LE(end, 46) << "the run ends at the Escape's frame";
    const auto recorded = lines_of(dir.path() / "esc2.ndjson");
    // The replayed event passes through the recorder just like a live one, and it must be written
    // once.
    ASSERT_EQ(recorded.size(), 1u);
    tr::BrokerRecord esc;
    ASSERT_TRUE(tr::parse_broker_line(recorded[0], esc));
    EXPECT_EQ(esc.guest_frame, 44u);
    EXPECT_EQ(esc.what, 2u);
    EXPECT_EQ(esc.data, 27u);

    const FixtureRun b = run_fixture(dir.path(), "", "--frames 300 --capture b --replay-broker esc2.ndjson");
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    // Compared with the first run's end and not with the range again, so a shift of even one frame
    // between the run and its replay fails.
    EXPECT_EQ(b.final_seq(), end);
}

// A requested recording or replay that cannot start ends the run with exit
// code 3 before the guest boots.
TEST(InputReplayRun, StartFailuresEndWithExitThree) {
    tessel::testbed::TempDir dir;
    // A regular file with one byte, used below as if it were a folder so that the recording cannot
    // be opened.
    dir.write_file("plain", {1});
    write_text(dir.path() / "good.ndjson", input_record_line(1, 1, 1, 0));
    write_text(dir.path() / "blank.ndjson", "\n\n");
    const std::string abort_line =
        "[main] requested input/broker evidence initialization failed; aborting before guest execution\n";

    // The recording fails but the replay is good. The replay is still tried and reports its
    // record, and only the recording may be named as failed, so the messages point to the real
    // cause.
    const FixtureRun r = run_fixture(dir.path(), "", "--frames 3 --record-input plain/r.ndjson --replay-input good.ndjson");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(r.has("[input_recorder] failed to open plain/r.ndjson for writing\n")) << r.err;
    EXPECT_TRUE(r.has("[input_recorder] requested recording initialization failed: plain/r.ndjson\n")) << r.err;
    EXPECT_TRUE(r.has("[input_recorder] replaying 1 records from good.ndjson\n")) << r.err;
    EXPECT_FALSE(r.has("requested replay initialization failed")) << r.err;
    EXPECT_TRUE(r.has(abort_line)) << r.err;
    EXPECT_FALSE(r.has("[boot] calling m2_game_entry()")) << r.out;

    // The broker half alone is enough to stop the run: its file opens but holds blank lines, which
    // counts as an empty replay.
    const FixtureRun b = run_fixture(dir.path(), "", "--frames 3 --replay-broker blank.ndjson");
    EXPECT_EQ(b.code, 3) << b.out << b.err;
    EXPECT_TRUE(b.has("[input_recorder] broker replay file empty: blank.ndjson\n")) << b.err;
    EXPECT_TRUE(b.has("[input_recorder] requested broker replay initialization failed: blank.ndjson\n")) << b.err;
    EXPECT_TRUE(b.has(abort_line)) << b.err;

    // A folder and a sparse file of a terabyte are no replay: refused at
    // once, without reading them.
    std::filesystem::create_directories(dir.path() / "folder.ndjson");
    {
        // The stream's scope ends before the resize, so its one byte is written and the file
        // closed when the size is changed.
        std::ofstream f(dir.path() / "huge.ndjson");
        f << "{";
    }
    // 1 << 40 is 1,099,511,627,776 bytes, the number in the expected message. Growing the file
    // this way stores no data on file systems with sparse files, yet reading it through would take
    // very long, so the refusal has to come from its size.
    std::filesystem::resize_file(dir.path() / "huge.ndjson", uint64_t{1} << 40);
    // The folder goes to the port replay and the huge file to the broker replay, so between them
    // both options are tried with something that is no ordinary replay file.
    const struct {
        const char* option;
        const char* file;
        const char* line;
    } odd[] = {
        {"--replay-input", "folder.ndjson", "[input_recorder] failed to open folder.ndjson for replay\n"},
        {"--replay-broker", "huge.ndjson",
         "[input_recorder] huge.ndjson holds 1099511627776 bytes, more than any replay (268435456 at most)\n"
         "[input_recorder] broker failed to open huge.ndjson for replay\n"},
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.file);
        const FixtureRun o = run_fixture(dir.path(), "", std::string("--frames 3 ") + c.option + " " + c.file);
        EXPECT_EQ(o.code, 3) << o.out << o.err;
        EXPECT_TRUE(o.has(c.line)) << o.err;
        EXPECT_TRUE(o.has(abort_line)) << o.err;
    }
    std::filesystem::remove(dir.path() / "huge.ndjson");
}
