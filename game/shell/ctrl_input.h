// The game's control input record (CtrlInput, 44 bytes of guest memory,
// big-endian) and the two button-map translators, which the host's
// control-mode hook calls directly on a copy of a task's context: both are
// leaf functions that write only r3 and read only their map.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "runtime/ppc_context.h"

namespace tessel::game::ctrl {

constexpr uint32_t kSize = 44;
constexpr uint32_t kCurrent = 0;      // u32 raw button word of this frame
constexpr uint32_t kReleased = 4;     // u32 set before, clear now
constexpr uint32_t kPressed = 8;      // u32 clear before, set now
constexpr uint32_t kLast = 12;        // u32 this frame's current word, for the next edges
constexpr uint32_t kBeforeLast = 16;  // u32 the previous frame's last word
constexpr uint32_t kActions = 20;     // u32 translations of +0, +4, +8 at +20, +24, +28
constexpr uint32_t kPadMap = 32;      // u32 PadMap address (15 words; word 14 the analog layout)
constexpr uint32_t kStickMap = 36;    // u32 StickMap address (12 words)
constexpr uint32_t kPadAnalog = 40;   // u8 the pad reports analog values
constexpr uint32_t kDevice = 41;      // u8 device class the record was filled from
constexpr uint32_t kAnalogX = 42;     // u8 0..255
constexpr uint32_t kAnalogY = 43;     // u8 0..255

// Bits of the translated action words (+20, +24, +28).
constexpr uint32_t kUp = 0x1, kDown = 0x2, kLeft = 0x4, kRight = 0x8, kConfirm = 0x10, kBack = 0x20, kExtra = 0x40,
                   kScreenshot = 0x1000;
constexpr uint32_t kDirections = kUp | kDown | kLeft | kRight;

constexpr uint8_t kDevicePad = 0;
constexpr uint8_t kDeviceStick = 7;

// PadMap word 14 (+56): the pad's analog layout.
constexpr uint32_t kPadMapLayout = 56;

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kCtrlTranslateInput = kTextBase + 0x0fc64u;

}  // namespace tessel::game::ctrl

// The event broker's control-port area (guest memory the broker rewrites
// every frame; the game reads it only under the semaphore in its word +0).
namespace tessel::game::cport {

constexpr uint32_t kSemaphore = 0;   // u32 semaphore item guarding the area
constexpr uint32_t kPadPresent = 4;  // u32 nonzero when control-pad data is present
constexpr uint32_t kPadBlock = 12;   // u32 pad block; its 12-byte PadData at block +12
constexpr uint32_t kStickPresent = 88;  // u32 nonzero when analog-stick data is present
constexpr uint32_t kStickBlock = 96;    // u32 stick block; its 16-byte StickData at block +16
constexpr uint32_t kPadDataOffset = 12;
constexpr uint32_t kStickDataOffset = 16;
constexpr uint32_t kPadDataSize = 12;
constexpr uint32_t kStickDataSize = 16;

}  // namespace tessel::game::cport

extern "C" {
// Cpad_TranslateInput(r3 raw pad word, r4 PadMap): r3 = the action word.
uint64_t FN_Cpad_TranslateInput__0fe8c(PPCContext* ctx);
// Joy_TranslateInput(r3 raw stick word, r4 StickMap): r3 = the action word.
uint64_t FN_Joy_TranslateInput__1e438(PPCContext* ctx);
}
