// The game's 2D layer: command-list snippets, texture records loaded from
// UTF texture files, their load lists, sprites and fonts. Record layouts
// (as named offsets, each checked against its record's size), guest
// addresses and small helpers shared by the game/twod units.
#pragma once

#include <cstdint>

#include "game/gstate/gstate.h"
#include "game/libs/libs.h"

namespace tessel::game::twod {

using gs::kernel;
using gs::routine;

// ---- CltSnippet: a prebuilt run of command words (8 bytes) ----------------------
namespace snip {
constexpr uint32_t kData = 0;       // u32 address of the words, 0 = none
constexpr uint32_t kSize = 4;       // u16 words in use
constexpr uint32_t kAllocated = 6;  // u16 words owned, 0 = borrowed or none
constexpr uint32_t kRecord = 8;
static_assert(kAllocated + 2 == kRecord);
}  // namespace snip

// ---- UtfTexture: a loaded texture, owned by its caller (28 bytes) ----------------
namespace utf {
constexpr uint32_t kDbl = 0;      // CltSnippet: destination-blend attributes
constexpr uint32_t kTxAttr = 8;   // CltSnippet: texture attributes
constexpr uint32_t kLoad = 16;    // TexLoadRect address
constexpr uint32_t kPip = 20;     // TexPip address
constexpr uint32_t kHeader = 24;  // TexHeader address
constexpr uint32_t kRecord = 28;
static_assert(kTxAttr == kDbl + snip::kRecord && kLoad == kTxAttr + snip::kRecord && kHeader + 4 == kRecord);
}  // namespace utf

// ---- TexHeader (32 bytes) ----------------------------------------------------------
namespace hdr {
constexpr uint32_t kFlags = 0;
constexpr uint32_t kWidth = 4;  // of the smallest level
constexpr uint32_t kHeight = 8;
constexpr uint32_t kLodCount = 12;
constexpr uint32_t kBitsPerTexel = 16;
constexpr uint32_t kExpansion = 20;
constexpr uint32_t kLods = 24;         // level block: TexLod entries, then the texels
constexpr uint32_t kCompression = 28;  // TexCompression, 0 = not compressed
constexpr uint32_t kRecord = 32;
static_assert(kCompression + 4 == kRecord);
}  // namespace hdr

// ---- TexLod: one entry of the level table (8 bytes) --------------------------------
namespace lod {
constexpr uint32_t kSize = 0;
constexpr uint32_t kData = 4;
constexpr uint32_t kRecord = 8;
static_assert(kData + 4 == kRecord);
}  // namespace lod

// ---- TexLoadRect: what a load list brings into texture RAM (44 bytes) --------------
namespace rect {
constexpr uint32_t kHeader = 0;
constexpr uint32_t kFirstLod = 4;  // u16
constexpr uint32_t kLodCount = 6;  // u16
constexpr uint32_t kUMode = 8;     // u16
constexpr uint32_t kVMode = 10;    // u16
constexpr uint32_t kWidth = 12;    // u16
constexpr uint32_t kHeight = 14;   // u16
constexpr uint32_t kX = 16;        // u16
constexpr uint32_t kY = 18;        // u16
constexpr uint32_t kTram = 20;
constexpr uint32_t kTramSize = 24;
constexpr uint32_t kList = 28;   // CltSnippet owning the whole list
constexpr uint32_t kState = 36;  // CltSnippet viewing its tail
constexpr uint32_t kRecord = 44;
static_assert(kState == kList + snip::kRecord && kState + snip::kRecord == kRecord);
}  // namespace rect

// ---- TexPip: a palette (16 bytes) ----------------------------------------------------
namespace pip {
constexpr uint32_t kData = 0;
constexpr uint32_t kFirst = 4;  // u16
constexpr uint32_t kCount = 6;  // u16
constexpr uint32_t kList = 8;   // CltSnippet
constexpr uint32_t kRecord = 16;
static_assert(kList + snip::kRecord == kRecord);
}  // namespace pip

// ---- TexCompression: four u16 source types, four u32 constants (24 bytes) ----------
namespace comp {
constexpr uint32_t kSrcType = 0;   // u16 x 4
constexpr uint32_t kConstant = 8;  // u32 x 4
constexpr uint32_t kRecord = 24;
static_assert(kConstant + 16 == kRecord);
}  // namespace comp

// ---- UtfChunkIndex: the reader's index of one file (64 bytes) ------------------------
namespace chunks {
constexpr uint32_t kBuffer = 0;
// Data addresses in this order; the sizes follow at kSizes + the same offset.
constexpr uint32_t kM2TX = 4, kM2PI = 8, kM2TD = 12, kM2TA = 16, kM2DB = 20, kM2CI = 24, kM2LR = 28;
constexpr uint32_t kFileSize = 32;
constexpr uint32_t kSizes = 32;  // size of the chunk at offset o: kSizes + o
constexpr uint32_t kRecord = 64;
static_assert(kSizes + kM2LR + 4 == kRecord);
}  // namespace chunks

// ---- TwoDSprite: one textured rectangle of the 2D layer (144 bytes) -----------------
namespace sprite {
constexpr uint32_t kFlags = 0;
constexpr uint32_t kNext = 4;
constexpr uint32_t kCorners = 8;  // 4 x {f32 x, f32 y}: top-left, bottom-left, top-right, bottom-right
constexpr uint32_t kMatrix = 40;  // 9 x f32
constexpr uint32_t kTextureKey = 76;
constexpr uint32_t kTexture = 80;  // the embedded UtfTexture
constexpr uint32_t kDbl = kTexture + utf::kDbl;
constexpr uint32_t kTxAttr = kTexture + utf::kTxAttr;
constexpr uint32_t kLoad = kTexture + utf::kLoad;
constexpr uint32_t kPip = kTexture + utf::kPip;
constexpr uint32_t kHeader = kTexture + utf::kHeader;
constexpr uint32_t kTextureShare = 108;  // share counts: 4-byte blocks, 0 = none
constexpr uint32_t kPipShare = 112;
constexpr uint32_t kAttrShare = 116;
constexpr uint32_t kULeft = 120;  // f32 texture edges
constexpr uint32_t kVTop = 124;
constexpr uint32_t kURight = 128;
constexpr uint32_t kVBottom = 132;
constexpr uint32_t kDepth = 136;          // f32 W of every vertex
constexpr uint32_t kConstantLevel = 140;  // kNoLevel = none
constexpr uint32_t kNoLevel = 255;
constexpr uint32_t kRecord = 144;
static_assert(kTextureShare == kTexture + utf::kRecord && kConstantLevel + 4 == kRecord);
static_assert(kTextureKey == kMatrix + 36 && kMatrix == kCorners + 32);

constexpr uint32_t kVisible = 0x80000000u;
constexpr uint32_t kBoundsTest = 0x40000000u;
constexpr uint32_t kReloadTexture = 0x20000000u;
constexpr uint32_t kReloadAttributes = 0x10000000u;
constexpr uint32_t kOwnPalette = 0x08000000u;
}  // namespace sprite

// Bits per texel of a header, from its expansion type: the colour depth
// counts when colour is present (three times with bit 12), the alpha depth
// when alpha is present, and bit 9 adds one.
constexpr uint32_t header_bits_per_texel(uint32_t e) {
    const uint32_t colour = (e & 0x400u) ? (e & 15u) * ((e & 0x1000u) ? 3u : 1u) : 0u;
    const uint32_t alpha = (e & 0x800u) ? (e >> 4) & 15u : 0u;
    return colour + alpha + ((e >> 9) & 1u);
}

// A 32-bit shift as the guest's lists need it: counts of 32 or more, and
// negative counts, give 0.
constexpr uint32_t shl(uint32_t v, int32_t s) { return (s < 0 || s >= 32) ? 0u : v << s; }
constexpr uint32_t shr(uint32_t v, int32_t s) { return (s < 0 || s >= 32) ? 0u : v >> s; }

// ---- guest addresses ---------------------------------------------------------------
constexpr uint32_t kCopySnippet = kTextBase + 0x4ad10;
constexpr uint32_t kCopySnippetData = kTextBase + 0x4ad4c;
constexpr uint32_t kInitSnippet = kTextBase + 0x4ada8;
constexpr uint32_t kFreeSnippet = kTextBase + 0x4adc0;
constexpr uint32_t kAllocSnippet = kTextBase + 0x4ae18;
constexpr uint32_t kAllocSnippetMemcall = kTextBase + 0x4ae88;
constexpr uint32_t kTRAMLoadTexture = kTextBase + 0x4af10;
constexpr uint32_t kTRAMLoadPip = kTextBase + 0x4af64;
constexpr uint32_t kTELoadTexAttr = kTextBase + 0x4afb8;
constexpr uint32_t kFreePip = kTextBase + 0x4b034;
constexpr uint32_t kFreeTexture = kTextBase + 0x4b100;
constexpr uint32_t kFreeAttributes = kTextBase + 0x4b224;
constexpr uint32_t kCreatePipList = kTextBase + 0x4fc38;
constexpr uint32_t kCreateTxLoadListMMDMA = kTextBase + 0x4fdc4;
constexpr uint32_t kCreateTxLoadListTexLoad = kTextBase + 0x501b4;
constexpr uint32_t kCreateTxLoadList = kTextBase + 0x5087c;
constexpr uint32_t kDrawSprites = kTextBase + 0x4b798;
constexpr uint32_t kPositionSprite = kTextBase + 0x4c0c4;
constexpr uint32_t kSetSpritePriority = kTextBase + 0x4c0d4;
constexpr uint32_t kLoadSpriteMemcall = kTextBase + 0x4c128;
constexpr uint32_t kFreeSprite = kTextBase + 0x4c340;
constexpr uint32_t kCopySpriteMemcall = kTextBase + 0x4c380;
constexpr uint32_t kInsertSprite = kTextBase + 0x4c514;
constexpr uint32_t kPrintSnippetInfo = kTextBase + 0x4c5ac;
constexpr uint32_t kAllocDblListMemcall = kTextBase + 0x4cd90;
constexpr uint32_t kSetDblMemcall = kTextBase + 0x4ce78;
constexpr uint32_t kSetTxMemcall = kTextBase + 0x4d258;
constexpr uint32_t kApplyMatToPoints = kTextBase + 0x4d7a0;
constexpr uint32_t kPrintMatrix = kTextBase + 0x4d804;
constexpr uint32_t kPrintPoints = kTextBase + 0x4d860;
constexpr uint32_t kLoadFontMemcall = kTextBase + 0x4e8a0;
constexpr uint32_t kDrawText = kTextBase + 0x4e9f8;
constexpr uint32_t kLoadTexture = kTextBase + 0x4f948;
using gs::kGsReserve;
using libs::kFreeDebug, libs::kMallocDebug;

// The allocation address of the wrappers without an allocation routine:
// no routine lies there, so every allocation through it gives 0.
constexpr uint32_t kNoAllocator = 0x3F1000u;

// Pool word of two roles: the texture origin of a sprite's corners, and K,
// the lower bound of the sprites' bounds test and the clip line of their
// top and left edges.
constexpr uint32_t kTextureOrigin = 0x14c9fcu;

// The identifiers of the texture files' IFF forms and chunks (the texture
// reader's, and the raw loaders' for the pictures in a texture file).
namespace iff {
constexpr uint32_t kForm = 0x464F524Du, kCat = 0x43415420u, kTxtr = 0x54585452u;
constexpr uint32_t kM2TX = 0x4D325458u, kM2TD = 0x4D325444u, kM2PI = 0x4D325049u, kM2TA = 0x4D325441u,
                   kM2DB = 0x4D324442u, kM2LR = 0x4D324C52u, kM2CI = 0x4D324349u;
}  // namespace iff

// The command words of a sync: the flow register's write and its value.
using gs::kFlowHeader, gs::kFlowSync;

// Guest globals of the 2D layer.
constexpr uint32_t kKeyCounter = 0x180ff0u;   // the next texture key
constexpr uint32_t kUnitMatrix = 0x180ff8u;   // 2D unit matrix, restored after each use
constexpr uint32_t kTextureKey = 0x18ab78u;   // key of the texture last loaded; -1 = none
constexpr uint32_t kCosTable = 0x18ab80u;     // 360 x f32, cosine of each whole degree
constexpr uint32_t kTexloadListPending = 0x18b128u;  // byte: build the load list at the end

// Kernel ordinals (folio 1) beyond the graphics state's.
using libs::kMemMove, libs::kAllocMemDebug, libs::kFreeMemDebug, libs::kStrlen;

// Results.
constexpr uint32_t kErrNoSnippetMemory = 0xE13E1006u;
using libs::kErrNoSnippet;
constexpr uint32_t kErrPartialCompressed = 0xE13E1010u;
constexpr uint32_t kFailed = 0xffffffffu;

// The body of the wrappers that have no allocation routine: their _memcall
// routine at target, with register reg holding kNoAllocator.
inline void call_without_allocator(PPCContext* ctx, unsigned reg, uint32_t target, uint32_t site) {
    constexpr uint32_t kFrame = 32;
    frame_enter(ctx, kFrame);
    ctx->r[reg] = kNoAllocator;
    call(ctx, target, site);
    frame_leave(ctx, kFrame);
}

// GS_Reserve(gs, words) from call site site.
inline void reserve(PPCContext* ctx, uint32_t gs, uint32_t words, uint32_t site) {
    routine(ctx, kGsReserve, site, {gs, words});
}

// A fixed run of words at the GState's write pointer, its room reserved
// first (GS_Reserve from call site site).
inline void append_block(PPCContext* ctx, uint32_t gs, std::initializer_list<uint32_t> words, uint32_t site) {
    reserve(ctx, gs, static_cast<uint32_t>(words.size()), site);
    for (uint32_t w : words) append(ctx, gs, w);
}
template <size_t N>
void append_block(PPCContext* ctx, uint32_t gs, const uint32_t (&words)[N], uint32_t site) {
    reserve(ctx, gs, static_cast<uint32_t>(N), site);
    for (uint32_t w : words) append(ctx, gs, w);
}

// Writes n words into the snippet's words and sets its used count.
inline void fill_snippet(PPCContext* ctx, uint32_t snippet, const uint32_t* words, uint32_t n) {
    const uint32_t data = rd32(ctx, snippet + snip::kData);
    for (uint32_t i = 0; i < n; ++i) wr32(ctx, data + 4 * i, words[i]);
    wr16(ctx, snippet + snip::kSize, static_cast<uint16_t>(n));
}

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kTEInit = kTextBase + 0x4b29cu;
constexpr uint32_t kDrawBitmap = kTextBase + 0x4dc54u;

}  // namespace tessel::game::twod
