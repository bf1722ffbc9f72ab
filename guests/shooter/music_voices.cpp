// The music player's voice layer: 20 sample-player instruments, one per S3M
// channel, each with a rate knob, an amplitude knob, one sample re-pointed
// at an instrument's data on every note and the attachment that binds it,
// all feeding one 20-input stereo mixer whose gain knob carries every
// voice's left and right gain. Also the table of the module's instruments
// (records 1..98) in the form the voices play.
#include <cstdio>

#include "guests/shooter/sound.h"

namespace tessel::shooter {
namespace {

using namespace sound;

// g_s3m_instruments: records of 88 bytes.
constexpr uint32_t kInstruments = 0x2dc9d8u, kRecordBytes = 88, kLastInstrument = 98;
// Byte offsets within a record. The twelve 16-bit periods fill 20 to 43, the file name 44 to 55
// and the name 56 to 87, which ends the 88 bytes.
constexpr uint32_t kRData = 0, kRLength = 4, kRLoopStart = 8, kRLoopEnd = 12, kRVolume = 16, kRFlags = 17,
                   kRC2Rate = 18, kRPeriods = 20, kRFileName = 44, kRName = 56;
constexpr uint32_t kFileNameBytes = 12, kNameBytes = 32;

// g_s3m_voices.
constexpr uint32_t kMixerTemplate = 0x2debe0u, kMixer = 0x2debe4u, kMixerGain = 0x2debe8u;
// Five tables of 20 words each, 80 bytes apart, holding one item per voice.
constexpr uint32_t kVoiceInstrument = 0x2debf0u, kVoiceAmplitude = 0x2dec40u, kVoiceRate = 0x2dec90u,
                   kVoiceAttachment = 0x2dece0u, kVoiceSample = 0x2ded30u;
constexpr uint32_t kVoices = 20, kMixerSpec = 0x14020002u;

// The player's scales.
constexpr uint32_t kVolumeScale = 0x2dc340u, kPitchScale = 0x2dc344u;

// Image constants, strings and messages.
constexpr uint32_t kVolumeStep = 0x2ce5a0u, kInitialGain = 0x2ce5a4u, kPlaceholderRate = 0x2ce5a8u,
                   kPanStep = 0x2ce598u, kPanBase = 0x2ce59cu, kPeriodTable = 0x2d2470u;
constexpr uint32_t kGainKnobName = 0x2ce643u, kTemplateName = 0x2ce648u, kOutputPort = 0x2ce678u,
                   kInputPort = 0x2ce67fu, kRateKnobName = 0x2ce6a6u, kAmplitudeKnobName = 0x2ce6b1u;
constexpr uint32_t kMsgNoBlock = 0x2ce5e4u, kMsgMixerTemplate = 0x2ce606u, kMsgMixer = 0x2ce623u,
                   kMsgInstrument = 0x2ce659u, kMsgConnect = 0x2ce685u, kMsgSample = 0x2ce6bbu,
                   kMsgAttachment = 0x2ce6ddu, kMsgStartMixer = 0x2ce6fdu, kMsgUnload = 0x2ce71cu,
                   kMsgClose = 0x2ce734u, kMsgNoSampleMemory = 0x2ce75fu, kMsgRepoint = 0x2ce5acu;

constexpr uint32_t kAbortOff = 0x09cb8, kInitOff = 0x0de48, kSetupOff = 0x0e308, kPlayOff = 0x0dc6c,
                   kStopOff = 0x0de08, kFrqOff = 0x0daa0, kVolOff = 0x0dbfc, kPanOff = 0x0db18, kRemoveOff = 0x0e1c4;
// Memory allocated with kKeepSize is freed in M2_Remove with the size 0xffffffff in place of its
// length, so the length need not be known there.
constexpr uint32_t kReadRawFile = 37, kKeepSize = 0x200u;

// The mask only keeps n to a byte; callers must still refuse numbers above kLastInstrument before
// they touch the record. Record 99 would begin at 0x2debe0, the mixer template's word.
uint32_t record_of(uint32_t n) { return kInstruments + (n & 0xffu) * kRecordBytes; }
// Here too the mask is no range check: v must be below kVoices, or the address falls into the next
// table.
uint32_t voice_word(uint32_t table, uint32_t v) { return table + 4 * (v & 0xffu); }

// The value travels in f1, apart from the integer arguments. `part` picks one value of a knob that
// holds several, as the mixer's gain knob does; the rate and amplitude knobs use part 0.
void set_knob(PPCContext* ctx, uint32_t knob, uint32_t part, float value, uint32_t site) {
    ctx->f[1] = value;
    os_call(ctx, 6, kSetKnobPart, site, {knob, part});
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::sound;

extern "C" {

// Builds the 20 voices and their mixer; the voices stay stopped until a note.
uint64_t FN_blastfield_M2_Init__0de48(PPCContext* ctx) {
    constexpr uint32_t kFrame = 64;
    frame_enter(ctx, kFrame);
    // Sixteen bytes that give the new samples an address and a length to be created with.
    // M2_PlayVoice replaces both before it starts a voice, so the block is needed only during this
    // call.
    const uint32_t block = os_call(ctx, 1, kAllocMem, kInitOff + 0x20, {16, 0});
    if (block == 0) {
        call_r(ctx, kAbortOff, kInitOff + 0x34, {kMsgNoBlock});
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t tmpl = os_call(ctx, 6, kCreateMixerTemplate, kInitOff + 0x48, {kMixerSpec, 0});
    wr32(ctx, kMixerTemplate, tmpl);
    if (negative(tmpl)) os_call(ctx, 1, kPrintf, kInitOff + 0x5c, {kMsgMixerTemplate});
    // After the template come tag and value pairs, closed by a 0. The other calls with such lists
    // end them the same way.
    const uint32_t mixer = call_r(ctx, kCreateInstrumentVaOff, kInitOff + 0x70, {tmpl, 39, 50, 0});
    wr32(ctx, kMixer, mixer);
    if (negative(mixer)) os_call(ctx, 1, kPrintf, kInitOff + 0x84, {kMsgMixer});
    const uint32_t gain = call_r(ctx, kCreateKnobOff, kInitOff + 0x98, {mixer, kGainKnobName, 0});
    wr32(ctx, kMixerGain, gain);
    for (uint32_t v = 0; v < kVoices; ++v) {
        const uint32_t inst = os_call(ctx, 6, kLoadInstrument, kInitOff + 0xb4, {kTemplateName, 0, 50});
        wr32(ctx, voice_word(kVoiceInstrument, v), inst);
        if (negative(inst)) os_call(ctx, 1, kPrintf, kInitOff + 0xc8, {kMsgInstrument});
        // Voice v feeds mixer input v, which is why the gain parts can be found from the voice
        // number alone.
        if (negative(os_call(ctx, 6, kConnectInstrumentParts, kInitOff + 0xe8,
                        {inst, kOutputPort, 0, mixer, kInputPort, v})))
            os_call(ctx, 1, kPrintf, kInitOff + 0xfc, {kMsgConnect});
        // The gain knob holds the left gains in parts 0 to 19 and the right gains in 20 to 39, so
        // voice 3 uses parts 3 and 23. M2_SetPan relies on this layout.
        set_knob(ctx, gain, v, G(kInitialGain), kInitOff + 0x114);
        set_knob(ctx, gain, v + kVoices, G(kInitialGain), kInitOff + 0x128);
        wr32(ctx, voice_word(kVoiceRate, v), call_r(ctx, kCreateKnobOff, kInitOff + 0x140, {inst, kRateKnobName, 0}));
        wr32(ctx, voice_word(kVoiceAmplitude, v),
             call_r(ctx, kCreateKnobOff, kInitOff + 0x158, {inst, kAmplitudeKnobName, 0}));
        // The conversion routine takes its input from f1 and answers the rate as the word that
        // goes with tag 79.
        ctx->f[1] = G(kPlaceholderRate);
        const uint32_t rate = call_r(ctx, kConvertFpOff, kInitOff + 0x168, {});
        // The tag list is longer than the eight argument registers, so its tail must be on the
        // stack before the call. Here the registers end on a whole pair, 23 and 1, and the stack
        // begins with tag 31.
        stack_words(ctx, {31, 0, 32, 16, 79, rate, 0});
        const uint32_t sample = call_r(ctx, kCreateSampleVaOff, kInitOff + 0x1a0, {36, block, 35, 16, 49, 8, 23, 1});
        wr32(ctx, voice_word(kVoiceSample, v), sample);
        if (negative(sample)) os_call(ctx, 1, kPrintf, kInitOff + 0x1b8, {kMsgSample, v});
        // The attachment lasts as long as the voice: later notes change the sample in place, so
        // nothing has to be attached again.
        const uint32_t att = call_r(ctx, kCreateAttachmentVaOff, kInitOff + 0x1d0, {inst, sample, 0});
        wr32(ctx, voice_word(kVoiceAttachment, v), att);
        if (negative(att)) os_call(ctx, 1, kPrintf, kInitOff + 0x1e8, {kMsgAttachment, v});
    }
    // The mixer is started once and keeps running; notes start and stop only the voices that feed
    // it.
    if (negative(os_call(ctx, 6, kStartInstrument, kInitOff + 0x210, {mixer, 0})))
        os_call(ctx, 1, kPrintf, kInitOff + 0x224, {kMsgStartMixer});
    os_call(ctx, 1, kFreeMem, kInitOff + 0x238, {block, 16});
    frame_leave(ctx, kFrame);
    return 0;
}

// Reads instrument n's sample (unsigned bytes made signed) and its header
// fields into its record. Numbers above 98 would land on the voice words and
// are refused.
uint64_t FN_blastfield_M2_SetupInst__0e308(PPCContext* ctx) {
    const uint32_t n = ctx->r[3] & 0xffu, file = ctx->r[4], header = ctx->r[5];
    // Refused before the frame is entered, so there is no frame to leave. The message is printed
    // once per run, however many instruments are refused.
    if (n > kLastInstrument) {
        static bool told = false;
        if (!told) std::fprintf(stderr, "[shooter-sound] instrument %u is past the table; ignored\n", n);
        told = true;
        return 0;
    }
    constexpr uint32_t kFrame = 32;
    frame_enter(ctx, kFrame);
    const uint32_t rec = record_of(n);
    // A 16-bit length limits a sample to 65,535 bytes. The header's words must already be in the
    // guest's byte order, since nothing is swapped here.
    const uint32_t length = rd16(ctx, header + 16);
    const uint32_t data = os_call(ctx, 1, kAllocMem, kSetupOff + 0x24, {length, kKeepSize});
    wr32(ctx, rec + kRData, data);
    if (data == 0) {
        call_r(ctx, kAbortOff, kSetupOff + 0x3c, {kMsgNoSampleMemory});
        frame_leave(ctx, kFrame);
        return 0;
    }
    os_call(ctx, 1, kMemset, kSetupOff + 0x50, {data, 0, length});
    // Reads from the file's current position: the caller must have moved it to the sample data
    // first.
    os_call(ctx, 4, kReadRawFile, kSetupOff + 0x60, {file, data, length});
    // Moves the midpoint from 128 to 0: 128 becomes 0, 255 becomes 127 and 0 becomes -128.
    for (uint32_t i = 0; i < length; ++i) wr8(ctx, data + i, static_cast<uint8_t>(rd8(ctx, data + i) - 128));
    const uint32_t c2 = rd16(ctx, header + 32);
    wr16(ctx, rec + kRC2Rate, static_cast<uint16_t>(c2));
    wr8(ctx, rec + kRVolume, rd8(ctx, header + 28));
    wr32(ctx, rec + kRLength, length);
    copy_guest_string(ctx, rec + kRFileName, header + 1, kFileNameBytes);
    copy_guest_string(ctx, rec + kRName, header + 48, kNameBytes);
    const uint8_t flags = rd8(ctx, header + 31);
    wr8(ctx, rec + kRFlags, flags);
    // Without loop flags the range is the whole sample, 0 to its length, so the fields
    // M2_PlayVoice passes on are filled in either case.
    wr32(ctx, rec + kRLoopStart, flags == 0 ? 0 : rd16(ctx, header + 20));
    wr32(ctx, rec + kRLoopEnd, flags == 0 ? length : rd16(ctx, header + 24));
    for (uint32_t i = 0; i < 12; ++i) {
        // 133808 is 16 times 8363. A table entry of 1712 with a C2 rate of 8363 gives 27392;
        // row_tick shifts that by the octave, so octave 4 plays period 1712. Entries up to 16048
        // keep the product within a signed 32-bit value.
        const int32_t product = static_cast<int32_t>(rd16(ctx, kPeriodTable + 2 * i) * 133808u);
        // A C2 rate of 0 divides as the guest's divw does: -1 for a positive dividend.
        const int32_t period = c2 == 0 ? (product > 0 ? -1 : 0) : product / static_cast<int32_t>(c2);
        // Only the low 16 bits are kept, so the -1 of a zero rate is stored as 65535.
        wr16(ctx, rec + kRPeriods + 2 * i, static_cast<uint16_t>(period));
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Re-points voice v's sample at instrument n's data and starts the voice; a
// sample without a loop is released at once and plays through.
uint64_t FN_blastfield_M2_PlayVoice__0dc6c(PPCContext* ctx) {
    const uint32_t v = ctx->r[3] & 0xffu, n = ctx->r[4] & 0xffu;
    const uint32_t rec = record_of(n);
    // The number is tested first, so no length is read from beyond the table. A record of length 0
    // has nothing to play, and the voice is left as it was.
    if (n > kLastInstrument || rd32(ctx, rec + kRLength) == 0) return 0;
    constexpr uint32_t kFrame = 64;
    frame_enter(ctx, kFrame);
    // The returned float is not used: the call is made for what it leaves in ctx, where the
    // conversion routine, given no listed arguments, finds its input.
    guest_utof(ctx, rd16(ctx, rec + kRC2Rate), kPlayOff + 0x30);
    const uint32_t rate = call_r(ctx, kConvertFpOff, kPlayOff + 0x38, {});
    // Tag 23 is the last word in registers; its value and the rest follow on the stack.
    stack_words(ctx, {1, 31, rd32(ctx, rec + kRLoopStart), 32, rd32(ctx, rec + kRLoopEnd), 79, rate, 0});
    // The sample item takes the first register, which moves each tag one place along from the list
    // in M2_Init. That is why tag 23 and its value 1 are split between registers and stack.
    const uint32_t rc = call_r(ctx, kSetAudioItemInfoVaOff, kPlayOff + 0x90,
                           {rd32(ctx, voice_word(kVoiceSample, v)), 36, rd32(ctx, rec + kRData), 35,
                            rd32(ctx, rec + kRLength), 49, 8, 23});
    if (negative(rc)) os_call(ctx, 1, kPrintf, kPlayOff + 0xa4, {kMsgRepoint, n, v});
    const uint32_t inst = rd32(ctx, voice_word(kVoiceInstrument, v));
    os_call(ctx, 6, kStartInstrument, kPlayOff + 0xc0, {inst, 0});
    // A looped sample is not released here and sounds until M2_StopVoice. The test is on the whole
    // flags byte, as in M2_SetupInst.
    if (rd8(ctx, rec + kRFlags) == 0) os_call(ctx, 6, kReleaseInstrument, kPlayOff + 0xd8, {inst, 0});
    frame_leave(ctx, kFrame);
    return 0;
}

// Stops the voice in r3 but keeps its instrument, knobs, sample and attachment, so the next
// M2_PlayVoice can start it again without building anything.
uint64_t FN_blastfield_M2_StopVoice__0de08(PPCContext* ctx) {
    frame_enter(ctx, 16);
    os_call(ctx, 6, kStopInstrument, kStopOff + 0x20, {rd32(ctx, voice_word(kVoiceInstrument, ctx->r[3])), 0});
    frame_leave(ctx, 16);
    return 0;
}

// The rate knob from an S3M period: 14,317,056 / period Hz times the pitch scale.
uint64_t FN_blastfield_M2_SetFrq__0daa0(PPCContext* ctx) {
    const uint32_t v = ctx->r[3], period = ctx->r[4];
    frame_enter(ctx, 16);
    // Period 0 would be a division by zero, so it gives the largest rate instead. Otherwise the
    // quotient is cut to whole Hz: period 1712 gives 8362 and 856, an octave higher, gives 16725.
    const uint32_t hz = period == 0 ? 0xffffffffu : 14317056u / period;
    const float f = guest_utof(ctx, hz, kFrqOff + 0x30) * rd_f32(ctx, kPitchScale);
    set_knob(ctx, rd32(ctx, voice_word(kVoiceRate, v)), 0, f, kFrqOff + 0x50);
    frame_leave(ctx, 16);
    return 0;
}

// Sets the amplitude knob to the volume's low byte times a fixed step. The song's volume scale
// plays no part here; it enters through the mixer gains in M2_SetPan.
uint64_t FN_blastfield_M2_SetVol__0dbfc(PPCContext* ctx) {
    const uint32_t v = ctx->r[3], vol = ctx->r[4] & 0xffu;
    frame_enter(ctx, 16);
    const float a = guest_utof(ctx, vol, kVolOff + 0x24) * G(kVolumeStep);
    set_knob(ctx, rd32(ctx, voice_word(kVoiceAmplitude, v)), 0, a, kVolOff + 0x48);
    frame_leave(ctx, 16);
    return 0;
}

// The voice's two mixer gains from an S3M pan: 7 is the centre.
uint64_t FN_blastfield_M2_SetPan__0db18(PPCContext* ctx) {
    const uint32_t v = ctx->r[3] & 0xffu, p = ctx->r[4] & 0xffu;
    frame_enter(ctx, 16);
    // The scale is read only when a pan is set, so a later change to it reaches a voice with that
    // voice's next pan call.
    const float scale = rd_f32(ctx, kVolumeScale);
    float left = scale, right = scale;
    if (p != 7) {
        // Only one side departs from the plain scale: pans below 7 change the left gain and pans
        // above 7 the right. At 7 both equal the scale.
        const float step = G(kPanStep) * guest_utof(ctx, p, kPanOff + 0x30);
        if (p < 7)
            left = scale * (G(kPanBase) - step);
        else
            right = scale * step;
    }
    const uint32_t gain = rd32(ctx, kMixerGain);
    set_knob(ctx, gain, v, left, kPanOff + 0xb0);
    set_knob(ctx, gain, v + kVoices, right, kPanOff + 0xc8);
    frame_leave(ctx, 16);
    return 0;
}

// Tears the voices down and frees the instruments' sample memory.
uint64_t FN_blastfield_M2_Remove__0e1c4(PPCContext* ctx) {
    frame_enter(ctx, 16);
    os_call(ctx, 1, kDeleteItem, kRemoveOff + 0x1c, {rd32(ctx, kMixerTemplate)});
    os_call(ctx, 1, kDeleteItem, kRemoveOff + 0x28, {rd32(ctx, kMixerGain)});
    for (uint32_t v = 0; v < kVoices; ++v) {
        // The attachment goes before the instrument and the sample it ties together. The
        // instrument came from a load call, so it is unloaded, while the other items are deleted.
        os_call(ctx, 1, kDeleteItem, kRemoveOff + 0x40, {rd32(ctx, voice_word(kVoiceAttachment, v))});
        if (negative(os_call(ctx, 6, kUnloadInstrument, kRemoveOff + 0x4c, {rd32(ctx, voice_word(kVoiceInstrument, v))})))
            os_call(ctx, 1, kPrintf, kRemoveOff + 0x60, {kMsgUnload});
        os_call(ctx, 1, kDeleteItem, kRemoveOff + 0x6c, {rd32(ctx, voice_word(kVoiceAmplitude, v))});
        os_call(ctx, 1, kDeleteItem, kRemoveOff + 0x78, {rd32(ctx, voice_word(kVoiceRate, v))});
        os_call(ctx, 1, kDeleteItem, kRemoveOff + 0x84, {rd32(ctx, voice_word(kVoiceSample, v))});
    }
    for (uint32_t i = 0; i <= kLastInstrument; ++i) {
        const uint32_t rec = record_of(i);
        // A record counts as filled only when it has both a rate and an address. Its fields are
        // not cleared after the free, so M2_SetupInst must fill it again before it is played.
        if (rd16(ctx, rec + kRC2Rate) != 0 && rd32(ctx, rec + kRData) != 0)
            os_call(ctx, 1, kFreeMem, kRemoveOff + 0xc0, {rd32(ctx, rec + kRData), 0xffffffffu});
    }
    // Audio is closed last, once the calls that work on its items are done.
    if (call_r(ctx, kCloseAudioOff, kRemoveOff + 0xe0, {}) != 0) os_call(ctx, 1, kPrintf, kRemoveOff + 0xf0, {kMsgClose});
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {

// The rows run in ascending order of offset; the hex digits that end each name match the constants
// above, as 0de48 does kInitOff.
const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_M2_SetFrq__0daa0),    SHOOTER_ROW(FN_blastfield_M2_SetPan__0db18),
    SHOOTER_ROW(FN_blastfield_M2_SetVol__0dbfc),    SHOOTER_ROW(FN_blastfield_M2_PlayVoice__0dc6c),
    SHOOTER_ROW(FN_blastfield_M2_StopVoice__0de08), SHOOTER_ROW(FN_blastfield_M2_Init__0de48),
    SHOOTER_ROW(FN_blastfield_M2_Remove__0e1c4),    SHOOTER_ROW(FN_blastfield_M2_SetupInst__0e308),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
