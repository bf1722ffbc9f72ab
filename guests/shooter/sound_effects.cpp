// The shooter's sound effects: five samples loaded from AIFF files, played
// on a private bank of 8 voices with an 8-input stereo mixer. Each voice's
// sample is re-pointed at an effect's data and its attachment started; the
// rotation takes voices 1..7, voice 0 belongs to the caller that names it.
#include <cstdio>

#include "guests/shooter/sound.h"

namespace tessel::shooter {
namespace {

using namespace sound;

// g_simple_sounds.
constexpr uint32_t kVoiceSample = 0x2dc8d0u, kVoiceAttachment = 0x2dc8f0u, kVoiceInstrument = 0x2dc910u,
                   kMixer = 0x2dc930u, kMixerSpecWord = 0x2dc934u, kEffectInfo = 0x2dc938u, kEffectSample = 0x2dc9b0u,
                   kEffectCount = 0x2dc9c4u, kVoiceTemplate = 0x2dc9c8u, kNextVoice = 0x2dc9ccu,
                   kMixerGain = 0x2dc9d0u;
constexpr uint32_t kEffects = 5, kVoices = 8, kInfoBytes = 24, kMixerSpec = 0x08020002u, kSqs2 = 0x53515332u,
                   kSqs2Ratio = 2;

constexpr uint32_t kPanBase = 0x2cd8ecu;
constexpr uint32_t kGainKnobName = 0x2cd98eu, kTemplateName = 0x2cd9a8u, kOutputPort = 0x2cd9f4u,
                   kInputPort = 0x2cd9fbu;
constexpr uint32_t kMsgLoad = 0x2cd8f0u, kMsgInfo = 0x2cd914u, kMsgMixerTemplate = 0x2cd947u, kMsgMixer = 0x2cd965u,
                   kMsgGain = 0x2cd993u, kMsgTemplate = 0x2cd9bcu, kMsgInstrument = 0x2cd9d6u,
                   kMsgConnect = 0x2cda01u, kMsgSample = 0x2cda26u, kMsgAttachment = 0x2cda40u,
                   kMsgStartMixer = 0x2cda5eu, kMsgStartVoice = 0x2cda82u;

constexpr uint32_t kInitOff = 0x0d248, kPlayOff = 0x0d704, kPreassignedOff = 0x0d81c;

uint32_t info_of(uint32_t e) { return kEffectInfo + kInfoBytes * e; }

// Effect numbers other than 0..4 and voices other than 0..7 have no words
// to play from; such a call does nothing (told once).
bool playable(uint32_t e, uint32_t v) {
    if (e < kEffects && v < kVoices) return true;
    static bool told = false;
    if (!told) std::fprintf(stderr, "[shooter-sound] effect %u on voice %u is out of range; ignored\n", e, v);
    told = true;
    return false;
}

// Stops the voice, points its sample at effect e, sets its left gain to
// C - pan and its right gain to pan, and starts it.
void play(PPCContext* ctx, uint32_t e, uint32_t v, float pan, uint32_t fn_off) {
    const uint32_t att = rd32(ctx, kVoiceAttachment + 4 * v);
    os_call(ctx, 6, kStopAttachment, fn_off + 0x30, {att, 0});
    os_call(ctx, 6, kSetAudioItemInfo, fn_off + 0x48, {rd32(ctx, kVoiceSample + 4 * v), info_of(e)});
    const uint32_t gain = rd32(ctx, kMixerGain);
    ctx->f[1] = G(kPanBase) - pan;
    os_call(ctx, 6, kSetKnobPart, fn_off + 0x68, {gain, v});
    ctx->f[1] = pan;
    os_call(ctx, 6, kSetKnobPart, fn_off + 0x84, {gain, (rd32(ctx, kMixerSpecWord) >> 24) + v});
    os_call(ctx, 6, kStartAttachment, fn_off + 0x98, {att, 0});
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::sound;

extern "C" {

// Loads the effect files (at most five) and builds the bank; any failure ends the task.
uint64_t FN_blastfield_initsimplesounds__0d248(PPCContext* ctx) {
    const uint32_t count = ctx->r[3] < kEffects ? ctx->r[3] : kEffects, names = ctx->r[4];
    constexpr uint32_t kFrame = 32;
    frame_enter(ctx, kFrame);
    wr32(ctx, kEffectCount, count);
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t name = rd32(ctx, names + 4 * e);
        const uint32_t sample = call_r(ctx, kLoadSampleOff, kInitOff + 0x40, {name});
        wr32(ctx, kEffectSample + 4 * e, sample);
        if (negative(sample)) print_and_exit(ctx, kInitOff + 0x5c, -1, {kMsgLoad, e, name});
        const uint32_t info = info_of(e);
        wr32(ctx, info, 36);
        wr32(ctx, info + 8, 35);
        wr32(ctx, info + 16, 0);
        if (negative(os_call(ctx, 6, kGetAudioItemInfo, kInitOff + 0x98, {sample, info})))
            print_and_exit(ctx, kInitOff + 0xac, -1, {kMsgInfo});
    }
    wr32(ctx, kMixerSpecWord, kMixerSpec);
    const uint32_t tmpl = os_call(ctx, 6, kCreateMixerTemplate, kInitOff + 0xd8, {kMixerSpec, 0});
    if (negative(tmpl)) print_and_exit(ctx, kInitOff + 0xec, -1, {kMsgMixerTemplate});
    const uint32_t mixer = call_r(ctx, kCreateInstrumentOff, kInitOff + 0x104, {tmpl, 0});
    wr32(ctx, kMixer, mixer);
    if (negative(mixer)) print_and_exit(ctx, kInitOff + 0x118, -1, {kMsgMixer});
    const uint32_t gain = call_r(ctx, kCreateKnobOff, kInitOff + 0x134, {mixer, kGainKnobName, 0});
    wr32(ctx, kMixerGain, gain);
    if (negative(gain)) print_and_exit(ctx, kInitOff + 0x148, -1, {kMsgGain});
    const uint32_t voice_template = os_call(ctx, 6, kLoadInsTemplate, kInitOff + 0x160, {kTemplateName, 0});
    wr32(ctx, kVoiceTemplate, voice_template);
    if (negative(voice_template)) print_and_exit(ctx, kInitOff + 0x174, -1, {kMsgTemplate});
    for (uint32_t v = 0; v < kVoices; ++v) {
        const uint32_t inst = call_r(ctx, kCreateInstrumentVaOff, kInitOff + 0x194, {voice_template, 0});
        wr32(ctx, kVoiceInstrument + 4 * v, inst);
        if (negative(inst)) print_and_exit(ctx, kInitOff + 0x1a8, -1, {kMsgInstrument, v});
    }
    for (uint32_t v = 0; v < kVoices; ++v)
        if (negative(os_call(ctx, 6, kConnectInstrumentParts, kInitOff + 0x1e0,
                        {rd32(ctx, kVoiceInstrument + 4 * v), kOutputPort, 0, mixer, kInputPort, v})))
            print_and_exit(ctx, kInitOff + 0x1f4, -1, {kMsgConnect, v});
    // The voice samples decode SQS2, whose ratio is 2: named with the type,
    // for the folio takes no other ratio for it and the default is 1 (a
    // voice sample left at 1 is never uploaded, and every effect is silent).
    for (uint32_t v = 0; v < kVoices; ++v) {
        const uint32_t sample =
            call_r(ctx, kCreateSampleVaOff, kInitOff + 0x224, {48, kSqs2, 47, kSqs2Ratio, 0});
        wr32(ctx, kVoiceSample + 4 * v, sample);
        if (negative(sample)) print_and_exit(ctx, kInitOff + 0x238, -1, {kMsgSample, v});
    }
    for (uint32_t v = 0; v < kVoices; ++v) {
        const uint32_t att = call_r(ctx, kCreateAttachmentVaOff, kInitOff + 0x268,
                                {rd32(ctx, kVoiceInstrument + 4 * v), rd32(ctx, kVoiceSample + 4 * v), 40, 1, 0});
        wr32(ctx, kVoiceAttachment + 4 * v, att);
        if (negative(att)) print_and_exit(ctx, kInitOff + 0x27c, -1, {kMsgAttachment, v});
    }
    if (negative(os_call(ctx, 6, kStartInstrument, kInitOff + 0x29c, {mixer, 0})))
        print_and_exit(ctx, kInitOff + 0x2b0, -1, {kMsgStartMixer});
    for (uint32_t v = 0; v < kVoices; ++v)
        if (negative(os_call(ctx, 6, kStartInstrument, kInitOff + 0x2d0, {rd32(ctx, kVoiceInstrument + 4 * v), 0})))
            print_and_exit(ctx, kInitOff + 0x2e4, -1, {kMsgStartVoice, v});
    wr32(ctx, kNextVoice, 1);
    frame_leave(ctx, kFrame);
    return 0;
}

// Plays effect e (r3) at pan f1 on the next voice of the rotation 1..7.
uint64_t FN_blastfield_ss_playsound__0d704(PPCContext* ctx) {
    const uint32_t e = ctx->r[3], v = rd32(ctx, kNextVoice);
    const float pan = ctx->f[1];
    if (!playable(e, v)) return 0;
    frame_enter(ctx, 32);
    play(ctx, e, v, pan, kPlayOff);
    wr32(ctx, kNextVoice, v + 1 == kVoices ? 1 : v + 1);
    frame_leave(ctx, 32);
    return 0;
}

// Plays effect e (r3) at pan f1 on voice r4, leaving the rotation alone.
uint64_t FN_blastfield_ss_playpreassignedsound__0d81c(PPCContext* ctx) {
    const uint32_t e = ctx->r[3], v = ctx->r[4];
    const float pan = ctx->f[1];
    if (!playable(e, v)) return 0;
    frame_enter(ctx, 32);
    play(ctx, e, v, pan, kPreassignedOff);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_initsimplesounds__0d248),
    SHOOTER_ROW(FN_blastfield_ss_playsound__0d704),
    SHOOTER_ROW(FN_blastfield_ss_playpreassignedsound__0d81c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
