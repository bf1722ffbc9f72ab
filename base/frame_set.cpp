/*
 * Turns a comma-separated frame list into ranges and tests frame numbers against them. parse
 * collects the ranges in a local vector and moves it into the set only after the last item has
 * passed, so a failed list leaves the earlier set in force. contains scans the ranges in list
 * order; overlapping or repeated items are kept as written.
 */
#include "base/frame_set.h"

#include <charconv>

namespace tessel {
namespace {

// A whole decimal number of 32 bits, nothing else.
bool read_number(std::string_view s, uint32_t& v) {
    // The empty test comes first because front() on an empty view is undefined.
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit, so the end test is what rejects "12x"; ec rejects
    // 4294967296.
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool FrameSet::parse(std::string_view list, std::string& error) {
    std::vector<Range> ranges;
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        std::string quoted(1, '\'');
        quoted.append(item).push_back('\'');
        Range r;
        std::string_view span = item;
        if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
            span = item.substr(0, slash);
            // A step of 0 must not get through, since contains divides by it.
            if (!read_number(item.substr(slash + 1), r.step) || r.step == 0) {
                error = "frame item " + quoted + ": the step after '/' must be a number from 1";
                return false;
            }
        }
        const size_t dash = span.find('-');
        if (!read_number(span.substr(0, dash), r.first)) {
            error = "frame item " + quoted + ": expected N, A-B, A-B/S or A-";
            return false;
        }
        if (dash == std::string_view::npos) {
            if (r.step != 1) {
                error = "frame item " + quoted + ": a step needs a range";
                return false;
            }
            // For "A-" neither branch runs, and last keeps its default of UINT32_MAX.
            r.last = r.first;
        } else if (dash + 1 < span.size()) {
            if (!read_number(span.substr(dash + 1), r.last)) {
                error = "frame item " + quoted + ": expected N, A-B, A-B/S or A-";
                return false;
            }
            if (r.last < r.first) {
                error = "frame item " + quoted + ": the range ends before it starts";
                return false;
            }
        }
        ranges.push_back(r);
        // A trailing comma, as in "5,", does not end the loop here: the next round reads an empty
        // item and fails.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    ranges_ = std::move(ranges);
    return true;
}

bool FrameSet::contains(uint32_t frame) const {
    if (ranges_.empty()) return true;
    // The test against first precedes the subtraction, which would otherwise wrap. "10-20/4" holds
    // 10, 14 and 18, but not 20, since 10 % 4 is 2.
    for (const Range& r : ranges_)
        if (frame >= r.first && frame <= r.last && (frame - r.first) % r.step == 0) return true;
    return false;
}

}  // namespace tessel
