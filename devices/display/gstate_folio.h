// The gstate folio (folio 8): the game graphics-state library for guest
// programs that do not carry it. GS_Create, GS_AllocLists and
// GS_AllocBitmaps are built on the host over guest memory; seven further
// ordinals run the game's own translated GS_ functions. The folio also keeps
// the gstate VBL waiters: tasks waiting inside the game's list-send path,
// each sent its lowest waited signal bit at the next VBL.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernel/os/gk_state.h"
#include "runtime/ppc_context.h"

namespace tessel {

constexpr uint32_t kGsErrNotReady = 0xd55ef209u;
constexpr uint32_t kGsErrNoMemory = 0xd55ef206u;
constexpr uint32_t kGsErrNotBitmap = 0xd55b9003u;

// Host ordinals.
constexpr uint32_t kGsCreate = 0;
constexpr uint32_t kGsAllocLists = 2;
constexpr uint32_t kGsAllocBitmaps = 16;
// Forwarded ordinals used by the font folio.
constexpr uint32_t kGsReserve = 6;
constexpr uint32_t kGsGetDestBuffer = 9;

// Offsets of the game's GS_ functions from the game text base.
constexpr uint32_t kGsOffInit = 0x1B3C0;
constexpr uint32_t kGsOffBustedSendList = 0x1B15C;
constexpr uint32_t kGsOffSendList = 0x1C2A8;
constexpr uint32_t kGsOffSetTESpeed = 0x1B7B8;
constexpr uint32_t kGsOffSetList = 0x1B22C;
constexpr uint32_t kGsOffOpenTEDevice = 0x73EBC;

// The forwarding table: ordinal and offset of the game's function.
struct GsExport {
    uint32_t ordinal;
    uint32_t offset;
};
extern const GsExport kGsExports[7];

// Largest list count and words per list GS_AllocLists accepts.
constexpr uint32_t kGsMaxLists = 128;
constexpr uint32_t kGsMaxWords = 0x1FFFFFEDu;
// Bytes of one command list of `words` words.
constexpr uint32_t gs_list_bytes(uint32_t words) { return (words * 4 + 75) & ~31u; }

// Tasks waiting in the game's list-send path; task 0 marks a free entry.
struct GkGstateVblWaiter {
    uint32_t task;
    uint32_t mask;
};
constexpr int kGstateVblWaiters = 12;

}  // namespace tessel

// Guarded by gk_gstate_vbl_lock, which is never held with another lock.
extern tessel::GkGstateVblWaiter gk_gstate_vbl_waiters[tessel::kGstateVblWaiters];
extern std::mutex gk_gstate_vbl_lock;

extern "C" {
// Folio 8 entry: host ordinals, then the forwarded ones. 1 when served.
uint32_t recomp_call_gstate_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
// The host ordinals only (0, 2, 16): 1 when served, result in r3.
uint32_t gk_gstate_allocation_dispatch(PPCContext* ctx, uint32_t ordinal);
// Enters a task in the VBL waiters (ORs into its entry, else the first free
// one); 1 when entered, 0 when the table is full or the task is 0.
int32_t gk_gstate_vbl_enter(uint32_t task, uint32_t mask);
// Per VBL: each waiter gets its lowest waited bit once and its entry is
// cleared. 0, or -1 when the guest kernel is not ready.
int32_t m2_guest_signal_gstate_vbl(void);
// Clears every waiter (pool reset).
void gk_gstate_vbl_reset(void);
// 1 when a task waits for the next VBL: its work up to that VBL is done.
uint32_t m2_guest_gstate_vbl_waiting(void);

// Graphics folio services used by GS_AllocBitmaps.
bool gk_configure_bitmap_item(GuestItemRecord* record, const uint32_t* tags, uint32_t count);
void gk_publish_bitmap_object(uint32_t item, GuestItemRecord* record);
uint32_t recomp_call_graphics_dispatch_impl(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
}
