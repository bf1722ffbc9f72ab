// Control input translation: every consumer of player input keeps a 44-byte
// CtrlInput record whose raw words (current, released, pressed) the
// control-port read fills; Ctrl_TranslateInput turns them into game actions
// through the button map the consumer chose, a PadMap for a control pad or
// a StickMap for an analog stick. The control-mode hook at its entry may
// translate the record itself and skip the game's own translation.
#include "game/game_hooks.h"
#include "game/game.h"
#include "game/shell/ctrl_input.h"

namespace tessel::game {
namespace {

constexpr uint32_t kCpadTranslate = kTextBase + 0xfe8cu;
constexpr uint32_t kJoyTranslate = kTextBase + 0x1e438u;

// PadMap word k belongs to this raw pad bit; bits 0x00020000 and below are
// never translated.
constexpr uint32_t kPadBits[14] = {
    0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0x08000000u, 0x04000000u, 0x02000000u,
    0x00100000u, 0x00080000u, 0x00040000u, 0x01000000u, 0x00800000u, 0x00400000u, 0x00200000u,
};
// StickMap word k: bits 31 down to 22 for words 0 to 9, then 0x00100000
// (word 10) and 0x00200000 (word 11), not in bit order.
constexpr uint32_t kStickBits[12] = {
    0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0x08000000u, 0x04000000u,
    0x02000000u, 0x01000000u, 0x00800000u, 0x00400000u, 0x00100000u, 0x00200000u,
};

// The OR of the map words whose bits are set in raw; a leaf, it writes only
// r3 and reads only the map.
template <size_t N>
void translate(PPCContext* ctx, const uint32_t (&bits)[N]) {
    const uint32_t raw = ctx->r[3];
    const uint32_t map = ctx->r[4];
    uint32_t actions = 0;
    if (raw != 0)
        for (size_t k = 0; k < N; ++k)
            if (raw & bits[k]) actions |= rd32(ctx, map + 4u * static_cast<uint32_t>(k));
    ctx->r[3] = actions;
}

constexpr uint32_t kFrame = 32;

// Words +20, +24, +28 := translator(word +0, +4, +8, map).
void translate_record(PPCContext* ctx, uint32_t rec, uint32_t translator, uint32_t map_field, uint32_t site) {
    for (uint32_t k = 0; k < 3; ++k) {
        ctx->r[3] = rd32(ctx, rec + ctrl::kCurrent + 4 * k);
        ctx->r[4] = rd32(ctx, rec + map_field);
        call(ctx, translator, site + 0x14u * k);
        wr32(ctx, rec + ctrl::kActions + 4 * k, ctx->r[3]);
    }
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// Ctrl_TranslateInput(record): r3 = 0. A device byte other than 0 and 7
// leaves the translated words as they were.
uint64_t FN_Ctrl_TranslateInput__0fc64(PPCContext* ctx) {
    // The hook runs before the frame is made; nonzero means it wrote the
    // translated words itself and left r3 = 0.
    if (g_game_hooks.controls_translate(ctx) != 0) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t rec = ctx->r[3];
    if (rd8(ctx, rec + ctrl::kDevice) == ctrl::kDevicePad)
        translate_record(ctx, rec, kCpadTranslate, ctrl::kPadMap, 0xfc94u);
    if (rd8(ctx, rec + ctrl::kDevice) == ctrl::kDeviceStick)
        translate_record(ctx, rec, kJoyTranslate, ctrl::kStickMap, 0xfcf8u);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// Cpad_TranslateInput(raw, pad map): r3 = the action word.
uint64_t FN_Cpad_TranslateInput__0fe8c(PPCContext* ctx) {
    translate(ctx, kPadBits);
    return 0;
}

// Joy_TranslateInput(raw, stick map): r3 = the action word.
uint64_t FN_Joy_TranslateInput__1e438(PPCContext* ctx) {
    translate(ctx, kStickBits);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Ctrl_TranslateInput__0fc64),
    GAME_ROW(FN_Cpad_TranslateInput__0fe8c),
    GAME_ROW(FN_Joy_TranslateInput__1e438),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
