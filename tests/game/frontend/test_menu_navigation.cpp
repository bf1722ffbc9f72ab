#include "menu_fixture.h"

using namespace menutest;

namespace {

// 32 enabled items so that each action shows as one step down.
TEST_F(MenuBed, HeldDirectionActsOnFramesOneThirtyAndForty) {
    plant({.n = 32, .vertical = 1});
    g().poke32(kRepeat, 30);
    std::vector<int> acted;
    for (int f = 1; f <= 45; ++f) {
        const uint8_t before = current();
        frame(kDown);
        if (current() != before) acted.push_back(f);
    }
    EXPECT_EQ(acted, (std::vector<int>{1, 30, 40}));

    // Releasing for one frame makes the next press act at once.
    frame(0);
    EXPECT_EQ(g().peek32(kRepeat), 30u);
    const uint8_t before = current();
    frame(kDown);
    EXPECT_EQ(current(), before + 1);
}

struct MoveCase {
    const char* name;
    MenuSpec menu;
    uint32_t held;
    uint8_t want_current;
    uint32_t want_moved;
};

TEST_F(MenuBed, MovesSkipDisabledItemsAndWrap) {
    const MoveCase cases[] = {
        {"up from 0 over disabled 3", {.n = 4, .vertical = 1, .current = 0, .mask = 7}, kUp, 2, 1},
        {"down from 2 over disabled 3", {.n = 4, .vertical = 1, .current = 2, .mask = 7}, kDown, 0, 1},
        {"up and down both act", {.n = 3, .vertical = 1, .current = 0, .mask = 7}, kUp | kDown, 0, 1},
        {"step 2 down", {.n = 5, .vertical = 2, .current = 4, .mask = 0x1f}, kDown, 1, 1},
        {"left and right need a horizontal step", {.n = 4, .vertical = 1, .current = 1}, kLeft | kRight, 1, 0},
        {"right by the horizontal step", {.n = 6, .vertical = 3, .horizontal = 1, .current = 2}, kRight, 3, 1},
        {"left from 0", {.n = 6, .vertical = 3, .horizontal = 1, .current = 0}, kLeft, 5, 1},
        {"only the current item enabled", {.n = 4, .vertical = 1, .current = 1, .mask = 2}, kDown, 1, 1},
        {"no enabled item", {.n = 4, .vertical = 1, .current = 1, .mask = 0}, kUp, 1, 0},
        {"no items", {.n = 0, .vertical = 1, .current = 3}, kDown, 3, 0},
        {"items from 32 on are never enabled", {.n = 34, .vertical = 1, .current = 31, .mask = 0x80000001u}, kDown, 0, 1},
        {"out-of-range current normalised", {.n = 4, .vertical = 0, .current = 6}, kUp, 2, 0},
        // From 128 the search visits -1, 0 and 1 and stops after n steps,
        // short of the one enabled item; the signed remainder -128 % 3 is
        // left.
        {"far out-of-range current: n steps at most", {.n = 3, .vertical = 1, .current = 128, .mask = 4}, kDown, 0xfe, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.menu);
        g().poke32(kMoved, 0);
        press(c.held);
        EXPECT_EQ(current(), c.want_current);
        EXPECT_EQ(g().peek32(kMoved), c.want_moved);
    }
}

struct ValueCase {
    const char* name;
    int8_t vertical;
    uint32_t held;
    uint8_t count, wrap, value;
    uint8_t want_value;
    uint32_t want_changed;
};

TEST_F(MenuBed, ValuesStepThenClampOrWrap) {
    const ValueCase cases[] = {
        {"wrap 5: 0 down to 4", 0, kUp, 5, 1, 0, 4, 1},
        {"wrap 5: 4 up to 0", 0, kDown, 5, 1, 4, 0, 1},
        {"clamp 3: stays at 3", 0, kDown, 3, 0, 3, 3, 1},
        {"clamp 3: stays at 0", 0, kUp, 3, 0, 0, 0, 1},
        {"clamp 3: 2 to 3", 0, kDown, 3, 0, 2, 3, 1},
        {"up and down together", 0, kUp | kDown, 5, 1, 0, 0, 1},
        {"left/right edit with a vertical step", 1, kRight, 5, 1, 1, 2, 1},
        {"up moves, not edits, with a vertical step", 1, kUp, 5, 0, 2, 2, 0},
        {"range enforced without a step: clamp", 0, kLeft, 3, 0, 9, 3, 0},
        {"range enforced without a step: wrap", 0, kLeft, 5, 1, 7, 2, 0},
        {"negative byte clamps to 0", 0, kLeft, 3, 0, 0xf0, 0, 0},
        {"wrap with no choices gives 0", 0, kDown, 0, 1, 3, 0, 1},
        // A count byte is signed: the upper clamp wins over the lower one
        // only for a value the lower one let through.
        {"negative count: 0 clamps down to the count", 0, kLeft, 0xff, 0, 0, 0xff, 0},
        {"negative count: 1 clamps down to the count", 0, kLeft, 0xfe, 0, 1, 0xfe, 0},
        {"negative count: a negative byte clamps to 0", 0, kLeft, 0xfe, 0, 0xff, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Item 1 of a single-item-reachable menu: moves land back on it.
        plant({.n = 3, .vertical = c.vertical, .current = 1, .mask = 2, .with_values = true,
               .counts = {9, c.count, 9}, .values = {0x55, c.value, 0x66}, .wraps = {0, c.wrap, 0}});
        g().poke32(kValueChanged, 0);
        press(c.held);
        EXPECT_EQ(g().peek8(kValues + 1), c.want_value);
        EXPECT_EQ(g().peek32(kValueChanged), c.want_changed);
        EXPECT_EQ(g().peek8(kValues + 0), 0x55);
        EXPECT_EQ(g().peek8(kValues + 2), 0x66);
    }
}

TEST_F(MenuBed, EditsTheItemTheMoveLandedOn) {
    plant({.n = 3, .vertical = 0, .horizontal = 1, .current = 0, .with_values = true,
           .counts = {5, 5, 5}, .values = {1, 1, 1}, .wraps = {0, 0, 0}});
    press(kRight | kDown);
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(g().peek8(kValues + 0), 1);
    EXPECT_EQ(g().peek8(kValues + 1), 2);
}

TEST_F(MenuBed, MenuWithoutValuesWritesNoValue) {
    plant({.n = 2, .vertical = 0});
    g().poke8(0, 0x77);  // a zero values pointer would land here
    press(kDown);
    EXPECT_EQ(g().peek8(0), 0x77);
    EXPECT_EQ(g().peek32(kValueChanged), 0u);
}

// The entry hook runs first, on the same context: a choice count it raises
// is the bound of this frame's edit, and registers it clobbers do not
// derail the frame.
void raise_count_and_clobber(PPCContext* c) {
    tessel::testbed::TranslatedBed::active()->guest().poke8(kCounts + 0, 6);
    for (int r = 3; r <= 12; ++r) c->r[r] = 0;
}

TEST_F(MenuBed, HookRunsBeforeTheFrame) {
    ScopedHooks hooks;
    hooks.hooks().unlock_secret_track_step = raise_count_and_clobber;
    plant({.n = 1, .vertical = 0, .current = 0, .with_values = true, .counts = {5}, .values = {5}, .wraps = {0}});
    press(kDown);
    EXPECT_EQ(g().peek8(kValues), 6);
    EXPECT_EQ(g().peek32(kRepeat), 29u);
}

}  // namespace
