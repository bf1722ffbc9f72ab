// The MPEG-video subscriber's records and routines: the FMV layer over the
// MPEG video device, channel 0 with its queue of data messages, the write
// and read buffers between the device and the client, frame timing and the
// hand-off of pictures to the movie player, and the subscriber thread with
// its request handlers. Guest addresses of the routines.
#pragma once

#include <cstdint>

#include "game/display/display.h"
#include "game/game.h"
#include "game/streaming/stream_errors.h"

namespace tessel::game::movie {

// FMVDevice (32 bytes).
namespace fmv {
constexpr uint32_t kHandle = 0, kControlIo = 4, kStripIo = 8, kStripBuf = 12, kStripSize = 16, kRefIo = 20,
                   kRefBuf = 24, kRefSize = 28;
constexpr uint32_t kSize = 32;
}  // namespace fmv

// FMVWriteOptions flags.
using display::kWritePts, display::kWriteEos, display::kWriteDiscontinuity;
constexpr uint32_t kNoPts = 0xFFFFFFFFu;

// IoReqMirror words read here.
namespace ioreq {
constexpr uint32_t kTag = 48, kFlags = 80, kError = 84, kPts = 88;
}

// MPEGVideoContext (468 bytes).
namespace vctx {
constexpr uint32_t kPort = 0, kPortSignal = 4, kStream = 8, kChannels = 12, kCurrentChannel = 32,
                   kClientPort = 36, kDevice = 40, kFreeWrites = 72, kBusyWrites = 88, kWriteSignal = 104,
                   kFreeReads = 108, kBusyReads = 124, kClientReads = 140, kReadSignal = 156, kFramePort = 160,
                   kFrameSignal = 164, kLastTag = 168, kLastPts = 172, kDepth = 176, kWidth = 180, kHeight = 184,
                   kFrameCount = 188, kBitmapSlots = 192, kBufferSlots = 368, kFrameKind = 464;
constexpr uint32_t kSize = 468;
constexpr uint32_t kMaxFrames = 4;
}  // namespace vctx

// MPEGVideoChannel (20 bytes, channel n at context +12 + 20n).
namespace vchan {
constexpr uint32_t kStatus = 0, kQueue = 4, kPeriod = 12, kPeriodTicks = 16;
constexpr uint32_t kSize = 20;
constexpr uint32_t kEnabled = 0x1, kStarted = 0x2, kInitialised = 0x10000;
constexpr uint32_t kClientBits = 0xFFFE0001u;  // what a set-channel request may change
}  // namespace vchan

// Write buffer (44 bytes) and read buffer (72 bytes); both start with the
// two link words of a list node.
namespace wbuf {
constexpr uint32_t kIo = 8, kIoRecord = 12, kOptions = 16, kMessage = 40;
constexpr uint32_t kSize = 44;
}  // namespace wbuf
namespace rbuf {
constexpr uint32_t kIo = 8, kIoRecord = 12, kFrameMsg = 40, kMemory = 44, kMemorySize = 48, kSlot = 52,
                   kPresentation = 56, kPts = 60, kBufferSlot = 64, kBitmapSlot = 68;
constexpr uint32_t kSize = 72;
}  // namespace rbuf

// Slot records handed to the client.
namespace bslot {  // FrameBitmapSlot, 44 bytes
constexpr uint32_t kBitmap = 0, kClientWord = 4, kIndex = 16, kMessage = 20, kPresentation = 24, kPts = 28,
                   kFlags = 32;
constexpr uint32_t kSize = 44;
}  // namespace bslot
namespace fslot {  // FrameBufferSlot, 24 bytes
constexpr uint32_t kMemory = 0, kMemorySize = 4, kPts = 8, kPresentation = 12, kIndex = 16, kMessage = 20;
constexpr uint32_t kSize = 24;
}  // namespace fslot

constexpr uint32_t kWriteBuffers = 32;

// Status codes: the video subscriber's own, then the streaming library's.
constexpr uint32_t kErrDepth = 0xE146F11Bu, kErrNoPts = 0xE146E120u, kErrClientBusy = 0xE146F11Au;
using streaming::kErrNullArg, streaming::kErrNoMemory, streaming::kErrNotSetUp, streaming::kErrChannel;
using streaming::kErrNoRecord, streaming::kErrBadItem, streaming::kErrNoSignal, streaming::kErrHandshake;

// FMV layer.
constexpr uint32_t kFMVCleanupBuffers = kTextBase + 0x64dfcu;
constexpr uint32_t kFMVInitBuffers = kTextBase + 0x64e84u;
constexpr uint32_t kFMVDoControlCmd = kTextBase + 0x6503cu;
constexpr uint32_t kFMVCreateIOReq = kTextBase + 0x650b8u;
constexpr uint32_t kFMVGetPTS = kTextBase + 0x65114u;
constexpr uint32_t kFMVCloseDevice = kTextBase + 0x65160u;
constexpr uint32_t kFMVOpenVideo = kTextBase + 0x651e4u;
constexpr uint32_t kFMVWriteBuffer = kTextBase + 0x65394u;
constexpr uint32_t kFMVSetVideoMode = kTextBase + 0x6542cu;
constexpr uint32_t kFMVSetVideoSize = kTextBase + 0x65498u;
constexpr uint32_t kFMVReadVideoBuffer = kTextBase + 0x65570u;

// Channels and buffer queues.
constexpr uint32_t kInitChannel = kTextBase + 0x65970u;
constexpr uint32_t kStartChannel = kTextBase + 0x65a10u;
constexpr uint32_t kStopChannel = kTextBase + 0x65a74u;
constexpr uint32_t kFlushChannel = kTextBase + 0x65aa8u;
constexpr uint32_t kCloseChannel = kTextBase + 0x65b78u;
constexpr uint32_t kEnqueueChannelData = kTextBase + 0x65becu;
constexpr uint32_t kEnqueueChannelBranch = kTextBase + 0x65c8cu;
constexpr uint32_t kOutputDebugStats = kTextBase + 0x65d2cu;
constexpr uint32_t kCreateForwardMsg = kTextBase + 0x65d30u;
constexpr uint32_t kDeleteReadBuffer = kTextBase + 0x65d6cu;
constexpr uint32_t kCreateReadBuffer = kTextBase + 0x65dd4u;
constexpr uint32_t kDeleteWriteBuffer = kTextBase + 0x65ee8u;
constexpr uint32_t kCreateWriteBuffer = kTextBase + 0x65f40u;
constexpr uint32_t kAcquireReadBuffer = kTextBase + 0x65fc8u;
constexpr uint32_t kAcquireWriteBuffer = kTextBase + 0x65fecu;
constexpr uint32_t kForwardFrameToClient = kTextBase + 0x66010u;
constexpr uint32_t kRecycleFrameFromClient = kTextBase + 0x66108u;
constexpr uint32_t kWriteMPEGVideoData = kTextBase + 0x66168u;
constexpr uint32_t kDeleteReadQueues = kTextBase + 0x66270u;
constexpr uint32_t kCreateReadQueues = kTextBase + 0x66304u;
constexpr uint32_t kDeleteWriteQueues = kTextBase + 0x663a4u;
constexpr uint32_t kCreateWriteQueues = kTextBase + 0x66414u;
constexpr uint32_t kFlushDecoder = kTextBase + 0x66494u;
constexpr uint32_t kPrimeReadQueue = kTextBase + 0x66538u;
constexpr uint32_t kPrimeWriteQueue = kTextBase + 0x665f4u;
constexpr uint32_t kAbortReadQueue = kTextBase + 0x66694u;
constexpr uint32_t kAbortWriteQueue = kTextBase + 0x66708u;
constexpr uint32_t kProcessFrameCompletions = kTextBase + 0x66798u;
constexpr uint32_t kProcessWriteCompletions = kTextBase + 0x667fcu;
constexpr uint32_t kTimestampToAudioTicks = kTextBase + 0x668c4u;
constexpr uint32_t kProcessReadCompletions = kTextBase + 0x668f4u;

// The subscriber.
constexpr uint32_t kStartChannels = kTextBase + 0x6457cu;
constexpr uint32_t kProcessRequests = kTextBase + 0x64850u;
constexpr uint32_t kInitializeThread = kTextBase + 0x64a18u;
constexpr uint32_t kSubscriberThread = kTextBase + 0x64b88u;
constexpr uint32_t kNewMPEGVideoSubscriber = kTextBase + 0x64cb0u;

// The channel record of the context's current channel.
inline uint32_t current_channel(PPCContext* ctx, uint32_t c) {
    return c + vctx::kChannels + vchan::kSize * rd32(ctx, c + vctx::kCurrentChannel);
}

}  // namespace tessel::game::movie
