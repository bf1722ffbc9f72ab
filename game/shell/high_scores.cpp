// The high-score table and the race results: after a race the best lap and
// the average speed go into the current track's two lists where they beat a
// stored entry (an equal value goes behind it), with the default name that
// the name entry then replaces. The table is read from the card before each
// insertion, so the card's contents win over unsaved entries.
#include "game/race/hud.h"
#include "game/shell/high_scores.h"

#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/race/race_records.h"
#include "game/shell/microcard_files.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using namespace hs;

// Kernel ordinals.
using libs::kMemMove, libs::kPrintf, libs::kSprintf;

// Callees outside the table.
using settings::kUiGetTrack;

// Texts and constants of the image.
constexpr uint32_t kDefaultName = 0x11dcefu;
constexpr uint32_t kFmtTime = 0x11dd07u, kFmtSpeed = 0x11dd2du;
constexpr uint32_t kFmtNewTime = 0x11dd53u, kLineNoTime = 0x11dd9bu, kFmtNewSpeed = 0x11ddeeu,
                   kLineNoSpeed = 0x11de39u, kLineTable = 0x11de8au;
constexpr uint32_t kTicksPerUnit = 0x11dc3cu;  // f32 divisor of the race time
constexpr uint32_t kNoSpeed = 0x11dc40u;       // f32 speed when none is computed

// The player's race entry.
constexpr uint32_t kPlayer = racing::racer_at(0);
using racing::racer::kBestLap, racing::racer::kLapsTime, racing::racer::kPosition;

constexpr uint32_t kFrame = 32;
constexpr uint32_t kCard = 8, kCardFrame = kCard + card::kCardBufferSize + 8;
constexpr uint32_t kMinutes = 8, kSeconds = 12, kHundredths = 16, kPrintFrame = 32;

// Inserts at rank i + 1 of a list: entries i..3 move down one (from the
// bottom up, the fifth falls out), the value goes into entry i with the
// default name. Returns the rank.
uint32_t insert_at(PPCContext* ctx, uint32_t list, uint32_t i, uint32_t value, uint32_t site) {
    for (uint32_t j = kEntries - 1; j > i; --j)
        kernel(ctx, kMemMove, site, {list + kEntrySize * j, list + kEntrySize * (j - 1), kEntrySize});
    wr32(ctx, list + kEntrySize * i, value);
    routine(ctx, kGetName, site + 0x20, {list + kEntrySize * i + kEntryName});
    return i + 1;
}

// The race's average speed: track length times laps over the race time in
// the image's units, single precision with the multiplication first. A
// time quotient equal to the no-speed constant gives that constant.
float average_speed(PPCContext* ctx, int32_t track, uint32_t site) {
    const float q = guest_utof(ctx, rd32(ctx, kPlayer + kLapsTime), site) / G(kTicksPerUnit);
    if (q == G(kNoSpeed)) return G(kNoSpeed);
    const float length = rd_f32(ctx, kTrackLengths + 4 * static_cast<uint32_t>(track));
    const float laps = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, racing::kNumLaps)), site + 0x10);
    return length * laps / q;
}

int32_t current_track(PPCContext* ctx, uint32_t site) {
    return static_cast<int32_t>(routine(ctx, kUiGetTrack, site, {}));
}

// hs_checknewmph(track, speed) from call site site, the speed in f1.
uint32_t check_new_mph(PPCContext* ctx, int32_t track, float speed, uint32_t site) {
    ctx->f[1] = speed;
    return routine(ctx, kCheckNewMph, site, {static_cast<uint32_t>(track)});
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::hs;

extern "C" {

// hs_getname(field): the image's default name into a name field.
uint64_t FN_hs_getname__1d68c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    kernel(ctx, kSprintf, 0x1d6a0, {ctx->r[3], kDefaultName});
    frame_leave(ctx, kFrame);
    return 0;
}

// hs_checknewtime(ticks, track): r3 = the rank reached in the lap-time
// list, or 0. Times compare unsigned.
uint64_t FN_hs_checknewtime__1d6b8(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t time = ctx->r[3];
        if (!settings::track_in_tables(ctx->r[4], "hs_checknewtime")) return 0u;
        const uint32_t list = entry(ctx->r[4], 0, 0);
        for (uint32_t i = 0; i < kEntries; ++i)
            if (rd32(ctx, list + kEntrySize * i) > time) return insert_at(ctx, list, i, time, 0x1d714);
        return 0u;
    });
    return 0;
}

// hs_checknewmph(track, f1 speed): r3 = the rank reached in the speed
// list, or 0.
uint64_t FN_hs_checknewmph__1d750(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t) {
        const float speed = ctx->f[1];
        if (!settings::track_in_tables(ctx->r[3], "hs_checknewmph")) return 0u;
        const uint32_t list = entry(ctx->r[3], kSpeedList, 0);
        for (uint32_t i = 0; i < kEntries; ++i)
            if (rd_f32(ctx, list + kEntrySize * i) < speed)
                return insert_at(ctx, list, i, bits_from_f32(speed), 0x1d7b4);
        return 0u;
    });
    return 0;
}

// hs_loadhighscores(): the card's table over the one in memory, when the
// card holds the file. The file is read raw, so every name is cut at its
// field's last byte: a name without its NUL never runs into the next entry.
uint64_t FN_hs_loadhighscores__1d814(PPCContext* ctx) {
    frame_enter(ctx, kCardFrame);
    const uint32_t cardbuf = ctx->r[1] + kCard;
    if (routine(ctx, card::kFindMicroCard, 0x1d824, {cardbuf}) != 0 &&
        routine(ctx, card::kDoesFileExist, 0x1d83c, {cardbuf, kFileName}) != 0) {
        routine(ctx, card::kReadFile, 0x1d858, {cardbuf, kFileName, kTable, kTableSize});
        for (uint32_t t = 0; t < kTracks; ++t)
            for (uint32_t list : {0u, kSpeedList})
                for (uint32_t i = 0; i < kEntries; ++i) wr8(ctx, entry(t, list, i) + kEntryName + kNameSize - 1, 0);
    }
    frame_leave(ctx, kCardFrame);
    return 0;
}

// hs_savehighscores(): the table onto the card, over an existing file or as
// a new one when more than 1,200 bytes are free (unknown free space, -1,
// counts as enough).
uint64_t FN_hs_savehighscores__1d874(PPCContext* ctx) {
    frame_enter(ctx, kCardFrame);
    const uint32_t cardbuf = ctx->r[1] + kCard;
    if (routine(ctx, card::kFindMicroCard, 0x1d884, {cardbuf}) != 0) {
        if (routine(ctx, card::kDoesFileExist, 0x1d89c, {cardbuf, kFileName}) != 0 ||
            routine(ctx, card::kHowMuchFreeSpace, 0x1d8b0, {cardbuf}) > kTableSize)
            routine(ctx, card::kWriteFile, 0x1d8cc, {cardbuf, kFileName, kTable, kTableSize});
    }
    frame_leave(ctx, kCardFrame);
    return 0;
}

// hs_printhighscores(track): both lists on the debug console.
uint64_t FN_hs_printhighscores__1d8e4(PPCContext* ctx) {
    frame_enter(ctx, kPrintFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t track = ctx->r[3];
    for (uint32_t i = 0; i < kEntries; ++i) {
        routine(ctx, racing::hud::kGetMinSecHund, 0x1d914,
                {rd32(ctx, entry(track, 0, i)), sp + kMinutes, sp + kSeconds, sp + kHundredths});
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x1d934,
               {kFmtTime, i + 1, rd32(ctx, sp + kMinutes), rd32(ctx, sp + kSeconds), rd32(ctx, sp + kHundredths)});
        ctx->f[1] = rd_f32(ctx, entry(track, kSpeedList, i));
        ctx->cr |= kCrFloatArgs;
        kernel(ctx, kPrintf, 0x1d960, {kFmtSpeed, i + 1});
    }
    frame_leave(ctx, kPrintFrame);
    return 0;
}

// hs_calcresults(outcome): the race's results words and the table
// insertions. Outcome 2 (the race did not run its course) has no speed of
// its own and no position.
uint64_t FN_hs_calcresults__1d984(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t outcome = ctx->r[3];
    const int32_t track = current_track(ctx, 0x1d99c);
    const float speed = outcome != 2 ? average_speed(ctx, track, 0x1d9b4) : G(kNoSpeed);
    wr_f32(ctx, kResultSpeed, speed);
    const bool lapped = static_cast<int32_t>(rd32(ctx, kPlayer + racing::racer::kLaps)) > 0;
    wr32(ctx, kResultBestLap, lapped ? rd32(ctx, kPlayer + kBestLap) : 0);
    wr32(ctx, kResultPosition, outcome == 2 ? 0 : rd32(ctx, kPlayer + kPosition));
    routine(ctx, kLoadHighScores, 0x1da50, {});
    const uint32_t best = rd32(ctx, kResultBestLap);
    wr32(ctx, kResultTimeRank,
         best == 0 ? 0 : routine(ctx, kCheckNewTime, 0x1da74, {best, static_cast<uint32_t>(track)}));
    wr32(ctx, kResultSpeedRank, check_new_mph(ctx, track, rd_f32(ctx, kResultSpeed), 0x1da98));
    frame_leave(ctx, kFrame);
    return 0;
}

// hs_dohighscores(): the console form of the results step, which no game
// code calls: insert without the lap and outcome tests, report, save when
// anything was entered, print the track's lists.
uint64_t FN_hs_dohighscores__1dae4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const int32_t track = current_track(ctx, 0x1daf8);
    const float speed = average_speed(ctx, track, 0x1db10);
    routine(ctx, kLoadHighScores, 0x1db6c, {});
    const uint32_t t =
        routine(ctx, kCheckNewTime, 0x1db80, {rd32(ctx, kPlayer + kBestLap), static_cast<uint32_t>(track)});
    const uint32_t s = check_new_mph(ctx, track, speed, 0x1db94);
    ctx->cr &= ~kCrFloatArgs;
    if (t != 0)
        kernel(ctx, kPrintf, 0x1dbac, {kFmtNewTime, t});
    else
        kernel(ctx, kPrintf, 0x1dbbc, {kLineNoTime});
    if (s != 0)
        kernel(ctx, kPrintf, 0x1dbd4, {kFmtNewSpeed, s});
    else
        kernel(ctx, kPrintf, 0x1dbe4, {kLineNoSpeed});
    if (t != 0 || s != 0) routine(ctx, kSaveHighScores, 0x1dbfc, {});
    kernel(ctx, kPrintf, 0x1dc0c, {kLineTable});
    routine(ctx, kPrintHighScores, 0x1dc18, {static_cast<uint32_t>(track)});
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_hs_getname__1d68c),          GAME_ROW(FN_hs_checknewtime__1d6b8),
    GAME_ROW(FN_hs_checknewmph__1d750),      GAME_ROW(FN_hs_loadhighscores__1d814),
    GAME_ROW(FN_hs_savehighscores__1d874),   GAME_ROW(FN_hs_printhighscores__1d8e4),
    GAME_ROW(FN_hs_calcresults__1d984),      GAME_ROW(FN_hs_dohighscores__1dae4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
