// MPEG still pictures: full-screen pictures kept as single MPEG-1 video
// pictures (the menu backgrounds among them) that the MPEG video device
// decodes into a bitmap item. The device is opened once and set up for 576
// x 432 pictures of 16 bits; a draw arms a read on the bitmap, writes the
// still in pieces of at most 0xFC00 bytes, ends the picture and waits for
// the read. Two loaders read a still file whole into memory.
#include "game/display/display.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/twod/twod.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::display;
using gs::kernel;
using gs::routine;

namespace {

// Kernel ordinals (folio 1) beyond the graphics state's, and the
// filesystem folio's (4) raw-file ordinals.
using libs::kDeleteDeviceStackList, libs::kOpenDeviceStack, libs::kPrintfSysErr;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;


// The device name, the message format and the messages of the game image.
constexpr uint32_t kDeviceName = 0x120c50, kFmtMessage = 0x120c55, kMsgList = 0x120c59, kMsgOpen = 0x120c71,
                   kMsgIoReq = 0x120c81, kMsgControl = 0x120c8d, kMsgTooLarge = 0x120c92, kMsgSend = 0x120cbc,
                   kMsgWait = 0x120cc3, kMsgFileOpen = 0x120cca, kMsgFileInfo = 0x120cd6, kMsgFileRead = 0x120ce5,
                   kMsgFileClose = 0x120cf1;

constexpr uint32_t kSetupBlockBytes = 200;
constexpr uint32_t kOptionsBytes = 24;

// A still goes in at most three pieces of 0xFC00 bytes.
constexpr uint32_t kPieceBytes = 0xfc00;
constexpr uint32_t kMaxStillBytes = 3 * kPieceBytes;  // 0x2F400
constexpr uint32_t kRequests = 5;                      // read, three writes, end of picture
using libs::kSizeTracked;
using twod::kNoAllocator;  // the load goes through no allocation routine
constexpr uint32_t kRefused = 0xffffffffu;

uint32_t ioreq(PPCContext* ctx, uint32_t k) { return rd32(ctx, kMpsIoReqs + 4 * k); }

// A failed step: its message through the module's format, then the
// kernel's line for the error. Returns the error.
uint32_t report(PPCContext* ctx, uint32_t message, uint32_t error, uint32_t site) {
    kernel(ctx, gs::kPrintf, site, {kFmtMessage, message});
    kernel(ctx, kPrintfSysErr, site + 8, {error});
    return error;
}

// A zeroed IoInfo at info with a command, options block, send buffer and length.
void describe(PPCContext* ctx, uint32_t info, uint32_t command, uint32_t options, uint32_t buffer,
              uint32_t length, uint32_t site) {
    kernel(ctx, gs::kMemSet, site, {info, 0, gs::kIoInfoSize});
    wr32(ctx, info + gs::kIoCommand, command);
    wr32(ctx, info + gs::kIoOptions, options);
    wr32(ctx, info + gs::kIoSendBuffer, buffer);
    wr32(ctx, info + gs::kIoSendLength, length);
}

// Deletes the requests made so far (a word that is not -1), closes the
// device when it was opened and marks all six words -1.
void close_module(PPCContext* ctx) {
    static constexpr uint32_t kOrder[kRequests] = {4, 1, 2, 3, 0};
    for (uint32_t k : kOrder) {
        kernel(ctx, gs::kDeleteItem, 0x209f0 + 8 * k, {ioreq(ctx, k)});
        wr32(ctx, kMpsIoReqs + 4 * k, kRefused);
    }
    kernel(ctx, gs::kCloseDeviceStack, 0x20a40, {rd32(ctx, kMpsDevice)});
    wr32(ctx, kMpsDevice, kRefused);
}

uint32_t init_still(PPCContext* ctx) {
    if (!negative(rd32(ctx, kMpsDevice))) return 0;
    const uint32_t list = ctx->r[1] + 8;
    const uint32_t info = ctx->r[1] + 16;
    const uint32_t block = ctx->r[1] + 56;
    // A set-up that fails part-way is undone whole: no later call finds the
    // device open with requests missing.
    for (uint32_t k = 0; k < kRequests; ++k) wr32(ctx, kMpsIoReqs + 4 * k, kRefused);
    const uint32_t listed = routine(ctx, game::libs::kCreateDeviceStackListVA, 0x20218, {list, kDeviceName, 0, 1, 1, kMpegControl, 0});
    if (negative(listed)) {
        wr32(ctx, kMpsDevice, kRefused);
        return report(ctx, kMsgList, listed, 0x20228);
    }
    const uint32_t stack = rd32(ctx, list);
    const uint32_t device = kernel(ctx, kOpenDeviceStack, 0x2023c, {rd32(ctx, stack + 4)});
    wr32(ctx, kMpsDevice, device);
    kernel(ctx, kDeleteDeviceStackList, 0x20248, {stack});
    if (negative(device)) {
        wr32(ctx, kMpsDevice, kRefused);
        return report(ctx, kMsgOpen, device, 0x2025c);
    }
    const uint32_t control = kernel(ctx, gs::kCreateIOReq, 0x20274, {0, 0, device, 0});
    if (negative(control)) {
        close_module(ctx);
        return report(ctx, kMsgIoReq, control, 0x20284);
    }
    describe(ctx, info, kMpegControl, 0, block, kSetupBlockBytes, 0x202a0);
    kernel(ctx, gs::kMemSet, 0x202b0, {block, 0, kSetupBlockBytes});
    static constexpr uint32_t kTags[] = {15, 0, 13, 16, 11, kWidth, 12, kHeight, 24, 0, 19, 0, 0};
    for (uint32_t i = 0; i < std::size(kTags); ++i) wr32(ctx, block + 40 + 4 * i, kTags[i]);
    // The device knows the still set-up by this call site.
    const uint32_t done = kernel(ctx, gs::kDoIO, 0x2038c, {control, info});
    kernel(ctx, gs::kDeleteItem, 0x20398, {control});
    if (negative(done)) {
        close_module(ctx);
        return report(ctx, kMsgControl, done, 0x203a8);
    }
    for (uint32_t k = 0; k < kRequests; ++k) {
        const uint32_t io = kernel(ctx, gs::kCreateIOReq, 0x203c0, {0, 0, device, 0});
        wr32(ctx, kMpsIoReqs + 4 * k, io);
        if (negative(io)) {
            close_module(ctx);
            return report(ctx, kMsgIoReq, io, 0x203d8);
        }
    }
    return 0;
}

uint32_t draw_still(PPCContext* ctx) {
    const uint32_t gstate = ctx->r[3], bitmap = ctx->r[4], data = ctx->r[5], size = ctx->r[6];
    const uint32_t word = ctx->r[1] + 8;
    const uint32_t options = ctx->r[1] + 16;
    const uint32_t infos = ctx->r[1] + 40;  // five IoInfos, one per request
    auto info = [&](uint32_t k) { return infos + gs::kIoInfoSize * k; };

    routine(ctx, gs::kGsWaitIO, 0x205c0, {gstate});
    wr32(ctx, word, bitmap);
    describe(ctx, info(0), kMpegRead, 0, word, 4, 0x205e0);
    // Unsigned: a negative length is no still either.
    if (size > kMaxStillBytes) {
        kernel(ctx, gs::kPrintf, 0x20604, {kMsgTooLarge});
        return kRefused;
    }
    uint32_t writes = 0;
    for (uint32_t at = 0; writes == 0 || at < size; at += kPieceBytes) {
        const uint32_t piece = size - at < kPieceBytes ? size - at : kPieceBytes;
        ++writes;
        describe(ctx, info(writes), kMpegWrite, 0, data + at, piece, 0x20620 + 0x10 * writes);
    }
    for (uint32_t k = 0; k <= writes; ++k) {
        const uint32_t sent = kernel(ctx, gs::kSendIO, 0x20700 + 0x10 * k, {ioreq(ctx, k), info(k)});
        if (negative(sent)) return report(ctx, kMsgSend, sent, 0x20740);
    }
    kernel(ctx, gs::kMemSet, 0x20760, {options, 0, kOptionsBytes});
    wr32(ctx, options, kWriteEos);  // the end of the picture
    describe(ctx, info(4), kMpegWrite, options, 0, 0, 0x20770);
    const uint32_t ended = kernel(ctx, gs::kSendIO, 0x20790, {ioreq(ctx, 4), info(4)});
    if (negative(ended)) return report(ctx, kMsgSend, ended, 0x207a0);
    // The read completes once the picture is in the bitmap.
    const uint32_t waited = kernel(ctx, gs::kWaitIO, 0x207b8, {ioreq(ctx, 0)});
    if (negative(waited)) return report(ctx, kMsgWait, waited, 0x207c8);
    return 0;
}

uint32_t load_still(PPCContext* ctx) {
    const uint32_t name = ctx->r[3], data_word = ctx->r[4], length_word = ctx->r[5], allocate = ctx->r[6];
    const uint32_t handle = ctx->r[1] + 8;
    const uint32_t file_info = ctx->r[1] + 16;
    ctx->r[3] = handle;
    ctx->r[4] = name;
    ctx->r[5] = 0;
    const uint32_t opened = selector_call(ctx, 4, kOpenRawFile, 0x20aac);
    if (negative(opened)) return report(ctx, kMsgFileOpen, opened, 0x20abc);

    // Every failure from here on closes the file and gives back a buffer
    // this call allocated; a caller's buffer is kept.
    bool allocated = false;
    auto fail = [&](uint32_t message, uint32_t error, uint32_t site) {
        ctx->r[3] = rd32(ctx, handle);
        selector_call(ctx, 4, kCloseRawFile, site - 0x10);
        if (allocated) {
            kernel(ctx, gs::kFreeMem, site - 8, {rd32(ctx, data_word), 0xffffffffu});
            wr32(ctx, data_word, 0);
        }
        return report(ctx, message, error, site);
    };

    ctx->r[3] = rd32(ctx, handle);
    ctx->r[4] = file_info;
    ctx->r[5] = libs::raw_info::kSize;
    const uint32_t info = selector_call(ctx, 4, kGetRawFileInfo, 0x20ae0);
    if (negative(info)) return fail(kMsgFileInfo, info, 0x20af8);
    const uint32_t size = rd32(ctx, file_info + libs::raw_info::kBytes);
    if (size == 0) return fail(kMsgFileInfo, kRefused, 0x20b08);

    if (rd32(ctx, data_word) == 0) {
        const uint32_t buffer = routine(ctx, allocate, 0x20b24, {size, kSizeTracked});
        if (buffer == 0) return fail(kMsgFileInfo, kRefused, 0x20b38);
        wr32(ctx, data_word, buffer);
        allocated = true;
    } else if (size > rd32(ctx, length_word)) {
        // A reused buffer holds at most the length word's bytes.
        return fail(kMsgFileRead, kRefused, 0x20b50);
    }
    ctx->r[3] = rd32(ctx, handle);
    ctx->r[4] = rd32(ctx, data_word);
    ctx->r[5] = size;
    const uint32_t got = selector_call(ctx, 4, kReadRawFile, 0x20b68);
    if (negative(got)) return fail(kMsgFileRead, got, 0x20b80);
    if (got != size) return fail(kMsgFileRead, kRefused, 0x20b90);
    wr32(ctx, length_word, got);

    ctx->r[3] = rd32(ctx, handle);
    const uint32_t closed = selector_call(ctx, 4, kCloseRawFile, 0x20ba8);
    if (negative(closed)) return report(ctx, kMsgFileClose, closed, 0x20bb8);
    const uint32_t serial = rd32(ctx, kMpsLoadCount) + 1;
    wr32(ctx, kMpsLoadCount, serial);
    return serial;
}

constexpr uint32_t kInitFrame = 272, kDrawFrame = 240, kLoadFrame = 64, kFrame = 32;

}  // namespace

extern "C" {

// MPS_InitMPEGStill(): opens the MPEG video device for 576 x 432 stills of
// 16 bits and makes the five requests of a draw; 0 when open (or already
// open), else the error with nothing left made.
uint64_t FN_MPS_InitMPEGStill__201e4(PPCContext* ctx) {
    in_frame(ctx, kInitFrame, [ctx](uint32_t) { return init_still(ctx); });
    return 0;
}

// MPS_DrawMPEGStill(gstate, bitmap, data, length): decodes one still into
// the bitmap; 0, -1 for a still above 0x2F400 bytes, or the device's error.
uint64_t FN_MPS_DrawMPEGStill__20590(PPCContext* ctx) {
    in_frame(ctx, kDrawFrame, [ctx](uint32_t) { return draw_still(ctx); });
    return 0;
}

// MPS_TeardownMPEGStill(): deletes the requests, closes the device and
// marks all six words -1, whatever the state.
uint64_t FN_MPS_TeardownMPEGStill__209d0(PPCContext* ctx) {
    in_frame(ctx, kFrame, [ctx](uint32_t) {
        close_module(ctx);
        return 0u;
    });
    return 0;
}

// MPS_LoadMPEGStill_memcall(name, data word, length word, allocator): reads
// a still file whole, into the buffer at the data word or into one from the
// allocator; r3 = the new serial number or an error.
uint64_t FN_MPS_LoadMPEGStill_memcall__20a7c(PPCContext* ctx) {
    in_frame(ctx, kLoadFrame, [ctx](uint32_t) { return load_still(ctx); });
    return 0;
}

// MPS_LoadMPEGStill(name, data word, length word): the loader with the
// game's fixed allocation address, where no routine lies: it cannot load.
uint64_t FN_MPS_LoadMPEGStill__20bfc(PPCContext* ctx) {
    const uint32_t name = ctx->r[3], data_word = ctx->r[4], length_word = ctx->r[5];
    in_frame(ctx, kFrame, [&](uint32_t) {
        return routine(ctx, kMpsLoadMemcall, 0x20c10, {name, data_word, length_word, kNoAllocator});
    });
    return 0;
}

// MPS_FreeMPEGStill(data): releases a loaded still by its tracked size.
uint64_t FN_MPS_FreeMPEGStill__20c24(PPCContext* ctx) {
    const uint32_t data = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t) {
        if (data != 0) kernel(ctx, gs::kFreeMem, 0x20c40, {data, 0xffffffffu});
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MPS_InitMPEGStill__201e4),         GAME_ROW(FN_MPS_DrawMPEGStill__20590),
    GAME_ROW(FN_MPS_TeardownMPEGStill__209d0),     GAME_ROW(FN_MPS_LoadMPEGStill_memcall__20a7c),
    GAME_ROW(FN_MPS_LoadMPEGStill__20bfc),         GAME_ROW(FN_MPS_FreeMPEGStill__20c24),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
