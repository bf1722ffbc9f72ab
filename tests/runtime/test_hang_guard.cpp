// Every test of this binary runs under the hang guard (support/hang_guard.h):
// a test left blocked by a fault is named and fails instead of hanging.
#include "support/hang_guard.h"

namespace {

const bool g_guarded = tessel::testbed::install_hang_guard();

}  // namespace
