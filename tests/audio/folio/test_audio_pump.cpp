// The DSPP frame pump and the mixer graph: amounts per call, chunks, setter
// back-off, line outputs at their rates, mixers, patches on the host, the
// frame output of DSP instruments and the voice partition.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "audio/folio/audio_mix_trace.h"
#include "audio/folio/audio_mixer_graph.h"
#include "audio/output/audio_shim.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::AudioDspTest;
using audiot::DsppProgram;
using audiot::DsppRes;
using audiot::f32_bits;
namespace dasm = audiot::dasm;

constexpr uint32_t kCmds = 0x40000;

class PumpTest : public AudioDspTest {
protected:
    void SetUp() override {
        AudioDspTest::SetUp();
        put_kernel();
        DsppProgram src;
        src.code = {dasm::kSleep};
        src.resources = {{"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}};
        put_program("noise.dsp", src);
        DsppProgram stereo = src;
        stereo.resources = {{"Output", DSPP_KIND_OUTPUT, 2, 2, 0, 0, 300}};
        put_program("sampler_16_f2.dsp", stereo);
        DsppProgram knobbed;
        knobbed.code = {dasm::kSleep};
        knobbed.resources = {{"Amplitude", DSPP_KIND_KNOB, 1}, {"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 77}};
        put_program("square.dsp", knobbed);
    }
    void TearDown() override {
        m2_guest_audio_set_async_dspp(0);
        AudioDspTest::TearDown();
    }
    Item started(Item inst) {
        EXPECT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), 0u);
        return inst;
    }
    Item source() { return started(dsp_instrument("noise.dsp")); }
    // A started sampler playing one voice of an eight-word sample.
    Item playing_sampler() {
        for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
        const Item sample = make_sample({{36, kData}, {35, 16}});
        const Item sampler = dsp_instrument("sampler_16_f1.dsp");
        poke_list(kList + 0x700, {{0, 0}});
        EXPECT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, sampler, 18, sample, 0, 0, 0)), nullptr);
        return started(sampler);
    }
    void expect_voice_follows_the_route(Item sampler, Item sample);
    // Stops every voice of a started sampler, which stays started.
    void stop_voices(Item sampler) {
        for (const GuestItemRecord& r : g_gk.items) {
            if (r.in_use && r.content_type == GK_CTYPE_ATTACHMENT && r.attach_instrument == sampler) {
                ASSERT_EQ(m2_guest_audio_stop_attachment(ctx(), tessel::audio::item_of(r), 0), 0u);
            }
        }
    }
    Item line_out(uint32_t divider = 1) {
        const Item t = make_template("line_out.dsp");
        poke_list(kList + 0x800, {{16, t}, {72, divider}, {0, 0}});
        return gk_CreateItem(GK_CTYPE_INSTRUMENT, kList + 0x800);
    }
    uint32_t connect(Item from, const std::string& out, uint32_t part, Item to, const std::string& in, uint32_t tp) {
        return m2_guest_audio_connect_instrument_parts(ctx(), from, guest_string(out), part, to, guest_string(in), tp);
    }
    Item knob(Item inst, const std::string& name) {
        return gk_CreateItemVA(GK_CTYPE_KNOB, 12, guest_string(name), 17, inst, 0, 0, 0);
    }
    void set_output(Item inst, int16_t v) {
        DsppSim* sim = sim_of(inst);
        dspp_sim_poke_data(sim, audiot::address_of(sim, "Output"), static_cast<uint16_t>(v));
    }
    // "integrator.dsp": a program that adds one to its Count word each run.
    void put_counter() {
        DsppProgram counter;
        counter.resources = {{"Count", DSPP_KIND_DATA, 1}};
        counter.code = {dasm::arith(1, dasm::kOperand, dasm::kAcc, dasm::kPassA, 0), 0x8000,         // ACC = Count
                        dasm::arith(2, dasm::kAcc, dasm::kOperand, dasm::kAdd, 0), dasm::imm(1), 0x8000,  // Count = ACC + 1
                        dasm::kSleep};
        counter.relocations = {{0, 0, 1, 0}, {0, 0, 4, 0}};
        put_program("integrator.dsp", counter);
    }
    // A source feeding a silent DSP instrument wired to the line output;
    // one frame pushed, through the middle. Returns the middle.
    Item feed_through_a_silent_middle() {
        put_program("times_256.dsp", block());
        const Item src = source();
        const Item mid = started(dsp_instrument("times_256.dsp"));
        const Item out = line_out();
        EXPECT_EQ(connect(src, "Output", 0, mid, "Input", 0), 0u);
        EXPECT_EQ(connect(mid, "Output", 0, out, "Input", 0), 0u);
        set_output(mid, 0);
        store.mixed = 1;
        m2_guest_audio_pump_dspp_output();
        store.mixed = 2;
        EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 1);
        EXPECT_EQ(store.pushed, (std::vector<int16_t>{0, 0})) << "the feed goes through the silent middle";
        return mid;
    }
    // A block with an input "Out" and an output of default 300.
    static DsppProgram block_with_input_out() {
        DsppProgram block;
        block.code = {0x0000, dasm::kSleep};
        block.resources = {{"Out", DSPP_KIND_INPUT, 1}, {"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 300}};
        block.relocations = {{0, 0, 0, 0}};
        return block;
    }
    // A chain of length started host pass-throughs made from the line output
    // back, so each frame computes it from there down: the first feeds part
    // of out's "Input", each later one the "In" of the one before. The last
    // of them, or 0 when a connection is refused.
    Item pass_through_chain(Item out, uint32_t part, uint32_t length) {
        const auto s = [&](const char* n) { return guest_string(n); };
        put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
        const Item patch = create_patch(kCmds);
        Item feeds = out;
        const char* feeds_port = "Input";
        for (uint32_t i = 0; i < length; ++i) {
            const Item pass = started(make_instrument(patch));
            if (connect(pass, "Out", 0, feeds, feeds_port, i == 0 ? part : 0) != 0) return 0;
            feeds = pass;
            feeds_port = "In";
        }
        return feeds;
    }
    // A started source on a kernel whose "gMixer" export sits at address;
    // the shared space, or null when the export is elsewhere.
    DsppSimSpace* kernel_with_gmixer_at(uint32_t address) {
        DsppProgram k;
        k.name = "nanokernel";
        k.code = {dasm::kSleep};
        k.resources = {{"gMixer", DSPP_KIND_FIXED, address, DSPP_RES_EXPORTED}};
        put_program("nanokernel.dsp", k);
        set_output(source(), 0);
        auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
        uint32_t acc = DSPP_NO_ADDRESS;
        if (!space || dspp_sim_space_export_address(space, "gMixer", &acc) != 0 || acc != address) return nullptr;
        return space;
    }
    // The DAC pair of the next simulated frame.
    std::pair<int, int> frame() {
        m2_guest_audio_tick_dspp_frames(1);
        return {tessel::audio::g_mix.gmixer[0], tessel::audio::g_mix.gmixer[1]};
    }
};

TEST_F(PumpTest, AmountsPerCall) {
    const uint32_t before = g_gk.audio.dspp_frame_counter;
    // With no kernel bound nothing is simulated.
    PPCContext* const bound = g_gk.context;
    g_gk.context = nullptr;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 0);
    g_gk.context = bound;
    EXPECT_EQ(g_gk.audio.dspp_frame_counter, before) << "no frame while unbound";
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 0) << "nothing mixed yet";
    EXPECT_EQ(g_gk.audio.dspp_frame_counter, before + 1) << "one simulated frame";
    EXPECT_TRUE(store.pushed.empty());

    store.mixed = 1000;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 0) << "the first call sets the mark";
    store.mixed = 21000;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 8192);
    EXPECT_EQ(store.chunks, std::vector<uint32_t>(16, 512));
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 8192);
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 3616);
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 0);
    store.mixed = 500;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 0) << "a count going back rebases";
    store.mixed = 600;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 100);
    store.mixed = 605;  // fewer frames than one hold of the lock: as many simulated frames, no more
    const uint32_t ticked = g_gk.audio.dspp_frame_counter;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 5);
    EXPECT_EQ(g_gk.audio.dspp_frame_counter, ticked + 5);

    store.chunks.clear();
    m2_guest_audio_set_async_dspp(1);
    store.fill = 300;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 128);
    EXPECT_EQ(store.chunks, std::vector<uint32_t>{128});
    store.fill = 0;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 0);

    // A setter waiting throughout: ten yields, then the frames still come.
    store.fill = 20;
    const uint64_t sleeps = m2_guest_audio_dspp_backoff_sleeps();
    const uint32_t frames = g_gk.audio.dspp_frame_counter;
    m2_guest_audio_setter_enter();
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 20);
    m2_guest_audio_setter_leave();
    EXPECT_EQ(m2_guest_audio_dspp_backoff_sleeps(), sleeps + 10);
    EXPECT_EQ(g_gk.audio.dspp_frame_counter, frames + 20);
}

// Turning the worker's service on marks where the output starts: handed
// back to the per-tick pump, only the frames mixed since then are made.
TEST_F(PumpTest, TheWorkersServiceMarksWhereTheOutputStarts) {
    store.mixed = 1000;
    m2_guest_audio_set_async_dspp(1);
    store.fill = 100;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 100);
    m2_guest_audio_set_async_dspp(0);
    store.mixed = 1150;
    EXPECT_EQ(m2_guest_audio_pump_dspp_output(), 50) << "1,150 mixed less the 1,100 made";
}

TEST_F(PumpTest, FrameOutputOfDspInstruments) {
    const Item plain = source();
    store.mixed = 1;
    m2_guest_audio_pump_dspp_output();
    store.mixed = 3;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 2);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{1000, 1000, 1000, 1000})) << "a mono output fills both channels";

    // Driving only a knob is not heard; feeding an input that reaches no DAC is.
    const Item knobbed = started(dsp_instrument("square.dsp"));
    ASSERT_EQ(connect(plain, "Output", 0, knobbed, "Amplitude", 0), 0u);
    store.pushed.clear();
    store.mixed = 4;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{77, 77})) << "only the knob's target is heard";

    const Item stereo = started(dsp_instrument("sampler_16_f2.dsp"));
    (void)stereo;
    store.pushed.clear();
    store.mixed = 5;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{377, 377}));
}

// An output that feeds an input before it drives a knob is still heard
// directly, beside the instruments it feeds.
TEST_F(PumpTest, AnOutputFeedingAnInputBeforeAKnobIsHeard) {
    put_program("times_256.dsp", block());
    const Item plain = source();
    const Item mid = started(dsp_instrument("times_256.dsp"));
    const Item knobbed = started(dsp_instrument("square.dsp"));
    ASSERT_EQ(connect(plain, "Output", 0, mid, "Input", 0), 0u);
    ASSERT_EQ(connect(plain, "Output", 0, knobbed, "Amplitude", 0), 0u);
    set_output(mid, 5);
    store.mixed = 1;
    m2_guest_audio_pump_dspp_output();
    store.pushed.clear();
    set_output(mid, 5);
    store.mixed = 2;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    ASSERT_EQ(store.pushed.size(), 2u);
    EXPECT_EQ(store.pushed[0], store.pushed[1]);
    EXPECT_EQ(store.pushed[0], 1000 + 77 + 5) << "the feed, the knob's target and the fed block";
}

// Once a DSP instrument heard before another is deleted, the other is
// heard once, not also from where the shrunk list ended.
TEST_F(PumpTest, ADspInstrumentIsHeardOnceAfterTheListShrinks) {
    const Item gone = source();
    const Item kept = source();
    (void)kept;
    store.mixed = 1;
    m2_guest_audio_pump_dspp_output();
    store.pushed.clear();
    store.mixed = 2;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    ASSERT_EQ(store.pushed, (std::vector<int16_t>{2000, 2000}));
    ASSERT_EQ(gk_DeleteItem(gone), 0u);
    store.pushed.clear();
    store.mixed = 3;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{1000, 1000}));
}

// A DSP instrument feeding another one that reaches the line output is
// heard only through it; once the middle one stops, the first is heard
// directly again.
TEST_F(PumpTest, StoppingTheMiddleOfARouteMakesItsFeedHeardDirectly) {
    const Item mid = feed_through_a_silent_middle();
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), mid, 0), 0u);
    store.pushed.clear();
    store.mixed = 3;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{1000, 1000})) << "the feed on its own";
}

// Unwired from the route it fed, a DSP instrument is heard directly from the
// next frame on.
TEST_F(PumpTest, UnwiringTheFeedOfARouteMakesItHeardDirectly) {
    const Item mid = feed_through_a_silent_middle();
    ASSERT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), mid, guest_string("Input"), 0), 0u);
    store.pushed.clear();
    store.mixed = 3;
    ASSERT_EQ(m2_guest_audio_pump_dspp_output(), 1);
    EXPECT_EQ(store.pushed, (std::vector<int16_t>{1000, 1000})) << "the feed on its own";
}

// The shared kernel is stepped once a simulated frame: with no instrument
// running, a memory-to-FIFO transfer on the shared machine moves one burst of
// four words a frame (sixteen bytes: twelve left after one frame, eight after
// two) and none while no frame passes.
TEST_F(PumpTest, TheKernelStepsTheSharedMachineOncePerFrame) {
    const Item idle = source();
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), idle, 0), 0u);  // its instance stays
    ASSERT_NE(g_gk.audio.dspp_shared_space, nullptr);
    DsppSim* sim = sim_of(idle);
    ASSERT_NE(sim, nullptr);
    std::vector<uint8_t> mem(16, 0x11);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 3, mem.data(), 16, 0), 0);
    dspp_sim_dma_set_control(sim, 3, 1, 0);
    const uint32_t cur_count = 0x65000 + 16 * 3 + 4;
    ASSERT_EQ(dspp_sim_dma_register_read(sim, cur_count), 16u);
    m2_guest_audio_tick_dspp_frames(0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, cur_count), 16u);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, cur_count), 12u);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, cur_count), 8u);
}

TEST_F(PumpTest, KernelAccumulatorIsFoldedInAndClearedEachFrame) {
    set_output(source(), 0);
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    ASSERT_NE(space, nullptr);
    uint32_t acc = DSPP_NO_ADDRESS;
    ASSERT_EQ(dspp_sim_space_export_address(space, "gMixer", &acc), 0);
    const std::pair<int, int> quiet = frame();
    // Without an "Amplitude" export the words count at 32767 / 32768.
    dspp_sim_space_poke_kernel_data(space, acc, 1000);
    dspp_sim_space_poke_kernel_data(space, acc + 1, static_cast<uint16_t>(-2000));
    EXPECT_EQ(frame(), std::make_pair(quiet.first + 999, quiet.second - 2000));
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, acc), 0u);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, acc + 1), 0u);
    EXPECT_EQ(frame(), quiet) << "read once: the next frame adds nothing";
    // One channel at a time: the other word is left as it is.
    dspp_sim_space_poke_kernel_data(space, acc + 1, 300);
    EXPECT_EQ(frame(), std::make_pair(quiet.first, quiet.second + 299));
    EXPECT_EQ(frame(), quiet);
}

// An exported kernel "Amplitude" word scales the accumulator; 0 reads as full scale.
TEST_F(PumpTest, KernelAmplitudeScalesTheAccumulator) {
    DsppProgram k;
    k.name = "nanokernel";
    k.code = {dasm::kSleep};
    k.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}, {"Amplitude", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}};
    put_program("nanokernel.dsp", k);
    set_output(source(), 0);
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    ASSERT_NE(space, nullptr);
    uint32_t acc = DSPP_NO_ADDRESS, amp = DSPP_NO_ADDRESS;
    ASSERT_EQ(dspp_sim_space_export_address(space, "gMixer", &acc), 0);
    ASSERT_EQ(dspp_sim_space_export_address(space, "Amplitude", &amp), 0);
    const int quiet = frame().first;
    const struct {
        int16_t amplitude;
        int added;
    } cases[] = {{0, 999}, {1, 0}, {16384, 500}, {-32768, -1000}};
    for (const auto& c : cases) {
        dspp_sim_space_poke_kernel_data(space, amp, static_cast<uint16_t>(c.amplitude));
        dspp_sim_space_poke_kernel_data(space, acc, 1000);
        EXPECT_EQ(frame().first, quiet + c.added) << c.amplitude;
    }
}

// The kernel's exports are looked up again once they change: an "Amplitude"
// exported by an instance started after the first frames scales the
// accumulator from then on.
TEST_F(PumpTest, AnAmplitudeExportedLaterScalesTheAccumulator) {
    set_output(source(), 0);
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    ASSERT_NE(space, nullptr);
    uint32_t acc = DSPP_NO_ADDRESS, amp = DSPP_NO_ADDRESS;
    ASSERT_EQ(dspp_sim_space_export_address(space, "gMixer", &acc), 0);
    const int quiet = frame().first;
    dspp_sim_space_poke_kernel_data(space, acc, 1000);
    ASSERT_EQ(frame().first, quiet + 999) << "no Amplitude yet: full scale";
    DsppProgram level;
    level.code = {dasm::kSleep};
    level.resources = {{"Amplitude", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}};
    put_program("add.dsp", level);
    started(dsp_instrument("add.dsp"));
    ASSERT_EQ(dspp_sim_space_export_address(space, "Amplitude", &amp), 0);
    dspp_sim_space_poke_kernel_data(space, amp, 16384);
    dspp_sim_space_poke_kernel_data(space, acc, 1000);
    EXPECT_EQ(frame().first, quiet + 500);
}

// A kernel accumulator at the last pair of data words is folded in and
// cleared like one anywhere else.
TEST_F(PumpTest, KernelAccumulatorAtTheLastDataPairIsFoldedIn) {
    const uint32_t acc = DSPP_DATA_WORDS - 2;
    DsppSimSpace* space = kernel_with_gmixer_at(acc);
    ASSERT_NE(space, nullptr);
    const std::pair<int, int> quiet = frame();
    dspp_sim_space_poke_kernel_data(space, acc, 1000);
    dspp_sim_space_poke_kernel_data(space, acc + 1, 2000);
    EXPECT_EQ(frame(), std::make_pair(quiet.first + 999, quiet.second + 1999));
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, acc), 0u);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, acc + 1), 0u);
}

// A kernel accumulator in the last data word alone has no room for its
// second channel: it is not read, and its word is left as it is.
TEST_F(PumpTest, AKernelAccumulatorInTheLastDataWordIsNotRead) {
    const uint32_t acc = DSPP_DATA_WORDS - 1;
    DsppSimSpace* space = kernel_with_gmixer_at(acc);
    ASSERT_NE(space, nullptr);
    const std::pair<int, int> quiet = frame();
    dspp_sim_space_poke_kernel_data(space, acc, 1000);
    EXPECT_EQ(frame(), quiet);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, acc), 1000u);
}

TEST_F(PumpTest, LineOutputsAtTheirRates) {
    const Item src = source();
    const Item full = line_out(1), half = line_out(2), eighth = line_out(8);
    ASSERT_EQ(connect(src, "Output", 0, half, "Input", 0), 0u);
    ASSERT_EQ(connect(src, "Output", 0, half, "Input", 1), 0u);
    g_gk.audio.dspp_frame_counter = 0;
    set_output(src, 1000);
    EXPECT_EQ(frame(), std::make_pair(0, 0)) << "frame 1 (odd) holds the empty pair";
    EXPECT_EQ(frame(), std::make_pair(500, 500)) << "frame 2 averages held and new";
    EXPECT_EQ(frame(), std::make_pair(1000, 1000)) << "frame 3 repeats";
    set_output(src, 2000);
    EXPECT_EQ(frame(), std::make_pair(1500, 1500));

    for (const uint32_t part : {0u, 1u})
        ASSERT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), half, guest_string("Input"), part), 0u);
    ASSERT_EQ(connect(src, "Output", 0, eighth, "Input", 1), 0u);
    g_gk.audio.half_rate_held_left = g_gk.audio.half_rate_held_right = 0;
    g_gk.audio.dspp_frame_counter = 0;
    for (int f = 1; f <= 16; ++f) EXPECT_EQ(frame().second, f % 8 == 0 ? 2000 : 0) << f;

    ASSERT_EQ(connect(src, "Output", 0, full, "Input", 0), 0u);
    GkInstrumentConnection* k = nullptr;
    for (GkInstrumentConnection& c : g_gk.connections)
        if (c.in_use && c.target == full) k = &c;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(frame().first, 2000);
    k->target_part = 2;  // a third line-output part is no channel
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame().first, 0);
}

// A DSP source feeds the line output the word of the part its connection
// names, within the output's parts; a part at or past their count, or
// below 0, is silence even when the word after the output holds sound.
TEST_F(PumpTest, ALineOutputReadsOnlyTheSourcePartsTheOutputHas) {
    struct Case {
        const char* program;
        int32_t part;
        int expected;
    };
    const Case cases[] = {
        {"noise.dsp", 0, 1000}, {"noise.dsp", 1, 0},           {"noise.dsp", -1, 0},
        {"sampler_16_f2.dsp", 0, 1000}, {"sampler_16_f2.dsp", 1, 1001}, {"sampler_16_f2.dsp", 2, 0},
    };
    for (const Case& c : cases) {
        const Item src = started(dsp_instrument(c.program));
        const Item out = line_out();
        ASSERT_EQ(connect(src, "Output", 0, out, "Input", 0), 0u) << c.program;
        DsppSim* sim = sim_of(src);
        const uint32_t at = audiot::address_of(sim, "Output");
        for (uint32_t w = 0; w < 3; ++w) dspp_sim_poke_data(sim, at + w, static_cast<uint16_t>(1000 + w));
        GkInstrumentConnection* k = nullptr;
        for (GkInstrumentConnection& n : g_gk.connections)
            if (n.in_use && n.source == src && n.target == out) k = &n;
        ASSERT_NE(k, nullptr);
        k->source_part = c.part;
        gk_mix_graph_rev.fetch_add(1);
        EXPECT_EQ(frame().first, c.expected) << c.program << " part " << c.part;
        ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), src, 0), 0u);
        ASSERT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), out, guest_string("Input"), 0), 0u);
    }
}

// A line output made as its own DSP instance is the kernel's to mix only
// while it runs: stopped (its instance kept), the host adds its feed again.
TEST_F(PumpTest, AStoppedLineOutputInstanceIsMixedByTheHost) {
    DsppProgram out;
    out.resources = {{"Input", DSPP_KIND_INPUT, 2}};
    out.code = {dasm::kSleep};
    put_program("line_out.dsp", out);
    const Item src = source(), dst = line_out();
    ASSERT_EQ(connect(src, "Output", 0, dst, "Input", 0), 0u);
    set_output(src, 1000);
    EXPECT_EQ(frame().first, 1000) << "never started";
    started(dst);
    ASSERT_NE(rec(dst)->dspp_handle, nullptr);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), dst, 0), 0u);
    ASSERT_NE(rec(dst)->dspp_handle, nullptr) << "the stop keeps the instance";
    EXPECT_EQ(frame().first, 1000) << "stopped";
}

// A half-rate DSP instrument runs on even frames, an eighth-rate one on
// every eighth: its program counts its runs.
TEST_F(PumpTest, DividedInstrumentsRunOnTheirFrames) {
    put_counter();
    for (const uint32_t divider : {1u, 2u, 8u}) {
        SCOPED_TRACE(divider);
        const Item inst = dsp_instrument("integrator.dsp");
        rec(inst)->rate_divider = divider;
        started(inst);
        const uint32_t count = audiot::address_of(sim_of(inst), "Count");
        g_gk.audio.dspp_frame_counter = 0;
        uint16_t runs = 0;
        for (int f = 1; f <= 16; ++f) {
            frame();
            if (f % static_cast<int>(divider) == 0) ++runs;
            EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), count), runs) << "frame " << f;
        }
        gk_DeleteItem(inst);
    }
}

// An instrument whose voices stopped after the DSP list was built stays
// in the list until the next rebuild, and is not run meanwhile.
TEST_F(PumpTest, AStoppedInstrumentInAStaleListIsNotRun) {
    put_counter();
    const Item inst = started(dsp_instrument("integrator.dsp"));
    const uint32_t count = audiot::address_of(sim_of(inst), "Count");
    frame();
    ASSERT_EQ(dspp_sim_peek_data(sim_of(inst), count), 1u);
    rec(inst)->voices_active = 0;  // no graph change is announced
    frame();
    EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), count), 1u);
}

// A paused DSP instrument keeps its place in the list but is not run until
// it is resumed.
TEST_F(PumpTest, APausedInstrumentIsNotRunUntilResumed) {
    put_counter();
    const Item inst = started(dsp_instrument("integrator.dsp"));
    const uint32_t count = audiot::address_of(sim_of(inst), "Count");
    frame();
    ASSERT_EQ(dspp_sim_peek_data(sim_of(inst), count), 1u);
    ASSERT_EQ(m2_guest_audio_pause_instrument(ctx(), inst), 0u);
    frame();
    frame();
    EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), count), 1u) << "paused";
    ASSERT_EQ(m2_guest_audio_resume_instrument(ctx(), inst), 0u);
    frame();
    EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), count), 2u) << "resumed";
}

// A record in a stale list that no longer is a live instrument, freed or
// reused for another kind of item, is not run.
TEST_F(PumpTest, ARecordInAStaleListThatIsNoLiveInstrumentIsNotRun) {
    put_counter();
    for (const bool freed : {true, false}) {
        SCOPED_TRACE(freed ? "freed" : "another kind");
        const Item inst = started(dsp_instrument("integrator.dsp"));
        DsppSim* sim = sim_of(inst);
        const uint32_t count = audiot::address_of(sim, "Count");
        frame();
        ASSERT_EQ(dspp_sim_peek_data(sim, count), 1u);
        GuestItemRecord* r = rec(inst);
        const GuestItemRecord kept = *r;
        if (freed)
            r->in_use = 0;  // no graph change is announced
        else
            r->content_type = GK_CTYPE_CUE;
        frame();
        EXPECT_EQ(dspp_sim_peek_data(sim, count), 1u);
        *r = kept;
        gk_DeleteItem(inst);
    }
}

TEST_F(PumpTest, MixersGainAndAmplitude) {
    const Item src = source();
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020003u, 0));
    started(mixer);
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(0, 0)) << "no Gain knob: silence";
    const Item gain = knob(mixer, "Gain");
    ASSERT_NE(rec(gain), nullptr);
    rec(gain)->knob_values[0] = 0.5f;
    rec(gain)->knob_values[1] = 0.25f;
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(499, 249)) << "Amplitude unset: 32767";
    const Item amp = knob(mixer, "Amplitude");
    rec(amp)->knob_values[0] = 0.5f;
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(250, 125));

    // A cycle of two mixers ends within the frame.
    const Item m1 = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x02010000u, 0)));
    const Item m2 = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0)));
    ASSERT_EQ(connect(m1, "Output", 0, m2, "Input", 0), 0u);
    ASSERT_EQ(connect(m2, "Output", 0, m1, "Input", 0), 0u);
    ASSERT_EQ(connect(src, "Output", 0, m1, "Input", 1), 0u);
    for (const Item m : {m1, m2}) rec(knob(m, "Gain"))->knob_values[0] = 1.0f;
    gk_mix_graph_rev.fetch_add(1);
    (void)frame();
}

// Gains past full scale saturate at full scale, however far past: a gain of
// 2^16 or more (2^31 and more in Q15) must not wrap to the other sign.
TEST_F(PumpTest, MixerGainsPastFullScaleSaturate) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020003u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    GuestItemRecord* gain = rec(knob(mixer, "Gain"));
    ASSERT_NE(gain, nullptr);
    auto with = [&](float g) {
        gain->knob_values[0] = g;
        gain->knob_values[1] = -g;
        gk_mix_graph_rev.fetch_add(1);
        return frame();
    };
    const auto full = with(1.0f);
    ASSERT_GT(full.first, 0);
    ASSERT_LT(full.second, 0);
    for (const float g : {2.0f, 65535.0f, 65536.0f, 1e9f, std::numeric_limits<float>::infinity()})
        EXPECT_EQ(with(g), full) << g;
}

// A mixer wired into a line output: each part of the line output takes the
// mixer output its connection names (crossed here).
TEST_F(PumpTest, AMixerFeedsALineOutputByOutputIndex) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_NE(rec(gain), nullptr);
    rec(gain)->knob_values[0] = 0.5f;   // 500 to output 0
    rec(gain)->knob_values[1] = 0.25f;  // 250 to output 1
    const Item out = line_out();
    ASSERT_EQ(connect(mixer, "Output", 1, out, "Input", 0), 0u);
    ASSERT_EQ(connect(mixer, "Output", 0, out, "Input", 1), 0u);
    EXPECT_EQ(frame(), std::make_pair(250, 500));
    // A paused or stopped mixer is silent; resumed or started again it is heard.
    ASSERT_EQ(m2_guest_audio_pause_instrument(ctx(), mixer), 0u);
    EXPECT_EQ(frame(), std::make_pair(0, 0)) << "paused";
    ASSERT_EQ(m2_guest_audio_resume_instrument(ctx(), mixer), 0u);
    EXPECT_EQ(frame(), std::make_pair(250, 500)) << "resumed";
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), mixer, 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(0, 0)) << "stopped";
    started(mixer);
    EXPECT_EQ(frame(), std::make_pair(250, 500)) << "started again";
}

// A mixer heard on its own (flag 2) and made before every other instrument
// reads each output of a mixer that feeds it, the first one included.
TEST_F(PumpTest, AMixerHeardDirectlyReadsEachOutputOfTheMixerFeedingIt) {
    const Item heard = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x02020002u, 0)));
    const Item feeder = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0)));
    const Item src = source();
    ASSERT_EQ(connect(src, "Output", 0, feeder, "Input", 0), 0u);
    ASSERT_EQ(connect(feeder, "Output", 0, heard, "Input", 0), 0u);
    ASSERT_EQ(connect(feeder, "Output", 1, heard, "Input", 1), 0u);
    const Item feed_gain = knob(feeder, "Gain"), heard_gain = knob(heard, "Gain");
    rec(feed_gain)->knob_values[0] = 0.5f;   // 500 to output 0
    rec(feed_gain)->knob_values[1] = 0.25f;  // 250 to output 1
    rec(heard_gain)->knob_values[0] = 1.0f;  // input 0 to output 0
    rec(heard_gain)->knob_values[3] = 1.0f;  // input 1 to output 1
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(499, 249));
}

// Computing a node asks for a live instrument record.
TEST_F(PumpTest, NodeComputeSkipsRecordsThatAreNoInstrument) {
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0)));
    const Item gain = knob(mixer, "Gain");
    ASSERT_NE(rec(gain), nullptr);
    auto& m = tessel::audio::g_mix;
    tessel::audio::mix_rebuild_rule();
    const uint32_t slot = static_cast<uint32_t>(rec(gain) - g_gk.items);
    GuestItemRecord* freed = nullptr;
    for (GuestItemRecord& r : g_gk.items)
        if (!r.in_use) freed = &r;
    ASSERT_NE(freed, nullptr);
    const uint32_t free_slot = static_cast<uint32_t>(freed - g_gk.items);
    // The planted outputs carry a serial the mix has not reached yet: they go
    // back as they were, or a later test's node in these slots would take
    // them for this pass's output.
    const auto kept = [&m](uint32_t s) { return std::make_tuple(m.out[s][0], m.out_count[s], m.out_serial[s]); };
    const auto kept_slot = kept(slot), kept_free = kept(free_slot);
    for (const uint32_t s : {slot, free_slot}) {
        m.out[s][0] = 123;
        m.out_count[s] = 1;
        m.out_serial[s] = m.serial + 1;
    }
    gk_mixnode_compute(nullptr, 0, 0);
    gk_mixnode_compute(rec(gain), gain, 0);
    gk_mixnode_compute(freed, 0, 0);
    for (const uint32_t s : {slot, free_slot}) {
        EXPECT_EQ(m.out[s][0], 123) << s;
        EXPECT_EQ(m.out_count[s], 1u) << s;
    }
    std::tie(m.out[slot][0], m.out_count[slot], m.out_serial[slot]) = kept_slot;
    std::tie(m.out[free_slot][0], m.out_count[free_slot], m.out_serial[free_slot]) = kept_free;
}

// A connection number past the table, up to the largest, or of a free
// connection reads as silence.
TEST_F(PumpTest, AConnectionNumberPastTheTableIsSilent) {
    for (const uint32_t c : {uint32_t{GK_INSTRUMENT_CONNECTIONS}, 0xFFFFFFFFu})
        EXPECT_EQ(gk_mix_conn_sample(c, 0), 0) << c;
    constexpr uint32_t kLast = GK_INSTRUMENT_CONNECTIONS - 1;
    ASSERT_FALSE(g_gk.connections[kLast].in_use);
    EXPECT_EQ(gk_mix_conn_sample(kLast, 0), 0);
}

// A connection read in a frame and then freed reads as silence, not as the
// sample it carried in that frame.
TEST_F(PumpTest, AConnectionFreedAfterItsFrameReadsAsSilence) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    uint32_t c = 0;
    while (c < GK_INSTRUMENT_CONNECTIONS && !g_gk.connections[c].in_use) ++c;
    ASSERT_LT(c, uint32_t{GK_INSTRUMENT_CONNECTIONS});
    EXPECT_EQ(frame(), std::make_pair(999, 0));
    EXPECT_EQ(gk_mix_conn_sample(c, 0), 1000) << "read again within the frame";
    ASSERT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), mixer, guest_string("Input"), 0), 0u);
    ASSERT_FALSE(g_gk.connections[c].in_use);
    EXPECT_EQ(gk_mix_conn_sample(c, 0), 0);
}

// A connection from a DSP instrument keeps the instrument and its output
// found on the first frame, for the frames after it.
TEST_F(PumpTest, AConnectionFromADspSourceKeepsItsOutputFound) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    rec(knob(mixer, "Gain"))->knob_values[0] = 0.5f;
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(500, 0));
    uint32_t c = 0;
    while (c < GK_INSTRUMENT_CONNECTIONS && !(g_gk.connections[c].in_use && g_gk.connections[c].source == src)) ++c;
    ASSERT_LT(c, uint32_t{GK_INSTRUMENT_CONNECTIONS});
    const auto& m = tessel::audio::g_mix;
    EXPECT_EQ(m.src_sim[c], sim_of(src));
    EXPECT_EQ(m.src_res[c], gk_dsp_find_resource(sim_of(src), "Output"));
    EXPECT_EQ(frame(), std::make_pair(500, 0));
    EXPECT_EQ(m.src_sim[c], sim_of(src));
}

// When the pass serial wraps, the frame after it still computes every
// node afresh: what a pass-through carries from its source's new output is
// heard, not the value cached before.
TEST_F(PumpTest, AWrappingPassSerialStillComputesTheFrame) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const Item pass = started(make_instrument(create_patch(kCmds)));
    const Item src = source();
    const Item out = line_out();
    ASSERT_EQ(connect(src, "Output", 0, pass, "In", 0), 0u);
    ASSERT_EQ(connect(pass, "Out", 0, out, "Input", 0), 0u);
    set_output(src, 1000);
    ASSERT_EQ(frame().first, 1000);
    set_output(src, 2000);
    // As after the first frame of a process: the nodes and connections not
    // computed since hold serial 0.
    auto& m = tessel::audio::g_mix;
    std::fill(std::begin(m.out_serial), std::end(m.out_serial), 0u);
    std::fill(std::begin(m.conn_serial), std::end(m.conn_serial), 0u);
    m.serial = 0xFFFFFFFFu;
    EXPECT_EQ(frame().first, 2000);
    set_output(src, 3000);
    EXPECT_EQ(frame().first, 3000);
}

// The frame step rebuilds a graph that moved since the last build, also
// when called on its own: a Gain knob made after the build is heard.
TEST_F(PumpTest, TheFrameStepRebuildsAMovedGraph) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020003u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(0, 0)) << "built without a Gain knob";
    GuestItemRecord* gain = rec(knob(mixer, "Gain"));
    ASSERT_NE(gain, nullptr);
    gain->knob_values[0] = 0.5f;
    gain->knob_values[1] = 0.25f;
    gk_mix_graph_rev.fetch_add(1);
    m2_guest_audio_graph_lock();
    gk_mixnode_tick_frame();
    m2_guest_audio_graph_unlock();
    EXPECT_EQ(tessel::audio::g_mix.gmixer[0], 499);
    EXPECT_EQ(tessel::audio::g_mix.gmixer[1], 249);
}

// A built mark of 0 forces a rebuild, also when the revision has wrapped
// round to 0: the frame then builds the graph and hears a knob made since.
TEST_F(PumpTest, ARevisionOfZeroIsNeverTakenAsBuilt) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(0, 0)) << "built without a Gain knob";
    rec(knob(mixer, "Gain"))->knob_values[0] = 0.5f;
    gk_mix_graph_rev.store(0);
    tessel::audio::g_mix.built_rev = 0;
    EXPECT_EQ(frame(), std::make_pair(500, 0));
}

// A patch graph first computed while the revision stands at 0 still builds
// its outputs: the line output hears its block.
TEST_F(PumpTest, APatchGraphFirstComputedAtRevisionZeroIsHeard) {
    put_program("add.dsp", block_with_input_out());
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    put_commands(kCmds, {{256, s("a"), a}, {257, s("Out"), 1, 1}, {260, s("a"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = started(make_instrument(create_patch(kCmds)));
    ASSERT_NE(gk_patch_graph_of(rec(patch)), nullptr);
    ASSERT_EQ(connect(patch, "Out", 0, line_out(), "Input", 0), 0u);
    gk_mix_graph_rev.store(0);
    tessel::audio::g_mix.built_rev = 0;
    EXPECT_EQ(frame().first, 300);
    EXPECT_EQ(frame().first, 300) << "and on the next frame";
}

// A patch with its port table full has one output, the table's last port:
// nothing past the table counts as a port, whatever its first block holds
// (here a long name with a stray control byte near its end).
TEST_F(PumpTest, APatchWithAFullPortTableHasOnlyItsOwnOutputs) {
    put_program("add.dsp", block_with_input_out());
    const auto s = [&](const std::string& n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    std::string block_name(62, 'b');
    block_name[60] = '\x04';
    std::vector<std::vector<uint32_t>> commands = {{256, s(block_name), a}};
    for (uint32_t i = 0; i + 1 < kPatchPorts; ++i) commands.push_back({257, s("In" + std::to_string(i)), 1, 0});
    commands.push_back({257, s("Out"), 1, 1});
    commands.push_back({260, s(block_name), s("Output"), 0, 0, s("Out"), 0});
    commands.push_back({0});
    put_commands(kCmds, commands);
    const Item patch = started(make_instrument(create_patch(kCmds)));
    ASSERT_NE(gk_patch_graph_of(rec(patch)), nullptr);
    ASSERT_EQ(connect(patch, "Out", 0, line_out(), "Input", 0), 0u);
    EXPECT_EQ(frame().first, 300);
    const uint32_t slot = static_cast<uint32_t>(rec(patch) - g_gk.items);
    EXPECT_EQ(tessel::audio::g_mix.out_count[slot], 1u);
}

// A mixer heard directly is heard once, also after an instrument before it
// is deleted and the graph it was listed in shrinks.
TEST_F(PumpTest, AMixerHeardDirectlyIsHeardOnceAfterTheGraphShrinks) {
    const Item src = source();
    const Item gone = started(dsp_instrument("noise.dsp"));
    set_output(gone, 0);
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    rec(knob(mixer, "Gain"))->knob_values[0] = 0.5f;
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(500, 0));
    ASSERT_EQ(gk_DeleteItem(gone), 0u);
    EXPECT_EQ(frame(), std::make_pair(500, 0));
}

// A knob is found by its instrument and its name, in the graph as last
// built: not under another name or instrument, nor for an item that is no
// instrument; once deleted it is no longer found, also before the next
// build, nor is another instrument's knob that took its record since.
TEST_F(PumpTest, AKnobIsFoundByItsInstrumentAndName) {
    const Item tmpl = m2_guest_audio_create_mixer_template(ctx(), 0x01020001u, 0);
    const Item mixer = started(make_instrument(tmpl)), other = started(make_instrument(tmpl));
    const Item gain = knob(mixer, "Gain"), amp = knob(mixer, "Amplitude");
    ASSERT_NE(rec(gain), nullptr);
    ASSERT_NE(rec(amp), nullptr);
    tessel::audio::mix_rebuild_rule();
    EXPECT_EQ(gk_mixnode_find_knob(mixer, "Gain"), rec(gain));
    EXPECT_EQ(gk_mixnode_find_knob(mixer, "Amplitude"), rec(amp));
    EXPECT_EQ(gk_mixnode_find_knob(mixer, "Input"), nullptr);
    EXPECT_EQ(gk_mixnode_find_knob(other, "Gain"), nullptr);
    EXPECT_EQ(gk_mixnode_find_knob(gain, "Gain"), nullptr);
    const GuestItemRecord* record = rec(gain);
    ASSERT_EQ(gk_DeleteItem(gain), 0u);
    EXPECT_EQ(gk_mixnode_find_knob(mixer, "Gain"), nullptr) << "deleted";
    const Item others = knob(other, "Gain");
    ASSERT_EQ(rec(others), record);
    EXPECT_EQ(gk_mixnode_find_knob(mixer, "Gain"), nullptr) << "another instrument's knob in its record";
    EXPECT_EQ(gk_mixnode_find_knob(mixer, "Amplitude"), rec(amp));
}

// A knob of no instrument is passed over when the graph is built: a mixer
// made after it still hears its own Gain.
TEST_F(PumpTest, AKnobOfNoInstrumentIsPassedOver) {
    const Item bare = gk_CreateItemVA(GK_CTYPE_KNOB, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(rec(bare), nullptr);
    ASSERT_EQ(rec(bare)->knob_instrument, 0u);
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    rec(knob(mixer, "Gain"))->knob_values[0] = 0.5f;
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(500, 0));
}

// A mixer's output index is the part of its "Output" port; any other port,
// a negative part, another kind of node or no record has none.
TEST_F(PumpTest, AMixersOutputIndexIsThePartOfItsOutputPort) {
    const GuestItemRecord* mixer =
        rec(started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0))));
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(gk_mixnode_output_index(mixer, 2, "Output", 1), 1);
    EXPECT_EQ(gk_mixnode_output_index(mixer, 2, "output", 0), 0);
    EXPECT_EQ(gk_mixnode_output_index(mixer, 2, "Input", 0), -1);
    EXPECT_EQ(gk_mixnode_output_index(mixer, 2, "Output", -1), -1);
    EXPECT_EQ(gk_mixnode_output_index(mixer, 0, "Output", 0), -1);
    EXPECT_EQ(gk_mixnode_output_index(nullptr, 2, "Output", 0), -1);

    // A patch counts its output parts across its output ports, up to eight.
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("A"), 7, 1}, {257, s("B"), 1, 1}, {257, s("C"), 1, 1}, {0}});
    const GuestItemRecord* patch = rec(make_instrument(create_patch(kCmds)));
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(gk_mixnode_output_index(patch, 1, "A", 6), 6);
    EXPECT_EQ(gk_mixnode_output_index(patch, 1, "B", 0), 7);
    EXPECT_EQ(gk_mixnode_output_index(patch, 1, "C", 0), -1) << "a ninth part";
    EXPECT_EQ(gk_mixnode_output_index(patch, 1, "A", 7), -1) << "past its port's parts";
}

// A patch's ninth output part has no output index: a mixer wired from it
// hears silence, not a word of the node computed in the slot before.
TEST_F(PumpTest, AMixerWiredFromAPatchsNinthOutputPartHearsSilence) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("A"), 7, 1}, {257, s("B"), 2, 1}, {0}});
    const Item patch = create_patch(kCmds);
    const Item before = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01080000u, 0)));
    const Item ninth = started(make_instrument(patch));
    ASSERT_EQ(rec(ninth) - rec(before), 1) << "the patch in the slot after the eight-output mixer";
    ASSERT_EQ(connect(source(), "Output", 0, before, "Input", 0), 0u);
    rec(knob(before, "Gain"))->knob_values[7] = 1.0f;  // the input to output 7
    const Item heard = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    rec(knob(heard, "Gain"))->knob_values[0] = 1.0f;
    ASSERT_EQ(connect(ninth, "B", 1, heard, "Input", 0), 0u);
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(0, 0));
    const uint32_t slot = static_cast<uint32_t>(rec(before) - g_gk.items);
    EXPECT_EQ(tessel::audio::g_mix.out[slot][7], 999) << "the word beside the patch's outputs";
}

// An instrument's input connection is found by its port and part; nothing
// is found for another part or port, or for an item that is no instrument.
TEST_F(PumpTest, AnInputConnectionIsFoundByItsPortAndPart) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x07010000u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 3), 0u);
    ASSERT_EQ(connect(source(), "Output", 0, mixer, "Input", 5), 0u);
    frame();
    const int32_t c = gk_mix_find_input_conn(mixer, "Input", 3);
    ASSERT_GE(c, 0);
    EXPECT_EQ(g_gk.connections[c].target_part, 3);
    const int32_t later = gk_mix_find_input_conn(mixer, "Input", 5);
    ASSERT_GE(later, 0) << "a second connection into the same instrument";
    EXPECT_EQ(g_gk.connections[later].target_part, 5);
    EXPECT_EQ(gk_mix_find_input_conn(mixer, "Input", 2), -1);
    EXPECT_EQ(gk_mix_find_input_conn(mixer, "Gain", 3), -1);
    EXPECT_EQ(gk_mix_find_input_conn(src, "Input", 3), -1) << "nothing flows into the source";
    for (const Item not_instrument : {Item{0}, make_sample({})})
        EXPECT_EQ(gk_mix_find_input_conn(not_instrument, "Input", 3), -1);
}

// The per-input statistics of a seven-input mixer are kept only with the mix
// diagnostics switched on: without them a full window of frames, of a
// seven-input or a one-output mixer, prints no statistics line.
TEST_F(PumpTest, NoMixerStatisticsWithoutTheMixDiagnostics) {
    ASSERT_EQ(getenv("M2_AUDIO_MIX_DIAG"), nullptr);
    const Item src = source();
    for (const uint32_t spec : {0x07020000u, 0x06010000u}) {
        const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), spec, 0)));
        ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
        rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
    }
    gk_mix_graph_rev.fetch_add(1);
    ::testing::internal::CaptureStderr();
    m2_guest_audio_tick_dspp_frames(44100);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[audio-branch]"), std::string::npos) << err.substr(0, 400);
}

// A connection into part 32 or later of a patch's wider input port feeds no
// mixer input: the instrument whose record follows keeps its first input
// unwired.
TEST_F(PumpTest, AConnectionPastThirtyTwoInputPartsFeedsNoOtherInstrument) {
    const Item src = source();
    const Item mixer_template = m2_guest_audio_create_mixer_template(ctx(), 0x01020003u, 0);
    put_commands(kCmds, {{257, guest_string("Input"), 33, 0, 0}, {0}});
    const Item wide = make_instrument(create_patch(kCmds));
    const Item mixer = started(make_instrument(mixer_template));
    ASSERT_EQ(rec(mixer) - rec(wide), 1) << "the mixer's record follows the patch's";
    ASSERT_EQ(connect(src, "Output", 0, wide, "Input", 32), 0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_NE(rec(gain), nullptr);
    rec(gain)->knob_values[0] = 0.5f;
    rec(gain)->knob_values[1] = 0.25f;
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(0, 0));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(499, 249)) << "wired, the same mixer hears the source";
}

// A mixer at the 32-input limit sums its last input into each output.
TEST_F(PumpTest, MixerAtThirtyTwoInputsSumsItsLastInput) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x20020002u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 31), 0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_NE(rec(gain), nullptr);
    rec(gain)->knob_values[31] = 0.5f;        // input 31 to output 0
    rec(gain)->knob_values[32 + 31] = 0.25f;  // input 31 to output 1
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(500, 250));
}

// A mixer template of a shape the folio never makes (as a restored state
// may hold: more than 32 inputs, or no outputs) computes nothing.
TEST_F(PumpTest, AMixerOfAnUnmadeShapeIsSilent) {
    for (const uint32_t spec : {0x21020002u, 0x01000002u}) {
        SCOPED_TRACE(testing::Message() << std::hex << spec);
        const Item src = source();
        const Item mixer = started(make_instrument(make_template("", spec)));
        ASSERT_NE(rec(mixer), nullptr);
        ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
        if (const Item gain = knob(mixer, "Gain"); rec(gain)) rec(gain)->knob_values[0] = 1.0f;
        gk_mix_graph_rev.fetch_add(1);
        EXPECT_EQ(frame(), std::make_pair(0, 0));
        const uint32_t slot = static_cast<uint32_t>(rec(mixer) - g_gk.items);
        EXPECT_EQ(tessel::audio::g_mix.out_count[slot], 0u);
        ASSERT_EQ(gk_DeleteItem(mixer), 0u);
        ASSERT_EQ(gk_DeleteItem(src), 0u);
    }
}

TEST_F(PumpTest, HostPatchesFilterAndPassThrough) {
    const Item src = source();
    const Item out = line_out();
    const auto s = [&](const char* n) { return guest_string(n); };
    const uint32_t half = f32_bits(0.5f), quarter = f32_bits(0.25f), one = f32_bits(1.0f);
    put_commands(kCmds, {{257, s("Input"), 1, 0}, {257, s("Output"), 2, 1}, {257, s("Drift"), 2, 1},
                         {258, s("Alpha"), 2, 0, half}, {258, s("Beta"), 2, 0, quarter}, {258, s("Feed"), 2, 0, one},
                         {258, s("Delay"), 2, 0, 0}, {258, s("DelayRate"), 1, 0, 0}, {0}});
    const Item filter_patch = create_patch(kCmds);
    // A second filter in the first one's record starts from silence again.
    const GuestItemRecord* first = nullptr;
    for (int round = 0; round < 2; ++round) {
        const Item filter = make_instrument(filter_patch);
        if (round == 0) first = rec(filter);
        ASSERT_EQ(rec(filter), first) << round;
        for (const char* k : {"Alpha", "Beta", "Feed"}) ASSERT_NE(rec(knob(filter, k)), nullptr);
        started(filter);
        ASSERT_EQ(connect(src, "Output", 0, filter, "Input", 0), 0u);
        ASSERT_EQ(connect(filter, "Output", 0, out, "Input", 0), 0u);
        const int expected[] = {999, 1499, 1749, 2124};
        for (const int e : expected) EXPECT_EQ(frame().first, e) << round;
        ASSERT_EQ(gk_DeleteItem(filter), 0u);
    }
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const Item pass = started(make_instrument(create_patch(kCmds)));
    ASSERT_EQ(connect(src, "Output", 0, pass, "In", 0), 0u);
    ASSERT_EQ(connect(pass, "Out", 0, out, "Input", 1), 0u);
    EXPECT_EQ(frame().second, 1000) << "pass-through carries its input";
}

// A host pass-through carries its input from the first connection made
// (slot 0); one whose input is not wired is silent.
TEST_F(PumpTest, AHostPassThroughCarriesConnectionZeroAndNothingUnwired) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = create_patch(kCmds);
    const Item wired = started(make_instrument(patch));
    const Item unwired = started(make_instrument(patch));
    const Item src = source();
    const Item out = line_out();
    ASSERT_EQ(connect(src, "Output", 0, wired, "In", 0), 0u);
    ASSERT_EQ(g_gk.connections[0].target, wired);
    ASSERT_EQ(connect(wired, "Out", 0, out, "Input", 0), 0u);
    ASSERT_EQ(connect(unwired, "Out", 0, out, "Input", 1), 0u);
    EXPECT_EQ(frame(), std::make_pair(1000, 0));
}

// A DSP instrument feeds a host patch, or a line output directly, only
// through an output resource of the port's name: a program without one, or
// whose resource of that name is a knob, feeds silence.
TEST_F(PumpTest, AHostPatchHearsOnlyAnOutputResourceOfItsSource) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = create_patch(kCmds);
    const struct {
        DsppRes output;
        int heard;
    } cases[] = {
        {{"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}, 1000},
        {{"Out", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}, 0},
        {{"Output", DSPP_KIND_KNOB, 1, 0, 0, 0, 1000}, 0},
    };
    DsppProgram src;
    src.code = {dasm::kSleep};
    for (const auto& c : cases) {
        src.resources = {c.output};
        put_program("noise.dsp", src);
        const Item from = source();
        if (c.output.name == "Output") set_output(from, 1000);  // the knob's word too
        const Item pass = started(make_instrument(patch));
        const Item out = line_out();
        ASSERT_EQ(connect(from, "Output", 0, pass, "In", 0), 0u) << c.output.name;
        ASSERT_EQ(connect(pass, "Out", 0, out, "Input", 0), 0u) << c.output.name;
        ASSERT_EQ(connect(from, "Output", 0, out, "Input", 1), 0u) << c.output.name;
        EXPECT_EQ(frame(), std::make_pair(c.heard, c.heard)) << c.output.name << " of kind " << int(c.output.kind);
        ASSERT_EQ(gk_DeleteItem(out), 0u);
    }
}

// A host patch's second output port comes after the parts of its first:
// wired from its input, it carries the input.
TEST_F(PumpTest, AHostPatchsSecondOutputPortCarriesItsWire) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("A"), 1, 1}, {257, s("B"), 1, 1},
                         {260, 0, s("In"), 0, 0, s("B"), 0}, {0}});
    const Item pass = started(make_instrument(create_patch(kCmds)));
    const Item out = line_out();
    ASSERT_EQ(connect(source(), "Output", 0, pass, "In", 0), 0u);
    ASSERT_EQ(connect(pass, "A", 0, out, "Input", 0), 0u);
    ASSERT_EQ(connect(pass, "B", 0, out, "Input", 1), 0u);
    EXPECT_EQ(frame(), std::make_pair(0, 1000));
}

// A host patch carries only what comes in through an input port: a wire
// from a knob port to its output gives silence, even with a source
// connected to that knob.
TEST_F(PumpTest, AHostPatchCarriesNothingWiredFromAKnobPort) {
    const auto s = [&](const char* n) { return guest_string(n); };
    const struct {
        uint32_t kind;
        int heard;
    } cases[] = {{0, 1000}, {2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        put_commands(kCmds, {{257, s("K"), 1, c.kind}, {257, s("Out"), 1, 1}, {260, 0, s("K"), 0, 0, s("Out"), 0}, {0}});
        const Item pass = started(make_instrument(create_patch(kCmds)));
        const Item src = source();
        const Item out = line_out();
        ASSERT_EQ(connect(src, "Output", 0, pass, "K", 0), 0u);
        ASSERT_EQ(connect(pass, "Out", 0, out, "Input", 0), 0u);
        EXPECT_EQ(frame().first, c.heard);
        ASSERT_EQ(gk_DeleteItem(out), 0u);
    }
}

// Each host pass-through in a chain reads its input one connection and one
// node deeper: a chain of eight, made from the line output back, still
// carries its source; a ninth pass-through falls past the depth bound.
TEST_F(PumpTest, AChainOfHostPassThroughsEndsAtTheDepthBound) {
    const Item out = line_out();
    const Item src = source();
    for (const uint32_t length : {8u, 9u}) {
        const Item last = pass_through_chain(out, length == 8 ? 0 : 1, length);
        ASSERT_NE(last, 0u) << length;
        ASSERT_EQ(connect(src, "Output", 0, last, "In", 0), 0u) << length;
    }
    EXPECT_EQ(frame(), std::make_pair(1000, 0));
}

// A host filter at the end of a chain of host pass-throughs reads its input
// while that is within the depth bound: behind seven it is heard, behind
// eight, sixteen calls down, its input lies past the bound and it is silent.
TEST_F(PumpTest, AHostFilterBehindAChainReadsItsInputOnlyWithinTheDepthBound) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds + 0x400, {{257, s("Input"), 1, 0}, {257, s("Output"), 2, 1}, {257, s("Drift"), 2, 1},
                                 {258, s("Alpha"), 2, 0, 0}, {258, s("Beta"), 2, 0, 0}, {258, s("Feed"), 2, 0, 0},
                                 {258, s("Delay"), 2, 0, 0}, {258, s("DelayRate"), 1, 0, 0}, {0}});
    const Item filter_patch = create_patch(kCmds + 0x400);
    const Item out = line_out();
    const Item src = source();
    for (const uint32_t passes : {7u, 8u}) {
        const Item last = pass_through_chain(out, passes == 7 ? 0 : 1, passes);
        ASSERT_NE(last, 0u) << passes;
        const Item filter = started(make_instrument(filter_patch));
        ASSERT_EQ(connect(filter, "Output", 0, last, "In", 0), 0u) << passes;
        ASSERT_EQ(connect(src, "Output", 0, filter, "Input", 0), 0u) << passes;
    }
    EXPECT_EQ(frame(), std::make_pair(999, 0));
}

// Each part of a host filter's "Output" is computed with its own part of the
// knobs; its "Drift" port carries silence.
TEST_F(PumpTest, AHostFilterGivesEachOutputPartItsOwnKnobsAndNoDrift) {
    const Item src = source();
    const auto s = [&](const char* n) { return guest_string(n); };
    const uint32_t one = f32_bits(1.0f);
    put_commands(kCmds, {{257, s("Input"), 1, 0}, {257, s("Output"), 2, 1}, {257, s("Drift"), 2, 1},
                         {258, s("Alpha"), 2, 0, 0}, {258, s("Beta"), 2, 0, 0}, {258, s("Feed"), 2, 0, one},
                         {258, s("Delay"), 2, 0, 0}, {258, s("DelayRate"), 1, 0, 0}, {0}});
    const Item filter = started(make_instrument(create_patch(kCmds)));
    const Item feed = knob(filter, "Feed");
    ASSERT_NE(rec(feed), nullptr);
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), feed, 0, 1.0f), 0u);
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), feed, 1, 0.5f), 0u);
    ASSERT_EQ(connect(src, "Output", 0, filter, "Input", 0), 0u);
    const Item out = line_out(), drift = line_out();
    ASSERT_EQ(connect(filter, "Output", 1, out, "Input", 0), 0u);
    ASSERT_EQ(connect(filter, "Output", 0, out, "Input", 1), 0u);
    ASSERT_EQ(connect(filter, "Drift", 0, drift, "Input", 0), 0u);
    ASSERT_EQ(connect(filter, "Drift", 1, drift, "Input", 1), 0u);
    EXPECT_EQ(frame(), std::make_pair(500, 999));
}

// A fresh host filter's history holds silence in both parts: with the input
// two frames back weighed in full, the third frame still carries the input
// alone; with the last output weighed in full, the first frame does.
TEST_F(PumpTest, AHostFilterStartsWithASilentHistory) {
    const uint32_t one = f32_bits(1.0f);
    const struct {
        const char* weighed;
        uint32_t alpha, beta;
        int frames[4];
    } cases[] = {{"input two frames back", 0, one, {999, 999, 999, 1999}},
                 {"last output", one, 0, {999, 1998, 2997, 3996}}};
    const auto s = [&](const char* n) { return guest_string(n); };
    for (const auto& c : cases) {
        const Item src = source();
        const Item out = line_out();
        put_commands(kCmds, {{257, s("Input"), 1, 0}, {257, s("Output"), 2, 1}, {257, s("Drift"), 2, 1},
                             {258, s("Alpha"), 2, 0, c.alpha}, {258, s("Beta"), 2, 0, c.beta},
                             {258, s("Feed"), 2, 0, one}, {258, s("Delay"), 2, 0, 0}, {258, s("DelayRate"), 1, 0, 0},
                             {0}});
        const Item patch = create_patch(kCmds);
        const Item filter = started(make_instrument(patch));
        for (const char* k : {"Alpha", "Beta", "Feed"}) ASSERT_NE(rec(knob(filter, k)), nullptr) << c.weighed;
        ASSERT_EQ(connect(src, "Output", 0, filter, "Input", 0), 0u);
        ASSERT_EQ(connect(filter, "Output", 0, out, "Input", 0), 0u);
        ASSERT_EQ(connect(filter, "Output", 1, out, "Input", 1), 0u);
        for (const int e : c.frames) EXPECT_EQ(frame(), std::make_pair(e, e)) << c.weighed;
        for (const Item gone : {filter, patch, out, src}) ASSERT_EQ(gk_DeleteItem(gone), 0u) << c.weighed;
    }
}

// The host filter is recognised only by its exact ports and their parts; a
// near miss is an ordinary patch, which carries nothing without its wires.
TEST_F(PumpTest, AHostFilterNeedsItsExactPorts) {
    const Item src = source();
    const Item out = line_out();
    const auto s = [&](const char* n) { return guest_string(n); };
    const uint32_t half = f32_bits(0.5f), quarter = f32_bits(0.25f), one = f32_bits(1.0f);
    // The filter's ports as made: name, command (257 a wire port, 258 a knob),
    // parts, and the wire's direction or the knob's default.
    const struct Port {
        const char* name;
        uint32_t command, parts, last;
    } made[] = {{"Input", 257, 1, 0},  {"Output", 257, 2, 1}, {"Drift", 257, 2, 1},    {"Alpha", 258, 2, half},
                {"Beta", 258, 2, quarter}, {"Feed", 258, 2, one}, {"Delay", 258, 2, 0}, {"DelayRate", 258, 1, 0}};
    const struct {
        const char* port;  // the port whose parts differ from the filter's
        uint32_t parts;
        bool heard;
    } cases[] = {{"", 0, true},           {"Input", 2, true},      {"Input", 3, false},    {"Output", 1, false},
                 {"Output", 3, false},    {"Drift", 1, false},     {"Drift", 3, false},    {"Alpha", 1, false},
                 {"Alpha", 3, false},     {"Beta", 1, false},      {"Beta", 3, false},     {"Feed", 1, false},
                 {"Feed", 3, false},      {"Delay", 1, false},     {"Delay", 3, false},    {"DelayRate", 2, false},
                 {"Spare", 1, false}};
    for (const auto& c : cases) {
        std::vector<std::vector<uint32_t>> list;
        for (const Port& p : made) {
            const uint32_t parts = std::string(p.name) == c.port ? c.parts : p.parts;
            if (p.command == 257)
                list.push_back({257, s(p.name), parts, p.last});
            else
                list.push_back({258, s(p.name), parts, 0, p.last});
        }
        if (std::string(c.port) == "Spare") list.push_back({258, s("Spare"), 1, 0, 0});  // a ninth port
        list.push_back({0});
        put_commands(kCmds, list);
        const Item patch = create_patch(kCmds);
        const Item filter = started(make_instrument(patch));
        ASSERT_EQ(connect(src, "Output", 0, filter, "Input", 0), 0u) << c.port << c.parts;
        ASSERT_EQ(connect(filter, "Output", 0, out, "Input", 0), 0u) << c.port << c.parts;
        EXPECT_EQ(frame().first, c.heard ? 999 : 0) << c.port << " of " << c.parts << " parts";
        ASSERT_EQ(gk_DeleteItem(filter), 0u);
        ASSERT_EQ(gk_DeleteItem(patch), 0u);
    }
}

// A patch of DSP blocks is heard through its output ports: each part reads
// the block output wired to that part of that port; a wire into a block's
// port of the same name, or into another output port, is not it.
TEST_F(PumpTest, PatchBlocksReachTheLineOutputThroughTheirWiredParts) {
    DsppProgram block = block_with_input_out();
    put_program("add.dsp", block);
    block.resources[1].default_value = 77;
    put_program("times_256.dsp", block);
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    const Item b = m2_guest_audio_load_ins_template(ctx(), s("times_256.dsp"), 0);
    put_commands(kCmds, {{256, s("a"), a}, {256, s("b"), b}, {257, s("Out"), 2, 1}, {257, s("Drift"), 1, 1},
                         {260, s("a"), s("Output"), 0, s("b"), s("Out"), 0},
                         {260, s("a"), s("Output"), 0, 0, s("Drift"), 0},
                         {260, s("a"), s("Output"), 0, 0, s("Out"), 1},
                         {260, s("b"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = started(make_instrument(create_patch(kCmds)));
    ASSERT_NE(gk_patch_graph_of(rec(patch)), nullptr);
    const Item out = line_out();
    ASSERT_EQ(connect(patch, "Out", 0, out, "Input", 0), 0u);
    ASSERT_EQ(connect(patch, "Out", 1, out, "Input", 1), 0u);
    EXPECT_EQ(frame(), std::make_pair(77, 300));
}

// A patch graph gives at most eight outputs, however many parts its output
// ports have: the first is its block's output.
TEST_F(PumpTest, APatchGraphGivesAtMostEightOutputs) {
    put_program("add.dsp", block_with_input_out());
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    put_commands(kCmds, {{256, s("a"), a}, {257, s("Out"), 9, 1}, {260, s("a"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = started(make_instrument(create_patch(kCmds)));
    ASSERT_NE(gk_patch_graph_of(rec(patch)), nullptr);
    const Item out = line_out();
    ASSERT_EQ(connect(patch, "Out", 0, out, "Input", 0), 0u);
    EXPECT_EQ(frame().first, 300);
    const uint32_t slot = static_cast<uint32_t>(rec(patch) - g_gk.items);
    EXPECT_EQ(tessel::audio::g_mix.out_count[slot], 8u);
}

// A patch graph's eighth output is its last: computing it leaves the outputs
// of the node in the next record, here a host pass-through the graph reads
// first and the line output hears.
TEST_F(PumpTest, APatchGraphsEightOutputsLeaveTheNextNodesOutputs) {
    put_program("add.dsp", block_with_input_out());
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    put_commands(kCmds, {{256, s("a"), a}, {257, s("In"), 1, 0}, {257, s("Out"), 8, 1},
                         {260, 0, s("In"), 0, s("a"), s("Out"), 0}, {260, s("a"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    const Item graph_template = create_patch(kCmds);
    put_commands(kCmds + 0x400, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const Item pass_template = create_patch(kCmds + 0x400);
    const Item src = source();
    const Item graph = started(make_instrument(graph_template));
    const Item pass = started(make_instrument(pass_template));
    ASSERT_NE(gk_patch_graph_of(rec(graph)), nullptr);
    ASSERT_EQ(gk_patch_graph_of(rec(pass)), nullptr);
    ASSERT_EQ(rec(pass) - rec(graph), 1) << "the pass-through in the record after the graph";
    ASSERT_EQ(connect(src, "Output", 0, pass, "In", 0), 0u);
    ASSERT_EQ(connect(pass, "Out", 0, graph, "In", 0), 0u);
    ASSERT_EQ(connect(pass, "Out", 0, line_out(), "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair(1000, 0));
    const uint32_t slot = static_cast<uint32_t>(rec(graph) - g_gk.items);
    EXPECT_EQ(tessel::audio::g_mix.out_count[slot], 8u);
}

// A patch's knob port wired into a block gives the block's input word the
// knob's default while the patch has no knob of that name; the knob's value
// once made; the default again once it is deleted, also when its record
// holds a knob of that name of another instrument since.
TEST_F(PumpTest, APatchKnobPortFeedsItsDefaultUntilAKnobIsMade) {
    const Item placeholder = make_sample({});
    ASSERT_EQ(rec(placeholder), &g_gk.items[0]) << "keeps the first record for the last knob";
    DsppProgram block = block_with_input_out();
    put_program("add.dsp", block);
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    put_commands(kCmds, {{256, s("a"), a}, {257, s("Out"), 1, 1}, {258, s("Level"), 1, 0, f32_bits(0.25f)},
                         {260, 0, s("Level"), 0, s("a"), s("Out"), 0},
                         {260, s("a"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = started(make_instrument(create_patch(kCmds)));
    const PatchGraph* g = gk_patch_graph_of(rec(patch));
    ASSERT_NE(g, nullptr);
    const PatchWord* level_word = nullptr;
    for (uint32_t w = 0; w < g->word_count; ++w)
        if (g->words[w].external && std::strcmp(g->words[w].name, "Level") == 0) level_word = &g->words[w];
    ASSERT_NE(level_word, nullptr);
    auto level_in = [&] {
        frame();
        return static_cast<int16_t>(dspp_sim_peek_data(g->nodes[0], level_word->address));
    };
    const int16_t by_default = level_in();
    EXPECT_NE(by_default, 0);
    const Item level = knob(patch, "Level");
    ASSERT_NE(rec(level), nullptr);
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), level, 0, 0.5f), 0u);
    EXPECT_EQ(level_in(), 2 * by_default);
    const Item other = started(make_instrument(rec(patch)->template_item));
    const GuestItemRecord* record = rec(level);
    ASSERT_EQ(gk_DeleteItem(level), 0u);
    const Item others = knob(other, "Level");
    ASSERT_EQ(rec(others), record) << "the other instrument's knob takes the freed record";
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), others, 0, 0.75f), 0u);
    EXPECT_EQ(level_in(), by_default);
    // A knob in the first item record feeds its value like any other.
    ASSERT_EQ(gk_DeleteItem(others), 0u);
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    const Item first = knob(patch, "Level");
    ASSERT_EQ(rec(first), &g_gk.items[0]);
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), first, 0, 0.5f), 0u);
    EXPECT_EQ(level_in(), 2 * by_default);
}

// A patch of DSP blocks reads its input from the start of a chain of seven
// mixers behind a host filter; the filter, sixteen calls down, is still
// within the depth bound and reads its own input.
TEST_F(PumpTest, AFilterAtTheDepthBoundStillReadsItsInput) {
    put_program("add.dsp", block());
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item a = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    put_commands(kCmds, {{256, s("a"), a}, {257, s("In"), 1, 0}, {257, s("Out"), 1, 1},
                         {260, 0, s("In"), 0, s("a"), s("Input"), 0}, {260, s("a"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    const Item patch = started(make_instrument(create_patch(kCmds)));
    const PatchGraph* g = gk_patch_graph_of(rec(patch));
    ASSERT_NE(g, nullptr);
    ASSERT_GT(g->node_count, 0u);
    uint32_t in_word = DSPP_NO_ADDRESS;
    for (uint32_t w = 0; w < g->word_count; ++w)
        if (g->words[w].external && std::string(g->words[w].name) == "In") in_word = g->words[w].address;
    ASSERT_NE(in_word, DSPP_NO_ADDRESS);

    Item feeds = patch;
    const char* feeds_port = "In";
    for (int i = 0; i < 7; ++i) {
        const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0)));
        rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
        ASSERT_EQ(connect(mixer, "Output", 0, feeds, feeds_port, 0), 0u);
        feeds = mixer;
        feeds_port = "Input";
    }
    put_commands(kCmds + 0x400, {{257, s("Input"), 1, 0}, {257, s("Output"), 2, 1}, {257, s("Drift"), 2, 1},
                                 {258, s("Alpha"), 2, 0, 0}, {258, s("Beta"), 2, 0, 0}, {258, s("Feed"), 2, 0, 0},
                                 {258, s("Delay"), 2, 0, 0}, {258, s("DelayRate"), 1, 0, 0}, {0}});
    const Item filter = started(make_instrument(create_patch(kCmds + 0x400)));
    ASSERT_EQ(connect(filter, "Output", 0, feeds, "Input", 0), 0u);
    ASSERT_EQ(connect(source(), "Output", 0, filter, "Input", 0), 0u);
    gk_mix_graph_rev.fetch_add(1);
    frame();
    EXPECT_EQ(static_cast<int16_t>(dspp_sim_peek_data(g->nodes[0], in_word)), 992) << "999 less one per mixer";
}

// Starts sampler on sample and checks that its voice is tapped while the
// sampler reaches the line output and goes back to the host mixer after.
void PumpTest::expect_voice_follows_the_route(Item sampler, Item sample) {
    poke_list(kList + 0x700, {{0, 0}});
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, sampler, 18, sample, 0, 0, 0)), nullptr);
    started(sampler);
    ASSERT_EQ(store.active_voices(), 1u);
    EXPECT_TRUE(store.voices[0].direct);
    const Item out = line_out();
    ASSERT_EQ(connect(sampler, "Output", 0, out, "Input", 0), 0u);
    EXPECT_FALSE(store.voices[0].direct) << "tapped once its instrument reaches the line output";
    store.tap_value[0] = 1234;
    EXPECT_EQ(frame().first, 1234);
    ASSERT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), out, guest_string("Input"), 0), 0u);
    EXPECT_TRUE(store.voices[0].direct) << "back to the host mixer";
    EXPECT_EQ(frame().first, 0) << "no longer tapped";
}

TEST_F(PumpTest, VoicesFollowTheRouteBothWays) {
    const uint32_t at = kData;
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(at + 2 * i, 5);
    const Item sample = make_sample({{36, at}, {35, 16}});
    expect_voice_follows_the_route(dsp_instrument("sampler_16_f1.dsp"), sample);
}

// A voiced sampler reaches the line output from its Output's first two parts
// (the voice's two channels) and no other: from part 2 its voice stays with
// the host mixer.
TEST_F(PumpTest, AVoiceIsTappedOnlyFromItsOutputsFirstTwoParts) {
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
    const Item sampler = dsp_instrument("sampler_cbd2_v4.dsp");
    poke_list(kList + 0x700, {{0, 0}});
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, sampler, 18, make_sample({{36, kData}, {35, 16}}), 0, 0, 0)),
              nullptr);
    started(sampler);
    ASSERT_EQ(store.active_voices(), 1u);
    ASSERT_EQ(rec(sampler)->dspp_handle, nullptr);
    const Item out = line_out();
    for (const int32_t part : {1, 2}) {
        SCOPED_TRACE(part);
        ASSERT_EQ(connect(sampler, "Output", part, out, "Input", 0), 0u);
        EXPECT_EQ(gk_route_reaches_dac(sampler, 0), part <= 1 ? 1 : 0);
        EXPECT_EQ(store.voices[0].direct, part > 1);
        ASSERT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), out, guest_string("Input"), 0), 0u);
        EXPECT_TRUE(store.voices[0].direct);
    }
}

// A voice slot that an instrument's ended voice left, taken since by another
// instrument's voice, follows only the new owner's route: the first one, not
// reaching the line output, does not send it back to the host mixer.
TEST_F(PumpTest, AVoiceSlotFollowsOnlyTheInstrumentThatNowOwnsIt) {
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5), g_.poke16(kData + 0x100 + 2 * i, 7);
    const Item routed = dsp_instrument("sampler_16_f1.dsp");
    const Item ended = dsp_instrument("sampler_16_f1.dsp");
    ASSERT_LT(rec(routed), rec(ended)) << "the stale owner is looked at last";
    poke_list(kList + 0x700, {{0, 0}});
    const Item first = make_sample({{36, kData}, {35, 16}});
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, ended, 18, first, 0, 0, 0)), nullptr);
    started(ended);
    ASSERT_EQ(rec(ended)->voice_mask, 1u);
    store.voices[0] = audiot::RecordingVoice{};  // its one-shot voice ends in the mixer
    const Item second = make_sample({{36, kData + 0x100}, {35, 16}});
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, routed, 18, second, 0, 0, 0)), nullptr);
    started(routed);
    ASSERT_TRUE(store.voices[0].active);
    ASSERT_NE(store.voices[0].sample, gk_sample_host_id(rec(first)));
    ASSERT_EQ(rec(ended)->voice_mask, 1u) << "the ended voice's bit stays";
    ASSERT_EQ(connect(routed, "Output", 0, line_out(), "Input", 0), 0u);
    EXPECT_FALSE(store.voices[0].direct) << "tapped for the instrument that reaches the line output";
    store.tap_value[0] = 1234;
    EXPECT_EQ(frame().first, 1234);
}

// A start, on voices or on the DSP alone, is seen by the next frame wherever
// the graph's counter stands: two short of the revision last built, the
// start moves it one on and the next frame still rebuilds, running the
// restarted instance.
TEST_F(PumpTest, AStartOnVoicesIsSeenWhereverTheCounterStands) {
    put_counter();
    for (const bool voiced : {true, false}) {
        SCOPED_TRACE(voiced);
        const Item inst = started(dsp_instrument("integrator.dsp"));
        ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
        if (voiced) {
            for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
            const Item sample = make_sample({{36, kData}, {35, 16}});
            poke_list(kList + 0x700, {{0, 0}});
            ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, sample, 0, 0, 0)), nullptr);
        }
        frame();
        const uint32_t built = tessel::audio::g_mix.built_rev;
        ASSERT_EQ(gk_mix_graph_rev.load(), built);
        gk_mix_graph_rev.store(built - 2);
        started(inst);
        ASSERT_EQ(store.active_voices(), voiced ? 1u : 0u);
        const uint32_t count = audiot::address_of(sim_of(inst), "Count");
        const uint16_t before = dspp_sim_peek_data(sim_of(inst), count);
        frame();
        EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), count), before + 1);
        gk_DeleteItem(inst);
    }
}

// A sampler in the first item slot follows its route like any other.
TEST_F(PumpTest, AVoiceOfTheInstrumentInTheFirstSlotFollowsTheRoute) {
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
    const Item placeholder = make_sample({{36, kData}, {35, 16}});
    ASSERT_EQ(rec(placeholder), &g_gk.items[0]);
    const Item tmpl = make_template("sampler_16_f1.dsp");
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    const Item sampler = make_instrument(tmpl);
    ASSERT_EQ(rec(sampler), &g_gk.items[0]) << "the instrument takes the freed first slot";
    expect_voice_follows_the_route(sampler, make_sample({{36, kData}, {35, 16}}));
}

// A host voice instrument reaches the line output only by a wire of its own
// into it and only while it has voices; its wire into a DSP instrument's
// input carries nothing, so its voices stay with the host mixer.
TEST_F(PumpTest, OnlyAVoicedHostInstrumentWiredToTheLineOutputIsARoute) {
    put_program("times_256.dsp", block());
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
    const Item sample = make_sample({{36, kData}, {35, 16}});
    const Item voiced = dsp_instrument("sampler_16_f1.dsp");
    poke_list(kList + 0x700, {{0, 0}});
    const Item att = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, voiced, 18, sample, 0, 0, 0);
    ASSERT_NE(rec(att), nullptr);
    started(voiced);
    ASSERT_EQ(store.active_voices(), 1u);
    ASSERT_EQ(rec(voiced)->dspp_handle, nullptr);
    const Item dsp = started(dsp_instrument("times_256.dsp"));
    ASSERT_NE(rec(dsp)->dspp_handle, nullptr);
    const Item out = line_out();
    ASSERT_EQ(connect(dsp, "Output", 0, out, "Input", 0), 0u);
    ASSERT_EQ(connect(voiced, "Output", 0, dsp, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(dsp, 0), 1);
    EXPECT_EQ(gk_route_reaches_dac(voiced, 0), 0) << "through a DSP instrument's input";
    EXPECT_TRUE(store.voices[0].direct);
    ASSERT_EQ(connect(voiced, "Output", 0, out, "Input", 1), 0u);
    EXPECT_EQ(gk_route_reaches_dac(voiced, 0), 1) << "wired to the line output";
    ASSERT_EQ(m2_guest_audio_stop_attachment(ctx(), att, 0), 0u);
    ASSERT_EQ(rec(voiced)->voice_mask, 0u);
    ASSERT_EQ(rec(voiced)->voices_active, 1);
    EXPECT_EQ(gk_route_reaches_dac(voiced, 0), 0) << "no voice left";
}

// The real output mixer in diagnostic-clock mode (735 frames a tick, no
// device), pumped by the timer service after each tick: the ring receives
// exactly the frames mixed since the first pump, every one the instrument's
// constant output.
TEST_F(PumpTest, DiagnosticClockEndToEnd) {
    tessel::AudioShim mixer;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(mixer.init(false, true));
    ::testing::internal::GetCapturedStdout();
    tessel::audio::set_host_audio(nullptr);
    source();  // "Output" holds 1000

    constexpr uint32_t kTicks = 5;
    uint32_t first_pump_at = 0;
    for (uint32_t t = 0; t < kTicks; ++t) {
        mixer.diagnostic_tick();
        if (t == 0) first_pump_at = m2_host_audio_frame_count();
        m2_guest_audio_pump_timers_for_tick(1);
    }
    EXPECT_EQ(first_pump_at, 735u);
    EXPECT_EQ(mixer.dspp_pushed.load(), uint64_t{m2_host_audio_frame_count() - first_pump_at});
    EXPECT_EQ(mixer.dspp_pushed.load(), uint64_t{735 * (kTicks - 1)});
    EXPECT_EQ(mixer.dspp_dropped.load(), 0u);
    EXPECT_EQ(mixer.dspp_nonzero_samples.load(), 2 * mixer.dspp_pushed.load()) << "no silent frame pushed";
    ASSERT_EQ(mixer.dspp_fill, 2u * 735u) << "the last pump's frames wait for the next tick";
    for (uint32_t i = 0; i < mixer.dspp_fill; ++i)
        ASSERT_EQ(mixer.dspp_ring[(mixer.dspp_head + i) % mixer.dspp_ring.size()], 1000) << i;
    mixer.shutdown();
    tessel::audio::set_host_audio(&audiot::kRecordingOps);
}

// In a death-test child: sends standard error to the file log and returns
// the old standard error (exits 2 if it cannot).
int stderr_to(const std::string& log) {
    const int saved = dup(2);
    if (saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    return saved;
}

// Flushes standard error, removes the log and gives back its lines that
// start with prefix, each cut before the first cut after the prefix.
std::string logged_lines(const std::string& log, const char* prefix, const char* cut) {
    std::fflush(stderr);
    std::ifstream in(log);
    std::string text, line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) text += line.substr(0, line.find(cut, std::strlen(prefix))) + "\n";
    std::remove(log.c_str());
    return text;
}

// Ends the child: 0 when text is want, else 1 with both written to saved.
[[noreturn]] void exit_matching(int saved, const std::string& text, const std::string& want) {
    audiot::exit_with_lines(saved, text, want);
}

// The mixer diagnostics are switched once per process: a fresh child sets
// them, runs a window of frames and checks its own standard error.
void mix_trace_child(PPCContext* ctx, Item src, Item mixer, Item gain, const std::string& log) {
    setenv("M2_AUDIO_MIX_DIAG", "1", 1);
    setenv("M2_AUDIO_VOICE_TRACE", std::to_string((src >> 4) & 0xFF).c_str(), 1);
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    if (m2_guest_audio_set_knob_part(ctx, gain, 0, 0.5f) != 0 || m2_guest_audio_set_knob_part(ctx, gain, 3, 0.25f) != 0)
        std::exit(3);
    m2_guest_audio_tick_dspp_frames(47400);  // past the trace's last line, at frame 47104
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char branch[96];
    std::snprintf(branch, sizeof branch, "[audio-branch] w=0 inst=%#x i0(nz=44100 pk=500 mean=500 g=16384) ", mixer);
    const bool ok =
        text.find(branch) != std::string::npos &&
        text.find(" i1(nz=0 pk=0 mean=0 g=0) i2(nz=0 pk=0 mean=0 g=0) i3(nz=44100 pk=250 mean=250 g=8192) ") !=
            std::string::npos &&
        text.find("[voice-frame] n=0 f=0 serial=") != std::string::npos &&
        text.find(" gframe=0 rendered=0 live=1 started=1 mask=0 sim=1 kind=0 sid_v0=0 tap_calls=0 owned=0 tl=0 tr=0 "
                  "arms= sim=2 gmixer=[0 0]\n") != std::string::npos &&
        text.find("[voice-frame] n=16 f=256 ") != std::string::npos &&
        text.find("[voice-frame] n=187 f=44032 ") != std::string::npos &&
        text.find("[voice-frame] n=188 f=44288 ") != std::string::npos &&
        text.find("[voice-frame] n=199 f=47104 ") != std::string::npos &&
        text.find("[voice-frame] n=200 ") == std::string::npos && text.find("[audio-branch] w=1 ") == std::string::npos;
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

TEST_F(PumpTest, BranchWindowsAndVoiceFrameTrace) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x07010000u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 3), 0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_NE(gain, 0u);
    const std::string log = "audio_mix_trace_" + std::to_string(getpid()) + ".txt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mix_trace_child(ctx(), src, mixer, gain, log), ::testing::ExitedWithCode(0), "");
}

// Each full window of mixer frames prints the next window number: two
// windows give the lines w=0 and w=1 and nothing further.
TEST_F(PumpTest, BranchWindowsAreNumberedOneByOne) {
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x07010000u, 0)));
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), gain, 0, 0.5f), 0u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_MIX_DIAG", "1", 1);
        const std::string log = "audio_branch_windows_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        m2_guest_audio_tick_dspp_frames(2 * 44100 + 10);
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "[audio-branch] w=0 inst=%#x i0(nz=44100 pk=500 mean=500 g=16384)\n"
                      "[audio-branch] w=1 inst=%#x i0(nz=44100 pk=500 mean=500 g=16384)\n",
                      mixer, mixer);
        exit_matching(saved, logged_lines(log, "[audio-branch] ", " i1("), buf);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A voice-frame line names every path counted in its frame, the first
// (src-idle) to the last; branch lines stop after the 32nd window.
TEST_F(PumpTest, VoiceFrameLineNamesEveryPathAndBranchLinesStopAfter32Windows) {
    using tessel::audio::VoicePath;
    const Item inst = dsp_instrument("sampler_16_f1.dsp");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        const uint32_t slot = (inst >> 4) & 0xFF;
        setenv("M2_AUDIO_MIX_DIAG", "1", 1);
        setenv("M2_AUDIO_VOICE_TRACE", std::to_string(slot).c_str(), 1);
        const std::string log = "audio_trace_paths_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        for (size_t p = 0; p < static_cast<size_t>(VoicePath::count); ++p)
            for (size_t k = 0; k <= p; ++k) tessel::audio::count_voice_path(static_cast<VoicePath>(p));
        tessel::audio::voice_frame_end(3, -4);
        const int32_t terms[7] = {}, gains[7] = {};
        for (uint32_t f = 0; f < 33 * 44100; ++f) tessel::audio::note_branch_frame(slot, terms, gains);
        const std::string text = logged_lines(log, "[", "\x01");
        const size_t arms = text.find(" arms=");
        const size_t last = text.rfind("[audio-branch] w=");
        const std::string got = (arms == std::string::npos ? "" : text.substr(arms, text.find('\n', arms) - arms)) +
                                "\n" + (last == std::string::npos ? "" : text.substr(last, 20)) + "\n";
        exit_matching(saved, got,
                      " arms= src-idle=1 mixnode=2 sim=3 tap=4 mask0=5 name-miss=6 part-range=7 rate-not-due=8 "
                      "feed-guard=9 feed-tap=10 feed-other=11 gmixer=[3 -4]\n[audio-branch] w=31 \n");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}


// Branch statistics follow eight instruments at once, each in its own
// window; a ninth is not followed and takes no one's place.
TEST_F(PumpTest, BranchStatisticsFollowEightInstrumentsAndNoNinth) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        const std::string log = "audio_branch_ninth_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        int32_t terms[7] = {}, gains[7] = {};
        for (uint32_t f = 0; f < 44100; ++f)
            for (uint32_t slot = 0; slot < 9; ++slot) {
                terms[0] = static_cast<int32_t>(slot) + 1;
                tessel::audio::note_branch_frame(slot, terms, gains);
            }
        std::string want;
        for (uint32_t slot = 0; slot < 8; ++slot) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "[audio-branch] w=0 inst=%#x i0(nz=44100 pk=%u mean=%u g=0)\n",
                          tessel::audio::item_of_slot(slot), slot + 1, slot + 1);
            want += buf;
        }
        exit_matching(saved, logged_lines(log, "[audio-branch] ", " i1("), want);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
// The switch may name the first item slot: its instrument's frames are traced.
TEST_F(PumpTest, TheInstrumentInTheFirstSlotCanBeTraced) {
    const Item placeholder = make_sample({{36, kData}, {35, 16}});
    ASSERT_EQ(rec(placeholder), &g_gk.items[0]);
    const Item tmpl = make_template("sampler_16_f1.dsp");
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    ASSERT_EQ(rec(make_instrument(tmpl)), &g_gk.items[0]);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_VOICE_TRACE", "0", 1);
        const std::string log = "audio_trace_first_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        tessel::audio::voice_frame_end(0, 0);
        exit_matching(saved, logged_lines(log, "[voice-frame] ", " f="), "[voice-frame] n=0\n");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The voice trace of a sampler counts the voices that play its own sample;
// a bit of its mask whose voice plays nothing is not one.
TEST_F(PumpTest, VoiceFrameTraceCountsTheOwnedVoices) {
    const Item sampler = playing_sampler();
    ASSERT_EQ(store.active_voices(), 1u);
    rec(sampler)->voice_mask |= 1u << 5;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_VOICE_TRACE", std::to_string((sampler >> 4) & 0xFF).c_str(), 1);
        const std::string log = "audio_voice_owned_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        m2_guest_audio_tick_dspp_frames(2);
        std::string text = logged_lines(log, "[voice-frame] ", " tl=");
        for (size_t at = 0; (at = text.find(" serial=", at)) != std::string::npos;)
            text.erase(at, text.find(" mask=", at) - at);  // counters of the run, not of the voice
        exit_matching(saved, text,
                      "[voice-frame] n=0 f=0 mask=0x21 sim=0 kind=0 sid_v0=1 tap_calls=0 owned=1\n"
                      "[voice-frame] n=1 f=1 mask=0x21 sim=0 kind=0 sid_v0=1 tap_calls=0 owned=1\n");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// In a fresh child with the voice trace on traced: runs setup, ends one
// frame and expects its line from " gframe=" up to " tl=".
void expect_voice_frame(Item traced, const std::function<void()>& setup, const std::string& want) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_VOICE_TRACE", std::to_string((traced >> 4) & 0xFF).c_str(), 1);
        const std::string log = "audio_voice_frame_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        setup();
        tessel::audio::voice_frame_end(0, 0);
        std::string text = logged_lines(log, "[voice-frame] ", " tl=");
        const size_t from = text.find(" gframe=");
        if (from != std::string::npos) text.erase(0, from);
        exit_matching(saved, text, want);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << want;
}

// The voice line names the guest frame from the frame mailbox word, 0 with
// no guest context, and reads only the traced instrument's own mask, up to
// voice 31: another instrument's voice 0 is not its sid_v0.
TEST_F(PumpTest, VoiceFrameLineReadsTheGuestFrameAndOnlyTheTracedMask) {
    const Item playing = playing_sampler();
    ASSERT_EQ(rec(playing)->voice_mask, 1u);
    const uint32_t sid = store.voices[0].sample;
    ASSERT_NE(sid, 0u);
    const Item idle = playing_sampler();
    stop_voices(idle);  // started still, without a voice
    ASSERT_EQ(rec(idle)->voice_mask, 0u);
    ASSERT_EQ(store.voices[0].sample, sid);

    g_.poke32(0x3F0000, 4321);
    expect_voice_frame(playing, [] {},
                       " gframe=4321 rendered=0 live=1 started=1 mask=0x1 sim=0 kind=0 sid_v0=" + std::to_string(sid) +
                           " tap_calls=0 owned=1\n");
    expect_voice_frame(idle, [] { g_gk.context = nullptr; },
                       " gframe=0 rendered=0 live=1 started=1 mask=0 sim=0 kind=0 sid_v0=0 tap_calls=0 owned=0\n");
    // The playing voice moved to the last slot is still the instrument's.
    expect_voice_frame(
        playing,
        [&] {
            store.voices[31] = store.voices[0];
            store.voices[0] = audiot::RecordingVoice{};
            rec(playing)->voice_mask = 1u << 31;
        },
        " gframe=4321 rendered=0 live=1 started=1 mask=0x80000000 sim=0 kind=0 sid_v0=" + std::to_string(sid) +
            " tap_calls=0 owned=1\n");
}

// The trace switch names an item slot: unset, or past the item table, no
// slot is traced (-1); the last slot of the table is.
TEST_F(PumpTest, TheTracedSlotIsMinusOneUnlessTheSwitchNamesASlot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string past = std::to_string(GK_ITEM_RECORDS), last = std::to_string(GK_ITEM_RECORDS - 1);
    for (const auto& [value, want] : {std::pair<const char*, int32_t>{nullptr, -1}, {past.c_str(), -1},
                                      {last.c_str(), GK_ITEM_RECORDS - 1}}) {
        auto child = [&, value = value, want = want] {
            if (value)
                setenv("M2_AUDIO_VOICE_TRACE", value, 1);
            else
                unsetenv("M2_AUDIO_VOICE_TRACE");
            std::exit(tessel::audio::voice_trace_slot() == want ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << (value ? value : "unset");
    }
}

// The frame, partition and voice lines are switched once per process: a
// fresh child sets the switches, ticks a two-output instrument past its
// frame lines and one without an output once, rewires a sampler past the cap
// of the partition lines, sets its knobs (and the amplitude of a sampler
// holding only a placeholder), and checks its own standard error, which it
// hands back on a mismatch.
TEST_F(PumpTest, FramePartitionAndVoiceLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        setenv("M2_AUDIO_VOICE_DIAG", "1", 1);
        const int saved = dup(2);
        const std::string log = "audio_pump_lines_" + std::to_string(getpid()) + ".txt";
        if (saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
        DsppProgram two;
        two.code = {dasm::kSleep};
        two.resources = {{"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 5}, {"Level", DSPP_KIND_KNOB, 1},
                         {"OutputB", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 6}};
        put_program("triangle.dsp", two);
        const Item tri = started(dsp_instrument("triangle.dsp"));
        const uint32_t first = g_gk.audio.dspp_frame_counter + 1;
        m2_guest_audio_tick_dspp_frames(9);  // a line for each of the first eight
        DsppProgram quiet;  // no output to read: its words read as zero
        quiet.code = {dasm::kSleep};
        quiet.resources = {{"Level", DSPP_KIND_KNOB, 1}};
        put_program("latch.dsp", quiet);
        const Item silent = started(dsp_instrument("latch.dsp"));
        const uint32_t silent_frame = g_gk.audio.dspp_frame_counter + 1;
        m2_guest_audio_tick_dspp_frames(1);
        for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
        const Item sample = make_sample({{36, kData}, {35, 16}});
        const Item sampler = dsp_instrument("sampler_16_v1.dsp");
        poke_list(kList + 0x700, {{0, 0}});
        gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, sampler, 18, sample, 0, 0, 0);
        started(sampler);  // partition line 0
        const Item out = line_out();
        for (uint32_t k = 0; k < 17; ++k) {  // lines 1 to 34, the last two past the cap
            connect(sampler, "Output", 0, out, "Input", 0);
            m2_guest_audio_disconnect_instrument_parts(ctx(), out, guest_string("Input"), 0);
        }
        const Item amp = knob(sampler, "Amplitude"), rate = knob(sampler, "SampleRate");
        m2_guest_audio_set_knob_part(ctx(), amp, 0, 0.5f);
        m2_guest_audio_set_knob_part(ctx(), amp, 0, 0.51f);  // the same gain to a twentieth: no line
        m2_guest_audio_set_knob_part(ctx(), rate, 0, 22050.0f);
        // A sampler started on a placeholder alone has no voice to refresh: no line.
        const Item held = dsp_instrument("sampler_16_v1.dsp");
        const Item placeholder = make_sample({{22, 1}});
        poke_list(kList + 0x600, {{36, kData + 0x400}, {35, 16}, {0, 0}});
        if (m2_guest_audio_set_item_info(ctx(), placeholder, kList + 0x600) != 0) std::exit(3);
        gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, held, 18, placeholder, 0, 0, 0);
        started(held);
        if (!rec(held)->voices_active || rec(held)->voice_mask != 0) std::exit(4);
        m2_guest_audio_set_knob_part(ctx(), knob(held, "Amplitude"), 0, 0.25f);
        std::fflush(stderr);
        std::ifstream in(log);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("[audio-dspp] inst=", 0) == 0 || line.rfind("[audio-partition] ", 0) == 0 ||
                line.rfind("[audio-voice] ", 0) == 0)
                text += line + "\n";
        std::remove(log.c_str());
        std::string want;
        char buf[160];
        for (uint32_t f = 0; f < 8; ++f) {
            std::snprintf(buf, sizeof buf, "[audio-dspp] inst=%#x frame=%u out0=0x5 out1=0x6\n", tri, first + f);
            want += buf;
        }
        std::snprintf(buf, sizeof buf, "[audio-dspp] inst=%#x frame=%u out0=0 out1=0\n", silent, silent_frame);
        want += buf;
        for (uint32_t n = 0; n < 32; ++n) {
            std::snprintf(buf, sizeof buf, "[audio-partition] n=%u inst=%#x voice=0 direct=%d\n", n, sampler,
                          n % 2 ? 0 : 1);
            want += buf;
        }
        std::snprintf(buf, sizeof buf,
                      "[audio-voice] n=0 inst=%#x sid=1 rate=44100.0 gain=0.5000\n"
                      "[audio-voice] n=1 inst=%#x sid=0 rate=22050.0 gain=0.5100\n",
                      sampler, sampler);
        want += buf;
        audiot::exit_with_lines(saved, text, want);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Each start gives an instrument eight more frame lines, but the process
// prints 4,096 of them at most: a fresh child restarts one instrument 513
// times, ticking eight frames each time, and counts its lines.
TEST_F(PumpTest, FrameLinesStopAtTheProcessCap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const std::string log = "audio_frame_cap_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        const Item inst = dsp_instrument("noise.dsp");
        for (uint32_t i = 0; i < 513; ++i) {
            if (m2_guest_audio_start_instrument(ctx(), inst, 0) != 0) std::exit(4);
            m2_guest_audio_tick_dspp_frames(8);
            if (m2_guest_audio_stop_instrument(ctx(), inst, 0) != 0) std::exit(5);
        }
        const std::string text = logged_lines(log, "[audio-dspp] inst=", " ");
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        exit_matching(saved, std::to_string(lines) + " lines\n", "4096 lines\n");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The kernel accumulator and mix lines are switched once per process: a
// fresh child sets the switches, folds nine frames of kernel output in (the
// second with its right word left at 0) and checks its own standard error,
// which it hands back on a mismatch: a line per word read, 16 at most, and a
// line per frame heard, 8 at most.
TEST_F(PumpTest, KernelAccumulatorAndMixLinesUpToTheirCaps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        setenv("M2_AUDIO_MIX_DIAG", "1", 1);
        const int saved = dup(2);
        const std::string log = "audio_head_lines_" + std::to_string(getpid()) + ".txt";
        if (saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
        DsppProgram k;
        k.name = "nanokernel";
        k.code = {dasm::kSleep};
        k.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED},
                       {"Amplitude", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}};
        put_program("nanokernel.dsp", k);
        set_output(source(), 0);
        auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
        uint32_t acc = DSPP_NO_ADDRESS, amp = DSPP_NO_ADDRESS;
        if (!space || dspp_sim_space_export_address(space, "gMixer", &acc) != 0 ||
            dspp_sim_space_export_address(space, "Amplitude", &amp) != 0 || acc != 0 || amp != 2)
            std::exit(4);
        dspp_sim_space_poke_kernel_data(space, amp, 16384);
        for (uint32_t f = 0; f < 9; ++f) {
            dspp_sim_space_poke_kernel_data(space, acc, static_cast<uint16_t>(1000 + 2 * f));
            if (f != 1) dspp_sim_space_poke_kernel_data(space, acc + 1, static_cast<uint16_t>(-2000));
            frame();
        }
        std::fflush(stderr);
        std::ifstream in(log);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("[audio-head] ", 0) == 0 || line.rfind("[audio-mix] ", 0) == 0) text += line + "\n";
        std::remove(log.c_str());
        std::string want;
        uint32_t heads = 0, mixes = 0;
        char buf[128];
        for (uint32_t f = 0; f < 9; ++f) {
            for (uint32_t ch = 0; ch < 2; ++ch) {
                if ((ch == 1 && f == 1) || heads == 16) continue;
                std::snprintf(buf, sizeof buf, "[audio-head] n=%u ch=%u gMixer=0 amp_addr=0x2 acc=%d amp=16384\n",
                              heads++, ch, ch ? -2000 : int(1000 + 2 * f));
                want += buf;
            }
            if (mixes == 8) continue;
            std::snprintf(buf, sizeof buf, "[audio-mix] n=%u gmixer=[%u %d]\n", mixes++, 500 + f, f == 1 ? 0 : -1000);
            want += buf;
        }
        audiot::exit_with_lines(saved, text, want);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A chain of mixers is heard to the depth bound: the source behind eight
// mixers reaches the line output, behind nine it is cut off. A pass-through
// patch at the end of the chain counts as one more level: behind seven
// mixers it still reads its input, behind eight it is past the bound.
TEST_F(PumpTest, AMixerChainIsHeardOnlyWithinTheDepthBound) {
    const auto s = [&](const char* n) { return guest_string(n); };
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const struct {
        int mixers;
        bool pass_through, heard;
    } cases[] = {{8, false, true}, {9, false, false}, {7, true, true}, {8, true, false}};
    for (const auto& c : cases) {
        std::vector<Item> made = {line_out()};
        const char* in = "Input";
        for (int i = 0; i < c.mixers; ++i) {
            const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0)));
            rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
            ASSERT_EQ(connect(mixer, "Output", 0, made.back(), "Input", 0), 0u);
            made.push_back(mixer);
        }
        if (c.pass_through) {
            const Item pass = started(make_instrument(create_patch(kCmds)));
            ASSERT_EQ(connect(pass, "Out", 0, made.back(), "Input", 0), 0u);
            made.push_back(pass);
            in = "In";
        }
        made.push_back(source());
        ASSERT_EQ(connect(made.back(), "Output", 0, made[made.size() - 2], in, 0), 0u);
        gk_mix_graph_rev.fetch_add(1);
        EXPECT_EQ(frame().first != 0, c.heard) << c.mixers << " mixers" << (c.pass_through ? " and a patch" : "");
        for (const Item item : made) gk_DeleteItem(item);
    }
}


// A mixer hears a voiced sampler through its voices' tap: what a tapped voice
// gives, at the mixer's gain, and not the tapped voice of another sampler
// heard on the right; nothing once the voice is mixed directly.
TEST_F(PumpTest, AMixerHearsAVoicedSamplerThroughItsTap) {
    const Item sampler = playing_sampler();
    const Item other = playing_sampler();
    ASSERT_EQ(store.active_voices(), 2u);
    ASSERT_EQ(rec(sampler)->voice_mask, 1u);
    ASSERT_EQ(connect(other, "Output", 0, line_out(), "Input", 1), 0u);
    store.voices[0].direct = false;
    store.tap_value[0] = 1234;
    store.tap_value[1] = 100;
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020003u, 0)));
    rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
    ASSERT_EQ(connect(sampler, "Output", 0, mixer, "Input", 0), 0u);
    gk_mix_graph_rev.fetch_add(1);
    EXPECT_EQ(frame(), std::make_pair(1232, 100));
    store.voices[0].direct = true;
    EXPECT_EQ(frame(), std::make_pair(0, 100));
}

// A stereo sampler's right part reaches a mixer, and a line output, through
// its voices' tap too.
TEST_F(PumpTest, AMixerHearsTheRightPartOfAVoicedStereoSampler) {
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 5);
    const Item sample = make_sample({{36, kData}, {35, 16}});
    const Item sampler = dsp_instrument("sampler_8_f2.dsp");  // no file: no instance
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, sampler, 18, sample, 0, 0, 0)), nullptr);
    started(sampler);
    ASSERT_EQ(rec(sampler)->dspp_handle, nullptr);
    ASSERT_EQ(rec(sampler)->voice_mask, 1u);
    store.voices[0].direct = false;
    store.tap_value[0] = 1234;
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
    rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
    ASSERT_EQ(connect(sampler, "Output", 1, mixer, "Input", 0), 0u);
    EXPECT_EQ(frame(), std::make_pair((1234 * 32767) >> 15, 0));
    ASSERT_EQ(connect(sampler, "Output", 1, line_out(), "Input", 1), 0u);
    EXPECT_EQ(frame(), std::make_pair((1234 * 32767) >> 15, 1234)) << "the line output's right part";
}

// A mixer wired into a DSPP instance carries a route through it to the line
// output, and each frame writes its outputs into the data words the instance
// reads; a stopped mixer writes silence there.
TEST_F(PumpTest, AMixerWritesItsOutputsIntoTheWordsADsppInstanceReads) {
    put_program("times_256.dsp", block());
    const Item src = source();
    const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0)));
    const Item mid = started(dsp_instrument("times_256.dsp"));
    const Item out = line_out();
    ASSERT_EQ(connect(src, "Output", 0, mixer, "Input", 0), 0u);
    ASSERT_EQ(connect(mixer, "Output", 1, mid, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(mixer, 0), 0) << "the instance reaches nothing yet";
    ASSERT_EQ(connect(mid, "Output", 0, out, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(mixer, 0), 1);
    GuestItemRecord* gain = rec(knob(mixer, "Gain"));
    gain->knob_values[0] = 0.5f;
    gain->knob_values[1] = 0.25f;
    gk_mix_graph_rev.fetch_add(1);
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    const uint32_t word = sim_of(mid)->code[0] & 0x3FF;  // the operand wired to output 1
    (void)frame();
    EXPECT_EQ(static_cast<int16_t>(dspp_sim_space_peek_kernel_data(space, word)), 250);
    EXPECT_EQ(static_cast<int16_t>(dspp_sim_space_peek_kernel_data(space, word - 1)), 500) << "output 0 before it";
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), mixer, 0), 0u);
    (void)frame();
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, word), 0u);
}

// Runs one frame in a fresh child with the voice trace on the instrument
// traced and expects the paths its frame line names, as " arms= path=n ...".
void expect_voice_paths(Item traced, const std::string& want) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_VOICE_TRACE", std::to_string((traced >> 4) & 0xFF).c_str(), 1);
        const std::string log = "audio_voice_paths_" + std::to_string(getpid()) + ".txt";
        const int saved = stderr_to(log);
        m2_guest_audio_tick_dspp_frames(1);
        const std::string text = logged_lines(log, "[voice-frame] ", "\x01");
        const size_t arms = text.find(" arms=");
        exit_matching(saved, arms == std::string::npos ? text : text.substr(arms, text.find(" gmixer", arms) - arms),
                      want);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << want;
}

// The voice trace of a sampler feeding a mixer names the path its sample
// took: the tap of its voices, or none for a sampler without a voice.
TEST_F(PumpTest, VoiceTraceNamesTheTapOrNoVoiceOfASamplerFeedingAMixer) {
    for (const bool voiced : {true, false}) {
        const Item sampler = playing_sampler();
        store.voices[0].direct = false;
        if (!voiced) stop_voices(sampler);  // started still, without a voice
        ASSERT_EQ(rec(sampler)->voice_mask, voiced ? 1u : 0u);
        const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020003u, 0)));
        ASSERT_EQ(connect(sampler, "Output", 0, mixer, "Input", 0), 0u);
        expect_voice_paths(sampler, voiced ? " arms= tap=1" : " arms= mask0=1");
        ASSERT_EQ(gk_DeleteItem(mixer), 0u);
        ASSERT_EQ(gk_DeleteItem(sampler), 0u);
    }
}

// A template file may offer fewer output words than its catalog entry, or
// none under the port's name: a mixer wired from such a part hears silence,
// not the word after the output, and the trace names why.
TEST_F(PumpTest, AMixerFedPastItsSourcesOutputWordsHearsSilence) {
    // The catalog gives both files a two-part Output; these give one word, or a plain data word.
    put_program("sampler_8_f2.dsp", [] {
        DsppProgram p;
        p.code = {dasm::kSleep};
        p.resources = {{"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}, {"Next", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 321}};
        return p;
    }());
    put_program("line_in.dsp", [] {
        DsppProgram p;
        p.code = {dasm::kSleep};
        p.resources = {{"Output", DSPP_KIND_DATA, 2, 2, 0, 0, 555}};
        return p;
    }());
    const struct {
        const char* file;
        uint32_t part;
        const char* path;
    } cases[] = {{"sampler_8_f2.dsp", 0, " arms= sim=1"},
                 {"sampler_8_f2.dsp", 1, " arms= part-range=1"},
                 {"line_in.dsp", 0, " arms= name-miss=1"}};
    // Each mixer is heard directly at full gain: only the first feed reaches the DAC.
    for (const auto& c : cases) {
        const Item src = started(dsp_instrument(c.file));
        const Item mixer = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0)));
        rec(knob(mixer, "Gain"))->knob_values[0] = 1.0f;
        ASSERT_EQ(connect(src, "Output", c.part, mixer, "Input", 0), 0u) << c.file << " part " << c.part;
        // Before any frame: the trace switch is read at the first.
        expect_voice_paths(src, c.path);
    }
    EXPECT_EQ(frame(), std::make_pair(999, 0));
}

// The voice trace of an instrument names the path its frame took into a
// line output (read, not due at the line output's rate, guarded off as
// stopped, through its voices' tap, or without a voice) and into a mixer
// (its instance's word, idle as stopped, or a node's outputs).
TEST_F(PumpTest, VoiceTraceNamesThePathOfEachFeed) {
    const auto mixer = [&] {
        const Item m = started(make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0)));
        rec(knob(m, "Gain"))->knob_values[0] = 1.0f;
        return m;
    };
    {
        const Item src = source();
        ASSERT_EQ(connect(src, "Output", 0, line_out(), "Input", 0), 0u);
        expect_voice_paths(src, " arms= feed-other=1");
        ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), src, 0), 0u);
        source();  // a frame with something started reads the line outputs
        expect_voice_paths(src, " arms= feed-guard=1");
    }
    {
        const Item src = source();
        ASSERT_EQ(connect(src, "Output", 0, line_out(2), "Input", 0), 0u);
        g_gk.audio.dspp_frame_counter = 0;  // the next frame is odd
        expect_voice_paths(src, " arms= rate-not-due=1");
    }
    {
        const Item sampler = playing_sampler();
        ASSERT_EQ(connect(sampler, "Output", 0, line_out(), "Input", 0), 0u);
        expect_voice_paths(sampler, " arms= feed-tap=1");
        stop_voices(sampler);
        ASSERT_EQ(rec(sampler)->voice_mask, 0u);
        expect_voice_paths(sampler, " arms= mask0=1");
    }
    {
        const Item src = source();
        ASSERT_EQ(connect(src, "Output", 0, mixer(), "Input", 0), 0u);
        expect_voice_paths(src, " arms= sim=1");
        ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), src, 0), 0u);
        expect_voice_paths(src, " arms= src-idle=1");
    }
    {
        const Item feeder = mixer();
        ASSERT_EQ(connect(feeder, "Output", 0, mixer(), "Input", 0), 0u);
        expect_voice_paths(feeder, " arms= mixnode=1");
        ASSERT_EQ(connect(feeder, "Output", 1, line_out(), "Input", 0), 0u);
        expect_voice_paths(feeder, " arms= mixnode=1 feed-other=1");
    }
}


// A host pass-through reads the first port of the connection's source name,
// which must be an input: a later port of that name does not take its place,
// and a source name no port has is silence.
TEST_F(PumpTest, AHostPassThroughReadsTheFirstPortOfItsSourceName) {
    const auto s = [&](const char* n) { return guest_string(n); };
    const struct {
        std::vector<std::vector<uint32_t>> commands;
        int heard;
    } cases[] = {
        {{{257, s("In"), 1, 0}, {257, s("In"), 1, 1}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}},
         1000},
        {{{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("Elsewhere"), 0, 0, s("Out"), 0}, {0}}, 0},
    };
    for (const auto& c : cases) {
        put_commands(kCmds, c.commands);
        const Item pass = started(make_instrument(create_patch(kCmds)));
        const Item src = source();
        const Item out = line_out();
        ASSERT_EQ(connect(src, "Output", 0, pass, "In", 0), 0u) << c.heard;
        ASSERT_EQ(connect(pass, "Out", 0, out, "Input", 0), 0u) << c.heard;
        EXPECT_EQ(frame().first, c.heard);
        for (const Item i : {pass, src, out}) ASSERT_EQ(gk_DeleteItem(i), 0u);
    }
}

}  // namespace
