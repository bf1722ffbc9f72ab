/*
 * Runs settings files through tessel::Config's load and save, then compares the resulting fields
 * or the exact bytes on disk. Each test points cfg.path into its own TempDir; write_text plants a
 * starting file where one is needed, and read_text fetches what save left for comparison with
 * kHeader plus two key lines. A key the file does not set leaves the field as it was, so a fresh
 * Config shows the defaults, and the round trip at the end starts from a different flag on
 * purpose.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/settings.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp fills in the trailing XXXXXX in place, so the template needs a writable string
        // of its own.
        std::string tmpl = (fs::temp_directory_path() / "tessel-cfg-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// ASSERT_NE returns from the enclosing function, so this helper has to be void, and a failed open
// ends only the helper, not the calling test. Binary mode and s.size() keep carriage returns and
// embedded NUL bytes intact.
void write_text(const fs::path& p, const std::string& s) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& p) {
    std::string s;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Compared byte for byte with the start of every saved file. It ends with the section line, so the
// keys written after it belong to [audio] when read back.
const char kHeader[] = "# tessel settings (audio). Input bindings live in the launcher's controls.cfg\n[audio]\n";

}  // namespace

TEST(Settings, MissingFileKeepsDefaultsAndSaveWritesFourLines) {
    TempDir dir;
    tessel::Config cfg;
    cfg.path = dir.path / "tessel.cfg";
    cfg.load();
    EXPECT_TRUE(cfg.music_enabled);
    EXPECT_FLOAT_EQ(cfg.music_volume, 0.6f);
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(read_text(cfg.path), std::string(kHeader) + "music_enabled = 1\nmusic_volume = 0.6\n");

    // The folder is not created: saving into a missing one fails.
    tessel::Config lost;
    lost.path = dir.path / "missing" / "tessel.cfg";
    EXPECT_FALSE(lost.save());
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// Each file body read from scratch (defaults true / 0.6) gives these values.
TEST(Settings, ReadTable) {
    struct Case {
        // A std::string rather than a C string, because one row carries a NUL byte; that row
        // passes sizeof minus 1 to keep the NUL and drop only the literal's terminator.
        std::string body;
        bool enabled;
        float volume;
    };
    // The flag follows the leading decimal integer, true when nonzero: 0.9 stops at 0 and gives
    // false, -1 gives true, and a word counts as 0. The volume is read as a float without
    // clamping, so 1.5 and -3 stay, and hex is accepted: 0x1p-2 is 1 / 4 = 0.25.
    const Case cases[] = {
        {"[audio]\nmusic_enabled = true\n", false, 0.6f},
        {"[audio]\nmusic_enabled = 2\n", true, 0.6f},
        {"[audio]\nmusic_enabled = -1\n", true, 0.6f},
        {"[audio]\nmusic_enabled = 0.9\n", false, 0.6f},
        {"[audio]\nmusic_enabled = a\n", false, 0.6f},  // decimal only: no letter digits, no 0x
        {"[audio]\nmusic_enabled = 0x1\n", false, 0.6f},
        {"[audio]\nmusic_enabled = 0\nmusic_volume = 1.5\n", false, 1.5f},
        {"[audio]\nmusic_volume = -3\n", true, -3.0f},
        {"[audio]\nmusic_volume = abc\n", true, 0.0f},
        {"[audio]\nMUSIC_VOLUME = 0.2\n", true, 0.6f},
        {"[Audio]\nmusic_volume = 0.2\n", true, 0.6f},
        {"[audio]\nmusic_volume = 0.3 # quieter\n", true, 0.3f},
        {"[audio]\n; music_volume = 0.3\n", true, 0.6f},
        {"[audio]\n   # music_volume = 0.3\n", true, 0.6f},
        {"[audio]\nmusic_volume = 0.3 ; quieter\n", true, 0.3f},
        {"  [ audio ]  \nmusic_volume = 0.4\n", true, 0.4f},
        {"[audio\nmusic_volume = 0.4\n", true, 0.6f},
        {"[audio]\nnote = done]\nmusic_volume = 0.4\n", true, 0.4f},  // a value ending in ']' is no section
        {"[audio] # comment\nmusic_volume = 0.4\n", true, 0.4f},
        {"[audio]\nmusic_volume = 0.1\nmusic_volume = 0.2\n", true, 0.2f},
        {"[audio]\r\nmusic_enabled = 0\r\nmusic_volume = 0.25\r\n", false, 0.25f},
        {"[audio]\n\tmusic_volume\t=\t0.75", true, 0.75f},
        {"music_volume = 0.9\n[audio]\n", true, 0.6f},
        {"[audio]\nmusic_volume = 0.9\n[video]\nmusic_volume = 0.1\n", true, 0.9f},
        {"[audio]\n[]\nmusic_volume = 0.1\n", true, 0.6f},  // a section without a name leaves audio
        {"[audio]\nnoise line\n= 0.1\nmusic_volume = 0x1p-2\n", true, 0.25f},
        {"[audio]\nmusic_volume\nmusic_enabled\n", true, 0.6f},  // a key without '=' sets nothing
        {"[audio]\nmusic_volume = INF\n", true, INFINITY},
        {"[audio]\nmusic_enabled = 99999999999999999999999\n", true, 0.6f},
        {std::string("[audio]\nmusic_volume = 0.5\0junk\n", sizeof("[audio]\nmusic_volume = 0.5\0junk\n") - 1), true, 0.5f},
        {"", true, 0.6f},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // A new Config for each row, since a value left by the previous row would survive wherever
        // this body sets nothing.
        tessel::Config cfg;
        cfg.path = dir.path / "tessel.cfg";
        write_text(cfg.path, c.body);
        cfg.load();
        EXPECT_EQ(cfg.music_enabled, c.enabled) << c.body;
        EXPECT_FLOAT_EQ(cfg.music_volume, c.volume) << c.body;
    }
}

TEST(Settings, SaveRewritesOnlyTheAudioSection) {
    struct Case {
        bool enabled;
        float volume;
        const char* written;
    };
    // The volume text has the form of printf's %g with six significant digits: 2000000 becomes
    // 2e+06 and 1.0 becomes 1.
    const Case cases[] = {
        {true, 1.0f, "music_enabled = 1\nmusic_volume = 1\n"},
        {false, 0.25f, "music_enabled = 0\nmusic_volume = 0.25\n"},
        {true, 1e-7f, "music_enabled = 1\nmusic_volume = 1e-07\n"},
        {true, 1.5f, "music_enabled = 1\nmusic_volume = 1.5\n"},
        {true, -3.0f, "music_enabled = 1\nmusic_volume = -3\n"},
        {true, 2000000.0f, "music_enabled = 1\nmusic_volume = 2e+06\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        tessel::Config cfg;
        cfg.path = dir.path / "tessel.cfg";
        // None of this text is in the expected result: the [video] section, the note and the extra
        // key are gone after save, which leaves just the header and the two keys.
        write_text(cfg.path, "[video]\nscale = 2\n# note\n[audio]\nextra = 1\n");
        cfg.music_enabled = c.enabled;
        cfg.music_volume = c.volume;
        ASSERT_TRUE(cfg.save());
        EXPECT_EQ(read_text(cfg.path), std::string(kHeader) + c.written);
        // What was written reads back the same.
        tessel::Config back;
        back.path = cfg.path;
        // Starts from the opposite flag, so a load that changed nothing would fail; the volume
        // starts at its default 0.6, which no row uses.
        back.music_enabled = !c.enabled;
        back.load();
        EXPECT_EQ(back.music_enabled, c.enabled);
        EXPECT_FLOAT_EQ(back.music_volume, c.volume);
    }
}
