// The movie's playback loop: the stream started, the player sleeps on the
// end-of-stream reply, the frames the video subscriber sends and the cue
// armed for the scheduled frame's presentation time. Frames wait in a ring
// of four slots and are shown in arrival order, each when the audio clock
// reaches its time; the event routine shows them and decides the end.
#include "game/movie/movie.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;

namespace {

uint32_t slot_addr(uint32_t c, uint32_t slot) { return c + vsc::kSlots + 4 * slot; }
uint32_t next_slot(uint32_t slot) { return slot + 1 >= vsc::kSlotCount ? 0 : slot + 1; }

// Gives a frame back to the video subscriber.
void reply_frame(PPCContext* ctx, uint32_t frame_rec, uint32_t site) {
    kernel(ctx, kReplyMsg, site, {rd32(ctx, frame_rec + frame::kMsg), 0, 0, 0});
}

void set_flags(PPCContext* ctx, uint32_t c, uint32_t bits) {
    wr32(ctx, c + vsc::kFlags, rd32(ctx, c + vsc::kFlags) | bits);
}

// The end of a stream that ran out is reported in the first pass that
// leaves no frame waiting to be shown: the video subscriber has handed
// over its last frame before it acknowledged the end, so the frames still
// in the ring when the end arrives are shown first, each at its time.
void end_when_shown(PPCContext* ctx, uint32_t c) {
    if (rd32(ctx, c + vsc::kEndHeld) == 0 || s32(rd32(ctx, c + vsc::kNextSlot)) >= 0) return;
    wr32(ctx, c + vsc::kEndHeld, 0);
    set_flags(ctx, c, kFlagEnd);
}

}  // namespace

extern "C" {

// ReturnAllFrames(context, flag): the cue cancelled (and a signal it already
// raised consumed); with the flag, the frame on display given back.
uint64_t FN_ReturnAllFrames__3c568(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    const bool give_shown = (ctx->r[4] & 0xff) != 0;
    frame_enter(ctx, 32);
    if (s32(rd32(ctx, c + vsc::kNextSlot)) >= 0) {
        audio(ctx, kAAbortTimerCue, 0x3c594u, {rd32(ctx, c + vsc::kCue)});
        const uint32_t task = kernel(ctx, kLookupItem, 0x3c5acu, {kernel(ctx, kFindItem, 0x3c5a0u, {ktask::kItemType, 0})});
        const uint32_t cue_signal = rd32(ctx, c + vsc::kCueSignal);
        if (task != 0 && (rd32(ctx, task + ktask::kPendingSignals) & cue_signal) != 0)
            kernel(ctx, kWaitSignal, 0x3c5d8u, {cue_signal});
        wr32(ctx, c + vsc::kNextSlot, 0xFFFFFFFFu);
    }
    if (give_shown) {
        const uint32_t shown = rd32(ctx, c + vsc::kShownSlot);
        for (uint32_t i = 0; i < vsc::kSlotCount; ++i) {
            const uint32_t frame_rec = rd32(ctx, slot_addr(c, i));
            if (i != shown || frame_rec == 0) continue;
            reply_frame(ctx, frame_rec, 0x3c624u);
            wr32(ctx, slot_addr(c, i), 0);
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

// ScheduleNextFrame(context): the cue armed for the scheduled slot's time.
uint64_t FN_ScheduleNextFrame__3c65c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t frame_rec = rd32(ctx, slot_addr(c, rd32(ctx, c + vsc::kNextSlot)));
        const uint32_t r = audio(ctx, kASignalAtAudioTime, 0x3c690u,
                                   {0, rd32(ctx, c + vsc::kCue), rd32(ctx, frame_rec + frame::kTime)});
        if (s32(r) < 0) return r;
        set_flags(ctx, c, kFlagScheduled);
        wr32(ctx, c + vsc::kNextFrame, frame_rec);
        wr32(ctx, c + vsc::kNextBitmap, rd32(ctx, frame_rec + frame::kBitmap));
        return 0;
    });
    return 0;
}

// HandleFrameDisplayCue(context): the scheduled frame goes on display and
// the next slot, when it holds a frame, is scheduled.
uint64_t FN_HandleFrameDisplayCue__3c6e4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t s = rd32(ctx, c + vsc::kNextSlot);
        wr32(ctx, c + vsc::kPrevSlot, rd32(ctx, c + vsc::kShownSlot));
        wr32(ctx, c + vsc::kShownSlot, s);
        const uint32_t next = next_slot(s);
        wr32(ctx, c + vsc::kNextSlot, next);
        if (rd32(ctx, slot_addr(c, next)) == 0) {
            wr32(ctx, c + vsc::kNextSlot, 0xFFFFFFFFu);
        } else {
            const uint32_t r = routine(ctx, kScheduleNextFrame, 0x3c740u, {c});
            if (s32(r) < 0) return r;
        }
        set_flags(ctx, c, kFlagShown);
        const uint32_t shown = rd32(ctx, slot_addr(c, s));
        wr32(ctx, c + vsc::kShownFrame, shown);
        wr32(ctx, c + vsc::kShownBitmap, rd32(ctx, shown + frame::kBitmap));
        return 0;
    });
    return 0;
}

// HandleReadyFrames(context): every frame at the frame port into the ring;
// the first, when nothing is scheduled, scheduled at once.
uint64_t FN_HandleReadyFrames__3c7a0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t port = rd32(ctx, c + vsc::kFramePort);
        for (uint32_t m = kernel(ctx, kGetMsg, 0x3c7c4u, {port}); s32(m) > 0;
             m = kernel(ctx, kGetMsg, 0x3c838u, {port})) {
            const uint32_t rec = kernel(ctx, kLookupItem, 0x3c7d8u, {m});
            const uint32_t frame_rec = rec == 0 ? 0 : rd32(ctx, rec + kmsg::kData);
            const uint32_t w = rd32(ctx, c + vsc::kArrivalSlot) & (vsc::kSlotCount - 1);
            wr32(ctx, slot_addr(c, w), frame_rec);
            if (s32(rd32(ctx, c + vsc::kNextSlot)) < 0) {
                wr32(ctx, c + vsc::kNextSlot, w);
                const uint32_t r = routine(ctx, kScheduleNextFrame, 0x3c814u, {c});
                if (s32(r) < 0) return r;
            }
            wr32(ctx, c + vsc::kArrivalSlot, next_slot(w));
        }
        return 0;
    });
    return 0;
}

// HandleStreamStatus(context): the end-of-stream reply noted (flag bit 0,
// its status) and the request armed again.
uint64_t FN_HandleStreamStatus__3c858(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t m = kernel(ctx, kGetMsg, 0x3c870u, {rd32(ctx, c + vsc::kStatusPort)});
        if (m == 0 || m != rd32(ctx, c + vsc::kEosMsg)) return 0;
        // The kernel's record of a message is a snapshot: looked up again
        // for the reply's result.
        const uint32_t rec = kernel(ctx, kLookupItem, 0x3c88cu, {m});
        wr32(ctx, c + vsc::kEosRecord, rec);
        const uint32_t status = rec == 0 ? 0 : rd32(ctx, rec + kmsg::kResult);
        wr32(ctx, c + vsc::kEosStatus, status);
        // A failed stream ends at once; a stream that ran out ends once the
        // frames it delivered have been shown (see end_when_shown).
        if (s32(status) < 0)
            set_flags(ctx, c, kFlagEnd);
        else
            wr32(ctx, c + vsc::kEndHeld, 1);
        const uint32_t r = routine(ctx, kDSWaitEndOfStream, 0x3c8b0u,
                                   {m, c + vsc::kEosRequest, rd32(ctx, c + vsc::kStream)});
        return s32(r) < 0 ? r : 0;
    });
    return 0;
}

// VStreamPlay(context): preroll, start, the loop, stop. The ending result.
uint64_t FN_VStreamPlay__3c8d4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t user = rd32(ctx, c + vsc::kUserSignals);
        const uint32_t mask = rd32(ctx, c + vsc::kWaitMask) | user;
        const uint32_t stream = rd32(ctx, c + vsc::kStream), req = rd32(ctx, c + vsc::kRequestMsg);
        uint32_t e = routine(ctx, kDSPreRollStream, 0x3c908u, {req, 0, stream, 1});
        if (s32(e) >= 0) e = routine(ctx, kDSStartStream, 0x3c920u, {req, 0, stream, 0});
        if (s32(e) >= 0) {
            e = 0;
            for (;;) {
                const uint32_t got = kernel(ctx, kWaitSignal, 0x3c934u, {mask});
                wr32(ctx, c + vsc::kFlags, got & user);
                uint32_t r = 0;
                if (got & rd32(ctx, c + vsc::kStatusSignal)) r = routine(ctx, kHandleStreamStatus, 0x3c954u, {c});
                if (s32(r) >= 0 && (got & rd32(ctx, c + vsc::kFrameSignal)))
                    r = routine(ctx, kHandleReadyFrames, 0x3c970u, {c});
                if (s32(r) >= 0 && (got & rd32(ctx, c + vsc::kCueSignal)))
                    r = routine(ctx, kHandleFrameDisplayCue, 0x3c98cu, {c});
                if (s32(r) < 0) {
                    e = r;
                    break;
                }
                end_when_shown(ctx, c);
                if (rd32(ctx, c + vsc::kFlags) != 0) {
                    e = routine(ctx, rd32(ctx, c + vsc::kEventFunc), 0x3c9a8u, {c});
                    const uint32_t prev = rd32(ctx, c + vsc::kPrevSlot);
                    if (s32(prev) >= 0) {
                        const uint32_t frame_rec = rd32(ctx, slot_addr(c, prev & (vsc::kSlotCount - 1)));
                        if (frame_rec != 0) reply_frame(ctx, frame_rec, 0x3c9d0u);
                        wr32(ctx, slot_addr(c, prev & (vsc::kSlotCount - 1)), 0);
                        wr32(ctx, c + vsc::kPrevSlot, 0xFFFFFFFFu);
                    }
                }
                if (e != 0) break;
            }
        }
        routine(ctx, kDSStopStream, 0x3ca08u, {req, 0, stream, 1});
        routine(ctx, kReturnAllFrames, 0x3ca14u, {c, 0});
        return e;
    });
    return 0;
}

// VStreamSeek(context, marker, options).
uint64_t FN_VStreamSeek__3ca3c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], marker = ctx->r[4], options = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        return routine(ctx, kDSGoMarker, 0x3ca64u,
                       {rd32(ctx, c + vsc::kRequestMsg), 0, rd32(ctx, c + vsc::kStream), marker, options});
    });
    return 0;
}

// VStreamPause(context): stopped, the buffers read ahead again.
uint64_t FN_VStreamPause__3ca7c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t req = rd32(ctx, c + vsc::kRequestMsg), stream = rd32(ctx, c + vsc::kStream);
        uint32_t r = routine(ctx, kDSStopStream, 0x3caa0u, {req, 0, stream, 0});
        if (s32(r) < 0) return r;
        // The reserve: the header's buffer count.
        r = routine(ctx, kDSPreRollStream, 0x3cac4u, {req, 0, stream, rd32(ctx, c + vsc::kHeader + 28)});
        return s32(r) < 0 ? r : 0;
    });
    return 0;
}

// VStreamResume(context).
uint64_t FN_VStreamResume__3caec(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t r = routine(ctx, kDSStartStream, 0x3cb10u,
                                   {rd32(ctx, c + vsc::kRequestMsg), 0, rd32(ctx, c + vsc::kStream), 0});
        return s32(r) < 0 ? r : 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ReturnAllFrames__3c568),    GAME_ROW(FN_ScheduleNextFrame__3c65c),
    GAME_ROW(FN_HandleFrameDisplayCue__3c6e4), GAME_ROW(FN_HandleReadyFrames__3c7a0),
    GAME_ROW(FN_HandleStreamStatus__3c858), GAME_ROW(FN_VStreamPlay__3c8d4),
    GAME_ROW(FN_VStreamSeek__3ca3c),        GAME_ROW(FN_VStreamPause__3ca7c),
    GAME_ROW(FN_VStreamResume__3caec),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
