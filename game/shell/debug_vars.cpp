// The debug watch list (see debug_vars.h). Linking, unlinking and value
// steps make no OS call, so each completes without another guest task in
// between; the display walks the ring across OS calls.
#include "game/libs/libs.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/debug_vars.h"
#include "game/shell/game_record.h"
#include "game/game.h"
#include "game/shell/shell.h"
#include "game/twod/twod.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::dbg;

// Texts of the image: the three row formats and the rows' x position.
constexpr uint32_t kFmtInt = 0x111984u, kFmtFloat = 0x11198du, kFmtText = 0x111996u;
constexpr uint32_t kRowX = 0x111980u;

using twod::kDrawText;
using libs::kStrcpy, libs::kStrcat, libs::kSprintf;

// Pad buttons of the watch screen.
constexpr uint32_t kBit31 = 0x80000000u, kBit30 = 0x40000000u, kBit29 = 0x20000000u, kBit28 = 0x10000000u;
constexpr uint32_t kEditGate = 0x40000u;  // bit 18: needed on a pad when option V is on
// Auto-repeat: the counter restarts at 20 on release, so a press acts when
// it reaches 19, then at 0 and every 5 frames after.
constexpr int32_t kRepeatIdle = 20, kRepeatFirst = 19, kRepeatInterval = 5;

constexpr uint32_t kMaxRowsDrawn = 6, kRowY0 = 200, kRowStep = 30;

// DbgPrintVar's frame: the scratch the kernel formats into (its output is
// at most 1,023 characters), then the 44-byte text buffer it draws.
constexpr uint32_t kScratch = 8, kScratchBytes = 1024;
constexpr uint32_t kText = kScratch + kScratchBytes, kTextBytes = 44;
constexpr uint32_t kPrintFrame = kText + kTextBytes + 4;
// StrInsert's frame: the saved tail, 131 characters and the NUL.
constexpr uint32_t kTail = 8, kTailBytes = 132;
constexpr uint32_t kInsertFrame = kTail + kTailBytes + 4;
// DbgDisplayVars' frame: the control-input record.
constexpr uint32_t kInput = 8;
constexpr uint32_t kDisplayFrame = kInput + ctrl::kSize + 4;

uint32_t list_word(uint32_t list) { return list == 0 ? kDefaultList : list; }

// One step of a node's variable, sign +1 or -1.
void step_variable(PPCContext* ctx, uint32_t node, int sign) {
    const uint32_t var = rd32(ctx, node + kVariable);
    const float step = rd_f32(ctx, node + kStep);
    switch (static_cast<int32_t>(rd32(ctx, node + kKind))) {
    case kKindInt: {
        const uint32_t delta = static_cast<uint32_t>(ppc_fctiwz(step));
        wr32(ctx, var, sign > 0 ? rd32(ctx, var) + delta : rd32(ctx, var) - delta);
        break;
    }
    case kKindFloat: {
        const float v = rd_f32(ctx, var);
        wr_f32(ctx, var, sign > 0 ? v + step : v - step);
        break;
    }
    default:
        break;
    }
}

// The pad's action on the list this frame, by the device's mapping.
void pad_action(PPCContext* ctx, uint32_t buttons, uint8_t device) {
    const uint32_t rec = rd32(ctx, record::kPointer);
    const uint32_t selected = rd32(ctx, kDefaultList);
    uint32_t next, prev, dec, inc;
    if (device == ctrl::kDevicePad) {
        if (rd8(ctx, rec + record::kViewMode) != 0 && (buttons & kEditGate) == 0) return;
        next = kBit31, prev = kBit30, dec = kBit28, inc = kBit29;
    } else {
        next = kBit31, prev = kBit28, dec = kBit30, inc = kBit29;
    }
    if (buttons & next)
        wr32(ctx, kDefaultList, rd32(ctx, selected + kNext));
    else if (buttons & prev)
        wr32(ctx, kDefaultList, rd32(ctx, selected + kPrev));
    else if (buttons & dec)
        routine(ctx, kDbgDecrement, 0x11040u, {selected});
    else if (buttons & inc)
        routine(ctx, kDbgIncrement, 0x11060u, {selected});
}

}  // namespace

extern "C" {

// DbgAdd(list, node): the node at the tail of the ring (just before the
// selected node); the first node of an empty list becomes the selection.
uint64_t FN_DbgAdd__10c18(PPCContext* ctx) {
    const uint32_t list = list_word(ctx->r[3]);
    const uint32_t node = ctx->r[4];
    const uint32_t selected = rd32(ctx, list);
    if (selected == 0) {
        wr32(ctx, list, node);
        wr32(ctx, node + kNext, node);
        wr32(ctx, node + kPrev, node);
    } else {
        const uint32_t tail = rd32(ctx, selected + kPrev);
        wr32(ctx, node + kPrev, tail);
        wr32(ctx, tail + kNext, node);
        wr32(ctx, node + kNext, selected);
        wr32(ctx, selected + kPrev, node);
    }
    return 0;
}

// DbgRemove(list, node): the node unlinked (its own links stay); removing
// the selected node selects its successor, removing the last empties the list.
uint64_t FN_DbgRemove__10c60(PPCContext* ctx) {
    const uint32_t list = list_word(ctx->r[3]);
    const uint32_t node = ctx->r[4];
    const uint32_t next = rd32(ctx, node + kNext);
    if (next == node) {
        wr32(ctx, list, 0);
    } else {
        const uint32_t prev = rd32(ctx, node + kPrev);
        wr32(ctx, prev + kNext, next);
        wr32(ctx, next + kPrev, prev);
    }
    if (rd32(ctx, list) == node) wr32(ctx, list, next);
    return 0;
}

// StrInsert(string, text, position): the text, then the old string's tail
// from the position. The tail is saved in a 132-byte buffer, so at most
// 131 of its characters come back.
uint64_t FN_StrInsert__10cb4(PPCContext* ctx) {
    frame_enter(ctx, kInsertFrame);
    const uint32_t string = ctx->r[3], text = ctx->r[4], position = ctx->r[5];
    const uint32_t tail = ctx->r[1] + kTail;
    copy_guest_string(ctx, tail, string + position, kTailBytes);
    kernel(ctx, kStrcpy, 0x10ce4u, {string, text});
    kernel(ctx, kStrcat, 0x10cf4u, {string, tail});
    frame_leave(ctx, kInsertFrame);
    return 0;
}

// DbgIncrement(node) and DbgDecrement(node): one step up or down.
uint64_t FN_DbgIncrement__10d18(PPCContext* ctx) {
    step_variable(ctx, ctx->r[3], +1);
    return 0;
}
uint64_t FN_DbgDecrement__10d78(PPCContext* ctx) {
    step_variable(ctx, ctx->r[3], -1);
    return 0;
}

// DbgPrintVar(node, f1 x, f2 y): the node's row as text in the watch
// colour. The text is formatted into the frame's scratch and at most 43
// characters of it are kept, so nothing is written past the row buffer.
uint64_t FN_DbgPrintVar__10dd8(PPCContext* ctx) {
    frame_enter(ctx, kPrintFrame);
    const uint32_t node = ctx->r[3];
    const float x = ctx->f[1], y = ctx->f[2];
    const uint32_t sp = ctx->r[1];
    const uint32_t text = sp + kText, scratch = sp + kScratch;
    const uint32_t var = rd32(ctx, node + kVariable), name = rd32(ctx, node + kName);
    wr8(ctx, scratch, 0);
    // CR bit 6 tells the variadic sprintf whether floating arguments came
    // in f1 onwards: only the float row passes one.
    ctx->cr &= ~kCrFloatArgs;
    switch (static_cast<int32_t>(rd32(ctx, node + kKind))) {
    case kKindInt:
        kernel(ctx, kSprintf, 0x10e10u, {scratch, kFmtInt, name, rd32(ctx, var)});
        break;
    case kKindFloat:
        ctx->f[1] = rd_f32(ctx, var);
        ctx->cr |= kCrFloatArgs;
        kernel(ctx, kSprintf, 0x10e3cu, {scratch, kFmtFloat, name});
        break;
    case kKindText:
        kernel(ctx, kSprintf, 0x10e58u, {scratch, kFmtText, name, var});
        break;
    default:
        break;  // an empty row
    }
    copy_guest_string(ctx, text, scratch, kTextBytes);
    const uint32_t rec = rd32(ctx, record::kPointer);
    routine(ctx, game::libs::kSetDblAttribute, 0x10e80u, {rec + record::kFontDestBlend, record::kFontTintAttribute, record::kFontTint});
    ctx->f[1] = x;
    ctx->f[2] = y;
    routine(ctx, kDrawText, 0x10eacu, {rd32(ctx, rec + record::kGState), rec + record::kFont, text});
    frame_leave(ctx, kPrintFrame);
    return 0;
}

// DbgDisplayVars(): once per frame, the pad's action on the default list
// under auto-repeat, then up to six rows from the selected node down.
uint64_t FN_DbgDisplayVars__10ed4(PPCContext* ctx) {
    frame_enter(ctx, kDisplayFrame);
    const uint32_t input = ctx->r[1] + kInput;
    if (rd32(ctx, kDefaultList) != 0) {
        const uint32_t rec = rd32(ctx, record::kPointer);
        routine(ctx, shell::kGetCPortData, 0x10f00u,
                {rd32(ctx, rec + record::kCPortArea), rd8(ctx, rec + record::kInputDevice), input});
        const uint32_t buttons = rd32(ctx, input + ctrl::kCurrent);
        if (buttons == 0) {
            wr32(ctx, kRepeat, static_cast<uint32_t>(kRepeatIdle));
        } else {
            const int32_t left = static_cast<int32_t>(rd32(ctx, kRepeat)) - 1;
            wr32(ctx, kRepeat, static_cast<uint32_t>(left));
            const bool act = left == kRepeatFirst || left <= 0;
            if (left <= 0) wr32(ctx, kRepeat, static_cast<uint32_t>(kRepeatInterval));
            if (act) pad_action(ctx, buttons, rd8(ctx, input + ctrl::kDevice));
        }
        const uint32_t selected = rd32(ctx, kDefaultList);
        uint32_t node = selected, rows_left = kMaxRowsDrawn, y = kRowY0;
        while (rows_left > 0 && !(node == selected && rows_left < kMaxRowsDrawn)) {
            const float yf = guest_itof(ctx, static_cast<int32_t>(y), 0x11000u);
            ctx->f[1] = G(kRowX);
            ctx->f[2] = yf;
            routine(ctx, kDbgPrintVar, 0x11014u, {node});
            --rows_left;
            y += kRowStep;
            node = rd32(ctx, node + kNext);
        }
    }
    frame_leave(ctx, kDisplayFrame);
    return 0;
}

// DbgInitVars(): nothing to do; the list starts as the image's data.
uint64_t FN_DbgInitVars__11934(PPCContext*) { return 0; }

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DbgAdd__10c18),       GAME_ROW(FN_DbgRemove__10c60),    GAME_ROW(FN_StrInsert__10cb4),
    GAME_ROW(FN_DbgIncrement__10d18), GAME_ROW(FN_DbgDecrement__10d78), GAME_ROW(FN_DbgPrintVar__10dd8),
    GAME_ROW(FN_DbgDisplayVars__10ed4), GAME_ROW(FN_DbgInitVars__11934),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
