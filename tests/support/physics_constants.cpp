/*
 * Writes the car code's floats, message strings and default ground block to fixed guest addresses,
 * and hands the same floats to a test's reference code on the host. One table of addresses and
 * values feeds both plant_car_constants and k, so the two sides agree without a number being
 * repeated. plant_running_car_constants changes four signs in guest memory only, and it has to run
 * after plant_car_constants, which would put the positive values back.
 */
#include "support/physics_constants.h"

#include <iterator>
#include <stdexcept>

namespace tessel::testbed::physics {
namespace {

// Keep each address unique: of two entries for one address the guest would end up with the last,
// while k would return the first.
const Constant kConstants[] = {
    // car construction
    {0x13eba4u, 1.0f}, {0x13eba8u, 1.0f}, {0x13ebacu, 0.0f},
    // tires, wheels and brakes
    // 0x142394 is one half: the patch law's halving factor (with it the
    // adhesion term vanishes at full slide) and the set-up bisection's step.
    {0x142384u, 1.0f}, {0x142388u, 39.478418f}, {0x14238cu, 4.0f}, {0x142390u, 0.0f}, {0x142394u, 0.5f},
    {0x142398u, 0.98f}, {0x14239cu, -1.0f}, {0x1423a0u, 3.1415927f}, {0x1423a4u, 1.05f}, {0x1423a8u, 0.95f},
    {0x1423acu, 2.0f}, {0x1423b0u, 1.0f}, {0x1423b4u, 1.0f}, {0x1423b8u, 0.5f}, {0x1423bcu, 1.5707964f},
    {0x1423c0u, 30.0f}, {0x1423c4u, 2147483648.0f}, {0x1423c8u, -200000.0f}, {0x1423ccu, 0.5f},
    {0x1423d0u, 1.5f}, {0x1423d4u, 3.0f},
    // driver controls
    {0x1471d4u, 0.5f}, {0x1471d8u, 0.7f}, {0x1471dcu, -0.7f}, {0x1471e0u, 0.0f}, {0x1471e4u, 50.0f},
    {0x1471e8u, 1.0f}, {0x1471ecu, 4.0f}, {0x1471f0u, 0.2475f}, {0x1471f4u, 0.05f}, {0x1471f8u, -0.05f},
    {0x1471fcu, 2.0f}, {0x147200u, -1.0f}, {0x147204u, 50.0f},
    // engine and transmission
    {0x148fa4u, 0.5f}, {0x148fa8u, 1.0f}, {0x148facu, 1.07f}, {0x148fb0u, 1.0f}, {0x148fb4u, 1.0f},
    {0x148fb8u, 0.0f}, {0x148fbcu, 1000.0f}, {0x148fc0u, 0.10471976f}, {0x148fc4u, 0.001f},
    {0x148fc8u, 0.5f}, {0x148fccu, 100.0f}, {0x148fd0u, 8.0f}, {0x148fd4u, 10.0f}, {0x148fd8u, 0.1f},
    {0x148fdcu, 100.0f}, {0x148fe0u, 0.002f}, {0x148fe4u, 0.25f}, {0x148fe8u, 4.0f}, {0x148fecu, 0.5f},
    {0x148ff0u, 0.5f}, {0x148ff4u, 5.0f}, {0x148ff8u, 0.2f},
    // aerodynamics
    {0x149a7cu, 0.0f}, {0x149a80u, 0.5f}, {0x149a84u, 273.15f}, {0x149a88u, 287.05f},
};

struct Message {
    uint32_t addr;
    const char* text;
};
// Each text has to end before the next planted address: "wheel%d" at 0x13ebfd has nine bytes,
// closing zero included, before the message at 0x13ec06.
const Message kMessages[] = {
    {kMsgNoCar, "no memory for car\n"},    {kMsgNoObject, "no simobject\n"},
    {kWheelNameFormat, "wheel%d"},         {kMsgNoBar, "no anti-roll bar\n"},
    {0x13ec1du, "car.c"},                  {kMsgNoConnection, "no wheel connection\n"},
    {kMsgBadCurve, "torque curve out of order\n"}, {kMsgNoPowertrain, "no powertrain\n"},
    {kMsgNoAero, "no aero connection\n"},  {0x14abb4u, "punt: "},
};

}  // namespace

void plant_car_constants(TestGuest& g) {
    for (const Constant& c : kConstants) g.poke_f32(c.addr, c.value);
    for (const Message& m : kMessages) g.poke_string(m.addr, m.text);
    for (uint32_t i = 0; i < 3; ++i) g.poke_f32(kDefaultGroundPoint + 4 * i, 0.0f);
    g.poke_f32(kDefaultGroundNormal, 0.0f);
    g.poke_f32(kDefaultGroundNormal + 4, 1.0f);
    g.poke_f32(kDefaultGroundNormal + 8, 0.0f);
}

void plant_running_car_constants(TestGuest& g) {
    // The magnitudes match the table. Stiffness and damping factors have to change sign together:
    // damping takes the root of stiffness × mass × factor, which is positive with two negative
    // terms but below zero with one.
    g.poke_f32(0x142388u, -39.478418f);
    g.poke_f32(0x14238cu, -4.0f);
    g.poke_f32(0x148fe4u, -0.25f);  // the clutch spring's likewise
    g.poke_f32(0x148fe8u, -4.0f);
}

// Searches the host table, not the guest, so k(0x142388) is 39.478418 even after
// plant_running_car_constants. An address missing from the table throws, so a mistyped one can't
// pass as 0.
float k(uint32_t addr) {
    for (const Constant& c : kConstants)
        if (c.addr == addr) return c.value;
    throw std::out_of_range("no planted car constant at that address");
}

}  // namespace tessel::testbed::physics
