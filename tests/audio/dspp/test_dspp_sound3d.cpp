// The DSP programs of the 3D sound patch in the synthetic data set, run by
// the simulator frame by frame and checked word by word against host-side
// references: the arithmetic blocks of the tap's rate loop and the level,
// the envelope ramp, the ear filter, the delay writer recording into a
// delay line and the drifting tap playing one.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "dspp_test_util.h"

namespace {

using namespace dspp_test;

int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
int32_t sat20(int32_t v) { return std::clamp(v, -(1 << 19), (1 << 19) - 1); }
// A Q15 product as the DSP forms it: 20 bits, four of them below the value.
int32_t product20(int32_t a, int32_t b) { return (a * b) >> 11; }
int16_t q15(int32_t a, int32_t b) { return static_cast<int16_t>(product20(a, b) >> 4); }

// One instance of a 3D sound program in its own space. Knobs are set in
// their own data words; an input is connected to a data word of the space
// the first time it is set.
class Block {
public:
    explicit Block(const std::string& name) : sim_(space_.make(sound3d_program(name))) {
        EXPECT_NE(sim_, nullptr) << name;
    }
    DsppSim* sim() const { return sim_; }
    uint32_t address(const std::string& name) const {
        const DsppTemplate* t = dspp_sim_resources(sim_);
        for (uint32_t i = 0; t && i < t->resource_count; ++i)
            if (name == t->resources[i].name) return t->resources[i].address;
        ADD_FAILURE() << "no resource " << name;
        return 0;
    }
    void set(const std::string& port, int32_t value, uint32_t part = 0) {
        const DsppTemplate* t = dspp_sim_resources(sim_);
        uint32_t word = address(port) + part;
        for (uint32_t i = 0; t && i < t->resource_count; ++i) {
            if (port != t->resources[i].name || t->resources[i].kind != DSPP_KIND_INPUT) continue;
            auto [it, added] = inputs_.try_emplace(port + "/" + std::to_string(part), 0u);
            if (added) {
                EXPECT_EQ(dspp_sim_space_reserve_words(space_.get(), 1, &it->second), 0);
                EXPECT_EQ(dspp_sim_connect(sim_, port.c_str(), part, uint16_t(0x8000 | it->second)), 0);
            }
            word = it->second;
        }
        dspp_sim_poke_data(sim_, word, static_cast<uint16_t>(value));
    }
    int16_t get(const std::string& name, uint32_t part = 0) const {
        return static_cast<int16_t>(dspp_sim_peek_data(sim_, address(name) + part));
    }
    void tick() { dspp_sim_tick(sim_); }

private:
    Space space_;
    DsppSim* sim_;
    std::map<std::string, uint32_t> inputs_;
};

}  // namespace

// Each arithmetic block over operands at the edges of the signal range:
// saturating where its name says so, wrapping where it says it does not
// clip, products dropping their low 15 bits.
TEST(DsppSound3d, ArithmeticBlocksMatchTheirReferences) {
    struct Row {
        const char* program;
        std::vector<const char*> ports;
        std::function<int16_t(int32_t, int32_t, int32_t)> reference;
    };
    const Row rows[] = {
        {"subtract.dsp", {"InputA", "InputB"}, [](int32_t a, int32_t b, int32_t) { return sat16(a - b); }},
        {"multiply.dsp", {"InputA", "InputB"}, [](int32_t a, int32_t b, int32_t) { return q15(a, b); }},
        {"timesplus_noclip.dsp", {"InputA", "InputB", "InputC"},
         [](int32_t a, int32_t b, int32_t c) { return static_cast<int16_t>(q15(a, b) + c); }},
        {"times_256.dsp", {"Input"}, [](int32_t a, int32_t, int32_t) { return sat16(a * 256); }},
    };
    const int32_t operands[][3] = {{0, 0, 0},          {100, 300, -7},       {128, -129, 32767},
                                   {-128, 16384, 100}, {32767, -32768, 5},   {-32768, 32767, -32768},
                                   {-20000, -20000, 30000}, {127, 127, -1}, {-3, 5, 1}};
    for (const Row& row : rows) {
        Block b(row.program);
        if (!b.sim()) continue;
        for (const auto& o : operands) {
            for (size_t i = 0; i < row.ports.size(); ++i) b.set(row.ports[i], o[i]);
            b.tick();
            EXPECT_EQ(b.get("Output"), row.reference(o[0], o[1], o[2]))
                << row.program << " " << o[0] << " " << o[1] << " " << o[2];
        }
    }
}

// The envelope steps Env.current toward Env.request by Env.incr a frame,
// landing on it exactly (up, then down past zero, then a step larger than
// the distance), and scales it by Amplitude.
TEST(DsppSound3d, EnvelopeRampsToTheRequestByTheIncrement) {
    Block b("envelope.dsp");
    ASSERT_NE(b.sim(), nullptr);
    b.set("Amplitude", 16384);
    int32_t current = 0;
    struct Leg {
        int32_t request, incr;
        int frames;
    };
    for (const Leg& leg : {Leg{1000, 300, 6}, Leg{-500, 300, 7}, Leg{-400, 32767, 2}, Leg{32767, 20000, 3}}) {
        b.set("Env.request", leg.request);
        b.set("Env.incr", leg.incr);
        for (int f = 0; f < leg.frames; ++f) {
            const int32_t d = leg.request - current;
            current = std::abs(d) <= leg.incr ? leg.request : current + (d > 0 ? leg.incr : -leg.incr);
            b.tick();
            ASSERT_EQ(b.get("Env.current"), current) << leg.request << " frame " << f;
            ASSERT_EQ(b.get("Output"), q15(current, 16384)) << leg.request << " frame " << f;
        }
    }
}

// The ear filter: the input fed through, the input of three frames
// before, and the last output fed back, summed with saturation (the
// products' low bits summed before they drop).
TEST(DsppSound3d, Filter3dFeedsTheInputTheThirdBeforeAndItsLastOutput) {
    Block b("filter_3d.dsp");
    ASSERT_NE(b.sim(), nullptr);
    const int32_t feed = 16384, beta = 9830, alpha = 6553;
    b.set("Feed", feed);
    b.set("Beta", beta);
    b.set("Alpha", alpha);
    const int32_t in[] = {1000, -2001, 3003, 32767, 32767, 32767, -32768, -32768, -32768, 7, 0, 0, 0, 0};
    int32_t x[3] = {0, 0, 0}, y = 0;  // in[n-1], in[n-2], in[n-3]; the last output
    for (size_t n = 0; n < std::size(in); ++n) {
        b.set("Input", in[n]);
        b.tick();
        const int32_t sum = sat20(sat20(product20(feed, in[n]) + product20(beta, x[2])) + product20(alpha, y));
        y = static_cast<int16_t>(sum >> 4);
        ASSERT_EQ(b.get("Output"), y) << "frame " << n;
        x[2] = x[1];
        x[1] = x[0];
        x[0] = in[n];
    }
}

// The delay writer records its input into the delay line on its output
// FIFO, one value a frame, in order.
TEST(DsppSound3d, DelayWriterRecordsItsInputIntoTheLine) {
    Block b("delay_f1.dsp");
    ASSERT_NE(b.sim(), nullptr);
    constexpr uint32_t kFrames = 64;
    DsppDelayLine* line = dspp_delay_line_create(kFrames * 2, 1, 1);
    ASSERT_NE(line, nullptr);
    const uint32_t channel = b.address("OutFIFO");
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(b.sim(), channel, line, 1, 0), 0);
    auto value = [](uint32_t f) { return static_cast<int16_t>(f % 2 ? -37 * int32_t(f) : 211 * int32_t(f) + 1); };
    for (uint32_t f = 0; f < 48; ++f) {
        b.set("Input", value(f));
        b.tick();
    }
    // The FIFO holds at most its eight latest values back from the line.
    for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(line->samples[i], value(i)) << i;
    for (uint32_t i = 48; i < kFrames; ++i) ASSERT_EQ(line->samples[i], 0) << i;
    dspp_sim_dma_detach_delay_line(b.sim(), channel);
    dspp_delay_line_destroy(line);
}

// The drifting tap plays its line at one value a frame plus SampleRate,
// scaled by Amplitude, one frame late; Drift counts the values read beyond
// one a frame; its fraction survives another program's use of the shared
// phase register between frames.
TEST(DsppSound3d, DriftTapPlaysTheLineAtItsDriftingRate) {
    struct Case {
        int32_t rate, amp;
        uint32_t frames;
    };
    for (const Case& c : {Case{0, 0x7FFF, 40}, Case{16384, 0x7FFF, 30}, Case{-16384, 0x4000, 40},
                          Case{-32768, 0x7FFF, 20}, Case{32767, -20000, 28}, Case{-6000, 0x7FFF, 40}}) {
        Block b("sampler_drift_v1.dsp");
        ASSERT_NE(b.sim(), nullptr);
        constexpr uint32_t kFrames = 64;
        DsppDelayLine* line = dspp_delay_line_create(kFrames * 2, 1, 0);
        ASSERT_NE(line, nullptr);
        for (uint32_t i = 0; i < kFrames; ++i) line->samples[i] = static_cast<int16_t>(i < 40 ? 150 * (i + 1) : -90 * i);
        const uint32_t channel = b.address("InFIFO");
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(b.sim(), channel, line, 0, 0), 0);
        b.set("SampleRate", c.rate);
        b.set("Amplitude", c.amp);
        const uint64_t step = static_cast<uint64_t>(32768 + c.rate);
        for (uint32_t f = 0; f < c.frames; ++f) {
            b.tick();
            dspp_sim_dspi_write(b.sim(), dasm::fifo_phase(3), 0x5555);  // another tap's phase
            const uint32_t k = static_cast<uint32_t>((f * step) >> 15);
            ASSERT_EQ(b.get("Output"), q15(line->samples[k], c.amp)) << c.rate << " frame " << f;
            const int32_t drift = static_cast<int32_t>(((f + 1) * step) >> 15) - static_cast<int32_t>(f + 1);
            ASSERT_EQ(b.get("Drift"), drift) << c.rate << " frame " << f;
        }
        dspp_sim_dma_detach_delay_line(b.sim(), channel);
        dspp_delay_line_destroy(line);
    }
}
