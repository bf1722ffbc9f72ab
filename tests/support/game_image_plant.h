// The whole game's synthetic image: every subsystem's table of image
// constants planted together, in one fixed order, into a guest or into a
// synthetic image file of the game's real layout (text, data and bss where
// the game's own descriptor puts them). The fixture's game mode boots the
// game's own main over it; the tables stay each subsystem's own, this only
// gathers them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed::game_image {

// One subsystem's planter, by the name a clash report gives it.
struct Planter {
    const char* name;
    std::function<void(TestGuest&)> plant;
};
// Every planter, in the order plant_all runs them (a later one's bytes win
// where two write the same byte).
const std::vector<Planter>& planters();

// Runs every planter into g.
void plant_all(TestGuest& g);

// A byte of the image's text or data that two planters set to different
// values: the earlier and the later planter (whose value the image keeps).
struct Clash {
    uint32_t addr;
    const char* first;
    const char* second;
    uint8_t first_value, second_value;
};
// Every clash inside the image's text and data, in address order.
std::vector<Clash> clashes();

// A synthetic image of the game's layout (name, file, sections and bss of
// the game's descriptor) whose text and data hold what plant_all leaves
// there, zero elsewhere. Its size and digest are those of its own bytes.
// The object lives for the process: the guest registry keeps pointers into
// its descriptor.
SyntheticImage& planted_image();

}  // namespace tessel::testbed::game_image
