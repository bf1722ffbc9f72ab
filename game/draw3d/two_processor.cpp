// The two-processor draw path: both processors take batches of pods from a
// shared MercQueue, draw each batch into their own list buffer and link the
// finished batches into the GState's list in queue order (a jump into the
// batch, and a jump back after it), so the triangle engine sees the pods in
// list order whichever processor drew them. Nothing in the game starts it
// (M_InitMP is never called); M_EndMP runs from M_End and M_ClistManagerC
// and then only stores 0.
//
// A list overflow in this mode ends it: every batch already drawn is
// linked first, in queue order, the overflowing context goes on in the
// GState's list, the pods not yet drawn are drawn there after it, and the
// buffers are released only when the draw is over.
#include "game/draw3d/merc.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"

namespace tessel::game::merc {
namespace {

// MercContext words of the path.
constexpr uint32_t kBatchSlots = 1552, kBuffer0 = 1556, kBuffer1 = 1560, kBufferWords = 1564, kBufferIndex = 1568,
                   kBatches = 1572, kOldestBatch = 1576, kNextBatch = 1580, kBatchLeft = 1584, kUnlinked = 1588,
                   kBatchLimit = 1592, kLastSetup = 1596, kPodsTaken = 1600;
// MercQueue words.
constexpr uint32_t kQueueSize = 48, kQueueLock = 0, kQueueSeq = 4, kQueueFirst = 8, kLinkLock = 32, kLinkedSeq = 36,
                   kEngineState = 40, kFrameStart = 44;
constexpr uint32_t kBatchEntrySize = 12;
constexpr uint32_t kStackBytes = 4096, kStackFlags = 256, kDefaultBatchLimit = 500;
constexpr uint32_t kLinkAfter = 4096, kLinkFloor = 4128;
constexpr uint32_t kJumpHeader = 0x10010010, kJumpTail = 2;
constexpr uint32_t kAddressMask = 0x3fffffff;

constexpr uint32_t kSpinCount = 0x181028;
constexpr uint32_t kDispatchFailed = 0x151344;
constexpr uint32_t kGsGetCurListStart = 0x11bc18, kGsIsLowLatency = 0x11c950;
constexpr uint32_t kDrawPod = kTextBase + 0x5140c, kSlaveFunction = kTextBase + 0x50df4,
                   kGetLock = kTextBase + 0x50990, kLockGetPod = kTextBase + 0x509fc,
                   kDequeueDraw = kTextBase + 0x50ae8;

// Call sites (text offsets).
constexpr uint32_t kSiteInitCache = 0x5f960, kSiteCreateReq = 0x5f988, kSiteAlloc = 0x5f9b0, kSiteLock = 0x5f9d8,
                   kSiteMemMove = 0x5fa30, kSiteFree = 0x5fb40, kSiteDeleteLock = 0x5fbb0, kSiteDeleteReq = 0x5fbd8,
                   kSiteEndDeleteReq = 0x5fc40, kSiteEndFree = 0x5fc80, kSiteEndDeleteLock = 0x5fce0,
                   kSiteObtain = 0x509b0, kSiteLockGet = 0x50a1c, kSiteFlush = 0x50a30, kSiteRelease = 0x50ac0,
                   kSiteLowLatency = 0x50b10, kSiteGetPod = 0x50b24, kSiteDrawPod = 0x50b70, kSiteLinkLock = 0x50c10,
                   kSiteReadPointer = 0x50c60, kSiteWritePointer = 0x50cc0, kSiteFlushAll = 0x50e00,
                   kSiteDequeue = 0x50dfc, kSiteListStart = 0x50f20, kSiteSendIO = 0x50f50, kSiteWaitIO = 0x50f70,
                   kSiteDispatch = 0x50fa0, kSitePrintf = 0x50fc0, kSiteSysErr = 0x50fc8, kSiteExit = 0x50fd0,
                   kSiteMasterDequeue = 0x50ff0, kSiteRest = 0x51010;

uint32_t g_link_reports = 0, g_wait_reports = 0, g_full_reports = 0;

// The draw in two-processor mode now running: its first context, and
// whether a list overflow has ended the mode (buffers released at its end).
struct MpDraw {
    uint32_t first = 0, queue = 0;
    bool ended = false;
};
MpDraw g_mp;

uint32_t round_up(uint32_t v, uint32_t align) { return align ? (v + align - 1) / align * align : v; }

void flush(PPCContext* ctx, uint32_t addr, uint32_t bytes) { kernel(ctx, kFlushDCache, kSiteFlush, {0, addr, bytes}); }

uint32_t cache_line(PPCContext* ctx, uint32_t record, uint32_t site) {
    kernel(ctx, kGetCacheInfo, site, {record, 28});
    return rd32(ctx, record + 20);
}

// One batch's words plus its three link words.
uint32_t batch_bytes(PPCContext* ctx, uint32_t entry) { return rd32(ctx, entry + 8) - rd32(ctx, entry + 4) + 12; }

void jump(PPCContext* ctx, uint32_t at, uint32_t target) {
    wr32(ctx, at, kJumpHeader);
    wr32(ctx, at + 4, target);
    wr32(ctx, at + 8, kJumpTail);
}

// Links one drawn batch into the GState's list when it is the batch's turn;
// false when an earlier batch is still unlinked. adv carries the caller's
// "advance the engine's write pointer" state across links.
bool link_entry(PPCContext* ctx, uint32_t mc, uint32_t entry, bool low, uint32_t& adv) {
    const uint32_t queue = rd32(ctx, mc + kMpQueue), gs = rd32(ctx, mc + kGState);
    const uint32_t lock = rd32(ctx, queue + kLinkLock);
    routine(ctx, kGetLock, kSiteLinkLock, {lock});
    flush(ctx, queue + kLinkLock, 32);
    if (static_cast<uint32_t>(rd16(ctx, entry) - 1) != rd32(ctx, queue + kLinkedSeq)) {
        kernel(ctx, kReleaseSpinLock, kSiteRelease, {lock});
        return false;
    }
    const uint32_t j = rd32(ctx, gs + 8);
    jump(ctx, j, rd32(ctx, entry + 4));
    wr32(ctx, gs + 8, j + 12);
    wr32(ctx, queue + kLinkedSeq, rd32(ctx, queue + kLinkedSeq) + 1);
    if (low) {
        if (rd32(ctx, queue + kEngineState) & 1) {
            const uint32_t r = kernel(ctx, kGetTEReadPointer, kSiteReadPointer, {});
            if (rd32(ctx, queue + kFrameStart) <= r && r <= (j & kAddressMask))
                wr32(ctx, queue + kEngineState, (rd32(ctx, queue + kEngineState) & ~1u) | 2u);
        }
        adv = rd32(ctx, queue + kEngineState) & 2;
    }
    flush(ctx, queue + kLinkLock, 32);
    flush(ctx, j, rd32(ctx, gs + 8) - j);
    flush(ctx, gs + 8, 32);
    const uint32_t back = rd32(ctx, entry + 8);
    jump(ctx, back, j + 12);
    wr32(ctx, entry + 8, back + 12);
    if (adv) {
        flush(ctx, back, 12);
        kernel(ctx, kSetTEWritePointer, kSiteWritePointer, {j + 12});
    }
    kernel(ctx, kReleaseSpinLock, kSiteRelease, {lock});
    return true;
}

// Links the pending batches of ctx mc in order while it is their turn;
// returns the bytes linked.
uint32_t link_pending(PPCContext* ctx, uint32_t mc, bool low, uint32_t& adv) {
    uint32_t linked = 0;
    while (rd32(ctx, mc + kOldestBatch) != rd32(ctx, mc + kNextBatch)) {
        const uint32_t entry = rd32(ctx, mc + kOldestBatch);
        if (rd32(ctx, entry + 8) == 0) break;  // a batch not yet closed
        const uint32_t size = batch_bytes(ctx, entry);
        if (!link_entry(ctx, mc, entry, low, adv)) break;
        wr32(ctx, mc + kOldestBatch, entry + kBatchEntrySize);
        linked += size;
        wr32(ctx, mc + kUnlinked, rd32(ctx, mc + kUnlinked) - size);
    }
    return linked;
}

// Links every drawn batch of both contexts, in queue order.
void link_all(PPCContext* ctx, uint32_t first, bool low) {
    const uint32_t contexts[2] = {first, rd32(ctx, first + kMpContext)};
    uint32_t adv = 0;
    for (bool progress = true; progress;) {
        progress = false;
        for (uint32_t c : contexts)
            if (link_pending(ctx, c, low, adv) != 0) progress = true;
    }
    for (uint32_t c : contexts)
        if (rd32(ctx, c + kOldestBatch) != rd32(ctx, c + kNextBatch))
            report(g_link_reports, "context %#x: a drawn batch is out of sequence and stays unlinked", c);
}

void check_io(PPCContext* ctx, uint32_t result) {
    if (static_cast<int32_t>(result) >= 0) return;
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, kPrintf, kSitePrintf, {kDispatchFailed});
    kernel(ctx, kPrintfSysErr, kSiteSysErr, {result});
    kernel(ctx, kExit, kSiteExit, {0xffffffffu});
}

// M_InitMP's blocks, in the order it obtains them, and what to free.
struct InitBlocks {
    uint32_t queue = 0, stack = 0, second = 0, vertices = 0, lists1 = 0, lists2 = 0, batches1 = 0;
    bool lock0 = false, lock1 = false;
};

void unwind_init(PPCContext* ctx, uint32_t mc, const InitBlocks& b, uint32_t slots, uint32_t words) {
    const uint32_t capacity = rd32(ctx, mc + kCapacity);
    const struct {
        uint32_t block, size;
    } frees[] = {{b.batches1, slots * kBatchEntrySize}, {b.lists2, words * 8}, {b.lists1, words * 8},
                 {b.vertices, capacity * kVertexRecord}, {b.second, kContextSize}, {b.stack, kStackBytes}};
    for (const auto& f : frees)
        if (f.block != 0) kernel(ctx, kFreeMem, kSiteFree, {f.block, f.size});
    if (b.lock0) kernel(ctx, kDeleteSpinLock, kSiteDeleteLock, {rd32(ctx, b.queue + kQueueLock)});
    if (b.lock1) kernel(ctx, kDeleteSpinLock, kSiteDeleteLock, {rd32(ctx, b.queue + kLinkLock)});
    if (b.queue != 0) kernel(ctx, kFreeMem, kSiteFree, {b.queue, kQueueSize});
    routine(ctx, game::libs::kDeleteMPIOReq, kSiteDeleteReq, {rd32(ctx, mc + kMpRequest)});
    wr32(ctx, mc + kMpQueue, 0);
}

uint32_t init_mp(PPCContext* ctx, uint32_t mc, uint32_t slots, uint32_t words, uint32_t limit, uint32_t record) {
    const uint32_t line = cache_line(ctx, record, kSiteInitCache);
    if (rd32(ctx, mc + kMpQueue) != 0) return 0xffffffffu;
    const uint32_t req = routine(ctx, game::libs::kCreateMPIOReq, kSiteCreateReq, {0});
    wr32(ctx, mc + kMpRequest, req);
    if (static_cast<int32_t>(req) < 0) return 0xfffffffcu;
    auto alloc = [&](uint32_t size, uint32_t flags) {
        return kernel(ctx, kAllocMemMasked, kSiteAlloc, {size, flags, line - 1, 0});
    };
    InitBlocks b;
    const uint32_t capacity = rd32(ctx, mc + kCapacity);
    bool ok = (b.queue = alloc(kQueueSize, 0)) != 0;
    if (ok) {
        wr32(ctx, mc + kMpQueue, b.queue);
        wr32(ctx, mc + kBatchSlots, slots);
        ok = (b.lock0 = kernel(ctx, kCreateSpinLock, kSiteLock, {b.queue + kQueueLock}) == 0) &&
             (b.lock1 = kernel(ctx, kCreateSpinLock, kSiteLock, {b.queue + kLinkLock}) == 0) &&
             (b.stack = alloc(round_up(kStackBytes, line), kStackFlags)) != 0;
    }
    if (ok) {
        wr32(ctx, mc + kMpStack, b.stack);
        ok = (b.second = alloc(kContextSize, 0)) != 0;
    }
    if (ok) {
        wr32(ctx, mc + kMpContext, b.second);
        kernel(ctx, kMemMove, kSiteMemMove, {b.second, mc, kContextSize});
        ok = (b.vertices = alloc(capacity * kVertexRecord, 0)) != 0;
    }
    if (ok) {
        wr32(ctx, b.second + kVertexBuffer, b.vertices);
        ok = (b.lists1 = alloc(words * 8, 0)) != 0 && (b.lists2 = alloc(words * 8, 0)) != 0;
    }
    uint32_t batches2 = 0;
    if (ok) {
        const uint32_t lists[2] = {b.lists1, b.lists2}, owners[2] = {mc, b.second};
        for (int i = 0; i < 2; ++i) {
            wr32(ctx, owners[i] + kBuffer0, lists[i]);
            wr32(ctx, owners[i] + kBufferWords, words);
            wr32(ctx, owners[i] + kBuffer1, lists[i] + 4 * words);
        }
        ok = (b.batches1 = alloc(slots * kBatchEntrySize, 0)) != 0 &&
             (batches2 = alloc(slots * kBatchEntrySize, 0)) != 0;
    }
    if (!ok) {
        unwind_init(ctx, mc, b, slots, words);
        return 0xfffffffeu;
    }
    wr32(ctx, mc + kBatches, b.batches1);
    wr32(ctx, b.second + kBatches, batches2);
    wr32(ctx, mc + kBufferIndex, 0);
    wr32(ctx, b.second + kBufferIndex, 0xffffffffu);
    wr32(ctx, mc + kPodsTaken, 0);
    wr32(ctx, b.second + kPodsTaken, 0);
    wr32(ctx, mc + kBatchLimit, limit ? limit : kDefaultBatchLimit);
    return 0;
}

uint32_t vertex_count(PPCContext* ctx, uint32_t pod) { return rd16(ctx, rd32(ctx, pod + kPodGeometry) + 32); }

}  // namespace

// The overflow of a two-processor context (from M_ClistManagerC on the
// master): the current batch is closed, every drawn batch linked in queue
// order, and the context goes on in the GState's list. False when no
// two-processor draw is running (the mode is then simply ended).
bool end_mp_on_overflow(PPCContext* ctx, uint32_t mc) {
    if (g_mp.first == 0) return false;
    const uint32_t gs = rd32(ctx, mc + kGState);
    const uint32_t entry = rd32(ctx, mc + kNextBatch) - kBatchEntrySize;
    wr32(ctx, entry + 8, rd32(ctx, mc + kListPtr));
    wr32(ctx, mc + kListPtr, rd32(ctx, mc + kListPtr) + 12);
    const bool low = routine(ctx, kGsIsLowLatency, kSiteLowLatency, {gs}) != 0;
    link_all(ctx, g_mp.first, low);
    g_mp.ended = true;
    wr32(ctx, mc + kMpQueue, 0);
    return true;
}

void draw_two_processors(PPCContext* ctx) {
    const uint32_t list = ctx->r[3], a = ctx->r[4];
    uint32_t count = 0;
    in_frame(ctx, 64, [&](uint32_t sp) {
        const uint32_t b = rd32(ctx, a + kMpContext), gs = rd32(ctx, a + kGState), queue = rd32(ctx, a + kMpQueue);
        const uint32_t result_word = sp + 8;
        if (rd32(ctx, b + kBufferIndex) != rd32(ctx, a + kBufferIndex)) {
            wr32(ctx, b + kBufferIndex, rd32(ctx, a + kBufferIndex));
            for (uint32_t c : {b, a}) {
                const uint32_t start = rd32(ctx, c + (rd32(ctx, c + kBufferIndex) == 0 ? kBuffer0 : kBuffer1));
                wr32(ctx, c + kListPtr, start);
                wr32(ctx, c + kListLimit, start + 4 * rd32(ctx, c + kBufferWords));
                wr32(ctx, c + kPodsTaken, 0);
            }
        }
        for (uint32_t off : {kEyeWorld, kEyeWorld + 4, kEyeWorld + 8, kNear, kFar, kFogColour, kSourceBase, kFbDepth,
                             kWidth, kHeight})
            wr32(ctx, b + off, rd32(ctx, a + off));
        for (uint32_t i = 0; i < 12; ++i) wr32(ctx, b + kWorldToProj + 4 * i, rd32(ctx, a + kWorldToProj + 4 * i));
        wr32(ctx, b + kBatchLimit, rd32(ctx, a + kBatchLimit));
        for (uint32_t c : {a, b}) {
            wr32(ctx, c + kUnlinked, 0);
            wr32(ctx, c + kOldestBatch, rd32(ctx, c + kBatches));
            wr32(ctx, c + kNextBatch, rd32(ctx, c + kBatches));
            wr32(ctx, c + kLastSetup, 0);
            wr32(ctx, c + kBatchLeft, 0);
        }
        wr32(ctx, queue + kQueueSeq, 0);
        wr32(ctx, queue + kLinkedSeq, 0xffffffffu);
        wr32(ctx, queue + kEngineState, 0);
        wr32(ctx, queue + kQueueFirst, list);
        wr32(ctx, queue + kEngineState, 1);
        wr32(ctx, queue + kFrameStart, routine(ctx, kGsGetCurListStart, kSiteListStart, {gs}));
        kernel(ctx, kFlushDCacheAll, kSiteFlushAll, {});
        const bool low = routine(ctx, kGsIsLowLatency, kSiteLowLatency, {gs}) != 0;
        if (low) {
            routine(ctx, gs::kGsSendIO, kSiteSendIO, {gs, 0, rd32(ctx, gs + 8) - rd32(ctx, queue + kFrameStart)});
            wr32(ctx, queue + kFrameStart, rd32(ctx, queue + kFrameStart) & kAddressMask);
        }
        g_mp = {a, queue, false};
        const uint32_t req = rd32(ctx, a + kMpRequest);
        check_io(ctx, kernel(ctx, kWaitIO, kSiteWaitIO, {req}));
        wr32(ctx, result_word, 0);
        check_io(ctx, routine(ctx, game::libs::kDispatchMPFunc, kSiteDispatch,
                              {req, kSlaveFunction, b, rd32(ctx, a + kMpStack) + 4088, kStackBytes, result_word}));
        if (!g_mp.ended) count = routine(ctx, kDequeueDraw, kSiteMasterDequeue, {a});
        if (!g_mp.ended) {
            check_io(ctx, kernel(ctx, kWaitIO, kSiteWaitIO, {req}));
            count += rd32(ctx, result_word);
            flush(ctx, queue + kLinkLock, 32);
            link_all(ctx, a, low);
        } else {
            count += rd32(ctx, result_word);
        }
        if (g_mp.ended) {
            // The pods not yet drawn follow in the GState's list, drawn by
            // the first context alone; then the buffers go.
            const uint32_t rest = rd32(ctx, queue + kQueueFirst);
            g_mp = {};
            wr32(ctx, a + kMpQueue, 0);
            wr32(ctx, a + kListPtr, rd32(ctx, gs + 8));
            wr32(ctx, a + kListLimit, rd32(ctx, gs + 4) - 4 * rd32(ctx, a + kReserve));
            if (rest != 0) count += routine(ctx, kDrawA, kSiteRest, {rest, a});
            wr32(ctx, gs + 8, rd32(ctx, a + kListPtr));
            wr32(ctx, a + kMpQueue, queue);
            routine(ctx, kEndMP, kSiteRest, {a});
            return count;
        }
        g_mp = {};
        if (low && (rd32(ctx, queue + kEngineState) & 1)) {
            // The engine must have reached this frame's list; bounded, as
            // this host's engine pointer may never move while we poll.
            uint32_t polls = 0;
            for (; polls < 100000; ++polls) {
                const uint32_t r = kernel(ctx, kGetTEReadPointer, kSiteReadPointer, {});
                if (rd32(ctx, queue + kFrameStart) <= r && r <= (rd32(ctx, gs + 8) & kAddressMask)) break;
            }
            if (polls == 100000) report(g_wait_reports, "the engine never reached this frame's list; going on");
        }
        return count;
    });
}

}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// M_InitMP(context, batch slots, words per list buffer, batch limit).
uint64_t FN_M_InitMP__5f93c(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3], slots = ctx->r[4], words = ctx->r[5], limit = ctx->r[6];
    in_frame(ctx, 64, [&](uint32_t sp) { return init_mp(ctx, mc, slots, words, limit, sp + 8); });
    return 0;
}

// M_EndMP(context): releases the two-processor blocks; always +1548 = 0.
uint64_t FN_M_EndMP__5fc18(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t queue = rd32(ctx, mc + kMpQueue);
        if (queue != 0) {
            const uint32_t second = rd32(ctx, mc + kMpContext);
            routine(ctx, game::libs::kDeleteMPIOReq, kSiteEndDeleteReq, {rd32(ctx, mc + kMpRequest)});
            const struct {
                uint32_t block, size;
            } frees[] = {
                {rd32(ctx, second + kVertexBuffer), rd32(ctx, mc + kCapacity) * kVertexRecord},
                {rd32(ctx, mc + kBuffer0), rd32(ctx, mc + kBufferWords) * 8},
                {rd32(ctx, second + kBuffer0), rd32(ctx, second + kBufferWords) * 8},
                {rd32(ctx, mc + kBatches), rd32(ctx, mc + kBatchSlots) * kBatchEntrySize},
                {rd32(ctx, second + kBatches), rd32(ctx, second + kBatchSlots) * kBatchEntrySize},
                {second, kContextSize},
                {rd32(ctx, mc + kMpStack), kStackBytes},
            };
            for (const auto& f : frees) kernel(ctx, kFreeMem, kSiteEndFree, {f.block, f.size});
            kernel(ctx, kDeleteSpinLock, kSiteEndDeleteLock, {rd32(ctx, queue + kQueueLock)});
            kernel(ctx, kDeleteSpinLock, kSiteEndDeleteLock, {rd32(ctx, queue + kLinkLock)});
            kernel(ctx, kFreeMem, kSiteEndFree, {queue, kQueueSize});
        }
        wr32(ctx, mc + kMpQueue, 0);
        return 0u;
    });
    return 0;
}

// GetLock(lock): spins until the kernel grants the lock. This host's kernel
// never waits and its locks are never contended, so a lock refused many
// times over is reported and treated as held.
uint64_t FN_GetLock__50990(PPCContext* ctx) {
    const uint32_t lock = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        for (uint32_t tries = 0; kernel(ctx, kObtainSpinLock, kSiteObtain, {lock}) == 0; ++tries) {
            for (uint32_t n = rd32(ctx, kSpinCount); n > 0; --n) {
            }
            if (tries == 100000) {
                report(g_link_reports, "spin lock %#x never granted; going on without it", lock);
                break;
            }
        }
        return 0u;
    });
    return 0;
}

// LockGetPod(context, out entry): the next batch from the queue: at least
// one pod, more while the batch stays below the context's vertex limit.
uint64_t FN_LockGetPod__509fc(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3], out = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t queue = rd32(ctx, mc + kMpQueue);
        const uint32_t entry = rd32(ctx, mc + kNextBatch);
        uint32_t count = 1;
        // A context whose batch entries are all taken this frame takes no
        // more batches: the other context takes the rest while it has
        // entries, and pods neither can take are not drawn this frame. No
        // entry is written past its array, and the out word gets no entry
        // (0) rather than the address past it: no caller reads it after a
        // result of 0, and none may write through it.
        const uint64_t entries_end =
            uint64_t{rd32(ctx, mc + kBatches)} + uint64_t{rd32(ctx, mc + kBatchSlots)} * kBatchEntrySize;
        if (entry + uint64_t{kBatchEntrySize} > entries_end) {
            report(g_full_reports, "context %#x: all %u batch entries taken, no more batches this frame", mc,
                   rd32(ctx, mc + kBatchSlots));
            wr32(ctx, mc + kBatchLeft, count);
            wr32(ctx, mc + kPodsTaken, rd32(ctx, mc + kPodsTaken) + count);
            wr32(ctx, out, 0);
            return 0u;
        }
        const uint32_t lock = rd32(ctx, queue + kQueueLock);
        routine(ctx, kGetLock, kSiteLockGet, {lock});
        flush(ctx, queue, 32);
        const uint32_t first = rd32(ctx, queue + kQueueFirst);
        if (first != 0) {
            wr16(ctx, entry, static_cast<uint16_t>(rd32(ctx, queue + kQueueSeq)));
            wr32(ctx, queue + kQueueSeq, rd32(ctx, queue + kQueueSeq) + 1);
            wr32(ctx, mc + kNextBatch, entry + kBatchEntrySize);
            uint32_t total = vertex_count(ctx, first), pod = first;
            while (rd32(ctx, mc + kBatchLimit) > total && rd32(ctx, pod + kPodNext) != 0) {
                pod = rd32(ctx, pod + kPodNext);
                total += vertex_count(ctx, pod);
                ++count;
            }
            wr32(ctx, queue + kQueueFirst, rd32(ctx, pod + kPodNext));
        }
        flush(ctx, queue, 32);
        kernel(ctx, kReleaseSpinLock, kSiteRelease, {lock});
        wr16(ctx, entry + 2, 0);
        if (first != 0) wr32(ctx, entry + 8, 0);  // not closed yet
        wr32(ctx, mc + kBatchLeft, count);
        wr32(ctx, mc + kPodsTaken, rd32(ctx, mc + kPodsTaken) + count);
        wr32(ctx, out, entry);
        return first;
    });
    return 0;
}

// DequeueDraw(context): draws batches until the queue is empty; r3 = the
// sum of the pods' draw counts.
uint64_t FN_DequeueDraw__50ae8(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3];
    in_frame(ctx, 48, [&](uint32_t sp) {
        const uint32_t gs = rd32(ctx, mc + kGState), out = sp + 8;
        const bool low = routine(ctx, kGsIsLowLatency, kSiteLowLatency, {gs}) != 0;
        uint32_t total = 0, unlinked = 0, adv = 0;
        for (uint32_t first = routine(ctx, kLockGetPod, kSiteGetPod, {mc, out}); first != 0;
             first = routine(ctx, kLockGetPod, kSiteGetPod, {mc, out})) {
            const uint32_t entry = rd32(ctx, out);
            if (rd32(ctx, mc + kLastSetup) != rd32(ctx, first + kPodSetup))
                wr32(ctx, first, rd32(ctx, first) & ~kFlagNoSetup);
            if (!(rd32(ctx, first) & kFlagNoSetup)) wr32(ctx, mc + kLastSetup, rd32(ctx, first + kPodSetup));
            wr32(ctx, entry + 4, rd32(ctx, mc + kListPtr));
            for (uint32_t pod = first; rd32(ctx, mc + kBatchLeft) != 0; pod = rd32(ctx, pod + kPodNext)) {
                wr32(ctx, mc + kBatchLeft, rd32(ctx, mc + kBatchLeft) - 1);
                total += routine(ctx, kDrawPod, kSiteDrawPod, {pod, mc});
                if (rd32(ctx, mc + kMpQueue) == 0) {
                    // A list overflow ended the mode: this context now draws
                    // in the GState's list; the rest of its batch goes back
                    // to the queue for the single-processor draw after it.
                    wr32(ctx, gs + 8, rd32(ctx, mc + kListPtr));
                    if (rd32(ctx, mc + kBatchLeft) != 0) {
                        wr32(ctx, g_mp.queue + kQueueFirst, rd32(ctx, pod + kPodNext));
                    }
                    wr32(ctx, mc + kUnlinked, unlinked);
                    return total;
                }
            }
            wr32(ctx, entry + 8, rd32(ctx, mc + kListPtr));
            wr32(ctx, mc + kListPtr, rd32(ctx, mc + kListPtr) + 12);
            unlinked += batch_bytes(ctx, entry);
            if (unlinked > kLinkAfter) {
                while (rd32(ctx, mc + kOldestBatch) != rd32(ctx, mc + kNextBatch)) {
                    const uint32_t e = rd32(ctx, mc + kOldestBatch);
                    const uint32_t size = batch_bytes(ctx, e);
                    if (unlinked - size < kLinkFloor) break;
                    if (!link_entry(ctx, mc, e, low, adv)) break;
                    wr32(ctx, mc + kOldestBatch, e + kBatchEntrySize);
                    unlinked -= size;
                }
            }
        }
        wr32(ctx, mc + kUnlinked, unlinked);
        return total;
    });
    return 0;
}

// SlaveFunction(second context): the second processor's share.
uint64_t FN_SlaveFunction__50df4(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t total = routine(ctx, kDequeueDraw, kSiteDequeue, {mc});
        kernel(ctx, kFlushDCacheAll, kSiteFlushAll, {});
        return total;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_InitMP__5f93c),   GAME_ROW(FN_M_EndMP__5fc18),       GAME_ROW(FN_GetLock__50990),
    GAME_ROW(FN_LockGetPod__509fc), GAME_ROW(FN_DequeueDraw__50ae8),   GAME_ROW(FN_SlaveFunction__50df4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
