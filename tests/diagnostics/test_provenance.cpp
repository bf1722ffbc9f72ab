// Guest-memory provenance: the range settings, stores, host writes, copies,
// full tables, out-of-bounds reports, classification, the report document
// and its lock discipline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/guest_provenance.h"
#include "diagnostics/trace.h"
#include "diagnostics/trace_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_registry.h"
#include "runtime/recomp_entry.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace {

const char* const kSwitches[] = {"M2_PROVENANCE",        "M2_PROVENANCE_OUT",    "M2_PROVENANCE_WRITES",
                                 "M2_PROVENANCE_READS",  "M2_PROVENANCE_COPIES", "M2_PROVENANCE_ALLOCS"};

std::unique_ptr<M2ProvenanceState> state() {
    auto s = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*s);
    return s;
}

// The copy-source fields of an entry: all zero for a word not last written
// by a copy.
struct CopySource {
    uint32_t src_ea, copy_pc, src_writer_pc, src_caller_lr, src_frame_seq;
};
void expect_copied_from(const M2ProvenanceEntry& e, const CopySource& want) {
    EXPECT_EQ(e.src_ea, want.src_ea);
    EXPECT_EQ(e.copy_pc, want.copy_pc);
    EXPECT_EQ(e.src_writer_pc, want.src_writer_pc);
    EXPECT_EQ(e.src_caller_lr, want.src_caller_lr);
    EXPECT_EQ(e.src_frame_seq, want.src_frame_seq);
}

class ProvTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : kSwitches) unsetenv(n);
    }
    void TearDown() override {
        for (const char* n : kSwitches) unsetenv(n);
        m2_provenance_init();  // disarmed, empty
        tessel::trace::trace_shutdown();
    }
    // Arms the tracker with M2_PROVENANCE = value (allocations off unless asked).
    void arm(const char* value, bool allocs = false) {
        setenv("M2_PROVENANCE", value, 1);
        setenv("M2_PROVENANCE_ALLOCS", allocs ? "1" : "0", 1);
        setenv("M2_PROVENANCE_OUT", (dir_.path() / "p.json").c_str(), 1);
        m2_provenance_init();
    }
    // A trace of provenance records only, into dir_/t.ndjson.
    std::string trace_provenance() {
        tessel::trace::TraceConfig c;
        c.output_path = (dir_.path() / "t.ndjson").string();
        c.kinds = {tessel::trace::EventKind::provenance, tessel::trace::EventKind::tracepoint};
        EXPECT_TRUE(tessel::trace::trace_init(c));
        return c.output_path;
    }
    tessel::testbed::TempDir dir_;
};

}  // namespace

TEST_F(ProvTest, RangeSettings) {
    struct Case {
        const char* value;
        bool armed;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    };
    std::string many;
    std::vector<std::pair<uint32_t, uint32_t>> first32;
    for (uint32_t i = 0; i < 33; ++i) {
        many += std::to_string(0x1000 * (i + 1)) + ",";
        if (i < 32) first32.push_back({0x1000 * (i + 1), 0x1000 * (i + 1) + 3});
    }
    const Case cases[] = {
        {"0x1000", true, {{0x1000, 0x1003}}},
        {"0x1000-0x0fff", true, {{0x1000, 0x1000}}},
        {"0x100:0x1ff; 0x400", true, {{0x100, 0x1ff}, {0x400, 0x403}}},
        {many.c_str(), true, first32},
        {"yes", true, {}},
        {"all", true, {}},
        {"0", false, {}},
        {"0x0", true, {{0, 3}}},
        {"0x0-", true, {{0, 0}}},  // no end: the range is its first byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        arm(c.value);
        EXPECT_EQ(m2_provenance_active != 0, c.armed);
        const auto s = state();
        ASSERT_EQ(s->range_count, c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(s->ranges[i].start, c.ranges[i].first);
            EXPECT_EQ(s->ranges[i].end, c.ranges[i].second);
            EXPECT_EQ(std::string(s->ranges[i].label), "range_" + std::to_string(i));
        }
    }
}

TEST_F(ProvTest, StoresAndTheRangeFilter) {
    arm("1");
    m2_provenance_record_write(0x1001, 0xAB, 1, 0x10, 0x20, 1);
    M2ProvenanceEntry e{};
    ASSERT_TRUE(m2_provenance_find_entry(0x1000, &e));
    EXPECT_EQ(e.value, 0xABu);
    EXPECT_EQ(e.width, 1u);
    EXPECT_EQ(e.write_count, 1u);
    m2_provenance_record_write(0x1000, 0x11223344u, 4, 0x14, 0x24, 2);
    ASSERT_TRUE(m2_provenance_find_entry(0x1003, &e));
    EXPECT_EQ(e.write_count, 2u);
    EXPECT_EQ(e.value, 0x11223344u);
    EXPECT_EQ(e.writer_pc, 0x14u);
    EXPECT_EQ(e.frame_seq, 2u);

    arm("0x1002-0x1002");
    m2_provenance_record_write(0x1000, 1, 4, 0, 0, 0);
    m2_provenance_record_write(0x1004, 1, 4, 0, 0, 0);
    EXPECT_TRUE(m2_provenance_find_entry(0x1000, nullptr));
    EXPECT_FALSE(m2_provenance_find_entry(0x1004, nullptr));
    EXPECT_TRUE(m2_provenance_is_watched(0x1000, 4));
    EXPECT_FALSE(m2_provenance_is_watched(0x1003, 1));
}

// A frame_complete record reads its snapshot fields as they lie: with guest
// reads recorded, writing the record adds nothing to the history, and the
// guest's own read of the same word still is recorded.
TEST_F(ProvTest, FrameSnapshotLeavesTheReadHistoryAlone) {
    setenv("M2_PROVENANCE_READS", "1", 1);
    arm("1");
    ASSERT_TRUE(m2_provenance_reads_active);
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    tessel::trace::TraceConfig c;
    c.output_path = (dir_.path() / "f.ndjson").string();
    c.kinds = {tessel::trace::EventKind::frame_complete};
    ASSERT_TRUE(tessel::trace::trace_init(c));
    const uint64_t before = state()->history_count;
    m2_trace_frame_complete_c(1, 0x100100, 0);
    EXPECT_EQ(state()->history_count, before);
    (void)rd32(ctx, 0x1877D8);
    EXPECT_EQ(state()->history_count, before + 1) << "guest reads are still recorded";
    EXPECT_NE(tessel::testbed::slurp(dir_.path() / "f.ndjson").find("\"primary_state\""), std::string::npos);
}

// The history takes each read of some bytes; a reset empties it, forgets
// the words written and the watched ranges, and the history then fills from
// its start again.
TEST_F(ProvTest, TheHistoryTakesReadsOfSomeBytesAndRestartsOnAReset) {
    setenv("M2_PROVENANCE_READS", "1", 1);
    arm("0x3000-0x5fff");
    m2_provenance_record_read(0x3000, 7, 0, 0x10, 0x14, 1);
    EXPECT_EQ(state()->history_count, 0u) << "a read of no bytes";
    m2_provenance_record_read(0x3000, 7, 4, 0x10, 0x14, 1);
    m2_provenance_record_write(0x4000, 8, 4, 0x20, 0x24, 2);
    auto s = state();
    ASSERT_EQ(s->history_count, 2u);
    EXPECT_EQ(s->history[0].ea, 0x3000u);
    EXPECT_EQ(s->history[0].op, M2_PROV_OP_READ);
    EXPECT_EQ(s->history[1].ea, 0x4000u);
    ASSERT_TRUE(m2_provenance_find_entry(0x4000, nullptr));
    EXPECT_FALSE(m2_provenance_is_watched(0x8000, 4));
    m2_provenance_reset();
    EXPECT_EQ(state()->history_count, 0u);
    EXPECT_EQ(state()->entry_count, 0u);
    EXPECT_FALSE(m2_provenance_find_entry(0x4000, nullptr));
    EXPECT_EQ(state()->range_count, 0u);
    EXPECT_TRUE(m2_provenance_is_watched(0x8000, 4)) << "no ranges: every address is watched";
    m2_provenance_record_write(0x5000, 9, 4, 0x30, 0x34, 3);
    s = state();
    ASSERT_EQ(s->history_count, 1u);
    EXPECT_EQ(s->history[0].ea, 0x5000u);
    EXPECT_EQ(s->history_head, 1u);
}

// With reads recorded, a guest read inside the ranges is traced with its
// value, width and pc; a read outside the ranges, and any read while reads
// are off, leaves no record.
TEST_F(ProvTest, ReadsInsideTheRangesAreTraced) {
    setenv("M2_PROVENANCE_READS", "1", 1);
    arm("0x3000-0x3007");
    const std::string path = trace_provenance();
    m2_provenance_record_read(0x3004, 0x5566, 2, 0x48, 0x4c, 3);
    m2_provenance_record_read(0x3008, 0x77, 4, 0x48, 0x4c, 3);  // just past the range
    unsetenv("M2_PROVENANCE_READS");
    arm("0x3000-0x3007");
    m2_provenance_record_read(0x3000, 0x99, 4, 0x48, 0x4c, 3);
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    const size_t at = t.find("\"operation\":\"read\",\"ea\":12292,\"size\":2,\"width\":2,\"value\":21862,");
    ASSERT_NE(at, std::string::npos) << t;
    const size_t line_start = t.rfind('\n', at) + 1;
    const std::string line = t.substr(line_start, t.find('\n', at) - line_start);
    EXPECT_NE(line.find("\"guest_pc\":72,"), std::string::npos) << line;
    EXPECT_EQ(t.find("\"ea\":12296"), std::string::npos) << t;
    EXPECT_EQ(t.find("\"ea\":12288"), std::string::npos) << t;
}

TEST_F(ProvTest, HostWritesAndCopies) {
    tessel::testbed::TestGuest g;
    arm("1");
    for (uint32_t i = 0; i < 12; ++i) g.poke8(0x2000 + i, static_cast<uint8_t>(i + 1));
    m2_provenance_record_host_write(g.mem(), 0x2002, 10, 0x40, 0x44, 5);
    const auto s = state();
    ASSERT_EQ(s->entry_count, 3u);
    const uint32_t words[3] = {0x2000, 0x2004, 0x2008};
    const uint32_t touched[3] = {2, 4, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->entries[i].ea, words[i]);
        EXPECT_EQ(s->entries[i].size, touched[i]);
        EXPECT_EQ(s->entries[i].value, g.peek32(words[i]));
        EXPECT_EQ(s->entries[i].writer_pc, 0x40u);
        EXPECT_EQ(s->entries[i].caller_lr, 0x44u);
        EXPECT_EQ(s->entries[i].frame_seq, 5u);
    }
    ASSERT_EQ(s->history_count, 1u);
    EXPECT_EQ(s->history[0].ea, 0x2002u);
    EXPECT_EQ(s->history[0].width, 10u);
    EXPECT_EQ(s->history[0].op, M2_PROV_OP_WRITE);

    m2_provenance_record_write(0x3004, 0x55, 4, 0x1234, 0x99, 6);
    m2_provenance_record_copy_from_guest(g.mem(), 0x5000, 0x3000, 8, 0x777, 0x88, 7);
    M2ProvenanceEntry e{};
    ASSERT_TRUE(m2_provenance_find_entry(0x5004, &e));
    expect_copied_from(e, {0x3004, 0x777, 0x1234, 0x99, 6});
    EXPECT_EQ(e.writer_pc, 0x777u);
    EXPECT_EQ(e.caller_lr, 0x88u);
    EXPECT_EQ(e.frame_seq, 7u) << "the copy's own frame, not its source's";
    ASSERT_TRUE(m2_provenance_find_entry(0x5000, &e));
    expect_copied_from(e, {0x3000, 0x777, 0, 0, 0});  // no entry at the source word

    // A store over a copied word ends its copy source.
    m2_provenance_record_write(0x5004, 0x66, 4, 0x1240, 0x9c, 8);
    ASSERT_TRUE(m2_provenance_find_entry(0x5004, &e));
    EXPECT_EQ(e.value, 0x66u);
    expect_copied_from(e, {0, 0, 0, 0, 0});

    // A host write or a copy within one word, of one byte or four, is one
    // history record.
    const struct {
        bool copy;
        uint32_t ea, length;
    } small[] = {{false, 0x6000, 4}, {false, 0x6001, 1}, {true, 0x6004, 4}, {true, 0x6007, 1}};
    for (const auto& c : small) {
        SCOPED_TRACE(c.ea);
        const uint64_t before = state()->history_count;
        if (c.copy)
            m2_provenance_record_copy_from_guest(g.mem(), c.ea, 0x2000, c.length, 0x780, 0x8c, 9);
        else
            m2_provenance_record_host_write(g.mem(), c.ea, c.length, 0x48, 0x4c, 9);
        const auto after = state();
        ASSERT_EQ(after->history_count, before + 1);
        const M2ProvenanceHistory& h = after->history[after->history_head == 0 ? M2_PROV_HISTORY - 1
                                                                                : after->history_head - 1];
        EXPECT_EQ(h.ea, c.ea);
        EXPECT_EQ(h.width, c.length);
        EXPECT_EQ(h.op, c.copy ? M2_PROV_OP_COPY : M2_PROV_OP_WRITE);
        ASSERT_TRUE(m2_provenance_find_entry(c.ea & ~3u, &e));
        EXPECT_EQ(e.size, c.length);
        EXPECT_EQ(e.frame_seq, 9u);
    }
}

// A host write under ranges leaves entries only for the bytes inside a
// range: a write touching a range's first or last byte counts that byte, one
// ending just before or starting just after it counts nothing.
TEST_F(ProvTest, HostWritesAreClippedToTheRanges) {
    tessel::testbed::TestGuest g;
    arm("0x2004-0x2007;0x200c");
    for (uint32_t i = 0; i < 16; ++i) g.poke8(0x2000 + i, static_cast<uint8_t>(i + 1));
    m2_provenance_record_host_write(g.mem(), 0x2000, 4, 0x40, 0x44, 5);  // ends just before the first range
    m2_provenance_record_host_write(g.mem(), 0x2008, 4, 0x40, 0x44, 5);  // between the ranges
    m2_provenance_record_host_write(g.mem(), 0x2010, 4, 0x40, 0x44, 5);  // just after the last
    EXPECT_EQ(state()->entry_count, 0u);
    m2_provenance_record_host_write(g.mem(), 0x2007, 6, 0x40, 0x44, 5);  // the first's last byte, the second's first
    const auto s = state();
    ASSERT_EQ(s->entry_count, 2u);
    M2ProvenanceEntry e{};
    ASSERT_TRUE(m2_provenance_find_entry(0x2004, &e));
    EXPECT_EQ(e.size, 1u);
    ASSERT_TRUE(m2_provenance_find_entry(0x200c, &e));
    EXPECT_EQ(e.size, 1u);
    EXPECT_FALSE(m2_provenance_find_entry(0x2008, nullptr));
    // A write of a single byte in a range counts as a write of its word.
    ASSERT_TRUE(m2_provenance_find_entry(0x2004, &e));
    const uint32_t writes = e.write_count;
    m2_provenance_record_host_write(g.mem(), 0x2005, 1, 0x48, 0x4c, 6);
    ASSERT_TRUE(m2_provenance_find_entry(0x2004, &e));
    EXPECT_EQ(e.write_count, writes + 1);
    EXPECT_EQ(e.writer_pc, 0x48u);
    // A write beside a range, in the range's word but not on its bytes,
    // counts nothing: just after its last byte, or just before its first.
    const struct {
        const char* ranges;
        uint32_t ea;
    } beside[] = {{"0x3000-0x3001", 0x3002}, {"0x3002-0x3003", 0x3000}};
    for (const auto& c : beside) {
        SCOPED_TRACE(c.ranges);
        arm(c.ranges);
        m2_provenance_record_host_write(g.mem(), c.ea, 2, 0x40, 0x44, 5);
        EXPECT_EQ(state()->entry_count, 0u);
        EXPECT_EQ(state()->history_count, 0u);
    }
}

// Under ranges, an access is watched when any of its bytes lies in one: a
// range's first and last bytes count, the bytes just beside it do not.
TEST_F(ProvTest, AnAccessIsWatchedWhenAByteOfItIsInARange) {
    arm("0x2004-0x2007;0x200c");
    const struct {
        uint32_t ea;
        uint8_t width;
        bool watched;
    } cases[] = {
        {0x2000, 4, false}, {0x2001, 4, true}, {0x2007, 1, true}, {0x2008, 4, false},
        {0x2009, 4, true},  {0x200f, 1, true}, {0x2010, 1, false}, {0, 1, false},
        {0x2004, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m2_provenance_is_watched(c.ea, c.width), c.watched) << std::hex << c.ea << " " << int(c.width);
    // A range at the top of the address space ends at its last address, and
    // an access running past that end still counts its bytes below it.
    arm("0xfffffffe");
    EXPECT_EQ(state()->ranges[0].end, 0xffffffffu);
    EXPECT_TRUE(m2_provenance_is_watched(0xffffffffu, 1));
    EXPECT_TRUE(m2_provenance_is_watched(0xfffffffeu, 4));
    EXPECT_FALSE(m2_provenance_is_watched(0xfffffffdu, 1));
}

// Ranges that meet inside a word (and ones given out of order) are one span
// to a host write: each word it covers is recorded once, whole.
TEST_F(ProvTest, RangesThatMeetInAWordRecordItOnce) {
    tessel::testbed::TestGuest g;
    arm("0x3002-0x3007;0x3000-0x3001");
    m2_provenance_record_host_write(g.mem(), 0x3000, 8, 0x40, 0x44, 5);
    ASSERT_EQ(state()->entry_count, 2u);
    for (uint32_t word : {0x3000u, 0x3004u}) {
        SCOPED_TRACE(word);
        M2ProvenanceEntry e{};
        ASSERT_TRUE(m2_provenance_find_entry(word, &e));
        EXPECT_EQ(e.write_count, 1u);
        EXPECT_EQ(e.size, 4u);
    }
}

// Ranges given out of order that do not meet stay apart: a host write over
// both and the gap records each range's word and nothing between.
TEST_F(ProvTest, RangesOutOfOrderStayApart) {
    tessel::testbed::TestGuest g;
    arm("0x3008-0x300b;0x3000-0x3003");
    m2_provenance_record_host_write(g.mem(), 0x3000, 12, 0x40, 0x44, 5);
    EXPECT_EQ(state()->entry_count, 2u);
    EXPECT_TRUE(m2_provenance_find_entry(0x3000, nullptr));
    EXPECT_FALSE(m2_provenance_find_entry(0x3004, nullptr));
    EXPECT_TRUE(m2_provenance_find_entry(0x3008, nullptr));
}

// Under ranges, a host write into a range is traced and leaves its word with
// no copy source (a copy there before is forgotten); a host write or copy
// wholly outside every range is neither kept nor traced.
TEST_F(ProvTest, HostWritesUnderRangesAreTracedOnlyInside) {
    tessel::testbed::TestGuest g;
    arm("0x1000-0x100f");
    const std::string path = trace_provenance();
    m2_provenance_record_write(0x1008, 0x55, 4, 0x1234, 0x99, 6);
    m2_provenance_record_copy_from_guest(g.mem(), 0x1004, 0x1008, 4, 0x777, 0x88, 7);
    g.poke32(0x1004, 0xa1b2c3d4u);
    m2_provenance_record_host_write(g.mem(), 0x1004, 4, 0x40, 0x44, 8);
    m2_provenance_record_host_write(g.mem(), 0x1010, 4, 0x40, 0x44, 8);           // just after the range
    m2_provenance_record_copy_from_guest(g.mem(), 0x2000, 0x1008, 4, 0x50, 0x54, 8);  // outside, from inside
    M2ProvenanceEntry e{};
    ASSERT_TRUE(m2_provenance_find_entry(0x1004, &e));
    EXPECT_EQ(e.value, 0xa1b2c3d4u);
    EXPECT_EQ(e.writer_pc, 0x40u);
    expect_copied_from(e, {});
    EXPECT_FALSE(m2_provenance_find_entry(0x1010, nullptr));
    EXPECT_FALSE(m2_provenance_find_entry(0x2000, nullptr));
    ASSERT_TRUE(m2_provenance_dump_json((dir_.path() / "r.json").c_str()));
    const std::string r = tessel::testbed::slurp((dir_.path() / "r.json").string());
    const size_t at = r.find("\"ea\": \"0x00001004\"");
    ASSERT_NE(at, std::string::npos) << r;
    EXPECT_NE(r.find("\"src_writer_pc\": \"0x00000000\"", at), std::string::npos) << r;
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    const size_t write_at = t.find("\"operation\":\"write\",\"ea\":4100,\"size\":4,\"width\":4,\"value\":" +
                                   std::to_string(0xa1b2c3d4u) + ",\"src_ea\":0,\"lr\":68,");
    ASSERT_NE(write_at, std::string::npos) << t;
    // The record carries the writer's pc.
    const size_t line_start = t.rfind('\n', write_at) + 1;
    const std::string line = t.substr(line_start, t.find('\n', write_at) - line_start);
    EXPECT_NE(line.find("\"guest_pc\":64,"), std::string::npos) << line;
    EXPECT_EQ(t.find("\"ea\":4112"), std::string::npos) << t;
    EXPECT_EQ(t.find("\"ea\":8192"), std::string::npos) << t;
}

// A host write ending at the last byte of guest memory is traced with the
// bytes it wrote and nothing read past the guest's end, even from a buffer
// that goes on.
TEST_F(ProvTest, AWriteAtTheTopOfGuestMemoryReadsNothingPastIt) {
    constexpr uint32_t kEnd = 0x10000000u;
    std::unique_ptr<uint8_t, decltype(&std::free)> mem(static_cast<uint8_t*>(std::calloc(kEnd + 4, 1)), &std::free);
    ASSERT_TRUE(mem);
    uint8_t* m = mem.get();
    m[kEnd - 3] = 0x01;
    m[kEnd - 2] = 0x02;
    m[kEnd - 1] = 0x03;
    m[kEnd] = 0xAA;
    arm("1");
    const std::string path = trace_provenance();
    m2_provenance_record_host_write(m, kEnd - 3, 3, 0x40, 0x44, 8);
    M2ProvenanceEntry e{};
    ASSERT_TRUE(m2_provenance_find_entry(kEnd - 4, &e));
    EXPECT_EQ(e.value, 0x00010203u);
    // A word past the end keeps the value recorded for it: the buffer's
    // bytes there are not guest memory.
    m2_provenance_record_write(kEnd, 0x1234, 4, 0x40, 0x44, 8);
    m2_provenance_record_host_write(m, kEnd, 4, 0x40, 0x44, 8);
    ASSERT_TRUE(m2_provenance_find_entry(kEnd, &e));
    EXPECT_EQ(e.value, 0x1234u);
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    EXPECT_NE(t.find("\"operation\":\"write\",\"ea\":" + std::to_string(kEnd - 3) +
                     ",\"size\":3,\"width\":3,\"value\":" + std::to_string(0x01020300u)),
              std::string::npos)
        << t;
}

TEST_F(ProvTest, FullTablesStillReachHistoryAndTrace) {
    arm("1", true);
    const std::string path = trace_provenance();
    for (uint32_t i = 0; i < M2_PROV_MAX_ENTRIES + 1; ++i) m2_provenance_record_write(0x100000 + 4 * i, i, 4, 0, 0, 1);
    auto s = state();
    EXPECT_EQ(s->entry_count, M2_PROV_MAX_ENTRIES);
    EXPECT_FALSE(m2_provenance_find_entry(0x100000 + 4 * M2_PROV_MAX_ENTRIES, nullptr));
    const M2ProvenanceHistory& last = s->history[(s->history_head + M2_PROV_HISTORY - 1) % M2_PROV_HISTORY];
    EXPECT_EQ(last.ea, 0x100000u + 4 * M2_PROV_MAX_ENTRIES);

    while (state()->allocation_count < M2_PROV_MAX_ALLOCATIONS) m2_provenance_record_alloc(0x500000, 16, 0, "x", 1);
    m2_provenance_record_alloc(0x600000, 0, 0x42, "late", 1);
    s = state();
    EXPECT_EQ(s->allocation_count, M2_PROV_MAX_ALLOCATIONS);
    const M2ProvenanceHistory& alloc = s->history[(s->history_head + M2_PROV_HISTORY - 1) % M2_PROV_HISTORY];
    EXPECT_EQ(alloc.ea, 0x600000u);
    EXPECT_EQ(alloc.op, M2_PROV_OP_ALLOC);
    EXPECT_EQ(alloc.value, 1u) << "size 0 counts as 1";
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    EXPECT_NE(t.find("\"operation\":\"write\",\"ea\":" + std::to_string(0x100000 + 4 * M2_PROV_MAX_ENTRIES) +
                     ",\"size\":4,\"width\":4,\"value\":2048,\"src_ea\":0,\"lr\":0,\"tag\":\"\""),
              std::string::npos);
    EXPECT_NE(t.find("\"operation\":\"alloc\",\"ea\":6291456,\"size\":1,\"width\":4,\"value\":1,\"src_ea\":0,"
                     "\"lr\":0,\"tag\":\"\""),
              std::string::npos);
    // An allocation the table took carries its tag.
    EXPECT_NE(t.find("\"operation\":\"alloc\",\"ea\":5242880,\"size\":16,\"width\":4,\"value\":16,\"src_ea\":0,"
                     "\"lr\":0,\"tag\":\"x\""),
              std::string::npos);
}

TEST_F(ProvTest, OutOfBoundsReportsStopAfterSixtyFour) {
    arm("1");
    const std::string path = trace_provenance();
    m2_provenance_record_write(0x8000000, 0x3f800000u, 4, 0x50, 0x54, 1);
    testing::internal::CaptureStderr();
    m2_provenance_report_oob(0x8000000, 4, 0x60, 0x64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[prov-oob] FAULT pc=0x60 lr=0x64 ea=0x8000000 (width=4) region='Host-expanded (outside original M2 "
              "RAM)'\n[prov-oob]   entry ea=0x8000000 latest_val=0x3f800000 (f32=1.000000) writer_pc=0x50 lr=0x54 "
              "writes=1\n");
    for (int i = 2; i <= 64; ++i) {
        testing::internal::CaptureStderr();
        m2_provenance_report_oob(0x10000000, 4, 0, 0);
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty()) << i;
    }
    testing::internal::CaptureStderr();
    m2_provenance_report_oob(0x10000000, 4, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the 65th report";
    // A traced report carries the word last written there, and 0 where
    // nothing was.
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    EXPECT_NE(t.find("\"operation\":\"oob\",\"ea\":134217728,\"size\":4,\"width\":4,\"value\":1065353216,"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\"operation\":\"oob\",\"ea\":268435456,\"size\":4,\"width\":4,\"value\":0,"),
              std::string::npos)
        << t;

    // A reset, and arming afresh, each give another sixty-four.
    for (const bool rearm : {false, true}) {
        if (rearm) arm("1");
        else m2_provenance_reset();
        testing::internal::CaptureStderr();
        for (int i = 1; i <= 65; ++i) m2_provenance_report_oob(0x10000000, 4, 0, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (size_t at = err.find("[prov-oob] FAULT"); at != std::string::npos; at = err.find("[prov-oob] FAULT", at + 1))
            ++lines;
        EXPECT_EQ(lines, 64u) << (rearm ? "armed again" : "reset");
    }
}

TEST_F(ProvTest, Classification) {
    tessel::testbed::GuestProgram program;
    program.add_text(tessel::kModuleGame, 0x100000, 0x20000);
    arm("1", true);
    const std::pair<uint32_t, const char*> cases[] = {
        {0x3f0000, "Unknown Memory Region"},
        {0x400000, "Guest Heap (untracked carve)"},
        {0x8000000, "Host-expanded (outside original M2 RAM)"},
        {0x10000000, "Out-of-Bounds (>= 256MB)"},
        {0x100010, ".text (executable)"},
        {0x100000, ".text (executable)"},  // the section's first byte
        {0x11ffff, ".text (executable)"},  // and its last
        {0x120000, "Unknown Memory Region"},
    };
    for (const auto& c : cases) EXPECT_STREQ(m2_provenance_classify_address(c.first, nullptr), c.second) << c.first;
    M2ProvenanceAllocation a{};
    EXPECT_STREQ(m2_provenance_classify_address(0x2000, &a), "Low Memory (vectors/globals)");
    EXPECT_EQ(a.id, 4u);
    EXPECT_EQ(a.end, 0x3fffu);
    // Without the allocation records the image's sections answer, from
    // their first byte to their last.
    arm("1");
    EXPECT_STREQ(m2_provenance_classify_address(0x100000, &a), ".text (executable)");
    EXPECT_EQ(a.start, 0x100000u);
    EXPECT_EQ(a.end, 0x11ffffu);
    EXPECT_EQ(a.size, 0x20000u);
    EXPECT_TRUE(a.active);
    EXPECT_STREQ(a.tag, ".text (executable)");
    EXPECT_STREQ(m2_provenance_classify_address(0x11ffff, nullptr), ".text (executable)");
    EXPECT_STRNE(m2_provenance_classify_address(0x120000, nullptr), ".text (executable)");
    // The fixed regions, each from its first byte to its last.
    const std::pair<uint32_t, const char*> edges[] = {
        {0x3fff, "Low Memory (vectors/globals)"},
        {0x4000, "Unknown Memory Region"},
        {0x3fffff, "Unknown Memory Region"},
        {0x400000, "Guest Heap (untracked carve)"},
        {0x7ffffff, "Guest Heap (untracked carve)"},
        {0x8000000, "Host-expanded (outside original M2 RAM)"},
        {0xfffffff, "Host-expanded (outside original M2 RAM)"},
        {0x10000000, "Out-of-Bounds (>= 256MB)"},
    };
    for (const auto& c : edges) EXPECT_STREQ(m2_provenance_classify_address(c.first, nullptr), c.second) << c.first;
    EXPECT_STREQ(m2_provenance_classify_address(0, &a), "Low Memory (vectors/globals)");
    EXPECT_EQ(a.start, 0u);
    EXPECT_EQ(a.end, 0x3fffu);
    EXPECT_EQ(a.size, 0x4000u);
}

// A tracker no switch armed reports no out-of-bounds access; an armed one
// with allocations switched off records no allocation or free.
TEST_F(ProvTest, SwitchedOffKindsRecordNothing) {
    m2_provenance_init();
    testing::internal::CaptureStderr();
    m2_provenance_report_oob(0x10000000, 4, 0x60, 0x64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    arm("1", false);
    const uint64_t allocations = state()->allocation_count, history = state()->history_count;
    m2_provenance_record_alloc(0x500000, 0x100, 0x10, "block", 1);
    m2_provenance_record_free(0x500000, 0x100, 0x10, 1);
    EXPECT_EQ(state()->allocation_count, allocations);
    EXPECT_EQ(state()->history_count, history);
}

// An allocation answers from its first byte to its last; the newest one
// over an address answers first, and a freed one no longer answers.
TEST_F(ProvTest, AllocationsClassifyTheirBytesNewestFirst) {
    arm("1", true);
    const std::string path = trace_provenance();
    m2_provenance_record_alloc(0x500000, 0x100, 0x10, "block", 1);
    m2_provenance_record_alloc(0x500080, 0x10, 0x14, "inner", 1);
    const std::pair<uint32_t, const char*> cases[] = {
        {0x4fffff, "Guest Heap (untracked carve)"}, {0x500000, "block"}, {0x50007f, "block"},
        {0x500080, "inner"}, {0x50008f, "inner"}, {0x500090, "block"}, {0x5000ff, "block"},
        {0x500100, "Guest Heap (untracked carve)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(m2_provenance_classify_address(c.first, nullptr), c.second) << c.first;
    M2ProvenanceAllocation a{};
    EXPECT_STREQ(m2_provenance_classify_address(0x500085, &a), "inner");
    EXPECT_EQ(a.start, 0x500080u);
    EXPECT_EQ(a.end, 0x50008fu);
    EXPECT_EQ(a.size, 0x10u);
    EXPECT_EQ(a.alloc_pc, 0x14u);
    EXPECT_EQ(a.frame_seq, 1u);
    m2_provenance_record_free(0x500080, 0x10, 0x18, 2);
    EXPECT_STREQ(m2_provenance_classify_address(0x500085, nullptr), "block");
    EXPECT_STREQ(m2_provenance_classify_address(0x4fffff, &a), "Guest Heap (untracked carve)");
    EXPECT_EQ(a.end, 0u) << "no record for an address no allocation holds";
    // The inner allocation (its size as the value) and the free are in the
    // history, and the free in the trace, with their own fields.
    const auto s = state();
    const M2ProvenanceHistory want[] = {
        {0x500080, 0x10, 0x14, 0, 1, 4, M2_PROV_OP_ALLOC, 0},
        {0x500080, 0, 0x18, 0, 2, 4, M2_PROV_OP_FREE, 0},
    };
    for (uint64_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const M2ProvenanceHistory& h = s->history[(s->history_head + M2_PROV_HISTORY - 2 + i) % M2_PROV_HISTORY];
        EXPECT_EQ(h.op, want[i].op);
        EXPECT_EQ(h.ea, want[i].ea);
        EXPECT_EQ(h.value, want[i].value);
        EXPECT_EQ(h.pc, want[i].pc);
        EXPECT_EQ(h.lr, want[i].lr);
        EXPECT_EQ(h.frame, want[i].frame);
        EXPECT_EQ(h.width, want[i].width);
        EXPECT_EQ(h.src_ea, want[i].src_ea);
    }
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    EXPECT_NE(t.find("\"operation\":\"free\",\"ea\":5243008,\"size\":16,\"width\":4,\"value\":0,\"src_ea\":0,"
                     "\"lr\":0,\"tag\":\"\""),
              std::string::npos)
        << t;
}

// A word's entry takes the region its word lies in at each host write or
// copy: one written before its allocation is tagged with the allocation
// from its next write on, and with the heap again once that is freed.
TEST_F(ProvTest, AWordTakesItsRegionAtEachHostWriteOrCopy) {
    tessel::testbed::TestGuest g;
    arm("1", true);
    const auto tag = [] {
        M2ProvenanceEntry e{};
        EXPECT_TRUE(m2_provenance_find_entry(0x500010, &e));
        return std::string(e.alloc_tag);
    };
    m2_provenance_record_host_write(g.mem(), 0x500010, 4, 0x40, 0x44, 1);
    EXPECT_EQ(tag(), "Guest Heap (untracked carve)");
    m2_provenance_record_alloc(0x500000, 0x100, 0x10, "block", 1);
    m2_provenance_record_host_write(g.mem(), 0x500010, 4, 0x40, 0x44, 2);
    EXPECT_EQ(tag(), "block");
    m2_provenance_record_free(0x500000, 0x100, 0x18, 3);
    m2_provenance_record_copy_from_guest(g.mem(), 0x500010, 0x2000, 4, 0x48, 0x4c, 3);
    EXPECT_EQ(tag(), "Guest Heap (untracked carve)");
}

// A free looks only at the allocations the table holds: with the table
// full, a free of an address none of them starts at leaves every other
// setting alone, the report path included.
TEST_F(ProvTest, AFreeOnAFullTableTouchesNothingPastIt) {
    const std::string out = (dir_.path() / std::string(80, 'r')).string() + ".json";
    setenv("M2_PROVENANCE", "1", 1);
    setenv("M2_PROVENANCE_ALLOCS", "1", 1);
    setenv("M2_PROVENANCE_OUT", out.c_str(), 1);
    m2_provenance_init();
    for (uint64_t n = state()->allocation_count; n < M2_PROV_MAX_ALLOCATIONS; ++n)
        m2_provenance_record_alloc(0x500000 + 16 * static_cast<uint32_t>(n), 16, 0, "fill", 0);
    ASSERT_EQ(state()->allocation_count, M2_PROV_MAX_ALLOCATIONS);
    uint32_t start = 0;  // the path's first bytes, as a word
    std::memcpy(&start, out.data(), sizeof start);
    m2_provenance_record_free(start, 4, 0, 0);
    EXPECT_STREQ(state()->output_path, out.c_str());
}

// With M2_PROVENANCE_ALLOCS=0, or once the tracker is shut down, a reset
// registers none of the game image's regions and a free is no record.
TEST_F(ProvTest, AllocationsOffOrShutDownRecordNoRegionsAndNoFrees) {
    tessel::testbed::SyntheticImage image("game", "driving/game", 0x100000, 0x2000, 0x176070, 0x100);
    ASSERT_TRUE(tessel::register_guest_image(tessel::kModuleGame, &image.descriptor()));
    struct Unregister {
        ~Unregister() { tessel::register_guest_image(tessel::kModuleGame, nullptr); }
    } unregister;
    arm("1", true);
    ASSERT_GT(state()->allocation_count, 0u) << "the regions are registered with allocations on";
    // With allocations on, a reset registers the image's three sections and
    // low memory afresh.
    m2_provenance_reset();
    EXPECT_EQ(state()->allocation_count, 4u);
    arm("1", false);
    m2_provenance_reset();
    m2_provenance_record_free(0x100000, 0x2000, 0x18, 2);
    EXPECT_EQ(state()->allocation_count, 0u);
    EXPECT_EQ(state()->history_count, 0u);
    arm("1", true);
    m2_provenance_shutdown();
    m2_provenance_reset();
    EXPECT_EQ(state()->allocation_count, 0u);
}

// A copy is traced with its source and its length (its width at most 255);
// an out-of-bounds report of a word copied from another names its source,
// the copy's pc and the source's writer after its entry line.
TEST_F(ProvTest, CopiesAreTracedAndReportedWithTheirSource) {
    arm("1");
    const std::string path = trace_provenance();
    m2_provenance_record_write(0x3000, 0x11223344u, 4, 0x70, 0x74, 1);
    m2_provenance_record_copy(0x8000100, 0x3000, 4, 0x80, 0x84, 2);
    m2_provenance_record_copy(0x8001000, 0x3000, 256, 0x88, 0x8c, 3);
    // A host write with no memory given is traced with no value read, and
    // its word keeps the last value it had.
    m2_provenance_record_host_write(nullptr, 0x3000, 4, 0x98, 0x9c, 4);
    M2ProvenanceEntry e{};
    ASSERT_TRUE(m2_provenance_find_entry(0x3000, &e));
    EXPECT_EQ(e.value, 0x11223344u);
    EXPECT_EQ(e.writer_pc, 0x98u);
    tessel::trace::trace_shutdown();
    const std::string t = tessel::testbed::slurp(path);
    EXPECT_NE(t.find("\"operation\":\"write\",\"ea\":12288,\"size\":4,\"width\":4,\"value\":0,\"src_ea\":0,"
                     "\"lr\":156,"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\"operation\":\"copy\",\"ea\":134217984,\"size\":4,\"width\":4,\"value\":0,\"src_ea\":12288,"
                     "\"lr\":132,"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\"operation\":\"copy\",\"ea\":134221824,\"size\":256,\"width\":255,\"value\":0,"
                     "\"src_ea\":12288,\"lr\":140,"),
              std::string::npos)
        << t;
    testing::internal::CaptureStderr();
    m2_provenance_report_oob(0x8000102, 2, 0x90, 0x94);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[prov-oob] FAULT pc=0x90 lr=0x94 ea=0x8000102 (width=2) region='Host-expanded (outside original M2 "
              "RAM)'\n[prov-oob]   entry ea=0x8000100 latest_val=0x11223344 (f32=0.000000) writer_pc=0x80 lr=0x84 "
              "writes=1\n[prov-oob]   copied from src_ea=0x3000 copy_pc=0x80 src_writer_pc=0x70\n");
}

// A report path longer than 255 bytes is refused whole, one of 255 is
// taken; a path that cannot be opened is said.
TEST_F(ProvTest, ReportPathsAtTheLengthBoundAndAFailedOpen) {
    arm("1");
    const std::string base = (dir_.path() / "").string();
    const std::string fits = base + std::string(255 - base.size() - 5, 'p') + ".json";
    ASSERT_EQ(fits.size(), 255u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m2_provenance_dump_json(fits.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::filesystem::exists(fits));
    const std::string longer = base + std::string(256 - base.size() - 5, 'q') + ".json";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m2_provenance_dump_json(longer.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[prov] JSON export path is longer than 255 bytes: " + longer + "\n");
    EXPECT_FALSE(std::filesystem::exists(longer));
    EXPECT_FALSE(std::filesystem::exists(longer.substr(0, 255)));
    dir_.write_file("plain", {1});
    const std::string blocked = (dir_.path() / "plain" / "r.json").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m2_provenance_dump_json(blocked.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[prov] Failed to open " + blocked + " for JSON export\n");
}

// M2_PROVENANCE_WRITES and M2_PROVENANCE_COPIES each turn one kind of
// record off, and only that kind.
TEST_F(ProvTest, WritesAndCopiesEachHaveTheirSwitch) {
    tessel::testbed::TestGuest g;
    const struct {
        const char *writes, *copies;
        bool write_kept, copy_kept;
    } cases[] = {{"1", "1", true, true}, {"0", "1", false, true}, {"1", "0", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writes) + c.copies);
        setenv("M2_PROVENANCE_WRITES", c.writes, 1);
        setenv("M2_PROVENANCE_COPIES", c.copies, 1);
        arm("1");
        m2_provenance_record_write(0x3004, 0x55, 4, 0x1234, 0x99, 6);
        m2_provenance_record_copy_from_guest(g.mem(), 0x5000, 0x3000, 8, 0x777, 0x88, 7);
        M2ProvenanceEntry e{};
        EXPECT_EQ(m2_provenance_find_entry(0x3004, &e), c.write_kept);
        EXPECT_EQ(m2_provenance_find_entry(0x5000, &e), c.copy_kept);
        m2_provenance_init();
    }
    // A write of no bytes, or of a copy of none, is no record.
    arm("1");
    m2_provenance_record_write(0x3004, 0x55, 0, 0x1234, 0x99, 6);
    m2_provenance_record_copy_from_guest(g.mem(), 0x5000, 0x3000, 0, 0x777, 0x88, 7);
    M2ProvenanceEntry e{};
    EXPECT_FALSE(m2_provenance_find_entry(0x3004, &e));
    EXPECT_FALSE(m2_provenance_find_entry(0x5000, &e));
}

TEST_F(ProvTest, ReportGolden) {
    arm("1");
    ASSERT_TRUE(m2_provenance_add_watched_range(0x10000, 0x1000f, "t\t\"\x01\xe9"));
    m2_provenance_record_write(0x10000, 0x3f800000u, 4, 0x10, 0x20, 3);
    m2_provenance_record_write(0x10004, 0x7fc00000u, 4, 0x10, 0x20, 3);
    m2_provenance_record_write(0x10008, 0xffffffffu, 2, 0x10, 0x20, 3);
    const std::string path = (dir_.path() / "out" / "r.json").string();
    ASSERT_TRUE(m2_provenance_dump_json(path.c_str()));
    auto entry = [](const char* ea, const char* hex, const char* u32, const char* i32, const char* f32,
                    const char* width) {
        return std::string("    {\n      \"ea\": \"") + ea + "\",\n      \"value_hex\": \"" + hex +
               "\",\n      \"value_u32\": " + u32 + ",\n      \"value_i32\": " + i32 + ",\n      \"value_f32\": " + f32 +
               ",\n      \"writer_pc\": \"0x00000010\",\n      \"caller_lr\": \"0x00000020\",\n      \"frame_seq\": 3,\n"
               "      \"write_count\": 1,\n      \"width\": " + width + ",\n      \"size\": " + width +
               ",\n      \"src_ea\": \"0x00000000\",\n      \"copy_pc\": \"0x00000000\",\n      \"src_writer_pc\": "
               "\"0x00000000\",\n      \"src_caller_lr\": \"0x00000000\",\n      \"src_frame_seq\": 0,\n      "
               "\"alloc_tag\": \"Unknown Memory Region\"\n    }";
    };
    auto hist = [](const char* ea, const char* v, const char* w) {
        return std::string("    {\"ea\": \"") + ea + "\", \"op\": \"write\", \"value\": \"" + v +
               "\", \"pc\": \"0x00000010\", \"lr\": \"0x00000020\", \"frame\": 3, \"width\": " + w +
               ", \"src_ea\": \"0x00000000\"}";
    };
    const std::string golden =
        std::string("{\n  \"schema_version\": 1,\n  \"event_format\": \"m2-guest-events-v1\",\n  \"config\": {\n") +
        "    \"enabled\": true,\n    \"log_writes\": true,\n    \"log_reads\": false,\n    \"log_copies\": true,\n" +
        "    \"log_allocs\": false,\n    \"watched_ranges\": [\n" +
        "      {\"start\": \"0x00010000\", \"end\": \"0x0001000f\", \"label\": \"t\\t\\\"\\u0001\xe9\"}\n" +
        "    ]\n  },\n  \"entries\": [\n" +
        entry("0x00010000", "0x3f800000", "1065353216", "1065353216", "1.000000", "4") + ",\n" +
        entry("0x00010004", "0x7fc00000", "2143289344", "2143289344", "null", "4") + ",\n" +
        entry("0x00010008", "0xffffffff", "4294967295", "-1", "null", "2") + "\n" +
        "  ],\n  \"allocations\": [\n  ],\n  \"history\": [\n" + hist("0x00010000", "0x3f800000", "4") + ",\n" +
        hist("0x00010004", "0x7fc00000", "4") + ",\n" + hist("0x00010008", "0xffffffff", "2") + "\n  ]\n}\n";
    EXPECT_EQ(tessel::testbed::slurp(path), golden);
}

// The report lists every allocation the table holds, the first one (the
// low memory an armed reset registers) included, each with its fields and a
// freed one as inactive.
TEST_F(ProvTest, TheReportListsEveryAllocationInOrder) {
    arm("1", true);
    m2_provenance_record_alloc(0x500000, 0x100, 0x10, "block", 1);
    m2_provenance_record_alloc(0x500080, 0x10, 0x14, "inner", 2);
    m2_provenance_record_free(0x500080, 0x10, 0x18, 3);
    const std::string path = (dir_.path() / "a.json").string();
    ASSERT_TRUE(m2_provenance_dump_json(path.c_str()));
    auto alloc = [](const char* id, const char* start, const char* end, const char* size, const char* pc,
                    const char* frame, const char* tag, const char* active) {
        return std::string("    {\n      \"id\": ") + id + ",\n      \"start_ea\": \"" + start +
               "\",\n      \"end_ea\": \"" + end + "\",\n      \"size\": " + size + ",\n      \"alloc_pc\": \"" + pc +
               "\",\n      \"frame_seq\": " + frame + ",\n      \"tag\": \"" + tag + "\",\n      \"active\": " + active +
               "\n    }";
    };
    const std::string want =
        "  \"allocations\": [\n" +
        alloc("1", "0x00000000", "0x00003fff", "16384", "0x00000000", "0", "Low Memory (vectors/globals)", "true") +
        ",\n" + alloc("2", "0x00500000", "0x005000ff", "256", "0x00000010", "1", "block", "true") + ",\n" +
        alloc("3", "0x00500080", "0x0050008f", "16", "0x00000014", "2", "inner", "false") + "\n  ],\n  \"history\"";
    const std::string doc = tessel::testbed::slurp(path);
    EXPECT_NE(doc.find(want), std::string::npos) << doc;
}

// A range watched on a tracker that no switch armed arms it: the writes into
// the range are recorded from then on.
TEST_F(ProvTest, AWatchedRangeArmsAnUnarmedTracker) {
    m2_provenance_init();
    EXPECT_FALSE(m2_provenance_armed());
    m2_provenance_record_write(0x10000, 1, 4, 0x10, 0x20, 3);
    M2ProvenanceEntry e{};
    EXPECT_FALSE(m2_provenance_find_entry(0x10000, &e));
    ASSERT_TRUE(m2_provenance_add_watched_range(0x10000, 0x1000f, "w"));
    EXPECT_TRUE(m2_provenance_armed());
    m2_provenance_record_write(0x10000, 2, 4, 0x10, 0x20, 3);
    ASSERT_TRUE(m2_provenance_find_entry(0x10000, &e));
    EXPECT_EQ(e.value, 2u);
}

// Each byte a label may hold against the text the report writes for it; the
// report is then written to a bare file name, into the working folder.
TEST_F(ProvTest, ReportEscapesLabelBytesAndTakesABareFileName) {
    struct Case {
        const char* label;
        const char* json;
    };
    const Case cases[] = {
        {"\\", "\\\\"},      {"\"", "\\\""},      {"\x01", "\\u0001"}, {"\x07", "\\u0007"}, {"\b", "\\b"},
        {"\t", "\\t"},       {"\n", "\\n"},       {"\x0b", "\\u000b"}, {"\f", "\\f"},       {"\r", "\\r"},
        {"\x0e", "\\u000e"}, {"\x1f", "\\u001f"}, {" ", " "},          {"\x7f", "\x7f"},    {"a/b", "a/b"},
    };
    arm("1");
    uint32_t at = 0x10000;
    for (const Case& c : cases) {
        ASSERT_TRUE(m2_provenance_add_watched_range(at, at + 3, c.label));
        at += 0x10;
    }
    struct InFolder {
        std::filesystem::path before = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
        ~InFolder() { std::filesystem::current_path(before); }
    };
    {
        InFolder here(dir_.path());
        ASSERT_TRUE(m2_provenance_dump_json("prov.json"));
    }
    const std::string doc = tessel::testbed::slurp(dir_.path() / "prov.json");
    at = 0x10000;
    for (const Case& c : cases) {
        char line[96];
        std::snprintf(line, sizeof line, "      {\"start\": \"0x%08x\", \"end\": \"0x%08x\", \"label\": \"", at, at + 3);
        EXPECT_NE(doc.find(line + std::string(c.json) + "\"}"), std::string::npos) << c.json;
        at += 0x10;
    }
}

TEST_F(ProvTest, ReportHistoryOrderAndNeverArmed) {
    m2_provenance_init();  // never armed
    const std::string off = (dir_.path() / "off.json").string();
    ASSERT_TRUE(m2_provenance_dump_json(off.c_str()));
    const std::string doc = tessel::testbed::slurp(off);
    EXPECT_NE(doc.find("    \"enabled\": false,\n"), std::string::npos);
    EXPECT_NE(doc.find("  \"entries\": [\n  ],\n  \"allocations\": [\n  ],\n  \"history\": [\n  ]\n}\n"),
              std::string::npos)
        << doc;
    // No path is no export, and nothing to say.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m2_provenance_dump_json(""));
    EXPECT_FALSE(m2_provenance_dump_json(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    arm("1");
    for (uint32_t i = 1; i <= 1500; ++i) m2_provenance_record_write(0x1000, i, 4, 0, 0, 0);
    const std::string path = (dir_.path() / "h.json").string();
    ASSERT_TRUE(m2_provenance_dump_json(path.c_str()));
    const std::string h = tessel::testbed::slurp(path);
    const size_t at = h.find("  \"history\": [\n");
    ASSERT_NE(at, std::string::npos);
    const std::string history = h.substr(at);
    size_t lines = 0;
    for (char c : history) lines += c == '\n';
    EXPECT_EQ(lines, 1024u + 3u);
    EXPECT_EQ(history.find("\"value\": \"0x"), history.find("\"value\": \"0x000001dd\"")) << "starts at the 477th";
}

TEST_F(ProvTest, StoresGoOnWhileTheReportIsStuck) {
    arm("1");
    for (uint32_t i = 0; i < 1000; ++i) m2_provenance_record_write(0x200000 + 4 * i, i, 4, 0, 0, 0);
    const std::string fifo = (dir_.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::atomic<bool> dumped{false};
    std::thread dump([&] {
        m2_provenance_dump_json(fifo.c_str());
        dumped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(dumped) << "the document is larger than the pipe";
    std::atomic<bool> stored{false};
    std::thread store([&] {
        m2_provenance_record_write(0x300000, 7, 4, 0, 0, 0);
        stored = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stored && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stored) << "a store waited for the report's writing";
    // Drain the pipe until the report is written, within a bound. On a busy
    // machine the report's writer may open the pipe only now: a read before
    // that finds no writer and ends, and a reader that stopped there would
    // leave the writer's open waiting for a reader for ever.
    const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (!dumped && std::chrono::steady_clock::now() < drained_by)
        if (read(reader, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close(reader);
    dump.join();
    store.join();
    EXPECT_TRUE(dumped);
}

TEST(ProvRun, FixtureFrameCounterAccount) {
    tessel::testbed::TempDir dir;
    const tessel::testbed::FixtureRun r = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir.path(),
        "M2_PROVENANCE=0x3f0000:0x3f001f M2_PROVENANCE_OUT='" + (dir.path() / "prov" / "p.json").string() + "'",
        "--headless --paced --frames 12 --trace-file t.ndjson --trace-filter provenance");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string doc = tessel::testbed::slurp(dir.path() / "prov" / "p.json");
    const size_t at = doc.find("\"ea\": \"0x003f0000\"");
    ASSERT_NE(at, std::string::npos) << doc;
    const long final_frame = r.final_seq();
    ASSERT_GT(final_frame, 3);
    const size_t value = doc.find("\"value_u32\": ", at);
    // The guest may close one more frame after the loop's last look.
    const long counter = std::stol(doc.substr(value + 13));
    EXPECT_GE(counter, final_frame) << doc.substr(at, 400);
    EXPECT_LE(counter, final_frame + 1) << doc.substr(at, 400);
    const size_t writes = doc.find("\"write_count\": ", at);
    EXPECT_GE(std::stol(doc.substr(writes + 15)), final_frame) << "at least one write per frame";
    const std::string trace = tessel::testbed::slurp(dir.path() / "t.ndjson");
    EXPECT_NE(trace.find("\"event_kind\":\"provenance\",\"payload\":{\"event_schema_version\":1,\"operation\":\"write\","
                         "\"ea\":4128768,\"size\":4,\"width\":4,\"value\":" +
                         std::to_string(final_frame) + ","),
              std::string::npos);
}
