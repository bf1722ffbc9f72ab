// Two sprite drawers. A large image is carved into horizontal strips that
// each fit the triangle engine's 16 KB texture RAM and drawn strip by strip
// with an MMDMA load straight from guest memory. A rotating sprite shows
// one of 64 directions from 16 frames of one quarter turn already in
// texture RAM, the other quarters by reversing or exchanging the texture
// axes, drawn one field at a time and clipped to the 576 x 216 frame.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kEdge = 0x2c6a78u;     // texture coordinate of a strip's top and left edges
constexpr uint32_t kReversed = 0x2c81fcu;  // taken off the reversed coordinate on the left

uint32_t mul(int32_t a, int32_t b) { return static_cast<uint32_t>(a) * static_cast<uint32_t>(b); }
int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
int32_t wrap64(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

void vertex(PPCContext* ctx, uint32_t gs, float x, float y, float u, float v) {
    append_f(ctx, gs, x);
    append_f(ctx, gs, y);
    append_f(ctx, gs, u);
    append_f(ctx, gs, v);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// r3 = GState, r4 = width w, r5 = height h, r6 = bits per texel d, r7 =
// first texel, r8 = screen x, r9 = screen y.
uint64_t FN_blastfield_carveanddrawspritemmdma__06258(PPCContext* ctx) {
    frame_enter(ctx, 64);
    const uint32_t gs = ctx->r[3], texels = ctx->r[7];
    const int32_t w = s32(ctx->r[4]), h = s32(ctx->r[5]), d = s32(ctx->r[6]);
    const int32_t x = s32(ctx->r[8]), y = s32(ctx->r[9]);
    const int32_t wd = wrap(mul(w, d));
    // Strips need a row that fits texture RAM; other sizes draw nothing.
    if (wd <= 0 || wd > 0x20000) {
        frame_leave(ctx, 64);
        return 0;
    }
    const int32_t rows = 0x20000 / wd;
    const int32_t n = h / rows;
    const int32_t rem = h - rows * n;
    const uint32_t size_w = (static_cast<uint32_t>(w) << 16) - 0x10000u;
    const auto bytes = [&](int32_t r) { return static_cast<uint32_t>(wrap(mul(r, wd) + 7u) / 8) & 0xffffffu; };
    const auto size = [&](int32_t r) { return (static_cast<uint32_t>(r - 1) & 0x3ffu) | (size_w & 0x3ff0000u); };
    const auto start = [&](int32_t k) { return texels + static_cast<uint32_t>(wrap(mul(mul(rows, w), k) * d) / 8); };
    ensure_room(ctx, gs, 8, 0x06290u);
    reg(ctx, gs, 0x6404, 0x100);
    reg(ctx, gs, 0x6414, 0);
    reg(ctx, gs, 0x6428, bytes(rows));
    reg(ctx, gs, 0x642c, size(rows));
    const float fx = guest_itof(ctx, x, 0x06380u), fw = guest_itof(ctx, w, 0x06390u);
    const float fy = guest_itof(ctx, y, 0x063a0u), frows = guest_itof(ctx, rows, 0x063b0u);
    const float x0 = fx, x1 = fx + fw, c = G(kEdge);
    for (int32_t k = 0; k < n; ++k) {
        ensure_room(ctx, gs, 23, 0x063d0u);
        reg(ctx, gs, 0x6424, start(k));
        reg(ctx, gs, 0x0014, 1);
        const float y0 = ppc_fma_single(frows, guest_itof(ctx, k, 0x06420u), fy);
        const float y1 = ppc_fma_single(frows, guest_itof(ctx, k + 1, 0x06430u), fy);
        append(ctx, gs, 0x200a0003u);
        vertex(ctx, gs, x0, y0, c, c);
        vertex(ctx, gs, x0, y1, c, frows);
        vertex(ctx, gs, x1, y0, fw, c);
        vertex(ctx, gs, x1, y1, fw, frows);
        reg(ctx, gs, 0x0014, 0x20);
    }
    if (rem > 0) {
        ensure_room(ctx, gs, 27, 0x06700u);
        reg(ctx, gs, 0x6428, bytes(rem));
        reg(ctx, gs, 0x642c, size(rem));
        reg(ctx, gs, 0x6424, start(n));
        reg(ctx, gs, 0x0014, 1);
        const float y0 = ppc_fma_single(frows, guest_itof(ctx, n, 0x06760u), fy);
        const float y2 = fy + guest_itof(ctx, h, 0x06770u);
        const float frem = guest_itof(ctx, rem, 0x06780u);
        append(ctx, gs, 0x200a0003u);
        vertex(ctx, gs, x0, y0, c, c);
        vertex(ctx, gs, x0, y2, c, frem);
        vertex(ctx, gs, x1, y0, fw, c);
        vertex(ctx, gs, x1, y2, fw, frem);
        reg(ctx, gs, 0x0014, 0x20);
    }
    frame_leave(ctx, 64);
    return 0;
}

// r3 = GState, r4 = angle (0..63 drawn), r5 = centre x, r6 = centre y,
// r7 = field parity.
uint64_t FN_blastfield_drawrotatingsprite__07458(PPCContext* ctx) {
    frame_enter(ctx, 64);
    const uint32_t gs = ctx->r[3];
    const int32_t a = s32(ctx->r[4]), x = s32(ctx->r[5]), y = s32(ctx->r[6]), h = s32(ctx->r[7]);
    const int32_t m = a % 16;
    const uint32_t base = static_cast<uint32_t>((m / 4) * 0x1000 + (a % 4) * 0x20);
    const int32_t q = a / 16;
    ensure_room(ctx, gs, q >= 0 && q <= 3 ? 23 : 2, 0x07480u);
    reg(ctx, gs, 0x6414, base);
    if (q < 0 || q > 3) {
        frame_leave(ctx, 64);
        return 0;
    }
    // Integer steps wrap at 32 bits as the guest's do (a centre far off the
    // screen keeps the guest's words).
    const int64_t X = x, Y = y, H = h;
    const int32_t x0 = wrap64(X - 16), x1 = wrap64(X + 16), y0 = wrap64(Y - 8), y1 = wrap64(Y + 8);
    const int32_t left = x0 < 0 ? 0 : x0, right = x1 > 576 ? 576 : x1;
    const int32_t top = y0 < 0 ? 0 : y0, bottom = y1 > 216 ? 216 : y1;
    int64_t anchor_a = 0, anchor_b = 0;
    switch (q) {
        case 0: anchor_a = 128 * H - (X - 16); anchor_b = 8 - Y; break;
        case 1: anchor_a = (H + 1) - (X - 16); anchor_b = 2 * (Y - 8) - (H + 1) + 32; break;
        case 2: anchor_a = 128 * (1 - H) + (X - 16) + 32; anchor_b = Y + 7; break;
        default: anchor_a = X + 16; anchor_b = H - 2 * (Y - 8); break;
    }
    reg(ctx, gs, 0x642c, (q % 2) == 0 ? 0x00ff000fu : 0x007f001fu);
    append(ctx, gs, 0x200a0003u);
    const float fa = guest_itof(ctx, wrap64(anchor_a), 0x07700u), fb = guest_itof(ctx, wrap64(anchor_b), 0x07710u);
    const int32_t corners[4][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
    for (uint32_t v = 0; v < 4; ++v) {
        const int32_t cx = corners[v][0], cy = corners[v][1];
        const bool left_edge = (v % 2) == 0;
        const float fx = guest_itof(ctx, cx, 0x07720u), fy = guest_itof(ctx, cy, 0x07730u);
        float u = 0, t = 0;
        switch (q) {
            case 0: u = fx + fa; t = fy + fb; break;
            case 1: u = fb - guest_itof(ctx, wrap64(2 * int64_t{cy}), 0x07740u); t = fx + fa; break;
            case 2:
                u = fa - fx;
                if (left_edge) u = u - G(kReversed);
                t = fb - fy;
                break;
            default:
                u = fb + guest_itof(ctx, wrap64(2 * int64_t{cy}), 0x07750u);
                t = fa - fx;
                if (left_edge) t = t - G(kReversed);
                break;
        }
        vertex(ctx, gs, fx, fy, u, t);
    }
    reg(ctx, gs, 0x0014, 0x20);
    frame_leave(ctx, 64);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_carveanddrawspritemmdma__06258),
    SHOOTER_ROW(FN_blastfield_drawrotatingsprite__07458),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
