// The debug watch list: modules register their own variables (integers,
// floats or texts) as DbgVar nodes in one ring, and a debug screen draws
// up to six of them and lets the pad step the selected one. Nodes belong
// to the modules that register them; the list only links them.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::dbg {

// DbgVar (24 bytes).
constexpr uint32_t kVariable = 0;  // u32 the watched word; for texts the text itself
constexpr uint32_t kKind = 4;      // s32 1 integer, 2 float, 3 text
constexpr uint32_t kStep = 8;      // f32 one pad step; integers use its integer part
constexpr uint32_t kName = 12;     // u32 label
constexpr uint32_t kNext = 16;     // u32 ring links
constexpr uint32_t kPrev = 20;

constexpr int32_t kKindInt = 1, kKindFloat = 2, kKindText = 3;

// The default list word (the selected node, 0 when empty) and the pad
// auto-repeat counter.
constexpr uint32_t kDefaultList = 0x17a858u;
constexpr uint32_t kRepeat = 0x17a848u;

constexpr uint32_t kDbgAdd = kTextBase + 0x10c18u;
constexpr uint32_t kDbgRemove = kTextBase + 0x10c60u;
constexpr uint32_t kDbgIncrement = kTextBase + 0x10d18u;
constexpr uint32_t kDbgDecrement = kTextBase + 0x10d78u;
constexpr uint32_t kDbgPrintVar = kTextBase + 0x10dd8u;

}  // namespace tessel::game::dbg
