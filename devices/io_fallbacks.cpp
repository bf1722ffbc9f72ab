// Link-time defaults for the device models and traces the IO request layer
// routes to (triangle engine, MPEG video, open files of the filesystem,
// device-layer diagnostics). Each is weak; the owning model's definition
// replaces it. Without a model its commands are refused the way the
// command contract refuses a device that is not modelled: the request is
// started and at once failed with 0xD57B9010.
#include <cstdint>

#include "devices/device_contract.h"
#include "devices/io_requests.h"

#define TESSEL_WEAK extern "C" __attribute__((weak))

namespace {

int32_t refuse(Item io, uint32_t info, uint32_t command) {
    const int32_t armed = gk_start_and_fail_io(io, info, command, M2_DEV_ERR_UNMODELLED);
    return armed != 0 ? armed : M2_DEV_ERR_UNMODELLED;
}

}  // namespace

// Triangle engine: no control command is handled; state commands and lists
// are refused.
TESSEL_WEAK int32_t m2_te_control_command_result(uint32_t, uint32_t, uint32_t, int32_t* handled) {
    if (handled) *handled = 0;
    return 0;
}
TESSEL_WEAK int32_t gk_te_state_command(Item io, uint32_t info, uint32_t command) { return refuse(io, info, command); }
TESSEL_WEAK int32_t gk_te_execute_list(Item io, uint32_t info, uint32_t, uint32_t, uint32_t) {
    return refuse(io, info, M2_TE_CMD_EXECUTELIST);
}

// MPEG video: every command that reaches the device is refused.
TESSEL_WEAK int32_t gk_mpeg_get_buffer_info(Item io, uint32_t info, int32_t) {
    return refuse(io, info, M2_MPEGVIDEOCMD_GETBUFFERINFO);
}
TESSEL_WEAK int32_t gk_mpeg_alloc_buffers(Item io, uint32_t info, int32_t) {
    return refuse(io, info, M2_MPEGVIDEOCMD_ALLOCBUFFERS);
}
TESSEL_WEAK int32_t gk_mpeg_set_buffer(Item io, uint32_t info, uint32_t command) { return refuse(io, info, command); }
TESSEL_WEAK int32_t gk_mpeg_sendio(Item io, uint32_t info, uint32_t command, int32_t* finished) {
    if (finished) *finished = 1;
    return refuse(io, info, command);
}
TESSEL_WEAK int32_t gk_mpeg_abort_io(Item, int32_t* handled) {
    if (handled) *handled = 0;
    return 0;
}
TESSEL_WEAK int32_t gk_mpeg_still_state(uint32_t* fill) {
    if (fill) *fill = 0;
    return 0;
}

// Filesystem: no open files.

// Device-layer diagnostics: silent.
TESSEL_WEAK void gk_trace_device_command(uint32_t, uint32_t, uint32_t, int32_t) {}
TESSEL_WEAK void gk_trace_device_form(uint32_t, const char*, uint32_t, int32_t) {}
TESSEL_WEAK void gk_trace_create_ioreq(uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void gk_trace_doio(uint32_t, Item, uint32_t, uint32_t) {}
TESSEL_WEAK void gk_trace_open_device_stack(uint32_t, uint32_t) {}
TESSEL_WEAK void gk_trace_create_device_stack_list(uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void gk_trace_simwait(uint32_t, Item, uint32_t, int32_t, int32_t) {}
