// The shell's and front end's image data in a synthetic game image: the
// option globals' initialised values (two frame buffers, two laps, three
// computer cars, the control type from the command line), the constants
// and texts main, the state driver and the menus read. Values are this
// project's choice; the whole-game image plants them with the others.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::shell_image {

// Option globals and their initialised values.
constexpr uint32_t kOptionIFlag = 0x17cdd8u, kNumLaps = 0x17cddcu, kOpponentCount = 0x17cde0u,
                   kNumFrameBuffers = 0x17cde4u, kAutoControlType = 0x17cde8u;
constexpr uint32_t kNumLapsValue = 2, kOpponentCountValue = 3, kNumFrameBuffersValue = 2;

// The state driver's pad map (15 words: the action bits of the pad bits
// 0x80000000 down to 0x00200000, then the analog layout word): down, up,
// right and left move, A confirms, B goes back, C is the extra action.
constexpr uint32_t kPadMap = 0x17c718u;
constexpr uint32_t kPadMapWords[15] = {0x2u, 0x1u, 0x8u, 0x4u, 0x10u, 0x20u, 0x40u, 0, 0, 0, 0, 0, 0, 0, 0};

// The menus (32-byte ButtonMenu records) and the choice records they edit:
// the main menu's seven items, the race set-up's seven (the track wraps
// over the six tracks), the options' nine, the car set-up's eight and the
// pause menu's three, all moved by up and down and edited by left and
// right, every choice at its first value but the volumes (7 of 10).
constexpr uint32_t kMainMenuItems = 7, kRaceMenuItems = 7, kTracks = 6;

// Initialised words whose start value means "not yet": the MPEG-still
// device (-1: not open).
constexpr uint32_t kMpegStillDevice = 0x17cdfcu;

void plant(TestGuest& g);

}  // namespace tessel::testbed::shell_image
