// The opponents' engine sounds of a race frame. Four sound slots: with four
// opponents or fewer opponent i plays in slot i; with more, the four nearest
// to the player are chosen every frame, the slots of those that dropped out
// are stopped, a newcomer takes the lowest free slot and every chosen
// opponent's sound is moved. A distance that is not a number is never
// picked; a turn without a pick leaves its place empty.
#include "game/libs/libs.h"
#include "game/race/session_phases.h"
#include "game/sound/sound.h"

namespace tessel::game::racing {
namespace {

constexpr uint32_t kCalcRelativePos = kTextBase + 0x1460cu;
constexpr uint32_t kSentinel = 0x11ac04u;
constexpr uint32_t kSlots = 7636, kSlotSize = 136, kSlotOwner = 24, kSlotCount = 4;
constexpr uint32_t kNone = 0xffffffffu;

// The frame: rel[15] (12 bytes each), dist[15].
constexpr uint32_t kFrame = 272, kRel = 8, kDist = 188;

uint32_t slot_at(PPCContext* ctx, uint32_t s) { return game_record(ctx) + kSlots + kSlotSize * s; }

void relative(PPCContext* ctx, uint32_t i, uint32_t rel, uint32_t site) {
    routine(ctx, kCalcRelativePos, site,
            {scene_object(ctx, rd32(ctx, kOpponentCarModels + 4 * i)), scene_object(ctx, rd32(ctx, kPlayerCarModel)), rel});
}

}  // namespace

void play_opponent_sounds(PPCContext* ctx) {
    const uint32_t n = static_cast<uint32_t>(num_opponents(ctx) > 0 ? num_opponents(ctx) : 0);
    frame_enter(ctx, kFrame);
    const uint32_t rel = ctx->r[1] + kRel, dist = ctx->r[1] + kDist;
    if (n <= kSlotCount) {
        for (uint32_t i = 0; i < n; ++i) {
            relative(ctx, i, rel, 0x19500u);
            routine(ctx, game::sound::kSet3DCarSnds, 0x19510u, {rd32(ctx, kOpponentSimComm + 4 * i), slot_at(ctx, i), rel});
        }
        frame_leave(ctx, kFrame);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = rel + 12 * i;
        relative(ctx, i, r, 0x19540u);
        const float x = rd_f32(ctx, r), y = rd_f32(ctx, r + 4), z = rd_f32(ctx, r + 8);
        ctx->f[1] = ppc_fma_single(z, z, ppc_fma_single(x, x, y * y));
        call(ctx, game::libs::kSqrt, 0x19560u);
        wr_f32(ctx, dist + 4 * i, ctx->f[1]);
    }
    uint32_t nearest[kSlotCount];
    for (uint32_t k = 0; k < kSlotCount; ++k) {
        float least = G(kSentinel);
        nearest[k] = kNone;
        for (uint32_t i = 0; i < n; ++i)
            if (rd_f32(ctx, dist + 4 * i) < least) {
                least = rd_f32(ctx, dist + 4 * i);
                nearest[k] = i;
            }
        if (nearest[k] != kNone) wr_f32(ctx, dist + 4 * nearest[k], G(kSentinel));
    }
    auto chosen = [&](uint32_t owner) {
        for (uint32_t j : nearest)
            if (j != kNone && owner == j + 1) return true;
        return false;
    };
    for (uint32_t s = 0; s < kSlotCount; ++s) {
        const uint32_t owner = rd32(ctx, slot_at(ctx, s) + kSlotOwner);
        if (owner != 0 && !chosen(owner)) routine(ctx, game::sound::kStopOppSnd, 0x19600u, {slot_at(ctx, s)});
    }
    for (uint32_t j : nearest) {
        if (j == kNone) continue;
        uint32_t slot = 0;
        for (uint32_t s = 0; s < kSlotCount && slot == 0; ++s)
            if (rd32(ctx, slot_at(ctx, s) + kSlotOwner) == j + 1) slot = slot_at(ctx, s);
        for (uint32_t s = 0; s < kSlotCount && slot == 0; ++s)
            if (rd32(ctx, slot_at(ctx, s) + kSlotOwner) == 0) {
                slot = slot_at(ctx, s);
                routine(ctx, game::sound::kStartOppSnd, 0x19680u, {slot, j + 1, rel + 12 * j});
            }
        if (slot != 0) routine(ctx, game::sound::kProcessOppSnd, 0x196a0u, {rd32(ctx, kOpponentSimComm + 4 * j), slot, rel + 12 * j});
    }
    frame_leave(ctx, kFrame);
}

}  // namespace tessel::game::racing
