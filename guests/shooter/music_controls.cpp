// The player's controls and queries, run on the caller's task: they act by
// writing fields of g_s3m_player, which the player thread reads at its next
// tick, and by calling the voice layer. Position changes (fast forward,
// rewind) make no service call between their stores, so the thread sees the
// whole old or the whole new position.
#include "guests/shooter/music.h"

namespace tessel::shooter::music {
namespace {

using namespace sound;

constexpr uint32_t kGlobalVolumeScale = 0x2ccc60u, kLowestFactor = 0x2ccc64u, kHighestFactor = 0x2ccc68u;
constexpr uint32_t kMsgStopped = 0x2cce45u;
constexpr uint32_t kBannerFormat = 0x2cce52u, kBanner = 0x2cce98u, kTitleFormat = 0x2cce9du,
                   kSignatureFormat = 0x2ccea8u, kFormatFormat = 0x2ccec7u, kTempoFormat = 0x2ccee2u,
                   kCountsFormat = 0x2ccf01u, kTrailer = 0x2ccf2fu, kSamplesTitle = 0x2ccf76u,
                   kSampleFormat = 0x2ccfbbu, kNamedFormat = 0x2ccfe1u;

void set_pans(PPCContext* ctx, uint32_t site) {
    const uint32_t last = rd16(ctx, kLastChannel);
    for (uint32_t ch = 0; ch <= last; ++ch) call_r(ctx, kSetPanOff, site, {ch, rd8(ctx, kPans + ch)});
}

// Asks a live player thread to end at its next tick and waits until it has;
// each look-up is a kernel boundary at which the thread can run. False
// when there was no live thread.
bool stop_thread(PPCContext* ctx, uint32_t site) {
    if (os_call(ctx, 1, kLookupItem, site, {rd32(ctx, kThread)}) == 0) return false;
    wr16(ctx, kState, kStopping);
    while (os_call(ctx, 1, kLookupItem, site + 0x1c, {rd32(ctx, kThread)}) != 0) {
    }
    return true;
}

// Stores f1 into a scale when it lies within the image's bounds.
bool change_scale(PPCContext* ctx, uint32_t field) {
    const float x = ctx->f[1];
    if (x < G(kLowestFactor) || x > G(kHighestFactor)) return false;
    wr_f32(ctx, field, x);
    return true;
}

// Writes the volume and then the period to the caller's two u16 outputs.
void answer_voice(PPCContext* ctx, uint32_t period_out, uint32_t volume_out, uint32_t volume, uint32_t period) {
    wr16(ctx, volume_out, static_cast<uint16_t>(volume));
    wr16(ctx, period_out, static_cast<uint16_t>(period));
}

}  // namespace
}  // namespace tessel::shooter::music

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::sound;
using namespace tessel::shooter::music;

extern "C" {

// Arms the song from its beginning with the header's tempo, speed and
// global volume, sets every channel's pan, and plays.
uint64_t FN_blastfield_Play_Start__0c19c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    wr8(ctx, kTempo, rd8(ctx, kHeader + kHdrTempo));
    wr8(ctx, kSpeed, rd8(ctx, kHeader + kHdrSpeed));
    const float global = guest_utof(ctx, rd8(ctx, kHeader + kHdrGlobalVolume), kPlayStartOff + 0x30);
    wr_f32(ctx, kVolumeScale, global * G(kGlobalVolumeScale));
    wr8(ctx, kTick, rd8(ctx, kSpeed));
    wr8(ctx, kRow, 0);
    wr8(ctx, kOrder, 0);
    wr8(ctx, kPattern, rd8(ctx, kOrders));
    set_pans(ctx, kPlayStartOff + 0xb0);
    wr16(ctx, kState, kPlaying);
    frame_leave(ctx, 32);
    return 0;
}

// Toggles between playing and idle; pausing silences every voice until its
// next note.
uint64_t FN_blastfield_Play_Pause__0c288(PPCContext* ctx) {
    if (rd16(ctx, kState) == kIdle) {
        wr16(ctx, kState, kPlaying);
        return 0;
    }
    frame_enter(ctx, 16);
    wr16(ctx, kState, kIdle);
    stop_voices(ctx, kPlayPauseOff + 0x48);
    frame_leave(ctx, 16);
    return 0;
}

// Ends the player thread (its voices stopped) and waits for it.
uint64_t FN_blastfield_Play_Stop__0c2f8(PPCContext* ctx) {
    frame_enter(ctx, 16);
    if (stop_thread(ctx, kPlayStopOff + 0x14)) call_r(ctx, kMemCheckOff, kPlayStopOff + 0x48, {kMsgStopped});
    frame_leave(ctx, 16);
    return 0;
}

// Tears the player down: the thread is ended first, so nothing reads the
// pattern blocks or the voices once they are freed.
uint64_t FN_blastfield_Play_InnerClean__0c354(PPCContext* ctx) {
    frame_enter(ctx, 16);
    stop_thread(ctx, kInnerCleanOff + 0x10);
    const int32_t count = static_cast<int16_t>(rd16(ctx, kPatternCount));
    for (int32_t p = 0; p < count; ++p)
        os_call(ctx, 1, kFreeMem, kInnerCleanOff + 0x44, {rd32(ctx, kPatterns + 4 * static_cast<uint32_t>(p)), kPatternBytes});
    call_r(ctx, kVoiceRemoveOff, kInnerCleanOff + 0x68, {});
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_blastfield_Play_ChangeTempo__0c3d4(PPCContext* ctx) {
    change_scale(ctx, kTempoScale);
    return 0;
}

uint64_t FN_blastfield_Play_ChangePitch__0c424(PPCContext* ctx) {
    change_scale(ctx, kPitchScale);
    return 0;
}

// The new volume reaches the mixer through the pans, set again for every
// channel.
uint64_t FN_blastfield_Play_ChangeVolume__0c474(PPCContext* ctx) {
    if (!change_scale(ctx, kVolumeScale)) return 0;
    frame_enter(ctx, 16);
    set_pans(ctx, kChangeVolumeOff + 0x60);
    frame_leave(ctx, 16);
    return 0;
}

// Skips one row; past row 63 to the next playable order entry, restarting
// the song at its end.
uint64_t FN_blastfield_Play_FastForward__0c4fc(PPCContext* ctx) {
    wr8(ctx, kTick, rd8(ctx, kSpeed));
    const uint8_t row = rd8(ctx, kRow);
    if (row < 63) {
        wr8(ctx, kRow, static_cast<uint8_t>(row + 1));
        return 0;
    }
    wr8(ctx, kRow, 0);
    settle_order(ctx, static_cast<uint8_t>(rd8(ctx, kOrder) + 1));
    return 0;
}

// Steps back: the row word names the next row to be read, so two back
// replays the row before the one just played (row 1 goes to row 0). From
// row 0 to row 63 of the previous playable order entry.
uint64_t FN_blastfield_Play_Rewind__0c610(PPCContext* ctx) {
    wr8(ctx, kTick, rd8(ctx, kSpeed));
    const uint8_t row = rd8(ctx, kRow);
    if (row != 0) {
        wr8(ctx, kRow, static_cast<uint8_t>(row >= 2 ? row - 2 : 0));
        return 0;
    }
    wr8(ctx, kRow, 63);
    uint32_t order = rd8(ctx, kOrder);
    if (order != 0) --order;
    while (rd8(ctx, kOrders + order) > 99) {
        if (order == 0 || rd8(ctx, kOrders + order) == 255) {
            order = 0;
            wr16(ctx, kState, kRestart);
            break;
        }
        --order;
    }
    wr8(ctx, kOrder, static_cast<uint8_t>(order));
    wr8(ctx, kPattern, rd8(ctx, kOrders + order));
    return 0;
}

// The row on every eighth row, else -1.
uint64_t FN_blastfield_Play_GetFlash__0c72c(PPCContext* ctx) {
    const uint8_t row = rd8(ctx, kRow);
    ctx->r[3] = (row % 8 == 0 && row <= 56) ? row : 0xffffffffu;
    return 0;
}

// The pattern at row 0, else -1.
uint64_t FN_blastfield_Play_GetBigFlash__0c7dc(PPCContext* ctx) {
    ctx->r[3] = rd8(ctx, kRow) == 0 ? rd8(ctx, kPattern) : 0xffffffffu;
    return 0;
}

// Channel r3's period and volume into the u16s at r4 and r5; 0 and 0 for a
// silent channel or one outside the played channels.
uint64_t FN_blastfield_Play_GetVoice__0c81c(PPCContext* ctx) {
    const int32_t ch = static_cast<int16_t>(ctx->r[3]);
    const uint32_t period_out = ctx->r[4], volume_out = ctx->r[5];
    if (ch < 0 || ch >= static_cast<int32_t>(kPlayedChannels)) {
        answer_voice(ctx, period_out, volume_out, 0, 0);
        return 0;
    }
    const uint32_t c = channel(static_cast<uint32_t>(ch));
    const uint32_t inst = rd8(ctx, c + kChInstrument);
    const bool silent = inst > kMaxInstruments || (rd8(ctx, c + kChNoteOn) == 0 && rd8(ctx, c + kChNewInstrument) == 0 &&
                                                   rd8(ctx, instrument(inst) + kInstFlags) == 0);
    if (silent)
        answer_voice(ctx, period_out, volume_out, 0, 0);
    else
        answer_voice(ctx, period_out, volume_out, rd8(ctx, c + kChVolume), rd16(ctx, c + kChPeriod));
    return 0;
}

// The period and volume of the first sounding channel playing instrument
// r3; 0 and 0 when none does.
uint64_t FN_blastfield_Play_GetInst__0c904(PPCContext* ctx) {
    const int32_t n = static_cast<int16_t>(ctx->r[3]);
    const uint32_t period_out = ctx->r[4], volume_out = ctx->r[5];
    for (uint32_t ch = 0; ch < kPlayedChannels; ++ch) {
        const uint32_t c = channel(ch);
        if (rd8(ctx, c + kChNoteOn) == 0 && rd8(ctx, c + kChNewInstrument) == 0) continue;
        if (static_cast<int32_t>(rd8(ctx, c + kChInstrument)) != n) continue;
        answer_voice(ctx, period_out, volume_out, rd8(ctx, c + kChVolume), rd16(ctx, c + kChPeriod));
        return 0;
    }
    answer_voice(ctx, period_out, volume_out, 0, 0);
    return 0;
}

// Prints the module's title, signature, version, format, volume, tempo,
// speed and counts.
uint64_t FN_blastfield_Play_PrintInfo__0c9e8(PPCContext* ctx) {
    constexpr uint32_t P = kPrintInfoOff;
    frame_enter(ctx, 32);
    const uint32_t version = rd16(ctx, kHeader + 0x28);
    os_call(ctx, 1, kPrintf, P + 0x18, {kBannerFormat, kBanner});
    os_call(ctx, 1, kPrintf, P + 0x28, {kTitleFormat, kHeader});
    os_call(ctx, 1, kPrintf, P + 0x60, {kSignatureFormat, rd8(ctx, kHeader + 0x2c), rd8(ctx, kHeader + 0x2d),
                                    rd8(ctx, kHeader + 0x2e), rd8(ctx, kHeader + 0x2f), rd8(ctx, kHeader + 0x1d),
                                    (version >> 8) & 15, version & 255});
    os_call(ctx, 1, kPrintf, P + 0x80, {kFormatFormat, rd16(ctx, kHeader + 0x2a), rd8(ctx, kHeader + kHdrGlobalVolume)});
    os_call(ctx, 1, kPrintf, P + 0x9c, {kTempoFormat, rd8(ctx, kHeader + kHdrTempo), rd8(ctx, kHeader + kHdrSpeed)});
    os_call(ctx, 1, kPrintf, P + 0xc0,
       {kCountsFormat, rd16(ctx, kOrderCount), rd16(ctx, kInstrumentCount), rd16(ctx, kPatternCount)});
    os_call(ctx, 1, kPrintf, P + 0xcc, {kTrailer});
    frame_leave(ctx, 32);
    return 0;
}

// Lists every instrument with a sample, and the names of empty ones.
uint64_t FN_blastfield_Play_PrintSamples__0cafc(PPCContext* ctx) {
    constexpr uint32_t P = kPrintSamplesOff;
    frame_enter(ctx, 48);
    os_call(ctx, 1, kPrintf, P + 0x18, {kBannerFormat, kBanner});
    os_call(ctx, 1, kPrintf, P + 0x24, {kSamplesTitle});
    for (uint32_t i = 0; i <= kMaxInstruments; ++i) {
        const uint32_t rec = instrument(i);
        if (rd32(ctx, rec + kInstLength) != 0) {
            stack_words(ctx, {rd32(ctx, rec + kInstLoopEnd)});
            os_call(ctx, 1, kPrintf, P + 0xa0,
               {kSampleFormat, i, rec + kInstName, rd8(ctx, rec + kInstFlags), rd16(ctx, rec + kInstC2Rate),
                rd8(ctx, rec + kInstDefaultVolume), rd32(ctx, rec + kInstLength), rd32(ctx, rec + kInstLoopStart)});
        } else if (os_call(ctx, 1, kStrlen, P + 0xb8, {rec + kInstName}) != 0) {
            os_call(ctx, 1, kPrintf, P + 0xd4, {kNamedFormat, i, rec + kInstName});
        }
    }
    os_call(ctx, 1, kPrintf, P + 0xe8, {kTrailer});
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_Play_Start__0c19c),        SHOOTER_ROW(FN_blastfield_Play_Pause__0c288),
    SHOOTER_ROW(FN_blastfield_Play_Stop__0c2f8),         SHOOTER_ROW(FN_blastfield_Play_InnerClean__0c354),
    SHOOTER_ROW(FN_blastfield_Play_ChangeTempo__0c3d4),  SHOOTER_ROW(FN_blastfield_Play_ChangePitch__0c424),
    SHOOTER_ROW(FN_blastfield_Play_ChangeVolume__0c474), SHOOTER_ROW(FN_blastfield_Play_FastForward__0c4fc),
    SHOOTER_ROW(FN_blastfield_Play_Rewind__0c610),       SHOOTER_ROW(FN_blastfield_Play_GetFlash__0c72c),
    SHOOTER_ROW(FN_blastfield_Play_GetBigFlash__0c7dc),  SHOOTER_ROW(FN_blastfield_Play_GetVoice__0c81c),
    SHOOTER_ROW(FN_blastfield_Play_GetInst__0c904),      SHOOTER_ROW(FN_blastfield_Play_PrintInfo__0c9e8),
    SHOOTER_ROW(FN_blastfield_Play_PrintSamples__0cafc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
