// The performance report: the accounting's figures with the facts of the run,
// written as a JSON document or the one-line M2_PERF summary.
#pragma once

#include <cstdint>
#include <string>

#include "base/perf.h"

namespace tessel::perf {

// The facts of the run that the report prints beside the figures.
struct RunSummary {
    std::string backend = "unknown";
    uint64_t host_frames = 0;
    uint64_t guest_frames = 0;
    uint64_t clt_submitted = 0;
    uint64_t clt_dropped = 0;
    uint64_t clt_queue_full_drops = 0;
    uint64_t clt_malformed = 0;
    uint64_t clt_unsupported = 0;
    uint64_t clt_draws = 0;
    uint64_t clt_peak_queue = 0;
    uint64_t clt_peak_bytes = 0;
    uint64_t clt_peak_pump = 0;
    bool headless = false;
    bool paced = false;
    bool fast_forward = false;
};

// Switches accounting off and writes the report (or the M2_PERF summary
// line). False when the report could not be opened or written.
bool finish(const RunSummary& summary);

}  // namespace tessel::perf
