// Delay lines: the cursor through loops and releases, stopping and its
// notification, the clear-on-stop rule, restart, promote and detach.
#include <algorithm>

#include "dspp_test_util.h"

using namespace dspp_test;

namespace {

// A line whose samples count up from 0 (frame f, channel c: f * channels + c).
DsppDelayLine* counting_line(uint32_t frames, uint32_t channels, int loop) {
    DsppDelayLine* line = dspp_delay_line_create(frames * channels * 2, channels, loop);
    for (uint32_t i = 0; line && i < line->sample_count; ++i) line->samples[i] = int16_t(i);
    return line;
}

class DsppDelay : public OneInstance {
protected:
    std::vector<DsppDelayLine*> lines;
    void TearDown() override {
        for (uint32_t c = 0; c < DSPP_CHANNELS; ++c) dspp_sim_dma_detach_delay_line(sim, c);
        for (DsppDelayLine* l : lines) dspp_delay_line_destroy(l);
    }
    DsppDelayLine* line(uint32_t frames, uint32_t channels, int loop) {
        lines.push_back(counting_line(frames, channels, loop));
        return lines.back();
    }
    // Runs DMA steps and pops what channel c delivers, up to n values or
    // until the channel stops and its FIFO is empty.
    std::vector<int> play(uint32_t c, size_t n) {
        std::vector<int> out;
        for (int guard = 0; out.size() < n && guard < 10000; ++guard) {
            dspp_run_fdma(sim);
            while (m().fifos[c].count && out.size() < n) out.push_back(int16_t(tessel::dspp::dspp_fifo_read_dspi(sim, c)));
            if (dspp_sim_dma_delay_line_stopped(sim, c) && m().fifos[c].count == 0) break;
        }
        return out;
    }
    static std::vector<int> seq(std::initializer_list<int> v) { return v; }
};

TEST_F(DsppDelay, OneShotStereoStopsAndPostsOnce) {
    DsppDelayLine* l = line(8, 2, 0);
    dspp_sim_dma_set_channel_interrupt(sim, 5, 1);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 5, l, 0, 0), 0);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 5), 0);  // attach disarms it
    dspp_sim_dma_set_channel_interrupt(sim, 5, 1);
    const std::vector<int> got = play(5, 100);
    std::vector<int> want;
    for (int i = 0; i < 16; ++i) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 5), 1);
    EXPECT_EQ(dspp_sim_dma_delay_line_fifo_empty(sim, 5), 1);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    EXPECT_EQ(m().dmanext_pending, 1u << 5);
    EXPECT_EQ(m().enable_mask, 0u);
    for (int i = 0; i < 5; ++i) dspp_run_fdma(sim);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    uint32_t c;
    EXPECT_EQ(dspp_sim_dma_poll_completion(sim, &c), 1);
    EXPECT_EQ(c, 5u);
}

// A one-shot line that fits in one DMA step is played whole and stopped in
// that same step: its channel is disabled and its end posted at once.
TEST_F(DsppDelay, AOneShotLineOfOneStepStopsInThatStep) {
    DsppDelayLine* l = line(4, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 0, 0), 0);
    dspp_sim_dma_set_channel_interrupt(sim, 0, 1);
    dspp_sim_dma_step(sim);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 0), 1);
    EXPECT_EQ(m().enable_mask & 1u, 0u);
    EXPECT_EQ(m().dmanext_pending, 1u);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    std::vector<int> got;
    while (m().fifos[0].count) got.push_back(int16_t(tessel::dspp::dspp_fifo_read_dspi(sim, 0)));
    EXPECT_EQ(got, seq({0, 1, 2, 3}));
}

// A channel playing a line is served while its FIFO holds four or fewer:
// with four held, a step adds the next four, and with eight none.
TEST_F(DsppDelay, AStepFillsAFifoHoldingFour) {
    DsppDelayLine* l = line(16, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 0, 0), 0);
    dspp_sim_dma_step(sim);
    ASSERT_EQ(m().fifos[0].count, 4);
    dspp_sim_dma_step(sim);
    ASSERT_EQ(m().fifos[0].count, 8);
    dspp_sim_dma_step(sim);
    EXPECT_EQ(m().fifos[0].count, 8);
    std::vector<int> got;
    while (m().fifos[0].count) got.push_back(int16_t(tessel::dspp::dspp_fifo_read_dspi(sim, 0)));
    EXPECT_EQ(got, seq({0, 1, 2, 3, 4, 5, 6, 7}));
}

// A line plays as a 16-bit transfer whatever the channel was set to before,
// and its end halts the channel, so that the FIFO running dry is told.
TEST_F(DsppDelay, ALinePlaysSixteenBitAndItsEndHaltsTheChannel) {
    DsppDelayLine* l = line(4, 1, 0);
    dspp_sim_dma_register_write(sim, 0x66010, 1u << 6);  // eight-bit
    dspp_sim_dma_register_write(sim, 0x66018, 1u << 6);  // square-delta
    ASSERT_EQ(dspp_sim_dma_register_read(sim, 0x66014), 1u << 6);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 6, l, 0, 0), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x66014), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6601C), 0u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6603C), 0u);
    dspp_sim_dma_step(sim);
    ASSERT_EQ(dspp_sim_dma_delay_line_stopped(sim, 6), 1);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x6603C), 1u << 6);
    std::vector<int> got;
    while (m().fifos[6].count) got.push_back(int16_t(tessel::dspp::dspp_fifo_read_dspi(sim, 6)));
    EXPECT_EQ(got, seq({0, 1, 2, 3}));
    EXPECT_EQ(m().drained_pending, 1u << 6);
}

TEST_F(DsppDelay, LoopFlagWrapsForever) {
    DsppDelayLine* l = line(4, 1, 1);
    EXPECT_EQ(l->loop, 1);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 0, 2), 0);
    EXPECT_EQ(play(0, 10), seq({2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 0), 0);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
}

// Loops set to none make even a line made looping play once to its end.
TEST_F(DsppDelay, ALineConfiguredWithoutLoopsPlaysOnceAndStops) {
    DsppDelayLine* l = line(6, 1, 1);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, -1, -1, -1, -1), 0);
    EXPECT_EQ(l->loop, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 2, l, 0, 0), 0);
    constexpr uint32_t kControl = 0x65200 + 16 * 2;
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 2u, 0u);
    EXPECT_EQ(play(2, 100), seq({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 2), 1);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 2u, 0u) << "its end shows no loop";
}

TEST_F(DsppDelay, SustainLoopThenReleaseToTheEnd) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, -1, -1), 0);
    EXPECT_EQ(l->loop, 1);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    EXPECT_EQ(play(1, 8), seq({0, 1, 2, 3, 2, 3, 2, 3}));
    constexpr uint32_t kControl = 0x65200 + 16 * 1;
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 2, 2u) << "looping the sustain";
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    const std::vector<int> rest = play(1, 100);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 2, 0u) << "no release loop: the loop bit is cleared";
    // The passes already queued, then 4..7 and the end.
    ASSERT_GE(rest.size(), 4u);
    EXPECT_EQ(std::vector<int>(rest.end() - 4, rest.end()), seq({4, 5, 6, 7}));
    for (size_t i = 0; i + 4 < rest.size(); ++i) EXPECT_EQ(rest[i], i % 2 ? 3 : 2) << i;
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 1), 1);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);  // a finished line always reports
}

TEST_F(DsppDelay, ReleaseLoopAfterTheSustain) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, 1, 6), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    EXPECT_EQ(play(1, 6), seq({0, 1, 2, 3, 2, 3}));
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    std::vector<int> rest = play(1, 40);
    size_t i = 0;
    while (i + 1 < rest.size() && rest[i] == 2 && rest[i + 1] == 3) i += 2;
    const std::vector<int> after(rest.begin() + long(i), rest.begin() + long(i) + 12);
    EXPECT_EQ(after, seq({4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 1), 0);
    // Released again inside its release loop, the line keeps to that loop.
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    rest = play(1, 20);
    ASSERT_EQ(rest.size(), 20u);
    for (size_t k = 1; k < rest.size(); ++k) EXPECT_EQ(rest[k], rest[k - 1] == 5 ? 1 : rest[k - 1] + 1) << k;
}

// The control word shows the loop bit while the release loop plays, even
// when the guest cleared it during the sustain; and while the sustain loop
// plays, even when the guest cleared it before the loop was reached.
TEST_F(DsppDelay, AReleaseLoopShowsAsALoopInTheControlWord) {
    {
        DsppDelayLine* s = line(8, 1, 0);
        ASSERT_EQ(dspp_delay_line_set_sample_loops(s, 4, 6, -1, -1), 0);
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 2, s, 0, 0), 0);
        constexpr uint32_t kSustainControl = 0x65200 + 16 * 2;
        dspp_sim_dma_register_write(sim, kSustainControl, 1u << 17);
        ASSERT_EQ(dspp_sim_dma_register_read(sim, kSustainControl) & 2u, 0u);
        EXPECT_EQ(play(2, 8), seq({0, 1, 2, 3, 4, 5, 4, 5}));
        EXPECT_EQ(dspp_sim_dma_register_read(sim, kSustainControl) & 2u, 2u);
        dspp_sim_dma_detach_delay_line(sim, 2);
    }
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 4, 6, 1, 3), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    EXPECT_EQ(play(1, 8), seq({0, 1, 2, 3, 4, 5, 4, 5}));
    constexpr uint32_t kControl = 0x65200 + 16 * 1;
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & ~1u, 2u);
    dspp_sim_dma_register_write(sim, kControl, 1u << 17);
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    std::vector<int> rest = play(1, 40);
    size_t i = 0;
    while (i + 1 < rest.size() && rest[i] == 4 && rest[i + 1] == 5) i += 2;
    const std::vector<int> after(rest.begin() + long(i), rest.begin() + long(i) + 6);
    EXPECT_EQ(after, seq({1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & ~1u, 2u);
}

// Released before its sustain loop is reached, a line goes on past the loop
// without taking it once: to its end, or into its release loop.
TEST_F(DsppDelay, ReleaseBeforeTheSustainLoopTakesNoPass) {
    const struct {
        int release_start, release_end;
        std::vector<int> want;
    } cases[] = {{-1, -1, seq({0, 1, 2, 3, 4, 5, 6, 7})},
                 {1, 6, seq({0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1})},
                 {1, 3, seq({0, 1, 2, 3, 1, 2, 1, 2, 1, 2, 1, 2})}};
    for (const auto& c : cases) {
        DsppDelayLine* l = line(8, 1, 0);
        ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, c.release_start, c.release_end), 0);
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
        ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
        EXPECT_EQ(play(1, 12), c.want) << c.release_start << ".." << c.release_end;
        EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 1), c.release_start < 0 ? 1 : 0);
        dspp_sim_dma_detach_delay_line(sim, 1);
    }
}

// Loop points moved while a channel plays the line count from the loop's
// start: the new sustain loop is the one played.
TEST_F(DsppDelay, SustainMovedWhilePlayingIsTheLoopPlayed) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, -1, -1), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 6, -1, -1), 0);
    EXPECT_EQ(play(1, 12), seq({0, 1, 2, 3, 2, 3, 4, 5, 2, 3, 4, 5}));
}

// A release leaving a sustain loop whose end was moved in while the channel
// circled it goes on from the line's sustain end into the release loop.
TEST_F(DsppDelay, AReleaseGoesOnFromTheSustainEndTheLineHasNow) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 6, 1, 8), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    ASSERT_EQ(play(1, 8), seq({0, 1, 2, 3, 4, 5, 2, 3}));
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, 1, 8), 0);
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    std::vector<int> rest = play(1, 40);
    // The pass through the old loop ends at 5, then 4 onwards plays once.
    const std::vector<int> want = seq({5, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1});
    EXPECT_NE(std::search(rest.begin(), rest.end(), want.begin(), want.end()), rest.end()) << ::testing::PrintToString(rest);
}

// Once released into a release loop inside the sustain loop, the channel
// keeps that loop: a second release after the line's loops were moved
// changes nothing.
TEST_F(DsppDelay, ASecondReleaseLeavesTheReleaseLoopPlayed) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 4, 6, 1, 3), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    ASSERT_EQ(play(1, 8), seq({0, 1, 2, 3, 4, 5, 4, 5}));
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    std::vector<int> rest = play(1, 16);
    const std::vector<int> looped = seq({1, 2, 1, 2});
    ASSERT_NE(std::search(rest.begin(), rest.end(), looped.begin(), looped.end()), rest.end())
        << ::testing::PrintToString(rest);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 4, 6, 0, 2), 0);
    ASSERT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    rest = play(1, 24);
    ASSERT_GE(rest.size(), 8u);
    EXPECT_TRUE(std::all_of(rest.end() - 8, rest.end(), [](int v) { return v == 1 || v == 2; }))
        << ::testing::PrintToString(rest);
}

// A start past the sustain loop's end enters the loop at attach: loop points
// moved before the first step leave the loop already taken.
TEST_F(DsppDelay, AStartPastTheSustainLoopEntersItAtAttach) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, -1, -1), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 5), 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 1, 3, -1, -1), 0);
    EXPECT_EQ(play(1, 8), seq({2, 3, 2, 3, 2, 3, 2, 3}));
}

// Loops taken away while a channel plays, before it reaches the sustain
// loop: the loop it would enter has no extent, and the channel stops rather
// than circling there, having played samples of the line in order.
TEST_F(DsppDelay, LoopsRemovedWhilePlayingStillStop) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, -1, -1), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, -1, -1, -1, -1), 0);
    const std::vector<int> got = play(1, 100);
    ASSERT_LE(got.size(), 8u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], int(i));
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 1), 1);
}

// A release asked of a stopped channel is not kept: resumed by register
// writes (a FIFO reset un-halts it, the control word enables it), the
// channel still circles its sustain loop.
TEST_F(DsppDelay, AReleaseWhileStoppedIsNotKept) {
    DsppDelayLine* l = line(8, 1, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, 2, 4, -1, -1), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 1), 0);
    EXPECT_EQ(dspp_sim_dma_release_delay_line(sim, 1), 0);
    dspp_sim_dma_register_write(sim, 0x66030, 1u << 1);
    dspp_sim_dma_set_control(sim, 1, 1, 0);
    std::vector<int> got;
    for (int step = 0; step < 3; ++step) {
        dspp_sim_dma_step(sim);
        while (m().fifos[1].count) got.push_back(int16_t(tessel::dspp::dspp_fifo_read_dspi(sim, 1)));
    }
    EXPECT_EQ(got, seq({0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}));
}

// A finished line whose completion was taken, resumed by register writes,
// finds itself finished again at the next step without posting a second time.
TEST_F(DsppDelay, AFinishedLineResumedByRegistersPostsNoSecondCompletion) {
    DsppDelayLine* l = line(4, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 3, l, 0, 0), 0);
    EXPECT_EQ(play(3, 10), seq({0, 1, 2, 3}));
    uint32_t c = 99;
    ASSERT_EQ(dspp_sim_dma_poll_completion(sim, &c), 1);
    ASSERT_EQ(c, 3u);
    dspp_sim_dma_register_write(sim, 0x66030, 1u << 3);
    dspp_sim_dma_register_write(sim, 0x66000, 1u << 3);
    dspp_sim_dma_step(sim);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 3), 1);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
    EXPECT_EQ(dspp_sim_dma_poll_completion(sim, &c), 0);
}

// A stopped channel is disabled and disarmed as well as halted: un-halted
// alone it stays quiet until its control word enables it.
TEST_F(DsppDelay, AStoppedChannelUnhaltedAloneStaysQuiet) {
    DsppDelayLine* l = line(8, 1, 1);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 0), 0);
    dspp_sim_dma_set_channel_interrupt(sim, 1, 1);
    ASSERT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 1), 1);
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 1), 0);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 1), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, 0x64018), 0u);
    dspp_sim_dma_register_write(sim, 0x66030, 1u << 1);
    dspp_sim_dma_step(sim);
    EXPECT_EQ(m().fifos[1].count, 0);
    EXPECT_EQ(m().enable_mask, 0u);
    dspp_sim_dma_set_control(sim, 1, 1, 0);
    dspp_sim_dma_step(sim);
    EXPECT_EQ(m().fifos[1].count, 4);
}

TEST_F(DsppDelay, ReleaseLoopOnly) {
    DsppDelayLine* l = line(8, 2, 0);
    ASSERT_EQ(dspp_delay_line_set_sample_loops(l, -1, -1, 5, 7), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, l, 0, 3), 0);
    // Entering the loop sets the channel's loop bit, even where a register
    // write cleared it before.
    constexpr uint32_t kControl = 0x65200 + 16 * 1;
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl), 2u) << "looping, with no next transfer";
    dspp_sim_dma_register_write(sim, kControl, 1u << 17);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 2, 0u);
    EXPECT_EQ(play(1, 12), seq({6, 7, 8, 9, 10, 11, 12, 13, 10, 11, 12, 13}));
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 2, 2u);
}

TEST_F(DsppDelay, LoopPointChecks) {
    DsppDelayLine* l = line(8, 1, 1);
    struct Case {
        int32_t ss, se, rs, re;
        int result;
    } cases[] = {
        {-1, 5, -1, -1, -1}, {3, 3, -1, -1, -1}, {0, 9, -1, -1, -1}, {-1, -1, 2, -1, -1},
        {0, 8, -1, -1, 0},   {-1, -1, 7, 8, 0},  {-1, -1, -1, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dspp_delay_line_set_sample_loops(l, c.ss, c.se, c.rs, c.re), c.result)
            << c.ss << " " << c.se << " " << c.rs << " " << c.re;
    EXPECT_EQ(l->loop, 0);  // four -1 values make it one-shot
    EXPECT_EQ(l->configured, 1);
    EXPECT_EQ(dspp_delay_line_set_sample_loops(nullptr, -1, -1, -1, -1), -1);

    EXPECT_EQ(dspp_delay_line_create(0, 1, 0), nullptr);
    EXPECT_EQ(dspp_delay_line_create(6, 2, 0), nullptr);
    EXPECT_EQ(dspp_delay_line_create(8, 0, 0), nullptr);
    // A line made is sized by its bytes and channels, with no loops yet.
    DsppDelayLine* made = dspp_delay_line_create(12, 2, 1);
    ASSERT_NE(made, nullptr);
    lines.push_back(made);
    EXPECT_EQ(made->byte_size, 12u);
    EXPECT_EQ(made->channels, 2u);
    EXPECT_EQ(made->sample_count, 6u);
    EXPECT_EQ(made->frame_count, 3u);
    EXPECT_EQ(made->loop, 1);
    EXPECT_EQ(made->configured, 0);
    EXPECT_EQ(made->sustain_start, -1);
    EXPECT_EQ(made->release_end, -1);
}

TEST_F(DsppDelay, AttachChecks) {
    DsppDelayLine* l = line(8, 1, 0);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 32, l, 0, 0), -1);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, DSPP_CHANNELS), -1);
    EXPECT_EQ(dspp_sim_dma_release_delay_line(sim, DSPP_CHANNELS), -1);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, DSPP_CHANNELS), 0);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 2, 0), -1);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 1, 1), -1);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 0, 8), -1);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(dspp_sim_dma_restart_delay_line(sim, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(dspp_sim_dma_promote_delay_line(sim, 0, nullptr, 0, 0), -1);
    // A line with no samples has nothing to record into either.
    DsppDelayLine empty{};
    empty.channels = 1;
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, &empty, 1, 0), -1);
    EXPECT_EQ(empty.hold_count, 0u);
    EXPECT_EQ(dspp_sim_dma_attach_numeric(sim, 3, 0x100, 1, 0), 0);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 3, l, 0, 0), -1);
    // An enabled channel is in use even before it is given a count.
    dspp_sim_dma_set_control(sim, 4, 1, 0);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 4, l, 0, 0), -1);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 0, 7), 0);
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, l, 0, 0), -1);  // taken
    EXPECT_EQ(dspp_sim_dma_attach_numeric(sim, 0, 0x100, 1, 0), -3);
    EXPECT_EQ(l->hold_count, 1u);
    // Nor does a channel holding a line take a memory buffer.
    std::vector<uint8_t> mem(8, 0x11);
    EXPECT_EQ(dspp_sim_dma_set_current(sim, 0, mem.data(), 4, 1), -1);
    EXPECT_NE(m().channels[0].cur_ref, mem.data());
    EXPECT_EQ(m().channels[0].direction, 0);
    EXPECT_EQ(dspp_sim_dma_set_next(sim, 0, mem.data(), 4), -1) << "nor a next buffer";
    EXPECT_EQ(m().channels[0].next_valid, 0);
    EXPECT_NE(m().channels[0].next_ref, mem.data());
    DsppSim* other = space.make(sleeper(1));
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(other, 0), -1);
    EXPECT_EQ(dspp_sim_dma_release_delay_line(other, 0), -1);
    dspp_sim_dma_detach_delay_line(other, 0);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, 0), 1);
    dspp_delay_line_destroy(nullptr);  // no line: nothing to do
}

// A channel that holds a memory transfer, current or only staged as next,
// is busy: the line is refused, holds nothing and the staged buffer stays.
TEST_F(DsppDelay, AChannelWithABufferStagedRefusesALine) {
    DsppDelayLine* l = line(8, 1, 0);
    std::vector<uint8_t> mem(8, 0x11);
    struct Case {
        const char* what;
        bool current, next;
        uint32_t next_count;
    };
    const Case cases[] = {
        {"next buffer only", false, true, 4},
        {"empty next buffer only", false, true, 0},
        {"current buffer only", true, false, 0},
        {"current and next", true, true, 4},
    };
    uint32_t c = 8;
    for (const Case& k : cases) {
        if (k.current) { ASSERT_EQ(dspp_sim_dma_set_current(sim, c, mem.data(), 4, 0), 0) << k.what; }
        if (k.next) { ASSERT_EQ(dspp_sim_dma_set_next(sim, c, mem.data(), k.next_count), 0) << k.what; }
        EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, c, l, 0, 0), -1) << k.what;
        EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, c), 0) << k.what;
        EXPECT_EQ(m().channels[c].line, nullptr) << k.what;
        EXPECT_EQ(l->hold_count, 0u) << k.what;
        EXPECT_EQ(m().channels[c].next_valid, k.next ? 1 : 0) << k.what;
        if (k.next) { EXPECT_EQ(m().channels[c].next_ref, mem.data()) << k.what; }
        ++c;
    }
    // An untouched channel takes it.
    EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, c, l, 0, 0), 0);
    EXPECT_EQ(l->hold_count, 1u);
}

// Attaching and restarting give the channel a fresh transfer: a next
// address and count the guest left in its registers read 0 afterwards, and
// the current count reads all ones.
TEST_F(DsppDelay, AttachAndRestartClearTheNextTransfer) {
    DsppDelayLine* l = line(8, 1, 0);
    constexpr uint32_t c = 7;
    constexpr uint32_t kTransfer = 0x65000 + 16 * c, kControl = 0x65200 + 16 * c;
    const auto stage_next = [&] {
        dspp_sim_dma_register_write(sim, kTransfer + 8, 0x1234);
        dspp_sim_dma_register_write(sim, kTransfer + 12, 77);
        dspp_sim_dma_register_write(sim, kControl + 8, 1u << 31);
        ASSERT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 8), 0x1234u);
        ASSERT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 12), 77u);
        ASSERT_EQ(dspp_sim_dma_register_read(sim, kControl) & 1u, 0u) << "not marked valid";
    };
    stage_next();
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, c, l, 0, 0), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 4), 0xFFFFFFFFu);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 8), 0u) << "attach";
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 12), 0u) << "attach";
    stage_next();
    ASSERT_EQ(dspp_sim_dma_restart_delay_line(sim, c, l, 0, 3), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 4), 0xFFFFFFFFu);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 8), 0u) << "restart";
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kTransfer + 12), 0u) << "restart";
    EXPECT_EQ(play(c, 10), seq({3, 4, 5, 6, 7}));
}

// A holder letting go of a line whose hold count already reads 0 (the
// caller reset the public count) keeps it at 0, not wrapped: a
// clear-on-stop line then has no holder left and clears.
TEST_F(DsppDelay, LettingGoOfALineHeldByNoneKeepsItsCountAtZero) {
    DsppDelayLine* l = line(8, 1, 0);
    dspp_delay_line_set_clear_on_stop(l, 1);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 2, l, 0, 0), 0);
    ASSERT_EQ(l->hold_count, 1u);
    l->hold_count = 0;
    dspp_sim_dma_detach_delay_line(sim, 2);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, 2), 0);
    EXPECT_EQ(l->hold_count, 0u);
    EXPECT_EQ(l->stopped_count, 0u);
    EXPECT_EQ(std::vector<int16_t>(l->samples, l->samples + l->sample_count), std::vector<int16_t>(8, 0));
}

// Clearing a line silences every sample, the last one too.
TEST_F(DsppDelay, ClearingALineZeroesEverySample) {
    DsppDelayLine* l = line(4, 2, 0);
    ASSERT_EQ(l->samples[7], 7);
    dspp_delay_line_clear(l);
    EXPECT_EQ(std::vector<int16_t>(l->samples, l->samples + l->sample_count), std::vector<int16_t>(8, 0));
    dspp_delay_line_clear(nullptr);  // no line: nothing to do
}

TEST_F(DsppDelay, ClearOnStopWaitsForEveryHolder) {
    // A clear-on-stop line held by channels a and b.
    const auto held_twice = [&](uint32_t a, uint32_t b) {
        DsppDelayLine* l = line(8, 1, 1);
        dspp_delay_line_set_clear_on_stop(l, 1);
        EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, a, l, 0, 0), 0);
        EXPECT_EQ(dspp_sim_dma_attach_delay_line(sim, b, l, 0, 0), 0);
        return l;
    };
    DsppDelayLine* l = held_twice(1, 2);
    ASSERT_EQ(m().enable_mask, 6u);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, 1), 0);
    EXPECT_EQ(m().enable_mask, 4u) << "the stopped channel leaves the engine's mask";
    EXPECT_EQ(l->samples[5], 5);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, 1), 0);
    EXPECT_EQ(l->stopped_count, 1u) << "a second stop of the same holder counts once";
    EXPECT_EQ(l->samples[5], 5);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, 2), 0);
    EXPECT_EQ(l->samples[5], 0);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);  // a stop posts nothing

    // A holder that lets go without stopping leaves the stop count alone:
    // the one holder left has stopped, so the line clears.
    DsppDelayLine* k = held_twice(3, 4);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, 3), 0);
    EXPECT_EQ(k->samples[5], 5);
    dspp_sim_dma_detach_delay_line(sim, 4);
    EXPECT_EQ(k->hold_count, 1u);
    EXPECT_EQ(k->stopped_count, 1u);
    EXPECT_EQ(k->samples[5], 0);

    // One that lets go while the other still runs leaves the samples.
    DsppDelayLine* r = held_twice(5, 6);
    dspp_sim_dma_detach_delay_line(sim, 6);
    EXPECT_EQ(r->hold_count, 1u);
    EXPECT_EQ(r->samples[5], 5);

    // A stopped holder that lets go takes its stop with it: the holder left
    // still runs, so the samples stay until it stops too.
    DsppDelayLine* q = held_twice(7, 8);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, 7), 0);
    dspp_sim_dma_detach_delay_line(sim, 7);
    EXPECT_EQ(q->hold_count, 1u);
    EXPECT_EQ(q->stopped_count, 0u);
    EXPECT_EQ(q->samples[5], 5);
    EXPECT_EQ(dspp_sim_dma_stop_delay_line(sim, 8), 0);
    EXPECT_EQ(q->samples[5], 0);
}

// A clear-on-stop one-shot line played to its end by the engine is cleared
// once its only holder stops there.
TEST_F(DsppDelay, AClearOnStopLinePlayedToItsEndIsCleared) {
    DsppDelayLine* l = line(4, 1, 0);
    dspp_delay_line_set_clear_on_stop(l, 1);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 2, l, 0, 0), 0);
    EXPECT_EQ(play(2, 10), seq({0, 1, 2, 3}));
    ASSERT_EQ(dspp_sim_dma_delay_line_stopped(sim, 2), 1);
    EXPECT_EQ(std::vector<int16_t>(l->samples, l->samples + 4), std::vector<int16_t>(4, 0));
}

// A stopped channel promoted to another line lets go of its old one: a
// clear-on-stop line with no holder left is cleared then.
TEST_F(DsppDelay, APromotionClearsTheOldLineItLeftWithoutHolders) {
    DsppDelayLine* a = line(4, 1, 0);
    DsppDelayLine* b = line(4, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 2, a, 0, 0), 0);
    EXPECT_EQ(play(2, 10), seq({0, 1, 2, 3}));
    dspp_delay_line_set_clear_on_stop(a, 1);
    EXPECT_EQ(a->samples[3], 3) << "cleared only when a holder lets go or stops";
    ASSERT_EQ(dspp_sim_dma_promote_delay_line(sim, 2, b, 0, 0), 0);
    EXPECT_EQ(a->hold_count, 0u);
    EXPECT_EQ(std::vector<int16_t>(a->samples, a->samples + 4), std::vector<int16_t>(4, 0));
    EXPECT_EQ(b->samples[3], 3);
}

// A line destroyed while two channels hold it stays for the one left when
// the other is promoted away: that channel still plays it whole from the
// start, and its detach is the one that frees the line.
TEST_F(DsppDelay, PromotingAwayFromADestroyedLineKeepsItForItsOtherHolder) {
    DsppDelayLine* a = counting_line(8, 1, 0);
    DsppDelayLine* b = line(4, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 0, a, 0, 0), 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 1, a, 0, 0), 0);
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 0), 0);
    dspp_delay_line_destroy(a);
    ASSERT_EQ(a->destroy_pending, 1);
    ASSERT_EQ(dspp_sim_dma_promote_delay_line(sim, 0, b, 0, 0), 0);
    EXPECT_EQ(a->hold_count, 1u);
    EXPECT_EQ(a->stopped_count, 0u);
    EXPECT_EQ(play(1, 100), seq({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(play(0, 100), seq({0, 1, 2, 3}));
    dspp_sim_dma_detach_delay_line(sim, 1);  // the last holder: a goes now
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, 1), 0);
    // Its only holder promoted away, a destroyed line goes with the promotion.
    DsppDelayLine* c = counting_line(8, 1, 0);
    ASSERT_EQ(dspp_sim_dma_restart_delay_line(sim, 0, b, 0, 0), 0);
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 0), 0);
    ASSERT_EQ(dspp_sim_dma_promote_delay_line(sim, 0, c, 0, 0), 0);
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 0), 0);
    dspp_delay_line_destroy(c);
    ASSERT_EQ(dspp_sim_dma_promote_delay_line(sim, 0, b, 0, 0), 0);  // c goes here
    EXPECT_EQ(b->hold_count, 1u);
    EXPECT_EQ(play(0, 100), seq({0, 1, 2, 3}));
}

TEST_F(DsppDelay, RecordingIntoALine) {
    DsppDelayLine* l = line(4, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 6, l, 1, 0), 0);
    for (uint16_t v = 100; v < 103; ++v) dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(6), v);
    EXPECT_EQ(dspp_run_fdma(sim), -1);  // three values are not enough
    dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(6), 103);
    EXPECT_EQ(dspp_run_fdma(sim), 6);
    EXPECT_EQ(std::vector<int16_t>(l->samples, l->samples + 4), (std::vector<int16_t>{100, 101, 102, 103}));
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 6), 1);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
}

// A recording that reaches the end of a one-shot line takes only the values
// that fit; the rest stay queued in the FIFO.
TEST_F(DsppDelay, RecordingStopsAtTheEndLeavingTheRestQueued) {
    DsppDelayLine* l = line(5, 1, 0);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 6, l, 1, 0), 0);
    for (uint16_t v = 100; v < 104; ++v) dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(6), v);
    EXPECT_EQ(dspp_run_fdma(sim), 6);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 6), 0);
    for (uint16_t v = 104; v < 108; ++v) dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(6), v);
    EXPECT_EQ(dspp_run_fdma(sim), 6);
    EXPECT_EQ(std::vector<int16_t>(l->samples, l->samples + 5), (std::vector<int16_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 6), 1);
    EXPECT_EQ(m().fifos[6].count, 3);
    EXPECT_EQ(dspp_sim_dma_delay_line_fifo_empty(sim, 6), 0);
}

// A line of a single sample records that one value and stops.
TEST_F(DsppDelay, RecordingIntoALineOfOneSample) {
    DsppDelayLine* l = line(1, 1, 0);
    ASSERT_EQ(l->sample_count, 1u);
    l->samples[0] = 0;
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 6, l, 1, 0), 0);
    for (uint16_t v = 100; v < 104; ++v) dspp_sim_dspi_write(sim, tessel::testbed::dasm::fifo_data(6), v);
    EXPECT_EQ(dspp_run_fdma(sim), 6);
    EXPECT_EQ(l->samples[0], 100);
    EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 6), 1);
    EXPECT_EQ(m().fifos[6].count, 3);
}

TEST_F(DsppDelay, RestartPromoteAndDetach) {
    DsppDelayLine* a = line(4, 1, 0);
    DsppDelayLine* b = line(4, 1, 0);
    for (uint32_t i = 0; i < 4; ++i) b->samples[i] = int16_t(10 + i);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 2, a, 0, 0), 0);
    EXPECT_EQ(play(2, 10), seq({0, 1, 2, 3}));
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u);
    (void)tessel::dspp::dspp_fifo_read_dspi(sim, 2);  // an underflow
    ASSERT_EQ(m().underflow_pending, 1u << 2);
    // Restart: the queued completion, the underflow and a next transfer the
    // guest marked valid go, the line plays again.
    constexpr uint32_t kControl = 0x65200 + 16 * 2;
    dspp_sim_dma_register_write(sim, kControl, (1u << 16) | 1u);
    ASSERT_EQ(dspp_sim_dma_register_read(sim, kControl) & 1u, 1u);
    ASSERT_EQ(dspp_sim_dma_restart_delay_line(sim, 2, a, 0, 1), 0);
    EXPECT_EQ(dspp_sim_dma_register_read(sim, kControl) & 1u, 0u);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
    EXPECT_EQ(m().underflow_pending, 0u);
    EXPECT_EQ(a->stopped_count, 0u);
    EXPECT_EQ(play(2, 10), seq({1, 2, 3}));
    EXPECT_EQ(dspp_sim_dma_restart_delay_line(sim, 2, b, 0, 0), -1);  // not its line
    EXPECT_EQ(dspp_sim_dma_restart_delay_line(sim, 2, a, 1, 0), -1);  // not its direction
    DsppSim* other = space.make(sleeper(1));
    ASSERT_TRUE(other);
    EXPECT_EQ(dspp_sim_dma_restart_delay_line(other, 2, a, 0, 0), -1);  // not its owner
    EXPECT_EQ(dspp_sim_dma_restart_delay_line(sim, 2, a, 0, 4), -1) << "a start past the line's end";
    EXPECT_EQ(dspp_sim_dma_promote_delay_line(other, 2, b, 0, 0), -1);  // not its owner, though stopped
    space.destroy(other);
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u) << "the refused restarts left the stop queued";
    EXPECT_EQ(dspp_sim_dma_promote_delay_line(sim, 2, b, 0, 4), -1) << "a start past the line's end";
    EXPECT_EQ(dspp_sim_dma_promote_delay_line(sim, 2, b, 2, 0), -1) << "no such direction";
    EXPECT_EQ(a->hold_count, 1u) << "the refused promotions kept the line";
    // Promote the stopped channel to the next line.
    EXPECT_EQ(dspp_sim_dma_promote_delay_line(sim, 2, b, 0, 0), 0);
    EXPECT_EQ(a->hold_count, 0u);
    EXPECT_EQ(b->hold_count, 1u);
    EXPECT_EQ(play(2, 10), seq({10, 11, 12, 13}));
    EXPECT_EQ(dspp_sim_dma_promote_delay_line(sim, 3, b, 0, 0), -1);  // no line there
    // A line destroyed while held goes at the last detach.
    lines.pop_back();
    dspp_delay_line_destroy(b);
    EXPECT_EQ(b->destroy_pending, 1);
    dspp_sim_dma_detach_delay_line(sim, 2);
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim, 2), 0);
    EXPECT_EQ(m().fifos[2].count, 0);
    EXPECT_EQ(dspp_sim_dspi_read(sim, tessel::testbed::dasm::fifo_current(2)), 0) << "not the last value, 13";
    EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u);
}

// Restarting a channel that still plays stops it quietly first: no end is
// queued, the FIFO starts empty, the stop count is back at 0 and the line
// plays again from the start frame; being a stop, it clears a clear-on-stop
// line held by that channel alone.
TEST_F(DsppDelay, RestartingARunningChannelStopsItQuietlyFirst) {
    for (const int clear : {0, 1}) {
        DsppDelayLine* l = line(8, 1, 0);
        dspp_delay_line_set_clear_on_stop(l, clear);
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 5, l, 0, 0), 0) << clear;
        dspp_run_fdma(sim);
        ASSERT_GT(m().fifos[5].count, 0) << clear;
        ASSERT_EQ(dspp_sim_dma_restart_delay_line(sim, 5, l, 0, 2), 0) << clear;
        EXPECT_EQ(m().fifos[5].count, 0) << clear;
        EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u) << clear;
        EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 5), 0) << clear;
        EXPECT_EQ(l->stopped_count, 0u) << clear;
        EXPECT_EQ(l->hold_count, 1u) << clear;
        EXPECT_EQ(play(5, 100), clear ? seq({0, 0, 0, 0, 0, 0}) : seq({2, 3, 4, 5, 6, 7})) << clear;
        EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u) << clear;
        dspp_sim_dma_detach_delay_line(sim, 5);
    }
}

// A channel that played its line to the end, promoted to the same line or to
// another, drops the end it had queued, holds the new line once, plays it
// from the start frame and queues exactly one end for it.
TEST_F(DsppDelay, APromotionTakesBackTheQueuedEndAndHoldsTheNewLineOnce) {
    for (const bool same : {true, false}) {
        DsppDelayLine* a = line(4, 1, 0);
        DsppDelayLine* b = same ? a : line(6, 1, 0);
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 3, a, 0, 0), 0);
        EXPECT_EQ(play(3, 10), seq({0, 1, 2, 3})) << same;
        ASSERT_EQ(dspp_sim_dma_completion_queued(sim), 1u) << same;
        ASSERT_EQ(a->stopped_count, 1u) << same;
        ASSERT_EQ(dspp_sim_dma_promote_delay_line(sim, 3, b, 0, 1), 0) << same;
        EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 0u) << same;
        EXPECT_EQ(b->hold_count, 1u) << same;
        EXPECT_EQ(a->hold_count, same ? 1u : 0u) << same;
        EXPECT_EQ(a->stopped_count, 0u) << same;
        EXPECT_EQ(b->stopped_count, 0u) << same;
        EXPECT_EQ(dspp_sim_dma_delay_line_stopped(sim, 3), 0) << same;
        EXPECT_EQ(play(3, 10), same ? seq({1, 2, 3}) : seq({1, 2, 3, 4, 5})) << same;
        EXPECT_EQ(b->stopped_count, 1u) << same;
        EXPECT_EQ(dspp_sim_dma_completion_queued(sim), 1u) << same;
        uint32_t c = 0;
        EXPECT_EQ(dspp_sim_dma_poll_completion(sim, &c), 1) << same;
        EXPECT_EQ(c, 3u) << same;
        EXPECT_EQ(dspp_sim_dma_poll_completion(sim, &c), 0) << same;
        dspp_sim_dma_detach_delay_line(sim, 3);
        EXPECT_EQ(b->hold_count, 0u) << same;
        EXPECT_EQ(b->stopped_count, 0u) << same;
    }
}

// A promotion hands over without a gap: the values the old line left in the
// FIFO come first, and the channel's end-of-transfer interrupt stays armed
// and pending as it was, so the new line's end raises it again.
TEST_F(DsppDelay, APromotionKeepsTheFifoAndTheInterruptArming) {
    DsppDelayLine* a = line(16, 1, 0);
    DsppDelayLine* b = line(4, 1, 0);
    for (uint32_t i = 0; i < 4; ++i) b->samples[i] = int16_t(100 + i);
    ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 4, a, 0, 0), 0);
    dspp_run_fdma(sim);
    const int held = m().fifos[4].count;
    ASSERT_GT(held, 0);
    ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 4), 0);
    dspp_sim_dma_set_channel_interrupt(sim, 4, 1);
    m().dmanext_pending = 1u << 4;
    ASSERT_EQ(dspp_sim_dma_promote_delay_line(sim, 4, b, 0, 0), 0);
    EXPECT_EQ(m().fifos[4].count, held);
    EXPECT_EQ(m().dmanext_pending, 1u << 4);
    EXPECT_EQ(dspp_sim_dma_channel_interrupt_enabled(sim, 4), 1);
    m().dmanext_pending = 0;
    std::vector<int> want;
    for (int i = 0; i < held; ++i) want.push_back(i);
    for (int v : {100, 101, 102, 103}) want.push_back(v);
    EXPECT_EQ(play(4, 100), want);
    EXPECT_EQ(m().dmanext_pending, 1u << 4) << "the new line's end";
}

// Only a stopped, disabled channel takes a promotion: one still playing,
// one disabled by a register write without stopping, and one stopped but
// enabled again by a register write are refused and keep their line.
TEST_F(DsppDelay, APromotionTakesOnlyAStoppedDisabledChannel) {
    DsppDelayLine* a = line(16, 1, 0);
    DsppDelayLine* b = line(4, 1, 0);
    const struct {
        const char* what;
        bool stop;
        uint32_t enable_register;  // 0: none written
        int result;
    } cases[] = {
        {"playing", false, 0, -1},
        {"disabled, not stopped", false, 0x66004, -1},
        {"stopped, enabled again", true, 0x66000, -1},
        {"stopped", true, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 4, a, 0, 0), 0) << c.what;
        if (c.stop) {
            ASSERT_EQ(dspp_sim_dma_stop_delay_line(sim, 4), 0) << c.what;
        }
        if (c.enable_register) dspp_sim_dma_register_write(sim, c.enable_register, 1u << 4);
        EXPECT_EQ(dspp_sim_dma_promote_delay_line(sim, 4, b, 0, 0), c.result) << c.what;
        EXPECT_EQ(m().channels[4].line, c.result == 0 ? b : a) << c.what;
        EXPECT_EQ(a->hold_count, c.result == 0 ? 0u : 1u) << c.what;
        dspp_sim_dma_detach_delay_line(sim, 4);
    }
}

// Attaching, restarting and detaching each drop the channel's pending
// end-of-transfer, drained and underflow interrupts and its arming, and no
// other channel's.
TEST_F(DsppDelay, AttachRestartAndDetachDropTheChannelsPendingInterrupt) {
    DsppDelayLine* l = line(4, 1, 0);
    constexpr uint32_t kOther = 1u << 9;
    for (const char* step : {"attach", "restart", "detach"}) {
        const std::string what = step;
        if (what != "attach") {
            ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 3, l, 0, 0), 0) << step;
        }
        for (const uint32_t set : {0x64010u, 0x64018u, 0x64020u, 0x64030u})
            dspp_sim_dma_register_write(sim, set, (1u << 3) | kOther);
        if (what == "attach")
            ASSERT_EQ(dspp_sim_dma_attach_delay_line(sim, 3, l, 0, 0), 0);
        else if (what == "restart")
            ASSERT_EQ(dspp_sim_dma_restart_delay_line(sim, 3, l, 0, 0), 0);
        else
            dspp_sim_dma_detach_delay_line(sim, 3);
        EXPECT_EQ(m().dmanext_pending, kOther) << step;
        EXPECT_EQ(m().dmanext_enable, kOther) << step;
        EXPECT_EQ(m().drained_pending, kOther) << step;
        EXPECT_EQ(m().underflow_pending, kOther) << step;
        dspp_sim_dma_detach_delay_line(sim, 3);
        for (const uint32_t clear : {0x64014u, 0x64024u, 0x64034u}) dspp_sim_dma_register_write(sim, clear, kOther);
        m().dmanext_enable = 0;
    }
}

TEST_F(DsppDelay, DestroyingTheInstanceDetachesItsLines) {
    // The first, a middle and the last channel.
    for (const uint32_t c : {0u, 9u, uint32_t(DSPP_CHANNELS) - 1}) {
        DsppSim* owner = space.make(sleeper(1));
        DsppDelayLine* l = line(8, 1, 1);
        ASSERT_EQ(dspp_sim_dma_attach_delay_line(owner, c, l, 0, 0), 0) << c;
        dspp_run_fdma(owner);
        space.destroy(owner);
        EXPECT_EQ(l->hold_count, 0u) << c;
        EXPECT_EQ(m().channels[c].line, nullptr) << c;
        EXPECT_EQ(m().fifos[c].count, 0) << c;
        EXPECT_EQ(m().enable_mask, 0u) << c;
    }
}

}  // namespace
