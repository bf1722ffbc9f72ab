/*
 * Finds the pointers in a built block without knowing its layout. The same build runs twice, each
 * time in a fresh bed, with its allocations at two different bases; a word that differs by exactly
 * the distance between the bases is a pointer into the block. build_relocatable turns such words
 * into offsets and lists their places, and add_relocatable turns them back into pointers inside an
 * image. The build must be deterministic, since a difference of another kind fails it.
 */
#include "support/relocatable_build.h"

#include <cstdio>

namespace tessel::testbed {
namespace {

// The two bases of the bump and the room above each; the allocation
// routine's address (the game's own model-system allocator, faked).
constexpr uint32_t kBases[2] = {0x2000000u, 0x2800000u};
// Less than the 0x800000 between the bases, so the two ranges do not overlap.
constexpr uint32_t kRoom = 0x400000u;
constexpr uint32_t kAllocator = 0x123a40u;
// The kernel's debug allocation and free.
constexpr uint32_t kAllocMemDebug = 57, kFreeMemDebug = 59;

uint32_t word_at(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// One run of the build with its bump at base: the bytes it allocated.
std::string run_at(const RelocatableBuild& build, uint32_t base, bool* full) {
    TranslatedBed bed;
    uint32_t next = base;
    auto bump = [&next, base, full](uint32_t size) {
        next = (next + 7u) & ~7u;
        if (next + size > base + kRoom) {
            *full = true;
            return 0u;
        }
        const uint32_t at = next;
        next += size;
        return at;
    };
    // Both fakes hold the same next by reference, so the two allocation routes share one run of
    // addresses.
    bed.fake(kAllocator, [bump](PPCContext* c) { c->r[3] = bump(static_cast<uint32_t>(c->r[3])); });
    bed.kernel(kAllocMemDebug, [bump](PPCContext* c) { return bump(static_cast<uint32_t>(c->r[3])); });
    bed.kernel(kFreeMemDebug, [](PPCContext*) { return 0u; });
    build(bed, kAllocator);
    return std::string(reinterpret_cast<const char*>(bed.guest().mem() + base), next - base);
}

}  // namespace

RelocatableBlock build_relocatable(const RelocatableBuild& build) {
    RelocatableBlock out;
    bool full = false;
    const std::string a = run_at(build, kBases[0], &full);
    const std::string b = run_at(build, kBases[1], &full);
    if (full || a.size() != b.size()) {
        std::fprintf(stderr, "[relocatable] the two runs allocated %zu and %zu bytes%s\n", a.size(), b.size(),
                     full ? " (out of room)" : "");
        return out;
    }
    const uint32_t distance = kBases[1] - kBases[0];
    out.bytes = a;
    for (size_t at = 0; at + 4 <= a.size(); at += 4) {
        const uint32_t x = word_at(a, at), y = word_at(b, at);
        if (x == y) continue;
        // 0x2000010 against 0x2800010 passes and becomes offset 0x10. An x equal to the block's
        // end is accepted too, for pointers one past the last byte.
        if (y - x != distance || x < kBases[0] || x > kBases[0] + a.size()) {
            std::fprintf(stderr, "[relocatable] word +%zu is %#x in one run and %#x in the other\n", at, x, y);
            return out;
        }
        const uint32_t offset = x - kBases[0];
        for (size_t i = 0; i < 4; ++i) out.bytes[at + i] = static_cast<char>(offset >> (24 - 8 * i));
        out.pointers.push_back(static_cast<uint32_t>(at));
    }
    out.ok = true;
    return out;
}

uint32_t add_relocatable(MemImageMaker& image, const RelocatableBlock& block) {
    while (image.end() % 8) image.zeros(1);
    const uint32_t at = image.add(block.bytes);
    for (uint32_t p : block.pointers) {
        const uint32_t at_word = at + p;
        uint32_t offset = 0;
        for (size_t i = 0; i < 4; ++i) offset = offset << 8 | static_cast<uint8_t>(block.bytes[p + i]);
        // Offset 0x10 in a block placed at 0x100 becomes a pointer to 0x110.
        image.put_pointer(at_word, at + offset);
    }
    return at;
}

}  // namespace tessel::testbed
