// The kernel folio's handler table: 99 host functions in a fixed slot order.
// Each handler takes the guest's argument registers (r3 first) as u32 values
// and returns a u32 for r3 (a float for f1 in the two integer-to-float
// slots; nothing where the kernel dispatch leaves r3 alone). The kernel
// dispatch of the selector path knows each slot's registers and result and
// casts the slot to that signature before calling it; the boot path
// registers every slot but 73 under its kernel ordinal.
#pragma once

#include <cstdint>

constexpr uint32_t GK_KERNEL_HANDLER_SLOTS = 99;

// A handler of any signature, stored untyped.
using KernelHandler = void (*)(void);

struct KernelHandlerTable {
    KernelHandler slots[GK_KERNEL_HANDLER_SLOTS];
};

// Slots with a fixed meaning outside the table's plain order.
constexpr uint32_t GK_SLOT_EXIT = 5;
constexpr uint32_t GK_SLOT_CREATE_TASK_VA = 15;
constexpr uint32_t GK_SLOT_CREATE_TASK = 16;
constexpr uint32_t GK_SLOT_OPEN_MODULE = 17;
constexpr uint32_t GK_SLOT_CLOSE_MODULE = 18;
constexpr uint32_t GK_SLOT_GET_MSG = 27;
constexpr uint32_t GK_SLOT_GET_THIS_MSG = 31;
constexpr uint32_t GK_SLOT_CHECK_ITEM = 73;  // no ordinal reaches it

extern "C" {
// Builds the table on the first call (the boot thread, before any guest
// task exists); later calls return the same table.
const KernelHandlerTable* m2_guest_kernel_handlers(void);
// The handler of a slot, null for an empty slot or one out of range.
KernelHandler m2_guest_kernel_handler(uint32_t slot);
}
