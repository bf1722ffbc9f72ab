// The simulator's records, shared by its units (and read by its tests).
// Nothing outside audio/dspp includes this header.
#pragma once

#include <cstdint>

#include "audio/dspp/dspp.h"

namespace tessel::dspp {

// FIFO f: an 8-entry ring with a DSP-side and a host-side position.
struct Fifo {
    uint16_t entries[8];
    uint8_t count;
    uint8_t dsp_pos;
    uint8_t host_pos;
    uint16_t last;  // the most recent value popped on the DSP side
    // What the DSP reads at the current, next and count registers, kept up
    // to date by every change (`fifo_settle`), so an instruction can read
    // them through a pointer.
    uint16_t current, next, count_word;
};

inline void fifo_settle(Fifo& q) {
    q.current = q.count ? q.entries[q.dsp_pos] : q.last;
    q.next = q.count == 0 ? q.last : q.entries[(q.dsp_pos + (q.count > 1)) & 7];
    q.count_word = q.count;
}

struct Channel {
    // Current and next transfer: a host pointer into the guest memory image,
    // a remaining count in samples and the address register.
    uint8_t* cur_ref;
    uint32_t cur_count;
    uint32_t cur_addr;
    uint8_t* next_ref;
    uint32_t next_count;
    uint32_t next_addr;
    uint8_t next_valid, loop, enabled, direction, eight_bit, square_delta, halted;
    int16_t predictor;  // square-delta: the last decoded sample

    // Numeric descriptor.
    uint8_t num_attached;
    uint8_t num_queued;
    uint8_t num_posted;
    uint32_t num_address;
    uint32_t num_count;
    uint32_t num_mode;
    uint32_t num_consumed;

    // Delay line.
    DsppDelayLine* line;
    DsppSim* owner;
    uint32_t cursor, end, loop_start, loop_end;  // sample indices
    uint8_t loop_state;
    uint8_t released, release_requested, finished, stopped;
    uint8_t delay_queued, delay_posted;
};

// Register file, FIFOs, DMA channels, interrupts and completions: one per
// space, or per instance without a space.
struct Machine {
    uint16_t outputs[8];
    uint16_t inputs[2];
    uint16_t advance_last;
    uint16_t phase;  // 15-bit fraction shared by all FIFOs
    uint16_t advance_pops;
    uint16_t latch[8];
    uint8_t latch_write;
    uint8_t latch_read;

    Fifo fifos[DSPP_FIFOS];
    Channel channels[DSPP_CHANNELS];

    uint32_t enable_mask;  // bit c: channel c enabled and not halted
    // Bit c: channel c may be ready. A DMA step clears the bits of the
    // channels it finds not ready; every change to a channel's FIFO count,
    // enable, halt or direction sets its bit again (`dma_recheck`).
    uint32_t dma_check;
    uint8_t fdma_active;
    uint32_t staging[4];

    uint32_t main_word;
    uint32_t main_enable;
    uint32_t dmanext_pending, dmanext_enable;
    uint32_t drained_pending, drained_enable;
    uint32_t underflow_pending, underflow_enable;

    uint8_t ring[32];
    uint32_t ring_head;
    uint32_t ring_count;
};

constexpr uint32_t kMaxExports = 16;
constexpr uint32_t kLibrarySlots = 8;
constexpr uint32_t kMaxMoves = 8;

struct ExportEntry {
    char name[DSPP_NAME_CHARS];
    uint32_t resource;
};

struct ExportRecord {
    ExportRecord* next;
    DsppSim* instance;
    uint32_t count;
    ExportEntry entries[kMaxExports];
};

// An arithmetic instruction of the instance's own code with every operand
// known before it runs (direct addresses and immediates only), so a tick
// takes its slots without fetching and decoding the operand words again.
struct DecodedOp {
    uint8_t words;   // operand words after the instruction
    uint8_t count;   // operands the instruction asks for
    int16_t wb;      // write-back address they set, or -1
    uint8_t ain, bin, op, shift;  // the word's fields
    uint32_t slot[8];  // the slots they fill, then empty ones
};

// The same instruction when every operand is a data word, a register that
// reads one word or an immediate and its result goes to a data word or
// nowhere: its reads and its store become words at byte offsets from the
// record itself (an immediate's value kept in the instance's
// `operand_value`, an empty slot its zero word, an unused result its sink
// word), and a handler specialised for its operation and shift form runs it
// without looking at its fields again. Two records fill a cache line.
struct alignas(32) DirectOp {
    uint8_t handler;  // index into the interpreter's handler table
    uint8_t words;    // operand words after the instruction
    uint8_t amount;   // the shift's amount for a constant shift code
    uint8_t a_from, b_from;  // 0 ACC, 1 the product, 2 the operand
    int32_t in[5];    // factor 1, factor 2, operand A, operand B, shift code
    int32_t dest;
};
static_assert(sizeof(DirectOp) == 32, "two direct instructions per cache line");

// The word at byte offset `off` from a direct instruction's record.
inline uint16_t* word_at(const DirectOp& d, int32_t off) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uintptr_t>(&d) + uintptr_t(intptr_t(off)));
}

// One multiply-accumulate of a fused chain: ACC = ACC +/- m1 * m2, with or
// without saturation, its result kept nowhere. A chain of these runs in one
// loop; only its last instruction goes through its handler (for the flags
// and the result word), the others change nothing but ACC.
struct MacStep {
    const uint16_t* m1;
    const uint16_t* m2;
    uint8_t subtract, saturate;
    uint8_t length;  // the instruction's words, operands included
};

// The links a chain's loop runs (all but its last): where they start in the
// instance's `macs`, their words, and whether each adds and saturates.
struct MacChain {
    uint8_t first;
    uint8_t words;
    uint8_t add_saturate;
};

// One instruction of a run of copies: ACC = an operand, its value to a data
// word (or nowhere), no product and no shift. A run's instructions but the
// last only move their word (the next one sets ACC again without reading
// it); the last goes through its handler.
struct CopyStep {
    const uint16_t* from;
    uint16_t* to;
};

// The copies a run's loop makes: where they start in the instance's
// `copies` and their words.
struct CopyRun {
    uint8_t first;
    uint8_t words;
};

// Decode state of one code word.
enum : uint8_t {
    kDecodeUnknown = 0,
    kDecodeFast = 1,     // arithmetic, operand slots known
    kDecodeGeneric = 2,  // fetched and decoded each time it runs
    kDecodeDirect = 3,   // arithmetic through a specialised handler
    kDecodeSleep = 4,
    kDecodeJump = 5,
    kDecodeDirectRegisters = 6,  // direct, with registers read into immediates first
    kDecodeMove = 7,             // a move with its operand known
    kDecodeBranch = 8            // a conditional branch
};

// The register operands of a direct instruction (reads without effects)
// that no single word holds: each is read into the value of its operand word
// just before it runs.
struct RegisterReads {
    uint8_t count;
    uint8_t word[5];  // own-code index of the operand word
    uint16_t address[5];
};

struct LibrarySlot {
    char name[DSPP_NAME_CHARS];  // empty: free
    DsppSim* instance;
    uint32_t refs;
    uint8_t loading;
};

}  // namespace tessel::dspp

struct DsppSimSpace {
    uint16_t data[DSPP_DATA_WORDS];
    uint8_t data_used[DSPP_DATA_WORDS];
    uint8_t fifo_used[DSPP_FIFOS];
    uint8_t trigger_used[DSPP_TRIGGERS];
    tessel::dspp::Machine machine;
    tessel::dspp::ExportRecord* exports;
    uint32_t export_generation;
    DsppSim* kernel;
    uint8_t kernel_failed;
    DsppSim* owners[DSPP_CODE_WORDS];
    tessel::dspp::LibrarySlot libraries[tessel::dspp::kLibrarySlots];
};

struct DsppSim {
    // What a tick touches first, together at the start.
    uint32_t code_base;
    uint32_t code_length;
    uint16_t* data;              // the space's data memory, or own_data
    tessel::dspp::Machine* m;    // the space's machine, or own_machine
    DsppSimSpace* space;
    uint32_t move_count;

    // Processor state.
    uint32_t pc;
    uint32_t acc;  // 20 bits
    uint8_t c, z, n, v, x;
    uint8_t run;
    uint32_t base[4];
    uint32_t stack[4];
    uint32_t depth;
    int32_t wb;
    uint32_t moves[tessel::dspp::kMaxMoves][2];  // destination, source

    uint32_t library_count;
    uint32_t library_slots[DSPP_MAX_LIBRARIES];
    DsppTemplate* tmpl;          // private relocated copy
    uint16_t code[DSPP_MAX_CODE];  // executing code
    uint16_t link[DSPP_MAX_CODE];  // the template's code: chain links at patch sites
    uint8_t decode_state[DSPP_MAX_CODE];  // kDecode*; cleared whenever code changes
    uint8_t mac_run[DSPP_MAX_CODE];  // chain length from a word: 0 unknown, 1 none
    tessel::dspp::MacChain mac_chain[DSPP_MAX_CODE];  // the chain from a word, when it has one
    uint8_t macs_used;
    uint8_t copy_run[DSPP_MAX_CODE];  // run length from a word: 0 unknown, 1 none
    tessel::dspp::CopyRun copy_runs[DSPP_MAX_CODE];  // the run from a word, when it has one
    uint8_t copies_used;
    // Where a threaded run enters a word (or the end) in the low byte, 0
    // unknown; the instruction's length in words in the high byte.
    uint16_t thread_entry[DSPP_MAX_CODE + 1];
    uint16_t sink;  // receives the results no instruction keeps
    uint16_t zero;  // what an empty operand slot reads
    // The values direct instructions read for their immediates and the
    // registers of `reg_reads`, by operand word.
    uint16_t operand_value[DSPP_MAX_CODE];
    tessel::dspp::DirectOp direct[DSPP_MAX_CODE];
    tessel::dspp::MacStep macs[DSPP_MAX_CODE];  // the chains' links, each chain's in a row
    tessel::dspp::CopyStep copies[DSPP_MAX_CODE];  // the runs' copies, each run's in a row
    tessel::dspp::DecodedOp decoded[DSPP_MAX_CODE];
    tessel::dspp::RegisterReads reg_reads[DSPP_MAX_CODE];
    uint32_t code_count;
    tessel::dspp::ExportRecord* export_record;

    // Instance without a space.
    uint16_t* own_data;
    tessel::dspp::Machine* own_machine;
};

namespace tessel::dspp {

// Register file (the interpreter's access to 736..1023).
uint16_t dspp_register_read(DsppSim* sim, uint32_t address);
// Whether reading a register changes nothing (every register but a FIFO's
// pop register).
inline bool register_read_is_pure(uint32_t address) { return address < 768 || (address & 7) != 4; }
void dspp_register_write(DsppSim* sim, uint32_t address, uint16_t value);
// The word a register reads, for a register whose read has no effect and
// whose value lives in one place (every pure register but the latch count);
// null otherwise.
const uint16_t* dspp_register_word(Machine& m, uint32_t address);
uint16_t dspp_fifo_read_dspi(DsppSim* sim, uint32_t fifo);
void fifo_pop_dsp(Machine& m, uint32_t f);
bool fifo_push_host(Machine& m, uint32_t f, uint16_t value);
uint16_t fifo_pop_host(Machine& m, uint32_t f);
void fifo_reset(Fifo& f);
void dspp_completion_post(Machine& m, uint32_t channel);
void dspp_completion_remove_locked(Machine& m, uint32_t channel);

// DMA.
inline void dma_recheck(Machine& m, uint32_t channel) { m.dma_check |= 1u << channel; }
// Recomputes the channel's enable-mask bit after its enable, halt or
// direction changed.
void update_enable_bit(Machine& m, uint32_t channel);
void dspp_dma_process_next(Machine& m, uint32_t channel);

// Delay lines.
void dspp_delay_prepare_cursor(Channel& ch);
void dspp_delay_line_mark_stopped(Machine& m, uint32_t channel, bool notify);
// Detach as the instance's destroy does it (the owner check is done there).
void delay_detach_channel(Machine& m, uint32_t channel);

// Forgets the interpreter's decoded forms after the code changed.
void code_changed(DsppSim* sim);
// Whether arithmetic on data words runs through the specialised handlers
// (on by default; the tests compare both ways). Call between ticks only.
void set_direct_ops(bool on);
// Starts the process-wide count of step-limit lines afresh, so a test sees
// the first lines and the one closing line whatever ran before it.
void reset_step_limit_lines();

// Linking (space unit).
uint32_t dspp_relocation_value(const DsppResource& r, uint32_t part);
int dspp_space_import_resource(DsppSimSpace* space, const char* name, uint32_t* out, uint32_t* count = nullptr);
void dspp_space_release_resources(DsppSimSpace* space, DsppTemplate* t);
void dspp_patch_sites(DsppSim* sim, uint32_t resource, uint32_t part, uint16_t word);
int dspp_open_library(DsppSimSpace* space, const char* name);

// Data word or register at a 10-bit address.
inline uint16_t load(DsppSim* sim, uint32_t a) {
    return a < DSPP_DATA_WORDS ? sim->data[a] : dspp_register_read(sim, a);
}
inline void store(DsppSim* sim, uint32_t a, uint16_t v) {
    if (a < DSPP_DATA_WORDS)
        sim->data[a] = v;
    else
        dspp_register_write(sim, a, v);
}

}  // namespace tessel::dspp
