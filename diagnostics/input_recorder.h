// Recording and replay of control-port input and of host event-broker
// events. One process-wide recorder: the control-port half records what the
// input map builds from live input and plays a recording (or the input
// records of a trace) back by guest frame or by host time; the broker half
// records the events the frame loop takes from the host event ring and plays
// them back into the ring by guest frame. Recordings are NDJSON, one object a
// line, flushed line by line.
//
// Main thread only: the input map's rebuild and the frame loop's replay
// steps drive it; the object has no lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {
struct EventBroker;
struct M2EventRecord;
namespace input {
struct InputMap;
}
}  // namespace tessel

namespace tessel::trace {

// One control-port sample.
struct InputRecord {
    uint64_t sequence = 0;
    uint64_t host_time = 0;  // ms since the recording's first sample
    uint32_t guest_frame = 0;
    uint32_t buttons = 0;
    uint32_t pressed = 0;
    uint32_t released = 0;
    uint8_t stick_x = 128;
    uint8_t stick_y = 128;
    uint8_t device = 0;
};

// One host event-broker event.
struct BrokerRecord {
    uint64_t sequence = 0;
    uint64_t host_time = 0;
    uint32_t guest_frame = 0;
    uint16_t what = 0;  // 1 quit, 2 key, 3 mouse motion, 4 mouse button
    int32_t x = 0;
    int32_t y = 0;
    uint32_t data = 0;
};

// Records kept in memory: the last 4,096, oldest overwritten first.
constexpr size_t kRetainedRecords = 4096;
// Replay lines longer than this are skipped.
constexpr size_t kMaxReplayLine = 4096;
// The largest replay file read (a record per frame for hours); a larger file,
// or anything that is not a regular file, cannot be opened for replay.
constexpr uint64_t kMaxReplayBytes = uint64_t{256} << 20;

// Reads one replay line: a recording line, or a trace line of kind input
// (for the broker, a line naming "what" or "broker_what"). False for a line
// that is not one (it is skipped).
bool parse_input_line(std::string_view line, InputRecord& out);
bool parse_broker_line(std::string_view line, BrokerRecord& out);
// Calls line_fn for each line of the file (without its newline; lines
// longer than kMaxReplayLine are left out). False when it cannot be opened.
bool read_replay_lines(const std::string& path, const std::function<void(std::string_view)>& line_fn);
// The recording lines of a record.
std::string input_line(const InputRecord& r);
std::string broker_line(const BrokerRecord& r);
// The trace payload of a broker event.
std::string broker_payload(uint16_t what, int32_t x, int32_t y, uint32_t data);

// ---- parts shared by the two halves ------------------------------------------------

// The last kRetainedRecords records, oldest overwritten first.
template <class Record>
class RecordRing {
public:
    void clear() {
        records_.clear();
        head_ = 0;
    }
    void reserve() {
        if (records_.capacity() < kRetainedRecords) records_.reserve(kRetainedRecords);
    }
    void push(const Record& r) {
        if (records_.size() < kRetainedRecords) {
            records_.push_back(r);
            return;
        }
        records_[head_] = r;
        head_ = (head_ + 1) % kRetainedRecords;
    }
    std::vector<Record> oldest_first() const {
        if (records_.size() < kRetainedRecords) return records_;
        const auto head = records_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::vector<Record> out(head, records_.end());
        out.insert(out.end(), records_.begin(), head);
        return out;
    }

private:
    std::vector<Record> records_;
    size_t head_ = 0;
};

// A loaded replay: its records in file order, handed out by a cursor. It
// stays loaded after its last record until it is stopped.
template <class Record>
struct ReplayQueue {
    bool loaded = false;
    std::string path;
    std::vector<Record> records;
    size_t cursor = 0;
    uint64_t replayed = 0;  // records handed out; a stop keeps the count

    void stop() {
        loaded = false;
        records.clear();
        cursor = 0;
    }
    bool due_by_frame(uint32_t guest_frame) const {
        return loaded && cursor < records.size() && records[cursor].guest_frame <= guest_frame;
    }
    // A record made while the replay runs (a driver's press) goes in among
    // those not handed out yet, after every one due by its frame.
    void insert(const Record& r) {
        if (!loaded) return;
        const auto at = std::upper_bound(records.begin() + static_cast<std::ptrdiff_t>(cursor), records.end(),
                                         r.guest_frame,
                                         [](uint32_t frame, const Record& x) { return frame < x.guest_frame; });
        records.insert(at, r);
    }
    bool pop(Record* out) {
        if (!loaded || cursor >= records.size()) return false;
        if (out) *out = records[cursor];
        ++cursor;
        ++replayed;
        return true;
    }
    // Loads the lines parse accepts. `half` is "" or "broker " in the
    // messages; `empty` names an empty replay.
    bool load(const std::string& file, bool (*parse)(std::string_view, Record&), const char* half,
              const char* empty) {
        if (file.empty()) return false;
        stop();
        path.clear();
        replayed = 0;
        std::vector<Record> read;
        const bool opened = read_replay_lines(file, [&read, parse](std::string_view line) {
            Record r;
            if (parse(line, r)) read.push_back(r);
        });
        if (!opened) {
            std::fprintf(stderr, "[input_recorder] %sfailed to open %s for replay\n", half, file.c_str());
            return false;
        }
        if (read.empty()) {
            std::fprintf(stderr, "[input_recorder] %s: %s\n", empty, file.c_str());
            return false;
        }
        records = std::move(read);
        loaded = true;
        path = file;
        std::fprintf(stderr, "[input_recorder] %sreplaying %zu records from %s\n", half, records.size(), file.c_str());
        return true;
    }
};

// Opens a recording file (created or truncated) with its lines; null when
// it cannot be opened. `half` is "" or "broker ".
std::FILE* open_recording(const std::string& path, const char* half);
// Milliseconds since a recording's origin, which is set at its first record.
uint64_t recording_time_ms(uint64_t& origin_ns, bool& origin_set, bool first_record);
// One half's start-up: its recording, then its replay; a failure (after its
// lines) tears the half down.
bool init_half(const std::string& record_path, const std::string& replay_path, const char* half,
               const std::function<bool(const std::string&)>& start_recording,
               const std::function<bool(const std::string&)>& start_replay, const std::function<void()>& tear_down);


class InputRecorder {
public:
    InputRecorder() = default;
    InputRecorder(const InputRecorder&) = delete;
    InputRecorder& operator=(const InputRecorder&) = delete;
    ~InputRecorder();

    // ---- control port
    bool start_recording(const std::string& path);
    void stop_recording();
    // True while recording or while the trace takes input records.
    bool wants_capture() const;
    void record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                uint8_t device, uint32_t guest_frame);
    void retain_record(const InputRecord& r);
    // The retained records, oldest first.
    std::vector<InputRecord> buffer() const;
    bool start_replay(const std::string& path);
    void stop_replay();
    bool has_next_for_frame(uint32_t guest_frame) const;
    bool pop_for_frame(uint32_t guest_frame, InputRecord* out);
    bool pop_for_host_time(uint64_t elapsed_ms, InputRecord* out);
    bool pop_next(InputRecord* out);
    // A control-port record joins the loaded replay (nothing without one),
    // due at its guest frame: a driver that presses as the run goes. A
    // recording made meanwhile holds it as applied.
    void insert_replay(const InputRecord& r) {
        const std::lock_guard<std::mutex> hold(replay_lock_);
        replay_.insert(r);
    }
    bool recording() const { return recording_; }
    bool replaying() const {
        const std::lock_guard<std::mutex> hold(replay_lock_);
        return replay_.loaded;
    }
    uint64_t replayed_count() const {
        const std::lock_guard<std::mutex> hold(replay_lock_);
        return replay_.replayed;
    }

    // ---- event broker
    bool start_broker_recording(const std::string& path);
    void stop_broker_recording();
    void record_broker(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame);
    // The retained broker records, oldest first.
    std::vector<BrokerRecord> broker_buffer() const;
    bool start_broker_replay(const std::string& path);
    void stop_broker_replay();
    bool has_next_broker_for_frame(uint32_t guest_frame) const;
    bool pop_broker_for_frame(uint32_t guest_frame, BrokerRecord* out);
    bool pop_next_broker(BrokerRecord* out);
    bool broker_recording() const { return broker_recording_; }
    bool broker_replaying() const { return broker_replay_.loaded; }

    // Start-up failures tear a half down completely.
    void tear_down_input();
    void tear_down_broker();

    // The frame loop's replay steps (after host events are polled, before
    // the control ports are published): the control-port records that are
    // due go into the input map, the broker records that are due into the
    // host event ring.
    void replay_input_step(input::InputMap& map, uint32_t guest_frame, bool by_host_time);
    void replay_broker_step(EventBroker& broker, uint32_t guest_frame);

private:
    // Control port.
    bool recording_ = false;
    std::string record_path_;
    RecordRing<InputRecord> retained_;
    // The frame loop takes the replay's records while a driver on a guest
    // task may put its presses in (insert_replay): every use of the queue
    // holds this lock, and nothing else is done while it is held.
    mutable std::mutex replay_lock_;
    ReplayQueue<InputRecord> replay_;
    uint64_t record_sequence_ = 0;
    std::FILE* record_file_ = nullptr;
    uint64_t replay_start_ns_ = 0;  // 0 until the first replay step
    // Event broker.
    bool broker_recording_ = false;
    std::string broker_record_path_;
    RecordRing<BrokerRecord> broker_retained_;
    ReplayQueue<BrokerRecord> broker_replay_;
    uint64_t broker_record_sequence_ = 0;
    std::FILE* broker_record_file_ = nullptr;
};

InputRecorder& input_recorder();

// Start-up of each half: false (after its lines) when a requested recording
// or replay cannot start; the half is then torn down.
bool recorder_init(const std::string& record_path, const std::string& replay_path);
bool broker_recorder_init(const std::string& record_path, const std::string& replay_path);

void recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                     uint8_t device, uint32_t guest_frame);
bool recorder_has_replay();
bool recorder_pop_for_frame(uint32_t guest_frame, InputRecord* out);
void recorder_record_broker(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame);
bool recorder_has_broker_replay();
bool recorder_pop_broker_for_frame(uint32_t guest_frame, BrokerRecord* out);

}  // namespace tessel::trace

namespace tessel::input {
// What the input map asks of the recorder.
bool recorder_port_replay_active();    // a control-port replay is loaded
bool recorder_broker_replay_active();  // an event-broker replay is loaded
bool recorder_wants_capture();
void recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                     uint8_t device, uint32_t guest_frame);
}  // namespace tessel::input

extern "C" {
void m2_input_recorder_record(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                              uint8_t device, uint32_t guest_frame);
int32_t m2_input_recorder_has_replay(void);
void m2_broker_recorder_record(uint16_t what, int32_t x, int32_t y, uint32_t data, uint32_t guest_frame);
int32_t m2_broker_recorder_has_replay(void);
}
