// The profiler's checkpoints. A checkpoint samples the microsecond clock
// and, while logging is on, appends its section number and the time to the
// log under the profiler's semaphore, so a pair is never split by another
// task's. Sections 1 and -1 also run an accumulator that query 1000 reads
// back. In the game only the checkpoints and ProfileClose are reached, so
// no log is ever made; the rest is the tool a developer switches on.
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/shell/game_record.h"
#include "game/shell/profiler.h"
#include "game/game.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::profiler;

// The semaphore's name in the image.
constexpr uint32_t kSemaphoreName = 0x11199fu;

using libs::kAllocMem, libs::kFreeMem, libs::kLockSemaphore, libs::kUnlockSemaphore, libs::kDeleteItem,
      libs::kCreateSemaphore;
using libs::kSizeTracked;

constexpr int32_t kQuery = 1000, kSectionBegin = 1, kSectionEnd = -1;
constexpr uint32_t kClearedSlots = 48;  // slot 48 is left as allocated

constexpr uint32_t kTimeValue = 8;  // ProfileCheck's frame: seconds, microseconds
constexpr uint32_t kCheckFrame = 24;


bool in_graph(int32_t index) { return index >= 0 && index < static_cast<int32_t>(kGraphChars); }

}  // namespace

extern "C" {

// PrGraphRead(index): r3 = the row character, 0 outside the row.
uint64_t FN_PrGraphRead__1109c(PPCContext* ctx) {
    const int32_t index = static_cast<int32_t>(ctx->r[3]);
    ctx->r[3] = in_graph(index) ? rd8(ctx, kGraph + static_cast<uint32_t>(index)) : 0;
    return 0;
}

// PrGraphWrite(index, character)
uint64_t FN_PrGraphWrite__110cc(PPCContext* ctx) {
    const int32_t index = static_cast<int32_t>(ctx->r[3]);
    if (in_graph(index)) wr8(ctx, kGraph + static_cast<uint32_t>(index), static_cast<uint8_t>(ctx->r[4]));
    return 0;
}

// ProfileInit(): the log and slot blocks, the semaphore, cleared slots and
// an idle graph row. Logging stays off until ProfileControl.
uint64_t FN_ProfileInit__110ec(PPCContext* ctx) {
    frame_enter(ctx, 16);
    wr32(ctx, kCount, 0);
    wr32(ctx, kEnabled, 0);
    wr32(ctx, kLimit, 0);
    const uint32_t log = kernel(ctx, kAllocMem, 0x11118u, {kLogBytes, kSizeTracked});
    wr32(ctx, kLog, log);
    const uint32_t slots = kernel(ctx, kAllocMem, 0x1112cu, {kSlotTableSlots * kSlotBytes, kSizeTracked});
    wr32(ctx, kSlots, slots);
    if (log != 0) {
        if (slots != 0) wr32(ctx, kLimit, kLogWords);
        wr32(ctx, kSlotCount, kSlotTableSlots);
    }
    wr32(ctx, kSemaphore, kernel(ctx, kCreateSemaphore, 0x11170u, {kSemaphoreName, 0}));
    if (slots != 0) {
        for (uint32_t s = 0; s < kClearedSlots; ++s)
            for (uint32_t w = 0; w < kSlotBytes; w += 4) wr32(ctx, slots + s * kSlotBytes + w, 0);
        for (int32_t i = 0; i < static_cast<int32_t>(kClearedSlots); ++i) graph_write(ctx, i, kIdle, 0x111d4u);
    }
    frame_leave(ctx, 16);
    return 0;
}

// ProfileRegister(slot, level, label): describes a section. A slot outside
// the table, or a table that could not be had, is ignored.
uint64_t FN_ProfileRegister__111f8(PPCContext* ctx) {
    const int32_t slot = static_cast<int32_t>(ctx->r[3]);
    const uint32_t slots = rd32(ctx, kSlots);
    if (slots != 0 && slot >= 0 && slot < s32(ctx, kSlotCount)) {
        const uint32_t at = slots + static_cast<uint32_t>(slot) * kSlotBytes;
        wr32(ctx, at + kSlotName, ctx->r[5]);
        wr32(ctx, at + kSlotLevel, ctx->r[4]);
    }
    return 0;
}

// ProfileClose(): everything off and freed. The semaphore is deleted only
// while the word holds one, and the word is cleared, so a later close never
// deletes an item that has since been given to someone else.
uint64_t FN_ProfileClose__1122c(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const uint32_t rec = rd32(ctx, record::kPointer);
    routine(ctx, gs::kDisableProfiling, 0x11250u, {rd32(ctx, rec + record::kGState)});
    wr32(ctx, kEnabled, 0);
    wr32(ctx, kCount, 0);
    wr32(ctx, kLimit, 0);
    wr32(ctx, kSlotCount, 0);
    if (const uint32_t log = rd32(ctx, kLog)) kernel(ctx, kFreeMem, 0x11284u, {log, 0xffffffffu});
    if (const uint32_t slots = rd32(ctx, kSlots)) kernel(ctx, kFreeMem, 0x112a0u, {slots, 0xffffffffu});
    wr32(ctx, kLog, 0);
    wr32(ctx, kSlots, 0);
    if (const uint32_t sem = rd32(ctx, kSemaphore)) {
        kernel(ctx, kDeleteItem, 0x112c0u, {sem});
        wr32(ctx, kSemaphore, 0);
    }
    frame_leave(ctx, 16);
    return 0;
}

// ProfileCheck(id): r3 = the time in microseconds; for 1000 the time the
// accumulator gained since the previous query (never logged).
uint64_t FN_ProfileCheck__112e0(PPCContext* ctx) {
    frame_enter(ctx, kCheckFrame);
    const int32_t id = static_cast<int32_t>(ctx->r[3]);
    const uint32_t tv = ctx->r[1] + kTimeValue;
    routine(ctx, game::libs::kSampleSystemTime, 0x11300u, {tv});
    const uint32_t now = rd32(ctx, tv) * 1000000u + rd32(ctx, tv + 4);
    uint32_t result = now;
    if (id == kSectionEnd) {
        wr32(ctx, kAccum, rd32(ctx, kAccum) + now);
        wr32(ctx, kLast, rd32(ctx, kAccum));
    } else if (id == kSectionBegin) {
        wr32(ctx, kAccum, rd32(ctx, kAccum) - now);
    }
    if (id == kQuery) {
        result = rd32(ctx, kLast) - rd32(ctx, kReported);
        wr32(ctx, kReported, rd32(ctx, kLast));
    } else if (rd32(ctx, kEnabled) != 0) {
        const uint32_t sem = rd32(ctx, kSemaphore);
        kernel(ctx, kLockSemaphore, 0x1138cu, {sem, libs::kLockWait});
        const uint32_t log = rd32(ctx, kLog);
        int32_t count = s32(ctx, kCount);
        // The limit never passes the block's words, whatever the word holds.
        int32_t limit = s32(ctx, kLimit);
        if (limit > static_cast<int32_t>(kLogBytes / 4)) limit = kLogBytes / 4;
        if (log != 0 && count >= 0 && count < limit) {
            wr32(ctx, log + 4 * static_cast<uint32_t>(count++), static_cast<uint32_t>(id));
            if (count < limit) wr32(ctx, log + 4 * static_cast<uint32_t>(count++), now);
            wr32(ctx, kCount, static_cast<uint32_t>(count));
        }
        kernel(ctx, kUnlockSemaphore, 0x11400u, {sem});
    }
    ctx->r[3] = result;
    frame_leave(ctx, kCheckFrame);
    return 0;
}

// ProfileReset(): the log emptied and logging off; the accumulator stays.
uint64_t FN_ProfileReset__11438(PPCContext* ctx) {
    wr32(ctx, kCount, 0);
    wr32(ctx, kEnabled, 0);
    return 0;
}

// ProfileControl(switch)
uint64_t FN_ProfileControl__11940(PPCContext* ctx) {
    wr32(ctx, kEnabled, ctx->r[3]);
    return 0;
}

// ProfileFull(): r3 = 1 when no log word is left (always without a log).
uint64_t FN_ProfileFull__11954(PPCContext* ctx) {
    ctx->r[3] = s32(ctx, kCount) >= s32(ctx, kLimit) ? 1 : 0;
    return 0;
}

// ProfileGstate(unused, id): ProfileCheck(id).
uint64_t FN_ProfileGstate__11a70(PPCContext* ctx) {
    frame_enter(ctx, 16);
    routine(ctx, profiler::kProfileCheck, 0x11a88u, {ctx->r[4]});
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_PrGraphRead__1109c),    GAME_ROW(FN_PrGraphWrite__110cc),  GAME_ROW(FN_ProfileInit__110ec),
    GAME_ROW(FN_ProfileRegister__111f8), GAME_ROW(FN_ProfileClose__1122c), GAME_ROW(FN_ProfileCheck__112e0),
    GAME_ROW(FN_ProfileReset__11438),   GAME_ROW(FN_ProfileControl__11940), GAME_ROW(FN_ProfileFull__11954),
    GAME_ROW(FN_ProfileGstate__11a70),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
