// The register file: FIFOs from both sides, advance and phase, numeric
// descriptors, the completion ring, the latch and the fixed registers.
#include <functional>

#include "dspp_test_util.h"

using namespace dspp_test;
using namespace tessel::testbed::dasm;

namespace {

class DsppRegisters : public OneInstance {
protected:
    uint16_t rd(uint32_t a) { return dspp_sim_dspi_read(sim, a); }
    void wr(uint32_t a, uint16_t v) { dspp_sim_dspi_write(sim, a, v); }
};

TEST_F(DsppRegisters, FreshFifoUnderflows) {
    EXPECT_EQ(rd(fifo_current(5)), 0);
    EXPECT_EQ(rd(fifo_next(5)), 0);
    EXPECT_EQ(rd(fifo_count(5)), 0);
    EXPECT_EQ(m().underflow_pending, 0u);
    EXPECT_EQ(rd(fifo_data(5)), 0);
    EXPECT_EQ(m().underflow_pending, 1u << 5);
}

TEST_F(DsppRegisters, HostPushDspPop) {
    for (uint16_t v : {10, 20, 30}) dspp_sim_fifo_push(sim, 3, v);
    EXPECT_EQ(rd(fifo_next(3)), 20);  // the entry after the current one
    EXPECT_EQ(rd(fifo_data(3)), 10);
    EXPECT_EQ(rd(fifo_current(3)), 20);
    EXPECT_EQ(rd(fifo_next(3)), 30);
    EXPECT_EQ(rd(fifo_count(3)), 2);
    rd(fifo_data(3));
    EXPECT_EQ(rd(fifo_next(3)), 30);  // one left: next is that one
    rd(fifo_data(3));
    // Empty: current and next show the last value popped, a pop repeats it.
    EXPECT_EQ(rd(fifo_current(3)), 30);
    EXPECT_EQ(rd(fifo_next(3)), 30);
    EXPECT_EQ(rd(fifo_data(3)), 30);
    EXPECT_EQ(m().underflow_pending, 1u << 3);

    for (uint16_t v = 1; v <= 9; ++v) dspp_sim_fifo_push(sim, 4, v);
    EXPECT_EQ(rd(fifo_count(4)), 8);
    for (uint16_t v = 1; v <= 8; ++v) EXPECT_EQ(rd(fifo_data(4)), v);
    EXPECT_EQ(rd(fifo_count(4)), 0);
}

TEST_F(DsppRegisters, DspSidePushesAreHostSidePops) {
    wr(fifo_data(2), 0x1111);
    wr(fifo_data(2), 0x2222);
    EXPECT_EQ(rd(fifo_count(2)), 2);
    EXPECT_EQ(tessel::dspp::fifo_pop_host(m(), 2), 0x1111);
    EXPECT_EQ(rd(fifo_count(2)), 1);
    EXPECT_EQ(tessel::dspp::fifo_pop_host(m(), 2), 0x2222);
    // A pop from the empty FIFO takes nothing: the next push is the next pop.
    tessel::dspp::fifo_pop_host(m(), 2);
    EXPECT_EQ(rd(fifo_count(2)), 0);
    wr(fifo_data(2), 0x3333);
    EXPECT_EQ(rd(fifo_count(2)), 1);
    EXPECT_EQ(tessel::dspp::fifo_pop_host(m(), 2), 0x3333);
}

// Every push or pop, from either side and on an empty or a full FIFO alike,
// wakes the DMA engine and marks that FIFO's channel to be looked at again.
TEST_F(DsppRegisters, EveryFifoPushOrPopWakesTheDmaEngine) {
    struct Case {
        const char* what;
        std::function<void()> op;
    } cases[] = {
        {"host push", [this] { dspp_sim_fifo_push(sim, 6, 1); }},
        {"host pop", [this] { tessel::dspp::fifo_pop_host(m(), 6); }},
        {"DSP push", [this] { wr(fifo_data(6), 1); }},
        {"DSP pop", [this] { tessel::dspp::dspp_fifo_read_dspi(sim, 6); }},
    };
    for (int held : {0, 8}) {
        for (const Case& c : cases) {
            m().fifos[6] = {};
            for (int i = 0; i < held; ++i) dspp_sim_fifo_push(sim, 6, 1);
            m().fdma_active = 0;
            m().dma_check = 0;
            c.op();
            EXPECT_EQ(m().fdma_active, 1) << c.what << " with " << held << " held";
            EXPECT_EQ(m().dma_check, 1u << 6) << c.what << " with " << held << " held";
        }
    }
}

TEST_F(DsppRegisters, AdvanceStepsByPhase) {
    for (uint16_t v : {1, 2, 3}) dspp_sim_fifo_push(sim, 0, v);
    wr(fifo_phase(0), 0x4000);
    wr(fifo_advance(0), 0x6000);
    EXPECT_EQ(rd(fifo_count(0)), 2);
    EXPECT_EQ(rd(fifo_phase(9)), 0x2000);  // one phase for every FIFO
    EXPECT_EQ(rd(fifo_advance(9)), 1);
    EXPECT_EQ(rd(fifo_current(0)), 2);

    wr(fifo_phase(0), 0x7FFF);
    wr(fifo_advance(0), 0xFFFF);
    EXPECT_EQ(rd(fifo_advance(0)), 2);
    EXPECT_EQ(rd(fifo_count(0)), 0);
    EXPECT_EQ(rd(fifo_current(0)), 3);  // the last value popped stays visible
    EXPECT_EQ(rd(fifo_phase(0)), 0x7FFE);

    // An empty FIFO: nothing popped, no underflow.
    wr(fifo_advance(0), 0x8000);
    EXPECT_EQ(rd(fifo_advance(0)), 0);
    EXPECT_EQ(m().underflow_pending, 0u);
}

TEST_F(DsppRegisters, NumericDescriptorPostsOnce) {
    EXPECT_EQ(dspp_sim_dma_attach_numeric(sim, 6, 0x1000, 4, 0), 0);
    for (int i = 0; i < 10; ++i) dspp_sim_fifo_push(sim, 6, uint16_t(i));
    for (int i = 0; i < 3; ++i) rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    EXPECT_EQ(dspp_sim_dma_completion_pending(sim, 6), 1);
    rd(fifo_data(6));
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    EXPECT_EQ(dspp_sim_dma_numeric_consumed(sim, 6), 6u);
    uint32_t c = 99;
    EXPECT_EQ(dspp_sim_dma_poll_completion(sim, &c), 1);
    EXPECT_EQ(c, 6u);
    EXPECT_EQ(dspp_sim_dma_completion_pending(sim, 6), 0);
    EXPECT_EQ(dspp_sim_dma_poll_completion(sim, &c), 0);
    EXPECT_EQ(c, 0u);
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);  // posted already

    // Re-attaching starts a new count: the values read before do not count.
    EXPECT_EQ(dspp_sim_dma_attach_numeric(sim, 6, 0x1000, 2, 2), 0);
    EXPECT_EQ(dspp_sim_dma_numeric_consumed(sim, 6), 0u);
    for (int i = 0; i < 2; ++i) dspp_sim_fifo_push(sim, 6, uint16_t(i));
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    // A re-attach with a completion queued takes it back out of the ring.
    EXPECT_EQ(dspp_sim_dma_attach_numeric(sim, 6, 0x1000, 1, 2), 0);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
    // A count of one posts at the first value read.
    dspp_sim_fifo_push(sim, 6, 7);
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    uint32_t a, n, mode;
    EXPECT_EQ(dspp_sim_dma_numeric_descriptor(sim, 6, &a, &n, &mode), 0);
    EXPECT_EQ(a, 0x1000u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(dspp_sim_dma_numeric_descriptor(sim, 7, &a, &n, &mode), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(dspp_sim_dma_numeric_descriptor(sim, 32, &a, &n, &mode), -2);
    // No such channel, or no instance: nothing consumed, nothing queued.
    for (const uint32_t past : {32u, 0xFFFFFFFFu}) EXPECT_EQ(dspp_sim_dma_numeric_consumed(sim, past), 0u) << past;
    EXPECT_EQ(dspp_sim_dma_numeric_consumed(nullptr, 6), 0u);
    EXPECT_EQ(dspp_sim_dma_completion_queued(nullptr), 0u);
    EXPECT_EQ(dspp_sim_dma_completion_pending(nullptr, 6), 0);

    // The count of values read stops at its largest value.
    m().channels[6].num_consumed = 0xFFFFFFFEu;
    for (int i = 0; i < 2; ++i) dspp_sim_fifo_push(sim, 6, uint16_t(i));
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_numeric_consumed(sim, 6), 0xFFFFFFFFu);
    rd(fifo_data(6));
    EXPECT_EQ(dspp_sim_dma_numeric_consumed(sim, 6), 0xFFFFFFFFu);
}

TEST_F(DsppRegisters, NumericAttachChecks) {
    struct Case {
        uint32_t channel, address, count, mode;
        int result;
    } cases[] = {
        {32, 0x10, 1, 0, -2}, {1, 0x10, 1, 8, -3}, {1, 0x10, 1, 4, -3}, {1, 0x10, 1, 5, -3},
        {1, 1u << 25, 1, 0, -2}, {1, 0, 1, 0, -4}, {1, 0, 0, 0, 0}, {1, (1u << 25) - 1, 1, 7, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dspp_sim_dma_attach_numeric(sim, c.channel, c.address, c.count, c.mode), c.result)
            << c.channel << " " << c.address << " " << c.mode;
    EXPECT_EQ(dspp_sim_dma_attach_numeric(nullptr, 1, 0x10, 1, 0), -1);
    EXPECT_EQ(dspp_sim_dma_numeric_attached(sim, 1), 1);
    EXPECT_EQ(dspp_sim_dma_numeric_attached(sim, 2), 0);
    // The last channel is one; the one past it is none, whatever the
    // interrupt enables hold.
    m().dmanext_enable = m().drained_enable = m().underflow_enable = ~0u;
    ASSERT_EQ(dspp_sim_dma_attach_numeric(sim, 31, 0x10, 1, 0), 0);
    EXPECT_EQ(dspp_sim_dma_numeric_attached(sim, 31), 1);
    EXPECT_EQ(dspp_sim_dma_numeric_attached(sim, 32), 0);
}

TEST_F(DsppRegisters, CompletionRingEvictsTheOldest) {
    for (uint32_t c = 0; c < 32; ++c) {
        m().channels[c].num_queued = 1;
        tessel::dspp::dspp_completion_post(m(), c);
    }
    m().channels[5].delay_queued = 1;
    tessel::dspp::dspp_completion_post(m(), 5);  // evicts channel 0
    EXPECT_EQ(m().channels[0].num_queued, 0);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 32u);
    std::vector<uint32_t> order;
    uint32_t c;
    while (dspp_sim_dma_poll_completion(sim, &c)) order.push_back(c);
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i < 32; ++i) want.push_back(i);
    want.push_back(5);
    EXPECT_EQ(order, want);

    for (uint32_t i : {4u, 9u, 4u, 7u}) tessel::dspp::dspp_completion_post(m(), i);
    tessel::dspp::dspp_completion_remove_locked(m(), 4);
    tessel::dspp::dspp_completion_remove_locked(m(), 8);  // absent: ignored
    order.clear();
    while (dspp_sim_dma_poll_completion(sim, &c)) order.push_back(c);
    EXPECT_EQ(order, (std::vector<uint32_t>{9, 4, 7}));
}

TEST_F(DsppRegisters, LatchAndFixedRegisters) {
    wr(736, 0x1234);
    wr(737, 0x5678);
    wr(983, 0);
    EXPECT_EQ(rd(991), 0);
    EXPECT_EQ(rd(752), 0);
    const uint16_t fills[] = {2, 4, 6, 0};
    for (uint16_t want : fills) {
        wr(983, 1);
        EXPECT_EQ(rd(991), want);
    }
    EXPECT_EQ(rd(752), 0x1234);
    EXPECT_EQ(rd(753), 0x5678);
    EXPECT_EQ(m().latch[6], 0x1234);
    EXPECT_EQ(m().latch[7], 0x5678);
    EXPECT_EQ(rd(736), 0);  // outputs read as 0
    EXPECT_EQ(dspp_sim_output(sim, 1), 0x5678);
    m().outputs[7] = 0x4321;
    EXPECT_EQ(dspp_sim_output(sim, 7), 0x4321);
    EXPECT_EQ(dspp_sim_output(sim, 8), 0) << "past the eight outputs";
    EXPECT_EQ(dspp_sim_output(nullptr, 1), 0);
    dspp_sim_dspi_write(nullptr, 752, 0x1111);  // no instance: ignored
    EXPECT_EQ(dspp_sim_dspi_read(nullptr, 752), 0);
    EXPECT_EQ(rd(990), 1);
    for (uint32_t a : {982u, 1015u, 1023u, 744u, 760u}) EXPECT_EQ(rd(a), 0) << a;
    wr(998, 0x0003);
    EXPECT_EQ(m().main_word, 0x30000u);
    EXPECT_EQ(rd(1024 + 5), 0);  // masked to data word 5
    dspp_sim_set_input(sim, 1, 77);
    EXPECT_EQ(rd(753), 77);
    m().advance_last = 0x0101;
    dspp_sim_set_input(sim, 2, 0xbeef);  // past the two inputs: ignored
    EXPECT_EQ(m().advance_last, 0x0101);
    EXPECT_EQ(rd(752), 0x1234);
    EXPECT_EQ(rd(753), 77);
    dspp_sim_set_input(nullptr, 0, 5);  // no sim: ignored
}

// Registers 736 to 743 are the eight outputs; the words on either side of
// them are none.
TEST_F(DsppRegisters, EachOutputRegisterHoldsItsOwnOutput) {
    m().inputs[0] = 0x1111;
    wr(735, 0x7777);
    wr(744, 0x8888);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(dspp_sim_output(sim, i), 0) << i;
    EXPECT_EQ(m().inputs[0], 0x1111) << "the word past the outputs is not written";
    for (uint32_t i = 0; i < 8; ++i) wr(736 + i, static_cast<uint16_t>(0x1000 + i));
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(dspp_sim_output(sim, i), 0x1000 + i) << i;
}

}  // namespace
