// Execute's per-vertex and per-draw diagnostics: the vertex-state trace and
// its reference copy, continuation lines, detail reject and flow lines, the
// destination trace and the texture-state refusal line, with their caps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "graphics/clt/bridge_diag.h"
#include "graphics/clt/clt_diag.h"
#include "graphics/clt/clt_diag_hooks.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "test_clt_util.h"
#include "test_diag_child.h"

namespace tessel {
namespace {

using test::lines_with;
using test::run_child_test;

using DrawDiagCapture = test::DiagCapture;

CltVertex at(float x, float y) {
    CltVertex v;
    v.x = x;
    v.y = y;
    return v;
}

// Steps a strip of four vertices through the trace with the real state given
// by `host`, which the test may falsify.
TEST(CltTeStateTrace, MatchingStatesThenFirstDivergenceOnceAndCap) {
    DrawDiagCapture cap;
    CltDiagInterpState d;
    CltLineBudget budget;
    CltRefVertexState host;
    const CltVertex vs[4] = {at(0, 0), at(10, 0), at(0, 10), at(10, 10)};
    for (uint32_t i = 0; i < 4; ++i) {
        CltTeStateContext c;
        c.header = 0x20080003;  // new strip of four
        c.index = i;
        c.id = i + 1;
        c.count = 4;
        c.print = true;
        // The real state, stepped the same way unless falsified at vertex 3.
        bool emitted = false;
        if (i == 0) {
            host = CltRefVertexState{};
            host.v[0] = vs[0];
            host.id[0] = 1;
            host.count = 1;
        } else if (host.count < 3) {
            host.v[host.count] = vs[i];
            host.id[host.count] = i + 1;
            host.count += 1;
            if (host.count == 3) {
                host.sort = 1;
                emitted = true;
            }
        } else {
            host.v[0] = vs[i];
            host.id[0] = 99;  // falsified slot id
            emitted = true;
        }
        clt_te_state_step(cap.f, d, c, vs[i], host, emitted, budget, 3);
    }
    const std::string out = cap.text();
    const auto lines = lines_with(out, "[te-state] frame=");
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0],
              "[te-state] frame=0 list=0 hdr_index=0 hdr=0x20080003 vertex=0 id=1 new=1 rm=0 count=4 "
              "host-before=(vcnt=0 tsort=0 slots=0,0,0) host-after=(vcnt=1 tsort=0 slots=1,0,0) "
              "reference-before=(vcnt=0 tsort=0 slots=0,0,0) reference-after=(vcnt=1 tsort=0 slots=1,0,0) "
              "ref-ready=0 incoming=(0.000,0.000)");
    EXPECT_EQ(lines[2],
              "[te-state] frame=0 list=0 hdr_index=0 hdr=0x20080003 vertex=2 id=3 new=1 rm=0 count=4 "
              "host-before=(vcnt=2 tsort=0 slots=1,2,0) host-after=(vcnt=3 tsort=1 slots=1,2,3) "
              "reference-before=(vcnt=2 tsort=0 slots=1,2,0) reference-after=(vcnt=3 tsort=1 slots=1,2,3) "
              "ref-ready=1 incoming=(0.000,10.000) tri=(1,2,3) xy=(0.000,0.000),( 10.000,0.000),( 0.000,10.000) "
              "area=50.000 bbox=(0.000,0.000)-(10.000,10.000) ref-tri=(1,2,3)");
    EXPECT_NE(out.find("[te-state] FIRST PRODUCTION-REFERENCE DIVERGENCE frame=0 list=0 hdr_index=0 hdr=0x20080003 "
                       "vertex=3 id=4 new=1 rm=0 count=4\n  reference-before=(vcnt=3 tsort=1 slots=1,2,3)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  reference-after=(vcnt=3 tsort=4 slots=4,2,3) ready=1\n  host-after=(vcnt=3 tsort=1 "
                       "slots=99,2,3) ready=1\n  incoming=(10.000,10.000)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[te-state] cap reached at 3 vertices; further entries suppressed\n"), std::string::npos);
    EXPECT_EQ(d.vs_vertices, 4u);
    EXPECT_EQ(d.vs_triangles, 2u);
    EXPECT_EQ(d.vs_divergences, 1u);
    EXPECT_TRUE(d.vs_first_reported);
    // The reference keeps the vertices of its slots: vertex 3 replaced slot 0.
    const CltVertex* rv = d.vs_reference.v;
    EXPECT_EQ(std::vector<float>({rv[0].x, rv[0].y, rv[1].x, rv[1].y, rv[2].x, rv[2].y}),
              std::vector<float>({10, 10, 10, 0, 0, 10}));
}

TEST(CltDiagDrawLines, ContinuationLineNamesStripOrFan) {
    DrawDiagCapture cap;
    clt_diag_continuation(cap.f, 0x20000000, 1, 1, at(30, 40));
    clt_diag_continuation(cap.f, 0x20100001, 2, 2, at(1.5f, 2));
    EXPECT_EQ(cap.text(),
              "[strip-cont] header=0x20000000 count=1 fan=0 triangles=1 new=(30.000000,40.000000)\n"
              "[fan-cont] header=0x20100001 count=2 fan=1 triangles=2 new=(1.500000,2.000000)\n");
}

// A list with a new strip, a continuation, and a point header; run twice.
TEST(CltDiagDrawChild, DISABLED_ExecuteWithDrawTraces) {
    test::RecordingBackend backend;
    {
        GuestCltInterpreter in(&backend);
        // Destination mask 5 and the Z-buffer enable bit alone.
        test::set_registers(in, {{te::DBUSERCONTROL, 0x405}});
        test::ListBuilder b;
        b.vtx(te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}, {10, 10}});
        b.vtx(0, {{30, 40}});
        b.word(0x40000000u);
        b.word(0x12345678u);
        test::run(in, b);
        test::run(in, b);
        // A branch at the very end of a list leaves it for another list
        // (one header writes its target and the branch).
        test::ListBuilder e;
        e.reg(te::TEINSTRDATA, {0x200000, 0x02});
        test::run(in, e);
        test::run(in, e);
        // A header of no known kind.
        test::ListBuilder u;
        u.word(0x30000000u);
        test::run(in, u);
        // The comparison asked for before the interpreter's end.
        in.dump_te_state_comparison();
        std::fprintf(stderr, "compared\n");
    }
    std::fprintf(stderr, "done\n");
}

// A header filter prints the vertices of that header only: here the
// one-vertex continuation, once per run of the list, each naming its list
// (lists are numbered while a draw list is chosen; the register list is 0).
TEST(CltDiagDrawProcess, VertexStateHeaderFilter) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_ExecuteWithDrawTraces",
                              {{"M2_TE_VERTEX_STATE_TRACE", "1"},
                               {"M2_TE_VERTEX_STATE_HEADER", "0x20000000"},
                               {"M2_CLT_DRAW_LIST", "99"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[te-state] frame=");
    ASSERT_EQ(lines.size(), 2u) << run.err;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with("[te-state] frame=0 list=" + std::to_string(i + 1) +
                                         " hdr_index=9 hdr=0x20000000 vertex=0 "))
            << lines[i];
}

// The bridge trace names each one-vertex continuation whether or not the
// vertex state is traced too.
TEST(CltDiagDrawProcess, BridgeTraceNamesOneVertexContinuations) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_ExecuteWithDrawTraces", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[strip-cont]"),
              std::vector<std::string>(2, "[strip-cont] header=0x20000000 count=1 fan=0 triangles=1 "
                                          "new=(30.000000,40.000000)"))
        << run.err;
}

TEST(CltDiagDrawProcess, VertexStateDestinationAndRejectLines) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_ExecuteWithDrawTraces",
                              {{"M2_TE_VERTEX_STATE_TRACE", "1"},
                               {"M2_TE_VERTEX_STATE_MAX", "2"},
                               {"M2_CLT_UNSUPPORTED_DIAG", "1"},
                               {"M2_CLT_UNSUPPORTED_DIAG_MAX", "1"},
                               {"M2_CLT_BRIDGE_TRACE", "1"},
                               {"M2_CLT_DEST_TRACE", "1"},
                               {"M2_CLT_DEST_MAX", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& e = run.err;
    // Vertex state: two lines, the closing line, no divergence, and the
    // summary with the totals of all ten vertices when the comparison is
    // asked for, not again at destruction.
    EXPECT_EQ(lines_with(e, "[te-state] frame=").size(), 2u) << e;
    EXPECT_EQ(lines_with(e, "[te-state] cap reached at 2 vertices; further entries suppressed").size(), 1u);
    EXPECT_EQ(e.find("DIVERGENCE"), std::string::npos);
    EXPECT_EQ(lines_with(e, "[te-state-summary]"),
              std::vector<std::string>{
                  "[te-state-summary] vertices=10 triangles=6 reference-divergences=0 first-divergence=none"});
    EXPECT_LT(e.find("[te-state-summary]"), e.find("compared\n")) << e;
    // Continuations with the bridge trace.
    EXPECT_EQ(lines_with(e, "[strip-cont]"),
              std::vector<std::string>(2, "[strip-cont] header=0x20000000 count=1 fan=0 triangles=1 "
                                          "new=(30.000000,40.000000)"));
    // Destination: one triangle with its vertices, then the closing line once.
    EXPECT_EQ(lines_with(e, "[clt-dest] "),
              (std::vector<std::string>{
                  "[clt-dest] list=0 hdr_index=0 hdr=0x20080003 new=1 rm=0 shaded=0 textured=0 tri=(1,2,3) "
                  "bbox=(0.0,0.0)-(10.0,10.0) area=50.0 ow=[0,0] dbsuper=0 dbuser=0x405 discard=0 dbz=0 destmask=0x5 "
                  "zbufen=1 zout=0 blend=0 src=0 dbmode=0 dbc=0 dma=0 dmb=0 dalu=0",
                  "[clt-dest] cap reached at 1 entries; further candidates suppressed"}));
    const auto dv = lines_with(e, "[clt-dest-vertex]");
    ASSERT_EQ(dv.size(), 3u);
    EXPECT_EQ(dv[1], "[clt-dest-vertex] list=0 tri=0 id=2 xy=(10,0) ow=0 uv=(0,0) rgba=(0,0,0,1)");
    // Point header: one detail line, then the closing line on the second run.
    EXPECT_EQ(lines_with(e, "[clt-reject] point-type header="),
              std::vector<std::string>{"[clt-reject] point-type header=0x40000000 hdr_index=12 cursor=13 words=14 "
                                       "w1=0x12345678 w2=0 w3=0 list=0 frame=0"});
    // The header budget was spent by the point header: the unknown header
    // only closes it.
    EXPECT_TRUE(lines_with(e, "[clt-reject] unknown-type").empty());
    EXPECT_FALSE(lines_with(e, "[clt-reject] cap reached at frame 0").empty());
    // External branch: one detail line, then its closing line.
    EXPECT_EQ(lines_with(e, "[clt-reject] clt-flow-external"),
              std::vector<std::string>{"[clt-reject] clt-flow-external list=0 frame=0 base=0x100000 words=3 "
                                       "cursor=3 data=0x200000 valid=1 in_list=0 frames=1 prev=10010010 00200000 "
                                       "00000002 next=00000000 00000000 00000000"});
    EXPECT_EQ(lines_with(e, "[clt-reject] cap reached at list 0").size(), 1u);
    EXPECT_NE(e.find("done\n"), std::string::npos);
}

// Three lists (numbered 0 to 2: a draw list is selected), each with a strip
// of two small triangles, a triangle 2048 wide and one 2047 by 2047.
TEST(CltDiagDrawChild, DISABLED_ListsWithAGiantTriangle) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    if (std::getenv("CLT_BLENDED"))  // blending, no source
        test::set_registers(in, {{te::DBUSERCONTROL, 0x40}, {te::DBMULTACNTL, 0x40}, {te::DBMULTBCNTL, 0x70}});
    test::ListBuilder b;
    b.vtx(te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}, {10, 10}});
    b.vtx(te::kVtxNew, {{0, 0}, {2048, 0}, {0, 5}});
    b.vtx(te::kVtxNew, {{0, 0}, {2047, 0}, {0, 2047}});
    for (int i = 0; i < 3; ++i) test::run(in, b);
}

// The destination trace keeps to its list range; with giant-only, to
// triangles 2048 or more across or down.
TEST(CltDiagDrawProcess, DestinationTraceListRangeAndGiants) {
    const std::vector<std::pair<std::string, std::string>> base = {{"M2_CLT_DEST_TRACE", "1"},
                                                                   {"M2_CLT_DRAW_LIST", "99"}};
    auto in_range = base;
    in_range.insert(in_range.end(), {{"M2_CLT_DEST_LIST_FROM", "1"}, {"M2_CLT_DEST_LIST_TO", "1"}});
    auto run = run_child_test("CltDiagDrawChild.DISABLED_ListsWithAGiantTriangle", in_range);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> got;
    for (const std::string& line : lines_with(run.err, "[clt-dest] ")) got.push_back(line.substr(0, line.find(" area=")));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "[clt-dest] list=1 hdr_index=0 hdr=0x20080003 new=1 rm=0 shaded=0 textured=0 tri=(11,12,13) "
                       "bbox=(0.0,0.0)-(10.0,10.0)",
                       "[clt-dest] list=1 hdr_index=0 hdr=0x20080003 new=1 rm=0 shaded=0 textured=0 tri=(14,12,13) "
                       "bbox=(0.0,0.0)-(10.0,10.0)",
                       "[clt-dest] list=1 hdr_index=9 hdr=0x20080002 new=1 rm=0 shaded=0 textured=0 tri=(15,16,17) "
                       "bbox=(0.0,0.0)-(2048.0,5.0)",
                       "[clt-dest] list=1 hdr_index=16 hdr=0x20080002 new=1 rm=0 shaded=0 textured=0 tri=(18,19,20) "
                       "bbox=(0.0,0.0)-(2047.0,2047.0)"}))
        << run.err;
    const auto vertices = lines_with(run.err, "[clt-dest-vertex]");
    ASSERT_EQ(vertices.size(), 12u);
    EXPECT_EQ(vertices[11], "[clt-dest-vertex] list=1 tri=3 id=20 xy=(0,2047) ow=0 uv=(0,0) rgba=(0,0,0,1)");

    auto giants = base;
    giants.insert(giants.end(), {{"M2_CLT_DEST_LIST_FROM", "1"}, {"M2_CLT_DEST_GIANT_ONLY", "1"}});
    run = run_child_test("CltDiagDrawChild.DISABLED_ListsWithAGiantTriangle", giants);
    ASSERT_EQ(run.status, 0) << run.err;
    got.clear();
    for (const std::string& line : lines_with(run.err, "[clt-dest] ")) got.push_back(line.substr(0, line.find(" tri=")));
    EXPECT_EQ(got, (std::vector<std::string>{"[clt-dest] list=1 hdr_index=9 hdr=0x20080002 new=1 rm=0 shaded=0 textured=0",
                                             "[clt-dest] list=2 hdr_index=9 hdr=0x20080002 new=1 rm=0 shaded=0 textured=0"}))
        << run.err;

    // The line names the blend and source bits of DBUSERCONTROL apart.
    auto blended = base;
    blended.insert(blended.end(), {{"M2_CLT_DEST_LIST_FROM", "1"}, {"M2_CLT_DEST_LIST_TO", "1"}, {"CLT_BLENDED", "1"}});
    run = run_child_test("CltDiagDrawChild.DISABLED_ListsWithAGiantTriangle", blended);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-dest] list=1 ");
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_NE(lines[0].find(" dbuser=0x40 discard=0 dbz=0 destmask=0 zbufen=0 zout=0 blend=1 src=0 "),
              std::string::npos)
        << lines[0];
}

// Textured draws of a 192 x 112 texture: a new triangle on the screen up to
// its edges, a continuation, a new triangle reaching past the screen's right edge, then
// CLT_EXTRA_DRAWS small new ones.
TEST(CltDiagDrawChild, DISABLED_TexturedLiveryDraws) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    const char* size = std::getenv("CLT_TEXTURE_SIZE");  // a texture of another size, "WxH"
    int tw = 192, th = 112;
    if (size) std::sscanf(size, "%dx%d", &tw, &th);
    test::give_texture(in, tw, th);
    in.textures().current.source_address = 0x6EB468;  // the watched texture
    if (std::getenv("CLT_UNWATCHED")) in.textures().current.source_address = 0x6EB46C;  // another one
    // Three bytes of the source traced; the fourth byte is not part of it.
    in.textures().current.trace_sample_len = 3;
    std::memcpy(in.textures().current.trace_sample, "\xAB\xCD\xEF\x99", 4);
    if (std::getenv("CLT_FROM_CACHE")) {  // the texture second in the history, another one current
        auto& t = in.textures();
        t.listed.push_back(t.current);
        t.listed.front().tram_base = 0x9000;
        t.listed.push_back(t.current);
        t.current.tram_base = 0x8000;
    }
    test::set_registers(in, {{te::TXTLODBASE0, 0x1000}, {te::TXTADDRCNTL, 0x2000}, {te::TXTTABCNTL, 0x2842B}});
    const uint32_t form = te::kVtxShaded | te::kVtxTextured;
    test::ListBuilder b;
    if (std::getenv("CLT_BLENDED"))  // an additive blend of the source
        b.reg1(te::DBMULTBCNTL, 0x2).reg1(te::DBUSERCONTROL, 0x60);
    b.vtx(te::kVtxNew | form, {{0, 0, 1, 1, 1, 0.5f, 0, 0}, {640, 0, 1, 1, 1, 0.5f, 192, 0},
                                {0, 480, 1, 1, 1, 0.5f, 0, 112}});
    b.vtx(form, {{640, 480, 1, 1, 1, 0.5f, 192, 112}});
    b.vtx(te::kVtxNew | form, {{600, 0, 1, 1, 1, 1, 0, 0}, {700, 0, 1, 1, 1, 1, 192, 0}, {600, 50, 1, 1, 1, 1, 0, 112}});
    const char* extra = std::getenv("CLT_EXTRA_DRAWS");  // further new triangles
    for (int i = 0, n = extra ? std::atoi(extra) : 0; i < n; ++i)
        b.vtx(te::kVtxNew | form, {{0, 0, 1, 1, 1, 1, 0, 0}, {8, 0, 1, 1, 1, 1, 1, 0}, {0, 8, 1, 1, 1, 1, 0, 1}});
    if (std::getenv("CLT_PLAIN_DRAW"))  // and one untextured, the texture turned off
        b.reg1(te::TXTADDRCNTL, 0).vtx(te::kVtxNew, {{0, 0}, {8, 0}, {0, 8}});
    test::run(in, b);
    if (std::getenv("CLT_NO_VERTICES")) {  // a trace of a draw of no vertices
        CltVertex v;
        v.x = 5;
        v.y = 6;
        in.config_texture_draw_diag("none", in.textures().current, 7, 0, &v, 0);
    }
    bridge_livery_frame(stderr, 0, clt_livery_tally());
}

// Accepted textured draws print a line each for new and continued ones, each
// kind up to its cap (32 at least) with one closing line; the livery trace
// counts the handovers of 192 x 112 draws (a continuation joins the draw
// before it) and prints up to its own cap.
TEST(CltDiagDrawProcess, AcceptAndLiveryDrawLines) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                              {{"M2_DRAW_DIAG", "1"}, {"M2_ACCEPT_MAX", "1"}, {"CLT_EXTRA_DRAWS", "32"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto accept = lines_with(run.err, "[clt-accept]");
    ASSERT_EQ(accept.size(), 34u) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-accept] cont=0 ").size(), 32u);
    EXPECT_EQ(lines_with(run.err, "[clt-accept] cont=1 ").size(), 1u);
    EXPECT_EQ(accept[0].rfind("[clt-accept] cont=0 dbuser=0 lod0=0x1000 lod1=0 serve_base=0x1000 serve_size=0x1000 "
                              "serve_wh=192x112 armed=0 sdecl=0 dec=192x112 pub=7 ",
                              0),
              0u)
        << accept[0];
    EXPECT_NE(accept[0].find(" vrgb=(1.00,1.00,1.00) uvmean=(64.0,37.3) "), std::string::npos) << accept[0];
    EXPECT_EQ(accept[1].rfind("[clt-accept] cont=1 ", 0), 0u) << accept[1];
    // A continuation's figures are of its own vertices.
    EXPECT_NE(accept[1].find(" vrgba=(1.00,1.00,1.00,0.50) uvmean=(192.0,112.0) uvx=[192.0,192.0] uvy=[112.0,112.0] "
                             "blend=0 header=0x20030000 v0=(640.0,480.0)"),
              std::string::npos)
        << accept[1];
    EXPECT_EQ(accept[2].rfind("[clt-accept] cont=0 ", 0), 0u) << accept[2];
    EXPECT_NE(accept[2].find(" v0=(600.0,0.0)"), std::string::npos) << accept[2];
    EXPECT_EQ(accept[33], "[clt-accept] cap reached at frame 0 \xE2\x80\x94 further entries suppressed");

    // Blended draws say so in both kinds of line; an untextured draw has none.
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_DRAW_DIAG", "1"}, {"CLT_BLENDED", "1"}, {"CLT_PLAIN_DRAW", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto blended = lines_with(run.err, "[clt-accept]");
    ASSERT_EQ(blended.size(), 3u) << run.err;
    EXPECT_EQ(blended[0].rfind("[clt-accept] cont=0 dbuser=0x60 ", 0), 0u) << blended[0];
    EXPECT_NE(blended[0].find(" blend=1 ztest=0 zwrite=0 header="), std::string::npos) << blended[0];
    EXPECT_NE(blended[1].find(" blend=1 header=0x20030000 "), std::string::npos) << blended[1];

    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_LIVERY_DRAW_DIAG", "1"}, {"M2_LIVERY_DRAW_DIAG_MAX", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto livery = lines_with(run.err, "[livery-draw]");
    ASSERT_EQ(livery.size(), 2u) << run.err;
    EXPECT_EQ(livery[0].rfind("[livery-draw] frame=0 list=0 path=new cel=7 tram=0x1000+0x1000 lod0=0x1000 wh=192x112 ",
                              0),
              0u)
        << livery[0];
    EXPECT_NE(livery[0].find(" a=0.50 uv=((0.0,0.0),(192.0,0.0),(0.0,112.0)) bbox=(0.0,0.0)-(640.0,480.0) "),
              std::string::npos)
        << livery[0];
    EXPECT_EQ(livery[1], "[livery-draw] cap reached at 1 entries; further entries suppressed");
    EXPECT_TRUE(lines_with(run.err, "[config-texture]").empty());
    EXPECT_TRUE(lines_with(run.err, "[clt-accept]").empty());  // the draw diagnostic is off
    EXPECT_EQ(lines_with(run.err, "[livery-frame]"),
              std::vector<std::string>{"[livery-frame] host=0 markers=0 mmdma192=0 draws=2 onscreen=1 texreject=0 "
                                       "pairs=1 texdraws=2 texscreen=2 texdims=1 dbdraws=0 cel=7/lod=0x1000 "
                                       "dim=192x112/cel=7"})
        << run.err;
    // Only draws of a 192 x 112 texture are counted and traced: neither a
    // texture of either size alone nor an untextured draw.
    for (const char* other : {"192x64", "64x112", "192x112"}) {
        SCOPED_TRACE(other);
        run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                             {{"M2_LIVERY_DRAW_DIAG", "1"}, {"CLT_TEXTURE_SIZE", other}, {"CLT_PLAIN_DRAW", "1"}});
        ASSERT_EQ(run.status, 0) << run.err;
        const bool counted = std::string(other) == "192x112";
        EXPECT_EQ(lines_with(run.err, "[livery-draw]").size(), counted ? 2u : 0u) << run.err;
        const auto frame = lines_with(run.err, "[livery-frame]");
        ASSERT_EQ(frame.size(), 1u) << run.err;
        EXPECT_EQ(frame[0].rfind(counted ? "[livery-frame] host=0 markers=0 mmdma192=0 draws=2 onscreen=1 "
                                         : "[livery-frame] host=0 markers=0 mmdma192=0 draws=0 onscreen=0 ",
                                 0),
                  0u)
            << frame[0];
    }
    // Nor does a draw print before the frame the livery lines start from (no
    // frame has started in the child).
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_LIVERY_DRAW_DIAG", "1"}, {"M2_LIVERY_DRAW_DIAG_FRAME", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[livery-draw]").empty()) << run.err;

    // Another texture's draws are not traced.
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_CONFIG_TEXTURE_TRACE", "1"}, {"CLT_UNWATCHED", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[config-texture]").empty()) << run.err;

    // The watched texture's draws with the configured-texture trace.
    // An untextured draw among them has no texture to trace.
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_CONFIG_TEXTURE_TRACE", "1"}, {"CLT_PLAIN_DRAW", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto watched = lines_with(run.err, "[config-texture] stage=draw");
    ASSERT_EQ(watched.size(), 3u) << run.err;
    EXPECT_EQ(watched[0].rfind("[config-texture] stage=draw path=new exec=0 host_frame=0 header=0x200b0002 "
                               "resident=current cache_index=-1 cel=7 tram=0x1000+0x1000 lod0=0x1000 wh=192x112 "
                               "source=0x6eb468 ",
                               0),
              0u)
        << watched[0];
    EXPECT_EQ(watched[1].rfind("[config-texture] stage=draw path=cont ", 0), 0u) << watched[1];
    // The sample ends the line, only as long as it was traced.
    const std::string tail = " sample=abcdef";
    ASSERT_GE(watched[0].size(), tail.size());
    EXPECT_EQ(watched[0].substr(watched[0].size() - tail.size()), tail) << watched[0];
    // A trace of no vertices has an empty box.
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_CONFIG_TEXTURE_TRACE", "1"}, {"CLT_NO_VERTICES", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto bare = lines_with(run.err, "[config-texture] stage=draw path=none ");
    ASSERT_EQ(bare.size(), 1u) << run.err;
    EXPECT_NE(bare[0].find(" bbox=(0.0,0.0)-(0.0,0.0) "), std::string::npos) << bare[0];

    // The watched texture served from the history names its place there.
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedLiveryDraws",
                         {{"M2_CONFIG_TEXTURE_TRACE", "1"}, {"CLT_FROM_CACHE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto cached = lines_with(run.err, "[config-texture] stage=draw");
    ASSERT_FALSE(cached.empty()) << run.err;
    EXPECT_EQ(cached[0].rfind("[config-texture] stage=draw path=new exec=0 host_frame=0 header=0x200b0002 "
                              "resident=cache cache_index=1 cel=7 tram=0x1000+0x1000 ",
                              0),
              0u)
        << cached[0];
}

// A list of one new textured triangle, its texture state at 0x2000.
test::ListBuilder textured_triangle_list() {
    test::ListBuilder b;
    b.reg(te::TXTADDRCNTL, {0x2000});
    b.reg1(te::TXTTABCNTL, 0x600);
    b.vtx(te::kVtxNew | te::kVtxTextured, {{0, 0, 0, 0}, {10, 0, 1, 0}, {0, 10, 0, 1}});
    return b;
}

// A textured draw with no texture loaded is refused for its texture state.
TEST(CltDiagDrawChild, DISABLED_TexturedDrawWithoutTexture) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::ListBuilder b = textured_triangle_list();
    for (int i = 0; i < 3; ++i) test::run(in, b);
}

// The same draw after a texture was loaded and released: nothing of it is
// left for the draw.
TEST(CltDiagDrawChild, DISABLED_TexturedDrawAfterRelease) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    in.publish_texture(5, 0x60000, 0x100, 4, 4, {}, 1);
    in.release_texture();
    test::ListBuilder b = textured_triangle_list();
    test::run(in, b);
}

// A texture whose span holds the draw's level-0 base but that has no cel (no
// backend made one): the draw finds it and is still refused.
TEST(CltDiagDrawChild, DISABLED_TexturedDrawOfACelLessTexture) {
    GuestCltInterpreter in(nullptr);
    in.publish_texture(0, 0x60000, 0x100, 4, 4, {}, 1);
    test::ListBuilder b;
    b.reg(te::TXTADDRCNTL, {0x2000});
    b.reg1(te::TXTLODBASE0, 0x60040);
    b.reg1(te::TXTTABCNTL, 0x600);
    b.vtx(te::kVtxNew | te::kVtxTextured, {{0, 0, 0, 0}, {10, 0, 1, 0}, {0, 10, 0, 1}});
    test::run(in, b);
}

TEST(CltDiagDrawProcess, TextureStateRefusalLineAndCap) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_TexturedDrawWithoutTexture",
                              {{"M2_DRAW_DIAG", "1"}, {"M2_ACCEPT_MAX", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-reject-texstate]");
    // The cap is at least 32, so all three refusals print.
    ASSERT_EQ(lines.size(), 3u) << run.err;
    EXPECT_EQ(lines[0],
              "[clt-reject-texstate] cont=0 cel=0 enable=1 w=0 h=0 in_span=0 pending=0 lod_base0=0 lod1=0 lod2=0 "
              "lod3=0 tram_base=0 tram_size=0 ld_cntl=0 exp=0 header=0x200a0002 tab=0x600");
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedDrawAfterRelease", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-reject-texstate]"), std::vector<std::string>{lines[0]}) << run.err;
    run = run_child_test("CltDiagDrawChild.DISABLED_TexturedDrawOfACelLessTexture", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto in_span = lines_with(run.err, "[clt-reject-texstate]");
    ASSERT_EQ(in_span.size(), 1u) << run.err;
    EXPECT_NE(in_span[0].find(" w=4 h=4 in_span=1 pending=0 lod_base0=0x60040 "), std::string::npos) << in_span[0];
    EXPECT_NE(in_span[0].find(" tram_base=0x60000 tram_size=0x100 "), std::string::npos) << in_span[0];
    // The livery draw diagnostic counts the refusals without the line, as
    // does the draw diagnostic before its first frame.
    for (const auto& env : {std::vector<std::pair<std::string, std::string>>{{"M2_LIVERY_DRAW_DIAG", "1"}},
                            {{"M2_DRAW_DIAG", "1"}, {"M2_DRAW_DIAG_FROM", "1"}}}) {
        run = run_child_test("CltDiagDrawChild.DISABLED_TexturedDrawWithoutTexture", env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(lines_with(run.err, "[clt-reject-texstate]").empty()) << env[0].first << "\n" << run.err;
    }
}

// New primitives and their continuations refused for their texture state,
// one of each per list, past the line cap of either.
TEST(CltDiagDrawChild, DISABLED_NewAndContinuedDrawsWithoutTexture) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::ListBuilder b = textured_triangle_list();
    b.vtx(te::kVtxTextured, {{10, 10, 1, 1}});
    for (int i = 0; i < 40; ++i) test::run(in, b);
}

// New primitives and continuations count against caps of their own: each
// prints its 32 lines and its own notice.
TEST(CltDiagDrawProcess, TextureStateRefusalsOfNewAndContinuedDrawsHaveTheirOwnCaps) {
    const auto run = run_child_test("CltDiagDrawChild.DISABLED_NewAndContinuedDrawsWithoutTexture",
                                    {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-reject-texstate] cont=0 ").size(), 32u) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-reject-texstate] cont=1 ").size(), 32u) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-reject-texstate] cap reached"),
              std::vector<std::string>(2, "[clt-reject-texstate] cap reached at frame 0 \xE2\x80\x94 further entries "
                                          "suppressed"))
        << run.err;
}

// A draw refused for its blend (code 11 with a vertex below full alpha),
// then a strip of two triangles; run with the refusal line on, or with flat
// drawing on (which draws the triangles in the first two table colours,
// opaque, moved by the viewport).
TEST(CltDiagDrawChild, DISABLED_RefusedThenFlatDraws) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    in.set_viewport(8, 4, 320, 240, true, 640, 480);
    test::ListBuilder b;
    b.reg(te::DBUSERCONTROL, {0x40}).reg(te::DBMULTACNTL, {0}).reg(te::DBMULTBCNTL, {0x2}).reg(te::DBALUCNTL, {0x10});
    b.vtx(te::kVtxNew | te::kVtxShaded,
          {{0, 0, 1, 1, 1, 0.75f}, {10, 0, 1, 1, 1, 0.25f}, {0, 10, 1, 1, 1, 0.5f}, {10, 10, 1, 1, 1, 1}});
    test::run(in, b);
    if (!std::getenv("M2_TE_VERTEX_STATE_FLAT")) return;
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 2u);
    const float colours[2][3] = {{0.95f, 0.18f, 0.18f}, {0.18f, 0.95f, 0.35f}};
    for (size_t t = 0; t < 2; ++t)
        for (const CltVertex& v : d[t]->vertices) {
            EXPECT_FLOAT_EQ(v.r, colours[t][0]) << t;
            EXPECT_FLOAT_EQ(v.g, colours[t][1]) << t;
            EXPECT_FLOAT_EQ(v.b, colours[t][2]) << t;
            EXPECT_FLOAT_EQ(v.a, 1.0f) << t;
        }
    EXPECT_FLOAT_EQ(d[0]->vertices[1].x, 18.0f);
    EXPECT_FLOAT_EQ(d[0]->vertices[1].y, 4.0f);
}

TEST(CltDiagDrawProcess, RefusalLineCarriesTheAlphaRange) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_RefusedThenFlatDraws", {{"M2_CLT_UNSUPPORTED_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-reject] destination-blend ");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(" alpha=(0.25,1) "), std::string::npos) << lines[0];
}

// A refused strip of three vertices, then one more vertex continuing it.
TEST(CltDiagDrawChild, DISABLED_RefusedStripThenOneVertex) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    test::ListBuilder b;
    b.reg(te::DBUSERCONTROL, {0x40}).reg(te::DBMULTACNTL, {0}).reg(te::DBMULTBCNTL, {0x2}).reg(te::DBALUCNTL, {0x10});
    b.vtx(te::kVtxNew | te::kVtxShaded, {{0, 0, 1, 1, 1, 0.75f}, {10, 0, 1, 1, 1, 0.25f}, {0, 10, 1, 1, 1, 0.5f}});
    b.vtx(te::kVtxShaded, {{10, 10, 1, 1, 1, 1}});
    test::run(in, b);
}

// The alpha range covers only the refused instruction's own vertices.
TEST(CltDiagDrawProcess, RefusalAlphaRangeIsTheInstructionsOwn) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_RefusedStripThenOneVertex", {{"M2_CLT_UNSUPPORTED_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-reject] destination-blend ");
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_NE(lines[0].find(" alpha=(0.25,0.75) "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" alpha=(1,1) "), std::string::npos) << lines[1];
}

TEST(CltDiagDrawProcess, FlatDrawingUsesTheTableColours) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_RefusedThenFlatDraws", {{"M2_TE_VERTEX_STATE_FLAT", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
}

// The refused draw above, CLT_REFUSALS times (default 1).
TEST(CltDiagDrawChild, DISABLED_RepeatedRefusals) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    test::ListBuilder b;
    b.reg(te::DBUSERCONTROL, {0x40}).reg(te::DBMULTACNTL, {0}).reg(te::DBMULTBCNTL, {0x2}).reg(te::DBALUCNTL, {0x10});
    b.vtx(te::kVtxNew | te::kVtxShaded, {{0, 0, 1, 1, 1, 0.75f}, {10, 0, 1, 1, 1, 0.25f}, {0, 10, 1, 1, 1, 0.5f}});
    const char* n = std::getenv("CLT_REFUSALS");
    for (int i = 0, count = n ? std::atoi(n) : 1; i < count; ++i) test::run(in, b);
    std::fprintf(stderr, "done\n");
}

// Refusal lines stop at their cap, which closes with one line right after the
// last admitted one: the unsupported trace at its set maximum, the draw
// diagnostic at 64.
TEST(CltDiagDrawProcess, RefusalLinesCloseAtTheirCap) {
    const std::string cap_line = "[clt-reject] cap reached at frame 0 \xE2\x80\x94 further entries suppressed";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        size_t admitted;
    } cases[] = {
        {"unsupported trace", {{"M2_CLT_UNSUPPORTED_DIAG", "1"}, {"M2_CLT_UNSUPPORTED_DIAG_MAX", "2"}, {"CLT_REFUSALS", "4"}}, 2},
        {"draw diagnostic", {{"M2_DRAW_DIAG", "1"}, {"CLT_REFUSALS", "66"}}, 64},
    };
    for (const Case& c : cases) {
        auto run = run_child_test("CltDiagDrawChild.DISABLED_RepeatedRefusals", c.env);
        ASSERT_EQ(run.status, 0) << c.what << run.err;
        std::vector<std::string> lines = lines_with(run.err, "[clt-reject] ");
        ASSERT_EQ(lines.size(), c.admitted + 1) << c.what << run.err;
        EXPECT_EQ(lines.back(), cap_line) << c.what;
        EXPECT_EQ(lines_with(run.err, "[clt-reject] destination-blend ").size(), c.admitted) << c.what;
        EXPECT_NE(run.err.find("done\n"), std::string::npos) << c.what;
    }
}

// A blend that shows an armed source of 4 x `rows` pixels at 0x200000, with
// the snapshot holding it (pixel i of row r holds r * 16 + i).
CltMemorySnapshot arm_source(GuestCltInterpreter& in, uint32_t rows) {
    std::vector<uint32_t> words;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t i = 0; i < 4; i += 2) words.push_back(((r * 16 + i) << 16) | (r * 16 + i + 1));
    CltMemorySnapshot snap;
    test::add_range(snap, 0x200000, words);
    test::set_registers(in, {{te::DBUSERCONTROL, 0x60}, {te::DBMULTACNTL, 0x20}, {te::DBMULTBCNTL, 0x20},
                             {te::DBALUCNTL, 0}, {te::DBSRCCNTL, 0}, {te::DBSRCBASEADDR, 0x200000},
                             {te::DBSRCXSTRIDE, 4}});
    return snap;
}

// 65 untextured draws under an armed source of 4 x 432 pixels (DBSRC_ROWS
// holds fewer rows), each triangle's first vertex its lowest and rightmost.
TEST(CltDiagDrawChild, DISABLED_SourceDraws) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    const char* rows = std::getenv("DBSRC_ROWS");
    const CltMemorySnapshot snap = arm_source(in, rows ? static_cast<uint32_t>(std::strtoul(rows, nullptr, 10)) : 432);
    test::ListBuilder b;
    for (int i = 0; i < 65; ++i) b.vtx(te::kVtxNew, {{3, 9}, {1, 2}, {0, 5}});
    test::run(in, b, &snap);
}

// One draw under the armed source, then one in a list without a snapshot,
// which keeps the source already built.
TEST(CltDiagDrawChild, DISABLED_SourceDrawThenABareList) {
    test::RecordingBackend be;
    GuestCltInterpreter in(&be);
    const CltMemorySnapshot snap = arm_source(in, 432);
    test::ListBuilder b;
    b.vtx(te::kVtxNew, {{3, 9}, {1, 2}, {0, 5}});
    test::run(in, b, &snap);
    test::run(in, b);
}

// The source diagnostics name each draw's source with its bounds and the
// first pixels of rows 40 and 216, up to 64 lines and one closing line.
TEST(CltDiagDrawProcess, SourceLinesUpToTheirCap) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_SourceDraws", {{"M2_DBSRC_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-dbsrc]");
    ASSERT_EQ(lines.size(), 65u) << run.err;
    EXPECT_EQ(lines[0],
              "[clt-dbsrc] n=0 base=0x200000 stride=4 snap=1 bytes=3456 quad=(0.0,2.0)-(3.0,9.0) "
              "row40=0280.0281.0282.0283 row216=0d80.0d81.0d82.0d83");
    EXPECT_EQ(lines[63].rfind("[clt-dbsrc] n=63 base=0x200000 ", 0), 0u) << lines[63];
    EXPECT_EQ(lines[64], "[clt-dbsrc] cap reached at n=64 \xE2\x80\x94 further entries suppressed");
    auto quiet = run_child_test("CltDiagDrawChild.DISABLED_SourceDraws", {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(lines_with(quiet.err, "[clt-dbsrc]").empty());
}

// A row's pixels are shown up to the last byte the memory holds: a source
// that ends with row 216 shows all of it, one that ends before shows 0.
TEST(CltDiagDrawProcess, SourceLineRowsUpToTheEndOfMemory) {
    const struct {
        const char* rows;
        const char* tail;
    } cases[] = {{"217", "bytes=1736 quad=(0.0,2.0)-(3.0,9.0) row40=0280.0281.0282.0283 row216=0d80.0d81.0d82.0d83"},
                 {"216", "bytes=1728 quad=(0.0,2.0)-(3.0,9.0) row40=0280.0281.0282.0283 row216=0000.0000.0000.0000"}};
    for (const auto& c : cases) {
        auto run = run_child_test("CltDiagDrawChild.DISABLED_SourceDraws",
                                  {{"M2_DBSRC_DIAG", "1"}, {"DBSRC_ROWS", c.rows}});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = lines_with(run.err, "[clt-dbsrc] n=0 ");
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0], std::string("[clt-dbsrc] n=0 base=0x200000 stride=4 snap=1 ") + c.tail) << c.rows;
    }
}

// A source kept from an earlier list, with no memory behind it now, shows no
// snapshot, no bytes and no pixels.
TEST(CltDiagDrawProcess, SourceLineOfAListWithoutMemory) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_SourceDrawThenABareList", {{"M2_DBSRC_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-dbsrc]");
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind("[clt-dbsrc] n=0 base=0x200000 stride=4 snap=1 bytes=3456 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1],
              "[clt-dbsrc] n=1 base=0x200000 stride=4 snap=0 bytes=0 quad=(0.0,2.0)-(3.0,9.0) "
              "row40=0000.0000.0000.0000 row216=0000.0000.0000.0000");
}

// An untextured draw that shows its source is a textured draw of the
// source's size for the provenance lines, whether they are picked by frame
// or by that size.
TEST(CltDiagDrawProcess, SourceDrawProvenanceHasTheSourceSize) {
    for (const auto& env : {std::pair<std::string, std::string>{"M2_DRAW_PROV_FRAME", "0"},
                            std::pair<std::string, std::string>{"M2_DRAW_PROV_SERVE", "4x432"}}) {
        SCOPED_TRACE(env.first);
        auto run = run_child_test("CltDiagDrawChild.DISABLED_SourceDraws", {env});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto prov = lines_with(run.err, "[draw-prov]");
        ASSERT_EQ(prov.size(), 65u) << run.err;
        for (const std::string& line : {prov[0], prov[64]})
            EXPECT_NE(line.find(" header=0x20080002 tex=1 serve=4x432 bbox=(0.0,2.0)-(3.0,9.0) "), std::string::npos)
                << line;
    }
}

// A textured triangle continued by two vertices in one instruction.
TEST(CltDiagDrawChild, DISABLED_TwoVertexContinuation) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::give_texture(in);
    test::set_registers(in, {{te::TXTLODBASE0, 0x1000}, {te::TXTADDRCNTL, 0x2000}, {te::TXTTABCNTL, 0x2842B}});
    const uint32_t form = te::kVtxShaded | te::kVtxTextured;
    test::ListBuilder b;
    b.vtx(te::kVtxNew | form, {{0, 0, 1, 1, 1, 1, 0, 0}, {10, 0, 1, 1, 1, 1, 8, 0}, {0, 10, 1, 1, 1, 1, 0, 4}});
    b.vtx(form, {{10, 10, 1, 1, 1, 1, 16, 2}, {20, 0, 1, 1, 1, 1, 8, 6}});
    test::run(in, b);
}

// A continuation's figures span all of its own vertices.
TEST(CltDiagDrawProcess, ContinuationFiguresSpanItsVertices) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_TwoVertexContinuation", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto cont = lines_with(run.err, "[clt-accept] cont=1 ");
    ASSERT_FALSE(cont.empty()) << run.err;
    EXPECT_NE(cont[0].find(" uvmean=(12.0,4.0) uvx=[8.0,16.0] uvy=[2.0,6.0] "), std::string::npos) << cont[0];
}


// List A (seven words) enters list B (three words), which branches back
// into A at its fourth word; each run of A crosses between lists twice.
TEST(CltDiagDrawChild, DISABLED_ListsEnteringEachOther) {
    GuestCltInterpreter in(nullptr);
    CltMemorySnapshot snap;
    test::ListBuilder b;
    b.reg(te::TEINSTRDATA, {0x10000C, 2});
    test::add_range(snap, 0x200000, b.w);
    test::ListBuilder a;
    a.reg(te::TEINSTRDATA, {0x200000, 2}).reg1(0x104, 0x99).reg1(0x108, 0x77);
    for (int i = 0; i < 3; ++i) test::run(in, a, &snap);
    std::fprintf(stderr, "done\n");
}

// Each entry into a list prints where it came from and the first four words
// from the entry point (zeros past the list's end), up to the reject cap.
TEST(CltDiagDrawProcess, ListEntryLinesUpToTheirCap) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_ListsEnteringEachOther",
                              {{"M2_CLT_UNSUPPORTED_DIAG", "1"}, {"M2_CLT_UNSUPPORTED_DIAG_MAX", "3"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string into_b =
        "[clt-flow-enter] list=0 frame=0 from=0x100000 into=0x200000 words=3 at=0 head=10010010 0010000c 00000002 "
        "00000000";
    EXPECT_EQ(lines_with(run.err, "[clt-flow-enter]"),
              (std::vector<std::string>{into_b,
                                        "[clt-flow-enter] list=0 frame=0 from=0x200000 into=0x100000 words=7 at=3 "
                                        "head=10000104 00000099 10000108 00000077",
                                        into_b,
                                        "[clt-flow-enter] cap reached at list 0 \xE2\x80\x94 further entries suppressed"}))
        << run.err;
    EXPECT_NE(run.err.find("done\n"), std::string::npos);
}

// Textured draws whose headers sit at list words 686, 699 (continued), 704,
// 717 (continued), 18987, 19000 and 19013 (continued) of one list, then 700
// and 713 (continued) of the next; CLT_CURSOR_MANY adds a list of 520 new
// triangles from word 700, CLT_CURSOR_PLAIN a list of an untextured draw at
// word 700 continued at 707 with texturing off.
TEST(CltDiagDrawChild, DISABLED_DrawsAtCursorPositions) {
    test::RecordingBackend backend;
    GuestCltInterpreter in(&backend);
    test::give_texture(in);
    in.textures().tram_base = 0x3000;
    in.textures().tram_bytes = 0x800;
    if (std::getenv("CLT_CURSOR_UNLOADED")) in.textures().loaded = false;
    test::set_registers(in, {{te::TXTLODBASE0, 0x1000}, {te::TXTADDRCNTL, 0x2000}, {te::TXTTABCNTL, 0x8200}});
    const uint32_t form = te::kVtxTextured;
    const std::vector<std::vector<float>> tri = {{0, 0, 0, 0}, {10, 0, 8, 0}, {0, 10, 0, 8}};  // 13 words
    const std::vector<std::vector<float>> one = {{10, 10, 8, 8}};                              // 5 words
    auto pad_to = [](test::ListBuilder& b, size_t n) {
        while (n - b.size() >= 4 || n - b.size() == 2) b.reg1(0x100, 0);
        if (n - b.size() == 3) b.reg(0x100, {0, 0});
    };
    test::ListBuilder first;
    pad_to(first, 686);
    first.vtx(te::kVtxNew | form, tri).vtx(form, one).vtx(te::kVtxNew | form, tri).vtx(form, one);
    pad_to(first, 18987);
    first.vtx(te::kVtxNew | form, tri).vtx(te::kVtxNew | form, tri).vtx(form, one);
    test::run(in, first);
    test::ListBuilder second;
    pad_to(second, 700);
    second.vtx(te::kVtxNew | form, tri).vtx(form, one);
    test::run(in, second);
    if (std::getenv("CLT_CURSOR_MANY")) {
        test::ListBuilder many;
        pad_to(many, 700);
        for (int i = 0; i < 520; ++i) many.vtx(te::kVtxNew | form, tri);
        test::run(in, many);
    }
    if (std::getenv("CLT_CURSOR_PLAIN")) {
        test::set_registers(in, {{te::TXTADDRCNTL, 0}});  // texturing off
        test::ListBuilder plain;
        pad_to(plain, 700);
        plain.vtx(te::kVtxNew, {{0, 0}, {10, 0}, {0, 10}}).vtx(0, {{10, 10}});
        test::run(in, plain);
    }
    std::fprintf(stderr, "done\n");
}

// New draws print a line when their header is at list words 700 to 19000, up
// to 512 lines; continuations there print up to their own cap, of the
// selected list only.
TEST(CltDiagDrawProcess, CursorLinesInTheirWindow) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_DrawsAtCursorPositions", {{"M2_CLT_DRAW_CURSOR", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    auto drawn = [](int at) {
        return "[clt-cursor] list=0 hdr_index=" + std::to_string(at) +
               " hdr=0x200a0002 textured=1 cel=7 tri=1 pending=1 texture=7 tram=0x3000+0x800";
    };
    auto continued = [](int at, int list = 0) {
        return "[clt-cursor-cont] list=" + std::to_string(list) + " hdr_index=" + std::to_string(at) +
               " hdr=0x20020000 textured=1 effective=1 cel=7 pending=1 current=7 tram=0x3000+0x800 enable=1 "
               "tab=0x8200 lod0=0x1000";
    };
    EXPECT_EQ(lines_with(run.err, "[clt-cursor"),
              (std::vector<std::string>{drawn(704), continued(717), drawn(18987), drawn(19000), drawn(700),
                                        continued(713)}))
        << run.err;

    run = run_child_test("CltDiagDrawChild.DISABLED_DrawsAtCursorPositions",
                         {{"M2_CLT_DRAW_CURSOR", "1"}, {"M2_CLT_DRAW_CURSOR_MAX", "1"}, {"CLT_CURSOR_MANY", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-cursor] ").size(), 512u);
    EXPECT_EQ(lines_with(run.err, "[clt-cursor-cont]"), std::vector<std::string>{continued(717)});

    // A selected list numbers the lists (the register writes were list 0).
    run = run_child_test("CltDiagDrawChild.DISABLED_DrawsAtCursorPositions",
                         {{"M2_CLT_DRAW_CURSOR", "1"}, {"M2_CLT_DRAW_LIST", "2"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-cursor] ").size(), 4u);
    EXPECT_EQ(lines_with(run.err, "[clt-cursor-cont]"), std::vector<std::string>{continued(713, 2)});

    // Without a load pending, both kinds of line say so.
    run = run_child_test("CltDiagDrawChild.DISABLED_DrawsAtCursorPositions",
                         {{"M2_CLT_DRAW_CURSOR", "1"}, {"CLT_CURSOR_UNLOADED", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-cursor");
    ASSERT_EQ(lines.size(), 6u) << run.err;
    for (const auto& line : lines) EXPECT_NE(line.find(" pending=0 "), std::string::npos) << line;

    // An untextured draw says so, and a continuation of it in both of its flags.
    run = run_child_test("CltDiagDrawChild.DISABLED_DrawsAtCursorPositions",
                         {{"M2_CLT_DRAW_CURSOR", "1"}, {"CLT_CURSOR_PLAIN", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-cursor] list=0 hdr_index=700 hdr=0x20080002 "),
              std::vector<std::string>{"[clt-cursor] list=0 hdr_index=700 hdr=0x20080002 textured=0 cel=0 tri=1 "
                                       "pending=1 texture=7 tram=0x3000+0x800"})
        << run.err;
    const auto plain = lines_with(run.err, "[clt-cursor-cont] list=0 hdr_index=707 ");
    ASSERT_EQ(plain.size(), 1u) << run.err;
    EXPECT_EQ(plain[0],
              "[clt-cursor-cont] list=0 hdr_index=707 hdr=0x20000000 textured=0 effective=0 cel=0 pending=1 current=7 "
              "tram=0x3000+0x800 enable=0 tab=0x8200 lod0=0x1000");
}

// Four texture loads that fail (no memory), then a list ending in a header
// of no known kind.
TEST(CltDiagDrawChild, DISABLED_FailedLoadsAndAnUnknownHeader) {
    GuestCltInterpreter in(nullptr);
    test::set_registers(in, {{te::TXTLDCNTL, 0x400}, {te::TXTLDSRCADDR, 0x1234}, {te::TXTLODBASE0, 0x5000},
                             {te::TXTCOUNT, 0}, {te::TXTUVMAX, 0x70007}, {te::TXTEXPTYPE, 0x1605},
                             {te::TXTREG6434, 0x11}, {te::DBUSERCONTROL, 0x600}, {te::DBDISCARDCONTROL, 3},
                             {te::TXTTABCNTL, 0x8200}});
    test::ListBuilder loads;
    for (int i = 0; i < 4; ++i) loads.reg1(te::TEINSTRCNTL, 1);
    test::run(in, loads);
    test::ListBuilder u;
    u.reg1(0x100, 0).word(0x30000000u);
    test::run(in, u);
}

// Failed loads print their load registers up to the reject cap, then a
// notice once; a header of no known kind prints the draw state.
TEST(CltDiagDrawProcess, FailedLoadAndUnknownHeaderLines) {
    auto run = run_child_test("CltDiagDrawChild.DISABLED_FailedLoadsAndAnUnknownHeader",
                              {{"M2_CLT_UNSUPPORTED_DIAG", "1"}, {"M2_CLT_UNSUPPORTED_DIAG_MAX", "2"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string load =
        "[clt-reject] texture-load dccntl=0x11 ld_cntl=0x400 src=0x1234 dst=0x5000 count=0 uvmax=0x70007 "
        "exptype=0x1605 list=0 frame=0";
    EXPECT_EQ(lines_with(run.err, "[clt-reject] texture-load dccntl="), std::vector<std::string>(2, load)) << run.err;
    EXPECT_EQ(lines_with(run.err, "[clt-reject] cap reached \xE2"),
              std::vector<std::string>{"[clt-reject] cap reached \xE2\x80\x94 further entries suppressed"});
    EXPECT_EQ(lines_with(run.err, "[clt-reject] unknown-type"),
              std::vector<std::string>{"[clt-reject] unknown-type header=0x30000000 hdr_index=2 words=3 dbuser=0x600 "
                                       "discard=0x3 tab=0x8200 exptype=0x1605 list=0 frame=0"})
        << run.err;
    // Without the switch the failed loads print nothing.
    auto quiet = run_child_test("CltDiagDrawChild.DISABLED_FailedLoadsAndAnUnknownHeader", {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(lines_with(quiet.err, "[clt-reject]").empty()) << quiet.err;
}

}  // namespace
}  // namespace tessel
