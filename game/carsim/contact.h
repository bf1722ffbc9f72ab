// Track contact: the quad mesh (SimQuad, 32 bytes per node, read from QMF
// text), the search record of one quad (SimMeshInfo, 348 bytes), one
// point's contact search (SimContact, 788 bytes), the surface tables, the
// game-image constants of the patch arithmetic and the guest addresses of
// the contact routines.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/physics/objects.h"

namespace tessel::game::carsim {

// SimQuad.
namespace quad {
constexpr uint32_t kSize = 32;
constexpr uint32_t kPos = 0, kLink0 = 12, kLink1 = 16, kLink2 = 20, kLink3 = 24, kKind = 28, kFlags = 29;
constexpr uint32_t kSurface = 30;
constexpr uint8_t kFlagPassEdge = 0x10, kFlagWall = 0x20;
constexpr uint32_t link(uint32_t k) { return kLink0 + 4 * k; }
// Whether the quad at q is a wall.
inline bool is_wall(PPCContext* ctx, uint32_t q) { return (rd8(ctx, q + kFlags) & kFlagWall) != 0; }
}  // namespace quad

// SimMeshInfo.
namespace info {
constexpr uint32_t kSize = 348;
constexpr uint32_t kQuad = 0, kPoint = 4, kDu = 16, kDv = 28, kNormal = 40, kU = 52, kV = 56, kCtrl = 60;
constexpr uint32_t kFrame = 252, kDiag = 288, kEvaluated = 289, kSkip = 290;
constexpr uint32_t kTri1Normal = 292, kTri1Vertex = 304, kTri1Depth = 308;
constexpr uint32_t kTri2Normal = 312, kTri2Vertex = 324, kTri2Depth = 328, kDepth = 332, kDepthVec = 336;
constexpr uint32_t ctrl(uint32_t k) { return kCtrl + 12 * k; }
}  // namespace info

// SimContact.
namespace contact {
constexpr uint32_t kSize = 788;
constexpr uint32_t kWorkInfo = 0, kResultInfo = 4, kQuad = 8, kBestDist2 = 12, kAcceptDist2 = 16;
constexpr uint32_t kMaxDist2 = 20, kQuads = 24, kQuadCount = 28, kContact = 32, kHaveCandidate = 33;
constexpr uint32_t kWheelFrame = 34, kSkipTicks = 35, kRough = 36, kScanWindow = 40, kScanLeft = 44;
constexpr uint32_t kPoint = 48, kVelocity = 52, kAxis = 56, kHorizon = 60, kQuadsEnd = 68, kScanQuad = 72;
constexpr uint32_t kInfoA = 76, kInfoB = 424, kSurfaceTable = 772, kKeepNormal = 776, kSurface = 780;
constexpr uint32_t kSurfaceEntry = 784;
}  // namespace contact

// SimSurfaceTable and SimSurfaceEntry.
namespace surface {
constexpr uint32_t kCount = 0, kEntries = 4, kWallIndex = 8;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kGripStatic = 0, kGripSlide = 4, kStiffness = 8, kBumperFriction = 12;
constexpr uint32_t kSurfaceStiffness = 16, kRollingResistance = 20, kRoughScale = 24, kRoughAmplitude = 28;
}  // namespace surface

// Game-image constants of the patches and the contact search.
constexpr uint32_t kC0 = 0x145190u;  // c0 .. c9 at 4-byte steps: the cubic's coefficients
constexpr uint32_t kC1 = 0x145194u;  // also the patch coordinate of a quad's centre
constexpr uint32_t kHorizonScale = 0x1451acu;  // c7 in the patch formulas
constexpr uint32_t kZ = 0x1451b8u;
constexpr uint32_t kKCenter = 0x1451bcu, kKMinLen = 0x1451c0u, kKAngle = 0x1451c4u, kKNoise = 0x1451c8u;
constexpr uint32_t kStartLateral = 0x1451ccu, kHeightMin = 0x1451d0u, kHeightEdge = 0x1451d4u;
constexpr uint32_t kDist2Edge = 0x1451d8u;
constexpr uint32_t kLateralTol = 0x1451a0u;  // c4
constexpr uint32_t kHeaderFormat = 0x1451dcu, kNodeFormat = 0x145202u, kQmfSource = 0x1451f7u;
constexpr uint32_t kEdgeJumpTable = 0x144b3cu;
constexpr uint32_t kNoiseTable = 0x180e80u;
constexpr uint32_t coefficient(uint32_t k) { return kC0 + 4 * k; }

// The contact routines.
constexpr uint32_t kAscgets = kTextBase + 0x435f0u;
constexpr uint32_t kProcessQmfData = kTextBase + 0x43c7cu;
constexpr uint32_t kReadQmfFile = kTextBase + 0x439e8u;
constexpr uint32_t kSetStartPosOrient = kTextBase + 0x43834u;
constexpr uint32_t kGetQuadCenterOrient = kTextBase + 0x43664u;
constexpr uint32_t kCalcCatmulCoeffs = kTextBase + 0x423f0u;
constexpr uint32_t kCatmInterpolate = kTextBase + 0x424ccu;
constexpr uint32_t kSetArrayPoints = kTextBase + 0x42890u;
constexpr uint32_t kCatmul3DInfo = kTextBase + 0x4265cu;
constexpr uint32_t kCatmul3D = kTextBase + 0x43248u;
constexpr uint32_t kSetupMeshInfo = kTextBase + 0x42a98u;
constexpr uint32_t kQuickTestQuad = kTextBase + 0x42ae0u;
constexpr uint32_t kCalcNormal = kTextBase + 0x42c8cu;
constexpr uint32_t kFindConvexDiag = kTextBase + 0x42f5cu;
constexpr uint32_t kCalcContactDepth = kTextBase + 0x43120u;
constexpr uint32_t kInitContacttyp = kTextBase + 0x432c4u;
constexpr uint32_t kRestartContactSearch = kTextBase + 0x4344cu;
constexpr uint32_t kFindQuad = kTextBase + 0x45064u;
constexpr uint32_t kCopyContactData = kTextBase + 0x442c8u;
constexpr uint32_t kTestQuad = kTextBase + 0x445f4u;
constexpr uint32_t kRandomSurface = kTextBase + 0x4434cu;
constexpr uint32_t kAddRandomSurface = kTextBase + 0x4455cu;
constexpr uint32_t kCheckWallQuad = kTextBase + 0x44050u;
constexpr uint32_t kMakeQuadList = kTextBase + 0x43f18u;
constexpr uint32_t kCopyQuadmesh = kTextBase + 0x43510u;

// The game library's routines the contact code calls.
constexpr uint32_t kSscanf = kTextBase + 0x7595cu;
constexpr uint32_t kFgets = kTextBase + 0x74628u;
constexpr uint32_t kWeightedSum = kTextBase + 0x45220u;
using libs::kSin, libs::kCos, libs::kQuickNormalize;

// Turns the 3x3 orientation at m by the angle a about one axis: cos and sin
// of a from the math library (called from site and site + 8), then the
// row rotation routine with (m, sin, cos) from site + 20.
void rotate_by_angle(PPCContext* ctx, uint32_t m, float a, uint32_t rotation, uint32_t site);

// The shared vector steps (dot and cross with the guest's rounding order).
using physics::Vec3;
using physics::rd_vec;
using physics::wr_vec;
using physics::dot;
using physics::cross;
using physics::sub;
using physics::add;
using physics::mul;

}  // namespace tessel::game::carsim
