// Diagnostic switches of the software capture renderer (all off by default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessel::soft_capture {

// Frame ranges of M2_CAPTURE_SOURCE_DIAG, parsed once.
const std::vector<std::pair<uint32_t, uint32_t>>& source_diag_ranges();
std::vector<std::pair<uint32_t, uint32_t>> parse_source_diag(const char* value);
bool source_diag_hits(uint32_t frame);

// Draw-order census: on while M2_DRAW_ORDER_FRAME is set and non-empty.
bool order_census_enabled();

// Most frequent word (ties: smallest), its share and the number of distinct words.
struct PlaneSig {
    uint32_t top = 0;
    double frac = 0.0;
    size_t colors = 0;
};
PlaneSig plane_sig(const uint32_t* words, size_t n);

// Writes a PPM of an uploaded cel whose size is listed in M2_CEL_DUMP_SIZE.
void cel_dump_if_matched(int w, int h, const uint32_t* pixels, uint32_t id);
std::vector<std::pair<int, int>> parse_cel_dump_sizes(const char* value);

}  // namespace tessel::soft_capture
