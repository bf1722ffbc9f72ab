// Device-layer diagnostic switches and the shared line printers.
#include "devices/io/device_diag.h"

#include <cstdio>
#include <cstdlib>

#include "base/env_switch.h"

namespace tessel::devdiag {
namespace {

// Prints the device layer's trace lines to standard error, gated by switches taken from the
// environment and capped by a counter per kind of line. A printer asks switches() whether its
// trace is on, and a capped one then spends a unit of its budget through take(); the list census
// keeps its own counter instead. The cached switches, the counters and the census state are plain
// globals without a lock. reload() resets all of them together, so budgets and census start afresh
// with the new settings.
Switches read_switches() {
    Switches s;
    s.device_cmd_trace = env::yes("M2_DEVICE_CMD_TRACE");
    s.gfx_io_trace = env::flag("M2_GFX_IO_TRACE");
    s.device_cmd_max = static_cast<uint32_t>(env::budget("M2_DEVICE_CMD_TRACE_MAX", 4096, 256));
    s.gfx_io_max = static_cast<uint32_t>(env::budget("M2_GFX_IO_TRACE_MAX", 512, 128));
    // An empty value counts as unset and leaves the default 0. Base 0 lets the prefix pick the
    // radix, so both 256 and 0x100 give 256.
    if (const char* v = std::getenv("M2_GFX_IO_TRACE_FROM"); v && *v)
        s.gfx_io_from = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    s.te_census = env::flag("M2_TECENSIS");
    s.te_submit_count = env::is_set("M2_TE_SUBMIT_COUNT");
    s.te_submit_trace = env::is_set("M2_TE_SUBMIT_TRACE");
    // Unlike the graphics start value, this one is decimal only: 0x100 would parse as 0, because
    // strtoul stops at the x.
    if (const char* v = std::getenv("M2_TE_SUBMIT_TRACE_FROM"); v && *v)
        s.te_submit_from = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    s.mpeg_trace = env::yes("M2_MPEG_TRACE");
    s.state2_input = env::yes("M2_STATE2_INPUT_PROV");
    s.carsim_mpio = env::yes("M2_CARSIM_MPIO_DIAG");
    s.carsim_signal = env::yes("M2_CARSIM_SIGNAL_DIAG");
    s.simwait = env::is_set("M2_SIMWAIT_DIAG");
    return s;
}

Switches g_switches;
bool g_read = false;
// Indexed by the Line value, so kCount must stay the last enumerator; it is the array size and no
// valid index.
uint32_t g_counts[static_cast<uint32_t>(Line::kCount)] = {};

// Census state: armed by the first large list.
bool g_census_armed = false;
uint32_t g_census_n = 0;

}  // namespace

// Returns a reference to the cache itself, so a reference held across reload() shows the new
// values.
const Switches& switches() {
    if (!g_read) {
        g_switches = read_switches();
        g_read = true;
    }
    return g_switches;
}

void reload() {
    g_switches = read_switches();
    // Marks the cache as filled, otherwise a first switches() call after this would read the
    // environment a second time.
    g_read = true;
    for (uint32_t& c : g_counts) c = 0;
    g_census_armed = false;
    g_census_n = 0;
}

// The counter stops at the cap, so it cannot wrap round and let lines through again. With a cap of
// 24, calls 1 to 24 return true and call 25 returns false; a cap of 0 refuses at once.
bool take(Line line, uint32_t cap) {
    uint32_t& c = g_counts[static_cast<uint32_t>(line)];
    if (c >= cap) return false;
    ++c;
    return true;
}

// Read directly after a successful take(), this is the 1-based number of the line about to be
// printed.
uint32_t used(Line line) { return g_counts[static_cast<uint32_t>(line)]; }

}  // namespace tessel::devdiag

using namespace tessel::devdiag;

extern "C" {

// The graphics IO switch also turns on the refusal and form lines, so either variable is enough.
int m2_device_cmd_trace_enabled(void) { return switches().device_cmd_trace || switches().gfx_io_trace; }
int m2_gfx_io_trace_enabled(void) { return switches().gfx_io_trace; }
int m2_mpeg_trace_enabled(void) { return switches().mpeg_trace; }

void m2_device_diag_refusal(uint32_t command, const char* name, uint32_t pc, int32_t known, uint32_t code) {
    // The switch is tested before take(), so calls made while the trace is off use up none of the
    // budget. The printed class is the upper half of the command: 0x40003 gives 0x4.
    if (!m2_device_cmd_trace_enabled() || !take(Line::kRefusal, switches().device_cmd_max)) return;
    std::fprintf(stderr, "[device-command] cmd=%#x name=%s class=%#x pc=%#x disposition=%s -> %#x\n", command,
                 name ? name : "", command >> 16, pc, known ? "unmodelled" : "undocumented", code);
}

void m2_device_diag_form(uint32_t command, const char* name, const char* form, uint32_t pc, uint32_t result,
                         int32_t source) {
    if (!m2_device_cmd_trace_enabled()) return;
    // The two sources share one cap value but count apart, so a flood of one kind cannot silence
    // the other.
    if (!take(source ? Line::kFormMpeg : Line::kForm, switches().device_cmd_max)) return;
    std::fprintf(stderr, "[device-form] cmd=%#x name=%s form=%s pc=%#x -> %#x\n", command, name ? name : "",
                 form ? form : "", pc, result);
}

void m2_device_diag_te_control(uint32_t command, uint32_t options, uint32_t offset, int32_t result) {
    if (!switches().gfx_io_trace || !take(Line::kTeControl, 32)) return;
    std::fprintf(stderr, "[te-command] cmd=%#x options=%#x offset=%#x -> %d\n", command, options, offset, result);
}

// Has no cap: it prints on each call while the graphics switch is on.
void m2_device_diag_te_list_reject(uint32_t command, uint32_t buffer, uint32_t options, uint32_t code) {
    if (!switches().gfx_io_trace) return;
    std::fprintf(stderr, "[te-command] cmd=%#x buf=%#x options=%#x -> %#x\n", command, buffer, options, code);
}

void m2_device_diag_te_census(uint32_t command, uint32_t length, uint32_t buffer, uint32_t pc, const uint8_t* mem) {
    if (!switches().te_census) return;
    if (!g_census_armed) {
        // Until an execute-list command of at least 15000 bytes arrives, nothing is counted. That
        // list arms the census and then falls through, so it is also reported as n=1.
        if (command != 0xD0003 || length < 15000) return;
        g_census_armed = true;
        std::fprintf(stderr, "[te-census] ARMED cmd=%#x len=%u buf=%#x\n", command, length, buffer);
    }
    if (g_census_n >= 600) return;
    // Counts requests, not printed lines: the zero-length lists skipped below use up the 600 as
    // well.
    const uint32_t n = ++g_census_n;
    if (command == 0xD0003 && length == 0) {
        // Zero-length lists are sampled, printing when the running number is a multiple of 16,
        // such as 16, 32 or 48.
        if (n % 16 != 0) return;
        uint32_t w[4] = {0, 0, 0, 0};
        // The highest start accepted is 0x0FFFFFF0, whose 16 bytes end exactly at the memory
        // limit. For a buffer outside that range the four words print as zero.
        if (mem && buffer != 0 && buffer <= 0x10000000u - 16) {
            for (int i = 0; i < 4; ++i) {
                const uint8_t* p = mem + buffer + 4 * i;
                // Assembles a big-endian word byte by byte, which needs no alignment: 12 34 56 78
                // becomes 0x12345678.
                w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            }
        }
        std::fprintf(stderr, "[te-census] n=%u cmd=%#x len=0 buf=%#x pc=%#x w[0..3]=%08x %08x %08x %08x\n", n, command,
                     buffer, pc, w[0], w[1], w[2], w[3]);
        return;
    }
    std::fprintf(stderr, "[te-census] n=%u cmd=%#x len=%u buf=%#x pc=%#x\n", n, command, length, buffer, pc);
}

void m2_device_diag_sendio_mpeg(uint32_t pc, uint32_t io, uint32_t device, uint32_t command, uint32_t send,
                                uint32_t send_len, uint32_t recv, uint32_t recv_len, uint32_t options,
                                uint32_t options_flags, uint32_t chan) {
    const Switches& s = switches();
    const bool read_cmd = command == 1;
    // Plain reads show up only under the MPEG trace; the state-2 switch alone does not report
    // them.
    if (read_cmd && !s.mpeg_trace) return;
    uint32_t cap = 0;
    if (s.mpeg_trace)
        cap = 512;
    else if (s.state2_input)
        cap = 24;
    // Both switches draw on one counter, and the MPEG cap of 512 wins when both are on. With
    // neither on the cap is 0 and no unit is taken.
    if (cap == 0 || !take(Line::kSendioMpeg, cap)) return;
    std::fprintf(stderr,
                 "[gk-sendio-mpeg] n=%u pc=%#x io=%#x dev=%#x cmd=%#x send=(%#x,%u) recv=(%#x,%u) opts=%#x flags=%#x "
                 "chan=%#x\n",
                 used(Line::kSendioMpeg), pc, io, device, command, send, send_len, recv, recv_len, options,
                 options_flags, chan);
}

void m2_device_diag_mpeg_still_gate(uint32_t item, uint32_t content_type, uint32_t buffer, uint64_t stream,
                                    uint32_t magic) {
    if (!switches().state2_input) return;
    std::fprintf(stderr, "[gk-mpeg-decode] gate: item=%#x ctype=%#x buf=%#x stream=%zu magic=%#x\n", item, content_type,
                 buffer, static_cast<size_t>(stream), magic);
}

void m2_device_diag_doio(uint32_t pc, uint32_t io, uint32_t device, uint32_t command) {
    // One call can print both lines, since they have separate switches and counters. The n= value
    // is read after take() and so starts at 1.
    const Switches& s = switches();
    if (s.mpeg_trace && take(Line::kMpegDoio, 128))
        std::fprintf(stderr, "[mpeg-doio] n=%u pc=%#x io=%#x dev=%#x cmd=%#x\n", used(Line::kMpegDoio), pc, io, device,
                     command);
    // The first 24 DoIOs of the process are looked at whether or not they print.
    if (take(Line::kGkDoio, 24) && s.state2_input && command > 0x6FFFF)
        std::fprintf(stderr, "[gk-doio] pc=%#x io=%#x dev=%#x cmd=%#x\n", pc, io, device, command);
}

void m2_device_diag_create_ioreq(uint32_t pc, uint32_t device, uint32_t reply_port, uint32_t handle) {
    if (!switches().mpeg_trace && !switches().state2_input) return;
    std::fprintf(stderr, "[gk_CreateIOReq] pc=%#x device=%#x reply_port=%#x -> handle=%#x\n", pc, device, reply_port,
                 handle);
}

void m2_device_diag_open_device_stack(uint32_t pc, uint32_t stack) {
    if (!switches().state2_input) return;
    std::fprintf(stderr, "[gk_OpenDeviceStack] pc=%#x ds_ea=%#x\n", pc, stack);
}

void m2_device_diag_create_device_stack_list(uint32_t pc, uint32_t out, uint32_t list, uint32_t node) {
    if (!switches().state2_input) return;
    std::fprintf(stderr, "[gk_CreateDeviceStackList] pc=%#x listOut_ea=%#x -> list_ea=%#x node_ea=%#x\n", pc, out,
                 list, node);
}

void m2_device_diag_simwait(uint32_t pc, uint32_t io, uint32_t device, int32_t pre_state, int32_t pre_status) {
    if (!switches().simwait || !take(Line::kSimwait, 64)) return;
    std::fprintf(stderr, "[simwait] n=%u pc=%#x io=%#x dev=%#x pre_state=%d pre_status=%d\n", used(Line::kSimwait), pc,
                 io, device, pre_state, pre_status);
}

}  // extern "C"
