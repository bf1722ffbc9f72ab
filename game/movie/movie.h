// The movie player: the guest words VideoPlayer publishes, the VStreamContext
// it plays one stream with, and the guest addresses of its routines.
#pragma once

#include <cstdint>

#include "game/display/display.h"
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game::movie {

// Guest words of the player.
constexpr uint32_t kDsMemInZone = 0x180e30u;   // g_ds_mem_in_zone: stream memory from the zone
constexpr uint32_t kMovieWindow = 0x18aa7cu;   // g_movie_window: MovieWindow or 0 (full screen)
constexpr uint32_t kMovieDisplay = 0x18aa80u;  // g_movie_display: the DisplayRecord
constexpr uint32_t kMovieSkipMask = 0x18aa84u; // g_movie_skip_mask
constexpr uint32_t kMovieControls = 0x18aa88u; // g_movie_controls: the caller's control record

// VStreamParams (32 bytes).
namespace params {
constexpr uint32_t kCount = 0, kBitmaps = 4, kEventFunc = 20, kUserValue = 24, kUserSignals = 28;
constexpr uint32_t kSize = 32, kMaxBitmaps = 4;
}  // namespace params

// VStreamContext (404 bytes).
namespace vsc {
constexpr uint32_t kSelf = 0, kUserValue = 4, kFlags = 8, kEosStatus = 12, kShownBitmap = 16, kShownFrame = 20,
                   kNextBitmap = 24, kNextFrame = 28, kEventFunc = 32, kUserSignals = 36, kWaitMask = 40,
                   kHeader = 44, kBuffers = 288, kStream = 292, kAcq = 296, kStatusPort = 300,
                   kStatusSignal = 304, kRequestMsg = 308, kEosMsg = 312, kEosRecord = 316, kEosRequest = 320,
                   kFramePort = 352, kFrameSignal = 356, kEndHeld = 360, kCue = 364, kCueSignal = 368, kSlots = 372,
                   kPrevSlot = 388, kShownSlot = 392, kNextSlot = 396, kArrivalSlot = 400;
constexpr uint32_t kSize = 404, kSlotCount = 4;
}  // namespace vsc

// Event flags of a pass.
constexpr uint32_t kFlagEnd = 1, kFlagShown = 2, kFlagScheduled = 4;

// A frame record from the video subscriber: bitmap, message item, time.
namespace frame {
constexpr uint32_t kBitmap = 0, kMsg = 20, kTime = 24;
}  // namespace frame

constexpr uint32_t kVideoPlayer = kTextBase + 0x3c27cu, kMyCreateBufferList = kTextBase + 0x3c3e4u,
                   kUseDefaultStreamHeader = kTextBase + 0x3c498u, kReturnAllFrames = kTextBase + 0x3c568u,
                   kScheduleNextFrame = kTextBase + 0x3c65cu, kHandleFrameDisplayCue = kTextBase + 0x3c6e4u,
                   kHandleReadyFrames = kTextBase + 0x3c7a0u, kHandleStreamStatus = kTextBase + 0x3c858u,
                   kVStreamPlay = kTextBase + 0x3c8d4u, kVStreamCleanup = kTextBase + 0x3cb40u,
                   kVStreamInit = kTextBase + 0x3cbe0u, kStreamEventFunc = kTextBase + 0x3b63cu;

// Data-stream requests the player makes.
constexpr uint32_t kDSPreRollStream = kTextBase + 0x66cb0u, kDSStartStream = kTextBase + 0x66cfcu,
                   kDSStopStream = kTextBase + 0x66d48u, kDSGoMarker = kTextBase + 0x66d94u,
                   kDSSetChannel = kTextBase + 0x66e38u, kDSControl = kTextBase + 0x66e90u,
                   kDSConnect = kTextBase + 0x66ee4u, kDSWaitEndOfStream = kTextBase + 0x66f30u,
                   kDisposeDataStream = kTextBase + 0x66fc4u;

// Kernel and audio folio calls.
using libs::kMemSet, libs::kLookupItem, libs::kCreateItem, libs::kGetMsg, libs::kReplyMsg, libs::kFindItem,
      libs::kDeleteItem, libs::kWaitSignal, libs::kCreateMsg;
using libs::kAGetCueSignal, libs::kAAbortTimerCue, libs::kASignalAtAudioTime;

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kDSAllocMem = kTextBase + 0x3b548u;
constexpr uint32_t kDSFreeMem = kTextBase + 0x3b5dcu;

}  // namespace tessel::game::movie
