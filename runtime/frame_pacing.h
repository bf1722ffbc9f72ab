// Frame pacing and the frame mailbox.
//
// The game's state driver calls m2_guest_frame_tick once per pass. The hook
// closes the guest frame: with pacing on it parks the calling guest task until
// the host grants the next frame (signal bit 0x20, sent by the VBL entry),
// then advances the frame counter and publishes it, with a snapshot of the
// game's front-end state, in the 32-byte frame mailbox at guest 0x3f0000.
// Before the new frame reads its pad data the hook also links the game record
// to the broker's input area (m2_guest_input_link_record), on the game's task.
// The 2D shooter has its own hook and only a host-side frame sequence.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

constexpr uint32_t M2_FRAME_MAILBOX = 0x3f0000u;
constexpr uint32_t M2_FRAME_MAILBOX_SIZE = 32u;
constexpr uint32_t M2_SHOOTER_FRAME_SITE = 1500u;

extern "C" {
void m2_guest_frame_tick(PPCContext* ctx, uint32_t site_pc);
void m2_guest_shooter_frame_tick(PPCContext* ctx, uint32_t site);

void m2_guest_frame_pacing_set(int32_t on);
uint32_t m2_guest_frame_pacing_enabled(void);
uint32_t m2_guest_frame_pacing_completed(void);
uint32_t m2_guest_current_frame_c(void);
// The frame counter the last tick stored in the mailbox's first word, kept
// beside it as an atomic word: threads that do not take the mailbox lock
// (provenance records of every guest task, the trace stream, the heap's and
// the module switch's notes) read this copy and never the guest word, which
// the ticking task writes. 0 before the first tick.
uint32_t m2_guest_frame_number(void);
// Takes the copy from the mailbox word again: for whoever rewrites guest
// memory under the ticks (the boot's clear of the mailbox, a state load),
// once no guest task runs.
void m2_guest_frame_number_reload(const PPCContext* ctx);
uint32_t m2_guest_frame_park_count(void);
// 1 when the guest has parked for a permit since the last one went out (it
// waits at its frame boundary, reading nothing); else 0 (it has not parked
// yet, or still runs the frame the last permit let it start).
uint32_t m2_guest_frame_parked_since_permit(void);
// Notes a permit sent: the guest's next park is the one it answers.
void m2_guest_frame_permit_granted(void);
// The last tick's mailbox words, read together under the mailbox lock (any
// thread may ask; the game's live state words are never read here). 0, or
// -1 when there is no guest memory; every output is optional.
int32_t m2_guest_frame_query(uint32_t* frame, uint32_t* pc, uint32_t* primary, uint32_t* snapshot, uint32_t n);
// Bit s set when a tick has published primary (secondary) state s < 32.
uint32_t m2_guest_visited_primary_mask(void);
uint32_t m2_guest_visited_secondary_mask(void);

// The 2D shooter's frame sequence word (raised to the mailbox counter when
// the shooter boots).
uint32_t* m2_shooter_frame_sequence_word(void);
}
