// What crosses from the data stream into the movie subscribers: the
// subscriber message record and its request codes, the queue of data
// messages a channel keeps until it is done with their chunks, the chunk
// layouts of 'SNDS', 'MPAU' and 'MPVD' data, and the per-subscriber table
// of DSP instrument templates. Guest addresses of the routines.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::streamed {

// SubscriberMsg (28 bytes).
namespace msg {
constexpr uint32_t kCode = 0, kItem = 4, kLink = 12, kArg1 = 16, kArg2 = 20, kArg3 = 24;
constexpr uint32_t kSize = 28;
// For data: +16 the chunk, +20 the stream's branch number at delivery.
constexpr uint32_t kChunk = kArg1, kBranch = kArg2;
}  // namespace msg

// Request codes.
constexpr uint32_t kReqData = 0, kReqGetChan = 1, kReqSetChan = 2, kReqControl = 3, kReqSync = 4, kReqStart = 5,
                   kReqStop = 6, kReqOpening = 7, kReqClosing = 8, kReqEof = 9, kReqAbort = 10, kReqBranch = 11;

// DataMsgQueue (8 bytes): first and last message.
namespace dmq {
constexpr uint32_t kHead = 0, kTail = 4;
}

// Chunk header and the subscribers' data types and subtypes.
namespace chunk {
constexpr uint32_t kType = 0, kSize = 4, kTime = 8, kChannel = 12, kSubtype = 16, kData = 20;
constexpr uint32_t kHeaderSize = 20;
}  // namespace chunk
constexpr uint32_t kTypeSnds = 0x534E4453u, kTypeMpau = 0x4D504155u, kTypeMpvd = 0x4D505644u;
constexpr uint32_t kSubShdr = 0x53484452u, kSubSsmp = 0x53534D50u, kSubMhdr = 0x4D484452u;
constexpr uint32_t kSubVhdr = 0x56484452u, kSubFram = 0x4652414Du, kSubFrmOpen = 0x46524D5Bu,
                   kSubFrmClose = 0x46524D5Du;

// The sample descriptor of an 'SHDR' chunk (chunk +36).
namespace desc {
constexpr uint32_t kInChunk = 36;
constexpr uint32_t kBits = 4, kRate = 8, kChannels = 12, kCompression = 16;
}  // namespace desc
constexpr uint32_t kCompSqd2 = 0x53514432u, kCompSqs2 = 0x53515332u, kCompCbd2 = 0x43424432u, kCompAdp4 = 0x41445034u;

// TemplateEntry (12 bytes): tag, loaded item (or the error of its load),
// name. The master table of the game image and its count.
namespace tmpl {
constexpr uint32_t kTag = 0, kItem = 4, kName = 8, kSize = 12;
constexpr uint32_t kMasterTable = 0x162BF0u, kMasterCount = 0x162CE0u;
}  // namespace tmpl
constexpr uint32_t kContextTemplates = 576;  // SAudioContext: the subscriber's copy of the table
constexpr uint32_t kNoTemplateTag = 0xFFFFFFFFu;
constexpr uint32_t kErrNoTemplate = 0xE146F121u;

constexpr uint32_t kAddDataMsgToTail = kTextBase + 0x62830u;
constexpr uint32_t kGetNextDataMsg = kTextBase + 0x62870u;
constexpr uint32_t kReplyToSubscriberMsg = kTextBase + 0x628a0u;
constexpr uint32_t kGetTemplateTag = kTextBase + 0x628e0u;
constexpr uint32_t kGetTemplateItem = kTextBase + 0x62af0u;
constexpr uint32_t kLoadTemplates = kTextBase + 0x62b68u;

// Answers a subscriber message with status from call site site.
inline uint32_t reply_msg(PPCContext* ctx, uint32_t message, uint32_t status, uint32_t site) {
    return routine(ctx, kReplyToSubscriberMsg, site, {message, status});
}

// Ends a subscriber thread whose subscription failed, so that it does not
// run on for good: an abort request (a message of the caller's own with a
// temporary reply port) to the subscriber's port, and a wait for the
// thread's answer, which it gives as its last act. Call sites from site on.
void end_subscriber_thread(PPCContext* ctx, uint32_t port, uint32_t site);

}  // namespace tessel::game::streamed
