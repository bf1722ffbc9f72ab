// The two scrolling background layers, drawn in one pass per field: the far
// layer read in place by the destination blender as its source image, the
// near layer drawn over it as a texture in strips that MMDMA loads bring
// into texture RAM. Both wrap at 960 lines, so a field may take two or three
// horizontal bands.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

// Loads three raw images, then draws a field by cutting it into horizontal bands and appending
// words to a command list held by the GState. The draw reads the image addresses that the loader
// leaves in guest memory, so loading has to come first. It appends a shared register setup once,
// works out where each layer wraps, and hands each band over through guest registers and one stack
// word, which the band drawer cuts into strips sized to 0x20000 bits of texture. The table at the
// end lists the three guest entry points.
constexpr uint32_t kFar = 0x2d25a8u, kNearEven = 0x2d25acu, kNearOdd = 0x2d25b0u;
constexpr uint32_t kFarName = 0x2c174cu, kNearEvenName = 0x2c1783u, kNearOddName = 0x2c17beu;
constexpr uint32_t kOddFar = 0x2c17f7u, kOddNear = 0x2c1815u;
constexpr uint32_t kStripC = 0x2cf008u;
constexpr uint32_t kLoadRawImage = 0x09714u, kDrawSourceAndTexture = 0x0e788u;
constexpr uint32_t kOrdExit = 8, kOrdPrintf = 309;
// kLines and kWindow count frame lines and kField counts field rows, so one field row spans two
// frame lines. A row is 576 texels of one byte in the near layer, and 576 pixels of two bytes in
// the far layer.
constexpr int32_t kLines = 960, kWindow = 432, kField = 216, kRowBytes = 576, kLineBytes = 1152;

constexpr uint32_t kSetUp[10][2] = {
    {0x10008008u, 0x7fu},     {0x10006408u, 0x2000u},   {0x10008058u, 0x40u},  {0x10008064u, 0x2u},
    {0x10006410u, 0x2822bu},  {0x1000800cu, 0x0u},      {0x10008054u, 0x8080b4u}, {0x1000643cu, 0x1a70u},
    {0x10006430u, 0x3ff03ffu}, {0x1000640cu, 0x4900u},
};

// Covers field rows y0 up to but not including y1 at full width. kRowBytes can serve as x1 because
// at depth 8 a row has as many texels as bytes.
void band(PPCContext* ctx, uint32_t gs, int32_t y0, int32_t y1, uint32_t tex, uint32_t src, uint32_t site) {
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + 8, kLineBytes);  // the ninth argument: the source stride
    ctx->r[3] = gs;
    ctx->r[4] = 0;
    ctx->r[5] = static_cast<uint32_t>(y0);
    ctx->r[6] = static_cast<uint32_t>(kRowBytes);
    ctx->r[7] = static_cast<uint32_t>(y1);
    ctx->r[8] = tex;
    ctx->r[9] = 8;
    ctx->r[10] = src;
    call(ctx, at(kDrawSourceAndTexture), site);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_loadbackground__0105c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t names[3][2] = {{kFarName, kFar}, {kNearEvenName, kNearEven}, {kNearOddName, kNearOdd}};
    uint32_t site = 0x01074u;
    for (const auto& n : names) {
        ctx->r[3] = n[0];
        ctx->r[4] = ctx->r[1] + 8;
        call(ctx, at(kLoadRawImage), site);
        wr32(ctx, n[1], ctx->r[3]);
        // The three calls sit 0x18 bytes apart in the guest text, so each one reports its own
        // site.
        site += 0x18;
    }
    frame_leave(ctx, 32);
    return 0;
}

// r3 = GState, r4 = far, r5 = near (both even), r6 = field parity.
uint64_t FN_blastfield_drawbackground__01128(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t gs = ctx->r[3];
    const int32_t far = static_cast<int32_t>(ctx->r[4]), near = static_cast<int32_t>(ctx->r[5]);
    const uint32_t p = ctx->r[6];
    wr32(ctx, ctx->r[1] + 16, gs);
    // Both offsets must be even: they are halved to count field rows, and an odd far offset would
    // pick up the other field's lines.
    if (far % 2 == 1) print_and_exit(ctx, 0x01150u, -1, {kOddFar});
    if (near % 2 == 1) print_and_exit(ctx, 0x01170u, -1, {kOddNear});
    // Far lines of both fields are interleaved in one image, so the odd field starts one line
    // down. The near layer has a separate image for each field instead.
    const uint32_t src = rd32(ctx, kFar) + (p == 0 ? 0u : static_cast<uint32_t>(kLineBytes));
    const uint32_t tex = rd32(ctx, p == 0 ? kNearEven : kNearOdd);
    // a and b are the field rows left before the far and near layers wrap, with 0 meaning no wrap
    // in this field. Far offset 600 leaves 360 lines, so a is 180; offset 528 leaves exactly 432,
    // so a is 0.
    const int32_t a = kLines - far < kWindow ? (kLines - far) / 2 : 0;
    const int32_t b = kLines - near < kWindow ? (kLines - near) / 2 : 0;
    ensure_room(ctx, gs, 20, 0x011c0u);
    for (const auto& w : kSetUp) {
        append(ctx, gs, w[0]);
        append(ctx, gs, w[1]);
    }
    const auto t = [&](int32_t r) { return tex + static_cast<uint32_t>((near / 2 + r) * kRowBytes); };
    const auto s = [&](int32_t r) { return src + static_cast<uint32_t>((far + 2 * r) * kLineBytes); };
    if (a == 0 && b == 0) {
        band(ctx, gs, 0, kField, t(0), s(0), 0x01300u);
    } else if (a == 0) {
        band(ctx, gs, 0, b, t(0), s(0), 0x01340u);
        band(ctx, gs, b, kField, tex, s(b), 0x01370u);
    } else if (b == 0) {
        band(ctx, gs, 0, a, t(0), s(0), 0x013b0u);
        band(ctx, gs, a, kField, t(a), src, 0x013e0u);
    } else if (a < b) {
        band(ctx, gs, 0, a, t(0), s(0), 0x01420u);
        band(ctx, gs, a, b, t(a), src, 0x01450u);
        band(ctx, gs, b, kField, tex, src + static_cast<uint32_t>((b - a) * 2 * kLineBytes), 0x01480u);
    } else if (a == b) {
        band(ctx, gs, 0, a, t(0), s(0), 0x014c0u);
        band(ctx, gs, a, kField, tex, src, 0x014f0u);
    } else {
        // With far 600 and near 700, a is 180 and b is 130: the bands are rows 0 to 130, 130 to
        // 180 with the near layer back at its top, and 180 to 216 with the far layer back at its
        // top and the near layer 50 rows in.
        band(ctx, gs, 0, b, t(0), s(0), 0x01530u);
        band(ctx, gs, b, a, tex, s(b), 0x01560u);
        band(ctx, gs, a, kField, tex + static_cast<uint32_t>((a - b) * kRowBytes), src, 0x01590u);
    }
    frame_leave(ctx, 48);
    return 0;
}

// r3 = GState, r4..r7 = x0, y0, x1, y1, r8 = texture, r9 = depth, r10 =
// source pixel at (x0, y0), ninth argument (caller's r1 + 8) = stride.
uint64_t FN_blastfield_drawsourceandtexture__0e788(PPCContext* ctx) {
    // The stride lies relative to the caller's r1, so it is read before frame_enter.
    const uint32_t stride = rd32(ctx, ctx->r[1] + 8);
    frame_enter(ctx, 64);
    const uint32_t gs = ctx->r[3];
    const int32_t x0 = static_cast<int32_t>(ctx->r[4]), y0 = static_cast<int32_t>(ctx->r[5]);
    const int32_t x1 = static_cast<int32_t>(ctx->r[6]), y1 = static_cast<int32_t>(ctx->r[7]);
    const uint32_t tex = ctx->r[8];
    const int32_t d = static_cast<int32_t>(ctx->r[9]);
    const uint32_t src = ctx->r[10];
    const int32_t w = x1 - x0, h = y1 - y0;
    const int32_t wd = w * d;
    // A zero-width rectangle or depth has no strip to draw.
    if (wd == 0) {
        frame_leave(ctx, 64);
        return 0;
    }
    // Whole rows that fit in 0x20000 bits. For 576 texels of 8 bits that is 28, so a 216-row band
    // takes 7 full strips and a remainder of 20 rows.
    const int32_t rows = 0x20000 / wd;
    const int32_t n = rows != 0 ? h / rows : 0;
    const int32_t rem = h - rows * n;
    const auto reg = [&](uint32_t r, uint32_t v) {
        append(ctx, gs, 0x10000000u | r);
        append(ctx, gs, v);
    };
    const uint32_t size_bits = static_cast<uint32_t>((w << 16) - 0x10000) & 0x3ff0000u;
    // Room is counted in words, two for each reg call: 14 here, 23 for a full strip and 27 for the
    // remainder, which sets two more registers. A change to the appends must change these counts.
    ensure_room(ctx, gs, 14, 0x0e7e0u);
    reg(0x6408, 0x2000);
    reg(0x8038, stride & 0x7ffu);
    // The base is moved back so that screen position (x0, y0) lands on src. Each field row steps
    // two strides, which skips the other field's lines.
    reg(0x8034, src - 2u * static_cast<uint32_t>(x0) - 2u * stride * static_cast<uint32_t>(y0));
    reg(0x6404, 0x100);
    reg(0x6414, 0);
    reg(0x6428, static_cast<uint32_t>((rows * w * d + 7) / 8) & 0xffffffu);
    reg(0x642c, (static_cast<uint32_t>(rows - 1) & 0x3ffu) | size_bits);
    const float fx0 = guest_itof(ctx, x0, 0x0e8a0u), fx1 = guest_itof(ctx, x1, 0x0e8b0u);
    const float fy0 = guest_itof(ctx, y0, 0x0e8c0u), fw = guest_itof(ctx, w, 0x0e8d0u);
    const float frows = guest_itof(ctx, rows, 0x0e8e0u);
    const float c = G(kStripC);
    // The v coordinate restarts at c in every strip, since each load brings in only that strip's
    // rows.
    const auto strip = [&](float ya, float yb, float vmax) {
        append(ctx, gs, 0x200a0003u);
        const float v[4][4] = {{fx0, ya, c, c}, {fx0, yb, c, vmax}, {fx1, ya, fw, c}, {fx1, yb, fw, vmax}};
        for (const auto& q : v)
            for (float f : q) append_f(ctx, gs, f);
        reg(0x0014, 0x20);
    };
    for (int32_t k = 0; k < n; ++k) {
        ensure_room(ctx, gs, 23, 0x0e920u);
        reg(0x6424, tex + static_cast<uint32_t>(rows * w * k * d / 8));
        reg(0x0014, 1);
        const float ya = ppc_fma_single(frows, guest_itof(ctx, k, 0x0e940u), fy0);
        // The lower edge uses the same formula as the next strip's upper edge, so neighbouring
        // strips meet exactly.
        const float yb = ppc_fma_single(frows, guest_itof(ctx, k + 1, 0x0e950u), fy0);
        strip(ya, yb, frows);
    }
    if (rem != 0) {
        ensure_room(ctx, gs, 27, 0x0ea00u);
        // The sizes set before the loop describe a full strip, so the shorter last one replaces
        // them before its load.
        reg(0x6428, static_cast<uint32_t>((rem * w * d + 7) / 8) & 0xffffffu);
        reg(0x642c, (static_cast<uint32_t>(rem - 1) & 0x3ffu) | size_bits);
        reg(0x6424, tex + static_cast<uint32_t>(rows * w * n * d / 8));
        reg(0x0014, 1);
        const float yn = ppc_fma_single(frows, guest_itof(ctx, n, 0x0ea40u), fy0);
        const float fy1 = guest_itof(ctx, y1, 0x0ea50u), frem = guest_itof(ctx, rem, 0x0ea60u);
        strip(yn, fy1, frem);
    }
    frame_leave(ctx, 64);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_loadbackground__0105c),
    SHOOTER_ROW(FN_blastfield_drawbackground__01128),
    SHOOTER_ROW(FN_blastfield_drawsourceandtexture__0e788),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
