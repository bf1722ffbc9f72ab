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

}  // namespace devices_test
