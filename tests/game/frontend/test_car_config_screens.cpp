// The car set-up screens' draw order and their shared 3D view.
#include <cmath>

#include "frontend_fixture.h"
#include "game/frontend/settings.h"
#include "game/twod/twod.h"

namespace {
using namespace fetest;

using Seq = std::vector<std::string>;

constexpr uint32_t kDrawConfigCar = 0x138d84, kShowModel = 0x1390b0, kModelView = 0x1389dc;
constexpr uint32_t kLoadModel = 0x136c0c, kRotateModelY = 0x137808, kShowMerc = 0x1375f8;
constexpr uint32_t kPerspective = 0x16070c, kLookAt = 0x1603fc, kSqrt = 0x14aca0;
constexpr uint32_t kCursor = 0x17da03, kCarPointer = 0x17da08, kCar = 0x17d9a0;
// The three tables hold five words each and lie end to end: 0x180bac + 20 is 0x180bc0, and
// 0x180bc0 + 20 is 0x180bd4. An index of 5 therefore lands on the first word of the next table, so
// the tests below treat cursor 5 as a case of its own.
constexpr uint32_t kGroups = 0x180bac, kDetails = 0x180bc0, kCounts = 0x180bd4;
constexpr uint32_t kAngle = 0x180ba8, kCamera = 0x1879c8, kProjection = 0x187968;
constexpr uint32_t kItof = 325;

// Runs the list screen and the large-view screen with the model loader, the 3D view and TEInit
// faked, so the calls to them are logged instead of carried out. The tests compare whole call
// sequences, so a changed order fails even when the same sprites are drawn.
class CarScreens : public FrontEndBed {
protected:
    void SetUp() override {
        FrontEndBed::SetUp();
        // Plants 24 element words, 0x18a9d8 to 0x18aa34. The word just below them, 0x18a9d4, is
        // the background's and comes back as "bg 720000".
        for (uint32_t w = 0x18a9d8; w <= 0x18aa34; w += 4) element(w, 1, 2);
        g().poke32(0x18a9d4, 0x720000);
        g().poke32(kCarPointer, kCar);
        // These bytes come back as the number after the colon in ListScreen's values: item 3 holds
        // 3, so its sprite is expected as 18aa14:3.
        const uint8_t car[8] = {2, 1, 0, 3, 1, 0, 1, 1};
        for (uint32_t i = 0; i < 8; ++i) g().poke8(kCar + i, car[i]);
        bed.fake(kDrawBackground);
        bed.fake(kLoadModel);
        bed.fake(kModelView);
        bed.fake(tessel::game::twod::kTEInit);
        // The fake reads the member when it is called, so a test can switch modes between runs
        // without installing it again.
        bed.fake(tessel::game::settings::kUiIsArcadeMode, [this](PPCContext* c) { c->r[3] = arcade; });
    }
    // drawn() with the 3D view and TEInit calls in place.
    Seq screen() const {
        Seq out;
        const Seq sprites = drawn();
        // Pairs drawn()'s entries with the log. It moves on for background, source and sprite
        // calls alone, so the view and TEInit calls slot in between without shifting the sprites.
        size_t k = 0;
        for (const CallRecord& c : bed.log()) {
            if (c.kind != CallRecord::Kind::Guest) continue;
            // The corners print as signed numbers because the large view starts above the screen,
            // at y = -100.
            if (c.addr == kModelView)
                out.push_back(
                    fmt("view %d %d %d %d", int32_t(c.r(3)), int32_t(c.r(4)), int32_t(c.r(5)), int32_t(c.r(6))));
            else if (c.addr == tessel::game::twod::kTEInit)
                out.push_back(c.r(3) == kGs ? "teinit" : "teinit?");
            else if (c.addr == kDrawBackground || c.addr == kSetSrcToCurrentDest || c.addr == kPositionSprite)
                out.push_back(sprites[k++]);
        }
        return out;
    }
    uint32_t arcade = 1;
};

TEST_F(CarScreens, ListScreen) {
    const Seq items = {"bg 720000", "src", "18a9e0:0", "18a9e8:0", "18a9ec:0", "18a9dc:0", "18a9d8:0",
                       "18a9f0:0",  "18a9f4:0"};
    // Item i's value element is at 0x18a9fc + 8 * i and its cursor element is four bytes lower.
    // For item 2 that gives the value 18aa0c:0 and the cursor 18aa08:0.
    const Seq values = {"18a9fc:2", "18aa04:1", "18aa0c:0", "18aa14:3",
                        "18aa1c:1", "18aa24:0", "18aa2c:1", "18aa34:1"};
    struct Case {
        uint8_t cursor;
        uint32_t step;
        const char* cursor_sprite;
        bool view;
    };
    // The view needs both a cursor below 5 and a step of zero: cursor 4 at rest has it, while
    // cursor 5 at rest and cursor 2 at step 20 do not. Cursor 8 is past the eight items, so it
    // gets no cursor sprite.
    const Case cases[] = {
        {2, 0, "18aa08:0", true}, {4, 0, "18aa18:0", true}, {5, 0, "18aa20:0", false},
        {7, 0, "18aa30:0", false}, {8, 0, nullptr, false}, {2, 20, "18aa08:0", false},
    };
    element(0x18aa3c, 1, 2);  // the word after the last value belongs to no item
    bed.log_rows();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << int(c.cursor) << " step " << c.step);
        bed.clear_log();
        g().poke8(kCursor, c.cursor);
        run(kDrawConfigCar, {c.step});
        Seq want = items;
        if (c.cursor_sprite) want.push_back(c.cursor_sprite);
        want.insert(want.end(), values.begin(), values.end());
        if (c.view) want.push_back("view 250 130 550 370");
        EXPECT_EQ(screen(), want);
        // Every element slides by the step over the divisor (20).
        const auto draws = bed.calls_to(kDrawUiSprite);
        // Without this check an empty list would let the loop below pass without comparing
        // anything.
        EXPECT_FALSE(draws.empty());
        for (const CallRecord& d : draws) EXPECT_EQ(d.f1, c.step / 20.0f);
        // The loader is called once per draw whether or not a view follows, and receives the
        // cursor unchanged, even 8.
        const auto load = bed.calls_to(kLoadModel);
        ASSERT_EQ(load.size(), 1u);
        EXPECT_EQ(load[0].r(3), c.cursor == 8 ? 8u : c.cursor);
    }
    // The part's value goes to the model loader as a signed byte.
    bed.clear_log();
    g().poke8(kCursor, 1);
    // 0xff must arrive sign-extended as 0xffffffff, not as 255. PartModels shows that same word
    // marking an empty slot in the loader.
    g().poke8(kCar + 1, 0xff);
    run(kDrawConfigCar, {0});
    EXPECT_EQ(bed.calls_to(kLoadModel)[0].r(4), 0xffffffffu);
}

TEST_F(CarScreens, LargeViewAndDetailPanel) {
    constexpr uint32_t kPanel = 0x7c0000;
    // Detail elements lie 20 bytes apart. Each has its own name, so a wrong starting index shows
    // up as the wrong letter and number.
    for (uint32_t j = 0; j < 5; ++j) place(kPanel + 20 * j, 0, 0, 0, 0, fmt("d%u", j));
    // The five items share one panel, so differences between the cases come from cursor, count,
    // mode and step.
    for (uint32_t c = 0; c < 5; ++c) g().poke32(kDetails + 4 * c, kPanel);
    const Seq head = {"bg 720000", "src", "18a9e4:0"};
    const Seq view = {"view 30 -100 546 370", "teinit"};
    auto with = [&](Seq mid, Seq tail) {
        Seq s = head;
        s.insert(s.end(), mid.begin(), mid.end());
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    // With five details, arcade mode draws the first two and the other mode the last three. A
    // single detail is drawn outside arcade mode alone, while counts of 2 and 3 are drawn in full
    // in arcade mode. Step 20 drops the view but keeps TEInit and the details, and cursors 5 and 7
    // stop after the head.
    const struct {
        uint8_t cursor;
        uint32_t count, arcade, step;
        Seq want;
    } cases[] = {
        {2, 5, 1, 0, with(view, {"d0:0", "d1:0"})},
        {2, 5, 0, 0, with(view, {"d2:0", "d3:0", "d4:0"})},
        {2, 1, 1, 0, with(view, {})},
        {2, 1, 0, 0, with(view, {"d0:0"})},
        {0, 3, 1, 0, with(view, {"d0:0", "d1:0", "d2:0"})},
        {4, 0, 1, 0, with(view, {})},
        {3, 2, 1, 20, with({"teinit"}, {"d0:0", "d1:0"})},
        {5, 5, 1, 0, head},
        {7, 5, 1, 0, head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << int(c.cursor) << " N " << c.count << " arcade " << c.arcade
                                        << " step " << c.step);
        bed.clear_log();
        g().poke8(kCursor, c.cursor);
        // The count table has five words, so a cursor of 5 or 7 would write past its end.
        if (c.cursor < 5) g().poke32(kCounts + 4 * c.cursor, c.count);
        arcade = c.arcade;
        run(kShowModel, {c.step});
        EXPECT_EQ(screen(), c.want);
    }
    // An item without a detail panel draws the view alone, whatever its count.
    g().poke32(kDetails + 4 * 1, 0);
    // The count stays at 3 here, so the zero panel word is the one reason for the details to be
    // absent.
    g().poke8(kCursor, 1);
    g().poke32(kCounts + 4 * 1, 3);
    bed.clear_log();
    run(kShowModel, {0});
    EXPECT_EQ(screen(), with(view, {}));
}

// Runs the real view routine on a hand-made model and fakes what it calls. The fakes for the
// square root and the projection also keep their inputs, so the tests can check the numbers on the
// way as well as the results in guest memory.
class ModelView : public FrontEndBed {
protected:
    static constexpr uint32_t kModel = 0x7d0000, kSize = 0x7d0100, kMatrix = 0x7d0200;
    void SetUp() override {
        FrontEndBed::SetUp();
        g().poke_f32(0x13ac54, -1.5f);  // window left
        g().poke_f32(0x13ac10, 1.5f);   // window right
        g().poke_f32(0x13ac58, 2.0f);   // fifth window float
        g().poke_f32(0x13ac5c, 0.75f);  // perspective scale
        g().poke_f32(0x13ac60, 0.5f);   // eye height per unit
        g().poke_f32(0x13ac64, -3.0f);  // eye distance per unit
        g().poke_f32(0x13ac68, 180.0f);
        g().poke_f32(0x13ac6c, 3.14159265f);
        g().poke_f32(0x180b88, 0.25f);  // eye x
        // The look-at target is 7, 8, 9: three different values, so swapped components would be
        // noticed.
        for (uint32_t i = 0; i < 3; ++i) g().poke_f32(0x180b94 + 4 * i, 7.0f + static_cast<float>(i));
        g().poke32(kGroups + 8, kModel);  // item 2
        g().poke32(kModel + 8, kSize);
        g().poke32(kModel + 16, kMatrix);
        // A 3-4-0 size has length 5, which keeps the expected camera numbers exact.
        size(3, 4, 0);
        g().poke8(kCursor, 2);
        bed.fake(kGsReserve);
        bed.fake(kLookAt);
        bed.fake(kRotateModelY);
        bed.fake(kShowMerc);
        bed.fake(kSqrt, [this](PPCContext* c) {
            sqrt_in = c->f[1];
            c->f[1] = std::sqrt(c->f[1]);
        });
        // The window reaches the projection through a pointer, so its five floats are copied while
        // the call is running.
        bed.fake(kPerspective, [this](PPCContext* c) {
            for (uint32_t i = 0; i < 5; ++i) window[i] = g().peek_f32(c->r[4] + 4 * i);
            for (uint32_t i = 0; i < 5; ++i) fargs[i] = c->f[1 + i];
        });
    }
    void size(float x, float y, float z) {
        g().poke_f32(kSize + 12, x);
        g().poke_f32(kSize + 16, y);
        g().poke_f32(kSize + 20, z);
    }
    // Points the command list back at its start before each run, so gs.words() holds one view's
    // output. The corners go in as x0, y0, x1, y1, and the casts keep a negative corner's bits.
    void view(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        g().poke32(kGs + 8, kList);
        run(kModelView, {uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1)});
    }
    float window[5] = {}, fargs[5] = {}, sqrt_in = 0;
    // Nine words come before the model and four after it. The model draw is faked and adds none,
    // so a whole view is these two runs joined.
    const std::vector<uint32_t> open = {0x10000014, 0x20, 0x10009008, 0x10, 0x10018080,
                                        0xC0D12E3F, 0xE1D0302F, 0x10009808, 0x80};
    const std::vector<uint32_t> close = {0x10000014, 0x20, 0x10009808, 0x80};
};

TEST_F(ModelView, ProjectionFollowsTheViewportShape) {
    struct Case {
        int32_t x0, y0, x1, y1;
        float a;
    };
    // The last column is height over width: (370 - 130) / (550 - 250) = 240 / 300 = 0.8. The
    // second view gives 470 / 516.
    const Case cases[] = {{250, 130, 550, 370, 0.8f}, {30, -100, 546, 370, 470.0f / 516.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x0);
        bed.clear_log();
        view(c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(window[0], -1.5f);
        EXPECT_EQ(window[1], 1.5f);
        EXPECT_EQ(window[2], c.a);
        EXPECT_EQ(window[3], -c.a);
        EXPECT_EQ(window[4], 2.0f);
        // The projection takes both x values and then both y values, unlike the view's own corner
        // order.
        EXPECT_EQ(fargs[0], float(c.x0));
        EXPECT_EQ(fargs[1], float(c.x1));
        EXPECT_EQ(fargs[2], float(c.y0));
        EXPECT_EQ(fargs[3], float(c.y1));
        EXPECT_EQ(fargs[4], 0.75f);
        EXPECT_EQ(bed.calls_to(kPerspective)[0].r(3), kProjection);
        std::vector<int32_t> converted;
        for (const auto& s : bed.selectors(1, kItof)) converted.push_back(int32_t(s.r(3)));
        converted.pop_back();  // the angle
        // The width is converted as one integer difference, but no height appears in the list: y1
        // and y0 are converted separately. The order is part of what is checked.
        EXPECT_EQ(converted, (std::vector<int32_t>{c.y1, c.y0, c.x1 - c.x0, c.x1, c.x0}));
    }
}

TEST_F(ModelView, CameraBySizeTurnAndDraw) {
    // 359 is the last angle before the wrap: the model is turned by 359 and the stored angle then
    // becomes 0, not 360.
    g().poke32(kAngle, 359);
    view(250, 130, 550, 370);
    EXPECT_EQ(sqrt_in, 25.0f);
    // Length 5 times 0.5 gives the height 2.5, and 5 times -3 gives the distance -15. The x of
    // 0.25 does not scale with the model.
    const float eye[3] = {0.25f, 2.5f, -15.0f};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g().peek_f32(kCamera + 36 + 4 * i), eye[i]) << i;
    const auto look = bed.calls_to(kLookAt);
    ASSERT_EQ(look.size(), 1u);
    EXPECT_EQ(look[0].r(3), kCamera);
    EXPECT_EQ(look[0].f1, 0.0f);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g().peek_f32(look[0].r(4) + 4 * i), 7.0f + float(i));
        EXPECT_EQ(g().peek_f32(look[0].r(5) + 4 * i), eye[i]);
    }
    const auto turn = bed.calls_to(kRotateModelY);
    ASSERT_EQ(turn.size(), 1u);
    EXPECT_EQ(turn[0].r(3), kMatrix);
    // Divides before multiplying, since the float comparison is exact and the other order could
    // round differently.
    EXPECT_EQ(turn[0].f1, 359.0f / 180.0f * 3.14159265f);
    const auto show = bed.calls_to(kShowMerc);
    ASSERT_EQ(show.size(), 1u);
    EXPECT_EQ(show[0].r(3), kGs);
    EXPECT_EQ(show[0].r(4), kModel);
    EXPECT_EQ(g().peek32(kAngle), 0u);
    std::vector<uint32_t> words = open;
    words.insert(words.end(), close.begin(), close.end());
    EXPECT_EQ(gs.words(), words);
    const auto reserve = bed.calls_to(kGsReserve);
    ASSERT_EQ(reserve.size(), 2u);
    EXPECT_EQ(reserve[0].r(4), 9u);
    EXPECT_EQ(reserve[1].r(4), 4u);
}

TEST_F(ModelView, TheFirstItemShowsItsModel) {
    // Item 0 is a real item, so a zero cursor must not be taken for "nothing selected".
    g().poke32(kGroups + 0, kModel);
    g().poke8(kCursor, 0);
    view(250, 130, 550, 370);
    const auto show = bed.calls_to(kShowMerc);
    ASSERT_EQ(show.size(), 1u);
    EXPECT_EQ(show[0].r(4), kModel);
}

TEST_F(ModelView, SizeLengthIsFused) {
    // Sizes whose squared length rounds differently when x·x and z·z are
    // added in separate steps: the camera follows the fused length.
    const float sizes[][3] = {{3.4f, 2.507f, 3.042f}, {3.563f, 3.121f, 2.883f}, {2.4f, 3.573f, 2.694f}};
    for (const auto& v : sizes) {
        SCOPED_TRACE(v[0]);
        size(v[0], v[1], v[2]);
        view(250, 130, 550, 370);
        // Just y·y is rounded by itself; x·x and then z·z join the sum inside fused steps, each
        // with a single rounding.
        const float fused = std::fmaf(v[2], v[2], std::fmaf(v[0], v[0], v[1] * v[1]));
        const float unfused = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
        ASSERT_NE(fused, unfused);  // the case shows the difference
        EXPECT_EQ(sqrt_in, fused);
        EXPECT_EQ(g().peek_f32(kCamera + 40), std::sqrt(fused) * 0.5f);
        EXPECT_EQ(g().peek_f32(kCamera + 44), std::sqrt(fused) * -3.0f);
    }
}

TEST_F(ModelView, NoPartNoModel) {
    // Cursors 5 and -1 (and a part with no model bound) give the 13 words
    // and the step; the words either side of the five items' table (the
    // first detail panel's, the one before) are no model of theirs.
    g().poke32(kGroups + 20, kModel);
    // Both neighbouring words point at a usable model, so a missing range check would draw it
    // instead of reading a harmless zero. Cursor 0xff counts as -1 and would reach this one.
    g().poke32(kGroups - 4, kModel);
    for (uint8_t cursor : {uint8_t{5}, uint8_t{0xff}, uint8_t{0}}) {
        SCOPED_TRACE(int(cursor));
        bed.clear_log();
        g().poke8(kCursor, cursor);
        // The angle moves on even when no model is drawn: 10 becomes 11 for each of the three
        // cursors.
        g().poke32(kAngle, 10);
        view(250, 130, 550, 370);
        std::vector<uint32_t> words = open;
        words.insert(words.end(), close.begin(), close.end());
        EXPECT_EQ(gs.words(), words);
        EXPECT_TRUE(bed.calls_to(kLookAt).empty());
        EXPECT_TRUE(bed.calls_to(kRotateModelY).empty());
        EXPECT_TRUE(bed.calls_to(kShowMerc).empty());
        EXPECT_EQ(g().peek32(kAngle), 11u);
    }
}

}  // namespace
