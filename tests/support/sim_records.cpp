#include "support/sim_records.h"

#include <gtest/gtest.h>

#include "game/carsim/world.h"
#include "game/physics/objects.h"

namespace tessel::testbed::sim {

using namespace tessel::game;

uint32_t guest(TranslatedBed& bed, uint32_t addr, std::initializer_list<uint32_t> args,
               std::initializer_list<float> fargs) {
    PPCContext* c = bed.ctx();
    uint32_t reg = 3;
    for (uint32_t a : args) c->r[reg++] = a;
    uint32_t freg = 1;
    for (float f : fargs) c->f[freg++] = f;
    const RunResult r = bed.run(addr);
    EXPECT_FALSE(r.exited) << std::hex << addr;
    EXPECT_TRUE(r.abi_kept) << std::hex << addr << ": " << r.abi_diff;
    return c->r[3];
}

void init_contact(TranslatedBed& bed, uint32_t contact, const ContactSetup& s) {
    const uint32_t params = bed.ctx()->r[1] + 8;
    const uint32_t words[5] = {s.velocity, s.axis, s.wheel_frame, s.skip, s.rough};
    for (uint32_t i = 0; i < 5; ++i) bed.guest().poke32(params + 4 * i, words[i]);
    guest(bed, kTextBase + 0x432c4u,
          {contact, s.quads, s.start, s.count, s.window, s.table, s.keep_normal, s.point}, {s.accept, s.largest, s.tick});
}

uint32_t make_world(TranslatedBed& bed, int32_t substeps, float dt, float gx, float gy, float gz) {
    const uint32_t w = guest(bed, carsim::kInitSimworld, {static_cast<uint32_t>(substeps), 0}, {dt});
    bed.guest().poke_f32(w + carsim::world::kGravity, gx);
    bed.guest().poke_f32(w + carsim::world::kGravity + 4, gy);
    bed.guest().poke_f32(w + carsim::world::kGravity + 8, gz);
    return w;
}

uint32_t make_mailbox(TranslatedBed& bed, uint32_t world) { return guest(bed, carsim::kInitSimcomm, {world}); }

StubCarModel::StubCarModel(TranslatedBed& bed) {
    auto build = [this](PPCContext* c, bool simple) {
        const uint32_t m = c->r[3];
        const uint32_t root = rd32(c, rd32(c, m + carsim::comm::kWorld) + carsim::world::kRootObject);
        const uint32_t car = next_;
        next_ += 0x2000;
        for (uint32_t i = 0; i < kCarSize; i += 4) wr32(c, car + i, 0);
        const uint32_t chassis = routine(c, physics::kGetObject, 0, {root});
        wr32(c, car + carsim::car::kChassis, chassis);
        for (uint32_t i = 0; i < 4; ++i)
            wr32(c, car + carsim::car::kWheels + 4 * i, routine(c, physics::kGetObject, 0, {chassis}));
        if (simple) {
            wr32(c, car + carsim::car::kSimpleCar, car + 0x1400);
            built_simple.push_back(m);
        }
        built.push_back(car);
        c->r[3] = car;
    };
    bed.fake(carsim::kCreateCar, [build](PPCContext* c) { build(c, false); });
    bed.fake(carsim::kCreateSimpleCar, [build](PPCContext* c) { build(c, true); });
    bed.fake(carsim::kDeleteCar, [this](PPCContext* c) {
        deleted.push_back(c->r[3]);
        routine(c, physics::kCleanupTree, 0, {rd32(c, c->r[3] + carsim::car::kChassis)});
    });
    bed.fake(carsim::kInitCollisions, [this](PPCContext*) { ++collision_setups; });
    bed.fake(carsim::kDoControls, [this](PPCContext*) { ++controls; });
    bed.fake(carsim::kDoAutoControls, [this](PPCContext*) { ++auto_controls; });
    bed.fake(carsim::kDoTiresSurface, [this](PPCContext*) { ++tire_sampling; });
    bed.fake(kTextBase + 0x48028u);  // do_collisions
    bed.fake(kTextBase + 0x0c29cu);  // the empty add-forces hook
}

}  // namespace tessel::testbed::sim
