// The NDJSON trace: one process-wide stream of records, one JSON object per
// line with an eleven-field envelope and a per-kind payload, written to a
// file, to the error stream, or both. Configured only through TraceConfig
// (command line, diagnostic engine, m2_trace_init_file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/trace_hooks.h"

namespace tessel::trace {

enum class EventKind : uint8_t {
    input = 0,
    guest_enter = 1,
    guest_exit = 2,
    state_transition = 3,
    selector_call = 4,
    selector_return = 5,
    asset_load = 6,
    graphics_request = 7,
    audio_request = 8,
    memory_fault = 9,
    indirect_target = 10,
    unknown_behavior = 11,
    frame_complete = 12,
    tracepoint = 13,
    provenance = 14,
    shutdown = 15,
};
constexpr uint32_t kEventKinds = 16;

struct TraceConfig {
    std::string output_path;        // empty: no file
    bool include_enter_exit = true;  // false drops guest_enter and guest_exit
    bool to_stderr = false;
    uint32_t max_frames = 0;  // frame_complete records before the trace stops; 0 no limit
    uint64_t max_bytes = 0;   // summed record bytes; 0 no limit
    std::vector<EventKind> kinds;  // empty: every kind
    std::string build_id;          // overrides the build's identifier
    std::string run_id;            // overrides the generated identifier
};

const char* event_kind_name(EventKind kind);
bool event_kind_from_name(std::string_view name, EventKind* out);
bool is_kind_enabled(EventKind kind, const TraceConfig& config);
// The enabled-kinds mask (bits 0-15) of a configuration.
uint32_t kind_mask_of(const TraceConfig& config);
// Parses a comma-separated kind list (pieces trimmed of spaces, tabs, CR and
// LF; empty pieces skipped); each unknown piece prints one line and is
// skipped. Known kinds are appended in order.
void parse_filter(std::string_view list, std::vector<EventKind>& kinds);

// The stream.
bool trace_init(const TraceConfig& config);
void trace_emit(EventKind kind, uint32_t guest_pc, uint32_t task_id, uint32_t guest_frame, std::string_view payload);
void trace_shutdown();
std::string json_escape(std::string_view text);
std::string run_id_generate();
std::string build_id_resolve();
bool trace_kind_enabled(EventKind kind);
bool trace_is_enabled();
const TraceConfig& trace_config();
uint64_t trace_sequence();
bool trace_byte_limit_reached();
// A record could not be written: the trace stopped and is incomplete.
bool trace_write_failed();

// Event records.
void trace_input(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                 uint8_t device, uint32_t guest_frame);
void trace_guest_enter(uint32_t pc, const char* symbol, uint32_t guest_frame, uint32_t task_id);
void trace_guest_exit(uint32_t pc, const char* symbol, uint32_t ret, uint32_t guest_frame, uint32_t task_id);
void trace_state_transition(uint32_t from, uint32_t to, uint32_t state_ea, uint32_t pc, uint32_t guest_frame,
                            uint32_t task_id);
void trace_selector_call(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4,
                         uint32_t guest_frame, uint32_t task_id);
void trace_selector_return(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t ret, uint32_t guest_frame,
                           uint32_t task_id);
void trace_asset_load(std::string_view path, uint32_t resource_id, uint32_t size, uint32_t pc, uint32_t guest_frame);
void trace_graphics_request(std::string_view op, std::string_view args, uint32_t pc, uint32_t guest_frame);
void trace_audio_request(std::string_view op, std::string_view args, uint32_t pc, uint32_t guest_frame);
void trace_memory_fault(uint32_t fault_ea, uint32_t size, uint32_t pc, uint32_t guest_frame, uint32_t task_id);
void trace_indirect_target(uint32_t ctr, uint32_t target, uint32_t pc, bool resolved, uint32_t guest_frame);
void trace_unknown_behavior(std::string_view description, uint32_t pc, uint32_t guest_frame, uint32_t task_id);
void trace_shutdown(std::string_view reason, int32_t exit_code, uint32_t guest_frame);

// Frame completion and its snapshot fields.
struct SnapshotField {
    const char* name;
    uint32_t guest_ea;
    uint32_t size;  // 1, 2 or 4
    const char* source;
};
const SnapshotField* default_snapshot_fields(uint64_t* count);
// The "fields" and "checksum" members (no braces); "" for an empty table.
std::string snapshot_collect_json(const SnapshotField* fields, uint64_t count);
void trace_frame_complete(uint32_t seq, uint32_t pc, uint32_t state, const uint32_t* snapshot, uint32_t count,
                          uint32_t guest_frame);
// The frame hook's record: the frame counter is also the record's frame.
void frame_complete_hook(uint32_t seq, uint32_t pc, uint32_t state);

}  // namespace tessel::trace
