// A guest call made as an indirect caller makes it, without the exit guard:
// an Exit inside comes back, and its status is left pending. The call takes
// that status and clears it, so the next call starts with none.
#pragma once

#include <cstdint>

#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"

namespace tessel::testbed {

struct UnguardedCall {
    uint64_t host_return = 0;
    bool exited = false;  // an Exit was reached and came back
    int32_t status = 0;   // its status
};

inline UnguardedCall call_unguarded(PPCContext& c, uint32_t addr) {
    UnguardedCall r;
    r.host_return = RECOMP_INDIRECT_FROM(&c, addr);
    r.exited = m2_guest_exit_pending(&r.status) == 1;
    m2_guest_exit_pending_clear();
    return r;
}

}  // namespace tessel::testbed
