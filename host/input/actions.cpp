/*
 * Holds the action names and default key bindings, and edits the binding list of HostControls. The
 * default tables become BindingEntry records through key_entry, and the names serve both display
 * and the saved controls profile. Each public edit ends in reset, because binding_levels runs
 * parallel to bindings and must keep the same length.
 */
#include "host/input/actions.h"

#include <algorithm>
#include <cstring>

#include "host/input/host_controls.h"

namespace tessel::input {

// The index is the Action value, so the order must follow the enum. Profiles store these texts, so
// renaming one makes load_profile refuse files that use the old name.
const char* const kActionNames[kActionCount] = {
    "dpad_up",          "dpad_down",        "dpad_left",         "dpad_right",
    "a",                "b",                "c",                 "x",
    "l",                "r",                "p",                 "wheel_left",
    "wheel_right",      "stick_up",         "stick_down",        "stick_left",
    "stick_right",      "quit",             "d",                 "e",
    "f",                "drive_left",       "drive_right",       "drive_analog_left",
    "drive_analog_right", "drive_throttle", "drive_brake",       "drive_shift_up",
    "drive_shift_down", "drive_aids",       "drive_view",        "drive_pause",
    "menu_up",          "menu_down",        "menu_left",         "menu_right",
    "menu_confirm",     "menu_back",        "drive_screenshot",  "digital_up",
    "digital_down",     "analog_up",        "analog_down",       "shooter_fire",
    "shooter_beam",     "shooter_start",
};

const char* action_name(Action action) {
    auto v = static_cast<size_t>(action);
    return v < kActionCount ? kActionNames[v] : "?";
}

// On failure *out is left untouched. A null name or out pointer is answered with false.
bool action_from_name(const char* name, Action* out) {
    if (!name || !out) return false;
    for (size_t i = 0; i < kActionCount; ++i) {
        if (std::strcmp(name, kActionNames[i]) == 0) {
            *out = static_cast<Action>(i);
            return true;
        }
    }
    return false;
}

bool same_input(const HostBinding& a, const HostBinding& b) {
    if (a.kind != b.kind || a.code != b.code) return false;
    switch (a.kind) {
        case BindingKind::key:
        case BindingKind::mouse_button:
            return true;
        case BindingKind::mouse_wheel:
        case BindingKind::mouse_movement:
            return a.sign == b.sign;
        case BindingKind::button:
        case BindingKind::hat:
            return a.device == b.device;
        case BindingKind::axis:
            // For an axis only the direction of travel counts: 0 to 1 and 0.2 to 0.9 are the same
            // input, while 0 to 1 and 0 to -1 are the two halves of one axis and differ.
            return a.device == b.device && ((a.range_to > a.range_from) == (b.range_to > b.range_from));
    }
    return false;
}

namespace {

struct DefaultKey {
    Action action;
    uint32_t scancode;
};

// Only actions below kFirstCustomAction belong here, since custom_defaults leaves this part alone.
// The wheel and stick actions start unbound.
constexpr DefaultKey kPadDefaults[] = {
    {Action::dpad_up, 82}, {Action::dpad_down, 81}, {Action::dpad_left, 80}, {Action::dpad_right, 79},
    {Action::a, 27},       {Action::b, 29},         {Action::c, 25},         {Action::x, 6},
    {Action::l, 225},      {Action::r, 229},        {Action::p, 41},         {Action::quit, 20},
    {Action::d, 5},        {Action::e, 17},         {Action::f, 16},
};

// Every action here must be at or above kFirstCustomAction, or repeated calls of custom_defaults
// would pile up duplicates. One key may serve several actions: code 27 is drive_throttle,
// menu_confirm and shooter_fire here, and a in the pad table.
constexpr DefaultKey kCustomDefaults[] = {
    {Action::drive_left, 80},        {Action::drive_right, 79},     {Action::drive_throttle, 27},
    {Action::drive_brake, 29},       {Action::drive_shift_up, 225}, {Action::drive_shift_down, 229},
    {Action::drive_aids, 25},        {Action::drive_view, 6},       {Action::drive_pause, 19},
    {Action::digital_up, 82},        {Action::digital_down, 81},    {Action::menu_confirm, 27},
    {Action::menu_back, 29},         {Action::shooter_fire, 27},    {Action::shooter_beam, 29},
    {Action::shooter_start, 40},
};

// The members not set keep the HostBinding defaults, which make this a key with an empty device.
BindingEntry key_entry(const DefaultKey& k) {
    BindingEntry e;
    e.action = k.action;
    e.binding.code = k.scancode;
    return e;
}

}  // namespace

void HostControls::defaults() {
    bindings.clear();
    for (const auto& k : kPadDefaults) bindings.push_back(key_entry(k));
    custom_defaults();
    reset();
}

// Replaces the custom part alone, so pad bindings the user changed survive. Erasing first keeps a
// second call from doubling the entries.
void HostControls::custom_defaults() {
    std::erase_if(bindings, [](const BindingEntry& e) {
        return static_cast<uint8_t>(e.action) >= kFirstCustomAction;
    });
    for (const auto& k : kCustomDefaults) bindings.push_back(key_entry(k));
    reset();
}

// Leaves binding_levels at its old length, so callers must follow it with reset.
void HostControls::remove_action(Action action) {
    std::erase_if(bindings, [action](const BindingEntry& e) { return e.action == action; });
}

// Replaces every binding the action had with this one; other actions that use the same input keep
// theirs.
void HostControls::set_binding(Action action, const HostBinding& binding) {
    remove_action(action);
    bindings.push_back(BindingEntry{action, binding});
    reset();
}

void HostControls::clear_bindings(Action action) {
    remove_action(action);
    reset();
}

// Zeroes all levels as well as resizing, so an input held during an edit does not leave a stale
// level on whichever binding now has its index.
void HostControls::reset() {
    binding_levels.assign(bindings.size(), 0.0f);
}

}  // namespace tessel::input
