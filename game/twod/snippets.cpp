// Command-list snippets: a snippet record points at a run of command words
// built once and copied into command lists whenever they are needed. These
// routines copy a snippet's words, reset, release and allocate its buffer;
// every other snippet user of the game builds on them.
//
// A record is empty (no words), owning (allocated != 0: the words came from
// one of the allocators here) or borrowing (words kept elsewhere, allocated
// 0). Only an owning record ever releases anything; `size` is the writer's
// business and survives everything but the reset.
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

// The source-file name string the debug allocator records for these blocks.
constexpr uint32_t kSnippetFile = 0x14af04u;
constexpr uint32_t kLineAlloc = 59, kLineFree = 79;
// The memory-type flag word asking for a size-tracked block.
using libs::kSizeTracked;
constexpr uint32_t kFrame = 32;

// memmove(dest, source's words, source's size x 4); returns dest.
uint32_t move_words(PPCContext* ctx, uint32_t dest, uint32_t source, uint32_t site) {
    const uint32_t words = rd16(ctx, source + snip::kSize);
    return kernel(ctx, kMemMove, site, {dest, rd32(ctx, source + snip::kData), words * 4});
}

// The shared body of both allocators: the old words go first, then the
// block comes from `allocate` (which leaves its address in r3).
template <typename Allocate>
uint32_t alloc_snippet(PPCContext* ctx, uint32_t snippet, uint32_t count, uint32_t free_site, Allocate allocate) {
    routine(ctx, kFreeSnippet, free_site, {snippet});
    const uint32_t block = allocate();
    wr32(ctx, snippet + snip::kData, block);
    if (block == 0) return kErrNoSnippetMemory;
    wr16(ctx, snippet + snip::kAllocated, static_cast<uint16_t>(count));
    return 0;
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// CLT_CopySnippet(r3 = word holding the destination, r4 = source): copies
// the source's words there; the word at r3 and the destination's counts
// stay as they are.
uint64_t FN_CLT_CopySnippet__4ad10(PPCContext* ctx) {
    const uint32_t dest = rd32(ctx, ctx->r[3]);
    move_words(ctx, dest, ctx->r[4], 0x4ad2cu);
    ctx->r[3] = dest;
    return 0;
}

// CLT_CopySnippetData(r3 = a command-list write pointer, r4 = source): the
// same copy at the write pointer, which then moves past the copied words.
uint64_t FN_CLT_CopySnippetData__4ad4c(PPCContext* ctx) {
    const uint32_t wp_word = ctx->r[3], source = ctx->r[4];
    const uint32_t dest = rd32(ctx, wp_word);
    move_words(ctx, dest, source, 0x4ad70u);
    const uint32_t words = rd16(ctx, source + snip::kSize);
    wr32(ctx, wp_word, rd32(ctx, wp_word) + words * 4);
    ctx->r[3] = dest;
    return 0;
}

// CLT_InitSnippet(r3): an empty record.
uint64_t FN_CLT_InitSnippet__4ada8(PPCContext* ctx) {
    const uint32_t snippet = ctx->r[3];
    wr32(ctx, snippet + snip::kData, 0);
    wr16(ctx, snippet + snip::kAllocated, 0);
    wr16(ctx, snippet + snip::kSize, 0);
    return 0;
}

// CLT_FreeSnippet(r3): releases owned words through freeDebug; a borrowing
// or empty record is left as it is. `size` stays.
uint64_t FN_CLT_FreeSnippet__4adc0(PPCContext* ctx) {
    const uint32_t snippet = ctx->r[3];
    if (rd16(ctx, snippet + snip::kAllocated) == 0) return 0;
    frame_enter(ctx, kFrame);
    routine(ctx, kFreeDebug, 0x4addcu, {rd32(ctx, snippet + snip::kData), kSnippetFile, kLineFree});
    wr32(ctx, snippet + snip::kData, 0);
    wr16(ctx, snippet + snip::kAllocated, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_AllocSnippet(r3, r4 = word count): new words from mallocDebug; 0, or
// 0xE13E1006 with the record left empty.
uint64_t FN_CLT_AllocSnippet__4ae18(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t snippet = ctx->r[3], count = ctx->r[4];
    ctx->r[3] = alloc_snippet(ctx, snippet, count, 0x4ae34u, [&] {
        return routine(ctx, kMallocDebug, 0x4ae48u, {count * 4, kSnippetFile, kLineAlloc});
    });
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_AllocSnippet_memcall(r3, r4 = word count, r5 = allocation routine):
// the same, with the words from the caller's routine (r3 = bytes, r4 =
// 0x200).
uint64_t FN_CLT_AllocSnippet_memcall__4ae88(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t snippet = ctx->r[3], count = ctx->r[4], allocator = ctx->r[5];
    ctx->r[3] = alloc_snippet(ctx, snippet, count, 0x4aea8u,
                              [&] { return routine(ctx, allocator, 0x4aebcu, {count * 4, kSizeTracked}); });
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CLT_CopySnippet__4ad10),  GAME_ROW(FN_CLT_CopySnippetData__4ad4c),
    GAME_ROW(FN_CLT_InitSnippet__4ada8),  GAME_ROW(FN_CLT_FreeSnippet__4adc0),
    GAME_ROW(FN_CLT_AllocSnippet__4ae18), GAME_ROW(FN_CLT_AllocSnippet_memcall__4ae88),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
