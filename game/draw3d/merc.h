// The game's 3D draw library (the M_ routines): the MercContext and Pod
// layouts, the guest addresses of its routines, and the few helpers its
// translated units share. Most of the library is hand-written guest
// assembly whose routines hand values to each other in registers:
//
//   r4 the MercContext, r5 the next Pod, r6 the list write pointer minus 4
//   (every word is stored at r6 + 4 with r6 advancing), r7 the list limit,
//   r8 the PodGeometry, r9 the vertex buffer, r10 the current Pod, r12 the
//   light-list cursor, r14 the light-chain cursor (pre-increment like r6),
//   r15 the draw count, r16 the light's parameter block; CR holds the
//   pod's flags word.
//
// Branches between routines (computed ones through words in guest memory
// and the direct branch that ends a routine) are tail transfers, so the
// host stack does not grow per pod, pair or light.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game::merc {

// ---- MercContext (1,604 bytes) --------------------------------------------------
constexpr uint32_t kContextSize = 1604;
constexpr uint32_t kByteTable = 0;       // 32 bytes
constexpr uint32_t kSpecFloor = 32;      // lower bound of the specular word; bias
constexpr uint32_t kClipLow = 36;        // L: low clip bound of projected X and Y
constexpr uint32_t kPool = 32;           // pool constants +32..+88
constexpr uint32_t kColourCeiling = 52;  // numerator of the specular exponent
constexpr uint32_t kNear = 92, kFar = 96, kWidth = 100, kHeight = 104;
constexpr uint32_t kWorldToProj = 108;   // MercMatrix
constexpr uint32_t kVertexBuffer = 156;
constexpr uint32_t kSwitchTable = 160;   // current texture's texture-switch table
constexpr uint32_t kListPtr = 164, kListLimit = 168, kGState = 172, kReserve = 176;
constexpr uint32_t kMaterial = 180;      // 11 words; +208 the specular exponent
constexpr uint32_t kSpecExp = 208;
constexpr uint32_t kEyeWorld = 224, kEyeModel = 236;
constexpr uint32_t kLightSave = 248;
constexpr uint32_t kLightReturn = 304, kDrawRoutine = 308, kPodReturn = 312, kClipReturn = 320;
constexpr uint32_t kModelToProj = 324;   // MercMatrix
constexpr uint32_t kClipFloats = 372, kClipRegs = 448;
constexpr uint32_t kChainCursor = 504;   // the chain cursor starts here; never chain data
constexpr uint32_t kChain = 508, kChainEnd = 904;
// A pod's light list is read no further than this many entries: a list
// without its ending entry closes the chain there.
constexpr uint32_t kMaxLights = 4096;
constexpr uint32_t kFogColour = 1492, kSourceBase = 1496, kFbDepth = 1500, kDepthOffset = 1528;
constexpr uint32_t kFbDepth16 = 16, kFbDepth32 = 32;  // kFbDepth: the frame buffer's bits per pixel
constexpr uint32_t kMpRequest = 1532, kCapacity = 1536, kMpContext = 1540, kMpStack = 1544, kMpQueue = 1548;

// ---- Pod (36 bytes) and what it points to ---------------------------------------
constexpr uint32_t kPodFlags = 0, kPodNext = 4, kPodSetup = 8, kPodTexture = 12, kPodGeometry = 16, kPodMatrix = 20,
                   kPodLights = 24, kPodCallback = 28, kPodMaterial = 32;
constexpr uint32_t kPodSize = 36;
constexpr uint32_t kVertexRecord = 52;  // largest MercDrawVertex

// Pod flag bits, as the condition register sees them.
constexpr uint32_t kFlagNoSetup = 0x800000;     // cr2.lt
constexpr uint32_t kFlagNoTexture = 0x400000;   // cr2.gt
constexpr uint32_t kFlagCallFirst = 0x8000;     // cr4.lt
constexpr uint32_t kFlagAsmSetup = 0x4000;      // cr4.gt
constexpr uint32_t kFlagNoBounds = 0x2000;      // cr4.eq
constexpr uint32_t kFlagWorldOnly = 0x1000;     // cr4.so
constexpr uint32_t kFlagNearPlane = 0x100;      // cr5.so
constexpr uint32_t kFlagBothFaces = 0x8;        // cr7.lt
constexpr uint32_t kFlagClip = 0x2;             // cr7.eq
constexpr uint32_t kFlagCallAfter = 0x1;        // cr7.so

// ---- guest addresses ---------------------------------------------------------------
constexpr uint32_t kClistManager = kTextBase + 0x5f568;
constexpr uint32_t kEndAsm = kTextBase + 0x5f890;
constexpr uint32_t kStartAsm = kTextBase + 0x60354;
constexpr uint32_t kSaveAndCallC = kTextBase + 0x5fe14;
constexpr uint32_t kEndMP = kTextBase + 0x5fc18;
constexpr uint32_t kDrawA = kTextBase + 0x513e8;
constexpr uint32_t kLoopTest = kTextBase + 0x517dc;
constexpr uint32_t kLoopBody = kTextBase + 0x51458;
constexpr uint32_t kSetupDispatch = kTextBase + 0x51384;
constexpr uint32_t kCallbackDispatch = kTextBase + 0x51398;
constexpr uint32_t kTextureFlushTail = kTextBase + 0x5fd88;
constexpr uint32_t kLoadPodTexture = kTextBase + 0x5fd04;
constexpr uint32_t kLoadPodTextureNoUpdate = kTextBase + 0x5fd94;

// Kernel ordinals (folio 1).
using libs::kFreeMem, libs::kExit, libs::kMemMove, libs::kAllocMemMasked, libs::kGetCacheInfo, libs::kFlushDCache,
      libs::kIsMasterCPU, libs::kWaitIO, libs::kFlushDCacheAll, libs::kCreateSpinLock, libs::kDeleteSpinLock,
      libs::kPrintf, libs::kPrintfSysErr, libs::kGetTEReadPointer, libs::kObtainSpinLock, libs::kReleaseSpinLock,
      libs::kSetTEWritePointer;

// ---- shared rules ------------------------------------------------------------------

// The condition-register rules are the library's.
using game::kCrLt, game::kCrGt, game::kCrEq, game::kCrSo, game::cr_shift, game::cr_field, game::with_cr_field,
      game::fcmp_bits, game::set_cr0_signed, game::set_cr0_unsigned;

// The greater-than bits of cr fields 0 to 4: a vertex's clip outcode, as its
// compares with the screen edges (fields 0 to 3) and the near plane (4) leave it.
constexpr uint32_t kClipMask = 0x44444000u;

// The guest's floating select: a when x >= 0 (-0 included), b otherwise
// and when x is not a number.
inline float fsel(float x, float a, float b) { return x >= 0.0f ? a : b; }

// The source-format code of the frame buffer the context draws into, as a
// list's blend instructions take it: 3 for 32 bits per pixel, else 2.
inline uint32_t fb_source_format(PPCContext* ctx, uint32_t mc) {
    return rd32(ctx, mc + kFbDepth) == kFbDepth32 ? 3u : 2u;
}

// Stores a word at r6 + 4 and advances r6, as every list write does.
inline void put_word(PPCContext* ctx, uint32_t w) {
    ctx->r[6] += 4;
    wr32(ctx, ctx->r[6], w);
}

// A flush tail: r3 = M_ClistManagerC, then the branch to M_SaveAndCallC,
// which returns to the caller of the tail with r6/r7 on the next list.
void flush_tail(PPCContext* ctx);

// The two-processor branch of M_Draw (r3 = pods, r4 = the first context;
// r3 = the draw count), and the end of that mode on a list overflow of
// context mc (false when no two-processor draw is running).
void draw_two_processors(PPCContext* ctx);
bool end_mp_on_overflow(PPCContext* ctx, uint32_t mc);

// The per-pod words of the pod loop (and of the pre-lighting pass): M = P x W
// into f0..f11 from the context's world-to-view matrix and the pod's matrix
// P, whose rows stay in f12..f20; then M stored at +324, the eye in pod
// space, the material copy and its normalised word 7.
void model_to_projection(PPCContext* ctx, uint32_t mc, uint32_t pod_matrix);
void per_pod_words(PPCContext* ctx, uint32_t mc, uint32_t pod_matrix, uint32_t material);

// A light routine's work on a vertex pair, ending with r13, r21 and LR on
// the next record; returns the address the routine branches to (r21).
// light_step gives it for the translated function of a light routine of
// this library (null for any other function), so that the draw routines
// can run a pod's chain in one host frame instead of one tail transfer
// per light.
using LightStep = uint32_t (*)(PPCContext* ctx);
LightStep light_step(RecompFn fn);

// Appends a word to the light chain at r14 + 4 and advances r14.
void put_chain_word(PPCContext* ctx, uint32_t w);

// A one-line report under the [merc] tag; each call site keeps its own
// count, so a guest that repeats a fault cannot flood the log.
void report(uint32_t& count, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The material set-up routines (their addresses are the bound material words).
namespace setup {
constexpr uint32_t kDynLit = 0x100000u, kDynLitTex = 0x100194u, kDynLitFog = 0x10032cu, kDynLitFogTex = 0x100588u,
                   kDynLitSpecTex = 0x1007e8u, kDynLitEnv = 0x100a2cu, kDynLitFogEnv = 0x100b90u,
                   kDynLitSpecEnv = 0x100df0u, kPreLit = 0x101034u, kPreLitTex = 0x1011c8u, kPreLitFog = 0x101360u,
                   kPreLitFogTex = 0x1015bcu, kPreLitFogTrans = 0x10181cu, kDynLitTrans = 0x101d54u,
                   kDynLitTransTex = 0x10203cu, kDynLitTransEnv = 0x102328u, kPreLitTransTex = 0x102614u,
                   kDynLitFogTrans = 0x102900u, kPreLitTrans = 0x102e38u;
}  // namespace setup

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kMDraw = kTextBase + 0x50e34u;
constexpr uint32_t kMSetCamera = kTextBase + 0x5fe74u;
constexpr uint32_t kMSort = kTextBase + 0x60098u;
constexpr uint32_t kMatrixLookAt = kTextBase + 0x603fcu;
constexpr uint32_t kMatrixPerspective = kTextBase + 0x6070cu;

}  // namespace tessel::game::merc
