// The credits roll's records and words in guest memory (big-endian): one
// CreditsTextLine per line on screen, one CreditChar per drawable
// character, each character a sprite of its own so that it can fly in,
// shake or rest. The line building and the frame routine share them.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/shell/game_record.h"

namespace tessel::game::credits {

// CreditsTextLine, 12 bytes.
constexpr uint32_t kLineNext = 0;  // next line; on the free list the next free record
constexpr uint32_t kLinePrev = 4;  // previous line, 0 for the head
constexpr uint32_t kLineChars = 8;  // first CreditChar
constexpr uint32_t kLineSize = 12;

// CreditChar, 160 bytes: a link, then a 144-byte sprite copied from the
// laid-out glyph, then the animation bytes and the home position.
constexpr uint32_t kCharNext = 0;
constexpr uint32_t kCharSprite = 4;
constexpr uint32_t kCharSpriteLink = 8;  // the sprite's own link: next character + 4
constexpr uint32_t kCharCorners = 12;    // 4 x {f32 x, f32 y}
constexpr uint32_t kCharX = 52;          // f32 current position (the sprite's)
constexpr uint32_t kCharY = 64;
constexpr uint32_t kCharState = 148;     // u8 's', 'f', 'j', 't' or other
constexpr uint32_t kCharRestMode = 149;  // u8 state taken on arrival
constexpr uint32_t kCharParam = 150;     // u8 code after the last '%', minus '0'
constexpr uint32_t kCharHomeX = 152;     // f32
constexpr uint32_t kCharHomeY = 156;     // f32
constexpr uint32_t kCharSize = 160;

// Words of the roll.
constexpr uint32_t kLineFree = 0x181a58u;
constexpr uint32_t kCharFree = 0x181a5cu;
constexpr uint32_t kLines = 0x181a60u;         // newest line first
constexpr uint32_t kLineTimer = 0x181a64u;     // s32 frames until the next line
constexpr uint32_t kNextEntry = 0x181a68u;     // s32 index into kText
constexpr uint32_t kAllocList = 0x181a6cu;     // the roll's own model-system record
constexpr uint32_t kSavedMsActive = 0x181a70u;
constexpr uint32_t kModes = 0x17a720u;         // u8 start mode, u8 rest mode (initialised data)
constexpr uint32_t kParam = 0x17a724u;         // u32 code after the last '%'
constexpr uint32_t kPhase = 0x17a728u;         // s32 0..7
constexpr uint32_t kJitterY = 0x17a72cu;       // 8 x f32 by phase
constexpr uint32_t kJitterX = 0x17a74cu;       // 8 x f32 by phase
constexpr uint32_t kText = 0x17a76cu;          // 55 entry addresses; an empty entry ends the supply

// Float constants of the credits code.
constexpr uint32_t kHalfFactor = 0x1106c4u;    // half size factor, also the side threshold
constexpr uint32_t kSideRange = 0x1106c8u;     // side draw range; per-frame bias of flying characters
constexpr uint32_t kStartXHigh = 0x1106ccu;
constexpr uint32_t kStartXLow = 0x1106d0u;
constexpr uint32_t kStartYRange = 0x1106d4u;
constexpr uint32_t kStartYBase = 0x1106d8u;
constexpr uint32_t kLayoutYOffset = 0x1106dcu;
constexpr uint32_t kHomeYOffset = 0x1106e0u;
constexpr uint32_t kLineX = 0x1106e4u;
constexpr uint32_t kLineY = 0x1106e8u;
constexpr uint32_t kTopLimit = 0x1106ecu;
constexpr uint32_t kScrollStep = 0x1106f4u;
constexpr uint32_t kApproach = 0x1106f8u;
constexpr uint32_t kArrival = 0x1106fcu;
constexpr uint32_t kMsgNoLines = 0x110c0au;

// The roll's own functions.
constexpr uint32_t kNewTextLine = kTextBase + 0xff74u;
constexpr uint32_t kFreeTextLine = kTextBase + 0xffe8u;
constexpr uint32_t kNewCreditChar = kTextBase + 0x10068u;
constexpr uint32_t kCorrectString = kTextBase + 0x100bcu;
constexpr uint32_t kFillLine = kTextBase + 0x10228u;

// Callees elsewhere in the game.

// An entry lays out at most this many characters: the font's glyph sprite
// array holds 40 sprites.
constexpr uint32_t kMaxChars = 40;

}  // namespace tessel::game::credits
