/*
 * Checks that frames read back from a renderer backend reach disk and the logs as expected,
 * through PPM saves, PNG writes, frame-list shots, hotkey shots and per-target dump records. Most
 * tests load a fake backend with known pixel words, call a saver or sink, then compare the file
 * bytes, the captured output and the counters. The fixture names a scratch folder without creating
 * it, so a test can prove that a refused save left nothing behind. Each capture of stdout or
 * stderr has to be ended before the next one on that stream starts. Tests that set environment
 * variables unset them again, because the process shares them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "graphics/renderer_backend.h"
#include "graphics/textures/png_decode.h"
#include "host/screenshots.h"

namespace fs = std::filesystem;

namespace {

// A backend with a fixed presented image and target images.
class PictureBackend : public tessel::BackendImpl<PictureBackend> {
public:
    // The drawing side does nothing, because these tests depend only on the name, the size and the
    // two grab methods.
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return 0; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "picture"; }

    // The default 3x2 size is why most tests assign six pixels. A test that changes w or h must
    // size its image to match, or set a bad size on purpose.
    int w = 3, h = 2;
    std::vector<uint32_t> image;
    std::map<unsigned, std::vector<uint32_t>> targets;
    // Counts calls to grab_presented_rgba, failed ones included, so zero proves that a caller gave
    // up before asking for pixels. Target grabs are not counted.
    int grabs = 0;
    void get_size(int* pw, int* ph) override {
        if (pw) *pw = w;
        if (ph) *ph = h;
    }
    // Fails unless the caller asks for exactly w by h and the image holds that many words, so the
    // copy cannot run past a buffer of that size. An image left empty therefore acts as a failing
    // grab for any real size.
    bool grab_presented_rgba(uint32_t* dst, int gw, int gh) override {
        ++grabs;
        if (gw != w || gh != h || image.size() != static_cast<size_t>(w * h)) return false;
        std::copy(image.begin(), image.end(), dst);
        return true;
    }
    // An unknown target id makes the read fail, which tests use to get a got=0 record. The whole
    // stored vector is copied whatever its length, so each entry in targets must hold exactly w *
    // h words.
    bool grab_clt_target_rgba(unsigned t, uint32_t* dst, int gw, int gh) override {
        auto it = targets.find(t);
        if (it == targets.end() || gw != w || gh != h) return false;
        std::copy(it->second.begin(), it->second.end(), dst);
        return true;
    }
};

// Binary mode and stream buffer iterators keep every byte, whitespace included, so results can be
// compared byte for byte. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives each test its own folder path, built from the process id and the test name so that
// parallel runs do not collide. SetUp only clears leftovers and does not create the folder; a test
// that needs it beforehand must create it. Removing a path that does not exist is not an error, so
// TearDown also suits tests that wrote nothing.
class TempDir : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tessel_shot_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

using Screenshot = TempDir;

// Rows top first, R, G, B from bits 0-7, 8-15, 16-23; alpha dropped.
TEST_F(Screenshot, PpmIsByteExact) {
    PictureBackend b;
    b.image = {0xFF030201, 0x00060504, 0x80090807, 0x000C0B0A, 0x000F0E0D, 0xFF121110};
    fs::path out = dir / "a" / "b" / "shot.ppm";
    // Neither a nor b exists yet, so this also shows that the save makes all missing parent
    // folders.
    ASSERT_TRUE(tessel::save_ppm_screenshot(&b, out));
    std::string expect = "P6\n3 2\n255\n";
    // Six pixels of three bytes give 18 bytes. The first word, 0xFF030201, becomes 1, 2, 3 and the
    // last, 0xFF121110, becomes 16, 17, 18, so a swapped channel or row would break the run.
    for (int i = 1; i <= 18; ++i) expect.push_back(static_cast<char>(i));
    EXPECT_EQ(read_file(out), expect);
}

// The grab has to come before the folder is made, otherwise a failed grab would leave an empty
// folder. The null backend gets as far as the grab message, so its size passes the check for sides
// below 1.
TEST_F(Screenshot, NullBackendGrabFailsWithoutCreatingFolder) {
    tessel::NullBlitter b;
    fs::path out = dir / "never" / "shot.ppm";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tessel::save_ppm_screenshot(&b, out));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[screenshot] grab failed (backend=null)"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(tessel::save_ppm_screenshot(nullptr, out));
    EXPECT_FALSE(tessel::save_ppm_screenshot(&b, fs::path()));
}

TEST_F(Screenshot, OpenFailureReported) {
    PictureBackend b;
    b.image.assign(6, 0);
    // The output path is itself a directory: its parent exists, so the folder step succeeds and
    // the failure comes from opening the file.
    fs::create_directories(dir / "isdir");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tessel::save_ppm_screenshot(&b, dir / "isdir"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[screenshot] open failed for"), std::string::npos);
}

// A folder that cannot be made (a file stands in its way) and a write that
// runs out of room are each reported with the path and the reason.
TEST_F(Screenshot, FolderAndWriteFailuresReported) {
    PictureBackend b;
    b.image.assign(6, 0);
    fs::create_directories(dir);
    // A plain file in the middle of the path makes creating the folder below it fail with "Not a
    // directory".
    std::ofstream(dir / "file") << "x";
    const fs::path blocked = dir / "file" / "sub" / "shot.ppm";
    struct Case {
        fs::path path;
        std::string line;
    } cases[] = {
        {blocked, "[screenshot] create directory failed for " + blocked.string() + ": Not a directory\n"},
        {"/dev/full", "[screenshot] write failed for /dev/full: No space left on device\n"},
    };
    // Comparing the whole of stderr, not just searching it, proves that each failure is reported
    // by exactly one line. On Linux /dev/full opens normally and refuses the data with "No space
    // left on device"; output this small may sit in a buffer, so the error can first show at the
    // flush or close.
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tessel::save_ppm_screenshot(&b, c.path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// A PNG that cannot be opened gives the reason; one whose bytes find no
// room is a write error; a written one starts with the PNG signature.
TEST_F(Screenshot, PngWriteFailuresSayWhy) {
    std::vector<uint32_t> noise(256 * 256);
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same noise on every run.
    uint32_t x = 12345;
    for (uint32_t& p : noise) p = x = x * 1103515245u + 12345u;  // does not compress below the stdio buffer
    std::string error;
    // Unlike save_ppm_screenshot, write_png_rgba does not create missing folders, so the absent
    // parent shows up as an open error. The same reason makes the test create dir before the
    // successful write below.
    EXPECT_FALSE(tessel::write_png_rgba(dir / "none" / "shot.png", noise.data(), 256, 256, error));
    EXPECT_EQ(error, "No such file or directory");
    error.clear();
    EXPECT_FALSE(tessel::write_png_rgba("/dev/full", noise.data(), 256, 256, error));
    EXPECT_EQ(error, "write error");
    fs::create_directories(dir);
    ASSERT_TRUE(tessel::write_png_rgba(dir / "shot.png", noise.data(), 256, 256, error)) << error;
    std::ifstream in(dir / "shot.png", std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
}

// An empty entry is skipped but text that is not a number becomes 0, so " 10,,abc,20" gives three
// frames: 10, 0 and 20. Blanks before a number are ignored.
TEST(ShotSink, FrameListParsingAndOrder) {
    auto frames = tessel::ShotSink::parse_frames(" 10,,abc,20");
    EXPECT_EQ(frames, (std::vector<int32_t>{10, 0, 20}));
    EXPECT_EQ(tessel::ShotSink::parse_frames("\t5, 7"), (std::vector<int32_t>{5, 7}));

    // After 10 the sink waits for 0, which never comes again: 20 is not shot.
    PictureBackend b;
    b.image.assign(6, 0);
    tessel::ShotSink s;
    s.enabled = true;
    s.frames = frames;
    s.dir = fs::temp_directory_path() / ("tessel_shots_" + std::to_string(::getpid()));
    fs::create_directories(s.dir);
    int shots = 0;
    testing::internal::CaptureStdout();
    // Only the next listed frame is matched, and the list is not sorted. Frame 0 passes while the
    // sink waits for 10, 10 is shot, and then the sink waits for 0 through to frame 29, so the
    // total is 1.
    for (int f = 0; f < 30; ++f) shots += s.on_frame(&b, f) ? 1 : 0;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shots, 1);
    EXPECT_TRUE(fs::exists(s.dir / "shot_00010.ppm"));
    EXPECT_NE(out.find("[shots] frame 10 -> "), std::string::npos);
    fs::remove_all(s.dir);

    // A sink that is off shoots none of its frames and says nothing.
    tessel::ShotSink off;
    off.frames = {5};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The frame is listed and the backend is null, so a sink that ignored its switch would have to
    // shoot or complain here. next staying at 0 shows that the list position does not move either.
    EXPECT_FALSE(off.on_frame(nullptr, 5));
    out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(off.next, 0u);
    EXPECT_EQ(out, "");
}

using Hotkey = TempDir;

// A held F12 writes one PNG; a new press writes another with a different
// frame number in its name. The file holds the presented image with every
// alpha forced to 255, and the saved path is returned and printed.
TEST_F(Hotkey, OnePngPerPress) {
    PictureBackend b;
    b.image = {0x00332211, 0x80665544, 0xFF998877, 0x01CCBBAA, 0x00000000, 0x7FFFFFFF};
    tessel::HotkeyShot h;
    h.dir = dir / "shots";
    // Switched off, a press saves nothing.
    h.poll(&b, 0, true);
    EXPECT_EQ(b.grabs, 0);
    EXPECT_FALSE(fs::exists(h.dir));
    h.enabled = true;
    testing::internal::CaptureStdout();
    // Five polls with the key down are one press, so only frame 0 is shot. The key was also down
    // in the poll made while switched off, yet frame 0 still counts as a new press, so a press
    // seen while off is not remembered as held.
    for (int f = 0; f < 5; ++f) h.poll(&b, f, true);
    // The release is what allows the press at frame 6 to count as a new one.
    h.poll(&b, 5, false);
    h.poll(&b, 6, true);
    // The keyboard's own state: F12 is not down, so nothing is taken.
    h.poll(&b, 7, false);
    h.poll_keyboard(&b, 8);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(h.dir)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);
    // Directory order is unspecified, so the names are sorted by the part from "-f" on. The time
    // stamp before it holds only digits and a dash, so the first "-f" is the frame number.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& c) {
        return a.substr(a.find("-f")) < c.substr(c.find("-f"));
    });
    EXPECT_EQ(names[0].rfind("m2-", 0), 0u);
    EXPECT_NE(names[0].find("-f0.png"), std::string::npos);
    EXPECT_NE(names[1].find("-f6.png"), std::string::npos);
    EXPECT_NE(out.find("[hotkey-shot] 3x2 frame 0 -> " + (h.dir / names[0]).string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[hotkey-shot] 3x2 frame 6 -> " + (h.dir / names[1]).string() + "\n"), std::string::npos) << out;
    EXPECT_EQ(b.grabs, 2);

    std::string png = read_file(h.dir / names[0]);
    tessel::PngImage img;
    std::string error;
    ASSERT_TRUE(tessel::decode_png_rgba(reinterpret_cast<const uint8_t*>(png.data()), png.size(), 64, img, error))
        << error;
    ASSERT_EQ(img.width, 3);
    ASSERT_EQ(img.height, 2);
    // The lowest byte of each word is red: 0x00332211 gives 0x11, 0x22, 0x33. The stored alphas,
    // 0x00 and 0x7F among them, must all come out as 0xFF.
    const std::vector<uint8_t> expect = {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0xFF, 0x77, 0x88, 0x99, 0xFF,
                                         0xAA, 0xBB, 0xCC, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(img.rgba, expect);

    // A direct save returns the path it wrote, stamped with the local time
    // it was taken at.
    const auto local_stamp = [] {
        const std::time_t t = std::time(nullptr);
        std::tm tmv{};
        localtime_r(&t, &tmv);
        char s[32];
        std::strftime(s, sizeof s, "%Y%m%d-%H%M%S", &tmv);
        return std::string(s);
    };
    testing::internal::CaptureStdout();
    // The stamp is read on both sides of the save because the second may change during it; the
    // name must then fall between the two readings, ends included.
    const std::string before = local_stamp();
    fs::path direct = h.save(&b, 42);
    const std::string after = local_stamp();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(direct.parent_path(), h.dir);
    EXPECT_NE(direct.filename().string().find("-f42.png"), std::string::npos);
    // Skips the three characters of "m2-" and takes as many as a stamp has, 15. Fixed-width fields
    // from year down to second make string order the same as time order, which the two comparisons
    // below rely on.
    const std::string stamp = direct.filename().string().substr(3, before.size());
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(fs::is_regular_file(direct));
}

// A frame with a side below 1 is no frame: nothing is grabbed and no folder is
// made. A 1x1 frame is the smallest that is saved.
TEST_F(Hotkey, SidesBelowOneCaptureNothing) {
    struct Case {
        int w, h;
        bool saved = false;
    };
    const Case cases[] = {{0, 2}, {3, 0}, {0, 0}, {-1, 1}, {1, -1}, {1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // Every case must start without the folder, or the check that none was made would see one
        // left by an earlier case.
        fs::remove_all(dir);
        PictureBackend b;
        b.w = c.w;
        b.h = c.h;
        // Only the 1x1 case gets a pixel; for the others the size check has to stop the save
        // before the image matters.
        b.image.assign(c.saved ? 1 : 0, 0x00102030);
        tessel::HotkeyShot h;
        h.enabled = true;
        h.dir = dir;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fs::path p = h.save(&b, 3);
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        if (c.saved) {
            EXPECT_TRUE(fs::is_regular_file(p)) << err;
            EXPECT_EQ(b.grabs, 1);
        } else {
            EXPECT_TRUE(p.empty());
            EXPECT_EQ(err, "[hotkey-shot] no frame to capture\n");
            EXPECT_EQ(b.grabs, 0);
            EXPECT_FALSE(fs::exists(dir));
        }
    }
}

// A shot folder that cannot be made (a path under a plain file) is said once
// and nothing further is tried.
TEST_F(Hotkey, AFolderThatCannotBeMadeStopsTheShot) {
    PictureBackend b;
    b.image.assign(6, 0);
    fs::create_directories(dir);
    std::ofstream(dir / "plain") << "x";
    tessel::HotkeyShot h;
    h.enabled = true;
    h.dir = dir / "plain" / "shots";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(h.save(&b, 2).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The reason text comes from the system, so it is not spelled out. The checks ask for this
    // exact start, a single newline, and more than one character after the start, which means the
    // reason is not empty.
    const std::string head = "[hotkey-shot] create directory failed for " + h.dir.string() + ": ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_GT(err.size(), head.size() + 1) << err;
}

// A null backend and a backend whose grab fails give different messages, and both return an empty
// path. The second names the backend, so the log tells the two apart.
TEST(HotkeyErrors, NoFrameToCapture) {
    tessel::HotkeyShot h;
    h.enabled = true;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(h.save(nullptr, 1).empty());
    tessel::NullBlitter n;
    EXPECT_TRUE(h.save(&n, 1).empty());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[hotkey-shot] no frame to capture"), std::string::npos);
    EXPECT_NE(err.find("[hotkey-shot] grab failed (backend=null)"), std::string::npos);
}

using CarveDump = TempDir;

// Traces a target against its own last picture ("own") and against a different target's picture
// ("peer"). Of the six calls, the one with target 0 leaves no record, while a failed read still
// counts, so lines ends at 5.
TEST_F(CarveDump, RecordsOwnAndPeerDifferences) {
    PictureBackend b;
    b.w = 2;
    b.h = 2;
    b.targets[0x100] = {0x001A120D, 0x001A120D, 0x00000010, 0x001A120D};
    b.targets[0x200] = {0x001A120D, 0x001A120D, 0x001A120D, 0x001A120D};
    tessel::CarveDumpSink s;
    s.enabled = true;
    s.images_max = 0;  // records without images
    s.images_dir = dir;
    // The folder must exist because fs::is_empty, used at the end, throws on a missing path.
    fs::create_directories(dir);
    testing::internal::CaptureStderr();
    s.maybe_dump(&b, 1, 0x100, 7, 0x100, "bulk");
    b.targets[0x100][3] = 0x00000303;
    s.maybe_dump(&b, 2, 0x100, 8, 0x100, "bulk");
    s.maybe_dump(&b, 3, 0x200, 9, 0x200, "interactive");
    s.maybe_dump(&b, 4, 0x300, 9, 0x300, "bulk");  // read fails
    s.maybe_dump(&b, 5, 0, 9, 0, "bulk");          // no target: no record
    s.maybe_dump(&b, 6, 1, 9, 1, "bulk");          // the lowest target is recorded
    std::string err = testing::internal::GetCapturedStderr();
    // Averages are cut to whole numbers: red is (3 * 13 + 16) / 4 = 13.75, shown as 13. One pixel
    // in four differs from 0x1A120D, hence nonclear=25%. The modal key is red * 1024 + green * 32
    // + blue, here 13, 18 and 26, which gives 0x365a.
    EXPECT_NE(err.find("host=1 target=0x100 tag=7 consumed=0x100 phase=bulk got=1 res=2x2 mean=13,13,19 nonclear=25% "
                       "modal=75%/0x365a hash="),
              std::string::npos)
        << err;
    // Only pixel 3, at 1,1, changed. Its channels moved by 10, 15 and 26, and the sum 51 over 4
    // pixels gives 12, so own_mad divides by pixels and not by channels.
    EXPECT_NE(err.find("own_px=1/4 own_mad=12 own_box=1,1-1,1 -"), std::string::npos) << err;
    // Target 0x200 is new, so it has no own part and is compared with the latest picture of 0x100.
    // Pixels 2 and 3 differ by 47 and 51, and 98 / 4 gives 24. Both lie in the lower row, so the
    // box is 0,1 to 1,1.
    EXPECT_NE(err.find("- peer=0x100 peer_px=2/4 peer_mad=24 peer_box=0,1-1,1"), std::string::npos) << err;
    EXPECT_NE(err.find("host=4 target=0x300 tag=9 consumed=0x300 phase=bulk got=0 res=2x2 -"), std::string::npos);
    EXPECT_EQ(err.find("host=5 "), std::string::npos) << err;
    EXPECT_NE(err.find("host=6 target=0x1 tag=9 consumed=0x1 phase=bulk got=0"), std::string::npos) << err;
    EXPECT_EQ(s.lines, 5u);
    EXPECT_TRUE(fs::is_empty(dir));
}

// Pictures of the last four targets are kept to compare against; a fifth
// target starts the memory afresh.
TEST_F(CarveDump, OwnDifferencesReachBackFourTargets) {
    const struct {
        std::vector<uint32_t> targets;
        bool own;
    } cases[] = {{{0x10, 0x20, 0x30, 0x40, 0x10}, true}, {{0x10, 0x20, 0x30, 0x40, 0x50, 0x10}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets.size());
        PictureBackend b;
        b.w = 1;
        b.h = 1;
        // Each target holds one pixel equal to its own id and does not change, so a remembered
        // picture gives exactly own_px=0/1, and a forgotten one gives no own part at all.
        for (uint32_t t : c.targets) b.targets[t] = {t};
        tessel::CarveDumpSink s;
        s.enabled = true;
        testing::internal::CaptureStderr();
        int frame = 0;
        for (uint32_t t : c.targets) s.maybe_dump(&b, ++frame, t, 0, t, "bulk");
        const std::string err = testing::internal::GetCapturedStderr();
        // Cuts out the last record, since only the final return to 0x10 shows whether its first
        // picture was still remembered.
        const std::string last = err.substr(err.rfind("[carve-dump] host="));
        EXPECT_EQ(last.rfind("[carve-dump] host=" + std::to_string(frame) + " target=0x10 ", 0), 0u) << last;
        EXPECT_EQ(last.find(" own_px=0/1 own_mad=0 ") != std::string::npos, c.own) << last;
    }
}

TEST_F(CarveDump, WritesImagesUpToLimit) {
    PictureBackend b;
    b.w = 1;
    b.h = 1;
    b.targets[0xABC] = {0x00030201};
    tessel::CarveDumpSink s;
    s.enabled = true;
    s.images_max = 1;
    s.images_dir = dir;
    s.from_frame = 5;
    fs::create_directories(dir);
    testing::internal::CaptureStderr();
    s.maybe_dump(&b, 4, 0xABC, 0, 0xABC, "bulk");  // before from_frame: nothing
    s.maybe_dump(&b, 5, 0xABC, 0, 0xABC, "bulk");
    // The one allowed image is already used up, so this call adds a record but no file. The limit
    // applies to images, not to records.
    s.maybe_dump(&b, 6, 0xABC, 0, 0xABC, "bulk");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.lines, 2u);
    // The file name holds the frame as five decimal digits and the target as six hex digits. The
    // expected file is 11 header bytes plus 3 for the single pixel, 14 in all.
    EXPECT_EQ(read_file(dir / "carve_00005_000abc.ppm"), std::string("P6\n1 1\n255\n\x01\x02\x03", 14));
    EXPECT_FALSE(fs::exists(dir / "carve_00006_000abc.ppm"));
}

// A target size outside 1..4096 on either side gives no record; the largest
// size inside does.
TEST_F(CarveDump, SizesOutsideTheBoundsAreNotRecorded) {
    const struct {
        int w, h;
        uint32_t lines;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {4097, 1, 0}, {1, 4097, 0}, {4096, 1, 1}, {1, 4096, 1}};
    // No target is stored, so an accepted size still ends in a failed read. That is enough,
    // because a got=0 record also raises lines, while a refused size prints nothing.
    for (const auto& c : cases) {
        PictureBackend b;
        b.w = c.w;
        b.h = c.h;
        tessel::CarveDumpSink s;
        s.enabled = true;
        s.images_max = 0;
        testing::internal::CaptureStderr();
        s.maybe_dump(&b, 1, 0x100, 0, 0x100, "bulk");  // no such target: a got=0 record
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.lines, c.lines) << c.w << "x" << c.h;
        EXPECT_EQ(err.empty(), c.lines == 0) << c.w << "x" << c.h << ": " << err;
    }
}

// M2_CLT_CARVE_DUMP turns the records on and says so with where they start
// and where images go; the records stop for good after 4,096 lines; a
// target seen again unchanged has no own differences.
TEST_F(CarveDump, SwitchesAndTheLineCap) {
    const char* const names[] = {"M2_CLT_CARVE_DUMP", "M2_CLT_CARVE_DUMP_FROM", "M2_CLT_CARVE_DUMP_DIR",
                                 "M2_CLT_CARVE_DUMP_IMAGES_MAX"};
    // Values inherited from the shell would change the defaults under test, so all four names are
    // cleared first and again after each case.
    for (const char* n : names) unsetenv(n);
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string line;  // printed, "" for none
        bool enabled;
        uint32_t from, max;
    } cases[] = {
        {{}, "", false, 0, 64},
        {{{"M2_CLT_CARVE_DUMP", "0"}}, "", false, 0, 64},
        {{{"M2_CLT_CARVE_DUMP", "1"}}, "[carve-dump] enabled from host frame 0 images=off\n", true, 0, 64},
        {{{"M2_CLT_CARVE_DUMP", "1"}, {"M2_CLT_CARVE_DUMP_FROM", "7"}, {"M2_CLT_CARVE_DUMP_IMAGES_MAX", "3"}},
         "[carve-dump] enabled from host frame 7 images=off\n", true, 7, 64},
        {{{"M2_CLT_CARVE_DUMP", "1"}, {"M2_CLT_CARVE_DUMP_DIR", (dir / "imgs").string()},
          {"M2_CLT_CARVE_DUMP_IMAGES_MAX", "3"}},
         "[carve-dump] enabled from host frame 0 images=" + (dir / "imgs").string() + "\n", true, 0, 3},
    };
    for (const Case& c : cases) {
        for (const auto& [n, v] : c.env) setenv(n, v.c_str(), 1);
        tessel::CarveDumpSink s;
        testing::internal::CaptureStdout();
        s.init_from_env();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(s.enabled, c.enabled) << c.line;
        EXPECT_EQ(s.from_frame, c.from) << c.line;
        EXPECT_EQ(s.images_max, c.max) << c.line;
        for (const char* n : names) unsetenv(n);
    }
    // The scratch folder did not exist before, so init_from_env itself made the image folder and
    // its parent.
    EXPECT_TRUE(fs::is_directory(dir / "imgs"));

    PictureBackend b;
    b.w = 1;
    b.h = 1;
    b.targets[0x40] = {0x00000001};
    tessel::CarveDumpSink s;
    s.enabled = true;
    testing::internal::CaptureStderr();
    // Frames 0 to 4095 fill the 4,096 lines. Four more calls follow, yet lines ends at 4097, so
    // the counter steps once past the cap and then stops.
    for (int f = 0; f < 4100; ++f) s.maybe_dump(&b, f, 0x40, 0, 0x40, "bulk");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4096);
    EXPECT_NE(err.find("[carve-dump] host=1 target=0x40 tag=0 consumed=0x40 phase=bulk got=1 res=1x1 "), std::string::npos);
    // Frame 0 has nothing earlier to compare with, so frame 1 is the first with an own part. No
    // pixel changed, so the box is left out.
    EXPECT_NE(err.find(" own_px=0/1 own_mad=0 -\n[carve-dump] host=2 "), std::string::npos);
    EXPECT_NE(err.find("[carve-dump] host=4095 "), std::string::npos);
    EXPECT_EQ(err.find("[carve-dump] host=4096 "), std::string::npos);
    EXPECT_EQ(s.lines, 4097u);
}

// A frame of no width or no height is no picture: said, and nothing made.
TEST_F(Screenshot, AFrameWithASideBelowOneIsRefused) {
    // The size is checked before the grab and before the folder is made, so both grabs and the
    // file system must be untouched.
    for (const auto& [w, h] : {std::pair{3, 0}, std::pair{0, 2}, std::pair{-1, 2}}) {
        PictureBackend b;
        b.w = w;
        b.h = h;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tessel::save_ppm_screenshot(&b, dir / "s" / "shot.ppm"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[screenshot] invalid frame size " + std::to_string(w) + "x" + std::to_string(h) + "\n");
        EXPECT_EQ(b.grabs, 0);
        EXPECT_FALSE(fs::exists(dir));
    }
    testing::internal::CaptureStderr();
    // With no backend there is no size to ask for, so this case has its own message.
    EXPECT_FALSE(tessel::save_ppm_screenshot(nullptr, dir / "shot.ppm"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[screenshot] no backend or output path\n");
}

// The narrowest frames are still pictures: one column or one row is written.
TEST_F(Screenshot, OnePixelWideOrHighFramesAreWritten) {
    // Both shapes hold the same two pixels and so the same six bytes; only the size in the header
    // tells a column from a row. Putting the width in the file name keeps the two outputs apart.
    for (const auto& [w, h] : {std::pair{1, 2}, std::pair{2, 1}}) {
        PictureBackend b;
        b.w = w;
        b.h = h;
        b.image = {0x00030201, 0x00060504};
        const fs::path out = dir / ("shot" + std::to_string(w) + ".ppm");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(tessel::save_ppm_screenshot(&b, out));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file(out), "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n\x01\x02\x03\x04\x05\x06");
    }
}

// M2_SHOT_DIR turns the frame shots on with the list of M2_SHOT_FRAMES and
// says so; a folder that cannot be made leaves them off.
TEST_F(Screenshot, ShotSinkTakesItsFolderAndFramesFromTheSwitches) {
    unsetenv("M2_SHOT_DIR");
    unsetenv("M2_SHOT_FRAMES");
    {
        // With no folder named, init must leave the sink off and print nothing.
        tessel::ShotSink s;
        testing::internal::CaptureStdout();
        s.init();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(s.enabled);
    }
    const std::string shots = (dir / "shots").string();
    setenv("M2_SHOT_DIR", shots.c_str(), 1);
    setenv("M2_SHOT_FRAMES", "3, 5", 1);
    {
        tessel::ShotSink s;
        testing::internal::CaptureStdout();
        s.init();
        // The number printed is how many frames were parsed, two from "3, 5", not a frame number.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[shots] M2_SHOT_DIR=" + shots + " frames=2\n");
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.frames, (std::vector<int32_t>{3, 5}));
        EXPECT_TRUE(fs::is_directory(shots));
    }
    const std::string blocked = (dir / "plain" / "shots").string();
    // This write relies on the block above having created dir along with the shots folder; the
    // plain file then blocks a folder beneath it.
    std::ofstream(dir / "plain") << "x";
    setenv("M2_SHOT_DIR", blocked.c_str(), 1);
    {
        tessel::ShotSink s;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        s.init();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("[shots] create directory failed for " + blocked + ": ", 0), 0u) << err;
        EXPECT_FALSE(s.enabled);
    }
    // Later tests in the same process would otherwise inherit these settings.
    unsetenv("M2_SHOT_DIR");
    unsetenv("M2_SHOT_FRAMES");
}

// Differences in two rows and two columns: the box spans both.
TEST_F(CarveDump, TheDifferenceBoxSpansEveryChangedPixel) {
    PictureBackend b;
    b.w = 2;
    b.h = 2;
    b.targets[0x10] = {0, 0, 0, 0};
    tessel::CarveDumpSink s;
    s.enabled = true;
    testing::internal::CaptureStderr();
    // The first record only stores a picture; differences start with the second.
    s.maybe_dump(&b, 1, 0x10, 0, 0x10, "bulk");
    b.targets[0x10] = {0, 0xFF, 0xFF00, 0};  // (1,0) and (0,1)
    s.maybe_dump(&b, 2, 0x10, 0, 0x10, "bulk");
    b.targets[0x10] = {0xFF, 0xFF, 0xFF00, 0};  // (0,0) added: the same box from its other corner
    s.maybe_dump(&b, 3, 0x10, 0, 0x10, "bulk");
    const std::string err = testing::internal::GetCapturedStderr();
    // Two pixels each changed one channel by 255, and 510 / 4 gives 127. The changed corners are
    // 1,0 and 0,1, so the box takes the lowest and highest x and y separately and covers all four
    // pixels.
    EXPECT_NE(err.find(" own_px=2/4 own_mad=127 own_box=0,0-1,1 -\n"), std::string::npos) << err;
    // The third picture is compared with the second, not the first: only 0,0 is new, so 255 / 4
    // gives 63 and the box shrinks to one pixel.
    EXPECT_NE(err.find(" own_px=1/4 own_mad=63 own_box=0,0-0,0 -\n"), std::string::npos) << err;
}

// Two colour keys as common as each other: the modal one named is the lower key.
TEST_F(CarveDump, TiedModalKeysNameTheLowerKey) {
    PictureBackend b;
    b.w = 2;
    b.h = 1;
    b.targets[0x20] = {0x00000002, 0x00000001};  // keys 0x800 and 0x400, one pixel each
    tessel::CarveDumpSink s;
    s.enabled = true;
    testing::internal::CaptureStderr();
    s.maybe_dump(&b, 1, 0x20, 0, 0x20, "bulk");
    const std::string err = testing::internal::GetCapturedStderr();
    // Red 2 and red 1 average 1.5, shown as 1. Neither pixel is 0x1A120D, so nonclear is 100%. The
    // higher key comes first in the image, so a rule that kept the first key seen would name 0x800
    // instead.
    EXPECT_NE(err.find(" mean=1,0,0 nonclear=100% modal=50%/0x400 hash=9a624600c542f0f6 "), std::string::npos)
        << "the hash folds each pixel word in order: " << err;
}

// The lowest non-zero key (blue 1, red and green 0) can be the modal one.
TEST_F(CarveDump, TheFirstNonZeroKeyCanBeModal) {
    PictureBackend b;
    b.w = 3;
    b.h = 1;
    b.targets[0x20] = {0x00010000, 0x00000000, 0x00010000};  // key 1 twice, key 0 once
    tessel::CarveDumpSink s;
    s.enabled = true;
    testing::internal::CaptureStderr();
    s.maybe_dump(&b, 1, 0x20, 0, 0x20, "bulk");
    const std::string err = testing::internal::GetCapturedStderr();
    // Matching on through " hash=" stops a longer key such as 0x10 from passing as 0x1.
    EXPECT_NE(err.find("/0x1 hash="), std::string::npos) << err;
}
