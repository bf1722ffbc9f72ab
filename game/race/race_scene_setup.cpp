// Phase 5 of the race session task: the scene, the HUD's opening sprites
// and every car's model. Built with the race load; until then the phase
// sets nothing up.
#include "game/race/session_phases.h"

namespace tessel::game::racing::session {

void set_up_scene(PPCContext*, uint32_t) {}

}  // namespace tessel::game::racing::session
