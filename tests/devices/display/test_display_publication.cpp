// Display publication: the converted image, its hash and clipping, view
// signals after presentation, withdrawal and the overlay pair.
#include <vector>

#include "devices/display/display_publication.h"
#include "test_gfx_fixture.h"

namespace gfx_test {
namespace {

using namespace tessel::gfx;
using tessel::display::kPixels;

class DisplayTest : public GfxDeviceTest {
protected:
    // Publishes bitmap b on view v through ModifyGraphicsItemVA.
    uint32_t attach(Item v, Item b) { return call(1, v, tags_at(0x200000, {17, b, 0, 0})); }
    int32_t copy(uint64_t* token, uint64_t* hash = nullptr) {
        return m2_guest_display_copy_hashed(image.data(), image.size(), token, hash);
    }
    uint32_t px(uint32_t x, uint32_t y) const { return image[y * 640 + x]; }
    std::vector<uint32_t> image = std::vector<uint32_t>(kPixels, 0);
};

constexpr uint32_t kWhite = 0xFFFFFFFFu, kBlack = 0xFF000000u;

TEST_F(DisplayTest, PublishedImageConvertsAndClips) {
    const uint32_t buf = 0x500000;
    const Item b = display_bitmap(320, 240, buf);
    const Item v = view(6, 600, 10, 100, 2);
    ASSERT_EQ(call(3, v, 0), 0u);
    for (uint32_t c = 0; c < 100; ++c) {
        g_.poke16(buf + c * 2, c == 0 ? 0x7FFF : (c == 1 ? 0x8000 : 0x001F));
        g_.poke16(buf + (320 + c) * 2, 0xFFFF);
    }
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0, hash = 0;
    ASSERT_EQ(copy(&token, &hash), 1);
    EXPECT_EQ(px(600, 10), kWhite);
    EXPECT_EQ(px(601, 10), kBlack);           // bit 15 ignored
    EXPECT_EQ(px(602, 10), 0xFFFF0000u);      // 0x001F: blue
    EXPECT_EQ(px(639, 10), 0xFFFF0000u);      // last column shown
    EXPECT_EQ(px(0, 10), kBlack);             // nothing wraps to the left
    EXPECT_EQ(px(639, 11), kWhite);           // second row (0xFFFF ignores bit 15)
    EXPECT_EQ(px(600, 12), kBlack);
    EXPECT_NE(hash, 0u);
    EXPECT_EQ(hash, tessel::display::image_hash(image.data(), kPixels));

    // Too small a destination copies nothing.
    std::vector<uint32_t> small(kPixels - 1, 0);
    uint64_t t2 = 77;
    EXPECT_EQ(m2_guest_display_copy_hashed(small.data(), small.size(), &t2, nullptr), 0);
    EXPECT_EQ(t2, 77u);
    EXPECT_EQ(m2_guest_display_copy_hashed(image.data(), image.size(), nullptr, nullptr), 0);
}

TEST_F(DisplayTest, LineDoubledViewStopsAtTheLastLine) {
    const uint32_t buf = 0x500000;
    const Item b = display_bitmap(320, 240, buf);
    const Item v = view(5, 0, 0, 320, 240);
    ASSERT_EQ(call(3, v, 0), 0u);
    for (uint32_t c = 0; c < 320; ++c) g_.poke16(buf + (239 * 320 + c) * 2, 0x7FFF);
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0;
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(5, 478), kWhite);
    EXPECT_EQ(px(5, 479), kWhite);
    EXPECT_EQ(px(5, 477), kBlack);
}

TEST_F(DisplayTest, ViewOutsideTheListPublishesNoImageButSignalsAfterPresentation) {
    const Item b = display_bitmap(32, 32, 0x500000);
    const Item v = view(6, 0, 0, 32, 32);
    gk_live_item(v)->view_words[kViewSignalMask1] = 0x4;
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0, hash = 9;
    EXPECT_EQ(copy(&token, &hash), 0);
    EXPECT_EQ(hash, 0u);
    EXPECT_EQ(m2_guest_display_te_target(), 0u);
    // Presentation of an older generation keeps nothing from being sent
    // later; without a task nothing is sent at all.
    m2_guest_display_presented(token - 1);
    m2_guest_display_presented(token);
}

TEST_F(DisplayTest, RemoveViewWithdrawsOnlyTheDisplayedView) {
    const Item b = display_bitmap(32, 32, 0x500000);
    const Item shown = view(6, 0, 0, 32, 32);
    const Item other = view(6, 0, 0, 32, 32);
    ASSERT_EQ(call(3, shown, 0), 0u);
    ASSERT_EQ(call(3, other, 0), 0u);
    ASSERT_EQ(attach(shown, b), shown);
    uint64_t before = 0;
    ASSERT_EQ(copy(&before), 1);
    EXPECT_EQ(call(5, other), 0u);
    uint64_t after = 0;
    EXPECT_EQ(copy(&after), 1);
    EXPECT_EQ(after, before);
    EXPECT_EQ(call(5, shown), 0u);
    EXPECT_EQ(copy(&after), 0);
    EXPECT_EQ(after, before + 1);
}

TEST_F(DisplayTest, MovieModeNamesTheBufferAsTarget) {
    g_.poke32(tessel::display::kMovieWord, 1);
    const Item b = display_bitmap(32, 32, 0x500000);
    const Item v = view(6, 0, 0, 32, 32);
    ASSERT_EQ(call(3, v, 0), 0u);
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0;
    EXPECT_EQ(copy(&token), 0);
    EXPECT_EQ(m2_guest_display_te_target(), 0x500000u);
}

TEST_F(DisplayTest, OverlayPartnerSearch) {
    // Without a live video-stream task there is no overlay pair.
    g_.poke32(tessel::display::kMovieWord, 1);
    const uint32_t size = 64 * 64 * 2;
    const Item fb = display_bitmap(64, 64, 0x600000);
    display_bitmap(64, 64, 0x600000 - size - 2048);
    g_gk.graphics.bitmap_d0006 = fb;
    uint32_t a = 0, b = 0;
    EXPECT_EQ(m2_guest_video_overlay_targets(&a, &b), 0);
    EXPECT_EQ(m2_guest_video_overlay_targets(nullptr, &b), 0);
}

}  // namespace
}  // namespace gfx_test
