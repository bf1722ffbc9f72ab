// Message templates of the data-stream engine, shared by its request
// handlers and its data path: a subscriber message or an acquisition
// message is filled in a template in the sender's own frame and handed to
// the senders (which copy it into a pool record with its own item).
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::streaming {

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
