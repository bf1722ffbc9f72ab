// What the shooter's sound units share: the variadic calls' stack words, and
// the audio folio's and kernel's ordinals they use (the call helpers are
// the shooter-wide ones of shooter.h).
#pragma once

#include <initializer_list>

#include "guests/shooter/shooter.h"

namespace tessel::shooter::sound {

// A variadic call whose words beyond r10 lie in this frame's parameter area
// (r1 + 8 on).
inline void stack_words(PPCContext* ctx, std::initializer_list<uint32_t> words) {
    uint32_t at = ctx->r[1] + 8;
    for (uint32_t w : words) {
        wr32(ctx, at, w);
        at += 4;
    }
}

// Kernel (folio 1) ordinals.
constexpr uint32_t kAllocMem = 2, kFreeMem = 3, kExit = 8, kMemmove = 31, kMemset = 33, kDeleteItem = 164,
                   kPrintf = 309, kStrcpy = 315;
// Audio folio (folio 6) ordinals.
constexpr uint32_t kCreateMixerTemplate = 8, kUnloadInstrument = 17, kLoadInstrument = 27, kGetAudioItemInfo = 28,
                   kLoadInsTemplate = 32, kSetAudioItemInfo = 46, kStopAttachment = 52, kStartAttachment = 54,
                   kConnectInstrumentParts = 57, kStopInstrument = 67, kReleaseInstrument = 68,
                   kStartInstrument = 69, kSetKnobPart = 70;

// Shooter library functions (text offsets).
constexpr uint32_t kCreateInstrumentOff = 0x120ec, kCreateInstrumentVaOff = 0x12124, kCreateKnobOff = 0x12130,
                   kCreateAttachmentVaOff = 0x120a0, kCreateSampleVaOff = 0x12170,
                   kSetAudioItemInfoVaOff = 0x122b8, kConvertFpOff = 0x1208c, kCloseAudioOff = 0x12028,
                   kCloseIffOff = 0x1205c, kOpenIffOff = 0x12288, kLdexpfOff = 0x11fd0, kLoadSampleOff = 0x10b1c;

}  // namespace tessel::shooter::sound
