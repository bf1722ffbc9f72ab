/*
 * Builds the state of port 0 from the action levels: analog values, stick bytes, a button mask and
 * its edges. Live input enters through set_live_levels, which stores the levels and runs tick;
 * tick rebuilds the port and passes the result to the recorder if wanted. During a replay that
 * path is shut and inject_replay writes the port instead. Both paths keep previous_buttons
 * current, since the next edges are computed from it.
 */
#include "host/input/input_map.h"

#include "diagnostics/input_recorder.h"

namespace tessel::input {

namespace {

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

uint8_t stick_byte(float x) {
    float b = axis_to_byte(x);
    // The value is already whole, from 1 to 255; adding a half keeps the truncating cast from ever
    // landing one too low.
    return static_cast<uint8_t>(static_cast<int>(b + 0.5f));
}

// Button sources of one mode: for each bit, up to three actions.
struct BitSources {
    uint32_t bit;
    int8_t actions[3];  // -1 for none
};

// The numbers index the level array directly, so they must stay in step with the order of Action.
// The custom columns below depend on it too.
constexpr BitSources kPadColumn[] = {
    {pad::kA, {4, -1, -1}},  {pad::kB, {5, -1, -1}},    {pad::kC, {6, -1, -1}},
    {pad::kP, {10, -1, -1}}, {pad::kL, {8, -1, -1}},    {pad::kR, {9, -1, -1}},
    {pad::kX, {7, -1, -1}},  {pad::kUp, {0, -1, -1}},   {pad::kDown, {1, -1, -1}},
    {pad::kLeft, {2, -1, -1}}, {pad::kRight, {3, -1, -1}}, {pad::kD, {18, -1, -1}},
    {pad::kE, {19, -1, -1}}, {pad::kF, {20, -1, -1}},
};

constexpr BitSources kCustomGameColumn[] = {
    {pad::kA, {36, -1, -1}},      // menu_confirm
    {pad::kB, {37, -1, -1}},      // menu_back
    {pad::kC, {29, -1, -1}},      // drive_aids
    {pad::kP, {31, -1, -1}},      // drive_pause
    {pad::kL, {28, -1, -1}},      // drive_shift_down
    {pad::kR, {27, -1, -1}},      // drive_shift_up
    {pad::kUp, {32, 39, 41}},     // menu_up, digital_up, analog_up
    {pad::kDown, {33, 40, 42}},   // menu_down, digital_down, analog_down
    {pad::kLeft, {34, 21, 23}},   // menu_left, drive_left, drive_analog_left
    {pad::kRight, {35, 22, 24}},  // menu_right, drive_right, drive_analog_right
    {pad::kD, {30, -1, -1}},      // drive_view
    {pad::kF, {38, -1, -1}},      // drive_screenshot
};

constexpr BitSources kCustomShooterColumn[] = {
    {pad::kA, {43, -1, -1}},     // shooter_fire
    {pad::kB, {44, -1, -1}},     // shooter_beam
    {pad::kC, {45, -1, -1}},     // shooter_start
    {pad::kP, {31, -1, -1}},     // drive_pause
    {pad::kR, {38, -1, -1}},     // drive_screenshot
    {pad::kUp, {39, 41, -1}},    // digital_up, analog_up
    {pad::kDown, {40, 42, -1}},  // digital_down, analog_down
    {pad::kLeft, {21, 23, -1}},  // drive_left, drive_analog_left
    {pad::kRight, {22, 24, -1}}, // drive_right, drive_analog_right
};

template <size_t N>
uint32_t build_mask(const BitSources (&column)[N], const std::array<float, kActionCount>& L) {
    uint32_t mask = 0;
    for (const auto& s : column) {
        for (int8_t a : s.actions) {
            // Any one source above 0.5 sets the bit; a level of exactly 0.5 does not. The sign
            // test must come first, as -1 cast to size_t would index far outside the array.
            if (a >= 0 && L[static_cast<size_t>(a)] > 0.5f) {
                mask |= s.bit;
                break;
            }
        }
    }
    return mask;
}

}  // namespace

float axis_to_byte(float x) {
    float v = x * 127.0f;
    // This must precede the integer cast, which is undefined for not a number; clampf would let
    // such a value through.
    if (v != v) v = 0.0f;  // not a number reads as centre
    // Rounds halves away from zero so both sides match: 0.5 becomes 63.5, then 64, and gives byte
    // 192, while -0.5 gives 64.
    v = v >= 0.0f ? v + 0.5f : v - 0.5f;
    float t = static_cast<float>(static_cast<int>(clampf(v, -200.0f, 200.0f)));
    t = clampf(t, -127.0f, 127.0f);
    return t + 128.0f;
}

void ControlPortState::pack_bytes() {
    stick_x = stick_byte(steer);
    // Throttle and brake share one axis, so equal amounts cancel to 128; full throttle alone gives
    // 1.
    stick_y = stick_byte(brake - throttle);
}

// The index wraps to the four ports, so 5 gives port 1 and the result is never null.
ControlPortState* InputMap::control_port(uint8_t index) { return &ports[index & 3]; }

// Clears only the edges. previous_buttons stays, so a button held across frames is not reported as
// pressed again.
void InputMap::begin_frame() {
    for (auto& p : ports) {
        p.pressed = 0;
        p.released = 0;
    }
}

void InputMap::set_live_levels(const std::array<float, kActionCount>& live) {
    // Tested before the copy, so live input does not alter levels during a replay.
    if (recorder_port_replay_active() || recorder_broker_replay_active()) return;
    levels = live;
    tick();
}

void InputMap::tick() {
    if (recorder_port_replay_active() || recorder_broker_replay_active()) return;
    rebuild_port();
    if (!recorder_wants_capture()) return;
    const ControlPortState& p = ports[0];
    recorder_record(p.buttons, p.pressed, p.released, p.stick_x, p.stick_y, p.device,
                    m2_guest_current_frame_c());
}

void InputMap::rebuild_port() {
    const auto& L = levels;
    ControlPortState& p = ports[0];
    // Two left and right pairs add up before the clamp: 0.8 and 1.0 to the right make 1.8, which
    // becomes 1.
    p.steer = clampf((L[12] - L[11]) + (L[16] - L[15]), -1.0f, 1.0f);
    p.throttle = clampf(L[13], 0.0f, 1.0f);
    p.brake = clampf(L[14], 0.0f, 1.0f);
    p.custom_analog[0] = clampf(L[24] - L[23], -1.0f, 1.0f);
    p.custom_analog[1] = clampf(L[22] - L[21], -1.0f, 1.0f);
    p.custom_analog[2] = clampf(L[25], 0.0f, 1.0f);
    p.custom_analog[3] = clampf(L[26], 0.0f, 1.0f);

    uint32_t mask;
    if (!custom_mode) mask = build_mask(kPadColumn, L);
    else if (shooter_active) mask = build_mask(kCustomShooterColumn, L);
    else mask = build_mask(kCustomGameColumn, L);

    // Edges are ORed in, so a tap between two rebuilds of one frame survives until begin_frame.
    // With 0x0001 held before and 0x0003 now, pressed gains 0x0002. previous_buttons may change
    // only after both edge lines.
    p.pressed |= mask & ~previous_buttons;
    p.released |= previous_buttons & ~mask;
    p.buttons = previous_buttons = mask;
    p.device = 0;
    p.pack_bytes();
    // The request latches: it stays set after the level falls.
    if (L[static_cast<size_t>(Action::quit)] > 0.5f) quit_requested = true;
}

void InputMap::inject_replay(uint32_t buttons, uint32_t pressed, uint32_t released, uint8_t stick_x,
                             uint8_t stick_y, uint8_t device) {
    ControlPortState& p = ports[0];
    p.buttons = buttons;
    p.pressed = pressed;
    p.released = released;
    p.stick_x = stick_x;
    p.stick_y = stick_y;
    p.device = device;
    // Lets the first live rebuild after a replay take its edges from the last replayed buttons.
    previous_buttons = buttons;
}

}  // namespace tessel::input
