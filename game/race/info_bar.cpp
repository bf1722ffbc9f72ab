// DrawInfoBar: the race HUD drawn whenever the dashboard is not: three fixed
// sprites, the brake indicator, seven texts (lap, best lap and race times,
// lap, position, gear, speed) and the tachometer's dial with its fill swept
// up to the needle. Every text is formatted into the frame's 12-byte buffer,
// cut to 11 characters and a NUL.
#include "game/carsim/driver.h"
#include "game/game_hooks.h"
#include "game/race/hud.h"
#include "game/race/session_phases.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

using hud::kDrawSprites;
// Indexed by how many bounds the fill has passed, so it needs one entry more than the three bounds
// in ends.
constexpr uint32_t kDrawTach[4] = {kTextBase + 0x14a24u, kTextBase + 0x14c10u, kTextBase + 0x14e08u,
                                   kTextBase + 0x15000u};

constexpr uint32_t kDialSprites = 0x181b90u, kBrakeSprites = 0x181b98u, kFixedSprites = 0x181b9cu;
constexpr uint32_t kFont1 = 0x181af8u, kFont2 = 0x181afcu;
constexpr uint32_t kC1 = 0x11abbcu, kC3 = 0x11abc0u;
constexpr uint32_t kX1 = 0x11ab98u, kY1 = 0x11ab9cu, kX2 = 0x11aba0u, kY3 = 0x11aba4u, kXPos = 0x11aba8u,
                   kYPos = 0x11abacu, kXGear = 0x11abb0u, kYGear = 0x11abb4u, kXSpeed = 0x11abb8u;
using hud::kIntFormat;
using hud::kTenthsFormat;
constexpr uint32_t kHundredthsFormat = 0x11ac92u, kNoBestLap = 0x11aca2u;

// The frame: the 12-byte text and the three time words.
constexpr uint32_t kFrame = 112, kText = 8, kMinutes = 20, kSeconds = 24, kHundredths = 28;

// Each call overwrites the one text buffer at frame + kText, so a text must be drawn before the
// next one is formatted.
void format(PPCContext* ctx, uint32_t frame, uint32_t fmt, std::initializer_list<uint32_t> args, uint32_t site) {
    hud::format(ctx, frame + kText, fmt, args, site);
}

// font, x and y are addresses of words, not values; hud::draw_text reads the font and the
// coordinates through them.
void draw_text(PPCContext* ctx, uint32_t font, uint32_t text, uint32_t x, uint32_t y, uint32_t site) {
    hud::draw_text(ctx, rd32(ctx, game_record(ctx)), font, text, x, y, site);
}

// split_time writes to times, times + 4 and times + 8, so kMinutes, kSeconds and kHundredths must
// stay consecutive words in that order.
void split(PPCContext* ctx, uint32_t frame, uint32_t ticks, uint32_t site) {
    hud::split_time(ctx, ticks, frame + kMinutes, site);
}

float positive(PPCContext* ctx, float v) { return v < G(kRaceZero) ? -v : v; }

}  // namespace

extern "C" {

// DrawInfoBar(r3 Racer, r4 non-zero for the fixed sprites, f1 tachometer scale).
uint64_t FN_DrawInfoBar__1608c(PPCContext* ctx) {
    // Runs before the argument registers are read, so a scale it leaves in f1 is the one used
    // below.
    g_game_hooks.hud_tach_scale_step(ctx);
    // The arguments are copied out first because the calls below reuse r3, r4 and f1.
    const uint32_t racer = ctx->r[3], fixed = ctx->r[4];
    const float scale = ctx->f[1];
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1], text = frame + kText;
    auto gs = [&] { return rd32(ctx, game_record(ctx)); };
    if (fixed != 0)
        for (uint32_t k = 0; k < 3; ++k) routine(ctx, kDrawSprites, 0x160d0u, {gs(), rd32(ctx, kFixedSprites) + 144 * k});
    if (rd_f32(ctx, simdriver::kPlayerBrakeCopy) > G(kBrakeThreshold)) routine(ctx, kDrawSprites, 0x16110u, {gs(), rd32(ctx, kBrakeSprites)});

    // The integer division drops the last digit without rounding: 57 hundredths show as 5 tenths.
    auto tenths = [&](uint32_t ticks, uint32_t site) {
        split(ctx, frame, ticks, site);
        format(ctx, frame, kTenthsFormat,
               {rd32(ctx, frame + kMinutes), rd32(ctx, frame + kSeconds),
                static_cast<uint32_t>(static_cast<int32_t>(rd32(ctx, frame + kHundredths)) / 10)},
               site + 8);
    };
    tenths(rd32(ctx, racer + racer::kLapTime), 0x16140u);
    draw_text(ctx, kFont1, text, kX1, kY1, 0x16160u);
    // Until a lap is completed the best lap word is not read and a fixed text takes its place.
    if (static_cast<int32_t>(rd32(ctx, racer + racer::kLaps)) > 0) {
        split(ctx, frame, rd32(ctx, racer + racer::kBestLap), 0x16180u);
        format(ctx, frame, kHundredthsFormat,
               {rd32(ctx, frame + kMinutes), rd32(ctx, frame + kSeconds), rd32(ctx, frame + kHundredths)}, 0x16190u);
    } else {
        format(ctx, frame, kNoBestLap, {}, 0x161a0u);
    }
    draw_text(ctx, kFont1, text, kX2, kY1, 0x161c0u);
    // The ticks are added before the split, so seconds and minutes carry correctly.
    tenths(rd32(ctx, racer + racer::kLapsTime) + rd32(ctx, racer + racer::kLapTime), 0x161e0u);
    draw_text(ctx, kFont1, text, kX1, kY3, 0x16200u);
    // The word counts completed laps, so 0 shows as lap 1.
    format(ctx, frame, kIntFormat, {rd32(ctx, racer + racer::kLaps) + 1}, 0x16220u);
    draw_text(ctx, kFont1, text, kX2, kY3, 0x16240u);
    const int32_t position = static_cast<int32_t>(rd32(ctx, racer + racer::kPosition));
    hud::format_position(ctx, position, text, 0x16260u);
    draw_text(ctx, kFont1, text, kXPos, kYPos, 0x16290u);
    const uint32_t car = rd32(ctx, rd32(ctx, kPlayerSimComm) + 980);
    // Reverse and neutral return fixed texts and leave the buffer holding the position, so the
    // returned address must be drawn, not text.
    const uint32_t gear_text = hud::format_gear(ctx, car, text, 0x162c0u);
    draw_text(ctx, kFont2, gear_text, kXGear, kYGear, 0x162e0u);
    // The conversion cuts toward zero after the sign is dropped: -37.9 shows as 37.
    const int32_t speed = ppc_fctiwz(positive(ctx, rd_f32(ctx, racer + racer::kSpeed)));
    format(ctx, frame, kSpeedFormat, {static_cast<uint32_t>(speed)}, 0x16300u);
    draw_text(ctx, kFont2, text, kXSpeed, kYGear, 0x16320u);

    float v = positive(ctx, rd_f32(ctx, kPlayerSimOutput + 248)) * scale;
    // Written as a negated comparison so that a value that is not a number also ends at full
    // scale.
    if (!(G(kGaugeFullScale) > v)) v = G(kGaugeFullScale);
    routine(ctx, kDrawSprites, 0x16360u, {gs(), rd32(ctx, kDialSprites)});
    // The loop below relies on these bounds rising from first to last.
    const float ends[3] = {G(kC1), G(kGaugeC2), G(kC3)};
    uint32_t k = 0;
    // Each segment passed is drawn up to its own end. With v between ends[0] and ends[1], routine
    // 0 gets ends[0], k becomes 1 and routine 1 gets v. A v equal to a bound stays in the lower
    // segment.
    while (k < 3 && v > ends[k]) {
        ctx->f[1] = ends[k];
        call(ctx, kDrawTach[k], 0x16380u + 8 * k);
        ++k;
    }
    // The segment holding the needle is drawn last, up to v; k is at most 3 here, the last index
    // of kDrawTach.
    ctx->f[1] = v;
    call(ctx, kDrawTach[k], 0x163a0u + 8 * k);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DrawInfoBar__1608c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
