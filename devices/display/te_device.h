// The triangle-engine device inside SendIO: class-0xD commands that name the
// view, frame buffer and Z buffer, send command lists to the command-list
// bridge, and ask for a frame buffer to be displayed (paced against the host's
// presentation when frame pacing is on).
//
// The device state lives in g_gk.graphics: view_item (current view),
// bitmap_d0006 (frame buffer), bitmap_d0005 (Z buffer), bitmap_d0005_word
// (Z fill word) and surface_words (frame-buffer clear words).
#pragma once

#include <cstdint>

#include "kernel/os/gk_state.h"

namespace tessel::te {

constexpr uint32_t kCmdExecuteList = 0xD0003;
constexpr uint32_t kCmdSetView = 0xD0004;
constexpr uint32_t kCmdSetZBuffer = 0xD0005;
constexpr uint32_t kCmdSetFrameBuffer = 0xD0006;
constexpr uint32_t kCmdDisplayFrameBuffer = 0xD0007;
constexpr uint32_t kCmdStep = 0xD0008;
constexpr uint32_t kCmdSpeedControl = 0xD0009;
constexpr uint32_t kCmdSetVblAbortCount = 0xD000A;
constexpr uint32_t kCmdGetIdleTime = 0xD0100;

constexpr uint32_t kErrBadItem = 0xD1C53001u;
constexpr uint32_t kErrNegativeCount = 0xD1C5300Du;
constexpr uint32_t kErrNoList = 0xD1C53103u;
constexpr uint32_t kErrOptions = 0xD1C53104u;
constexpr uint32_t kErrBitmap = 0xD1C53105u;
constexpr uint32_t kErrNoFrameBuffer = 0xD1C53106u;
constexpr uint32_t kErrStep = 0xD1C53107u;
constexpr uint32_t kErrNoView = 0xD1C53108u;
constexpr uint32_t kErrUnsupported = 0xD1C53110u;
constexpr uint32_t kErrIdleTime = 0xD57B900Cu;

// Guest word holding the guest frame counter.
constexpr uint32_t kFrameWord = 0x3F0000;

}  // namespace tessel::te

extern "C" {

// The control-result table asked for every SendIO: *handled = 1 for the
// control commands (result as the guest sees it), else 0 and result 0.
uint32_t m2_te_control_command_result(uint32_t command, uint32_t options, uint32_t offset, int32_t* handled);
// 0xD1C53103 for list address 0, 0xD1C53104 for options of 32 or more, else 0.
uint32_t m2_te_execute_list_reject(uint32_t list, uint32_t options);
// 0xD1C53001 when not a live item of the right type, 0xD1C53105 when not
// usable, else 0.
uint32_t m2_te_bitmap_argument_error(int32_t live_right_type, int32_t usable);

// TE_CMD_EXECUTELIST inside SendIO: the list check (its code is returned and
// the request must not be started) and the submission to the bridge. 0 means
// the request goes on to SendIO's common tail.
uint32_t gk_te_execute_list(Item io, uint32_t info, uint32_t options, uint32_t send, uint32_t send_len);
// TE state commands 0xD0004 to 0xD0007 inside SendIO (IoInfo at most
// 0x0FFFFFE8). A non-zero result is returned to the guest without starting
// the request; 0 goes on to the common tail.
uint32_t gk_te_state_command(Item io, uint32_t info, uint32_t command, uint32_t options, uint32_t offset,
                             uint32_t send, uint32_t send_len);

}  // extern "C"
