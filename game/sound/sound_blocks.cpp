// The building blocks of the game's sound graphs, each a caller-owned
// record around one audio-folio instrument: the mono mixer (one mixer
// instrument, a gain per input and one amplitude), the mono sound effect
// (a variable-rate sampler with its rate and amplitude knobs, loaded but not
// started) and the state-variable filter (started at once). No step stops
// on a failure: it is reported, its error code stays in the item word and
// the later steps run on it. The create and init functions return the first
// negative result of their steps, 0 when every step succeeded.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

constexpr uint32_t kPriorityTag = 39;
constexpr uint32_t kOneOutput = 0x10000u;

// Keeps the first negative result of a sequence of steps.
struct FirstError {
    uint32_t code = 0;
    uint32_t note(uint32_t r) {
        if (code == 0 && static_cast<int32_t>(r) < 0) code = r;
        return r;
    }
};

uint32_t create_knob(PPCContext* ctx, uint32_t ins, uint32_t name, uint32_t site) {
    return routine(ctx, kCreateKnob, site, {ins, name, 0});
}

// The MonoSfx init of both members: template is the sampler's name.
uint32_t init_mono_sfx(PPCContext* ctx, uint32_t template_name, uint32_t base) {
    const uint32_t s = ctx->r[3], priority = ctx->r[4];
    FirstError first;
    const uint32_t ins = audio(ctx, kALoadInstrument, base + 0x20, {template_name, 0, priority});
    wr32(ctx, s + sfx::kIns, ins);
    first.note(report_if_negative(ctx, ins, kMsgLoad, base + 0x34));
    const uint32_t rate = create_knob(ctx, rd32(ctx, s + sfx::kIns), kKnobRate, base + 0x50);
    wr32(ctx, s + sfx::kRateKnob, rate);
    first.note(report_if_negative(ctx, rate, kMsgKnob, base + 0x64));
    const uint32_t amp = create_knob(ctx, rd32(ctx, s + sfx::kIns), kKnobAmplitude, base + 0x80);
    wr32(ctx, s + sfx::kAmpKnob, amp);
    first.note(report_if_negative(ctx, amp, kMsgKnob, base + 0x94));
    set_knob(ctx, rd32(ctx, s + sfx::kRateKnob), 0, G(kFRate), base + 0xb0);
    wr32(ctx, s + sfx::kActive, 0);
    return first.code;
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// sndCreateMonoMixer(mixer, inputs, flags, priority, f1 = amplitude).
uint64_t FN_sndCreateMonoMixer__291ac(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const int32_t inputs = static_cast<int32_t>(ctx->r[4]);
    const uint32_t priority = ctx->r[6] & 0xffu;
    const float amplitude = ctx->f[1];
    FirstError first;
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t spec = (static_cast<uint32_t>(inputs) << 24) | kOneOutput | (ctx->r[5] & 0xffffu);
        wr32(ctx, m + mixer::kSpec, spec);
        const uint32_t tmpl = audio(ctx, kACreateMixerTemplate, 0x291e0u, {spec, 0});
        wr32(ctx, m + mixer::kTmpl, tmpl);
        first.note(report_if_negative(ctx, tmpl, kMsgMixerTemplate, 0x291f4u));
        const uint32_t ins = routine(ctx, kCreateInstrumentVA, 0x2921cu,
                                     {rd32(ctx, m + mixer::kTmpl), kPriorityTag, priority, 0});
        wr32(ctx, m + mixer::kIns, ins);
        first.note(report_if_negative(ctx, ins, kMsgMixerInstrument, 0x29230u));
        const uint32_t gain = create_knob(ctx, rd32(ctx, m + mixer::kIns), kKnobGain, 0x2924cu);
        wr32(ctx, m + mixer::kGainKnob, gain);
        first.note(report_if_negative(ctx, gain, kMsgKnob, 0x29260u));
        for (int32_t k = 0; k < inputs; ++k)
            set_knob(ctx, rd32(ctx, m + mixer::kGainKnob), static_cast<uint32_t>(k), G(kFOne), 0x29288u);
        const uint32_t amp = create_knob(ctx, rd32(ctx, m + mixer::kIns), kKnobAmplitude, 0x292b0u);
        wr32(ctx, m + mixer::kAmpKnob, amp);
        first.note(report_if_negative(ctx, amp, kMsgKnob, 0x292c4u));
        first.note(report_if_negative(ctx, set_knob(ctx, rd32(ctx, m + mixer::kAmpKnob), 0, amplitude, 0x292e0u),
                                      kMsgAmpKnobSet, 0x292f0u));
        first.note(report_if_negative(ctx, audio(ctx, kAStartInstrument, 0x29310u, {rd32(ctx, m + mixer::kIns), 0}),
                                      kMsgStart, 0x29320u));
        return first.code;
    });
    return 0;
}

// sndDeleteMonoMixer(mixer): stops and deletes its items; the record keeps
// the dead item numbers.
uint64_t FN_sndDeleteMonoMixer__293b8(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        report_if_negative(ctx, audio(ctx, kAStopInstrument, 0x293d0u, {rd32(ctx, m + mixer::kIns), 0}), kMsgMixerStop,
                           0x293e0u);
        report_if_negative(ctx, kernel(ctx, kDeleteItem, 0x29400u, {rd32(ctx, m + mixer::kAmpKnob)}),
                           kMsgDeleteKnob, 0x29410u);
        report_if_negative(ctx, kernel(ctx, kDeleteItem, 0x29430u, {rd32(ctx, m + mixer::kGainKnob)}),
                           kMsgDeleteKnob, 0x29440u);
        report_if_negative(ctx, kernel(ctx, kDeleteItem, 0x29460u, {rd32(ctx, m + mixer::kIns)}),
                           kMsgDeleteInstrument, 0x29470u);
        report_if_negative(ctx, kernel(ctx, kDeleteItem, 0x29490u, {rd32(ctx, m + mixer::kTmpl)}),
                           kMsgDeleteTemplate, 0x294a0u);
        return 0;
    });
    return 0;
}

// sndInitMonoSfx(sfx, priority): the plain sampler.
uint64_t FN_sndInitMonoSfx__2a480(PPCContext* ctx) {
    in_frame(ctx, 24, [&](uint32_t) { return init_mono_sfx(ctx, kSamplerTemplate, 0x2a480u); });
    return 0;
}

// sndInitMonoSfxSqs2(sfx, priority): the SQS2 sampler.
uint64_t FN_sndInitMonoSfxSqs2__2a594(PPCContext* ctx) {
    in_frame(ctx, 24, [&](uint32_t) { return init_mono_sfx(ctx, kSqs2Template, 0x2a594u); });
    return 0;
}

// sndFreeMonoSfx(sfx): unloads the sampler (its knobs and attachment go
// with it) and clears every item word but the sample's.
uint64_t FN_sndFreeMonoSfx__2a85c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        report_if_negative(ctx, audio(ctx, kAUnloadInstrument, 0x2a874u, {rd32(ctx, s + sfx::kIns)}), kMsgUnload,
                           0x2a884u);
        wr32(ctx, s + sfx::kIns, 0);
        wr32(ctx, s + sfx::kAmpKnob, 0);
        wr32(ctx, s + sfx::kRateKnob, 0);
        wr32(ctx, s + sfx::kAtt, 0);
        wr32(ctx, s + sfx::kActive, 0);
        return 0;
    });
    return 0;
}

// sndInitSvFilter(filter): loads and starts the filter, its three knobs at
// unit value.
uint64_t FN_sndInitSvFilter__2a6a8(PPCContext* ctx) {
    const uint32_t f = ctx->r[3];
    FirstError first;
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t ins = audio(ctx, kALoadInstrument, 0x2a6c8u, {kFilterTemplate, 0, 100});
        wr32(ctx, f + filter::kIns, ins);
        first.note(report_if_negative(ctx, ins, kMsgLoad, 0x2a6dcu));
        const uint32_t knobs[3][2] = {{filter::kKnob1, kKnobFilter1},
                                      {filter::kKnob2, kKnobFilter2},
                                      {filter::kAmpKnob, kKnobAmplitude}};
        uint32_t site = 0x2a6f8u;
        for (const auto& [field, name] : knobs) {
            const uint32_t knob = create_knob(ctx, rd32(ctx, f + filter::kIns), name, site);
            wr32(ctx, f + field, knob);
            first.note(report_if_negative(ctx, knob, kMsgKnob, site + 0x14));
            set_knob(ctx, rd32(ctx, f + field), 0, G(kFOne), site + 0x30);
            site += 0x40;
        }
        first.note(report_if_negative(ctx, audio(ctx, kAStartInstrument, 0x2a82cu, {rd32(ctx, f + filter::kIns), 0}),
                                      kMsgStart, 0x2a83cu));
        return first.code;
    });
    return 0;
}

// sndFreeSvFilter(filter): deletes the knobs and unloads the filter,
// clearing each word after its step.
uint64_t FN_sndFreeSvFilter__2a8d8(PPCContext* ctx) {
    const uint32_t f = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        uint32_t site = 0x2a8f0u;
        for (uint32_t field : {filter::kKnob1, filter::kKnob2, filter::kAmpKnob}) {
            report_if_negative(ctx, kernel(ctx, kDeleteItem, site, {rd32(ctx, f + field)}), kMsgDeleteKnob,
                               site + 0x10);
            wr32(ctx, f + field, 0);
            site += 0x30;
        }
        report_if_negative(ctx, audio(ctx, kAUnloadInstrument, 0x2a990u, {rd32(ctx, f + filter::kIns)}),
                           kMsgDeleteInstrument, 0x2a9a0u);
        wr32(ctx, f + filter::kIns, 0);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_sndCreateMonoMixer__291ac), GAME_ROW(FN_sndDeleteMonoMixer__293b8),
    GAME_ROW(FN_sndInitMonoSfx__2a480),     GAME_ROW(FN_sndInitMonoSfxSqs2__2a594),
    GAME_ROW(FN_sndFreeMonoSfx__2a85c),     GAME_ROW(FN_sndInitSvFilter__2a6a8),
    GAME_ROW(FN_sndFreeSvFilter__2a8d8),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
