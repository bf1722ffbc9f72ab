// The game's sound: the building blocks (mono mixers, mono effects,
// state-variable filters), the 3D sound pool, the race sound graph and its
// per-frame sounds, the front-end sounds and the music thread. Every record
// lives in guest memory; these are its layouts, the guest addresses of the
// sound functions and the services they call.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/sound_libs/sound_libs.h"

namespace tessel::game::sound {

// ---- services -------------------------------------------------------------------
// Kernel folio (1).
using libs::kExit, libs::kLookupItem, libs::kFreeSignal, libs::kAllocSignal, libs::kSendIO, libs::kFindItem,
      libs::kDeleteItem, libs::kSendSignal, libs::kWaitSignal, libs::kPrintf, libs::kPrintfSysErr, libs::kStrcmp,
      libs::kSprintf, libs::kCreateThread;
// Audio folio (6).
using libs::kACreateMixerTemplate, libs::kAUnloadInstrument, libs::kAGetAudioResourceInfo, libs::kALoadInstrument,
      libs::kAGetAudioFrameCount, libs::kAReadKnobPart, libs::kAStopInstrument, libs::kAReleaseInstrument,
      libs::kAStartInstrument;
// File folio (4).
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;

// Library functions the sound code calls.
using libs::kSin, libs::kCos, libs::kSqrt, libs::kAtan2f, libs::kPowf, libs::kCreateAttachment;
using libs::kCreateKnob, libs::kRand;
constexpr uint32_t kCreateInstrumentVA = kTextBase + 0x7376cu, kCreateSample = kTextBase + 0x7396cu;
constexpr uint32_t kFastSqrt = kTextBase + 0x4ac48u;
constexpr uint32_t kUiGetSoundTrack = kTextBase + 0x31b44u, kUiGetGameVolume = kTextBase + 0x31b2cu;
// The 3D sound library (the sound libraries' entries).
using sound_libs::kCreate3DSoundVA;
using sound_libs::kGet3DSoundInstrument;
using sound_libs::kGet3DSoundParms;
using sound_libs::kMove3DSound;
using sound_libs::kStart3DSound;
using sound_libs::kStop3DSound;

// ---- the sound functions ---------------------------------------------------------
constexpr uint32_t kSndCreateMonoMixer = kTextBase + 0x291acu, kSndDeleteMonoMixer = kTextBase + 0x293b8u;
constexpr uint32_t kSndInitMonoSfx = kTextBase + 0x2a480u, kSndInitMonoSfxSqs2 = kTextBase + 0x2a594u,
                   kSndFreeMonoSfx = kTextBase + 0x2a85cu, kSndInitSvFilter = kTextBase + 0x2a6a8u,
                   kSndFreeSvFilter = kTextBase + 0x2a8d8u;
constexpr uint32_t kSndInit3DSounds = kTextBase + 0x294e0u, kSndPrintDSPInfo = kTextBase + 0x290f0u;
constexpr uint32_t kSndInitGameSnd = kTextBase + 0x2956cu, kSndTeardownGameSnd = kTextBase + 0x2a36cu;
constexpr uint32_t kSndSet2StageEng = kTextBase + 0x2aa64u, kSndSetEng = kTextBase + 0x2ad24u;
constexpr uint32_t kTireLoad = kTextBase + 0x28da0u, kSimpleTireLoad = kTextBase + 0x28e1cu,
                   kSndSetSkid = kTextBase + 0x2afc0u, kSndSetScrape = kTextBase + 0x2b248u,
                   kSndSetCrash = kTextBase + 0x2b330u, kSndSetRoad = kTextBase + 0x2b438u;
constexpr uint32_t kPoint3ToPolar = kTextBase + 0x28ef8u, kPolarToPoint3 = kTextBase + 0x28e90u,
                   kSet3DCarSnds = kTextBase + 0x2b71cu, kStartOppSnd = kTextBase + 0x2b8e0u,
                   kProcessOppSnd = kTextBase + 0x2b98cu, kStopOppSnd = kTextBase + 0x2b8a8u;
constexpr uint32_t kSndDoVoiceOver = kTextBase + 0x2a9ecu, kSndSetEcho = kTextBase + 0x2aee4u,
                   kSndKillSnds = kTextBase + 0x2baecu;
constexpr uint32_t kSndInitUISound = kTextBase + 0x2bfdcu, kSndTeardownUISound = kTextBase + 0x2c618u,
                   kZoltLoadFile = kTextBase + 0x2c6ccu, kZoltBufferToSample = kTextBase + 0x2c7c0u;

// ---- strings and constants of the image ------------------------------------------
constexpr uint32_t kErrFormat = 0x12c9b3u;     // "%s\n"-like: the message is its one argument
constexpr uint32_t kOutTemplate = 0x12c9a6u;   // the output instrument's template
constexpr uint32_t kPortOut = 0x12ca1du, kPortIn = 0x12ca24u, kFilterPortOut = 0x12cca5u;
constexpr uint32_t kKnobAmplitude = 0x12ca08u, kKnobGain = 0x12cc1du, kKnobRate = 0x12ccc0u,
                   kKnobFilter1 = 0x12ccecu, kKnobFilter2 = 0x12ccf6u;
constexpr uint32_t kSamplerTemplate = 0x12ccaeu, kSqs2Template = 0x12cccbu, kFilterTemplate = 0x12ccdfu;
// Messages of the error lines.
constexpr uint32_t kMsgLoadOut = 0x12c9b7u, kMsgStart = 0x12c9d5u, kMsgLoad = 0x12c9f9u, kMsgKnob = 0x12ca12u,
                   kMsgConnect = 0x12ca2au, kMsgMixerTemplate = 0x12cbf6u, kMsgMixerInstrument = 0x12cc0au,
                   kMsgAmpKnobSet = 0x12cc22u, kMsgMixerStop = 0x12cc2eu, kMsgDeleteKnob = 0x12cc3du,
                   kMsgDeleteInstrument = 0x12cc48u, kMsgDeleteTemplate = 0x12cc59u, kMsg3DSound = 0x12cc6du,
                   kMsgUiMixer = 0x12cc7du, kMsg3DInstrument = 0x12cc90u, kMsgUnload = 0x12cd00u;

// Floats of the image's constant pool shared by several sound functions.
constexpr uint32_t kF0 = 0x12c818u;      // zero of the comparisons; silent amplitude
constexpr uint32_t kFOne = 0x12c854u;    // unit gain
constexpr uint32_t kFRate = 0x12c868u;   // the rate every effect starts at
// Pool words that several units read; the compiler shares one word among the
// roles that need the same value, so each is named for its first role.
constexpr uint32_t kFactorScale = 0x12c820u;    // the opponents' distance factor; the road noise's rate scale;
                                                // track 1's second music threshold
constexpr uint32_t kVolumeDivisor = 0x12c840u;  // a volume setting over this is a gain
constexpr uint32_t kPieceFloor = 0x12c844u;     // a music piece's quietest gain; the engine's roughness scale
constexpr uint32_t kCarMixAmp = 0x12c858u;      // the car mix; the tires' first knob; an opponent's loudness
constexpr uint32_t kFxMixAmp = 0x12c85cu;       // the effects mix; the echo's scale; the road noise's full level
constexpr uint32_t kFxAmp = 0x12c860u;          // an effect's amplitude; the squeal's
constexpr uint32_t kVoiceRate = 0x12c864u;      // a voice's rate; the scrape's
constexpr uint32_t kStageAmp = 0x12c874u;       // an engine stage's amplitude; the tires' second knob
constexpr uint32_t kFade = 0x12c894u;           // the tires' fade per tick; the echo's slope

// The music's level thresholds, a pair per track (music.h's kThreshold1 and
// kThreshold2 take the race track's pair): tracks 0 and 5 share a pair,
// tracks 1 and 2 their first word, and track 1's second word is kFactorScale.
constexpr uint32_t kThresholdLow12 = 0x12c81cu, kThresholdHigh2 = 0x12c824u;
constexpr uint32_t kThresholdLow3 = 0x12c828u, kThresholdHigh3 = 0x12c82cu;
constexpr uint32_t kThresholdLow4 = 0x12c830u, kThresholdHigh4 = 0x12c834u;
constexpr uint32_t kThresholdLow05 = 0x12c838u, kThresholdHigh05 = 0x12c83cu;

// ---- records ------------------------------------------------------------------------
// MonoMixer (20 bytes).
namespace mixer {
constexpr uint32_t kIns = 0, kTmpl = 4, kAmpKnob = 8, kGainKnob = 12, kSpec = 16, kSize = 20;
}
// MonoSfx (28 bytes).
namespace sfx {
constexpr uint32_t kIns = 0, kAtt = 4, kSample = 8, kRateKnob = 16, kAmpKnob = 20, kActive = 24, kSize = 28;
}
// SvFilter (16 bytes).
namespace filter {
constexpr uint32_t kIns = 0, kKnob1 = 4, kKnob2 = 8, kAmpKnob = 12, kSize = 16;
}
// RaceCarSound (136 bytes): one car voice.
namespace car {
constexpr uint32_t kMix = 0, kS3d = 20, kOwner = 24, kPos = 28, kLastPos = 52, kS3dIns = 76, kFx0 = 80,
                   kFx1 = 108, kSize = 136;
}
// PolarPosition (24 bytes): the 3D sound's position record.
namespace polar = sound_libs::pos;
// RaceSound (992 bytes) inside GameRecord at +7588.
namespace race {
constexpr uint32_t kReady = 0, kOutIns = 4, kMixLeft = 8, kMixRight = 28, kCars = 48, kFltLeft = 592,
                   kFltRight = 608, kPreLeft = 624, kPreRight = 640, kFxLeft = 656, kFxRight = 676, kFx = 696,
                   kVoice = 936, kRaceLoop = 964, kSize = 992;
constexpr uint32_t kCarVoices = 4, kEffects = 8;
constexpr uint32_t fx(uint32_t k) { return kFx + sfx::kSize * k; }
constexpr uint32_t car(uint32_t i) { return kCars + car::kSize * i; }
}  // namespace race
// UISound (188 bytes).
namespace ui {
constexpr uint32_t kReady = 0, kOutIns = 4, kMixLeft = 8, kMixRight = 28, kSfx = 48, kEffects = 5, kSize = 188;
constexpr uint32_t sfx(uint32_t k) { return kSfx + sfx::kSize * k; }
}  // namespace ui

// g_sound3d_pool: four Sound3D pointers, entry i for car voice i.
constexpr uint32_t kSound3DPool = 0x17d748u;

// ---- shared steps -------------------------------------------------------------------
// An error line: printf(format, message) then PrintfSysErr(code), from the
// call site site (the second call at site + 8).
inline void report(PPCContext* ctx, uint32_t message, uint32_t code, uint32_t site) {
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, kPrintf, site, {kErrFormat, message});
    kernel(ctx, kPrintfSysErr, site + 8, {code});
}
// Reports code when it is negative; returns it.
inline uint32_t report_if_negative(PPCContext* ctx, uint32_t code, uint32_t message, uint32_t site) {
    if (static_cast<int32_t>(code) < 0) report(ctx, message, code, site);
    return code;
}
using sound_libs::set_knob, sound_libs::connect;
// A tested link: ConnectInstrumentParts, a failure reported with the
// connection message and its code.
inline void link(PPCContext* ctx, uint32_t from, uint32_t from_port, uint32_t from_part, uint32_t to,
                 uint32_t to_port, uint32_t to_part, uint32_t site) {
    report_if_negative(ctx, connect(ctx, from, from_port, from_part, to, to_port, to_part, site), kMsgConnect,
                       site + 0x10);
}
// A building block's routine with its record in r3, one more integer
// argument in r4 and, for the mixer, its amplitude in f1.
inline uint32_t block(PPCContext* ctx, uint32_t fn, uint32_t site, std::initializer_list<uint32_t> args,
                      float f1 = 0.0f) {
    ctx->f[1] = f1;
    return routine(ctx, fn, site, args);
}
// Float to integer as the guest's fctiwz: truncating, saturating.
inline int32_t trunc_int(float v) { return ppc_fctiwz(v); }
// a mod m as the guest's divw and its remainder; a modulus of 0 gives 0
// (the guest's division by 0 gives no defined result).
inline int32_t guest_mod(int32_t a, int32_t m) { return m == 0 ? 0 : a - ppc_divw(a, m) * m; }

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kSndStartMusic = kTextBase + 0x28ad4u;
constexpr uint32_t kSndStopMusic = kTextBase + 0x28d14u;

}  // namespace tessel::game::sound
