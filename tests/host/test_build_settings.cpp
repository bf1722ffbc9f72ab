// scripts/build.sh hands the guest images' build settings to the configure
// step, from the environment and from CMake arguments after "--": the
// generated settings the boot's image check is compiled from carry them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;

namespace {

// The source folder of this build, as its CMake cache names it.
fs::path source_folder() {
    std::ifstream cache(std::string(tessel::testbed::test_binary_dir()) + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

}  // namespace

TEST(BuildScript, ImageSettingsReachTheConfiguredBuild) {
    const fs::path src = source_folder();
    ASSERT_FALSE(src.empty());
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
