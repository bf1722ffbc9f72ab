// Small front-end helpers: the choice of input device at start-up, the two
// destination-blend set-ups appended to the current command list, and two
// utilities nothing in the game calls (the memory statistics print and a
// timed sleep).
#include <iterator>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "game/shell/shell.h"
#include "game/twod/twod.h"

namespace tessel::game {
namespace {

// Kernel ordinals.
using libs::kGetMemInfo, libs::kMemSet, libs::kPrintf;

// Callees.
constexpr uint32_t kWaitTime = kTextBase + 0x74050;

// Lines of the image: the device chosen, and the memory statistics.
constexpr uint32_t kLineStick = 0x131e3eu, kLineStickAndPad = 0x131e67u, kLinePad = 0x131e95u;
constexpr uint32_t kFmtLabel = 0x131d5cu, kLineMemHeader = 0x131d60u;
constexpr uint32_t kFmtMemWords[] = {0x131d87u, 0x131d9au, 0x131dadu, 0x131dc0u, 0x131ddfu, 0x131df4u, 0x131e09u};

// `g_auto_control_type`: nonzero lets the pad's kind choose the controller
// type (options 1 to 4 clear it).
constexpr uint32_t kTypeDigitalPad = 2, kTypeAnalogPad = 3;

constexpr uint32_t kFrame = 16;
constexpr uint32_t kMemInfo = 8, kMemInfoSize = 28, kMemInfoFrame = kMemInfo + kMemInfoSize + 12;

// The destination-blend set-ups, in the order they are written: headers
// 0x1000RRRR (one word to register RRRR) and 0x1001RRRR (two words).
constexpr uint32_t kDestBlend[] = {
    0x10000014u, 0x20u,       0x10008008u, 0x0fu,    0x1000800cu, 0x02u,     0x10008034u, 0u,
    0x10008038u, 0x240u,      0x1001801cu, 0x240u,   0x1b0u,      0x1000803cu, 0u,        0x10008040u,
    0x03u,       0x10008048u, 0u,          0x10008054u, 0xffffffu, 0x10008058u, 0x20u,     0x1001805cu,
    0x404040u,   0x404040u,   0x10008078u, 0u,       0x1000807cu, 0x3fu,     0x10008070u, 0x10u,
    0x10008050u, 0x05u,
};
constexpr uint32_t kTextDestBlend[] = {
    0x10000014u, 0x20u, 0x10008008u, 0x6fu,       0x1000800cu, 0x01u,       0x10008038u, 0x240u,   0x1001801cu,
    0x240u,      0x1b0u, 0x1000803cu, 0u,         0x10008040u, 0x07u,       0x10008048u, 0u,       0x10008054u,
    0xffffffu,   0x10008058u, 0x40u,  0x10008064u, 0x02u,      0x10008070u, 0x10u,
};
static_assert(std::size(kDestBlend) == 34 && std::size(kTextDestBlend) == 25);

// Reserves room for the words (the list is sent first when they would not
// fit) and appends them at the GState's write pointer.
template <size_t N>
void append_in_frame(PPCContext* ctx, const uint32_t (&words)[N], uint32_t site) {
    frame_enter(ctx, kFrame);
    twod::append_block(ctx, ctx->r[3], words, site);
    frame_leave(ctx, kFrame);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// AssignInputs(pads, sticks, no-device word, CtrlInput): a stick wins over
// a pad; without either only the no-device word is set. With a pad and the
// automatic controller type, the pad's analog flag picks type 3 or 2.
uint64_t FN_AssignInputs__2f90c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const int32_t pads = static_cast<int32_t>(ctx->r[3]), sticks = static_cast<int32_t>(ctx->r[4]);
    const uint32_t no_device = ctx->r[5], input = ctx->r[6];
    const uint32_t rec = rd32(ctx, record::kPointer);
    bool done = false;
    if (sticks > 0) {
        wr8(ctx, rec + record::kInputDevice, ctrl::kDeviceStick);
        kernel(ctx, kPrintf, 0x2f93c, {kLineStick});
        if (pads > 0) {
            wr8(ctx, rec + record::kSecondInputDevice, 0);
            kernel(ctx, kPrintf, 0x2f954, {kLineStickAndPad});
        }
    } else if (pads <= 0) {
        wr32(ctx, no_device, 1);
        done = true;
    } else {
        wr8(ctx, rec + record::kInputDevice, ctrl::kDevicePad);
        kernel(ctx, kPrintf, 0x2f97c, {kLinePad});
    }
    if (!done && rd8(ctx, rec + record::kInputDevice) == ctrl::kDevicePad && rd32(ctx, shell::kAutoControlType) != 0) {
        kernel(ctx, kMemSet, 0x2f9a0, {input, 0, ctrl::kSize});
        routine(ctx, shell::kGetCPortData, 0x2f9b4, {rd32(ctx, rec + record::kCPortArea), ctrl::kDevicePad, input});
        wr32(ctx, rec + record::kControlType,
             rd8(ctx, input + ctrl::kPadAnalog) != 0 ? kTypeAnalogPad : kTypeDigitalPad);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// DestBlendInit(gs): the general destination-blend set-up, 34 words.
uint64_t FN_DestBlendInit__2e870(PPCContext* ctx) {
    append_in_frame(ctx, kDestBlend, 0x2e884);
    return 0;
}

// TextDestBlendInit(gs): the set-up before 2D and text overlays, 25 words.
uint64_t FN_TextDestBlendInit__2ebd4(PPCContext* ctx) {
    append_in_frame(ctx, kTextDestBlend, 0x2ebe8);
    return 0;
}

// printMemInfo(label): the kernel's seven memory-statistics words, one line each.
uint64_t FN_printMemInfo__2e72c(PPCContext* ctx) {
    frame_enter(ctx, kMemInfoFrame);
    const uint32_t label = ctx->r[3];
    const uint32_t info = ctx->r[1] + kMemInfo;
    kernel(ctx, kGetMemInfo, 0x2e74c, {info, kMemInfoSize, 0});
    kernel(ctx, kPrintf, 0x2e75c, {kFmtLabel, label});
    kernel(ctx, kPrintf, 0x2e768, {kLineMemHeader});
    for (uint32_t k = 0; k < std::size(kFmtMemWords); ++k)
        kernel(ctx, kPrintf, 0x2e778 + 16 * k, {kFmtMemWords[k], rd32(ctx, info + 4 * k)});
    frame_leave(ctx, kMemInfoFrame);
    return 0;
}

// sleepTime(seconds, microseconds): waits on a timer request of its own.
uint64_t FN_sleepTime__2e814(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t seconds = ctx->r[3], micros = ctx->r[4];
    const uint32_t io = routine(ctx, game::libs::kCreateTimerIOReq, 0x2e830, {});
    routine(ctx, kWaitTime, 0x2e840, {io, seconds, micros});
    routine(ctx, game::libs::kDeleteTimerIOReq, 0x2e848, {io});
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_AssignInputs__2f90c),      GAME_ROW(FN_DestBlendInit__2e870), GAME_ROW(FN_TextDestBlendInit__2ebd4),
    GAME_ROW(FN_printMemInfo__2e72c),      GAME_ROW(FN_sleepTime__2e814),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
