// The trace's vocabulary: the sixteen event kinds, their names, the kind
// filter and its parser.
#include <cstdio>
#include <string>

#include "diagnostics/trace.h"

namespace tessel::trace {
namespace {

// Translates between event kinds and their names, and decides which kinds a configuration lets
// through. A text filter becomes a list of kinds in parse_filter, is_kind_enabled judges one kind
// against that list, and kind_mask_of packs the sixteen answers into bits. The names stand in the
// order of the EventKind values, because the value is the index in both directions of the lookup.
constexpr const char* kNames[kEventKinds] = {
    "input",          "guest_enter",     "guest_exit",       "state_transition",
    "selector_call",  "selector_return", "asset_load",       "graphics_request",
    "audio_request",  "memory_fault",    "indirect_target",  "unknown_behavior",
    "frame_complete", "tracepoint",      "provenance",       "shutdown",
};

bool trimmed_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const char* event_kind_name(EventKind kind) {
    const auto k = static_cast<uint32_t>(kind);
    return k < kEventKinds ? kNames[k] : "unknown_behavior";
}

bool event_kind_from_name(std::string_view name, EventKind* out) {
    for (uint32_t k = 0; k < kEventKinds; ++k) {
        if (name == kNames[k]) {
            if (out) *out = static_cast<EventKind>(k);
            return true;
        }
    }
    return false;
}

bool is_kind_enabled(EventKind kind, const TraceConfig& config) {
    // Tested before the list, so the switch wins even when the list names guest_enter or
    // guest_exit.
    if (!config.include_enter_exit && (kind == EventKind::guest_enter || kind == EventKind::guest_exit)) return false;
    if (config.kinds.empty()) return true;
    for (EventKind k : config.kinds)
        if (k == kind) return true;
    return false;
}

uint32_t kind_mask_of(const TraceConfig& config) {
    uint32_t mask = 0;
    // A list of input and frame_complete sets bits 0 and 12, which is 0x1001.
    for (uint32_t k = 0; k < kEventKinds; ++k)
        if (is_kind_enabled(static_cast<EventKind>(k), config)) mask |= 1u << k;
    return mask;
}

void parse_filter(std::string_view list, std::vector<EventKind>& kinds) {
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. A list with no known name adds
    // nothing, and kinds left empty means every kind is enabled.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view piece = list.substr(start, comma - start);
        while (!piece.empty() && trimmed_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && trimmed_space(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) {
            EventKind k{};
            if (event_kind_from_name(piece, &k)) {
                kinds.push_back(k);
            } else {
                std::fprintf(stderr, "[trace] unknown filter kind %s\n", std::string(piece).c_str());
            }
        }
        start = comma + 1;
    }
}

}  // namespace tessel::trace

// A null path becomes an empty one, which means no file; every other setting keeps its default.
extern "C" void m2_trace_init_file(const char* path) {
    tessel::trace::TraceConfig config;
    config.output_path = path ? path : "";
    tessel::trace::trace_init(config);
}
