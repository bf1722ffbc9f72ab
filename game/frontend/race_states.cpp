// The state driver's race states: loading (2), the race (3), its end (4)
// and the post-race screens (state 1, sub-states 31 and 32).
#include "game/frontend/state_driver.h"

namespace tessel::game::driver {

void race_loading_state(PPCContext*) {}
void race_state(PPCContext*) {}
void race_end_state(PPCContext*) {}
void post_race_table(PPCContext*) {}
void name_entry(PPCContext*) {}

}  // namespace tessel::game::driver
