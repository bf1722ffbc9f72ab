// A mirror-symmetric full-model car driving straight on a flat mesh.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"
#include "support/car_data.h"
#include "support/math_constants.h"
#include "support/physics_constants.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;
namespace obj = tessel::game::physics::obj;

namespace {

constexpr uint32_t kQuads = 0x600000u, kData = 0xb00000u, kInput = 0x5f0000u;

struct SymmetricCar : ::testing::Test {
    TranslatedBed bed;
    uint32_t world = 0, mb = 0;
    // The car at (0, 0.6, 2) on a flat mesh of cells 0.25 m, nodes at
    // x = -8.125 + 0.25 i (x = 0 and x = +-0.75 mid-quad) and z = -2 + 0.25 j
    // up to 80, the patch search starting from the quad under the car.
    void build() {
        constexpr float cell = 0.25f;
        bed.sync();
        testbed::physics::plant_car_constants(bed.guest());
        testbed::physics::plant_running_car_constants(bed.guest());
        math_image::plant_library(bed.guest());
        plant_sim_constants(bed.guest());
        const float x0 = -8.0f - 0.5f * cell;
        const int nx = static_cast<int>(16.0f / cell) + 2, nz = static_cast<int>(82.0f / cell) + 1;
        const TrackMesh mesh = TrackMesh::grid(nx, nz, cell, [](float, float) { return 0.0f; }, x0, -2.0f);
        mesh.plant(bed.guest(), kQuads);
        world = make_world(bed, 4, 1.0f / 240.0f);
        mb = make_mailbox(bed, world);
        FullCarParams p;
        p.x = 0;
        p.z = 2;
        p.mesh_quads = kQuads;
        p.mesh_start = kQuads + 32 * static_cast<uint32_t>(mesh.index(32, 16));
        p.mesh_count = static_cast<uint32_t>(mesh.nodes.size());
        const FullCarData d = fill_full_setup(bed.guest(), mb + comm::kSetup, kData, p);
        make_full_car_symmetric(bed.guest(), d);
        bed.guest().poke32(mb + comm::kCommand, kCmdInit);
    }
    // Neutral to tick 120, then a third of full throttle in first with the
    // starter on; still air at 20 degrees.
    void post(int t) {
        write_full_car_inputs(bed.guest(), kInput, t > 120, 0.3f);
        bed.call(kSimCmdGo, {mb, kInput});
    }
    void step(int t) {
        post(t);
        bed.call(kDoSimworld, {world});
        bed.call(kCopySimoutput, {world});
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    uint32_t car() { return word(mb + comm::kCar); }
    uint32_t chassis() { return word(car()); }
    uint32_t wheel(int i) { return word(car() + 4 + 4 * static_cast<uint32_t>(i)); }
    uint32_t tire(int i) { return word(car() + 20 + 4 * static_cast<uint32_t>(i)); }
    // How wheel l and its mirror twin r differ (position, velocity, tire
    // force: x negated, y and z equal); "" while they mirror each other.
    std::string mirror_break(int l, int r) {
        char buf[256];
        auto vec = [&](const char* name, uint32_t a, uint32_t b) -> std::string {
            const float ax = f(a), ay = f(a + 4), az = f(a + 8), bx = f(b), by = f(b + 4), bz = f(b + 8);
            if (ax == -bx && ay == by && az == bz) return "";
            std::snprintf(buf, sizeof buf, "%s (%.9g %.9g %.9g) vs (%.9g %.9g %.9g)", name, ax, ay, az, bx, by, bz);
            return buf;
        };
        for (auto [name, off] : {std::pair{"pos", obj::kUnivPos}, std::pair{"vel", obj::kUnivVel}}) {
            std::string s = vec(name, wheel(l) + off, wheel(r) + off);
            if (!s.empty()) return s;
        }
        return vec("tire force", tire(l) + 508, tire(r) + 508);
    }
};

}  // namespace

// A mirror-symmetric full-model car (no aero side force, yaw or roll
// moment; left and right wheels alike) pulling away straight at zero steer
// on a flat mesh laid out symmetrically about it: the car at x = 0 in the
// middle of a quad, its wheels at x = +-0.75 in the middle of theirs (the
// same patch coordinate u = 0.5 in mirrored quads). The car code keeps the
// mirror exactly: x stays 0 through the fall onto the tires, the start and
// 600 ticks of driving, and each wheel is its twin's mirror image. (Off
// such a layout the guest's own order breaks the mirror: its contact scan
// visits the node array in index order, a few nodes a sub-step, so mirrored
// wheels can find their quads sub-steps apart; and patches evaluated at u
// and 1 - u round differently.)
TEST_F(SymmetricCar, DrivesStraightAndKeepsItsMirror) {
    build();
    for (int t = 1; t <= 600; ++t) {
        step(t);
        ASSERT_NEAR(f(chassis() + obj::kUnivPos), 0.0f, 1e-4) << "tick " << t;
    }
    EXPECT_EQ(f(chassis() + obj::kUnivPos), 0.0f);
    EXPECT_GT(f(chassis() + obj::kUnivPos + 8), 40.0f) << "drove forward";
    EXPECT_EQ(mirror_break(0, 1), "");
    EXPECT_EQ(mirror_break(2, 3), "");
}
