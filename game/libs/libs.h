// Game library routines that host code enters directly by their guest
// addresses' host functions, on the calling guest context.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "runtime/ppc_context.h"

// Library routines other subsystems call, by their guest addresses.
namespace tessel::game::libs {

// Matrix and vector kernels: r3 = destination, r4 = vector or matrix, r5 = matrix.
constexpr uint32_t kAffineProduct = kTextBase + 0x3d160u;
constexpr uint32_t kPointTransform = kTextBase + 0x3d220u;
constexpr uint32_t kMatrixTimesVector = kTextBase + 0x3d250u;      // M · v
constexpr uint32_t kTransposedTimesVector = kTextBase + 0x3d288u;  // Mᵀ · v
constexpr uint32_t kRowProduct = kTextBase + 0x3d290u;
constexpr uint32_t kTranspMulMat = kTextBase + 0x49e60u;           // C = A · B

// Scalar kernels: sine and cosine of f1, the reciprocal square roots and
// the square roots.
constexpr uint32_t kSin = kTextBase + 0x45c00u;
constexpr uint32_t kCos = kTextBase + 0x45c08u;
constexpr uint32_t kRecipSqrt = kTextBase + 0x4abe8u;
constexpr uint32_t kRsqrt2 = kTextBase + 0x4ac10u;
constexpr uint32_t kSqrtOneStep = kTextBase + 0x4ac64u;
constexpr uint32_t kSqrt = kTextBase + 0x4aca0u;
// Sine and cosine of a from call site site.
inline float sine(PPCContext* ctx, float a, uint32_t site) { return float_routine(ctx, kSin, site, {a}); }
inline float cosine(PPCContext* ctx, float a, uint32_t site) { return float_routine(ctx, kCos, site, {a}); }

// Rotations and normalisation.
constexpr uint32_t kWxrot = kTextBase + 0x4a100u, kXrot = kTextBase + 0x4a164u;
constexpr uint32_t kWyrot = kTextBase + 0x4a1c8u, kYrot = kTextBase + 0x4a22cu;
constexpr uint32_t kWzrot = kTextBase + 0x4a290u, kZrot = kTextBase + 0x4a384u;
constexpr uint32_t kQuickNormalize = kTextBase + 0x4a78cu;
constexpr uint32_t kNormalize = kTextBase + 0x4a81cu;

// The car simulation's fatal stop.
constexpr uint32_t kPunt = kTextBase + 0x4aaacu;

// Command-list snippets.
constexpr uint32_t kClearFrameBuffer = kTextBase + 0x7143cu;
constexpr uint32_t kSetDblAttribute = kTextBase + 0x718f0u;
constexpr uint32_t kSetSrcToCurrentDest = kTextBase + 0x71d74u;
constexpr uint32_t kClearSnippet = kTextBase + 0x721a4u;

// The math library.
constexpr uint32_t kAtan2f = kTextBase + 0x72434u;
constexpr uint32_t kAtanf = kTextBase + 0x72518u;
constexpr uint32_t kModff = kTextBase + 0x726e0u;
constexpr uint32_t kPowf = kTextBase + 0x72804u;
constexpr uint32_t kTanf = kTextBase + 0x72c7cu;

// Items, tags, devices and I/O requests.
constexpr uint32_t kDeletePatchCmdBuilder = kTextBase + 0x72f78u;
constexpr uint32_t kConvertFPTagData = kTextBase + 0x7336cu;
constexpr uint32_t kCreateAttachment = kTextBase + 0x73394u;
constexpr uint32_t kCreateAttachmentVA = kTextBase + 0x733d4u;
constexpr uint32_t kCreateDeviceStackListVA = kTextBase + 0x73478u;
constexpr uint32_t kCreateInstrument = kTextBase + 0x73734u;
constexpr uint32_t kCreateKnob = kTextBase + 0x73778u;
constexpr uint32_t kCreateMPIOReq = kTextBase + 0x737b8u;
constexpr uint32_t kCreateTimerIOReq = kTextBase + 0x739a0u;
constexpr uint32_t kDeleteMPIOReq = kTextBase + 0x73bb4u;
constexpr uint32_t kDeleteTimerIOReq = kTextBase + 0x73c28u;
constexpr uint32_t kDispatchMPFunc = kTextBase + 0x73c9cu;
constexpr uint32_t kModifyGraphicsItemVA = kTextBase + 0x73ddcu;
constexpr uint32_t kOpenAudioFolio = kTextBase + 0x73de8u;
constexpr uint32_t kSampleSystemTime = kTextBase + 0x73fa4u;

// The C library.
constexpr uint32_t kFgetc = kTextBase + 0x7478cu;
constexpr uint32_t kFreeDebug = kTextBase + 0x74bf4u;
constexpr uint32_t kMallocDebug = kTextBase + 0x757d4u;
constexpr uint32_t kRand = kTextBase + 0x75848u;

// Library words of the game image.
constexpr uint32_t kVectorK = kTextBase + 0x4aa68u;  // the vector routines' K: squared-length floor, short result
constexpr uint32_t kErrorWord = 0x181190u;           // errno
constexpr uint32_t kClassTablePointer = 0x3f1004u;   // the character-class table's address

}  // namespace tessel::game::libs

namespace tessel::game {

// An attribute list: two equal blocks of register writes (clear bits, then
// set bits) in a snippet's words. words: the list's length; partner: the
// distance from a clear-block word to its set-block word; preset: the
// (index, word) pairs of a new list, every other word 0.
struct AttributeListKind {
    uint32_t words;
    uint32_t partner;
    const uint32_t (*preset)[2];
    uint32_t preset_count;
};
extern const AttributeListKind kDblAttributeList;  // 58 words, destination blender
extern const AttributeListKind kTxAttributeList;   // 18 words, texture mapper

// The default list in a snippet that has just received kind.words words:
// its size, the words cleared with the kernel's memset (from call site
// site), then the preset words.
void attribute_list_defaults(PPCContext* ctx, const AttributeListKind& kind, uint32_t snippet, uint32_t site);

// Sets attribute r4 to value r5 in the list of snippet r3 (not 0) through
// the attribute table at `table` (12 bytes per attribute: mask, shift,
// clear-block word index). An empty snippet first gets its words from
// alloc_routine (r3 = snippet, r4 = kind.words, r5 = allocator; a negative
// r3 is returned) and the default list. An entry naming a word outside the
// list's blocks answers `refused` with nothing written. Returns 0 when set.
uint32_t set_list_attribute(PPCContext* ctx, const AttributeListKind& kind, uint32_t table, uint32_t alloc_routine,
                            uint32_t allocator, uint32_t refused, uint32_t site);

}  // namespace tessel::game

extern "C" {
// CreateAttachment(r3 instrument, r4 sample, r5 tag array or 0): r3 = the
// attachment item, 0 or a negative error.
uint64_t FN_CreateAttachment__73394(PPCContext* ctx);
// CLT_SetSrcToCurrentDest(r3 GState): points the destination blender's
// source read at the current destination bitmap.
uint64_t FN_CLT_SetSrcToCurrentDest__71d74(PPCContext* ctx);
}
