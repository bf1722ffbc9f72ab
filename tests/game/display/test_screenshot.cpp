// Screenshots through the real filesystem folio and command-list bridge:
// the game writes the bitmap being drawn into to "screenshot.<n>", which the
// host turns into the rendered frame plus a PPM preview in its screenshot
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/hang_wait.h"
#include "devices/fs/raw_files.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "kernel/os/gk_state.h"
#include "support/recording_backend.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kScreenshot = 0x1124e8;
constexpr uint32_t kCount = 0x17a874, kFormat = 0x1126ab, kOpenFailed = 0x1126b9, kWriteFailed = 0x1126cf;
constexpr uint32_t kRec = 0x500004;
constexpr uint32_t kPixels = 0x800000, kFrameBytes = 0x79800, kBitmap = 0x1001;

// Render targets of one colour: red, so every pixel reads back as 0x7C00.
class RedBackend : public tessel::BackendImpl<RedBackend, tessel::test::RecordingBackend> {
public:
    bool grab_clt_target_rgba(unsigned, uint32_t* out, int w, int h) override {
        for (int i = 0; i < w * h; ++i) out[i] = 0xFF0000FFu;
        return true;
    }
    bool grab_clt_target_window_metadata(unsigned, uint32_t* out, int, int, int w, int h) override {
        for (int i = 0; i < w * h; ++i) out[i] = 0;
        return true;
    }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScreenshotTest : public ::testing::Test {
public:
    void SetUp() override {
        setenv("M2_SCREENSHOT_ROOT", (shots_root.path() / "shots").c_str(), 1);
        folders = std::make_unique<GameFolders>();
        m2k_init(&kernel);
        ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
        bridge = std::make_unique<tessel::GuestCltBridge>(&backend);
        m2_guest_graphics_bitmap_buffer_c(kBitmap, kPixels, kFrameBytes);
        m2_guest_graphics_state_c(0, 0, 0, 1, kBitmap, 0, 32, 24, 576, 432, 640, 480);
        g().poke_string(kFormat, "screenshot.%d");
        g().poke_string(kOpenFailed, "open failed\n");
        g().poke_string(kWriteFailed, "write failed\n");
        // Drawing into bitmap 1 of two: its record holds the pixel buffer.
        g().poke32(kRec + 72, 1);
        g().poke32(kRec + 56, 0x700100);
        g().poke32(0x700100 + 76, kPixels);
    }
    void TearDown() override {
        bridge.reset();
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel);
        folders.reset();
        unsetenv("M2_SCREENSHOT_ROOT");
    }
    TestGuest& g() { return bed.guest(); }

    // Runs the screenshot on a guest thread while this thread serves the
    // framebuffer read, as the frame loop does; bounded in time.
    RunResult shoot() {
        std::atomic<bool> done{false};
        RunResult r;
        bed.ctx()->r[3] = kRec;
        std::thread guest([&] {
            r = bed.run(kScreenshot);
            done = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
        while (!done && std::chrono::steady_clock::now() < end) {
            if (bridge) bridge->service_framebuffer_reads();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done && bridge) bridge->detach();  // frees the waiting read so the test ends
        guest.join();
        EXPECT_TRUE(done.load());
        return r;
    }

    TranslatedBed bed;
    TempDir shots_root;
    std::unique_ptr<GameFolders> folders;
    M2Kernel kernel;
    RedBackend backend;
    std::unique_ptr<tessel::GuestCltBridge> bridge;
};

TEST_F(ScreenshotTest, TwoScreenshotsLandAsNumberedFilesWithPreviews) {
    g().poke32(kCount, 41);
    for (int i = 0; i < 2; ++i) {
        const RunResult r = shoot();
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    EXPECT_EQ(g().peek32(kCount), 43u);
    const auto shots = shots_root.path() / "shots";
    for (const char* name : {"screenshot.41", "screenshot.42"}) {
        const std::string bytes = slurp(shots / name);
        ASSERT_EQ(bytes.size(), kFrameBytes) << name;
        EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x7C) << name;
        EXPECT_EQ(static_cast<uint8_t>(bytes[kFrameBytes - 2]), 0x7C) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(shots / (std::string(name) + ".ppm"))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(shots / "screenshot.43"));
    EXPECT_FALSE(std::filesystem::exists(folders->data() / "screenshot.41"));
    // Each file is closed from the routine's own call site.
    const auto closes = bed.selectors(4, 36);
    ASSERT_EQ(closes.size(), 2u);
    for (const CallRecord& c : closes) EXPECT_EQ(c.pc, 0x12598u);
}

// A file that cannot be opened or written costs the picture, not the game.
TEST_F(ScreenshotTest, RefusedOpenOrWritePrintsAndReturns) {
    g().poke_string(kFormat, "/no/shot.%d");  // on the read-only disc volume
    g().poke32(kCount, 3);
    RunResult r = shoot();
    EXPECT_FALSE(r.exited);
    EXPECT_NE(bed.printed().find("open failed"), std::string::npos);
    EXPECT_TRUE(bed.selectors(4, 38).empty());
    EXPECT_EQ(g().peek32(kCount), 4u);

    // Without a frame to read back the write is refused; the file is closed.
    bridge.reset();
    g().poke_string(kFormat, "screenshot.%d");
    r = shoot();
    EXPECT_FALSE(r.exited);
    EXPECT_NE(bed.printed().find("write failed"), std::string::npos);
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u);
    for (const auto& slot : tessel::g_raw) EXPECT_EQ(slot.handle, 0u);
}

}  // namespace
