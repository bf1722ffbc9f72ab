// The provenance report "m2-guest-events-v1": settings and watched ranges,
// every tracked word, the allocations and the recent-operation history. The
// state is copied under the tracker's lock and written after it is released,
// so guest stores never wait on the disk.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "diagnostics/guest_provenance.h"
#include "base/utf8_path.h"

namespace {

// Emits text as a quoted JSON string, with null written as an empty string. The walk uses unsigned
// bytes because a signed char above 0x7f would compare below 0x20 and be escaped as a control
// character; as it is, the bytes of a UTF-8 sequence pass through unchanged.
void json_write_string(std::FILE* f, const char* text) {
    std::fputc('"', f);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        switch (*p) {
            case '\\': std::fputs("\\\\", f); break;
            case '"': std::fputs("\\\"", f); break;
            case 8: std::fputs("\\b", f); break;
            case 9: std::fputs("\\t", f); break;
            case 10: std::fputs("\\n", f); break;
            case 12: std::fputs("\\f", f); break;
            case 13: std::fputs("\\r", f); break;
            default:
                if (*p < 0x20) std::fprintf(f, "\\u%04x", *p);
                else std::fputc(*p, f);
        }
    }
    std::fputc('"', f);
}

const char* word(bool b) { return b ? "true" : "false"; }

// Any code without a case here is reported as "read", so a new operation needs its own case to
// show up under its own name.
const char* op_name(uint8_t op) {
    switch (op) {
        case M2_PROV_OP_WRITE: return "write";
        case M2_PROV_OP_COPY: return "copy";
        case M2_PROV_OP_ALLOC: return "alloc";
        case M2_PROV_OP_FREE: return "free";
        default: return "read";
    }
}

// Writes the whole document from s alone, in a fixed order. Addresses go out as quoted hex strings
// because JSON has no hex numbers.
void write_document(std::FILE* f, const M2ProvenanceState& s) {
    std::fprintf(f, "{\n");
    std::fprintf(f, "  \"schema_version\": %u,\n", 1u);
    std::fprintf(f, "  \"event_format\": \"m2-guest-events-v1\",\n");
    std::fprintf(f, "  \"config\": {\n");
    std::fprintf(f, "    \"enabled\": %s,\n", word(s.enabled));
    std::fprintf(f, "    \"log_writes\": %s,\n", word(s.log_writes));
    std::fprintf(f, "    \"log_reads\": %s,\n", word(s.log_reads));
    std::fprintf(f, "    \"log_copies\": %s,\n", word(s.log_copies));
    std::fprintf(f, "    \"log_allocs\": %s,\n", word(s.log_allocs));
    std::fprintf(f, "    \"watched_ranges\": [\n");
    for (uint64_t i = 0; i < s.range_count; ++i) {
        const M2ProvenanceRange& r = s.ranges[i];
        std::fprintf(f, "      {\"start\": \"0x%08x\", \"end\": \"0x%08x\", \"label\": ", r.start, r.end);
        json_write_string(f, r.label);
        // JSON allows no comma after the last element, so each list compares i + 1 with its count:
        // of three ranges, the first two get one. An empty list never enters its loop and stays
        // valid.
        std::fprintf(f, "}%s\n", i + 1 < s.range_count ? "," : "");
    }
    std::fprintf(f, "    ]\n");
    std::fprintf(f, "  },\n");
    std::fprintf(f, "  \"entries\": [\n");
    for (uint64_t i = 0; i < s.entry_count; ++i) {
        const M2ProvenanceEntry& e = s.entries[i];
        std::fprintf(f, "    {\n");
        std::fprintf(f, "      \"ea\": \"0x%08x\",\n", e.ea);
        std::fprintf(f, "      \"value_hex\": \"0x%08x\",\n", e.value);
        std::fprintf(f, "      \"value_u32\": %u,\n", e.value);
        // The same 32 bits read as signed: 0xffffffff gives 4294967295 above and -1 here.
        std::fprintf(f, "      \"value_i32\": %d,\n", static_cast<int32_t>(e.value));
        // An exponent of all ones means infinity or NaN, which %f would print as words that JSON
        // does not accept. So 0x7f800000 becomes null, while 0x3f800000 prints as 1.000000.
        if ((e.value & 0x7f800000u) == 0x7f800000u) {
            std::fprintf(f, "      \"value_f32\": null,\n");
        } else {
            float v;
            // Copying the bytes reinterprets the word as a float without breaking the aliasing
            // rules. Very small values print as 0.000000; value_hex keeps the exact bits.
            std::memcpy(&v, &e.value, 4);
            std::fprintf(f, "      \"value_f32\": %f,\n", static_cast<double>(v));
        }
        std::fprintf(f, "      \"writer_pc\": \"0x%08x\",\n", e.writer_pc);
        std::fprintf(f, "      \"caller_lr\": \"0x%08x\",\n", e.caller_lr);
        std::fprintf(f, "      \"frame_seq\": %u,\n", e.frame_seq);
        std::fprintf(f, "      \"write_count\": %u,\n", e.write_count);
        std::fprintf(f, "      \"width\": %u,\n", unsigned{e.width});
        std::fprintf(f, "      \"size\": %u,\n", e.size);
        std::fprintf(f, "      \"src_ea\": \"0x%08x\",\n", e.src_ea);
        std::fprintf(f, "      \"copy_pc\": \"0x%08x\",\n", e.copy_pc);
        std::fprintf(f, "      \"src_writer_pc\": \"0x%08x\",\n", e.src_writer_pc);
        std::fprintf(f, "      \"src_caller_lr\": \"0x%08x\",\n", e.src_caller_lr);
        std::fprintf(f, "      \"src_frame_seq\": %u,\n", e.src_frame_seq);
        std::fprintf(f, "      \"alloc_tag\": ");
        json_write_string(f, e.alloc_tag);
        std::fprintf(f, "\n    }%s\n", i + 1 < s.entry_count ? "," : "");
    }
    std::fprintf(f, "  ],\n");
    std::fprintf(f, "  \"allocations\": [\n");
    for (uint64_t i = 0; i < s.allocation_count; ++i) {
        const M2ProvenanceAllocation& a = s.allocations[i];
        std::fprintf(f, "    {\n");
        std::fprintf(f, "      \"id\": %u,\n", a.id);
        std::fprintf(f, "      \"start_ea\": \"0x%08x\",\n", a.start);
        std::fprintf(f, "      \"end_ea\": \"0x%08x\",\n", a.end);
        std::fprintf(f, "      \"size\": %u,\n", a.size);
        std::fprintf(f, "      \"alloc_pc\": \"0x%08x\",\n", a.alloc_pc);
        std::fprintf(f, "      \"frame_seq\": %u,\n", a.frame_seq);
        std::fprintf(f, "      \"tag\": ");
        json_write_string(f, a.tag);
        std::fprintf(f, ",\n      \"active\": %s\n", word(a.active));
        std::fprintf(f, "    }%s\n", i + 1 < s.allocation_count ? "," : "");
    }
    std::fprintf(f, "  ],\n");
    std::fprintf(f, "  \"history\": [\n");
    const uint64_t n = s.history_count;
    // The history is a ring written oldest first. Until it is full, the oldest record is at index
    // 0; after that it is the one at history_head. With a ring of 4 and a head of 2, the order is
    // 2, 3, 0, 1. The count must not exceed M2_PROV_HISTORY, or records would repeat.
    const uint64_t first = n < M2_PROV_HISTORY ? 0 : s.history_head;
    for (uint64_t k = 0; k < n; ++k) {
        const M2ProvenanceHistory& h = s.history[(first + k) % M2_PROV_HISTORY];
        std::fprintf(f,
                     "    {\"ea\": \"0x%08x\", \"op\": \"%s\", \"value\": \"0x%08x\", \"pc\": \"0x%08x\", \"lr\": "
                     "\"0x%08x\", \"frame\": %u, \"width\": %u, \"src_ea\": \"0x%08x\"}%s\n",
                     h.ea, op_name(h.op), h.value, h.pc, h.lr, h.frame, unsigned{h.width}, h.src_ea,
                     k + 1 < n ? "," : "");
    }
    std::fprintf(f, "  ]\n");
    std::fprintf(f, "}\n");
}

}  // namespace

// Refuses a null or empty path, and opens the file before copying the state, so a bad path costs
// no snapshot. Opening with "w" replaces an earlier report.
extern "C" bool m2_provenance_dump_json(const char* path) {
    if (!path || !*path) return false;
    char copy[256];
    // A path that does not fit is refused whole: a cut one would name
    // another file.
    if (std::snprintf(copy, sizeof copy, "%s", path) >= static_cast<int>(sizeof copy)) {
        // snprintf returns the length the full path needs, so 255 bytes fit beside the terminator
        // and 256 are refused.
        std::fprintf(stderr, "[prov] JSON export path is longer than %zu bytes: %s\n", sizeof copy - 1, path);
        return false;
    }
    // A path without a slash, or whose only slash is the leading one, needs no directory made.
    if (char* slash = std::strrchr(copy, '/'); slash && slash != copy) {
        // Only the last directory is created: for "a/b/c.json", "a" must already exist. The result
        // of mkdir is ignored because the directory may be there already; if it is still missing,
        // the open below fails.
        const std::string dir(copy, static_cast<size_t>(slash - copy));
        ::mkdir(dir.c_str(), 0777);
    }
    std::FILE* f = m2_fopen_utf8(copy, "w");
    if (!f) {
        std::fprintf(stderr, "[prov] Failed to open %s for JSON export\n", copy);
        return false;
    }
    // The snapshot is held on the heap, so its size does not burden the caller's stack, and is
    // freed on return.
    auto state = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*state);
    write_document(f, *state);
    std::fclose(f);
    return true;
}
