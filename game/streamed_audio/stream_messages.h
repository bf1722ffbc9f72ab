// What crosses from the data stream into the movie subscribers: the
// subscriber message record and its request codes, the queue of data
// messages a channel keeps until it is done with their chunks, the chunk
// layouts of 'SNDS', 'MPAU' and 'MPVD' data, and the per-subscriber table
// of DSP instrument templates. Guest addresses of the routines.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/streaming/stream_format.h"
#include "game/streaming/stream_messages.h"

namespace tessel::game::streamed {

// SubscriberMsg and its opcodes: the stream engine's.
namespace msg = streaming::submsg;
using streaming::kOpData, streaming::kOpGetChannel, streaming::kOpSetChannel, streaming::kOpControl;
using streaming::kOpSync, streaming::kOpStart, streaming::kOpStop, streaming::kOpOpening, streaming::kOpClosing;
using streaming::kOpEof, streaming::kOpAbort, streaming::kOpBranch;

// DataMsgQueue (8 bytes): first and last message.
namespace dmq {
constexpr uint32_t kHead = 0, kTail = 4;
}

// The chunk header (the stream file's) and the subscribers' data types and
// subtypes.
namespace chunk = streaming::chunk;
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
using streaming::kReplyToSubscriberMsg;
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
