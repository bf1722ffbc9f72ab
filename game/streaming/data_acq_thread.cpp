// The data-acquisition thread: its start and stop handshakes, its signal
// loop (read completions, requests, its own subscription's replies, the
// "DACQ" chunks it subscribes to, then the read-ahead), connect and
// disconnect, and the buffer-chain helpers. Every request arrives as a
// DataAcqMsg on the request port and is answered by replying to it.
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/movie/movie.h"
#include "game/streaming/data_acq.h"
#include "game/streaming/stream_format.h"
#include "game/streaming/stream_messages.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::acq;

namespace {

// DataAcqStartBlock (20 bytes, in NewDataAcq's frame).
constexpr uint32_t kStartTask = 0, kStartSignal = 4, kStartFile = 8, kStartStatus = 12, kStartPort = 16;
constexpr uint32_t kStartBlockSize = 20;

constexpr uint32_t kThreadEntry = kTextBase + 0x6a388u, kThreadName = 0x16a6ecu, kThreadStack = 4096;
constexpr uint32_t kLoopWait = 0x6a3d8u, kStartWait = 0x6a56cu, kEndWait = 0x6a6b4u;
using libs::kChildEnded;
using libs::kZeroFill, libs::kSizeTracked, libs::kTrackedSize;
// A control message's code that switches the stream file (+20: the path).
constexpr uint32_t kControlSwitchFile = 0;

// The number in each constant equals the suffix of the FN_ function it names: 0x6a284 belongs to
// FN_InitializeDataAcqThread__6a284. They are called through routine with arguments in guest
// registers, so a changed signature must be matched at each routine call.
constexpr uint32_t kInitialize = kTextBase + 0x6a284u,
                   kCleanup = kTextBase + 0x6a234u, kDoAcqRequests = kTextBase + 0x69f68u,
                   kDoConnect = kTextBase + 0x69b0cu, kDoDisconnect = kTextBase + 0x69c30u,
                   kDoSubscriberRequests = kTextBase + 0x6a110u, kDoSubscriberReplies = kTextBase + 0x6a088u;
using libs::kMemMove, libs::kLookupItem, libs::kPrepList, libs::kWaitPort, libs::kFreeSignal, libs::kAllocSignal,
      libs::kGetMsg, libs::kSendMsg, libs::kFindItem, libs::kDeleteItem, libs::kSendSignal, libs::kWaitSignal;

void drop_markers(PPCContext* ctx, uint32_t acq, uint32_t site) {
    // The table was allocated with kSizeTracked, so it is freed with kTrackedSize instead of a
    // byte count. The field may already be 0, as on the first connect.
    routine(ctx, movie::kDSFreeMem, site, {rd32(ctx, acq + kMarkerTable), kTrackedSize});
    // With the field at 0, a second drop cannot free the same block again, and MapMarkerToOffset
    // answers its table-based modes with kErrNoMarkers.
    wr32(ctx, acq + kMarkerTable, 0);
}

// The acquisition's own "DACQ" subscription (port 0 withdraws it), sent
// without waiting; its answer comes to the subscription reply port.
uint32_t subscribe(PPCContext* ctx, uint32_t acq, uint32_t port, uint32_t site) {
    // The request buffer must outlive this call, because the subscription is answered later. Once
    // the send succeeds, DoSubscriberReplies is the one that frees both it and the message item.
    const uint32_t buf = routine(ctx, movie::kDSAllocMem, site, {dsreq::kSize, kSizeTracked});
    if (buf == 0) return kErrNoMemory;
    const uint32_t item = routine(ctx, kCreateMsgItem, site + 16, {rd32(ctx, acq + kSubsReplyPort)});
    if (s32(item) < 0) {
        routine(ctx, movie::kDSFreeMem, site + 28, {buf, kTrackedSize});
        // Whatever negative code the item creation gave, the caller sees kErrNoRecord.
        return kErrNoRecord;
    }
    const uint32_t sent = routine(ctx, kDSSubscribe, site + 48, {item, buf, rd32(ctx, acq + kDataStream), kChunkDacq, port});
    // A failed send brings no reply, so the buffer and the item are released here and the pending
    // count stays as it was.
    if (s32(sent) < 0) {
        routine(ctx, movie::kDSFreeMem, site + 60, {buf, kTrackedSize});
        kernel(ctx, kDeleteItem, site + 68, {item});
        return sent;
    }
    // One more answer is owed on the subscription reply port. DoSubscriberReplies counts it down,
    // and the thread does not act on a quit while the count is above 0.
    wr32(ctx, acq + kSubsPending, rd32(ctx, acq + kSubsPending) + 1);
    return sent;
}

}  // namespace

extern "C" {

// DoConnect(acq, record): the data stream and its buffer size; the marker
// table starts anew with a "DACQ" subscription.
uint64_t FN_DoConnect__69b0c(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3], m = ctx->r[4];
    drop_markers(ctx, acq, 0x69b2cu);
    wr32(ctx, acq + kDataStream, rd32(ctx, m + msg::kParam1));
    const uint32_t size = rd32(ctx, m + msg::kParam2), block = rd32(ctx, acq + kBlockSize);
    wr32(ctx, acq + kBufferSize, size);
    // A block size of 0 divides to the guest's 0xFFFFFFFF, whose remainder
    // is the size itself.
    const uint32_t rest = block == 0 ? size : size % block;
    // Reads are addressed in whole blocks and DoGoMarker aligns to the buffer size, so the buffer
    // size must be a multiple of the block size. With 2048-byte blocks, 32768 leaves 0 and goes on
    // to subscribe, while 3000 leaves 952 and is refused with kErrOutOfRange. With a block size of
    // 0 only a size of 0 passes.
    ctx->r[3] = rest != 0 ? kErrOutOfRange : subscribe(ctx, acq, rd32(ctx, acq + kSubscriberPort), 0x69b74u);
    return 0;
}

// DoDisconnect(acq): reads cancelled, the subscription withdrawn.
uint64_t FN_DoDisconnect__69c30(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    // Queued and in-flight reads are answered with kErrReadCancelled before the connection is
    // taken down, so their owners have their buffers back by the time the disconnect is answered.
    routine(ctx, kFlushPendingAcqIO, 0x69c48u, {acq});
    uint32_t result = 0;
    // Without a connected stream there is no subscription to withdraw, and the result stays 0.
    if (rd32(ctx, acq + kDataStream) != 0) {
        result = subscribe(ctx, acq, 0, 0x69c64u);
        // If the withdrawal cannot be sent, the marker table and the stream are kept, so the
        // connection stays recorded and a later disconnect tries again.
        if (s32(result) < 0) {
            ctx->r[3] = result;
            return 0;
        }
    }
    drop_markers(ctx, acq, 0x69d04u);
    // Cleared only now because subscribe reads this field to address the withdrawal.
    wr32(ctx, acq + kDataStream, 0);
    ctx->r[3] = result;
    return 0;
}

// DoAcqRequests(acq, quit word): reads are queued, a quit kept for the end,
// everything else answered at once.
uint64_t FN_DoAcqRequests__69f68(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3], quit = ctx->r[4];
    // Requests are handled in the order they come off the port, and no read starts until
    // DispatchPendingAcqIO runs afterwards. For read A, go-marker, read B, A is cancelled by the
    // marker's flush and B is served from the new position.
    drain(ctx, rd32(ctx, acq + kRequestPort), 0x69f8cu, [&](uint32_t, uint32_t, uint32_t m) {
        if (m == 0) return;
        const uint32_t op = rd32(ctx, m + msg::kOpcode);
        uint32_t result = 0;
        switch (op) {
        case msg::kRead:
            // No reply is sent here. The read is answered later by a completion, a flush, or the
            // dispatcher when it meets the end of the file or an error.
            routine(ctx, kAddDataAcqMsgToTail, 0x69fd0u, {acq, m});
            return;
        case msg::kQuit:
            // A later quit replaces an earlier one.
            if (rd32(ctx, quit) != 0 && rd32(ctx, quit) != m)
                routine(ctx, kReplyToDataAcqMsg, 0x6a030u, {rd32(ctx, quit), kErrReadCancelled});
            // The record stays unanswered in the caller's word, and DataAcqThread replies to it
            // after its cleanup. Answering here would tell the sender that the thread is finished
            // while it still uses its record and file.
            wr32(ctx, quit, m);
            return;
        case msg::kGoMarker: result = routine(ctx, kDoGoMarker, 0x69fe4u, {acq, m}); break;
        case msg::kConnect: result = routine(ctx, kDoConnect, 0x69ff8u, {acq, m}); break;
        case msg::kDisconnect: result = routine(ctx, kDoDisconnect, 0x6a00cu, {acq}); break;
        default: result = kErrBadRequest; break;
        }
        routine(ctx, kReplyToDataAcqMsg, 0x6a050u, {m, result});
    });
    ctx->r[3] = 0;
    return 0;
}

// DoSubscriberReplies(acq): answered subscription requests released.
uint64_t FN_DoSubscriberReplies__6a088(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    drain(ctx, rd32(ctx, acq + kSubsReplyPort), 0x6a0acu, [&](uint32_t item, uint32_t, uint32_t buf) {
        kernel(ctx, kDeleteItem, 0x6a0c8u, {item});
        routine(ctx, movie::kDSFreeMem, 0x6a0d4u, {buf, kTrackedSize});
        // Pairs with the increment in subscribe. If a reply were not counted down, the quit test
        // in DataAcqThread would never pass.
        wr32(ctx, acq + kSubsPending, rd32(ctx, acq + kSubsPending) - 1);
    });
    ctx->r[3] = 0;
    return 0;
}

// DoSubscriberRequests(acq): "DACQ" chunks ("MTBL" copied as the marker
// table) and control 0 (switch to another stream file). The last reply's
// result.
uint64_t FN_DoSubscriberRequests__6a110(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    // The value carries over between messages: each starts with the result of the reply before it,
    // and the first with 0. A message that matches no case below is answered with that carried
    // value.
    uint32_t status = 0;
    drain(ctx, rd32(ctx, acq + kSubscriberPort), 0x6a134u, [&](uint32_t, uint32_t, uint32_t m) {
        if (m == 0) return;
        const uint32_t op = rd32(ctx, m + submsg::kCode);
        if (op == kOpData) {
            const uint32_t chunk_at = rd32(ctx, m + submsg::kArg1);
            if (rd32(ctx, chunk_at + chunk::kSubtype) == kDacqMarkers) {
                // The size covers the whole chunk, header included, and the copy keeps that
                // layout. MapMarkerToOffset looks for 8-byte entries from byte 20 up to this size,
                // so a 36-byte chunk holds two markers.
                const uint32_t size = rd32(ctx, chunk_at + chunk::kSize);
                drop_markers(ctx, acq, 0x6a178u);
                const uint32_t table = routine(ctx, movie::kDSAllocMem, 0x6a188u, {size, kSizeTracked});
                // Stored even when the allocation failed. The old table is already freed, so the
                // field must not keep its address.
                wr32(ctx, acq + kMarkerTable, table);
                if (table == 0)
                    status = kErrNoMemory;
                else
                    kernel(ctx, kMemMove, 0x6a1a4u, {table, chunk_at, size});
            }
        } else if (op == kOpControl) {
            if (rd32(ctx, m + submsg::kArg1) == kControlSwitchFile) {
                // Closing first cancels the reads on the old file, deletes its IO requests and
                // drops its marker table, whose offsets belong to that file.
                routine(ctx, kCloseStreamFile, 0x6a1c4u, {acq});
                status = routine(ctx, kOpenStreamFile, 0x6a1d0u, {acq, rd32(ctx, m + submsg::kArg2)});
                // No file now: reads are answered with the open error.
                if (s32(status) < 0) wr32(ctx, acq + kReadState, status);
            } else {
                status = kErrBadRequest;
            }
        }
        // An error from the work above goes to the sender in this reply and is then replaced by
        // the reply's own result. A failed file switch or table allocation therefore does not end
        // the thread loop, but a negative result from the last reply does.
        status = routine(ctx, kReplyToSubscriberMsg, 0x6a1f4u, {m, status});
    });
    ctx->r[3] = status;
    return 0;
}

// CleanupDataAcqThread(acq or 0).
uint64_t FN_CleanupDataAcqThread__6a234(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    // 0 is a normal argument: DataAcqThread passes it when start-up failed and the record is
    // already gone.
    if (acq != 0) {
        drop_markers(ctx, acq, 0x6a254u);
        // Must come before the record is freed, since closing walks the IO lists and reads the
        // file item inside it.
        routine(ctx, kCloseStreamFile, 0x6a260u, {acq});
        routine(ctx, movie::kDSFreeMem, 0x6a26cu, {acq, kRecordSize});
    }
    return 0;
}

// InitializeDataAcqThread(start block): the record, its ports and the open
// file; the status reported to the creator. The record, or 0.
uint64_t FN_InitializeDataAcqThread__6a284(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    // This is what the creator gets if the allocation below returns 0.
    uint32_t status = kErrNoMemory;
    const uint32_t acq = routine(ctx, movie::kDSAllocMem, 0x6a2a4u, {kRecordSize, kZeroFill});
    if (acq != 0) {
        // Each failed step returns from this lambda, so every outcome passes through the single
        // status report below and the creator is never left waiting.
        [&] {
            status = routine(ctx, kNewMsgPort, 0x6a2c0u, {acq + kRequestSignal});
            wr32(ctx, acq + kRequestPort, status);
            wr32(ctx, block + kStartPort, status);
            if (s32(status) < 0) return;
            status = routine(ctx, kNewMsgPort, 0x6a2d8u, {acq + kIoReplySignal});
            wr32(ctx, acq + kIoReplyPort, status);
            if (s32(status) < 0) return;
            // Both lists must be ready before the open, which puts its read nodes on the idle list
            // and, on failure, calls CloseStreamFile to empty both. The IO reply port also has to
            // exist by then, because each read request is created with it.
            kernel(ctx, kPrepList, 0x6a2ecu, {acq + kBusyIO});
            kernel(ctx, kPrepList, 0x6a2f4u, {acq + kIdleIO});
            status = routine(ctx, kOpenStreamFile, 0x6a304u, {acq, rd32(ctx, block + kStartFile)});
            if (s32(status) < 0) return;
            const struct {
                uint32_t port, signal, site;
            } ports[] = {{kSubscriberPort, kSubscriberSignal, 0x6a318u}, {kSubsReplyPort, kSubsReplySignal, 0x6a334u}};
            for (const auto& p : ports) {
                status = routine(ctx, kNewMsgPort, p.site, {acq + p.signal});
                if (s32(status) < 0) return;
                wr32(ctx, acq + p.port, status);
            }
            status = 0;
        }();
    }
    // The status has to be in place before the signal, because the creator reads it on waking. The
    // block lies in the creator's frame, which ends when NewDataAcq returns, so nothing may touch
    // it after the signal.
    wr32(ctx, block + kStartStatus, status);
    kernel(ctx, kSendSignal, 0x6a358u, {rd32(ctx, block + kStartTask), rd32(ctx, block + kStartSignal)});
    if (s32(status) < 0) {
        routine(ctx, kCleanup, 0x6a36cu, {acq});
        ctx->r[3] = 0;
        return 0;
    }
    ctx->r[3] = acq;
    return 0;
}

// DataAcqThread(0, start block): the thread's body.
uint64_t FN_DataAcqThread__6a388(PPCContext* ctx) {
    const uint32_t block = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        // The quit record's address is kept in this frame and not in the acquisition record,
        // because it is still needed after cleanup has freed that record.
        const uint32_t quit = frame + 16;
        wr32(ctx, quit, 0);
        const uint32_t acq = routine(ctx, kInitialize, 0x6a3acu, {block});
        if (acq != 0) {
            const uint32_t mask = rd32(ctx, acq + kRequestSignal) | rd32(ctx, acq + kIoReplySignal) |
                                  rd32(ctx, acq + kSubscriberSignal) | rd32(ctx, acq + kSubsReplySignal);
            for (;;) {
                const uint32_t got = kernel(ctx, kWaitSignal, kLoopWait, {mask});
                uint32_t result = 0;
                // Completions go first, so a read that finished in the same wake is answered with
                // its real result before a go-marker or disconnect among the requests can cancel
                // it.
                if (got & rd32(ctx, acq + kIoReplySignal)) routine(ctx, kDoIOCompletions, 0x6a3ecu, {acq});
                if (got & rd32(ctx, acq + kRequestSignal)) routine(ctx, kDoAcqRequests, 0x6a400u, {acq, quit});
                if (got & rd32(ctx, acq + kSubsReplySignal)) routine(ctx, kDoSubscriberReplies, 0x6a414u, {acq});
                if (got & rd32(ctx, acq + kSubscriberSignal))
                    result = routine(ctx, kDoSubscriberRequests, 0x6a428u, {acq});
                // Runs on each wake, after the handlers, because any of them may have queued
                // reads, freed IO requests or moved the read position. It is skipped when the
                // subscriber step failed, and that failure ends the loop.
                if (s32(result) >= 0) result = routine(ctx, kDispatchPendingAcqIO, 0x6a434u, {acq});
                if (s32(result) < 0) break;
                // The busy list is empty when its word at +4 holds the address of the list plus 8.
                // As the dispatcher has just run, an empty busy list also means that no queued
                // read is left. A quit therefore takes effect only once reads and subscription
                // answers are settled.
                if (rd32(ctx, quit) != 0 && rd32(ctx, acq + kBusyIO + 4) == acq + kBusyIO + 8 &&
                    rd32(ctx, acq + kSubsPending) == 0)
                    break;
            }
        }
        routine(ctx, kCleanup, 0x6a478u, {acq});
        // Sent after cleanup, so the sender of the quit learns that the file is closed and the
        // record freed. A start-up failure leaves the word at 0, and nothing is sent.
        if (rd32(ctx, quit) != 0) routine(ctx, kReplyToDataAcqMsg, 0x6a48cu, {rd32(ctx, quit), 0});
        return 0;
    });
    return 0;
}

// NewDataAcq(path, priority offset): starts the acquisition thread and
// waits for its start-up. Its request port, or a negative error.
uint64_t FN_NewDataAcq__6a4bc(PPCContext* ctx) {
    const uint32_t path = ctx->r[3], pri_offset = ctx->r[4];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t block = frame + 16;
        wr32(ctx, block + kStartTask, kernel(ctx, kFindItem, 0x6a4e0u, {ktask::kItemType, 0}));
        const uint32_t signal = kernel(ctx, kAllocSignal, 0x6a4ecu, {0});
        wr32(ctx, block + kStartSignal, signal);
        if (signal == 0) return kErrNoSignal;
        wr32(ctx, block + kStartFile, path);
        // Stands until InitializeDataAcqThread writes its own status, so a wake without that
        // report comes back as an error and not as a port.
        wr32(ctx, block + kStartStatus, kErrNotSetUp);
        wr32(ctx, block + kStartPort, 0);
        const uint32_t task =
            kernel(ctx, kLookupItem, 0x6a518u, {kernel(ctx, kFindItem, 0x6a50cu, {ktask::kItemType, 0})});
        // The sum is unsigned, so a negative offset works by wrapping: priority 100 with
        // 0xFFFFFFF6 (-10) gives 90. If the task record is not found, the offset alone is the
        // priority.
        const uint32_t priority = (task == 0 ? 0 : rd8(ctx, task + ktask::kPriority)) + pri_offset;
        uint32_t result =
            routine(ctx, kNewThread, 0x6a548u, {kThreadEntry, kThreadStack, priority, kThreadName, 0, block});
        if (s32(result) >= 0) {
            result = kErrHandshake;
            // Waiting here also keeps the start block alive while the new thread uses it. Any
            // result other than exactly this signal leaves kErrHandshake.
            if (kernel(ctx, kWaitSignal, kStartWait, {signal}) == signal) {
                kernel(ctx, kFreeSignal, 0x6a580u, {signal});
                // Marks the signal as freed, so the common exit below does not free it a second
                // time when the thread reported an error.
                wr32(ctx, block + kStartSignal, 0);
                result = rd32(ctx, block + kStartStatus);
                if (s32(result) >= 0) return rd32(ctx, block + kStartPort);
            }
        }
        if (rd32(ctx, block + kStartSignal) != 0) kernel(ctx, kFreeSignal, 0x6a5b0u, {signal});
        return result;
    });
    return 0;
}

// DisposeDataAcq(request port): the quit request, answered once the thread
// has cleaned up. The final WaitPort's result, 0 for a port that is gone.
uint64_t FN_DisposeDataAcq__6a5d0(PPCContext* ctx) {
    const uint32_t port = ctx->r[3];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        if (s32(port) < 0) return kErrBadItem;
        const uint32_t rec = lookup_record(ctx, port, 0x6a5f8u);
        if (rec == 0) return 0;
        // Read before the quit is sent, because the port's record may be gone once its owning
        // thread has ended, and the last wait needs the owner.
        const uint32_t owner = rd32(ctx, rec + kport::kOwner);
        const uint32_t m = frame + 16;
        // Gives the deletion below a defined value to work on when the reply port cannot be
        // created and no item is ever stored.
        wr32(ctx, m + msg::kItem, 0xFFFFFFFFu);
        const uint32_t reply_port = routine(ctx, kNewMsgPort, 0x6a620u, {0});
        uint32_t result = reply_port;
        if (s32(reply_port) >= 0) {
            result = routine(ctx, kCreateMsgItem, 0x6a634u, {reply_port});
            wr32(ctx, m + msg::kItem, result);
            if (s32(result) >= 0) {
                wr32(ctx, m + msg::kOpcode, msg::kQuit);
                result = kernel(ctx, kSendMsg, 0x6a65cu, {port, result, m, msg::kSize});
                // The request record lives in this frame, so the function has to wait for the
                // answer before it returns.
                if (s32(result) >= 0)
                    result = kernel(ctx, kWaitPort, 0x6a670u, {reply_port, rd32(ctx, m + msg::kItem)});
            }
        }
        kernel(ctx, kDeleteItem, 0x6a684u, {rd32(ctx, m + msg::kItem)});
        kernel(ctx, kDeleteItem, 0x6a690u, {reply_port});
        while (kernel(ctx, kLookupItem, 0x6a6a4u, {owner}) != 0) kernel(ctx, kWaitSignal, kEndWait, {kChildEnded});
        // The lookup of the owner, not the signal, ends the loop above. A kChildEnded caused by
        // another child only leads to one more check, and the return comes once the thread's item
        // is gone.
        return result;
    });
    return 0;
}

// CreateBufferList(count, size): count descriptors and their 32-aligned
// buffers in one block; the first descriptor, or 0.
uint64_t FN_CreateBufferList__6a6f4(PPCContext* ctx) {
    const int32_t count = s32(ctx->r[3]);
    const uint32_t size = ctx->r[4];
    uint32_t first = 0;
    // Counts of 0, 1 and negative values all give 0 without allocating.
    if (count >= 2) {
        const uint32_t n = static_cast<uint32_t>(count);
        // Each buffer's size is rounded up to a multiple of 32 in 64-bit arithmetic, so a size
        // close to 32 bits cannot wrap to a small total. For three buffers of 100 bytes the stride
        // is 128 and the total is 384 + 48 + 32 = 464.
        const uint64_t stride = (uint64_t(size) + 31) & ~uint64_t{31};
        const uint64_t total = n * stride + uint64_t(n) * 16 + 32;
        // A total past 32 bits cannot be allocated.
        const uint32_t block = total > 0xFFFFFFFFu ? 0 : routine(ctx, movie::kDSAllocMem, 0x6a730u, {uint32_t(total), kSizeTracked});
        if (block != 0) {
            // Adding 32 and rounding down gives an aligned address past the descriptors. With the
            // block at 0x1000 and n = 3, 0x1050 becomes 0x1040. The buffers then end at 0x11C0,
            // within the 464 bytes, thanks to the spare 32.
            const uint32_t buffers = (block + n * 16 + 32) & ~31u;
            for (uint32_t i = 0; i < n; ++i) {
                // Word 0 links to the next descriptor and word 8 holds the buffer's address. The
                // other two words are not set, and the block is not allocated with kZeroFill.
                wr32(ctx, block + 16 * i, block + 16 * (i + 1));
                wr32(ctx, block + 16 * i + 8, buffers + i * static_cast<uint32_t>(stride));
            }
            // The loop linked the last descriptor to the address just past the array, and this
            // ends the chain instead.
            wr32(ctx, block + 16 * (n - 1), 0);
            first = block;
        }
    }
    ctx->r[3] = first;
    return 0;
}

// DeleteBufferList(chain).
uint64_t FN_DeleteBufferList__6a7a8(PPCContext* ctx) {
    // Descriptors and buffers share one block, so a single free releases the whole chain. The
    // argument must be the first descriptor, since only its address is that of the block.
    routine(ctx, movie::kDSFreeMem, 0x6a7bcu, {ctx->r[3], kTrackedSize});
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_DoConnect__69b0c),           GAME_ROW(FN_DoDisconnect__69c30),
    GAME_ROW(FN_DoAcqRequests__69f68),       GAME_ROW(FN_DoSubscriberReplies__6a088),
    GAME_ROW(FN_DoSubscriberRequests__6a110), GAME_ROW(FN_CleanupDataAcqThread__6a234),
    GAME_ROW(FN_InitializeDataAcqThread__6a284), GAME_ROW(FN_DataAcqThread__6a388),
    GAME_ROW(FN_NewDataAcq__6a4bc),          GAME_ROW(FN_DisposeDataAcq__6a5d0),
    GAME_ROW(FN_CreateBufferList__6a6f4),    GAME_ROW(FN_DeleteBufferList__6a7a8),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
