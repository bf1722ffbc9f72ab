// Bridge traces: line formats, caps and closing lines, switch parsing, the
// livery marker scan and the depth-census snapshot length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphics/clt/bridge_diag.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/textures/clt_texture_services.h"
#include "base/fnv_hash.h"
#include "base/platform.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/frame_pacing.h"
#include "support/guest_testbed.h"
#include "test_clt_util.h"
#include "test_diag_child.h"

namespace tessel {
namespace {

using test::lines_with;

using Capture = test::DiagCapture;

std::vector<uint32_t> numbered(size_t n) {
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<uint32_t>(i);
    return w;
}

TEST(BridgeDiagSwitches, FromEnvironment) {
    struct {
        const char* v;
        bool trace, full;
    } cases[] = {{"1", true, false}, {"yes", true, false}, {"Y", true, false}, {"full", true, true},
                 {"on", false, false}, {"0", false, false}, {"", false, false}};
    for (const auto& c : cases) {
        setenv("M2_CLT_BRIDGE_TRACE", c.v, 1);
        const auto s = BridgeDiagSwitches::from_env();
        EXPECT_EQ(s.trace, c.trace) << c.v;
        EXPECT_EQ(s.full, c.full) << c.v;
    }
    unsetenv("M2_CLT_BRIDGE_TRACE");
    setenv("M2_DRAW_DIAG", "", 1);  // empty is on
    setenv("M2_TE_RING_AUDIT_MAX", "0", 1);
    setenv("M2_LIVERY_LIST_DIAG_MAX", "1000", 1);
    auto s = BridgeDiagSwitches::from_env();
    EXPECT_TRUE(s.draw_diag);
    EXPECT_EQ(s.ring_max, 1u);
    EXPECT_EQ(s.livery_list_max, 256u);
    setenv("M2_TE_RING_AUDIT_MAX", "100000", 1);
    EXPECT_EQ(BridgeDiagSwitches::from_env().ring_max, 512u);
    for (const char* n : {"M2_DRAW_DIAG", "M2_TE_RING_AUDIT_MAX", "M2_LIVERY_LIST_DIAG_MAX"}) unsetenv(n);
    s = BridgeDiagSwitches::from_env();
    EXPECT_FALSE(s.draw_diag);
    EXPECT_EQ(s.ring_max, 128u);
    EXPECT_EQ(s.livery_list_max, 64u);
}

TEST(BridgeDiagLines, SubmissionTraceAndItsLimit) {
    BridgeDiagSwitches s;
    s.trace = true;
    BridgeDiagCounters c;
    const auto w = numbered(30);
    // With the trace off a submission prints nothing and takes no number.
    Capture quiet;
    bridge_trace_submission(quiet.f, BridgeDiagSwitches{}, c, 0x1003, 0xD0003, 0x200000, 120, w.data(), w.size(), 2);
    EXPECT_EQ(quiet.text(), "");
    Capture cap;
    bridge_trace_submission(cap.f, s, c, 0x1003, 0xD0003, 0x200000, 120, w.data(), w.size(), 2);
    EXPECT_EQ(cap.text(),
              "[clt-bridge] submit[0] io=0x1003 command=0xd0003 buf=0x200000 bytes=120 words=30 memory_ranges=2\n"
              "[clt-bridge] words[0]: 00000000 00000001 00000002 00000003 00000004 00000005 00000006 00000007 "
              "00000008 00000009 0000000a 0000000b 0000000c 0000000d 0000000e 0000000f 00000010 00000011 00000012 "
              "00000013 00000014 00000015 00000016 00000017 ...\n");
    // After 32 traced submissions only those with memory ranges print.
    Capture cap2;
    for (int i = 1; i < 34; ++i) bridge_trace_submission(cap2.f, s, c, 0, 0xD0003, 0, 4, w.data(), 1, 0);
    bridge_trace_submission(cap2.f, s, c, 0, 0xD0003, 0, 4, w.data(), 1, 1);
    const auto lines = lines_with(cap2.text(), "[clt-bridge] submit");
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines.back().rfind("[clt-bridge] submit[34] ", 0), 0u);
}

TEST(BridgeDiagLines, FullSubmissionDumpsTheMiddle) {
    BridgeDiagSwitches s;
    s.trace = s.full = true;
    BridgeDiagCounters c;
    Capture cap;
    const auto w = numbered(600);
    bridge_trace_submission(cap.f, s, c, 0, 0xD0003, 0x100000, 2400, w.data(), w.size(), 0);
    const auto mid = lines_with(cap.text(), "[clt-bridge] middle[0]");
    ASSERT_EQ(mid.size(), 1u);
    // h = 300: words 236 up to 364, more follow.
    EXPECT_EQ(mid[0].rfind("[clt-bridge] middle[0] offset=236 guest=0x1003b0: 000000ec ", 0), 0u) << mid[0];
    EXPECT_EQ(mid[0].substr(mid[0].size() - 13), " 0000016b ...");
    // The full word dump stops after 256 words.
    const auto head = lines_with(cap.text(), "[clt-bridge] words[0]:");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].substr(head[0].size() - 13), " 000000ff ...") << head[0].substr(head[0].size() - 40);
    EXPECT_EQ(std::count(head[0].begin(), head[0].end(), ' '), 1 + 256 + 1);
}

// Long lists add fixed sections: two from 2049 words on, two more from 18049
// on, each from its first word up to (not including) its end.
TEST(BridgeDiagLines, FullSubmissionSectionsOfLongLists) {
    struct Section {
        const char* name;
        size_t from, end, min_count;
    };
    const Section sections[] = {{"near-middle", 0, 0, 2049},  // from h - 512 to h - 256
                                {"early-large", 768, 1152, 2049},
                                {"room-floor", 9240, 9360, 18049},
                                {"room-walls", 12920, 13200, 18049}};
    for (size_t count : {size_t{2048}, size_t{2049}, size_t{18048}, size_t{18049}}) {
        BridgeDiagSwitches s;
        s.trace = s.full = true;
        BridgeDiagCounters c;
        Capture cap;
        const auto w = numbered(count);
        bridge_trace_submission(cap.f, s, c, 0, 0xD0003, 0x100000, static_cast<uint32_t>(4 * count), w.data(),
                                w.size(), 0);
        const std::string text = cap.text();
        for (const Section& sec : sections) {
            SCOPED_TRACE(std::string(sec.name) + " of " + std::to_string(count));
            const auto lines = lines_with(text, std::string("[clt-bridge] ") + sec.name + "[0]");
            if (count < sec.min_count) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            ASSERT_EQ(lines.size(), 1u) << text.substr(0, 400);
            const size_t h = count / 2;
            const size_t from = sec.end ? sec.from : h - 512, end = sec.end ? sec.end : h - 256;
            char head[96], tail[24];
            std::snprintf(head, sizeof head, "[clt-bridge] %s[0] offset=%zu guest=%#x: %08zx ", sec.name, from,
                          static_cast<unsigned>(0x100000 + 4 * from), from);
            std::snprintf(tail, sizeof tail, " %08zx ...", end - 1);
            EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0].substr(0, 120);
            EXPECT_EQ(lines[0].substr(lines[0].size() - 13), tail);
            EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ' '), static_cast<long>(end - from + 4));
        }
    }
}

TEST(BridgeDiagLines, MalformedAndRejectedCapAtEight) {
    BridgeDiagSwitches s;
    s.trace = true;
    BridgeDiagCounters c;
    Capture cap;
    const auto w = numbered(3);
    CltExecResult bad;
    bad.ok = false;
    bad.stop_index = 2;
    for (int i = 0; i < 10; ++i) bridge_trace_execution(cap.f, s, c, 0, 0xD0003, 0x100, bad, w.data(), w.size());
    const CltExecResult clean;  // ran whole, nothing unsupported: no line
    bridge_trace_execution(cap.f, s, c, 5, 0xD0003, 0x100, clean, w.data(), w.size());
    CltExecResult rej;
    rej.unsupported = 4;
    for (int i = 0; i < 10; ++i) bridge_trace_execution(cap.f, s, c, 7, 0xD0003, 0x100, rej, w.data(), w.size());
    const std::string t = cap.text();
    const auto m = lines_with(t, "[clt-bridge] malformed");
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[0], "[clt-bridge] malformed[0] io=0 command=0xd0003 buf=0x100 consumed=2 words=3: 00000000 00000001 "
                    "00000002");
    const auto rejected = lines_with(t, "[clt-bridge] rejected");
    ASSERT_EQ(rejected.size(), 8u);
    EXPECT_EQ(rejected[0],
              "[clt-bridge] rejected[0] io=0x7 command=0xd0003 buf=0x100 unsupported=4 words=3: 00000000 00000001 "
              "00000002");
}

TEST(BridgeDiagLines, TransactionTraceFromItsFirstFrame) {
    BridgeDiagSwitches s;
    s.xact = true;
    s.xact_from = 5;
    BridgeDiagCounters c;
    Capture cap;
    bridge_trace_xact_display(cap.f, s, c, 4, 10, 0x100000);
    bridge_trace_xact_display(cap.f, s, c, 5, 11, 0x100000);
    XactCltFields early;
    early.host = 4;
    bridge_trace_xact_clt(cap.f, s, c, early);
    XactCltFields f;
    f.host = 5;
    f.phase = "display";
    f.seq = 9;
    f.frame = 11;
    f.cmd = 0xD0003;
    f.dest = 0x100000;
    f.z = 0x200000;
    f.dest_w = 1;
    f.dest_wv = 0x100000;
    f.dbstride = 576;
    f.dbuser = 0x600;
    f.clear_z = 1;
    f.words = 40;
    f.tri = 12;
    f.bound_e = 10;
    f.cur_e = 11;
    bridge_trace_xact_clt(cap.f, s, c, f);
    EXPECT_EQ(cap.text(),
              "[xact-display] host=5 frame=11 target=0x100000\n"
              "[xact-clt] host=5 phase=display seq=9 frame=11 cmd=0xd0003 dest=0x100000 z=0x200000 dest_w=1 "
              "dest_wv=0x100000 dbsrc=0 dbstride=576 dbuser=0x600 clear_z=1 clear_fb=0 words=40 tri=12 ok=1 "
              "bound_e=10 cur_e=11\n");
}

// Display and list transactions each print up to 4000 lines, the last for the
// 4000th.
TEST(BridgeDiagLines, TransactionDisplayLinesStopAtTheirCap) {
    BridgeDiagSwitches s;
    s.xact = true;
    BridgeDiagCounters c;
    Capture cap;
    for (uint32_t frame = 1; frame <= 4001; ++frame) bridge_trace_xact_display(cap.f, s, c, 0, frame, 0x100000);
    const std::string t = cap.text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4000);
    EXPECT_NE(t.find("[xact-display] host=0 frame=4000 target=0x100000\n"), std::string::npos);
    EXPECT_EQ(t.find("frame=4001 "), std::string::npos);

    Capture lists;
    XactCltFields f;
    for (uint32_t frame = 1; frame <= 4001; ++frame) {
        f.frame = frame;
        bridge_trace_xact_clt(lists.f, s, c, f);
    }
    const std::string l = lists.text();
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 4000);
    EXPECT_NE(l.find(" frame=4000 "), std::string::npos);
    EXPECT_EQ(l.find(" frame=4001 "), std::string::npos);
}

TEST(BridgeDiagLines, RingConsumerCapAndClosing) {
    BridgeDiagSwitches s;
    s.ring_audit = true;
    s.ring_from = 1;
    s.ring_max = 2;
    BridgeDiagCounters c;
    Capture cap;
    bridge_ring_consumer(cap.f, s, c, 0, 1, 0x300000, 64, 0xDEADBEEF);  // counted, before the first frame
    for (int i = 0; i < 4; ++i) bridge_ring_consumer(cap.f, s, c, 2, 2 + i, 0x300000, 64, 0x811C9DC5);
    EXPECT_EQ(cap.text(),
              "[te-ring-consumer] seq=2 host=2 exec=2 addr=0x300000 len=64 checksum=811c9dc5\n"
              "[te-ring-consumer] seq=3 host=2 exec=3 addr=0x300000 len=64 checksum=811c9dc5\n"
              "[te-ring-consumer] cap reached at 2 entries; further entries suppressed\n");
    // With the audit off nothing is written or counted.
    s.ring_audit = false;
    BridgeDiagCounters off;
    Capture quiet;
    bridge_ring_consumer(quiet.f, s, off, 2, 1, 0x300000, 64, 0x811C9DC5);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(off.ring_seq, 0u);
}

TEST(BridgeDiagLines, PerListLineKindsAndCap) {
    BridgeDiagSwitches s;
    s.draw_diag = true;
    BridgeDiagCounters c;
    Capture cap;
    CltExecResult r;
    r.list_number = 3;
    r.vertex_instructions = 2;
    r.draws = 5;
    const auto w = numbered(1024);
    // Without the draw diagnostic, no line and no count.
    BridgeDiagSwitches off = s;
    off.draw_diag = false;
    bridge_clt_list(cap.f, off, c, 7, r, w.data(), 1);
    bridge_clt_list(cap.f, s, c, 7, r, w.data() + 1, 1024 - 1);
    bridge_clt_list(cap.f, s, c, 7, r, w.data() + 1, 64);
    bridge_clt_list(cap.f, s, c, 7, r, w.data(), 0);
    for (int i = 0; i < 120; ++i) bridge_clt_list(cap.f, s, c, 7, r, w.data(), 1);
    const auto lines = lines_with(cap.text(), "[clt-list]");
    ASSERT_EQ(lines.size(), 121u);
    EXPECT_EQ(lines[0], "[clt-list] n=0 frame=7 exec=3 bytes=4092 kind=mid hdr=00000001 vtx_batches=2 draws=5 "
                        "unsupported=0 ok=1");
    EXPECT_NE(lines[1].find("bytes=256 kind=mid"), std::string::npos);
    EXPECT_NE(lines[2].find("bytes=0 kind=small hdr=00000000"), std::string::npos);
    EXPECT_EQ(lines.back(), "[clt-list] cap reached at submit n=120 \xE2\x80\x94 further entries suppressed");
}

TEST(BridgeDiagLines, PumpTimingLine) {
    BridgeDiagSwitches s;
    s.frame_timing = true;
    BridgeDiagCounters c;
    Capture cap;
    PumpTiming t;
    t.host = 4;
    t.lists = 2;
    t.words = 100;
    t.execute_ns = 1500000;
    t.execute_max_ns = 1000000;
    t.mmdma_hits = 3;
    t.post_ns = 20000;
    t.lock_ns = 10000;
    t.pre_ns = 5000;
    t.skipped = 1;
    t.total_ns = 1600000;
    bridge_pump_timing(cap.f, s, c, t);
    EXPECT_EQ(cap.text(),
              "[pump-timing] host=4 lists=2 words=100 execute_ms=1.50 execute_max_ms=1.00 render_ms=0.00 "
              "mmdma_hits=3 mmdma_misses=0 post_ms=0.02 lock_ms=0.01 pre_ms=0.01 skipped=1 total_ms=1.60\n");
    // Lines 11999 and 12000 print; none after them.
    c.pump_lines = 11998;
    Capture cap2;
    for (int i = 0; i < 3; ++i) bridge_pump_timing(cap2.f, s, c, t);
    EXPECT_EQ(lines_with(cap2.text(), "[pump-timing]").size(), 2u);
}

TEST(BridgeDiagLines, LiveryListAndFrame) {
    std::vector<uint32_t> w = numbered(40);
    w[20] = 0x10006424u;
    w[21] = 0x97299Cu;
    EXPECT_EQ(bridge_livery_marker(w.data(), w.size()), 20);
    EXPECT_EQ(bridge_livery_marker(w.data(), 21), -1);
    EXPECT_EQ(bridge_livery_marker(nullptr, w.size()), -1);
    BridgeDiagSwitches s;
    s.livery_list = true;
    s.livery_list_max = 1;
    BridgeDiagCounters c;
    CltExecResult r;
    r.list_number = 6;
    LiveryListValues v;
    v.mmdma_src = 5;
    Capture cap;
    clt_livery_tally() = CltLiveryTally{};
    bridge_livery_list(cap.f, s, c, 2, 0, 0xD0003, 0x1000, r, w.data(), w.size(), v);
    bridge_livery_list(cap.f, s, c, 2, 0, 0xD0003, 0x1000, r, w.data(), w.size(), v);
    EXPECT_EQ(cap.text(),
              "[livery-list] frame=2 exec=6 io=0 command=0xd0003 buf=0x1000 words=40 marker=20 mmdma_src=5 "
              "mmdma_count=0 pip_src=0 pip_dest=0 pip_load=0 result_ok=1 unsupported=0\n"
              "[livery-list] words: 0000000c 0000000d 0000000e 0000000f 00000010 00000011 00000012 00000013 "
              "10006424 0097299c 00000016 00000017 00000018 00000019 0000001a 0000001b 0000001c 0000001d 0000001e "
              "0000001f 00000020 00000021 00000022 00000023 00000024 00000025 ...\n"
              "[livery-list] cap reached at 1 marker lists; further entries suppressed\n");
    // A marker in the first eight words dumps from word 0, and one within 18
    // words of the end dumps to the last word without an ellipsis.
    std::vector<uint32_t> near = numbered(12);
    near[7] = 0x10006424u;
    near[8] = 0x972768u;
    // A failed list says so, with its unsupported count and each value.
    BridgeDiagCounters c_near;
    Capture cap_near;
    r.ok = false;
    r.unsupported = 3;
    v.mmdma_count = 192;
    v.pip_src = 1;
    v.pip_dest = 2;
    v.pip_load = 4;
    bridge_livery_list(cap_near.f, s, c_near, 3, 0, 0xD0003, 0x2000, r, near.data(), near.size(), v);
    EXPECT_EQ(cap_near.text(),
              "[livery-list] frame=3 exec=6 io=0 command=0xd0003 buf=0x2000 words=12 marker=7 mmdma_src=5 "
              "mmdma_count=192 pip_src=1 pip_dest=2 pip_load=4 result_ok=0 unsupported=3\n"
              "[livery-list] words: 00000000 00000001 00000002 00000003 00000004 00000005 00000006 10006424 "
              "00972768 00000009 0000000a 0000000b\n");
    CltLiveryTally& t = clt_livery_tally();
    EXPECT_EQ(t.markers, 3u);
    t.draws = 3;
    t.cels.push_back({7, 0x1000});
    t.dims.push_back({192, 112, 7});
    Capture cap2;
    bridge_livery_frame(cap2.f, 9, t);
    EXPECT_EQ(cap2.text(),
              "[livery-frame] host=9 markers=3 mmdma192=0 draws=3 onscreen=0 texreject=0 pairs=0 texdraws=0 "
              "texscreen=0 texdims=0 dbdraws=0 cel=7/lod=0x1000 dim=192x112/cel=7\n");
    EXPECT_EQ(t.markers, 0u);  // cleared
}

// With the list trace on, every 256th scanned list (two words or more)
// prints the running counts; the draw trace alone counts without a line.
TEST(BridgeDiagLines, LiveryScanLineEvery256Lists) {
    const std::vector<uint32_t> plain = numbered(2);
    const std::vector<uint32_t> marked = {0x10006424u, 0x972768u};
    BridgeDiagSwitches s;
    s.livery_list = true;
    s.livery_list_max = 1;
    BridgeDiagCounters c;
    CltExecResult r;
    LiveryListValues v;
    clt_livery_tally() = CltLiveryTally{};
    Capture cap;
    auto scan = [&](const std::vector<uint32_t>& w, size_t n) {
        bridge_livery_list(cap.f, s, c, 4, 0, 0, 0x1000, r, w.data(), n, v);
    };
    scan(marked, 2);
    scan(plain, 1);  // too short to scan
    for (int i = 0; i < 254; ++i) scan(plain, 2);
    EXPECT_TRUE(lines_with(cap.text(), "[livery-list-scan]").empty()) << cap.text();
    scan(plain, 2);  // the 256th
    scan(marked, 2);
    for (int i = 0; i < 255; ++i) scan(plain, 2);
    EXPECT_EQ(lines_with(cap.text(), "[livery-list-scan]"),
              (std::vector<std::string>{"[livery-list-scan] frame=4 submissions=256 marker_lists=1 emitted=1",
                                        "[livery-list-scan] frame=4 submissions=512 marker_lists=2 emitted=1"}));

    s.livery_list = false;
    s.livery_draw = true;
    BridgeDiagCounters quiet;
    Capture cap2;
    for (int i = 0; i < 256; ++i) bridge_livery_list(cap2.f, s, quiet, 4, 0, 0, 0x1000, r, marked.data(), 2, v);
    EXPECT_EQ(cap2.text(), "");
    EXPECT_EQ(quiet.livery_markers, 256u);
    EXPECT_EQ(clt_livery_tally().markers, 258u);
    clt_livery_tally() = CltLiveryTally{};
}

TEST(BridgeDiagLines, ConfigTextureSubmitLine) {
    std::vector<uint8_t> mem(0x6EB468 + 8);
    for (int i = 0; i < 8; ++i) mem[0x6EB468 + i] = static_cast<uint8_t>(0xA0 + i);
    Capture cap;
    bridge_config_texture_submit(cap.f, 0x6EB468, 0x398C, mem.data(), static_cast<uint32_t>(mem.size()), 0x398C,
                                 0x10, 0x100, 1, 0x1E05);
    char expect[512];
    std::snprintf(expect, sizeof expect,
                  "[config-texture] stage=submit source=0x6eb468 source_span=0x398c hash_bytes=0x8 count=0x398c "
                  "ld_width=0x10 ld_cntl=0x100 mode=1 exp=0x1e05 fmt=(c5,a0,ssb1,color1,alpha1,lit1) "
                  "source_hash=%08x sample=a0a1a2a3a4a5a6a7\n",
                  fnv1a32(mem.data() + 0x6EB468, 8));
    EXPECT_EQ(cap.text(), expect);
    // Every format flag clear; a span shorter than the memory left hashes the
    // span; a source at the memory's end hashes nothing.
    Capture cap2;
    bridge_config_texture_submit(cap2.f, 0x6EB468, 4, mem.data(), static_cast<uint32_t>(mem.size()), 2, 0x20, 0, 0,
                                 0x0078);
    bridge_config_texture_submit(cap2.f, static_cast<uint32_t>(mem.size()), 4, mem.data(),
                                 static_cast<uint32_t>(mem.size()), 2, 0x20, 0, 0, 0x0078);
    std::snprintf(expect, sizeof expect,
                  "[config-texture] stage=submit source=0x6eb468 source_span=0x4 hash_bytes=0x4 count=0x2 "
                  "ld_width=0x20 ld_cntl=0 mode=0 exp=0x78 fmt=(c8,a7,ssb0,color0,alpha0,lit0) "
                  "source_hash=%08x sample=a0a1a2a3\n"
                  "[config-texture] stage=submit source=0x6eb470 source_span=0x4 hash_bytes=0 count=0x2 "
                  "ld_width=0x20 ld_cntl=0 mode=0 exp=0x78 fmt=(c8,a7,ssb0,color0,alpha0,lit0) "
                  "source_hash=%08x sample=\n",
                  fnv1a32(mem.data() + 0x6EB468, 4), fnv1a32(mem.data(), 0));
    EXPECT_EQ(cap2.text(), expect);
    // More bytes than the sample shows: the hash takes all 0x20, the sample
    // the first sixteen.
    std::vector<uint8_t> wide(0x40);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(i);
    Capture cap3;
    bridge_config_texture_submit(cap3.f, 0x10, 0x20, wide.data(), static_cast<uint32_t>(wide.size()), 2, 0x20, 0, 0,
                                 0x0078);
    std::snprintf(expect, sizeof expect,
                  "[config-texture] stage=submit source=0x10 source_span=0x20 hash_bytes=0x20 count=0x2 "
                  "ld_width=0x20 ld_cntl=0 mode=0 exp=0x78 fmt=(c8,a7,ssb0,color0,alpha0,lit0) "
                  "source_hash=%08x sample=101112131415161718191a1b1c1d1e1f\n",
                  fnv1a32(wide.data() + 0x10, 0x20));
    EXPECT_EQ(cap3.text(), expect);
}

TEST(BridgeDiagLines, DepthCensusSnapshotLength) {
    EXPECT_EQ(bridge_depth_census_length(4, 0x200000, 576), 8u);        // N - 1 < m
    EXPECT_EQ(bridge_depth_census_length(20, 0x200000, 576), 2320u);    // two full rows and four cells
    EXPECT_EQ(bridge_depth_census_length(4, 0, 576), 0u);               // no depth buffer
    EXPECT_EQ(bridge_depth_census_length(4, 0x200000, 0x10000), 0u);    // W = 0
    EXPECT_EQ(bridge_depth_census_length(4, 0x200000, 4096), 0u);       // W above 2048
    EXPECT_EQ(bridge_depth_census_length(4, 0xFFFFFFFC, 576), 0u);      // passes 2^32
    EXPECT_EQ(bridge_depth_census_length(1, 0xFFFFFFFE, 1), 2u);        // ends exactly at 2^32
    EXPECT_EQ(bridge_depth_census_length(0, 0x200000, 576), 0u);
    // A span of exactly 4 MB is taken; one row further is refused.
    EXPECT_EQ(bridge_depth_census_length(2097151, 0x200000, 8), 0x400000u);
    EXPECT_EQ(bridge_depth_census_length(2097153, 0x200000, 8), 0u);
}

TEST(BridgeDiagChild, DISABLED_PrintsTheTraceSwitch) { std::fprintf(stderr, "[trace] on=%d\n", bridge_trace_enabled() ? 1 : 0); }

// The bridge trace takes a value starting with 1, y or Y, or "full".
TEST(BridgeDiagProcess, TraceSwitchValues) {
    const struct {
        const char* value;  // nullptr: unset
        int on;
    } cases[] = {{"1", 1}, {"y", 1}, {"Yes", 1}, {"full", 1}, {"0", 0}, {"n", 0}, {"ful", 0}, {"fully", 0}, {"", 0},
                 {nullptr, 0}};
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> env;
        if (c.value) env.push_back({"M2_CLT_BRIDGE_TRACE", c.value});
        const auto run = test::run_child_test("BridgeDiagChild.DISABLED_PrintsTheTraceSwitch", env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_with(run.err, "[trace]"), std::vector<std::string>{"[trace] on=" + std::to_string(c.on)})
            << (c.value ? c.value : "unset");
    }
}

// A bridge in a child process with the bridge trace on.
TEST(BridgeDiagChild, DISABLED_BridgeTraces) {
    // Each reading of the timing clock is a millisecond after the last.
    static uint64_t ticks = 0;
    set_clt_clock([] { return ++ticks * 1000000; });
    GuestCltBridge bridge(nullptr);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x08, 0x00, 0x00, 0x06, 0x00};  // DBUSERCONTROL = 0x600
    bridge.enqueue(0, 0xD0003, 3, 0x100000, 8, list, nullptr, 0);  // both clears asked, no buffers set
    const uint8_t bad[4] = {0x30, 0, 0, 0};
    bridge.enqueue(0, 0xD0003, 0, 0x100100, 4, bad, nullptr, 0);
    bridge.publish_display_target(1, 0x200000);
    bridge.host_frame_begin(0, true);
    bridge.pump(0xFFFFFFFFu, "all");
    bridge.host_frame_present(true);
    bridge.host_frame_present(false);  // no frame open: no second line
    std::fprintf(stderr, "snapshot=%s\n", bridge.diagnostic_snapshot().c_str());
    // A later frame of two lists names the first and the last it ran; with
    // a colour and a depth buffer set, the first asks for both clears, the
    // second for the colour clear alone and moves the destination. The
    // guest is in its frame 7 as they are sent.
    testbed::TestGuest guest;
    int kernel_stand_in = 0;
    gk_os_bind(&kernel_stand_in, guest.ctx());
    guest.poke32(M2_FRAME_MAILBOX, 7);
    bridge.update_te_surface_state(6, 0, 0, 0x200000, 0, 0x300000, 0, 0, 0, 0, 0, 0);
    bridge.enqueue(0, 0xD0003, 3, 0x100000, 8, list, nullptr, 0);
    const uint8_t retarget[8] = {0x10, 0x00, 0x80, 0x28, 0x00, 0x24, 0x00, 0x00};  // DBDESTBASEADDR = 0x240000
    bridge.enqueue(0, 0xD0003, 1, 0x100000, 8, retarget, nullptr, 0);
    bridge.host_frame_begin(1, false);
    bridge.consume_display_target_upto(1, nullptr);  // past the shown frame's fence
    bridge.pump(0xFFFFFFFFu, "all");
    bridge.host_frame_present(false);
    // Nothing queued: a pump without a frame limit is not timed, one with a
    // limit is (in host frame 2).
    bridge.pump(0xFFFFFFFFu, "all");
    // The timed line carries the block-decode cache's running counts.
    g_mmdma_cache_hits = 5;
    g_mmdma_cache_misses = 2;
    bridge.host_frame_begin(2, false);
    bridge.pump(9, "frame");
    gk_os_unbind();
    set_clt_clock(nullptr);
}

// Lists sent in guest frames 5, 8, 8, then 4, pumped up to frame 6: the
// first runs, the two of frame 8 hold the queue (and the frame 4 list
// behind them).
TEST(BridgeDiagChild, DISABLED_PumpStopsAtTheFrameLimit) {
    static uint64_t ticks = 0;
    set_clt_clock([] { return ++ticks * 1000000; });
    testbed::TestGuest guest;
    int kernel_stand_in = 0;
    gk_os_bind(&kernel_stand_in, guest.ctx());
    GuestCltBridge bridge(nullptr);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x08, 0x00, 0x00, 0x06, 0x00};  // DBUSERCONTROL = 0x600
    for (uint32_t frame : {5u, 8u, 8u, 4u}) {
        guest.poke32(M2_FRAME_MAILBOX, frame);
        bridge.enqueue(0, 0xD0003, 0, 0x100000, 8, list, nullptr, 0);
    }
    bridge.pump(6, "frame");
    gk_os_unbind();
    set_clt_clock(nullptr);
}

TEST(BridgeDiagProcess, PumpTimingCountsTheListsPastTheFrameLimit) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_PumpStopsAtTheFrameLimit", {{"M2_FRAME_TIMING", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto timing = lines_with(run.err, "[pump-timing]");
    ASSERT_EQ(timing.size(), 1u) << run.err;
    EXPECT_EQ(timing[0].rfind("[pump-timing] host=0 lists=1 words=2 ", 0), 0u) << timing[0];
    EXPECT_NE(timing[0].find(" skipped=2 total_ms="), std::string::npos) << timing[0];
}

TEST(BridgeDiagChild, DISABLED_RingConsumerLines) {
    GuestCltBridge bridge(nullptr);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x08, 0x00, 0x00, 0x06, 0x00};  // DBUSERCONTROL = 0x600
    bridge.enqueue(1, kTeExecuteList, 0, 0x100000, 8, list, nullptr, 0);
    bridge.enqueue(0, kTeExecuteList + 1, 0, 0x100100, 8, list, nullptr, 0);
    bridge.enqueue(0, kTeExecuteList, 0, 0x100200, 8, list, nullptr, 0);
    bridge.pump(0xFFFFFFFFu, "all");
}

// Only lists run on the ring (io 0) by the execute command are audited as
// the ring consumer's: lists of another io or command give no line.
TEST(BridgeDiagProcess, RingConsumerLinesAreForExecutedRingListsOnly) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_RingConsumerLines", {{"M2_TE_RING_AUDIT", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto ring = lines_with(run.err, "[te-ring-consumer]");
    ASSERT_EQ(ring.size(), 1u) << run.err;
    EXPECT_NE(ring[0].find(" addr=0x100200 len=8 checksum=8628a93b"), std::string::npos) << ring[0];
}

// A list submitted while the audit is off carries no checksum, even when the
// audit is on by the time the list runs.
TEST(BridgeDiagChild, DISABLED_RingAuditTurnedOnAfterTheSubmission) {
    GuestCltBridge bridge(nullptr);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x08, 0x00, 0x00, 0x06, 0x00};  // DBUSERCONTROL = 0x600
    bridge.enqueue(0, kTeExecuteList, 0, 0x100200, 8, list, nullptr, 0);
    platform::set_env("M2_TE_RING_AUDIT", "1");
    bridge.pump(0xFFFFFFFFu, "all");
}

TEST(BridgeDiagProcess, RingChecksumIsTakenOnlyWhileTheAuditIsOn) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_RingAuditTurnedOnAfterTheSubmission", {});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto ring = lines_with(run.err, "[te-ring-consumer]");
    ASSERT_EQ(ring.size(), 1u) << run.err;
    EXPECT_NE(ring[0].find(" addr=0x100200 len=8 checksum=00000000"), std::string::npos) << ring[0];
}

// A list that sets the source buffer and its stride.
TEST(BridgeDiagChild, DISABLED_SourceBufferList) {
    GuestCltBridge bridge(nullptr);
    // DBSRCBASEADDR = 0x200000, DBSRCXSTRIDE = 0x1234
    const uint8_t list[12] = {0x10, 0x01, 0x80, 0x34, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
    bridge.enqueue(0, kTeExecuteList, 0, 0x100000, 12, list, nullptr, 0);
    bridge.pump(0xFFFFFFFFu, "all");
}

// The transaction line names the source buffer the list left set, and the
// stride's eleven bits.
TEST(BridgeDiagProcess, TransactionLineNamesTheSourceBuffer) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_SourceBufferList", {{"M2_CLT_TRANSACTION_TRACE", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto xact = lines_with(run.err, "[xact-clt]");
    ASSERT_EQ(xact.size(), 1u) << run.err;
    EXPECT_NE(xact[0].find(" dbsrc=0x200000 dbstride=564 dbuser=0 "), std::string::npos) << xact[0];
}

// The shooter has counted three frames, so the guest has completed its
// second and runs its third as a list is sent and run.
TEST(BridgeDiagChild, DISABLED_ListAfterCompletedFrames) {
    testbed::TestGuest guest;
    int kernel_stand_in = 0;
    gk_os_bind(&kernel_stand_in, guest.ctx());
    m2_guest_set_boot_module(1, 0x1018);
    for (int i = 0; i < 3; ++i) m2_guest_shooter_frame_tick(guest.ctx(), M2_SHOOTER_FRAME_SITE);
    GuestCltBridge bridge(nullptr);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x08, 0x00, 0x00, 0x06, 0x00};  // DBUSERCONTROL = 0x600
    bridge.enqueue(0, kTeExecuteList, 0, 0x100000, 8, list, nullptr, 0);
    bridge.pump(0xFFFFFFFFu, "all");
    m2_guest_set_boot_module(0, 0);
    gk_os_unbind();
}

// The transaction line names the guest's last completed frame beside the one
// it runs.
TEST(BridgeDiagProcess, TransactionLineNamesTheCompletedFrame) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_ListAfterCompletedFrames",
                                    {{"M2_CLT_TRANSACTION_TRACE", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto xact = lines_with(run.err, "[xact-clt]");
    ASSERT_EQ(xact.size(), 1u) << run.err;
    EXPECT_NE(xact[0].find(" ok=1 bound_e=2 cur_e=3"), std::string::npos) << xact[0];
}

TEST(BridgeDiagProcess, BridgeTracesAndForwarding) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_BridgeTraces", {{"M2_CLT_BRIDGE_TRACE", "1"},
                                                                              {"M2_CLT_TRANSACTION_TRACE", "1"},
                                                                              {"M2_TE_RING_AUDIT", "1"},
                                                                              {"M2_FRAME_TIMING", ""},
                                                                              {"M2_CLT_FRAME_TRACE", "1"},
                                                                              // numbers the lists; draws none
                                                                              {"M2_CLT_DRAW_LIST", "99"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto sub = lines_with(run.err, "[clt-bridge] submit");
    ASSERT_EQ(sub.size(), 4u) << run.err;
    EXPECT_EQ(sub[0], "[clt-bridge] submit[0] io=0 command=0xd0003 buf=0x100000 bytes=8 words=2 memory_ranges=0");
    EXPECT_EQ(lines_with(run.err, "[clt-bridge] malformed")[0],
              "[clt-bridge] malformed[0] io=0 command=0xd0003 buf=0x100100 consumed=0 words=1: 30000000");
    EXPECT_EQ(lines_with(run.err, "[xact-display]").size(), 1u);
    const auto xact = lines_with(run.err, "[xact-clt]");
    ASSERT_EQ(xact.size(), 4u);
    EXPECT_EQ(xact[0], "[xact-clt] host=0 phase=all seq=0 frame=0 cmd=0xd0003 dest=0 z=0 dest_w=0 dest_wv=0 dbsrc=0 "
                       "dbstride=0 dbuser=0x600 clear_z=0 clear_fb=0 words=2 tri=0 ok=1 bound_e=0 cur_e=0");
    EXPECT_EQ(xact[1].rfind("[xact-clt] host=0 phase=all seq=1 ", 0), 0u) << xact[1];
    EXPECT_NE(xact[1].find(" words=1 tri=0 ok=0 "), std::string::npos) << xact[1];
    // The later lists run in host frame 1 and say so.
    EXPECT_EQ(xact[2].rfind("[xact-clt] host=1 phase=all seq=2 frame=7 cmd=0xd0003 dest=0x200000 z=0x300000 ", 0), 0u)
        << xact[2];
    // The last list moves the destination once.
    EXPECT_NE(xact[2].find(" dest_w=0 dest_wv=0 "), std::string::npos) << xact[2];
    EXPECT_EQ(xact[3].rfind("[xact-clt] host=1 phase=all seq=3 frame=7 ", 0), 0u) << xact[3];
    EXPECT_NE(xact[3].find(" dest_w=1 dest_wv=0x240000 "), std::string::npos) << xact[3];
    EXPECT_NE(xact[2].find(" clear_z=1 clear_fb=1 "), std::string::npos) << xact[2];
    EXPECT_NE(xact[3].find(" clear_z=0 clear_fb=1 "), std::string::npos) << xact[3];
    const auto ring = lines_with(run.err, "[te-ring-consumer]");
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[0], "[te-ring-consumer] seq=1 host=0 exec=0 addr=0x100000 len=8 checksum=8628a93b");
    const auto timing = lines_with(run.err, "[pump-timing]");
    ASSERT_EQ(timing.size(), 3u);
    // A pump reads the clock at its start, before and after taking the lock,
    // around each list and at its end: of a pump of two lists, 1 ms before
    // the lock, 1 ms for it, 2 ms running lists and 3 ms of the rest.
    EXPECT_EQ(timing,
              (std::vector<std::string>{
                  "[pump-timing] host=0 lists=2 words=3 execute_ms=2.00 execute_max_ms=1.00 render_ms=0.00 "
                  "mmdma_hits=0 mmdma_misses=0 post_ms=3.00 lock_ms=1.00 pre_ms=1.00 skipped=0 total_ms=7.00",
                  "[pump-timing] host=1 lists=2 words=4 execute_ms=2.00 execute_max_ms=1.00 render_ms=0.00 "
                  "mmdma_hits=0 mmdma_misses=0 post_ms=3.00 lock_ms=1.00 pre_ms=1.00 skipped=0 total_ms=7.00",
                  "[pump-timing] host=2 lists=0 words=0 execute_ms=0.00 execute_max_ms=0.00 render_ms=0.00 "
                  "mmdma_hits=5 mmdma_misses=2 post_ms=1.00 lock_ms=1.00 pre_ms=1.00 skipped=0 total_ms=3.00"}));
    EXPECT_NE(run.err.find("snapshot={\"registers\":[[32772,6],[32776,1536]]"), std::string::npos) << run.err;
    // One line for the host frame, closed by its present.
    EXPECT_EQ(lines_with(run.err, "[clt-frame]"),
              (std::vector<std::string>{
                  "[clt-frame] host=0 first_list=0 last_list=1 lists=2 triangles=0 substantial=0 clear=1 present=1",
                  "[clt-frame] host=1 first_list=2 last_list=3 lists=2 triangles=0 substantial=0 clear=0 present=0"}));
}

// Three host frames that each ask for a clear, with no lists.
TEST(BridgeDiagChild, DISABLED_ClearedFrames) {
    GuestCltBridge bridge(nullptr);
    for (uint32_t host = 0; host < 3; ++host) {
        bridge.host_frame_begin(host, true);
        bridge.host_frame_present(true);
    }
}

// A kept target is cleared only at the first host frame; otherwise every
// frame that asks is.
TEST(BridgeDiagProcess, FrameLinesClearAKeptTargetOnce) {
    for (const bool persist : {false, true}) {
        SCOPED_TRACE(persist);
        std::vector<std::pair<std::string, std::string>> env = {{"M2_CLT_FRAME_TRACE", "1"}};
        if (persist) env.emplace_back("M2_CLT_PERSIST_TARGET", "1");
        auto run = test::run_child_test("BridgeDiagChild.DISABLED_ClearedFrames", env);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = lines_with(run.err, "[clt-frame]");
        ASSERT_EQ(lines.size(), 3u) << run.err;
        for (size_t i = 0; i < 3; ++i) {
            const bool clear = !persist || i == 0;
            EXPECT_NE(lines[i].find(std::string(" clear=") + (clear ? "1" : "0") + " present=1"), std::string::npos)
                << lines[i];
        }
    }
}

// Without the frame trace switch (unset or off) a host frame prints no line,
// even with the other bridge traces on.
TEST(BridgeDiagProcess, FrameLinesNeedTheirSwitch) {
    for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(value ? value : "unset");
        std::vector<std::pair<std::string, std::string>> env = {{"M2_CLT_BRIDGE_TRACE", "1"},
                                                                {"M2_CLT_TRANSACTION_TRACE", "1"}};
        if (value) env.emplace_back("M2_CLT_FRAME_TRACE", value);
        auto run = test::run_child_test("BridgeDiagChild.DISABLED_ClearedFrames", env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_with(run.err, "[clt-frame]"), std::vector<std::string>{}) << run.err;
    }
}

// A host frame of two lists of a five-vertex strip (three triangles each),
// the first run by a display pump, the second by a frame-buffer read.
TEST(BridgeDiagChild, DISABLED_DrawingListsByReason) {
    GuestCltBridge bridge(nullptr);
    test::ListBuilder b;
    std::vector<std::vector<float>> strip;
    for (int i = 0; i < 5; ++i) strip.push_back({static_cast<float>(i), static_cast<float>(i % 2)});
    b.vtx(te::kVtxNew, strip);
    std::vector<uint8_t> bytes;
    for (uint32_t x : b.w)
        for (int sh = 24; sh >= 0; sh -= 8) bytes.push_back(static_cast<uint8_t>(x >> sh));
    bridge.host_frame_begin(0, false);
    for (const char* reason : {"display", "framebuffer-read"}) {
        bridge.enqueue(0, 0xD0003, 0, 0x100000, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr, 0);
        bridge.pump(0xFFFFFFFFu, reason);
    }
    bridge.host_frame_present(true);
}

TEST(BridgeDiagProcess, FrameLineSumsTrianglesAndListLinesNameThePumpReason) {
    auto run = test::run_child_test("BridgeDiagChild.DISABLED_DrawingListsByReason",
                                    {{"M2_CLT_TRANSACTION_TRACE", "1"}, {"M2_CLT_FRAME_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto xact = lines_with(run.err, "[xact-clt]");
    ASSERT_EQ(xact.size(), 2u) << run.err;
    EXPECT_EQ(xact[0].rfind("[xact-clt] host=0 phase=display ", 0), 0u) << xact[0];
    EXPECT_EQ(xact[1].rfind("[xact-clt] host=0 phase=framebuffer-read ", 0), 0u) << xact[1];
    for (const auto& line : xact) EXPECT_NE(line.find(" tri=3 ok=1 "), std::string::npos) << line;
    EXPECT_EQ(lines_with(run.err, "[clt-frame]"),
              (std::vector<std::string>{
                  "[clt-frame] host=0 first_list=0 last_list=0 lists=2 triangles=6 substantial=0 clear=0 present=1"}))
        << run.err;
}

}  // namespace
}  // namespace tessel
