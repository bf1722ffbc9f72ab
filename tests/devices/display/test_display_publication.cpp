// Display publication: the converted image, its hash and clipping, view
// signals after presentation, withdrawal and the overlay pair.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "devices/display/display_publication.h"
#include "devices/display/mpeg_video_device.h"
#include "devices/display/te_device.h"
#include "test_gfx_fixture.h"

namespace {
using namespace gfx_test;

using namespace tessel::gfx;
using tessel::display::kPixels;

class DisplayTest : public GfxDeviceTest {
protected:
    // Publishes bitmap b on view v through ModifyGraphicsItemVA.
    uint32_t attach(Item v, Item b) { return call(1, v, tags_at(0x200000, {17, b, 0, 0})); }
    // A 32 x 32 view in the view list showing bitmap b.
    Item shown_view(Item b) {
        const Item v = view(6, 0, 0, 32, 32);
        EXPECT_EQ(call(3, v, 0), 0u);
        EXPECT_EQ(attach(v, b), v);
        return v;
    }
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
    EXPECT_EQ(px(0, 11), kBlack);             // nor onto the next line's start
    EXPECT_EQ(px(0, 12), kBlack);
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

TEST_F(DisplayTest, LineDoubledViewWhoseLastRowLandsOnTheLastLineWritesNoDouble) {
    // One line down: row 239 lands on 479 and its double, 480, is off the image.
    const uint32_t buf = 0x500000;
    const Item b = display_bitmap(320, 240, buf);
    const Item v = view(5, 0, 1, 320, 240);
    ASSERT_EQ(call(3, v, 0), 0u);
    for (uint32_t c = 0; c < 320; ++c) g_.poke16(buf + (239 * 320 + c) * 2, 0x7FFF);
    g_.poke16(buf + 0 * 2, 0x001F);
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0;
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(319, 479), kWhite);
    EXPECT_EQ(px(319, 478), kBlack);
    EXPECT_EQ(px(320, 479), kBlack);
    EXPECT_EQ(px(0, 0), kBlack);
    EXPECT_EQ(px(0, 1), 0xFFFF0000u);
    EXPECT_EQ(px(0, 2), 0xFFFF0000u);
}

TEST_F(DisplayTest, TheRowPastTheViewsHeightIsNotShown) {
    // Ten rows: the bitmap's row 10 lies outside the view and stays black.
    const uint32_t buf = 0x500000;
    const Item b = display_bitmap(320, 240, buf);
    const Item v = view(6, 0, 0, 32, 10);
    ASSERT_EQ(call(3, v, 0), 0u);
    g_.poke16(buf + (9 * 320) * 2, 0x001F);
    g_.poke16(buf + (10 * 320) * 2, 0x7FFF);
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0;
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(0, 9), 0xFFFF0000u);
    EXPECT_EQ(px(0, 10), kBlack);

    // So is the column past its width.
    const Item narrow = view(6, 0, 0, 10, 10);
    ASSERT_EQ(call(3, narrow, 0), 0u);
    g_.poke16(buf + 9 * 2, 0x001F);
    g_.poke16(buf + 10 * 2, 0x7FFF);
    ASSERT_EQ(attach(narrow, b), narrow);
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(9, 0), 0xFFFF0000u);
    EXPECT_EQ(px(10, 0), kBlack);
}

TEST_F(DisplayTest, LineDoubledViewOfTwoToTheThirtyFirstRowsShowsRowZeroOnTop) {
    // Row 2^31 would land on line 0 as well (32-bit), but it is one past
    // the last row, so row 0 is the one shown on lines 0 and 1.
    const uint32_t buf = 0x500000;
    const Item b = display_bitmap(320, 240, buf);
    const Item v = view(5, 0, 0, 1, 0x80000000u);
    ASSERT_EQ(call(3, v, 0), 0u);
    g_.poke16(buf, 0x7FFF);
    // Straight to the publisher: attaching refuses a view taller than its bitmap.
    ASSERT_EQ(m2_display_publish_view(v, gk_live_item(v), b, 1), v);
    uint64_t token = 0;
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(0, 0), kWhite);
    EXPECT_EQ(px(0, 1), kWhite);
}

// Publishing a view, movie or not, writes its bitmap and that bitmap's
// mirror into the view's record for the guest to read.
TEST_F(DisplayTest, PublishingWritesTheBitmapIntoTheViewRecord) {
    for (const uint32_t movie : {0u, 1u}) {
        SCOPED_TRACE(movie);
        g_.poke32(tessel::display::kMovieWord, movie);
        const Item b = display_bitmap(320, 240, 0x500000);
        const Item v = view(6, 0, 0, 320, 240);
        const uint32_t at = view_record_address(v);
        g_.poke32(at + 76, 0xA5A5A5A5u);
        g_.poke32(at + 80, 0x5A5A5A5Au);
        ASSERT_EQ(m2_display_publish_view(v, gk_live_item(v), b, 1), v);
        EXPECT_EQ(g_.peek32(at + 76), bitmap_mirror_address(b));
        EXPECT_EQ(g_.peek32(at + 80), b);
    }
    g_.poke32(tessel::display::kMovieWord, 0);
}

TEST_F(DisplayTest, TallViewShowsRowsTwoToFourEightyOne) {
    // A 640 x 65536 view that starts two rows above the image: rows 0 and 1
    // drop, row 2 lands on y 0 and row 481 on the last row, 479.
    const uint32_t buf = 0x1000000, rows = 65536;
    const Item b = display_bitmap(640, rows, buf);
    const Item v = view(6, 0, -2, 640, rows);
    ASSERT_EQ(call(3, v, 0), 0u);
    g_.poke16(buf + (1 * 640 + 3) * 2, 0x001F);
    g_.poke16(buf + (2 * 640 + 3) * 2, 0x7FFF);
    g_.poke16(buf + (481 * 640 + 639) * 2, 0x001F);
    g_.poke16(buf + (482 * 640 + 639) * 2, 0x7FFF);
    g_.poke16(buf + ((rows - 1) * 640) * 2, 0x7FFF);
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0;
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(3, 0), kWhite);
    EXPECT_EQ(image.back(), 0xFFFF0000u) << "row 479, column 639: the image's last pixel";
    EXPECT_EQ(px(638, 479), kBlack);
    EXPECT_EQ(px(639, 478), kBlack);
    EXPECT_EQ(px(0, 0), kBlack);

    // Line-doubled from three lines above: row 1 lands on -1 with its double
    // on 0, and is dropped whole; row 2 covers lines 1 and 2.
    const Item doubled = view(5, 0, -3, 640, 300);
    ASSERT_EQ(call(3, doubled, 0), 0u);
    g_.poke16(buf + (1 * 640 + 5) * 2, 0x7FFF);
    g_.poke16(buf + (2 * 640 + 5) * 2, 0x001F);
    ASSERT_EQ(attach(doubled, b), doubled);
    ASSERT_EQ(copy(&token), 1);
    EXPECT_EQ(px(5, 0), kBlack);
    EXPECT_EQ(px(5, 1), 0xFFFF0000u);
    EXPECT_EQ(px(5, 2), 0xFFFF0000u);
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

// Showing the device's frame buffer takes the display over from a view
// publication: the view's image is withdrawn.
TEST_F(DisplayTest, DisplayingTheFrameBufferWithdrawsTheViewImage) {
    using namespace tessel::te;
    const Item b = display_bitmap(32, 32, 0x500000);
    const Item v = shown_view(b);
    uint64_t before = 0;
    ASSERT_EQ(copy(&before), 1);
    const Item io = ioreq();
    ASSERT_EQ(gk_te_state_command(io, 0x210000, kCmdSetFrameBuffer, 0, b, 0, 0), 0u);
    ASSERT_EQ(gk_te_state_command(io, 0x210000, kCmdSetView, 0, v, 0, 0), 0u);
    ASSERT_EQ(gk_te_state_command(io, 0x210000, kCmdDisplayFrameBuffer, 0, 0, 0, 0), 0u);
    uint64_t after = 0;
    EXPECT_EQ(copy(&after), 0);
    EXPECT_GT(after, before);
}

// A view is published only with a live bitmap: without one it stays as it was.
TEST_F(DisplayTest, PublishingWithoutALiveBitmapLeavesTheView) {
    const Item v = view(6, 0, 0, 32, 32);
    GuestItemRecord* r = gk_live_item(v);
    ASSERT_NE(r, nullptr);
    const Item gone = display_bitmap(32, 32, 0x600000);
    gk_live_item(gone)->in_use = 0;
    for (const Item bitmap : {Item{0}, gone, v}) {
        EXPECT_EQ(m2_display_publish_view(v, r, bitmap, 0), v) << std::hex << bitmap;
        EXPECT_EQ(r->view_words[kViewBitmap], 0u) << std::hex << bitmap;
    }
}

TEST_F(DisplayTest, MovieModeNamesTheBufferAsTarget) {
    g_.poke32(tessel::display::kMovieWord, 1);
    shown_view(display_bitmap(32, 32, 0x500000));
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

std::atomic<bool> g_release_tasks{false};
// A task that stays live until the test releases it.
int32_t wait_for_release(M2Kernel*, void*) {
    while (!g_release_tasks.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}
int32_t end_at_once(M2Kernel*, void*) { return 0; }

class OverlayTest : public DisplayTest {
protected:
    void TearDown() override {
        g_release_tasks = true;
        for (Item t : live_) EXPECT_TRUE(wait_for([&] { return ended(t); }));
        g_release_tasks = false;
        // Let the ended threads leave their last unlock before the kernel goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        DisplayTest::TearDown();
    }
    bool ended(Item t) {
        uint32_t state = 0;
        if (m2k_query_task(k_, t, &state, nullptr) != 0) return true;
        return state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED;
    }
    // A guest task record of the given entry over a kernel task that waits
    // (live) or has ended.
    Item task(uint32_t entry, bool live) {
        const Item t = m2k_create_task_ex_priority(k_, live ? wait_for_release : end_at_once, nullptr, 100);
        EXPECT_NE(t, 0u);
        if (live)
            live_.push_back(t);
        else
            EXPECT_TRUE(wait_for([&] { return ended(t); }));
        for (GuestTaskRecord& r : g_gk.tasks) {
            if (r.in_use) continue;
            r.in_use = 1;
            r.task_item = t;
            r.guest_entry = entry;
            break;
        }
        return t;
    }
    std::vector<Item> live_;
};

TEST_F(OverlayTest, VideoStreamTaskLiveness) {
    struct Case {
        uint32_t entry;
        bool live;
        uint32_t expected;
    };
    // The ended task goes first: a live one keeps the run token.
    const Case cases[] = {
        {0x16A388, false, 0},  // completed
        {0x1692A0, true, 1},   // in the loaded image
        {0x6A388, true, 1},    // already an offset
        {0x1692A4, true, 0},   // another task
        {0x92A0, true, 0},     // 0x100000 less than the entry
    };
    for (const Case& c : cases) {
        std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
        task(c.entry, c.live);
        EXPECT_EQ(gk_video_stream_task_live(), c.expected) << std::hex << c.entry;
    }
    // A record without a task item does not count.
    std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
    g_gk.tasks[0].in_use = 1;
    g_gk.tasks[0].guest_entry = 0x1692A0;
    EXPECT_EQ(gk_video_stream_task_live(), 0u);
    std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
}

TEST_F(OverlayTest, PartnerSearchWithALiveStreamTask) {
    g_.poke32(tessel::display::kMovieWord, 1);
    const uint32_t size = 64 * 64 * 2;
    const uint32_t fb_buf = 0x600000;
    const Item fb = display_bitmap(64, 64, fb_buf);
    display_bitmap(32, 64, fb_buf - size / 2 - 2048);      // other size
    display_bitmap(32, 64, fb_buf + size + 2048);          // other size, at the frame buffer's own gap
    display_bitmap(64, 64, fb_buf - size - 2047);         // one byte off
    const Item partner = display_bitmap(64, 64, fb_buf - size - 2048);  // the partner
    g_gk.graphics.bitmap_d0006 = fb;
    EXPECT_EQ(m2_guest_video_overlay_active(), 0u);  // no stream task yet
    task(0x1692A0, true);
    EXPECT_EQ(m2_guest_video_overlay_active(), 1u);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(m2_guest_video_overlay_targets(&a, &b), 1);
    EXPECT_EQ(a, fb_buf - size - 2048);
    EXPECT_EQ(b, fb_buf);

    // A published buffer other than the frame buffer is the pair's first.
    const Item shown = display_bitmap(64, 64, 0x700000);
    const Item v = view(6, 0, 0, 64, 64);
    ASSERT_EQ(call(3, v, 0), 0u);
    ASSERT_EQ(attach(v, shown), v);
    ASSERT_EQ(m2_guest_video_overlay_targets(&a, &b), 1);
    EXPECT_EQ(a, 0x700000u);
    EXPECT_EQ(b, fb_buf);
    // The frame buffer itself published: its partner again.
    ASSERT_EQ(attach(v, fb), v);
    ASSERT_EQ(m2_guest_video_overlay_targets(&a, &b), 1);
    EXPECT_EQ(a, fb_buf - size - 2048);
    EXPECT_EQ(b, fb_buf);
    // A still published before the movie starts is the pair's first too.
    g_.poke32(tessel::display::kMovieWord, 0);
    ASSERT_EQ(attach(v, shown), v);
    g_.poke32(tessel::display::kMovieWord, 1);
    ASSERT_EQ(m2_guest_video_overlay_targets(&a, &b), 1);
    EXPECT_EQ(a, 0x700000u);
    EXPECT_EQ(b, fb_buf);
    ASSERT_EQ(attach(v, fb), v);

    // A frame-buffer item that is gone, or is no bitmap, names no buffer.
    const Item gone = display_bitmap(64, 64, 0x680000);
    gk_live_item(gone)->in_use = 0;
    for (const Item item : {gone, v}) {
        g_gk.graphics.bitmap_d0006 = item;
        a = b = 7;
        EXPECT_EQ(m2_guest_video_overlay_targets(&a, &b), 0) << std::hex << item;
        EXPECT_EQ(a, 7u);
    }
    g_gk.graphics.bitmap_d0006 = fb;
    // Nor is a partner record that is gone a partner.
    gk_live_item(partner)->in_use = 0;
    EXPECT_EQ(m2_guest_video_overlay_targets(&a, &b), 0);
    g_gk.items[gk_item_slot(partner)].in_use = 1;
    ASSERT_EQ(m2_guest_video_overlay_targets(&a, &b), 1);

    // Without the movie word nothing is overlaid.
    g_.poke32(tessel::display::kMovieWord, 0);
    EXPECT_EQ(m2_guest_video_overlay_targets(&a, &b), 0);
    EXPECT_EQ(m2_guest_video_overlay_active(), 0u);
    std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
}

// The view's owner gets the view's signals once the frame of the current
// publication has been shown: not for an older frame, not twice, and not
// after the view is withdrawn.
TEST_F(OverlayTest, PresentationSignalsTheViewOwnerOnce) {
    const Item owner = task(0, true);
    const uint32_t slot = (owner >> 4) & 0xFFu;
    const auto take_pending = [&] {
        EXPECT_EQ(m2k_lock(k_), 0);
        const uint32_t pending = k_->tasks[slot].pending_signals;
        k_->tasks[slot].pending_signals = 0;
        m2k_unlock(k_);
        return pending;
    };
    const Item b = display_bitmap(32, 32, 0x500000);
    const Item v = view(6, 0, 0, 32, 32);
    ASSERT_EQ(call(3, v, 0), 0u);
    GuestItemRecord* r = gk_live_item(v);
    r->view_owner = owner;
    r->view_words[kViewSignalMask1] = 0x4;
    r->view_words[kViewSignalMask2] = 0x80000000u;
    take_pending();
    ASSERT_EQ(attach(v, b), v);
    uint64_t token = 0;
    ASSERT_EQ(copy(&token), 1);
    m2_guest_display_presented(token - 1);
    EXPECT_EQ(take_pending(), 0u) << "an older frame";
    m2_guest_display_presented(token);
    EXPECT_EQ(take_pending(), 0x80000004u);
    m2_guest_display_presented(token);
    EXPECT_EQ(take_pending(), 0u) << "sent once";

    ASSERT_EQ(attach(v, b), v);
    ASSERT_EQ(call(5, v), 0u);
    copy(&token);
    m2_guest_display_presented(token);
    EXPECT_EQ(take_pending(), 0u) << "withdrawn";

    // A view outside the list still signals; withdrawing "no view" leaves
    // it, and a publication without signals sends none.
    const Item outside = view(6, 0, 0, 32, 32);
    GuestItemRecord* o = gk_live_item(outside);
    o->view_owner = owner;
    o->view_words[kViewSignalMask1] = 0x10;
    ASSERT_EQ(m2_display_publish_view(outside, o, b, 0), outside);
    copy(&token);
    m2_display_withdraw_view(0);
    uint64_t now = 0;
    copy(&now);
    EXPECT_EQ(now, token);
    m2_guest_display_presented(token);
    EXPECT_EQ(take_pending(), 0x10u);
    ASSERT_EQ(m2_display_publish_view(outside, o, b, 1), outside);
    copy(&token);
    m2_guest_display_presented(token);
    EXPECT_EQ(take_pending(), 0u) << "published without signals";
    // Through the folio, a set tag 1024 publishes without signals.
    for (const auto& [value, want] : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 0x10}}) {
        ASSERT_EQ(call(1, outside, tags_at(0x200000, {17, b, 1024, value, 0, 0})), outside);
        copy(&token);
        m2_guest_display_presented(token);
        EXPECT_EQ(take_pending(), want) << value;
    }
    std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
}

// A guest task switches the triangle engine between two frame buffers while
// the frame loop asks for the overlay pair: every answer names one of them
// whole, with its partner.
TEST_F(OverlayTest, PairWhileAGuestTaskSwitchesTheFrameBuffer) {
    g_.poke32(tessel::display::kMovieWord, 1);
    const uint32_t size = 64 * 64 * 2, low = 0x600000, high = low + size + 2048;
    const Item fbs[2] = {display_bitmap(64, 64, low), display_bitmap(64, 64, high)};
    const Item io = ioreq();
    ASSERT_EQ(gk_te_state_command(io, 0x210000, tessel::te::kCmdSetFrameBuffer, 0, fbs[0], 0, 0), 0u);
    task(0x1692A0, true);
    std::atomic<bool> switching{true};
    std::thread guest([&] {
        for (uint32_t k = 1; k <= 2000; ++k)
            gk_te_state_command(io, 0x210000, tessel::te::kCmdSetFrameBuffer, 0, fbs[k % 2], 0, 0);
        switching = false;
    });
    uint32_t answers = 0, wrong = 0;
    while (switching.load()) {
        uint32_t a = 0, b = 0;
        if (m2_guest_video_overlay_targets(&a, &b) != 1 || !((a == low && b == high) || (a == high && b == low)))
            ++wrong;
        ++answers;
    }
    guest.join();
    EXPECT_EQ(wrong, 0u) << "of " << answers << " answers";
    uint32_t a = 0, b = 0;
    ASSERT_EQ(m2_guest_video_overlay_targets(&a, &b), 1);
    EXPECT_EQ(a, high) << "the last set was the lower buffer";
    EXPECT_EQ(b, low);
    g_.poke32(tessel::display::kMovieWord, 0);
    std::memset(g_gk.tasks, 0, sizeof g_gk.tasks);
}

}  // namespace
