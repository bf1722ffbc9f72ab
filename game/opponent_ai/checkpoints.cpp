// Checkpoints, laps and the race phase. Every car heads for one track point
// at a time (point_index); it has passed the point once its position lies on
// or beyond the point's crossing line. Passing point N completes a lap. A
// car that passes nothing for more than 300 ticks is put back on its nearest
// point. The race phase (GameRecord +99) moves from the approach to the line
// (0..2) through the first crossing (3) and racing (4) to the final lap (5),
// the first finisher (6) and the player's finish (7).
#include "game/opponent_ai/ai.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

constexpr uint32_t kFinalLapText = 0x1070c8u, kWinnerText = 0x1070e0u, kPlayerDoneText = 0x1070eau,
                   kRaceOverText = 0x1070ffu;
constexpr uint32_t kReplaceAfter = 300;  // ticks without a pass

void say(PPCContext* ctx, uint32_t text, uint32_t site) { kernel(ctx, kPrintf, site, {text}); }

// The player's race is over: phase 7 and the AI takes the player's car.
void player_done(PPCContext* ctx, uint32_t text, uint32_t site) {
    set_race_phase(ctx, 7);
    wr8(ctx, game_record(ctx) + kPlayerAiFlag, 1);
    say(ctx, text, site);
}

// A completed lap: counted unless too many points were missed, the lap is
// void (the grid's first crossing) or the track counts no laps; then the
// lap's counters restart and the phase moves on.
void lap_done(PPCContext* ctx, uint32_t r, int32_t n) {
    const int32_t missed = static_cast<int32_t>(rd32(ctx, r + racer::kMissedPoints));
    if (missed < (n >> 2) && rd32(ctx, r + racer::kLapVoid) == 0 && routine(ctx, kUiGetTrack, 0x3400u, {}) != 4) {
        const uint32_t lap = rd32(ctx, r + racer::kLapTime);
        wr32(ctx, r + racer::kLaps, rd32(ctx, r + racer::kLaps) + 1);
        wr32(ctx, r + racer::kLastLapTime, lap);
        wr32(ctx, r + racer::kTotalTime, rd32(ctx, r + racer::kTotalTime) + lap);
        if (rd32(ctx, r + racer::kBestLapTime) > lap) wr32(ctx, r + racer::kBestLapTime, lap);
        wr32(ctx, r + racer::kLapTime, 0);
    }
    wr32(ctx, r + racer::kPointIndex, 0);
    wr32(ctx, r + racer::kLastPoint, 0);
    wr32(ctx, r + racer::kMissedPoints, 0);
    if (rd32(ctx, r + racer::kLapVoid) != 0) wr32(ctx, r + racer::kLapVoid, 0);

    if (race_phase(ctx) < 3) {
        wr32(ctx, kPlayerLapTime, 0);
        set_race_phase(ctx, 3);
        wr8(ctx, game_record(ctx) + kPlayerAiFlag, 0);
    }
    const int32_t laps = static_cast<int32_t>(rd32(ctx, r + racer::kLaps));
    const int32_t race_laps = static_cast<int32_t>(rd32(ctx, kNumLaps));
    if (laps == race_laps - 1 && race_phase(ctx) == 4) {
        set_race_phase(ctx, 5);
        say(ctx, kFinalLapText, 0x34a8u);
    }
    if (laps == race_laps && race_phase(ctx) == 5) {
        set_race_phase(ctx, 6);
        say(ctx, kWinnerText, 0x34e0u);
    }
    if (static_cast<int32_t>(rd32(ctx, racer_at(0) + racer::kLaps)) == race_laps && race_phase(ctx) != 7)
        player_done(ctx, kPlayerDoneText, 0x3520u);
    if (rd32(ctx, r + racer::kIndex) == 0 && race_phase(ctx) == 6) player_done(ctx, kRaceOverText, 0x3554u);
}

}  // namespace

extern "C" {

// EvalCheckPoints(racer, k, f1 x, f2 second coordinate): 1 when the car is on
// or beyond point k's crossing line. Equal and unordered values count as
// passed in both directions.
uint64_t FN_EvalCheckPoints__031ac(PPCContext* ctx) {
    const uint32_t p = track_point(ctx, ctx->r[3], static_cast<int32_t>(ctx->r[4]));
    const uint32_t flags = rd32(ctx, p + point::kFlags);
    const bool on_x = (flags & point::kOnX) != 0;
    const float c = on_x ? ctx->f[1] : ctx->f[2];
    const float pc = rd_f32(ctx, p + (on_x ? point::kX : point::kZ));
    if (flags & point::kTowardLarger)
        ctx->r[3] = pc > c ? 0 : 1;
    else
        ctx->r[3] = c > pc ? 0 : 1;
    return 0;
}

// FindNearestPoint(racer): point_index = the first of points 0..N-1 with the
// smallest |dx| + |dz| below the initial best.
uint64_t FN_FindNearestPoint__03120(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    const int32_t n = point_count(ctx);
    const float x = rf(ctx, r, racer::kPosition), z = rf(ctx, r, racer::kPosition + 8);
    float best = G(0x106fd8);
    int32_t found = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t p = track_point(ctx, r, i);
        float dx = x - rd_f32(ctx, p + point::kX);
        if (G(0x106fdc) > dx) dx = -dx;
        float dz = z - rd_f32(ctx, p + point::kZ);
        if (G(0x106fdc) > dz) dz = -dz;
        const float d = dx + dz;
        if (d < best) {
            best = d;
            found = i;
        }
    }
    wr32(ctx, r + racer::kPointIndex, static_cast<uint32_t>(found));
    return 0;
}

// CrossProduct(f1, f2 = B; f3, f4 = C; f5, f6 = A): (C - A) x (B - A), the
// second product rounded first, the rest one fused multiply-subtract.
uint64_t FN_CrossProduct__0323c(PPCContext* ctx) {
    const float* f = ctx->f;
    const float second = (f[4] - f[6]) * (f[1] - f[5]);
    ctx->f[1] = ppc_fms_single(f[3] - f[5], f[2] - f[6], second);
    return 0;
}

// ProcessCheckPoints(buffer, racer, simcomm): one tick of the car's
// progress; r3 = 1 when it passed its checkpoint.
uint64_t FN_ProcessCheckPoints__03258(PPCContext* ctx) {
    const uint32_t buf = ctx->r[3], r = ctx->r[4], sc = ctx->r[5];
    routine(ctx, kGetSimoutput, 0x3280u, {sc, buf});

    const uint32_t simcar = rd32(ctx, sc + kScSimCar);
    if (simcar != 0)
        wr_f32(ctx, r + racer::kSpeed, G(0x106fe0) * rd_f32(ctx, rd32(ctx, simcar) + kChassisSpeed));
    wr_f32(ctx, r + racer::kPosition, rd_f32(ctx, buf + kOutPosition));
    wr_f32(ctx, r + racer::kPosition + 4, rd_f32(ctx, buf + kOutPosition + 4));
    wr_f32(ctx, r + racer::kPosition + 8, -rd_f32(ctx, buf + kOutPosition + 8));

    const int32_t k = static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex));
    ctx->f[1] = rf(ctx, r, racer::kPosition);
    ctx->f[2] = rf(ctx, r, racer::kPosition + 8);
    const uint32_t ticks = rd32(ctx, kSimTicks);
    if (routine(ctx, kEvalCheckPoints, 0x3304u, {r, static_cast<uint32_t>(k)}) == 0) {
        wr32(ctx, r + racer::kCheckTick, ticks);
        const bool stale = static_cast<int32_t>(ticks - rd32(ctx, r + racer::kPointTick)) >
                           static_cast<int32_t>(kReplaceAfter);
        const bool may_move = rd32(ctx, r + racer::kIndex) != 0 || rd8(ctx, game_record(ctx) + kPlayerAiFlag) == 1;
        if (stale && may_move) {
            routine(ctx, kFindNearestPoint, 0x3350u, {r});
            wr32(ctx, r + racer::kPointTick, ticks);
            wr32(ctx, r + racer::kLastPoint, rd32(ctx, r + racer::kPointIndex));
        }
        ctx->r[3] = 0;
        return 0;
    }

    const int32_t last = static_cast<int32_t>(rd32(ctx, r + racer::kLastPoint));
    if (last <= k) {
        int32_t missed = static_cast<int32_t>(rd32(ctx, r + racer::kMissedPoints));
        if (k > last + 1) missed += k - last - 1;
        if (missed < 0) missed = 0;
        wr32(ctx, r + racer::kMissedPoints, static_cast<uint32_t>(missed));
        wr32(ctx, r + racer::kLastPoint, static_cast<uint32_t>(k));
        wr32(ctx, r + racer::kPointIndex, static_cast<uint32_t>(k + 1));
    }

    const int32_t n = point_count(ctx);
    if (static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex)) > n) lap_done(ctx, r, n);

    const int32_t passed = static_cast<int32_t>(rd32(ctx, r + racer::kLastPoint));
    if (passed >= n - 8 && race_phase(ctx) == 0) set_race_phase(ctx, 1);
    if (passed == n - 5 && race_phase(ctx) == 1) set_race_phase(ctx, 2);
    if (passed == 4 && race_phase(ctx) == 3) set_race_phase(ctx, 4);
    wr32(ctx, r + racer::kPointTick, rd32(ctx, kSimTicks));
    ctx->r[3] = 1;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_FindNearestPoint__03120),
    GAME_ROW(FN_EvalCheckPoints__031ac),
    GAME_ROW(FN_CrossProduct__0323c),
    GAME_ROW(FN_ProcessCheckPoints__03258),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
