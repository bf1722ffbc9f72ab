// The DSPP instruction interpreter: one tick runs an instance for one audio
// frame, from its code base until SLEEP, with a DMA step before every
// instruction while there is FIFO activity.
//
// ACC is a 20-bit two's-complement value: a 16-bit sample in bits 19..4 and
// four guard bits below it. Operand values enter the ALU shifted left by 4.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/dspp/dspp_internal.h"
#include "base/env_switch.h"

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

#define DSPP_INLINE inline __attribute__((always_inline))

// The word at pc: the instance's own code, the owning instance's, or SLEEP
// for an unowned word (`owned` false).
DSPP_INLINE uint16_t fetch(const DsppSim* sim, uint32_t pc, bool& owned) {
    const uint32_t rel = pc - sim->code_base;
    owned = true;
    if (rel < sim->code_length) return sim->code[rel];
    if (sim->space) {
        if (const DsppSim* o = sim->space->owners[pc]) return o->code[pc - o->code_base];
    }
    owned = false;
    return kSleep;
}

// The value of an immediate operand word (bits 15..14 set).
DSPP_INLINE uint32_t immediate(uint16_t w) {
    if (w & 0x2000) return uint32_t(w & 0x1FFF) << 3;
    return (w & 0x1000) ? (uint32_t(w) | 0xE000) : uint32_t(w & 0x0FFF);
}

// An empty operand slot reads address 1023 (which reads 0) and receives
// nothing (a write there is ignored), so it is stored as that address.
constexpr uint32_t kIsAddress = 0x10000;
constexpr uint32_t kEmptySlot = kIsAddress | 0x3FF;

DSPP_INLINE uint32_t operand_count(uint16_t w);

// One tick's processor state, held in locals while the tick runs and
// written back to the instance at its end.
struct Exec {
    DsppSim* sim;
    uint16_t* data;
    uint32_t pc, acc;
    uint32_t c, v;
    // N, Z and X come from the last ALU result once there is one this tick.
    uint32_t nzx_n, nzx_z, nzx_x;
    uint32_t res;
    bool lazy;
    uint32_t base[4];
    int32_t wb;
    uint32_t* own;           // the fetch's slots: value, or kIsAddress | address
    const uint32_t* slot;    // own, or a decoded instruction's slots
    uint32_t filled, cursor;  // slots beyond `filled` always hold kEmptySlot

    Exec(DsppSim* s, uint32_t* slots) : sim(s), data(s->data), pc(s->pc), acc(s->acc), c(s->c), v(s->v),
                                nzx_n(s->n), nzx_z(s->z), nzx_x(s->x), res(0), lazy(false), wb(-1), own(slots), slot(slots), filled(0), cursor(0) {
        for (int i = 0; i < 4; ++i) base[i] = s->base[i];
    }
    uint32_t n() const { return lazy ? (res >> 19) & 1 : nzx_n; }
    uint32_t z() const { return lazy ? ((res >> 4) & 0xFFFF) == 0 : nzx_z; }
    uint32_t x() const { return lazy ? (res & 15) == 0 : nzx_x; }
    void save() {
        sim->pc = pc;
        sim->acc = acc;
        sim->c = uint8_t(c), sim->z = uint8_t(z()), sim->n = uint8_t(n()), sim->v = uint8_t(v), sim->x = uint8_t(x());
        for (int i = 0; i < 4; ++i) sim->base[i] = base[i];
        sim->wb = wb;
    }

    DSPP_INLINE uint16_t load(uint32_t a) { return a < DSPP_DATA_WORDS ? data[a] : dspp_register_read(sim, a); }
    DSPP_INLINE void store(uint32_t a, uint16_t val) {
        if (a < DSPP_DATA_WORDS)
            data[a] = val;
        else
            dspp_register_write(sim, a, val);
    }

    DSPP_INLINE uint16_t next_word() {
        bool owned;
        const uint16_t w = fetch(sim, pc, owned);
        pc = (pc + 1) & 0x3FF;
        return w;
    }

    // Address of a 5-bit register field: B[r/4] + r%4, read through when
    // indirect.
    DSPP_INLINE uint32_t field(uint32_t f) {
        uint32_t a = (base[(f >> 2) & 3] + (f & 3)) & 0x3FF;
        if (f & 16) a = load(a) & 0x3FF;
        return a;
    }
    // At most 7 slots are ever filled: a fetch stops once it has the five
    // an instruction can ask for, and one word fills at most three.
    DSPP_INLINE void put(uint32_t s) { own[filled++] = s; }

    // Fetches operand words until at least n slots are filled.
    DSPP_INLINE void operands(uint32_t n) {
        slot = own;
        filled = 0;
        cursor = 0;
        while (filled < n) {
            const uint16_t w = next_word();
            if ((w & 0xEC00) == 0x8000) {  // the common direct address
                put(kIsAddress | (w & 0x3FF));
                continue;
            }
            switch (w >> 13) {
            case 0: case 1: case 2: case 3:  // three packed fields
                put(kIsAddress | field((w >> 10) & 31));
                put(kIsAddress | field((w >> 5) & 31));
                put(kIsAddress | field(w & 31));
                break;
            case 5:  // one or two fields with write-back choices
                if (w & 0x400) {
                    const uint32_t a1 = field((w >> 5) & 31);
                    const uint32_t a2 = field(w & 31);
                    put(kIsAddress | a1);
                    put(kIsAddress | a2);
                    if (w & 0x800)
                        wb = int32_t(a2);
                    else if (w & 0x1000)
                        wb = int32_t(a1);
                } else {
                    const uint32_t a = field(w & 31);
                    put(kIsAddress | a);
                    if (w & 0x1000) wb = int32_t(a);
                }
                break;
            case 4: {  // address
                uint32_t a = w & 0x3FF;
                if (w & 0x400) a = load(a) & 0x3FF;
                if (w & 0x800) wb = int32_t(a);
                put(kIsAddress | a);
                break;
            }
            default:  // 6 and 7
                put(immediate(w));
                break;
            }
        }
        for (uint32_t i = filled; i < 8; ++i) own[i] = kEmptySlot;
    }

    // The next slot, read now when it names an address. At most five are
    // consumed (two factors, an input, a shift, a destination), so the
    // cursor stays inside the eight slots.
    DSPP_INLINE uint16_t consume() {
        const uint32_t s = slot[cursor++];
        return (s & kIsAddress) ? load(s & 0x3FF) : uint16_t(s);
    }

    DSPP_INLINE void arithmetic(uint16_t w) {
        const uint32_t count = operand_count(w);
        operands(count);
        alu(w, count, (w >> 10) & 3, (w >> 8) & 3, (w >> 4) & 15, w & 15);
    }
    // An arithmetic word whose operands were decoded before.
    DSPP_INLINE void arithmetic(uint16_t w, const DecodedOp& d) {
        slot = d.slot;
        cursor = 0;
        wb = d.wb;
        pc = (pc + d.words) & 0x3FF;
        alu(w, d.count, d.ain, d.bin, d.op, d.shift);
    }
    DSPP_INLINE void alu(uint16_t w, uint32_t count, uint32_t ain, uint32_t bin, uint32_t op, uint32_t sh);
    DSPP_INLINE void move_to(uint32_t dest) {
        operands(1);
        const uint16_t val = consume();
        store(dest & 0x3FF, val);
    }
    bool condition(uint16_t w) const {
        const bool cz = w & 0x1000;
        const bool f1 = cz ? c : n();
        const bool f2 = cz ? z() : v;
        return (!(w & 0x800) || f1) && (!(w & 0x400) || f2);
    }
    bool compound(uint32_t number) const {
        switch (number) {
        case 0: return n() != v;
        case 1: return n() != v || z();
        case 2: return n() == v;
        case 3: return n() == v && !z();
        case 4: return c && !z();
        case 5: return !c || z();
        case 6: return x();
        default: return !x();
        }
    }
    DSPP_INLINE bool control(uint16_t w);
    // Whether a branch word (control class 01, 10 or 11) branches.
    DSPP_INLINE bool branch_taken(uint16_t w) const {
        switch ((w >> 13) & 3) {
        case 1: return condition(w);
        case 2: return !condition(w);
        default: return compound(((w >> 12) & 1) * 4 + ((w >> 10) & 3));
        }
    }
};

// Operands an arithmetic word fetches: its count field, 4 when that is 0
// and an ALU input takes an operand, one more for a shift operand.
DSPP_INLINE uint32_t operand_count(uint16_t w) {
    const uint32_t ain = (w >> 10) & 3, bin = (w >> 8) & 3;
    uint32_t count = (w >> 13) & 3;
    if (count == 0 && (((ain - 1) < 2) || ((bin - 1) < 2))) count = 4;
    if ((w & 15) == 8) ++count;
    return count;
}

// The ALU's result of operation kOp on A and B with the carry in, and the
// carry and overflow it sets.
struct AluOut {
    uint32_t r, cy, ov;
};
template <uint32_t kOp>
DSPP_INLINE AluOut alu_op(uint32_t a, uint32_t b, uint32_t c) {
    switch (kOp) {
    case 1: return {(0u - b) & 0xFFFFF, 0, 0};
    case 2: {
        const uint32_t s = a + b, r = s & 0xFFFFF;
        return {r, (s >> 20) & 1, (~(a ^ b) & (a ^ r) & 0x80000) != 0};  // same input signs, result sign differs
    }
    case 3: {
        const uint32_t s = a + (c << 4);
        return {s & 0xFFFFF, (s >> 20) & 1, 0};
    }
    case 4: {
        const uint32_t d = a - b, r = d & 0xFFFFF;
        return {r, (d >> 20) & 1, ((a ^ b) & (a ^ r) & 0x80000) != 0};  // input signs differ, result sign differs from A's
    }
    case 5: {
        const uint32_t d = a - (c << 4);
        return {d & 0xFFFFF, (d >> 20) & 1, 0};
    }
    case 6: {
        const uint32_t r = (a + 1) & 0xFFFFF;
        return {r, 0, (~a & r & 0x80000) != 0};
    }
    case 7: {
        const uint32_t r = (a - 1) & 0xFFFFF;
        return {r, 0, (a & ~r & 0x80000) != 0};
    }
    case 9: return {~a & 0xFFFFF, 0, 0};
    case 10: return {a & b, 0, 0};
    case 11: return {~(a & b) & 0xFFFFF, 0, 0};
    case 12: return {a | b, 0, 0};
    case 13: return {~(a | b) & 0xFFFFF, 0, 0};
    case 14: return {a ^ b, 0, 0};
    case 15: return {~(a ^ b) & 0xFFFFF, 0, 0};
    default: return {a & 0xFFFFF, 0, 0};  // 0 and 8
    }
}

DSPP_INLINE AluOut alu_any(uint32_t op, uint32_t a, uint32_t b, uint32_t c) {
    switch (op) {
    case 1: return alu_op<1>(a, b, c);
    case 2: return alu_op<2>(a, b, c);
    case 3: return alu_op<3>(a, b, c);
    case 4: return alu_op<4>(a, b, c);
    case 5: return alu_op<5>(a, b, c);
    case 6: return alu_op<6>(a, b, c);
    case 7: return alu_op<7>(a, b, c);
    case 9: return alu_op<9>(a, b, c);
    case 10: return alu_op<10>(a, b, c);
    case 11: return alu_op<11>(a, b, c);
    case 12: return alu_op<12>(a, b, c);
    case 13: return alu_op<13>(a, b, c);
    case 14: return alu_op<14>(a, b, c);
    case 15: return alu_op<15>(a, b, c);
    default: return alu_op<0>(a, b, c);
    }
}

// ACC after shift code `code` of the result r (overflow v for saturation;
// right shifts are arithmetic for the arithmetic operations 0-7).
DSPP_INLINE uint32_t shifted(uint32_t code, uint32_t r, uint32_t op, uint32_t v) {
    if (code == 0) return r;
    if (code == 7) return v ? (((r >> 19) & 1) ? 0x7FFFFu : 0x80000u) : r;
    if (code < 7) return (uint32_t(sext20(r)) << kShift[code]) & 0xFFFFF;
    const uint32_t amount = kShift[(8 - (code & 7)) & 7];
    return op < 8 ? uint32_t(sext20(r) >> amount) & 0xFFFFF : r >> amount;
}

DSPP_INLINE void Exec::alu(uint16_t w, uint32_t count, uint32_t ain, uint32_t bin, uint32_t op, uint32_t sh) {
    uint32_t product = 0;
    if (ain == 3 || bin == 3) {
        const int32_t m1 = int16_t(consume());
        const int32_t m2 = (w & 0x1000) ? int16_t(consume()) : int16_t(uint16_t(acc >> 4));
        product = uint32_t((m1 * m2) >> 11) & 0xFFFFF;
    }
    const uint32_t a = ain == 0 ? acc : ain == 3 ? product : (uint32_t(consume()) << 4) & 0xFFFFF;
    const uint32_t b = bin == 0 ? acc : bin == 3 ? product : (uint32_t(consume()) << 4) & 0xFFFFF;

    const AluOut o = alu_any(op, a, b, c);
    c = o.cy;
    v = o.ov;
    res = o.r;
    lazy = true;

    const uint32_t code = sh == 8 ? consume() & 15 : sh;
    acc = shifted(code, o.r, op, v);

    const uint16_t out = uint16_t(acc >> 4);
    if (wb >= 0) {
        store(uint32_t(wb), out);
    } else if (cursor < count) {
        // The destination slot: an address receives the result, an
        // immediate nothing.
        const uint32_t s = slot[cursor++];
        if (s & kIsAddress) store(s & 0x3FF, out);
    }
    wb = -1;
}

// Shift forms a direct handler is specialised for.
enum : uint32_t { kShiftNone, kShiftSaturate, kShiftLeft, kShiftRight, kShiftOperand, kShiftForms };

// Runs a direct instruction: the same arithmetic as `alu` with every choice
// but the operand sources made when it was decoded.
template <uint32_t kOp, uint32_t kShiftForm, uint32_t kMultiply>
DSPP_INLINE void direct_op(Exec& e, const DirectOp& d) {
    uint32_t product = 0;
    if constexpr (kMultiply != 0) {
        const int32_t m1 = int16_t(*word_at(d, d.in[0]));
        const int32_t m2 = kMultiply == 2 ? int16_t(*word_at(d, d.in[1])) : int16_t(uint16_t(e.acc >> 4));
        product = uint32_t((m1 * m2) >> 11) & 0xFFFFF;
    }
    // An operand is read only when an input takes it.
    const uint32_t a = d.a_from == 2 ? uint32_t(*word_at(d, d.in[2])) << 4 : d.a_from == 0 ? e.acc : product;
    const uint32_t b = d.b_from == 2 ? uint32_t(*word_at(d, d.in[3])) << 4 : d.b_from == 0 ? e.acc : product;
    const AluOut o = alu_op<kOp>(a, b, e.c);
    e.c = o.cy;
    e.v = o.ov;
    e.res = o.r;
    e.lazy = true;
    uint32_t acc;
    if constexpr (kShiftForm == kShiftNone) {
        acc = o.r;
    } else if constexpr (kShiftForm == kShiftSaturate) {
        acc = o.ov ? (((o.r >> 19) & 1) ? 0x7FFFFu : 0x80000u) : o.r;
    } else if constexpr (kShiftForm == kShiftLeft) {
        acc = (uint32_t(sext20(o.r)) << d.amount) & 0xFFFFF;
    } else if constexpr (kShiftForm == kShiftRight) {
        acc = kOp < 8 ? uint32_t(sext20(o.r) >> d.amount) & 0xFFFFF : o.r >> d.amount;
    } else {
        acc = shifted(*word_at(d, d.in[4]) & 15, o.r, kOp, o.ov);
    }
    e.acc = acc;
    *word_at(d, d.dest) = uint16_t(acc >> 4);
}

constexpr uint32_t direct_index(uint32_t op, uint32_t form, uint32_t multiply) {
    return (op * kShiftForms + form) * 3 + multiply;
}

// One case per handler index, so a direct instruction costs one jump and
// the processor state stays in registers.
#define DSPP_DIRECT_CASE(i) \
    case (i): direct_op<(i) / (kShiftForms * 3), ((i) / 3) % kShiftForms, (i) % 3>(e, d); break;
#define DSPP_DIRECT_CASES5(i) \
    DSPP_DIRECT_CASE(i) DSPP_DIRECT_CASE(i + 1) DSPP_DIRECT_CASE(i + 2) DSPP_DIRECT_CASE(i + 3) DSPP_DIRECT_CASE(i + 4)
#define DSPP_DIRECT_CASES15(i) DSPP_DIRECT_CASES5(i) DSPP_DIRECT_CASES5(i + 5) DSPP_DIRECT_CASES5(i + 10)
#define DSPP_DIRECT_CASES60(i) \
    DSPP_DIRECT_CASES15(i) DSPP_DIRECT_CASES15(i + 15) DSPP_DIRECT_CASES15(i + 30) DSPP_DIRECT_CASES15(i + 45)
static_assert(16 * kShiftForms * 3 == 240, "four groups of sixty cases");

// Handler h (0..239) as three decimal digits, for the threaded runs'
// labels: X(a, b, c) for every handler in order.
#define DSPP_DIGITS10(X, a, b) X(a, b, 0) X(a, b, 1) X(a, b, 2) X(a, b, 3) X(a, b, 4) \
    X(a, b, 5) X(a, b, 6) X(a, b, 7) X(a, b, 8) X(a, b, 9)
#define DSPP_DIGITS100(X, a) DSPP_DIGITS10(X, a, 0) DSPP_DIGITS10(X, a, 1) DSPP_DIGITS10(X, a, 2) \
    DSPP_DIGITS10(X, a, 3) DSPP_DIGITS10(X, a, 4) DSPP_DIGITS10(X, a, 5) DSPP_DIGITS10(X, a, 6) \
    DSPP_DIGITS10(X, a, 7) DSPP_DIGITS10(X, a, 8) DSPP_DIGITS10(X, a, 9)
#define DSPP_FOR_HANDLERS(X) DSPP_DIGITS100(X, 0) DSPP_DIGITS100(X, 1) DSPP_DIGITS10(X, 2, 0) \
    DSPP_DIGITS10(X, 2, 1) DSPP_DIGITS10(X, 2, 2) DSPP_DIGITS10(X, 2, 3)
#define DSPP_ENTRY(a, b, c) &&h##a##b##c,
#define DSPP_ENTRIES DSPP_FOR_HANDLERS(DSPP_ENTRY)

DSPP_INLINE void run_direct(Exec& e, const DirectOp& d) {
    switch (d.handler) {
        DSPP_DIRECT_CASES60(0)
        DSPP_DIRECT_CASES60(60)
        DSPP_DIRECT_CASES60(120)
        DSPP_DIRECT_CASES60(180)
    default: __builtin_unreachable();  // a handler index is always below 240
    }
}

// Executes a control word; false for SLEEP.
DSPP_INLINE bool Exec::control(uint16_t w) {
    const uint32_t target = w & 0x3FF;
    if (w & 0x6000) {
        if (branch_taken(w)) pc = target;
        return true;
    }
    switch ((w >> 10) & 7) {
    case 0:
        switch ((w >> 7) & 7) {
        case 4:
            if (sim->depth > 0) pc = sim->stack[--sim->depth];
            break;
        case 7: return false;
        case 1: pc = (acc >> 4) & 0x3FF; break;
        default: break;
        }
        return true;
    case 1: pc = target; return true;
    case 2:
        if (sim->depth < 4) sim->stack[sim->depth++] = pc;
        pc = target;
        return true;
    case 3: return true;
    case 4: move_to(field(w & 31)); return true;
    case 5: {
        const uint32_t value = w & 0x3FC;
        const uint32_t which = w & 3;
        if (which == 0)
            for (uint32_t i = 0; i < 4; ++i) base[i] = value + 4 * i;
        else
            base[which] = value;
        return true;
    }
    case 6: move_to(target); return true;
    default: move_to(load(target)); return true;
    }
}

std::atomic<bool> g_direct_ops{true};

// Fills the direct form of the decoded arithmetic word at own-code index i
// when each slot it consumes is a data word, an immediate, a register whose
// read has no effect, or empty, and its result goes to a data word or
// nowhere; false otherwise (a FIFO pop or a register result keeps the slot
// form, whose reads and writes happen one by one in their order).
bool make_direct(DsppSim* sim, uint32_t i, uint16_t word) {
    const DecodedOp& d = sim->decoded[i];
    DirectOp& x = sim->direct[i];
    RegisterReads& regs = sim->reg_reads[i];
    regs.count = 0;
    uint32_t cursor = 0;
    // The word a consumed slot reads (a filled slot c comes from operand
    // word i + 1 + c); false for a register whose read has an effect.
    auto source = [&](const uint16_t*& to) {
        const uint32_t at = i + 1 + cursor;
        const uint32_t s = d.slot[cursor++];
        if (s == kEmptySlot) {
            to = &sim->zero;
        } else if (!(s & kIsAddress)) {
            sim->operand_value[at] = uint16_t(s);
            to = &sim->operand_value[at];
        } else if ((s & 0x3FF) < DSPP_DATA_WORDS) {
            to = &sim->data[s & 0x3FF];
        } else if (const uint16_t* w = dspp_register_word(*sim->m, s & 0x3FF)) {
            to = w;  // read when the instruction runs
        } else if (register_read_is_pure(s & 0x3FF)) {
            // Read into the word's value just before the instruction runs.
            regs.word[regs.count] = uint8_t(at);
            regs.address[regs.count++] = uint16_t(s & 0x3FF);
            to = &sim->operand_value[at];
        } else {
            return false;
        }
        return true;
    };
    const uint32_t ain = d.ain, bin = d.bin;
    uint32_t multiply = 0;
    const uint16_t* in[5];
    for (const uint16_t*& p : in) p = &sim->zero;
    if (ain == 3 || bin == 3) {
        multiply = (word & 0x1000) ? 2 : 1;
        if (!source(in[0]) || (multiply == 2 && !source(in[1]))) return false;
    }
    if (ain == 1 || ain == 2) {
        if (!source(in[2])) return false;
    }
    if (bin == 1 || bin == 2) {
        if (!source(in[3])) return false;
    }
    x.a_from = uint8_t(ain == 0 ? 0 : ain == 3 ? 1 : 2);
    x.b_from = uint8_t(bin == 0 ? 0 : bin == 3 ? 1 : 2);
    uint32_t form;
    x.amount = 0;
    if (d.shift == 8) {
        if (!source(in[4])) return false;
        form = kShiftOperand;
    } else if (d.shift == 0) {
        form = kShiftNone;
    } else if (d.shift == 7) {
        form = kShiftSaturate;
    } else if (d.shift < 7) {
        form = kShiftLeft;
        x.amount = uint8_t(kShift[d.shift]);
    } else {
        form = kShiftRight;
        x.amount = uint8_t(kShift[(8 - (d.shift & 7)) & 7]);
    }
    uint16_t* dest = &sim->sink;
    if (d.wb >= 0) {
        if (uint32_t(d.wb) >= DSPP_DATA_WORDS) return false;
        dest = &sim->data[d.wb];
    } else if (cursor < d.count) {
        const uint32_t s = d.slot[cursor];
        if (s & kIsAddress) {
            if ((s & 0x3FF) >= DSPP_DATA_WORDS) return false;
            dest = &sim->data[s & 0x3FF];
        }
    }
    // Each word as an offset from the record; one out of reach keeps the
    // slot form.
    auto offset = [&x](const uint16_t* w, int32_t& out) {
        const intptr_t off = intptr_t(reinterpret_cast<uintptr_t>(w) - reinterpret_cast<uintptr_t>(&x));
        out = int32_t(off);
        return off == intptr_t(out);
    };
    for (uint32_t k = 0; k < 5; ++k)
        if (!offset(in[k], x.in[k])) return false;
    if (!offset(dest, x.dest)) return false;
    x.words = d.words;
    x.handler = uint8_t(direct_index(d.op, form, multiply));
    return true;
}

// Decodes the arithmetic word at own-code index i: fast when its operand
// words all lie in the instance's own code and are direct addresses or
// immediates, whose slots then never change until the code does.
uint8_t decode(DsppSim* sim, uint32_t i) {
    DecodedOp& d = sim->decoded[i];
    const uint32_t count = operand_count(sim->code[i]);
    uint32_t at = i + 1;
    const uint16_t word = sim->code[i];
    d.words = 0;
    d.count = uint8_t(count);
    d.ain = uint8_t((word >> 10) & 3);
    d.bin = uint8_t((word >> 8) & 3);
    d.op = uint8_t((word >> 4) & 15);
    d.shift = uint8_t(word & 15);
    d.wb = -1;
    uint32_t slots = 0;
    uint8_t state = kDecodeFast;
    while (slots < count) {
        if (at >= sim->code_length) {
            state = kDecodeGeneric;
            break;
        }
        const uint16_t w = sim->code[at++];
        ++d.words;
        if ((w & 0xE400) == 0x8000) {  // direct address, maybe the write-back
            d.slot[slots++] = kIsAddress | (w & 0x3FF);
            if (w & 0x800) d.wb = int16_t(w & 0x3FF);
        } else if ((w & 0xC000) == 0xC000) {
            d.slot[slots++] = immediate(w);
        } else {
            state = kDecodeGeneric;
            break;
        }
    }
    while (slots < 8) d.slot[slots++] = kEmptySlot;
    if (state == kDecodeFast && g_direct_ops.load(std::memory_order_relaxed) && make_direct(sim, i, word))
        state = sim->reg_reads[i].count ? kDecodeDirectRegisters : kDecodeDirect;
    sim->decode_state[i] = state;
    return state;
}

// Whether the direct instruction at own-code index i is a chain link:
// ACC +/- m1 * m2 with both factors read, no shift or saturation, and its
// result kept nowhere. Fills its step.
bool mac_link(DsppSim* sim, uint32_t i, MacStep& st) {
    if (i >= sim->code_length || (sim->code[i] & 0x8000)) return false;
    uint8_t state = sim->decode_state[i];
    if (state == kDecodeUnknown) state = decode(sim, i);
    if (state != kDecodeDirect) return false;
    const DirectOp& d = sim->direct[i];
    const uint32_t op = d.handler / (kShiftForms * 3), form = (d.handler / 3) % kShiftForms;
    if (d.handler % 3 != 2 || (op != 2 && op != 4) || (form != kShiftNone && form != kShiftSaturate)) return false;
    if (d.a_from != 0 || d.b_from != 1 || word_at(d, d.dest) != &sim->sink) return false;
    st.m1 = word_at(d, d.in[0]);
    st.m2 = word_at(d, d.in[1]);
    st.subtract = op == 4;
    st.saturate = form == kShiftSaturate;
    st.length = uint8_t(1 + d.words);
    return true;
}

// The length of the chain of links starting at own-code index i (1 when
// there is none), remembered until the code changes. The links the loop
// runs (all but the last) are kept in a row, so the loop reads its steps
// one after another.
uint8_t mac_run_at(DsppSim* sim, uint32_t i) {
    MacStep steps[DSPP_MAX_CODE];
    uint32_t n = 0;
    for (uint32_t j = i; n < DSPP_MAX_CODE && mac_link(sim, j, steps[n]); j += steps[n++].length) {
    }
    sim->mac_run[i] = 1;
    if (n >= 2 && sim->macs_used + (n - 1) <= DSPP_MAX_CODE) {
        MacChain& chain = sim->mac_chain[i];
        chain.first = sim->macs_used;
        chain.words = 0;
        chain.add_saturate = 1;
        for (uint32_t k = 0; k + 1 < n; ++k) {
            chain.words = uint8_t(chain.words + steps[k].length);
            if (steps[k].subtract || !steps[k].saturate) chain.add_saturate = 0;
        }
        std::memcpy(&sim->macs[sim->macs_used], steps, (n - 1) * sizeof(MacStep));
        sim->macs_used = uint8_t(sim->macs_used + (n - 1));
        sim->mac_run[i] = uint8_t(n);
    }
    return sim->mac_run[i];
}

// Whether the direct instruction at own-code index i is a copy: ACC = an
// operand with no product and no shift, its result to a data word or
// nowhere. Fills its step and its length.
bool copy_link(DsppSim* sim, uint32_t i, CopyStep& st, uint32_t& length) {
    if (i >= sim->code_length || (sim->code[i] & 0x8000)) return false;
    uint8_t state = sim->decode_state[i];
    if (state == kDecodeUnknown) state = decode(sim, i);
    if (state != kDecodeDirect) return false;
    const DirectOp& d = sim->direct[i];
    if (d.handler != direct_index(0, kShiftNone, 0) || d.a_from != 2) return false;
    st.from = word_at(d, d.in[2]);
    st.to = word_at(d, d.dest);
    length = 1 + d.words;
    return true;
}

// The length of the run of copies starting at own-code index i (1 when
// there is none), remembered until the code changes; the copies its loop
// makes are kept in a row.
uint8_t copy_run_at(DsppSim* sim, uint32_t i) {
    CopyStep steps[DSPP_MAX_CODE];
    uint32_t ends[DSPP_MAX_CODE];  // the index after each copy
    uint32_t n = 0, length = 0;
    for (uint32_t j = i; n < DSPP_MAX_CODE && copy_link(sim, j, steps[n], length); ++n) {
        j += length;
        ends[n] = j;
    }
    sim->copy_run[i] = 1;
    if (n >= 2 && sim->copies_used + (n - 1) <= DSPP_MAX_CODE) {
        CopyRun& run = sim->copy_runs[i];
        run.first = sim->copies_used;
        run.words = uint8_t(ends[n - 2] - i);
        std::memcpy(&sim->copies[sim->copies_used], steps, (n - 1) * sizeof(CopyStep));
        sim->copies_used = uint8_t(sim->copies_used + (n - 1));
        sim->copy_run[i] = uint8_t(n);
    }
    return sim->copy_run[i];
}

// A link's product, 20 bits in the top of a word.
DSPP_INLINE int32_t product_high(const MacStep& st) {
    return int32_t(uint32_t((int32_t(int16_t(*st.m1)) * int16_t(*st.m2)) >> 11) << 12);
}

// Runs the links of the chain at own-code index i that its loop takes (all
// but the last, n of them); returns ACC and leaves i at the last link. ACC
// is held in the top 20 bits of a word, so that 32-bit overflow is 20-bit
// overflow: a wrapping sum wraps as the ALU does, and a saturating one,
// on overflow, takes the limit of A's sign (the only side it can leave by).
DSPP_INLINE uint32_t run_macs(const DsppSim* sim, uint32_t acc, uint32_t& i, uint32_t n) {
    const MacChain& chain = sim->mac_chain[i];
    const MacStep* link = &sim->macs[chain.first];
    int32_t a = int32_t(acc << 12);
    if (chain.add_saturate) {
        for (; n > 0; --n, ++link) {
            int32_t r;
            if (__builtin_add_overflow(a, product_high(*link), &r)) r = (a >> 31) ^ INT32_MAX;
            a = r;
        }
    } else {
        for (; n > 0; --n, ++link) {
            const int32_t p = product_high(*link);
            int32_t r;
            const bool over = link->subtract ? __builtin_sub_overflow(a, p, &r) : __builtin_add_overflow(a, p, &r);
            if (over && link->saturate) r = (a >> 31) ^ INT32_MAX;
            a = r;
        }
    }
    i += chain.words;
    return uint32_t(a) >> 12;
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

void tessel::dspp::reset_step_limit_lines() { g_step_limit_lines.store(0, std::memory_order_relaxed); }

void tessel::dspp::code_changed(DsppSim* sim) {
    std::memset(sim->decode_state, kDecodeUnknown, sizeof sim->decode_state);
    std::memset(sim->mac_run, 0, sizeof sim->mac_run);
    sim->macs_used = 0;
    std::memset(sim->copy_run, 0, sizeof sim->copy_run);
    sim->copies_used = 0;
    std::memset(sim->thread_entry, 0, sizeof sim->thread_entry);  // not decoded
}

void tessel::dspp::set_direct_ops(bool on) { g_direct_ops.store(on, std::memory_order_relaxed); }

extern "C" void dspp_sim_reset_cycle(DsppSim* sim) {
    if (!sim) return;
    sim->pc = sim->code_base;
    sim->depth = 0;
    for (uint32_t i = 0; i < 4; ++i) sim->base[i] = 4 * i;
}

extern "C" void dspp_sim_set_gwilling(DsppSim* sim, int on) {
    if (sim) sim->run = on != 0;
}

namespace {

// The instance whose code holds the word at pc: the running one, or (with
// the fast paths on) the owner of a word outside its code, whose decoded
// forms serve every instance of the space alike (they name space data and
// registers only). Null when the word is unowned or the fast paths are off.
DSPP_INLINE DsppSim* code_owner(DsppSim* sim, uint32_t pc) {
    if (pc - sim->code_base < sim->code_length) return sim;
    if (!sim->space || !g_direct_ops.load(std::memory_order_relaxed)) return nullptr;
    return sim->space->owners[pc];
}

// Decodes the move to an address or to the address held at one (control
// 00/110, 00/111) at own-code index i when its operand word lies in the
// instance's own code and is a direct address or an immediate: its slot
// goes to decoded[i].slot[0], the write-back address it sets to .wb.
bool decode_move(DsppSim* o, uint32_t i) {
    if (i + 1 >= o->code_length) return false;
    const uint16_t w = o->code[i + 1];
    DecodedOp& d = o->decoded[i];
    d.words = 1;
    d.wb = -1;
    if ((w & 0xE400) == 0x8000) {
        d.slot[0] = kIsAddress | (w & 0x3FF);
        if (w & 0x800) d.wb = int16_t(w & 0x3FF);
        return true;
    }
    if ((w & 0xC000) == 0xC000) {
        d.slot[0] = immediate(w);
        return true;
    }
    return false;
}

// The decode state of own-code index i of an instance, decoding it on first
// use: arithmetic words by `decode`, SLEEP and jumps as their own states,
// moves with a simple operand as moves, branches as branches, every other
// control word generic.
DSPP_INLINE uint8_t state_at(DsppSim* o, uint32_t i) {
    const uint8_t state = o->decode_state[i];
    if (state != kDecodeUnknown) return state;
    const uint16_t w = o->code[i];
    if (!(w & 0x8000)) return decode(o, i);
    uint8_t kind = kDecodeGeneric;
    if (g_direct_ops.load(std::memory_order_relaxed)) {
        if (w == kSleep)
            kind = kDecodeSleep;
        else if ((w & 0xFC00) == 0x8400)
            kind = kDecodeJump;
        else if ((w & 0xF800) == 0x9800 && decode_move(o, i))
            kind = kDecodeMove;
        else if (w & 0x6000)
            kind = kDecodeBranch;
    }
    o->decode_state[i] = kind;
    return kind;
}

// Where a threaded run enters the instruction at own-code index i of an
// instance: its direct handler (kEntryFirst + handler), or one of the
// entries below; decoded on first use and remembered until the code changes.
enum : uint8_t {
    kEntryUnknown = 0,
    kEntryFirst = 1,
    kEntryRegisters = kEntryFirst + 240,  // a direct instruction that reads registers first
    kEntryChain,  // the first link of a chain of multiply-accumulates
    kEntryCopies,  // the first of a run of copies
    kEntryMove,
    kEntryJump,
    kEntryBranch,
    kEntrySleep,
    kEntryOther,  // leaves the run: the step loop takes it
    kEntries
};

uint8_t entry_at(DsppSim* o, uint32_t i) {
    uint8_t entry;
    uint32_t length = 0;  // a direct instruction's, with its operand words
    if (i >= o->code_length) {
        entry = kEntryOther;  // the end of the code
    } else {
        switch (state_at(o, i)) {
        case kDecodeDirect:
            if (o->mac_run[i] == 0) mac_run_at(o, i);
            if (o->copy_run[i] == 0) copy_run_at(o, i);
            entry = uint8_t(o->mac_run[i] > 1    ? kEntryChain
                            : o->copy_run[i] > 1 ? kEntryCopies
                                                 : kEntryFirst + o->direct[i].handler);
            length = 1 + o->direct[i].words;
            break;
        case kDecodeDirectRegisters:
            entry = kEntryRegisters;
            length = 1 + o->direct[i].words;
            break;
        case kDecodeMove: entry = kEntryMove; break;
        case kDecodeJump: entry = kEntryJump; break;
        case kDecodeBranch: entry = kEntryBranch; break;
        case kDecodeSleep: entry = kEntrySleep; break;
        default: entry = kEntryOther; break;
        }
    }
    o->thread_entry[i] = uint16_t(entry | length << 8);
    return entry;
}

// Runs the decoded move at own-code index i of o: the destination first (a
// 00/111 move reads it), then the operand, as the generic move does.
DSPP_INLINE void run_move(Exec& e, const DsppSim* o, uint32_t i) {
    const uint16_t w = o->code[i];
    const DecodedOp& d = o->decoded[i];
    uint32_t dest = w & 0x3FF;
    if (w & 0x400) dest = e.load(dest) & 0x3FF;
    e.wb = d.wb;
    const uint32_t src = d.slot[0];
    e.store(dest, (src & kIsAddress) ? e.load(src & 0x3FF) : uint16_t(src));
}

// Direct instructions, moves, jumps and branches of o's code run here back
// to back, threaded: each handler ends with its own jump to the next
// instruction's entry. A DMA step is not due while they run (only a move can
// start one, and the run ends after it then); the run also ends before a
// word the step loop takes, outside o's code, and at the step limit. A chain
// of multiply-accumulates runs all but its last link in one loop. It works
// on the processor state of sim read into locals, which the compiler keeps
// in registers, from own-code index i0 of o with at most `budget0` steps;
// returns the steps run and leaves sim's state and pc at the word it
// stopped before (the SLEEP word when `slept`).
__attribute__((noinline)) uint32_t run_threaded(DsppSim* sim, DsppSim* o, uint32_t i0, uint32_t budget0,
                                                bool& slept) {
    static const void* const kLabels[kEntries] = {
        &&decode, DSPP_ENTRIES &&registers, &&chain, &&copies, &&move, &&jump, &&branch, &&sleep, &&other};
    uint32_t unused[8];
    Exec e(sim, unused);
    const Machine& m = *sim->m;
    uint32_t budget = budget0;
    uint32_t i = i0;
    uint32_t length;  // of the instruction at i (a direct one)
    DirectOp* d;
// Counts the step of the word at i and enters it. Every i reached here lies
// in the code or at its end (whose entry leaves the run): handlers and moves
// end inside it, jumps and branches check their targets. Only a move leaves
// a write-back address behind, so only it clears it again. The next index
// comes from the small entry table, not from the instruction's record, so
// the records' loads do not wait for one another.
#define DSPP_NEXT                                    \
    do {                                             \
        if (budget == 0) goto leave;                 \
        --budget;                                    \
        const uint32_t t = o->thread_entry[i];       \
        length = t >> 8;                             \
        d = &o->direct[i];                           \
        goto* kLabels[t & 0xFF];                     \
    } while (0)
#define DSPP_HANDLER(a, b, c)                                                                              \
    h##a##b##c : direct_op<(a * 100 + b * 10 + c) / (kShiftForms * 3),                                     \
                           ((a * 100 + b * 10 + c) / 3) % kShiftForms, (a * 100 + b * 10 + c) % 3>(e, *d); \
    i += length;                                                                                           \
    DSPP_NEXT;
    DSPP_NEXT;
decode : {
    const uint8_t entry = entry_at(o, i);
    length = o->thread_entry[i] >> 8;
    goto* kLabels[entry];
}
registers : {
    const RegisterReads& r = o->reg_reads[i];
    for (uint32_t k = 0; k < r.count; ++k) o->operand_value[r.word[k]] = dspp_register_read(sim, r.address[k]);
    goto* kLabels[kEntryFirst + d->handler];
}
chain : {
    // All links but the last in one loop when the budget (this step's
    // included) covers the chain; the last, or else this one, through its
    // handler.
    const uint32_t n = o->mac_run[i];
    if (n <= budget + 1) {
        e.acc = run_macs(o, e.acc, i, n - 1);
        budget -= n - 1;
        d = &o->direct[i];
        length = 1 + d->words;
    }
    goto* kLabels[kEntryFirst + d->handler];
}
copies : {
    // The same for a run of copies.
    const uint32_t n = o->copy_run[i];
    if (n <= budget + 1) {
        const CopyRun& run = o->copy_runs[i];
        const CopyStep* c = &o->copies[run.first];
        for (uint32_t k = 1; k < n; ++k, ++c) *c->to = *c->from;
        budget -= n - 1;
        i += run.words;
        d = &o->direct[i];
        length = 1 + d->words;
    }
    goto* kLabels[kEntryFirst + d->handler];
}
move:
    run_move(e, o, i);
    i += 2;
    if (m.fdma_active) goto leave;  // a DMA step is due before the next word
    if (budget == 0) goto leave;
    e.wb = -1;
    DSPP_NEXT;
jump:
    i = (o->code[i] & 0x3FF) - o->code_base;
    if (i >= o->code_length) goto leave;
    DSPP_NEXT;
branch : {
    const uint16_t w = o->code[i];
    if (e.branch_taken(w)) {
        i = (w & 0x3FF) - o->code_base;
        if (i >= o->code_length) goto leave;
    } else {
        ++i;
    }
    DSPP_NEXT;
}
sleep:
    slept = true;
    e.wb = -1;
    goto out;
    DSPP_FOR_HANDLERS(DSPP_HANDLER)
#undef DSPP_HANDLER
#undef DSPP_NEXT
other:
    ++budget;  // not run here
leave:
out:
    e.pc = (o->code_base + i) & 0x3FF;
    e.save();
    return budget0 - budget;
}

// The step loop, with the trace lines compiled in or out, from step s0 at
// sim's pc (its DMA step already made when `dma_done`).
template <bool kTrace>
void run_steps(DsppSim* sim, uint32_t s0, bool dma_done) {
    Machine& m = *sim->m;
    uint32_t slots[8];
    Exec e(sim, slots);
    DsppSim* o = sim;  // the instance whose code runs at pc
    for (uint32_t s = s0;; ++s) {
        if (dma_done)
            dma_done = false;
        else if (m.fdma_active && dspp_run_fdma(sim) < 0)
            m.fdma_active = 0;
        bool owned;
        if (kTrace && s <= 255) {
            std::fprintf(stderr, "[dspp] pc=%03u cmd=%04X acc=%06X C%dZ%dN%dV%dX%d wb=%d\n", e.pc,
                         fetch(sim, e.pc, owned), e.acc & 0xFFFFF, int(e.c), int(e.z()), int(e.n()), int(e.v),
                         int(e.x()), e.wb);
        }
        if (s == kStepLimit) {
            e.save();
            step_limit_line(sim);
            return;
        }
        e.wb = -1;
        const uint32_t at = e.pc;
        uint32_t rel = at - o->code_base;
        if (rel >= o->code_length) {
            o = code_owner(sim, at);
            if (!o) {
                // Another instance's word through the generic path, or an
                // unowned one, which ends the tick.
                o = sim;
                const uint16_t w = fetch(sim, at, owned);
                if (!owned) break;
                e.pc = (at + 1) & 0x3FF;
                if (!(w & 0x8000)) {
                    e.arithmetic(w);
                } else if (!e.control(w)) {
                    e.pc = at;
                    break;
                }
                continue;
            }
            rel = at - o->code_base;
        }
        switch (state_at(o, rel)) {
        case kDecodeDirect:
        case kDecodeDirectRegisters:
        case kDecodeJump:
            if (!kTrace && !m.fdma_active) goto threaded;
            if (state_at(o, rel) == kDecodeJump) {
                e.pc = o->code[rel] & 0x3FF;
                continue;
            } else {
                DirectOp& d = o->direct[rel];
                const RegisterReads& r = o->reg_reads[rel];
                for (uint32_t k = 0; k < r.count; ++k)
                    o->operand_value[r.word[k]] = dspp_register_read(sim, r.address[k]);
                e.pc = (at + 1 + d.words) & 0x3FF;
                run_direct(e, d);
                continue;
            }
        case kDecodeMove:
            if (!kTrace && !m.fdma_active) goto threaded;
            run_move(e, o, rel);
            e.pc = (at + 2) & 0x3FF;
            continue;
        case kDecodeFast:
            e.pc = (at + 1) & 0x3FF;
            e.arithmetic(o->code[rel], o->decoded[rel]);
            continue;
        case kDecodeSleep:
            break;  // pc stays at the SLEEP word
        case kDecodeBranch:
            if (!kTrace && !m.fdma_active) goto threaded;
            [[fallthrough]];
        default: {
            const uint16_t w = o->code[rel];
            e.pc = (at + 1) & 0x3FF;
            if (!(w & 0x8000)) {
                e.arithmetic(w);
                continue;
            }
            if (e.control(w)) continue;
            e.pc = at;  // left pointing at the SLEEP word
            break;
        }
        }
        break;

    threaded: {
        bool slept = false;
        e.save();
        const uint32_t ran = run_threaded(sim, o, rel, kStepLimit - s, slept);
        e = Exec(sim, slots);
        if (slept) break;  // pc at the SLEEP word
        s += ran - 1;      // the loop counts the last one
    }
    }
    e.save();
}

}  // namespace

extern "C" void dspp_sim_tick(DsppSim* sim) {
    if (!sim) return;
    for (uint32_t i = 0; i < sim->move_count; ++i) store(sim, sim->moves[i][0], load(sim, sim->moves[i][1]));
    if (!sim->run) return;
    dspp_sim_reset_cycle(sim);
    if (trace_enabled()) {
        run_steps<true>(sim, 0, false);
        return;
    }
    // Most ticks run from the first step to SLEEP in one threaded run.
    Machine& m = *sim->m;
    if (m.fdma_active && dspp_run_fdma(sim) < 0) m.fdma_active = 0;
    uint32_t ran = 0;
    if (!m.fdma_active && g_direct_ops.load(std::memory_order_relaxed)) {
        bool slept = false;
        ran = run_threaded(sim, sim, 0, kStepLimit, slept);
        if (slept) return;
    }
    run_steps<false>(sim, ran, ran == 0);
}

extern "C" void dspp_sim_tick_n(DsppSim* sim, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dspp_sim_tick(sim);
}
