// The stream file format: blocks of self-describing chunks (a 20-byte
// header: type, size, time, channel, subtype), the chunk types the
// streaming library acts on itself, and the 244-byte stream header record
// ("SHDR") at the start of the file.
#pragma once

#include <cstdint>

#include "game/streaming/stream_errors.h"

namespace tessel::game::streaming {

// Four-character codes, first character in the most significant byte.
constexpr uint32_t kChunkStrm = 0x5354524Du;  // "STRM"
constexpr uint32_t kChunkShdr = 0x53484452u;  // "SHDR"
constexpr uint32_t kChunkFill = 0x46494C4Cu;  // "FILL"
constexpr uint32_t kChunkDacq = 0x44414351u;  // "DACQ"
constexpr uint32_t kStrmGoto = 0x474F544Fu;   // "GOTO"
constexpr uint32_t kStrmHalt = 0x48414C54u;   // "HALT"
constexpr uint32_t kStrmStop = 0x53544F50u;   // "STOP"
constexpr uint32_t kDacqMarkers = 0x4D54424Cu;  // "MTBL"

// Chunk header.
namespace chunk {
constexpr uint32_t kType = 0, kSize = 4, kTime = 8, kChannel = 12, kSubtype = 16, kData = 20;
constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kMinSize = 8;  // type and size; a shorter tail of a block is ignored
}  // namespace chunk

// StreamHeader: the "SHDR" chunk as the reader loads it.
namespace header {
constexpr uint32_t kSize = 244;
constexpr uint32_t kVersion = 20, kBlockSize = 24, kBufferCount = 28, kStreamPriority = 32,
                   kAcquirePriority = 36, kMessageCount = 40, kAudioClockChannel = 44, kAudioChannelMask = 48,
                   kAudioTemplates = 52, kSubscribers = 116;
constexpr uint32_t kSubscriberEntries = 16, kSubscriberEntrySize = 8;
}  // namespace header

}  // namespace tessel::game::streaming
