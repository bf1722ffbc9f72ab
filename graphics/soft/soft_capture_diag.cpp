/*
 * Turns the environment switches of the capture diagnostics into parsed lists and yes/no answers,
 * and writes the cel dumps they ask for. The M2_* switches are read on first use into
 * function-local statics, so a change to the environment after that has no effect. The two parsers
 * take a plain string and keep no state, so they can be called with any literal value. plane_sig()
 * stands apart: it works on the words it is given and reads no switch.
 */
#include "graphics/soft/soft_capture_diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/env_switch.h"
#include "base/fnv_hash.h"
#include "base/ppm.h"

namespace tessel::soft_capture {

// "2-5,9" gives [2, 5] and [9, 9]. Numbers go through strtoul with base 0, so 0x10 is 16 and 010
// is 8, and text that is no number reads as 0. Null, empty and "0" give no range.
std::vector<std::pair<uint32_t, uint32_t>> parse_source_diag(const char* value) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (!value || !*value || std::strcmp(value, "0") == 0) return out;
    if (std::strcmp(value, "all") == 0) {
        out.emplace_back(0u, 0xFFFFFFFFu);
        return out;
    }
    std::string s(value);
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool last = comma == std::string::npos;
        // A trailing comma adds nothing; an empty item in the middle is [0, 0].
        if (!(last && item.empty() && start > 0)) {
            size_t dash = item.find('-');
            if (dash != std::string::npos) {
                uint32_t lo = static_cast<uint32_t>(std::strtoul(item.substr(0, dash).c_str(), nullptr, 0));
                uint32_t hi = static_cast<uint32_t>(std::strtoul(item.substr(dash + 1).c_str(), nullptr, 0));
                // A range whose end lies below its start is dropped: "7-" parses as 7 and 0 and
                // adds nothing, while "-5" parses as 0 and 5.
                if (hi >= lo) out.emplace_back(lo, hi);
            } else {
                uint32_t n = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0));
                out.emplace_back(n, n);
            }
        }
        if (last) break;
        start = comma + 1;
    }
    return out;
}

const std::vector<std::pair<uint32_t, uint32_t>>& source_diag_ranges() {
    static const std::vector<std::pair<uint32_t, uint32_t>> ranges =
        parse_source_diag(std::getenv("M2_CAPTURE_SOURCE_DIAG"));
    return ranges;
}

bool source_diag_hits(uint32_t frame) {
    const auto& r = source_diag_ranges();
    if (r.empty()) return false;
    for (const auto& [lo, hi] : r)
        if (lo <= frame && frame <= hi) return true;
    return false;
}

bool order_census_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("M2_DRAW_ORDER_FRAME");
        return v && *v;
    }();
    return enabled;
}

PlaneSig plane_sig(const uint32_t* words, size_t n) {
    PlaneSig sig;
    if (!words || n == 0) return sig;
    // The words 5, 5, 3, 3, 7 give top 3, frac 0.4 and colors 3.
    std::map<uint32_t, size_t> counts;
    for (size_t i = 0; i < n; ++i) ++counts[words[i]];
    size_t best = 0;
    for (const auto& [word, count] : counts) {
        if (count > best) {  // ascending order keeps the smallest word on ties
            best = count;
            sig.top = word;
        }
    }
    sig.frac = static_cast<double>(best) / static_cast<double>(n);
    sig.colors = counts.size();
    return sig;
}

std::vector<std::pair<int, int>> parse_cel_dump_sizes(const char* value) {
    std::vector<std::pair<int, int>> out;
    // A first character of 0 turns the dump off, whatever follows it.
    if (!value || !*value || value[0] == '0') return out;
    const char* p = value;
    while (p && *p) {
        int w = 0, h = 0;
        // An item that is not two positive numbers joined by x is passed over; the items after the
        // next comma still count.
        if (std::sscanf(p, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) out.emplace_back(w, h);
        const char* comma = std::strchr(p, ',');
        if (!comma || !comma[1]) break;
        p = comma + 1;
    }
    return out;
}

void cel_dump_if_matched(int w, int h, const uint32_t* pixels, uint32_t id) {
    static const std::vector<std::pair<int, int>> sizes = parse_cel_dump_sizes(std::getenv("M2_CEL_DUMP_SIZE"));
    if (sizes.empty() || !pixels || w < 1 || h < 1) return;
    bool listed = false;
    for (const auto& s : sizes) listed = listed || (s.first == w && s.second == h);
    if (!listed) return;

    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const uint64_t hash64 = fnv1a64(pixels, n * 4);
    uint32_t hash32 = kFnv32Basis;
    for (size_t i = 0; i < n; ++i) hash32 = fnv1a32_mix(hash32, pixels[i]);
    static std::set<uint32_t> dumped;
    // The key is noted before the file is opened, so a cel whose file could not be opened is not
    // tried again in this process.
    uint32_t key = (static_cast<uint32_t>(w) << 20) ^ static_cast<uint32_t>(h) ^ hash32;
    if (!dumped.insert(key).second) return;

    static const std::string folder = [] {
        const char* v = std::getenv("M2_CEL_DUMP_DIR");
        return std::string(v && *v ? v : "build/scratch/cel_dump");
    }();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    char name[128];
    std::snprintf(name, sizeof name, "%s/cel_%dx%d_%08x_%016llx.ppm", folder.c_str(), w, h, hash32,
                  static_cast<unsigned long long>(hash64));
    std::FILE* f = std::fopen(name, "wb");
    if (!f) return;
    (void)write_ppm_stream(f, pixels, w, h);
    std::fclose(f);
    std::fprintf(stderr, "[cel-dump] cel=%d %s (%dx%d)\n", static_cast<int>(id), name, w, h);
}

}  // namespace tessel::soft_capture
