// The high-score name entry: one frame of the on-screen keyboard. The
// select button acts on the highlighted key (type, delete, clear or end);
// the direction buttons move the highlight along the key's neighbours,
// at once and then under auto-repeat. The end key copies the name into the
// list entries the race reached and saves the table.
#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/high_scores.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using namespace hs;

// Kernel ordinals.
using libs::kMemSet, libs::kStrcpy;

using settings::kUiGetTrack;
using ctrl::kDirections;
constexpr uint32_t kFrame = 32;

// Copies the typed name into entry rank - 1 of a list of the current track.
void name_entry(PPCContext* ctx, uint32_t board, uint32_t list, uint32_t rank, uint32_t site) {
    const uint32_t track = routine(ctx, kUiGetTrack, site, {});
    if (!settings::track_in_tables(track, "name entry")) return;
    kernel(ctx, kStrcpy, site + 0x18, {entry(track, list, rank - 1) + kEntryName, board + kBoardName});
}

// Acts on the highlighted key; true when the end key finished the entry.
bool select_key(PPCContext* ctx, uint32_t board, uint32_t key, uint32_t changed, uint32_t end) {
    const uint32_t name = board + kBoardName;
    const int32_t length = static_cast<int32_t>(rd32(ctx, board + kBoardLength));
    switch (rd8(ctx, key + kKeyKind)) {
    case kKindEnd: {
        wr32(ctx, end, 1);
        // The name field holds at most 15 characters: its last byte ends
        // the copy whatever the art data left behind the name.
        wr8(ctx, name + kNameSize - 1, 0);
        if (const uint32_t r = rd32(ctx, kResultSpeedRank); r != 0) name_entry(ctx, board, kSpeedList, r, 0x1d4a0);
        if (const uint32_t r = rd32(ctx, kResultTimeRank); r != 0) name_entry(ctx, board, 0, r, 0x1d4d8);
        routine(ctx, kSaveHighScores, 0x1d4f4, {});
        return true;
    }
    case kKindDelete:
        wr32(ctx, changed, 1);
        if (length > 0) {
            wr32(ctx, board + kBoardLength, static_cast<uint32_t>(length - 1));
            wr8(ctx, name + static_cast<uint32_t>(length - 1), 0);
        }
        break;
    case kKindClear:
        wr32(ctx, changed, 1);
        kernel(ctx, kMemSet, 0x1d554, {name, 0, kNameSize});
        wr32(ctx, board + kBoardLength, 0);
        break;
    case kKindChar:
        wr32(ctx, changed, 1);
        // Each character is followed by a NUL, so the name stays terminated
        // over whatever bytes an earlier name left.
        if (length >= 0 && length < static_cast<int32_t>(kMaxNameLength)) {
            wr8(ctx, name + static_cast<uint32_t>(length), rd8(ctx, key + kKeyChar));
            wr8(ctx, name + static_cast<uint32_t>(length) + 1, 0);
            wr32(ctx, board + kBoardLength, static_cast<uint32_t>(length + 1));
        }
        break;
    default:
        break;
    }
    return false;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::hs;

extern "C" {

// hs_iteratehighscoreentry(CtrlInput, first delay, repeat interval, moved
// flag, changed flag, end flag): r3 = 1 when the end key saved the table.
// Without a board (art not loaded) nothing happens.
uint64_t FN_hs_iteratehighscoreentry__1d40c(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t) -> uint32_t {
        const uint32_t input = ctx->r[3];
        const int32_t first = static_cast<int32_t>(ctx->r[4]);
        const uint32_t interval = ctx->r[5];
        const uint32_t moved = ctx->r[6], changed = ctx->r[7], end = ctx->r[8];
        const uint32_t board = rd32(ctx, kBoardPointer);
        if (board == 0) return 0;
        const uint32_t key = board + kKeySize * rd32(ctx, board + kBoardKey);

        if ((rd32(ctx, input + ctrl::kActions + 8) & ctrl::kConfirm) != 0 && select_key(ctx, board, key, changed, end))
            return 1;

        const uint32_t held = rd32(ctx, input + ctrl::kActions) & kDirections;
        if (held == 0) {
            wr32(ctx, kRepeatTimer, static_cast<uint32_t>(first));
            return 0;
        }
        const int32_t t = static_cast<int32_t>(rd32(ctx, kRepeatTimer)) - 1;
        wr32(ctx, kRepeatTimer, static_cast<uint32_t>(t));
        if (t != first - 1) {
            if (t > 0) return 0;
            wr32(ctx, kRepeatTimer, interval);
        }
        wr32(ctx, moved, 1);
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(held));
        wr32(ctx, board + kBoardKey, rd8(ctx, key + kKeyNeighbours + bit));
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_hs_iteratehighscoreentry__1d40c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
