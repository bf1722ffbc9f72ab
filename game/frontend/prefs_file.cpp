// The preferences file: the race configuration, the second car set-up bank
// and the options, 56 bytes side by side on the memory card with no header.
// Both routines use the records' fixed addresses, not the pointer words.
#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/shell/microcard_files.h"
#include "base/sign_extend.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using namespace settings;

// Kernel ordinals.
using libs::kMemMove, libs::kMemSet;

constexpr uint32_t kFileName = 0x131e34u;
constexpr uint32_t kFileSize = 56;
constexpr uint32_t kBankBytes = kCarSize * kCarBankRecords;
constexpr uint32_t kRaceAt = 0, kBankAt = kRaceSize, kOptionsAt = kRaceSize + kBankBytes;
static_assert(kOptionsAt + kOptionsSize == kFileSize);
// A new file needs the room of the whole buffer.
constexpr uint32_t kNewFileRoom = 76;

// Frame: the card buffer, then the file image.
constexpr uint32_t kCard = 8, kData = kCard + card::kCardBufferSize, kDataSize = 76;
constexpr uint32_t kFrame = kData + kDataSize + 12;

// The file is read raw: each loaded item is brought into the range its
// menu keeps it in (0 to the choice count, one less for a wrapping item).
void clamp_items(PPCContext* ctx, uint32_t values, uint32_t counts, uint32_t wraps, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t count = sign_extend<8>(rd8(ctx, counts + i));
        int32_t max = rd8(ctx, wraps + i) != 0 ? count - 1 : count;
        if (max < 0) max = 0;
        const int32_t v = sign_extend<8>(rd8(ctx, values + i));
        if (v < 0)
            wr8(ctx, values + i, 0);
        else if (v > max)
            wr8(ctx, values + i, static_cast<uint8_t>(max));
    }
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::settings;

extern "C" {

// loadPrefs(): the card's settings over the three records; any failing
// step leaves them as they were. A short file loads as if padded with 0.
uint64_t FN_loadPrefs__2f778(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t cardbuf = ctx->r[1] + kCard, data = ctx->r[1] + kData;
    if (routine(ctx, card::kFindMicroCard, 0x2f790, {cardbuf}) != 0 &&
        routine(ctx, card::kDoesFileExist, 0x2f7a8, {cardbuf, kFileName}) != 0) {
        kernel(ctx, kMemSet, 0x2f7b4, {data, 0, kDataSize});
        if (static_cast<int32_t>(routine(ctx, card::kReadFile, 0x2f7c8, {cardbuf, kFileName, data, kFileSize})) >= 0) {
            kernel(ctx, kMemMove, 0x2f7e0, {kRaceConfig, data + kRaceAt, kRaceSize});
            kernel(ctx, kMemMove, 0x2f7f4, {kCarBank1, data + kBankAt, kBankBytes});
            kernel(ctx, kMemMove, 0x2f808, {kOptions, data + kOptionsAt, kOptionsSize});
            clamp_items(ctx, kRaceConfig, kRaceCounts, kRaceWraps, kRaceSize);
            for (uint32_t r = 0; r < kCarBankRecords; ++r)
                clamp_items(ctx, kCarBank1 + kCarSize * r, kCarCounts, kCarWraps, kCarSize);
            clamp_items(ctx, kOptions, kOptionCounts, kOptionWraps, kOptionsSize);
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// savePrefs(): r3 = 1 when the settings were written, else -1 (no card, no
// room for a new file, or a failed write). An existing file is overwritten
// without asking for room.
uint64_t FN_savePrefs__2f82c(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t sp) -> uint32_t {
        const uint32_t cardbuf = sp + kCard, data = sp + kData;
        if (routine(ctx, card::kFindMicroCard, 0x2f844, {cardbuf}) == 0) return 0xffffffffu;
        if (routine(ctx, card::kDoesFileExist, 0x2f85c, {cardbuf, kFileName}) == 0 &&
            routine(ctx, card::kHowMuchFreeSpace, 0x2f86c, {cardbuf}) < kNewFileRoom)
            return 0xffffffffu;
        kernel(ctx, kMemMove, 0x2f890, {data + kRaceAt, kRaceConfig, kRaceSize});
        kernel(ctx, kMemMove, 0x2f8a4, {data + kBankAt, kCarBank1, kBankBytes});
        kernel(ctx, kMemMove, 0x2f8b8, {data + kOptionsAt, kOptions, kOptionsSize});
        const uint32_t wrote = routine(ctx, card::kWriteFile, 0x2f8d0, {cardbuf, kFileName, data, kFileSize});
        return static_cast<int32_t>(wrote) >= 0 ? 1u : 0xffffffffu;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_loadPrefs__2f778),
    GAME_ROW(FN_savePrefs__2f82c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
