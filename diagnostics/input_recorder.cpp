// The process-wide input recorder, control-port half: recording the samples
// the input map builds (a 4,096-record ring in memory and one flushed line a
// sample in the file), loading a replay (a recording or a trace's input
// records), handing out the records that are due, and the start-up of this
// half. The broker half is in broker_recorder.cpp.
#include "diagnostics/input_recorder.h"

#include <chrono>

#include "diagnostics/trace.h"
#include "host/input/input_map.h"
#include "base/utf8_path.h"

namespace tessel::trace {
namespace {

// Reads the steady clock, which never runs backwards, so a later reading minus an earlier one
// cannot wrap below zero. Its starting point is arbitrary, so a value means something only as a
// difference from another reading.
uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The control-port recording clock's origin, one for the process.
uint64_t s_origin_ns = 0;
// Kept apart from the origin so that no clock value, zero included, has to stand for "not set
// yet".
bool s_origin_set = false;

}  // namespace

// Mode "w" empties an existing file as soon as it opens, so an earlier recording at the same path
// is gone even if no sample follows.
std::FILE* open_recording(const std::string& path, const char* half) {
    std::FILE* f = m2_fopen_utf8(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "[input_recorder] %sfailed to open %s for writing\n", half, path.c_str());
        return nullptr;
    }
    std::fprintf(stderr, "[input_recorder] %srecording to %s\n", half, path.c_str());
    return f;
}

// The first record of a recording moves the origin to the present even when an earlier recording
// had set it, so each recording starts at 0. Division drops the fraction: 1,999,999 ns after the
// origin gives 1 ms.
uint64_t recording_time_ms(uint64_t& origin_ns, bool& origin_set, bool first_record) {
    const uint64_t now = now_ns();
    if (!origin_set || first_record) {
        origin_ns = now;
        origin_set = true;
    }
    return (now - origin_ns) / 1000000;
}

// One half's start-up: its recording, then its replay (which loads even when
// the recording failed, so its lines appear); a failure tears the half down.
bool init_half(const std::string& record_path, const std::string& replay_path, const char* half,
               const std::function<bool(const std::string&)>& start_recording,
               const std::function<bool(const std::string&)>& start_replay, const std::function<void()>& tear_down) {
    // Nothing requested counts as success, and the tear-down is not run.
    if (record_path.empty() && replay_path.empty()) return true;
    bool recording_ok = true, replay_ok = true;
    if (!record_path.empty()) {
        recording_ok = start_recording(record_path);
        if (!recording_ok)
            std::fprintf(stderr, "[input_recorder] requested %srecording initialization failed: %s\n", half,
                         record_path.c_str());
    }
    if (!replay_path.empty()) replay_ok = start_replay(replay_path);
    if (recording_ok && replay_ok) return true;
    if (!replay_ok)
        std::fprintf(stderr, "[input_recorder] requested %sreplay initialization failed: %s\n", half,
                     replay_path.c_str());
    // Reached when either part failed, so a recording that did start is closed again if the replay
    // could not load. The caller never gets a half that is only partly running.
    tear_down();
    return false;
}

// The files are the only things released by hand. A half that was stopped has a null pointer here
// and is skipped.
InputRecorder::~InputRecorder() {
    if (record_file_) std::fclose(record_file_);
    if (broker_record_file_) std::fclose(broker_record_file_);
}

// An empty path is refused before anything is touched, so a running recording goes on. Any other
// path ends the current recording first. If the new file cannot be opened, recording stays off but
// the retained records of the previous one are still there, since they are cleared only after the
// open succeeds.
bool InputRecorder::start_recording(const std::string& path) {
    if (path.empty()) return false;
    stop_recording();
    record_path_.clear();
    record_file_ = open_recording(path, "");
    if (!record_file_) return false;
    record_path_ = path;
    retained_.clear();
    retained_.reserve();
    // Number 0 also tells record() that the next sample is the first one, which restarts the
    // recording clock.
    record_sequence_ = 0;
    recording_ = true;
    return true;
}

// May be called repeatedly, because the pointer is nulled after the close. The retained records
// are left alone, so buffer() still returns them after a stop.
void InputRecorder::stop_recording() {
    recording_ = false;
    if (record_file_) std::fclose(record_file_);
    record_file_ = nullptr;
}

bool InputRecorder::wants_capture() const { return recording_ || trace_kind_enabled(EventKind::input); }

// The sample goes to the trace whether or not a recording runs; only the ring and the file depend
// on recording_.
void InputRecorder::record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                           uint8_t device, uint32_t guest_frame) {
    trace_input(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
    if (!recording_) return;
    InputRecord r;
    // The time has to be taken before the next line raises the sequence, because a sequence of 0
    // is what marks the first record.
    r.host_time = recording_time_ms(s_origin_ns, s_origin_set, record_sequence_ == 0);
    r.sequence = record_sequence_++;
    r.guest_frame = guest_frame;
    r.buttons = buttons;
    r.pressed = pressed;
    r.released = released;
    r.stick_x = stick_x;
    r.stick_y = stick_y;
    r.device = device;
    retain_record(r);
    if (record_file_) {
        std::fputs(input_line(r).c_str(), record_file_);
        // Flushing each line hands it to the system at once, so a run that ends abruptly keeps the
        // lines already written.
        std::fflush(record_file_);
    }
}

void InputRecorder::retain_record(const InputRecord& r) { retained_.push(r); }

std::vector<InputRecord> InputRecorder::buffer() const { return retained_.oldest_first(); }

// Zeroing the start time makes the next replay_input_step begin a new replay clock. The load drops
// the previous replay before reading, so a file that cannot be opened or holds no usable line
// leaves nothing loaded.
bool InputRecorder::start_replay(const std::string& path) {
    replay_start_ns_ = 0;
    const std::lock_guard<std::mutex> hold(replay_lock_);
    return replay_.load(path, parse_input_line, "", "replay file empty or no input events");
}

void InputRecorder::stop_replay() {
    const std::lock_guard<std::mutex> hold(replay_lock_);
    replay_.stop();
}

bool InputRecorder::has_next_for_frame(uint32_t guest_frame) const {
    const std::lock_guard<std::mutex> hold(replay_lock_);
    return replay_.due_by_frame(guest_frame);
}

// The due test and the pop share one hold of the lock, so insert_replay cannot put another record
// at the cursor between them. It asks the queue directly because has_next_for_frame takes the same
// non-recursive lock. A record is due at its frame or later: one stamped 10 is still handed out at
// frame 12.
bool InputRecorder::pop_for_frame(uint32_t guest_frame, InputRecord* out) {
    const std::lock_guard<std::mutex> hold(replay_lock_);
    return replay_.due_by_frame(guest_frame) && replay_.pop(out);
}

// With a first record at 100 ms and the next at 350 ms, the second is held back while elapsed_ms
// is below 250 and handed out from 250 on.
bool InputRecorder::pop_for_host_time(uint64_t elapsed_ms, InputRecord* out) {
    const std::lock_guard<std::mutex> hold(replay_lock_);
    if (!replay_.loaded || replay_.cursor >= replay_.records.size()) return false;
    // Replay time runs from the first record; a record stamped before it
    // (a recording joined from two runs, say) is due at once.
    const uint64_t base = replay_.records.front().host_time;
    const uint64_t at = replay_.records[replay_.cursor].host_time;
    // The first test also guards the unsigned subtraction: a record at 50 with a base of 100 would
    // otherwise wrap to a huge wait.
    if (at >= base && elapsed_ms < at - base) return false;
    return replay_.pop(out);
}

// Ignores frame and time and takes whatever is at the cursor. A null out still moves the cursor
// on, which skips the record.
bool InputRecorder::pop_next(InputRecord* out) {
    const std::lock_guard<std::mutex> hold(replay_lock_);
    return replay_.pop(out);
}

void InputRecorder::tear_down_input() {
    stop_recording();
    stop_replay();
}

// Each check and pop takes the lock for itself, so the input map and record() are called without
// it.
void InputRecorder::replay_input_step(input::InputMap& map, uint32_t guest_frame, bool by_host_time) {
    if (!replaying()) return;
    const uint64_t now = now_ns();
    // The clock starts at the first step rather than at loading, so start-up time does not count
    // and the first record is due immediately in host-time mode.
    if (replay_start_ns_ == 0) replay_start_ns_ = now;
    const uint64_t elapsed_ms = (now - replay_start_ns_) / 1000000;
    InputRecord r;
    // Drains everything due, so when a frame was missed or several samples share one, all are
    // applied in queue order.
    while (by_host_time ? pop_for_host_time(elapsed_ms, &r) : pop_for_frame(guest_frame, &r)) {
        map.inject_replay(r.buttons, r.pressed, r.released, r.stick_x, r.stick_y, r.device);
        // The trace's input record at the frame it was applied in; a
        // recording made during a replay holds the sample as applied, so it
        // replays alike.
        record(r.buttons, r.pressed, r.released, r.stick_x, r.stick_y, r.device, guest_frame);
    }
}

InputRecorder& input_recorder() {
    static InputRecorder recorder;
    return recorder;
}

bool recorder_init(const std::string& record_path, const std::string& replay_path) {
    InputRecorder& rec = input_recorder();
    return init_half(
        record_path, replay_path, "", [&rec](const std::string& p) { return rec.start_recording(p); },
        [&rec](const std::string& p) { return rec.start_replay(p); }, [&rec] { rec.tear_down_input(); });
}

void recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                     uint8_t device, uint32_t guest_frame) {
    input_recorder().record(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

// Stays true after the last record has been handed out, until the replay is stopped.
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
    // The trace qualifier is needed: without it the name would find this very function and recurse
    // without end.
    trace::recorder_record(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

}  // namespace tessel::input

extern "C" {

void m2_input_recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                              uint8_t device, uint32_t guest_frame) {
    tessel::trace::recorder_record(buttons, pressed, released, stick_x, stick_y, device, guest_frame);
}

int32_t m2_input_recorder_has_replay(void) { return tessel::trace::recorder_has_replay() ? 1 : 0; }

}  // extern "C"
