// The display module: the one-time set-up of the graphics state, the 576 x
// 432 frame buffers (with a Z buffer and the saved-frame bitmap that shares
// its memory) and the view that centres them in the 640 x 480 screen; the
// per-frame buffer swap, plain or through a screen transition; the copy of
// a saved frame at a brightness level; and the numbered raw screenshot.
#include "game/display/display.h"
#include "game/gstate/gstate.h"
#include "game/transitions/transitions.h"
#include "game/libs/libs.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::display;
using gs::kernel;
using gs::kGsReserve;
using gs::routine;

namespace {

constexpr uint32_t kFrame = 128;

// Kernel ordinals (folio 1) beyond the graphics state's.
using libs::kLookupItem, libs::kFreeSignal, libs::kAllocSignal, libs::kPrintfSysErr, libs::kSprintf;
// Graphics folio (3) and filesystem folio (4) ordinals.
constexpr uint32_t kAddViewToViewList = 3, kRemoveView = 5;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kWriteRawFile;

// Graphics-state routines.
constexpr uint32_t kGsCreate = kTextBase + 0x1b444, kGsSetVidSignal = kTextBase + 0x1b330,
                   kGsSetView = kTextBase + 0x1b5f0, kGsSetZBuffer = kTextBase + 0x1b730,
                   kGsLowLatency = kTextBase + 0x1c804, kGsDelete = kTextBase + 0x1cb58,
                   kGsResetProfiling = kTextBase + 0x1cbc8;
// Link-library and screen-transition routines.
constexpr uint32_t kOpenGraphicsFolio = kTextBase + 0x73e54, kCloseGraphicsFolio = kTextBase + 0x7328c;

// Messages, the screenshot name format and the clear and origin values of
// the game image.
constexpr uint32_t kMsgAlreadySetUp = 0x1125c0, kMsgBadCount = 0x1125f9, kMsgNoGState = 0x11263c,
                   kMsgBitmaps = 0x112654, kMsgMade = 0x112670, kMsgView = 0x112676, kMsgNotSetUp = 0x112691,
                   kFmtScreenshot = 0x1126ab, kMsgOpenFailed = 0x1126b9, kMsgWriteFailed = 0x1126cf;
constexpr uint32_t kClearColour = 0x1125b4, kClearAlpha = 0x1125b8, kOrigin = 0x1125bc;

// The view: 480-line type, 576 wide, 24 lines down and 32 pixels in.
constexpr uint32_t kViewType480 = 6, kViewTop = 24, kViewLeft = 32;
constexpr uint32_t kCopyWords = 38;

uint32_t item_at(PPCContext* ctx, uint32_t rec, uint32_t index) { return rd32(ctx, rec + kBitmapItems + 4 * index); }

using libs::print;

// What a set-up has made so far, in the order it makes it.
enum class Made { Folio, GState, Bitmaps, Signals, View };

// Releases what a failed set-up made, newest first, and leaves the record
// without a graphics state.
void undo_setup(PPCContext* ctx, uint32_t rec, Made made, uint32_t bitmap_count) {
    if (made >= Made::View) kernel(ctx, gs::kDeleteItem, 0x11d5c, {rd32(ctx, rec + kViewItem)});
    if (made >= Made::Signals) {
        kernel(ctx, kFreeSignal, 0x11d68, {rd32(ctx, rec + kViewSignal)});
        kernel(ctx, kFreeSignal, 0x11d74, {rd32(ctx, rec + kVideoSignal)});
    }
    if (made >= Made::Bitmaps) routine(ctx, gs::kGsFreeBitmaps, 0x11d84, {rec + kBitmapItems, bitmap_count});
    if (made >= Made::GState) routine(ctx, kGsDelete, 0x11d90, {rd32(ctx, rec + kGState)});
    routine(ctx, kCloseGraphicsFolio, 0x11d98, {});
    wr32(ctx, rec + kGState, 0);
}

// Prints the kernel's line for a failed step, undoes the set-up; r3 = 0.
uint32_t setup_failed(PPCContext* ctx, uint32_t rec, Made made, uint32_t error, uint32_t bitmap_count,
                      uint32_t site) {
    kernel(ctx, kPrintfSysErr, site, {error});
    undo_setup(ctx, rec, made, bitmap_count);
    return 0;
}

// The closing words of every swap, written without a reservation into the
// spare room behind the list: register 0x4000 := 0.
void write_swap_close(PPCContext* ctx, uint32_t gstate) {
    uint32_t wp = rd32(ctx, gstate + gs::kWritePtr);
    wr32(ctx, wp, 0x10004000u);
    wp += 4;
    wr32(ctx, gstate + gs::kWritePtr, wp);
    wr32(ctx, wp, 0);
    wr32(ctx, gstate + gs::kWritePtr, wp + 4);
}

void low_latency_if_asked(PPCContext* ctx, uint32_t gstate, uint32_t site) {
    if (rd32(ctx, kLowLatencySwap) != 0) routine(ctx, kGsLowLatency, site, {gstate, 1, 8192});
}

uint32_t init_display(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    const uint32_t display_type = ctx->r[6];
    const int32_t n = static_cast<int32_t>(ctx->r[7]);
    const uint32_t has_z = ctx->r[8] & 0xff;
    if (rd32(ctx, kDisplayReady) != 0) {
        print(ctx, kMsgAlreadySetUp, 0x11ac0);
        return 0;
    }
    // The swap divides by N: only 1 to 3 display bitmaps are made.
    if (n < 1 || n > 3) {
        print(ctx, kMsgBadCount, 0x11ae8);
        return 0;
    }
    const uint32_t count = static_cast<uint32_t>(n);
    const uint32_t folio = routine(ctx, kOpenGraphicsFolio, 0x11b04, {});
    if (negative(folio)) {
        kernel(ctx, kPrintfSysErr, 0x11b10, {folio});
        return 0;
    }
    const uint32_t gstate = routine(ctx, kGsCreate, 0x11b1c, {});
    wr32(ctx, rec + kGState, gstate);
    if (gstate == 0) {
        print(ctx, kMsgNoGState, 0x11b30);
        undo_setup(ctx, rec, Made::Folio, 0);
        return 0;
    }
    const uint32_t lists = routine(ctx, gs::kAllocLists, 0x11b48, {gstate, 3, 40000});
    if (negative(lists)) return setup_failed(ctx, rec, Made::GState, lists, 0, 0x11b54);

    print(ctx, kMsgBitmaps, 0x11b64);
    const uint32_t bitmaps =
        routine(ctx, gs::kGsAllocBitmaps, 0x11b84, {rec + kBitmapItems, kWidth, kHeight, 1, count, has_z});
    print(ctx, kMsgMade, 0x11b90);
    // A failed bitmap set has already released its own items.
    if (negative(bitmaps)) return setup_failed(ctx, rec, Made::GState, bitmaps, 0, 0x11b9c);

    const uint32_t made = count + (has_z != 0 ? 2 : 0);
    for (uint32_t i = 0; i < made; ++i) {
        const uint32_t record = kernel(ctx, kLookupItem, 0x11bb4, {item_at(ctx, rec, i)});
        wr32(ctx, rec + kBitmapRecords + 4 * i, record);
        kernel(ctx, gs::kMemSet, 0x11bcc, {rd32(ctx, record + gs::bitmap::kBuffer), 0, rd32(ctx, record + gs::bitmap::kBufferSize)});
    }
    wr32(ctx, rec + kBufferCount, count);
    wr32(ctx, rec + kFrameWidth, kWidth);
    wr32(ctx, rec + kFrameHeight, kHeight);
    wr32(ctx, rec + kHasZBuffer, has_z);
    wr32(ctx, rec + kDisplayType, display_type);
    wr32(ctx, rec + kCurrent, 0);

    ctx->f[1] = ctx->f[2] = ctx->f[3] = G(kClearColour);
    ctx->f[4] = G(kClearAlpha);
    ctx->f[5] = G(kOrigin);
    routine(ctx, gs::kSetClearValues, 0x11c10, {gstate});
    routine(ctx, gs::kGsSetDestBuffer, 0x11c1c, {gstate, item_at(ctx, rec, 0)});
    if (has_z != 0) routine(ctx, kGsSetZBuffer, 0x11c30, {gstate, item_at(ctx, rec, count)});

    wr32(ctx, rec + kVideoSignal, kernel(ctx, kAllocSignal, 0x11c3c, {0}));
    wr32(ctx, rec + kViewSignal, kernel(ctx, kAllocSignal, 0x11c48, {0}));
    routine(ctx, kGsSetVidSignal, 0x11c58, {gstate, rd32(ctx, rec + kVideoSignal)});

    print(ctx, kMsgView, 0x11c64);
    const uint32_t view = create_item_va(
        ctx, 0x11ccc, gs::kViewItemType,
        {18, kWidth, 17, item_at(ctx, rec, 0), 10, kViewType480, 21, rd32(ctx, rec + kVideoSignal), 22,
         rd32(ctx, rec + kViewSignal), 13, kViewTop, 14, kViewLeft, 0});
    wr32(ctx, rec + kViewItem, view);
    print(ctx, kMsgMade, 0x11cd8);
    // The kernel answers 0 when it makes no item: a failure like a code,
    // reported as lack of memory.
    if (negative(view) || view == 0)
        return setup_failed(ctx, rec, Made::Signals, view == 0 ? gs::kErrNoMemory : view, made, 0x11ce4);

    const uint32_t shown = routine(ctx, kGsSetView, 0x11cf4, {gstate, view});
    if (negative(shown)) return setup_failed(ctx, rec, Made::View, shown, made, 0x11d00);
    ctx->r[3] = view;
    ctx->r[4] = 0;
    selector_call(ctx, 3, kAddViewToViewList, 0x11d10);

    wr32(ctx, kDisplayReady, 1);
    return gstate;
}

}  // namespace

extern "C" {

// Dsply_InitDisplay(record, width, height, display type, N, Z flag): the
// display set up once; r3 = the GState, or 0 with nothing left made.
uint64_t FN_Dsply_InitDisplay__11a94(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t result = init_display(ctx);
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// Dsply_TearDownDisplay(record): the view, both signals, every bitmap (the
// Z buffer and the saved frame included), the GState and the folio.
uint64_t FN_Dsply_TearDownDisplay__11dc8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t rec = ctx->r[3];
    if (rd32(ctx, kDisplayReady) == 0) {
        print(ctx, kMsgNotSetUp, 0x11df0);
    } else {
        const uint32_t view = rd32(ctx, rec + kViewItem);
        ctx->r[3] = view;
        selector_call(ctx, 3, kRemoveView, 0x11e04);
        kernel(ctx, gs::kDeleteItem, 0x11e0c, {view});
        kernel(ctx, kFreeSignal, 0x11e18, {rd32(ctx, rec + kVideoSignal)});
        kernel(ctx, kFreeSignal, 0x11e20, {rd32(ctx, rec + kViewSignal)});
        const uint32_t n = rd32(ctx, rec + kBufferCount);
        const uint32_t count = rd32(ctx, rec + kHasZBuffer) == 0 ? n : n + 2;
        routine(ctx, gs::kGsFreeBitmaps, 0x11e44, {rec + kBitmapItems, count});
        routine(ctx, kGsDelete, 0x11e50, {rd32(ctx, rec + kGState)});
        routine(ctx, kCloseGraphicsFolio, 0x11e58, {});
        wr32(ctx, kDisplayReady, 0);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Dsply_SwapBuffers(record, save): shows the finished frame and draws the
// next one into the following bitmap; with save, the finished frame is
// first copied into the saved-frame bitmap.
uint64_t FN_Dsply_SwapBuffers__123c8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t rec = ctx->r[3];
    const bool save = (ctx->r[4] & 0xff) != 0;
    const uint32_t gstate = rd32(ctx, rec + kGState);
    const int32_t n = static_cast<int32_t>(rd32(ctx, rec + kBufferCount));
    if (n > 1) {
        routine(ctx, gs::kGsEndFrame, 0x123f4, {gstate});
        if (save) {
            routine(ctx, gs::kGsSetDestBuffer, 0x12410, {gstate, item_at(ctx, rec, static_cast<uint32_t>(n) + 1)});
            routine(ctx, kCopyFrameBuffer, 0x12420, {rec, rd32(ctx, rec + kCurrent), 255});
            routine(ctx, gs::kGsSendLastList, 0x1242c, {gstate});
        }
        const int32_t current = (static_cast<int32_t>(rd32(ctx, rec + kCurrent)) + 1) % n;
        wr32(ctx, rec + kCurrent, static_cast<uint32_t>(current));
        routine(ctx, gs::kGsSetDestBuffer, 0x12460, {gstate, item_at(ctx, rec, static_cast<uint32_t>(current))});
    }
    if (n < 3) routine(ctx, gs::kGsBeginFrame, 0x12474, {gstate});
    low_latency_if_asked(ctx, gstate, 0x12494);
    write_swap_close(ctx, gstate);
    frame_leave(ctx, kFrame);
    return 0;
}

// Dsply_SwapBuffers_trans(record, type): hands the screen on display and
// the one just drawn to the transition, which runs all its frames; the
// drawn bitmap stays current.
uint64_t FN_Dsply_SwapBuffers_trans__11e78(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t rec = ctx->r[3], type = ctx->r[4];
    const uint32_t outer = rd32(ctx, kRacePaused);
    wr32(ctx, kRacePaused, 1);
    const uint32_t gstate = rd32(ctx, rec + kGState);
    routine(ctx, gs::kGsWaitIO, 0x11eb0, {gstate});
    const int32_t n = static_cast<int32_t>(rd32(ctx, rec + kBufferCount));
    const int32_t current = static_cast<int32_t>(rd32(ctx, rec + kCurrent));
    // The guest's divw, mullw and subf: never a trap, whatever the count (a
    // count of 0 gives a quotient of 0, so the remainder is the sum itself).
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(current) + static_cast<uint32_t>(n) - 1u);
    const int32_t previous = static_cast<int32_t>(static_cast<uint32_t>(sum) -
                                                  static_cast<uint32_t>(ppc_divw(sum, n)) * static_cast<uint32_t>(n));
    if (n > 2) routine(ctx, gs::kGsBeginFrame, 0x11ee4, {gstate});
    routine(ctx, transitions::kDoTrans, 0x11f18,
            {gstate, item_at(ctx, rec, static_cast<uint32_t>(previous)), item_at(ctx, rec, static_cast<uint32_t>(current)),
             item_at(ctx, rec, static_cast<uint32_t>(n) + 1), type});  // the saved frame as scratch
    routine(ctx, gs::kGsSetDestBuffer, 0x11f2c, {gstate, item_at(ctx, rec, static_cast<uint32_t>(current))});
    routine(ctx, gs::kGsBeginFrame, 0x11f34, {gstate});
    routine(ctx, kGsResetProfiling, 0x11f3c, {gstate});
    low_latency_if_asked(ctx, gstate, 0x11f5c);
    write_swap_close(ctx, gstate);
    wr32(ctx, kRacePaused, outer);
    frame_leave(ctx, kFrame);
    return 0;
}

// Dsply_CopyFrameBuffer(record, source, level): draws bitmap source over
// the destination as one quad through the destination blender, with the
// blend constants 0x8068 and 0x806C at level in each colour byte.
uint64_t FN_Dsply_CopyFrameBuffer__11f98(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t rec = ctx->r[3], source = ctx->r[4], level = ctx->r[5] & 0xff;
    const uint32_t gstate = rd32(ctx, rec + kGState);
    routine(ctx, kGsReserve, 0x11fd0, {gstate, kCopyWords});
    const uint32_t c = bits_from_f32(G(kOrigin));
    const uint32_t w = bits_from_f32(guest_itof(ctx, static_cast<int32_t>(rd32(ctx, rec + kFrameWidth)), 0x11fe8));
    const uint32_t h = bits_from_f32(guest_itof(ctx, static_cast<int32_t>(rd32(ctx, rec + kFrameHeight)), 0x11ff4));
    const uint32_t blend = level * 0x010101u;
    const uint32_t source_buffer = rd32(ctx, rd32(ctx, rec + kBitmapRecords + 4 * source) + gs::bitmap::kBuffer);
    const uint32_t words[kCopyWords] = {
        0x10018080u, 0xC0D12E3Fu, 0xE1D0302Fu,          // blender registers 0x8080, 0x8084
        0x10000014u, 0x00000020u,                        // synchronise
        0x10008008u, 0x0000006Fu,                        // DBUSERCONTROL
        0x1000800Cu, 0,                                  // DBDISCARDCONTROL
        0x10008030u, 0,                                  // DBSRCCNTL
        0x1000803Cu, 0,                                  // DBSRCOFFSET
        0x10008068u, blend, 0x1000806Cu, blend,          // the level
        0x10008070u, 0x000000D0u,
        0x10008034u, source_buffer,                      // DBSRCBASEADDR
        0x10008038u, rd32(ctx, rec + kFrameWidth) & 0x7ff,  // DBSRCXSTRIDE
        0x10008064u, 0x00000020u,
        0x10006408u, 0,
        0x20080003u, c, c, w, c, c, h, w, h,             // the quad
        0x10000014u, 0x00000020u,                        // synchronise
    };
    uint32_t wp = rd32(ctx, gstate + gs::kWritePtr);
    for (uint32_t word : words) {
        wr32(ctx, wp, word);
        wp += 4;
    }
    wr32(ctx, gstate + gs::kWritePtr, wp);
    frame_leave(ctx, kFrame);
    return 0;
}

// Dsply_screenshot(record): the bitmap being drawn into, written whole to
// the raw file "screenshot." and the next number. A file that cannot be
// opened or written costs the picture, not the game.
uint64_t FN_Dsply_screenshot__124e8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t rec = ctx->r[3];
    const uint32_t handle = ctx->r[1] + 8;
    const uint32_t name = ctx->r[1] + 16;  // 64 bytes
    const uint32_t n = rd32(ctx, kScreenshotCount);
    wr32(ctx, kScreenshotCount, n + 1);
    kernel(ctx, kSprintf, 0x12520, {name, kFmtScreenshot, n});
    ctx->r[3] = handle;
    ctx->r[4] = name;
    ctx->r[5] = 2;
    if (negative(selector_call(ctx, 4, kOpenRawFile, 0x12538))) {
        print(ctx, kMsgOpenFailed, 0x12548);
    } else {
        const uint32_t current = rd32(ctx, rec + kCurrent);
        const uint32_t pixels = rd32(ctx, rd32(ctx, rec + kBitmapRecords + 4 * current) + gs::bitmap::kBuffer);
        ctx->r[3] = rd32(ctx, handle);
        ctx->r[4] = pixels;
        ctx->r[5] = kFrameBytes;
        if (negative(selector_call(ctx, 4, kWriteRawFile, 0x12574))) print(ctx, kMsgWriteFailed, 0x12584);
        ctx->r[3] = rd32(ctx, handle);
        selector_call(ctx, 4, kCloseRawFile, 0x12598);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Dsply_InitDisplay__11a94),        GAME_ROW(FN_Dsply_TearDownDisplay__11dc8),
    GAME_ROW(FN_Dsply_SwapBuffers__123c8),        GAME_ROW(FN_Dsply_SwapBuffers_trans__11e78),
    GAME_ROW(FN_Dsply_CopyFrameBuffer__11f98),    GAME_ROW(FN_Dsply_screenshot__124e8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
