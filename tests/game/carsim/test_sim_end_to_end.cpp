// The car simulation end to end on the world side: three simple-model cars
// built by INIT from synthetic car data on a flat mesh, stepped by
// do_simworld for 600 ticks (neutral, then throttle in first gear), their
// outputs copied and checksummed; saved and restored mid-run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "game/carsim/world.h"
#include "game/physics/objects.h"
#include "base/fnv_hash.h"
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
constexpr uint32_t kSaveSize = kTextBase + 0x3d584u, kCreateSave = kTextBase + 0x3d618u;
constexpr uint32_t kCopyState = kTextBase + 0x3d6acu;
constexpr int kCars = 3;
constexpr float kStartX[kCars] = {60.0f, 80.0f, 100.0f};

struct Tick {
    std::vector<uint8_t> outputs;  // every car's 332-byte output block
    uint32_t checksums[kCars];
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
        install_drive_stand_ins(bed);
        bed.fake(kDeleteCar, [](PPCContext* c) {
            routine(c, physics::kCleanupTree, 0, {rd32(c, c->r[3])});
        });
        mesh = TrackMesh::flat(16, 16, 10.0f);
        mesh.plant(bed.guest(), kQuads);
        world = make_world(bed, 4, 1.0f / 240.0f);
        for (int i = 0; i < kCars; ++i) {
            mb[i] = make_mailbox(bed, world);
            SimpleCarParams params;
            params.x = kStartX[i];
            params.z = 80.0f;
            params.mesh_quads = kQuads;
            params.mesh_start = kQuads + 32 * static_cast<uint32_t>(mesh.index(8, 8));
            params.mesh_count = static_cast<uint32_t>(mesh.nodes.size());
            fill_simple_setup(bed.guest(), mb[i] + comm::kSetup, kData + 0x1000 * static_cast<uint32_t>(i), params);
            bed.guest().poke32(mb[i] + comm::kCommand, kCmdInit);
        }
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    uint32_t car(int i) { return word(mb[i] + comm::kCar); }
    uint32_t chassis(int i) { return word(car(i)); }
    // The inputs of tick t: neutral to 120, then half throttle in first.
    void post_inputs(int t) {
        for (uint32_t k = 0; k < input::kSize; k += 4) bed.guest().poke32(kInput + k, 0);
        bed.guest().poke_f32(kInput + input::kGripScale, 1.0f);
        bed.guest().poke_f32(kInput + input::kTorqueScale, 1.0f);
        bed.guest().poke_f32(kInput + input::kWallDistance, 5.0f);
        if (t > 120) {
            bed.guest().poke_f32(kInput + input::kThrottle, 0.5f);
            bed.guest().poke8(kInput + input::kGearSelect, 1);
        }
        for (int i = 0; i < kCars; ++i) bed.call(kSimCmdGo, {mb[i], kInput});
    }
    Tick tick(int t) {
        post_inputs(t);
        bed.call(kDoSimworld, {world});
        bed.call(kCopySimoutput, {world});
        bed.call(kChecksumAllSimoutputs, {world});
        Tick r;
        for (int i = 0; i < kCars; ++i) {
            const uint32_t out = mb[i] + comm::kOutput;
            r.outputs.insert(r.outputs.end(), bed.guest().mem() + out, bed.guest().mem() + out + output::kSize);
            r.checksums[i] = word(out + output::kChecksum);
        }
        return r;
    }
    // The car record and its chassis, collision times aside.
    std::vector<uint8_t> state(int i) {
        std::vector<uint8_t> s(bed.guest().mem() + car(i), bed.guest().mem() + car(i) + 4956);
        const uint8_t* ch = bed.guest().mem() + chassis(i);
        s.insert(s.end(), ch, ch + 596);
        for (uint32_t at : {4632u + 132u, 4632u + 172u}) std::memset(s.data() + at, 0, 4);
        return s;
    }

    TranslatedBed bed;
    TrackMesh mesh;
    uint32_t world = 0, mb[kCars] = {};
};

bool finite_block(const std::vector<uint8_t>& bytes) {
    for (size_t k = 4; k + 4 <= bytes.size(); k += 4) {
        const uint32_t w = (uint32_t(bytes[k]) << 24) | (uint32_t(bytes[k + 1]) << 16) | (uint32_t(bytes[k + 2]) << 8) |
                           bytes[k + 3];
        if (((w >> 23) & 0xffu) == 0xffu) return false;
    }
    return true;
}

}  // namespace

TEST_F(EndToEnd, ThreeSimpleCarsSettleDriveAndReplayExactly) {
    std::vector<Tick> run;
    std::vector<uint32_t> saves;
    std::vector<std::vector<uint8_t>> at_450;
    for (int t = 1; t <= 600; ++t) {
        run.push_back(tick(t));
        ASSERT_TRUE(finite_block(run.back().outputs)) << "tick " << t;
        if (t == 120) {
            for (int i = 0; i < kCars; ++i) {
                const uint32_t ch = chassis(i);
                // Settled on its suspension, at rest.
                EXPECT_GT(f(ch + obj::kUnivPos + 4), 0.2f) << i;
                EXPECT_LT(f(ch + obj::kUnivPos + 4), 0.6f) << i;
                const physics::Vec3 v = physics::rd_vec(bed.ctx(), ch + obj::kVel);
                EXPECT_LT(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 0.05f) << i;
            }
        }
        if (t == 300)
            for (int i = 0; i < kCars; ++i) {
                saves.push_back(bed.call(kCreateSave, {car(i), 0}));
                ASSERT_EQ(bed.call(kCopyState, {car(i), saves.back()}), 1u);
            }
        if (t == 450)
            for (int i = 0; i < kCars; ++i) at_450.push_back(state(i));
    }
    for (int i = 0; i < kCars; ++i) {
        const uint32_t ch = chassis(i);
        // Straight ahead: a symmetric car at zero steer keeps its line.
        EXPECT_NEAR(f(ch + obj::kUnivPos), kStartX[i], 1e-4) << i;
        EXPECT_GT(f(ch + obj::kUnivPos + 8), 80.5f) << "car " << i << " drove forward";
        // The orientation stays orthonormal.
        float m[9];
        for (uint32_t k = 0; k < 9; ++k) m[k] = f(ch + obj::kUnivOrient + 4 * k);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const float d = m[3 * a] * m[3 * b] + m[3 * a + 1] * m[3 * b + 1] + m[3 * a + 2] * m[3 * b + 2];
                EXPECT_NEAR(d, a == b ? 1.0f : 0.0f, 1e-5) << i;
            }
    }
    // Restore the tick-300 states and run the inputs of ticks 301 to 450
    // again: the cars come back byte for byte.
    for (int i = 0; i < kCars; ++i) ASSERT_EQ(bed.call(kCopyState, {saves[static_cast<size_t>(i)], car(i)}), 1u);
    for (int t = 301; t <= 450; ++t) tick(t);
    for (int i = 0; i < kCars; ++i) EXPECT_EQ(state(i), at_450[static_cast<size_t>(i)]) << "car " << i;

    // Golden values over the synthetic set-up and constants: each car's
    // output checksum at ticks 1 (not yet running: nothing copied), 300
    // and 600, and an FNV-1a hash of every output block of the run, which
    // pins the whole run (so a second run must repeat it byte for byte).
    const uint32_t golden[3][kCars] = {{0, 0, 0}, {9031, 9186, 9096}, {8343, 8434, 8650}};
    const int ticks[3] = {1, 300, 600};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < kCars; ++i)
            EXPECT_EQ(run[static_cast<size_t>(ticks[k] - 1)].checksums[i], golden[k][i]) << ticks[k] << " " << i;
    uint32_t hash = tessel::kFnv32Basis;
    for (const Tick& t : run) hash = tessel::fnv1a32(t.outputs.data(), t.outputs.size(), hash);
    EXPECT_EQ(hash, 2501737705u) << std::hex << hash;
}
