// The kernel folio's handler table: 99 slots in a fixed order. Each slot is
// a function taking as many u32 words as the slot's kernel ordinal passes
// (its argument registers, r3 first; the sprintf slot nine, the last 0) and
// returning a u32 for r3, or a float for f1 in the two integer-to-float
// slots; where the dispatch leaves r3 alone the result is 0 and unused. The
// kernel dispatch of the selector path casts each slot to exactly that
// type, and the slot calls its handler through the handler's own type. The
// boot path registers every slot but 73 under its kernel ordinal.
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
// The handler function a slot calls (for checking the table's wiring).
const void* m2_guest_kernel_handler_function(uint32_t slot);
// The words a slot's thunk takes, the float slots' one included (0 for a
// slot out of range).
uint32_t m2_guest_kernel_handler_words(uint32_t slot);
}
