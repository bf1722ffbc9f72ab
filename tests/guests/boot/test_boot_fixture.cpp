// The default boot of the fixture program through the translated boot
// program: its synthetic ZuruzuZo.m2 carries the texts the boot program
// reads, and the boot program starts the fixture's game.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace {

using tessel::testbed::FixtureRun;

FixtureRun run_default_boot(const std::string& env) {
    tessel::testbed::TempDir dir;
    return tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), "M2_BOOT_APP= " + env,
                                               "--headless --frames 4");
}

}  // namespace

TEST(BootFixture, DefaultBootStartsTheGameThroughTheBootProgram) {
    const FixtureRun r = run_default_boot("");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[recomp] m2_game_entry: image=zolt_shell text 1720 bytes data 8 bytes bss 0 bytes")) << r.out;
    EXPECT_TRUE(r.has("[m2k] OpenModule path=game type=0 item=")) << r.err;
    EXPECT_TRUE(r.has("[recomp] zolt_shell published application task")) << r.out;
    EXPECT_TRUE(r.has("[boot] ran 4 host frames — shutting down")) << r.out;
    EXPECT_GE(r.final_seq(), 1) << r.out;
    EXPECT_FALSE(r.has("[zuruzuzo]")) << r.err;
}

// A game module name that opens nothing: the boot program returns, the
// host's wait for the application fails the boot with exit code 2, and
// with no task left the kernel is taken down.
TEST(BootFixture, GameModuleThatOpensNothingFailsTheBoot) {
    const FixtureRun r = run_default_boot("TESSEL_FIXTURE_BOOT=nomodule");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.has("[zuruzuzo] the game task was not created (0xffffffff); not waiting for its end")) << r.err;
    EXPECT_TRUE(r.has("[recomp] zolt_shell did not publish an application task within 2000 ms; guest launch failed"))
        << r.err;
    EXPECT_TRUE(r.has("[recomp] no live main task to join (item=0)")) << r.out;
    EXPECT_FALSE(r.has("still running without a main task")) << r.out;
    EXPECT_FALSE(r.has("still live at exit")) << r.err;
}
