// Crashes and restarts: every tick the crash handlers decide whether a car
// has crashed (off the track or not upright) for longer than the tick limit
// and put it back at the nearest free restart point; a car outside the
// physical limits is restarted (the player) or slowed (an opponent). A
// restart point just used is held until its car has moved away.
// InitRestartStuff binds every point to the mesh quad beneath it.
#include "game/carsim/contact.h"
#include "game/carsim/driver.h"
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;
using carsim::kFindQuad;
using carsim::kInitContacttyp;
using carsim::kRestartContactSearch;

constexpr uint32_t kRelocateCar = kTextBase + 0x3e890u;
constexpr uint32_t kCheckCarOffTrack = kTextBase + 0xe698u;
constexpr uint32_t kLimitCarSpeed = kTextBase + 0xdda0u;
constexpr uint32_t kDoUnSkip = kTextBase + 0xdf24u;

constexpr uint32_t kUnit = 0x10e764u, kFreeDistance = 0x10e768u, kContact = 0x10e76cu, kCrashTicks = 0x10e770u,
                   kLimitA = 0x10e774u, kLimitB = 0x10e778u, kLimitC = 0x10e77cu, kDamping = 0x10e780u,
                   kDroneSpeed = 0x10e784u, kDroneSpin = 0x10e788u, kSlowThreshold = 0x10e78cu,
                   kSlowDamping = 0x10e790u, kSearchValue = 0x10e794u, kUpright = 0x10e798u, kShortHeading = 0x10e79cu;
constexpr uint32_t kMsgNoPoint = 0x10e7a0u, kMsgOffMesh = 0x10e7c2u, kMsgFlip = 0x10e7f1u;

// Crash record.
constexpr uint32_t kCount = 0, kSlowDown = 4, kPoint = 8, kHold = 12, kRestarts = 16;
// For the player's record the slow-down word (an opponent's) marks a limits
// failure in progress, so that "no free point" is said once per crash.
constexpr uint32_t kLimitsFailing = kSlowDown;
constexpr uint32_t kSlowTicks = 300, kHoldTicks = 600;
// Restart point.
constexpr uint32_t kPointSize = 56, kPointOrientation = 12, kState = 48, kQuad = 52;
constexpr uint8_t kFree = 0, kHeld = 1, kEnd = 2;
// SimObject.
constexpr uint32_t kVelocity = 0, kAngular = 108, kFrameVelocity = 216, kPosition = 228, kOrientation = 276,
                   kOrientationCopy = 72, kSearchFloat = 420, kChild = 464;
using car::kSimple;

using car::chassis;

float length(PPCContext* ctx, uint32_t v, uint32_t site) {
    const float x = rd_f32(ctx, v), y = rd_f32(ctx, v + 4), z = rd_f32(ctx, v + 8);
    ctx->f[1] = x * x + y * y + z * z;
    call(ctx, game::libs::kSqrt, site);
    return ctx->f[1];
}

float distance_sq(PPCContext* ctx, uint32_t a, uint32_t b) {
    const float dx = rd_f32(ctx, a) - rd_f32(ctx, b), dy = rd_f32(ctx, a + 4) - rd_f32(ctx, b + 4),
                dz = rd_f32(ctx, a + 8) - rd_f32(ctx, b + 8);
    return dx * dx + dy * dy + dz * dz;
}

bool within_limits(PPCContext* ctx, uint32_t car, uint32_t site) {
    ctx->f[1] = G(kLimitA);
    ctx->f[2] = G(kLimitB);
    ctx->f[3] = G(kLimitC);
    return routine(ctx, game::physics::kWithinLimits, site, {car}) != 0;
}
bool rightside_up(PPCContext* ctx, uint32_t car, uint32_t site) {
    ctx->f[1] = G(kContact);
    return routine(ctx, game::physics::kRightsideUp, site, {car}) != 0;
}
bool off_track(PPCContext* ctx, uint32_t car, uint32_t site) { return routine(ctx, kCheckCarOffTrack, site, {car}) != 0; }

// One more crashed tick; true on a tick whose count exceeds the limit.
// first is set on the first such tick of the crash.
bool count_crash(PPCContext* ctx, uint32_t rec, bool& first, uint32_t site) {
    const uint32_t n = rd32(ctx, rec + kCount) + 1;
    wr32(ctx, rec + kCount, n);
    const bool over = guest_utof(ctx, n, site) > G(kCrashTicks);
    first = over && !(guest_utof(ctx, n - 1, site + 8) > G(kCrashTicks));
    return over;
}

// The restart of a car at the nearest free point (0 when none, said when
// announce is set). A car restarted again gives back the point it held.
uint32_t restart_car(PPCContext* ctx, uint32_t car, uint32_t rec, bool announce) {
    const uint32_t points = rd32(ctx, rd32(ctx, kTrackData) + racing::track::kRestartPoints);
    const uint32_t p = routine(ctx, kTextBase + 0xe258u, 0xe300u, {chassis(ctx, car) + kPosition, points});
    if (p == 0) {
        if (announce) {
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0xe320u, {kMsgNoPoint});
        }
        return 0;
    }
    const uint32_t quads = rd32(ctx, rd32(ctx, kPlayerSimComm) + comm::kSetup + carsim::setup::kMeshQuads);
    routine(ctx, kRelocateCar, 0xe360u,
            {car, p, p + kPointOrientation, 0, quads + 32 * rd32(ctx, p + kQuad)});
    wr8(ctx, p + kState, kHeld);
    if (rec != 0) {
        const uint32_t old = rd32(ctx, rec + kPoint);
        if (old != 0 && old != p && rd32(ctx, rec + kHold) != 0) wr8(ctx, old + kState, kFree);
        wr32(ctx, rec + kRestarts, rd32(ctx, rec + kRestarts) + 1);
        wr32(ctx, rec + kPoint, p);
        wr32(ctx, rec + kHold, kHoldTicks);
        wr32(ctx, rec + kSlowDown, 0);
        wr32(ctx, rec + kCount, 0);
    }
    return p;
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;

extern "C" {

// HandlePlayerCrashing(r3 SimComm, r4 SimInput). In phantom mode the
// driver step runs it for the phantom too; the phantom is opponent 0, whose
// crashes the opponent loop's handler counts in the first drone record in
// the same tick, so here it only gets the damping value: counting it twice
// would restart it after half its tick limit, and the player's limits
// marker would cancel the opponent handler's slow-down.
uint64_t FN_HandlePlayerCrashing__0dfa8(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3], in = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t car = rd32(ctx, simcomm + comm::kCar);
    const uint32_t rec = kPlayerRestart;
    if (simcomm != rd32(ctx, kPlayerSimComm)) {
        wr_f32(ctx, in + input::kDampingTime, G(kDamping));
        frame_leave(ctx, 32);
        return 0;
    }
    if (rd32(ctx, simcomm + comm::kState) == kStateRunning) {
        const bool fine = !off_track(ctx, car, 0xdfd8u) && rightside_up(ctx, car, 0xdfecu);
        if (fine) {
            if (!within_limits(ctx, car, 0xe010u)) {
                const bool announce = rd32(ctx, rec + kLimitsFailing) == 0;
                wr32(ctx, rec + kLimitsFailing, 1);
                restart_car(ctx, car, rec, announce);
            } else {
                wr32(ctx, rec + kCount, 0);
                wr32(ctx, rec + kLimitsFailing, 0);
            }
        } else {
            bool first = false;
            if (count_crash(ctx, rec, first, 0xe040u)) restart_car(ctx, car, rec, first);
        }
    }
    wr_f32(ctx, in + input::kDampingTime, G(kDamping));
    if (rd32(ctx, rec + kHold) != 0) routine(ctx, kDoUnSkip, 0xe0a0u, {car, rec});
    frame_leave(ctx, 32);
    return 0;
}

// HandleDroneCrashing(r3 SimComm, r4 SimInput, r5 opponent index).
uint64_t FN_HandleDroneCrashing__0e0c8(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3], in = ctx->r[4], i = ctx->r[5];
    frame_enter(ctx, 32);
    const uint32_t car = rd32(ctx, simcomm + comm::kCar);
    const uint32_t rec = kOpponentRestarts + kRestartBytes * i;
    if (rd32(ctx, simcomm + comm::kState) == kStateRunning) {
        if (!within_limits(ctx, car, 0xe0f8u)) {
            ctx->f[1] = G(kDroneSpeed);
            ctx->f[2] = G(kDroneSpin);
            routine(ctx, kLimitCarSpeed, 0xe110u, {car});
            wr32(ctx, rec + kSlowDown, kSlowTicks);
        } else if (rightside_up(ctx, car, 0xe130u) && !off_track(ctx, car, 0xe140u)) {
            wr32(ctx, rec + kCount, 0);
        } else {
            bool first = false;
            if (count_crash(ctx, rec, first, 0xe170u)) restart_car(ctx, car, rec, first);
        }
    }
    const uint32_t slow = rd32(ctx, rec + kSlowDown);
    if (slow == 0) {
        wr_f32(ctx, in + input::kDampingTime, G(kDamping));
    } else {
        const float k = guest_utof(ctx, slow, 0xe1c0u);
        wr_f32(ctx, in + input::kDampingTime, k < G(kSlowThreshold) ? G(kUnit) : G(kSlowDamping));
        wr32(ctx, rec + kSlowDown, slow - 1);
    }
    if (rd32(ctx, rec + kHold) != 0) routine(ctx, kDoUnSkip, 0xe220u, {car, rec});
    frame_leave(ctx, 32);
    return 0;
}

// LimitCarSpeed(r3 SimCar, f1 speed limit, f2 angular-speed limit).
uint64_t FN_LimitCarSpeed__0dda0(PPCContext* ctx) {
    const uint32_t car = ctx->r[3];
    const float speed_limit = ctx->f[1], spin_limit = ctx->f[2];
    frame_enter(ctx, 32);
    const uint32_t body = chassis(ctx, car);
    const float s = length(ctx, body + kVelocity, 0xddd0u);
    const float a = s > speed_limit ? speed_limit / s : G(kUnit);
    const float w = length(ctx, body + kAngular, 0xde00u);
    const float b = w > spin_limit ? spin_limit / w : G(kUnit);
    auto apply = [&](uint32_t object) {
        physics::scale_vec(ctx, object + kVelocity, a);
        physics::scale_vec(ctx, object + kFrameVelocity, a);
        physics::scale_vec(ctx, object + kAngular, b);
    };
    apply(body);
    if (rd32(ctx, car + kSimple) == 0)
        for (uint32_t k = 0; k < 4; ++k) apply(rd32(ctx, car + 4 + 4 * k));
    frame_leave(ctx, 32);
    return 0;
}

// CheckCarOffTrack(r3 SimCar) -> 1 when off the track.
uint64_t FN_CheckCarOffTrack__0e698(PPCContext* ctx) {
    const uint32_t car = ctx->r[3];
    const float t = G(kContact);
    uint32_t off;
    if (const uint32_t simple = rd32(ctx, car + kSimple); simple != 0) {
        off = (rd_f32(ctx, simple + 52) < t && rd_f32(ctx, simple + 1524) < t) || rd8(ctx, simple + 704) == 0;
    } else {
        uint32_t light = 0, lifted = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t tire = rd32(ctx, car + 20 + 4 * k);
            if (rd_f32(ctx, tire + 512) < t) ++light;
            if (rd8(ctx, tire + 628) == 0) ++lifted;
        }
        off = light >= 2 || lifted >= 3;
    }
    ctx->r[3] = off;
    return 0;
}

// FindRestartPoint(r3 position, r4 first point) -> the nearest free point
// (the first of equals), or 0.
uint64_t FN_FindRestartPoint__0e258(PPCContext* ctx) {
    const uint32_t pos = ctx->r[3];
    uint32_t best = 0;
    float best_d = 0;
    for (uint32_t p = ctx->r[4]; rd8(ctx, p + kState) != kEnd; p += kPointSize) {
        if (rd8(ctx, p + kState) == kHeld) continue;
        const float d = distance_sq(ctx, pos, p);
        if (best == 0 || d < best_d) {
            best = p;
            best_d = d;
        }
    }
    ctx->r[3] = best;
    return 0;
}

// RestartCarAtRestartPoint(r3 SimCar, r4 crash record or 0) -> the point or 0.
uint64_t FN_RestartCarAtRestartPoint__0e2e8(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], rec = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t p = restart_car(ctx, car, rec, true);
    frame_leave(ctx, 32);
    ctx->r[3] = p;
    return 0;
}

// DoUnSkip(r3 SimCar, r4 crash record): frees the held point once the car
// is farther than the threshold from it.
uint64_t FN_DoUnSkip__0df24(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], rec = ctx->r[4];
    const uint32_t hold = rd32(ctx, rec + kHold), p = rd32(ctx, rec + kPoint);
    if (hold == 0 || p == 0) return 0;
    wr32(ctx, rec + kHold, hold - 1);
    if (hold - 1 != 0) return 0;
    if (distance_sq(ctx, chassis(ctx, car) + kPosition, p) > G(kFreeDistance))
        wr8(ctx, p + kState, kFree);
    else
        wr32(ctx, rec + kHold, kHoldTicks);
    return 0;
}

// InitRestartStuff(): crash records cleared, every point bound to its quad.
uint64_t FN_InitRestartStuff__0e3e8(PPCContext* ctx) {
    constexpr uint32_t kFrame = 848, kRecord = 32, kPos = 820;
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1], record = frame + kRecord, pos = frame + kPos;
    const uint32_t player = rd32(ctx, kPlayerSimComm);
    for (uint32_t i = 0; i < 5; ++i) wr32(ctx, frame + kStackArgs + 4 * i, 0);
    ctx->f[1] = G(kSearchValue);
    ctx->f[2] = G(kContact);
    ctx->f[3] = rd_f32(ctx, chassis(ctx, rd32(ctx, player + comm::kCar)) + kSearchFloat);
    routine(ctx, kInitContacttyp, 0xe440u,
            {record, rd32(ctx, player + 924), rd32(ctx, player + 928), rd32(ctx, player + 932), rd32(ctx, player + 936),
             rd32(ctx, rd32(ctx, player + 992) + 32), 1, pos});
    kernel(ctx, kMemSet, 0xe450u, {kPlayerRestart, 0, kRestartBytes});
    kernel(ctx, kMemSet, 0xe464u, {kOpponentRestarts, 0, kRestartBytes * rd32(ctx, kNumOpponents)});
    uint32_t n = 0;
    for (uint32_t p = rd32(ctx, rd32(ctx, kTrackData) + racing::track::kRestartPoints); rd8(ctx, p + kState) != kEnd;
         p += kPointSize, ++n) {
        wr8(ctx, p + kState, kFree);
        copy_guest_words(ctx, pos, p, 12);
        routine(ctx, kRestartContactSearch, 0xe4c0u, {record, 0});
        routine(ctx, kFindQuad, 0xe4c8u, {record});
        if (rd8(ctx, record + 33) == 0) {
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0xe4e0u, {kMsgOffMesh, n});
            wr8(ctx, p + kState, kHeld);
            wr32(ctx, p + kQuad, 0xffffffffu);
        } else {
            const int32_t diff = static_cast<int32_t>(rd32(ctx, record + 8) - rd32(ctx, record + 24));
            wr32(ctx, p + kQuad, static_cast<uint32_t>(diff >> 5));
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// flipCarUpright(r3 SimComm): an upside-down car turned upright in place.
uint64_t FN_flipCarUpright__0e574(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t body = chassis(ctx, rd32(ctx, ctx->r[3] + comm::kCar));
    const uint32_t m = body + kOrientation;
    if (rd_f32(ctx, m + 16) < G(kUpright)) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0xe5a0u, {kMsgFlip});
        const float e2 = rd_f32(ctx, m + 8), e8 = rd_f32(ctx, m + 32);
        ctx->f[1] = e2 * e2 + e8 * e8;
        call(ctx, game::libs::kSqrt, 0xe5c0u);
        const float len = ctx->f[1];
        float s = G(kUnit), c = G(kDamping);
        if (!(len < G(kShortHeading))) {
            s = e2 / len;
            c = e8 / len;
        }
        copy_guest_words(ctx, m, game::physics::kIdentity, 36);
        ctx->f[1] = -s;
        ctx->f[2] = c;
        routine(ctx, game::libs::kYrot, 0xe620u, {m});
        copy_guest_words(ctx, body + kOrientationCopy, m, 36);
        if (const uint32_t child = rd32(ctx, body + kChild); child != 0) routine(ctx, game::physics::kSetSubtreeUnivPosOrient, 0xe660u, {child});
    }
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_InitRestartPoint__0e760(PPCContext*) { return 0; }

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_LimitCarSpeed__0dda0),          GAME_ROW(FN_DoUnSkip__0df24),
    GAME_ROW(FN_HandlePlayerCrashing__0dfa8),   GAME_ROW(FN_HandleDroneCrashing__0e0c8),
    GAME_ROW(FN_FindRestartPoint__0e258),       GAME_ROW(FN_RestartCarAtRestartPoint__0e2e8),
    GAME_ROW(FN_InitRestartStuff__0e3e8),       GAME_ROW(FN_flipCarUpright__0e574),
    GAME_ROW(FN_CheckCarOffTrack__0e698),       GAME_ROW(FN_InitRestartPoint__0e760),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
