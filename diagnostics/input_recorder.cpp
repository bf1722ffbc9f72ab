// The process-wide input recorder, control-port half: recording the samples
// the input map builds (a 4,096-record ring in memory and one flushed line a
// sample in the file), loading a replay (a recording or a trace's input
// records), handing out the records that are due, and the start-up of this
// half. The broker half is in broker_recorder.cpp.
#include "diagnostics/input_recorder.h"

#include <chrono>

#include "diagnostics/trace.h"
#include "host/input/input_map.h"
#include "host/platform/utf8_path.h"

namespace tessel::trace {
namespace {

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The recording clock's origin, one for the process.
uint64_t s_origin_ns = 0;
bool s_origin_set = false;

}  // namespace

InputRecorder::~InputRecorder() {
    if (record_file_) std::fclose(record_file_);
    if (broker_record_file_) std::fclose(broker_record_file_);
}

bool InputRecorder::start_recording(const std::string& path) {
    if (path.empty()) return false;
    recording_ = false;
    if (record_file_) std::fclose(record_file_);
    record_file_ = nullptr;
    record_path_.clear();
    record_file_ = m2_fopen_utf8(path.c_str(), "w");
    if (!record_file_) {
        std::fprintf(stderr, "[input_recorder] failed to open %s for writing\n", path.c_str());
        return false;
    }
    record_path_ = path;
    retained_.clear();
    ring_head_ = 0;
    record_sequence_ = 0;
    if (retained_.capacity() < kRetainedRecords) retained_.reserve(kRetainedRecords);
    recording_ = true;
    std::fprintf(stderr, "[input_recorder] recording to %s\n", path.c_str());
    return true;
}

void InputRecorder::stop_recording() {
    recording_ = false;
    if (record_file_) std::fclose(record_file_);
    record_file_ = nullptr;
}

bool InputRecorder::wants_capture() const { return recording_ || trace_kind_enabled(EventKind::input); }

void InputRecorder::record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                           uint8_t device, uint32_t guest_frame) {
    if (recording_) {
        const uint64_t now = now_ns();
        if (!s_origin_set || record_sequence_ == 0) {
            s_origin_ns = now;
            s_origin_set = true;
        }
        InputRecord r;
        r.sequence = record_sequence_++;
        r.host_time = (now - s_origin_ns) / 1000000;
        r.guest_frame = guest_frame;
        r.buttons = buttons;
        r.pressed = pressed;
        r.released = released;
        r.stick_x = stick_x;
        r.stick_y = stick_y;
        r.device = device;
        retain_record(r);
        trace_input(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
        if (record_file_) {
            std::fputs(input_line(r).c_str(), record_file_);
            std::fflush(record_file_);
        }
        return;
    }
    trace_input(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

void InputRecorder::retain_record(const InputRecord& r) {
    if (retained_.size() < kRetainedRecords) {
        retained_.push_back(r);
        return;
    }
    retained_[ring_head_] = r;
    ring_head_ = (ring_head_ + 1) % kRetainedRecords;
}

std::vector<InputRecord> InputRecorder::buffer() const {
    if (retained_.size() < kRetainedRecords) return retained_;
    std::vector<InputRecord> out(retained_.begin() + static_cast<std::ptrdiff_t>(ring_head_), retained_.end());
    out.insert(out.end(), retained_.begin(), retained_.begin() + static_cast<std::ptrdiff_t>(ring_head_));
    return out;
}

bool InputRecorder::start_replay(const std::string& path) {
    if (path.empty()) return false;
    replaying_ = false;
    replay_.clear();
    replay_path_.clear();
    cursor_ = 0;
    replayed_ = 0;
    replay_start_ns_ = 0;
    std::vector<InputRecord> records;
    const bool opened = read_replay_lines(path, [&records](std::string_view line) {
        InputRecord r;
        if (parse_input_line(line, r)) records.push_back(r);
    });
    if (!opened) {
        std::fprintf(stderr, "[input_recorder] failed to open %s for replay\n", path.c_str());
        return false;
    }
    if (records.empty()) {
        std::fprintf(stderr, "[input_recorder] replay file empty or no input events: %s\n", path.c_str());
        return false;
    }
    replay_ = std::move(records);
    replaying_ = true;
    replay_path_ = path;
    std::fprintf(stderr, "[input_recorder] replaying %zu records from %s\n", replay_.size(), path.c_str());
    return true;
}

void InputRecorder::stop_replay() {
    replaying_ = false;
    replay_.clear();
    cursor_ = 0;
}

bool InputRecorder::has_next_for_frame(uint32_t guest_frame) const {
    return replaying_ && cursor_ < replay_.size() && replay_[cursor_].guest_frame <= guest_frame;
}

bool InputRecorder::pop_for_frame(uint32_t guest_frame, InputRecord* out) {
    if (!has_next_for_frame(guest_frame)) return false;
    return pop_next(out);
}

bool InputRecorder::pop_for_host_time(uint64_t elapsed_ms, InputRecord* out) {
    if (!replaying_ || cursor_ >= replay_.size()) return false;
    // Replay time runs from the first record; a record stamped before it
    // (a recording joined from two runs, say) is due at once.
    const uint64_t base = replay_.front().host_time;
    const uint64_t at = replay_[cursor_].host_time;
    if (at >= base && elapsed_ms < at - base) return false;
    return pop_next(out);
}

bool InputRecorder::pop_next(InputRecord* out) {
    if (!replaying_ || cursor_ >= replay_.size()) return false;
    if (out) *out = replay_[cursor_];
    ++cursor_;
    ++replayed_;
    return true;
}

void InputRecorder::tear_down_input() {
    recording_ = false;
    if (record_file_) std::fclose(record_file_);
    record_file_ = nullptr;
    replaying_ = false;
    replay_.clear();
    cursor_ = 0;
}

void InputRecorder::replay_input_step(input::InputMap& map, uint32_t guest_frame, bool by_host_time) {
    if (!replaying_) return;
    const uint64_t now = now_ns();
    if (replay_start_ns_ == 0) replay_start_ns_ = now;
    const uint64_t elapsed_ms = (now - replay_start_ns_) / 1000000;
    InputRecord r;
    while (by_host_time ? pop_for_host_time(elapsed_ms, &r) : pop_for_frame(guest_frame, &r)) {
        map.inject_replay(r.buttons, r.pressed, r.released, r.stick_x, r.stick_y, r.device);
        // A recording made during a replay holds each sample as it was
        // applied, at the frame it was applied in, so it replays alike.
        if (recording_)
            record(r.buttons, r.pressed, r.released, r.stick_x, r.stick_y, r.device, guest_frame);
        else
            trace_input(r.buttons, r.pressed, r.released, r.stick_x, r.stick_y, r.device, guest_frame);
    }
}

InputRecorder& input_recorder() {
    static InputRecorder recorder;
    return recorder;
}

bool recorder_init(const std::string& record_path, const std::string& replay_path) {
    if (record_path.empty() && replay_path.empty()) return true;
    InputRecorder& rec = input_recorder();
    bool recording_ok = true, replay_ok = true;
    if (!record_path.empty()) {
        recording_ok = rec.start_recording(record_path);
        if (!recording_ok)
            std::fprintf(stderr, "[input_recorder] requested recording initialization failed: %s\n",
                         record_path.c_str());
    }
    if (!replay_path.empty()) replay_ok = rec.start_replay(replay_path);
    if (recording_ok && replay_ok) return true;
    if (!replay_ok)
        std::fprintf(stderr, "[input_recorder] requested replay initialization failed: %s\n", replay_path.c_str());
    rec.tear_down_input();
    return false;
}

void recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                     uint8_t device, uint32_t guest_frame) {
    input_recorder().record(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

bool recorder_has_replay() { return input_recorder().replaying(); }

bool recorder_pop_for_frame(uint32_t guest_frame, InputRecord* out) {
    return input_recorder().pop_for_frame(guest_frame, out);
}

}  // namespace tessel::trace

namespace tessel::input {

bool recorder_port_replay_active() { return trace::input_recorder().replaying(); }
bool recorder_broker_replay_active() { return trace::input_recorder().broker_replaying(); }
bool recorder_wants_capture() { return trace::input_recorder().wants_capture(); }
void recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                     uint8_t device, uint32_t guest_frame) {
    trace::input_recorder().record(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

}  // namespace tessel::input

extern "C" {

void m2_input_recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                              uint8_t device, uint32_t guest_frame) {
    tessel::trace::recorder_record(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

int32_t m2_input_recorder_has_replay(void) { return tessel::trace::recorder_has_replay() ? 1 : 0; }

}  // extern "C"
