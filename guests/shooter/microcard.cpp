// The shooter's memory-card helpers over the filesystem folio: find the
// card's directory, test for a file, ask for free space, and write or read
// a whole file in one call. Every handle opened is closed on every path.
//
// Card paths are formatted into small buffers (the caller's 32 bytes, a
// 36-byte composed path here). Each is formatted first into a scratch area
// large enough for anything the kernel's sprintf writes and copied only
// when it fits: an entry whose card path would not fit is skipped, and a
// composed path that would not fit fails its routine; nothing is written
// past either buffer.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kCardDir = 0x2d0994u, kRefusedEntry = 0x2d0996u, kCardPathFormat = 0x2d099du,
                   kJoinFormat = 0x2d09a1u, kWriteOpenFailed = 0x2d09a7u, kWriteFailed = 0x2d09f8u,
                   kReadOpenFailed = 0x2d0a0fu, kReadFailed = 0x2d0a60u, kThreadName = 0x2d0b12u;
constexpr uint32_t kEbThread = 0x2d07d8u;
// Filesystem folio ordinals.
constexpr uint32_t kOpenFile = 0, kCloseFile = 1, kOpenDirectoryPath = 32, kReadDirectory = 33,
                   kCloseDirectory = 34, kOpenRawFile = 35, kCloseRawFile = 36, kReadRawFile = 37,
                   kWriteRawFile = 38;
// Kernel ordinals.
constexpr uint32_t kMemset = 33, kLookupItem = 34, kDoIO = 132, kFindItem = 163, kDeleteItem = 164,
                   kCreateIOReq = 170, kStrcpy = 315, kStrcmp = 320, kCreateThread = 555;

constexpr uint32_t kCardPathSize = 32, kComposedSize = 36;
// What the kernel's sprintf can write: 1,023 characters and the zero.
constexpr uint32_t kScratchSize = 1024;
constexpr uint32_t kEntrySize = 84, kEntryName = 36;
constexpr uint32_t kEntryFlags = 0x201u;

// sprintf(scratch, format, a, b), then strcpy into dest when the text and
// its zero fit in cap bytes. False (dest untouched) when they do not.
bool compose(PPCContext* ctx, uint32_t dest, uint32_t cap, uint32_t scratch, uint32_t format, uint32_t a,
             uint32_t b, uint32_t site) {
    const int32_t n = s32(os_call(ctx, 1, kOrdSprintf, site, {scratch, format, a, b}));
    if (n < 0 || static_cast<uint32_t>(n) >= cap) return false;
    os_call(ctx, 1, kStrcpy, site + 8, {dest, scratch});
    return true;
}

// The two file routines: r3 = directory, r4 = name, r5 = data, r6 = count.
// Answers 1, or -1 with its message.
struct Transfer {
    uint32_t mode, ordinal, open_failed, failed, site;
};
void transfer(PPCContext* ctx, const Transfer& t) {
    constexpr uint32_t kPath = 8, kHandle = 44, kArgs = 48, kScratch = 64;
    constexpr uint32_t kFrame = kScratch + kScratchSize + 16;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, sp + kArgs + 4 * i, ctx->r[3 + i]);
    int32_t result = -1;
    if (!compose(ctx, sp + kPath, kComposedSize, sp + kScratch, kJoinFormat, ctx->r[3], ctx->r[4], t.site) ||
        s32(os_call(ctx, 4, kOpenRawFile, t.site + 0x20, {sp + kHandle, sp + kPath, t.mode})) < 0) {
        os_call(ctx, 1, kOrdPrintf, t.site + 0x30, {t.open_failed});
    } else if (s32(os_call(ctx, 4, t.ordinal, t.site + 0x40,
                       {rd32(ctx, sp + kHandle), rd32(ctx, sp + kArgs + 8), rd32(ctx, sp + kArgs + 12)})) < 0) {
        os_call(ctx, 1, kOrdPrintf, t.site + 0x50, {t.failed});
        os_call(ctx, 4, kCloseRawFile, t.site + 0x58, {rd32(ctx, sp + kHandle)});
    } else {
        os_call(ctx, 4, kCloseRawFile, t.site + 0x68, {rd32(ctx, sp + kHandle)});
        result = 1;
    }
    frame_leave(ctx, kFrame);
    ctx->r[3] = static_cast<uint32_t>(result);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// r3 = the caller's 32-byte buffer: 1 when a card directory was found and
// its path written (the last qualifying entry listed decides), else 0.
uint64_t FN_blastfield_FindMicroCard__103ac(PPCContext* ctx) {
    constexpr uint32_t kArgs = 8, kDir = 12, kFound = 16, kEntry = 24, kScratch = kEntry + kEntrySize + 4;
    constexpr uint32_t kFrame = kScratch + kScratchSize + 16;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + kArgs, ctx->r[3]);
    wr32(ctx, sp + kFound, 0);
    // A zero after the entry record ends a name that fills its whole field.
    wr32(ctx, sp + kEntry + kEntrySize, 0);
    const uint32_t dir = os_call(ctx, 4, kOpenDirectoryPath, 0x103d0u, {kCardDir});
    wr32(ctx, sp + kDir, dir);
    if (s32(dir) >= 0) {
        for (;;) {
            if (s32(os_call(ctx, 4, kReadDirectory, 0x103ecu, {rd32(ctx, sp + kDir), sp + kEntry})) < 0) break;
            if ((rd32(ctx, sp + kEntry) & kEntryFlags) != kEntryFlags) continue;
            if (os_call(ctx, 1, kStrcmp, 0x10410u, {sp + kEntry + kEntryName, kRefusedEntry}) == 0) continue;
            if (compose(ctx, rd32(ctx, sp + kArgs), kCardPathSize, sp + kScratch, kCardPathFormat,
                        sp + kEntry + kEntryName, 0, 0x10430u))
                wr32(ctx, sp + kFound, 1);
        }
        os_call(ctx, 4, kCloseDirectory, 0x10454u, {rd32(ctx, sp + kDir)});
    }
    const uint32_t found = rd32(ctx, sp + kFound);
    frame_leave(ctx, kFrame);
    ctx->r[3] = found;
    return 0;
}

// r3 = directory, r4 = file name: 1 when the file opens, else 0.
uint64_t FN_blastfield_DoesFileExistOnMicroCard__10478(PPCContext* ctx) {
    constexpr uint32_t kPath = 8, kScratch = 48, kFrame = kScratch + kScratchSize + 16;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    uint32_t result = 0;
    if (compose(ctx, sp + kPath, kComposedSize, sp + kScratch, kJoinFormat, ctx->r[3], ctx->r[4], 0x10490u)) {
        const uint32_t file = os_call(ctx, 4, kOpenFile, 0x104b0u, {sp + kPath});
        if (s32(file) >= 0) {
            os_call(ctx, 4, kCloseFile, 0x104c4u, {file});
            result = 1;
        }
    }
    frame_leave(ctx, kFrame);
    ctx->r[3] = result;
    return 0;
}

// r3 = path of a file on the card: the free bytes, or -1.
uint64_t FN_blastfield_HowMuchFreeSpaceOnMicroCard__104f8(PPCContext* ctx) {
    constexpr uint32_t kFile = 8, kRequest = 12, kInfo = 16, kReply = 56, kFrame = kReply + 104 + 8;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    int32_t result = -1;
    const uint32_t file = os_call(ctx, 4, kOpenFile, 0x10514u, {ctx->r[3]});
    wr32(ctx, sp + kFile, file);
    if (s32(file) >= 0) {
        const uint32_t request = os_call(ctx, 1, kCreateIOReq, 0x10530u, {0, 0, file, 0});
        wr32(ctx, sp + kRequest, request);
        if (s32(request) < 0) {
            os_call(ctx, 4, kCloseFile, 0x10540u, {rd32(ctx, sp + kFile)});
        } else {
            os_call(ctx, 1, kMemset, 0x10554u, {sp + kInfo, 0, 36});
            wr32(ctx, sp + kInfo, 0x3000cu);
            wr32(ctx, sp + kInfo + 24, sp + kReply);
            wr32(ctx, sp + kInfo + 28, 104);
            const int32_t io = s32(os_call(ctx, 1, kDoIO, 0x10580u, {rd32(ctx, sp + kRequest), sp + kInfo}));
            const uint32_t flags = rd32(ctx, sp + kReply);
            if (io >= 0 && (flags & 0x20u) && (flags & 0x80u))
                result = static_cast<int32_t>(rd32(ctx, sp + kReply + 92) * rd32(ctx, sp + kReply + 84));
            os_call(ctx, 1, kDeleteItem, 0x105d0u, {rd32(ctx, sp + kRequest)});
            os_call(ctx, 4, kCloseFile, 0x105dcu, {rd32(ctx, sp + kFile)});
        }
    }
    frame_leave(ctx, kFrame);
    ctx->r[3] = static_cast<uint32_t>(result);
    return 0;
}

uint64_t FN_blastfield_WriteMicroCardFile__10620(PPCContext* ctx) {
    transfer(ctx, Transfer{2, kWriteRawFile, kWriteOpenFailed, kWriteFailed, 0x10640u});
    return 0;
}

// A short read counts as success; the buffer keeps its bytes past it.
uint64_t FN_blastfield_ReadMicroCardFile__106fc(PPCContext* ctx) {
    transfer(ctx, Transfer{0, kReadRawFile, kReadOpenFailed, kReadFailed, 0x1071cu});
    return 0;
}

// Starts the event-broker thread at the task's priority + 10.
uint64_t FN_blastfield_InitMicroCardStuff__10944(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t task = os_call(ctx, 1, kFindItem, 0x10960u, {261, 0});
    const uint32_t node = os_call(ctx, 1, kLookupItem, 0x10968u, {task});
    const uint32_t priority = rd8(ctx, node + 10);
    os_call(ctx, 1, kCreateThread, 0x10990u, {kEbThread, kThreadName, priority + 10, 2048, 0});
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_FindMicroCard__103ac),       SHOOTER_ROW(FN_blastfield_DoesFileExistOnMicroCard__10478),
    SHOOTER_ROW(FN_blastfield_HowMuchFreeSpaceOnMicroCard__104f8), SHOOTER_ROW(FN_blastfield_WriteMicroCardFile__10620),
    SHOOTER_ROW(FN_blastfield_ReadMicroCardFile__106fc),   SHOOTER_ROW(FN_blastfield_InitMicroCardStuff__10944),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
