// Save-state pictures through the OpenGL renderer drawing at twice the
// display's size (M2_RENDER_SCALE=2, targets of 1280 x 960): what a state
// carries is the display frame's 640 x 480, whatever the renderer's scale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "graphics/gl/clean_renderer.h"
#include "tests/graphics/gl/gl_test_window.h"

namespace {

constexpr uint32_t kKey = 0x00476000, kOther = 0x004f0000;

// A 640 x 480 picture whose every pixel differs from its neighbours.
std::vector<uint32_t> coordinate_picture() {
    std::vector<uint32_t> img(640 * 480);
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            img[y * 640 + x] = (x & 0xFF) | (y & 0xFF) << 8 | ((x >> 8) | (y >> 8) << 4) << 16 | 0xFF000000u;
    return img;
}

}  // namespace

// A picture given before the first frame is held, and read back as given,
// until that frame sizes the pool: the target is then made at 1280 x 960
// with each picture pixel as a 2 x 2 block, and the picture read back at
// 640 x 480 is the one given, every pixel. A key without a target gives
// none.
TEST(CleanGlSaveStatePictures, GivenBeforeTheFirstFrameComeBackAtTheRenderersScale) {
    setenv("M2_RENDER_SCALE", "2", 1);
    SDL_Window* window = nullptr;
    tessel::CleanRenderer* r = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window);
    unsetenv("M2_RENDER_SCALE");
    if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    int w = 0, h = 0;
    r->get_size(&w, &h);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 960);
    const std::vector<uint32_t> img = coordinate_picture();
    std::vector<uint32_t> out(640 * 480, 0);
    EXPECT_FALSE(r->grab_target_picture(kKey, out.data(), 640, 480)) << "no target yet";
    // Pictures with no key, no pixels or no size are refused and held nowhere.
    EXPECT_FALSE(r->restore_target_picture(0, img.data(), 640, 480));
    EXPECT_FALSE(r->restore_target_picture(kOther, nullptr, 640, 480));
    EXPECT_FALSE(r->restore_target_picture(kOther, img.data(), 0, 480));
    EXPECT_FALSE(r->restore_target_picture(kOther, img.data(), 640, 0));
    EXPECT_FALSE(r->grab_target_picture(0, out.data(), 640, 480));
    EXPECT_FALSE(r->grab_target_picture(kOther, out.data(), 640, 480));
    // A second picture for a key still waiting replaces the first.
    const std::vector<uint32_t> grey(640 * 480, 0xFF808080u);
    ASSERT_TRUE(r->restore_target_picture(kKey, grey.data(), 640, 480));
    ASSERT_TRUE(r->restore_target_picture(kKey, img.data(), 640, 480));
    EXPECT_TRUE(r->target_pool().targets.empty()) << "no frame has sized the pool";
    ASSERT_TRUE(r->grab_target_picture(kKey, out.data(), 640, 480));
    EXPECT_TRUE(out == img) << "the picture waiting for the first frame";
    EXPECT_FALSE(r->grab_target_picture(kKey, out.data(), 0, 480)) << "an empty read";
    EXPECT_FALSE(r->grab_target_picture(kKey, out.data(), 640, 0)) << "an empty read";
    EXPECT_FALSE(r->grab_target_picture(kKey, nullptr, 640, 480)) << "nowhere to read to";
    // One pixel is a read: the centre of the picture.
    uint32_t centre = 0;
    ASSERT_TRUE(r->grab_target_picture(kKey, &centre, 1, 1));
    EXPECT_EQ(centre, img[size_t(240) * 640 + 320]);

    r->frame_begin(0.05f, 0.07f, 0.10f);
    ASSERT_EQ(r->target_pool().targets.count(kKey), 1u);
    std::vector<uint32_t> whole(1280 * 960, 0);
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, whole.data(), 1280, 960));
    for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {0, 479}, {639, 479}, {321, 233}})
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                EXPECT_EQ(whole[size_t(2 * y + dy) * 1280 + size_t(2 * x + dx)], img[size_t(y) * 640 + size_t(x)])
                    << x << "," << y << " block pixel " << dx << "," << dy;
    out.assign(out.size(), 0);
    ASSERT_TRUE(r->grab_target_picture(kKey, out.data(), 640, 480));
    EXPECT_TRUE(out == img) << "read back from the 1280 x 960 target";
    EXPECT_FALSE(r->grab_target_picture(kOther, out.data(), 640, 480));

    // Given once the pool has its size, a picture goes into its target at once.
    ASSERT_TRUE(r->restore_target_picture(kOther, img.data(), 640, 480));
    ASSERT_EQ(r->target_pool().targets.count(kOther), 1u);
    out.assign(out.size(), 0);
    ASSERT_TRUE(r->grab_target_picture(kOther, out.data(), 640, 480));
    EXPECT_TRUE(out == img);

    // A picture of the target's own size goes in as it is, pixel for pixel.
    std::vector<uint32_t> full(1280 * 960);
    for (uint32_t y = 0; y < 960; ++y)
        for (uint32_t x = 0; x < 1280; ++x) full[y * 1280 + x] = (x & 0xFF) | (y & 0xFF) << 8 | 0xA50000u | 0xFF000000u;
    ASSERT_TRUE(r->restore_target_picture(kKey, full.data(), 1280, 960));
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, whole.data(), 1280, 960));
    for (const auto& [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 959}, {1279, 959}, {641, 233}})
        EXPECT_EQ(whole[size_t(y) * 1280 + size_t(x)], full[size_t(y) * 1280 + size_t(x)]) << x << "," << y;

    // A picture of the target's width but half its height is stretched to
    // the target's size: each picture row fills two target rows.
    std::vector<uint32_t> wide(1280 * 480);
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 1280; ++x) wide[y * 1280 + x] = (x & 0xFF) | (y & 0xFF) << 8 | 0x5A0000u | 0xFF000000u;
    ASSERT_TRUE(r->restore_target_picture(kKey, wide.data(), 1280, 480));
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, whole.data(), 1280, 960));
    for (const auto& [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 479}, {1279, 479}, {641, 233}})
        for (int dy = 0; dy < 2; ++dy)
            EXPECT_EQ(whole[size_t(2 * y + dy) * 1280 + size_t(x)], wide[size_t(y) * 1280 + size_t(x)])
                << x << "," << y << " row " << dy;

    // A picture one row high, or one column wide, is restored too: its two
    // pixels each fill their half of the target, across or down.
    const uint32_t left = 0xFF2040F0u, right = 0xFF10E030u;
    const uint32_t pair[2] = {left, right};
    for (const auto& [pw, ph] : {std::pair{2, 1}, {1, 2}}) {
        SCOPED_TRACE(std::to_string(pw) + "x" + std::to_string(ph));
        ASSERT_TRUE(r->restore_target_picture(kKey, pair, pw, ph));
        ASSERT_TRUE(r->grab_clt_target_rgba(kKey, whole.data(), 1280, 960));
        for (const auto& [x, y] : {std::pair{0, 0}, {639, 479}, {640, 480}, {1279, 959}, {1279, 0}, {0, 959}}) {
            const bool second = pw == 2 ? x >= 640 : y >= 480;
            EXPECT_EQ(whole[size_t(y) * 1280 + size_t(x)], second ? right : left) << x << "," << y;
        }
    }
    tessel::test::close_gl_renderer(window, r);
}

// A picture waiting for the first frame goes into its target when that
// frame sizes the pool to a window one pixel wide or one pixel high: the
// target holds the picture's middle column or middle row.
TEST(CleanGlSaveStatePictures, RestoredIntoAPoolOnePixelWideOrHigh) {
    const std::vector<uint32_t> img = coordinate_picture();
    for (const auto& [ww, wh] : {std::pair{1, 480}, {640, 1}}) {
        SCOPED_TRACE(std::to_string(ww) + "x" + std::to_string(wh));
        SDL_Window* window = nullptr;
        tessel::CleanRenderer* r = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window);
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        SDL_SetWindowSize(window, ww, wh);
        SDL_SyncWindow(window);
        ASSERT_TRUE(r->restore_target_picture(kKey, img.data(), 640, 480));
        r->frame_begin(0, 0, 0);
        int w = 0, h = 0;
        r->get_size(&w, &h);
        ASSERT_EQ(w, ww);
        ASSERT_EQ(h, wh);
        ASSERT_EQ(r->target_pool().targets.count(kKey), 1u) << "made by the first frame";
        std::vector<uint32_t> line(static_cast<size_t>(ww) * wh, 0);
        ASSERT_TRUE(r->grab_clt_target_rgba(kKey, line.data(), ww, wh));
        for (size_t i : {size_t{0}, size_t{233}, line.size() - 1}) {
            const size_t want = ww == 1 ? i * 640 + 320 : 240 * 640 + i;
            EXPECT_EQ(line[i], img[want]) << "pixel " << i << ": the picture's middle column or row";
        }
        r->frame_present();
        tessel::test::close_gl_renderer(window, r);
    }
}

// A pool sized in one dimension only is not sized yet: the picture is held
// for the first frame, not refused, whichever dimension is the missing one,
// and that frame puts it in its target.
TEST(CleanGlSaveStatePictures, APoolSizedInOneDimensionHoldsThePicture) {
    SDL_Window* window = nullptr;
    tessel::CleanRenderer* r = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window);
    if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    const std::vector<uint32_t> img = coordinate_picture();
    std::vector<uint32_t> out(640 * 480, 0);
    for (const auto& [pw, ph] : {std::pair{640, 0}, {0, 480}}) {
        SCOPED_TRACE(std::to_string(pw) + "x" + std::to_string(ph));
        r->target_pool().width = pw;
        r->target_pool().height = ph;
        ASSERT_TRUE(r->restore_target_picture(kKey, img.data(), 640, 480));
        EXPECT_TRUE(r->target_pool().targets.empty());
        out.assign(out.size(), 0);
        ASSERT_TRUE(r->grab_target_picture(kKey, out.data(), 640, 480));
        EXPECT_TRUE(out == img) << "the picture held for the first frame";
    }
    r->target_pool().width = r->target_pool().height = 0;
    r->frame_begin(0, 0, 0);
    ASSERT_EQ(r->target_pool().targets.count(kKey), 1u) << "made by the first frame";
    out.assign(out.size(), 0);
    ASSERT_TRUE(r->grab_target_picture(kKey, out.data(), 640, 480));
    EXPECT_TRUE(out == img);
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}
