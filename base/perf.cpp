// Performance accounting: the figures, their charges and the guest frames.
#include "base/perf.h"

#include <atomic>
#include <ctime>

#include "base/env_switch.h"

namespace tessel::perf {
namespace {

// The figures of one phase. Each atomic is updated on its own, so a reader running beside a charge
// can see the new call count with the old total.
struct PhaseFigures {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> total_ns{0};
    std::atomic<uint64_t> max_ns{0};
    std::atomic<uint64_t> bytes{0};
};

// The gate that charges test first. The start time and path below it are plain variables written
// by init, so init must not overlap with their readers.
std::atomic<bool> g_enabled{false};
uint64_t g_started_ns = 0;
std::string g_output_path;
PhaseFigures g_metrics[kPhaseCount];
std::atomic<uint64_t> g_counters[kCounterCount];

struct GuestFrame {
    bool open = false;
    uint32_t frame = 0;
    uint64_t start_ns = 0;
};
// One per thread, so a begin or end on one thread cannot close a span that another thread opened.
thread_local GuestFrame g_guest_frame;

// Indexed by the numeric value of Phase, so the order here must follow the enum; a name left out
// at the end would be a null pointer.
constexpr const char* kPhaseNames[kPhaseCount] = {
    "guest_execution",    "guest_frame_wait",   "guest_payload_copy",         "texture_snapshot_copy",
    "clt_queue_wait",     "graphics_bridge_mutex_wait", "clt_interpretation", "renderer_work",
    "gpu_feedback_copy",  "framebuffer_readback",       "diagnostic_logging", "file_io",
};
constexpr const char* kCounterNames[kCounterCount] = {
    "guest_frames_started",          "clt_payload_bytes",        "texture_snapshot_bytes",
    "texture_snapshot_ranges",       "snapshot_objects_created", "snapshot_objects_destroyed",
    "snapshot_ranges_deduplicated",  "snapshot_range_vector_growths", "readback_buffer_growths",
    "retained_frame_buffer_growths", "db_source_buffer_growths", "gpu_feedback_snapshots",
    "file_operations",               "file_bytes",
};

bool is_on() { return g_enabled.load(std::memory_order_relaxed); }

// Adds one timed span to a phase. Scope, TimedMutexLock, record and the guest frame calls all come
// through here, so the flag is tested again when a span ends, and a span that ends after
// accounting went off is dropped.
void charge(Phase phase, uint64_t ns) {
    const auto p = static_cast<uint32_t>(phase);
    if (!is_on() || p >= kPhaseCount) return;
    PhaseFigures& m = g_metrics[p];
    m.calls.fetch_add(1, std::memory_order_relaxed);
    m.total_ns.fetch_add(ns, std::memory_order_relaxed);
    uint64_t seen = m.max_ns.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least ns.
    // With ns 80 and seen 50, if another thread stores 90 first, seen becomes 90 and the 80 is
    // discarded.
    while (seen < ns && !m.max_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

}  // namespace

uint64_t now_ns() {
    // The monotonic clock does not jump when the wall clock is set, which matters because callers
    // subtract two readings as unsigned numbers. 2 s and 5 ns give 2000000005.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool init(std::string_view path) {
    // Off before clearing, so that charges arriving from here on are refused while the figures go
    // to 0.
    g_enabled.store(false);
    for (PhaseFigures& m : g_metrics) {
        m.calls = 0;
        m.total_ns = 0;
        m.max_ns = 0;
        m.bytes = 0;
    }
    for (auto& c : g_counters) c = 0;
    g_output_path.assign(path);
    if (path.empty()) {
        const char* v = env::raw("M2_PERF");
        // The empty test is needed because on_unless_zero counts an empty value as on. When the
        // variable switches accounting on, the output path stays empty.
        if (!v || !*v || !env::on_unless_zero("M2_PERF", false, true)) {
            g_started_ns = 0;
            return false;
        }
    }
    // Taken before the flag is set, so the start time is in place when recording begins.
    g_started_ns = now_ns();
    g_enabled.store(true);
    return true;
}

bool enabled() { return is_on(); }
const std::string& output_path() { return g_output_path; }

void record(Phase phase, uint64_t ns) { charge(phase, ns); }

void add_bytes(Phase phase, uint64_t n) {
    const auto p = static_cast<uint32_t>(phase);
    if (!is_on() || p >= kPhaseCount) return;
    g_metrics[p].bytes.fetch_add(n, std::memory_order_relaxed);
}

void add_counter(Counter counter, uint64_t n) {
    const auto c = static_cast<uint32_t>(counter);
    if (!is_on() || c >= kCounterCount) return;
    g_counters[c].fetch_add(n, std::memory_order_relaxed);
}

uint64_t counter_value(Counter counter) {
    const auto c = static_cast<uint32_t>(counter);
    return c < kCounterCount ? g_counters[c].load(std::memory_order_relaxed) : 0;
}

// Each use defines one public reader, sharing the range test that keeps a bad enum value from
// indexing past g_metrics.
#define TESSEL_PHASE_READ(fn, field)                                               \
    uint64_t fn(Phase phase) {                                                     \
        const auto p = static_cast<uint32_t>(phase);                               \
        return p < kPhaseCount ? g_metrics[p].field.load(std::memory_order_relaxed) : 0; \
    }
TESSEL_PHASE_READ(phase_total_ns, total_ns)
TESSEL_PHASE_READ(phase_calls, calls)
TESSEL_PHASE_READ(phase_max_ns, max_ns)
TESSEL_PHASE_READ(phase_bytes, bytes)
#undef TESSEL_PHASE_READ

const char* phase_name(Phase phase) {
    const auto p = static_cast<uint32_t>(phase);
    return p < kPhaseCount ? kPhaseNames[p] : "unknown";
}

const char* counter_name(Counter counter) {
    const auto c = static_cast<uint32_t>(counter);
    return c < kCounterCount ? kCounterNames[c] : "unknown";
}

Scope::Scope(Phase phase) : phase_(phase) {
    // The decision is kept in active_, so a scope opened while off stays silent even if accounting
    // is switched on before it closes; its start_ of 0 would otherwise give a huge span.
    if (is_on()) {
        active_ = true;
        start_ = now_ns();
    }
}

Scope::~Scope() {
    if (active_) charge(phase_, now_ns() - start_);
}

// The base is built with defer_lock so that the mutex is still free when the clock is first read;
// lock() then takes it. An uncontended lock is charged too, as a call with a short wait.
TimedMutexLock::TimedMutexLock(std::mutex& m) : std::unique_lock<std::mutex>(m, std::defer_lock) {
    if (is_on()) {
        timing_ = true;
        start_ = now_ns();
    }
    lock();
    if (timing_) charge(Phase::graphics_bridge_mutex_wait, now_ns() - start_);
}

void guest_frame_begin(uint32_t frame) {
    // Bypasses add_counter, which would drop the count while accounting is off.
    g_counters[static_cast<uint32_t>(Counter::guest_frames_started)].fetch_add(1, std::memory_order_relaxed);
    if (!is_on()) return;
    GuestFrame& g = g_guest_frame;
    const uint64_t now = now_ns();
    // A begin without an end closes the earlier span, and one clock reading serves both, leaving
    // no gap. Begins at 100 and 250 and an end at 400 charge 150 twice.
    if (g.open) charge(Phase::guest_execution, now - g.start_ns);
    g.open = true;
    g.frame = frame;
    g.start_ns = now;
}

// The frame number is not compared with the one begun. An end with no open frame on this thread
// charges nothing, so a repeated end is harmless.
void guest_frame_end(uint32_t) {
    GuestFrame& g = g_guest_frame;
    if (!is_on() || !g.open) return;
    charge(Phase::guest_execution, now_ns() - g.start_ns);
    g.open = false;
}

namespace detail {
// 0 when the last init left accounting off; switch_off does not reset it, so the run's length can
// still be worked out afterwards.
uint64_t started_ns() { return g_started_ns; }
// Ends accounting for good; true when it was on.
bool switch_off() { return g_enabled.exchange(false); }
}  // namespace detail

}  // namespace tessel::perf

extern "C" {
void m2_perf_guest_frame_begin(uint32_t frame) { tessel::perf::guest_frame_begin(frame); }
void m2_perf_guest_frame_end(uint32_t frame) { tessel::perf::guest_frame_end(frame); }
}
