// Drawing the live enemy records, type by type: the type's snippet, its
// current animation frame's palette and texels loaded once, then one quad
// per record clipped to the screen with texture coordinates that move with
// the clipped edge (or, for the missile, a rotated sprite). Every record of
// a type shows the same animation frame.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

// The two words flash() puts in register 0x6410. kBlendNormal equals the word the generic snippet
// gives that register, so restoring it returns those types to their own setting.
constexpr uint32_t kBlendNormal = 0x2822au, kBlendFlash = 0x84adu;

// The animation frame of a type at counter c.
int32_t animation_frame(int32_t mode, int32_t n, int32_t c) {
    // A modulus of zero or less answers 0. Mode 1 needs this for a single frame, where 4 * n - 4
    // is 0 and the remainder would divide by zero.
    const auto rem = [](int32_t a, int32_t m) { return m > 0 ? a % m : 0; };
    switch (mode) {
        case 0: return rem(c, 2 * n) / 2;
        // Runs forward and then back without repeating either end frame. With n = 16 the period is
        // 60 counts: f climbs to 15, then f = 16 gives frame 14 and f = 29 gives frame 1.
        case 1: {
            const int32_t f = rem(c, 4 * n - 4) / 2;
            return f >= n ? 2 * n - 2 - f : f;
        }
        // The counter is slowed by 180 before the usual halving, so a frame lasts 360 counts. With
        // n = 8, c = 1000 gives 5 and then frame 2.
        case 2: return rem(c / 180, 2 * n) / 2;
        default: return 0;
    }
}

void flash(PPCContext* ctx, uint32_t gs, uint32_t rec, uint32_t blend) {
    // A record that is not flashing adds no words. Callers use this in pairs, before and after the
    // draw, so the change stays with one record.
    if (rd32(ctx, rec + kFlash) == 0) return;
    reg(ctx, gs, 0x0014, 0x20);
    reg(ctx, gs, 0x6410, blend);
}

// The type's custom draw of a record, when it has one.
void custom_draw(PPCContext* ctx, uint32_t gs, uint32_t d, uint32_t rec, uint32_t site) {
    const uint32_t custom = rd32(ctx, d + kCustomDraw);
    if (custom == 0) return;
    ctx->r[3] = gs;
    ctx->r[4] = rec;
    call_pointer(ctx, custom, site);
}

// The records of a non-rotating type, each a clipped quad.
void draw_quads(PPCContext* ctx, uint32_t gs, uint32_t t, int32_t w, int32_t h) {
    const uint32_t d = descriptor(t);
    const IndexPool p = pool(t);
    int32_t i = rd_s32(ctx, list(t) + kActive);
    // The chain ends at an index the pool rejects; guard also stops the walk after kPoolSize
    // records, so a chain that loops cannot hang the draw.
    for (uint32_t guard = 0; p.valid(i) && guard < kPoolSize; ++guard) {
        const uint32_t rec = p.at(i);
        // Runs before room for the quad is reserved, because a custom draw reserves and appends
        // words of its own.
        custom_draw(ctx, gs, d, rec, 0x04f40u);
        const float x = rd_f32(ctx, rec + kX), y = rd_f32(ctx, rec + kY);
        // Only half the height is drawn, matching the h / 2 rows loaded for the type: width 64 and
        // height 104 give a quad 64 by 52. Both divisions drop the fraction.
        const float half_w = guest_itof(ctx, w / 2, 0x04f60u), quarter_h = guest_itof(ctx, h / 4, 0x04f70u);
        const float low = G(kLow), right = G(kRight), bottom = G(kBottom);
        const float x0 = x - half_w, y0 = y - quarter_h;
        const float l = low > x0 ? low : x0, t0 = low > y0 ? low : y0;
        float r = x + half_w, b = y + quarter_h;
        if (r > right) r = right;
        if (b > bottom) b = bottom;
        if (b > low && r > low) {
            // 25 words: 4 for the flash, 1 header, 16 floats and 4 to restore the blend.
            ensure_room(ctx, gs, 25, 0x05000u);
            flash(ctx, gs, rec, kBlendFlash);
            append(ctx, gs, 0x200a0003u);
            // Texture positions are measured from the unclipped corner, so clipping trims the
            // picture instead of squeezing it. If x0 lies 5 below the low edge, the left corners
            // start at 5.
            const float v[4][4] = {
                {l, t0, l - x0, t0 - y0}, {r, t0, r - x0, t0 - y0}, {l, b, l - x0, b - y0}, {r, b, r - x0, b - y0}};
            for (const auto& q : v)
                for (float f : q) append_f(ctx, gs, f);
            flash(ctx, gs, rec, kBlendNormal);
        }
        i = rd_s32(ctx, rec + kNext);
    }
}

// The records of a rotating type, through drawrotatingsprite.
void draw_rotated(PPCContext* ctx, uint32_t gs, uint32_t t, uint32_t parity) {
    const uint32_t d = descriptor(t);
    const IndexPool p = pool(t);
    int32_t i = rd_s32(ctx, list(t) + kActive);
    for (uint32_t guard = 0; p.valid(i) && guard < kPoolSize; ++guard) {
        const uint32_t rec = p.at(i);
        custom_draw(ctx, gs, d, rec, 0x05400u);
        ensure_room(ctx, gs, 4, 0x05420u);
        flash(ctx, gs, rec, kBlendFlash);
        // The position is cut to whole numbers toward zero, so 100.9 goes as 100. Parity is handed
        // on here because the texel address for rotating types is not shifted by it.
        call_r(ctx, kDrawRotatingSprite, 0x05480u,
               {gs, rd32(ctx, rec + kParam0), static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, rec + kX))),
                static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, rec + kY))), parity});
        // Reserved afresh, since the sprite call in between may append words not counted here.
        ensure_room(ctx, gs, 4, 0x05490u);
        flash(ctx, gs, rec, kBlendNormal);
        i = rd_s32(ctx, rec + kNext);
    }
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// r3 = GState, r4 = field parity, r5 = frame counter.
uint64_t FN_blastfield_drawbadguys__04b00(PPCContext* ctx) {
    frame_enter(ctx, 64);
    const uint32_t gs = ctx->r[3], parity = ctx->r[4];
    const int32_t counter = s32(ctx->r[5]);
    for (uint32_t t = 0; t < kTypes; ++t) {
        // A type with no live record is skipped before its snippet or texture costs any words.
        if (!pool(t).valid(rd_s32(ctx, list(t) + kActive))) continue;
        const uint32_t d = descriptor(t);
        const int32_t n = rd_s32(ctx, d + kNumFrames), w = rd_s32(ctx, d + kWidth), h = rd_s32(ctx, d + kHeight);
        const uint32_t f = static_cast<uint32_t>(animation_frame(rd_s32(ctx, d + kAnimMode), n, counter));
        const uint32_t pips = rd32(ctx, d + kPips), texels = rd32(ctx, d + kTexels);
        // Beyond the snippet's own length, 10 words cover the five palette writes and 14 the seven
        // texture writes of the longer branch. A new register write here needs these counts
        // raised.
        ensure_room(ctx, gs, uint32_t{rd16(ctx, d + kSnippet + 4)} + 10 + 14, 0x04b80u);
        call_r(ctx, kCopySnippetData, 0x04ba0u, {gs + kGsWritePointer, d + kSnippet});
        // A first palette entry of 0 means the type has none, which is how initbadguys sets up the
        // bullet.
        if (rd32(ctx, pips) != 0) {
            reg(ctx, gs, 0x6414, 0x46000);
            reg(ctx, gs, 0x6404, 0x200);
            reg(ctx, gs, 0x6424, rd32(ctx, pips + 4 * f));
            reg(ctx, gs, 0x6428, 0x400);
            reg(ctx, gs, 0x0014, 1);
        }
        const uint32_t uw = static_cast<uint32_t>(w), half_h = static_cast<uint32_t>(h / 2);
        if (rd32(ctx, d + kRotates) == 0) {
            reg(ctx, gs, 0x6404, 0);
            reg(ctx, gs, 0x6414, 0);
            // Nonzero parity starts the load one row further on, so the two fields take alternate
            // rows of the picture.
            reg(ctx, gs, 0x6424, rd32(ctx, texels + 4 * f) + (parity != 0 ? uw : 0u));
            reg(ctx, gs, 0x642c, ((uw << 19) & 0xfff80000u) | ((uw << 4) & 0xfff0u));
            reg(ctx, gs, 0x6428, half_h & 0xffffffu);
            reg(ctx, gs, 0x0014, 1);
            // The same register again, now holding the last column and row, so it must follow the
            // load that used the earlier value. Width 64 and height 104 give 0x3f0033.
            reg(ctx, gs, 0x642c, (((uw - 1) << 16) & 0x3ff0000u) | ((half_h - 1) & 0x3ffu));
            draw_quads(ctx, gs, t, w, h);
        } else {
            reg(ctx, gs, 0x6404, 0);
            reg(ctx, gs, 0x6414, 0);
            reg(ctx, gs, 0x6424, rd32(ctx, texels + 4 * f));
            // Fixed sizes, because the missile's descriptor has width and height 0.
            reg(ctx, gs, 0x642c, 0x4000400);
            reg(ctx, gs, 0x6428, 0x80);
            reg(ctx, gs, 0x0014, 1);
            draw_rotated(ctx, gs, t, parity);
        }
        ensure_room(ctx, gs, 2, 0x05a00u);
        reg(ctx, gs, 0x0014, 0x20);
    }
    frame_leave(ctx, 64);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_drawbadguys__04b00)};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
