// The idle screensaver's words in guest memory: the state the frame step
// keeps and the kaleidoscope drawing reads, and the guest functions of both.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game::screensaver {

constexpr uint32_t kStep = 0x17d6a0u;     // f32 R: lattice step, also the visibility margin
constexpr uint32_t kRadius = 0x17d6a4u;   // f32 S: corner distance from the triangle's centre
constexpr uint32_t kStepDir = 0x17d6a8u;  // s32 +1 or -1
constexpr uint32_t kAngle = 0x17d6acu;    // f32
constexpr uint32_t kX = 0x17d6b0u;        // s32 centre in pixels
constexpr uint32_t kY = 0x17d6b4u;
constexpr uint32_t kDx = 0x17d6b8u;       // s32 +1 or -1 per frame
constexpr uint32_t kDy = 0x17d6bcu;

constexpr uint32_t kMin3 = kTextBase + 0x2762cu;
constexpr uint32_t kMax3 = kTextBase + 0x27658u;
constexpr uint32_t kDraw2Tris = kTextBase + 0x27684u;
constexpr uint32_t kDrawAllTris = kTextBase + 0x278d0u;

// The game's sine and cosine routines (f1 in, f1 out).
using libs::kSin, libs::kCos;

}  // namespace tessel::game::screensaver
