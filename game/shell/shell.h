// Shell routines other subsystems call: memory zones, memory images, the
// event broker's control-port copy, the analog sticks and the game's
// random numbers. Each is the guest address of a translated routine.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::shell {

// Option and card words the shell sets and the front end reads.
constexpr uint32_t kAutoControlType = 0x17cde8u;  // nonzero: a pad's control type is chosen for it
constexpr uint32_t kCardChanged = 0x17cdf0u;      // g_card_changed: a card went in or out

// Control ports (the event broker's client).
constexpr uint32_t kGetCPortData = kTextBase + 0x0f9a8u;
// The event broker: its item type, and the size of a configure message
// (the control-port client's and the card-event listener's).
constexpr uint32_t kBrokerType = 0x10a;
constexpr uint32_t kBrokerConfigSize = 108;
// Analog sticks.
constexpr uint32_t kInitJoyStick = kTextBase + 0x1e3f0u;
// Memory images.
constexpr uint32_t kReadInMemImage = kTextBase + 0x1f638u;
constexpr uint32_t kFreeMemImageExtraBlock = kTextBase + 0x1f874u;
constexpr uint32_t kNextMemImagePointer = kTextBase + 0x1f8e0u;
// Memory zones.
constexpr uint32_t kMemSetZone = kTextBase + 0x25d54u;
constexpr uint32_t kMemDefineTemp = kTextBase + 0x25da4u;
constexpr uint32_t kMemFreeZone = kTextBase + 0x25ddcu;
constexpr uint32_t kMemFreeTemp = kTextBase + 0x25e80u;
constexpr uint32_t kMemAllocAlignOffset = kTextBase + 0x25f98u;
constexpr uint32_t kMemAllocAlign = kTextBase + 0x260c4u;
constexpr uint32_t kMemAlloc = kTextBase + 0x260ecu;
// Random numbers.
constexpr uint32_t kRand2 = kTextBase + 0x261acu;

}  // namespace tessel::game::shell
