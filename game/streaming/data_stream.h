// The data-stream engine's records: the DataStream of one open stream (owned
// by its thread; only the clock words +0 to +20 are touched by other tasks),
// the start block NewDataStream hands its thread, the client's data buffers
// (DSDataBuf), the client request (DSRequestMsg) and its codes, and the
// DSClock snapshot. Every unit of the engine reads them from here.
#pragma once

#include <cstdint>

namespace tessel::game::streaming {

// DataStream (280 bytes, zero-filled at start-up).
namespace ds {
constexpr uint32_t kClockSemaphore = 0,
                   kClockBranch = 4,   // branch number of the running clock
                   kClockOffset = 8,   // audio time at which the running clock read 0
                   kStoppedBranch = 12, kStoppedTime = 16,
                   kRunning = 20, kEosAnnounced = 21, kEndOfInput = 22, kStopPending = 23, kRepositioning = 24,
                   kEofInReposition = 25, kClosing = 26, kAborted = 27,
                   kBranch = 28,       // branch number of the data being delivered
                   kResync = 32, kSetClock = 33, kTimeFromChunk = 34, kClockTime = 36,
                   kAcqPort = 40,      // the connected acquisition's port, 0 = none
                   kBufferSize = 44, kFreeHead = 48, kRequestPort = 52, kRequestSignal = 56, kAcqReplyPort = 60,
                   kAcqReplySignal = 64, kAcqMsgPool = 68, kSubReplyPort = 72, kSubReplySignal = 76,
                   kSubMsgPool = 80, kFilledHead = 84, kFilledTail = 88, kFilledCount = 92, kBufferCount = 96,
                   kFreeCount = 100, kStatusPort = 104, kPendingEos = 108,
                   kQueueHead = 112,   // the request queue; its head is the request being served
                   kQueueTail = 116, kHeldClose = 120,
                   kReqStatus = 124,   // status collected for the request being served
                   kOutstanding = 128, kEofOutstanding = 132, kHaltPort = 136, kHaltRecord = 140,
                   kSubscriberCount = 144, kSubscribers = 148, kValidity = 276;
constexpr uint32_t kRecordSize = 280;
constexpr uint32_t kValid = 0x12345678u;  // the validity word of a live stream
// The subscriber table: entries of {data type, port item}.
constexpr uint32_t kMaxSubscribers = 16, kSubscriberEntrySize = 8;
}  // namespace ds

// DataStreamStartBlock (32 bytes, in NewDataStream's frame).
namespace dsstart {
constexpr uint32_t kTask = 0, kSignal = 4, kBufferSize = 8, kBuffers = 12, kMessages = 16, kStatus = 20, kPort = 24,
                   kRecord = 28;
constexpr uint32_t kSize = 32;
}  // namespace dsstart

// DSDataBuf: list link, use count, the buffer and the delivery position.
namespace dsbuf {
constexpr uint32_t kNext = 0, kUse = 4, kData = 8, kPos = 12;
}  // namespace dsbuf

// DSRequestMsg (32 bytes): request code, message item, queue link, arguments.
namespace dsreq {
constexpr uint32_t kCode = 0, kItem = 4, kLink = 12, kArg1 = 16, kArg2 = 20, kArg3 = 24, kArg4 = 28;
constexpr uint32_t kChannelOut = kArg3;  // a get-channel request's result address
constexpr uint32_t kSize = 32;
constexpr uint32_t kPreroll = 0, kClose = 1, kEndOfStream = 2, kStart = 3, kStop = 4, kSubscribe = 5,
                   kGoMarker = 6, kGetChannel = 7, kSetChannel = 8, kControl = 9, kConnect = 10, kStatusPort = 11;
constexpr uint32_t kCodeCount = 12;
}  // namespace dsreq

// DSClock (20 bytes): the presentation clock's snapshot.
namespace dsclock {
constexpr uint32_t kRunning = 0, kBranch = 4, kTime = 8, kAudioTime = 12, kOffset = 16;
constexpr uint32_t kSize = 20;
}  // namespace dsclock

// Reposition options of a go-marker request and a branch.
constexpr uint32_t kOptKeepClock = 0x100, kOptTimeWanted = 0x200, kOptSwitched = 0x400;

}  // namespace tessel::game::streaming
