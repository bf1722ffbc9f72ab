// Semaphores and spin locks over the guest-OS binding. Semaphores are the
// kernel's; unlocking the event broker's pod-table semaphore hands the
// control-port input over (one read of the pads by the game). Spin locks keep
// no state: only one guest task runs guest code at a time, so they only
// validate their address.
#include <atomic>
#include <cstdio>

#include "base/env_switch.h"
#include "base/line_cap.h"
#include "kernel/os/gk_event_broker.h"
#include "kernel/os/gk_messages.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace {

std::atomic<uint32_t> g_create_lines{0};
std::atomic<uint32_t> g_lock_lines{0};
std::atomic<uint32_t> g_unlock_lines{0};
std::atomic<uint32_t> g_probe_lines{0};

constexpr uint32_t kFrontEndState = 0x1877D8;
constexpr uint32_t kFrontEndSub = 0x1877DC;


// The input probe around the front end's pad reads.
void input_probe(uint32_t sema) {
    if (!gk_state2_input_diag_enabled() && !tessel::env::is_set("M2_SECRET_INPUT_PROBE")) return;
    if (g_probe_lines.load(std::memory_order_relaxed) >= 128) return;
    PPCContext* g = g_gk.context;
    PPCContext* c = gk_calling_context();
    if (!g || !g->mem || !c) return;
    const uint32_t state = rd32(g, kFrontEndState), sub = rd32(g, kFrontEndSub);
    if (state != 3 || (sub != 17 && sub != 18)) return;
    const uint32_t r30 = c->r[30], r31 = c->r[31], r1 = c->r[1];
    if (r30 >= 0xFFFFFF1u || (r31 != 0x181580 && r31 != 0x1812B8)) return;
    if (!tessel::take_capped_line(g_probe_lines, 128)) return;
    const uint32_t lr_word = r1 < 0xFFFFFA9u ? gk_word_or_zero(g, r1 + 84) : 0;
    std::fprintf(stderr,
                 "[gk-input] LockSemaphore pc=%#x sema=%#x args=(%#x,%#x,%#x) lr=%#x sp=%#x r30=%#x out=%#x "
                 "desc=(%#x,%#x,%#x,%#x) raw=(%#x,%#x,%#x)\n",
                 g_gk_selector_pc, sema, c->r[3], c->r[4], c->r[5], lr_word, r1, r30, r31, gk_word_or_zero(g, r30),
                 gk_word_or_zero(g, r30 + 4), gk_word_or_zero(g, r30 + 8), gk_word_or_zero(g, r30 + 12),
                 gk_word_or_zero(g, 0x30020C), gk_word_or_zero(g, 0x300210), gk_word_or_zero(g, 0x300214));
}

bool spin_address_ok(uint32_t a) { return a >= 1 && a <= 0x0FFFFFFFu; }

}  // namespace

extern "C" {

uint32_t gk_CreateSemaphore(uint32_t name, uint32_t priority) {
    if (!gk_bound()) return 0;
    const uint32_t sema = static_cast<uint32_t>(m2k_create_semaphore(g_gk.kernel));
    if (tessel::take_capped_line(g_create_lines, 10)) {
        std::fprintf(stderr, "[gk] CreateSemaphore name=%#x pri=%u -> %#x\n", name, priority, sema);
    }
    return sema;
}

uint32_t gk_LockSemaphore(uint32_t sema, uint32_t flags) {
    if (sema == 0 || !gk_bound()) return 0xFFFFFFFFu;
    input_probe(sema);
    const int32_t rc = m2k_lock_semaphore(g_gk.kernel, sema, flags);
    if (tessel::take_capped_line(g_lock_lines, 8)) {
        std::fprintf(stderr, "[gk] LockSemaphore sema=%#x -> %d\n", sema, rc);
    }
    return static_cast<uint32_t>(rc);
}

uint32_t gk_UnlockSemaphore(uint32_t sema) {
    if (sema == 0 || !gk_bound()) return 0xFFFFFFFFu;
    const int32_t rc = m2k_unlock_semaphore(g_gk.kernel, sema);
    // The game has read its pads under the pod table's semaphore: pressed
    // edges are consumed and a diagnostic input advances.
    PPCContext* c = g_gk.context;
    if (rc == 0 && c && c->mem && sema == rd32(c, GK_BROKER_POD_TABLE_A)) m2_guest_input_consume();
    if (tessel::take_capped_line(g_unlock_lines, 8)) {
        std::fprintf(stderr, "[gk] UnlockSemaphore sema=%#x -> %d\n", sema, rc);
    }
    return static_cast<uint32_t>(rc);
}

uint32_t gk_CreateSpinLock(uint32_t address) {
    if (!gk_bound()) return 0xFFFFFFFFu;
    return spin_address_ok(address) ? 0 : 0xFFFFFFFFu;
}

uint32_t gk_DeleteSpinLock(uint32_t address) { return gk_CreateSpinLock(address); }

uint32_t gk_ObtainSpinLock(uint32_t address) {
    if (!gk_bound()) return 0;
    return address >= 1 && address <= 0x0FFFFFFCu ? 1 : 0;
}

void gk_ReleaseSpinLock(uint32_t) {}

}  // extern "C"
