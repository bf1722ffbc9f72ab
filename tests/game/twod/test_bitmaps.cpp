// Bitmaps and fades on hand-made bitmap items: the shared blend list and
// its attributes, the words of a draw by mode byte, the source base by
// position, the fades' sends and levels, and loading raw images from files
// (short, empty, over-long and missing ones included).
#include <bit>
#include <map>

#include "utf_files.h"

namespace {
using namespace twodtest;

constexpr uint32_t kInitBitmap = 0x14d8f8, kFreeBitmapSnippet = 0x14d9ec, kLoadBitmap = 0x14da38,
                   kFreeBitmap = 0x14dc14, kDrawBitmap = 0x14dc54, kFadeIn = 0x14e0d0, kFadeOut = 0x14e4b4;
constexpr uint32_t kSnippet = 0x18b120, kBuilt = 0x181020, kKey = 0x18ab78, kAttrTable = 0x171b04;
constexpr uint32_t kK0 = 0x14e790, kQ2 = 0x14e794, kQ1 = 0x14e798, kSplit = 0x14e79c, kFa = 0x14e7a0, kFg = 0x14e7a4;
constexpr uint32_t kFmtOpen = 0x14e7a8, kFmtRead = 0x14e836;
constexpr uint32_t kModify = 0x173ddc, kMemAllocAlign = 0x1260c4, kWaitIO = 0x11bb94, kBeginFrame = 0x11b358,
                   kGetDest = 0x11bb84;
constexpr uint32_t kSend = 0x11c2a8;  // the send routine the GState names
constexpr uint32_t kKLookupItem = 34, kKCreateItemVA = 80, kKDeleteItem = 164;

constexpr uint32_t kBitmap = 0x5001, kDest = 0x5002, kView = 0x5003;
constexpr uint32_t kBitmapRec = 0x9000, kDestRec = 0x9100;
constexpr uint32_t kPixels = 0x800000, kDestPixels = 0x900000;

uint32_t fw(float f) { return std::bit_cast<uint32_t>(f); }

// Every attribute the routines set, each given a data word of its own in
// the clear block (the value word lies 29 words on).
constexpr uint32_t kAttrs[] = {0, 9, 22, 23, 24, 25, 27, 36, 37, 42, 47, 48, 49, 50, 51};
constexpr uint32_t kDataWords[] = {1, 2, 4, 5, 7, 8, 9, 10, 11, 13, 15, 16, 17, 18, 19};

class Bitmaps : public FileBed {
protected:
    void SetUp() override {
        FileBed::SetUp();
        g().poke_f32(kK0, 0.0f);
        g().poke_f32(kQ2, 4.0f);
        g().poke_f32(kQ1, 2.0f);
        g().poke_f32(kSplit, 2147483648.0f);
        g().poke_f32(kFa, 3.0f);
        g().poke_f32(kFg, 7.0f);
        g().poke_string(kFmtOpen, "open %s\n");
        g().poke_string(kFmtRead, "read %s\n");
        for (size_t i = 0; i < std::size(kAttrs); ++i) {
            g().poke32(kAttrTable + 12 * kAttrs[i], 0xffffffff);
            g().poke32(kAttrTable + 12 * kAttrs[i] + 8, kDataWords[i]);
        }
        g().poke32(kKey, 7);
        bitmap(kBitmap, kBitmapRec, 576, 432, 1, kPixels);
        bitmap(kDest, kDestRec, 320, 240, 1, kDestPixels);
        bed.kernel(kKLookupItem, [this](PPCContext* c) { return live.count(c->r[3]) ? live[c->r[3]] : 0u; });
        bed.kernel(kKDeleteItem, [this](PPCContext* c) {
            deleted.push_back(c->r[3]);
            return live.erase(c->r[3]) ? 0u : 0xfffff001u;
        });
        bed.fake(kModify);
        bed.fake(kWaitIO);
        bed.fake(kBeginFrame);
        bed.fake(kGetDest, [](PPCContext* c) { c->r[3] = kDest; });
        // The send routine starts the list again, as a sent list does.
        bed.fake(kSend, [this](PPCContext* c) { g().poke32(c->r[3] + 8, kList); });
        g().poke32(kGs, kSend);
    }
    void bitmap(uint32_t item, uint32_t rec, uint32_t w, uint32_t h, uint32_t type, uint32_t pixels) {
        live[item] = rec;
        g().poke32(rec + 36, w);
        g().poke32(rec + 40, h);
        g().poke32(rec + 76, pixels);
        g().poke32(rec + 80, type);
    }
    // The address of attribute a's value in the shared list, and the value.
    uint32_t attr_at(uint32_t a) {
        for (size_t i = 0; i < std::size(kAttrs); ++i)
            if (kAttrs[i] == a) return g().peek32(kSnippet) + 4 * (kDataWords[i] + 29);
        ADD_FAILURE() << a;
        return 0;
    }
    uint32_t attr(uint32_t a) { return g().peek32(attr_at(a)); }
    uint32_t draw(uint32_t item, uint32_t mode, float x, float y) {
        g().poke32(kGs + 8, kList);
        bed.ctx()->f[1] = x;
        bed.ctx()->f[2] = y;
        return call(kDrawBitmap, {kGs, item, mode});
    }
    // The rectangle instruction from (x0, y0) to (x1, y1) at W = k0 = 0.
    static std::vector<uint32_t> rect(float x0, float y0, float x1, float y1) {
        return {0x200C0003, fw(x0), fw(y0), 0, fw(x0), fw(y1), 0, fw(x1), fw(y0), 0, fw(x1), fw(y1), 0};
    }
    std::map<uint32_t, uint32_t> live;
    std::vector<uint32_t> deleted;
};

TEST_F(Bitmaps, SharedListIsBuiltOnceWithItsTenAttributes) {
    // A record left over from before is emptied first, not written into.
    constexpr uint32_t kStale = 0x780000;
    g().poke32(kSnippet, kStale);
    g().poke16(kSnippet + 4, 58);
    g().poke16(kSnippet + 6, 58);
    bed.log_rows();
    call(kInitBitmap, {});
    // Each attribute is set from its own call site, in order.
    std::vector<uint32_t> returns;
    for (const CallRecord& r : bed.calls_to(0x1718f0)) returns.push_back(r.lr);
    std::vector<uint32_t> want_returns;
    for (uint32_t i = 0; i < 10; ++i) want_returns.push_back(0x4d938 + 0x10 * i);
    EXPECT_EQ(returns, want_returns);
    bed.log_rows(false);
    EXPECT_EQ(g().peek8(kBuilt), 1u);
    EXPECT_EQ(g().peek16(kSnippet + 4), 58u);
    EXPECT_NE(g().peek32(kSnippet), kStale);
    EXPECT_TRUE(g().all_zero(kStale, 4 * 58));
    const uint32_t expected[][2] = {{0, 0x6F}, {9, 0},  {22, 2}, {23, 0xFFFFFF}, {24, 1},
                                    {25, 24},  {27, 0}, {36, 28}, {37, 0},      {42, 2}};
    for (const auto& e : expected) {
        EXPECT_EQ(attr(e[0]), e[1]) << e[0];
        // Each is marked as set in its mask word, a value of 0 too.
        EXPECT_EQ(g().peek32(attr_at(e[0]) - 4 * 29), 0xffffffffu) << e[0];
    }

    // A second call while built changes nothing.
    const uint32_t words = g().peek32(kSnippet);
    g().poke32(words + 4 * (5 + 29), 0x1234);
    call(kInitBitmap, {});
    EXPECT_EQ(g().peek32(kSnippet), words);
    EXPECT_EQ(attr(23), 0x1234u);

    call(kFreeBitmapSnippet, {});
    EXPECT_EQ(g().peek8(kBuilt), 0u);
    EXPECT_EQ(g().peek32(kSnippet), 0u);
    call(kFreeBitmapSnippet, {});  // nothing left to free
    call(kInitBitmap, {});
    EXPECT_EQ(attr(23), 0xFFFFFFu) << "rebuilt from the defaults";
}

// A draw or fade-in is the first user of the shared list as often as not:
// it builds the list with its defaults (the fade-in then sets its own
// level in 23), and builds it again after a free.
TEST_F(Bitmaps, FirstDrawOrFadeInBuildsTheSharedList) {
    const uint32_t defaults[][2] = {{0, 0x6F}, {23, 0xFFFFFF}, {25, 24}, {36, 28}, {42, 2}};
    for (const bool fade : {false, true}) {
        ASSERT_EQ(g().peek8(kBuilt), 0u);
        if (fade) {
            bed.ctx()->f[1] = 10;
            bed.ctx()->f[2] = 2;
            ASSERT_EQ(call(kFadeIn, {kGs, kView, kBitmap, 3}), 0u);
        } else {
            ASSERT_EQ(draw(kBitmap, 0, 10, 2), 0u);
        }
        EXPECT_EQ(g().peek8(kBuilt), 1u) << (fade ? "fade-in" : "draw");
        for (const auto& d : defaults)
            if (!fade || d[0] != 23) {
                EXPECT_EQ(attr(d[0]), d[1]) << d[0] << (fade ? " fade-in" : " draw");
            }
        EXPECT_EQ(attr(48), kPixels - (576 * 2 + 10) * 2);
        call(kFreeBitmapSnippet, {});
    }
}

TEST_F(Bitmaps, SourceBaseFollowsThePosition) {
    struct Case {
        uint32_t item;
        float x, y;
        uint32_t base, is32;
    } cases[] = {
        {kBitmap, 0, 0, kPixels, 0},
        {kBitmap, 10, 2, kPixels - (576 * 2 + 10) * 2, 0},
        {kBitmap, 0.5f, 0, kPixels - 1, 0},  // the byte offset truncates
        {kDest, 3, 1, kDestPixels - (320 + 3) * 4, 1},
        // Byte offsets from 2^31 on convert past the signed range.
        {kBitmap, 1073741824.0f, 0, kPixels - 0x80000000u, 0},
        {kBitmap, 0, 2097152.0f, kPixels - 0x90000000u, 0},
    };
    for (const Case& c : cases) {
        if (c.item == kDest) g().poke32(kDestRec + 80, 2);
        if (g().peek32(kSnippet) != 0)  // values left behind are set again
            for (uint32_t a : {50u, 51u}) g().poke32(attr_at(a), 0x5a5a);
        ASSERT_EQ(draw(c.item, 0, c.x, c.y), 0u);
        EXPECT_EQ(attr(48), c.base) << c.x << "," << c.y;
        EXPECT_EQ(attr(47), c.is32);
        EXPECT_EQ(attr(49), c.item == kDest ? 320u : 576u);
        EXPECT_EQ(attr(50), 0u);
        EXPECT_EQ(attr(51), 0u);
    }
}

TEST_F(Bitmaps, DrawWordsByModeByte) {
    const std::vector<uint32_t> sync = {0x10000014, 0x20};
    struct Case {
        uint32_t mode;
        uint32_t z;  // 0: no mode words
    } cases[] = {{0, 0}, {1, 0x3F}, {2, 0x2A}, {3, 0x3F}, {0x100, 0}};
    for (const Case& c : cases) {
        reserves.clear();
        g().poke32(kKey, 7);
        ASSERT_EQ(draw(kBitmap, c.mode, 10, 2), 0u);
        std::vector<uint32_t> want = sync;
        const std::vector<uint32_t> list = words(g().peek32(kSnippet), 58);
        want.insert(want.end(), list.begin(), list.end());
        if (c.z) want.insert(want.end(), {0x10009008, 0x600, 0x10008040, c.z});
        want.insert(want.end(), sync.begin(), sync.end());
        const std::vector<uint32_t> r = rect(10, 2, 586, 434);
        want.insert(want.end(), r.begin(), r.end());
        want.insert(want.end(), sync.begin(), sync.end());
        if (c.z) want.insert(want.end(), {0x10009808, 0x600, 0x10008040, 7});
        want.insert(want.end(), {0x1000980C, 0xF});
        EXPECT_EQ(appended(), want) << c.mode;
        // Every fixed run has its room reserved first.
        const std::vector<uint32_t> with_mode = {2, 58, 4, 2, 13, 2, 4, 2}, without = {2, 58, 2, 13, 2, 2};
        EXPECT_EQ(reserves, c.z ? with_mode : without) << c.mode;
        EXPECT_EQ(g().peek32(kKey), 0xffffffffu);
    }
}

TEST_F(Bitmaps, RefusedDrawsWriteNothing) {
    ASSERT_EQ(draw(kBitmap, 1, 5, 5), 0u);
    const uint32_t base = attr(48);
    struct Case {
        uint32_t item;
        float x, y;
    } cases[] = {{kBitmap, -1, 5}, {kBitmap, 5, -0.5f}, {0x5999, 5, 5}};
    for (const Case& c : cases) {
        g().poke32(kKey, 7);
        EXPECT_EQ(draw(c.item, 1, c.x, c.y), 0xffffffffu);
        EXPECT_TRUE(appended().empty());
        EXPECT_EQ(attr(48), base);
        EXPECT_EQ(g().peek32(kKey), 7u);
        bed.ctx()->f[1] = c.x;
        bed.ctx()->f[2] = c.y;
        EXPECT_EQ(call(kFadeIn, {kGs, kView, c.item, 3}), 0xffffffffu);
        EXPECT_TRUE(appended().empty());
    }
    EXPECT_TRUE(bed.calls_to(kSend).empty());
    live.erase(kDest);
    EXPECT_EQ(call(kFadeOut, {kGs, kView}), 0xffffffffu);
    EXPECT_TRUE(appended().empty());
}

TEST_F(Bitmaps, FadeInSendsAllButTheLastStep) {
    // n = 1: one unsent draw at level 0.
    bed.ctx()->f[1] = 10;
    bed.ctx()->f[2] = 2;
    g().poke32(kGs + 8, kList);
    ASSERT_EQ(call(kFadeIn, {kGs, kView, kBitmap, 1}), 0u);
    EXPECT_TRUE(bed.calls_to(kSend).empty());
    EXPECT_TRUE(bed.calls_to(kBeginFrame).empty());
    EXPECT_EQ(attr(23), 0u);
    EXPECT_EQ(attr(48), kPixels - (576 * 2 + 10) * 2);
    std::vector<uint32_t> want = words(g().peek32(kSnippet), 58);
    want.insert(want.end(), {0x10000014, 0x20});
    const std::vector<uint32_t> r = rect(10, 2, 586, 434);
    want.insert(want.end(), r.begin(), r.end());
    EXPECT_EQ(appended(), want);
    EXPECT_EQ(g().peek32(kKey), 0xffffffffu);

    // n = 3 (t = 1): levels 0, 49, 196; two sends shown through the view.
    bed.clear_log();
    g().poke32(kGs + 8, kList);
    std::vector<uint32_t> levels;
    bed.fake(kSend, [&](PPCContext* c) {
        levels.push_back(attr(23));
        g().poke32(c->r[3] + 8, kList);
    });
    ASSERT_EQ(call(kFadeIn, {kGs, kView, kBitmap, 3}), 0u);
    EXPECT_EQ(levels, (std::vector<uint32_t>{0, 0x313131}));
    EXPECT_EQ(attr(23), 0xC4C4C4u);
    EXPECT_EQ(bed.calls_to(kBeginFrame).size(), 2u);
    EXPECT_EQ(bed.calls_to(kWaitIO).size(), 2u);
    const auto shown = bed.calls_to(kModify);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>({shown[1].r(3), shown[1].r(4), shown[1].r(5), shown[1].r(6)}),
              (std::vector<uint32_t>{kView, 17, kDest, 0}));
    EXPECT_EQ(appended().size(), 58u + 2 + 13) << "the last step waits in the list";

    // n = 0 draws nothing but still sets the attributes.
    g().poke32(kGs + 8, kList);
    bed.ctx()->f[1] = 0;
    bed.ctx()->f[2] = 0;
    ASSERT_EQ(call(kFadeIn, {kGs, kView, kBitmap, 0}), 0u);
    EXPECT_TRUE(appended().empty());
    EXPECT_EQ(attr(48), kPixels);
}

TEST_F(Bitmaps, FadeOutShowsThirtyPassesOfTheDisplayOnItself) {
    g().poke32(kGs + 8, kList);
    ASSERT_EQ(g().peek8(kBuilt), 0u);
    ASSERT_EQ(call(kFadeOut, {kGs, kView}), 0u);
    // The shared list is built first, with its own attributes.
    EXPECT_EQ(g().peek8(kBuilt), 1u);
    EXPECT_EQ(attr(0), 0x6Fu);
    EXPECT_EQ(attr(42), 2u);
    EXPECT_EQ(bed.calls_to(kSend).size(), 30u);
    EXPECT_EQ(bed.calls_to(kWaitIO).size(), 30u);
    EXPECT_EQ(bed.calls_to(kModify).size(), 30u);
    EXPECT_EQ(bed.calls_to(kBeginFrame).size(), 30u);
    EXPECT_EQ(attr(48), kDestPixels);
    EXPECT_EQ(attr(49), 320u);
    EXPECT_EQ(attr(23), 0xFEFEFEu);
    std::vector<uint32_t> want = words(g().peek32(kSnippet), 58);
    want.insert(want.end(), {0x10000014, 0x20});
    const std::vector<uint32_t> r = rect(0, 0, 320, 240);
    want.insert(want.end(), r.begin(), r.end());
    EXPECT_EQ(appended(), want);
    EXPECT_EQ(g().peek32(kKey), 0xffffffffu);
}

TEST_F(Bitmaps, FreeBitmapDeletesOnlyALiveItem) {
    EXPECT_EQ(call(kFreeBitmap, {kBitmap}), 0u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{kBitmap}));
    EXPECT_EQ(call(kFreeBitmap, {kBitmap}), 0u);
    EXPECT_EQ(deleted.size(), 1u);
}

// Loading from files: a fake graphics folio whose items get records.
class LoadBitmaps : public Bitmaps {
protected:
    void SetUp() override {
        Bitmaps::SetUp();
        bed.kernel(kKCreateItemVA, [this](PPCContext* c) {
            tags = {c->r[3], c->r[4], c->r[5], c->r[6], c->r[7], c->r[8], c->r[9], c->r[10]};
            for (uint32_t i = 0; i < 4; ++i) tags.push_back(g().peek32(c->r[1] + 8 + 4 * i));
            live[kNew] = 0x9200;
            return kNew;
        });
        bed.fake(kMemAllocAlign, [this](PPCContext* c) {
            allocs.push_back({c->r[3], c->r[4]});
            c->r[3] = kZone;
        });
        g().poke_string(kName, "/data/bg.img");
    }
    uint32_t load(const std::string& bytes, uint32_t w, uint32_t h, uint32_t type, uint32_t buffer = 0) {
        folders.write_data("bg.img", bytes);
        bed.clear_log();
        bed.clear_printed();
        deleted.clear();
        return call(kLoadBitmap, {kName, w, h, type, buffer});
    }
    static std::string image(uint32_t pixel_bytes) {
        std::string s(12, 'H');
        for (uint32_t i = 0; i < pixel_bytes; ++i) s += static_cast<char>(i + 1);
        return s;
    }
    static constexpr uint32_t kNew = 0x5010, kName = 0x700000, kZone = 0xA00000, kOwn = 0xB00000;
    std::vector<uint32_t> tags;
    std::vector<std::pair<uint32_t, uint32_t>> allocs;
};

TEST_F(LoadBitmaps, LoadsTheWholeImageIntoAnAlignedBuffer) {
    ASSERT_EQ(load(image(4 * 3 * 2), 4, 3, 1), kNew);
    EXPECT_EQ(tags, (std::vector<uint32_t>{0x201, 10, 4, 11, 3, 12, 1, 1024, 0, 1025, 0, 0}));
    EXPECT_EQ(allocs, (std::vector<std::pair<uint32_t, uint32_t>>{{12 + 24, 32}}));
    const auto attach = bed.calls_to(kModify);
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>({attach[0].r(3), attach[0].r(4), attach[0].r(5), attach[0].r(6)}),
              (std::vector<uint32_t>{kNew, 17, kZone + 12, 0}));
    EXPECT_EQ(g().peek8(kZone + 12), 1u);
    EXPECT_EQ(g().peek8(kZone + 35), 24u);
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << "closed";
    EXPECT_TRUE(deleted.empty());
}

TEST_F(LoadBitmaps, ReadsNoMoreThanTheBitmapHolds) {
    // Type 2 has four bytes a pixel; the caller's buffer is used as it is,
    // and an over-long file's tail stays unread.
    g().poke32(kOwn + 12 + 16, 0xAAAAAAAA);
    ASSERT_EQ(load(image(2 * 2 * 4 + 100), 2, 2, 2, kOwn), kNew);
    EXPECT_TRUE(allocs.empty());
    EXPECT_EQ(g().peek8(kOwn + 12 + 15), 16u);
    EXPECT_EQ(g().peek32(kOwn + 12 + 16), 0xAAAAAAAAu);
    EXPECT_EQ(bed.calls_to(kModify)[0].r(5), kOwn + 12);
}

// An attachment the graphics folio refuses, or a file that will not close,
// undoes the whole load: its message, the item deleted, and the refusal's
// own code returned.
TEST_F(LoadBitmaps, ARefusedAttachmentDeletesTheItem) {
    g().poke_string(0x14E84F, "modify %s\n");
    bed.fake(kModify, [](PPCContext* c) { c->r[3] = 0xFFFFF0C3u; });
    EXPECT_EQ(load(image(4 * 3 * 2), 4, 3, 1), 0xFFFFF0C3u);
    EXPECT_EQ(bed.printed(), "modify /data/bg.img\n");
    EXPECT_EQ(deleted, (std::vector<uint32_t>{kNew}));
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << "closed";
}

TEST_F(LoadBitmaps, AFailedCloseDeletesTheItem) {
    g().poke_string(0x14E886, "close failed\n");
    bed.selector(4, 36, [](PPCContext*) { return 0xFFFFF0C1u; });
    EXPECT_EQ(load(image(4 * 3 * 2), 4, 3, 1), 0xFFFFF0C1u);
    EXPECT_EQ(bed.printed(), "close failed\n");
    EXPECT_EQ(deleted, (std::vector<uint32_t>{kNew}));
}

// A file whose size cannot be had fails the load with its info message and
// the filesystem's code, closes the file and makes no item.
TEST_F(LoadBitmaps, AFileWithoutInfoMakesNoItem) {
    g().poke_string(0x14E7C1, "info %s\n");
    bed.selector(4, 40, [](PPCContext*) { return 0xFFFFF0C7u; });
    EXPECT_EQ(load(image(4 * 3 * 2), 4, 3, 1), 0xFFFFF0C7u);
    EXPECT_EQ(bed.printed(), "info /data/bg.img\n");
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << "closed";
    EXPECT_TRUE(bed.selectors(1, kKCreateItemVA).empty());
    EXPECT_TRUE(allocs.empty());
    EXPECT_TRUE(deleted.empty());
}

// The kernel answers 0 when it makes no bitmap item: the load fails with
// the item's message and -1, closes the file and attaches nothing.
TEST_F(LoadBitmaps, NoItemFromTheKernelFailsTheLoad) {
    g().poke_string(0x14E7ED, "item %s\n");
    bed.kernel(kKCreateItemVA, [](PPCContext*) { return 0u; });
    EXPECT_EQ(load(image(4 * 3 * 2), 4, 3, 1), 0xFFFFFFFFu);
    EXPECT_EQ(bed.printed(), "item /data/bg.img\n");
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << "closed";
    EXPECT_TRUE(bed.calls_to(kModify).empty());
    EXPECT_TRUE(allocs.empty());
    EXPECT_TRUE(deleted.empty());
}

// No buffer from the allocator: the load fails with its own message and
// -1, reads and attaches nothing, and leaves no item or file behind.
TEST_F(LoadBitmaps, NoBufferFailsTheLoad) {
    g().poke_string(0x14E813, "alloc %s\n");
    bed.fake(kMemAllocAlign, [](PPCContext* c) { c->r[3] = 0; });
    EXPECT_EQ(load(image(4 * 3 * 2), 4, 3, 1), 0xFFFFFFFFu);
    EXPECT_EQ(bed.printed(), "alloc /data/bg.img\n");
    EXPECT_EQ(deleted, (std::vector<uint32_t>{kNew}));
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << "closed";
    EXPECT_TRUE(bed.calls_to(kModify).empty());
}

TEST_F(LoadBitmaps, ShortEmptyAndMissingFilesFailCleanly) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {{"short", image(4 * 3 * 2 - 1)}, {"empty", ""}, {"header only", std::string(12, 'H')}};
    for (const Case& c : cases) {
        g().poke32(kOwn + 12, 0xAAAAAAAA);
        EXPECT_EQ(load(c.bytes, 4, 3, 1, kOwn), 0xffffffffu) << c.what;
        EXPECT_NE(bed.printed().find("read /data/bg.img"), std::string::npos) << c.what << bed.printed();
        EXPECT_EQ(deleted, (std::vector<uint32_t>{kNew})) << c.what;
        EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << c.what << ": closed";
        EXPECT_TRUE(bed.calls_to(kModify).empty()) << c.what;
        EXPECT_EQ(g().peek32(kOwn + 12), 0xAAAAAAAAu) << c.what << ": nothing read into the buffer";
    }
    // Without a buffer of the caller's, a file too short gets none made.
    EXPECT_EQ(load(image(4 * 3 * 2 - 1), 4, 3, 1), 0xffffffffu);
    EXPECT_TRUE(allocs.empty());

    g().poke_string(kName, "/data/none.img");
    bed.clear_printed();
    bed.clear_log();
    EXPECT_LT(static_cast<int32_t>(call(kLoadBitmap, {kName, 4, 3, 1, 0})), 0);
    EXPECT_NE(bed.printed().find("open /data/none.img"), std::string::npos) << bed.printed();
    EXPECT_TRUE(bed.selectors(1, kKCreateItemVA).empty());
    EXPECT_TRUE(bed.selectors(4, 36).empty());
}

}  // namespace
