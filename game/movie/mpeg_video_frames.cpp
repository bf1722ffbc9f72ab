// Decoded pictures on their way to the client: each completed read is
// stamped with its PTS and a presentation time on the audio clock, taken
// from the stream's presentation clock; a picture decoded from data sent
// before the branch the clock has reached is dropped; every other one goes
// to the client port as a message whose data is its slot record, in
// decoding order. A frame the client answers is free for the next read.
#include "game/movie/mpeg_video.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_utils.h"
#include "game/libs/libs.h"

namespace tessel::game::movie {
namespace {

using libs::kLookupItem, libs::kCheckIO, libs::kRemNode, libs::kAddTail, libs::kAddHead, libs::kRemHead,
      libs::kCreateItemVA, libs::kGetMsg, libs::kSendMsg;

// The presentation clock record (the stream engine's DSClock).
namespace clock = streaming::dsclock;

constexpr uint32_t kItemMessage = 0x109, kTagReplyPort = 10, kTagUserWord = 13;
constexpr uint32_t kMsgUserWord = 60;  // message record: the word given with tag 13

// 90 kHz to audio-clock ticks (44,100 / 184 a second), rounded: the
// multiplier is 2^32 x 240 / 90,000.
constexpr uint32_t kTicksPerPts32 = 0xAE8676u;

}  // namespace
}  // namespace tessel::game::movie

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;

extern "C" {

// CreateForwardMsg(read buffer, reply port): the frame message, its user
// word naming the buffer.
uint64_t FN_CreateForwardMsg__65d30(PPCContext* ctx) {
    const uint32_t b = ctx->r[3], port = ctx->r[4];
    frame_enter(ctx, 16);
    kernel(ctx, kCreateItemVA, 0x65d50u, {kItemMessage, kTagReplyPort, port, kTagUserWord, b, 0});
    frame_leave(ctx, 16);
    return 0;
}

// ForwardFrameToClient(context, read buffer): the slot record filled and
// sent to the client; SendMsg's result.
uint64_t FN_ForwardFrameToClient__66010(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], b = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        uint32_t s, size;
        if (rd8(ctx, c + vctx::kFrameKind) == 0) {
            s = rd32(ctx, b + rbuf::kBufferSlot);
            wr32(ctx, s + fslot::kPresentation, rd32(ctx, b + rbuf::kPresentation));
            wr32(ctx, s + fslot::kPts, rd32(ctx, b + rbuf::kPts));
            wr32(ctx, s + fslot::kIndex, rd32(ctx, b + rbuf::kSlot));
            wr32(ctx, s + fslot::kMessage, rd32(ctx, b + rbuf::kFrameMsg));
            size = fslot::kSize;
        } else {
            s = rd32(ctx, b + rbuf::kBitmapSlot);
            wr32(ctx, s + bslot::kIndex, rd32(ctx, b + rbuf::kSlot));
            wr32(ctx, s + bslot::kMessage, rd32(ctx, b + rbuf::kFrameMsg));
            wr32(ctx, s + bslot::kPresentation, rd32(ctx, b + rbuf::kPresentation));
            wr32(ctx, s + bslot::kPts, rd32(ctx, b + rbuf::kPts));
            wr32(ctx, s + bslot::kFlags, rd32(ctx, rd32(ctx, b + rbuf::kIoRecord) + ioreq::kFlags));
            size = bslot::kSize;
        }
        const uint32_t r = kernel(ctx, kSendMsg, 0x660c4u, {rd32(ctx, c + vctx::kClientPort), rd32(ctx, b + rbuf::kFrameMsg), s, size});
        kernel(ctx, kAddTail, 0x660e0u, {c + (negative(r) ? vctx::kFreeReads : vctx::kClientReads), b});
        return r;
    });
    return 0;
}

// RecycleFrameFromClient(context, frame message): its read buffer free
// again, whatever the client answered.
uint64_t FN_RecycleFrameFromClient__66108(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t rec = kernel(ctx, kLookupItem, 0x66120u, {m});
        if (rec != 0) {
            const uint32_t b = rd32(ctx, rec + kMsgUserWord);
            kernel(ctx, kRemNode, 0x66138u, {b});
            kernel(ctx, kAddTail, 0x66148u, {c + vctx::kFreeReads, b});
        }
        return 0u;
    });
    return 0;
}

// mpvsProcessFrameCompletions(context): every returned frame recycled,
// then the reads primed again.
uint64_t FN_mpvsProcessFrameCompletions__66798(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        for (;;) {
            const uint32_t m = kernel(ctx, kGetMsg, 0x667b0u, {rd32(ctx, c + vctx::kFramePort)});
            if (static_cast<int32_t>(m) <= 0) break;
            routine(ctx, kRecycleFrameFromClient, 0x667c4u, {c, m});
        }
        return routine(ctx, kPrimeReadQueue, 0x667d8u, {c});
    });
    return 0;
}

// MPEGTimestampToAudioTicks(t): 90 kHz units as audio-clock ticks.
uint64_t FN_MPEGTimestampToAudioTicks__668c4(PPCContext* ctx) {
    const uint64_t t = ctx->r[3];
    ctx->r[3] = static_cast<uint32_t>((t * kTicksPerPts32 + 0x80000000ull) >> 32);
    return 0;
}

// mpvsProcessReadCompletions(context): completed reads from the oldest,
// stopping at the first still pending; each picture stamped, then dropped
// or forwarded; then new reads.
uint64_t FN_mpvsProcessReadCompletions__668f4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    const uint32_t ch = current_channel(ctx, c);
    if (!(rd32(ctx, ch + vchan::kStatus) & vchan::kStarted)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 64, [&](uint32_t f) {
        const uint32_t pts_word = f + 8, tag_word = f + 12, clk = f + 16;
        const uint32_t period_ticks = rd32(ctx, ch + vchan::kPeriodTicks);
        while (const uint32_t b = kernel(ctx, kRemHead, 0x66930u, {c + vctx::kBusyReads})) {
            if (kernel(ctx, kCheckIO, 0x66940u, {rd32(ctx, b + rbuf::kIo)}) == 0) {
                kernel(ctx, kAddHead, 0x66954u, {c + vctx::kBusyReads, b});
                break;
            }
            const uint32_t rec = rd32(ctx, b + rbuf::kIoRecord);
            if (negative(rd32(ctx, rec + ioreq::kError)) ||
                static_cast<int32_t>(rd32(ctx, c + vctx::kClientPort)) <= 0) {
                kernel(ctx, kAddTail, 0x66980u, {c + vctx::kFreeReads, b});
                continue;
            }
            const uint32_t got = routine(ctx, kFMVGetPTS, 0x66998u, {rec, pts_word, tag_word});
            routine(ctx, game::streaming::kDSGetPresentationClock, 0x669a8u, {rd32(ctx, c + vctx::kStream), clk});
            uint32_t pts = rd32(ctx, pts_word), tag = rd32(ctx, tag_word);
            if (got != 0) {
                tag = rd32(ctx, c + vctx::kLastTag);
                pts = rd32(ctx, c + vctx::kLastPts) + rd32(ctx, ch + vchan::kPeriod);
            }
            wr32(ctx, b + rbuf::kPts, pts);
            const uint32_t ticks = routine(ctx, kTimestampToAudioTicks, 0x669e4u, {pts});
            const uint32_t branch = rd32(ctx, clk + clock::kBranch);
            bool drop = false;
            if (branch > tag) {
                wr32(ctx, b + rbuf::kPresentation, 0);
                drop = true;
            } else if (branch < tag) {
                wr32(ctx, b + rbuf::kPresentation, rd32(ctx, clk + clock::kAudioTime) + period_ticks);
            } else {
                wr32(ctx, b + rbuf::kPresentation, rd32(ctx, clk + clock::kOffset) + ticks);
            }
            wr32(ctx, c + vctx::kLastTag, tag);
            wr32(ctx, c + vctx::kLastPts, pts);
            if (drop)
                kernel(ctx, kAddTail, 0x66a48u, {c + vctx::kFreeReads, b});
            else
                routine(ctx, kForwardFrameToClient, 0x66a58u, {c, b});
        }
        return routine(ctx, kPrimeReadQueue, 0x66a70u, {c});
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_CreateForwardMsg__65d30), GAME_ROW(FN_ForwardFrameToClient__66010),
                          GAME_ROW(FN_RecycleFrameFromClient__66108), GAME_ROW(FN_mpvsProcessFrameCompletions__66798),
                          GAME_ROW(FN_MPEGTimestampToAudioTicks__668c4),
                          GAME_ROW(FN_mpvsProcessReadCompletions__668f4)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
