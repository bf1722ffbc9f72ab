// Link-time fallbacks for the runtime's game-root entry points, used when the
// runtime that owns the explicit game root is not part of the build: nothing
// is kept and the query answers the empty text. The runtime's own (strong)
// definitions replace these.
#include "host/game_root.h"

extern "C" {

__attribute__((weak)) const char* m2_recomp_get_game_root(void) { return ""; }

__attribute__((weak)) void m2_recomp_set_game_root(const char*) {}

}
