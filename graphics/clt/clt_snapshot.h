// Copies of the guest memory that one queued command list reads: the list's
// texture sources, destination-blender source and jump targets. The
// interpreter reads guest memory only through these copies.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

struct CltMemoryRange {
    uint32_t guest_address = 0;
    std::vector<uint8_t> bytes;   // guest byte order, 1 to 0x400000 bytes
    uint64_t content_hash = 0;    // snapshot_content_hash of the bytes
};

// Ranges in the order they were taken; a range never lies wholly inside an
// earlier one, but ranges may overlap or touch.
struct CltMemorySnapshot {
    std::vector<CltMemoryRange> ranges;
};

}  // namespace tessel
