// The submission pre-scan: which guest ranges a list's copies hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/perf.h"
#include "graphics/clt/te_registers.h"
#include "test_bridge_util.h"
#include "test_clt_util.h"
#include "test_diag_child.h"

namespace tessel::test {
namespace {

constexpr uint32_t kMem = 0x800000;

struct Scan {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kMem, 0);
    std::vector<uint32_t> regs = std::vector<uint32_t>(te::kRegisterWords, 0);
    CltMemorySnapshot snap;
    void run(const ListBuilder& b, uint32_t address = 0x1000) {
        collect_texture_memory(b.w.data(), b.w.size(), mem.data(), kMem, address, regs, snap);
    }
    std::vector<std::pair<uint32_t, size_t>> ranges() const {
        std::vector<std::pair<uint32_t, size_t>> out;
        for (const auto& r : snap.ranges) out.emplace_back(r.guest_address, r.bytes.size());
        return out;
    }
};

ListBuilder& load(ListBuilder& b, uint32_t ldcntl, uint32_t src, uint32_t count, uint32_t width = 0) {
    b.reg1(te::TXTLDCNTL, ldcntl).reg(te::TXTLDSRCADDR, {src, count, width}).reg1(te::TEINSTRCNTL, 1);
    return b;
}

// A list at `at` that fills the whole copied window with harmless register
// writes, so the scan can return to the list that jumped.
void filler_list(std::vector<uint8_t>& mem, uint32_t at, std::vector<uint32_t> head = {}) {
    std::vector<uint32_t> words = std::move(head);
    while (words.size() < 0x8000 / 4) {
        words.push_back(0x10000000u | te::TXTCONST0);
        words.push_back(0);
    }
    words.resize(0x8000 / 4);
    put_words(mem, at, words);
}

TEST(BridgeSnapshot, LoadsDuplicatesEndOfMemoryAndJumps) {
    Scan s;
    for (uint32_t i = 0; i < 0x1000; ++i) s.mem[0x20000 + i] = static_cast<uint8_t>(i);
    // External lists: the first loads a palette of its own.
    ListBuilder first;
    load(first, 0x200, 0x30000, 0x80);
    filler_list(s.mem, 0x40000, first.w);
    for (uint32_t k = 1; k < 5; ++k) filler_list(s.mem, 0x40000 + k * 0x10000);

    ListBuilder b;
    load(b, 0x100, 0x20000, 0x1000);        // MMDMA load: count bytes
    load(b, 0x100, 0x20000, 0x1000);        // the same range again
    load(b, 0x100, kMem - 0x100, 0x1000);   // runs past the end of memory
    b.reg(te::TEINSTRDATA, {0x1008}).reg1(te::TEINSTRCNTL, 2);  // inside this list
    for (uint32_t k = 0; k < 5; ++k) b.reg(te::TEINSTRDATA, {0x40000 + k * 0x10000}).reg1(te::TEINSTRCNTL, 2);
    s.run(b);

    using R = std::pair<uint32_t, size_t>;
    EXPECT_EQ(s.ranges(), (std::vector<R>{{0x20000, 0x1000},
                                          {kMem - 0x100, 0x100},
                                          {0x40000, 0x8000},
                                          {0x30000, 0x80},
                                          {0x50000, 0x8000},
                                          {0x60000, 0x8000},
                                          {0x70000, 0x8000}}));
    // The fifth external list is not followed, and the copy is exact.
    const auto& r0 = s.snap.ranges[0];
    EXPECT_EQ(r0.bytes[0x123], 0x23);
    EXPECT_EQ(r0.content_hash, snapshot_content_hash(r0.bytes.data(), r0.bytes.size()));
}

// A list reached by a branch one word before the end of memory is entered
// (its word copied) and, cut short there, ends the scan; one of two words
// is scanned whole and the scan goes on after the branch.
TEST(BridgeSnapshot, ABranchToTheLastWordsOfMemory) {
    using R = std::pair<uint32_t, size_t>;
    for (const uint32_t bytes : {4u, 8u}) {
        Scan s;
        std::vector<uint32_t> words = {0x10000000u | te::TXTCONST0, 0};  // a register write
        words.resize(bytes / 4);
        put_words(s.mem, kMem - bytes, words);
        ListBuilder b;
        b.reg(te::TEINSTRDATA, {kMem - bytes}).reg1(te::TEINSTRCNTL, 2);
        load(b, 0x100, 0x20000, 0x100);
        s.run(b);
        if (bytes == 4)
            EXPECT_EQ(s.ranges(), (std::vector<R>{{kMem - 4, 4}}));
        else
            EXPECT_EQ(s.ranges(), (std::vector<R>{{kMem - 8, 8}, {0x20000, 0x100}}));
    }
}

// A relative branch counts from its data word in the list that holds it: in
// an external list, from that list's own address.
TEST(BridgeSnapshot, ARelativeBranchInAnExternalListCountsFromThatList) {
    using R = std::pair<uint32_t, size_t>;
    Scan s;
    ListBuilder relative;  // at 0x40000; its branch's data word is at 0x4000C
    relative.reg(te::TEINSTRDATA, {0x60000 - 0x4000C}).reg1(te::TEINSTRCNTL, 4);
    filler_list(s.mem, 0x40000, relative.w);
    filler_list(s.mem, 0x60000);
    ListBuilder b;
    b.reg(te::TEINSTRDATA, {0x40000}).reg1(te::TEINSTRCNTL, 2);
    s.run(b);
    EXPECT_EQ(s.ranges(), (std::vector<R>{{0x40000, 0x8000}, {0x60000, 0x8000}}));
}

// Branches to a word that is not aligned, or to before address 0, are not
// followed; the scan goes on after them.
TEST(BridgeSnapshot, BranchesToNoWordAreNotFollowed) {
    using R = std::pair<uint32_t, size_t>;
    Scan s;
    filler_list(s.mem, 0x40000);
    ListBuilder b;
    b.reg(te::TEINSTRDATA, {0x40002}).reg1(te::TEINSTRCNTL, 2);
    b.reg(te::TEINSTRDATA, {0x80000000u}).reg1(te::TEINSTRCNTL, 4);  // relative, far below 0
    load(b, 0x100, 0x20000, 0x100);
    s.run(b);
    EXPECT_EQ(s.ranges(), (std::vector<R>{{0x20000, 0x100}}));
}

// The rows of a destination-blender source a draw reads: under its vertices
// moved by the source offset, two rows more each way, the rows a position
// past a row's end carries into, and the edge row for a draw off the image.
TEST(BridgeSnapshot, SourceRowsUnderADraw) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float x0, x1, y0, y1;
        int32_t xo, yo;
        uint32_t first, end;
    } cases[] = {
        {"inside", 4, 11, 10, 20, 0, 0, 8, 23},
        {"fractions", 4.5f, 10.5f, 10.5f, 19.99f, 0, 0, 8, 22},
        {"offset", 4, 11, 10, 20, 0, -5, 3, 18},
        {"top edge", 4, 11, 0, 3, 0, 0, 0, 6},
        {"carry past the row's end", 4, 14, 10, 20, 0, 0, 8, 24},
        {"carry before the row's start", 1, 11, 10, 20, 0, 0, 7, 23},
        {"carry by the offset", 4, 11, 10, 20, 8, 0, 8, 24},
        {"above the image", 4, 11, -90, -50, 0, 0, 0, 1},
        {"below the image", 4, 11, 500, 600, 0, 0, 99, 100},
        {"bottom edge", 4, 11, 90, 99, 0, 0, 88, 100},
        {"NaN", 4, 11, nan, 20, 0, 0, 0, 100},
        {"infinite", 4, 11, -inf, inf, 0, 0, 0, 100},
    };
    for (const Case& c : cases) {
        const DbSourceRows r = db_source_rows(c.x0, c.x1, c.y0, c.y1, c.xo, c.yo, 16, 100);
        EXPECT_EQ(r.first, c.first) << c.what;
        EXPECT_EQ(r.end, c.end) << c.what;
    }
}

// The pre-scan copies of an armed source only the rows its draws read: one
// range while the base stays (the union of the draws' rows), one per base,
// none for a draw while the source is not armed; rows of 32-bit pixels are
// twice as long; an instruction that goes on from the one before reads under
// that one's vertices too, and one that starts a scan anywhere; a source set
// in one list is read by the next one's draws.
TEST(BridgeSnapshot, SourceImageCopiesTheRowsItsDrawsRead) {
    constexpr uint32_t kBase = 0x90000, kOther = 0xA0000, kRow16 = 16 * 2, kRow32 = 2 * kRow16;
    const std::vector<std::vector<float>> band = {{4, 10}, {11, 10}, {4, 20}};    // rows 8 to 22
    const std::vector<std::vector<float>> lower = {{4, 30}, {11, 30}, {11, 40}};  // rows 28 to 42
    using R = std::pair<uint32_t, size_t>;
    Scan s;
    ListBuilder b;
    b.reg(te::DBSRCCNTL, {0, kBase, 16});
    b.vtx(te::kVtxNew, band);  // not armed: nothing
    b.reg1(te::DBUSERCONTROL, 0x20);
    b.vtx(te::kVtxNew, band).vtx(te::kVtxNew, lower);
    b.reg1(te::DBSRCBASEADDR, kOther);
    b.vtx(te::kVtxNew, band);
    b.reg1(te::DBSRCCNTL, 1);  // 32-bit pixels: a new row length
    b.vtx(te::kVtxNew, band);
    b.vtx(0, {{11, 40}});  // goes on from the band's last two vertices
    s.run(b);
    EXPECT_EQ(s.ranges(), (std::vector<R>{{kBase + 8 * kRow16, 35 * kRow16},
                                          {kOther + 8 * kRow16, 15 * kRow16},
                                          {kOther + 8 * kRow32, 35 * kRow32}}));
    for (const CltMemoryRange& r : s.snap.ranges) EXPECT_EQ(r.content_hash, 0u);

    const std::vector<std::vector<float>> shaded = {{4, 50, 1, 1, 1, 1}, {11, 50, 1, 1, 1, 1}, {4, 51, 1, 1, 1, 1}};
    Scan next;
    next.regs = s.regs;
    next.run(ListBuilder().vtx(te::kVtxShaded | te::kVtxNew, shaded));
    EXPECT_EQ(next.ranges(), (std::vector<R>{{kOther + 48 * kRow32, 6 * kRow32}}));
    Scan going_on;
    going_on.regs = s.regs;
    going_on.run(ListBuilder().vtx(te::kVtxShaded, shaded));
    EXPECT_EQ(going_on.ranges(), (std::vector<R>{{kOther, 432 * kRow32}}));
    // Going on above the band at another base, it reads under the band's
    // lowest vertices too.
    Scan above;
    ListBuilder a;
    a.reg(te::DBSRCCNTL, {0, kBase, 16}).reg1(te::DBUSERCONTROL, 0x20);
    a.vtx(te::kVtxNew, band).reg1(te::DBSRCBASEADDR, kOther).vtx(0, {{11, 5}});
    above.run(a);
    EXPECT_EQ(above.ranges(), (std::vector<R>{{kBase + 8 * kRow16, 15 * kRow16}, {kOther + 3 * kRow16, 20 * kRow16}}));
    // A later draw at the same base above the earlier one widens the rows upwards.
    Scan up;
    ListBuilder u;
    u.reg(te::DBSRCCNTL, {0, kBase, 16}).reg1(te::DBUSERCONTROL, 0x20);
    u.vtx(te::kVtxNew, lower).vtx(te::kVtxNew, band);
    up.run(u);
    EXPECT_EQ(up.ranges(), (std::vector<R>{{kBase + 8 * kRow16, 35 * kRow16}}));
}

// The source offset's two signed 12-bit halves (x high, y low) move the
// rows a draw reads: the band's rows 10 to 20 read from 5 to 15 with y -5
// (carried one row further by x +8), and from 15 to 25 with y +5 (from one
// row earlier with x -8); bits above each half are not part of it.
TEST(BridgeSnapshot, SourceOffsetMovesTheRowsRead) {
    constexpr uint32_t kBase = 0x90000, kRow = 16 * 2;
    using R = std::pair<uint32_t, size_t>;
    struct Case {
        uint32_t offset;
        R range;
    } cases[] = {
        {(8u << 16) | 0xFFBu, {kBase + 3 * kRow, 16 * kRow}},
        {(0xFF8u << 16) | 5u, {kBase + 12 * kRow, 16 * kRow}},
        {0xFFF8F005u, {kBase + 12 * kRow, 16 * kRow}},  // the same with bits 12-15 and 28-31 set
    };
    for (const Case& c : cases) {
        Scan s;
        ListBuilder b;
        b.reg(te::DBSRCCNTL, {0, kBase, 16}).reg1(te::DBSRCOFFSET, c.offset).reg1(te::DBUSERCONTROL, 0x20);
        b.vtx(te::kVtxNew, {{4, 10}, {11, 10}, {4, 20}});
        s.run(b);
        EXPECT_EQ(s.ranges(), std::vector<R>{c.range}) << std::hex << c.offset;
    }
}

// A draw's rows and row carries come from all of its vertices, wherever the
// extreme one stands; a NaN anywhere reads the whole source image.
TEST(BridgeSnapshot, SourceRowsCoverEveryVertex) {
    constexpr uint32_t kBase = 0x90000, kRow = 16 * 2;
    using R = std::pair<uint32_t, size_t>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::vector<float>> v;
        R range;
    } cases[] = {
        {"leftmost later", {{11, 10}, {1, 10}, {4, 20}}, {kBase + 7 * kRow, 16 * kRow}},
        {"rightmost later", {{4, 10}, {14, 10}, {4, 20}}, {kBase + 8 * kRow, 16 * kRow}},
        {"top later", {{4, 20}, {11, 20}, {4, 10}}, {kBase + 8 * kRow, 15 * kRow}},
        {"bottom later", {{4, 10}, {11, 10}, {4, 20}}, {kBase + 8 * kRow, 15 * kRow}},
        {"NaN x later", {{4, 10}, {nan, 10}, {4, 20}}, {kBase, 432 * kRow}},
        {"NaN y later", {{4, 10}, {11, nan}, {4, 20}}, {kBase, 432 * kRow}},
    };
    for (const Case& c : cases) {
        Scan s;
        ListBuilder b;
        b.reg(te::DBSRCCNTL, {0, kBase, 16}).reg1(te::DBUSERCONTROL, 0x20);
        b.vtx(te::kVtxNew, c.v);
        s.run(b);
        EXPECT_EQ(s.ranges(), std::vector<R>{c.range}) << c.what;
    }
}

// A source at guest address 0, with no stride or without its user control
// bit is not armed: its draws copy nothing, where a source at the next pixel
// or of a one-pixel stride copies the rows they read. Rows
// that start past the top of the address space copy nothing either, rather
// than rows wrapped round to its bottom.
TEST(BridgeSnapshot, SourceAtAddressZeroCopiesNothing) {
    using R = std::pair<uint32_t, size_t>;
    struct Case {
        uint32_t base, stride;
        std::vector<R> ranges;
        uint32_t user = 0x20;
    } cases[] = {{0, 16, {}},
                 {0x90000, 0, {}},
                 {2, 16, {{2 + 8 * 32, 15 * 32}}},
                 {0xFFFFFFF0u, 16, {}},
                 {0x90000, 16, {}, 0xFFFFFFDFu},  // every user control bit but the source's
                 {0x90000, 1, {{0x90000 + 10 * 2, 26 * 2}}}};  // positions past x 0 carry into later rows
    for (const Case& c : cases) {
        Scan s;
        ListBuilder b;
        b.reg(te::DBSRCCNTL, {0, c.base, c.stride}).reg1(te::DBUSERCONTROL, c.user);
        b.vtx(te::kVtxNew, {{4, 10}, {11, 10}, {4, 20}});
        s.run(b);
        EXPECT_EQ(s.ranges(), c.ranges) << c.base << " stride " << c.stride;
    }
}

// A list the scan does not follow (the fifth external one) may draw with an
// armed source: the whole image is copied, as one not armed copies nothing.
TEST(BridgeSnapshot, AJumpPastTheScansLimitsCopiesTheWholeArmedSource) {
    constexpr uint32_t kBase = 0x90000, kRow = 16 * 2;
    for (const bool armed : {false, true}) {
        Scan s;
        for (uint32_t k = 0; k < 5; ++k) filler_list(s.mem, 0x40000 + k * 0x10000);
        ListBuilder b;
        b.reg(te::DBSRCCNTL, {0, kBase, 16}).reg1(te::DBUSERCONTROL, armed ? 0x20u : 0u);
        for (uint32_t k = 0; k < 5; ++k) b.reg(te::TEINSTRDATA, {0x40000 + k * 0x10000}).reg1(te::TEINSTRCNTL, 2);
        s.run(b);
        const auto ranges = s.ranges();
        ASSERT_EQ(ranges.size(), armed ? 5u : 4u);
        if (armed) {
            EXPECT_EQ(ranges.back(), (std::pair<uint32_t, size_t>{kBase, 432 * kRow}));
        }
    }
}

TEST(BridgeSnapshot, LoadLengths) {
    struct Case {
        uint32_t ldcntl, count, width;
        size_t expect;
    } cases[] = {
        {0x200, 0x40, 0, 0x40},                      // PIP load
        {0x300, 0x40, 0, 0},                         // form 3: nothing
        {0x400, 0x10, 0, (0x10 + 0x800) * 2},        // compressed texels
        {0x400, 0x3FFFFF, 0, 0x400000},              // compressed, capped
        {0x003, 10, (5u << 16) | 16, (9 * 16 + 5 + 3 + 7) / 8},  // uncompressed rows
        {0x007, 10, (5u << 16) | 16, 20},            // the first bit's offset reaches a 20th byte
        {0x00B, 10, (5u << 16) | 16, 19},            // the offset is the low three bits alone
        {0x000, 4, 0, 4 * 0x360},                    // width 0: whole rows of 0x360
    };
    for (const auto& c : cases) {
        Scan s;
        ListBuilder b;
        load(b, c.ldcntl, 0x10000, c.count, c.width);
        s.run(b);
        const size_t got = s.snap.ranges.empty() ? 0 : s.snap.ranges[0].bytes.size();
        EXPECT_EQ(got, c.expect) << std::hex << c.ldcntl << " " << c.count;
    }
}

// Loads of the watched texture's source and of its count: only the load with
// both is the watched one.
TEST(BridgeSnapshotChild, DISABLED_WatchedTextureLoads) {
    Scan s;
    ListBuilder b;
    load(b, 0x100, 0x6EB468, 0x398C);
    load(b, 0x100, 0x6EB468, 0x398D);
    load(b, 0x100, 0x6EB470, 0x398C);
    s.run(b);
}

// The pre-scan names the watched load with the texture trace on, and no
// other load; with the trace off it names none.
TEST(BridgeSnapshotProcess, SubmitLineOnlyForTheWatchedLoad) {
    auto run = run_child_test("BridgeSnapshotChild.DISABLED_WatchedTextureLoads", {{"M2_CONFIG_TEXTURE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[config-texture]");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("[config-texture] stage=submit source=0x6eb468 source_span=0x398c ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" count=0x398c "), std::string::npos) << lines[0];
    run = run_child_test("BridgeSnapshotChild.DISABLED_WatchedTextureLoads", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[config-texture]").empty()) << run.err;
}

TEST(BridgeSnapshot, ScanStopsAtAnInvalidHeaderButTheListIsStillQueued) {
    Scan s;
    ListBuilder b;
    b.word(0x10000800u | te::TXTCONST0).word(0);  // mode 0x0800: not a valid write
    load(b, 0x100, 0x20000, 0x10);
    s.run(b);
    EXPECT_TRUE(s.snap.ranges.empty());

    RecordingBackend be;
    GuestCltBridge bridge(&be);
    put_words(s.mem, 0x1000, b.w);
    m2_guest_graphics_submit_c(1, kTeExecuteList, 0, 0x1000, static_cast<uint32_t>(4 * b.w.size()),
                               s.mem.data() + 0x1000, s.mem.data(), kMem);
    EXPECT_EQ(bridge.stats().submitted, 1u);
    EXPECT_EQ(bridge.queued_for_testing(), 1u);
}

// A vertex instruction whose vertices run past the list's last word ends
// the scan: its draw reads no source rows, even with words after the list.
TEST(BridgeSnapshot, AVertexInstructionCutShortByTheListsEndReadsNoRows) {
    Scan s;
    ListBuilder b;
    b.reg(te::DBSRCCNTL, {0, 0x90000, 16}).reg1(te::DBUSERCONTROL, 0x20);
    b.vtx(te::kVtxNew, {{4, 10}, {11, 10}, {4, 20}});
    collect_texture_memory(b.w.data(), b.w.size() - 1, s.mem.data(), kMem, 0x1000, s.regs, s.snap);
    EXPECT_TRUE(s.snap.ranges.empty());
    s.run(b);  // whole, it reads rows 8 to 22
    EXPECT_EQ(s.ranges(), (std::vector<std::pair<uint32_t, size_t>>{{0x90000 + 8 * 32, 15 * 32}}));
}

TEST(BridgeSnapshot, RegisterShadowCarriesOverBetweenListsOfOneThread) {
    Scan s;
    ListBuilder setup;
    setup.reg1(te::TXTLDCNTL, 0x100).reg(te::TXTLDSRCADDR, {0x20000, 0x20});
    s.run(setup);
    EXPECT_TRUE(s.snap.ranges.empty());
    ListBuilder go;
    go.reg1(te::TEINSTRCNTL, 1);
    s.run(go);
    ASSERT_EQ(s.snap.ranges.size(), 1u);
    EXPECT_EQ(s.snap.ranges[0].bytes.size(), 0x20u);
}

// The shadow follows the three write forms: a plain write replaces the
// register, the set form ORs its bits in, the clear form takes them out; a
// load is sized by the control value the forms leave.
TEST(BridgeSnapshot, RegisterWriteFormsOnTheShadow) {
    constexpr uint32_t kSet = 0x1000, kClear = 0x1800;
    const struct {
        uint32_t first_mode, first, second_mode, second, expect;
    } cases[] = {
        {kSet, 1, kSet, 2, 3},            // bits gathered
        {0, 0x300, kSet, 0x100, 0x300},   // already set: unchanged
        {0, 0x300, kClear, 0x100, 0x200},
        {kSet, 3, kClear, 6, 1},
        {0, 0x300, 0, 0x100, 0x100},      // replaced
    };
    for (const auto& c : cases) {
        Scan s;
        ListBuilder b;
        b.reg(te::TXTLDCNTL, {c.first}, c.first_mode).reg(te::TXTLDCNTL, {c.second}, c.second_mode);
        s.run(b);
        EXPECT_EQ(s.regs[te::TXTLDCNTL >> 2], c.expect) << std::hex << c.first << " " << c.second_mode;
    }
    using R = std::vector<std::pair<uint32_t, size_t>>;
    // Form 2 (PIP load, count bytes) with form 1 set on top is form 3: no copy.
    Scan set;
    ListBuilder b;
    b.reg1(te::TXTLDCNTL, 0x200).reg(te::TXTLDCNTL, {0x100}, kSet).reg(te::TXTLDSRCADDR, {0x20000, 0x40});
    b.reg1(te::TEINSTRCNTL, 1);
    set.run(b);
    EXPECT_EQ(set.ranges(), R{});
    // Form 3 with form 2's bit cleared is form 1: count bytes.
    Scan clear;
    ListBuilder c;
    c.reg1(te::TXTLDCNTL, 0x300).reg(te::TXTLDCNTL, {0x200}, kClear).reg(te::TXTLDSRCADDR, {0x20000, 0x40});
    c.reg1(te::TEINSTRCNTL, 1);
    clear.run(c);
    EXPECT_EQ(clear.ranges(), (R{{0x20000, 0x40}}));
}

TEST(BridgeSnapshot, SnapshotRangeRules) {
    std::vector<uint8_t> mem(0x1000, 0xAB);
    CltMemorySnapshot snap;
    // With accounting on, each range skipped as already held counts once.
    setenv("M2_PERF", "1", 1);
    perf::init("");
    snapshot_range(snap, mem.data(), 0x1000, 0x100, 0x200);
    snapshot_range(snap, mem.data(), 0x1000, 0x180, 0x80);   // inside: skipped
    snapshot_range(snap, mem.data(), 0x1000, 0x200, 0x200);  // overlaps: kept
    snapshot_range(snap, mem.data(), 0x1000, 0x1000, 4);     // past the end
    snapshot_range(snap, mem.data(), 0x1000, 0x10, 0);       // empty
    snapshot_range(snap, nullptr, 0x1000, 0x10, 4);          // no memory
    const uint64_t deduplicated = perf::counter_value(perf::Counter::snapshot_ranges_deduplicated);
    unsetenv("M2_PERF");
    perf::init("");
    EXPECT_EQ(deduplicated, 1u);
    ASSERT_EQ(snap.ranges.size(), 2u);
    EXPECT_EQ(snap.ranges[1].guest_address, 0x200u);
}

// Copies kept from executed lists: a kept copy whose bytes still match is
// reused, one whose bytes changed is refreshed, another address's storage
// is lent; every range holds the guest's bytes of now and their hash.
TEST(BridgeSnapshot, PoolReusesKeptCopiesOnlyWhileTheyMatch) {
    std::vector<uint8_t> mem(0x4000);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i * 7);
    CltSnapshotPool pool;
    CltMemorySnapshot first;
    snapshot_range(first, mem.data(), 0x4000, 0x100, 0x200, &pool);  // pool empty: copied
    snapshot_range(first, mem.data(), 0x4000, 0x1000, 0x800, &pool);
    const uint8_t* kept = first.ranges[0].bytes.data();
    pool.give(std::move(first));
    EXPECT_TRUE(first.ranges.empty());

    mem[0x1234] ^= 0xFF;  // the second range changes
    CltMemorySnapshot next;
    // With accounting on, only the bytes copied count (the reused copy none).
    setenv("M2_PERF", "1", 1);
    perf::init("");
    snapshot_range(next, mem.data(), 0x4000, 0x100, 0x200, &pool);   // unchanged: the same copy
    snapshot_range(next, mem.data(), 0x4000, 0x1000, 0x800, &pool);  // changed: refreshed
    snapshot_range(next, mem.data(), 0x4000, 0x3000, 0x100, &pool);  // nothing kept fits: new
    EXPECT_EQ(perf::counter_value(perf::Counter::texture_snapshot_bytes), 0x900u);
    EXPECT_EQ(perf::counter_value(perf::Counter::texture_snapshot_ranges), 2u);
    EXPECT_EQ(perf::phase_bytes(perf::Phase::texture_snapshot_copy), 0x900u);
    unsetenv("M2_PERF");
    perf::init("");
    ASSERT_EQ(next.ranges.size(), 3u);
    EXPECT_EQ(next.ranges[0].bytes.data(), kept);
    for (const CltMemoryRange& r : next.ranges) {
        ASSERT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), mem.begin() + r.guest_address)) << r.guest_address;
        EXPECT_EQ(r.content_hash, snapshot_content_hash(r.bytes.data(), r.bytes.size())) << r.guest_address;
    }

    // Storage of another address is lent and filled with this range's bytes.
    pool.give(std::move(next));
    CltMemorySnapshot other;
    snapshot_range(other, mem.data(), 0x4000, 0x2000, 0x600, &pool);
    ASSERT_EQ(other.ranges.size(), 1u);
    EXPECT_GE(other.ranges[0].bytes.capacity(), 0x800u);
    EXPECT_TRUE(std::equal(other.ranges[0].bytes.begin(), other.ranges[0].bytes.end(), mem.begin() + 0x2000));
    EXPECT_EQ(other.ranges[0].content_hash, snapshot_content_hash(mem.data() + 0x2000, 0x600));
}

// A kept copy at the asked address lends nothing for a longer range than its
// storage holds, and is still there for its own length.
TEST(BridgeSnapshot, PoolLendsNoCopyTooSmallForTheLength) {
    CltSnapshotPool pool;
    CltMemorySnapshot snap;
    snap.ranges.emplace_back();
    snap.ranges.back().guest_address = 0x100;
    snap.ranges.back().bytes.resize(0x200);
    snap.ranges.back().bytes.shrink_to_fit();
    pool.give(std::move(snap));
    CltMemoryRange out;
    EXPECT_FALSE(pool.take(0x100, 0x800, out));
    ASSERT_TRUE(pool.take(0x100, 0x200, out));
    EXPECT_EQ(out.guest_address, 0x100u);
    EXPECT_EQ(out.bytes.size(), 0x200u);
}

// A kept copy of the asked address and length is lent before storage of
// other addresses, of the same size or smaller, wherever it was given.
TEST(BridgeSnapshot, PoolLendsTheAskedAddresssOwnCopyFirst) {
    CltSnapshotPool pool;
    CltMemorySnapshot snap;
    for (const auto& [address, bytes] : std::vector<std::pair<uint32_t, size_t>>{
             {0x1000, 0x200}, {0x2000, 0x200}, {0x3000, 0x100}, {0x4000, 0x200}, {0x5000, 0x400}}) {
        snap.ranges.emplace_back();
        snap.ranges.back().guest_address = address;
        snap.ranges.back().bytes.assign(bytes, static_cast<uint8_t>(address >> 12));
        snap.ranges.back().bytes.shrink_to_fit();
    }
    pool.give(std::move(snap));
    CltMemoryRange out;
    for (const auto& [address, length] : std::vector<std::pair<uint32_t, size_t>>{
             {0x4000, 0x200}, {0x2000, 0x200}, {0x5000, 0x400}, {0x3000, 0x100}, {0x1000, 0x200}}) {
        ASSERT_TRUE(pool.take(address, length, out)) << std::hex << address;
        EXPECT_EQ(out.guest_address, address);
        EXPECT_EQ(out.bytes, std::vector<uint8_t>(length, static_cast<uint8_t>(address >> 12))) << std::hex << address;
    }
    EXPECT_FALSE(pool.take(0x1000, 0x200, out));
}

// For another address the pool lends the smallest storage that holds the
// length, wherever it was given.
TEST(BridgeSnapshot, PoolLendsTheSmallestStorageThatHolds) {
    CltSnapshotPool pool;
    CltMemorySnapshot snap;
    for (const auto& [address, bytes] : std::vector<std::pair<uint32_t, size_t>>{
             {0x1000, 0x1000}, {0x2000, 0x800}, {0x3000, 0x400}, {0x4000, 0xC00}}) {
        snap.ranges.emplace_back();
        snap.ranges.back().guest_address = address;
        snap.ranges.back().bytes.resize(bytes);
        snap.ranges.back().bytes.shrink_to_fit();
    }
    pool.give(std::move(snap));
    std::vector<uint32_t> lent;
    CltMemoryRange out;
    while (pool.take(0x9000, 0x600, out)) lent.push_back(out.guest_address);
    EXPECT_EQ(lent, (std::vector<uint32_t>{0x2000, 0x4000, 0x1000}));
    EXPECT_TRUE(pool.take(0x9000, 0x400, out));  // the one too small for the others
    EXPECT_EQ(out.guest_address, 0x3000u);
}

// The pool's bound counts only the storage it holds: a copy of 40 MB taken
// out and given back, round after round, is kept each time; a second one
// beside it would pass the bound and is freed.
TEST(BridgeSnapshot, PoolBoundCountsOnlyTheStorageItHolds) {
    constexpr uint64_t kBig = 40u << 20;
    CltSnapshotPool pool;
    CltMemoryRange range;
    range.guest_address = 0x100;
    range.bytes.resize(kBig);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CltMemorySnapshot snap;
        snap.ranges.push_back(std::move(range));
        pool.give(std::move(snap));
        ASSERT_TRUE(pool.take(0x100, kBig, range));
        EXPECT_EQ(range.bytes.size(), kBig);
        // Nothing of the taken copy stays behind, not even an empty one.
        CltMemoryRange none;
        EXPECT_FALSE(pool.take(0x100, 0, none));
    }
    CltMemorySnapshot two;
    two.ranges.push_back(std::move(range));
    two.ranges.emplace_back();
    two.ranges.back().guest_address = 0x200;
    two.ranges.back().bytes.resize(kBig);
    pool.give(std::move(two));
    CltMemoryRange out;
    EXPECT_TRUE(pool.take(0x100, kBig, out));
    EXPECT_FALSE(pool.take(0x200, kBig, out));
    // Copies that fill the bound exactly (64 MB) are all kept.
    CltSnapshotPool exact;
    CltMemorySnapshot fill;
    for (uint32_t address : {0x100u, 0x200u}) {
        fill.ranges.emplace_back();
        fill.ranges.back().guest_address = address;
        fill.ranges.back().bytes.resize(32u << 20);
        fill.ranges.back().bytes.shrink_to_fit();
    }
    exact.give(std::move(fill));
    EXPECT_TRUE(exact.take(0x100, 32u << 20, out));
    EXPECT_TRUE(exact.take(0x200, 32u << 20, out));
}

}  // namespace
}  // namespace tessel::test
