// Synthetic stream files: chunks with the 20-byte header (type, size, time,
// channel, subtype), "STRM" control chunks, the 244-byte "SHDR" stream
// header with the player's default values, and blocks of a fixed size
// filled chunk by chunk, each closed with a "FILL" chunk when 8 or more
// bytes are left. All words big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessel::testbed::stream {

using Bytes = std::vector<uint8_t>;

// A four-character code as its 32-bit word.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

void put32(Bytes& b, size_t at, uint32_t v);
uint32_t get32(const Bytes& b, size_t at);

// A chunk whose size word is 20 + payload size (unpadded).
Bytes chunk(uint32_t type, uint32_t subtype, const Bytes& payload = {}, uint32_t time = 0, uint32_t channel = 0);
// "STRM" chunks.
Bytes goto_chunk(uint32_t flags, uint32_t value, uint32_t time);
Bytes halt_chunk(const Bytes& embedded);
Bytes stop_chunk();

// The 244-byte header as the video player's defaults give it, with "SHDR"
// in its type word (the player's own default leaves it 0).
Bytes default_stream_header(uint32_t block_size = 32768);

// A file of size bytes whose every 4-aligned word holds its own offset.
Bytes offset_pattern(size_t size);
// The "DACQ" chunk of subtype "MTBL": marker entries of {time, file offset}.
Bytes marker_table(const std::vector<std::pair<uint32_t, uint32_t>>& entries);

// Packs chunks into blocks of block_size bytes: each chunk starts 4-aligned;
// a chunk that does not fit starts the next block, the previous one closed
// by a "FILL" chunk over its tail (a tail under 8 bytes stays zero).
class BlockWriter {
public:
    explicit BlockWriter(uint32_t block_size) : block_size_(block_size) {}
    // Returns the file offset the chunk was placed at.
    size_t add(const Bytes& chunk);
    // Closes the last block and returns the whole file.
    Bytes finish();

private:
    void close_block();
    uint32_t block_size_;
    Bytes file_;
    size_t used_ = 0;  // bytes used in the current block
};

}  // namespace tessel::testbed::stream
