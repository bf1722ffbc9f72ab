// The frame grab: a bitmap's pixel bytes, exactly as they lie in guest
// memory, into a new file named from the next grab number.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kGrabCount = 0x2d24a0u;
constexpr uint32_t kNameFormat = 0x2d0370u, kOpenFailed = 0x2d037eu, kWriteFailed = 0x2d0394u;
constexpr uint32_t kOrdExit = 8, kOrdPrintf = 309, kOrdSprintf = 324;
constexpr uint32_t kOrdOpenRawFile = 35, kOrdCloseRawFile = 36, kOrdWriteRawFile = 38;
constexpr uint32_t kModeReplace = 2;
// Frame: back chain and LR, saved arguments, the handle word, the name.
constexpr uint32_t kArgs = 8, kHandle = 24, kName = 28, kFrame = 128;

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// r3 = pixel buffer, r4 = width, r5 = height, r6 = depth.
uint64_t FN_blastfield_writerawimage__10288(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, sp + kArgs + 4 * i, ctx->r[3 + i]);
    const uint32_t n = rd32(ctx, kGrabCount);
    wr32(ctx, kGrabCount, n + 1);
    ctx->r[3] = sp + kName;
    ctx->r[4] = kNameFormat;
    ctx->r[5] = n;
    selector_call(ctx, 1, kOrdSprintf, 0x102d0u);
    ctx->r[3] = sp + kHandle;
    ctx->r[4] = sp + kName;
    ctx->r[5] = kModeReplace;
    if (static_cast<int32_t>(selector_call(ctx, 4, kOrdOpenRawFile, 0x102e4u)) < 0) print_and_exit(ctx, 0x102f0u, -1, {kOpenFailed});
    const uint32_t bytes =
        rd32(ctx, sp + kArgs + 4) * rd32(ctx, sp + kArgs + 8) * (rd32(ctx, sp + kArgs + 12) + 1) * 2;
    ctx->r[3] = rd32(ctx, sp + kHandle);
    ctx->r[4] = rd32(ctx, sp + kArgs);
    ctx->r[5] = bytes;
    if (static_cast<int32_t>(selector_call(ctx, 4, kOrdWriteRawFile, 0x1031cu)) < 0)
        print_and_exit(ctx, 0x10328u, -1, {kWriteFailed});
    ctx->r[3] = rd32(ctx, sp + kHandle);
    selector_call(ctx, 4, kOrdCloseRawFile, 0x10340u);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_writerawimage__10288)};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
