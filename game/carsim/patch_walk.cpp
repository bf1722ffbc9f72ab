// The walk of one contact search from a start node: Newton-like steps of
// the patch coordinates toward the point, crossing into neighbouring quads,
// stopping at walls and mesh borders; then the surface there (roughened
// when asked), the acceptance of the candidate against the distances and
// the earlier candidate, and the prediction of how many searches may be
// skipped.
#include <cstdio>

#include "game/carsim/contact.h"
#include "game/libs/libs.h"

namespace tessel::game::carsim {
namespace {

// Walks one contact search over linked quads: test_quad evaluates, measures and steps on the work
// record until the sideways error is small enough, an edge stops it or the passes run out.
// coordinate_step moves u or v and may switch to a neighbour, which restarts the pass. The surface
// reached is tested for height and distance and, if it beats the earlier candidate, the work and
// result records trade places. Walk carries the current quad, the edge bits and the last steps
// between passes.
constexpr uint32_t kStepCap = 12;
// One pass sets at most one u bit and one v bit, so the low four bits form an index from 0 to 10;
// low u with low v gives 2 + 8 = 10. The wall bit lies above that index.
constexpr uint32_t kAtU1 = 1, kAtU0 = 2, kAtV1 = 4, kAtV0 = 8, kWall = 0x20;

// Targets of the blocked-edge jump table.
constexpr uint32_t kMinusDu = 0x144b68u, kPlusDu = 0x144b74u, kMinusDv = 0x144b7cu, kPlusDv = 0x144b88u;
constexpr uint32_t kNoNormal = 0x145050u;

uint32_t g_bad_target_lines = 0;
constexpr uint32_t kBadTargetLineCap = 8;

void report_bad_target(uint32_t index, uint32_t target) {
    if (g_bad_target_lines >= kBadTargetLineCap) return;
    ++g_bad_target_lines;
    std::fprintf(stderr, "[carsim] edge table entry %u holds %#x, no edge case: no contact%s\n", index, target,
                 g_bad_target_lines == kBadTargetLineCap ? " (further reports suppressed)" : "");
}

// A quad has its four corners when link 0, link 2 and link 0 of link 2 all exist. The && order
// keeps the last read from going through a zero link.
bool complete(PPCContext* ctx, uint32_t q) {
    const uint32_t l0 = rd32(ctx, q + quad::kLink0), l2 = rd32(ctx, q + quad::kLink2);
    return l0 != 0 && l2 != 0 && rd32(ctx, l2 + quad::kLink0) != 0;
}

// The walk's state across passes.
struct Walk {
    uint32_t q;
    uint32_t flags = 0;
    float k, best;
    float ru = 0, rv = 0, u_step = 0, v_step = 0;
    bool have_u = false, have_v = false;
};

enum class Step { Stay, Crossed };

// One coordinate's step (W7 for u, W8 for v): side = the link on the c0
// side (0 or 2); the coordinate is re-based when the walk crosses.
Step coordinate_step(PPCContext* ctx, uint32_t c, uint32_t mi, Walk& w, Vec3 d, bool along_u, float& out_step,
                     float& out_r, bool& ok) {
    const float z = G(kZ), c0 = G(kC0);
    const Vec3 tangent = rd_vec(ctx, mi + (along_u ? info::kDu : info::kDv));
    const uint32_t coord = mi + (along_u ? info::kU : info::kV);
    const float length2 = dot(tangent, tangent);
    ok = length2 > z;
    if (!ok) return Step::Stay;
    const float r = c0 / length2;
    // Projecting d on the tangent and dividing by its squared length turns a distance into a
    // change of the coordinate, which w.k scales. With c0 as 1, a tangent of length 2 and d
    // reaching 1 along it give 0.25 * 2 = 0.5.
    float step = ppc_fma_single(r * dot(d, tangent), w.k, rd_f32(ctx, coord));
    out_r = r;
    const bool high = step > c0, low = step < z;
    if (high || low) {
        const uint32_t link = along_u ? (high ? 0u : 1u) : (high ? 2u : 3u);
        const uint32_t n = rd32(ctx, w.q + quad::link(link));
        // A quad linked to itself would keep the walk re-basing on one quad, and an incomplete
        // neighbour would end the search at the next pass, so both count as a border and the
        // coordinate is clamped.
        if (n != 0 && n != w.q && complete(ctx, n)) {
            if (!quad::is_wall(ctx, n)) {
                w.q = n;
                // Leaving by the high side enters the neighbour at its low side: with z 0 and c0
                // 1, a step of 1.3 becomes 0.3 and one of -0.2 becomes 0.8. The clamps hold larger
                // jumps inside the neighbour, so a pass moves by one link at most.
                float rebased = high ? step - c0 : step + c0;
                if (high && rebased > c0) rebased = c0;
                if (low && rebased < z) rebased = z;
                wr_f32(ctx, coord, rebased);
                out_step = step;
                return Step::Crossed;
            }
            w.flags |= kWall;
            wr32(ctx, c + contact::kSurface, rd8(ctx, n + quad::kSurface));
        }
        step = high ? c0 : z;
        w.flags |= along_u ? (high ? kAtU1 : kAtU0) : (high ? kAtV1 : kAtV0);
    }
    out_step = step;
    return Step::Stay;
}

// The replacement normal at a blocked edge (W13); false when none.
bool edge_normal(PPCContext* ctx, uint32_t mi, uint32_t flags, uint32_t w_at) {
    const uint32_t index = flags & 15u;
    if (index > 10) return false;
    const uint32_t target = rd32(ctx, kEdgeJumpTable + 4 * index);
    Vec3 v;
    switch (target) {
        case kMinusDu: v = negated(rd_vec(ctx, mi + info::kDu)); break;
        case kPlusDu: v = rd_vec(ctx, mi + info::kDu); break;
        case kMinusDv: v = negated(rd_vec(ctx, mi + info::kDv)); break;
        case kPlusDv: v = rd_vec(ctx, mi + info::kDv); break;
        case kNoNormal: return false;
        default: report_bad_target(index, target); return false;
    }
    wr_vec(ctx, w_at, v);
    // The vector is normalised in scratch space, so a failure leaves the record's normal as the
    // patch evaluation set it.
    if (routine(ctx, kQuickNormalize, 0x44c10u, {w_at}) == 0) return false;
    copy_guest_words(ctx, mi + info::kNormal, w_at, 12);
    return true;
}

// The walk and the acceptance; 1 contact, 0 not.
// The step budget counts in the guest's wrapping word arithmetic.
int32_t wrapped(int32_t v, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(delta));
}

uint32_t test_quad(PPCContext* ctx, uint32_t q, uint32_t c, int32_t budget) {
    const uint32_t frame = ctx->r[1];
    const uint32_t t_at = frame + 16, d_at = frame + 28, w_at = frame + 40;
    const uint32_t mi = rd32(ctx, c + contact::kWorkInfo);
    const uint32_t p_at = rd32(ctx, c + contact::kPoint);
    const bool wheel_frame = rd8(ctx, c + contact::kWheelFrame) != 0;
    const float z = G(kZ), c0 = G(kC0), c1 = G(kC1);
    // When the record already holds this quad, its u and v from the earlier search stay as the
    // starting guess; a different quad starts from c1 in both.
    if (rd32(ctx, mi + info::kQuad) != q) {
        wr_f32(ctx, mi + info::kU, c1);
        wr_f32(ctx, mi + info::kV, c1);
    }
    Walk w;
    w.q = q;
    w.k = c0;
    w.best = G(kStartLateral);
    int32_t cap = kStepCap;
    for (;;) {
        budget = wrapped(budget, -1);
        // Running out of passes is not a failure: the loop ends and the surface reached so far
        // goes through the acceptance tests. At most 12 passes run, whatever the budget.
        if (budget < 0 || --cap < 0) break;
        if (!complete(ctx, w.q) || quad::is_wall(ctx, w.q)) return 0;
        if (rd32(ctx, mi + info::kQuad) != w.q) routine(ctx, kSetupMeshInfo, 0x44700u, {w.q, mi});
        // Cleared on each pass, because a u edge bit may be left over from a pass whose v step
        // then crossed into another quad.
        w.flags = 0;
        if (rd8(ctx, mi + info::kEvaluated) != 0) {
            Vec3 d = sub(rd_vec(ctx, p_at), rd_vec(ctx, mi + info::kPoint));
            // d is turned into the frame, loses its middle component and is turned back, so the
            // steps ignore the offset along that axis. The frame is one stored earlier, since this
            // pass builds its own further down.
            if (wheel_frame) {
                wr_vec(ctx, d_at, d);
                routine(ctx, game::libs::kMatrixTimesVector, 0x44778u, {t_at, d_at, mi + info::kFrame});
                wr_f32(ctx, t_at + 4, z);
                routine(ctx, game::libs::kTransposedTimesVector, 0x44790u, {d_at, t_at, mi + info::kFrame});
                d = rd_vec(ctx, d_at);
            }
            bool ok = false;
            float u_step = 0, v_step = 0, ru = 0, rv = 0;
            if (coordinate_step(ctx, c, mi, w, d, true, u_step, ru, ok) == Step::Crossed) {
                w.ru = ru, w.u_step = u_step, w.have_u = true;
                continue;
            }
            if (!ok) return 0;
            w.ru = ru, w.u_step = u_step, w.have_u = true;
            if (coordinate_step(ctx, c, mi, w, d, false, v_step, rv, ok) == Step::Crossed) {
                w.rv = rv, w.v_step = v_step, w.have_v = true;
                continue;
            }
            if (!ok) return 0;
            w.rv = rv, w.v_step = v_step, w.have_v = true;
            const uint8_t qflags = rd8(ctx, w.q + quad::kFlags);
            // Clamping at an open border ends the search unless the quad's flag lets it pass; a
            // wall stop goes on either way.
            if (w.flags != 0 && (qflags & quad::kFlagPassEdge) == 0 && (w.flags & kWall) == 0) return 0;
            wr_f32(ctx, mi + info::kU, u_step);
            wr_f32(ctx, mi + info::kV, v_step);
            w.k = c1;
        }
        routine(ctx, kCatmul3DInfo, 0x44a2cu, {mi});
        const uint32_t table = rd32(ctx, c + contact::kSurfaceTable);
        if (w.flags != 0 && rd32(ctx, c + contact::kKeepNormal) == 0) {
            if (!edge_normal(ctx, mi, w.flags, w_at)) return 0;
            if (w.flags & kWall) wr32(ctx, c + contact::kSurface, rd32(ctx, table + surface::kWallIndex));
        } else {
            const uint32_t s = rd8(ctx, w.q + quad::kSurface);
            const uint32_t chosen = s < rd32(ctx, table + surface::kCount) ? s : 0u;
            wr32(ctx, c + contact::kSurface, chosen);
            wr32(ctx, c + contact::kSurfaceEntry, rd32(ctx, table + surface::kEntries) + surface::kEntrySize * chosen);
        }
        float lateral;
        const Vec3 normal = rd_vec(ctx, mi + info::kNormal);
        if (!wheel_frame) {
            const Vec3 x = cross(sub(rd_vec(ctx, p_at), rd_vec(ctx, mi + info::kPoint)), normal);
            lateral = dot(x, x);
        } else {
            const Vec3 a = rd_vec(ctx, rd32(ctx, c + contact::kAxis));
            Vec3 r = cross(a, normal);
            const float r2 = dot(r, r);
            // An axis parallel to the normal leaves no cross product to normalise, so there is no
            // frame and no contact.
            if (!(r2 > z)) return 0;
            ctx->f[1] = r2;
            call(ctx, game::libs::kRecipSqrt, 0x44d34u);
            r = mul(r, ctx->f[1]);
            wr_vec(ctx, mi + info::kFrame + 24, r);
            wr_vec(ctx, mi + info::kFrame, a);
            wr_vec(ctx, mi + info::kFrame + 12, cross(r, a));
            wr_vec(ctx, d_at, sub(rd_vec(ctx, p_at), rd_vec(ctx, mi + info::kPoint)));
            routine(ctx, game::libs::kMatrixTimesVector, 0x44d9cu, {t_at, d_at, mi + info::kFrame});
            const Vec3 t = rd_vec(ctx, t_at);
            lateral = ppc_fma_single(t.x, t.x, t.z * t.z);
        }
        if (w.flags != 0 || lateral < G(kLateralTol)) break;
        // A pass that lowers the error gets its budget unit back, so improving passes are free. A
        // crossing still costs one, because it never reaches this line.
        if (w.best > lateral) budget = wrapped(budget, 1);
        w.best = lateral;
    }

    // Finish.
    const uint32_t entry = rd32(ctx, c + contact::kSurfaceEntry);
    if (rd8(ctx, c + contact::kRough) != 0 && rd_f32(ctx, entry + surface::kRoughAmplitude) != z) {
        ctx->r[3] = mi + info::kPoint;
        ctx->r[4] = mi + info::kNormal;
        ctx->r[5] = mi + info::kPoint;
        ctx->f[1] = rd_f32(ctx, entry + surface::kRoughScale);
        ctx->f[2] = rd_f32(ctx, entry + surface::kRoughAmplitude);
        call(ctx, kAddRandomSurface, 0x44e00u);
    }
    const Vec3 d = sub(rd_vec(ctx, p_at), rd_vec(ctx, mi + info::kPoint));
    const float height = dot(d, rd_vec(ctx, mi + info::kNormal));
    if (height < G(kHeightMin)) return 0;
    if (w.flags != 0 && height > G(kHeightEdge)) return 0;
    float g = dot(d, d);
    if (g < z) g = z;
    if (w.flags != 0) {
        if (g > G(kDist2Edge)) return 0;
        // An edge contact that is near enough is scored as z, so it displaces an earlier candidate
        // at a greater distance, and it is not held to kMaxDist2.
        g = z;
    } else if (g > rd_f32(ctx, c + contact::kMaxDist2)) {
        return 0;
    }
    uint8_t skip = 0;
    const uint32_t vel_at = rd32(ctx, c + contact::kVelocity);
    if (vel_at != 0) {
        const Vec3 du = rd_vec(ctx, mi + info::kDu), dv = rd_vec(ctx, mi + info::kDv);
        // A walk that took no step predicts from the candidate's own
        // coordinates and tangents.
        const float ru = w.have_u ? w.ru : c0 / dot(du, du);
        const float rv = w.have_v ? w.rv : c0 / dot(dv, dv);
        const float us = w.have_u ? w.u_step : rd_f32(ctx, mi + info::kU);
        const float vs = w.have_v ? w.v_step : rd_f32(ctx, mi + info::kV);
        const Vec3 v = rd_vec(ctx, vel_at);
        const float horizon = rd_f32(ctx, c + contact::kHorizon);
        // Velocity along the tangent times ru is the rate of change of the coordinate, so this is
        // u after the horizon. The skip count is granted only if both predicted coordinates stay
        // strictly inside the quad.
        const float up = ((dot(v, du) * ru) * horizon) + us;
        const float vp = ((dot(v, dv) * rv) * horizon) + vs;
        if (z < up && up < c0 && z < vp && vp < c0) skip = rd8(ctx, c + contact::kSkipTicks);
    }
    wr8(ctx, mi + info::kSkip, skip);
    if (rd8(ctx, c + contact::kHaveCandidate) != 0 && !(rd_f32(ctx, c + contact::kBestDist2) > g)) return 0;
    wr8(ctx, c + contact::kHaveCandidate, 1);
    wr32(ctx, c + contact::kScanLeft, rd32(ctx, c + contact::kScanWindow));
    wr_f32(ctx, c + contact::kBestDist2, g);
    // The old result record becomes the next work record and must be read before the following
    // line replaces it; without the trade the next search would overwrite the surface just
    // recorded.
    wr32(ctx, c + contact::kWorkInfo, rd32(ctx, c + contact::kResultInfo));
    wr32(ctx, c + contact::kResultInfo, mi);
    // Taken from the record rather than from w.q, which may already name a neighbour when the
    // passes ran out right after a crossing.
    wr32(ctx, c + contact::kQuad, rd32(ctx, mi + info::kQuad));
    // The candidate stays recorded even when it is too far away to count as contact.
    if (g > rd_f32(ctx, c + contact::kAcceptDist2)) return 0;
    wr8(ctx, c + contact::kContact, 1);
    return 1;
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// test_quad(q, C, budget): 1 when the walk from q ends in contact.
uint64_t FN_test_quad__445f4(PPCContext* ctx) {
    const uint32_t q = ctx->r[3], c = ctx->r[4];
    const int32_t budget = static_cast<int32_t>(ctx->r[5]);
    in_frame(ctx, 64, [&](uint32_t) { return test_quad(ctx, q, c, budget); });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_test_quad__445f4)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
