// Guest-memory provenance: who last wrote each watched 32-bit word of guest
// memory (pc, link register, frame, write count, copy source), a ring of
// recent operations, the allocation table that names regions, and the
// out-of-bounds explanations. Armed by M2_PROVENANCE; while disarmed the
// guest memory routines pay one flag-byte test per access.
#pragma once

#include <cstdint>

#include "runtime/diagnostic_hooks.h"

struct M2ProvenanceRange {
    uint32_t start;
    uint32_t end;  // inclusive, never below start
    char label[32];
};

struct M2ProvenanceEntry {
    uint32_t ea;  // word address
    uint32_t value;
    uint32_t writer_pc;
    uint32_t caller_lr;
    uint32_t frame_seq;
    uint32_t write_count;
    uint32_t src_ea;  // copy source of the word's first copied byte, else 0
    uint32_t copy_pc;
    uint8_t width;
    uint32_t size;
    uint32_t src_writer_pc;
    uint32_t src_caller_lr;
    uint32_t src_frame_seq;
    char alloc_tag[32];
};

enum : uint8_t { M2_PROV_OP_WRITE = 0, M2_PROV_OP_COPY = 1, M2_PROV_OP_ALLOC = 2, M2_PROV_OP_FREE = 3, M2_PROV_OP_READ = 4 };

struct M2ProvenanceHistory {
    uint32_t ea;
    uint32_t value;
    uint32_t pc;
    uint32_t lr;
    uint32_t frame;
    uint8_t width;  // length capped at 255
    uint8_t op;
    uint32_t src_ea;
};

struct M2ProvenanceAllocation {
    uint32_t start;
    uint32_t end;  // inclusive
    uint32_t size;
    uint32_t alloc_pc;
    uint32_t frame_seq;
    uint32_t id;  // 1-based registration number
    char tag[32];
    bool active;
};

constexpr uint32_t M2_PROV_MAX_RANGES = 32;
constexpr uint32_t M2_PROV_MAX_ENTRIES = 2048;
constexpr uint32_t M2_PROV_HISTORY = 1024;
constexpr uint32_t M2_PROV_MAX_ALLOCATIONS = 512;

struct M2ProvenanceState {
    bool enabled;
    bool log_writes;
    bool log_reads;
    bool log_copies;
    bool log_allocs;
    bool log_oob;
    uint64_t range_count;  // 0: all of guest memory is watched
    M2ProvenanceRange ranges[M2_PROV_MAX_RANGES];
    uint64_t entry_count;
    M2ProvenanceEntry entries[M2_PROV_MAX_ENTRIES];
    uint64_t history_head;
    uint64_t history_count;
    M2ProvenanceHistory history[M2_PROV_HISTORY];
    uint64_t allocation_count;
    M2ProvenanceAllocation allocations[M2_PROV_MAX_ALLOCATIONS];
    char output_path[256];
};

enum : uint32_t {
    M2_GUEST_EVENT_WRITE = 1,
    M2_GUEST_EVENT_READ = 2,
    M2_GUEST_EVENT_COPY = 3,
    M2_GUEST_EVENT_ALLOC = 4,
    M2_GUEST_EVENT_FREE = 5,
    M2_GUEST_EVENT_OOB = 6,
    M2_GUEST_EVENT_TRACEPOINT = 7,
};

struct M2TracepointCapture;

// One guest-memory event, handed to the trace (m2_guest_event_c).
struct M2GuestEvent {
    uint32_t event_schema_version;
    uint32_t operation;  // M2_GUEST_EVENT_*
    uint32_t pc;
    uint32_t lr;
    uint32_t frame;  // 0: the trace looks the frame up
    uint32_t ea;
    uint32_t src_ea;
    uint32_t size;
    uint32_t value;
    uint32_t width;
    uint32_t tracepoint_id;
    const M2TracepointCapture* capture;
    char tag[64];
    char region[64];
};

extern "C" {
void m2_provenance_record_copy(uint32_t dst, uint32_t src, uint32_t length, uint32_t pc, uint32_t lr, uint32_t frame);
void m2_provenance_record_free(uint32_t start, uint32_t size, uint32_t pc, uint32_t frame);
bool m2_provenance_add_watched_range(uint32_t start, uint32_t end, const char* label);
bool m2_provenance_is_watched(uint32_t ea, uint8_t width);
const char* m2_provenance_classify_address(uint32_t ea, M2ProvenanceAllocation* out);
// Copies the entry of ea's word into out (taken under the lock); false when
// the word has none.
bool m2_provenance_find_entry(uint32_t ea, M2ProvenanceEntry* out);
void m2_provenance_reset(void);
// The report "m2-guest-events-v1" at path; false for no path or a failed open.
bool m2_provenance_dump_json(const char* path);
}

namespace tessel::provenance {
// A copy of the whole tracker state, taken under its lock.
void copy_state(M2ProvenanceState& out);
}  // namespace tessel::provenance
