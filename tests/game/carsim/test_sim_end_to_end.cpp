// The car simulation end to end: cars built by INIT from synthetic car data
// on a flat mesh (three simple-model cars over stand-ins of the engine and
// controls; two full-model cars and a simple one with all of the car code),
// stepped by do_simworld for 600 ticks (neutral, then throttle in first
// gear), their outputs copied and checksummed; saved and restored mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "game/carsim/world.h"
#include "game/physics/objects.h"
#include "base/fnv_hash.h"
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
namespace physics_data = tessel::testbed::physics;
namespace obj = tessel::game::physics::obj;

namespace {

constexpr uint32_t kQuads = 0x600000u, kData = 0xb00000u, kInput = 0x5f0000u;
constexpr uint32_t kSaveSize = kTextBase + 0x3d584u, kCreateSave = kTextBase + 0x3d618u;
constexpr uint32_t kCopyState = kTextBase + 0x3d6acu;
constexpr int kMaxCars = 3;

struct Tick {
    std::vector<uint8_t> outputs;  // every car's 332-byte output block
    uint32_t checksums[kMaxCars];
};

bool finite_block(const std::vector<uint8_t>& bytes);

enum class Kind { kSimple, kFull };

class EndToEnd : public ::testing::Test {
protected:
    // Cars of the given kinds side by side on a flat 16 x 16 mesh of 10 m
    // cells, 20 m apart from x = 60, at z = 80. With stand_ins the engine,
    // gearbox and controls are the stand-ins of the world-side tests (only
    // simple cars then); otherwise every routine is the car code's own, on
    // the running-car constants.
    void build(std::vector<Kind> kinds, bool stand_ins) {
        bed.sync();
        if (!stand_ins) {
            physics_data::plant_car_constants(bed.guest());
            physics_data::plant_running_car_constants(bed.guest());
            math_image::plant_library(bed.guest());
        }
        plant_sim_constants(bed.guest());
        if (stand_ins) install_drive_stand_ins(bed);
        mesh = TrackMesh::flat(16, 16, 10.0f);
        mesh.plant(bed.guest(), kQuads);
        world = make_world(bed, 4, 1.0f / 240.0f);
        cars = static_cast<int>(kinds.size());
        uint32_t engine = 0, gearbox = 0;
        for (int i = 0; i < cars; ++i) {
            mb[i] = make_mailbox(bed, world);
            const uint32_t setup = mb[i] + comm::kSetup, data = kData + 0x4000 * static_cast<uint32_t>(i);
            start_x[i] = 60.0f + 20.0f * static_cast<float>(i);
            auto place = [&](auto& params) {
                params.x = start_x[i];
                params.z = 80.0f;
                params.mesh_quads = kQuads;
                params.mesh_start = kQuads + 32 * static_cast<uint32_t>(mesh.index(8, 8));
                params.mesh_count = static_cast<uint32_t>(mesh.nodes.size());
            };
            if (kinds[static_cast<size_t>(i)] == Kind::kFull) {
                FullCarParams params;
                place(params);
                const FullCarData d = fill_full_setup(bed.guest(), setup, data, params);
                engine = d.engine_block;
                gearbox = d.transmission_block;
            } else {
                SimpleCarParams params;
                place(params);
                fill_simple_setup(bed.guest(), setup, data, params);
                // Without stand-ins the simple car runs the full car's
                // engine and gearbox.
                if (!stand_ins) {
                    bed.guest().poke32(setup + 180, engine);
                    bed.guest().poke32(setup + 184, gearbox);
                }
            }
            bed.guest().poke32(mb[i] + comm::kCommand, kCmdInit);
        }
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    uint32_t car(int i) { return word(mb[i] + comm::kCar); }
    uint32_t chassis(int i) { return word(car(i)); }
    // The inputs of tick t: neutral to 120, then half throttle in first
    // with the clutch in; still air at 20 degrees.
    void post_inputs(int t) {
        TestGuest& g = bed.guest();
        for (uint32_t k = 0; k < input::kSize; k += 4) g.poke32(kInput + k, 0);
        g.poke_f32(kInput + input::kGripScale, 1.0f);
        g.poke_f32(kInput + input::kTorqueScale, 1.0f);
        g.poke_f32(kInput + input::kWallDistance, 5.0f);
        if (full_inputs) {
            g.poke_f32(kInput + input::kAeroZScale, 1.0f);
            g.poke_f32(kInput + input::kAeroYScale, 1.0f);
            g.poke_f32(kInput + input::kAmbientTemp, 20.0f);
            g.poke_f32(kInput + input::kAirPressure, 1.0f);
        }
        if (t > 120) {
            g.poke_f32(kInput + input::kThrottle, 0.5f);
            g.poke8(kInput + input::kGearSelect, 1);
            if (full_inputs) {
                g.poke_f32(kInput + input::kThrottle, throttle);
                g.poke_f32(kInput + input::kClutch, 1.0f);
                g.poke8(kInput + input::kStarter, 1);
            }
        }
        for (int i = 0; i < cars; ++i) bed.call(kSimCmdGo, {mb[i], kInput});
    }
    Tick tick(int t) {
        post_inputs(t);
        bed.call(kDoSimworld, {world});
        bed.call(kCopySimoutput, {world});
        bed.call(kChecksumAllSimoutputs, {world});
        Tick r;
        for (int i = 0; i < cars; ++i) {
            const uint32_t out = mb[i] + comm::kOutput;
            r.outputs.insert(r.outputs.end(), bed.guest().mem() + out, bed.guest().mem() + out + output::kSize);
            r.checksums[i] = word(out + output::kChecksum);
        }
        return r;
    }
    // The car record, its chassis and the objects in its wheel slots (the
    // simple car's axle views), the collision record's world times aside.
    std::vector<uint8_t> state(int i) {
        std::vector<uint8_t> s(bed.guest().mem() + car(i), bed.guest().mem() + car(i) + 4956);
        const uint8_t* ch = bed.guest().mem() + chassis(i);
        s.insert(s.end(), ch, ch + 596);
        for (uint32_t w = 0; w < 4; ++w) {
            const uint8_t* o = bed.guest().mem() + word(car(i) + 4 + 4 * w);
            s.insert(s.end(), o, o + 596);
        }
        for (uint32_t at : {4632u + 132u, 4632u + 172u}) std::memset(s.data() + at, 0, 4);
        return s;
    }

    // 600 ticks: every car saved at tick 300, every car's state kept at
    // tick 450; the settle check at tick 120 and no non-finite output word;
    // at every tick, how far each car of `straight` is off its starting x
    // and how far each chassis orientation is from orthonormal.
    struct Run {
        std::vector<Tick> ticks;
        std::vector<uint32_t> saves;
        std::vector<std::vector<uint8_t>> at_450;
        float drift[kMaxCars] = {}, skew[kMaxCars] = {};
    };
    Run drive(const std::function<void(int)>& settled) {
        Run run;
        for (int t = 1; t <= 600; ++t) {
            run.ticks.push_back(tick(t));
            EXPECT_TRUE(finite_block(run.ticks.back().outputs)) << "tick " << t;
            if (!finite_block(run.ticks.back().outputs)) break;
            for (int i : straight)
                run.drift[i] = std::max(run.drift[i], std::fabs(f(chassis(i) + obj::kUnivPos) - start_x[i]));
            for (int i = 0; i < cars; ++i) run.skew[i] = std::max(run.skew[i], skew(i));
            if (t == 120)
                for (int i = 0; i < cars; ++i) settled(i);
            if (t == 300)
                for (int i = 0; i < cars; ++i) {
                    run.saves.push_back(bed.call(kCreateSave, {car(i), 0}));
                    EXPECT_EQ(bed.call(kCopyState, {car(i), run.saves.back()}), 1u);
                }
            if (t == 450)
                for (int i = 0; i < cars; ++i) run.at_450.push_back(state(i));
        }
        return run;
    }
    float speed(int i) {
        const game::physics::Vec3 v = game::physics::rd_vec(bed.ctx(), chassis(i) + obj::kVel);
        return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    }
    // How far the chassis orientation is from orthonormal: the largest
    // deviation of a product of two rows from 1 or 0.
    float skew(int i) {
        float m[9], worst = 0;
        for (uint32_t k = 0; k < 9; ++k) m[k] = f(chassis(i) + obj::kUnivOrient + 4 * k);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const float d = m[3 * a] * m[3 * b] + m[3 * a + 1] * m[3 * b + 1] + m[3 * a + 2] * m[3 * b + 2];
                worst = std::max(worst, std::fabs(d - (a == b ? 1.0f : 0.0f)));
            }
        return worst;
    }
    // Every tick: the cars of `straight` kept their line, every chassis
    // orientation stayed orthonormal.
    void expect_straight_and_orthonormal(const Run& run) {
        for (int i : straight) EXPECT_LT(run.drift[i], 1e-4f) << "car " << i << " left its line";
        for (int i = 0; i < cars; ++i) EXPECT_LT(run.skew[i], 1e-5f) << "car " << i;
    }
    // Restores the tick-300 states and runs the inputs of ticks 301 to 450
    // again: the cars come back byte for byte.
    void expect_replay(const Run& run) {
        ASSERT_EQ(run.saves.size(), static_cast<size_t>(cars));
        for (int i = 0; i < cars; ++i) ASSERT_EQ(bed.call(kCopyState, {run.saves[static_cast<size_t>(i)], car(i)}), 1u);
        for (int t = 301; t <= 450; ++t) tick(t);
        for (int i = 0; i < cars; ++i) EXPECT_EQ(state(i), run.at_450[static_cast<size_t>(i)]) << "car " << i;
    }
    // Each car's output checksum at ticks 1, 300 and 600, and an FNV-1a
    // hash of every output block of the run.
    void expect_golden(const Run& run, const uint32_t (&golden)[3][kMaxCars], uint32_t golden_hash) {
        ASSERT_EQ(run.ticks.size(), 600u);
        const int at[3] = {1, 300, 600};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < cars; ++i)
                EXPECT_EQ(run.ticks[static_cast<size_t>(at[k] - 1)].checksums[i], golden[k][i]) << at[k] << " " << i;
        uint32_t hash = tessel::kFnv32Basis;
        for (const Tick& t : run.ticks) hash = tessel::fnv1a32(t.outputs.data(), t.outputs.size(), hash);
        EXPECT_EQ(hash, golden_hash) << std::hex << hash;
    }

    // A new bed in place of the old, for a second run in this process.
    void fresh_bed() { holder.emplace(); }

    std::optional<TranslatedBed> holder{std::in_place};
    TranslatedBed& bed = *holder;
    TrackMesh mesh;
    uint32_t world = 0, mb[kMaxCars] = {};
    float start_x[kMaxCars] = {};
    int cars = 0;
    std::vector<int> straight;  // symmetric cars at zero steer
    bool full_inputs = false;
    const float throttle = 0.3f;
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

// Golden values over the synthetic set-ups and constants: the checksums at
// tick 1 are 0 (not running yet: nothing copied); the hash pins the whole
// run, so a second run must repeat it byte for byte.
TEST_F(EndToEnd, ThreeSimpleCarsSettleDriveAndReplayExactly) {
    build({Kind::kSimple, Kind::kSimple, Kind::kSimple}, true);
    straight = {0, 1, 2};
    const Run run = drive([this](int i) {
        // Settled on its suspension, at rest.
        EXPECT_GT(f(chassis(i) + obj::kUnivPos + 4), 0.2f) << i;
        EXPECT_LT(f(chassis(i) + obj::kUnivPos + 4), 0.6f) << i;
        EXPECT_LT(speed(i), 0.05f) << i;
    });
    // Straight ahead: a symmetric car at zero steer keeps its line.
    expect_straight_and_orthonormal(run);
    for (int i = 0; i < cars; ++i)
        EXPECT_GT(f(chassis(i) + obj::kUnivPos + 8), 80.5f) << "car " << i << " drove forward";
    expect_replay(run);
    expect_golden(run, {{0, 0, 0}, {9031, 9186, 9096}, {8343, 8434, 8650}}, 2501737705u);
}

// Two full-model cars and a simple one, every routine the car code's own:
// tires, brakes, mounts, anti-roll bars, engine, clutch and gearbox, aero,
// bumpers, collisions and controls. From tick 121 the starter turns the
// engine and the cars pull away in first at a third of full throttle.
TEST_F(EndToEnd, TwoFullCarsAndASimpleCarSettleDriveAndReplayExactly) {
    build({Kind::kFull, Kind::kFull, Kind::kSimple}, false);
    full_inputs = true;
    straight = {2};
    const Run run = drive([this](int i) {
        const float y = f(chassis(i) + obj::kUnivPos + 4);
        if (i < 2) {
            // Wheel centres at 0.2 below the body on 0.33 m tires.
            EXPECT_GT(y, 0.40f) << i;
            EXPECT_LT(y, 0.48f) << i;
        } else {
            EXPECT_GT(y, 0.30f) << i;
            EXPECT_LT(y, 0.45f) << i;
        }
        EXPECT_LT(speed(i), 0.02f) << i;
    });
    for (int i = 0; i < cars; ++i) {
        EXPECT_GT(f(chassis(i) + obj::kUnivPos + 8), 100.0f) << "car " << i << " drove forward";
        EXPECT_LT(speed(i), 20.0f) << "car " << i;
    }
    expect_straight_and_orthonormal(run);
    // The simple car is mirror-exact and keeps its line at every tick (its
    // check with the orientations above). The full cars are
    // not mirror-symmetric here: the synthetic aero table gives a side force
    // and yaw and roll moments (the first sideways force on the chassis
    // comes from it, while the car still falls onto its tires), and the
    // mesh is not laid out symmetrically about them (their patch searches
    // start from one quad to one side, and mirrored wheels sit at patch
    // coordinates u and 1 - u, whose weights and sums round differently).
    // A symmetric car on a mesh laid out symmetrically about it keeps x
    // exactly (SymmetricCar). Here the aero side force moves the settling
    // cars a few millimetres sideways before their tires hold them (a
    // tire's adhesion term vanishes at full slide), and this bound holds
    // the settled cars.
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(f(chassis(i) + obj::kUnivPos), start_x[i], 5e-3) << i;
    expect_replay(run);
    expect_golden(run, {{0, 0, 0}, {36633, 37812, 9044}, {33368, 35727, 8659}}, 3693541884u);
}

// A second run of the full-model scenario in the same process, on a new bed,
// repeats the first byte for byte: every output block of all 600 ticks.
TEST_F(EndToEnd, ASecondRunRepeatsTheFirstByteForByte) {
    std::vector<Tick> first;
    for (int n = 0; n < 2; ++n) {
        if (n == 1) fresh_bed();
        build({Kind::kFull, Kind::kFull, Kind::kSimple}, false);
        full_inputs = true;
        const Run run = drive([](int) {});
        ASSERT_EQ(run.ticks.size(), 600u);
        if (n == 0) {
            first = run.ticks;
            continue;
        }
        for (size_t t = 0; t < first.size(); ++t)
            ASSERT_EQ(run.ticks[t].outputs, first[t].outputs) << "tick " << t + 1;
    }
}
