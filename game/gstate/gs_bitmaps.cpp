// Bitmap items of the graphics state: frame buffers and Z buffers are
// graphics-folio bitmap items whose pixel memory the game takes from its
// current memory zone. One bitmap, a set of equal colour bitmaps with an
// optional Z buffer and a colour bitmap sharing the Z buffer's memory, and
// the release of a set.
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/shell/shell.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::gs;

namespace {

constexpr uint32_t kFrame = 112;
constexpr uint32_t kZBufferType = 3;

using libs::kLookupItem;
constexpr uint32_t kAllocBitmap = kTextBase + 0x1bc34;

// Deletes an item after releasing its buffer (looked up through its record).
void release_bitmap(PPCContext* ctx, uint32_t item, uint32_t site) {
    const uint32_t record = kernel(ctx, kLookupItem, site, {item});
    kernel(ctx, kFreeMem, site + 8, {rd32(ctx, record + bitmap::kBuffer), rd32(ctx, record + bitmap::kBufferSize)});
    kernel(ctx, kDeleteItem, site + 16, {item});
}

// A bitmap item from CreateItemVA, or a negative error. The kernel answers
// 0 when it makes no item (its item records all taken, or the tags refused);
// that is a failure like a negative code, reported as lack of memory so the
// callers' clean-up runs.
uint32_t new_bitmap_item(PPCContext* ctx, uint32_t site, std::initializer_list<uint32_t> tags) {
    const uint32_t item = create_item_va(ctx, site, kBitmapItemType, tags);
    return item == 0 ? kErrNoMemory : item;
}

}  // namespace

extern "C" {

// AllocBitmap(width, height, type, partner): one bitmap item with a buffer
// from the current zone, at least 4,096-byte aligned; no item is left
// behind on failure, and a failure is always a negative code.
uint64_t FN_AllocBitmap__1bc34(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t width = ctx->r[3], height = ctx->r[4], type = ctx->r[5], partner = ctx->r[6];
    const uint32_t colour = type != kZBufferType ? 1 : 0;
    uint32_t result = new_bitmap_item(
        ctx, 0x1bc90, {10, width, 11, height, 12, type, 1024, colour, 1025, 1, 1026, colour, 1280, 1, 1281, partner, 0});
    if (static_cast<int32_t>(result) >= 0) {
        const uint32_t item = result;
        const uint32_t record = kernel(ctx, kLookupItem, 0x1bca4, {item});
        const uint32_t size = rd32(ctx, record + bitmap::kBufferSize);
        const uint32_t buffer = routine(ctx, shell::kMemAllocAlignOffset, 0x1bcc4,
                                        {size, rd32(ctx, record + bitmap::kAlignMask) | 0xfff,
                                         rd32(ctx, record + bitmap::kAlignOffset)});
        if (buffer == 0) {
            kernel(ctx, kDeleteItem, 0x1bcdc, {item});
            result = kErrNoMemory;
        } else {
            const uint32_t attached = routine(ctx, game::libs::kModifyGraphicsItemVA, 0x1bd04, {item, 17, buffer, 0});
            if (static_cast<int32_t>(attached) < 0) {
                kernel(ctx, kFreeMem, 0x1bd20, {buffer, rd32(ctx, record + bitmap::kBufferSize)});
                kernel(ctx, kDeleteItem, 0x1bd2c, {item});
                result = attached;
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_AllocBitmaps(array, width, height, type, count, z): count colour
// bitmaps, and with z a Z buffer (partner: the first colour bitmap) and a
// colour bitmap sharing its memory. Any failure releases every item made.
uint64_t FN_GS_AllocBitmaps__1bd7c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t array = ctx->r[3], width = ctx->r[4], height = ctx->r[5], type = ctx->r[6], count = ctx->r[7];
    const bool with_z = (ctx->r[8] & 0xff) != 0;
    uint32_t result = 0;
    if (count == 0) {
        result = 23;
    } else {
        uint32_t made = 0;
        for (; made < count; ++made) {
            const uint32_t item = routine(ctx, kAllocBitmap, 0x1bdd0, {width, height, type, 0});
            wr32(ctx, array + 4 * made, item);
            if (static_cast<int32_t>(item) < 0) {
                result = item;
                break;
            }
        }
        if (static_cast<int32_t>(result) < 0) {
            for (uint32_t i = made; i-- > 0;) release_bitmap(ctx, rd32(ctx, array + 4 * i), 0x1be00);
        } else if (with_z) {
            const uint32_t z = routine(ctx, kAllocBitmap, 0x1be40, {width, height, kZBufferType, rd32(ctx, array)});
            wr32(ctx, array + 4 * count, z);
            if (static_cast<int32_t>(z) < 0) {
                result = z;
            } else {
                const uint32_t z_record = kernel(ctx, kLookupItem, 0x1be9c, {z});
                const uint32_t shared =
                    new_bitmap_item(ctx, 0x1bed8, {10, width, 11, height, 12, type, 1024, 1, 1025, 1, 0});
                if (static_cast<int32_t>(shared) < 0) {
                    result = shared;
                } else {
                    const uint32_t attached = routine(ctx, game::libs::kModifyGraphicsItemVA, 0x1bf08,
                                                      {shared, 17, rd32(ctx, z_record + bitmap::kBuffer), 0});
                    if (static_cast<int32_t>(attached) < 0) {
                        kernel(ctx, kDeleteItem, 0x1bf18, {shared});
                        result = attached;
                    } else {
                        wr32(ctx, array + 4 * (count + 1), shared);
                    }
                }
                // A Z-side failure leaves nothing made: the Z buffer goes too.
                if (static_cast<int32_t>(result) < 0) release_bitmap(ctx, z, 0x1bf24);
            }
            if (static_cast<int32_t>(result) < 0)
                for (uint32_t i = 0; i < count; ++i) release_bitmap(ctx, rd32(ctx, array + 4 * i), 0x1be60);
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_FreeBitmaps(array, count): deletes the items that still exist; the
// lowest deletion result. Buffers stay in their zone.
uint64_t FN_GS_FreeBitmaps__1bf54(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t array = ctx->r[3], count = ctx->r[4];
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = rd32(ctx, array + 4 * i);
        if (kernel(ctx, kLookupItem, 0x1bf84, {item}) == 0) continue;
        const int32_t r = static_cast<int32_t>(kernel(ctx, kDeleteItem, 0x1bf94, {item}));
        if (r < result) result = r;
    }
    ctx->r[3] = static_cast<uint32_t>(result);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_AllocBitmap__1bc34),
    GAME_ROW(FN_GS_AllocBitmaps__1bd7c),
    GAME_ROW(FN_GS_FreeBitmaps__1bf54),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
