// A kernel and a sampler-like instrument stream a known sample from a delay
// line through DMA, a FIFO and half-speed advance into the output latch.
#include "dspp_test_util.h"

using namespace dspp_test;
using namespace tessel::testbed::dasm;

namespace {

class DsppEndToEnd : public DiscTest {};

TEST_F(DsppEndToEnd, SamplerStreamsADelayLineIntoTheLatch) {
    DsppProgram kernel;
    kernel.code = {jump(0), kSleep};  // the first word is replaced by SLEEP
    put_program("nanokernel.dsp", kernel);

    DsppProgram sampler;
    sampler.name = "sampler";
    sampler.resources = {{"Input", DSPP_KIND_FIFO_IN, 1}, {"Rate", DSPP_KIND_KNOB, 1, 0, 0, 0, 0x4000}};
    sampler.code = {
        move(736), 0x8002,                  // output 0 = FIFO current (patched)
        move(737), 0x8000,                  // output 1 = the same
        arith(1, kOperand, kAcc, kPassA, 0), 0x0000,  // ACC = Rate (patched)
        move(fifo_advance(0)), 0x0000,      // advance by ACC... through the knob word (patched)
        move(983), imm(1),                  // latch outputs 0 and 1
        kSleep,
    };
    sampler.relocations = {{0, 2, 1, 0}, {1, 0, 5, 0}, {1, 0, 7, 0}};

    Space space;
    ASSERT_EQ(dspp_sim_space_ensure_kernel(space.get()), 0);
    const DsppTemplate t = parsed(sampler);
    DsppSim* s = dspp_sim_create_in_space(&t, space.get());
    ASSERT_TRUE(s);
    const DsppResource& fifo = dspp_sim_resources(s)->resources[0];
    const DsppResource& rate = dspp_sim_resources(s)->resources[1];
    ASSERT_EQ(fifo.address, 0u);  // the advance register above is FIFO 0's
    dspp_sim_poke_data(s, rate.address, 0x4000);
    EXPECT_EQ(s->code[1], 0x8000 | 768);
    EXPECT_EQ(s->code[3], 0x8000 | 768);

    DsppDelayLine* line = dspp_delay_line_create(12 * 2, 1, 0);
    ASSERT_TRUE(line);
    for (int i = 0; i < 12; ++i) line->samples[i] = int16_t(1000 * (i + 1) - 6000);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(s, fifo.address, line, 0, 0), 0);

    std::vector<int> got;
    for (int frame = 0; frame < 30; ++frame) {
        dspp_sim_space_tick_kernel(space.get(), 1);
        dspp_sim_tick(s);
        got.push_back(int16_t(dspp_sim_dspi_read(s, 752)));
        EXPECT_EQ(dspp_sim_dspi_read(s, 753), dspp_sim_dspi_read(s, 752));
    }
    // Every sample twice at half speed; the last one holds once the line ends.
    std::vector<int> want;
    for (int i = 0; i < 12; ++i) want.insert(want.end(), 2, 1000 * (i + 1) - 6000);
    want.resize(30, 6000);
    EXPECT_EQ(got, want);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(s, 0), 1);
    uint32_t c = 99;
    EXPECT_EQ(dspp_sim_dma_poll_completion(s, &c), 1);
    EXPECT_EQ(c, 0u);

    dspp_sim_destroy(s);
    dspp_delay_line_destroy(line);
    dspp_sim_destroy(space->kernel);
}

}  // namespace
