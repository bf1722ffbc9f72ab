// The two readers of an M2_ environment switch that need no more than the C
// library: headers that every translated unit includes use these, and the
// rules built on them are in base/env_switch.h.
#pragma once

#include <cstdlib>

namespace tessel::env {

// Raw value, or nullptr when unset.
inline const char* raw(const char* name) { return std::getenv(name); }

// On when set at all, also when empty.
inline bool is_set(const char* name) { return raw(name) != nullptr; }

}  // namespace tessel::env
