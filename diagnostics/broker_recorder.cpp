// The process-wide input recorder, event-broker half: recording the events
// the frame loop takes from the host event ring, loading a broker replay (a
// broker recording or a trace's broker input records), injecting the due
// events into the ring, and the start-up of this half.
#include "diagnostics/input_recorder.h"
#include "diagnostics/trace.h"
#include "host/input/event_broker.h"

namespace tessel::trace {
namespace {

// The broker recording clock's origin, one for the process.
uint64_t s_broker_origin_ns = 0;
// Both origin variables go to recording_time_ms together and outlive a single recording;
// record_broker tells it, through sequence 0, when a new recording begins.
bool s_broker_origin_set = false;

// Both recorded and replayed events reach the trace through here. The kind is tested first so that
// no payload text is built while input tracing is off.
void emit_broker_trace(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::input)) return;
    trace_emit(EventKind::input, 0, 0, guest_frame, broker_payload(what, x, y, data));
}

}  // namespace

// A recording already running is closed before the new file is opened, so a failed open leaves
// none running and the recorded path empty. The retained events and the sequence are reset only
// after the open succeeded.
bool InputRecorder::start_broker_recording(const std::string& path) {
    if (path.empty()) return false;
    stop_broker_recording();
    broker_record_path_.clear();
    broker_record_file_ = open_recording(path, "broker ");
    if (!broker_record_file_) return false;
    broker_record_path_ = path;
    broker_recording_ = true;
    broker_retained_.clear();
    broker_record_sequence_ = 0;
    return true;
}

// Clearing the pointer after the close makes a second call harmless, which start_broker_recording
// and tear_down_broker rely on.
void InputRecorder::stop_broker_recording() {
    if (broker_record_file_) std::fclose(broker_record_file_);
    broker_record_file_ = nullptr;
    broker_recording_ = false;
}

// Works without a recording file too: the event is still retained for broker_buffer and offered to
// the trace, and only the file output depends on broker_recording_.
void InputRecorder::record_broker(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame) {
    BrokerRecord r;
    // The time is taken before the sequence advances, because sequence 0 marks the first event of
    // a recording.
    r.host_time = recording_time_ms(s_broker_origin_ns, s_broker_origin_set, broker_record_sequence_ == 0);
    r.sequence = broker_record_sequence_++;
    r.guest_frame = guest_frame;
    r.what = what;
    r.x = x;
    r.y = y;
    r.data = data;
    broker_retained_.push(r);
    emit_broker_trace(what, x, y, data, guest_frame);
    if (broker_recording_ && broker_record_file_) {
        std::fputs(broker_line(r).c_str(), broker_record_file_);
        // Flushed after each event, so the file holds everything up to the last event even if the
        // process dies.
        std::fflush(broker_record_file_);
    }
}

std::vector<BrokerRecord> InputRecorder::broker_buffer() const { return broker_retained_.oldest_first(); }

bool InputRecorder::start_broker_replay(const std::string& path) {
    return broker_replay_.load(path, parse_broker_line, "broker ", "broker replay file empty");
}

void InputRecorder::stop_broker_replay() { broker_replay_.stop(); }

bool InputRecorder::has_next_broker_for_frame(uint32_t guest_frame) const {
    return broker_replay_.due_by_frame(guest_frame);
}

// Pops only an event that is due by this frame; otherwise the cursor stays and false is returned.
bool InputRecorder::pop_broker_for_frame(uint32_t guest_frame, BrokerRecord* out) {
    return broker_replay_.due_by_frame(guest_frame) && broker_replay_.pop(out);
}

bool InputRecorder::pop_next_broker(BrokerRecord* out) { return broker_replay_.pop(out); }

void InputRecorder::tear_down_broker() {
    stop_broker_recording();
    broker_replay_.stop();
}

void InputRecorder::replay_broker_step(EventBroker& broker, uint32_t guest_frame) {
    // In file order; an event that finds the ring full waits for the next
    // frame, and the ones after it with it.
    while (broker_replay_.due_by_frame(guest_frame)) {
        // r refers into the replay's own records, so it is used for the event and the trace before
        // pop moves the cursor on.
        const BrokerRecord& r = broker_replay_.records[broker_replay_.cursor];
        M2EventRecord event{};
        event.what = r.what;
        event.x = r.x;
        event.y = r.y;
        event.data = r.data;
        if (!broker.inject(event)) break;
        // Traced with the frame of the injection, not the recorded one: an event held back by a
        // full ring from frame 100 to 101 shows 101.
        emit_broker_trace(r.what, r.x, r.y, r.data, guest_frame);
        broker_replay_.pop(nullptr);
    }
}

// Hands init_half the broker versions of its steps: start recording, start replay and tear both
// down. The lambdas capture the process-wide recorder by reference.
bool broker_recorder_init(const std::string& record_path, const std::string& replay_path) {
    InputRecorder& rec = input_recorder();
    return init_half(
        record_path, replay_path, "broker ", [&rec](const std::string& p) { return rec.start_broker_recording(p); },
        [&rec](const std::string& p) { return rec.start_broker_replay(p); }, [&rec] { rec.tear_down_broker(); });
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
