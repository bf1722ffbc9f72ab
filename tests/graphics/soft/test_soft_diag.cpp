// The software renderer's draw diagnostics, whose switches latch once per
// process: each case runs in a child process with its switches set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

// The draw lines of the child below: one a draw, each with its box and
// screen class.
void expect_draw_lines(const std::string& err) {
    const auto draws = lines_with(err, "[clt-draw]");
    ASSERT_EQ(draws.size(), 7u) << err;
    EXPECT_EQ(draws[0],
              "[clt-draw] n=0 frame=0 cls=onscreen textured=0 count=6 minx=10.0 maxx=50.0 miny=10.0 maxy=40.0 "
              "ow0=1 depth_test=0 depth_write=0");
    const char* classes[] = {"onscreen", "offscreen", "nan", "degenerate-origin", "offscreen-lt", "onscreen",
                             "onscreen"};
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
    std::vector<uint32_t> texels(192 * 112, rgba(200, 0, 0));
    Draw body = depth_draw();
    body.textured = true;
    body.cel = be.cel_upload_rgba(192, 112, texels.data());
    draw(be, quad(300, 180, 420, 280, 0, 0, 1, 1, 1, 1, 1, 1, 0.25f), body);  // body, behind
}

TEST(SoftDiagProcess, DrawLinesClassifyAndLiveryReportsNameTheOwner) {
    auto run = tessel::test::run_child_test("SoftDiagChild.DISABLED_ClassesAndLivery",
                                            {{"M2_DRAW_DIAG", "1"}, {"M2_LIVERY_DRAW_DIAG", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_draw_lines(run.err);

    const auto livery = lines_with(run.err, "[livery-backend]");
    ASSERT_EQ(livery.size(), 4u) << run.err;
    EXPECT_EQ(livery[0].rfind("[livery-backend] n=0 frame=0 seq=5 kind=cover cel=0 wh=0x0 textured=0 ", 0), 0u)
        << livery[0];
    EXPECT_NE(livery[0].find(" depth_pass=4200 depth_fail=0 "), std::string::npos) << livery[0];
    EXPECT_EQ(livery[1].rfind("[livery-backend] n=1 frame=0 seq=6 kind=body cel=", 0), 0u) << livery[1];
    EXPECT_NE(livery[1].find(" wh=192x112 textured=1 "), std::string::npos) << livery[1];
    EXPECT_NE(livery[1].find(" depth_pass=7800 depth_fail=4200 "), std::string::npos) << livery[1];
    EXPECT_NE(livery[2].find(" first_fail at=(330,200) key=0.25"), std::string::npos) << livery[2];
    EXPECT_EQ(livery[3].rfind("[livery-backend] n=1 owner seq=5 cel=0 wh=0x0 textured=0 func=0x3 key=0.5 ", 0), 0u)
        << livery[3];
}

// A livery body cel drawn where nothing is in front of it.
TEST(SoftDiagChild, DISABLED_LiveryBodyAlone) {
    SoftCaptureBackend be(640, 480, {}, {5});
    be.frame_begin(0, 0, 0);
    std::vector<uint32_t> texels(192 * 112, rgba(200, 0, 0));
    Draw body = depth_draw();
    body.textured = true;
    body.cel = be.cel_upload_rgba(192, 112, texels.data());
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
    ASSERT_EQ(lines.size(), 7u) << run.err;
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
