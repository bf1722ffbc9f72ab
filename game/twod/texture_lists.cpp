// Texture-load command lists: the words that bring a loaded texture into the
// triangle engine, built once per texture into the snippets of its records
// and copied into command lists whenever the texture is needed again.
//
// - the PIP list (10 words) loads the palette into PIP memory;
// - the MMDMA list (24 words) moves every chosen level in one block
//   transfer: the whole, uncompressed texture;
// - the texel-load list (9 + 12n words, 6 more when compressed) loads each
//   of the n chosen levels with an engine texel load: a sub-rectangle, or a
//   compressed texture (which must be loaded whole).
// Both texture lists end with the level base addresses, the coordinate
// words and the level count; the load record's `state` snippet views that
// tail of the words so that it can be sent without reloading the texels.
//
// The engine has four level base registers, so a list covers one to four
// levels, and only levels the header has: any other record is refused
// before a word is written.
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

constexpr uint32_t kMmdmaWords = 24, kMmdmaStateWord = 12, kMmdmaStateWords = 12;
constexpr uint32_t kPipWords = 10;
constexpr uint32_t kMaxLevels = 4;
constexpr uint32_t kPipMemory = 0x46000u;
constexpr uint32_t kFmtListTooSmall = 0x150948u;
constexpr uint32_t kFrame = 48;

// The levels a load record brings: its header, the first level f, the
// count n and the shift d from the header's smallest level to the smallest
// loaded one.
struct Levels {
    uint32_t header, first, count;
    int32_t d;
    uint32_t w_min, h_min;
};

Levels levels_of(PPCContext* ctx, uint32_t load) {
    Levels l{};
    l.header = rd32(ctx, load + rect::kHeader);
    l.first = rd16(ctx, load + rect::kFirstLod);
    l.count = rd16(ctx, load + rect::kLodCount);
    l.d = static_cast<int32_t>(rd32(ctx, l.header + hdr::kLodCount) - l.count - l.first);
    l.w_min = shl(rd32(ctx, l.header + hdr::kWidth), l.d);
    l.h_min = shl(rd32(ctx, l.header + hdr::kHeight), l.d);
    return l;
}

// One to four levels, all inside the header's.
bool levels_usable(PPCContext* ctx, const Levels& l) {
    const uint32_t have = rd32(ctx, l.header + hdr::kLodCount);
    return l.count >= 1 && l.count <= kMaxLevels && l.first + l.count <= have;
}

bool compressed(PPCContext* ctx, uint32_t header) { return rd32(ctx, header + hdr::kCompression) != 0; }

bool whole_texture(PPCContext* ctx, uint32_t load, uint32_t header) {
    return rd16(ctx, load + rect::kWidth) == rd32(ctx, header + hdr::kWidth) &&
           rd16(ctx, load + rect::kHeight) == rd32(ctx, header + hdr::kHeight);
}

// One half of a coordinate word pair: the limit (word A) and the mask
// (word B) for one axis of extent e.
void axis_halves(uint32_t mode, uint32_t e, uint32_t n, uint32_t& a, uint32_t& b) {
    const int32_t up = static_cast<int32_t>(n) - 1;
    if (mode == 0) {
        a = e - 1;
        b = 0x3FFu;
    } else {
        a = shr(0x3FFu, up);
        b = shl(e, up) - 1;
    }
}

// Writes 0x1001642C and the coordinate words A and B for extents w x h.
void coordinate_words(PPCContext* ctx, uint32_t& at, uint32_t load, uint32_t w, uint32_t h, uint32_t n) {
    uint32_t ua, ub, va, vb;
    axis_halves(rd16(ctx, load + rect::kUMode), w, n, ua, ub);
    axis_halves(rd16(ctx, load + rect::kVMode), h, n, va, vb);
    wr32(ctx, at, 0x1001642Cu);
    wr32(ctx, at + 4, ((ua << 16) | va) & 0x03FF03FFu);
    wr32(ctx, at + 8, ((ub << 16) | vb) & 0x03FF03FFu);
    at += 12;
}

// Clears then sets the level count in register 0x6408.
void level_count_words(PPCContext* ctx, uint32_t& at, uint32_t n) {
    const uint32_t words[] = {0x10007C08u, 0x0000000Fu, 0x10007408u, (n - 1) & 0xFu};
    for (uint32_t w : words) {
        wr32(ctx, at, w);
        at += 4;
    }
}

void put(PPCContext* ctx, uint32_t& at, uint32_t word) {
    wr32(ctx, at, word);
    at += 4;
}

// Makes sure the load record's list owns at least `need` words: allocates
// them when it has none, replaces a buffer that is too small (with the
// message). Returns 0 or the allocation error.
uint32_t list_words(PPCContext* ctx, uint32_t list, uint32_t need, uint32_t allocator, uint32_t site) {
    if (rd32(ctx, list + snip::kData) != 0) {
        if (rd16(ctx, list + snip::kSize) >= need) return 0;
        kernel(ctx, gs::kPrintf, site, {kFmtListTooSmall});
        routine(ctx, kFreeSnippet, site + 8, {list});
    }
    const uint32_t r = routine(ctx, kAllocSnippetMemcall, site + 0x18, {list, need, allocator});
    if (static_cast<int32_t>(r) >= 0) return 0;
    // No words: nothing may be copied from the list later.
    wr16(ctx, list + snip::kSize, 0);
    return r;
}

uint32_t mmdma_list(PPCContext* ctx, uint32_t load, uint32_t allocator) {
    const Levels l = levels_of(ctx, load);
    if (!levels_usable(ctx, l)) return kFailed;
    const uint32_t list = load + rect::kList;
    if (const uint32_t r = list_words(ctx, list, kMmdmaWords, allocator, 0x4fde8u)) return r;
    wr16(ctx, list + snip::kSize, kMmdmaWords);

    const uint32_t table = rd32(ctx, l.header + hdr::kLods);
    uint32_t a[kMaxLevels] = {};
    a[0] = rd32(ctx, load + rect::kTram);
    uint32_t total = 0;
    for (uint32_t k = 0; k < l.count; ++k) {
        const uint32_t size = rd32(ctx, table + lod::kRecord * (l.first + k) + lod::kSize);
        if (k + 1 < l.count) a[k + 1] = a[k] + size;
        total += size;
    }
    const uint32_t tram_size = (total + 3) & 0xFFFFFFFCu;
    wr32(ctx, load + rect::kTramSize, tram_size);

    const uint32_t words = rd32(ctx, list + snip::kData);
    uint32_t at = words;
    put(ctx, at, 0x1000643Cu);
    put(ctx, at, rd32(ctx, l.header + hdr::kExpansion) & 0x1FFFu);
    put(ctx, at, 0x10006404u);
    put(ctx, at, 0x00000100u);
    put(ctx, at, 0x10006424u);
    put(ctx, at, rd32(ctx, table + lod::kRecord * l.first + lod::kData));
    put(ctx, at, 0x10006414u);
    put(ctx, at, a[0]);
    put(ctx, at, 0x10006428u);
    put(ctx, at, tram_size);
    put(ctx, at, 0x10000014u);
    put(ctx, at, 0x00000001u);
    put(ctx, at, 0x10036414u);
    for (uint32_t k = 0; k < kMaxLevels; ++k) put(ctx, at, a[k]);
    coordinate_words(ctx, at, load, l.w_min, l.h_min, l.count);
    level_count_words(ctx, at, l.count);

    const uint32_t state = load + rect::kState;
    wr32(ctx, state + snip::kData, words + 4 * kMmdmaStateWord);
    wr16(ctx, state + snip::kSize, kMmdmaStateWords);
    wr16(ctx, state + snip::kAllocated, 0);
    return 0;
}

uint32_t texload_list(PPCContext* ctx, uint32_t load, uint32_t allocator) {
    const Levels l = levels_of(ctx, load);
    const bool packed = compressed(ctx, l.header);
    if (packed && !whole_texture(ctx, load, l.header)) return kErrPartialCompressed;
    if (!levels_usable(ctx, l)) return kFailed;
    const uint32_t n = l.count;
    const uint32_t need = 9 + 12 * n + (packed ? 6 : 0);
    const uint32_t list = load + rect::kList, state = load + rect::kState;
    if (const uint32_t r = list_words(ctx, list, need, allocator, 0x501f0u)) return r;
    wr16(ctx, list + snip::kSize, static_cast<uint16_t>(need));
    wr16(ctx, state + snip::kAllocated, 0);

    const uint32_t x = rd32(ctx, l.header + hdr::kExpansion);
    const uint32_t b = (x & 15u) * ((x & 0x1000u) ? 3u : 1u) + ((x >> 4) & 15u) + ((x >> 9) & 1u);
    const uint32_t rw = packed ? l.w_min : shl(rd16(ctx, load + rect::kWidth), l.d);
    const uint32_t rh = packed ? l.h_min : shl(rd16(ctx, load + rect::kHeight), l.d);
    const uint32_t table = rd32(ctx, l.header + hdr::kLods);
    const uint32_t hw = rd32(ctx, l.header + hdr::kWidth);
    const uint32_t rx = rd16(ctx, load + rect::kX), ry = rd16(ctx, load + rect::kY);

    // Level j of the list is level first + j of the texture, n - 1 - j
    // doublings above the smallest loaded one.
    auto shift = [&](uint32_t j) { return static_cast<int32_t>(n - 1 - j); };
    uint32_t a[kMaxLevels] = {};
    a[0] = rd32(ctx, load + rect::kTram);
    for (uint32_t j = 1; j < n; ++j) {
        uint32_t size;
        if (packed) {
            const int32_t s = shift(j - 1);
            size = ((shl(l.w_min, s) * shl(l.h_min, s) * b + 31) >> 3) & ~3u;
        } else {
            size = rd32(ctx, table + lod::kRecord * (l.first + j - 1) + lod::kSize);
        }
        a[j] = a[j - 1] + size;
    }

    const uint32_t words = rd32(ctx, list + snip::kData);
    uint32_t at = words;
    if (packed) {
        const uint32_t c = rd32(ctx, l.header + hdr::kCompression);
        auto type = [&](uint32_t i) { return rd16(ctx, c + comp::kSrcType + 2 * i) & 0x1FFFu; };
        put(ctx, at, 0x10066434u);
        put(ctx, at, (type(1) << 16) + type(0));
        put(ctx, at, (type(3) << 16) + type(2));
        put(ctx, at, x & 0x1FFFu);
        for (uint32_t i = 0; i < 4; ++i) put(ctx, at, rd32(ctx, c + comp::kConstant + 4 * i));
    } else {
        put(ctx, at, 0x1000643Cu);
        put(ctx, at, x & 0x1FFFu);
    }
    for (uint32_t j = 0; j < n; ++j) {
        const int32_t s = shift(j);
        const uint32_t level = l.first + j;
        const uint32_t t = shl(ry, s) * shl(hw, s) + shl(rx, s);
        put(ctx, at, 0x10006404u);
        put(ctx, at, ((t * b) & 7u) | (packed ? 0x400u : 0u));
        put(ctx, at, 0x10006414u);
        put(ctx, at, a[j]);
        put(ctx, at, 0x10026424u);
        put(ctx, at, rd32(ctx, table + lod::kRecord * level + lod::kData) + ((t * b) >> 3));
        put(ctx, at, packed ? shl(l.w_min, s) * shl(l.h_min, s) : shl(rh, s));
        put(ctx, at, (shl(rw, s) * b) * 65536u | shl(l.w_min, s) * b);
        put(ctx, at, 0x10000014u);
        put(ctx, at, 0x00000001u);
    }
    const uint32_t tail = at;
    for (uint32_t j = 0; j < n; ++j) {
        put(ctx, at, 0x10006414u + 4 * j);
        put(ctx, at, a[j]);
    }
    coordinate_words(ctx, at, load, rw, rh, n);
    level_count_words(ctx, at, n);

    wr32(ctx, state + snip::kData, tail);
    wr16(ctx, state + snip::kSize, static_cast<uint16_t>(2 * n + 7));
    return 0;
}

// Whether a load record takes the MMDMA form: the whole, uncompressed
// texture.
bool takes_mmdma(PPCContext* ctx, uint32_t load) {
    const uint32_t header = rd32(ctx, load + rect::kHeader);
    return whole_texture(ctx, load, header) && !compressed(ctx, header);
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// CLT_CreateTxLoadCommandList_memcall(r3 = TexLoadRect, r4 = allocation
// routine): the MMDMA list for a whole uncompressed texture, else the
// texel-load list.
uint64_t FN_CLT_CreateTxLoadCommandList_memcall__5087c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t load = ctx->r[3], allocator = ctx->r[4];
    const uint32_t header = rd32(ctx, load + rect::kHeader);
    const uint32_t builder = takes_mmdma(ctx, load) ? kCreateTxLoadListMMDMA : kCreateTxLoadListTexLoad;
    routine(ctx, builder, 0x508b8u, {load, allocator, header});
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_CreateTxLoadCommandListMMDMA_memcall(r3 = TexLoadRect, r4 =
// allocation routine, r5 = header, unused): 0, -1 for unusable levels, or
// the allocation error.
uint64_t FN_CLT_CreateTxLoadCommandListMMDMA_memcall__4fdc4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[3] = mmdma_list(ctx, ctx->r[3], ctx->r[4]);
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_CreateTxLoadCommandListTexLoad_memcall(as above): 0, 0xE13E1010 for a
// compressed texture with a partial rectangle, -1 for unusable levels, or
// the allocation error.
uint64_t FN_CLT_CreateTxLoadCommandListTexLoad_memcall__501b4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[3] = texload_list(ctx, ctx->r[3], ctx->r[4]);
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_CreatePipCommandList_memcall(r3 = TexPip, r4 = allocation routine).
uint64_t FN_CLT_CreatePipCommandList_memcall__4fc38(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t p = ctx->r[3], allocator = ctx->r[4];
    const uint32_t list = p + pip::kList;
    uint32_t result = 0;
    if (rd32(ctx, list + snip::kData) == 0) {
        result = routine(ctx, kAllocSnippetMemcall, 0x4fc68u, {list, kPipWords, allocator});
        if (static_cast<int32_t>(result) >= 0) wr16(ctx, list + snip::kSize, kPipWords);
    }
    if (static_cast<int32_t>(result) >= 0) {
        uint32_t at = rd32(ctx, list + snip::kData);
        const uint32_t words[] = {0x10006404u, 0x00000200u, 0x10006424u, rd32(ctx, p + pip::kData),
                                  0x10006414u, kPipMemory + 4 * rd16(ctx, p + pip::kFirst),
                                  0x10006428u, 4u * rd16(ctx, p + pip::kCount),
                                  0x10000014u, 0x00000001u};
        for (uint32_t w : words) put(ctx, at, w);
        result = 0;
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_ComputeTxLoadCmdListSize(r3 = TexLoadRect): the word count the
// builders write for it.
uint64_t FN_CLT_ComputeTxLoadCmdListSize__508d4(PPCContext* ctx) {
    const uint32_t load = ctx->r[3];
    const uint32_t header = rd32(ctx, load + rect::kHeader);
    if (header == 0 || takes_mmdma(ctx, load)) {
        ctx->r[3] = kMmdmaWords;
    } else {
        ctx->r[3] = 9 + 12 * rd16(ctx, load + rect::kLodCount) + (compressed(ctx, header) ? 6 : 0);
    }
    return 0;
}

// CLT_ComputePipLoadCmdListSize(): 10.
uint64_t FN_CLT_ComputePipLoadCmdListSize__4fdbc(PPCContext* ctx) {
    ctx->r[3] = kPipWords;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CLT_CreateTxLoadCommandList_memcall__5087c),
    GAME_ROW(FN_CLT_CreateTxLoadCommandListMMDMA_memcall__4fdc4),
    GAME_ROW(FN_CLT_CreateTxLoadCommandListTexLoad_memcall__501b4),
    GAME_ROW(FN_CLT_CreatePipCommandList_memcall__4fc38),
    GAME_ROW(FN_CLT_ComputeTxLoadCmdListSize__508d4),
    GAME_ROW(FN_CLT_ComputePipLoadCmdListSize__4fdbc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
