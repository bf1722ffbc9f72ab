// The simple car model: construction, the driven axle, the lateral force's
// limit, the torque phase, neutral, brakes and the axles' shared search.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "game/carsim/contact.h"
#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"
#include "support/sim_constants.h"
#include "support/fused_inputs.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;
namespace contact = tessel::game::carsim::contact;
namespace comm = tessel::game::carsim::comm;

namespace {

constexpr uint32_t kQuads = 0x600000u, kData = 0xb00000u;
constexpr uint32_t kCreate = kTextBase + 0x460e4u, kSimpcarfn = kTextBase + 0x46af0u;
constexpr uint32_t kTireModel = kTextBase + 0x4649cu, kPowertrain = kTextBase + 0x468a4u;
constexpr uint32_t kEngineTorque = kTextBase + 0x48560u, kSin = kTextBase + 0x45c00u, kCos = kTextBase + 0x45c08u;
constexpr uint32_t kAxle = 4, kAxleSize = 1472;

class SimpleCar : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
        install_drive_stand_ins(bed);
        mesh = TrackMesh::flat(16, 16, 10.0f);
        mesh.plant(bed.guest(), kQuads);
        world = make_world(bed, 1, 1.0f / 240.0f);
        mb = make_mailbox(bed, world);
    }
    // engine_mark, when not 0, is planted in the engine record's first and
    // last words (the engine's set-up is a stand-in that reads neither).
    // on_mesh false: the axles' searches get no quad mesh.
    uint32_t build(bool diff_a, bool diff_b, uint32_t engine_mark = 0, bool on_mesh = true) {
        SimpleCarParams params{.x = 80, .y = 0.6f, .z = 80, .mesh_quads = on_mesh ? kQuads : 0,
                           .mesh_start = on_mesh ? kQuads + 32 * static_cast<uint32_t>(mesh.index(8, 8)) : 0,
                           .mesh_count = on_mesh ? static_cast<uint32_t>(mesh.nodes.size()) : 0,
                           .diff_a = diff_a, .diff_b = diff_b};
        fill_simple_setup(bed.guest(), mb + comm::kSetup, kData, params);
        if (chassis_word != 0) bed.guest().poke32(mb + comm::kSetup + car::setup::kChassisWord, chassis_word);
        if (!chassis_name.empty()) bed.guest().poke_string(mb + comm::kSetup + car::setup::kChassisName, chassis_name);
        for (uint32_t k = 0; k < 2; ++k)
            if (param6[k] != 0) bed.guest().poke32(word(mb + comm::kSetup + 268) + 4 * (6 + k), param6[k]);
        for (uint32_t k = 0; k < 3; ++k) put(mb + comm::kSetup + 436 + 4 * k, start_vel[k]);
        if (engine_mark != 0) {
            const uint32_t engine = word(mb + comm::kSetup + 180);
            bed.guest().poke32(engine, engine_mark);
            bed.guest().poke32(engine + 752, engine_mark + 1);
        }
        car = bed.call(kCreate, {mb});
        ch = word(car);
        s = word(car + 4924);
        return car;
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    void put(uint32_t a, float v) { bed.guest().poke_f32(a, v); }
    uint32_t axle(uint32_t k) { return s + kAxle + kAxleSize * k; }
    void force_pass() { bed.call(kSimpcarfn, {ch, word(ch + obj::kFconList)}); }
    // Axle t's surface: a point at its place and the normal (nx, ny, 0);
    // the chassis still.
    void at_rest_on(uint32_t t, float nx, float ny) {
        constexpr uint32_t point = 0x700000u, normal = 0x700010u;
        for (uint32_t k = 0; k < 3; ++k) bed.guest().poke32(point + 4 * k, word(t + 72 + obj::kUnivPos + 4 * k));
        put(normal, nx), put(normal + 4, ny), put(normal + 8, 0.0f);
        bed.guest().poke32(t + 64, point);
        bed.guest().poke32(t + 68, normal);
        for (uint32_t k = 0; k < 3; ++k) put(ch + obj::kVel + 4 * k, 0.0f), put(ch + obj::kAngVel + 4 * k, 0.0f);
    }

    TranslatedBed bed;
    TrackMesh mesh;
    float start_vel[3] = {};  // the set-up's starting velocity
    uint32_t chassis_word = 0;  // when not 0, the set-up's chassis word
    std::string chassis_name;   // when not empty, the set-up's chassis name
    uint32_t param6[2] = {};    // when not 0, the set-up's simple parameters 6 and 7
    uint32_t world = 0, mb = 0, car = 0, ch = 0, s = 0;
};

}  // namespace

TEST_F(SimpleCar, ConstructionAndTheDrivenAxle) {
    struct Case {
        bool a, b;
        uint32_t driven;
        float ratio;
    } cases[] = {{true, false, 0, 4.0f}, {true, true, 1, 3.5f}, {false, false, 0, 0.0f}};
    start_vel[0] = 1.5f, start_vel[1] = -0.25f, start_vel[2] = 7.0f;
    chassis_word = 0x5eed0548u;
    chassis_name = "coupe body";
    param6[0] = 0x3f800000u, param6[1] = 0x40000000u;
    // The engine is set up once, on the car's own copy of its record.
    std::vector<std::pair<uint32_t, uint32_t>> engines;
    bed.fake(kTextBase + 0x482e4u, [&](PPCContext* c) { engines.emplace_back(c->r[3], word(c->r[3])); });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << c.b);
        engines.clear();
        build(c.a, c.b, 0x5eed0000u);
        EXPECT_EQ(engines, (std::vector<std::pair<uint32_t, uint32_t>>{{car + 52, 0x5eed0000u}}));
        EXPECT_EQ(word(ch + 548), 0x5eed0548u) << "the set-up's chassis word";
        EXPECT_EQ(bed.guest().peek_string(ch + obj::kName), "coupe body");
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(f(ch + obj::kVel + 4 * k), start_vel[k]) << k;
        EXPECT_EQ(word(ch + obj::kAccel), 0u) << "the velocity and nothing past it";
        // The engine record's 756 bytes, copied into the car.
        EXPECT_EQ(word(car + 52), 0x5eed0000u);
        EXPECT_EQ(word(car + 52 + 752), 0x5eed0001u);
        EXPECT_EQ(word(s + 2952), c.driven);
        for (uint32_t k = 0; k < 2; ++k) EXPECT_EQ(f(axle(k) + 60), c.ratio / 0.3f);
        EXPECT_EQ(word(s + 2948), 0xffffffffu);  // torque phase -1
        EXPECT_EQ(word(ch + 544), 1u);
        EXPECT_EQ(f(ch + 540), -1.0f);  // the image's lowest contact height
        EXPECT_EQ(word(car + 4), s + 76);
        EXPECT_EQ(word(car + 8), s + 76);
        EXPECT_EQ(word(car + 12), s + 1548);
        EXPECT_EQ(word(car + 16), s + 1548);
        EXPECT_EQ(word(car + 20), 0u);
        // Words no set-up step writes start cleared: the bumper mode (0,
        // the bumpers always run), the wall distance and the wall cache.
        EXPECT_EQ(bed.guest().peek8(car + 4898), 0u);
        EXPECT_EQ(word(car + 4900), 0u);
        for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(word(car + 4936 + 4 * w), 0u) << w;
        EXPECT_EQ(f(axle(0) + 8), -80000.0f);  // the two wheels' spring rates
        EXPECT_EQ(f(axle(1) + 12), -6000.0f);  // their bump and rebound dampings
        EXPECT_EQ(f(axle(1) + 16), -8000.0f);
        EXPECT_EQ(f(axle(0) + 0), 0.5f * (0.3f + 0.3f));
        EXPECT_EQ(f(axle(0) + 4), 1.1f);  // grip: parameter 4
        EXPECT_EQ(f(axle(0) + 24), 60000.0f);  // parameters 2 and 3, one an axle
        EXPECT_EQ(f(axle(1) + 24), 70000.0f);
        EXPECT_EQ(f(axle(1) + 20), 70000.0f);
        EXPECT_EQ(f(axle(1) + 28), 1.0f / 70000.0f);  // the lateral compliance: K1 over the stiffness
        EXPECT_EQ(word(axle(0) + 36), 0x3f800000u);  // parameters 6 and 7, one an axle
        EXPECT_EQ(word(axle(1) + 36), 0x40000000u);
        EXPECT_EQ(f(car + 4876), 20.0f);  // the set-up's ambient temperature
        EXPECT_LT(f(axle(0) + 32), 0.0f);  // negative lateral damping
        EXPECT_EQ(f(ch + obj::kUnivPos), 80.0f);
        // Two connections: simpcarfn first, then the bumpers.
        const uint32_t n = word(ch + obj::kFconList);
        EXPECT_EQ(word(n), kSimpcarfn);
        EXPECT_EQ(word(word(n + fcon::kNext)), kTextBase + 0x3e3fcu);
        EXPECT_EQ(word(axle(0) + 668 + contact::kQuads), kQuads);
        EXPECT_EQ(word(axle(0) + 668 + contact::kKeepNormal), 1u);
        EXPECT_EQ(bed.guest().peek8(axle(0) + 668 + contact::kSkipTicks), 1u);
        bed.call(kTextBase + 0x3f38cu, {ch});  // cleanup_tree
    }
}

// An axle's resting place: the mounts' middle lowered by the tire's radius
// and by the weight's sag on the axle's springs, the weight the car's mass
// times the length of the world's gravity (x squared fused onto a rounded y
// squared, then z squared fused on). A tilted gravity whose length shows
// each fused step in the place.
TEST_F(SimpleCar, RestingPlaceTakesTheGravitysFusedLength) {
    build(true, false);
    const float mass = f(ch + obj::kMass), spring = f(axle(0) + 8), radius = f(axle(0) + 0);
    bed.call(kTextBase + 0x3f38cu, {ch});  // cleanup_tree
    auto place = [&](const std::vector<float>& g) -> FusedModel {
        return [=, this](FusedSteps& fs) {
            bed.call(kSqrt, {}, {fs.fma(g[2], g[2], fs.fma(g[0], g[0], g[1] * g[1]))});
            return std::vector<float>{(-(mass * bed.ctx()->f[1]) / spring) + (-0.3f - radius)};
        };
    };
    std::vector<float> g{0.61f, -9.79f, 0.43f};
    ASSERT_TRUE(pick_inputs(g, place)) << testing::PrintToString(hidden_steps(place(g)));
    for (uint32_t k = 0; k < 3; ++k) put(world + carsim::world::kGravity + 4 * k, g[k]);
    build(true, false);
    const float got = f(axle(0) + 72 + obj::kMountPos + 4);
    FusedSteps fs;
    EXPECT_EQ(got, place(g)(fs)[0]);
    EXPECT_EQ(f(axle(0) + 72 + obj::kRelPos + 4), got);
}

TEST_F(SimpleCar, LateralForceLimitAndSteer) {
    build(true, false);
    const uint32_t t = axle(0);
    int trig = 0;
    bed.fake(kSin, [&](PPCContext* c) { ++trig, c->f[1] = std::sin(c->f[1]); });
    bed.fake(kCos, [&](PPCContext* c) { ++trig, c->f[1] = std::cos(c->f[1]); });
    const float dt = f(t + 72 + 420);
    const float ld = f(t + 32), ls = f(t + 20);
    // F.y chosen so that the limit equals |f| exactly: grip 1, grip scale 1.
    bed.guest().poke_f32(car + 4840, 1.0f);
    put(t + 4, 1.0f);
    float force = 0, defl = 0, load = 0;
    // A force exactly at +L and exactly at -L: neither is clamped.
    for (const float u : {1.0f, -1.0f}) {
        SCOPED_TRACE(u);
        // u is the lateral velocity; the deflection after the step is 0 + u · dt.
        put(t + 72, u);  // view vel.x
        put(t + 1456, 0.0f);
        defl = std::fmaf(u, dt, 0.0f);
        force = std::fmaf(u, ld, ls * defl);
        load = std::fabs(force);
        bed.guest().poke32(t + 44, 0);
        put(t + 48, load);
        bed.guest().poke32(t + 52, 0);
        bed.call(kTireModel, {t, t + 44});
        EXPECT_EQ(trig, 0);  // steer exactly K0: no sine or cosine
        EXPECT_EQ(f(t + 56), load);
        EXPECT_EQ(f(t + 44), force);   // at the limit: not clamped
        EXPECT_EQ(f(t + 1456), defl);  // and the deflection kept
    }
    // Saturated either way: the force is the limit with the force's sign,
    // the deflection compliance · that.
    for (const float u : {1.0f, -1.0f}) {
        SCOPED_TRACE(u);
        put(t + 72, u);
        put(t + 1456, 0.0f);
        force = std::fmaf(u, ld, ls * std::fmaf(u, dt, 0.0f));
        const float small = std::fabs(force) / 4, limited = force > 0 ? small : -small;
        put(t + 48, small);
        bed.guest().poke32(t + 44, 0);
        bed.call(kTireModel, {t, t + 44});
        EXPECT_EQ(f(t + 44), limited);
        EXPECT_EQ(f(t + 1456), f(t + 28) * limited);
    }
    // A steer angle: sine and cosine are taken.
    put(t + 72 + 496, 0.2f);
    bed.call(kTireModel, {t, t + 44});
    EXPECT_EQ(trig, 2);
}

// Below the limit, with a steer angle: the lateral speed (z's product
// rounded, x's fused on), the deflection, the force and the force's two
// world components are fused steps; the velocity, the earlier deflection
// and the force's earlier components are moved until unfusing any one of
// them changes the words.
TEST_F(SimpleCar, LateralStepsAreFused) {
    build(true, false);
    const uint32_t t = axle(0);
    bed.fake(kSin, [](PPCContext* c) { c->f[1] = std::sin(c->f[1]); });
    bed.fake(kCos, [](PPCContext* c) { c->f[1] = std::cos(c->f[1]); });
    const float steer = 0.2f, sn = std::sin(steer), cs = std::cos(steer);
    const float dt = f(t + 72 + 420), ld = f(t + 32), ls = f(t + 20), load = 1e5f;
    bed.guest().poke_f32(car + 4840, 1.0f);
    put(t + 4, 1.0f);
    put(t + 72 + 496, steer);
    // in: the view velocity's x and z, the deflection, the force's x and z.
    auto lateral = [=](const std::vector<float>& in) -> FusedModel {
        return [=](FusedSteps& fs) {
            const float u = fs.fma(cs, in[0], in[1] * sn);
            const float defl = fs.fma(u, dt, in[2]);
            const float force = fs.fma(u, ld, ls * defl);
            return std::vector<float>{defl, fs.fma(force, cs, in[3]), fs.fma(force, sn, in[4])};
        };
    };
    std::vector<float> in{0.7f, 3.1f, 0.013f, 41.3f, -17.9f};
    ASSERT_TRUE(pick_inputs(in, lateral)) << testing::PrintToString(hidden_steps(lateral(in)));
    put(t + 72, in[0]);
    put(t + 80, in[1]);
    put(t + 1456, in[2]);
    put(t + 44, in[3]);
    put(t + 48, load);
    put(t + 52, in[4]);
    bed.call(kTireModel, {t, t + 44});
    FusedSteps fused;
    const std::vector<float> want = lateral(in)(fused);
    EXPECT_EQ(f(t + 1456), want[0]);
    EXPECT_EQ(f(t + 44), want[1]);
    EXPECT_EQ(f(t + 52), want[2]);
    EXPECT_EQ(f(t + 48), load);
}

TEST_F(SimpleCar, TorquePhaseNeutralBrakesAndSharedSearch) {
    build(true, false);
    std::vector<float> torque_calls;
    bed.fake(kEngineTorque, [&](PPCContext* c) {
        torque_calls.push_back(c->f[1]);
        c->f[1] = 100.0f;
    });
    put(ch + obj::kUnivPos + 4, 0.3f);  // axles in contact with the ground
    put(car + 4824, 0.5f);              // throttle
    bed.guest().poke8(car + 4836, 1);   // first gear
    bed.guest().poke_f32(car + 4840, 1.0f);
    bed.guest().poke_f32(car + 4844, 2.0f);
    std::vector<uint32_t> phases;
    for (int n = 0; n < 3; ++n) {
        force_pass();
        phases.push_back(word(s + 2948));
    }
    // -1 → 0 → 1 → 0: the torque is computed in the first and third calls.
    EXPECT_EQ(torque_calls, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(phases, (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(f(car + 792), 200.0f);  // torque scale · torque
    // Neutral: no engine speed written, no drive; the brakes still act.
    bed.guest().poke8(car + 4836, 0);
    put(car + 800, 123.0f);
    put(ch + obj::kVel + 8, 1.0f);
    put(car + 4828, 1.0f);  // brake
    bed.guest().poke32(ch + obj::kForce + 8, 0);
    bed.call(kPowertrain, {ch, s});
    EXPECT_EQ(f(car + 800), 123.0f);
    EXPECT_LT(f(ch + obj::kForce + 8), 0.0f);
    // Only the rear search has a candidate: the front takes it over.
    const uint32_t front = axle(0) + 668, rear = axle(1) + 668;
    bed.guest().poke8(front + contact::kHaveCandidate, 0);
    bed.guest().poke32(front + contact::kQuad, 0);
    bed.guest().poke8(rear + contact::kHaveCandidate, 1);
    const uint32_t rear_quad = word(rear + contact::kQuad);
    std::vector<uint32_t> searched;  // each search's starting quad
    bed.fake(carsim::kFindQuad, [&](PPCContext* c) { searched.push_back(rd32(c, c->r[3] + contact::kQuad)); });
    force_pass();
    EXPECT_EQ(searched, (std::vector<uint32_t>{rear_quad, rear_quad}));
    // Only the front has one: the rear takes it over; both: each keeps its own.
    const uint32_t kFrontQuad = 0x7a0000, kRearQuad = 0x7b0000;
    for (const bool rear_has : {false, true}) {
        SCOPED_TRACE(rear_has);
        bed.guest().poke8(front + contact::kHaveCandidate, 1);
        bed.guest().poke32(front + contact::kQuad, kFrontQuad);
        bed.guest().poke8(rear + contact::kHaveCandidate, rear_has ? 1 : 0);
        bed.guest().poke32(rear + contact::kQuad, kRearQuad);
        searched.clear();
        force_pass();
        EXPECT_EQ(searched, (std::vector<uint32_t>{kFrontQuad, rear_has ? kRearQuad : kFrontQuad}));
    }
    // In a torque phase the starter's torque adds to the engine's only while it turns.
    bed.guest().poke8(car + 4836, 1);
    bed.fake(game::car::kFnStarterMotor, [](PPCContext* c) { c->f[1] = 30.0f; });
    for (const uint8_t starter : {0, 1}) {
        bed.guest().poke8(car + 4837, starter);
        bed.guest().poke32(s + 2948, 1);
        bed.call(kPowertrain, {ch, s});
        EXPECT_EQ(f(car + 792), starter ? 230.0f : 200.0f) << int(starter);
    }
}

// Axles whose searches find a quad stand on that quad's point and normal.
TEST_F(SimpleCar, AxlesOnTheMeshStandOnTheirQuadsSurface) {
    build(true, false);
    // The two axles only: the words where a third axle's view would be stay.
    const uint32_t past = axle(2) + 72 + obj::kUnivOrient;
    for (uint32_t k = 0; k < 9; ++k) bed.guest().poke32(past + 4 * k, 0x5a5a5a5au);
    force_pass();
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(word(past + 4 * k), 0x5a5a5a5au) << k;
    for (uint32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const uint32_t c = axle(k) + 668;
        ASSERT_NE(bed.guest().peek8(c + contact::kHaveCandidate), 0u);
        const uint32_t info = word(c + contact::kResultInfo);
        EXPECT_EQ(word(axle(k) + 64), info + carsim::info::kPoint);
        EXPECT_EQ(word(axle(k) + 68), info + carsim::info::kNormal);
    }
}

// Axles whose searches have no quad mesh stand on the default surface
// point and normal, and no search runs: their record pointers are null, so
// a search would read and write the guest's first page (planted here with
// a pattern) and rewrite the contact records.
TEST_F(SimpleCar, AxlesWithoutAMeshStandOnTheDefaultSurface) {
    build(true, false, 0, false);
    constexpr uint32_t kLowPage = 512;
    for (uint32_t a = 0; a < kLowPage; a += 4) bed.guest().poke32(a, 0x01020304u + 0x01010101u * (a / 4));
    const uint32_t contacts[2] = {axle(0) + 668, axle(1) + 668};
    GuestSnapshot low(bed.guest(), {0, kLowPage}), front(bed.guest(), {contacts[0], contacts[0] + contact::kSize}),
        rear(bed.guest(), {contacts[1], contacts[1] + contact::kSize});
    force_pass();
    EXPECT_EQ(low.changed_outside({}), "");
    EXPECT_EQ(front.changed_outside({}), "");
    EXPECT_EQ(rear.changed_outside({}), "");
    for (uint32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(word(axle(k) + 64), game::car::kDefaultPoint) << k;
        EXPECT_EQ(word(axle(k) + 68), game::car::kDefaultNormal) << k;
    }
}

// Setting up an axle claims the drive for it when its differential is
// present (diff B's axle wins over diff A's) and leaves the driven axle word
// alone when neither is; the record's earlier word is planted to show it.
TEST_F(SimpleCar, SettingUpAnAxleClaimsTheDrive) {
    struct Case {
        bool a, b;
        uint32_t before, after;
    } cases[] = {{true, false, 1, 0}, {false, true, 0, 1}, {false, false, 1, 1}, {false, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << c.b << c.before);
        build(c.a, c.b);
        bed.guest().poke32(s + 2952, c.before);
        bed.call(kTextBase + 0x45ca8u, {s, 0});
        EXPECT_EQ(word(s + 2952), c.after);
        bed.call(kTextBase + 0x3f38cu, {ch});  // cleanup_tree
    }
}

// The contact search is set up for the two axles and nothing past them.
TEST_F(SimpleCar, ContactSearchesAreSetUpForBothAxlesOnly) {
    build(true, false);
    std::vector<uint32_t> searches;  // each set-up's contact record
    bed.fake(carsim::kInitContacttyp, [&](PPCContext* c) { searches.push_back(c->r[3]); });
    bed.call(kTextBase + 0x45fecu, {car, mb + comm::kSetup});
    EXPECT_EQ(searches, (std::vector<uint32_t>{axle(0) + 668, axle(1) + 668}));
}

// Each axle's search takes the world's surface table, the chassis' world
// velocity and orientation, the axle's own place and radius-scaled
// distances, and one skip fewer than the set-up's count (none at or below
// one).
TEST_F(SimpleCar, AxleSearchesTakeTheWorldsTableAndOneSkipFewer) {
    build(true, false);
    const uint32_t table = word(world + 32);
    ASSERT_NE(table, 0u);
    const struct {
        int32_t skip;
        uint8_t ticks;
    } cases[] = {{-3, 0}, {0, 0}, {1, 0}, {2, 1}, {5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        bed.guest().poke32(mb + comm::kSetup + 508, static_cast<uint32_t>(c.skip));
        // A stale register from the caller is not the table.
        bed.ctx()->r[8] = 0x7f0000u;
        bed.call(kTextBase + 0x45fecu, {car, mb + comm::kSetup});
        for (uint32_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const uint32_t cs = axle(k) + 668;
            const float r = f(axle(k));
            EXPECT_EQ(word(cs + contact::kSurfaceTable), table);
            EXPECT_EQ(bed.guest().peek8(cs + contact::kSkipTicks), c.ticks);
            EXPECT_EQ(word(cs + contact::kVelocity), ch + obj::kUnivVel);
            EXPECT_EQ(word(cs + contact::kAxis), ch + obj::kUnivOrient);
            EXPECT_EQ(bed.guest().peek8(cs + contact::kWheelFrame), 0u);
            EXPECT_EQ(bed.guest().peek8(cs + contact::kRough), 0u);
            EXPECT_EQ(word(cs + contact::kPoint), axle(k) + 72 + obj::kUnivPos);
            EXPECT_EQ(word(cs + contact::kKeepNormal), 1u);
            EXPECT_EQ(f(cs + contact::kAcceptDist2), (r * 0.5f) * (r * 0.5f));
            EXPECT_EQ(f(cs + contact::kMaxDist2), (r * 4.0f) * (r * 4.0f));
        }
    }
}

// An axle at rest exactly on its ground (no height, no speed along the
// normal) takes the bump damping: an infinite rebound damping leaves its
// force finite.
TEST_F(SimpleCar, AnAxleAtRestTakesTheBumpDamping) {
    build(true, false);
    const uint32_t t = axle(0);
    at_rest_on(t, 0.0f, 1.0f);
    put(t + 12, 500.0f);
    put(t + 16, INFINITY);
    // A dirty stack: the normal force is the routine's own.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 512; a < sp; a += 4) put(a, 1000.0f);
    bed.call(kTextBase + 0x465c4u, {ch, t});
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(f(t + 44 + 4 * k), 0.0f) << k;
    EXPECT_EQ(f(t + 56), 0.0f);  // no load, no grip
}

// An axle on a ground tilted about the car's z axis rolls the chassis: its
// spin about z grows by the roll gain times the tilt over one step.
TEST_F(SimpleCar, ATiltedGroundRollsTheChassis) {
    build(true, false);
    const uint32_t t = axle(0);
    at_rest_on(t, 0.6f, 0.8f);
    put(ch + obj::kAngVel + 8, 0.5f);
    const uint32_t after = word(ch + obj::kAngVel + 12);
    bed.call(kTextBase + 0x465c4u, {ch, t});
    const float gain = f(t + car::axle::kRollGain);
    ASSERT_NE(gain, 0.0f);
    EXPECT_EQ(f(ch + obj::kAngVel + 8), std::fmaf(gain * 0.6f, f(ch + obj::kDt), 0.5f));
    EXPECT_EQ(f(ch + obj::kAngVel), 0.0f);
    EXPECT_EQ(word(ch + obj::kAngVel + 12), after);
}

// An axle off its ground (above it, or sunk deeper than the lowest contact
// height) drops the load it had: its force and grip words are zeroed and
// the chassis takes no force from it. Between the bounds it is loaded.
TEST_F(SimpleCar, AnAxleOffTheGroundDropsItsOldLoad) {
    build(true, false);
    const uint32_t t = axle(0), point = 0x700000u, normal = 0x700010u;
    put(normal, 0.0f), put(normal + 4, 1.0f), put(normal + 8, 0.0f);
    bed.guest().poke32(t + 64, point);
    bed.guest().poke32(t + 68, normal);
    for (uint32_t k = 0; k < 3; ++k) put(ch + obj::kVel + 4 * k, 0.0f), put(ch + obj::kAngVel + 4 * k, 0.0f);
    put(t + 12, 500.0f);
    const struct {
        float height;  // of the axle above the surface point
        bool loaded;
    } cases[] = {{0.5f, false}, {-1.5f, false}, {-0.5f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        const float y = f(t + 72 + obj::kUnivPos + 4);
        put(point, f(t + 72 + obj::kUnivPos)), put(point + 4, y - c.height), put(point + 8, f(t + 72 + obj::kUnivPos + 8));
        for (uint32_t k = 0; k < 3; ++k) put(t + 44 + 4 * k, 5000.0f), put(ch + obj::kForce + 4 * k, 0.0f);
        put(t + 56, 5000.0f);
        bed.call(kTextBase + 0x465c4u, {ch, t});
        if (c.loaded) {
            EXPECT_NE(f(t + 44 + 4), 5000.0f);
            EXPECT_NE(f(ch + obj::kForce + 4), 0.0f);
            continue;
        }
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(f(t + 44 + 4 * k), 0.0f) << k;
        EXPECT_EQ(f(t + 56), 0.0f);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(f(ch + obj::kForce + 4 * k), 0.0f) << k;
    }
}

// A gearbox with reverse gears (its lowest gear below 0) in its lowest
// gear drives through the ratio table's first entry.
TEST_F(SimpleCar, TheLowestReverseGearDrivesThroughTheFirstRatio) {
    build(true, false);
    bed.guest().poke32(car + 808, static_cast<uint32_t>(-1));  // lowest gear -1
    bed.guest().poke8(car + 4836, 0xff);                       // gear -1
    put(car + 816, -3.0f);
    put(car + 820, 0.0f);  // neutral's ratio
    put(ch + obj::kVel + 8, 2.0f);
    put(axle(0) + 48, 1000.0f);  // load on the driven axle
    put(car + 800, 123.0f);
    bed.call(kPowertrain, {ch, s});
    EXPECT_EQ(f(car + 800), 2.0f * (f(axle(0) + 60) * -3.0f));
}

// The brakes act on both axles, each by its own grip and load: the
// undriven axle's force is added first, each clamped to its own axle's
// limit.
TEST_F(SimpleCar, BrakesTakeEachAxlesOwnGripAndLoad) {
    build(true, false);  // the front axle (0) is driven
    bed.guest().poke8(car + 4836, 0);  // neutral: brakes only
    put(car + 4840, 1.25f);            // grip scale
    put(car + 4828, 0.5f);             // brake
    put(ch + obj::kVel + 8, 1.5f);     // half of it is the speed factor
    const float grip[2] = {1.1f, 0.7f}, load[2] = {1000.0f, 3000.0f};
    for (uint32_t k = 0; k < 2; ++k) {
        put(axle(k) + 4, grip[k]);
        put(axle(k) + 48, load[k]);
        put(axle(k) + 56, 1.0e9f);
    }
    put(ch + obj::kForce + 8, 10.0f);
    bed.call(kPowertrain, {ch, s});
    const float sigma = 0.5f * 1.5f;
    const float undriven = (1.25f * (grip[1] * load[1])) * (-sigma * 0.5f);
    const float driven = (grip[0] * load[0]) * (0.5f * -sigma);
    EXPECT_EQ(f(ch + obj::kForce + 8), (10.0f + undriven) + driven);
    // Each term is clamped by its own axle's limit.
    put(axle(1) + 56, 100.0f);
    put(ch + obj::kForce + 8, 10.0f);
    bed.call(kPowertrain, {ch, s});
    EXPECT_EQ(f(ch + obj::kForce + 8), (10.0f - 100.0f) + driven);
    // The speed factor is held within -1..1.
    put(axle(1) + 56, 1.0e9f);
    for (const auto& [vz, factor] : {std::pair{4.0f, 1.0f}, {-4.0f, -1.0f}, {-1.5f, -0.75f}}) {
        SCOPED_TRACE(vz);
        put(ch + obj::kVel + 8, vz);
        put(ch + obj::kForce + 8, 10.0f);
        bed.call(kPowertrain, {ch, s});
        EXPECT_EQ(f(ch + obj::kForce + 8), (10.0f + (1.25f * (grip[1] * load[1])) * (-factor * 0.5f)) +
                                               (grip[0] * load[0]) * (0.5f * -factor));
    }
}

// An axle's view takes the chassis' orientation (nine words, nothing after
// them) and the chassis' position moved by the axle's offset.
TEST_F(SimpleCar, TheAxlesViewTakesTheChassisOrientation) {
    build(true, false);
    const uint32_t t = axle(1), view = t + 72;
    const float turn[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (uint32_t k = 0; k < 9; ++k) put(ch + obj::kUnivOrient + 4 * k, turn[k]);
    bed.guest().poke32(view + obj::kUnivOrient + 36, 0x600dcafeu);
    bed.call(kTextBase + 0x46378u, {ch, t});
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(f(view + obj::kUnivOrient + 4 * k), turn[k]) << k;
    EXPECT_EQ(word(view + obj::kUnivOrient + 36), 0x600dcafeu);
    // Mᵀ · rel: the rear offset (0, y, -1.3) turned a quarter about y.
    const float rel_y = f(view + obj::kRelPos + 4), rel_z = f(view + obj::kRelPos + 8);
    EXPECT_EQ(f(view + obj::kUnivPos), 80.0f + rel_z);
    EXPECT_EQ(f(view + obj::kUnivPos + 4), f(ch + obj::kUnivPos + 4) + rel_y);
}

// The car record starts cleared even when the allocator hands back a block
// an earlier owner left written: the words no set-up step writes read 0.
TEST_F(SimpleCar, ACarOnReusedMemoryStartsCleared) {
    const uint32_t used = bed.call(kTextBase + 0x757d4u, {car::kSize, 0, 0});  // mallocDebug
    ASSERT_NE(used, 0u);
    for (uint32_t a = 0; a < car::kSize; a += 4) bed.guest().poke32(used + a, 0xa5a5a5a5u);
    bed.call(kTextBase + 0x74bf4u, {used, 0, 0});  // freeDebug
    build(true, false);
    ASSERT_EQ(car, used);
    EXPECT_EQ(bed.guest().peek8(car + 4898), 0u);
    EXPECT_EQ(word(car + 4900), 0u);
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(word(car + 4936 + 4 * w), 0u) << w;
}

// Connecting the simple model empties the car's four tire slots and its
// aero word, and leaves the brake slots after them as they were.
TEST_F(SimpleCar, ConnectingClearsTheTireSlotsOnly) {
    build(true, false);
    for (uint32_t a = car + 20; a < car + 52; a += 4) bed.guest().poke32(a, a);
    bed.guest().poke32(car + 4628, 0xae20u);
    bed.call(kTextBase + 0x45f20u, {car});
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(word(car + 20 + 4 * i), 0u) << "tire " << i;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(word(car + 36 + 4 * i), car + 36 + 4 * i) << "brake " << i;
    EXPECT_EQ(word(car + 4628), 0u);
    bed.call(kTextBase + 0x3f38cu, {ch});  // cleanup_tree
}
