// Delay lines: blocks of 16-bit samples in host memory that a DMA channel
// plays into a FIFO (direction 0) or fills from one (direction 1), with
// sustain and release loops walked by a per-channel cursor.
//
// Cursor loop states: 0 no loop configuration, 1 configured without loops,
// 2 before the sustain loop, 3 in it, 4 before the release loop, 5 in it,
// 6 after the sustain loop before the release loop's end, 7 after the
// sustain loop without a release loop.
#include <cstdlib>
#include <cstring>

#include "audio/dspp/dspp_internal.h"

using namespace tessel::dspp;

namespace {

// Parks the cursor at the end of the samples. The flag makes dspp_delay_prepare_cursor return at
// once from then on, and the transfer code reacts to it by marking the channel stopped.
void finish(Channel& ch) {
    ch.cursor = ch.line->sample_count;
    ch.finished = 1;
}

// Samples are zeroed once no holder of a clear-on-stop line still runs.
void clear_rule(DsppDelayLine* line) {
    // With two holders and one stopped, 1 >= 2 fails and the samples stay; the second stop gives 2
    // >= 2 and zeroes them. A line that nobody holds passes as well.
    if (line && line->clear_on_stop && (line->hold_count == 0 || line->stopped_count >= line->hold_count))
        std::memset(line->samples, 0, size_t(line->sample_count) * 2);
}

void free_line(DsppDelayLine* line) {
    std::free(line->samples);
    std::free(line);
}

// A channel lets go of its line; a line destroyed while held goes now.
void drop_hold(DsppDelayLine* line, bool was_stopped) {
    // The hold and the stopped count must fall together for a stopped holder, or clear_rule would
    // compare against channels that have left. The tests keep the unsigned counts from wrapping
    // below zero.
    if (line->hold_count > 0) --line->hold_count;
    if (was_stopped && line->stopped_count > 0) --line->stopped_count;
    // Has to come before the line may be freed, because it reads the line and writes its samples.
    clear_rule(line);
    if (line->destroy_pending && line->hold_count == 0) free_line(line);
}

// Withdraws what the channel has already announced: its queued completion and its three pending
// interrupt bits. Of the enable words only dmanext loses the bit; drained and underflow enables
// stay as set.
void quiet_channel(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    if (ch.delay_queued) {
        ch.delay_queued = 0;
        dspp_completion_remove_locked(m, c);
    }
    const uint32_t bit = 1u << c;
    m.dmanext_pending &= ~bit;
    m.drained_pending &= ~bit;
    m.underflow_pending &= ~bit;
    m.dmanext_enable &= ~bit;
}

// Sets the channel to the start of its line. It clears ch.stopped without touching the line's
// stopped_count, so a caller reusing a stopped channel must have lowered that count first.
void start_cursor(Channel& ch, uint32_t direction, uint32_t start_frame) {
    DsppDelayLine* line = ch.line;
    const uint32_t n = line->channels;
    // Cursor and loop fields count samples while callers and loop points count frames: frame 10 of
    // a two-channel line is sample 20. Filling a line starts at sample 0.
    ch.cursor = direction ? 0 : start_frame * n;
    ch.end = line->sample_count;
    ch.loop_start = ch.loop_end = 0;
    ch.loop_state = 0;
    ch.released = ch.release_requested = ch.finished = 0;
    ch.loop = line->loop;
    if (line->configured) {
        if (line->has_sustain) {
            // The loop start is left at 0 here; dspp_delay_prepare_cursor fills it in when the
            // cursor first reaches the sustain end.
            ch.loop_state = 2;
            ch.end = uint32_t(line->sustain_end) * n;
        } else if (line->has_release) {
            // Playback runs from the start frame up to the release end, and only from there on
            // jumps back to the release start.
            ch.loop_state = 4;
            ch.end = ch.loop_end = uint32_t(line->release_end) * n;
            ch.loop_start = uint32_t(line->release_start) * n;
        } else {
            ch.loop_state = 1;
        }
    }
    // The start frame may already lie at or past the first end. With two channels, sustain 50 to
    // 100 and start frame 150, the cursor goes from 300 to 100 and the state from 2 to 3.
    dspp_delay_prepare_cursor(ch);
    ch.stopped = ch.delay_queued = ch.delay_posted = 0;
}

void run_transfer(Machine& m, uint32_t c, uint32_t direction) {
    Channel& ch = m.channels[c];
    ch.enabled = 1;
    ch.direction = uint8_t(direction);
    // Line samples are 16 bits wide, so modes left from an earlier memory transfer are dropped.
    ch.eight_bit = ch.square_delta = 0;
    ch.halted = 0;
    // Must follow the changes to enabled and halted, from which it derives the channel's bit in
    // enable_mask.
    update_enable_bit(m, c);
    m.fdma_active = 1;
}

// An empty FIFO and a running 16-bit transfer with no guest memory behind it.
void fresh_transfer(Machine& m, uint32_t c, uint32_t direction) {
    Channel& ch = m.channels[c];
    fifo_reset(m.fifos[c]);
    ch.cur_ref = nullptr;
    // The delay transfers never count this down. Being non-zero, it also makes
    // dspp_sim_dma_attach_delay_line treat the channel as busy.
    ch.cur_count = 0xFFFFFFFFu;
    ch.next_ref = nullptr;
    ch.next_count = ch.next_addr = 0;
    ch.next_valid = 0;
    run_transfer(m, c, direction);
}

bool valid_start(const DsppSim* sim, uint32_t c, const DsppDelayLine* line, uint32_t direction, uint32_t frame) {
    // Playing may begin at any frame inside the line, but filling is accepted only from frame 0. A
    // line without samples is refused for both.
    if (!sim || c >= DSPP_CHANNELS || !line || line->sample_count == 0 || direction > 1) return false;
    return direction == 1 ? frame == 0 : frame < line->frame_count;
}

// The channel's line when this instance may act on it (an ownerless line is
// accepted).
Channel* own_line(const DsppSim* sim, uint32_t c) {
    if (!sim || c >= DSPP_CHANNELS) return nullptr;
    Channel& ch = sim->m->channels[c];
    if (!ch.line || (ch.owner && ch.owner != sim)) return nullptr;
    return &ch;
}

}  // namespace

namespace tessel::dspp {

// Brings the cursor below ch.end or finishes the channel, so a caller may index the samples
// whenever finished is still 0. Mono example with sustain 10 to 20 and release 30 to 40: it plays
// 0 to 19, repeats 10 to 19, and after a release plays 20 to 39 and then repeats 30 to 39.
void dspp_delay_prepare_cursor(Channel& ch) {
    if (!ch.line || ch.finished) return;
    const DsppDelayLine* line = ch.line;
    const uint32_t n = line->channels;
    // Each pass makes one state change and tests again, since a new position can itself be at the
    // new end. A cursor in mid-range costs just the comparison.
    for (int transitions = 0; ch.cursor >= ch.end; ++transitions) {
        if (transitions == 8) {
            finish(ch);  // ends zero-length loops
            return;
        }
        switch (ch.loop_state) {
        case 0:
            // The wrap follows the line's own flag, not ch.loop, so a register write that changes
            // ch.loop has no effect on it.
            if (line->loop)
                ch.cursor = 0;
            else
                return finish(ch);
            break;
        case 2:
            // With a release already requested the cursor stays at or past the end, so the loop
            // runs again at once and state 3 consumes the request.
            ch.loop_state = 3;
            ch.loop_start = uint32_t(line->sustain_start) * n;
            ch.end = ch.loop_end = uint32_t(line->sustain_end) * n;
            ch.loop = 1;
            // Released before the loop was reached: no pass through it, the
            // release below takes over at its end.
            if (!ch.release_requested) ch.cursor = ch.loop_start;
            break;
        case 3:
            // The request is looked at only when the cursor reaches the loop end, so a pass that
            // has begun is played through before the release takes effect.
            if (!ch.release_requested) {
                ch.cursor = ch.loop_start;
                break;
            }
            ch.released = 1;
            ch.release_requested = 0;
            if (line->has_release) {
                ch.loop_start = uint32_t(line->release_start) * n;
                ch.loop_end = uint32_t(line->release_end) * n;
                ch.end = ch.loop_end;
                ch.loop = 1;
                // With sustain ending at 20 and release 30 to 40, play goes on from 20 up to 40
                // before looping. With release 5 to 15 there is nothing left to play towards, so
                // the cursor jumps straight to 5.
                if (line->release_end > line->sustain_end) {
                    ch.loop_state = 6;
                    ch.cursor = uint32_t(line->sustain_end) * n;
                } else {
                    ch.loop_state = 5;
                    ch.cursor = ch.loop_start;
                }
            } else {
                // The tail after the sustain loop plays once. If the sustain loop ended at the
                // last frame, cursor equals end and the next pass finishes the channel.
                ch.loop_state = 7;
                ch.cursor = uint32_t(line->sustain_end) * n;
                ch.end = line->sample_count;
                ch.loop_start = ch.loop_end = 0;
                ch.loop = 0;
            }
            break;
        case 4:
        case 6:
            // The loop bounds were already set, by start_cursor for state 4 or by the release in
            // state 3 for state 6.
            ch.loop_state = 5;
            ch.cursor = ch.loop_start;
            ch.loop = 1;
            break;
        case 5:
            // A release loop has no exit of its own; it repeats until the channel is stopped,
            // restarted or detached.
            ch.cursor = ch.loop_start;
            break;
        default:  // 1, 7 and anything unknown
            return finish(ch);
        }
    }
}

// Halts the channel but leaves the line attached and its hold in place. With notify it also posts
// a completion; a restart passes false because the stop is only a step on the way to a new run.
void dspp_delay_line_mark_stopped(Machine& m, uint32_t c, bool notify) {
    Channel& ch = m.channels[c];
    if (!ch.line) return;
    ch.enabled = 0;
    ch.halted = 1;
    update_enable_bit(m, c);
    m.fdma_active = 1;
    // Counts the channel once however often it is stopped, which keeps stopped_count comparable
    // with hold_count.
    if (!ch.stopped) {
        ch.stopped = 1;
        ++ch.line->stopped_count;
        clear_rule(ch.line);
    }
    // delay_posted stays set until the cursor is started again or the channel is detached, so a
    // run posts at most one completion.
    if (notify && !ch.delay_queued && !ch.delay_posted) {
        // A finished line always tells the folio, looping or not.
        ch.delay_queued = ch.delay_posted = 1;
        dspp_completion_post(m, c);
        if (m.dmanext_enable & (1u << c)) m.dmanext_pending |= 1u << c;
    }
}

void delay_detach_channel(Machine& m, uint32_t c) {
    Channel& ch = m.channels[c];
    DsppDelayLine* line = ch.line;
    // Needs delay_queued to know whether a completion must be withdrawn, so it runs before the
    // fields are overwritten.
    quiet_channel(m, c);
    // May free the line, so the pointer must not be used after this call.
    if (line) drop_hold(line, ch.stopped);
    // Every transfer, control and delay field goes; numeric fields stay.
    Channel fresh{};
    fresh.num_attached = ch.num_attached;
    fresh.num_queued = ch.num_queued;
    fresh.num_posted = ch.num_posted;
    fresh.num_address = ch.num_address;
    fresh.num_count = ch.num_count;
    fresh.num_mode = ch.num_mode;
    fresh.num_consumed = ch.num_consumed;
    ch = fresh;
    update_enable_bit(m, c);
    fifo_reset(m.fifos[c]);
}

}  // namespace tessel::dspp

extern "C" DsppDelayLine* dspp_delay_line_create(uint32_t byte_size, uint32_t channels, int loop) {
    // Only whole frames are accepted: 4096 bytes in two channels make 2048 samples and 1024
    // frames. The 64-bit product matters for 0x80000000 channels, where a 32-bit one would be 0
    // and the remainder a division by zero.
    if (byte_size < 2 || channels < 1 || byte_size % (2 * uint64_t(channels)) != 0 || byte_size / 2 < channels)
        return nullptr;
    DsppDelayLine* line = static_cast<DsppDelayLine*>(std::calloc(1, sizeof(DsppDelayLine)));
    if (!line) return nullptr;
    line->samples = static_cast<int16_t*>(std::calloc(byte_size / 2, sizeof(int16_t)));
    if (!line->samples) {
        std::free(line);
        return nullptr;
    }
    line->byte_size = byte_size;
    line->channels = channels;
    line->sample_count = byte_size / 2;
    line->frame_count = line->sample_count / channels;
    line->loop = loop ? 1 : 0;
    line->sustain_start = line->sustain_end = line->release_start = line->release_end = -1;
    return line;
}

extern "C" int dspp_delay_line_set_sample_loops(DsppDelayLine* line, int32_t ss, int32_t se, int32_t rs,
                                                int32_t re) {
    if (!line) return -1;
    const int64_t frames = line->frame_count;
    // The end is exclusive and may equal the frame count. With 100 frames, 0 to 100 passes, 50 to
    // 50 and -1 to 20 fail, and -1 with -1 means no loop.
    auto pair_ok = [&](int32_t s, int32_t e, bool& present) {
        present = !(s == -1 && e == -1);
        return !present || (s >= 0 && s < e && e <= frames);
    };
    bool sustain, release;
    // Both pairs are checked before a field is written, so a refused call leaves the line as it
    // was.
    if (!pair_ok(ss, se, sustain) || !pair_ok(rs, re, release)) return -1;
    // Set even when both pairs are absent; such a line then plays through once, whatever loop flag
    // it was created with.
    line->configured = 1;
    line->has_sustain = sustain;
    line->has_release = release;
    line->sustain_start = ss;
    line->sustain_end = se;
    line->release_start = rs;
    line->release_end = re;
    line->loop = sustain || release;
    return 0;
}

extern "C" void dspp_delay_line_set_clear_on_stop(DsppDelayLine* line, int on) {
    // Setting the flag zeroes nothing by itself; the rule is applied at later stops and hold
    // changes.
    if (line) line->clear_on_stop = on ? 1 : 0;
}

extern "C" void dspp_delay_line_clear(DsppDelayLine* line) {
    if (line) std::memset(line->samples, 0, size_t(line->sample_count) * 2);
}

extern "C" void dspp_delay_line_destroy(DsppDelayLine* line) {
    if (!line) return;
    // The samples must outlive the channels streaming them, so freeing is left to drop_hold or to
    // a promotion that gives up the last hold.
    if (line->hold_count != 0) {
        line->destroy_pending = 1;
        return;
    }
    free_line(line);
}

extern "C" int dspp_sim_dma_attach_delay_line(DsppSim* sim, uint32_t c, DsppDelayLine* line, uint32_t direction,
                                              uint32_t start_frame) {
    if (!valid_start(sim, c, line, direction, start_frame)) return -1;
    Machine& m = *sim->m;
    Channel& ch = m.channels[c];
    // The channel has to be wholly idle: no line, no numeric transfer, not enabled, nothing left
    // to move and no next buffer.
    if (ch.line || ch.num_attached || ch.enabled || ch.cur_count != 0 || ch.next_valid) return -1;
    fresh_transfer(m, c, direction);
    ch.owner = sim;
    ch.line = line;
    start_cursor(ch, direction, start_frame);
    // Also turns the dmanext interrupt off, so a caller that wants it must enable it after
    // attaching.
    quiet_channel(m, c);
    ++line->hold_count;
    return 0;
}

extern "C" int dspp_sim_dma_restart_delay_line(DsppSim* sim, uint32_t c, DsppDelayLine* line, uint32_t direction,
                                               uint32_t start_frame) {
    if (!valid_start(sim, c, line, direction, start_frame)) return -1;
    Machine& m = *sim->m;
    Channel& ch = m.channels[c];
    if (ch.line != line || ch.owner != sim || ch.direction != direction) return -1;
    // A running channel is first counted as stopped so that the decrement below balances: for a
    // sole holder the count goes from 0 to 1 and back to 0. The hold count is unchanged by a
    // restart.
    if (!ch.stopped) dspp_delay_line_mark_stopped(m, c, false);
    if (line->stopped_count > 0) --line->stopped_count;
    clear_rule(line);
    // Must precede start_cursor, which zeroes the delay_queued flag that this call tests.
    quiet_channel(m, c);
    fresh_transfer(m, c, direction);
    start_cursor(ch, direction, start_frame);
    return 0;
}

// Moves a stopped channel to a line without emptying the FIFO, so samples still waiting there are
// kept, unlike in a restart. The channel must belong to this instance.
extern "C" int dspp_sim_dma_promote_delay_line(DsppSim* sim, uint32_t c, DsppDelayLine* line, uint32_t direction,
                                               uint32_t start_frame) {
    if (!valid_start(sim, c, line, direction, start_frame)) return -1;
    Machine& m = *sim->m;
    Channel& ch = m.channels[c];
    if (!ch.line || ch.owner != sim || !ch.stopped || ch.enabled) return -1;
    DsppDelayLine* old = ch.line;
    if (old->hold_count > 0) --old->hold_count;
    if (old->stopped_count > 0) --old->stopped_count;
    // When the line is kept, its hold count may be 0 for a moment here; clearing or freeing it now
    // would destroy the line about to be used.
    if (old != line) {
        clear_rule(old);
        if (old->destroy_pending && old->hold_count == 0) free_line(old);
    }
    // Only the completion is withdrawn. The interrupt pending and enable bits survive, unlike with
    // quiet_channel.
    if (ch.delay_queued) {
        ch.delay_queued = 0;
        dspp_completion_remove_locked(m, c);
    }
    ++line->hold_count;
    ch.line = line;
    start_cursor(ch, direction, start_frame);
    run_transfer(m, c, direction);
    // Runs after the hold is taken again: a sole holder then has one hold and no stop, so the
    // samples are not zeroed.
    if (old == line) clear_rule(line);
    return 0;
}

// Posts no completion and leaves the FIFO and the line attached, so what is queued can still drain
// before the caller detaches.
extern "C" int dspp_sim_dma_stop_delay_line(DsppSim* sim, uint32_t c) {
    Channel* ch = own_line(sim, c);
    if (!ch) return -1;
    Machine& m = *sim->m;
    ch->enabled = 0;
    ch->halted = 1;
    update_enable_bit(m, c);
    if (!ch->stopped) {
        ch->stopped = 1;
        ++ch->line->stopped_count;
        clear_rule(ch->line);
    }
    m.dmanext_enable &= ~(1u << c);
    return 0;
}

extern "C" int dspp_sim_dma_release_delay_line(DsppSim* sim, uint32_t c) {
    Channel* ch = own_line(sim, c);
    if (!ch) return -1;
    const DsppDelayLine* line = ch->line;
    if (!line->configured || ch->stopped || ch->finished) return 0;
    // Settles the cursor first, because the state tested below may be out of date when the cursor
    // sits at an end.
    dspp_delay_prepare_cursor(*ch);
    if (ch->finished) return 0;
    // Without a sustain loop the path through the line does not change and only the flag is set.
    // With one, the request is recorded for the loop end; after that point a second release does
    // nothing.
    if (!line->has_sustain)
        ch->released = 1;
    else if (ch->loop_state == 2 || ch->loop_state == 3)
        ch->release_requested = 1;
    return 0;
}

extern "C" void dspp_sim_dma_detach_delay_line(DsppSim* sim, uint32_t c) {
    if (own_line(sim, c)) delay_detach_channel(*sim->m, c);
}

extern "C" int dspp_sim_dma_delay_line_attached(const DsppSim* sim, uint32_t c) {
    // The three queries ignore the owner, so one instance can see a line that another one
    // attached, though it cannot stop or detach it.
    return sim && c < DSPP_CHANNELS && sim->m->channels[c].line ? 1 : 0;
}

extern "C" int dspp_sim_dma_delay_line_stopped(const DsppSim* sim, uint32_t c) {
    return sim && c < DSPP_CHANNELS && sim->m->channels[c].line && sim->m->channels[c].stopped ? 1 : 0;
}

extern "C" int dspp_sim_dma_delay_line_fifo_empty(const DsppSim* sim, uint32_t c) {
    // Also 0 when no line is attached, so 0 alone does not mean that samples are waiting.
    return sim && c < DSPP_CHANNELS && sim->m->channels[c].line && sim->m->fifos[c].count == 0 ? 1 : 0;
}
