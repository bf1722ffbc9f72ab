// Control ports: port 0 is rebuilt from the 46 action levels; ports 1 to 3
// stay neutral.
#pragma once

#include <array>
#include <cstdint>

#include "host/input/actions.h"

namespace tessel::input {

struct ControlPortState {
    uint32_t buttons = 0;
    uint32_t pressed = 0;   // 0->1 edges since the last begin_frame
    uint32_t released = 0;  // 1->0 edges since the last begin_frame
    float steer = 0.0f;     // [-1, 1], negative to the left
    float throttle = 0.0f;  // [0, 1]
    float brake = 0.0f;     // [0, 1]
    uint8_t stick_x = 0;    // 128 centre, 1 full left, 255 full right
    uint8_t stick_y = 0;    // 128 centre, below for throttle, above for brake
    uint8_t device = 0;
    float custom_analog[4] = {0, 0, 0, 0};  // analog steer, digital steer, throttle, brake

    void pack_bytes();
};

// Pad button bits of port 0.
namespace pad {
constexpr uint32_t kA = 0x0001, kB = 0x0002, kC = 0x0004, kP = 0x0008, kL = 0x0010, kR = 0x0020,
                   kX = 0x0040, kUp = 0x0100, kDown = 0x0200, kLeft = 0x0400, kRight = 0x0800,
                   kD = 0x1000, kE = 0x2000, kF = 0x4000;
}

// Stick-byte conversion: -1 gives 1, 0 gives 128, 1 gives 255.
float axis_to_byte(float x);

struct InputMap {
    std::array<float, kActionCount> levels{};
    ControlPortState ports[4]{};
    uint32_t previous_buttons = 0;
    bool quit_requested = false;
    bool custom_mode = false;
    bool shooter_active = false;

    ControlPortState* control_port(uint8_t index);
    void begin_frame();
    // Live levels are ignored while a control-port or broker replay is loaded.
    void set_live_levels(const std::array<float, kActionCount>& live);
    // Rebuilds port 0 from the levels and records it when a recording or the
    // trace wants it; does nothing while a replay is loaded (the replay owns
    // the port).
    void tick();
    void rebuild_port();
    void inject_replay(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x,
                       uint8_t stick_y, uint8_t device);
};

}  // namespace tessel::input

// Current guest frame number (0 with no guest running).
extern "C" uint32_t m2_guest_current_frame_c(void);
