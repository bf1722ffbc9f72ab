// The host binary without any game data: the boot fails with status 2 and a
// clear message, and the run ends through the normal shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/fixture_run.h"
#include "support/test_paths.h"

// Runs the host binary headless from a scratch directory, with three variables removed from its
// environment, then checks the exit status and looks for four lines in what it printed.
TEST(BootBinary, NoGameDataExitsWithStatusTwo) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const fs::path dir = fs::temp_directory_path() / ("tessel_boot_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The closing 2>&1 joins stderr to stdout, so the expected lines are found in one text
    // whichever stream carries them.
    const std::string cmd = "cd '" + dir.string() + "' && env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_BOOT_APP " +
                            "M2_MICROCARD_ROOT='" + (dir / "card").string() + "' '" +
                            std::string(tessel::testbed::test_binary_dir()) + "/tessel' --headless --frames 2 2>&1";
    const tessel::testbed::FixtureRun r = tessel::testbed::run_guarded_command(cmd);
    const std::string& out = r.out;
    fs::remove_all(dir);
    EXPECT_EQ(r.code, 2) << out << r.err;
    for (const char* line : {"[recomp] fatal: could not install driving/game from game data",
                             "[recomp] boot failed: the game image is missing or does not match",
                             "[boot] m2_game_entry returned rc=2", "[recomp] no live main task to join (item=0)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}
