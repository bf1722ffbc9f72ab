/*
 * Runs a client's command lines against the guest and steps the guest tick by tick for the
 * commands that need it. submit_line answers a repeated line from the cache or splits it for
 * execute, and finish builds, caches and sends the reply. advance, wait and input may leave
 * command_active set; poll then resumes the guest and returns true, and after_tick pauses it again
 * and decides whether the run is over. Lines arriving during a run wait in pending_. The frame
 * loop has to call poll before a tick and after_tick once the tick has run.
 */
#include "diagnostics/diagnostic_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audio/output/host_audio.h"
#include "diagnostics/control_socket.h"
#include "diagnostics/guest_provenance.h"
#include "diagnostics/trace.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "base/platform.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_input.h"
#include "runtime/recomp_entry.h"

namespace tessel {
namespace {

constexpr uint64_t kGuestMemory = 0x10000000u;
// Upper bounds of the two budgets a run command must give; 120,000 ms is two minutes.
constexpr uint64_t kMaxTicks = 12000, kMaxMilliseconds = 120000;
// Number of replies finish keeps for repeated request lines; the oldest goes first.
constexpr size_t kCachedReplies = 64;
// suspend waits at most this long, 5 seconds, and looks again every kPauseStepNs, 0.1 ms.
constexpr uint64_t kPauseTimeoutNs = 5'000'000'000ull;
constexpr uint64_t kPauseStepNs = 100'000;
constexpr uint64_t kTraceMaxBytes = 0x800000u;
constexpr size_t kMaxFileName = 255;

// The code becomes the error text of the reply: run_current and after_tick catch the exception and
// pass it to finish.
[[noreturn]] void raise(const char* code) { throw DiagnosticError{code}; }

std::string quote(const std::string& text) {
    std::string q(1, '"');
    q += trace::json_escape(text);
    q.push_back('"');
    return q;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

void need_args(const std::vector<std::string>& args, size_t n) {
    if (args.size() != n) raise("invalid_arguments");
}

// The guest range [address, address + length) must lie inside guest memory.
void check_range(uint64_t address, uint64_t length) {
    // The sum is 64 bits wide and the callers bound both values first, so it cannot wrap. Address
    // 0x0FFFFFFF with length 1 passes, and with length 2 it does not.
    if (length == 0 || address + length > kGuestMemory) raise("invalid_memory_range");
}

}  // namespace

// ---- the running system's services ---------------------------------------------

void DiagnosticServices::request_pause() { m2_diagnostic_request_pause(); }
void DiagnosticServices::resume() { m2_diagnostic_resume(); }
bool DiagnosticServices::is_paused() { return m2_diagnostic_is_paused() != 0; }
void DiagnosticServices::tasks(M2DiagnosticTask* out) { m2_diagnostic_tasks(out); }
// A control opened without a bridge is allowed; there is then nothing to pump.
void DiagnosticServices::pump_bridge(GuestCltBridge* bridge) {
    if (bridge) bridge->pump(0xFFFFFFFFu, "all");
}
DiagnosticBridgeCounters DiagnosticServices::bridge_counters(GuestCltBridge* bridge) {
    DiagnosticBridgeCounters c;
    if (!bridge) return c;
    const BridgeStats s = bridge->stats();
    // Filled by position, so the order here has to follow the fields of DiagnosticBridgeCounters.
    c = {s.submitted,  s.draws,         s.dropped,       s.malformed,  s.unsupported,    s.flow_jumps,
         s.flow_pauses, s.flow_external, s.flow_refusals, s.flow_loops, s.span_evictions, s.fb_span_missing};
    return c;
}
std::string DiagnosticServices::bridge_snapshot(GuestCltBridge* bridge) {
    // The text goes into the reply unquoted as its result, so the case without a bridge must still
    // be valid JSON.
    return bridge ? bridge->diagnostic_snapshot() : std::string("{}");
}
int32_t DiagnosticServices::main_query(int32_t* state, int32_t* status) { return m2_guest_main_query(state, status); }
uint64_t DiagnosticServices::input_submit(uint32_t buttons, uint8_t x, uint8_t y, uint32_t tap) {
    return m2_diagnostic_input_submit(buttons, x, y, tap);
}
void DiagnosticServices::input_cancel() { m2_diagnostic_input_cancel(); }
DiagnosticInputState DiagnosticServices::input_query() {
    M2DiagnosticInput in{};
    m2_diagnostic_input_query(&in);
    // Filled by position; state() prints these fields as submitted, consumed, completed, buttons
    // and phase.
    return {in.submitted, in.taken, in.completed, in.buttons, in.state};
}
// Null while there is no guest context; read and value() turn that into invalid_memory_range.
const uint8_t* DiagnosticServices::memory() {
    PPCContext* c = m2_recomp_context();
    return c ? c->mem : nullptr;
}
uint64_t DiagnosticServices::completed_frames() { return m2_guest_frame_pacing_completed(); }
uint64_t DiagnosticServices::guest_frame() { return m2_guest_current_frame_c(); }
uint64_t DiagnosticServices::audio_frames() { return m2_host_audio_frame_count(); }
// The steady clock keeps deadlines and the pause timeout unaffected by changes to the wall clock.
uint64_t DiagnosticServices::now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
void DiagnosticServices::sleep_ns(uint64_t ns) {
    // A signal may cut the sleep short; the loop then goes on with the time nanosleep reports as
    // left.
    timespec req{static_cast<time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// ---- numbers and named values ----------------------------------------------------

uint64_t diagnostic_number(const std::string& text, uint64_t maximum) {
    // strtoull would accept a sign and wrap a negative number to a huge one, so signs are refused
    // first.
    if (text.empty() || text[0] == '+' || text[0] == '-') raise("invalid_number");
    for (char c : text)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') raise("invalid_number");
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the prefix into account: 16 and 0x10 both give sixteen, while 010 gives eight.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str()) raise("invalid_number");
    if (errno == ERANGE) raise("number_out_of_range");
    // Text after the digits, as in 12x, is reported with the same code as a value above the
    // maximum; invalid_number is kept for text with no number in it.
    if (*end != '\0' || v > maximum) raise("number_out_of_range");
    return v;
}

// Resolves a counter name or a guest memory word written as width:address, such as u16:0x1000.
// Used by wait to test its condition and by state() for its paused fields; raises a
// DiagnosticError for anything it cannot read.
uint64_t DiagnosticControl::value(const std::string& name) const {
    if (name == "ticks") return platform_ticks;
    if (name == "completed_frames") return services_->completed_frames();
    if (name == "guest_frame") return services_->guest_frame();
    if (name == "audio_frames") return services_->audio_frames();
    std::string n = name;
    // The two named words are shorthand for fixed guest addresses and take the same path as a
    // typed one.
    if (n == "primary") n = "u32:0x1877d8";
    if (n == "secondary") n = "u32:0x1877dc";
    const size_t colon = n.find(':');
    if (colon == std::string::npos) raise("unknown_field");
    // The address is parsed before the width is checked, so a bad number is reported ahead of an
    // unknown width.
    const uint64_t address = diagnostic_number(n.substr(colon + 1), kGuestMemory);
    const std::string width_name = n.substr(0, colon);
    const uint32_t width = width_name == "u8" ? 1 : width_name == "u16" ? 2 : width_name == "u32" ? 4 : 0;
    if (width == 0) raise("invalid_memory_range");
    // diagnostic_number lets the address equal the memory size; this check refuses it, since even
    // one byte would lie past the end.
    check_range(address, width);
    const uint8_t* mem = services_->memory();
    if (!mem) raise("invalid_memory_range");
    uint64_t v = 0;
    // Guest words are big-endian: the bytes 12 34 hex read as u16 give 0x1234.
    for (uint32_t i = 0; i < width; ++i) v = (v << 8) | mem[address + i];
    return v;
}

const char* DiagnosticControl::present_wait_name() const {
    switch (present_wait) {
    case 1: return "completed";
    case 2: return "expired";
    case 3: return "guest_ended";
    default: return "unpaced";
    }
}

// ---- replies ---------------------------------------------------------------------

std::string DiagnosticControl::state() const {
    // Part of every reply built by response, also the failed ones, so nothing in here may raise.
    std::string s = "{\"platform_ticks\":" + std::to_string(platform_ticks);
    s += ",\"command_active\":";
    s += boolean(command_active);
    const bool paused = services_->is_paused();
    s += ",\"paused\":";
    s += boolean(paused);
    M2DiagnosticTask tasks[M2_DIAGNOSTIC_SLOTS] = {};
    services_->tasks(tasks);
    s += ",\"tasks\":[";
    bool first = true;
    for (uint32_t i = 0; i < M2_DIAGNOSTIC_SLOTS; ++i) {
        // Free slots are left out, so a client has to go by the slot number and not by the
        // position in the list.
        if (tasks[i].suspension == M2_DIAG_TASK_FREE) continue;
        if (!first) s += ",";
        first = false;
        s += "{\"slot\":" + std::to_string(i) + ",\"suspension\":" + std::to_string(tasks[i].suspension) +
             ",\"last_boundary_pc\":" + std::to_string(tasks[i].last_boundary_pc) + "}";
    }
    s += "]";
    // The main task, the guest words and the input state are added only while the guest is paused.
    // A client must expect them to be absent otherwise.
    if (paused) {
        int32_t st = -1, status = -1;
        // A failed query may have written one of the two values, so both are set back to -1.
        if (services_->main_query(&st, &status) != 0) st = status = -1;
        s += ",\"main_task_state\":" + std::to_string(st) + ",\"main_task_status\":" + std::to_string(status);
        // A guest memory that cannot be read shows its words as 0.
        for (const char* name : {"primary", "secondary", "guest_frame", "completed_frames", "audio_frames"}) {
            uint64_t v = 0;
            // An exception leaving here would escape finish, which also runs inside the handler of
            // run_current.
            try {
                v = value(name);
            } catch (const DiagnosticError&) {
            }
            s += ",\"" + std::string(name) + "\":" + std::to_string(v);
        }
        const DiagnosticInputState in = services_->input_query();
        s += ",\"input\":{\"submitted\":" + std::to_string(in.submitted) + ",\"consumed\":" +
             std::to_string(in.consumed) + ",\"completed\":" + std::to_string(in.completed) +
             ",\"buttons\":" + std::to_string(in.buttons) + ",\"phase\":" + std::to_string(in.phase) + "}";
    }
    const DiagnosticBridgeCounters g = services_->bridge_counters(bridge);
    s += ",\"graphics\":{\"submitted\":" + std::to_string(g.submitted) + ",\"draws\":" + std::to_string(g.draws) +
         ",\"dropped\":" + std::to_string(g.dropped) + ",\"malformed\":" + std::to_string(g.malformed) +
         ",\"unsupported\":" + std::to_string(g.unsupported) + ",\"flow_jumps\":" + std::to_string(g.flow_jumps) +
         ",\"flow_pauses\":" + std::to_string(g.flow_pauses) + ",\"flow_external\":" +
         std::to_string(g.flow_external) + ",\"flow_refusals\":" + std::to_string(g.flow_refusals) +
         ",\"flow_loops\":" + std::to_string(g.flow_loops) + ",\"span_evictions\":" +
         std::to_string(g.span_evictions) + ",\"fb_span_missing\":" + std::to_string(g.fb_span_missing) + "}";
    s += ",\"trace_byte_limit_reached\":";
    s += boolean(trace::trace_byte_limit_reached());
    s += "}";
    return s;
}

// The result is inserted as it is and must already be JSON, while id and error are quoted here.
// The newline at the end marks the end of one reply for the client.
std::string DiagnosticControl::response(const std::string& id, const std::string& error,
                                        const std::string& result) const {
    std::string r = "{\"schema\":1,\"id\":" + quote(id) + ",\"pid\":" + std::to_string(platform::process_id());
    r += error.empty() ? ",\"ok\":true,\"error\":null" : ",\"ok\":false,\"error\":" + quote(error);
    r += ",\"state\":" + state() + ",\"result\":" + result + "}\n";
    return r;
}

// Ends a command and must be reached once for each: from execute or run_current when it completes
// at once, or from after_tick when it was a run.
void DiagnosticControl::finish(const std::string& error, const std::string& result) {
    // Cleared before the reply is built, so the state inside it shows the command as no longer
    // active.
    command_active = false;
    const std::string reply = response(command_id, error, result);
    // Stored with the full request line, which is what submit_line compares; failed replies are
    // kept as well.
    cached.push_back(Cached{command_id, request_text, reply});
    while (cached.size() > kCachedReplies) cached.pop_front();
    send_response(client_fd, reply);
    // Releases the client: service_socket's in_use test no longer holds its descriptor for this
    // command.
    client_fd = -1;
}

void DiagnosticControl::send_response(int fd, const std::string& reply) {
    // A control opened by open_engine has no socket, so its replies collect in unsent instead.
    if (fd >= 0 && socket_) {
        socket_->send(fd, reply);
        return;
    }
    unsent.push_back(reply);
}

// ---- the command engine ----------------------------------------------------------

std::filesystem::path DiagnosticControl::output_path(const std::string& name) const {
    // Only a single file name is accepted, with no separator and no dot entry, so the output lands
    // directly in output_folder_.
    if (name.empty() || name.size() > kMaxFileName || name == "." || name == ".." ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        raise("invalid_arguments");
    return output_folder_ / name;
}

namespace {

// Creates the output file exclusively (never through a link); raises
// output_exists when anything is there already.
void reserve_output(const std::filesystem::path& path) {
    // Existence test and creation are one step, so two commands cannot both take the same name.
    // The descriptor is closed again because the writers open the file by its path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise(errno == EEXIST ? "output_exists" : "capture_failed");
    ::close(fd);
}

}  // namespace

// Sets up the budgets that after_tick checks. Called last by advance, wait and input, after their
// own arguments were accepted.
void DiagnosticControl::start_run(uint64_t ticks, uint64_t milliseconds) {
    if (ticks == 0 || milliseconds == 0) raise("positive_budget_required");
    tick_budget = ticks;
    command_active = true;
    // At most 120,000 ms, that is 120,000,000,000 ns, is added to the current time.
    deadline = static_cast<int64_t>(services_->now_ns() + milliseconds * 1'000'000ull);
    // A condition that is already true ends the wait without running a tick, and its result is
    // then an empty object. The other run commands come with wait_field empty and skip this.
    if (!wait_field.empty() && wait_holds()) finish("", "{}");
}

bool DiagnosticControl::wait_holds() const {
    const uint64_t v = value(wait_field);
    if (wait_comparison == "eq") return v == wait_target;
    if (wait_comparison == "ne") return v != wait_target;
    // The comparison is ge here, since execute refuses every name but the three. Values are
    // unsigned.
    return v >= wait_target;
}

void DiagnosticControl::execute() {
    const std::string& name = command_name;
    const std::vector<std::string>& a = arguments;
    if (name == "status") {
        need_args(a, 0);
        finish("", "{}");
        return;
    }
    if (name == "quit") {
        need_args(a, 0);
        quit_requested = true;
        finish("", "{}");
        return;
    }
    // Only status and quit are still answered after a pause timed out; the other commands get this
    // error because the guest may not be standing still.
    if (pause_failed) {
        finish("pause_timeout", "{}");
        return;
    }
    const bool run_command = name == "advance" || name == "wait" || name == "input";
    const bool known = run_command || name == "pause" || name == "read" || name == "watch" || name == "trace" ||
                       name == "capture" || name == "provenance" || name == "graphics";
    // Clears what the previous run left behind. after_tick chooses its end condition from
    // wait_field and input_sequence, so an old wait_field would make an advance end like a wait.
    // The commands that do not run the guest leave the counters alone.
    if (run_command || !known) {
        ticks_advanced = 0;
        input_sequence = 0;
        wait_field.clear();
    }
    if (!known) raise("unknown_command");

    if (name == "pause") {
        need_args(a, 0);
        // after_tick already pauses the guest after each tick, so this command only withdraws a
        // pending input.
        services_->input_cancel();
        finish("", "{}");
    } else if (name == "read") {
        need_args(a, 2);
        const uint64_t address = diagnostic_number(a[0], kGuestMemory);
        // At most 64 KiB for one read, which gives 131,072 hex digits in the reply.
        const uint64_t length = diagnostic_number(a[1], 0x10000);
        check_range(address, length);
        const uint8_t* mem = services_->memory();
        if (!mem) raise("invalid_memory_range");
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(2 * length);
        for (uint64_t i = 0; i < length; ++i) {
            // High half first: the byte 0xA5 becomes a5.
            hex.push_back(kHex[mem[address + i] >> 4]);
            hex.push_back(kHex[mem[address + i] & 15]);
        }
        finish("", "{\"ea\":" + std::to_string(address) + ",\"hex\":\"" + hex + "\"}");
    } else if (name == "watch") {
        need_args(a, 3);
        const uint64_t address = diagnostic_number(a[0], kGuestMemory);
        const uint64_t length = diagnostic_number(a[1], 0x10000);
        check_range(address, length);
        // The range end is inclusive: address 0x1000 with length 0x10 watches 0x1000 to 0x100F.
        if (!m2_provenance_add_watched_range(static_cast<uint32_t>(address),
                                             static_cast<uint32_t>(address + length - 1), a[2].c_str()))
            raise("watch_capacity");
        finish("", "{}");
    } else if (name == "trace") {
        need_args(a, 2);
        const std::filesystem::path path = output_path(a[0]);
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link that leads nowhere also counts as
        // existing. A taken name is therefore reported before any error in the filter.
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
            raise("output_exists");
        trace::TraceConfig cfg;
        if (!a[1].empty()) {
            size_t from = 0;
            for (;;) {
                const size_t comma = a[1].find(',', from);
                // Splits the filter at its commas; an empty piece, as after a trailing comma, is
                // looked up like the others.
                const std::string piece = a[1].substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                trace::EventKind kind;
                if (!trace::event_kind_from_name(piece, &kind)) raise("unknown_trace_kind");
                cfg.kinds.push_back(kind);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
        // An empty filter argument is not taken as all kinds; at least one has to be named.
        if (cfg.kinds.empty()) raise("trace_filter_required");
        // Reserved only after the filter was accepted, so a bad filter leaves no empty file
        // behind.
        reserve_output(path);
        cfg.output_path = path.string();
        cfg.include_enter_exit = false;
        cfg.to_stderr = false;
        cfg.max_frames = 0;
        // Limits the trace to 8 MiB; state() reports when the limit is reached.
        cfg.max_bytes = kTraceMaxBytes;
        if (!trace::trace_init(cfg)) {
            // Removes the reserved file, so the same name can be used again after a failure.
            std::filesystem::remove(path, ec);
            raise("trace_open_failed");
        }
        finish("", "{}");
    } else if (name == "capture" || name == "provenance") {
        need_args(a, 1);
        const std::filesystem::path path = output_path(a[0]);
        reserve_output(path);
        // The name is reserved before the work starts, and both writers get its path. A control
        // without a capture function fails here like a capture that returned false.
        const bool ok = name == "capture" ? (capture && capture(path)) : m2_provenance_dump_json(path.c_str());
        if (!ok) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            raise("capture_failed");
        }
        if (name == "capture")
            finish("", "{\"path\":" + quote(path.string()) + ",\"present_wait\":" + quote(present_wait_name()) + "}");
        else
            finish("", "{\"path\":" + quote(path.string()) + "}");
    } else if (name == "graphics") {
        need_args(a, 0);
        finish("", services_->bridge_snapshot(bridge));
    } else if (name == "advance") {
        need_args(a, 2);
        const uint64_t ticks = diagnostic_number(a[0], kMaxTicks);
        const uint64_t ms = diagnostic_number(a[1], kMaxMilliseconds);
        start_run(ticks, ms);
    } else if (name == "wait") {
        need_args(a, 5);
        wait_field = a[0];
        wait_comparison = a[1];
        if (wait_comparison != "eq" && wait_comparison != "ne" && wait_comparison != "ge")
            raise("invalid_comparison");
        // The value is thrown away: the call raises for an unknown field or a bad address now,
        // before the guest has run for it.
        value(wait_field);
        wait_target = diagnostic_number(a[2], UINT64_MAX);
        const uint64_t ticks = diagnostic_number(a[3], kMaxTicks);
        const uint64_t ms = diagnostic_number(a[4], kMaxMilliseconds);
        start_run(ticks, ms);
    } else {  // input
        need_args(a, 6);
        const uint64_t buttons = diagnostic_number(a[0], 0xFFFFFFFFu);
        // Both stick positions must fit the single byte they are cast to below, and tap is either
        // 0 or 1.
        const uint64_t x = diagnostic_number(a[1], 255);
        const uint64_t y = diagnostic_number(a[2], 255);
        const uint64_t tap = diagnostic_number(a[3], 1);
        const uint64_t ticks = diagnostic_number(a[4], kMaxTicks);
        const uint64_t ms = diagnostic_number(a[5], kMaxMilliseconds);
        // start_run tests this as well, but only after the submission; testing here keeps a zero
        // budget from leaving an input behind.
        if (ticks == 0 || ms == 0) raise("positive_budget_required");
        const uint64_t seq = services_->input_submit(static_cast<uint32_t>(buttons), static_cast<uint8_t>(x),
                                                     static_cast<uint8_t>(y), static_cast<uint32_t>(tap));
        // Sequence 0 means the input was not taken. That also lets input_sequence use 0 for a run
        // without input.
        if (seq == 0) raise("input_unavailable");
        input_sequence = seq;
        trace::trace_emit(trace::EventKind::input, 0, 0, static_cast<uint32_t>(services_->guest_frame()),
                          "{\"origin\":\"diagnostic\",\"phase\":\"submitted\",\"input_sequence\":" +
                              std::to_string(seq) + ",\"buttons\":" + std::to_string(buttons) +
                              ",\"stick_x\":" + std::to_string(x) + ",\"stick_y\":" + std::to_string(y) +
                              ",\"tap\":" + boolean(tap != 0) + "}");
        // wait_field is empty here, so the run goes on until after_tick sees this input completed
        // or a budget runs out.
        start_run(ticks, ms);
    }
}

void DiagnosticControl::run_current() {
    try {
        execute();
    } catch (const DiagnosticError& e) {
        // start_run may already have set the run active when its first look at the condition
        // raised, so the run is taken back before the error is answered.
        command_active = false;
        finish(e.code, "{}");
    }
}

// Starts a command whose name, arguments, id and request text the caller has already set;
// submit_line fills them from a line instead.
void DiagnosticControl::accept_command(int fd) {
    client_fd = fd;
    run_current();
}

// A request line: "id<TAB>command<TAB>arg..." (the line is the request
// text). A line answered before is answered again from the cache.
void DiagnosticControl::submit_line(int fd, const std::string& line) {
    // One command at a time: during a run even status and quit wait in the queue until it ends.
    if (command_active) {
        queue_line(fd, line);
        return;
    }
    // Newest first, and the whole line must match, id included. A client that repeats a line gets
    // the old reply with its old state; to run the same command again it has to change the id.
    for (auto it = cached.rbegin(); it != cached.rend(); ++it)
        if (it->request == line) {
            send_response(fd, it->reply);
            return;
        }
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    command_id = fields[0];
    request_text = line;
    command_name = fields.size() > 1 ? fields[1] : std::string();
    // With only an id and a command the range is empty, so arguments of the previous request are
    // cleared.
    arguments.assign(fields.size() > 2 ? fields.begin() + 2 : fields.end(), fields.end());
    client_fd = fd;
    // Answered through finish, so a malformed line gets a cached reply like the others.
    if (command_name.empty() || line.find('\0') != std::string::npos) {
        finish("invalid_arguments", "{}");
        return;
    }
    run_current();
}

// ---- lifecycle and frame stepping --------------------------------------------------

DiagnosticControl::DiagnosticControl() : services_(std::make_unique<DiagnosticServices>()) {}
DiagnosticControl::DiagnosticControl(std::unique_ptr<DiagnosticServices> services) : services_(std::move(services)) {}
DiagnosticControl::~DiagnosticControl() = default;

bool DiagnosticControl::open(const std::string& path, GuestCltBridge* b, AudioShim* a, Capture cap,
                             std::string& error) {
    auto sock = std::make_unique<ControlSocket>();
    // The new socket is opened in a local first; on failure the members keep their values.
    if (!sock->open(path, error)) return false;
    socket_ = std::move(sock);
    server_fd = socket_->fd();
    socket_path = path;
    bridge = b;
    audio = a;
    capture = std::move(cap);
    // Output files go into the socket's own folder, which open has checked to be private.
    output_folder_ = socket_->folder();
    m2_diagnostic_enable();
    return true;
}

// Opens the command engine without a socket: lines come in by direct calls, and the replies are
// left in unsent.
void DiagnosticControl::open_engine(GuestCltBridge* b, Capture cap, const std::filesystem::path& folder) {
    engine_open_ = true;
    bridge = b;
    capture = std::move(cap);
    output_folder_ = folder;
}

bool DiagnosticControl::suspend() {
    services_->request_pause();
    const uint64_t end = services_->now_ns() + kPauseTimeoutNs;
    for (;;) {
        // The pause is read before the pump and acted on after it. The bridge is thus pumped once
        // more after the guest was seen paused, taking in work submitted just before it stopped.
        const bool paused = services_->is_paused();
        services_->pump_bridge(bridge);
        if (paused) return true;
        if (services_->now_ns() >= end) {
            // Not cleared here again: from now on execute refuses all commands but status and
            // quit.
            pause_failed = true;
            return false;
        }
        services_->sleep_ns(kPauseStepNs);
    }
}

void DiagnosticControl::service_socket(bool idle) {
    if (!socket_) return;
    // While idle the loop waits here for requests instead of spinning.
    socket_->service(
        idle ? 10 : 0,
        [this](int fd, const std::string& line, bool too_long) {
            if (too_long) {
                if (command_active) {
                    // An overlong line has no text to queue. This one has an empty command name,
                    // so submit_line will answer it with invalid_arguments when its turn comes.
                    queue_line(fd, std::string("\t\t\x01"));
                    return;
                }
                // There is no id to send back, so the reply carries an empty one.
                command_id.clear();
                request_text.clear();
                client_fd = fd;
                finish("invalid_arguments", "{}");
                return;
            }
            submit_line(fd, line);
        },
        [this](int fd) {
            // The client whose run is still going keeps its descriptor, so a new client cannot
            // receive that reply under the same number.
            if (fd == client_fd) return true;
            for (const Pending& p : pending_)
                if (p.fd == fd) return true;
            return false;
        });
}

// A line that arrived during a run waits for it to end. A client may have
// at most kMaxQueuedLines waiting; one that sends more without waiting for
// its replies is dropped with its lines, and nobody else notices.
void DiagnosticControl::queue_line(int fd, const std::string& line) {
    size_t queued = 0;
    for (const Pending& p : pending_) queued += p.fd == fd ? 1 : 0;
    if (queued < kMaxQueuedLines) {
        pending_.push_back(Pending{fd, line});
        return;
    }
    if (socket_) socket_->drop(fd, "too many requests waiting for their turn");
    // Its waiting lines go too, which lets service close the descriptor. A run this client started
    // goes on, and send then refuses its reply.
    std::erase_if(pending_, [fd](const Pending& p) { return p.fd == fd; });
}

// Called before each tick. True means the guest may run one tick, false means it stays where it is
// and the loop calls again. A control that was never opened always lets the guest run.
bool DiagnosticControl::poll() {
    if (!is_open()) return true;
    // Waiting for requests is right only with nothing to do; during a run the socket is just
    // glanced at, so ticks are not delayed.
    service_socket(!command_active && pending_.empty());
    // Commands that finish at once are worked off in a row; the first one that starts a run stops
    // the loop and leaves the rest queued.
    while (!command_active && !pending_.empty()) {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        // Skips only clients dropped by this side; one that merely hung up still has its command
        // carried out.
        if (socket_ && !socket_->connected(p.fd)) continue;  // its client is gone
        submit_line(p.fd, p.line);
    }
    if (!command_active) return false;
    // Reached when a run command was waiting behind quit: the guest is not resumed for it.
    if (quit_requested) return false;
    services_->resume();
    return true;
}

// Called after each tick that poll allowed. Pauses the guest, then ends the run or leaves
// command_active set for another tick.
void DiagnosticControl::after_tick() {
    if (!is_open()) return;
    ++platform_ticks;
    ++ticks_advanced;
    if (!suspend()) {
        finish("pause_timeout", "{}");
        return;
    }
    int32_t st = -1, status = 0;
    // A failed query or a state above 1 is taken as the end of the main task, and the run ends
    // whatever its own condition says.
    if (services_->main_query(&st, &status) != 0 || st > 1) {
        services_->input_cancel();
        finish("guest_terminated", "{}");
        return;
    }
    bool done;
    try {
        // An input run ends when its sequence is completed, a wait when its condition holds, an
        // advance when its ticks are used up. execute resets the first two, so at most one of them
        // is set.
        if (input_sequence != 0 && wait_field.empty())
            done = services_->input_query().completed >= input_sequence;
        else if (!wait_field.empty())
            done = wait_holds();
        else
            done = ticks_advanced >= tick_budget;
    } catch (const DiagnosticError& e) {
        finish(e.code, "{}");
        return;
    }
    const std::string result = "{\"ticks_advanced\":" + std::to_string(ticks_advanced) +
                               ",\"input_sequence\":" + std::to_string(input_sequence) + "}";
    // Success is tested before the budgets, so a condition that comes true on the last allowed
    // tick still counts. With a budget of 3, a wait continues after ticks 1 and 2 and fails after
    // tick 3.
    if (!done) {
        if (ticks_advanced < tick_budget && static_cast<int64_t>(services_->now_ns()) < deadline) return;
        // The input is withdrawn, so it cannot act on the guest during a later command.
        services_->input_cancel();
        // When both budgets are used up the tick budget is named. The result still tells how many
        // ticks were run.
        finish(ticks_advanced >= tick_budget ? "tick_budget_exhausted" : "deadline_exceeded", result);
        return;
    }
    // Pairs with the submitted event from execute; both carry the same input_sequence.
    if (input_sequence != 0)
        trace::trace_emit(trace::EventKind::input, 0, 0, static_cast<uint32_t>(services_->guest_frame()),
                          "{\"origin\":\"diagnostic\",\"phase\":\"completed\",\"input_sequence\":" +
                              std::to_string(input_sequence) + "}");
    finish("", result);
}

}  // namespace tessel
