// The game's central record: 8,620 bytes in the image's uninitialised data,
// reached through the word g_game_record, which main writes once. Every
// game function adds one of these offsets to that word, so they are fixed;
// fields are big-endian like all guest memory.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::record {

constexpr uint32_t kAddress = 0x182b48u;  // where main puts the record
constexpr uint32_t kPointer = 0x184cf4u;  // g_game_record
constexpr uint32_t kSize = 8620u;

constexpr uint32_t kGState = 0;              // u32 GState address; 0: display set-up failed
constexpr uint32_t kDisplay = 4;             // 80-byte display block, sub-fields below
constexpr uint32_t kOptionText = 84;         // u32 text after option T, the race files' prefix
constexpr uint32_t kDataPathRecord = 88;     // u32 address of the track's path word
constexpr uint32_t kViewMode = 92;           // u8 option V: 1, 2 ('g'), 3 ('t'); the race's camera mode
constexpr uint32_t kInputDevice = 93;        // u8 0 control pad, 7 analog stick
constexpr uint32_t kSecondInputDevice = 94;  // u8
constexpr uint32_t kDebugDisplay = 95;       // u8 option D: the debug watch list is drawn
constexpr uint32_t kOptionF = 96;            // u8 options D and F
constexpr uint32_t kDisplayMode = 97;        // u8 0-5, see main's display table
constexpr uint32_t kOptionM = 98;            // u8 option M; the player's car is built simple when set
constexpr uint32_t kRaceProgress = 99;       // u8 3, 5, 6, 7 (7: race over for the player)
constexpr uint8_t kRaceFinished = 6, kRaceOver = 7;  // kRaceProgress values
constexpr uint32_t kRaceMarker = 100;        // u8; a voice-over is not played at the progress it holds
constexpr uint32_t kCPortArea = 104;         // u32 the event broker's control-port area
constexpr uint32_t kSimSetupFlag = 112;      // u8 1 while the race's cars are set up
constexpr uint32_t kReplay = 116;            // 1,556-byte replay block
constexpr uint32_t kFont = 1672;             // 5,916-byte text font
constexpr uint32_t kFontGlyphs = 1820;       // u32 the font's glyph table, 0 while unloaded
constexpr uint32_t kFontDestBlend = 1752;    // the font's destination-blend snippet
// The tint the credits and the watch list give the font's text: its
// blend's attribute 23 := 0xc0c060.
constexpr uint32_t kFontTintAttribute = 23, kFontTint = 0xc0c060u;
constexpr uint32_t kGameSound = 7588;        // 992-byte race sound record
constexpr uint32_t kRaceSemaphore = 8580;    // u32 semaphore item
constexpr uint32_t kControlType = 8584;      // u32 1-4, 2 by default
constexpr uint32_t kOptionY = 8588;          // u32 option Y; the race sets it to allow the in-car view
constexpr uint32_t kOptionU = 8592;          // u32 option U sets -1
constexpr uint32_t kTrackHeader = 8596;      // 4 x u32 of the loaded track's header
constexpr uint32_t kOptionWX = 8612;         // u32 option W or X code
constexpr uint32_t kOptionC = 8616;          // u8

// The display block's sub-fields, as offsets from the record's start.
constexpr uint32_t kDisplayBufferCount = 4;   // u32 n display buffers
constexpr uint32_t kDisplayGState = 28;       // u32 the GState again
constexpr uint32_t kDisplayBitmapItems = 32;  // u32 per bitmap k at +32 + 4k
constexpr uint32_t kDisplayBitmaps = 56;      // u32 bitmap record k at +56 + 4k (n: Z buffer, n + 1: extra)
constexpr uint32_t kDisplayCurrent = 76;      // u32 index of the current display buffer

// The game record's address.
inline uint32_t game_record(PPCContext* ctx) { return rd32(ctx, kPointer); }

// The GState: the record's first word.
inline uint32_t gstate(PPCContext* ctx) { return rd32(ctx, game_record(ctx) + kGState); }

}  // namespace tessel::game::record
