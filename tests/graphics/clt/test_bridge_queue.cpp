// Bridge lifecycle, entry points, submission back-pressure and the pump's
// ordering against display fences.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/perf.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/frame_pacing.h"
#include "support/guest_testbed.h"
#include "support/hang_wait.h"
#include "graphics/clt/te_registers.h"
#include "support/joined_thread.h"
#include "test_bridge_util.h"
#include "test_clt_util.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace tessel::test {
namespace {

constexpr uint32_t kMemSize = 0x100000;
constexpr uint32_t kListBase = 0x10000;

// A one-instruction list that sets the destination address to `tag`; the
// interpreter then selects that render target, which the backend records.
std::vector<uint32_t> tag_list(uint32_t tag) { return {0x10000000u | te::DBDESTBASEADDR, tag}; }

// The distinct render targets selected, in order (0 dropped).
std::vector<uint32_t> selected_tags(const RecordingBackend& be) {
    std::vector<uint32_t> out;
    for (const auto* c : be.named("clt_target_select")) {
        const auto t = static_cast<uint32_t>(c->ints[0]);
        if (t != 0 && (out.empty() || out.back() != t)) out.push_back(t);
    }
    return out;
}

struct GuestLists {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kMemSize, 0);
    uint32_t slot(uint32_t i) const { return kListBase + 16 * (i % 1024); }
    void submit(uint32_t i, uint32_t tag) {
        put_words(mem, slot(i), tag_list(tag));
        m2_guest_graphics_submit_c(1, kTeExecuteList, 0, slot(i), 8, mem.data() + slot(i), mem.data(), kMemSize);
    }
};

// The display pump runs the lists sent before the oldest shown frame, once
// that frame is due: not before, and not without a shown frame.
TEST(BridgeQueue, DisplayPumpWaitsForItsFrame) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    std::vector<uint8_t> list(8);
    put_words(list, 0, tag_list(0x100004));
    bridge.enqueue(0, kTeExecuteList, 0, kListBase, 8, list.data(), nullptr, 0);
    bridge.pump_display_target_upto(5);  // nothing shown yet
    EXPECT_TRUE(selected_tags(be).empty());
    bridge.publish_display_target(3, 0x200000);
    bridge.pump_display_target_upto(2);
    EXPECT_TRUE(selected_tags(be).empty());
    bridge.pump_display_target_upto(3);
    EXPECT_EQ(selected_tags(be), std::vector<uint32_t>{0x100004});
}

TEST(BridgeQueue, ListsRunInOrderAndNeverPastADisplayFence) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    std::atomic<bool> finished{false};
    testbed::JoinedThread guest([&] {
        for (uint32_t i = 1; i <= 100; ++i) {
            g.submit(i, 0x100000u + i);
            if (i % 20 == 0) m2_guest_graphics_display_c(0, 0x200000u + i / 20);
        }
        finished = true;
    });

    std::vector<uint32_t> consumed;
    bool fence_ok = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
    while (consumed.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        bridge.pump(0xFFFFFFFFu, "test");
        uint32_t frame = 99;
        if (bridge.has_display_target_upto(0xFFFFFFFFu, &frame)) {
            bridge.pump(0xFFFFFFFFu, "test");
            const uint32_t n = static_cast<uint32_t>(consumed.size()) + 1;
            // Exactly the lists sent before the display have run.
            const auto tags = selected_tags(be);
            if (tags.size() != 20 * n) fence_ok = false;
            consumed.push_back(bridge.consume_display_target_upto(0xFFFFFFFFu, &frame));
        }
        std::this_thread::yield();
    }
    if (consumed.size() < 5) bridge.detach();  // frees a submitter the pump left waiting
    guest.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(fence_ok);
    EXPECT_EQ(consumed, (std::vector<uint32_t>{0x200001, 0x200002, 0x200003, 0x200004, 0x200005}));
    const auto tags = selected_tags(be);
    ASSERT_EQ(tags.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(tags[i], 0x100001u + i);
    const BridgeStats s = bridge.stats();
    EXPECT_EQ(s.submitted, 100u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_LE(s.peak_queue, 64u);
}

TEST(BridgeQueue, SixtyFifthSubmissionWaitsForThePump) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    std::atomic<uint32_t> sent{0};
    testbed::JoinedThread guest(
        [&] {
            for (uint32_t i = 1; i <= 65; ++i) {
                g.submit(i, 0x100000u + i);
                sent = i;
            }
        },
        [&] { bridge.detach(); });
    ASSERT_TRUE(wait_for([&] { return bridge.queued_for_testing() == 64; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 64u);  // the 65th is blocked
    EXPECT_EQ(bridge.stats().submitted, 64u);
    bridge.pump(0xFFFFFFFFu, "test");
    EXPECT_TRUE(wait_for([&] { return sent.load() == 65u; }));
    guest.join();
    EXPECT_EQ(bridge.stats().submitted, 65u);
    EXPECT_EQ(bridge.stats().peak_pump, 64u);
}

TEST(BridgeQueue, DetachFreesABlockedSubmitterAndRefusesLaterWork) {
    RecordingBackend be;
    auto bridge = std::make_unique<GuestCltBridge>(&be);
    GuestLists g;
    std::atomic<bool> done{false};
    testbed::JoinedThread guest(
        [&] {
            for (uint32_t i = 1; i <= 65; ++i) g.submit(i, 0x100000u + i);
            done = true;
        },
        [&] { bridge->detach(); });
    ASSERT_TRUE(wait_for([&] { return bridge->queued_for_testing() == 64; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    bridge->detach();
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    guest.join();
    BridgeStats s = bridge->stats();
    EXPECT_EQ(s.submitted, 64u);
    EXPECT_EQ(s.dropped, 1u);

    // Detached: nothing reaches the bridge, reads fail.
    g.submit(70, 0x100046);
    EXPECT_EQ(bridge->stats().dropped, 1u);
    EXPECT_EQ(bridge->queued_for_testing(), 64u);
    // A list handed to the detached bridge itself is dropped, and counted.
    bridge->enqueue(0, kTeExecuteList, 0, g.slot(70), 8, g.mem.data() + g.slot(70), nullptr, 0);
    EXPECT_EQ(bridge->stats().dropped, 2u);
    EXPECT_EQ(bridge->queued_for_testing(), 64u);
    std::vector<uint8_t> out(kFb16Bytes);
    EXPECT_EQ(m2_guest_graphics_read_framebuffer_c(0x100000, out.data(), kFb16Bytes), -1);

    // Release drops the queued lists; the bridge still answers its stats.
    bridge->release_resources();
    EXPECT_EQ(bridge->queued_for_testing(), 0u);
    EXPECT_EQ(bridge->stats().submitted, 64u);
    bridge.reset();
    g.submit(71, 0x100047);  // no bridge at all: harmless
}

// A bridge destroyed without a detach first takes itself off the entry
// points: later calls reach no bridge. The bridge lives in storage of the
// test's own, cleared once it is destroyed, so a call that still reached it
// would be seen writing there.
TEST(BridgeQueue, DestroyingABridgeLeavesTheEntryPointsWithoutOne) {
    struct alignas(GuestCltBridge) Storage {
        uint8_t bytes[sizeof(GuestCltBridge)];
    };
    RecordingBackend be;
    GuestLists g;
    const auto storage = std::make_unique<Storage>();
    auto* bridge = new (storage->bytes) GuestCltBridge(&be);
    m2_guest_graphics_bitmap_buffer_c(3, 0x100000, kFb16Bytes);
    g.submit(1, 0x100001);
    EXPECT_EQ(bridge->queued_for_testing(), 1u);
    bridge->~GuestCltBridge();
    std::fill(std::begin(storage->bytes), std::end(storage->bytes), uint8_t{0});
    m2_guest_graphics_state_c(0, 0, 0, 1, 2, 3, 4, 5, 32, 24, 32, 24);
    m2_guest_graphics_te_surface_c(~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u);
    g.submit(2, 0x100002);
    std::vector<uint8_t> out(kFb16Bytes, 0xEE);
    EXPECT_EQ(m2_guest_graphics_read_framebuffer_c(0x100000, out.data(), kFb16Bytes), -1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(std::all_of(std::begin(storage->bytes), std::end(storage->bytes), [](uint8_t b) { return b == 0; }));
}

TEST(BridgeQueue, ReleaseWhileAcceptingKeepsTheQueue) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    g.submit(1, 0x100001);
    bridge.release_resources();
    EXPECT_EQ(bridge.queued_for_testing(), 1u);
}

// Releasing the bridge frees the cels its interpreter holds: the current and
// listed textures, the armed variants and the destination-blender source.
TEST(BridgeQueue, ReleaseFreesTheInterpretersCels) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestCltInterpreter& in = bridge.interpreter();
    in.publish_texture(5, 0x1000, 16, 4, 4, {}, 1);
    in.publish_texture(6, 0x2000, 16, 4, 4, {}, 1);
    ArmedVariant v;
    v.cel = 11;
    in.texture_state().armed_decodes.push_back(v);
    in.db_source_texture().cel = 21;
    bridge.detach();
    bridge.release_resources();
    std::vector<int64_t> freed;
    for (const auto* c : be.named("cel_free")) freed.push_back(c->ints[0]);
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<int64_t>{5, 6, 11, 21}));
    EXPECT_FALSE(in.textures().loaded);
    EXPECT_TRUE(in.textures().listed.empty());
}

TEST(BridgeQueue, SubmissionValidation) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    std::vector<uint8_t> mem(0x400000, 0);
    struct Case {
        uint32_t command, options, address, bytes;
        bool null_list;
        bool queued;
    } cases[] = {
        {kTeExecuteList, 1, 0x1000, 0, true, true},     // colour clear only
        {kTeExecuteList, 0, 0x1000, 0, true, false},    // nothing to do
        {kTeExecuteList, 0, 0x1000, 6, false, false},   // not whole words
        {kTeExecuteList, 0, 0x1002, 8, false, false},   // misaligned list
        {kTeExecuteList, 0, 0x1000, 8, true, false},    // no list bytes
        {kTeExecuteList, 0, 0, 0x400004, false, false}, // too long
        {kTeExecuteList, 0, 0, 0x400000, false, true},  // longest accepted
    };
    uint64_t queued = 0, dropped = 0;
    for (const auto& c : cases) {
        m2_guest_graphics_submit_c(0, c.command, c.options, c.address, c.bytes, c.null_list ? nullptr : mem.data(),
                                   nullptr, 0);
        (c.queued ? queued : dropped) += 1;
        EXPECT_EQ(bridge.stats().submitted, queued) << c.bytes;
        EXPECT_EQ(bridge.stats().dropped, dropped) << c.bytes;
    }
}

// A list's clear options reach the renderer with the surface's clear words
// when the pump runs it: the depth clear (option 2) needs a depth buffer and
// goes before the colour clear, which it replaces; the colour clear (option
// 1) needs a destination.
TEST(BridgeQueue, ClearOptionsClearWithTheSurfacesClearWords) {
    const struct {
        uint32_t options, dest, z;
        const char* call;  // the one clear made, or none
    } cases[] = {
        {1, 0x40, 0x80, "clt_clear_color"}, {1, 0, 0x80, nullptr},          {2, 0x40, 0x80, "clt_clear_z"},
        {2, 0x40, 0, nullptr},              {3, 0x40, 0x80, "clt_clear_z"}, {3, 0x40, 0, "clt_clear_color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.options << " " << c.dest << " " << c.z);
        RecordingBackend be;
        GuestCltBridge bridge(&be);
        m2_guest_graphics_te_surface_c(1, 2, 3, c.dest, 5, c.z, 7, 0x3F800000u, 0x11, 0x22, 0x33, 0x44);
        m2_guest_graphics_submit_c(0, kTeExecuteList, c.options, 0x1000, 0, nullptr, nullptr, 0);
        ASSERT_EQ(bridge.stats().submitted, 1u);
        bridge.pump(0xFFFFFFFFu, "test");
        const auto z = be.named("clt_clear_z"), colour = be.named("clt_clear_color");
        EXPECT_EQ(z.size() + colour.size(), c.call ? 1u : 0u);
        if (!c.call) continue;
        if (std::string(c.call) == "clt_clear_z") {
            ASSERT_EQ(z.size(), 1u);
            EXPECT_EQ(z[0]->ints, (std::vector<int64_t>{0x3F800000}));
        } else {
            ASSERT_EQ(colour.size(), 1u);
            EXPECT_EQ(colour[0]->ints, (std::vector<int64_t>{0x11, 0x22, 0x33, 0x44}));
        }
    }
}

// Each pumped list's counts add to the bridge's stats: a second pump of
// the same lists doubles every one. The peak of queued bytes is the most
// ever waiting at once, one round's lists, not the total submitted.
TEST(BridgeQueue, ThePumpAddsEachListsCountsToTheStats) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    std::vector<uint8_t> mem(kMemSize, 0);
    std::vector<ListBuilder> lists(8);
    lists[0].reg(te::TEINSTRDATA, {8, 4}).word(0xFFFFFFFF).reg1(0x100, 0x55);                   // a jump
    lists[1].reg1(te::TEINSTRDATA, static_cast<uint32_t>(-4)).reg1(te::TEINSTRCNTL, 4).reg1(0x104, 1);  // a loop
    lists[2].reg1(0x100, 1).reg1(te::TEINSTRCNTL, 0x10);                                          // a pause at the end
    lists[3].reg1(te::TEINSTRCNTL, 0x10).reg1(0x104, 5);  // a pause mid-list: refused, unsupported
    lists[4].reg1(te::TEINSTRCNTL, 0x01).reg1(0x108, 6);  // a texture load without the texture code
    lists[5].vtx(te::kVtxNew, {{1, 0}, {2, 1}, {3, 0}});   // one draw
    lists[6].word(0x30000000);                             // malformed
    lists[7].reg(te::TEINSTRDATA, {kListBase, 2});         // a branch out of its last word: external
    uint64_t round_bytes = 0;
    for (const ListBuilder& b : lists) round_bytes += 4 * b.size();
    for (int round = 1; round <= 2; ++round) {
        uint32_t at = kListBase;
        for (const ListBuilder& b : lists) {
            put_words(mem, at, b.w);
            bridge.enqueue(0, kTeExecuteList, 0, at, static_cast<uint32_t>(b.size() * 4), mem.data() + at,
                           mem.data(), kMemSize);
            at += 0x100;
        }
        bridge.pump(0xFFFFFFFFu, "test");
        const BridgeStats s = bridge.stats();
        const uint64_t k = static_cast<uint64_t>(round);
        EXPECT_EQ(s.flow_jumps, 1 * k);
        EXPECT_EQ(s.flow_loops, 1 * k);
        EXPECT_EQ(s.flow_pauses, 1 * k);
        EXPECT_EQ(s.flow_refusals, 1 * k);
        EXPECT_EQ(s.flow_external, 1 * k);
        EXPECT_EQ(s.unsupported, 2 * k);
        EXPECT_EQ(s.draws, 1 * k);
        EXPECT_EQ(s.malformed, 1 * k);
        EXPECT_EQ(s.peak_bytes, round_bytes);
    }
}

// A pump takes off the queued bytes of the lists it runs and no more: a
// list held behind a display fence still counts towards the peak when the
// next one arrives.
TEST(BridgeQueue, PeakBytesCountListsLeftQueuedByAPump) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    std::vector<uint8_t> mem(kMemSize, 0);
    auto send = [&](uint32_t at, uint32_t lists) {
        std::vector<uint32_t> w;
        for (uint32_t i = 0; i < lists; ++i) {
            const std::vector<uint32_t> t = tag_list(0x100000 + i);
            w.insert(w.end(), t.begin(), t.end());
        }
        put_words(mem, at, w);
        bridge.enqueue(0, kTeExecuteList, 0, at, static_cast<uint32_t>(4 * w.size()), mem.data() + at, mem.data(),
                       kMemSize);
    };
    send(kListBase, 50);  // 400 bytes
    bridge.publish_display_target(1, 0x300000);
    send(kListBase + 0x1000, 1);  // 8 bytes, behind the display
    bridge.pump(0xFFFFFFFFu, "test");
    send(kListBase + 0x2000, 100);  // 800 bytes
    EXPECT_EQ(bridge.stats().peak_bytes, 808u);
}

TEST(BridgeQueue, GraphicsStateAndSurfaceEntryPoints) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    m2_guest_graphics_state_c(1, 2, 3, 0, 0x55, 0x66, 32, 24, 576, 432, 640, 480);
    BridgeGraphicsState st = bridge.graphics_state_for_testing();
    EXPECT_EQ(st.fb_item, 0x55u);
    EXPECT_EQ(st.viewport_x, 32);
    EXPECT_FALSE(st.valid);
    m2_guest_graphics_state_c(1, 2, 3, 0x44, 0x55, 0x66, 32, 24, 0, 432, 640, 480);
    EXPECT_FALSE(bridge.graphics_state_for_testing().valid);
    m2_guest_graphics_state_c(1, 2, 3, 0x44, 0x55, 0x66, 32, 24, 576, 432, 0, 480);
    EXPECT_FALSE(bridge.graphics_state_for_testing().valid) << "no surface width";
    m2_guest_graphics_state_c(1, 2, 3, 0x44, 0x55, 0x66, 32, 24, 576, 432, 640, 0);
    EXPECT_FALSE(bridge.graphics_state_for_testing().valid) << "no surface height";
    m2_guest_graphics_state_c(1, 2, 3, 0x44, 0x55, 0x66, 32, 24, 1, 1, 1, 1);
    EXPECT_TRUE(bridge.graphics_state_for_testing().valid);
    // No frame buffer, no viewport height, or a negative extent: not valid.
    struct Invalid {
        uint32_t fb;
        int32_t vp_w, vp_h, surface_w, surface_h;
    } invalid[] = {{0, 576, 432, 640, 480}, {0x55, 576, 0, 640, 480}, {0x55, -1, 432, 640, 480},
                   {0x55, 576, -1, 640, 480}, {0x55, 576, 432, -1, 480}, {0x55, 576, 432, 640, -1}};
    for (const Invalid& c : invalid) {
        m2_guest_graphics_state_c(1, 2, 3, 0x44, c.fb, 0x66, 32, 24, c.vp_w, c.vp_h, c.surface_w, c.surface_h);
        EXPECT_FALSE(bridge.graphics_state_for_testing().valid)
            << c.fb << " " << c.vp_w << "x" << c.vp_h << " " << c.surface_w << "x" << c.surface_h;
    }
    m2_guest_graphics_state_c(1, 2, 3, 0x44, 0x55, 0x66, 32, 24, 576, 432, 640, 480);
    st = bridge.graphics_state_for_testing();
    EXPECT_TRUE(st.valid);
    EXPECT_EQ(st.surface[0], 6u);
    // Every field as given.
    EXPECT_EQ(std::vector<int64_t>({st.view_item, st.fb_item, st.z_item, st.viewport_x, st.viewport_y, st.viewport_w,
                                    st.viewport_h, st.surface_w, st.surface_h}),
              std::vector<int64_t>({0x44, 0x55, 0x66, 32, 24, 576, 432, 640, 480}));
    for (int i = 0; i < 2; ++i) m2_guest_graphics_te_surface_c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    st = bridge.graphics_state_for_testing();
    EXPECT_EQ(st.surface_generation, 3u);
    EXPECT_EQ(st.surface[11], 12u);
}

// Turns performance accounting on for one test, and off again after it.
struct PerfAccountingOn {
    PerfAccountingOn() {
        setenv("M2_PERF", "1", 1);
        perf::init("");
    }
    ~PerfAccountingOn() {
        unsetenv("M2_PERF");
        perf::init("");
    }
};

// A frame-buffer item with no recorded span: every pump counts it, the first
// 16 print a line.
TEST(BridgePumpChild, DISABLED_MissingFrameBufferSpan) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    m2_guest_graphics_state_c(1, 2, 3, 0x44, 0x55, 0x66, 32, 24, 576, 432, 640, 480);
    for (int i = 0; i < 18; ++i) bridge.pump(0xFFFFFFFFu, "test");
    std::fprintf(stderr, "[missing] %llu\n", static_cast<unsigned long long>(bridge.stats().fb_span_missing));
}

TEST(BridgePumpProcess, MissingFrameBufferSpanLinesCapAtSixteen) {
    auto run = run_child_test("BridgePumpChild.DISABLED_MissingFrameBufferSpan", {});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[dbsrc-fb]");
    ASSERT_EQ(lines.size(), 16u) << run.err;
    EXPECT_EQ(lines[15],
              "[dbsrc-fb] framebuffer item=0x55 has no recorded span; DB-source reads fall back to guest RAM");
    EXPECT_NE(run.err.find("[missing] 18\n"), std::string::npos) << run.err;
}

// A list that sets the texture load registers and ends with the livery
// marker (the load source 0x972768), pumped with the livery list trace on.
TEST(BridgePumpChild, DISABLED_LiveryMarkerList) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    std::vector<uint8_t> mem(kMemSize, 0);
    ListBuilder b;
    b.reg1(te::TXTLDCNTL, 2).reg1(te::TXTPIPCNTL, (3u << 8) | (6u << 11)).reg1(te::TXTCOUNT, 64);
    b.reg1(te::TXTLDSRCADDR, 0x972768);
    put_words(mem, kListBase, b.w);
    bridge.enqueue(0, kTeExecuteList, 0, kListBase, static_cast<uint32_t>(b.size() * 4), mem.data() + kListBase,
                   mem.data(), kMemSize);
    bridge.pump(0xFFFFFFFFu, "test");
}

// The livery line carries the list's load registers as the interpreter left
// them: the PIP source and destination fields of TXTPIPCNTL apart.
TEST(BridgePumpProcess, LiveryListLineCarriesTheLoadRegisters) {
    auto run = run_child_test("BridgePumpChild.DISABLED_LiveryMarkerList", {{"M2_LIVERY_LIST_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[livery-list] frame=");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(" words=8 marker=6 mmdma_src=9906024 mmdma_count=64 pip_src=3 pip_dest=6 pip_load=2 "),
              std::string::npos)
        << lines[0];
}

// Pumps in host frames 3, 3, 5, 5 and 8 with the livery draw trace on.
TEST(BridgePumpChild, DISABLED_LiveryFrames) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    for (const uint32_t frame : {3u, 3u, 5u, 5u, 8u}) {
        bridge.host_frame_begin(frame, false);
        bridge.pump(0xFFFFFFFFu, "test");
    }
    std::fprintf(stderr, "[test] done\n");
}

// The first pump of a new host frame reports the frame before it, once.
TEST(BridgePumpProcess, LiveryFrameLineForTheFrameBefore) {
    auto run = run_child_test("BridgePumpChild.DISABLED_LiveryFrames", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string tally = " markers=0 mmdma192=0 draws=0 onscreen=0 texreject=0 pairs=0 texdraws=0 texscreen=0 "
                              "texdims=0 dbdraws=0";
    EXPECT_EQ(lines_with(run.err, "[livery-frame]"),
              (std::vector<std::string>{"[livery-frame] host=3" + tally, "[livery-frame] host=5" + tally}))
        << run.err;
}

// A list submitted with the depth surface at 0x20000 (stride 576) in guest
// memory; the depth-cell dump reads its first cells from the submission's
// copy. The first cell of the second row (0x20480) holds 0x99aa.
TEST(BridgePumpChild, DISABLED_DepthCellsFromGuestMemory) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    put_words(g.mem, 0x20000, {0x11223344u, 0x55667788u});
    put_words(g.mem, 0x20480, {0x99aabbccu});
    m2_guest_graphics_te_surface_c(6, 0, 0, 0x100000, 576, 0x20000, 0, 0, 0, 0, 0, 0);
    g.submit(1, 0x100000);
    bridge.pump(0xFFFFFFFFu, nullptr);
}

// One cell, three, and nine (the ninth wraps to the second row of the
// eight-wide window): the submission copies exactly the span the dump reads,
// so every count prints its cells rather than "unmapped".
TEST(BridgePumpProcess, DepthCellDumpReadsTheSubmittedSurface) {
    const std::string head = "[clt-z-cell] list=0 ";
    const std::vector<std::string> cells = {
        head + "x=0 y=0 addr=0x20000 raw=11.22 be=0x1122 le=0x2211",
        head + "x=1 y=0 addr=0x20002 raw=33.44 be=0x3344 le=0x4433",
        head + "x=2 y=0 addr=0x20004 raw=55.66 be=0x5566 le=0x6655",
        head + "x=3 y=0 addr=0x20006 raw=77.88 be=0x7788 le=0x8877",
    };
    struct Case {
        const char* count;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"1", {head + "base=0x20000 stride=576 words=1", cells[0]}},
        {"3", {head + "base=0x20000 stride=576 words=3", cells[0], cells[1], cells[2]}},
        {"9",
         {head + "base=0x20000 stride=576 words=9", cells[0], cells[1], cells[2], cells[3],
          head + "x=4 y=0 addr=0x20008 raw=00.00 be=0 le=0", head + "x=5 y=0 addr=0x2000a raw=00.00 be=0 le=0",
          head + "x=6 y=0 addr=0x2000c raw=00.00 be=0 le=0", head + "x=7 y=0 addr=0x2000e raw=00.00 be=0 le=0",
          head + "x=0 y=1 addr=0x20480 raw=99.aa be=0x99aa le=0xaa99"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        auto run = run_child_test("BridgePumpChild.DISABLED_DepthCellsFromGuestMemory",
                                  {{"M2_CLT_Z_CELL_DUMP", c.count}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_with(run.err, "[clt-z-cell]"), c.lines) << run.err;
    }
}

// With accounting on, the payload copy counts the bytes of each list queued,
// in its phase and in the payload counter alike; a refused list and a
// clear-only submission count none.
TEST(BridgeQueue, PayloadCopyCountsTheBytesOfListsQueued) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    std::vector<uint8_t> list(24);
    put_words(list, 0, tag_list(0x100005));
    PerfAccountingOn accounting;
    bridge.enqueue(0, kTeExecuteList, 0, kListBase, 8, list.data(), nullptr, 0);
    bridge.enqueue(0, kTeExecuteList, 0, kListBase, 6, list.data(), nullptr, 0);   // not whole words
    bridge.enqueue(0, kTeExecuteList, 1, kListBase, 0, nullptr, nullptr, 0);      // clear only
    bridge.enqueue(0, kTeExecuteList, 0, kListBase, 16, list.data(), nullptr, 0);
    const uint64_t phase = perf::phase_bytes(perf::Phase::guest_payload_copy);
    const uint64_t counted = perf::counter_value(perf::Counter::clt_payload_bytes);
    EXPECT_EQ(phase, 24u);
    EXPECT_EQ(counted, 24u);
    EXPECT_EQ(bridge.stats().dropped, 1u);
    EXPECT_EQ(bridge.stats().submitted, 3u);
}

// The pump stops at a display fence and runs clear-only submissions; with
// accounting on, each submission queued counts one snapshot made and each
// one the pump runs one snapshot freed, so the counts agree once it drains.
TEST(BridgePump, FrameLimitsDisplayFencesAndClears) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    PerfAccountingOn accounting;
    auto made = [] { return perf::counter_value(perf::Counter::snapshot_objects_created); };
    auto freed = [] { return perf::counter_value(perf::Counter::snapshot_objects_destroyed); };
    // Guest frames come from the runtime (0 here), so frame limits are tested
    // on the display queue; lists are all of frame 0.
    g.submit(1, 0x100001);
    g.submit(2, 0x100002);
    m2_guest_graphics_display_c(5, 0x300000);
    m2_guest_graphics_display_c(5, 0);  // ignored
    g.submit(3, 0x100003);
    EXPECT_TRUE(bridge.has_pending_upto(0));
    uint32_t f = 1;
    EXPECT_FALSE(bridge.has_display_target_upto(4, &f));
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(bridge.consume_display_target_upto(4, &f), 0u);
    EXPECT_EQ(made(), 3u);
    EXPECT_EQ(freed(), 0u);
    bridge.pump(0xFFFFFFFFu, nullptr);
    EXPECT_EQ(selected_tags(be), (std::vector<uint32_t>{0x100001, 0x100002}));
    EXPECT_EQ(freed(), 2u);  // the third waits behind the display
    EXPECT_EQ(bridge.consume_display_target_upto(5, &f), 0x300000u);
    EXPECT_EQ(f, 5u);
    bridge.pump(0xFFFFFFFFu, nullptr);
    EXPECT_EQ(selected_tags(be).size(), 3u);
    EXPECT_EQ(freed(), 3u);
    EXPECT_FALSE(bridge.has_pending_upto(0xFFFFFFFFu));
    EXPECT_FALSE(bridge.inflight_lookahead_allowed(true, false, 8, 8));

    // Clear-only submissions: depth wins when both are asked and a depth
    // buffer exists.
    m2_guest_graphics_te_surface_c(6, 0, 0, 0x100000, 0, 0x200000, 0, 0xDD, 1, 2, 3, 4);
    be.clear();
    m2_guest_graphics_submit_c(0, kTeExecuteList, 3, 0, 0, nullptr, nullptr, 0);
    m2_guest_graphics_submit_c(0, kTeExecuteList, 1, 0, 0, nullptr, nullptr, 0);
    bridge.pump(0xFFFFFFFFu, nullptr);
    ASSERT_EQ(be.count("clt_clear_z"), 1u);
    EXPECT_EQ(be.named("clt_clear_z")[0]->ints[0], 0xDD);
    ASSERT_EQ(be.count("clt_clear_color"), 1u);
    EXPECT_EQ(be.named("clt_clear_color")[0]->ints, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(made(), 5u);
    EXPECT_EQ(freed(), 5u);
}

// Each pump tells the interpreter the host frame it runs in (its draw
// diagnostics name and pick draws by it), also a pump with nothing queued.
TEST(BridgePump, EachPumpTellsTheInterpreterItsHostFrame) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    bridge.host_frame_begin(7, false);
    g.submit(1, 0x100001);
    bridge.pump(0xFFFFFFFFu, nullptr);
    EXPECT_EQ(selected_tags(be), (std::vector<uint32_t>{0x100001}));
    EXPECT_EQ(bridge.interpreter().host_frame(), 7u);
    bridge.host_frame_begin(8, false);
    bridge.pump(0xFFFFFFFFu, nullptr);
    EXPECT_EQ(bridge.interpreter().host_frame(), 8u);
}

// A frame limit holds back the lists of later guest frames: a list sent in
// guest frame 7 waits through a pump up to frame 6 and runs in one up to 7.
TEST(BridgePump, AFrameLimitHoldsBackLaterFrames) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    testbed::TestGuest guest;
    int kernel_stand_in = 0;
    gk_os_bind(&kernel_stand_in, guest.ctx());
    guest.poke32(M2_FRAME_MAILBOX, 7);
    g.submit(1, 0x100001);
    bridge.pump(6, "frame");
    EXPECT_TRUE(selected_tags(be).empty());
    EXPECT_FALSE(bridge.has_pending_upto(6));
    EXPECT_TRUE(bridge.has_pending_upto(7));
    bridge.pump(7, "frame");
    EXPECT_EQ(selected_tags(be), std::vector<uint32_t>{0x100001});
    gk_os_unbind();
}

TEST(BridgePump, InflightLookaheadNeedsAQueuedList) {
    RecordingBackend be;
    GuestCltBridge bridge(&be);
    GuestLists g;
    EXPECT_FALSE(bridge.inflight_lookahead_allowed(true, false, 7, 8));
    g.submit(1, 0x100001);
    EXPECT_TRUE(bridge.inflight_lookahead_allowed(true, false, 7, 8));
    EXPECT_TRUE(bridge.inflight_lookahead_allowed(true, true, 7, 8));
    EXPECT_FALSE(bridge.inflight_lookahead_allowed(false, false, 7, 8));
    EXPECT_FALSE(bridge.inflight_lookahead_allowed(true, false, 8, 8));
}

TEST(BridgePump, SeedVideoOverlayTargets) {
    PixelBackend be;
    std::vector<uint32_t> buf(640 * 480);
    EXPECT_TRUE(seed_video_overlay_targets(&be, 0x100000, 0x500000, 0x500000, buf.data(), 640, 480));
    EXPECT_EQ(be.count("clt_target_upload_rgba"), 1u);
    EXPECT_TRUE(seed_video_overlay_targets(&be, 0x100000, 0x500000, 0x600000, buf.data(), 640, 480));
    EXPECT_EQ(be.count("clt_target_upload_rgba"), 3u);
    // The recording backend's presented grab fails: nothing is uploaded.
    EXPECT_FALSE(seed_video_overlay_targets(&be, 0, 0x500000, 0x600000, buf.data(), 640, 480));
    EXPECT_FALSE(seed_video_overlay_targets(&be, 0x100000, 0, 0x600000, buf.data(), 640, 480));
    EXPECT_EQ(be.count("clt_target_upload_rgba"), 3u);
    // The smallest picture is one pixel; an empty one is refused.
    EXPECT_TRUE(seed_video_overlay_targets(&be, 0x100000, 0x500000, 0x500000, buf.data(), 1, 1));
    EXPECT_EQ(be.count("clt_target_upload_rgba"), 4u);
    EXPECT_FALSE(seed_video_overlay_targets(&be, 0x100000, 0x500000, 0x500000, buf.data(), 0, 1));
    EXPECT_FALSE(seed_video_overlay_targets(&be, 0x100000, 0x500000, 0x500000, buf.data(), 1, 0));
    EXPECT_EQ(be.count("clt_target_upload_rgba"), 4u);
}

}  // namespace
}  // namespace tessel::test
