// Pumped DSPP frames per second through the audio folio for a typical load:
// 16 started instruments, a mixer, a host patch and two line outputs, with
// the output mixer stood in for by a sink that always wants 8,192 frames.
// Reported beside real time (44,100 frames per second).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_patch.h"
#include "audio/folio/audio_samples.h"
#include "devices/fs/filesystem_shim.h"
#include "kernel/os/gk_state.h"
#include "kernel/os/gk_tags.h"
#include "support/dspp_builder.h"
#include "support/guest_testbed.h"

using namespace tessel::testbed;

namespace {

constexpr double kRealTime = 44100.0;
uint32_t g_mixed = 0;

// Each call reports 8,192 frames more than the one before, whatever was pushed, so the pump finds
// new demand every time it asks. The count wraps at 32 bits.
uint32_t frame_count() { return g_mixed += 8192; }
void push(const int16_t*, uint32_t) {}

void put(const std::filesystem::path& dir, const std::string& name, const DsppProgram& p) {
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> bytes = DsppFile(p).bytes();
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes two small DSP programs to a temporary tree, points the file shim at it, builds the
// instrument graph in a test guest, then times the pump alone. Set-up and teardown lie outside the
// timed loop.
void BM_PumpFrames(benchmark::State& state) {
    namespace fs = std::filesystem;
    // The process id keeps runs that overlap in time from sharing, or deleting, each other's tree.
    const fs::path root = fs::temp_directory_path() / ("tessel_bench_pump_" + std::to_string(getpid()));
    const fs::path dsp = root / "System.m2" / "Audio" / "dsp";
    DsppProgram kernel;
    kernel.code = {dasm::kSleep};
    put(dsp, "nanokernel.dsp", kernel);
    DsppProgram voice;
    voice.resources = {{"Input", DSPP_KIND_INPUT, 1}, {"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}};
    // The comma joins both calls into one loop body, so each pass adds an operation and its
    // immediate operand: 24 words in all, 25 with the sleep that follows.
    for (int i = 0; i < 12; ++i) voice.code.push_back(dasm::arith(1, dasm::kOperand, dasm::kAcc, dasm::kAdd, 0)),
                                 voice.code.push_back(dasm::imm(3));
    voice.code.push_back(dasm::kSleep);
    put(dsp, "times_256.dsp", voice);
    tessel::FilesystemShim shim;
    shim.init(root);

    TestGuest g;
    M2Kernel k;
    m2k_init(&k);
    m2_guest_kernel_bind(&k, g.ctx());
    // Starts from the current host operations and replaces just two. The folio is handed a pointer
    // to this local, and null is set again below before it goes out of scope.
    tessel::audio::HostAudioOps ops = tessel::audio::host_audio();
    ops.frame_count = frame_count;
    ops.push_dspp_frames = push;
    tessel::audio::set_host_audio(&ops);

    uint32_t names = 0x12000;
    // Each string gets its own slot of 0x40 bytes, the first at 0x12000 and the next at 0x12040,
    // so a text longer than 63 characters would run into its neighbour.
    auto name = [&](const char* s) {
        g.poke_string(names, s);
        names += 0x40;
        return names - 0x40;
    };
    PPCContext* c = g.ctx();
    auto load = [&](const char* t) { return m2_guest_audio_load_instrument(c, name(t), 1, 100); };
    auto connect = [&](Item a, const char* out, uint32_t p, Item b, const char* in, uint32_t q) {
        return m2_guest_audio_connect_instrument_parts(c, a, name(out), p, b, name(in), q);
    };
    const Item mixer = gk_CreateItemVA(GK_CTYPE_INSTRUMENT, 16,
                                       m2_guest_audio_create_mixer_template(c, 0x08020000u, 0), 0, 0, 0, 0, 0);
    const uint32_t cmds = 0x40000;
    // Three records back to back, of 7, 7 and 8 words: 22 words, or 88 bytes of guest memory from
    // cmds on.
    const uint32_t words[] = {257, name("In"), 1, 0, 0, 0, 0, 257, name("Out"), 1, 1, 0, 0, 0,
                              260, 0, name("In"), 0, 0, name("Out"), 0, 0};
    for (uint32_t i = 0; i < std::size(words); ++i) g.poke32(cmds + 4 * i, words[i]);
    const Item patch = gk_CreateItemVA(GK_CTYPE_INSTRUMENT, 16,
                                       m2_guest_audiopatch_create_patch_template(c, cmds, 0), 0, 0, 0, 0, 0);
    const Item left = load("line_out.dsp"), right = load("line_out.dsp");
    std::vector<Item> voices;
    for (int i = 0; i < 16; ++i) voices.push_back(load("times_256.dsp"));
    for (const Item i : voices) m2_guest_audio_start_instrument(c, i, 0);
    m2_guest_audio_start_instrument(c, mixer, 0);
    m2_guest_audio_start_instrument(c, patch, 0);
    // Voices 0 to 7 feed mixer inputs 0 to 7, while voices 8 to 15 form a chain in which each
    // feeds the next. Mixer output 0 goes straight to one line output; output 1 passes through the
    // patch to the other.
    for (int i = 0; i < 8; ++i) connect(voices[i], "Output", 0, mixer, "Input", i);
    for (int i = 8; i < 15; ++i) connect(voices[i], "Output", 0, voices[i + 1], "Input", 0);
    connect(mixer, "Output", 0, left, "Input", 0);
    connect(mixer, "Output", 1, patch, "In", 0);
    connect(patch, "Out", 0, right, "Input", 1);
    const Item gain = gk_CreateItemVA(GK_CTYPE_KNOB, 12, name("Gain"), 17, mixer, 0, 0, 0);
    // The knob values are written straight into the item record, so the graph revision is raised
    // by hand afterwards.
    if (GuestItemRecord* r = gk_live_item(gain))
        for (uint32_t p = 0; p < 16; ++p) r->knob_values[p] = 0.1f;
    gk_mix_graph_rev.fetch_add(1);

    // After SkipWithError the timed loop does not run, but control still reaches the teardown
    // below.
    for (const Item i : voices)
        if (!gk_live_item(i) || !gk_live_item(i)->dspp_handle) state.SkipWithError("an instrument did not start");
    m2_guest_audio_pump_dspp_output();  // sets the mark
    uint64_t frames = 0;
    for (auto _ : state) frames += static_cast<uint64_t>(m2_guest_audio_pump_dspp_output());
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // kIsRate divides by the elapsed time: 4,410,000 frames in 2 seconds give 100 / 2, or 50 times
    // real time.
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(frames) / kRealTime, benchmark::Counter::kIsRate);

    // Undone in reverse: the kernel is unbound before it is destroyed, and the shim is shut down
    // before its files are removed. The error_code form keeps a failed removal from throwing.
    tessel::audio::set_host_audio(nullptr);
    m2_guest_kernel_unbind();
    m2k_destroy(&k);
    shim.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_PumpFrames)->Unit(benchmark::kMillisecond);

}  // namespace
