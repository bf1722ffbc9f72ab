/*
 * Checks how start-up finds the game data folder and the guest root: first the path rules alone,
 * then the full search with its environment variables, then its effect on the runtime, and last
 * the lines the built program prints. The tests build throwaway folder trees on disk, pin the
 * environment where the search reads it, and compare paths and messages exactly. The environment
 * and the runtime's game root are shared by the whole process, so a test that changes them puts
 * them back before it ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/game_root.h"
#include "runtime/image_install.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using tessel::find_game_data_root;
using tessel::GameDataSearch;
using tessel::resolve_guest_root;
using tessel::search_game_data;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tessel-root-XXXXXX").string();
        // mkdtemp writes the unique suffix over the X's in place, so it needs a writable buffer;
        // path takes its own copy before tmpl goes away.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing, and a throw
        // from a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Makes an empty file, with its parent folders, and empties one already there. A failed ASSERT
// returns from this function only, so the calling test is marked as failed but carries on.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// Sets the two game-data variables for one scope and restores them.
class DataEnv {
public:
    DataEnv(const char* zolt, const char* game_root) {
        // This order fixes the indexes the destructor uses: saved_[0] is ZOLT_DATA_DIR and
        // saved_[1] is GAME_ROOT. The values are copied because a later setenv may invalidate what
        // getenv returned, and nullopt keeps an unset variable apart from an empty one.
        for (const char* n : {"ZOLT_DATA_DIR", "GAME_ROOT"}) {
            const char* v = std::getenv(n);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        set("ZOLT_DATA_DIR", zolt);
        set("GAME_ROOT", game_root);
    }
    ~DataEnv() {
        set("ZOLT_DATA_DIR", saved_[0] ? saved_[0]->c_str() : nullptr);
        set("GAME_ROOT", saved_[1] ? saved_[1]->c_str() : nullptr);
    }

private:
    // Null removes the variable while "" sets it to an empty value; the search is tested with
    // both.
    static void set(const char* n, const char* v) {
        if (v) ::setenv(n, v, 1);
        else ::unsetenv(n);
    }
    std::vector<std::optional<std::string>> saved_;
};

// A game-data tree: G/driving/game (file), optionally G/driving/data and
// G/blastfield folders, and an unrelated folder N without the game.
struct Tree {
    TempDir tmp;
    fs::path g, n;
    Tree(bool data_dir = true, bool shooter_dir = false) {
        g = tmp.path / "disc";
        n = tmp.path / "none";
        touch(g / "driving" / "game");
        // The deep folder lies three levels below g, one more than the search for driving/game
        // climbs.
        if (data_dir) fs::create_directories(g / "driving" / "data" / "deep");
        if (shooter_dir) fs::create_directories(g / "blastfield");
        fs::create_directories(n / "a" / "b");
    }
};

// Joins the reported lines into one string, marked E: for stderr and O: otherwise, so a single
// comparison covers text, order and stream. The texts bring their own newlines.
std::string joined(const GameDataSearch& s) {
    std::string t;
    for (const auto& l : s.lines) t += (l.to_stderr ? "E:" : "O:") + l.text;
    return t;
}

}  // namespace

// The result is the folder that holds driving/game, found from that folder itself or from up to
// two levels below it. Thus disc/driving/data climbs two steps to disc, while
// disc/driving/data/deep would need three and gives an empty path.
TEST(GameRoot, FindGameDataRoot) {
    Tree t;
    EXPECT_EQ(find_game_data_root(t.g), t.g);
    EXPECT_EQ(find_game_data_root(t.g / "driving"), t.g);
    EXPECT_EQ(find_game_data_root(t.g / "driving" / "data"), t.g);
    EXPECT_EQ(find_game_data_root(t.g / "driving" / "data" / "deep"), fs::path());
    EXPECT_EQ(find_game_data_root(t.n / "a"), fs::path());
    EXPECT_EQ(find_game_data_root(fs::path()), fs::path());
    EXPECT_EQ(find_game_data_root("relative-nothing"), fs::path());

    // driving/game must be a regular file; a folder of that name (or a
    // dangling link) does not count, a link to a file does.
    fs::create_directories(t.tmp.path / "dirgame" / "driving" / "game");
    EXPECT_EQ(find_game_data_root(t.tmp.path / "dirgame"), fs::path());
    fs::create_directories(t.tmp.path / "linked" / "driving");
    fs::create_symlink(t.g / "driving" / "game", t.tmp.path / "linked" / "driving" / "game");
    EXPECT_EQ(find_game_data_root(t.tmp.path / "linked"), t.tmp.path / "linked");
    fs::create_directories(t.tmp.path / "dangling" / "driving");
    // A symlink can be created without its target, which gives the dangling case.
    fs::create_symlink(t.tmp.path / "missing", t.tmp.path / "dangling" / "driving" / "game");
    EXPECT_EQ(find_game_data_root(t.tmp.path / "dangling"), fs::path());
}

// A given root that differs from the game data is kept as it is. An empty one, or one equal to the
// game data, gives way to driving/data, or to blastfield when the flag is set.
TEST(GameRoot, ResolveGuestRoot) {
    Tree t(true, true);
    EXPECT_EQ(resolve_guest_root({}, "/r", false), "/r");
    EXPECT_EQ(resolve_guest_root(t.g, {}, false), t.g / "driving" / "data");
    EXPECT_EQ(resolve_guest_root(t.g, {}, true), t.g / "blastfield");
    EXPECT_EQ(resolve_guest_root(t.g, t.g, false), t.g / "driving" / "data");
    EXPECT_EQ(resolve_guest_root(t.g, t.n, false), t.n);
    // Element-wise comparison: a trailing separator makes a different root.
    EXPECT_EQ(resolve_guest_root(t.g, t.g / "", false), t.g / "");
    Tree bare(false, false);
    // Without driving/data on disk, a root equal to the game data stays; with no root given, the
    // driving/data path is returned even though the folder is missing.
    EXPECT_EQ(resolve_guest_root(bare.g, bare.g, false), bare.g);
    EXPECT_EQ(resolve_guest_root(bare.g, {}, false), bare.g / "driving" / "data");
    // A file where the shooter's folder belongs is no root.
    touch(bare.g / "blastfield");
    EXPECT_EQ(resolve_guest_root(bare.g, bare.g, true), bare.g);
}

// Every rule of the start-up search, first hit wins.
TEST(GameRoot, StartupSearch) {
    // Both t and other hold the game, so the path in the result tells which source won.
    Tree t;
    Tree other;
    Tree bare(false);
    const fs::path none;
    struct Case {
        const char* what;
        fs::path game_data, root;
        bool shooter;
        const char* zolt;
        const char* game_root;
        std::string runtime, fallback;
        fs::path want_data, want_root;
        std::string want_lines;
    };
    // The cases keep bare pointers into these strings, so the strings must outlive the table.
    const std::string g = t.g.string(), o = other.g.string(), n = t.n.string(), gd = g + "/driving";
    // The cases show game_data beating root, ZOLT_DATA_DIR beating GAME_ROOT, GAME_ROOT beating
    // runtime, and runtime beating fallback. A game_data, ZOLT_DATA_DIR or fallback folder without
    // the game still ends the search, with a warning. A root without it does not: with root n and
    // ZOLT_DATA_DIR g, the data is g while the guest root stays n. Empty variables count as unset.
    const Case cases[] = {
        {"game-data exact", t.g, none, false, nullptr, nullptr, "", "", t.g, t.g / "driving" / "data", ""},
        {"game-data one too deep", t.g / "driving", none, false, nullptr, nullptr, "", "", t.g,
         t.g / "driving" / "data", ""},
        {"game-data without game", t.n, none, false, g.c_str(), nullptr, "", "", t.n, t.n / "driving" / "data",
         "E:[main] warning: " + n + " does not contain driving/game\n"},
        {"game-data beats root", t.g, other.g, false, nullptr, nullptr, "", "", t.g, other.g, ""},
        {"root alone", none, t.g, false, nullptr, nullptr, "", "", t.g, t.g / "driving" / "data", ""},
        {"root alone, no data folder", none, bare.g, false, nullptr, nullptr, "", "", bare.g, bare.g, ""},
        {"root below game data", none, t.g / "driving", false, nullptr, nullptr, "", "", t.g, t.g / "driving", ""},
        {"root and game-data equal", t.g, t.g, false, nullptr, nullptr, "", "", t.g, t.g / "driving" / "data", ""},
        {"root without game falls to env", none, t.n, false, g.c_str(), nullptr, "", "", t.g, t.n, ""},
        {"ZOLT_DATA_DIR", none, none, false, g.c_str(), o.c_str(), "", "", t.g, t.g / "driving" / "data", ""},
        {"ZOLT_DATA_DIR one too deep", none, none, false, gd.c_str(), nullptr, "", "", t.g,
         t.g / "driving" / "data", ""},
        {"ZOLT_DATA_DIR without game", none, none, false, n.c_str(), nullptr, "", "", t.n,
         t.n / "driving" / "data", "E:[main] warning: " + n + " does not contain driving/game\n"},
        {"ZOLT_DATA_DIR empty", none, none, false, "", o.c_str(), "", "", other.g, other.g / "driving" / "data", ""},
        {"ZOLT_DATA_DIR unset", none, none, false, nullptr, o.c_str(), "", "", other.g,
         other.g / "driving" / "data", ""},
        {"env beats runtime", none, none, false, nullptr, o.c_str(), g, "", other.g, other.g / "driving" / "data",
         ""},
        {"runtime root", none, none, false, nullptr, nullptr, g + "/driving", o, t.g, t.g / "driving" / "data", ""},
        {"fallback", none, none, false, nullptr, nullptr, "", o, other.g, other.g / "driving" / "data", ""},
        {"fallback without game", none, none, false, nullptr, nullptr, "", n, t.n, t.n / "driving" / "data",
         "E:[main] warning: " + n + " does not contain driving/game\n"},
        {"nothing", none, none, false, nullptr, nullptr, "", "", none, none, ""},
        {"nothing with root", none, t.n, false, "", "", "", "", none, t.n,
         "E:[main] warning: could not infer game data from --root " + n + "; use --game-data\n"},
        {"shooter", t.g, none, true, nullptr, nullptr, "", "", t.g, t.g / "blastfield", ""},
    };
    for (const Case& c : cases) {
        // Set anew in each pass and restored at its end, so no case sees the variables of another
        // or of the caller's shell.
        DataEnv env(c.zolt, c.game_root);
        GameDataSearch s = search_game_data(c.game_data, c.root, c.shooter, c.runtime, c.fallback);
        EXPECT_EQ(s.game_data, c.want_data) << c.what;
        EXPECT_EQ(s.root, c.want_root) << c.what;
        EXPECT_EQ(joined(s), c.want_lines) << c.what;
        EXPECT_EQ(s.runtime_root, c.want_data.string()) << c.what;
    }
    // The shooter's folder is used when it exists.
    Tree shooter(true, true);
    // Stays in force to the end of the test, so both searches below run with the variables unset.
    DataEnv env(nullptr, nullptr);
    EXPECT_EQ(search_game_data(shooter.g, {}, true, "", "").root, shooter.g / "blastfield");
    // A driving/game folder is not warned of here: the image's install names it.
    fs::create_directories(t.tmp.path / "dirgame" / "driving" / "game");
    EXPECT_EQ(joined(search_game_data(t.tmp.path / "dirgame", {}, false, "", "")), "");
}

// The search as start-up applies it: the runtime looks for its images under
// the game data found, the root found replaces the one given, and the root
// is reported.
TEST(GameRoot, AppliedSearchSetsTheRuntimeRoot) {
    Tree t;
    DataEnv env(nullptr, nullptr);
    const char* before = m2_recomp_get_game_root();
    const std::string kept = before ? before : "";
    fs::path data = t.g / "driving", root;  // one too deep: the folder found replaces it
    testing::internal::CaptureStdout();
    // Both paths are overwritten by the call: data goes from g/driving to g, and the empty root
    // becomes g/driving/data.
    tessel::apply_game_data_search(data, root, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const char* applied = m2_recomp_get_game_root();
    EXPECT_EQ(std::string(applied ? applied : ""), t.g.string());
    EXPECT_EQ(data, t.g);
    EXPECT_EQ(root, t.g / "driving" / "data");
    EXPECT_EQ(out, "[main] game data root: " + t.g.string() + "\n");

    // The checks above are EXPECTs, which do not return on failure, so the old root is put back
    // even when one fails.
    m2_recomp_set_game_root(kept.c_str());
}

// The program reports what the search found, and "(not found)" without it.
TEST(GameRoot, ProgramReportsRoots) {
    const std::string bin = std::string(tessel::testbed::test_binary_dir()) + "/tessel";
    if (!fs::exists(bin)) GTEST_SKIP() << "tessel binary not built";
    Tree t;
    // The command goes through a shell, so args must need no quoting. The env -u options keep the
    // caller's own settings from choosing another folder.
    auto run = [&](const std::string& args) {
        // Standard output only; the run goes on past these lines (and its
        // exit code is the boot's), so only the leading lines are compared.
        std::string cmd = "env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_BOOT_APP " + bin + " " + args + " 2>/dev/null";
        std::string out;
        std::FILE* p = ::popen(cmd.c_str(), "r");
        // A failed popen gives an empty string, which then fails the comparison.
        if (!p) return out;
        char buf[4096];
        std::size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
        ::pclose(p);
        return out;
    };
    const std::string g = t.g.string();
    const std::string want = "[main] game data root: " + g + "\n=== ZOLT M2 guest host ===\n[main] data root: " + g +
                             "/driving/data\n";
    // substr stops at the end of a shorter output, so cut-off output shows up as a mismatch and
    // not as an exception.
    EXPECT_EQ(run("--headless --game-data " + g).substr(0, want.size()), want);
    // A build with a fallback folder can find game data without any option, so "(not found)" is
    // expected only when none is set.
    if (std::string(TESSEL_FALLBACK_GAME_DATA).empty()) {
        const std::string none = "=== ZOLT M2 guest host ===\n[main] data root: (not found)\n";
        EXPECT_EQ(run("--headless").substr(0, none.size()), none);
    }
}
