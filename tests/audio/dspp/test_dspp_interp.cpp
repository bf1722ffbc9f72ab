// The instruction interpreter on programs from the test assembler: the ALU,
// flags, shifts and saturation, operand forms and write-back, calls,
// branches, moves, FIFO registers as operands, and the tick's limits.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dspp_test_util.h"

using namespace dspp_test;
using namespace tessel::testbed::dasm;

namespace {

constexpr uint16_t kSrc = 10, kDst = 11;

class DsppInterp : public ::testing::Test {
protected:
    Space space;
    DsppSim* sim = nullptr;
    // Places the program in a fresh instance and ticks it once.
    void run(const std::vector<uint16_t>& code) {
        load(code);
        dspp_sim_tick(sim);
    }
    void load(const std::vector<uint16_t>& code) {
        DsppProgram p;
        p.code = code;
        if (sim) space.destroy(sim);
        sim = space.make(p);
        ASSERT_TRUE(sim);
    }
    uint16_t& word(uint32_t a) { return space->data[a]; }
    std::string flags() const {
        return std::string("C") + char('0' + sim->c) + "Z" + char('0' + sim->z) + "N" + char('0' + sim->n) + "V" +
               char('0' + sim->v) + "X" + char('0' + sim->x);
    }
};

// Loads ACC with a data word: ACC = word << 4.
std::vector<uint16_t> load_acc(uint16_t from) { return {arith(1, kOperand, kAcc, kPassA, 0), addr(from)}; }

TEST_F(DsppInterp, AddOverflowsAndSaturates) {
    word(kSrc) = 0x7FFF;
    std::vector<uint16_t> code = load_acc(kSrc);
    code.insert(code.end(), {arith(2, kAcc, kOperand, kAdd, 0), imm(1), addr(kDst), kSleep});
    run(code);
    EXPECT_EQ(sim->acc, 0x80000u);
    EXPECT_EQ(flags(), "C0Z0N1V1X1");
    EXPECT_EQ(word(kDst), 0x8000);

    code[2] = arith(2, kAcc, kOperand, kAdd, 7);
    run(code);
    EXPECT_EQ(sim->acc, 0x7FFFFu);
    EXPECT_EQ(word(kDst), 0x7FFF);
}

TEST_F(DsppInterp, RightShiftIsArithmeticOrLogicalByOperation) {
    word(kSrc) = 0x8000;
    std::vector<uint16_t> code = load_acc(kSrc);
    code.insert(code.end(), {arith(0, kAcc, kAcc, kPassA, 15), kSleep});
    run(code);
    EXPECT_EQ(sim->acc, 0xC0000u);
    code[2] = arith(0, kAcc, kAcc, kPassL, 15);
    run(code);
    EXPECT_EQ(sim->acc, 0x40000u);
}

TEST_F(DsppInterp, AluAndShiftTable) {
    struct Case {
        uint16_t a, b, op, shift;
        uint32_t acc;
        const char* flags;
    } cases[] = {
        {0x0010, 0x0001, kSub, 0, 0x000F0, "C0Z0N0V0X1"},
        {0x0001, 0x0010, kSub, 0, 0xFFF10, "C1Z0N1V0X1"},
        {0x8000, 0x0001, kSub, 0, 0x7FFF0, "C0Z0N0V1X1"},
        {0xFFFF, 0x0001, kAdd, 0, 0x00000, "C1Z1N0V0X1"},
        {0x0000, 0x0003, kNegB, 0, 0xFFFD0, "C0Z0N1V0X1"},
        {0x7FFF, 0x0000, kInc, 0, 0x7FFF1, "C0Z0N0V0X0"},
        {0x00F0, 0x0F0F, kAnd, 0, 0x00000, "C0Z1N0V0X1"},
        {0x00F0, 0x0F0F, kNand, 0, 0xFFFFF, "C0Z0N1V0X0"},
        {0x00F0, 0x0F0F, kOr, 0, 0x0FFF0, "C0Z0N0V0X1"},
        {0x00F0, 0x0F0F, kNor, 0, 0xF000F, "C0Z0N1V0X0"},
        {0x00F0, 0x0FF0, kXor, 0, 0x0F000, "C0Z0N0V0X1"},
        {0x00F0, 0x0FF0, kXnor, 0, 0xF0FFF, "C0Z0N1V0X0"},
        {0x00F0, 0x0000, kNot, 0, 0xFF0FF, "C0Z0N1V0X0"},
        {0x0001, 0x0000, kPassA, 6, 0x01000, "C0Z0N0V0X1"},   // left by 8
        {0x8000, 0x0000, kPassA, 1, 0x00000, "C0Z0N1V0X1"},   // left by 1 drops the sign
        {0x8000, 0x0000, kPassA, 9, 0xFFFF8, "C0Z0N1V0X1"},   // right by 16
        {0x1234, 0x0000, kPassA, 8, 0x12340, "C0Z0N0V0X1"},   // code 8 from the operand: 0
    };
    for (const Case& c : cases) {
        word(kSrc) = c.a;
        word(kSrc + 1) = c.b;
        word(kSrc + 2) = 0;  // the shift operand of code 8
        std::vector<uint16_t> code = load_acc(kSrc);
        if (c.shift == 8)
            code.insert(code.end(), {arith(2, kAcc, kOperand, c.op, 8), addr(kSrc + 1), addr(kSrc + 2), addr(kDst)});
        else
            code.insert(code.end(), {arith(2, kAcc, kOperand, c.op, c.shift), addr(kSrc + 1), addr(kDst)});
        code.push_back(kSleep);
        run(code);
        EXPECT_EQ(sim->acc, c.acc) << c.a << " op " << c.op << " shift " << c.shift;
        EXPECT_EQ(flags(), c.flags) << c.a << " op " << c.op << " shift " << c.shift;
    }
}

TEST_F(DsppInterp, CarryOperationsAndProduct) {
    word(kSrc) = 0x4000;
    // ACC = 0x4000 * 0x4000 >> 11 (a quarter), then + C << 4 with C set.
    run({arith(2, kProduct, kAcc, kPassA, 0, true), addr(kSrc), addr(kSrc), kSleep});
    EXPECT_EQ(sim->acc, 0x20000u);
    // Product with the ACC as second factor: -1.0 * 0.25.
    word(kSrc + 1) = 0x8000;
    std::vector<uint16_t> code = {arith(2, kProduct, kAcc, kPassA, 0, true), addr(kSrc), addr(kSrc),
                                  arith(1, kProduct, kAcc, kPassA, 0), addr(kSrc + 1), kSleep};
    run(code);
    EXPECT_EQ(sim->acc, 0xE0000u);
    // 0xFFFF + 1 carries; the carry then adds one sample unit.
    word(kSrc + 2) = 0xFFFF;
    run({arith(1, kOperand, kAcc, kPassA, 0), addr(kSrc + 2), arith(1, kAcc, kOperand, kAdd, 0), imm(1),
         arith(0, kAcc, kAcc, kAddC, 0), kSleep});
    EXPECT_EQ(sim->acc, 0x10u);
    EXPECT_EQ(sim->c, 0);
}

// The carry-in forms subtract the carry one sample unit up (C << 4) and
// borrow below 0; the decrement overflows only leaving the most negative
// value, so saturation keeps 0 - 1 at -1 and pins 0x80000 - 1 at 0x80000.
TEST_F(DsppInterp, BorrowAndDecrementAtTheirBoundaries) {
    constexpr uint16_t kAll = 20, kOne = 21;
    struct Case {
        const char* what;
        bool carry;  // C before the operation
        uint16_t a, op, shift;
        uint32_t acc;
        const char* flags;
    } cases[] = {
        {"0 - (C << 4) borrows", true, 0x0000, kSubC, 0, 0xFFFF0, "C1Z0N1V0X1"},
        {"1 - (C << 4) is 0", true, 0x0001, kSubC, 0, 0x00000, "C0Z1N0V0X1"},
        {"0 - (C << 4) with C clear", false, 0x0000, kSubC, 0, 0x00000, "C0Z1N0V0X1"},
        {"0x8000 - (C << 4) never overflows", true, 0x8000, kSubC, 7, 0x7FFF0, "C0Z0N0V0X1"},
        {"0 - 1", false, 0x0000, kDec, 0, 0xFFFFF, "C0Z0N1V0X0"},
        {"0 - 1 saturating stays -1", true, 0x0000, kDec, 7, 0xFFFFF, "C0Z0N1V0X0"},
        {"0x80000 - 1 overflows", false, 0x8000, kDec, 0, 0x7FFFF, "C0Z0N0V1X0"},
        {"0x80000 - 1 saturating", false, 0x8000, kDec, 7, 0x80000, "C0Z0N0V1X0"},
        {"0x10 - 1", true, 0x0001, kDec, 7, 0x0000F, "C0Z1N0V0X0"},
    };
    word(kAll) = 0xFFFF;
    word(kOne) = 0x0001;
    for (const Case& c : cases) {
        word(kSrc) = c.a;
        word(kDst) = 0x5A5A;
        // C: 0xFFFF0 + 0x10 carries, 0x10 + 0x10 does not.
        std::vector<uint16_t> code = {arith(2, kOperand, kOperand, kAdd, 0), addr(c.carry ? kAll : kOne), addr(kOne)};
        if (c.op == kSubC) {
            code.insert(code.end(), {arith(2, kOperand, kAcc, c.op, c.shift), addr(kSrc), addr(kDst)});
        } else {
            const std::vector<uint16_t> load = load_acc(kSrc);
            code.insert(code.end(), load.begin(), load.end());
            code.insert(code.end(), {arith(1, kAcc, kAcc, c.op, c.shift), addr(kDst)});
        }
        code.push_back(kSleep);
        run(code);
        EXPECT_EQ(sim->acc, c.acc) << c.what;
        EXPECT_EQ(flags(), c.flags) << c.what;
        EXPECT_EQ(word(kDst), uint16_t(c.acc >> 4)) << c.what;
    }
}

TEST_F(DsppInterp, ImmediateWords) {
    struct Case {
        uint16_t word;
        uint32_t acc;
    } cases[] = {{0xE000, 0}, {0xC005, 0x50}, {0xD005, 0xF0050}, {0xE001, 0x80}, {0xCFFF, 0xFFF0}, {0xDFFF, 0xFFFF0}};
    for (const Case& c : cases) {
        run({arith(1, kOperand, kAcc, kPassA, 0), c.word, kSleep});
        EXPECT_EQ(sim->acc, c.acc) << std::hex << c.word;
    }
}

TEST_F(DsppInterp, FourOperandFormPassesTheLastTwo) {
    word(kSrc) = 0x1234;
    word(12) = 0x5555;
    run({arith(0, kOperand, kAcc, kPassA, 0), addr(kSrc), addr(kDst), addr(12), addr(13), kSleep});
    EXPECT_EQ(word(kDst), 0x1234);
    EXPECT_EQ(word(12), 0x5555);
    EXPECT_EQ(word(13), 0);
    EXPECT_EQ(sim->pc, 5u);  // stopped at the SLEEP after the skipped words
}

// A word with no operand count takes four operands only when input A or B
// reads one (the operand forms 1 and 2, not ACC or the product); a shift
// operand takes one more. The tick sleeps on the first word past them.
TEST_F(DsppInterp, AnOmittedOperandCountTakesFourOnlyForAnOperandInput) {
    const struct {
        uint16_t a, b, shift;
        uint32_t sleeps_at;
    } cases[] = {
        {kAcc, kAcc, 0, 1},     {kOperand, kAcc, 0, 5}, {2, kAcc, 0, 5}, {kProduct, kAcc, 0, 1},
        {kAcc, kOperand, 0, 5}, {kAcc, 2, 0, 5},        {kAcc, kProduct, 0, 1}, {kAcc, kAcc, 8, 2},
    };
    for (const auto& c : cases) {
        run({arith(0, c.a, c.b, kPassA, c.shift), kSleep, kSleep, kSleep, kSleep, kSleep, kSleep});
        EXPECT_EQ(sim->pc, c.sleeps_at) << c.a << " " << c.b << " shift " << c.shift;
    }
}

TEST_F(DsppInterp, RegisterFieldOperandsAndWriteBack) {
    // B0..B3 = 0x40.. ; field r addresses B[r/4] + r%4.
    word(0x41) = 0x0111;
    word(0x46) = 0x0222;
    word(0x4C) = 0x45;
    std::vector<uint16_t> code = {set_base(0x40, 0), arith(2, kOperand, kOperand, kAdd, 0), field2(1, 6, true, true),
                                  kSleep};
    run(code);
    EXPECT_EQ(word(0x46), 0x0333);  // the second field took the result
    EXPECT_EQ(word(0x41), 0x0111);
    code[2] = field2(1, 6, true, false);
    run(code);
    EXPECT_EQ(word(0x41), 0x0444);
    // Neither write-back bit: the result goes to no field, an odd second
    // field included.
    word(0x41) = 0x0111;
    word(0x45) = 0x0222;
    code[2] = field2(1, 5);
    run(code);
    EXPECT_EQ(word(0x41), 0x0111);
    EXPECT_EQ(word(0x45), 0x0222);
    // Packed three fields: A, B and destination; the indirect field reads 0x4C.
    word(0x41) = 0x0111;
    run({set_base(0x40, 0), arith(3, kOperand, kOperand, kAdd, 0), fields3(1, 6, 16 | 12), kSleep});
    EXPECT_EQ(word(0x45), 0x0444);
    // A single write-back field and a base set for one register only.
    run({set_base(0x40, 0), set_base(0x60, 2), arith(1, kOperand, kAcc, kPassA, 0), field1(8, true), kSleep});
    EXPECT_EQ(sim->base[0], 0x40u);
    EXPECT_EQ(sim->base[1], 0x44u);
    EXPECT_EQ(sim->base[2], 0x60u);
    EXPECT_EQ(sim->base[3], 0x4Cu) << "setting all four reaches the last";
    // A single field without write-back is read as the operand.
    word(0x41) = 0x0123;
    run({set_base(0x40, 0), arith(1, kOperand, kAcc, kPassA, 0), field1(1), kSleep});
    EXPECT_EQ(sim->acc, 0x1230u);
    EXPECT_EQ(word(0x41), 0x0123);
    // Indirect address operand with write-back to the final address.
    word(0x30) = 0x31;
    word(0x31) = 0x0007;
    run({arith(1, kOperand, kAcc, kInc, 1), addr(0x30, true, true), kSleep});
    EXPECT_EQ(word(0x31), 0x000E);  // (7 << 4 + 1) << 1 = 0xE2 → 0x000E
}

TEST_F(DsppInterp, CallsAndReturns) {
    run({call(1), call(2), call(3), call(4), call(6), kSleep, kSleep});
    EXPECT_EQ(sim->depth, 4u);
    EXPECT_EQ(sim->stack[3], 4u);  // the fifth call pushed nothing
    EXPECT_EQ(sim->pc, 6u);

    // A return at depth 0 goes on; a call and its return.
    word(kSrc) = 3;
    run({kReturn, arith(1, kOperand, kAcc, kPassA, 0), addr(kSrc), call(5), kSleep, arith(1, kOperand, kAcc, kInc, 0),
         addr(kSrc), kReturn});
    EXPECT_EQ(sim->acc, 0x31u);
    EXPECT_EQ(sim->pc, 4u);
    EXPECT_EQ(sim->depth, 0u);

    // Jump to ACC bits 13..4.
    run({arith(1, kOperand, kAcc, kPassA, 0), imm(4), kJumpAcc, jump(0), kSleep});
    EXPECT_EQ(sim->pc, 4u);
}

// A tick left inside a call with its bases moved: the next cycle starts
// at the first word, outside every call, with B0..B3 = 0, 4, 8, 12.
TEST_F(DsppInterp, EachCycleStartsAtTheFirstWordWithFreshBasesAndNoCall) {
    run({set_base(0x40, 0), set_base(0x60, 3), call(4), kSleep, kSleep});
    ASSERT_EQ(sim->depth, 1u);
    ASSERT_EQ(sim->base[0], 0x40u);
    ASSERT_EQ(sim->base[3], 0x60u);
    dspp_sim_reset_cycle(sim);
    EXPECT_EQ(sim->pc, sim->code_base);
    EXPECT_EQ(sim->depth, 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sim->base[i], 4 * i) << "B" << i;
    // No instance: nothing to reset, set or tick.
    dspp_sim_reset_cycle(nullptr);
    dspp_sim_set_gwilling(nullptr, 1);
    dspp_sim_tick(nullptr);
}

TEST_F(DsppInterp, Branches) {
    struct Case {
        uint16_t word;
        uint8_t c, z, n, v, x;
        bool taken;
    } cases[] = {
        {branch_if(kFlagC, 4), 1, 0, 0, 0, 0, true},
        {branch_if(kFlagC, 4), 0, 1, 1, 1, 1, false},
        {branch_if(kFlagC | kFlagZ, 4), 1, 0, 0, 0, 0, false},
        {branch_if(kFlagN | kFlagV, 4), 0, 0, 1, 1, 0, true},
        {branch_if(0, 4), 0, 0, 0, 0, 0, true},
        {branch_unless(0, 4), 1, 1, 1, 1, 1, false},
        {branch_unless(kFlagZ, 4), 0, 0, 0, 0, 0, true},
        {branch_unless(kFlagZ, 4), 0, 1, 0, 0, 0, false},
        {branch_cond(0, 4), 0, 0, 1, 0, 0, true},
        {branch_cond(0, 4), 0, 0, 1, 1, 0, false},
        {branch_cond(1, 4), 0, 1, 0, 0, 0, true},
        {branch_cond(2, 4), 0, 0, 1, 1, 0, true},
        {branch_cond(3, 4), 0, 1, 0, 0, 0, false},
        {branch_cond(3, 4), 0, 0, 0, 0, 0, true},
        {branch_cond(4, 4), 1, 0, 0, 0, 0, true},
        {branch_cond(4, 4), 1, 1, 0, 0, 0, false},
        {branch_cond(5, 4), 0, 0, 0, 0, 0, true},
        {branch_cond(5, 4), 1, 0, 0, 0, 0, false},
        {branch_cond(6, 4), 0, 0, 0, 0, 1, true},
        {branch_cond(7, 4), 0, 0, 0, 0, 1, false},
        // An odd target's low bit is no flag.
        {branch_if(kFlagZ, 5), 0, 1, 0, 0, 0, true},
        {branch_if(kFlagN, 5), 0, 0, 1, 0, 0, true},
        {branch_unless(kFlagZ, 5), 0, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        load({c.word, arith(1, kOperand, kAcc, kPassA, 0), imm(1), kSleep, kNop, arith(1, kOperand, kAcc, kPassA, 0),
              imm(2), kSleep});
        sim->c = c.c, sim->z = c.z, sim->n = c.n, sim->v = c.v, sim->x = c.x;
        dspp_sim_tick(sim);
        EXPECT_EQ(sim->acc, c.taken ? 0x20u : 0x10u) << std::hex << c.word << " " << int(c.c) << int(c.z)
                                                      << int(c.n) << int(c.v) << int(c.x);
    }
}

TEST_F(DsppInterp, MovesAndFifoRegisters) {
    word(0x20) = 0x21;
    run({set_base(0x100, 0), move_field(1), imm(9), move(0x22), imm_signed(-1), move_ind(0x20), imm(7), kSleep});
    EXPECT_EQ(word(0x101), 9);
    EXPECT_EQ(word(0x22), 0xFFFF);
    EXPECT_EQ(word(0x21), 7);

    // A move into a push register pushes once; a pop operand pops once,
    // when it is consumed, and never when it is not.
    load({move(fifo_data(3)), imm(5), arith(2, kOperand, kAcc, kPassA, 0), addr(kSrc, true), addr(fifo_data(2)),
          arith(1, kOperand, kAcc, kPassA, 0), addr(fifo_data(2)), kSleep});
    dspp_sim_fifo_push(sim, 2, 10);
    dspp_sim_fifo_push(sim, 2, 20);
    dspp_sim_tick(sim);
    EXPECT_EQ(space->machine.fifos[3].count, 1);
    EXPECT_EQ(space->machine.fifos[3].entries[0], 5);
    EXPECT_EQ(sim->acc, 0xA0u);
    EXPECT_EQ(space->machine.fifos[2].count, 1);
}

TEST_F(DsppInterp, TickLimitsAndPendingMoves) {
    // A first-word SLEEP executes once; pending moves run first, also with
    // the run flag off.
    load({kSleep, move(0x30), imm(1), kSleep});
    dspp_sim_connect_move(sim, 0x31, 0x32);
    word(0x32) = 66;
    dspp_sim_tick(sim);
    EXPECT_EQ(word(0x31), 66);
    EXPECT_EQ(word(0x30), 0);
    EXPECT_EQ(sim->pc, sim->code_base);
    word(0x32) = 67;
    dspp_sim_set_gwilling(sim, 0);
    dspp_sim_poke_code(sim, 0, kNop);
    dspp_sim_tick(sim);
    EXPECT_EQ(word(0x31), 67);
    EXPECT_EQ(word(0x30), 0);
    dspp_sim_set_gwilling(sim, 1);
    dspp_sim_tick(sim);
    EXPECT_EQ(word(0x30), 1);

    // Running off the end into unowned code ends the tick silently.
    load({kNop, kNop});
    const std::string quiet = fs_test::stderr_of([&] { dspp_sim_tick(sim); });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(sim->pc, sim->code_base + 2);

    // A program that never sleeps stops at 4,096 instructions. The line
    // prints for the first 32 such ticks, then once a closing line, then
    // nothing.
    load({arith(0, kAcc, kAcc, kInc, 0), jump(0)});
    tessel::dspp::reset_step_limit_lines();
    const std::string err = fs_test::stderr_of([&] { dspp_sim_tick(sim); });
    EXPECT_EQ(sim->acc, 2048u);
    EXPECT_EQ(err, "[dspp] ERROR: no SLEEP within 4096 steps (pc=000 cmd=0060)\n");
    const std::string more = fs_test::stderr_of([&] {
        for (int i = 1; i < 34; ++i) dspp_sim_tick(sim);
    });
    const std::string line = "[dspp] ERROR: no SLEEP within 4096 steps";
    size_t lines = 0;
    for (size_t at = more.find(line); at != std::string::npos; at = more.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 31u) << more;
    EXPECT_EQ(more.substr(more.size() - 46), "[dspp] (further step-limit errors suppressed)\n");
}

// A SLEEP that is the 4,096th step still ends the tick cleanly; one step
// later the limit cuts it. Two slot-form words first, so the counted loop
// runs inside the step loop, with direct handlers and without.
TEST_F(DsppInterp, SleepAsTheLastAllowedStepEndsTheTick) {
    const struct {
        uint16_t turns;
        const char* err;
    } cases[] = {
        {2046, ""},  // 3 + 2 * 2046 = 4095: the SLEEP is step 4,096
        {2047, "[dspp] ERROR: no SLEEP within 4096 steps (pc=006 cmd=D404)\n"},  // cut at the last branch
    };
    for (const bool direct : {true, false}) {
        tessel::dspp::set_direct_ops(direct);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.turns << (direct ? " direct" : " slot form"));
            load({kNop, kNop, arith(1, kOperand, kAcc, kPassA, 0), addr(20), arith(1, kAcc, kOperand, kSub, 0),
                  imm(1), branch_unless(kFlagZ, 4), kSleep});
            word(20) = c.turns;
            tessel::dspp::reset_step_limit_lines();
            EXPECT_EQ(fs_test::stderr_of([&] { dspp_sim_tick(sim); }), c.err);
        }
    }
    tessel::dspp::set_direct_ops(true);
}

// A move that starts FIFO activity lets the DMA step in before the next
// instruction, also amid arithmetic that runs back to back.
TEST_F(DsppInterp, DmaStepFollowsAMoveThatPopsAFifo) {
    load({arith(1, kOperand, kAcc, kPassA, 0), addr(kSrc), move(fifo_advance(0)), imm_hi(0x8000),
          arith(1, kOperand, kAcc, kPassA, 0), addr(fifo_count(0)), arith(1, kAcc, kAcc, kPassA, 0), addr(kDst),
          kSleep});
    std::vector<uint8_t> stream(64, 0x22);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 0, stream.data(), 32, 0), 0);
    dspp_sim_dma_set_control(sim, 0, 1, 0);
    for (int i = 0; i < 5; ++i) dspp_sim_fifo_push(sim, 0, 1);  // five held: not ready
    ASSERT_EQ(dspp_run_fdma(sim), -1);
    dspp_sim_tick(sim);
    EXPECT_EQ(word(kDst), 8) << "one popped, then four more from the DMA step";
}

// While channels are ready the engine takes one step before each word:
// two input channels that each want two steps, channel 7 served first.
// Around a branch and a move, channel 3 is not filled yet when the move
// reads its count; before direct arithmetic and a jump, channel 7 takes the
// steps before the tick and the first two words, channel 3 those before the
// next two, so the second read of its count sees one step's four samples.
// Each program runs in a fresh space.
TEST(DsppDmaSteps, OneBeforeEachWord) {
    struct Case {
        const char* what;
        std::vector<uint16_t> code;
        uint16_t dst;
        uint8_t count3;
    } cases[] = {
        {"branch and move", {branch_if(0, 1), move(kDst), addr(fifo_count(3)), kSleep}, 0, 4},
        {"direct words and a jump",
         {arith(1, kOperand, kAcc, kPassA, 0), addr(fifo_count(3)), jump(3), arith(1, kOperand, kAcc, kPassA, 0),
          addr(fifo_count(3)), arith(1, kAcc, kAcc, kPassA, 0), addr(kDst), kSleep},
         4, 8},
    };
    for (const Case& c : cases) {
        Space space;
        DsppProgram p;
        p.code = c.code;
        DsppSim* sim = space.make(p);
        ASSERT_TRUE(sim);
        std::vector<uint8_t> stream(64, 0x22);
        ASSERT_EQ(dspp_sim_dma_set_current(sim, 3, stream.data(), 32, 0), 0);
        ASSERT_EQ(dspp_sim_dma_set_current(sim, 7, stream.data() + 32, 32, 0), 0);
        dspp_sim_dma_set_control(sim, 3, 1, 0);
        dspp_sim_dma_set_control(sim, 7, 1, 0);
        space->data[kDst] = 0x5A5A;
        dspp_sim_tick(sim);
        EXPECT_EQ(space->data[kDst], c.dst) << c.what;
        EXPECT_EQ(space->machine.fifos[7].count, 8) << c.what;
        EXPECT_EQ(space->machine.fifos[3].count, c.count3) << c.what;
    }
}

// A step that serves channel 0 keeps the engine stepping: channel 3 takes
// the steps before the tick and word 1, channel 0 those before words 2 and
// 3, so the move at word 4 reads its count after both.
TEST(DsppDmaSteps, ServingChannelZeroKeepsTheEngineStepping) {
    Space space;
    DsppProgram p;
    p.code = {kNop, kNop, kNop, kNop, move(kDst), addr(fifo_count(0)), kSleep};
    DsppSim* sim = space.make(p);
    ASSERT_TRUE(sim);
    std::vector<uint8_t> stream(64, 0x22);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 0, stream.data(), 32, 0), 0);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 3, stream.data() + 32, 32, 0), 0);
    dspp_sim_dma_set_control(sim, 0, 1, 0);
    dspp_sim_dma_set_control(sim, 3, 1, 0);
    dspp_sim_tick(sim);
    EXPECT_EQ(space->data[kDst], 8);
    EXPECT_EQ(space->machine.fifos[3].count, 8);
}

// Channel 0 alone, ready when the tick starts, is served there and before
// each word after it: the move at word 3 reads the count of two steps.
TEST(DsppDmaSteps, ChannelZeroReadyAtTheTickIsServedBeforeEachWord) {
    Space space;
    DsppProgram p;
    p.code = {kNop, kNop, move(kDst), addr(fifo_count(0)), kSleep};
    DsppSim* sim = space.make(p);
    ASSERT_TRUE(sim);
    std::vector<uint8_t> stream(64, 0x22);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 0, stream.data(), 32, 0), 0);
    dspp_sim_dma_set_control(sim, 0, 1, 0);
    space->data[kDst] = 0x5A5A;
    dspp_sim_tick(sim);
    EXPECT_EQ(space->data[kDst], 8);
}

// While DMA steps run between the words, an instruction that reads a
// computed register (the latch count at 991) reads it as it runs: one latch
// of the outputs just before makes it 2.
TEST(DsppDmaSteps, AComputedRegisterIsReadWhenItsInstructionRuns) {
    Space space;
    DsppProgram p;
    p.code = {move(983), imm(1), arith(2, 2, kAcc, kPassA, 0), addr(991), addr(kDst), kSleep};
    DsppSim* sim = space.make(p);
    ASSERT_TRUE(sim);
    std::vector<uint8_t> stream(64, 0x22);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 3, stream.data(), 32, 0), 0);
    dspp_sim_dma_set_control(sim, 3, 1, 0);
    space->data[kDst] = 0x5A5A;
    dspp_sim_tick(sim);
    EXPECT_EQ(space->data[kDst], 2);
    EXPECT_EQ(space->machine.fifos[3].count, 8) << "the DMA steps ran";
}

// With the trace switch on every executed word prints its line, past a
// branch too. The switch is read once per process, so the tick runs in a
// fresh one.
TEST(DsppTrace, EveryStepPrintsItsLine) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto traced_tick = [] {
        setenv("M2_DSPP_EXEC_TRACE", "1", 1);
        Space space;
        DsppProgram p;
        // C clear: not taken. Each line shows the write-back address the
        // word before it left: none after a move from an odd address, the
        // operand's after a move whose operand writes back.
        p.code = {branch_if(kFlagC, 1), kNop, move(0x10), addr(0x21), move(0x11), addr(0x23, true), kSleep};
        dspp_sim_tick(space.make(p));
        std::exit(0);
    };
    EXPECT_EXIT(traced_tick(),
        ::testing::ExitedWithCode(0),
        "\\[dspp\\] pc=000 cmd=B801 acc=000000 C0Z0N0V0X0 wb=-1\n"
        "\\[dspp\\] pc=001 cmd=8C00 [^\n]*\n\\[dspp\\] pc=002 cmd=9810 [^\n]* wb=-1\n"
        "\\[dspp\\] pc=004 cmd=9811 [^\n]* wb=-1\n\\[dspp\\] pc=006 cmd=8380 [^\n]* wb=35\n");
    GTEST_FLAG_SET(death_test_style, style);
}

// The step trace stops after its 256th line, the one of step 255 (the
// loop's jump).
TEST(DsppTrace, TheStepTraceEndsAfterStep255) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto traced_tick = [] {
        setenv("M2_DSPP_EXEC_TRACE", "1", 1);
        const std::string log = "dspp_trace_cap_" + std::to_string(getpid()) + ".txt";
        if (!std::freopen(log.c_str(), "w", stderr)) std::_Exit(2);
        Space space;
        DsppProgram p;
        p.code = {kNop, jump(0)};  // runs to the step limit
        dspp_sim_tick(space.make(p));
        std::fflush(stderr);
        std::ifstream in(log);
        std::string line, last;
        int lines = 0;
        while (std::getline(in, line))
            if (line.rfind("[dspp] pc=", 0) == 0) ++lines, last = line;
        std::remove(log.c_str());
        std::_Exit(lines == 256 && last.rfind("[dspp] pc=001 cmd=8400 ", 0) == 0 ? 0 : 1);
    };
    EXPECT_EXIT(traced_tick(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// Code outside the instance's run executes from its owner (a library call).
TEST_F(DsppInterp, CallsIntoAnotherInstance) {
    DsppProgram lib;
    lib.code = {arith(1, kOperand, kAcc, kPassA, 0), imm(0x123), kReturn};
    DsppSim* l = space.make(lib);
    ASSERT_TRUE(l);
    load({call(uint16_t(l->code_base)), kSleep});
    dspp_sim_tick(sim);
    EXPECT_EQ(sim->acc, 0x1230u);
    EXPECT_EQ(l->acc, 0u);
}

// A SLEEP in the other instance's code ends the tick with pc at it, with
// the fast paths on and off (off, every word there takes the slow path).
TEST_F(DsppInterp, ASleepInAnotherInstanceLeavesPcAtIt) {
    DsppProgram lib;
    lib.code = {arith(1, kOperand, kAcc, kPassA, 0), imm(0x45), kSleep};
    DsppSim* l = space.make(lib);
    ASSERT_TRUE(l);
    for (int direct = 0; direct < 2; ++direct) {
        tessel::dspp::set_direct_ops(direct != 0);
        load({call(uint16_t(l->code_base)), kSleep});
        dspp_sim_tick(sim);
        EXPECT_EQ(sim->acc, 0x450u) << direct;
        EXPECT_EQ(sim->pc, l->code_base + 2) << direct;
    }
    tessel::dspp::set_direct_ops(true);
}

// A move that is its instance's last word takes its operand from the word
// after it, in the next instance's code, never from a stale word kept past
// the end of its own.
TEST_F(DsppInterp, MoveAtTheEndOfItsCodeTakesTheNextInstancesWord) {
    load({move(kDst)});
    DsppProgram next;
    next.code = {addr(kSrc + 2), kSleep};
    DsppSim* n = space.make(next);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->code_base, sim->code_base + 1);
    dspp_sim_poke_code(sim, 1, addr(kSrc));
    word(kSrc) = 0x1111;
    word(kSrc + 2) = 0x2222;
    dspp_sim_tick(sim);
    EXPECT_EQ(word(kDst), 0x2222);
}

// So does the operand of an arithmetic word there.
TEST_F(DsppInterp, AnOperandPastTheEndOfItsCodeIsTheNextInstancesWord) {
    load({arith(1, kOperand, kAcc, kPassA, 0)});
    DsppProgram next;
    next.code = {addr(kSrc + 2), kSleep};
    ASSERT_TRUE(space.make(next));
    dspp_sim_poke_code(sim, 1, addr(kSrc));
    word(kSrc) = 0x1111;
    word(kSrc + 2) = 0x2222;
    dspp_sim_tick(sim);
    EXPECT_EQ(sim->acc, 0x22220u);
}

// An instance made alone has no neighbours: a jump out of its code or a
// last word that is no SLEEP ends the tick at the word past it, with what
// ran before kept.
TEST(DsppAlone, LeavingItsCodeEndsTheTick) {
    const struct {
        const char* what;
        std::vector<uint16_t> code;
        uint32_t pc;
    } cases[] = {
        {"jump past the code", {arith(1, kOperand, kAcc, kPassA, 0), imm(5), jump(40), kSleep}, 40},
        {"running off the end", {arith(1, kOperand, kAcc, kPassA, 0), imm(5), kNop}, 3},
    };
    for (const auto& c : cases) {
        DsppProgram p;
        p.code = c.code;
        const DsppTemplate t = parsed(p);
        DsppSim* alone = dspp_sim_create(&t);
        ASSERT_TRUE(alone) << c.what;
        dspp_sim_tick(alone);
        EXPECT_EQ(alone->pc, c.pc) << c.what;
        EXPECT_EQ(alone->acc, 0x50u) << c.what;
        dspp_sim_destroy(alone);
    }
}

}  // namespace

namespace {

struct Outcome {
    std::vector<uint16_t> data;
    std::vector<uint8_t> machine;
    uint32_t acc, pc;
    std::string flags;
    bool operator==(const Outcome& o) const {
        return data == o.data && machine == o.machine && acc == o.acc && pc == o.pc && flags == o.flags;
    }
};

// Data memory, the register file's state, ACC, PC and the flags after a run.
Outcome outcome_of(const Space& space, const DsppSim* sim) {
    const uint8_t* mb = reinterpret_cast<const uint8_t*>(&space->machine);
    return {std::vector<uint16_t>(space->data, space->data + DSPP_DATA_WORDS),
            std::vector<uint8_t>(mb, mb + sizeof space->machine), sim->acc, sim->pc,
            {char('0' + sim->c), char('0' + sim->z), char('0' + sim->n), char('0' + sim->v), char('0' + sim->x)}};
}

// Runs a program from fresh memory both ways, the slot form first: `plant`
// fills data memory, then `ticks` ticks run (their error lines muted).
template <class Plant>
void run_both_ways(const std::vector<uint16_t>& code, int ticks, Plant plant, Outcome (&outcome)[2]) {
    for (int direct = 0; direct < 2; ++direct) {
        tessel::dspp::set_direct_ops(direct != 0);
        Space space;
        DsppProgram p;
        p.code = code;
        DsppSim* sim = space.make(p);
        ASSERT_TRUE(sim);
        plant(space->data);
        (void)fs_test::stderr_of([&] {
            for (int t = 0; t < ticks; ++t) dspp_sim_tick(sim);
        });
        outcome[direct] = outcome_of(space, sim);
    }
    tessel::dspp::set_direct_ops(true);
}

}  // namespace

// Arithmetic on data words runs through specialised handlers; the slot form
// is the reference. Seeded programs of arithmetic words over data words,
// immediates, empty slots and the odd FIFO register, with runs of
// multiply-accumulates and runs of copies among them, each ticked a few times
// from the same memory both ways, must leave the same memory and state.
TEST(DsppDirectOps, MatchTheSlotFormOnSeededPrograms) {
    uint32_t seed = 0x2468ACE1u;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int program = 0; program < 300; ++program) {
        std::vector<uint16_t> code;
        while (code.size() < 100) {
            if (next(3) == 0) {
                // A run of multiply-accumulates (ACC +/- m1 * m2, saturating
                // or not), which the handlers fuse into one loop.
                for (uint32_t k = 0, links = 1 + next(6); k < links; ++k) {
                    const uint16_t form = next(4) ? uint16_t(next(2) ? 7 : 0) : uint16_t(next(16));
                    code.push_back(arith(2, kAcc, kProduct, next(2) ? kAdd : kSub, form, true));
                    for (int f = 0; f < 2; ++f)
                        code.push_back(next(4) ? addr(uint16_t(next(12))) : imm_signed(int(next(8192)) - 4096));
                }
                continue;
            }
            if (next(5) == 0) {
                // A run of copies (ACC = an operand, to a data word, an
                // immediate or nowhere), which the handlers fuse too; some
                // copy a word an earlier one wrote.
                for (uint32_t k = 0, links = 1 + next(5); k < links; ++k) {
                    const uint16_t count = uint16_t(1 + next(2));
                    code.push_back(arith(count, next(2) ? kOperand : 2, next(3) ? kAcc : kOperand, kPassA, 0));
                    code.push_back(next(4) ? addr(uint16_t(next(12))) : imm_signed(int(next(8192)) - 4096));
                    if (count == 2) code.push_back(next(4) ? addr(uint16_t(next(12))) : imm_signed(int(next(8192)) - 4096));
                }
                continue;
            }
            const uint16_t count = uint16_t(next(4));
            const uint16_t a = uint16_t(next(4)), b = uint16_t(next(4));
            const uint16_t op = uint16_t(next(16)), shift = uint16_t(next(16));
            code.push_back(arith(count, a, b, op, shift, next(2) != 0));
            for (uint32_t k = 0, words = 1 + next(5); k < words; ++k) {
                switch (next(6)) {
                case 0: code.push_back(imm_signed(int(next(8192)) - 4096)); break;
                case 1: code.push_back(imm_hi(uint16_t(next(65536)))); break;
                case 2: code.push_back(next(8) ? addr(uint16_t(next(12)), next(4) == 0) : addr(fifo_count(0))); break;
                default: code.push_back(addr(uint16_t(next(12)))); break;
                }
            }
        }
        code.push_back(kSleep);
        std::vector<uint16_t> start(12);
        for (uint16_t& w : start) w = uint16_t(next(65536));

        Outcome outcome[2];
        run_both_ways(code, 3, [&](uint16_t* data) { std::copy(start.begin(), start.end(), data); }, outcome);
        ASSERT_TRUE(outcome[1] == outcome[0]) << "program " << program;
    }
}

namespace {

// A small seeded generator.
struct Seeded {
    uint32_t seed;
    uint32_t operator()(uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    }
};

// An operand word for the mixed programs: data words, immediates, and the
// registers a program reads (FIFO current, next, count, phase, advance
// count, the input registers) or pops.
uint16_t mixed_operand(Seeded& next) {
    switch (next(10)) {
    case 0: return imm_signed(int(next(8192)) - 4096);
    case 1: return imm_hi(uint16_t(next(65536)));
    case 2: {
        const uint16_t f = uint16_t(next(2));
        const uint16_t regs[] = {fifo_current(f), fifo_next(f), fifo_count(f), fifo_phase(f), fifo_advance(f), 752};
        return addr(regs[next(6)]);
    }
    case 3: return addr(fifo_data(uint16_t(next(2))));
    default: return addr(uint16_t(next(12)), next(8) == 0);
    }
}

// Arithmetic words with 1..5 operand words.
void mixed_arith(Seeded& next, std::vector<uint16_t>& code) {
    code.push_back(arith(uint16_t(next(4)), uint16_t(next(4)), uint16_t(next(4)), uint16_t(next(16)),
                         uint16_t(next(16)), next(2) != 0));
    for (uint32_t k = 0, words = 1 + next(5); k < words; ++k) code.push_back(mixed_operand(next));
}

// A move to a data word, an output, a FIFO's data, advance or phase
// register, or to the address a data word holds.
void mixed_move(Seeded& next, std::vector<uint16_t>& code) {
    const uint16_t dests[] = {uint16_t(next(12)), uint16_t(736 + next(8)), fifo_data(uint16_t(next(2))),
                              fifo_advance(uint16_t(next(2))), fifo_phase(0)};
    code.push_back(next(4) ? move(dests[next(5)]) : move_ind(uint16_t(next(12))));
    code.push_back(next(2) ? imm(uint16_t(next(4096))) : mixed_operand(next));
}


// Ticking n frames runs the program n times: none for 0.
TEST_F(DsppInterp, TickingNFramesRunsTheCodeNTimes) {
    load({arith(2, kOperand, kOperand, kAdd, 0), addr(kDst, true), imm(1), kSleep});
    word(kDst) = 0;
    dspp_sim_tick_n(sim, 0);
    EXPECT_EQ(word(kDst), 0);
    dspp_sim_tick_n(sim, 3);
    EXPECT_EQ(word(kDst), 3);
}

// A run of copies that ends its instance's code ends there: a stale copy
// kept past the end is never taken into the run; the word after it comes
// from the next instance.
// A copy that began a run before the code changed, and no longer does,
// runs as the single copy it now is.
TEST_F(DsppInterp, ACopyNoLongerBeginningARunRunsAlone) {
    const uint16_t copy = arith(2, 2, kAcc, kPassA, 0);
    load({copy, addr(20), addr(21), copy, addr(21), addr(22), kSleep});
    dspp_sim_tick(sim);
    dspp_sim_poke_code(sim, 3, arith(2, 2, kAcc, kAdd, 0));  // ACC + the first operand
    word(20) = 0x1111;
    word(21) = word(22) = 0;
    dspp_sim_tick(sim);
    EXPECT_EQ(word(21), 0x1111);
    EXPECT_EQ(word(22), 0x2222);
}

TEST_F(DsppInterp, ARunOfCopiesStopsAtTheEndOfItsCode) {
    const uint16_t copy = arith(2, 2, kAcc, kPassA, 0);  // ACC = the first operand, to the second
    load({copy, addr(20), addr(21), copy, addr(21), addr(22)});
    DsppProgram next;
    next.code = {copy, addr(24), addr(25), kSleep};
    DsppSim* n = space.make(next);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->code_base, sim->code_base + 6);
    const uint16_t stale[] = {copy, addr(23), addr(26)};
    for (uint32_t k = 0; k < 3; ++k) dspp_sim_poke_code(sim, 6 + k, stale[k]);
    word(20) = 0x1111;
    word(23) = 0x3333;
    word(24) = 0x4444;
    dspp_sim_tick(sim);
    EXPECT_EQ(word(21), 0x1111);
    EXPECT_EQ(word(22), 0x1111);
    EXPECT_EQ(word(25), 0x4444);
    EXPECT_EQ(word(26), 0) << "the stale copy ran";
}

// An instruction whose operand is read from a computed register (the
// latch count at 991) just before it runs takes its own words and no more:
// the instruction after it runs whole, both ways.
TEST_F(DsppInterp, AnInstructionReadingAComputedRegisterKeepsItsLength) {
    const uint16_t copy = arith(2, 2, kAcc, kPassA, 0);
    const std::vector<uint16_t> code = {copy, addr(991), addr(20), copy, addr(21), addr(22), kSleep};
    for (int direct = 0; direct < 2; ++direct) {
        tessel::dspp::set_direct_ops(direct != 0);
        load(code);
        word(20) = 0xFFFF;
        word(21) = 0x5555;
        word(22) = 0;
        dspp_sim_tick(sim);
        EXPECT_EQ(word(20), 0) << direct;
        EXPECT_EQ(word(22), 0x5555) << direct;
        EXPECT_EQ(sim->pc, sim->code_base + 6) << direct;
    }
    tessel::dspp::set_direct_ops(true);
}

// Once the code changes so that the operand is an immediate, the register
// is no longer read in its place: the immediate reaches the data word.
TEST_F(DsppInterp, AnOperandChangedFromAComputedRegisterToAnImmediateReadsTheImmediate) {
    const uint16_t copy = arith(2, 2, kAcc, kPassA, 0);
    load({copy, addr(991), addr(20), kSleep});
    word(20) = 0x7777;
    dspp_sim_tick(sim);
    EXPECT_EQ(word(20), 0);
    for (int change = 0; change < 8; ++change) {
        dspp_sim_poke_code(sim, 1, addr(991));
        dspp_sim_tick(sim);
        dspp_sim_poke_code(sim, 1, imm(uint16_t(0x45 + change)));
        dspp_sim_tick(sim);
        EXPECT_EQ(word(20), 0x45 + change) << change;
    }
}

// Address 736, the first past the data words, is output 0 both ways: read
// as an operand it gives 0 (whatever the space's bookkeeping beside the
// data words holds), and a result written there, as the destination or by
// write-back, sets the output.
TEST_F(DsppInterp, TheFirstAddressPastTheDataWordsIsOutputZero) {
    uint32_t at = 0;
    ASSERT_EQ(dspp_sim_space_reserve_words(space.get(), 2, &at), 0);
    ASSERT_EQ(at, 0u);  // marks the first two data words used
    const uint16_t copy = arith(2, 2, kAcc, kPassA, 0);
    for (int direct = 0; direct < 2; ++direct) {
        tessel::dspp::set_direct_ops(direct != 0);
        for (bool writeback : {false, true}) {
            load({copy, addr(736), addr(20), copy, addr(21), addr(736, writeback), kSleep});
            word(20) = 0x7777;
            word(21) = 0x1357;
            dspp_sim_dspi_write(sim, 736, 0);
            dspp_sim_tick(sim);
            EXPECT_EQ(word(20), 0) << direct;
            EXPECT_EQ(dspp_sim_output(sim, 0), 0x1357) << direct << writeback;
        }
    }
    tessel::dspp::set_direct_ops(true);
}

}  // namespace

// The same with every kind of word the fast paths take: direct arithmetic
// that reads side-effect-free registers, FIFO pops in the slot form, moves
// to data words and registers, forward jumps and branches, and calls into
// a library instance's code, over FIFOs that hold samples, one of them fed
// by DMA steps between the instructions. Memory, the register file's state,
// ACC, PC and the flags must match.
TEST(DsppDirectOps, MatchTheSlotFormWithRegistersMovesAndCalls) {
    Seeded next{0x13579BDFu};
    for (int program = 0; program < 200; ++program) {
        // The program runs from code base 0; words to patch with the
        // library's entry point are noted.
        std::vector<uint16_t> code;
        std::vector<size_t> calls;
        while (code.size() < 90) {
            const uint32_t kind = next(10);
            if (kind < 5) {
                mixed_arith(next, code);
            } else if (kind < 7) {
                mixed_move(next, code);
            } else if (kind == 7) {
                // Over the next word, a one-word arithmetic instruction.
                const uint16_t to = uint16_t(code.size() + 2);
                const uint16_t flags[] = {0, kFlagC, kFlagZ, kFlagN, kFlagV};
                const uint16_t forms[] = {jump(to), branch_if(flags[next(5)], to), branch_unless(flags[next(5)], to),
                                          branch_cond(uint16_t(next(8)), to)};
                code.push_back(forms[next(4)]);
                code.push_back(arith(0, kAcc, kAcc, uint16_t(next(16)), uint16_t(next(8))));
            } else if (kind == 8) {
                calls.push_back(code.size());
                code.push_back(call(0));
            } else {
                code.push_back(arith(2, kAcc, kProduct, next(2) ? kAdd : kSub, next(2) ? 7 : 0, true));
                code.push_back(mixed_operand(next));
                code.push_back(mixed_operand(next));
            }
        }
        code.push_back(kSleep);
        std::vector<uint16_t> lib;
        for (uint32_t k = 0; k < 4; ++k) mixed_arith(next, lib);
        mixed_move(next, lib);
        lib.push_back(kReturn);
        std::vector<uint16_t> start(12), samples(12);
        for (uint16_t& w : start) w = uint16_t(next(65536));
        for (uint16_t& w : samples) w = uint16_t(next(65536));

        // DMA feeds FIFO 0 from memory as the program takes from it (one
        // buffer for both runs: the channel's position in it is compared).
        std::vector<uint8_t> stream(samples.size() * 16);
        for (size_t b = 0; b < stream.size(); ++b) stream[b] = uint8_t(samples[b % samples.size()] >> (b & 1 ? 0 : 8));
        Outcome outcome[2];
        for (int direct = 0; direct < 2; ++direct) {
            tessel::dspp::set_direct_ops(direct != 0);
            Space space;
            DsppProgram p, l;
            p.code = code;
            l.code = lib;
            DsppSim* sim = space.make(p);
            DsppSim* callee = space.make(l);
            ASSERT_TRUE(sim && callee);
            ASSERT_EQ(sim->code_base, 0u);
            for (size_t at : calls) dspp_sim_poke_code(sim, uint32_t(at), call(uint16_t(callee->code_base)));
            std::copy(start.begin(), start.end(), space->data);
            ASSERT_EQ(dspp_sim_dma_set_current(sim, 0, stream.data(), uint32_t(stream.size() / 2), 0), 0);
            dspp_sim_dma_set_control(sim, 0, 1, 0);
            for (int t = 0; t < 3; ++t) {
                for (uint32_t k = 0; k < 4; ++k) {
                    dspp_sim_fifo_push(sim, k & 1, samples[(4 * t + k) % samples.size()]);
                }
                dspp_sim_set_input(sim, 0, samples[t]);
                dspp_sim_tick(sim);
            }
            outcome[direct] = outcome_of(space, sim);
        }
        tessel::dspp::set_direct_ops(true);
        ASSERT_TRUE(outcome[1] == outcome[0]) << "program " << program;
    }
}

// Loops that never sleep: the step limit cuts a run of direct instructions,
// a chain of multiply-accumulates, a move or a branch where the slot form
// stops, and leaves the same state.
TEST(DsppDirectOps, StepLimitCutsRunsWhereTheSlotFormStops) {
    const uint16_t mac = arith(2, kAcc, kProduct, kAdd, 7, true);
    const std::vector<std::vector<uint16_t>> loops = {
        // Six steps a turn: the limit falls inside the chain.
        {mac, addr(1), addr(2), mac, addr(3), addr(1), mac, addr(2), addr(2), mac, addr(3), addr(3),
         arith(1, kAcc, kOperand, kAdd, 0), addr(4, true), jump(0)},
        // Seven steps: direct words, a move and a branch back.
        {arith(0, kAcc, kAcc, kInc, 0), arith(1, kOperand, kAcc, kXor, 0), addr(5), move(6), addr(5),
         arith(2, kAcc, kOperand, kAdd, 0), addr(6), addr(7), branch_if(0, 0)},
    };
    for (size_t k = 0; k < loops.size(); ++k) {
        Outcome outcome[2];
        run_both_ways(loops[k], 1, [](uint16_t* data) {
            for (uint16_t a = 1; a < 8; ++a) data[a] = uint16_t(0x1234 * a);
        }, outcome);
        EXPECT_TRUE(outcome[1] == outcome[0]) << "loop " << k;
    }
}

// Chains at the limits of the 20-bit ACC: factors -32768 * -32768 (whose
// product wraps to the most negative value), 32767 and -32767, sums that
// leave the range on either side, added and subtracted, saturating and
// wrapping, from extreme starting values.
TEST(DsppDirectOps, ChainsAtTheLimitsMatchTheSlotForm) {
    Seeded next{0x2B7E1516u};
    const uint16_t factors[] = {0x8000, 0x7FFF, 0x8001, 0x4000, 0x0001, 0xFFFF};
    for (int program = 0; program < 120; ++program) {
        std::vector<uint16_t> code = {arith(1, kOperand, kAcc, kPassA, 0), addr(uint16_t(8 + next(6)))};
        for (uint32_t k = 0, links = 2 + next(6); k < links; ++k) {
            code.push_back(arith(2, kAcc, kProduct, next(2) ? kAdd : kSub, next(4) ? 7 : 0, true));
            code.push_back(addr(uint16_t(8 + next(6))));
            code.push_back(addr(uint16_t(8 + next(6))));
        }
        code.push_back(arith(1, kAcc, kAcc, kPassA, 0));
        code.push_back(addr(20));
        code.push_back(kSleep);
        Outcome outcome[2];
        run_both_ways(code, 1, [&](uint16_t* data) { std::copy(std::begin(factors), std::end(factors), data + 8); },
                      outcome);
        ASSERT_TRUE(outcome[1] == outcome[0]) << "program " << program;
    }
}

// Two runs of copies and two chains of multiply-accumulates in one program
// each keep their own steps: ticked again with new inputs, every run and
// chain reads its own words and writes its own results, both ways.
TEST(DsppDirectOps, RunsAndChainsOfOneProgramKeepTheirOwnSteps) {
    const uint16_t copy = arith(2, 2, kAcc, kPassA, 0);  // ACC = the first operand, to the second
    const uint16_t mac = arith(2, kAcc, kProduct, kAdd, 0, true);  // ACC += m1 * m2, kept nowhere
    std::vector<uint16_t> code;
    // Copies 1..3 to 21..23, an add that ends the run, copies 5..7 to 25..27.
    for (uint16_t k = 1; k <= 3; ++k) code.insert(code.end(), {copy, addr(k), addr(uint16_t(20 + k))});
    code.insert(code.end(), {arith(2, 2, kAcc, kAdd, 0), addr(4), addr(24)});
    for (uint16_t k = 5; k <= 7; ++k) code.insert(code.end(), {copy, addr(k), addr(uint16_t(20 + k))});
    // Chains: ACC = 0, then three products, to 30; again with other factors, to 31.
    for (const uint16_t first : {uint16_t(8), uint16_t(14)}) {
        code.insert(code.end(), {arith(1, kOperand, kAcc, kPassA, 0), imm(0)});
        for (uint16_t k = 0; k < 3; ++k)
            code.insert(code.end(), {mac, addr(uint16_t(first + 2 * k)), addr(uint16_t(first + 2 * k + 1))});
        code.insert(code.end(), {arith(1, kAcc, kAcc, kPassA, 0), addr(first == 8 ? 30 : 31)});
    }
    code.push_back(kSleep);
    // Round r: sources 1..7 hold 0x100 * r + k; the first chain sums the
    // products of 0x800 with 0x100 * r, 0x100 and 0x200 (ACC units, n for
    // n) and stores 0x10 * r + 0x30, the second with 0x10 * r, 0x10 and
    // 0x20 and stores r + 3.
    const auto plant = [](uint16_t* d, uint16_t r) {
        for (uint16_t k = 1; k <= 7; ++k) d[k] = uint16_t(0x100 * r + k);
        const uint16_t firsts[] = {uint16_t(0x100 * r), 0x100, 0x200, uint16_t(0x10 * r), 0x10, 0x20};
        for (int k = 0; k < 6; ++k) d[8 + 2 * k] = 0x800, d[9 + 2 * k] = firsts[k];
    };
    for (int direct = 0; direct < 2; ++direct) {
        tessel::dspp::set_direct_ops(direct != 0);
        Space space;
        DsppProgram p;
        p.code = code;
        DsppSim* sim = space.make(p);
        ASSERT_TRUE(sim);
        for (uint16_t r = 1; r <= 2; ++r) {
            plant(space->data, r);
            dspp_sim_tick(sim);
            for (uint16_t k = 1; k <= 7; ++k) {
                if (k == 4) continue;
                EXPECT_EQ(space->data[20 + k], 0x100 * r + k) << "direct " << direct << " round " << r << " copy " << k;
            }
            EXPECT_EQ(space->data[30], 0x10 * r + 0x30) << "direct " << direct << " round " << r;
            EXPECT_EQ(space->data[31], r + 3) << "direct " << direct << " round " << r;
        }
    }
    tessel::dspp::set_direct_ops(true);
}

// A subtract-borrow between multiply-accumulates takes ACC less the carry,
// not the product its factors make: it is no chain link.
TEST(DsppDirectOps, ASubtractBorrowAmongMultiplyAccumulatesIsNoChainLink) {
    const std::vector<uint16_t> code = {arith(1, kOperand, kAcc, kPassA, 0), addr(8),
                                        arith(2, kAcc, kProduct, kAdd, 0, true), addr(9), addr(10),
                                        arith(2, kAcc, kProduct, kSubC, 0, true), addr(9), addr(10),
                                        arith(2, kAcc, kProduct, kAdd, 0, true), addr(9), addr(10),
                                        arith(1, kAcc, kAcc, kPassA, 0), addr(20), kSleep};
    Outcome outcome[2];
    run_both_ways(code, 1, [](uint16_t* data) { data[8] = 0x0100, data[9] = 0x4000, data[10] = 0x2000; }, outcome);
    EXPECT_EQ(outcome[0].data[20], 0x2100);
    EXPECT_TRUE(outcome[1] == outcome[0]);
}

// Adds-with-carry between multiply-accumulates take ACC plus the carry the
// add before them left (its sum wrapped past 20 bits), not the product
// their factors make: they are no chain links, even back to back.
TEST(DsppDirectOps, AddsWithCarryAmongMultiplyAccumulatesAreNoChainLinks) {
    const std::vector<uint16_t> code = {arith(1, kOperand, kAcc, kPassA, 0), addr(8),
                                        arith(2, kAcc, kProduct, kAdd, 0, true), addr(9), addr(10),
                                        arith(2, kAcc, kProduct, kAddC, 0, true), addr(9), addr(10),
                                        arith(2, kAcc, kProduct, kAddC, 0, true), addr(9), addr(10),
                                        arith(2, kAcc, kProduct, kAdd, 0, true), addr(9), addr(10),
                                        arith(1, kAcc, kAcc, kPassA, 0), addr(20), kSleep};
    Outcome outcome[2];
    run_both_ways(code, 1, [](uint16_t* data) { data[8] = 0xF000, data[9] = 0x4000, data[10] = 0x2000; }, outcome);
    EXPECT_EQ(outcome[0].acc, 0x10010u) << "0xF0000 + 0x10000 wraps to 0 with a carry, which the next add takes";
    EXPECT_TRUE(outcome[1] == outcome[0]);
}

// Multiply-accumulates that keep their result are no chain links: back to
// back, the first one's sum still reaches its data word.
TEST(DsppDirectOps, MultiplyAccumulatesThatKeepTheirResultEachStoreIt) {
    const uint16_t mac = arith(3, kAcc, kProduct, kAdd, 0, true);
    const std::vector<uint16_t> code = {mac, addr(0x10), addr(0x11), addr(0x20),
                                        mac, addr(0x12), addr(0x13), addr(0x21), kSleep};
    Outcome outcome[2];
    run_both_ways(code, 1, [](uint16_t* data) {
        data[0x10] = 0x4000, data[0x11] = 0x4000, data[0x12] = 0x2000, data[0x13] = 0x4000;
        data[0x20] = data[0x21] = 0x5555;
    }, outcome);
    for (int direct = 0; direct < 2; ++direct) {
        EXPECT_EQ(outcome[direct].data[0x20], 0x2000) << direct;
        EXPECT_EQ(outcome[direct].data[0x21], 0x3000) << direct;
    }
    EXPECT_TRUE(outcome[1] == outcome[0]);
}
