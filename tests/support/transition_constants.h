// The screen transitions' image data in a synthetic game image, with the
// values the effects' integer geometry implies: the screen edges 0, 432
// and 576, the square side 48 and mask extent 32, stripes 27 high at a
// pitch of 54, cells of 16, the rotate's strip factor 12 and reverse
// offset -576 with angle factors 1.5 and -1.5 over 29, the rotate's
// texture pairs (left-top, right-top, right-bottom, left-bottom of a strip
// 576 x 12) and the six failure messages.
#pragma once

#include <functional>

#include "support/guest_testbed.h"

namespace tessel::testbed::transition_image {

constexpr uint32_t kEdgeLT = 0x136814u, kEdgeB = 0x136818u, kEdgeR = 0x13681cu, kSquareSide = 0x136820u,
                   kMaskExtent = 0x136824u, kAngle0 = 0x136828u, kAngleDivisor = 0x13682cu, kAngle1 = 0x136830u,
                   kStripFactor = 0x136834u, kReverseOffset = 0x136838u, kStripeHeight = 0x13683cu,
                   kStripePitch = 0x136840u, kCellSide = 0x136844u;
constexpr float kAngle0Value = 1.5f, kAngle1Value = -1.5f, kAngleDivisorValue = 29.0f;
constexpr uint32_t kTexturePairs = 0x17da28u;
constexpr float kTexturePairValues[8] = {0, 0, 576, 0, 576, 12, 0, 12};

// The failure messages and the text each holds.
constexpr uint32_t kMsgSetupDest = 0x136848u, kMsgSetupSend = 0x13686du, kMsgBeginFrame = 0x13689fu,
                   kMsgFrameDest = 0x1368b4u, kMsgFrameSend = 0x1368ccu, kMsgEndFrame = 0x1368dfu;
constexpr const char* kSetupDestText = "setup dest\n";
constexpr const char* kSetupSendText = "setup send\n";
constexpr const char* kBeginFrameText = "begin frame\n";
constexpr const char* kFrameDestText = "frame dest\n";
constexpr const char* kFrameSendText = "frame send\n";
constexpr const char* kEndFrameText = "end frame\n";

void plant(TestGuest& g);
// The same bytes through poke(address, byte), for a synthetic image.
void plant(const std::function<void(uint32_t, uint8_t)>& poke);

}  // namespace tessel::testbed::transition_image
