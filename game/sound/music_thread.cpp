// The music thread and the four music commands. The thread owns a sound
// player that streams the music files through a stereo sampler into an
// output instrument; the game only stores a command's parameters in the
// music globals and sends the thread one signal. The thread serves, one
// signal per wait, the commands, the player's buffer signals and a 50 ms
// metronome that paces the fade-out.
//
// Beyond the game as it stands: a failed CreateThread leaves no thread and
// no wait for its ready signal; without a metronome a stop stops at once;
// shutdown aborts and deletes the metronome request and frees the thread's
// signals; a music index above 8 or a soundtrack choice outside 0..3 starts
// nothing; starting the race soundtrack sets the music level to 1, the
// level of the segment that starts.
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/sound/music.h"

namespace tessel::game::sound {
namespace {

using namespace music;

constexpr uint32_t kCloseAudioFolio = kTextBase + 0x73220u;
using libs::kAbortIO;
constexpr uint32_t kStackSize = 2048, kPriorityAbove = 10;
constexpr uint32_t kThreadName = 0x12cb3au;
constexpr uint32_t kSamplerTemplate = 0x12c9e5u;
constexpr uint32_t kOutPriority = 110, kSamplerPriority = 109;
constexpr uint32_t kBuffers = 3, kBufferSize = 0x10000;
constexpr uint32_t kNameFormats[3] = {0x12ca6bu, 0x12ca84u, 0x12ca9cu};
using libs::kTagAmplitude;
constexpr uint32_t kMetronomeCmd = 0x4000c, kTickUsec = 50000, kTimeValueSize = 8;
constexpr uint32_t kVolumeFloor = 0x12c848u;
// Threshold pairs of tracks 0..5 (the image's two floats of each).
constexpr uint32_t kThresholdPairs[6][2] = {
    {kThresholdLow05, kThresholdHigh05}, {kThresholdLow12, kFactorScale},     {kThresholdLow12, kThresholdHigh2},
    {kThresholdLow3, kThresholdHigh3},   {kThresholdLow4, kThresholdHigh4}, {kThresholdLow05, kThresholdHigh05}};
// Messages of the thread's error lines.
constexpr uint32_t kMsgCreateThread = 0x12cb4cu, kMsgPlayer = 0x12ca41u, kMsgPiece = 0x12ca50u,
                   kMsgLoop = 0x12ca5fu, kMsgStop = 0x12cac9u, kMsgReading = 0x12cad0u, kMsgPlaying = 0x12cadfu,
                   kMsgNoTimer = 0x12cab5u, kPrintCreating = 0x12cb13u, kPrintReady = 0x12cb59u,
                   kPrintEnds = 0x12caf0u;

// The thread's working values live in callee-saved registers (a restored
// thread gets them back with its registers) and in its stack frame.
constexpr uint32_t rOut = 31, rSampler = 30, rKnob = 29, rPlayerMask = 28, rTickMask = 27, rWaitMask = 26,
                   rFading = 25, rTimer = 24;
constexpr uint32_t fStep = 31;
constexpr uint32_t kFrame = 224;
constexpr uint32_t kSavedRegs = 8;         // r24..r31 and f31 of the caller
constexpr uint32_t kPlayer = 48;           // the player word
constexpr uint32_t kSpacings = 52;         // 2 floats
constexpr uint32_t kNames = 60;            // 4 words
constexpr uint32_t kTimeValue = 76;        // {seconds, microseconds}
constexpr uint32_t kIoInfo = 84;           // 36 bytes
constexpr uint32_t kNameBuffer = 128;      // 96 bytes

void save_registers(PPCContext* ctx) {
    const uint32_t at = ctx->r[1] + kSavedRegs;
    for (uint32_t r = 24; r <= 31; ++r) wr32(ctx, at + 4 * (r - 24), ctx->r[r]);
    wr_f32(ctx, at + 32, ctx->f[fStep]);
}

void restore_registers(PPCContext* ctx) {
    const uint32_t at = ctx->r[1] + kSavedRegs;
    for (uint32_t r = 24; r <= 31; ++r) ctx->r[r] = rd32(ctx, at + 4 * (r - 24));
    ctx->f[fStep] = rd_f32(ctx, at + 32);
}

uint32_t player(PPCContext* ctx) { return rd32(ctx, ctx->r[1] + kPlayer); }

// Loops a sound: its end marker continues at its begin marker.
uint32_t loop(PPCContext* ctx, uint32_t sound, uint32_t site) {
    return routine(ctx, kSpBranchAtMarker, site, {sound, kEndMarker, sound, kBeginMarker});
}

void stop_player(PPCContext* ctx, uint32_t site) {
    report_if_negative(ctx, routine(ctx, kSpStop, site, {player(ctx)}), kMsgStop, site + 0x10);
}

void add_soundtracks(PPCContext* ctx) {
    const uint32_t frame = ctx->r[1];
    for (uint32_t t = 0; t < kSoundtracks; ++t) {
        const uint32_t base = rd32(ctx, frame + kNames + 4 * t);
        for (uint32_t j = 0; j < 3; ++j) {
            const uint32_t buffer = frame + kNameBuffer;
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kSprintf, 0x28400u, {buffer, kNameFormats[j], base});
            const uint32_t slot = kLevelSounds[j] + 4 * t;
            if (t < 2) {
                ctx->f[1] = rd_f32(ctx, frame + kSpacings + 4 * t);
                wr32(ctx, slot, routine(ctx, kAddSoundFile, 0x28420u, {player(ctx), buffer}));
            } else {
                routine(ctx, kSpAddSoundFile, 0x28500u, {slot, player(ctx), buffer});
            }
        }
        for (uint32_t j = 0; j < 3; ++j) loop(ctx, rd32(ctx, kLevelSounds[j] + 4 * t), 0x28460u);
    }
}

void start_metronome(PPCContext* ctx) {
    const uint32_t frame = ctx->r[1];
    const uint32_t timer = routine(ctx, game::libs::kCreateTimerIOReq, 0x28640u, {});
    ctx->r[rTimer] = timer;
    if (static_cast<int32_t>(timer) < 0) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x28650u, {kMsgNoTimer});
        kernel(ctx, kPrintfSysErr, 0x28658u, {timer});
        return;
    }
    wr32(ctx, frame + kTimeValue, 0);
    wr32(ctx, frame + kTimeValue + 4, kTickUsec);
    const uint32_t io = frame + kIoInfo;
    for (uint32_t w = 0; w < 36; w += 4) wr32(ctx, io + w, 0);
    wr32(ctx, io + 0, kMetronomeCmd);
    wr32(ctx, io + 8, ctx->r[rTickMask]);
    wr32(ctx, io + 16, frame + kTimeValue);
    wr32(ctx, io + 20, kTimeValueSize);
    kernel(ctx, kSendIO, 0x286a0u, {timer, io});
}

void set_up(PPCContext* ctx) {
    const uint32_t frame = ctx->r[1];
    for (uint32_t i = 0; i < 2; ++i) wr32(ctx, frame + kSpacings + 4 * i, rd32(ctx, kMarkerSpacing + 4 * i));
    for (uint32_t i = 0; i < kSoundtracks; ++i) wr32(ctx, frame + kNames + 4 * i, rd32(ctx, kSoundtrackNames + 4 * i));
    ctx->r[rFading] = 0;
    routine(ctx, game::libs::kOpenAudioFolio, 0x28150u, {});

    ctx->r[rOut] = audio(ctx, kALoadInstrument, 0x28168u, {kOutTemplate, 0, kOutPriority});
    report_if_negative(ctx, ctx->r[rOut], kMsgLoadOut, 0x28178u);
    report_if_negative(ctx, audio(ctx, kAStartInstrument, 0x28190u, {ctx->r[rOut], 0}), kMsgStart, 0x281a0u);
    ctx->r[rSampler] = audio(ctx, kALoadInstrument, 0x281b8u, {kSamplerTemplate, 0, kSamplerPriority});
    report_if_negative(ctx, ctx->r[rSampler], kMsgLoad, 0x281c8u);
    ctx->r[rKnob] = routine(ctx, kCreateKnob, 0x281e0u, {ctx->r[rSampler], kKnobAmplitude, 0});
    report_if_negative(ctx, ctx->r[rKnob], kMsgKnob, 0x281f0u);
    link(ctx, ctx->r[rSampler], kPortOut, 0, ctx->r[rOut], kPortIn, 0, 0x28210u);
    link(ctx, ctx->r[rSampler], kPortOut, 1, ctx->r[rOut], kPortIn, 1, 0x28240u);
    report_if_negative(ctx, audio(ctx, kAStartInstrument, 0x28270u, {ctx->r[rSampler], 0}), kMsgStart, 0x28280u);
    report_if_negative(ctx,
                       routine(ctx, kSpCreatePlayer, 0x282a0u, {frame + kPlayer, ctx->r[rSampler], kBuffers, kBufferSize, 0}),
                       kMsgPlayer, 0x282b0u);

    for (uint32_t n = 1; n <= kPieces; ++n) {
        const uint32_t slot = kFixedSounds + 4 * n;
        report_if_negative(ctx, routine(ctx, kSpAddSoundFile, 0x282e0u, {slot, player(ctx), rd32(ctx, kFixedFiles + 4 * n)}),
                           kMsgPiece, 0x282f0u);
        if (n == 1) report_if_negative(ctx, loop(ctx, rd32(ctx, slot), 0x28320u), kMsgLoop, 0x28330u);
    }
    add_soundtracks(ctx);
    routine(ctx, kSpSetDefaultDecisionFunction, 0x285c0u, {player(ctx), kDecisionFunc, 0});

    for (uint32_t word : {kSigStart, kSigStop, kSigVolume, kSigQuit})
        wr32(ctx, word, kernel(ctx, kAllocSignal, 0x285e0u, {0}));
    ctx->r[rTickMask] = kernel(ctx, kAllocSignal, 0x28620u, {0});
    start_metronome(ctx);

    ctx->r[rPlayerMask] = routine(ctx, kSpGetPlayerSignalMask, 0x286c0u, {player(ctx)});
    ctx->r[rWaitMask] =
        rd32(ctx, kSigQuit) | ctx->r[rPlayerMask] | rd32(ctx, kSigVolume) | rd32(ctx, kSigStart) | rd32(ctx, kSigStop);
    kernel(ctx, kSendSignal, 0x286f0u, {rd32(ctx, kCreator), rd32(ctx, kSigReady)});
}

// The sound a start command plays: the race soundtrack's level-1 segment
// of the chosen soundtrack, or the fixed piece; 0 with nothing to play.
bool chosen_sound(PPCContext* ctx, uint32_t* sound) {
    const uint32_t index = rd32(ctx, kIndex);
    if (index > kPieces) {
        music_log("music index beyond the fixed pieces: nothing starts", static_cast<int32_t>(index));
        return false;
    }
    if (index != 0) {
        *sound = rd32(ctx, kFixedSounds + 4 * index);
        return true;
    }
    const int32_t t = static_cast<int32_t>(routine(ctx, kUiGetSoundTrack, 0x287d0u, {}));
    if (t < 0 || t >= static_cast<int32_t>(kSoundtracks)) {
        music_log("soundtrack choice outside the soundtracks: nothing starts", t);
        return false;
    }
    *sound = rd32(ctx, kLevelSounds[0] + 4 * static_cast<uint32_t>(t));
    wr32(ctx, kLevel, 1);
    return true;
}

void start_command(PPCContext* ctx) {
    stop_player(ctx, 0x287a0u);
    ctx->r[rFading] = 0;
    uint32_t sound = 0;
    if (!chosen_sound(ctx, &sound)) return;
    report_if_negative(ctx, routine(ctx, kSpStartReading, 0x28810u, {sound, kBeginMarker}), kMsgReading, 0x28820u);
    ctx->f[1] = rd_f32(ctx, kVolume);
    const uint32_t amplitude = routine(ctx, game::libs::kConvertFPTagData, 0x28840u, {});
    ctx->cr &= ~kCrFloatArgs;
    report_if_negative(ctx, routine(ctx, kSpStartPlayingVA, 0x28860u, {player(ctx), kTagAmplitude, amplitude, 0}),
                       kMsgPlaying, 0x28870u);
}

void end_fade(PPCContext* ctx, uint32_t site) {
    stop_player(ctx, site);
    ctx->r[rFading] = 0;
    ctx->r[rWaitMask] &= ~ctx->r[rTickMask];
}

// Serves one signal; false when it was the quit command.
bool serve(PPCContext* ctx, uint32_t sig) {
    if (sig & ctx->r[rPlayerMask])
        routine(ctx, kSpService, 0x28780u, {player(ctx), sig});
    else if (sig & rd32(ctx, kSigVolume))
        set_knob(ctx, ctx->r[rKnob], 0, rd_f32(ctx, kVolume), 0x28790u);
    else if (sig == rd32(ctx, kSigStart))
        start_command(ctx);

    if (sig & rd32(ctx, kSigStop)) {
        if (static_cast<int32_t>(ctx->r[rTimer]) < 0) {
            end_fade(ctx, 0x288a0u);  // no metronome to pace a fade
        } else {
            ctx->r[rFading] = 1;
            ctx->r[rWaitMask] |= ctx->r[rTickMask];
            ctx->f[fStep] = rd_f32(ctx, kVolume) / G(kHysteresis);
        }
    }
    if ((sig & ctx->r[rTickMask]) && ctx->r[rFading] == 1) {
        set_knob(ctx, ctx->r[rKnob], 0, rd_f32(ctx, kVolume), 0x288f0u);
        const float v = rd_f32(ctx, kVolume) - ctx->f[fStep];
        wr_f32(ctx, kVolume, v);
        if (!(v > G(kF0))) end_fade(ctx, 0x28920u);
    }
    return (sig & rd32(ctx, kSigQuit)) == 0;
}

void shut_down(PPCContext* ctx) {
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, kPrintf, 0x28960u, {kPrintEnds});
    stop_player(ctx, 0x28970u);
    routine(ctx, kSpDeletePlayer, 0x28990u, {player(ctx)});
    audio(ctx, kAStopInstrument, 0x289a0u, {ctx->r[rSampler], 0});
    kernel(ctx, kDeleteItem, 0x289acu, {ctx->r[rKnob]});
    audio(ctx, kAUnloadInstrument, 0x289b8u, {ctx->r[rSampler]});
    audio(ctx, kAStopInstrument, 0x289c4u, {ctx->r[rOut], 0});
    audio(ctx, kAUnloadInstrument, 0x289d0u, {ctx->r[rOut]});
    if (static_cast<int32_t>(ctx->r[rTimer]) >= 0) {
        kernel(ctx, kAbortIO, 0x289d8u, {ctx->r[rTimer]});
        kernel(ctx, kDeleteItem, 0x289dcu, {ctx->r[rTimer]});
    }
    for (uint32_t word : {kSigStart, kSigStop, kSigVolume, kSigQuit})
        kernel(ctx, kFreeSignal, 0x289e0u, {rd32(ctx, word)});
    kernel(ctx, kFreeSignal, 0x289e0u, {ctx->r[rTickMask]});
    routine(ctx, kCloseAudioFolio, 0x289e4u, {});
}

void send_command(PPCContext* ctx, uint32_t signal_word, uint32_t site) {
    kernel(ctx, kSendSignal, site, {rd32(ctx, kThread), rd32(ctx, signal_word)});
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;
using namespace tessel::game::sound::music;

extern "C" {

// create_soundtrack_thread: starts the music thread and waits until it is
// ready.
uint64_t FN_create_soundtrack_thread__289e8(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        wr32(ctx, kCreator, kernel(ctx, kFindItem, 0x28a00u, {ktask::kItemType, 0}));
        wr32(ctx, kSigReady, kernel(ctx, kAllocSignal, 0x28a10u, {0}));
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x28a20u, {kPrintCreating});
        const uint32_t task = kernel(ctx, kFindItem, 0x28a30u, {ktask::kItemType, 0});
        const uint32_t node = kernel(ctx, kLookupItem, 0x28a38u, {task});
        const uint32_t priority = rd8(ctx, node + ktask::kPriority) + kPriorityAbove;
        const uint32_t thread = kernel(ctx, kCreateThread, 0x28a60u, {kThreadEntry, kThreadName, priority, kStackSize});
        wr32(ctx, kThread, thread);
        if (static_cast<int32_t>(thread) < 0) {
            report(ctx, kMsgCreateThread, thread, 0x28a78u);
            wr32(ctx, kThread, 0);  // no thread: no ready signal will come
        } else {
            kernel(ctx, kWaitSignal, 0x28aa0u, {rd32(ctx, kSigReady)});
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0x28ab0u, {kPrintReady});
        }
        kernel(ctx, kFreeSignal, 0x28ac0u, {rd32(ctx, kSigReady)});
        return 0;
    });
    return 0;
}

// soundtrack_thread_func: the music thread. A thread restored at its
// command wait continues there with its registers and frame.
uint64_t FN_soundtrack_thread_func__28108(PPCContext* ctx) {
    const bool resumed = m2_guest_resume_target(ctx, kThreadEntryOffset) == kCommandWait;
    if (!resumed) {
        frame_enter(ctx, kFrame);
        save_registers(ctx);
        set_up(ctx);
    }
    for (;;) {
        const uint32_t sig = kernel(ctx, kWaitSignal, kCommandWait, {ctx->r[rWaitMask]});
        if (!serve(ctx, sig)) break;
    }
    shut_down(ctx);
    restore_registers(ctx);
    frame_leave(ctx, kFrame);
    return 0;
}

// sndStartMusic(index): 0 the race soundtrack, 1..8 a fixed piece.
uint64_t FN_sndStartMusic__28ad4(PPCContext* ctx) {
    const uint32_t index = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, kThread) == 0) return 0;
        wr32(ctx, kIndex, index);
        const int32_t track = static_cast<int32_t>(routine(ctx, game::settings::kUiGetTrack, 0x28b04u, {}));
        if (track >= 0 && track < 6) {
            wr32(ctx, kThreshold1, rd32(ctx, kThresholdPairs[track][0]));
            wr32(ctx, kThreshold2, rd32(ctx, kThresholdPairs[track][1]));
        }
        if (routine(ctx, game::settings::kUiGetMusicVolume, 0x28bf0u, {}) == 0 && rd32(ctx, kIndex) == 0) return 0;
        const int32_t option = static_cast<int32_t>(routine(ctx, game::settings::kUiGetMusicVolume, 0x28c10u, {}));
        float volume = guest_itof(ctx, option, 0x28c18u) / G(kVolumeDivisor);
        if (rd32(ctx, kIndex) != 0 && volume == G(kF0)) volume = G(kPieceFloor);
        wr_f32(ctx, kVolume, volume);
        send_command(ctx, kSigStart, 0x28c60u);
        return 0;
    });
    return 0;
}

// sndSetMusicVolume(f1 = volume).
uint64_t FN_sndSetMusicVolume__28ca0(PPCContext* ctx) {
    const float volume = ctx->f[1];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, kThread) == 0) return 0;
        wr_f32(ctx, kVolume, rd32(ctx, kIndex) != 0 && volume == G(kF0) ? G(kVolumeFloor) : volume);
        send_command(ctx, kSigVolume, 0x28cf0u);
        return 0;
    });
    return 0;
}

// sndStopMusic: the fade-out.
uint64_t FN_sndStopMusic__28d14(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, kThread) != 0) send_command(ctx, kSigStop, 0x28d34u);
        return 0;
    });
    return 0;
}

// sndShutdownThread: quits the thread and forgets it.
uint64_t FN_sndShutdownThread__28d50(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, kThread) == 0) return 0;
        send_command(ctx, kSigQuit, 0x28d70u);
        wr32(ctx, kThread, 0);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_create_soundtrack_thread__289e8), GAME_ROW(FN_soundtrack_thread_func__28108),
    GAME_ROW(FN_sndStartMusic__28ad4),            GAME_ROW(FN_sndSetMusicVolume__28ca0),
    GAME_ROW(FN_sndStopMusic__28d14),             GAME_ROW(FN_sndShutdownThread__28d50),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
