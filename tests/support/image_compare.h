// How far one renderer's picture is from another's, pixel by pixel: the
// comparison and the tolerance the OpenGL renderers are held to against
// the software renderer, the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::testbed {

struct PixelDifference {
    uint64_t differing = 0, beyond_rounding = 0, total = 0;
    int max_channel[3] = {0, 0, 0};  // the largest difference of red, green, blue
    // Percent of the pixels compared that differ at all / beyond rounding.
    double share() const;
    double beyond_share() const;
    // Adds another comparison's counts (and its largest differences).
    void add(const PixelDifference& other);
};

// Adds the pixels of two RGBA word images (red in the low byte) to d. A
// pixel differs beyond rounding where a channel differs by more than 2.
void compare_rgba(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, PixelDifference& d);

// The same for two RGB byte images (3 bytes a pixel) of frames drawn from
// 5-bit channels: a channel that differs only in how its 5-bit value was
// widened to 8 bits (the same top 5 bits) is rounding too.
void compare_rgb_5bit(const std::string& a, const std::string& b, PixelDifference& d);

// Where two RGB byte images of one size differ at all: the number of pixels
// and the first one's index (the image's pixel count when none differs).
struct ExactMismatch {
    size_t wrong = 0, first = 0;
};
ExactMismatch exact_mismatch(const std::string& a, const std::string& b);

// The renderers' tolerance: blending differs by rounding (1 or 2 levels)
// over whole primitives, so under a quarter of the pixels differ; larger
// differences are texel choices at texel edges, under 0.5 % of the pixels.
bool within_renderer_tolerance(const PixelDifference& d);

}  // namespace tessel::testbed
