// Device-layer diagnostics: environment switches read once and cached, and
// the capped standard-error lines of the IO request layer and the devices.
// Counters are plain statics touched by the guest thread that prints.
#pragma once

#include <cstdint>

namespace tessel::devdiag {

struct Switches {
    bool device_cmd_trace = false;   // M2_DEVICE_CMD_TRACE
    bool gfx_io_trace = false;       // M2_GFX_IO_TRACE
    uint32_t device_cmd_max = 256;   // M2_DEVICE_CMD_TRACE_MAX
    uint32_t gfx_io_max = 128;       // M2_GFX_IO_TRACE_MAX
    uint32_t gfx_io_from = 0;        // M2_GFX_IO_TRACE_FROM
    bool te_census = false;          // M2_TECENSIS
    bool te_submit_count = false;    // M2_TE_SUBMIT_COUNT
    bool te_submit_trace = false;    // M2_TE_SUBMIT_TRACE
    uint32_t te_submit_from = 0;     // M2_TE_SUBMIT_TRACE_FROM
    bool mpeg_trace = false;         // M2_MPEG_TRACE
    bool state2_input = false;       // M2_STATE2_INPUT_PROV
    bool carsim_mpio = false;        // M2_CARSIM_MPIO_DIAG
    bool carsim_signal = false;      // M2_CARSIM_SIGNAL_DIAG
    bool simwait = false;            // M2_SIMWAIT_DIAG
};

// The cached switches (read from the environment on first use).
const Switches& switches();
// Reads the environment again and restarts every line counter; for a host
// that changes its environment (and for tests).
void reload();

// Line counters. take() counts one use and is true while the count stays
// within the cap.
enum class Line : uint32_t {
    kRefusal,
    kForm,
    kFormMpeg,
    kGfxIo,
    kGfxView,
    kTeControl,
    kTeCensus,
    kTeSubmit,
    kTeRawSubmit,
    kTeHdr,
    kGkInputTe,
    kSendioMpeg,
    kMpegDoio,
    kGkDoio,
    kSimwait,
    kCount
};
bool take(Line line, uint32_t cap);
uint32_t used(Line line);

}  // namespace tessel::devdiag

extern "C" {

// True when the refusal and device-form lines are on.
int m2_device_cmd_trace_enabled(void);
int m2_gfx_io_trace_enabled(void);
int m2_mpeg_trace_enabled(void);

// "[device-command] ..." for a refused command; disposition 1 "unmodelled"
// (known), else "undocumented".
void m2_device_diag_refusal(uint32_t command, const char* name, uint32_t pc, int32_t known, uint32_t code);
// "[device-form] ..."; source 0 the argument forms, 1 the MPEG buffer
// commands (separate counters).
void m2_device_diag_form(uint32_t command, const char* name, const char* form, uint32_t pc, uint32_t result,
                         int32_t source);
// "[te-command] cmd=.. options=.. offset=.. -> %d" for a handled control
// command (32 lines).
void m2_device_diag_te_control(uint32_t command, uint32_t options, uint32_t offset, int32_t result);
// "[te-command] cmd=.. buf=.. options=.. -> %#x" for a rejected list.
void m2_device_diag_te_list_reject(uint32_t command, uint32_t buffer, uint32_t options, uint32_t code);
// "[te-census] ..." at the census point of SendIO.
void m2_device_diag_te_census(uint32_t command, uint32_t length, uint32_t buffer, uint32_t pc, const uint8_t* mem);
// "[gk-sendio-mpeg] ..." (512 lines with M2_MPEG_TRACE, else 24 with the
// state-2 input diagnostic).
void m2_device_diag_sendio_mpeg(uint32_t pc, uint32_t io, uint32_t device, uint32_t command, uint32_t send,
                                uint32_t send_len, uint32_t recv, uint32_t recv_len, uint32_t options,
                                uint32_t options_flags, uint32_t chan);

// "[gk-mpeg-decode] gate: ..." when a still picture reaches its decode point
// (state-2 input switch): destination, its content type and buffer, the
// bitstream length and its first four bytes.
void m2_device_diag_mpeg_still_gate(uint32_t item, uint32_t content_type, uint32_t buffer, uint64_t stream,
                                    uint32_t magic);

// "[mpeg-doio] ..." (128 lines with M2_MPEG_TRACE) and "[gk-doio] ..." (among
// the first 24 DoIOs, commands above 0x6FFFF, with the state-2 input switch).
void m2_device_diag_doio(uint32_t pc, uint32_t io, uint32_t device, uint32_t command);
// "[gk_CreateIOReq] pc=.. device=.. reply_port=.. -> handle=.." (M2_MPEG_TRACE
// or the state-2 input switch).
void m2_device_diag_create_ioreq(uint32_t pc, uint32_t device, uint32_t reply_port, uint32_t handle);
// "[gk_OpenDeviceStack] ..." and "[gk_CreateDeviceStackList] ..." (state-2
// input switch).
void m2_device_diag_open_device_stack(uint32_t pc, uint32_t stack);
void m2_device_diag_create_device_stack_list(uint32_t pc, uint32_t out, uint32_t list, uint32_t node);
// "[simwait] ..." (M2_SIMWAIT_DIAG, 64 lines): state and result before a wait,
// -99 when the query failed.
void m2_device_diag_simwait(uint32_t pc, uint32_t io, uint32_t device, int32_t pre_state, int32_t pre_status);

}  // extern "C"
