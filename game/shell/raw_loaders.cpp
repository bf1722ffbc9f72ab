// Whole-file loaders: LoadRawImage reads any file into whole blocks of the
// current zone, and loadutfdata reads a texture file through the caller's
// allocator and finds its texture-data ("M2TD") and palette ("M2PI")
// chunks. Every failure ends the calling task.
//
// Form and chunk sizes come from the file: the walk accepts a file only
// when every form and chunk lies inside the bytes read, and ends a file
// that breaks that like one with a bad first word.
#include "game/game.h"
#include "game/scene/scene.h"
#include "game/twod/twod.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kExit, libs::kPrintf;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;

constexpr uint32_t kReportError = kTextBase + 0x1d2e4u;

constexpr uint32_t kFmtError = 0x11dc44u;
constexpr uint32_t kMsgOpen = 0x11dc50u, kMsgInfo = 0x11dc68u, kMsgAlloc = 0x11dc84u, kMsgRead = 0x11dcacu,
                   kMsgClose = 0x11dcd1u;
constexpr uint32_t kFmtUtfOpen = 0x11e6f4u, kFmtUtfAlloc = 0x11e718u, kFmtUtfRead = 0x11e758u,
                   kFmtUtfBad = 0x11e77au;

// Four-character codes as big-endian words.
using twod::iff::kCat, twod::iff::kForm;
// A chunk's pointer lies 16 bytes past its code: 8 bytes into its data.
constexpr uint32_t kChunkPointer = 16;

// Frames: the raw-file handle word and the RawFileInfo.
constexpr uint32_t kFile = 8, kInfo = 16, kFrame = kInfo + libs::raw_info::kSize + 8;

void report(PPCContext* ctx, uint32_t message, uint32_t site) {
    ctx->r[3] = message;
    call(ctx, kReportError, site);
}

// A failure line (r4 the file's path) and exit(1).
void utf_fail(PPCContext* ctx, uint32_t format, uint32_t path, uint32_t site) {
    os_call(ctx, 1, kPrintf, site, {format, path});
    os_call(ctx, 1, kExit, site + 8, {1});
}

// Walks the forms of the texture file of length bytes at buffer, storing
// the chunk pointers (the last of each code wins). False when a size word,
// form or chunk would reach past the bytes read.
bool walk_forms(PPCContext* ctx, uint32_t buffer, uint32_t length, uint32_t data_word, uint32_t palette_word) {
    const uint64_t end = length;
    uint64_t p = rd32(ctx, buffer) == kCat ? 16 : 4;  // the current form's size word
    for (;;) {
        if (p + 4 > end) return false;
        const uint32_t size = rd32(ctx, buffer + static_cast<uint32_t>(p));
        if (p + 4 + size > end) return false;
        uint32_t consumed = 8;
        uint64_t q = p + 8;  // the form's first chunk
        do {
            if (q + 8 > end) return false;
            const uint32_t code = rd32(ctx, buffer + static_cast<uint32_t>(q));
            const uint32_t n = rd32(ctx, buffer + static_cast<uint32_t>(q) + 4);
            if (q + 8 + n > end) return false;
            const uint32_t pointer = buffer + static_cast<uint32_t>(q) + kChunkPointer;
            if (code == twod::iff::kM2TD) wr32(ctx, data_word, pointer);
            if (code == twod::iff::kM2PI) wr32(ctx, palette_word, pointer);
            consumed += n + 8;
            q += uint64_t{n} + 8;
        } while (consumed < size);
        p = q + 4;
        if (p >= end) return true;
    }
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// reporterror(message): the message through the image's format, then
// exit(-1).
uint64_t FN_reporterror__1d2e4(PPCContext* ctx) {
    frame_enter(ctx, 16);
    os_call(ctx, 1, kPrintf, 0x1d2fcu, {kFmtError, ctx->r[3]});
    os_call(ctx, 1, kExit, 0x1d304u, {0xffffffffu});
    frame_leave(ctx, 16);
    return 0;
}

// LoadRawImage(path, count word): the file in whole blocks of the current
// zone (the tail past its end stays zero); r3 = the buffer, the bytes read
// in the count word.
uint64_t FN_LoadRawImage__1d31c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t path = ctx->r[3];
    const uint32_t count_word = ctx->r[4];
    if (negative(libs::fs(ctx, kOpenRawFile, 0x1d348u, {sp + kFile, path, 0}))) report(ctx, kMsgOpen, 0x1d354u);
    const uint32_t file = rd32(ctx, sp + kFile);
    if (negative(libs::fs(ctx, kGetRawFileInfo, 0x1d36cu, {file, sp + kInfo, libs::raw_info::kSize})))
        report(ctx, kMsgInfo, 0x1d378u);
    ctx->r[3] = rd32(ctx, sp + kInfo + libs::raw_info::kBlocks) * rd32(ctx, sp + kInfo + libs::raw_info::kBlockSize);
    ctx->r[4] = 0;
    call(ctx, scene::kMsMyAlloc, 0x1d394u);
    const uint32_t buffer = ctx->r[3];
    if (buffer == 0) report(ctx, kMsgAlloc, 0x1d3a4u);
    const uint32_t got = libs::fs(ctx, kReadRawFile, 0x1d3c0u, {file, buffer, rd32(ctx, sp + kInfo + libs::raw_info::kBytes)});
    wr32(ctx, count_word, got);
    if (negative(got)) report(ctx, kMsgRead, 0x1d3d4u);
    if (negative(libs::fs(ctx, kCloseRawFile, 0x1d3e4u, {file}))) report(ctx, kMsgClose, 0x1d3f0u);
    ctx->r[3] = buffer;
    frame_leave(ctx, kFrame);
    return 0;
}

// loadutfdata(path, data word, palette word, allocator): the texture file
// into a buffer from allocator(size, 0), the words pointing at its "M2TD"
// and "M2PI" chunks (0 for a chunk the file lacks).
uint64_t FN_loadutfdata__1e51c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t path = ctx->r[3];
    const uint32_t data_word = ctx->r[4];
    const uint32_t palette_word = ctx->r[5];
    const uint32_t allocator = ctx->r[6];
    if (negative(libs::fs(ctx, kOpenRawFile, 0x1e548u, {sp + kFile, path, 0}))) utf_fail(ctx, kFmtUtfOpen, path, 0x1e554u);
    const uint32_t file = rd32(ctx, sp + kFile);
    libs::fs(ctx, kGetRawFileInfo, 0x1e56cu, {file, sp + kInfo, libs::raw_info::kSize});
    const uint32_t length = rd32(ctx, sp + kInfo + libs::raw_info::kBytes);
    ctx->r[3] = length;
    ctx->r[4] = 0;
    ctx->ctr = allocator;
    call(ctx, allocator, 0x1e580u);
    const uint32_t buffer = ctx->r[3];
    if (buffer == 0) utf_fail(ctx, kFmtUtfAlloc, path, 0x1e590u);
    if (libs::fs(ctx, kReadRawFile, 0x1e5a8u, {file, buffer, length}) < length) utf_fail(ctx, kFmtUtfRead, path, 0x1e5b4u);
    libs::fs(ctx, kCloseRawFile, 0x1e5c4u, {file});
    wr32(ctx, data_word, 0);
    wr32(ctx, palette_word, 0);
    const uint32_t first = length >= 4 ? rd32(ctx, buffer) : 0;
    if ((first != kCat && first != kForm) || !walk_forms(ctx, buffer, length, data_word, palette_word))
        utf_fail(ctx, kFmtUtfBad, path, 0x1e5f8u);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_reporterror__1d2e4),
    GAME_ROW(FN_LoadRawImage__1d31c),
    GAME_ROW(FN_loadutfdata__1e51c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
