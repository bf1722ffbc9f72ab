// Multiprocessor dispatch of the car simulation step.
#include "devices/io/mp_dispatch.h"
#include "base/line_cap.h"

#include <atomic>
#include <cstdio>

#include "devices/io/device_contract.h"
#include "devices/io/io_requests.h"
#include "base/env_switch.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_dispatch.h"
#include "runtime/selector_path.h"

namespace {

using tessel::io::guest_word;

bool mpio_diag() {
    static const bool on = [] {
        const char* v = tessel::env::raw("M2_CARSIM_MPIO_DIAG");
        return v && (v[0] == 'Y' || v[0] == 'y' || v[0] == '1');
    }();
    return on;
}

std::atomic<uint32_t> g_request_lines{0};

// The first frame the dispatched function is given at the top of its stack:
// the back chain and the return-address word, 16-byte aligned.
constexpr uint32_t kFirstFrame = 16;
uint32_t g_dispatches = 0;

// Restores the thread's active context and caller pc however the guest
// function ends.
class ActiveContextScope {
public:
    explicit ActiveContextScope(PPCContext* ctx) : saved_ctx_(g_gk_active_cpu), saved_pc_(g_gk_selector_pc) {
        m2_guest_kernel_set_active_context(ctx);
    }
    ~ActiveContextScope() {
        m2_guest_kernel_set_active_context(saved_ctx_);
        g_gk_selector_pc = saved_pc_;
    }
    ActiveContextScope(const ActiveContextScope&) = delete;
    ActiveContextScope& operator=(const ActiveContextScope&) = delete;
    uint32_t saved_pc() const { return saved_pc_; }

private:
    PPCContext* saved_ctx_;
    uint32_t saved_pc_;
};

}  // namespace

extern "C" {

int gk_mp_dispatch_bridge_enabled(void) {
    static const int on = [] {
        const char* v = tessel::env::raw("M2_CARSIM_MPIO_BRIDGE");
        return !v || (v[0] != '\0' && v[0] != '0') ? 1 : 0;
    }();
    return on;
}

int gk_mp_dispatch_target_named(uint32_t caller_pc, uint32_t send_buffer) {
    if (!gk_bound() || !gk_mp_dispatch_bridge_enabled() || caller_pc != M2_MP_DISPATCH_PC) return 0;
    if (send_buffer < 1 || send_buffer > 0x0FFFFFEC) return 0;
    return guest_word(send_buffer) == M2_MP_DISPATCH_FUNCTION && recomp_lookup(M2_MP_DISPATCH_FUNCTION) ? 1 : 0;
}

void gk_mp_trace_request(Item io, uint32_t info, uint32_t command) {
    uint32_t line = 0;
    if (!mpio_diag() || !gk_bound() || !tessel::take_capped_line(g_request_lines, 32, &line)) return;
    const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
    const uint32_t send_length = guest_word(info + M2_IOINFO_SEND_LENGTH);
    const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
    const uint32_t recv_length = guest_word(info + M2_IOINFO_RECV_LENGTH);
    std::fprintf(stderr, "[carsim-mpio] n=%u io=%#x info=%#x cmd=%#x send=%#x/%u recv=%#x/%u bridge=%d",
                 line, io, info, command, send, send_length, recv, recv_length,
                 gk_mp_dispatch_bridge_enabled());
    if (send != 0 && send_length >= 4 && tessel::io::in_memory(send, 4)) {
        uint32_t w[5];
        for (uint32_t i = 0; i < 5; ++i) w[i] = 4 * i + 4 <= send_length ? guest_word(send + 4 * i) : 0;
        std::fprintf(stderr, " payload=(%#x,%#x,%#x,%#x,%#x)", w[0], w[1], w[2], w[3], w[4]);
    }
    std::fprintf(stderr, "\n");
}

void gk_mp_dispatch(Item, uint32_t info) {
    if (!gk_bound() || info < 1 || info > 0x0FFFFFDC) return;
    const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
    const uint32_t send_length = guest_word(info + M2_IOINFO_SEND_LENGTH);
    const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
    const uint32_t recv_length = guest_word(info + M2_IOINFO_RECV_LENGTH);
    if (send < 1 || send > 0x0FFFFFEC || send_length != 20) return;
    if (recv < 1 || recv > 0x0FFFFFFC || recv_length != 4) return;
    const uint32_t function = guest_word(send);
    const uint32_t data = guest_word(send + 4);
    const uint32_t stack_top = guest_word(send + 8);
    const uint32_t stack_size = guest_word(send + 12);
    const RecompFn fn = function == M2_MP_DISPATCH_FUNCTION ? recomp_lookup(function) : nullptr;
    if (fn && mpio_diag() && g_dispatches < 32)
        std::fprintf(stderr, "[carsim-mpio] bridge-check fn=%#x/%p data=%#x stack=%#x/%u result=%#x/%u\n", function,
                     reinterpret_cast<void*>(fn), data, stack_top, stack_size, recv, 4u);
    if (!fn || stack_top > M2_DEVICE_MEMORY_LIMIT || stack_top < kFirstFrame || stack_size < 1 ||
        stack_size > stack_top)
        return;

    PPCContext* caller = m2_guest_kernel_get_active_context();
    if (!caller) caller = g_gk.context;
    PPCContext c{};
    // The function starts below a first frame of its own inside the stack:
    // on entry it saves its return address in its caller's frame at 4(r1),
    // so r1 at the stack's very top would write past the stack (into the
    // heap block that follows the car simulation's stack block). The frame's
    // back chain is 0, the end of the chain.
    c.r[1] = stack_top - kFirstFrame;
    tessel::io::put_guest_word(c.r[1], 0);
    c.r[3] = data;
    c.r[13] = caller->r[13];
    c.mem = caller->mem;
    uint32_t pc = 0;
    {
        ActiveContextScope scope(&c);
        pc = scope.saved_pc();
        fn(&c);
    }
    const uint32_t value = c.r[3];
    tessel::io::put_guest_word(recv, value);
    gk_record_guest_host_write(recv, 4, pc);
    if (g_dispatches < 32) {
        ++g_dispatches;
        std::fprintf(stderr, "[carsim-mpio] dispatch n=%u fn=%#x data=%#x stack=%#x/%u result=%#x value=%#x\n",
                     g_dispatches, function, data, stack_top, stack_size, recv, value);
    }
}

}  // extern "C"
