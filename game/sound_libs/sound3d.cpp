// 3D sound objects: a Sound3D record owning an instrument made from the 3D
// patch template, with the knobs and probes its option flags call for;
// creation from a tag list, start (two moves with no time between them),
// stop, deletion, and the read-back of where the source is from the
// instrument's live delays and amplitudes.
#include <cmath>

#include "game/libs/libs.h"
#include "game/sound_libs/sound_libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kAllocMem, libs::kFreeMem, libs::kDeleteItem, libs::kMemMove;
using libs::kAGetAudioItemInfo, libs::kAGetAudioFrameCount, libs::kAReadProbePart, libs::kAReadKnobPart,
      libs::kAStopInstrument, libs::kAStartInstrument;
using libs::kZeroFill;
constexpr uint32_t kGetTagArg = kTextBase + 0x73d9cu, kConvertToFP = kTextBase + 0x73380u;
constexpr uint32_t kCreateProbeVA = kTextBase + 0x73920u;
constexpr uint32_t kStartOrigin = 0x1810B8u;  // the start position of the image
constexpr uint32_t kTagFlags = 1, kTagDirectionality = 2, kTagSignal = 75;

// Knob and probe names of the image.
constexpr uint32_t kNameFilter0 = 0x16C675u, kNameFilter1 = 0x16C686u, kNameFilter2 = 0x16C68Bu;
constexpr uint32_t kNameDelay = 0x16C690u, kNameDelayRate = 0x16C696u, kNameDelayProbe = 0x16C6A0u;
constexpr uint32_t kNameAmp = 0x16C6B4u, kNameAmpRate = 0x16C6BEu, kNameAmpProbe = 0x16C6C6u;

uint32_t instrument_of(PPCContext* ctx, uint32_t s) { return rd32(ctx, s + s3d::kInstrument); }

// The signed radius of a stored position: negative for a source behind.
float signed_radius(PPCContext* ctx, uint32_t at) {
    float m = rd_f32(ctx, at + pos::kAzimuth);
    if (m < G(k3d::kHalf)) m = -m;
    const float r = rd_f32(ctx, at + pos::kRadius);
    return m > G(k3d::kSector) ? -r : r;
}

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// Create3DSoundVA(&sound, tag, value, ..., 0).
uint64_t FN_Create3DSoundVA__6ac60(PPCContext* ctx) {
    kernel_tag_call(ctx, 90, kCreate3DSound, 0x6ac64u);
    return 0;
}

// Get3DSoundInstrument(sound): the instrument once the folio knows it.
uint64_t FN_Get3DSoundInstrument__6ac6c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t r = audio(ctx, kAGetAudioItemInfo, 0x6ac88u, {instrument_of(ctx, s), 0});
        return negative(r) ? r : instrument_of(ctx, s);
    });
    return 0;
}

// Unload3DSound(sound): the template goes. The audio folio keeps an
// instrument, its knobs and probes alive past their template's deletion (and
// refuses to delete a template whose instrument lives), so they are deleted
// first, probes and knobs before the instrument; fields never written hold 0
// (the record is zero-filled) or an error code, both refused harmlessly.
uint64_t FN_Unload3DSound__6acbc(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        for (uint32_t field = s3d::kAmpProbe; field >= s3d::kInstrument; field -= 4) {
            kernel(ctx, kDeleteItem, 0x6acc8u, {rd32(ctx, s + field)});
            wr32(ctx, s + field, 0);
        }
        const uint32_t r = kernel(ctx, kDeleteItem, 0x6acd0u, {rd32(ctx, s + s3d::kTemplate)});
        wr32(ctx, s + s3d::kTemplate, 0);
        return r;
    });
    return 0;
}

// Load3DSound(sound): template, instrument, then the knobs and probes the
// flags and the directionality need; each result stored before its test.
uint64_t FN_Load3DSound__6acf4(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t flags = rd32(ctx, s + s3d::kFlags);
        auto store = [&](uint32_t field, uint32_t item) {
            wr32(ctx, s + field, item);
            return negative(item);
        };
        if (store(s3d::kTemplate, routine(ctx, kMakeSound3DPatchTemplate, 0x6ad14u, {flags})))
            return rd32(ctx, s + s3d::kTemplate);
        if (store(s3d::kInstrument, routine(ctx, game::libs::kCreateInstrument, 0x6ad50u, {rd32(ctx, s + s3d::kTemplate), 0})))
            return instrument_of(ctx, s);
        const uint32_t inst = instrument_of(ctx, s);
        auto knob = [&](uint32_t field, uint32_t name, uint32_t site) {
            return store(field, routine(ctx, game::libs::kCreateKnob, site, {inst, name, 0}));
        };
        auto probe = [&](uint32_t field, uint32_t name, uint32_t signal, uint32_t site) {
            return store(field, routine(ctx, kCreateProbeVA, site, {inst, name, kTagSignal, signal, 0}));
        };
        if (flags & s3d::kFilters) {
            if (knob(s3d::kFilter0, kNameFilter0, 0x6ad9cu)) return rd32(ctx, s + s3d::kFilter0);
            if (knob(s3d::kFilter1, kNameFilter1, 0x6add8u)) return rd32(ctx, s + s3d::kFilter1);
            if (knob(s3d::kFilter2, kNameFilter2, 0x6ae14u)) return rd32(ctx, s + s3d::kFilter2);
        }
        if (flags & s3d::kDelays) {
            if (knob(s3d::kDelayKnob, kNameDelay, 0x6ae5cu)) return rd32(ctx, s + s3d::kDelayKnob);
            if (knob(s3d::kDelayRateKnob, kNameDelayRate, 0x6ae98u)) return rd32(ctx, s + s3d::kDelayRateKnob);
            if (probe(s3d::kDelayProbe, kNameDelayProbe, 5, 0x6aee0u)) return rd32(ctx, s + s3d::kDelayProbe);
        }
        if (!(flags & s3d::kIid) && rd_f32(ctx, s + s3d::kDirectionality) == G(k3d::kUnit)) return 0;
        if (knob(s3d::kAmpKnob, kNameAmp, 0x6af50u)) return rd32(ctx, s + s3d::kAmpKnob);
        if (flags & s3d::kRamp) {
            if (knob(s3d::kAmpRateKnob, kNameAmpRate, 0x6af98u)) return rd32(ctx, s + s3d::kAmpRateKnob);
            if (probe(s3d::kAmpProbe, kNameAmpProbe, 0, 0x6afe0u)) return rd32(ctx, s + s3d::kAmpProbe);
        }
        return 0;
    });
    return 0;
}

// s3dReadLeftRightDrift(sound, &left, &right): the delay probe's two parts,
// truncated to integers.
uint64_t FN_s3dReadLeftRightDrift__6b05c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], left = ctx->r[4], right = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        const uint32_t probe = rd32(ctx, s + s3d::kDelayProbe);
        uint32_t r = audio(ctx, kAReadProbePart, 0x6b084u, {probe, 0, frame + 8});
        if (negative(r)) return r;
        r = audio(ctx, kAReadProbePart, 0x6b0a8u, {probe, 1, frame + 12});
        if (negative(r)) return r;
        wr32(ctx, left, static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, frame + 8))));
        wr32(ctx, right, static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, frame + 12))));
        return r;
    });
    return 0;
}

// s3dReadLeftRightAmp(sound, &left, &right): the amplitude knob, or the ramp
// probe with 0x80.
uint64_t FN_s3dReadLeftRightAmp__6b148(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], left = ctx->r[4], right = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const bool ramp = rd32(ctx, s + s3d::kFlags) & s3d::kRamp;
        const uint32_t item = rd32(ctx, s + (ramp ? s3d::kAmpProbe : s3d::kAmpKnob));
        const uint32_t ordinal = ramp ? kAReadProbePart : kAReadKnobPart;
        const uint32_t r = audio(ctx, ordinal, 0x6b190u, {item, 0, left});
        if (negative(r)) return r;
        return audio(ctx, ordinal, 0x6b1b0u, {item, 1, right});
    });
    return 0;
}

// Stop3DSound(sound).
uint64_t FN_Stop3DSound__6b250(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return audio(ctx, kAStopInstrument, 0x6b264u, {instrument_of(ctx, s), 0}); });
    return 0;
}

// Delete3DSound(&sound): stopped, unloaded, freed, the variable cleared.
uint64_t FN_Delete3DSound__6b278(PPCContext* ctx) {
    const uint32_t var = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t s = rd32(ctx, var);
        if (s == 0) return 0;
        routine(ctx, kStop3DSound, 0x6b298u, {s});
        routine(ctx, kUnload3DSound, 0x6b2a0u, {rd32(ctx, var)});
        kernel(ctx, kFreeMem, 0x6b2b0u, {rd32(ctx, var), s3d::kSize});
        wr32(ctx, var, 0);
        return 0;
    });
    return 0;
}

// Create3DSound(&sound, tags): tag 1 the flags (0x6D), tag 2 the
// directionality. The record is zero-filled so that the clean-up of a
// failed load never reaches an item through an unwritten field.
uint64_t FN_Create3DSound__6b2cc(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], tags = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        const uint32_t flags = routine(ctx, kGetTagArg, 0x6b2f0u, {tags, kTagFlags, s3d::kDefaultFlags});
        const uint32_t s = kernel(ctx, kAllocMem, 0x6b304u, {s3d::kSize, kZeroFill});
        if (s == 0) {
            wr32(ctx, out, 0);
            return kErrNoMemory;
        }
        wr32(ctx, s + s3d::kFlags, flags);
        ctx->f[1] = G(k3d::kUnit);
        call(ctx, game::libs::kConvertFPTagData, 0x6b348u);
        const uint32_t bits = routine(ctx, kGetTagArg, 0x6b358u, {tags, kTagDirectionality, ctx->r[3]});
        ctx->r[3] = bits;
        call(ctx, kConvertToFP, 0x6b360u);
        wr_f32(ctx, s + s3d::kDirectionality, ctx->f[1]);
        const uint32_t r = routine(ctx, kLoad3DSound, 0x6b370u, {s});
        if (negative(r)) {
            wr32(ctx, frame + 8, s);
            routine(ctx, kDelete3DSound, 0x6b398u, {frame + 8});
            wr32(ctx, out, 0);
            return r;
        }
        wr32(ctx, out, s);
        return 0;
    });
    return 0;
}

// Start3DSound(sound, position): the instrument started, then a move from
// the start origin and one onto the position, both with no time between.
uint64_t FN_Start3DSound__6bfe0(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], p = ctx->r[4];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        const uint32_t origin = frame + 8;
        for (uint32_t i = 0; i < pos::kSize; i += 4) wr32(ctx, origin + i, rd32(ctx, kStartOrigin + i));
        uint32_t r = audio(ctx, kAStartInstrument, 0x6c020u, {instrument_of(ctx, s), 0});
        if (negative(r)) return r;
        wr32(ctx, origin + pos::kTime, rd32(ctx, p + pos::kTime));
        r = routine(ctx, kMove3DSound, 0x6c060u, {s, origin, p});
        if (negative(r)) return r;
        routine(ctx, kMove3DSound, 0x6c09cu, {s, p, p});
        return r;
    });
    return 0;
}

// Get3DSoundRadiusAmpTime(sound, &radius, &delay difference, &amplitude
// difference, &time): where along its last move the source is now.
uint64_t FN_Get3DSoundRadiusAmpTime__6c0cc(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], radius_at = ctx->r[4], dd_at = ctx->r[5], ad_at = ctx->r[6], time_at = ctx->r[7];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        const uint32_t dl = frame + 8, dr = frame + 12, al = frame + 16, ar = frame + 20;
        const uint32_t now = audio(ctx, kAGetAudioFrameCount, 0x6c0f4u, {});
        const uint32_t flags = rd32(ctx, s + s3d::kFlags);
        wr32(ctx, dl, 0);
        wr32(ctx, dr, 0);
        wr_f32(ctx, al, G(k3d::kUnit));
        wr_f32(ctx, ar, G(k3d::kUnit));
        uint32_t r = 0;
        if (flags & s3d::kDelays) {
            r = routine(ctx, kS3dReadLeftRightDrift, 0x6c120u, {s, dl, dr});
            if (negative(r)) return r;
        }
        if (flags & s3d::kIid) {
            r = routine(ctx, kS3dReadLeftRightAmp, 0x6c170u, {s, al, ar});
            if (negative(r)) return r;
        }
        const float sto = signed_radius(ctx, s + s3d::kTo), sfrom = signed_radius(ctx, s + s3d::kFrom);
        float sr = sto;
        if (sfrom != sto) {
            const uint32_t from_time = rd32(ctx, s + s3d::kFrom + pos::kTime);
            const float elapsed = guest_itof(ctx, static_cast<int32_t>((now - from_time) & 0xffff), 0x6c230u);
            const float total =
                guest_itof(ctx, static_cast<int32_t>((rd32(ctx, s + s3d::kTo + pos::kTime) - from_time) & 0xffff), 0x6c24cu);
            if (total != G(k3d::kHalf)) {
                const float span = sto - sfrom;
                const float t = span * elapsed;
                sr = sfrom + t / total;
            }
        }
        const int32_t delay_difference = static_cast<int32_t>(rd32(ctx, dr) - rd32(ctx, dl));
        if (radius_at) wr_f32(ctx, radius_at, sr);
        if (dd_at) wr32(ctx, dd_at, static_cast<uint32_t>(delay_difference));
        if (ad_at) wr_f32(ctx, ad_at, rd_f32(ctx, ar) - rd_f32(ctx, al));
        if (time_at) wr32(ctx, time_at, now & 0xffff);
        const float magnitude = std::fabs(guest_itof(ctx, delay_difference, 0x6c2f0u));
        if (magnitude > G(k3d::kMaxDrift)) return kErrDriftTooLarge;
        return 0;
    });
    return 0;
}

// Get3DSoundPos(sound, position): radius and azimuth estimated from the
// read-back; elevation K[0x16C5CC].
uint64_t FN_Get3DSoundPos__6c338(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], p = ctx->r[4];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t dd = frame + 8, ad = frame + 12;
        const uint32_t r = routine(ctx, kGet3DSoundRadiusAmpTime, 0x6c364u, {s, p + pos::kRadius, dd, ad, p + pos::kTime});
        if (negative(r)) return r;
        const uint32_t flags = rd32(ctx, s + s3d::kFlags);
        float lateral;
        if (flags & s3d::kDelays)
            lateral = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, dd)), 0x6c390u) / G(k3d::kMaxDrift);
        else if (flags & s3d::kIid)
            lateral = G(k3d::kAmpToLateral) * rd_f32(ctx, ad);
        else
            lateral = G(k3d::kHalf);
        if (lateral < G(k3d::kRateFloor))
            lateral = G(k3d::kRateFloor);
        else if (lateral > G(k3d::kUnit))
            lateral = G(k3d::kUnit);
        float c = float_routine(ctx, game::libs::kSqrt, 0x6c400u, {ppc_fnms_single(lateral, lateral, G(k3d::kUnit))});
        const bool behind = rd_f32(ctx, p + pos::kRadius) < G(k3d::kHalf);
        if (behind) c = -c;
        const float azimuth = float_routine(ctx, game::libs::kAtan2f, 0x6c42cu, {lateral, c});
        wr_f32(ctx, p + pos::kAzimuth, float_routine(ctx, kS3dNormalizeAngle, 0x6c434u, {azimuth}));
        if (behind) wr_f32(ctx, p + pos::kRadius, -rd_f32(ctx, p + pos::kRadius));
        wr_f32(ctx, p + pos::kElevation, G(k3d::kHalf));
        return r;
    });
    return 0;
}

// Move3DSoundTo(sound, target): from where the source is now.
uint64_t FN_Move3DSoundTo__6c4a8(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], target = ctx->r[4];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        const uint32_t here = frame + 8;
        const uint32_t r = routine(ctx, kGet3DSoundPos, 0x6c4d0u, {s, here});
        if (negative(r)) return r;
        return routine(ctx, kMove3DSound, 0x6c504u, {s, here, target});
    });
    return 0;
}

// Get3DSoundParms(sound, destination, bytes): at most the 8 bytes of the
// Doppler and distance factors.
uint64_t FN_Get3DSoundParms__6c550(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], dest = ctx->r[4];
    const uint32_t n = ctx->r[5] > 8 ? 8 : ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        kernel(ctx, kMemMove, 0x6c578u, {dest, s + s3d::kDoppler, n});
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_Create3DSoundVA__6ac60),      GAME_ROW(FN_Get3DSoundInstrument__6ac6c),
    GAME_ROW(FN_Unload3DSound__6acbc),        GAME_ROW(FN_Load3DSound__6acf4),
    GAME_ROW(FN_s3dReadLeftRightDrift__6b05c), GAME_ROW(FN_s3dReadLeftRightAmp__6b148),
    GAME_ROW(FN_Stop3DSound__6b250),          GAME_ROW(FN_Delete3DSound__6b278),
    GAME_ROW(FN_Create3DSound__6b2cc),        GAME_ROW(FN_Start3DSound__6bfe0),
    GAME_ROW(FN_Get3DSoundRadiusAmpTime__6c0cc), GAME_ROW(FN_Get3DSoundPos__6c338),
    GAME_ROW(FN_Move3DSoundTo__6c4a8),        GAME_ROW(FN_Get3DSoundParms__6c550),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
