/*
 * Checks how guest path strings become host paths on two volumes, the read-only disc folder and
 * the writable card folder, and which strings are refused. A typical test plants files in the
 * fixture's folders, passes a path to the resolver or to an open, and compares the host path,
 * handle, kind or log line that comes back. The active shim pointer, the current-directory buffer
 * and the environment are global state shared by these calls. A changed environment variable takes
 * effect when start runs again, and a failed open gives handle 0 with its reason on stderr.
 */
#include <string>
#include <vector>

#include "test_fs_fixture.h"
#include "devices/fs/host_path.h"

namespace tessel::platform {
// Declared by hand, so the namespace, name and return type have to be kept equal to the
// definition.
std::filesystem::path default_microcard_dir();
}

using namespace fs_test;

TEST_F(FsTest, InitPrintsVolumesAndTakesCardFolderFromEnvironment) {
    EXPECT_NE(init_stdout.find("[fs] data root ok: " + data.string()), std::string::npos);
    // The newline right after the path matters: it shows that no "(default; ...)" note was added
    // for a folder named by the environment.
    EXPECT_NE(init_stdout.find("[fs] microcard volume \"/card\" -> " + card.string() + "\n"), std::string::npos);
    EXPECT_EQ(shim.microcard_root, card);
    EXPECT_EQ(shim.screenshot_root, shots);
    EXPECT_EQ(tessel::g_fs, &shim);

    // An empty variable means the default folder, and says so.
    setenv("M2_MICROCARD_ROOT", "", 1);
    // The variable is read at initialisation, so a second start is needed before the shim and the
    // captured output reflect it.
    start(data);
    EXPECT_EQ(shim.microcard_root, tessel::platform::default_microcard_dir());
    EXPECT_NE(init_stdout.find(" (default; set M2_MICROCARD_ROOT to relocate)\n"), std::string::npos);
}

TEST_F(FsTest, NamesMatchWithoutRegardToCaseAndDataPrefix) {
    fsys::path a, b;
    ASSERT_TRUE(tessel::resolve_host_path("/data/driving/Tracks/x", false, a));
    ASSERT_TRUE(tessel::resolve_host_path("/DRIVING/tracks/X", false, b));
    EXPECT_EQ(a, data / "driving" / "Tracks" / "x");  // names as stored on disk
    EXPECT_EQ(a, b);

    const uint32_t h1 = m2_host_raw_open("/data/driving/Tracks/x");
    const uint32_t h2 = m2_host_raw_open("/DRIVING/tracks/X");
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(read_rest(h1), "track-x");
    EXPECT_EQ(read_rest(h2), "track-x");

    // The letters at both ends of the alphabet match too.
    put_file(data / "az", "edge");
    fsys::path edge;
    ASSERT_TRUE(tessel::resolve_host_path("/AZ", false, edge));
    EXPECT_EQ(edge, data / "az");
}

TEST_F(FsTest, PathsOutsideBothVolumesAreRefused) {
    // These files really exist, so a lookup that climbed out of a volume would find something to
    // open. "/driving/../../secret", joined to the data root as plain text, would name this very
    // file. The refusals below therefore come from the path and not from a missing file.
    put_file(root / "secret", "s");
    put_file(root / "driving" / "a", "a");  // beside the data root, not in it
    const std::vector<std::string> paths = {
        "/card/../driving/Tracks/x",
        "/driving/../../secret",
        "/card/../../secret",
        (data / "driving" / "Tracks" / "x").string(),  // an absolute host path
        (root / "secret").string(),
        "/driving/a",
    };
    for (const std::string& p : paths) {
        // Starts at 1 so that a 0 afterwards must have come from the call.
        uint32_t h = 1;
        const std::string err = stderr_of([&] { h = m2_host_raw_open(p.c_str()); });
        EXPECT_EQ(h, 0u) << p;
        EXPECT_NE(err.find("[fs] m2_host_raw_open miss: " + p + "\n"), std::string::npos) << p;
        EXPECT_EQ(m2_host_path_kind(p.c_str()), 0) << p;
    }
}

TEST_F(FsTest, WritesOnTheDiscVolumeAreRefused) {
    // "/CARD/x" belongs here because the volume prefix itself is matched in lower case, unlike the
    // names beneath it. "relative" is taken from the current directory, which also leads to the
    // disc.
    for (const char* p : {"/driving/Tracks/x", "/data/driving/new", "/", "/ab", "/CARD/x", "relative"}) {
        // Modes 0 and 3 are left out because they open for reading.
        for (uint32_t mode : {1u, 2u, 4u, 5u, 6u}) {
            uint32_t h = 1;
            const std::string err = stderr_of([&] { h = m2_host_raw_open_mode(p, mode); });
            EXPECT_EQ(h, 0u) << p << " mode " << mode;
            EXPECT_NE(err.find("[fs] write-mode open refused: \""), std::string::npos) << p;
            EXPECT_NE(err.find("is on the read-only disc volume"), std::string::npos) << p;
        }
    }
    // Modes 2 and 5 empty an existing file when they succeed, so the intact text shows that the
    // refusal came before the host file was touched.
    EXPECT_EQ(file_text(data / "driving" / "Tracks" / "x"), "track-x");
    EXPECT_FALSE(fsys::exists(data / "driving" / "new"));
}

TEST_F(FsTest, CardFileNamesOutsideTheSafeSetAreRefused) {
    // The 48-character name is one over the limit; the 47-character one further down is accepted.
    // Dots and spaces are refused at the start, and a space at the end, yet both pass in the
    // middle of a name.
    const std::vector<std::string> bad = {
        "..", ".", ".hidden", "a\\b", "x*y", "a:b", "tab\tname", " lead", "trail ", "caf\xc3\xa9",
        std::string(48, 'n'), "a@b", "a[b", "a`b", "a{b",  // just outside the letters
    };
    for (const std::string& leaf : bad) {
        const std::string p = "/card/" + leaf;
        uint32_t h = 1;
        const std::string err = stderr_of([&] { h = m2_host_raw_open_mode(p.c_str(), 1); });
        EXPECT_EQ(h, 0u) << leaf;
        EXPECT_NE(err.find("[fs] m2_host_raw_open miss"), std::string::npos) << leaf;
    }
    // The loop checks just the general miss line; this looks for the specific reason, which quotes
    // the file name without its volume.
    EXPECT_NE(stderr_of([] { m2_host_raw_open_mode("/card/x*y", 1); })
                  .find("[fs] write-mode open refused: card file name \"x*y\" is not allowed"),
              std::string::npos);
    // Has to run before the accepted names below, since those opens leave files in the card
    // folder.
    EXPECT_TRUE(fsys::is_empty(card));

    for (const std::string& leaf : std::vector<std::string>{"SAVE_01.dat", "Game Save-2", std::string(47, 'k'), "AZaz09_- .x"}) {
        EXPECT_NE(m2_host_raw_open_mode(("/card/" + leaf).c_str(), 1), 0u) << leaf;
        EXPECT_TRUE(fsys::is_regular_file(card / leaf)) << leaf;  // case as written
    }
}

TEST_F(FsTest, CardWritesCreateTheFolderButNotSubfolders) {
    fsys::remove_all(card);
    EXPECT_EQ(m2_host_raw_open("/card/save.dat"), 0u);  // reading never creates it
    EXPECT_FALSE(fsys::exists(card));
    fsys::path volume;
    EXPECT_FALSE(tessel::resolve_host_path("/card", false, volume)) << "a missing volume is no folder";
    // The first write open makes the missing volume folder, and the new file keeps the spelling it
    // was given.
    EXPECT_NE(m2_host_raw_open_mode("/card/Save.DAT", 1), 0u);
    EXPECT_TRUE(fsys::is_regular_file(card / "Save.DAT"));

    // Only the volume folder is made on demand. A missing subfolder fails the open, so it has to
    // exist beforehand.
    EXPECT_EQ(m2_host_raw_open_mode("/card/sub/save.dat", 1), 0u);
    fsys::create_directories(card / "Sub");
    // An existing folder is found whatever the case, and the new file lands in "Sub" as stored,
    // not in a second folder "SUB".
    EXPECT_NE(m2_host_raw_open_mode("/card/SUB/save.dat", 1), 0u);
    EXPECT_TRUE(fsys::is_regular_file(card / "Sub" / "save.dat"));
    EXPECT_EQ(m2_host_raw_open_mode("/card/Sub/", 1), 0u);
}

// A card folder that cannot be made (a file stands in its place) fails the
// write with one line naming the folder; reads fail quietly.
TEST_F(FsTest, ACardFolderThatCannotBeMadeFailsWritesWithAReason) {
    fsys::remove_all(card);
    put_file(card, "not a folder");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m2_host_raw_open_mode("/card/save.dat", 1), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string head = "[fs] ERROR: cannot create MicroCard volume " + card.string() + " (";
    // rfind with a start of 0 can match at the beginning only, so this is a starts-with test.
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    const std::string tail = "); writes will fail\n";
    // The tail must end at the first newline, which keeps the message to one line. The tail has 20
    // characters, so with the first newline at 99 it must start at 80.
    EXPECT_EQ(err.find(tail), err.find('\n') + 1 - tail.size()) << err;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m2_host_raw_open("/card/save.dat"), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("cannot create"), std::string::npos);
    // The blocking file is neither replaced nor emptied by the failed write.
    EXPECT_EQ(file_text(card), "not a folder");
}

TEST_F(FsTest, RelativePathsUseTheCurrentDirectory) {
    // One row of the table: cap is the room in the output buffer including the terminating zero,
    // and out is compared only when rc is 0.
    struct Case {
        const char* cwd;
        const char* in;
        uint32_t cap;
        int rc;
        const char* out;
    };
    // "/driving/abc" has 12 characters and needs 13 with its terminator, so cap 13 holds it but
    // not "/driving/abcd". For ".." the result is empty, yet cap 8 fails because "/driving" needs
    // 9 bytes before the climb is applied. With no current directory "../x" comes back unchanged,
    // as there is nothing to climb from.
    const Case cases[] = {
        {"/driving/cars", "../x", 256, 0, "/driving/x"},
        {"/driving", "../x", 256, 0, "/x"},
        {"/driving", "./a//b/", 256, 0, "/driving/a/b"},
        {"", "../x", 256, 0, "../x"},
        {"/driving", "/card/s", 256, 0, "/card/s"},
        {"/driving", "abc", 13, 0, "/driving/abc"},
        {"/driving", "abcd", 13, -1, ""},
        {"/driving", "a", 8, -1, ""},  // no room for the directory itself
        {"/driving", "..", 8, -1, ""},  // even when the path climbs out of it
        {"/driving", "..", 9, 0, ""},
        {"", "abcd", 4, -1, ""},
        {"", "abc", 4, 0, "abc"},
        {"", "", 1, 0, ""},  // the smallest room holds the empty path
    };
    for (const Case& c : cases) {
        // Entry 0 holds the current directory, and writing it directly skips the check that the
        // folder exists, which fs_change_directory makes.
        std::strcpy(tessel::g_cwd_paths[0], c.cwd);
        char out[256] = "";
        EXPECT_EQ(m2_guest_resolve_file_path(c.in, out, c.cap), c.rc) << c.cwd << " + " << c.in;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.out) << c.cwd << " + " << c.in;
        }
    }
    char out[8];
    EXPECT_EQ(m2_guest_resolve_file_path(nullptr, out, 8), -1);
    EXPECT_EQ(m2_guest_resolve_file_path("a", out, 0), -1);
    EXPECT_EQ(m2_guest_resolve_file_path("a", nullptr, 8), -1);

    std::strcpy(tessel::g_cwd_paths[0], "/driving/Tracks");
    const uint32_t h = m2_host_raw_open("x");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(read_rest(h), "track-x");
    // A kind asked of a relative path not under the current directory is
    // looked up from the data root.
    EXPECT_EQ(m2_host_path_kind("x"), 1);
    // There is no "driving/tracks" below "/driving/Tracks", so the second lookup from the data
    // root finds the folder. The next line misses in both places.
    EXPECT_EQ(m2_host_path_kind("driving/tracks"), 2);
    EXPECT_EQ(m2_host_path_kind("driving/none"), 0);
    // Clears the shared buffer again, so that relative paths start from the volume root.
    tessel::g_cwd_paths[0][0] = 0;
}

TEST_F(FsTest, SystemFolderIsLookedUpFromTheDataRootOnly) {
    std::strcpy(tessel::g_cwd_paths[0], "/driving");
    // Filled beforehand to show that the resolver clears it. A missing system file is a success
    // with an empty path, which is why the open below logs "nofile" and not "miss".
    fsys::path p = "unchanged";
    EXPECT_TRUE(tessel::resolve_host_path("System.m2/Fonts/a.font", false, p));
    EXPECT_TRUE(p.empty());
    EXPECT_NE(stderr_of([] { m2_host_raw_open("System.m2/Fonts/a.font"); })
                  .find("[fs] m2_host_raw_open nofile: System.m2/Fonts/a.font"),
              std::string::npos);

    put_file(data / "system.M2" / "fonts" / "A.font", "F");
    // The current directory is still "/driving", so finding the file shows that it was not
    // consulted.
    EXPECT_TRUE(tessel::resolve_host_path("System.m2/Fonts/a.font", false, p));
    EXPECT_EQ(p, data / "system.M2" / "fonts" / "A.font");
    EXPECT_TRUE(tessel::resolve_host_path("SYSTEM.M2", false, p));  // the folder itself
    EXPECT_EQ(p, data / "system.M2");

    // A longer name is no system folder: it is looked up from the directory.
    put_file(data / "system.M2x" / "a", "root");
    put_file(data / "driving" / "System.m2x" / "a", "here");
    EXPECT_TRUE(tessel::resolve_host_path("System.m2x/a", false, p));
    EXPECT_EQ(p, data / "driving" / "System.m2x" / "a");
    // So is a name that differs in its first letter only.
    put_file(data / "Xystem.m2" / "a", "root");
    put_file(data / "driving" / "Xystem.m2" / "a", "here");
    EXPECT_TRUE(tessel::resolve_host_path("Xystem.m2/a", false, p));
    EXPECT_EQ(p, data / "driving" / "Xystem.m2" / "a");
}

TEST_F(FsTest, PathKinds) {
    fsys::create_directories(card / "Saves");
    // The kinds are 0 for nothing there, 1 for a file and 2 for a folder. An empty path and bare
    // slashes mean the volume root. "/data" alone is looked up as an ordinary name, while
    // "/data/driving" has its prefix dropped.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 2},          {"///", 2},       {"/driving", 2},       {"/Driving/TRACKS/x", 1},
        {"/nope", 0},     {"/data", 0},     {"/data/driving", 2},  {"/card", 2},
        {"/card/saves", 2}, {"/card/none", 0}, {"driving/tracks", 2},
    };
    for (const auto& [p, kind] : cases) EXPECT_EQ(m2_host_path_kind(p.c_str()), kind) << p;
    fsys::create_directories(data / "data");
    EXPECT_EQ(m2_host_path_kind("/data"), 2);  // a folder named data, not the root
}

TEST_F(FsTest, MissingDataRootFailsEverything) {
    // A regular file stands in for the data root: it exists, but a root that is no folder counts
    // as missing.
    const fsys::path file = root / "plain";
    put_file(file, "p");
    start(file);
    EXPECT_NE(init_stderr.find("[fs] WARNING: data root missing: " + file.string()), std::string::npos);
    EXPECT_FALSE(shim.data_root_ok);
    EXPECT_EQ(m2_host_raw_open("/driving/Tracks/x"), 0u);
    // The card folder is intact here, yet it is unusable too, because access to either volume
    // depends on the data root.
    EXPECT_EQ(m2_host_raw_open_mode("/card/save", 1), 0u);
    EXPECT_EQ(m2_host_dir_open("/card"), 0u);
    EXPECT_EQ(m2_host_path_kind("/card"), 0);
    EXPECT_EQ(m2_host_path_kind(""), 0);
    // Not even a name that is there is looked up.
    put_file(card / "here", "h");
    fsys::path out;
    EXPECT_FALSE(tessel::resolve_under(card, "here", out));
    ::testing::internal::CaptureStderr();
    shim.warn_if_root_missing();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[fs] WARNING: data root missing: " + file.string() + "\n");
}

// A name is looked up under a folder without regard to case; no name is
// no path.
TEST_F(FsTest, ResolvingANameUnderAFolder) {
    put_file(card / "here", "h");
    fsys::path out;
    ASSERT_TRUE(tessel::resolve_under(card, "HERE", out));
    EXPECT_EQ(out, card / "here");
    EXPECT_FALSE(tessel::resolve_under(card, "hereafter", out)) << "a name is matched whole";
    // A failed lookup leaves the output as it was, so the earlier match is still there.
    EXPECT_EQ(out, card / "here");
    fsys::path none = "untouched";
    EXPECT_FALSE(tessel::resolve_under(card, nullptr, none));
    EXPECT_EQ(none, fsys::path("untouched"));
}

TEST_F(FsTest, APresentDataRootIsNoCauseForWarning) {
    ASSERT_TRUE(shim.data_root_ok);
    ::testing::internal::CaptureStderr();
    shim.warn_if_root_missing();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A shim destroyed without shutdown stops being the active one; destroying
// one that is not active leaves the active one in place.
TEST_F(FsTest, ADestroyedShimIsActiveNoLonger) {
    {
        // Never initialised, so it never became active, and its destructor must leave the global
        // pointer alone.
        tessel::FilesystemShim idle;
    }
    EXPECT_EQ(tessel::g_fs, &shim);
    {
        tessel::FilesystemShim other;
        ::testing::internal::CaptureStdout();
        // Initialising a second shim takes the active place from the fixture's shim, which is
        // still alive.
        other.init(data);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(tessel::g_fs, &other);
    }
    // The earlier shim is not put back when the later one goes, so it has to be started again to
    // become active.
    EXPECT_EQ(tessel::g_fs, nullptr);
    start(data);
    EXPECT_EQ(tessel::g_fs, &shim);
}

TEST_F(FsTest, AfterShutdownOpensFailButOpenHandlesWork) {
    const uint32_t h = m2_host_raw_open("/driving/Tracks/x");
    ASSERT_NE(h, 0u);
    // Shutdown withdraws the shim for new lookups, but the handle opened before it keeps its file
    // and position until it is closed.
    shim.shutdown();
    EXPECT_EQ(tessel::g_fs, nullptr);
    EXPECT_EQ(m2_host_raw_open("/driving/Tracks/x"), 0u);
    EXPECT_EQ(m2_host_dir_open("/"), 0u);
    EXPECT_EQ(m2_host_path_kind("/driving"), 0);
    EXPECT_EQ(read_rest(h), "track-x");
    m2_host_raw_close(h);
    EXPECT_EQ(m2_host_raw_size(h), 0u);
}

TEST_F(FsTest, ChangeDirectoryKeepsItemsPerPath) {
    for (const char* d : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) fsys::create_directories(data / "dirs" / d);
    // Errors are negative: -4 for a file, -1 for a path that is missing or empty, and -2 further
    // down when no slot is left.
    EXPECT_EQ(tessel::fs_change_directory("/driving/Tracks/x"), -4);
    EXPECT_EQ(tessel::fs_change_directory("/nowhere"), -1);
    EXPECT_EQ(tessel::fs_change_directory(""), -1);

    const int32_t first = tessel::fs_change_directory("/driving");
    // An item packs 9 into its low four bits, the slot into the next eight and the generation from
    // bit 12 up. Expecting slot 0 relies on no folder having been entered before.
    EXPECT_EQ(first & 0xf, 9);
    EXPECT_EQ((first >> 4) & 0xff, 0) << "the first folder takes the first slot";
    EXPECT_STREQ(tessel::g_cwd_paths[0], "/driving");
    // A new folder's item names its slot and a generation one above the last.
    EXPECT_EQ(tessel::fs_change_directory("Tracks") - first, (1 << 12) + (1 << 4));
    EXPECT_STREQ(tessel::g_cwd_paths[0], "/driving/Tracks");
    // Two levels up from "/driving/Tracks" is the root, so both spellings give one item and use
    // one slot.
    EXPECT_EQ(tessel::fs_change_directory("../.."), tessel::fs_change_directory("/"));
    EXPECT_STREQ(tessel::g_cwd_paths[0], "");  // the volume root

    // Eight distinct folders at most ("/driving", "/driving/Tracks", root
    // and five more); the ninth fails, one entered before is found again.
    for (const char* d : {"a", "b", "c", "d", "e"})
        EXPECT_GT(tessel::fs_change_directory((std::string("/dirs/") + d).c_str()), 0) << d;
    EXPECT_EQ(tessel::fs_change_directory("/dirs/f"), -2);
    // A refused change leaves the current directory at the last folder entered.
    EXPECT_STREQ(tessel::g_cwd_paths[0], "/dirs/e");
    // Going back gives the very same item, so a slot and its generation stay with the path.
    EXPECT_EQ(tessel::fs_change_directory("/driving"), first);
}
