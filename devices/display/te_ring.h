// Triangle-engine ring pointers: SetTEWritePointer (kernel ordinal 561) turns
// a write-pointer advance of a low-latency graphics state into a list
// submission to the command-list bridge; GetTEReadPointer (ordinal 558)
// answers with a read pointer that is moved forward at once, so every poll
// finds the engine already past.
#pragma once

#include <cstdint>

struct PPCContext;

namespace tessel::te {

// Game addresses the ring code reads.
constexpr uint32_t kGameRecordPointer = 0x184cf4;  // word 0 of the record: the current GState
constexpr uint32_t kNextListRoutine = 0x11b258;    // the GState send routine that excludes submission
constexpr uint32_t kSendListSite = 0x1C468;        // SetTEWritePointer right after appending one word
constexpr uint32_t kMaxRingList = 0x40000;

// A list the engine device handed to the bridge whole (a ring start among
// them): the ring that starts at `start` has its words up to start + bytes
// submitted, so a later write-pointer release hands over only what follows.
void ring_note_list(uint32_t start, uint32_t bytes);

// Re-reads the ring switches and restarts their counters (for a host that
// changes its environment, and for tests).
void ring_reload_switches();

}  // namespace tessel::te

extern "C" {

void gk_SetTEWritePointer(uint32_t write_pointer);
uint32_t gk_GetTEReadPointer(void);
// Raises the read pointer to the end word (+4, top two bits cleared) of the
// list at `list`.
void m2_guest_te_satisfy_list(PPCContext* ctx, uint32_t list);
void m2_guest_te_pointers(uint32_t* read, uint32_t* write);

}  // extern "C"
