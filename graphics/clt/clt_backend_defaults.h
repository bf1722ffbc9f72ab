// Whether a backend overrides one of ICelBlitterBackend's default operations.
// Callers skip an operation that a backend leaves at its base default.
#pragma once

#include "host/renderer_backend.h"

namespace tessel::clt_detail {

// A backend that overrides only the mandatory operations: its slots hold the
// base defaults to compare against.
struct DefaultBackendProbe final : ICelBlitterBackend {
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return 0; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "default-probe"; }
};

inline DefaultBackendProbe& default_probe() {
    static DefaultBackendProbe probe;
    return probe;
}

}  // namespace tessel::clt_detail

// Uses the compiler's bound-member-function extraction to find the function
// a virtual slot resolves to.
#define TESSEL_BACKEND_OVERRIDES(backend, member)                                                   \
    (__extension__({                                                                               \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wpmf-conversions\"")     \
        bool overrides_ = (backend) != nullptr &&                                                  \
            reinterpret_cast<void*>((backend)->*(&::tessel::ICelBlitterBackend::member)) !=        \
                reinterpret_cast<void*>(::tessel::clt_detail::default_probe().*                    \
                                        (&::tessel::ICelBlitterBackend::member));                  \
        _Pragma("GCC diagnostic pop") overrides_;                                                  \
    }))
