// Software capture renderer throughput: a synthetic 640x480 frame of 10,000
// textured, depth-tested triangles with an overdraw of about 3. "shaded/s"
// counts the pixels that pass the depth test and are written; "covered/s"
// the triangles' area.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "graphics/soft/soft_capture_backend.h"

namespace {

struct Scene {
    std::vector<tessel::CltVertex> verts;
    double covered_pixels = 0;  // sum of triangle areas
};

Scene make_scene() {
    Scene s;
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> px(0, 640), py(0, 480), ow(0.05f, 0.9f), col(0.3f, 1.0f);
    // Right triangles with legs of 13.6 pixels: area 92.5, so 10,000 of
    // them cover 3 x 640 x 480 pixels.
    const float leg = 13.6f;
    for (int i = 0; i < 10000; ++i) {
        const float x = px(rng) * (640 - leg) / 640, y = py(rng) * (480 - leg) / 480, w = ow(rng);
        const float r = col(rng), g = col(rng), b = col(rng);
        auto v = [&](float vx, float vy, float u, float t) {
            tessel::CltVertex c;
            c.x = vx;
            c.y = vy;
            c.u = u;
            c.v = t;
            c.r = r;
            c.g = g;
            c.b = b;
            c.a = 1;
            c.w = w;
            return c;
        };
        s.verts.push_back(v(x, y, 0, 0));
        s.verts.push_back(v(x + leg, y, 0.25f, 0));
        s.verts.push_back(v(x, y + leg, 0, 0.25f));
        s.covered_pixels += leg * leg / 2;
    }
    return s;
}

void BM_SoftRasterFrame(benchmark::State& state) {
    const Scene scene = make_scene();
    tessel::SoftCaptureBackend be(640, 480, {}, {5});
    std::vector<uint32_t> tex(64 * 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) tex[y * 64 + x] = 0xFF000000u | ((x * 4) << 8) | (y * 4) | ((x ^ y) << 18);
    const unsigned cel = be.cel_upload_rgba_ex(64, 64, tex.data(), true, true);
    tessel::CltDepth depth{};
    depth.z_test = 1;
    depth.z_write = 1;
    depth.z_control = 0x07;  // nearer or equal passes and writes
    depth.z_window_x1 = 640;
    depth.z_window_y1 = 480;
    tessel::CltTextureSampling sampling{};
    sampling.address_mode = 4;
    sampling.width_covers_u_size = sampling.height_covers_v_size = 1;
    const bool bilinear = (state.range(0) & 1) != 0;
    const bool textured = (state.range(0) & 2) == 0;
    depth.z_test = (state.range(0) & 4) == 0;
    be.set_fast_path((state.range(0) & 8) == 0);
    if (state.range(0) & 32) be.set_lanes(8);
    sampling.filter0 = sampling.filter2 = bilinear ? 1 : 0;
    // As a game list leaves it: the frame-buffer clip register sets a
    // full-frame scissor, and the destination blender dithers.
    const bool game_state = (state.range(0) & 16) != 0;
    tessel::CltBlendState blend_state{};
    if (game_state) {
        be.scissor(0, 0, 640, 480);
        blend_state.dither_enabled = 1;
        blend_state.dither_a = 0x0C48E6A2u;
        blend_state.dither_b = 0x3F7B51D9u;
    }
    uint64_t shaded = 0;
    for (auto _ : state) {
        be.frame_begin(0, 0, 0);
        const uint64_t before = be.shaded_pixels();
        be.clt_draw(scene.verts.data(), static_cast<unsigned>(scene.verts.size()), false, textured, cel, 640, 480, false,
                    {}, depth, sampling, blend_state, true);
        shaded += be.shaded_pixels() - before;
        benchmark::DoNotOptimize(be.active_plane().data());
    }
    state.counters["shaded/s"] = benchmark::Counter(static_cast<double>(shaded), benchmark::Counter::kIsRate);
    state.counters["covered/s"] =
        benchmark::Counter(scene.covered_pixels * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Argument bits: 1 bilinear filtering, 2 untextured, 4 depth test off, 8 the
// general pixel pipeline instead of the specialised loop, 16 the scissor and
// dithering of a game list, 32 eight lanes at most (the widest the processor
// has otherwise).
BENCHMARK(BM_SoftRasterFrame)
    ->Arg(16)
    ->Arg(18)
    ->Arg(48)
    ->Arg(24)
    ->Arg(17)
    ->Arg(0)
    ->Arg(8)
    ->Arg(1)
    ->Arg(9)
    ->Arg(2)
    ->Arg(10)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond);
