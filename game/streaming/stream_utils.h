// The data-streaming library's support layer: fixed-size memory pools
// (MemPool: a 16-byte header and entries of a link word and data), pools
// whose entries each own a kernel message item, and wrappers that make a
// message port, a message item or a thread and that take a message from a
// port without waiting. Guest addresses of the routines.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/streaming/stream_errors.h"

namespace tessel::game::streaming {

// MemPool header.
namespace pool {
constexpr uint32_t kEntryCount = 0, kFreeCount = 4, kFreeHead = 8, kAllocSize = 12, kEntries = 16;
}  // namespace pool

constexpr uint32_t kCreateMemPoolWithOptions = kTextBase + 0x6a860u;
constexpr uint32_t kCreateMemPool = kTextBase + 0x6a900u;
constexpr uint32_t kDeleteMemPool = kTextBase + 0x6a924u;
constexpr uint32_t kAllocPoolMem = kTextBase + 0x6a960u;
constexpr uint32_t kReturnPoolMem = kTextBase + 0x6a998u;
constexpr uint32_t kForEachFreePoolMember = kTextBase + 0x6a9c0u;
constexpr uint32_t kEnumerateMemPoolEntries = kTextBase + 0x6aa3cu;
constexpr uint32_t kAllocMsgItemsFunc = kTextBase + 0x66ac0u;
constexpr uint32_t kDeallocMsgItemsFunc = kTextBase + 0x66b04u;
constexpr uint32_t kFillPoolWithMsgItems = kTextBase + 0x66b2cu;
constexpr uint32_t kNewMsgPort = kTextBase + 0x6aad0u;
constexpr uint32_t kCreateMsgItem = kTextBase + 0x6ab34u;
constexpr uint32_t kPollForMsg = kTextBase + 0x6ab60u;
constexpr uint32_t kNewThread = kTextBase + 0x6ac14u;

// Takes every message queued at port (GetMsg from call site site, LookupItem
// from site + 12) and hands each to each(item, record, data): its item, its
// record (0 when the lookup found none) and the data address the record
// carries (0 then too).
template <typename F>
void drain(PPCContext* ctx, uint32_t port, uint32_t site, F&& each) {
    for (;;) {
        const uint32_t item = kernel(ctx, libs::kGetMsg, site, {port});
        if (s32(item) <= 0) return;
        const uint32_t rec = kernel(ctx, libs::kLookupItem, site + 12, {item});
        each(item, rec, rec == 0 ? 0 : rd32(ctx, rec + kmsg::kData));
    }
}

// The stream engine's routines its units and the subscribers call.
constexpr uint32_t kDSSubscribe = kTextBase + 0x66c60u;
constexpr uint32_t kReplyToReqMsg = kTextBase + 0x670d8u;
constexpr uint32_t kLookupSubscriber = kTextBase + 0x67118u;
constexpr uint32_t kTearDownStreamCB = kTextBase + 0x67500u;
constexpr uint32_t kGetFreeDataBuf = kTextBase + 0x67560u;
constexpr uint32_t kGetNextDSRequest = kTextBase + 0x67698u;
constexpr uint32_t kFreeDataBuf = kTextBase + 0x67b00u;
constexpr uint32_t kInternalStopStream = kTextBase + 0x67be8u;
constexpr uint32_t kSwitchedOrRepositioned = kTextBase + 0x67de4u;
constexpr uint32_t kFillDataBuf = kTextBase + 0x67eb0u;
constexpr uint32_t kAbortStream = kTextBase + 0x67fa0u;
constexpr uint32_t kInternalGoMarker = kTextBase + 0x680b4u;
constexpr uint32_t kDSGetPresentationClock = kTextBase + 0x683e4u;
constexpr uint32_t kDSSetPresentationClock = kTextBase + 0x684bcu;

// The stream memory hooks (the movie player's zone while it runs).

// LookupItem of an item from call site site: its record, or 0 when the
// item is negative or the record found is not that item's (its +24 word
// names the item in every record the kernel fills).
inline uint32_t lookup_record(PPCContext* ctx, uint32_t item, uint32_t site) {
    if (static_cast<int32_t>(item) <= 0) return 0;
    const uint32_t rec = os_call(ctx, 1, 34, site, {item});
    return rec != 0 && rd32(ctx, rec + 24) == item ? rec : 0;
}

}  // namespace tessel::game::streaming
