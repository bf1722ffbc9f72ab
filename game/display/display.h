// The game's display module and MPEG stills: the display record at
// GameRecord +4 (frame buffers, Z buffer, saved frame, view, signals), the
// guest words both units keep, and the routines' guest addresses.
#pragma once

#include "game/gstate/gstate.h"
#include "game/race/race_records.h"

namespace tessel::game::display {

// ---- DisplayRecord (80 bytes) -------------------------------------------------------
constexpr uint32_t kBufferCount = 0;    // N display bitmaps, 1 to 3
constexpr uint32_t kFrameWidth = 4;     // 576
constexpr uint32_t kFrameHeight = 8;    // 432
constexpr uint32_t kDisplayType = 12;   // the caller's r6, kept and never read here
constexpr uint32_t kVideoSignal = 16;   // the GState's video signal, the view's first signal
constexpr uint32_t kViewItem = 20;
constexpr uint32_t kGState = 24;
constexpr uint32_t kBitmapItems = 28;   // 5 words: N colour bitmaps, then Z and the saved frame
constexpr uint32_t kHasZBuffer = 48;
constexpr uint32_t kBitmapRecords = 52; // 5 words: the folio record of each bitmap
constexpr uint32_t kCurrent = 72;       // the display bitmap being drawn into
constexpr uint32_t kViewSignal = 76;    // the view's second signal

// The display's fixed geometry: 576 x 432 frames of 16 bits.
constexpr uint32_t kWidth = 576, kHeight = 432, kPixelBytes = 2, kRowBytes = kWidth * kPixelBytes;
constexpr uint32_t kFrameBytes = kRowBytes * kHeight;  // 0x79800

// Commands of the MPEG video device (stills here, the movie's video layer).
constexpr uint32_t kMpegControl = 0x70003, kMpegWrite = 0x70004, kMpegRead = 0x70005, kMpegBufferInfo = 0x70006,
                   kMpegSetStrip = 0x70007, kMpegSetReference = 0x70008;
// Flags of a write's options block (FMVWriteOptions, word +0): a time
// stamp follows, the end of the stream (a still's end of picture), a break
// in the stream.
constexpr uint32_t kWritePts = 0x80000000u, kWriteEos = 0x20000000u, kWriteDiscontinuity = 0x08000000u;

// ---- guest words ------------------------------------------------------------------------
constexpr uint32_t kDisplayReady = 0x17a870;     // 1 while the display is set up
constexpr uint32_t kScreenshotCount = 0x17a874;  // number of the next screenshot file
constexpr uint32_t kLowLatencySwap = 0x17cf08;   // image data: swaps re-enter low-latency mode
// g_race_paused: a transition swap sets it for its whole length (the race
// stays frozen meanwhile) and puts the earlier value back.
using racing::kRacePaused;

constexpr uint32_t kMpsDevice = 0x17cdfc;     // the MPEG video device, negative = closed
constexpr uint32_t kMpsIoReqs = 0x17ce00;     // read, write 1-3, end-of-picture write
constexpr uint32_t kMpsLoadCount = 0x17cdf8;  // serial number of the last still loaded

// ---- routines ----------------------------------------------------------------------------
constexpr uint32_t kInitDisplay = kTextBase + 0x11a94;
constexpr uint32_t kTearDownDisplay = kTextBase + 0x11dc8;
constexpr uint32_t kSwapBuffersTrans = kTextBase + 0x11e78;
constexpr uint32_t kCopyFrameBuffer = kTextBase + 0x11f98;
constexpr uint32_t kSwapBuffers = kTextBase + 0x123c8;
constexpr uint32_t kScreenshot = kTextBase + 0x124e8;

constexpr uint32_t kMpsInit = kTextBase + 0x201e4;
constexpr uint32_t kMpsDraw = kTextBase + 0x20590;
constexpr uint32_t kMpsTeardown = kTextBase + 0x209d0;
constexpr uint32_t kMpsLoadMemcall = kTextBase + 0x20a7c;
constexpr uint32_t kMpsLoad = kTextBase + 0x20bfc;
constexpr uint32_t kMpsFree = kTextBase + 0x20c24;

}  // namespace tessel::game::display
