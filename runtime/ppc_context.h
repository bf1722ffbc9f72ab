// The guest register context that every translated function works on.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the guest memory image: 256 MB, big-endian, allocated zero-filled.
constexpr uint32_t RECOMP_GUEST_MEM = 0x10000000u;
// Guest accesses ending at or below this address are ordinary RAM; above it
// and up to RECOMP_GUEST_MEM is the logged "host-expanded" window.
constexpr uint32_t M2_RAM_LIMIT = 0x8000000u;

struct PPCContext {
    uint32_t r[32];   // r1 stack pointer, r3..r10 arguments, r3 result
    float f[32];      // floating-point registers, kept in single precision
    uint32_t cr;      // condition register, cr0 in bits 31..28
    uint32_t lr;      // link register (offset into the image's text)
    uint32_t ctr;     // count register: target of indirect branches
    uint32_t xer;     // SO bit 31, OV bit 30, CA bit 29
    uint8_t* mem;     // host base of guest memory (shared by every context)
    uint32_t pc;      // offset of the current instruction in the image's text
};
static_assert(sizeof(PPCContext) == 288, "PPCContext is 288 bytes");
static_assert(offsetof(PPCContext, mem) == 272);
