// The data acquisition: the DataAcq record of one acquisition thread (its
// file, its read IO lists, its pending read queue, its ports and its copy
// of the stream's marker table), the DataAcqMsg requests it serves, and the
// guest addresses its two halves (thread and file side) call each other at.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_errors.h"
#include "game/streaming/stream_utils.h"

namespace tessel::game::streaming::acq {

// DataAcq (148 bytes, zero-filled).
constexpr uint32_t kRecordSize = 148;
constexpr uint32_t kFileItem = 0, kFileSize = 4, kBlockSize = 8, kReadInfo = 12, kReadOffset = 48, kSkipBytes = 52,
                   kReadState = 56, kBufferSize = 60, kRequestPort = 64, kRequestSignal = 68, kIoReplyPort = 72,
                   kIoReplySignal = 76, kIdleIO = 80, kBusyIO = 96, kPendingHead = 112, kPendingTail = 116,
                   kSubsReplyPort = 120, kSubsReplySignal = 124, kSubsPending = 128, kSubscriberPort = 132,
                   kSubscriberSignal = 136, kDataStream = 140, kMarkerTable = 144;
// readState: reading, the end reached, the end reported. A negative value
// is the error of a file switch that failed to open (no file to read).
constexpr uint32_t kStateReading = 0, kStateEndReached = 1, kStateEndReported = 2;

// DataAcqMsg (32 bytes).
namespace msg {
constexpr uint32_t kOpcode = 0, kItem = 4, kRequest = 8, kLink = 12, kAcqPort = 16, kParam1 = 20, kParam2 = 24,
                   kParam3 = 28;
constexpr uint32_t kSize = 32;
constexpr uint32_t kRead = 0, kGoMarker = 1, kConnect = 2, kDisconnect = 3, kQuit = 4;
}  // namespace msg

// DataAcqIONode (16 bytes): list links, the IO request, the read it serves.
namespace node {
constexpr uint32_t kIoReq = 8, kMsg = 12;
}  // namespace node

constexpr uint32_t kReplyToDataAcqMsg = kTextBase + 0x69550u, kAddDataAcqMsgToTail = kTextBase + 0x69590u,
                   kGetNextDataAcqMsg = kTextBase + 0x695c8u, kFlushPendingAcqIO = kTextBase + 0x695f8u,
                   kDispatchPendingAcqIO = kTextBase + 0x696ccu, kDoIOCompletions = kTextBase + 0x69870u,
                   kCloseStreamFile = kTextBase + 0x6990cu, kOpenStreamFile = kTextBase + 0x699a0u,
                   kMapMarkerToOffset = kTextBase + 0x69d30u, kDoGoMarker = kTextBase + 0x69ec8u;

// Forgets the host's note of the record's open file (its path).
void forget_stream_file(uint32_t acq);

}  // namespace tessel::game::streaming::acq
