// The game's files on the memory card: finding the card (its path comes
// from the root directory's listing), testing for a file, asking for the
// free space, and writing or reading a whole file in one call. Callers find
// the card first and pass its path to every other call, followed by a file
// name of the image.
#include "game/shell/microcard_files.h"
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// Kernel ordinals.
using libs::kMemSet, libs::kDoIO, libs::kDeleteItem, libs::kCreateIOReq, libs::kPrintf, libs::kStrcmp, libs::kSprintf;
// Filesystem ordinals (folio 4).
using libs::kOpenFile, libs::kCloseFile, libs::kOpenDirectoryPath, libs::kReadDirectory, libs::kCloseDirectory,
      libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kWriteRawFile, libs::kGetRawFileInfo;

// Texts of the image: the directory listed, the entry name skipped, the
// card and file path formats, and the failure lines.
constexpr uint32_t kRootPath = 0x12005cu, kSkippedName = 0x12005eu, kFmtCardPath = 0x120065u,
                   kFmtFilePath = 0x120069u;
constexpr uint32_t kFmtWriteOpen = 0x12006fu, kFmtWriteFailed = 0x1200c0u, kFmtReadOpen = 0x1200d7u,
                   kFmtReadFailed = 0x120128u;

// DirEntry: a flag word, the name at +36. Both flag bits mark a usable volume.
constexpr uint32_t kDirEntryName = 36;
constexpr uint32_t kVolumeFlags = 0x1u | 0x200u;

// The file system's status command and its record.
constexpr uint32_t kFsStat = 0x3000cu;
using libs::kIoInfoSize, libs::kIoCommand, libs::kIoRecvBuffer, libs::kIoRecvLength;
constexpr uint32_t kStatSize = 104, kStatFlags = 0, kStatBlockSize = 84, kStatFreeBlocks = 92;
constexpr uint32_t kStatValid = 0x20u | 0x80u;

using libs::kRawModeRead, libs::kRawModeReplace;

// Frames: the file path (the filesystem takes at most 63 characters; the
// room left is for what the image's format makes of longer names), the
// raw-file handle, the RawFileInfo, and the directory entry or the status
// exchange.
constexpr uint32_t kPath = 8, kPathRoom = 128;
constexpr uint32_t kHandle = kPath + kPathRoom;
constexpr uint32_t kInfo = kHandle + 8;
constexpr uint32_t kFileFrame = kInfo + libs::raw_info::kSize + 8;
constexpr uint32_t kEntry = 8;
constexpr uint32_t kDirFrame = kEntry + 84 + 12;
constexpr uint32_t kIoInfo = 8, kStat = kIoInfo + kIoInfoSize + 4;
constexpr uint32_t kStatFrame = kStat + kStatSize + 8;

// The card path and the file name joined on the frame; returns its address.
uint32_t file_path(PPCContext* ctx, uint32_t card, uint32_t name, uint32_t site) {
    const uint32_t path = ctx->r[1] + kPath;
    os_call(ctx, 1, kSprintf, site, {path, kFmtFilePath, card, name});
    return path;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

namespace tessel::game::card {
namespace {
thread_local uint32_t g_last_read_bytes = 0;
}  // namespace
uint32_t last_read_bytes() { return g_last_read_bytes; }
void forget_last_read() { g_last_read_bytes = kReadUnknown; }
}  // namespace tessel::game::card

extern "C" {

// FindMicroCard(buffer): r3 = 1 with the card's path in the buffer, else 0
// with the buffer untouched. Every usable entry of the listing is taken in
// turn, so the last one wins.
uint64_t FN_FindMicroCard__1faa8(PPCContext* ctx) {
    frame_enter(ctx, kDirFrame);
    const uint32_t buffer = ctx->r[3];
    const uint32_t entry = ctx->r[1] + kEntry;
    uint32_t found = 0;
    const uint32_t dir = libs::fs(ctx, kOpenDirectoryPath, 0x1fad0u, {kRootPath});
    if (dir != 0) {
        while (!negative(libs::fs(ctx, kReadDirectory, 0x1faf0u, {dir, entry}))) {
            if ((rd32(ctx, entry) & kVolumeFlags) != kVolumeFlags) continue;
            if (os_call(ctx, 1, kStrcmp, 0x1fb18u, {entry + kDirEntryName, kSkippedName}) == 0) continue;
            found = 1;
            os_call(ctx, 1, kSprintf, 0x1fb30u, {buffer, kFmtCardPath, entry + kDirEntryName});
        }
        libs::fs(ctx, kCloseDirectory, 0x1fb48u, {dir});
    }
    ctx->r[3] = found;
    frame_leave(ctx, kDirFrame);
    return 0;
}

// DoesFileExistOnMicroCard(card, name): r3 = 1 when the file opens.
uint64_t FN_DoesFileExistOnMicroCard__1fb6c(PPCContext* ctx) {
    frame_enter(ctx, kFileFrame);
    const uint32_t path = file_path(ctx, ctx->r[3], ctx->r[4], 0x1fb88u);
    const uint32_t item = libs::fs(ctx, kOpenFile, 0x1fb94u, {path});
    uint32_t result = 0;
    if (!negative(item)) {
        libs::fs(ctx, kCloseFile, 0x1fba4u, {item});
        result = 1;
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFileFrame);
    return 0;
}

// HowMuchFreeSpaceOnMicroCard(card): r3 = the free bytes the card's file
// system reports, or -1. The IO request and the file are released on every
// path after they were made.
uint64_t FN_HowMuchFreeSpaceOnMicroCard__1fbd4(PPCContext* ctx) {
    frame_enter(ctx, kStatFrame);
    const uint32_t sp = ctx->r[1];
    uint32_t result = 0xffffffffu;
    const uint32_t file = libs::fs(ctx, kOpenFile, 0x1fbf0u, {ctx->r[3]});
    if (!negative(file)) {
        const uint32_t req = os_call(ctx, 1, kCreateIOReq, 0x1fc0cu, {0, 0, file, 0});
        if (!negative(req)) {
            const uint32_t io = sp + kIoInfo;
            os_call(ctx, 1, kMemSet, 0x1fc24u, {io, 0, kIoInfoSize});
            wr32(ctx, io + kIoCommand, kFsStat);
            wr32(ctx, io + kIoRecvBuffer, sp + kStat);
            wr32(ctx, io + kIoRecvLength, kStatSize);
            if (!negative(os_call(ctx, 1, kDoIO, 0x1fc48u, {req, io})) &&
                (rd32(ctx, sp + kStat + kStatFlags) & kStatValid) == kStatValid)
                result = rd32(ctx, sp + kStat + kStatFreeBlocks) * rd32(ctx, sp + kStat + kStatBlockSize);
            os_call(ctx, 1, kDeleteItem, 0x1fcb0u, {req});
        }
        libs::fs(ctx, kCloseFile, 0x1fcbcu, {file});
    }
    ctx->r[3] = result;
    frame_leave(ctx, kStatFrame);
    return 0;
}

// WriteMicroCardFile(card, name, buffer, size): the file replaced by the
// buffer's bytes; r3 = 1, or -1 after its line. A write that stores fewer
// bytes than asked fails too: a save that was cut short must not pass.
uint64_t FN_WriteMicroCardFile__1fce8(PPCContext* ctx) {
    frame_enter(ctx, kFileFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t buffer = ctx->r[5];
    const uint32_t size = ctx->r[6];
    const uint32_t path = file_path(ctx, ctx->r[3], ctx->r[4], 0x1fd14u);
    uint32_t result = 0xffffffffu;
    if (negative(libs::fs(ctx, kOpenRawFile, 0x1fd28u, {sp + kHandle, path, kRawModeReplace}))) {
        os_call(ctx, 1, kPrintf, 0x1fd38u, {kFmtWriteOpen, path});
    } else {
        const uint32_t handle = rd32(ctx, sp + kHandle);
        const uint32_t wrote = libs::fs(ctx, kWriteRawFile, 0x1fd50u, {handle, buffer, size});
        if (negative(wrote) || wrote < size)
            os_call(ctx, 1, kPrintf, 0x1fd64u, {kFmtWriteFailed});
        else
            result = 1;
        libs::fs(ctx, kCloseRawFile, 0x1fd84u, {handle});
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFileFrame);
    return 0;
}

// ReadMicroCardFile(card, name, buffer, size): size bytes, or the whole
// file when size is 0, into the buffer; r3 = 1 (a short read included), or
// -1 after its line.
uint64_t FN_ReadMicroCardFile__1fdb4(PPCContext* ctx) {
    frame_enter(ctx, kFileFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t buffer = ctx->r[5];
    uint32_t size = ctx->r[6];
    const uint32_t path = file_path(ctx, ctx->r[3], ctx->r[4], 0x1fde0u);
    uint32_t result = 0xffffffffu;
    card::g_last_read_bytes = 0;
    if (negative(libs::fs(ctx, kOpenRawFile, 0x1fdf4u, {sp + kHandle, path, kRawModeRead}))) {
        os_call(ctx, 1, kPrintf, 0x1fe04u, {kFmtReadOpen, path});
    } else {
        const uint32_t handle = rd32(ctx, sp + kHandle);
        libs::fs(ctx, kGetRawFileInfo, 0x1fe1cu, {handle, sp + kInfo, libs::raw_info::kSize});
        if (size == 0) size = rd32(ctx, sp + kInfo + libs::raw_info::kBytes);
        const uint32_t got = libs::fs(ctx, kReadRawFile, 0x1fe38u, {handle, buffer, size});
        if (negative(got)) {
            os_call(ctx, 1, kPrintf, 0x1fe4cu, {kFmtReadFailed});
        } else {
            result = 1;
            card::g_last_read_bytes = got;
        }
        libs::fs(ctx, kCloseRawFile, 0x1fe70u, {handle});
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFileFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_FindMicroCard__1faa8),
    GAME_ROW(FN_DoesFileExistOnMicroCard__1fb6c),
    GAME_ROW(FN_HowMuchFreeSpaceOnMicroCard__1fbd4),
    GAME_ROW(FN_WriteMicroCardFile__1fce8),
    GAME_ROW(FN_ReadMicroCardFile__1fdb4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
