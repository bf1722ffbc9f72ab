// The player's tire, road and impact sounds, each on one effect of the race
// sound record: the squeal of sliding tires (from the grip in use), the
// noise of the two special road surfaces (panned by which tires are on
// them), the scrape along a wall and the crash of a hard impact (played
// once per impact). A squeal whose amplitude cannot be read back is
// stopped as a finished fade would be.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

// SimCar and its tires.
constexpr uint32_t kTires = 20, kSimpleModel = 4924;
constexpr uint32_t kTireForce = 508, kTireGrip = 568, kTireSurface = 604;
// In this layout the grip comes before the force, the reverse of the full tire. Both layouts can
// share grip_usage because it takes the two addresses separately.
constexpr uint32_t kSimpleGrip = 4, kSimpleForce = 44;
constexpr uint32_t kSurfaceKind = 30;

// These are addresses of floats in guest memory, not the values themselves, so each one has to be
// read through G(). The integers below are used directly.
constexpr uint32_t kUnloaded = 0x12c84cu, kSquealStart = 0x12c8a0u, kSquealSpan = 0x12c8a8u, kSquealStop = 0x12c8a4u,
                   kScrapeFull = 0x12c8acu, kCrashRate = 0x12c8b0u, kQuietSide = 0x12c8b4u, kRoadNone = 0x12c8b8u,
                   kRoadAmp = 0x12c8bcu, kRoadRateBase = 0x12c8c0u;
constexpr int32_t kSkidBase = 26560, kSkidSpread = 2000, kSkidDrifts = 3, kSkidDriftStep = 60, kSkidDriftEnd = 60000;

// The road function's record offsets from flt_left.
constexpr uint32_t kRoadPreLeft = 32, kRoadPreRight = 48, kRoadFxLeftGain = 76, kRoadFxRightGain = 96,
                   kRoadFx0 = 104, kRoadFx1 = 132;

// The grip in use of a tire whose force lies at force and grip at grip.
float grip_usage(PPCContext* ctx, uint32_t force, uint32_t grip, uint32_t site) {
    // The force is three consecutive floats. y is the load pressing on the tire, and x and z
    // together make the sliding force.
    const float x = rd_f32(ctx, force), y = rd_f32(ctx, force + 4), z = rd_f32(ctx, force + 8);
    const float c = rd_f32(ctx, grip);
    // Returning here keeps a tire with almost no load from dividing by a tiny or zero y, which
    // would give a huge result and set off the squeal.
    if (y < G(kUnloaded)) return G(kF0);
    const float h = float_routine(ctx, kFastSqrt, site, {x * x + z * z});
    const float u = h / y;
    // A grip of 0 means no scaling, which also avoids a division by zero. With x = 3, z = 4 and y
    // = 10, h is 5 and u is 0.5; a grip of 0.5 then gives 1.0, and a grip of 0 leaves 0.5.
    return c == G(kF0) ? u : u / c;
}

uint8_t surface_kind(PPCContext* ctx, uint32_t tire) {
    // A tire with no surface counts as kind 0, which skid treats as ordinary ground. road does not
    // use this helper, because it has to tell a missing surface from kind 0.
    const uint32_t surface = rd32(ctx, tire + kTireSurface);
    return surface != 0 ? rd8(ctx, surface + kSurfaceKind) : 0;
}

void start_voice(PPCContext* ctx, uint32_t v, uint32_t site) {
    // The active word is what the functions here test to decide between starting and adjusting a
    // sound, so whoever stops or releases the instrument must also clear it.
    wr32(ctx, v + sfx::kActive, 1);
    audio(ctx, kAStartInstrument, site, {rd32(ctx, v + sfx::kIns), 0});
}

void skid(PPCContext* ctx, uint32_t s, uint32_t car, uint32_t rate_word, uint32_t drift_word, float w,
          uint32_t frame) {
    // The full tire layout does not apply to a simple-model car, so nothing is read from it and
    // the voice keeps its present state.
    if (rd32(ctx, car + kSimpleModel) != 0) return;
    float largest = 0;
    bool first = true;
    for (uint32_t i : {0u, 1u, 3u, 2u}) {
        routine(ctx, kTireLoad, 0x2b010u, {rd32(ctx, car + kTires + 4 * i)});
        // TireLoad returns its result in f1, so it must be copied out before another guest call
        // overwrites the register.
        const float load = ctx->f[1];
        if (first || load > largest) largest = load;
        first = false;
    }
    // The AND leaves 0 as soon as one tire is on kind 0. Kinds 2, 2, 2, 2 give 2 and silence the
    // squeal, while 2, 2, 2, 0 give 0 and allow it.
    uint8_t common = 0xff;
    for (uint32_t i = 0; i < 4; ++i) common &= surface_kind(ctx, rd32(ctx, car + kTires + 4 * i));

    if (largest >= G(kSquealStart) && common == 0) {
        // The amplitude rises linearly from 0 at kSquealStart and is held at kFxAmp above kFOne. A
        // load half of kSquealSpan past the start gives half of kFxAmp.
        const float amp = largest > G(kFOne) ? G(kFxAmp)
                                             : G(kFxAmp) * ((largest - G(kSquealStart)) / G(kSquealSpan));
        if (rd32(ctx, s + sfx::kActive) == 0) {
            start_voice(ctx, s, 0x2b0a0u);
            // Rate and drift are drawn only when a squeal starts, and the caller's words carry
            // them from call to call. A random 5123 leaves 1123, for a rate of 27683.
            const int32_t r = guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2b0b0u, {})), kSkidSpread);
            wr32(ctx, rate_word, static_cast<uint32_t>(r + kSkidBase));
            wr32(ctx, drift_word,
                 static_cast<uint32_t>(guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2b0d0u, {})), kSkidDrifts)));
        }
        const int32_t rate = static_cast<int32_t>(rd32(ctx, rate_word));
        // Drift 0 raises the stored rate by a random step on each call, 1 lowers it and 2 holds
        // it. With a step of 45, 27000 becomes 27045 or 26955. From 60000 on, the rate no longer
        // changes in either direction.
        if (rate < kSkidDriftEnd) {
            const int32_t drift = static_cast<int32_t>(rd32(ctx, drift_word));
            if (drift == 0)
                wr32(ctx, rate_word,
                     static_cast<uint32_t>(
                         rate + guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2b110u, {})), kSkidDriftStep)));
            else if (drift == 1)
                wr32(ctx, rate_word,
                     static_cast<uint32_t>(
                         rate - guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2b140u, {})), kSkidDriftStep)));
        }
        // The factor w scales only the value sent to the knob, never the stored word, so it does
        // not build up over calls. A w of 1.5 on 27683 gives 41524 after truncation.
        const float r = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, rate_word)), 0x2b170u);
        const float f = guest_itof(ctx, trunc_int(w * r), 0x2b188u);
        set_knob(ctx, rd32(ctx, s + sfx::kRateKnob), 0, f, 0x2b1a0u);
        set_knob(ctx, rd32(ctx, s + sfx::kAmpKnob), 0, amp, 0x2b1b4u);
        return;
    }
    if (rd32(ctx, s + sfx::kActive) == 0) return;
    const uint32_t local = frame + 8;
    // The fade keeps no state of its own: each call reads the current amplitude back from the knob
    // and writes it multiplied by kFade, until it drops below kSquealStop.
    const int32_t read = static_cast<int32_t>(audio(ctx, kAReadKnobPart, 0x2b1d8u, {rd32(ctx, s + sfx::kAmpKnob), 0, local}));
    const float v = rd_f32(ctx, local);
    if (read < 0 || v < G(kSquealStop)) {
        audio(ctx, kAStopInstrument, 0x2b1f8u, {rd32(ctx, s + sfx::kIns), 0});
        wr32(ctx, s + sfx::kActive, 0);
    } else {
        set_knob(ctx, rd32(ctx, s + sfx::kAmpKnob), 0, G(kFade) * v, 0x2b220u);
    }
}

void scrape(PPCContext* ctx, uint32_t s, float a, float b) {
    // The stronger of the two sides sets the volume, in proportion up to kScrapeFull and level
    // beyond it.
    const float m = a > b ? a : b;
    if (m > G(kF0)) {
        const float g = m > G(kScrapeFull) ? G(kFOne) : m / G(kScrapeFull);
        if (rd32(ctx, s + sfx::kActive) == 0) start_voice(ctx, s, 0x2b290u);
        set_knob(ctx, rd32(ctx, s + sfx::kRateKnob), 0, G(kVoiceRate), 0x2b2a8u);
        set_knob(ctx, rd32(ctx, s + sfx::kAmpKnob), 0, g, 0x2b2bcu);
    } else if (rd32(ctx, s + sfx::kActive) != 0) {
        wr32(ctx, s + sfx::kActive, 0);
        // The scrape is released rather than stopped, so the instrument can play out its release
        // phase.
        audio(ctx, kAReleaseInstrument, 0x2b2e8u, {rd32(ctx, s + sfx::kIns), 0});
    }
}

void crash(PPCContext* ctx, uint32_t s, uint32_t left, uint32_t right, uint32_t input, float a, float b) {
    // Nothing in this function clears the active word, so further calls do nothing until it has
    // been cleared elsewhere.
    if (rd32(ctx, s + sfx::kActive) != 0) return;
    audio(ctx, kAStopInstrument, 0x2b360u, {rd32(ctx, s + sfx::kIns), 0});
    start_voice(ctx, s, 0x2b370u);
    set_knob(ctx, rd32(ctx, s + sfx::kRateKnob), 0, G(kCrashRate), 0x2b388u);
    set_knob(ctx, rd32(ctx, s + sfx::kAmpKnob), 0, G(kFOne), 0x2b39cu);
    // When a equals b, the right side gets full gain and the left gets kQuietSide.
    const bool left_louder = a > b;
    const float gl = left_louder ? G(kFOne) : G(kQuietSide), gr = left_louder ? G(kQuietSide) : G(kFOne);
    set_knob(ctx, rd32(ctx, left + mixer::kGainKnob), input, gl, 0x2b3f0u);
    set_knob(ctx, rd32(ctx, right + mixer::kGainKnob), input, gr, 0x2b404u);
}

// The gain of one side from its two tires' surface kinds.
float side_gain(PPCContext* ctx, uint8_t s_a, uint8_t s_b, uint32_t k) {
    // The result is one of three exact values, which lets road compare it with kRoadNone for
    // equality.
    const int on = (s_a == k ? 1 : 0) + (s_b == k ? 1 : 0);
    return on == 2 ? G(kFOne) : on == 1 ? G(kFxMixAmp) : G(kRoadNone);
}

void set_pre(PPCContext* ctx, uint32_t pre, float knob1, float knob2, uint32_t site) {
    set_knob(ctx, rd32(ctx, pre + filter::kKnob1), 0, knob1, site);
    set_knob(ctx, rd32(ctx, pre + filter::kKnob2), 0, knob2, site + 0x14);
}

void road(PPCContext* ctx, uint32_t tires, uint32_t e, uint32_t k, float v) {
    const bool kind2 = k == 2;
    // Kind 2 has its own effect and mixer input 0; another kind uses the second effect and input
    // 1. Both can therefore sound at once without overwriting each other's gains.
    const uint32_t voice = e + (kind2 ? kRoadFx0 : kRoadFx1);
    const uint32_t input = kind2 ? 0 : 1;
    uint8_t s[4];
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t t = rd32(ctx, tires + 4 * i);
        // All four tires must have a surface before anything is changed. Otherwise the road sound
        // stays as the last call left it.
        if (t == 0 || rd32(ctx, t + kTireSurface) == 0) return;
        s[i] = rd8(ctx, rd32(ctx, t + kTireSurface) + kSurfaceKind);
    }
    // Tires 0 and 3 make up the left side, 1 and 2 the right.
    const float gl = side_gain(ctx, s[0], s[3], k), gr = side_gain(ctx, s[1], s[2], k);
    if (gl == G(kRoadNone) && gr == G(kRoadNone)) {
        if (rd32(ctx, voice + sfx::kActive) != 0) {
            wr32(ctx, voice + sfx::kActive, 0);
            audio(ctx, kAStopInstrument, 0x2b530u, {rd32(ctx, voice + sfx::kIns), 0});
        }
        // Only kind 2 changes the pre-filters, so only kind 2 puts them back; a call for another
        // kind must not undo its settings.
        if (kind2) {
            set_pre(ctx, e + kRoadPreLeft, G(kFOne), G(kFOne), 0x2b550u);
            set_pre(ctx, e + kRoadPreRight, G(kFOne), G(kFOne), 0x2b580u);
        }
        return;
    }
    if (rd32(ctx, voice + sfx::kActive) == 0) start_voice(ctx, voice, 0x2b5c0u);
    float amp = G(kRoadAmp) * v;
    if (amp > G(kFOne)) amp = G(kFOne);
    // The rate grows linearly with v from kRoadRateBase and is cut to a whole number; unlike the
    // amplitude, it has no upper limit here.
    const float rate = guest_itof(ctx, trunc_int(v * G(kFactorScale) + G(kRoadRateBase)), 0x2b600u);
    set_knob(ctx, rd32(ctx, voice + sfx::kRateKnob), 0, rate, 0x2b618u);
    set_knob(ctx, rd32(ctx, voice + sfx::kAmpKnob), 0, amp, 0x2b62cu);
    set_knob(ctx, rd32(ctx, e + kRoadFxLeftGain), input, gl, 0x2b644u);
    set_knob(ctx, rd32(ctx, e + kRoadFxRightGain), input, gr, 0x2b65cu);
    if (kind2) {
        // A side with no tire on the surface keeps its earlier filter settings until both sides
        // are off it.
        if (gl > G(kRoadNone)) set_pre(ctx, e + kRoadPreLeft, G(kCarMixAmp), G(kStageAmp), 0x2b680u);
        if (gr > G(kRoadNone)) set_pre(ctx, e + kRoadPreRight, G(kCarMixAmp), G(kStageAmp), 0x2b6b0u);
    }
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// TireLoad(tire): f1 = the grip in use.
uint64_t FN_TireLoad__28da0(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    // The result belongs in f1, so the frame is opened and closed by hand here and f1 is written
    // last.
    frame_enter(ctx, 16);
    const float u = grip_usage(ctx, t + kTireForce, t + kTireGrip, 0x28de0u);
    frame_leave(ctx, 16);
    ctx->f[1] = u;
    return 0;
}

// SimpleTireLoad(tire): the same on a simple-model tire.
uint64_t FN_SimpleTireLoad__28e1c(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    frame_enter(ctx, 16);
    const float u = grip_usage(ctx, t + kSimpleForce, t + kSimpleGrip, 0x28e5cu);
    frame_leave(ctx, 16);
    ctx->f[1] = u;
    return 0;
}

// sndSetSkid(squeal, SimCar, &rate, &drift, f1 = rate factor).
uint64_t FN_sndSetSkid__2afc0(PPCContext* ctx) {
    // The arguments are copied out first because guest calls inside the frame load their own
    // arguments into the same registers.
    const uint32_t s = ctx->r[3], car = ctx->r[4], rate = ctx->r[5], drift = ctx->r[6];
    const float w = ctx->f[1];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        skid(ctx, s, car, rate, drift, w, frame);
        return 0;
    });
    return 0;
}

// sndSetScrape(scrape, f1 = a, f2 = b).
uint64_t FN_sndSetScrape__2b248(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    const float a = ctx->f[1], b = ctx->f[2];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        scrape(ctx, s, a, b);
        return 0;
    });
    return 0;
}

// sndSetCrash(crash, left mixer, right mixer, input, f1 = a, f2 = b).
uint64_t FN_sndSetCrash__2b330(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], left = ctx->r[4], right = ctx->r[5], input = ctx->r[6];
    const float a = ctx->f[1], b = ctx->f[2];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        crash(ctx, s, left, right, input, a, b);
        return 0;
    });
    return 0;
}

// sndSetRoad(&tires, flt_left, kind, f1 = v).
uint64_t FN_sndSetRoad__2b438(PPCContext* ctx) {
    // tires is the address of four consecutive tire pointers, not of a tire.
    const uint32_t tires = ctx->r[3], e = ctx->r[4], k = ctx->r[5];
    const float v = ctx->f[1];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        road(ctx, tires, e, k, v);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_TireLoad__28da0),     GAME_ROW(FN_SimpleTireLoad__28e1c), GAME_ROW(FN_sndSetSkid__2afc0),
    GAME_ROW(FN_sndSetScrape__2b248), GAME_ROW(FN_sndSetCrash__2b330),    GAME_ROW(FN_sndSetRoad__2b438),
};
// The count follows the table, so a new entry point needs only its row above.
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
