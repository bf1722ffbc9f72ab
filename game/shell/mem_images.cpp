// Memory images: pre-linked data files read in one piece and made usable in
// place by adding the load address to every word the relocation table
// names, with a table of sub-block offsets handed out in order. A file is
//
//     u32 S, S data bytes, u32 N, N sub-block offsets, u32 M, M relocations
//
// and everything after the data block is its extra block. readinmemimage
// allocates the handle and the data from the current zone and the extra
// block from the kernel heap; the pre-allocated form reads whole files into
// one buffer reserved once.
//
// The counts and offsets come from the file, so an image is used only when
// its tables fit the bytes read, every sub-block offset lies inside the
// data block (or marks an absent one) and every relocated word does too; an
// image that fails counts as one that does not open.
#include "game/game.h"
#include "game/scene/scene.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// MemImage, the 40-byte handle.
constexpr uint32_t kHandleSize = 40;
constexpr uint32_t kCapacity = 0;  // S for readinmemimage, the buffer's capacity otherwise
constexpr uint32_t kData = 4;      // the data block, or the buffer holding the whole file
constexpr uint32_t kBase = 8;      // first data byte
constexpr uint32_t kSize = 12;     // S from the file
constexpr uint32_t kOffsets = 16, kOffsetCount = 20, kRelocs = 24, kRelocCount = 28, kCursor = 32;
constexpr uint32_t kExtra = 36;  // the extra block on the kernel heap, 0 when none
constexpr uint32_t kAbsent = 0xffffffffu;

// Kernel and filesystem ordinals.
using libs::kAllocMem, libs::kFreeMem, libs::kExit, libs::kPrintf, libs::kPrintfSysErr;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;
using libs::kSizeTracked;


// Failure lines of the image.
constexpr uint32_t kFmtNoHandle = 0x11f918u, kFmtNoBuffer = 0x11f933u, kFmtPreOpen = 0x11f958u,
                   kFmtTooLarge = 0x11f984u, kFmtShortData = 0x11f9d1u, kFmtOpen = 0x11f9f3u,
                   kFmtSizeRead = 0x11fa19u, kFmtNoData = 0x11fa3du, kFmtNoExtra = 0x11fa5du,
                   kFmtExtraRead = 0x11fa87u;

// Frames: the raw-file handle word and the RawFileInfo.
constexpr uint32_t kFile = 8, kInfo = 16, kFrame = kInfo + libs::raw_info::kSize + 8;

void fatal(PPCContext* ctx, uint32_t format, uint32_t status, uint32_t site) {
    os_call(ctx, 1, kPrintf, site, {format});
    os_call(ctx, 1, kExit, site + 8, {status});
}

uint32_t ms_alloc(PPCContext* ctx, uint32_t size, uint32_t site) {
    ctx->r[3] = size;
    ctx->r[4] = kSizeTracked;
    call(ctx, scene::kMsMyAlloc, site);
    return ctx->r[3];
}

// Whether the tables at `tables` (bytes available there: room) and the
// data block of size s hold together; n and m receive the counts.
bool tables_fit(PPCContext* ctx, uint32_t s, uint32_t tables, uint32_t room, uint32_t& n, uint32_t& m) {
    if (room < 8) return false;
    n = rd32(ctx, tables);
    if (n > (room - 8) / 4) return false;
    m = rd32(ctx, tables + 4 + 4 * n);
    if (m > (room - 8 - 4 * n) / 4) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t o = rd32(ctx, tables + 4 + 4 * i);
        if (o != kAbsent && o >= s) return false;
    }
    for (uint32_t j = 0; j < m; ++j) {
        const uint32_t o = rd32(ctx, tables + 8 + 4 * n + 4 * j);
        if (s < 4 || o > s - 4) return false;
    }
    return true;
}

// The handle's table words from the tables at `tables`, the cursor at 0,
// and every relocated word made absolute.
void install(PPCContext* ctx, uint32_t handle, uint32_t base, uint32_t tables) {
    wr32(ctx, handle + kBase, base);
    const uint32_t n = rd32(ctx, tables);
    wr32(ctx, handle + kOffsetCount, n);
    wr32(ctx, handle + kOffsets, tables + 4);
    const uint32_t relocs = tables + 8 + 4 * n;
    const uint32_t m = rd32(ctx, relocs - 4);
    wr32(ctx, handle + kRelocCount, m);
    wr32(ctx, handle + kRelocs, relocs);
    wr32(ctx, handle + kCursor, 0);
    for (uint32_t j = 0; j < m; ++j) {
        const uint32_t at = base + rd32(ctx, relocs + 4 * j);
        wr32(ctx, at, rd32(ctx, at) + base);
    }
}

// Opens path for reading into the frame's handle word; L from its info.
bool open_file(PPCContext* ctx, uint32_t path, uint32_t& length, uint32_t open_site) {
    const uint32_t sp = ctx->r[1];
    if (negative(libs::fs(ctx, kOpenRawFile, open_site, {sp + kFile, path, 0}))) return false;
    libs::fs(ctx, kGetRawFileInfo, open_site + 0x14u, {rd32(ctx, sp + kFile), sp + kInfo, libs::raw_info::kSize});
    length = rd32(ctx, sp + kInfo + libs::raw_info::kBytes);
    return true;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// memimageallocreadbuffer(capacity): a handle with a buffer of that many
// bytes from the current zone, for pre-allocated reads; r3 = the handle.
uint64_t FN_memimageallocreadbuffer__1f428(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t capacity = ctx->r[3];
    const uint32_t handle = ms_alloc(ctx, kHandleSize, 0x1f448u);
    if (handle == 0) fatal(ctx, kFmtNoHandle, 0xffffffffu, 0x1f458u);
    const uint32_t buffer = ms_alloc(ctx, capacity, 0x1f470u);
    wr32(ctx, handle + kData, buffer);
    if (buffer == 0) fatal(ctx, kFmtNoBuffer, 0xffffffffu, 0x1f488u);
    wr32(ctx, handle + kCapacity, capacity);
    wr32(ctx, handle + kExtra, 0);
    ctx->r[3] = handle;
    frame_leave(ctx, kFrame);
    return 0;
}

// readinmemimage_prealloc(handle, path): the whole file into the handle's
// buffer; r3 = 0, or -1 when it does not open, does not fit or is not a
// well-formed image (then no sub-block is handed out).
uint64_t FN_readinmemimage_prealloc__1f4c8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t handle = ctx->r[3];
    const uint32_t path = ctx->r[4];
    uint32_t result = 0xffffffffu;
    uint32_t length = 0;
    if (!open_file(ctx, path, length, 0x1f4ecu)) {
        os_call(ctx, 1, kPrintf, 0x1f4fcu, {kFmtPreOpen, path});
    } else if (rd32(ctx, handle + kCapacity) < length) {
        os_call(ctx, 1, kPrintf, 0x1f52cu, {kFmtTooLarge, length, rd32(ctx, handle + kCapacity)});
        libs::fs(ctx, kCloseRawFile, 0x1f538u, {rd32(ctx, sp + kFile)});
    } else {
        const uint32_t buffer = rd32(ctx, handle + kData);
        const uint32_t got = libs::fs(ctx, kReadRawFile, 0x1f554u, {rd32(ctx, sp + kFile), buffer, length});
        if (static_cast<int32_t>(length) > static_cast<int32_t>(got)) {
            os_call(ctx, 1, kPrintf, 0x1f564u, {kFmtShortData});
            os_call(ctx, 1, kPrintfSysErr, 0x1f56cu, {got});
            os_call(ctx, 1, kExit, 0x1f574u, {1});
        }
        libs::fs(ctx, kCloseRawFile, 0x1f580u, {rd32(ctx, sp + kFile)});
        wr32(ctx, handle + kExtra, 0);
        const uint32_t s = rd32(ctx, buffer);
        wr32(ctx, handle + kSize, s);
        uint32_t n = 0, m = 0;
        if (length >= 12 && s <= length - 12 && tables_fit(ctx, s, buffer + 4 + s, length - 4 - s, n, m)) {
            install(ctx, handle, buffer + 4, buffer + 4 + s);
            result = 0;
        } else {
            wr32(ctx, handle + kOffsetCount, 0);
            wr32(ctx, handle + kRelocCount, 0);
            wr32(ctx, handle + kCursor, 0);
            os_call(ctx, 1, kPrintf, 0x1f62cu, {kFmtPreOpen, path});
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// readinmemimage(path): r3 = a handle with the data relocated and the
// extra block held, or 0 when the file does not open (or is not a
// well-formed image). Allocation failures and short reads end the task.
uint64_t FN_readinmemimage__1f638(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t path = ctx->r[3];
    uint32_t length = 0;
    if (!open_file(ctx, path, length, 0x1f65cu)) {
        os_call(ctx, 1, kPrintf, 0x1f66cu, {kFmtOpen, path});
        ctx->r[3] = 0;
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t file = rd32(ctx, sp + kFile);
    const uint32_t handle = ms_alloc(ctx, kHandleSize, 0x1f6a0u);
    if (handle == 0) fatal(ctx, kFmtNoHandle, 0xffffffffu, 0x1f6b0u);
    if (negative(libs::fs(ctx, kReadRawFile, 0x1f6ccu, {file, handle + kSize, 4})))
        fatal(ctx, kFmtSizeRead, 0xffffffffu, 0x1f6dcu);
    const uint32_t s = rd32(ctx, handle + kSize);
    const uint32_t data = ms_alloc(ctx, s, 0x1f718u);
    wr32(ctx, handle + kData, data);
    if (data == 0) fatal(ctx, kFmtNoData, 0xffffffffu, 0x1f728u);
    wr32(ctx, handle + kCapacity, s);
    uint32_t got = libs::fs(ctx, kReadRawFile, 0x1f748u, {file, data, s});
    if (s > got) {
        os_call(ctx, 1, kPrintf, 0x1f758u, {kFmtShortData});
        os_call(ctx, 1, kPrintfSysErr, 0x1f760u, {got});
        os_call(ctx, 1, kExit, 0x1f768u, {1});
    }
    // The data block was there; the tables need at least their two counts.
    if (length < 12 || s > length - 12) {
        libs::fs(ctx, kCloseRawFile, 0x1f770u, {file});
        os_call(ctx, 1, kPrintf, 0x1f778u, {kFmtOpen, path});
        ctx->r[3] = 0;
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t extra_size = length - s - 4;
    const uint32_t extra = os_call(ctx, 1, kAllocMem, 0x1f780u, {extra_size, kSizeTracked});
    wr32(ctx, handle + kExtra, extra);
    if (extra == 0) fatal(ctx, kFmtNoExtra, 0xffffffffu, 0x1f790u);
    got = libs::fs(ctx, kReadRawFile, 0x1f7a8u, {file, extra, extra_size});
    if (static_cast<int32_t>(extra_size) > static_cast<int32_t>(got)) fatal(ctx, kFmtExtraRead, 0xffffffffu, 0x1f7b8u);
    libs::fs(ctx, kCloseRawFile, 0x1f7c8u, {file});
    uint32_t n = 0, m = 0;
    if (!tables_fit(ctx, s, extra, extra_size, n, m)) {
        os_call(ctx, 1, kFreeMem, 0x1f7e4u, {extra, 0xffffffffu});
        wr32(ctx, handle + kExtra, 0);
        os_call(ctx, 1, kPrintf, 0x1f7f4u, {kFmtOpen, path});
        ctx->r[3] = 0;
        frame_leave(ctx, kFrame);
        return 0;
    }
    install(ctx, handle, data, extra);
    ctx->r[3] = handle;
    frame_leave(ctx, kFrame);
    return 0;
}

// free_memimage_extrablock(handle): the extra block back to the heap; a
// second call passes 0, which the kernel ignores.
uint64_t FN_free_memimage_extrablock__1f874(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t handle = ctx->r[3];
    os_call(ctx, 1, kFreeMem, 0x1f890u, {rd32(ctx, handle + kExtra), 0xffffffffu});
    wr32(ctx, handle + kExtra, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// free_read_memimage(handle): the extra block freed when there is one;
// +36 keeps its value.
uint64_t FN_free_read_memimage__1f8b0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t extra = rd32(ctx, ctx->r[3] + kExtra);
    if (extra != 0) os_call(ctx, 1, kFreeMem, 0x1f8ccu, {extra, 0xffffffffu});
    frame_leave(ctx, kFrame);
    return 0;
}

// getnextmemimagepointer(handle): r3 = the next sub-block's address, 0 for
// an absent one (the cursor still advances) or past the last.
uint64_t FN_getnextmemimagepointer__1f8e0(PPCContext* ctx) {
    const uint32_t handle = ctx->r[3];
    const uint32_t i = rd32(ctx, handle + kCursor);
    if (i >= rd32(ctx, handle + kOffsetCount)) {
        ctx->r[3] = 0;
        return 0;
    }
    const uint32_t o = rd32(ctx, rd32(ctx, handle + kOffsets) + 4 * i);
    wr32(ctx, handle + kCursor, i + 1);
    ctx->r[3] = o == kAbsent ? 0 : rd32(ctx, handle + kBase) + o;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_memimageallocreadbuffer__1f428), GAME_ROW(FN_readinmemimage_prealloc__1f4c8),
    GAME_ROW(FN_readinmemimage__1f638),          GAME_ROW(FN_free_memimage_extrablock__1f874),
    GAME_ROW(FN_free_read_memimage__1f8b0),      GAME_ROW(FN_getnextmemimagepointer__1f8e0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
