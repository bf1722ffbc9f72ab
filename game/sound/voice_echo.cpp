// The announcements, the echo of the car's surroundings and the silencing of
// a race. An announcement cuts the one still playing and plays its sample
// once through; its voice is marked active, so the silencing stops a
// running announcement too. The echo sets the effects chain's filters and
// the effects mixers' amplitude every frame.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

constexpr uint32_t kEchoKnob1 = 0x12c898u, kEchoKnob2 = 0x12c89cu;
// The echo function's record offsets from flt_left.
constexpr uint32_t kEchoFltRight = 16, kEchoFxLeftAmp = 72, kEchoFxRightAmp = 92;
// The effects in the order the silencing stops them.
constexpr uint32_t kKillOrder[] = {race::fx(0), race::fx(1), race::fx(2), race::fx(3), race::fx(4),
                                   race::fx(6), race::fx(5), race::fx(7), race::kVoice, race::kRaceLoop};

// Stops a marked effect and clears its mark.
void stop_marked(PPCContext* ctx, uint32_t v, uint32_t site) {
    if (rd32(ctx, v + sfx::kActive) == 0) return;
    wr32(ctx, v + sfx::kActive, 0);
    audio(ctx, kAStopInstrument, site, {rd32(ctx, v + sfx::kIns), 0});
}

void voice_over(PPCContext* ctx, uint32_t r, uint32_t sample) {
    const uint32_t v = r + race::kVoice;
    audio(ctx, kAStopInstrument, 0x2aa08u, {rd32(ctx, v + sfx::kIns), 0});
    kernel(ctx, kDeleteItem, 0x2aa14u, {rd32(ctx, v + sfx::kAtt)});
    wr32(ctx, v + sfx::kAtt, routine(ctx, kCreateAttachment, 0x2aa28u, {rd32(ctx, v + sfx::kIns), sample, 0}));
    audio(ctx, kAStartInstrument, 0x2aa38u, {rd32(ctx, v + sfx::kIns), 0});
    audio(ctx, kAReleaseInstrument, 0x2aa48u, {rd32(ctx, v + sfx::kIns), 0});
    wr32(ctx, v + sfx::kActive, 1);
}

void echo(PPCContext* ctx, uint32_t e, float amount) {
    const float c = G(kEchoKnob1) * amount;
    const float u = G(kFxMixAmp) * (amount * G(kFade) + G(kFOne));
    set_knob(ctx, rd32(ctx, e + filter::kKnob1), 0, c, 0x2af10u);
    set_knob(ctx, rd32(ctx, e + kEchoFltRight + filter::kKnob1), 0, c, 0x2af24u);
    set_knob(ctx, rd32(ctx, e + filter::kKnob2), 0, G(kEchoKnob2), 0x2af38u);
    set_knob(ctx, rd32(ctx, e + kEchoFltRight + filter::kKnob2), 0, G(kEchoKnob2), 0x2af4cu);
    set_knob(ctx, rd32(ctx, e + kEchoFxLeftAmp), 0, u, 0x2af60u);
    set_knob(ctx, rd32(ctx, e + kEchoFxRightAmp), 0, u, 0x2af74u);
}

void kill(PPCContext* ctx, uint32_t r) {
    for (uint32_t i = 0; i < race::kCarVoices; ++i) {
        const uint32_t c = r + race::car(i);
        if (rd32(ctx, c + car::kOwner) == 0) continue;
        stop_marked(ctx, c + car::kFx0, 0x2bb20u);
        stop_marked(ctx, c + car::kFx1, 0x2bb40u);
        wr32(ctx, c + car::kOwner, 0);
        routine(ctx, kStop3DSound, 0x2bb60u, {rd32(ctx, c + car::kS3d)});
    }
    for (uint32_t off : kKillOrder) stop_marked(ctx, r + off, 0x2bba0u);
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// sndDoVoiceOver(RaceSound, sample).
uint64_t FN_sndDoVoiceOver__2a9ec(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], sample = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        voice_over(ctx, r, sample);
        return 0;
    });
    return 0;
}

// sndSetEcho(flt_left, f1 = echo amount).
uint64_t FN_sndSetEcho__2aee4(PPCContext* ctx) {
    const uint32_t e = ctx->r[3];
    const float amount = ctx->f[1];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        echo(ctx, e, amount);
        return 0;
    });
    return 0;
}

// sndKillSnds(RaceSound): stops every owned car voice and marked effect.
uint64_t FN_sndKillSnds__2baec(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        kill(ctx, r);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_sndDoVoiceOver__2a9ec), GAME_ROW(FN_sndSetEcho__2aee4),
                          GAME_ROW(FN_sndKillSnds__2baec)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
