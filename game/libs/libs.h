// Game library routines that host code enters directly by their guest
// addresses' host functions, on the calling guest context.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "runtime/ppc_context.h"

// Library routines other subsystems call, by their guest addresses.
namespace tessel::game::libs {

}  // namespace tessel::game::libs

namespace tessel::game {

// An attribute list: two equal blocks of register writes (clear bits, then
// set bits) in a snippet's words. words: the list's length; partner: the
// distance from a clear-block word to its set-block word; preset: the
// (index, word) pairs of a new list, every other word 0.
struct AttributeListKind {
    uint32_t words;
    uint32_t partner;
    const uint32_t (*preset)[2];
    uint32_t preset_count;
};
extern const AttributeListKind kDblAttributeList;  // 58 words, destination blender
extern const AttributeListKind kTxAttributeList;   // 18 words, texture mapper

// The default list in a snippet that has just received kind.words words:
// its size, the words cleared with the kernel's memset (from call site
// site), then the preset words.
void attribute_list_defaults(PPCContext* ctx, const AttributeListKind& kind, uint32_t snippet, uint32_t site);

// Sets attribute r4 to value r5 in the list of snippet r3 (not 0) through
// the attribute table at `table` (12 bytes per attribute: mask, shift,
// clear-block word index). An empty snippet first gets its words from
// alloc_routine (r3 = snippet, r4 = kind.words, r5 = allocator; a negative
// r3 is returned) and the default list. An entry naming a word outside the
// list's blocks answers `refused` with nothing written. Returns 0 when set.
uint32_t set_list_attribute(PPCContext* ctx, const AttributeListKind& kind, uint32_t table, uint32_t alloc_routine,
                            uint32_t allocator, uint32_t refused, uint32_t site);

}  // namespace tessel::game

extern "C" {
// CreateAttachment(r3 instrument, r4 sample, r5 tag array or 0): r3 = the
// attachment item, 0 or a negative error.
uint64_t FN_CreateAttachment__73394(PPCContext* ctx);
// CLT_SetSrcToCurrentDest(r3 GState): points the destination blender's
// source read at the current destination bitmap.
uint64_t FN_CLT_SetSrcToCurrentDest__71d74(PPCContext* ctx);
}
