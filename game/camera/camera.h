// The race camera and what it leans on: the RaceCamera record and its
// points, track regions, the camera's track geometry and the echo zones.
// The words, records and guest addresses the camera units share.
#pragma once

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/race/race_records.h"
#include "game/scene/scene.h"

namespace tessel::game::camera {

// ---- the race camera record (RaceCamera, 512 bytes) ------------------------------
constexpr uint32_t kRaceCamera = 0x181c10u, kRaceCameraSize = 512;
namespace cam {
constexpr uint32_t kEyeTween = 0, kTargetTween = 72;       // CameraTweens, 72 bytes each
constexpr uint32_t kFollow0 = 144, kFollow1 = 172;         // CameraFollows, 28 bytes each
constexpr uint32_t kStartWord = 200;                       // 0 at race start
constexpr uint32_t kCountdown = 204;                       // frames until view 1
constexpr uint32_t kHeading = 208;                         // f32: minus the car's heading
constexpr uint32_t kCarMatrix = 212;                       // the player car's world matrix
constexpr uint32_t kEye = 292, kTarget = 308;              // CameraPoints
constexpr uint32_t kPoints = 324, kPointCount = 11;        // destination points P0..P10
constexpr uint32_t kView = 500;                            // current view 0..7
constexpr uint32_t kRegion = 504;                          // camera region of last frame, 0 = none
constexpr uint32_t kEntry = 508;                           // camera entry in use
}  // namespace cam
// CameraPoint: x, y, z, w floats.
constexpr uint32_t kPointSize = 16;
inline constexpr uint32_t point(uint32_t k) { return cam::kPoints + kPointSize * k; }

// ---- guest data of the module ----------------------------------------------------------
constexpr uint32_t kFollowStartX = 0x177720u, kFollowStartZ = 0x177738u;
constexpr uint32_t kDefaultRegionLists = 0x17779cu, kDefaultRegions = 0x17775cu;
constexpr uint32_t kCameraEntryLengths = 0x1777b0u;
constexpr uint32_t kFixedPoint = 0x17bcecu;

// ---- words of other subsystems ------------------------------------------------------------
using racing::kTrackData;
using scene::kCameraMatrixWord, scene::kMirrorCameraMatrixWord, scene::kCameraAreaWord, scene::kCameraModeWord;
using racing::kRacePaused;
namespace track = scene::track;
constexpr uint32_t kTrackPointSize = 32;

// ---- constants of the image ---------------------------------------------------------------
constexpr uint32_t kZ = 0x109540u;  // the zero the code compares signs with; a list's end mark
// 1.0: the intersection quadratic's fourth factor, the bias an outline's corner count
// and the follow camera's surface height take, and the share of the way a glide covers.
constexpr uint32_t kOne = 0x109558u;
constexpr uint32_t kLengthBias = 0x109560u;  // added to a squared length before its root

// ---- routines, by guest address -----------------------------------------------------------
constexpr uint32_t kTestRegion = 0x1082b0u, kFindRegion = 0x108368u;
constexpr uint32_t kTriHeight = 0x10798cu, kGetHeight = 0x1079f0u, kIntersection = 0x107c50u;
using libs::kAffineProduct, libs::kPointTransform, libs::kRowProduct, libs::kSin, libs::kCos;
using libs::kRecipSqrt, libs::kSqrtOneStep, libs::kAtan2f, libs::kRand;
constexpr uint32_t kRandMask = 0xffff;  // the part of a rand() result the camera and its effects draw

}  // namespace tessel::game::camera

// ---- the race camera's routines and the kernels they call ----------------------------
namespace tessel::game::camera {
constexpr uint32_t kTweenTo = 0x108e4cu, kTweenInit = 0x108b60u, kTweenDo = 0x108c88u, kSetPoints = 0x108fd8u;
constexpr uint32_t kFollowInit = 0x108804u, kFollow = 0x108840u, kNewReplay = 0x10844cu;
using libs::kMemMove;
}  // namespace tessel::game::camera
