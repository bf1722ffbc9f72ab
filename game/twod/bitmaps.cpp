// Bitmaps and fades: full-screen pictures read from raw image files into
// graphics bitmap items, and drawn without texturing. A draw points the
// destination blender's source at the bitmap's pixels, offset so that the
// bitmap lands at the wanted position, and draws one untextured rectangle
// of its size; the blender copies the source pixels into the frame. One
// shared destination-blend list serves every draw and both fades: a fade-in
// draws a bitmap with a rising level in attribute 23, a fade-out redraws
// the display onto itself with attribute 23 at 0xFEFEFE, showing each step.
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/shell/shell.h"
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

// The shared bitmap list (a CltSnippet) and the byte that says it exists.
constexpr uint32_t kBitmapSnippet = 0x18B120u;
constexpr uint32_t kBitmapSnippetBuilt = 0x181020u;

// Image constants: k0 (smallest accepted position, the fade-out origin and
// every vertex's W), bytes per pixel for type 2 and for other types, the
// float-to-unsigned split point and the fade-in level curve.
constexpr uint32_t kK0 = 0x14E790u, kQ2 = 0x14E794u, kQ1 = 0x14E798u, kSplit = 0x14E79Cu, kFa = 0x14E7A0u,
                   kFg = 0x14E7A4u;
// Message formats of the loader's failures.
constexpr uint32_t kFmtOpen = 0x14E7A8u, kFmtInfo = 0x14E7C1u, kFmtItem = 0x14E7EDu, kFmtAlloc = 0x14E813u,
                   kFmtRead = 0x14E836u, kFmtModify = 0x14E84Fu, kFmtClose = 0x14E886u;

// Routines called here.
constexpr uint32_t kInitBitmapSnippet = kTextBase + 0x4d8f8u;

// Kernel and filesystem ordinals.
using libs::kLookupItem;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;

constexpr uint32_t kPixelsAt = 12;  // a raw image's header, not read

// Destination-blend attributes the routines set.
constexpr uint32_t kAttrLevel = 23, kAttr32Bit = 47, kAttrSourceBase = 48, kAttrStride = 49, kAttr50 = 50,
                   kAttr51 = 51;
constexpr uint32_t kFadeOutLevel = 0xFEFEFEu;
constexpr uint32_t kFadeOutPasses = 30;

constexpr uint32_t kRect = 0x200C0003u;  // four vertices of x, y, W; a new strip
constexpr uint32_t kRectWords = 13;

// Frames: the loader keeps the raw-file handle and the 40-byte information
// record beside CreateItemVA's stack arguments (r1 + 8 onwards).
constexpr uint32_t kLoadHandle = 24, kLoadInfo = 32, kLoadFrame = kLoadInfo + libs::raw_info::kSize + 8;
constexpr uint32_t kFrame = 48;

// The guest's float-to-unsigned conversion: below the split a plain
// truncation, otherwise the truncation of v - split with the top bit added.
uint32_t to_unsigned(PPCContext* ctx, float v) {
    const float split = G(kSplit);
    if (v < split) return static_cast<uint32_t>(ppc_fctiwz(v));
    return static_cast<uint32_t>(ppc_fctiwz(v - split)) + 0x80000000u;
}

void set_attribute(PPCContext* ctx, uint32_t attribute, uint32_t value, uint32_t site) {
    routine(ctx, game::libs::kSetDblAttribute, site, {kBitmapSnippet, attribute, value});
}

// Attributes 47, 49, 50 and 51 from a bitmap record.
void source_attributes(PPCContext* ctx, uint32_t record, uint32_t site) {
    set_attribute(ctx, kAttr32Bit, rd32(ctx, record + gs::bitmap::kType) == gs::bitmap::kType32 ? 1u : 0u, site);
    set_attribute(ctx, kAttrStride, rd32(ctx, record + gs::bitmap::kWidth), site + 0x10);
    set_attribute(ctx, kAttr50, 0, site + 0x20);
    set_attribute(ctx, kAttr51, 0, site + 0x30);
}

// Every fixed run of words gets its room reserved first, the two
// synchronising words included, so none is written past its list.
void sync_pair(PPCContext* ctx, uint32_t gs, uint32_t site) { append_block(ctx, gs, {kFlowHeader, kFlowSync}, site); }

// The shared list at the write pointer, its room reserved first.
void copy_bitmap_list(PPCContext* ctx, uint32_t gs, uint32_t site) {
    reserve(ctx, gs, rd16(ctx, kBitmapSnippet + snip::kSize), site);
    routine(ctx, kCopySnippetData, site + 0x10, {gs + gs::kWritePtr, kBitmapSnippet});
}

// One untextured rectangle from (x0, y0) to (x1, y1), every vertex at W = k0.
void rectangle(PPCContext* ctx, uint32_t gs, float x0, float y0, float x1, float y1, uint32_t site) {
    reserve(ctx, gs, kRectWords, site);
    append(ctx, gs, kRect);
    const float k0 = G(kK0);
    const float corners[4][2] = {{x0, y0}, {x0, y1}, {x1, y0}, {x1, y1}};
    for (const auto& c : corners) {
        append(ctx, gs, bits_from_f32(c[0]));
        append(ctx, gs, bits_from_f32(c[1]));
        append(ctx, gs, bits_from_f32(k0));
    }
}

// Steps shared by the draw and the fade-in: the position test, the
// bitmap's record, the shared list and its source attributes, with the
// source base offset so that screen (X, Y) reads bitmap (X - x, Y - y).
// Returns the record, or 0 when nothing may be drawn.
uint32_t prepare_source(PPCContext* ctx, uint32_t bitmap, float x, float y, uint32_t site) {
    const float k0 = G(kK0);
    if (k0 > x || k0 > y) return 0;
    const uint32_t record = kernel(ctx, kLookupItem, site, {bitmap});
    if (record == 0) return 0;
    call(ctx, kInitBitmapSnippet, site + 0x10);
    source_attributes(ctx, record, site + 0x20);
    const float q = rd32(ctx, record + gs::bitmap::kType) == gs::bitmap::kType32 ? G(kQ2) : G(kQ1);
    const float width = static_cast<float>(rd32(ctx, record + gs::bitmap::kWidth));
    const uint32_t offset = to_unsigned(ctx, ppc_fma_single(width, y, x) * q);
    set_attribute(ctx, kAttrSourceBase, rd32(ctx, record + gs::bitmap::kBuffer) - offset, site + 0x60);
    return record;
}

// The send routine at GState +0, GS_WaitIO, then the view shows the frame
// just drawn.
void show_step(PPCContext* ctx, uint32_t gs, uint32_t view, uint32_t site) {
    routine(ctx, rd32(ctx, gs + gs::kSendRoutine), site, {gs});
    routine(ctx, gs::kGsWaitIO, site + 0x10, {gs});
    const uint32_t dest = routine(ctx, gs::kGsGetDestBuffer, site + 0x20, {gs});
    routine(ctx, game::libs::kModifyGraphicsItemVA, site + 0x30, {view, 17, dest, 0});
}

// A loader failure after the file was opened: its message, the file
// closed and the item (when made) deleted, so a refused picture leaves
// nothing open behind it.
uint32_t load_failed(PPCContext* ctx, uint32_t format, uint32_t name, uint32_t file, uint32_t item, uint32_t code,
                     uint32_t site) {
    kernel(ctx, gs::kPrintf, site, {format, name, code});
    libs::fs(ctx, kCloseRawFile, site + 8, {file});
    if (item != 0) kernel(ctx, gs::kDeleteItem, site + 16, {item});
    return code;
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// InitBitmapSnippet(): builds the shared bitmap list once: opaque copy of
// the source into the frame.
uint64_t FN_InitBitmapSnippet__4d8f8(PPCContext* ctx) {
    if (rd8(ctx, kBitmapSnippetBuilt) != 0) return 0;
    frame_enter(ctx, kFrame);
    wr8(ctx, kBitmapSnippetBuilt, 1);
    routine(ctx, kInitSnippet, 0x4d920u, {kBitmapSnippet});
    static constexpr uint32_t kAttributes[][2] = {{0, 0x6F}, {9, 0},  {22, 2}, {23, 0xFFFFFF}, {24, 1},
                                                  {25, 24},  {27, 0}, {36, 28}, {37, 0},      {42, 2}};
    uint32_t site = 0x4d934u;
    for (const auto& a : kAttributes) {
        set_attribute(ctx, a[0], a[1], site);
        site += 0x10;
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_FreeBitmapSnippet(): releases the shared list; the next draw
// builds it again.
uint64_t FN_TwoD_FreeBitmapSnippet__4d9ec(PPCContext* ctx) {
    if (rd8(ctx, kBitmapSnippetBuilt) == 0) return 0;
    frame_enter(ctx, kFrame);
    routine(ctx, kFreeSnippet, 0x4da10u, {kBitmapSnippet});
    wr8(ctx, kBitmapSnippetBuilt, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_LoadBitmap(r3 = file name, r4 = width, r5 = height, r6 = type,
// r7 = load buffer or 0): a bitmap item over the file's pixels; r3 = the
// item or the failing call's code (-1 for no item, no buffer or too few
// bytes).
//
// The file's own length steers nothing: exactly 12 + width x height x bytes
// per pixel are read, into a buffer of that size (a caller's buffer is
// taken to be one), and a file or read that gives fewer fails. A longer
// file's tail is left unread.
uint64_t FN_TwoD_LoadBitmap__4da38(PPCContext* ctx) {
    frame_enter(ctx, kLoadFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t name = ctx->r[3], width = ctx->r[4], height = ctx->r[5], type = ctx->r[6], given = ctx->r[7];
    const uint32_t handle = sp + kLoadHandle, info = sp + kLoadInfo;
    const uint64_t need = kPixelsAt + uint64_t{width} * height * (type == gs::bitmap::kType32 ? 4u : 2u);
    ctx->r[3] = [&]() -> uint32_t {
        uint32_t code = libs::fs(ctx, kOpenRawFile, 0x4da6cu, {handle, name, 0});
        if (negative(code)) {
            kernel(ctx, gs::kPrintf, 0x4da80u, {kFmtOpen, name});
            return code;
        }
        const uint32_t file = rd32(ctx, handle);
        code = libs::fs(ctx, kGetRawFileInfo, 0x4daa0u, {file, info, libs::raw_info::kSize});
        if (negative(code)) return load_failed(ctx, kFmtInfo, name, file, 0, code, 0x4dab4u);
        code = create_item_va(ctx, 0x4db00u, gs::kBitmapItemType,
                              {10, width, 11, height, 12, type, 1024, 0, 1025, 0, 0});
        // The kernel answers 0 when it makes no item: a failure like a code.
        if (negative(code) || code == 0)
            return load_failed(ctx, kFmtItem, name, file, 0, code == 0 ? kFailed : code, 0x4db14u);
        const uint32_t item = code;
        if (rd32(ctx, info + libs::raw_info::kBytes) < need) return load_failed(ctx, kFmtRead, name, file, item, kFailed, 0x4db2cu);
        uint32_t buffer = given;
        if (buffer == 0 && need <= 0xffffffffu)
            buffer = routine(ctx, shell::kMemAllocAlign, 0x4db44u, {static_cast<uint32_t>(need), 32});
        if (buffer == 0) return load_failed(ctx, kFmtAlloc, name, file, item, kFailed, 0x4db58u);
        const uint32_t size = static_cast<uint32_t>(need);
        code = libs::fs(ctx, kReadRawFile, 0x4db78u, {file, buffer, size});
        if (negative(code) || code < size)
            return load_failed(ctx, kFmtRead, name, file, item, negative(code) ? code : kFailed, 0x4db8cu);
        code = routine(ctx, game::libs::kModifyGraphicsItemVA, 0x4dbb0u, {item, 17, buffer + kPixelsAt, 0});
        if (negative(code)) return load_failed(ctx, kFmtModify, name, file, item, code, 0x4dbc4u);
        code = libs::fs(ctx, kCloseRawFile, 0x4dbdcu, {file});
        if (negative(code)) {
            kernel(ctx, gs::kPrintf, 0x4dbf0u, {kFmtClose});
            kernel(ctx, gs::kDeleteItem, 0x4dbf8u, {item});
            return code;
        }
        return item;
    }();
    frame_leave(ctx, kLoadFrame);
    return 0;
}

// TwoD_FreeBitmap(r3 = item): DeleteItem's result, 0 when the item is not
// found. The pixel buffer stays with its owner.
uint64_t FN_TwoD_FreeBitmap__4dc14(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t item = ctx->r[3];
    ctx->r[3] = kernel(ctx, kLookupItem, 0x4dc2cu, {item}) == 0 ? 0u : kernel(ctx, gs::kDeleteItem, 0x4dc3cu, {item});
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_DrawBitmap(r3 = GState, r4 = bitmap item, r5 = mode byte, f1 = x,
// f2 = y): the bitmap at (x, y); a non-zero mode byte also switches the
// blender's Z handling for the rectangle (odd: 0x3F, even: 0x2A). Nothing
// is sent. r3 = 0, or -1 with nothing drawn.
uint64_t FN_TwoD_DrawBitmap__4dc54(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], bitmap = ctx->r[4], mode = ctx->r[5] & 0xffu;
    const float x = ctx->f[1], y = ctx->f[2];
    const uint32_t record = prepare_source(ctx, bitmap, x, y, 0x4dc90u);
    if (record == 0) {
        ctx->r[3] = kFailed;
        frame_leave(ctx, kFrame);
        return 0;
    }
    sync_pair(ctx, gs, 0x4de20u);
    copy_bitmap_list(ctx, gs, 0x4de40u);
    if (mode != 0) {
        const uint32_t b = mode & 1u;
        append_block(ctx, gs, {0x10009008u, 0x600u, 0x10008040u, 0x2Au | (b << 4) | (b << 2) | b}, 0x4dec0u);
    }
    sync_pair(ctx, gs, 0x4def0u);
    const float w = static_cast<float>(rd32(ctx, record + gs::bitmap::kWidth));
    const float h = static_cast<float>(rd32(ctx, record + gs::bitmap::kHeight));
    rectangle(ctx, gs, x, y, x + w, y + h, 0x4df10u);
    sync_pair(ctx, gs, 0x4dff0u);
    if (mode != 0) append_block(ctx, gs, {0x10009808u, 0x600u, 0x10008040u, 7u}, 0x4e030u);
    append_block(ctx, gs, {0x1000980Cu, 0xFu}, 0x4e070u);
    wr32(ctx, kTextureKey, kFailed);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_FadeInBitmap(r3 = GState, r4 = view item, r5 = bitmap item,
// r6 = steps, f1 = x, f2 = y): the bitmap drawn n times with a rising level,
// each step but the last sent and shown; the last stays in the list for the
// caller's frame. r3 = 0, or -1 with nothing drawn.
uint64_t FN_TwoD_FadeInBitmap__4e0d0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], view = ctx->r[4], bitmap = ctx->r[5], n = ctx->r[6];
    const float x = ctx->f[1], y = ctx->f[2];
    const uint32_t record = prepare_source(ctx, bitmap, x, y, 0x4e110u);
    if (record == 0) {
        ctx->r[3] = kFailed;
        frame_leave(ctx, kFrame);
        return 0;
    }
    const float t = G(kFa) / guest_utof(ctx, n, 0x4e2c0u);
    const float w = static_cast<float>(rd32(ctx, record + gs::bitmap::kWidth));
    const float h = static_cast<float>(rd32(ctx, record + gs::bitmap::kHeight));
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) routine(ctx, gs::kGsBeginFrame, 0x4e2f0u, {gs});
        const float step = t * static_cast<float>(i);
        const float scaled = G(kFg) * step;
        const uint32_t level = to_unsigned(ctx, scaled * scaled);
        set_attribute(ctx, kAttrLevel, level * 0x010101u, 0x4e340u);
        copy_bitmap_list(ctx, gs, 0x4e360u);
        sync_pair(ctx, gs, 0x4e380u);
        rectangle(ctx, gs, x, y, x + w, y + h, 0x4e3a0u);
        if (i < n - 1) show_step(ctx, gs, view, 0x4e440u);
    }
    wr32(ctx, kTextureKey, kFailed);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_FadeOutDisplay(r3 = GState, r4 = view item): the destination redrawn
// onto itself 31 times at level 0xFEFEFE, darkening it a little each pass;
// thirty passes are sent and shown, the last stays in the list. r3 = 0, or
// -1 when the destination has no record.
uint64_t FN_TwoD_FadeOutDisplay__4e4b4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], view = ctx->r[4];
    const uint32_t dest = routine(ctx, gs::kGsGetDestBuffer, 0x4e4dcu, {gs});
    const uint32_t record = kernel(ctx, kLookupItem, 0x4e4e8u, {dest});
    if (record == 0) {
        ctx->r[3] = kFailed;
        frame_leave(ctx, kFrame);
        return 0;
    }
    call(ctx, kInitBitmapSnippet, 0x4e500u);
    source_attributes(ctx, record, 0x4e510u);
    // The destination is its own source: no offset, taken once.
    set_attribute(ctx, kAttrSourceBase, rd32(ctx, record + gs::bitmap::kBuffer), 0x4e550u);
    const float k0 = G(kK0);
    const float w = static_cast<float>(rd32(ctx, record + gs::bitmap::kWidth));
    const float h = static_cast<float>(rd32(ctx, record + gs::bitmap::kHeight));
    for (uint32_t pass = kFadeOutPasses + 1; pass-- > 0;) {
        if (pass < kFadeOutPasses) routine(ctx, gs::kGsBeginFrame, 0x4e5a0u, {gs});
        set_attribute(ctx, kAttrLevel, kFadeOutLevel, 0x4e5b4u);
        copy_bitmap_list(ctx, gs, 0x4e5d0u);
        sync_pair(ctx, gs, 0x4e5f0u);
        rectangle(ctx, gs, k0, k0, w, h, 0x4e610u);
        if (pass > 0) show_step(ctx, gs, view, 0x4e6c0u);
    }
    wr32(ctx, kTextureKey, kFailed);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitBitmapSnippet__4d8f8), GAME_ROW(FN_TwoD_FreeBitmapSnippet__4d9ec),
    GAME_ROW(FN_TwoD_LoadBitmap__4da38),   GAME_ROW(FN_TwoD_FreeBitmap__4dc14),
    GAME_ROW(FN_TwoD_DrawBitmap__4dc54),   GAME_ROW(FN_TwoD_FadeInBitmap__4e0d0),
    GAME_ROW(FN_TwoD_FadeOutDisplay__4e4b4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
