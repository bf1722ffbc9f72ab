// The guest writes provenance files while a piece of code runs: a write
// hook keeps those whose address a filter accepts, armed only around the
// code. Installing the hooks replaces the process's set, so tests use it in
// a process of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/diagnostic_hooks.h"

namespace tessel::testbed {

struct FiledWrite {
    uint32_t ea, value;
    bool operator==(const FiledWrite&) const = default;
};

inline std::vector<FiledWrite>& filed_write_log() {
    static std::vector<FiledWrite> writes;
    return writes;
}
using FiledWriteFilter = bool (*)(uint32_t ea);
inline FiledWriteFilter& filed_write_filter() {
    static FiledWriteFilter keep = nullptr;
    return keep;
}

// The writes `run` makes to addresses `keep` accepts, in order.
template <class Run>
std::vector<FiledWrite> filed_writes(FiledWriteFilter keep, Run&& run) {
    filed_write_log().clear();
    filed_write_filter() = keep;
    tessel::diag::ProvenanceHooks hooks;
    hooks.record_write = [](uint32_t ea, uint32_t v, uint8_t, uint32_t, uint32_t, uint32_t) {
        if (filed_write_filter()(ea)) filed_write_log().push_back({ea, v});
    };
    tessel::diag::install_provenance(hooks);
    m2_provenance_active = 1;
    m2_memory_diagnostics_refresh();
    run();
    m2_provenance_active = 0;
    m2_memory_diagnostics_refresh();
    return filed_write_log();
}

}  // namespace tessel::testbed
