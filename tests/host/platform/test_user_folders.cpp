/*
 * Checks how default folders and the runtime icon are chosen from the place of an executable,
 * using real files in temporary folders. The folder tests change one marker file between calls and
 * expect the answer to follow, so later expectations depend on the file state left by earlier
 * steps. The icon tests do the same with candidate images, and compare whole paths to show which
 * one won.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/platform/icon_search.h"
#include "base/platform.h"
#include "host/platform/user_folders.h"

namespace fs = std::filesystem;
namespace pf = tessel::platform;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string and not
        // a temporary or a literal.
        std::string tmpl = (fs::temp_directory_path() / "tessel-uf-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights are put back first, since a folder without them could not be emptied. The
        // error_code overloads keep a failed cleanup from throwing out of the destructor.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this helper, so the
// calling test runs on.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

}  // namespace

TEST(UserFolders, PortableMarkerDecidesTheLayout) {
    TempDir t;
    // The executable itself is never created; only its path matters to the calls below.
    const fs::path app = t.path / "app", bin = app / "bin", exe = bin / "tessel";
    fs::create_directories(bin);

    // No marker: beside the executable.
    EXPECT_EQ(pf::portable_root(bin), fs::path());
    EXPECT_EQ(pf::microcard_dir_beside(exe), bin / "saves" / "card");
    EXPECT_EQ(pf::default_screenshot_dir_for(exe), bin / "saves" / "screenshots");
    EXPECT_EQ(pf::default_microcard_dir_for(exe), bin / "saves" / "card");

    // A folder of the marker's name does not make the install portable.
    fs::create_directory(bin / "portable.txt");
    EXPECT_EQ(pf::microcard_dir_beside(exe), bin / "saves" / "card");
    fs::remove(bin / "portable.txt");

    // An empty marker file does.
    touch(bin / "portable.txt");
    EXPECT_EQ(pf::portable_root(bin), app);
    EXPECT_EQ(pf::microcard_dir_beside(exe), app / "userdata" / "card");
    EXPECT_EQ(pf::default_screenshot_dir_for(exe), app / "userdata" / "screenshots");

    // So does a link to a regular file; a dangling link does not.
    fs::remove(bin / "portable.txt");
    touch(t.path / "marker");
    fs::create_symlink(t.path / "marker", bin / "portable.txt");
    EXPECT_EQ(pf::microcard_dir_beside(exe), app / "userdata" / "card");
    // Removing the target leaves portable.txt in place as a dangling link, which sends the next
    // lookup back to the saves layout.
    fs::remove(t.path / "marker");
    EXPECT_EQ(pf::microcard_dir_beside(exe), bin / "saves" / "card");

    // Nothing was created along the way.
    EXPECT_FALSE(fs::exists(bin / "saves"));
    EXPECT_FALSE(fs::exists(app / "userdata"));
}

TEST(UserFolders, DefaultsFollowTheRunningExecutable) {
    EXPECT_EQ(pf::microcard_dir_beside(fs::path()), fs::path());
    const fs::path card = pf::default_microcard_dir();
    ASSERT_FALSE(card.empty());
    const fs::path exe_dir = pf::executable_dir();
    ASSERT_FALSE(exe_dir.empty());
    EXPECT_EQ(card, pf::microcard_dir_beside(exe_dir / "tessel.exe"));
    EXPECT_EQ(pf::default_microcard_dir_for(fs::path()), card);
    // Card and screenshots share a parent in both layouts, saves or userdata, so this holds
    // whether or not the running program has a marker beside it.
    EXPECT_EQ(pf::default_screenshot_dir(), card.parent_path() / "screenshots");
    EXPECT_EQ(pf::default_screenshot_dir_for(fs::path()), pf::default_screenshot_dir());
}

TEST(UserFolders, DirectoryWritable) {
    TempDir t;
    EXPECT_TRUE(pf::directory_writable(t.path));
    EXPECT_TRUE(fs::is_empty(t.path));  // the probe file is gone
    EXPECT_FALSE(pf::directory_writable(t.path / "missing"));
    EXPECT_FALSE(fs::exists(t.path / "missing"));
    // Root bypasses permission bits, so the read-only folder would still accept a probe file.
    if (::geteuid() != 0) {
        fs::create_directory(t.path / "ro");
        fs::permissions(t.path / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(pf::directory_writable(t.path / "ro"));
        fs::permissions(t.path / "ro", fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(t.path / "ro"));
    }
}

TEST(IconSearch, CandidateOrder) {
    // No folder names none, not even the working folder, which has an icon.
    {
        TempDir w;
        touch(w.path / "zolt-pitlane-256.png");
        // The working folder is process-wide state. It is restored before the check and before w
        // deletes the folder it points to.
        const fs::path before = fs::current_path();
        fs::current_path(w.path);
        const fs::path found = pf::find_runtime_icon(fs::path());
        fs::current_path(before);
        EXPECT_EQ(found, fs::path());
    }

    TempDir t;
    const fs::path app = t.path / "opt" / "app";
    const fs::path d = app / "build" / "bin";
    fs::create_directories(d);
    EXPECT_EQ(pf::find_runtime_icon(d), fs::path());

    // Candidates from last to first: each new one wins over the ones before.
    struct Step {
        fs::path file;
    };
    // With d as opt/app/build/bin, the packaging entries climb from build to app to opt. The
    // launcher/bin entry repeats the last component of d under the launcher folder two levels up.
    const Step steps[] = {
        {t.path / "opt" / "packaging" / "icons" / "zolt-pitlane-256.png"},
        {app / "packaging" / "icons" / "zolt-pitlane-256.png"},
        {app / "build" / "packaging" / "icons" / "zolt-pitlane-256.png"},
        {app / "launcher" / "bin" / "zolt-pitlane-256.png"},
        {app / "build" / "launcher" / "zolt-pitlane-256.png"},
        {app / "build" / "share" / "icons" / "hicolor" / "256x256" / "apps" / "zolt-pitlane.png"},
        {app / "build" / "Resources" / "zolt-pitlane-256.png"},
        {d / "zolt-pitlane-256.png"},
    };
    for (const Step& s : steps) {
        // Earlier files stay in place, so each pass proves precedence over the whole list so far.
        touch(s.file);
        EXPECT_EQ(pf::find_runtime_icon(d), s.file) << s.file;
    }
}

TEST(IconSearch, SkipsFoldersAndWrongNames) {
    TempDir t;
    const fs::path d = t.path / "app" / "bin";
    // The folder takes the icon's name in d itself, the place that wins in CandidateOrder, so a
    // mere existence test would return it.
    fs::create_directories(d / "zolt-pitlane-256.png");  // a folder, skipped
    // The theme layout only looks for zolt-pitlane.png.
    touch(t.path / "app" / "share" / "icons" / "hicolor" / "256x256" / "apps" / "zolt-pitlane-256.png");
    EXPECT_EQ(pf::find_runtime_icon(d), fs::path());
    touch(t.path / "app" / "Resources" / "zolt-pitlane-256.png");
    // The result is in lexically normal form.
    EXPECT_EQ(pf::find_runtime_icon(d), t.path / "app" / "Resources" / "zolt-pitlane-256.png");
    EXPECT_EQ(pf::find_runtime_icon(d / "." / ""), t.path / "app" / "Resources" / "zolt-pitlane-256.png");

    // A folder written with a trailing separator has no last component, so
    // the launcher candidate drops it.
    TempDir u;
    const fs::path e = u.path / "a" / "b" / "bin";
    fs::create_directories(e);
    touch(u.path / "a" / "launcher" / "zolt-pitlane-256.png");
    // With the trailing separator filename() is empty, so the candidate launcher/bin shrinks to
    // launcher, where the icon lies. Without it the search looks in a/launcher/bin and finds
    // nothing.
    EXPECT_EQ(pf::find_runtime_icon(fs::path(e.string() + "/")), u.path / "a" / "launcher" / "zolt-pitlane-256.png");
    EXPECT_EQ(pf::find_runtime_icon(e), fs::path());
}
