// The trace stream: its state, opening and reopening, the record envelope,
// the frame and byte limits, and the closing record.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/perf.h"
#include "diagnostics/trace.h"
#include "base/platform.h"
#include "base/utf8_path.h"
#include "kernel/os/gk_modules.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_registry.h"
#include "runtime/recomp_hooks.h"

#ifndef TESSEL_BUILD_ID
#define TESSEL_BUILD_ID "1.0.1"
#endif

namespace tessel::trace {
namespace {

// trace_init, trace_emit and trace_shutdown change these fields with mutex held. The atomics can
// also be read without it, which lets trace_kind_enabled turn down a disabled kind before any lock
// is taken.
struct TraceState {
    std::mutex mutex;
    std::FILE* out = nullptr;
    std::string output_path;
    TraceConfig config;
    std::atomic<uint64_t> sequence{0};
    std::chrono::steady_clock::time_point start_time{};
    std::string build_id;
    std::string run_id;
    std::string image_hash;
    std::atomic<bool> enabled{false};
    std::atomic<uint32_t> kind_mask{0};
    bool shutdown_written = false;
    uint32_t frames_written = 0;
    bool frame_limit_reached = false;
    uint64_t bytes_written = 0;
    bool byte_limit_reached = false;
    std::atomic<bool> write_failed{false};
};

// Never destroyed: guest threads may emit while the process exits.
TraceState* const g_state = new TraceState;

constexpr uint32_t bit_of(EventKind kind) { return 1u << static_cast<uint32_t>(kind); }

// The caller holds the mutex. Clearing the pointer makes a second call harmless, so trace_init can
// call this whether or not a file was open.
void close_output(TraceState& s) {
    if (s.out) std::fclose(s.out);
    s.out = nullptr;
}

// The registered game image's digest as 64 hex digits (zeros when none).
std::string source_image_hash() {
    static const char* digits = "0123456789abcdef";
    // Starting from 64 zeros keeps the field's width fixed, so records have the same shape with or
    // without a registered image.
    std::string hex(64, '0');
    if (const GuestImageDescriptor* game = registered_guest_image(kModuleGame)) {
        for (int i = 0; i < 32; ++i) {
            // High half first: the byte 0xA3 becomes "a3" at positions 2i and 2i + 1.
            hex[2 * i] = digits[game->image_sha256[i] >> 4];
            hex[2 * i + 1] = digits[game->image_sha256[i] & 15];
        }
    }
    return hex;
}

// The current guest frame, looked up without taking any lock and without the
// instrumented guest-memory readers (records are emitted while the context
// is being created, and a read recorded by provenance would re-enter the
// trace): the frame tick's atomic copy of the mailbox counter.
uint32_t current_guest_frame() {
    if (m2_guest_shooter_active()) return m2_guest_current_frame_c();
    const PPCContext* ctx = m2_guest_ctx_for_trace();
    if (!ctx || !ctx->mem) return 0;
    return m2_guest_frame_number();
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed and
        // would fall into the control-character branch. As it is, such bytes pass through
        // unchanged, which keeps UTF-8 text whole.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Joins the wall-clock milliseconds with a hash of the calling thread's id, so the id needs no
// stored counter.
std::string run_id_generate() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const uint64_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return "run-" + std::to_string(static_cast<long long>(ms)) + "-" + std::to_string(h);
}

// The build's own identifier: its version, and the short commit it was built
// from when the build could tell. Fixed when the program is built; nothing
// is run or read at run time.
std::string build_id_resolve() { return TESSEL_BUILD_ID; }

bool trace_init(const TraceConfig& config) {
    TraceState& s = *g_state;
    std::lock_guard<std::mutex> g(s.mutex);
    // Switched off before the old file is closed: new callers stop at the lock-free test, and one
    // already waiting for the mutex tests again in trace_emit once it gets it.
    s.enabled = false;
    s.kind_mask = 0;
    close_output(s);
    s.config = config;
    s.build_id = config.build_id.empty() ? build_id_resolve() : config.build_id;
    s.run_id = config.run_id.empty() ? run_id_generate() : config.run_id;
    s.image_hash = source_image_hash();
    s.start_time = std::chrono::steady_clock::now();
    s.sequence.store(0);
    s.shutdown_written = false;
    s.frames_written = 0;
    s.frame_limit_reached = false;
    s.bytes_written = 0;
    s.byte_limit_reached = false;
    s.write_failed = false;
    s.output_path = config.output_path;
    // An empty path is valid: no file is opened, yet the trace is enabled and records are still
    // numbered, counted and, if configured, sent to stderr.
    if (!config.output_path.empty()) {
        const std::filesystem::path p = platform::path_from_utf8(config.output_path);
        if (p.has_parent_path()) {
            std::error_code ec;
            // The error code is not examined because a directory that could not be made shows up
            // as a failed open just below.
            std::filesystem::create_directories(p.parent_path(), ec);
        }
        s.out = m2_fopen_utf8(config.output_path.c_str(), "w");
        if (!s.out) {
            // Returning here leaves enabled false and the mask 0, so after a failed open every
            // kind stays off until a later trace_init succeeds.
            std::fprintf(stderr, "[trace] failed to open %s\n", config.output_path.c_str());
            return false;
        }
    }
    s.kind_mask = kind_mask_of(config);
    s.enabled = true;
    return true;
}

// A quick test without the mutex, so its answer may be out of date by the time the caller acts on
// it. The range test comes before the shift because shifting a 32-bit value by 32 or more is
// undefined.
bool trace_kind_enabled(EventKind kind) {
    const TraceState& s = *g_state;
    const auto k = static_cast<uint32_t>(kind);
    return s.enabled.load(std::memory_order_relaxed) && k < kEventKinds &&
           (s.kind_mask.load(std::memory_order_relaxed) & (1u << k)) != 0;
}

void trace_emit(EventKind kind, uint32_t guest_pc, uint32_t task_id, uint32_t guest_frame, std::string_view payload) {
    if (!trace_kind_enabled(kind)) return;
    TraceState& s = *g_state;
    std::lock_guard<std::mutex> g(s.mutex);
    // Tested again under the mutex, since the trace may have been closed, reopened or stopped by a
    // limit while this thread waited.
    if (!s.enabled || s.frame_limit_reached || s.byte_limit_reached || s.write_failed ||
        !(s.kind_mask & bit_of(kind)))
        return;
    // The limit takes effect at the first frame beyond it. With max_frames 2, records of other
    // kinds after the second frame are still written; the third frame_complete is dropped and ends
    // the trace for every kind.
    if (kind == EventKind::frame_complete && s.config.max_frames != 0 && s.frames_written >= s.config.max_frames) {
        s.frame_limit_reached = true;
        return;
    }
    // Taken under the mutex, so sequence numbers rise in the same order as the lines in the file.
    const uint64_t seq = s.sequence.fetch_add(1);
    const auto now = std::chrono::steady_clock::now();
    const uint64_t host_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.start_time).count() / 1000000);
    // A guest_frame of 0 means the caller does not know the frame, so it is looked up here.
    if (guest_frame == 0) guest_frame = current_guest_frame();
    std::string line;
    line.reserve(256 + payload.size());
    line += "{\"schema_version\":1,\"source_image_hash\":\"";
    line += s.image_hash;
    line += "\",\"build_id\":\"";
    line += json_escape(s.build_id);
    line += "\",\"run_id\":\"";
    line += json_escape(s.run_id);
    line += "\",\"sequence\":" + std::to_string(seq);
    line += ",\"host_time\":" + std::to_string(host_ms);
    line += ",\"guest_frame\":" + std::to_string(guest_frame);
    line += ",\"task_id\":" + std::to_string(task_id);
    line += ",\"guest_pc\":" + std::to_string(guest_pc);
    line += ",\"event_kind\":\"";
    line += event_kind_name(kind);
    line += "\",\"payload\":";
    // The payload may be empty, a complete object or array, or bare members: "a":1 is wrapped to
    // {"a":1}. Its contents are not checked, so callers must pass valid JSON.
    if (payload.empty()) {
        line += "{}";
    } else if (payload.front() == '{' || payload.front() == '[') {
        line += payload;
    } else {
        line += '{';
        line += payload;
        line += '}';
    }
    line += "}\n";
    // bytes_written never passes a non-zero max_bytes, so the subtraction cannot wrap. With a
    // limit of 1000 and 900 written, a line of 100 bytes still fits and one of 101 ends the trace
    // without being written in part.
    if (s.config.max_bytes != 0 && line.size() > s.config.max_bytes - s.bytes_written) {
        s.byte_limit_reached = true;
        std::fprintf(stderr, "[trace] byte limit reached; trace is incomplete evidence\n");
        return;
    }
    s.bytes_written += line.size();
    if (kind == EventKind::frame_complete) s.frames_written += 1;
    if (s.out || s.config.to_stderr) {
        perf::Scope logging(perf::Phase::diagnostic_logging);
        if (s.out) {
            // Flushed after each record, so the lines before a crash have already left the
            // process's own buffer.
            const bool ok = std::fwrite(line.data(), 1, line.size(), s.out) == line.size() && std::fflush(s.out) == 0;
            if (!ok) {
                // A trace with a hole is no evidence: stop it and say so once.
                s.write_failed = true;
                std::fprintf(stderr, "[trace] write failed for %s; trace is incomplete evidence\n",
                             s.output_path.c_str());
            }
        }
        if (s.config.to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

// Runs in two locked stages because trace_emit takes the same non-recursive mutex; holding it
// across that call would deadlock. Setting shutdown_written in the first stage makes a second
// caller return, so the closing record is requested once per trace_init.
void trace_shutdown() {
    TraceState& s = *g_state;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.enabled || s.shutdown_written) return;
        s.shutdown_written = true;
    }
    trace_emit(EventKind::shutdown, 0, 0, 0, "{\"reason\":\"trace_shutdown\",\"exit_code\":0}");
    std::lock_guard<std::mutex> g(s.mutex);
    close_output(s);
    s.enabled = false;
    s.kind_mask = 0;
}

bool trace_is_enabled() { return g_state->enabled.load(std::memory_order_relaxed); }
// A reference to the live configuration, not a copy: the next trace_init overwrites what it refers
// to.
const TraceConfig& trace_config() { return g_state->config; }
// The number the next record will take, counted from 0 at each trace_init.
uint64_t trace_sequence() { return g_state->sequence.load(); }

bool trace_byte_limit_reached() {
    // This flag is a plain bool, unlike write_failed, so reading it needs the mutex.
    std::lock_guard<std::mutex> g(g_state->mutex);
    return g_state->byte_limit_reached;
}

bool trace_write_failed() { return g_state->write_failed.load(); }

}  // namespace tessel::trace

extern "C" void m2_trace_shutdown(void) { tessel::trace::trace_shutdown(); }
