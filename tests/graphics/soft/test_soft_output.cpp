// Frames, capture files and their error reporting.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_soft_util.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace fs = std::filesystem;
using tessel::SoftCaptureBackend;
using namespace soft_test;

namespace {

fs::path fresh_dir(const char* name) {
    fs::path p = fs::temp_directory_path() / ("tessel_soft_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(p);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(SoftOutput, TinyFrameIsByteExactPpm) {
    const fs::path dir = fresh_dir("ppm");
    SoftCaptureBackend be(2, 2, dir);
    be.frame_begin(0.05f, 0.07f, 0.10f);
    be.fill_rect(1, 0, 1, 1, 1, 0, 0, 1);       // (1,0) red
    be.fill_rect(0, 1, 1, 1, 0, 0.5f, 1, 1);    // (0,1) 0,128,255
    be.frame_present();
    EXPECT_EQ(be.frame_number(), 1u);
    const std::string expected = std::string("P6\n2 2\n255\n") +
                                 std::string("\x0D\x12\x1A" "\xFF\x00\x00" "\x00\x80\xFF" "\x0D\x12\x1A", 12);
    EXPECT_EQ(slurp(dir / "frame_0000.ppm"), expected);
    EXPECT_FALSE(be.output_failed());
    fs::remove_all(dir);
}

TEST(SoftOutput, NamesCountsAndCaptureFrom) {
    const fs::path dir = fresh_dir("from");
    ::setenv("M2_CAPTURE_FROM", "0x2", 1);
    SoftCaptureBackend be(4, 4, dir);
    ::unsetenv("M2_CAPTURE_FROM");
    for (int i = 0; i < 4; ++i) be.frame_present();
    EXPECT_FALSE(fs::exists(dir / "frame_0001.ppm"));
    EXPECT_TRUE(fs::exists(dir / "frame_0002.ppm"));
    EXPECT_EQ(fs::file_size(dir / "frame_0003.ppm"), 11u + 48u);

    ::setenv("M2_CAPTURE_FROM", "-5", 1);
    SoftCaptureBackend neg(1, 1, dir / "neg");
    ::unsetenv("M2_CAPTURE_FROM");
    neg.frame_present();
    EXPECT_TRUE(fs::exists(dir / "neg" / "frame_0000.ppm"));

    SoftCaptureBackend none(4, 4, fs::path());  // in-memory only
    none.frame_present();
    none.frame_present();
    EXPECT_EQ(none.frame_number(), 2u);
    EXPECT_FALSE(none.output_failed());
    fs::remove_all(dir);
}

TEST(SoftOutput, UnwritableFolderRecordsFirstErrorAndKeepsRendering) {
    const fs::path dir = fresh_dir("bad");
    fs::create_directories(dir);
    std::ofstream(dir / "plain_file") << "x";
    const fs::path out = dir / "plain_file" / "frames";
    SoftCaptureBackend be(2, 2, out);
    be.frame_begin(0, 0, 0);
    be.fill_rect(0, 0, 1, 1, 1, 1, 1, 1);
    be.frame_present();
    const std::string first = be.last_error();
    EXPECT_TRUE(be.output_failed());
    EXPECT_EQ(first, "[capture] create directory failed for " + out.string() + ": Not a directory");
    be.frame_present();
    EXPECT_EQ(be.last_error(), first);  // later failures are not reported again
    EXPECT_EQ(be.frame_number(), 2u);
    uint32_t img[4];
    ASSERT_TRUE(be.grab_presented_rgba(img, 2, 2));  // frames stay available
    EXPECT_EQ(img[0], 0xFFFFFFFFu);
    EXPECT_EQ(img[1], 0xFF000000u);
    fs::remove_all(dir);
}

TEST(SoftOutput, OpenFailureNamesTheFile) {
    const fs::path dir = fresh_dir("open");
    fs::create_directories(dir / "frame_0000.ppm");  // a folder where the file should go
    SoftCaptureBackend be(2, 2, dir);
    be.frame_present();
    EXPECT_EQ(be.last_error(), "[capture] open failed for " + (dir / "frame_0000.ppm").string() + ": Is a directory");
    be.frame_present();
    EXPECT_TRUE(fs::exists(dir / "frame_0001.ppm"));
    fs::remove_all(dir);
}

// Under a 64-byte file size limit: a 2 x 2 frame (23 bytes) is written, an
// 8 x 8 one (203 bytes, held in the stream's buffer) fails as it is flushed,
// a 64 x 64 one fails while it is written. A failed file is removed.
TEST(SoftOutputChild, DISABLED_FramesPastTheFileSizeLimit) {
    const char* dir = std::getenv("TESSEL_SOFT_OUT");
    ASSERT_NE(dir, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{64, 64};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    for (const int side : {2, 8, 64}) {
        const fs::path out = fs::path(dir) / std::to_string(side);
        SoftCaptureBackend be(side, side, out);
        be.frame_present();
        std::fprintf(stderr, "[test] side=%d exists=%d error=%s\n", side, fs::exists(out / "frame_0000.ppm") ? 1 : 0,
                     be.last_error().c_str());
    }
}

TEST(SoftOutput, AFrameThatCannotBeWrittenWholeIsRemovedAndNamed) {
    const fs::path dir = fresh_dir("fsize");
    const auto run = tessel::test::run_child_test("SoftOutputChild.DISABLED_FramesPastTheFileSizeLimit",
                                                  {{"TESSEL_SOFT_OUT", dir.string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    auto failed = [&](int side) {
        return "[capture] write failed for " + (dir / std::to_string(side) / "frame_0000.ppm").string() +
               ": File too large";
    };
    EXPECT_EQ(tessel::test::lines_with(run.err, "[test]"),
              (std::vector<std::string>{"[test] side=2 exists=1 error=",
                                        "[test] side=8 exists=0 error=" + failed(8),
                                        "[test] side=64 exists=0 error=" + failed(64)}))
        << run.err;
    fs::remove_all(dir);
}

// A render target's picture is read back whole only at the capture's size,
// and only for a target that exists.
TEST(SoftOutput, TargetPictureReadBackAtTheCaptureSizeOnly) {
    SoftCaptureBackend be(4, 3, fs::path());
    std::vector<uint32_t> pic(12);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = 0xFF000000u | static_cast<uint32_t>(i * 0x010203);
    be.clt_target_upload_rgba(0x476000, pic.data(), 4, 3);
    const struct {
        unsigned base;
        int w, h;
        bool ok;
    } cases[] = {{0x476000, 4, 3, true},  {0x476000, 4, 2, false}, {0x476000, 4, 4, false},
                 {0x476000, 3, 3, false}, {0x476000, 5, 3, false}, {0, 4, 3, false},
                 {0x500000, 4, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<uint32_t> out(25, 0xDEADBEEFu);
        EXPECT_EQ(be.grab_clt_target_rgba(c.base, out.data(), c.w, c.h), c.ok);
        if (c.ok) {
            EXPECT_TRUE(std::equal(pic.begin(), pic.end(), out.begin()));
            EXPECT_EQ(out[12], 0xDEADBEEFu) << "nothing past the picture";
        } else {
            EXPECT_EQ(out, std::vector<uint32_t>(25, 0xDEADBEEFu));
        }
    }
}

// A window of a target's metadata, and of its colours, is read back row by
// row for a target that has them, a window inside the capture and somewhere
// to put it; any other read leaves the output as it was.
TEST(SoftOutput, TargetMetadataWindowReadBack) {
    SoftCaptureBackend be(4, 3, fs::path());
    std::vector<uint32_t> pic(12);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint32_t>(i + 1) << 24;  // alpha i + 1
    be.clt_target_upload_rgba(0x476000, pic.data(), 4, 3);
    auto meta = [](uint32_t i) { return 0xFF000000u | (i + 1) << 8; };  // metadata of pixel i
    uint32_t out[13];
    const struct {
        unsigned base;
        int x, y, w, h;
        std::vector<uint32_t> want;  // pixel indexes; empty: refused
    } cases[] = {
        {0x476000, 0, 0, 4, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {0x476000, 1, 1, 3, 2, {5, 6, 7, 9, 10, 11}},
        {0x476000, 3, 2, 1, 1, {11}},
        {0x476000, 2, 0, 3, 1, {}},
        {0x476000, 0, 2, 1, 2, {}},
        {0x476000, -1, 0, 1, 1, {}},
        {0x476000, 0, -1, 1, 1, {}},
        {0x476000, 0, 0, 0, 1, {}},
        {0x476000, 0, 0, 1, 0, {}},
        {0x500000, 0, 0, 1, 1, {}},
        {0x500000, 0, 0, 4, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " at " + std::to_string(c.x) + "," + std::to_string(c.y) + " " +
                     std::to_string(c.w) + "x" + std::to_string(c.h));
        std::fill(std::begin(out), std::end(out), 0xDEADBEEFu);
        EXPECT_EQ(be.grab_clt_target_window_metadata(c.base, out, c.x, c.y, c.w, c.h), !c.want.empty());
        std::vector<uint32_t> want;
        for (uint32_t i : c.want) want.push_back(meta(i));
        want.resize(13, 0xDEADBEEFu);
        EXPECT_EQ(std::vector<uint32_t>(std::begin(out), std::end(out)), want);

        std::fill(std::begin(out), std::end(out), 0xDEADBEEFu);
        EXPECT_EQ(be.grab_clt_target_window_rgba(c.base, out, c.x, c.y, c.w, c.h), !c.want.empty());
        want.clear();
        for (uint32_t i : c.want) want.push_back(pic[i]);
        want.resize(13, 0xDEADBEEFu);
        EXPECT_EQ(std::vector<uint32_t>(std::begin(out), std::end(out)), want);
    }
    EXPECT_FALSE(be.grab_clt_target_window_metadata(0x476000, nullptr, 0, 0, 1, 1));
    EXPECT_FALSE(be.grab_clt_target_window_rgba(0x476000, nullptr, 0, 0, 1, 1));
    EXPECT_FALSE(be.grab_clt_target_window_rgba(0, out, 0, 0, 1, 1));

    // Snapshots of one row and of one column sample their centres.
    const auto* row = be.find_cel(be.clt_snapshot_target_ssb_cel(0x476000, 0, 2, 4, 1, 2, 1));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->pixels, (std::vector<uint32_t>{meta(9), meta(11)}));
    const auto* column = be.find_cel(be.clt_snapshot_target_ssb_cel(0x476000, 3, 0, 1, 3, 1, 1));
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->pixels, (std::vector<uint32_t>{meta(7)}));
    EXPECT_EQ(be.clt_snapshot_target_ssb_cel(0x476000, 0, 2, 4, 0, 2, 1), 0u);
    // A negative output size on either side gives no cel.
    for (const auto& [ow, oh] : {std::pair{-1, 1}, std::pair{1, -1}})
        EXPECT_EQ(be.clt_snapshot_target_ssb_cel(0x476000, 0, 2, 4, 1, ow, oh), 0u) << ow << "x" << oh;
}

// A one-column window reads the column; a copy into the active target
// shows at once in the plane being drawn.
TEST(SoftOutput, OneColumnWindowAndACopyIntoTheActiveTarget) {
    SoftCaptureBackend be(4, 3, fs::path());
    std::vector<uint32_t> pic(12);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = 0xFF000000u | static_cast<uint32_t>(i);
    be.clt_target_upload_rgba(0x476000, pic.data(), 4, 3);
    uint32_t out[4] = {0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu};
    ASSERT_TRUE(be.grab_clt_target_window_rgba(0x476000, out, 3, 0, 1, 3));
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{pic[3], pic[7], pic[11], 0xDEADBEEFu}));

    be.frame_begin(0, 0, 0);
    be.clt_target_select(0x480000);
    be.clt_target_copy(0x476000, 0x480000);
    EXPECT_EQ(be.active_plane(), pic);
}

// A capture asked for with an empty side is one pixel on that side; a
// read-back with nowhere to put it is refused, with or without a direct image.
TEST(SoftOutput, EmptyCaptureSideIsOnePixelAndNullReadBackIsRefused) {
    for (const auto& [w, h, gw, gh] : {std::tuple{3, 0, 3, 1}, std::tuple{0, 2, 1, 2}, std::tuple{-4, -1, 1, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        SoftCaptureBackend be(w, h, fs::path());
        be.frame_begin(1, 0, 0);
        std::vector<uint32_t> out(static_cast<size_t>(gw) * (gh + 1), 0u);
        ASSERT_TRUE(be.grab_presented_rgba(out.data(), gw, gh));
        EXPECT_EQ(out[0], rgba(255, 0, 0));
        EXPECT_FALSE(be.grab_presented_rgba(out.data(), gw, gh + 1));
        EXPECT_FALSE(be.grab_presented_rgba(nullptr, gw, gh));
        const uint32_t image[1] = {rgba(0, 255, 0)};
        be.direct_display_rgba = image;
        be.direct_display_width = be.direct_display_height = 1;
        EXPECT_FALSE(be.grab_presented_rgba(nullptr, gw, gh));
        be.direct_display_rgba = nullptr;
    }
}

TEST(SoftOutput, DirectDisplayImageIsScaledIntoTheFile) {
    const fs::path dir = fresh_dir("direct");
    SoftCaptureBackend be(2, 2, dir);
    uint32_t src[16];
    for (int i = 0; i < 16; ++i) src[i] = 0xFF000000u | static_cast<uint32_t>(i);
    be.direct_display_rgba = src;
    be.direct_display_width = 4;
    be.direct_display_height = 4;
    be.frame_present();
    const std::string f = slurp(dir / "frame_0000.ppm");
    ASSERT_EQ(f.size(), 11u + 12u);
    EXPECT_EQ(static_cast<unsigned char>(f[11]), 0u);
    EXPECT_EQ(static_cast<unsigned char>(f[14]), 2u);
    EXPECT_EQ(static_cast<unsigned char>(f[17]), 8u);
    EXPECT_EQ(static_cast<unsigned char>(f[20]), 10u);
    // The read-back halves it whatever the capture size is.
    uint32_t half[4];
    ASSERT_TRUE(be.grab_presented_rgba(half, 2, 2));
    EXPECT_EQ(half[3], 0xFF00000Au);
    be.direct_display_rgba = nullptr;
    uint32_t wrong[9];
    EXPECT_FALSE(be.grab_presented_rgba(wrong, 3, 3));
    fs::remove_all(dir);
}

// A direct image that differs from the read-back in one side only is still
// scaled: one twice as tall (or wide) holds enough words for the read-back,
// and shows its even rows (or columns), not its first words.
TEST(SoftOutput, DirectDisplayImageOfAnotherHeightOrWidthIsScaled) {
    std::vector<uint32_t> src(8);
    for (size_t i = 0; i < src.size(); ++i) src[i] = 0xFF000000u | static_cast<uint32_t>(i);
    const struct {
        int sw, sh;
        bool kept;
        std::vector<uint32_t> want;  // the 2x2 read-back, as offsets into src
    } cases[] = {{2, 4, false, {0, 1, 4, 5}}, {2, 4, true, {0, 1, 4, 5}}, {4, 2, false, {0, 2, 4, 6}},
                 {4, 2, true, {0, 2, 4, 6}},  {2, 2, false, {0, 1, 2, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + (c.kept ? " kept" : " display"));
        SoftCaptureBackend be(2, 2, fs::path());
        if (c.kept)
            be.presented_rgba = src;
        else
            be.direct_display_rgba = src.data();
        be.direct_display_width = c.sw;
        be.direct_display_height = c.sh;
        std::vector<uint32_t> out(5, 0xDEADBEEFu);
        ASSERT_TRUE(be.grab_presented_rgba(out.data(), 2, 2));
        std::vector<uint32_t> want;
        for (uint32_t i : c.want) want.push_back(src[i]);
        want.push_back(0xDEADBEEFu);
        EXPECT_EQ(out, want);
        be.direct_display_rgba = nullptr;
    }
}

// A direct image of the capture's own size is written as it is, frame after
// frame; one that holds fewer pixels than its size promises is written
// with black past its end.
TEST(SoftOutput, DirectDisplayImageOfTheCaptureSizeIsWrittenAsItIs) {
    const fs::path dir = fresh_dir("direct_same");
    SoftCaptureBackend be(2, 2, dir);
    uint32_t src[4] = {0xFF030201u, 0xFF060504u, 0xFF090807u, 0xFF0C0B0Au};
    be.direct_display_rgba = src;
    be.direct_display_width = 2;
    be.direct_display_height = 2;
    be.frame_present();
    src[3] = 0xFF0F0E0Du;
    be.frame_present();
    be.direct_display_rgba = nullptr;
    be.presented_rgba = {0xFF030201u, 0xFF060504u, 0xFF090807u};
    be.frame_present();
    const std::string header = "P6\n2 2\n255\n";
    EXPECT_EQ(slurp(dir / "frame_0000.ppm"), header + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    EXPECT_EQ(slurp(dir / "frame_0001.ppm"), header + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0d\x0e\x0f");
    EXPECT_EQ(slurp(dir / "frame_0002.ppm"),
              header + "\x01\x02\x03\x04\x05\x06\x07\x08\x09" + std::string(3, '\0'));
    fs::remove_all(dir);
}

TEST(SoftOutput, FrameBeginClearsAndPersistenceKeepsColours) {
    SoftCaptureBackend be(2, 2, fs::path(), {5});
    EXPECT_STREQ(be.name(), "soft_capture");
    EXPECT_TRUE(be.init(nullptr));
    EXPECT_EQ(be.active_plane()[0], 0u);
    be.clt_target_persistence(true);
    be.frame_begin(0.05f, 0.07f, 0.10f);  // nothing begun yet: clears
    EXPECT_EQ(be.active_plane()[0], 0xFF1A120Du);
    be.fill_rect(0, 0, 2, 2, 1, 1, 1, 1);
    be.clt_clear_z(fbits(0.5f));
    be.frame_begin(0, 0, 0);
    EXPECT_EQ(be.active_plane()[0], 0xFFFFFFFFu);  // colours kept
    EXPECT_EQ(be.depth_plane()[0], 0.0f);          // depth always reset
    ::setenv("M2_CLT_PERSIST_TARGET", "0", 1);
    be.frame_begin(0, 0, 0);
    ::unsetenv("M2_CLT_PERSIST_TARGET");
    EXPECT_EQ(be.active_plane()[0], 0xFF000000u);

    // The active target's metadata follows its colours: kept by a persistent
    // frame begin, made fresh by a clearing one.
    be.clt_clear_color(fbits(0), fbits(0), fbits(0), fbits(0.5f));
    be.frame_begin(0, 0, 0);
    ASSERT_NE(be.metadata_plane(0), nullptr);
    EXPECT_EQ(*be.metadata_plane(0), std::vector<uint32_t>(4, 0xFF008000u));
    ::setenv("M2_CLT_PERSIST_TARGET", "0", 1);
    be.frame_begin(0, 0, 0);
    ::unsetenv("M2_CLT_PERSIST_TARGET");
    EXPECT_EQ(*be.metadata_plane(0), std::vector<uint32_t>(4, 0xFF00FF00u));
}

// A target selected again finds its metadata as it left it; a target new
// to the pool starts with fresh metadata.
TEST(SoftOutput, ATargetSelectedAgainKeepsItsMetadata) {
    SoftCaptureBackend be(2, 2, fs::path(), {5});
    be.frame_begin(0, 0, 0);
    be.clt_target_select(0x100);
    be.clt_clear_color(fbits(0), fbits(0), fbits(0), fbits(0.5f));
    ASSERT_NE(be.metadata_plane(0x100), nullptr);
    EXPECT_EQ(*be.metadata_plane(0x100), std::vector<uint32_t>(4, 0xFF008000u));
    be.clt_target_select(0x200);
    ASSERT_NE(be.metadata_plane(0x200), nullptr);
    EXPECT_EQ(*be.metadata_plane(0x200), std::vector<uint32_t>(4, 0xFF00FF00u));
    be.clt_target_select(0x100);
    EXPECT_EQ(*be.metadata_plane(0x100), std::vector<uint32_t>(4, 0xFF008000u));
}

// A picture restored into the active target before any frame stands for a
// drawn frame: with persistence on, the first frame begin keeps it. A
// refused restore leaves the first frame begin to clear as usual.
TEST(SoftOutput, RestoredPictureIsKeptByTheFirstPersistentFrameBegin) {
    const uint32_t pic[4] = {0xFF102030u, 0xFF405060u, 0xFF708090u, 0xFFA0B0C0u};
    for (const unsigned key : {0x100u, 0u}) {
        SCOPED_TRACE(key);
        SoftCaptureBackend be(2, 2, fs::path());
        be.clt_target_persistence(true);
        be.clt_target_select(0x100);
        EXPECT_EQ(be.restore_target_picture(key, pic, 2, 2), key != 0);
        be.frame_begin(0, 0, 0);
        const std::vector<uint32_t> want =
            key ? std::vector<uint32_t>(pic, pic + 4) : std::vector<uint32_t>(4, 0xFF000000u);
        EXPECT_EQ(be.active_plane(), want);
    }
}

TEST(SoftOutput, ScreenshotWritesPresentedImage) {
    const fs::path dir = fresh_dir("shot");
    fs::create_directories(dir);
    SoftCaptureBackend be(1, 1, fs::path());
    be.frame_begin(1, 0, 0);
    ASSERT_TRUE(be.write_screenshot(dir / "s.ppm"));
    EXPECT_EQ(slurp(dir / "s.ppm"), std::string("P6\n1 1\n255\n\xFF\x00\x00", 14));
    EXPECT_FALSE(be.write_screenshot(dir / "missing" / "s.ppm"));
    EXPECT_TRUE(be.output_failed());
    fs::remove_all(dir);
}
