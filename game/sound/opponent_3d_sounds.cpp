// The opponents' engines heard in 3D around the player's car: a car voice
// of the race sound record is placed at its opponent's position relative to
// the listener (in the polar form the 3D sound library takes), started,
// moved and stopped as the opponent comes into range, stays there or
// leaves it, and its engine effect follows the opponent's engine speed and
// the doppler factor of its 3D sound.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

constexpr uint32_t kDistanceScale = 0x12c8c4u, kRange = 0x12c8c8u, kFactorCap = 0x12c8ccu;
constexpr uint32_t kSimOutput = 104, kSimOutputSize = 332, kEngineSpeed = 248;

// The frame of a voice update: the copy of the output block, then the two
// parameters of the 3D sound.
constexpr uint32_t kUpdateFrame = 368, kBlockCopy = 8, kParms = 8 + kSimOutputSize;

void to_polar(PPCContext* ctx, uint32_t p, uint32_t r) {
    const float x = rd_f32(ctx, p), y = rd_f32(ctx, p + 4), z = rd_f32(ctx, p + 8);
    wr_f32(ctx, r + polar::kRadius, float_routine(ctx, kSqrt, 0x28f30u, {x * x + y * y + z * z}));
    wr_f32(ctx, r + polar::kAzimuth, float_routine(ctx, kAtan2f, 0x28f48u, {x, z}));
    wr_f32(ctx, r + polar::kElevation, G(kF0));
    wr32(ctx, r + polar::kTime, 0);
}

// Places the voice at p; whether it is in range.
bool place(PPCContext* ctx, uint32_t c, uint32_t p, uint32_t site) {
    routine(ctx, kPoint3ToPolar, site, {p, c + car::kPos});
    const float d = rd_f32(ctx, c + car::kPos + polar::kRadius) * G(kDistanceScale);
    wr_f32(ctx, c + car::kPos + polar::kRadius, d);
    return !(d > G(kRange));
}

void stamp(PPCContext* ctx, uint32_t c, uint32_t site) {
    wr32(ctx, c + car::kPos + polar::kTime, audio(ctx, kAGetAudioFrameCount, site, {}));
}

// The update of a voice in range; start_if_free: the fixed voice's start
// of a free voice, else a move.
void update(PPCContext* ctx, uint32_t simcomm, uint32_t c, bool start_if_free, uint32_t site) {
    frame_enter(ctx, kUpdateFrame);
    const uint32_t copy = ctx->r[1] + kBlockCopy, parms = ctx->r[1] + kParms;
    copy_guest_words(ctx, copy, simcomm + kSimOutput, kSimOutputSize);
    const float speed = rd_f32(ctx, copy + kEngineSpeed);
    stamp(ctx, c, site);
    const uint32_t s3d = rd32(ctx, c + car::kS3d);
    if (start_if_free && rd32(ctx, c + car::kOwner) == 0) {
        wr32(ctx, c + car::kOwner, 1);
        routine(ctx, kStart3DSound, site + 0x10, {s3d, c + car::kPos});
    } else {
        routine(ctx, kMove3DSound, site + 0x20, {s3d, c + car::kLastPos, c + car::kPos});
    }
    routine(ctx, kGet3DSoundParms, site + 0x30, {rd32(ctx, c + car::kS3d), parms, 8});
    const float pitch = rd_f32(ctx, parms), distance = rd_f32(ctx, parms + 4);
    float q = distance * G(kFactorScale);
    if (q > G(kFactorCap)) q = G(kFactorCap);
    ctx->r[3] = c + car::kFx0;
    ctx->f[1] = speed;
    ctx->f[3] = pitch;
    call(ctx, kSndSetEng, site + 0x40);
    set_knob(ctx, rd32(ctx, c + car::kMix + mixer::kAmpKnob), 0, G(kCarMixAmp) * q, site + 0x50);
    copy_guest_words(ctx, c + car::kLastPos, c + car::kPos, polar::kSize);
    frame_leave(ctx, kUpdateFrame);
}

void stop_voice(PPCContext* ctx, uint32_t c, uint32_t site) {
    if (rd32(ctx, c + car::kOwner) == 0) return;
    wr32(ctx, c + car::kOwner, 0);
    routine(ctx, kStop3DSound, site, {rd32(ctx, c + car::kS3d)});
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// Point3ToPolar(point, polar): distance, azimuth from +z toward +x, no
// elevation, no time stamp yet.
uint64_t FN_Point3ToPolar__28ef8(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], r = ctx->r[4];
    in_frame(ctx, 24, [&](uint32_t) -> uint32_t {
        to_polar(ctx, p, r);
        return 0;
    });
    return 0;
}

// PolarToPoint3(polar, point): back to the horizontal plane.
uint64_t FN_PolarToPoint3__28e90(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], q = ctx->r[4];
    in_frame(ctx, 24, [&](uint32_t) -> uint32_t {
        const float d = rd_f32(ctx, r + polar::kRadius), az = rd_f32(ctx, r + polar::kAzimuth);
        const float s = float_routine(ctx, kSin, 0x28ea8u, {az});
        const float c = float_routine(ctx, kCos, 0x28eb8u, {az});
        wr_f32(ctx, q, d * s);
        wr_f32(ctx, q + 4, G(kF0));
        wr_f32(ctx, q + 8, d * c);
        return 0;
    });
    return 0;
}

// Set3DCarSnds(SimComm, car voice, position): an opponent's fixed voice.
uint64_t FN_Set3DCarSnds__2b71c(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3], c = ctx->r[4], p = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (place(ctx, c, p, 0x2b740u))
            update(ctx, simcomm, c, true, 0x2b780u);
        else
            stop_voice(ctx, c, 0x2b760u);
        return 0;
    });
    return 0;
}

// sfxStartOppSnd(car voice, owner, position): claims a free voice in range.
uint64_t FN_sfxStartOppSnd__2b8e0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], owner = ctx->r[4], p = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (!place(ctx, c, p, 0x2b904u)) return 0;
        stamp(ctx, c, 0x2b924u);
        if (rd32(ctx, c + car::kOwner) == 0) {
            wr32(ctx, c + car::kOwner, owner);
            routine(ctx, kStart3DSound, 0x2b944u, {rd32(ctx, c + car::kS3d), c + car::kPos});
        }
        copy_guest_words(ctx, c + car::kLastPos, c + car::kPos, polar::kSize);
        return 0;
    });
    return 0;
}

// sfxProcessOppSnd(SimComm, car voice, position): a claimed voice's frame.
uint64_t FN_sfxProcessOppSnd__2b98c(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3], c = ctx->r[4], p = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, c + car::kOwner) == 0) return 0;
        if (place(ctx, c, p, 0x2b9b4u))
            update(ctx, simcomm, c, false, 0x2ba00u);
        else
            routine(ctx, kStopOppSnd, 0x2b9d0u, {c});
        return 0;
    });
    return 0;
}

// sfxStopOppSnd(car voice): frees an owned voice and stops its 3D sound.
uint64_t FN_sfxStopOppSnd__2b8a8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        stop_voice(ctx, c, 0x2b8c8u);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_Point3ToPolar__28ef8),  GAME_ROW(FN_PolarToPoint3__28e90),    GAME_ROW(FN_Set3DCarSnds__2b71c),
    GAME_ROW(FN_sfxStartOppSnd__2b8e0), GAME_ROW(FN_sfxProcessOppSnd__2b98c), GAME_ROW(FN_sfxStopOppSnd__2b8a8),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
