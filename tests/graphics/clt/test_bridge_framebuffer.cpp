// Framebuffer spans and blocking framebuffer reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/perf.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/frame_pacing.h"
#include "support/guest_testbed.h"
#include "support/joined_thread.h"
#include "support/kernel_bed.h"
#include "test_bridge_util.h"
#include "test_diag_child.h"

namespace tessel::test {
namespace {

constexpr uint32_t kFb = 0x100000;

uint32_t pattern(int x, int y) {
    return static_cast<uint32_t>((x & 0xFF) | ((y & 0xFF) << 8) | (((x + y) & 0xFF) << 16) | 0xFF000000u);
}
bool ssb_at(int x, int y) { return (x + y) % 7 == 0; }

uint16_t expected_pixel(int x, int y) {
    const uint32_t p = pattern(x, y);
    return static_cast<uint16_t>((ssb_at(x, y) ? 0x8000u : 0u) | (((p & 0xFF) >> 3) << 10) |
                                 ((((p >> 8) & 0xFF) >> 3) << 5) | (((p >> 16) & 0xFF) >> 3));
}

// Runs a read on a guest thread while the main thread services reads.
int read_on_guest(GuestCltBridge& bridge, uint32_t address, std::vector<uint8_t>& out) {
    std::atomic<int> result{-2};
    std::thread guest([&] {
        result = m2_guest_graphics_read_framebuffer_c(address, out.data(), static_cast<uint32_t>(out.size()));
    });
    const bool finished = wait_for([&] {
        bridge.service_framebuffer_reads();
        return result.load() != -2;
    });
    if (!finished) bridge.detach();  // frees the waiter so the test ends
    guest.join();
    return result;
}

struct FbFixture : ::testing::Test {
    PixelBackend be;
    std::unique_ptr<GuestCltBridge> bridge;
    void SetUp() override {
        be.pixel = pattern;
        be.ssb = ssb_at;
        bridge = std::make_unique<GuestCltBridge>(&be);
        m2_guest_graphics_bitmap_buffer_c(7, kFb, kFb16Bytes);
        m2_guest_graphics_bitmap_buffer_c(8, 0x300000, kFb16HalfBytes);
    }
    void viewport(int x, int y) { m2_guest_graphics_state_c(0, 0, 0, 1, 7, 0, x, y, 576, 432, 640, 480); }
};

TEST_F(FbFixture, ReadConvertsPixelsWithViewportOffset) {
    viewport(32, 24);
    std::vector<uint8_t> out(kFb16Bytes, 0xEE);
    ASSERT_EQ(read_on_guest(*bridge, kFb, out), static_cast<int>(kFb16Bytes));
    for (int r : {0, 1, 200, 431})
        for (int c : {0, 5, 300, 575}) {
            const size_t o = (static_cast<size_t>(r) * 576 + c) * 2;
            const uint16_t got = static_cast<uint16_t>((out[o] << 8) | out[o + 1]);
            EXPECT_EQ(got, expected_pixel(32 + c, 24 + r)) << r << "," << c;
        }
    auto grab = be.named("grab_clt_target_rgba");
    ASSERT_EQ(grab.size(), 1u);
    EXPECT_EQ(grab[0]->ints, (std::vector<int64_t>{kFb, 640, 480}));
}

TEST_F(FbFixture, DoubleSizeBackendSamplesEverySecondPixel) {
    be.width = 1280;
    be.height = 960;
    viewport(32, 24);
    std::vector<uint8_t> out(kFb16Bytes);
    ASSERT_EQ(read_on_guest(*bridge, kFb, out), static_cast<int>(kFb16Bytes));
    for (int r : {0, 7, 431})
        for (int c : {0, 3, 575}) {
            const size_t o = (static_cast<size_t>(r) * 576 + c) * 2;
            EXPECT_EQ(static_cast<uint16_t>((out[o] << 8) | out[o + 1]), expected_pixel(64 + 2 * c, 48 + 2 * r));
        }
}

// Each read that reaches the renderer takes fresh read-back buffers, counted
// once a read; a read refused for its viewport takes none.
TEST_F(FbFixture, ReadBackBuffersAreCountedOnceARead) {
    setenv("M2_PERF", "1", 1);
    perf::init("");
    std::vector<uint8_t> out(kFb16Bytes);
    viewport(65, 24);  // the frame's right edge past the surface
    const int refused = read_on_guest(*bridge, kFb, out);
    const uint64_t after_refusal = perf::counter_value(perf::Counter::readback_buffer_growths);
    viewport(32, 24);
    const int first = read_on_guest(*bridge, kFb, out);
    const int second = read_on_guest(*bridge, kFb, out);
    const uint64_t after_reads = perf::counter_value(perf::Counter::readback_buffer_growths);
    unsetenv("M2_PERF");
    perf::init("");
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(first, static_cast<int>(kFb16Bytes));
    EXPECT_EQ(second, static_cast<int>(kFb16Bytes));
    EXPECT_EQ(after_refusal, 0u);
    EXPECT_EQ(after_reads, 2u);
}

// The 576 x 432 frame must lie inside the 640 x 480 surface, edges included.
TEST_F(FbFixture, ViewportMustHoldTheFrame) {
    const struct {
        int x, y;
        bool ok;
    } cases[] = {{65, 24, false}, {0, 49, false}, {-1, 0, false}, {0, -1, false}, {64, 48, true}, {0, 0, true}};
    for (const auto& k : cases) {
        std::vector<uint8_t> out(kFb16Bytes, 0xEE);
        viewport(k.x, k.y);
        if (!k.ok) {
            EXPECT_EQ(read_on_guest(*bridge, kFb, out), -1) << k.x << "," << k.y;
            EXPECT_EQ(out[0], 0xEE);  // untouched on failure
            continue;
        }
        ASSERT_EQ(read_on_guest(*bridge, kFb, out), static_cast<int>(kFb16Bytes)) << k.x << "," << k.y;
        EXPECT_EQ(static_cast<uint16_t>((out[0] << 8) | out[1]), expected_pixel(k.x, k.y));
    }
}

TEST_F(FbFixture, HalfHeightReadAndRefusals) {
    viewport(32, 24);
    std::vector<uint8_t> half(kFb16HalfBytes);
    EXPECT_EQ(read_on_guest(*bridge, 0x300000, half), static_cast<int>(kFb16HalfBytes));
    // The (address, size) pair must match a span; sizes are fixed.
    std::vector<uint8_t> full(kFb16Bytes);
    EXPECT_EQ(m2_guest_graphics_read_framebuffer_c(0x300000, full.data(), kFb16Bytes), -1);
    EXPECT_EQ(m2_guest_graphics_read_framebuffer_c(0x500000, full.data(), kFb16Bytes), -1);
    EXPECT_EQ(m2_guest_graphics_read_framebuffer_c(kFb, full.data(), 1000), -1);
    EXPECT_EQ(m2_guest_graphics_read_framebuffer_c(kFb, nullptr, kFb16Bytes), -1);
    // A backend that cannot read targets back.
    be.can_grab = false;
    EXPECT_EQ(read_on_guest(*bridge, kFb, full), -1);
}

// A backend of one pixel gives that pixel everywhere; one with no width or
// height gives no read.
TEST_F(FbFixture, OnePixelBackendFillsTheFrameAnEmptyOneFails) {
    viewport(32, 24);
    std::vector<uint8_t> out(kFb16Bytes, 0xEE);
    be.width = 1;
    be.height = 1;
    ASSERT_EQ(read_on_guest(*bridge, kFb, out), static_cast<int>(kFb16Bytes));
    for (int r : {0, 431})
        for (int c : {0, 575}) {
            const size_t o = (static_cast<size_t>(r) * 576 + c) * 2;
            EXPECT_EQ(static_cast<uint16_t>((out[o] << 8) | out[o + 1]), expected_pixel(0, 0)) << r << "," << c;
        }
    for (const auto& [w, h] : {std::pair{0, 1}, std::pair{1, 0}}) {
        be.width = w;
        be.height = h;
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(read_on_guest(*bridge, kFb, out), -1) << w << "x" << h;
        EXPECT_EQ(out[0], 0xEE);
    }
}

TEST_F(FbFixture, SecondReadWhilePendingFailsAndDetachFreesTheWaiter) {
    viewport(32, 24);
    std::vector<uint8_t> out(kFb16Bytes);
    std::atomic<int> result{-2};
    testbed::JoinedThread guest([&] { result = m2_guest_graphics_read_framebuffer_c(kFb, out.data(), kFb16Bytes); },
                                [&] { bridge->detach(); });
    // Wait until the read is pending: a second one is refused at once.
    if (!wait_for([&] { return bridge->read_pending_for_testing(); })) bridge->detach();
    EXPECT_TRUE(bridge->read_pending_for_testing());
    EXPECT_EQ(bridge->read_framebuffer(kFb, out.data(), kFb16Bytes), -1);
    EXPECT_EQ(result.load(), -2);
    bridge->detach();
    ASSERT_TRUE(wait_for([&] { return result.load() != -2; }));
    guest.join();
    EXPECT_EQ(result.load(), -1);
}

// A reader on a guest task wakes only once it has the run token back. Until
// then its read stays pending, and servicing again does not read the target
// a second time: the reader takes the pixels of the first read.
TEST_F(FbFixture, ServicingLeavesADoneReadAloneUntilItsReaderWakes) {
    viewport(32, 24);
    testbed::KernelBed bed;
    std::vector<uint8_t> out(kFb16Bytes, 0xEE);
    std::atomic<int> result{-2};
    const uint64_t bound_ns = uint64_t{5000} * 1'000'000u;
    ASSERT_TRUE(bed.start_task(
        [&](PPCContext*) { result = m2_guest_graphics_read_framebuffer_c(kFb, out.data(), kFb16Bytes); }));
    if (!wait_for([&] { return bridge->read_pending_for_testing(); })) bridge->detach();
    ASSERT_EQ(m2k_host_hold_begin(bed.m2k(), bound_ns), 1);
    bridge->service_framebuffer_reads();
    be.pixel = [](int, int) { return 0xFF000000u; };
    bridge->service_framebuffer_reads();
    EXPECT_TRUE(bridge->read_pending_for_testing());
    EXPECT_EQ(be.count("grab_clt_target_rgba"), 1u);
    m2k_host_hold_end(bed.m2k());
    ASSERT_TRUE(bed.finish_task());
    ASSERT_EQ(result.load(), static_cast<int>(kFb16Bytes));
    EXPECT_EQ(static_cast<uint16_t>((out[0] << 8) | out[1]), expected_pixel(32, 24));
}

TEST_F(FbFixture, ReadWaitsForListsQueuedBeforeIt) {
    viewport(32, 24);
    std::vector<uint8_t> mem(0x10000, 0);
    put_words(mem, 0x1000, {0x10000000u | 0x8028u, 0x123400});
    m2_guest_graphics_submit_c(1, kTeExecuteList, 0, 0x1000, 8, mem.data() + 0x1000, mem.data(), 0x10000);
    std::vector<uint8_t> out(kFb16Bytes);
    ASSERT_EQ(read_on_guest(*bridge, kFb, out), static_cast<int>(kFb16Bytes));
    EXPECT_EQ(bridge->queued_for_testing(), 0u);
    // The list ran before the target was read.
    size_t select_at = 0, grab_at = 0;
    for (size_t i = 0; i < be.calls.size(); ++i) {
        if (be.calls[i].name == "clt_target_select" && be.calls[i].ints[0] == 0x123400) select_at = i + 1;
        if (be.calls[i].name == "grab_clt_target_rgba") grab_at = i + 1;
    }
    EXPECT_GT(select_at, 0u);
    EXPECT_GT(grab_at, select_at);
}

// A read made in guest frame 5 runs the lists of frame 5 queued before it:
// one service draws them and reads the target.
TEST_F(FbFixture, OneServiceRunsTheListsOfTheReadersFrame) {
    viewport(32, 24);
    testbed::TestGuest guest;
    int kernel_stand_in = 0;
    gk_os_bind(&kernel_stand_in, guest.ctx());
    struct Unbind {
        ~Unbind() { gk_os_unbind(); }
    } unbind;
    guest.poke32(M2_FRAME_MAILBOX, 5);
    std::vector<uint8_t> mem(0x10000, 0);
    put_words(mem, 0x1000, {0x10000000u | 0x8028u, 0x123400});
    m2_guest_graphics_submit_c(1, kTeExecuteList, 0, 0x1000, 8, mem.data() + 0x1000, mem.data(), 0x10000);
    std::vector<uint8_t> out(kFb16Bytes);
    std::atomic<int> result{-2};
    std::thread reader([&] { result = m2_guest_graphics_read_framebuffer_c(kFb, out.data(), kFb16Bytes); });
    if (!wait_for([&] { return bridge->read_pending_for_testing(); })) bridge->detach();
    bridge->service_framebuffer_reads();
    EXPECT_EQ(bridge->queued_for_testing(), 0u) << "the frame-5 list ran";
    EXPECT_EQ(be.count("grab_clt_target_rgba"), 1u);
    if (!wait_for([&] { return result.load() != -2; })) bridge->detach();
    reader.join();
    EXPECT_EQ(result.load(), static_cast<int>(kFb16Bytes));
    EXPECT_EQ(static_cast<uint16_t>((out[0] << 8) | out[1]), expected_pixel(32, 24));
}

// A read asked for after a display request and a later list waits for that
// list, which itself waits behind the display: the read is serviced only once
// the display is consumed and the later list has run.
TEST_F(FbFixture, ReadAfterADisplayWaitsForTheLastQueuedList) {
    viewport(32, 24);
    std::vector<uint8_t> mem(0x10000, 0);
    put_words(mem, 0x1000, {0x10000000u | 0x8028u, 0x111100});
    put_words(mem, 0x1100, {0x10000000u | 0x8028u, 0x222200});
    m2_guest_graphics_submit_c(1, kTeExecuteList, 0, 0x1000, 8, mem.data() + 0x1000, mem.data(), 0x10000);
    m2_guest_graphics_display_c(0, 0x300000);
    m2_guest_graphics_submit_c(1, kTeExecuteList, 0, 0x1100, 8, mem.data() + 0x1100, mem.data(), 0x10000);
    auto selected_at = [&](uint32_t target) {
        for (size_t i = 0; i < be.calls.size(); ++i)
            if (be.calls[i].name == "clt_target_select" && be.calls[i].ints[0] == target) return i + 1;
        return size_t{0};
    };
    std::vector<uint8_t> out(kFb16Bytes);
    std::atomic<int> result{-2};
    std::thread guest([&] { result = m2_guest_graphics_read_framebuffer_c(kFb, out.data(), kFb16Bytes); });
    if (!wait_for([&] { return bridge->read_pending_for_testing(); })) bridge->detach();
    bridge->service_framebuffer_reads();
    bridge->service_framebuffer_reads();
    EXPECT_GT(selected_at(0x111100), 0u) << "the list before the display ran";
    EXPECT_EQ(selected_at(0x222200), 0u) << "the list after it waits for the display";
    EXPECT_EQ(be.count("grab_clt_target_rgba"), 0u) << "so the read waits too";
    EXPECT_EQ(result.load(), -2);

    uint32_t frame = 9;
    EXPECT_EQ(bridge->consume_display_target_upto(0, &frame), 0x300000u);
    const bool done = wait_for([&] {
        bridge->service_framebuffer_reads();
        return result.load() != -2;
    });
    if (!done) bridge->detach();
    guest.join();
    ASSERT_EQ(result.load(), static_cast<int>(kFb16Bytes));
    size_t grab_at = 0;
    for (size_t i = 0; i < be.calls.size(); ++i)
        if (be.calls[i].name == "grab_clt_target_rgba") grab_at = i + 1;
    EXPECT_GT(selected_at(0x222200), 0u);
    EXPECT_GT(grab_at, selected_at(0x222200));
}

// Registers frame buffer 1 at `a` and frame buffer 2 close enough after it
// to chain; returns the address of 2.
uint32_t register_chained_pair(uint32_t a) {
    const uint32_t b = a + kFb16Bytes + 0x800;
    m2_guest_graphics_bitmap_buffer_c(1, a, kFb16Bytes);
    m2_guest_graphics_bitmap_buffer_c(2, b, kFb16Bytes);
    return b;
}

TEST(BridgeSpans, ChainEvictionAndUnregistration) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    const uint32_t a = 0x100000, b = register_chained_pair(a);
    m2_guest_graphics_bitmap_buffer_c(3, b + kFb16Bytes + 0x1000, kFb16Bytes);  // 0x800 too far
    m2_guest_graphics_bitmap_buffer_c(4, 0, kFb16Bytes);                       // ignored
    std::vector<CltFbSpan> chain;
    collect_display_span_chain(bridge.spans_for_testing(), 2, chain);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].item, 2u);
    EXPECT_EQ(chain[1].item, 1u);
    collect_display_span_chain(bridge.spans_for_testing(), 9, chain);
    EXPECT_TRUE(chain.empty());
    // A bitmap of another size never joins, even at a chaining distance.
    m2_guest_graphics_bitmap_buffer_c(5, a - kFb16HalfBytes - 0x800, kFb16HalfBytes);
    collect_display_span_chain(bridge.spans_for_testing(), 2, chain);
    EXPECT_EQ(chain.size(), 2u);
    m2_guest_graphics_bitmap_buffer_c(5, a - kFb16HalfBytes - 0x800, 0);

    // Fill the table; the current frame buffer's chain survives eviction.
    m2_guest_graphics_state_c(0, 0, 0, 1, 1, 0, 0, 0, 576, 432, 640, 480);
    for (uint32_t i = 10; i < 10 + 253; ++i) m2_guest_graphics_bitmap_buffer_c(i, 0x1000000 + i * 0x1000, 0x1000);
    EXPECT_EQ(bridge.spans_for_testing().size(), 256u);
    m2_guest_graphics_bitmap_buffer_c(999, 0x2000000, 0x1000);
    auto spans = bridge.spans_for_testing();
    ASSERT_EQ(spans.size(), 256u);
    EXPECT_EQ(spans[0].item, 1u);
    EXPECT_EQ(spans[1].item, 2u);
    EXPECT_EQ(spans[2].item, 10u);  // item 3 was the oldest outside the chain
    EXPECT_EQ(spans.back().item, 999u);
    EXPECT_EQ(bridge.stats().span_evictions, 1u);

    // Re-registration replaces in place; size 0 removes.
    m2_guest_graphics_bitmap_buffer_c(2, 0x400000, 0x2000);
    spans = bridge.spans_for_testing();
    EXPECT_EQ(spans[1].address, 0x400000u);
    EXPECT_EQ(spans[1].size, 0x2000u);
    m2_guest_graphics_bitmap_buffer_c(2, 0x400000, 0);
    spans = bridge.spans_for_testing();
    EXPECT_EQ(spans.size(), 255u);
    EXPECT_EQ(spans[1].item, 10u);
}

// A pump hands the interpreter the display's chain of frame buffers, then
// every other bitmap that is not a frame buffer of its own.
TEST(BridgeSpans, PumpPassesTheDisplayChainAndOtherBitmaps) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    register_chained_pair(0x100000);
    m2_guest_graphics_bitmap_buffer_c(3, 0x800000, kFb16Bytes);  // a frame buffer off the chain
    m2_guest_graphics_bitmap_buffer_c(4, 0x500000, 0x2000);
    m2_guest_graphics_state_c(0, 0, 0, 1, 1, 0, 0, 0, 576, 432, 640, 480);
    bridge.pump(0xFFFFFFFFu, "test");
    std::vector<uint32_t> items;
    for (const CltFbSpan& s : bridge.interpreter().fb_spans()) items.push_back(s.item);
    EXPECT_EQ(items, (std::vector<uint32_t>{1, 2, 4}));
}

// Spans registered, dropped and evicted: item 1 at a first place, then items
// 1 (moved) to 17, item 2 dropped, an unknown item dropped, then 257 more
// spans, 17 past a full table, and 17 of those dropped.
TEST(BridgeSpansChild, DISABLED_SpanLines) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    m2_guest_graphics_bitmap_buffer_c(1, 0x80000, 0x800);
    for (uint32_t i = 1; i <= 17; ++i) m2_guest_graphics_bitmap_buffer_c(i, 0x100000 * i, 0x1000 + i);
    m2_guest_graphics_bitmap_buffer_c(2, 0, 0);
    m2_guest_graphics_bitmap_buffer_c(99, 0x123000, 0);
    for (uint32_t i = 100; i < 100 + 257; ++i) m2_guest_graphics_bitmap_buffer_c(i, 0x4000000 + i * 0x1000, 0x1000);
    for (uint32_t i = 300; i < 317; ++i) m2_guest_graphics_bitmap_buffer_c(i, 0, 0);
    std::fprintf(stderr, "[evictions] %llu\n", static_cast<unsigned long long>(bridge.stats().span_evictions));
}

// With the bridge trace, the first 16 registrations (a moved span counts as
// one) and drops print a line each; evictions always print, the first 16 of them.
TEST(BridgeSpansProcess, SpanLinesAndTheirCaps) {
    const std::vector<std::string> evictions = [] {
        std::vector<std::string> lines;
        // The oldest spans go first: item 1, then 3 to 17.
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t item = k == 0 ? 1 : k + 2;
            char line[160];
            std::snprintf(line, sizeof line,
                          "[dbsrc-fb] span table full (256): released item=%#x ea=%#x size=%#x for item=%#x "
                          "(evictions=%u)",
                          item, 0x100000 * item, 0x1000 + item, 340 + k, k + 1);
            lines.emplace_back(line);
        }
        return lines;
    }();
    auto run = run_child_test("BridgeSpansChild.DISABLED_SpanLines", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto registered = lines_with(run.err, "[dbsrc-fb] register span");
    ASSERT_EQ(registered.size(), 16u) << run.err;
    EXPECT_EQ(registered[0], "[dbsrc-fb] register span item=0x1 ea=0x80000 size=0x800 (2048)");
    EXPECT_EQ(registered[1], "[dbsrc-fb] register span item=0x1 ea=0x100000 size=0x1001 (4097)");
    EXPECT_EQ(registered[15], "[dbsrc-fb] register span item=0xf ea=0xf00000 size=0x100f (4111)");
    const auto dropped = lines_with(run.err, "[dbsrc-fb] unregister span");
    ASSERT_EQ(dropped.size(), 16u) << run.err;
    EXPECT_EQ(dropped[0], "[dbsrc-fb] unregister span item=0x2 ea=0x200000 size=0x1002");
    EXPECT_EQ(dropped[15], "[dbsrc-fb] unregister span item=0x13a ea=0x413a000 size=0x1000");
    EXPECT_EQ(lines_with(run.err, "[dbsrc-fb] span table full"), evictions);
    EXPECT_NE(run.err.find("[evictions] 17\n"), std::string::npos) << run.err;

    auto quiet = run_child_test("BridgeSpansChild.DISABLED_SpanLines", {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(lines_with(quiet.err, "[dbsrc-fb] register span").empty());
    EXPECT_TRUE(lines_with(quiet.err, "[dbsrc-fb] unregister span").empty());
    EXPECT_EQ(lines_with(quiet.err, "[dbsrc-fb] span table full"), evictions);
}

}  // namespace
}  // namespace tessel::test
