// The data-stream engine's request queue and dispatch, its presentation
// clock, and the halt message it keeps for stream-control chunks. The
// clock words (+0 to +20 of the DataStream) are the only ones other tasks
// touch: writers take the clock semaphore exclusively and wait, the reader
// asks for a shared hold without waiting and reads either way.
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/movie/movie.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::ds;

namespace {

constexpr int32_t kClockSlack = 8;  // ticks a running clock may be off before it is moved

// The request dispatch: a jump table of stub addresses inside HandleDSRequest.
constexpr uint32_t kJumpTable = 0x168eb8u, kFirstStub = 0x168ee8u, kStubSize = 20;
constexpr uint32_t kHandlers[dsreq::kCodeCount] = {
    kTextBase + 0x67988u, kTextBase + 0x677a0u, kTextBase + 0x68254u, kTextBase + 0x67a48u,
    kTextBase + 0x68080u, kTextBase + 0x67838u, kTextBase + 0x68120u, kTextBase + 0x676c8u,
    kTextBase + 0x67710u, kTextBase + 0x6775cu, kTextBase + 0x68160u, kTextBase + 0x68260u,
};

constexpr uint32_t kAddToTail = kTextBase + 0x67664u;
using libs::kPrintf, libs::kLockSemaphore, libs::kUnlockSemaphore, libs::kCreateSemaphore, libs::kSendSignal,
      libs::kAGetAudioTime;
using libs::kLockShared, libs::kLockWait;

// The clock functions' diagnostic lines for a record that is not a stream.
constexpr uint32_t kGetClockNote = 0x1694d8u, kSetClockNote = 0x169500u, kIsRunningNote = 0x169528u;

// The start-up of InitializeDSThread after the record exists; the status.
using libs::kZeroFill;
constexpr uint32_t kMinBuffers = 2;
constexpr uint32_t kCreateHaltChunkMsg = kTextBase + 0x69024u;
constexpr uint32_t kAcqMsgExtra = 6;  // acquisition messages beyond one per buffer

uint32_t build_stream(PPCContext* ctx, uint32_t ds, uint32_t block) {
    wr32(ctx, ds + kBufferSize, rd32(ctx, block + dsstart::kBufferSize));
    const uint32_t head = rd32(ctx, block + dsstart::kBuffers);
    wr32(ctx, ds + kFreeHead, head);
    if (head == 0) return kErrOutOfRange;
    uint32_t count = 0;
    for (uint32_t b = head; b != 0; b = rd32(ctx, b)) {
        if (b & 3) return kErrBadLink;
        ++count;
    }
    if (count < kMinBuffers) return kErrOutOfRange;
    wr32(ctx, ds + kBufferCount, count);
    wr32(ctx, ds + kFreeCount, count);

    uint32_t status = routine(ctx, game::libs::kOpenAudioFolio, 0x69180u, {});
    if (static_cast<int32_t>(status) < 0) return status;
    const struct {
        uint32_t port, signal, site;
    } ports[] = {{kRequestPort, kRequestSignal, 0x6918cu}, {kAcqReplyPort, kAcqReplySignal, 0x691b0u},
                 {kSubReplyPort, kSubReplySignal, 0x691ccu}};
    for (const auto& p : ports) {
        status = routine(ctx, kNewMsgPort, p.site, {ds + p.signal});
        if (static_cast<int32_t>(status) < 0) return status;
        wr32(ctx, ds + p.port, status);
        if (p.port == kRequestPort) wr32(ctx, block + dsstart::kPort, status);
    }
    status = kernel(ctx, kCreateSemaphore, 0x691e8u, {0, 0});
    wr32(ctx, ds + kClockSemaphore, status);
    if (static_cast<int32_t>(status) < 0) return status;
    status = routine(ctx, kCreateHaltChunkMsg, 0x691fcu, {ds});
    if (static_cast<int32_t>(status) < 0) return status;

    const uint32_t sub_pool = routine(ctx, kCreateMemPool, 0x69210u, {rd32(ctx, block + dsstart::kMessages), 28});
    wr32(ctx, ds + kSubMsgPool, sub_pool);
    if (sub_pool == 0) return kErrNoMemory;
    const uint32_t acq_pool = routine(ctx, kCreateMemPool, 0x69228u, {count + kAcqMsgExtra, 32});
    wr32(ctx, ds + kAcqMsgPool, acq_pool);
    if (acq_pool == 0) return kErrNoMemory;
    if (routine(ctx, kFillPoolWithMsgItems, 0x69240u, {sub_pool, rd32(ctx, ds + kSubReplyPort)}) == 0)
        return kErrNoRecord;
    if (routine(ctx, kFillPoolWithMsgItems, 0x69254u, {acq_pool, rd32(ctx, ds + kAcqReplyPort)}) == 0)
        return kErrNoRecord;
    return 0;
}

bool valid(PPCContext* ctx, uint32_t ds) { return ds != 0 && rd32(ctx, ds + kValidity) == kValid; }

uint32_t audio_time(PPCContext* ctx, uint32_t site) { return audio(ctx, kAGetAudioTime, site, {}); }

}  // namespace

extern "C" {

// AddDSRequestToTail(ds, request): a 0 request adds nothing.
uint64_t FN_AddDSRequestToTail__67664(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    if (req == 0) return 0;
    wr32(ctx, req + dsreq::kLink, 0);
    if (rd32(ctx, ds + kQueueHead) == 0)
        wr32(ctx, ds + kQueueHead, req);
    else
        wr32(ctx, rd32(ctx, ds + kQueueTail) + dsreq::kLink, req);
    wr32(ctx, ds + kQueueTail, req);
    return 0;
}

// GetNextDSRequest(ds): the removed head, or 0.
uint64_t FN_GetNextDSRequest__67698(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    const uint32_t head = rd32(ctx, ds + kQueueHead);
    if (head != 0) {
        wr32(ctx, ds + kQueueHead, rd32(ctx, head + dsreq::kLink));
        if (rd32(ctx, ds + kQueueTail) == head) wr32(ctx, ds + kQueueTail, 0);
    }
    ctx->r[3] = head;
    return 0;
}

// HandleDSRequest(ds, request or 0): queues the request and, unless one is
// being served or a reposition is pending, serves the queue's head. A head
// whose handler sent nothing that needs an answer is removed and answered
// at once (end-of-stream and close requests are held instead).
uint64_t FN_HandleDSRequest__68e44(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    routine(ctx, kAddToTail, 0x68e64u, {ds, req});
    if (static_cast<int32_t>(rd32(ctx, ds + kOutstanding)) > 0 || rd8(ctx, ds + kRepositioning) != 0) return 0;
    wr32(ctx, ds + kReqStatus, 0);
    wr32(ctx, ds + kOutstanding, 0);
    const uint32_t head = rd32(ctx, ds + kQueueHead);
    if (head == 0) return 0;
    const uint32_t code = rd32(ctx, head + dsreq::kCode);
    uint32_t status = kErrBadRequest;
    if (code < dsreq::kCodeCount) {
        const uint32_t stub = rd32(ctx, kJumpTable + 4 * code);
        if (stub != kFirstStub + kStubSize * code) {
            call(ctx, stub, 0x68eb0u);  // not one of the stubs: the runtime's indirect call, then back
            return 0;
        }
        status = routine(ctx, kHandlers[code], stub + 8, {ds, head});
    }
    // A held request keeps its handler's error unless an answer brings one.
    if (static_cast<int32_t>(rd32(ctx, ds + kOutstanding)) > 0 && static_cast<int32_t>(status) < 0)
        wr32(ctx, ds + kReqStatus, status);
    if (rd32(ctx, ds + kOutstanding) == 0) {
        const uint32_t done = routine(ctx, kGetNextDSRequest, 0x68ff0u, {ds});
        if (code != dsreq::kEndOfStream && code != dsreq::kClose) routine(ctx, kReplyToReqMsg, 0x69008u, {done, status});
    }
    return 0;
}

// GetDataStreamMsgPort(ds): the request port, or 0xE146F009.
uint64_t FN_GetDataStreamMsgPort__683b4(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    ctx->r[3] = valid(ctx, ds) ? rd32(ctx, ds + kRequestPort) : kErrNullArg;
    return 0;
}

// DSGetPresentationClock(ds, clock): a snapshot of the stream's clock.
uint64_t FN_DSGetPresentationClock__683e4(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], clk = ctx->r[4];
    if (!valid(ctx, ds)) {
        kernel(ctx, kPrintf, 0x68404u, {kGetClockNote});
        return 0;
    }
    const uint32_t sem = rd32(ctx, ds + kClockSemaphore);
    kernel(ctx, kLockSemaphore, 0x6841cu, {sem, kLockShared});
    wr8(ctx, clk + dsclock::kRunning, rd8(ctx, ds + kRunning));
    wr32(ctx, clk + dsclock::kBranch, rd32(ctx, ds + kClockBranch));
    wr32(ctx, clk + dsclock::kOffset, rd32(ctx, ds + kClockOffset));
    const uint32_t kept_branch = rd32(ctx, ds + kStoppedBranch), kept_time = rd32(ctx, ds + kStoppedTime);
    kernel(ctx, kUnlockSemaphore, 0x68450u, {sem});
    const uint32_t now = audio_time(ctx, 0x68458u);
    wr32(ctx, clk + dsclock::kAudioTime, now);
    if (rd8(ctx, clk + dsclock::kRunning) == 0) {
        wr32(ctx, clk + dsclock::kBranch, kept_branch);
        wr32(ctx, clk + dsclock::kTime, kept_time);
    } else {
        wr32(ctx, clk + dsclock::kTime, now - rd32(ctx, clk + dsclock::kOffset));
    }
    return 0;
}

// DSSetPresentationClock(ds, branch, time): a running clock moves unless it
// stays in its branch within 8 ticks; a stopped one keeps branch and time.
uint64_t FN_DSSetPresentationClock__684bc(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], branch = ctx->r[4], time = ctx->r[5];
    if (!valid(ctx, ds)) {
        kernel(ctx, kPrintf, 0x684dcu, {kSetClockNote});
        return 0;
    }
    const uint32_t sem = rd32(ctx, ds + kClockSemaphore);
    kernel(ctx, kLockSemaphore, 0x684f4u, {sem, kLockWait});
    if (rd8(ctx, ds + kRunning) != 0) {
        const uint32_t offset = audio_time(ctx, 0x68508u) - time;
        const int32_t diff = static_cast<int32_t>(offset - rd32(ctx, ds + kClockOffset));
        if (rd32(ctx, ds + kClockBranch) != branch || diff < -kClockSlack || diff > kClockSlack) {
            wr32(ctx, ds + kClockOffset, offset);
            wr32(ctx, ds + kClockBranch, branch);
        }
    } else {
        wr32(ctx, ds + kStoppedBranch, branch);
        wr32(ctx, ds + kStoppedTime, time);
    }
    kernel(ctx, kUnlockSemaphore, 0x68574u, {sem});
    return 0;
}

// DSIsRunning(ds): the running byte, or 0 for a record that is not a stream.
uint64_t FN_DSIsRunning__6858c(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    if (!valid(ctx, ds)) {
        kernel(ctx, kPrintf, 0x685acu, {kIsRunningNote});
        ctx->r[3] = 0;
        return 0;
    }
    ctx->r[3] = rd8(ctx, ds + kRunning);
    return 0;
}

// CreateHaltChunkMsg(ds): the halt message's reply port and its 28-byte
// record with its own message item.
uint64_t FN_CreateHaltChunkMsg__69024(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    const uint32_t port = routine(ctx, kNewMsgPort, 0x69040u, {0});
    wr32(ctx, ds + kHaltPort, port);
    if (static_cast<int32_t>(port) < 0) {
        ctx->r[3] = kErrMakePort;
        return 0;
    }
    const uint32_t rec = routine(ctx, movie::kDSAllocMem, 0x69060u, {28, 0});
    wr32(ctx, ds + kHaltRecord, rec);
    if (rec == 0) {
        ctx->r[3] = kErrNoMemory;
        return 0;
    }
    wr32(ctx, rec, 0);
    const uint32_t item = routine(ctx, kCreateMsgItem, 0x69084u, {rd32(ctx, ds + kHaltPort)});
    wr32(ctx, rec + 4, item);
    ctx->r[3] = static_cast<int32_t>(item) < 0 ? kErrNoRecord : 0;
    return 0;
}

// InitializeDSThread(start block): on the new thread, builds the DataStream
// (buffers counted and checked, audio folio, three ports, the clock
// semaphore, the halt message, both message pools), then reports the
// status through the start block and signals the creator. Returns the
// record, or 0 after a failure (the record released).
uint64_t FN_InitializeDSThread__690d4(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    const uint32_t ds = routine(ctx, movie::kDSAllocMem, 0x690fcu, {kRecordSize, kZeroFill});
    const uint32_t status = ds == 0 ? kErrNoMemory : build_stream(ctx, ds, block);
    if (static_cast<int32_t>(status) >= 0) {
        wr32(ctx, ds + kValidity, kValid);
        wr32(ctx, block + dsstart::kRecord, ds);
    }
    wr32(ctx, block + dsstart::kStatus, status);
    kernel(ctx, kSendSignal, 0x6927cu, {rd32(ctx, block + dsstart::kTask), rd32(ctx, block + dsstart::kSignal)});
    if (static_cast<int32_t>(status) < 0) {
        if (ds != 0) routine(ctx, kTearDownStreamCB, 0x69290u, {ds});
        ctx->r[3] = 0;
        return 0;
    }
    ctx->r[3] = ds;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitializeDSThread__690d4),
    GAME_ROW(FN_AddDSRequestToTail__67664),    GAME_ROW(FN_GetNextDSRequest__67698),
    GAME_ROW(FN_GetDataStreamMsgPort__683b4),  GAME_ROW(FN_DSGetPresentationClock__683e4),
    GAME_ROW(FN_DSSetPresentationClock__684bc), GAME_ROW(FN_DSIsRunning__6858c),
    GAME_ROW(FN_HandleDSRequest__68e44),       GAME_ROW(FN_CreateHaltChunkMsg__69024),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
