/*
 * Turns SDL input events into a level per binding, then folds those into a level per action. event
 * writes binding_levels, which matches bindings index for index; levels reads it, and end_frame
 * then clears the inputs that have no release event, so a frame needs these three calls in that
 * order. Joystick bindings are matched by a device key built when the device is opened, not by
 * SDL's instance id, which changes on reconnection. For rebinding, start_capture notes where the
 * axes rest and capture turns one event into a binding.
 */
#include "host/input/host_controls.h"

#include <algorithm>
#include <cmath>

namespace tessel::input {

// The halves need separate divisors because int16_t runs from -32768 to 32767: dividing both by
// 32767 would put the low end slightly below -1.
float normalize_axis(int16_t raw) {
    return raw < 0 ? static_cast<float>(raw) / 32768.0f : static_cast<float>(raw) / 32767.0f;
}

HostControls::~HostControls() { close_devices(); }

void HostControls::open_devices() {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    if (!ids) return;
    for (int i = 0; i < count; ++i) add_device(ids[i]);
    SDL_free(ids);
}

void HostControls::add_device(SDL_JoystickID id) {
    // SDL also sends added events for joysticks present at startup, so one id can arrive both from
    // open_devices and from event. Opening it twice would raise SDL's open count above the single
    // close made here.
    if (joysticks.count(id)) return;
    SDL_Joystick* joy = SDL_OpenJoystick(id);
    if (!joy) return;
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetJoystickGUID(joy), guid, sizeof(guid));
    Device dev;
    dev.joystick = joy;
    dev.key = guid;
    const char* serial = SDL_GetJoystickSerial(joy);
    // The GUID identifies a model rather than a unit, so the serial is what tells two devices of
    // the same model apart.
    if (serial && *serial) {
        dev.key += ':';
        dev.key += serial;
    }
    const char* name = SDL_GetJoystickName(joy);
    dev.name = name ? name : "Joystick";
    joysticks.emplace(id, std::move(dev));
}

void HostControls::close_devices() {
    for (auto& [id, dev] : joysticks) {
        if (dev.joystick) SDL_CloseJoystick(dev.joystick);
    }
    joysticks.clear();
}

std::string HostControls::device_key(SDL_JoystickID id) const {
    auto it = joysticks.find(id);
    return it == joysticks.end() ? std::string() : it->second.key;
}

std::vector<std::string> HostControls::devices() const {
    std::vector<std::string> out;
    for (const auto& [id, dev] : joysticks) out.push_back(dev.name + " [" + dev.key + "]");
    return out;
}

namespace {

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Maps a reading to its place between range_from and range_to, then rescales what lies beyond the
// dead zone so that the level starts at 0 without a jump. With range 0 to 1 and dead zone 0.2, a
// reading of 0.6 gives (0.6 - 0.2) / 0.8 = 0.5. A range of 0 to -1 works the same way, since both
// differences change sign.
float axis_level(const HostBinding& b, float v) {
    float t = (v - b.range_from) / (b.range_to - b.range_from);
    // Written as a negated comparison because a plain t < 0 is false for not a number, which 0 / 0
    // yields when both range ends equal the reading.
    if (!(t >= 0.0f)) t = 0.0f;  // negative or not a number
    if (t > 1.0f) t = 1.0f;
    return std::max(0.0f, (t - b.dead_zone) / (1.0f - b.dead_zone));
}

}  // namespace

void HostControls::event(const SDL_Event& e) {
    switch (e.type) {
        case SDL_EVENT_JOYSTICK_ADDED:
            add_device(e.jdevice.which);
            return;
        case SDL_EVENT_JOYSTICK_REMOVED: {
            auto it = joysticks.find(e.jdevice.which);
            if (it != joysticks.end()) {
                if (it->second.joystick) SDL_CloseJoystick(it->second.joystick);
                joysticks.erase(it);
            }
            // A removed device sends no releases, so its held inputs would stay on. The levels are
            // cleared for the whole table, and a button still held on another device reads 0 until
            // its next event.
            std::fill(binding_levels.begin(), binding_levels.end(), 0.0f);
            return;
        }
        case SDL_EVENT_WINDOW_FOCUS_LOST:
            // Releases that happen while another window has the focus may not be delivered here,
            // so held inputs are let go now.
            std::fill(binding_levels.begin(), binding_levels.end(), 0.0f);
            return;
        default:
            break;
    }

    // The table can be edited between events. When its length has changed, old levels may belong
    // to other bindings, so they start again from 0.
    if (binding_levels.size() != bindings.size()) binding_levels.assign(bindings.size(), 0.0f);

    // The device key of a joystick event, looked up once for all bindings.
    std::string event_device;
    bool joystick_event = false;
    switch (e.type) {
        case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
        case SDL_EVENT_JOYSTICK_BUTTON_UP:
            event_device = device_key(e.jbutton.which);
            joystick_event = true;
            break;
        case SDL_EVENT_JOYSTICK_HAT_MOTION:
            event_device = device_key(e.jhat.which);
            joystick_event = true;
            break;
        case SDL_EVENT_JOYSTICK_AXIS_MOTION:
            event_device = device_key(e.jaxis.which);
            joystick_event = true;
            break;
        default:
            break;
    }

    for (size_t i = 0; i < bindings.size(); ++i) {
        const HostBinding& b = bindings[i].binding;
        float& level = binding_levels[i];
        // An unopened joystick has an empty key. Without the empty test it would match bindings
        // that name no device. Keyboard and mouse events skip this check, so the device field
        // plays no part for them.
        if (joystick_event && (event_device.empty() || b.device != event_device)) continue;
        // SDL_Event is a union, so each case tests e.type before reading its member; otherwise
        // another event's bytes would be taken for a scancode or button.
        switch (b.kind) {
            case BindingKind::key:
                if ((e.type == SDL_EVENT_KEY_DOWN || e.type == SDL_EVENT_KEY_UP) &&
                    static_cast<uint32_t>(e.key.scancode) == b.code)
                    level = e.type == SDL_EVENT_KEY_DOWN ? 1.0f : 0.0f;
                break;
            case BindingKind::mouse_button:
                if ((e.type == SDL_EVENT_MOUSE_BUTTON_DOWN || e.type == SDL_EVENT_MOUSE_BUTTON_UP) &&
                    e.button.button == b.code)
                    level = e.type == SDL_EVENT_MOUSE_BUTTON_DOWN ? 1.0f : 0.0f;
                break;
            case BindingKind::mouse_wheel:
                if (e.type == SDL_EVENT_MOUSE_WHEEL) {
                    float v = b.code == 0 ? e.wheel.x : e.wheel.y;
                    if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) v = -v;
                    // Turning against the binding's sign gives a negative value, which clamps to
                    // 0, so one notch cannot raise both directions of a wheel axis.
                    level = clamp01(static_cast<float>(b.sign) * v);
                }
                break;
            case BindingKind::mouse_movement:
                if (e.type == SDL_EVENT_MOUSE_MOTION) {
                    float v = b.code == 0 ? e.motion.xrel : e.motion.yrel;
                    // A movement of 30 units in one event gives the full level; 15 units give 0.5.
                    level = clamp01(static_cast<float>(b.sign) * v / 30.0f);
                }
                break;
            case BindingKind::button:
                if ((e.type == SDL_EVENT_JOYSTICK_BUTTON_DOWN || e.type == SDL_EVENT_JOYSTICK_BUTTON_UP) &&
                    e.jbutton.button == b.code)
                    level = e.type == SDL_EVENT_JOYSTICK_BUTTON_DOWN ? 1.0f : 0.0f;
                break;
            case BindingKind::hat:
                // The code packs hat index and direction bit as hat * 16 + bit. Code 20 is hat 1
                // with bit 4, down. The bit is tested with a mask, so a diagonal such as right and
                // down (6) also holds it.
                if (e.type == SDL_EVENT_JOYSTICK_HAT_MOTION && e.jhat.hat == b.code / 16)
                    level = ((b.code % 16) & e.jhat.value) != 0 ? 1.0f : 0.0f;
                break;
            case BindingKind::axis:
                if (e.type == SDL_EVENT_JOYSTICK_AXIS_MOTION && e.jaxis.axis == b.code)
                    level = axis_level(b, normalize_axis(e.jaxis.value));
                break;
        }
    }
}

// When several bindings share an action the strongest one wins; they are not added. The shorter of
// the two lengths is used because the table may have been edited since the last event.
ActionLevels HostControls::levels() const {
    ActionLevels out{};
    size_t n = std::min(bindings.size(), binding_levels.size());
    for (size_t i = 0; i < n; ++i) {
        auto a = static_cast<size_t>(bindings[i].action);
        if (a < kActionCount && binding_levels[i] > out[a]) out[a] = binding_levels[i];
    }
    return out;
}

void HostControls::end_frame() {
    size_t n = std::min(bindings.size(), binding_levels.size());
    for (size_t i = 0; i < n; ++i) {
        BindingKind k = bindings[i].binding.kind;
        // Wheel and mouse movement send nothing when they stop, so without this reset their last
        // level would persist. Keys, buttons, hats and axes keep theirs until their next event.
        if (k == BindingKind::mouse_wheel || k == BindingKind::mouse_movement) binding_levels[i] = 0.0f;
    }
}

// Resting positions are needed because not every axis rests at 0: a trigger may rest at -1. Call
// this before capture, while the controls are untouched, or axis events will be refused or
// measured from a wrong start.
void HostControls::start_capture() {
    axis_rest.clear();
    for (const auto& [id, dev] : joysticks) {
        int axes = SDL_GetNumJoystickAxes(dev.joystick);
        for (int a = 0; a < axes; ++a)
            axis_rest[{id, a}] = normalize_axis(SDL_GetJoystickAxis(dev.joystick, a));
    }
}

// Returns true once the event makes a usable binding. b is reset on entry, so it is overwritten
// even when the result is false; the key case relies on the default kind left by that reset.
bool HostControls::capture(const SDL_Event& e, HostBinding& b) {
    b = HostBinding{};
    SDL_JoystickID which = 0;
    switch (e.type) {
        case SDL_EVENT_KEY_DOWN:
            if (e.key.repeat) return false;
            b.code = static_cast<uint32_t>(e.key.scancode);
            return true;
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
            b.kind = BindingKind::mouse_button;
            b.code = e.button.button;
            return true;
        case SDL_EVENT_MOUSE_WHEEL: {
            b.kind = BindingKind::mouse_wheel;
            // The larger movement picks the axis, and a tie goes to vertical.
            b.code = std::fabs(e.wheel.x) > std::fabs(e.wheel.y) ? 0 : 1;
            float v = b.code == 0 ? e.wheel.x : e.wheel.y;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) v = -v;
            b.sign = v < 0.0f ? -1 : 1;
            return v != 0.0f;
        }
        case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
            b.kind = BindingKind::button;
            b.code = e.jbutton.button;
            which = e.jbutton.which;
            break;
        case SDL_EVENT_JOYSTICK_HAT_MOTION: {
            uint32_t bits = e.jhat.value & 0x0f;
            if (bits == 0) return false;
            b.kind = BindingKind::hat;
            // bits & (~bits + 1) keeps the lowest set bit, so a diagonal binds one direction.
            // Right and down on hat 1 is 6, which reduces to 2 and gives code 18.
            b.code = static_cast<uint32_t>(e.jhat.hat) * 16 + (bits & (~bits + 1));
            which = e.jhat.which;
            break;
        }
        case SDL_EVENT_JOYSTICK_AXIS_MOTION: {
            b.kind = BindingKind::axis;
            b.code = e.jaxis.axis;
            auto it = axis_rest.find({e.jaxis.which, static_cast<int32_t>(e.jaxis.axis)});
            if (it == axis_rest.end()) return false;
            float rest = it->second;
            float v = normalize_axis(e.jaxis.value);
            // Half a unit of travel from rest is required, so drift and noise do not bind. A
            // trigger resting at -1 and read at -0.4 has moved 0.6 and gets range -1 to 1; a stick
            // resting at 0 and read at -0.6 gets 0 to -1.
            if (std::fabs(v - rest) < 0.5f) return false;
            b.range_from = rest;
            b.range_to = v > rest ? 1.0f : -1.0f;
            which = e.jaxis.which;
            break;
        }
        default:
            return false;
    }
    // A binding without a device key could never match in event, so capture fails when the
    // joystick is not open.
    b.device = device_key(which);
    return !b.device.empty();
}

std::string HostControls::describe(const HostBinding& b) const {
    if (b.kind == BindingKind::key) {
        const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(b.code));
        return std::string("Key: ") + (name && *name ? name : "Unknown");
    }
    std::string out;
    if (!b.device.empty()) {
        const char* owner = "Disconnected device";
        for (const auto& [id, dev] : joysticks) {
            if (dev.key == b.device) {
                owner = dev.name.c_str();
                break;
            }
        }
        out = std::string(owner) + " / ";
    }
    const char* label = "?";
    switch (b.kind) {
        case BindingKind::key: label = "Key"; break;
        case BindingKind::mouse_button: label = "Mouse button"; break;
        case BindingKind::mouse_wheel: label = "Mouse wheel"; break;
        case BindingKind::mouse_movement: label = "Mouse movement"; break;
        case BindingKind::button: label = "Button"; break;
        case BindingKind::hat: label = "Hat"; break;
        case BindingKind::axis: label = "Axis"; break;
    }
    out += label;
    out += ' ';
    out += std::to_string(static_cast<int32_t>(b.code));
    // The sign follows the direction of the range, not its position: -1 to 1 shows plus, 0 to -1
    // shows minus.
    if (b.kind == BindingKind::axis) out += b.range_to > b.range_from ? " +" : " -";
    if (b.kind == BindingKind::mouse_wheel || b.kind == BindingKind::mouse_movement)
        out += b.sign >= 1 ? " +" : " -";
    return out;
}

}  // namespace tessel::input
