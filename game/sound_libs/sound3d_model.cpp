// The 3D sound's spatial model: a move of a source from one polar position
// to another becomes interaural delays with their rate, three ear-filter
// weights per ear, per-ear gains shaped by the interaural intensity
// difference and the source's directionality with the rate of their ramp,
// and the Doppler and distance factors the caller applies. Single
// precision throughout, fused exactly where the guest fused; the constants
// K[a] are floats of the image.
#include "game/libs/libs.h"
#include "game/sound_libs/sound_libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kMemMove;
constexpr uint32_t kFmodf = kTextBase + 0x7267cu;

using game::libs::sine, game::libs::cosine;

// The time between the two stamps on their low 16 bits, as a float.
uint32_t frames_between(PPCContext* ctx, uint32_t from, uint32_t to) {
    // Subtracting modulo 65,536 keeps the result right when the counter wraps: from 0xFFF0 to
    // 0x0010 gives 0x20, so 32. Equal stamps give 0, and a span of 65,536 or more folds back into
    // 0 to 65,535. The result is an integer, which callers convert with guest_itof where they need
    // a float.
    return ((rd32(ctx, to + pos::kTime) & 0xffff) - (rd32(ctx, from + pos::kTime) & 0xffff)) & 0xffff;
}

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// s3dInterpolate(t, width, y0, y1): y0 + ((y1 - y0) * t) / width.
uint64_t FN_s3dInterpolate__6b3dc(PPCContext* ctx) {
    const float t = ctx->f[1], width = ctx->f[2], y0 = ctx->f[3], y1 = ctx->f[4];
    // The product is taken before the division, and each step is held in its own float, so
    // regrouping them could change the low bits. With t = 1, width = 4, y0 = 2 and y1 = 10, d is
    // 8, p is 8, q is 2 and the result is 4. Nothing clamps t, so a value beyond width
    // extrapolates.
    const float d = y1 - y0;
    const float p = d * t;
    const float q = p / width;
    ctx->f[1] = y0 + q;
    return 0;
}

// s3dNormalizeAngle(angle): one period off or on, no loop.
uint64_t FN_s3dNormalizeAngle__6b3fc(PPCContext* ctx) {
    float a = ctx->f[1];
    // The second test sees the result of the first. An angle exactly on either limit is kept, and
    // one several periods out is moved by one period only, so callers must pass angles close to
    // the range.
    if (a > G(k3d::kAngleMax)) a = a - G(k3d::kPeriod);
    if (a < G(k3d::kAngleMin)) a = a + G(k3d::kPeriod);
    ctx->f[1] = a;
    return 0;
}

// Calc3DSoundEar(position, weights[3]): one ear's filter weights by the
// sector the azimuth lies in.
uint64_t FN_Calc3DSoundEar__6b440(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], e = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        // Calc3DSoundFilters passes a negated azimuth for the left ear, so the angle is brought
        // into range here again before a sector is chosen.
        const float theta = float_routine(ctx, kS3dNormalizeAngle, 0x6b460u, {rd_f32(ctx, p + pos::kAzimuth)});
        const float half = G(k3d::kHalf), width = G(k3d::kSector), peak = G(k3d::kFilterPeak);
        float shade, b;
        // The order of the tests matters: the second branch relies on the first having taken the
        // outermost negative angles, and the last takes what remains, including theta equal to
        // width. The interpolation ends meet there: the last branch reaches kHalf at width, which
        // is where the branch above it starts on its way to kOuterWeight.
        if (theta < half && theta < G(k3d::kOuterSector)) {
            shade = peak;
            b = float_routine(ctx, kS3dInterpolate, 0x6b4a8u, {G(k3d::kAngleMax) + theta, width, G(k3d::kOuterWeight), half});
        } else if (theta < half) {
            shade = peak * sine(ctx, G(k3d::kAngleMax) + theta, 0x6b4d0u);
            b = float_routine(ctx, kS3dInterpolate, 0x6b4f4u, {width + theta, width, half, G(k3d::kInnerWeight)});
        } else if (theta > width) {
            shade = peak * sine(ctx, theta - width, 0x6b51cu);
            b = float_routine(ctx, kS3dInterpolate, 0x6b540u, {theta - width, width, half, G(k3d::kOuterWeight)});
        } else {
            shade = half;
            b = float_routine(ctx, kS3dInterpolate, 0x6b564u, {theta, width, G(k3d::kInnerWeight), half});
        }
        // The radius adds to the shade in one fused step, and the sum is capped at the peak. The
        // cap must come before the third weight, which is computed from a.
        float a = ppc_fma_single(rd_f32(ctx, p + pos::kRadius), G(k3d::kRadiusScale), shade);
        if (a > peak) a = peak;
        wr_f32(ctx, e + 0, a);
        wr_f32(ctx, e + 4, b);
        // The third weight is what the other two leave of kUnit, so an ear's weights add up to
        // kUnit apart from rounding. With a unit of 1, a = 0.3 and b = 0.2 leave 0.5.
        wr_f32(ctx, e + 8, (G(k3d::kUnit) - a) - b);
        return 0;
    });
    return 0;
}

// Calc3DSoundFilters(position, weights[6]): the right ear at the azimuth,
// the left ear at its negation.
uint64_t FN_Calc3DSoundFilters__6b5c0(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], w = ctx->r[4];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        // The azimuth is negated in a copy so the caller's position stays as it was. The right ear
        // has to be computed first, while the copy still holds the original angle; its weights
        // fill entries 3 to 5 and the left ear's 0 to 2, the layout Set3DSoundFilters reads.
        const uint32_t copy = frame + 16;
        kernel(ctx, kMemMove, 0x6b5e0u, {copy, p, pos::kSize});
        routine(ctx, kCalc3DSoundEar, 0x6b5ecu, {copy, w + 12});
        wr_f32(ctx, copy + pos::kAzimuth, -rd_f32(ctx, copy + pos::kAzimuth));
        routine(ctx, kCalc3DSoundEar, 0x6b604u, {copy, w});
        return 0;
    });
    return 0;
}

// Calc3DSoundDelays(from, to, &d1, &d2, &rate).
uint64_t FN_Calc3DSoundDelays__6b620(PPCContext* ctx) {
    const uint32_t from = ctx->r[3], to = ctx->r[4], d1_at = ctx->r[5], d2_at = ctx->r[6], rate_at = ctx->r[7];
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        // Only the time stamp of the starting position is used: the rate comes from the elapsed
        // time alone, and the two delays from the target's azimuth alone.
        const float f = guest_itof(ctx, static_cast<int32_t>(frames_between(ctx, from, to)), 0x6b660u);
        float rate;
        // This case avoids a division by the elapsed time and gives the floor directly, the same
        // value the clamp below uses as its lower limit.
        if (f == G(k3d::kHalf)) {
            rate = G(k3d::kRateFloor);
        } else {
            const float den = G(k3d::kRateTime) * f;
            rate = -(G(k3d::kRateNumerator) / den);
        }
        if (rate < G(k3d::kRateFloor))
            rate = G(k3d::kRateFloor);
        else if (rate > G(k3d::kHalf))
            rate = G(k3d::kHalf);
        const float s = sine(ctx, rd_f32(ctx, to + pos::kAzimuth), 0x6b6dcu);
        // The two delays lie equally far on either side of kDelayCentre, so what one ear gains the
        // other loses. Each is fused and so rounded once.
        float d[2] = {ppc_fnms_single(s, G(k3d::kDelaySpread), G(k3d::kDelayCentre)),
                      ppc_fma_single(s, G(k3d::kDelaySpread), G(k3d::kDelayCentre))};
        // A delay whose remainder modulo kUnit reaches kDelayRound gains one whole kUnit and keeps
        // its fraction; nothing is truncated here. The negated less-than also sends a NaN
        // remainder down this path, which a plain greater-or-equal would not.
        for (float& v : d)
            if (!(float_routine(ctx, kFmodf, 0x6b720u, {v, G(k3d::kUnit)}) < G(k3d::kDelayRound))) v = G(k3d::kUnit) + v;
        wr_f32(ctx, rate_at, rate);
        wr_f32(ctx, d1_at, d[0]);
        wr_f32(ctx, d2_at, d[1]);
        return 0;
    });
    return 0;
}

// Calc3DSoundDoppler(from, to): f1 = the Doppler ratio.
uint64_t FN_Calc3DSoundDoppler__6b7ac(PPCContext* ctx) {
    const uint32_t from = ctx->r[3], to = ctx->r[4];
    // The result is a float left in f1, so the frame is opened and closed by hand. Any exit added
    // in between must also call frame_leave with the same size.
    frame_enter(ctx, 32);
    const float f = guest_itof(ctx, static_cast<int32_t>(frames_between(ctx, from, to)), 0x6b7ecu);
    // The ratio is the elapsed time over that time plus the change in radius. Over 100 frames, a
    // radius growing from 50 to 75 gives 100 / 125 = 0.8, and one shrinking by 25 gives 100 / 75,
    // about 1.33. With no time between the stamps f is 0, so a changed radius gives a ratio of 0.
    const float den = (rd_f32(ctx, to + pos::kRadius) - rd_f32(ctx, from + pos::kRadius)) + f;
    ctx->f[1] = den == G(k3d::kHalf) ? G(k3d::kUnit) : f / den;
    frame_leave(ctx, 32);
    return 0;
}

// Calc3DSoundIID(-, to, &gl, &gr).
uint64_t FN_Calc3DSoundIID__6b82c(PPCContext* ctx) {
    const uint32_t to = ctx->r[4], gl = ctx->r[5], gr = ctx->r[6];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        // Only the target's azimuth counts; r3 is not read. The gains mirror each other around
        // kGainCentre, the left one falling as the right one rises.
        const float s = sine(ctx, rd_f32(ctx, to + pos::kAzimuth), 0x6b850u);
        wr_f32(ctx, gl, ppc_fnms_single(s, G(k3d::kGainSpread), G(k3d::kGainCentre)));
        wr_f32(ctx, gr, ppc_fma_single(s, G(k3d::kGainSpread), G(k3d::kGainCentre)));
        return 0;
    });
    return 0;
}

// Calc3DSoundDirectionality(sound, to, &dir): the gain of a source facing
// away from the listener.
uint64_t FN_Calc3DSoundDirectionality__6b8ac(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], to = ctx->r[4], dir_at = ctx->r[5];
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        const float a = rd_f32(ctx, to + pos::kAzimuth), e = rd_f32(ctx, to + pos::kElevation);
        const float fa = rd_f32(ctx, to + pos::kFacingAzimuth), fe = rd_f32(ctx, to + pos::kFacingElevation);
        // The products build up c = cos e * cos fe * sin(a + fa) + sin e * sin fe, which stays
        // within -1 to 1 apart from rounding. The grouping and the fused steps fix how it rounds,
        // so the terms should not be rearranged.
        float p = cosine(ctx, fe, 0x6b8e0u) * sine(ctx, fa, 0x6b8ecu);
        p = p * cosine(ctx, a, 0x6b8fcu);
        p = cosine(ctx, e, 0x6b90cu) * p;
        float q = cosine(ctx, fe, 0x6b91cu) * cosine(ctx, fa, 0x6b928u);
        q = q * sine(ctx, a, 0x6b938u);
        float c = ppc_fma_single(cosine(ctx, e, 0x6b948u), q, p);
        c = ppc_fma_single(sine(ctx, fe, 0x6b958u), sine(ctx, e, 0x6b964u), c);
        const float d = rd_f32(ctx, s + s3d::kDirectionality), u = G(k3d::kUnit);
        // A directionality of kUnit cancels c altogether. With d = 0.5 and a unit of 1, the
        // numerator runs from 0.5 at c = 1 to 1.5 at c = -1, so the gain is largest where c is
        // lowest.
        const float num = ppc_fnms_single(c, u - d, u);
        wr_f32(ctx, dir_at, num / (G(k3d::kDirBase) - d));
        return 0;
    });
    return 0;
}

// Calc3DSoundEnvRate(from, to, &er): 32,767 divided by the time, rounded up.
uint64_t FN_Calc3DSoundEnvRate__6b97c(PPCContext* ctx) {
    const uint32_t from = ctx->r[3], to = ctx->r[4], er_at = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t dt = frames_between(ctx, from, to);
        // Rounding up makes steps times dt cover the full 32,767: for dt = 1000, 33766 / 1000
        // gives 33, while 32 would fall short. A dt of 0 is treated like 1, and the largest dt,
        // 65,535, still gives 1 step.
        const int32_t steps = dt == 0 ? 32767 : static_cast<int32_t>((dt + 32766) / dt);
        wr_f32(ctx, er_at, G(k3d::kRadiusScale) * guest_itof(ctx, steps, 0x6b9c8u));
        return 0;
    });
    return 0;
}

// Calc3DSoundDF(to, flags): f1 = the distance factor.
uint64_t FN_Calc3DSoundDF__6b9f0(PPCContext* ctx) {
    const uint32_t to = ctx->r[3], flags = ctx->r[4];
    frame_enter(ctx, 32);
    float r = rd_f32(ctx, to + pos::kRadius);
    // kDelayCentre doubles as the reference distance, so changing it moves both the delays and
    // this factor. Radii below it are raised to it, which keeps r / ref from dropping under 1 and
    // the inverse factor from exceeding kUnit.
    const float ref = G(k3d::kDelayCentre);
    if (r < ref) r = ref;
    float result = G(k3d::kUnit);
    // The inverse law wins when both flags are set, and with neither the factor stays at kUnit. At
    // four times the reference distance the inverse law gives 1 / 4 = 0.25.
    if (flags & s3d::kInverseDistance)
        result = G(k3d::kUnit) / (r / ref);
    else if (flags & s3d::kPowerDistance)
        result = G(k3d::kUnit) / float_routine(ctx, game::libs::kPowf, 0x6ba54u, {r / ref, G(k3d::kDistancePower)});
    ctx->f[1] = result;
    frame_leave(ctx, 32);
    return 0;
}

// Set3DSoundDelays(sound, d1, d2, rate).
uint64_t FN_Set3DSoundDelays__6ba8c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    // The arguments are taken out of the float registers first, because the calls below may reuse
    // those registers.
    const float d1 = ctx->f[1], d2 = ctx->f[2], rate = ctx->f[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const struct {
            uint32_t knob, part;
            float v;
        } writes[] = {{s3d::kDelayKnob, 0, d1}, {s3d::kDelayKnob, 1, d2}, {s3d::kDelayRateKnob, 0, rate}};
        uint32_t r = 0;
        // The first failing write ends the loop and its error is returned; knob parts already
        // written keep their new values.
        for (const auto& w : writes) {
            r = set_knob(ctx, rd32(ctx, s + w.knob), w.part, w.v, 0x6bab8u);
            if (negative(r)) {
                return r;
            }
        }
        return r;
    });
    return 0;
}

// Set3DSoundAmplitude(sound, dir, gl, gr, er).
uint64_t FN_Set3DSoundAmplitude__6bb38(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    const float dir = ctx->f[1], gl = ctx->f[2], gr = ctx->f[3], er = ctx->f[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = 0;
        if (rd32(ctx, s + s3d::kFlags) & s3d::kRamp) {
            // The rate goes in ahead of the two gains, so it is already this move's rate when they
            // arrive. Without kRamp, er is never used and the caller need not have set it.
            r = set_knob(ctx, rd32(ctx, s + s3d::kAmpRateKnob), 0, er, 0x6bb74u);
            if (negative(r)) {
                return r;
            }
        }
        for (uint32_t part = 0; part < 2; ++part) {
            r = set_knob(ctx, rd32(ctx, s + s3d::kAmpKnob), part, dir * (part == 0 ? gl : gr), 0x6bbb8u);
            if (negative(r)) {
                return r;
            }
        }
        return r;
    });
    return 0;
}

// Set3DSoundFilters(sound, weights[6]): the three knobs, left then right.
uint64_t FN_Set3DSoundFilters__6bc40(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], w = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = 0;
        for (uint32_t k = 0; k < 3; ++k)
            for (uint32_t part = 0; part < 2; ++part) {
                // The weights are grouped by ear but written knob by knob: knob 1, part 1 reads
                // entry 1 + 3 = 4. The address arithmetic needs the three filter fields to be
                // consecutive words in the record.
                r = set_knob(ctx, rd32(ctx, s + s3d::kFilter0 + 4 * k), part, rd_f32(ctx, w + 4 * (k + 3 * part)), 0x6bc7cu);
                if (negative(r)) {
                    return r;
                }
            }
        return r;
    });
    return 0;
}

// Move3DSound(sound, from, to): every enabled stage written, the factors
// and both positions stored.
uint64_t FN_Move3DSound__6bd2c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], from = ctx->r[4], to = ctx->r[5];
    in_frame(ctx, 160, [&](uint32_t frame) -> uint32_t {
        const uint32_t n = frame + 8, o = frame + 32, w = frame + 56, d1 = frame + 80, d2 = frame + 84;
        const uint32_t rate = frame + 88, gl = frame + 92, gr = frame + 96, dir = frame + 100, er = frame + 104;
        // Working copies let the azimuths be normalized without touching the caller's positions,
        // and allow from and to to be the same address, as in the second move of Start3DSound.
        for (uint32_t i = 0; i < pos::kSize; i += 4) {
            wr32(ctx, n + i, rd32(ctx, from + i));
            wr32(ctx, o + i, rd32(ctx, to + i));
        }
        // This must precede the stages and the final store, since signed_radius later compares the
        // stored azimuth with kSector to tell whether the source is behind.
        wr_f32(ctx, n + pos::kAzimuth, float_routine(ctx, kS3dNormalizeAngle, 0x6bd8cu, {rd_f32(ctx, n + pos::kAzimuth)}));
        wr_f32(ctx, o + pos::kAzimuth, float_routine(ctx, kS3dNormalizeAngle, 0x6bd9cu, {rd_f32(ctx, o + pos::kAzimuth)}));
        const uint32_t flags = rd32(ctx, s + s3d::kFlags);
        const float u = G(k3d::kUnit), d = rd_f32(ctx, s + s3d::kDirectionality);
        uint32_t r = 0;
        if (flags & s3d::kDelays) {
            routine(ctx, kCalc3DSoundDelays, 0x6bdc8u, {n, o, d1, d2, rate});
            // Set3DSoundDelays takes its values in f1 to f3, so they are loaded after the
            // calculation, which uses the float registers itself.
            ctx->f[1] = rd_f32(ctx, d1);
            ctx->f[2] = rd_f32(ctx, d2);
            ctx->f[3] = rd_f32(ctx, rate);
            r = routine(ctx, kSet3DSoundDelays, 0x6bde4u, {s});
            if (negative(r)) {
                return r;
            }
        }
        float doppler = u;
        if (flags & s3d::kDoppler_) {
            // The integer arguments are placed in r3 and r4 by hand, because the list given to
            // float_routine carries floats.
            ctx->r[3] = n;
            ctx->r[4] = o;
            doppler = float_routine(ctx, kCalc3DSoundDoppler, 0x6be14u, {});
        }
        // The factor is stored even with the flag off, as kUnit, so Get3DSoundParms reads a
        // neutral value rather than one from before.
        wr_f32(ctx, s + s3d::kDoppler, doppler);
        if (flags & s3d::kFilters) {
            routine(ctx, kCalc3DSoundFilters, 0x6be38u, {o, w});
            r = routine(ctx, kSet3DSoundFilters, 0x6be44u, {s, w});
            if (negative(r)) {
                return r;
            }
        }
        if (flags & s3d::kIid) {
            routine(ctx, kCalc3DSoundIID, 0x6be78u, {n, o, gl, gr});
        } else {
            // Neutral gains are still needed without kIid, because directionality alone can call
            // for the amplitude stage below.
            wr_f32(ctx, gl, u);
            wr_f32(ctx, gr, u);
        }
        if (d == u)
            wr_f32(ctx, dir, u);
        else
            routine(ctx, kCalc3DSoundDirectionality, 0x6bec0u, {s, o, dir});
        // This matches the condition under which Load3DSound creates the amplitude knob, so the
        // two must change together. The rate is computed only with kRamp, the same flag that
        // decides whether Set3DSoundAmplitude uses er.
        if ((flags & s3d::kIid) || d != u) {
            if (flags & s3d::kRamp) routine(ctx, kCalc3DSoundEnvRate, 0x6bef0u, {n, o, er});
            ctx->f[1] = rd_f32(ctx, dir);
            ctx->f[2] = rd_f32(ctx, gl);
            ctx->f[3] = rd_f32(ctx, gr);
            ctx->f[4] = rd_f32(ctx, er);
            r = routine(ctx, kSet3DSoundAmplitude, 0x6bf18u, {s});
            if (negative(r)) {
                return r;
            }
        }
        ctx->r[3] = o;
        ctx->r[4] = flags;
        wr_f32(ctx, s + s3d::kDistance, float_routine(ctx, kCalc3DSoundDF, 0x6bf48u, {}));
        // The positions are stored last, so a move that fails at a knob leaves the previous pair
        // in place for Get3DSoundRadiusAmpTime, which interpolates between them by time. The
        // Doppler factor may by then already be the new one.
        for (uint32_t i = 0; i < pos::kSize; i += 4) {
            wr32(ctx, s + s3d::kFrom + i, rd32(ctx, n + i));
            wr32(ctx, s + s3d::kTo + i, rd32(ctx, o + i));
        }
        return r;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_s3dInterpolate__6b3dc),           GAME_ROW(FN_s3dNormalizeAngle__6b3fc),
    GAME_ROW(FN_Calc3DSoundEar__6b440),           GAME_ROW(FN_Calc3DSoundFilters__6b5c0),
    GAME_ROW(FN_Calc3DSoundDelays__6b620),        GAME_ROW(FN_Calc3DSoundDoppler__6b7ac),
    GAME_ROW(FN_Calc3DSoundIID__6b82c),           GAME_ROW(FN_Calc3DSoundDirectionality__6b8ac),
    GAME_ROW(FN_Calc3DSoundEnvRate__6b97c),       GAME_ROW(FN_Calc3DSoundDF__6b9f0),
    GAME_ROW(FN_Set3DSoundDelays__6ba8c),         GAME_ROW(FN_Set3DSoundAmplitude__6bb38),
    GAME_ROW(FN_Set3DSoundFilters__6bc40),        GAME_ROW(FN_Move3DSound__6bd2c),
};
// The length is taken from the array, so a new routine needs only its row above.
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
