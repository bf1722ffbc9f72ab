// The game's memory zones as the host reads them: the words of the game
// image where the game's zone routines keep their block (taken from the
// kernel at start-up), each zone's allocation point, mark and temporary
// mark, and the current zone. Zone 1 grows up from the block's base, zone
// 2 down from its top; freeing a zone moves its allocation point back to
// its mark.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

namespace tessel::enhancements {

constexpr uint32_t kZoneBlock = 0x187708u;
constexpr uint32_t kZone2Next = 0x18770cu;
constexpr uint32_t kZone1Next = 0x187710u;
constexpr uint32_t kZone1Mark = 0x187714u;
constexpr uint32_t kZone1Temp = 0x187718u;
constexpr uint32_t kZone2Mark = 0x18771cu;
constexpr uint32_t kZone2Temp = 0x187720u;
constexpr uint32_t kCurrentZone = 0x187724u;

struct GameZones {
    uint32_t block;
    uint32_t zone1_next, zone1_mark, zone1_temp;
    uint32_t zone2_next, zone2_mark, zone2_temp;
    uint32_t current;
};
GameZones read_game_zones(PPCContext* ctx);

}  // namespace tessel::enhancements

extern "C" {
// With the game running on a bound guest: its zones on one census line,
// "[recomp] guest zones <when>: block=... zone1_next=... ... current=..."
// (nothing otherwise). The host's teardown prints it at the quit.
void m2_game_zone_census(const char* when);
}
