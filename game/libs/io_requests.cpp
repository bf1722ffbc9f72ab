// IO requests for the timer and MP devices, the MP dispatch of a function,
// waiting a given time, and sampling the system time. The request records
// (IOReqInfo, the dispatch block, the TimeVal and TimerTicks) live in the
// routine's own frame: the device takes the command while the routine runs.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kSampleSystemTimeTT, libs::kConvertTimerTicksToTimeVal, libs::kCheckItem;
using libs::kDeleteDeviceStackList;
using libs::kOpenDeviceStack, libs::kCloseDeviceStack, libs::kDoIO, libs::kSendIO, libs::kDeleteItem,
      libs::kCreateIOReq;
constexpr uint32_t kNotAnIORequest = 0xD57B9001u;
constexpr uint32_t kNoDevice = 0xD57B9019u;
constexpr uint32_t kMpDispatch = 0x1060003u, kDelayUsec = 0x4000Au;
using libs::zero, libs::set_io_info;

// Steps 2 to 7 of the create routines, after the device query returned r
// and left its list in the word at list_word.
uint32_t open_request(PPCContext* ctx, uint32_t r, uint32_t list_word, uint32_t site) {
    if (static_cast<int32_t>(r) < 0) return r;
    const uint32_t list = rd32(ctx, list_word);
    if (rd32(ctx, list + 4) == list + 8) {
        ctx->r[3] = list;
        selector_call(ctx, 1, kDeleteDeviceStackList, site);
        return kNoDevice;
    }
    ctx->r[3] = rd32(ctx, list + 4);
    const uint32_t device = selector_call(ctx, 1, kOpenDeviceStack, site + 8);
    ctx->r[3] = list;
    selector_call(ctx, 1, kDeleteDeviceStackList, site + 16);
    if (static_cast<int32_t>(device) < 0) return device;
    ctx->r[3] = 0;
    ctx->r[4] = 0;
    ctx->r[5] = device;
    ctx->r[6] = 0;
    const uint32_t request = selector_call(ctx, 1, kCreateIOReq, site + 24);
    if (static_cast<int32_t>(request) < 0) {
        ctx->r[3] = device;
        selector_call(ctx, 1, kCloseDeviceStack, site + 32);
    }
    return request;
}

uint32_t delete_request(PPCContext* ctx, uint32_t site) {
    const uint32_t item = ctx->r[3];
    ctx->r[4] = 1;
    ctx->r[5] = 14;
    const uint32_t record = selector_call(ctx, 1, kCheckItem, site);
    if (record == 0) return kNotAnIORequest;
    const uint32_t device = rd32(ctx, record + 36);
    ctx->r[3] = item;
    const uint32_t result = selector_call(ctx, 1, kDeleteItem, site + 8);
    ctx->r[3] = rd32(ctx, device + 24);
    selector_call(ctx, 1, kCloseDeviceStack, site + 16);
    return result;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// A request for the timer device: one query item naming the ten timer
// commands.
uint64_t FN_CreateTimerIOReq__739a0(PPCContext* ctx) {
    frame_enter(ctx, 56);
    const uint32_t frame = ctx->r[1];
    const uint32_t list_word = frame + 40;
    ctx->r[3] = list_word;
    ctx->r[4] = 0x173ae4u;  // name
    ctx->r[5] = 0;          // operator
    ctx->r[6] = 1;          // value kind
    ctx->r[7] = 10;         // count
    for (uint32_t i = 0; i < 3; ++i) ctx->r[8 + i] = 0x40003u + i;
    for (uint32_t i = 3; i < 10; ++i) wr32(ctx, frame + 8 + 4 * (i - 3), 0x40003u + i);
    wr32(ctx, frame + 36, 0);
    ctx->cr &= ~kCrFloatArgs;
    game::call(ctx, game::libs::kCreateDeviceStackListVA, 0x739f0u);
    ctx->r[3] = open_request(ctx, ctx->r[3], list_word, 0x73a00u);
    frame_leave(ctx, 56);
    return 0;
}

// A request for the MP device; a nonzero low byte of r3 adds a second item.
uint64_t FN_CreateMPIOReq__737b8(PPCContext* ctx) {
    const bool second = (ctx->r[3] & 0xffu) != 0;
    frame_enter(ctx, 40);
    const uint32_t frame = ctx->r[1];
    const uint32_t list_word = frame + 24;
    ctx->r[3] = list_word;
    ctx->r[4] = 0x173908u;
    ctx->r[5] = 0;
    ctx->r[6] = 1;
    ctx->r[7] = 1;
    ctx->r[8] = kMpDispatch;
    if (!second) {
        ctx->r[9] = 0;
    } else {
        ctx->r[9] = 0x17390Du;
        ctx->r[10] = 0;
        wr32(ctx, frame + 8, 2);
        wr32(ctx, frame + 12, 1);
        wr32(ctx, frame + 16, 0x173918u);
        wr32(ctx, frame + 20, 0);
    }
    ctx->cr &= ~kCrFloatArgs;
    game::call(ctx, game::libs::kCreateDeviceStackListVA, 0x73810u);
    ctx->r[3] = open_request(ctx, ctx->r[3], list_word, 0x73820u);
    frame_leave(ctx, 40);
    return 0;
}

uint64_t FN_DeleteTimerIOReq__73c28(PPCContext* ctx) {
    frame_enter(ctx, 24);
    ctx->r[3] = delete_request(ctx, 0x73c40u);
    frame_leave(ctx, 24);
    return 0;
}

uint64_t FN_DeleteMPIOReq__73bb4(PPCContext* ctx) {
    frame_enter(ctx, 24);
    ctx->r[3] = delete_request(ctx, 0x73bccu);
    frame_leave(ctx, 24);
    return 0;
}

// Sends function r4 with argument r5, stack r6 and stack size r7 to the MP
// device; its r3 goes to the word at r8. r3 = SendIO's result.
uint64_t FN_DispatchMPFunc__73c9c(PPCContext* ctx) {
    const uint32_t request = ctx->r[3], function = ctx->r[4], argument = ctx->r[5], stack = ctx->r[6],
                   stack_size = ctx->r[7], result_word = ctx->r[8];
    frame_enter(ctx, 88);
    const uint32_t info = ctx->r[1] + 8, block = ctx->r[1] + 44;
    zero(ctx, block, 20, 0x73cd8u);
    wr32(ctx, block, function);
    wr32(ctx, block + 4, argument);
    wr32(ctx, block + 8, stack);
    wr32(ctx, block + 12, stack_size);
    set_io_info(ctx, info, {.command = kMpDispatch, .send = block, .send_length = 20, .recv = result_word, .recv_length = 4},
                0x73cccu);
    ctx->r[3] = request;
    ctx->r[4] = info;
    selector_call(ctx, 1, kSendIO, 0x73d24u);
    frame_leave(ctx, 88);
    return 0;
}

// Waits r4 seconds and r5 microseconds on the timer request r3.
uint64_t FN_WaitTime__74050(PPCContext* ctx) {
    const uint32_t request = ctx->r[3], seconds = ctx->r[4], micros = ctx->r[5];
    frame_enter(ctx, 64);
    const uint32_t info = ctx->r[1] + 8, timeval = ctx->r[1] + 44;
    set_io_info(ctx, info, {.command = kDelayUsec, .send = timeval, .send_length = 8}, 0x74074u);
    wr32(ctx, timeval, seconds);
    wr32(ctx, timeval + 4, micros);
    ctx->r[3] = request;
    ctx->r[4] = info;
    selector_call(ctx, 1, kDoIO, 0x740b0u);
    frame_leave(ctx, 64);
    return 0;
}

// The system time into the TimeVal at r3, through the kernel's tick clock.
uint64_t FN_SampleSystemTimeTV__73fa4(PPCContext* ctx) {
    const uint32_t timeval = ctx->r[3];
    frame_enter(ctx, 24);
    const uint32_t ticks = ctx->r[1] + 8;
    ctx->r[3] = ticks;
    selector_call(ctx, 1, kSampleSystemTimeTT, 0x73fc0u);
    ctx->r[3] = ticks;
    ctx->r[4] = timeval;
    selector_call(ctx, 1, kConvertTimerTicksToTimeVal, 0x73fccu);
    frame_leave(ctx, 24);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CreateTimerIOReq__739a0), GAME_ROW(FN_CreateMPIOReq__737b8),    GAME_ROW(FN_DeleteTimerIOReq__73c28),
    GAME_ROW(FN_DeleteMPIOReq__73bb4),    GAME_ROW(FN_DispatchMPFunc__73c9c), GAME_ROW(FN_WaitTime__74050),
    GAME_ROW(FN_SampleSystemTimeTV__73fa4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
