// Improved analog steering: the host's stick is shaped and smoothed, turned
// into a front-wheel angle that takes the tires' current grip into account
// (the angle giving the asked fraction of the front tires' greatest
// cornering force, plus an allowance for the rear tires' slip), and mapped
// back through the game's own steering mapping into the steering input
// that gives that angle. All of it runs on the car-simulation thread.
#pragma once

#include <cstdint>

#include "enhancements/tire_model.h"
#include "runtime/ppc_context.h"

extern "C" {

// What the last command saw and chose (48 bytes).
struct SteeringSnapshot {
    uint32_t car;
    uint32_t wheels_used;  // bit i for wheel i
    uint64_t step;
    float smoothed;
    float target;  // before the centred-stick decay
    float command;
    float front_optimum_angle;  // weighted mean over the front wheels
    float front_force;          // sum of the front optimum forces
    float rear_force;           // sum of the rear optimum forces
    float rear_allowance;       // for the side steered to
    uint32_t no_front;          // 1 when no front wheel had data
};

void m2_analog_steering_set_enabled(int32_t flag);
uint32_t m2_analog_steering_enabled(void);
void m2_analog_steering_reset(void);
// The command and the smoothed stick back to 0 (the game's digital steering
// takes over).
void m2_analog_steering_release(void);
void m2_analog_steering_select_car(PPCContext* ctx, uint32_t car);
// The steering input to store for the player; stick is the host's steer
// already in the game's sign.
float m2_analog_steering_command(PPCContext* ctx, float stick);
void m2_analog_steering_get_snapshot(void* buffer48);

}  // extern "C"
