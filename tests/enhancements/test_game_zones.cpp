// The zone census line: the game's zone words as they stand, printed only
// while the game is the module booted and a guest is bound.
#include <gtest/gtest.h>

#include <string>

#include "enhancements/game_zones.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "support/kernel_bed.h"

namespace {

using namespace tessel::testbed;
namespace zones = tessel::enhancements;

// Returns exactly what the census printed, so an empty string means it stayed silent; fetching the
// text also ends the capture, which lets each call start a new one.
std::string census() {
    ::testing::internal::CaptureStdout();
    m2_game_zone_census("at quit");
    return ::testing::internal::GetCapturedStdout();
}

TEST(GameZones, CensusLineOnlyWhileTheGameIsBooted) {
    // A context still bound here would make the first check meaningless, so the test stops at
    // once.
    ASSERT_EQ(gk_os_bound_context(), nullptr);
    EXPECT_EQ(census(), "") << "no guest bound";
    KernelBed bed;
    TestGuest& g = bed.guest();
    // The values all differ, so two words swapped in the output would fail the final comparison;
    // current is expected in decimal, the others in hex.
    const uint32_t words[][2] = {{zones::kZoneBlock, 0x400004},  {zones::kZone1Next, 0x500010}, {zones::kZone1Mark, 0x480000},
                                 {zones::kZone1Temp, 0x490008},  {zones::kZone2Next, 0x900000}, {zones::kZone2Mark, 0x9b8d84},
                                 {zones::kZone2Temp, 0xffffffff}, {zones::kCurrentZone, 2}};
    for (const auto& w : words) g.poke32(w[0], w[1]);
    EXPECT_EQ(census(), "") << "no module booted";
    // The planted words stay the same from here on, so only the booted module, 1 and then 0,
    // decides whether the line appears.
    m2_guest_set_boot_module_host(1, 0x2008);
    EXPECT_EQ(census(), "") << "the shooter";
    m2_guest_set_boot_module_host(0, 0x1008);
    EXPECT_EQ(census(), "[recomp] guest zones at quit: block=0x400004 zone1_next=0x500010 zone1_mark=0x480000 "
                        "zone1_temp=0x490008 zone2_next=0x900000 zone2_mark=0x9b8d84 zone2_temp=0xffffffff current=2\n");
}

}  // namespace
