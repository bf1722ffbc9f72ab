// The trace's event records: one emitter per kind, building the kind's
// payload only when the kind is enabled, and the plain entry points the
// runtime and translated code call.
#include <cstdio>
#include <string>

#include "diagnostics/diagnostic_hooks.h"
#include "diagnostics/trace.h"

namespace tessel::trace {
namespace {

// Turns runtime events into JSON payloads and passes them to trace_emit with the guest address,
// task and frame. Each emitter asks trace_kind_enabled before it formats, so a disabled kind costs
// one test. Payloads made of numbers go through a stack buffer, while those with free text are
// built as strings, since text has no length limit. The C functions and static hooks near the end
// know neither frame nor task and pass 0 for both; install_trace_hooks must run before the hooks
// it registers can be reached.
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out += json_escape(text);
    out += '"';
    return out;
}
// A string_view must not be built from a null pointer, so a missing symbol is recorded as an empty
// string.
std::string_view text_or_empty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

void trace_input(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x, uint8_t stick_y,
                 uint8_t device, uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::input)) return;
    char buf[256];
    // The longest record is 67 fixed characters, three numbers of ten digits and three of three
    // digits: 106 in all, well inside the buffer. A new field has to keep that margin, since
    // snprintf would cut the text and leave broken JSON.
    std::snprintf(buf, sizeof buf,
                  "{\"buttons\":%u,\"pressed\":%u,\"released\":%u,\"stick_x\":%u,\"stick_y\":%u,\"device\":%u}",
                  buttons, pressed, released, unsigned{stick_x}, unsigned{stick_y}, unsigned{device});
    // Input comes with no guest address or task, so both are given as 0.
    trace_emit(EventKind::input, 0, 0, guest_frame, buf);
}

void trace_guest_enter(uint32_t pc, const char* symbol, uint32_t guest_frame, uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::guest_enter)) return;
    // Addresses are written in decimal, as JSON has no hexadecimal numbers: 0x80003000 appears as
    // 2147495936.
    const std::string payload =
        "{\"sym\":" + quoted(text_or_empty(symbol)) + ",\"pc\":" + std::to_string(pc) + "}";
    trace_emit(EventKind::guest_enter, pc, task_id, guest_frame, payload);
}

void trace_guest_exit(uint32_t pc, const char* symbol, uint32_t ret, uint32_t guest_frame, uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::guest_exit)) return;
    const std::string payload = "{\"sym\":" + quoted(text_or_empty(symbol)) + ",\"pc\":" + std::to_string(pc) +
                                ",\"ret\":" + std::to_string(ret) + "}";
    trace_emit(EventKind::guest_exit, pc, task_id, guest_frame, payload);
}

void trace_state_transition(uint32_t from, uint32_t to, uint32_t state_ea, uint32_t pc, uint32_t guest_frame,
                            uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::state_transition)) return;
    char buf[256];
    // Four numbers of at most ten digits and 33 fixed characters make 73 at the longest.
    std::snprintf(buf, sizeof buf, "{\"from\":%u,\"to\":%u,\"state_ea\":%u,\"pc\":%u}", from, to, state_ea, pc);
    trace_emit(EventKind::state_transition, pc, task_id, guest_frame, buf);
}

void trace_selector_call(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4,
                         uint32_t guest_frame, uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::selector_call)) return;
    char buf[512];
    std::snprintf(buf, sizeof buf, "{\"folio\":%u,\"ordinal\":%u,\"pc\":%u,\"gpr3\":%u,\"gpr4\":%u}", folio, ordinal,
                  pc, gpr3, gpr4);
    trace_emit(EventKind::selector_call, pc, task_id, guest_frame, buf);
}

void trace_selector_return(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t ret, uint32_t guest_frame,
                           uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::selector_return)) return;
    char buf[512];
    std::snprintf(buf, sizeof buf, "{\"folio\":%u,\"ordinal\":%u,\"pc\":%u,\"ret\":%u}", folio, ordinal, pc, ret);
    trace_emit(EventKind::selector_return, pc, task_id, guest_frame, buf);
}

void trace_asset_load(std::string_view path, uint32_t resource_id, uint32_t size, uint32_t pc, uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::asset_load)) return;
    // The path goes through quoted because a quotation mark or backslash in it would otherwise
    // break the record.
    const std::string payload = "{\"path\":" + quoted(path) + ",\"resource_id\":" + std::to_string(resource_id) +
                                ",\"size\":" + std::to_string(size) + "}";
    trace_emit(EventKind::asset_load, pc, 0, guest_frame, payload);
}

namespace {
// Shared by the graphics and audio emitters. The op is quoted and escaped, but args is inserted as
// it stands and so must already be one complete JSON value. With op clear and args {"color":0} the
// payload is {"op":"clear","args":{"color":0}}. An empty args would leave the member without a
// value.
void request(EventKind kind, std::string_view op, std::string_view args, uint32_t pc, uint32_t guest_frame) {
    if (!trace_kind_enabled(kind)) return;
    std::string payload = "{\"op\":" + quoted(op) + ",\"args\":";
    payload += args;
    payload += "}";
    trace_emit(kind, pc, 0, guest_frame, payload);
}
}  // namespace

void trace_graphics_request(std::string_view op, std::string_view args, uint32_t pc, uint32_t guest_frame) {
    request(EventKind::graphics_request, op, args, pc, guest_frame);
}

void trace_audio_request(std::string_view op, std::string_view args, uint32_t pc, uint32_t guest_frame) {
    request(EventKind::audio_request, op, args, pc, guest_frame);
}

void trace_memory_fault(uint32_t fault_ea, uint32_t size, uint32_t pc, uint32_t guest_frame, uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::memory_fault)) return;
    char buf[256];
    std::snprintf(buf, sizeof buf, "{\"fault_ea\":%u,\"size\":%u,\"pc\":%u}", fault_ea, size, pc);
    trace_emit(EventKind::memory_fault, pc, task_id, guest_frame, buf);
}

void trace_indirect_target(uint32_t ctr, uint32_t target, uint32_t pc, bool resolved, uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::indirect_target)) return;
    char buf[256];
    // The flag is written as a bare true or false, which makes it a JSON boolean and not a string.
    std::snprintf(buf, sizeof buf, "{\"ctr\":%u,\"target\":%u,\"pc\":%u,\"resolved\":%s}", ctr, target, pc,
                  resolved ? "true" : "false");
    trace_emit(EventKind::indirect_target, pc, 0, guest_frame, buf);
}

void trace_unknown_behavior(std::string_view description, uint32_t pc, uint32_t guest_frame, uint32_t task_id) {
    if (!trace_kind_enabled(EventKind::unknown_behavior)) return;
    // The joined string is a temporary that lives until trace_emit returns, so the view passed is
    // valid only during the call.
    trace_emit(EventKind::unknown_behavior, pc, task_id, guest_frame, "{\"description\":" + quoted(description) + "}");
}

// Only emits the shutdown record. The overload without parameters is a separate function, which
// this one does not call. The exit code is signed, so a negative one keeps its minus sign.
void trace_shutdown(std::string_view reason, int32_t exit_code, uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::shutdown)) return;
    trace_emit(EventKind::shutdown, 0, 0, guest_frame,
               "{\"reason\":" + quoted(reason) + ",\"exit_code\":" + std::to_string(exit_code) + "}");
}

}  // namespace tessel::trace

using namespace tessel::trace;

extern "C" {

// C linkage keeps the name unmangled, so callers can link to it by its plain name. The kind is
// tested here as well as in the emitter, which saves the second call when it is disabled.
void m2_trace_guest_enter_c(uint32_t pc, const char* symbol) {
    if (trace_kind_enabled(EventKind::guest_enter)) trace_guest_enter(pc, symbol, 0, 0);
}

void m2_trace_guest_exit_c(uint32_t pc, const char* symbol, uint32_t ret) {
    if (trace_kind_enabled(EventKind::guest_exit)) trace_guest_exit(pc, symbol, ret, 0, 0);
}

// This hook and the static ones after it are reached only through the pointers set in
// install_trace_hooks. Each adapts a signature without frame and task to an emitter that wants
// them.
static void state_transition_hook(uint32_t from, uint32_t to, uint32_t state_ea, uint32_t pc) {
    if (trace_kind_enabled(EventKind::state_transition)) trace_state_transition(from, to, state_ea, pc, 0, 0);
}

static void selector_call_hook(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4) {
    if (trace_kind_enabled(EventKind::selector_call)) trace_selector_call(folio, ordinal, pc, gpr3, gpr4, 0, 0);
}

static void selector_return_hook(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t ret) {
    if (trace_kind_enabled(EventKind::selector_return)) trace_selector_return(folio, ordinal, pc, ret, 0, 0);
}

static void memory_fault_hook(uint32_t fault_ea, uint32_t size, uint32_t pc) {
    if (trace_kind_enabled(EventKind::memory_fault)) trace_memory_fault(fault_ea, size, pc, 0, 0);
}

static void indirect_target_hook(uint32_t ctr, uint32_t target, uint32_t pc, bool resolved) {
    if (trace_kind_enabled(EventKind::indirect_target)) trace_indirect_target(ctr, target, pc, resolved, 0);
}

static void unknown_behavior_hook(const char* description, uint32_t pc) {
    // Null is turned into an empty view here because the emitter takes a string_view and cannot
    // tell the difference later.
    if (trace_kind_enabled(EventKind::unknown_behavior))
        trace_unknown_behavior(description ? std::string_view(description) : std::string_view(), pc, 0, 0);
}

}  // extern "C"

namespace tessel::diagnostics {

// Fills the whole set of hooks before handing it over in one call. The frame and asset hooks point
// straight at trace functions, because their own parameters already supply the frame and no
// adapter is needed. A hook's parameters must match its field in TraceHooks, so a change to one of
// the static functions has to be made there too.
void install_trace_hooks() {
    diag::TraceHooks h;
    h.state_transition = state_transition_hook;
    h.selector_call = selector_call_hook;
    h.selector_return = selector_return_hook;
    h.memory_fault = memory_fault_hook;
    h.indirect_target = indirect_target_hook;
    h.unknown_behavior = unknown_behavior_hook;
    h.frame_complete = trace::frame_complete_hook;
    h.asset_load = trace::trace_asset_load;
    diag::install_trace(h);
}

}  // namespace tessel::diagnostics
