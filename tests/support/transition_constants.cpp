#include "support/transition_constants.h"

namespace tessel::testbed::transition_image {

void plant(TestGuest& g) {
    g.poke_f32(kEdgeLT, 0.0f);
    g.poke_f32(kEdgeB, 432.0f);
    g.poke_f32(kEdgeR, 576.0f);
    g.poke_f32(kSquareSide, 48.0f);
    g.poke_f32(kMaskExtent, 32.0f);
    g.poke_f32(kAngle0, kAngle0Value);
    g.poke_f32(kAngleDivisor, kAngleDivisorValue);
    g.poke_f32(kAngle1, kAngle1Value);
    g.poke_f32(kStripFactor, 12.0f);
    g.poke_f32(kReverseOffset, -576.0f);
    g.poke_f32(kStripeHeight, 27.0f);
    g.poke_f32(kStripePitch, 54.0f);
    g.poke_f32(kCellSide, 16.0f);
    for (uint32_t i = 0; i < 8; ++i) g.poke_f32(kTexturePairs + 4 * i, kTexturePairValues[i]);
    g.poke_string(kMsgSetupDest, kSetupDestText);
    g.poke_string(kMsgSetupSend, kSetupSendText);
    g.poke_string(kMsgBeginFrame, kBeginFrameText);
    g.poke_string(kMsgFrameDest, kFrameDestText);
    g.poke_string(kMsgFrameSend, kFrameSendText);
    g.poke_string(kMsgEndFrame, kEndFrameText);
}

}  // namespace tessel::testbed::transition_image
