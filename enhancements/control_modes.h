// Control modes: how the host's own input reaches the game's input code.
// "original" lets the game translate its pads itself; "patched" translates
// the pad words through the game's own pad or joystick translation, chosen
// by the game's controller-type setting, and supplies the analog bytes
// from the host's analog state; "custom" maps pad words to action bits
// with fixed tables and writes the host's steering, throttle and brake
// into the player's input record every frame.
#pragma once

#include <cstdint>

extern "C" {

// 0 original, 1 patched, 2 custom; other values select original. Also
// resets the steering model and the host analog state. Called once by main
// before the guest starts.
void m2_controls_set_mode(uint32_t mode);
// The host's analog state of this frame (steer and second axis in [-1, 1],
// throttle and brake in [0, 1]; NaN or infinite values arrive as 0).
void m2_controls_publish(float steer, float second, float throttle, float brake);

}  // extern "C"

namespace tessel::enhancements {

// The mode in force: 0 original, 1 patched, 2 custom.
uint32_t controls_mode();

// The fixed bit tables of custom mode and the joystick remap of patched
// mode: output word of one input word.
uint32_t custom_table_a(uint32_t w);
uint32_t custom_table_b(uint32_t w);
uint32_t custom_table_c(uint32_t w);
uint32_t joystick_remap(uint32_t w);

}  // namespace tessel::enhancements
