// Shared pieces of the font folio's units: the kernel handlers it calls and
// float access to guest memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/os/gk_handler_table.h"
#include "runtime/ppc_context.h"

namespace tessel {

using FontAllocMemFn = uint32_t (*)(uint32_t size, uint32_t flags);
// Every slot of the table returns a word (FreeMem's carries nothing).
using FontFreeMemFn = uint32_t (*)(uint32_t address, uint32_t size);
using FontCreateItemFn = uint32_t (*)(uint32_t content_type, uint32_t tags);
using FontLookupItemFn = uint32_t (*)(uint32_t item);

// Kernel handler table slots the folio uses.
constexpr uint32_t kFontSlotAllocMem = 1;
constexpr uint32_t kFontSlotFreeMem = 4;
constexpr uint32_t kFontSlotCreateItem = 11;
constexpr uint32_t kFontSlotLookupItem = 13;

// The handler in a slot of the kernel's table, cast to its shape; null when
// the table or the slot is empty.
template <class Fn>
Fn font_kernel_handler(uint32_t slot) {
    const KernelHandlerTable* t = m2_guest_kernel_handlers();
    return t ? reinterpret_cast<Fn>(t->slots[slot]) : nullptr;
}

inline uint32_t font_f2u(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float font_u2f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

uint32_t font_delete_text_state(PPCContext* ctx, uint32_t text_state);
uint32_t font_draw_text(PPCContext* ctx, uint32_t gstate, uint32_t text_state, uint32_t pc);

}  // namespace tessel
