/*
 * Runs the guest's random number routines in a test bed and checks them against known sequences,
 * and that putting a saved seed word back replays the same numbers.
 */
#include <gtest/gtest.h>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {
constexpr uint32_t kRand2 = 0x1261ac, kSrand2 = 0x1261d4, kGetseed2 = 0x1261e0, kSeed = 0x17d678;

uint32_t call(TranslatedBed& bed, uint32_t addr, uint32_t r3 = 0) {
    // r3 carries the argument in and the result out.
    bed.ctx()->r[3] = r3;
    EXPECT_TRUE(bed.run(addr).abi_kept);
    return bed.ctx()->r[3];
}
}  // namespace

TEST(Rand2, SequencesFromKnownStates) {
    TranslatedBed bed;
    bed.guest().poke32(kSeed, 1);
    EXPECT_EQ(call(bed, kRand2), 16838u);
    EXPECT_EQ(call(bed, kRand2), 5758u);
    EXPECT_EQ(call(bed, kRand2), 10113u);

    call(bed, kSrand2, 0);
    // The seed steps from 0 to 12345, and the result comes from the bits above the low 16: 12345
    // >> 16 is 0.
    EXPECT_EQ(call(bed, kRand2), 0u);
    EXPECT_EQ(bed.guest().peek32(kSeed), 12345u);
    EXPECT_EQ(call(bed, kRand2), 21468u);
}

TEST(Rand2, SavedStateReplaysTheSequence) {
    TranslatedBed bed;
    bed.guest().poke32(kSeed, 0xDEADBEEF);
    const uint32_t saved = call(bed, kGetseed2);
    EXPECT_EQ(saved, 0xDEADBEEFu);
    call(bed, kSrand2, call(bed, kGetseed2));
    EXPECT_EQ(bed.guest().peek32(kSeed), saved);
    uint32_t first[20];
    for (uint32_t& v : first) {
        v = call(bed, kRand2);
        EXPECT_LE(v, 32767u);
    }
    // The twenty draws moved the seed on.
    call(bed, kSrand2, saved);
    for (uint32_t v : first) EXPECT_EQ(call(bed, kRand2), v);
}
