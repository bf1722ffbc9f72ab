// The stream header reader: the first 244 bytes of a stream file, which
// must begin with the "SHDR" chunk. There is no search; a short file is no
// error, only its first word is looked at.
#include "game/game.h"
#include "game/streaming/stream_format.h"
#include "game/libs/libs.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;

namespace {
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile;
constexpr uint32_t kFrame = 32, kHandle = 8;  // the local handle word
}  // namespace

extern "C" {

// FindAndLoadStreamHeader(buffer, path): 0 for a header, 0xE146E916 for a
// file that begins with another chunk, else the filesystem's negative
// result. The file is closed on every path (a failed open closes handle 0).
uint64_t FN_FindAndLoadStreamHeader__6a7cc(PPCContext* ctx) {
    const uint32_t buffer = ctx->r[3], path = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t handle = frame + kHandle;
        wr32(ctx, handle, 0);
        uint32_t result = libs::fs(ctx, kOpenRawFile, 0x6a7f8u, {handle, path, 0});
        if (static_cast<int32_t>(result) >= 0) {
            result = libs::fs(ctx, kReadRawFile, 0x6a818u, {rd32(ctx, handle), buffer, header::kSize});
            if (static_cast<int32_t>(result) >= 0) result = rd32(ctx, buffer) == kChunkShdr ? 0 : kErrNoStreamHeader;
        }
        libs::fs(ctx, kCloseRawFile, 0x6a850u, {rd32(ctx, handle)});
        return result;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_FindAndLoadStreamHeader__6a7cc)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
