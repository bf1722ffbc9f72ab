// The performance report written at the end of a run: the JSON document
// "m2-runtime-perf-v1" at the report path, or one summary line on the error
// stream when accounting was switched on by M2_PERF alone.
#include <cstdio>
#include <filesystem>

#include "diagnostics/perf_report.h"
#include "base/platform.h"
#include "base/utf8_path.h"

namespace tessel::perf {
namespace {

using ull = unsigned long long;

// Spelled as JSON literals, printed without quotes by the callers.
const char* word(bool b) { return b ? "true" : "false"; }

// The JSON is written by hand, so commas are placed line by line and the last member of each
// object has none; a member added at the end must give its predecessor a comma. The backend name
// is inserted without escaping and therefore must not contain quotes, backslashes or control
// characters.
void write_document(std::FILE* f, const RunSummary& s, uint64_t elapsed) {
    std::fprintf(f, "{\n");
    std::fprintf(f, "  \"schema\": \"m2-runtime-perf-v1\",\n");
    std::fprintf(f, "  \"elapsed_ns\": %llu,\n", static_cast<ull>(elapsed));
    std::fprintf(f, "  \"run\": {\n");
    std::fprintf(f, "    \"backend\": \"%s\",\n", s.backend.c_str());
    std::fprintf(f, "    \"host_frames\": %llu,\n", static_cast<ull>(s.host_frames));
    std::fprintf(f, "    \"guest_frames\": %llu,\n", static_cast<ull>(s.guest_frames));
    std::fprintf(f, "    \"headless\": %s,\n", word(s.headless));
    std::fprintf(f, "    \"paced\": %s,\n", word(s.paced));
    std::fprintf(f, "    \"fast_forward\": %s\n", word(s.fast_forward));
    std::fprintf(f, "  },\n");
    // Rows are printed in this order under these keys. The loop takes its length from the array,
    // so a new row needs no other change.
    const std::pair<const char*, uint64_t> clt[] = {
        {"submitted", s.clt_submitted},   {"dropped", s.clt_dropped},
        {"queue_full_drops", s.clt_queue_full_drops}, {"malformed", s.clt_malformed},
        {"unsupported", s.clt_unsupported}, {"draws", s.clt_draws},
        {"peak_queue", s.clt_peak_queue}, {"peak_bytes", s.clt_peak_bytes},
        {"peak_pump", s.clt_peak_pump},
    };
    std::fprintf(f, "  \"clt\": {\n");
    for (size_t i = 0; i < std::size(clt); ++i)
        std::fprintf(f, "    \"%s\": %llu%s\n", clt[i].first, static_cast<ull>(clt[i].second),
                     i + 1 < std::size(clt) ? "," : "");
    std::fprintf(f, "  },\n");
    std::fprintf(f, "  \"phases\": {\n");
    // The cast relies on the phases being numbered from 0 without gaps up to kPhaseCount.
    for (uint32_t i = 0; i < kPhaseCount; ++i) {
        const Phase p = static_cast<Phase>(i);
        std::fprintf(f, "    \"%s\": {\n", phase_name(p));
        // Calls and total are read once and reused, so the printed average matches the two figures
        // printed beside it.
        const uint64_t calls = phase_calls(p);
        const uint64_t total = phase_total_ns(p);
        std::fprintf(f, "      \"calls\": %llu,\n", static_cast<ull>(calls));
        std::fprintf(f, "      \"total_ns\": %llu,\n", static_cast<ull>(total));
        std::fprintf(f, "      \"max_ns\": %llu,\n", static_cast<ull>(phase_max_ns(p)));
        // A phase that never ran reports 0 instead of dividing by zero. The average is rounded
        // down: 1,000 ns over 3 calls gives 333.
        std::fprintf(f, "      \"avg_ns\": %llu,\n", static_cast<ull>(calls ? total / calls : 0));
        std::fprintf(f, "      \"bytes\": %llu\n", static_cast<ull>(phase_bytes(p)));
        std::fprintf(f, "    }%s\n", i + 1 < kPhaseCount ? "," : "");
    }
    std::fprintf(f, "  },\n");
    std::fprintf(f, "  \"counters\": {\n");
    for (uint32_t i = 0; i < kCounterCount; ++i) {
        const Counter c = static_cast<Counter>(i);
        std::fprintf(f, "    \"%s\": %llu%s\n", counter_name(c), static_cast<ull>(counter_value(c)),
                     i + 1 < kCounterCount ? "," : "");
    }
    std::fprintf(f, "  }\n");
    std::fprintf(f, "}\n");
}

}  // namespace

// Returns false only when a requested report could not be opened or written; disabled accounting
// and the summary line both count as success.
bool finish(const RunSummary& summary) {
    if (!enabled()) return true;
    // Taken before any directory or file work, so the cost of writing the report is not part of
    // the elapsed time.
    const uint64_t elapsed = now_ns() - detail::started_ns();
    detail::switch_off();
    const std::string& path = output_path();
    if (path.empty()) {
        std::fprintf(stderr,
                     "[perf] elapsed_ns=%llu host_frames=%llu guest_frames=%llu clt_submitted=%llu clt_dropped=%llu\n",
                     static_cast<ull>(elapsed), static_cast<ull>(summary.host_frames),
                     static_cast<ull>(summary.guest_frames), static_cast<ull>(summary.clt_submitted),
                     static_cast<ull>(summary.clt_dropped));
        return true;
    }
    const std::filesystem::path p = platform::path_from_utf8(path);
    // A bare file name has no parent, and there is then no directory to create. The error code
    // overload keeps a failure from throwing; if the directory is really missing, the open below
    // fails and reports it.
    if (p.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
    }
    // Binary mode keeps line ends as plain newlines on Windows too.
    std::FILE* f = m2_fopen_utf8(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "[perf] failed to open %s\n", path.c_str());
        return false;
    }
    write_document(f, summary, elapsed);
    std::fflush(f);
    // The flush comes first so that a write failure still sitting in the buffer, such as a full
    // disk, shows in the error flag. The flag must be read before the close, after which the
    // stream may no longer be used.
    const bool ok = std::ferror(f) == 0;
    std::printf("[perf] report=%s elapsed_ns=%llu\n", path.c_str(), static_cast<ull>(elapsed));
    std::fclose(f);
    return ok;
}

}  // namespace tessel::perf
