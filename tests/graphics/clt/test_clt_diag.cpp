// Interpreter diagnostics: probes, switch parsing, line formats with their
// caps, the list and depth-cell dumps, the JSON snapshot, the summaries and
// the source-alpha tripwire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "graphics/clt/clt_diag.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "test_clt_util.h"
#include "test_diag_child.h"

namespace tessel {
namespace {

using test::lines_with;
using test::run_child_test;

using Capture = test::DiagCapture;

TEST(CltProbe, WidenRepeatsBitsFromTheTop) {
    using clt_tex_expand_probe::widen;
    EXPECT_EQ(widen(1, 1), 0xFFu);
    EXPECT_EQ(widen(2, 2), 0xAAu);
    EXPECT_EQ(widen(3, 5), 0xB6u);
    EXPECT_EQ(widen(5, 31), 0xFFu);
    EXPECT_EQ(widen(4, 0x9), 0x99u);
    EXPECT_EQ(widen(0, 0xFF), 0u);
    EXPECT_EQ(widen(8, 0x1A5), 0xA5u);
    EXPECT_EQ(widen(1, 0), 0u);
    // The top value of every width widens to full intensity, a middle value
    // of seven bits repeats its top bit below.
    for (uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(widen(n, (1u << n) - 1u), 0xFFu) << "n=" << n;
    EXPECT_EQ(widen(7, 0x40), 0x81u);
    EXPECT_EQ(widen(6, 0x20), 0x82u);
}

TEST(CltProbe, UvAddressDecode) {
    using clt_uv_address_probe::decode;
    // Fields 10-12 = 1, 7-9 = 2, 4-6 = 3, low nibble 5; sizes 64 x 32.
    const uint32_t c = (1u << 10) | (2u << 7) | (3u << 4) | 5u;
    const uint32_t m = (63u << 16) | 31u;
    auto d = decode(c, m, 64.0f, 10.0f);
    EXPECT_FALSE(d.unsupported);
    EXPECT_EQ(d.mode[0], 1);
    EXPECT_EQ(d.mode[1], 2);
    EXPECT_EQ(d.mode[2], 3);
    EXPECT_EQ(d.low, 5u);
    EXPECT_TRUE(d.u_outside);
    EXPECT_FALSE(d.v_outside);
    EXPECT_EQ(d.u_size, 64u);
    EXPECT_EQ(d.v_size, 32u);
    EXPECT_EQ(d.uv_max, m);
    EXPECT_FALSE(decode(c, m, 0.0f, 0.0f).u_outside);  // u must be above 0
    // Each axis is outside from its size on, not before.
    EXPECT_FALSE(decode(c, m, 63.99f, 31.99f).u_outside);
    EXPECT_FALSE(decode(c, m, 63.99f, 31.99f).v_outside);
    EXPECT_TRUE(decode(c, m, 10.0f, 32.0f).v_outside);
    EXPECT_FALSE(decode(c, m, 10.0f, 32.0f).u_outside);

    auto bad = decode(4u << 7, m, 100.0f, 100.0f);
    EXPECT_TRUE(bad.unsupported);
    EXPECT_EQ(bad.mode[0], 0);
    EXPECT_EQ(bad.uv_max, 0u);
    EXPECT_FALSE(bad.u_outside);
    EXPECT_EQ(bad.u_size, 1024u);
    EXPECT_EQ(bad.v_size, 1024u);
}

TEST(CltProbe, ZCellGeometry) {
    namespace zp = clt_z_cell_probe;
    EXPECT_EQ(zp::dump_span_bytes(20, 576), 2320u);
    EXPECT_EQ(zp::dump_span_bytes(5, 576), 10u);
    EXPECT_EQ(zp::dump_span_bytes(0, 576), 0u);
    EXPECT_EQ(zp::dump_span_bytes(8, 576), 16u);
    EXPECT_EQ(zp::window_width(0), 1u);
    EXPECT_EQ(zp::window_width(3), 3u);
    EXPECT_EQ(zp::window_width(576), 8u);
    uint32_t x = 99, y = 99;
    zp::coords_for_index(19, 576, &x, &y);
    EXPECT_EQ(x, 3u);
    EXPECT_EQ(y, 2u);
    zp::coords_for_index(5, 576, nullptr, &y);  // null outputs are skipped
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(zp::cell_offset_bytes(3, 2, 576), (2u * 576 + 3) * 2);
    EXPECT_EQ(zp::cell_address(0x100000, 3, 2, 576), 0x100000u + (2u * 576 + 3) * 2);
    EXPECT_EQ(zp::decode_be(0x12, 0x34), 0x1234u);
    EXPECT_EQ(zp::decode_le(0x12, 0x34), 0x3412u);
    uint8_t hi = 0, lo = 0;
    zp::encode_be(0xABCD, &hi, &lo);
    EXPECT_EQ(hi, 0xAB);
    EXPECT_EQ(lo, 0xCD);
    zp::encode_be(0x1111, nullptr, &lo);
    EXPECT_EQ(lo, 0x11);
}

TEST(CltProbe, ZCellLineTexts) {
    namespace zp = clt_z_cell_probe;
    char buf[192];
    ASSERT_GT(zp::format_header_line(buf, sizeof buf, 7, 0x200000, 576, 4), 0);
    EXPECT_STREQ(buf, "[clt-z-cell] list=7 base=0x200000 stride=576 words=4");
    zp::format_unmapped_line(buf, sizeof buf, 7, 0, 576, 4);
    EXPECT_STREQ(buf, "[clt-z-cell] list=7 base=0 stride=576 words=4 unmapped");
    zp::format_cell_line(buf, sizeof buf, 7, 1, 2, 0x200902, 0x12, 0x34);
    EXPECT_STREQ(buf, "[clt-z-cell] list=7 x=1 y=2 addr=0x200902 raw=12.34 be=0x1234 le=0x3412");
    EXPECT_EQ(zp::format_header_line(nullptr, 10, 0, 0, 0, 0), -1);
    EXPECT_EQ(zp::format_cell_line(buf, 0, 0, 0, 0, 0, 0, 0), -1);
    // No room refuses; a one-byte buffer is cut to the empty text and the
    // full length is still returned.
    using Format = int (*)(char*, size_t, uint64_t, uint32_t, uint32_t, uint32_t);
    for (const auto& [format, length] : {std::pair<Format, int>{zp::format_header_line, 45},
                                         std::pair<Format, int>{zp::format_unmapped_line, 54}}) {
        EXPECT_EQ(format(buf, 0, 7, 0, 576, 4), -1);
        buf[0] = 'x';
        EXPECT_EQ(format(buf, 1, 7, 0, 576, 4), length);
        EXPECT_EQ(buf[0], '\0');
    }
    buf[0] = 'x';
    EXPECT_EQ(zp::format_cell_line(buf, 1, 7, 1, 2, 0x200902, 0x12, 0x34), 71);
    EXPECT_EQ(buf[0], '\0');
}

TEST(CltDiagSwitches, ParsedValuesFollowTheirRules) {
    struct {
        const char* v;
        uint32_t packed;
    } serve[] = {{"64x32", (64u << 16) | 32u}, {"*", 1}, {"*x", 0}, {"0x5", 0}, {"4097x10", 0}, {"64x0", 0},
                 {"1x1", (1u << 16) | 1u}, {"4096x4096", (4096u << 16) | 4096u}, {"64x4097", 0}, {"", 0}};
    for (const auto& c : serve) EXPECT_EQ(clt_parse_draw_prov_serve(c.v), c.packed) << c.v;
    EXPECT_EQ(clt_parse_draw_prov_serve(nullptr), 0u);
    // The size filter: "*" takes any served size of at least 1 x 1.
    struct {
        uint32_t packed;
        int32_t w, h;
        bool hit;
    } match[] = {{(64u << 16) | 32u, 64, 32, true}, {(64u << 16) | 32u, 32, 64, false},
                 {(64u << 16) | 1u, 64, 1, true},   {(64u << 16) | 1u, 64, 2, false},
                 {(64u << 16) | 1u, 1, 64, false},  {(1u << 16) | 1u, 1, 1, true},
                 {(1u << 16) | 1u, 1, 0, false},    {1, 5, 7, true},
                 {1, 1, 1, true},                   {1, 0, 7, false},
                 {1, 7, 0, false},                  {1, -1, 7, false},
                 {0, 64, 1, false}};
    for (const auto& c : match)
        EXPECT_EQ(draw_prov_serve_matches_packed(c.packed, c.w, c.h), c.hit) << std::hex << c.packed << std::dec << " "
                                                                              << c.w << "x" << c.h;

    struct {
        const char* v;
        uint32_t cells;
    } cells[] = {{"1000", 256}, {"0", 0}, {"yes", 16}, {"0x20", 32}, {"", 0}, {"8", 8},
                 {"256", 256}, {"257", 256}, {"1", 1}};
    for (const auto& c : cells) EXPECT_EQ(clt_parse_z_cell_dump(c.v), c.cells) << c.v;
    EXPECT_EQ(clt_parse_z_cell_dump(nullptr), 0u);

    EXPECT_EQ(clt_parse_accept_max(nullptr, false), 32u);
    EXPECT_EQ(clt_parse_accept_max(nullptr, true), 20000u);
    EXPECT_EQ(clt_parse_accept_max("10", true), 32u);
    EXPECT_EQ(clt_parse_accept_max("33", false), 33u);
    EXPECT_EQ(clt_parse_accept_max("100", false), 100u);
    EXPECT_EQ(clt_parse_accept_max("0x1000", false), 512u);
    EXPECT_EQ(clt_parse_accept_max("512", false), 512u);
    EXPECT_EQ(clt_parse_accept_max("513", false), 512u);

    EXPECT_EQ(clt_parse_tripwire(nullptr), CltTripwireMode::Off);
    EXPECT_EQ(clt_parse_tripwire("0"), CltTripwireMode::Off);
    EXPECT_EQ(clt_parse_tripwire("log"), CltTripwireMode::Log);
    EXPECT_EQ(clt_parse_tripwire("all"), CltTripwireMode::All);
    EXPECT_EQ(clt_parse_tripwire("yes"), CltTripwireMode::RgbRefused);
}

TEST(CltDiagSwitches, FromEnvironmentAppliesCaps) {
    setenv("M2_TE_VERTEX_STATE_MAX", "0", 1);
    setenv("M2_CLT_Z_CENSUS_MAX", "5000", 1);
    setenv("M2_CLT_DRAW_LIST", "0x10", 1);
    setenv("M2_FRAME_TIMING", "0", 1);
    CltDiagSwitches s = CltDiagSwitches::from_env();
    EXPECT_EQ(s.vertex_state_max, 1u);
    EXPECT_EQ(s.z_census_max, 128u);
    EXPECT_EQ(s.draw_list, 16u);
    EXPECT_TRUE(s.frame_timing);  // on whenever set
    EXPECT_EQ(s.accept_max, 20000u);
    setenv("M2_TE_VERTEX_STATE_MAX", "5000", 1);
    EXPECT_EQ(CltDiagSwitches::from_env().vertex_state_max, 4096u);
    for (const char* n : {"M2_TE_VERTEX_STATE_MAX", "M2_CLT_Z_CENSUS_MAX", "M2_CLT_DRAW_LIST", "M2_FRAME_TIMING"})
        unsetenv(n);
    s = CltDiagSwitches::from_env();
    EXPECT_EQ(s.vertex_state_max, 256u);
    EXPECT_EQ(s.draw_list, UINT64_MAX);
    EXPECT_EQ(s.draw_prov_frame, 0xFFFFFFFFu);
    EXPECT_FALSE(s.frame_timing);
}

// Every line budget's default when unset and its cap when set too high.
TEST(CltDiagSwitches, BudgetsDefaultAndCap) {
    const char* names[] = {"M2_CLT_Z_SURFACE_TRACE_MAX", "M2_CLT_SUPER_TRACE_MAX", "M2_CLT_UNSUPPORTED_DIAG_MAX",
                           "M2_TE_VERTEX_STATE_MAX",     "M2_CLT_Z_CENSUS_MAX",    "M2_CLT_DEST_MAX",
                           "M2_CONFIG_TEXTURE_TRACE_MAX", "M2_CLT_DRAW_CURSOR_MAX", "M2_LIVERY_DRAW_DIAG_MAX"};
    auto budgets = [] {
        const CltDiagSwitches s = CltDiagSwitches::from_env();
        return std::vector<uint64_t>{s.z_surface_max, s.super_max,    s.unsupported_max,
                                     s.vertex_state_max, s.z_census_max, s.dest_max,
                                     s.config_texture_max, s.draw_cursor_max, s.livery_draw_max};
    };
    for (const char* n : names) unsetenv(n);
    EXPECT_EQ(budgets(), (std::vector<uint64_t>{256, 128, 64, 256, 64, 128, 256, 4096, 64}));
    for (const char* n : names) setenv(n, "100000", 1);
    EXPECT_EQ(budgets(), (std::vector<uint64_t>{1024, 512, 1024, 4096, 128, 512, 1024, 20000, 256}));
    for (const char* n : names) setenv(n, "7", 1);
    EXPECT_EQ(budgets(), (std::vector<uint64_t>{7, 7, 7, 7, 7, 7, 7, 7, 7}));
    // The draw cursor and livery budgets read 0 and below as their defaults.
    setenv("M2_CLT_DRAW_CURSOR_MAX", "0", 1);
    setenv("M2_LIVERY_DRAW_DIAG_MAX", "-3", 1);
    EXPECT_EQ(budgets()[7], 4096u);
    EXPECT_EQ(budgets()[8], 64u);
    for (const char* n : names) unsetenv(n);
}

TEST(CltDiagLines, ConfigTextureAdmitClosesOncePerStage) {
    Capture cap;
    uint32_t counter = 0;
    bool flag = false;
    EXPECT_TRUE(config_texture_trace_admit_with(cap.f, 2, "draw", &counter, &flag));
    EXPECT_TRUE(config_texture_trace_admit_with(cap.f, 2, "draw", &counter, &flag));
    EXPECT_FALSE(config_texture_trace_admit_with(cap.f, 2, "draw", &counter, &flag));
    EXPECT_FALSE(config_texture_trace_admit_with(cap.f, 2, "draw", &counter, &flag));
    EXPECT_EQ(cap.text(), "[config-texture] stage=draw cap reached at 2 \xE2\x80\x94 further entries suppressed\n");
    // Without a counter or a flag to keep, nothing is admitted nor printed.
    EXPECT_FALSE(config_texture_trace_admit_with(cap.f, 2, "draw", nullptr, &flag));
    EXPECT_FALSE(config_texture_trace_admit_with(cap.f, 0, "draw", &counter, nullptr));
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(cap.text(), "[config-texture] stage=draw cap reached at 2 \xE2\x80\x94 further entries suppressed\n");
}

TEST(CltDiagLines, ListDumpFileHeaderAndRecords) {
    char path[] = "/tmp/clt_list_dump_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 10; ++i) words.push_back(0x10000000u + i);
    ASSERT_TRUE(clt_write_list_dump(path, 42, words.data(), words.size()));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(),
              "# m2-clt-list-dump v1 exec=42 words=10\n"
              "10000000 10000001 10000002 10000003 10000004 10000005 10000006 10000007\n"
              "10000008 10000009\n");
    std::remove(path);
    // An unwritable path is reported and the run goes on.
    EXPECT_FALSE(clt_write_list_dump("/nonexistent-dir/x/dump.txt", 1, words.data(), words.size()));
    EXPECT_FALSE(clt_write_list_dump(path, 1, words.data(), 0));
    // Refused arguments leave no file behind.
    EXPECT_FALSE(clt_write_list_dump("", 1, words.data(), words.size()));
    EXPECT_FALSE(clt_write_list_dump(nullptr, 1, words.data(), words.size()));
    EXPECT_FALSE(clt_write_list_dump(path, 1, nullptr, words.size()));
    EXPECT_FALSE(clt_write_list_dump(path, 1, words.data(), 4194305));
    EXPECT_FALSE(std::ifstream(path).good());
}

// Two list dumps to a folder that does not exist.
TEST(CltDiagChild, DISABLED_UnwritableListDumps) {
    const uint32_t words[2] = {1, 2};
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(clt_write_list_dump("/nonexistent-dir/x/dump.txt", 1, words, 2));
}

// A list dump that cannot be written is reported once.
TEST(CltDiagProcess, UnwritableListDumpReportedOnce) {
    auto run = run_child_test("CltDiagChild.DISABLED_UnwritableListDumps", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-list-dump]"),
              std::vector<std::string>{
                  "[clt-list-dump] cannot write /nonexistent-dir/x/dump.txt; the list dump is skipped"});
}

TEST(CltDiagLines, ZCellDumpMappedAndUnmapped) {
    // Stride 4: two rows of four cells; cell (x, y) at 2 * (4y + x).
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    Capture cap;
    clt_print_z_cell_dump(cap.f, 3, 0x300000, 4, 5, bytes.data(), bytes.size());
    const auto lines = lines_with(cap.text(), "[clt-z-cell]");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[clt-z-cell] list=3 base=0x300000 stride=4 words=5");
    EXPECT_EQ(lines[5], "[clt-z-cell] list=3 x=0 y=1 addr=0x300008 raw=08.09 be=0x809 le=0x908");

    Capture cap2;
    clt_print_z_cell_dump(cap2.f, 3, 0x300000, 4, 5, bytes.data(), 8);  // too few bytes held
    clt_print_z_cell_dump(cap2.f, 3, 0x300000, 0, 5, bytes.data(), bytes.size());  // bad stride
    EXPECT_EQ(cap2.text(),
              "[clt-z-cell] list=3 base=0x300000 stride=4 words=5 unmapped\n"
              "[clt-z-cell] list=3 base=0x300000 stride=0 words=5 unmapped\n");

    // Stride 1: a cell a row, every cell one word after the last.
    Capture one;
    clt_print_z_cell_dump(one.f, 3, 0x300000, 1, 3, bytes.data(), 6);
    EXPECT_EQ(one.text(),
              "[clt-z-cell] list=3 base=0x300000 stride=1 words=3\n"
              "[clt-z-cell] list=3 x=0 y=0 addr=0x300000 raw=00.01 be=0x1 le=0x100\n"
              "[clt-z-cell] list=3 x=0 y=1 addr=0x300002 raw=02.03 be=0x203 le=0x302\n"
              "[clt-z-cell] list=3 x=0 y=2 addr=0x300004 raw=04.05 be=0x405 le=0x504\n");
    // The widest stride dumps, one wider or a base of 0 does not.
    Capture edges;
    clt_print_z_cell_dump(edges.f, 3, 0x300000, 2048, 1, bytes.data(), bytes.size());
    clt_print_z_cell_dump(edges.f, 3, 0x300000, 2049, 1, bytes.data(), bytes.size());
    clt_print_z_cell_dump(edges.f, 3, 0, 4, 1, bytes.data(), bytes.size());
    EXPECT_EQ(edges.text(),
              "[clt-z-cell] list=3 base=0x300000 stride=2048 words=1\n"
              "[clt-z-cell] list=3 x=0 y=0 addr=0x300000 raw=00.01 be=0x1 le=0x100\n"
              "[clt-z-cell] list=3 base=0x300000 stride=2049 words=1 unmapped\n"
              "[clt-z-cell] list=3 base=0 stride=4 words=1 unmapped\n");

    // Stride 1971, eight cells a row: 8513 cells span exactly 4 MiB, the most
    // a dump reads; a row more is refused though the bytes are held.
    const std::vector<uint8_t> big(0x401000);
    Capture at_cap;
    clt_print_z_cell_dump(at_cap.f, 3, 0x300000, 1971, 8513, big.data(), big.size());
    const auto dumped = lines_with(at_cap.text(), "[clt-z-cell]");
    ASSERT_EQ(dumped.size(), 8514u);
    EXPECT_EQ(dumped[0], "[clt-z-cell] list=3 base=0x300000 stride=1971 words=8513");
    Capture past_cap;
    clt_print_z_cell_dump(past_cap.f, 3, 0x300000, 1971, 8521, big.data(), big.size());
    EXPECT_EQ(past_cap.text(), "[clt-z-cell] list=3 base=0x300000 stride=1971 words=8521 unmapped\n");
}

TEST(CltDiagLines, SubstantialTriangle) {
    auto v = [](float x, float y) {
        CltVertex c;
        c.x = x;
        c.y = y;
        return c;
    };
    EXPECT_TRUE(clt_substantial_triangle(v(0, 0), v(20, 0), v(0, 10)));
    EXPECT_FALSE(clt_substantial_triangle(v(0, 0), v(19, 0), v(0, 10)));
    EXPECT_FALSE(clt_substantial_triangle(v(0, 0), v(20, 0), v(40, 10.0f * 0)));  // flat: extent y 0
}

// The destination-blender registers the surface trace names, and the
// neighbours it does not.
TEST(CltDiagLines, DestinationBlenderRegisterNames) {
    const struct {
        uint32_t address;
        const char* name;
    } cases[] = {
        {0x8000, nullptr},           {0x8004, "DBSUPERGENCONTROL"}, {0x8008, "DBUSERCONTROL"},
        {0x800C, "DBDISCARDCONTROL"}, {0x8010, nullptr},             {0x8014, nullptr},
        {0x8018, "DBFBCLIP"},        {0x801C, "DBXWINCLIP"},        {0x8020, "DBYWINCLIP"},
        {0x8024, "DBDESTCONTROL"},   {0x8028, "DBDESTBASEADDR"},    {0x802C, "DBDESTXSTRIDE"},
        {0x8030, "DBSRCCNTL"},       {0x8034, "DBSRCBASEADDR"},     {0x8038, "DBSRCXSTRIDE"},
        {0x803C, "DBSRCOFFSET"},     {0x8040, "DBZCNTL"},           {0x8044, "DBZBASEADDR"},
        {0x8048, "DBZOFFSET"},       {0x804C, "DBZCLIP"},           {0x8050, "DBSSBDSBCNTL"},
        {0x8054, nullptr},           {0x8019, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = clt_db_register_name(c.address);
        if (c.name) {
            EXPECT_STREQ(got, c.name) << std::hex << c.address;
        } else {
            EXPECT_EQ(got, nullptr) << std::hex << c.address;
        }
    }
}

TEST(CltDiagLines, TripwireLogKeepsSixtyFourKeys) {
    Capture cap;
    CltSrcAlphaTripwire wire;
    for (int round = 0; round < 2; ++round)
        for (uint32_t k = 0; k < 70; ++k)
            EXPECT_FALSE(wire.check(cap.f, CltTripwireMode::Log, "written-alpha", 5, k, 1, 2, 3, 4, 5, 6));
    const auto lines = lines_with(cap.text(), "[clt-srcalpha16]");
    // 64 remembered keys once each, the 6 beyond every time they occur.
    EXPECT_EQ(lines.size(), 64u + 6u * 2u);
    EXPECT_EQ(lines[0],
              "[clt-srcalpha16] hit=1 site=written-alpha list=5 dbuser=0 dbsrc=0x1 a=0x2 b=0x3 alu=0x4 srcalpha=0x5 "
              "destalpha=0x6");
    // Off: no line, no exit and no hit counted.
    Capture quiet;
    CltSrcAlphaTripwire off;
    EXPECT_FALSE(off.check(quiet.f, CltTripwireMode::Off, "rgb-refused", 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(off.check(quiet.f, CltTripwireMode::Log, "written-alpha", 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(lines_with(quiet.text(), "[clt-srcalpha16]"),
              std::vector<std::string>{"[clt-srcalpha16] hit=1 site=written-alpha list=0 dbuser=0 dbsrc=0 a=0 b=0 "
                                       "alu=0 srcalpha=0 destalpha=0"});
    // Exit modes.
    CltSrcAlphaTripwire other;
    EXPECT_TRUE(other.check(cap.f, CltTripwireMode::All, "written-alpha", 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(other.check(cap.f, CltTripwireMode::RgbRefused, "written-alpha", 0, 9, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(other.check(cap.f, CltTripwireMode::RgbRefused, "rgb-refused", 0, 9, 0, 0, 0, 0, 0, 0));
}

TEST(CltDiagChild, DISABLED_TripwireAllEndsTheProcess) {
    clt_srcalpha16_tripwire("written-alpha", 3, 0x20, 0, 0, 0, 0, 0, 0);
    std::fprintf(stderr, "still running\n");
}

TEST(CltDiagProcess, TripwireAllExitsWithStatus86) {
    auto run = run_child_test("CltDiagChild.DISABLED_TripwireAllEndsTheProcess",
                              {{"M2_CLT_SRCALPHA16_TRIPWIRE", "all"}});
    EXPECT_EQ(run.status, 86);
    const auto lines = lines_with(run.err, "[clt-srcalpha16]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[clt-srcalpha16] hit=1 site=written-alpha list=3 dbuser=0x20 dbsrc=0 a=0 b=0 alu=0 srcalpha=0 "
              "destalpha=0");
    EXPECT_EQ(run.err.find("still running"), std::string::npos);
}

// Blend states read for drawing: code 2 with destination alpha 2, then 3;
// code 3 with destination alpha 2 from a 16-bit source, then from a 32-bit
// one.
TEST(CltDiagChild, DISABLED_WrittenAlphaStates) {
    GuestCltInterpreter in(nullptr);
    auto probe = [&](const char* what) {
        std::fprintf(stderr, "[probe] %s code=%u\n", what, in.blend_code());
        in.destination_blend_state();
    };
    test::set_registers(in, {{te::DBUSERCONTROL, 0x40}, {te::DBMULTACNTL, 0x40}, {te::DBMULTBCNTL, 0x70},
                             {te::DBDESTALPHACNTL, 2}});
    probe("code2");
    test::set_registers(in, {{te::DBDESTALPHACNTL, 3}});
    probe("dest3");
    test::set_registers(in, {{te::DBUSERCONTROL, 0x60}, {te::DBMULTACNTL, 0}, {te::DBMULTBCNTL, 2}, {te::DBALUCNTL, 0},
                             {te::DBDESTALPHACNTL, 2}, {te::DBSSBDSBCNTL, 2}});
    probe("code3");
    test::set_registers(in, {{te::DBSSBDSBCNTL, 0}, {te::DBSRCCNTL, 1}});
    probe("src32");
}

// The tripwire's written-alpha site fires for blend codes 2 and 3 writing
// destination alpha 2 from a 16-bit source only.
TEST(CltDiagProcess, WrittenAlphaTripwireSite) {
    auto run = run_child_test("CltDiagChild.DISABLED_WrittenAlphaStates", {{"M2_CLT_SRCALPHA16_TRIPWIRE", "log"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "[probe] code2 code=2\n"
              "[clt-srcalpha16] hit=1 site=written-alpha list=0 dbuser=0x40 dbsrc=0 a=0x40 b=0x70 alu=0 srcalpha=0 "
              "destalpha=0x2\n"
              "[probe] dest3 code=2\n"
              "[probe] code3 code=3\n"
              "[clt-srcalpha16] hit=2 site=written-alpha list=0 dbuser=0x60 dbsrc=0 a=0 b=0x2 alu=0 srcalpha=0 "
              "destalpha=0x2\n"
              "[probe] src32 code=3\n");
}

// Three draws under code 2 writing destination alpha 2: two with no
// register write between them, then one after a change of DBUSERCONTROL.
TEST(CltDiagChild, DISABLED_WrittenAlphaDraws) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x40}, {te::DBMULTACNTL, 0x40}, {te::DBMULTBCNTL, 0x70},
                             {te::DBDESTALPHACNTL, 2}});
    const std::vector<std::vector<float>> tri = {{0, 0}, {10, 0}, {0, 10}};
    test::ListBuilder b;
    b.vtx(te::kVtxNew, tri).vtx(te::kVtxNew, tri).reg1(te::DBUSERCONTROL, 0x640).vtx(te::kVtxNew, tri);
    if (std::getenv("CLT_TEXTURE_WRITE"))  // a texture register between two draws, then a blender write
        b.reg1(te::TXTCONST0, 1).vtx(te::kVtxNew, tri).reg1(te::DBUSERCONTROL, 0x240).vtx(te::kVtxNew, tri);
    test::run(in, b);
}

// A draw of the same registers as the one before it adds no hit; a later
// state counts the hits of the draws before it.
TEST(CltDiagProcess, WrittenAlphaTripwireCountsOneHitPerState) {
    auto run = run_child_test("CltDiagChild.DISABLED_WrittenAlphaDraws", {{"M2_CLT_SRCALPHA16_TRIPWIRE", "log"}});
    ASSERT_EQ(run.status, 0) << run.err;
    // A texture register written between draws leaves the blend state as it
    // was, but its draw is a hit of its own (silent: the state is known).
    auto textured = run_child_test("CltDiagChild.DISABLED_WrittenAlphaDraws",
                                   {{"M2_CLT_SRCALPHA16_TRIPWIRE", "log"}, {"CLT_TEXTURE_WRITE", "1"}});
    ASSERT_EQ(textured.status, 0) << textured.err;
    const auto lines = lines_with(textured.err, "[clt-srcalpha16]");
    ASSERT_EQ(lines.size(), 3u) << textured.err;
    EXPECT_EQ(lines[2], "[clt-srcalpha16] hit=4 site=written-alpha list=0 dbuser=0x240 dbsrc=0 a=0x40 b=0x70 "
                        "alu=0 srcalpha=0 destalpha=0x2");
    EXPECT_EQ(lines_with(run.err, "[clt-srcalpha16]"),
              (std::vector<std::string>{"[clt-srcalpha16] hit=1 site=written-alpha list=0 dbuser=0x40 dbsrc=0 a=0x40 "
                                        "b=0x70 alu=0 srcalpha=0 destalpha=0x2",
                                        "[clt-srcalpha16] hit=2 site=written-alpha list=0 dbuser=0x640 dbsrc=0 "
                                        "a=0x40 b=0x70 alu=0 srcalpha=0 destalpha=0x2"}))
        << run.err;
}

// A draw refused because the blend would read the RGB of a 16-bit source.
TEST(CltDiagChild, DISABLED_RgbRefusedDraw) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x40}, {te::DBMULTACNTL, 0x10}, {te::DBMULTBCNTL, 0},
                             {te::DBALUCNTL, 0}});
    std::fprintf(stderr, "[probe] code=%u\n", in.blend_code());
    test::ListBuilder b;
    b.vtx(te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}});
    // Refused for another reason in the same state: no line of its own.
    b.reg1(te::DBDESTALPHACNTL, 1).vtx(te::kVtxNew, {{0, 0}}).vtx(0, {{10, 0}});
    test::run(in, b);
    std::fprintf(stderr, "[probe] continuation=%llu\n",
                 static_cast<unsigned long long>(in.reject_count(CltReject::PrimitiveContinuation)));
}

TEST(CltDiagProcess, RgbRefusedTripwireSite) {
    auto run = run_child_test("CltDiagChild.DISABLED_RgbRefusedDraw", {{"M2_CLT_SRCALPHA16_TRIPWIRE", "log"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "[probe] code=11\n"
              "[clt-srcalpha16] hit=1 site=rgb-refused list=0 dbuser=0x40 dbsrc=0 a=0x10 b=0 alu=0 srcalpha=0 "
              "destalpha=0\n"
              "[probe] continuation=1\n");
}

TEST(CltDiagSnapshot, FreshInterpreter) {
    GuestCltInterpreter in(nullptr);
    const std::string tex0 =
        "\"tram_base\":0,\"tram_size\":0,\"width\":0,\"height\":0,\"source_address\":0,\"source_span\":0,"
        "\"source_checksum\":0,\"decoded_checksum_valid\":false,\"decoded_checksum\":0}";
    EXPECT_EQ(in.diagnostic_snapshot(), "{\"registers\":[],\"textures\":[{\"role\":\"current\"," + tex0 +
                                            ",{\"role\":\"db_source\"," + tex0 + "],\"pending_texture_bytes\":0}");
}

TEST(CltDiagSnapshot, RegistersAndListedTextures) {
    GuestCltInterpreter in(nullptr);
    // The first register slot is listed too.
    test::set_registers(in, {{0, 5}, {te::DBUSERCONTROL, 0x600}, {te::TXTLODBASE0, 0x1000}});
    CltTexture t;
    t.tram_base = 0x1000;
    t.tram_size = 0x200;
    t.width = 16;
    t.height = 8;
    t.decoded_valid = true;
    t.decoded_checksum = 77;
    in.textures().listed.push_back(t);
    const std::string j = in.diagnostic_snapshot();
    EXPECT_EQ(j.rfind("{\"registers\":[[0,5],[25620,4096],[32776,1536]],\"textures\":[{\"role\":\"current\"", 0), 0u) << j;
    EXPECT_NE(j.find("{\"role\":\"cached\",\"tram_base\":4096,\"tram_size\":512,\"width\":16,\"height\":8,"
                     "\"source_address\":0,\"source_span\":0,\"source_checksum\":0,\"decoded_checksum_valid\":true,"
                     "\"decoded_checksum\":77}"),
              std::string::npos)
        << j;
}

TEST(CltDiagSummaries, PrintOncePerInterpreter) {
    GuestCltInterpreter in(nullptr);
    auto& d = in.diag_state();
    d.vs_vertices = 12;
    d.vs_triangles = 4;
    d.vs_divergences = 1;
    d.vs_first_reported = true;
    CltCensusRecord r;
    r.draws = 3;
    r.first_list = 2;
    r.hdr_index = 5;
    r.hdr = 0x20080002;
    r.triangles = 6;
    r.dbuser = 0x66F;  // destmask 0xF, zbufen, zout, blend, src
    r.dbz = 0x15;      // color lt eq gt
    r.zclip = (576u << 16) | 432u;
    r.bbox[2] = 10;
    r.bbox[3] = 5;
    r.ow[0] = 0.5f;
    r.ow[1] = 1;
    d.census.push_back(r);
    Capture cap;
    // The census summary needs both the census and the final dump.
    in.dump_summaries_to(cap.f, false, false, true);
    in.dump_summaries_to(cap.f, false, true, false);
    in.dump_summaries_to(cap.f, true, true, true);
    in.dump_summaries_to(cap.f, true, true, true);  // the bridge already asked: nothing more
    EXPECT_EQ(cap.text(),
              "[te-state-summary] vertices=12 triangles=4 reference-divergences=1 first-divergence=reported\n"
              "[clt-z-census-summary] state=1 draws=3 first_list=2 hdr_index=5 hdr=0x20080002 tri=6 dbsuper=0 "
              "dbuser=0x66f discard=0 dbz=0x15 destmask=0xf zbufen=1 zout=1 blend=1 src=1 shaded=0 textured=0 "
              "bbox=(0.0,0.0)-(10.0,5.0) ow=[0.5,1] color=(lt1 eq1 gt1) z=(lt0 eq0 gt0) zbase=0 zclip=(576x432) "
              "blendword=0 am=0 bm=0 alu=0 dbin=0 sac=0 dac=0 daconst=0 mode=0 eff=0 aunsup=0\n");
}

// Each depth-control bit prints in its own comparison slot, in the census
// line and in its summary alike.
TEST(CltDiagSummaries, CensusRecordsSplitTheDepthControlBits) {
    struct Case {
        uint32_t dbz;
        const char* fields;
    };
    for (const Case& c : {Case{0x01, " color=(lt1 eq0 gt0) z=(lt0 eq0 gt0) "},
                          Case{0x04, " color=(lt0 eq1 gt0) z=(lt0 eq0 gt0) "},
                          Case{0x10, " color=(lt0 eq0 gt1) z=(lt0 eq0 gt0) "},
                          Case{0x02, " color=(lt0 eq0 gt0) z=(lt1 eq0 gt0) "},
                          Case{0x08, " color=(lt0 eq0 gt0) z=(lt0 eq1 gt0) "},
                          Case{0x20, " color=(lt0 eq0 gt0) z=(lt0 eq0 gt1) "}}) {
        for (bool summary : {false, true}) {
            CltCensusRecord r;
            r.dbz = c.dbz;
            Capture cap;
            clt_print_census_record(cap.f, summary, 1, r);
            const std::string text = cap.text();
            EXPECT_NE(text.find(c.fields), std::string::npos) << text;
        }
    }
}

// Children for the latched execute traces.
TEST(CltDiagChild, DISABLED_ExecuteTraces) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::ListBuilder b;
    b.reg1(te::TXTCONST0, 5);  // not a blender register: no z-surface line
    b.reg(te::DBSUPERGENCONTROL, {0x1, 0x600});
    b.reg(te::DBZCNTL, {0x15});
    b.reg(te::DBZBASEADDR, {0x300000});
    b.reg(te::DBSUPERGENCONTROL, {0x2}, 0x1000);
    test::run(in, b);
    test::run(in, b);
    std::fprintf(stderr, "list_number=%llu\n", static_cast<unsigned long long>(in.list_number()));
}

TEST(CltDiagProcess, ZSurfaceAndSuperTracesWithCaps) {
    auto run = run_child_test("CltDiagChild.DISABLED_ExecuteTraces",
                              {{"M2_CLT_Z_SURFACE_TRACE", "1"},
                               {"M2_CLT_Z_SURFACE_TRACE_MAX", "3"},
                               {"M2_CLT_SUPER_TRACE", "1"},
                               {"M2_CLT_SUPER_TRACE_MAX", "2"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto z = lines_with(run.err, "[clt-z-surface]");
    ASSERT_EQ(z.size(), 4u) << run.err;
    EXPECT_EQ(z[0],
              "[clt-z-surface] frame=0 list=0 hdr_index=2 hdr=0x10018004 reg=DBSUPERGENCONTROL addr=0x8004 op=0 "
              "write=0x1 previous=0 value=0x1");
    EXPECT_EQ(z[1],
              "[clt-z-surface] frame=0 list=0 hdr_index=2 hdr=0x10018004 reg=DBUSERCONTROL addr=0x8008 op=0 "
              "write=0x600 previous=0 value=0x600");
    EXPECT_EQ(z[3], "[clt-z-surface] cap reached at list 0 \xE2\x80\x94 further entries suppressed");
    const auto s = lines_with(run.err, "[clt-super]");
    ASSERT_EQ(s.size(), 3u) << run.err;
    EXPECT_EQ(s[1], "[clt-super] frame=0 list=0 hdr_index=9 hdr=0x10009004 op=0x1000 write=0x2 previous=0x1 "
                    "value=0x3");
    EXPECT_EQ(s[2], "[clt-super] cap reached at list 1 \xE2\x80\x94 further entries suppressed");
    // The z-surface trace numbers lists.
    EXPECT_NE(run.err.find("list_number=2"), std::string::npos);

    // The super trace alone prints no z-surface line.
    auto super = run_child_test("CltDiagChild.DISABLED_ExecuteTraces", {{"M2_CLT_SUPER_TRACE", "1"}});
    EXPECT_EQ(super.status, 0) << super.err;
    EXPECT_FALSE(lines_with(super.err, "[clt-super]").empty()) << super.err;
    EXPECT_TRUE(lines_with(super.err, "[clt-z-surface]").empty()) << super.err;
}

TEST(CltDiagChild, DISABLED_DrawsAndDumps) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::set_registers(in, {{te::DBZBASEADDR, 0x300000}, {te::DBDESTXSTRIDE, 4}, {te::DBUSERCONTROL, 0x600},
                             {te::DBSRCCNTL, 0x2}});
    test::ListBuilder b;
    b.vtx(te::kVtxNew, {{0, 0}, {100, 0}, {0, 50}});
    b.vtx(te::kVtxNew, {{0, 0}, {1, 0}, {0, 1}});
    CltMemorySnapshot snap;
    test::add_range(snap, 0x300000, {0x00010002, 0x00030004, 0x00050006, 0x00070008});
    const CltExecResult r = test::run(in, b, &snap);
    std::fprintf(stderr, "substantial=%u\n", r.substantial);
    test::run(in, b, &snap);  // the census state is already known
}

// A strip of two triangles, then a continuation that adds two more; then a
// list of a single word; then draw notes without vertices and with two,
// which describe nothing.
TEST(CltDiagChild, DISABLED_ContinuedDraws) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x600}});
    test::ListBuilder b;
    b.vtx(te::kVtxNew, {{0, 0}, {100, 0}, {0, 50}, {100, 50}});
    b.vtx(0, {{0, 100}, {100, 100}});
    test::run(in, b, nullptr);
    test::ListBuilder one;
    one.word(0x30000000u);
    test::run(in, one, nullptr);
    const CltVertex two[2] = {};
    in.draw_prov_note(0x20000000u, false, 0, 0, nullptr, 3, CltDepth{}, false);
    in.draw_prov_note(0x20000000u, false, 0, 0, two, 2, CltDepth{}, false);
}

// Draws of a continued primitive get their provenance and destination lines
// like new ones, each destination line naming its own triangle's vertices.
// A list of one word is dumped like any other (the draw list selected
// numbers the lists from 1).
TEST(CltDiagProcess, ContinuedDrawsHaveProvenanceAndDestinationLines) {
    char path[] = "/tmp/clt_one_word_dump_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto run = run_child_test("CltDiagChild.DISABLED_ContinuedDraws", {{"M2_DRAW_PROV_FRAME", "0"},
                                                                       {"M2_CLT_DEST_TRACE", "1"},
                                                                       {"M2_CLT_DRAW_LIST", "2"},
                                                                       {"M2_CLT_LIST_DUMP", path}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto prov = lines_with(run.err, "[draw-prov]");
    ASSERT_EQ(prov.size(), 4u) << run.err;
    EXPECT_NE(prov[3].find(" bbox=(0.0,50.0)-(100.0,100.0) "), std::string::npos) << prov[3];
    std::vector<std::string> dest;
    for (const std::string& line : lines_with(run.err, "[clt-dest] "))
        dest.push_back(line.substr(0, line.find(" bbox=")));
    EXPECT_EQ(dest, (std::vector<std::string>{
                        "[clt-dest] list=1 hdr_index=0 hdr=0x20080003 new=1 rm=0 shaded=0 textured=0 tri=(1,2,3)",
                        "[clt-dest] list=1 hdr_index=0 hdr=0x20080003 new=1 rm=0 shaded=0 textured=0 tri=(4,2,3)",
                        "[clt-dest] list=1 hdr_index=9 hdr=0x20000001 new=0 rm=0 shaded=0 textured=0 tri=(4,5,3)",
                        "[clt-dest] list=1 hdr_index=9 hdr=0x20000001 new=0 rm=0 shaded=0 textured=0 tri=(4,5,6)"}))
        << run.err;
    std::ifstream in(path);
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dump, "# m2-clt-list-dump v1 exec=2 words=1\n30000000\n");
    // The list dump alone prints no depth cells.
    EXPECT_TRUE(lines_with(run.err, "[clt-z-cell]").empty()) << run.err;
    std::remove(path);

    // Without the destination trace the continued triangles go to the batch
    // together, and each still has its line.
    auto batched = run_child_test("CltDiagChild.DISABLED_ContinuedDraws", {{"M2_DRAW_PROV_FRAME", "0"}});
    EXPECT_EQ(batched.status, 0) << batched.err;
    const auto lines = lines_with(batched.err, "[draw-prov]");
    ASSERT_EQ(lines.size(), 4u) << batched.err;
    for (size_t i = 2; i < 4; ++i)
        EXPECT_EQ(lines[i].rfind("[draw-prov] frame=0 order=" + std::to_string(i) +
                                     " exec=0 header=0x20000001 tex=0 serve=0x0 bbox=(0.0,50.0)-(100.0,100.0) ",
                                 0),
                  0u)
            << lines[i];
}

TEST(CltDiagProcess, DrawDiagnosticsAndDumps) {
    char path[] = "/tmp/clt_child_dump_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto run = run_child_test("CltDiagChild.DISABLED_DrawsAndDumps", {{"M2_CLT_Z_CELL_DUMP", "3"},
                                                                      {"M2_CLT_Z_SURFACE_TRACE_FROM", "1"},
                                                                      {"M2_CLT_DRAW_LIST", "1"},
                                                                      {"M2_CLT_LIST_DUMP", path},
                                                                      {"M2_CLT_FRAME_TRACE", "1"},
                                                                      {"M2_CLT_Z_CENSUS", "1"},
                                                                      {"M2_CLT_Z_CENSUS_MAX", "1"},
                                                                      {"M2_DRAW_PROV_FRAME", "0"}});
    EXPECT_EQ(run.status, 0) << run.err;
    // The depth-cell dump of the first list, read from the snapshot.
    const auto cells = lines_with(run.err, "[clt-z-cell]");
    ASSERT_EQ(cells.size(), 4u) << run.err;
    EXPECT_EQ(cells[0], "[clt-z-cell] list=1 base=0x300000 stride=4 words=3");
    EXPECT_EQ(cells[3], "[clt-z-cell] list=1 x=2 y=0 addr=0x300004 raw=00.03 be=0x3 le=0x300");
    // A dump of one cell.
    auto one = run_child_test("CltDiagChild.DISABLED_DrawsAndDumps",
                              {{"M2_CLT_Z_CELL_DUMP", "1"}, {"M2_CLT_Z_SURFACE_TRACE_FROM", "1"}});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(lines_with(one.err, "[clt-z-cell]"),
              (std::vector<std::string>{"[clt-z-cell] list=1 base=0x300000 stride=4 words=1",
                                        "[clt-z-cell] list=1 x=0 y=0 addr=0x300000 raw=00.01 be=0x1 le=0x100"}))
        << one.err;
    EXPECT_NE(run.err.find("substantial=1\n"), std::string::npos) << run.err;
    // One census state (the cap is 1, both draws share it), then the summary at teardown.
    const auto census = lines_with(run.err, "[clt-z-census]");
    ASSERT_EQ(census.size(), 1u) << run.err;
    EXPECT_EQ(census[0],
              "[clt-z-census] state=0 first_list=1 hdr_index=0 hdr=0x20080002 tri=1 dbsuper=0 dbuser=0x600 discard=0 "
              "dbz=0 destmask=0 zbufen=1 zout=1 blend=0 src=0 shaded=0 textured=0 bbox=(0.0,0.0)-(100.0,50.0) "
              "ow=[0,0] color=(lt0 eq0 gt0) z=(lt0 eq0 gt0) zbase=0x300000 zclip=(0x0) blendword=0 am=0 bm=0 alu=0 "
              "dbin=0x2 sac=0 dac=0 daconst=0 mode=0 eff=0 aunsup=0");
    const auto summary = lines_with(run.err, "[clt-z-census-summary]");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("[clt-z-census-summary] state=1 draws=4 first_list=1 ", 0), 0u) << summary[0];
    const auto prov = lines_with(run.err, "[draw-prov]");
    ASSERT_EQ(prov.size(), 4u) << run.err;
    EXPECT_EQ(prov[0],
              "[draw-prov] frame=0 order=0 exec=1 header=0x20080002 tex=0 serve=0x0 bbox=(0.0,0.0)-(100.0,50.0) "
              "ow=[0,0] ztest=1 zwrite=1 zfunc=0 blend=0 pip=0 exp=0 lod0=0 dbuser=0x600 dest=0 stride=4 src=0 "
              "zbase=0x300000");
    // The list dump of list 0.
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "# m2-clt-list-dump v1 exec=1 words=14");
    std::remove(path);
}

// Three untextured draws of one depth and blend state, each reaching past the
// others on a different side: a shaded one, a shaded one with w, a flat one.
TEST(CltDiagChild, DISABLED_UntexturedDrawsOfOneState) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x600}});
    test::ListBuilder b;
    b.vtx(te::kVtxNew | te::kVtxShaded,
          {{0, 0, 0.1f, 0.2f, 0.3f, 0.25f}, {100, 0, 0.1f, 0.2f, 0.3f, 0.5f}, {0, 50, 0.4f, 0.5f, 0.6f, 1}});
    b.vtx(te::kVtxNew | te::kVtxShaded | te::kVtxPerspective,
          {{20, 10, 1, 1, 1, 1, 0.5f}, {160, 10, 1, 1, 1, 1, 2}, {20, 70, 1, 1, 1, 1, 1}});
    b.vtx(te::kVtxNew, {{-5, -8}, {50, -8}, {-5, 30}});
    // Two small draws, each of a state of its own.
    b.reg1(te::DBZCNTL, 0x15);
    b.vtx(te::kVtxNew, {{0, 0}, {4, 0}, {0, 4}});
    b.reg1(te::DBZCNTL, 0x2A);
    b.vtx(te::kVtxNew, {{0, 0}, {4, 0}, {0, 4}});
    // The same again under a depth clip of its own.
    b.reg1(te::DBZCLIP, 0x027F01DF);
    b.vtx(te::kVtxNew, {{0, 0}, {4, 0}, {0, 4}});
    test::run(in, b);
    if (std::getenv("CLT_UNTEX_EDGES")) {
        // Draws just under 40 x 20, then 70 of 40 x 20 exactly.
        test::ListBuilder e;
        e.vtx(te::kVtxNew, {{0, 0}, {39.5f, 0}, {0, 20}});
        e.vtx(te::kVtxNew, {{0, 0}, {40, 0}, {0, 19.5f}});
        for (int i = 0; i < 70; ++i) e.vtx(te::kVtxNew, {{0, 0}, {40, 0}, {0, 20}});
        test::run(in, e);
    }
    if (std::getenv("CLT_UNTEX_STRIP")) {
        // A 40 x 20 strip, then one vertex that continues it.
        test::ListBuilder c;
        c.vtx(te::kVtxNew, {{0, 0}, {40, 0}, {0, 20}});
        c.vtx(0, {{40, 20}});
        test::run(in, c);
    }
}

// One small draw under a value of its own in every register the census
// keeps, then one more draw after each register changes by one.
TEST(CltDiagChild, DISABLED_CensusRegisters) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    const std::pair<uint16_t, uint32_t> regs[] = {
        {te::DBSUPERGENCONTROL, 0x10}, {te::DBUSERCONTROL, 0x600},   {te::DBDISCARDCONTROL, 0x8},
        {te::DBZCNTL, 0x15},           {te::DBZBASEADDR, 0x300000},  {te::DBZCLIP, 0x00400030},
        {te::DBMULTACNTL, 0x40},       {te::DBMULTBCNTL, 0x50},      {te::DBALUCNTL, 0x60},
        {te::DBSRCCNTL, 0x70},         {te::DBSRCALPHACNTL, 0x80},   {te::DBDESTALPHACNTL, 0x90},
        {te::DBDESTALPHACONST, 0xA0}};
    for (const auto& [reg, value] : regs) test::set_registers(in, {{reg, value}});
    test::ListBuilder b;
    b.vtx(te::kVtxNew, {{0, 0}, {4, 0}, {0, 4}});
    for (const auto& [reg, value] : regs) {
        b.reg1(reg, value + 1);
        b.vtx(te::kVtxNew, {{0, 0}, {4, 0}, {0, 4}});
    }
    test::run(in, b);
}

// The census line carries each register, and a change in any one of them
// opens a state of its own.
TEST(CltDiagProcess, CensusStatesKeepEveryRegister) {
    auto run = run_child_test("CltDiagChild.DISABLED_CensusRegisters", {{"M2_CLT_Z_CENSUS", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto census = lines_with(run.err, "[clt-z-census]");
    ASSERT_EQ(census.size(), 14u) << run.err;
    EXPECT_EQ(census[0],
              "[clt-z-census] state=0 first_list=0 hdr_index=0 hdr=0x20080002 tri=1 dbsuper=0x10 dbuser=0x600 "
              "discard=0x8 dbz=0x15 destmask=0 zbufen=1 zout=1 blend=0 src=0 shaded=0 textured=0 "
              "bbox=(0.0,0.0)-(4.0,4.0) ow=[0,0] color=(lt1 eq1 gt1) z=(lt0 eq0 gt0) zbase=0x300000 zclip=(64x48) "
              "blendword=0 am=0x40 bm=0x50 alu=0x60 dbin=0x70 sac=0x80 dac=0x90 daconst=0xa0 mode=0 eff=0 aunsup=0");
    EXPECT_NE(census[13].find(" dbin=0x71 sac=0x81 dac=0x91 daconst=0xa1 "), std::string::npos) << census[13];
}

// Three lists of one draw each, every list under a depth control of its own.
TEST(CltDiagChild, DISABLED_CensusOverThreeLists) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    for (uint32_t list = 0; list < 3; ++list) {
        test::ListBuilder b;
        b.reg1(te::DBZCNTL, 0x10 + list);
        b.vtx(te::kVtxNew, {{0, 0}, {4, 0}, {0, 4}});
        test::run(in, b);
    }
}

// The census gathers draws from its first list on: that list's draw opens
// the first state, and a first list past the last one gathers nothing.
TEST(CltDiagProcess, CensusStartsAtItsFirstList) {
    const struct {
        const char* from;  // null: unset
        std::vector<std::string> dbz;
    } cases[] = {
        {nullptr, {"0x10", "0x11", "0x12"}},
        {"1", {"0x11", "0x12"}},
        {"2", {"0x12"}},
        {"3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from ? c.from : "unset");
        // A list picked for dumping numbers the lists.
        std::vector<std::pair<std::string, std::string>> env = {{"M2_CLT_Z_CENSUS", "1"}, {"M2_CLT_DRAW_LIST", "100"}};
        if (c.from) env.emplace_back("M2_CLT_Z_CENSUS_LIST_FROM", c.from);
        auto run = run_child_test("CltDiagChild.DISABLED_CensusOverThreeLists", env);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto census = lines_with(run.err, "[clt-z-census] state=");
        ASSERT_EQ(census.size(), c.dbz.size()) << run.err;
        for (size_t i = 0; i < census.size(); ++i) {
            const uint32_t list = 3 - static_cast<uint32_t>(c.dbz.size()) + static_cast<uint32_t>(i);
            EXPECT_NE(census[i].find(" first_list=" + std::to_string(list) + " "), std::string::npos) << census[i];
            EXPECT_NE(census[i].find(" dbz=" + c.dbz[i] + " "), std::string::npos) << census[i];
        }
    }
}

// Untextured draws print from 40 x 20 on, up to 64 lines and a notice.
TEST(CltDiagProcess, UntexturedDrawLinesFromTheirSizeUpToTheirCap) {
    auto run = run_child_test("CltDiagChild.DISABLED_UntexturedDrawsOfOneState",
                              {{"M2_DRAW_DIAG", "1"}, {"CLT_UNTEX_EDGES", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto untex = lines_with(run.err, "[clt-untex]");
    ASSERT_EQ(untex.size(), 65u) << run.err;
    EXPECT_EQ(untex[3], "[clt-untex] cont=0 dbuser=0x600 dbc=0 dma=0 dmb=0 dalu=0 discard=0 dbz=0x2a tab=0 "
                        "rgb=(0.00,0.00,0.00) a=1.00 bbox=(0.0,0.0)-(40.0,20.0) blend=0 ztest=1 zwrite=1 "
                        "header=0x20080002");
    EXPECT_EQ(untex[63], untex[3]);
    EXPECT_EQ(untex[64], "[clt-untex] cap reached at frame 0 \xE2\x80\x94 further entries suppressed");
}

// A draw that continues a strip says so.
TEST(CltDiagProcess, UntexturedDrawLineOfAContinuedStrip) {
    auto run = run_child_test("CltDiagChild.DISABLED_UntexturedDrawsOfOneState",
                              {{"M2_DRAW_DIAG", "1"}, {"CLT_UNTEX_STRIP", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto untex = lines_with(run.err, "[clt-untex]");
    ASSERT_EQ(untex.size(), 5u) << run.err;
    EXPECT_EQ(untex[3].rfind("[clt-untex] cont=0 ", 0), 0u) << untex[3];
    EXPECT_EQ(untex[4].rfind("[clt-untex] cont=1 ", 0), 0u) << untex[4];
    EXPECT_NE(untex[4].find(" bbox=(0.0,0.0)-(40.0,20.0) "), std::string::npos) << untex[4];
}

TEST(CltDiagProcess, UntexturedDrawLinesAndTheCensusBounds) {
    auto run = run_child_test("CltDiagChild.DISABLED_UntexturedDrawsOfOneState",
                              {{"M2_DRAW_DIAG", "1"}, {"M2_CLT_Z_CENSUS", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    // One line per draw, with the mean of the vertices' colours and alphas;
    // unshaded vertices are opaque.
    const auto untex = lines_with(run.err, "[clt-untex]");
    ASSERT_EQ(untex.size(), 3u) << run.err;
    EXPECT_EQ(untex[0],
              "[clt-untex] cont=0 dbuser=0x600 dbc=0 dma=0 dmb=0 dalu=0 discard=0 dbz=0 tab=0 rgb=(0.20,0.30,0.40) "
              "a=0.58 bbox=(0.0,0.0)-(100.0,50.0) blend=0 ztest=1 zwrite=1 header=0x20090002");
    EXPECT_NE(untex[1].find(" rgb=(1.00,1.00,1.00) a=1.00 bbox=(20.0,10.0)-(160.0,70.0) "), std::string::npos)
        << untex[1];
    EXPECT_NE(untex[2].find(" a=1.00 bbox=(-5.0,-8.0)-(50.0,30.0) "), std::string::npos) << untex[2];
    // The census keeps the first state, whose bounds grow on every side, and
    // three more: the last differs only in its depth clip.
    const auto census = lines_with(run.err, "[clt-z-census]");
    ASSERT_EQ(census.size(), 4u) << run.err;
    EXPECT_NE(census[0].find(" shaded=1 textured=0 bbox=(0.0,0.0)-(100.0,50.0) ow=[0,0] "), std::string::npos)
        << census[0];
    EXPECT_NE(census[2].find(" zclip=(0x0) "), std::string::npos) << census[2];
    EXPECT_NE(census[3].find(" dbz=0x2a "), std::string::npos) << census[3];
    EXPECT_NE(census[3].find(" zclip=(639x479) "), std::string::npos) << census[3];
    const auto summary = lines_with(run.err, "[clt-z-census-summary]");
    ASSERT_EQ(summary.size(), 4u) << run.err;
    EXPECT_EQ(summary[0].rfind("[clt-z-census-summary] state=1 draws=3 first_list=0 hdr_index=0 hdr=0x20090002 tri=3 ",
                               0),
              0u)
        << summary[0];
    EXPECT_NE(summary[0].find(" bbox=(-5.0,-8.0)-(160.0,70.0) ow=[0,2] "), std::string::npos) << summary[0];
    EXPECT_EQ(summary[2].rfind("[clt-z-census-summary] state=3 draws=1 ", 0), 0u) << summary[2];
    EXPECT_EQ(summary[3].rfind("[clt-z-census-summary] state=4 draws=1 ", 0), 0u) << summary[3];

    // A table of one state: the first later state prints the cap line, once.
    auto capped = run_child_test("CltDiagChild.DISABLED_UntexturedDrawsOfOneState",
                                 {{"M2_CLT_Z_CENSUS", "1"}, {"M2_CLT_Z_CENSUS_MAX", "1"}});
    EXPECT_EQ(capped.status, 0) << capped.err;
    const auto one = lines_with(capped.err, "[clt-z-census]");
    ASSERT_EQ(one.size(), 2u) << capped.err;
    EXPECT_EQ(one[1], "[clt-z-census] cap reached at 1 states; further states suppressed");
    EXPECT_EQ(lines_with(capped.err, "[clt-z-census-summary]").size(), 1u) << capped.err;
}

// A strip of CLT_TRIANGLES triangles in one list.
TEST(CltDiagChild, DISABLED_LongStrip) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    const char* n = std::getenv("CLT_TRIANGLES");
    const int triangles = n ? std::atoi(n) : 1;
    std::vector<std::vector<float>> vertices;
    for (int i = 0; i < triangles + 2; ++i) vertices.push_back({static_cast<float>(i), static_cast<float>(i & 1)});
    test::ListBuilder b;
    b.vtx(te::kVtxNew, vertices);
    test::run(in, b);
}

// Provenance of a selected frame stops at 4096 draws; the draw after the
// last one admitted prints the cap line, and later draws print nothing.
TEST(CltDiagProcess, DrawProvenanceCapsAtTheFrameBudget) {
    const std::string cap_line = "[draw-prov] cap reached at frame 0 \xE2\x80\x94 further entries suppressed";
    const struct {
        const char* triangles;
        bool capped;
        const char* header;  // of the strip: its vertex count less one
    } cases[] = {{"4096", false, "0x20081001"}, {"4097", true, "0x20081002"}, {"4100", true, "0x20081005"}};
    for (const auto& c : cases) {
        auto run = run_child_test("CltDiagChild.DISABLED_LongStrip",
                                  {{"M2_DRAW_PROV_FRAME", "0"}, {"CLT_TRIANGLES", c.triangles}});
        EXPECT_EQ(run.status, 0) << c.triangles;
        const auto prov = lines_with(run.err, "[draw-prov]");
        ASSERT_EQ(prov.size(), c.capped ? 4097u : 4096u) << c.triangles;
        EXPECT_EQ(prov[4095].rfind(std::string("[draw-prov] frame=0 order=4095 exec=0 header=") + c.header + " ", 0), 0u)
            << prov[4095];
        EXPECT_NE(prov[4095].find(" bbox=(4095.0,0.0)-(4097.0,1.0) "), std::string::npos) << prov[4095];
        if (c.capped) {
            EXPECT_EQ(prov[4096], cap_line) << c.triangles;
        }
    }
}

// One triangle on each of host frames 0 to 2.
TEST(CltDiagChild, DISABLED_TriangleAFrame) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    for (uint32_t frame = 0; frame < 3; ++frame) {
        in.set_host_frame(frame);
        test::ListBuilder b;
        b.vtx(te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}});
        test::run(in, b);
    }
}

// A selected frame's provenance leaves out the draws of the frames around it.
TEST(CltDiagProcess, DrawProvenanceByFrameSkipsOtherFrames) {
    for (const char* frame : {"0", "1", "2"}) {
        auto run = run_child_test("CltDiagChild.DISABLED_TriangleAFrame", {{"M2_DRAW_PROV_FRAME", frame}});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto prov = lines_with(run.err, "[draw-prov]");
        ASSERT_EQ(prov.size(), 1u) << frame << "\n" << run.err;
        EXPECT_EQ(prov[0].rfind(std::string("[draw-prov] frame=") + frame + " order=0 ", 0), 0u) << prov[0];
    }
    auto none = run_child_test("CltDiagChild.DISABLED_TriangleAFrame", {{"M2_DRAW_PROV_FRAME", "5"}});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(lines_with(none.err, "[draw-prov]").empty()) << none.err;
}

// A textured triangle with a loaded 64 x 1, 64 x 2 and 1 x 64 texture in
// turn (and optionally a strip of the first), then one with texturing off.
TEST(CltDiagChild, DISABLED_ServedSizes) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::set_registers(in, {{te::TXTLODBASE0, 0x1000}, {te::TXTADDRCNTL, 0x2000}, {te::TXTTABCNTL, 0x8200}});
    const std::vector<std::vector<float>> tri = {
        {0, 0, 1, 1, 1, 1, 0, 0}, {10, 0, 1, 1, 1, 1, 1, 0}, {0, 10, 1, 1, 1, 1, 0, 1}};
    for (const auto& [w, h] : {std::pair{64, 1}, std::pair{64, 2}, std::pair{1, 64}}) {
        test::give_texture(in, w, h);
        test::ListBuilder b;
        b.vtx(te::kVtxNew | te::kVtxShaded | te::kVtxTextured, tri);
        test::run(in, b);
    }
    // CLT_TRIANGLES more with the 64 x 1 texture, as one strip.
    if (const char* n = std::getenv("CLT_TRIANGLES")) {
        test::give_texture(in, 64, 1);
        std::vector<std::vector<float>> strip;
        for (int i = 0; i < std::atoi(n) + 2; ++i)
            strip.push_back({static_cast<float>(i), static_cast<float>(i & 1), 1, 1, 1, 1, 0, 0});
        test::ListBuilder b;
        b.vtx(te::kVtxNew | te::kVtxShaded | te::kVtxTextured, strip);
        test::run(in, b);
    }
    test::set_registers(in, {{te::TXTADDRCNTL, 0}});
    test::ListBuilder u;
    u.vtx(te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}});
    test::run(in, u);
}

// The served-size filter alone picks the draws by their texture's size,
// whatever the frame; "*" takes every textured draw.
TEST(CltDiagProcess, DrawProvenanceBySize) {
    const struct {
        const char* serve;
        std::vector<std::string> sizes;
    } cases[] = {{"64x1", {"64x1"}}, {"1x64", {"1x64"}}, {"*", {"64x1", "64x2", "1x64"}}, {"64x3", {}}};
    for (const auto& c : cases) {
        auto run = run_child_test("CltDiagChild.DISABLED_ServedSizes", {{"M2_DRAW_PROV_SERVE", c.serve}});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto prov = lines_with(run.err, "[draw-prov]");
        ASSERT_EQ(prov.size(), c.sizes.size()) << c.serve << "\n" << run.err;
        for (size_t i = 0; i < prov.size(); ++i)
            EXPECT_NE(prov[i].find(" tex=1 serve=" + c.sizes[i] + " bbox=(0.0,0.0)-(10.0,10.0) "), std::string::npos)
                << c.serve << ": " << prov[i];
    }
    // Picked by size alone, a process prints up to 20000 lines, then one
    // closing line.
    auto run = run_child_test("CltDiagChild.DISABLED_ServedSizes",
                              {{"M2_DRAW_PROV_SERVE", "64x1"}, {"CLT_TRIANGLES", "20000"}});
    EXPECT_EQ(run.status, 0);
    const auto prov = lines_with(run.err, "[draw-prov]");
    ASSERT_EQ(prov.size(), 20001u);
    EXPECT_EQ(prov[19999].rfind("[draw-prov] frame=0 order=19999 exec=", 0), 0u) << prov[19999];
    EXPECT_NE(prov[19999].find(" tex=1 serve=64x1 bbox=(19998.0,0.0)-(20000.0,1.0) "), std::string::npos)
        << prov[19999];
    EXPECT_EQ(prov[20000], "[draw-prov] cap reached at frame 0 \xE2\x80\x94 further entries suppressed");
}

// Ten triangles of one strip drawn flat, starting at (2, 0) with the viewport
// at (8, 4) and depth testing on; prints what the backend got for each.
TEST(CltDiagChild, DISABLED_FlatStrip) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    in.set_viewport(8, 4, 320, 240, true, 320, 240);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x600}});
    std::vector<std::vector<float>> vertices;
    for (int i = 0; i < 12; ++i) vertices.push_back({static_cast<float>(2 + 10 * i), i % 2 ? 20.0f : 0.0f});
    test::ListBuilder b;
    b.vtx(te::kVtxNew, vertices);
    const CltExecResult r = test::run(in, b);
    for (const auto* d : backend.named("clt_draw"))
        std::fprintf(stderr, "[flat-draw] rgba=(%.2f,%.2f,%.2f,%.2f) xy0=(%g,%g) ztest=%d zwrite=%d\n",
                     static_cast<double>(d->vertices[0].r), static_cast<double>(d->vertices[0].g),
                     static_cast<double>(d->vertices[0].b), static_cast<double>(d->vertices[0].a),
                     static_cast<double>(d->vertices[0].x), static_cast<double>(d->vertices[0].y), d->depth.z_test,
                     d->depth.z_write);
    std::fprintf(stderr, "[flat-result] draws=%u\n", r.draws);
}

// Flat drawing gives each triangle the next of eight colours, moved by the
// viewport, without depth unless asked; its trace stops at its cap with one
// line.
TEST(CltDiagProcess, FlatDrawingColoursDepthAndTraceCap) {
    auto run = run_child_test("CltDiagChild.DISABLED_FlatStrip", {{"M2_TE_VERTEX_STATE_FLAT", "1"},
                                                                  {"M2_TE_VERTEX_STATE_FLAT_TRACE", "1"},
                                                                  {"M2_TE_VERTEX_STATE_MAX", "8"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto draws = lines_with(run.err, "[flat-draw]");
    ASSERT_EQ(draws.size(), 10u) << run.err;
    EXPECT_EQ(draws[0], "[flat-draw] rgba=(0.95,0.18,0.18,1.00) xy0=(10,4) ztest=0 zwrite=0");
    EXPECT_EQ(draws[1].rfind("[flat-draw] rgba=(0.18,0.95,0.35,1.00) ", 0), 0u) << draws[1];
    EXPECT_EQ(draws[7].rfind("[flat-draw] rgba=(0.72,0.78,0.88,1.00) ", 0), 0u) << draws[7];
    EXPECT_EQ(draws[8].rfind("[flat-draw] rgba=(0.95,0.18,0.18,1.00) ", 0), 0u) << draws[8];
    EXPECT_NE(run.err.find("[flat-result] draws=10\n"), std::string::npos) << run.err;
    const auto trace = lines_with(run.err, "[te-flat]");
    ASSERT_EQ(trace.size(), 9u) << run.err;
    EXPECT_EQ(trace[0], "[te-flat] list=0 hdr_index=0 hdr=0x2008000b count=12 ids=(1,2,3) "
                        "bbox=(10.000,4.000)-(30.000,24.000)");
    EXPECT_EQ(trace[8], "[te-flat] cap reached at 8 triangles; further entries suppressed");
    // A cap three short of the triangles: the notice still comes once.
    auto short_cap = run_child_test("CltDiagChild.DISABLED_FlatStrip", {{"M2_TE_VERTEX_STATE_FLAT", "1"},
                                                                        {"M2_TE_VERTEX_STATE_FLAT_TRACE", "1"},
                                                                        {"M2_TE_VERTEX_STATE_MAX", "7"}});
    ASSERT_EQ(short_cap.status, 0) << short_cap.err;
    const auto short_trace = lines_with(short_cap.err, "[te-flat]");
    ASSERT_EQ(short_trace.size(), 8u) << short_cap.err;
    EXPECT_EQ(short_trace[7], "[te-flat] cap reached at 7 triangles; further entries suppressed");

    auto depth = run_child_test("CltDiagChild.DISABLED_FlatStrip",
                                {{"M2_TE_VERTEX_STATE_FLAT", "1"}, {"M2_TE_VERTEX_STATE_FLAT_DEPTH", "1"}});
    ASSERT_EQ(depth.status, 0) << depth.err;
    const auto deep = lines_with(depth.err, "[flat-draw]");
    ASSERT_EQ(deep.size(), 10u) << depth.err;
    EXPECT_EQ(deep[0], "[flat-draw] rgba=(0.95,0.18,0.18,1.00) xy0=(10,4) ztest=1 zwrite=1");
    EXPECT_TRUE(lines_with(depth.err, "[te-flat]").empty());
}

// Render targets whose pixels tell them apart: red is the target address's
// third byte, green steps by 10 along the row.
struct ShadedTargets : test::RecordingBackend {
    bool marked = false;
    bool grab_clt_target_rgba(unsigned target, uint32_t* out, int w, int h) override {
        RecordingBackend::grab_clt_target_rgba(target, out, w, h);
        for (int i = 0; i < w * h; ++i) out[i] = ((target >> 16) & 0xFFu) | (static_cast<uint32_t>(i) * 10u << 8);
        return true;
    }
    // Marked: the two blocks the dump takes next for its 4-pixel images are
    // freed ones holding a red word and a black word just past the pixels,
    // so a read past the last pixel shows in the mean difference.
    void get_size(int* w, int* h) override {
        RecordingBackend::get_size(w, h);
        if (!marked) return;
        auto* dest = static_cast<uint32_t*>(std::malloc(5 * sizeof(uint32_t)));
        auto* src = static_cast<uint32_t*>(std::malloc(5 * sizeof(uint32_t)));
        dest[4] = 0xFFu;
        src[4] = 0;
        std::free(src);
        std::free(dest);
    }
};

// Destinations selected in host frame 0 (0x300000, 0x500000, 0x300000 again,
// none), then 0x600000 in host frame 1; the source is 0x400000, or none with
// CLT_NO_SOURCE. Targets are CLT_TARGET_WIDTH pixels wide (2 when unset) and
// CLT_TARGET_HEIGHT high (1 when unset).
TEST(CltDiagChild, DISABLED_DestinationSelections) {
    ShadedTargets backend;
    const char* width = std::getenv("CLT_TARGET_WIDTH");
    backend.width = width ? std::atoi(width) : 2;
    const char* height = std::getenv("CLT_TARGET_HEIGHT");
    backend.height = height ? std::atoi(height) : 1;
    backend.marked = std::getenv("CLT_TARGET_MARKED") != nullptr;
    GuestCltInterpreter in(&backend);
    test::set_registers(in, {{te::DBSRCBASEADDR, std::getenv("CLT_NO_SOURCE") ? 0u : 0x400000u}});
    uint64_t generation = 0;
    auto select = [&](uint32_t dest) {
        in.set_te_surface_state(0, (320u << 16) | 240u, 0, dest, 320, 0, 0, 0, 0, 0, 0, 0, ++generation);
    };
    for (uint32_t dest : {0x300000u, 0x500000u, 0x300000u, 0u}) select(dest);
    in.set_host_frame(1);
    select(0x600000);
}

// More distinct destinations than the dump keeps (4096) in one frame.
TEST(CltDiagChild, DISABLED_ManyDestinationSelections) {
    ShadedTargets backend;
    backend.width = backend.height = 1;
    GuestCltInterpreter in(&backend);
    uint64_t generation = 0;
    for (uint32_t i = 1; i <= 4100; ++i)
        in.set_te_surface_state(0, (320u << 16) | 240u, 0, i << 12, 320, 0, 0, 0, 0, 0, 0, 0, ++generation);
}

// The dump stops after 4096 distinct destinations.
TEST(CltDiagProcess, SelectionDumpStopsAfter4096Destinations) {
    auto run = run_child_test("CltDiagChild.DISABLED_ManyDestinationSelections", {{"M2_CLT_SELECT_DUMP", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[sel-dump]");
    ASSERT_EQ(lines.size(), 4096u);
    EXPECT_EQ(lines.back().rfind("[sel-dump] host=0 frame=0 dest=0x1000000 ", 0), 0u) << lines.back();
}

// A destination selected by an interpreter with no renderer behind it.
TEST(CltDiagChild, DISABLED_SelectionWithoutABackend) {
    GuestCltInterpreter in(nullptr);
    in.set_te_surface_state(0, (320u << 16) | 240u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
}

// Without a renderer there is no destination to read: the dump is silent.
TEST(CltDiagProcess, SelectionDumpNeedsABackend) {
    auto run = run_child_test("CltDiagChild.DISABLED_SelectionWithoutABackend", {{"M2_CLT_SELECT_DUMP", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[sel-dump]").empty()) << run.err;
}

// One line per destination and frame, with the mean colour of the
// destination and the source and their mean difference.
TEST(CltDiagProcess, SelectionDumpOncePerDestination) {
    const std::string first =
        "[sel-dump] host=0 frame=0 dest=0x300000 got_dest=1 dest_mean=48,5,0 src=0x400000 got_src=1 "
        "src_mean=64,5,0 mad=533";
    const std::string second =
        "[sel-dump] host=0 frame=0 dest=0x500000 got_dest=1 dest_mean=80,5,0 src=0x400000 got_src=1 "
        "src_mean=64,5,0 mad=533";
    const std::string later =
        "[sel-dump] host=1 frame=0 dest=0x600000 got_dest=1 dest_mean=96,5,0 src=0x400000 got_src=1 "
        "src_mean=64,5,0 mad=1066";
    const struct {
        const char* from;
        std::vector<std::string> lines;
    } cases[] = {{"0", {first, second}}, {"1", {}}};
    for (const auto& c : cases) {
        auto run = run_child_test("CltDiagChild.DISABLED_DestinationSelections",
                                  {{"M2_CLT_SELECT_DUMP", "1"}, {"M2_CLT_SELECT_DUMP_FROM", c.from}});
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> want = c.lines;
        want.push_back(later);
        EXPECT_EQ(lines_with(run.err, "[sel-dump]"), want) << c.from;
    }
    // Targets one pixel wide are grabbed as well: the means are that pixel's.
    auto narrow = run_child_test("CltDiagChild.DISABLED_DestinationSelections",
                                 {{"M2_CLT_SELECT_DUMP", "1"}, {"M2_CLT_SELECT_DUMP_FROM", "1"}, {"CLT_TARGET_WIDTH", "1"}});
    EXPECT_EQ(narrow.status, 0) << narrow.err;
    EXPECT_EQ(lines_with(narrow.err, "[sel-dump]"),
              std::vector<std::string>{"[sel-dump] host=1 frame=0 dest=0x600000 got_dest=1 dest_mean=96,0,0 "
                                       "src=0x400000 got_src=1 src_mean=64,0,0 mad=1066"})
        << narrow.err;
    // Without a source there is no difference to take.
    auto alone = run_child_test("CltDiagChild.DISABLED_DestinationSelections",
                                {{"M2_CLT_SELECT_DUMP", "1"}, {"M2_CLT_SELECT_DUMP_FROM", "1"}, {"CLT_NO_SOURCE", "1"}});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(lines_with(alone.err, "[sel-dump]"),
              std::vector<std::string>{"[sel-dump] host=1 frame=0 dest=0x600000 got_dest=1 dest_mean=96,5,0 src=0 "
                                       "got_src=0 src_mean=0,0,0 mad=0"})
        << alone.err;
    // The difference covers the four pixels and nothing past them.
    auto marked = run_child_test("CltDiagChild.DISABLED_DestinationSelections", {{"M2_CLT_SELECT_DUMP", "1"},
                                                                                {"M2_CLT_SELECT_DUMP_FROM", "1"},
                                                                                {"CLT_TARGET_WIDTH", "4"},
                                                                                {"CLT_TARGET_MARKED", "1"}});
    EXPECT_EQ(marked.status, 0) << marked.err;
    EXPECT_EQ(lines_with(marked.err, "[sel-dump]"),
              std::vector<std::string>{"[sel-dump] host=1 frame=0 dest=0x600000 got_dest=1 dest_mean=96,15,0 "
                                       "src=0x400000 got_src=1 src_mean=64,15,0 mad=1066"})
        << marked.err;
    // The widest backend, 4096 pixels, is read.
    auto widest = run_child_test("CltDiagChild.DISABLED_DestinationSelections",
                                 {{"M2_CLT_SELECT_DUMP", "1"}, {"M2_CLT_SELECT_DUMP_FROM", "1"}, {"CLT_TARGET_WIDTH", "4096"}});
    EXPECT_EQ(widest.status, 0) << widest.err;
    EXPECT_EQ(lines_with(widest.err, "[sel-dump]"),
              std::vector<std::string>{"[sel-dump] host=1 frame=0 dest=0x600000 got_dest=1 dest_mean=96,127,79 "
                                       "src=0x400000 got_src=1 src_mean=64,127,79 mad=1066"})
        << widest.err;
    // A backend of no width or height, or wider or taller than 4096, is not read.
    for (const auto& [width, height] : {std::pair<const char*, const char*>{"0", "1"}, {"4097", "1"}, {"1", "0"},
                                        {"1", "4097"}}) {
        auto unread = run_child_test("CltDiagChild.DISABLED_DestinationSelections",
                                     {{"M2_CLT_SELECT_DUMP", "1"}, {"M2_CLT_SELECT_DUMP_FROM", "1"},
                                      {"CLT_TARGET_WIDTH", width}, {"CLT_TARGET_HEIGHT", height}});
        EXPECT_EQ(unread.status, 0) << unread.err;
        EXPECT_EQ(lines_with(unread.err, "[sel-dump]"), std::vector<std::string>{"[sel-dump] host=1 frame=0 dest=0x600000 got_dest=0 dest_mean=0,0,0 "
                                           "src=0x400000 got_src=0 src_mean=0,0,0 mad=0"})
            << width << "x" << height;
    }
}

// Two more empty lists than the timing lines' cap, on one interpreter.
TEST(CltDiagChild, DISABLED_ManyTimedLists) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    for (int i = 0; i < 2402; ++i) test::run(in, test::ListBuilder{});
}

// The timing lines stop after 2400 lists.
TEST(CltDiagProcess, ExecTimingStopsAfter2400Lists) {
    auto run = run_child_test("CltDiagChild.DISABLED_ManyTimedLists", {{"M2_FRAME_TIMING", "1"}});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const auto timing = lines_with(run.err, "[exec-timing]");
    ASSERT_EQ(timing.size(), 2400u);
    EXPECT_EQ(timing.back().rfind("[exec-timing] n=2399 words=", 0), 0u) << timing.back();
}

// Timing line with measured material steps, and flat drawing from the
// vertex-state list on. The child runs a register list (list 0), then two
// lists of two untextured draws (lists 1 and 2; a selected draw list makes
// the interpreter number its lists).
TEST(CltDiagProcess, ExecTimingAndFlatDrawingFollowTheirSwitches) {
    auto run = run_child_test("CltDiagChild.DISABLED_DrawsAndDumps", {{"M2_FRAME_TIMING", "1"},
                                                                      {"M2_CLT_DRAW_LIST", "99"},
                                                                      {"M2_TE_VERTEX_STATE_FLAT", "1"},
                                                                      {"M2_TE_VERTEX_STATE_FLAT_TRACE", "1"},
                                                                      {"M2_TE_VERTEX_STATE_LIST_FROM", "2"}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto timing = lines_with(run.err, "[exec-timing]");
    ASSERT_EQ(timing.size(), 3u) << run.err;
    // List 1 draws normally: blend and depth state are timed once per draw.
    EXPECT_NE(timing[1].find(" m0_n=2 "), std::string::npos) << timing[1];
    EXPECT_NE(timing[1].find(" m1_n=2 "), std::string::npos) << timing[1];
    EXPECT_NE(timing[1].find(" m3_n=0 "), std::string::npos) << timing[1];
    // Both draws share one batch, flushed once; a list that draws nothing
    // flushes nothing.
    EXPECT_NE(timing[1].find(" flush_n=1 "), std::string::npos) << timing[1];
    EXPECT_NE(timing[0].find(" flush_n=0 "), std::string::npos) << timing[0];
    // List 2 is drawn flat: no material steps, one flat line per triangle.
    EXPECT_NE(timing[2].find(" m0_n=0 "), std::string::npos) << timing[2];
    const auto flat = lines_with(run.err, "[te-flat]");
    ASSERT_EQ(flat.size(), 2u) << run.err;
    for (const std::string& line : flat) EXPECT_EQ(line.rfind("[te-flat] list=2 ", 0), 0u) << line;
}

// One list per step of new and continued strips and fans, each ending on a
// different vertex of its cycle; prints the vertex state each leaves.
TEST(CltDiagChild, DISABLED_VertexStateAfterEachList) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x600}});
    const std::vector<std::pair<uint32_t, std::vector<std::vector<float>>>> steps = {
        {te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}, {10, 10}}},
        {te::kVtxNew, {{5, 5}}},
        {0, {{6, 5}}},
        {0, {{6, 6}, {7, 7}}},
        {te::kVtxNew | te::kVtxFanOrder, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {-5, 5}}},
        {te::kVtxFanOrder, {{1, 1}}},
        {te::kVtxNew, {{2, 2}, {3, 3}}},
        {te::kVtxNew | te::kVtxFanOrder, {{4, 4}}},
    };
    for (const auto& [flags, vertices] : steps) {
        test::ListBuilder b;
        b.vtx(flags, vertices);
        const CltExecResult r = test::run(in, b);
        const TeVertexState& st = in.vertex_state();
        std::fprintf(stderr, "[state] triangles=%u count=%u sort=%u", r.triangles, st.count, st.sort);
        for (const TeTrackedVertex& s : st.slots)
            std::fprintf(stderr, " %llu@%g,%g", static_cast<unsigned long long>(s.id), s.vertex.x, s.vertex.y);
        std::fprintf(stderr, "\n");
    }
}

// Drawing flat leaves the vertex state that normal drawing leaves.
TEST(CltDiagProcess, FlatDrawingLeavesTheSameVertexState) {
    const auto normal = run_child_test("CltDiagChild.DISABLED_VertexStateAfterEachList", {});
    const auto flat = run_child_test("CltDiagChild.DISABLED_VertexStateAfterEachList",
                                     {{"M2_TE_VERTEX_STATE_FLAT", "1"}});
    EXPECT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(flat.status, 0) << flat.err;
    const auto want = lines_with(normal.err, "[state]");
    ASSERT_EQ(want.size(), 8u) << normal.err;
    EXPECT_EQ(want[1], "[state] triangles=0 count=1 sort=0 5@5,5 0@0,0 0@0,0");
    EXPECT_EQ(lines_with(flat.err, "[state]"), want) << flat.err;
    EXPECT_EQ(lines_with(flat.err, "[te-flat]").size(), 0u);  // the flat lines have their own switch
}

// The census keeps draws only while its switch is on, and only of lists from
// its first one on: the child draws the same state in lists 1 and 2 (a draw
// list chosen numbers the lists).
TEST(CltDiagProcess, CensusKeepsListsFromItsFirstOnlyWhenSwitchedOn) {
    auto from2 = run_child_test("CltDiagChild.DISABLED_DrawsAndDumps",
                                {{"M2_CLT_Z_CENSUS", "1"}, {"M2_CLT_Z_CENSUS_LIST_FROM", "2"}, {"M2_CLT_DRAW_LIST", "9"}});
    ASSERT_EQ(from2.status, 0) << from2.err;
    const auto census = lines_with(from2.err, "[clt-z-census] state=");
    ASSERT_EQ(census.size(), 1u) << from2.err;
    EXPECT_EQ(census[0].rfind("[clt-z-census] state=0 first_list=2 hdr_index=0 hdr=0x20080002 tri=1 ", 0), 0u)
        << census[0];
    auto from3 = run_child_test("CltDiagChild.DISABLED_DrawsAndDumps",
                                {{"M2_CLT_Z_CENSUS", "1"}, {"M2_CLT_Z_CENSUS_LIST_FROM", "3"}, {"M2_CLT_DRAW_LIST", "9"}});
    ASSERT_EQ(from3.status, 0) << from3.err;
    EXPECT_TRUE(lines_with(from3.err, "[clt-z-census]").empty()) << from3.err;
    // The first list set alone opens no census.
    auto off = run_child_test("CltDiagChild.DISABLED_DrawsAndDumps", {{"M2_CLT_Z_CENSUS_LIST_FROM", "0"}, {"M2_CLT_DRAW_LIST", "9"}});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(lines_with(off.err, "[clt-z-census]").empty()) << off.err;
}

}  // namespace
}  // namespace tessel
