// The best-times screen shown after a race (restored by the enhancements,
// which prepare its background and fonts, call it every frame and draw
// its labels): race time, best lap, average speed or laps driven, and the
// finishing place, laid out by the race's outcome. Two host hooks sit in
// it: one after the background, one that may fill the best-lap text of a
// race not finished. UI_EnterTime, a ranking routine of the same family,
// has no caller.
#include "game/game_hooks.h"
#include "game/frontend/results_screens.h"
#include "game/race/race_records.h"
#include "game/twod/twod.h"

namespace tessel::game {
namespace {

using namespace results;

// The player's Racer (entry 0 of g_racers).
constexpr uint32_t kLapsDriven = 0x184d04u;  // s32
constexpr uint32_t kBestLap = 0x184d34u;     // u32 ticks
constexpr uint32_t kRaceTime = 0x184d38u;    // u32 ticks

// What the enhancements prepare.
constexpr uint32_t kBackground = 0x1879f8u;  // UiBackground
constexpr uint32_t kSprite = 0x187a08u;      // TwoDSprite, never made visible
constexpr uint32_t kValueFont = 0x1891b8u;
constexpr uint32_t kPlaceFont = 0x187a98u;

constexpr uint32_t kFmtTime = 0x13b0adu, kFmtNoLap = 0x13b0bdu, kFmtNoTime = 0x13b0c7u, kFmtAverage = 0x13b0cau,
                   kFmtLaps = 0x13b0d1u, kFmtFirst = 0x13b0d5u, kFmtSecond = 0x13b0dau, kFmtThird = 0x13b0dfu,
                   kFmtPlaceN = 0x13b0e4u;
constexpr uint32_t kTimeUnit = 0x13ac34u;

// Text positions (f32 x, y pairs of the game image).
constexpr uint32_t kWonX = 0x13ac14u, kWonTimeY = 0x13ac18u, kWonLapY = 0x13ac24u;
constexpr uint32_t kLostX = 0x13ac1cu, kLostTimeY = 0x13ac20u, kLostLapY = 0x13ac28u;
constexpr uint32_t kDnfX = 0x13ac2cu, kDnfLapY = 0x13ac30u, kDnfLapsY = 0x13ac48u;
constexpr uint32_t kWonAverageX = 0x13ac38u, kWonAverageY = 0x13ac3cu;
constexpr uint32_t kLostAverageX = 0x13ac40u, kLostPlaceY = 0x13ac4cu;

constexpr uint32_t kBackgroundDonePc = 0x379fcu, kDnfFillPc = 0x37b5cu;

enum Outcome : uint32_t { kWon = 0, kLost = 1, kNotFinished = 2 };

// The 120-byte frame the hooks rely on: the time words at +8, +12, +16
// and the 80-byte text buffer at +20.
constexpr uint32_t kFrame = 120, kTimesText = 80;

void draw_at(PPCContext* ctx, uint32_t font, uint32_t x, uint32_t y, uint32_t site) {
    draw_text(ctx, font, G(x), G(y), site);
}

constexpr uint32_t kTimeEntrySize = 28, kKey = 20;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::results;

extern "C" {

// UI_DrawBestTimes(ignored, outcome): one frame of the screen. An outcome
// outside 0..2 draws the background and the sprite only.
uint64_t FN_UI_DrawBestTimes__379cc(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t o = ctx->r[4];
    routine(ctx, kDrawBackground, 0x379f8u, {kBackground});
    ctx->pc = kBackgroundDonePc;
    g_game_hooks.best_times_background_done(ctx);
    routine(ctx, twod::kDrawSprites, 0x37a0cu, {gstate(ctx), kSprite});

    format_time(ctx, kTimesText, kFmtTime, rd32(ctx, kRaceTime), 0x37a20u);
    if (o == kWon)
        draw_at(ctx, kValueFont, kWonX, kWonTimeY, 0x37a60u);
    else if (o == kLost)
        draw_at(ctx, kValueFont, kLostX, kLostTimeY, 0x37a80u);

    format_time(ctx, kTimesText, kFmtTime, rd32(ctx, kBestLap), 0x37aa0u);
    if (o == kWon) {
        draw_at(ctx, kValueFont, kWonX, kWonLapY, 0x37ae0u);
    } else if (o == kLost) {
        draw_at(ctx, kValueFont, kLostX, kLostLapY, 0x37b00u);
    } else if (o == kNotFinished) {
        ctx->r[12] = rd32(ctx, kLapsDriven);
        ctx->pc = kDnfFillPc;
        g_game_hooks.best_times_dnf_fill(ctx);
        if (ctx->r[12] == 0) format(ctx, kTimesText, kFmtNoLap, {}, 0x37b68u);
        draw_at(ctx, kValueFont, kDnfX, kDnfLapY, 0x37b80u);
        format(ctx, kTimesText, kFmtLaps, {rd32(ctx, kLapsDriven)}, 0x37ba0u);
        draw_at(ctx, kValueFont, kDnfX, kDnfLapsY, 0x37bc0u);
        frame_leave(ctx, kFrame);
        return 0;
    } else {
        frame_leave(ctx, kFrame);
        return 0;
    }

    // The average speed: track length times laps over the race time in
    // the speed's time unit; a zero time gives a fixed text.
    const float t = guest_utof(ctx, rd32(ctx, kRaceTime), 0x37be0u) / G(kTimeUnit);
    if (t == G(kNoSlide)) {
        format(ctx, kTimesText, kFmtNoTime, {}, 0x37c00u);
    } else {
        const uint32_t track = routine(ctx, kGetTrack, 0x37c10u, {});
        const float length = rd_f32(ctx, hs::kTrackLengths + 4 * track);
        const float laps = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, racing::kNumLaps)), 0x37c20u);
        const float v = length * laps / t;
        ctx->r[3] = ctx->r[1] + kText;
        ctx->r[4] = kFmtAverage;
        ctx->f[1] = v;
        ctx->cr |= kCrFloatArgs;
        selector_call(ctx, 1, kSprintf, 0x37c50u);
    }
    if (o == kWon) {
        draw_at(ctx, kValueFont, kWonAverageX, kWonAverageY, 0x37c70u);
        frame_leave(ctx, kFrame);
        return 0;
    }
    draw_at(ctx, kValueFont, kLostAverageX, kLostAverageY, 0x37c90u);

    const int32_t place = static_cast<int32_t>(rd32(ctx, racing::kPlayerPlace));
    if (place == 1)
        format(ctx, kTimesText, kFmtFirst, {}, 0x37cb0u);
    else if (place == 2)
        format(ctx, kTimesText, kFmtSecond, {}, 0x37cc0u);
    else if (place == 3)
        format(ctx, kTimesText, kFmtThird, {}, 0x37cd0u);
    else
        format(ctx, kTimesText, kFmtPlaceN, {static_cast<uint32_t>(place)}, 0x37ce0u);
    draw_at(ctx, kPlaceFont, kLostX, kLostPlaceY, 0x37d00u);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_EnterTime(table, entry, n): inserts the 28-byte entry into the table
// of n entries ranked by the u32 at +20 (smaller first, behind equal
// keys); r3 = its slot. The table needs n + 1 slots: slot n - 1 moves into
// slot n.
uint64_t FN_UI_EnterTime__37928(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t table = ctx->r[3], entry = ctx->r[4];
    const int32_t n = static_cast<int32_t>(ctx->r[5]);
    const uint32_t key = rd32(ctx, entry + kKey);
    int32_t i = 0;
    if (n > 0) {
        i = n;
        for (int32_t j = 0; j < n; ++j)
            if (rd32(ctx, table + kTimeEntrySize * static_cast<uint32_t>(j) + kKey) > key) {
                i = j;
                break;
            }
    }
    for (int32_t j = n - 1; j >= i; --j) {
        const uint32_t from = table + kTimeEntrySize * static_cast<uint32_t>(j);
        kernel(ctx, libs::kMemMove, 0x37988u, {from + kTimeEntrySize, from, kTimeEntrySize});
    }
    kernel(ctx, libs::kMemMove, 0x379a8u, {table + kTimeEntrySize * static_cast<uint32_t>(i), entry, kTimeEntrySize});
    ctx->r[3] = static_cast<uint32_t>(i);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_DrawBestTimes__379cc),
    GAME_ROW(FN_UI_EnterTime__37928),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
