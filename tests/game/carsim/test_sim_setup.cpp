/*
 * Runs the guest code that sets up the simulated world and its cars, reads the mesh file and
 * drives a car, with the routines it calls replaced by fakes, and checks what it passes on and
 * leaves in memory. The fixture plants recognisable values in the source records, so a word found
 * in the result tells where it came from. init_car loads the arguments and runs the routine; the
 * fake command then copies the 544-byte set-up block into posted, which word and real decode. The
 * mesh tests also bind the kernel, so that files written to the test folders can be read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/kernel_bed.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

// These four run as real guest code. The routines of the next declaration are replaced by fakes,
// kCmdGo only in the DriveCar test.
constexpr uint32_t kInitSimWorld = 0x10bcb8, kInitCar = 0x10bf28, kReadQmf = 0x10bba0, kDriveCar = 0x10b9f0;
constexpr uint32_t kWorldInit = 0x1452c8, kInitSimComm = 0x1453b4, kCmdInit = 0x14904c, kCmdGo = 0x1490b8,
                   kQmf = 0x143c7c, kGetCPortData = 0x10f9a8, kTranslate = 0x10fc64, kIsArcade = 0x131ba0,
                   kSetZone = 0x125d54, kDefineTemp = 0x125da4, kAlloc = 0x1260ec, kFreeTemp = 0x125e80,
                   kSin = 0x145c00, kCos = 0x145c08, kXrot = 0x14a164, kYrot = 0x14a22c, kZrot = 0x14a384;
constexpr uint32_t kArgs = 0x3b0000;  // argument records: params, start values, offset, angles, name
// The records must not overlap: the parameters take 424 bytes of the 0x200 before the start
// values, each triple of floats takes 12 of its 16 bytes, and the source block at kFrom takes 544.
constexpr uint32_t kParams = kArgs, kStartValues = kArgs + 0x200, kOffset = kArgs + 0x210, kAngles = kArgs + 0x220,
                   kName = kArgs + 0x230, kFrom = kArgs + 0x400;
constexpr uint32_t kText = 0x3c0000, kMesh = 0x3c8000;

class SimSetup : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 2);
        for (uint32_t a : {kGetCPortData, kTranslate, kDefineTemp, kFreeTemp}) bed.fake(a);
        // The fake reads the member when it is called, so a test can change arcade between runs
        // without installing the fake again.
        bed.fake(kIsArcade, [this](PPCContext* c) { c->r[3] = arcade; });
        bed.fake(kWorldInit, [](PPCContext* c) { c->r[3] = rc::kSimWorld; });
        bed.fake(kInitSimComm, [](PPCContext* c) { c->r[3] = rc::simcomm(3); });
        // The block is copied during the call, so the tests see it as it was passed, whatever its
        // memory holds later. A run that never reaches this command leaves the previous copy in
        // posted, or an empty one.
        bed.fake(kCmdInit, [this](PPCContext* c) {
            posted.resize(544);
            for (uint32_t i = 0; i < 544; ++i) posted[i] = g().peek8(c->r[4] + i);
        });
        // Simple factors instead of real trigonometry keep sine and cosine apart: an angle of 0.2
        // must reach its rotation as 0.4 and 0.6, so a swapped pair would show.
        bed.fake(kSin, [](PPCContext* c) { c->f[1] = c->f[1] * 2; });
        bed.fake(kCos, [](PPCContext* c) { c->f[1] = c->f[1] * 3; });
        for (uint32_t a : {kXrot, kYrot, kZrot}) bed.fake(a);
        // Returns the zone being replaced: selecting 2 gives back 1, and the caller is expected to
        // pass that 1 in its second call to restore it.
        bed.fake(kSetZone, [](PPCContext* c) { c->r[3] = c->r[3] == 2 ? 1 : 2; });
        bed.fake(kAlloc, [](PPCContext* c) { c->r[3] = kText; });
        // Keeps the text the parser was given, up to its NUL, and hands back a count of 7 and a
        // start index of 3. The reader turns the index into an address, as the mesh test checks.
        bed.fake(kQmf, [this](PPCContext* c) {
            text = g().peek_string(c->r[3], 1 << 16);
            g().poke32(c->r[4], 7);
            g().poke32(c->r[5], 3);
            c->r[3] = kMesh;
        });
        g().poke32(0x17cdd0, 1);
        // Each parameter word is 0x1000 plus its own offset, so a misplaced copy is visible: the
        // word at 176 must read 0x10b0.
        for (uint32_t i = 0; i < 424; i += 4) g().poke32(kParams + i, 0x1000 + i);
        g().poke_f32(kStartValues, 0.5f);
        g().poke_f32(kStartValues + 4, 1.5f);
        g().poke_f32(kStartValues + 8, 2.5f);
        g().poke_f32(kOffset, 10.0f);
        g().poke_f32(kOffset + 4, 20.0f);
        g().poke_f32(kOffset + 8, 30.0f);
        g().poke_f32(kAngles, 0.1f);
        g().poke_f32(kAngles + 4, 0.2f);
        g().poke_f32(kAngles + 8, 0.3f);
        // Nine floats from 100 to 108, expected in order at +448 to +480 of the set-up block.
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(0x180e38 + 4 * i, 100.0f + i);
        g().poke_f32(0x177be0, 0.125f);
        g().poke_f32(0x177be4, 0.375f);
        // With a non-zero device here the pad values planted above must stay out of the block; the
        // test with the pad sets this byte to 0.
        g().poke8(0x1812b8 + 41, 7);
        // InitCar needs this pointer to the player's controls; the failure test clears it and
        // expects the guest to exit.
        g().poke32(0x1778a4, 0x1812b8);
    }

    TestGuest& g() { return bed.guest(); }
    // Guest words are big-endian, so the bytes are put together by hand. posted must already hold
    // a block that reaches off + 3, since the index is not checked.
    uint32_t word(uint32_t off) const { return uint32_t(posted[off]) << 24 | posted[off + 1] << 16 | posted[off + 2] << 8 | posted[off + 3]; }
    float real(uint32_t off) const {
        const uint32_t w = word(off);
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    }

    // Calls InitCar with its nine arguments, eight in r3 to r10 and the last on the stack. It
    // expects a normal return, so a run that should exit has to start the routine directly.
    uint32_t init_car(uint32_t from, uint32_t simple, uint32_t name, uint32_t option, uint32_t ninth) {
        PPCContext* c = bed.ctx();
        const uint32_t sp = c->r[1] - 32;
        c->r[1] = sp;
        // In the 32-bit PowerPC convention the first stack argument lies 8 bytes above the
        // caller's stack pointer, after the back chain and the saved LR word. The stack pointer is
        // lowered first to make room for it and put back after the run.
        g().poke32(sp + 8, ninth);
        c->r[3] = from;
        c->r[4] = kParams;
        c->r[5] = simple;
        c->r[6] = name;
        c->r[7] = kStartValues;
        c->r[8] = kOffset;
        c->r[9] = kAngles;
        c->r[10] = option;
        const RunResult r = bed.run(kInitCar);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        c->r[1] = sp + 32;
        return c->r[3];
    }

    TranslatedBed bed;
    GameFolders folders;
    std::vector<uint8_t> posted;
    std::string text;
    uint32_t arcade = 0;
};

}  // namespace

// The world's time step: full / (ticks per second x sub-steps), product
// first; arcade mode passes the other parameter record.
TEST_F(SimSetup, InitSimWorldTimeStepAndRecords) {
    struct Case {
        int32_t substeps;
        uint32_t arcade, params;
    } cases[] = {{1, 0, 0x177b70}, {3, 1, 0x177b7c},
                 {33, 0, 0x177b70}};  // 33: the quotient of the product differs from either quotient of a quotient
    for (const Case& c : cases) {
        SCOPED_TRACE(c.substeps);
        // The log starts empty for each case, so index 0 below is this case's call and the counts
        // after the loop cover the last case alone.
        bed.clear_log();
        arcade = c.arcade;
        g().poke32(0x17cdd0, static_cast<uint32_t>(c.substeps));
        g().poke_f32(0x177890, 4.0f);
        // A step budget left at 5 must come back as -1, the value the tick tests use for free
        // running.
        g().poke32(0x187540, 5);
        // Dirties fields of the player's and both opponents' records, 292 bytes apart, so the
        // values checked later must have been written by the routine and not simply found in clear
        // memory.
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t at : {4u, 12u, 16u, 44u, 72u}) g().poke32(0x184d00 + 292 * i + at, 0x99);
        for (uint32_t c : {0x1812e8u, 0x181314u}) g().poke32(c + 4, 0x99);  // the drones' controls, left dirty
        const RunResult run = bed.run(kInitSimWorld);
        EXPECT_TRUE(run.abi_kept) << run.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], rc::kSimWorld);
        const auto init = bed.calls_to(kWorldInit)[0];
        EXPECT_EQ(init.r(3), uint32_t(c.substeps));
        EXPECT_EQ(init.r(4), c.params);
        // The product is rounded to float before the division, as the comparison below is exact
        // and another grouping can differ in the last bit.
        const float product = rc::kTicksPerSecond * float(c.substeps);
        EXPECT_EQ(init.f1, rc::kInputConst / product);
        EXPECT_EQ(g().peek_f32(rc::kSimWorld + 4), 4.0f);
        EXPECT_EQ(g().peek32(0x187540), 0xffffffffu);
        for (uint32_t c : {0x1812e8u, 0x181314u}) EXPECT_EQ(g().peek32(c + 4), 0u) << std::hex << c;
    }
    EXPECT_EQ(g().peek32(0x1812b8 + 32), 0x17c664u);
    EXPECT_EQ(g().peek32(0x1812e8 + 32), 0x17c5f8u);
    EXPECT_EQ(g().peek32(0x181314 + 36), 0x17c634u);
    // Control records are 44 bytes apart, so a third drone's would start at 0x181314 + 44 =
    // 0x181340. The race was built with two opponents.
    EXPECT_TRUE(g().all_zero(0x181340, 44)) << "no third drone's controls";
    EXPECT_EQ(bed.calls_to(kGetCPortData).size(), 2u);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t r = 0x184d00 + 292 * i;
        EXPECT_EQ(g().peek32(r + 0), i);
        EXPECT_EQ(g().peek32(r + 8), 130u);
        EXPECT_EQ(g().peek32(r + 52), 0x7fffffffu);
        EXPECT_EQ(g().peek_f32(r + 36), rc::kStartX);
        EXPECT_EQ(g().peek_f32(r + 44), rc::kOff);
        EXPECT_EQ(g().peek32(r + 72), 0u) << "the last checkpoint's tick";
        for (uint32_t at : {4u, 12u, 16u}) EXPECT_EQ(g().peek32(r + at), 0u) << "laps and the driver's words " << at;
    }
    // The record after the last racer must stay untouched; a loop running one too far would leave
    // 130 here.
    EXPECT_EQ(g().peek32(0x184d00 + 3 * 292 + 8), 0u);

    // No world: a message and 0.
    bed.fake(kWorldInit, [](PPCContext* c) { c->r[3] = 0; });
    const RunResult none = bed.run(kInitSimWorld);
    EXPECT_TRUE(none.abi_kept) << none.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_NE(bed.printed().find("no world"), std::string::npos);
}

// InitCar from nothing: every set-up field, the angles applied x, y, z.
TEST_F(SimSetup, InitCarFromDefaults) {
    // The ninth argument 0x1ff is wider than a byte: only 0xff may arrive at +525, while +524
    // stays 0.
    EXPECT_EQ(init_car(0, 0, 0, 3, 0x1ff), rc::simcomm(3));
    ASSERT_EQ(posted.size(), 544u);
    EXPECT_EQ(bed.calls_to(kCmdInit)[0].r(3), rc::simcomm(3));
    for (uint32_t i = 0; i < 424; i += 4) ASSERT_EQ(word(i), 0x1000u + i) << i;
    EXPECT_EQ(real(424), 10.0f);
    EXPECT_EQ(real(432), 30.0f);
    EXPECT_EQ(real(436), 0.5f);
    EXPECT_EQ(real(444), 2.5f);
    EXPECT_EQ(real(448), 100.0f);
    EXPECT_EQ(real(480), 108.0f);
    EXPECT_EQ(real(484), rc::kInputConst64);
    // With neither a source block nor a mesh name, all four mesh words are zero.
    for (uint32_t off : {488u, 492u, 496u, 500u}) EXPECT_EQ(word(off), 0u) << off;
    EXPECT_EQ(word(504), 3u);
    EXPECT_EQ(word(508), 4u);
    EXPECT_EQ(word(512), 1u);
    EXPECT_EQ(word(516), 4u);
    EXPECT_EQ(word(520), 180u);
    EXPECT_EQ(posted[524], 0u);
    EXPECT_EQ(posted[525], 0xffu);
    EXPECT_EQ(real(528), rc::kInputConst);
    EXPECT_EQ(real(540), rc::kInputConst);
    const uint32_t rots[3] = {kXrot, kYrot, kZrot};
    const float angles[3] = {0.1f, 0.2f, 0.3f};
    for (uint32_t i = 0; i < 3; ++i) {
        const auto rot = bed.calls_to(rots[i]);
        ASSERT_EQ(rot.size(), 1u);
        EXPECT_EQ(rot[0].f1, angles[i] * 2) << "sine";
        EXPECT_EQ(rot[0].f2, angles[i] * 3) << "cosine";
    }
}

// InitCar from a set-up block: +424..+543 start from it (its mesh, its
// position plus the offset); a simple car; the pad values with device 0.
TEST_F(SimSetup, InitCarFromABlockWithThePad) {
    for (uint32_t i = 0; i < 544; i += 4) g().poke32(kFrom + i, 0x7000 + i);
    g().poke_f32(kFrom + 424, 1.0f);
    g().poke8(0x1812b8 + 41, 0);
    init_car(kFrom, 1, 0, 1, 1);
    // Even with a source block, the first 424 bytes come from the parameters: 0x1000 here, not the
    // block's 0x7000.
    EXPECT_EQ(word(0), 0x1000u);
    EXPECT_EQ(real(152), 0.125f);
    for (uint32_t off = 156; off <= 172; off += 4) EXPECT_EQ(real(off), 0.375f) << off;
    EXPECT_EQ(word(176), 0x1000u + 176) << "the word after the five ratios";
    // The block's own 1.0 plus the offset's 10.0; without a block the same field is the offset
    // alone.
    EXPECT_EQ(real(424), 11.0f);
    // No mesh name was passed, so the block's mesh words survive.
    EXPECT_EQ(word(488), 0x7000u + 488);
    EXPECT_EQ(word(500), 0x7000u + 500);
    EXPECT_EQ(word(508), 2u);
    EXPECT_EQ(word(516), 2u);
    EXPECT_EQ(posted[524], 1u);
    // The block's word at 524 is 0x7000 + 524 = 0x720c, stored as 00 00 72 0c, which puts 0x72 at
    // 526. The flag at 524 is overwritten without disturbing it.
    EXPECT_EQ(posted[526], 0x72u) << "the block's own byte";
}

// The mesh file through the filesystem: a file of exactly two blocks still
// ends in NUL inside its 4 spare bytes; the mesh fields follow the parse; a
// missing file leaves no mesh and prints its name.
TEST_F(SimSetup, MeshFileRead) {
    BoundKernel kernel(bed.ctx());
    ASSERT_TRUE(kernel.bound());
    std::string body(4096, 'q');
    folders.write_data("track.qmf", body);
    g().poke_string(kName, "/track.qmf");
    // The fill reaches past the 4100 bytes asked for, so the NUL at 4096 must be written by the
    // reader, and the 0xee left at 4097 shows that it writes just one byte there.
    for (uint32_t i = 0; i < 4104; ++i) g().poke8(kText + i, 0xee);
    init_car(0, 0, kName, 1, 0);
    ASSERT_EQ(posted.size(), 544u);
    ASSERT_EQ(bed.calls_to(kAlloc).size(), 1u) << bed.printed();
    // Two blocks of 2048 bytes plus the 4 spare ones.
    EXPECT_EQ(bed.calls_to(kAlloc)[0].r(3), 4100u);
    // The text area's calls, each returning to its own place (LR as the
    // callee sees it) with zone 2, the size, then the zone it replaced.
    const struct {
        // nth counts the calls to the same routine from 0. The lr values leave out the 0x100000 of
        // the addresses above, where kReadQmf would be 0xbba0.
        uint32_t fn, nth, lr, r3;
    } sites[] = {{kSetZone, 0, 0xbc14, 2}, {kDefineTemp, 0, 0xbc1c, 2}, {kAlloc, 0, 0xbc24, 4100},
                 {kSetZone, 1, 0xbc2c, 1}, {kFreeTemp, 0, 0xbc94, 2}};
    for (const auto& s : sites) {
        const auto calls = bed.calls_to(s.fn);
        ASSERT_GT(calls.size(), s.nth) << std::hex << s.lr;
        EXPECT_EQ(calls[s.nth].lr, s.lr) << std::hex << s.lr;
        EXPECT_EQ(calls[s.nth].r(3), s.r3) << std::hex << s.lr;
    }
    EXPECT_EQ(text.size(), 4096u);
    EXPECT_EQ(g().peek8(kText + 4096), 0u);
    EXPECT_EQ(g().peek8(kText + 4097), 0xeeu);
    EXPECT_EQ(word(488), kMesh);
    // Start index 3 times 32 bytes a quad gives 96; the count of 7 is stored as it is.
    EXPECT_EQ(word(492), kMesh + 96);
    EXPECT_EQ(word(496), 7u);
    EXPECT_EQ(word(500), 1u);
    EXPECT_EQ(bed.calls_to(kFreeTemp).size(), 1u);
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u) << "closed";

    bed.clear_log();
    g().poke_string(kName, "/missing.qmf");
    init_car(0, 0, kName, 1, 0);
    EXPECT_EQ(word(488), 0u);
    EXPECT_EQ(word(500), 0u);
    EXPECT_TRUE(bed.calls_to(kQmf).empty());
    EXPECT_NE(bed.printed().find("no mesh /missing.qmf"), std::string::npos);
}

// Every failure after the open closes the file and frees the text area.
TEST_F(SimSetup, MeshReadFailuresCloseAndFree) {
    BoundKernel kernel(bed.ctx());
    folders.write_data("track.qmf", std::string(100, 'q'));
    g().poke_string(kName, "/track.qmf");
    // The allocation fails after the file is open, so the reader must return 0 and still do both
    // clean-up steps.
    bed.fake(kAlloc, [](PPCContext* c) { c->r[3] = 0; });
    bed.ctx()->r[3] = kName;
    bed.run(kReadQmf);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFreeTemp).size(), 1u);
}

// A read that fails reports its code through the system-error print, frees
// the text area and closes the file; the mesh parse never runs.
TEST_F(SimSetup, AFailedMeshReadReportsItsCode) {
    BoundKernel kernel(bed.ctx());
    folders.write_data("track.qmf", std::string(100, 'q'));
    g().poke_string(kName, "/track.qmf");
    // Replaces the result of the read call at this place with an error code; its top bit makes it
    // negative as a signed word.
    bed.site(0xbc44, [](PPCContext*) { return 0x80001234u; });
    bed.ctx()->r[3] = kName;
    bed.run(kReadQmf);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    const auto errs = bed.selectors(1, 311);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].r(3), 0x80001234u);
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFreeTemp).size(), 1u);
    EXPECT_TRUE(bed.calls_to(kQmf).empty());
}

// No SimComm: a message and 0; no world set-up: punt.
TEST_F(SimSetup, InitCarFailures) {
    bed.fake(kInitSimComm, [](PPCContext* c) { c->r[3] = 0; });
    EXPECT_EQ(init_car(0, 0, 0, 1, 0), 0u);
    EXPECT_TRUE(bed.calls_to(kCmdInit).empty());
    // The SimComm is available again, so the missing controls are what ends the next run.
    bed.fake(kInitSimComm, [](PPCContext* c) { c->r[3] = rc::simcomm(3); });
    g().poke32(0x1778a4, 0);
    bed.ctx()->r[4] = kParams;
    const RunResult r = bed.run(kInitCar);
    EXPECT_TRUE(r.exited);
    EXPECT_NE(bed.printed().find("no controls"), std::string::npos);
}

// DriveCar posts its fixed command until the car takes it, passing a
// kernel boundary between tries. Its pedal words are the image's constants
// (an "off" of -0 shows the word is written, not left by the clear).
TEST_F(SimSetup, DriveCarRetries) {
    int tries = 0;
    g().poke32(0x10c2c0, 0x80000000u);
    bed.fake(kCmdGo, [&tries, this](PPCContext* c) {
        EXPECT_EQ(g().peek8(c->r[4] + 24), 3u);
        EXPECT_EQ(g().peek8(c->r[4] + 25), 0u);
        EXPECT_EQ(g().peek_f32(c->r[4] + 8), rc::kDriveSteer);
        EXPECT_EQ(g().peek32(c->r[4] + 12), g().peek32(0x10c2cc));
        EXPECT_EQ(g().peek32(c->r[4] + 16), 0x80000000u);
        EXPECT_EQ(g().peek32(c->r[4] + 20), g().peek32(0x10c2b8));
        // The rest of the 96-byte input is cleared, whatever the stack held.
        for (uint32_t i = 0; i < 96; ++i) {
            // Bytes 8 to 23 are the four float words and 24 and 25 the two byte fields checked
            // above; everything else must be zero.
            if (i < 8 || i > 25) {
                ASSERT_EQ(g().peek8(c->r[4] + i), 0u) << "input byte " << i;
            }
        }
        // Refuses twice and accepts the third try, so two kernel boundaries are expected: one
        // after each refusal and none after the success.
        c->r[3] = ++tries == 3 ? 1 : 0;
    });
    // Fills the 1024 bytes below the stack pointer, where the routine's frame will lie, so zeros
    // in the input must come from its own clearing.
    for (uint32_t i = 4; i <= 1024; i += 4) g().poke32(bed.ctx()->r[1] - i, 0x5a5a5a5au);
    bed.ctx()->r[3] = rc::simcomm(0);
    bed.run(kDriveCar);
    EXPECT_EQ(tries, 3);
    ASSERT_EQ(bed.selectors(1, 136).size(), 2u);
    for (const CallRecord& r : bed.selectors(1, 136)) EXPECT_EQ(r.r(3), 0u);
}
