// The replay file: the replay block's three nodes and its five control
// words, dumped byte for byte so that a replay read back continues where
// the written one stood. Neither the car count nor the save-buffer sizes
// are stored, so a file fits only a race with the same cars.
//
// The reader trusts nothing in the file: it reads the whole file into a
// scratch block of the kernel heap, checks its length against the live
// nodes, every size word against the live node's and the control words
// against what the player can handle, and only then copies into the live
// buffers. A refused file changes nothing.
#include <cstdio>

#include "game/shell/replay.h"
#include "game/game.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::replay;

// Texts of the image: the start lines of save and restore, the file name
// and the completion line.
constexpr uint32_t kLineSaving = 0x127550u, kFileName = 0x12756fu, kLineDone = 0x12757au,
                   kLineRestoring = 0x127580u;
constexpr uint32_t kControlWords = kOldest;  // five words from +1536
constexpr uint32_t kControlBytes = kBlockSize - kOldest;

// One write or read of a node image: guest address and length; a size row
// is a node's size word, which the reader compares with the live one
// instead of storing it.
struct Row {
    uint32_t addr, len;
    bool size_word;
};
constexpr size_t kMaxRows = 1 + kMaxOpponents + 16;

// The rows of a node image, in file order: the car save buffers, then the
// fields, each counted array behind its size word.
size_t node_rows(PPCContext* ctx, uint32_t node, Row (&rows)[kMaxRows]) {
    size_t k = 0;
    auto add = [&](uint32_t addr, uint32_t len, bool size_word = false) { rows[k++] = Row{addr, len, size_word}; };
    add(rd32(ctx, node + kPlayerBuffer), rd32(ctx, node + kPlayerBufferSize));
    const uint32_t n = opponent_count(ctx);
    for (uint32_t i = 0; i < n; ++i)
        add(rd32(ctx, node + kOpponentBuffers + 4 * i), rd32(ctx, node + kOpponentSizes + 4 * i));
    add(node + kFramesSize, 4, true);
    add(rd32(ctx, node + kFrames), rd32(ctx, node + kFramesSize));
    add(node + kFrameCount, 4);
    add(node + kSnapLast, 8);
    add(node + kSnapTicks, 4);
    add(node + kSnapSeed, 4);
    add(node + kSnapProgress, 1);
    add(node + kSnapControls, 12);
    add(node + kSnapControlsByte, 1);
    add(node + kSimCommCopiesSize, 4, true);
    add(rd32(ctx, node + kSimCommCopies), rd32(ctx, node + kSimCommCopiesSize));
    add(node + kRacerCopiesSize, 4, true);
    add(rd32(ctx, node + kRacerCopies), rd32(ctx, node + kRacerCopiesSize));
    add(node + kSnapPlayerRestart, kRestartBytes);
    add(node + kSnapOpponentRestarts, kRestartBytes * kMaxOpponents);
    return k;
}

// Bytes of the file the live block makes: three node images and the
// control words.
uint64_t file_bytes(PPCContext* ctx, uint32_t block) {
    uint64_t total = kControlBytes;
    Row rows[kMaxRows];
    for (uint32_t k = 0; k < 3; ++k) {
        const size_t count = node_rows(ctx, block + k * kNodeSize, rows);
        for (size_t i = 0; i < count; ++i) total += rows[i].len;
    }
    return total;
}

// Save and restore failures, capped: a player may press the buttons often.
uint32_t g_file_lines = 0;
constexpr uint32_t kFileLineCap = 16;

void file_failure(const char* what, const char* why) {
    if (g_file_lines >= kFileLineCap) return;
    ++g_file_lines;
    std::fprintf(stderr, "[replay] replay file %s: %s%s\n", what, why,
                 g_file_lines == kFileLineCap ? " (further reports suppressed)" : "");
}

using libs::print;

// The control words of a file image the player can go on from: both ring
// positions 0 or 1, playback off or in a recorded node, frame counts within
// each node's array (node 2 has none) and the frame index within its node.
bool control_words_sound(PPCContext* ctx, uint32_t image, const uint32_t counts[3]) {
    const uint32_t oldest = rd32(ctx, image), recording = rd32(ctx, image + 4);
    const int32_t playback = static_cast<int32_t>(rd32(ctx, image + 8));
    const uint32_t index = rd32(ctx, image + 12), init = rd32(ctx, image + 16);
    if (oldest > 1 || recording > 1 || playback < -1 || playback > 1 || init == 0) return false;
    if (counts[0] > kSectionTicks || counts[1] > kSectionTicks || counts[2] != 0) return false;
    return playback < 0 || index <= counts[playback];
}

constexpr uint32_t kFrame = 96;
constexpr uint32_t kHandle = 8, kWord = 12, kInfo = 16;

}  // namespace

extern "C" {

// writeRepNode(file, node): one write per row of the node image; r3 = 0
// when every row was written whole, -1 at the first that was not.
uint64_t FN_writeRepNode__267a4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t file = ctx->r[3];
    Row rows[kMaxRows];
    const size_t count = node_rows(ctx, ctx->r[4], rows);
    uint32_t result = 0;
    for (size_t i = 0; i < count && result == 0; ++i)
        if (libs::fs(ctx, kWriteRawFile, 0x267e8u, {file, rows[i].addr, rows[i].len}) != rows[i].len)
            result = 0xffffffffu;
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// readRepNode(file, node): the node image read back into the node's
// existing buffers with the live sizes. Each size word of the file must
// equal the live one before its array is read, so nothing lands beyond a
// buffer; r3 = 0 when the image was read whole, -1 where it stopped.
uint64_t FN_readRepNode__26934(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t file = ctx->r[3];
    const uint32_t word = ctx->r[1] + kWord;
    Row rows[kMaxRows];
    const size_t count = node_rows(ctx, ctx->r[4], rows);
    uint32_t result = 0;
    for (size_t i = 0; i < count && result == 0; ++i) {
        const Row& row = rows[i];
        if (row.size_word) {
            if (libs::fs(ctx, kReadRawFile, 0x26978u, {file, word, 4}) != 4 || rd32(ctx, word) != rd32(ctx, row.addr))
                result = 0xffffffffu;
        } else if (libs::fs(ctx, kReadRawFile, 0x269a4u, {file, row.addr, row.len}) != row.len) {
            result = 0xffffffffu;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// repSaveReplay(block): the three node images and the control words into
// the replay file. The completion line is printed only when the file was
// opened and every byte written.
uint64_t FN_repSaveReplay__26f08(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    const uint32_t sp = ctx->r[1];
    if (rd32(ctx, block + kInitialised) != 0) {
        print(ctx, kLineSaving, 0x26f34u);
        if (negative(libs::fs(ctx, kOpenRawFile, 0x26f4cu, {sp + kHandle, kFileName, kRawModeReplace}))) {
            file_failure("not saved", "it cannot be created");
        } else {
            const uint32_t handle = rd32(ctx, sp + kHandle);
            bool whole = true;
            for (uint32_t k = 0; k < 3 && whole; ++k)
                whole = routine(ctx, kWriteRepNode, 0x26f60u + 8 * k, {handle, block + k * kNodeSize}) == 0;
            for (uint32_t j = 0; j < 5 && whole; ++j)
                whole = libs::fs(ctx, kWriteRawFile, 0x26fa0u, {handle, block + kControlWords + 4 * j, 4}) == 4;
            libs::fs(ctx, kCloseRawFile, 0x26fd8u, {handle});
            if (whole)
                print(ctx, kLineDone, 0x26fe8u);
            else
                file_failure("not saved", "a write failed");
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// repRestoreReplay(block): the replay file back into the block, all or
// nothing (see the top of this file).
uint64_t FN_repRestoreReplay__27004(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    const uint32_t sp = ctx->r[1];
    if (rd32(ctx, block + kInitialised) != 0) {
        print(ctx, kLineRestoring, 0x27030u);
        if (negative(libs::fs(ctx, kOpenRawFile, 0x27048u, {sp + kHandle, kFileName, kRawModeRead}))) {
            file_failure("refused", "it cannot be opened");
        } else {
            const uint32_t handle = rd32(ctx, sp + kHandle);
            const uint64_t want = file_bytes(ctx, block);
            libs::fs(ctx, kGetRawFileInfo, 0x27060u, {handle, sp + kInfo, raw_info::kSize});
            const uint32_t size = rd32(ctx, sp + kInfo + raw_info::kBytes);
            uint32_t scratch = 0;
            const char* why = nullptr;
            if (want > 0x7fffffffu || size != want) {
                why = size < want ? "shorter than this race's replay" : "longer than this race's replay";
            } else if ((scratch = kernel(ctx, kAllocMem, 0x27078u, {size, 0})) == 0) {
                why = "no memory to read it";
            } else if (libs::fs(ctx, kReadRawFile, 0x27090u, {handle, scratch, size}) != size) {
                why = "it could not be read whole";
            }
            // Walk the image: size words must match the live nodes.
            Row rows[kMaxRows];
            uint32_t counts[3] = {};
            uint32_t at = scratch;
            for (uint32_t k = 0; k < 3 && !why; ++k) {
                const size_t count = node_rows(ctx, block + k * kNodeSize, rows);
                for (size_t i = 0; i < count && !why; ++i) {
                    if (rows[i].size_word && rd32(ctx, at) != rd32(ctx, rows[i].addr))
                        why = "its sizes do not fit this race's cars";
                    if (rows[i].addr == block + k * kNodeSize + kFrameCount) counts[k] = rd32(ctx, at);
                    at += rows[i].len;
                }
            }
            if (!why && !control_words_sound(ctx, at, counts)) why = "its positions are out of range";
            if (!why) {
                at = scratch;
                for (uint32_t k = 0; k < 3; ++k) {
                    const size_t count = node_rows(ctx, block + k * kNodeSize, rows);
                    for (size_t i = 0; i < count; ++i) {
                        if (!rows[i].size_word && rows[i].len != 0)
                            kernel(ctx, kMemMove, 0x270c4u, {rows[i].addr, at, rows[i].len});
                        at += rows[i].len;
                    }
                }
                kernel(ctx, kMemMove, 0x270e0u, {block + kControlWords, at, kControlBytes});
            }
            if (scratch != 0) kernel(ctx, kFreeMem, 0x270f0u, {scratch, size});
            libs::fs(ctx, kCloseRawFile, 0x270f8u, {handle});
            if (why)
                file_failure("refused", why);
            else
                print(ctx, kLineDone, 0x270fcu);
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_writeRepNode__267a4),
    GAME_ROW(FN_readRepNode__26934),
    GAME_ROW(FN_repSaveReplay__26f08),
    GAME_ROW(FN_repRestoreReplay__27004),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace

void tessel::game::replay::reset_file_reports() { g_file_lines = 0; }
