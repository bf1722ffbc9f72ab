// Vertices per second through the command-list interpreter, drawn into a
// backend that accepts batches and discards them.
//
// GameFrame is a list shaped like a busy frame of the racing game: the
// frame-buffer, window and depth setup a game list opens with, a shaded sky,
// track sections as long textured, shaded, perspective strips with a
// texture change between sections and strips continued by a second
// instruction, cars as fans and short strips over several textures, a few
// blended shadows and a head-up display of flat-coloured, textured sprites
// without depth. TexturedTriangles is the older synthetic list: every
// triangle a new three-vertex strip with no state change.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"

namespace {

using namespace tessel;
using namespace tessel::te;

class SinkBackend final : public BackendImpl<SinkBackend> {
public:
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return ++cels; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    bool clt_supports_triangle_batches() const override { return true; }
    void clt_draw(const CltVertex* v, unsigned count, bool, bool, unsigned, float, float, bool, CltDiscard, CltDepth,
                  CltTextureSampling, CltBlendState, bool) override {
        benchmark::DoNotOptimize(v);
        vertices += count;
        draws += 1;
    }
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "sink"; }
    uint64_t vertices = 0;
    uint64_t draws = 0;
    unsigned cels = 100;
};

struct Words {
    std::vector<uint32_t> w;
    uint64_t vertices = 0;  // vertices the list's instructions hand over
    void reg(uint32_t address, uint32_t value) {
        w.push_back(0x10000000u | address);
        w.push_back(value);
    }
    void regs(uint32_t address, std::initializer_list<uint32_t> values) {
        w.push_back(0x10000000u | ((static_cast<uint32_t>(values.size()) - 1) << 16) | address);
        w.insert(w.end(), values);
    }
    void header(uint32_t flags, int n) {
        w.push_back(0x20000000u | flags | static_cast<uint32_t>(n - 1));
        vertices += static_cast<uint64_t>(n);
    }
    void f(float x) { w.push_back(std::bit_cast<uint32_t>(x)); }
};

constexpr uint32_t kTextureBase = 0x1000;
constexpr uint32_t kTextureBytes = 0x4000;
constexpr int kTextures = 6;
constexpr uint32_t kZUser = 0x600;     // depth test and write
constexpr uint32_t kBlendUser = 0x660;  // depth, source read and blending on

// A perspective, shaded, textured vertex.
void stpt(Words& l, float x, float y, float w, float shade, float u, float v) {
    for (float c : {x, y, shade, shade, shade * 0.9f, 1.0f, w, u * w, v * w}) l.f(c);
}

Words build_game_frame() {
    Words l;
    // Frame setup as a game list opens: surface, clip, window, depth.
    l.reg(DBFBCLIP, (640u << 16) | 480u);
    l.regs(DBXWINCLIP, {639u, 479u});
    l.reg(DBDESTBASEADDR, 0x200000);
    l.reg(DBDESTXSTRIDE, 640);
    l.regs(DBZCNTL, {0x7, 0x280000});
    l.reg(DBZCLIP, (640u << 16) | 480u);
    l.regs(DBDITHERMATRIXA, {0xC0D12E3Fu, 0xE1D0302Fu});
    l.regs(DBMULTACNTL, {0x0, 0x00FFFFFF, 0x00FFFFFF, 0x2, 0x00FFFFFF, 0x00FFFFFF, 0x10});
    l.reg(DBCONSTCOLOR, 0x00FFFFFF);
    l.reg(DBUSERCONTROL, kZUser);

    // Sky: untextured, shaded, two strips across the screen.
    l.reg(TXTADDRCNTL, 0x400);
    for (int s = 0; s < 2; ++s) {
        l.header(kVtxNew | kVtxShaded, 24);
        for (int i = 0; i < 24; ++i) {
            const float x = static_cast<float>(i / 2) * 58.0f, y = static_cast<float>(s * 60 + (i & 1) * 60);
            for (float c : {x, y, 0.3f, 0.5f + 0.01f * static_cast<float>(i), 0.9f, 1.0f}) l.f(c);
        }
    }

    // Track: sections of a road strip over changing textures, two strips a
    // section; every third section's second strip continues the first.
    l.regs(TXTADDRCNTL, {0x2000 | 0x400, 0x0, 0x8200});
    l.reg(TXTUVMASK, 0x003F003F);
    for (int section = 0; section < 90; ++section) {
        l.reg(TXTLODBASE0, kTextureBase + kTextureBytes * static_cast<uint32_t>(section % 3));
        const float y0 = 470.0f - static_cast<float>(section % 30) * 8.0f;
        const float w0 = 1.0f / (1.0f + static_cast<float>(section % 30));
        for (int part = 0; part < 2; ++part) {
            const int n = 20;
            const bool continued = part == 1 && section % 3 == 0;
            l.header(kVtxShaded | kVtxTextured | kVtxPerspective | (continued ? 0 : kVtxNew), n);
            for (int i = 0; i < n; ++i) {
                const int k = part * n + i;
                const float depth = w0 / (1.0f + 0.02f * static_cast<float>(k / 2));
                const float x = 320.0f + ((k & 1) ? 1.0f : -1.0f) * 300.0f * depth;
                const float y = y0 - static_cast<float>(k / 2) * 0.4f;
                stpt(l, x, y, depth, 0.6f + 0.01f * static_cast<float>(k % 30), static_cast<float>(k & 1) * 63.0f,
                     static_cast<float>(k / 2) * 4.0f);
            }
        }
    }

    // Cars: eight cars of six parts, each part a fan and a short strip.
    l.reg(TXTUVMASK, 0x007F007F);
    for (int car = 0; car < 8; ++car) {
        const float cx = 80.0f + static_cast<float>(car) * 60.0f, cy = 300.0f + static_cast<float>(car % 3) * 20.0f;
        for (int part = 0; part < 6; ++part) {
            l.reg(TXTLODBASE0, kTextureBase + kTextureBytes * static_cast<uint32_t>(3 + part % 3));
            l.header(kVtxNew | kVtxFanOrder | kVtxShaded | kVtxTextured | kVtxPerspective, 8);
            stpt(l, cx, cy, 0.2f, 0.8f, 32.0f, 32.0f);
            for (int i = 0; i < 7; ++i) {
                const float a = static_cast<float>(i) * 0.9f;
                stpt(l, cx + 20.0f * std::cos(a), cy + 12.0f * std::sin(a), 0.2f, 0.7f, 32.0f + 30.0f * std::cos(a),
                     32.0f + 30.0f * std::sin(a));
            }
            l.header(kVtxNew | kVtxShaded | kVtxTextured | kVtxPerspective, 10);
            for (int i = 0; i < 10; ++i)
                stpt(l, cx - 20.0f + static_cast<float>(i / 2) * 10.0f, cy - 14.0f + static_cast<float>(i & 1) * 6.0f,
                     0.21f, 0.75f, static_cast<float>(i / 2) * 25.0f, static_cast<float>(i & 1) * 120.0f);
        }
    }

    // Shadows: blended, untextured, one quad under each car.
    l.reg(TXTADDRCNTL, 0x400);
    l.regs(DBUSERCONTROL, {kBlendUser});
    for (int car = 0; car < 8; ++car) {
        const float cx = 80.0f + static_cast<float>(car) * 60.0f, cy = 318.0f + static_cast<float>(car % 3) * 20.0f;
        l.header(kVtxNew | kVtxShaded | kVtxPerspective, 4);
        for (int i = 0; i < 4; ++i)
            for (float c : {cx - 22.0f + static_cast<float>(i / 2) * 44.0f, cy + static_cast<float>(i & 1) * 8.0f,
                            0.0f, 0.0f, 0.0f, 0.5f, 0.2f})
                l.f(c);
    }

    // Head-up display: flat-coloured, textured sprites without depth.
    l.regs(TXTADDRCNTL, {0x2000 | 0x400});
    l.reg(DBUSERCONTROL, 0);
    l.reg(TXTUVMASK, 0x001F001F);
    for (int sprite = 0; sprite < 40; ++sprite) {
        if (sprite % 8 == 0)
            l.reg(TXTLODBASE0, kTextureBase + kTextureBytes * static_cast<uint32_t>(sprite / 8 % kTextures));
        const float x = 20.0f + static_cast<float>(sprite % 20) * 30.0f, y = 20.0f + static_cast<float>(sprite / 20) * 30.0f;
        l.header(kVtxNew | kVtxTextured, 4);
        for (int i = 0; i < 4; ++i)
            for (float c : {x + static_cast<float>(i / 2) * 24.0f, y + static_cast<float>(i & 1) * 24.0f,
                            static_cast<float>(i / 2) * 31.0f, static_cast<float>(i & 1) * 31.0f})
                l.f(c);
    }
    return l;
}

Words build_triangles(int triangles) {
    Words l;
    l.reg(TXTLODBASE0, kTextureBase);
    l.reg(TXTADDRCNTL, 0x2000 | 0x400);
    l.reg(TXTTABCNTL, 0x8200);
    l.reg(TXTUVMASK, 0x00FF00FF);
    l.reg(DBUSERCONTROL, 0x600);
    for (int t = 0; t < triangles; ++t) {
        // New strip of three shaded, perspective, textured vertices (9 words each).
        l.header(kVtxNew | kVtxShaded | kVtxTextured | kVtxPerspective, 3);
        for (int i = 0; i < 3; ++i) {
            const float x = static_cast<float>((t * 7 + i * 13) % 600), y = static_cast<float>((t * 3 + i * 11) % 440);
            for (float v : {x, y, 0.5f, 0.6f, 0.7f, 1.0f, 0.5f, x * 0.1f, y * 0.1f}) l.f(v);
        }
    }
    return l;
}

// Textures resident in texture memory, each with its SSB plane.
void load_textures(GuestCltInterpreter& in) {
    auto& t = in.textures();
    for (int i = 0; i < kTextures; ++i) {
        CltTexture tex;
        tex.cel = 5 + static_cast<uint32_t>(i);
        tex.width = tex.height = 64;
        tex.tram_base = kTextureBase + kTextureBytes * static_cast<uint32_t>(i);
        tex.tram_size = kTextureBytes;
        tex.has_ssb_mask = true;
        tex.ssb_mask_width = tex.ssb_mask_height = 64;
        tex.ssb_mask_bytes.assign(64 * 64, 1);
        if (i == 0) t.current = tex;
        else t.listed.push_back(tex);
    }
    t.loaded = true;
    t.tram_base = kTextureBase;
    t.tram_bytes = kTextureBytes * kTextures;
}

// Two rates: vertices the list hands over (what the interpreter decodes and
// assembles) and triangle vertices handed to the backend (three per
// triangle; the same as the first for lists of separate triangles).
void run_list(benchmark::State& state, const Words& built) {
    const std::vector<uint32_t>& list = built.w;
    SinkBackend backend;
    GuestCltInterpreter in(&backend);
    load_textures(in);
    CltExecResult r;
    for (auto _ : state) {
        r = in.execute(list.data(), list.size(), nullptr, 0x100000);
        benchmark::DoNotOptimize(r.draws);
    }
    if (!r.ok || r.unsupported != 0 || r.stop_index != list.size()) {
        state.SkipWithError("the list did not run cleanly");
        return;
    }
    const double lists = static_cast<double>(state.iterations());
    state.counters["list_vertices_per_second"] =
        benchmark::Counter(static_cast<double>(built.vertices) * lists, benchmark::Counter::kIsRate);
    state.counters["vertices_per_second"] =
        benchmark::Counter(static_cast<double>(backend.vertices), benchmark::Counter::kIsRate);
    state.counters["vertices_per_list"] = static_cast<double>(backend.vertices) / lists;
    state.counters["batches_per_list"] = static_cast<double>(backend.draws) / lists;
}

void BM_ExecuteGameFrame(benchmark::State& state) { run_list(state, build_game_frame()); }
BENCHMARK(BM_ExecuteGameFrame)->Unit(benchmark::kMicrosecond);

void BM_ExecuteTexturedTriangles(benchmark::State& state) { run_list(state, build_triangles(10000)); }
BENCHMARK(BM_ExecuteTexturedTriangles)->Unit(benchmark::kMillisecond);

}  // namespace
