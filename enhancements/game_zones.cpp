/*
 * Copies the game's eight zone words out of guest memory and prints them as one diagnostic line,
 * writing nothing back. The census stays silent unless a context with memory is bound and the game
 * is active.
 */
#include "enhancements/game_zones.h"

#include <cstdio>

#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/guest_memory.h"

namespace tessel::enhancements {

// The values follow the field order of GameZones, not address order: zone 2's next word lies
// before zone 1's.
GameZones read_game_zones(PPCContext* ctx) {
    return {rd32(ctx, kZoneBlock), rd32(ctx, kZone1Next), rd32(ctx, kZone1Mark), rd32(ctx, kZone1Temp),
            rd32(ctx, kZone2Next), rd32(ctx, kZone2Mark), rd32(ctx, kZone2Temp), rd32(ctx, kCurrentZone)};
}

}  // namespace tessel::enhancements

extern "C" void m2_game_zone_census(const char* when) {
    PPCContext* ctx = gk_os_bound_context();
    if (ctx == nullptr || ctx->mem == nullptr || !m2_guest_game_active()) return;
    const tessel::enhancements::GameZones z = tessel::enhancements::read_game_zones(ctx);
    std::printf("[recomp] guest zones %s: block=%#x zone1_next=%#x zone1_mark=%#x zone1_temp=%#x zone2_next=%#x "
                "zone2_mark=%#x zone2_temp=%#x current=%u\n",
                when, z.block, z.zone1_next, z.zone1_mark, z.zone1_temp, z.zone2_next, z.zone2_mark, z.zone2_temp,
                z.current);
}
