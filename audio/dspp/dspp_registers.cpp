// Addresses 736..1023 of the DSPP: output and input registers, the output
// latch, software interrupts, and eight registers for each of 32 FIFOs
// through which programs exchange sample streams with the DMA engine and the
// audio folio; numeric descriptors that count what a program consumes from a
// FIFO; and the completion ring that tells the folio a count or a delay line
// has finished.
#include <cstring>

#include "audio/dspp/dspp_internal.h"

using namespace tessel::dspp;

namespace tessel::dspp {

// The entries keep their old contents; only the count, both positions and the repeat value go back
// to zero.
void fifo_reset(Fifo& f) {
    f.count = 0;
    f.dsp_pos = 0;
    f.host_pos = 0;
    f.last = 0;
    fifo_settle(f);
}

// Returns false and drops the value when the eight entries are taken. Host and DSP each have their
// own position, so the ring holds together only while one side pushes and the other pops.
bool fifo_push_host(Machine& m, uint32_t f, uint16_t value) {
    Fifo& q = m.fifos[f];
    m.fdma_active = 1;
    // The count is tested after this call, so the test sees whatever the call does to the FIFO.
    dma_recheck(m, f);
    if (q.count > 7) return false;
    q.entries[q.host_pos] = value;
    q.host_pos = (q.host_pos + 1) & 7;
    ++q.count;
    fifo_settle(q);
    return true;
}

// Host-side pop; an empty FIFO gives the entry at the host position.
uint16_t fifo_pop_host(Machine& m, uint32_t f) {
    Fifo& q = m.fifos[f];
    m.fdma_active = 1;
    dma_recheck(m, f);
    const uint16_t v = q.entries[q.host_pos];
    if (q.count == 0) return v;
    q.host_pos = (q.host_pos + 1) & 7;
    --q.count;
    fifo_settle(q);
    return v;
}

namespace {

void fifo_push_dsp(Machine& m, uint32_t f, uint16_t value) {
    Fifo& q = m.fifos[f];
    m.fdma_active = 1;
    dma_recheck(m, f);
    if (q.count > 7) return;
    q.entries[q.dsp_pos] = value;
    q.dsp_pos = (q.dsp_pos + 1) & 7;
    ++q.count;
    fifo_settle(q);
}

// The effects of a DSP-side pop of a non-empty FIFO after the value left it.
void after_pop(Machine& m, uint32_t f) {
    Channel& ch = m.channels[f];
    if (ch.num_attached) {
        // Stops at the top value instead of wrapping to 0, which would make a finished count look
        // unfinished.
        if (ch.num_consumed != 0xFFFFFFFFu) ++ch.num_consumed;
        // A count of 0 never completes. num_posted allows one completion per attach, even after
        // polling has cleared num_queued: with num_count 3, the third pop posts and the fourth
        // finds num_posted set.
        if (ch.num_count != 0 && !ch.num_queued && !ch.num_posted && ch.num_consumed >= ch.num_count) {
            ch.num_queued = ch.num_posted = 1;
            dspp_completion_post(m, f);
        }
    }
    if (m.fifos[f].count == 0 && ch.halted) m.drained_pending |= 1u << f;
}

uint16_t pop_dsp(Machine& m, uint32_t f) {
    Fifo& q = m.fifos[f];
    m.fdma_active = 1;
    dma_recheck(m, f);
    // An empty FIFO repeats the last popped value and sets its bit in underflow_pending. The
    // position and the consumed count stay put, so a shortfall is not counted as samples used.
    if (q.count == 0) {
        m.underflow_pending |= 1u << f;
        return q.last;
    }
    const uint16_t v = q.entries[q.dsp_pos];
    q.dsp_pos = (q.dsp_pos + 1) & 7;
    --q.count;
    q.last = v;
    fifo_settle(q);
    after_pop(m, f);
    return v;
}

// Moves the DSP side forward by value/32768 of a sample (pitch stepping).
void advance(Machine& m, uint32_t f, uint16_t value) {
    m.advance_last = value;
    // The phase carries the fraction left by earlier steps, in one word that all FIFOs share. With
    // phase 0x4000 and value 0xC000 the sum is 0x10000, so n is 2 and the new phase 0.
    const uint32_t sum = uint32_t(value) + m.phase;
    uint32_t n = sum >> 15;
    // Whole steps beyond what the FIFO holds are dropped, not carried into the phase.
    if (n > m.fifos[f].count) n = m.fifos[f].count;
    m.phase = uint16_t(sum & 0x7FFF);
    for (uint32_t i = 0; i < n; ++i) pop_dsp(m, f);
    m.advance_pops = uint16_t(n);
}

}  // namespace

void fifo_pop_dsp(Machine& m, uint32_t f) { pop_dsp(m, f); }

uint16_t dspp_fifo_read_dspi(DsppSim* sim, uint32_t fifo) {
    if (!sim || fifo >= DSPP_FIFOS) return 0;
    return pop_dsp(*sim->m, fifo);
}

// Gives a pointer where a read has no effect, and null where dspp_register_read must do the work.
// From 768 up, the address splits into FIFO and register: 781 is 13 past 768, so FIFO 1, register
// 5, its count word. Below 768 only the two inputs have a value; the outputs read as zero.
const uint16_t* dspp_register_word(Machine& m, uint32_t a) {
    static const uint16_t kZero = 0, kOne = 1;
    if (a < 768) return (a == 752 || a == 753) ? &m.inputs[a - 752] : &kZero;
    Fifo& q = m.fifos[(a - 768) >> 3];
    switch (a & 7) {
    case 0: return &q.current;
    case 1: return &q.next;
    case 2: return &m.advance_pops;
    case 3: return &m.phase;
    case 4: return nullptr;  // pops
    case 5: return &q.count_word;
    default:
        if (a == 990) return &kOne;
        if (a == 991) return nullptr;  // computed on read
        return &kZero;
    }
}

uint16_t dspp_register_read(DsppSim* sim, uint32_t a) {
    Machine& m = *sim->m;
    if (const uint16_t* w = dspp_register_word(m, a)) return *w;
    // Masking the difference keeps it right after the write position wraps: write 2 and read 6
    // give 4.
    if (a == 991) return uint16_t((m.latch_write - m.latch_read) & 7);
    return pop_dsp(m, (a - 768) >> 3);
}

void dspp_register_write(DsppSim* sim, uint32_t a, uint16_t v) {
    Machine& m = *sim->m;
    if (a < 768) {
        if (a >= 736 && a <= 743) m.outputs[a - 736] = v;
        return;
    }
    const uint32_t f = (a - 768) >> 3;
    switch (a & 7) {
    case 2: advance(m, f, v); return;
    // Sets the shared phase whichever FIFO the address names. The mask keeps it below one whole
    // sample.
    case 3: m.phase = v & 0x7FFF; return;
    case 4: fifo_push_dsp(m, f, v); return;
    default:
        if (a == 983 && (v & 1)) {
            // Latch outputs 0 and 1; the input registers show them too.
            m.latch[m.latch_write] = m.outputs[0];
            m.latch[(m.latch_write + 1) & 7] = m.outputs[1];
            m.inputs[0] = m.outputs[0];
            m.inputs[1] = m.outputs[1];
            m.latch_write = (m.latch_write + 2) & 7;
        } else if (a == 998) {
            // Bits gather in the upper half: a write adds to those set earlier and clears none.
            m.main_word |= uint32_t(v) << 16;
        }
        return;
    }
}

void dspp_completion_post(Machine& m, uint32_t c) {
    if (m.ring_count >= 32) {
        // In a full ring the oldest entry gives way. Its channel's flags are cleared, or it would
        // look pending with nothing left to poll. The new entry takes that slot, and moving the
        // head makes it the newest.
        const uint8_t evicted = m.ring[m.ring_head];
        if (evicted < DSPP_CHANNELS) m.channels[evicted].num_queued = m.channels[evicted].delay_queued = 0;
        m.ring[m.ring_head] = uint8_t(c);
        m.ring_head = (m.ring_head + 1) & 31;
        return;
    }
    m.ring[(m.ring_head + m.ring_count) & 31] = uint8_t(c);
    ++m.ring_count;
}

// Takes out the first entry for the channel and closes the gap, so the others keep their poll
// order.
void dspp_completion_remove_locked(Machine& m, uint32_t c) {
    for (uint32_t i = 0; i < m.ring_count; ++i) {
        if (m.ring[(m.ring_head + i) & 31] != c) continue;
        for (uint32_t j = i; j + 1 < m.ring_count; ++j)
            m.ring[(m.ring_head + j) & 31] = m.ring[(m.ring_head + j + 1) & 31];
        --m.ring_count;
        return;
    }
}

}  // namespace tessel::dspp

extern "C" uint16_t dspp_sim_dspi_read(DsppSim* sim, uint32_t address) {
    return sim ? load(sim, address & 0x3FF) : 0;
}

extern "C" void dspp_sim_dspi_write(DsppSim* sim, uint32_t address, uint16_t value) {
    if (sim) store(sim, address & 0x3FF, value);
}

// A value pushed at a full FIFO is lost without notice, since the result of fifo_push_host is
// dropped.
extern "C" void dspp_sim_fifo_push(DsppSim* sim, uint32_t fifo, uint16_t value) {
    if (sim && fifo < DSPP_FIFOS) fifo_push_host(*sim->m, fifo, value);
}

// Sets what programs read at 752 and 753, until a latch through 983 replaces both.
extern "C" void dspp_sim_set_input(DsppSim* sim, uint32_t i, uint16_t value) {
    if (sim && i <= 1) sim->m->inputs[i] = value;
}

extern "C" uint16_t dspp_sim_output(const DsppSim* sim, uint32_t i) {
    return sim && i <= 7 ? sim->m->outputs[i] : 0;
}

// Gives -2 for a channel or address out of range, -3 for a refused mode or a channel that has a
// line, and -4 for a count without an address. The checks precede the first write, so a failed
// call leaves the old descriptor alone.
extern "C" int dspp_sim_dma_attach_numeric(DsppSim* sim, uint32_t channel, uint32_t address, uint32_t count,
                                           uint32_t mode) {
    if (!sim) return -1;
    if (channel >= DSPP_CHANNELS) return -2;
    if (mode > 7 || mode == 4 || mode == 5) return -3;
    if (address >= (1u << 25)) return -2;
    if (count != 0 && address == 0) return -4;
    Machine& m = *sim->m;
    Channel& ch = m.channels[channel];
    if (ch.line) return -3;
    ch.num_attached = 1;
    ch.num_address = address;
    ch.num_count = count;
    ch.num_mode = mode;
    ch.num_consumed = 0;
    ch.num_posted = 0;
    // A completion still waiting belongs to the old descriptor and would be taken for the new
    // one's.
    if (ch.num_queued) {
        ch.num_queued = 0;
        dspp_completion_remove_locked(m, channel);
    }
    return 0;
}

extern "C" int dspp_sim_dma_numeric_attached(const DsppSim* sim, uint32_t channel) {
    return sim && channel < DSPP_CHANNELS && sim->m->channels[channel].num_attached ? 1 : 0;
}

extern "C" int dspp_sim_dma_numeric_descriptor(const DsppSim* sim, uint32_t channel, uint32_t* out_address,
                                               uint32_t* out_count, uint32_t* out_mode) {
    if (!sim) return -1;
    if (channel >= DSPP_CHANNELS) return -2;
    const Channel& ch = sim->m->channels[channel];
    if (out_address) *out_address = ch.num_attached ? ch.num_address : 0;
    if (out_count) *out_count = ch.num_attached ? ch.num_count : 0;
    if (out_mode) *out_mode = ch.num_attached ? ch.num_mode : 0;
    return 0;
}

extern "C" uint32_t dspp_sim_dma_numeric_consumed(const DsppSim* sim, uint32_t channel) {
    if (!sim || channel >= DSPP_CHANNELS || !sim->m->channels[channel].num_attached) return 0;
    return sim->m->channels[channel].num_consumed;
}

// Channel 0 is a real answer, so only the return value tells whether there was a completion.
extern "C" int dspp_sim_dma_poll_completion(DsppSim* sim, uint32_t* out_channel) {
    if (out_channel) *out_channel = 0;
    if (!sim) return 0;
    Machine& m = *sim->m;
    if (m.ring_count == 0) return 0;
    const uint8_t c = m.ring[m.ring_head];
    m.ring_head = (m.ring_head + 1) & 31;
    --m.ring_count;
    if (c < DSPP_CHANNELS) m.channels[c].num_queued = m.channels[c].delay_queued = 0;
    if (out_channel) *out_channel = c;
    return 1;
}

extern "C" int dspp_sim_dma_completion_pending(const DsppSim* sim, uint32_t channel) {
    if (!sim || channel >= DSPP_CHANNELS) return 0;
    const Channel& ch = sim->m->channels[channel];
    return ch.num_queued || ch.delay_queued ? 1 : 0;
}

extern "C" uint32_t dspp_sim_dma_completion_queued(const DsppSim* sim) {
    if (!sim) return 0;
    return sim->m->ring_count < 32 ? sim->m->ring_count : 32;
}
