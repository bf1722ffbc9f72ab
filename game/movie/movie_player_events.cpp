// The movie's event routine: puts the frame that is due on the screen
// (full screen: the view shows the frame's bitmap; window: a command list
// copies the movie rectangle, with overlay images on top, into the display
// bitmap being drawn), reads the pad for a skip, and tells the playback
// loop whether the movie goes on.
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/movie/movie.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "game/shell/shell.h"
#include "game/twod/twod.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;

namespace {

constexpr uint32_t kGsUnBeginFrame = kTextBase + 0x1b344u;
constexpr uint32_t kPortWord = 104, kPortByte = 93, kControlWord = 28;
constexpr uint32_t kTagBitmap = 17, kTagDisplay = 24;
constexpr uint32_t kTexelCoord = 0x13c3e0u;  // K, the texel origin of the overlay images
using display::kRowBytes, display::kPixelBytes;
constexpr uint32_t kImageEntry = 24;

// MovieWindow.
constexpr uint32_t kWinColumn = 0, kWinRow = 4, kWinLeft = 8, kWinTop = 12, kWinWidth = 16, kWinHeight = 20,
                   kWinImages = 24, kWinTable = 28;

uint32_t itof_bits(PPCContext* ctx, uint32_t v, uint32_t site) { return bits_from_f32(guest_itof(ctx, s32(v), site)); }

// The window's copy, overlay images, submission and the switch to the
// next display bitmap.
void draw_window(PPCContext* ctx, uint32_t display, uint32_t win) {
    const uint32_t gs = rd32(ctx, display + display::kGState);
    const int32_t n = s32(rd32(ctx, display + display::kBufferCount));
    routine(ctx, kGsUnBeginFrame, 0x3b6f0u, {gs});
    twod::reserve(ctx, gs, 40, 0x3b6fcu);
    const uint32_t pixels = rd32(ctx, rd32(ctx, display + display::kBitmapRecords + 4 * n) + gs::bitmap::kBuffer);
    const uint32_t source = pixels - rd32(ctx, win + kWinRow) * kRowBytes - rd32(ctx, win + kWinColumn) * kPixelBytes;
    for (uint32_t w : {0x10008008u, 0x6fu, 0x1000800cu, 0u, 0x10008030u, 0u, 0x1000803cu, 0u, 0x10008068u,
                       0x00ffffffu, 0x1000806cu, 0x00ffffffu, 0x10008070u, 0xd0u, 0x10006408u, 0u, 0x10008034u,
                       source, 0x10008038u, display::kWidth, 0x10008064u, 0x20u, 0x20080003u})
        append(ctx, gs, w);
    const uint32_t x = rd32(ctx, win + kWinLeft), y = rd32(ctx, win + kWinTop);
    const uint32_t x2 = x + rd32(ctx, win + kWinWidth), y2 = y + rd32(ctx, win + kWinHeight);
    const uint32_t xs[] = {x, x2, x, x2}, ys[] = {y, y, y2, y2};
    for (int v = 0; v < 4; ++v) {
        append(ctx, gs, itof_bits(ctx, xs[v], 0x3b800u));
        append(ctx, gs, itof_bits(ctx, ys[v], 0x3b810u));
    }
    if (rd32(ctx, win + kWinImages) != 0) {
        twod::reserve(ctx, gs, 24, 0x3b870u);
        for (uint32_t w : {0x10000014u, 0x20u, 0x10008058u, 2u, 0x10008064u, 0u, 0x10008070u, 0x10u, 0x10005000u, 4u,
                           0x10006410u, 0x28219u, 0x10006408u, 0x2000u, 0x1000643cu, 0xe78u, 0x10006430u,
                           0x03ff03ffu, 0x1000640cu, 0x8a00u})
            append(ctx, gs, w);
        const uint32_t k = bits_from_f32(G(kTexelCoord));
        for (int32_t i = 0; i < s32(rd32(ctx, win + kWinImages)); ++i) {
            const uint32_t e = rd32(ctx, win + kWinTable) + kImageEntry * static_cast<uint32_t>(i);
            const uint32_t left = rd32(ctx, e), top = rd32(ctx, e + 4), right = rd32(ctx, e + 8),
                           bottom = rd32(ctx, e + 12);
            const uint32_t w = right - left, h = bottom - top;
            twod::reserve(ctx, gs, 40, 0x3b8f0u);
            for (uint32_t word : {0x10006414u, 0x46000u, 0x10006404u, 0x200u, 0x10006424u, rd32(ctx, e + 20),
                                  0x10006428u, 0x400u, 0x10000014u, 1u, 0x10006414u, 0u, 0x10006404u, 0x100u,
                                  0x10006424u, rd32(ctx, e + 16), 0x10006428u, (w * h * 2) & 0x00fffffeu,
                                  0x10000014u, 1u, 0x1000642cu,
                                  (((w - 1) << 16) & 0x03ff0000u) | ((h - 1) & 0x3ffu), 0x200a0003u})
                append(ctx, gs, word);
            const uint32_t fl = itof_bits(ctx, left, 0x3b9a0u), ft = itof_bits(ctx, top, 0x3b9b0u),
                           fr = itof_bits(ctx, right, 0x3b9c0u), fb = itof_bits(ctx, bottom, 0x3b9d0u),
                           fw = itof_bits(ctx, w, 0x3b9e0u), fh = itof_bits(ctx, h, 0x3b9f0u);
            for (uint32_t word : {fl, ft, k, k, fr, ft, fw, k, fl, fb, k, fh, fr, fb, fw, fh, 0x10000014u, 0x20u})
                append(ctx, gs, word);
        }
    }
    routine(ctx, gs::kGsSendLastList, 0x3bb40u, {gs});
    routine(ctx, gs::kGsWaitIO, 0x3bb4cu, {gs});
    const uint32_t current = rd32(ctx, display + display::kCurrent);
    routine(ctx, game::libs::kModifyGraphicsItemVA, 0x3bb7cu,
            {rd32(ctx, display + display::kViewItem), kTagBitmap, rd32(ctx, display + display::kBitmapItems + 4 * current),
             kTagDisplay, 0, 0});
    const uint32_t next = n == 0 ? current : static_cast<uint32_t>((s32(current) + 1) % n);
    wr32(ctx, display + display::kCurrent, next);
    routine(ctx, gs::kGsSetDestBuffer, 0x3bbb4u, {gs, rd32(ctx, display + display::kBitmapItems + 4 * next)});
}

}  // namespace

extern "C" {

// StreamEventFunc(context): 0 go on, 1 the stream ended, 2 skipped, or a
// negative error.
uint64_t FN_StreamEventFunc__3b63c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        const uint32_t flags = rd32(ctx, c + vsc::kFlags);
        const uint32_t display = rd32(ctx, kMovieDisplay);
        const uint32_t signal = rd32(ctx, display + display::kVideoSignal);
        uint32_t result = 0;
        // A display signal raised before this frame is not the one to wait for.
        const uint32_t task = kernel(ctx, kLookupItem, 0x3b6a0u, {kernel(ctx, kFindItem, 0x3b694u, {ktask::kItemType, 0})});
        if (task != 0 && (rd32(ctx, task + ktask::kPendingSignals) & signal) != 0)
            kernel(ctx, kWaitSignal, 0x3b6b4u, {signal});
        if (flags & kFlagShown) {
            const uint32_t win = rd32(ctx, kMovieWindow);
            if (win == 0) {
                const uint32_t r = routine(ctx, game::libs::kModifyGraphicsItemVA, 0x3bbe8u,
                                           {rd32(ctx, display + display::kViewItem), kTagBitmap,
                                            rd32(ctx, c + vsc::kShownBitmap), kTagDisplay, 0, 0});
                if (s32(r) < 0) return r;
                const int32_t n = s32(rd32(ctx, display + display::kBufferCount));
                const int32_t current = s32(rd32(ctx, display + display::kCurrent));
                wr32(ctx, display + display::kCurrent, static_cast<uint32_t>(n == 0 ? current : (current + 1) % n));
            } else {
                draw_window(ctx, display, win);
            }
        }
        if (flags & kFlagEnd) {
            const uint32_t status = rd32(ctx, c + vsc::kEosStatus);
            if (s32(status) < 0) return status;
            result = 1;
        }
        const uint32_t record = game::record::game_record(ctx);
        const uint32_t controls = rd32(ctx, kMovieControls);
        routine(ctx, shell::kGetCPortData, 0x3c1f4u, {rd32(ctx, record + kPortWord), rd8(ctx, record + kPortByte), controls});
        routine(ctx, ctrl::kCtrlTranslateInput, 0x3c200u, {controls});
        if (rd32(ctx, controls + kControlWord) & rd32(ctx, kMovieSkipMask)) result = 2;
        if (flags & kFlagShown) kernel(ctx, kWaitSignal, 0x3c250u, {signal});
        return result;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_StreamEventFunc__3b63c)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
