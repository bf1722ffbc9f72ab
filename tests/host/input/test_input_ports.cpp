/*
 * These tests drive an input map with one level per action and check what it makes of them on port
 * 0: buttons, press and release edges, stick bytes and analog values. Most use a fixture that
 * stages levels in an array and hands the whole array to the map, so levels stay set from one step
 * of a test to the next. Edges build up between calls that start a frame, which makes the order of
 * those calls part of what is tested. The table tests build a new map for each case instead. The
 * last two tests cover replay, once injected straight into the map and once through the shared
 * recorder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "diagnostics/input_recorder.h"
#include "host/input/input_map.h"
#include "support/input_recordings.h"

using namespace tessel::input;

namespace {

struct InputPortsMap : ::testing::Test {
    InputPortsMap() {
        // The tests expect 128, the centre, on ports that no input has reached, so every port
        // starts there.
        for (auto& p : map.ports) p.stick_x = p.stick_y = 128;
    }
    // Only stages the level; the map sees it at the next apply().
    void set(Action a, float v) { live[static_cast<size_t>(a)] = v; }
    void apply() { map.set_live_levels(live); }

    InputMap map;
    std::array<float, kActionCount> live{};
};

}  // namespace

TEST(InputPorts, AxisToByte) {
    // The expected bytes fit 128 + 128 * in, limited to 1..255: 0.5 gives 192 and -0.5 gives 64,
    // while 1.0 would come to 256 and stops at 255. The low end stops at 1, not 0.
    struct Case { float in; float out; } cases[] = {
        {-1.0f, 1}, {0.0f, 128}, {0.5f, 192}, {-0.5f, 64}, {1.0f, 255}, {2.0f, 255}, {-3.0f, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(axis_to_byte(c.in), c.out) << c.in;
}

TEST_F(InputPortsMap, ThresholdAndSticks) {
    set(Action::a, 0.5f);
    // A level of exactly 0.5 is not yet a press; the button needs more than that.
    apply();
    EXPECT_EQ(map.ports[0].buttons, 0u);
    set(Action::a, 0.5001f);
    apply();
    EXPECT_EQ(map.ports[0].buttons, pad::kA);

    set(Action::wheel_left, 1);
    set(Action::stick_right, 1);
    set(Action::stick_up, 1);
    // wheel_left and stick_right are both full and pull opposite ways, so steer and stick_x come
    // out centred. stick_up has no opponent yet and takes stick_y to its low end.
    apply();
    EXPECT_EQ(map.ports[0].steer, 0.0f);
    EXPECT_EQ(map.ports[0].stick_x, 128);
    EXPECT_EQ(map.ports[0].stick_y, 1);  // full throttle
    set(Action::stick_down, 1);
    apply();
    EXPECT_EQ(map.ports[0].stick_y, 128);  // both pedals
    set(Action::stick_up, 0);
    apply();
    EXPECT_EQ(map.ports[0].stick_y, 255);  // full brake
    set(Action::wheel_left, 0);
    // With wheel_left gone, the stick_right level staged earlier is unopposed and stick_x goes to
    // 255.
    apply();
    EXPECT_EQ(map.ports[0].stick_x, 255);
}

TEST_F(InputPortsMap, EdgesQuitAndNeutralPorts) {
    // Opens the frame that both apply() calls below belong to. The button goes down and up inside
    // it, so both edges must survive although the button ends up not held.
    map.begin_frame();
    set(Action::b, 1);
    apply();
    set(Action::b, 0);
    apply();
    EXPECT_EQ(map.ports[0].pressed, pad::kB);
    EXPECT_EQ(map.ports[0].released, pad::kB);
    EXPECT_EQ(map.ports[0].buttons, 0u);
    // Starting a frame drops the edges of the one before, even with no new levels given.
    map.begin_frame();
    EXPECT_EQ(map.ports[0].pressed, 0u);
    EXPECT_EQ(map.ports[0].released, 0u);

    set(Action::quit, 1);
    apply();
    EXPECT_TRUE(map.quit_requested);
    set(Action::quit, 0);
    apply();
    EXPECT_TRUE(map.quit_requested);  // never cleared

    // Index 5 lies beyond the four ports checked here and lands on port 1, which fits wrapping by
    // 4.
    EXPECT_EQ(map.control_port(5), &map.ports[1]);
    // Port 0 took all the live input above; the others must still be neutral.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(map.ports[i].buttons, 0u);
        EXPECT_EQ(map.ports[i].stick_x, 128);
        EXPECT_EQ(map.ports[i].stick_y, 128);
    }
}

TEST_F(InputPortsMap, ModeColumns) {
    struct Case {
        bool custom;
        bool shooter;
        Action action;
        uint32_t bit;
    } cases[] = {
        {false, false, Action::x, pad::kX},
        {false, false, Action::f, pad::kF},
        {false, false, Action::menu_confirm, 0},  // custom actions are silent outside custom mode
        {true, false, Action::a, 0},              // pad actions are silent in custom mode
        {true, false, Action::drive_screenshot, pad::kF},
        {true, true, Action::drive_screenshot, pad::kR},
        {true, false, Action::analog_up, pad::kUp},
        {true, true, Action::menu_up, 0},
        {true, true, Action::shooter_fire, pad::kA},
        {true, true, Action::shooter_beam, pad::kB},
        {true, true, Action::shooter_start, pad::kC},
        {true, true, Action::drive_pause, pad::kP},
        {true, false, Action::drive_shift_up, pad::kR},
        {true, true, Action::drive_shift_down, 0},
        {true, false, Action::drive_view, pad::kD},
        {true, true, Action::drive_right, pad::kRight},
        {true, true, Action::drive_left, pad::kLeft},
    };
    for (const auto& c : cases) {
        // A new map per case keeps buttons and modes of one case out of the next.
        InputMap m;
        m.custom_mode = c.custom;
        m.shooter_active = c.shooter;
        std::array<float, kActionCount> L{};
        L[static_cast<size_t>(c.action)] = 1.0f;
        m.set_live_levels(L);
        // Compares the whole button word, so an extra bit fails as well as a missing one.
        EXPECT_EQ(m.ports[0].buttons, c.bit) << action_name(c.action) << " custom=" << c.custom
                                             << " shooter=" << c.shooter;
    }

    // The custom analog values follow the drive actions in every mode.
    set(Action::drive_analog_left, 1);
    set(Action::drive_right, 0.25f);
    set(Action::drive_throttle, 0.75f);
    // The levels pass through without the 0.5 button threshold: drive_right at 0.25 arrives as
    // 0.25 in slot 1. Left counts as negative, so drive_analog_left at 1 gives -1 in slot 0.
    apply();
    EXPECT_EQ(map.ports[0].custom_analog[0], -1.0f);
    EXPECT_EQ(map.ports[0].custom_analog[1], 0.25f);
    EXPECT_EQ(map.ports[0].custom_analog[2], 0.75f);
    EXPECT_EQ(map.ports[0].custom_analog[3], 0.0f);
}

// Every action alone, in each of the three columns: the bits it sets and no
// other. Actions without a source in a column set nothing there.
TEST(InputPorts, EveryActionInEveryColumn) {
    using A = Action;
    const std::map<A, uint32_t> pad_column = {
        {A::a, pad::kA},          {A::b, pad::kB},          {A::c, pad::kC},           {A::p, pad::kP},
        {A::l, pad::kL},          {A::r, pad::kR},          {A::x, pad::kX},           {A::dpad_up, pad::kUp},
        {A::dpad_down, pad::kDown}, {A::dpad_left, pad::kLeft}, {A::dpad_right, pad::kRight}, {A::d, pad::kD},
        {A::e, pad::kE},          {A::f, pad::kF},
    };
    // Several actions may share one bit here, such as the three that give kUp.
    const std::map<A, uint32_t> game_column = {
        {A::menu_confirm, pad::kA},    {A::menu_back, pad::kB},       {A::drive_aids, pad::kC},
        {A::drive_pause, pad::kP},     {A::drive_shift_down, pad::kL}, {A::drive_shift_up, pad::kR},
        {A::menu_up, pad::kUp},        {A::digital_up, pad::kUp},     {A::analog_up, pad::kUp},
        {A::menu_down, pad::kDown},    {A::digital_down, pad::kDown}, {A::analog_down, pad::kDown},
        {A::menu_left, pad::kLeft},    {A::drive_left, pad::kLeft},   {A::drive_analog_left, pad::kLeft},
        {A::menu_right, pad::kRight},  {A::drive_right, pad::kRight}, {A::drive_analog_right, pad::kRight},
        {A::drive_view, pad::kD},      {A::drive_screenshot, pad::kF},
    };
    // Differs from the game column in more than the shooter actions: drive_screenshot moves from
    // kF to kR, and the menu and shift actions give nothing.
    const std::map<A, uint32_t> shooter_column = {
        {A::shooter_fire, pad::kA},     {A::shooter_beam, pad::kB},       {A::shooter_start, pad::kC},
        {A::drive_pause, pad::kP},      {A::drive_screenshot, pad::kR},   {A::digital_up, pad::kUp},
        {A::analog_up, pad::kUp},       {A::digital_down, pad::kDown},    {A::analog_down, pad::kDown},
        {A::drive_left, pad::kLeft},    {A::drive_analog_left, pad::kLeft}, {A::drive_right, pad::kRight},
        {A::drive_analog_right, pad::kRight},
    };
    // Four flag combinations share three columns, because shooter_active has no effect on the
    // buttons while custom_mode is off.
    struct Mode {
        bool custom, shooter;
        const std::map<A, uint32_t>* column;
    } modes[] = {{false, false, &pad_column}, {false, true, &pad_column}, {true, false, &game_column},
                 {true, true, &shooter_column}};
    for (const Mode& m : modes) {
        // Walks every action index, so an action missing from a column's table is expected to set
        // no button. A new action with a source needs its entry there.
        for (size_t i = 0; i < kActionCount; ++i) {
            const A action = static_cast<A>(i);
            InputMap map;
            map.custom_mode = m.custom;
            map.shooter_active = m.shooter;
            std::array<float, kActionCount> L{};
            L[i] = 1.0f;
            map.set_live_levels(L);
            auto it = m.column->find(action);
            EXPECT_EQ(map.ports[0].buttons, it == m.column->end() ? 0u : it->second)
                << action_name(action) << " custom=" << m.custom << " shooter=" << m.shooter;
        }
    }
}

TEST_F(InputPortsMap, InjectReplayKeepsAnalogs) {
    set(Action::stick_right, 1);
    apply();
    // The arguments are buttons, pressed, released, stick x, stick y and device. The edges are
    // taken as given, not worked out from the buttons.
    map.inject_replay(0x0101, 0x0100, 0x2, 10, 20, 3);
    // A reference, so the checks after the next rebuild read the updated port.
    const auto& p = map.ports[0];
    EXPECT_EQ(p.buttons, 0x0101u);
    EXPECT_EQ(p.pressed, 0x0100u);
    EXPECT_EQ(p.released, 0x2u);
    EXPECT_EQ(p.stick_x, 10);
    EXPECT_EQ(p.stick_y, 20);
    EXPECT_EQ(p.device, 3);
    // Still the value from the live stick_right level; injecting replaces the stick bytes but not
    // this.
    EXPECT_EQ(p.steer, 1.0f);
    EXPECT_EQ(map.previous_buttons, 0x0101u);

    // The next live rebuild writes device 0 and takes its edges from the
    // injected buttons.
    map.begin_frame();
    set(Action::dpad_up, 1);
    // The injected 0x0101 is the previous state and kUp is its 0x0100 bit. Going to kUp alone
    // therefore presses nothing new and releases 0x0101 & ~0x0100 = 0x0001.
    apply();
    EXPECT_EQ(p.device, 0);
    EXPECT_EQ(p.buttons, pad::kUp);
    EXPECT_EQ(p.pressed, 0u);
    EXPECT_EQ(p.released, 0x0001u);
}

// While a replay of the control ports or of the broker is loaded, the live
// levels are ignored: the ports keep what the replay gave them. Once the
// replay ends, the live levels given next count again.
TEST_F(InputPortsMap, LiveLevelsAreIgnoredDuringAReplay) {
    const auto recs = tessel::testbed::input_recordings::make("tessel_live_replay");
    ASSERT_TRUE(recs.made);
    // The recorder is reached through a global accessor, so a replay started here has to be
    // stopped again before live levels count.
    tessel::trace::InputRecorder& rec = tessel::trace::input_recorder();

    set(Action::stick_right, 1);
    // Round 0 replays the control ports, round 1 the broker.
    for (int which = 0; which < 2; ++which) {
        // GoogleTest allows one capture per stream at a time, so both are collected again before
        // the next round starts.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(which == 0 ? rec.start_replay(recs.input) : rec.start_broker_replay(recs.broker));
        apply();
        EXPECT_EQ(map.ports[0].stick_x, 128) << which;
        EXPECT_EQ(map.ports[0].steer, 0.0f) << which;
        which == 0 ? rec.stop_replay() : rec.stop_broker_replay();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        map.tick();  // a rebuild after the replay: the levels given during it were not kept
        EXPECT_EQ(map.ports[0].stick_x, 128) << which;
    }
    // Hands over the same staged array that was ignored during the replays; now stick_right takes
    // effect.
    apply();
    EXPECT_EQ(map.ports[0].stick_x, 255);
    std::filesystem::remove_all(recs.dir);
}
