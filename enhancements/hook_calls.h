// What every enhancement hook shares: the guard on its context, guest calls
// by address that are skipped when the game's table lacks the function
// (never routed to the indirect-call fallback), calls on a copy of the
// context, and saving the registers a hook gives back to its caller.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/ppc_context.h"

namespace tessel::enhancements {

// A hook acts only on a context with guest memory.
inline bool hook_ready(const PPCContext* ctx) { return ctx != nullptr && ctx->mem != nullptr; }

// True when the game's dispatch table has a function at addr.
bool guest_function_present(uint32_t addr);

// Calls the guest function at addr on ctx with LR = lr, as a barrier for
// tail calls inside it. False (and nothing done) when the table lacks it.
bool call_guest(PPCContext* ctx, uint32_t addr, uint32_t lr);

// Calls the guest function at addr on a copy of ctx made by the caller
// (the copy shares guest memory); same rule as call_guest.
inline bool call_guest_on_copy(PPCContext& copy, uint32_t addr) { return call_guest(&copy, addr, copy.lr); }

// The registers (r0-r31, f0-f31, CR, LR, CTR, XER) and the current-pc
// word, put back as they were by restore().
class SavedRegisters {
public:
    explicit SavedRegisters(const PPCContext* ctx) {
        std::memcpy(regs_, ctx, sizeof regs_);
        pc_ = ctx->pc;
    }
    void restore(PPCContext* ctx) const {
        std::memcpy(ctx, regs_, sizeof regs_);
        ctx->pc = pc_;
    }

private:
    static constexpr size_t kBytes = 272;  // every register field before the memory pointer
    unsigned char regs_[kBytes];
    uint32_t pc_;
};

// A guest record of size bytes at addr lies inside guest memory.
inline bool record_fits(uint32_t addr, uint32_t size) {
    return addr != 0 && size <= RECOMP_GUEST_MEM && addr <= RECOMP_GUEST_MEM - size;
}

}  // namespace tessel::enhancements
