// Host-side CPU time of one frame of graphics, by stage, for the fixture
// game's scene: submit (the bridge copies the list and the memory it reads),
// interpret (the pump decodes the list into draws), raster (the software
// renderer's draws and clears) and present (frame begin and present).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/soft/soft_capture_backend.h"
#include "tests/fixture/fixture_scene.h"
#include "tests/support/guest_testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The software renderer with its draw and clear time measured.
class TimedSoftBackend : public tessel::SoftCaptureBackend {
public:
    TimedSoftBackend() : SoftCaptureBackend(640, 480, {}) {}
    double raster = 0;
    void clt_draw(const tessel::CltVertex* v, unsigned n, bool strip, bool textured, unsigned cel, float tw, float th,
                  bool blend, tessel::CltDiscard d, tessel::CltDepth z, tessel::CltTextureSampling s,
                  tessel::CltBlendState b, bool list) override {
        const auto t0 = Clock::now();
        SoftCaptureBackend::clt_draw(v, n, strip, textured, cel, tw, th, blend, d, z, s, b, list);
        raster += seconds(t0, Clock::now());
    }
    void clt_clear_z(unsigned depth) override {
        const auto t0 = Clock::now();
        SoftCaptureBackend::clt_clear_z(depth);
        raster += seconds(t0, Clock::now());
    }
    void clt_clear_color(unsigned r, unsigned g, unsigned b, unsigned a) override {
        const auto t0 = Clock::now();
        SoftCaptureBackend::clt_clear_color(r, g, b, a);
        raster += seconds(t0, Clock::now());
    }
};

void BM_FramePath(benchmark::State& state) {
    using namespace tessel::fixture;
    tessel::testbed::TestGuest guest;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) guest.poke16(kTexels + 8 * y + 2 * x, kQuadrantTexel[(y / 2) * 2 + x / 2]);
    const std::vector<uint32_t> words = build_draw_list();
    constexpr uint32_t kList = 0x644000u;
    std::vector<uint8_t> be(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) {
        guest.poke32(kList + 4 * static_cast<uint32_t>(i), words[i]);
        for (int k = 0; k < 4; ++k) be[i * 4 + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));
    }

    TimedSoftBackend backend;
    backend.init(nullptr);
    double submit = 0, pump = 0, present = 0;
    uint32_t frame = 0;
    {
        tessel::GuestCltBridge bridge(&backend);
        for (auto _ : state) {
            const auto t0 = Clock::now();
            backend.frame_begin(0.05f, 0.07f, 0.10f);
            const auto t1 = Clock::now();
            bridge.enqueue(0, 0xD0003, 0, kList, static_cast<uint32_t>(be.size()), be.data(), guest.mem(),
                           RECOMP_GUEST_MEM);
            const auto t2 = Clock::now();
            bridge.host_frame_begin(++frame, true);
            bridge.pump(0xFFFFFFFFu, "all");
            const auto t3 = Clock::now();
            bridge.host_frame_present(true);
            backend.frame_present();
            const auto t4 = Clock::now();
            present += seconds(t0, t1) + seconds(t3, t4);
            submit += seconds(t1, t2);
            pump += seconds(t2, t3);
        }
        bridge.detach();
        bridge.release_resources();
    }
    backend.shutdown();
    const double n = static_cast<double>(state.iterations());
    state.counters["submit_us"] = submit / n * 1e6;
    state.counters["interpret_us"] = (pump - backend.raster) / n * 1e6;
    state.counters["raster_us"] = backend.raster / n * 1e6;
    state.counters["present_us"] = present / n * 1e6;
    state.counters["host_us"] = (submit + pump + present) / n * 1e6;
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMicrosecond);

}  // namespace
