/*
 * Turns host pad state into the guest words the game reads, and carries presses across to the
 * guest. The set calls record the state and write the words; presses pile up until a consume takes
 * them and republishes only what is still held. A diagnostic submission travels through the same
 * words and moves through its states as consumes happen. The helpers that write the pad words
 * expect their caller to hold the lock. Apart from that, the program's arguments are laid out in
 * guest memory, to be peeked at and then consumed.
 */
#include "runtime/guest_input.h"
#include "base/line_cap.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/env_switch.h"
#include "runtime/boot_services.h"
#include "runtime/frame_pacing.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/guest_memory.h"

extern "C" {
uint32_t g_cport_current_buttons = 0;
uint32_t g_cport_pending_pressed = 0;
uint8_t g_cport_current_stick_x = 0x80;
uint8_t g_cport_current_stick_y = 0x80;
// Nonzero tells publish to leave the current and pending values alone, because its caller has
// already set them.
uint32_t g_cport_edge_publish = 0;
uint32_t g_guest_controller_analog = 0;

uint32_t g_gk_main_argc = 0;
uint32_t g_gk_main_argv_ea = 0;

M2DiagnosticInput g_diagnostic_input = {};
}
static_assert(sizeof(M2DiagnosticInput) == 32);

namespace {

// The main thread publishes port 0 every host frame while a guest task
// consumes the presses at its unlock of the pod table: both change the
// pending presses and the pad words together, so each does it whole under
// this lock (a press is never lost between a read and a clear, nor taken
// twice). The game's reads of the pad words take it too
// (m2_guest_input_copy). Nearly a leaf: only the frame mailbox's lock (the
// input probe's query) is taken while it is held, and no holder waits for
// the run token or for another thread.
std::mutex g_cport_lock;

// 1 when the submission is a press and release: the consume that takes it then also releases the
// pad.
uint32_t g_diagnostic_input_tap = 0;
uint8_t g_diagnostic_input_x = 0x80;
uint8_t g_diagnostic_input_y = 0x80;

// Word-axes stick form (-1 undecided until the first publish).
int g_word_axes = -1;
std::atomic<uint32_t> g_probe_lines{0};

constexpr uint32_t kPadA1 = 0x30020c, kPadA2 = 0x33310c, kPadB = 0x300310;
constexpr uint32_t kStickX = 0x300314, kStickY = 0x300318, kStickZ = 0x30031c, kPodTail = 0x300320;
constexpr uint32_t kGameRecordPtr = 0x184cf4;
constexpr uint32_t kBrokerInput = 0x300100;

// The pointer table fills the 0x100 bytes before the strings: 64 slots of 4 bytes, which is the
// limit kArgsMax sets.
constexpr uint32_t kArgsBase = 0x1c0000, kArgsStrings = 0x1c0100, kArgsEnd = 0x1c4000;
constexpr int32_t kArgsMax = 64;

// One host button bit and the bits it sets in pad words A and B; a zero b means the button does
// not appear in word B.
struct PadBit {
    uint32_t host, a, b;
};
constexpr PadBit kPadBits[] = {
    {0x0001, 0x08000000, 0x40000000},  // a
    {0x0002, 0x04000000, 0x20000000},  // b
    {0x0004, 0x02000000, 0x10000000},  // c
    {0x0008, 0x01000000, 0x00800000},  // p
    {0x0010, 0x00200000, 0x00200000},  // l
    {0x0020, 0x00400000, 0x00100000},  // r
    {0x0040, 0x00800000, 0x80000000},  // x
    {0x0100, 0x40000000, 0x08000000},  // up
    {0x0200, 0x80000000, 0x04000000},  // down
    {0x0400, 0x10000000, 0x01000000},  // left
    {0x0800, 0x20000000, 0x02000000},  // right
    {0x1000, 0x00100000, 0},           // d
    {0x2000, 0x00080000, 0},           // e
    {0x4000, 0x00040000, 0},           // f
};

// The switch is read once and kept. Word form is the default; only a value starting with 0, N or n
// selects byte form.
bool word_axes() {
    if (g_word_axes < 0) {
        const char* v = tessel::env::raw("M2_SECRET_CPORT_WORD_AXES");
        g_word_axes = (v && (v[0] == '0' || v[0] == 'N' || v[0] == 'n')) ? 0 : 1;
    }
    return g_word_axes != 0;
}

// Writes one pad state to the guest words; the caller holds g_cport_lock. With no bound context it
// returns before changing anything, so a plain set is then dropped whole.
void publish(uint32_t buttons, uint8_t x, uint8_t y) {
    PPCContext* ctx = gk_os_bound_context();
    if (!ctx) return;
    // A plain set replaces the whole state, presses not yet consumed included.
    if (!g_cport_edge_publish) {
        g_cport_current_buttons = buttons;
        g_cport_pending_pressed = 0;
        g_cport_current_stick_x = x;
        g_cport_current_stick_y = y;
    }
    const uint32_t a = m2_cport_pad_word_a(buttons);
    const uint32_t b = m2_cport_pad_word_b(buttons);

    wr32(ctx, kPadA1, a);
    wr32(ctx, kPadA1 + 4, 0);
    wr32(ctx, kPadA1 + 8, 0);
    wr32(ctx, kPadA2, a);
    wr32(ctx, kPadA2 + 4, 0);
    wr32(ctx, kPadA2 + 8, 0);
    wr32(ctx, kPadB, b);
    if (word_axes()) {
        // Word form scales each axis by 4: the centre 0x80 is stored as 0x200 and 0xff as 0x3fc.
        wr32(ctx, kStickX, static_cast<uint32_t>(x) * 4);
        wr32(ctx, kStickY, static_cast<uint32_t>(y) * 4);
        wr32(ctx, kStickZ, 0);
    } else {
        // Byte form packs both axes into the first two bytes at kStickX and leaves the Y and Z
        // words as they were.
        wr8(ctx, kStickX, x);
        wr8(ctx, kStickX + 1, y);
    }
    wr32(ctx, kPodTail, 0);

    // The early look at the counter spares the frame query and its mailbox lock once 32 lines are
    // out; take_capped_line still decides who prints.
    if (tessel::env::is_set("M2_SECRET_INPUT_PROBE") && g_probe_lines.load(std::memory_order_relaxed) < 32) {
        // The front-end state as the last frame tick published it: the live
        // state words belong to the game's task.
        uint32_t frame = 0, state = 0, sub = 0;
        m2_guest_frame_query(&frame, nullptr, &state, &sub, 1);
        uint32_t line = 0;
        if (state == 3 && (sub == 17 || sub == 18) && tessel::take_capped_line(g_probe_lines, 32, &line)) {
            std::fprintf(stderr,
                         "[gk-input] set_cport n=%u frame=%u buttons=%#x stick=(%u,%u) raw=%#x axes=(%#x,%#x,%#x)\n",
                         line, frame, buttons, static_cast<unsigned>(x),
                         static_cast<unsigned>(y), a, rd32(ctx, kStickX), rd32(ctx, kStickY), rd32(ctx, kStickZ));
        }
    }
}

// A publish from the edge or diagnostic paths, which keep the current values
// themselves.
void publish_edge(uint32_t buttons, uint8_t x, uint8_t y) {
    // The flag is lowered again afterwards, so that the next plain set records its values.
    g_cport_edge_publish = 1;
    publish(buttons, x, y);
    g_cport_edge_publish = 0;
}

}  // namespace

extern "C" {

// Host bits without a table row are ignored. Buttons 0x0011 (a and l) give 0x08000000 | 0x00200000
// = 0x08200000 here, and 0x40200000 in word B.
uint32_t m2_cport_pad_word_a(uint32_t buttons) {
    uint32_t w = 0;
    for (const PadBit& p : kPadBits)
        if (buttons & p.host) w |= p.a;
    return w;
}

uint32_t m2_cport_pad_word_b(uint32_t buttons) {
    uint32_t w = 0;
    for (const PadBit& p : kPadBits)
        if (buttons & p.host) w |= p.b;
    return w;
}

void m2_guest_input_set_cport(uint32_t buttons, uint8_t x, uint8_t y) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    publish(buttons, x, y);
}

void m2_guest_input_set_cport_edges(uint32_t buttons, uint32_t pressed, uint8_t x, uint8_t y) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    g_cport_edge_publish = 1;
    // Presses are added, not replaced: a button that went down and up again between two consumes
    // still shows in the published words until one takes it.
    g_cport_pending_pressed |= pressed;
    g_cport_current_buttons = buttons;
    g_cport_current_stick_x = x;
    g_cport_current_stick_y = y;
    publish(buttons | g_cport_pending_pressed, x, y);
    g_cport_edge_publish = 0;
}

// Returns the presses gathered since the last consume and moves a diagnostic submission one step
// on.
uint32_t m2_guest_input_consume(void) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    const uint32_t taken = g_cport_pending_pressed;
    if (taken != 0) {
        g_cport_pending_pressed = 0;
        // The pad words still show the taken presses, so they are written again with the held
        // buttons alone.
        publish_edge(g_cport_current_buttons, g_cport_current_stick_x, g_cport_current_stick_y);
    }
    M2DiagnosticInput& d = g_diagnostic_input;
    // State 1 is a submission no consume has met yet. A held one completes here and its buttons
    // stay down. A tap is released here and completes only at the next consume, through state 2,
    // so the release is published before completion is reported.
    if (d.state == 1) {
        d.taken = d.submitted;
        if (g_diagnostic_input_tap) {
            d.buttons = 0;
            d.state = 2;
            g_diagnostic_input_x = g_diagnostic_input_y = 0x80;
            g_cport_current_buttons = 0;
            g_cport_current_stick_x = g_cport_current_stick_y = 0x80;
            publish_edge(0, 0x80, 0x80);
        } else {
            d.completed = d.submitted;
            d.state = 0;
        }
    } else if (d.state == 2) {
        d.completed = d.submitted;
        d.state = 0;
    }
    return taken;
}

// Copies whole words only, at most 16: n = 10 moves 2 words, and anything above 64 bytes is cut to
// 64. All words are read under the lock before the first is written, so the copy never mixes two
// publishes.
void m2_guest_input_copy(PPCContext* ctx, uint32_t to, uint32_t from, uint32_t n) {
    constexpr uint32_t kMaxWords = 16;
    uint32_t words[kMaxWords];
    const uint32_t count = n / 4 < kMaxWords ? n / 4 : kMaxWords;
    {
        std::lock_guard<std::mutex> guard(g_cport_lock);
        for (uint32_t i = 0; i < count; ++i) words[i] = rd32(ctx, from + 4 * i);
    }
    for (uint32_t i = 0; i < count; ++i) wr32(ctx, to + 4 * i, words[i]);
}

void m2_guest_input_link_record(PPCContext* ctx) {
    if (!ctx || !ctx->mem) return;
    const uint32_t w = rd32(ctx, kGameRecordPtr);
    // The link word occupies bytes 104 to 107 of the record, so the record must start at least 108
    // bytes before the end of guest memory.
    if (w == 0 || w > RECOMP_GUEST_MEM - 108) return;
    const uint32_t link = rd32(ctx, w + 104);
    // Only a link below 0x10000 or equal to 0x300140 is redirected; any other value is left in
    // place.
    if (link < 0x10000 || link == 0x300140) wr32(ctx, w + 104, kBrokerInput);
}

// Resets the host-side values only; the guest's pad words keep their contents until the next
// publish.
void m2_guest_input_reset_cport(void) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    g_cport_current_buttons = 0;
    g_cport_pending_pressed = 0;
    g_cport_current_stick_x = 0x80;
    g_cport_current_stick_y = 0x80;
    g_cport_edge_publish = 0;
}

// Returns the submission's number, or 0 when refused: diagnostics must be on and paused, a context
// bound, and the previous submission finished.
uint64_t m2_diagnostic_input_submit(uint32_t buttons, uint8_t x, uint8_t y, uint32_t press_and_release) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    if (!m2_diagnostic_enabled() || !m2_diagnostic_is_paused() || !gk_os_bound_context()) return 0;
    M2DiagnosticInput& d = g_diagnostic_input;
    if (d.state != 0) return 0;
    d.buttons = buttons;
    d.state = 1;
    g_diagnostic_input_tap = press_and_release ? 1 : 0;
    g_diagnostic_input_x = x;
    g_diagnostic_input_y = y;
    ++d.submitted;
    g_cport_edge_publish = 1;
    // Only buttons not already down count as presses: submitting 3 while 1 is held adds 2.
    g_cport_pending_pressed |= buttons & ~g_cport_current_buttons;
    g_cport_current_buttons = buttons;
    g_cport_current_stick_x = x;
    g_cport_current_stick_y = y;
    publish(buttons | g_cport_pending_pressed, x, y);
    g_cport_edge_publish = 0;
    return d.submitted;
}

// Asserts the active submission again, over whatever a host set has stored since. In state 2 its
// buttons are 0 and its stick centred, so this repeats the release.
void m2_diagnostic_input_publish(void) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    const M2DiagnosticInput& d = g_diagnostic_input;
    if (!m2_diagnostic_enabled() || !gk_os_bound_context() || d.state == 0) return;
    g_cport_edge_publish = 1;
    g_cport_pending_pressed |= d.buttons & ~g_cport_current_buttons;
    g_cport_current_buttons = d.buttons;
    g_cport_current_stick_x = g_diagnostic_input_x;
    g_cport_current_stick_y = g_diagnostic_input_y;
    publish(d.buttons | g_cport_pending_pressed, g_diagnostic_input_x, g_diagnostic_input_y);
    g_cport_edge_publish = 0;
}

// Frees the slot for a new submission and releases the pad. The submitted, taken and completed
// numbers are not touched, so a cancelled submission is not marked completed here.
void m2_diagnostic_input_cancel(void) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    if (!m2_diagnostic_enabled() || !m2_diagnostic_is_paused()) return;
    g_diagnostic_input.buttons = 0;
    g_diagnostic_input.state = 0;
    g_diagnostic_input_x = g_diagnostic_input_y = 0x80;
    g_cport_current_buttons = 0;
    g_cport_pending_pressed = 0;
    g_cport_current_stick_x = g_cport_current_stick_y = 0x80;
    publish_edge(0, 0x80, 0x80);
}

void m2_diagnostic_input_query(void* out32) {
    std::lock_guard<std::mutex> guard(g_cport_lock);
    if (out32) std::memcpy(out32, &g_diagnostic_input, sizeof g_diagnostic_input);
}

// Staged values are cleared first, so an early return leaves no arguments. A null entry becomes an
// empty string, and the first string that does not fit ends the list, keeping those before it.
void m2_guest_set_main_args(int32_t argc, const char* const* argv) {
    g_gk_main_argc = 0;
    g_gk_main_argv_ea = 0;
    PPCContext* ctx = gk_os_bound_context();
    if (!ctx || argc < 1 || !argv) return;
    std::memset(ctx->mem + kArgsBase, 0, kArgsEnd - kArgsBase);
    uint32_t d = kArgsStrings;
    const int32_t n = argc < kArgsMax ? argc : kArgsMax;
    uint32_t stored = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char* s = argv[i] ? argv[i] : "";
        const size_t len = std::strlen(s);
        // The string and its NUL must end at or before the area's end.
        if (len >= kArgsEnd || d + len + 1 > kArgsEnd) break;
        std::memcpy(ctx->mem + d, s, len + 1);
        wr32(ctx, kArgsBase + 4 * static_cast<uint32_t>(i), d);
        // Each string starts on a word boundary: "abc" takes 4 bytes with its NUL and advances 4,
        // "abcd" takes 5 and advances 8.
        d += static_cast<uint32_t>((len + 1 + 3) & ~static_cast<size_t>(3));
        ++stored;
    }
    g_gk_main_argc = stored;
    g_gk_main_argv_ea = kArgsBase;
    std::printf("[recomp] guest main args staged: argc=%u argv_ea=%#x\n", g_gk_main_argc, g_gk_main_argv_ea);
}

uint32_t m2_guest_main_args_peek(uint32_t* argv_ea) {
    if (argv_ea) *argv_ea = g_gk_main_argv_ea;
    return g_gk_main_argc;
}

// Clears the address but not the count, so a later peek must judge by the address whether
// arguments are still waiting.
void m2_guest_main_args_consume(void) { g_gk_main_argv_ea = 0; }

void m2_guest_set_controller_type(int32_t type) { g_guest_controller_analog = type != 0 ? 1 : 0; }

}  // extern "C"
