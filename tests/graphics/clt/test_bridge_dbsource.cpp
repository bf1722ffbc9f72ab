// Destination tracking, render-target read-back and the destination-blender
// source image.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/perf.h"
#include "graphics/clt/te_registers.h"
#include "graphics/soft/soft_capture_backend.h"
#include "test_bridge_util.h"
#include "test_clt_util.h"
#include "test_diag_child.h"

namespace tessel::test {
namespace {

using namespace te;

CltVertex vert(float x, float y) {
    CltVertex v;
    v.x = x;
    v.y = y;
    return v;
}

TEST(DestTracking, DrawnAreasUnionAndFullTables) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    // Destination 0 is no destination: it is never recorded, nor given an
    // area when drawn into. Neither is a draw of no vertices.
    const CltVertex a[] = {vert(10, 10), vert(20, 20)};
    const CltVertex b[] = {vert(50, 5), vert(60, 15)};
    set_registers(in, {{DBDESTBASEADDR, 0}});
    in.note_destination_write(0);
    in.note_destination_draw(a, 2);
    EXPECT_TRUE(in.written_destinations().empty());
    EXPECT_TRUE(in.drawn_areas().empty());
    set_registers(in, {{DBDESTBASEADDR, 0x100000}});
    in.note_destination_draw(a, 0);
    EXPECT_TRUE(in.drawn_areas().empty());
    in.note_destination_draw(a, 2);
    in.note_destination_draw(b, 2);
    ASSERT_EQ(in.drawn_areas().size(), 1u);
    const auto& d = in.drawn_areas()[0];
    EXPECT_EQ(d.min_x, 10);
    EXPECT_EQ(d.min_y, 5);
    EXPECT_EQ(d.max_x, 60);
    EXPECT_EQ(d.max_y, 20);
    // Noted as triangles, even one vertex widens the area.
    const CltVertex c = vert(70, 30);
    in.note_destination_triangles(&c, 1);
    EXPECT_EQ(d.max_x, 70);
    EXPECT_EQ(d.max_y, 30);

    // 32 destinations fill both tables; a new one is neither recorded nor
    // given an area, and each draw into it advances the epoch.
    for (uint32_t i = 1; i < 32; ++i) {
        set_registers(in, {{DBDESTBASEADDR, 0x100000 + i * 0x1000}});
        in.note_destination_draw(a, 2);
    }
    EXPECT_EQ(in.written_destinations().size(), 32u);
    EXPECT_EQ(in.drawn_areas().size(), 32u);
    set_registers(in, {{DBDESTBASEADDR, 0x900000}});
    EXPECT_EQ(in.written_destinations().size(), 32u);
    const uint64_t epoch = in.dest_epoch();
    in.note_destination_draw(a, 2);
    in.note_destination_draw(b, 2);
    EXPECT_EQ(in.dest_epoch(), epoch + 2);
    EXPECT_EQ(in.drawn_areas().size(), 32u);
}

// With no room left for another area, a triangle list at a new destination
// is noted triangle by triangle, each reading its own three vertices only:
// the run ends at a page the process may not read, so a read past its last
// vertex kills the child.
TEST(DestTracking, TrianglesWithoutRoomReadNoVertexPastTheRun) {
    auto child = [] {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        const CltVertex a[] = {vert(10, 10), vert(20, 20)};
        for (uint32_t i = 0; i < 32; ++i) {
            set_registers(in, {{DBDESTBASEADDR, 0x100000 + i * 0x1000}});
            in.note_destination_draw(a, 2);
        }
        set_registers(in, {{DBDESTBASEADDR, 0x900000}});
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED || mprotect(static_cast<char*>(mem) + page, page, PROT_NONE) != 0) std::_Exit(3);
        auto* v = reinterpret_cast<CltVertex*>(static_cast<char*>(mem) + page) - 6;
        for (int i = 0; i < 6; ++i) v[i] = vert(static_cast<float>(i), static_cast<float>(2 * i));
        const uint64_t epoch = in.dest_epoch();
        in.note_destination_triangles(v, 6);  // two triangles
        const bool ok = in.dest_epoch() == epoch + 2 && in.drawn_areas().size() == 32u;
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Every list counts as a write to the destination it starts with: the
// target's copies made before it are stale.
TEST(DestTracking, EachListWritesItsStartingDestination) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    set_registers(in, {{DBDESTBASEADDR, 0x100000}});
    for (int i = 0; i < 2; ++i) {
        ListBuilder b;
        b.reg1(TXTCONST0, 0);  // draws nothing
        run(in, b);
        ASSERT_EQ(in.written_destinations().size(), 1u);
        EXPECT_EQ(in.written_destinations()[0].address, 0x100000u);
        EXPECT_EQ(in.written_destinations()[0].epoch, in.dest_epoch()) << i;
    }
}

TEST(DestTracking, ReadBackGeometryStatsAndCache) {
    PixelBackend be;
    be.width = 1280;
    be.height = 960;
    GuestCltInterpreter in(&be);
    // Whole frame: guest (0, 0) comes from host (64, 48) at twice the surface.
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, kFb16Bytes, false, 576, 432));
    const auto& px = in.db_staging();
    const uint32_t host = be.pixel(64, 48);
    const uint16_t want = static_cast<uint16_t>((((host & 0xFF) >> 3) << 10) | ((((host >> 8) & 0xFF) >> 3) << 5) |
                                                (((host >> 16) & 0xFF) >> 3));
    EXPECT_EQ(static_cast<uint16_t>((px[0] << 8) | px[1]), want);

    // All pixels at the clear value 0x0443 count as clear.
    be.pixel = [](int, int) { return (8u << 0) | (16u << 8) | (24u << 16) | 0xFF000000u; };  // 1, 2, 3
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, 576 * 2 * 4, false, 576, 432));
    EXPECT_EQ(static_cast<uint16_t>((in.db_staging()[0] << 8) | in.db_staging()[1]), 0x0443);
    EXPECT_EQ(in.readback_nonclear_percent(), 0u);

    // Partial reads with SSB are served from one whole-target read per epoch;
    // a write to the target forces a new one.
    be.clear();
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 576 * 2 * 10, 576 * 2 * 4, true, 576, 432));
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 576 * 2 * 20, 576 * 2 * 4, true, 576, 432));
    EXPECT_EQ(be.count("grab_clt_target_window_metadata"), 1u);
    EXPECT_EQ(in.db_staging().size(), 576u * 2 * 4);
    in.note_destination_write(0x100000);
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 576 * 2 * 20, 576 * 2 * 4, true, 576, 432));
    EXPECT_EQ(be.count("grab_clt_target_window_metadata"), 2u);

    be.can_grab = false;
    EXPECT_FALSE(in.snapshot_db_source_from_target(0x200000, 0, kFb16Bytes, false, 576, 432));

    // A target without width or height, or no renderer, reads nothing.
    be.can_grab = true;
    be.clear();
    EXPECT_FALSE(in.snapshot_db_source_from_target(0x100000, 0, 4, false, 0, 432));
    EXPECT_FALSE(in.snapshot_db_source_from_target(0x100000, 0, 4, false, 576, 0));
    EXPECT_EQ(be.count("grab_clt_target_window_rgba") + be.count("grab_clt_target_rgba"), 0u);
    // One pixel across or down is a target: it is read back.
    const struct {
        int width, height;
    } thin[] = {{1, 432}, {576, 1}, {1, 1}};
    for (const auto& t : thin) {
        be.pixel = [](int x, int y) { return static_cast<uint32_t>((x * 3 & 0xFF) | ((y * 5 & 0xFF) << 8)); };
        ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, 4, false, t.width, t.height)) << t.width;
        const uint32_t host = be.pixel(64, 48);
        const uint32_t next = t.width == 1 ? be.pixel(64, 50) : be.pixel(66, 48);
        ASSERT_EQ(in.db_staging().size(), 4u);
        EXPECT_EQ(static_cast<uint32_t>((in.db_staging()[0] << 8) | in.db_staging()[1]),
                  ((host & 0xFF) >> 3) << 10 | (((host >> 8) & 0xFF) >> 3) << 5)
            << t.width << "x" << t.height;
        // A single pixel has nothing past it.
        const uint32_t want_next =
            t.width * t.height == 1 ? 0 : ((next & 0xFF) >> 3) << 10 | (((next >> 8) & 0xFF) >> 3) << 5;
        EXPECT_EQ(static_cast<uint32_t>((in.db_staging()[2] << 8) | in.db_staging()[3]), want_next)
            << t.width << "x" << t.height;
    }
    GuestCltInterpreter headless(nullptr);
    EXPECT_FALSE(headless.snapshot_db_source_from_target(0x100000, 0, 4, false, 576, 432));
}

// The kept whole-target read-back serves partial reads until something is
// drawn into that target: a draw into another destination, or one of no
// vertices, keeps it, and after a draw into the target its rows are read
// afresh. (Setting the destination register starts a new epoch itself, so
// it is set once, first.)
TEST(DestTracking, ADrawIntoTheReadBackTargetForcesANewRead) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    auto read_rows = [&in](uint32_t target) {
        return in.snapshot_db_source_from_target(target, 576 * 2 * 20, 576 * 2 * 4, true, 576, 432);
    };
    auto first_pixel = [&in] { return static_cast<uint16_t>((in.db_staging()[0] << 8) | in.db_staging()[1]); };
    auto grabs = [&be] { return be.count("grab_clt_target_window_metadata"); };
    const CltVertex a[] = {vert(10, 10), vert(20, 20)};
    set_registers(in, {{DBDESTBASEADDR, 0x200000}});
    be.pixel = [](int, int) { return 0xFF0000F8u; };  // red
    ASSERT_TRUE(read_rows(0x100000));
    EXPECT_EQ(first_pixel(), 0x7C00);
    be.pixel = [](int, int) { return 0xFFF80000u; };  // blue
    in.note_destination_draw(a, 2);
    in.note_destination_draw(a, 0);
    ASSERT_TRUE(read_rows(0x100000));
    EXPECT_EQ(first_pixel(), 0x7C00);
    EXPECT_EQ(grabs(), 1u);
    // The destination's own read-back is kept until a draw into it.
    ASSERT_TRUE(read_rows(0x200000));
    EXPECT_EQ(first_pixel(), 0x001F);
    EXPECT_EQ(grabs(), 2u);
    be.pixel = [](int, int) { return 0xFF00F800u; };  // green
    in.note_destination_draw(a, 0);
    ASSERT_TRUE(read_rows(0x200000));
    EXPECT_EQ(first_pixel(), 0x001F);
    EXPECT_EQ(grabs(), 2u);
    in.note_destination_draw(a, 2);
    ASSERT_TRUE(read_rows(0x200000));
    EXPECT_EQ(first_pixel(), 0x03E0);
    EXPECT_EQ(grabs(), 3u);
}

// The 16-bit form of a host pixel as the read-back makes it.
uint16_t to555(uint32_t host) {
    return static_cast<uint16_t>((((host & 0xFF) >> 3) << 10) | ((((host >> 8) & 0xFF) >> 3) << 5) |
                                 (((host >> 16) & 0xFF) >> 3));
}
uint16_t staged_pixel(const GuestCltInterpreter& in, size_t i) {
    return static_cast<uint16_t>((in.db_staging()[2 * i] << 8) | in.db_staging()[2 * i + 1]);
}

// At the guest scale a one-pixel target is a one-pixel window: the renderer
// is asked for that pixel alone, never for its whole image.
TEST(DestTracking, OnePixelTargetReadsAOnePixelWindow) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    for (bool ssb : {false, true}) {
        be.clear();
        ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000 + ssb, 0, 2, ssb, 1, 1)) << ssb;
        const auto grabs = be.named("grab_clt_target_window_rgba");
        ASSERT_EQ(grabs.size(), 1u) << ssb;
        EXPECT_EQ(grabs[0]->ints[1], 32);
        EXPECT_EQ(grabs[0]->ints[2], 24);
        EXPECT_EQ(grabs[0]->ints[3], 1);
        EXPECT_EQ(grabs[0]->ints[4], 1);
        EXPECT_EQ(be.count("grab_clt_target_rgba"), 0u) << ssb;
        EXPECT_EQ(staged_pixel(in, 0), to555(be.pixel(32, 24))) << ssb;
    }
    // A viewport onto a target one pixel wide or high stretches that pixel
    // over the whole backend side.
    for (const auto& [tw, th, ww, wh] : {std::array{1, 480, 640, 1}, std::array{640, 1, 1, 480}}) {
        SCOPED_TRACE(std::to_string(tw) + "x" + std::to_string(th));
        PixelBackend one;
        GuestCltInterpreter view(&one);
        view.set_viewport(0, 0, 1, 1, true, tw, th);
        ASSERT_TRUE(view.snapshot_db_source_from_target(0x100000, 0, 2, false, 1, 1));
        const auto grabs = one.named("grab_clt_target_window_rgba");
        ASSERT_EQ(grabs.size(), 1u);
        EXPECT_EQ(grabs[0]->ints[3], ww);
        EXPECT_EQ(grabs[0]->ints[4], wh);
    }
    // A backend of one pixel still serves a read (of its whole image).
    PixelBackend tiny;
    tiny.width = tiny.height = 1;
    GuestCltInterpreter small(&tiny);
    EXPECT_TRUE(small.snapshot_db_source_from_target(0x100000, 0, 2, false, 1, 1));
}

// A read of whole rows grabs only those rows' window (backend at the guest
// scale: surface origin (32, 24)); with the SSB it is served from one read of
// the whole target, up to the target's last row, while a read of the whole
// target with the SSB reads it directly. The SSB bit is set only when asked.
TEST(DestTracking, RowRangeReadBacksGrabTheirRows) {
    constexpr uint64_t kRow = 576 * 2;
    struct Case {
        const char* name;
        int64_t offset;
        uint64_t bytes;
        bool ssb;
        int64_t window_y, window_h;  // of the first window read
        size_t window_reads;
    };
    const Case cases[] = {
        {"rows 0-3", 0, 4 * kRow, false, 24, 4, 1},
        {"rows 10-13", 10 * kRow, 4 * kRow, false, 34, 4, 1},
        {"rows 428-431", 428 * kRow, 4 * kRow, false, 452, 4, 1},
        {"off the row grid", 10 * kRow + 2, 4 * kRow, false, 24, 432, 1},
        {"SSB rows 0-3", 0, 4 * kRow, true, 24, 432, 1},
        {"SSB rows 428-431", 428 * kRow, 4 * kRow, true, 24, 432, 1},
        {"SSB whole target", 0, 432 * kRow, true, 24, 432, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBackend be;
        be.ssb = [](int, int) { return true; };
        GuestCltInterpreter in(&be);
        ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, c.offset, c.bytes, c.ssb, 576, 432));
        const auto grabs = be.named("grab_clt_target_window_rgba");
        ASSERT_EQ(grabs.size(), c.window_reads);
        EXPECT_EQ(grabs[0]->ints[1], 32);
        EXPECT_EQ(grabs[0]->ints[2], c.window_y);
        EXPECT_EQ(grabs[0]->ints[3], 576);
        EXPECT_EQ(grabs[0]->ints[4], c.window_h);
        ASSERT_EQ(in.db_staging().size(), c.bytes);
        // The first and the last pixel read.
        const uint64_t first = static_cast<uint64_t>(c.offset) / 2, last = first + c.bytes / 2 - 1;
        const uint16_t top = c.ssb ? 0x8000 : 0;
        EXPECT_EQ(staged_pixel(in, 0), to555(be.pixel(static_cast<int>(first % 576) + 32,
                                                      static_cast<int>(first / 576) + 24)) | top);
        EXPECT_EQ(staged_pixel(in, c.bytes / 2 - 1),
                  to555(be.pixel(static_cast<int>(last % 576) + 32, static_cast<int>(last / 576) + 24)) | top);
        // Another row range of the same target with the SSB takes no new read.
        if (c.ssb && c.bytes < 432 * kRow) {
            ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 100 * kRow, kRow, true, 576, 432));
            EXPECT_EQ(be.count("grab_clt_target_window_rgba"), 1u);
            EXPECT_EQ(staged_pixel(in, 0), to555(be.pixel(32, 124)) | 0x8000);
        }
    }
}

// A read's statistics count its own pixels only: the share of them not at
// the clear colour, and their mean green.
TEST(DestTracking, ReadBackStatsCountOnlyTheReadPixels) {
    PixelBackend be;
    const uint32_t clear = 8u | (16u << 8) | (24u << 16) | 0xFF000000u, green = 0xFF00FF00u;
    be.pixel = [=](int x, int y) { return y == 25 && x >= 33 ? green : clear; };  // guest row 1 from column 1
    GuestCltInterpreter in(&be);
    struct Case {
        int64_t offset;
        uint64_t bytes;
        uint32_t percent;
        uint64_t mean_green;
    };
    const Case cases[] = {
        {2 * 575, 4, 0, 0},      // row 0's last pixel and row 1's first
        {2 * 576, 4, 50, 15},    // row 1's first two: the second green
        {2 * 577, 4, 100, 31},   // two green
        {2 * 576, 2, 0, 0},      // row 1's first alone
        {2 * 576, 8, 75, 23},    // four pixels, three green
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.bytes));
        ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, c.offset, c.bytes, false, 576, 432));
        EXPECT_EQ(in.readback_nonclear_percent(), c.percent);
        EXPECT_EQ(in.readback_mean_green(), c.mean_green);
        ASSERT_EQ(in.db_staging().size(), c.bytes);
    }
}

// Targets that also present pixel(x, y).
class PresentingBackend : public PixelBackend {
public:
    bool grab_presented_rgba(uint32_t* out, int w, int h) override {
        RecordingBackend::grab_presented_rgba(out, w, h);
        if (!can_grab) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[y * w + x] = pixel(x, y);
        return true;
    }
};

// Keeps the presented frame twice (the second time the backend refuses it)
// and prints the kept copy's sequence, size and corner pixels.
TEST(DestTrackingChild, DISABLED_RetainedFrame) {
    setenv("M2_PERF", "1", 1);
    perf::init("");
    PresentingBackend be;
    GuestCltInterpreter in(&be);
    for (bool grab : {true, false}) {
        be.can_grab = grab;
        in.retain_presented_frame();
        const auto& f = in.retained_frame();
        auto word = [&](int x, int y) {
            const size_t at = (static_cast<size_t>(y) * kFbWidth + x) * 2;
            return f.size() < at + 2 ? -1 : (f[at] << 8) | f[at + 1];
        };
        std::fprintf(stderr, "[retained] seq=%u bytes=%zu %d %d %d %d\n", in.retained_sequence(), f.size(),
                     word(0, 0), word(kFbWidth - 1, 0), word(0, kFbHeight - 1), word(kFbWidth - 1, kFbHeight - 1));
    }
    // A frame placed at (100, 100) reaches past the backend's right and
    // bottom edges: the pixels beyond them stay 0.
    be.can_grab = true;
    in.set_viewport(100, 100, kFbWidth, kFbHeight, true, 640, 480);
    in.retain_presented_frame();
    const auto& f = in.retained_frame();
    auto word = [&](int x, int y) {
        const size_t at = (static_cast<size_t>(y) * kFbWidth + x) * 2;
        return f.size() < at + 2 ? -1 : (f[at] << 8) | f[at + 1];
    };
    std::fprintf(stderr, "[retained-off-edge] %d %d %d %d\n", word(539, 379), word(540, 0), word(0, 380),
                 word(kFbWidth - 1, kFbHeight - 1));
    // A backend image one row high is kept too: every guest row reads it.
    be.height = 1;
    in.set_viewport(32, 0, kFbWidth, kFbHeight, true, 640, 480);
    in.retain_presented_frame();
    std::fprintf(stderr, "[retained-one-row] bytes=%zu %d %d\n", f.size(), word(0, 0), word(0, kFbHeight - 1));
    // So is one a column wide: every guest column reads it.
    be.height = 480;
    be.width = 1;
    in.set_viewport(0, 24, kFbWidth, kFbHeight, true, 640, 480);
    in.retain_presented_frame();
    std::fprintf(stderr, "[retained-one-column] bytes=%zu %d %d\n", f.size(), word(0, 0), word(kFbWidth - 1, 0));
    // A backend image of no width, or no height, keeps nothing.
    for (const auto& [w, h] : {std::pair{0, 480}, std::pair{640, 0}}) {
        be.width = w;
        be.height = h;
        in.retain_presented_frame();
        std::fprintf(stderr, "[retained-empty] %dx%d bytes=%zu\n", w, h, f.size());
    }
    std::fprintf(stderr, "[retained-growths] %llu\n",
                 static_cast<unsigned long long>(perf::counter_value(perf::Counter::retained_frame_buffer_growths)));
    unsetenv("M2_PERF");
    perf::init("");
}

// With the frame-buffer read-back on, the presented frame is kept as guest
// 16-bit pixels from the frame buffer's origin on the backend image, to its
// last row and column; a refused read keeps nothing. Off, nothing is kept.
TEST(DestTracking, PresentedFrameIsKeptOnlyWithTheReadBack) {
    // The child takes even large buffers from the heap, so a write past the
    // kept frame's last row breaks the heap and the child aborts.
    auto run = run_child_test("DestTrackingChild.DISABLED_RetainedFrame",
                              {{"M2_DBSRC_FB_READBACK", "1"}, {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=16777216"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const PixelBackend be;
    char want[160];
    std::snprintf(want, sizeof want, "[retained] seq=1 bytes=%u %d %d %d %d\n", kFb16Bytes, to555(be.pixel(32, 24)),
                  to555(be.pixel(32 + kFbWidth - 1, 24)), to555(be.pixel(32, 24 + kFbHeight - 1)),
                  to555(be.pixel(32 + kFbWidth - 1, 24 + kFbHeight - 1)));
    EXPECT_NE(run.err.find(std::string(want) + "[retained] seq=1 bytes=0 -1 -1 -1 -1\n"), std::string::npos)
        << run.err;
    std::snprintf(want, sizeof want, "[retained-off-edge] %d 0 0 0\n", to555(be.pixel(639, 479)));
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    std::snprintf(want, sizeof want, "[retained-one-row] bytes=%u %d %d\n", kFb16Bytes, to555(be.pixel(32, 0)),
                  to555(be.pixel(32, 0)));
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    std::snprintf(want, sizeof want, "[retained-one-column] bytes=%u %d %d\n", kFb16Bytes, to555(be.pixel(0, 24)),
                  to555(be.pixel(0, 24)));
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[retained-empty] 0x480 bytes=0\n[retained-empty] 640x0 bytes=0\n"), std::string::npos)
        << run.err;
    // Only the first frame kept grows the buffer; later ones reuse it.
    EXPECT_NE(run.err.find("[retained-growths] 1\n"), std::string::npos) << run.err;
    auto off = run_child_test("DestTrackingChild.DISABLED_RetainedFrame", {});
    EXPECT_NE(off.err.find("[retained] seq=0 bytes=0 -1 -1 -1 -1\n[retained] seq=0 bytes=0"), std::string::npos)
        << off.err;
}

// A target wider than the surface right of its origin: the window stops at
// the backend's edge and the columns past it read as 0.
TEST(DestTracking, PixelsPastTheBackendEdgeReadAsZero) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, 640 * 2 * 2, false, 640, 480));
    const auto grabs = be.named("grab_clt_target_window_rgba");
    ASSERT_EQ(grabs.size(), 1u);
    EXPECT_EQ(grabs[0]->ints[3], 608);
    EXPECT_EQ(staged_pixel(in, 0), to555(be.pixel(32, 24)));
    EXPECT_EQ(staged_pixel(in, 607), to555(be.pixel(639, 24)));
    EXPECT_EQ(staged_pixel(in, 608), 0);
    EXPECT_EQ(staged_pixel(in, 639), 0);
    EXPECT_EQ(staged_pixel(in, 640 + 607), to555(be.pixel(639, 25)));
    EXPECT_EQ(staged_pixel(in, 640 + 608), 0);

    // Likewise a target taller than the surface below its origin: its rows
    // past the backend's last row read as 0.
    be.clear();
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, 8 * 2 * 480, false, 8, 480));
    const auto tall = be.named("grab_clt_target_window_rgba");
    ASSERT_EQ(tall.size(), 1u);
    EXPECT_EQ(tall[0]->ints[4], 456);
    EXPECT_EQ(staged_pixel(in, 455 * 8 + 7), to555(be.pixel(39, 479)));
    for (size_t i = 456 * 8; i < 480 * 8; ++i) ASSERT_EQ(staged_pixel(in, i), 0) << "pixel " << i;
}

// Render targets that cannot be read by window: reads take the whole image.
class WholeImageBackend : public PixelBackend {
public:
    bool grab_clt_target_window_rgba(unsigned target, uint32_t* out, int x0, int y0, int w, int h) override {
        RecordingBackend::grab_clt_target_window_rgba(target, out, x0, y0, w, h);
        return false;
    }
};

// A renderer that reads only whole images gives each read the pixels a
// window read gives: rows past the backend's edges read as 0, and with the
// SSB the pixels outside the target's window are left 0.
TEST(DestTracking, WholeImageReadsMatchWindowReads) {
    struct Case {
        const char* name;
        int64_t offset;
        uint64_t bytes;
        bool ssb;
        int width, height;
    };
    const Case cases[] = {
        {"rows 10-13", 10 * 1152, 4 * 1152, false, 576, 432},
        {"off the row grid", 2, 1152, false, 576, 432},
        {"wider than the surface", 0, 2 * 1280, false, 640, 480},
        {"taller than the surface", 455 * 16, 2 * 16 * 2, false, 8, 480},
        {"SSB rows of a wide target", 0, 2 * 1280, true, 640, 480},
        {"a pixel past the target's end", 0, 2 * 8 * 2 + 2, false, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBackend window;
        window.ssb = [](int x, int y) { return (x + y) % 3 == 0; };
        WholeImageBackend whole;
        whole.ssb = window.ssb;
        GuestCltInterpreter by_window(&window), by_whole(&whole);
        ASSERT_TRUE(by_window.snapshot_db_source_from_target(0x100000, c.offset, c.bytes, c.ssb, c.width, c.height));
        ASSERT_TRUE(by_whole.snapshot_db_source_from_target(0x100000, c.offset, c.bytes, c.ssb, c.width, c.height));
        EXPECT_EQ(whole.count("grab_clt_target_rgba"), 1u);
        EXPECT_EQ(window.count("grab_clt_target_rgba"), 0u);
        EXPECT_EQ(by_whole.db_staging(), by_window.db_staging());
        EXPECT_EQ(by_whole.readback_nonclear_percent(), by_window.readback_nonclear_percent());
    }
    // The reference reads do reach past the edges: 0 there, pixels before.
    PixelBackend be;
    GuestCltInterpreter in(&be);
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, 2 * 1280, true, 640, 480));
    EXPECT_EQ(staged_pixel(in, 607) & 0x7FFF, to555(be.pixel(639, 24)));
    EXPECT_EQ(staged_pixel(in, 608), 0);
}

// With the view at the backend's origin, rows read from the top start at
// host row 0, read by window or from the whole image.
TEST(DestTracking, RowsFromTheTopOfAViewAtTheOrigin) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    in.set_viewport(0, 0, 640, 480, true, 640, 480);
    be.clear();
    ASSERT_TRUE(in.snapshot_db_source_from_target(0x100000, 0, 640 * 2 * 2, false, 640, 480));
    const auto grabs = be.named("grab_clt_target_window_rgba");
    ASSERT_EQ(grabs.size(), 1u);
    EXPECT_EQ(grabs[0]->ints[2], 0);
    EXPECT_EQ(grabs[0]->ints[4], 2);
    ASSERT_NE(to555(be.pixel(100, 0)), 0);
    EXPECT_EQ(staged_pixel(in, 100), to555(be.pixel(100, 0)));
    EXPECT_EQ(staged_pixel(in, 640 + 100), to555(be.pixel(100, 1)));
    // A renderer that reads only whole images serves host row 0 the same.
    WholeImageBackend whole;
    GuestCltInterpreter by_whole(&whole);
    by_whole.set_viewport(0, 0, 640, 480, true, 640, 480);
    ASSERT_TRUE(by_whole.snapshot_db_source_from_target(0x100000, 0, 640 * 2 * 2, false, 640, 480));
    EXPECT_EQ(whole.count("grab_clt_target_rgba"), 1u);
    EXPECT_EQ(by_whole.db_staging(), in.db_staging());
}

// A 16-bit source of `stride` pixels x 432 rows at `base` in a snapshot.
struct SourceFixture : ::testing::Test {
    PixelBackend be;
    GuestCltInterpreter in{&be};
    CltMemorySnapshot snap;
    static constexpr uint32_t kBase = 0x200000, kStride = 4;
    void SetUp() override {
        CltMemoryRange r;
        r.guest_address = kBase;
        r.bytes.assign(kStride * 2 * 432, 0);
        r.bytes[0] = 0xFF;
        r.bytes[1] = 0xFF;  // 0xFFFF
        r.bytes[2] = 0x7F;
        r.bytes[3] = 0xFF;  // 0x7FFF
        r.content_hash = snapshot_content_hash(r.bytes.data(), r.bytes.size());
        snap.ranges.push_back(r);
    }
    void source(uint32_t cntl, uint32_t base = kBase) {
        set_registers(in, {{DBSRCCNTL, cntl}, {DBSRCBASEADDR, base}, {DBSRCXSTRIDE, kStride}});
    }
};

TEST_F(SourceFixture, MemorySourceConvertsAndIsReused) {
    source(2);  // expand
    const std::vector<CltVertex> v = {vert(0, 0), vert(3, 3)};
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    ASSERT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(be.uploads[0][0], 0xFFFFFFFFu);
    EXPECT_EQ(in.db_source_texture().key_hash, snap.ranges[0].content_hash);
    EXPECT_EQ(in.db_source_texture().width, 4);
    EXPECT_EQ(in.db_source_texture().height, 432);
    // An identical second draw reuses the upload.
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    EXPECT_EQ(be.uploads.size(), 1u);
    // Without the memory, the matching record stays in use; another base fails.
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    source(2, kBase + 8);
    EXPECT_FALSE(in.load_db_source_texture(nullptr, v));
    // Expand off widens with zeros; a new key uploads again.
    source(0);
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[1][0], 0xFFF8F8F8u);
}

// The staging buffer grows, and counts a growth, only for an image larger
// than any before it: a rebuild of the same size reuses it.
TEST_F(SourceFixture, TheStagingBufferGrowsOnlyForALargerImage) {
    const std::vector<CltVertex> v = {vert(0, 0), vert(3, 3)};
    setenv("M2_PERF", "1", 1);
    perf::init("");
    source(2);
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    const uint64_t first = perf::counter_value(perf::Counter::db_source_buffer_growths);
    source(0);  // another key, the same size
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    const uint64_t same = perf::counter_value(perf::Counter::db_source_buffer_growths);
    unsetenv("M2_PERF");
    perf::init("");
    EXPECT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(same, 1u);
}

// A source with no row stride, or at address 0, is no source.
TEST_F(SourceFixture, NoStrideOrNoBaseLoadsNothing) {
    const std::vector<CltVertex> v = {vert(0, 0), vert(3, 3)};
    // The copy holds the rows at address 0 too, yet no base is no source.
    snap.ranges.push_back(snap.ranges[0]);
    snap.ranges.back().guest_address = 0;
    set_registers(in, {{DBSRCCNTL, 2}, {DBSRCBASEADDR, kBase}, {DBSRCXSTRIDE, 0}});
    EXPECT_FALSE(in.load_db_source_texture(&snap, v));
    set_registers(in, {{DBSRCBASEADDR, 0}, {DBSRCXSTRIDE, kStride}});
    EXPECT_FALSE(in.load_db_source_texture(&snap, v));
    EXPECT_TRUE(be.uploads.empty());
}

TEST_F(SourceFixture, SsbPlaneOf16And32BitPixels) {
    source(0);
    set_registers(in, {{DBSSBDSBCNTL, 2}});  // the draw needs the SSB plane
    ASSERT_TRUE(in.load_db_source_texture(&snap, {vert(0, 0)}));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[1][0], 0xFF00FFFFu);  // (255, 255, 0, 255)
    EXPECT_EQ(be.uploads[1][1], 0xFF00FF00u);  // (0, 255, 0, 255)

    // 32-bit pixels FF102030 and 01102030.
    CltMemorySnapshot s32;
    CltMemoryRange r;
    r.guest_address = kBase;
    r.bytes.assign(kStride * 4 * 432, 0);
    const uint8_t p[8] = {0xFF, 0x10, 0x20, 0x30, 0x01, 0x10, 0x20, 0x30};
    std::copy(p, p + 8, r.bytes.begin());
    r.content_hash = snapshot_content_hash(r.bytes.data(), r.bytes.size());
    s32.ranges.push_back(r);
    source(1);
    ASSERT_TRUE(in.load_db_source_texture(&s32, {vert(0, 0)}));
    ASSERT_EQ(be.uploads.size(), 4u);
    EXPECT_EQ(be.uploads[2][0], 0xFF302010u);
    EXPECT_EQ(be.uploads[3][0], 0xFF00FFFFu);
    EXPECT_EQ(be.uploads[2][1] >> 24, 2u);
    EXPECT_EQ(be.uploads[3][1], 0xFF000200u);  // (0, 2, 0, 255)
    // Each image goes up with the hash of all its pixels, which the backend
    // keys its textures by.
    const auto calls = be.named("cel_upload_rgba_ex_hashed");
    ASSERT_EQ(calls.size(), be.uploads.size());
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(static_cast<uint64_t>(calls[i]->ints.at(4)),
                  snapshot_content_hash(be.uploads[i].data(), be.uploads[i].size() * 4))
            << i;
}

// A staged source whose upload the backend refuses: `allow` uploads go
// through (negative: all), later ones get no cel.
class RefusingUploadBackend : public BackendImpl<RefusingUploadBackend, PixelBackend> {
public:
    int allow = -1;
    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool f, bool r, uint64_t hash) override {
        if (allow == 0) return 0;
        if (allow > 0) --allow;
        return PixelBackend::cel_upload_rgba_ex_hashed(w, h, rgba, f, r, hash);
    }
};

// A source whose colour or SSB upload fails loads nothing: the source before
// it stays in use with its cel and key, and a half-made pair is freed; once
// the uploads go through again the new source replaces it.
TEST_F(SourceFixture, AFailedUploadKeepsThePreviousSource) {
    const std::vector<CltVertex> v = {vert(0, 0), vert(3, 3)};
    for (const bool ssb : {false, true}) {
        SCOPED_TRACE(ssb ? "with the SSB plane" : "colour only");
        RefusingUploadBackend refusing;
        GuestCltInterpreter g(&refusing);
        set_registers(g, {{DBSRCCNTL, 2}, {DBSRCBASEADDR, kBase}, {DBSRCXSTRIDE, kStride}});
        if (ssb) set_registers(g, {{DBSSBDSBCNTL, 2}});
        ASSERT_TRUE(g.load_db_source_texture(&snap, v));
        const auto old = g.db_source_texture();
        ASSERT_NE(old.cel, 0u);
        EXPECT_EQ(old.ssb_cel != 0, ssb);
        EXPECT_TRUE(old.key_expand);
        // Another key: the colour upload (or, with the SSB plane, the SSB
        // upload after it) fails.
        set_registers(g, {{DBSRCCNTL, 0}});
        refusing.allow = ssb ? 1 : 0;
        EXPECT_FALSE(g.load_db_source_texture(&snap, v));
        EXPECT_EQ(g.db_source_texture().cel, old.cel);
        EXPECT_EQ(g.db_source_texture().ssb_cel, old.ssb_cel);
        EXPECT_TRUE(g.db_source_texture().key_expand);
        const auto freed = refusing.named("cel_free");
        if (ssb) {
            ASSERT_EQ(freed.size(), 1u);
            EXPECT_NE(static_cast<unsigned>(freed[0]->ints.at(0)), old.cel);
            EXPECT_NE(static_cast<unsigned>(freed[0]->ints.at(0)), old.ssb_cel);
        } else {
            EXPECT_TRUE(freed.empty());
        }
        // The old source still serves its own key.
        set_registers(g, {{DBSRCCNTL, 2}});
        ASSERT_TRUE(g.load_db_source_texture(&snap, v));
        EXPECT_EQ(g.db_source_texture().cel, old.cel);
        // With the uploads back the new key replaces it and frees its cels.
        refusing.allow = -1;
        set_registers(g, {{DBSRCCNTL, 0}});
        const size_t uploads = refusing.uploads.size();
        ASSERT_TRUE(g.load_db_source_texture(&snap, v));
        ASSERT_EQ(refusing.uploads.size(), uploads + (ssb ? 2u : 1u));
        EXPECT_EQ(refusing.uploads[uploads][0], 0xFFF8F8F8u);
        EXPECT_NE(g.db_source_texture().cel, old.cel);
        EXPECT_FALSE(g.db_source_texture().key_expand);
        const auto after = refusing.named("cel_free");
        ASSERT_EQ(after.size(), freed.size() + (ssb ? 2u : 1u));
        EXPECT_EQ(static_cast<unsigned>(after.back()->ints.at(0)), old.cel);
    }
}

// The pre-scan leaves a source image's range unhashed: a source at an
// unchanged base then takes the hash itself (once a list) and is reused only
// while the bytes match; a later list with a changed byte builds it again.
TEST_F(SourceFixture, UnhashedSourceIsReusedOnlyWhileItsBytesMatch) {
    snap.ranges[0].content_hash = 0;
    source(2);
    const std::vector<CltVertex> v = {vert(0, 0), vert(3, 3)};
    const uint32_t nop = 0;
    auto next_list = [&] { in.execute(&nop, 1, &snap, 0); };
    // Built without a hash; the list's later draws take it as it is.
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    EXPECT_EQ(be.uploads.size(), 1u);
    EXPECT_EQ(in.db_source_texture().key_hash, 0u);
    // The next list takes the hash (no key yet: built again), the one after
    // reuses it.
    next_list();
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    EXPECT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(in.db_source_texture().key_hash, snapshot_content_hash(snap.ranges[0].bytes.data(), kStride * 2 * 432));
    next_list();
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    EXPECT_EQ(be.uploads.size(), 2u);
    // A later list whose copy lies in the same storage (the pool's reuse)
    // with a byte changed builds it again.
    next_list();
    snap.ranges[0].bytes[2] = 0x00;  // pixel 1: 0x7FFF -> 0x00FF
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    ASSERT_EQ(be.uploads.size(), 3u);
    EXPECT_EQ(be.uploads.back()[1], 0xFFFF3900u);
}

// The software renderer takes a memory source straight into the cel's
// storage: the same pixels as the staged upload of a backend without that,
// for both widenings and for a source that moves on by a row; the cel before
// it is freed.
TEST_F(SourceFixture, SoftRendererFillsTheSourceCelInPlace) {
    SoftCaptureBackend soft(640, 480, {});
    GuestCltInterpreter direct(&soft);
    ASSERT_TRUE(backend_overrides(&soft, BackendSlot::cel_upload_rgba_filled));
    ASSERT_FALSE(backend_overrides(&be, BackendSlot::cel_upload_rgba_filled));
    // Every 16-bit value in turn, so each channel and the top bit vary.
    CltMemoryRange& r = snap.ranges[0];
    r.bytes.resize(kStride * 2 * 433);
    for (size_t i = 0; i < r.bytes.size(); ++i) r.bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    r.content_hash = snapshot_content_hash(r.bytes.data(), r.bytes.size());
    const std::vector<CltVertex> v = {vert(0, 0), vert(3, 3)};
    unsigned before = 0;
    for (const uint32_t cntl : {0u, 2u}) {
        for (const uint32_t base : {kBase, kBase + kStride * 2}) {
            source(cntl, base);
            set_registers(direct, {{DBSRCCNTL, cntl}, {DBSRCBASEADDR, base}, {DBSRCXSTRIDE, kStride}});
            ASSERT_TRUE(in.load_db_source_texture(&snap, v));
            ASSERT_TRUE(direct.load_db_source_texture(&snap, v));
            const auto* cel = soft.find_cel(direct.db_source_texture().cel);
            ASSERT_NE(cel, nullptr);
            EXPECT_EQ(cel->w, static_cast<int>(kStride));
            EXPECT_EQ(cel->h, 432);
            EXPECT_TRUE(cel->pixels == be.uploads.back()) << "cntl " << cntl << " base " << std::hex << base;
            if (before != 0) {
                EXPECT_EQ(soft.find_cel(before), nullptr);
            }
            before = direct.db_source_texture().cel;
        }
    }
}

// The bridge copies only the rows of a memory source that the list's draws
// read: the draw finds the copy that holds its rows and the source takes the
// copy's rows, opaque black around them in a staged upload and the same
// pixels in the software renderer's in-place cel; a draw whose rows no copy
// holds finds no source (nor does a load without vertices from a copy of
// some rows), and a later list whose copy holds other rows of the same base
// builds it again.
TEST_F(SourceFixture, ACopyOfSomeRowsGivesThoseRows) {
    constexpr uint32_t kRow = kStride * 2, kFirst = 100, kRows = 20;
    CltMemorySnapshot part;
    CltMemoryRange r;
    r.guest_address = kBase + kFirst * kRow;
    for (uint32_t i = 0; i < kRows * kRow; ++i) r.bytes.push_back(static_cast<uint8_t>(i * 37 + 5));
    part.ranges.push_back(r);
    SoftCaptureBackend soft(640, 480, {});
    GuestCltInterpreter direct(&soft);
    source(2);
    set_registers(direct, {{DBSRCCNTL, 2}, {DBSRCBASEADDR, kBase}, {DBSRCXSTRIDE, kStride}});
    const std::vector<CltVertex> v = {vert(0, 104), vert(3, 110)};  // rows 101 to 113
    ASSERT_TRUE(in.load_db_source_texture(&part, v));
    ASSERT_TRUE(direct.load_db_source_texture(&part, v));
    ASSERT_EQ(be.uploads.size(), 1u);
    const std::vector<uint32_t>& staged = be.uploads[0];
    ASSERT_EQ(staged.size(), kStride * 432u);
    const size_t from = kFirst * kStride, to = (kFirst + kRows) * kStride;
    for (size_t i = 0; i < staged.size(); ++i) {
        if (i >= from && i < to) continue;
        ASSERT_EQ(staged[i], 0xFF000000u) << "pixel " << i;
    }
    // Pixel 0 of row 100: 0x052A, five-bit 1, 9, 10 widened.
    EXPECT_EQ(staged[from], 0xFF524A08u);
    const auto* cel = soft.find_cel(direct.db_source_texture().cel);
    ASSERT_NE(cel, nullptr);
    EXPECT_TRUE(std::equal(staged.begin() + from, staged.begin() + to, cel->pixels.begin() + from));
    // The in-place cel's other rows keep what its fresh storage held.
    EXPECT_EQ(cel->pixels[0], 0u);
    EXPECT_EQ(cel->pixels[to], 0u);

    // A draw below the copied rows finds no source, nor does a load without
    // vertices, which takes the whole image: a copy lacking only row 0 too.
    PixelBackend other;
    GuestCltInterpreter fresh(&other);
    set_registers(fresh, {{DBSRCCNTL, 2}, {DBSRCBASEADDR, kBase}, {DBSRCXSTRIDE, kStride}});
    EXPECT_FALSE(fresh.load_db_source_texture(&part, {vert(0, 130), vert(3, 131)}));
    EXPECT_FALSE(fresh.load_db_source_texture(&part, {}));
    CltMemorySnapshot tail = snap;
    tail.ranges[0].guest_address = kBase + kRow;
    tail.ranges[0].bytes.resize((432 - 1) * kRow);
    EXPECT_FALSE(fresh.load_db_source_texture(&tail, {}));
    EXPECT_TRUE(fresh.load_db_source_texture(&snap, {}));

    // The next list copies more rows at the same base: built again.
    const uint32_t nop = 0;
    in.execute(&nop, 1, &part, 0);
    part.ranges[0].bytes.resize((kRows + 10) * kRow, 0x7F);
    ASSERT_TRUE(in.load_db_source_texture(&part, v));
    ASSERT_EQ(be.uploads.size(), 2u);
    EXPECT_EQ(be.uploads[1][to], 0xFFFFDEFFu);  // 0x7F7F: 31, 27, 31 widened
}

// A source at the start of a drawn span that is not a frame buffer takes the
// span's rows as its height, up to 2048 rows; a longer span keeps the frame's
// 432 rows.
TEST_F(SourceFixture, DrawnSpanGivesItsRowsUpTo2048) {
    CltMemorySnapshot tall;
    tall.ranges.push_back(snap.ranges[0]);
    tall.ranges[0].bytes.resize(kStride * 2 * 2049, 0x11);
    tall.ranges[0].content_hash = 0;
    for (const uint32_t rows : {2048u, 2049u}) {
        PixelBackend pb;
        GuestCltInterpreter fresh(&pb);
        fresh.set_fb_spans({CltFbSpan{1, kBase, kStride * 2 * rows}});
        set_registers(fresh, {{DBDESTBASEADDR, kBase}});
        ListBuilder b;
        b.reg1(TXTCONST0, 0);  // draws nothing, writes the destination
        run(fresh, b);
        set_registers(fresh, {{DBSRCCNTL, 2}, {DBSRCBASEADDR, kBase}, {DBSRCXSTRIDE, kStride}});
        ASSERT_TRUE(fresh.load_db_source_texture(&tall, {vert(0, 0), vert(3, 3)})) << rows;
        EXPECT_EQ(fresh.db_source_texture().height, rows == 2048 ? 2048 : 432) << rows;
    }
}

// A drawn span that starts at the first pixel a draw reads is the source's
// bitmap, but a span of the frame buffer's size never is (the frame buffer
// is found by its carve alone), nor is an empty one, even under a draw of
// one row. The base sits two bytes off the rows of the span, out of its
// slack, so no carve is made.
TEST(DbSource, AFrameBufferSizedOrEmptySpanIsNoDrawnBitmap) {
    constexpr uint32_t kSpan = 0x100000, kRow = 1024;  // 512 16-bit pixels
    const uint32_t base = kSpan - 4 * kRow - 2;       // (1, 4) is the span's first byte
    const struct {
        uint32_t size;
        float far_y;  // of the far sample (10, far_y); the near one is (1, 4)
        bool found;
    } cases[] = {{kFb16Bytes, 14, false}, {0, 4, false}, {100 * kRow, 14, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        PixelBackend be;
        GuestCltInterpreter in(&be);
        in.set_fb_spans({CltFbSpan{1, kSpan, c.size}});
        in.note_destination_write(kSpan);
        set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, base}, {DBSRCXSTRIDE, kRow / 2}});
        // The near sample last: the bounds are of all the samples.
        EXPECT_EQ(in.load_db_source_texture(nullptr, {vert(10, c.far_y), vert(1, 4)}), c.found);
        EXPECT_EQ(be.count("grab_clt_target_window_rgba") + be.count("grab_clt_target_rgba"), c.found ? 1u : 0u);
        if (c.found) {
            // The span is the target; the base lies before it, at (1, 4).
            EXPECT_EQ(in.db_source_texture().height, 100);
            EXPECT_EQ(in.db_source_texture().key_target, kSpan);
            EXPECT_EQ(in.db_source_texture().pixel_offset, -(4 * 512 + 1));
        } else {
            EXPECT_EQ(be.count("clt_snapshot_target_cel"), 0u);  // no target is read at all
        }
    }
}

// Draws from a drawn span of 512 16-bit pixels by 100 rows whose first byte
// is the pixel (1, 4), with the samples `near` (read first) and `far`: the
// span is the source's bitmap exactly when `found`.
void expect_span_source(CltVertex near, CltVertex far, bool found) {
    constexpr uint32_t kSpan = 0x100000, kRow = 1024;
    const uint32_t base = kSpan - 4 * kRow - 2;
    PixelBackend be;
    GuestCltInterpreter in(&be);
    in.set_fb_spans({CltFbSpan{1, kSpan, 100 * kRow}});
    in.note_destination_write(kSpan);
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, base}, {DBSRCXSTRIDE, kRow / 2}});
    EXPECT_EQ(in.load_db_source_texture(nullptr, {near, far}), found);
    EXPECT_EQ(be.count("grab_clt_target_window_rgba") + be.count("grab_clt_target_rgba"), found ? 1u : 0u);
    if (found) { EXPECT_EQ(in.db_source_texture().key_target, kSpan); }
}

// A drawn span is the source's bitmap only for samples that fit in a row of
// the stride and in the span's rows, each bound itself included.
TEST(DbSource, SamplesPastTheSpansWidthOrRowsTakeNoBitmap) {
    const struct {
        float x, y;  // the far sample; the near one is (1, 4)
        bool found;
    } cases[] = {{10, 14, true}, {513, 14, true}, {514, 14, false}, {10, 104, true}, {10, 105, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        expect_span_source(vert(1, 4), vert(c.x, c.y), c.found);
    }
}

// A drawn span is the source's bitmap only when it starts at the very pixel
// the draw reads first: a span one pixel or one row on either side of it is
// none, however it holds the draw.
TEST(DbSource, ADrawnSpanMustStartAtTheFirstPixelRead) {
    const struct {
        float x, y;  // the near sample; the far one is (10, 14)
        bool found;
    } cases[] = {{1, 4, true}, {0, 4, false}, {2, 4, false}, {1, 3, false}, {1, 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        expect_span_source(vert(c.x, c.y), vert(10, 14), c.found);
    }
}

// Run with the in-progress read-back off, the presented-frame read-back on
// (no frame retained yet) and source skipping on: a carve of the frame buffer
// takes the list's copy of its memory, not the render target nor a retained
// frame, and a 32-bit one (it needs an SSB plane) finds no source though the
// copy holds its rows; a draw whose source loads is refused.
TEST(DbSourceChild, DISABLED_MemoryOnlyAndSkipped) {
    PixelBackend be;
    be.can_snapshot = true;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    CltMemorySnapshot snap;
    // The copy covers the 32-bit frame buffer too.
    add_range(snap, fb, std::vector<uint32_t>(kFb32Bytes / 4, 0x7FFF7FFFu));
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}});
    const std::vector<CltVertex> v = {vert(0, 0), vert(575, 0), vert(0, 431)};
    ASSERT_TRUE(in.load_db_source_texture(&snap, v));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 0u);
    EXPECT_EQ(in.db_source_texture().key_kind, 0u);
    in.set_fb_spans({{7, fb, kFb32Bytes}});
    set_registers(in, {{DBSRCCNTL, 1}});
    EXPECT_FALSE(in.load_db_source_texture(&snap, v));

    set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0},
                       {DBSRCCNTL, 0}});
    ASSERT_EQ(in.blend_code(), 9u);
    be.clear();
    ListBuilder b;
    b.vtx(kVtxNew, {{1, 0}, {2, 1}, {3, 0}});
    run(in, b, &snap);
    EXPECT_EQ(be.count("clt_draw"), 0u);
    EXPECT_EQ(in.reject_count(CltReject::DbSourceSkip), 1u);
}

TEST(DbSourceProcess, SwitchesForMemoryOnlyAndSkippedSources) {
    auto run = run_child_test("DbSourceChild.DISABLED_MemoryOnlyAndSkipped",
                              {{"M2_DBSRC_INPROGRESS", "0"}, {"M2_DBSRC_SKIP", "1"}, {"M2_DBSRC_FB_READBACK", "1"}});
    EXPECT_EQ(run.status, 0) << run.err;
}

// Sources whose rows no memory copy holds: one in no frame buffer or bitmap,
// then (with the in-progress read-back off) a carve of the frame buffer.
TEST(DbSourceChild, DISABLED_SourceMisses) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    in.set_fb_spans({{7, 0x100000, kFb16Bytes}});
    const std::vector<CltVertex> v = {vert(0, 0), vert(63, 0), vert(0, 31)};
    for (const uint32_t base : {0x300000u, 0x100000u}) {
        set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, base}, {DBSRCXSTRIDE, 64}});
        EXPECT_FALSE(in.load_db_source_texture(nullptr, v));
    }
}

// The trace's miss line says whether the source lay in a frame buffer.
TEST(DbSourceProcess, SourceMissLinesNameTheCarve) {
    auto run = run_child_test("DbSourceChild.DISABLED_SourceMisses",
                              {{"M2_CLT_BRIDGE_TRACE", "1"}, {"M2_DBSRC_INPROGRESS", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[dbsrc-fb] source-miss"),
              (std::vector<std::string>{
                  "[dbsrc-fb] source-miss base=0x300000 carve-hit=0 target=0 rel=3145728 want=0",
                  "[dbsrc-fb] source-miss base=0x100000 carve-hit=1 target=0x100000 rel=0 want=0"}))
        << run.err;
}

// The frame buffer as the source while the renderer cannot read its targets
// back: prints each load's result, the source's kind and epoch, the uploads
// so far and the first and last pixels of the latest.
TEST(DbSourceChild, DISABLED_KeptFrameSource) {
    PresentingBackend be;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}});
    const std::vector<CltVertex> v = {vert(0, 0), vert(575, 0), vert(0, 431)};
    auto load = [&]() {
        const bool ok = in.load_db_source_texture(nullptr, v);
        const auto& up = be.uploads;
        std::fprintf(stderr, "[src] ok=%d kind=%u epoch=%u uploads=%zu first=%08x last=%08x\n", ok ? 1 : 0,
                     in.db_source_texture().key_kind, in.db_source_texture().key_epoch, up.size(),
                     up.empty() ? 0u : up.back().front(), up.empty() ? 0u : up.back().back());
    };
    for (int frame = 0; frame < 2; ++frame) {
        be.can_grab = true;
        in.retain_presented_frame();
        be.can_grab = false;
        load();
        load();  // the same frame: reused
    }
    set_registers(in, {{DBDESTALPHACNTL, 9}});  // the kept frame has no SSB plane
    load();
}

// With the frame-buffer read-back on, a source in the frame buffer comes from
// the kept presented frame when live reads are switched off and when a live
// read fails (which the bridge trace reports); each kept frame is converted
// once, and a source that needs the SSB plane is refused.
TEST(DbSourceProcess, KeptFrameServesTheFrameBufferSource) {
    const uint32_t first = 32u | (24u << 8) | 0xFF000000u;  // host (32, 24), five bits a channel
    const uint32_t last = 0x58u | (0xC0u << 8) | 0xFF000000u;  // host (607, 455)
    char want[512];
    std::snprintf(want, sizeof want,
                  "[src] ok=1 kind=1 epoch=1 uploads=1 first=%08x last=%08x\n"
                  "[src] ok=1 kind=1 epoch=1 uploads=1 first=%08x last=%08x\n"
                  "[src] ok=1 kind=1 epoch=2 uploads=2 first=%08x last=%08x\n"
                  "[src] ok=1 kind=1 epoch=2 uploads=2 first=%08x last=%08x\n"
                  "[src] ok=0 ",
                  first, last, first, last, first, last, first, last);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        size_t fallback_lines;
    } cases[] = {
        {"live reads off", {{"M2_DBSRC_FB_READBACK", "1"}, {"M2_DBSRC_INPROGRESS", "0"}, {"M2_CLT_BRIDGE_TRACE", "1"}}, 0},
        {"live read fails", {{"M2_DBSRC_FB_READBACK", "1"}, {"M2_CLT_BRIDGE_TRACE", "1"}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_child_test("DbSourceChild.DISABLED_KeptFrameSource", c.env);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string got;
        for (const auto& line : lines_with(run.err, "[src]")) got += line + "\n";
        EXPECT_EQ(got.rfind(want, 0), 0u) << got;
        const auto fallback = lines_with(run.err, "[dbsrc-fb] inprogress-fallback");
        ASSERT_EQ(fallback.size(), c.fallback_lines) << run.err;
        for (const auto& line : fallback)
            EXPECT_EQ(line, "[dbsrc-fb] inprogress-fallback host=0 base=0x100000 carve=0x100000 kind=1");
        // The trace names each kept frame once, when it is converted.
        EXPECT_EQ(lines_with(run.err, "[dbsrc-fb] retained"),
                  (std::vector<std::string>{"[dbsrc-fb] retained frame seq=1 base=0x100000 w=576 bytes=497664",
                                            "[dbsrc-fb] retained frame seq=2 base=0x100000 w=576 bytes=497664"}))
            << run.err;
    }
}

// A kept frame as the source of rows wider than the frame's: prints the
// load's result and the uploaded pixels either side of the frame's end and
// the last.
TEST(DbSourceChild, DISABLED_KeptFrameWiderSource) {
    PresentingBackend be;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 1024}});
    in.retain_presented_frame();
    const bool ok = in.load_db_source_texture(nullptr, {vert(0, 0), vert(10, 0), vert(0, 10)});
    const size_t end = kFb16Bytes / 2;  // the frame's pixels
    if (be.uploads.empty() || be.uploads.back().size() <= end) {
        std::fprintf(stderr, "[wide] ok=%d uploads=%zu\n", ok ? 1 : 0, be.uploads.size());
        return;
    }
    const auto& up = be.uploads.back();
    std::fprintf(stderr, "[wide] ok=%d size=%zu %08x %08x %08x\n", ok ? 1 : 0, up.size(), up[end - 1], up[end],
                 up.back());
}

// The source's pixels past the kept frame are black, not what the staging
// buffer held before.
TEST(DbSourceProcess, AKeptFrameSourcePastTheFrameIsBlack) {
    const auto run = run_child_test("DbSourceChild.DISABLED_KeptFrameWiderSource",
                                    {{"M2_DBSRC_FB_READBACK", "1"}, {"M2_DBSRC_INPROGRESS", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[wide]"),
              (std::vector<std::string>{"[wide] ok=1 size=442368 ff00c058 ff000000 ff000000"}))
        << run.err;
}

// With the frame-buffer read-back off no frame is kept, so a failed live read
// of the frame buffer falls back to the list's memory, and the trace says so.
TEST(DbSourceProcess, AFailedLiveReadWithNoKeptFrameFallsBackToMemory) {
    const auto run = run_child_test("DbSourceChild.DISABLED_KeptFrameSource", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto fallback = lines_with(run.err, "[dbsrc-fb] inprogress-fallback");
    ASSERT_EQ(fallback.size(), 4u) << run.err;
    for (const auto& line : fallback)
        EXPECT_EQ(line, "[dbsrc-fb] inprogress-fallback host=0 base=0x100000 carve=0x100000 kind=0");
    // The child's loads have no memory snapshot: none of them is served.
    for (const auto& line : lines_with(run.err, "[src]")) EXPECT_EQ(line.rfind("[src] ok=0 ", 0), 0u) << line;
}

// Three hundred loads of the frame buffer as the source, each live read
// failing.
TEST(DbSourceChild, DISABLED_ManyFailedLiveReads) {
    PresentingBackend be;
    be.can_grab = false;
    GuestCltInterpreter in(&be);
    in.set_fb_spans({{7, 0x100000, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x100000}, {DBSRCXSTRIDE, 576}});
    const std::vector<CltVertex> v = {vert(0, 0), vert(575, 0), vert(0, 431)};
    for (int i = 0; i < 300; ++i) in.load_db_source_texture(nullptr, v);
}

// The trace reports the first 256 failed live reads only.
TEST(DbSourceProcess, FallbackLinesStopAtTheirCap) {
    const auto run = run_child_test("DbSourceChild.DISABLED_ManyFailedLiveReads", {{"M2_CLT_BRIDGE_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[dbsrc-fb] inprogress-fallback").size(), 256u);
}

// Where the backend takes no snapshot a carve ten rows into the frame buffer
// is read back whole and built with its offset into the target.
TEST(DbSource, FrameBufferCarveReadBackKeepsItsOffset) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb + 11520}, {DBSRCXSTRIDE, 576}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, {vert(0, 0), vert(10, 10)}));
    EXPECT_EQ(in.db_source_texture().pixel_offset, 5760);
    EXPECT_EQ(in.db_source_texture().key_target, fb);
    EXPECT_EQ(in.db_source_texture().source_address, fb + 11520);
}

TEST(DbSource, FrameBufferCarveTakesABackendSnapshotPerEpoch) {
    PixelBackend be;
    be.can_snapshot = true;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}});
    const std::vector<CltVertex> v = {vert(0, 0), vert(575, 0), vert(0, 431)};
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    auto snaps = be.named("clt_snapshot_target_cel");
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0]->ints, (std::vector<int64_t>{fb, 32, 24, 576, 432, 576, 432, 0}));
    EXPECT_EQ(in.db_source_texture().key_kind, 2u);
    EXPECT_EQ(in.db_source_texture().source_address, fb);
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 1u);  // reused
    // Once the frame buffer is known as drawn, a list drawing elsewhere leaves
    // the copy current: a base one row lower reuses it, keyed at that base.
    in.note_destination_write(fb);
    set_registers(in, {{DBSRCBASEADDR, fb + 1152}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, {vert(0, 0), vert(3, 3)}));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 1u);
    EXPECT_EQ(in.db_source_texture().key_base, fb + 1152);
    EXPECT_EQ(in.db_source_texture().pixel_offset, 576);
    // A list drawing into the frame buffer makes the copy stale.
    set_registers(in, {{DBDESTBASEADDR, fb}, {DBSRCBASEADDR, fb}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 2u);

    // A base ten rows into the frame buffer is a carve of the same target.
    set_registers(in, {{DBSRCBASEADDR, fb + 11520}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, {vert(0, 0), vert(10, 10)}));
    EXPECT_EQ(in.db_source_texture().pixel_offset, 5760);
    EXPECT_EQ(in.db_source_texture().key_target, fb);
    EXPECT_EQ(in.db_source_texture().source_address, fb + 11520);
    EXPECT_EQ(in.db_source_texture().height, 432);

    // A 32-bit source needs the SSB plane; without it the snapshot is freed.
    in.set_fb_spans({{7, fb, kFb32Bytes}});
    set_registers(in, {{DBSRCCNTL, 1}, {DBSRCBASEADDR, fb}});
    be.clear();
    EXPECT_FALSE(in.load_db_source_texture(nullptr, v));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 1u);
    // The old 16-bit record and the fresh snapshot cel are both freed.
    EXPECT_EQ(be.count("cel_free"), 2u);
    EXPECT_EQ(in.db_source_texture().cel, 0u);
}

// Targets whose snapshots also come with an SSB plane cel.
class SsbSnapshotBackend : public BackendImpl<SsbSnapshotBackend, PixelBackend> {
public:
    unsigned ssb_cels = 0;
    unsigned clt_snapshot_target_ssb_cel(unsigned target, int x, int y, int w, int h, int cw, int ch) override {
        RecordingBackend::clt_snapshot_target_ssb_cel(target, x, y, w, h, cw, ch);
        return 2000 + ++ssb_cels;
    }
};

// A 32-bit frame-buffer source keeps its snapshot's colour and SSB cels, at
// the target's size, as one source: reused while nothing is drawn into it, and both freed when a
// later snapshot replaces it.
TEST(DbSource, ASnapshotWithItsSsbPlaneIsKeptWhole) {
    SsbSnapshotBackend be;
    be.can_snapshot = true;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb32Bytes}});
    set_registers(in, {{DBSRCCNTL, 1}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}});
    const std::vector<CltVertex> v = {vert(0, 0), vert(575, 0), vert(0, 431)};
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    EXPECT_EQ(in.db_source_texture().cel, 1001u);
    EXPECT_EQ(in.db_source_texture().ssb_cel, 2001u);
    EXPECT_EQ(in.db_source_texture().width, 576);  // the draws scale the source's coordinates by it
    EXPECT_EQ(in.db_source_texture().height, 432);
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 1u) << "reused";
    EXPECT_EQ(be.count("clt_snapshot_target_ssb_cel"), 1u) << "reused";
    EXPECT_EQ(be.count("cel_free"), 0u);
    set_registers(in, {{DBDESTBASEADDR, fb}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, v));
    EXPECT_EQ(in.db_source_texture().cel, 1002u);
    EXPECT_EQ(in.db_source_texture().ssb_cel, 2002u);
    std::vector<int64_t> freed;
    for (const auto* c : be.named("cel_free")) freed.push_back(c->ints.at(0));
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<int64_t>{1001, 2001}));
}

// A 16-bit frame-buffer source comes with the SSB plane when any of the
// destination blender's settings reads it, each on its own, and without it
// otherwise.
TEST(DbSource, A16BitSnapshotTakesItsSsbPlaneWhenTheBlendReadsIt) {
    const struct {
        const char* what;
        uint16_t reg;
        uint32_t value;
        unsigned ssb_cel;
    } cases[] = {
        {"nothing reads it", DBSSBDSBCNTL, 1, 0},
        {"the SSB control", DBSSBDSBCNTL, 2, 2001},
        {"the destination alpha", DBDESTALPHACNTL, 9, 2001},
        {"multiplier A", DBMULTACNTL, 0x24, 2001},
        {"multiplier A, another coefficient", DBMULTACNTL, 0x34, 0},
        {"multiplier B", DBMULTBCNTL, 0x24, 2001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SsbSnapshotBackend be;
        be.can_snapshot = true;
        GuestCltInterpreter in(&be);
        const uint32_t fb = 0x100000;
        in.set_fb_spans({{7, fb, kFb16Bytes}});
        set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}, {c.reg, c.value}});
        ASSERT_TRUE(in.load_db_source_texture(nullptr, {vert(0, 0), vert(575, 0), vert(0, 431)}));
        EXPECT_EQ(in.db_source_texture().ssb_cel, c.ssb_cel);
        EXPECT_EQ(be.count("clt_snapshot_target_ssb_cel"), c.ssb_cel ? 1u : 0u);
    }
}

// A draw reading the frame buffer as its second input copies it only after
// the list's earlier draws into it reached the backend.
TEST(DbSource, EarlierDrawsOfTheListReachTheTargetBeforeItsCopy) {
    PixelBackend be;
    be.can_snapshot = true;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    give_texture(in);
    set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x00}, {DBMULTBCNTL, 0x02}, {DBALUCNTL, 0},
                       {DBDESTBASEADDR, fb}, {DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576},
                       {DBSRCOFFSET, 0x10000}, {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200}});
    ASSERT_EQ(in.blend_code(), 1u);
    ListBuilder b;
    b.vtx(kVtxNew, {{0, 0}, {10, 0}, {0, 10}});
    b.vtx(kVtxNew | kVtxShaded | kVtxTextured, {{0, 0, 1, 1, 1, 1, 0, 0},
                                                 {10, 0, 1, 1, 1, 1, 64, 0},
                                                 {0, 10, 1, 1, 1, 1, 0, 32}});
    run(in, b);
    std::vector<std::string> order;
    for (const auto& c : be.calls)
        if (c.name == "clt_draw" || c.name == "clt_snapshot_target_cel") order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"clt_draw", "clt_snapshot_target_cel", "clt_draw"}));
}

// Between two reads of the frame buffer as the source within one list, a
// draw into it makes the snapshot stale unless the source starts at the frame
// buffer itself and the draw misses the samples' bounds.
TEST(DbSource, DrawsIntoTheFrameBufferOutsideTheSamplesKeepTheSnapshot) {
    PixelBackend be;
    be.can_snapshot = true;
    GuestCltInterpreter in(&be);
    const uint32_t fb = 0x100000;
    in.set_fb_spans({{7, fb, kFb16Bytes}});
    set_registers(in, {{DBDESTBASEADDR, fb}, {DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}});
    const std::vector<CltVertex> samples = {vert(0, 0), vert(10, 10)};
    const CltVertex far[] = {vert(500, 400), vert(510, 400), vert(500, 410)};
    const CltVertex over[] = {vert(5, 5), vert(15, 5), vert(5, 15)};
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 1u);
    in.note_destination_draw(far, 3);
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 1u) << "the draw missed the samples";
    in.note_destination_draw(over, 3);
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), 2u) << "the draw covered a sample";

    // A source ten rows into the frame buffer is read again after any draw.
    set_registers(in, {{DBSRCBASEADDR, fb + 11520}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    const size_t taken = be.count("clt_snapshot_target_cel");
    in.note_destination_draw(far, 3);
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), taken + 1);

    // With the area table full of other destinations a draw into the frame
    // buffer has no area to join: it makes the snapshot stale at once.
    for (uint32_t i = 1; i <= 32; ++i) {
        set_registers(in, {{DBDESTBASEADDR, 0x400000 + i * 0x1000}});
        in.note_destination_draw(far, 3);
    }
    ASSERT_EQ(in.drawn_areas().size(), 32u);
    set_registers(in, {{DBDESTBASEADDR, fb}});
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    const size_t full = be.count("clt_snapshot_target_cel");
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), full) << "nothing drawn into it since";
    in.note_destination_draw(far, 3);
    ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
    EXPECT_EQ(be.count("clt_snapshot_target_cel"), full + 1);
}

// With a viewport the samples' bounds move by its origin before they meet
// the drawn area; an area that only touches them on a side misses them.
TEST(DbSource, DrawnAreaMeetsTheSamplesMovedByTheViewport) {
    const uint32_t fb = 0x100000;
    const struct {
        float x0, y0, x1, y1;
        bool kept;
    } cases[] = {
        {12, 12, 15, 15, false},  // inside the moved samples (10,10)-(20,20)
        {12, 2, 15, 8, true},     // over the unmoved samples only
        {2, 12, 8, 15, true},
        {20, 12, 25, 15, true},   // touching each side
        {5, 12, 10, 15, true},
        {12, 20, 15, 25, true},
        {12, 5, 15, 10, true},
        {19, 19, 25, 25, false},  // over a corner
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x0) + "," + std::to_string(c.y0) + "-" + std::to_string(c.x1) + "," +
                     std::to_string(c.y1));
        PixelBackend be;
        be.can_snapshot = true;
        GuestCltInterpreter in(&be);
        in.set_fb_spans({{7, fb, kFb16Bytes}});
        in.set_viewport(10, 10, 576, 432, true, 640, 480);
        set_registers(in, {{DBDESTBASEADDR, fb}, {DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}});
        const std::vector<CltVertex> samples = {vert(0, 0), vert(10, 10)};
        ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
        const CltVertex area[] = {vert(c.x0, c.y0), vert(c.x1, c.y0), vert(c.x0, c.y1)};
        in.note_destination_draw(area, 3);
        ASSERT_TRUE(in.load_db_source_texture(nullptr, samples));
        EXPECT_EQ(be.count("clt_snapshot_target_cel"), c.kept ? 1u : 2u);
    }
}

// A base off the row grid still carves the frame buffer while it and the
// samples lie within 0x800 bytes before its start or 0x7FF bytes past its end.
TEST(DbSource, SlackWindowEdgesDecideTheCarve) {
    const uint32_t fb = 0x100000;
    const struct {
        uint32_t base;
        bool carve;
    } cases[] = {
        {fb - 0x800, true}, {fb - 0x801, false}, {fb + kFb16Bytes + 0x7FF, true}, {fb + kFb16Bytes + 0x800, false}};
    for (const auto& c : cases) {
        PixelBackend be;
        be.can_snapshot = true;
        GuestCltInterpreter in(&be);
        in.set_fb_spans({{7, fb, kFb16Bytes}});
        set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, c.base}, {DBSRCXSTRIDE, 576}});
        EXPECT_EQ(in.load_db_source_texture(nullptr, {vert(0, 0)}), c.carve) << std::hex << c.base;
        EXPECT_EQ(be.count("clt_snapshot_target_cel"), c.carve ? 1u : 0u) << std::hex << c.base;
        if (c.carve) {
            EXPECT_EQ(in.db_source_texture().key_target, fb) << std::hex << c.base;
        }
    }
}

// Huge vertex coordinates reach the frame-buffer source's sample test
// clamped, never as a float out of the integer range: at the frame buffer's
// own base the carve still holds, off it the samples lie far outside.
TEST(DbSource, HugeCoordinatesAreClampedBeforeTheSampleTest) {
    const uint32_t fb = 0x100000;
    const struct {
        float x, y;
        uint32_t base;
        bool carve;
    } cases[] = {
        {1e30f, 1e30f, fb, true},      {-1e30f, -1e30f, fb, true},       {3.0e38f, -3.0e38f, fb, true},
        {1e30f, 1e30f, fb - 0x800, false}, {-3.0e38f, 3.0e38f, fb - 0x800, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + " at " + std::to_string(c.base));
        PixelBackend be;
        be.can_snapshot = true;
        GuestCltInterpreter in(&be);
        in.set_fb_spans({{7, fb, kFb16Bytes}});
        set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, c.base}, {DBSRCXSTRIDE, 576}, {DBDESTBASEADDR, fb}});
        in.note_destination_draw(std::vector<CltVertex>{vert(c.x, c.y), vert(0, 0)}.data(), 2);
        EXPECT_EQ(in.load_db_source_texture(nullptr, {vert(c.x, c.y), vert(5, 5)}), c.carve);
        EXPECT_EQ(be.count("clt_snapshot_target_cel"), c.carve ? 1u : 0u);
    }
}

// A live read of a whole frame buffer snapshots the target at the viewport's
// origin, the window reaching up to the target's edges but not past them.
TEST(DbSource, LiveReadSnapshotsTheViewportWindowInsideTheTarget) {
    const uint32_t fb = 0x100000;
    const struct {
        int32_t x, y;
        bool snapshot;
    } cases[] = {{0, 0, true}, {64, 48, true}, {65, 48, false}, {64, 49, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        PixelBackend be;
        be.can_snapshot = true;
        GuestCltInterpreter in(&be);
        in.set_fb_spans({{7, fb, kFb16Bytes}});
        in.set_viewport(c.x, c.y, 576, 432, true, 640, 480);
        set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, fb}, {DBSRCXSTRIDE, 576}, {DBDESTBASEADDR, fb}});
        in.note_destination_draw(std::vector<CltVertex>{vert(0, 0), vert(575, 431)}.data(), 2);
        in.load_db_source_texture(nullptr, {vert(0, 0), vert(575, 0), vert(0, 431)});
        const auto snaps = be.named("clt_snapshot_target_cel");
        ASSERT_EQ(snaps.size(), c.snapshot ? 1u : 0u);
        if (c.snapshot) {
            EXPECT_EQ(snaps[0]->ints, (std::vector<int64_t>{fb, c.x, c.y, 576, 432, 576, 432, 0}));
        }
    }
}

// A source whose base is not row-aligned with the frame buffer and whose
// offset moves the resolved address out of it, while the draw's samples
// fall inside: no span is chosen, and the classify trace names each span.
TEST(DbSourceChild, DISABLED_ClassifyTrace) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    in.set_fb_spans({{7, 0x100000, kFb16Bytes}, {7, 0x300000, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x100002}, {DBSRCXSTRIDE, 576}, {DBSRCOFFSET, 1000}});
    const char* repeat = std::getenv("CLT_TRACE_REPEAT");  // each traced read this many times
    const int times = repeat ? std::atoi(repeat) : 1;
    for (int i = 0; i < times; ++i) in.load_db_source_texture(nullptr, {vert(0, -1000), vert(10, -990)});
    // Aligned with the first span: no line.
    set_registers(in, {{DBSRCBASEADDR, 0x100000 + 1152}});
    for (int i = 0; i < times; ++i) in.load_db_source_texture(nullptr, {vert(0, -1000), vert(10, -990)});
    // A live read of a whole frame buffer (the in-progress line).
    be.can_snapshot = true;
    set_registers(in, {{DBSRCBASEADDR, 0x100000}, {DBSRCOFFSET, 0}});
    for (int i = 0; i < times; ++i) in.load_db_source_texture(nullptr, {vert(0, 0), vert(575, 0), vert(0, 431)});
}

// The classify trace prints up to its cap, then a notice; a repeated live
// read of the same target is not read again, so prints its line once.
TEST(DbSourceProcess, ClassifyLinesUpToTheirCapAndTheInProgressLine) {
    auto run = run_child_test("DbSourceChild.DISABLED_ClassifyTrace", {{"M2_DBSRC_CLASSIFY_TRACE", "1"},
                                                                       {"M2_CLT_BRIDGE_TRACE", "1"},
                                                                       {"CLT_TRACE_REPEAT", "600"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto classify = lines_with(run.err, "[dbsrc-classify]");
    ASSERT_EQ(classify.size(), 513u) << run.err.substr(0, 2000);
    EXPECT_EQ(classify[511], classify[0]);
    EXPECT_EQ(classify[512], "[dbsrc-classify] cap reached \xE2\x80\x94 further entries suppressed");
    EXPECT_EQ(lines_with(run.err, "[dbsrc-fb] inprogress"),
              std::vector<std::string>{"[dbsrc-fb] inprogress exec=0 base=0x100480 w=576 bytes=497664 nonclear=100% "
                                       "host=0 dest=0 g5=14 dbuser=0 blend=0"});
}

TEST(DbSourceProcess, ClassifyTraceNamesTheSpansWhenNoneIsChosen) {
    auto run = run_child_test("DbSourceChild.DISABLED_ClassifyTrace", {{"M2_DBSRC_CLASSIFY_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[dbsrc-classify] host=0 base=0x100002 offxy=(0,1000) resolved=0x219402 spans=2 dest=0 "
                           "stride=576 windows= 0x100000:-s 0x300000:--\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("base=0x100480"), std::string::npos) << "a chosen span prints nothing";
    auto quiet = run_child_test("DbSourceChild.DISABLED_ClassifyTrace", {});
    EXPECT_EQ(quiet.err.find("[dbsrc-classify]"), std::string::npos) << quiet.err;
}

// Nine frame-buffer spans, none chosen: the ninth (the first one's copy, so
// it holds the samples) shares the eighth's entry; the second holds the
// resolved address.
TEST(DbSourceChild, DISABLED_ClassifyNineSpans) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    std::vector<CltFbSpan> spans;
    for (uint32_t i = 0; i < 8; ++i) spans.push_back({7, 0x100000 + i * 0x100000, kFb16Bytes});
    spans.push_back({7, 0x100000, kFb16Bytes});
    in.set_fb_spans(spans);
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x100002}, {DBSRCXSTRIDE, 576}, {DBSRCOFFSET, 1000}});
    in.load_db_source_texture(nullptr, {vert(0, -1000), vert(10, -990)});
}

TEST(DbSourceProcess, ClassifyTraceNamesEightSpansAtMost) {
    auto run = run_child_test("DbSourceChild.DISABLED_ClassifyNineSpans", {{"M2_DBSRC_CLASSIFY_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "[dbsrc-classify]"),
              std::vector<std::string>{"[dbsrc-classify] host=0 base=0x100002 offxy=(0,1000) resolved=0x219402 "
                                       "spans=8 dest=0 stride=576 windows= 0x100000:-s 0x200000:w- 0x300000:-- "
                                       "0x400000:-- 0x500000:-- 0x600000:-- 0x700000:-- 0x800000:-s"})
        << run.err;
}

// Live reads of whole frame buffers grabbed as pixels, alternating between
// two targets so that none is kept from the read before (CLT_TRACE_REPEAT
// reads in all).
TEST(DbSourceChild, DISABLED_InProgressReads) {
    PixelBackend be;
    GuestCltInterpreter in(&be);
    in.set_fb_spans({{7, 0x100000, kFb16Bytes}, {7, 0x300000, kFb16Bytes}});
    set_registers(in, {{DBSRCCNTL, 0}, {DBSRCXSTRIDE, 576}, {DBSRCOFFSET, 0}});
    const char* repeat = std::getenv("CLT_TRACE_REPEAT");
    const int times = repeat ? std::atoi(repeat) : 1;
    for (int i = 0; i < times; ++i) {
        set_registers(in, {{DBSRCBASEADDR, i % 2 ? 0x300000u : 0x100000u}});
        in.load_db_source_texture(nullptr, {vert(0, 0), vert(575, 0), vert(0, 431)});
    }
}

// The in-progress line prints for the first 256 reads and the 257th prints
// the cap notice instead.
TEST(DbSourceProcess, InProgressLinesStopAtTheirCapWithOneNotice) {
    auto run = run_child_test("DbSourceChild.DISABLED_InProgressReads",
                              {{"M2_CLT_BRIDGE_TRACE", "1"}, {"CLT_TRACE_REPEAT", "257"}});
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    const auto lines = lines_with(run.err, "[dbsrc-fb] inprogress");
    ASSERT_EQ(lines.size(), 257u) << run.err.substr(0, 2000);
    EXPECT_EQ(lines_with(run.err, "[dbsrc-fb] inprogress exec=").size(), 256u);
    EXPECT_EQ(lines.back(), "[dbsrc-fb] inprogress cap reached \xE2\x80\x94 further entries suppressed");
}

// The in-progress line prints from the first guest frame of the draw
// diagnostics on (no frame has started in the child).
TEST(DbSourceProcess, InProgressLineWaitsForTheFirstDiagnosedFrame) {
    for (const char* from : {"0", "1"}) {
        SCOPED_TRACE(from);
        auto run = run_child_test("DbSourceChild.DISABLED_ClassifyTrace",
                                  {{"M2_CLT_BRIDGE_TRACE", "1"}, {"M2_DRAW_DIAG_FROM", from}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("[dbsrc-fb] inprogress exec=") != std::string::npos, from[0] == '0') << run.err;
    }
}

// Five-bit reds through the two ways the game copies a 16-bit picture, read
// back from the software renderer (the copies from its target, the texels
// from the cel a textured draw loads): the destination blender's source (the copy the game's bitmap, frame-buffer and transition lists
// make: B = source x all-ones coefficients) widens by the source control's
// expand bit, zeros below without it (the game's 0), the top bits repeated
// with it; an RGB555 texture (the transitions' strips of a picture) always
// repeats the top bits. So a picture copied by the blender and the same
// picture drawn as a texture differ below five bits (248 and 255 for a
// full red), as the two frame buffers of the race's loading do.
// A draw copying a row of the 16-bit source at source into the target
// (form 8: the source times all-ones B constants), one pixel a source pixel.
void source_copy_draw(ListBuilder& b, uint32_t source, uint32_t stride, uint32_t srccntl, uint32_t ssbdsb = 0) {
    b.reg1(DBUSERCONTROL, 0x6F)
        .reg1(DBDISCARDCONTROL, 0)
        .reg1(DBSSBDSBCNTL, ssbdsb)
        .reg1(DBSRCCNTL, srccntl)
        .reg1(DBSRCOFFSET, 0)
        .reg1(DBMULTBCONST0, 0xFFFFFF)
        .reg1(DBMULTBCONST1, 0xFFFFFF)
        .reg1(DBALUCNTL, 0xD0)
        .reg1(DBSRCBASEADDR, source)
        .reg1(DBSRCXSTRIDE, stride)
        .reg1(DBMULTBCNTL, 0x20);
    b.vtx(kVtxNew, {{0, 0}, {0, 1}, {static_cast<float>(stride), 0}, {static_cast<float>(stride), 1}});
}

TEST(DbSource, FiveBitRedThroughTheSourceAndTheTexturePaths) {
    constexpr uint32_t kSource = 0x300000, kTarget = 0x100000, kStride = 8;
    constexpr uint32_t kRed[kStride] = {0, 1, 2, 15, 16, 29, 30, 31};
    std::vector<uint8_t> bytes(kStride * 2 * 432, 0);
    for (uint32_t i = 0; i < kStride; ++i) {
        const uint16_t p = static_cast<uint16_t>(0x8000u | (kRed[i] << 10));
        bytes[2 * i] = static_cast<uint8_t>(p >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(p);
    }
    CltMemorySnapshot snap;
    CltMemoryRange r;
    r.guest_address = kSource;
    r.bytes = bytes;
    snap.ranges.push_back(r);
    enum Path { kSourceExpandOff, kSourceExpandOn, kTexture };
    for (const Path path : {kSourceExpandOff, kSourceExpandOn, kTexture}) {
        SCOPED_TRACE(path);
        SoftCaptureBackend soft(640, 480, {});
        GuestCltInterpreter in(&soft);
        ListBuilder b;
        b.reg1(DBDESTBASEADDR, kTarget);
        if (path == kTexture) {
            b.reg1(TXTEXPTYPE, 0x1605)
                .reg1(TXTLODBASE0, 0x2000)
                .reg1(TXTLDSRCADDR, kSource)
                .reg1(TXTCOUNT, kStride * 2)
                .reg1(TXTUVMAX, (kStride - 1) << 16)
                .reg1(TXTLDCNTL, 0x100)
                .reg1(TEINSTRCNTL, 0x01)
                .reg1(TXTADDRCNTL, 0x2000)
                .reg1(TXTTABCNTL, 0x28219)
                .reg1(DBUSERCONTROL, 0xF);
            b.vtx(kVtxNew | kVtxShaded | kVtxTextured, {{0, 0, 1, 1, 1, 1, 0, 0},
                                                        {0, 1, 1, 1, 1, 1, 0, 1},
                                                        {kStride, 0, 1, 1, 1, 1, 1, 0},
                                                        {kStride, 1, 1, 1, 1, 1, 1, 1}});
        } else {
            source_copy_draw(b, kSource, kStride, path == kSourceExpandOn ? 2u : 0u);
        }
        ASSERT_TRUE(run(in, b, &snap).ok);
        std::vector<uint32_t> px(640 * 480);
        ASSERT_TRUE(soft.grab_clt_target_rgba(kTarget, px.data(), 640, 480));
        const uint32_t* got = px.data();
        if (path == kTexture) {
            const auto* cel = soft.find_cel(in.textures().current.cel);
            ASSERT_NE(cel, nullptr);
            ASSERT_EQ(cel->pixels.size(), kStride);
            got = cel->pixels.data();
        }
        for (uint32_t i = 0; i < kStride; ++i) {
            const uint32_t c = kRed[i];
            const uint32_t red = path == kSourceExpandOff ? c << 3 : (c << 3) | (c >> 2);
            EXPECT_EQ(got[i], 0xFF000000u | red) << "five-bit red " << c;
        }
    }
}

// A source draw whose SSB select is the source's SSB bit: the metadata of
// each drawn pixel carries the bit of the source pixel under it.
TEST(DbSource, SourceSsbBitsReachTheMetadata) {
    constexpr uint32_t kSource = 0x300000, kTarget = 0x100000, kStride = 8;
    std::vector<uint8_t> bytes(kStride * 2 * 432, 0);
    for (uint32_t i = 0; i < kStride; ++i) bytes[2 * i] = i % 2 ? 0x7C : 0xFC;  // red, SSB on even pixels
    CltMemorySnapshot snap;
    CltMemoryRange r;
    r.guest_address = kSource;
    r.bytes = bytes;
    snap.ranges.push_back(r);
    SoftCaptureBackend soft(640, 480, {});
    GuestCltInterpreter in(&soft);
    ListBuilder b;
    b.reg1(DBDESTBASEADDR, kTarget);
    source_copy_draw(b, kSource, kStride, 0, 2);
    ASSERT_TRUE(run(in, b, &snap).ok);
    std::vector<uint32_t> px(640 * 480);
    ASSERT_TRUE(soft.grab_clt_target_rgba(kTarget, px.data(), 640, 480));
    const std::vector<uint32_t>* meta = soft.metadata_plane(kTarget);
    ASSERT_NE(meta, nullptr);
    for (uint32_t i = 0; i < kStride; ++i) {
        EXPECT_EQ(px[i], 0xFF0000F8u) << i;
        EXPECT_EQ((*meta)[i] & 0xFFu, i % 2 ? 0u : 0xFFu) << i;
    }
    // The draw reads its source as one long row of rows, of the source's height.
    RecordingBackend rec;
    GuestCltInterpreter recorded(&rec);
    ListBuilder again;
    again.reg1(DBDESTBASEADDR, kTarget);
    source_copy_draw(again, kSource, kStride, 0, 2);
    ASSERT_TRUE(run(recorded, again, &snap).ok);
    const auto draws = rec.named("clt_draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0]->blend_state.db_source_linear, 1);
    EXPECT_NE(draws[0]->blend_state.db_source_cel, 0u);
    EXPECT_FLOAT_EQ(draws[0]->blend_state.db_source_height, 432.0f);
}

}  // namespace
}  // namespace tessel::test
