// The state machine's tick for one car: the condition word (the car
// directly ahead on the track, seen from this car, plus the flags the mode
// routines left), the walk of the car's state-table rows with one weighted
// draw per matching row, the change of state, and the call of the state's
// mode routine, which fills the car's drive request.
#include <cstdio>

#include "game/libs/libs.h"
#include "game/opponent_ai/ai_steps.h"
#include "game/shell/shell.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

constexpr int32_t kSlowLimit = 50;    // slow ticks before bit 0x80000
constexpr int32_t kLevelSpeeds = 5;   // speed difference of "level" cars
constexpr uint32_t kFrame = 48;       // UpdateBits: the offset vector at +16, the result at +32
// A state's row group ends at its last-row bit; no table of the image has
// more rows than this, so a group without the bit ends here instead of
// walking on through memory (said once a run).
constexpr uint32_t kMaxGroupRows = 256;
bool g_open_group_reported = false;

uint32_t track_order(PPCContext* ctx, uint32_t r, int32_t entry) {
    return rd32(ctx, r + racer::kTrackOrder + 4 * static_cast<uint32_t>(entry));
}

// Whether any car met walking me's track order (from entry `from` by `step`,
// at most `count` entries, stopping before the player) has the link -1.
bool convoy_link_met(PPCContext* ctx, uint32_t me, int32_t from, int32_t step, int32_t count) {
    for (int32_t n = 0, e = from; n < count; ++n, e += step) {
        const uint32_t other = track_order(ctx, me, e);
        if (other == 0) break;
        if (tail_target(ctx, racer_at(other)) == -1) return true;
    }
    return false;
}

// The arcade rule: a drone ahead of the player in the race, and more than
// three points ahead of it on the track, marks itself (bit 0x200000).
void arcade_rule(PPCContext* ctx, uint32_t me, int32_t mine, int32_t n) {
    if (routine(ctx, kUiIsArcadeMode, 0x3aa4u, {}) == 0) return;
    if (track_order(ctx, me, num_opponents(ctx) - 1) != 0) {
        if (tail_target(ctx, me) != -1) return;
        if (routine(ctx, kInFront, 0x3ad0u, {me}) != 1) return;
    }
    const uint32_t player = racer_at(0);
    int32_t d = mine - static_cast<int32_t>(rd32(ctx, player + racer::kPointIndex));
    if (d < 0) d += n;
    if (d <= 3) return;
    if (static_cast<int32_t>(rd32(ctx, player + racer::kRacePosition)) >
        static_cast<int32_t>(rd32(ctx, me + racer::kRacePosition)))
        set_flags(ctx, me, bits::kAheadOfPlayer);
}

uint32_t update_bits(PPCContext* ctx, uint32_t frame, uint32_t number, int32_t slot) {
    for (uint32_t i = 0; i < 16; ++i) wr32(ctx, kUpdateScratch + 4 * i, 0);
    const uint32_t me = racer_at(number);
    const int32_t mine = static_cast<int32_t>(rd32(ctx, me + racer::kPointIndex));
    if (number == 1) routine(ctx, kRankOppPositions, 0x3a80u, {});
    const uint32_t other = racer_at(track_order(ctx, me, slot < 0 ? 0 : slot));
    const int32_t diff = mine - static_cast<int32_t>(rd32(ctx, other + racer::kPointIndex));
    const int32_t n = point_count(ctx);

    arcade_rule(ctx, me, mine, n);

    const int32_t half = n >> 1;
    const uint32_t p = diff > 0 ? (diff < half ? 2 : 1) : (diff < -half ? 2 : 1);

    const float my_speed = rf(ctx, me, racer::kSpeed), other_speed = rf(ctx, other, racer::kSpeed);
    const int64_t dv = ppc_fctiwz(my_speed - other_speed);
    uint32_t result;
    if ((dv < 0 ? -dv : dv) <= kLevelSpeeds)
        result = p << 4;
    else if (other_speed > my_speed)
        result = p << 6;
    else
        result = p << 8;

    const int32_t cls = static_cast<int32_t>(rd32(ctx, other + racer::kCarClass));
    if (cls > 3) {
        result |= 0x8;
    } else if (cls >= 2) {
        result |= 0x4;
    } else {
        const float dx = rf(ctx, me, racer::kPosition) - rf(ctx, other, racer::kPosition);
        const float dz = rf(ctx, me, racer::kPosition + 8) - rf(ctx, other, racer::kPosition + 8);
        ctx->f[1] = ppc_fma_single(dx, dx, dz * dz);
        call(ctx, game::libs::kSqrt, 0x3bd4u);
        result |= ctx->f[1] > G(0x106fe4) ? 0x2 : 0x1;
    }

    const Offset local = body_offset(ctx, rd32(ctx, me + racer::kSimComm), rd32(ctx, other + racer::kSimComm),
                                     frame + 16, frame + 32, 0x3c48u);
    const float z = local.fore;

    float a = rf(ctx, me, racer::kLine) - rf(ctx, other, racer::kLine);
    if (G(0x106fdc) > a) a = -a;
    if (G(0x106fe8) > a) result |= 0x1000;

    const float v = my_speed - other_speed;
    if (v > G(0x106fdc) && z < G(0x106fec) && z > G(0x106fdc) && (result & 0x150) != 0)
        result |= z < G(0x106ff0) ? 0xe000 : (z < G(0x106ff4) ? 0xa000 : 0x6000);
    return result;
}

}  // namespace

extern "C" {

// UpdateBits(number, slot): the condition bits against the car in track_order
// slot max(slot, 0).
uint64_t FN_UpdateBits__03a48(PPCContext* ctx) {
    const uint32_t number = ctx->r[3];
    const int32_t slot = static_cast<int32_t>(ctx->r[4]);
    in_frame(ctx, kFrame, [&](uint32_t frame) { return update_bits(ctx, frame, number, slot); });
    return 0;
}

// changeState(racer, state): no change before phase 3; the tail and side
// starts only against the car directly ahead unless unlinked (-1). A car
// that leaves the passing states ends its pass, so the passed car does not
// keep its line after a pass the state table broke off (unless another
// car's pass still holds it).
uint64_t FN_changeState__03d84(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], next = ctx->r[4];
    if (race_phase(ctx) <= 2) return 0;
    if (next == kStateInitTail || next == kStateInitSide) {
        const int32_t t = tail_target(ctx, r);
        if (t != -1 && t != static_cast<int32_t>(rd32(ctx, r + racer::kAhead))) return 0;
    }
    if (passing_state(rd32(ctx, r + racer::kState)) && !passing_state(next))
        end_hold(ctx, r, rd32(ctx, r + racer::kPartner));
    wr32(ctx, r + racer::kState, next);
    wr32(ctx, r + racer::kModeRoutine, rd32(ctx, kModeRoutines + 4 * next));
    wr32(ctx, r + racer::kModeFlags, 0);
    return 0;
}

// InBack(me): 1 when me is unlinked (-1), no car ahead of it up to the
// player is unlinked, and no other drone is unlinked and tailing.
uint64_t FN_InBack__038b0(PPCContext* ctx) {
    const uint32_t me = ctx->r[3];
    ctx->r[3] = 0;
    if (tail_target(ctx, me) != -1) return 0;
    const int32_t n = num_opponents(ctx);
    if (convoy_link_met(ctx, me, 0, 1, n)) return 0;
    const uint32_t own = rd32(ctx, me + racer::kIndex);
    for (int32_t j = 1; j <= n; ++j) {
        if (static_cast<uint32_t>(j) == own) continue;
        const uint32_t o = racer_at(static_cast<uint32_t>(j));
        if (tail_target(ctx, o) == -1 && rd32(ctx, o + racer::kState) == kStateTailMode) return 0;
    }
    ctx->r[3] = 1;
    return 0;
}

// InFront(me): 1 when me is unlinked and no car behind it, back to the
// player, is unlinked.
uint64_t FN_InFront__039ac(PPCContext* ctx) {
    const uint32_t me = ctx->r[3];
    ctx->r[3] = 0;
    if (tail_target(ctx, me) != -1) return 0;
    const int32_t n = num_opponents(ctx);
    if (convoy_link_met(ctx, me, n - 1, -1, n)) return 0;
    ctx->r[3] = 1;
    return 0;
}

// WalkStateTable(control, output, racer, simcomm, request).
uint64_t FN_WalkStateTable__03e28(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer;
    const uint32_t index = rd32(ctx, r + racer::kIndex);
    const uint32_t flags = rd32(ctx, r + racer::kModeFlags);
    uint32_t cond = routine(ctx, kUpdateBits, 0x3e60u, {index, 0}) | flags;

    const uint32_t slow = kSlowTicks + 4 * index;
    if (static_cast<int32_t>(rd32(ctx, slow)) > kSlowLimit) {
        cond |= bits::kSlowLong;
        wr32(ctx, slow, 0);
    }

    if (race_phase(ctx) >= 4) {
        const uint32_t state = rd32(ctx, r + racer::kState);
        uint32_t row = rd32(ctx, r + racer::kStateTable) + kStateRowSize * rd32(ctx, kStateFirstRow + 4 * state);
        for (uint32_t walked = 1;; row += kStateRowSize, ++walked) {
            bool last = (rd32(ctx, row) & 1) != 0;
            if (!last && walked == kMaxGroupRows) {
                if (!g_open_group_reported) {
                    g_open_group_reported = true;
                    std::fprintf(stderr, "[ai] state table %#x: the group of state %u has no last row within %u rows\n",
                                 rd32(ctx, r + racer::kStateTable), state, kMaxGroupRows);
                }
                last = true;
            }
            if (((cond ^ rd32(ctx, row + 4)) & rd32(ctx, row + 8)) != 0) {
                if (last) break;
                continue;
            }
            uint32_t sum[kStateCount + 1] = {};
            for (uint32_t k = 1; k <= kStateCount; ++k) sum[k] = sum[k - 1] + rd8(ctx, row + 12 + k - 1);
            const uint32_t draw = (routine(ctx, game::shell::kRand2, 0x3f1cu, {}) % 201) >> 1;
            uint32_t target = kStateCount;
            for (uint32_t k = 1; k <= kStateCount; ++k)
                if (sum[k - 1] <= draw && draw < sum[k]) {
                    target = k - 1;
                    break;
                }
            if (target == kStateCount) {
                if (last) break;
                continue;
            }
            if (target != state) routine(ctx, kChangeState, 0x3f8cu, {r, target});
            break;
        }
    }

    ctx->r[8] = cond;
    routine(ctx, rd32(ctx, r + racer::kModeRoutine), 0x3fa8u, {a.control, a.output, r, a.simcomm, a.request, cond});
    return 0;
}

// StuffDataIn(request): the starter and the request's two fixed values.
uint64_t FN_StuffDataIn__06fac(PPCContext* ctx) {
    const uint32_t q = ctx->r[3];
    wr8(ctx, q + input::kStarter, 1);
    wr32(ctx, q + input::kAmbientTemp, rd32(ctx, 0x1070c0u));
    wr32(ctx, q + input::kAirPressure, rd32(ctx, 0x1070c4u));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InBack__038b0),        GAME_ROW(FN_InFront__039ac),        GAME_ROW(FN_UpdateBits__03a48),
    GAME_ROW(FN_changeState__03d84),   GAME_ROW(FN_WalkStateTable__03e28), GAME_ROW(FN_StuffDataIn__06fac),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
