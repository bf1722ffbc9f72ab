// The memory-card file helpers, by guest address: every card user finds
// the card into a buffer of its own, then passes that buffer and a file
// name of the image to the others.
#pragma once

#include <cstdint>

namespace tessel::game::card {

constexpr uint32_t kFindMicroCard = 0x11faa8u;     // (card buffer): nonzero when found
constexpr uint32_t kDoesFileExist = 0x11fb6cu;     // (card, name): nonzero when present
constexpr uint32_t kHowMuchFreeSpace = 0x11fbd4u;  // (card): free bytes, -1 when unknown
constexpr uint32_t kWriteFile = 0x11fce8u;         // (card, name, buffer, size): negative on failure
constexpr uint32_t kReadFile = 0x11fdb4u;          // (card, name, buffer, size): negative on failure
constexpr uint32_t kCardBufferSize = 32;

// The bytes the last ReadFile on this thread read, 0 when it failed
// (ReadFile itself answers only 1): a reader whose data carries its own
// length holds that length to what the file really gave. forget_last_read
// makes it kReadUnknown until the next ReadFile.
constexpr uint32_t kReadUnknown = 0xffffffffu;
uint32_t last_read_bytes();
void forget_last_read();

}  // namespace tessel::game::card
