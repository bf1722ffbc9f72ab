// Opt-in traces of the command-list bridge: submissions, executions,
// transactions, the TE ring consumer audit, per-list lines, pump timing and
// the livery reports. Each writer takes its output stream, the switch values
// and its counters, so the formats can be checked without the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "graphics/clt/clt_diag.h"

namespace tessel {

struct CltExecResult;

struct BridgeDiagSwitches {
    bool trace = false;
    bool full = false;
    bool xact = false;
    uint64_t xact_from = 0;
    bool ring_audit = false;
    uint64_t ring_from = 0;
    uint64_t ring_max = 128;
    bool frame_timing = false;
    bool draw_diag = false;
    uint64_t draw_diag_from = 0;
    bool livery_draw = false;
    bool livery_list = false;
    uint64_t livery_list_max = 64;

    static BridgeDiagSwitches from_env();
};
const BridgeDiagSwitches& bridge_diag_switches();

// Process-wide counters of the bridge traces (never reset).
struct BridgeDiagCounters {
    uint32_t submissions = 0;
    uint32_t malformed = 0;
    uint32_t rejected = 0;
    uint32_t xact_display = 0;
    uint32_t xact_clt = 0;
    uint32_t ring_seq = 0;
    uint32_t ring_lines = 0;
    bool ring_closed = false;
    uint32_t list_lines = 0;
    bool list_closed = false;
    uint32_t pump_lines = 0;
    uint64_t livery_scanned = 0;
    uint64_t livery_markers = 0;
    uint32_t livery_lines = 0;
    bool livery_closed = false;
    uint32_t config_submit = 0;
    bool config_submit_cap = false;
};
BridgeDiagCounters& bridge_diag_counters();

// Submission trace (words are host order).
void bridge_trace_submission(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t io,
                             uint32_t command, uint32_t list_address, uint32_t byte_count, const uint32_t* words,
                             size_t word_count, size_t memory_ranges);

// Malformed and rejected lines after an execution.
void bridge_trace_execution(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t io,
                            uint32_t command, uint32_t list_address, const CltExecResult& r, const uint32_t* words,
                            size_t word_count);

void bridge_trace_xact_display(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c,
                               uint32_t host_frame, uint32_t guest_frame, uint32_t target);

struct XactCltFields {
    uint32_t host = 0;
    const char* phase = "all";
    unsigned long long seq = 0;
    uint32_t frame = 0, cmd = 0, dest = 0, z = 0, dest_w = 0, dest_wv = 0, dbsrc = 0, dbstride = 0, dbuser = 0;
    int clear_z = 0, clear_fb = 0;
    size_t words = 0;
    unsigned long long tri = 0;
    int ok = 1;
    uint32_t bound_e = 0, cur_e = 0;
};
void bridge_trace_xact_clt(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c,
                           const XactCltFields& f);

void bridge_ring_consumer(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t host_frame,
                          uint64_t exec, uint32_t address, size_t bytes, uint32_t checksum);

void bridge_clt_list(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint64_t frames_started,
                     const CltExecResult& r, const uint32_t* words, size_t word_count);

struct PumpTiming {
    uint32_t host = 0;
    size_t lists = 0;
    uint32_t words = 0;
    uint64_t execute_ns = 0, execute_max_ns = 0, render_ns = 0;
    unsigned long long mmdma_hits = 0, mmdma_misses = 0;
    uint64_t post_ns = 0, lock_ns = 0, pre_ns = 0;
    size_t skipped = 0;
    uint64_t total_ns = 0;
};
void bridge_pump_timing(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, const PumpTiming& t);

// Livery marker scan of an executed list: index of the marker word, or -1.
long long bridge_livery_marker(const uint32_t* words, size_t word_count);
struct LiveryListValues {
    int mmdma_src = 0, mmdma_count = 0, pip_src = 0, pip_dest = 0, pip_load = 0;
};
void bridge_livery_list(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t host_frame,
                        uint32_t io, uint32_t command, uint32_t list_address, const CltExecResult& r,
                        const uint32_t* words, size_t word_count, const LiveryListValues& values);
// The per-host-frame livery summary; clears the tally.
void bridge_livery_frame(std::FILE* out, uint32_t host_frame, CltLiveryTally& tally);

// The "[config-texture] stage=submit" line of the pre-scan.
void bridge_config_texture_submit(std::FILE* out, uint32_t source, uint64_t span, const uint8_t* memory,
                                  uint32_t memory_size, uint32_t count, uint32_t ld_width, uint32_t ld_cntl,
                                  uint32_t mode, uint32_t exptype);

// Length of the depth-census snapshot of a submission (0: none).
uint64_t bridge_depth_census_length(uint32_t cells, uint32_t depth_address, uint32_t stride_word);

}  // namespace tessel
