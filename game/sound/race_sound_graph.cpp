// The race's sound graph, built before each race into the RaceSound record
// and taken down after it: the output instrument fed by two seven-input
// master mixers; on their inputs the four car voices (a two-effect mixer
// into the voice's 3D sound instrument from the pool), the effects chain of
// each side (an eight-input effects mixer through two state-variable
// filters), the announcement voice and the race loop. No failure stops the
// set-up: it is reported and the later steps run on the error code.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

// Builds and dismantles a fixed graph of audio instruments whose item numbers all live in one
// guest record. Set-up works from the output back towards the sources, because a link needs the
// item numbers of both its ends. Sound then runs the other way: samplers into mixers, through
// filters or a 3D sound, into the left and right masters and the output. The record's ready word
// gates both entry points, so a second build does nothing and a teardown without a build does
// nothing. Teardown releases the sources first and the output last.
constexpr uint32_t kMasterInputs = 7, kFxInputs = 8;
// sndCreateMonoMixer keeps only the low eight bits of a mixer's priority, so these must stay below
// 256.
constexpr uint32_t kMasterPriority = 115, kCarPriority = 99, kFxMixPriority = 105, kEffectPriority = 104;
constexpr uint32_t kOutPriority = 120, kCarEffectPriority = 100;
// Master inputs 0 to 3 belong to the car voices by index, so these three fill the rest of the
// seven. A fifth car voice would land on kFxInput.
constexpr uint32_t kFxInput = 4, kVoiceInput = 5, kLoopInput = 6;

// The effects in build order: effect index, its input on both effects
// mixers, and whether its amplitude knob is set.
struct EffectRow {
    uint32_t k, input;
    bool amp;
};
// Each of the eight inputs is used exactly once. Index and input differ for effects 3 to 6: effect
// 6 takes input 3 and effects 3, 4 and 5 move up by one. Where amp is false the amplitude knob is
// left as the sampler came, since the init sets only the rate knob.
constexpr EffectRow kEffectRows[race::kEffects] = {{0, 0, true},  {1, 1, true},  {2, 2, true},  {3, 4, false},
                                                    {4, 5, false}, {5, 6, false}, {6, 3, false}, {7, 7, false}};

void mono_mixer(PPCContext* ctx, uint32_t at, uint32_t inputs, uint32_t priority, float amp, uint32_t site) {
    // The 1 becomes the low half of the mixer's spec word: seven inputs give 0x07010001. The
    // result is dropped because the create routine has already reported its failures.
    block(ctx, kSndCreateMonoMixer, site, {at, inputs, 1, priority}, amp);
}

// Links an effect's output into the same input of both mixers.
void link_both(PPCContext* ctx, uint32_t ins, uint32_t left, uint32_t right, uint32_t input, uint32_t site) {
    link(ctx, ins, kPortOut, 0, left, kPortIn, input, site);
    link(ctx, ins, kPortOut, 0, right, kPortIn, input, site + 0x20);
}

// Needs the master mixers and the 3D sound pool to exist already. For i = 2 the voice record lies
// at r + 48 + 2 * 136 = r + 320 and its 3D sound is pool entry 2.
void build_car_voice(PPCContext* ctx, uint32_t r, uint32_t i) {
    const uint32_t c = r + race::car(i);
    mono_mixer(ctx, c + car::kMix, 2, kCarPriority, G(kCarMixAmp), 0x29740u);
    for (uint32_t j = 0; j < 2; ++j) {
        const uint32_t fx = c + car::kFx0 + sfx::kSize * j;
        // The two effects get priorities 100 and 99, and effect j feeds mixer input j.
        block(ctx, kSndInitMonoSfxSqs2, 0x29760u, {fx, kCarEffectPriority - j});
        link(ctx, rd32(ctx, fx + sfx::kIns), kPortOut, 0, rd32(ctx, c + car::kMix + mixer::kIns), kPortIn, j,
             0x29780u);
    }
    // The 3D sound is borrowed from the pool: teardown frees the voice's effects and mixer but not
    // this.
    wr32(ctx, c + car::kS3d, rd32(ctx, kSound3DPool + 4 * i));
    wr32(ctx, c + car::kS3dIns, routine(ctx, kGet3DSoundInstrument, 0x297c0u, {rd32(ctx, c + car::kS3d)}));
    report_if_negative(ctx, rd32(ctx, c + car::kS3dIns), kMsg3DInstrument, 0x297d0u);
    const uint32_t s3d_ins = rd32(ctx, c + car::kS3dIns);
    link(ctx, rd32(ctx, c + car::kMix + mixer::kIns), kPortOut, 0, s3d_ins, kPortIn, 0, 0x29800u);
    // The mono car mix leaves the 3D sound as two parts, 0 for the left master and 1 for the
    // right, both on input i.
    link(ctx, s3d_ins, kPortOut, 0, rd32(ctx, r + race::kMixLeft + mixer::kIns), kPortIn, i, 0x29830u);
    link(ctx, s3d_ins, kPortOut, 1, rd32(ctx, r + race::kMixRight + mixer::kIns), kPortIn, i, 0x29860u);
}

uint32_t set_up(PPCContext* ctx, uint32_t r) {
    auto ins_of = [&](uint32_t off) { return rd32(ctx, r + off); };
    const uint32_t out = audio(ctx, kALoadInstrument, 0x29590u, {kOutTemplate, 0, kOutPriority});
    wr32(ctx, r + race::kOutIns, out);
    report_if_negative(ctx, out, kMsgLoadOut, 0x295a0u);
    report_if_negative(ctx, audio(ctx, kAStartInstrument, 0x295c0u, {ins_of(race::kOutIns), 0}), kMsgStart, 0x295d0u);

    // The volume setting is read once, here, and becomes the amplitude of both masters, so it
    // scales every source in the graph.
    const float g = guest_itof(ctx, static_cast<int32_t>(routine(ctx, kUiGetGameVolume, 0x295f0u, {})), 0x295f8u) /
                    G(kVolumeDivisor);
    mono_mixer(ctx, r + race::kMixLeft, kMasterInputs, kMasterPriority, g, 0x29620u);
    mono_mixer(ctx, r + race::kMixRight, kMasterInputs, kMasterPriority, g, 0x29640u);
    link(ctx, ins_of(race::kMixLeft), kPortOut, 0, ins_of(race::kOutIns), kPortIn, 0, 0x29660u);
    link(ctx, ins_of(race::kMixRight), kPortOut, 0, ins_of(race::kOutIns), kPortIn, 1, 0x29690u);

    for (uint32_t i = 0; i < race::kCarVoices; ++i) build_car_voice(ctx, r, i);

    block(ctx, kSndInitSvFilter, 0x298c0u, {r + race::kFltLeft});
    block(ctx, kSndInitSvFilter, 0x298d0u, {r + race::kFltRight});
    // The filter init leaves all three knobs at one; only this last pair has its first knob
    // brought down to zero, while the pair before it keeps unit values.
    set_knob(ctx, ins_of(race::kFltLeft + filter::kKnob1), 0, G(kF0), 0x298e8u);
    set_knob(ctx, ins_of(race::kFltRight + filter::kKnob1), 0, G(kF0), 0x298fcu);
    link(ctx, ins_of(race::kFltLeft), kFilterPortOut, 0, ins_of(race::kMixLeft), kPortIn, kFxInput, 0x29920u);
    link(ctx, ins_of(race::kFltRight), kFilterPortOut, 0, ins_of(race::kMixRight), kPortIn, kFxInput, 0x29950u);

    block(ctx, kSndInitSvFilter, 0x29980u, {r + race::kPreLeft});
    block(ctx, kSndInitSvFilter, 0x29990u, {r + race::kPreRight});
    // Each side runs effects mixer, pre filter, last filter, master. The last filter is tapped at
    // kFilterPortOut, the pre filter at kPortOut.
    link(ctx, ins_of(race::kPreLeft), kPortOut, 0, ins_of(race::kFltLeft), kPortIn, 0, 0x299b0u);
    link(ctx, ins_of(race::kPreRight), kPortOut, 0, ins_of(race::kFltRight), kPortIn, 0, 0x299e0u);

    mono_mixer(ctx, r + race::kFxLeft, kFxInputs, kFxMixPriority, G(kFxMixAmp), 0x29a10u);
    mono_mixer(ctx, r + race::kFxRight, kFxInputs, kFxMixPriority, G(kFxMixAmp), 0x29a30u);
    link(ctx, ins_of(race::kFxLeft), kPortOut, 0, ins_of(race::kPreLeft), kPortIn, 0, 0x29a50u);
    link(ctx, ins_of(race::kFxRight), kPortOut, 0, ins_of(race::kPreRight), kPortIn, 0, 0x29a80u);

    for (const EffectRow& e : kEffectRows) {
        const uint32_t fx = r + race::fx(e.k);
        block(ctx, kSndInitMonoSfxSqs2, 0x29ab0u, {fx, kEffectPriority});
        link_both(ctx, rd32(ctx, fx + sfx::kIns), ins_of(race::kFxLeft), ins_of(race::kFxRight), e.input, 0x29ad0u);
        if (e.amp) set_knob(ctx, rd32(ctx, fx + sfx::kAmpKnob), 0, G(kFxAmp), 0x29b20u);
    }

    block(ctx, kSndInitMonoSfxSqs2, 0x2a200u, {r + race::kVoice, kEffectPriority});
    link_both(ctx, ins_of(race::kVoice), ins_of(race::kMixLeft), ins_of(race::kMixRight), kVoiceInput, 0x2a220u);
    // Replaces the common starting rate that the init has just set.
    set_knob(ctx, ins_of(race::kVoice + sfx::kRateKnob), 0, G(kVoiceRate), 0x2a270u);

    block(ctx, kSndInitMonoSfxSqs2, 0x2a290u, {r + race::kRaceLoop, kEffectPriority});
    link_both(ctx, ins_of(race::kRaceLoop), ins_of(race::kMixLeft), ins_of(race::kMixRight), kLoopInput, 0x2a2b0u);
    // The loop is connected but silent until its amplitude knob is raised.
    set_knob(ctx, ins_of(race::kRaceLoop + sfx::kAmpKnob), 0, G(kF0), 0x2a300u);
    set_knob(ctx, ins_of(race::kRaceLoop + sfx::kRateKnob), 0, G(kFRate), 0x2a314u);

    // Set last and even after failed steps, so teardown still runs and may meet error codes in
    // place of item numbers.
    wr32(ctx, r + race::kReady, 1);
    return 0;
}

// Runs from sources to output, so a mixer goes only after what feeds it. Freed effects and filters
// have their instrument words cleared, while mixers and the output keep their old numbers.
void tear_down(PPCContext* ctx, uint32_t r) {
    // The race loop is the one effect stopped explicitly before its sampler is unloaded.
    audio(ctx, kAStopInstrument, 0x2a390u, {rd32(ctx, r + race::kRaceLoop + sfx::kIns), 0});
    block(ctx, kSndFreeMonoSfx, 0x2a39cu, {r + race::kRaceLoop});
    block(ctx, kSndFreeMonoSfx, 0x2a3a8u, {r + race::kVoice});
    for (uint32_t k = 0; k < race::kEffects; ++k) block(ctx, kSndFreeMonoSfx, 0x2a3c0u, {r + race::fx(k)});
    block(ctx, kSndDeleteMonoMixer, 0x2a3d8u, {r + race::kFxLeft});
    block(ctx, kSndDeleteMonoMixer, 0x2a3e4u, {r + race::kFxRight});
    for (uint32_t f : {race::kPreLeft, race::kPreRight, race::kFltLeft, race::kFltRight})
        block(ctx, kSndFreeSvFilter, 0x2a400u, {r + f});
    for (uint32_t i = 0; i < race::kCarVoices; ++i) {
        const uint32_t c = r + race::car(i);
        block(ctx, kSndFreeMonoSfx, 0x2a420u, {c + car::kFx0});
        block(ctx, kSndFreeMonoSfx, 0x2a42cu, {c + car::kFx1});
        block(ctx, kSndDeleteMonoMixer, 0x2a438u, {c + car::kMix});
    }
    block(ctx, kSndDeleteMonoMixer, 0x2a450u, {r + race::kMixLeft});
    block(ctx, kSndDeleteMonoMixer, 0x2a45cu, {r + race::kMixRight});
    audio(ctx, kAStopInstrument, 0x2a46cu, {rd32(ctx, r + race::kOutIns), 0});
    audio(ctx, kAUnloadInstrument, 0x2a478u, {rd32(ctx, r + race::kOutIns)});
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// sndInitGameSnd(RaceSound): builds the graph once; nothing while ready.
uint64_t FN_sndInitGameSnd__2956c(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t { return rd32(ctx, r + race::kReady) != 0 ? 0 : set_up(ctx, r); });
    // The caller gets 0 whether the graph was built, was already there or had failing steps;
    // failures show only in the error lines.
    ctx->r[3] = 0;
    return 0;
}

// sndTeardownGameSnd(RaceSound): takes the graph down; leaves ready at 1
// (the race session clears the whole record afterwards).
uint64_t FN_sndTeardownGameSnd__2a36c(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Ready must be back at 0 before sndInitGameSnd will build again.
        if (rd32(ctx, r + race::kReady) != 0) tear_down(ctx, r);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_sndInitGameSnd__2956c), GAME_ROW(FN_sndTeardownGameSnd__2a36c)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
