// scripts/build.sh hands the guest images' build settings to the configure
// step, from the environment and from CMake arguments after "--": the
// generated settings the boot's image check is compiled from carry them;
// and it builds as wide as the environment asks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;

TEST(BuildScript, ImageSettingsReachTheConfiguredBuild) {
    const fs::path src = tessel::testbed::source_dir();
    tessel::testbed::TempDir dir;
    const std::string sha(64, 'a');
    {
        std::ofstream rows(dir.path() / "fixups.txt");
        rows << "# two rows\ntext 0x10 0x1071f8\ndata 4 0x17654c\n";
    }
    const fs::path out = dir.path() / "configured";
    // Run from the temporary folder: the relative fix-up file is found there.
    const std::string cmd = "cd '" + dir.path().string() + "' && TESSEL_BUILD_DIR='" + out.string() +
                            "' TESSEL_GAME_IMAGE_SIZE=4242 TESSEL_GAME_IMAGE_SHA256=" + sha +
                            " TESSEL_GAME_FIXUPS=fixups.txt timeout 300 bash '" + (src / "scripts" / "build.sh").string() +
                            "' --configure-only -- -DTESSEL_BOOT_IMAGE_SIZE=77 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string log;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) log.append(buf, n);
    const int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;

    const std::string game = tessel::testbed::slurp(out / "generated" / "game" / "game_image_settings.inc");
    EXPECT_NE(game.find("#define TESSEL_GAME_IMAGE_SIZE_VALUE 4242ull\n"), std::string::npos) << game;
    EXPECT_NE(game.find("#define TESSEL_GAME_IMAGE_SHA256_VALUE {0xaa,0xaa,"), std::string::npos) << game;
    EXPECT_NE(game.find("#define TESSEL_GAME_IMAGE_UNSET nullptr\n"), std::string::npos) << game;
    EXPECT_NE(game.find("#define TESSEL_GAME_TEXT_FIXUP_COUNT 1u\n"), std::string::npos) << game;
    EXPECT_NE(game.find("#define TESSEL_GAME_DATA_FIXUP_ROWS {4u, 0x17654cu}, \n"), std::string::npos) << game;
    const std::string boot = tessel::testbed::slurp(out / "generated" / "guests" / "boot_image_settings.inc");
    EXPECT_NE(boot.find("#define TESSEL_BOOT_IMAGE_SIZE_VALUE 77ull\n"), std::string::npos) << boot;
    EXPECT_NE(boot.find("TESSEL_BOOT_IMAGE_SHA256"), std::string::npos) << "still unset: " << boot;
}

// The build's width: CMAKE_BUILD_PARALLEL_LEVEL when it is set, else the
// machine's processors. A stand-in cmake first on the path records the
// script's calls (and builds nothing).
TEST(BuildScript, BuildWidthComesFromTheEnvironment) {
    const fs::path src = tessel::testbed::source_dir();
    tessel::testbed::TempDir dir;
    fs::create_directories(dir.path() / "bin");
    const fs::path fake = dir.path() / "bin" / "cmake";
    std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << (dir.path() / "calls").string() << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
    // The build step's line of the recorded calls ("" when there is none).
    auto build_call = [&](const std::string& env) {
        fs::remove(dir.path() / "calls");
        const std::string cmd = "cd '" + dir.path().string() + "' && env -u CMAKE_BUILD_PARALLEL_LEVEL " + env +
                                " PATH='" + (dir.path() / "bin").string() + "':\"$PATH\" TESSEL_BUILD_DIR='" +
                                (dir.path() / "out").string() + "' timeout 300 bash '" +
                                (src / "scripts" / "build.sh").string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << env;
        std::ifstream calls(dir.path() / "calls");
        for (std::string line; std::getline(calls, line);)
            if (line.rfind("--build ", 0) == 0) return line;
        return std::string();
    };
    auto width_of = [](const std::string& call) {
        for (const char* flag : {" -j ", " --parallel "}) {
            const size_t at = call.find(flag);
            if (at != std::string::npos) return std::atol(call.c_str() + at + std::strlen(flag));
        }
        return -1L;
    };
    EXPECT_EQ(width_of(build_call("CMAKE_BUILD_PARALLEL_LEVEL=3")), 3);
    long processors = -1;
    if (FILE* p = popen("nproc", "r")) {
        char buf[32] = {};
        if (std::fgets(buf, sizeof buf, p)) processors = std::atol(buf);
        pclose(p);
    }
    ASSERT_GT(processors, 0);
    EXPECT_EQ(width_of(build_call("")), processors);
}
