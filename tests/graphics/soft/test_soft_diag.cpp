// The software renderer's draw diagnostics, whose switches latch once per
// process: each case runs in a child process with its switches set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/fnv_hash.h"
#include "graphics/soft/soft_capture_diag.h"
#include "test_soft_util.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace soft_test;
using tessel::SoftCaptureBackend;

namespace {

using tessel::test::lines_with;

// A depth-tested, depth-writing draw over a 640 x 480 target.
Draw depth_draw(float tw = 640, float th = 480) {
    Draw d;
    d.tw = tw;
    d.th = th;
    d.depth.z_test = 1;
    d.depth.z_write = 1;
    d.depth.z_control = 0x03;  // larger 1/w passes and writes
    d.depth.z_window_x1 = 640;
    d.depth.z_window_y1 = 480;
    return d;
}

// A livery body: a depth-tested draw of a 192x112 red cel.
Draw livery_body(SoftCaptureBackend& be) {
    const std::vector<uint32_t> texels(192 * 112, rgba(200, 0, 0));
    Draw body = depth_draw();
    body.textured = true;
    body.cel = be.cel_upload_rgba(192, 112, texels.data());
    return body;
}

// The draw lines of the child below: one a draw, each with its box and
// screen class.
void expect_draw_lines(const std::string& err) {
    const auto draws = lines_with(err, "[clt-draw]");
    ASSERT_EQ(draws.size(), 8u) << err;
    EXPECT_EQ(draws[0],
              "[clt-draw] n=0 frame=0 cls=onscreen textured=0 count=6 minx=10.0 maxx=50.0 miny=10.0 maxy=40.0 "
              "ow0=1 depth_test=0 depth_write=0");
    EXPECT_EQ(draws[6],
              "[clt-draw] n=6 frame=0 cls=onscreen textured=1 count=6 minx=300.0 maxx=420.0 miny=180.0 maxy=280.0 "
              "ow0=0.25 depth_test=1 depth_write=1");
    const char* classes[] = {"onscreen", "offscreen", "nan", "degenerate-origin", "offscreen-lt", "onscreen",
                             "onscreen", "nan"};
    for (size_t i = 0; i < draws.size(); ++i)
        EXPECT_NE(draws[i].find(std::string(" cls=") + classes[i] + " "), std::string::npos) << draws[i];
}

}  // namespace

// Draws of every screen class, then a livery cover drawn near and a livery
// body cel drawn behind it, so the body fails the depth test where the
// cover lies.
TEST(SoftDiagChild, DISABLED_ClassesAndLivery) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw plain;
    plain.tw = 640;
    plain.th = 480;
    draw(be, quad(10, 10, 50, 40, 0, 0, 0, 0), plain);    // onscreen
    draw(be, quad(700, 500, 720, 520, 0, 0, 0, 0), plain);  // offscreen
    const float nan = std::numeric_limits<float>::quiet_NaN();
    draw(be, quad(nan, 0, 10, 10, 0, 0, 0, 0), plain);  // nan
    draw(be, quad(0, 0, 0, 0, 0, 0, 0, 0), plain);      // degenerate-origin
    Draw wide = plain;
    wide.tw = 1280;
    wide.th = 960;
    draw(be, quad(700, 100, 720, 120, 0, 0, 0, 0), wide);  // offscreen-lt: inside the target, right of 640

    draw(be, quad(330, 200, 400, 260, 0, 0, 0, 0, 0, 1, 0, 1, 0.5f), depth_draw());  // cover, near
    Draw body = livery_body(be);
    draw(be, quad(300, 180, 420, 280, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f), body);  // body, behind
    draw(be, {vtx(5, nan), vtx(10, 0), vtx(0, 10)}, plain);  // nan in the first corner alone
}

TEST(SoftDiagProcess, DrawLinesClassifyAndLiveryReportsNameTheOwner) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ClassesAndLivery",
                                            {{"M2_DRAW_DIAG", "1"}, {"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_draw_lines(run.err);

    const auto livery = lines_with(run.err, "[livery-backend]");
    const std::vector<std::string> want = {
        "[livery-backend] n=0 frame=0 seq=5 kind=cover cel=0 wh=0x0 textured=0 bbox=(330.0,200.0)-(400.0,260.0) "
        "depth=1,1 func=0x3 depth_pass=4200 depth_fail=0 color=4200",
        "[livery-backend] n=1 frame=0 seq=6 kind=body cel=1 wh=192x112 textured=1 bbox=(300.0,180.0)-(420.0,280.0) "
        "depth=1,1 func=0x3 depth_pass=7800 depth_fail=4200 color=7800",
        "[livery-backend] n=1 depth range key=[0.25,0.25] first_fail at=(330,200) key=0.25",
        "[livery-backend] n=1 owner seq=5 cel=0 wh=0x0 textured=0 func=0x3 key=0.5 w=0.5 negative=0 "
        "bbox=(330.0,200.0)-(400.0,260.0)"};
    EXPECT_EQ(livery, want) << run.err;
}

// Draws that touch an edge of the 640 x 480 target from outside, reach the
// origin from a thousandth or more above or left of it, or run along its
// left or top edge, count as on the screen.
TEST(SoftDiagChild, DISABLED_DrawsOnTheTargetEdges) {
    SoftCaptureBackend be(640, 480, {});
    be.frame_begin(0, 0, 0);
    Draw plain;
    plain.tw = 640;
    plain.th = 480;
    draw(be, quad(-20, 10, 0, 40, 0, 0, 0, 0), plain);
    draw(be, quad(10, -20, 40, 0, 0, 0, 0, 0), plain);
    draw(be, quad(640, 10, 660, 40, 0, 0, 0, 0), plain);
    draw(be, quad(10, 480, 40, 500, 0, 0, 0, 0), plain);
    draw(be, quad(-20, -20, 0, 0, 0, 0, 0, 0), plain);
    draw(be, quad(-0.001f, 0, 0, 0, 0, 0, 0, 0), plain);
    draw(be, quad(0, -0.001f, 0, 0, 0, 0, 0, 0), plain);
    draw(be, quad(0, 0, 0, 0.001f, 0, 0, 0, 0), plain);  // a thousandth below the origin
    // Lines along the left and top edges, from the origin's corner on.
    draw(be, quad(0, 10, 0, 40, 0, 0, 0, 0), plain);
    draw(be, quad(10, 0, 40, 0, 0, 0, 0, 0), plain);
}

TEST(SoftDiagProcess, DrawsOnTheTargetEdgesAreOnscreen) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawsOnTheTargetEdges", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto draws = lines_with(run.err, "[clt-draw]");
    ASSERT_EQ(draws.size(), 10u) << run.err;
    for (const std::string& line : draws) EXPECT_NE(line.find(" cls=onscreen "), std::string::npos) << line;
}

// A livery body cel drawn where nothing is in front of it.
TEST(SoftDiagChild, DISABLED_LiveryBodyAlone) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw body = livery_body(be);
    draw(be, quad(300, 180, 420, 280, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f), body);
}

// A livery draw that failed no depth test has its one line and names no owner.
TEST(SoftDiagProcess, LiveryDrawWithoutFailuresNamesNoOwner) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_LiveryBodyAlone", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto livery = lines_with(run.err, "[livery-backend]");
    ASSERT_EQ(livery.size(), 1u) << run.err;
    EXPECT_EQ(livery[0].rfind("[livery-backend] n=0 frame=0 ", 0), 0u) << livery[0];
    EXPECT_NE(livery[0].find(" kind=body "), std::string::npos) << livery[0];
    EXPECT_NE(livery[0].find(" depth_pass=12000 depth_fail=0 "), std::string::npos) << livery[0];
    // From frame 1 on, the draw in frame 0 is not reported; a negative first
    // frame counts from frame 0.
    for (const char* from : {"1", "-3"}) {
        SCOPED_TRACE(from);
        run = tessel::test::run_child_test("SoftDiagChild.DISABLED_LiveryBodyAlone",
                                           {{"M2_LIVERY_DRAW_DIAG", "1"}, {"M2_LIVERY_DRAW_DIAG_FRAME", from}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_with(run.err, "[livery-backend]").size(), from[0] == '-' ? 1u : 0u) << run.err;
    }
}

// Cels that match a livery body cel in one side only, drawn without depth
// writes, then a body cel likewise.
TEST(SoftDiagChild, DISABLED_CelsMatchingOneSideOfTheBody) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    for (const auto& [w, h] : {std::pair{192, 64}, std::pair{100, 112}, std::pair{192, 112}}) {
        std::vector<uint32_t> texels(static_cast<size_t>(w) * h, rgba(200, 0, 0));
        Draw d;
        d.textured = true;
        d.cel = be.cel_upload_rgba(w, h, texels.data());
        draw(be, quad(300, 180, 420, 280, 0, 0, 1, 1), d);
    }
}

// Only a cel of both the body's sides is a body draw.
TEST(SoftDiagProcess, BodyCelNeedsBothSides) {
    auto run =
        tessel::test::run_child_test("SoftDiagChild.DISABLED_CelsMatchingOneSideOfTheBody", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto livery = lines_with(run.err, "[livery-backend]");
    ASSERT_EQ(livery.size(), 1u) << run.err;
    EXPECT_NE(livery[0].find(" kind=body "), std::string::npos) << livery[0];
    EXPECT_NE(livery[0].find(" wh=192x112 "), std::string::npos) << livery[0];
}

// A livery body cel behind a near cover, its 1/w sloping across it so the
// first pixel drawn holds neither the lowest key nor the highest.
TEST(SoftDiagChild, DISABLED_LiverySlopedBody) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    draw(be, quad(330, 200, 400, 260, 0, 0, 0, 0, 0, 1, 0, 1, 0.5f), depth_draw());
    Draw body = livery_body(be);
    auto v = quad(300, 180, 420, 280, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f);
    for (auto& p : v) p.w += (p.x > 300 ? 0.05f : 0.0f) - (p.y > 180 ? 0.05f : 0.0f);
    draw(be, v, body);
}

// The depth range spans the body's keys wherever they lie, not from its
// first pixel.
TEST(SoftDiagProcess, LiveryDepthRangeSpansEveryKey) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_LiverySlopedBody", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto livery = lines_with(run.err, "[livery-backend]");
    ASSERT_EQ(livery.size(), 4u) << run.err;
    EXPECT_EQ(livery[2],
              "[livery-backend] n=1 depth range key=[0.200458,0.299542] first_fail at=(330,200) key=0.252458");
}

// A near cover that is itself textured and wound the other way, then a
// livery body cel behind it.
TEST(SoftDiagChild, DISABLED_LiveryTexturedBackFacingOwner) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    std::vector<uint32_t> cover_texels(16 * 8, rgba(0, 200, 0));
    Draw cover = depth_draw();
    cover.textured = true;
    cover.cel = be.cel_upload_rgba(16, 8, cover_texels.data());
    draw(be, quad(400, 200, 330, 260, 1, 0, 0, 1, 0, 1, 0, 1, 0.5f), cover);
    Draw body = livery_body(be);
    draw(be, quad(300, 180, 420, 280, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f), body);
}

// The owner line tells the owner's cel, its size and that it was wound the
// other way.
TEST(SoftDiagProcess, LiveryOwnerTellsItsTextureAndWinding) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_LiveryTexturedBackFacingOwner",
                                            {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> owners;
    for (const std::string& line : lines_with(run.err, "[livery-backend]"))
        if (line.find(" owner seq=") != std::string::npos) owners.push_back(line);
    ASSERT_EQ(owners.size(), 1u) << run.err;
    EXPECT_NE(owners[0].find(" cel=1 wh=16x8 textured=1 func=0x3 key=0.5 w=0.5 negative=1 "
                             "bbox=(330.0,200.0)-(400.0,260.0)"),
              std::string::npos)
        << owners[0];
}

// A livery cover in frame 0; in frame 1 a livery body cel whose depth test
// never passes over the cover's pixels, then a new cover, a depth clear and
// the body again.
TEST(SoftDiagChild, DISABLED_LiveryOwnersOfAnEarlierFrame) {
    SoftCaptureBackend be(640, 480, {}, {5});
    Draw body = livery_body(be);
    body.depth.z_control = 0x00;
    be.frame_begin(0, 0, 0);
    draw(be, quad(330, 200, 400, 260, 0, 0, 0, 0, 0, 1, 0, 1, 0.5f), depth_draw());
    be.frame_begin(0, 0, 0);
    draw(be, quad(330, 200, 400, 260, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f), body);
    draw(be, quad(330, 200, 400, 260, 0, 0, 0, 0, 0, 1, 0, 1, 0.5f), depth_draw());
    be.clt_clear_z(0);
    draw(be, quad(330, 200, 400, 260, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f), body);
}

// A new frame and a depth clear forget the owners of the depth before them.
TEST(SoftDiagProcess, LiveryOwnersResetWithTheDepth) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_LiveryOwnersOfAnEarlierFrame",
                                            {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> owners;
    for (const std::string& line : lines_with(run.err, "[livery-backend]"))
        if (line.find(" owner seq=") != std::string::npos) owners.push_back(line);
    ASSERT_EQ(owners.size(), 2u) << run.err;
    for (const std::string& line : owners)
        EXPECT_NE(line.find(" owner seq=0 cel=0 wh=0x0 textured=0 func=0 key=1 w=0 negative=0 "
                            "bbox=(0.0,0.0)-(0.0,0.0)"),
                  std::string::npos)
            << line;
}

// Textured draws that neither test nor write depth, away from the livery's
// screen area, of the livery nose cel sizes and of one row more each.
TEST(SoftDiagChild, DISABLED_NoseCelSizes) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    const int sizes[][2] = {{647, 51}, {647, 52}, {988, 79}, {988, 80}, {198, 52}, {198, 53}};
    for (const auto& wh : sizes) {
        const std::vector<uint32_t> texels(static_cast<size_t>(wh[0]) * wh[1], rgba(0, 0, 200));
        Draw d;
        d.tw = 640;
        d.th = 480;
        d.textured = true;
        d.cel = be.cel_upload_rgba(wh[0], wh[1], texels.data());
        draw(be, quad(10, 10, 40, 30, 0, 0, 1, 1), d);
    }
}

// The nose cels are known by their exact sizes alone: a cel one row taller
// is no livery draw.
TEST(SoftDiagProcess, LiveryNoseIsKnownByItsExactCelSize) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_NoseCelSizes", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto livery = lines_with(run.err, "[livery-backend]");
    const char* want[] = {" kind=nose cel=1 wh=647x51 ", " kind=nose cel=3 wh=988x79 ", " kind=nose cel=5 wh=198x52 "};
    ASSERT_EQ(livery.size(), std::size(want)) << run.err;
    for (size_t i = 0; i < livery.size(); ++i) EXPECT_NE(livery[i].find(want[i]), std::string::npos) << livery[i];
}

// The draw lines alone (the livery report off) still give each draw's box.
TEST(SoftDiagProcess, DrawLinesAloneGiveTheBoxes) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ClassesAndLivery", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_draw_lines(run.err);
    EXPECT_TRUE(lines_with(run.err, "[livery-backend]").empty()) << run.err;
}

// The bridge trace switch gives a line a draw, with its first corners.
TEST(SoftDiagProcess, BridgeTraceGivesALineADraw) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ClassesAndLivery", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[soft_draw]");
    ASSERT_EQ(lines.size(), 8u) << run.err;
    EXPECT_EQ(lines[0],
              "[soft_draw] frame=0 textured=0 cel=0 count=6 target=(640.0,480.0) v0=(10.0,10.0) v1=(50.0,10.0) "
              "v2=(50.0,40.0) rgb0=(1.000,1.000,1.000,1.000) ow0=1");
    EXPECT_TRUE(lines_with(run.err, "[clt-draw]").empty()) << run.err;
}

// Without the switches nothing is printed.
TEST(SoftDiagProcess, QuietWithoutTheirSwitches) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ClassesAndLivery", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[clt-draw]").empty()) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[livery-backend]").empty()) << run.err;
    EXPECT_TRUE(lines_with(run.err, "[soft_draw]").empty()) << run.err;
}

// The frame ranges of the source diagnostics: single frames, ranges (a
// reversed one adds nothing), "all", and empty items.
TEST(SoftDiagSwitches, SourceDiagnosticFrameRanges) {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    using tessel::soft_capture::parse_source_diag;
    EXPECT_EQ(parse_source_diag(nullptr), Ranges{});
    EXPECT_EQ(parse_source_diag(""), Ranges{});
    EXPECT_EQ(parse_source_diag("0"), Ranges{});
    EXPECT_EQ(parse_source_diag("all"), (Ranges{{0u, 0xFFFFFFFFu}}));
    EXPECT_EQ(parse_source_diag("7"), (Ranges{{7u, 7u}}));
    EXPECT_EQ(parse_source_diag("3-5,9,0x10-0x10,"), (Ranges{{3u, 5u}, {9u, 9u}, {16u, 16u}}));
    EXPECT_EQ(parse_source_diag("5-3,8"), (Ranges{{8u, 8u}}));
    EXPECT_EQ(parse_source_diag("4,,6"), (Ranges{{4u, 4u}, {0u, 0u}, {6u, 6u}}));
    EXPECT_EQ(parse_source_diag(","), (Ranges{{0u, 0u}}));
}

// The dump sizes: "WxH" items, malformed or empty ones skipped; a value
// starting with 0 turns the dump off.
TEST(SoftDiagSwitches, CelDumpSizes) {
    using Sizes = std::vector<std::pair<int, int>>;
    using tessel::soft_capture::parse_cel_dump_sizes;
    EXPECT_EQ(parse_cel_dump_sizes(nullptr), Sizes{});
    EXPECT_EQ(parse_cel_dump_sizes("0"), Sizes{});
    EXPECT_EQ(parse_cel_dump_sizes("08x8"), Sizes{});
    EXPECT_EQ(parse_cel_dump_sizes("64x32"), (Sizes{{64, 32}}));
    EXPECT_EQ(parse_cel_dump_sizes("64x32,1x1,"), (Sizes{{64, 32}, {1, 1}}));
    EXPECT_EQ(parse_cel_dump_sizes("x,0x5,3x-1,8x8"), (Sizes{{8, 8}}));
}

// The plane signature: the most frequent word (the smallest on a tie), its
// share and the number of distinct words.
TEST(SoftDiagSwitches, PlaneSignature) {
    using tessel::soft_capture::plane_sig;
    const uint32_t words[] = {9, 4, 9, 4, 7};
    auto sig = plane_sig(words, 5);
    EXPECT_EQ(sig.top, 4u);
    EXPECT_DOUBLE_EQ(sig.frac, 0.4);
    EXPECT_EQ(sig.colors, 3u);
    sig = plane_sig(words, 3);  // 9, 4, 9
    EXPECT_EQ(sig.top, 9u);
    EXPECT_DOUBLE_EQ(sig.frac, 2.0 / 3.0);
    EXPECT_EQ(sig.colors, 2u);
    sig = plane_sig(words, 0);
    EXPECT_EQ(sig.top, 0u);
    EXPECT_EQ(sig.frac, 0.0);
    EXPECT_EQ(sig.colors, 0u);
}

// The pixels a filled 3 x 2 cel is made with in place.
constexpr uint32_t kFilledCel[6] = {0xFF102030u, 0xFF405060u, 0xFF708090u, 0xFFA0B0C0u, 0xFFD0E0F0u, 0xFF000001u};

// Uploads of cels: a 3 x 2 twice with the same pixels, a 3 x 2 with other
// pixels, a 2 x 3, a 3 x 1, a 3 x 2 filled in place and a 1 x 4; then a
// listed size with no pixels, which dumps nothing.
TEST(SoftDiagChild, DISABLED_CelUploads) {
    SoftCaptureBackend be(640, 480, {});
    const uint32_t a[6] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF000000u, 0xFFFFFFFFu, 0xFF808080u};
    uint32_t b[6];
    std::copy(a, a + 6, b);
    b[5] = 0xFF010203u;
    be.cel_upload_rgba(3, 2, a);
    be.cel_upload_rgba(3, 2, a);
    be.cel_upload_rgba(3, 2, b);
    be.cel_upload_rgba(2, 3, a);
    be.cel_upload_rgba(3, 1, a);
    be.cel_upload_rgba_filled(3, 2, false, [](uint32_t* px, void*) { std::copy(kFilledCel, kFilledCel + 6, px); },
                              nullptr);
    be.cel_upload_rgba(1, 4, a);
    tessel::soft_capture::cel_dump_if_matched(3, 2, nullptr, 99);
}

// A listed size dumps each distinct picture once as a PPM named by its size
// and hashes, and says so.
TEST(SoftDiagProcess, CelDumpWritesEachListedPictureOnce) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tessel_cel_dump_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_CelUploads",
                                            {{"M2_CEL_DUMP_SIZE", "3x2"}, {"M2_CEL_DUMP_DIR", dir.string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto name_of = [](const uint32_t* px) {
        uint32_t h32 = tessel::kFnv32Basis;
        for (int i = 0; i < 6; ++i) h32 = tessel::fnv1a32_mix(h32, px[i]);
        char name[96];
        std::snprintf(name, sizeof name, "cel_3x2_%08x_%016llx.ppm", h32,
                      static_cast<unsigned long long>(tessel::fnv1a64(px, 6 * sizeof(uint32_t))));
        return std::string(name);
    };
    const auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const uint32_t a[6] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF000000u, 0xFFFFFFFFu, 0xFF808080u};
    const std::string name = name_of(a), filled = name_of(kFilledCel);
    const auto lines = lines_with(run.err, "[cel-dump]");
    ASSERT_EQ(lines.size(), 3u) << run.err;
    EXPECT_EQ(lines[0], "[cel-dump] cel=1 " + (dir / name).string() + " (3x2)");
    EXPECT_EQ(lines[1].rfind("[cel-dump] cel=3 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[cel-dump] cel=6 " + (dir / filled).string() + " (3x2)");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(read(dir / name),
              std::string("P6\n3 2\n255\n") +
                  std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\x80\x80\x80", 18));
    EXPECT_EQ(read(dir / filled),
              std::string("P6\n3 2\n255\n") +
                  std::string("\x30\x20\x10\x60\x50\x40\x90\x80\x70\xC0\xB0\xA0\xF0\xE0\xD0\x01\x00\x00", 18));
    fs::remove_all(dir);
    EXPECT_TRUE(lines_with(tessel::test::run_child_test("SoftDiagChild.DISABLED_CelUploads", {}).err, "[cel-dump]")
                    .empty());

    // Sizes one texel wide or high are listed like any other.
    auto thin = tessel::test::run_child_test("SoftDiagChild.DISABLED_CelUploads",
                                             {{"M2_CEL_DUMP_SIZE", "3x1,1x4"}, {"M2_CEL_DUMP_DIR", dir.string()}});
    ASSERT_EQ(thin.status, 0) << thin.err;
    const auto thin_lines = lines_with(thin.err, "[cel-dump]");
    ASSERT_EQ(thin_lines.size(), 2u) << thin.err;
    EXPECT_EQ(thin_lines[0].rfind("[cel-dump] cel=5 " + (dir / "cel_3x1_").string(), 0), 0u) << thin_lines[0];
    EXPECT_EQ(thin_lines[1].rfind("[cel-dump] cel=7 " + (dir / "cel_1x4_").string(), 0), 0u) << thin_lines[1];
    files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);
    fs::remove_all(dir);

    // A folder that cannot be made (under a plain file): nothing is dumped
    // or announced, and the uploads go on.
    std::ofstream(dir.string() + "_file").put('x');
    auto blocked = tessel::test::run_child_test("SoftDiagChild.DISABLED_CelUploads",
                                                {{"M2_CEL_DUMP_SIZE", "3x2"},
                                                 {"M2_CEL_DUMP_DIR", dir.string() + "_file/sub"}});
    fs::remove(dir.string() + "_file");
    EXPECT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_TRUE(lines_with(blocked.err, "[cel-dump]").empty()) << blocked.err;
}

// One 40 x 20 quad per pixel outcome, on the lane path and then on the
// general pipeline: drawn whole, half under a scissor, dropped for black,
// for zero alpha and for SSB 0, half outside a dropping depth window,
// failing the depth test, writing depth with no comparison, writing equal
// depth without passing, passing equal depth without writing (half outside
// the window and then inside it), and of zero alpha in two modes of the
// colour stage; then one textured quad.
TEST(SoftDiagChild, DISABLED_RasterCounters) {
    for (const bool fast : {true, false}) {
        SoftCaptureBackend be(64, 48, {}, {5});
        be.set_fast_path(fast);
        be.frame_begin(0, 0, 0);
        Draw d;
        d.tw = 64;
        d.th = 48;
        const auto box = [](float r, float a) { return quad(4, 4, 44, 24, 0, 0, 0, 0, r, 1, 1, a); };
        draw(be, box(1, 1), d);
        be.scissor(4, 4, 40, 10);
        draw(be, box(1, 1), d);
        be.scissor_disable();
        Draw rgb = d;
        rgb.discard.rgb = 1;
        draw(be, quad(4, 4, 44, 24, 0, 0, 0, 0, 0, 0, 0, 1), rgb);
        Draw alpha = d;
        alpha.discard.alpha = 1;
        draw(be, box(1, 0), alpha);
        Draw ssb = d;
        const uint32_t clear_ssb = rgba(0, 255, 255);
        ssb.discard.ssb = 1;
        ssb.discard.ssb_mask_cel = be.cel_upload_rgba(1, 1, &clear_ssb);
        draw(be, box(1, 1), ssb);
        Draw window = d;
        window.depth.z_test = 1;
        window.depth.z_write = 1;
        window.depth.z_control = 0x3F;
        window.depth.z_window_x1 = 24;
        window.depth.z_window_y1 = 48;
        window.depth.discard_z_flag = 1;
        draw(be, box(1, 1), window);
        Draw fail = window;
        fail.depth.z_control = 0x00;
        fail.depth.z_window_x1 = 64;
        draw(be, box(1, 1), fail);
        Draw always = fail;
        always.depth.z_control = 0x3F;
        draw(be, box(1, 1), always);
        // Equal depth everywhere: written, not passed.
        Draw equal_write = always;
        equal_write.depth.z_control = 0x08;
        draw(be, box(1, 1), equal_write);
        // Equal depth, half outside the window (each pixel through the
        // whole pipeline): passed, and not written where only less and
        // greater write.
        Draw equal_keep = window;
        equal_keep.depth.z_control = 0x26;
        draw(be, box(1, 1), equal_keep);
        // The same rule inside the window (the depth stage four pixels at a
        // time): equal keys pass, and only less and greater write.
        Draw equal_inside = equal_keep;
        equal_inside.depth.z_window_x1 = 64;
        draw(be, box(1, 1), equal_inside);
        // Zero alpha dropped in the colour stage: counted for the constant
        // add, not for the destination blender.
        for (const uint8_t m : {2, 12}) {
            Draw staged = alpha;
            staged.bs.mode = m;
            draw(be, box(1, 0), staged);
        }
    }
    // A textured draw: its coordinate range and first sample.
    SoftCaptureBackend be(64, 48, {}, {5});
    be.frame_begin(0, 0, 0);
    const uint32_t texels[4] = {rgba(10, 20, 30), rgba(40, 50, 60), rgba(70, 80, 90), rgba(1, 2, 3)};
    Draw tex;
    tex.tw = 64;
    tex.th = 48;
    tex.textured = true;
    tex.cel = be.cel_upload_rgba(2, 2, texels);
    // The first corner holds the largest coordinates, so the range's minima come from the others.
    draw(be, quad(4, 4, 44, 24, 0.75f, 1.0f, 0.25f, 0.5f), tex);
    // Textured under an object mask that says SSB 0 everywhere: the span
    // loop drops every pixel for it.
    Draw tex_ssb = tex;
    const uint32_t clear_ssb = rgba(0, 255, 255);
    tex_ssb.discard.ssb = 1;
    tex_ssb.discard.ssb_mask_cel = be.cel_upload_rgba(1, 1, &clear_ssb);
    draw(be, quad(4, 4, 44, 24, 0.75f, 1.0f, 0.25f, 0.5f), tex_ssb);
}

TEST(SoftDiagProcess, RasterLinesCountEachPixelOutcome) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_RasterCounters", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-raster]");
    // candidates depth_pass depth_write ssb_drop alpha_drop rgb_drop zclip_drop color
    const char* const counts[] = {
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=800 "
        "depth=0,0 func=0 ",
        "candidates=800 depth_pass=400 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=400 ",
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=800 zclip_drop=0 color=0 ",
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=800 rgb_drop=0 zclip_drop=0 color=0 ",
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=800 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=0 ",
        "candidates=800 depth_pass=400 depth_write=400 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=400 color=400 "
        "depth=1,1 func=0x3f ",
        "candidates=800 depth_pass=0 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=0 "
        "depth=1,1 func=0 ",
        "candidates=800 depth_pass=800 depth_write=800 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=800 "
        "depth=1,1 func=0x3f ",
        "candidates=800 depth_pass=0 depth_write=800 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=0 "
        "depth=1,1 func=0x8 ",
        "candidates=800 depth_pass=400 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=400 color=400 "
        "depth=1,1 func=0x26 ",
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=800 "
        "depth=1,1 func=0x26 ",
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=800 rgb_drop=0 zclip_drop=0 color=0 ",
        "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 color=0 "};
    constexpr size_t kDraws = sizeof counts / sizeof counts[0];
    ASSERT_EQ(lines.size(), 2 * kDraws + 2) << run.err;
    // The first sample lies in the quad's first triangle, right of the diagonal.
    EXPECT_EQ(lines[2 * kDraws],
              "[clt-raster] n=" + std::to_string(2 * kDraws) + " frame=0 seq=0 textured=1 cel=1 wh=2x2 bbox=(4.0,4.0)-(44.0,24.0) tris=2 "
              "candidates=800 depth_pass=800 depth_write=0 ssb_drop=0 alpha_drop=0 rgb_drop=0 zclip_drop=0 "
              "color=800 depth=0,0 func=0 uv=[0.25,0.75]x[0.5,1] sample=(0.7312,0.9875) texrgba=0xff030201 lod=0 "
              "at=(5,4) filter=0/0/0 lodmax=0 wrap=0,0 uvmask=0");
    EXPECT_NE(lines.back().find(" tris=2 candidates=800 depth_pass=800 depth_write=0 ssb_drop=800 alpha_drop=0 "
                                "rgb_drop=0 zclip_drop=0 color=0 "),
              std::string::npos)
        << lines.back();
    for (size_t i = 0; i < 2 * kDraws; ++i) {
        const size_t draw_index = i % kDraws;
        const std::string head = "[clt-raster] n=" + std::to_string(i) + " frame=0 seq=" +
                                 std::to_string(draw_index) +
                                 " textured=0 cel=0 wh=0x0 bbox=(4.0,4.0)-(44.0,24.0) tris=2 ";
        EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(std::string(" tris=2 ") + counts[draw_index]), std::string::npos)
            << (i < kDraws ? "lane path: " : "general path: ") << lines[i];
    }
}

// A quad down to the capture's last row, below the scissor, through the lanes:
// rows outside the clip still count their covered pixels, the last too.
TEST(SoftDiagChild, DISABLED_CandidatesBelowTheScissor) {
    SoftCaptureBackend be(64, 48, {}, {5});
    be.set_fast_path(true);
    be.frame_begin(0, 0, 0);
    Draw d;
    d.tw = 64;
    d.th = 48;
    be.scissor(4, 4, 40, 10);
    draw(be, quad(4, 4, 44, 48, 0, 0, 0, 0, 1, 1, 1, 1), d);
}

TEST(SoftDiagProcess, CandidatesCountTheRowsBelowTheScissor) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_CandidatesBelowTheScissor", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-raster]");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Rows 4 to 47 (the capture's last) of 40 pixels, 10 of them inside the scissor.
    EXPECT_NE(lines[0].find(" candidates=1760 depth_pass=400 "), std::string::npos) << lines[0];
}

// Quads around the raster lines' size threshold (40 pixels across and 20
// down, both): at it, just under it in either direction, wide but short,
// tall but narrow, and well over it.
TEST(SoftDiagChild, DISABLED_RasterLineThreshold) {
    SoftCaptureBackend be(64, 48, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw d;
    d.tw = 64;
    d.th = 48;
    const float boxes[][4] = {{4, 4, 44, 24},   {4, 4, 43.9f, 24}, {4, 4, 44, 23.9f},
                              {0, 0, 64, 10},   {0, 0, 10, 48},    {2, 3, 62, 45}};
    for (const auto& b : boxes) draw(be, quad(b[0], b[1], b[2], b[3], 0, 0, 0, 0), d);
}

TEST(SoftDiagProcess, RasterLinesOnlyForDrawsAtLeast40By20) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_RasterLineThreshold", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-raster]");
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind("[clt-raster] n=0 frame=0 seq=0 textured=0 cel=0 wh=0x0 bbox=(4.0,4.0)-(44.0,24.0) ", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("[clt-raster] n=1 frame=0 seq=5 textured=0 cel=0 wh=0x0 bbox=(2.0,3.0)-(62.0,45.0) ", 0),
              0u)
        << lines[1];
}

// Four quads over the mipmapped 64 x 64 chain, each minified four texels a
// pixel along one of the footprint's components: u and v across x, u and v
// down y (the others still).
TEST(SoftDiagChild, DISABLED_SampleLevelOfEachFootprintComponent) {
    const ColouredLevels chain;
    SoftCaptureBackend be(64, 48, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw d = chain.draw_on(be);
    d.tw = 64;
    d.th = 48;
    // Corners (4, 4), (44, 4), (44, 24), (4, 24); 40 pixels across, 20 down.
    const float uv[4][4][2] = {{{0, 0}, {2.5f, 0}, {2.5f, 0}, {0, 0}},
                               {{0, 0}, {0, 2.5f}, {0, 2.5f}, {0, 0}},
                               {{0, 0}, {0, 0}, {1.25f, 0}, {1.25f, 0}},
                               {{0, 0}, {0, 0}, {0, 1.25f}, {0, 1.25f}}};
    for (const auto& c : uv) {
        const auto A = vtx(4, 4, c[0][0], c[0][1]), B = vtx(44, 4, c[1][0], c[1][1]),
                   C = vtx(44, 24, c[2][0], c[2][1]), D = vtx(4, 24, c[3][0], c[3][1]);
        draw(be, {A, B, C, A, C, D}, d);
    }
}

TEST(SoftDiagProcess, SampleLevelOfDetailReadsEveryFootprintComponent) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_SampleLevelOfEachFootprintComponent",
                                            {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-raster]");
    ASSERT_EQ(lines.size(), 4u) << run.err;
    for (const auto& l : lines) EXPECT_NE(l.find(" texrgba=0xffff0000 lod=2 "), std::string::npos) << l;
}

// Frames 0 to 3 of a 4 x 4 capture with two targets: frame 0 draws into
// the first; frame 1 switches to a second, half filled, and back, then
// presents; frame 2 reads the presented image back; frame 3 presents again.
TEST(SoftDiagChild, DISABLED_SourceReports) {
    SoftCaptureBackend be(4, 4, {}, {5});
    Draw d;
    d.tw = 4;
    d.th = 4;
    be.frame_begin(0, 0, 0);
    be.clt_target_select(0xA000);
    draw(be, quad(0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 1, 1), d);
    be.clt_draw(quad(0, 0, 4, 4, 0, 0, 0, 0).data(), 2, false, false, 0, 4, 4, false, {}, {}, {}, {}, true);
    be.frame_present();
    be.frame_begin(0, 0, 0);
    be.clt_target_select(0xB000);
    draw(be, quad(0, 0, 4, 2, 0, 0, 0, 0, 1, 0, 0, 1), d);
    be.clt_target_select(0xA000);
    draw(be, quad(0, 0, 4, 1, 0, 0, 0, 0, 0, 1, 0, 1), d);
    be.frame_present();
    uint32_t img[16];
    be.grab_presented_rgba(img, 4, 4);
    be.frame_present();
    be.frame_present();
}

TEST(SoftDiagProcess, SourceReportsTargetLinesAndDrawCounts) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_SourceReports",
                                            {{"M2_CAPTURE_SOURCE_DIAG", "1-2"}, {"M2_DRAW_ORDER_FRAME", "9"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string served =
        " scanout=0 scanout_wh=4x4 target_base=0xa000 stored=2 persist=0 served_top=0xff000000 served_frac=0.750 "
        "served_colors=2 fb_top=0xff000000 fb_frac=0.750 fb_colors=2 clear=0xff000000";
    const std::string stored = " stored_base=0xb000 top=0xff000000 frac=0.500 colors=2";
    const std::vector<std::string> want = {
        "[draw-order] frame=0 draws=1",
        "[cap-target] frame=1 base=0xb000 prev=0xa000 stored=0 persist=0",
        "[cap-target] frame=1 base=0xa000 prev=0xb000 stored=1 persist=0",
        "[cap-source] call=present frame=1 served=m_fb" + served,
        "[cap-source] frame=1" + stored,
        "[draw-order] frame=1 draws=2",
        "[cap-source] call=grab frame=2 served=m_fb" + served,
        "[cap-source] frame=2" + stored,
        "[cap-source] call=present frame=2 served=m_fb" + served,
        "[cap-source] frame=2" + stored,
        "[draw-order] frame=2 draws=0",
        "[draw-order] frame=3 draws=0"};
    std::vector<std::string> ordered;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[draw-order]", 0) == 0 || line.rfind("[cap-", 0) == 0) ordered.push_back(line);
    EXPECT_EQ(ordered, want) << run.err;
    // Without the switches none of these lines.
    const auto quiet = tessel::test::run_child_test("SoftDiagChild.DISABLED_SourceReports", {});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("[cap-"), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.err.find("[draw-order]"), std::string::npos) << quiet.err;
}

// Ten targets drawn one after another, then a first one again, presented.
TEST(SoftDiagChild, DISABLED_ManyStoredTargets) {
    SoftCaptureBackend be(4, 4, {}, {5});
    be.frame_begin(0, 0, 0);
    be.clt_target_select(0xA000);
    Draw d;
    d.tw = 4;
    d.th = 4;
    for (uint32_t i = 0; i < 10; ++i) {
        be.clt_target_select(0xC000 + 0x100 * i);
        draw(be, quad(0, 0, 1 + (i % 4), 1, 0, 0, 0, 0, 1, 1, 1, 1), d);
    }
    be.clt_target_select(0xA000);
    be.frame_present();
}

// The source report lists at most eight stored targets besides the active one.
TEST(SoftDiagProcess, SourceReportListsEightStoredTargets) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ManyStoredTargets",
                                            {{"M2_CAPTURE_SOURCE_DIAG", "0-0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> want;
    char line[128];
    for (uint32_t i = 0; i < 8; ++i) {
        std::snprintf(line, sizeof line, "[cap-source] frame=0 stored_base=%#x top=0xff000000 frac=%.3f colors=2",
                      0xC000 + 0x100 * i, 1.0 - (1 + i % 4) / 16.0);
        want.push_back(line);
    }
    const auto lines = lines_with(run.err, "[cap-source] frame=0 stored_base=");
    EXPECT_EQ(lines, want) << run.err;
}

// Frames 0 to 3 of an 8 x 8 capture, one column-wide quad a draw: one in
// frame 0, five in frame 1 (and a two-vertex draw), one in frame 2 and one
// in frame 3. The frames, skip range and sequence limit come from the
// parent; each column's pixel tells whether its draw was skipped.
TEST(SoftDiagChild, DISABLED_DrawOrder) {
    SoftCaptureBackend be(8, 8, {}, {5});
    Draw d;
    d.tw = 8;
    d.th = 8;
    int column = 0;
    std::string drawn;
    for (const int draws : {1, 5, 1, 1}) {
        be.frame_begin(0, 0, 0);
        if (column == 1)
            be.clt_draw(quad(0, 0, 8, 8, 0, 0, 0, 0).data(), 2, false, false, 0, 8, 8, false, {}, {}, {}, {}, true);
        const int first = column;
        for (int i = 0; i < draws; ++i, ++column) {
            auto q = quad(static_cast<float>(column), 0, column + 1.0f, 8, 0, 0, 0, 0, 1, 0, 0, 1);
            std::swap(q[1], q[2]);  // the first triangle turned the other way
            draw(be, q, d);
        }
        for (int c = first; c < column; ++c) drawn += px(be, c, 4, 8) == rgba(255, 0, 0) ? '1' : '0';
        be.frame_present();
    }
    std::fprintf(stderr, "[test] drawn=%s\n", drawn.c_str());
}

// One textured quad over a 4 x 4 capture from a 2 x 3 cel, then one naming
// a cel that does not exist.
TEST(SoftDiagChild, DISABLED_TexturedDrawOrder) {
    SoftCaptureBackend be(4, 4, {}, {5});
    const std::vector<uint32_t> texels(6, rgba(0x10, 0x20, 0x30));
    Draw d;
    d.tw = 4;
    d.th = 4;
    d.textured = true;
    d.cel = be.cel_upload_rgba(2, 3, texels.data());
    be.frame_begin(0, 0, 0);
    draw(be, quad(0, 0, 4, 4, 0, 0, 1, 1), d);
    d.cel += 100;
    draw(be, quad(0, 0, 2, 2, 0, 0, 1, 1), d);
    be.frame_present();
}

// A textured draw's line names its cel, the cel's size and first texel.
TEST(SoftDiagProcess, TexturedDrawOrderLinesNameTheCel) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_TexturedDrawOrder", {{"M2_DRAW_ORDER_FRAME", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[draw-order] seq=");
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_NE(lines[0].find(" tex=1 cel="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" wh=2x3 blend=0 depth=0,0 bbox=(0.0,0.0)-(4.0,4.0) rgb0=(1.00,1.00,1.00,1.00) ow0=1 "
                            "px0=0xff302010 n=6"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" wh=0x0 blend=0 depth=0,0 bbox=(0.0,0.0)-(2.0,2.0) rgb0=(1.00,1.00,1.00,1.00) ow0=1 "
                            "px0=0 n=6"),
              std::string::npos)
        << lines[1];
}

TEST(SoftDiagProcess, DrawOrderCensusSkipsAndFacingLines) {
    auto run = tessel::test::run_child_test(
        "SoftDiagChild.DISABLED_DrawOrder",
        {{"M2_DRAW_ORDER_FRAME", "1,3"}, {"M2_DRAW_SKIP_RANGE", "1-2"}, {"M2_DRAW_MAX_SEQ", "4"},
         {"M2_CLT_FACING_CENSUS", "1"}, {"M2_CLT_FACING_FRAME", "2"}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Frame 1 draws sequence 0 and 3 (1 and 2 in the skip range, 4 at the
    // limit); frame 3's draw is sequence 5, past the limit.
    EXPECT_NE(run.err.find("[test] drawn=1" "10010" "1" "0\n"), std::string::npos) << run.err;
    std::vector<std::string> want = {"[draw-order] frame=0 draws=1"};
    for (int seq = 0; seq < 5; ++seq)
        want.push_back("[draw-order] seq=" + std::to_string(seq) + " tex=0 cel=0 wh=0x0 blend=0 depth=0,0 bbox=(" +
                       std::to_string(seq + 1) + ".0,0.0)-(" + std::to_string(seq + 2) +
                       ".0,8.0) rgb0=(1.00,0.00,0.00,1.00) ow0=1 px0=0 n=6");
    want.push_back("[draw-order] frame=1 draws=2");
    want.push_back("[draw-order] frame=2 draws=1");
    want.push_back("[draw-order] seq=5 tex=0 cel=0 wh=0x0 blend=0 depth=0,0 bbox=(7.0,0.0)-(8.0,8.0) "
                   "rgb0=(1.00,0.00,0.00,1.00) ow0=1 px0=0 n=6");
    want.push_back("[draw-order] frame=3 draws=0");
    EXPECT_EQ(lines_with(run.err, "[draw-order]"), want) << run.err;
    // Facing lines from frame 2: one drawn triangle of each winding.
    EXPECT_EQ(lines_with(run.err, "[facing]"),
              std::vector<std::string>{"[facing] n=0 frame=2 seq=3 cel=0 wh=0x0 tex=0 tris=2 pos=1 neg=1 depth=0,0 "
                                       "blend=0 bbox=(6.0,0.0)-(7.0,8.0) nverts=6"})
        << run.err;
    // One skipped sequence number alone; without the switches every draw is drawn.
    auto one = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawOrder",
                                            {{"M2_DRAW_ORDER_FRAME", "1"}, {"M2_DRAW_SKIP_RANGE", "3"}});
    EXPECT_NE(one.err.find("[test] drawn=1" "11101" "1" "1\n"), std::string::npos) << one.err;
    auto none = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawOrder", {});
    EXPECT_NE(none.err.find("[test] drawn=11111111\n"), std::string::npos) << none.err;
    EXPECT_TRUE(lines_with(none.err, "[draw-order]").empty()) << none.err;
    EXPECT_TRUE(lines_with(none.err, "[facing]").empty()) << none.err;
}

// A textured triangle, then untextured ones of area exactly 1e-6 pixels
// (each winding) and of a little less, at capture scale 1.
TEST(SoftDiagChild, DISABLED_FacingOfTexturedAndThinTriangles) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    const uint32_t texels[4] = {rgba(1, 2, 3), rgba(4, 5, 6), rgba(7, 8, 9), rgba(10, 11, 12)};
    Draw tex;
    tex.textured = true;
    tex.cel = be.cel_upload_rgba(2, 2, texels);
    draw(be, {vtx(0, 0), vtx(8, 0, 1, 0), vtx(0, 8, 0, 1)}, tex);
    draw(be, {vtx(0, 0), vtx(1e-6f, 0), vtx(0, 1)}, Draw{});
    draw(be, {vtx(0, 0), vtx(0, 1), vtx(1e-6f, 0)}, Draw{});
    draw(be, {vtx(0, 0), vtx(9e-7f, 0), vtx(0, 1)}, Draw{});
}

TEST(SoftDiagProcess, FacingLinesNameTexturedDrawsAndCountAMillionthOfAPixel) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_FacingOfTexturedAndThinTriangles",
                                            {{"M2_CLT_FACING_CENSUS", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> want = {
        "[facing] n=0 frame=0 seq=0 cel=1 wh=2x2 tex=1 tris=1 pos=1 neg=0 depth=0,0 blend=0 "
        "bbox=(0.0,0.0)-(8.0,8.0) nverts=3",
        "[facing] n=1 frame=0 seq=1 cel=0 wh=0x0 tex=0 tris=1 pos=1 neg=0 depth=0,0 blend=0 "
        "bbox=(0.0,0.0)-(0.0,1.0) nverts=3",
        "[facing] n=2 frame=0 seq=2 cel=0 wh=0x0 tex=0 tris=1 pos=0 neg=1 depth=0,0 blend=0 "
        "bbox=(0.0,0.0)-(0.0,1.0) nverts=3"};
    EXPECT_EQ(lines_with(run.err, "[facing]"), want) << run.err;
}

// One triangle whose corners each hold a different side of its box.
TEST(SoftDiagChild, DISABLED_DrawOrderBox) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    draw(be, {vtx(50, 30), vtx(10, 40), vtx(100, 20)}, Draw{});
    be.frame_present();
}

// A draw-order line's box spans all the vertices, not just the first.
TEST(SoftDiagProcess, DrawOrderBoxSpansEveryVertex) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawOrderBox", {{"M2_DRAW_ORDER_FRAME", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[draw-order] seq="),
              std::vector<std::string>{"[draw-order] seq=0 tex=0 cel=0 wh=0x0 blend=0 depth=0,0 "
                                       "bbox=(10.0,20.0)-(100.0,40.0) rgb0=(1.00,1.00,1.00,1.00) ow0=1 px0=0 n=3"})
        << run.err;
}

// A draw of 65,537 vertices in a 16 x 16 capture, then one of 65,536, each
// with its first triangle red over the capture; prints whether each drew.
TEST(SoftDiagChild, DISABLED_DrawOrderVertexLimit) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    std::vector<tessel::CltVertex> many(65537, vtx(0, 0));
    many[0] = vtx(0, 0, 0, 0, 1, 0, 0, 1);
    many[1] = vtx(16, 0, 0, 0, 1, 0, 0, 1);
    many[2] = vtx(0, 16, 0, 0, 1, 0, 0, 1);
    be.clt_draw(many.data(), 65537, false, false, 0, 16, 16, false, {}, {}, {}, {}, true);
    const bool long_drawn = px(be, 1, 1) == rgba(255, 0, 0);
    be.clt_draw(many.data(), 65536, false, false, 0, 16, 16, false, {}, {}, {}, {}, true);
    std::fprintf(stderr, "[test] drawn=%d%d\n", long_drawn ? 1 : 0, px(be, 1, 1) == rgba(255, 0, 0) ? 1 : 0);
    be.frame_present();
}

// In a listed frame the vertex limit holds as in any other: the longer draw
// is refused without a line, the draw at the limit is drawn and listed.
TEST(SoftDiagProcess, DrawOrderKeepsTheVertexLimit) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawOrderVertexLimit",
                                            {{"M2_DRAW_ORDER_FRAME", "0"}});
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    EXPECT_NE(run.err.find("[test] drawn=01\n"), std::string::npos) << run.err.substr(0, 2000);
    const auto lines = lines_with(run.err, "[draw-order] seq=");
    ASSERT_EQ(lines.size(), 1u) << run.err.substr(0, 2000);
    EXPECT_EQ(lines[0].rfind("[draw-order] seq=0 tex=0 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" n=65536"), std::string::npos) << lines[0];
}

// Frame 0 of a 4 x 4 capture with 8003 draws: the last three fill the
// capture red, green and blue in turn; prints the final pixel.
TEST(SoftDiagChild, DISABLED_DrawOrderCap) {
    SoftCaptureBackend be(4, 4, {}, {5});
    Draw d;
    d.tw = 4;
    d.th = 4;
    be.frame_begin(0, 0, 0);
    for (int i = 0; i < 8000; ++i) draw(be, quad(0, 0, 1, 1, 0, 0, 0, 0), d);
    for (int c = 0; c < 3; ++c) draw(be, quad(0, 0, 4, 4, 0, 0, 0, 0, c == 0, c == 1, c == 2, 1), d);
    std::fprintf(stderr, "[test] pixel=%#x\n", px(be, 2, 2, 4));
    be.frame_present();
}

// The draw-order lines stop after 8000 with one notice; the draws past the
// cap are still drawn, the sequence limit no longer applying to them (the
// census counts every draw drawn: all but sequence 7999).
TEST(SoftDiagProcess, DrawOrderLinesCapWithOneNotice) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawOrderCap",
                                            {{"M2_DRAW_ORDER_FRAME", "0"}, {"M2_DRAW_MAX_SEQ", "7999"}});
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const auto lines = lines_with(run.err, "[draw-order]");
    ASSERT_EQ(lines.size(), 8002u);
    EXPECT_EQ(lines[7999].rfind("[draw-order] seq=7999 tex=0 ", 0), 0u) << lines[7999];
    EXPECT_EQ(lines[8000], "[draw-order] cap reached at frame 0 \xE2\x80\x94 further entries suppressed");
    EXPECT_EQ(lines[8001], "[draw-order] frame=0 draws=8002");
    EXPECT_NE(run.err.find("[test] pixel=0xffff0000\n"), std::string::npos) << "the last draw, blue";
}

// The draw lines of the same 8003 draws stop after 400 with one notice.
TEST(SoftDiagProcess, DrawLinesCapWithOneNotice) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_DrawOrderCap", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const auto lines = lines_with(run.err, "[clt-draw]");
    ASSERT_EQ(lines.size(), 401u) << run.err.substr(0, 2000);
    EXPECT_EQ(lines[399].rfind("[clt-draw] n=399 frame=0 ", 0), 0u) << lines[399];
    EXPECT_EQ(lines[400], "[clt-draw] cap reached at frame 0 \xE2\x80\x94 further entries suppressed");
}

// Two more livery body draws than the livery lines' cap.
TEST(SoftDiagChild, DISABLED_LiveryCap) {
    SoftCaptureBackend be(4, 4, {}, {5});
    be.frame_begin(0, 0, 0);
    const std::vector<uint32_t> texels(192 * 112, rgba(200, 0, 0));
    Draw d;
    d.tw = 4;
    d.th = 4;
    d.textured = true;
    d.cel = be.cel_upload_rgba(192, 112, texels.data());
    for (int i = 0; i < 514; ++i) draw(be, quad(0, 0, 1, 1, 0, 0, 1, 1), d);
}

// The facing lines (of the 8003 draws above) stop after 6000 and the livery
// lines after 512, each with one notice.
TEST(SoftDiagProcess, FacingAndLiveryLinesCapWithOneNotice) {
    const struct {
        const char* child;
        const char* env;
        const char* tag;
        size_t cap;
        std::string last;
    } cases[] = {
        {"SoftDiagChild.DISABLED_DrawOrderCap", "M2_CLT_FACING_CENSUS", "[facing]", 6000,
         "[facing] n=5999 frame=0 seq=5999 "},
        {"SoftDiagChild.DISABLED_LiveryCap", "M2_LIVERY_DRAW_DIAG", "[livery-backend]", 512,
         "[livery-backend] n=511 frame=0 seq=511 kind=body "},
    };
    for (const auto& c : cases) {
        auto run = tessel::test::run_child_test(c.child, {{c.env, "1"}});
        ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
        const auto lines = lines_with(run.err, c.tag);
        ASSERT_EQ(lines.size(), c.cap + 1) << run.err.substr(0, 2000);
        EXPECT_EQ(lines[c.cap - 1].rfind(c.last, 0), 0u) << lines[c.cap - 1];
        EXPECT_EQ(lines[c.cap], std::string(c.tag) + " cap reached at frame 0; further entries suppressed");
    }
}

// A 16 x 8 quad whose red, green, blue and alpha run from 0 at 1/w = 1 on
// the left to 1 at 1/w = 0.25 on the right; prints row 4's bytes of each.
TEST(SoftDiagChild, DISABLED_ColourRamp) {
    SoftCaptureBackend be(16, 8, {}, {5});
    be.frame_begin(0, 0, 0);
    auto v = [](float x, float y, float c, float ow) { return vtx(x, y, 0, 0, c, c, c, c, ow); };
    const std::vector<tessel::CltVertex> q = {v(0, 0, 0, 1),  v(16, 0, 1, 0.25f), v(16, 8, 1, 0.25f),
                                              v(0, 0, 0, 1),  v(16, 8, 1, 0.25f), v(0, 8, 0, 1)};
    Draw d;
    d.tw = 16;
    d.th = 8;
    draw(be, q, d);
    for (int k = 0; k < 4; ++k) {
        std::string bytes = "[test] channel" + std::to_string(k);
        for (int x = 0; x < 16; ++x) bytes += " " + std::to_string((be.active_plane()[4 * 16 + x] >> (8 * k)) & 0xFF);
        std::fprintf(stderr, "%s\n", bytes.c_str());
    }
}

// The colour and alpha follow the perspective weights only with their switch
// on, in each channel.
TEST(SoftDiagProcess, ColourPerspectiveFollowsItsSwitch) {
    auto channels = [](const std::vector<std::pair<std::string, std::string>>& env) {
        const auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ColourRamp", env);
        std::vector<std::vector<int>> out;
        for (const std::string& line : lines_with(run.err, "[test] channel")) {
            std::istringstream in(line.substr(15));
            out.emplace_back();
            for (int c; in >> c;) out.back().push_back(c);
        }
        return out;
    };
    const auto plain = channels({}), persp = channels({{"M2_CLT_COLOR_PERSPECTIVE", "1"}});
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(persp.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(plain[k].size(), 16u);
        ASSERT_EQ(persp[k].size(), 16u);
        for (int x = 0; x < 16; ++x) {
            const double b = (x + 0.5) / 16;
            EXPECT_NEAR(plain[k][x], 255 * b, 1.0) << "channel " << k << " x " << x;
            EXPECT_NEAR(persp[k][x], 255 * (b * 0.25) / ((1 - b) + b * 0.25), 1.0) << "channel " << k << " x " << x;
        }
    }
}

// A 64 x 64 texture with three authored levels (red, green, blue, white)
// drawn magnified and at levels of detail 1 and 2; prints the colour each
// shows (red, green, blue or white as the words' low three bytes).
TEST(SoftDiagChild, DISABLED_FixedLevelOfDetail) {
    const ColouredLevels chain;
    std::string shown = "[test] shown";
    for (const float span : {0.125f, 0.5f, 1.0f}) {
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        Draw d = chain.draw_on(be);
        draw(be, quad(0, 0, 16, 16, 0, 0, span, span), d);
        char text[16];
        std::snprintf(text, sizeof text, " %06x", px(be, 6, 9) & 0xFFFFFF);
        shown += text;
    }
    std::fprintf(stderr, "%s\n", shown.c_str());
}

// A fixed level of detail replaces the footprint's; values that are not a
// finite non-negative number leave the footprint in charge.
TEST(SoftDiagProcess, FixedLevelOfDetailSwitch) {
    const struct {
        const char* value;
        const char* shown;
    } cases[] = {{nullptr, " 0000ff 00ff00 ff0000"}, {"0", " 0000ff 0000ff 0000ff"},
                 {"2", " ff0000 ff0000 ff0000"},  {"1", " 00ff00 00ff00 00ff00"},
                 {"abc", " 0000ff 00ff00 ff0000"}, {"-2", " 0000ff 00ff00 ff0000"},
                 {"inf", " 0000ff 00ff00 ff0000"}};
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> env;
        if (c.value) env.emplace_back("M2_CLT_LOD_FIXED", c.value);
        const auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_FixedLevelOfDetail", env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines_with(run.err, "[test] shown"), std::vector<std::string>{std::string("[test] shown") + c.shown})
            << (c.value ? c.value : "unset");
    }
}

// Blend states of modes 11, 12 and 13, with and without the unavailable
// alpha flag, ten of each kind; the selector names the mode and the round.
TEST(SoftDiagChild, DISABLED_BlendNotes) {
    for (int i = 0; i < 10; ++i)
        for (const uint8_t mode : {11, 12, 13})
            for (const uint8_t flag : {0, 1}) {
                tessel::CltBlendState s;
                s.mode = mode;
                s.alpha_unsupported = flag;
                s.ssb_control_raw = static_cast<uint32_t>(mode) << 8 | static_cast<uint32_t>(i);
                if (SoftCaptureBackend::clt_effective_blend_mode(true, s) != mode)
                    std::fprintf(stderr, "[test] mode\n");
            }
}

// The blend mode a draw uses, and the note on modes 12 and 13 without the
// frame buffer's alpha: eight notes in all.
TEST(SoftDiagProcess, BlendModeAndItsAlphaNoteCap) {
    tessel::CltBlendState s;
    EXPECT_EQ(SoftCaptureBackend::clt_effective_blend_mode(true, s), 1u);
    EXPECT_EQ(SoftCaptureBackend::clt_effective_blend_mode(false, s), 0u);
    s.mode = 5;
    EXPECT_EQ(SoftCaptureBackend::clt_effective_blend_mode(true, s), 5u);
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_BlendNotes", {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("[test] mode"), std::string::npos) << run.err;
    const auto notes = lines_with(run.err, "[clt-blend]");
    ASSERT_EQ(notes.size(), 8u) << run.err;
    const char* selectors[] = {"0xc00", "0xd00", "0xc01", "0xd01", "0xc02", "0xd02", "0xc03", "0xd03"};
    for (size_t i = 0; i < notes.size(); ++i)
        EXPECT_EQ(notes[i], std::string("[clt-blend] RGB equation evaluated; unavailable framebuffer alpha/SSB, "
                                        "written alpha uses TEXALPHA (selector=") +
                                selectors[i] + ")");
}

// The depth encoding and clear value the environment picks, and the depth a
// backend left to choose is cleared to.
TEST(SoftDiagChild, DISABLED_DepthChoices) {
    SoftCaptureBackend be(4, 4, {});
    be.frame_begin(0, 0, 0);
    std::fprintf(stderr, "[depth] mode=%u clear3=%g clear4=%g backend=%d plane=%g plane16=%zu\n",
                 SoftCaptureBackend::depth_probe_mode(), SoftCaptureBackend::depth_clear_value(3),
                 SoftCaptureBackend::depth_clear_value(4), be.depth_mode(), be.depth_plane()[5],
                 be.depth16_plane().size());
}

TEST(SoftDiagProcess, DepthEncodingAndClearFollowTheEnvironment) {
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        const char* line;
    } cases[] = {
        {{}, "[depth] mode=5 clear3=1 clear4=0 backend=5 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_W16_PACKED", "1"}, {"M2_CLT_DEPTH_W16", "1"}}, "[depth] mode=4 clear3=1 clear4=0 backend=4 plane=0 plane16=16"},
        {{{"M2_CLT_DEPTH_W16_ALT", "1"}, {"M2_CLT_DEPTH_ALT", "1"}}, "[depth] mode=7 clear3=1 clear4=0 backend=7 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_ALT", "1"}, {"M2_CLT_DEPTH_W16_RAW", "1"}}, "[depth] mode=6 clear3=1 clear4=0 backend=6 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_W16_RAW", "1"}, {"M2_CLT_DEPTH_W16", "1"}}, "[depth] mode=3 clear3=1 clear4=0 backend=3 plane=1 plane16=0"},
        {{{"M2_CLT_DEPTH_W16", "1"}, {"M2_CLT_DEPTH_W16_ALT", "0"}}, "[depth] mode=2 clear3=1 clear4=0 backend=2 plane=1 plane16=0"},
        {{{"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=1 clear4=0 backend=0 plane=1 plane16=0"},
        {{{"M2_CLT_DEPTH_RAW", "1"}}, "[depth] mode=5 clear3=1 clear4=0 backend=5 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", "0.25"}}, "[depth] mode=5 clear3=0.25 clear4=0.25 backend=5 plane=0.25 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", "2"}, {"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=1 clear4=1 backend=0 plane=1 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", "-1"}}, "[depth] mode=5 clear3=0 clear4=0 backend=5 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", "x"}, {"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=0 clear4=0 backend=0 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", ""}, {"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=1 clear4=0 backend=0 plane=1 plane16=0"},
        // A value that is no finite number clears to 0 in every mode; a
        // number followed by other text is taken as the number.
        {{{"M2_CLT_DEPTH_CLEAR", "inf"}, {"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=0 clear4=0 backend=0 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", "nan"}, {"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=0 clear4=0 backend=0 plane=0 plane16=0"},
        {{{"M2_CLT_DEPTH_CLEAR", "0.5x"}, {"M2_CLT_DEPTH_RAW", "0"}}, "[depth] mode=0 clear3=0.5 clear4=0.5 backend=0 plane=0.5 plane16=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_DepthChoices", c.env);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = lines_with(run.err, "[depth]");
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0], c.line);
    }
}

// One more large draw than the raster lines' cap, and one after it.
TEST(SoftDiagChild, DISABLED_RasterCap) {
    SoftCaptureBackend be(64, 48, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw d;
    d.tw = 64;
    d.th = 48;
    for (int i = 0; i < 130; ++i) draw(be, quad(4, 4, 44, 24, 0, 0, 0, 0, 1, 1, 1, 1), d);
}

// The raster lines stop at 128 with one line saying so.
TEST(SoftDiagProcess, RasterLinesStopAtTheirCapWithOneNotice) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_RasterCap", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-raster]");
    ASSERT_EQ(lines.size(), 129u) << run.err;
    EXPECT_EQ(lines[127].rfind("[clt-raster] n=127 frame=0 ", 0), 0u) << lines[127];
    EXPECT_EQ(lines[128], "[clt-raster] cap reached at frame 0; further entries suppressed");
}

// One triangle whose first corner lies inside its box on both axes, and
// whose first coordinates lie inside their ranges.
TEST(SoftDiagChild, DISABLED_RasterBoxFromEveryCorner) {
    SoftCaptureBackend be(64, 48, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw d;
    d.tw = 64;
    d.th = 48;
    draw(be, {vtx(30, 30, 0.5f, 0.25f), vtx(0, 44, 0, 1), vtx(60, 4, 1, 0)}, d);
}

// The raster line's box and coordinate ranges take every corner's extremes.
TEST(SoftDiagProcess, RasterBoxTakesEveryCornersExtremes) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_RasterBoxFromEveryCorner", {{"M2_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[clt-raster]");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(" bbox=(0.0,4.0)-(60.0,44.0) "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" uv=[0,1]x[0,1] "), std::string::npos) << lines[0];
}

// Three frames of a 64 x 48 capture, each with a 40 x 20 quad, one small
// blended triangle and one whose corners lie on a line.
TEST(SoftDiagChild, DISABLED_ThreeFramesOfThreeDraws) {
    SoftCaptureBackend be(64, 48, {}, {5});
    Draw d;
    d.tw = 64;
    d.th = 48;
    Draw blended = d;
    blended.blend = true;
    for (int frame = 0; frame < 3; ++frame) {
        be.frame_begin(0, 0, 0);
        draw(be, quad(4, 4, 44, 24, 0, 0, 0, 0), d);
        draw(be, {vtx(50, 30), vtx(54, 30), vtx(50, 34)}, blended);
        draw(be, {vtx(50, 40), vtx(54, 40), vtx(58, 40)}, d);
        be.frame_present();
    }
}

// The draw and raster lines start at their first frame; the facing census
// gives a line for each draw that drew a triangle.
TEST(SoftDiagProcess, DrawDiagnosticsFromTheirFirstFrame) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ThreeFramesOfThreeDraws",
                                            {{"M2_DRAW_DIAG", "1"}, {"M2_DRAW_DIAG_FROM", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto draws = lines_with(run.err, "[clt-draw]");
    ASSERT_EQ(draws.size(), 6u) << run.err;
    EXPECT_EQ(draws[0].rfind("[clt-draw] n=0 frame=1 cls=onscreen textured=0 count=6 ", 0), 0u) << draws[0];
    EXPECT_EQ(draws[5].rfind("[clt-draw] n=5 frame=2 ", 0), 0u) << draws[5];
    const auto raster = lines_with(run.err, "[clt-raster]");
    ASSERT_EQ(raster.size(), 2u) << run.err;
    EXPECT_EQ(raster[0].rfind("[clt-raster] n=0 frame=1 seq=3 ", 0), 0u) << raster[0];
    EXPECT_EQ(raster[1].rfind("[clt-raster] n=1 frame=2 seq=6 ", 0), 0u) << raster[1];

    auto facing = tessel::test::run_child_test("SoftDiagChild.DISABLED_ThreeFramesOfThreeDraws",
                                               {{"M2_CLT_FACING_CENSUS", "1"}, {"M2_CLT_FACING_FRAME", "2"}});
    ASSERT_EQ(facing.status, 0) << facing.err;
    EXPECT_EQ(lines_with(facing.err, "[facing]"),
              (std::vector<std::string>{
                  "[facing] n=0 frame=2 seq=6 cel=0 wh=0x0 tex=0 tris=2 pos=2 neg=0 depth=0,0 blend=0 "
                  "bbox=(4.0,4.0)-(44.0,24.0) nverts=6",
                  "[facing] n=1 frame=2 seq=7 cel=0 wh=0x0 tex=0 tris=1 pos=1 neg=0 depth=0,0 blend=1 "
                  "bbox=(50.0,30.0)-(54.0,34.0) nverts=3"}))
        << facing.err;
}

// Depth-writing draws on and just past each edge of the livery's screen
// area, at and under the least area of a cover (untextured and textured),
// and small ones at and over the least 1/w of one.
TEST(SoftDiagChild, DISABLED_LiveryCoverBounds) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    const std::vector<uint32_t> texels(4 * 4, rgba(0, 200, 0));
    const unsigned cel = be.cel_upload_rgba(4, 4, texels.data());
    const struct {
        float x0, y0, x1, y1, ow;
        bool textured;
    } draws[] = {
        {270, 200, 320, 240, 0.01f, false},     {269.5f, 200, 319.5f, 240, 0.01f, false},  // right edge at 320
        {590, 200, 640, 240, 0.01f, false},     {590.5f, 200, 640, 240, 0.01f, false},     // left edge at 590
        {400, 150, 450, 190, 0.01f, false},     {400, 149.5f, 450, 189.5f, 0.01f, false},  // bottom at 190
        {400, 330, 450, 370, 0.01f, false},     {400, 330.5f, 450, 370, 0.01f, false},     // top at 330
        {400, 200, 449.5f, 240, 0.01f, false},  {400, 200, 420, 220, 0.01f, true},         // area 1980, 400
        {400, 200, 420, 219.5f, 0.01f, true},   {400, 200, 410, 210, 0.0125f, false},      // 390; 1/w over
        {400, 200, 410, 210, 0.012f, false}};
    for (const auto& c : draws) {
        Draw d = depth_draw();
        d.textured = c.textured;
        d.cel = c.textured ? cel : 0;
        draw(be, quad(c.x0, c.y0, c.x1, c.y1, 0, 0, 1, 1, 1, 1, 1, 1, c.ow), d);
    }
}

TEST(SoftDiagProcess, LiveryCoverIsKnownByItsAreaAndNearness) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_LiveryCoverBounds", {{"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> covers;
    for (const std::string& line : lines_with(run.err, "[livery-backend]")) {
        const size_t at = line.find(" seq=");
        ASSERT_NE(at, std::string::npos) << line;
        covers.push_back(line.substr(at + 1, line.find(' ', at + 1) - at - 1) +
                         (line.find(" kind=cover ") != std::string::npos ? "" : " not a cover"));
    }
    EXPECT_EQ(covers, (std::vector<std::string>{"seq=0", "seq=2", "seq=4", "seq=6", "seq=9", "seq=11"})) << run.err;
}

// One draw of a triangle with each of its six coordinates infinite in turn
// (the others placed so the area comes out infinite, not NaN), then an
// ordinary one.
TEST(SoftDiagChild, DISABLED_InfiniteCorners) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    const float inf = std::numeric_limits<float>::infinity();
    const tessel::CltVertex base[3] = {vtx(2, 2), vtx(1, 0), vtx(4, 3)};
    std::vector<tessel::CltVertex> v;
    for (int slot = 0; slot < 6; ++slot) {
        tessel::CltVertex t[3] = {base[0], base[1], base[2]};
        (slot % 2 ? t[slot / 2].y : t[slot / 2].x) = inf;
        v.insert(v.end(), t, t + 3);
    }
    for (const auto& p : {vtx(8, 8), vtx(12, 8), vtx(8, 12)}) v.push_back(p);
    Draw d;
    draw(be, v, d);
}

// Triangles with an infinite corner are dropped before they count: the
// draw's facing line counts the ordinary triangle alone.
TEST(SoftDiagProcess, InfiniteCornersAreNoTriangles) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_InfiniteCorners", {{"M2_CLT_FACING_CENSUS", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[facing]");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(" tris=1 pos=1 neg=0 "), std::string::npos) << lines[0];
}
