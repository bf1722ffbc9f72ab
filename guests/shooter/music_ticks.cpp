// The tick engine: one call per tick of the player thread. A row of the
// current pattern is read on the first tick of each row (the row tick); the
// other ticks of the row run the channels' effects (in-row ticks). Every
// change reaches the sound through the voice layer, one voice per channel.
#include "guests/shooter/music.h"

namespace tessel::shooter::music {

// Moves the song to `order` or to the first later entry that names a pattern (0 to 99), stepping
// over entries 100 to 254. With the list 5, 254, 7, 255, order 1 settles on 2 and pattern 7, while
// order 3 meets 255 and goes back to 0 with the state set to restart, which Play_InnerLoop acts on
// before its next tick.
void settle_order(PPCContext* ctx, uint32_t order) {
    const uint32_t count = rd16(ctx, kOrderCount);
    // A list of 256 entries none of which is a pattern would otherwise go
    // round for ever: one pass over the whole list at most.
    for (uint32_t steps = 0;; ++order, ++steps) {
        // The bounds are tested before the byte is read, so this loop looks at no entry past the
        // count or past 255.
        if (order >= count || order > 255 || steps > 255 || rd8(ctx, kOrders + order) == 255) {
            order = 0;
            wr16(ctx, kState, kRestart);
            break;
        }
        if (rd8(ctx, kOrders + order) <= 99) break;
    }
    wr8(ctx, kOrder, static_cast<uint8_t>(order));
    wr8(ctx, kPattern, rd8(ctx, kOrders + order));
}

namespace {


// Each value is the command letter's place in the alphabet, A = 1 to V = 22. Letters left out here
// fall to the default cases.
enum Command : uint8_t {
    kA = 1, kB = 2, kC = 3, kD = 4, kE = 5, kF = 6, kG = 7, kH = 8, kK = 11, kL = 12, kQ = 17, kS = 19, kT = 20,
    kV = 22,
};
constexpr uint32_t T = kDoNextTickOff;

// The channel number doubles as the voice number.
void voice(PPCContext* ctx, uint32_t off, uint32_t site, uint32_t ch, uint32_t value) { call_r(ctx, off, site, {ch, value}); }

// Runs each channel's effect, then sends volume and period to the voice whatever the command was,
// so a change the effect makes to those fields is heard in the same tick.
void in_row_tick(PPCContext* ctx) {
    const uint32_t last = rd16(ctx, kLastChannel);
    for (uint32_t ch = 0; ch <= last; ++ch) {
        const uint32_t c = channel(ch);
        const uint8_t info = rd8(ctx, c + kChInfo);
        switch (rd8(ctx, c + kChCommand)) {
            case kD: call_r(ctx, kVolSlideOff, T + 0xd0, {ch}); break;
            case kE: call_r(ctx, kToneDownOff, T + 0xe0, {ch}); break;
            case kF: call_r(ctx, kToneUpOff, T + 0xf0, {ch}); break;
            case kG: call_r(ctx, kNotePortOff, T + 0x100, {ch}); break;
            case kH: call_r(ctx, kVibratoOff, T + 0x110, {ch}); break;
            case kK:
                call_r(ctx, kVolSlideOff, T + 0x120, {ch});
                call_r(ctx, kVibratoOff, T + 0x128, {ch});
                break;
            case kL:
                call_r(ctx, kVolSlideOff, T + 0x138, {ch});
                call_r(ctx, kNotePortOff, T + 0x140, {ch});
                break;
            case kQ: call_r(ctx, kRetrigOff, T + 0x150, {ch}); break;
            case kS:
                // The high nibble picks the sub-command; the low one was stored as a count by
                // row_tick. Info 0xC3 runs the note cut with a cut count of 3.
                if (info >> 4 == 12) call_r(ctx, kNoteCutOff, T + 0x168, {ch});
                if (info >> 4 == 13) call_r(ctx, kNDelayOff, T + 0x178, {ch});
                break;
            default: break;
        }
        voice(ctx, kSetVolOff, T + 0x190, ch, rd8(ctx, c + kChVolume));
        voice(ctx, kSetFrqOff, T + 0x1a8, ch, rd16(ctx, c + kChPeriod));
        // With the flag set, the period just sent was a passing one: the channel returns to its
        // base period, so the swing does not add up from tick to tick. Otherwise the base follows
        // the period, which keeps slides. The flag is shared by all channels and so is cleared
        // after each.
        if (rd8(ctx, kVibratoFlag) & 1)
            wr16(ctx, c + kChPeriod, rd16(ctx, c + kChBasePeriod));
        else
            wr16(ctx, c + kChBasePeriod, rd16(ctx, c + kChPeriod));
        wr8(ctx, kVibratoFlag, 0);
    }
    wr8(ctx, kTick, static_cast<uint8_t>(rd8(ctx, kTick) + 1));
}

// The cells of the current row of a loaded pattern; 0 when the pattern
// number names no block.
uint32_t current_row(PPCContext* ctx) {
    // The number is checked before it indexes the table of block addresses, where 0 means no
    // block. Callers take 0 to mean there is no row to read.
    const uint32_t pattern = rd8(ctx, kPattern);
    if (pattern > kMaxPatterns) return 0;
    const uint32_t block = rd32(ctx, kPatterns + 4 * pattern);
    return block == 0 ? 0 : block + rd8(ctx, kRow) * kRowBytes;
}

// Takes each channel's cell in turn: stores its command for the in-row ticks, works out period and
// volume, starts or stops the voice, then applies the commands that act at once. Jumps are only
// noted inside the loop and carried out after it, so every channel still reads the same row.
void row_tick(PPCContext* ctx) {
    // This call is itself the row's first tick. At speed 6 the tick runs from 1 to 6 over five
    // in-row calls, and the next call reads a new row.
    wr8(ctx, kTick, 1);
    // -1 means no jump was asked for; when several channels ask, the last one wins.
    int32_t new_row = -1, new_order = -1;
    const uint32_t last = rd16(ctx, kLastChannel);
    for (uint32_t ch = 0; ch <= last; ++ch) {
        const uint32_t row = current_row(ctx);
        // Without a pattern the channels stay as they are, but the row still advances below, so
        // the song moves on.
        if (row == 0) break;
        const uint32_t cell = row + ch * kCellBytes, c = channel(ch);
        const uint8_t command = rd8(ctx, cell + kCellCommand), info = rd8(ctx, cell + kCellInfo);
        wr8(ctx, c + kChCommand, command);
        wr8(ctx, c + kChInfo, info);
        // An instrument past the table counts as none.
        const uint8_t inst = rd8(ctx, cell + kCellInstrument);
        const bool named = inst != 0 && inst <= kMaxInstruments;
        if (named) wr8(ctx, c + kChInstrument, inst);
        wr8(ctx, c + kChNewInstrument, named ? 1 : 0);
        // The record of the channel's current instrument, which may have been named on an earlier
        // row.
        const uint32_t rec = instrument(rd8(ctx, c + kChInstrument));
        const uint8_t note = rd8(ctx, cell + kCellNote);
        if (note >= kNoteOff) {
            wr8(ctx, c + kChNoteOn, 0);
            if (note == kNoteOff) wr8(ctx, c + kChCutPending, 1);
        } else {
            // The note packs octave and semitone in one byte: 0x45 is octave 4, semitone 5, so the
            // record's period 5 is shifted right by 4, halving once per octave.
            const uint32_t octave = note >> 4, semitone = note & 15u;
            wr8(ctx, c + kChOctave, static_cast<uint8_t>(octave));
            wr8(ctx, c + kChSemitone, static_cast<uint8_t>(semitone));
            const uint16_t period = static_cast<uint16_t>(rd16(ctx, rec + kInstPeriods + 2 * semitone) >> octave);
            if (command != kG) {
                wr16(ctx, c + kChPeriod, period);
                wr8(ctx, c + kChNoteOn, 1);
            } else {
                // The note is not restarted: the period slides to it.
                wr16(ctx, c + kChPortaTarget, period);
                // The instrument's default volume is only a start value: a volume in the cell
                // replaces it below. Clearing both flags keeps `starts` false, so the sounding
                // note goes on.
                wr8(ctx, c + kChVolume, rd8(ctx, rec + kInstDefaultVolume));
                wr8(ctx, c + kChNoteOn, 0);
                wr8(ctx, c + kChNewInstrument, 0);
            }
        }
        // An instrument without a note also starts the voice, at the period the channel already
        // has.
        const bool starts = rd8(ctx, c + kChNoteOn) || rd8(ctx, c + kChNewInstrument);
        const uint8_t vol = rd8(ctx, cell + kCellVolume);
        if (starts)
            wr8(ctx, c + kChVolume, vol < kNoVolume ? vol : rd8(ctx, rec + kInstDefaultVolume));
        else if (vol != kNoVolume)
            wr8(ctx, c + kChVolume, vol);
        // A volume of 0 is not sent here; the next in-row tick sends the volume whatever it is.
        if (rd8(ctx, c + kChVolume) != 0) voice(ctx, kSetVolOff, T + 0x6a0, ch, rd8(ctx, c + kChVolume));
        if (!starts) {
            if (rd8(ctx, c + kChCutPending) == 1) call_r(ctx, kStopVoiceOff, T + 0x6d0, {ch});
            wr8(ctx, c + kChCutPending, 0);
        } else {
            // The voice is stopped first because the play call re-points the sample it uses, and
            // the period is set before the start so the note begins at its own pitch.
            call_r(ctx, kStopVoiceOff, T + 0x700, {ch});
            voice(ctx, kSetFrqOff, T + 0x718, ch, rd16(ctx, c + kChPeriod));
            voice(ctx, kPlayVoiceOff, T + 0x730, ch, rd8(ctx, c + kChInstrument));
            wr16(ctx, c + kChBasePeriod, rd16(ctx, c + kChPeriod));
        }
        switch (command) {
            case kA: wr8(ctx, kSpeed, info); break;
            case kB: {
                new_row = 0;
                const uint32_t count = rd16(ctx, kOrderCount);
                uint32_t x = info;
                // At most one pass over the list: a list without a pattern
                // ends the song instead of spinning.
                for (uint32_t steps = 0; rd8(ctx, kOrders + x) > 99; ++steps) {
                    // Setting x to the count makes settle_order see the end of the list and ask
                    // for a restart.
                    if (steps > 256) {
                        x = count;
                        break;
                    }
                    x = x + 1 < count ? x + 1 : 0;
                }
                new_order = static_cast<int32_t>(x);
                break;
            }
            // Row 63 is the last one, so the code after the loop moves on to row 0 of the next
            // order.
            case kC: new_row = 63; break;
            case kD:
                // A zero parameter keeps the last value given; E, F, G, H and Q do the same with
                // fields of their own.
                if (info) wr8(ctx, c + kChSlideMemory, info);
                break;
            case kE:
                if (info) wr8(ctx, c + kChDownMemory, info);
                break;
            case kF:
                if (info) wr8(ctx, c + kChUpMemory, info);
                break;
            case kG:
                if (info) wr8(ctx, c + kChPortaSpeed, info);
                break;
            case kH:
                if (info) wr8(ctx, c + kChVibratoParam, info);
                wr16(ctx, c + kChBasePeriod, rd16(ctx, c + kChPeriod));
                break;
            case kQ:
                if (info) wr8(ctx, c + kChRetrigParam, info);
                wr8(ctx, c + kChRetrigCount, 0);
                break;
            case kS:
                if (info >> 4 == 8) {
                    wr8(ctx, kPans + ch, info & 15);
                    voice(ctx, kSetPanOff, T + 0x9a0, ch, info & 15u);
                } else if (info >> 4 == 12) {
                    wr8(ctx, c + kChCutCount, info & 15);
                } else if (info >> 4 == 13) {
                    wr8(ctx, c + kChDelayCount, info & 15);
                }
                break;
            case kT: wr8(ctx, kTempo, info); break;
            case kV: wr_f32(ctx, kVolumeScale, guest_itof(ctx, info >> 6, T + 0xa40)); break;
            default: break;  // O and the others: no effect
        }
    }
    if (new_row >= 0) wr8(ctx, kRow, static_cast<uint8_t>(new_row));
    const uint8_t row = rd8(ctx, kRow);
    // An order jump leaves the pattern from any row. Without one, only row 63 does.
    if (row < 63 && new_order < 0) {
        wr8(ctx, kRow, static_cast<uint8_t>(row + 1));
        return;
    }
    wr8(ctx, kRow, 0);
    // The sum is made in 32 bits, so order 255 gives 256, which settle_order takes as the end, and
    // not a wrapped 0.
    settle_order(ctx, new_order >= 0 ? static_cast<uint32_t>(new_order) : uint32_t{rd8(ctx, kOrder)} + 1);
}

}  // namespace
}  // namespace tessel::shooter::music

using namespace tessel;
using namespace tessel::shooter::music;

extern "C" {

// Advances the song by one tick: a row tick when `tick` has reached `speed`.
uint64_t FN_blastfield_DoNextTick__0b028(PPCContext* ctx) {
    constexpr uint32_t kFrame = 64;
    frame_enter(ctx, kFrame);
    // The test is for equality, so Play_InnerLoop copies the speed into the tick on restart and
    // while idle: the next tick then reads a row at once.
    if (rd8(ctx, kTick) != rd8(ctx, kSpeed))
        in_row_tick(ctx);
    else
        row_tick(ctx);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_DoNextTick__0b028)};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
