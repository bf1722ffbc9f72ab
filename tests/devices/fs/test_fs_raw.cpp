/*
 * Exercises the raw file handles from open to close: the limit on open files, stale handles,
 * positions, sizes, open modes, and what reaches the card or screenshot folder. A handle carries
 * its slot in the low byte and a generation above it, and the calls check it before touching a
 * file. The slots are shared by all opens, so tests that count to 32 need an empty table at the
 * start. Large sizes are reached with files extended without writing data, and the last tests
 * cover the preview image and the trace record of an open.
 */
#include <string>
#include <vector>

#include "test_fs_fixture.h"
#include "base/perf.h"
#include "diagnostics/trace.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

using namespace fs_test;

namespace {

// Current position, read without moving.
int32_t pos_of(uint32_t h) {
    // A seek returns the position held before it, so moving by 0 from the current position (whence
    // 1) reports it.
    const int32_t p = m2_host_raw_seek(h, 0, 1);
    return p;
}

}  // namespace

TEST_F(FsTest, TheThirtyThirdOpenFails) {
    std::vector<uint32_t> handles;
    for (int i = 0; i < 32; ++i) {
        handles.push_back(m2_host_raw_open("/driving/Tracks/x"));
        ASSERT_NE(handles.back(), 0u) << i;
    }
    uint32_t h = 1;
    const std::string err = stderr_of([&] { h = m2_host_raw_open("/driving/Tracks/x"); });
    EXPECT_EQ(h, 0u);
    EXPECT_NE(err.find("[fs] m2_host_raw_open: raw handle table full: /driving/Tracks/x\n"), std::string::npos);

    // Frees a slot in the middle of a full table; the next open has to find it there, not just at
    // the end.
    m2_host_raw_close(handles[17]);
    EXPECT_NE(m2_host_raw_open("/driving/Tracks/x"), 0u);
}

TEST_F(FsTest, StaleHandleIsRefusedAfterItsSlotIsReused) {
    const uint32_t old_h = m2_host_raw_open_mode("/card/s", 1);
    ASSERT_NE(old_h, 0u);
    m2_host_raw_close(old_h);
    const uint32_t new_h = m2_host_raw_open_mode("/card/s", 1);
    ASSERT_NE(new_h, 0u);
    // The low byte is the slot. Reusing it is what makes the old handle dangerous, and the changed
    // upper part is what tells the two apart.
    EXPECT_EQ(new_h & 0xffu, old_h & 0xffu);  // same slot, new generation
    EXPECT_NE(new_h, old_h);

    char buf[4];
    EXPECT_EQ(m2_host_raw_write(new_h, "abcd", 4), 4);
    // A refused handle gives size 0, while the read, seek and write calls return -1. A size of 0
    // thus does not tell an empty file from a bad handle.
    EXPECT_EQ(m2_host_raw_size(old_h), 0u);
    EXPECT_EQ(m2_host_raw_read(old_h, buf, 4), -1);
    EXPECT_EQ(m2_host_raw_read_at(old_h, 0, buf, 1), -1);
    EXPECT_EQ(m2_host_raw_seek(old_h, 0, 0), -1);
    EXPECT_EQ(m2_host_raw_write(old_h, "x", 1), -1);
    m2_host_raw_close(old_h);  // ignored
    // The 4 bytes are still reported, so closing the stale handle did not close the file now in
    // that slot.
    EXPECT_EQ(m2_host_raw_size(new_h), 4u);
    // The low bytes of 0x100 and 0x121 are 0 and 33, and the last word has the right slot with its
    // generation one too high.
    for (uint32_t bad : {0u, 0x100u, 0x121u, new_h + 0x100})
        EXPECT_EQ(m2_host_raw_read(bad, buf, 1), -1) << bad;
}

TEST_F(FsTest, SeeksClampToTheFileAndReturnThePositionBefore) {
    put_file(data / "hundred", std::string(100, 'h'));
    const uint32_t h = m2_host_raw_open("/hundred");
    ASSERT_NE(h, 0u);
    ASSERT_EQ(m2_host_raw_size(h), 100u);
    // result is what the seek returns, the position before the move or -1, and after is where the
    // file then stands.
    struct Case {
        int32_t start, offset, whence, result, after;
    };
    // Whence 0 counts from the start, 1 from the current position and 2 from the end. 40 + 61 =
    // 101 is held at 100 and 40 - 41 = -1 at 0, and both still return 40. An unknown whence
    // returns -1 and moves nothing.
    const Case cases[] = {
        {40, -5, 0, 40, 0},     {40, 10, 0, 40, 10},     {40, 500, 0, 40, 100},
        {40, 20, 1, 40, 60},    {40, -40, 1, 40, 0},     {40, -41, 1, 40, 0},
        {40, 61, 1, 40, 100},   {40, 0, 2, 40, 100},     {40, -30, 2, 40, 70},
        {40, -100, 2, 40, 0},   {40, -101, 2, 40, 0},    {40, 7, 2, 40, 100},
        {40, 0, 3, -1, 40},     {40, 0, -1, -1, 40},
    };
    for (const Case& c : cases) {
        m2_host_raw_seek(h, c.start, 0);
        EXPECT_EQ(m2_host_raw_seek(h, c.offset, c.whence), c.result)
            << "offset " << c.offset << " whence " << c.whence;
        EXPECT_EQ(pos_of(h), c.after) << "offset " << c.offset << " whence " << c.whence;
    }
}

TEST_F(FsTest, PositionsPastTwoGigabytesAreRefused) {
    // Sparse files around the largest position a seek or a positioned read
    // may reach: one byte is read at the file's last byte.
    struct Case {
        const char* name;
        uint32_t size;
        int32_t read_last;  // read_at(size - 1, 1 byte)
        int32_t end_seek;   // seek(0, end) from position 0
    };
    // The largest position is 0x7fffffff. In "max" that is the end of the file, so everything
    // works. In "one more" it is the last byte, which can be read, while the end at 0x80000000 is
    // out of reach. In "two more" even the last byte lies at 0x80000000.
    const Case cases[] = {
        {"max", 0x7fffffffu, 1, 0},
        {"one more", 0x80000000u, 1, -1},
        {"two more", 0x80000001u, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(data / c.name, "");
        // Lengthens the file without writing its contents, so no 2 GB have to be produced.
        std::filesystem::resize_file(data / c.name, c.size);
        const uint32_t h = m2_host_raw_open((std::string("/") + c.name).c_str());
        ASSERT_NE(h, 0u);
        ASSERT_EQ(m2_host_raw_size(h), c.size);
        char b = 'x';
        EXPECT_EQ(m2_host_raw_read_at(h, c.size - 1, &b, 1), c.read_last);
        EXPECT_EQ(m2_host_raw_seek(h, 0, 2), c.end_seek);
        EXPECT_EQ(pos_of(h), c.end_seek == 0 ? 0x7fffffff : 0);
        // One byte on from the largest position is refused where the file
        // holds it, and the position stays.
        ASSERT_GE(m2_host_raw_seek(h, 0x7fffffff, 0), 0);
        // In "max" the sum is first held at the file's end, which equals the current position, so
        // the seek succeeds without moving.
        EXPECT_EQ(m2_host_raw_seek(h, 1, 1), c.end_seek == 0 ? 0x7fffffff : -1);
        EXPECT_EQ(pos_of(h), 0x7fffffff);
        m2_host_raw_close(h);
        std::filesystem::remove(data / c.name);
    }
}

// A file's size is its byte count, held at 0xffffffff for a file of 4 GB or
// more (sparse files).
TEST_F(FsTest, SizesAtAndPastFourGigabytesHoldAtTheLargestWord) {
    // The byte count is 64 bits wide and the reported size 32. Cut to 32 bits, 0x100000000 would
    // read as 0 and 0x100000001 as 1, which is why the size is held at the top instead.
    const struct {
        uint64_t bytes;
        uint32_t size;
    } cases[] = {{1, 1}, {0xffffffffu, 0xffffffffu}, {0x100000000u, 0xffffffffu}, {0x100000001u, 0xffffffffu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        put_file(data / "big", "");
        std::filesystem::resize_file(data / "big", c.bytes);
        const uint32_t h = m2_host_raw_open("/big");
        ASSERT_NE(h, 0u);
        EXPECT_EQ(m2_host_raw_size(h), c.size);
        m2_host_raw_close(h);
        std::filesystem::remove(data / "big");
    }
}

TEST_F(FsTest, PositionedReadsAreAllOrNothingAndKeepThePosition) {
    put_file(data / "abc", "0123456789");
    const uint32_t h = m2_host_raw_open("/abc");
    char buf[16] = {};
    ASSERT_EQ(m2_host_raw_read(h, buf, 3), 3);
    // The file has 10 bytes, so 6 + 4 just fits, while 7 + 4 = 11 fails whole instead of giving 3
    // bytes. A read of no bytes is allowed at offset 10, the end, but not at 11.
    EXPECT_EQ(m2_host_raw_read_at(h, 6, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(m2_host_raw_read_at(h, 7, buf, 4), -1);
    EXPECT_EQ(m2_host_raw_read_at(h, 11, buf, 0), -1);
    EXPECT_EQ(m2_host_raw_read_at(h, 10, buf, 0), 0);
    EXPECT_EQ(m2_host_raw_read_at(h, 0, buf, -1), -1);
    EXPECT_EQ(m2_host_raw_read_at(h, 0, nullptr, 1), -1);
    EXPECT_EQ(m2_host_raw_read(h, nullptr, 1), -1);
    // The first read left the position at 3, and none of the positioned or refused reads since
    // then has moved it.
    EXPECT_EQ(read_rest(h), "3456789");
    EXPECT_EQ(m2_host_raw_read(h, buf, 4), 0);  // at the end
    // The bytes each read moved are counted.
    tessel::perf::init((data / "perf.json").string());
    EXPECT_EQ(m2_host_raw_read_at(h, 2, buf, 5), 5);
    EXPECT_EQ(tessel::perf::counter_value(tessel::perf::Counter::file_bytes), 5u);
    tessel::perf::init("");
}

TEST_F(FsTest, CardFileWrittenThenReadBackInTheSameOpen) {
    const uint32_t h = m2_host_raw_open_mode("/card/save.dat", 1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(m2_host_raw_size(h), 0u);
    EXPECT_EQ(m2_host_raw_write(h, "hello world", 11), 11);
    EXPECT_EQ(m2_host_raw_size(h), 11u);  // the size follows the writes
    EXPECT_EQ(m2_host_raw_seek(h, 0, 0), 11);
    EXPECT_EQ(read_rest(h), "hello world");

    char buf[8] = {};
    EXPECT_EQ(m2_host_raw_read_at(h, 6, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "world");

    // Overwrite in the middle, then extend after a read.
    m2_host_raw_seek(h, 6, 0);
    // Write, read and write follow each other without a seek from the caller. A C stream needs a
    // flush or a repositioning at such a switch, so the handle must see to it. The position goes
    // 6, 8, 11, 13.
    EXPECT_EQ(m2_host_raw_write(h, "WO", 2), 2);
    EXPECT_EQ(m2_host_raw_read(h, buf, 3), 3);
    EXPECT_EQ(m2_host_raw_write(h, "!!", 2), 2);
    EXPECT_EQ(m2_host_raw_size(h), 13u);
    // Four back from the end at 13 is 9, where "ld!!" begins.
    EXPECT_EQ(m2_host_raw_seek(h, -4, 2), 13);
    EXPECT_EQ(read_rest(h), "ld!!");
    // A count from 2 GB up is refused before anything is written.
    EXPECT_EQ(m2_host_raw_write(h, "??", 0x80000000u), -1);
    EXPECT_EQ(m2_host_raw_size(h), 13u);
    m2_host_raw_close(h);

    const uint32_t r = m2_host_raw_open("/card/SAVE.DAT");
    ASSERT_NE(r, 0u);
    EXPECT_EQ(m2_host_raw_size(r), 13u);
    EXPECT_EQ(read_rest(r), "hello WOrld!!");
    // Mode 0 opens for reading even on the writable volume.
    EXPECT_EQ(m2_host_raw_write(r, "x", 1), -1);  // read-only handle
}

// A write the disc cannot take whole fails with -1 (a card file on a full
// device here).
TEST_F(FsTest, AWriteTheDeviceCannotTakeFails) {
    // This device exists on Linux and fails writes as if the disc were full; elsewhere the test is
    // skipped.
    if (!fsys::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fsys::create_symlink("/dev/full", card / "full.dat");
    const uint32_t h = m2_host_raw_open_mode("/card/full.dat", 1);
    ASSERT_NE(h, 0u);
    // 64 KB is more than a usual stream buffer holds, so the device's error can come up during the
    // write and not just at the close.
    const std::vector<uint8_t> block(1 << 16, 0x5A);
    EXPECT_EQ(m2_host_raw_write(h, block.data(), uint32_t(block.size())), -1);
    m2_host_raw_close(h);
}

TEST_F(FsTest, OpenModes) {
    struct Case {
        uint32_t mode;
        bool existing;
        bool opens;
        bool writable;
        const char* content_after_open;
    };
    // Modes 0 and 3 read and need an existing file. Modes 1 and 4 keep its contents or create it,
    // 2 and 5 empty or create it, and 6 writes but needs it to exist. Mode 7 is refused.
    const Case cases[] = {
        {0, true, true, false, "old"},  {0, false, false, false, nullptr}, {3, true, true, false, "old"},
        {3, false, false, false, nullptr}, {1, true, true, true, "old"},   {1, false, true, true, ""},
        {4, true, true, true, "old"},   {4, false, true, true, ""},       {5, true, true, true, ""},
        {5, false, true, true, ""},     {2, true, true, true, ""},        {6, true, true, true, "old"},
        {6, false, false, false, nullptr}, {7, true, false, false, nullptr},
    };
    for (const Case& c : cases) {
        const fsys::path f = card / "m";
        // Removes what the previous row left, so that existing alone decides whether the file is
        // there.
        fsys::remove(f);
        if (c.existing) put_file(f, "old");
        uint32_t h = 0;
        const std::string err = stderr_of([&] { h = m2_host_raw_open_mode("/card/m", c.mode); });
        EXPECT_EQ(h != 0, c.opens) << "mode " << c.mode << " existing " << c.existing;
        if (!c.opens) {
            // A missing file fails resolution when read, the open in mode 6.
            const char* line = c.mode == 6 ? "[fs] m2_host_raw_open nofile: /card/m" : "[fs] m2_host_raw_open miss: /card/m";
            if (c.mode <= 6) {
                EXPECT_NE(err.find(line), std::string::npos) << "mode " << c.mode;
            }
            continue;
        }
        // Read while the handle is open and before the write, so it shows what the open itself did
        // to the contents.
        EXPECT_EQ(file_text(f), c.content_after_open) << "mode " << c.mode;
        EXPECT_EQ(m2_host_raw_write(h, "z", 1), c.writable ? 1 : -1) << "mode " << c.mode;
        m2_host_raw_close(h);
    }
    EXPECT_EQ(m2_host_raw_open(nullptr), 0u);
}

// A create-mode open of a name that is a folder on the card fails at the
// host open, is logged, and takes no handle slot.
TEST_F(FsTest, CreatingOverAFolderFailsCleanly) {
    fsys::create_directories(card / "dir");
    uint32_t h = 1;
    const std::string err = stderr_of([&] { h = m2_host_raw_open_mode("/card/dir", 1); });
    EXPECT_EQ(h, 0u);
    EXPECT_NE(err.find("[fs] m2_host_raw_open fopen(w+b) fail: "), std::string::npos) << err;
    EXPECT_TRUE(fsys::is_directory(card / "dir"));
    // All 32 opens succeed only if the failed one gave its slot back; otherwise the last would
    // fail.
    for (int i = 0; i < 32; ++i) EXPECT_NE(m2_host_raw_open("/driving/Tracks/x"), 0u) << i;
}

TEST_F(FsTest, ScreenshotNamesAreRedirected) {
    // Mode 2 with this exact form of name goes to the screenshot folder; other relative names
    // would be refused as disc writes.
    uint32_t h = m2_host_raw_open_mode("screenshot.12", 2);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(fsys::is_regular_file(shots / "screenshot.12"));
    // Without a guest context and a bridge no frame can be captured.
    std::vector<uint8_t> buf(0x79800);
    EXPECT_EQ(m2_host_raw_write(h, buf.data(), 0x79800), -1);
    // The caller's bytes are not stored in place of a frame: after the failed capture the file is
    // still empty.
    EXPECT_EQ(fsys::file_size(shots / "screenshot.12"), 0u);
    EXPECT_EQ(m2_host_raw_write(h, buf.data(), 0), 0);  // no bytes: nothing to capture
    for (const char* name : {"screenshot.0", "screenshot.9"}) {  // the digit edges
        const uint32_t edge = m2_host_raw_open_mode(name, 2);
        EXPECT_NE(edge, 0u) << name;
        EXPECT_TRUE(fsys::is_regular_file(shots / name)) << name;
        if (edge) m2_host_raw_close(edge);
    }

    // Each name breaks the form in one way: a letter after the digit, a capital, a folder, no
    // digit, a leading slash, and an underscore for the dot. Case counts here, unlike in lookups
    // on the volumes.
    for (const char* p :
         {"screenshot.1a", "Screenshot.1", "x/screenshot.1", "screenshot.", "/screenshot.1", "screenshot_1"}) {
        uint32_t r = 1;
        const std::string err = stderr_of([&] { r = m2_host_raw_open_mode(p, 2); });
        EXPECT_EQ(r, 0u) << p;
        EXPECT_NE(err.find("read-only disc volume"), std::string::npos) << p;
    }
    // Mode 5 never redirects.
    EXPECT_EQ(m2_host_raw_open_mode("screenshot.3", 5), 0u);
}

TEST_F(FsTest, ScreenshotFolderInsideTheDataRootIsRefused) {
    for (const fsys::path& inside : {data, data / "shots"}) {
        setenv("M2_SCREENSHOT_ROOT", inside.c_str(), 1);
        // The folder is taken from the environment at initialisation, so each value needs a new
        // start.
        start(data);
        uint32_t h = 1;
        const std::string err = stderr_of([&] { h = m2_host_raw_open_mode("screenshot.1", 2); });
        EXPECT_EQ(h, 0u) << inside;
        EXPECT_NE(err.find("[fs] m2_host_raw_open miss: screenshot.1"), std::string::npos);
    }
    // The refusal comes before the folder would be made, so nothing is added to the data root.
    EXPECT_FALSE(fsys::exists(data / "shots"));
}

TEST_F(FsTest, ScreenshotPreviewIsAnRgbPpm) {
    std::vector<uint8_t> px(576 * 216 * 2, 0);
    // Each word has five bits per colour, red highest. The third has its top bit set and still
    // gives pure blue, so that bit is ignored. In 0x4210 each colour is 16 of 31, which widens to
    // 132, or 0x84.
    const uint16_t words[] = {0x7C00, 0x03E0, 0x801F, 0x4210};
    for (int i = 0; i < 4; ++i) {
        // Pixels are stored high byte first, whatever the host's byte order.
        px[2 * i] = static_cast<uint8_t>(words[i] >> 8);
        px[2 * i + 1] = static_cast<uint8_t>(words[i]);
    }
    const fsys::path ppm = root / "s.ppm";
    put_file(ppm, "stale");
    ASSERT_TRUE(tessel::write_screenshot_preview(ppm, px.data(), 216));
    const std::string out = file_text(ppm);
    const std::string header = "P6\n576 216\n255\n";
    ASSERT_EQ(out.size(), header.size() + 576u * 216u * 3u);
    EXPECT_EQ(out.substr(0, header.size()), header);
    const std::string first = out.substr(header.size(), 12);
    // The length is given because the text contains zero bytes, at which a plain literal would
    // end.
    EXPECT_EQ(first, std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\x84\x84\x84", 12));
}

// A raw open's asset-load trace record carries the guest frame: the copy of
// the frame mailbox's counter that the last tick (here a reload after the
// word was written) left.
TEST_F(FsTest, AssetLoadTraceCarriesTheGuestFrame) {
    PPCContext* c = m2_recomp_context();
    ASSERT_TRUE(c && c->mem);
    // Guest memory outlives the test, so the old word is kept and put back, with another reload,
    // after the open.
    const uint32_t frame_before = rd32(c, 0x3f0000u);
    wr32(c, 0x3f0000u, 42);
    m2_guest_frame_number_reload(c);
    tessel::testbed::TempDir dir;
    const std::string path = (dir.path() / "t.ndjson").string();
    tessel::trace::TraceConfig cfg;
    cfg.output_path = path;
    cfg.build_id = "b";
    cfg.run_id = "r";
    ASSERT_TRUE(tessel::trace::trace_init(cfg));
    const uint32_t h = m2_host_raw_open("driving/Tracks/x");
    ASSERT_NE(h, 0u);
    m2_host_raw_close(h);
    // The trace is closed before its file is read, so that the record is complete on disk.
    tessel::trace::trace_shutdown();
    wr32(c, 0x3f0000u, frame_before);
    m2_guest_frame_number_reload(c);
    const std::string text = tessel::testbed::slurp(path);
    const size_t at = text.find("\"event_kind\":\"asset_load\"");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the line around the match. With newlines at 100 and 250 it starts at 101 and has
    // 149 characters. On the first line rfind gives npos, which wraps to start 0 and the right
    // length.
    const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
    EXPECT_NE(line.find("\"guest_frame\":42"), std::string::npos) << line;
    // The path is recorded as the caller wrote it, and the size is the 7 bytes of "track-x".
    EXPECT_NE(line.find("\"path\":\"driving/Tracks/x\",\"resource_id\":0,\"size\":7"), std::string::npos) << line;
    EXPECT_NE(line.find("\"guest_pc\":0,"), std::string::npos) << line;  // no guest call site
}
