// A set of frame numbers written as a list: which host frames a capture
// writes. Items are separated by commas: "N" one frame, "A-B" the frames
// A to B, "A-B/S" every S-th of them from A, "A-" (or "A-/S") from A on.
// The empty set holds every frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

class FrameSet {
public:
    struct Range {
        uint32_t first = 0, last = UINT32_MAX, step = 1;
    };

    // Every frame.
    FrameSet() = default;

    // Reads a list; false (with what is wrong, naming the item) for an empty
    // list or item, a number that is not decimal or beyond 32 bits, a range
    // that ends before it starts, or a step of 0. The set is left as it was
    // then.
    bool parse(std::string_view list, std::string& error);

    bool contains(uint32_t frame) const;
    bool all() const { return ranges_.empty(); }
    const std::vector<Range>& ranges() const { return ranges_; }

private:
    std::vector<Range> ranges_;
};

}  // namespace tessel
