// Synthetic DSP instrument template files and a small DSPP assembler, for
// the simulator's tests and the audio folio's.
//
// A DsppFile lists its chunks in order; change, drop or add chunks freely
// (for bad-input cases) before bytes() builds the FORM/3INS image.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/dspp/dspp.h"

namespace tessel::testbed {

struct DsppRes {
    std::string name;
    uint8_t kind = DSPP_KIND_DATA;
    uint32_t count = 1;
    uint8_t flags = 0;
    uint32_t bound_offset = 0;
    uint32_t bound_index = 0;
    uint32_t default_value = 0;
    uint8_t signal_type = 0;
};

struct DsppReloc {
    uint16_t resource = 0;
    uint16_t part = 0;
    uint16_t first_site = 0;
    uint8_t flags = 0;
};

struct DsppInit {
    uint32_t phase_flags = 0;
    uint32_t resource = 0;
    std::vector<uint32_t> values;
};

struct IffChunk {
    std::string id;  // four characters
    std::vector<uint8_t> data;
};

// The content of a template file.
struct DsppProgram {
    std::string name;  // NAME chunk; empty: none
    std::vector<std::string> libraries;
    std::vector<DsppRes> resources;
    std::vector<uint16_t> code;
    std::vector<DsppReloc> relocations;
    std::vector<DsppInit> inits;
    uint32_t header[4] = {0, 1, 4, 0};
};

class DsppFile {
public:
    explicit DsppFile(const DsppProgram& p);
    std::vector<IffChunk> top;  // top-level chunks before the DSPP form (NAME)
    std::vector<IffChunk> sub;  // the DSPP form's chunks
    // Finds a sub-chunk by id (null when absent).
    IffChunk* find(const std::string& id);
    void drop(const std::string& id);
    std::vector<uint8_t> bytes() const;
};

// Appends one IFF chunk (header, data, pad byte for an odd length).
void append_chunk(std::vector<uint8_t>& out, const std::string& id, const std::vector<uint8_t>& data);
void put_be16(std::vector<uint8_t>& out, uint16_t v);
void put_be32(std::vector<uint8_t>& out, uint32_t v);

// The parsed template of a program; fails the running test when it does not
// parse.
DsppTemplate parsed(const DsppProgram& p);

// The DSPP assembler: instruction and operand words.
namespace dasm {

// ALU operations.
enum Op : uint16_t {
    kPassA = 0, kNegB = 1, kAdd = 2, kAddC = 3, kSub = 4, kSubC = 5, kInc = 6, kDec = 7,
    kPassL = 8, kNot = 9, kAnd = 10, kNand = 11, kOr = 12, kNor = 13, kXor = 14, kXnor = 15
};
// ALU inputs.
enum In : uint16_t { kAcc = 0, kOperand = 1, kProduct = 3 };

// Arithmetic word: n operands (0: four when an input takes one), multiplier
// input 2 from an operand (m2op) or ACC, inputs A and B, operation, shift.
constexpr uint16_t arith(uint16_t n, uint16_t a, uint16_t b, uint16_t op, uint16_t shift, bool m2op = false) {
    return uint16_t((n << 13) | (m2op ? 0x1000 : 0) | (a << 10) | (b << 8) | (op << 4) | shift);
}

constexpr uint16_t kSleep = 0x8380;
constexpr uint16_t kReturn = 0x8200;
constexpr uint16_t kJumpAcc = 0x8080;
constexpr uint16_t kNop = 0x8C00;
constexpr uint16_t jump(uint16_t a) { return uint16_t(0x8400 | (a & 0x3FF)); }
constexpr uint16_t call(uint16_t a) { return uint16_t(0x8800 | (a & 0x3FF)); }
// Moves: to a register field, to an address, to the address held at an address.
constexpr uint16_t move_field(uint16_t f) { return uint16_t(0x9000 | (f & 31)); }
constexpr uint16_t move(uint16_t a) { return uint16_t(0x9800 | (a & 0x3FF)); }
constexpr uint16_t move_ind(uint16_t a) { return uint16_t(0x9C00 | (a & 0x3FF)); }
// Base registers: which 0 sets all four from value, 1..3 one of them.
constexpr uint16_t set_base(uint16_t value, uint16_t which) { return uint16_t(0x9400 | (value & 0x3FC) | which); }
// Branch flags for branch_if / branch_unless.
constexpr uint16_t kFlagC = 0x1800, kFlagZ = 0x1400, kFlagN = 0x0800, kFlagV = 0x0400;
constexpr uint16_t branch_if(uint16_t flags, uint16_t a) { return uint16_t(0xA000 | flags | (a & 0x3FF)); }
constexpr uint16_t branch_unless(uint16_t flags, uint16_t a) { return uint16_t(0xC000 | flags | (a & 0x3FF)); }
constexpr uint16_t branch_cond(uint16_t number, uint16_t a) {
    return uint16_t(0xE000 | ((number >> 2) << 12) | ((number & 3) << 10) | (a & 0x3FF));
}

// Operands.
constexpr uint16_t addr(uint16_t a, bool writeback = false, bool indirect = false) {
    return uint16_t(0x8000 | (writeback ? 0x800 : 0) | (indirect ? 0x400 : 0) | (a & 0x3FF));
}
constexpr uint16_t imm(uint16_t v) { return uint16_t(0xC000 | (v & 0x0FFF)); }  // 0..4095
// -4096..4095 (13 bits, sign-extended to 16).
constexpr uint16_t imm_signed(int v) { return uint16_t(0xC000 | (v & 0x1FFF)); }
constexpr uint16_t imm_hi(uint16_t v) { return uint16_t(0xE000 | ((v >> 3) & 0x1FFF)); }  // v & ~7
constexpr uint16_t fields3(uint16_t f1, uint16_t f2, uint16_t f3) {
    return uint16_t(((f1 & 31) << 10) | ((f2 & 31) << 5) | (f3 & 31));
}
constexpr uint16_t field1(uint16_t f, bool writeback = false) {
    return uint16_t(0xA000 | (writeback ? 0x1000 : 0) | (f & 31));
}
constexpr uint16_t field2(uint16_t f1, uint16_t f2, bool wb_first = false, bool wb_second = false) {
    return uint16_t(0xA400 | (wb_first ? 0x1000 : 0) | (wb_second ? 0x800 : 0) | ((f1 & 31) << 5) | (f2 & 31));
}

// FIFO f's registers.
constexpr uint16_t fifo_current(uint16_t f) { return uint16_t(768 + 8 * f); }
constexpr uint16_t fifo_next(uint16_t f) { return uint16_t(768 + 8 * f + 1); }
constexpr uint16_t fifo_advance(uint16_t f) { return uint16_t(768 + 8 * f + 2); }
constexpr uint16_t fifo_phase(uint16_t f) { return uint16_t(768 + 8 * f + 3); }
constexpr uint16_t fifo_data(uint16_t f) { return uint16_t(768 + 8 * f + 4); }
constexpr uint16_t fifo_count(uint16_t f) { return uint16_t(768 + 8 * f + 5); }

}  // namespace dasm

// The least a sample-player voice template needs (an output and an
// amplitude knob, a program that sleeps) and the DSP kernel program its
// space loads, as {file name, bytes} for the System.m2/Audio/dsp folder.
std::vector<std::pair<std::string, std::vector<uint8_t>>> minimal_voice_dsp_files(const std::string& voice_name);
// A template file with every port and knob the folio's catalogue gives the
// template of that name, as {file name, bytes}; empty when the catalogue
// has no such template. Its program sleeps, or with pass_through first
// moves its first input to part 0 of every output (a filter that lets its
// signal through unchanged).
std::vector<std::pair<std::string, std::vector<uint8_t>>> catalog_dsp_file(const std::string& template_name,
                                                                             bool pass_through = false);

// "line_out.dsp" as the DSP runs it: each frame it adds its two input
// parts (left, right) into the kernel's stereo accumulator gMixer (imported
// from "nanokernel.dsp"), saturating, which the host mixes into the output
// and clears. As {file name, bytes}.
std::vector<std::pair<std::string, std::vector<uint8_t>>> line_out_dsp_file();

// A variable-rate sampler as the DSP runs it, for a template with the
// ports "Output", "Amplitude" and "SampleRate" (sampler_16_v1.dsp,
// sampler_sqs2_v1.dsp, ...): its sample arrives through its input FIFO
// "InFIFO" (a sample or delay line attached to the instrument feeds it by
// DMA). Each frame it writes the FIFO's current value times Amplitude
// (signed Q15, 1.0 is 32767) to Output, then advances the FIFO by
// SampleRate (unsigned, 32768 a value a frame: 44,100 Hz at the folio's
// scale), so the output follows the sample at that rate, one frame late.
// Phase and the other data words the catalogue names are there, unused.
// The knobs' defaults: full amplitude, one value a frame.
DsppProgram sampler_program(const std::string& template_name);
// Its file, as {file name, bytes}; empty when the catalogue has no such
// template.
std::vector<std::pair<std::string, std::vector<uint8_t>>> sampler_dsp_file(const std::string& template_name);

// The programs of the 3D sound patch's DSP templates, as the DSP runs them.
// Each has the catalogue's resources of its template (plus the FIFOs and
// scratch words the catalogue does not list); signals are signed Q15,
// products drop their low 15 bits, and "saturating" results stop at
// -32768..32767.
// - delay_f1.dsp: pushes Input into its output FIFO "OutFIFO" every frame
//   (a delay line attached there records the signal, one value a frame).
// - sampler_drift_v1.dsp: a tap reading its input FIFO "InFIFO" (a delay
//   line feeds it): Output = the FIFO's current value x Amplitude, then
//   the FIFO advances by one value a frame plus SampleRate (signed, 32768
//   a value a frame), its fraction kept in Phase across frames; Drift
//   counts how many values the tap has read beyond one a frame since it
//   started (saturating), so the delay it plays shortens by Drift.
// - subtract.dsp: Output = InputA - InputB, saturating.
// - times_256.dsp: Output = Input x 256, saturating.
// - timesplus_noclip.dsp: Output = InputA x InputB + InputC, wrapping.
// - multiply.dsp: Output = InputA x InputB.
// - envelope.dsp: Env.current steps toward Env.request by at most Env.incr
//   a frame (reaching it exactly); Output = Env.current x Amplitude.
// - filter_3d.dsp, the ear filter: Output = Feed x in[n] + Beta x in[n-3]
//   + Alpha x the last Output, saturating (weights summing to one keep a
//   steady signal's level); DelayedInput holds in[n-1], in[n-2], in[n-3].
// Knob defaults: Amplitude full, the others 0. Empty for any other name.
DsppProgram sound3d_program(const std::string& template_name);
// The template names above, and every one's file as {file name, bytes}
// (the file the catalogue names: timesplus_noclip.dsp's is timesplus.dsp).
const std::vector<std::string>& sound3d_template_names();
std::vector<std::pair<std::string, std::vector<uint8_t>>> sound3d_dsp_files();

}  // namespace tessel::testbed
