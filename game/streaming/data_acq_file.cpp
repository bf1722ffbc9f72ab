// The data acquisition's file side: the stream file opened with sixteen
// block-read IO requests, reads started for the queued read requests in
// arrival order (each on the file stretch after the previous one, straight
// into the data stream's buffer), their completions, cancelling (flush),
// the end-of-file states, and a go-marker turned into a new read position
// through the stream's marker table. Runs on the acquisition thread.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/movie/movie.h"
#include "game/streaming/data_acq.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::acq;

namespace {

using libs::kLookupItem, libs::kPrepList, libs::kRemNode, libs::kAddTail, libs::kRemTail,
      libs::kRemHead, libs::kWaitIO, libs::kDoIO, libs::kAbortIO, libs::kSendIO, libs::kGetMsg, libs::kReplyMsg,
      libs::kDeleteItem, libs::kCreateIOReq, libs::kOpenFile, libs::kCloseFile;
using libs::kIoOffset, libs::kIoRecvBuffer, libs::kIoRecvLength, libs::kIoUserData, libs::kCmdStatus, libs::kCmdBlockRead,
      libs::kStatusSize, libs::kStatusBlockSize, libs::set_io_info;
constexpr uint32_t kStatusFlags = 2;      // the IO flags of the status command
constexpr uint32_t kStatusFileSize = 40;  // the status record: the file's size in bytes
// An IO completion message's record: the result and the command's user data.
constexpr uint32_t kCompletionUserData = 48;
using libs::kZeroFill;
constexpr uint32_t kReadNodes = 16, kNodeSize = 16;
constexpr uint32_t kMarkerFirst = 20, kMarkerEntry = 8, kChunkSize = 4;
constexpr uint32_t kModeOffset = 0, kModeForward = 1, kModeBack = 2, kModeAbsolute = 3, kModeAhead = 4,
                   kModeBehind = 5, kModeIndex = 7, kRefusedOptions = 6;

// The paths of the open stream files, kept on the host for the one line that
// names a file whose tail is shorter than a read.
std::mutex g_paths_lock;
std::map<uint32_t, std::string> g_paths;

std::string guest_string(PPCContext* ctx, uint32_t at) {
    std::string s;
    for (uint32_t i = 0; i < 256 && at != 0; ++i) {
        const uint8_t c = rd8(ctx, at + i);
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

void note_short_tail(uint32_t acq, uint32_t offset, uint32_t count, uint32_t size) {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        const auto it = g_paths.find(acq);
        if (it != g_paths.end()) path = it->second;
    }
    std::fprintf(stderr,
                 "[stream] %s: %u bytes at the end are shorter than a %u-byte read and are ignored (end of file at "
                 "%u)\n",
                 path.c_str(), size - offset, count, offset);
}

uint32_t reply(PPCContext* ctx, uint32_t msg, uint32_t result, uint32_t site) {
    return routine(ctx, kReplyToDataAcqMsg, site, {msg, result});
}

}  // namespace

namespace tessel::game::streaming::acq {

void forget_stream_file(uint32_t acq) {
    std::lock_guard<std::mutex> guard(g_paths_lock);
    g_paths.erase(acq);
}

}  // namespace tessel::game::streaming::acq

extern "C" {

// ReplyToDataAcqMsg(record, result).
uint64_t FN_ReplyToDataAcqMsg__69550(PPCContext* ctx) {
    const uint32_t msg = ctx->r[3], result = ctx->r[4];
    ctx->r[3] = kernel(ctx, kReplyMsg, 0x69574u, {rd32(ctx, msg + msg::kItem), result, msg, msg::kSize});
    return 0;
}

// AddDataAcqMsgToTail(acq, record).
uint64_t FN_AddDataAcqMsgToTail__69590(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3], msg = ctx->r[4];
    wr32(ctx, msg + msg::kLink, 0);
    if (rd32(ctx, acq + kPendingHead) == 0)
        wr32(ctx, acq + kPendingHead, msg);
    else
        wr32(ctx, rd32(ctx, acq + kPendingTail) + msg::kLink, msg);
    wr32(ctx, acq + kPendingTail, msg);
    ctx->r[3] = 0;
    return 0;
}

// GetNextDataAcqMsg(acq): the oldest queued record, or 0.
uint64_t FN_GetNextDataAcqMsg__695c8(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    const uint32_t head = rd32(ctx, acq + kPendingHead);
    if (head != 0) {
        wr32(ctx, acq + kPendingHead, rd32(ctx, head + msg::kLink));
        if (rd32(ctx, acq + kPendingTail) == head) wr32(ctx, acq + kPendingTail, 0);
    }
    ctx->r[3] = head;
    return 0;
}

// FlushPendingAcqIO(acq): every queued and in-flight read answered as
// cancelled, the nodes idle again.
uint64_t FN_FlushPendingAcqIO__695f8(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    for (uint32_t m = rd32(ctx, acq + kPendingHead); m != 0;) {
        const uint32_t next = rd32(ctx, m + msg::kLink);
        reply(ctx, m, kErrReadCancelled, 0x69628u);
        m = next;
    }
    wr32(ctx, acq + kPendingTail, 0);
    wr32(ctx, acq + kPendingHead, 0);
    for (;;) {
        const uint32_t node = kernel(ctx, kRemTail, 0x69660u, {acq + kBusyIO});
        if (node == 0) break;
        kernel(ctx, kAbortIO, 0x6966cu, {rd32(ctx, node + node::kIoReq)});
        kernel(ctx, kWaitIO, 0x69678u, {rd32(ctx, node + node::kIoReq)});
        reply(ctx, rd32(ctx, node + node::kMsg), kErrReadCancelled, 0x69688u);
        kernel(ctx, kAddTail, 0x69698u, {acq + kIdleIO, node});
    }
    return 0;
}

// DispatchPendingAcqIO(acq): starts reads for the queued requests while an
// IO request is idle; the end of file goes to one request once nothing is
// in flight, later ones are cancelled. 0, or a failed SendIO's error.
uint64_t FN_DispatchPendingAcqIO__696cc(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    const uint32_t info = acq + kReadInfo;
    // A file switch that failed to open leaves no file: every read gets the
    // open error, so the stream reports it rather than waiting.
    const uint32_t failed = rd32(ctx, acq + kReadState);
    if (s32(failed) < 0) {
        for (uint32_t m; (m = routine(ctx, kGetNextDataAcqMsg, 0x696e8u, {acq})) != 0;) reply(ctx, m, failed, 0x696f4u);
        ctx->r[3] = 0;
        return 0;
    }
    while (rd32(ctx, acq + kPendingHead) != 0 && !list_empty(ctx, acq + kIdleIO)) {
        const uint32_t state = rd32(ctx, acq + kReadState);
        if (state == kStateEndReported) {
            reply(ctx, routine(ctx, kGetNextDataAcqMsg, 0x69724u, {acq}), kErrReadCancelled, 0x69730u);
            continue;
        }
        if (state == kStateEndReached) {
            if (!list_empty(ctx, acq + kBusyIO)) break;
            reply(ctx, routine(ctx, kGetNextDataAcqMsg, 0x69754u, {acq}), kErrEndOfFile, 0x69760u);
            wr32(ctx, acq + kReadState, kStateEndReported);
            continue;
        }
        const uint32_t offset = rd32(ctx, acq + kReadOffset), size = rd32(ctx, acq + kFileSize);
        if (offset >= size) {
            wr32(ctx, acq + kReadState, kStateEndReached);
            continue;
        }
        const uint32_t head = rd32(ctx, acq + kPendingHead);
        const uint32_t count = rd32(ctx, head + msg::kParam2);
        if (count > size - offset) {
            // A tail shorter than a read: the file device would refuse the
            // range, so the file ends here.
            note_short_tail(acq, offset, count, size);
            wr32(ctx, acq + kReadState, kStateEndReached);
            continue;
        }
        const uint32_t m = routine(ctx, kGetNextDataAcqMsg, 0x69790u, {acq});
        const uint32_t buf = rd32(ctx, m + msg::kParam1);
        const uint32_t node = kernel(ctx, kRemHead, 0x697a0u, {acq + kIdleIO});
        wr32(ctx, node + node::kMsg, m);
        const uint32_t block = rd32(ctx, acq + kBlockSize);
        wr32(ctx, info + kIoOffset, block == 0 ? 0xFFFFFFFFu : offset / block);
        wr32(ctx, info + kIoUserData, node);
        wr32(ctx, info + kIoRecvBuffer, rd32(ctx, buf + dsbuf::kData));
        wr32(ctx, info + kIoRecvLength, count);
        const uint32_t sent = kernel(ctx, kSendIO, 0x697e0u, {rd32(ctx, node + node::kIoReq), info});
        if (s32(sent) < 0) {
            kernel(ctx, kAddTail, 0x697f4u, {acq + kIdleIO, node});
            reply(ctx, m, sent, 0x69800u);
            ctx->r[3] = sent;
            return 0;
        }
        kernel(ctx, kAddTail, 0x69814u, {acq + kBusyIO, node});
        wr32(ctx, buf + dsbuf::kPos, rd32(ctx, buf + dsbuf::kData) + rd32(ctx, acq + kSkipBytes));
        wr32(ctx, acq + kSkipBytes, 0);
        wr32(ctx, acq + kReadOffset, offset + count);
    }
    ctx->r[3] = 0;
    return 0;
}

// DoIOCompletions(acq): every completed read answered with its result.
uint64_t FN_DoIOCompletions__69870(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    for (;;) {
        const uint32_t item = kernel(ctx, kGetMsg, 0x69894u, {rd32(ctx, acq + kIoReplyPort)});
        if (s32(item) <= 0) break;
        const uint32_t rec = kernel(ctx, kLookupItem, 0x698a0u, {item});
        if (rec == 0) continue;
        const uint32_t result = rd32(ctx, rec + kmsg::kResult), node = rd32(ctx, rec + kCompletionUserData);
        if (node == 0) continue;
        kernel(ctx, kRemNode, 0x698c0u, {node});
        kernel(ctx, kAddTail, 0x698ccu, {acq + kIdleIO, node});
        reply(ctx, rd32(ctx, node + node::kMsg), result, 0x698dcu);
    }
    ctx->r[3] = 0;
    return 0;
}

// CloseStreamFile(acq): reads cancelled, IO requests deleted, the file
// closed, the marker table dropped.
uint64_t FN_CloseStreamFile__6990c(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3];
    routine(ctx, kFlushPendingAcqIO, 0x69924u, {acq});
    for (;;) {
        const uint32_t node = kernel(ctx, kRemHead, 0x69934u, {acq + kIdleIO});
        if (node == 0) break;
        kernel(ctx, kDeleteItem, 0x69944u, {rd32(ctx, node + node::kIoReq)});
        routine(ctx, game::movie::kDSFreeMem, 0x69950u, {node, kNodeSize});
    }
    libs::fs(ctx, kCloseFile, 0x69968u, {rd32(ctx, acq + kFileItem)});
    wr32(ctx, acq + kFileItem, 0);
    routine(ctx, game::movie::kDSFreeMem, 0x69980u, {rd32(ctx, acq + kMarkerTable), 0xFFFFFFFFu});
    wr32(ctx, acq + kMarkerTable, 0);
    forget_stream_file(acq);
    return 0;
}

// OpenStreamFile(acq, path): the file, its size and block size, and sixteen
// idle read IO requests. 0, or the error (the file closed again).
uint64_t FN_OpenStreamFile__699a0(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3], path = ctx->r[4];
    constexpr uint32_t kFrame = 160, kStatusInfo = 16, kStatusBuffer = 56;
    in_frame(ctx, kFrame, [&](uint32_t frame) -> uint32_t {
        uint32_t status_req = 0, result = 0;
        const uint32_t file = libs::fs(ctx, kOpenFile, 0x699d0u, {path});
        wr32(ctx, acq + kFileItem, file);
        result = file;
        if (s32(file) >= 0) {
            status_req = kernel(ctx, kCreateIOReq, 0x699f4u, {0, 0, file, 0});
            result = status_req;
        }
        if (s32(result) >= 0) {
            const uint32_t sinfo = frame + kStatusInfo;
            set_io_info(ctx, sinfo,
                        {.command = kCmdStatus, .flags = kStatusFlags, .recv = frame + kStatusBuffer,
                         .recv_length = kStatusSize},
                        0x69a10u);
            result = kernel(ctx, kDoIO, 0x69a3cu, {status_req, sinfo});
        }
        if (s32(result) >= 0) {
            wr32(ctx, acq + kFileSize, rd32(ctx, frame + kStatusBuffer + kStatusFileSize));
            wr32(ctx, acq + kBlockSize, rd32(ctx, frame + kStatusBuffer + kStatusBlockSize));
            set_io_info(ctx, acq + kReadInfo, {.command = kCmdBlockRead}, 0x69a60u);
            for (uint32_t i = 0; i < kReadNodes && s32(result) >= 0; ++i) {
                const uint32_t node = routine(ctx, game::movie::kDSAllocMem, 0x69a84u, {kNodeSize, kZeroFill});
                if (node == 0) {
                    result = kErrNoMemory;
                    break;
                }
                const uint32_t req =
                    kernel(ctx, kCreateIOReq, 0x69aa4u, {0, 0, file, rd32(ctx, acq + kIoReplyPort)});
                wr32(ctx, node + node::kIoReq, req);
                if (s32(req) < 0) {
                    routine(ctx, game::movie::kDSFreeMem, 0x69ab8u, {node, kNodeSize});
                    result = req;
                    break;
                }
                kernel(ctx, kAddTail, 0x69ac8u, {acq + kIdleIO, node});
            }
            if (s32(result) >= 0) {
                wr32(ctx, acq + kReadState, kStateReading);
                result = 0;
                std::lock_guard<std::mutex> guard(g_paths_lock);
                g_paths[acq] = guest_string(ctx, path);
            }
        }
        kernel(ctx, kDeleteItem, 0x69ae0u, {status_req});
        if (s32(result) < 0) routine(ctx, kCloseStreamFile, 0x69af0u, {acq});
        return result;
    });
    return 0;
}

// MapMarkerToOffset(acq, request, result word): the file offset of the
// marker the request names. 0 or a negative code.
uint64_t FN_MapMarkerToOffset__69d30(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3], req = ctx->r[4], out = ctx->r[5];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t value = rd32(ctx, req + msg::kParam1), options = rd32(ctx, req + msg::kParam2);
        const uint32_t mode = options & 0xFF;
        const uint32_t file_size = rd32(ctx, acq + kFileSize);
        if (mode == kModeOffset) {
            if (value >= file_size) return kErrEndOfFile;
            wr32(ctx, out, value);
            return 0;
        }
        const uint32_t ds = rd32(ctx, acq + kDataStream), table = rd32(ctx, acq + kMarkerTable);
        if (ds == 0 || table == 0) return kErrNoMarkers;
        const uint32_t first = table + kMarkerFirst, end = table + rd32(ctx, table + kChunkSize);
        uint32_t entry = 0;
        if (mode == kModeIndex) {
            // An index past the table is refused below, however large.
            entry = value < (end - first) / kMarkerEntry ? first + kMarkerEntry * value : end;
        } else {
            uint32_t target = value;
            if (mode == kModeForward || mode == kModeBack || mode == kModeAhead || mode == kModeBehind) {
                const uint32_t clock = frame + 16;
                for (uint32_t i = 0; i < dsclock::kSize; i += 4) wr32(ctx, clock + i, 0);
                routine(ctx, kDSGetPresentationClock, 0x69dd0u, {ds, clock});
                const uint32_t now = rd32(ctx, clock + dsclock::kTime);
                target = mode == kModeAhead ? now + value : mode == kModeBehind ? now - value : now;
            } else if (mode != kModeAbsolute) {
                return kErrOutOfRange;
            }
            entry = end;
            for (uint32_t e = first; e < end; e += kMarkerEntry)
                if (rd32(ctx, e) >= target) {
                    entry = e;
                    break;
                }
            if (mode == kModeForward) entry += kMarkerEntry * (value - 1);
            if (mode == kModeBack) entry -= kMarkerEntry * value;
        }
        if (entry < first || entry >= end) return kErrOutOfRange;
        const uint32_t offset = rd32(ctx, entry + 4);
        if (offset >= file_size) return kErrEndOfFile;
        wr32(ctx, out, offset);
        if (options & kOptTimeWanted) {
            wr32(ctx, req + msg::kParam3, rd32(ctx, entry));
            wr32(ctx, req + msg::kParam2, options & ~kOptTimeWanted);
        }
        return 0;
    });
    return 0;
}

// DoGoMarker(acq, request): reading moves to the buffer-sized stretch that
// holds the marker, after every read queued or in flight is cancelled.
uint64_t FN_DoGoMarker__69ec8(PPCContext* ctx) {
    const uint32_t acq = ctx->r[3], req = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        const uint32_t out = frame + 16;
        wr32(ctx, out, 0);
        if (rd32(ctx, req + msg::kParam2) == kRefusedOptions) return kErrUnsupported;
        const uint32_t mapped = routine(ctx, kMapMarkerToOffset, 0x69f08u, {acq, req, out});
        if (mapped != 0) return mapped;
        routine(ctx, kFlushPendingAcqIO, 0x69f18u, {acq});
        const uint32_t offset = rd32(ctx, out), size = rd32(ctx, acq + kBufferSize);
        const uint32_t start = size == 0 ? 0 : offset / size * size;
        wr32(ctx, acq + kReadOffset, start);
        wr32(ctx, acq + kSkipBytes, offset - start);
        wr32(ctx, acq + kReadState, kStateReading);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ReplyToDataAcqMsg__69550),  GAME_ROW(FN_AddDataAcqMsgToTail__69590),
    GAME_ROW(FN_GetNextDataAcqMsg__695c8),  GAME_ROW(FN_FlushPendingAcqIO__695f8),
    GAME_ROW(FN_DispatchPendingAcqIO__696cc), GAME_ROW(FN_DoIOCompletions__69870),
    GAME_ROW(FN_CloseStreamFile__6990c),    GAME_ROW(FN_OpenStreamFile__699a0),
    GAME_ROW(FN_MapMarkerToOffset__69d30),  GAME_ROW(FN_DoGoMarker__69ec8),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
