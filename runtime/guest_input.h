// Control-port input, diagnostic input and main arguments for the guest.
//
// Once per host frame the frame loop hands over port 0's buttons, the presses
// since the last frame and the two stick bytes; they are turned into the
// console's two pad-word layouts and stored in the guest's event-broker area.
// Presses are held until the guest consumes them (its next unlock of the
// broker's input semaphore), so a press and release between two guest reads
// is not lost. A diagnostic session can inject numbered submissions instead.
// The guest's main arguments are staged in guest memory at 0x1c0000.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

extern "C" {

// ---- Control-port publication state (reset when the guest OS binds/unbinds)
extern uint32_t g_cport_current_buttons;
extern uint32_t g_cport_pending_pressed;
extern uint8_t g_cport_current_stick_x;
extern uint8_t g_cport_current_stick_y;
extern uint32_t g_cport_edge_publish;
extern uint32_t g_guest_controller_analog;

// ---- Staged main arguments
extern uint32_t g_gk_main_argc;
extern uint32_t g_gk_main_argv_ea;

// The diagnostic input record (32 bytes, copied whole by the query).
struct M2DiagnosticInput {
    uint64_t submitted;
    uint64_t taken;
    uint64_t completed;
    uint32_t buttons;
    uint32_t state;  // 0 idle, 1 pressed, 2 releasing
};
extern M2DiagnosticInput g_diagnostic_input;

// Publishes the given state as it is (nothing without a bound guest OS).
void m2_guest_input_set_cport(uint32_t buttons, uint8_t x, uint8_t y);
// The per-frame publish of port 0: presses are added to the pending ones.
void m2_guest_input_set_cport_edges(uint32_t buttons, uint32_t pressed, uint8_t x, uint8_t y);
// The guest consumed its input: run at a successful unlock of the broker's
// input semaphore (the item stored at guest 0x300100). Returns the presses it
// took (each press is taken exactly once).
uint32_t m2_guest_input_consume(void);
// Points the game's central record (its control-port area word, +104) at
// the broker's input block when that word holds no area (below 0x10000, or
// the broker's version string at 0x300140). Run on the game's own task, at
// its frame tick: the game writes that record itself (clears it at start,
// stores the area it connected to), so no host thread touches it.
void m2_guest_input_link_record(PPCContext* ctx);
// Buttons 0, nothing pending, sticks centred, edge flag clear.
void m2_guest_input_reset_cport(void);
// The game's copy of n bytes (a multiple of 4, at most 64) of the
// control-port area from guest `from` to `to`, word by word as its copy
// loops do. The words are read while holding the lock the host publishes
// under, so a copy holds one publish whole, never a word half-way through
// its store nor words of two publishes; they are written after the lock is
// let go (the lock is a leaf: no watch or diagnostic stop on the copy's
// stores can hold it).
void m2_guest_input_copy(PPCContext* ctx, uint32_t to, uint32_t from, uint32_t n);

uint64_t m2_diagnostic_input_submit(uint32_t buttons, uint8_t x, uint8_t y, uint32_t press_and_release);
void m2_diagnostic_input_publish(void);
void m2_diagnostic_input_cancel(void);
void m2_diagnostic_input_query(void* out32);

// Stages argc strings at 0x1c0000 (vector) / 0x1c0100 (strings).
void m2_guest_set_main_args(int32_t argc, const char* const* argv);
uint32_t m2_guest_main_args_peek(uint32_t* argv_ea);
void m2_guest_main_args_consume(void);

void m2_guest_set_controller_type(int32_t type);

// Pad words for a host button mask (A: control-pad word, B: analog pod word).
uint32_t m2_cport_pad_word_a(uint32_t buttons);
uint32_t m2_cport_pad_word_b(uint32_t buttons);
}
