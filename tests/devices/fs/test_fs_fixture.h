// A temporary game-data folder, card folder and screenshot folder with an
// active filesystem over them; everything opened is closed again after
// each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "devices/fs/filesystem_shim.h"
#include "devices/fs/fs_cwd.h"
#include "devices/fs/host_path.h"
#include "devices/fs/raw_files.h"
#include "support/translated_bed.h"

namespace fs_test {

namespace fsys = std::filesystem;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is closed, and its content written out, before this returns.
inline void put_file(const fsys::path& p, const std::string& content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string file_text(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FsTest : public ::testing::Test {
protected:
    fsys::path root, data, card, shots;
    tessel::FilesystemShim shim;

    void SetUp() override {
        static int serial = 0;
        // The process id keeps parallel test processes apart, and the serial keeps apart the tests
        // within one process.
        root = fsys::temp_directory_path() /
               ("tessel_fs_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fsys::remove_all(root);
        data = root / "data";
        card = root / "card";
        shots = root / "shots";
        put_file(data / "driving" / "Tracks" / "x", "track-x");
        fsys::create_directories(card);
        setenv("M2_MICROCARD_ROOT", card.c_str(), 1);
        // The screenshot folder is only named here, not created, unlike the card folder.
        setenv("M2_SCREENSHOT_ROOT", shots.c_str(), 1);
        start(data);
    }

    // Tests may call this again to restart on another root. It captures both output streams
    // itself, and GoogleTest allows one capture per stream at a time, so it must not run inside
    // another capture.
    void start(const fsys::path& data_root) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        shim.init(data_root);
        init_stdout = ::testing::internal::GetCapturedStdout();
        init_stderr = ::testing::internal::GetCapturedStderr();
    }

    void TearDown() override {
        tessel::testbed::reset_filesystem_state();
        shim.shutdown();
        unsetenv("M2_MICROCARD_ROOT");
        unsetenv("M2_SCREENSHOT_ROOT");
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fsys::remove_all(root, ec);
    }

    // Everything from the current position to the end.
    static std::string read_rest(uint32_t h) {
        // A read error ends the loop like the end of the file does, so the result may be short.
        // The handle is left open, positioned after the last byte read.
        std::string out;
        char buf[64];
        int32_t n;
        while ((n = m2_host_raw_read(h, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    std::string init_stdout, init_stderr;
};

// Runs f with standard error captured and returns what it printed.
template <class F>
std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    // An ASSERT failing inside f leaves only f; the capture is still ended on the next line.
    f();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace fs_test
