// The sampler program of the synthetic data set (the builders' variable-rate
// sampler) run by the simulator: a delay line attached to its input FIFO's
// DMA channel feeds it, and its Output word, read after every frame, plays
// the line's samples at the SampleRate knob's rate, scaled by Amplitude.
#include "dspp_test_util.h"

namespace {

using namespace dspp_test;

// The output words of frames ticks of the sampler playing a mono line of
// 64 known samples (100, 200, ...; the last ones negative) at rate and amp.
std::vector<int16_t> play(uint16_t rate, uint16_t amp, uint32_t frames, std::vector<int16_t>* samples) {
    Space space;
    DsppSim* sim = space.make(sampler_program("sampler_16_v1.dsp"));
    EXPECT_NE(sim, nullptr);
    if (!sim) return {};
    auto address = [sim](const char* name) {
        const DsppTemplate* t = dspp_sim_resources(sim);
        for (uint32_t i = 0; i < t->resource_count; ++i)
            if (std::strcmp(t->resources[i].name, name) == 0) return t->resources[i].address;
        ADD_FAILURE() << name;
        return 0u;
    };
    constexpr uint32_t kFrames = 64;
    DsppDelayLine* line = dspp_delay_line_create(kFrames * 2, 1, 0);
    for (uint32_t i = 0; i < kFrames; ++i) line->samples[i] = static_cast<int16_t>(i < 48 ? 100 * (i + 1) : -50 * i);
    samples->assign(line->samples, line->samples + kFrames);
    const uint32_t channel = address("InFIFO");
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, channel, line, 0, 0), 0);
    dspp_sim_poke_data(sim, address("SampleRate"), rate);
    dspp_sim_poke_data(sim, address("Amplitude"), amp);
    std::vector<int16_t> out;
    for (uint32_t f = 0; f < frames; ++f) {
        dspp_sim_tick(sim);
        out.push_back(static_cast<int16_t>(dspp_sim_peek_data(sim, address("Output"))));
    }
    dspp_sim_dma_detach_delay_line(sim, channel);
    dspp_delay_line_destroy(line);
    return out;
}

}  // namespace

// Frame f plays sample floor(f x rate / 32768) times the amplitude (Q15,
// the product's low bits dropped): one value a frame at 32768, every value
// twice at half that, every other value at twice; and negative samples keep
// their sign.
TEST(DsppSampler, PlaysTheFifoAtTheKnobRateAndAmplitude) {
    struct Case {
        uint16_t rate, amp;
        uint32_t frames;
    };
    for (const Case& c : {Case{0x8000, 0x7FFF, 60}, Case{0x4000, 0x7FFF, 60}, Case{0x8000, 0x4000, 60},
                          Case{0xFFFF, 0x7FFF, 30}, Case{0x6000, 0xC000, 60}}) {
        std::vector<int16_t> samples;
        const std::vector<int16_t> out = play(c.rate, c.amp, c.frames, &samples);
        ASSERT_EQ(out.size(), c.frames);
        for (uint32_t f = 0; f < c.frames; ++f) {
            const uint32_t k = static_cast<uint32_t>((uint64_t{f} * c.rate) >> 15);
            const int16_t want = static_cast<int16_t>((int32_t{samples[k]} * int16_t(c.amp)) >> 15);
            ASSERT_EQ(out[f], want) << "rate " << c.rate << " amp " << c.amp << " frame " << f;
        }
    }
}
