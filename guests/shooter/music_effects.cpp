// The effects that run on the in-row ticks of a row: each works on one
// channel's record (volume, period) or, for retrigger and note cut, on its
// voice. Parameters come from the channel's memory fields, which the row
// tick refreshes only from nonzero info bytes. Fine variants act on the
// second in-row tick only (tick 2). Volumes are 8-bit and periods 16-bit,
// wrapping at those widths unless clamped.
#include "guests/shooter/music.h"

namespace tessel::shooter::music {
namespace {

constexpr uint32_t kVibratoTable = 0x2d2440u, kVibratoEntries = 31;

uint32_t channel_of(PPCContext* ctx) { return channel(ctx->r[3] & 0xffffu); }
bool fine_tick(PPCContext* ctx) { return rd8(ctx, kTick) == 2; }
void add_period(PPCContext* ctx, uint32_t c, int32_t delta) {
    wr16(ctx, c + kChPeriod, static_cast<uint16_t>(rd16(ctx, c + kChPeriod) + delta));
}

// Portamento down (sign +1) or up (sign -1) with its memory field.
void tone_slide(PPCContext* ctx, uint32_t memory, int32_t sign) {
    const uint32_t c = channel_of(ctx);
    const uint32_t p = rd8(ctx, c + memory), hi = p >> 4, lo = p & 15;
    if (hi == 15) {
        if (fine_tick(ctx)) add_period(ctx, c, sign * static_cast<int32_t>(4 * lo));
    } else if (hi == 14) {
        if (fine_tick(ctx)) add_period(ctx, c, sign * static_cast<int32_t>(lo));
    } else {
        add_period(ctx, c, sign * static_cast<int32_t>(4 * p));
    }
}

}  // namespace
}  // namespace tessel::shooter::music

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::music;

extern "C" {

uint64_t FN_blastfield_S3M_VolSlide__0a798(PPCContext* ctx) {
    const uint32_t c = channel_of(ctx);
    const uint32_t p = rd8(ctx, c + kChSlideMemory), lo = p & 15, hi = p >> 4;
    uint8_t v = rd8(ctx, c + kChVolume);
    if (lo == 0) v = static_cast<uint8_t>(v + hi);
    if (hi == 0) v = static_cast<uint8_t>(v - lo);
    if (lo == 15 && hi != 0 && fine_tick(ctx)) v = static_cast<uint8_t>(v + hi);
    if (hi == 15 && lo != 0 && fine_tick(ctx)) v = static_cast<uint8_t>(v - lo);
    if (v > 127) v = 0;  // a slide below 0 wrapped
    if (v > 64) v = 64;
    wr8(ctx, c + kChVolume, v);
    return 0;
}

uint64_t FN_blastfield_S3M_ToneDown__0a93c(PPCContext* ctx) {
    tone_slide(ctx, kChDownMemory, +1);
    return 0;
}

uint64_t FN_blastfield_S3M_ToneUp__0aa4c(PPCContext* ctx) {
    tone_slide(ctx, kChUpMemory, -1);
    return 0;
}

// Slides the period toward the target by four times the speed, never past it.
uint64_t FN_blastfield_S3M_NotePort__0ab5c(PPCContext* ctx) {
    const uint32_t c = channel_of(ctx);
    const int32_t step = 4 * rd8(ctx, c + kChPortaSpeed), target = rd16(ctx, c + kChPortaTarget);
    int32_t period = rd16(ctx, c + kChPeriod);
    if (period < target) {
        period += step;
        if (period > target) period = target;
    }
    if (period > target) {
        period -= step;
        if (period < target) period = target;
    }
    wr16(ctx, c + kChPeriod, static_cast<uint16_t>(period));
    return 0;
}

// Moves the period around its base by the table's depth; the tick engine
// puts the base back after sending it.
uint64_t FN_blastfield_S3M_Vibrato__0ad4c(PPCContext* ctx) {
    const uint32_t c = channel_of(ctx);
    wr8(ctx, kVibratoFlag, 1);
    const uint32_t param = rd8(ctx, c + kChVibratoParam);
    const uint8_t pos = rd8(ctx, c + kChVibratoPos);
    const uint32_t s = rd8(ctx, kVibratoTable + pos % kVibratoEntries);
    const int32_t d = static_cast<int32_t>(((s * param) >> 1) & 7);
    const uint8_t next = static_cast<uint8_t>(pos + (param >> 4));
    const uint32_t base = rd16(ctx, c + kChBasePeriod);
    wr16(ctx, c + kChPeriod, static_cast<uint16_t>(next < 32 ? base + d : base - d));
    wr8(ctx, c + kChVibratoPos, next > 63 ? 0 : next);
    return 0;
}

// Restarts the voice every retrig_param in-row ticks.
uint64_t FN_blastfield_S3M_Retrig__0aed4(PPCContext* ctx) {
    const uint32_t ch = ctx->r[3] & 0xffffu, c = channel(ch);
    const uint8_t count = static_cast<uint8_t>(rd8(ctx, c + kChRetrigCount) + 1);
    wr8(ctx, c + kChRetrigCount, count);
    if (count != rd8(ctx, c + kChRetrigParam)) return 0;
    frame_enter(ctx, 16);
    call_r(ctx, kStopVoiceOff, kRetrigOff + 0x58, {ch});
    call_r(ctx, kPlayVoiceOff, kRetrigOff + 0x70, {ch, rd8(ctx, c + kChInstrument)});
    wr8(ctx, c + kChRetrigCount, 0);
    frame_leave(ctx, 16);
    return 0;
}

// Counts down and stops the voice when the count reaches 0.
uint64_t FN_blastfield_S3M_NoteCut__0af98(PPCContext* ctx) {
    const uint32_t ch = ctx->r[3] & 0xffffu, c = channel(ch);
    const uint8_t count = static_cast<uint8_t>(rd8(ctx, c + kChCutCount) - 1);
    wr8(ctx, c + kChCutCount, count);
    if (count != 0) return 0;
    frame_enter(ctx, 16);
    call_r(ctx, kStopVoiceOff, kNoteCutOff + 0x48, {ch});
    frame_leave(ctx, 16);
    return 0;
}

// Note delay has no effect: its count is only stored by the row tick.
uint64_t FN_blastfield_S3M_NDelay__0b00c(PPCContext*) { return 0; }

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_S3M_VolSlide__0a798), SHOOTER_ROW(FN_blastfield_S3M_ToneDown__0a93c),
    SHOOTER_ROW(FN_blastfield_S3M_ToneUp__0aa4c),   SHOOTER_ROW(FN_blastfield_S3M_NotePort__0ab5c),
    SHOOTER_ROW(FN_blastfield_S3M_Vibrato__0ad4c),  SHOOTER_ROW(FN_blastfield_S3M_Retrig__0aed4),
    SHOOTER_ROW(FN_blastfield_S3M_NoteCut__0af98),  SHOOTER_ROW(FN_blastfield_S3M_NDelay__0b00c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
