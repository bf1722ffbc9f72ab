// Lit triangles per second through the translated 3D draw library: one
// textured pod of 10,000 strip triangles (10,002 vertices) with four
// directional lights, drawn by M_Draw on one core: the pod loop, the
// material set-up, the pair passes through the light chain, and the
// light return's walk into vertex instructions (flushed list by list).
#include <benchmark/benchmark.h>

#include <vector>

#include "support/draw_constants.h"
#include "support/pod_builder.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kDraw = 0x150e34, kSetupDynLitTex = 0x100194, kLoadTexture = 0x15fd04, kLightDir = 0x15180c;
constexpr uint32_t kSend = 0x16f000, kGs = 0x5f0000, kList = 0x600000, kListWords = 16384;
constexpr uint32_t kTriangles = 10000;

void BM_LitTexturedPod(benchmark::State& state) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    draw_constants::plant(g);
    g.poke32(kGs, kSend);
    g.poke32(kGs + 4, kList + 4 * kListWords);
    g.poke32(kGs + 8, kList);
    bed.fake(kSend, [&g](PPCContext* c) {
        g.poke32(c->r[3] + 8, kList);
        c->r[3] = 0;
    });
    pods::PodBuilder b(g, 0x1000000, 0x4000000);
    pods::ContextSpec spec;
    spec.gstate = kGs;
    spec.vertex_buffer = 0x5000000;
    spec.capacity = kTriangles + 2;
    const uint32_t mc = b.context(spec);
    const uint32_t n = kTriangles + 2;
    const uint32_t va = b.alloc(24 * n);
    for (uint32_t i = 0; i < n; ++i) {
        const float v[6] = {float(i / 2 % 300), float(i % 2 * 4 + i / 600 * 8), 10, 0, 1, 0};
        for (uint32_t k = 0; k < 6; ++k) g.poke_f32(va + 24 * i + 4 * k, v[k]);
    }
    const uint32_t geo = b.geometry({0, 0, 5}, {1, 1, 1});
    g.poke32(geo + 24, va);
    g.poke16(geo + 32, static_cast<uint16_t>(n & 0xfffe));
    // One strip over every vertex (indices wrap at 2,048), both faces drawn.
    std::vector<uint16_t> stream = {0x0800, 0x0000};
    for (uint32_t i = 1; i < n; ++i) stream.push_back(static_cast<uint16_t>(i & 0x7ff));
    stream.push_back(0x3800);
    stream.push_back(0xffff);
    const uint32_t rs = b.alloc(2 * static_cast<uint32_t>(stream.size()));
    for (size_t i = 0; i < stream.size(); ++i) g.poke16(rs + 2 * static_cast<uint32_t>(i), stream[i]);
    g.poke32(geo + 36, rs);
    std::vector<float> uv(2 * n, 0.5f);
    g.poke32(geo + 40, b.floats(uv));
    const uint32_t table = b.alloc(16);
    const uint32_t block = b.alloc(8);
    g.poke32(table, block);
    g.poke16(table + 4, 2);
    g.poke_f32(table + 8, 1.0f);
    g.poke_f32(table + 12, 1.0f);
    const uint32_t dir = b.floats({0.3f, -0.8f, 0.5f, 1, 1, 1});
    pods::PodSpec s;
    s.flags = 0x2000 | 0x8;
    s.setup = kSetupDynLitTex;
    s.texture = b.texture(kLoadTexture, {1}, {2}, {0, 0, 0, 0}, table).record;
    s.geometry = geo;
    s.matrix = b.matrix(pods::Matrix::identity());
    s.lights = b.light_list(std::vector<std::pair<uint32_t, uint32_t>>(4, {kLightDir, dir}));
    s.callback = b.callback(0);
    s.material = b.material({0.1f, 0.1f, 0.1f, 0.5f, 1, 1, 1, 0.5f, 1, 1, 1});
    const uint32_t pod = b.pod(s);
    bed.sync();
    uint64_t triangles = 0;
    for (auto _ : state) {
        g.poke32(kGs + 8, kList);
        bed.ctx()->r[3] = pod;
        bed.ctx()->r[4] = mc;
        bed.run(kDraw);
        triangles += bed.ctx()->r[3];
    }
    state.counters["triangles_per_second"] =
        benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LitTexturedPod)->Unit(benchmark::kMillisecond);

}  // namespace
