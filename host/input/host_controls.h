// The binding table with its per-binding levels, the open joysticks, and the
// operations of a controls editor (capture, describe, device list).
#pragma once

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/input/actions.h"
#include "host/input/controls_profile.h"

namespace tessel::input {

using ActionLevels = std::array<float, kActionCount>;

struct BindingEntry {
    Action action = Action::dpad_up;
    HostBinding binding;

    bool operator==(const BindingEntry&) const = default;
};

class HostControls {
public:
    struct Device {
        SDL_Joystick* joystick = nullptr;
        std::string key;   // GUID as 32 hex digits, then ":serial" when reported
        std::string name;  // SDL's name or "Joystick"
    };

    HostControls() = default;
    ~HostControls();
    HostControls(const HostControls&) = delete;
    HostControls& operator=(const HostControls&) = delete;

    // Binding table editing.
    void defaults();
    void custom_defaults();
    void set_binding(Action action, const HostBinding& binding);
    void clear_bindings(Action action);
    void reset();

    // Devices.
    void open_devices();
    void add_device(SDL_JoystickID id);
    void close_devices();
    std::string device_key(SDL_JoystickID id) const;
    std::vector<std::string> devices() const;

    // Events and levels.
    void event(const SDL_Event& e);
    ActionLevels levels() const;
    void end_frame();

    // Capture for rebinding.
    void start_capture();
    bool capture(const SDL_Event& e, HostBinding& out);
    std::string describe(const HostBinding& b) const;

    // Controls profile file. A refused or too large profile leaves the
    // bindings as they were.
    ProfileLoad load_profile(const std::filesystem::path& path, std::string& error);
    bool load(const std::filesystem::path& path, std::string& error) {
        return load_profile(path, error) == ProfileLoad::loaded;
    }
    bool save(const std::filesystem::path& path, std::string& error) const;

    std::vector<BindingEntry> bindings;
    std::map<uint32_t, Device> joysticks;
    std::map<std::pair<uint32_t, int32_t>, float> axis_rest;
    std::vector<float> binding_levels;

private:
    void remove_action(Action action);
};

// SDL's signed 16-bit axis reading scaled so that both ends read exactly -1
// and 1.
float normalize_axis(int16_t raw);

// The settings folder shared with the launcher program; may be empty.
std::filesystem::path launcher_settings_directory();

}  // namespace tessel::input
