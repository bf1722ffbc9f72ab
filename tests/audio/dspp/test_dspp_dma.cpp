// The DMA engine: channel choice, readiness, the sample formats, the
// next-buffer switch, the register space and the interrupts.
#include <functional>

#include "dspp_test_util.h"

using namespace dspp_test;

namespace {

class DsppDma : public OneInstance {
protected:
    uint8_t count(uint32_t f) { return m().fifos[f].count; }
    std::vector<uint16_t> drain(uint32_t f) {
        std::vector<uint16_t> out;
        while (count(f)) out.push_back(tessel::dspp::dspp_fifo_read_dspi(sim, f));
        return out;
    }
};

TEST_F(DsppDma, HighestReadyChannelIsServed) {
    std::vector<uint8_t> mem(64, 0);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = uint8_t(i);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 3, mem.data(), 16, 0), 0);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 7, mem.data() + 32, 16, 0), 0);
    dspp_sim_dma_set_control(sim, 3, 1, 0);
    dspp_sim_dma_set_control(sim, 7, 1, 0);
    EXPECT_EQ(dspp_run_fdma(sim), 7);
    EXPECT_EQ(count(7), 4);
    EXPECT_EQ(drain(7), (std::vector<uint16_t>{0x2021, 0x2223, 0x2425, 0x2627}));
    dspp_sim_fifo_push(sim, 7, 1);
    for (int i = 0; i < 4; ++i) dspp_sim_fifo_push(sim, 7, 1);  // 5 held: not ready
    EXPECT_EQ(dspp_run_fdma(sim), 3);
    EXPECT_EQ(m().channels[3].cur_count, 12u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 3 + 4), 12u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 3 + 5), 0u) << "not a word's address";
    dspp_sim_fifo_push(sim, 3, 1);  // 5 held
    EXPECT_EQ(dspp_run_fdma(sim), -1);
    EXPECT_EQ(dspp_run_fdma(nullptr), -1);
}

// A step that finds a channel not ready skips it until something that
// decides its readiness changes; each such change makes it count again.
TEST_F(DsppDma, SkippedChannelIsServedOnceItsStateChanges) {
    struct Case {
        const char* what;
        std::function<void(DsppSim*)> change;
    };
    const Case cases[] = {
        {"the DSP pops its FIFO to four", [](DsppSim* s) { tessel::dspp::dspp_fifo_read_dspi(s, 9); }},
        {"its FIFO is reset", [](DsppSim* s) { dspp_sim_dma_register_write(s, 0x66030, 1u << 9); }},
        {"it turns to output", [](DsppSim* s) { dspp_sim_dma_set_control(s, 9, 1, 1); }},
    };
    std::vector<uint8_t> mem(64, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Space fresh;
        sim = fresh.make(sleeper(1));
        ASSERT_TRUE(sim);
        ASSERT_EQ(dspp_sim_dma_set_current(sim, 9, mem.data(), 32, 0), 0);
        dspp_sim_dma_set_control(sim, 9, 1, 0);
        for (int i = 0; i < 5; ++i) dspp_sim_fifo_push(sim, 9, 1);  // five held: not ready for input
        ASSERT_EQ(dspp_run_fdma(sim), -1);
        ASSERT_EQ(dspp_run_fdma(sim), -1);
        c.change(sim);
        EXPECT_EQ(dspp_run_fdma(sim), 9);
    }
    sim = nullptr;
}

// A new buffer or a control change wakes the DMA engine, so that a step
// looks at the channels again.
TEST_F(DsppDma, BufferAndControlCallsWakeTheDmaEngine) {
    std::vector<uint8_t> mem(16, 0x22);
    const struct {
        const char* what;
        std::function<void(DsppSim*)> op;
    } cases[] = {
        {"current buffer", [&mem](DsppSim* s) { dspp_sim_dma_set_current(s, 4, mem.data(), 8, 0); }},
        {"control", [](DsppSim* s) { dspp_sim_dma_set_control(s, 4, 1, 0); }},
    };
    for (const auto& c : cases) {
        m().fdma_active = 0;
        c.op(sim);
        EXPECT_EQ(m().fdma_active, 1) << c.what;
    }
}

TEST_F(DsppDma, OutputChannelNeedsFourValues) {
    std::vector<uint8_t> mem(16, 0xAA);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 2, mem.data(), 3, 1), 0);
    dspp_sim_dma_set_control(sim, 2, 1, 1);
    for (uint16_t v : {0x1234, 0x5678, 0x9ABC}) dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(2), v);
    EXPECT_EQ(dspp_run_fdma(sim), -1);
    dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(2), 0xDEF0);
    EXPECT_EQ(dspp_run_fdma(sim), 2);
    // Three samples left in the buffer: three stored big-endian, then the
    // channel is done and switches off.
    EXPECT_EQ(mem[0], 0x12);
    EXPECT_EQ(mem[5], 0xBC);
    EXPECT_EQ(mem[6], 0xAA);
    EXPECT_EQ(count(2), 1);
    EXPECT_EQ(m().channels[2].enabled, 0);
    EXPECT_EQ(m().enable_mask, 0u);
}

// A buffer with room for one sample takes the first of four.
TEST_F(DsppDma, OutputBufferOfOneSampleTakesOne) {
    std::vector<uint8_t> mem(8, 0xAA);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 2, mem.data(), 1, 1), 0);
    dspp_sim_dma_set_control(sim, 2, 1, 1);
    for (uint16_t v : {0x1234, 0x5678, 0x9ABC, 0xDEF0})
        dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(2), v);
    EXPECT_EQ(dspp_run_fdma(sim), 2);
    EXPECT_EQ(mem, (std::vector<uint8_t>{0x12, 0x34, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(count(2), 3);
    EXPECT_EQ(m().channels[2].enabled, 0);
}

// A new current buffer's mode sets the channel's direction, whatever the
// control word said before.
TEST_F(DsppDma, TheBufferModeSetsTheDirection) {
    std::vector<uint8_t> in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    dspp_sim_dma_set_control(sim, 5, 1, 1);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 5, in.data(), 4, 0), 0);
    EXPECT_EQ(dspp_run_fdma(sim), 5);
    EXPECT_EQ(drain(5), (std::vector<uint16_t>{0x0102, 0x0304, 0x0506, 0x0708}));

    std::vector<uint8_t> out(8, 0xAA);
    dspp_sim_dma_set_control(sim, 2, 1, 0);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 2, out.data(), 4, 1), 0);
    for (uint16_t v : {0x1234, 0x5678, 0x9ABC, 0xDEF0}) dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(2), v);
    EXPECT_EQ(dspp_run_fdma(sim), 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
}

TEST_F(DsppDma, EightBitAndSquareDelta) {
    std::vector<uint8_t> raw = {0x10, 0x80, 0xFF, 0x01};
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 0, raw.data(), 4, 2), 0);
    dspp_sim_dma_set_control(sim, 0, 1, 0);
    EXPECT_EQ(dspp_run_fdma(sim), 0);
    EXPECT_EQ(drain(0), (std::vector<uint16_t>{0x1000, 0x8000, 0xFF00, 0x0100}));

    std::vector<uint8_t> sqd = {0x10, 0x11, 0xF0, 0xF1};
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 1, sqd.data(), 4, 6), 0);
    dspp_sim_dma_set_control(sim, 1, 1, 0);
    EXPECT_EQ(dspp_run_fdma(sim), 1);
    // 512; 128 + 512; -512; -128 + -512.
    EXPECT_EQ(drain(1), (std::vector<uint16_t>{512, 640, uint16_t(-512), uint16_t(-640)}));
}

TEST_F(DsppDma, LoopedNextBufferRaisesDmanextEveryTime) {
    std::vector<uint8_t> a(8, 0x11), b(8, 0x22);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 4, a.data(), 4, 0), 0);
    ASSERT_EQ(dspp_sim_dma_set_next(sim, 4, b.data(), 4), 0);
    dspp_sim_dma_register_write(sim, 0x65200 + 16 * 4, (1u << 17) | 2);  // loop
    dspp_sim_dma_set_control(sim, 4, 1, 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65200 + 16 * 4), 3u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(dspp_run_fdma(sim), 4);
        EXPECT_EQ(dspp_sim_dma_dmanext_interrupts(sim), 1u << 4) << round;
        EXPECT_EQ(drain(4)[0], round == 0 ? 0x1111 : 0x2222);
        dspp_sim_dma_clear_dmanext_interrupts(sim, 1u << 4);
    }
    EXPECT_EQ(m().channels[4].next_valid, 1);
    // Without loop the next buffer is used once, then the channel stops.
    dspp_sim_dma_register_write(sim, 0x65200 + 16 * 4, 1u << 17);
    EXPECT_EQ(dspp_run_fdma(sim), 4);
    drain(4);
    EXPECT_EQ(m().channels[4].next_valid, 0);
    EXPECT_EQ(dspp_run_fdma(sim), 4);
    EXPECT_EQ(m().channels[4].enabled, 0);
}

// Moving on to the next buffer makes its address and count the current ones.
TEST_F(DsppDma, TheNextBufferBecomesTheCurrentOne) {
    std::vector<uint8_t> a(8, 0x11), b(8, 0x22);
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 4, a.data(), 4, 0), 0);
    ASSERT_EQ(dspp_sim_dma_set_next(sim, 4, b.data(), 4), 0);
    dspp_sim_dma_register_write(sim, 0x65008, 0x4000);
    dspp_sim_dma_register_write(sim, 0x6500C, 4);
    dspp_sim_dma_register_write(sim, 0x65208 + 16 * 4, 0x80000000u);
    ASSERT_EQ(dspp_sim_dma_register_read(sim, 0x65008 + 16 * 4), 0x4000u);
    dspp_sim_dma_set_control(sim, 4, 1, 0);
    EXPECT_EQ(dspp_run_fdma(sim), 4);
    EXPECT_EQ(drain(4)[0], 0x1111);
    EXPECT_EQ(dspp_run_fdma(sim), 4);
    EXPECT_EQ(drain(4)[0], 0x2222);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 4), 0x4000u);
}

TEST_F(DsppDma, RegisterSpace) {
    dspp_sim_dma_register_write(sim, 0x64000, 0x10B);
    EXPECT_EQ(m().main_word, 0x100u);
    dspp_sim_dma_register_write(sim, 0x64004, 0x10B);
    EXPECT_EQ(m().main_word, 0u);
    // Staging registers reach a channel through bit 31 of its control.
    dspp_sim_dma_register_write(sim, 0x65000, 0x1000);
    dspp_sim_dma_register_write(sim, 0x65004 + 16 * 9, 40);  // the channel part is ignored
    dspp_sim_dma_register_write(sim, 0x65008, 0x2000);
    dspp_sim_dma_register_write(sim, 0x6500C, 50);
    dspp_sim_dma_register_write(sim, 0x65201 + 16 * 6, 0x80000000u);  // unaligned: ignored
    EXPECT_EQ(m().channels[6].cur_count, 0u);
    dspp_sim_dma_register_write(sim, 0x65204 + 16 * 6, 0x80000000u | (1u << 18) | 4 | (1u << 16) | 1);
    dspp_sim_dma_register_write(sim, 0x6520C + 16 * 6, 0x80000000u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 6), 0x1000u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65004 + 16 * 6), 40u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65008 + 16 * 6), 0x2000u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6500C + 16 * 6), 50u);
    EXPECT_EQ(m().channels[6].cur_ref, nullptr);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65200 + 16 * 6), 1u);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 6), 1);

    dspp_sim_dma_register_write(sim, 0x66008, 0x41);
    dspp_sim_dma_register_write(sim, 0x66018, 0x40);
    dspp_sim_dma_register_write(sim, 0x66000, 0x41);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x66000), 0x41u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x66008), 0x41u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x66018), 0x40u);
    EXPECT_EQ(m().enable_mask, 0x41u);
    dspp_sim_dma_register_write(sim, 0x66004, 0x1);
    EXPECT_EQ(m().enable_mask, 0x40u);
    dspp_sim_fifo_push(sim, 6, 3);
    m().channels[6].halted = 1;
    dspp_sim_dma_register_write(sim, 0x66030, 0x40);
    EXPECT_EQ(m().fifos[6].count, 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6603C), 0u);
    for (uint32_t a : {0x64040u, 0x6401Cu, 0x66030u, 0x70000u}) EXPECT_EQ(dspp_sim_dma_register_read(sim, a), 0u);
}

// Resetting FIFOs empties the FIFOs named and no other state: the first and
// the last channel keep their buffers, and the words after the channels
// keep theirs.
TEST_F(DsppDma, AFifoResetLeavesTheBuffersAndTheWordsAfterTheChannels) {
    constexpr uint32_t kLast = DSPP_CHANNELS - 1;
    std::vector<uint8_t> bytes(64, 0x5A);
    for (const uint32_t c : {0u, kLast}) {
        ASSERT_EQ(dspp_sim_dma_set_current(sim, c, bytes.data(), 8, 0), 0);
        ASSERT_EQ(dspp_sim_dma_set_next(sim, c, bytes.data() + 16, 6), 0);
        dspp_sim_fifo_push(sim, c, 7);
    }
    m().channels[0].cur_addr = 0x1234;
    m().staging[0] = 0x11111111u;
    m().main_word = 0x100;
    const uint32_t enabled = m().enable_mask;
    dspp_sim_dma_register_write(sim, 0x66030, 1u | (1u << kLast));
    for (const uint32_t c : {0u, kLast}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(m().fifos[c].count, 0);
        EXPECT_EQ(m().channels[c].cur_ref, bytes.data());
        EXPECT_EQ(m().channels[c].cur_count, 8u);
        EXPECT_EQ(m().channels[c].next_ref, bytes.data() + 16);
        EXPECT_EQ(m().channels[c].next_count, 6u);
        EXPECT_EQ(m().channels[c].next_valid, 1);
    }
    EXPECT_EQ(m().channels[0].cur_addr, 0x1234u);
    EXPECT_EQ(m().enable_mask, enabled);
    EXPECT_EQ(m().staging[0], 0x11111111u);
    EXPECT_EQ(m().main_word, 0x100u);
}

// Control words 0 and 1 of a channel load the current buffer from staging
// words 0 and 1; words 2 and 3 load the next buffer from staging 2 and 3.
TEST_F(DsppDma, EachControlWordLoadsItsHalfOfTheStaging) {
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const uint32_t c = 7 + k;
        for (uint32_t w = 0; w < 4; ++w) dspp_sim_dma_register_write(sim, 0x65000 + 4 * w, 0x100 * (k + 1) + w);
        dspp_sim_dma_register_write(sim, 0x65200 + 16 * c + 4 * k, 0x80000000u);
        const bool loads_current = k < 2;
        const uint32_t base = 0x65000 + 16 * c, first = 0x100 * (k + 1);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, base), loads_current ? first : 0u);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, base + 4), loads_current ? first + 1 : 0u);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, base + 8), loads_current ? 0u : first + 2);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, base + 12), loads_current ? 0u : first + 3);
    }
    // A buffer the host sets replaces the loaded one, its address with it.
    uint8_t bytes[8] = {};
    ASSERT_EQ(dspp_sim_dma_set_current(sim, 7, bytes, 3, 0), 0);
    ASSERT_EQ(dspp_sim_dma_set_next(sim, 9, bytes, 2), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 7), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 7 + 4), 3u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 9 + 8), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65000 + 16 * 9 + 12), 2u);
}

// The per-channel windows start at channel 0's first word and end with the
// last channel's; the words just outside them belong to no channel.
TEST_F(DsppDma, ChannelWindowsAtTheirEdges) {
    constexpr uint32_t kLast = DSPP_CHANNELS - 1;
    uint8_t bytes[8] = {};
    ASSERT_EQ(dspp_sim_dma_set_next(sim, 0, bytes, 6), 0);
    ASSERT_EQ(dspp_sim_dma_set_next(sim, kLast, bytes, 7), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6500C), 6u);                 // channel 0's next count
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6500C + 16 * kLast), 7u);  // the last word of the window
    // Loop words: set through each edge, read back there; past the window
    // a write changes nothing and a read is 0.
    dspp_sim_dma_register_write(sim, 0x65200, (1u << 17) | 2);
    dspp_sim_dma_register_write(sim, 0x65200 + 16 * kLast, (1u << 17) | 2);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65200), 3u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65200 + 16 * kLast), 3u);
    EXPECT_EQ(m().channels[0].loop, 1);
    EXPECT_EQ(m().channels[kLast].loop, 1);
    // Every interrupt word and enable set, and every staging word: the word
    // just past the window still reads 0.
    for (const uint32_t a : {0x64000u, 0x64008u, 0x64010u, 0x64018u, 0x64020u, 0x64028u, 0x64030u, 0x64038u,
                             0x65000u, 0x65004u, 0x65008u, 0x6500Cu})
        dspp_sim_dma_register_write(sim, a, 0xFFFFFFFFu);
    ASSERT_EQ(dspp_sim_dma_main_interrupt_enable(sim), 0xFFFFFFFFu);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65400), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64FFC), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x65202), 0u) << "unaligned";
    std::vector<uint8_t> before(sizeof(tessel::dspp::Machine));
    std::memcpy(before.data(), &m(), before.size());
    dspp_sim_dma_register_write(sim, 0x65400, 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(before.data(), &m(), before.size()), 0);
}

// Each set register sets only the bits written and its clear register clears
// only those; both addresses read the same word.
TEST_F(DsppDma, SetAndClearRegisterPairs) {
    const uint32_t pairs[][2] = {{0x64008, 0x6400C}, {0x64010, 0x64014}, {0x64020, 0x64024}, {0x64028, 0x6402C},
                                 {0x64030, 0x64034}, {0x64038, 0x6403C}, {0x66008, 0x6600C}, {0x66010, 0x66014},
                                 {0x66018, 0x6601C}};
    for (const auto& [set, clear] : pairs) {
        SCOPED_TRACE(testing::Message() << std::hex << set);
        const uint32_t before = dspp_sim_dma_register_read(sim, set);
        dspp_sim_dma_register_write(sim, set, 0x0300);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, set), before | 0x0300u);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, clear), before | 0x0300u);
        dspp_sim_dma_register_write(sim, clear, 0x0100);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, set), (before | 0x0200u) & ~0x0100u);
    }
    dspp_sim_dma_register_write(sim, 0x64018, 0x0300);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64018), 0x0300u);
}

// The channel calls take channels 0 to the last; one past it, or no
// instance, is refused and changes nothing.
TEST_F(DsppDma, ChannelCallsStopAtTheLastChannel) {
    uint8_t bytes[8] = {};
    constexpr uint32_t kLast = DSPP_CHANNELS - 1, kPast = DSPP_CHANNELS;
    EXPECT_EQ(dspp_sim_dma_set_next(sim, kLast, nullptr, 0), 0);
    EXPECT_EQ(dspp_sim_dma_set_current(sim, kLast, bytes, 8, 0), 0);
    for (DsppSim* s : {sim, static_cast<DsppSim*>(nullptr)}) {
        const uint32_t c = s ? kPast : 0;
        EXPECT_EQ(dspp_sim_dma_set_next(s, c, nullptr, 0), -1);
        EXPECT_EQ(dspp_sim_dma_set_next(s, c, bytes, 8), -1);
        EXPECT_EQ(dspp_sim_dma_set_current(s, c, nullptr, 0, 0), -1);
        EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(s, c), 0);
        EXPECT_EQ(dspp_sim_dma_completion_pending(s, c), 0);
        EXPECT_EQ(tessel::dspp::dspp_fifo_read_dspi(s, s ? DSPP_FIFOS : 0), 0);
    }
    // With every channel's dmanext interrupt armed, one past the last still
    // has no completion pending and no interrupt enabled.
    dspp_sim_dma_register_write(sim, 0x64018, 0xFFFFFFFFu);
    EXPECT_EQ(dspp_sim_dma_completion_pending(sim, kPast), 0);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, kLast), 1);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, kPast), 0);
    // Control of the last channel, not of one past it.
    dspp_sim_dma_set_control(sim, kLast, 1, 1);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x66000) >> kLast, 1u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x66008) >> kLast, 1u);
    {
        std::vector<uint8_t> before(sizeof(tessel::dspp::Machine));
        std::memcpy(before.data(), &m(), before.size());
        dspp_sim_dma_set_control(sim, kPast, 1, 1);
        dspp_sim_dma_set_control(nullptr, 0, 1, 1);
        EXPECT_EQ(std::memcmp(before.data(), &m(), before.size()), 0);
    }
    // The host pushes into the last FIFO; one past it changes nothing.
    dspp_sim_fifo_push(sim, DSPP_FIFOS - 1, 0x1234);
    EXPECT_EQ(m().fifos[DSPP_FIFOS - 1].count, 1);
    std::vector<uint8_t> before(sizeof(tessel::dspp::Machine));
    std::memcpy(before.data(), &m(), before.size());
    dspp_sim_fifo_push(sim, DSPP_FIFOS, 0x1234);
    EXPECT_EQ(std::memcmp(before.data(), &m(), before.size()), 0);
    const DsppArmedInterrupts none = dspp_sim_dma_armed_interrupts(nullptr);
    EXPECT_EQ(none.dmanext | none.drained | none.underflow, 0u) << "no instance has nothing armed";
    dspp_sim_space_init_folio_interrupts(nullptr);  // no space: nothing to set up
    EXPECT_EQ(dspp_sim_dma_main_interrupt(nullptr), 0u);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(nullptr), 0u);
    EXPECT_EQ(dspp_sim_dma_dmanext_interrupts(nullptr), 0u);
    EXPECT_EQ(dspp_sim_dma_raise_timer_interrupt(nullptr), 0);
    EXPECT_EQ(dspp_sim_dma_step(nullptr), -1);
    for (const uint32_t a : {0x64000u, 0x65004u, 0x65200u, 0x66000u})
        EXPECT_EQ(dspp_sim_dma_register_read(nullptr, a), 0u) << std::hex << a;
    const DsppFirqResult firq = dspp_sim_dma_firq_dispatch(nullptr);
    EXPECT_EQ(firq.dmanext_channels | firq.timer | firq.software, 0u);
    uint32_t polled = 9;
    EXPECT_EQ(dspp_sim_dma_poll_completion(nullptr, &polled), 0) << "nor a completion";
    EXPECT_EQ(polled, 0u);
    EXPECT_EQ(dspp_sim_dma_set_next(sim, 0, nullptr, 8), -1) << "a count needs its bytes";
    EXPECT_EQ(dspp_sim_dma_set_current(sim, 0, nullptr, 8, 0), -1);
    for (uint32_t count : {1u, 0u}) {
        const int rc = count ? -1 : 0;  // an empty buffer needs none
        EXPECT_EQ(dspp_sim_dma_set_next(sim, 1, nullptr, count), rc) << count;
        EXPECT_EQ(dspp_sim_dma_set_current(sim, 1, nullptr, count, 0), rc) << count;
    }
}

TEST_F(DsppDma, InterruptDispatch) {
    dspp_sim_space_init_folio_interrupts(space.get());
    // Only the timer's own bit keeps it from being raised again: the
    // writable bits on either side of it do not.
    dspp_sim_dma_register_write(sim, 0x64000, 0x2F4);
    EXPECT_EQ(dspp_sim_dma_raise_timer_interrupt(sim), 1);
    EXPECT_EQ(m().main_word, 0x3F4u);
    EXPECT_EQ(dspp_sim_dma_raise_timer_interrupt(sim), 0);
    dspp_sim_dma_register_write(sim, 0x64004, 0x2F4);
    DsppFirqResult r = dspp_sim_dma_firq_dispatch(sim);
    EXPECT_EQ(r.timer, 0u);  // the timer is not enabled yet
    dspp_sim_dma_register_write(sim, 0x64008, 0x100);
    r = dspp_sim_dma_firq_dispatch(sim);
    EXPECT_EQ(r.timer, 1u);
    EXPECT_EQ(m().main_word & 0x100, 0u);

    dspp_sim_dspi_write(sim, 998, 0x2);  // software bit 17
    dspp_sim_dma_register_write(sim, 0x64008, 1u << 17);
    r = dspp_sim_dma_firq_dispatch(sim);
    EXPECT_EQ(r.software, 1u << 17);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim) & (1u << 17), 0u);
    EXPECT_EQ(dspp_sim_dma_firq_dispatch(sim).software, 0u);
    dspp_sim_dma_register_write(sim, 0x64008, 1u << 17);
    EXPECT_EQ(dspp_sim_dma_firq_dispatch(sim).software, 1u << 17);  // still pending until cleared
    dspp_sim_dma_register_write(sim, 0x64004, 1u << 17);

    // Armed dmanext channels are reported, acknowledged and disarmed.
    dspp_sim_dma_set_channel_interrupt(sim, 2, 1);
    dspp_sim_dma_set_channel_interrupt(sim, 9, 1);
    dspp_sim_dma_register_write(sim, 0x64010, (1u << 2) | (1u << 9) | (1u << 11));
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64000) & 3, 1u);
    EXPECT_EQ(dspp_sim_dma_armed_interrupts(sim).dmanext, (1u << 2) | (1u << 9));
    r = dspp_sim_dma_firq_dispatch(sim);
    EXPECT_EQ(r.dmanext_channels, (1u << 2) | (1u << 9));
    EXPECT_EQ(r.timer, 0u) << "the timer was not raised again";
    EXPECT_EQ(m().dmanext_pending, 1u << 11);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 9), 0);

    // Drained and underflow sets through the helpers; drained shows in bit 1.
    dspp_sim_dma_enable_interrupts(sim, 2 | 4, 1u << 5);
    dspp_sim_dma_register_write(sim, 0x64020, 1u << 5);
    dspp_sim_dma_register_write(sim, 0x64030, 1u << 5);
    const DsppArmedInterrupts armed = dspp_sim_dma_armed_interrupts(sim);
    EXPECT_EQ(armed.drained, 1u << 5);
    EXPECT_EQ(armed.underflow, 1u << 5);
    EXPECT_EQ(dspp_sim_dma_main_interrupt(sim) & 3, 2u);
    dspp_sim_dma_clear_interrupts(sim, 2, 1u << 5);
    dspp_sim_dma_disable_interrupts(sim, 4, 1u << 5);
    EXPECT_EQ(dspp_sim_dma_armed_interrupts(sim).drained, 0u);
    EXPECT_EQ(dspp_sim_dma_armed_interrupts(sim).underflow, 0u);
    EXPECT_EQ(m().underflow_pending, 1u << 5);
    // The dmanext set through the same helpers.
    dspp_sim_dma_enable_interrupts(sim, 1, 1u << 3);
    EXPECT_EQ(m().dmanext_enable & (1u << 3), 1u << 3);
    m().dmanext_pending |= 1u << 3;
    dspp_sim_dma_clear_interrupts(sim, 1, 1u << 3);
    EXPECT_EQ(m().dmanext_pending & (1u << 3), 0u);
    dspp_sim_dma_disable_interrupts(sim, 1, 1u << 3);
    EXPECT_EQ(m().dmanext_enable & (1u << 3), 0u);
}

// A channel's DMA-next enable changes only through a control word that
// carries its write bit (18); bit 2 is the new state. Turned off, the
// channel's pending DMA-next is no longer reported.
TEST_F(DsppDma, ChannelInterruptEnableFollowsItsControlWord) {
    dspp_sim_space_init_folio_interrupts(space.get());
    const uint32_t control = 0x65200 + 16 * 4;
    dspp_sim_dma_register_write(sim, control, 4);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 4), 0) << "no write bit";
    dspp_sim_dma_set_channel_interrupt(sim, 4, 1);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64018), 1u << 4);
    dspp_sim_dma_register_write(sim, control, 0);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 4), 1) << "no write bit";
    dspp_sim_dma_set_channel_interrupt(sim, 4, 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64018), 0u);
    dspp_sim_dma_register_write(sim, 0x64010, 1u << 4);
    EXPECT_EQ(dspp_sim_dma_firq_dispatch(sim).dmanext_channels, 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64010), 1u << 4) << "still pending";
    // Back on, the pending one is reported.
    dspp_sim_dma_set_channel_interrupt(sim, 4, 1);
    EXPECT_EQ(dspp_sim_dma_firq_dispatch(sim).dmanext_channels, 1u << 4);
}

TEST_F(DsppDma, DrainedWhenAHaltedChannelEmpties) {
    dspp_sim_fifo_push(sim, 8, 1);
    m().channels[8].halted = 1;
    tessel::dspp::dspp_fifo_read_dspi(sim, 8);
    EXPECT_EQ(m().drained_pending, 1u << 8);
}

}  // namespace

// Setting up the folio's interrupts on a space already in use starts clean:
// a raised timer, software bits, armed channels and pending drained and
// underflow bits from before are dropped.
TEST_F(DsppDma, FolioInterruptSetupClearsAUsedSpace) {
    dspp_sim_space_init_folio_interrupts(space.get());
    ASSERT_EQ(dspp_sim_dma_raise_timer_interrupt(sim), 1);
    dspp_sim_dspi_write(sim, 998, 0x2);  // software bit 17
    dspp_sim_dma_set_channel_interrupt(sim, 3, 1);
    dspp_sim_dma_register_write(sim, 0x64010, 1u << 3);
    dspp_sim_dma_register_write(sim, 0x64020, 1u << 4);  // drained
    dspp_sim_dma_register_write(sim, 0x64030, 1u << 5);  // underflow
    ASSERT_NE(dspp_sim_dma_main_interrupt(sim), 0u);

    dspp_sim_space_init_folio_interrupts(space.get());
    EXPECT_EQ(dspp_sim_dma_main_interrupt(sim), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64020), 0u) << "drained pending";
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64030), 0u) << "underflow pending";
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim), 1u);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 3), 0);
    dspp_sim_dma_register_write(sim, 0x64008, 0x100 | (1u << 17));
    const DsppFirqResult r = dspp_sim_dma_firq_dispatch(sim);
    EXPECT_EQ(r.timer, 0u);
    EXPECT_EQ(r.software, 0u);
    EXPECT_EQ(r.dmanext_channels, 0u);
    EXPECT_EQ(dspp_sim_dma_raise_timer_interrupt(sim), 1) << "the timer can be raised afresh";
}

// A channel number past the last one changes nothing, even one whose
// register address would wrap onto a real channel or the main word.
TEST_F(DsppDma, ChannelInterruptPastTheLastChannelIsIgnored) {
    dspp_sim_space_init_folio_interrupts(space.get());
    for (const uint32_t channel : {uint32_t{DSPP_CHANNELS}, 0x10000002u, 0x0FFFFEE0u}) {
        dspp_sim_dma_set_channel_interrupt(sim, channel, 1);
        EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64018), 0u) << channel;
        EXPECT_EQ(dspp_sim_dma_main_interrupt(sim), 0u) << channel;
        EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim), 1u) << channel;
    }
}

// The control registers and the control call set a channel the same way:
// a channel turned on and pointed by register words is, byte for byte, a
// channel turned on and pointed by the call, and both turn off alike.
TEST_F(DsppDma, ControlRegistersAndTheControlCallAgree) {
    using tessel::dspp::Channel;
    struct Case {
        uint32_t enable, direction;
    } cases[] = {{1, 0}, {1, 1}, {0, 1}};
    uint32_t byCall = 2, byRegister = 9;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.enable << "," << k.direction);
        dspp_sim_dma_set_control(sim, byCall, k.enable, k.direction);
        dspp_sim_dma_register_write(sim, k.enable ? 0x66000 : 0x66004, 1u << byRegister);
        dspp_sim_dma_register_write(sim, k.direction ? 0x66008 : 0x6600C, 1u << byRegister);
        EXPECT_EQ(std::memcmp(&m().channels[byCall], &m().channels[byRegister], sizeof(Channel)), 0);
        EXPECT_EQ(m().channels[byRegister].enabled, k.enable);
        EXPECT_EQ(m().channels[byRegister].direction, k.direction);
        EXPECT_EQ((m().enable_mask >> byRegister) & 1, k.enable);
        EXPECT_EQ((m().enable_mask >> byCall) & 1, k.enable);
    }
}
