// The game's graphics state (GState): a 128-byte guest record that owns the
// triangle-engine command lists, their buffers and IO requests, and the
// frame, destination, Z-buffer and speed settings. Shared words and guest
// addresses of the game/gstate units.
#pragma once

#include <initializer_list>

#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game::gs {

// ---- GState words -------------------------------------------------------------
constexpr uint32_t kSendRoutine = 0;   // routine that sends a full list
constexpr uint32_t kListLimit = 4;     // writes must not reach it without a send
constexpr uint32_t kWritePtr = 8;      // next free word of the current list
constexpr uint32_t kRingEnd = 12;      // low-latency mode: list start + 4 x size
constexpr uint32_t kTeWriteMark = 16;  // low-latency mode: how far the engine may read
constexpr uint32_t kChunkBytes = 20;   // low-latency mode: chunk size
constexpr uint32_t kListCount = 24;
constexpr uint32_t kCurrentList = 28;
constexpr uint32_t kListTable = 32;    // count entries of {IO request, buffer}
constexpr uint32_t kListWords = 36;    // capacity of each list in words
constexpr uint32_t kCacheSize = 40;    // u16
constexpr uint32_t kLineSize = 42;     // u16: alignment of buffers and clones
constexpr uint32_t kVidSignal = 44;
constexpr uint32_t kZBuffer = 48;
constexpr uint32_t kDestBuffer = 52;
constexpr uint32_t kView = 56;
constexpr uint32_t kTeDevice = 60;
constexpr uint32_t kBufferIo = 64;
constexpr uint32_t kDisplayIo = 68;
constexpr uint32_t kTeSpeed = 72;
constexpr uint32_t kControlIo = 76;
constexpr uint32_t kClearValues = 80;  // four frame-buffer words, then the Z word at +96
constexpr uint32_t kZClearValue = 96;
constexpr uint32_t kSendCount = 100;
constexpr uint32_t kFlags = 104;
constexpr uint32_t kProfSemaphore = 108;
constexpr uint32_t kProfCount = 112;
constexpr uint32_t kProfThread = 116;
constexpr uint32_t kCompletionPort = 120;
constexpr uint32_t kProfHook = 124;
constexpr uint32_t kRecordSize = 128;

// Flags word bits.
constexpr uint32_t kFlagBeginFrame = 0x01;
constexpr uint32_t kFlagClearFb = 0x02;
constexpr uint32_t kFlagClearZ = 0x04;
constexpr uint32_t kFlagAbortVblank = 0x08;
constexpr uint32_t kFlagLowLatency = 0x10;
constexpr uint32_t kFlagRingStartPending = 0x20;
constexpr uint32_t kFlagRingRunning = 0x40;
constexpr uint32_t kFlagClone = 0x80;

// Spare bytes behind every list buffer: room for the closing words and
// the ring jump written at the write pointer of a full list.
constexpr uint32_t kListSpare = 252;

// ---- IoInfo (the 36-byte request description, built on the guest stack) -------
using libs::kIoInfoSize, libs::kIoCommand, libs::kIoOptions, libs::kIoOffset, libs::kIoSendBuffer, libs::kIoSendLength;

// Triangle-engine device commands.
constexpr uint32_t kTeExecuteList = 0xd0003;
constexpr uint32_t kTeSetView = 0xd0004;
constexpr uint32_t kTeSetZBuffer = 0xd0005;
constexpr uint32_t kTeSetFrameBuffer = 0xd0006;
constexpr uint32_t kTeDisplayFrameBuffer = 0xd0007;
constexpr uint32_t kTeStep = 0xd0008;
constexpr uint32_t kTeSpeedControl = 0xd0009;

// The header of a one-word write to register 0x14, the list-flow register
// (pause, sync, texture load); a sent list closes with it and 0x10 (pause).
constexpr uint32_t kFlowHeader = 0x10000014u, kClosePause = 0x10u;
// Its other values: a sync (wait for the engine) and a texture load.
constexpr uint32_t kFlowSync = 0x20u, kFlowLoadTexture = 0x1u;
// Vertex-instruction headers of a new four-vertex strip (a rectangle):
// (x, y) vertices, and (x, y, u, v) vertices of a textured one.
constexpr uint32_t kRectHeader = 0x20080003u, kTexRectHeader = 0x200a0003u;

// No memory for lists.
constexpr uint32_t kErrNoMemory = 0xd55ef206u;

// ---- kernel ordinals (folio 1) ------------------------------------------------
using libs::kFreeMem, libs::kCheckIO, libs::kExit, libs::kMemSet, libs::kAllocMemMasked, libs::kGetCacheInfo,
      libs::kCloseDeviceStack, libs::kWaitIO, libs::kDoIO, libs::kSendIO, libs::kCloseItem, libs::kLockSemaphore,
      libs::kUnlockSemaphore, libs::kOpenItem, libs::kDeleteItem, libs::kWaitSignal, libs::kCreateIOReq, libs::kPrintf,
      libs::kFlushDCache, libs::kIsMasterCPU, libs::kFlushDCacheAll, libs::kGetTEReadPointer, libs::kSetTEWritePointer;

// ---- guest addresses ------------------------------------------------------------
constexpr uint32_t kBustedSendList = kTextBase + 0x1b15c;
constexpr uint32_t kFreeLists = kTextBase + 0x1b164;
constexpr uint32_t kSetList = kTextBase + 0x1b22c;
constexpr uint32_t kNextList = kTextBase + 0x1b258;
constexpr uint32_t kSetClearValues = kTextBase + 0x1b3a4;
constexpr uint32_t kInit = kTextBase + 0x1b3c0;
constexpr uint32_t kDispatchIO = kTextBase + 0x1b598;
constexpr uint32_t kSetTESpeed = kTextBase + 0x1b7b8;
constexpr uint32_t kAllocLists = kTextBase + 0x1b830;
constexpr uint32_t kSendList = kTextBase + 0x1c2a8;
constexpr uint32_t kGsSendIO = kTextBase + 0x1bfd8;
constexpr uint32_t kGsReserve = kTextBase + 0x1b4fc;
constexpr uint32_t kWaitTEPass = kTextBase + 0x1b2e8;
constexpr uint32_t kDisableProfiling = kTextBase + 0x1c970;
// Game shell and link-library routines.
constexpr uint32_t kOpenTEDevice = kTextBase + 0x73ebc;
// The default clear value and the over-long reservation message.
constexpr uint32_t kDefaultClear = 0x11cc1c;
constexpr uint32_t kFmtReserveTooBig = 0x11cccf;

// The game's call helpers, as the graphics state's units name them.
using game::kernel;
using game::routine;

// Graphics-folio item types of CreateItemVA.
constexpr uint32_t kBitmapItemType = 0x201, kViewItemType = 0x202;
using libs::kCreateItemVA;

// The graphics folio's bitmap record, as LookupItem gives it for a bitmap
// item: its size, its pixel buffer and the buffer's length and alignment,
// and its type (2 for 32-bit pixels, every other type 16).
namespace bitmap {
constexpr uint32_t kWidth = 36, kHeight = 40, kBufferSize = 60, kAlignMask = 68, kAlignOffset = 72, kBuffer = 76,
                   kType = 80;
constexpr uint32_t kType32 = 2;
}  // namespace bitmap


// The options and frame-start wait of a send, from the flags: waits for the
// vid signal (call site wait_site) when a frame begins, consumes the clear
// requests and counts the send for profiling. Returns the options with base.
uint32_t send_options(PPCContext* ctx, uint32_t gs, uint32_t base, uint32_t wait_site);

// The low-latency ring's sends: the ring branch of GS_SendList and the end
// of low-latency mode in GS_SendLastList; each returns the r3 of the routine.
uint32_t ring_send_list(PPCContext* ctx, uint32_t gs);
uint32_t ring_send_last_list(PPCContext* ctx, uint32_t gs);

// The profiling hook at +124, when set, with r3 = the record and r4 = event.
void call_profiling_hook(PPCContext* ctx, uint32_t gs, int32_t event, uint32_t site);

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kGsBeginFrame = kTextBase + 0x1b358u;
constexpr uint32_t kGsSetDestBuffer = kTextBase + 0x1b668u;
constexpr uint32_t kGsEndFrame = kTextBase + 0x1bb2cu;
constexpr uint32_t kGsGetDestBuffer = kTextBase + 0x1bb84u;
constexpr uint32_t kGsWaitIO = kTextBase + 0x1bb94u;
constexpr uint32_t kGsAllocBitmaps = kTextBase + 0x1bd7cu;
constexpr uint32_t kGsFreeBitmaps = kTextBase + 0x1bf54u;
constexpr uint32_t kGsSendLastList = kTextBase + 0x1c6c0u;

}  // namespace tessel::game::gs

namespace tessel::game {

// Appends word at the GState's command-list write pointer and advances it;
// the caller has reserved the room first.
inline void append(PPCContext* ctx, uint32_t gs, uint32_t word) {
    const uint32_t at = rd32(ctx, gs + gs::kWritePtr);
    wr32(ctx, at, word);
    wr32(ctx, gs + gs::kWritePtr, at + 4);
}
inline void append(PPCContext* ctx, uint32_t gs, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) append(ctx, gs, w);
}
inline void append_f(PPCContext* ctx, uint32_t gs, float v) { append(ctx, gs, bits_from_f32(v)); }

}  // namespace tessel::game
