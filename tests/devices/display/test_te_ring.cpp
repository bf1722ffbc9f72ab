// Triangle-engine ring pointers over a synthetic low-latency GState.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/fnv_hash.h"
#include "devices/display/te_device.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "runtime/selector_path.h"
#include "support/recording_backend.h"
#include "support/isolated_scenario.h"
#include "test_gfx_fixture.h"
#include "tests/devices/diag_env.h"

namespace {
using namespace gfx_test;

constexpr uint32_t kRecord = 0x180000;
constexpr uint32_t kGState = 0x181000;
constexpr uint32_t kTable = 0x182000;
constexpr uint32_t kListStart = 0x400000;

class RingTest : public GfxDeviceTest {
protected:
    void SetUp() override {
        GfxDeviceTest::SetUp();
        g_.poke32(tessel::te::kGameRecordPointer, kRecord);
        g_.poke32(kRecord, kGState);
        g_.poke32(kGState + 0, 0x11c000);  // a send routine other than GS_NextList
        g_.poke32(kGState + 104, 0x10);    // low latency
        g_.poke32(kGState + 28, 1);        // current list 1
        g_.poke32(kGState + 32, kTable);
        g_.poke32(kTable + 8 + 4, kListStart);
        for (uint32_t i = 0; i < 0x40010; i += 8) {
            g_.poke32(kListStart + i, 0x10000000u | 0x8028u);
            g_.poke32(kListStart + i + 4, 0x300000);
        }
        g_gk.te_read_pointer = 0;
        g_gk.te_write_pointer = 0;
        g_gk_selector_pc = 0;
        tessel::te::ring_reload_switches();  // no ring submitted yet
    }
    void TearDown() override {
        bridge.detach();
        g_gk_selector_pc = 0;
        GfxDeviceTest::TearDown();
    }
    // The GState's list write pointer at `append`, then SetTEWritePointer(w).
    // No test here queues a full bridge's worth of lists without pumping, so
    // a full queue means ring words went over more than once: that fails the
    // test, and the queue is drained so the next release cannot block on it.
    void advance(uint32_t append, uint32_t w) {
        if (queued() >= tessel::kBridgeQueueLimit) {
            ADD_FAILURE() << "the bridge queue filled up: ring words were handed over again";
            bridge.pump(0xFFFFFFFFu, nullptr);
        }
        g_.poke32(kGState + 8, append);
        gk_SetTEWritePointer(w);
    }
    size_t queued() const { return bridge.queued_for_testing(); }
    // `n` releases that each hand new words over; what they printed.
    std::string release_many(int n) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; ++i) {
            const uint32_t end = kListStart + 64 * (1 + i % 2);
            advance(end, end);
            bridge.pump(0xFFFFFFFFu, nullptr);  // the bridge holds a bounded queue
        }
        return testing::internal::GetCapturedStderr();
    }

    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge{&be};
};

TEST_F(RingTest, AdvanceSubmitsExactlyTheNewSpan) {
    advance(kListStart + 64, kListStart + 64);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(g_gk.te_write_pointer, kListStart + 64);
    EXPECT_EQ(g_gk.te_read_pointer, kListStart + 64);
    uint32_t r = 0, w = 0;
    m2_guest_te_pointers(&r, &w);
    EXPECT_EQ(r, kListStart + 64);
    EXPECT_EQ(gk_GetTEReadPointer(), kListStart + 64);
}

TEST_F(RingTest, SpanLimitsAndLowLatencyTest) {
    advance(kListStart + 0x40004, kListStart + 0x40004);  // over the limit
    EXPECT_EQ(queued(), 0u);
    advance(kListStart + 0x40000, kListStart + 0x40000);
    EXPECT_EQ(queued(), 1u);
    advance(kListStart, kListStart);  // empty
    EXPECT_EQ(queued(), 1u);
    advance(kListStart + 6, kListStart + 6);  // not whole words
    EXPECT_EQ(queued(), 1u);
    g_.poke32(kGState + 104, 0x30);  // both bits: not low latency
    advance(kListStart + 64, kListStart + 64);
    EXPECT_EQ(queued(), 1u);
    g_.poke32(kGState + 104, 0xFFFFFFDFu);  // every other bit set beside the low-latency one
    advance(kListStart + 64, kListStart + 64);
    EXPECT_EQ(queued(), 2u);
    g_.poke32(kGState + 104, 0x10);
    g_.poke32(kGState + 0, tessel::te::kNextListRoutine);
    advance(kListStart + 128, kListStart + 128);
    EXPECT_EQ(queued(), 2u);
}

// A list starting in the first 256 bytes of guest memory is never a ring;
// one starting at 0x100 is.
TEST_F(RingTest, AListInTheFirstPageIsNoRing) {
    const struct {
        uint32_t start;
        size_t queued;
    } cases[] = {{0x80, 0}, {0xFC, 0}, {0xFF, 0}, {0x100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        g_gk.te_read_pointer = 0;
        g_gk.te_write_pointer = 0;
        tessel::te::ring_reload_switches();
        g_.poke32(kTable + 8 + 4, c.start);
        for (uint32_t i = 0; i < 64; i += 8) {
            g_.poke32(c.start + i, 0x10000000u | 0x8028u);
            g_.poke32(c.start + i + 4, 0x300000);
        }
        const size_t before = queued();
        advance(c.start + 64, c.start + 64);
        EXPECT_EQ(queued() - before, c.queued);
    }
}

// The record pointer and the GState it names are read from 0x100 up to their
// last usable address; anywhere else the write pointer submits nothing.
TEST_F(RingTest, SubmissionReadsTheRecordAndGStateOnlyInsideGuestMemory) {
    const uint32_t kRecordAt = tessel::te::kGameRecordPointer;
    const struct {
        uint32_t record, gstate;
        size_t queued;
    } cases[] = {
        {0x80, kGState, 0},      {0xFF, kGState, 0},      {0x100, kGState, 1},
        {0x0FFFFFC0u, kGState, 1}, {0x0FFFFFC1u, kGState, 0}, {kRecord, 0x80, 0},
        {kRecord, 0xFF, 0},      {kRecord, 0x100, 1},     {kRecord, 0x0FFFFF80u, 1},
        {kRecord, 0x0FFFFF81u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "record " << c.record << " gstate " << c.gstate);
        tessel::te::ring_reload_switches();  // no ring submitted yet
        g_.poke32(kRecordAt, c.record);
        g_.poke32(c.record, c.gstate);
        g_.poke32(c.gstate + 0, 0x11c000);
        g_.poke32(c.gstate + 8, kListStart + 64);
        g_.poke32(c.gstate + 28, 1);
        g_.poke32(c.gstate + 32, kTable);
        g_.poke32(c.gstate + 104, 0x10);
        const size_t before = queued();
        gk_SetTEWritePointer(kListStart + 64);
        EXPECT_EQ(queued() - before, c.queued);
    }
}

// The GState's list table is read from 0x100 up to the last address whose
// sixteen entries fit in guest memory; any other table submits nothing.
TEST_F(RingTest, TheListTableIsReadOnlyFrom0x100UpToItsLastUsableAddress) {
    const struct {
        uint32_t table;
        size_t queued;
    } cases[] = {{0xFF, 0}, {0x100, 1}, {0x0FFFFF80u, 1}, {0x0FFFFF81u, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "table " << c.table);
        tessel::te::ring_reload_switches();  // no ring submitted yet
        g_.poke32(kGState + 32, c.table);
        g_.poke32(c.table + 8 + 4, kListStart);  // list 1 starts at the ring
        const size_t before = queued();
        advance(kListStart + 64, kListStart + 64);
        EXPECT_EQ(queued() - before, c.queued);
    }
}

// A release hands the words over to be drawn into the frame as it stands: it
// never asks for the colour or Z buffer to be cleared first, as a list sent
// to the device with clear options does.
TEST_F(RingTest, AReleaseNeverClearsTheBuffers) {
    m2_guest_graphics_te_surface_c(6, 0, 0, 0x100000, 0, 0x200000, 0, 0xDD, 1, 2, 3, 4);
    advance(kListStart + 64, kListStart + 64);
    ASSERT_EQ(queued(), 1u);
    bridge.pump(0xFFFFFFFFu, nullptr);
    EXPECT_EQ(be.count("clt_clear_color"), 0u);
    EXPECT_EQ(be.count("clt_clear_z"), 0u);
    // The same surface with a clearing device list does clear.
    ASSERT_EQ(gk_te_execute_list(ioreq(), 0x210000, 1, kListStart, 64), 0u);
    bridge.pump(0xFFFFFFFFu, nullptr);
    EXPECT_EQ(be.count("clt_clear_color"), 1u);
}

TEST_F(RingTest, OneWordDifferenceOnlyAtTheSendListSite) {
    advance(kListStart + 68, kListStart + 64);
    EXPECT_EQ(queued(), 0u);
    g_gk_selector_pc = tessel::te::kSendListSite;
    advance(kListStart + 68, kListStart + 64);
    EXPECT_EQ(queued(), 1u);
}

TEST_F(RingTest, ReadPointerNeverGoesBackwards) {
    advance(kListStart + 64, kListStart + 64);
    gk_SetTEWritePointer(kListStart + 16);
    EXPECT_EQ(g_gk.te_write_pointer, kListStart + 16);
    EXPECT_EQ(g_gk.te_read_pointer, kListStart + 64);

    const uint32_t list = 0x230000;
    g_.poke32(list + 4, 0xC0000000u | (kListStart + 256));
    m2_guest_te_satisfy_list(g_.ctx(), list);
    EXPECT_EQ(g_gk.te_read_pointer, kListStart + 256);
    g_.poke32(list + 4, kListStart + 8);
    m2_guest_te_satisfy_list(g_.ctx(), list);
    EXPECT_EQ(g_gk.te_read_pointer, kListStart + 256);
    m2_guest_te_satisfy_list(g_.ctx(), 0x20);  // out of range: ignored
    EXPECT_EQ(g_gk.te_read_pointer, kListStart + 256);
    // A list record from 0x100 up to the last two words of memory counts.
    const struct {
        uint32_t at;
        bool taken;
    } ends[] = {{0xFF, false}, {0x100, true}, {0x0FFFFFF9u, false}, {0x0FFFFFF8u, true}};
    uint32_t target = kListStart + 512;
    for (const auto& e : ends) {
        if (e.at + 8 <= 0x10000000u) g_.poke32(e.at + 4, target);
        m2_guest_te_satisfy_list(g_.ctx(), e.at);
        EXPECT_EQ(g_gk.te_read_pointer, e.taken ? target : target - 256) << std::hex << e.at;
        if (e.taken) target += 256;
    }
}

// The first eight satisfied lists of the process are each named by one line
// with the frame, the list, its target and the read pointer before it.
TEST_F(RingTest, SatisfiedListLinesStopAfterEight) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const uint32_t list = 0x230000;
        g_.poke32(tessel::te::kFrameWord, 7);
        std::string out;
        for (uint32_t i = 1; i <= 9; ++i) {
            g_.poke32(list + 4, 0xC0000000u | (kListStart + 16 * i));
            testing::internal::CaptureStderr();
            m2_guest_te_satisfy_list(g_.ctx(), list);
            out = testing::internal::GetCapturedStderr();
            if (i == 1) CHECK_THAT(c, out == "[te-satisfy] n=1 frame=7 list=0x230000 target=0x400010 te=0\n");
            if (i == 8)
                CHECK_THAT(c, out == "[te-satisfy] n=8 frame=7 list=0x230000 target=0x400080 te=0x400070\n");
        }
        CHECK_THAT(c, out.empty());
        CHECK_THAT(c, g_gk.te_read_pointer == kListStart + 16 * 9);
    });
}

// Every ring word reaches the bridge once: a release after the ring's start
// went through the device hands over only the words written since, and the
// wrap starts the count again at the ring's start.
TEST_F(RingTest, ReleasesHandOverOnlyWordsNotYetSubmitted) {
    using Lists = std::vector<std::pair<uint32_t, size_t>>;
    const Item io = ioreq();
    // The frame's words went over with the ring's start; the release at the
    // end of low-latency mode adds nothing.
    ASSERT_EQ(gk_te_execute_list(io, 0x210000, 0x10, kListStart, 64), 0u);
    advance(kListStart + 64, kListStart + 64);
    EXPECT_EQ(bridge.queued_lists_for_testing(), (Lists{{kListStart, 16}}));
    // Words written after the start: only they follow.
    advance(kListStart + 96, kListStart + 96);
    advance(kListStart + 128, kListStart + 128);
    EXPECT_EQ(bridge.queued_lists_for_testing(),
              (Lists{{kListStart, 16}, {kListStart + 64, 8}, {kListStart + 96, 8}}));
    // The wrap (one word below the write pointer) hands over up to the jump;
    // the next release counts again from the start.
    g_gk_selector_pc = tessel::te::kSendListSite;
    advance(kListStart + 140, kListStart + 136);
    g_gk_selector_pc = 0;
    advance(kListStart + 32, kListStart + 32);
    EXPECT_EQ(bridge.queued_lists_for_testing(), (Lists{{kListStart, 16},
                                                        {kListStart + 64, 8},
                                                        {kListStart + 96, 8},
                                                        {kListStart + 128, 3},
                                                        {kListStart, 8}}));
    // A new use of the ring starts with the device again (length 0 here).
    ASSERT_EQ(gk_te_execute_list(io, 0x210000, 0x10, kListStart, 0), 0u);
    advance(kListStart + 16, kListStart + 16);
    EXPECT_EQ(bridge.queued_lists_for_testing().back(), (std::pair<uint32_t, size_t>{kListStart, 4}));
    // Its words went over up to start + 16; once the device starts the ring
    // anew, a release past that hands over every word from the start again.
    ASSERT_EQ(gk_te_execute_list(io, 0x210000, 0x10, kListStart, 0), 0u);
    advance(kListStart + 32, kListStart + 32);
    EXPECT_EQ(bridge.queued_lists_for_testing().back(), (std::pair<uint32_t, size_t>{kListStart, 8}));
}

// The switch read at a reload holds until the next one, whatever the
// environment says meanwhile.
TEST_F(RingTest, SubmissionSwitchOffStillMovesPointers) {
    setenv("M2_TE_RING_SUBMIT", "0", 1);
    tessel::te::ring_reload_switches();
    unsetenv("M2_TE_RING_SUBMIT");
    advance(kListStart + 64, kListStart + 64);
    tessel::te::ring_reload_switches();
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(g_gk.te_read_pointer, kListStart + 64);
}


// The producer diagnostic: without a marker pair in the list it stops after
// 24 lines; lists holding one go on up to the budget, then one line says the
// cap was reached.
TEST_F(RingTest, ProducerLinesStopAtTheirBudgets) {
    setenv("M2_LIVERY_PRODUCER_DIAG", "1", 1);
    setenv("M2_LIVERY_PRODUCER_DIAG_MAX", "30", 1);
    tessel::te::ring_reload_switches();
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) advance(kListStart + 64, kListStart + 64);
    const std::string plain = testing::internal::GetCapturedStderr();
    g_.poke32(kListStart + 8, 0x10006424u);
    g_.poke32(kListStart + 12, 0x0097299Cu);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) advance(kListStart + 64, kListStart + 64);
    const std::string marked = testing::internal::GetCapturedStderr();
    unsetenv("M2_LIVERY_PRODUCER_DIAG");
    unsetenv("M2_LIVERY_PRODUCER_DIAG_MAX");
    tessel::te::ring_reload_switches();
    EXPECT_EQ(count(plain, "[livery-producer] frame="), 24u);
    EXPECT_EQ(count(plain, "marker=0 "), 24u);
    EXPECT_EQ(count(plain, "cap reached"), 0u);
    EXPECT_EQ(count(marked, "[livery-producer] frame="), 6u);
    EXPECT_EQ(count(marked, "marker=1 mmdma_src=1 "), 6u);
    EXPECT_EQ(count(marked, "[livery-producer] cap reached at 30 entries; further entries suppressed\n"), 1u);
}

// Ring switches set for one scope; on leaving they go and are read afresh.
struct RingEnv : devices_test::DiagEnv {
    explicit RingEnv(std::initializer_list<std::pair<const char*, const char*>> vars)
        : DiagEnv(vars, tessel::te::ring_reload_switches) {}
};

std::string lines_of(const std::string& text, const std::string& prefix) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (line.rfind(prefix, 0) == 0) out += line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// `lines` lines of `tag` starting with `first`, then the one cap notice.
void expect_capped(const std::string& out, const std::string& tag, const std::string& first, size_t lines) {
    const std::string got = lines_of(out, tag + " " + first);
    EXPECT_EQ(size_t(std::count(got.begin(), got.end(), '\n')), lines);
    EXPECT_EQ(lines_of(out, tag + " cap"),
              tag + " cap reached at " + std::to_string(lines) + " entries; further entries suppressed\n");
}

// The producer line names the record, the GState and the list it read; a
// pointer outside guest memory reads as 0 and what hangs off it is not read.
TEST_F(RingTest, ProducerLineNamesWhatItRead) {
    RingEnv env{{"M2_LIVERY_PRODUCER_DIAG", "1"}, {"M2_LIVERY_PRODUCER_DIAG_FROM", "5"}};
    const std::string tail = " mmdma_src=0 mmdma_count=0 pip_src=0 pip_dest=0 pip_load=0\n";
    g_.poke32(tessel::te::kFrameWord, 4);
    testing::internal::CaptureStderr();
    advance(kListStart + 64, kListStart + 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // before the first frame asked for
    g_.poke32(tessel::te::kFrameWord, 5);
    testing::internal::CaptureStderr();
    advance(kListStart + 64, kListStart + 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[livery-producer] frame=5 pc=0 write=0x400040 dev=0x180000 gstate=0x181000 method=0x11c000 flags=0x10 "
              "list_ptr=0x400040 which=1 list_start=0x400000 len=64 valid=1 marker=0" + tail);
    // A write pointer at the list's start leaves an empty list: no usable one.
    testing::internal::CaptureStderr();
    advance(kListStart, kListStart);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[livery-producer] frame=5 pc=0 write=0x400000 dev=0x180000 gstate=0x181000 method=0x11c000 flags=0x10 "
              "list_ptr=0x400000 which=1 list_start=0x400000 len=0 valid=0 marker=0" + tail);

    const std::string nothing = "method=0 flags=0 list_ptr=0 which=4294967295 list_start=0 len=4194368 valid=0 marker=0";
    const struct {
        uint32_t record_at, record, gstate_at, gstate, index;
        std::string shown;
    } cases[] = {
        {0, 0xFF, 0, 0, 1, "dev=0 gstate=0 " + nothing},
        {0, 0x0FFFFFC1u, 0, 0, 1, "dev=0 gstate=0 " + nothing},
        {0x100, 0x100, 0, 0, 1, "dev=0x100 gstate=0x181000 method=0x11c000"},
        {0x0FFFFFC0u, 0x0FFFFFC0u, 0, 0, 1, "dev=0xfffffc0 gstate=0x181000 method=0x11c000"},
        {0, kRecord, kRecord, 0xFF, 1, "dev=0x180000 gstate=0 " + nothing},
        {0, kRecord, kRecord, 0x0FFFFF81u, 1, "dev=0x180000 gstate=0 " + nothing},
        {0, kRecord, kRecord, kGState, 15, "gstate=0x181000 method=0x11c000 flags=0x10 list_ptr=0x400040 which=15 "
                                           "list_start=0 len=4194368 valid=0"},
        {0, kRecord, kRecord, kGState, 16, "gstate=0x181000 method=0x11c000 flags=0x10 list_ptr=0x400040 "
                                           "which=4294967295 list_start=0 len=4194368 valid=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        g_.poke32(tessel::te::kGameRecordPointer, c.record);
        if (c.record_at) g_.poke32(c.record_at, kGState);
        g_.poke32(kRecord, c.gstate_at ? c.gstate : kGState);
        g_.poke32(kGState + 28, c.index);
        testing::internal::CaptureStderr();
        advance(kListStart + 64, kListStart + 64);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(" " + c.shown + " "), std::string::npos) << out;
    }
}

// Each marker pair is named by its own field when it lies wholly inside the
// submitted span; a pair with one word off, or one running past the span's
// end, marks nothing.
TEST_F(RingTest, ProducerLineNamesEachMarkerPair) {
    RingEnv env{{"M2_LIVERY_PRODUCER_DIAG", "1"}};
    const struct {
        uint32_t at, x, y;
        const char* tail;
    } cases[] = {
        {8, 0x10006424u, 0x0097299Cu, "marker=1 mmdma_src=1 mmdma_count=0 pip_src=0 pip_dest=0 pip_load=0\n"},
        {56, 0x10006428u, 0x00003F00u, "marker=1 mmdma_src=0 mmdma_count=1 pip_src=0 pip_dest=0 pip_load=0\n"},
        {8, 0x10006424u, 0x00972768u, "marker=1 mmdma_src=0 mmdma_count=0 pip_src=1 pip_dest=0 pip_load=0\n"},
        {8, 0x10006414u, 0x00046000u, "marker=1 mmdma_src=0 mmdma_count=0 pip_src=0 pip_dest=1 pip_load=0\n"},
        {8, 0x10006404u, 0x00000200u, "marker=1 mmdma_src=0 mmdma_count=0 pip_src=0 pip_dest=0 pip_load=1\n"},
        {8, 0x10006428u, 0x00003F01u, "marker=0 mmdma_src=0 mmdma_count=0 pip_src=0 pip_dest=0 pip_load=0\n"},
        {8, 0x10006405u, 0x00000200u, "marker=0 mmdma_src=0 mmdma_count=0 pip_src=0 pip_dest=0 pip_load=0\n"},
        {60, 0x10006404u, 0x00000200u, "marker=0 mmdma_src=0 mmdma_count=0 pip_src=0 pip_dest=0 pip_load=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        SCOPED_TRACE(c.at);
        const uint32_t keep[2] = {g_.peek32(kListStart + c.at), g_.peek32(kListStart + c.at + 4)};
        g_.poke32(kListStart + c.at, c.x);
        g_.poke32(kListStart + c.at + 4, c.y);
        testing::internal::CaptureStderr();
        advance(kListStart + 64, kListStart + 64);
        const std::string out = testing::internal::GetCapturedStderr();
        g_.poke32(kListStart + c.at, keep[0]);
        g_.poke32(kListStart + c.at + 4, keep[1]);
        const std::string tail = c.tail;
        ASSERT_GE(out.size(), tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
}

// The audit names each submission from the first frame asked for: its
// sequence number (counted from the first submission), span, checksum, list
// and flags; one line says when the budget is spent.
TEST_F(RingTest, AuditLinesFromTheirFrameUpToTheBudget) {
    RingEnv env{{"M2_TE_RING_AUDIT", "1"}, {"M2_TE_RING_AUDIT_FROM", "2"}, {"M2_TE_RING_AUDIT_MAX", "2"}};
    auto step = [&](uint32_t frame, uint32_t end) {
        g_.poke32(tessel::te::kFrameWord, frame);
        testing::internal::CaptureStderr();
        advance(end, end);
        return testing::internal::GetCapturedStderr();
    };
    auto sum = [&](uint32_t from, uint32_t n) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", tessel::fnv1a32(g_.ctx()->mem + from, n));
        return std::string(hex);
    };
    g_.poke32(kListStart + 72, 0x12345678);  // the second span differs from the first
    EXPECT_EQ(step(1, kListStart + 64), "");
    EXPECT_EQ(step(2, kListStart + 96), "[te-ring-producer] seq=2 frame=2 mark=0x400060 addr=0x400040 len=32 checksum=" +
                                            sum(kListStart + 64, 32) + " which=1 flags=0x10\n");
    EXPECT_EQ(step(3, kListStart + 100), "[te-ring-producer] seq=3 frame=3 mark=0x400064 addr=0x400060 len=4 checksum=" +
                                             sum(kListStart + 96, 4) + " which=1 flags=0x10\n");
    EXPECT_EQ(step(4, kListStart + 104), "[te-ring-producer] cap reached at 2 entries; further entries suppressed\n");
    EXPECT_EQ(step(5, kListStart + 108), "");
}

// Audit lines: 128 unless set, 512 at most.
TEST_F(RingTest, AuditBudgetDefaultsAndBounds) {
    const struct {
        const char* max;
        size_t lines;
    } cases[] = {{"", 128}, {"512", 512}, {"513", 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        RingEnv env{{"M2_TE_RING_AUDIT", "1"}, {"M2_TE_RING_AUDIT_MAX", c.max}};
        expect_capped(release_many(600), "[te-ring-producer]", "seq=", c.lines);
    }
}

// With submission switched on by a value, each submission is named until
// eight lines, then one line says the rest is left out; frames before
// M2_DRAW_DIAG_FROM print nothing.
TEST_F(RingTest, RingLinesStopAfterEight) {
    RingEnv env{{"M2_TE_RING_SUBMIT", "1"}, {"M2_DRAW_DIAG_FROM", "1"}};
    std::string out;
    for (uint32_t i = 0; i <= 10; ++i) {
        g_.poke32(tessel::te::kFrameWord, i == 0 ? 0 : 1);
        testing::internal::CaptureStderr();
        advance(kListStart + 8 * (i + 1), kListStart + 8 * (i + 1));
        out += testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(queued(), 11u);
    const std::string ring = lines_of(out, "[te-ring] ");
    EXPECT_EQ(ring.rfind("[te-ring] n=1 frame=1 buf=0x400008 len=8 which=1 flags=0x10\n", 0), 0u) << ring;
    EXPECT_NE(ring.find("[te-ring] n=8 frame=1 buf=0x400040 len=8 which=1 flags=0x10\n"
                        "[te-ring] cap reached \xe2\x80\x94 further entries suppressed\n"),
              std::string::npos)
        << ring;
    EXPECT_EQ(std::count(ring.begin(), ring.end(), '\n'), 9);
}

// Without M2_DRAW_DIAG_FROM the submissions of frame 0 are named too.
TEST_F(RingTest, RingLinesStartAtFrameZeroByDefault) {
    RingEnv env{{"M2_TE_RING_SUBMIT", "1"}};
    g_.poke32(tessel::te::kFrameWord, 0);
    testing::internal::CaptureStderr();
    advance(kListStart + 8, kListStart + 8);
    const std::string ring = lines_of(testing::internal::GetCapturedStderr(), "[te-ring] ");
    EXPECT_EQ(ring, "[te-ring] n=1 frame=0 buf=0x400000 len=8 which=1 flags=0x10\n");
}

// The publication trace names each write-pointer move from its frame on, the
// ones that submit nothing too, and stops after 64 with one line.
TEST_F(RingTest, PublicationLinesFromTheirFrameUpToSixtyFour) {
    RingEnv env{{"M2_TE_PUBLICATION_TRACE_FROM", "3"}};
    g_.ctx()->r[31] = 0x4321;
    g_.poke32(kGState + 0, tessel::te::kNextListRoutine);  // submits nothing, still traced
    std::string out;
    for (uint32_t i = 0; i < 70; ++i) {
        g_.poke32(tessel::te::kFrameWord, 2 + i);  // frame 3 is the first traced
        testing::internal::CaptureStderr();
        advance(kListStart + 64, kListStart + 64);
        out += testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(queued(), 0u);
    const std::string lines = lines_of(out, "[te-publication] ");
    EXPECT_EQ(lines.rfind("[te-publication] frame=3 pc=0 mark=0x400040 gstate=0x181000 r31=0x4321 append=0x400040 "
                          "method=0x11b258 flags=0x10\n",
                          0),
              0u)
        << lines;
    EXPECT_NE(lines.find(" frame=66 pc=0 mark=0x400040 "), std::string::npos);
    EXPECT_EQ(lines.find(" frame=67 "), std::string::npos);
    const std::string cap = "[te-publication] cap reached at frame 66 \xe2\x80\x94 further entries suppressed\n";
    EXPECT_EQ(lines.size() - lines.rfind(cap), cap.size()) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 65);
}

// A frame polled more than 100 times is named when the next frame's first
// poll comes; at most 32 such lines.
TEST_F(RingTest, PollCountNamesBusyFrames) {
    RingEnv env{{"M2_TE_POLL_COUNT", ""}};
    std::string out;
    auto frame_of = [&](uint32_t frame, int polls) {
        g_.poke32(tessel::te::kFrameWord, frame);
        testing::internal::CaptureStderr();
        for (int i = 0; i < polls; ++i) gk_GetTEReadPointer();
        out += testing::internal::GetCapturedStderr();
    };
    frame_of(10, 100);
    frame_of(11, 101);
    frame_of(12, 1);
    EXPECT_EQ(out, "[te-poll] frame=11 polls=101\n");
    out.clear();
    for (uint32_t f = 13; f < 50; ++f) frame_of(f, 101);
    const std::string polls = lines_of(out, "[te-poll] ");
    EXPECT_EQ(std::count(polls.begin(), polls.end(), '\n'), 31);  // 32 in all
    EXPECT_NE(polls.find("[te-poll] frame=43 polls=101\n"), std::string::npos);
    EXPECT_EQ(polls.find("frame=44 "), std::string::npos);
}

// Without a budget the producer lines of marked lists stop at 96; a budget
// of 0 still allows one line, and none goes past 256.
TEST_F(RingTest, ProducerLineBudgetDefaultsAndBounds) {
    g_.poke32(kListStart + 8, 0x10006424u);
    g_.poke32(kListStart + 12, 0x0097299Cu);
    const struct {
        const char* max;
        size_t lines;
    } cases[] = {{"", 96}, {"0", 1}, {"255", 255}, {"256", 256}, {"257", 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        RingEnv env{{"M2_LIVERY_PRODUCER_DIAG", "1"}, {"M2_LIVERY_PRODUCER_DIAG_MAX", c.max}};
        expect_capped(release_many(300), "[livery-producer]", "frame=", c.lines);
    }
}

// The bridge is told the frame buffer's surface: its clip, its pixel depth
// (1 for 32-bit pixels, 0 for 16-bit), buffer and width; a z buffer's buffer
// and size once it has a buffer; and, with no view, no view item and no
// viewport or surface size.
TEST_F(RingTest, TheBridgeLearnsTheFrameBufferSurface) {
    const Item fb = display_bitmap(64, 32, 0x600000);
    GuestItemRecord* r = gk_live_item(fb);
    ASSERT_NE(r, nullptr);
    const Item saved = g_gk.graphics.bitmap_d0006;
    g_gk.graphics.bitmap_d0006 = fb;
    for (const uint32_t type : {2u, 1u}) {
        r->bitmap_type = type;
        gk_notify_graphics_surface();
        const tessel::BridgeGraphicsState st = bridge.graphics_state_for_testing();
        EXPECT_EQ(st.surface[0], 7u);
        EXPECT_EQ(st.surface[1], (64u << 16) | 32u);
        EXPECT_EQ(st.surface[2], type == 2 ? 1u : 0u) << type;
        EXPECT_EQ(st.surface[3], 0x600000u);
        EXPECT_EQ(st.surface[4], 64u);
    }
    // A z buffer adds its buffer and size, once it has a buffer.
    const Item zb = display_bitmap(48, 16, 0x700000);
    const Item saved_z = g_gk.graphics.bitmap_d0005;
    g_gk.graphics.bitmap_d0005 = zb;
    for (const uint32_t buffer : {0u, 1u}) {
        gk_live_item(zb)->bitmap_buffer = buffer;
        gk_notify_graphics_surface();
        const tessel::BridgeGraphicsState st = bridge.graphics_state_for_testing();
        EXPECT_EQ(st.surface[5], buffer) << buffer;
        EXPECT_EQ(st.surface[6], buffer ? (48u << 16) | 16u : 0u) << buffer;
    }
    g_gk.graphics.bitmap_d0005 = saved_z;
    // The z buffer's word and the four surface words go through as they are.
    const GkGraphicsWords saved_words = g_gk.graphics;
    g_gk.graphics.bitmap_d0005_word = 0xD5D5u;
    for (uint32_t i = 0; i < 4; ++i) g_gk.graphics.surface_words[i] = 0x100u + i;
    gk_notify_graphics_surface();
    {
        const tessel::BridgeGraphicsState ws = bridge.graphics_state_for_testing();
        EXPECT_EQ((std::vector<uint32_t>(ws.surface + 7, ws.surface + 12)),
                  (std::vector<uint32_t>{0xD5D5u, 0x100u, 0x101u, 0x102u, 0x103u}));
    }
    g_gk.graphics = saved_words;
    gk_notify_graphics_state(0, 0, 0);
    const tessel::BridgeGraphicsState st = bridge.graphics_state_for_testing();
    EXPECT_EQ(st.view_item, 0u);
    EXPECT_EQ(st.fb_item, fb);
    EXPECT_EQ((std::vector<int32_t>{st.viewport_x, st.viewport_y, st.viewport_w, st.viewport_h, st.surface_w,
                                    st.surface_h}),
              (std::vector<int32_t>{0, 0, 0, 0, 0, 0}))
        << "no view, no viewport";
    g_gk.graphics.bitmap_d0006 = saved;
}

}  // namespace
