// Command-list routines that write triangle-engine command words: clearing
// the destination frame buffer with a colour-filled rectangle, pointing the
// destination blender's source read at the current destination bitmap, and
// the attribute snippets of the destination blender and the texture unit,
// where each attribute is a bit field placed through a table of the image.
#include "game/game.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/twod/twod.h"

namespace tessel::game {
namespace {

// Callees.
constexpr uint32_t kAssert = 0x1740d0u;
using libs::kLookupItem, libs::kMemSet;

// Image data of the clear.
constexpr uint32_t kConstK = 0x1718b4u;
constexpr uint32_t kAssertText = 0x1718b8u, kAssertFile = 0x1718e5u;

constexpr uint32_t kNotSet = 0xE13E1005u;

// The GState's command-list write pointer.
constexpr uint32_t kWritePointer = 8;

// The destination bitmap record of the GState.
uint32_t dest_bitmap(PPCContext* ctx, uint32_t gs, uint32_t site) {
    ctx->r[3] = gs;
    game::call(ctx, gs::kGsGetDestBuffer, site);
    return selector_call(ctx, 1, kLookupItem, site + 8);
}

using twod::reserve;

// The plain setters' tables and what they answer for a null snippet.
struct SnippetKind {
    const AttributeListKind& list;
    uint32_t table;
    uint32_t null_result;
};
constexpr uint32_t kDblPreset[][2] = {
    {0, 0x10019808u},  {3, 0x1001981Cu},  {6, 0x10049830u},  {12, 0x10009848u}, {14, 0x100D9850u},
    {29, 0x10019008u}, {32, 0x1001901Cu}, {35, 0x10049030u}, {41, 0x10009048u}, {43, 0x100D9050u},
};
constexpr uint32_t kTxPreset[][2] = {
    {0, 0x10027C08u}, {4, 0x10037C40u}, {9, 0x10027408u}, {10, 0x00002000u}, {13, 0x10037440u},
};

}  // namespace

const AttributeListKind kDblAttributeList = {58, 29, kDblPreset, 10};
const AttributeListKind kTxAttributeList = {18, 9, kTxPreset, 5};

namespace {

const SnippetKind kDbl = {kDblAttributeList, 0x171b04u, libs::kErrNoSnippet};
const SnippetKind kTx = {kTxAttributeList, 0x1720b4u, 0xffffffffu};

// One table entry: mask, shift and the index of its mask word.
struct Attribute {
    uint32_t mask, shift, index;
};

Attribute attribute(PPCContext* ctx, uint32_t table, uint32_t n) {
    const uint32_t e = table + 12 * n;
    return {rd32(ctx, e), rd32(ctx, e + 4), rd32(ctx, e + 8)};
}

// The attribute's mask word and value word both lie inside the snippet's
// words; a table entry pointing elsewhere is refused before anything is
// written.
bool inside(PPCContext* ctx, uint32_t snippet, const AttributeListKind& kind, const Attribute& a) {
    const uint32_t count = rd16(ctx, snippet + 4);
    return a.index < count && a.index + kind.partner < count;
}

uint32_t shift_left(uint32_t v, uint32_t s) { return s >= 32 ? 0u : v << s; }
uint32_t shift_right(uint32_t v, uint32_t s) { return s >= 32 ? 0u : v >> s; }

uint32_t set_attribute(PPCContext* ctx, const SnippetKind& kind, uint32_t site) {
    if (ctx->r[3] == 0) return kind.null_result;
    return set_list_attribute(ctx, kind.list, kind.table, twod::kAllocSnippet, 0, libs::kErrNoSnippet, site);
}

uint32_t get_attribute(PPCContext* ctx, const SnippetKind& kind) {
    const uint32_t snippet = ctx->r[3], n = ctx->r[4], out = ctx->r[5];
    if (snippet == 0 || rd32(ctx, snippet) == 0) return libs::kErrNoSnippet;
    const Attribute a = attribute(ctx, kind.table, n);
    if (!inside(ctx, snippet, kind.list, a)) return libs::kErrNoSnippet;
    const uint32_t words = rd32(ctx, snippet);
    if ((rd32(ctx, words + 4 * a.index) & a.mask) == 0) return kNotSet;
    wr32(ctx, out, shift_right(rd32(ctx, words + 4 * (a.index + kind.list.partner)) & a.mask, a.shift));
    return 0;
}

uint32_t ignore_attribute(PPCContext* ctx, const SnippetKind& kind) {
    const uint32_t snippet = ctx->r[3], n = ctx->r[4];
    if (snippet == 0 || rd32(ctx, snippet) == 0) return libs::kErrNoSnippet;
    const Attribute a = attribute(ctx, kind.table, n);
    if (!inside(ctx, snippet, kind.list, a)) return libs::kErrNoSnippet;
    const uint32_t words = rd32(ctx, snippet);
    wr32(ctx, words + 4 * a.index, 0);
    wr32(ctx, words + 4 * (a.index + kind.list.partner), 0);
    return 0;
}

constexpr uint32_t kFrame = 64;

}  // namespace

void attribute_list_defaults(PPCContext* ctx, const AttributeListKind& kind, uint32_t snippet, uint32_t site) {
    wr16(ctx, snippet + 4, static_cast<uint16_t>(kind.words));
    const uint32_t words = rd32(ctx, snippet);
    ctx->r[3] = words;
    ctx->r[4] = 0;
    ctx->r[5] = 4 * kind.words;
    selector_call(ctx, 1, kMemSet, site);
    for (uint32_t i = 0; i < kind.preset_count; ++i) wr32(ctx, words + 4 * kind.preset[i][0], kind.preset[i][1]);
}

uint32_t set_list_attribute(PPCContext* ctx, const AttributeListKind& kind, uint32_t table, uint32_t alloc_routine,
                            uint32_t allocator, uint32_t refused, uint32_t site) {
    const uint32_t snippet = ctx->r[3], n = ctx->r[4], value = ctx->r[5];
    if (rd32(ctx, snippet) == 0) {
        ctx->r[3] = snippet;
        ctx->r[4] = kind.words;
        ctx->r[5] = allocator;
        game::call(ctx, alloc_routine, site);
        const uint32_t r = ctx->r[3];
        if (static_cast<int32_t>(r) < 0) return r;
        attribute_list_defaults(ctx, kind, snippet, site + 0x20);
    }
    const Attribute a = attribute(ctx, table, n);
    if (!inside(ctx, snippet, kind, a)) return refused;
    const uint32_t words = rd32(ctx, snippet);
    const uint32_t mask_word = words + 4 * a.index, value_word = mask_word + 4 * kind.partner;
    wr32(ctx, mask_word, rd32(ctx, mask_word) | a.mask);
    wr32(ctx, value_word, (rd32(ctx, value_word) & ~a.mask) | (shift_left(value, a.shift) & a.mask));
    return 0;
}

}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// Clears the destination frame buffer: the image's clear snippet, then the
// blender set-up and one four-vertex rectangle over the whole bitmap in the
// colour f1..f4 (37 words, 41 with the Z words of r5's low byte).
uint64_t FN_CLT_ClearFrameBuffer__7143c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], zsel = ctx->r[4], zwords = ctx->r[5] & 0xffu;
    const float colour[4] = {ctx->f[1], ctx->f[2], ctx->f[3], ctx->f[4]};
    const uint32_t bitmap = dest_bitmap(ctx, gs, 0x71470u);
    const uint32_t width = rd32(ctx, bitmap + gs::bitmap::kWidth), height = rd32(ctx, bitmap + gs::bitmap::kHeight);
    reserve(ctx, gs, rd16(ctx, game::libs::kClearSnippet + 4) + 41u, 0x714a0u);
    ctx->r[3] = gs + kWritePointer;
    ctx->r[4] = game::libs::kClearSnippet;
    game::call(ctx, twod::kCopySnippetData, 0x714b0u);

    const uint32_t start = rd32(ctx, gs + kWritePointer);
    append(ctx, gs, 0x10009008u);
    append(ctx, gs, 0x0000000Fu);
    append(ctx, gs, 0x10009808u);
    append(ctx, gs, zwords == 0 ? 0x660u : 0x60u);
    append(ctx, gs, 0x1000800Cu);
    append(ctx, gs, 0);
    if (zwords != 0) {
        append(ctx, gs, 0x10008040u);
        append(ctx, gs, (zsel & 1u) ? 0x3Fu : 0x2Au);
        append(ctx, gs, 0x10008048u);
        append(ctx, gs, 0);
    }
    const float k = G(kConstK);
    const float w = guest_utof(ctx, width, 0x71580u);
    const float h = guest_utof(ctx, height, 0x71590u);
    append(ctx, gs, 0x200D0003u);
    const float corners[4][2] = {{k, k}, {k, h}, {w, k}, {w, h}};
    for (const auto& c : corners) {
        append_f(ctx, gs, c[0]);
        append_f(ctx, gs, c[1]);
        for (float v : colour) append_f(ctx, gs, v);
        append_f(ctx, gs, k);
    }
    append(ctx, gs, 0x10000014u);
    append(ctx, gs, 0x20u);
    if (rd32(ctx, gs + kWritePointer) > start + 164) {
        ctx->r[3] = kAssertText;
        ctx->r[4] = kAssertFile;
        ctx->r[5] = 62;
        game::call(ctx, kAssert, 0x71680u);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Points the destination blender's source read at the current destination
// bitmap. Host code calls it directly with the game's GState.
uint64_t FN_CLT_SetSrcToCurrentDest__71d74(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const uint32_t bitmap = dest_bitmap(ctx, gs, 0x71d90u);
    reserve(ctx, gs, 9, 0x71da8u);
    append(ctx, gs, 0x10000014u);
    append(ctx, gs, 0x20u);
    append(ctx, gs, 0x10008034u);
    append(ctx, gs, rd32(ctx, bitmap + gs::bitmap::kBuffer));
    append(ctx, gs, 0x10008038u);
    append(ctx, gs, rd32(ctx, bitmap + gs::bitmap::kWidth) & 0x7ffu);
    append(ctx, gs, 0x1000803Cu);
    append(ctx, gs, 0);
    append(ctx, gs, 0x10008030u);
    append(ctx, gs, rd32(ctx, bitmap + gs::bitmap::kType) == gs::bitmap::kType32 ? 3u : 2u);
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_CLT_SetDblAttribute__718f0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t r = set_attribute(ctx, kDbl, 0x71920u);
    ctx->r[3] = r;
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_CLT_GetDblAttribute__71a44(PPCContext* ctx) {
    ctx->r[3] = get_attribute(ctx, kDbl);
    return 0;
}

uint64_t FN_CLT_IgnoreDblAttribute__71ab8(PPCContext* ctx) {
    ctx->r[3] = ignore_attribute(ctx, kDbl);
    return 0;
}

uint64_t FN_CLT_SetTxAttribute__71ee0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t r = set_attribute(ctx, kTx, 0x71f10u);
    ctx->r[3] = r;
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_CLT_GetTxAttribute__71ff4(PPCContext* ctx) {
    ctx->r[3] = get_attribute(ctx, kTx);
    return 0;
}

uint64_t FN_CLT_IgnoreTxAttribute__72068(PPCContext* ctx) {
    ctx->r[3] = ignore_attribute(ctx, kTx);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CLT_ClearFrameBuffer__7143c),   GAME_ROW(FN_CLT_SetSrcToCurrentDest__71d74),
    GAME_ROW(FN_CLT_SetDblAttribute__718f0),    GAME_ROW(FN_CLT_GetDblAttribute__71a44),
    GAME_ROW(FN_CLT_IgnoreDblAttribute__71ab8), GAME_ROW(FN_CLT_SetTxAttribute__71ee0),
    GAME_ROW(FN_CLT_GetTxAttribute__71ff4),     GAME_ROW(FN_CLT_IgnoreTxAttribute__72068),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
