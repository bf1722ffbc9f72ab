// Host-side CPU time of one frame of graphics, by stage, for the list the
// fixture's draw mode builds with the game's own 2D code (the engine's
// set-up, a bitmap, a sprite, a string and the frame's marker, made by the
// translated routines over the shared test scene):
// submit (the bridge copies the list and the memory it reads), interpret
// (the pump decodes the list into draws), raster (the software renderer's
// draws and clears) and present (frame begin and present).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <vector>

#include "game/game.h"
#include "game/gstate/gstate.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/soft/soft_capture_backend.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/boot_services.h"
#include "tests/support/fixture_run.h"
#include "tests/support/game_graphics.h"
#include "tests/support/translated_bed.h"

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

// The frame's list as the game's routines build it, on a translated-code
// bed: the zones, the art loaded from the scene's files, one GState whose
// list takes the 2D part of a frame and whose destination is a 576 x 432
// bitmap.
class GameFrameList {
public:
    GameFrameList() {
        namespace gg = tessel::testbed::game_graphics;
        m2k_init(&kernel_);
        m2_guest_kernel_bind(&kernel_, bed_.ctx());
        tessel::testbed::TestGuest& g = bed_.guest();
        gg::plant_image([&g](uint32_t a, uint8_t b) { g.poke8(a, b); }, false);
        for (const auto& f : gg::data_files()) folders_.write_data(std::string(f.path).substr(5), f.bytes);
        bed_.fake(kGsReserve);  // the list is large enough for a frame
        bed_.fake(kMsMyAlloc, [](PPCContext* c) {
            c->r[4] = 0;
            tessel::game::call(c, kMemAlloc, 0x23a50u);
        });
        bed_.fake(kEntry, [this](PPCContext* c) { build(c); });
        if (bed_.run(kEntry).exited) ok_ = false;
    }
    ~GameFrameList() {
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel_);
    }
    bool ok() const { return ok_ && !words_.empty(); }
    const std::vector<uint32_t>& words() const { return words_; }
    uint32_t address() const { return kList; }
    tessel::testbed::TestGuest& guest() { return bed_.guest(); }

private:
    static constexpr uint32_t kMemInit = 0x125cb4u, kMemAlloc = 0x1260ecu, kMsMyAlloc = 0x123a40u,
                              kGsReserve = 0x11b4fcu, kModifyGraphicsItemVA = 0x173ddcu, kTwoDInit = 0x14d478u;
    static constexpr uint32_t kEntry = 0x100400u;  // the bench's own routine
    static constexpr uint32_t kGState = 0x7F0000u, kList = 0x800000u, kMarkerText = 0x7F8000u;

    void build(PPCContext* c) {
        namespace gg = tessel::testbed::game_graphics;
        using tessel::game::routine;
        routine(c, kMemInit, 0x400u, {6000000});
        routine(c, kTwoDInit, 0x404u, {});
        // The destination: a 576 x 432 bitmap with its buffer from the zone.
        const uint32_t dest = tessel::create_item_va(c, 0x408u, 0x201, {10, 576, 11, 432, 12, 1, 0});
        const uint32_t buffer = routine(c, kMemAlloc, 0x40cu, {576 * 432 * 2});
        routine(c, kModifyGraphicsItemVA, 0x410u, {dest, 17, buffer, 0});
        const gg::Art art = gg::load_art(c);
        if (!art.ok()) {
            std::fprintf(stderr, "[bench] art not loaded: %#x %#x %#x\n", art.bitmap_rc, art.sprite_rc, art.font_rc);
            ok_ = false;
            return;
        }
        tessel::testbed::FakeGState gs(bed_.guest(), kGState, kList, dest);
        gg::draw_2d(c, kGState, art, 1);
        gg::draw_marker(c, kGState, art, 1, 0, kMarkerText);
        words_ = gs.words();
    }

    tessel::testbed::TranslatedBed bed_;
    tessel::testbed::GameFolders folders_;
    M2Kernel kernel_{};
    bool ok_ = true;
    std::vector<uint32_t> words_;
};

void BM_FramePath(benchmark::State& state) {
    GameFrameList list;
    if (!list.ok()) {
        state.SkipWithError("the game's routines built no list");
        return;
    }
    tessel::testbed::TestGuest& guest = list.guest();
    const std::vector<uint32_t>& words = list.words();
    const uint32_t kList = list.address();
    std::vector<uint8_t> be(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
        for (int k = 0; k < 4; ++k) be[i * 4 + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));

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
    state.counters["list_words"] = static_cast<double>(words.size());
}
BENCHMARK(BM_FramePath)->Unit(benchmark::kMicrosecond);

#ifdef TESSEL_FIXTURE_BINARY
// The average of one phase of the performance report, in microseconds.
double phase_us(const std::string& report, const std::string& phase) {
    const size_t at = report.find("\"" + phase + "\"");
    const size_t avg = at == std::string::npos ? at : report.find("\"avg_ns\":", at);
    return avg == std::string::npos ? -1 : std::strtod(report.c_str() + avg + 9, nullptr) / 1e3;
}

// One whole-run counter of the performance report (-1 when absent).
double report_counter(const std::string& report, const std::string& counter) {
    const std::string key = "\"" + counter + "\":";
    const size_t at = report.find(key);
    return at == std::string::npos ? -1 : std::strtod(report.c_str() + at + key.size(), nullptr);
}

// The shooter through the whole host: the fixture program boots blastfield
// headless on its synthetic image and data set for 60 frames, and the
// performance report gives the host time per guest frame by phase and the
// guest memory the bridge copied per list.
void BM_ShooterRun(benchmark::State& state) {
    for (auto _ : state) {
        tessel::testbed::TempDir dir;
        const tessel::testbed::FixtureRun r = tessel::testbed::run_fixture_binary(
            TESSEL_FIXTURE_BINARY, dir.path(), "TESSEL_FIXTURE_SHOOTER=run M2_BOOT_APP=blastfield",
            "--headless --frames 60 --capture cap --perf-file perf.json");
        const std::string report = tessel::testbed::slurp(dir.path() / "perf.json");
        if (r.code != 0 || report.empty()) {
            state.SkipWithError("the shooter run failed");
            return;
        }
        state.counters["guest_us"] = phase_us(report, "guest_execution");
        state.counters["interpret_us"] = phase_us(report, "clt_interpretation");
        state.counters["snapshot_us"] = phase_us(report, "texture_snapshot_copy");
        const double lists = report_counter(report, "snapshot_objects_created");
        state.counters["copied_kb_per_list"] =
            lists > 0 ? report_counter(report, "texture_snapshot_bytes") / lists / 1024 : -1;
    }
}
BENCHMARK(BM_ShooterRun)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace
