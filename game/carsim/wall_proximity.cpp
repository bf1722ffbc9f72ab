// Whether a wall, the mesh's border or too large a neighbourhood lies near
// a quad's corners: a depth-first flood fill lists the nodes within the
// radius (marking them in their kind byte, which it returns to 0), then
// every near node must be surrounded by four present, non-wall quads. And
// the copy of a node array under a rotation and a translation.
#include "game/carsim/contact.h"
#include "game/libs/libs.h"

namespace tessel::game::carsim {
namespace {

constexpr uint32_t kListEntries = 64;
constexpr uint8_t kNear = 1, kFar = 2;

uint32_t link(PPCContext* ctx, uint32_t q, uint32_t k) { return rd32(ctx, q + quad::link(k)); }

// A near node's corner is shared by four present, non-wall quads.
bool surrounded(PPCContext* ctx, uint32_t m) {
    const uint32_t a = link(ctx, m, 1), b = link(ctx, m, 2), d = link(ctx, m, 3);
    if (link(ctx, m, 0) == 0 || a == 0 || b == 0 || d == 0) return false;
    if (link(ctx, b, 1) == 0 || link(ctx, b, 0) == 0) return false;
    const uint32_t e = link(ctx, a, 3);
    if (e == 0 || link(ctx, a, 2) == 0) return false;
    return !quad::is_wall(ctx, m) && !quad::is_wall(ctx, a) && !quad::is_wall(ctx, e) && !quad::is_wall(ctx, d);
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// make_quad_list(N, corners, &cursor, end, R): lists N, marks it near or
// not, and spreads from near nodes in link order; 1 when the list is full.
uint64_t FN_make_quad_list__43f18(PPCContext* ctx) {
    const uint32_t n = ctx->r[3], corners = ctx->r[4], cursor_at = ctx->r[5], end = ctx->r[6];
    const float r2 = ctx->f[1];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const Vec3 p = rd_vec(ctx, n + quad::kPos);
        bool near = false;
        for (uint32_t k = 0; k < 4 && !near; ++k) {
            const Vec3 d = sub(rd_vec(ctx, corners + 12 * k), p);
            const float s = ppc_fma_single(d.z, d.z, ppc_fma_single(d.y, d.y, d.x * d.x));
            near = r2 > s;
        }
        wr8(ctx, n + quad::kKind, near ? kNear : kFar);
        const uint32_t cursor = rd32(ctx, cursor_at);
        wr32(ctx, cursor, n);
        wr32(ctx, cursor_at, cursor + 4);
        if (cursor + 4 >= end) return 1;
        if (!near) return 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t next = link(ctx, n, i);
            if (next == 0 || rd8(ctx, next + quad::kKind) != 0) continue;
            ctx->r[3] = next;
            ctx->r[4] = corners;
            ctx->r[5] = cursor_at;
            ctx->r[6] = end;
            ctx->f[1] = r2;
            call(ctx, kMakeQuadList, 0x43fe0u);
            if (ctx->r[3] != 0) return 1;
        }
        return 0;
    });
    return 0;
}

// check_wall_quad(N, radius): 1 when a wall, the border or an overflowing
// neighbourhood lies within the radius of N's corners (also for a null,
// incomplete or wall node); every mark is 0 again afterwards.
uint64_t FN_check_wall_quad__44050(PPCContext* ctx) {
    const uint32_t n = ctx->r[3];
    const float radius = ctx->f[1];
    in_frame(ctx, 352, [&](uint32_t frame) -> uint32_t {
        if (n == 0) return 1;
        const uint32_t corners = frame + 16, cursor_at = frame + 64, list = frame + 72;
        const uint32_t l0 = link(ctx, n, 0), l2 = link(ctx, n, 2);
        if (l0 == 0 || l2 == 0 || link(ctx, l0, 2) == 0) return 1;
        const uint32_t l20 = link(ctx, l2, 0);
        if (l20 == 0) return 1;
        copy_guest_words(ctx, corners, n + quad::kPos, 12);
        copy_guest_words(ctx, corners + 12, l0 + quad::kPos, 12);
        copy_guest_words(ctx, corners + 24, l2 + quad::kPos, 12);
        copy_guest_words(ctx, corners + 36, l20 + quad::kPos, 12);
        if (quad::is_wall(ctx, n)) return 1;
        wr32(ctx, cursor_at, list);
        const uint32_t end = list + 4 * kListEntries;
        ctx->r[3] = n;
        ctx->r[4] = corners;
        ctx->r[5] = cursor_at;
        ctx->r[6] = end;
        ctx->f[1] = radius * radius;
        call(ctx, kMakeQuadList, 0x440f8u);
        const bool full = ctx->r[3] != 0;
        const uint32_t listed_end = rd32(ctx, cursor_at);
        uint32_t result = full ? 1 : 0;
        uint32_t at = list;
        if (!full) {
            for (; at < listed_end; at += 4) {
                const uint32_t m = rd32(ctx, at);
                if (rd8(ctx, m + quad::kKind) != kFar && !surrounded(ctx, m)) {
                    result = 1;
                    break;
                }
                wr8(ctx, m + quad::kKind, 0);
            }
        }
        for (; at < listed_end; at += 4) wr8(ctx, rd32(ctx, at) + quad::kKind, 0);
        return result;
    });
    return 0;
}

// copy_quadmesh(S, D, n, M, T): D = the nodes of S turned by Mᵀ and moved
// by T, their links rebased into D.
uint64_t FN_copy_quadmesh__43510(PPCContext* ctx) {
    uint32_t s = ctx->r[3], d = ctx->r[4];
    const int32_t n = static_cast<int32_t>(ctx->r[5]);
    const uint32_t m = ctx->r[6], t = ctx->r[7];
    const uint32_t shift = d - s;
    frame_enter(ctx, 32);
    const uint32_t p_at = ctx->r[1] + 16;
    for (int32_t i = 0; i < n; ++i, s += quad::kSize, d += quad::kSize) {
        copy_guest_words(ctx, d, s, quad::kSize);
        routine(ctx, game::libs::kTransposedTimesVector, 0x4357cu, {p_at, s, m});
        wr_vec(ctx, d + quad::kPos, add(rd_vec(ctx, t), rd_vec(ctx, p_at)));
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t l = rd32(ctx, d + quad::link(k));
            if (l != 0) wr32(ctx, d + quad::link(k), l + shift);
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_make_quad_list__43f18),
    GAME_ROW(FN_check_wall_quad__44050),
    GAME_ROW(FN_copy_quadmesh__43510),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
