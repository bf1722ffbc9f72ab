// ConvertCarsimM2: a car's simulated orientation and position into the
// scene's 12-float transform, mirroring the third axis (the simulation and
// the renderer differ in handedness there). Each element is read just
// before it is written, position first, so an output over its input gives
// the same result as the guest's order.
#include "game/carsim/driver.h"
#include "game/physics/vec.h"

using tessel::game::physics::negated;

extern "C" {

// ConvertCarsimM2(r3 rotation (9 floats), r4 position (3 floats), r5 output).
uint64_t FN_ConvertCarsimM2__09588(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], p = ctx->r[4], out = ctx->r[5];
    wr32(ctx, out + 36, rd32(ctx, p + 0));
    wr32(ctx, out + 40, rd32(ctx, p + 4));
    wr32(ctx, out + 44, negated(rd32(ctx, p + 8)));
    // Elements 2, 5, 6 and 7 are mirrored.
    constexpr bool kMirrored[9] = {false, false, true, false, false, true, true, true, false};
    for (uint32_t i = 0; i < 9; ++i) {
        const uint32_t v = rd32(ctx, m + 4 * i);
        wr32(ctx, out + 4 * i, kMirrored[i] ? negated(v) : v);
    }
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_ConvertCarsimM2__09588),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
