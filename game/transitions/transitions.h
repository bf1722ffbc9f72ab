// Screen transitions: the dispatcher and the effects that carry the old
// picture over to the new one when the display swaps buffers with a
// transition. The contract every effect follows (its buffers, set-up list,
// frame skeleton, failure messages and list room) and the guest addresses
// the units share.
//
// Every effect draws alternately into the spare buffer and the old
// picture's buffer, starting with the spare, and has each displayed. The
// effects append to the current command list without asking for room; the
// room helper here checks it before every group of words and sends the
// list first only when the group would reach the list's limit, so a list
// with room gets exactly the effect's words and calls.
#pragma once

#include <initializer_list>

#include "game/display/display.h"
#include "game/game.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"

namespace tessel::game::transitions {

// ---- the effects and the dispatcher, by guest address -------------------------------
constexpr uint32_t kDoTrans = kTextBase + 0x36430u;
constexpr uint32_t kWipe = kTextBase + 0x34cb8u, kScroll = kTextBase + 0x342f4u, kStripes = kTextBase + 0x35650u,
                   kGrid = kTextBase + 0x35d7cu, kSquare1 = kTextBase + 0x32010u, kSquare2 = kTextBase + 0x32f88u,
                   kRotate = kTextBase + 0x33880u;

// ---- routines the effects call ----------------------------------------------------------
using libs::kRand;
using libs::kLookupItem, libs::kPrintf;

// ---- frame buffers -------------------------------------------------------------------------
using display::kWidth, display::kHeight, display::kRowBytes, display::kPixelBytes;

// ---- pool floats of the image -----------------------------------------------------------
constexpr uint32_t kEdgeLT = 0x136814u;  // left and top edge
constexpr uint32_t kEdgeB = 0x136818u, kEdgeR = 0x13681cu;

// ---- failure messages, by the place that failed ------------------------------------------
constexpr uint32_t kMsgSetupDest = 0x136848u, kMsgSetupSend = 0x13686du, kMsgBeginFrame = 0x13689fu,
                   kMsgFrameDest = 0x1368b4u, kMsgFrameSend = 0x1368ccu, kMsgEndFrame = 0x1368dfu;

// ---- command words --------------------------------------------------------------------------
using gs::kRectHeader;                             // four (x, y) vertices, a two-triangle strip
using gs::kTexRectHeader;                          // four (x, y, u, v) vertices
using gs::kFlowHeader;                             // register 0x14
using gs::kFlowSync, gs::kFlowLoadTexture;
constexpr uint32_t kRegSourceBase = 0x10008034u;   // DBSRCBASEADDR
constexpr uint32_t kSetupWords = 39, kSetupCopyWords = 37;

// ---- the contract --------------------------------------------------------------------------

// Call sites of the skeleton's calls, as offsets into an effect's text
// from its entry; every effect's skeleton sits at the same offsets.
namespace site {
constexpr uint32_t kLookupOld = 0x40, kLookupNew = 0x4c, kSetupDest = 0x5c, kSetupDestMsg = 0x70,
                   kSetupSend = 0x2a0, kSetupSendMsg = 0x2b4, kBegin = 0x2d0, kBeginMsg = 0x2e0,
                   kFrameDest = 0x2f4, kFrameDestMsg = 0x308, kRoomSend = 0x580, kFrameSend = 0x600,
                   kFrameSendMsg = 0x614, kEnd = 0x620, kEndMsg = 0x634;
}  // namespace site

// The old and new pictures' pixel buffers (their bitmap records' +76).
struct Pictures {
    uint32_t old_pixels, new_pixels;
};
Pictures look_up_pictures(PPCContext* ctx, uint32_t base, uint32_t old_item, uint32_t new_item);

// A graphics-state call from text offset base + at; a negative result
// prints the message of that place.
void gs_call(PPCContext* ctx, uint32_t target, uint32_t base, uint32_t at, uint32_t msg_at, uint32_t msg,
             std::initializer_list<uint32_t> args);

// Makes room for words more words in the current list: sends it first when
// they would reach its limit (as GS_Reserve decides).
void room(PPCContext* ctx, uint32_t base, uint32_t gs, uint32_t words);
// Appends words at the list's write pointer.
void put(PPCContext* ctx, uint32_t gs, std::initializer_list<uint32_t> words);
// A rectangle strip: the header and four (x, y) vertices.
void put_rect(PPCContext* ctx, uint32_t gs, std::initializer_list<float> xy);

// Destination := spare, then the first count words of the set-up list
// (37 or 39), which copy the old picture into the spare and point the
// blender's source at the new one, with room made for extra words that the
// effect appends to them before sending.
void begin_setup(PPCContext* ctx, uint32_t base, uint32_t gs, uint32_t spare, const Pictures& p, uint32_t count,
                 uint32_t extra = 0);
// Sends the set-up list.
void send_setup(PPCContext* ctx, uint32_t base, uint32_t gs);

// The frame skeleton: frames frames drawn alternately into the spare and
// the old buffer (their items at dest_table and dest_table + 4 in the
// effect's frame), body(i) appending frame i's words between the
// destination and the send.
template <typename F>
void run_frames(PPCContext* ctx, uint32_t base, uint32_t gs, uint32_t dest_table, uint32_t frames, F&& body) {
    uint32_t t = 0;
    for (uint32_t i = 0; i < frames; ++i, t = 1 - t) {
        if (i > 0) gs_call(ctx, gs::kGsBeginFrame, base, site::kBegin, site::kBeginMsg, kMsgBeginFrame, {gs});
        gs_call(ctx, gs::kGsSetDestBuffer, base, site::kFrameDest, site::kFrameDestMsg, kMsgFrameDest,
                {gs, rd32(ctx, dest_table + 4 * t)});
        body(i);
        gs_call(ctx, gs::kSendList, base, site::kFrameSend, site::kFrameSendMsg, kMsgFrameSend, {gs});
        gs_call(ctx, gs::kGsEndFrame, base, site::kEnd, site::kEndMsg, kMsgEndFrame, {gs});
    }
}

// Every effect keeps its destination table at r1 + 16 of its frame, and
// all but the two square ones run 30 frames.
constexpr uint32_t kDestTable = 16;
constexpr uint32_t kFrames = 30;

// An effect's arguments and what its start makes of them.
struct Effect {
    uint32_t base;  // the effect's entry as a text offset (its call sites follow it)
    uint32_t gs, old_item, new_item, spare, variant;
    uint32_t dest_table;  // spare, then old, in the effect's frame
    Pictures pictures;
};
// The arguments (r3 to r7, read before the effect's frame is entered).
inline Effect effect_args(PPCContext* ctx, uint32_t base) {
    return {base, ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7], 0, {0, 0}};
}
// Stores the destination table at dest_table and looks up both pictures.
inline void effect_start(PPCContext* ctx, Effect& e, uint32_t dest_table) {
    e.dest_table = dest_table;
    wr32(ctx, dest_table, e.spare);
    wr32(ctx, dest_table + 4, e.old_item);
    e.pictures = look_up_pictures(ctx, e.base, e.old_item, e.new_item);
}
// The effects with no set-up words of their own: destination, the full
// set-up list and its send, then frames frames of body(i).
template <typename F>
void plain_effect(PPCContext* ctx, Effect& e, uint32_t frames, F&& body) {
    begin_setup(ctx, e.base, e.gs, e.spare, e.pictures, kSetupWords);
    send_setup(ctx, e.base, e.gs);
    run_frames(ctx, e.base, e.gs, e.dest_table, frames, body);
}
// The whole of such an effect that keeps nothing in its frame but the
// destination table: body(e, i) appends frame i's words.
constexpr uint32_t kPlainFrame = 32;
template <typename F>
void plain_effect_entry(PPCContext* ctx, uint32_t base, uint32_t frames, F&& body) {
    Effect e = effect_args(ctx, base);
    frame_enter(ctx, kPlainFrame);
    effect_start(ctx, e, ctx->r[1] + kDestTable);
    plain_effect(ctx, e, frames, [&](uint32_t i) { body(e, i); });
    frame_leave(ctx, kPlainFrame);
}

}  // namespace tessel::game::transitions
