// Copies of the guest memory that one queued command list reads: the list's
// texture sources, destination-blender source and jump targets. The
// interpreter reads guest memory only through these copies.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace tessel {

struct CltMemoryRange {
    uint32_t guest_address = 0;
    std::vector<uint8_t> bytes;   // guest byte order, 1 to 0x400000 bytes
    uint64_t content_hash = 0;    // snapshot_content_hash of the bytes, or 0 when not taken
};

// Ranges in the order they were taken; a range never lies wholly inside an
// earlier one, but ranges may overlap or touch.
struct CltMemorySnapshot {
    std::vector<CltMemoryRange> ranges;
};

// Copies of executed lists kept for the next lists to reuse. A list mostly
// reads what the list before it read, at the same addresses and most often
// with the same bytes: a kept copy that still matches guest memory is taken
// as it is (no copy, no hash), and one that differs lends its storage, so a
// steady stream of lists neither allocates nor copies unchanged memory.
// Guest threads take, the main thread gives back; either may run at once.
class CltSnapshotPool {
public:
    // A kept copy of exactly [address, address + length) if there is one,
    // else the kept copy with the smallest storage that holds length bytes;
    // false when there is neither.
    bool take(uint32_t address, uint64_t length, CltMemoryRange& out);
    // Keeps a snapshot's ranges (up to a bound in bytes; the rest are freed).
    void give(CltMemorySnapshot&& snapshot);

private:
    static constexpr uint64_t kMaxBytes = 64u << 20;
    std::mutex mutex_;
    std::vector<CltMemoryRange> kept_;
    uint64_t bytes_ = 0;
};

}  // namespace tessel
