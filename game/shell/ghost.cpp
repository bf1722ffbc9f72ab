// The ghost car: a recorded drive, one frame word of control input per
// simulation tick behind a 56-byte header with the recording car's set-up.
// A race against the ghost loads the track's ghost (the memory card's
// file first, else the default one in the track's directory), feeds its
// words into the ghost car's input record tick by tick, records the
// player's drive at the same time and, when the player won, stores that
// drive on the card as the track's new ghost.
//
// Every read is held to the 72,056-byte buffer (the largest ghost this
// game writes), and playback never goes past its 18,000 frame words, nor
// past the frames the file really held, whatever its header claims.
#include "game/game_hooks.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "game/shell/microcard_files.h"
#include "game/shell/replay.h"
#include "game/game.h"
#include "game/shell/shell.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::replay;

// PhantomFile: the header words, then the frame words.
constexpr uint32_t kHeaderBytes = 56;
constexpr uint32_t kHeaderSlot = 0, kHeaderInputDevice = 44, kHeaderOption = 48, kHeaderCount = 52;
constexpr uint32_t kMaxFrames = 18000;
constexpr uint32_t kRecordBytes = kMaxFrames * 4;                 // 72,000
constexpr uint32_t kPlaybackBytes = kHeaderBytes + kRecordBytes;  // 72,056

// Holds a loaded ghost's frame count to the frames the read delivered.
void hold_count_to_read(PPCContext* ctx, uint32_t buffer, uint32_t bytes_read) {
    const uint32_t frames = bytes_read > kHeaderBytes ? (bytes_read - kHeaderBytes) / 4 : 0;
    if (rd32(ctx, buffer + kHeaderCount) > frames) wr32(ctx, buffer + kHeaderCount, frames);
}

// The ghost's words.
constexpr uint32_t kActive = 0x17d680u;
constexpr uint32_t kRecord = 0x17d688u;     // the recording (72,000 bytes)
constexpr uint32_t kNames = 0x17d68cu;      // four card file names, tracks 0..3
constexpr uint32_t kGhostFrame = 0x18772cu;
constexpr uint32_t kCount = 0x187730u;
constexpr uint32_t kTracksWithNames = 4;

// Texts of the image: the saved line, the disc file's name suffix and the
// disc load line.
constexpr uint32_t kFmtSaved = 0x1275f1u, kDiscSuffix = 0x12760du, kFmtDiscLoad = 0x12761au;

// Memory-card helpers.

// The set-up getters, in the header's order from +4 to +40.
constexpr uint32_t kSetupGetters[] = {
    kTextBase + 0x31818u,  // UI_GetBody
    kTextBase + 0x31874u,  // UI_GetEngine
    kTextBase + 0x318d0u,  // UI_GetTires
    kTextBase + 0x3192cu,  // UI_GetGears
    kTextBase + 0x31978u,  // UI_GetWing
    kTextBase + 0x319ecu,  // UI_IsAutoTrans
    kTextBase + 0x31a14u,  // UI_IsTraction
    kTextBase + 0x31a64u,  // UI_IsAutoBrakes
    kTextBase + 0x31a3cu,  // UI_IsAntilockBrakes
    kTextBase + 0x31ba0u,  // UI_IsArcadeMode
};

// repRestorePhantom's frame: the card path, the raw-file handle, the
// RawFileInfo at r1 + 12 (its byte count at r1 + 20, where the read-length
// hook writes), and the disc path.
constexpr uint32_t kRestoreInfo = 12;
constexpr uint32_t kRestoreHandle = kRestoreInfo + 40;
constexpr uint32_t kRestoreCard = kRestoreHandle + 4;
constexpr uint32_t kRestorePath = kRestoreCard + 32;
constexpr uint32_t kPathRoom = 128;
constexpr uint32_t kRestoreFrame = kRestorePath + kPathRoom + 8;
// The ReadRawFile call the host's read-length hook stands before.
constexpr uint32_t kSiteDiscRead = 0x2735cu;

constexpr uint32_t kSaveCard = 8;
constexpr uint32_t kSaveFrame = kSaveCard + 32 + 8;

uint32_t failed() { return 0xffffffffu; }

// The card path into the frame buffer; false when there is no card.
bool find_card(PPCContext* ctx, uint32_t card, uint32_t site) {
    return routine(ctx, card::kFindMicroCard, site, {card}) != 0;
}

// The disc read of repRestorePhantom: the track directory's ghost file
// into the buffer. r3 = 0 when the whole file (as the size word stands
// after the hook) was read.
uint32_t read_disc_ghost(PPCContext* ctx, uint32_t buffer) {
    const uint32_t sp = ctx->r[1];
    const uint32_t path = sp + kRestorePath;
    const uint32_t dir = rd32(ctx, rd32(ctx, rd32(ctx, record::kPointer) + record::kDataPathRecord));
    const uint32_t dir_len = guest_string_length(ctx, dir, kPathRoom);
    const uint32_t suffix_len = guest_string_length(ctx, kDiscSuffix, kPathRoom);
    if (dir_len + suffix_len >= kPathRoom) return failed();  // no such file on the disc
    kernel(ctx, kStrcpy, 0x272c0u, {path, dir});
    kernel(ctx, kStrcat, 0x272ccu, {path, kDiscSuffix});
    kernel(ctx, kPrintf, 0x272dcu, {kFmtDiscLoad, path});
    if (negative(libs::fs(ctx, kOpenRawFile, 0x272f0u, {sp + kRestoreHandle, path, 0}))) return failed();
    const uint32_t handle = rd32(ctx, sp + kRestoreHandle);
    const uint32_t info = sp + kRestoreInfo;
    libs::fs(ctx, kGetRawFileInfo, 0x27310u, {handle, info, raw_info::kSize});
    ctx->r[3] = handle;
    ctx->r[4] = buffer;
    ctx->r[5] = rd32(ctx, info + raw_info::kBytes);
    ctx->pc = kSiteDiscRead;
    g_game_hooks.phantom_restore_read_step(ctx);
    // The buffer's end bounds the read whatever the hook did; a longer file
    // then falls short of its size word and is refused.
    const uint32_t length = ctx->r[5] > kPlaybackBytes ? kPlaybackBytes : ctx->r[5];
    const uint32_t got = libs::fs(ctx, kReadRawFile, kSiteDiscRead, {handle, buffer, length});
    const bool whole = !negative(got) && got >= rd32(ctx, info + raw_info::kBytes);
    if (whole) {
        wr32(ctx, kGhostFrame, 0);
        hold_count_to_read(ctx, buffer, got);
    }
    libs::fs(ctx, kCloseRawFile, 0x27378u, {handle});
    return whole ? 0 : failed();
}

}  // namespace

extern "C" {

// repSavePhantom(track): the recording as the track's ghost on the card;
// r3 = 0 after its line, -1 when there is no recording, card, buffer or
// name for the track, or the write failed.
uint64_t FN_repSavePhantom__27100(PPCContext* ctx) {
    frame_enter(ctx, kSaveFrame);
    const uint32_t track = ctx->r[3];
    const uint32_t card = ctx->r[1] + kSaveCard;
    uint32_t result = failed();
    if (rd32(ctx, kRecord) != 0 && find_card(ctx, card, 0x27130u) && track < kTracksWithNames) {
        uint32_t count = rd32(ctx, kCount);
        if (count > kMaxFrames) count = kMaxFrames;
        const uint32_t size = count * 4 + kHeaderBytes;
        const uint32_t buffer = routine(ctx, shell::kMemAlloc, 0x27160u, {size});
        if (buffer != 0) {
            wr32(ctx, buffer + kHeaderSlot, rd32(ctx, racing::kPlayerGridSlot));
            for (uint32_t i = 0; i < std::size(kSetupGetters); ++i)
                wr32(ctx, buffer + 4 + 4 * i, routine(ctx, kSetupGetters[i], 0x27178u + 4 * i, {}));
            const uint32_t rec = rd32(ctx, record::kPointer);
            wr32(ctx, buffer + kHeaderInputDevice, rd8(ctx, rec + record::kInputDevice));
            wr32(ctx, buffer + kHeaderOption, rd32(ctx, rec + record::kControlType));
            wr32(ctx, buffer + kHeaderCount, count);
            kernel(ctx, kMemMove, 0x271ecu, {buffer + kHeaderBytes, rd32(ctx, kRecord), count * 4});
            const uint32_t name = rd32(ctx, kNames + 4 * track);
            if (!negative(routine(ctx, card::kWriteFile, 0x27210u, {card, name, buffer, size}))) {
                kernel(ctx, kPrintf, 0x27228u, {kFmtSaved, name});
                result = 0;
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kSaveFrame);
    return 0;
}

// repRestorePhantom(track): the track's ghost into a fresh playback buffer:
// the card's file when there is one (tracks 0 to 3 have card names), else
// the disc file. r3 = 0 loaded, -1 not (the buffer then holds no frames).
uint64_t FN_repRestorePhantom__27250(PPCContext* ctx) {
    frame_enter(ctx, kRestoreFrame);
    const uint32_t track = ctx->r[3];
    const uint32_t card = ctx->r[1] + kRestoreCard;
    uint32_t result = failed();
    const uint32_t buffer = routine(ctx, shell::kMemAlloc, 0x27274u, {kPlaybackBytes});
    wr32(ctx, racing::kPhantomRecord, buffer);
    if (buffer != 0) {
        const uint32_t name = track < kTracksWithNames ? rd32(ctx, kNames + 4 * track) : 0;
        if (name != 0 && find_card(ctx, card, 0x27290u) &&
            routine(ctx, card::kDoesFileExist, 0x272a4u, {card, name}) != 0) {
            card::forget_last_read();
            if (!negative(routine(ctx, card::kReadFile, 0x272b4u, {card, name, buffer, kPlaybackBytes}))) {
                wr32(ctx, kGhostFrame, 0);
                if (const uint32_t got = card::last_read_bytes(); got != card::kReadUnknown)
                    hold_count_to_read(ctx, buffer, got);
                result = 0;
            }
        } else {
            result = read_disc_ghost(ctx, buffer);
        }
        if (result != 0) wr32(ctx, buffer + kHeaderCount, 0);  // no ghost frames
    }
    ctx->r[3] = result;
    frame_leave(ctx, kRestoreFrame);
    return 0;
}

// repInitPhantom(): recording on with a fresh 18,000-word buffer; -1 when
// it is on already (the buffer stays) or there is no memory.
uint64_t FN_repInitPhantom__273a8(PPCContext* ctx) {
    frame_enter(ctx, 16);
    uint32_t result = failed();
    if (rd32(ctx, kActive) == 0) {
        const uint32_t buffer = routine(ctx, shell::kMemAlloc, 0x273d0u, {kRecordBytes});
        wr32(ctx, kRecord, buffer);
        if (buffer != 0) {
            wr32(ctx, kCount, 0);
            wr32(ctx, kActive, 1);
            result = 0;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, 16);
    return 0;
}

// repFreePhantom(): recording off; the buffers stay where they are.
uint64_t FN_repFreePhantom__27424(PPCContext* ctx) {
    if (rd32(ctx, kActive) == 0) {
        ctx->r[3] = failed();
    } else {
        wr32(ctx, kActive, 0);
        ctx->r[3] = 0;
    }
    return 0;
}

// repAddPhantomFrame(record): one tick of the player's drive; -1 without a
// buffer or once it holds 18,000 frames.
uint64_t FN_repAddPhantomFrame__27450(PPCContext* ctx) {
    const uint32_t buffer = rd32(ctx, kRecord);
    const uint32_t count = rd32(ctx, kCount);
    if (buffer == 0 || count >= kMaxFrames) {
        ctx->r[3] = failed();
        return 0;
    }
    wr32(ctx, buffer + 4 * count, frame_word(ctx, ctx->r[3]));
    wr32(ctx, kCount, count + 1);
    ctx->r[3] = 0;
    return 0;
}

// repGetPhantomFrame(record): the current ghost frame into the record with
// its edges; r3 = the frame word, or -1 past the ghost's last frame (the
// record is then left alone). The index is moved by repAdvancePhantomFrame.
uint64_t FN_repGetPhantomFrame__274b8(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    const uint32_t buffer = rd32(ctx, racing::kPhantomRecord);
    if (buffer == 0) {
        ctx->r[3] = failed();
        return 0;
    }
    uint32_t frames = rd32(ctx, buffer + kHeaderCount);
    if (frames > kMaxFrames) frames = kMaxFrames;
    const uint32_t index = rd32(ctx, kGhostFrame);
    if (index >= frames) {
        ctx->r[3] = failed();
        return 0;
    }
    const uint32_t w = rd32(ctx, buffer + kHeaderBytes + 4 * index);
    const uint32_t cur = w & 0xffff0000u;
    const uint32_t old = rd32(ctx, rec + ctrl::kLast);
    wr32(ctx, rec + ctrl::kCurrent, cur);
    wr32(ctx, rec + ctrl::kBeforeLast, old);
    wr32(ctx, rec + ctrl::kLast, cur);
    wr32(ctx, rec + ctrl::kReleased, old & ~cur);
    wr32(ctx, rec + ctrl::kPressed, cur & ~old);
    wr8(ctx, rec + ctrl::kAnalogX, static_cast<uint8_t>(w >> 8));
    wr8(ctx, rec + ctrl::kAnalogY, static_cast<uint8_t>(w));
    ctx->r[3] = w;
    return 0;
}

// repAdvancePhantomFrame(): the playback index on by one, unbounded.
uint64_t FN_repAdvancePhantomFrame__27538(PPCContext* ctx) {
    wr32(ctx, kGhostFrame, rd32(ctx, kGhostFrame) + 1);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_repSavePhantom__27100),      GAME_ROW(FN_repRestorePhantom__27250),
    GAME_ROW(FN_repInitPhantom__273a8),      GAME_ROW(FN_repFreePhantom__27424),
    GAME_ROW(FN_repAddPhantomFrame__27450),  GAME_ROW(FN_repGetPhantomFrame__274b8),
    GAME_ROW(FN_repAdvancePhantomFrame__27538),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
