#include "support/car_data.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "support/sim_records.h"

namespace tessel::testbed {
namespace {

constexpr uint32_t kText = 0x100000u;

// Offsets in the records filled here (the car code's layout).
constexpr uint32_t kWorldRoot = 0, kWorldDt = 16, kWorldSelf = 24, kWorldSurfaces = 32;
constexpr uint32_t kCommSetup = 436, kCommWorld = 992;
constexpr uint32_t kObjDt = 420, kObjParent = 460, kObjFirstChild = 464, kObjPrevSibling = 468,
                   kObjNextSibling = 472, kObjFconlist = 476, kObjWorld = 508;
constexpr uint32_t kNodeData = 8, kNodeDataSize = 12, kNodeNext = 60;

void poke_vec(TestGuest& g, uint32_t a, float x, float y, float z) {
    g.poke_f32(a, x);
    g.poke_f32(a + 4, y);
    g.poke_f32(a + 8, z);
}

void poke_floats(TestGuest& g, uint32_t a, std::initializer_list<float> values) {
    for (float v : values) {
        g.poke_f32(a, v);
        a += 4;
    }
}

}  // namespace

FullCarData lay_out_full_car(TestGuest& g, uint32_t data, uint32_t setup) {
    FullCarData out;
    out.tire_template = data;
    out.temp_table = data + 0x800u;
    out.wear_table = data + 0x900u;
    for (uint32_t i = 0; i < 4; ++i) {
        out.wheel_setup[i] = data + 0xb00u + 64 * i;
        out.brake_block[i] = data + 0xc00u + 96 * i;
    }
    out.engine_block = data + 0x1000u;
    out.transmission_block = data + 0x1400u;
    out.aero_template = data + 0x1600u;
    out.aero_table = data + 0x2000u;
    const uint32_t temp_table = out.temp_table, wear_table = out.wear_table, tire_template = out.tire_template;
    const uint32_t engine_block = out.engine_block, transmission_block = out.transmission_block;
    const uint32_t aero_template = out.aero_template, aero_table = out.aero_table;
    const uint32_t* wheel_setup = out.wheel_setup;
    const uint32_t* brake_block = out.brake_block;

    // Derating tables: by temperature (with wear rates) and by tread; each
    // ends in a row whose static factor is negative.
    const float temp_rows[4][5] = {
        {0.0f, 0.8f, 0.85f, 0.9f, 1e-4f},
        {80.0f, 1.0f, 1.0f, 1.0f, 2e-4f},
        {120.0f, 0.9f, 0.8f, 0.95f, 5e-4f},
        {200.0f, -1.0f, 0.0f, 0.0f, 0.0f},
    };
    const float wear_rows[4][5] = {
        {0.0f, 0.7f, 0.6f, 0.8f, 0.0f},
        {0.5f, 0.95f, 0.9f, 1.0f, 0.0f},
        {1.0f, 1.0f, 1.0f, 1.0f, 0.0f},
        {2.0f, -1.0f, 0.0f, 0.0f, 0.0f},
    };
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 5; ++c) {
            g.poke_f32(temp_table + cardata::kRowSize * r + 4 * c, temp_rows[r][c]);
            g.poke_f32(wear_table + cardata::kRowSize * r + 4 * c, wear_rows[r][c]);
        }

    // The tire template: a 0.33 m tire of 0.1 m section at 2 bar, four
    // load sets and a terminating zero load.
    const uint32_t t = tire_template;
    poke_floats(g, t, {0.33f, 0.1f, 20.0f});
    poke_floats(g, t + 12, {1.0f, 0, 0, 0, 0.6f, 0, 0, 0, 0.6f});
    g.poke_f32(t + 48, 200000.0f);
    const float loads[4] = {1000.0f, 3000.0f, 5000.0f, 7000.0f};
    for (uint32_t s = 0; s < 4; ++s) {
        const uint32_t e = t + cardata::kCoeffs + 44 * s;
        const float fs = static_cast<float>(s);
        poke_floats(g, e, {loads[s], loads[s] * (1.2f - 0.05f * fs), 40000.0f + 5000.0f * fs, 1.2f - 0.05f * fs,
                            1.0f - 0.05f * fs, 3.0e5f + 4.0e4f * fs, 3.0e5f, 3.0e5f, -4900.0f, -4900.0f, -4900.0f});
    }
    g.poke_f32(t + 404, 5.0f);   // drag torque
    g.poke_f32(t + 408, 800.0f);  // specific heat
    g.poke_f32(t + 412, 0.05f);   // cooling
    g.poke32(t + 416, wear_table);
    g.poke32(t + 420, temp_table);
    g.poke32(t + 424, 0x55u);

    // Wheel and brake blocks.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t w = wheel_setup[i];
        g.poke32(w, tire_template);
        poke_floats(g, w + 4, {40000.0f + 1000.0f * i, -2000.0f, -3000.0f, 0.05f, 0.7f, 0.06f, 0.6f, 0.07f, 0.5f,
                                0.08f, 0.4f});
        const uint32_t b = brake_block[i];
        poke_floats(g, b, {1.0f, 1.2f, 0.001f, 0.1f, 1.0f, 1e-6f, 0.1f, 0.5f, 2.0f});
        g.poke32(b + 36, kText + 0x416b8u);
    }

    // The set-up block.
    const uint32_t s = setup;
    g.poke_f32(s + 0, 1200.0f);
    poke_floats(g, s + 4, {1500.0f, 0, 0, 0, 1700.0f, 0, 0, 0, 400.0f});
    const float mounts[4][3] = {{-0.75f, -0.2f, 1.3f}, {0.75f, -0.2f, 1.3f}, {-0.75f, -0.2f, -1.2f},
                                {0.75f, -0.2f, -1.2f}};
    for (uint32_t i = 0; i < 4; ++i) {
        poke_vec(g, s + 40 + 12 * i, mounts[i][0], mounts[i][1], mounts[i][2]);
        g.poke32(s + 88 + 4 * i, wheel_setup[i]);
        g.poke32(s + 104 + 4 * i, brake_block[i]);
        g.poke_f32(s + 120 + 4 * i, i < 2 ? 0.3f : 0.2f);
        g.poke_f32(s + 528 + 4 * i, 1.0f);
    }
    poke_floats(g, s + 136, {5000.0f, 0.01f, 3000.0f, 0.02f});
    g.poke_f32(s + 152, 0.5f);
    poke_floats(g, s + 156, {1.3f, 2.7f, 3.9f, 5.1f, 7.6f});
    g.poke32(s + 180, engine_block);
    g.poke32(s + 184, transmission_block);
    const float bumpers[4][3] = {{-0.8f, 0.0f, 2.0f}, {0.8f, 0.0f, 2.0f}, {-0.8f, 0.0f, -2.0f}, {0.8f, 0.0f, -2.0f}};
    for (uint32_t i = 0; i < 4; ++i) {
        poke_vec(g, s + 188 + 12 * i, bumpers[i][0], bumpers[i][1], bumpers[i][2]);
        g.poke_f32(s + 236 + 4 * i, 100000.0f);
        g.poke_f32(s + 252 + 4 * i, 0.8f);
    }
    g.poke32(s + 272, aero_template);
    poke_vec(g, s + 276, -0.9f, -0.3f, -2.2f);
    poke_vec(g, s + 288, 0.9f, 1.0f, 2.2f);
    poke_floats(g, s + 300, {50000.0f, 0.5f, 0.1f});
    for (uint32_t i = 0; i < 15; ++i) g.poke_f32(s + 312 + 4 * i, 0.5f + 0.05f * i);
    poke_floats(g, s + 372, {0.2f, 0.9f});
    g.poke32(s + 380, 0x1234u);
    g.poke_string(s + 384, "player car");
    poke_vec(g, s + 424, 10.0f, 1.0f, 20.0f);
    poke_vec(g, s + 436, 0.5f, -0.25f, 5.0f);
    poke_floats(g, s + 448, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    g.poke_f32(s + 484, 20.0f);
    g.poke32(s + 504, 1);
    g.poke32(s + 508, 4);
    g.poke32(s + 512, 1);
    g.poke32(s + 516, 4);
    g.poke32(s + 520, 2);

    // Engine: 2.0 l, a power curve of six points and ten part-throttle
    // points; a five-speed box with reverse and one driven axle.
    const uint32_t e = engine_block;
    poke_floats(g, e + 4, {2.0f, 10.0f, 15.0f, 10.0f, 6000.0f, 900.0f, 400.0f, 0.2f, 120.0f, 1500.0f});
    g.poke32(e + 44, 1);
    const float curve[7][2] = {{800, 20}, {2000, 60}, {3500, 100}, {5000, 130}, {6500, 140}, {7500, 120},
                               {-1, 0}};
    for (uint32_t i = 0; i < 7; ++i) poke_floats(g, e + 48 + 8 * i, {curve[i][0], curve[i][1]});
    for (uint32_t j = 0; j < 10; ++j)
        poke_floats(g, e + 312 + 8 * j, {1000.0f + 500.0f * j, 0.1f * static_cast<float>(j + 1) - 0.02f});

    const uint32_t x = transmission_block;
    g.poke32(x + 0, static_cast<uint32_t>(-1));
    poke_floats(g, x + 8, {-3.2f, 0.0f, 3.4f, 2.1f, 1.5f, 1.1f, 0.9f});
    g.poke32(x + 68, 1);  // diff_a on the rear wheels
    g.poke32(x + 72, 2);
    g.poke32(x + 76, 3);
    g.poke_f32(x + 80, 3.9f);
    poke_floats(g, x + 164, {400.0f, 0.2f, 0.7f, 5500.0f, 6000.0f, 2000.0f, 3000.0f, 1200.0f, 800.0f, 0.8f,
                              2.0f, 3.0f});

    // Aero: a 3 × 2 table over (speed-like parameter, ride height).
    const uint32_t a = aero_template;
    g.poke32(a + 0, aero_table);
    g.poke32(a + 4, 2);
    g.poke32(a + 8, 3);
    g.poke32(a + 12, 2);
    poke_floats(g, a + 28, {40.0f, 20.0f, 1.0f});
    poke_floats(g, a + 40, {0.0f, 0.1f});
    const float c0[3] = {-1.0f, 0.0f, 1.0f}, c1[2] = {0.05f, 0.15f};
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 2; ++j) {
            const uint32_t en = aero_table + 44 * (2 * i + j);
            poke_floats(g, en, {c0[i], c1[j], 0, 0, 0});
            const float v = 1.0f + static_cast<float>(i) + 0.5f * static_cast<float>(j);
            poke_floats(g, en + 20, {0.1f * v, -300.0f * v, -400.0f * v, 10.0f * v, -2.0f * v, 5.0f * v});
        }
    return out;
}

FullCarData fill_full_setup(TestGuest& g, uint32_t setup, uint32_t data, const FullCarParams& car) {
    for (uint32_t i = 0; i < 544; i += 4) g.poke32(setup + i, 0);
    const FullCarData out = lay_out_full_car(g, data, setup);
    for (uint32_t s = 0; s < 4; ++s) {
        const uint32_t e = out.tire_template + cardata::kCoeffs + 44 * s;
        g.poke_f32(e + 8, -g.peek_f32(e + 8));
    }
    for (uint32_t i = 0; i < 4; ++i) {
        g.poke_f32(out.wheel_setup[i] + 4, -40000.0f);
        for (uint32_t k = 48; k < 51; ++k) g.poke8(out.wheel_setup[i] + k, 1);  // slider, rotation, steer locks
        g.poke_f32(setup + 236 + 4 * i, -1.0e5f);
    }
    poke_floats(g, setup + 136, {-5000.0f, 0.0f, -3000.0f, 0.0f});  // anti-roll bars, no offset
    poke_vec(g, setup + 424, car.x, car.y, car.z);
    poke_vec(g, setup + 436, 0.0f, 0.0f, 0.0f);
    g.poke32(setup + 488, car.mesh_quads);
    g.poke32(setup + 492, car.mesh_start);
    g.poke32(setup + 496, car.mesh_count);
    g.poke32(setup + 500, car.mesh_quads != 0 ? 1 : 0);
    return out;
}

CarData::CarData(TranslatedBed& bed, uint32_t base) : bed_(bed), g_(bed.guest()), pool_(base + 0x10000u) {
    world = base;
    root = base + 0x400u;
    simcomm = base + 0x1000u;
    setup = simcomm + kCommSetup;
    surface = base + 0x2a00u;
    const FullCarData car = lay_out_full_car(g_, base + 0x2000u, setup);
    tire_template = car.tire_template;
    temp_table = car.temp_table;
    wear_table = car.wear_table;
    for (uint32_t i = 0; i < 4; ++i) {
        wheel_setup[i] = car.wheel_setup[i];
        brake_block[i] = car.brake_block[i];
    }
    engine_block = car.engine_block;
    transmission_block = car.transmission_block;
    aero_template = car.aero_template;
    aero_table = car.aero_table;

    // The world and its root object.
    g_.poke32(world + kWorldRoot, root);
    g_.poke_f32(world + kWorldDt, dt);
    g_.poke32(world + kWorldSelf, world);
    g_.poke32(world + kWorldSurfaces, base + 0x2a80u);
    g_.poke32(root + kObjWorld, world);
    g_.poke_f32(root + kObjDt, dt);
    g_.poke32(simcomm + kCommWorld, world);
    poke_vec(g_, surface, 1.0f, 0.9f, 1.1f);
}

uint32_t CarData::block(uint32_t size) {
    const uint32_t b = pool_;
    pool_ += (size + 15u) & ~15u;
    return b;
}

uint32_t CarData::new_object(uint32_t parent) {
    const uint32_t o = block(cardata::kObjectSize);
    g_.poke32(o + kObjWorld, world);
    g_.poke_f32(o + kObjDt, dt);
    if (parent != 0) {
        const uint32_t head = g_.peek32(parent + kObjFirstChild);
        g_.poke32(o + kObjParent, parent);
        g_.poke32(o + kObjNextSibling, head);
        if (head != 0) g_.poke32(head + kObjPrevSibling, o);
        g_.poke32(parent + kObjFirstChild, o);
    }
    return o;
}

uint32_t CarData::new_node(uint32_t owner, uint32_t size) {
    const uint32_t n = block(cardata::kNodeSize);
    if (size != 0) g_.poke32(n + kNodeData, block(size));
    g_.poke32(n + kNodeDataSize, size);
    if (owner != 0) {
        uint32_t link = owner + kObjFconlist;
        while (g_.peek32(link) != 0) link = g_.peek32(link) + kNodeNext;
        g_.poke32(link, n);
    }
    return n;
}

void CarData::install_object_fakes() {
    bed_.fake(kText + 0x3ed58u, [this](PPCContext* c) { c->r[3] = new_object(c->r[3]); });
    bed_.fake(kText + 0x3ec44u, [this](PPCContext* c) { c->r[3] = new_node(c->r[3], c->r[4]); });
    for (uint32_t off : {0x3f350u, 0x3fae0u, 0x3fa8cu, 0x3f38cu}) bed_.fake(kText + off);
}

void CarData::stub_part_setups() {
    for (uint32_t off : {0x482e4u, 0x4998cu, 0x48760u, 0x4185cu, 0x3d71cu}) bed_.fake(kText + off);
}

void CarData::install_math_fakes() {
    bed_.fake(kText + 0x4aca0u, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
    bed_.fake(kText + 0x4ac10u, [](PPCContext* c) { c->f[1] = 1.0f / std::sqrt(c->f[1]); });
    bed_.fake(kText + 0x721dcu, [](PPCContext* c) { c->f[1] = std::asin(c->f[1]); });
    bed_.fake(kText + 0x72518u, [](PPCContext* c) { c->f[1] = std::atan(c->f[1]); });
    bed_.fake(kText + 0x72c7cu, [](PPCContext* c) { c->f[1] = std::tan(c->f[1]); });
    bed_.fake(kText + 0x4a734u, [this](PPCContext* c) {
        g_.poke_f32(c->r[3], std::sin(c->f[1]));
        g_.poke_f32(c->r[4], std::cos(c->f[1]));
    });
}

uint32_t CarData::copy_tire(uint32_t car) {
    const uint32_t t = block(cardata::kTireSize);
    for (uint32_t i = 0; i < cardata::kTireSize; i += 4) g_.poke32(t + i, g_.peek32(tire_template + i));
    g_.poke32(t + 480, car);
    g_.poke32(t + 1380, surface);
    g_.poke32(t + 548, t + cardata::kCoeffs);
    g_.poke32(t + 1416, wear_table);
    g_.poke32(t + 1420, temp_table);
    g_.poke32(t + 1404, g_.peek32(car + 4876));
    g_.poke_f32(t + 1412, 1.0f);
    for (uint32_t i = 0; i < 3; ++i) g_.poke_f32(t + 1432 + 4 * i, 1.0f);
    return t;
}

namespace {

// A block built in the scratch guest and where it goes in the image.
struct Move {
    uint32_t from, size, to;
};

// Copies each block to its image address; a word that points into any
// block's scratch bytes is moved to the same place in that block's image
// copy (a float never looks like a scratch address: those would be
// denormals).
void move_blocks(const TestGuest& scratch, TestGuest& g, const std::vector<Move>& moves) {
    auto moved = [&](uint32_t word) {
        for (const Move& m : moves)
            if (word >= m.from && word < m.from + m.size) return m.to + (word - m.from);
        return word;
    };
    for (const Move& m : moves)
        for (uint32_t i = 0; i < m.size; i += 4) g.poke32(m.to + i, moved(scratch.peek32(m.from + i)));
}

}  // namespace

void plant_image_car_tables(TestGuest& g, const ImageCarTables& at) {
    namespace cs = game::car::setup;
    constexpr uint32_t kFullSetup = 0x600000u, kFullData = 0x610000u, kSimpleSetup = 0x620000u,
                       kSimpleData = 0x630000u;
    constexpr uint32_t kTemplate = 424, kEngine = 756, kGears = 256, kWheel = 64, kBrake = 48, kAero = 256,
                       kAeroTable = 264, kTable = 80;
    TestGuest s;
    const FullCarData full = fill_full_setup(s, kFullSetup, kFullData, {});
    sim::fill_simple_setup(s, kSimpleSetup, kSimpleData, {});
    // The race's car runs on racing tires: friction over load 1.56 at the
    // lightest load set down to 1.365 at the heaviest, where the car tests'
    // road tires have 1.2 down to 1.05; cold, as the race's near-freezing
    // air keeps them, they give some four fifths of that. At full slide a
    // patch holds no more than its sliding friction: on road tires the car
    // the computer drives slides wide in the oval's 20 m bends at the speeds
    // the AI's points ask off its straights, loses its speed there and stops.
    const float race_tire_friction[4] = {1.56f, 1.495f, 1.43f, 1.365f};
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t set = full.tire_template + cardata::kCoeffs + 44 * k;
        s.poke_f32(set + 4, s.peek_f32(set) * race_tire_friction[k]);
    }
    // The computer cars drive the first engine and gearbox, by the
    // automatic controls: throttle by the speed short of the target, at
    // most 0.8 in any gear; brake by the speed over it.
    s.poke32(kSimpleSetup + 180, full.engine_block);
    s.poke32(kSimpleSetup + 184, full.transmission_block);
    s.poke_f32(kSimpleSetup + cs::kAutoThrottleGain, 0.1f);
    for (uint32_t k = 0; k < 15; ++k) s.poke_f32(kSimpleSetup + cs::kGearThrottleLimit + 4 * k, 0.8f);
    s.poke_f32(kSimpleSetup + cs::kAutoBrakeGain, 0.05f);
    s.poke_f32(kSimpleSetup + cs::kAutoBrakeMax, 0.5f);
    // The axles' lateral springs restore (negative stiffness, as the lateral
    // force law expects, with the image's negative damping factor): with the
    // builder's positive stiffness a car that drifts sideways is pushed on
    // and spins at speed.
    for (uint32_t k = 0; k < 2; ++k) s.poke_f32(kSimpleData + 0x500 + 4 * k, -s.peek_f32(kSimpleData + 0x500 + 4 * k));

    uint32_t room = at.room;
    auto place = [&room](uint32_t size) {
        const uint32_t a = room;
        room += (size + 15u) & ~15u;
        return a;
    };
    const uint32_t full_template = place(kTemplate), simple_template = place(kTemplate);
    std::vector<Move> moves = {
        {kFullSetup, kTemplate, full_template},
        {kSimpleSetup, kTemplate, simple_template},
        {full.aero_template, kAero, place(kAero)},
        {full.aero_table, kAeroTable, place(kAeroTable)},
        {full.temp_table, kTable, place(kTable)},
        {full.wear_table, kTable, place(kTable)},
        {kSimpleData, 16, place(16)},                   // the simple car's tire
        {kSimpleData + 0x40, kWheel, place(kWheel)},    // its wheel blocks
        {kSimpleData + 0x500, 32, place(32)},           // its eight parameters
        {full.engine_block, kEngine, at.engine_blocks[0]},
        {full.transmission_block, kGears, at.gear_blocks[0]},
        {full.tire_template, cardata::kTireSize, at.tire_tables[0]},
    };
    for (uint32_t i = 0; i < 4; ++i) {
        moves.push_back({full.wheel_setup[i], kWheel, place(kWheel)});
        moves.push_back({full.brake_block[i], kBrake, place(kBrake)});
    }
    if (room > at.room + kImageCarRoom) throw std::length_error("the image's car room is too small");
    move_blocks(s, g, moves);
    // The other engines, gearboxes and tire tables are the first ones; every
    // ratio table holds the gearbox's own ratios.
    for (uint32_t i = 1; i < 4; ++i) {
        move_blocks(s, g, {{full.engine_block, kEngine, at.engine_blocks[i]}});
        move_blocks(s, g, {{full.transmission_block, kGears, at.gear_blocks[i]}});
    }
    for (uint32_t i = 1; i < 8; ++i)
        for (uint32_t b = 0; b < cardata::kTireSize; b += 4) g.poke32(at.tire_tables[i] + b, g.peek32(at.tire_tables[0] + b));
    for (uint32_t v : at.gear_values)
        for (uint32_t k = 0; k < 7; ++k) g.poke32(v + 4 * k, s.peek32(full.transmission_block + 8 + 4 * k));
    for (uint32_t t = 0; t < 8; ++t) g.poke32(at.type_records + 4 * t, t < 4 ? simple_template : full_template);
}

}  // namespace tessel::testbed

namespace tessel::testbed {

void make_full_car_symmetric(TestGuest& g, const FullCarData& car) {
    const uint32_t a = car.aero_template;
    uint32_t entries = 1;
    for (uint32_t j = 0, n = g.peek32(a + 4); j < n && j < 5; ++j) entries *= g.peek32(a + 8 + 4 * j);
    for (uint32_t k = 0; k < entries; ++k) {
        const uint32_t values = car.aero_table + 44 * k + 20;
        for (uint32_t v : {0u, 4u, 5u}) g.poke_f32(values + 4 * v, 0.0f);  // side force, yaw, roll
    }
    for (uint32_t left : {0u, 2u}) {
        for (uint32_t k = 0; k < 64; k += 4) g.poke32(car.wheel_setup[left + 1] + k, g.peek32(car.wheel_setup[left] + k));
        for (uint32_t k = 0; k < 96; k += 4) g.poke32(car.brake_block[left + 1] + k, g.peek32(car.brake_block[left] + k));
    }
}

}  // namespace tessel::testbed

namespace tessel::testbed {

void write_full_car_inputs(TestGuest& g, uint32_t at, bool drive, float throttle) {
    namespace input = game::carsim::input;
    for (uint32_t k = 0; k < input::kSize; k += 4) g.poke32(at + k, 0);
    g.poke_f32(at + input::kGripScale, 1.0f);
    g.poke_f32(at + input::kTorqueScale, 1.0f);
    g.poke_f32(at + input::kAeroZScale, 1.0f);
    g.poke_f32(at + input::kAeroYScale, 1.0f);
    g.poke_f32(at + input::kAmbientTemp, 20.0f);
    g.poke_f32(at + input::kAirPressure, 1.0f);
    g.poke_f32(at + input::kWallDistance, 5.0f);
    if (!drive) return;
    g.poke_f32(at + input::kThrottle, throttle);
    g.poke_f32(at + input::kClutch, 1.0f);
    g.poke8(at + input::kGearSelect, 1);
    g.poke8(at + input::kStarter, 1);
}

}  // namespace tessel::testbed
