// The effect objects: the pooled 80-byte EFObjects with their pods and
// placement matrices, the free list and the three active lists, the pod
// templates of the five kinds, and the routines the effect units call in
// one another.
#pragma once

#include "game/camera/camera.h"
#include "game/libs/libs.h"

namespace tessel::game::effects {

// ---- EFObject (80 bytes) --------------------------------------------------------------------
constexpr uint32_t kObjectSize = 80, kRotationSize = 36;
namespace obj {
constexpr uint32_t kNext = 0, kPod = 4, kVelocity = 8, kPhysics = 76;
constexpr uint32_t kField20 = 20, kField24 = 24, kField28 = 28, kField32 = 32, kField36 = 36;
}  // namespace obj
// An object's pod and its placement matrix are the scene's records.
using scene::kPodSize, scene::kPodNext, scene::kPodMatrix, scene::kPodMaterial, scene::kMatrixSize;
constexpr uint32_t kMaterialSize = 44;  // the material record a pod's +32 points at (11 words)
using scene::kMatrixX;  // a placement matrix's position words: x, y, z from here

// ---- lists and templates ----------------------------------------------------------------------
constexpr uint32_t kFreeList = 0x181ab8u;
constexpr uint32_t kPuffList = 0x1875d0u, kSparkList = 0x1875d4u, kExplosionList = 0x1875d8u;
constexpr uint32_t kDustPodB = 0x181abcu, kSmokePod = 0x181ac0u, kSparkPod = 0x181ac4u, kDustPodA = 0x181ac8u,
                   kDustPodC = 0x181accu, kExhaustPod = 0x181ad0u, kExplosionPod = 0x181ad4u;
constexpr uint32_t kWheelYaw = 0x181ad8u, kWheelSpin = 0x17a8e0u;
constexpr uint32_t kMatrixTemplate = 0x17a938u;
constexpr uint32_t kGroupFirstPod = scene::lod(0) + scene::kPods;  // PodGroup: its first level's pod list

// ---- routines ----------------------------------------------------------------------------------
constexpr uint32_t kTurnZ = 0x112854u, kTurnY = 0x1128e4u, kObjectRotate = 0x113464u, kTurnFWheel = 0x112974u;
constexpr uint32_t kMakeThing = 0x112be8u, kIterateList = 0x113bc0u, kRandf = 0x112a30u;
constexpr uint32_t kMakeSpark1 = 0x1130d4u, kMakeExhaust1 = 0x113388u;
constexpr uint32_t kDustPhysics = 0x112cd0u, kSparkPhysics = 0x112df8u, kExhaustPhysics = 0x1132c4u,
                   kSmokePhysics = 0x1137d8u, kExplosionPhysics = 0x113554u;
using libs::kRand;
constexpr uint32_t kMsRecolorPod = 0x1213acu;

// The placement matrix of an object (its pod's +20).
inline uint32_t matrix_of(PPCContext* ctx, uint32_t object) { return rd32(ctx, rd32(ctx, object + obj::kPod) + kPodMatrix); }

}  // namespace tessel::game::effects
