// Messages, ports, signals and semaphores as the translated guest sees them:
// the kernel folio's calls over guest memory. They check the guest-OS
// binding, choose the kernel operation, keep the two kinds of message the
// kernel record does not hold (small messages in GkState and the four
// buffered messages in guest memory), publish reply results into the guest's
// message mirrors, and apply the rules that depend on the guest call site
// (the text offset in g_gk_selector_pc).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "kernel/os/gk_state.h"

// Buffered messages: four 64-byte records in guest memory; the item is the
// record's address. +40 result word, +44 reply data address.
constexpr uint32_t GK_BUFFERED_MSG_BASE = 0x300000;
constexpr uint32_t GK_BUFFERED_MSG_STRIDE = 0x40;
constexpr uint32_t GK_BUFFERED_MSG_RESULT = 40;
constexpr uint32_t GK_BUFFERED_MSG_REPLY = 44;

// Offsets in a message mirror.
constexpr uint32_t GK_MSG_MIRROR_RESULT = 40;

// Call sites (game text offsets) with rules of their own.
constexpr uint32_t GK_SITE_VIDEO_GETMSG_A = 0x64878;
constexpr uint32_t GK_SITE_VIDEO_GETMSG_B = 0x649E8;
constexpr uint32_t GK_SITE_VIDEO_INIT_SIGNAL = 0x64B64;
constexpr uint32_t GK_SITE_GSTATE_SEND_IO = 0x1C128;
constexpr uint32_t GK_SITE_GSTATE_SEND_LIST = 0x1C59C;
constexpr uint32_t GK_SITE_SOUNDTRACK = 0x28758;
constexpr uint32_t GK_SITE_DATA_STREAM_WAIT = 0x692F8;
constexpr uint32_t GK_SITE_DATA_ACQ_WAIT = 0x6A3D8;

// Where a reply result is published: a 32-bit word in guest memory.
struct GkReplyPublication {
    PPCContext* context;
    uint32_t address;
};

extern "C" {

// The guest word at ea; 0 without guest memory or when the word is not all
// inside it.
uint32_t gk_word_or_zero(PPCContext* c, uint32_t ea);

// Enters a gstate VBL waiter (the gstate service signals it at the next VBL).
int32_t gk_gstate_vbl_enter(uint32_t task, uint32_t mask);

// ---- kernel folio calls (arguments are the guest's r3, r4, ...) ----------------
uint32_t gk_CreateMsgPort(void);
uint32_t gk_CreateMsg(uint32_t name, uint32_t priority, uint32_t reply_port);
uint32_t gk_CreateSmallMsg(uint32_t word0, uint32_t word1, uint32_t unused);
uint32_t gk_CreateBufferedMsg(uint32_t unused0, uint32_t unused1);
uint32_t gk_SendMsg(uint32_t a, uint32_t b, uint32_t data, uint32_t size);
uint32_t gk_SendSmallMsg(uint32_t port, uint32_t msg, uint32_t unused0, uint32_t unused1);
uint32_t gk_GetMsg(uint32_t port);
uint32_t gk_WaitPort(uint32_t port, uint32_t msg);
uint32_t gk_ReplyMsg(uint32_t msg);
uint32_t gk_AllocSignal(uint32_t mask);
void gk_FreeSignal(uint32_t mask);
uint32_t gk_SendSignal(uint32_t task, uint32_t mask);
uint32_t gk_WaitSignal(uint32_t mask);
uint32_t gk_CreateSemaphore(uint32_t name, uint32_t priority);
uint32_t gk_LockSemaphore(uint32_t sema, uint32_t flags);
uint32_t gk_UnlockSemaphore(uint32_t sema);
uint32_t gk_CreateSpinLock(uint32_t address);
uint32_t gk_DeleteSpinLock(uint32_t address);
uint32_t gk_ObtainSpinLock(uint32_t address);
void gk_ReleaseSpinLock(uint32_t address);

// The kernel's reply callback: writes result as a u32 at the record's guest
// address (record: a GkReplyPublication).
void gk_publish_reply_result(void* record, int32_t result);

// True for the address of one of the four buffered messages.
int gk_is_buffered_msg(uint32_t address);

// ---- call-site helpers shared by the signal calls -----------------------------
// The context of the current kernel call: the thread's active one, else the
// bound one.
PPCContext* gk_calling_context(void);
// Car-simulation signal diagnostics: 1 when on and the site qualifies now.
int gk_carsim_diag_site(uint32_t pc);
// Counts one diagnostic line and returns the count before it.
uint32_t gk_carsim_diag_next(void);
// Releases the MPEG start-up gate unconditionally (the video subscriber's
// initialisation signal).
void gk_mpeg_gate_release_signal(void);
// Switches read once from the environment.
int gk_mpeg_trace_enabled(void);
int gk_carsim_signal_diag_enabled(void);
}
