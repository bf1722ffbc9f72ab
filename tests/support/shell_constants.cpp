#include "support/shell_constants.h"

namespace tessel::testbed::shell_image {

namespace {

// The folio and device names the library's open and close routines import and
// unimport by.
constexpr struct {
    uint32_t addr;
    const char* text;
} kFolioNames[] = {
    {0x173e14u, "audio"}, {0x17324cu, "audio"},       {0x173e48u, "audiopatch"}, {0x173280u, "audiopatch"},
    {0x173e80u, "graphics"}, {0x1732b8u, "graphics"}, {0x173eb8u, "iff"},        {0x1732f0u, "iff"},
    // The device names the triangle-engine and MPEG-still set-ups query for.
    {0x173f9cu, "cmds"},     {0x120c50u, "cmds"},
};

// One ButtonMenu: item count, vertical step 1, no horizontal step, item 0
// current, the choice-count, value and wrap records (0: none) and the
// enabled items.
struct MenuSpec {
    uint32_t addr;
    uint8_t items;
    uint32_t counts, values, wraps;
};
constexpr MenuSpec kMenus[] = {
    {0x17d8ecu, 3, 0, 0, 0},                                   // pause
    {0x17d928u, 9, 0x17d90cu, 0x17d915u, 0x17d91eu},           // options
    {0x17d948u, kMainMenuItems, 0, 0, 0},                      // main
    {0x17d980u, kRaceMenuItems, 0x17d968u, 0x17d96fu, 0x17d976u},  // race set-up
    {0x17da00u, 8, 0x17d9f0u, 0x17d9a0u, 0x17d9f8u},           // car set-up (bank 0, first track)
};
// Choice counts (a clamped item's largest value, a wrapped item's number
// of values) and wrap flags of the three choice records, and the options'
// start values.
constexpr uint8_t kRaceCounts[7] = {kTracks, 2, 3, 1, 1, 1, 1}, kRaceWraps[7] = {1, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kOptionCounts[9] = {1, 1, 1, 1, 1, 4, 10, 10, 2}, kOptionWraps[9] = {0, 0, 0, 0, 0, 1, 0, 0, 0};
constexpr uint8_t kOptionValues[9] = {0, 0, 0, 0, 0, 0, 7, 7, 0};
constexpr uint8_t kCarCounts[8] = {1, 1, 2, 1, 4, 1, 1, 1}, kCarWraps[8] = {0};

void plant_menus(TestGuest& g) {
    for (const MenuSpec& m : kMenus) {
        g.poke8(m.addr + 0, m.items);
        g.poke8(m.addr + 1, 1);
        g.poke32(m.addr + 4, m.counts);
        g.poke32(m.addr + 8, m.values);
        g.poke32(m.addr + 12, m.wraps);
        g.poke32(m.addr + 28, (1u << m.items) - 1);
    }
    g.poke_bytes(0x17d968u, kRaceCounts, 7);
    g.poke_bytes(0x17d976u, kRaceWraps, 7);
    g.poke_bytes(0x17d90cu, kOptionCounts, 9);
    g.poke_bytes(0x17d91eu, kOptionWraps, 9);
    g.poke_bytes(0x17d915u, kOptionValues, 9);
    g.poke_bytes(0x17d9f0u, kCarCounts, 8);
    g.poke_bytes(0x17d9f8u, kCarWraps, 8);
}

}  // namespace

void plant(TestGuest& g) {
    plant_menus(g);
    for (const auto& n : kFolioNames) g.poke_string(n.addr, n.text);
    for (uint32_t k = 0; k < 15; ++k) g.poke32(kPadMap + 4 * k, kPadMapWords[k]);
    g.poke32(kMpegStillDevice, 0xffffffffu);
    g.poke32(kNumLaps, kNumLapsValue);
    g.poke32(kOpponentCount, kOpponentCountValue);
    g.poke32(kNumFrameBuffers, kNumFrameBuffersValue);
}

}  // namespace tessel::testbed::shell_image
