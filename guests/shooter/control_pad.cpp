// The control pad, polled once per frame: pad 0's button word copied out
// of the event broker's table under its semaphore, with the bits that went
// down and up since the previous call.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kOrdLockSemaphore = 160, kOrdUnlockSemaphore = 161;
constexpr uint32_t kButtons = 0, kReleased = 4, kPressed = 8, kCurrent = 12, kPrevious = 16, kAnalog = 20,
                   kAnalogA = 24, kAnalogB = 28, kAnalogE = 32, kAnalogD = 36, kAnalogC = 40;

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// r3 = pad table, r4 = pad number, r5 = CPortData. A table address of 0 (no
// broker connection) reads as no pad: nothing is locked or read through it.
uint64_t FN_blastfield_GetCPortData__07208(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t table = ctx->r[3], n = ctx->r[4] & 0xffu, out = ctx->r[5];
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + 8, out);
    uint8_t data[12] = {};
    if (table != 0) {
        ctx->r[3] = rd32(ctx, table);
        ctx->r[4] = 1;
        selector_call(ctx, 1, kOrdLockSemaphore, 0x07230u);
        if (n == 0) {
            if (rd32(ctx, table + 4) != 0) {
                const uint32_t pad = rd32(ctx, table + 12) + 12;
                for (uint32_t i = 0; i < 12; ++i) data[i] = rd8(ctx, pad + i);
            }
            const uint32_t o = rd32(ctx, sp + 8);
            wr32(ctx, o + kButtons, uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]);
            wr32(ctx, o + kAnalog, data[4]);
        }
        ctx->r[3] = rd32(ctx, table);
        selector_call(ctx, 1, kOrdUnlockSemaphore, 0x072a0u);
    } else if (n == 0) {
        wr32(ctx, out + kButtons, 0);
        wr32(ctx, out + kAnalog, 0);
    }
    const uint32_t o = rd32(ctx, sp + 8);
    const uint32_t previous = rd32(ctx, o + kCurrent), current = rd32(ctx, o + kButtons);
    wr32(ctx, o + kPrevious, previous);
    wr32(ctx, o + kCurrent, current);
    wr32(ctx, o + kReleased, (current ^ previous) & previous);
    wr32(ctx, o + kPressed, (current ^ previous) & current);
    if (data[4] != 0) {
        wr32(ctx, o + kAnalogA, data[5]);
        wr32(ctx, o + kAnalogB, data[6]);
        wr32(ctx, o + kAnalogE, data[9]);
        wr32(ctx, o + kAnalogD, data[8]);
        wr32(ctx, o + kAnalogC, data[7]);
    }
    ctx->r[3] = 0;
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_GetCPortData__07208)};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
