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
// The class bits of a character in that table.
constexpr uint32_t kClassSpace = 1, kClassLower = 8, kClassUpper = 16, kClassDigit = 32;
inline uint32_t char_class(PPCContext* ctx, uint32_t c) { return rd8(ctx, rd32(ctx, kClassTablePointer) + (c & 0xffu)); }

// The snippet library's result for a snippet it does not know (or none).
constexpr uint32_t kErrNoSnippet = 0xE13E1009u;

// Kernel selectors (folio 1), by ordinal: the kernel's services that
// translated code reaches through the selector path. CreateItemVA's is the
// runtime's (create_item_va makes the same call).
constexpr uint32_t kFindTagArg = 1, kAllocMem = 2, kFreeMem = 3, kCheckIO = 4, kExit = 8, kGetMemInfo = 16,
                   kScavengeMem = 17, kSampleSystemTimeTT = 21, kVcprintf = 24, kConvertTimerTicksToTimeVal = 27,
                   kUniversalInsertNode = 28, kCheckItem = 29, kMemMove = 31, kMemSet = 33,
                   kLookupItem = 34, kAllocMemMasked = 35, kFindNamedNode = 36, kPrepList = 37, kGetCacheInfo = 38,
                   kRemNode = 40, kAddTail = 42, kRemTail = 43, kAddHead = 44, kRemHead = 45, kFlushDCache = 51,
                   kWriteBackDCache = 52, kAllocMemDebug = 57, kFreeMemDebug = 59, kDeleteDeviceStackList = 68,
                   kOpenDeviceStack = 69, kCloseDeviceStack = 70, kCreateItemVA = kOrdinalCreateItemVA,
                   kCreateThreadVA = 84, kUnimportByName = 100, kImportByName = 103, kIsMasterCPU = 105,
                   kDebugPutStr = 118, kCreateItem = 119, kDebugPutChar = 120, kWaitIO = 129, kWaitPort = 130,
                   kDoIO = 132, kFlushDCacheAll = 136, kAbortIO = 141, kSendIO = 142, kFreeSignal = 143,
                   kAllocSignal = 144, kGetMsg = 146, kReplyMsg = 147, kSendMsg = 150, kSendSmallMsg = 151,
                   kGetThisMsg = 152, kCloseItem = 159, kLockSemaphore = 160, kUnlockSemaphore = 161, kOpenItem = 162,
                   kFindItem = 163, kDeleteItem = 164, kSendSignal = 165, kWaitSignal = 166,
                   kCreateBufferedMsg = 168, kCreateIOReq = 170, kCreateMsg = 171, kCreateMsgPort = 172,
                   kCreateSemaphore = 174, kCreateSmallMsg = 175, kFindNamedItem = 176,
                   kCreateSpinLock = 205, kDeleteSpinLock = 206, kFindCurrentModule = 262, kVaArg = 267,
                   kPrintf = 309, kPrintError = 310, kPrintfSysErr = 311, kStrlen = 312, kStrcpy = 315, kStrncpy = 316, kStrcat = 317,
                   kStrcmp = 320, kToUpper = 322, kSprintf = 324, kCreateThread = 555, kGetTEReadPointer = 558,
                   kSetTEWritePointer = 561, kObtainSpinLock = 566, kReleaseSpinLock = 567;
// printf of the image's format with its integer arguments in r4, r5, ...
// from call site site; returns r3.
inline uint32_t print(PPCContext* ctx, uint32_t format, uint32_t site, std::initializer_list<uint32_t> args = {}) {
    uint32_t reg = 4;
    for (uint32_t a : args) ctx->r[reg++] = a;
    ctx->r[3] = format;
    return selector_call(ctx, 1, kPrintf, site);
}

// LockSemaphore's flags: wait until the semaphore is free; take it shared.
constexpr uint32_t kLockWait = 1, kLockShared = 2;
// The signal a task's creator receives when the task ends.
constexpr uint32_t kChildEnded = 0x10u;

// AllocMem's flags: fill the block with byte 0 (the fill byte is the low
// eight bits), keep the requested size in front of the block. FreeMem's
// (and DSFreeMem's) size for a block that kept its size: -1, the kernel
// reads the size there.
constexpr uint32_t kZeroFill = 0x100u, kSizeTracked = 0x200u;
constexpr uint32_t kTrackedSize = 0xFFFFFFFFu;

// IOInfo (36 bytes): what SendIO and DoIO are asked to do: the command, its
// flags and options, the offset, the buffer sent and its length, the buffer
// received into and its length, and a word for the caller.
constexpr uint32_t kIoCommand = 0, kIoFlags = 4, kIoOptions = 8, kIoOffset = 12, kIoSendBuffer = 16,
                   kIoSendLength = 20, kIoRecvBuffer = 24, kIoRecvLength = 28, kIoUserData = 32;
constexpr uint32_t kIoInfoSize = 36;
// The words of an IOInfo a request sets; every other word is 0.
struct IoInfo {
    uint32_t command = 0, flags = 0, options = 0, offset = 0, send = 0, send_length = 0, recv = 0, recv_length = 0;
};
// Device commands: the device's status (into a status record asked for 68
// bytes long, whose +8 is the block size) and a read of whole blocks (the
// offset a block number).
constexpr uint32_t kCmdStatus = 2, kCmdBlockRead = 195;
constexpr uint32_t kStatusSize = 68, kStatusBlockSize = 8;

// Clears size bytes at at with the kernel's memset from call site site.
inline void zero(PPCContext* ctx, uint32_t at, uint32_t size, uint32_t site) { kernel(ctx, kMemSet, site, {at, 0, size}); }

// The IOInfo at info cleared (the kernel's memset from call site site), then
// the words of io written.
inline void set_io_info(PPCContext* ctx, uint32_t info, const IoInfo& io, uint32_t site) {
    zero(ctx, info, kIoInfoSize, site);
    wr32(ctx, info + kIoCommand, io.command);
    wr32(ctx, info + kIoFlags, io.flags);
    wr32(ctx, info + kIoOptions, io.options);
    wr32(ctx, info + kIoOffset, io.offset);
    wr32(ctx, info + kIoSendBuffer, io.send);
    wr32(ctx, info + kIoSendLength, io.send_length);
    wr32(ctx, info + kIoRecvBuffer, io.recv);
    wr32(ctx, info + kIoRecvLength, io.recv_length);
}

// File folio selectors (folio 4).
constexpr uint32_t kOpenFile = 0, kCloseFile = 1, kOpenDirectoryPath = 32, kReadDirectory = 33, kCloseDirectory = 34,
                   kOpenRawFile = 35, kCloseRawFile = 36, kReadRawFile = 37, kWriteRawFile = 38, kSeekRawFile = 39,
                   kGetRawFileInfo = 40;
// A file folio call (folio 4) with its arguments in r3, r4, ...; returns r3.
inline uint32_t fs(PPCContext* ctx, uint32_t ordinal, uint32_t site, std::initializer_list<uint32_t> args) {
    return os_call(ctx, kFileFolio, ordinal, site, args);
}
// OpenRawFile's modes: 0 reads an existing file, 1 writes, 2 creates the
// file anew (an existing one is removed).
constexpr uint32_t kRawModeRead = 0, kRawModeWrite = 1, kRawModeReplace = 2;
// RawFileInfo, the 40-byte record GetRawFileInfo fills: the file's byte
// count, its size in 2,048-byte blocks and the block size, and the
// position (a reader stands at the end when it equals the byte count).
namespace raw_info {
constexpr uint32_t kSize = 40, kBytes = 8, kBlocks = 12, kBlockSize = 16, kPosition = 20;
}  // namespace raw_info

// Audio folio selectors (folio 6).
constexpr uint32_t kACreateMixerTemplate = 8, kAUnloadInstrument = 17, kAGetAudioResourceInfo = 19,
                   kAGetCueSignal = 23, kALoadInstrument = 27, kAGetAudioItemInfo = 28, kALoadInsTemplate = 32,
                   kAGetAudioTime = 35, kAGetAudioFrameCount = 37, kAReadProbePart = 38, kAAbortTimerCue = 41,
                   kAResumeInstrument = 44, kAPauseInstrument = 45, kAMonitorAttachment = 50,
                   kALinkAttachments = 51, kAStartAttachment = 54, kAConnectInstrumentParts = 57,
                   kASignalAtAudioTime = 58, kADisconnectInstrumentParts = 59, kAReadKnobPart = 60,
                   kAStopInstrument = 67, kAReleaseInstrument = 68, kAStartInstrument = 69, kASetKnobPart = 70;
// Audio folio tags: a sample's width in bytes, length in bytes, data
// address and no-copy flag; an attachment's flags; an instrument start's
// amplitude and sample rate (f32 bits).
constexpr uint32_t kTagWidth = 22, kTagLength = 35, kTagAddress = 36, kTagAttachFlags = 40, kTagNoCopy = 65,
                   kTagAmplitude = 78, kTagRate = 79;

}  // namespace tessel::game::libs

namespace tessel::game {

// ---- the condition register and XER, as translated code sets and tests them ----
// Condition-register field n (0 = the top four bits) and its bits.
constexpr uint32_t kCrLt = 8, kCrGt = 4, kCrEq = 2, kCrSo = 1;
constexpr uint32_t cr_shift(uint32_t field) { return 28 - 4 * field; }
inline uint32_t cr_field(uint32_t cr, uint32_t field) { return (cr >> cr_shift(field)) & 0xf; }
inline uint32_t with_cr_field(uint32_t cr, uint32_t field, uint32_t bits) {
    return (cr & ~(0xfu << cr_shift(field))) | ((bits & 0xf) << cr_shift(field));
}
// The four bits an unordered float compare of a with b sets.
inline uint32_t fcmp_bits(float a, float b) {
    if (a != a || b != b) return kCrSo;
    return a < b ? kCrLt : (a > b ? kCrGt : kCrEq);
}
// cr0 as a record-form or signed compare against 0 leaves it (SO from XER).
inline void set_cr0_signed(PPCContext* ctx, int32_t v) {
    const uint32_t bits = (v < 0 ? kCrLt : (v > 0 ? kCrGt : kCrEq)) | ((ctx->xer >> 31) & 1);
    ctx->cr = with_cr_field(ctx->cr, 0, bits);
}
// cr0 as an unsigned compare of a with b leaves it.
inline void set_cr0_unsigned(PPCContext* ctx, uint32_t a, uint32_t b) {
    const uint32_t bits = (a < b ? kCrLt : (a > b ? kCrGt : kCrEq)) | ((ctx->xer >> 31) & 1);
    ctx->cr = with_cr_field(ctx->cr, 0, bits);
}

// XER's carry bit.
constexpr uint32_t kXerCa = 0x20000000u;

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
