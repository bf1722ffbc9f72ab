// The S3M music player's shared layout: the player record g_s3m_player with
// its channel records, the unpacked pattern cell, the instrument records the
// tick engine reads, and the text offsets of the player's routines.
#pragma once

#include "guests/shooter/sound.h"

namespace tessel::shooter::music {

// g_s3m_player (1,412 bytes of .bss from 0x2dc340).
constexpr uint32_t kVolumeScale = 0x2dc340u, kPitchScale = 0x2dc344u, kTempoScale = 0x2dc348u,
                   kThread = 0x2dc34cu, kFile = 0x2dc350u, kHeader = 0x2dc358u;
constexpr uint32_t kOrderCount = 0x2dc378u, kInstrumentCount = 0x2dc37au, kPatternCount = 0x2dc37cu;
constexpr uint32_t kFileName = 0x2dc3b8u, kLastChannel = 0x2dc408u, kReserved = 0x2dc40au,
                   kVibratoFlag = 0x2dc40cu, kTick = 0x2dc40du, kSpeed = 0x2dc40eu, kTempo = 0x2dc40fu,
                   kState = 0x2dc410u, kPattern = 0x2dc412u, kOrder = 0x2dc413u, kRow = 0x2dc414u,
                   kPatterns = 0x2dc418u, kOrders = 0x2dc5a8u, kChannels = 0x2dc6a8u, kPans = 0x2dc8b0u;
// Header bytes by offset.
constexpr uint32_t kHdrMarker = 0x1c, kHdrGlobalVolume = 0x30, kHdrSpeed = 0x31, kHdrTempo = 0x32;
constexpr uint32_t kHeaderBytes = 96;

// Limits of the fixed tables.
constexpr uint32_t kMaxFileName = 79, kMaxOrders = 256, kMaxInstruments = 98, kMaxPatterns = 99;
constexpr uint32_t kPlayedChannels = 20, kChannelBytes = 26;

// state: playing, restart from the top, idle; and stop, which the player
// thread answers by stopping its voices and ending.
constexpr uint16_t kPlaying = 0, kRestart = 1, kStopping = 2, kIdle = 99;

// S3mChannel fields.
constexpr uint32_t kChSemitone = 0, kChOctave = 1, kChPeriod = 2, kChBasePeriod = 4, kChInstrument = 6,
                   kChVolume = 7, kChNoteOn = 8, kChNewInstrument = 9, kChCutPending = 10, kChInfo = 11,
                   kChCommand = 12, kChSlideMemory = 13, kChDownMemory = 14, kChUpMemory = 15,
                   kChPortaSpeed = 16, kChPortaTarget = 18, kChVibratoParam = 20, kChVibratoPos = 21,
                   kChRetrigParam = 22, kChRetrigCount = 23, kChCutCount = 24, kChDelayCount = 25;
inline uint32_t channel(uint32_t ch) { return kChannels + kChannelBytes * ch; }

// An unpacked pattern: 64 rows of 32 six-byte cells.
constexpr uint32_t kRows = 64, kCellsPerRow = 32, kCellBytes = 6, kRowBytes = kCellsPerRow * kCellBytes,
                   kPatternBytes = kRows * kRowBytes;
constexpr uint32_t kCellNote = 0, kCellInstrument = 1, kCellVolume = 2, kCellCommand = 3, kCellInfo = 5;
constexpr uint8_t kNoNote = 255, kNoteOff = 254, kNoVolume = 255;

// g_s3m_instruments: records of 88 bytes, 0..98.
constexpr uint32_t kInstruments = 0x2dc9d8u, kInstrumentBytes = 88, kInstrumentTableBytes = 99 * 88;
constexpr uint32_t kInstLength = 4, kInstLoopStart = 8, kInstLoopEnd = 12, kInstDefaultVolume = 16,
                   kInstFlags = 17, kInstC2Rate = 18, kInstPeriods = 20, kInstName = 56;
inline uint32_t instrument(uint32_t n) { return kInstruments + kInstrumentBytes * n; }

// Routines by text offset.
constexpr uint32_t kRealEndian16Off = 0x09c28, kRealEndian32Off = 0x09c68, kAbortOff = 0x09cb8,
                   kMemCheckOff = 0x09cfc, kSetupInstrumentsOff = 0x09d2c, kSetupPatternsOff = 0x09f94,
                   kSetupPanningOff = 0x0a390, kPlayInitOff = 0x0a450, kInnerInitOff = 0x0a528,
                   kVolSlideOff = 0x0a798, kToneDownOff = 0x0a93c, kToneUpOff = 0x0aa4c, kNotePortOff = 0x0ab5c,
                   kVibratoOff = 0x0ad4c, kRetrigOff = 0x0aed4, kNoteCutOff = 0x0af98, kNDelayOff = 0x0b00c,
                   kDoNextTickOff = 0x0b028, kInnerLoopOff = 0x0bf8c, kPlayStartOff = 0x0c19c,
                   kPlayPauseOff = 0x0c288, kPlayStopOff = 0x0c2f8, kInnerCleanOff = 0x0c354,
                   kChangeTempoOff = 0x0c3d4, kChangePitchOff = 0x0c424, kChangeVolumeOff = 0x0c474,
                   kFastForwardOff = 0x0c4fc, kRewindOff = 0x0c610, kGetFlashOff = 0x0c72c,
                   kGetBigFlashOff = 0x0c7dc, kGetVoiceOff = 0x0c81c, kGetInstOff = 0x0c904,
                   kPrintInfoOff = 0x0c9e8, kPrintSamplesOff = 0x0cafc;
// The voice layer.
constexpr uint32_t kPlayVoiceOff = 0x0dc6c, kStopVoiceOff = 0x0de08, kSetFrqOff = 0x0daa0, kSetVolOff = 0x0dbfc,
                   kSetPanOff = 0x0db18, kVoiceInitOff = 0x0de48, kSetupInstOff = 0x0e308,
                   kVoiceRemoveOff = 0x0e1c4;

// Filesystem folio (4) ordinals.
constexpr uint32_t kOpenRawFile = 35, kCloseRawFile = 36, kReadRawFile = 37, kSeekRawFile = 39,
                   kGetRawFileInfo = 40;
// Kernel ordinals beyond those of sound.h.
constexpr uint32_t kGetMemInfo = 16, kScavengeMem = 17, kLookupItem = 34, kCreateItem = 119, kFindItem = 163,
                   kStrlen = 312, kSprintf = 324, kCreateThread = 555;
// Audio folio ordinals of the clock.
constexpr uint32_t kSleepUntilAudioTime = 24, kSetAudioClockRate = 56, kReadAudioClock = 71;

// Ends the player through Abort with the message at msg (r3), from site.
inline void abort_with(PPCContext* ctx, uint32_t msg, uint32_t site) { call_r(ctx, kAbortOff, site, {msg}); }

// Seeks the module file to pos from its start, then reads n bytes to dst.
inline void seek(PPCContext* ctx, uint32_t pos, uint32_t site) {
    os_call(ctx, 4, kSeekRawFile, site, {rd32(ctx, kFile), pos, 0});
}
inline uint32_t read(PPCContext* ctx, uint32_t dst, uint32_t n, uint32_t site) {
    return os_call(ctx, 4, kReadRawFile, site, {rd32(ctx, kFile), dst, n});
}

// A module count above its table's limit: the log line names the limit, and
// Abort ends the player with msg. True when refused.
bool refuse_count(PPCContext* ctx, const char* what, uint32_t count, uint32_t limit, uint32_t msg, uint32_t site);

}  // namespace tessel::shooter::music

namespace tessel::shooter::music {

// Moves `order` forward from order to the next playable entry of the list
// (a pattern number 0-99), passing over entries 100-254. At the end of the
// song (past the list, an entry 255, or no pattern in the whole list) the
// order becomes 0 and `state` restart. `pattern` follows the order.
void settle_order(PPCContext* ctx, uint32_t order);

// Stops the voice of every channel 0 .. `last_channel`, each call from site.
void stop_voices(PPCContext* ctx, uint32_t site);

}  // namespace tessel::shooter::music
