// The loaders of the shooter's disc files: raw images read whole into a
// heap block trimmed to the bytes read, and UTF texture files whose texel
// data and PIP are found in place inside their block. Every failure ends
// the task with its message.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kOrdExit = 8, kOrdAllocMem = 2, kOrdReallocMem = 5, kOrdPrintf = 309;
constexpr uint32_t kOrdOpenRawFile = 35, kOrdCloseRawFile = 36, kOrdReadRawFile = 37, kOrdGetRawFileInfo = 40;
constexpr uint32_t kReportError = 0x096d0u;
constexpr uint32_t kErrorFormat = 0x2c9870u;
constexpr uint32_t kRawOpen = 0x2c987cu, kRawInfo = 0x2c9894u, kRawAlloc = 0x2c98b0u, kRawRead = 0x2c98d8u,
                   kRawClose = 0x2c98fdu, kRawTrim = 0x2c991bu;
constexpr uint32_t kUtfOpen = 0x2c9b64u, kUtfAlloc = 0x2c9b88u, kUtfRead = 0x2c9bc8u, kUtfFraming = 0x2c9bea;
constexpr uint32_t kCat = 0x43415420u, kForm = 0x464f524du, kM2td = 0x4d325444u, kM2pi = 0x4d325049u;
// Frame: back chain, LR, saved arguments, the handle, the information record.
constexpr uint32_t kArgs = 8, kHandle = 24, kInfo = 32, kFrame = 80;

void report(PPCContext* ctx, uint32_t message, uint32_t site) {
    ctx->r[3] = message;
    call(ctx, at(kReportError), site);
}

// Walks the FORMs of a UTF file in [block, block + size): returns false when
// a size word, chunk header or chunk payload would lie outside the block.
bool walk_forms(PPCContext* ctx, uint32_t block, uint32_t size, uint32_t texel_word, uint32_t pip_word,
                uint32_t& pip, uint32_t& pip_len) {
    const uint64_t end = uint64_t{block} + size;
    uint64_t offset = rd32(ctx, block) == kCat ? 16 : 4;
    for (;;) {
        if (block + offset + 4 > end) return false;
        const uint32_t s = rd32(ctx, static_cast<uint32_t>(block + offset));
        uint32_t count = 8;
        offset += 8;
        do {
            const uint64_t chunk = block + offset;
            if (chunk + 8 > end) return false;
            const uint32_t id = rd32(ctx, static_cast<uint32_t>(chunk));
            const uint32_t n = rd32(ctx, static_cast<uint32_t>(chunk + 4));
            if (chunk + 8 + n > end) return false;
            if (id == kM2td) {
                if (n < 8) return false;
                wr32(ctx, texel_word, static_cast<uint32_t>(chunk + 16));
            } else if (id == kM2pi) {
                if (n < 8) return false;
                wr32(ctx, pip_word, static_cast<uint32_t>(chunk + 16));
                pip = static_cast<uint32_t>(chunk + 16);
                pip_len = n;
            }
            count += n + 8;
            offset += uint64_t{n} + 8;
        } while (count < s);
        offset += 4;
        if (offset >= size) return true;
    }
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// r3 = message: printed through the image's format, then exit(-1).
uint64_t FN_blastfield_reporterror__096d0(PPCContext* ctx) {
    frame_enter(ctx, 16);
    os_call(ctx, 1, kOrdPrintf, 0x096ecu, {kErrorFormat, ctx->r[3]});
    os_call(ctx, 1, kOrdExit, 0x096f4u, {0xffffffffu});
    frame_leave(ctx, 16);
    return 0;
}

// r3 = file name, r4 = count word; answers the block.
uint64_t FN_blastfield_LoadRawImage__09714(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + kArgs, ctx->r[3]);
    wr32(ctx, sp + kArgs + 4, ctx->r[4]);
    if (static_cast<int32_t>(os_call(ctx, 4, kOrdOpenRawFile, 0x09740u, {sp + kHandle, rd32(ctx, sp + kArgs), 0})) < 0)
        report(ctx, kRawOpen, 0x0974cu);
    if (static_cast<int32_t>(os_call(ctx, 4, kOrdGetRawFileInfo, 0x09760u, {rd32(ctx, sp + kHandle), sp + kInfo, 40})) <
        0)
        report(ctx, kRawInfo, 0x0976cu);
    const uint32_t whole = rd32(ctx, sp + kInfo + 12) * rd32(ctx, sp + kInfo + 16);
    uint32_t block = os_call(ctx, 1, kOrdAllocMem, 0x09788u, {whole, 0});
    wr32(ctx, sp + kArgs + 8, block);
    if (block == 0) report(ctx, kRawAlloc, 0x09794u);
    const uint32_t got =
        os_call(ctx, 4, kOrdReadRawFile, 0x097b0u, {rd32(ctx, sp + kHandle), rd32(ctx, sp + kArgs + 8), rd32(ctx, sp + kInfo + 8)});
    const uint32_t count_word = rd32(ctx, sp + kArgs + 4);
    wr32(ctx, count_word, got);
    if (static_cast<int32_t>(rd32(ctx, count_word)) < 0) report(ctx, kRawRead, 0x097ccu);
    if (static_cast<int32_t>(os_call(ctx, 4, kOrdCloseRawFile, 0x097d8u, {rd32(ctx, sp + kHandle)})) < 0)
        report(ctx, kRawClose, 0x097e4u);
    const uint32_t count = rd32(ctx, rd32(ctx, sp + kArgs + 4));
    const uint32_t size = rd32(ctx, sp + kInfo + 12) * rd32(ctx, sp + kInfo + 16);
    block = rd32(ctx, sp + kArgs + 8);
    if (count < size) {
        block = os_call(ctx, 1, kOrdReallocMem, 0x09814u, {block, size, count, 0});
        wr32(ctx, sp + kArgs + 8, block);
        if (block == 0) report(ctx, kRawTrim, 0x09820u);
    }
    ctx->r[3] = rd32(ctx, sp + kArgs + 8);
    frame_leave(ctx, kFrame);
    return 0;
}

// r3 = file name, r4 = texel word, r5 = PIP word, r6 = transparency flag.
// Chunk lengths come from the file: a size word, chunk or PIP that would lie
// outside the file's block makes the file malformed (the framing message,
// exit 1); nothing outside the block is read or written.
uint64_t FN_blastfield_loadutfdata__09930(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, sp + kArgs + 4 * i, ctx->r[3 + i]);
    if (static_cast<int32_t>(os_call(ctx, 4, kOrdOpenRawFile, 0x09960u, {sp + kHandle, rd32(ctx, sp + kArgs), 0})) < 0)
        print_and_exit(ctx, 0x0996cu, 1, {kUtfOpen});
    os_call(ctx, 4, kOrdGetRawFileInfo, 0x09980u, {rd32(ctx, sp + kHandle), sp + kInfo, 40});
    const uint32_t size = rd32(ctx, sp + kInfo + 8);
    const uint32_t block = os_call(ctx, 1, kOrdAllocMem, 0x09994u, {size, 0});
    if (block == 0) print_and_exit(ctx, 0x099a0u, 1, {kUtfAlloc});
    wr32(ctx, sp + kInfo + 36, block);
    const uint32_t got = os_call(ctx, 4, kOrdReadRawFile, 0x099bcu, {rd32(ctx, sp + kHandle), block, size});
    if (got < rd32(ctx, sp + kInfo + 8)) print_and_exit(ctx, 0x099c8u, 1, {kUtfRead});
    os_call(ctx, 4, kOrdCloseRawFile, 0x099dcu, {rd32(ctx, sp + kHandle)});
    const uint32_t texel_word = rd32(ctx, sp + kArgs + 4), pip_word = rd32(ctx, sp + kArgs + 8);
    wr32(ctx, pip_word, 0);
    wr32(ctx, texel_word, 0);
    const uint32_t b = rd32(ctx, sp + kInfo + 36), n_bytes = rd32(ctx, sp + kInfo + 8);
    const uint32_t first = n_bytes >= 4 ? rd32(ctx, b) : 0;
    uint32_t pip = 0, pip_len = 0;
    if ((first != kCat && first != kForm) || !walk_forms(ctx, b, n_bytes, texel_word, pip_word, pip, pip_len))
        print_and_exit(ctx, 0x09a10u, 1, {kUtfFraming});
    if (rd32(ctx, sp + kArgs + 12) != 0 && pip != 0 && pip_len >= 8) {
        const uint32_t entries = (pip_len - 8) / 4;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t e = pip + 4 * i;
            const uint32_t v = rd32(ctx, e);
            wr32(ctx, e, (v & 0x00ffffffu) == 0 ? 0u : (v | 0x7f000000u));
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_reporterror__096d0),
    SHOOTER_ROW(FN_blastfield_LoadRawImage__09714),
    SHOOTER_ROW(FN_blastfield_loadutfdata__09930),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
