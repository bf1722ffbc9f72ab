// Sound files on disc: an AIFF or AIFF-C file becomes a sound of a player
// from its header chunks alone (COMM geometry, where the SSND data lies,
// MARK markers named through INST's loops), parsed with the IFF folio; the
// file then stays open and its sample data is read later in whole device
// blocks straight into the spooler buffer it will play from.
#include "game/sound_libs/sound_libs.h"
#include "game/libs/libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kAllocMem, libs::kFreeMem, libs::kMemMove, libs::kMemSet, libs::kDoIO, libs::kCreateIOReq;
// Call numbers within the IFF folio, used through iff(). Opening and closing the folio are
// routines of the image and have addresses instead.
constexpr uint32_t kIffDeleteParser = 1, kIffParse = 2, kIffReadChunk = 3, kIffRegisterProps = 7;
constexpr uint32_t kIffFindProp = 10, kIffCurrentContext = 13, kIffAllocInfo = 15, kIffFreeInfo = 16;
constexpr uint32_t kIffFindInfo = 17, kIffStoreInfo = 18, kIffEntryHandler = 20, kIffExitHandler = 21;
constexpr uint32_t kIffSeekChunk = 22, kIffOffset = 23, kIffCreateParserVA = 24;
constexpr uint32_t kOpenIFFFolio = kTextBase + 0x73e8cu, kCloseIFFFolio = kTextBase + 0x732c4u;

// Packs four characters with the first in the top byte, as a big-endian word read from the file
// has them: "AIFF" becomes 0x41494646. The array reference of 5 accepts exactly four characters
// and the terminator, and the uint8_t casts keep a character above 0x7f from spreading its sign
// bit.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kAIFF = fourcc("AIFF"), kAIFC = fourcc("AIFC"), kSSND = fourcc("SSND"), kFORM = fourcc("FORM");
constexpr uint32_t kCOMM = fourcc("COMM"), kINST = fourcc("INST"), kMARK = fourcc("MARK"), kData = fourcc("data");

constexpr uint32_t kIffEndOfFile = 0xD56D410Au, kIffNoMemory = 0xD56D5006u;
constexpr uint32_t kTagFileName = 10;
using libs::kSizeTracked, libs::kTrackedSize;
// Handlers are registered for the current context, but infos are stored on the enclosing form. An
// info kept on the SSND chunk would go away with that chunk's context, before ParseAIFF can look
// for it.
constexpr uint32_t kWhereCurrent = 1, kWhereEnclosingForm = 2, kSeekFromCurrent = 1;

// Context node and property block of the IFF folio.
constexpr uint32_t kNodeType = 8, kNodeSizeHigh = 16, kNodeSizeLow = 20, kNodePositionLow = 28;
constexpr uint32_t kPropSizeLow = 4, kPropData = 8, kInfoPayload = 16;

// IoCommandInfo and the device status record.
using libs::kCmdStatus, libs::kCmdBlockRead, libs::kStatusSize, libs::kStatusBlockSize, libs::set_io_info;

// 22 bytes cover the 18 fixed bytes of COMM and the 4-byte compression type that AIFF-C adds. 256
// bytes hold the longest counted string, 255 characters, and its terminating zero.
constexpr uint32_t kCommBytes = 22, kInstBytes = 20, kNameBytes = 256;

uint32_t iff(PPCContext* ctx, uint32_t ordinal, uint32_t site, std::initializer_list<uint32_t> args) {
    return os_call(ctx, 2, ordinal, site, args);
}

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// ParseAIFF(&sound, player, name): the sound with its geometry, data offset
// and markers; the parser lives only for this call.
uint64_t FN_ParseAIFF__6f3cc(PPCContext* ctx) {
    // The arguments are copied out first, since the calls made below reuse the same registers.
    const uint32_t out = ctx->r[3], p = ctx->r[4], file = ctx->r[5];
    constexpr uint32_t kFrame = 400;
    in_frame(ctx, kFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t sound_at = frame + 8, parser_at = frame + 12, comm = frame + 16, inst = frame + 40;
        const uint32_t name = frame + 64;
        // Both words are cleared because the end of the function reads them on every path, even if
        // the scan or the allocation failed before writing them.
        wr32(ctx, sound_at, 0);
        wr32(ctx, parser_at, 0);
        uint32_t r = routine(ctx, kOpenIFFFolio, 0x6f3f8u, {});
        if (negative(r)) return r;
        // Load flag 0: the scan records where the sample data lies but does not read it into
        // memory.
        r = routine(ctx, kScanAIFF, 0x6f41cu, {parser_at, file, 0});
        const uint32_t parser = rd32(ctx, parser_at);
        uint32_t type = 0, s = 0;
        if (r == 0) {
            // The scan stops at the end of the form, so the current context is that form and its
            // type tells AIFF from AIFC.
            const uint32_t node = iff(ctx, kIffCurrentContext, 0x6f434u, {parser});
            if (node == 0) r = kErrNotSoundFile;
            else type = rd32(ctx, node + kNodeType);
        }
        if (r == 0 && routine(ctx, kGetPropChunk, 0x6f464u, {parser, type, kCOMM, comm, kCommBytes}) == 0)
            r = kErrNotSoundFile;
        uint32_t ssnd = 0;
        if (r == 0 && (ssnd = routine(ctx, kFindSSNDInfo, 0x6f47cu, {parser, type})) == 0) r = kErrNotSoundFile;
        if (r == 0) {
            const uint32_t channels = rd16(ctx, comm + 0), frames = rd32(ctx, comm + 2);
            // Bits per sample rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2, 16 bits
            // also 2, and 0 bits give 0, which is refused below.
            const uint32_t width = (rd16(ctx, comm + 6) + 7) / 8;
            // Plain AIFF has no compression type, so 0 is passed and the ratio comes out as 1.
            const uint32_t compression = type == kAIFC ? rd32(ctx, comm + 18) : 0;
            const uint32_t ratio = routine(ctx, kGetAIFFCompressionRatio, 0x6f4ccu, {compression});
            // The zero tests come first and keep the division from having a zero divisor. The last
            // test wants enough data for the promised frames: 1000 frames of 16-bit stereo at
            // ratio 1 need 4000 bytes, and 3996 bytes give 999 and are refused. At ratio 2, 2000
            // bytes are enough.
            if (frames == 0 || width == 0 || channels == 0 ||
                divu(rd32(ctx, ssnd + 4) * ratio, channels * width) < frames)
                r = kErrNotSoundFile;
            if (r == 0) r = routine(ctx, kSpAllocSound, 0x6f51cu, {sound_at, p, kSoundFileClass, frames, width, channels, ratio});
            s = rd32(ctx, sound_at);
            if (r == 0) wr32(ctx, s + sound::kDataOffset, rd32(ctx, ssnd + 0));
        }
        if (r == 0) {
            // INST and MARK are both optional: without INST the markers keep their own names, and
            // without MARK the sound simply gets none from the file. MARK varies in length, so it
            // is read in place and not copied into a fixed buffer.
            const bool has_inst = routine(ctx, kGetPropChunk, 0x6f550u, {parser, type, kINST, inst, kInstBytes}) != 0;
            const uint32_t block = iff(ctx, kIffFindProp, 0x6f568u, {parser, type, kMARK});
            if (block != 0) {
                const uint32_t data = rd32(ctx, block + kPropData);
                // The whole chunk is checked before the first marker is added, which is why the
                // loop below walks the records without bounds tests of its own.
                r = routine(ctx, kValidateAIFFMarkerChunk, 0x6f584u, {data, rd32(ctx, block + kPropSizeLow)});
                const uint32_t count = r == 0 && data != 0 ? rd16(ctx, data) : 0;
                uint32_t rec = data + 2;
                for (uint32_t i = 0; i < count && r == 0; ++i) {
                    // A marker that INST's loops refer to gets the special name; any other gets
                    // the string from its record. The name buffer is reused, so each decoded
                    // string overwrites the one before.
                    uint32_t marker_name = has_inst ? routine(ctx, kGetSpecialMarkerName, 0x6f5c0u, {inst, rd16(ctx, rec)}) : 0;
                    if (marker_name == 0) marker_name = routine(ctx, kDecodeAIFFPString, 0x6f5dcu, {name, rec + 6, kNameBytes});
                    r = routine(ctx, kSpAddMarker, 0x6f5f4u, {s, rd32(ctx, rec + 2), marker_name});
                    // Steps over the 2-byte id, the 4-byte position and the counted string padded
                    // to an even length. A 3-character name takes 6 + 4 = 10 bytes, a 4-character
                    // name 6 + 6 = 12. ValidateAIFFMarkerChunk uses the same step, and the two
                    // must stay alike.
                    rec += 6 + ((rd8(ctx, rec + 6) + 2u) & ~1u);
                }
            }
        }
        // The caller's word is written only on success. A failure while adding markers frees the
        // sound together with the markers it already has.
        if (r == 0)
            wr32(ctx, out, s);
        else
            routine(ctx, kSpFreeSound, 0x6f63cu, {rd32(ctx, sound_at)});
        // The property data and the SSND info belong to the parser, so it is deleted only after
        // everything needed has been taken into the sound.
        iff(ctx, kIffDeleteParser, 0x6f648u, {rd32(ctx, parser_at)});
        routine(ctx, kCloseIFFFolio, 0x6f650u, {});
        return r;
    });
    return 0;
}

// GetFileBlockSize(IO request): the device's block size from CMD_STATUS.
uint64_t FN_GetFileBlockSize__6f67c(PPCContext* ctx) {
    const uint32_t req = ctx->r[3];
    in_frame(ctx, 128, [&](uint32_t frame) -> uint32_t {
        const uint32_t io = frame + 8, status = frame + 48;
        set_io_info(ctx, io, {.command = kCmdStatus, .recv = status, .recv_length = kStatusSize}, 0x6f6a0u);
        const uint32_t r = kernel(ctx, kDoIO, 0x6f6d0u, {req, io});
        if (negative(r)) return r;
        const uint32_t block = rd32(ctx, status + kStatusBlockSize);
        // A block size of 0 becomes an error here because OpenSoundFile and ReadSoundFile divide
        // by it.
        return block == 0 ? kErrBadFile : block;
    });
    return 0;
}

// OpenSoundFile(sound, name): the file and an IO request on it, kept for the
// sound's life; the player's buffers must hold a unit with the blocks an
// unaligned unit can touch.
uint64_t FN_OpenSoundFile__6f708(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], file = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t f = libs::fs(ctx, libs::kOpenFile, 0x6f72cu, {file});
        if (negative(f)) return f;
        // The file, and below it the IO request, are stored in the sound as soon as they exist. If
        // a later step fails, the caller passes the sound to spFreeSound with them already
        // recorded.
        wr32(ctx, s + sound::kFile, f);
        const uint32_t req = kernel(ctx, kCreateIOReq, 0x6f74cu, {file, 0, f, 0});
        if (negative(req)) return req;
        wr32(ctx, s + sound::kIOReq, req);
        const uint32_t b = routine(ctx, kGetFileBlockSize, 0x6f760u, {req});
        if (negative(b)) return b;
        wr32(ctx, s + sound::kBlockSize, b);
        const uint32_t u = rd32(ctx, s + sound::kFrameInfo + frame_info::kBytesPerUnit);
        // The quotient is the largest number of blocks that u bytes can touch at the worst
        // alignment. With b = 2048 and u = 4 it is 4098 / 2048 = 2, as four bytes may straddle a
        // block boundary; with u = 2050 it is 6144 / 2048 = 3. The room for these blocks is added
        // to the unit size or the player's minimum, whichever is larger.
        const uint32_t needed = (u < player::kMinBufferSize ? player::kMinBufferSize : u) + b * ((u + 2 * b - 2) / b);
        if (rd32(ctx, rd32(ctx, s + sound::kPlayer) + player::kBufferSize) < needed) return kErrBufferTooSmall;
        return 0;
    });
    return 0;
}

// spAddSoundFile(&sound, player, name): parsed, opened and added; a failure
// leaves the player as it was.
uint64_t FN_spAddSoundFile__6f7e8(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], p = ctx->r[4], file = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        if (out == 0) return kErrNoResultWord;
        // Cleared before any work, so the caller finds 0 after a failure. The sound is built in a
        // local word and handed out only when complete.
        wr32(ctx, out, 0);
        const uint32_t local = frame + 8;
        wr32(ctx, local, 0);
        uint32_t r = routine(ctx, kParseAIFF, 0x6f82cu, {local, p, file});
        if (r == 0) r = routine(ctx, kOpenSoundFile, 0x6f844u, {rd32(ctx, local), file});
        // Covers both steps. If parsing failed, ParseAIFF has already freed its sound and the
        // local word is still 0; if opening failed, the word holds the parsed sound, which is
        // freed here.
        if (r != 0) {
            routine(ctx, kSpFreeSound, 0x6f864u, {rd32(ctx, local)});
            return r;
        }
        // The sound joins the player last, after its file is open and the buffer size has been
        // found sufficient.
        routine(ctx, kSpAddSound, 0x6f874u, {rd32(ctx, local)});
        wr32(ctx, out, rd32(ctx, local));
        return 0;
    });
    return 0;
}

// ReadFile(IO request, block, buffer, bytes): whole blocks by CMD_BLOCKREAD.
uint64_t FN_ReadFile__6f8a8(PPCContext* ctx) {
    const uint32_t req = ctx->r[3], block = ctx->r[4], buffer = ctx->r[5], count = ctx->r[6];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        const uint32_t io = frame + 8;
        // The offset is a block number, while the length is in bytes. ReadSoundFile passes a whole
        // multiple of the block size.
        set_io_info(ctx, io, {.command = kCmdBlockRead, .offset = block, .recv = buffer, .recv_length = count}, 0x6f8d0u);
        return kernel(ctx, kDoIO, 0x6f90cu, {req, io});
    });
    return 0;
}

// ReadSoundFile(sound, position, wanted, destination, capacity, -, &first,
// &whole, [&remainder]): whole blocks into the destination behind the
// carried bytes; the valid bytes start at an even distance from it.
uint64_t FN_ReadSoundFile__6f924(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], position = ctx->r[4], dest = ctx->r[6], capacity = ctx->r[7];
    uint32_t wanted = ctx->r[5];
    const uint32_t first_at = ctx->r[9], whole_at = ctx->r[10];
    // The ninth argument does not fit into r3 to r10 and lies on the caller's stack. It is read
    // before in_frame sets up a new frame, while r1 still points at the caller's.
    const uint32_t remainder_at = rd32(ctx, ctx->r[1] + 8);
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        const uint32_t p = rd32(ctx, s + sound::kPlayer);
        const uint32_t absolute = rd32(ctx, s + sound::kDataOffset) + position;
        const uint32_t b = rd32(ctx, s + sound::kBlockSize);
        // Splits the file offset into a block number and the bytes to skip in that block. With b =
        // 2048, offset 5000 is block 2 with 904 bytes to skip.
        const uint32_t block = divu(absolute, b);
        const uint32_t skip = absolute - block * b;
        const uint32_t carry = rd32(ctx, p + player::kCarryBytes);
        // Carried bytes must run straight on into the new data. Skipped bytes at the head of the
        // block would lie between the two, so a carry is accepted only at a block boundary.
        if (carry != 0 && skip != 0) return kErrNoAction;
        // The blocks are shifted so that the valid data starts at an even distance. With skip 5
        // and no carry, skip_even is 6 and lead is 1: the block lands at dest + 1 and its sixth
        // byte at dest + 6. With carry 6, skip is 0 and lead is 6, so the block follows directly
        // behind the carried bytes.
        const uint32_t skip_even = (skip + 1) & ~1u;
        const uint32_t lead = skip_even - skip + carry;
        // Takes the blocks that cover the request, limited to those that fit behind the lead. With
        // b = 2048, skip 5, wanted 4096 and capacity 6144, needed is 3 but fit is 6143 / 2048 = 2,
        // so 4096 bytes are read.
        const uint32_t fit = divu(capacity - lead, b), needed = divu(skip + wanted + b - 1, b);
        const uint32_t read = (needed < fit ? needed : fit) * b;
        if (read == 0) return kErrBufferTooSmall;
        // When the buffer limits the read, the request shrinks to the bytes that really arrive
        // behind the skipped ones: 4096 - 5 = 4091 in the same example.
        if (read - skip < wanted) wanted = read - skip;
        const uint32_t unit = rd32(ctx, p + player::kFrameInfo + frame_info::kBytesPerUnit);
        const uint32_t total = wanted + carry;
        // Only complete units count as playable. 4091 bytes in units of 4 give 4088 whole bytes
        // and a remainder of 3. A unit of 0 avoids the division and reports everything as
        // remainder.
        const uint32_t whole = unit == 0 ? 0 : (total / unit) * unit;
        kernel(ctx, kMemMove, 0x6fa00u, {dest, rd32(ctx, p + player::kCarryAddr), carry});
        const uint32_t r = routine(ctx, kReadFile, 0x6fa1cu, {rd32(ctx, s + sound::kIOReq), block, dest + lead, read});
        if (negative(r)) return r;
        // The results are written after the read has succeeded; an error leaves the caller's three
        // words untouched.
        wr32(ctx, first_at, dest + skip_even);
        wr32(ctx, whole_at, whole);
        wr32(ctx, remainder_at, total - whole);
        return 0;
    });
    return 0;
}

// DecodeAIFFPString(destination, count-prefixed string, size): a C string.
uint64_t FN_DecodeAIFFPString__6fa74(PPCContext* ctx) {
    const uint32_t dest = ctx->r[3], src = ctx->r[4], size = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        uint32_t n = rd8(ctx, src);
        // One byte is kept back for the terminator. ParseAIFF passes 256 and a count byte is at
        // most 255, so its names are not cut.
        if (n > size - 1) n = size - 1;
        kernel(ctx, kMemMove, 0x6faa8u, {dest, src + 1, n});
        wr8(ctx, dest + n, 0);
        return dest;
    });
    return 0;
}

// FindSSNDInfo(parser, type): the SSNDInfo payload, or 0.
uint64_t FN_FindSSNDInfo__6fad8(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Looks the info up by the same type and id pair under which StoreSSNDInfo allocated it.
        // The payload holds the data's file offset in its first word and the length in its second.
        const uint32_t info = iff(ctx, kIffFindInfo, 0x6faf4u, {parser, type, kSSND, kSSND});
        return info == 0 ? 0 : rd32(ctx, info + kInfoPayload);
    });
    return 0;
}

// GetAIFFCompressionRatio(type): the last character's digit 1..9, else 1.
uint64_t FN_GetAIFFCompressionRatio__6fb2c(PPCContext* ctx) {
    // The low byte of the packed type is its fourth character. A type ending in '2' gives 2; a
    // type of 0, or one ending in a letter or in '0', gives 1.
    const uint32_t last = ctx->r[3] & 0xff;
    ctx->r[3] = last >= '1' && last <= '9' ? last - '0' : 1;
    return 0;
}

// GetPropChunk(parser, type, id, buffer, size): the chunk copied (the rest
// of a larger buffer cleared); its size, or 0 when absent or empty.
uint64_t FN_GetPropChunk__6fb50(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], id = ctx->r[5], buffer = ctx->r[6], size = ctx->r[7];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t block = iff(ctx, kIffFindProp, 0x6fb7cu, {parser, type, id});
        if (block == 0) return 0;
        const uint32_t chunk = rd32(ctx, block + kPropSizeLow);
        if (chunk == 0) return 0;
        // Clearing the tail gives missing fields a defined value: an 18-byte COMM in the 22-byte
        // buffer leaves the compression type 0.
        if (size > chunk) {
            kernel(ctx, kMemMove, 0x6fbc4u, {buffer, rd32(ctx, block + kPropData), chunk});
            kernel(ctx, kMemSet, 0x6fbd8u, {buffer + chunk, 0, size - chunk});
        } else {
            kernel(ctx, kMemMove, 0x6fbf4u, {buffer, rd32(ctx, block + kPropData), size});
        }
        // This is the size of the chunk in the file and not the number of bytes copied, so it can
        // be larger than the buffer.
        return chunk;
    });
    return 0;
}

// ScanAIFF(&parser, name, load flag): parsed up to the end of the first
// AIFF or AIFC form, which stays the current context.
uint64_t FN_ScanAIFF__6fc20(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], file = ctx->r[4], load = ctx->r[5] & 0xff;
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        const uint32_t local = frame + 8;
        wr32(ctx, out, 0);
        wr32(ctx, local, 0);
        uint32_t r = iff(ctx, kIffCreateParserVA, 0x6fc60u, {local, 0, kTagFileName, file, 0});
        const uint32_t parser = rd32(ctx, local);
        // The properties and handlers have to be registered before the parse starts, because the
        // parser meets the chunks only once on its way through the file. The first call that fails
        // skips the remaining ones.
        if (!negative(r)) r = iff(ctx, kIffRegisterProps, 0x6fc78u, {parser, kAiffPropList});
        // Both form types get the same handler, and the load flag travels as its data word to
        // HandleSSND.
        for (uint32_t form : {kAIFF, kAIFC})
            if (!negative(r)) r = iff(ctx, kIffEntryHandler, 0x6fca0u, {parser, form, kSSND, kWhereCurrent, kHandleSSND, load});
        // ParrotCB returns its data word, here 0, which ends the parse as a success at the close
        // of the form. The form's context and the infos stored on it then remain available to the
        // caller.
        for (uint32_t form : {kAIFF, kAIFC})
            if (!negative(r)) r = iff(ctx, kIffExitHandler, 0x6fcf0u, {parser, form, kFORM, kWhereCurrent, kParrotCB, 0});
        if (!negative(r)) r = iff(ctx, kIffParse, 0x6fd30u, {parser, 0});
        if (!negative(r)) {
            // Ownership passes to the caller, who must delete the parser. On failure it is deleted
            // here and the caller's word stays 0.
            wr32(ctx, out, parser);
            return 0;
        }
        iff(ctx, kIffDeleteParser, 0x6fd74u, {parser});
        // Reaching the end of the file means that no AIFF or AIFC form stopped the parse before,
        // so this gets an error of its own.
        return r == kIffEndOfFile ? kErrNoAiffForm : r;
    });
    return 0;
}

// ParrotCB(parser, data): the data, so the scan stops at the form's end.
uint64_t FN_ParrotCB__6fde4(PPCContext* ctx) {
    ctx->r[3] = ctx->r[4];
    return 0;
}

// StoreSSNDInfo(parser, type, offset, length): on the enclosing form.
uint64_t FN_StoreSSNDInfo__6fe08(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], offset = ctx->r[5], length = ctx->r[6];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Eight payload bytes for the offset and the length. The final 0 gives no purge callback,
        // as the payload owns no other memory; compare StoreDataChunk.
        const uint32_t info = iff(ctx, kIffAllocInfo, 0x6fe38u, {type, kSSND, kSSND, 8, 0});
        if (info == 0) return kErrNoMemory;
        const uint32_t payload = rd32(ctx, info + kInfoPayload);
        wr32(ctx, payload, offset);
        wr32(ctx, payload + 4, length);
        const uint32_t r = iff(ctx, kIffStoreInfo, 0x6fe74u, {parser, info, kWhereEnclosingForm});
        // Once stored, the info belongs to the parser's context. If storing fails, it still
        // belongs to this function and is freed here.
        if (negative(r)) iff(ctx, kIffFreeInfo, 0x6fe8cu, {info});
        return r;
    });
    return 0;
}

// StoreSSNDData(parser, type, length): the whole sample data into a
// size-tracked block stored on the enclosing form.
uint64_t FN_StoreSSNDData__6fec0(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], length = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Allocated with size tracking because PurgeDataChunk later frees the block without
        // knowing its length.
        const uint32_t block = kernel(ctx, kAllocMem, 0x6fee8u, {length, kSizeTracked});
        if (block == 0) return kErrNoMemory;
        uint32_t r = iff(ctx, kIffReadChunk, 0x6ff04u, {parser, block, length});
        // A short read counts as a damaged file. When StoreDataChunk fails it frees just its own
        // info, so the block is freed here.
        if (!negative(r)) r = r != length ? kErrNotSoundFile : routine(ctx, kStoreDataChunk, 0x6ff30u, {parser, type, kSSND, kWhereEnclosingForm, block});
        if (negative(r)) kernel(ctx, kFreeMem, 0x6ff54u, {block, kTrackedSize});
        return r;
    });
    return 0;
}

// HandleSSND(parser, load flag): where the sample data lies, stored for
// ParseAIFF; 1 lets the parse go on.
uint64_t FN_HandleSSND__6ff84(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], load = ctx->r[4] & 0xff;
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t header = frame + 8;
        const uint32_t node = iff(ctx, kIffCurrentContext, 0x6ffa8u, {parser});
        // The SSND chunk starts with two words, the data offset and a block size. Both are read to
        // move past the header, and the first is used.
        uint32_t r = iff(ctx, kIffReadChunk, 0x6ffc0u, {parser, header, 8});
        if (negative(r)) return r;
        if (r != 8) return kErrNotSoundFile;
        const uint32_t offset = rd32(ctx, header);
        // The offset counts from behind the 8-byte header, so header and offset together must fit
        // in the chunk. The sum is made in 64 bits: an offset of 0xFFFFFFFC would wrap to 4 in 32
        // bits and pass.
        if (rd32(ctx, node + kNodeSizeHigh) == 0 && uint64_t{offset} + 8 > rd32(ctx, node + kNodeSizeLow))
            return kErrNotSoundFile;
        r = iff(ctx, kIffSeekChunk, 0x70010u, {parser, offset, kSeekFromCurrent});
        if (negative(r)) return r;
        // The file position is a 64-bit result in r3 and r4. The low word is taken from r4 at
        // once, before another call overwrites it.
        iff(ctx, kIffOffset, 0x70028u, {parser});
        const uint32_t data_offset = ctx->r[4];
        if (negative(data_offset)) return data_offset;
        // After the seek the position in the chunk is 8 plus the offset, so the rest is sample
        // data: a 4008-byte chunk with offset 0 leaves 4000 bytes.
        const uint32_t length = rd32(ctx, node + kNodeSizeLow) - rd32(ctx, node + kNodePositionLow);
        r = routine(ctx, kStoreSSNDInfo, 0x70064u, {parser, rd32(ctx, node + kNodeType), data_offset, length});
        if (negative(r)) return r;
        if (load != 0 && length != 0) {
            r = routine(ctx, kStoreSSNDData, 0x70090u, {parser, rd32(ctx, node + kNodeType), length});
            if (negative(r)) return r;
        }
        return 1;
    });
    return 0;
}

// StoreDataChunk(parser, type, id, where, data): a context info holding the
// data block, purged by PurgeDataChunk.
uint64_t FN_StoreDataChunk__700b4(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], id = ctx->r[5], where = ctx->r[6], data = ctx->r[7];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The payload is a single word that points to the data block. The purge callback lets the
        // parser release the block together with the info.
        const uint32_t info = iff(ctx, kIffAllocInfo, 0x700ecu, {type, id, kData, 4, kPurgeDataChunk});
        if (info == 0) return kIffNoMemory;
        wr32(ctx, rd32(ctx, info + kInfoPayload), data);
        const uint32_t r = iff(ctx, kIffStoreInfo, 0x70130u, {parser, info, where});
        if (negative(r)) iff(ctx, kIffFreeInfo, 0x70148u, {info});
        return r;
    });
    return 0;
}

// PurgeDataChunk(-, info): the data block and the info freed.
uint64_t FN_PurgeDataChunk__7016c(PPCContext* ctx) {
    const uint32_t info = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The block goes first because its address is stored inside the info, which must still
        // exist when it is read.
        kernel(ctx, kFreeMem, 0x70188u, {rd32(ctx, rd32(ctx, info + kInfoPayload)), kTrackedSize});
        iff(ctx, kIffFreeInfo, 0x70194u, {info});
        return 0;
    });
    return 0;
}

// ValidateAIFFMarkerChunk(data, size): every record's id, position and name
// count inside the chunk, and the last record's end not beyond it.
uint64_t FN_ValidateAIFFMarkerChunk__701b0(PPCContext* ctx) {
    const uint32_t data = ctx->r[3], size = ctx->r[4];
    uint32_t r = 0;
    // Too short even for the 2-byte marker count, so the count is not read.
    if (size < 2) {
        r = kErrNotSoundFile;
    } else {
        const uint32_t end = data + size, count = rd16(ctx, data);
        uint32_t p = data + 2;
        for (uint32_t i = 0; i < count && r == 0; ++i) {
            // Seven bytes are the id, the position and the count byte, so the count is read only
            // when it lies inside the chunk. A name that runs past the end is caught by this test
            // on the next record or, for the last record, by the test after the loop.
            if (p + 7 > end) r = kErrNotSoundFile;
            else p += 6 + ((rd8(ctx, p + 6) + 2u) & ~1u);
        }
        // With size 12 and one marker, a 3-character name ends at 2 + 10 = 12 and passes; a
        // 5-character name ends at 2 + 12 = 14 and is refused.
        if (r == 0 && p > end) r = kErrNotSoundFile;
    }
    ctx->r[3] = r;
    return 0;
}

// spStartPlayingVA(player, tag, value, ..., 0).
uint64_t FN_spStartPlayingVA__70238(PPCContext* ctx) {
    // The number of arguments varies from call to call, so the whole context is handed on and no
    // argument is picked out here.
    kernel_tag_call(ctx, 90, kSpStartPlaying, 0x7023cu);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ParseAIFF__6f3cc),        GAME_ROW(FN_GetFileBlockSize__6f67c),
    GAME_ROW(FN_OpenSoundFile__6f708),    GAME_ROW(FN_spAddSoundFile__6f7e8),
    GAME_ROW(FN_ReadFile__6f8a8),         GAME_ROW(FN_ReadSoundFile__6f924),
    GAME_ROW(FN_DecodeAIFFPString__6fa74), GAME_ROW(FN_FindSSNDInfo__6fad8),
    GAME_ROW(FN_GetAIFFCompressionRatio__6fb2c), GAME_ROW(FN_GetPropChunk__6fb50),
    GAME_ROW(FN_ScanAIFF__6fc20),         GAME_ROW(FN_ParrotCB__6fde4),
    GAME_ROW(FN_StoreSSNDInfo__6fe08),    GAME_ROW(FN_StoreSSNDData__6fec0),
    GAME_ROW(FN_HandleSSND__6ff84),       GAME_ROW(FN_StoreDataChunk__700b4),
    GAME_ROW(FN_PurgeDataChunk__7016c),   GAME_ROW(FN_ValidateAIFFMarkerChunk__701b0),
    GAME_ROW(FN_spStartPlayingVA__70238),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
