/*
 * Plays a list of input steps against the guest's sequence number and publishes the resulting
 * buttons and stick frame by frame. start() picks a script from the environment and hands it to
 * m2_drv_init; after that frame() calls frame_input, which runs m2_drv_tick and turns its result
 * into pad input or nothing. M2Driver carries the progress between ticks: the step index, the
 * phase inside that step and the seq at which the phase began. Holds and releases are measured in
 * seq values, not in calls, so repeated ticks with one seq do not shorten a press.
 */
#include "host/input/preview_driver.h"

#include <cstdio>
#include <cstring>

#include "base/env_switch.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/ppc_context.h"

namespace {

void drv_log(M2Driver* d, const char* fmt, uint32_t a, uint32_t seq) {
    if (d->log_level >= d->log_limit) return;
    std::fprintf(stderr, "[m2-drv] ");
    std::fprintf(stderr, fmt, a, seq);
    std::fprintf(stderr, "\n");
}

// Moves to the next step; returns false when the script has just finished.
bool advance(M2Driver* d, uint32_t seq) {
    d->index++;
    // Phase 0 makes the next step run its entry branch, and the cleared mask keeps a finished
    // step's buttons out of a following wait. The stick is left alone because PRESS and STEP_UNTIL
    // centre it when they release.
    d->phase = 0;
    d->buttons = 0;
    d->phase_start = seq;
    if (d->index >= d->count) {
        d->done = 1;
        if (d->log_level < d->log_limit) std::fprintf(stderr, "[m2-drv] script complete\n");
        return false;
    }
    return true;
}

}  // namespace

extern "C" void m2_drv_init(M2Driver* drv, const M2DriverStep* steps, uint32_t count, M2DriverRead8 read8,
                            void* user) {
    if (!drv) return;
    // Zeroing also clears index, phase, started and done, so calling this again replays from the
    // first step.
    std::memset(drv, 0, sizeof(*drv));
    // The pointer is stored and the steps are not copied, so the array must outlive the driver and
    // stay at its address.
    drv->steps = steps;
    drv->count = count;
    drv->read8 = read8;
    drv->user = user;
    drv->stick_x = 0x80;
    drv->stick_y = 0x80;
    drv->log_level = 0;
    drv->log_limit = 8;
}

extern "C" int m2_drv_done(const M2Driver* drv) { return drv && drv->done ? 1 : 0; }

extern "C" int m2_drv_tick(M2Driver* d, uint32_t seq, uint32_t state, uint32_t sec, uint32_t* buttons,
                           uint8_t* stick_x, uint8_t* stick_y) {
    if (!d || d->done) return -1;
    bool is_new;
    // The first tick has no earlier seq to compare with, so it counts as not new whatever its
    // value.
    if (!d->started) {
        d->started = 1;
        is_new = false;
    } else {
        is_new = seq != d->last_seq;
    }
    d->last_seq = seq;
    // An empty or null script finishes here on its first tick, before any step is dereferenced.
    if (d->index >= d->count || !d->steps) {
        d->done = 1;
        return -1;
    }

    // A finished step hands over to the next one within the same tick and with the same seq; only
    // a step that still needs time ends the loop. If WAIT_SEC is met at seq 500, a following
    // WAIT_FRAMES of 40 also starts at 500 and ends at 540.
    for (;;) {
        const M2DriverStep& s = d->steps[d->index];
        bool wait = false;
        switch (s.kind) {
            case M2_DRV_WAIT_STATE:
            case M2_DRV_WAIT_SEC: {
                uint32_t value = s.kind == M2_DRV_WAIT_STATE ? state : sec;
                if (value != s.a) {
                    wait = true;
                    break;
                }
                drv_log(d, s.kind == M2_DRV_WAIT_STATE ? "WAIT_STATE(%u) satisfied at seq=%u"
                                                       : "WAIT_SEC(%u) satisfied at seq=%u",
                        s.a, seq);
                if (!advance(d, seq)) return -1;
                break;
            }
            case M2_DRV_WAIT_FRAMES:
                if (d->phase == 0) {
                    d->phase = 1;
                    d->phase_start = seq;
                }
                // A fresh seq is needed besides the elapsed count, so even a wait of 0 frames does
                // not finish on a repeated seq.
                if (!is_new || seq < d->phase_start + s.a) {
                    wait = true;
                    break;
                }
                drv_log(d, "WAIT_FRAMES(%u) done at seq=%u", s.a, seq);
                if (!advance(d, seq)) return -1;
                break;
            case M2_DRV_PRESS:
                if (d->phase == 0) {
                    d->phase = 1;
                    d->phase_start = seq;
                    d->hold = s.b;
                    d->release = s.c;
                    d->buttons = s.a;
                    d->stick_x = s.stick_x;
                    d->stick_y = s.stick_y;
                    // On a repeated seq the press is only set up and the hold test is left to a
                    // later tick, so even a hold of 0 is output once.
                    if (!is_new) {
                        wait = true;
                        break;
                    }
                }
                if (d->phase == 1) {
                    // With hold 10 and release 20, a press begun at seq 100 is down for 100 to
                    // 109, is released at 110 and lets the script go on at 130.
                    if (seq < d->phase_start + d->hold) {
                        wait = true;
                        break;
                    }
                    d->phase = 2;
                    d->phase_start = seq;
                    d->buttons = 0;
                    d->stick_x = 0x80;
                    d->stick_y = 0x80;
                    drv_log(d, "PRESS(%u) released at seq=%u", s.a, seq);
                }
                if (seq < d->phase_start + d->release) {
                    wait = true;
                    break;
                }
                drv_log(d, "PRESS(%u) release window done at seq=%u", s.a, seq);
                if (!advance(d, seq)) return -1;
                break;
            case M2_DRV_STEP_UNTIL:
                // The byte is tested only in phase 0, that is before each attempt, and never while
                // the buttons are down or in their release window.
                if (d->phase == 0) {
                    uint8_t byte = d->read8 ? d->read8(d->user, s.b) : 0;
                    if (byte == (s.c & 0xffu)) {
                        drv_log(d, "STEP_UNTIL target %u reached at seq=%u", s.c, seq);
                        if (!advance(d, seq)) return -1;
                        break;
                    }
                    d->phase = 1;
                    d->phase_start = seq;
                    d->hold = s.d;
                    d->release = s.e;
                    d->buttons = s.a;
                    d->stick_x = s.stick_x;
                    d->stick_y = s.stick_y;
                } else if (is_new) {
                    // With hold 6 and release 20, an attempt begun at seq 100 releases at 106 and
                    // returns to phase 0 at 126. The byte is read again on the tick after that,
                    // and attempts repeat without limit until it matches.
                    if (d->phase == 1 && seq >= d->phase_start + d->hold) {
                        d->phase = 2;
                        d->phase_start = seq;
                        d->buttons = 0;
                        d->stick_x = 0x80;
                        d->stick_y = 0x80;
                    } else if (d->phase == 2 && seq >= d->phase_start + d->release) {
                        d->phase = 0;
                        d->phase_start = seq;
                        d->buttons = 0;
                    }
                }
                wait = true;
                break;
            default:
                if (d->log_level < d->log_limit)
                    std::fprintf(stderr, "[m2-drv] unknown step kind %d \u2014 aborting\n", static_cast<int>(s.kind));
                d->done = 1;
                return -1;
        }
        if (wait) break;
    }

    if (buttons) *buttons = d->buttons;
    if (stick_x) *stick_x = d->stick_x;
    if (stick_y) *stick_y = d->stick_y;
    // The result depends on the mask alone; frame_input answers 0 with a centred stick, so a
    // deflected stick reaches the guest only together with a button.
    return d->buttons != 0 ? 1 : 0;
}

namespace tessel {

uint8_t preview_read8(void*, uint32_t addr) {
    // The context is looked up on each read and the user pointer is ignored, which is why start()
    // can pass nullptr.
    PPCContext* ctx = m2_guest_ctx_for_trace();
    if (!ctx || !ctx->mem || addr > 0x0FFFFFFFu) return 0;
    m2_expanded_access_note(ctx, addr, 1);
    uint8_t value = ctx->mem[addr];
    if (m2_provenance_reading()) {
        const uint8_t* f = ctx->mem + 0x3F0000u;
        // Assembled from big-endian bytes by shifts, so host byte order does not matter: 00 00 01
        // 2C gives 300.
        uint32_t frame = (uint32_t(f[0]) << 24) | (uint32_t(f[1]) << 16) | (uint32_t(f[2]) << 8) | f[3];
        m2_provenance_record_read(addr, value, 1, ctx->pc, ctx->lr, frame);
    }
    return value;
}

namespace {

constexpr M2DriverStep wait_state(uint32_t v) { return {M2_DRV_WAIT_STATE, v, 0, 0, 0, 0, 0x80, 0x80}; }
constexpr M2DriverStep wait_sec(uint32_t v) { return {M2_DRV_WAIT_SEC, v, 0, 0, 0, 0, 0x80, 0x80}; }
constexpr M2DriverStep wait_frames(uint32_t n) { return {M2_DRV_WAIT_FRAMES, n, 0, 0, 0, 0, 0x80, 0x80}; }
constexpr M2DriverStep press(uint32_t mask, uint32_t hold, uint32_t release, uint8_t sx, uint8_t sy) {
    return {M2_DRV_PRESS, mask, hold, release, 0, 0, sx, sy};
}

// Waits for state 1, repeats mask 0x200 with stick y at 0xFF until the byte at 0x17D94B is 0,
// presses once, then waits for sec 25 and 40 more frames. make_advance starts from these five
// steps, so changing their number also moves the cut in preview_track_script.
std::vector<M2DriverStep> make_hold() {
    return {
        wait_state(1),
        {M2_DRV_STEP_UNTIL, 0x200, 0x17D94B, 0, 6, 20, 0x80, 0xFF},
        press(0x1, 10, 20, 0, 0),
        wait_sec(25),
        wait_frames(40),
    };
}

std::vector<M2DriverStep> make_advance() {
    std::vector<M2DriverStep> s = make_hold();
    s.push_back(press(0x1, 6, 20, 0, 0));
    s.push_back(press(0x1, 6, 20, 0, 0));
    s.push_back(wait_sec(26));
    s.push_back(wait_frames(30));
    s.push_back(press(0x1, 6, 20, 0, 0));
    s.push_back(wait_state(3));
    return s;
}

}  // namespace

const std::vector<M2DriverStep>& preview_hold_script() {
    // The static vector is never changed after it is built, so the data() pointer the driver keeps
    // stays valid.
    static const std::vector<M2DriverStep> s = make_hold();
    return s;
}

const std::vector<M2DriverStep>& preview_advance_script() {
    static const std::vector<M2DriverStep> s = make_advance();
    return s;
}

std::vector<M2DriverStep> preview_track_script(uint32_t pulses) {
    const auto& adv = preview_advance_script();
    // Nine steps are the five of make_hold plus two presses, wait_sec(26) and wait_frames(30). The
    // final press and wait_state(3) are cut so that the pulses can go before them; both are added
    // again below.
    std::vector<M2DriverStep> s(adv.begin(), adv.begin() + 9);
    // Each pulse takes 16 frames, 4 down and 12 up, so three pulses last 48.
    for (uint32_t i = 0; i < pulses; ++i) s.push_back(press(0x800, 4, 12, 0xFF, 0x80));
    s.push_back(wait_frames(6));
    s.push_back(press(0x1, 6, 20, 0, 0));
    s.push_back(wait_state(3));
    return s;
}

bool PreviewDriver::start() {
    mode = env::string_or("M2_PREVIEW_MODE");
    if (mode.empty()) return false;
    // Any other non-empty mode runs the hold script.
    settings.advance_mode = mode == "advance" || mode == "advance_drive" || mode == "1";
    if (mode == "advance_drive") {
        settings.tail = true;
        settings.tail_stick_y = 255;
    }
    // Setting any one of the tail variables turns the tail on. They are read after the mode, so
    // M2_TAIL_STICK_Y overrides the 255 of advance_drive.
    if (auto v = env::number("M2_TAIL_BUTTONS")) {
        settings.tail_buttons = static_cast<uint32_t>(*v);
        settings.tail = true;
    }
    if (auto v = env::number("M2_TAIL_STICK_X")) {
        settings.tail_stick_x = static_cast<uint8_t>(*v & 0xff);
        settings.tail = true;
    }
    if (auto v = env::number("M2_TAIL_STICK_Y")) {
        settings.tail_stick_y = static_cast<uint8_t>(*v & 0xff);
        settings.tail = true;
    }
    uint32_t pulses = 0;
    // A count above 8 is ignored rather than clamped: 9 leaves pulses at 0 and selects the plain
    // advance script.
    if (auto v = env::whole_number("M2_PREVIEW_TRACK_PULSES"); v && *v <= 8) pulses = static_cast<uint32_t>(*v);

    const M2DriverStep* steps;
    size_t count;
    if (!settings.advance_mode) {
        steps = preview_hold_script().data();
        count = preview_hold_script().size();
    } else if (pulses >= 1) {
        // Kept in the member because the driver points into it; a local vector would be gone after
        // start() returns.
        track_script = preview_track_script(pulses);
        steps = track_script.data();
        count = track_script.size();
    } else {
        steps = preview_advance_script().data();
        count = preview_advance_script().size();
    }
    m2_drv_init(&driver, steps, static_cast<uint32_t>(count), preview_read8, nullptr);
    settings.active = true;
    std::printf("[preview-drv] mode=%s active (tail: %s, buttons=%#x sx=%u sy=%u)\n", mode.c_str(),
                settings.tail ? "yes" : "no", settings.tail_buttons, unsigned(settings.tail_stick_x),
                unsigned(settings.tail_stick_y));
    return true;
}

std::optional<PreviewInput> PreviewDriver::frame_input(bool mailbox_ok, uint32_t seq, uint32_t state,
                                                       uint32_t sec) {
    if (!settings.active) return std::nullopt;
    if (!mailbox_ok) seq = state = sec = 0;
    PreviewInput in{0, 0x80, 0x80};
    int r = m2_drv_tick(&driver, seq, state, sec, &in.buttons, &in.stick_x, &in.stick_y);
    if (r == 1) return in;
    if (r == 0) return PreviewInput{0, 0x80, 0x80};
    // Once the script is over each tick returns -1, so the tail input is repeated every frame from
    // then on.
    if (settings.tail) return PreviewInput{settings.tail_buttons, settings.tail_stick_x, settings.tail_stick_y};
    return std::nullopt;
}

void PreviewDriver::frame(bool mailbox_ok, uint32_t seq, uint32_t state, uint32_t sec) {
    if (auto in = frame_input(mailbox_ok, seq, state, sec)) m2_guest_input_set_cport(in->buttons, in->stick_x, in->stick_y);
}

}  // namespace tessel
