// The small services sprites rest on: the destination-blend and texture
// attribute lists a sprite carries (built and edited through the caller's
// allocation routine), 2D matrix arithmetic over the shared unit matrix,
// the library's set-up (a whole-degree cosine table, no texture loaded)
// and two debug printers.
//
// A 2D matrix is nine f32, row-major; a point maps to
// x' = m0·x + m1·y + m2, y' = m3·x + m4·y + m5, and m6..m8 are carried
// untouched. Products round exactly as the game's code did: where two
// products are summed, the second is rounded first and fused with the
// first.
#include "game/libs/libs.h"
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

// The _memcall setters' attribute tables (image data).
constexpr uint32_t kDblTable = 0x14CFE8u, kTxTable = 0x14D388u;

// Image constants: degree-to-angle scale k1 / k2, and the values the unit
// matrix holds off the diagonal (z0) and on it (u1).
constexpr uint32_t kK1 = 0x14D8C0u, kK2 = 0x14D8C4u, kZ0 = 0x14D8C8u, kU1 = 0x14D8CCu;
constexpr uint32_t kFmtMatrixRow = 0x14D8D0u, kFmtPoint = 0x14D8E7u;
constexpr uint32_t kPostMult = kTextBase + 0x4d518u, kPreMult = kTextBase + 0x4d5bcu;
constexpr uint32_t kFrame = 48;

uint32_t m(uint32_t matrix, uint32_t i) { return matrix + 4 * i; }

// A := B x A: B is applied after A.
void post_mult(PPCContext* ctx, uint32_t a, uint32_t b) {
    float x[6], y[6];
    for (uint32_t i = 0; i < 6; ++i) x[i] = rd_f32(ctx, m(a, i));
    auto bb = [&](uint32_t i) { return rd_f32(ctx, m(b, i)); };
    y[0] = ppc_fma_single(x[0], bb(0), x[3] * bb(1));
    y[1] = ppc_fma_single(x[1], bb(0), x[4] * bb(1));
    y[2] = ppc_fma_single(x[2], bb(0), x[5] * bb(1)) + bb(2);
    y[3] = ppc_fma_single(x[0], bb(3), x[3] * bb(4));
    y[4] = ppc_fma_single(x[1], bb(3), x[4] * bb(4));
    y[5] = ppc_fma_single(x[2], bb(3), x[5] * bb(4)) + bb(5);
    for (uint32_t i = 0; i < 6; ++i) wr_f32(ctx, m(a, i), y[i]);
}

// A := A x B: B acts first.
void pre_mult(PPCContext* ctx, uint32_t a, uint32_t b) {
    float x[6];
    for (uint32_t i = 0; i < 6; ++i) x[i] = rd_f32(ctx, m(a, i));
    auto bb = [&](uint32_t i) { return rd_f32(ctx, m(b, i)); };
    const float y[6] = {
        ppc_fma_single(x[0], bb(0), x[1] * bb(3)),
        ppc_fma_single(x[0], bb(1), x[1] * bb(4)),
        ppc_fma_single(x[1], bb(5), ppc_fma_single(x[0], bb(2), x[2])),
        ppc_fma_single(x[3], bb(0), x[4] * bb(3)),
        ppc_fma_single(x[3], bb(1), x[4] * bb(4)),
        ppc_fma_single(x[4], bb(5), ppc_fma_single(x[3], bb(2), x[5])),
    };
    for (uint32_t i = 0; i < 6; ++i) wr_f32(ctx, m(a, i), y[i]);
}

// The product routine at `routine` with r3 = matrix, r4 = the unit matrix.
void multiply_by_unit(PPCContext* ctx, uint32_t routine_addr, uint32_t matrix, uint32_t site) {
    routine(ctx, routine_addr, site, {matrix, kUnitMatrix});
}

// Whole degrees into 0..359.
uint32_t whole_turn(int32_t angle) {
    if (angle >= 0) return static_cast<uint32_t>(angle) % 360u;
    uint32_t rest = 0u - static_cast<uint32_t>(angle);
    if (rest > 360u) rest = (rest - 1u) % 360u + 1u;  // 360 off while it exceeds 360
    return 360u - rest;
}

void print_floats(PPCContext* ctx, uint32_t format, const float* v, uint32_t n, uint32_t site) {
    ctx->r[3] = format;
    for (uint32_t i = 0; i < n; ++i) ctx->f[1 + i] = v[i];
    ctx->cr |= kCrFloatArgs;
    selector_call(ctx, 1, gs::kPrintf, site);
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// CLT_AllocDblAttributeList_memcall(r3 = snippet, r4 = allocation routine):
// new words holding the default destination-blend list; 0 or the
// allocation error.
uint64_t FN_CLT_AllocDblAttributeList_memcall__4cd90(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t snippet = ctx->r[3];
    uint32_t r = routine(ctx, kAllocSnippetMemcall, 0x4cdb0u, {snippet, kDblAttributeList.words, ctx->r[4]});
    if (static_cast<int32_t>(r) >= 0) {
        attribute_list_defaults(ctx, kDblAttributeList, snippet, 0x4cde0u);
        r = 0;
    }
    ctx->r[3] = r;
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_SetDblAttribute_memcall(r3 = snippet, r4 = attribute, r5 = value,
// r6 = allocation routine): 0, 0xE13E1009 for no snippet or an attribute
// outside the list, or the allocation error.
uint64_t FN_CLT_SetDblAttribute_memcall__4ce78(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[3] = ctx->r[3] == 0 ? kErrNoSnippet
                               : set_list_attribute(ctx, kDblAttributeList, kDblTable, kAllocSnippetMemcall,
                                                    ctx->r[6], kErrNoSnippet, 0x4cebcu);
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_SetTxAttribute_memcall(as above): the texture twin; -1 for no
// snippet or an attribute outside the list.
uint64_t FN_CLT_SetTxAttribute_memcall__4d258(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[3] = ctx->r[3] == 0 ? kFailed
                               : set_list_attribute(ctx, kTxAttributeList, kTxTable, kAllocSnippetMemcall,
                                                    ctx->r[6], kFailed, 0x4d29cu);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_Init(): the cosine of every whole degree, and no texture loaded.
uint64_t FN_TwoD_Init__4d478(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    for (int32_t i = 0; i < 360; ++i) {
        const float degrees = guest_itof(ctx, i, 0x4d4a4u);
        ctx->f[1] = (degrees / G(kK2)) * G(kK1);
        call(ctx, game::libs::kCos, 0x4d4c0u);
        wr_f32(ctx, kCosTable + 4 * static_cast<uint32_t>(i), ctx->f[1]);
    }
    wr32(ctx, kTextureKey, 0xffffffffu);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_PostMultMatrix(r3 = A, r4 = B): A := B x A.
uint64_t FN_TwoD_PostMultMatrix__4d518(PPCContext* ctx) {
    post_mult(ctx, ctx->r[3], ctx->r[4]);
    return 0;
}

// TwoD_PreMultMatrix(r3 = A, r4 = B): A := A x B.
uint64_t FN_TwoD_PreMultMatrix__4d5bc(PPCContext* ctx) {
    pre_mult(ctx, ctx->r[3], ctx->r[4]);
    return 0;
}

// TwoD_Translate(r3 = matrix, f1 = tx, f2 = ty): moves the matrix's result.
uint64_t FN_TwoD_Translate__4d650(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr_f32(ctx, m(kUnitMatrix, 2), ctx->f[1]);
    wr_f32(ctx, m(kUnitMatrix, 5), ctx->f[2]);
    multiply_by_unit(ctx, kPostMult, ctx->r[3], 0x4d670u);
    const float z0 = G(kZ0);
    wr_f32(ctx, m(kUnitMatrix, 2), z0);
    wr_f32(ctx, m(kUnitMatrix, 5), z0);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_Scale(r3 = matrix, f1 = sx, f2 = sy): scales the matrix's result.
uint64_t FN_TwoD_Scale__4d694(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr_f32(ctx, m(kUnitMatrix, 0), ctx->f[1]);
    wr_f32(ctx, m(kUnitMatrix, 4), ctx->f[2]);
    multiply_by_unit(ctx, kPostMult, ctx->r[3], 0x4d6b4u);
    const float u1 = G(kU1);
    wr_f32(ctx, m(kUnitMatrix, 0), u1);
    wr_f32(ctx, m(kUnitMatrix, 4), u1);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_Rotate(r3 = matrix, r4 = whole degrees, r5 = mode byte): mode 1
// turns the result about the origin (after the matrix), any other mode
// turns first, about the sprite's own origin.
uint64_t FN_TwoD_Rotate__4d6d8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t a = whole_turn(static_cast<int32_t>(ctx->r[4]));
    const float c = rd_f32(ctx, kCosTable + 4 * a);
    const float s = rd_f32(ctx, kCosTable + 4 * (a < 90 ? a + 270 : a - 90));
    wr_f32(ctx, m(kUnitMatrix, 0), c);
    wr32(ctx, m(kUnitMatrix, 1), bits_from_f32(s) ^ 0x80000000u);
    wr_f32(ctx, m(kUnitMatrix, 3), s);
    wr_f32(ctx, m(kUnitMatrix, 4), c);
    const bool after = (ctx->r[5] & 0xFFu) == 1;
    multiply_by_unit(ctx, after ? kPostMult : kPreMult, ctx->r[3], 0x4d77cu);
    const float u1 = G(kU1), z0 = G(kZ0);
    wr_f32(ctx, m(kUnitMatrix, 0), u1);
    wr_f32(ctx, m(kUnitMatrix, 4), u1);
    wr_f32(ctx, m(kUnitMatrix, 1), z0);
    wr_f32(ctx, m(kUnitMatrix, 3), z0);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_ApplyMatToPoints(r3 = matrix, r4 = source points, r5 = destination,
// r6 = count): each point mapped; the destination must not overlap the
// source (each source point is read again for y').
uint64_t FN_TwoD_ApplyMatToPoints__4d7a0(PPCContext* ctx) {
    const uint32_t mat = ctx->r[3];
    uint32_t src = ctx->r[4], dst = ctx->r[5];
    const int32_t count = static_cast<int32_t>(ctx->r[6]);
    for (int32_t i = 0; i < count; ++i, src += 8, dst += 8) {
        auto e = [&](uint32_t k) { return rd_f32(ctx, m(mat, k)); };
        wr_f32(ctx, dst, e(2) + ppc_fma_single(e(0), rd_f32(ctx, src), e(1) * rd_f32(ctx, src + 4)));
        wr_f32(ctx, dst + 4, e(5) + ppc_fma_single(e(3), rd_f32(ctx, src), e(4) * rd_f32(ctx, src + 4)));
    }
    return 0;
}

// TwoD_PrintMatrix(r3 = matrix): three rows of three floats.
uint64_t FN_TwoD_PrintMatrix__4d804(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t mat = ctx->r[3];
    for (uint32_t r = 0; r < 3; ++r) {
        const float row[3] = {rd_f32(ctx, m(mat, 3 * r)), rd_f32(ctx, m(mat, 3 * r + 1)),
                              rd_f32(ctx, m(mat, 3 * r + 2))};
        print_floats(ctx, kFmtMatrixRow, row, 3, 0x4d838u);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_PrintPoints(r3 = points, r4 = count): x and y of each.
uint64_t FN_TwoD_PrintPoints__4d860(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t points = ctx->r[3];
    const int32_t count = static_cast<int32_t>(ctx->r[4]);
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t p = points + 8 * static_cast<uint32_t>(i);
        const float xy[2] = {rd_f32(ctx, p), rd_f32(ctx, p + 4)};
        print_floats(ctx, kFmtPoint, xy, 2, 0x4d8a0u);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CLT_AllocDblAttributeList_memcall__4cd90),
    GAME_ROW(FN_CLT_SetDblAttribute_memcall__4ce78),
    GAME_ROW(FN_CLT_SetTxAttribute_memcall__4d258),
    GAME_ROW(FN_TwoD_Init__4d478),
    GAME_ROW(FN_TwoD_PostMultMatrix__4d518),
    GAME_ROW(FN_TwoD_PreMultMatrix__4d5bc),
    GAME_ROW(FN_TwoD_Translate__4d650),
    GAME_ROW(FN_TwoD_Scale__4d694),
    GAME_ROW(FN_TwoD_Rotate__4d6d8),
    GAME_ROW(FN_TwoD_ApplyMatToPoints__4d7a0),
    GAME_ROW(FN_TwoD_PrintMatrix__4d804),
    GAME_ROW(FN_TwoD_PrintPoints__4d860),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
