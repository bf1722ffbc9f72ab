// The replay and TV camera: the camera region holding the car names a list
// of camera entries; each entry into a region takes the region's next entry
// (the choice is stored back in the track data), and the entry in use
// places and aims the model system's camera matrix directly.
//
// A car outside every camera region leaves the camera where it stands,
// turning toward the car, and writes nothing into the track data; so does a
// race whose car has not yet entered a region (no entry in use).
#include "game/camera/camera.h"
#include "game/draw3d/merc.h"
#include "game/physics/vec.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 80;
constexpr uint32_t kChaseDistance = 0x1812a8u, kChaseReached = 0x177648u;
constexpr uint32_t kChaseRaise = 0x109564u;
constexpr uint32_t kCameraIntersect = 0x108168u;
constexpr uint32_t kEntryTypes = 8;
constexpr uint32_t kSelectionCount = 0xff, kSelectionStep = 256;
enum EntryType : uint32_t { kAim = 0, kFixedShot, kRideAlong, kFixedTurning, kChase, kRail, kMounted, kOnBoard };

int32_t word_int(PPCContext* ctx, uint32_t a) { return ppc_fctiwz(rd_f32(ctx, a)); }

// The region's next camera entry: the selection word advances (wrapping at
// the entry count) and the entry it names is returned.
uint32_t next_entry(PPCContext* ctx, uint32_t region) {
    const uint32_t outline = static_cast<uint32_t>(word_int(ctx, region));
    const uint32_t selection = region + 4 * (outline + 1);
    int32_t v = word_int(ctx, selection);
    const int32_t n = v & static_cast<int32_t>(kSelectionCount);
    int32_t k = (v + static_cast<int32_t>(kSelectionStep)) >> 8;
    if (k >= n) {
        v = n;
        k = 0;
    } else {
        v += static_cast<int32_t>(kSelectionStep);
    }
    wr_f32(ctx, selection, guest_itof(ctx, v, 0x08528u));
    uint32_t entry = selection + 4;
    for (int32_t i = 0; i < k; ++i) {
        const uint32_t t = static_cast<uint32_t>(word_int(ctx, entry));
        entry += 4 * rd32(ctx, kCameraEntryLengths + 4 * t);
    }
    return entry;
}

void add3(PPCContext* ctx, uint32_t to, uint32_t a, uint32_t b) {
    for (uint32_t k = 0; k < 12; k += 4) wr_f32(ctx, to + k, rd_f32(ctx, a + k) + rd_f32(ctx, b + k));
}

// Closes in on the raised car point from the entry's start by e4 a frame
// until within e5, then holds e5 from it.
void chase(PPCContext* ctx, uint32_t e, uint32_t eye, uint32_t car, bool entered) {
    if (entered) {
        wr32(ctx, kChaseReached, 0);
        copy_guest_words(ctx, eye, e + 4, 12);
    }
    const float hx = rd_f32(ctx, car), hy = rd_f32(ctx, car + 4) + G(kChaseRaise), hz = rd_f32(ctx, car + 8);
    const float dx = rd_f32(ctx, eye) - hx, dy = rd_f32(ctx, eye + 4) - hy, dz = rd_f32(ctx, eye + 8) - hz;
    const float l2 = dx * dx + dy * dy + dz * dz;
    ctx->f[1] = l2;
    call(ctx, kSqrtOneStep, 0x086a0u);
    const float distance = ctx->f[1] - rd_f32(ctx, e + 16);
    wr_f32(ctx, kChaseDistance, distance);
    const float hold = rd_f32(ctx, e + 20);
    if (hold > distance) wr32(ctx, kChaseReached, 1);
    if (rd32(ctx, kChaseReached) != 0) wr_f32(ctx, kChaseDistance, hold);
    ctx->f[1] = l2 + G(kLengthBias);
    call(ctx, kRecipSqrt, 0x086f4u);
    const float f = rd_f32(ctx, kChaseDistance) * ctx->f[1];
    wr_f32(ctx, eye, hx + f * dx);
    wr_f32(ctx, eye + 4, hy + f * dy);
    wr_f32(ctx, eye + 8, hz + f * dz);
}

}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// Cam_new_replay(r3 RaceCamera): one frame of the replay and TV camera.
uint64_t FN_Cam_new_replay__0844c(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t c = rd32(ctx, kCameraMatrixWord), eye = c + 36;
        const uint32_t m = rd32(ctx, camera + cam::kCarMatrix), car = m + 36;
        const uint32_t aim = frame + 8, q = frame + 24;
        copy_guest_words(ctx, aim, car, 12);
        uint32_t list = rd32(ctx, rd32(ctx, kTrackData) + track::kCameraRegions);
        if (list == 0) list = kDefaultRegions;
        const uint32_t previous = rd32(ctx, camera + cam::kRegion);
        const uint32_t region = routine(ctx, kFindRegion, 0x08490u, {list, previous, m});
        bool entered = false;
        if (region != previous) {
            if (region == 0) {
                wr32(ctx, camera + cam::kEntry, 0);
            } else {
                entered = true;
                wr32(ctx, kCameraAreaWord, 0);
                wr32(ctx, camera + cam::kEntry, next_entry(ctx, region));
            }
        }
        wr32(ctx, camera + cam::kRegion, region);
        const uint32_t e = rd32(ctx, camera + cam::kEntry);
        const uint32_t type = e == 0 ? kAim : static_cast<uint32_t>(word_int(ctx, e));
        switch (type < kEntryTypes ? type : kAim) {
            case kFixedShot:
                copy_guest_words(ctx, eye, e + 4, 12);
                copy_guest_words(ctx, aim, e + 16, 12);
                break;
            case kRideAlong:
                add3(ctx, eye, car, e + 4);
                break;
            case kFixedTurning:
                copy_guest_words(ctx, eye, e + 4, 12);
                break;
            case kChase:
                chase(ctx, e, eye, car, entered);
                break;
            case kRail:
                wr_f32(ctx, q, rd_f32(ctx, car) + rd_f32(ctx, e + 28));
                wr32(ctx, q + 4, rd32(ctx, car + 4));
                wr_f32(ctx, q + 8, rd_f32(ctx, car + 8) + rd_f32(ctx, e + 32));
                routine(ctx, kCameraIntersect, 0x08778u, {e + 4, e + 16, q, eye});
                break;
            case kMounted:
                routine(ctx, kPointTransform, 0x087a0u, {eye, e + 4, m});
                routine(ctx, kPointTransform, 0x087b0u, {aim, e + 16, m});
                break;
            case kOnBoard:
                kernel(ctx, kMemMove, 0x087c8u, {c, m, 48});
                routine(ctx, kPointTransform, 0x087d4u, {eye, e + 4, m});
                return 0u;
            default:
                break;
        }
        ctx->f[1] = G(kZ);
        routine(ctx, game::merc::kMatrixLookAt, 0x087f4u, {c, aim, eye});
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Cam_new_replay__0844c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
