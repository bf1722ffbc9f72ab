// Sets device-layer diagnostic switches for one scope: the variables are
// set and the switches read again, and on leaving the variables go and the
// switches (with their line counts) are read afresh. `reload` rereads them
// (the device switches unless another set is named).
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "devices/io/device_diag.h"
#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/selector_path.h"

namespace devices_test {

struct DiagEnv {
    explicit DiagEnv(std::initializer_list<std::pair<const char*, const char*>> vars,
                     void (*reload)() = tessel::devdiag::reload)
        : reload(reload) {
        for (const auto& [k, v] : vars) {
            names.push_back(k);
            setenv(k, v, 1);
        }
        reload();
    }
    ~DiagEnv() {
        for (const char* k : names) unsetenv(k);
        reload();
    }
    DiagEnv(const DiagEnv&) = delete;
    DiagEnv& operator=(const DiagEnv&) = delete;
    void (*reload)();
    std::vector<const char*> names;
};

// Installs provenance hooks of a test's own for one scope; on leaving, the
// armed and reading flags and the active guest go back to what they were and the
// diagnostics' own hooks return.
struct ProvenanceScope {
    explicit ProvenanceScope(const tessel::diag::ProvenanceHooks& hooks) { tessel::diag::install_provenance(hooks); }
    ~ProvenanceScope() {
        m2_provenance_active = armed;
        m2_provenance_reads_active = reading;
        m2_memory_diagnostics_refresh();
        g_gk_active_cpu = active;
        tessel::diagnostics::install_hooks();
    }
    ProvenanceScope(const ProvenanceScope&) = delete;
    ProvenanceScope& operator=(const ProvenanceScope&) = delete;
    uint8_t armed = m2_provenance_active;
    uint8_t reading = m2_provenance_reads_active;
    PPCContext* active = g_gk_active_cpu;
};

// Files the address of every guest read made inside during(), which arms
// read provenance around one call; the hooks are the test's own while it
// lives.
class GuestReads {
public:
    GuestReads() : scope_(hooks()) {}
    template <class Call>
    std::vector<uint32_t> during(Call&& call) {
        log().clear();
        m2_provenance_active = 1;
        m2_provenance_reads_active = 1;
        m2_memory_diagnostics_refresh();
        call();
        m2_provenance_reads_active = 0;
        m2_provenance_active = 0;
        m2_memory_diagnostics_refresh();
        return log();
    }

private:
    static std::vector<uint32_t>& log() {
        static std::vector<uint32_t> addresses;
        return addresses;
    }
    static tessel::diag::ProvenanceHooks hooks() {
        tessel::diag::ProvenanceHooks h;
        h.record_read = [](uint32_t ea, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t) { log().push_back(ea); };
        return h;
    }
    ProvenanceScope scope_;
};

// Host writes filed while provenance is armed, as (address, length): the
// hooks clear the log, host_write_at finds the first filed at an address.
struct HostWrite {
    uint32_t ea, length, pc;
};
inline std::vector<HostWrite> g_host_writes;
inline tessel::diag::ProvenanceHooks host_write_hooks() {
    g_host_writes.clear();
    tessel::diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t, uint32_t) {
        g_host_writes.push_back({ea, length, pc});
    };
    return hooks;
}
inline const HostWrite* host_write_at(uint32_t ea) {
    for (const HostWrite& w : g_host_writes)
        if (w.ea == ea) return &w;
    return nullptr;
}

}  // namespace devices_test
