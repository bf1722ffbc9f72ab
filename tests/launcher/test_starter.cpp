// The starter program itself, copied into a package folder: it starts
// bin/tesselrun (here a helper script that records what it got) with the
// user's arguments after its own path and ends while the helper still runs;
// without the helper it ends with 1 and the start-failure line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/process.h"
#include "launcher/starter.h"
#include "support/guest_testbed.h"
#include "support/test_paths.h"
#include "support/hang_wait.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

template <class Pred>
bool wait_until(Pred pred, int timeout_ms) {
    return tessel::testbed::wait_bounded(pred, timeout_ms, std::chrono::milliseconds(5));
}

struct StarterRun {
    int code = -1;
    std::string err;
};

// Runs the starter at `exe` with the arguments (no shell), its standard
// error into a file; bounded to 10 s.
StarterRun run_starter(const fs::path& exe, const std::vector<std::string>& args, const fs::path& err_file) {
    StarterRun r;
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* e = std::freopen(err_file.c_str(), "w", stderr);
        (void)e;
        std::vector<char*> argv;
        std::string name = exe.string();
        argv.push_back(name.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return r;
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Under the sanitizers their runtime adds notes of its own ("==pid==...",
    // such as failing to read the program's name from a path too long); the
    // starter's own lines are what the tests compare.
    std::istringstream lines(slurp(err_file));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("==", 0) == 0) continue;
        r.err += line + "\n";
    }
    return r;
}

// The arguments the helper recorded, NUL-separated, its own path first.
std::vector<std::string> recorded(const fs::path& file) {
    std::vector<std::string> out;
    const std::string bytes = slurp(file);
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace

// Installs the starter and a recording bin/tesselrun into a package folder.
fs::path make_package(const fs::path& pkg) {
    fs::create_directories(pkg / "bin");
    const fs::path starter = pkg / "starter";
    fs::copy_file(tessel::testbed::starter_binary(), starter);
    const fs::path helper = pkg / "bin" / "tesselrun";
    {
        std::ofstream h(helper);
        h << "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "n=$(cat \"$dir/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/count\"\n"
             "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$dir/got.$n.tmp\"\n"
             "mv \"$dir/got.$n.tmp\" \"$dir/got.$n\"\n"
             "sleep 0.5\n"
             "touch \"$dir/finished.$n\"\n";
    }
    fs::permissions(helper, fs::perms::owner_all);
    return starter;
}

TEST(Starter, StartsTheLauncherWithTheUsersArgumentsAndDoesNotWait) {
    tessel::testbed::TempDir dir;
    struct Case {
        std::string folder;  // the package folder's name
        std::vector<std::string> args;
    };
    // Arguments and folder names pass as bytes: quotes, backslashes, tabs,
    // empty arguments and bytes that are not UTF-8 arrive unchanged.
    const Case cases[] = {
        {"Zolt Pitlane", {}},
        {"Zolt Pitlane", {"--game-data", "/data/zolt pitlane", "plain"}},
        {"Zolt Pitlane", {"say \"hi\"", "", "tab\there", "back\\slash\\", "q\\\"q"}},
        {"Zolt Pitlane", {"caf\xe9", "\xff\xfe", "--game-data", "/d/\xc3("}},
        {"the \"quoted\" pack\xe9", {"a b", "\"", "caf\xe9"}},
    };
    std::map<std::string, int> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " with " + std::to_string(c.args.size()) + " arguments");
        const fs::path pkg = dir.path() / c.folder;
        const fs::path starter = fs::exists(pkg / "starter") ? pkg / "starter" : make_package(pkg);
        const int n = ++runs[c.folder];
        const StarterRun r = run_starter(starter, c.args, dir.path() / "err.txt");
        EXPECT_EQ(r.code, 0) << r.err;
        const fs::path got = pkg / "bin" / ("got." + std::to_string(n));
        const fs::path finished = pkg / "bin" / ("finished." + std::to_string(n));
        ASSERT_TRUE(wait_until([&] { return fs::exists(got); }, 5000)) << "the launcher was not started";
        EXPECT_FALSE(fs::exists(finished)) << "the starter waited for the launcher";
        std::vector<std::string> want = {(pkg / "bin" / "tesselrun").string()};
        want.insert(want.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(recorded(got), want);
        ASSERT_TRUE(wait_until([&] { return fs::exists(finished); }, 5000));
    }
}

TEST(Starter, WithoutTheLauncherShowsTheStartFailure) {
    tessel::testbed::TempDir dir;
    const fs::path starter = dir.path() / "starter";
    fs::copy_file(tessel::testbed::starter_binary(), starter);
    const StarterRun r = run_starter(starter, {"x"}, dir.path() / "err.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Zolt Pitlane: Cannot start bin/tesselrun. Make sure the whole package was extracted.\n");
}

// An own path without a folder, or whose launcher path would not fit a
// path, starts nothing: the error line and status 1.
TEST(Starter, OwnPathsWithoutAUsableFolderAreRefused) {
    const std::string deep = "/" + std::string(PATH_MAX, 'd') + "/starter";
    // A folder whose launcher path is PATH_MAX units long does not fit (the
    // end takes one more); one unit shorter fits, and the start itself fails.
    const std::string launcher = "bin/tesselrun";
    const std::string at_limit = "/" + std::string(PATH_MAX - launcher.size() - 2, 'd') + "/starter";
    const std::string below = "/" + std::string(PATH_MAX - launcher.size() - 3, 'd') + "/starter";
    const std::pair<std::string, std::string> cases[] = {
        {"starter", "Cannot locate this program's folder."},
        {"", "Cannot locate this program's folder."},
        {deep, "The folder path is too long."},
        {at_limit, "The folder path is too long."},
        {below, "Cannot start bin/tesselrun. Make sure the whole package was extracted."}};
    for (const auto& [own, why] : cases) {
        SCOPED_TRACE(own.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::launcher::run_starter(own, {"x"}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zolt Pitlane: " + why + "\n");
    }
}

// Starting a program needs a path and an argument list with its argv[0]:
// without either nothing starts and the start reports failure, even when the
// path names a program that would run.
TEST(Starter, StartingWithoutAPathOrAnArgumentListFails) {
    tessel::testbed::TempDir dir;
    make_package(dir.path() / "pkg");
    const std::string program = (dir.path() / "pkg" / "bin" / "tesselrun").string();
    EXPECT_FALSE(tessel::platform::start_process_detached(program, {}));
    EXPECT_FALSE(tessel::platform::start_process_detached("", {program}));
    EXPECT_FALSE(tessel::platform::start_process_detached("", {}));
}

// A starter whose own path is longer than any path the system hands back
// cannot name its folder: it says so and ends with 1 (it does not start a
// launcher from a cut-off path).
TEST(Starter, AnOwnPathTooLongToReadIsRefused) {
    tessel::testbed::TempDir dir;
    // Folders below the temporary one, reached by descriptor: their full path
    // is longer than PATH_MAX, which the path calls cannot take.
    const std::string part(200, 'd');
    const int levels = PATH_MAX / static_cast<int>(part.size()) + 2;
    std::vector<int> fds{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_GE(fds.back(), 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fds.back(), part.c_str(), 0700), 0);
        fds.push_back(::openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
    }
    {
        std::ifstream in(tessel::testbed::starter_binary(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int out = ::openat(fds.back(), "starter", O_WRONLY | O_CREAT | O_TRUNC, 0700);
        ASSERT_GE(out, 0);
        EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(out);
    }
    const fs::path before = fs::current_path();
    ASSERT_EQ(::fchdir(fds.back()), 0);
    const StarterRun r = run_starter("./starter", {"x"}, dir.path() / "err.txt");
    fs::current_path(before);

    // Taken down by descriptor too, deepest first.
    ::unlinkat(fds.back(), "starter", 0);
    for (size_t i = fds.size() - 1; i > 0; --i) {
        ::close(fds[i]);
        ::unlinkat(fds[i - 1], part.c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);

    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Zolt Pitlane: Cannot locate this program's folder.\n");
}
