// The S3M module loader: the little-endian file's header, instruments,
// packed patterns and pans into the player's fixed guest memory. Every
// 16-bit field the player uses is byte-swapped in place right after it is
// read; 32-bit fields sit as two swapped halves, low half first. Counts and
// lengths beyond the fixed tables are refused, so no module writes outside
// the player record, the instrument table and its own pattern blocks.
#include <cstdio>

#include "guests/shooter/music.h"

namespace tessel::shooter::music {

// The limit itself is accepted: with a limit of 99, a count of 99 passes and 100 is refused.
// Callers must test the result before using the count as a size or loop bound, and after true they
// only leave their frame and return.
bool refuse_count(PPCContext* ctx, const char* what, uint32_t count, uint32_t limit, uint32_t msg, uint32_t site) {
    if (count <= limit) return false;
    std::fprintf(stderr, "[shooter-music] module refused: %u %s, more than %u\n", count, what, limit);
    abort_with(ctx, msg, site);
    return true;
}

namespace {

using namespace sound;

constexpr uint32_t kAbortFormat = 0x2ccc6cu;
// Some messages serve more than one failure: the pattern-too-long text also covers a refused
// pattern count, and the header-block text a refused instrument count. The stderr line of
// refuse_count is what tells those cases apart.
constexpr uint32_t kMsgReadBuffer = 0x2ccce4u, kMsgPatternBlock = 0x2ccd12u, kMsgPatternTooLong = 0x2ccd40u,
                   kMsgHeaderBlock = 0x2ccc77u, kMsgPacked = 0x2ccca8u, kMsgNotSample = 0x2cccc5u;
// The 99 entries cover the larger of the two table limits (99 patterns, 98 instruments), and both
// callers reserve 198 stack bytes for them. Raising either limit means growing this and the
// callers' frames too.
constexpr uint32_t kReadBufferBytes = 32000, kParaEntries = 99;
constexpr uint32_t kInstrumentHeaderBytes = 80;

// The parapointer block of count u16 entries from pos into a cleared
// 99-entry buffer at buf, each entry swapped.
void read_parapointers(PPCContext* ctx, uint32_t pos, uint32_t buf, uint32_t count, uint32_t site) {
    // The caller must have checked count against its limit, since the read of 2 * count bytes is
    // not bounded here. Clearing first leaves entries that a short read does not reach at 0.
    seek(ctx, pos, site);
    os_call(ctx, 1, kMemset, site + 0x10, {buf, 0, 2 * kParaEntries});
    read(ctx, buf, 2 * count, site + 0x20);
    for (uint32_t i = 0; i < (count & 0xffu); ++i) call_r(ctx, kRealEndian16Off, site + 0x34, {buf + 2 * i});
}

}  // namespace
}  // namespace tessel::shooter::music

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::sound;
using namespace tessel::shooter::music;

extern "C" {

// Both bytes are loaded before either is stored, so the swap works in place. A second call on the
// same field would undo the first, so each field is swapped once per read.
uint64_t FN_blastfield_RealEndian16__09c28(PPCContext* ctx) {
    const uint32_t a = ctx->r[3];
    const uint8_t lo = rd8(ctx, a), hi = rd8(ctx, a + 1);
    wr8(ctx, a, hi);
    wr8(ctx, a + 1, lo);
    return 0;
}

// Reverses all four bytes, 11 22 33 44 becoming 44 33 22 11, unlike two 16-bit swaps, which would
// give 22 11 44 33.
uint64_t FN_blastfield_RealEndian32__09c68(PPCContext* ctx) {
    const uint32_t a = ctx->r[3];
    const uint8_t b0 = rd8(ctx, a), b1 = rd8(ctx, a + 1), b2 = rd8(ctx, a + 2), b3 = rd8(ctx, a + 3);
    wr8(ctx, a, b3);
    wr8(ctx, a + 1, b2);
    wr8(ctx, a + 2, b1);
    wr8(ctx, a + 3, b0);
    return 0;
}

// Prints the message and ends the calling task with status 1.
uint64_t FN_blastfield_Abort__09cb8(PPCContext* ctx) {
    // The message is taken from r3 before the calls below, because r3 also carries their first
    // argument.
    const uint32_t msg = ctx->r[3];
    frame_enter(ctx, 16);
    os_call(ctx, 1, kPrintf, kAbortOff + 0x1c, {kAbortFormat, msg});
    os_call(ctx, 1, kExit, kAbortOff + 0x28, {1});
    frame_leave(ctx, 16);
    return 0;
}

// Gives the heap's free pages back and takes its figures; the message is
// not used and nothing is printed.
uint64_t FN_blastfield_MemCheck__09cfc(PPCContext* ctx) {
    // The 28 bytes of figures go to offsets 16 to 43 of the frame, so they fit below its 48-byte
    // end.
    constexpr uint32_t kFrame = 48, kInfo = 16;
    frame_enter(ctx, kFrame);
    os_call(ctx, 1, kScavengeMem, kMemCheckOff + 0x10, {});
    os_call(ctx, 1, kGetMemInfo, kMemCheckOff + 0x20, {ctx->r[1] + kInfo, 28, 0});
    frame_leave(ctx, kFrame);
    return 0;
}

// Unpacks every pattern into a 12,288-byte block of 64 rows x 32 cells.
uint64_t FN_blastfield_SetupS3MPatterns__09f94(PPCContext* ctx) {
    // The parapointers fill offsets 16 to 213 of the frame, and the two-byte length word follows
    // at 216, clear of them.
    constexpr uint32_t kFrame = 240, kPara = 16, kLength = 216;
    constexpr uint32_t S = kSetupPatternsOff;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t orders = rd16(ctx, kOrderCount), instruments = rd16(ctx, kInstrumentCount);
    const uint32_t count = rd16(ctx, kPatternCount);
    if (refuse_count(ctx, "patterns", count, kMaxPatterns, kMsgPatternTooLong, S + 0x10)) {
        frame_leave(ctx, kFrame);
        return 0;
    }
    // The table lies after the header, the order list and the instrument parapointers: with 32
    // orders and 10 instruments it starts at 96 + 32 + 20 = 148. The counts must already be
    // swapped in the player record.
    read_parapointers(ctx, kHeaderBytes + orders + 2 * instruments, sp + kPara, count, S + 0x40);
    const uint32_t buffer = os_call(ctx, 1, kAllocMem, S + 0x90, {kReadBufferBytes, 0});
    if (buffer == 0) {
        abort_with(ctx, kMsgReadBuffer, S + 0xa4);
        frame_leave(ctx, kFrame);
        return 0;
    }
    for (uint32_t i = 0; i < (count & 0xffu); ++i) {
        // A parapointer counts 16-byte units, so entry 0x0123 seeks to 0x1230.
        seek(ctx, 16 * rd16(ctx, sp + kPara + 2 * i), S + 0xc0);
        wr16(ctx, sp + kLength, 0);
        read(ctx, sp + kLength, 2, S + 0xd4);
        call_r(ctx, kRealEndian16Off, S + 0xdc, {sp + kLength});
        const uint32_t length = rd16(ctx, sp + kLength);
        if (refuse_count(ctx, "bytes of packed pattern", length, kReadBufferBytes, kMsgPatternTooLong, S + 0xe0)) {
            frame_leave(ctx, kFrame);
            return 0;
        }
        // The zeros matter beyond the bytes read: a zero marker ends a row, so data that stops
        // early unpacks as empty rows instead of leftovers from the previous pattern.
        os_call(ctx, 1, kMemset, S + 0xf0, {buffer, 0, kReadBufferBytes});
        read(ctx, buffer, length, S + 0x104);
        const uint32_t block = os_call(ctx, 1, kAllocMem, S + 0x114, {kPatternBytes, 0});
        wr32(ctx, kPatterns + 4 * i, block);
        if (block == 0) {
            abort_with(ctx, kMsgPatternBlock, S + 0x130);
            frame_leave(ctx, kFrame);
            return 0;
        }
        os_call(ctx, 1, kMemset, S + 0x144, {block, 0, kPatternBytes});
        // Zero is not the empty value for note and volume, so those two bytes are set to 255 in
        // each cell; instrument, command and info stay 0.
        for (uint32_t cell = block; cell < block + kPatternBytes; cell += kCellBytes) {
            wr8(ctx, cell + kCellNote, kNoNote);
            wr8(ctx, cell + kCellVolume, kNoVolume);
        }
        uint32_t taken = 0, row = 0;
        auto next = [&]() { return rd8(ctx, buffer + taken++); };
        while (row < kRows) {
            const uint8_t b = next();
            // Checked once per marker. A marker takes at most five bytes after itself, so reading
            // stops by byte 12,293, well inside the 32,000-byte buffer.
            if (taken > kPatternBytes) {
                abort_with(ctx, kMsgPatternTooLong, S + 0x1d0);
                frame_leave(ctx, kFrame);
                return 0;
            }
            if (b == 0) {
                ++row;
                continue;
            }
            // The low five bits pick the channel and the upper three say which fields follow.
            // Marker 0xa3 means channel 3 with note and instrument, then command and info, but no
            // volume.
            const uint32_t c = b & 31u;
            // The last channel only grows here and is capped at 19, the end of the 20-entry pan
            // table. Cells of channels 20 to 31 are still stored, as the block has room for 32.
            if (c > rd16(ctx, kLastChannel)) wr16(ctx, kLastChannel, static_cast<uint16_t>(c > 19 ? 19 : c));
            // Row 2, channel 3 lies at 2 * 192 + 3 * 6 = 402 bytes into the block.
            const uint32_t cell = block + row * kRowBytes + c * kCellBytes;
            if (b & 32) {
                // The order of these next() calls is the packed byte order, so they must stay
                // separate statements.
                wr8(ctx, cell + kCellNote, next());
                wr8(ctx, cell + kCellInstrument, next());
            }
            if (b & 64) wr8(ctx, cell + kCellVolume, next());
            if (b & 128) {
                wr8(ctx, cell + kCellCommand, next());
                wr8(ctx, cell + kCellInfo, next());
            }
        }
    }
    os_call(ctx, 1, kFreeMem, S + 0x3e0, {buffer, kReadBufferBytes});
    frame_leave(ctx, kFrame);
    return 0;
}

// Fills the instrument table: a sample instrument through the voice layer's
// set-up, an empty one by name only.
uint64_t FN_blastfield_SetupS3MInstruments__09d2c(PPCContext* ctx) {
    constexpr uint32_t kFrame = 224, kPara = 16;
    constexpr uint32_t S = kSetupInstrumentsOff;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t count = rd16(ctx, kInstrumentCount);
    if (refuse_count(ctx, "instruments", count, kMaxInstruments, kMsgHeaderBlock, S + 0x10)) {
        frame_leave(ctx, kFrame);
        return 0;
    }
    read_parapointers(ctx, kHeaderBytes + rd16(ctx, kOrderCount), sp + kPara, count, S + 0x30);
    os_call(ctx, 1, kMemset, S + 0x78, {kInstruments, 0, kInstrumentTableBytes});
    const uint32_t header = os_call(ctx, 1, kAllocMem, S + 0x88, {kInstrumentHeaderBytes, 0});
    if (header == 0) {
        abort_with(ctx, kMsgHeaderBlock, S + 0x9c);
        frame_leave(ctx, kFrame);
        return 0;
    }
    // Offsets of the 16-bit words to swap. A 32-bit value 0x12345678, stored as 78 56 34 12,
    // becomes 56 78 12 34, so its reader must join the halves itself, low half first.
    static constexpr uint8_t kSwapped[] = {14, 16, 18, 20, 22, 24, 26, 32, 34, 40, 42, 44, 46};
    // Records are numbered from 1 while the parapointers start at 0, hence i - 1 below; record 0
    // stays cleared.
    for (uint32_t i = 1; i <= count; ++i) {
        seek(ctx, 16 * rd16(ctx, sp + kPara + 2 * (i - 1)), S + 0xc0);
        os_call(ctx, 1, kMemset, S + 0xd0, {header, 0, kInstrumentHeaderBytes});
        read(ctx, header, kInstrumentHeaderBytes, S + 0xe0);
        for (uint8_t off : kSwapped) call_r(ctx, kRealEndian16Off, S + 0xf0, {header + off});
        if (rd8(ctx, header + 30) != 0) os_call(ctx, 1, kPrintf, S + 0x1b0, {kMsgPacked, i, header + 48});
        const uint8_t type = rd8(ctx, header);
        if (type == 0) {
            copy_guest_string(ctx, instrument(i) + kInstName, header + 48, 32);
        } else if (type == 1) {
            // The sample position is a 24-bit count of 16-byte units, its top byte at 13: 1 with
            // low word 0x0200 gives 0x102000. The file is left there for the voice layer's set-up,
            // which gets the file and the swapped header.
            seek(ctx, 16 * ((uint32_t{rd8(ctx, header + 13)} << 16) + rd16(ctx, header + 14)), S + 0x1f0);
            call_r(ctx, kSetupInstOff, S + 0x204, {i, rd32(ctx, kFile), header});
        } else {
            // Other types are only logged, and their record keeps the zeros from the table clear.
            os_call(ctx, 1, kPrintf, S + 0x220, {kMsgNotSample, i, type});
        }
    }
    os_call(ctx, 1, kFreeMem, S + 0x250, {header, kInstrumentHeaderBytes});
    frame_leave(ctx, kFrame);
    return 0;
}

// Reads the default-panning block, then sets every pan to the fixed
// 3, 12, 3, 12 ... spread whatever the file held.
uint64_t FN_blastfield_SetupS3MPanning__0a390(PPCContext* ctx) {
    constexpr uint32_t S = kSetupPanningOff;
    frame_enter(ctx, 16);
    // The block follows all three tables: 32 orders, 10 instruments and 8 patterns put it at 96 +
    // 32 + 36 = 164.
    const uint32_t pos = kHeaderBytes + rd16(ctx, kOrderCount) +
                         2 * (rd16(ctx, kInstrumentCount) + rd16(ctx, kPatternCount));
    seek(ctx, pos, S + 0x30);
    os_call(ctx, 1, kMemset, S + 0x40, {kPans, 0, kPlayedChannels});
    read(ctx, kPans, kPlayedChannels, S + 0x54);
    for (uint32_t k = 0; k < kPlayedChannels; k += 2) {
        wr8(ctx, kPans + k, 3);
        wr8(ctx, kPans + k + 1, 12);
    }
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {

// This table must stay below the functions: the unpacker's row loop uses the kRows of music.h, and
// an earlier declaration here would make that name ambiguous.
const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_RealEndian16__09c28),         SHOOTER_ROW(FN_blastfield_RealEndian32__09c68),
    SHOOTER_ROW(FN_blastfield_Abort__09cb8),                SHOOTER_ROW(FN_blastfield_MemCheck__09cfc),
    SHOOTER_ROW(FN_blastfield_SetupS3MInstruments__09d2c), SHOOTER_ROW(FN_blastfield_SetupS3MPatterns__09f94),
    SHOOTER_ROW(FN_blastfield_SetupS3MPanning__0a390),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
