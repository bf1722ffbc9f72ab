// The profiler's state: the checkpoint log (pairs of section number and
// microsecond time), the section slots that label and nest the sections,
// and the graph row the timeline dump draws with. All of it is guest words.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::profiler {

constexpr uint32_t kAccum = 0x17a84cu;     // s32 section 1 subtracts its time, -1 adds it
constexpr uint32_t kLast = 0x17a850u;      // s32 the accumulator at the last -1
constexpr uint32_t kReported = 0x17a854u;  // s32 kLast at the previous query
constexpr uint32_t kLog = 0x17a85cu;       // u32 the 8,000-byte log block, 0 when none
constexpr uint32_t kLimit = 0x17a860u;     // s32 log words that may be written (1000 or 0)
constexpr uint32_t kCount = 0x17a864u;     // s32 log words written
constexpr uint32_t kEnabled = 0x17a868u;   // u32 logging switch
constexpr uint32_t kSlotCount = 0x17a86cu; // s32 49 once set up
constexpr uint32_t kSemaphore = 0x181a78u; // u32 item
constexpr uint32_t kSlots = 0x181a7cu;     // u32 the ProfileSlot array, 0 when none
constexpr uint32_t kGraph = 0x181a80u;     // 50 characters

constexpr uint32_t kLogBytes = 8000;
constexpr uint32_t kLogWords = 1000;  // the limit: only half the block is used
constexpr uint32_t kSlotTableSlots = 49;
constexpr uint32_t kSlotBytes = 20;
constexpr uint32_t kGraphChars = 50;

// ProfileSlot.
constexpr uint32_t kSlotName = 0;   // u32 label, 0 = not registered
constexpr uint32_t kSlotLevel = 4;  // s32 the section's graph column
constexpr uint32_t kSlotTotal = 8;  // s32 kept by the dump
constexpr uint32_t kSlotEnds = 12;  // s32 ends counted by the dump
constexpr uint32_t kSlotStart = 16; // s32 relative time of the latest start

// Graph row characters.
constexpr uint8_t kIdle = '.', kOpen = '|', kStartMark = '\\', kEndMark = '/', kLevel0Mark = '*',
                  kLine = '-', kCrossing = '+';

// The routines that read and write the graph row (PrGraphRead answers 0
// outside 0 to 49, PrGraphWrite ignores indices outside the row), and the
// dump's markers.
constexpr uint32_t kPrGraphRead = kTextBase + 0x1109cu;
constexpr uint32_t kPrGraphWrite = kTextBase + 0x110ccu;
constexpr uint32_t kProfileTick = kTextBase + 0x11458u;
constexpr uint32_t kProfileTickClear = kTextBase + 0x114c8u;

// PrGraphRead(index) and PrGraphWrite(index, c) called from site.
inline uint8_t graph_read(PPCContext* ctx, int32_t index, uint32_t site) {
    return static_cast<uint8_t>(routine(ctx, kPrGraphRead, site, {static_cast<uint32_t>(index)}));
}
inline void graph_write(PPCContext* ctx, int32_t index, uint8_t c, uint32_t site) {
    routine(ctx, kPrGraphWrite, site, {static_cast<uint32_t>(index), c});
}

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kProfileCheck = kTextBase + 0x112e0u;

}  // namespace tessel::game::profiler
