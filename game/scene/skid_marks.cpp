// Skid marks: a fixed pool of mark pods per race, each a strip of up to 40
// vertices laid along one wheel's ground points. A skidding wheel begins a
// mark on its first frame and adds a cross-section every frame after; a
// full mark is continued by a new one from its last cross-section. With
// the pool used up the oldest mark is taken again; a replay restore sends
// the marks begun after the restored moment back to the free list.
//
// The tail walk that finds the oldest mark needs two marks at least, so a
// pool size below 2 is raised to 2. The pool and the marks' blocks come from
// the zone: a pool size whose bytes do not fit in a word is refused for the
// default size, and the pool ends at the last mark whose blocks the zone
// could give; a pool left with fewer than two marks takes no mark back
// from the active list when its free list is empty.
#include <atomic>
#include <cstdio>

#include "base/line_cap.h"
#include "game/draw3d/merc.h"
#include "game/scene/scene.h"
#include "game/twod/twod.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 96;

constexpr uint32_t kFreeList = 0x181b08u;
constexpr uint32_t kPool = 0x1877b0u, kTexture = 0x1877b4u, kTextureLoads = 0x1877b8u,
                   kTextureAttributes = 0x1877bcu;
constexpr uint32_t kDefaultPool = 100, kLeastPool = 2;
constexpr uint32_t kMaxVertices = 40;
constexpr uint32_t kGeometryBytes = 44, kVertexBytes = kMaxVertices * kVertexSize, kIndexBytes = 86;

// Image words of the marks.
constexpr uint32_t kMarkFlags = 8;
// A mark keeps the tick it was laid at in its pod's callback word (no
// callback flag is set on a mark).
constexpr uint32_t kPodTick = kPodCallback;
constexpr uint32_t kMarkMatrix = 0x17d7e0u, kMarkLights = 0x17d7b0u, kMarkColour = 0x17d7b4u;
constexpr uint32_t kColours = 0x17d810u;  // three f32 per surface type
constexpr uint32_t kHalfWidth = 0x12e574u;
constexpr uint32_t kTexHeight = 0x12e56cu, kTexWidth = 0x12e570u;
constexpr uint32_t kTexelData = 0x17d790u, kTexelBytes = 0x4000u;

constexpr uint32_t kTexelLoad[36] = {
    0x10006414u, 0,           0x1000643cu, 0x1a70u,  0x10006408u, 0x2920u,  0x1000642cu, 0x03ff03ffu, 0x1000640cu,
    0x4900u,     0x10006404u, 0x100u,      0x10006414u, 0,        0x10006428u, 0x20u,    0x10006424u, 0x17d790u,
    0x10000014u, 1,           0x1000642cu, 0x200000u, 0x10006410u, 0x28019u, 0x1000800cu, 0,           0x10009008u,
    0x60u,       0x10008058u, 0,           0x10008064u, 2,        0x10008070u, 0x10u,    0x10008040u, 5};
constexpr uint32_t kTextureRegisterWords[2] = {0x10006424u, 0x19u};

using twod::fill_snippet;

void copy12(PPCContext* ctx, uint32_t to, uint32_t from, uint32_t site) {
    kernel(ctx, kMemMove, site, {to, from, 12});
}

uint32_t geometry(PPCContext* ctx, uint32_t mark) { return rd32(ctx, mark + kPodGeometry); }

std::atomic<uint32_t> g_pool_lines{0};
constexpr uint32_t kPoolLineCap = 8;
void report_pool(const char* what, uint32_t count, uint32_t marks) {
    uint32_t line = 0;
    if (take_capped_line(g_pool_lines, kPoolLineCap, &line))
        std::fprintf(stderr, "[scene] skid pool of %u marks: %s, %u marks made%s\n", count, what, marks,
                     line == kPoolLineCap ? " (further reports suppressed)" : "");
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// initskids(r3 pool size, 0 = 100): the race's mark pool, all free, and
// the marks' texture records.
uint64_t FN_initskids__2d7f0(PPCContext* ctx) {
    uint32_t count = ctx->r[3] == 0 ? kDefaultPool : ctx->r[3];
    if (static_cast<int32_t>(count) < static_cast<int32_t>(kLeastPool)) count = kLeastPool;
    if (count > 0xffffffffu / kPodSize) {
        report_pool("too many for the zone, the default size taken", count, kDefaultPool);
        count = kDefaultPool;
    }
    frame_enter(ctx, kFrame);
    const uint32_t pool = ms_alloc(ctx, kPodSize * count, 0x2d82cu);
    if (pool == 0) {
        report_pool("no memory", count, 0);
        count = 0;
    }
    wr32(ctx, kPool, pool);
    wr32(ctx, kSkidMarks, 0);
    wr32(ctx, kFreeList, pool);

    const uint32_t tex = ms_alloc(ctx, 28, 0x2d850u);
    wr32(ctx, kTexture, tex);
    const uint32_t loads = ms_alloc(ctx, 12, 0x2d860u);
    wr32(ctx, kTextureLoads, loads);
    const uint32_t attributes = ms_alloc(ctx, 16, 0x2d870u);
    wr32(ctx, kTextureAttributes, attributes);
    const uint32_t tex_words[7] = {game::merc::kLoadPodTextureNoUpdate, loads, kTexelData, 0, kTexelBytes, 0, 0};
    for (uint32_t i = 0; i < 7; ++i) wr32(ctx, tex + 4 * i, tex_words[i]);

    routine(ctx, twod::kInitSnippet, 0x2d8b0u, {attributes});
    routine(ctx, twod::kAllocSnippetMemcall, 0x2d8c4u, {attributes, 6, kMsMyAlloc});
    fill_snippet(ctx, attributes, kTextureRegisterWords, 2);
    wr_f32(ctx, attributes + 8, G(kTexWidth));
    wr_f32(ctx, attributes + 12, G(kTexHeight));

    wr32(ctx, loads + 0, 0);
    wr32(ctx, loads + 8, attributes);
    const uint32_t snippets = ms_alloc(ctx, 16, 0x2d920u);
    wr32(ctx, loads + 4, snippets);
    routine(ctx, twod::kInitSnippet, 0x2d930u, {snippets});
    routine(ctx, twod::kAllocSnippetMemcall, 0x2d944u, {snippets, 50, kMsMyAlloc});
    fill_snippet(ctx, snippets, kTexelLoad, 36);
    routine(ctx, twod::kInitSnippet, 0x2db2cu, {snippets + 8});
    routine(ctx, twod::kAllocSnippet, 0x2db3cu, {snippets + 8, 5});
    fill_snippet(ctx, snippets + 8, kTextureRegisterWords, 2);

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = pool + kPodSize * i;
        wr32(ctx, p + kPodFlags, kMarkFlags);
        wr32(ctx, p + kPodNext, i + 1 < count ? p + kPodSize : 0);
        wr32(ctx, p + kPodSetup, merc::setup::kPreLitTrans);
        wr32(ctx, p + kPodTexture, 0);
        const uint32_t g = ms_alloc(ctx, kGeometryBytes, 0x2dbb0u);
        uint32_t vertices = 0, indices = 0;
        if (g == 0 || (vertices = ms_alloc(ctx, kVertexBytes, 0x2dbf0u)) == 0 ||
            (indices = ms_alloc(ctx, kIndexBytes, 0x2dc04u)) == 0) {
            // The free list ends at the last whole mark.
            report_pool("no memory", count, i);
            wr32(ctx, i == 0 ? kFreeList : p - kPodSize + kPodNext, 0);
            break;
        }
        wr32(ctx, p + kPodGeometry, g);
        wr32(ctx, p + kPodMatrix, kMarkMatrix);
        wr32(ctx, p + kPodLights, kMarkLights);
        wr32(ctx, p + kPodTick, 0);
        wr32(ctx, p + kPodMaterial, kMarkColour);
        wr32(ctx, g + kGeomVertices, vertices);
        wr32(ctx, g + kGeomIndices, indices);
        wr32(ctx, g + 28, 0);
        wr16(ctx, g + 34, 0);
        wr32(ctx, g + 40, 0);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// skid_doskid(r3 wheel word address, r4 side vector, r5 ground point, r6
// surface type, f1 colour scale, r7 tick): one cross-section of the
// wheel's mark, begun or extended.
uint64_t FN_skid_doskid__2e3cc(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], v = ctx->r[4], p = ctx->r[5], type = ctx->r[6], tick = ctx->r[7];
    const float scale = ctx->f[1];
    frame_enter(ctx, kFrame);
    const uint32_t left = ctx->r[1] + 8, right = left + 12, colour = left + 24;
    const float k = G(kHalfWidth);
    for (uint32_t i = 0; i < 3; ++i) {
        const float h = k * rd_f32(ctx, v + 4 * i);
        wr_f32(ctx, left + 4 * i, rd_f32(ctx, p + 4 * i) - h);
        wr_f32(ctx, right + 4 * i, rd_f32(ctx, p + 4 * i) + h);
        wr_f32(ctx, colour + 4 * i, scale * rd_f32(ctx, kColours + 12 * type + 4 * i));
    }
    if (rd32(ctx, a) == 0)
        routine(ctx, kSkidBegin, 0x2e46cu, {a, left, right, colour, tick});
    else
        routine(ctx, kSkidUpdate, 0x2e488u, {a, left, right, colour, tick});
    frame_leave(ctx, kFrame);
    return 0;
}

// skid_beginskid(r3 wheel word address, r4 left, r5 right, r6 colour, r7
// start tick): a mark from the free list (or the oldest active one) with
// its first cross-section, first on the active list.
uint64_t FN_skid_beginskid__2dec8(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], l = ctx->r[4], r = ctx->r[5], c = ctx->r[6], tick = ctx->r[7];
    frame_enter(ctx, kFrame);
    uint32_t m = rd32(ctx, kFreeList);
    if (m != 0) {
        wr32(ctx, a, m);
        wr32(ctx, kFreeList, rd32(ctx, m + kPodNext));
    } else {
        uint32_t q = rd32(ctx, kSkidMarks);
        if (q == 0 || rd32(ctx, q + kPodNext) == 0) {
            // A pool the zone could not fill: no mark to take.
            frame_leave(ctx, kFrame);
            return 0;
        }
        while (rd32(ctx, rd32(ctx, q + kPodNext) + kPodNext) != 0) q = rd32(ctx, q + kPodNext);
        m = rd32(ctx, q + kPodNext);
        wr32(ctx, a, m);
        wr32(ctx, q + kPodNext, 0);
    }
    wr32(ctx, m + kPodNext, rd32(ctx, kSkidMarks));
    wr32(ctx, kSkidMarks, m);
    wr32(ctx, m + kPodTick, tick);

    const uint32_t g = geometry(ctx, m);
    for (uint32_t i = 0; i < 3; ++i) {
        const float lv = rd_f32(ctx, l + 4 * i), rv = rd_f32(ctx, r + 4 * i);
        if (lv < rv) {
            wr_f32(ctx, g + 4 * i, lv);
            wr_f32(ctx, g + kBoxExtent + 4 * i, rv - lv);
        } else {
            wr_f32(ctx, g + 4 * i, rv);
            wr_f32(ctx, g + kBoxExtent + 4 * i, lv - rv);
        }
    }
    const uint32_t vertices = rd32(ctx, g + kGeomVertices);
    copy12(ctx, vertices + 0, l, 0x2dfe0u);
    copy12(ctx, vertices + 12, c, 0x2dff4u);
    copy12(ctx, vertices + 24, r, 0x2e008u);
    copy12(ctx, vertices + 36, c, 0x2e01cu);
    const uint32_t idx = rd32(ctx, g + kGeomIndices);
    const uint16_t first[5] = {0, 1, 0, 0x3800, 0xffff};
    for (uint32_t i = 0; i < 5; ++i) wr16(ctx, idx + 2 * i, first[i]);
    wr16(ctx, g + kGeomVertexCount, 2);
    frame_leave(ctx, kFrame);
    return 0;
}

// skid_updateskid(r3 wheel word address, r4 left, r5 right, r6 colour):
// one more cross-section; a full mark is first continued by a new one.
uint64_t FN_skid_updateskid__2e0d0(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], l = ctx->r[4], r = ctx->r[5], c = ctx->r[6];
    frame_enter(ctx, kFrame);
    uint32_t m = rd32(ctx, a);
    while (rd16(ctx, geometry(ctx, m) + kGeomVertexCount) == kMaxVertices) {
        const uint32_t v = rd32(ctx, geometry(ctx, m) + kGeomVertices);
        routine(ctx, kSkidBegin, 0x2e130u,
                {a, v + 38 * kVertexSize, v + 39 * kVertexSize, c, rd32(ctx, m + kPodTick)});
        m = rd32(ctx, a);
    }
    const uint32_t g = geometry(ctx, m);
    for (uint32_t point : {l, r}) {
        for (uint32_t i = 0; i < 3; ++i) {
            const float o = rd_f32(ctx, g + 4 * i), s = rd_f32(ctx, g + kBoxExtent + 4 * i);
            const float x = rd_f32(ctx, point + 4 * i);
            if (o > x) {
                wr_f32(ctx, g + kBoxExtent + 4 * i, s + (o - x));
                wr_f32(ctx, g + 4 * i, x);
            } else if (x > o + s) {
                wr_f32(ctx, g + kBoxExtent + 4 * i, x - o);
            }
        }
    }
    const uint32_t n = rd16(ctx, g + kGeomVertexCount);
    const uint32_t at = rd32(ctx, g + kGeomVertices) + kVertexSize * n;
    copy12(ctx, at + 0, l, 0x2e2b8u);
    copy12(ctx, at + 12, c, 0x2e2ccu);
    copy12(ctx, at + 24, r, 0x2e2e0u);
    copy12(ctx, at + 36, c, 0x2e2f4u);
    const uint32_t idx = rd32(ctx, g + kGeomIndices);
    wr16(ctx, idx + 2 * n, static_cast<uint16_t>(n <= 3 ? n : n + 0x8000));
    wr16(ctx, idx + 2 * (n + 1), static_cast<uint16_t>(n + 1));
    wr16(ctx, idx + 2 * (n + 2), 0xb800);
    wr16(ctx, idx + 2 * (n + 3), 0xffff);
    wr16(ctx, g + kGeomVertexCount, static_cast<uint16_t>(n + 2));
    frame_leave(ctx, kFrame);
    return 0;
}

// skid_cullskids(r3 restore tick): the marks at the front of the active
// list begun at or after the tick go back to the free list.
uint64_t FN_skid_cullskids__2e4c0(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const uint32_t h = rd32(ctx, kSkidMarks);
    if (h == 0 || rd32(ctx, h + kPodTick) < t) return 0;
    uint32_t q = h;
    while (rd32(ctx, q + kPodNext) != 0 && rd32(ctx, rd32(ctx, q + kPodNext) + kPodTick) > t)
        q = rd32(ctx, q + kPodNext);
    wr32(ctx, kSkidMarks, rd32(ctx, q + kPodNext));
    wr32(ctx, q + kPodNext, rd32(ctx, kFreeList));
    wr32(ctx, kFreeList, h);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_initskids__2d7f0),      GAME_ROW(FN_skid_doskid__2e3cc),    GAME_ROW(FN_skid_beginskid__2dec8),
    GAME_ROW(FN_skid_updateskid__2e0d0), GAME_ROW(FN_skid_cullskids__2e4c0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
