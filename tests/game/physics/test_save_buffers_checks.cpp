// Car save buffers (sizes, layout, save and restore, refusal of another
// tree's shape, release) and the car checks and relocation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "game/carsim/contact.h"
#include "game/physics/objects.h"
#include "kernel/os/gk_heap.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

namespace {

// Builds a full car and a simple car in guest memory, then calls guest functions by address and
// checks the words they leave behind. The fixture supplies a world whose root is the parent of
// every chassis, and the two car builders differ in where wheel or axle state lives: separate tire
// records for the full car, one connection block for the simple one. The save tests compare byte
// snapshots taken around each call. The check and relocation tests poke single fields and read the
// outcome, so the order of pokes within a test matters.
constexpr uint32_t kCarSize = 4956;
// Fixed guest addresses picked by the tests, not heap blocks. The two car records lie 0x10000
// apart, well over the 4,956 bytes of one record, so both cars can exist in the same test.
constexpr uint32_t kFullCar = 0x900000u, kSimpleCar = 0x910000u, kTires = 0x920000u, kNormals = 0x930000u;
constexpr uint32_t kSizeOut = 0x5f0000u;
constexpr uint32_t kSaveSize = kTextBase + 0x3d584u, kCreateSave = kTextBase + 0x3d618u;
constexpr uint32_t kCopyState = kTextBase + 0x3d6acu, kDeleteSave = kTextBase + 0x3d5acu,
                   kInitSave = kTextBase + 0x3d5b0u;
constexpr uint32_t kWithin = kTextBase + 0x3e6b0u, kUpright = kTextBase + 0x3e748u, kCarOk = kTextBase + 0x3e848u;
constexpr uint32_t kRelocate = kTextBase + 0x3e890u;

// Holds one bed and one world for a test. The builders write to fixed addresses, so calling the
// same builder twice overwrites the first car's record while its objects stay in the tree.
class CarRecords : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
        world = make_world(bed, 1, 0.01f);
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    // Copies the range out of guest memory, so a snapshot keeps its values while later calls
    // change the guest.
    std::vector<uint8_t> bytes(uint32_t a, uint32_t n) {
        return std::vector<uint8_t>(bed.guest().mem() + a, bed.guest().mem() + a + n);
    }
    uint32_t object(uint32_t parent) { return bed.call(kGetObject, {parent}); }
    // A full car: chassis with two connections and four wheels, each with a
    // 1,444-byte tire block; tire slots point at records with a load and a
    // ground normal.
    uint32_t full_car() {
        // The first word of the world is its root object, so the chassis becomes a child of that
        // root and takes its world and time step.
        const uint32_t ch = object(word(world));
        bed.guest().poke32(kFullCar, ch);
        bed.call(kAddFconlist, {ch, 48});
        bed.call(kAddFconlist, {ch, 4});
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = object(ch);
            bed.call(kAddFconlist, {w, 1444});
            // Wheel objects fill the slots at 4 to 16 and tire records those at 20 to 32. The tire
            // slots point at kTires, not at the wheels' own 1,444-byte blocks, so a load poked
            // into kTires does not touch what the save copies carry.
            bed.guest().poke32(kFullCar + 4 + 4 * i, w);
            bed.guest().poke32(kFullCar + 20 + 4 * i, kTires + 0x800 * i);
            // Word 1388 of a tire record is a pointer to its ground normal. Normals are 12 bytes
            // apart and get y = 1, so every wheel starts with ground along the up axis.
            bed.guest().poke32(kTires + 0x800 * i + 1388, kNormals + 12 * i);
            bed.guest().poke_f32(kNormals + 12 * i + 4, 1.0f);
        }
        // Each word gets a different nonzero value, so a word that is missed or misplaced by a
        // copy shows up. The fill starts behind the object and tire slots, which must stay valid
        // pointers.
        for (uint32_t k = 52; k < kCarSize; k += 4) bed.guest().poke32(kFullCar + k, 0x1000 + k);
        // Must come after the fill, which would leave a nonzero word here. A simple car keeps the
        // address of its axle block in this slot; a full car has 0.
        bed.guest().poke32(kFullCar + 4924, 0);
        return kFullCar;
    }
    uint32_t simple_car() {
        const uint32_t ch = object(word(world));
        bed.guest().poke32(kSimpleCar, ch);
        const uint32_t node = bed.call(kAddFconlist, {ch, 2956});
        bed.call(kAddFconlist, {ch, 4});
        // The first connection's data block holds both axles. Its address goes into the record,
        // where the tests read it back to reach the axle fields.
        bed.guest().poke32(kSimpleCar + 4924, word(node + fcon::kData));
        return kSimpleCar;
    }

    TranslatedBed bed;
    uint32_t world = 0;
};

}  // namespace

TEST_F(CarRecords, SaveBuffersSizeSaveRestoreAndRefuseOtherShapes) {
    const uint32_t full = full_car(), simple = simple_car();
    const uint32_t full_size = bed.call(kSaveSize, {full});
    const uint32_t simple_size = bed.call(kSaveSize, {simple});
    // Record, five objects, six connection nodes and their data: 4956 + 2980 + 384 + 5828 = 14148
    // bytes. The simple car needs 4956 + 596 + 128 + 2960 = 8640.
    EXPECT_EQ(full_size, kCarSize + 5 * 596 + 6 * 64 + 48 + 4 + 4 * 1444);
    EXPECT_EQ(simple_size, kCarSize + 596 + 2 * 64 + 2956 + 4);
    // Taken once both cars exist, so a later difference can come only from the save buffers.
    const int32_t level = m2_guest_heap_live_blocks();
    const uint32_t buffer = bed.call(kCreateSave, {full, kSizeOut});
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(word(kSizeOut), full_size);
    // The tree's copy starts right behind the record in the same block, and the record's first
    // word points at it.
    EXPECT_EQ(word(buffer), buffer + kCarSize);
    // Creating a buffer lays out the tree but saves no state: the source record is full of nonzero
    // words, the new one is still zero.
    EXPECT_TRUE(bed.guest().all_zero(buffer + 4, kCarSize - 4));

    // Save, disturb, restore: every byte of the record and the tree back.
    const uint32_t ch = word(full);
    const uint32_t wheel = word(full + 4);
    bed.guest().poke_f32(ch + obj::kVel, 3.5f);
    bed.guest().poke_f32(wheel + obj::kAngVel, 7.0f);
    // The data block of the wheel's first connection, reached through the object tree and not
    // through the car's tire slot.
    const uint32_t tire = word(word(wheel + obj::kFconList) + fcon::kData);
    bed.guest().poke32(tire + 100, 0xfeedu);
    const auto record = bytes(full, kCarSize), chassis = bytes(ch, 596), wheel_bytes = bytes(wheel, 596),
               tire_bytes = bytes(tire, 1444);
    EXPECT_EQ(bed.call(kCopyState, {full, buffer}), 1u);
    // The save copies the record but not its first word: the buffer must go on pointing at its own
    // tree, or a later restore would read the live chassis.
    EXPECT_EQ(word(buffer), buffer + kCarSize);
    // One change in each place a save covers: chassis, wheel, connection data and the record
    // itself.
    bed.guest().poke_f32(ch + obj::kVel, -1.0f);
    bed.guest().poke_f32(wheel + obj::kAngVel, 0.0f);
    bed.guest().poke32(tire + 100, 0);
    bed.guest().poke32(full + 800, 0x77);
    // Restoring is the same call with the arguments swapped. The record comparison below includes
    // word 0, so it also proves that the car kept its own chassis pointer.
    EXPECT_EQ(bed.call(kCopyState, {buffer, full}), 1u);
    EXPECT_EQ(bytes(full, kCarSize), record);
    EXPECT_EQ(bytes(ch, 596), chassis);
    EXPECT_EQ(bytes(wheel, 596), wheel_bytes);
    EXPECT_EQ(bytes(tire, 1444), tire_bytes);

    // A connection without a data block on both sides copies.
    {
        const uint32_t n = word(ch + obj::kFconList), q = word(word(buffer) + obj::kFconList);
        ASSERT_NE(n, 0u);
        ASSERT_NE(q, 0u);
        // The pointers and sizes are put back afterwards because later steps need the true shape:
        // the size reported at the end must again include this 48-byte block.
        const uint32_t kept[4] = {word(n + fcon::kData), word(n + fcon::kDataSize), word(q + fcon::kData),
                                  word(q + fcon::kDataSize)};
        for (uint32_t node : {n, q}) {
            bed.guest().poke32(node + fcon::kData, 0);
            bed.guest().poke32(node + fcon::kDataSize, 0);
        }
        EXPECT_EQ(bed.call(kCopyState, {buffer, full}), 1u);
        bed.guest().poke32(n + fcon::kData, kept[0]);
        bed.guest().poke32(n + fcon::kDataSize, kept[1]);
        bed.guest().poke32(q + fcon::kData, kept[2]);
        bed.guest().poke32(q + fcon::kDataSize, kept[3]);
    }

    // A full car's buffer into a simple car: refused, nothing written.
    const auto simple_record = bytes(simple, kCarSize), simple_chassis = bytes(word(simple), 596);
    // The simple chassis has no wheels and its first block is 2,956 bytes against 48, so the
    // shapes differ. The unchanged bytes show that the refusal comes before the first write.
    EXPECT_EQ(bed.call(kCopyState, {buffer, simple}), 0u);
    EXPECT_EQ(bytes(simple, kCarSize), simple_record);
    EXPECT_EQ(bytes(word(simple), 596), simple_chassis);
    // The size pointer passed next is 0, so a marker at address 0 would reveal a write through it.
    bed.guest().poke32(0, 0xabcd1234u);
    const uint32_t simple_buffer = bed.call(kCreateSave, {simple, 0});
    EXPECT_EQ(word(0), 0xabcd1234u) << "no size asked for, none written";
    EXPECT_EQ(bed.call(kCopyState, {simple_buffer, full}), 0u);
    EXPECT_EQ(bytes(full, kCarSize), record);
    // Initialising a used buffer clears the record before the tree's copy.
    for (uint32_t off = 0; off < kCarSize; off += 4) bed.guest().poke32(simple_buffer + off, 0xeeeeeeeeu);
    // Works on a block that already exists, so nothing is allocated. The stale fill covers word 0
    // too, which must again point just behind the record.
    bed.call(kInitSave, {simple, simple_buffer});
    EXPECT_EQ(word(simple_buffer), simple_buffer + kCarSize);
    EXPECT_TRUE(bed.guest().all_zero(simple_buffer + 4, kCarSize - 4));

    bed.call(kDeleteSave, {buffer});
    bed.call(kDeleteSave, {simple_buffer});
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
    // A null buffer is not handed to the heap.
    bed.log_rows();
    // Drops the calls logged so far, so the search for a free call sees only the null release.
    bed.clear_log();
    bed.call(kDeleteSave, {0});
    bed.log_rows(false);
    EXPECT_TRUE(bed.calls_to(kFreeDebug).empty());
    // Without memory: 0, the size still reported.
    bed.kernel(57, [](PPCContext*) { return 0u; });
    // Clears the size left by the first creation, so the check below can pass only if the failing
    // call wrote it.
    bed.guest().poke32(kSizeOut, 0);
    EXPECT_EQ(bed.call(kCreateSave, {full, kSizeOut}), 0u);
    EXPECT_EQ(word(kSizeOut), full_size);
}

// The shapes are compared below the roots too: a missing child or a child
// whose block differs in size refuses the copy with nothing written; extra
// children on the receiving side are allowed.
TEST_F(CarRecords, CopyComparesTheChildrenOfTheTrees) {
    // The records are 0x8000 bytes apart, more than one record's size, so filling one cannot reach
    // the other.
    constexpr uint32_t kFrom = 0x940000u, kTo = 0x948000u;
    // A record whose root has the children in the order given (a new
    // object goes first among its siblings).
    const auto tree = [&](uint32_t record, std::vector<uint32_t> child_blocks) {
        const uint32_t root = object(word(world));
        bed.call(kAddFconlist, {root, 8});
        // Walks the list backwards because each new object goes to the front: for {16, 24} the
        // 24-byte child is made first and ends up second.
        for (auto it = child_blocks.rbegin(); it != child_blocks.rend(); ++it) bed.call(kAddFconlist, {object(root), *it});
        bed.guest().poke32(record, root);
        // Every word holds its own address, so a copied word names its source: after a copy, word
        // 400 of kTo reads kFrom + 400. Word 0 is skipped to keep the root.
        for (uint32_t k = 4; k < kCarSize; k += 4) bed.guest().poke32(record + k, record + k);
    };
    tree(kFrom, {16});
    struct Case {
        const char* what;
        std::vector<uint32_t> to_children;
        uint32_t result;
    } cases[] = {
        {"no child", {}, 0},
        {"a child of another block size", {32}, 0},
        {"the same child", {16}, 1},
        {"the same child and one more", {16, 24}, 1},
    };
    for (const Case& k : cases) {
        // Each case builds a new tree at the same record address, so no case sees words copied by
        // the one before.
        tree(kTo, k.to_children);
        const auto before = bytes(kTo, kCarSize);
        const uint32_t to_root = word(kTo);
        EXPECT_EQ(bed.call(kCopyState, {kFrom, kTo}), k.result) << k.what;
        const auto after = bytes(kTo, kCarSize);
        if (k.result == 0) {
            EXPECT_EQ(after, before) << k.what;
        } else {
            // An accepted copy moves the words behind the root pointer but leaves the pointer
            // itself, as with the save buffers.
            EXPECT_EQ(word(kTo), to_root) << k.what;
            EXPECT_EQ(word(kTo + 400), kFrom + 400) << k.what;
        }
    }
}

TEST_F(CarRecords, LimitsAreStrictAndUprightNeedsTwoInvertedLoadedWheels) {
    const uint32_t car = full_car();
    const uint32_t ch = word(car);
    // Velocity (4, 0, 3) has length exactly 5, so the limit of 5 below tests equality without
    // rounding.
    bed.guest().poke_f32(ch + obj::kVel + 8, 3.0f);
    bed.guest().poke_f32(ch + obj::kVel, 4.0f);  // speed 5
    bed.guest().poke_f32(ch + obj::kAngVel + 4, 2.0f);
    bed.guest().poke_f32(ch + obj::kForce + 4, 100.0f);
    // A value equal to its limit passes; only one above it fails, as speed 5 does against 4.999. A
    // NaN limit passes because no comparison with NaN is true.
    struct Case {
        float speed, spin, force;
        uint32_t want;
    } cases[] = {
        {5.0f, 2.0f, 100.0f, 1}, {4.999f, 2.0f, 100.0f, 0}, {5.0f, 1.999f, 100.0f, 0}, {5.0f, 2.0f, 99.99f, 0},
        {std::nanf(""), 2.0f, 100.0f, 1},
    };
    // The call takes its three limits as floats in the order speed, spin, force.
    for (const Case& c : cases)
        EXPECT_EQ(bed.call(kWithin, {car}, {c.speed, c.spin, c.force}), c.want) << c.speed << " " << c.spin;
    // Upright: loads above the threshold, normals along the up axis.
    for (uint32_t i = 0; i < 4; ++i) bed.guest().poke_f32(kTires + 0x800 * i + 512, 1000.0f);
    // The float is the load threshold: all four wheels carry 1000 against 10. One inverted wheel
    // is still accepted below, a second one is not.
    EXPECT_EQ(bed.call(kUpright, {car}, {10.0f}), 1u);
    bed.guest().poke_f32(kNormals + 4, -1.0f);  // wheel 0's ground against the up axis
    EXPECT_EQ(bed.call(kUpright, {car}, {10.0f}), 1u);
    bed.guest().poke_f32(kNormals + 12 + 4, -1.0f);  // and wheel 1's
    EXPECT_EQ(bed.call(kUpright, {car}, {10.0f}), 0u);
    // A load of 5 is under the threshold of 10, so wheel 0 no longer counts and wheel 1 is the
    // only inverted one left.
    bed.guest().poke_f32(kTires + 512, 5.0f);  // wheel 0 unloaded
    EXPECT_EQ(bed.call(kUpright, {car}, {10.0f}), 1u);
    // Combines both checks: the three limits first, then the load threshold.
    EXPECT_EQ(bed.call(kCarOk, {car}, {5.0f, 2.0f, 100.0f, 10.0f}), 1u);
    // With the threshold at 1, wheel 0's load of 5 counts again, which makes two inverted wheels.
    EXPECT_EQ(bed.call(kCarOk, {car}, {5.0f, 2.0f, 100.0f, 1.0f}), 0u);  // both inverted wheels count
    // Speed 5 breaks the limit of 1, although the threshold of 10 would pass the upright check.
    EXPECT_EQ(bed.call(kCarOk, {car}, {1.0f, 2.0f, 100.0f, 10.0f}), 0u);
    // Every wheel counts: wheels 1 and 2 inverted.
    bed.guest().poke_f32(kNormals + 24 + 4, -1.0f);
    // Wheel 0 is inverted too but still unloaded, so the two that count are wheels 1 and 2.
    EXPECT_EQ(bed.call(kUpright, {car}, {10.0f}), 0u);
    // Simple model: both axles inverted and loaded.
    const uint32_t simple = simple_car();
    const uint32_t s = word(simple + 4924);
    for (uint32_t j = 0; j < 2; ++j) {
        // Axle entries start 4 bytes into the block and are 1,472 bytes long, with the load at 48
        // and the normal's pointer at 68.
        bed.guest().poke_f32(s + 4 + 1472 * j + 48, 1000.0f);
        bed.guest().poke32(s + 4 + 1472 * j + 68, kNormals);  // the inverted normal
    }
    EXPECT_EQ(bed.call(kUpright, {simple}, {10.0f}), 0u);
    // Without load on the first axle only one inverted axle counts, and one is not enough.
    bed.guest().poke_f32(s + 4 + 48, 0.0f);
    EXPECT_EQ(bed.call(kUpright, {simple}, {10.0f}), 1u);
}

TEST_F(CarRecords, RelocationRestsTheCarAndRestartsEverySearch) {
    constexpr uint32_t kQuads = 0x600000u, kPos = 0x5f0100u, kOrient = 0x5f0200u, kVelIn = 0x5f0300u;
    TrackMesh::flat(5, 5, 10.0f).plant(bed.guest(), kQuads);
    const uint32_t car = full_car();
    std::vector<uint32_t> contacts;
    // Eight contacts in all: one inside each tire record at 596, and four in the car record from
    // 1116 on, 880 bytes apart.
    for (uint32_t i = 0; i < 4; ++i) contacts.push_back(kTires + 0x800 * i + 596);
    for (uint32_t b = 0; b < 4; ++b) contacts.push_back(car + 1116 + 880 * b);
    // Every search begins at quad 0, so finding the target quad later proves that the relocation
    // moved it.
    for (uint32_t c : contacts) init_contact(bed, c, {.quads = kQuads, .start = kQuads, .count = 25, .point = kPos});
    const float turned[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (uint32_t i = 0; i < 9; ++i) bed.guest().poke_f32(kOrient + 4 * i, turned[i]);
    bed.guest().poke_f32(kPos, 15.0f);
    bed.guest().poke_f32(kPos + 4, 2.0f);
    bed.guest().poke_f32(kPos + 8, 25.0f);
    const uint32_t ch = word(car);
    // Quad 12 of the 25; each quad record takes 32 bytes.
    const uint32_t target = kQuads + 32 * 12;
    // At rest means no velocity pointer, not a velocity read from address 0.
    for (uint32_t i = 0; i < 3; ++i) bed.guest().poke_f32(4 * i, 6.0f);
    // The same car is relocated twice, so every field that the call should reset or keep is poked
    // again at the top of each pass.
    for (uint32_t vel : {0u, kVelIn}) {
        SCOPED_TRACE(vel ? "with velocity" : "at rest");
        bed.guest().poke_f32(ch + obj::kAngVel, 9.0f);
        bed.guest().poke_f32(ch + obj::kVel, 9.0f);
        bed.guest().poke_f32(ch + obj::kImpulse + 8, 9.0f);
        bed.guest().poke_f32(car + 800, 300.0f);
        bed.guest().poke_f32(kVelIn, 0.0f);
        bed.guest().poke_f32(kVelIn + 8, 4.0f);
        // The words after the fields written: the given position's and
        // velocity's next words are not taken either.
        bed.guest().poke_f32(kPos + 12, 77.0f);
        bed.guest().poke_f32(kVelIn + 12, 77.0f);
        // These four words are not part of what a relocation resets. Their value of 3 must
        // survive, which catches a write that runs past a vector's third word.
        bed.guest().poke_f32(ch + obj::kAccel, 3.0f);
        bed.guest().poke_f32(ch + obj::kAngAccel, 3.0f);  // the word after the spin
        bed.guest().poke_f32(ch + obj::kLastAngImpulse, 3.0f);
        bed.guest().poke_f32(ch + obj::kRelVel, 3.0f);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = word(car + 4 + 4 * i);
            // Wheel i gets mount position (i, 0, 0). The relocation must copy it to the relative
            // position, so each wheel ends at a different place.
            bed.guest().poke_f32(w + obj::kMountPos, float(i));
            bed.guest().poke_f32(w + obj::kRelOrient + 4, 0.5f);
            bed.guest().poke_f32(w + obj::kAngVel + 8, 6.0f);
            bed.guest().poke_f32(w + obj::kAngAccel, 5.0f);
            bed.guest().poke_f32(w + obj::kImpulse + 4, 7.0f);
            bed.guest().poke_f32(w + obj::kAngImpulse + 8, 7.0f);
        }
        bed.call(kRelocate, {car, kPos, kOrient, vel, target});
        EXPECT_EQ(f(ch + obj::kAngVel), 0.0f);
        EXPECT_EQ(f(ch + obj::kImpulse + 8), 0.0f);
        // The whole universe position, x just after the universe velocity.
        EXPECT_EQ(f(ch + obj::kUnivPos), 15.0f);
        EXPECT_EQ(f(ch + obj::kUnivPos + 4), 2.0f);
        EXPECT_EQ(f(ch + obj::kUnivPos + 8), 25.0f);
        EXPECT_EQ(f(ch + obj::kRelPos), 15.0f);
        // Elements 2 and 6 of the given matrix are 1 and -1. One is checked in each orientation,
        // so the universe and the relative matrix must both take it.
        EXPECT_EQ(f(ch + obj::kUnivOrient + 8), 1.0f);
        EXPECT_EQ(f(ch + obj::kRelOrient + 24), -1.0f);
        EXPECT_EQ(f(car + 800), 0.0f);
        for (uint32_t after : {obj::kAccel, obj::kAngAccel, obj::kLastAngImpulse, obj::kRelVel})
            EXPECT_EQ(f(ch + after), 3.0f) << "chassis word " << after << " kept";
        // With a velocity: vel as given, univ_vel = Mᵀ·vel = (-4, 0, 0) here.
        EXPECT_EQ(f(ch + obj::kVel), 0.0f);
        EXPECT_EQ(f(ch + obj::kVel + 8), vel ? 4.0f : 0.0f);
        // The given velocity has z = 4. The first column of the matrix is (0, 0, -1), so the
        // transposed product gives x = -4.
        EXPECT_EQ(f(ch + obj::kUnivVel), vel ? -4.0f : 0.0f);
        EXPECT_EQ(f(ch + obj::kUnivVel + 8), 0.0f);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = word(car + 4 + 4 * i);
            EXPECT_EQ(f(w + obj::kRelPos), float(i));
            // The 0.5 poked off the diagonal must be gone: the wheel's own turn is reset, not kept
            // from before.
            EXPECT_EQ(f(w + obj::kRelOrient + 4), 0.0f);
            EXPECT_EQ(f(w + obj::kAngVel + 8), 0.0f);
            EXPECT_EQ(f(w + obj::kAngAccel), 5.0f) << "the word after the spin is kept";
            EXPECT_EQ(f(w + obj::kImpulse + 4), 0.0f);
            EXPECT_EQ(f(w + obj::kAngImpulse + 8), 0.0f);
            // Wheels take over the chassis velocity, both as given and in universe axes, so the
            // car moves as one body.
            EXPECT_EQ(f(w + obj::kVel + 8), vel ? 4.0f : 0.0f);
            EXPECT_EQ(f(w + obj::kUnivVel), vel ? -4.0f : 0.0f);
            // The wheels' universe poses follow the chassis: Mᵀ·(i, 0, 0) + pos.
            EXPECT_EQ(f(w + obj::kUnivPos + 8), 25.0f + float(i));
        }
        for (uint32_t c : contacts) {
            EXPECT_EQ(word(c + carsim::contact::kQuad), target) << std::hex << c;
            // A restarted search has the target as its candidate but no contact yet.
            EXPECT_EQ(bed.guest().peek8(c + carsim::contact::kHaveCandidate), 1u);
            EXPECT_EQ(bed.guest().peek8(c + carsim::contact::kContact), 0u);
        }
        // Clears the first tire's quad, so the second pass must write it again and cannot pass on
        // the value left by the first.
        bed.guest().poke32(contacts[0] + carsim::contact::kQuad, 0);
    }
}

// A simple car's relocation restarts its two axles' searches and its
// bumpers' at the target quad.
TEST_F(CarRecords, RelocatingASimpleCarRestartsItsAxlesSearches) {
    constexpr uint32_t kQuads = 0x600000u, kPos = 0x5f0100u, kOrient = 0x5f0200u;
    TrackMesh::flat(5, 5, 10.0f).plant(bed.guest(), kQuads);
    const uint32_t car = simple_car(), s = word(car + 4924);
    // Two axle contacts, at 668 within each 1,472-byte entry of the block, and the four in the car
    // record at the same offsets as in a full car.
    const uint32_t contacts[] = {s + 4 + 668,        s + 4 + 1472 + 668, car + 1116,
                                 car + 1116 + 880,   car + 1116 + 1760,  car + 1116 + 2640};
    for (uint32_t c : contacts) init_contact(bed, c, {.quads = kQuads, .start = kQuads, .count = 25, .point = kPos});
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 9; ++i) bed.guest().poke_f32(kOrient + 4 * i, identity[i]);
    bed.guest().poke_f32(kPos, 15.0f);
    bed.guest().poke_f32(kPos + 8, 25.0f);
    const uint32_t target = kQuads + 32 * 12;
    // The velocity pointer is 0, so the car is placed at rest.
    bed.call(kRelocate, {car, kPos, kOrient, 0, target});
    for (uint32_t c : contacts) {
        EXPECT_EQ(word(c + carsim::contact::kQuad), target) << std::hex << c;
        EXPECT_EQ(bed.guest().peek8(c + carsim::contact::kHaveCandidate), 1u) << std::hex << c;
    }
    EXPECT_EQ(f(word(car) + obj::kUnivPos + 8), 25.0f);
}
