// Synthetic car data for the car-simulation tests: a plausible set-up block
// of a full-model car (tire template with its load table and derating
// tables, wheel and brake blocks, engine, gearbox, aero table, bumpers and
// collision box) inside a mailbox of a small world, plus fakes of the
// simulation-object routines and the math kernels the car code calls, so
// that its routines run on the test bed without the rest of the
// simulation.
//
//     TranslatedBed bed;
//     physics::plant_car_constants(bed.guest());
//     CarData data(bed);            // world, mailbox, set-up, car data
//     data.install_object_fakes();  // get_object, add_fconlist, ...
//     data.install_math_fakes();    // sqrt, asin, ... with host math
//     bed.ctx()->r[3] = data.simcomm;
//     bed.run(0x13d8c4);            // create_car
#pragma once

#include <cstdint>

#include "support/translated_bed.h"

namespace tessel::testbed {

// Offsets of the records the builder fills (the car code's own layout).
namespace cardata {
constexpr uint32_t kTireSize = 1444;
constexpr uint32_t kCoeffs = 52;   // eight 44-byte sets
constexpr uint32_t kRowSize = 20;  // derating row
constexpr uint32_t kObjectSize = 596;
constexpr uint32_t kNodeSize = 64;
}  // namespace cardata

// The car data of a full-model car laid out from data upwards (0x2200
// bytes; 0xa00 .. 0xaff stays free): tire template with its load table and
// derating tables, wheel and brake blocks, engine, gearbox, aero template
// and table; and the set-up block at setup that names them, the car placed
// at (10, 1, 20) with no track mesh.
struct FullCarData {
    uint32_t tire_template, temp_table, wear_table;
    uint32_t wheel_setup[4], brake_block[4];
    uint32_t engine_block, transmission_block, aero_template, aero_table;
};
FullCarData lay_out_full_car(TestGuest& g, uint32_t data, uint32_t setup);

// A full-model car that drives: the same car data with restoring
// stiffnesses (suspension springs, tire patch stiffness and bumper springs
// negative, as the force laws expect), left and right alike so that the car
// is symmetric, at rest and upright at (x, y, z) on the given mesh. Run it
// with the running-car constants (physics::plant_running_car_constants).
struct FullCarParams {
    float x = 0, y = 0.6f, z = 0;
    uint32_t mesh_quads = 0, mesh_start = 0, mesh_count = 0;
};
FullCarData fill_full_setup(TestGuest& g, uint32_t setup, uint32_t data, const FullCarParams& car);

class CarData {
public:
    // Lays out the world, its root object, one mailbox with a full-model
    // set-up and all the car data at base and above.
    explicit CarData(TranslatedBed& bed, uint32_t base = 0x600000u);

    uint32_t world, root, simcomm, setup;
    uint32_t tire_template, temp_table, wear_table, surface;
    uint32_t wheel_setup[4], brake_block[4];
    uint32_t engine_block, transmission_block, aero_template, aero_table;

    float dt = 1.0f / 240.0f;  // the world's sub-step

    // get_object, add_fconlist, calc_derived_values, set_subtree_obj_dt,
    // set_subtree_univ_pos_orient and cleanup_tree as small fakes: objects
    // and connections come zeroed from a pool above the car data, linked as
    // the object code links them (children at the head, connections at the
    // tail); a new object takes its parent's world and the world's dt.
    void install_object_fakes();
    // The set-up routines of the car's other parts as empty fakes
    // (init_engtyp, init_aero, init_transmission, init_tires_surface,
    // init_bumpers).
    void stub_part_setups();
    // The square root, 1/√, sine/cosine, asin, atan and tan kernels as
    // host float math (the matrix kernels stay the real ones).
    void install_math_fakes();

    // A zeroed object (596 bytes) of the pool, in the world, with dt.
    uint32_t new_object(uint32_t parent);
    // A zeroed connection node with a data block of size bytes appended to
    // owner's list (owner may be 0).
    uint32_t new_node(uint32_t owner, uint32_t size);
    // A free zeroed block of the pool.
    uint32_t block(uint32_t size);

    // A tire record copied from the template, linked to car, on the
    // builder's surface record, with both table cursors at the first rows,
    // the three derating scales and the tread at 1 and the temperature at
    // the car's ambient temperature (as the wheel set-up leaves them). Its
    // coefficient sets are the template's (plausible prepared values).
    uint32_t copy_tire(uint32_t car);

private:
    TranslatedBed& bed_;
    TestGuest& g_;
    uint32_t pool_;
};

}  // namespace tessel::testbed

namespace tessel::testbed {

// Where a game image keeps its car tables: the car-type records (eight
// set-up addresses: types 0 to 3 simple-model cars, 4 to 7 the bodies'
// full-model templates), the four engines' engine and gear templates and
// their gear-ratio tables, the eight tire tables (front and rear of four
// tire choices), and free image room (kImageCarRoom bytes, never written at
// run time) for the two set-up templates and the blocks they name.
struct ImageCarTables {
    uint32_t type_records;
    uint32_t engine_blocks[4], gear_blocks[4];
    uint32_t gear_values[12];
    uint32_t tire_tables[8];
    uint32_t room;
};
constexpr uint32_t kImageCarRoom = 0x1000u;

// Plants the car tables a race's real car set-up reads: the full-model car
// of fill_full_setup as every body's template (its engine, gearbox and tire
// template copied to every engine and tire table, its ratios to every
// gear-ratio table) and the simple-model car of fill_simple_setup as every
// opponent type's, driving the first engine and gearbox, with the automatic
// controls' gains the computer drivers need. Every block is built in a
// scratch guest and moved to its image address, the pointers between the
// blocks moved with it.
void plant_image_car_tables(TestGuest& g, const ImageCarTables& at);

}  // namespace tessel::testbed

namespace tessel::testbed {

// Makes the full-model car of fill_full_setup a mirror-symmetric car about
// its x = 0 plane: the aero table's side force, yaw moment and roll moment
// zero (the values that change sign in a mirror), each right wheel's set-up
// and brake block copies of its left twin's. The mounts, bumpers and
// collision box are already mirror pairs.
void make_full_car_symmetric(TestGuest& g, const FullCarData& car);

}  // namespace tessel::testbed

namespace tessel::testbed {

// A full-model car's command inputs at input (the mailbox input block):
// every word zero, then unit grip, torque and aero scales, still air at 20
// degrees and 1 bar, a wall 5 m away; with drive, throttle in first gear
// with the clutch in and the starter on.
void write_full_car_inputs(TestGuest& g, uint32_t input, bool drive, float throttle);

}  // namespace tessel::testbed
