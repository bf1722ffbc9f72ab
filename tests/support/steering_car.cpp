/*
 * Lays out a synthetic car in guest memory: it first fixes the address of each object as an offset
 * from base, then writes the pointers that join the objects and the values taken from the spec.
 * The returned addresses let a test reach the same fields later.
 */
#include "support/steering_car.h"

namespace tessel::testbed {

SteeringCar make_steering_car(TestGuest& g, uint32_t base, const SteeringCarSpec& spec) {
    // The highest object, tire 3, starts at base + 0x3c00. The velocity and rotation vectors only
    // get addresses here; nothing below writes their contents.
    SteeringCar c{};
    c.car = base;
    c.chassis = base + 0x1400;
    c.steering = base + 0x1800;
    c.world = base + 0x1a00;
    c.velocity = base + 0x1b00;
    c.rotation = base + 0x1b20;
    for (uint32_t i = 0; i < 4; ++i) {
        c.wheel[i] = base + 0x2000 + 0x400 * i;
        c.tire[i] = base + 0x3000 + 0x400 * i;
    }
    g.poke32(c.car + 0, c.chassis);
    for (uint32_t i = 0; i < 4; ++i) {
        g.poke32(c.car + 4 + 4 * i, c.wheel[i]);
        g.poke32(c.car + 20 + 4 * i, c.tire[i]);
        g.poke_f32(c.wheel[i] + 496, spec.steer_angle[i]);
        g.poke32(c.tire[i] + 480, c.car);
        g.poke_f32(c.tire[i] + 564, spec.tire_c2);
        g.poke_f32(c.tire[i] + 568, spec.tire_c3);
        g.poke_f32(c.tire[i] + 572, spec.tire_c4);
    }
    g.poke32(c.car + 1064, c.steering);
    g.poke_f32(c.chassis + 0, spec.vx);
    g.poke_f32(c.chassis + 8, spec.vz);
    g.poke_f32(c.chassis + 420, spec.step_time);
    g.poke32(c.chassis + 508, c.world);
    g.poke_f32(c.world + 16, spec.substep_time);
    g.poke32(c.world + 28, static_cast<uint32_t>(spec.substeps));
    g.poke_f32(c.steering + 152, spec.lock);
    for (uint32_t j = 0; j < 5; ++j) g.poke_f32(c.steering + 156 + 4 * j, spec.ratio[j]);
    return c;
}

}  // namespace tessel::testbed
