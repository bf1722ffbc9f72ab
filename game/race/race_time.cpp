// GetMinSecHund: a time in simulation ticks (sixty to the second) split for
// display into minutes (no hours: an hour shows as 60), seconds and
// hundredths, the hundredths scaled from the sub-second remainder.
#include "game/race/session_phases.h"

namespace {
constexpr uint32_t kHundredthsPerTick = 0x11aaf8u;
}  // namespace

using namespace tessel;
using namespace tessel::game;

extern "C" {

// GetMinSecHund(r3 ticks, r4 minutes, r5 seconds, r6 hundredths).
uint64_t FN_GetMinSecHund__149a8(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], minutes = ctx->r[4], seconds = ctx->r[5], hundredths = ctx->r[6];
    wr32(ctx, seconds, (t / 60) % 60);
    wr32(ctx, minutes, t / 3600);
    const float scaled = guest_utof(ctx, t % 60, 0x149e0u) * G(kHundredthsPerTick);
    wr32(ctx, hundredths, static_cast<uint32_t>(ppc_fctiwz(scaled)));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GetMinSecHund__149a8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
