// The shooter's AIFF sample loader: one AIFF or AIFF-C file becomes an
// audio sample item. The IFF folio scans the file, keeping COMM, INST and
// MARK as property chunks while an entry handler reads the SSND chunk's data
// into one heap block; the kept chunks become a 56-byte sample-info record,
// the record becomes a tag list, and the tag list makes the item. Every
// failure releases what was allocated on the way and answers a negative code.
#include "guests/shooter/sound.h"

namespace tessel::shooter {
namespace {

using namespace sound;

// Result codes of the loader itself.
constexpr uint32_t kNeedsChunk = 0xe18bf107u, kNotAiff = 0xe18bf112u, kTagsFull = 0xe18bf115u;
constexpr uint32_t kNoMemory = 0xe18bf006u, kNoDataRecord = 0xd56d5006u, kIffEndOfFile = 0xd56d410au;

// Kernel (1) and IFF folio (2) ordinals.
constexpr uint32_t kDeleteParser = 1, kParse = 2, kReadChunk = 3, kRegisterProps = 7, kFindProp = 10,
                   kCurrentContext = 13, kAllocInfo = 15, kFreeInfo = 16, kFindInfo = 17, kStoreInfo = 18,
                   kEntryHandler = 20, kExitHandler = 21, kSeekChunk = 22, kIffOffset = 23, kCreateParser = 24,
                   kRemoveInfo = 25;
constexpr uint32_t kFill = 0x100u, kKeepSize = 0x200u;

constexpr uint32_t kAIFF = 0x41494646u, kAIFC = 0x41494643u, kSSND = 0x53534e44u, kFORM = 0x464f524du,
                   kCOMM = 0x434f4d4du, kINST = 0x494e5354u, kMARK = 0x4d41524bu, kData = 0x64617461u,
                   kNONE = 0x4e4f4e45u;

// Guest addresses of the image: the property-chunk table, the handlers the
// IFF folio calls back, the float constants and the message.
constexpr uint32_t kPropTable = 0x2d177cu, kHandleSsndAddr = 0x2d1954u, kParrotAddr = 0x2d17b4u,
                   kPurgeAddr = 0x2d1b3cu;
constexpr uint32_t kNotANumber = 0x2d1ef4u, kZero = 0x2d1104u, kTwoTo32 = 0x2d1108u, kTagsFullMessage = 0x2d15c8u;

// Shooter functions called by address.
constexpr uint32_t kDeleteInfoOff = 0x10bcc, kFindMarkerOff = 0x10c24,
                   kCreateInfoOff = 0x10c8c, kGetInfoOff = 0x10f80, kDecodeOff = 0x11034, kExtractOff = 0x1110c,
                   kFindSsndOff = 0x11180, kRatioOff = 0x111d4, kPropOff = 0x111f8, kToTagsOff = 0x112c8,
                   kScanOff = 0x115f0, kStoreInfoOff = 0x117d8, kStoreDataOff = 0x11890, kHandleSsndOff = 0x11954,
                   kStoreChunkOff = 0x11a84, kValidateOff = 0x11b80;

// The sample-info record.
constexpr uint32_t kInfoBytes = 56;
constexpr uint32_t kIData = 0, kIFrames = 4, kIBytes = 8, kIOffset = 12, kIFlags = 16, kIChannels = 20, kIBits = 21,
                   kIRatio = 22, kIType = 24, kILoops = 28, kIRate = 44, kIBaseNote = 48, kIDetune = 49,
                   kILowNote = 52, kIHighNote = 53, kILowVel = 54, kIHighVel = 55;
constexpr uint32_t kOwnsData = 1;

// The next marker of a MARK chunk: ID, position, then a counted name padded
// to an even length.
uint32_t next_marker(PPCContext* ctx, uint32_t marker) {
    return marker + 6 + ((rd8(ctx, marker + 6) + 2u) & ~1u);
}

// Stores a context record on the parser at level; a refused record is freed.
uint32_t keep_on_parser(PPCContext* ctx, uint32_t parser, uint32_t rec, uint32_t level, uint32_t site) {
    const uint32_t rc = os_call(ctx, 2, kStoreInfo, site, {parser, rec, level});
    if (!negative(rc)) return 0;
    os_call(ctx, 2, kFreeInfo, site + 0x10, {rec});
    return rc;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::sound;

extern "C" {

// The ratio an AIFC compression type names in its last character.
uint64_t FN_blastfield_GetAIFFCompressionRatio__111d4(PPCContext* ctx) {
    const uint32_t last = ctx->r[3] & 0xffu;
    ctx->r[3] = (last >= '1' && last <= '9') ? last - '0' : 1;
    return 0;
}

// An IFF handler that answers its user data.
uint64_t FN_blastfield_ParrotCB__117b4(PPCContext* ctx) {
    ctx->r[3] = ctx->r[4];
    return 0;
}

// Every marker's fixed bytes must lie inside the chunk, and the walk must end
// within it.
uint64_t FN_blastfield_ValidateAIFFMarkerChunk__11b80(PPCContext* ctx) {
    const uint32_t data = ctx->r[3], size = ctx->r[4];
    ctx->r[3] = kNeedsChunk;
    if (size < 2) return 0;
    const uint64_t end = uint64_t{data} + size;
    const uint32_t count = rd16(ctx, data);
    uint64_t marker = uint64_t{data} + 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (marker + 7 > end) return 0;
        marker = marker + 6 + ((rd8(ctx, static_cast<uint32_t>(marker + 6)) + 2u) & ~1u);
    }
    if (marker > end) return 0;
    ctx->r[3] = 0;
    return 0;
}

// The position of the marker with the ID's low 16 bits.
uint64_t FN_blastfield_FindMarker__10c24(PPCContext* ctx) {
    const uint32_t data = ctx->r[3], id = ctx->r[4] & 0xffffu;
    ctx->r[3] = kNeedsChunk;
    if (data == 0) return 0;
    const uint32_t count = rd16(ctx, data);
    uint32_t marker = data + 2;
    for (uint32_t i = 0; i < count; ++i, marker = next_marker(ctx, marker)) {
        if (rd16(ctx, marker) == id) {
            ctx->r[3] = rd32(ctx, marker + 2);
            return 0;
        }
    }
    return 0;
}

// An 80-bit extended-precision number as a single.
uint64_t FN_blastfield_DecodeAIFFFloat80__11034(PPCContext* ctx) {
    const uint32_t at_ = ctx->r[3];
    frame_enter(ctx, 16);
    const uint32_t sign_exp = rd16(ctx, at_), high = rd32(ctx, at_ + 2), low = rd32(ctx, at_ + 6);
    const uint32_t e = sign_exp & 0x7fffu;
    if (e == 0x7fffu) {
        ctx->f[1] = G(kNotANumber);
    } else if (high == 0 && low == 0) {
        ctx->f[1] = G(kZero);
    } else {
        const float fh = guest_utof(ctx, high, kDecodeOff + 0x48);
        const float fl = guest_utof(ctx, low, kDecodeOff + 0x58);
        ctx->f[1] = ppc_fma_single(fh, G(kTwoTo32), fl);
        ctx->r[3] = e - 16446u;
        call(ctx, at(kLdexpfOff), kDecodeOff + 0x70);
        if (sign_exp & 0x8000u) ctx->f[1] = f32_from_bits(bits_from_f32(ctx->f[1]) ^ 0x80000000u);
    }
    frame_leave(ctx, 16);
    return 0;
}

// A property chunk's data copied into a buffer (the rest cleared): its size, 0 when absent or empty.
uint64_t FN_blastfield_GetPropChunk__111f8(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], id = ctx->r[5], buffer = ctx->r[6], size = ctx->r[7];
    frame_enter(ctx, 16);
    const uint32_t prop = os_call(ctx, 2, kFindProp, kPropOff + 0x20, {parser, type, id});
    uint32_t result = 0;
    if (prop != 0) {
        const uint32_t high = rd32(ctx, prop), low = rd32(ctx, prop + 4), data = rd32(ctx, prop + 8);
        if (high != 0 || low != 0) {
            if (high == 0 && size > low) {
                os_call(ctx, 1, kMemmove, kPropOff + 0x50, {buffer, data, low});
                os_call(ctx, 1, kMemset, kPropOff + 0x60, {buffer + low, 0, size - low});
            } else {
                os_call(ctx, 1, kMemmove, kPropOff + 0x74, {buffer, data, size});
            }
            result = low;
        }
    }
    frame_leave(ctx, 16);
    ctx->r[3] = result;
    return 0;
}

// The data of the form's SSND information record, or 0.
uint64_t FN_blastfield_FindSSNDInfo__11180(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const uint32_t rec = os_call(ctx, 2, kFindInfo, kFindSsndOff + 0x1c, {ctx->r[3], ctx->r[4], kSSND, kSSND});
    ctx->r[3] = rec ? rd32(ctx, rec + 16) : 0;
    frame_leave(ctx, 16);
    return 0;
}

// Takes the data block out of its "data" record: the block, or 0.
uint64_t FN_blastfield_ExtractDataChunk__1110c(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const uint32_t rec = os_call(ctx, 2, kFindInfo, kExtractOff + 0x20, {ctx->r[3], ctx->r[4], ctx->r[5], kData});
    uint32_t block = 0;
    if (rec != 0) {
        block = rd32(ctx, rd32(ctx, rec + 16));
        os_call(ctx, 2, kRemoveInfo, kExtractOff + 0x40, {rec});
        os_call(ctx, 2, kFreeInfo, kExtractOff + 0x48, {rec});
    }
    ctx->r[3] = block;
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_blastfield_DeleteSampleInfo__10bcc(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    if (rec == 0) return 0;
    frame_enter(ctx, 16);
    if (rd8(ctx, rec + kIFlags) & kOwnsData)
        os_call(ctx, 1, kFreeMem, kDeleteInfoOff + 0x28, {rd32(ctx, rec + kIData), 0xffffffffu});
    os_call(ctx, 1, kFreeMem, kDeleteInfoOff + 0x38, {rec, kInfoBytes});
    frame_leave(ctx, 16);
    return 0;
}

// The record as sample tags, each only where it differs from the folio's default.
uint64_t FN_blastfield_SampleInfoToTags__112c8(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3], tags = ctx->r[4];
    const uint32_t end = tags + 8u * ctx->r[5];
    frame_enter(ctx, 16);
    uint32_t pos = tags;
    bool full = false;
    auto put = [&](uint32_t tag, uint32_t value) {
        if (full) return;
        if (pos >= end) {
            full = true;
            return;
        }
        wr32(ctx, pos, tag);
        wr32(ctx, pos + 4, value);
        pos += 8;
    };
    put(36, rd32(ctx, rec + kIData));
    put(24, rd32(ctx, rec + kIFrames));
    put(35, rd32(ctx, rec + kIBytes));
    if (rd8(ctx, rec + kIChannels) != 1) put(23, rd8(ctx, rec + kIChannels));
    if (rd8(ctx, rec + kIBits) != 16) put(49, rd8(ctx, rec + kIBits));
    if (rd8(ctx, rec + kIRatio) != 1) put(47, rd8(ctx, rec + kIRatio));
    if (rd32(ctx, rec + kIType) != 0) put(48, rd32(ctx, rec + kIType));
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t loop = rd32(ctx, rec + kILoops + 4 * i);
        if (loop != 0xffffffffu) put(31 + i, loop);
    }
    if (!full) {
        ctx->f[1] = rd_f32(ctx, rec + kIRate);
        call(ctx, at(kConvertFpOff), kToTagsOff + 0x1c0);
        put(79, ctx->r[3]);
    }
    if (rd8(ctx, rec + kIBaseNote) != 60) put(25, rd8(ctx, rec + kIBaseNote));
    if (rd8(ctx, rec + kIDetune) != 0) put(26, static_cast<uint32_t>(static_cast<int8_t>(rd8(ctx, rec + kIDetune))));
    if (rd8(ctx, rec + kILowNote) != 0) put(27, rd8(ctx, rec + kILowNote));
    if (rd8(ctx, rec + kIHighNote) != 127) put(28, rd8(ctx, rec + kIHighNote));
    if (rd8(ctx, rec + kILowVel) != 0) put(29, rd8(ctx, rec + kILowVel));
    if (rd8(ctx, rec + kIHighVel) != 127) put(30, rd8(ctx, rec + kIHighVel));
    put(0, 0);
    if (full) {
        os_call(ctx, 1, kPrintf, kToTagsOff + 0x2f0, {kTagsFullMessage});
        ctx->r[3] = kTagsFull;
    } else {
        ctx->r[3] = 0;
    }
    frame_leave(ctx, 16);
    return 0;
}

// The SSND information (file offset and size of the data) kept on the parser.
uint64_t FN_blastfield_StoreSSNDInfo__117d8(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], offset = ctx->r[5], bytes = ctx->r[6];
    frame_enter(ctx, 16);
    const uint32_t rec = os_call(ctx, 2, kAllocInfo, kStoreInfoOff + 0x30, {type, kSSND, kSSND, 8, 0});
    uint32_t rc = kNoMemory;
    if (rec != 0) {
        const uint32_t data = rd32(ctx, rec + 16);
        wr32(ctx, data, offset);
        wr32(ctx, data + 4, bytes);
        rc = keep_on_parser(ctx, parser, rec, 2, kStoreInfoOff + 0x60);
    }
    ctx->r[3] = rc;
    frame_leave(ctx, 16);
    return 0;
}

// A data block kept on the parser in a "data" record whose purge hook frees it.
uint64_t FN_blastfield_StoreDataChunk__11a84(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], id = ctx->r[5], level = ctx->r[6], block = ctx->r[7];
    frame_enter(ctx, 16);
    const uint32_t rec = os_call(ctx, 2, kAllocInfo, kStoreChunkOff + 0x34, {type, id, kData, 4, kPurgeAddr});
    uint32_t rc = kNoDataRecord;
    if (rec != 0) {
        wr32(ctx, rd32(ctx, rec + 16), block);
        rc = keep_on_parser(ctx, parser, rec, level, kStoreChunkOff + 0x5c);
    }
    ctx->r[3] = rc;
    frame_leave(ctx, 16);
    return 0;
}

// The rest of the SSND chunk read into a block of exactly its size.
uint64_t FN_blastfield_StoreSSNDData__11890(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], bytes = ctx->r[5];
    frame_enter(ctx, 16);
    uint32_t rc = kNoMemory;
    const uint32_t block = os_call(ctx, 1, kAllocMem, kStoreDataOff + 0x24, {bytes, kKeepSize});
    if (block != 0) {
        const uint32_t got = os_call(ctx, 2, kReadChunk, kStoreDataOff + 0x3c, {parser, block, bytes});
        if (got != bytes) {
            rc = negative(got) ? got : kNeedsChunk;
        } else {
            rc = call_r(ctx, kStoreChunkOff, kStoreDataOff + 0x6c, {parser, type, kSSND, 2, block});
            if (!negative(rc)) rc = 0;
        }
        if (rc != 0) os_call(ctx, 1, kFreeMem, kStoreDataOff + 0xa0, {block, 0xffffffffu});
    }
    ctx->r[3] = rc;
    frame_leave(ctx, 16);
    return 0;
}

// The IFF folio's entry handler for SSND: skips the header and offset, keeps
// where the data lies and, when asked, the data itself. 1 lets the parse go on.
uint64_t FN_blastfield_HandleSSND__11954(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], user = ctx->r[4];
    constexpr uint32_t kHeader = 8, kFrame = 32;
    frame_enter(ctx, kFrame);
    const uint32_t header = ctx->r[1] + kHeader;
    auto done = [&](uint32_t code) {
        ctx->r[3] = code;
        frame_leave(ctx, kFrame);
        return 0;
    };
    const uint32_t node = os_call(ctx, 2, kCurrentContext, kHandleSsndOff + 0x20, {parser});
    if (node == 0) return done(kNeedsChunk);
    const uint32_t type = rd32(ctx, node + 8), size_high = rd32(ctx, node + 16), size_low = rd32(ctx, node + 20);
    const uint32_t got = os_call(ctx, 2, kReadChunk, kHandleSsndOff + 0x44, {parser, header, 8});
    if (negative(got)) return done(got);
    if (got != 8) return done(kNeedsChunk);
    const uint32_t offset = rd32(ctx, header);
    if (size_high == 0 && uint64_t{offset} + 8 > size_low) return done(kNeedsChunk);
    uint32_t rc = os_call(ctx, 2, kSeekChunk, kHandleSsndOff + 0x88, {parser, offset, 1});
    if (negative(rc)) return done(rc);
    os_call(ctx, 2, kIffOffset, kHandleSsndOff + 0x98, {parser});
    const uint32_t file_offset = ctx->r[4];  // the low word of the 64-bit position
    if (negative(file_offset)) return done(file_offset);
    const uint32_t bytes = size_low - rd32(ctx, node + 28);
    rc = call_r(ctx, kStoreInfoOff, kHandleSsndOff + 0xc0, {parser, type, file_offset, bytes});
    if (negative(rc)) return done(rc);
    if ((user & 0xffu) && bytes != 0) {
        rc = call_r(ctx, kStoreDataOff, kHandleSsndOff + 0xe0, {parser, type, bytes});
        if (negative(rc)) return done(rc);
    }
    return done(1);
}

// The IFF folio's purge hook of a "data" record: frees its block and the record.
uint64_t FN_blastfield_PurgeDataChunk__11b3c(PPCContext* ctx) {
    const uint32_t rec = ctx->r[4];
    frame_enter(ctx, 16);
    os_call(ctx, 1, kFreeMem, kPurgeAddr - kTextBase + 0x20, {rd32(ctx, rd32(ctx, rec + 16)), 0xffffffffu});
    os_call(ctx, 2, kFreeInfo, kPurgeAddr - kTextBase + 0x2c, {rec});
    ctx->r[3] = 0;
    frame_leave(ctx, 16);
    return 0;
}

// Opens a parser on the file and runs it to the end of the AIFF or AIFC form.
uint64_t FN_blastfield_ScanAIFF__115f0(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], name = ctx->r[4], load = ctx->r[5];
    constexpr uint32_t kFrame = 32;
    frame_enter(ctx, kFrame);
    const uint32_t local = ctx->r[1] + 8;
    wr32(ctx, out, 0);
    wr32(ctx, local, 0);
    uint32_t rc = os_call(ctx, 2, kCreateParser, kScanOff + 0x34, {local, 0, 10, name, 0});
    const uint32_t parser = rd32(ctx, local);
    if (!negative(rc)) rc = os_call(ctx, 2, kRegisterProps, kScanOff + 0x48, {parser, kPropTable});
    for (uint32_t form : {kAIFF, kAIFC})
        if (!negative(rc)) rc = os_call(ctx, 2, kEntryHandler, kScanOff + 0x70, {parser, form, kSSND, 1, kHandleSsndAddr, load});
    for (uint32_t form : {kAIFF, kAIFC})
        if (!negative(rc)) rc = os_call(ctx, 2, kExitHandler, kScanOff + 0xb0, {parser, form, kFORM, 1, kParrotAddr, 0});
    if (!negative(rc)) {
        rc = os_call(ctx, 2, kParse, kScanOff + 0xe0, {parser, 0});
        if (rc == kIffEndOfFile) rc = kNotAiff;
    }
    if (negative(rc)) {
        os_call(ctx, 2, kDeleteParser, kScanOff + 0x108, {rd32(ctx, local)});
    } else {
        wr32(ctx, out, parser);
        rc = 0;
    }
    ctx->r[3] = rc;
    frame_leave(ctx, kFrame);
    return 0;
}

// The scanned parser's chunks as a sample-info record.
uint64_t FN_blastfield_CreateAIFFSampleInfo__10c8c(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], parser = ctx->r[4], flags = ctx->r[5];
    constexpr uint32_t kComm = 8, kInst = 32, kFrame = 64;
    frame_enter(ctx, kFrame);
    const uint32_t comm = ctx->r[1] + kComm, inst = ctx->r[1] + kInst;
    uint32_t rc = kNeedsChunk;
    uint32_t rec = 0;
    const uint32_t node = os_call(ctx, 2, kCurrentContext, kCreateInfoOff + 0x28, {parser});
    auto done = [&](uint32_t code) {
        if (code != 0 && rec != 0) call_r(ctx, kDeleteInfoOff, kCreateInfoOff + 0x2d0, {rec});
        if (code == 0) wr32(ctx, out, rec);
        ctx->r[3] = code;
        frame_leave(ctx, kFrame);
        return 0;
    };
    if (node == 0) return done(kNeedsChunk);
    const uint32_t type = rd32(ctx, node + 8);
    rec = os_call(ctx, 1, kAllocMem, kCreateInfoOff + 0x44, {kInfoBytes, kFill});
    if (rec == 0) return done(kNoMemory);
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, rec + kILoops + 4 * i, 0xffffffffu);
    wr8(ctx, rec + kIBaseNote, 60);
    wr8(ctx, rec + kIHighNote, 127);
    wr8(ctx, rec + kIHighVel, 127);

    if (call_r(ctx, kPropOff, kCreateInfoOff + 0x80, {parser, type, kCOMM, comm, 22}) == 0) return done(kNeedsChunk);
    wr32(ctx, rec + kIFrames, rd32(ctx, comm + 2));
    wr8(ctx, rec + kIChannels, rd8(ctx, comm + 1));
    wr8(ctx, rec + kIBits, rd8(ctx, comm + 7));
    // AIFF-C's 'NONE' is the plain big-endian PCM of AIFF: the folio's type 0.
    uint32_t compression = type == kAIFC ? rd32(ctx, comm + 18) : 0;
    if (compression == kNONE) compression = 0;
    wr32(ctx, rec + kIType, compression);
    wr8(ctx, rec + kIRatio, static_cast<uint8_t>(call_r(ctx, kRatioOff, kCreateInfoOff + 0xd0, {compression})));
    call_r(ctx, kDecodeOff, kCreateInfoOff + 0xe0, {comm + 8});
    wr_f32(ctx, rec + kIRate, ctx->f[1]);

    const uint32_t ssnd = call_r(ctx, kFindSsndOff, kCreateInfoOff + 0xf8, {parser, type});
    if (ssnd == 0) return done(kNeedsChunk);
    wr32(ctx, rec + kIBytes, rd32(ctx, ssnd + 4));
    wr32(ctx, rec + kIOffset, rd32(ctx, ssnd));
    if (!(flags & 1)) {
        const uint32_t data = call_r(ctx, kExtractOff, kCreateInfoOff + 0x128, {parser, type, kSSND});
        if (data == 0) return done(kNeedsChunk);
        wr32(ctx, rec + kIData, data);
        wr8(ctx, rec + kIFlags, static_cast<uint8_t>(rd8(ctx, rec + kIFlags) | kOwnsData));
    }

    if (call_r(ctx, kPropOff, kCreateInfoOff + 0x160, {parser, type, kINST, inst, 20}) != 0) {
        uint32_t markers = 0;
        const uint32_t prop = os_call(ctx, 2, kFindProp, kCreateInfoOff + 0x180, {parser, type, kMARK});
        if (prop != 0) {
            markers = rd32(ctx, prop + 8);
            rc = call_r(ctx, kValidateOff, kCreateInfoOff + 0x1a0, {markers, rd32(ctx, prop + 4)});
            if (negative(rc)) return done(rc);
        }
        wr8(ctx, rec + kIBaseNote, rd8(ctx, inst + 0));
        wr8(ctx, rec + kIDetune, rd8(ctx, inst + 1));
        wr8(ctx, rec + kILowNote, rd8(ctx, inst + 2));
        wr8(ctx, rec + kIHighNote, rd8(ctx, inst + 3));
        wr8(ctx, rec + kILowVel, rd8(ctx, inst + 4));
        wr8(ctx, rec + kIHighVel, rd8(ctx, inst + 5));
        for (uint32_t loop = 0; loop < 2; ++loop) {
            const uint32_t at_loop = inst + 8 + 6 * loop;
            if (rd16(ctx, at_loop) == 0) continue;
            for (uint32_t end = 0; end < 2; ++end) {
                rc = call_r(ctx, kFindMarkerOff, kCreateInfoOff + 0x220 + 0x20 * (2 * loop + end),
                             {markers, rd16(ctx, at_loop + 2 + 2 * end)});
                if (negative(rc)) return done(rc);
                wr32(ctx, rec + kILoops + 8 * loop + 4 * end, rc);
            }
        }
    }
    return done(0);
}

// Scan and describe one file between opening and closing the IFF folio.
uint64_t FN_blastfield_GetAIFFSampleInfo__10f80(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], name = ctx->r[4], flags = ctx->r[5];
    constexpr uint32_t kFrame = 32;
    frame_enter(ctx, kFrame);
    const uint32_t parser_word = ctx->r[1] + 8;
    wr32(ctx, out, 0);
    wr32(ctx, parser_word, 0);
    uint32_t rc = call_r(ctx, kOpenIffOff, kGetInfoOff + 0x28, {});
    if (!negative(rc)) {
        rc = call_r(ctx, kScanOff, kGetInfoOff + 0x40, {parser_word, name, (flags & 1) ? 0u : 1u});
        if (!negative(rc)) {
            rc = call_r(ctx, kCreateInfoOff, kGetInfoOff + 0x58, {out, rd32(ctx, parser_word), flags});
            if (!negative(rc)) rc = 0;
        }
        os_call(ctx, 2, kDeleteParser, kGetInfoOff + 0x6c, {rd32(ctx, parser_word)});
        call_r(ctx, kCloseIffOff, kGetInfoOff + 0x74, {});
    }
    ctx->r[3] = rc;
    frame_leave(ctx, kFrame);
    return 0;
}

// One AIFF or AIFF-C file as a sample item: the item, or a negative code.
uint64_t FN_blastfield_LoadSample__10b1c(PPCContext* ctx) {
    const uint32_t name = ctx->r[3];
    constexpr uint32_t kRecord = 8, kTags = 16, kTagEntries = 20, kFrame = kTags + 8 * kTagEntries + 16;
    frame_enter(ctx, kFrame);
    const uint32_t record = ctx->r[1] + kRecord, tags = ctx->r[1] + kTags;
    wr32(ctx, record, 0);
    uint32_t rc = call_r(ctx, kGetInfoOff, kLoadSampleOff + 0x24, {record, name, 0});
    if (!negative(rc)) rc = call_r(ctx, kToTagsOff, kLoadSampleOff + 0x3c, {rd32(ctx, record), tags, kTagEntries});
    if (!negative(rc)) {
        rc = call_r(ctx, kCreateSampleVaOff, kLoadSampleOff + 0x64, {1, name, 63, 1, 0xfffffffeu, tags, 0});
        // The item keeps the data block now.
        if (!negative(rc)) {
            const uint32_t rec = rd32(ctx, record);
            wr8(ctx, rec + kIFlags, static_cast<uint8_t>(rd8(ctx, rec + kIFlags) & ~kOwnsData));
        }
    }
    call_r(ctx, kDeleteInfoOff, kLoadSampleOff + 0x94, {rd32(ctx, record)});
    ctx->r[3] = rc;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_LoadSample__10b1c),
    SHOOTER_ROW(FN_blastfield_DeleteSampleInfo__10bcc),
    SHOOTER_ROW(FN_blastfield_FindMarker__10c24),
    SHOOTER_ROW(FN_blastfield_CreateAIFFSampleInfo__10c8c),
    SHOOTER_ROW(FN_blastfield_GetAIFFSampleInfo__10f80),
    SHOOTER_ROW(FN_blastfield_DecodeAIFFFloat80__11034),
    SHOOTER_ROW(FN_blastfield_ExtractDataChunk__1110c),
    SHOOTER_ROW(FN_blastfield_FindSSNDInfo__11180),
    SHOOTER_ROW(FN_blastfield_GetAIFFCompressionRatio__111d4),
    SHOOTER_ROW(FN_blastfield_GetPropChunk__111f8),
    SHOOTER_ROW(FN_blastfield_SampleInfoToTags__112c8),
    SHOOTER_ROW(FN_blastfield_ScanAIFF__115f0),
    SHOOTER_ROW(FN_blastfield_ParrotCB__117b4),
    SHOOTER_ROW(FN_blastfield_StoreSSNDInfo__117d8),
    SHOOTER_ROW(FN_blastfield_StoreSSNDData__11890),
    SHOOTER_ROW(FN_blastfield_HandleSSND__11954),
    SHOOTER_ROW(FN_blastfield_StoreDataChunk__11a84),
    SHOOTER_ROW(FN_blastfield_PurgeDataChunk__11b3c),
    SHOOTER_ROW(FN_blastfield_ValidateAIFFMarkerChunk__11b80),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
