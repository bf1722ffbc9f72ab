// Performance accounting: where host time goes during one run. Twelve timed
// phases and fourteen counters, each figure a lock-free 64-bit atomic that any
// thread may charge (the report that prints them is the diagnostics
// subsystem's, diagnostics/perf_report.h). Off unless a report is asked for; while off a recording
// operation is one flag test (the guest-frame counter counts always: the
// graphics diagnostics read it as the current guest frame).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tessel::perf {

enum class Phase : uint8_t {
    guest_execution = 0,
    guest_frame_wait = 1,
    guest_payload_copy = 2,
    texture_snapshot_copy = 3,
    clt_queue_wait = 4,
    graphics_bridge_mutex_wait = 5,
    clt_interpretation = 6,
    renderer_work = 7,
    gpu_feedback_copy = 8,
    framebuffer_readback = 9,
    diagnostic_logging = 10,
    file_io = 11,
};
constexpr uint32_t kPhaseCount = 12;

enum class Counter : uint8_t {
    guest_frames_started = 0,
    clt_payload_bytes = 1,
    texture_snapshot_bytes = 2,
    texture_snapshot_ranges = 3,
    snapshot_objects_created = 4,
    snapshot_objects_destroyed = 5,
    snapshot_ranges_deduplicated = 6,
    snapshot_range_vector_growths = 7,
    readback_buffer_growths = 8,
    retained_frame_buffer_growths = 9,
    db_source_buffer_growths = 10,
    gpu_feedback_snapshots = 11,
    file_operations = 12,
    file_bytes = 13,
};
constexpr uint32_t kCounterCount = 14;

// (Re)starts accounting: every figure to 0; on with a non-empty report path,
// else when M2_PERF is set and does not begin with 0, N or n.
bool init(std::string_view path);
bool enabled();
const std::string& output_path();

void record(Phase phase, uint64_t ns);
void add_bytes(Phase phase, uint64_t n);
void add_counter(Counter counter, uint64_t n);

// Plain reads, whatever the enabled flag; 0 for a value out of range.
uint64_t counter_value(Counter counter);
uint64_t phase_total_ns(Phase phase);
uint64_t phase_calls(Phase phase);
uint64_t phase_max_ns(Phase phase);
uint64_t phase_bytes(Phase phase);

const char* phase_name(Phase phase);
const char* counter_name(Counter counter);

uint64_t now_ns();

// Times the enclosing block and charges it to the phase. Opened while
// accounting was off, it records nothing.
class Scope {
public:
    explicit Scope(Phase phase);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Phase phase_;
    uint64_t start_ = 0;
    bool active_ = false;
};

// One host operation of the guest filesystem: timed as file_io and counted;
// reads and writes report the bytes they moved.
class FileOperation {
public:
    FileOperation() { add_counter(Counter::file_operations, 1); }
    void moved(uint64_t n) {
        add_bytes(Phase::file_io, n);
        add_counter(Counter::file_bytes, n);
    }

private:
    Scope scope_{Phase::file_io};
};

// A unique lock that charges its wait to graphics_bridge_mutex_wait.
class TimedMutexLock : public std::unique_lock<std::mutex> {
public:
    explicit TimedMutexLock(std::mutex& m);

private:
    uint64_t start_ = 0;
    bool timing_ = false;
};

// Opens and closes the calling thread's guest frame; guest_execution gets
// the span from a begin to the next end.
void guest_frame_begin(uint32_t frame);
void guest_frame_end(uint32_t frame);

namespace detail {
uint64_t started_ns();  // the clock reading init took when it switched on
bool switch_off();      // ends accounting; true when it was on
}  // namespace detail

}  // namespace tessel::perf

extern "C" {
void m2_perf_guest_frame_begin(uint32_t frame);
void m2_perf_guest_frame_end(uint32_t frame);
}
