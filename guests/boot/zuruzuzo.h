// The boot program ZuruzuZo's translated code: it opens the graphics folio,
// checks the triangle-engine device, starts the game as a task that reports
// its end to a port, and acts on the game's exit status. Its functions are
// FN_zuruzuzo_<name>__<offset>; each topic file adds its rows to the boot
// program's dispatch table (module slot 2), and register_compiled_guests
// registers them with the image descriptor.
#pragma once

#include "runtime/translated.h"

namespace tessel::boot {

// Where the boot program's sections lie in guest memory.
constexpr uint32_t kTextBase = 0x2e0000u;
constexpr uint32_t kTextSize = 0x6b8u;
constexpr uint32_t kDataBase = 0x2e06c0u;
constexpr uint32_t kDataSize = 8u;
constexpr uint32_t kBssBase = 0x2e06d0u;
constexpr uint32_t kBssSize = 0u;

// The guest address at text offset off.
constexpr uint32_t at(uint32_t off) { return kTextBase + off; }

// Strings of the image (texts from the user's disc).
constexpr uint32_t kPortName = at(0x14c);
constexpr uint32_t kPortFailMessage = at(0x154);
constexpr uint32_t kGameDirectory = at(0x17a);
constexpr uint32_t kGameModule = at(0x182);
constexpr uint32_t kShooterDirectory = at(0x187);
constexpr uint32_t kShooterModule = at(0x194);
constexpr uint32_t kShooterMessage = at(0x19e);
constexpr uint32_t kGraphicsFolioName = at(0x304);
constexpr uint32_t kTeQueryName = at(0x3f0);

// Data words: the triangle-engine device-stack item and the number of open
// triangle-engine IO requests.
constexpr uint32_t kTeDeviceStack = 0x2e06c0u;
constexpr uint32_t kTeOpenCount = 0x2e06c4u;

// The functions, by guest address.
constexpr uint32_t kMain = at(0x000);
constexpr uint32_t kCreateTeIoReq = at(0x1c0);
constexpr uint32_t kDeleteTeIoReq = at(0x278);
constexpr uint32_t kOpenGraphicsFolio = at(0x2d8);
constexpr uint32_t kOpenTeDevice = at(0x310);
constexpr uint32_t kCreateDeviceStackListVa = at(0x3f8);
constexpr uint32_t kStart = at(0x6b4);

// OpenTEDevice's answer when no device stack knows the eight commands.
constexpr uint32_t kNoTeDevice = 0xD57B9010u;

// A call of the boot program's function at target from the branch at text
// offset site.
inline void call(PPCContext* ctx, uint32_t target, uint32_t site) {
    guest_call_in(kModuleBoot, ctx, target, site);
}

// The image descriptor of ZuruzuZo.m2, with the size and digest this build
// was configured with (cmake/boot_image.cmake).
const GuestImageDescriptor& image_descriptor();

}  // namespace tessel::boot

// A dispatch row of the boot program, its address taken from the function's name.
#define BOOT_ROW(fn) TRANSLATED_ROW(::tessel::boot::kTextBase, fn)
