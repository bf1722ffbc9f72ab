// The diagnostic control: an external tool drives the paused game through
// it. Between commands the pause gate holds every guest task; immediate
// commands (status, read, trace, capture, ...) answer from the paused guest,
// and advance, wait and input run the guest one host frame at a time until
// their condition holds. Each command is answered with one JSON line.
//
// The transport is a Unix-domain stream socket in a private folder (see
// control_socket.h): one request per line, "id<TAB>command<TAB>args...".
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/diagnostic_gate.h"

namespace tessel {

class GuestCltBridge;
class AudioShim;
class ControlSocket;

// The diagnostic input record as the runtime reports it.
struct DiagnosticInputState {
    uint64_t submitted = 0, consumed = 0, completed = 0;
    uint32_t buttons = 0, phase = 0;
};

// The command-list bridge's counters as the state document lists them.
struct DiagnosticBridgeCounters {
    uint64_t submitted = 0, draws = 0, dropped = 0, malformed = 0, unsupported = 0, flow_jumps = 0,
             flow_pauses = 0, flow_external = 0, flow_refusals = 0, flow_loops = 0, span_evictions = 0,
             fb_span_missing = 0;
};

// What the engine reads and drives outside itself: the pause gate, the
// bridge, the main task, the injected input, guest memory and the clocks.
// The default is the running system; tests put fakes in its place.
class DiagnosticServices {
public:
    virtual ~DiagnosticServices() = default;
    virtual void request_pause();
    virtual void resume();
    virtual bool is_paused();
    virtual void tasks(M2DiagnosticTask* out);  // M2_DIAGNOSTIC_SLOTS records
    virtual void pump_bridge(GuestCltBridge* bridge);
    virtual DiagnosticBridgeCounters bridge_counters(GuestCltBridge* bridge);
    virtual std::string bridge_snapshot(GuestCltBridge* bridge);
    // 0 with the main task's state and status; -1 without a main task.
    virtual int32_t main_query(int32_t* state, int32_t* status);
    virtual uint64_t input_submit(uint32_t buttons, uint8_t x, uint8_t y, uint32_t tap);
    virtual void input_cancel();
    virtual DiagnosticInputState input_query();
    // The 256 MB guest memory, or null.
    virtual const uint8_t* memory();
    virtual uint64_t completed_frames();
    virtual uint64_t guest_frame();
    virtual uint64_t audio_frames();
    virtual uint64_t now_ns();
    virtual void sleep_ns(uint64_t ns);
};

class DiagnosticControl {
public:
    struct Cached {
        std::string id, request, reply;
    };
    using Capture = std::function<bool(const std::filesystem::path&)>;

    DiagnosticControl();
    explicit DiagnosticControl(std::unique_ptr<DiagnosticServices> services);
    ~DiagnosticControl();
    DiagnosticControl(const DiagnosticControl&) = delete;
    DiagnosticControl& operator=(const DiagnosticControl&) = delete;

    // Opens the control socket at socket_path and switches the pause gate on
    // (before the guest boots). False with the reason in error.
    bool open(const std::string& socket_path, GuestCltBridge* bridge, AudioShim* audio, Capture capture,
              std::string& error);
    // Opens without a transport (the engine alone, for a caller that hands
    // it commands itself); the gate is left as it is.
    void open_engine(GuestCltBridge* bridge, Capture capture, const std::filesystem::path& output_folder);
    bool is_open() const { return server_fd >= 0 || engine_open_; }

    // Top of every frame-loop pass: true when a host frame is to run.
    bool poll();
    // Holds the guest at its safe points (5 s at most).
    bool suspend();
    // End of every host frame run while open.
    void after_tick();

    // Hands one request line to the engine (what the socket does for each
    // line it reads): a line answered from the cache, a malformed one, or a
    // command run through execute. While a run is active the line waits.
    void submit_line(int fd, const std::string& line);

    // The command engine.
    void execute();
    void finish(const std::string& error, const std::string& result);
    std::string response(const std::string& id, const std::string& error, const std::string& result) const;
    std::string state() const;
    uint64_t value(const std::string& name) const;
    const char* present_wait_name() const;
    void send_response(int fd, const std::string& reply);
    void accept_command(int fd);

    // Runs the stored command as the intake does: a raised error becomes
    // the reply's error code with result {}.
    void run_current();

    // Members, in the order of their meaning.
    int server_fd = -1;
    int client_fd = -1;
    std::string socket_path;
    GuestCltBridge* bridge = nullptr;
    AudioShim* audio = nullptr;
    Capture capture;
    std::string command_id;
    std::string request_text;
    std::string command_name;
    std::vector<std::string> arguments;
    std::deque<Cached> cached;
    bool command_active = false;
    bool quit_requested = false;
    bool pause_failed = false;
    uint32_t present_wait = 0;
    uint64_t platform_ticks = 0;
    uint64_t ticks_advanced = 0;
    uint64_t input_sequence = 0;
    uint64_t tick_budget = 0;
    uint64_t wait_target = 0;
    std::string wait_field;
    std::string wait_comparison;
    int64_t deadline = 0;

    // Replies sent, for callers without a socket (tests): every reply line
    // in order when no descriptor takes it.
    std::vector<std::string> unsent;

private:
    void start_run(uint64_t ticks, uint64_t milliseconds);
    bool wait_holds() const;
    std::filesystem::path output_path(const std::string& name) const;
    void service_socket(bool idle);
    void queue_line(int fd, const std::string& line);
    static constexpr size_t kMaxQueuedLines = 64;

    std::unique_ptr<DiagnosticServices> services_;
    std::unique_ptr<ControlSocket> socket_;
    std::filesystem::path output_folder_;
    bool engine_open_ = false;
    struct Pending {
        int fd;
        std::string line;
    };
    std::deque<Pending> pending_;
};

// Parses a numeric argument of the command protocol (automatic base) with
// its maximum; raises the protocol's error code on a bad one.
uint64_t diagnostic_number(const std::string& text, uint64_t maximum);

// The error a command raises: its text is one of the protocol's codes.
struct DiagnosticError {
    std::string code;
};

}  // namespace tessel
