/*
 * Fills guest memory with the records a car simulation test needs and puts fakes in place of guest
 * routines the test leaves out. A world from make_world is handed to make_mailbox, and a mailbox
 * reaching the faked car builder leads back to that world, under whose root the chassis and wheels
 * are hung. init_contact, make_world and make_mailbox run guest routines through the bed, whereas
 * fill_simple_setup only writes memory. The fakes of StubCarModel share its arena cursor, lists
 * and counters.
 */
#include "support/sim_records.h"

#include <gtest/gtest.h>

#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::testbed::sim {

using namespace tessel::game;

// Eight integer arguments fill r3 to r10, so the other five go to the caller's parameter area,
// which starts at r1 + 8 in the PowerPC embedded convention. They must be in place before the
// call: velocity at +8, rough at +24.
void init_contact(TranslatedBed& bed, uint32_t contact, const ContactSetup& s) {
    const uint32_t params = bed.ctx()->r[1] + 8;
    const uint32_t words[5] = {s.velocity, s.axis, s.wheel_frame, s.skip, s.rough};
    for (uint32_t i = 0; i < 5; ++i) bed.guest().poke32(params + 4 * i, words[i]);
    bed.call(kTextBase + 0x432c4u,
          {contact, s.quads, s.start, s.count, s.window, s.table, s.keep_normal, s.point}, {s.accept, s.largest, s.tick});
}

uint32_t make_world(TranslatedBed& bed, int32_t substeps, float dt, float gx, float gy, float gz) {
    // Gravity is not an argument of this call, so it is written afterwards, through the address
    // the call returns.
    const uint32_t w = bed.call(carsim::kInitSimworld, {static_cast<uint32_t>(substeps), 0}, {dt});
    bed.guest().poke_f32(w + carsim::world::kGravity, gx);
    bed.guest().poke_f32(w + carsim::world::kGravity + 4, gy);
    bed.guest().poke_f32(w + carsim::world::kGravity + 8, gz);
    return w;
}

uint32_t make_mailbox(TranslatedBed& bed, uint32_t world) { return bed.call(carsim::kInitSimcomm, {world}); }

// The fakes capture this, so the object must stay at its address and outlive every guest call that
// can reach them.
StubCarModel::StubCarModel(TranslatedBed& bed) {
    auto build = [this](PPCContext* c, bool simple) {
        // Taken first, because r3 also carries the result back.
        const uint32_t m = c->r[3];
        const uint32_t root = rd32(c, rd32(c, m + carsim::comm::kWorld) + carsim::world::kRootObject);
        const uint32_t car = next_;
        // The first car lies at 0xa00000, the second at 0xa02000. Deleting a car does not lower
        // the cursor, so a recorded address is not handed out twice.
        next_ += 0x2000;
        for (uint32_t i = 0; i < kCarSize; i += 4) wr32(c, car + i, 0);
        const uint32_t chassis = routine(c, physics::kGetObject, 0, {root});
        wr32(c, car + car::kChassis, chassis);
        for (uint32_t i = 0; i < 4; ++i)
            wr32(c, car + car::kWheel + 4 * i, routine(c, physics::kGetObject, 0, {chassis}));
        if (simple) {
            // Offset 0x1400 (5120) is past the 4956-byte record but inside the 0x2000-byte step,
            // so the pointer is non-null and overlaps no other car.
            wr32(c, car + car::kSimple, car + 0x1400);
            // This list takes the mailbox while built takes the car, so a simple car adds an entry
            // to both.
            built_simple.push_back(m);
        }
        built.push_back(car);
        c->r[3] = car;
    };
    bed.fake(car::kFnCreateCar, [build](PPCContext* c) { build(c, false); });
    bed.fake(carsim::kCreateSimpleCar, [build](PPCContext* c) { build(c, true); });
    bed.fake(car::kFnDeleteCar, [this](PPCContext* c) {
        deleted.push_back(c->r[3]);
        routine(c, physics::kCleanupTree, 0, {rd32(c, c->r[3] + car::kChassis)});
    });
    bed.fake(carsim::kInitCollisions, [this](PPCContext*) { ++collision_setups; });
    bed.fake(car::kFnDoControls, [this](PPCContext*) { ++controls; });
    bed.fake(car::kFnDoAutoControls, [this](PPCContext*) { ++auto_controls; });
    bed.fake(car::kFnDoTiresSurface, [this](PPCContext*) { ++tire_sampling; });
    bed.fake(kTextBase + 0x48028u);  // do_collisions
    bed.fake(kTextBase + 0x0c29cu);  // the empty add-forces hook
}

void fill_simple_setup(TestGuest& g, uint32_t setup, uint32_t data, const SimpleCarParams& car) {
    for (uint32_t i = 0; i < 544; i += 4) g.poke32(setup + i, 0);
    // The blocks must not overlap: four 16-byte wheels end at 0x80, the 756-byte engine at 0x3f4,
    // the 256-byte gearbox at 0x500 and the eight parameters at 0x520. The caller therefore needs
    // 0x520 free bytes from data on.
    const uint32_t tire = data, wheels = data + 0x40, engine = data + 0x100, gearbox = data + 0x400;
    const uint32_t params = data + 0x500;
    g.poke_f32(setup + 0, car.mass);
    const float inertia[9] = {1500, 0, 0, 0, 1800, 0, 0, 0, 600};
    for (uint32_t i = 0; i < 9; ++i) g.poke_f32(setup + 4 + 4 * i, inertia[i]);
    // With the default y of 0.6 these points start at height 0.3, which equals the tire radius.
    const float mounts[4][3] = {{0.8f, -0.3f, 1.3f}, {-0.8f, -0.3f, 1.3f}, {-0.8f, -0.3f, -1.3f}, {0.8f, -0.3f, -1.3f}};
    g.poke_f32(tire, 0.3f);  // the tire template's radius
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t k = 0; k < 3; ++k) g.poke_f32(setup + 40 + 12 * i + 4 * k, mounts[i][k]);
        const uint32_t w = wheels + 16 * i;
        // All four wheels point to the one tire template.
        g.poke32(w, tire);
        g.poke_f32(w + 4, -40000.0f);
        g.poke_f32(w + 8, -3000.0f);
        g.poke_f32(w + 12, -4000.0f);
        g.poke32(setup + 88 + 4 * i, w);
    }
    for (uint32_t i = 0; i < 756; i += 4) g.poke32(engine + i, 0);
    for (uint32_t i = 0; i < 256; i += 4) g.poke32(gearbox + i, 0);
    // Ratios follow from +8 in gear order, so gear g is at 8 + 4 * (g + 1): -3 for reverse, 0 for
    // neutral, 3 for first.
    g.poke32(gearbox + 0, 0xffffffffu);  // lowest gear -1: reverse, neutral, first
    g.poke_f32(gearbox + 8, -3.0f);
    g.poke_f32(gearbox + 12, 0.0f);
    g.poke_f32(gearbox + 16, 3.0f);
    // A differential left out keeps the zero flag from the clearing loop above.
    if (car.diff_a) {
        g.poke32(gearbox + 68, 1);
        g.poke_f32(gearbox + 80, 4.0f);
    }
    if (car.diff_b) {
        g.poke32(gearbox + 100, 1);
        g.poke_f32(gearbox + 112, 3.5f);
    }
    // Steering: gain and the ratio table over the input's magnitude.
    const float steer[6] = {0.5f, 1.3f, 2.7f, 3.9f, 5.1f, 7.6f};
    for (uint32_t i = 0; i < 6; ++i) g.poke_f32(setup + 152 + 4 * i, steer[i]);
    g.poke32(setup + 180, engine);
    g.poke32(setup + 184, gearbox);
    // The order differs from the wheel mounts: entry 2 is at +x here but at -x there.
    const float bumpers[4][3] = {{0.9f, -0.2f, 2.0f}, {-0.9f, -0.2f, 2.0f}, {0.9f, -0.2f, -2.0f}, {-0.9f, -0.2f, -2.0f}};
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t k = 0; k < 3; ++k) g.poke_f32(setup + 188 + 12 * i + 4 * k, bumpers[i][k]);
        g.poke_f32(setup + 236 + 4 * i, -1.0e5f);
        g.poke_f32(setup + 252 + 4 * i, 0.5f);
    }
    const float simple[8] = {60000, 70000, 60000, 70000, 1.1f, 1.0f, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) g.poke_f32(params + 4 * i, simple[i]);
    g.poke32(setup + 268, params);
    const float box[6] = {-0.9f, -0.3f, -2.1f, 0.9f, 1.0f, 2.1f};
    for (uint32_t i = 0; i < 6; ++i) g.poke_f32(setup + 276 + 4 * i, box[i]);
    g.poke_f32(setup + 300, 5.0e4f);
    g.poke_f32(setup + 304, 0.5f);
    g.poke_string(setup + 384, "simple");
    g.poke_f32(setup + 424, car.x);
    g.poke_f32(setup + 428, car.y);
    g.poke_f32(setup + 432, car.z);
    for (uint32_t i = 0; i < 9; ++i) g.poke_f32(setup + 448 + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    g.poke_f32(setup + 484, 20.0f);
    g.poke32(setup + 488, car.mesh_quads);
    g.poke32(setup + 492, car.mesh_start);
    g.poke32(setup + 496, car.mesh_count);
    g.poke32(setup + 500, car.mesh_quads != 0 ? 1 : 0);
    g.poke32(setup + 504, 1);
    g.poke32(setup + 508, 2);
    g.poke32(setup + 512, 1);
    g.poke32(setup + 516, 2);
    g.poke32(setup + 520, 6);
    g.poke8(setup + 524, 1);
}

// StubCarModel puts counting fakes at the last three addresses; the ones here count nothing.
// Torque takes its input and returns its result in f1, so a throttle of 0.5 gives 100.
void install_drive_stand_ins(TranslatedBed& bed) {
    bed.fake(kTextBase + 0x482e4u);  // init_engtyp
    bed.fake(kTextBase + 0x48560u, [](PPCContext* c) { c->f[1] = 200.0f * c->f[1]; });  // engine_torque
    bed.fake(kTextBase + 0x48700u, [](PPCContext* c) { c->f[1] = 0.0f; });  // starter_motor
    bed.fake(kTextBase + 0x48984u, [](PPCContext* c) { wr8(c, c->r[3] + 1056, rd8(c, c->r[3] + 4836)); });
    bed.fake(car::kFnDoControls);
    bed.fake(car::kFnDoAutoControls);
    bed.fake(car::kFnDoTiresSurface);
}

}  // namespace tessel::testbed::sim
