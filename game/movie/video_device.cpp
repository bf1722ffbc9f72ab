// The FMV layer: the only code that talks to the MPEG video device for
// movies. It opens the device (a query for a device that takes the MPEG
// control command), tells it the picture format, lends it the strip and
// reference work buffers it asks for through two IO requests that stay
// pending for as long as it holds them, sends compressed video, asks for
// decoded pictures and reads their time stamps. It keeps no state of its
// own: every routine works on the FMVDevice record or IO request it is given.
#include "game/display/display.h"
#include "game/libs/libs.h"
#include "game/movie/mpeg_video.h"

namespace tessel::game::movie {
namespace {

using libs::kMemSet, libs::kDeleteDeviceStackList, libs::kOpenDeviceStack, libs::kCloseDeviceStack,
      libs::kCreateItemVA, libs::kWaitIO, libs::kDoIO, libs::kAbortIO, libs::kSendIO, libs::kDeleteItem;

constexpr uint32_t kDSAllocMemAligned = kTextBase + 0x3b58cu;
constexpr uint32_t kDSFreeMemAligned = kTextBase + 0x3b60cu;
constexpr uint32_t kQueryAttribute = 0x1655DCu;  // the device-query attribute name in the image

// Device commands.
constexpr uint32_t kCmdRead = 1;
using display::kMpegControl, display::kMpegWrite, display::kMpegBufferInfo, display::kMpegSetStrip,
      display::kMpegSetReference;

// FMVControlBlock: 200 bytes, its tag list from +40.
constexpr uint32_t kControlSize = 200, kControlTags = 40;
constexpr uint32_t kTagHSize = 11, kTagVSize = 12, kTagDepth = 13, kTagStandard = 15;

// FMVBufferInfo: the reference requirement, then the strip requirement.
namespace info {
constexpr uint32_t kRefSize = 0, kRefFlags = 4, kRefMask = 8, kStripSize = 16, kStripFlags = 20, kStripMask = 24;
constexpr uint32_t kSize = 32;
}  // namespace info

constexpr uint32_t kItemIoReq = 0x10E, kTagDevice = 11, kTagSignal = 12;

using libs::zero, libs::set_io_info;

// The format block: standard, width, height, depth, end.
void format_tags(PPCContext* ctx, uint32_t block, uint32_t standard, uint32_t width, uint32_t height, uint32_t depth) {
    const uint32_t pairs[][2] = {{kTagStandard, standard}, {kTagHSize, width}, {kTagVSize, height}, {kTagDepth, depth}};
    uint32_t p = block + kControlTags;
    for (const auto& t : pairs) {
        wr32(ctx, p, t[0]);
        wr32(ctx, p + 4, t[1]);
        p += 8;
    }
    wr32(ctx, p, 0);
}

bool depth_ok(uint32_t depth) { return depth == 16 || depth == 24; }

// Takes one lent buffer back: the abort ends its request, the wait lets it
// complete, then the memory goes.
void release_buffer(PPCContext* ctx, uint32_t d, uint32_t io, uint32_t buf, uint32_t size, uint32_t site) {
    if (rd32(ctx, d + buf) == 0) return;
    kernel(ctx, kAbortIO, site, {rd32(ctx, d + io)});
    kernel(ctx, kWaitIO, site + 8, {rd32(ctx, d + io)});
    routine(ctx, kDSFreeMemAligned, site + 16, {rd32(ctx, d + buf), rd32(ctx, d + size)});
    wr32(ctx, d + buf, 0);
}

}  // namespace
}  // namespace tessel::game::movie

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;

extern "C" {

// FMVCleanupBuffers(d): the reference buffer, then the strip buffer, back
// from the device and freed.
uint64_t FN_FMVCleanupBuffers__64dfc(PPCContext* ctx) {
    const uint32_t d = ctx->r[3];
    frame_enter(ctx, 16);
    release_buffer(ctx, d, fmv::kRefIo, fmv::kRefBuf, fmv::kRefSize, 0x64e20u);
    release_buffer(ctx, d, fmv::kStripIo, fmv::kStripBuf, fmv::kStripSize, 0x64e50u);
    frame_leave(ctx, 16);
    return 0;
}

// FMVInitBuffers(d, width, height): asks the device what it needs for the
// size, allocates both buffers and lends them; 0, or the failure with no
// buffer left behind.
uint64_t FN_FMVInitBuffers__64e84(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], width = ctx->r[4], height = ctx->r[5];
    in_frame(ctx, 112, [&](uint32_t f) -> uint32_t {
        const uint32_t cmd = f + 8, request = f + 48, reply = f + 64;
        routine(ctx, kFMVCleanupBuffers, 0x64eacu, {d});
        const uint32_t result = [&]() -> uint32_t {
            wr32(ctx, request, width);
            wr32(ctx, request + 4, height);
            wr32(ctx, request + 8, 0);
            wr32(ctx, request + 12, 0);
            set_io_info(ctx, cmd,
                        {.command = kMpegBufferInfo, .send = request, .send_length = 16, .recv = reply,
                         .recv_length = info::kSize},
                        0x64ed0u);
            uint32_t r = kernel(ctx, kDoIO, 0x64f0cu, {rd32(ctx, d + fmv::kControlIo), cmd});
            if (negative(r)) return r;
            const uint32_t strip = rd32(ctx, reply + info::kStripSize);
            wr32(ctx, d + fmv::kStripSize, strip);
            wr32(ctx, d + fmv::kStripBuf,
                 routine(ctx, kDSAllocMemAligned, 0x64f30u,
                         {strip, rd32(ctx, reply + info::kStripFlags), rd32(ctx, reply + info::kStripMask) + 1}));
            if (rd32(ctx, d + fmv::kStripBuf) == 0) return kErrNoMemory;
            const uint32_t ref = rd32(ctx, reply + info::kRefSize);
            wr32(ctx, d + fmv::kRefSize, ref);
            wr32(ctx, d + fmv::kRefBuf,
                 routine(ctx, kDSAllocMemAligned, 0x64f5cu,
                         {ref, rd32(ctx, reply + info::kRefFlags), rd32(ctx, reply + info::kRefMask) + 1}));
            if (rd32(ctx, d + fmv::kRefBuf) == 0) return kErrNoMemory;
            set_io_info(ctx, cmd, {.command = kMpegSetStrip, .recv = rd32(ctx, d + fmv::kStripBuf), .recv_length = strip},
                        0x64f78u);
            r = kernel(ctx, kSendIO, 0x64fa4u, {rd32(ctx, d + fmv::kStripIo), cmd});
            if (negative(r)) return r;
            set_io_info(ctx, cmd, {.command = kMpegSetReference, .recv = rd32(ctx, d + fmv::kRefBuf), .recv_length = ref},
                        0x64fb8u);
            return kernel(ctx, kSendIO, 0x64fe4u, {rd32(ctx, d + fmv::kRefIo), cmd});
        }();
        if (negative(result)) {
            routine(ctx, kFMVCleanupBuffers, 0x65010u, {d});
            return result;
        }
        return 0;
    });
    return 0;
}

// FMVDoControlCmd(d, block): the 200-byte control block to the device.
uint64_t FN_FMVDoControlCmd__6503c(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], block = ctx->r[4];
    if (d == 0) {
        ctx->r[3] = kErrNullArg;
        return 0;
    }
    in_frame(ctx, 64, [&](uint32_t f) {
        set_io_info(ctx, f + 8, {.command = kMpegControl, .send = block, .send_length = kControlSize}, 0x65068u);
        return kernel(ctx, kDoIO, 0x65098u, {rd32(ctx, d + fmv::kControlIo), f + 8});
    });
    return 0;
}

// FMVCreateIOReq(handle word, signal): an IO request on the device whose
// completions raise the signal (0: the kernel's IO-done signal).
uint64_t FN_FMVCreateIOReq__650b8(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], signal = ctx->r[4];
    if (p == 0) {
        ctx->r[3] = kErrNullArg;
        return 0;
    }
    frame_enter(ctx, 16);
    kernel(ctx, kCreateItemVA, 0x650f4u, {kItemIoReq, kTagDevice, rd32(ctx, p), kTagSignal, signal, 0});
    frame_leave(ctx, 16);
    return 0;
}

// FMVGetPTS(record, pts out, tag out): the PTS and tag of a completed
// picture read; a read without one gives PTS 0 and leaves the tag.
uint64_t FN_FMVGetPTS__65114(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], pts = ctx->r[4], tag = ctx->r[5];
    if (r == 0) {
        ctx->r[3] = kErrNullArg;
    } else if (rd32(ctx, r + ioreq::kFlags) & 0x80000000u) {
        wr32(ctx, pts, rd32(ctx, r + ioreq::kPts));
        wr32(ctx, tag, rd32(ctx, r + ioreq::kTag));
        ctx->r[3] = 0;
    } else {
        wr32(ctx, pts, 0);
        ctx->r[3] = kErrNoPts;
    }
    return 0;
}

// FMVCloseDevice(d): buffers back, the three requests deleted, the device
// closed and the record zeroed; CloseDeviceStack's result.
uint64_t FN_FMVCloseDevice__65160(PPCContext* ctx) {
    const uint32_t d = ctx->r[3];
    if (d == 0) {
        ctx->r[3] = kErrNullArg;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) {
        routine(ctx, kFMVCleanupBuffers, 0x6517cu, {d});
        kernel(ctx, kDeleteItem, 0x65188u, {rd32(ctx, d + fmv::kControlIo)});
        kernel(ctx, kDeleteItem, 0x65194u, {rd32(ctx, d + fmv::kStripIo)});
        kernel(ctx, kDeleteItem, 0x651a0u, {rd32(ctx, d + fmv::kRefIo)});
        const uint32_t r = kernel(ctx, kCloseDeviceStack, 0x651acu, {rd32(ctx, d + fmv::kHandle)});
        zero(ctx, d, fmv::kSize, 0x651c0u);
        return r;
    });
    return 0;
}

// FMVOpenVideo(d, depth, width, height): the device found and opened, its
// three requests made and the format sent; no buffers yet. On failure the
// record is left zero.
uint64_t FN_FMVOpenVideo__651e4(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], depth = ctx->r[4], width = ctx->r[5], height = ctx->r[6];
    if (d == 0) {
        ctx->r[3] = kErrNullArg;
        return 0;
    }
    in_frame(ctx, 240, [&](uint32_t f) -> uint32_t {
        const uint32_t list_word = f + 8, block = f + 16;
        zero(ctx, d, fmv::kSize, 0x6521cu);
        if (!depth_ok(depth)) return kErrDepth;
        uint32_t r = routine(ctx, game::libs::kCreateDeviceStackListVA, 0x6525cu,
                             {list_word, kQueryAttribute, 0, 1, 1, kMpegControl, 0});
        if (negative(r)) return r;
        const uint32_t list = rd32(ctx, list_word);
        if (list_empty(ctx, list)) {
            kernel(ctx, kDeleteDeviceStackList, 0x6527cu, {list});
            return kErrNotSetUp;
        }
        const uint32_t handle = kernel(ctx, kOpenDeviceStack, 0x65290u, {rd32(ctx, list + kListFirst)});
        wr32(ctx, d + fmv::kHandle, handle);
        kernel(ctx, kDeleteDeviceStackList, 0x652a0u, {list});
        r = handle;
        if (!negative(r)) {
            const uint32_t slots[] = {fmv::kControlIo, fmv::kStripIo, fmv::kRefIo};
            for (uint32_t i = 0; i < 3 && !negative(r); ++i) {
                r = routine(ctx, kFMVCreateIOReq, 0x652c4u + 16 * i, {d, 0});
                if (!negative(r)) wr32(ctx, d + slots[i], r);
            }
        }
        if (!negative(r)) {
            zero(ctx, block, kControlSize, 0x65300u);
            format_tags(ctx, block, 0, width, height, depth);
            r = routine(ctx, kFMVDoControlCmd, 0x65360u, {d, block});
        }
        if (negative(r)) {
            routine(ctx, kFMVCloseDevice, 0x65374u, {d});
            return r;
        }
        return 0;
    });
    return 0;
}

// FMVWriteBuffer(-, data, length, request, options, flags, pts, tag):
// compressed video to the device, with its options record filled when
// given.
uint64_t FN_FMVWriteBuffer__65394(PPCContext* ctx) {
    const uint32_t data = ctx->r[4], length = ctx->r[5], io = ctx->r[6], options = ctx->r[7], flags = ctx->r[8],
                   pts = ctx->r[9], tag = ctx->r[10];
    in_frame(ctx, 64, [&](uint32_t f) {
        if (options != 0) {
            zero(ctx, options, 24, 0x653c4u);
            wr32(ctx, options + 0, flags);
            wr32(ctx, options + 4, pts);
            wr32(ctx, options + 12, tag);
        }
        set_io_info(ctx, f + 8, {.command = kMpegWrite, .options = options, .send = data, .send_length = length}, 0x653e0u);
        return kernel(ctx, kSendIO, 0x6540cu, {io, f + 8});
    });
    return 0;
}

// FMVSetVideoMode(d, tag, value): one control tag.
uint64_t FN_FMVSetVideoMode__6542c(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], tag = ctx->r[4], value = ctx->r[5];
    in_frame(ctx, 224, [&](uint32_t f) {
        const uint32_t block = f + 16;
        zero(ctx, block, kControlSize, 0x65450u);
        wr32(ctx, block + kControlTags, tag);
        wr32(ctx, block + kControlTags + 4, value);
        wr32(ctx, block + kControlTags + 8, 0);
        return routine(ctx, kFMVDoControlCmd, 0x65478u, {d, block});
    });
    return 0;
}

// FMVSetVideoSize(d, depth, width, height, standard): the format, then the
// buffers for it.
uint64_t FN_FMVSetVideoSize__65498(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], depth = ctx->r[4], width = ctx->r[5], height = ctx->r[6], s = ctx->r[7];
    if (!depth_ok(depth)) {
        ctx->r[3] = kErrDepth;
        return 0;
    }
    in_frame(ctx, 224, [&](uint32_t f) -> uint32_t {
        const uint32_t block = f + 16;
        zero(ctx, block, kControlSize, 0x654d8u);
        format_tags(ctx, block, depth == 16 ? 0 : (s & 0xff), width, height, depth);
        const uint32_t r = routine(ctx, kFMVDoControlCmd, 0x65534u, {d, block});
        if (negative(r)) return r;
        return routine(ctx, kFMVInitBuffers, 0x65550u, {d, width, height});
    });
    return 0;
}

// FMVReadVideoBuffer(memory, length, request): a picture read; the device
// knows it by this call site.
uint64_t FN_FMVReadVideoBuffer__65570(PPCContext* ctx) {
    const uint32_t memory = ctx->r[3], length = ctx->r[4], io = ctx->r[5];
    in_frame(ctx, 64, [&](uint32_t f) {
        set_io_info(ctx, f + 8, {.command = kCmdRead, .recv = memory, .recv_length = length}, 0x65590u);
        return kernel(ctx, kSendIO, 0x655BCu, {io, f + 8});
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_FMVCleanupBuffers__64dfc), GAME_ROW(FN_FMVInitBuffers__64e84), GAME_ROW(FN_FMVDoControlCmd__6503c),
    GAME_ROW(FN_FMVCreateIOReq__650b8),    GAME_ROW(FN_FMVGetPTS__65114),      GAME_ROW(FN_FMVCloseDevice__65160),
    GAME_ROW(FN_FMVOpenVideo__651e4),      GAME_ROW(FN_FMVWriteBuffer__65394), GAME_ROW(FN_FMVSetVideoMode__6542c),
    GAME_ROW(FN_FMVSetVideoSize__65498),   GAME_ROW(FN_FMVReadVideoBuffer__65570)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
