// doButtonMenu: one frame of menu navigation. A held direction acts on the
// first frame of a press, again when the repeat counter has run down (the
// first delay minus one frames later) and then every repeat interval. Acting
// moves the current item by the menu's steps, skipping disabled items, then
// edits the current item's value and brings it back into its range.
#include "game/game_hooks.h"
#include "game/frontend/menu.h"
#include "game/game.h"
#include "base/sign_extend.h"

namespace tessel::game {
namespace {

using namespace menu;

int32_t s8(PPCContext* ctx, uint32_t ea) { return sign_extend<8>(rd8(ctx, ea)); }

// Moves the current item by d to the next enabled item. The search takes at
// least one step and at most n: a menu without any enabled item reachable
// keeps its current item and does not count as moved.
void move_by(PPCContext* ctx, uint32_t m, int32_t d) {
    const int32_t n = rd8(ctx, m + kItemCount);
    if (n == 0) return;
    const uint32_t mask = rd32(ctx, m + kEnabledMask);
    int32_t i = rd8(ctx, m + kCurrent);
    for (int32_t step = 0; step < n; ++step) {
        i = (sign_extend<8>(static_cast<uint32_t>(i + d)) + n) % n;
        if (i >= 0 && i < 32 && ((mask >> i) & 1u) != 0) {
            wr8(ctx, m + kCurrent, static_cast<uint8_t>(i));
            wr32(ctx, kMoved, 1);
            return;
        }
    }
}

// Steps the current item's value by the held buttons, then clamps it to
// 0..A[i] or wraps it into 0..A[i]-1 (the latter also without a step).
void edit_value(PPCContext* ctx, uint32_t m, uint32_t held, int32_t vertical) {
    const uint32_t counts = rd32(ctx, m + kChoiceCounts);
    if (counts == 0) return;
    const uint32_t i = rd8(ctx, m + kCurrent);
    const uint32_t value = rd32(ctx, m + kValues) + i;
    const uint32_t dec = vertical == 0 ? kUp : kLeft;
    const uint32_t inc = vertical == 0 ? kDown : kRight;
    if (held & dec) {
        wr8(ctx, value, static_cast<uint8_t>(rd8(ctx, value) - 1));
        wr32(ctx, kValueChanged, 1);
    }
    if (held & inc) {
        wr8(ctx, value, static_cast<uint8_t>(rd8(ctx, value) + 1));
        wr32(ctx, kValueChanged, 1);
    }
    int32_t v = s8(ctx, value);
    const int32_t a = s8(ctx, counts + i);
    if (rd8(ctx, rd32(ctx, m + kWrapFlags) + i) == 0) {
        if (v < 0)
            v = 0;
        else if (v > a)
            v = a;
    } else {
        // A wrapped item without choices has only the value 0.
        v = a == 0 ? 0 : (v + a) % a;
    }
    wr8(ctx, value, static_cast<uint8_t>(v));
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::menu;

extern "C" {

// doButtonMenu(menu, held buttons, first delay, repeat interval). The
// arguments are taken before the entry hook, which may run another guest
// function on this context.
uint64_t FN_doButtonMenu__2ee5c(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], held = ctx->r[4];
    const int32_t first = static_cast<int32_t>(ctx->r[5]);
    const uint32_t interval = ctx->r[6];
    g_game_hooks.unlock_secret_track_step(ctx);

    if ((held & kDirections) == 0) {
        wr32(ctx, kRepeat, static_cast<uint32_t>(first));
        return 0;
    }
    const int32_t c = static_cast<int32_t>(rd32(ctx, kRepeat));
    wr32(ctx, kRepeat, static_cast<uint32_t>(c - 1));
    if (c != first) {
        if (c - 1 > 0) return 0;
        wr32(ctx, kRepeat, interval);
    }

    const int32_t vertical = s8(ctx, m + kVerticalStep);
    const int32_t horizontal = s8(ctx, m + kHorizontalStep);
    if ((held & kUp) && vertical != 0) move_by(ctx, m, -vertical);
    if ((held & kDown) && vertical != 0) move_by(ctx, m, vertical);
    if ((held & kLeft) && horizontal != 0) move_by(ctx, m, -horizontal);
    if ((held & kRight) && horizontal != 0) move_by(ctx, m, horizontal);
    edit_value(ctx, m, held, vertical);

    const int32_t n = rd8(ctx, m + kItemCount);
    if (n != 0) wr8(ctx, m + kCurrent, static_cast<uint8_t>((s8(ctx, m + kCurrent) + n) % n));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_doButtonMenu__2ee5c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
