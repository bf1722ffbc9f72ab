// The camera module's drawing helpers: car shadows and headlights on the
// per-frame volume pod list, the 2D polygon clipper and the packet
// buffers. The guest addresses and record layouts their units share and
// other subsystems reach them by.
#pragma once

#include "game/game.h"

namespace tessel::game::camera_fx {

// ---- the volume pod list and the shadow texture -------------------------------------
constexpr uint32_t kVolumePodList = 0x177c80u;  // g_volume_pod_list: first Pod, 0 = empty
constexpr uint32_t kShadowTexels = 0x1818e8u, kShadowPip = 0x1818ecu;
constexpr uint32_t kShadowTexture = 0x1818f0u, kShadowTextureLoad = 0x1818f4u, kShadowAttributes = 0x1818f8u;
constexpr uint32_t kShadowCountScale = 0x177bf0u;  // five floats, by number of loaded tires

// Flags of a shadow pod: the list's head runs the material set-up and the
// texture load; the pods behind it keep the state of the pod drawn before.
constexpr uint32_t kShadowHeadFlags = 8u, kShadowFollowerFlags = 0xc00008u;

// ---- routines, by guest address ------------------------------------------------------
constexpr uint32_t kInitShadows = 0x10c860u, kNewShadow = 0x10ce14u, kUpdateShadow = 0x10cf58u,
                   kDoShadow = 0x10d150u;
constexpr uint32_t kAddIntermediateVertex = 0x10d420u, kFindClipInfo = 0x10d474u, kDrawClippedPoly = 0x10d4f4u,
                   kDrawClippedRect = 0x10dc00u, kDrawClippedTriangle = 0x10dce8u;
constexpr uint32_t kNewHeadlight = 0x11d240u, kSetupLightenVolume = 0x11ce78u;

// ---- the 2D clipper's vertex (ClipVertex2D, 24 bytes) ---------------------------------
namespace clip {
constexpr uint32_t kX = 0, kY = 4, kU = 8, kV = 12, kNext = 16, kOutcode = 20, kSize = 24;
// Outcode bits: beyond the top, left, bottom and right bounds.
constexpr uint32_t kTop = 1, kLeft = 2, kBottom = 4, kRight = 8;
// Image floats: the top-and-left bound, the bottom bound and the right bound.
constexpr uint32_t kMinBound = 0x10dd94u, kBottomBound = 0x10dd98u, kRightBound = 0x10dd9cu;
// The vertex instruction: texture coordinates present, four words a vertex.
constexpr uint32_t kVertexHeader = 0x201a0000u;
// Entries of a wrapper's array: the input corners and every cut's two.
constexpr uint32_t kWrapperEntries = 21;
}  // namespace clip

// ---- packet buffers ---------------------------------------------------------------------
constexpr uint32_t kBufAllocBuffers = 0x107530u, kBufResetBuffers = 0x1074d4u, kBufFreeBuffers = 0x107440u,
                   kBufWritePacket = 0x107644u, kBufReadPacket = 0x107808u, kBufPrintBuffers = 0x1078b4u;
namespace packets {
// PacketBufferSet (12 bytes).
constexpr uint32_t kSize = 0, kCount = 4, kWrite = 5, kOldest = 6, kBuffers = 8, kSetBytes = 12;
// PacketBuffer: free bytes, last header, then the packets.
constexpr uint32_t kFree = 0, kLast = 4, kData = 8;
// PacketCursor (8 bytes): next header, buffer index.
constexpr uint32_t kCursorNext = 0, kCursorIndex = 4;
constexpr uint32_t kMaxLength = 4095, kMaxRepeats = 255;
constexpr uint32_t kPrintFormat = 0x107964u;
}  // namespace packets

}  // namespace tessel::game::camera_fx
