// Small records the command-list bridge shares with the interpreter.
#pragma once

#include <cstdint>

namespace tessel {

// One registered framebuffer span: where a bitmap item's pixels lie in guest
// memory.
struct CltFbSpan {
    uint32_t item = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

// Byte sizes of the guest's 576 x 432 frame buffers.
constexpr uint32_t kFb16Bytes = 0x79800;      // 16-bit pixels
constexpr uint32_t kFb16HalfBytes = 0x3CC00;  // 16-bit, 576 x 216
constexpr uint32_t kFb32Bytes = 0xF3000;      // 32-bit pixels
constexpr int kFbWidth = 576;
constexpr int kFbHeight = 432;

}  // namespace tessel
