#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kCompareData = 0x109da4, kCompareWord = 0x109cfc, kPrintCarState = 0x10ba7c,
                   kGetSimOutput = 0x149194;
constexpr uint32_t kA = 0x3c0000, kB = 0x3c0100;
constexpr uint32_t kPrintf = 309;

class SimDebug : public ::testing::Test {
protected:
    void SetUp() override { rc::plant_race_constants(g()); }
    TestGuest& g() { return bed.guest(); }
    uint32_t run(uint32_t fn, uint32_t n = 0) {
        bed.clear_log();
        bed.ctx()->r[3] = kA;
        bed.ctx()->r[4] = kB;
        bed.ctx()->r[5] = n;
        bed.run(fn);
        return bed.ctx()->r[3];
    }
    TranslatedBed bed;
};

}  // namespace

// compareData: identical blocks (and blocks differing only in uncompared
// bytes) print nothing; a NaN in both prints; +0 against -0 is silent; the
// signed gear byte goes out sign-extended on either side.
TEST_F(SimDebug, CompareData) {
    for (uint32_t i = 0; i < 96; ++i) {
        g().poke8(kA + i, static_cast<uint8_t>(i));
        g().poke8(kB + i, static_cast<uint8_t>(i));
    }
    g().poke8(kB + 6, 0xee);
    g().poke8(kB + 30, 0xee);
    g().poke8(kB + 90, 0xee);
    EXPECT_EQ(run(kCompareData), 0u);
    EXPECT_TRUE(bed.selectors(1, kPrintf).empty());

    g().poke_f32(kA + 8, 0.0f);
    g().poke_f32(kB + 8, -0.0f);
    g().poke_f32(kA + 92, std::numeric_limits<float>::quiet_NaN());
    g().poke_f32(kB + 92, std::numeric_limits<float>::quiet_NaN());
    g().poke8(kA + 24, 0xff);
    g().poke8(kB + 24, 0xfe);
    EXPECT_EQ(run(kCompareData), 1u);
    const auto prints = bed.selectors(1, kPrintf);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0].r(3), 0x10c43cu);
    EXPECT_EQ(prints[0].r(4), 0xffffffffu);
    EXPECT_EQ(prints[0].r(5), 0xfffffffeu) << "each side sign-extended";
    EXPECT_EQ(prints[1].r(3), 0x10c595u);
}

// Each compared field, alone different, prints its own line.
TEST_F(SimDebug, CompareDataNamesEachField) {
    const std::pair<uint32_t, uint32_t> fields[] = {
        {0, 0x10c37d},  {1, 0x10c390},  {2, 0x10c3a6},  {3, 0x10c3ba},  {4, 0x10c3da},  {8, 0x10c3fa},  {12, 0x10c40e},
        {16, 0x10c41f}, {20, 0x10c42d}, {24, 0x10c43c}, {25, 0x10c449}, {26, 0x10c457}, {44, 0x10c469}, {48, 0x10c481},
        {52, 0x10c499}, {56, 0x10c4b1}, {60, 0x10c4cf}, {64, 0x10c4eb}, {68, 0x10c4ff}, {72, 0x10c511}, {76, 0x10c522},
        {80, 0x10c533}, {84, 0x10c544}, {85, 0x10c565}, {86, 0x10c580}, {92, 0x10c595}};
    for (const auto& [offset, format] : fields) {
        for (uint32_t i = 0; i < 96; ++i) {
            g().poke8(kA + i, 0);
            g().poke8(kB + i, 0);
        }
        g().poke8(kB + offset, 0x40);  // a byte, or a float's top byte (2.0)
        EXPECT_EQ(run(kCompareData), 1u) << offset;
        const auto prints = bed.selectors(1, kPrintf);
        ASSERT_EQ(prints.size(), 1u) << offset;
        EXPECT_EQ(prints[0].r(3), format) << offset;
    }
}

// compareWord: element 1 is never compared; n = 2 compares element 0 only;
// n = 0 nothing.
TEST_F(SimDebug, CompareWord) {
    for (uint32_t i = 0; i < 4; ++i) {
        g().poke_f32(kA + 4 * i, float(i));
        g().poke_f32(kB + 4 * i, float(i));
    }
    g().poke_f32(kB + 4, 9.0f);
    EXPECT_EQ(run(kCompareWord, 4), 0u);
    g().poke_f32(kB + 8, 9.0f);
    EXPECT_EQ(run(kCompareWord, 2), 0u);
    EXPECT_EQ(run(kCompareWord, 0), 0u);
    EXPECT_EQ(run(kCompareWord, 3), 1u);
    const auto p = bed.selectors(1, kPrintf);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].r(4), 2u);
    EXPECT_EQ(p[0].f2, 9.0f);
}

// PrintCarState hands get_simoutput a buffer with room for the whole block
// (332 bytes: nothing of the frame's neighbours is overwritten) and prints
// the player car's objects whatever car it is given.
TEST_F(SimDebug, PrintCarState) {
    rc::build_race(g(), 1);
    g().poke32(0x18604c, rc::simcar(0));
    g().poke32(rc::simcar(0), 0x3c1000);
    g().poke32(rc::simcar(0) + 4, 0x3c2000);
    g().poke_f32(0x3c2000 + 24, 6.0f);
    bed.fake(kGetSimOutput, [this](PPCContext* c) {
        for (uint32_t i = 0; i < 332; i += 4) g().poke32(c->r[4] + i, 0x3f800000);
        g().poke_f32(c->r[4] + 248, 5.0f);
    });
    bed.ctx()->r[3] = rc::simcomm(1);
    const RunResult r = bed.run(kPrintCarState);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const auto p = bed.selectors(1, kPrintf);
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0].r(3), 0x10c728u);
    EXPECT_EQ(p[5].r(4), 0x10c7bcu);
    EXPECT_EQ(p[5].f1, 6.0f) << "the second object's +24";
    EXPECT_EQ(p[6].r(3), 0x10c7c0u);
}

// Each print says whether floating arguments travel in f1 onwards (CR bit
// 6): set for the float lines, clear for the byte lines and the last line
// of the car state, whatever the bit was before.
TEST_F(SimDebug, EachPrintFlagsItsFloatArguments) {
    constexpr uint32_t kFloatArgs = 0x02000000u;
    std::vector<bool> flagged;
    bed.before_selector(1, kPrintf, [&](PPCContext* c) { flagged.push_back((c->cr & kFloatArgs) != 0); });
    for (uint32_t i = 0; i < 96; ++i) {
        g().poke8(kA + i, 0);
        g().poke8(kB + i, 0);
    }
    g().poke_f32(kB + 8, 2.0f);
    g().poke8(kB + 25, 1);
    rc::build_race(g(), 1);
    g().poke32(0x18604c, rc::simcar(0));
    bed.fake(kGetSimOutput);
    for (uint32_t before : {0u, kFloatArgs}) {
        SCOPED_TRACE(before);
        flagged.clear();
        bed.ctx()->cr = before;
        run(kCompareData);
        EXPECT_EQ(flagged, (std::vector<bool>{true, false}));
        flagged.clear();
        bed.ctx()->cr = before;
        run(kCompareWord, 7);  // elements 2 and 6 differ
        EXPECT_EQ(flagged, (std::vector<bool>{true, true}));
        flagged.clear();
        bed.ctx()->cr = before;
        bed.ctx()->r[3] = rc::simcomm(0);
        bed.run(kPrintCarState);
        EXPECT_EQ(flagged, (std::vector<bool>{true, true, true, true, true, true, false}));
    }
}
