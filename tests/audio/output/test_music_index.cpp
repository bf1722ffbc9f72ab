/*
 * Checks the index that turns a music name into an .ogg file, and playing a file found through it.
 * A scan fills the index from one folder, lookups answer from it, and play opens the match on the
 * given AudioShim. The index is shared by the whole process and replaced by each scan, so the
 * tests scan a temporary folder of their own before relying on a name. Files that are only looked
 * up can be empty, as indexing goes by name.
 */
#include <gtest/gtest.h>

#include <string>

#include "audio/output/audio_ogg.h"
#include "audio/output/audio_shim.h"
#include "support/guest_testbed.h"
#include "tests/audio/ogg_maker.h"
#include "tests/audio/output/audio_fixture.h"

namespace tessel::test {
namespace {

// Returns the line the scan prints, which holds the file count and the folder; callers that drop
// it still keep it out of the test's output.
std::string scan(const std::filesystem::path& dir) {
    ::testing::internal::CaptureStdout();
    audio_ogg::scan_library(dir.string());
    return ::testing::internal::GetCapturedStdout();
}

TEST(MusicIndex, PathAndStemLookups) {
    testbed::TempDir a, b;
    const std::vector<uint8_t> none;
    a.write_file("audio/Race/Track01.ogg", none);
    a.write_file("sfx/Track01.ogg", none);
    a.write_file("sfx/Boom.ogg", none);
    // '@' comes just before 'A' and '[' just after 'Z'. Case folding one character too wide would
    // turn them into '`' and '{', which the lookups below must not match.
    a.write_file("sfx/AZ@[.ogg", none);  // the letters' ends and their neighbours
    a.write_file("audio/x.OGG", none);
    a.write_file("audio/y.ogg.bak", none);
    // A folder with a matching name is not a file. With x.OGG and y.ogg.bak also left out, four of
    // the seven entries are indexed.
    std::filesystem::create_directories(a.path() / "audio" / "dir.ogg");
    b.write_file("sfx/Other.ogg", none);

    EXPECT_EQ(audio_ogg::lookup_path(""), "");
    EXPECT_EQ(scan(a.path()), "[audio-ogg] library: 4 ogg files indexed under " + a.path().string() + "\n");
    EXPECT_EQ(audio_ogg::library_size(), 4u);
    const std::string race = a.path().string() + "/audio/Race/Track01.ogg";
    struct Case {
        const char* name;
        std::string want;
    };
    // A key is the path below the root without its extension, or the bare file name, in any letter
    // case. The answer keeps the spelling on disk, and a miss gives an empty string.
    const Case cases[] = {
        {"audio/race/track01", race},
        {"AUDIO/Race/TRACK01", race},
        {"track01", race},  // the audio file wins the bare name
        {"sfx/track01", a.path().string() + "/sfx/Track01.ogg"},
        {"boom", a.path().string() + "/sfx/Boom.ogg"},
        {"az@[", a.path().string() + "/sfx/AZ@[.ogg"},
        {"Az@[", a.path().string() + "/sfx/AZ@[.ogg"},
        {"sfx/aZ@[", a.path().string() + "/sfx/AZ@[.ogg"},
        {"az`[", ""},  // '@' and '[' are no letters
        {"az@{", ""},
        {"x", ""},
        {"y.ogg", ""},
        {"y", ""},
        {"dir", ""},
        {"audio/race/track01.ogg", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(audio_ogg::lookup_path(c.name), c.want) << c.name;
    EXPECT_TRUE(audio_ogg::exists("Boom"));

    // A rescan replaces the whole index.
    EXPECT_EQ(scan(b.path()), "[audio-ogg] library: 1 ogg files indexed under " + b.path().string() + "\n");
    // Found by the first scan, so a rescan that merged the two folders would still find it.
    EXPECT_FALSE(audio_ogg::exists("track01"));
    EXPECT_TRUE(audio_ogg::exists("sfx/other"));
    // A missing folder is an empty library, not an error, and it too clears the entries from
    // before.
    EXPECT_EQ(scan(b.path() / "missing"), "[audio-ogg] library: 0 ogg files indexed under " +
                                              (b.path() / "missing").string() + "\n");
    EXPECT_EQ(audio_ogg::library_size(), 0u);
}

#ifndef _WIN32
// Where a backslash is an ordinary file-name character it stays one: no
// separator in the key nor in the path handed back.
TEST(MusicIndex, BackslashIsKeptInPosixNames) {
    // The doubled backslash in the literals is a single character, so this is one file in audio,
    // not a folder with a file in it.
    testbed::TempDir a;
    a.write_file("audio/Left\\Right.ogg", {});
    scan(a.path());
    EXPECT_EQ(audio_ogg::lookup_path("audio/left\\right"), a.path().string() + "/audio/Left\\Right.ogg");
    EXPECT_EQ(audio_ogg::lookup_path("audio/left/right"), "");
}
#endif

TEST(MusicIndex, PlayUnknownNameReportsAndFails) {
    testbed::TempDir a;
    // Indexed like any other file though its bytes are no Ogg stream, so this name fails at
    // opening, the other at lookup.
    a.write_file("audio/bad.ogg", std::vector<uint8_t>(100, 7));
    scan(a.path());
    AudioShim shim;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(audio_ogg::play("nothing", shim, true));
    EXPECT_FALSE(audio_ogg::play("bad", shim, true));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio-ogg] not found: nothing\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ogg] bad.ogg: open failed"), std::string::npos) << err;
    EXPECT_FALSE(shim.music_playing);
    EXPECT_EQ(shim.music, nullptr);
}

// A file found by name plays through the mixer: looped it sounds on past
// its end, played once it falls silent there; a stop ends it.
class MusicByName : public AudioShimTest {};

TEST_F(MusicByName, PlaysLoopedOrOnceAndStops) {
    OggSpec spec;
    spec.channels = 1;
    spec.frames = 2000;
    spec.signal = [](int, int) { return 0.5f; };
    const std::vector<uint8_t> bytes = make_ogg(spec);
    if (bytes.empty()) GTEST_SKIP() << "no Vorbis encoder";
    testbed::TempDir a;
    a.write_file("audio/steady.ogg", bytes);
    scan(a.path());
    // Both rounds use the same shim, so the second also shows that music can be played again after
    // a stop.
    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "looped" : "once");
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(audio_ogg::play("Steady", shim, loop));
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(shim.music_playing);
        const std::vector<int16_t> l = left(mix(5000));
        // About 0.5 x 32,767 x 0.6 = 9,830 is expected; the bound of 5,000 leaves room for lossy
        // encoding.
        EXPECT_GT(l[1000], 5000) << "half scale at the music's volume";
        // One comparison covers both rounds: loud when looped, not loud when played once.
        EXPECT_EQ(l[4500] > 5000, loop) << "past the end";
        audio_ogg::stop(shim);
        EXPECT_FALSE(shim.music_playing);
        // This tells most in the looped round, where the music would otherwise still be sounding.
        EXPECT_EQ(left(mix(10)), std::vector<int16_t>(10, 0)) << "stopped";
    }
}

}  // namespace
}  // namespace tessel::test
