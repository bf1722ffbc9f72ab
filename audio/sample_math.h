// Sample arithmetic the audio subsystem shares.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tessel {

// A sum or product saturated to a 16-bit sample.
inline int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

}  // namespace tessel
