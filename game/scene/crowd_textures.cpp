// The crowd's animated texture: a swap record holds several versions of
// one texture (texel and palette blocks) and makes one of them current in
// the pod's texture record, one step per race frame. Extra versions come
// from raw texture files: two big-endian byte counts, then the blocks.
//
// A raw texture file is outside data: its two counts must account for the
// file's length exactly, or the file is refused (-1) before anything is
// allocated or written. A file that cannot be opened, for reading or for
// writing, is reported and refused (-1); it does not end the game.
#include <cstdio>

#include "game/scene/scene.h"
#include "game/libs/libs.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 96;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kWriteRawFile, libs::kGetRawFileInfo;
constexpr uint32_t kReadMode = 0, kWriteMode = 1;
constexpr uint32_t kInfoBytes = 40, kInfoSize = 8;
constexpr uint32_t kFmtNoReadFile = 0x13b4d4u, kFmtNoWriteFile = 0x13b508u;
constexpr uint32_t kFailed = 0xffffffffu;

// SwapTex (12 bytes) and its 16-byte frames.
constexpr uint32_t kSwapTexture = 0, kFrameCount = 4, kLoaded = 5, kCurrent = 6, kFrames = 8;
constexpr uint32_t kFrameSize = 16, kTexels = 0, kPip = 4, kTexelBytes = 8, kPipBytes = 12;
// PodTexture words.
constexpr uint32_t kTexTexels = 8, kTexTexelBytes = 16, kTexPip = 20, kTexPipBytes = 24;
constexpr uint32_t kHeaderBytes = 8;

uint32_t g_refusals = 0;
constexpr uint32_t kRefusalCap = 16;

uint32_t refuse(const char* why, uint32_t a, uint32_t b) {
    if (g_refusals < kRefusalCap) {
        ++g_refusals;
        std::fprintf(stderr, "[scene] raw texture file refused: ");
        std::fprintf(stderr, why, a, b);
        std::fprintf(stderr, "%s\n", g_refusals == kRefusalCap ? " (further refusals suppressed)" : "");
    }
    return kFailed;
}

uint32_t fs(PPCContext* ctx, uint32_t ordinal, uint32_t site, std::initializer_list<uint32_t> args) {
    return os_call(ctx, kFileFolio, ordinal, site, args);
}

// Opens path in mode into the handle word; false (with the message at
// format printed) when it cannot be opened.
bool open_raw(PPCContext* ctx, uint32_t handle_word, uint32_t path, uint32_t mode, uint32_t format, uint32_t site) {
    if (static_cast<int32_t>(fs(ctx, kOpenRawFile, site, {handle_word, path, mode})) >= 0) return true;
    kernel(ctx, kPrintf, site + 0x14, {format});
    return false;
}

// Loads one frame from the open file into entry e; kFailed when the file's
// counts do not match its length (nothing allocated or written then).
uint32_t load_frame(PPCContext* ctx, uint32_t handle, uint32_t e, uint32_t frame) {
    const uint32_t info = frame + 16, counts = frame + 56;
    const uint32_t status = fs(ctx, kGetRawFileInfo, 0x3b2d8u, {handle, info, kInfoBytes});
    if (static_cast<int32_t>(status) < 0) return refuse("its length is not known (error %#x)", status, 0);
    const uint32_t size = rd32(ctx, info + kInfoSize);
    if (size < kHeaderBytes) return refuse("%u bytes, shorter than its two counts", size, 0);
    fs(ctx, kReadRawFile, 0x3b2e8u, {handle, counts, 4});
    fs(ctx, kReadRawFile, 0x3b2f8u, {handle, counts + 4, 4});
    const uint32_t t = rd32(ctx, counts), p = rd32(ctx, counts + 4);
    if (uint64_t{t} + p + kHeaderBytes != size)
        return refuse("counts %u and %u do not match its length", t, p);
    wr32(ctx, e + kTexelBytes, t);
    wr32(ctx, e + kPipBytes, p);
    const uint32_t b = routine(ctx, kMsMyAlloc, 0x3b31cu, {t + p, 0});
    wr32(ctx, e + kTexels, b);
    wr32(ctx, e + kPip, b + t);
    fs(ctx, kReadRawFile, 0x3b348u, {handle, b, t + p});
    return 0;
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// initswaptex(r3 texture record, r4 capacity): r3 = a swap record whose
// frame 0 is the texture's current data, 0 for a capacity below 2.
uint64_t FN_initswaptex__3b1ac(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const int32_t n = static_cast<int32_t>(ctx->r[4]);
    if (n < 2) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t r = routine(ctx, kMsMyAlloc, 0x3b1d8u, {12, 0});
        wr32(ctx, r + kSwapTexture, t);
        wr8(ctx, r + kFrameCount, static_cast<uint8_t>(n));
        wr8(ctx, r + kLoaded, 1);
        wr8(ctx, r + kCurrent, 0);
        const uint32_t f = routine(ctx, kMsMyAlloc, 0x3b208u, {static_cast<uint32_t>(n) * kFrameSize, 0});
        wr32(ctx, r + kFrames, f);
        wr32(ctx, f + kTexels, rd32(ctx, t + kTexTexels));
        wr32(ctx, f + kPip, rd32(ctx, t + kTexPip));
        wr32(ctx, f + kTexelBytes, rd32(ctx, t + kTexTexelBytes));
        wr32(ctx, f + kPipBytes, rd32(ctx, t + kTexPipBytes));
        return r;
    });
    return 0;
}

// swaptex_addtex(r3 swap record, r4 path): r3 = 0 with one more frame
// loaded from the raw texture file, -1 when the record is full or the
// file cannot be used.
uint64_t FN_swaptex_addtex__3b258(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], path = ctx->r[4];
    if (rd8(ctx, r + kLoaded) >= rd8(ctx, r + kFrameCount)) {
        ctx->r[3] = kFailed;
        return 0;
    }
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t handle_word = frame + 8;
        if (!open_raw(ctx, handle_word, path, kReadMode, kFmtNoReadFile, 0x3b290u)) return kFailed;
        const uint32_t handle = rd32(ctx, handle_word);
        const uint32_t k = rd8(ctx, r + kLoaded);
        const uint32_t result = load_frame(ctx, handle, rd32(ctx, r + kFrames) + kFrameSize * k, frame);
        fs(ctx, kCloseRawFile, 0x3b358u, {handle});
        if (result != 0) return result;
        wr8(ctx, r + kLoaded, static_cast<uint8_t>(k + 1));
        return 0u;
    });
    return 0;
}

// swaptex_settex(r3 swap record, r4 frame): r3 = 0 with the frame made
// current in the texture record, -1 for a frame not loaded.
uint64_t FN_swaptex_settex__3b398(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    const int32_t k = static_cast<int32_t>(ctx->r[4]);
    if (k < 0 || k >= static_cast<int32_t>(rd8(ctx, r + kLoaded))) {
        ctx->r[3] = kFailed;
        return 0;
    }
    wr8(ctx, r + kCurrent, static_cast<uint8_t>(k));
    const uint32_t e = rd32(ctx, r + kFrames) + kFrameSize * static_cast<uint32_t>(k);
    const uint32_t t = rd32(ctx, r + kSwapTexture);
    wr32(ctx, t + kTexTexels, rd32(ctx, e + kTexels));
    wr32(ctx, t + kTexPip, rd32(ctx, e + kPip));
    wr32(ctx, t + kTexTexelBytes, rd32(ctx, e + kTexelBytes));
    wr32(ctx, t + kTexPipBytes, rd32(ctx, e + kPipBytes));
    ctx->r[3] = 0;
    return 0;
}

// swaptex_nexttex(r3 swap record): the next loaded frame made current.
uint64_t FN_swaptex_nexttex__3b3f4(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    const int32_t n = static_cast<int32_t>(rd8(ctx, r + kCurrent)) + 1;
    const int32_t m = rd8(ctx, r + kLoaded);
    const int32_t k = m == 0 ? n : n % m;
    frame_enter(ctx, kFrame);
    routine(ctx, kSwaptexSettex, 0x3b41cu, {r, static_cast<uint32_t>(k)});
    frame_leave(ctx, kFrame);
    return 0;
}

// swaptex_writerawtexfile(r3 texture record, r4 path): r3 = 0 with the
// texture's blocks written as a raw texture file, -1 when it cannot be
// opened.
uint64_t FN_swaptex_writerawtexfile__3b434(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], path = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t handle_word = frame + 8;
        if (!open_raw(ctx, handle_word, path, kWriteMode, kFmtNoWriteFile, 0x3b464u)) return kFailed;
        const uint32_t handle = rd32(ctx, handle_word);
        fs(ctx, kWriteRawFile, 0x3b48cu, {handle, t + kTexTexelBytes, 4});
        fs(ctx, kWriteRawFile, 0x3b49cu, {handle, t + kTexPipBytes, 4});
        fs(ctx, kWriteRawFile, 0x3b4acu, {handle, rd32(ctx, t + kTexTexels), rd32(ctx, t + kTexTexelBytes)});
        fs(ctx, kWriteRawFile, 0x3b4bcu, {handle, rd32(ctx, t + kTexPip), rd32(ctx, t + kTexPipBytes)});
        fs(ctx, kCloseRawFile, 0x3b4c4u, {handle});
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_initswaptex__3b1ac),    GAME_ROW(FN_swaptex_addtex__3b258),
    GAME_ROW(FN_swaptex_settex__3b398), GAME_ROW(FN_swaptex_nexttex__3b3f4),
    GAME_ROW(FN_swaptex_writerawtexfile__3b434),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
