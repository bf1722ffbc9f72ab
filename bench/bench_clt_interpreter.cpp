// Vertices per second through the interpreter on a synthetic list of 10,000
// textured triangles, drawn into a backend that accepts batches and discards
// them.
#include <benchmark/benchmark.h>

#include <bit>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"

namespace {

using namespace tessel;

class SinkBackend final : public BackendImpl<SinkBackend> {
public:
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return 1; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    bool clt_supports_triangle_batches() const override { return true; }
    void clt_draw(const CltVertex* v, unsigned count, bool, bool, unsigned, float, float, bool, CltDiscard, CltDepth,
                  CltTextureSampling, CltBlendState, bool) override {
        benchmark::DoNotOptimize(v);
        vertices += count;
    }
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "sink"; }
    uint64_t vertices = 0;
};

std::vector<uint32_t> build_list(int triangles) {
    std::vector<uint32_t> w;
    auto reg = [&](uint32_t a, uint32_t v) {
        w.push_back(0x10000000u | a);
        w.push_back(v);
    };
    reg(te::TXTLODBASE0, 0x1000);
    reg(te::TXTADDRCNTL, 0x2000 | 0x400);
    reg(te::TXTTABCNTL, 0x8200);
    reg(te::TXTUVMASK, 0x00FF00FF);
    reg(te::DBUSERCONTROL, 0x600);
    auto f = [](float x) { return std::bit_cast<uint32_t>(x); };
    for (int t = 0; t < triangles; ++t) {
        // New strip of three shaded, perspective, textured vertices (9 words each).
        w.push_back(0x20000000u | te::kVtxNew | te::kVtxShaded | te::kVtxTextured | te::kVtxPerspective | 2);
        for (int i = 0; i < 3; ++i) {
            const float x = static_cast<float>((t * 7 + i * 13) % 600), y = static_cast<float>((t * 3 + i * 11) % 440);
            for (float v : {x, y, 0.5f, 0.6f, 0.7f, 1.0f, 0.5f, x * 0.1f, y * 0.1f}) w.push_back(f(v));
        }
    }
    return w;
}

void BM_ExecuteTexturedTriangles(benchmark::State& state) {
    SinkBackend backend;
    GuestCltInterpreter in(&backend);
    auto& t = in.textures();
    t.current.cel = 5;
    t.current.width = 256;
    t.current.height = 256;
    t.current.tram_base = 0x1000;
    t.current.tram_size = 0x20000;
    t.loaded = true;
    const std::vector<uint32_t> list = build_list(10000);
    for (auto _ : state) {
        const CltExecResult r = in.execute(list.data(), list.size(), nullptr, 0x100000);
        benchmark::DoNotOptimize(r.draws);
    }
    state.counters["vertices_per_second"] =
        benchmark::Counter(static_cast<double>(backend.vertices), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecuteTexturedTriangles)->Unit(benchmark::kMillisecond);

}  // namespace
