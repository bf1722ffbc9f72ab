// The DSPP instruction interpreter: one tick runs an instance for one audio
// frame, from its code base until SLEEP, with a DMA step before every
// instruction while there is FIFO activity.
//
// ACC is a 20-bit two's-complement value: a 16-bit sample in bits 19..4 and
// four guard bits below it. Operand values enter the ALU shifted left by 4.
#include <atomic>
#include <cstdio>

#include "audio/dspp/dspp_internal.h"
#include "host/env_switch.h"

using namespace tessel::dspp;

namespace {

constexpr uint16_t kSleep = 0x8380;
constexpr uint32_t kStepLimit = 4096;
constexpr uint32_t kStepLimitLines = 32;
constexpr uint32_t kShift[8] = {0, 1, 2, 3, 4, 5, 8, 16};

std::atomic<uint32_t> g_step_limit_lines{0};

bool trace_enabled() {
    static const bool on = tessel::env::flag("M2_DSPP_EXEC_TRACE");
    return on;
}

inline int32_t sext20(uint32_t v) { return int32_t(v << 12) >> 12; }

// The word at pc: the instance's own code, the owning instance's, or SLEEP
// for an unowned word (`owned` false).
inline uint16_t fetch(const DsppSim* sim, uint32_t pc, bool& owned) {
    const uint32_t rel = pc - sim->code_base;
    owned = true;
    if (rel < sim->code_length) return sim->code[rel];
    if (sim->space) {
        if (const DsppSim* o = sim->space->owners[pc]) return o->code[pc - o->code_base];
    }
    owned = false;
    return kSleep;
}

inline uint16_t fetch_operand_word(DsppSim* sim) {
    bool owned;
    const uint16_t w = fetch(sim, sim->pc, owned);
    sim->pc = (sim->pc + 1) & 0x3FF;
    return w;
}

// Address of a 5-bit register field: B[r/4] + r%4, read through when
// indirect.
inline uint32_t field_address(DsppSim* sim, uint32_t f) {
    const uint32_t r = f & 15;
    uint32_t a = (sim->base[r >> 2] + (r & 3)) & 0x3FF;
    if (f & 16) a = load(sim, a) & 0x3FF;
    return a;
}

inline void put_address(DsppSim* sim, uint32_t a) {
    if (sim->slots_filled < 8) {
        sim->slot_addr[sim->slots_filled] = int32_t(a);
        sim->slot_val[sim->slots_filled] = -1;
    }
    ++sim->slots_filled;
}

inline void put_value(DsppSim* sim, uint32_t v) {
    if (sim->slots_filled < 8) {
        sim->slot_addr[sim->slots_filled] = -1;
        sim->slot_val[sim->slots_filled] = int32_t(v);
    }
    ++sim->slots_filled;
}

// Next operand slot (address, value); past the filled ones it is (-1, -1).
inline void take_slot(DsppSim* sim, int32_t& addr, int32_t& val) {
    const uint32_t i = sim->cursor++;
    if (i < 8) {
        addr = sim->slot_addr[i];
        val = sim->slot_val[i];
    } else {
        addr = val = -1;
    }
}

inline uint16_t consume(DsppSim* sim) {
    int32_t addr, val;
    take_slot(sim, addr, val);
    if (val >= 0) return uint16_t(val);
    return load(sim, uint32_t(addr) & 0x3FF);
}

uint32_t parse_operands(DsppSim* sim, uint32_t n) {
    for (uint32_t i = 0; i < sim->slots_prev && i < 8; ++i) sim->slot_addr[i] = sim->slot_val[i] = -1;
    sim->slots_filled = 0;
    sim->cursor = 0;
    while (sim->slots_filled < n) {
        const uint16_t w = fetch_operand_word(sim);
        if (!(w & 0x8000)) {
            put_address(sim, field_address(sim, (w >> 10) & 31));
            put_address(sim, field_address(sim, (w >> 5) & 31));
            put_address(sim, field_address(sim, w & 31));
        } else if ((w & 0xE000) == 0xA000) {
            if (w & 0x400) {
                const uint32_t a1 = field_address(sim, (w >> 5) & 31);
                const uint32_t a2 = field_address(sim, w & 31);
                put_address(sim, a1);
                put_address(sim, a2);
                if (w & 0x800)
                    sim->wb = int32_t(a2);
                else if (w & 0x1000)
                    sim->wb = int32_t(a1);
            } else {
                const uint32_t a = field_address(sim, w & 31);
                put_address(sim, a);
                if (w & 0x1000) sim->wb = int32_t(a);
            }
        } else if ((w & 0xE000) == 0x8000) {
            uint32_t a = w & 0x3FF;
            if (w & 0x400) a = load(sim, a) & 0x3FF;
            if (w & 0x800) sim->wb = int32_t(a);
            put_address(sim, a);
        } else if (w & 0x2000) {
            put_value(sim, uint32_t(w & 0x1FFF) << 3);
        } else if (w & 0x1000) {
            put_value(sim, uint32_t(w) | 0xE000);
        } else {
            put_value(sim, w & 0x0FFF);
        }
    }
    sim->slots_prev = sim->slots_filled < 8 ? sim->slots_filled : 8;
    return sim->slots_prev;
}

void set_nzx(DsppSim* sim, uint32_t r) {
    sim->n = (r >> 19) & 1;
    sim->z = ((r >> 4) & 0xFFFF) == 0;
    sim->x = (r & 15) == 0;
}

void arithmetic(DsppSim* sim, uint16_t w) {
    const uint32_t ain = (w >> 10) & 3, bin = (w >> 8) & 3, op = (w >> 4) & 15, sh = w & 15;
    uint32_t count = (w >> 13) & 3;
    if (count == 0 && (ain == 1 || ain == 2 || bin == 1 || bin == 2)) count = 4;
    if (sh == 8) ++count;
    parse_operands(sim, count);

    uint32_t product = 0;
    if (ain == 3 || bin == 3) {
        const int32_t m1 = int16_t(consume(sim));
        const int32_t m2 = (w & 0x1000) ? int16_t(consume(sim)) : int16_t(uint16_t(sim->acc >> 4));
        product = uint32_t((m1 * m2) >> 11) & 0xFFFFF;
    }
    auto input = [&](uint32_t sel) -> uint32_t {
        if (sel == 0) return sim->acc & 0xFFFFF;
        if (sel == 3) return product;
        return (uint32_t(consume(sim)) << 4) & 0xFFFFF;
    };
    const uint32_t a = input(ain);
    const uint32_t b = input(bin);

    uint32_t r;
    uint32_t c = 0, v = 0;
    const uint32_t sa = (a >> 19) & 1, sb = (b >> 19) & 1;
    switch (op) {
    case 1: r = (0u - b) & 0xFFFFF; break;
    case 2: {
        const uint32_t s = a + b;
        r = s & 0xFFFFF;
        c = (s >> 20) & 1;
        v = sa == sb && ((r >> 19) & 1) != sa;
        break;
    }
    case 3: {
        const uint32_t s = a + (uint32_t(sim->c) << 4);
        r = s & 0xFFFFF;
        c = (s >> 20) & 1;
        break;
    }
    case 4: {
        const uint32_t d = a - b;
        r = d & 0xFFFFF;
        c = (d >> 20) & 1;
        v = sa != sb && ((r >> 19) & 1) != sa;
        break;
    }
    case 5: {
        const uint32_t d = a - (uint32_t(sim->c) << 4);
        r = d & 0xFFFFF;
        c = (d >> 20) & 1;
        break;
    }
    case 6:
        r = (a + 1) & 0xFFFFF;
        v = sa == 0 && ((r >> 19) & 1);
        break;
    case 7:
        r = (a - 1) & 0xFFFFF;
        v = sa == 1 && !((r >> 19) & 1);
        break;
    case 9: r = ~a & 0xFFFFF; break;
    case 10: r = a & b; break;
    case 11: r = ~(a & b) & 0xFFFFF; break;
    case 12: r = a | b; break;
    case 13: r = ~(a | b) & 0xFFFFF; break;
    case 14: r = a ^ b; break;
    case 15: r = ~(a ^ b) & 0xFFFFF; break;
    default: r = a; break;  // 0 and 8
    }
    sim->c = uint8_t(c);
    sim->v = uint8_t(v);
    set_nzx(sim, r);

    const uint32_t code = sh == 8 ? consume(sim) & 15 : sh;
    uint32_t acc;
    if (code == 7) {
        acc = sim->v ? (sim->n ? 0x7FFFFu : 0x80000u) : r;
    } else if (code < 7) {
        acc = (uint32_t(sext20(r)) << kShift[code]) & 0xFFFFF;
    } else {
        const uint32_t amount = kShift[(8 - (code & 7)) & 7];
        acc = op < 8 ? uint32_t(sext20(r) >> amount) & 0xFFFFF : (r & 0xFFFFF) >> amount;
    }
    sim->acc = acc;

    const uint16_t out = uint16_t(acc >> 4);
    if (sim->wb >= 0) {
        store(sim, uint32_t(sim->wb), out);
    } else if (sim->cursor < count) {
        int32_t addr, val;
        take_slot(sim, addr, val);
        if (addr >= 0 && val < 0) store(sim, uint32_t(addr) & 0x3FF, out);
    }
    sim->wb = -1;
}

void move_to(DsppSim* sim, uint32_t dest) {
    parse_operands(sim, 1);
    const uint16_t v = consume(sim);
    store(sim, dest & 0x3FF, v);
}

bool condition(const DsppSim* sim, uint16_t w) {
    const bool cz = w & 0x1000;
    const bool f1 = cz ? sim->c : sim->n;
    const bool f2 = cz ? sim->z : sim->v;
    return (!(w & 0x800) || f1) && (!(w & 0x400) || f2);
}

bool compound(const DsppSim* sim, uint32_t number) {
    switch (number) {
    case 0: return sim->n != sim->v;
    case 1: return sim->n != sim->v || sim->z;
    case 2: return sim->n == sim->v;
    case 3: return sim->n == sim->v && !sim->z;
    case 4: return sim->c && !sim->z;
    case 5: return !sim->c || sim->z;
    case 6: return sim->x;
    default: return !sim->x;
    }
}

// Executes a control word; false for SLEEP.
bool control(DsppSim* sim, uint16_t w) {
    const uint32_t target = w & 0x3FF;
    switch ((w >> 13) & 3) {
    case 1:
        if (condition(sim, w)) sim->pc = target;
        return true;
    case 2:
        if (!condition(sim, w)) sim->pc = target;
        return true;
    case 3:
        if (compound(sim, ((w >> 12) & 1) * 4 + ((w >> 10) & 3))) sim->pc = target;
        return true;
    default: break;
    }
    switch ((w >> 10) & 7) {
    case 0:
        switch ((w >> 7) & 7) {
        case 4:
            if (sim->depth > 0) sim->pc = sim->stack[--sim->depth];
            break;
        case 7: return false;
        case 1: sim->pc = (sim->acc >> 4) & 0x3FF; break;
        default: break;
        }
        return true;
    case 1: sim->pc = target; return true;
    case 2:
        if (sim->depth < 4) sim->stack[sim->depth++] = sim->pc;
        sim->pc = target;
        return true;
    case 3: return true;
    case 4: move_to(sim, field_address(sim, w & 31)); return true;
    case 5: {
        const uint32_t value = w & 0x3FC;
        const uint32_t which = w & 3;
        if (which == 0)
            for (uint32_t i = 0; i < 4; ++i) sim->base[i] = value + 4 * i;
        else
            sim->base[which] = value;
        return true;
    }
    case 6: move_to(sim, target); return true;
    default: move_to(sim, load(sim, target)); return true;
    }
}

void step_limit_line(const DsppSim* sim) {
    const uint32_t n = g_step_limit_lines.fetch_add(1, std::memory_order_relaxed);
    bool owned;
    if (n < kStepLimitLines)
        std::fprintf(stderr, "[dspp] ERROR: no SLEEP within 4096 steps (pc=%03u cmd=%04X)\n", sim->pc,
                     fetch(sim, sim->pc, owned));
    else if (n == kStepLimitLines)
        std::fputs("[dspp] (further step-limit errors suppressed)\n", stderr);
}

}  // namespace

extern "C" void dspp_sim_reset_cycle(DsppSim* sim) {
    if (!sim) return;
    sim->pc = sim->code_base;
    sim->depth = 0;
    for (uint32_t i = 0; i < 4; ++i) sim->base[i] = 4 * i;
}

extern "C" void dspp_sim_set_gwilling(DsppSim* sim, int on) {
    if (sim) sim->run = on != 0;
}

extern "C" void dspp_sim_tick(DsppSim* sim) {
    if (!sim) return;
    for (uint32_t i = 0; i < sim->move_count; ++i) store(sim, sim->moves[i][0], load(sim, sim->moves[i][1]));
    if (!sim->run) return;
    dspp_sim_reset_cycle(sim);
    Machine& m = *sim->m;
    const bool trace = trace_enabled();
    for (uint32_t s = 0;; ++s) {
        if (m.fdma_active && dspp_run_fdma(sim) < 0) m.fdma_active = 0;
        bool owned;
        if (trace && s <= 255) {
            std::fprintf(stderr, "[dspp] pc=%03u cmd=%04X acc=%06X C%dZ%dN%dV%dX%d wb=%d\n", sim->pc,
                         fetch(sim, sim->pc, owned), sim->acc & 0xFFFFF, sim->c, sim->z, sim->n, sim->v, sim->x,
                         sim->wb);
        }
        if (s == kStepLimit) {
            step_limit_line(sim);
            return;
        }
        sim->wb = -1;
        const uint16_t w = fetch(sim, sim->pc, owned);
        if (!owned) return;
        const uint32_t at = sim->pc;
        sim->pc = (sim->pc + 1) & 0x3FF;
        if (!(w & 0x8000)) {
            arithmetic(sim, w);
        } else if (!control(sim, w)) {
            sim->pc = at;  // left pointing at the SLEEP word
            return;
        }
    }
}

extern "C" void dspp_sim_tick_n(DsppSim* sim, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dspp_sim_tick(sim);
}
