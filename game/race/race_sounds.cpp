// Phase 6 of the race session task and its teardown step: the race sound
// block. Built with the race sounds; until then neither step acts.
#include "game/race/session_phases.h"

namespace tessel::game::racing::session {

void set_up_sounds(PPCContext*) {}
void tear_down_sounds(PPCContext*) {}

}  // namespace tessel::game::racing::session
