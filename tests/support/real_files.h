// Files no one here wrote, for tests that feed them through the loaders:
// sound files of Debian packages (scripts/install-deps.sh installs them)
// and files a command-line tool such as sox writes at test time. A test
// whose file or tool is missing skips with a line that names it.
//
//     const auto oga = real_files::list("/usr/share/sounds/freedesktop/stereo", ".oga");
//     if (oga.empty()) GTEST_SKIP() << real_files::missing("sound-theme-freedesktop", "...");
//     if (!real_files::tool("sox")) GTEST_SKIP() << real_files::missing("sox", "sox");
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tessel::testbed::real_files {

// The files in folder whose names end in suffix, sorted; none when the
// folder is missing.
inline std::vector<std::filesystem::path> list(const std::filesystem::path& folder, const std::string& suffix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path as one single-quoted shell word.
inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The test folder of Debian's Python (libpython3.X-testsuite), whose sound
// tests ship AIFF and AIFF-C files; empty when no such package is installed.
inline std::filesystem::path python_test_folder() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("python3.", 0) == 0 && std::filesystem::is_directory(e.path() / "test" / "audiodata", ec))
            found.push_back(e.path() / "test");
    }
    std::sort(found.begin(), found.end());
    return found.empty() ? std::filesystem::path() : found.back();
}

// Whether the command is on PATH.
inline bool tool(const std::string& name) {
    return std::system(("command -v " + quoted(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with its output discarded; true when it exits 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The skip line for a missing file or tool.
inline std::string missing(const std::string& package, const std::string& what) {
    return what + " is missing (Debian package " + package + ", installed by scripts/install-deps.sh)";
}

}  // namespace tessel::testbed::real_files
