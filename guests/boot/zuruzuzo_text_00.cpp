// The boot program's whole text: main, which starts the game as a task and
// acts on its exit status; the triangle-engine IO requests counted in the
// program's data words; the graphics folio import; the device query that
// checks for a triangle-engine device; and the empty start routine.
#include <cstdio>

#include "guests/boot/zuruzuzo.h"
#include "runtime/device_query_va.h"

namespace tessel::boot {
namespace {

// Kernel folio ordinals.
constexpr uint32_t kExit = 8, kLookupItem = 34, kCloseDeviceStack = 70, kDeleteDeviceList = 68,
                   kOpenDeviceStack = 69, kCreateTaskVa = 83, kImportByName = 103, kWaitPort = 130,
                   kDeleteItem = 164, kWaitSignal = 166, kCreateIoReq = 170, kCreateMsgPort = 172,
                   kFindCurrentModule = 262, kOpenModule = 268, kCloseModule = 269, kPrintf = 309,
                   kCreateTask = 553;
constexpr uint32_t kKernel = 1, kGraphics = 3, kFilesystem = 4;
// Graphics folio ordinal 17 (a tag query) and filesystem ordinal 7
// (ChangeDirectory).
constexpr uint32_t kGraphicsQuery = 17, kChangeDirectory = 7;
// The task tag that names the port told of the task's end.
constexpr uint32_t kTagExitPort = 19;
// OpenModule(path, type 0, reserved 0): the kernel refuses a reserved word
// other than 0, so r5 is cleared for both opens.

// Where the ended task's exit status lies in the message.
constexpr uint32_t kMsgExitStatus = 40;

// main keeps r26..r31 at +8 of its 32-byte frame and no LR.
constexpr uint32_t kMainFrame = 32;

void main_return(PPCContext* ctx) {
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 6; ++i) ctx->r[26 + i] = rd32(ctx, sp + 8 + 4 * i);
    ctx->r[1] = sp + kMainFrame;
}

// The second program: its module from its own directory, started without
// tags, then a wait on an empty signal mask (answered at once).
void start_shooter(PPCContext* ctx) {
    ctx->r[3] = kShooterDirectory;
    selector_call(ctx, kFilesystem, kChangeDirectory, 0xf8);
    ctx->r[3] = kShooterModule;
    ctx->r[4] = 0;
    ctx->r[5] = 0;
    ctx->r[31] = selector_call(ctx, kKernel, kOpenModule, 0x10c);
    ctx->r[3] = kShooterMessage;
    selector_call(ctx, kKernel, kPrintf, 0x120);
    ctx->r[3] = ctx->r[31];
    ctx->r[4] = kShooterModule;
    ctx->r[5] = 0;
    ctx->r[30] = selector_call(ctx, kKernel, kCreateTask, 0x134);
    ctx->r[3] = 0;
    selector_call(ctx, kKernel, kWaitSignal, 0x140);
}

}  // namespace
}  // namespace tessel::boot

using namespace tessel;
using namespace tessel::boot;

extern "C" {

uint64_t FN_zuruzuzo_main__00000(PPCContext* ctx) {
    const uint32_t caller_sp = ctx->r[1];
    wr32(ctx, caller_sp - kMainFrame, caller_sp);
    ctx->r[1] = caller_sp - kMainFrame;
    for (uint32_t i = 0; i < 6; ++i) wr32(ctx, ctx->r[1] + 8 + 4 * i, ctx->r[26 + i]);

    call(ctx, kOpenGraphicsFolio, 0x10);
    ctx->r[3] = 0;
    selector_call(ctx, kGraphics, kGraphicsQuery, 0x18);
    // The device check: one request created and deleted again.
    call(ctx, kCreateTeIoReq, 0x1c);
    ctx->r[29] = ctx->r[3];
    call(ctx, kDeleteTeIoReq, 0x28);

    ctx->r[3] = kPortName;
    ctx->r[4] = 0;
    ctx->r[28] = selector_call(ctx, kKernel, kCreateMsgPort, 0x3c);
    if (static_cast<int32_t>(ctx->r[28]) < 0) {
        ctx->r[3] = kPortFailMessage;
        selector_call(ctx, kKernel, kPrintf, 0x58);
        ctx->r[3] = static_cast<uint32_t>(-1);
        selector_call(ctx, kKernel, kExit, 0x60);
        main_return(ctx);
        return 0;
    }

    ctx->r[3] = kGameDirectory;
    selector_call(ctx, kFilesystem, kChangeDirectory, 0x6c);
    ctx->r[3] = kGameModule;
    ctx->r[4] = 0;
    ctx->r[5] = 0;
    ctx->r[31] = selector_call(ctx, kKernel, kOpenModule, 0x80);
    ctx->r[3] = ctx->r[31];
    ctx->r[4] = kGameModule;
    ctx->r[5] = kTagExitPort;
    ctx->r[6] = ctx->r[28];
    ctx->r[7] = 0;
    ctx->r[30] = selector_call(ctx, kKernel, kCreateTaskVa, 0xa4);
    // No game task means no message will ever reach the port: return rather
    // than wait for good (the host then reports the failed launch).
    if (static_cast<int32_t>(ctx->r[30]) <= 0) {
        std::fprintf(stderr, "[zuruzuzo] the game task was not created (%#x); not waiting for its end\n",
                     ctx->r[30]);
        main_return(ctx);
        return 0;
    }
    ctx->r[3] = ctx->r[28];
    ctx->r[4] = 0;
    ctx->r[27] = selector_call(ctx, kKernel, kWaitPort, 0xb4);
    ctx->r[3] = ctx->r[31];
    selector_call(ctx, kKernel, kCloseModule, 0xc0);
    ctx->r[3] = ctx->r[27];
    ctx->r[26] = selector_call(ctx, kKernel, kLookupItem, 0xc8);

    const int32_t status = static_cast<int32_t>(rd32(ctx, ctx->r[26] + kMsgExitStatus));
    if (status == 0) {
        ctx->r[3] = 0;
        selector_call(ctx, kKernel, kExit, 0xec);
    } else if (status == 1) {
        start_shooter(ctx);
    }
    main_return(ctx);
    return 0;
}

// CreateTEIOReq(): an IO request on the triangle-engine device stack, which
// the first open request opens; the count of open requests lives at
// 0x2e06c4. Returns the item, 0, or a negative code (the device's or
// CreateIOReq's).
uint64_t FN_zuruzuzo_CreateTEIOReq__001c0(PPCContext* ctx) {
    frame_enter(ctx, 24);
    const uint32_t frame = ctx->r[1];
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, frame + 12 + 4 * i, ctx->r[29 + i]);

    bool opened = true;
    const uint32_t count = rd32(ctx, kTeOpenCount);
    if (count == 0) {
        call(ctx, kOpenTeDevice, 0x1dc);
        ctx->r[31] = ctx->r[3];
        wr32(ctx, kTeDeviceStack, ctx->r[31]);
        if (static_cast<int32_t>(ctx->r[31]) < 0)
            opened = false;
        else
            wr32(ctx, kTeOpenCount, 1);
    } else {
        wr32(ctx, kTeOpenCount, count + 1);
    }
    if (opened) {
        ctx->r[3] = 0;
        ctx->r[4] = 0;
        ctx->r[5] = rd32(ctx, kTeDeviceStack);
        ctx->r[6] = 0;
        ctx->r[31] = selector_call(ctx, kKernel, kCreateIoReq, 0x230);
        if (static_cast<int32_t>(ctx->r[31]) < 0) {
            const uint32_t left = rd32(ctx, kTeOpenCount) - 1;
            wr32(ctx, kTeOpenCount, left);
            if (left == 0) {
                ctx->r[3] = rd32(ctx, kTeDeviceStack);
                selector_call(ctx, kKernel, kCloseDeviceStack, 0x254);
            }
        }
    }
    ctx->r[3] = ctx->r[31];
    for (uint32_t i = 0; i < 3; ++i) ctx->r[29 + i] = rd32(ctx, frame + 12 + 4 * i);
    frame_leave(ctx, 24);
    return 0;
}

// DeleteTEIOReq(item): deletes the request; the last one closes the device
// stack. Returns DeleteItem's result.
uint64_t FN_zuruzuzo_DeleteTEIOReq__00278(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const uint32_t frame = ctx->r[1];
    wr32(ctx, frame + 12, ctx->r[31]);
    ctx->r[31] = selector_call(ctx, kKernel, kDeleteItem, 0x288);
    if (static_cast<int32_t>(ctx->r[31]) >= 0) {
        const uint32_t left = rd32(ctx, kTeOpenCount) - 1;
        wr32(ctx, kTeOpenCount, left);
        if (left == 0) {
            ctx->r[3] = rd32(ctx, kTeDeviceStack);
            selector_call(ctx, kKernel, kCloseDeviceStack, 0x2b8);
        }
    }
    ctx->r[3] = ctx->r[31];
    ctx->r[31] = rd32(ctx, frame + 12);
    frame_leave(ctx, 16);
    return 0;
}

// OpenGraphicsFolio(): imports the graphics folio for the current module.
uint64_t FN_zuruzuzo_OpenGraphicsFolio__002d8(PPCContext* ctx) {
    frame_enter(ctx, 8);
    selector_call(ctx, kKernel, kFindCurrentModule, 0x2e4);
    ctx->r[4] = kGraphicsFolioName;
    selector_call(ctx, kKernel, kImportByName, 0x2f0);
    frame_leave(ctx, 8);
    return 0;
}

// OpenTEDevice(): the device stack of the first node that knows the eight
// triangle-engine commands; 0xD57B9010 when the list is empty.
uint64_t FN_zuruzuzo_OpenTEDevice__00310(PPCContext* ctx) {
    // crclr 6 before the variadic call: no floating arguments.
    static constexpr uint32_t kStackedValues[6] = {0xD0006u, 0xD0007u, 0xD0009u, 0xD0008u, 0xD000Au, 0};
    frame_enter(ctx, 48);
    const uint32_t frame = ctx->r[1];
    wr32(ctx, frame + 44, ctx->r[31]);
    const uint32_t list_word = frame + 32;
    ctx->r[3] = list_word;
    ctx->r[4] = kTeQueryName;
    ctx->r[5] = 0;
    ctx->r[6] = 1;
    ctx->r[7] = 8;
    ctx->r[8] = 0xD0003u;
    ctx->r[9] = 0xD0004u;
    ctx->r[10] = 0xD0005u;
    for (uint32_t i = 0; i < 6; ++i) wr32(ctx, frame + 8 + 4 * i, kStackedValues[i]);
    ctx->cr &= ~kCrFloatArgs;
    call(ctx, kCreateDeviceStackListVa, 0x390);
    ctx->r[31] = ctx->r[3];
    if (static_cast<int32_t>(ctx->r[31]) >= 0) {
        const uint32_t list = rd32(ctx, list_word);
        const uint32_t first = rd32(ctx, list + 4);
        if (first == list + 8) {
            ctx->r[31] = kNoTeDevice;
        } else {
            ctx->r[3] = first;
            ctx->r[31] = selector_call(ctx, kKernel, kOpenDeviceStack, 0x3bc);
        }
        ctx->r[3] = list;
        selector_call(ctx, kKernel, kDeleteDeviceList, 0x3d4);
    }
    ctx->r[3] = ctx->r[31];
    ctx->r[31] = rd32(ctx, frame + 44);
    frame_leave(ctx, 48);
    return 0;
}

// CreateDeviceStackListVA(list_out, query..., 0): the library's variadic
// query front end at this copy's call sites.
uint64_t FN_zuruzuzo_CreateDeviceStackListVA__003f8(PPCContext* ctx) {
    static constexpr DeviceQuerySites kSites = {
        {0x468u, 0x478u, 0x488u, 0x498u, 0x4c8u}, 0x558u,
        {0x5a0u, 0x5b0u, 0x5c0u, 0x5d0u, 0x63cu}, 0x688u, 0x698u,
    };
    device_stack_list_va(ctx, kSites);
    return 0;
}

// The image's start routine: empty.
uint64_t FN_zuruzuzo___start__006b4(PPCContext*) { return 0; }

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    BOOT_ROW(FN_zuruzuzo_main__00000),
    BOOT_ROW(FN_zuruzuzo_CreateTEIOReq__001c0),
    BOOT_ROW(FN_zuruzuzo_DeleteTEIOReq__00278),
    BOOT_ROW(FN_zuruzuzo_OpenGraphicsFolio__002d8),
    BOOT_ROW(FN_zuruzuzo_OpenTEDevice__00310),
    BOOT_ROW(FN_zuruzuzo_CreateDeviceStackListVA__003f8),
    BOOT_ROW(FN_zuruzuzo___start__006b4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleBoot, kRows, std::size(kRows));

}  // namespace
