// The rigid bodies of the car simulation: the SimObject record (596 bytes)
// and its force-connection node FConNode (64 bytes), both in big-endian
// guest memory, with the guest addresses of the routines that make, link,
// step and copy them. Every physics unit and the world share these offsets.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::physics {

// SimObject fields (byte offsets).
namespace obj {
constexpr uint32_t kSize = 596;
constexpr uint32_t kVel = 0, kAccel = 12, kForce = 24, kLastForce = 36, kImpulse = 48, kLastImpulse = 60;
constexpr uint32_t kRelOrient = 72, kAngVel = 108, kAngAccel = 120, kTorque = 132, kLastTorque = 144;
constexpr uint32_t kAngImpulse = 156, kLastAngImpulse = 168, kRelPos = 180, kRelVel = 192;
constexpr uint32_t kUnivAccel = 204, kUnivVel = 216, kUnivPos = 228, kUnivOrient = 276;
constexpr uint32_t kMass = 312, kInvMass = 316, kInertia = 320, kInvInertia = 356;
constexpr uint32_t kImpulsePending = 392, kDampingTime = 396, kMaxForce = 400, kMaxTorque = 404;
constexpr uint32_t kHalted = 408, kStepPeriod = 412, kStepPhase = 416, kDt = 420;
constexpr uint32_t kParent = 460, kFirstChild = 464, kPrevSibling = 468, kNextSibling = 472, kFconList = 476;
constexpr uint32_t kMountPos = 480, kTargetRot = 492, kWorld = 508, kTireForce = 512, kTireTorque = 524;
constexpr uint32_t kIsRoot = 536, kName = 552, kIntegrationCount = 592;
}  // namespace obj

// FConNode fields.
namespace fcon {
constexpr uint32_t kSize = 64;
constexpr uint32_t kForceFn = 0, kOther = 4, kData = 8, kDataSize = 12, kParams = 16, kNext = 60;
}  // namespace fcon

// Game-image values of the objects and the integration.
constexpr uint32_t kSmall = 0x13fd48u;         // new object's dt; threshold of damping and limits
constexpr uint32_t kOne = 0x13fd4cu;           // numerator of the inverse mass and inertia
constexpr uint32_t kIdentity = 0x180e38u;      // nine floats: the initial orientations
constexpr uint32_t kObjectSource = 0x13fd50u;  // debug allocator's source name
constexpr uint32_t kNoRootMessage = 0x13fd5au;
constexpr uint32_t kRootName = 0x13fd79u;

// Guest addresses of the routines.
constexpr uint32_t kGetObject = kTextBase + 0x3ed58u;
constexpr uint32_t kAddFconlist = kTextBase + 0x3ec44u;
constexpr uint32_t kDeleteObject = kTextBase + 0x3eec4u;
constexpr uint32_t kCleanupTree = kTextBase + 0x3f38cu;
constexpr uint32_t kInitNewton = kTextBase + 0x3f2dcu;
constexpr uint32_t kCalcDerivedValues = kTextBase + 0x3f350u;
constexpr uint32_t kSetUnivPosOrient = kTextBase + 0x3fa08u;
constexpr uint32_t kSetSubtreeUnivPosOrient = kTextBase + 0x3fa8cu;
constexpr uint32_t kSetSubtreeObjDt = kTextBase + 0x3fae0u;
constexpr uint32_t kZeroForces = kTextBase + 0x3f42cu;
constexpr uint32_t kHierarchySize = kTextBase + 0x3f0d8u;
constexpr uint32_t kDuplicateHierarchy = kTextBase + 0x3f164u;
constexpr uint32_t kCopyHierarchy = kTextBase + 0x3ef50u;
constexpr uint32_t kDoNewton = kTextBase + 0x3fcccu;
constexpr uint32_t kCalcForces = kTextBase + 0x3fbe4u;
constexpr uint32_t kGravfn = kTextBase + 0x3fb74u;
constexpr uint32_t kLocalAddForces = kTextBase + 0x3eb78u;
constexpr uint32_t kNewton = kTextBase + 0x3f4d4u;

// The game library's routines the physics calls.
constexpr uint32_t kMallocDebug = kTextBase + 0x757d4u;
constexpr uint32_t kFreeDebug = kTextBase + 0x74bf4u;
constexpr uint32_t kPunt = kTextBase + 0x4aaacu;
constexpr uint32_t kMatVec = kTextBase + 0x3d250u;   // M·v (r3 dst, r4 v, r5 M)
constexpr uint32_t kMatTVec = kTextBase + 0x3d288u;  // Mᵀ·v
constexpr uint32_t kSqrt = kTextBase + 0x4aca0u;
constexpr uint32_t kXyzRot = kTextBase + 0x49c58u;
constexpr uint32_t kMakePerp = kTextBase + 0x4a8d8u;
constexpr uint32_t kMulMat = kTextBase + 0x49dccu;        // C = A·Bᵀ
constexpr uint32_t kTranspMulMat = kTextBase + 0x49e60u;  // C = A·B

// Kernel ordinals (folio 1).
constexpr uint32_t kKMemmove = 31, kKMemset = 33, kKPrintf = 309, kKStrcpy = 315;

// Word copies in ascending address order. Between ranges apart from each
// other, with no diagnostic watching guest memory, the words go in runs of
// up to sixteen (one test of the memory fast path per run): the same words
// and the same stores in the same order, each run read before it is
// written. Overlapping or watched copies go word by word.
inline void copy_words(PPCContext* ctx, uint32_t to, uint32_t from, uint32_t bytes) {
    const uint64_t t = to, f = from;
    if (!m2_read_extras() && !m2_write_extras() && (t >= f + bytes || f >= t + bytes)) {
        uint32_t w[16];
        for (uint32_t i = 0; i < bytes; i += 64) {
            const uint32_t n = bytes - i >= 64 ? 16u : (bytes - i + 3) / 4;
            rd32_run(ctx, from + i, w, n);
            wr32_run(ctx, to + i, w, n);
        }
        return;
    }
    for (uint32_t i = 0; i < bytes; i += 4) wr32(ctx, to + i, rd32(ctx, from + i));
}

// A guest vector of three floats.
struct Vec3 {
    float x, y, z;
};
// Each vector is one run of three words (one test of the memory fast path).
__attribute__((always_inline)) inline Vec3 rd_vec(PPCContext* ctx, uint32_t ea) {
    uint32_t w[3];
    rd32_run(ctx, ea, w, 3);
    return {f32_from_bits(w[0]), f32_from_bits(w[1]), f32_from_bits(w[2])};
}
__attribute__((always_inline)) inline void wr_vec(PPCContext* ctx, uint32_t ea, Vec3 v) {
    const uint32_t w[3] = {bits_from_f32(v.x), bits_from_f32(v.y), bits_from_f32(v.z)};
    wr32_run(ctx, ea, w, 3);
}

}  // namespace tessel::game::physics
