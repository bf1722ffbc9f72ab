// Doubly linked lists, named nodes and tag lists that the guest keeps in its
// own memory, maintained directly on guest memory. Every link is checked
// against the end of guest memory before it is followed or written through,
// and every walk is bounded, so a corrupted list ends a call early.
//
// List header at L: +0 unused, +4 head anchor (first node, L + 8 when empty),
// +8 zero, +12 tail anchor (last node, L + 4 when empty). Node at N: +0
// forward link, +4 back link, +16 name address.
#pragma once

#include <cstdint>

namespace tessel::gk {
constexpr uint32_t kListWalkLimit = 4096;
constexpr uint32_t kNameCompareLimit = 256;
constexpr uint32_t kTagEnd = 0;
constexpr uint32_t kTagSkip = 0xffffffffu;
constexpr uint32_t kTagJump = 0xfffffffeu;
}  // namespace tessel::gk

extern "C" {
void gk_PrepList(uint32_t list);
void gk_AddHead(uint32_t list, uint32_t node);
void gk_AddTail(uint32_t list, uint32_t node);
uint32_t gk_RemHead(uint32_t list);
uint32_t gk_RemTail(uint32_t list);
void gk_RemNode(uint32_t node);
// Inserts before the first node for which the guest comparison (called with
// r3 = new node, r4 = list node on the calling task's context) answers
// non-zero, else last.
void gk_UniversalInsertNode(uint32_t list, uint32_t node, uint32_t compare);
uint32_t gk_FindNamedNode(uint32_t list, uint32_t name);
uint32_t gk_FindTagArg(uint32_t tags, uint32_t tag);
}
