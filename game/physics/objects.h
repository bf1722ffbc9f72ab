// The rigid bodies of the car simulation: the SimObject record (596 bytes)
// and its force-connection node FConNode (64 bytes), both in big-endian
// guest memory, with the guest addresses of the routines that make, link,
// step and copy them. Every physics unit and the world share these offsets.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/physics/vec.h"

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
// A wheel's target rotation about y is its steer angle.
constexpr uint32_t kSteer = kTargetRot + 4;
// Words of a car's chassis and wheel objects: 1 at +544 on the chassis, the
// image word at +540, the set-up's chassis word (the tire's wheel-object
// parameter on a wheel) at +548.
constexpr uint32_t kCarWord540 = 540, kCarWord544 = 544, kCarWord548 = 548;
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
// The car unit's pool (the builder, the bumpers, the checks and the save buffers).
constexpr uint32_t kCarOne = 0x13eba4u;  // 1.0: the inverse-mass numerator; the slow sliding speed
constexpr uint32_t kDeepest = 0x13eba8u;  // the deepest depth still a contact; a new chassis's word 540
constexpr uint32_t kCarZero = 0x13ebacu;  // 0.0: zero of the sign tests; a bar stiffness meaning no bar
constexpr uint32_t kCarSource = 0x13ec1du;  // the debug allocator's source name for cars and their buffers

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
// The car checks the race calls: within the track limits, right side up.
constexpr uint32_t kWithinLimits = kTextBase + 0x3e6b0u, kRightsideUp = kTextBase + 0x3e748u;

// The game library's routines the physics calls.
using libs::kTranspMulMat, libs::kPunt, libs::kSqrt, libs::kFreeDebug, libs::kMallocDebug;
constexpr uint32_t kXyzRot = kTextBase + 0x49c58u;
constexpr uint32_t kMakePerp = kTextBase + 0x4a8d8u;
constexpr uint32_t kMulMat = kTextBase + 0x49dccu;        // C = A·Bᵀ

// Kernel ordinals (folio 1).
using libs::kMemMove, libs::kMemSet, libs::kPrintf, libs::kStrcpy;

// r3 = dst, r4 = v, r5 = M: dst = M · v, or Mᵀ · v, by the library's kernels.
inline void mat_vec(PPCContext* ctx, uint32_t dst, uint32_t v, uint32_t m, uint32_t site) {
    routine(ctx, libs::kMatrixTimesVector, site, {dst, v, m});
}
inline void mat_t_vec(PPCContext* ctx, uint32_t dst, uint32_t v, uint32_t m, uint32_t site) {
    routine(ctx, libs::kTransposedTimesVector, site, {dst, v, m});
}

}  // namespace tessel::game::physics
