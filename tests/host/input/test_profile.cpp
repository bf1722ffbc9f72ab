#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "host/input/controls_profile.h"
#include "host/input/host_controls.h"
#include "support/hang_wait.h"
#include "support/interrupted_pipe.h"

using namespace tessel::input;
namespace fs = std::filesystem;

namespace {

class ControlsProfile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tessel-profile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "controls.txt";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& text) {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool load(HostControls& hc, const std::string& text) {
        write(text);
        error = "unchanged";
        return hc.load(file, error);
    }

    fs::path dir, file;
    std::string error;
};

size_t count_action(const HostControls& hc, Action a) {
    size_t n = 0;
    for (const auto& e : hc.bindings) n += e.action == a;
    return n;
}

}  // namespace

TEST_F(ControlsProfile, SaveThenLoadIsIdentical) {
    HostControls hc;
    hc.defaults();
    HostBinding ax;
    ax.kind = BindingKind::axis;
    ax.device = "0300abcd:SN \"quoted\" back\\slash";
    ax.code = 3;
    ax.range_from = -1.0f;
    ax.range_to = 0.3333333f;
    ax.dead_zone = 0.123456789f;
    hc.bindings.push_back({Action::analog_up, ax});
    HostBinding wheel;
    wheel.kind = BindingKind::mouse_wheel;
    wheel.code = 1;
    wheel.sign = -1;
    hc.bindings.push_back({Action::drive_view, wheel});
    HostBinding trailing;
    trailing.kind = BindingKind::button;
    trailing.device = "ends with backslash\\";
    hc.bindings.push_back({Action::shooter_fire, trailing});

    ASSERT_TRUE(hc.save(file, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(dir / "controls.txt.new"));
    std::string text = read();
    EXPECT_EQ(text.substr(0, 18), "tessel-controls 4\n");
    EXPECT_NE(text.find("\ndrive_left 0 \"\" 80 1 0 1 0.0799999982\n"), std::string::npos);

    HostControls back;
    ASSERT_TRUE(back.load(file, error)) << error;
    EXPECT_EQ(back.bindings, hc.bindings);
    EXPECT_EQ(back.binding_levels, std::vector<float>(hc.bindings.size(), 0.0f));
}

TEST_F(ControlsProfile, HeaderAndEmptyTable) {
    HostControls hc;
    ASSERT_TRUE(load(hc, "tessel-controls 4\n"));
    EXPECT_TRUE(hc.bindings.empty());
    // Any of the six white-space bytes parts the words.
    for (char space : {' ', '\t', '\n', '\r', '\v', '\f'}) {
        HostControls spaced;
        EXPECT_TRUE(load(spaced, std::string("tessel-controls") + space + "4" + space + "quit" + space +
                                     "4 pad 1 1 0 1 0.08" + space))
            << int(space) << ": " << error;
        EXPECT_EQ(spaced.bindings.size(), 1u) << int(space);
    }

    const std::string version_msg = "Cannot read controls profile (expected version 1 to 4): " + file.string();
    for (const char* bad : {"tessel-controls 5\n", "tessel-controls 0\n", "Tessel-Controls 4\n", "", "tessel-controls\n",
                            "tessel-controls x\n"}) {
        HostControls t;
        t.defaults();
        EXPECT_FALSE(load(t, bad)) << bad;
        EXPECT_EQ(error, version_msg) << bad;
        EXPECT_EQ(t.bindings.size(), 31u);
    }
    HostControls missing;
    EXPECT_FALSE(missing.load(dir / "absent.txt", error));
    EXPECT_EQ(error, "Cannot read controls profile (expected version 1 to 4): " + (dir / "absent.txt").string());
}

TEST_F(ControlsProfile, MalformedRecordsAreRejectedAndNothingChanges) {
    const char* bad_records[] = {
        "Quit 0 \"\" 20 1 0 1 0.08",                // not an action name (case)
        "quit 7 \"\" 20 1 0 1 0.08",                // kind 7
        "quit -1 \"\" 20 1 0 1 0.08",               // kind -1
        "quit 0 \"\" -1 1 0 1 0.08",                // code -1
        "quit 0 \"\" 65536 1 0 1 0.08",             // code too big
        "quit 0 \"\" 20 0 0 1 0.08",                // sign 0
        "quit 0 \"\" 20 1 0 1 1",                   // dead zone exactly 1
        "quit 0 \"\" 20 1 0 1 -0.1",                // negative dead zone
        "quit 0 \"\" 20 1 -1.5 1 0.08",             // range_from outside [-1, 1]
        "quit 0 \"\" 20 1 1.5 1 0.08",              // range_from outside [-1, 1]
        "quit 0 \"\" 20 1 0 1.5 0.08",              // range_to outside [-1, 1]
        "quit 0 \"\" 20 1 0 -1.5 0.08",             // range_to outside [-1, 1]
        "quit 0 \"\" 20 1 0 nan 0.08",              // not finite
        "quit 0 \"\" 20 1 0 inf 0.08",              // not finite
        "quit 6 \"pad\" 1 1 0.05 0.1 0.08",         // axis range less than 0.1 wide
        "quit 0 \"\" 20 1 0 1",                     // last record lacks its dead zone
        "quit 0 \"unterminated 20 1 0 1 0.08",      // no closing quote
        "quit 0 \"\" twenty 1 0 1 0.08",            // unreadable code
        "quit",                                     // nothing after the name
    };
    for (const char* rec : bad_records) {
        HostControls hc;
        hc.defaults();
        auto before = hc.bindings;
        EXPECT_FALSE(load(hc, std::string("tessel-controls 4\nl 0 \"\" 7 1 0 1 0\n") + rec + "\n")) << rec;
        EXPECT_EQ(error, "Invalid control binding in " + file.string()) << rec;
        EXPECT_EQ(hc.bindings, before) << rec;
    }

    // The same narrow range is fine for a button; a bare device token is read whole.
    HostControls hc;
    ASSERT_TRUE(load(hc, "tessel-controls 4\nquit 4 pad:7 1 1 0.05 0.1 0.08\n")) << error;
    ASSERT_EQ(hc.bindings.size(), 1u);
    EXPECT_EQ(hc.bindings[0].binding.device, "pad:7");
    EXPECT_EQ(error, "");

    // A range may run from either end to the other.
    ASSERT_TRUE(load(hc, "tessel-controls 4\nl 6 \"pad\" 1 1 1 -1 0\nl 6 \"pad\" 1 -1 -1 1 0\n")) << error;
    ASSERT_EQ(hc.bindings.size(), 2u);
    EXPECT_EQ(hc.bindings[0].binding.range_from, 1.0f);
    EXPECT_EQ(hc.bindings[1].binding.range_from, -1.0f);

    // A dead zone of exactly 0 is the lowest accepted.
    ASSERT_TRUE(load(hc, "tessel-controls 4\nl 0 \"\" 7 1 0 1 0\n")) << error;
    ASSERT_EQ(hc.bindings.size(), 1u);
    EXPECT_EQ(hc.bindings[0].binding.dead_zone, 0.0f);
}

TEST_F(ControlsProfile, BindingLimit) {
    std::string text = "tessel-controls 4\n";
    for (int i = 0; i < 1024; ++i) text += "a 0 \"\" 27 1 0 1 0.08\n";
    HostControls hc;
    ASSERT_TRUE(load(hc, text)) << error;
    EXPECT_EQ(hc.bindings.size(), 1024u);
    ASSERT_TRUE(hc.save(file, error));
    EXPECT_FALSE(load(hc, text + "a 0 \"\" 27 1 0 1 0.08\n"));
    EXPECT_EQ(error, "Invalid control binding in " + file.string());

    hc.bindings.push_back(hc.bindings.back());
    write("keep me");
    EXPECT_FALSE(hc.save(file, error));
    EXPECT_EQ(error, "Too many control bindings");
    EXPECT_EQ(read(), "keep me");
}

TEST_F(ControlsProfile, FailedSaveKeepsOldFile) {
    HostControls hc;
    hc.defaults();
    fs::path target = dir / "sub" / "controls.txt";  // folder does not exist
    EXPECT_FALSE(hc.save(target, error));
    EXPECT_EQ(error, "Could not save " + target.string());
    EXPECT_FALSE(fs::exists(dir / "sub"));

    // The new text is written but cannot take the target's place (a folder
    // with a file in it): the folder stays, and the written text is removed.
    const fs::path taken = dir / "taken";
    fs::create_directories(taken);
    std::ofstream(taken / "inside.txt") << "x";
    EXPECT_FALSE(hc.save(taken, error));
    EXPECT_EQ(error, "Could not save " + taken.string());
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_TRUE(fs::exists(taken / "inside.txt"));
    EXPECT_FALSE(fs::exists(dir / "taken.new"));
}

TEST_F(ControlsProfile, OlderVersionsAreMigrated) {
    const std::string axis_rec = " 6 \"pad\" 1 1 0 -1 0.08\n";
    HostControls v2;
    ASSERT_TRUE(load(v2, "tessel-controls 2\n"
                         "menu_up" + axis_rec +
                         "menu_up 0 \"\" 82 1 0 1 0.08\n"
                         "menu_up 0 \"\" 82 1 0 1 0.08\n"
                         "digital_up 0 \"\" 82 1 0 1 0.08\n"
                         "menu_left 3 \"\" 0 -1 0 1 0.08\n"))
        << error;
    ASSERT_EQ(v2.bindings.size(), 3u);
    EXPECT_EQ(v2.bindings[0].action, Action::analog_up);
    EXPECT_EQ(v2.bindings[1].action, Action::digital_up);
    EXPECT_EQ(v2.bindings[2].action, Action::drive_analog_left);
    EXPECT_EQ(count_action(v2, Action::menu_up), 0u);

    HostControls v1;
    ASSERT_TRUE(load(v1, "tessel-controls 1\n"
                         "drive_left" + axis_rec +
                         "drive_left 0 \"\" 80 1 0 1 0.08\n"
                         "drive_right 3 \"\" 0 1 0 1 0.08\n"
                         "menu_confirm 0 \"\" 27 1 0 1 0.08\n"))
        << error;
    ASSERT_EQ(v1.bindings.size(), 5u);
    EXPECT_EQ(v1.bindings[0].action, Action::drive_analog_left);
    EXPECT_EQ(v1.bindings[1].action, Action::drive_left);
    EXPECT_EQ(v1.bindings[2].action, Action::drive_analog_right);
    EXPECT_EQ(v1.bindings[4].action, Action::shooter_fire);

    HostControls v3;
    ASSERT_TRUE(load(v3, "tessel-controls 3\n"
                         "menu_confirm 0 \"\" 27 1 0 1 0.08\n"
                         "drive_aids 0 \"\" 25 1 0 1 0.08\n"
                         "menu_back 0 \"\" 29 1 0 1 0.08\n"
                         "menu_up 0 \"\" 82 1 0 1 0.08\n"
                         "digital_up 0 \"\" 82 1 0 1 0.08\n"
                         "digital_up 0 \"\" 82 1 0 1 0.08\n"))
        << error;
    ASSERT_EQ(v3.bindings.size(), 9u) << "only a migration's twins are merged";
    EXPECT_EQ(v3.bindings[3].action, Action::menu_up);  // version 3 keeps the menu actions
    EXPECT_EQ(count_action(v3, Action::digital_up), 2u);
    EXPECT_EQ(v3.bindings[6].action, Action::shooter_fire);
    EXPECT_EQ(v3.bindings[6].binding.code, 27u);
    EXPECT_EQ(v3.bindings[7].action, Action::shooter_start);
    EXPECT_EQ(v3.bindings[8].action, Action::shooter_beam);

    HostControls v4;
    ASSERT_TRUE(load(v4, "tessel-controls 4\n"
                         "menu_confirm 0 \"\" 27 1 0 1 0.08\n"
                         "menu_up 0 \"\" 82 1 0 1 0.08\n"))
        << error;
    ASSERT_EQ(v4.bindings.size(), 2u);
    EXPECT_EQ(v4.bindings[1].action, Action::menu_up);
}

// A control character (a NUL among them) in a device name is refused on load
// like any malformed record, so nothing that loads saves a line that the next
// load would reject.
TEST_F(ControlsProfile, ControlCharactersInDeviceNamesAreRefused) {
    const std::string names[] = {
        std::string("\"pad\0one\"", 9),  // NUL inside a quoted name
        "\"pad\tone\"",                    // tab inside a quoted name
        "\"pad\\\x01\"",                   // an escaped control character
        std::string("pad\0one", 7),        // NUL inside a bare token
        "pad\x7f",                         // DEL
    };
    for (const std::string& name : names) {
        HostControls hc;
        hc.defaults();
        const auto before = hc.bindings;
        EXPECT_FALSE(load(hc, "tessel-controls 4\nquit 4 " + name + " 1 1 0 1 0.08\n")) << name;
        EXPECT_EQ(error, "Invalid control binding in " + file.string());
        EXPECT_EQ(hc.bindings, before);
    }
    // Printable names with quotes and backslashes still round-trip.
    HostControls hc;
    ASSERT_TRUE(load(hc, "tessel-controls 4\nquit 4 \"a \\\"b\\\\ c\" 1 1 0 1 0.08\n")) << error;
    ASSERT_TRUE(hc.save(file, error)) << error;
    HostControls back;
    ASSERT_TRUE(back.load(file, error)) << error;
    EXPECT_EQ(back.bindings, hc.bindings);
}

// A read that fails after the header came in is a read error, not an empty
// profile: a pipe holds the header and its next read is interrupted by a
// signal that does not restart it.
TEST_F(ControlsProfile, AReadFailingAfterTheHeaderIsRefused) {
    const fs::path pipe = dir / "pipe";
    tessel::testbed::InterruptedPipe interrupted(pipe, "tessel-controls 4\n");
    ASSERT_TRUE(interrupted.ok());
    HostControls hc;
    hc.defaults();
    const ProfileLoad got = interrupted.read_interrupted([&] { return hc.load_profile(pipe, error); });
    EXPECT_EQ(got, ProfileLoad::refused);
    EXPECT_EQ(error, "Cannot read " + pipe.string());
    EXPECT_EQ(hc.bindings.size(), 31u) << "defaults kept";
}

// The read is capped: a file (or device) longer than the cap is refused with
// its own message before anything is parsed, and the bindings stay as they were.
TEST_F(ControlsProfile, OversizedProfilesAreRefusedUnread) {
    std::string at_cap = "tessel-controls 4\nquit 4 pad 1 1 0 1 0.08\n";
    at_cap.resize(kMaxProfileBytes, '\n');
    HostControls hc;
    EXPECT_TRUE(load(hc, at_cap)) << "exactly at the cap: " << error;
    EXPECT_EQ(hc.bindings.size(), 1u);

    const std::string too_large_msg = "Controls profile too large: " + file.string() + " (more than " +
                                      std::to_string(kMaxProfileBytes) + " bytes)";
    HostControls big;
    big.defaults();
    write(at_cap + "\n");
    EXPECT_EQ(big.load_profile(file, error), ProfileLoad::too_large);
    EXPECT_EQ(error, too_large_msg);
    EXPECT_EQ(big.bindings.size(), 31u) << "defaults kept";

    HostControls zero;
    zero.defaults();
    EXPECT_EQ(zero.load_profile("/dev/zero", error), ProfileLoad::too_large);
    EXPECT_EQ(error, "Controls profile too large: /dev/zero (more than " + std::to_string(kMaxProfileBytes) + " bytes)");
    EXPECT_EQ(zero.bindings.size(), 31u);
}

// Run in a copy of this program (see below): writes where the launcher's
// settings go to the file named by TESSEL_SETTINGS_DIR_OUT.
TEST(ControlsProfileChild, DISABLED_WritesSettingsDirectory) {
    const char* out = std::getenv("TESSEL_SETTINGS_DIR_OUT");
    if (!out) GTEST_SKIP() << "only run by SettingsDirectoryFollowsThePortableMarker";
    std::ofstream(out, std::ios::binary) << launcher_settings_directory().string();
}

// The settings folder depends on the folder of the running program, so the
// cases run a copy of this program from a package folder of their own.
TEST_F(ControlsProfile, SettingsDirectoryFollowsThePortableMarker) {
    const fs::path app = dir / "app", bin = app / "bin", exe = bin / "test_host";
    const fs::path xdg = dir / "xdg", result = dir / "settings-dir.txt";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), exe, ec);
    if (ec) {
        ASSERT_TRUE(fs::copy_file("/proc/self/exe", exe, ec)) << ec.message();
    }

    auto settings_dir = [&]() -> std::string {
        fs::remove(result);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::setenv("TESSEL_SETTINGS_DIR_OUT", result.c_str(), 1);
            ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
            ::execl(exe.c_str(), "test_host", "--gtest_filter=ControlsProfileChild.*",
                    "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = -1;
        const bool ended =
            tessel::testbed::wait_bounded([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "(hung)";
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed)";
        std::ifstream in(result, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };

    // No marker: the user's data folder, made on demand.
    const std::string user = (xdg / "zolt-pitlane").string() + "/";
    EXPECT_EQ(settings_dir(), user);
    EXPECT_TRUE(fs::is_directory(xdg / "zolt-pitlane"));
    EXPECT_FALSE(fs::exists(app / "userdata"));

    // A folder of the marker's name is not a marker.
    fs::create_directory(bin / "portable.txt");
    EXPECT_EQ(settings_dir(), user);
    EXPECT_FALSE(fs::exists(app / "userdata"));
    fs::remove(bin / "portable.txt");

    // A marker file puts the settings in userdata beside the program's folder,
    // created if missing and kept if there.
    std::ofstream(bin / "portable.txt").close();
    EXPECT_EQ(settings_dir(), (app / "userdata").string());
    EXPECT_TRUE(fs::is_directory(app / "userdata"));
    std::ofstream(app / "userdata" / "tessel.cfg") << "kept";
    EXPECT_EQ(settings_dir(), (app / "userdata").string());
    EXPECT_TRUE(fs::exists(app / "userdata" / "tessel.cfg"));
}
