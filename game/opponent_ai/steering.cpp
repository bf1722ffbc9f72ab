// Target points. A drone steers at a point on the track ahead: a line is
// laid across the track between the two edge points of every track point,
// at the car's lateral fraction; the car is projected onto the segment it
// is on, and a look-ahead that grows with its speed is walked along the
// line. TurnCheck is the turn-point rule that mode routines apply to their
// target speed near the player.
#include "game/opponent_ai/ai_steps.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

// TargetSegment: P1, P2, then per axis (R - P1, P2 - P1), the length, its square.
namespace seg {
constexpr uint32_t kP1 = 0, kP2 = 12, kOffset = 24, kDir = 28, kLength = 48, kLength2 = 52, kSize = 56;
}

// The edge point and offset of CalcLineOffset live in FindPoints' frame.
constexpr uint32_t kFindPointsFrame = 48, kEdge = 8, kOffsetVec = 24;
constexpr uint32_t kNewTargetFrame = 80, kSegment = 16;

// The lateral line's point at track point k, through CalcLineOffset.
void line_point(PPCContext* ctx, uint32_t frame, int32_t k, float f, uint32_t dst, uint32_t site) {
    ctx->f[1] = f;
    routine(ctx, kCalcLineOffset, site, {frame + kEdge, static_cast<uint32_t>(k), frame + kOffsetVec});
    for (uint32_t i = 0; i < 3; ++i)
        wr_f32(ctx, dst + 4 * i, rd_f32(ctx, frame + kEdge + 4 * i) + rd_f32(ctx, frame + kOffsetVec + 4 * i));
}

bool picks_up_recorded_line(PPCContext* ctx, uint32_t r) {
    if (race_phase(ctx) < 3) return false;
    const int32_t t = time_table_index(ctx);
    if (t > 3) return false;
    const uint32_t state = rd32(ctx, r + racer::kState);
    if (state == kStateInitPass || state == kStateStartPass || state == kStateFinishPass ||
        state == kStateInitTail || state == kStateTailMode)
        return false;
    if (rd32(ctx, r + racer::kLineHold) != 0) return false;
    const int32_t race_time =
        static_cast<int32_t>(rd32(ctx, r + racer::kTotalTime) + rd32(ctx, r + racer::kLapTime));
    return race_time > static_cast<int32_t>(rd32(ctx, kRaceTimeThresholds + 4 * static_cast<uint32_t>(t)));
}

}  // namespace

extern "C" {

// CalcLineOffset(edge out, k, offset out, f1 = f): E1[k], and (E2[k] - E1[k]) × f.
uint64_t FN_CalcLineOffset__0450c(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], off = ctx->r[5];
    const uint32_t k = ctx->r[4];
    const float f = ctx->f[1];
    const uint32_t e1 = edge_points(ctx, 0) + point::kSize * k, e2 = edge_points(ctx, 1) + point::kSize * k;
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, out + 4 * i, rd32(ctx, e1 + 4 * i));
    for (uint32_t i = 0; i < 3; ++i) wr_f32(ctx, off + 4 * i, rd_f32(ctx, e2 + 4 * i) - rd_f32(ctx, out + 4 * i));
    for (uint32_t i = 0; i < 3; ++i) wr_f32(ctx, off + 4 * i, rd_f32(ctx, off + 4 * i) * f);
    return 0;
}

// FindPoints(six floats out, k, f1 = f): P1 at track point k - 1 and P2 at k
// of the lateral line; a k of 0 or less stands for N.
uint64_t FN_FindPoints__04594(PPCContext* ctx) {
    const uint32_t out = ctx->r[3];
    int32_t k = static_cast<int32_t>(ctx->r[4]);
    const float f = ctx->f[1];
    if (k <= 0) k = point_count(ctx);
    in_frame(ctx, kFindPointsFrame, [&](uint32_t frame) {
        line_point(ctx, frame, k - 1, f, out + seg::kP1, 0x45c8u);
        line_point(ctx, frame, k, f, out + seg::kP2, 0x4614u);
        return 0u;
    });
    return 0;
}

// GetcpDist(segment, racer, k): the segment from track point k - 1 to k of
// the car's lateral line, with the car's offsets and the segment's length.
uint64_t FN_GetcpDist__04658(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], r = ctx->r[4];
    const uint32_t k = ctx->r[5];
    if (picks_up_recorded_line(ctx, r))
        wr32(ctx, r + racer::kLine,
             rd32(ctx, track_point(ctx, r, static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex))) + point::kLine));

    routine(ctx, kCheckSides, 0x4704u, {r});
    const float a = ctx->f[1];
    const float f = rf(ctx, r, racer::kLine);
    float fraction;
    if (f > G(0x107024))
        fraction = G(0x107024);
    else if (f < G(0x106fdc))
        fraction = G(0x106fdc);
    else
        fraction = a + f;
    routine(ctx, kAntiBump, 0x4744u, {r});
    ctx->f[1] = fraction;
    routine(ctx, kFindPoints, 0x4750u, {t, k});

    float d[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const float p1 = rd_f32(ctx, t + seg::kP1 + 4 * i);
        d[i] = rd_f32(ctx, t + seg::kP2 + 4 * i) - p1;
        wr_f32(ctx, t + seg::kOffset + 8 * i, rf(ctx, r, racer::kPosition + 4 * i) - p1);
        wr_f32(ctx, t + seg::kDir + 8 * i, d[i]);
    }
    float s = d[0] * d[0];
    s = ppc_fma_single(d[1], d[1], s);
    s = ppc_fma_single(d[2], d[2], s);
    wr_f32(ctx, t + seg::kLength2, s);
    ctx->f[1] = s;
    call(ctx, kSqrtOneStep, 0x47d8u);
    wr_f32(ctx, t + seg::kLength, ctx->f[1]);
    return 0;
}

// GetD(segment): f1 = (R - P1)·(P2 - P1) / |P2 - P1|.
uint64_t FN_GetD__044cc(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    auto v = [&](uint32_t off) { return rd_f32(ctx, t + off); };
    float p = v(32) * v(36);
    p = ppc_fma_single(v(24), v(28), p);
    p = ppc_fma_single(v(40), v(44), p);
    p = p / v(seg::kLength2);
    ctx->f[1] = v(seg::kLength) * p;
    return 0;
}

// DoBumperCheck(racer, segment): an empty routine.
uint64_t FN_DoBumperCheck__044c0(PPCContext*) { return 0; }

// GetNewTarget(racer): walks the look-ahead along the lateral line from the
// car's foot point and writes the point reached into target_point. The walk
// ends after N + 1 segments at most, so a degenerate line cannot hold it.
uint64_t FN_GetNewTarget__047f4(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    in_frame(ctx, kNewTargetFrame, [&](uint32_t frame) {
        const uint32_t t = frame + kSegment;
        const int32_t k = static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex));
        routine(ctx, kGetcpDist, 0x4820u, {t, r, static_cast<uint32_t>(k)});
        routine(ctx, kGetD, 0x4828u, {t});
        const float d = ctx->f[1];
        routine(ctx, kDoBumperCheck, 0x4834u, {r, t});
        float look = ppc_fma_single(rf(ctx, r, racer::kSpeed), G(0x107028), d + G(kLookAheadBias));
        const int32_t n = point_count(ctx);
        for (int32_t j = 1; look > rd_f32(ctx, t + seg::kLength) && j <= n; ++j) {
            look = look - rd_f32(ctx, t + seg::kLength);
            routine(ctx, kGetcpDist, 0x4894u, {t, r, static_cast<uint32_t>(k + j)});
        }
        const float len = rd_f32(ctx, t + seg::kLength);
        for (uint32_t i = 0; i < 3; ++i)
            wr_f32(ctx, r + racer::kTargetPoint + 4 * i,
                   rd_f32(ctx, t + seg::kDir + 8 * i) * look / len + rd_f32(ctx, t + seg::kP1 + 4 * i));
        return 0u;
    });
    return 0;
}

// Steer(r5 racer, r6 simcomm, r7 scratch): the target point, and the car's
// speed at scratch +12 (the float at 0x106fdc for a car without physics).
uint64_t FN_Steer__0496c(PPCContext* ctx) {
    const uint32_t r = ctx->r[5], sc = ctx->r[6], scratch = ctx->r[7];
    routine(ctx, kGetNewTarget, 0x4990u, {r});
    const uint32_t simcar = rd32(ctx, sc + kScSimCar);
    if (simcar == 0)
        wr_f32(ctx, scratch + 12, G(0x106fdc));
    else
        wr_f32(ctx, scratch + 12, rd_f32(ctx, rd32(ctx, simcar) + kChassisSpeed) * G(0x106fe0));
    return 0;
}

// TurnCheck(racer, speed word): at a marked track point, near the player,
// the target speed becomes the player's speed less a margin.
uint64_t FN_TurnCheck__0490c(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], speed = ctx->r[4];
    const uint32_t e = track_point(ctx, r, static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex)));
    if (rd32(ctx, e + point::kTurn) == 0) return 0;
    if (G(0x106fec) > rf(ctx, r, racer::kPlayerDist2))
        wr_f32(ctx, speed, (rd_f32(ctx, kPlayerSpeed) - G(0x107018)) * G(0x107014));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DoBumperCheck__044c0), GAME_ROW(FN_GetD__044cc),      GAME_ROW(FN_CalcLineOffset__0450c),
    GAME_ROW(FN_FindPoints__04594),    GAME_ROW(FN_GetcpDist__04658), GAME_ROW(FN_GetNewTarget__047f4),
    GAME_ROW(FN_TurnCheck__0490c),     GAME_ROW(FN_Steer__0496c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
