// The DMA engine: 32 channels, channel f moving samples between FIFO f and
// guest memory or a delay line, one step (at most four samples on one
// channel) before every DSP instruction while there is FIFO activity; the
// 32-bit DMA and interrupt registers the audio folio programs; the interrupt
// words and the fast-interrupt dispatch the folio polls.
#include "audio/dspp/dspp_internal.h"

using namespace tessel::dspp;

namespace {

// Gathers one flag of the 32 channels into a register word, channel c in bit c: channels 0 and 5
// give 0x21.
uint32_t mask_of(const Machine& m, uint8_t Channel::*flag) {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < DSPP_CHANNELS; ++c)
        if (m.channels[c].*flag) mask |= 1u << c;
    return mask;
}

void set_flags(Machine& m, uint8_t Channel::*flag, uint32_t mask, uint8_t value) {
    for (uint32_t c = 0; c < DSPP_CHANNELS; ++c)
        if (mask & (1u << c)) {
            m.channels[c].*flag = value;
            // Called for the direction and format flags too. A changed direction changes what
            // makes a channel ready, so the channel must be looked at again.
            update_enable_bit(m, c);
        }
}

// A step moves up to four samples, so output waits for four in the FIFO and input for room for
// four. Input with 4 waiting may fill the FIFO to 8; with 5 it has to wait.
bool ready(const Machine& m, uint32_t c) {
    const Channel& ch = m.channels[c];
    if (!ch.enabled || ch.halted) return false;
    const uint8_t n = m.fifos[c].count;
    return ch.direction ? n >= 4 : n <= 4;
}

void delay_output(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    if (m.fifos[c].count < 4) return;
    for (int i = 0; i < 4; ++i) {
        dspp_delay_prepare_cursor(ch);
        // Tested before the pop, so a sample that no longer fits in the line stays in the FIFO.
        if (ch.finished) {
            dspp_delay_line_mark_stopped(m, c, true);
            return;
        }
        const uint16_t v = fifo_pop_host(m, c);
        if (ch.line->sample_count > 0) {
            dspp_delay_prepare_cursor(ch);
            if (!ch.finished) {
                ch.line->samples[ch.cursor++] = int16_t(v);
                // Settling right after the store notices the end on the sample that reaches it. A
                // six-sample line without loops takes four samples in one step and two in the
                // next, then finishes.
                dspp_delay_prepare_cursor(ch);
            }
        }
    }
    // Covers an end reached exactly on the fourth sample, which the test at the top of the loop
    // would not see until another step.
    if (ch.finished) dspp_delay_line_mark_stopped(m, c, true);
}

void delay_input(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    if (m.fifos[c].count > 4) return;
    dspp_delay_prepare_cursor(ch);
    // A line can be at its end before a sample is moved; the channel then stops and posts its
    // completion without pushing to the FIFO.
    if (ch.finished) {
        dspp_delay_line_mark_stopped(m, c, true);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        // Repeated for each sample because a loop point can fall inside a group of four; the
        // samples after it then come from the loop start.
        dspp_delay_prepare_cursor(ch);
        if (ch.finished) {
            dspp_delay_line_mark_stopped(m, c, true);
            return;
        }
        uint16_t v = 0;
        if (ch.line->sample_count > 0) {
            v = uint16_t(ch.line->samples[ch.cursor++]);
            dspp_delay_prepare_cursor(ch);
        }
        if (m.fifos[c].count <= 7) fifo_push_host(m, c, v);
    }
    if (ch.finished) dspp_delay_line_mark_stopped(m, c, true);
}

void memory_output(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    if (ch.cur_count == 0 || !ch.cur_ref) return;
    // Counts are in samples, so ten samples go as 4, 4 and 2. The last step still needs four in
    // the FIFO to be ready but pops just the two.
    const uint32_t n = ch.cur_count < 4 ? ch.cur_count : 4;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t v = fifo_pop_host(m, c);
        // Guest memory is big-endian: 0x1234 is stored as the bytes 0x12, 0x34.
        ch.cur_ref[0] = uint8_t(v >> 8);
        ch.cur_ref[1] = uint8_t(v);
        ch.cur_ref += 2;
    }
    ch.cur_count -= n;
    // May be called after every step, since it returns at once while samples are left in the
    // current buffer.
    dspp_dma_process_next(m, c);
}

void memory_input(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    if (ch.cur_count == 0 || !ch.cur_ref) return;
    const uint32_t n = ch.cur_count < 4 ? ch.cur_count : 4;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t v;
        // A 16-bit sample takes two bytes and an 8-bit one takes one, so the pointer moves by
        // different amounts for the same count. Square-delta is looked at only in 8-bit mode.
        if (!ch.eight_bit) {
            v = uint16_t((ch.cur_ref[0] << 8) | ch.cur_ref[1]);
            ch.cur_ref += 2;
        } else {
            const uint8_t b = *ch.cur_ref++;
            if (!ch.square_delta) {
                // The byte becomes the high half of the sample: 0x40 gives 0x4000.
                v = uint16_t(b << 8);
            } else {
                // Square-delta: an 8-bit value squared, either a fresh
                // sample or a quarter-sized step from the last one.
                const int32_t s = int8_t(b & 0xFE);
                // Multiplying by the magnitude keeps the sign. The extreme, -128, gives -32768 and
                // still fits in 16 bits.
                const int32_t q = 2 * s * (s < 0 ? -s : s);
                const int32_t sample = (b & 1) ? (q >> 2) + ch.predictor : q;
                // The predictor is cut to 16 bits exactly as the sample is, so a step past the
                // range wraps both alike and they stay equal.
                ch.predictor = int16_t(uint16_t(sample));
                v = uint16_t(sample);
            }
        }
        fifo_push_host(m, c, v);
    }
    ch.cur_count -= n;
    dspp_dma_process_next(m, c);
}

// Works out bits 0 and 1 of the main interrupt word from the channel words each time instead of
// storing them. Bit 0 is set while a channel is both pending and enabled for dmanext, bit 1
// likewise for drained. Underflow does not contribute.
uint32_t armed_mask(const Machine& m) {
    return (m.dmanext_pending & m.dmanext_enable ? 1u : 0u) | (m.drained_pending & m.drained_enable ? 2u : 0u);
}

uint32_t* interrupt_word(Machine& m, uint32_t set, bool pending) {
    switch (set) {
    case 1: return pending ? &m.dmanext_pending : &m.dmanext_enable;
    case 2: return pending ? &m.drained_pending : &m.drained_enable;
    default: return pending ? &m.underflow_pending : &m.underflow_enable;
    }
}

// Treats sets as a bit mask, so 5 changes the dmanext and underflow words and leaves drained
// alone.
void for_sets(Machine& m, uint32_t sets, bool pending, uint32_t mask, bool on) {
    for (uint32_t set = 1; set <= 4; set <<= 1)
        if (sets & set) {
            uint32_t* w = interrupt_word(m, set, pending);
            *w = on ? (*w | mask) : (*w & ~mask);
        }
}

}  // namespace

namespace tessel::dspp {

// Keeps enable_mask equal to "enabled and not halted". dspp_run_fdma picks its candidates from
// that mask, so a channel switched on without this call would not be served.
void update_enable_bit(Machine& m, uint32_t c) {
    const Channel& ch = m.channels[c];
    dma_recheck(m, c);
    if (ch.enabled && !ch.halted)
        m.enable_mask |= 1u << c;
    else
        m.enable_mask &= ~(1u << c);
}

void dspp_dma_process_next(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    if (ch.cur_count != 0) return;
    // With a next buffer the channel runs on without a gap. With loop set, next_valid stays and
    // the same buffer is taken again at every end; otherwise it is used once and the end after
    // that disables the channel.
    if (ch.next_valid) {
        ch.cur_ref = ch.next_ref;
        ch.cur_count = ch.next_count;
        ch.cur_addr = ch.next_addr;
        if (!ch.loop) ch.next_valid = 0;
        ch.halted = 0;
        // Raised whether or not the interrupt is enabled; the enable word decides later if it is
        // delivered.
        m.dmanext_pending |= 1u << c;
    } else {
        // Running out of buffers only switches the channel off; no interrupt bit is raised on this
        // path.
        ch.enabled = 0;
    }
    m.fdma_active = 1;
    update_enable_bit(m, c);
}

}  // namespace tessel::dspp

extern "C" int dspp_run_fdma(DsppSim* sim) {
    if (!sim) return -1;
    Machine& m = *sim->m;
    // Channels not to check are known not ready: the highest ready channel
    // is among the others.
    uint32_t mask = m.enable_mask & m.dma_check;
    while (mask) {
        // The highest channel number goes first: for mask 0x21 there are 26 leading zeros, so
        // channel 5 comes before channel 0. The loop condition keeps the mask non-zero, as
        // __builtin_clz requires.
        const uint32_t c = 31u - uint32_t(__builtin_clz(mask));
        mask &= ~(1u << c);
        if (!ready(m, c)) {
            // Remembering that the channel is not ready spares later steps the test. Its bit must
            // be set again when its FIFO or control state changes, or the channel would be passed
            // over.
            m.dma_check &= ~(1u << c);
            continue;
        }
        const Channel& ch = m.channels[c];
        if (ch.line)
            ch.direction ? delay_output(m, c) : delay_input(m, c);
        else
            ch.direction ? memory_output(m, c) : memory_input(m, c);
        // One channel is served per call, so lower channels wait for a step in which the higher
        // ones are not ready.
        return int(c);
    }
    return -1;
}

extern "C" int dspp_sim_dma_step(DsppSim* sim) { return dspp_run_fdma(sim); }

extern "C" int dspp_sim_dma_set_current(DsppSim* sim, uint32_t channel, uint8_t* ref, uint32_t count,
                                        uint32_t mode) {
    // The pointer is kept, not copied from, so the buffer must stay valid until the transfer has
    // left it. A null one is accepted only with a count of 0.
    if (!sim || channel >= DSPP_CHANNELS || (count != 0 && !ref)) return -1;
    Machine& m = *sim->m;
    Channel& ch = m.channels[channel];
    if (ch.line) return -1;
    ch.cur_ref = ref;
    ch.cur_count = count;
    ch.cur_addr = 0;
    // Mode bit 0 is the direction, bit 1 selects 8-bit samples and bit 2 square-delta, so 6 means
    // square-delta input. The enabled flag is untouched; dspp_sim_dma_set_control starts the
    // channel.
    ch.direction = mode & 1;
    ch.eight_bit = (mode >> 1) & 1;
    ch.square_delta = (mode >> 2) & 1;
    ch.halted = 0;
    update_enable_bit(m, channel);
    m.fdma_active = 1;
    return 0;
}

extern "C" int dspp_sim_dma_set_next(DsppSim* sim, uint32_t channel, uint8_t* ref, uint32_t count) {
    if (!sim || channel >= DSPP_CHANNELS || (count != 0 && !ref)) return -1;
    Channel& ch = sim->m->channels[channel];
    // A channel streaming a delay line takes no memory buffers; the line has to be detached first.
    if (ch.line) return -1;
    ch.next_ref = ref;
    ch.next_count = count;
    ch.next_addr = 0;
    // Only queues the buffer. dspp_dma_process_next takes it when the current one runs out, so
    // nothing starts here.
    ch.next_valid = 1;
    return 0;
}

extern "C" void dspp_sim_dma_set_control(DsppSim* sim, uint32_t channel, uint32_t enable, uint32_t direction) {
    if (!sim || channel >= DSPP_CHANNELS) return;
    Machine& m = *sim->m;
    // The halted flag is left alone, so enabling a halted channel does not yet make it run.
    m.channels[channel].enabled = enable != 0;
    m.channels[channel].direction = direction != 0;
    update_enable_bit(m, channel);
    m.fdma_active = 1;
}

extern "C" uint32_t dspp_sim_dma_register_read(DsppSim* sim, uint32_t a) {
    if (!sim) return 0;
    Machine& m = *sim->m;
    if (a >= 0x65000 && a < 0x65200) {
        if (a & 3) return 0;
        // Each channel has 16 bytes of registers, that is four words: 0x65034 is channel 3, word
        // 1, the current count.
        const Channel& ch = m.channels[(a - 0x65000) >> 4];
        switch ((a >> 2) & 3) {
        case 0: return ch.cur_addr;
        case 1: return ch.cur_count;
        case 2: return ch.next_addr;
        default: return ch.next_count;
        }
    }
    if (a >= 0x65200 && a < 0x65400) {
        if (a & 3) return 0;
        const Channel& ch = m.channels[(a - 0x65200) >> 4];
        // The four words of a channel read the same: next_valid in bit 0 and loop in bit 1.
        return uint32_t(ch.loop << 1) | ch.next_valid;
    }
    switch (a) {
    case 0x64000:
    // The set and the clear address of a pair read back the same word. The two computed bits are
    // merged in here, so they follow the channel words without being stored.
    case 0x64004: return m.main_word | armed_mask(m);
    case 0x64008:
    case 0x6400C: return m.main_enable;
    case 0x64010:
    case 0x64014: return m.dmanext_pending;
    case 0x64018: return m.dmanext_enable;
    case 0x64020:
    case 0x64024: return m.drained_pending;
    case 0x64028:
    case 0x6402C: return m.drained_enable;
    case 0x64030:
    case 0x64034: return m.underflow_pending;
    case 0x64038:
    case 0x6403C: return m.underflow_enable;
    case 0x66000:
    case 0x66004: return mask_of(m, &Channel::enabled);
    case 0x66008:
    case 0x6600C: return mask_of(m, &Channel::direction);
    case 0x66010:
    case 0x66014: return mask_of(m, &Channel::eight_bit);
    case 0x66018:
    case 0x6601C: return mask_of(m, &Channel::square_delta);
    case 0x6603C: return mask_of(m, &Channel::halted);
    default: return 0;
    }
}

extern "C" void dspp_sim_dma_register_write(DsppSim* sim, uint32_t a, uint32_t v) {
    if (!sim) return;
    Machine& m = *sim->m;
    if (a >= 0x65000 && a < 0x65200) {
        // One set of four staging words serves all channels, and the channel part of the address
        // is ignored. The values reach a channel only by a control write with bit 31, so a
        // sequence for one channel must be completed before the next begins.
        if ((a & 3) == 0) m.staging[(a >> 2) & 3] = v;
        return;
    }
    if (a >= 0x65200 && a < 0x65400) {
        if (a & 3) return;
        const uint32_t c = (a - 0x65200) >> 4;
        const uint32_t k = (a >> 2) & 3;
        Channel& ch = m.channels[c];
        // Bits 16 to 18 say which of bits 0 to 2 are to be taken over: 0x00020002 sets loop,
        // 0x00020000 clears it, and both leave next_valid and the interrupt enable as they are.
        if (v & (1u << 16)) ch.next_valid = v & 1;
        if (v & (1u << 17)) ch.loop = (v >> 1) & 1;
        if (v & (1u << 18)) {
            if (v & 4)
                m.dmanext_enable |= 1u << c;
            else
                m.dmanext_enable &= ~(1u << c);
        }
        // The word that was written picks the pair: words 0 and 1 commit the current address and
        // count, words 2 and 3 the next ones.
        if (v & (1u << 31)) {
            if (k < 2) {
                ch.cur_addr = m.staging[0];
                ch.cur_count = m.staging[1];
            } else {
                ch.next_addr = m.staging[2];
                ch.next_count = m.staging[3];
            }
        }
        return;
    }
    // Bits 0, 1 and 3 of the main word are not the writer's to change.
    const uint32_t main_bits = v & ~0xBu;
    // Most of these come in pairs: the lower address sets the bits given as 1, the address 4 above
    // clears them, and 0 bits change nothing. One channel can thus be changed without reading the
    // register first.
    switch (a) {
    case 0x64000: m.main_word |= main_bits; break;
    case 0x64004: m.main_word &= ~main_bits; break;
    case 0x64008: m.main_enable |= v; break;
    case 0x6400C: m.main_enable &= ~v; break;
    case 0x64010: m.dmanext_pending |= v; break;
    case 0x64014: m.dmanext_pending &= ~v; break;
    case 0x64018: m.dmanext_enable |= v; break;
    case 0x64020: m.drained_pending |= v; break;
    case 0x64024: m.drained_pending &= ~v; break;
    case 0x64028: m.drained_enable |= v; break;
    case 0x6402C: m.drained_enable &= ~v; break;
    case 0x64030: m.underflow_pending |= v; break;
    case 0x64034: m.underflow_pending &= ~v; break;
    case 0x64038: m.underflow_enable |= v; break;
    case 0x6403C: m.underflow_enable &= ~v; break;
    case 0x66000: set_flags(m, &Channel::enabled, v, 1); m.fdma_active = 1; break;
    case 0x66004: set_flags(m, &Channel::enabled, v, 0); break;
    case 0x66008: set_flags(m, &Channel::direction, v, 1); break;
    case 0x6600C: set_flags(m, &Channel::direction, v, 0); break;
    case 0x66010: set_flags(m, &Channel::eight_bit, v, 1); break;
    case 0x66014: set_flags(m, &Channel::eight_bit, v, 0); break;
    case 0x66018: set_flags(m, &Channel::square_delta, v, 1); break;
    case 0x6601C: set_flags(m, &Channel::square_delta, v, 0); break;
    case 0x66030:
        for (uint32_t c = 0; c < DSPP_CHANNELS; ++c)
            if (v & (1u << c)) {
                Fifo& q = m.fifos[c];
                // Empties the FIFO and rewinds both positions together; count and positions must
                // agree for later pushes and pops. Lifting halted then lets an enabled channel run
                // again.
                q.count = q.dsp_pos = q.host_pos = 0;
                fifo_settle(q);
                m.channels[c].halted = 0;
                update_enable_bit(m, c);
            }
        m.fdma_active = 1;
        break;
    default: break;
    }
}

extern "C" DsppFirqResult dspp_sim_dma_firq_dispatch(DsppSim* sim) {
    DsppFirqResult r{0, 0, 0};
    if (!sim) return r;
    Machine& m = *sim->m;
    // main_enable gates the whole word, so an armed channel interrupt is held back while its main
    // bit is off.
    const uint32_t p = (m.main_word | armed_mask(m)) & m.main_enable;
    if (p & 1) {
        r.dmanext_channels = m.dmanext_pending & m.dmanext_enable;
        // Delivery is one-shot: fired channels lose their pending and their enable bit and must be
        // enabled again. With pending 0x30 and enable 0x10, 0x10 is returned and 0x20 stays
        // pending.
        m.dmanext_pending &= ~r.dmanext_channels;
        m.dmanext_enable &= ~r.dmanext_channels;
    }
    if (p & 0x100) {
        m.main_word &= ~0x100u;
        r.timer = 1;
    }
    r.software = p & 0xFFFF0000u;
    // Software interrupts are disabled here but stay set in the main word. Enabling one again
    // without clearing it through 0x64004 delivers it again at the next dispatch.
    m.main_enable &= ~r.software;
    return r;
}

extern "C" int dspp_sim_dma_raise_timer_interrupt(DsppSim* sim) {
    // A timer interrupt still pending absorbs further ones: the result is 0 and a single dispatch
    // reports them all.
    if (!sim || (sim->m->main_word & 0x100)) return 0;
    sim->m->main_word |= 0x100;
    return 1;
}

extern "C" void dspp_sim_dma_set_channel_interrupt(DsppSim* sim, uint32_t channel, int on) {
    if (!sim || channel >= DSPP_CHANNELS) return;
    // Uses the control word of the channel: 0x40004 turns the interrupt on and 0x40000 off.
    // Without the other select bits, loop, next_valid and the addresses are untouched.
    dspp_sim_dma_register_write(sim, 0x65200 + 16 * channel, (1u << 18) | (on ? 4u : 0u));
}

extern "C" int dspp_sim_dma_channel_interrupt_enabled(const DsppSim* sim, uint32_t channel) {
    if (!sim || channel >= DSPP_CHANNELS) return 0;
    return (sim->m->dmanext_enable >> channel) & 1;
}

extern "C" DsppArmedInterrupts dspp_sim_dma_armed_interrupts(const DsppSim* sim) {
    if (!sim) return DsppArmedInterrupts{0, 0, 0};
    const Machine& m = *sim->m;
    // Shows pending and enabled channels without consuming them and without regard to main_enable,
    // unlike the dispatch.
    return DsppArmedInterrupts{m.dmanext_pending & m.dmanext_enable, m.drained_pending & m.drained_enable,
                               m.underflow_pending & m.underflow_enable};
}

extern "C" void dspp_sim_space_init_folio_interrupts(DsppSimSpace* space) {
    if (!space) return;
    Machine& m = space->machine;
    m.main_word = 0;
    // Only the dmanext summary bit gets through at first; timer and software interrupts need their
    // main enable bits set. The drained and underflow enable words keep their values.
    m.main_enable = 1;
    m.dmanext_pending = m.dmanext_enable = 0;
    m.drained_pending = 0;
    m.underflow_pending = 0;
}

extern "C" uint32_t dspp_sim_dma_main_interrupt(const DsppSim* sim) {
    // The same value as a read of 0x64000, before main_enable is applied.
    return sim ? sim->m->main_word | armed_mask(*sim->m) : 0;
}

extern "C" uint32_t dspp_sim_dma_main_interrupt_enable(const DsppSim* sim) { return sim ? sim->m->main_enable : 0; }

extern "C" uint32_t dspp_sim_dma_dmanext_interrupts(const DsppSim* sim) { return sim ? sim->m->dmanext_pending : 0; }

extern "C" void dspp_sim_dma_clear_dmanext_interrupts(DsppSim* sim, uint32_t mask) {
    // Drops pending bits only; the channels stay enabled and can raise the interrupt again.
    if (sim) sim->m->dmanext_pending &= ~mask;
}

extern "C" void dspp_sim_dma_enable_interrupts(DsppSim* sim, uint32_t sets, uint32_t mask) {
    // If a channel is already pending, enabling it arms the interrupt at once; clear the pending
    // bits first to ignore earlier events.
    if (sim) for_sets(*sim->m, sets, false, mask, true);
}

extern "C" void dspp_sim_dma_disable_interrupts(DsppSim* sim, uint32_t sets, uint32_t mask) {
    // Pending bits are kept, so an event that arrives while disabled is seen when the interrupt is
    // enabled again.
    if (sim) for_sets(*sim->m, sets, false, mask, false);
}

extern "C" void dspp_sim_dma_clear_interrupts(DsppSim* sim, uint32_t sets, uint32_t mask) {
    if (sim) for_sets(*sim->m, sets, true, mask, false);
}
