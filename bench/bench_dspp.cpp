// Simulated DSPP frames per second for a typical instrument load: the kernel
// and 16 instances (8 samplers of 14 instructions streaming looped delay
// lines through FIFO advance, 4 filters and 2 envelopes of 29 instructions in
// multiply-accumulate chains, an 8-input mixer of 40 writing the latch, one
// library caller). Reported as a multiple of real time (44,100 frames per
// second).
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "audio/dspp/dspp_internal.h"
#include "support/dspp_builder.h"

using namespace tessel::testbed;
using namespace tessel::testbed::dasm;

namespace {

constexpr double kRealTime = 44100.0;

// Adds operand words patched with the address of (resource, part); the
// sites of one pair share a relocation record, chained through the words.
struct Builder {
    DsppProgram& p;
    std::map<uint32_t, size_t> last{};
    void op(uint16_t word) { p.code.push_back(word); }
    void site(uint16_t res, uint16_t part) {
        const uint32_t key = (uint32_t(res) << 16) | part;
        const auto it = last.find(key);
        if (it == last.end())
            p.relocations.push_back({res, part, uint16_t(p.code.size())});
        else
            p.code[it->second] = uint16_t(0x8000 | (p.code.size() - it->second));
        last[key] = p.code.size();
        p.code.push_back(0x8000);
    }
    // An instruction word whose address bits are patched (moves).
    void patched(uint16_t word, uint16_t res, uint16_t part) {
        p.relocations.push_back({res, part, uint16_t(p.code.size())});
        p.code.push_back(word);
    }
};

// Resources: 0 the FIFO, 1 amplitude knob, 2 rate knob, 3 output word,
// 4 state words (word 3 holds the FIFO's advance register address).
DsppProgram sampler() {
    DsppProgram p;
    p.name = "sampler";
    p.resources = {{"Input", DSPP_KIND_FIFO_IN, 1},
                   {"Amplitude", DSPP_KIND_KNOB, 1},
                   {"Rate", DSPP_KIND_KNOB, 1},
                   {"Output", DSPP_KIND_OUTPUT, 1},
                   {"State", DSPP_KIND_DATA, 4},
                   {"Code", DSPP_KIND_CODE, 0}};
    Builder b{p};
    b.op(arith(2, kProduct, kAcc, kPassA, 0, true)), b.site(0, 2), b.site(1, 0);  // current * amplitude
    b.op(arith(2, kAcc, kOperand, kAdd, 7)), b.site(4, 0), b.site(4, 1);          // + state[0] -> state[1]
    b.op(arith(1, kOperand, kAcc, kPassA, 0)), b.site(0, 3);                      // ACC = current
    b.op(arith(2, kAcc, kOperand, kSub, 0)), b.site(4, 1), b.site(4, 2);          // - state[1] -> state[2]
    b.op(arith(2, kProduct, kAcc, kPassA, 9, true)), b.site(4, 2), b.site(1, 0);  // * amplitude >> 16
    b.op(arith(2, kAcc, kOperand, kAdd, 7)), b.site(0, 2), b.site(3, 0);          // + current -> output
    b.op(arith(1, kOperand, kAcc, kPassA, 0)), b.site(4, 1);
    b.op(arith(0, kAcc, kAcc, kPassA, 11));                                       // >> 5
    b.op(arith(2, kAcc, kOperand, kAdd, 0)), b.site(4, 0), b.site(4, 0);          // + state[0] -> state[0]
    b.patched(branch_unless(kFlagZ, 0), 5, uint16_t(p.code.size() + 3));  // skips the AND unless Z
    b.op(arith(1, kOperand, kAcc, kAnd, 0)), b.op(imm(0xFF0));
    b.op(arith(0, kAcc, kAcc, kInc, 0));
    b.patched(move_ind(0), 4, 3), b.site(2, 0);                                   // advance by rate
    b.op(kSleep);
    return p;
}

// Two sections of multiply-accumulate chains, each over a 4-word history.
DsppProgram filter() {
    DsppProgram p;
    p.name = "filter";
    p.resources = {{"Input", DSPP_KIND_INPUT, 1},
                   {"Coeffs", DSPP_KIND_KNOB, 5},
                   {"History", DSPP_KIND_DATA, 8},
                   {"Output", DSPP_KIND_OUTPUT, 1}};
    Builder b{p};
    // ACC = in * c0 + h0 * c1 + h1 * c2 - h2 * c3 - h3 * c4
    b.op(arith(2, kProduct, kAcc, kPassA, 0, true)), b.site(0, 0), b.site(1, 0);
    for (uint16_t i = 0; i < 4; ++i)
        b.op(arith(2, kAcc, kProduct, i < 2 ? kAdd : kSub, 7, true)), b.site(2, i), b.site(1, uint16_t(i + 1));
    b.op(arith(1, kAcc, kAcc, kPassA, 0)), b.site(3, 0);  // output
    // History shift through ACC: h3 = h2, h2 = h1, h1 = h0, h0 = in.
    for (uint16_t i = 3; i > 0; --i) b.op(arith(2, kOperand, kAcc, kPassA, 0)), b.site(2, uint16_t(i - 1)), b.site(2, i);
    b.op(arith(2, kOperand, kAcc, kPassA, 0)), b.site(0, 0), b.site(2, 0);
    // Further taps to the usual length.
    for (uint16_t i = 0; i < 6; ++i)
        b.op(arith(2, kAcc, kProduct, kAdd, 7, true)), b.site(2, uint16_t(i & 3)), b.site(1, uint16_t(i % 5));
    b.op(arith(1, kAcc, kAcc, kPassA, 0)), b.site(3, 0);
    // Second section over h4..h7, fed by the first one's output.
    b.op(arith(2, kProduct, kAcc, kPassA, 0, true)), b.site(3, 0), b.site(1, 0);
    for (uint16_t i = 0; i < 4; ++i)
        b.op(arith(2, kAcc, kProduct, i < 2 ? kAdd : kSub, 7, true)), b.site(2, uint16_t(4 + i)), b.site(1, uint16_t(i + 1));
    b.op(arith(0, kAcc, kAcc, kPassA, 15));  // >> 1
    b.op(arith(2, kAcc, kOperand, kAdd, 7)), b.site(0, 0), b.site(3, 0);  // + input -> output
    for (uint16_t i = 7; i > 4; --i) b.op(arith(2, kOperand, kAcc, kPassA, 0)), b.site(2, uint16_t(i - 1)), b.site(2, i);
    b.op(arith(2, kOperand, kAcc, kPassA, 0)), b.site(3, 0), b.site(2, 4);
    b.op(kSleep);
    return p;
}

// Sums 8 inputs times 8 gains per side, saturating, scales the sum by a
// master gain less its last value, writes outputs 0 and 1 and latches them.
DsppProgram mixer() {
    DsppProgram p;
    p.name = "mixer";
    p.resources = {{"Input", DSPP_KIND_INPUT, 8},
                   {"Gain", DSPP_KIND_KNOB, 8},
                   {"Sum", DSPP_KIND_DATA, 4},
                   {"Master", DSPP_KIND_KNOB, 1}};
    Builder b{p};
    for (uint16_t side = 0; side < 2; ++side) {
        b.op(arith(2, kProduct, kAcc, kPassA, 0, true)), b.site(0, 0), b.site(1, 0);
        for (uint16_t i = 1; i < 8; ++i) b.op(arith(2, kAcc, kProduct, kAdd, 7, true)), b.site(0, i), b.site(1, i);
        b.op(arith(0, kAcc, kAcc, kPassA, side ? 15 : 14));
        b.op(arith(1, kAcc, kAcc, kPassA, 0)), b.site(2, side);
        b.op(arith(2, kProduct, kAcc, kPassA, 0, true)), b.site(2, side), b.site(3, 0);
        b.op(arith(2, kAcc, kOperand, kSub, 7)), b.site(2, uint16_t(side + 2)), b.site(2, uint16_t(side + 2));
        b.op(arith(1, kAcc, kAcc, kPassA, 0)), b.site(2, side);
        b.op(move(uint16_t(736 + side))), b.site(2, side);
    }
    for (int i = 0; i < 10; ++i) b.op(arith(1, kAcc, kOperand, kXor, 0)), b.op(imm(uint16_t(i)));
    b.op(move(983)), b.op(imm(1));
    b.op(kSleep);
    return p;
}

DsppProgram library() {
    DsppProgram p;
    p.name = "lib";
    p.resources = {{"LibState", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}};
    Builder b{p};
    for (uint16_t i = 0; i < 8; ++i) b.op(arith(2, kAcc, kOperand, kAdd, 7)), b.site(0, i & 1), b.site(0, (i + 1) & 1);
    b.op(kReturn);
    return p;
}

DsppProgram caller(uint16_t entry) {
    DsppProgram p;
    p.name = "caller";
    p.resources = {{"LibState", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}};
    Builder b{p};
    b.op(arith(1, kOperand, kAcc, kPassA, 0)), b.site(0, 0);
    b.op(call(entry)), b.op(kSleep);
    return p;
}

struct Load {
    DsppSimSpace* space = dspp_sim_space_create();
    std::vector<DsppSim*> sims;  // the kernel first
    std::vector<DsppDelayLine*> lines;
    DsppSim* library_instance = nullptr;

    DsppSim* add(const DsppProgram& p) {
        const std::vector<uint8_t> b = DsppFile(p).bytes();
        DsppTemplate t;
        if (dspp_parse_template(b.data(), b.size(), &t) != 0) return nullptr;
        DsppSim* s = dspp_sim_create_in_space(&t, space);
        if (s) sims.push_back(s);
        return s;
    }

    Load() {
        DsppProgram kernel;
        kernel.code = {jump(0), kSleep};
        DsppSim* k = add(kernel);
        DsppSim* lib = add(library());
        if (!k || !lib) return;
        dspp_sim_poke_code(k, 0, kSleep);
        for (int i = 0; i < 8; ++i) {
            DsppSim* s = add(sampler());
            if (!s) return;
            const DsppTemplate* r = dspp_sim_resources(s);
            dspp_sim_poke_data(s, r->resources[1].address, 0x6000);
            dspp_sim_poke_data(s, r->resources[2].address, uint16_t(0x3000 + 0x400 * i));
            dspp_sim_poke_data(s, r->resources[4].address + 3, uint16_t(768 + 8 * r->resources[0].address + 2));
            DsppDelayLine* line = dspp_delay_line_create(2 * 4410, 1, 1);
            for (uint32_t k = 0; k < line->sample_count; ++k) line->samples[k] = int16_t(k * 37 * (i + 1));
            dspp_sim_dma_attach_delay_line(s, r->resources[0].address, line, 0, 0);
            lines.push_back(line);
        }
        // Four filters and two envelopes (the same multiply-accumulate shape).
        for (int i = 0; i < 6; ++i) {
            DsppSim* s = add(filter());
            if (!s) return;
            const DsppTemplate* r = dspp_sim_resources(s);
            for (uint32_t k = 0; k < 5; ++k) dspp_sim_poke_data(s, r->resources[1].address + k, uint16_t(0x1000 + k));
            // Each filter reads a sampler's output.
            const DsppTemplate* src = dspp_sim_resources(sims[2 + i]);
            dspp_sim_connect(s, "Input", 0, uint16_t(0x8000 | src->resources[3].address));
        }
        DsppSim* mix = add(mixer());
        if (!mix) return;
        for (uint32_t i = 0; i < 8; ++i) {
            const DsppTemplate* src = dspp_sim_resources(sims[2 + i]);
            dspp_sim_connect(mix, "Input", i, uint16_t(0x8000 | src->resources[3].address));
            dspp_sim_poke_data(mix, dspp_sim_resources(mix)->resources[1].address + i, 0x1000);
        }
        dspp_sim_poke_data(mix, dspp_sim_resources(mix)->resources[3].address, 0x4000);
        add(caller(uint16_t(lib->code_base)));
        // The library itself is never ticked.
        sims.erase(sims.begin() + 1);
        library_instance = lib;
    }
    ~Load() {
        for (auto it = sims.rbegin(); it != sims.rend(); ++it) dspp_sim_destroy(*it);
        dspp_sim_destroy(library_instance);
        for (DsppDelayLine* l : lines) dspp_delay_line_destroy(l);
        dspp_sim_space_destroy(space);
    }
    void frame() {
        for (DsppSim* s : sims) dspp_sim_tick(s);
    }
};

void BM_DsppFrames(benchmark::State& state) {
    tessel::dspp::set_direct_ops(state.range(0) != 0);
    Load load;
    if (load.sims.size() != 17) {  // the kernel and 16 instances
        state.SkipWithError("instrument load did not build");
        return;
    }
    uint64_t frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < 441; ++i) load.frame();
        frames += 441;
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(double(frames) / kRealTime, benchmark::Counter::kIsRate);
}
// Argument 1: arithmetic on data words through the specialised handlers (as
// the host runs it); 0: every instruction through the slot form.
BENCHMARK(BM_DsppFrames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
