// Guest records made by the game's own routines, turned into bytes a memory
// image can carry. The build runs twice, each time in a fresh translated-
// code bed whose allocations come from a bump allocator at a base of its
// own; a word that differs between the two runs by exactly the bases'
// distance is an address into the build (it becomes a relocated pointer),
// every other word must be the same in both.
//
//     const RelocatableBlock sprite = build_relocatable([&](TranslatedBed& bed, uint32_t allocator) {
//         const uint32_t s = bed.call(allocator, {144, 0});
//         bed.call(kLoadSprite, {s, path, 0, allocator});
//     });
//     const uint32_t at = add_relocatable(image, sprite);  // the record's offset
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/mem_image_maker.h"
#include "support/translated_bed.h"

namespace tessel::testbed {

struct RelocatableBlock {
    std::string bytes;               // what the build allocated, from its first allocation on
    std::vector<uint32_t> pointers;  // offsets of the words that hold an offset into bytes
    bool ok = false;                 // false: the two runs disagreed beyond their addresses
};

// The guest address of the build's allocation routine (a fake: r3 = size,
// r4 = flags; r3 comes back the block's address, 8-aligned, zeroed).
// The game's own file and debug-heap services are not there: the build
// supplies what it reads. The bed's debug allocations (AllocMemDebug) come
// from the same bump, so nothing the build keeps can point outside it.
using RelocatableBuild = std::function<void(TranslatedBed& bed, uint32_t allocator)>;
RelocatableBlock build_relocatable(const RelocatableBuild& build);

// Appends the block to the image (aligned to 8) with its pointers turned
// into relocated image offsets; the block's offset in the image.
uint32_t add_relocatable(MemImageMaker& image, const RelocatableBlock& block);

}  // namespace tessel::testbed
