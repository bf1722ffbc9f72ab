// Builders of the car simulation's records for tests: a world made by the
// real init_simworld, mailboxes, input and set-up blocks, and a stand-in car
// model (fakes at the car builder's, controls' and collisions' guest
// addresses) whose cars are a chassis and four wheel objects made by the
// real get_object under the world's root. Guest calls go through the bed's
// call(addr, {args}, {fargs}).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/translated_bed.h"

namespace tessel::testbed::sim {

// One point's contact search: the arguments of init_contacttyp.
struct ContactSetup {
    uint32_t quads = 0, start = 0, count = 0, window = 1, table = 0x180f88u, keep_normal = 0, point = 0;
    float accept = 1.0f, largest = 100.0f, tick = 1.0f / 60.0f;
    // The caller's stack words: velocity and axis pointers, wheel-frame
    // switch, skip count, roughness switch.
    uint32_t velocity = 0, axis = 0, wheel_frame = 0, skip = 0, rough = 0;
};
// Sets up the SimContact at contact with init_contacttyp.
void init_contact(TranslatedBed& bed, uint32_t contact, const ContactSetup& s);

// A world made by init_simworld with n sub-steps of dt and gravity g, over
// the default surface table.
uint32_t make_world(TranslatedBed& bed, int32_t substeps, float dt, float gx = 0, float gy = -9.8f, float gz = 0);

// A mailbox appended to world.
uint32_t make_mailbox(TranslatedBed& bed, uint32_t world);

// Stand-in car model. Cars are SimCar-sized blocks in a fixed guest arena,
// their chassis a child of the world's root with four wheel children in
// the wheel slots and no tire slots; delete_car removes the chassis
// subtree. Every car built and deleted is recorded in order.
class StubCarModel {
public:
    static constexpr uint32_t kCarSize = 4956;
    static constexpr uint32_t kArena = 0x0a00000u;

    explicit StubCarModel(TranslatedBed& bed);

    std::vector<uint32_t> built, deleted;
    // Mailboxes given to the simple builder (simple_model set).
    std::vector<uint32_t> built_simple;
    uint32_t controls = 0, auto_controls = 0, tire_sampling = 0, collision_setups = 0;

private:
    uint32_t next_ = kArena;
};

// A simple-model car's set-up block at setup (a SimCarSetup, e.g. the one
// inside a mailbox), with its car data laid out from data upwards: wheel
// blocks, steering gain and ratio table, engine and gearbox images (one
// forward gear, diff_a driven),
// the simple model's eight parameters, bumpers and a collision box.
// Suspension rates and the bumper stiffness are negative, as the force laws
// expect. The car starts at pos, at rest, upright, on the given mesh.
struct SimpleCarParams {
    float x = 0, y = 0.6f, z = 0;
    float mass = 1200.0f;
    uint32_t mesh_quads = 0, mesh_start = 0, mesh_count = 0;
    bool diff_a = true, diff_b = false;
};
void fill_simple_setup(TestGuest& g, uint32_t setup, uint32_t data, const SimpleCarParams& car);

// Stand-ins for the engine and gearbox routines the simple model calls
// (their own subsystem is built elsewhere): init_engtyp does nothing,
// engine_torque gives 200 · throttle, starter_motor 0, shift_gears puts the
// selected gear (SimCar +4836) into the gearbox (+1056); and do_controls,
// do_auto_controls and the full model's tire sampling as no-ops.
void install_drive_stand_ins(TranslatedBed& bed);

}  // namespace tessel::testbed::sim
