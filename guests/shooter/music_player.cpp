// The music player thread: Play_Init starts it at ten above the caller's
// priority and waits for its ready report; the thread loads the module,
// builds the voices, arms the song, reports ready (state idle) and then
// runs one tick per wake-up on an audio clock of its own. The game steers
// it only through fields of g_s3m_player.
#include <cstdio>

#include "guests/shooter/music.h"

namespace tessel::shooter::music {
namespace {

using namespace sound;

constexpr uint32_t kOpenAudioOff = 0x121e8;
// Image constants: the initial scales, the clock rate, the tick length
// base and the float/unsigned conversion bound.
constexpr uint32_t kInitialScale = 0x2ccc50u, kClockRate = 0x2ccc54u, kTickBase = 0x2ccc58u,
                   kUnsignedBound = 0x2ccc5cu;
constexpr uint32_t kMsgInitCheck = 0x2ccd5du, kNameFormat = 0x2ccd6cu, kMsgShortName = 0x2ccd6fu,
                   kThreadName = 0x2ccd9du, kMsgInitDone = 0x2ccda3u, kMsgNoFile = 0x2ccdaeu,
                   kMsgNoInfo = 0x2ccdbcu, kMsgNoRead = 0x2ccddcu, kMsgMarker = 0x2ccde9u, kMsgNoAudio = 0x2ccdf8u,
                   kMsgClockRate = 0x2cce12u;
constexpr uint32_t kItemClock = 1034, kItemCue = 1029, kItemCurrentTask = 261;
constexpr uint32_t kPlayerStack = 2048, kMarker = 26, kPriorityStep = 10;

// The header's 16-bit words, swapped in place after the read.
constexpr uint32_t kSwappedHeader[] = {0x2dc376u, 0x2dc378u, 0x2dc37au, 0x2dc37cu, 0x2dc37eu, 0x2dc380u,
                                       0x2dc382u, 0x2dc38eu, 0x2dc390u, 0x2dc392u, 0x2dc394u, 0x2dc396u};

}  // namespace

void stop_voices(PPCContext* ctx, uint32_t site) {
    const uint32_t last = rd16(ctx, kLastChannel);
    for (uint32_t ch = 0; ch <= last; ++ch) call_r(ctx, kStopVoiceOff, site, {ch});
}

}  // namespace tessel::shooter::music

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::sound;
using namespace tessel::shooter::music;

extern "C" {

// Starts the player thread on the module named by r3 and waits until it is
// ready; answers the thread's item. When the thread ends before its ready
// report (a module it refused), the wait ends too and the game runs without
// music.
uint64_t FN_blastfield_Play_Init__0a450(PPCContext* ctx) {
    constexpr uint32_t S = kPlayInitOff;
    // The name is formatted into a scratch area as large as the kernel's
    // formatted output, then copied bounded into file_name.
    constexpr uint32_t kFrame = 1072, kScratch = 16, kScratchBytes = 1040;
    const uint32_t name = ctx->r[3];
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    call_r(ctx, kMemCheckOff, S + 0x18, {kMsgInitCheck});
    wr16(ctx, kState, kPlaying);
    const uint32_t length = os_call(ctx, 1, kStrlen, S + 0x34, {name});
    if (length > kMaxFileName) {
        std::fprintf(stderr, "[shooter-music] module name of %u characters refused (at most %u); no music\n", length,
                     kMaxFileName);
        frame_leave(ctx, kFrame);
        ctx->r[3] = 0;
        return 0;
    }
    os_call(ctx, 1, kMemset, S + 0x3c, {sp + kScratch, 0, kScratchBytes});
    os_call(ctx, 1, kSprintf, S + 0x44, {sp + kScratch, kNameFormat, name});
    copy_guest_string(ctx, kFileName, sp + kScratch, kMaxFileName + 1);
    if (length < 2) call_r(ctx, kAbortOff, S + 0x5c, {kMsgShortName});
    const uint32_t task = os_call(ctx, 1, kFindItem, S + 0x68, {kItemCurrentTask, 0});
    const uint32_t node = os_call(ctx, 1, kLookupItem, S + 0x6c, {task});
    const uint32_t priority = (node ? rd8(ctx, node + 10) : 0) + kPriorityStep;
    const uint32_t thread = os_call(ctx, 1, kCreateThread, S + 0x8c, {at(kInnerInitOff), kThreadName, priority, kPlayerStack, 0});
    wr32(ctx, kThread, thread);
    while (rd16(ctx, kState) != kIdle) {
        if (os_call(ctx, 1, kLookupItem, S + 0xa4, {rd32(ctx, kThread)}) == 0) {
            std::fprintf(stderr, "[shooter-music] the player thread ended before it was ready; no music\n");
            break;
        }
    }
    call_r(ctx, kMemCheckOff, S + 0xc0, {kMsgInitDone});
    frame_leave(ctx, kFrame);
    ctx->r[3] = rd32(ctx, kThread);
    return 0;
}

// The player thread's entry: loads the module, builds the voices, arms the
// song and reports ready, then plays until asked to stop.
uint64_t FN_blastfield_Play_InnerInit__0a528(PPCContext* ctx) {
    constexpr uint32_t S = kInnerInitOff;
    constexpr uint32_t kFrame = 64, kInfo = 16;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    auto fail = [&](uint32_t msg, uint32_t site) {
        call_r(ctx, kAbortOff, site, {msg});
        frame_leave(ctx, kFrame);
        return uint64_t{0};
    };
    wr16(ctx, kLastChannel, 0);
    wr16(ctx, kReserved, 0);
    wr_f32(ctx, kTempoScale, G(kInitialScale));
    wr_f32(ctx, kPitchScale, G(kInitialScale));
    wr_f32(ctx, kVolumeScale, G(kInitialScale));
    os_call(ctx, 1, kMemset, S + 0x40, {kChannels, 0, kPlayedChannels * kChannelBytes});
    if (negative(os_call(ctx, 4, kOpenRawFile, S + 0x54, {kFile, kFileName, 0}))) return fail(kMsgNoFile, S + 0x68);
    if (negative(os_call(ctx, 4, kGetRawFileInfo, S + 0x7c, {rd32(ctx, kFile), sp + kInfo, 40})))
        return fail(kMsgNoInfo, S + 0x90);
    seek(ctx, 0, S + 0xa4);
    os_call(ctx, 1, kMemset, S + 0xb4, {kHeader, 0, kHeaderBytes});
    if (negative(read(ctx, kHeader, kHeaderBytes, S + 0xc8))) return fail(kMsgNoRead, S + 0xdc);
    for (uint32_t word : kSwappedHeader) call_r(ctx, kRealEndian16Off, S + 0xe8, {word});
    if (rd8(ctx, kHeader + kHdrMarker) != kMarker) return fail(kMsgMarker, S + 0x164);
    const uint32_t orders = rd16(ctx, kOrderCount);
    if (refuse_count(ctx, "orders", orders, kMaxOrders, kMsgNoRead, S + 0x170)) {
        frame_leave(ctx, kFrame);
        return 0;
    }
    seek(ctx, kHeaderBytes, S + 0x180);
    os_call(ctx, 1, kMemset, S + 0x190, {kOrders, 0, orders});
    if (negative(read(ctx, kOrders, orders, S + 0x1a4))) return fail(kMsgNoRead, S + 0x1b8);
    if (negative(call_r(ctx, kOpenAudioOff, S + 0x1c4, {}))) return fail(kMsgNoAudio, S + 0x1d8);
    call_r(ctx, kSetupPatternsOff, S + 0x1e0, {});
    call_r(ctx, kSetupInstrumentsOff, S + 0x1e4, {});
    call_r(ctx, kSetupPanningOff, S + 0x1e8, {});
    os_call(ctx, 4, kCloseRawFile, S + 0x1f4, {rd32(ctx, kFile)});
    call_r(ctx, kVoiceInitOff, S + 0x1f8, {});
    call_r(ctx, kPlayStartOff, S + 0x1fc, {});
    wr16(ctx, kState, kIdle);
    call_r(ctx, kInnerLoopOff, S + 0x20c, {});
    frame_leave(ctx, kFrame);
    return 0;
}

// One tick per wake-up on the player's audio clock; while idle it sleeps
// 250 - tempo clock ticks per pass. Returns when the clock or cue cannot be
// made, or when a stop was asked for (its voices stopped first).
uint64_t FN_blastfield_Play_InnerLoop__0bf8c(PPCContext* ctx) {
    constexpr uint32_t S = kInnerLoopOff;
    constexpr uint32_t kFrame = 48, kTime = 16;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    auto leave = [&]() {
        frame_leave(ctx, kFrame);
        return uint64_t{0};
    };
    const uint32_t clock = os_call(ctx, 1, kCreateItem, S + 0x24, {kItemClock, 0});
    if (static_cast<int32_t>(clock) <= 0) return leave();
    const uint32_t cue = os_call(ctx, 1, kCreateItem, S + 0x3c, {kItemCue, 0});
    if (static_cast<int32_t>(cue) <= 0) return leave();
    ctx->f[1] = G(kClockRate);
    if (negative(os_call(ctx, 6, kSetAudioClockRate, S + 0x5c, {clock}))) os_call(ctx, 1, kPrintf, S + 0x70, {kMsgClockRate});
    auto now = [&](uint32_t site) {
        wr32(ctx, sp + kTime, 0);
        os_call(ctx, 6, kReadAudioClock, site, {clock, sp + kTime});
        return rd32(ctx, sp + kTime);
    };
    for (;;) {
        if (rd16(ctx, kState) == kStopping) {
            stop_voices(ctx, S + 0x90);
            return leave();
        }
        if (rd16(ctx, kState) == kRestart) {
            wr8(ctx, kTempo, rd8(ctx, kHeader + kHdrTempo));
            wr8(ctx, kSpeed, rd8(ctx, kHeader + kHdrSpeed));
            wr8(ctx, kTick, rd8(ctx, kSpeed));
            wr8(ctx, kRow, 0);
            wr8(ctx, kOrder, 0);
            wr8(ctx, kPattern, rd8(ctx, kOrders));
            wr16(ctx, kState, kPlaying);
        }
        while (rd16(ctx, kState) != kPlaying) {
            if (rd16(ctx, kState) == kStopping) {
                stop_voices(ctx, S + 0x100);
                return leave();
            }
            wr8(ctx, kTick, rd8(ctx, kSpeed));
            const uint32_t t = now(S + 0x128);
            os_call(ctx, 6, kSleepUntilAudioTime, S + 0x140, {clock, cue, t + 250 - rd8(ctx, kTempo)});
        }
        const uint32_t t = now(S + 0x160);
        call_r(ctx, kDoNextTickOff, S + 0x164, {});
        const float start = guest_utof(ctx, t, S + 0x170);
        const float tempo = guest_utof(ctx, rd8(ctx, kTempo), S + 0x17c);
        const float w = start + (G(kTickBase) - tempo * rd_f32(ctx, kTempoScale));
        const float bound = G(kUnsignedBound);
        const uint32_t wake = w >= bound ? static_cast<uint32_t>(ppc_fctiwz(w - bound)) + 0x80000000u
                                         : static_cast<uint32_t>(ppc_fctiwz(w));
        os_call(ctx, 6, kSleepUntilAudioTime, S + 0x1e0, {clock, cue, wake});
    }
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_Play_Init__0a450),
    SHOOTER_ROW(FN_blastfield_Play_InnerInit__0a528),
    SHOOTER_ROW(FN_blastfield_Play_InnerLoop__0bf8c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
