// The process-wide input recorder, event-broker half: recording the events
// the frame loop takes from the host event ring, loading a broker replay (a
// broker recording or a trace's broker input records), injecting the due
// events into the ring, and the start-up of this half.
#include <chrono>

#include "diagnostics/input_recorder.h"
#include "diagnostics/trace.h"
#include "host/input/event_broker.h"
#include "host/platform/utf8_path.h"
#include "runtime/frame_pacing.h"

namespace tessel::trace {
namespace {

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The broker recording clock's origin, one for the process.
uint64_t s_broker_origin_ns = 0;
bool s_broker_origin_set = false;

void emit_broker_trace(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::input)) return;
    trace_emit(EventKind::input, 0, 0, guest_frame, broker_payload(what, x, y, data));
}

}  // namespace

bool InputRecorder::start_broker_recording(const std::string& path) {
    if (path.empty()) return false;
    if (broker_record_file_) std::fclose(broker_record_file_);
    broker_record_file_ = nullptr;
    broker_recording_ = false;
    broker_record_path_.clear();
    broker_record_file_ = m2_fopen_utf8(path.c_str(), "w");
    if (!broker_record_file_) {
        std::fprintf(stderr, "[input_recorder] broker failed to open %s for writing\n", path.c_str());
        return false;
    }
    broker_record_path_ = path;
    broker_recording_ = true;
    broker_retained_.clear();
    broker_ring_head_ = 0;
    broker_record_sequence_ = 0;
    std::fprintf(stderr, "[input_recorder] broker recording to %s\n", path.c_str());
    return true;
}

void InputRecorder::stop_broker_recording() {
    if (broker_record_file_) std::fclose(broker_record_file_);
    broker_record_file_ = nullptr;
    broker_recording_ = false;
}

void InputRecorder::record_broker(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame) {
    const uint64_t now = now_ns();
    if (!s_broker_origin_set || broker_record_sequence_ == 0) {
        s_broker_origin_ns = now;
        s_broker_origin_set = true;
    }
    BrokerRecord r;
    r.sequence = broker_record_sequence_++;
    r.host_time = (now - s_broker_origin_ns) / 1000000;
    r.guest_frame = guest_frame;
    r.what = what;
    r.x = x;
    r.y = y;
    r.data = data;
    if (broker_retained_.size() < kRetainedRecords) {
        broker_retained_.push_back(r);
    } else {
        broker_retained_[broker_ring_head_] = r;
        broker_ring_head_ = (broker_ring_head_ + 1) % kRetainedRecords;
    }
    emit_broker_trace(what, x, y, data, guest_frame);
    if (broker_recording_ && broker_record_file_) {
        std::fputs(broker_line(r).c_str(), broker_record_file_);
        std::fflush(broker_record_file_);
    }
}

std::vector<BrokerRecord> InputRecorder::broker_buffer() const {
    if (broker_retained_.size() < kRetainedRecords) return broker_retained_;
    const auto head = broker_retained_.begin() + static_cast<std::ptrdiff_t>(broker_ring_head_);
    std::vector<BrokerRecord> out(head, broker_retained_.end());
    out.insert(out.end(), broker_retained_.begin(), head);
    return out;
}

bool InputRecorder::start_broker_replay(const std::string& path) {
    if (path.empty()) return false;
    broker_replaying_ = false;
    broker_replay_.clear();
    broker_replay_path_.clear();
    broker_cursor_ = 0;
    broker_replayed_ = 0;
    std::vector<BrokerRecord> records;
    const bool opened = read_replay_lines(path, [&records](std::string_view line) {
        BrokerRecord r;
        if (parse_broker_line(line, r)) records.push_back(r);
    });
    if (!opened) {
        std::fprintf(stderr, "[input_recorder] broker failed to open %s for replay\n", path.c_str());
        return false;
    }
    if (records.empty()) {
        std::fprintf(stderr, "[input_recorder] broker replay file empty: %s\n", path.c_str());
        return false;
    }
    broker_replay_ = std::move(records);
    broker_replaying_ = true;
    broker_replay_path_ = path;
    std::fprintf(stderr, "[input_recorder] broker replaying %zu records from %s\n", broker_replay_.size(),
                 path.c_str());
    return true;
}

void InputRecorder::stop_broker_replay() {
    broker_replaying_ = false;
    broker_replay_.clear();
    broker_cursor_ = 0;
}

bool InputRecorder::has_next_broker_for_frame(uint32_t guest_frame) const {
    return broker_replaying_ && broker_cursor_ < broker_replay_.size() &&
           broker_replay_[broker_cursor_].guest_frame <= guest_frame;
}

bool InputRecorder::pop_broker_for_frame(uint32_t guest_frame, BrokerRecord* out) {
    if (!has_next_broker_for_frame(guest_frame)) return false;
    return pop_next_broker(out);
}

bool InputRecorder::pop_next_broker(BrokerRecord* out) {
    if (!broker_replaying_ || broker_cursor_ >= broker_replay_.size()) return false;
    if (out) *out = broker_replay_[broker_cursor_];
    ++broker_cursor_;
    ++broker_replayed_;
    return true;
}

void InputRecorder::tear_down_broker() {
    if (broker_record_file_) std::fclose(broker_record_file_);
    broker_record_file_ = nullptr;
    broker_recording_ = false;
    broker_replaying_ = false;
    broker_replay_.clear();
    broker_cursor_ = 0;
}

void InputRecorder::replay_broker_step(EventBroker& broker, uint32_t guest_frame) {
    // In file order; an event that finds the ring full waits for the next
    // frame, and the ones after it with it.
    while (has_next_broker_for_frame(guest_frame)) {
        const BrokerRecord& r = broker_replay_[broker_cursor_];
        M2EventRecord event{};
        event.what = r.what;
        event.x = r.x;
        event.y = r.y;
        event.data = r.data;
        if (!broker.inject(event)) break;
        emit_broker_trace(r.what, r.x, r.y, r.data, guest_frame);
        pop_next_broker(nullptr);
    }
}

bool broker_recorder_init(const std::string& record_path, const std::string& replay_path) {
    if (record_path.empty() && replay_path.empty()) return true;
    InputRecorder& rec = input_recorder();
    bool recording_ok = true, replay_ok = true;
    if (!record_path.empty()) {
        recording_ok = rec.start_broker_recording(record_path);
        if (!recording_ok)
            std::fprintf(stderr, "[input_recorder] requested broker recording initialization failed: %s\n",
                         record_path.c_str());
    }
    if (!replay_path.empty()) replay_ok = rec.start_broker_replay(replay_path);
    if (recording_ok && replay_ok) return true;
    if (!replay_ok)
        std::fprintf(stderr, "[input_recorder] requested broker replay initialization failed: %s\n",
                     replay_path.c_str());
    rec.tear_down_broker();
    return false;
}

void recorder_record_broker(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame) {
    input_recorder().record_broker(what, x, y, data, guest_frame);
}

bool recorder_has_broker_replay() { return input_recorder().broker_replaying(); }

bool recorder_pop_broker_for_frame(uint32_t guest_frame, BrokerRecord* out) {
    return input_recorder().pop_broker_for_frame(guest_frame, out);
}

}  // namespace tessel::trace

extern "C" {

void m2_broker_recorder_record(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame) {
    tessel::trace::recorder_record_broker(what, x, y, data, guest_frame);
}

int32_t m2_broker_recorder_has_replay(void) { return tessel::trace::recorder_has_broker_replay() ? 1 : 0; }

}  // extern "C"
