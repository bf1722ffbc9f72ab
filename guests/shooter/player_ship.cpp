// The player's ship: its start position, its thirteen banking frames, one
// frame's move with the tilt that follows the horizontal step, and its
// texture loads and quad in the frame's command list.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

// Keeps the ship as three guest words, x, y and tilt, and turns them into a textured quad. Loading
// resets those words and fills two parallel tables, one texel and one pip word per frame, which
// drawing needs in place. Each move updates position and tilt together, and drawing derives the
// frame number from the tilt alone, so the tilt limits and the table size depend on each other.
constexpr uint32_t kShipX = 0x2ded80u, kShipY = 0x2ded84u, kTilt = 0x2ded88u;
constexpr uint32_t kTexels = 0x2ded90u, kPips = 0x2dedc8u;
constexpr uint32_t kFormatBank = 0x2cfb58u, kFormatLevel = 0x2cfb64u, kFormatOther = 0x2cfb6cu;
constexpr uint32_t kHalfW = 0x2cfb44u, kHalfH = 0x2cfb48u, kU0 = 0x2cfb4cu, kU1 = 0x2cfb50u, kV1 = 0x2cfb54u;
constexpr uint32_t kResetShip = 0x0f00cu, kLoadUtf = 0x09930u;
constexpr uint32_t kOrdSprintf = 324;
constexpr uint32_t kNameBuffer = 8, kLoadFrame = 80;


// sprintf(name buffer, format, n), then loadutfdata(name, frame k's words, 0).
void load_frame(PPCContext* ctx, uint32_t format, uint32_t n, uint32_t k, uint32_t site) {
    // The name is built in the caller's frame, so the caller must have entered one of kLoadFrame
    // bytes; from offset 8 that leaves 72 bytes for the name and its terminator.
    const uint32_t name = ctx->r[1] + kNameBuffer;
    ctx->r[3] = name;
    ctx->r[4] = format;
    ctx->r[5] = n;
    selector_call(ctx, 1, kOrdSprintf, site);
    // The argument registers are set afresh, as sprintf returns its length in r3.
    ctx->r[3] = name;
    ctx->r[4] = kTexels + 4 * k;
    ctx->r[5] = kPips + 4 * k;
    ctx->r[6] = 0;
    call(ctx, at(kLoadUtf), site + 0x14);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// The start lies within the limits the move enforces, and tilt 0 selects frame 6, the level one.
uint64_t FN_blastfield_resetspaceship__0f00c(PPCContext* ctx) {
    wr_s32(ctx, kShipX, 288);
    wr_s32(ctx, kShipY, 134);
    wr_s32(ctx, kTilt, 0);
    return 0;
}

// Frames 0..5 from the first pattern numbered 6 down to 1, frame 6 from the
// single name, frames 7..12 from the third pattern numbered 1 to 6.
uint64_t FN_blastfield_loadspaceship__0f04c(PPCContext* ctx) {
    frame_enter(ctx, kLoadFrame);
    call(ctx, at(kResetShip), 0x0f060u);
    for (uint32_t k = 0; k < 6; ++k) load_frame(ctx, kFormatBank, 6 - k, k, 0x0f074u);
    load_frame(ctx, kFormatLevel, 0, 6, 0x0f0b0u);
    for (uint32_t i = 1; i <= 6; ++i) load_frame(ctx, kFormatOther, i, 6 + i, 0x0f0e4u);
    frame_leave(ctx, kLoadFrame);
    return 0;
}

// r3 = dy, r4 = dx.
uint64_t FN_blastfield_movespaceship__0f154(PPCContext* ctx) {
    const int32_t dy = static_cast<int32_t>(ctx->r[3]), dx = static_cast<int32_t>(ctx->r[4]);
    int32_t y = rd_s32(ctx, kShipY) + 2 * dy;
    int32_t x = rd_s32(ctx, kShipX) + 4 * dx;
    // Position is held to 4..572 across and 12..204 down, after the step is applied: from x = 570,
    // dx = 1 gives 574 and is stored as 572.
    if (x <= 3) x = 4;
    if (x > 572) x = 572;
    if (y < 12) y = 12;
    if (y > 204) y = 204;
    int32_t tilt = rd_s32(ctx, kTilt);
    // Tilt follows the requested dx and not the distance covered, so the ship keeps banking while
    // pressed against an edge.
    if (dx < 0) {
        tilt -= 1;
    } else if (dx > 0) {
        tilt += 1;
    } else {
        // With no horizontal input the tilt returns to 0 by one per call. The two tests cannot
        // both act: 1 becomes 0, which the second leaves alone.
        if (tilt > 0) tilt -= 1;
        if (tilt < 0) tilt += 1;
    }
    // These limits keep the frame number computed in drawing within the thirteen loaded frames.
    if (tilt > 24) tilt = 24;
    if (tilt < -24) tilt = -24;
    wr_s32(ctx, kShipX, x);
    wr_s32(ctx, kShipY, y);
    wr_s32(ctx, kTilt, tilt);
    return 0;
}

// r3 = GState, r4 = style (0 normal, else the respawn style), r5 = parity.
uint64_t FN_blastfield_drawspaceship__0f2e8(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t gs = ctx->r[3], style = ctx->r[4], parity = ctx->r[5];
    // Tilt -24..24 gives 2..50 and so frames 0..12, never a negative dividend. Tilts -2 to 1 all
    // show frame 6, 2 gives 28 / 4 = 7 and -3 gives 23 / 4 = 5.
    const uint32_t k = static_cast<uint32_t>((rd_s32(ctx, kTilt) + 26) / 4);
    // 23 register pairs, the quad header, 16 floats and the closing pair make 65 words. Style 0
    // leaves out two pairs, hence 61. This one check covers the whole routine, so the count must
    // change with any added or removed store.
    const uint32_t words = 2 * 23 + 1 + 16 + 2;
    ensure_room(ctx, gs, style != 0 ? words : words - 4, 0x0f300u);
    const auto reg = [&](uint32_t r, uint32_t v) {
        append(ctx, gs, 0x10000000u | r);
        append(ctx, gs, v);
    };
    reg(0x8008, 0x6f);
    reg(0x800c, 0x1);
    reg(0x6410, style == 0 ? 0x2822au : 0x34a2au);
    if (style != 0) {
        reg(0x6448, 0x40000000u);
        reg(0x644c, 0x40000000u);
    }
    reg(0x8058, 0x0);
    reg(0x8064, 0x2);
    reg(0x6408, 0x2000);
    reg(0x643c, 0x408);
    reg(0x6430, 0x3ff03ffu);
    reg(0x640c, 0x9200);
    reg(0x6414, 0x46000);
    reg(0x6404, 0x200);
    reg(0x6424, rd32(ctx, kPips + 4 * k));
    reg(0x6428, 0x400);
    reg(0x0014, 0x1);
    // The second load reuses registers 0x6424, 0x6414, 0x6404 and 0x6428, so it has to stay after
    // the first load's 0x0014 store. Both loads use the same k, which keeps pips and texels of one
    // frame together.
    reg(0x6424, rd32(ctx, kTexels + 4 * k) + (parity != 0 ? 76u : 0u));
    reg(0x6414, 0x0);
    reg(0x6404, 0x0);
    reg(0x642c, 0x26004c0u);
    reg(0x6428, 0x32);
    reg(0x0014, 0x1);
    reg(0x642c, 0x4b0031u);
    const float x = guest_itof(ctx, rd_s32(ctx, kShipX), 0x0f5c0u);
    const float y = guest_itof(ctx, rd_s32(ctx, kShipY), 0x0f5d0u);
    const float w = G(kHalfW), h = G(kHalfH), u0 = G(kU0), u1 = G(kU1), v1 = G(kV1);
    append(ctx, gs, 0x200a0003u);
    // Vertices are x, y, u, v in the same corner order as the bullet template; u0 serves as the
    // low value of both u and v.
    const float quad[4][4] = {
        {x - w, y - h, u0, u0}, {x + w, y - h, u1, u0}, {x - w, y + h, u0, v1}, {x + w, y + h, u1, v1}};
    for (const auto& v : quad)
        for (float f : v) append_f(ctx, gs, f);
    reg(0x0014, 0x20);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_resetspaceship__0f00c),
    SHOOTER_ROW(FN_blastfield_loadspaceship__0f04c),
    SHOOTER_ROW(FN_blastfield_movespaceship__0f154),
    SHOOTER_ROW(FN_blastfield_drawspaceship__0f2e8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
