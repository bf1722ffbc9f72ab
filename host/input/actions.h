// The action vocabulary of the control pad and the record that describes one
// physical input bound to an action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel::input {

// 46 actions. 0..20 are the pad part (17 is the host's quit action), 21..45
// the custom-mode part.
enum class Action : uint8_t {
    dpad_up = 0,
    dpad_down = 1,
    dpad_left = 2,
    dpad_right = 3,
    a = 4,
    b = 5,
    c = 6,
    x = 7,
    l = 8,
    r = 9,
    p = 10,
    wheel_left = 11,
    wheel_right = 12,
    stick_up = 13,
    stick_down = 14,
    stick_left = 15,
    stick_right = 16,
    quit = 17,
    d = 18,
    e = 19,
    f = 20,
    drive_left = 21,
    drive_right = 22,
    drive_analog_left = 23,
    drive_analog_right = 24,
    drive_throttle = 25,
    drive_brake = 26,
    drive_shift_up = 27,
    drive_shift_down = 28,
    drive_aids = 29,
    drive_view = 30,
    drive_pause = 31,
    menu_up = 32,
    menu_down = 33,
    menu_left = 34,
    menu_right = 35,
    menu_confirm = 36,
    menu_back = 37,
    drive_screenshot = 38,
    digital_up = 39,
    digital_down = 40,
    analog_up = 41,
    analog_down = 42,
    shooter_fire = 43,
    shooter_beam = 44,
    shooter_start = 45,
};

constexpr size_t kActionCount = 46;
// First action of the custom part of the table.
constexpr uint8_t kFirstCustomAction = 21;

extern const char* const kActionNames[kActionCount];

enum class BindingKind : uint32_t {
    key = 0,
    mouse_button = 1,
    mouse_wheel = 2,
    mouse_movement = 3,
    button = 4,
    hat = 5,
    axis = 6,
};

// One physical input. The default member values are those of every binding
// the program builds itself.
struct HostBinding {
    BindingKind kind = BindingKind::key;
    std::string device;       // joystick device key; empty for keyboard/mouse
    uint32_t code = 0;        // scancode, button, wheel/motion axis, hat*16+bit, axis
    int32_t sign = 1;         // direction of wheel and mouse-movement inputs
    float range_from = 0.0f;  // axis rest value
    float range_to = 1.0f;    // axis value of full level
    float dead_zone = 0.08f;  // share of the range that still reads 0

    bool operator==(const HostBinding&) const = default;
};

// Name of an action; "?" for values above 45.
const char* action_name(Action action);
// Exact, case-sensitive lookup of an action name.
bool action_from_name(const char* name, Action* out);
// Whether two bindings describe the same physical input (ranges and dead
// zones are not compared).
bool same_input(const HostBinding& a, const HostBinding& b);

}  // namespace tessel::input
