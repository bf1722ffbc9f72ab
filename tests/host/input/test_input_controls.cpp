/*
 * Drives the host's controls with keyboard, mouse and virtual joystick events and checks what
 * comes out. An event changes the levels of the bindings it matches, levels() gives one level for
 * each action, and the SDL adapter carries those into the buttons and edges of the map's ports.
 * Most tests hand events straight to the controls; the polling tests push them through SDL's queue
 * instead. Tests that fill the binding table by hand call reset() before the first event. Capture
 * works the other way round and turns an event into a binding.
 */
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstring>

#include "host/input/host_controls.h"
#include "host/input/input_map.h"
#include "host/input/sdl_adapter.h"

using namespace tessel::input;

namespace {

// Googletest builds a new fixture for each test, so controls starts with no bindings and no open
// joysticks. SDL is started without video, and the pads are virtual, so neither a display nor a
// real device is needed.
class InputControls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_EVENTS)) << SDL_GetError(); }
    void TearDown() override {
        // The order matters: the controls let go of their open joysticks first, then the virtual
        // pads are detached, and SDL is shut down last because both steps before it call into SDL.
        controls.close_devices();
        for (SDL_JoystickID id : attached) SDL_DetachVirtualJoystick(id);
        SDL_Quit();
    }

    // Plugs in a virtual pad with four axes, eight buttons and one hat. SDL queues an added event
    // for it; a test then either pumps that event into the controls or calls open_devices().
    SDL_JoystickID attach(const char* name) {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = 4;
        desc.nbuttons = 8;
        desc.nhats = 1;
        desc.name = name;
        SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
        EXPECT_NE(id, 0u) << SDL_GetError();
        attached.push_back(id);
        return id;
    }

    // Routes every queued SDL event to the controls, as the frame's polling does.
    void pump_into_controls() {
        // The queue also holds what SDL itself reports, such as joysticks added and removed, and
        // the hot-plug test relies on that.
        SDL_Event e;
        while (SDL_PollEvent(&e)) controls.event(e);
    }

    // Only the scancode is filled in, not the key code, so a key binding has to match by the key's
    // position and not by the keyboard layout.
    static SDL_Event key(bool down, SDL_Scancode sc, bool repeat = false) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        e.key.scancode = sc;
        e.key.down = down;
        e.key.repeat = repeat;
        return e;
    }
    // The event is built by hand and never passes through the pad, so a test may name hat 1
    // although the virtual pad has only hat 0.
    static SDL_Event hat(SDL_JoystickID which, uint8_t hat_index, uint8_t value) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        e.type = SDL_EVENT_JOYSTICK_HAT_MOTION;
        e.jhat.which = which;
        e.jhat.hat = hat_index;
        e.jhat.value = value;
        return e;
    }
    static SDL_Event axis(SDL_JoystickID which, uint8_t index, int16_t value) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        e.type = SDL_EVENT_JOYSTICK_AXIS_MOTION;
        e.jaxis.which = which;
        e.jaxis.axis = index;
        e.jaxis.value = value;
        return e;
    }
    // The cleared fields are meaningful defaults: a wheel event made here has no travel and the
    // normal direction.
    static SDL_Event simple(SDL_EventType t) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        e.type = t;
        return e;
    }

    // Range, sign and dead zone keep their defaults, so an axis binding made here answers to the
    // positive direction.
    HostBinding joy_binding(BindingKind kind, uint32_t code, const std::string& device) {
        HostBinding b;
        b.kind = kind;
        b.code = code;
        b.device = device;
        return b;
    }

    HostControls controls;
    // Ids still to be detached by TearDown. A test that detaches a pad itself must take its id out
    // of this list.
    std::vector<SDL_JoystickID> attached;
};

}  // namespace

TEST_F(InputControls, HotPlugKeysAndDeviceList) {
    SDL_JoystickID id = attach("Test Pad");
    pump_into_controls();  // the added event opens it
    ASSERT_EQ(controls.joysticks.size(), 1u);
    std::string k = controls.device_key(id);
    // A GUID is 16 bytes written as two hex digits each, which makes 32 characters.
    ASSERT_EQ(k.size(), 32u);  // GUID only: a virtual pad reports no serial
    for (char c : k) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));

    SDL_Event added = simple(SDL_EVENT_JOYSTICK_ADDED);
    added.jdevice.which = id;
    controls.event(added);  // already open: not opened twice
    EXPECT_EQ(controls.joysticks.size(), 1u);

    // A pad with an empty name must be opened and listed like any other.
    SDL_JoystickID id2 = attach("");
    pump_into_controls();
    ASSERT_EQ(controls.joysticks.size(), 2u);
    auto list = controls.devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "Test Pad [" + k + "]");
    // An id that is not open gives an empty key, not an error.
    EXPECT_EQ(controls.device_key(9999), "");
    (void)id2;

    // Unplugging any joystick releases every binding, keyboard ones included.
    controls.defaults();
    // The default table binds X to a. The key is never released below, so only the unplugging can
    // bring the level down.
    controls.event(key(true, SDL_SCANCODE_X));
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 1.0f);
    SDL_DetachVirtualJoystick(id);
    // Already detached above, so TearDown must not see this id again.
    attached.erase(attached.begin());
    pump_into_controls();
    EXPECT_EQ(controls.joysticks.size(), 1u);
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 0.0f);
}

TEST_F(InputControls, HatAxisAndButtonLevels) {
    SDL_JoystickID id = attach("Test Pad");
    controls.open_devices();
    const std::string dev = controls.device_key(id);
    ASSERT_FALSE(dev.empty());

    // A hat code is the hat's index times 16 plus SDL's direction bit: up 1, right 2, down 4, left
    // 8. Up on hat 1 would therefore be 17.
    controls.bindings.push_back({Action::dpad_up, joy_binding(BindingKind::hat, 0 * 16 + 1, dev)});
    controls.bindings.push_back({Action::dpad_right, joy_binding(BindingKind::hat, 0 * 16 + 2, dev)});
    controls.bindings.push_back({Action::dpad_down, joy_binding(BindingKind::hat, 0 * 16 + 4, dev)});
    HostBinding left = joy_binding(BindingKind::axis, 0, dev);
    // The range from 0 to -1 takes the negative half of axis 0. The next binding takes the
    // positive half of the same axis, so one axis serves two actions.
    left.range_to = -1.0f;
    controls.bindings.push_back({Action::stick_left, left});
    controls.bindings.push_back({Action::stick_right, joy_binding(BindingKind::axis, 0, dev)});
    controls.bindings.push_back({Action::a, joy_binding(BindingKind::button, 3, dev)});
    controls.bindings.push_back({Action::b, joy_binding(BindingKind::button, 3, "")});  // no device: never matches
    // The same hat direction on another pad: this pad's hat leaves it alone.
    controls.bindings.push_back({Action::dpad_left, joy_binding(BindingKind::hat, 0 * 16 + 1, "another-pad")});
    controls.reset();

    auto L = [&](Action a) { return controls.levels()[static_cast<size_t>(a)]; };

    // SDL_HAT_RIGHTUP is 3, that is bits 1 and 2 together, so a diagonal holds two actions at
    // once. Bit 4 is clear and dpad_down stays at 0.
    controls.event(hat(id, 0, SDL_HAT_RIGHTUP));
    EXPECT_EQ(L(Action::dpad_up), 1.0f);
    EXPECT_EQ(L(Action::dpad_left), 0.0f);
    EXPECT_EQ(L(Action::dpad_right), 1.0f);
    EXPECT_EQ(L(Action::dpad_down), 0.0f);
    controls.event(hat(id, 0, SDL_HAT_CENTERED));
    EXPECT_EQ(L(Action::dpad_up), 0.0f);
    EXPECT_EQ(L(Action::dpad_right), 0.0f);
    controls.event(hat(id, 1, SDL_HAT_UP));  // another hat index
    EXPECT_EQ(L(Action::dpad_up), 0.0f);

    // Inside the dead zone nothing; past it the level rises linearly.
    controls.event(axis(id, 0, 2000));  // ~0.061
    EXPECT_EQ(L(Action::stick_right), 0.0f);
    controls.event(axis(id, 0, 16384));  // ~0.5
    // The dead zone of 0.08 is cut off and the remaining 0.92 is stretched over the full level:
    // 0.42 / 0.92 is about 0.457. The tolerance covers 16384 not being exactly half of 32767.
    EXPECT_NEAR(L(Action::stick_right), (0.5f - 0.08f) / 0.92f, 1e-3);
    EXPECT_EQ(L(Action::stick_left), 0.0f);
    controls.event(axis(id, 0, 32767));
    EXPECT_EQ(L(Action::stick_right), 1.0f);
    // One event updates both halves: the right side falls to 0 without an event of its own while
    // the left side rises. Both raw extremes, 32767 and -32768, must reach exactly 1.
    controls.event(axis(id, 0, -32768));
    EXPECT_EQ(L(Action::stick_right), 0.0f);
    EXPECT_EQ(L(Action::stick_left), 1.0f);
    // An event of an unknown instance concerns no binding.
    controls.event(axis(9999, 0, 0));
    EXPECT_EQ(L(Action::stick_left), 1.0f);

    SDL_Event bd = simple(SDL_EVENT_JOYSTICK_BUTTON_DOWN);
    bd.jbutton.which = id;
    // Button 3 is bound twice, to a with this pad's key and to b with an empty device. An empty
    // device is no wildcard, so only a answers.
    bd.jbutton.button = 3;
    controls.event(bd);
    EXPECT_EQ(L(Action::a), 1.0f);
    EXPECT_EQ(L(Action::b), 0.0f);
}

TEST_F(InputControls, FocusLossZeroesEveryLevel) {
    SDL_JoystickID id = attach("Test Pad");
    controls.open_devices();
    controls.defaults();
    // One key and one axis are held, so the loss of focus is checked on both kinds of input.
    controls.bindings.push_back({Action::stick_up, joy_binding(BindingKind::axis, 1, controls.device_key(id))});
    controls.reset();
    controls.event(key(true, SDL_SCANCODE_X));
    controls.event(axis(id, 1, 32767));
    auto before = controls.levels();
    EXPECT_EQ(before[static_cast<size_t>(Action::a)], 1.0f);
    EXPECT_EQ(before[static_cast<size_t>(Action::stick_up)], 1.0f);

    // No release and no centring event follows; the focus event alone has to clear the levels.
    controls.event(simple(SDL_EVENT_WINDOW_FOCUS_LOST));
    for (float l : controls.levels()) EXPECT_EQ(l, 0.0f);
    // A key repeat raises the key again.
    controls.event(key(true, SDL_SCANCODE_X, true));
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 1.0f);
}

// An action bound to several inputs takes the strongest of their levels,
// whichever binding comes first; a binding naming no action adds nothing.
TEST_F(InputControls, AnActionTakesItsStrongestBinding) {
    HostBinding x, y;
    x.code = SDL_SCANCODE_X;
    y.code = SDL_SCANCODE_Y;
    controls.bindings.push_back({Action::a, x});
    controls.bindings.push_back({Action::a, y});
    // kActionCount is one past the last action. X raises this binding too, and its level must not
    // be written to a slot of the result, which has none for it.
    controls.bindings.push_back({static_cast<Action>(kActionCount), x});
    controls.reset();
    const auto level = [&] { return controls.levels()[static_cast<size_t>(Action::a)]; };

    controls.event(key(true, SDL_SCANCODE_X));  // the first binding held, the second not
    EXPECT_EQ(level(), 1.0f);
    controls.event(key(true, SDL_SCANCODE_Y));
    // Releasing X lowers the first binding only. If the last event simply set the action's level,
    // a would drop to 0 here although Y is still held.
    controls.event(key(false, SDL_SCANCODE_X));  // now only the second
    EXPECT_EQ(level(), 1.0f);
    controls.event(key(false, SDL_SCANCODE_Y));
    EXPECT_EQ(level(), 0.0f);
    for (float l : controls.levels()) EXPECT_EQ(l, 0.0f);
}

// A mouse-button binding follows its own button's down and up; other
// buttons, and a key of the same code, leave it alone.
TEST_F(InputControls, MouseButtonLevels) {
    HostBinding button;
    button.kind = BindingKind::mouse_button;
    button.code = SDL_BUTTON_RIGHT;
    controls.bindings.push_back({Action::a, button});
    controls.reset();
    const auto level = [&] { return controls.levels()[static_cast<size_t>(Action::a)]; };
    // Builds a press or release of one mouse button; the position stays 0 because these bindings
    // do not depend on it.
    const auto mouse = [](bool down, uint8_t which) {
        SDL_Event e = simple(down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP);
        e.button.button = which;
        e.button.down = down;
        return e;
    };

    controls.event(mouse(true, SDL_BUTTON_LEFT));
    EXPECT_EQ(level(), 0.0f);
    controls.event(mouse(true, SDL_BUTTON_RIGHT));
    EXPECT_EQ(level(), 1.0f);
    // SDL_BUTTON_RIGHT is 3, used here as a scancode. If the kind of the binding were not
    // compared, this key release would let go of the mouse button.
    controls.event(key(false, static_cast<SDL_Scancode>(SDL_BUTTON_RIGHT)));
    controls.event(mouse(false, SDL_BUTTON_LEFT));
    EXPECT_EQ(level(), 1.0f);
    controls.end_frame();
    EXPECT_EQ(level(), 1.0f);  // a held button is no one-frame level
    controls.event(mouse(false, SDL_BUTTON_RIGHT));
    EXPECT_EQ(level(), 0.0f);
}

TEST_F(InputControls, MouseWheelAndMovementLastOneFrame) {
    HostBinding wheel;
    wheel.kind = BindingKind::mouse_wheel;
    wheel.code = 1;
    // Code 1 is the wheel's vertical axis and 0 the horizontal one; the sign picks the direction,
    // here a notch downwards.
    wheel.sign = -1;
    HostBinding move;
    move.kind = BindingKind::mouse_movement;
    move.code = 0;
    controls.bindings.push_back({Action::a, wheel});
    controls.bindings.push_back({Action::b, move});
    controls.reset();

    SDL_Event w = simple(SDL_EVENT_MOUSE_WHEEL);
    w.wheel.y = -1.0f;
    controls.event(w);
    SDL_Event m = simple(SDL_EVENT_MOUSE_MOTION);
    // A movement of 15 to the right gives half a level, so movement is graded where a wheel notch
    // is all or nothing.
    m.motion.xrel = 15.0f;
    controls.event(m);
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 1.0f);
    EXPECT_FLOAT_EQ(controls.levels()[static_cast<size_t>(Action::b)], 0.5f);
    w.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;  // flipped: the notch reads upward
    controls.event(w);
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 0.0f);
    // A wheel event without travel, then a normal downward notch. The notch raises a again, so
    // that the check after end_frame() sees a level really let go and not one that was already 0.
    controls.event(simple(SDL_EVENT_MOUSE_WHEEL));
    w.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    controls.event(w);
    controls.end_frame();
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 0.0f);
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::b)], 0.0f);
}

// Polling ends the frame of a wheel notch: its action is held in the frame
// it came in and let go in the next one, with no event in between. A quit
// seen while polling is noted, and the frame's other events still count.
TEST_F(InputControls, PollSdlLetsGoOfOneFrameLevelsAndNotesQuit) {
    HostBinding wheel;
    wheel.kind = BindingKind::mouse_wheel;
    wheel.code = 1;
    wheel.sign = -1;
    controls.bindings.push_back({Action::a, wheel});
    controls.reset();
    InputMap map;
    for (auto& p : map.ports) p.stick_x = p.stick_y = 128;
    SdlInputAdapter adapter;

    // The quit is queued ahead of the wheel notch. If polling stopped at the quit, the notch would
    // never reach a.
    SDL_Event quit = simple(SDL_EVENT_QUIT);
    SDL_Event w = simple(SDL_EVENT_MOUSE_WHEEL);
    w.wheel.y = -1.0f;
    ASSERT_TRUE(SDL_PushEvent(&quit));
    ASSERT_TRUE(SDL_PushEvent(&w));
    // begin_frame() comes before each poll that is checked for edges: pressed and released
    // describe one frame and must not carry over from the last.
    map.begin_frame();
    adapter.poll_sdl(map, controls, false);
    EXPECT_TRUE(adapter.quit_requested);
    // Bit 0 of port 0's buttons is where action a arrives.
    EXPECT_EQ(map.ports[0].buttons & 0x1u, 0x1u);
    map.begin_frame();
    // The queue holds nothing for a this time. The poll itself ends the notch, and the map reports
    // that as a release edge.
    adapter.poll_sdl(map, controls, false);
    EXPECT_EQ(map.ports[0].buttons & 0x1u, 0u);
    EXPECT_EQ(map.ports[0].released & 0x1u, 0x1u);
    // Draining notes only a quit: any other event asks for none.
    SdlInputAdapter draining;
    // A new adapter is used because the first one has already noted a quit, which would hide a
    // wrong result here.
    ASSERT_TRUE(SDL_PushEvent(&w));
    draining.poll_sdl(map, controls, true);
    EXPECT_FALSE(draining.quit_requested);
}

TEST_F(InputControls, CaptureAndDescribe) {
    SDL_JoystickID id = attach("Test Pad");
    controls.open_devices();
    const std::string dev = controls.device_key(id);
    // The same binding is passed to every capture below on purpose: fields left over from one kind
    // must not show up in the next.
    HostBinding b;

    EXPECT_TRUE(controls.capture(key(true, SDL_SCANCODE_X), b));
    EXPECT_EQ(b.code, static_cast<uint32_t>(SDL_SCANCODE_X));
    // A repeat is refused here, although event() lets a repeat raise a level. Otherwise a key
    // still held from before the capture would bind itself.
    EXPECT_FALSE(controls.capture(key(true, SDL_SCANCODE_X, true), b));  // repeat
    EXPECT_FALSE(controls.capture(key(false, SDL_SCANCODE_X), b));       // release

    // SDL_HAT_RIGHTDOWN is 2 + 4. A binding holds one direction, so the lowest bit, 2, is taken.
    EXPECT_TRUE(controls.capture(hat(id, 0, SDL_HAT_RIGHTDOWN), b));
    EXPECT_EQ(b.kind, BindingKind::hat);
    EXPECT_EQ(b.code, 2u);  // lowest set bit: right
    EXPECT_EQ(b.device, dev);
    EXPECT_TRUE(controls.capture(hat(id, 1, SDL_HAT_LEFTUP), b));
    EXPECT_EQ(b.code, 16u + SDL_HAT_UP) << "sixteen codes a hat, the lowest bit of the pair";
    EXPECT_FALSE(controls.capture(hat(id, 0, SDL_HAT_CENTERED), b));

    SDL_Event jb = simple(SDL_EVENT_JOYSTICK_BUTTON_DOWN);
    jb.jbutton.which = id;
    jb.jbutton.button = 6;
    EXPECT_TRUE(controls.capture(jb, b));
    EXPECT_EQ(b.kind, BindingKind::button);
    EXPECT_EQ(b.code, 6u);
    EXPECT_EQ(b.device, dev);

    // No axis capture without rest values.
    EXPECT_FALSE(controls.capture(axis(id, 2, -32768), b));
    // Records where each axis rests. The virtual axis rests at 0, so the travel captured below is
    // measured from there.
    controls.start_capture();
    EXPECT_FALSE(controls.capture(axis(id, 2, -10000), b));  // wobble
    // Half the travel from rest is the least that is captured.
    EXPECT_FALSE(controls.capture(axis(id, 2, -16383), b));
    // The limit is 16384, half of 32768: the -16383 above falls one step short and -16384 just
    // reaches it.
    ASSERT_TRUE(controls.capture(axis(id, 2, -16384), b));
    // The range runs to the end of the axis although the stick was only half way: capture takes
    // the direction, not the position.
    EXPECT_EQ(b.range_to, -1.0f);
    ASSERT_TRUE(controls.capture(axis(id, 2, -32768), b));
    EXPECT_EQ(b.kind, BindingKind::axis);
    EXPECT_EQ(b.range_from, 0.0f);
    EXPECT_EQ(b.range_to, -1.0f);
    EXPECT_EQ(b.device, dev);

    // A mouse button is captured as one, after a capture of another kind.
    SDL_Event m = simple(SDL_EVENT_MOUSE_BUTTON_DOWN);
    m.button.button = SDL_BUTTON_RIGHT;
    ASSERT_TRUE(controls.capture(m, b));
    EXPECT_EQ(b.kind, BindingKind::mouse_button);
    EXPECT_EQ(b.code, static_cast<uint32_t>(SDL_BUTTON_RIGHT));
    EXPECT_TRUE(b.device.empty());
    // The mouse button came just before, so the key capture has to set the kind back and cannot
    // rely on a fresh binding.
    ASSERT_TRUE(controls.capture(key(true, SDL_SCANCODE_Y), b));
    EXPECT_EQ(b.kind, BindingKind::key);

    SDL_Event w = simple(SDL_EVENT_MOUSE_WHEEL);
    // Two notches at once still give a sign of -1: the size of the travel is not kept.
    w.wheel.y = -2.0f;
    ASSERT_TRUE(controls.capture(w, b));
    EXPECT_EQ(b.kind, BindingKind::mouse_wheel);
    EXPECT_EQ(b.code, 1u);
    EXPECT_EQ(b.sign, -1);
    EXPECT_EQ(controls.describe(b), "Mouse wheel 1 -");
    // The wheel's stronger direction is captured; a tie goes to the vertical
    // one, and a flipped wheel turns the sign.
    struct WheelCase {
        float x, y;
        SDL_MouseWheelDirection direction;
        bool taken;
        uint32_t code;
        int sign;
    } wheels[] = {
        {3.0f, -1.0f, SDL_MOUSEWHEEL_NORMAL, true, 0, 1},
        {-1.5f, 1.0f, SDL_MOUSEWHEEL_NORMAL, true, 0, -1},
        {1.0f, -1.0f, SDL_MOUSEWHEEL_NORMAL, true, 1, -1},
        {0.0f, 2.0f, SDL_MOUSEWHEEL_FLIPPED, true, 1, -1},
        {-2.0f, 0.0f, SDL_MOUSEWHEEL_FLIPPED, true, 0, 1},
        {0.0f, 0.0f, SDL_MOUSEWHEEL_NORMAL, false, 1, 1},
    };
    // The first row has 3 sideways against 1 vertically, so code 0 with sign 1 wins. In the last
    // row nothing moves and the capture is refused, yet the code expected in b goes from 0 to 1: b
    // may only be used after a true result.
    for (const WheelCase& c : wheels) {
        SDL_Event we = simple(SDL_EVENT_MOUSE_WHEEL);
        we.wheel.x = c.x;
        we.wheel.y = c.y;
        we.wheel.direction = c.direction;
        EXPECT_EQ(controls.capture(we, b), c.taken) << c.x << "," << c.y;
        EXPECT_EQ(b.kind, BindingKind::mouse_wheel);
        EXPECT_EQ(b.code, c.code) << c.x << "," << c.y;
        EXPECT_EQ(b.sign, c.sign) << c.x << "," << c.y;
    }

    HostBinding k;
    k.code = SDL_SCANCODE_X;
    EXPECT_EQ(controls.describe(k), "Key: X");
    HostBinding ax = joy_binding(BindingKind::axis, 2, dev);
    EXPECT_EQ(controls.describe(ax), "Test Pad / Axis 2 +");
    // This key belongs to no open pad, so the text says so in place of a name, and the binding can
    // still be shown.
    HostBinding gone = joy_binding(BindingKind::hat, 1, "0300deadbeef");
    EXPECT_EQ(controls.describe(gone), "Disconnected device / Hat 1");

    // Directions at their boundaries: a sign of 1 or more reads "+", an
    // axis whose range does not rise reads "-"; codes are signed.
    struct Case {
        // The type of the input; the other fields are filled in for every row, even where the kind
        // does not use them.
        BindingKind kind;
        uint32_t code;
        int sign;
        float from, to;
        const char* text;
    } cases[] = {
        {BindingKind::mouse_wheel, 1, 1, 0, 0, "Mouse wheel 1 +"},
        {BindingKind::mouse_wheel, 0, 0, 0, 0, "Mouse wheel 0 -"},
        {BindingKind::mouse_movement, 1, 2, 0, 0, "Mouse movement 1 +"},
        {BindingKind::mouse_movement, 0, -1, 0, 0, "Mouse movement 0 -"},
        {BindingKind::mouse_button, 3, 0, 0, 0, "Mouse button 3"},
        {BindingKind::button, 0xFFFFFFFFu, 0, 0, 0, "Button -1"},
        {BindingKind::axis, 4, 0, 0.5f, 0.5f, "Axis 4 -"},
        {BindingKind::axis, 4, 0, -1.0f, 1.0f, "Axis 4 +"},
    };
    // The device stays empty in these cases, and the text then starts with the input itself, with
    // neither a pad's name nor the note about a disconnected one.
    for (const Case& c : cases) {
        HostBinding d;
        d.kind = c.kind;
        d.code = c.code;
        d.sign = static_cast<decltype(d.sign)>(c.sign);
        d.range_from = c.from;
        d.range_to = c.to;
        EXPECT_EQ(controls.describe(d), c.text);
    }
}

TEST_F(InputControls, PollSdlCapturesEdgesWithinOneFrame) {
    controls.defaults();
    InputMap map;
    for (auto& p : map.ports) p.stick_x = p.stick_y = 128;
    SdlInputAdapter adapter;

    SDL_Event down = key(true, SDL_SCANCODE_X);
    SDL_Event up = key(false, SDL_SCANCODE_X);
    // Press and release are both queued before a single poll. Comparing only the levels before and
    // after the frame would miss the tap, as both are 0; the two edges must be noted while the
    // events are read.
    ASSERT_TRUE(SDL_PushEvent(&down));
    ASSERT_TRUE(SDL_PushEvent(&up));
    map.begin_frame();
    adapter.poll_sdl(map, controls, false);
    EXPECT_EQ(map.ports[0].pressed & 0x1u, 0x1u);
    EXPECT_EQ(map.ports[0].released & 0x1u, 0x1u);
    // The buttons show the state at the end of the frame, when the key is up again.
    EXPECT_EQ(map.ports[0].buttons & 0x1u, 0u);

    // Held across frames: shows in buttons, the press edge only once.
    ASSERT_TRUE(SDL_PushEvent(&down));
    map.begin_frame();
    adapter.poll_sdl(map, controls, false);
    EXPECT_EQ(map.ports[0].buttons, 0x1u);
    EXPECT_EQ(map.ports[0].pressed, 0x1u);
    // No event arrives in this frame. The key counts as held because its level stays, and an
    // unchanged level makes no new edge.
    map.begin_frame();
    adapter.poll_sdl(map, controls, false);
    EXPECT_EQ(map.ports[0].buttons, 0x1u);
    EXPECT_EQ(map.ports[0].pressed, 0u);

    // Drain only: the release reaches no binding, the quit event is noted.
    SDL_Event quit = simple(SDL_EVENT_QUIT);
    // The release is taken off the queue without reaching the controls, so a stays at 1 below even
    // though the key is up.
    ASSERT_TRUE(SDL_PushEvent(&up));
    ASSERT_TRUE(SDL_PushEvent(&quit));
    adapter.poll_sdl(map, controls, true);
    EXPECT_TRUE(adapter.quit_requested);
    EXPECT_EQ(controls.levels()[static_cast<size_t>(Action::a)], 1.0f);
    SDL_Event e;
    // Draining has to empty the queue, or the dropped events would turn up in the next poll.
    EXPECT_FALSE(SDL_PollEvent(&e));
}
