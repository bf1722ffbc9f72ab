// What happens when the player's reader reaches a marker: the action comes
// from the marker's own decision function, else the player's default one,
// else the marker's standing action (continue, stop or branch), and is
// carried out as a re-positioning of the reader. Also the search for the
// next marker that needs an action and spStop.
#include "game/sound_libs/sound_libs.h"
#include "game/libs/libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kMemSet;

void set_reader(PPCContext* ctx, uint32_t p, uint32_t m, uint32_t site) { routine(ctx, kSetReaderStatus, site, {p, m}); }

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

uint64_t FN_ClearAction__6decc(PPCContext* ctx) {
    wr32(ctx, ctx->r[3] + action::kKind, 0);
    return 0;
}

// InitAction(action, player): cleared, owned by the player, no choice yet.
uint64_t FN_InitAction__6ded8(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], p = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        kernel(ctx, kMemSet, 0x6def4u, {a, 0, action::kSize});
        wr32(ctx, a + action::kPlayer, p);
        routine(ctx, kClearAction, 0x6df04u, {a});
        return a;
    });
    return 0;
}

// CallDecisionFunction(action, player, function or 0, data, marker): the
// function's negative result, 1 when the action holds a choice, else 0.
uint64_t FN_CallDecisionFunction__6df28(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], p = ctx->r[4], fn = ctx->r[5], data = ctx->r[6], m = ctx->r[7];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        routine(ctx, kInitAction, 0x6df50u, {a, p});
        if (fn != 0) {
            const uint32_t r = routine(ctx, fn, 0x6df70u,
                                       {a, data, rd32(ctx, m + marker::kSound), rd32(ctx, m + marker::kName)});
            if (negative(r)) return r;
        }
        return rd32(ctx, a + action::kKind) != 0 ? 1u : 0u;
    });
    return 0;
}

uint64_t FN_SetBranchAction__6dfb0(PPCContext* ctx) {
    wr32(ctx, ctx->r[3] + action::kKind, action::kBranch);
    wr32(ctx, ctx->r[3] + action::kTarget, ctx->r[4]);
    return 0;
}

uint64_t FN_spSetStopAction__6dfc0(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        routine(ctx, kSetBranchAction, 0x6dfd0u, {ctx->r[3], 0});
        return 0;
    });
    return 0;
}

// GetMarkerAction(action, player, marker): the marker's function, the
// player's default, then the standing action.
uint64_t FN_GetMarkerAction__6dfe8(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], p = ctx->r[4], m = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = routine(ctx, kCallDecisionFunction, 0x6e01cu,
                             {a, p, rd32(ctx, m + marker::kDecisionFunc), rd32(ctx, m + marker::kDecisionData), m});
        if (r != 0) return r;
        r = routine(ctx, kCallDecisionFunction, 0x6e048u,
                    {a, p, rd32(ctx, p + player::kDefaultDecisionFunc), rd32(ctx, p + player::kDefaultDecisionData), m});
        if (r != 0) return r;
        routine(ctx, kSetBranchAction, 0x6e06cu, {a, rd32(ctx, m + marker::kBranchTo)});
        return 0;
    });
    return 0;
}

// SetReaderStatus(player, marker or 0): reading from the marker, or idle
// for none or an end marker; the carry is cleared either way.
uint64_t FN_SetReaderStatus__6e090(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], m = ctx->r[4];
    const uint8_t flags = rd8(ctx, p + player::kReaderFlags);
    if (m != 0 && rd32(ctx, m + marker::kPosition) != rd32(ctx, rd32(ctx, m + marker::kSound) + sound::kFrameCount)) {
        wr8(ctx, p + player::kReaderFlags, flags | player::kReaderActive);
        wr32(ctx, p + player::kReadSound, rd32(ctx, m + marker::kSound));
        wr32(ctx, p + player::kCarryAddr, 0);
        wr32(ctx, p + player::kReadFrame, rd32(ctx, m + marker::kPosition));
        wr32(ctx, p + player::kCarryBytes, 0);
    } else {
        wr32(ctx, p + player::kReadSound, 0);
        wr32(ctx, p + player::kReadFrame, 0);
        wr8(ctx, p + player::kReaderFlags, flags & ~player::kReaderActive);
        wr32(ctx, p + player::kCarryAddr, 0);
        wr32(ctx, p + player::kCarryBytes, 0);
    }
    return 0;
}

// PerformMarkerAction(player, marker): the decision carried out; any failure
// leaves the reader idle.
uint64_t FN_PerformMarkerAction__6e100(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        const uint32_t a = frame + 8;
        const uint32_t r = routine(ctx, kGetMarkerAction, 0x6e124u, {a, p, m});
        uint32_t result = 0, target = 0;
        if (negative(r))
            result = r;
        else if (rd32(ctx, a + action::kKind) != action::kBranch)
            result = kErrNoAction;
        else if ((target = rd32(ctx, a + action::kTarget)) != 0 &&
                 rd32(ctx, rd32(ctx, target + marker::kSound) + sound::kPlayer) != p)
            result = kErrNoAction;
        set_reader(ctx, p, result == 0 ? target : 0, 0x6e180u);
        return result;
    });
    return 0;
}

// FindNextActiveMarker(player): the first marker after the read position at
// which something must happen, or 0.
uint64_t FN_FindNextActiveMarker__6e238(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t s = rd32(ctx, p + player::kReadSound);
        const uint32_t m = routine(ctx, kFindMarkerAfter, 0x6e258u, {s, rd32(ctx, p + player::kReadFrame)});
        if (m == 0 || rd32(ctx, p + player::kDefaultDecisionFunc) != 0) return m;
        const uint32_t list = s + sound::kMarkers;
        for (uint32_t k = m; k != list + 8 && k != 0; k = rd32(ctx, k))
            if (rd32(ctx, k + marker::kDecisionFunc) != 0 || rd32(ctx, k + marker::kBranchTo) != k ||
                rd32(ctx, k + marker::kPosition) == rd32(ctx, s + sound::kFrameCount))
                return k;
        return 0;
    });
    return 0;
}

// spStop(player): the reader idle and the spooler aborted; always 0.
uint64_t FN_spStop__6e19c(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        set_reader(ctx, p, 0, 0x6e1b4u);
        routine(ctx, kSsplAbort, 0x6e1c4u, {rd32(ctx, p + player::kSpooler), 0});
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ClearAction__6decc),          GAME_ROW(FN_InitAction__6ded8),
    GAME_ROW(FN_CallDecisionFunction__6df28), GAME_ROW(FN_SetBranchAction__6dfb0),
    GAME_ROW(FN_spSetStopAction__6dfc0),      GAME_ROW(FN_GetMarkerAction__6dfe8),
    GAME_ROW(FN_SetReaderStatus__6e090),      GAME_ROW(FN_PerformMarkerAction__6e100),
    GAME_ROW(FN_spStop__6e19c),               GAME_ROW(FN_FindNextActiveMarker__6e238),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
