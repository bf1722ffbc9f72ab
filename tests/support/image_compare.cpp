/*
 * Counts how many pixels of two images differ and by how much, then judges the counts against
 * fixed limits. The compare functions add to a PixelDifference the caller passes in, so several
 * frames can be summed before the shares are read. Images of unequal size are compared over their
 * common length only.
 */
#include "support/image_compare.h"

#include <algorithm>
#include <cstdlib>

namespace tessel::testbed {

double PixelDifference::share() const {
    // With no pixels compared the share is 0 instead of a division by zero.
    return total ? 100.0 * static_cast<double>(differing) / static_cast<double>(total) : 0.0;
}

double PixelDifference::beyond_share() const {
    return total ? 100.0 * static_cast<double>(beyond_rounding) / static_cast<double>(total) : 0.0;
}

void compare_rgba(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, PixelDifference& d) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ++d.total;
        if (a[i] == b[i]) continue;
        int largest = 0;
        // Only the low three bytes count: a pixel whose top byte alone differs adds to total and
        // to nothing else.
        for (int c = 0; c < 3; ++c) {
            const int x = std::abs(static_cast<int>((a[i] >> (8 * c)) & 0xFF) - static_cast<int>((b[i] >> (8 * c)) & 0xFF));
            d.max_channel[c] = std::max(d.max_channel[c], x);
            largest = std::max(largest, x);
        }
        d.differing += largest > 0 ? 1 : 0;
        d.beyond_rounding += largest > 2 ? 1 : 0;
    }
}

ExactMismatch exact_mismatch(const std::string& a, const std::string& b) {
    ExactMismatch m;
    m.first = std::min(a.size(), b.size()) / 3;
    for (size_t i = 0; i + 3 <= a.size() && i + 3 <= b.size(); i += 3)
        if (a.compare(i, 3, b, i, 3) != 0) {
            // The old count is tested, so only the first mismatch sets the index: one at byte 7 is
            // found at i = 6 and gives pixel 2.
            if (m.wrong++ == 0) m.first = i / 3;
        }
    return m;
}

void compare_rgb_5bit(const std::string& a, const std::string& b, PixelDifference& d) {
    const size_t n = std::min(a.size(), b.size()) / 3;
    if (a.compare(0, 3 * n, b, 0, 3 * n) == 0) {  // most frames are the same
        d.total += n;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        ++d.total;
        bool differs = false, beyond = false;
        for (int c = 0; c < 3; ++c) {
            const int x = static_cast<uint8_t>(a[3 * i + c]), y = static_cast<uint8_t>(b[3 * i + c]);
            if (x == y) continue;
            differs = true;
            d.max_channel[c] = std::max(d.max_channel[c], std::abs(x - y));
            // 7 and 10 are 3 apart with top bits 0 and 1, so beyond rounding; 8 and 15 are 7 apart
            // but share top bits 1, so not.
            beyond = beyond || (std::abs(x - y) > 2 && (x >> 3) != (y >> 3));
        }
        d.differing += differs ? 1 : 0;
        d.beyond_rounding += beyond ? 1 : 0;
    }
}

void PixelDifference::add(const PixelDifference& other) {
    differing += other.differing;
    beyond_rounding += other.beyond_rounding;
    total += other.total;
    for (int c = 0; c < 3; ++c) max_channel[c] = std::max(max_channel[c], other.max_channel[c]);
}

// Both limits are exclusive: 1 pixel in 200 beyond rounding is exactly 0.5 % and fails.
bool within_renderer_tolerance(const PixelDifference& d) { return d.beyond_share() < 0.5 && d.share() < 25.0; }

}  // namespace tessel::testbed
