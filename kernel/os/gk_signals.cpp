// Signal allocation and sending over the guest-OS binding. Bits 0-7 and 31
// are the system's; user signals are bits 8..30.
#include <atomic>
#include <cstdio>

#include "kernel/os/gk_messages.h"
#include "base/line_cap.h"
#include "runtime/selector_path.h"

namespace {

// Turns guest signal masks into one kernel call per bit, working up from bit 8 to bit 30.
// Allocating, freeing and sending all need a bound kernel and refuse a whole mask if it touches a
// reserved bit. They share no signal state here, since ownership and pending bits live in the
// kernel record. The atomics only cap the diagnostic output.
constexpr uint32_t kReserved = M2K_TASK_RESERVED_SIGNALS;  // 0x800000FF
constexpr uint32_t kFirstUser = 8, kLastUser = 30;

std::atomic<uint32_t> g_alloc_input_lines{0};
std::atomic<uint32_t> g_free_input_lines{0};
std::atomic<uint32_t> g_send_input_lines{0};

}  // namespace

extern "C" {

uint32_t gk_AllocSignal(uint32_t mask) {
    if (!gk_bound()) return 0xFFFFFFFFu;
    M2Kernel* k = g_gk.kernel;
    uint32_t result = 0;
    if (mask & kReserved) {
        // Bit 31 cannot be a user signal, so this value is distinct from a granted mask and from
        // 0, which means nothing was allocated.
        result = 0x80000000u;
    } else if (mask == 0) {
        // Takes the first bit the kernel grants, and result stays 0 if it grants none.
        for (uint32_t b = kFirstUser; b <= kLastUser; ++b) {
            if (m2k_alloc_signal(k, static_cast<int32_t>(b)) >= 0) {
                result = 1u << b;
                break;
            }
        }
    } else {
        uint32_t got = 0;
        bool failed = false;
        for (uint32_t b = kFirstUser; b <= kLastUser && !failed; ++b) {
            if (!(mask & (1u << b))) continue;
            if (m2k_alloc_signal(k, static_cast<int32_t>(b)) >= 0)
                got |= 1u << b;
            else
                failed = true;
        }
        // For mask 0x300, if bit 8 is granted and bit 9 refused, got is 0x100, so bit 8 is freed
        // and the result is 0.
        if (failed) {
            // All or nothing: give back what this call took.
            for (uint32_t b = kFirstUser; b <= kLastUser; ++b)
                if (got & (1u << b)) m2k_free_signal(k, b);
        } else {
            result = mask;
        }
    }
    if (gk_state2_input_diag_enabled() && tessel::take_capped_line(g_alloc_input_lines, 64)) {
        std::fprintf(stderr, "[gk-input] AllocSignal pc=%#x mask=%#x -> %#x\n", g_gk_selector_pc, mask, result);
    }
    return result;
}

void gk_FreeSignal(uint32_t mask) {
    if (!gk_bound()) return;
    if (gk_state2_input_diag_enabled() && tessel::take_capped_line(g_free_input_lines, 64)) {
        std::fprintf(stderr, "[gk-input] FreeSignal pc=%#x mask=%#x\n", g_gk_selector_pc, mask);
    }
    // One reserved bit rejects the whole mask: 0x101 frees nothing, not even bit 8.
    if (mask == 0 || (mask & kReserved)) return;
    for (uint32_t b = kFirstUser; b <= kLastUser; ++b)
        if (mask & (1u << b)) m2k_free_signal(g_gk.kernel, b);
}

uint32_t gk_SendSignal(uint32_t task, uint32_t mask) {
    if (!gk_bound()) return 0xFFFFFFFFu;
    M2Kernel* k = g_gk.kernel;
    // Read before any send, so the log lines and the gate test all use the call site as it stood
    // on entry.
    const uint32_t pc = g_gk_selector_pc;
    int32_t rc = 0;
    bool all_sent = false;
    if (mask == 0) {
        rc = static_cast<int32_t>(0xFFFFFFFBu);
    } else if (mask & kReserved) {
        rc = static_cast<int32_t>(0x80000000u);
    } else if (task != 0 && m2k_query_task(k, task, nullptr, nullptr) != 0) {
        rc = -1;
    } else {
        // Stops at the first failing bit and returns its code; lower bits already sent are not
        // taken back.
        for (uint32_t b = kFirstUser; b <= kLastUser && rc == 0; ++b)
            if (mask & (1u << b)) rc = m2k_send_signal(k, task, b);
        all_sent = rc == 0;
    }

    if (gk_carsim_diag_site(pc)) {
        const uint32_t n = gk_carsim_diag_next();
        std::fprintf(stderr, "[carsim-signal] send n=%u pc=%#x task=%#x mask=%#x rc=%d pending=%#x\n", n, pc, task,
                     mask, rc, k->host_pending_signals);
    }
    if (gk_state2_input_diag_enabled() && tessel::take_capped_line(g_send_input_lines, 128)) {
        std::fprintf(stderr, "[gk-input] SendSignal pc=%#x task=%#x mask=%#x -> %d\n", pc, task, mask, rc);
    }
    // The MPEG video subscriber's initialisation signal opens the start-up
    // gate of the streaming threads.
    if (pc == GK_SITE_VIDEO_INIT_SIGNAL && all_sent) gk_mpeg_gate_release_signal();
    return static_cast<uint32_t>(rc);
}

}  // extern "C"
