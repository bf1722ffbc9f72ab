// The scene and model system: the scene globals, model groups and their
// pods, material binding, the track's light chains, car models, the
// per-frame scan and draw of the world, shadow volumes, skid marks, the
// radar and mirror frame, the showroom and the crowd textures. The words,
// records and guest addresses its units share, and those other subsystems
// reach it by.
#pragma once

#include "game/draw3d/merc.h"
#include "game/game.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/race/race_records.h"
#include "game/shell/game_record.h"

namespace tessel::game::scene {

// ---- the scene globals (g_ms_globals, 144 bytes) ----------------------------------
constexpr uint32_t kMsGlobals = 0x187588u, kMsGlobalsSize = 144;
namespace ms {
constexpr uint32_t kAllocList = 0;           // head word of the model-list record
constexpr uint32_t kTrackObjects = 4;        // track world-object list
constexpr uint32_t kBackgroundObjects = 8;   // background world-object list
constexpr uint32_t kBackgroundGroup = 12;    // the track's background group
constexpr uint32_t kShadowGroup = 16;        // the track's shadow-volume group
constexpr uint32_t kMerc = 28;               // the MercContext
constexpr uint32_t kCarObjects = 32;         // car world-object list
constexpr uint32_t kMainProjection = 56;
constexpr uint32_t kMirrorProjection = 60;
constexpr uint32_t kCameraMatrix = 64;
constexpr uint32_t kMirrorCameraMatrix = 68;
constexpr uint32_t kDustEffects = 72;
constexpr uint32_t kSparkEffects = 76;
constexpr uint32_t kExplosionEffects = 80;
constexpr uint32_t kMainWidth = 84, kMainHeight = 88, kMirrorWidth = 92, kMirrorHeight = 96;
constexpr uint32_t kWorldHeightScale = 100;
constexpr uint32_t kMirrorBitmap = 104;
constexpr uint32_t kIoReqA = 112, kIoReqB = 116;
constexpr uint32_t kCameraArea = 120;
constexpr uint32_t kPlayerBodyMatrix = 124;
constexpr uint32_t kAreaWord = 128, kAreaMask = 132;
constexpr uint32_t kNoReader136 = 136;       // -1 after set-up
constexpr uint32_t kCameraMode = 140;
}  // namespace ms
constexpr uint32_t kMercWord = kMsGlobals + ms::kMerc;                  // 0x1875a4
// The camera's matrix while the race runs; the race code keeps its car model
// list in the same word while it loads and clears it when the race ends.
constexpr uint32_t kCameraMatrixWord = kMsGlobals + ms::kCameraMatrix;  // 0x1875c8
constexpr uint32_t kTrackObjectsWord = kMsGlobals + ms::kTrackObjects;              // 0x18758c
constexpr uint32_t kMirrorCameraMatrixWord = kMsGlobals + ms::kMirrorCameraMatrix;  // 0x1875cc
constexpr uint32_t kCameraAreaWord = kMsGlobals + ms::kCameraArea;                  // 0x187600
constexpr uint32_t kCameraModeWord = kMsGlobals + ms::kCameraMode;                  // 0x187614

// g_ms_active: the current model-list record (the race's is g_ms_globals;
// the front end's art loading, the car preview and the credits roll each
// point it at their own while they build).
constexpr uint32_t kCurrentLists = 0x17cf04u;
// The name string address model-building routines leave while they allocate;
// the race's scene set-up and the effect objects' pool clear it when done.
constexpr uint32_t kAllocName = 0x17cf00u;
constexpr uint32_t kMatrixTemplate = 0x17ce98u;  // copied by MS_NewMatrix
constexpr uint32_t kReferenceMatrix = 0x17d620u; // compared by MS_IsIdentity

// ---- records --------------------------------------------------------------------------
// MercContext words of the material that the scene and the car preview set:
// three light levels (+180, +184, +188) and the lit level.
constexpr uint32_t kMaterialLights = merc::kMaterial, kMaterialLit = merc::kMaterial + 12;

constexpr uint32_t kMatrixSize = 48;
constexpr uint32_t kMatrixX = 36, kMatrixY = 40, kMatrixZ = 44;  // translation

// BBox: origin x, y, z then size x, y, z.
constexpr uint32_t kBoxSize = 24, kBoxOrigin = 0, kBoxExtent = 12;

// Object header, shared by PodGroup and CarModel.
constexpr uint32_t kTypeFlags = 0, kNext = 4, kBBox = 8, kObjMatrix = 12;
constexpr uint32_t kTypeMask = 63;
constexpr uint32_t kHideMask = 0xffffff00u;
// PodGroup (76 bytes).
constexpr uint32_t kGroupSize = 76;
constexpr uint32_t kGroupMatrix = 16, kVisibilityRow = 20, kLodCount = 24, kLods = 28;
// PodLod (12 bytes) at kLods + 12 * level.
constexpr uint32_t kLodSize = 12, kTextureSet = 0, kPodCount = 4, kPods = 8;
inline constexpr uint32_t lod(uint32_t level) { return kLods + kLodSize * level; }

// Pod (36 bytes): the draw library's record. The scene binds +8 to a
// material set-up routine and points +32 at the material's colour record.
using merc::kPodSize, merc::kPodFlags, merc::kPodNext, merc::kPodSetup, merc::kPodTexture, merc::kPodGeometry,
      merc::kPodMatrix, merc::kPodLights, merc::kPodCallback, merc::kPodMaterial;
constexpr uint32_t kCullFlag = 4;
// Pod geometry record: its BBox first.
constexpr uint32_t kGeomVertices = 24, kGeomVertexCount = 32, kGeomIndices = 36;
constexpr uint32_t kVertexSize = 24, kVertexNormal = 12;
// Colour record: +12 the transparency value.
constexpr uint32_t kColourAlpha = 12;

// ---- the game record and the track -------------------------------------------------
using racing::kTrackData;
// The world's draw list of cones; the cone code links each cone's draw record in.
constexpr uint32_t kCones = 0x1876a0u;
// The active skid marks' list (pods linked through their +4 word), drawn with the world.
constexpr uint32_t kSkidMarks = 0x181b04u;
// TrackData is the race's record (race_records.h); the words only the scene
// and the camera read are named here. The word +68 (kHeadingRule) is the
// track's index: below 2 the start heading comes from +32, the camera picks
// its default start points by it, and the game record keeps a copy for the
// opponents' time tables. The checkpoint array +4 is also the centre line
// the camera searches.
namespace track {
using racing::track::kCheckpoints, racing::track::kFlags, racing::track::kHeadingRule, racing::track::kAtmosphere,
      racing::track::kEchoZones, racing::track::kSkidData;
// TrackPoint arrays (32-byte records): the first and second edge points (the
// first also stands in for edge line R in the heights of track 0), and the
// edge lines R and L.
constexpr uint32_t kEdgesA = 0, kEdgesB = 8, kEdgeR = 12, kEdgeL = 16;
constexpr uint32_t kPointCount = 20, kDrawAreas = 24;
constexpr uint32_t kChainA = 48, kChainB = 52, kNodeC = 56, kCombined = 60, kNodeD = 64;
constexpr uint32_t kCameraRegions = 72;
constexpr uint32_t kFogDistance = 112, kVisibilityRows = 116, kVisibilityEnabled = 120;
constexpr uint32_t kTurningGroup = 132;  // the turning wheel prop's model group
constexpr uint32_t kFogOn = 1;  // kFlags bit 0: fog on
}  // namespace track

// ---- routines of this subsystem, by guest address ----------------------------------
constexpr uint32_t kMsMyAlloc = 0x123a40u;
constexpr uint32_t kMsNewMatrix = 0x123b6cu;
constexpr uint32_t kMsAddGroup = 0x123888u;
constexpr uint32_t kMsAssignProperty = 0x1230f8u;
constexpr uint32_t kMsBBoxExtend = 0x125750u;
constexpr uint32_t kMsMyFreeList = 0x124de8u;
constexpr uint32_t kMsMakeOffscreen = 0x12159cu;
constexpr uint32_t kMsInitFrustrum = 0x121774u;
constexpr uint32_t kMsUpdateLoadedPodLodGroup = 0x1258f8u;
constexpr uint32_t kMsReverseLightSearch = 0x1252e8u;
constexpr uint32_t kMsCloneGroup = 0x12542cu;
constexpr uint32_t kMsAddBody = 0x123918u;
constexpr uint32_t kMsAddCar = 0x123d70u;
constexpr uint32_t kMsAddCarShowroom = 0x123f80u;
constexpr uint32_t kMsRotateTirePlane = 0x123c44u;
constexpr uint32_t kMsVectorCross = 0x123be4u;
constexpr uint32_t kMsScanList = 0x121a68u;
constexpr uint32_t kMsBillboardY = 0x1219c0u;
constexpr uint32_t kMsRenderList = 0x121fc8u;
constexpr uint32_t kMsRenderListSimple = 0x122194u;
constexpr uint32_t kMsSetCull = 0x121f90u;
constexpr uint32_t kMsDitherOff = 0x12229cu;
constexpr uint32_t kClearFrameBufferPartial = 0x12231cu;
constexpr uint32_t kMsRenderShadows = 0x12d494u;
constexpr uint32_t kSetupShadowVolume = 0x12ce84u, kSetupDarkenVolume = 0x12d0ccu;
constexpr uint32_t kMsFindClosestArea = 0x121694u;
constexpr uint32_t kSkidBegin = 0x12dec8u, kSkidUpdate = 0x12e0d0u;
constexpr uint32_t kSwaptexSettex = 0x13b398u;
constexpr uint32_t kRotateModelY = 0x124128u, kMoveLight = 0x124190u, kMoveLights = 0x1241e4u;
constexpr uint32_t kSrMercInit = 0x12436cu, kSrShowMerc = 0x1246b4u;

// ---- neighbours, by guest address ---------------------------------------------------
constexpr uint32_t kUpdateLoadedPod = 0x107118u, kUpdateLoadedPodUndo = 0x1072e0u;
constexpr uint32_t kMPreLight = 0x15e568u;
constexpr uint32_t kMInit = 0x15f5fcu, kMEnd = 0x15f7d8u;
constexpr uint32_t kMBoundsTest = 0x152568u;
using libs::kAffineProduct, libs::kPointTransform, libs::kPunt, libs::kRecipSqrt, libs::kSqrt;
using libs::kClearFrameBuffer, libs::kModifyGraphicsItemVA;
constexpr uint32_t kVectorNegate = 0x13d318u;
constexpr uint32_t kGsCreatIoReq = 0x11b700u;
using gs::kGsReserve;
constexpr uint32_t kGsClearFBZ = 0x11b36cu, kGsGetZBuffer = 0x11bb8cu;
constexpr uint32_t kUiIsFog = 0x131bc8u;
constexpr uint32_t kEfMakeSpark = 0x11323cu, kEfThreadSmoke = 0x113b18u;

// ---- kernel ordinals (folio 1) -------------------------------------------------------
using libs::kExit, libs::kMemMove, libs::kMemSet, libs::kLookupItem, libs::kCreateItemVA, libs::kDeleteItem,
      libs::kPrintf, libs::kSprintf;

// ---- shared steps -----------------------------------------------------------------------

// The address of the current TrackData (0 before a track is loaded).
inline uint32_t track_data(PPCContext* ctx) { return rd32(ctx, kTrackData); }
using game::record::gstate;
// The MercContext of the scene globals.
inline uint32_t merc_context(PPCContext* ctx) { return rd32(ctx, kMercWord); }

// MS_MyAlloc(bytes, no name) from call site site: the block's address, 0
// when the zone has no room.
inline uint32_t ms_alloc(PPCContext* ctx, uint32_t bytes, uint32_t site) {
    return routine(ctx, kMsMyAlloc, site, {bytes, 0});
}

// MS_AssignProperty(group, property, value) from call site site.
inline void assign_property(PPCContext* ctx, uint32_t group, uint32_t property, uint32_t value, uint32_t site) {
    routine(ctx, kMsAssignProperty, site, {group, property, value});
}

// Constant-pool words of the scene code: 0.0, 1.0, the main view's width,
// height and near plane, and the Merc words +92 and the light count.
constexpr uint32_t kSceneZero = 0x124e00u, kSceneOne = 0x124e1cu;
constexpr uint32_t kMainWidthConst = 0x124e24u, kMainHeightConst = 0x124e28u, kMainNearConst = 0x124e34u;
constexpr uint32_t kMerc92 = 0x124e3cu, kMercLights = 0x124e44u;
// Pool words several scene units read; the compiler shares one word among
// the roles that need the same value, so each is named for its first role.
constexpr uint32_t kMerc96 = 0x124e40u;        // the Merc word +96; the spark level above which a wheel sparks
constexpr uint32_t kSideThreshold = 0x124e7cu; // the side from which a car's far wheels go first; the showroom's turn divisor

}  // namespace tessel::game::scene
