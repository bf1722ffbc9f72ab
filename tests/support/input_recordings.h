// Two one-line recordings in a fresh folder, for tests that replay the
// control ports or the broker: "input.rec" holds one port record (port 1,
// buttons 1, stick centred, frame 3) and "broker.rec" one broker event.
//
//     const auto recs = input_recordings::make("tessel_live_replay");
//     ASSERT_TRUE(recs.made);
//     ... rec.start_replay(recs.input) ...
//     std::filesystem::remove_all(recs.dir);
#pragma once

#include <unistd.h>
#include <filesystem>
#include <string>
#include "diagnostics/input_recorder.h"

namespace tessel::testbed::input_recordings {

struct Recordings {
    std::filesystem::path dir;
    std::string input, broker;
    bool made = false;
};

// The folder is named from prefix and the process id, under the temp folder.
inline Recordings make(const std::string& prefix) {
    Recordings out;
    out.dir = std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(out.dir);
    out.input = (out.dir / "input.rec").string();
    out.broker = (out.dir / "broker.rec").string();
    tessel::trace::InputRecorder& rec = tessel::trace::input_recorder();
    if (!rec.start_recording(out.input)) return out;
    rec.record(1, 1, 0, 128, 128, 0, 3);
    rec.stop_recording();
    if (!rec.start_broker_recording(out.broker)) return out;
    rec.record_broker(2, 1, 1, 0, 3);
    rec.stop_broker_recording();
    out.made = true;
    return out;
}

}  // namespace tessel::testbed::input_recordings
