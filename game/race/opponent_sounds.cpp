// The opponents' engine sounds of a race frame. Built with the race sounds;
// until then the frame plays none.
#include "game/race/session_phases.h"

namespace tessel::game::racing {

void play_opponent_sounds(PPCContext*) {}

}  // namespace tessel::game::racing
