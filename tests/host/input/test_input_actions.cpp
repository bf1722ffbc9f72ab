/*
 * Checks the parts of the input layer that need no running SDL: the names of the actions, the test
 * for two bindings being the same input, and the table of bindings with its edits. The table is
 * one list in two stretches, the pad part first and the custom part after it, with a second list
 * of levels that must keep the same length. The edit checks run in sequence on one HostControls,
 * so each step starts from the table the step before it left, until defaults() puts it back.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <utility>

#include "host/input/actions.h"
#include "host/input/host_controls.h"

using namespace tessel::input;

// Lookup compares the whole name with its case, so "Quit" finds nothing. A null name or a null
// result pointer is answered with false.
TEST(InputActions, NamesAndLookup) {
    EXPECT_STREQ(action_name(Action::quit), "quit");
    EXPECT_STREQ(action_name(Action::shooter_start), "shooter_start");
    // A number that belongs to no action still gives a printable string, so messages can show a
    // bad value.
    EXPECT_STREQ(action_name(static_cast<Action>(46)), "?");
    EXPECT_STREQ(action_name(static_cast<Action>(255)), "?");

    Action a = Action::a;
    EXPECT_FALSE(action_from_name("Quit", &a));
    EXPECT_EQ(a, Action::a);  // untouched on failure
    EXPECT_FALSE(action_from_name(nullptr, &a));
    EXPECT_FALSE(action_from_name("quit", nullptr));
    ASSERT_TRUE(action_from_name("quit", &a));
    // Pins the number behind quit: an action inserted before it in the enum shifts the number and
    // fails here.
    EXPECT_EQ(static_cast<int>(a), 17);
    // Walks the name table and looks each name up again. It fails if two actions share a name,
    // since one name can lead back to only one index.
    for (size_t i = 0; i < kActionCount; ++i) {
        Action back;
        ASSERT_TRUE(action_from_name(kActionNames[i], &back));
        EXPECT_EQ(static_cast<size_t>(back), i);
    }
}

// Each kind of binding has its own fields that count. The pairs below differ in one respect at a
// time, so a failure points at the field concerned.
TEST(InputActions, SameInputRules) {
    HostBinding k1, k2;
    k1.code = k2.code = 27;
    k2.device = "abc";
    k2.sign = -1;
    k2.range_to = -1;
    EXPECT_TRUE(same_input(k1, k2));  // key: only kind and code count
    k2.code = 28;
    EXPECT_FALSE(same_input(k1, k2));

    HostBinding ax1, ax2;
    ax1.kind = ax2.kind = BindingKind::axis;
    ax1.device = ax2.device = "pad";
    ax1.code = ax2.code = 2;
    // ax1 keeps its default range, which rises. 0.2 to 0.9 rises too, and only that direction
    // matters here.
    ax2.range_from = 0.2f;
    ax2.range_to = 0.9f;
    EXPECT_TRUE(same_input(ax1, ax2));  // ranges and dead zones are not compared
    ax2.range_from = 0;
    ax2.range_to = -1;
    EXPECT_FALSE(same_input(ax1, ax2));  // opposite direction
    ax2.range_from = ax2.range_to = 0.5f;
    EXPECT_FALSE(same_input(ax1, ax2));  // a range that does not rise is none that rises
    // Back to a rising range, so that the device alone makes the next pair differ.
    ax2.range_from = 0;
    ax2.range_to = 1;
    ax2.device = "other";
    EXPECT_FALSE(same_input(ax1, ax2));

    HostBinding w1, w2;
    w1.kind = w2.kind = BindingKind::mouse_wheel;
    w1.code = w2.code = 1;
    // w1 keeps the default sign, which matches 1 and not -1.
    w2.sign = -1;
    EXPECT_FALSE(same_input(w1, w2));
    w2.sign = 1;
    EXPECT_TRUE(same_input(w1, w2));

    HostBinding h1, h2;
    h1.kind = h2.kind = BindingKind::hat;
    h1.code = h2.code = 1;
    h1.device = "pad";
    h2.device = "pad2";
    EXPECT_FALSE(same_input(h1, h2));
}

// The table has 31 entries: 15 of the pad part at 0 to 14 and 16 of the custom part from 15 on.
TEST(InputActions, DefaultTableAndEdits) {
    HostControls hc;
    hc.defaults();
    ASSERT_EQ(hc.bindings.size(), 31u);
    EXPECT_EQ(hc.binding_levels.size(), 31u);
    EXPECT_EQ(hc.bindings[0].action, Action::dpad_up);
    EXPECT_EQ(hc.bindings[0].binding.code, 82u);
    EXPECT_EQ(hc.bindings[11].action, Action::quit);
    EXPECT_EQ(hc.bindings[11].binding.code, 20u);
    EXPECT_EQ(hc.bindings[15].action, Action::drive_left);
    EXPECT_EQ(hc.bindings[30].action, Action::shooter_start);
    EXPECT_EQ(hc.bindings[30].binding.code, 40u);
    EXPECT_FLOAT_EQ(hc.bindings[0].binding.dead_zone, 0.08f);
    // Every default key, pad part then custom part, in table order.
    const std::pair<Action, uint32_t> keys[] = {
        {Action::dpad_up, 82},          {Action::dpad_down, 81},       {Action::dpad_left, 80},
        {Action::dpad_right, 79},       {Action::a, 27},               {Action::b, 29},
        {Action::c, 25},                {Action::x, 6},                {Action::l, 225},
        {Action::r, 229},               {Action::p, 41},               {Action::quit, 20},
        {Action::d, 5},                 {Action::e, 17},               {Action::f, 16},
        {Action::drive_left, 80},       {Action::drive_right, 79},     {Action::drive_throttle, 27},
        {Action::drive_brake, 29},      {Action::drive_shift_up, 225}, {Action::drive_shift_down, 229},
        {Action::drive_aids, 25},       {Action::drive_view, 6},       {Action::drive_pause, 19},
        {Action::digital_up, 82},       {Action::digital_down, 81},    {Action::menu_confirm, 27},
        {Action::menu_back, 29},        {Action::shooter_fire, 27},    {Action::shooter_beam, 29},
        {Action::shooter_start, 40},
    };
    // The codes are SDL scancodes. One key may serve several actions: 27, the X key, stands for a,
    // drive_throttle, menu_confirm and shooter_fire.
    for (size_t i = 0; i < std::size(keys); ++i) {
        EXPECT_EQ(hc.bindings[i].action, keys[i].first) << i;
        EXPECT_EQ(hc.bindings[i].binding.code, keys[i].second) << action_name(keys[i].first);
        EXPECT_EQ(hc.bindings[i].binding.kind, BindingKind::key) << action_name(keys[i].first);
    }

    // Editing the custom part and restoring it keeps the pad part in place.
    std::vector<BindingEntry> custom(hc.bindings.begin() + 15, hc.bindings.end());
    HostBinding k;
    k.code = 4;
    // Setting a binding takes the action's old entry out and puts the new one last, so a ends up
    // behind the custom entries. Restoring the custom part then leaves 14 untouched pad entries at
    // 0 to 13, a at 14 and the 16 custom ones from 15.
    hc.set_binding(Action::drive_throttle, k);
    hc.set_binding(Action::a, k);
    hc.custom_defaults();
    ASSERT_EQ(hc.bindings.size(), 31u);
    std::vector<BindingEntry> custom_now(hc.bindings.begin() + 15, hc.bindings.end());
    EXPECT_EQ(custom_now, custom);
    EXPECT_EQ(hc.bindings[14].action, Action::a);  // edited pad entry kept, moved to the end of the pad part
    EXPECT_EQ(hc.bindings[14].binding.code, 4u);

    // set_binding leaves exactly one binding of the action, at the end; every level reads 0.
    hc.defaults();
    HostBinding extra;
    extra.code = 100;
    hc.bindings.push_back({Action::menu_confirm, extra});
    hc.bindings.push_back({Action::menu_confirm, extra});
    // The entries above were pushed by hand, so the levels are resized by hand too. They are
    // filled with 1 so that the zeroes expected below can only come from set_binding.
    hc.binding_levels.assign(hc.bindings.size(), 1.0f);
    HostBinding only;
    only.code = 7;
    hc.set_binding(Action::menu_confirm, only);
    size_t count = 0;
    for (const auto& e : hc.bindings) count += e.action == Action::menu_confirm;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(hc.bindings.back().action, Action::menu_confirm);
    EXPECT_EQ(hc.bindings.back().binding.code, 7u);
    ASSERT_EQ(hc.binding_levels.size(), hc.bindings.size());
    for (float l : hc.binding_levels) EXPECT_EQ(l, 0.0f);

    hc.clear_bindings(Action::menu_confirm);
    for (const auto& e : hc.bindings) EXPECT_NE(e.action, Action::menu_confirm);
    EXPECT_EQ(hc.binding_levels.size(), hc.bindings.size());
}
