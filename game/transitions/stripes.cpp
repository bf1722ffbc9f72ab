// The stripes: sixteen horizontal stripes slide the new picture in over 30
// frames, the even ones from the right edge, the odd ones from the left,
// each set moving like the scroll from that side.
#include "game/gstate/gstate.h"
#include "game/transitions/transitions.h"

namespace tessel::game::transitions {
namespace {

constexpr uint32_t kBase = 0x35650u;
constexpr uint32_t kStripeHeight = 0x13683cu, kStripePitch = 0x136840u;
constexpr int32_t kStripeCount = 8;
constexpr uint32_t kStripeWords = 9 * kStripeCount;

// Stripe j's top or bottom: factor times an integer of j.
struct Row {
    float factor;
    int32_t times, plus;  // the integer is times * j + plus
    uint32_t site;
};

// One set of eight stripes from column xl to column xr, the source base
// first; the stripe words go through a copy of the write pointer.
void put_stripes(PPCContext* ctx, const Effect& e, uint32_t source, float xl, float xr, const Row& top,
                 const Row& bottom) {
    room(ctx, e.base, e.gs, 2 + kStripeWords);
    put(ctx, e.gs, {kRegSourceBase, source});
    uint32_t at = rd32(ctx, e.gs + gs::kWritePtr);
    auto word = [&](uint32_t w) {
        wr32(ctx, at, w);
        at += 4;
    };
    for (int32_t j = 0; j < kStripeCount; ++j) {
        const float y0 = top.factor * guest_itof(ctx, top.times * j + top.plus, top.site);
        const float y1 = bottom.factor * guest_itof(ctx, bottom.times * j + bottom.plus, bottom.site);
        word(kRectHeader);
        for (float f : {xl, y0, xl, y1, xr, y0, xr, y1}) word(bits_from_f32(f));
    }
    wr32(ctx, e.gs + gs::kWritePtr, at);
    room(ctx, e.base, e.gs, 2);
    put(ctx, e.gs, {kFlowHeader, kFlowSync});
}

}  // namespace
}  // namespace tessel::game::transitions

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// dostripestrans(r3 GState, r4 old, r5 new, r6 spare; r7 not read).
uint64_t FN_dostripestrans__35650(PPCContext* ctx) {
    plain_effect_entry(ctx, kBase, kFrames, [&](const Effect& e, uint32_t frame) {
        const int32_t i = static_cast<int32_t>(frame);
        const int32_t x = (29 - i) * 576 / 30, x2 = (i + 1) * 576 / 30;
        const uint32_t n = e.pictures.new_pixels;
        const float l = G(kEdgeLT), r = G(kEdgeR), h = G(kStripeHeight), pitch = G(kStripePitch);
        // The even stripes enter from the right, the odd ones from the left.
        const float fx = guest_itof(ctx, x, kBase + 0x11c);
        put_stripes(ctx, e, n - 2u * static_cast<uint32_t>(x), fx, r, {pitch, 1, 0, kBase + 0x150},
                    {h, 2, 1, kBase + 0x164});
        const float fx2 = guest_itof(ctx, x2, kBase + 0x230);
        put_stripes(ctx, e, n + kRowBytes - 2u * static_cast<uint32_t>(x2), l, fx2, {h, 2, 1, kBase + 0x264},
                    {h, 2, 2, kBase + 0x278});
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_dostripestrans__35650)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
