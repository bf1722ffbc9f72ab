// Graphics folio: bitmap configuration and buffers, the bitmap's guest record,
// view checks, the view list and the tag query.
#include <cstdio>
#include <string>

#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/clt/test_bridge_util.h"
#include "runtime/selector_path.h"
#include "test_gfx_fixture.h"
#include "tests/devices/diag_env.h"

namespace {
using namespace gfx_test;

using namespace tessel::gfx;

TEST_F(GfxDeviceTest, ConfigureDefaultsAndClipSwitchOrder) {
    const Item a = gk_mint_item("b", GK_CTYPE_BITMAP, 0, 0, 0);
    GuestItemRecord* r = gk_live_item(a);
    r->bitmap_alloc_care_mask = 31;  // what a modify of an aligned bitmap left
    r->bitmap_alloc_flags = 0x11u;
    r->bitmap_alloc_state_bits = 0x22u;
    ASSERT_TRUE(gk_configure_bitmap_item(r, nullptr, 0));
    EXPECT_EQ(r->bitmap_alloc_care_mask, 0u);
    EXPECT_EQ(r->bitmap_alloc_flags, 0u);
    EXPECT_EQ(r->bitmap_alloc_state_bits, 0u);
    EXPECT_EQ(r->bitmap_width, 320u);
    EXPECT_EQ(r->bitmap_buffer_size, 153600u);
    EXPECT_EQ(r->bitmap_clip_height, 240u);

    // Each flag tag sets or clears its own bit only.
    const uint32_t flags[] = {1024, 1, 1025, 1, 1026, 1, 1280, 1, 1026, 0, 1025, 0, 1280, 0, 1024, 0};
    ASSERT_TRUE(gk_configure_bitmap_item(r, flags, 4));
    EXPECT_EQ(r->bitmap_flags, 0xFu);
    ASSERT_TRUE(gk_configure_bitmap_item(r, flags, 5));
    EXPECT_EQ(r->bitmap_flags, 0xBu);
    ASSERT_TRUE(gk_configure_bitmap_item(r, flags, 6));
    EXPECT_EQ(r->bitmap_flags, 0x9u);
    ASSERT_TRUE(gk_configure_bitmap_item(r, flags, 7));
    EXPECT_EQ(r->bitmap_flags, 0x1u);
    ASSERT_TRUE(gk_configure_bitmap_item(r, flags, 8));
    EXPECT_EQ(r->bitmap_flags, 0x0u);
    const uint32_t last_alone[] = {1280, 1};
    ASSERT_TRUE(gk_configure_bitmap_item(r, last_alone, 1));
    EXPECT_EQ(r->bitmap_flags, 0x8u);

    // 1283 before a clip tag keeps the explicit clip; after it, the whole bitmap.
    const uint32_t keep[] = {10, 100, 11, 50, 1283, 1, 13, 20, 14, 10};
    ASSERT_TRUE(gk_configure_bitmap_item(r, keep, 5));
    EXPECT_EQ(r->bitmap_clip_width, 20u);
    const uint32_t whole[] = {10, 100, 11, 50, 15, 3, 16, 2, 13, 20, 14, 10, 1283, 1};
    ASSERT_TRUE(gk_configure_bitmap_item(r, whole, 7));
    EXPECT_EQ(r->bitmap_clip_x, 0u);
    EXPECT_EQ(r->bitmap_clip_y, 0u);
    EXPECT_EQ(r->bitmap_clip_width, 100u);
    EXPECT_EQ(r->bitmap_clip_height, 50u);
}

TEST_F(GfxDeviceTest, ConfigureRejectsLeaveRecordUnchanged) {
    const Item a = bitmap({10, 64, 11, 32});
    GuestItemRecord* r = gk_live_item(a);
    const uint32_t cases[][4] = {
        {12, 4, 0, 0},          // type out of range
        {12, 3, 1024, 1},       // type 3 with flag 0x1
        {13, 400, 0, 0},        // clip wider than the bitmap
        {1281, 0x12348, 0, 0},  // link to no bitmap
        {1281, 1, 0, 0},        // link to item 1, no bitmap either
        {77, 1, 0, 0},          // unknown tag
        {17, 0x10000000, 0, 0}, // buffer out of range
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(gk_configure_bitmap_item(r, c, 2)) << c[0];
        EXPECT_EQ(r->bitmap_width, 64u);
        EXPECT_EQ(r->bitmap_type, 1u);
    }
    // A count of tags with no list.
    EXPECT_FALSE(gk_configure_bitmap_item(r, nullptr, 1));
    EXPECT_EQ(r->bitmap_width, 64u);
    // The last byte of guest memory is still an address the tag may name.
    const uint32_t last_byte[] = {17, 0x0FFFFFFF};
    ASSERT_TRUE(gk_configure_bitmap_item(r, last_byte, 1));
    EXPECT_EQ(r->bitmap_buffer, 0x0FFFFFFFu);
}

// An explicit clip may reach the bitmap's right and bottom edges, not pass them.
TEST_F(GfxDeviceTest, ConfigureClipFitsUpToTheEdges) {
    struct Case {
        uint32_t x, y, w, h;
        bool ok;
    } const cases[] = {
        {4, 0, 60, 32, true},  {4, 0, 61, 32, false}, {0, 2, 64, 30, true}, {0, 2, 64, 31, false},
        {64, 32, 0, 0, true},  {65, 0, 0, 0, false},  {0, 33, 0, 0, false},
    };
    for (const Case& c : cases) {
        const Item a = gk_mint_item("b", GK_CTYPE_BITMAP, 0, 0, 0);
        GuestItemRecord* r = gk_live_item(a);
        const uint32_t tags[] = {10, 64, 11, 32, 15, c.x, 16, c.y, 13, c.w, 14, c.h};
        EXPECT_EQ(gk_configure_bitmap_item(r, tags, 6), c.ok) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(r->bitmap_clip_x, c.x);
            EXPECT_EQ(r->bitmap_clip_y, c.y);
            EXPECT_EQ(r->bitmap_clip_width, c.w);
            EXPECT_EQ(r->bitmap_clip_height, c.h);
        }
    }
}

// A buffer may end at the end of guest memory, not one word past it; so
// may the buffer of a bitmap a view shows.
TEST_F(GfxDeviceTest, BitmapBuffersEndWithinMemory) {
    const Item b = bitmap({10, 16, 11, 8, 1024, 1});
    GuestItemRecord* r = gk_live_item(b);
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, M2_DEVICE_MEMORY_LIMIT - 252, 0, 0})), 0xFFFFFFFFu);
    EXPECT_EQ(r->bitmap_buffer, 0u);
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, M2_DEVICE_MEMORY_LIMIT - 256, 0, 0})), b);
    EXPECT_EQ(r->bitmap_buffer, M2_DEVICE_MEMORY_LIMIT - 256);

    const Item shown = display_bitmap(16, 8, M2_DEVICE_MEMORY_LIMIT - 256);
    const Item v = view(6, 0, 0, 16, 8);
    gk_live_item(shown)->bitmap_buffer = M2_DEVICE_MEMORY_LIMIT - 252;
    EXPECT_EQ(call(1, v, tags_at(0x200000, {17, shown, 0, 0})), kErrBitmap);
    gk_live_item(shown)->bitmap_buffer = 0;  // no buffer at all
    EXPECT_EQ(call(1, v, tags_at(0x200000, {17, shown, 0, 0})), kErrBitmap);
    gk_live_item(shown)->bitmap_buffer = M2_DEVICE_MEMORY_LIMIT - 256;
    EXPECT_EQ(call(1, v, tags_at(0x200000, {17, shown, 0, 0})), v);
    EXPECT_EQ(gk_live_item(v)->view_words[kViewBitmap], shown);
}

// A bitmap's tag list ends at tag 0; tags 1 to 9 are skipped and an
// unknown tag refuses the whole list.
TEST_F(GfxDeviceTest, BitmapTagListEndsAtZeroAndSkipsTheLowTags) {
    GuestItemRecord r{};
    const uint32_t ended[] = {10, 16, 0, 0, 11, 8};
    ASSERT_TRUE(gk_configure_bitmap_item(&r, ended, 3));
    EXPECT_EQ(r.bitmap_width, 16u);
    EXPECT_EQ(r.bitmap_height, 240u);
    const uint32_t skipped[] = {1, 5, 9, 7, 11, 8};
    ASSERT_TRUE(gk_configure_bitmap_item(&r, skipped, 3));
    EXPECT_EQ(r.bitmap_width, 320u);
    EXPECT_EQ(r.bitmap_height, 8u);
    const uint32_t unknown[] = {18, 1};
    EXPECT_FALSE(gk_configure_bitmap_item(&r, unknown, 1));
}

TEST_F(GfxDeviceTest, ModifyBitmapBufferAndMirror) {
    const Item b = bitmap({10, 16, 11, 8, 15, 3, 16, 2, 13, 10, 14, 6, 1024, 1});  // a clip inside
    GuestItemRecord* r = gk_live_item(b);
    const uint32_t mirror = bitmap_mirror_address(b);
    EXPECT_EQ(mirror, 0x311000u + 0x80 * ((b >> 4) & 0xFF));

    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 0x00100002, 0, 0})), 0xFFFFFFFFu);  // misaligned
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 1, 0, 0})), 0xFFFFFFFFu);
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 0x00100000, 1, 2, 0, 0})), 0xFFFFFFFFu);  // two pairs
    EXPECT_EQ(r->bitmap_buffer, 0u);

    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 0x00100000, 0, 0})), b);
    EXPECT_EQ(r->bitmap_buffer, 0x00100000u);
    EXPECT_EQ(r->bitmap_alloc_care_mask, 3u);
    EXPECT_EQ(g_.peek8(mirror + 8), 2);
    EXPECT_EQ(g_.peek8(mirror + 9), 1);
    EXPECT_EQ(g_.peek8(mirror + 11), 0xE0);
    EXPECT_EQ(g_.peek32(mirror + 12), 100u);
    EXPECT_EQ(g_.peek32(mirror + 24), b);
    // Size, clip, buffer size, allocation words, buffer, type and flags.
    const uint32_t words[] = {16, 8, 3, 2, 10, 6, 256, r->bitmap_alloc_flags, 3, r->bitmap_alloc_state_bits,
                              0x00100000u, 1, 1};
    for (uint32_t i = 0; i < std::size(words); ++i) EXPECT_EQ(g_.peek32(mirror + 36 + 4 * i), words[i]) << 36 + 4 * i;

    // The creation's tag 12 is published in the mirror's fifth word.
    gk_live_item(b)->tag12_value = 3;
    ASSERT_EQ(call(1, b, tags_at(0x200000, {17, 0x00100000, 0, 0})), b);
    EXPECT_EQ(g_.peek32(mirror + 16), 3u);

    // (17, 0)(0) detaches the buffer.
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 0, 0, 0})), b);
    EXPECT_EQ(r->bitmap_buffer, 0u);
    EXPECT_EQ(r->bitmap_buffer_size, 256u);
}

// A buffer given to a bitmap is registered with the triangle-engine bridge
// as the bitmap's frame-buffer span (so the bridge can serve reads of it);
// a later buffer moves the span, (17, 0)(0) removes it, and a refused modify
// leaves the spans as they were.
TEST_F(GfxDeviceTest, ABitmapsBufferIsItsSpanOnTheBridge) {
    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    const Item b = bitmap({10, 576, 11, 432, 1024, 1});  // 576 x 432, 16 bits: a whole frame
    const Item other = bitmap({10, 16, 11, 8});
    ASSERT_EQ(gk_live_item(b)->bitmap_buffer_size, tessel::kFb16Bytes);
    const auto spans = [&] {
        std::vector<std::vector<uint32_t>> out;
        for (const tessel::CltFbSpan& s : bridge.spans_for_testing()) out.push_back({s.item, s.address, s.size});
        return out;
    };
    using Spans = std::vector<std::vector<uint32_t>>;
    EXPECT_EQ(spans(), Spans{});

    ASSERT_EQ(call(1, b, tags_at(0x200000, {17, 0x00100000, 0, 0})), b);
    EXPECT_EQ(spans(), (Spans{{b, 0x00100000u, tessel::kFb16Bytes}}));
    ASSERT_EQ(call(1, other, tags_at(0x200000, {17, 0x00300000, 0, 0})), other);
    EXPECT_EQ(spans(), (Spans{{b, 0x00100000u, tessel::kFb16Bytes}, {other, 0x00300000u, 256u}}));

    // Refused lists touch no span.
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 0x00180002, 0, 0})), 0xFFFFFFFFu);
    EXPECT_EQ(call(1, b, tags_at(0x200000, {17, 0x00180000, 1, 2, 0, 0})), 0xFFFFFFFFu);
    EXPECT_EQ(spans(), (Spans{{b, 0x00100000u, tessel::kFb16Bytes}, {other, 0x00300000u, 256u}}));

    // A new buffer moves the span; the bridge then serves a read there only.
    ASSERT_EQ(call(1, b, tags_at(0x200000, {17, 0x00180000, 0, 0})), b);
    EXPECT_EQ(spans(), (Spans{{b, 0x00180000u, tessel::kFb16Bytes}, {other, 0x00300000u, 256u}}));

    ASSERT_EQ(call(1, b, tags_at(0x200000, {17, 0, 0, 0})), b);
    EXPECT_EQ(spans(), (Spans{{other, 0x00300000u, 256u}}));
}

// A buffer given to a bitmap sets the care mask of its allocation by the
// bitmap's flags, alignment first; the mask is published at the object's +68.
TEST_F(GfxDeviceTest, ABufferSetsTheCareMaskByTheBitmapsFlags) {
    struct Case {
        uint32_t flag_tag;  // 0: no flag
        uint32_t mask;
    } const cases[] = {{0, 0}, {1024, 3}, {1025, 3}, {1026, 31}, {1280, 0}};
    for (const Case& c : cases) {
        const Item b = c.flag_tag ? bitmap({10, 16, 11, 8, c.flag_tag, 1}) : bitmap({10, 16, 11, 8});
        GuestItemRecord* r = gk_live_item(b);
        r->bitmap_alloc_care_mask = 0x55u;  // whatever an earlier buffer left
        r->bitmap_alloc_state_bits = 0x66u;
        ASSERT_EQ(call(1, b, tags_at(0x200000, {17, 0x00100000, 0, 0})), b) << c.flag_tag;
        EXPECT_EQ(r->bitmap_alloc_care_mask, c.mask) << c.flag_tag;
        EXPECT_EQ(r->bitmap_alloc_state_bits, 0u) << c.flag_tag;
        EXPECT_EQ(g_.peek32(bitmap_mirror_address(b) + 72), 0u) << c.flag_tag;
        EXPECT_EQ(g_.peek32(bitmap_mirror_address(b) + 68), c.mask) << c.flag_tag;
    }
    const Item both = bitmap({10, 16, 11, 8, 1024, 1, 1026, 1});
    ASSERT_EQ(call(1, both, tags_at(0x200000, {17, 0x00100000, 0, 0})), both);
    EXPECT_EQ(gk_live_item(both)->bitmap_alloc_care_mask, 31u);
}

// Under the input switch each buffer change of a bitmap prints its line, the
// first 64 only.
bool g_modify_lines_spent = false;

TEST_F(GfxDeviceTest, ModifyLinesStopAfterSixtyFour) {
    const Item b = bitmap({10, 16, 11, 8});
    const uint32_t tags = tags_at(0x200000, {17, 0x00100000, 0, 0});
    const devices_test::DiagEnv env({{"M2_STATE2_INPUT_PROV", "1"}});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 66; ++i) ASSERT_EQ(call(1, b, tags), b);
    const std::string err = testing::internal::GetCapturedStderr();
    char line[160];
    std::snprintf(line, sizeof line, "[gk-input] ModifyGraphicsItemVA pc=0x1000 item=%#x tag=0x11 buffer=0x100000 -> %#x\n",
                  b, b);
    size_t n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    // The 64 lines are the process's: a second run of this test in the same
    // process (a repeated run) finds them spent.
    if (n == 0 && g_modify_lines_spent) GTEST_SKIP() << "this process has printed its 64 lines already";
    g_modify_lines_spent = true;
    EXPECT_EQ(n, 64u) << err.substr(0, 300);
}

// The guest's bitmap object carries the allocation words and the buffer,
// each in its own word; no record configures nothing.
TEST_F(GfxDeviceTest, TheBitmapObjectCarriesTheAllocationWords) {
    const Item b = bitmap({17, 0x100000});
    GuestItemRecord* r = gk_live_item(b);
    r->bitmap_alloc_flags = 0x11111111u;
    r->bitmap_alloc_care_mask = 0x22222222u;
    r->bitmap_alloc_state_bits = 0x33333333u;
    gk_publish_bitmap_object(b, r);
    const uint32_t at = bitmap_mirror_address(b);
    EXPECT_EQ(g_.peek32(at + 64), 0x11111111u);
    EXPECT_EQ(g_.peek32(at + 68), 0x22222222u);
    EXPECT_EQ(g_.peek32(at + 72), 0x33333333u);
    EXPECT_EQ(g_.peek32(at + 76), 0x100000u);
    EXPECT_FALSE(gk_configure_bitmap_item(nullptr, nullptr, 0));
    g_.poke32(at + 8, 0x44444444u);
    gk_publish_bitmap_object(b, nullptr);  // no record: the object stays as it was
    EXPECT_EQ(g_.peek32(at + 8), 0x44444444u);
}

// Publishing the object files its whole mirror as a host write, made at the
// running guest code's pc.
TEST_F(GfxDeviceTest, TheBitmapObjectIsFiledAsAHostWriteAtTheCallersPc) {
    const devices_test::ProvenanceScope scope(devices_test::host_write_hooks());
    g_gk_active_cpu = g_.ctx();
    g_.ctx()->pc = 0x104000;
    const Item b = bitmap({10, 16, 11, 8});
    m2_provenance_active = 1;
    gk_publish_bitmap_object(b, gk_live_item(b));
    m2_provenance_active = 0;
    const devices_test::HostWrite* w = devices_test::host_write_at(bitmap_mirror_address(b));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->length, kBitmapMirrorSize);
    EXPECT_EQ(w->pc, 0x104000u);
}

TEST_F(GfxDeviceTest, LinkToDeletedBitmapPublishesZero) {
    const Item target = bitmap({});
    const Item linked = bitmap({1281, target});
    gk_publish_bitmap_object(linked, gk_live_item(linked));
    EXPECT_EQ(g_.peek32(bitmap_mirror_address(linked) + 96), bitmap_mirror_address(target));
    gk_live_item(target)->in_use = 0;  // the target goes away
    gk_publish_bitmap_object(linked, gk_live_item(linked));
    EXPECT_EQ(g_.peek32(bitmap_mirror_address(linked) + 96), 0u);
}

// A view with no record publishes nothing over its record's bitmap words.
TEST_F(GfxDeviceTest, AViewWithoutARecordPublishesNoBitmap) {
    const Item v = view(6, 0, 0, 10, 10);
    const uint32_t at = view_record_address(v);
    g_.poke32(at + 76, 0xA5A5A5A5u);
    g_.poke32(at + 80, 0x5A5A5A5Au);
    gk_publish_view_bitmap_attachment(v, nullptr);
    EXPECT_EQ(g_.peek32(at + 76), 0xA5A5A5A5u);
    EXPECT_EQ(g_.peek32(at + 80), 0x5A5A5A5Au);
}

// ModifyGraphicsItem leaves alone what is no live graphics record: an item of
// another kind, one of an older generation, a deleted bitmap.
TEST_F(GfxDeviceTest, ModifyRefusesItemsThatAreNoLiveRecord) {
    const Item b = bitmap({10, 16, 11, 8});
    const Item gone = bitmap({10, 16, 11, 8});
    gk_live_item(gone)->in_use = 0;
    tags_at(0x200000, {17, 0x100000, 0, 0});
    for (const Item it : {(b & ~0xFu) | 0x2u, b ^ 0x1000u, gone}) {
        SCOPED_TRACE(it);
        EXPECT_EQ(call(1, it, 0x200000), 0xFFFFFFFFu);
    }
    EXPECT_EQ(gk_live_item(b)->bitmap_buffer, 0u);
    EXPECT_EQ(call(1, b, 0x200000), b);
    EXPECT_EQ(gk_live_item(b)->bitmap_buffer, 0x100000u);
}

TEST_F(GfxDeviceTest, ViewTagListAndChecks) {
    const Item b = display_bitmap(320, 240, 0x500000);
    const Item v = view(6, 0, 0, 320, 240);
    const uint32_t list = 0x200000;

    // 31 pairs and a terminator are accepted; 32 unterminated pairs are not.
    std::vector<uint32_t> words;
    for (int i = 0; i < 31; ++i) words.insert(words.end(), {17, b});
    for (size_t i = 0; i < words.size(); ++i) g_.poke32(list + 4 * uint32_t(i), words[i]);
    g_.poke32(list + 4 * 62, 0);
    EXPECT_EQ(call(1, v, list), v);
    g_.poke32(list + 4 * 62, 17);
    g_.poke32(list + 4 * 63, b);
    EXPECT_EQ(call(1, v, list), kErrBadTag);

    for (const uint32_t tag : {24u, 25u}) EXPECT_EQ(call(1, v, tags_at(list, {tag, 1, 0, 0})), kErrTagValue) << tag;
    EXPECT_EQ(call(1, v, tags_at(list, {25, 0, 0, 0})), v);
    EXPECT_EQ(call(1, v, tags_at(list, {99, 1, 0, 0})), kErrBadTag);
    // A list may end on the last pair of guest memory; one running past it is
    // refused.
    EXPECT_EQ(call(1, v, tags_at(0xFFFFFF8, {0, 0})), v);
    EXPECT_EQ(call(1, v, tags_at(0xFFFFFF0, {1024, 0, 1024, 0})), kErrBadTag);
    const Item plain = bitmap({10, 320, 11, 240, 17, 0x600000});  // no flag 0x1
    EXPECT_EQ(call(1, v, tags_at(list, {17, plain, 0, 0})), kErrBitmap);
    const Item small = display_bitmap(100, 100, 0x700000);
    EXPECT_EQ(call(1, v, tags_at(list, {17, small, 0, 0})), kErrWindow);
    // A source window one column or one row past the bitmap is refused.
    for (const auto& [sx, sy] : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 1}}) {
        const Item shifted = view(6, 0, 0, 320, 240, sx, sy);
        EXPECT_EQ(call(1, shifted, tags_at(list, {17, b, 0, 0})), kErrWindow) << sx << "," << sy;
    }
    EXPECT_EQ(gk_live_item(v)->view_words[kViewBitmap], b);

    // r4 = 0 republishes the current bitmap, whatever lies at address 0; the
    // view record names it.
    g_.poke32(0, 99);
    EXPECT_EQ(call(1, v, 0), v);
    g_.poke32(0, 0);
    EXPECT_EQ(g_.peek32(view_record_address(v) + 80), b);
    EXPECT_EQ(g_.peek32(view_record_address(v) + 76), bitmap_mirror_address(b));
    // The bitmap's own object is published with it: its item and buffer.
    EXPECT_EQ(g_.peek32(bitmap_mirror_address(b) + 24), b);
    EXPECT_EQ(g_.peek32(bitmap_mirror_address(b) + 76), 0x500000u);
}

TEST_F(GfxDeviceTest, ViewListAndTagQuery) {
    const Item v = view(6, 0, 0, 10, 10);
    EXPECT_EQ(call(3, v, 0), 0u);
    EXPECT_EQ(gk_live_item(v)->in_view_list, 1) << "the flag a save state stores";
    EXPECT_EQ(call(3, v, 0), kErrInList);
    EXPECT_EQ(call(3, v, 5), kErrBadView);
    EXPECT_EQ(call(5, v), 0u);
    EXPECT_EQ(gk_live_item(v)->in_view_list, 0);
    EXPECT_EQ(call(5, 0x12348), kErrBadView);

    struct Q {
        uint32_t addr, tag, value, want;
    } const qs[] = {
        {0, 0, 0, 0},
        {0xFFFFFFC, 0, 0, kErrTagList},
        {0xFFFFFF9, 0, 0, kErrTagList},  // its value word would pass guest memory
        {0xFFFFFF8, 1, 5, kErrBadTag},   // the last place for a tag and its value
        {0x200000, 0, 0, 0},
        {0x200000, 1, 5, kErrBadTag},
        {0x200000, 1, 1, kErrBadTag},
        {0x200000, 1, 0xFFFFFFC, kErrBadTag},
        {0x200000, 1, 0xFFFFFFD, kErrTagList},
        {0x200000, 1, 0, kErrTagList},
        {0x200000, 2, 0, kErrBadTag},
    };
    for (const Q& q : qs) {
        if (q.addr != 0 && q.addr <= 0xFFFFFF8) tags_at(q.addr, {q.tag, q.value});
        EXPECT_EQ(call(17, q.addr), q.want) << q.tag << " " << q.value;
    }
    // No list is answered 0 whatever lies at address 0; a list at 1 is read.
    tags_at(0, {2, 0, 0});
    EXPECT_EQ(call(17, 0), 0u);
    EXPECT_EQ(call(17, 1), kErrBadTag);
    tags_at(0, {0, 0, 0});
    EXPECT_EQ(recomp_call_graphics_dispatch_impl(g_.ctx(), 42, 0), 0u);  // not served
}

// A call from outside the router is counted under the graphics folio, as
// served or only reached; ordinals past the census are not counted.
TEST_F(GfxDeviceTest, TheDirectEntryMarksTheCensus) {
    m2_selector_census_reset();
    g_.ctx()->r[3] = 0;
    EXPECT_EQ(recomp_call_graphics_dispatch(g_.ctx(), 17, 0), 1u);
    EXPECT_EQ(recomp_call_graphics_dispatch(g_.ctx(), 2, 0), 0u);
    EXPECT_EQ(recomp_call_graphics_dispatch(g_.ctx(), 1024, 0), 0u);
    EXPECT_EQ(m2_selector_observed(3, 17, nullptr, nullptr), 1u);
    EXPECT_EQ(m2_selector_observed(3, 2, nullptr, nullptr), 0u);
    EXPECT_EQ(m2_selector_observed(4, 17, nullptr, nullptr), 0xFFFFFFFFu);
    uint32_t served = 0, reached = 0;
    m2_selector_observed(3, 0, &served, &reached);
    EXPECT_EQ(served, 1u);
    EXPECT_EQ(reached, 1u);
    m2_selector_census_reset();
}

TEST_F(GfxDeviceTest, ForeignMemoryIsRefused) {
    const Item v = view(6, 0, 0, 10, 10);
    std::vector<uint8_t> other(64);
    PPCContext c = g_.make_context(0x19b198);
    c.mem = other.data();
    c.r[3] = v;
    c.r[4] = 0;
    recomp_call_graphics_dispatch_impl(&c, 3, 0);
    EXPECT_EQ(c.r[3], kErrBadView);
    EXPECT_EQ(recomp_call_graphics_dispatch_impl(nullptr, 1, 0), 1u);

    // Every ordinal refuses such a caller and changes nothing.
    ASSERT_EQ(call(3, v, 0), 0u);
    const Item b = bitmap({10, 16, 11, 8});
    tags_at(0x200000, {17, 0x100000, 0, 0});
    struct Case {
        uint32_t ordinal, r3, r4, want;
    } const cases[] = {{1, b, 0x200000, 0xFFFFFFFFu}, {5, v, 0, kErrBadView}, {17, 0, 0, kErrBadView}};
    for (const Case& k : cases) {
        c.r[3] = k.r3;
        c.r[4] = k.r4;
        EXPECT_EQ(recomp_call_graphics_dispatch_impl(&c, k.ordinal, 0), 1u);
        EXPECT_EQ(c.r[3], k.want) << k.ordinal;
    }
    EXPECT_EQ(gk_live_item(b)->bitmap_buffer, 0u);
    EXPECT_EQ(gk_live_item(v)->in_view_list, 1);
}

}  // namespace
