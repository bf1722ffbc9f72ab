// The card event thread: it registers with the event broker as a listener
// for memory-card events and then waits on its own port for the life of the
// game; an event of kind 3 raises g_card_changed, which the main menu tests
// to look for the card again. Its wait is a save-state resume point.
#include "game/game.h"
#include "game/shell/shell.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// Kernel ordinals.
using libs::kMemSet, libs::kLookupItem, libs::kWaitPort, libs::kReplyMsg, libs::kSendMsg, libs::kFindItem,
      libs::kCreateMsg, libs::kCreateMsgPort, libs::kFindNamedItem, libs::kPrintf, libs::kCreateThread;

constexpr uint32_t kEbThread = kTextBase + 0x1fe9cu;
constexpr uint32_t kEbThreadOffset = 0x1fe9cu;
constexpr uint32_t kWaitSite = 0x1ff90u;  // the loop's wait, where a restored thread continues

constexpr uint32_t kThreadName = 0x1201dau;
constexpr uint32_t kBrokerName = 0x12013eu;
using shell::kBrokerType;
constexpr uint32_t kFmtNoBroker = 0x12014au, kFmtNoPort = 0x120165u, kFmtNoMsg = 0x120184u,
                   kFmtSendFailed = 0x12019eu, kFmtWaitFailed = 0x1201b6u;

// The listener registration: a 108-byte configure request.
using shell::kBrokerConfigSize;
constexpr uint32_t kCardEvents = 0x38000000u;
constexpr uint32_t kEventCardChanged = 3;

constexpr uint32_t kPriorityStep = 10;
constexpr uint32_t kStackSize = 2048;

// ebthread's frame: the registration message and the saved r29-r31.
constexpr uint32_t kConfig = 8;
constexpr uint32_t kSavedRegs = kConfig + kBrokerConfigSize;  // r29, r30, r31
constexpr uint32_t kFrame = kSavedRegs + 12 + 8;
constexpr uint32_t kInitFrame = 16;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// InitMicroCardStuff(): starts ebthread at the caller's priority plus 10;
// r3 = the thread's item.
uint64_t FN_InitMicroCardStuff__2000c(PPCContext* ctx) {
    frame_enter(ctx, kInitFrame);
    const uint32_t task = os_call(ctx, 1, kFindItem, 0x20024u, {ktask::kItemType, 0});
    const uint32_t record = os_call(ctx, 1, kLookupItem, 0x20030u, {task});
    const uint32_t priority = rd8(ctx, record + ktask::kPriority) + kPriorityStep;
    os_call(ctx, 1, kCreateThread, 0x2005cu, {kEbThread, kThreadName, priority, kStackSize, 0});
    frame_leave(ctx, kInitFrame);
    return 0;
}

// ebthread(): never returns. r29 holds its registration message, r30 its
// port and r31 the last message received, so a thread restored at its wait
// carries on with them.
uint64_t FN_ebthread__1fe9c(PPCContext* ctx) {
    if (m2_guest_resume_target(ctx, kEbThreadOffset) != kWaitSite) {
        frame_enter(ctx, kFrame);
        const uint32_t sp = ctx->r[1];
        for (uint32_t i = 0; i < 3; ++i) wr32(ctx, sp + kSavedRegs + 4 * i, ctx->r[29 + i]);
        // Failures are reported and the thread carries on with the item it got.
        const uint32_t broker = os_call(ctx, 1, kFindNamedItem, 0x1fec4u, {kBrokerType, kBrokerName});
        if (negative(broker)) os_call(ctx, 1, kPrintf, 0x1fed4u, {kFmtNoBroker});
        ctx->r[30] = os_call(ctx, 1, kCreateMsgPort, 0x1fee8u, {0, 0, 0});
        if (negative(ctx->r[30])) os_call(ctx, 1, kPrintf, 0x1fef8u, {kFmtNoPort});
        ctx->r[29] = os_call(ctx, 1, kCreateMsg, 0x1ff0cu, {0, 0, ctx->r[30]});
        if (negative(ctx->r[29])) os_call(ctx, 1, kPrintf, 0x1ff1cu, {kFmtNoMsg});
        const uint32_t config = sp + kConfig;
        os_call(ctx, 1, kMemSet, 0x1ff30u, {config, 0, kBrokerConfigSize});
        wr32(ctx, config + 0, 1);
        wr32(ctx, config + 4, 2);
        wr32(ctx, config + 16, kCardEvents);
        if (negative(os_call(ctx, 1, kSendMsg, 0x1ff5cu, {broker, ctx->r[29], config, kBrokerConfigSize})))
            os_call(ctx, 1, kPrintf, 0x1ff6cu, {kFmtSendFailed});
        os_call(ctx, 1, kLookupItem, 0x1ff78u, {ctx->r[30]});
    }
    for (;;) {
        ctx->r[31] = os_call(ctx, 1, kWaitPort, kWaitSite, {ctx->r[30], 0});
        if (negative(ctx->r[31])) {
            // Nothing arrived: wait again rather than read through a bad item.
            os_call(ctx, 1, kPrintf, 0x1ffa4u, {kFmtWaitFailed});
            continue;
        }
        if (ctx->r[31] == ctx->r[29]) continue;
        const uint32_t record = os_call(ctx, 1, kLookupItem, 0x1ffb8u, {ctx->r[31]});
        if (rd32(ctx, rd32(ctx, record + kmsg::kData)) != kEventCardChanged) continue;
        wr32(ctx, shell::kCardChanged, 1);
        os_call(ctx, 1, kReplyMsg, 0x1ffe0u, {ctx->r[31], 0, 0, 0});
    }
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_ebthread__1fe9c),
    GAME_ROW(FN_InitMicroCardStuff__2000c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
