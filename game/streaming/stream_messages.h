// The messages the data-stream engine sends its subscribers (the
// SubscriberMsg record and its opcodes, which the subscribers above read
// from here) and the message templates shared by its request handlers and
// its data path: a subscriber message or an acquisition message is filled
// in a template in the sender's own frame and handed to the senders (which
// copy it into a pool record with its own item).
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::streaming {

// SubscriberMsg (28 bytes): every message the engine sends a subscriber, and
// the halt message of the stream-control chunks.
namespace submsg {
constexpr uint32_t kCode = 0, kItem = 4, kRequest = 8, kLink = 12, kArg1 = 16, kArg2 = 20, kArg3 = 24;
constexpr uint32_t kSize = 28;
// A data message: +8 its data buffer, +16 the chunk, +20 the stream's branch
// number at delivery. Start, stop and branch messages: +16 their options.
constexpr uint32_t kBuffer = kRequest, kChunk = kArg1, kOptions = kArg1, kBranch = kArg2;
}  // namespace submsg

// Subscriber message opcodes (the subscribers and the data acquisition
// dispatch on them).
constexpr uint32_t kOpData = 0, kOpGetChannel = 1, kOpSetChannel = 2, kOpControl = 3, kOpSync = 4, kOpStart = 5,
                   kOpStop = 6, kOpOpening = 7, kOpClosing = 8, kOpEof = 9, kOpAbort = 10, kOpBranch = 11;

// A subscriber's answer to a SubscriberMsg (the subscribers' support code).
constexpr uint32_t kReplyToSubscriberMsg = kTextBase + 0x628a0u;

constexpr uint32_t kForEachSubscriber = kTextBase + 0x672bcu, kSendSubscrMsgByType = kTextBase + 0x67258u,
                   kSendAcqMsg = kTextBase + 0x67350u;

// A subscriber message template (opcode, +8, +16, and +20 and +24 when
// given) sent to every subscriber (sender kForEachSubscriber) or to the
// subscriber of type (kSendSubscrMsgByType). The sender's result.
struct SubscriberWords {
    uint32_t opcode, w8, w16;
    bool set_w20 = false;
    uint32_t w20 = 0;
    bool set_w24 = false;
    uint32_t w24 = 0;
};
uint32_t send_subscriber_template(PPCContext* ctx, uint32_t ds, const SubscriberWords& words, uint32_t sender,
                                  uint32_t type, uint32_t site);

// An acquisition message template (opcode, request, param1..param3) sent to
// the connected acquisition. SendAcqMsg's result.
uint32_t send_acq_template(PPCContext* ctx, uint32_t ds, uint32_t opcode, uint32_t request, uint32_t param1,
                           uint32_t param2, uint32_t param3, uint32_t site);

}  // namespace tessel::game::streaming
