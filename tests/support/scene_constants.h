// The scene and model system's image data in a synthetic game image: the
// constant-pool floats, tables and strings its routines read from guest
// memory, with values chosen so that tests can tell them apart. plant()
// writes every one; tests name the values through this header.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::scene_image {

// Floats of the constant pool, by guest address.
constexpr uint32_t kZero = 0x124e00u;           // K0: 0
constexpr uint32_t kOne = 0x124e1cu;            // K1: 1
constexpr uint32_t kFrustumLeft = 0x124e18u;    // -1
constexpr uint32_t kFrustumDepth = 0x124e20u;   // 2
constexpr uint32_t kMainWidth = 0x124e24u;      // 320
constexpr uint32_t kMainHeight = 0x124e28u;     // 240
constexpr uint32_t kMirrorWidth = 0x124e2cu;    // 128
constexpr uint32_t kMirrorHeight = 0x124e30u;   // 40
constexpr uint32_t kMainNear = 0x124e34u;       // 1.5
constexpr uint32_t kMirrorNear = 0x124e38u;     // 2.5
constexpr uint32_t kMerc92 = 0x124e3cu;         // 3
constexpr uint32_t kMerc96 = 0x124e40u;         // 0.5 (also the spark threshold)
constexpr uint32_t kMercLights = 0x124e44u;     // 0.25 (also the body-switch threshold)
constexpr uint32_t kTransparency = 0x124e6cu;   // 0.75

// The visibility scan and car drawing.
constexpr uint32_t kBillboardBias = 0x124e48u;  // 1
constexpr uint32_t kReplayNear = 0x124e4cu;     // 20
constexpr uint32_t kReplayFar = 0x124e50u;      // 40
constexpr uint32_t kMirrorNear2 = 0x124e54u;    // 10: the mirror view's near threshold
constexpr uint32_t kMainNear2 = 0x124e58u;      // 50: the main view's near, the mirror's far
constexpr uint32_t kMainFar = 0x124e5cu;        // 100
constexpr uint32_t kCentreFactor = 0x124e60u;   // 0.5
constexpr uint32_t kFineOffset1 = 0x124e64u;    // 0.125: MercContext +1528 for kind 1
constexpr uint32_t kFineOffset2 = 0x124e68u;    // 0.0625: MercContext +1528 for sparks
constexpr uint32_t kSwapThreshold = 0x124e70u;  // 0.5
constexpr uint32_t kTireBias = 0x124e74u;       // 0
constexpr uint32_t kSparkRange = 0x124e78u;     // 1
constexpr uint32_t kSideThreshold = 0x124e7cu;  // 180 (also the turntable's divisor)
constexpr float kReplayNearValue = 20, kReplayFarValue = 40, kMirrorNearValue = 10, kMainNearValue = 50,
                kMainFarValue = 100;
constexpr uint32_t kKindDrawLists = 0x17ce18u;  // entry k: kind k's head word
constexpr uint32_t kKindHeads[10] = {0,        0x187698u, 0x18769cu, 0x1876b0u, 0x1876b4u,
                                     0x1876b8u, 0x1876bcu, 0x1876acu, 0x1876c0u, 0x1876c4u};
constexpr uint32_t kBodyPodMasks = 0x17ce50u;   // pod 2's mask has bit 3 (8)
constexpr uint32_t kBodyPodMaskValues[6] = {0x100, 0x200, 0x8, 0x400, 0x800, 0x1000};

// Render lists: the clear snippet (three words).
constexpr uint32_t kClearSnippet = 0x1721a4u, kClearSnippetWords = 0x3f8000u;
constexpr uint32_t kClearSnippetContent[3] = {0xc1000001u, 0xc2000002u, 0xc3000003u};

// Shadow volumes.
constexpr uint32_t kWidthSplit = 0x12d7d4u;     // 2^31
constexpr uint32_t kLeastDepth = 0x12d7d8u;     // 1
constexpr uint32_t kRefFactor = 0x12d7dcu;      // 0.5
constexpr uint32_t kQuadDistance = 0x12d7e0u;   // 10000
constexpr uint32_t kTrack3Height = 0x12d7e4u;   // 50
constexpr uint32_t kQuadEdge = 0x12d7e8u;       // 0.25
constexpr uint32_t kQuadW = 0x12d7ecu;          // 1

// Skid marks.
constexpr uint32_t kSkidHalfWidth = 0x12e574u;  // 0.25
constexpr uint32_t kSkidTexHeight = 0x12e56cu;  // 64
constexpr uint32_t kSkidTexWidth = 0x12e570u;   // 32
constexpr uint32_t kSkidColours = 0x17d810u;    // type t: (0.1 (t + 1), 0.2 (t + 1), 0.3 (t + 1)), t = 0..3
constexpr float kSkidHalfWidthValue = 0.25f;

// Radar and mirror frame.
constexpr uint32_t kRadarRight = 0x124e04u;     // 100
constexpr uint32_t kRadarBottom = 0x124e08u;    // 80
constexpr uint32_t kRadarScale = 0x124e0cu;     // 2
constexpr uint32_t kRadarCentre = 0x124e10u;    // 40
constexpr uint32_t kUnsignedSplit = 0x124e14u;  // 2^31
constexpr uint32_t kRadarFrameSnippet = 0x17d1a4u, kRadarFrameWords = 0x17cf14u;   // 4 words
constexpr uint32_t kMirrorFrameSnippet = 0x17d3a0u, kMirrorFrameWords = 0x17d1acu; // 125 words
constexpr uint32_t kRadarFrameCount = 4, kMirrorFrameCount = 125;
constexpr uint32_t frame_word(uint32_t i) { return 0xf0000000u + i; }  // word i of either frame

// Showroom.
constexpr uint32_t kSpotDiagonal = 0x124e80u;   // 0.5
constexpr uint32_t kSwingLimit = 0x124e84u;     // 0.8
constexpr uint32_t kShowroomMerc96 = 0x124e88u; // 6
constexpr uint32_t kEyeTop = 0x124e8cu;         // 30
constexpr uint32_t kEyeStep = 0x124e90u;        // 4
constexpr uint32_t kEyeBottom = 0x124e94u;      // 10
constexpr uint32_t kSpinLow = 0x124e98u;        // 0
constexpr uint32_t kSpinStep = 0x124e9cu;       // 1
constexpr uint32_t kSpinHigh = 0x124ea0u;       // 5
constexpr uint32_t kEyeZ = 0x124ea4u;           // -50
constexpr uint32_t kTurnPeriod = 0x124ea8u;     // 360
constexpr uint32_t kTurnFactor = 0x124eacu;     // 3.25
constexpr uint32_t kLightSwing = 0x17ceccu;     // four (angle, speed): (0, 0.1) (0.2, -0.1) (0.4, 0.3) (-0.5, 0.2)
constexpr uint32_t kShowroomTarget = 0x17ceecu; // (0, 5, 0)
constexpr uint32_t kEyeHeight = 0x17cef8u;      // 20
constexpr uint32_t kSpinSpeed = 0x17cefcu;      // 2
constexpr uint32_t kFmtCarFile = 0x1250aeu;     // "car%d.img"
constexpr uint32_t kFmtTireFile = 0x1250d1u;    // "tire%d.img"

// Crowd textures.
constexpr uint32_t kFmtNoReadFile = 0x13b4d4u;  // "cannot read raw file\n"
constexpr uint32_t kFmtNoWriteFile = 0x13b508u; // "cannot write raw file\n"

constexpr float kMainWidthValue = 320.0f, kMainHeightValue = 240.0f;
constexpr float kMirrorWidthValue = 128.0f, kMirrorHeightValue = 40.0f;
constexpr float kTransparencyValue = 0.75f;

// Tables and words.
constexpr uint32_t kMatrixTemplate = 0x17ce98u;   // identity, translation (0, 0, 0)
constexpr uint32_t kReferenceMatrix = 0x17d620u;  // identity
constexpr uint32_t kLightTable = 0x17d650u;       // word 0 no routine, words 1..6 the light routines
constexpr uint32_t kLightTableWord0 = 0x00c0ffeeu;
constexpr uint32_t kLightRoutines[7] = {0, 0x152080u, 0x1520ccu, 0x15180cu, 0x152128u, 0x1523a4u, 0x1518b0u};
constexpr uint32_t kFixedNormal = 0x17ce44u;      // (0, 1, 0)

// Message strings (each printed as its own text).
constexpr uint32_t kFmtNoBitmap = 0x124eb0u;      // "no mirror bitmap\n"
constexpr uint32_t kFmtTextureMissing = 0x124ee7u;// "texture not in set\n"
constexpr uint32_t kFmtType9 = 0x125c63u;         // "type 9\n"
constexpr uint32_t kFmtUnknownType = 0x125c71u;   // "type %d?\n"

// Writes every item above into guest memory.
void plant(TestGuest& g);

}  // namespace tessel::testbed::scene_image
