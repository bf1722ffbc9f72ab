// The clouds: a 576 x 216 window of a 480-row image per field parity that
// scrolls and wraps over the sprites, drawn in one or two carved pieces.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kCloudsEven = 0x2db158u, kCloudsOdd = 0x2db15cu;
constexpr uint32_t kCloudsEvenFile = 0x2c6f20u, kCloudsOddFile = 0x2c6f57u, kOddScroll = 0x2c6f8cu;
constexpr uint32_t kCarve = 0x06258u;
constexpr int32_t kCloudWidth = 576, kCloudWrap = 960, kOnePiece = 528, kField = 216;

// carveanddrawspritemmdma(gs, 576, h, 8, first texel, 0, y).
void carve(PPCContext* ctx, uint32_t gs, int32_t h, uint32_t texels, int32_t y, uint32_t site) {
    call_r(ctx, kCarve, site,
           {gs, static_cast<uint32_t>(kCloudWidth), static_cast<uint32_t>(h), 8, texels, 0, static_cast<uint32_t>(y)});
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_loadclouds__06a7c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t count = ctx->r[1] + 8;
    call_r(ctx, kLoadRawImage, 0x06a98u, {kCloudsEvenFile, count});
    wr32(ctx, kCloudsEven, ctx->r[3]);
    call_r(ctx, kLoadRawImage, 0x06ab8u, {kCloudsOddFile, count});
    wr32(ctx, kCloudsOdd, ctx->r[3]);
    frame_leave(ctx, 32);
    return 0;
}

// r3 = GState, r4 = scroll position s (even), r5 = field parity: image rows
// from s / 2 on, wrapping after row 479. Register 0x8054 is 0xa0a0a0 while
// the clouds are drawn and 0 afterwards.
uint64_t FN_blastfield_drawclouds__06b18(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t gs = ctx->r[3], parity = ctx->r[5];
    const int32_t s = s32(ctx->r[4]);
    wr32(ctx, ctx->r[1] + 8, gs);
    if (s % 2 != 0) print_and_exit(ctx, 0x06b40u, -1, {kOddScroll});
    ensure_room(ctx, gs, 20, 0x06b60u);
    const uint32_t regs[10][2] = {
        {0x8008, 0x7f},  {0x6408, 0x2000}, {0x8058, 0x40},     {0x8064, 0x2},      {0x6410, 0x2822b},
        {0x800c, 0x1},   {0x8054, 0xa0a0a0}, {0x643c, 0x1a70}, {0x6430, 0x3ff03ff}, {0x640c, 0x4900},
    };
    for (const auto& r : regs) reg(ctx, gs, r[0], r[1]);
    const uint32_t img = rd32(ctx, parity == 0 ? kCloudsEven : kCloudsOdd);
    const uint32_t window = img + 288u * static_cast<uint32_t>(s);
    if (s > kOnePiece) {
        const int32_t h = (kCloudWrap - s) / 2;
        carve(ctx, gs, h, window, 0, 0x06c40u);
        carve(ctx, rd32(ctx, ctx->r[1] + 8), kField - h, img, h, 0x06c80u);
    } else {
        carve(ctx, gs, kField, window, 0, 0x06cc0u);
    }
    const uint32_t g = rd32(ctx, ctx->r[1] + 8);
    ensure_room(ctx, g, 2, 0x06ce0u);
    reg(ctx, g, 0x8054, 0);
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_loadclouds__06a7c),
    SHOOTER_ROW(FN_blastfield_drawclouds__06b18),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
