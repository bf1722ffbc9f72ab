// The car preview's draw context, model turn and one-group draw.
#include <bit>
#include <cmath>

#include "frontend_fixture.h"

namespace {
using namespace fetest;

constexpr uint32_t kMercInit = 0x137558, kMercClose = 0x1375d0, kShowMerc = 0x1375f8, kRotateModelY = 0x137808;
constexpr uint32_t kSin = 0x145c00, kCos = 0x145c08;
constexpr uint32_t kMsMyFreeList = 0x124de8, kMsAddGroup = 0x123888, kMSetCamera = 0x15fe74, kMSort = 0x160098,
                   kMDraw = 0x150e34;
constexpr uint32_t kMsActive = 0x17cf04, kPreviewMs = 0x1878d0, kMsGlobalsMerc = 0x1875a4;
constexpr uint32_t kMerc = 0x780000;

// Supplies the preview's drawing record and its six constants, 10 to 15, each different so that a
// value copied to the wrong place is visible. Sine and cosine are computed on the host.
class CarPreviewDrawing : public FrontEndBed {
protected:
    void SetUp() override {
        FrontEndBed::SetUp();
        g().poke32(kMsGlobalsMerc, kMerc);
        for (uint32_t i = 0; i < 6; ++i) g().poke_f32(0x13abfc + 4 * i, 10.0f + static_cast<float>(i));
        bed.fake(kSin, [](PPCContext* c) { c->f[1] = std::sin(c->f[1]); });
        bed.fake(kCos, [](PPCContext* c) { c->f[1] = std::cos(c->f[1]); });
    }
};

TEST_F(CarPreviewDrawing, MercInitSetsTheMenuContext) {
    // Starts the word non-zero so that the set-up can be seen to clear it.
    g().poke32(kPreviewMs + 4, 0x1234);
    run(kMercInit);
    EXPECT_EQ(g().peek32(kMsActive), kPreviewMs);
    EXPECT_EQ(g().peek32(kPreviewMs + 4), 0u);
    EXPECT_EQ(g().peek32(kPreviewMs + 28), kMerc);
    // The first four constants go to offsets 92 to 104 in order. The fifth, 14, fills three words
    // at 180, 184 and 188, and the sixth goes to 192.
    const std::pair<uint32_t, float> words[] = {{92, 10}, {96, 11}, {100, 12}, {104, 13},
                                                {180, 14}, {184, 14}, {188, 14}, {192, 15}};
    for (const auto& [off, v] : words) EXPECT_EQ(g().peek_f32(kMerc + off), v) << off;
    EXPECT_EQ(g().peek32(kMerc + 108), 0u) << "a word past the view volume";

    bed.fake(kMsMyFreeList);
    // Closing hands the context to the free-list routine but leaves it as the active one, as the
    // last check shows.
    run(kMercClose);
    ASSERT_EQ(bed.calls_to(kMsMyFreeList).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMsMyFreeList)[0].r(3), kPreviewMs);
    EXPECT_EQ(g().peek32(kMsActive), kPreviewMs);
}

TEST_F(CarPreviewDrawing, RotateModelYWritesFourTerms) {
    constexpr uint32_t kM = 0x790000;
    // Fills ten words with 7 to 16, so the six that the turn must leave alone can be recognised
    // afterwards.
    for (uint32_t i = 0; i < 10; ++i) g().poke_f32(kM + 4 * i, 7.0f + static_cast<float>(i));
    run(kRotateModelY, {kM}, 0.0f);
    // Compared as bits because word 6 holds minus sine, which at angle 0 is negative zero
    // (0x80000000). A float comparison would accept plain zero there.
    const uint32_t want[10] = {0x3f800000, std::bit_cast<uint32_t>(8.0f), 0, std::bit_cast<uint32_t>(10.0f),
                               std::bit_cast<uint32_t>(11.0f), std::bit_cast<uint32_t>(12.0f), 0x80000000,
                               std::bit_cast<uint32_t>(14.0f), 0x3f800000, std::bit_cast<uint32_t>(16.0f)};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(g().peek32(kM + 4 * i), want[i]) << i;

    run(kRotateModelY, {kM}, 0.5f);
    EXPECT_EQ(g().peek_f32(kM), std::cos(0.5f));
    EXPECT_EQ(g().peek_f32(kM + 8), std::sin(0.5f));
    EXPECT_EQ(g().peek_f32(kM + 24), -std::sin(0.5f));
    EXPECT_EQ(g().peek_f32(kM + 32), std::cos(0.5f));
}

// Fakes the steps of the one-group draw and gives each a distinct result, so a test can follow
// values from one call to the next: the added group's list into the sort, and the sorted list into
// the draw.
class ShowMerc : public CarPreviewDrawing {
protected:
    void SetUp() override {
        CarPreviewDrawing::SetUp();
        // Binds the drawing record to the context by hand, as the set-up routine would, since
        // these tests do not run it.
        g().poke32(kPreviewMs + 28, kMerc);
        // The game record's current frame buffer: index 1, its bitmap record.
        g().poke32(kGameRecord + 76, 1);
        g().poke32(kGameRecord + 60, 0x7a0000);
        // This frame buffer address must turn up at offset 1496 of the drawing record after a
        // draw.
        g().poke32(0x7a0000 + 76, 0x1c0000);
        g().poke32(kMerc + 100, 0x5555);
        bed.fake(kMSetCamera);
        bed.fake(kGsReserve);
        bed.fake(kMSort, [](PPCContext* c) { c->r[3] = 0x9100; });
        bed.fake(kMDraw);
        // Writes the list head through the third argument only when there is something to draw,
        // and returns the count.
        bed.fake(kMsAddGroup, [this](PPCContext* c) {
            if (pods) g().poke32(c->r[5], 0x9000);
            c->r[3] = pods;
        });
        // Returns 0x77 as a token, which the end hook must get back as its saved value. The hooks
        // capture nothing, so they report through static members.
        hooks.hooks().menu_preview_clip_begin = [](PPCContext*, uint32_t mc) {
            seen_begin = mc;
            return 0x77u;
        };
        hooks.hooks().menu_preview_clip_end = [](PPCContext*, uint32_t mc, uint32_t saved) {
            seen_end = mc;
            seen_saved = saved;
        };
        // The static members outlive a single test, so each test starts by clearing them.
        seen_begin = seen_end = seen_saved = 0;
    }
    uint32_t pods = 0;
    ScopedHooks hooks;
    static inline uint32_t seen_begin = 0, seen_end = 0, seen_saved = 0;
};

TEST_F(ShowMerc, DrawsTheGroupBetweenTheClipHooks) {
    // Covers an empty group and one with three entries. The twelve command words and both clip
    // hooks are the same for the two.
    for (uint32_t n : {0u, 3u}) {
        SCOPED_TRACE(n);
        bed.clear_log();
        pods = n;
        g().poke32(kGs + 8, kList);
        run(kShowMerc, {kGs, 0x7b0000});
        EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x10000014, 0x20, 0x10009008, 0x600, 0x1000980c, 15,
                                                     0x1000900c, 4, 0x10008040, 7, 0x10004000, 0}));
        const auto reserve = bed.calls_to(kGsReserve);
        ASSERT_EQ(reserve.size(), 1u);
        EXPECT_EQ(reserve[0].r(3), kGs);
        EXPECT_EQ(reserve[0].r(4), 12u);
        const auto camera = bed.calls_to(kMSetCamera);
        ASSERT_EQ(camera.size(), 1u);
        EXPECT_EQ(camera[0].r(3), kMerc);
        EXPECT_EQ(camera[0].r(4), 0x1879c8u);
        EXPECT_EQ(camera[0].r(5), 0x187968u);
        EXPECT_EQ(g().peek32(kMerc + 1496), 0x1c0000u);
        EXPECT_EQ(g().peek_f32(kMerc + 104), 13.0f);
        const auto add = bed.calls_to(kMsAddGroup);
        ASSERT_EQ(add.size(), 1u);
        EXPECT_EQ(add[0].r(3), 0x7b0000u);
        EXPECT_EQ(add[0].r(4), 0u);
        EXPECT_EQ(seen_begin, kMerc);
        EXPECT_EQ(seen_end, kMerc);
        EXPECT_EQ(seen_saved, 0x77u);
        // With a count of zero, sorting and drawing are skipped, yet the end hook has still run
        // and received the saved value.
        if (n == 0) {
            EXPECT_TRUE(bed.calls_to(kMSort).empty());
            EXPECT_TRUE(bed.calls_to(kMDraw).empty());
        } else {
            const auto sort = bed.calls_to(kMSort);
            ASSERT_EQ(sort.size(), 1u);
            // The sort takes the count first and the list head second. Its result, 0x9100, rather
            // than the unsorted 0x9000, must reach the draw.
            EXPECT_EQ(sort[0].r(3), 3u);
            EXPECT_EQ(sort[0].r(4), 0x9000u);
            const auto draw = bed.calls_to(kMDraw);
            ASSERT_EQ(draw.size(), 1u);
            EXPECT_EQ(draw[0].r(3), 0x9100u);
            EXPECT_EQ(draw[0].r(4), kMerc);
        }
    }
}

}  // namespace

namespace {

// The return address each call of the preview's routines leaves.
TEST_F(ShowMerc, EachCallReturnsToItsOwnSite) {
    // Expects exactly one call, since with several the first would hide the others. It returns 0
    // after a failed lookup so that the remaining checks still run.
    const auto lr_of = [this](uint32_t fn) {
        const auto calls = bed.calls_to(fn);
        EXPECT_EQ(calls.size(), 1u) << std::hex << fn;
        return calls.empty() ? 0u : calls[0].lr;
    };
    // A non-zero count is needed here, or the sort and draw calls would not happen.
    pods = 3;
    g().poke32(kGs + 8, kList);
    run(kShowMerc, {kGs, 0x7b0000});
    // Return addresses are the routine's address less 0x100000 plus an offset: 0x1375f8 becomes
    // 0x375f8, and this call returns 0x3c further on.
    EXPECT_EQ(lr_of(kMSetCamera), 0x37634u);
    EXPECT_EQ(lr_of(kGsReserve), 0x37644u);
    EXPECT_EQ(lr_of(kMsAddGroup), 0x37738u);
    EXPECT_EQ(lr_of(kMSort), 0x37758u);
    EXPECT_EQ(lr_of(kMDraw), 0x37764u);

    bed.clear_log();
    run(kRotateModelY, {0x790000}, 0.5f);
    EXPECT_EQ(lr_of(kCos), 0x37828u);
    EXPECT_EQ(lr_of(kSin), 0x37834u);

    bed.fake(kMsMyFreeList);
    bed.clear_log();
    run(kMercClose);
    EXPECT_EQ(lr_of(kMsMyFreeList), 0x375e4u);
}

}  // namespace
