// What every transition effect shares: the picture look-ups, the set-up
// list, the graphics-state calls with their failure messages and the room
// check of the list.
#include "game/gstate/gstate.h"
#include "game/transitions/transitions.h"

namespace tessel::game::transitions {

namespace {

// The common set-up list: the whole old picture copied into the spare
// buffer through the blender, then the blender's source pointed at the new
// picture (the last pair).
void put_setup_words(PPCContext* ctx, uint32_t gs, const Pictures& p, uint32_t count) {
    const float l = G(kEdgeLT), b = G(kEdgeB), r = G(kEdgeR);
    const uint32_t words[kSetupWords] = {
        0x10008030u, 0,       0x1000803cu, 0,           0x10008054u, 0,
        0x10008068u, 0xffffffu, 0x1000806cu, 0xffffffu, 0x10008070u, 0xd0u,
        0x10008074u, 0,       0x10008038u, kWidth,      0x10008064u, 0x20u,
        0x10008008u, 0x6fu,   0x10006408u, 0,           0x1000800cu, 0,
        kRegSourceBase, p.old_pixels, kRectHeader,
        bits_from_f32(l), bits_from_f32(l), bits_from_f32(l), bits_from_f32(b),
        bits_from_f32(r), bits_from_f32(l), bits_from_f32(r), bits_from_f32(b),
        kFlowHeader, kFlowSync, kRegSourceBase, p.new_pixels};
    // A count of 37 stops before the last pair, so the source base still points at the old
    // picture; square 1 can do this because it sets the source before each square.
    for (uint32_t i = 0; i < count && i < kSetupWords; ++i) put(ctx, gs, {words[i]});
}

}  // namespace

// Runs once per effect, from effect_start, so every frame uses the buffer addresses read here.
Pictures look_up_pictures(PPCContext* ctx, uint32_t base, uint32_t old_item, uint32_t new_item) {
    const uint32_t old_record = kernel(ctx, kLookupItem, base + site::kLookupOld, {old_item});
    const uint32_t new_record = kernel(ctx, kLookupItem, base + site::kLookupNew, {new_item});
    return {rd32(ctx, old_record + gs::bitmap::kBuffer), rd32(ctx, new_record + gs::bitmap::kBuffer)};
}

void gs_call(PPCContext* ctx, uint32_t target, uint32_t base, uint32_t at, uint32_t msg_at, uint32_t msg,
             std::initializer_list<uint32_t> args) {
    // The result is tested as signed, so 0x80000000 and above count as failure. A failure only
    // prints; the effect carries on with its next call.
    if (static_cast<int32_t>(routine(ctx, target, base + at, args)) < 0) kernel(ctx, kPrintf, base + msg_at, {msg});
}

void room(PPCContext* ctx, uint32_t base, uint32_t gs, uint32_t words) {
    const bool ring = (rd32(ctx, gs + gs::kFlags) & gs::kFlagLowLatency) != 0;
    const uint32_t limit = rd32(ctx, gs + (ring ? gs::kRingEnd : gs::kListLimit));
    // Reaching the limit exactly also sends: with the pointer at 0x1000, 11 words end at 0x102c,
    // so a limit of 0x102c sends and 0x1030 does not.
    if (rd32(ctx, gs + gs::kWritePtr) + 4 * words >= limit) routine(ctx, gs::kSendList, base + site::kRoomSend, {gs});
}

// Checks no limit, so an earlier room call must have counted these words. The pointer is read
// afresh on each call because a send may have moved it.
void put(PPCContext* ctx, uint32_t gs, std::initializer_list<uint32_t> words) {
    uint32_t at = rd32(ctx, gs + gs::kWritePtr);
    for (uint32_t w : words) {
        wr32(ctx, at, w);
        at += 4;
    }
    wr32(ctx, gs + gs::kWritePtr, at);
}

// Takes 9 words of room: the header and eight coordinates.
void put_rect(PPCContext* ctx, uint32_t gs, std::initializer_list<float> xy) {
    put(ctx, gs, {kRectHeader});
    for (float f : xy) put(ctx, gs, {bits_from_f32(f)});
}

void begin_setup(PPCContext* ctx, uint32_t base, uint32_t gs, uint32_t spare, const Pictures& p, uint32_t count,
                 uint32_t extra) {
    gs_call(ctx, gs::kGsSetDestBuffer, base, site::kSetupDest, site::kSetupDestMsg, kMsgSetupDest, {gs, spare});
    // One check covers the effect's own words too: rotate asks for 39 + 24 = 63.
    room(ctx, base, gs, count + extra);
    put_setup_words(ctx, gs, p, count);
}

// Call after the effect's extra words are appended and before run_frames, whose frame 0 skips the
// begin call.
void send_setup(PPCContext* ctx, uint32_t base, uint32_t gs) {
    gs_call(ctx, gs::kSendList, base, site::kSetupSend, site::kSetupSendMsg, kMsgSetupSend, {gs});
}

}  // namespace tessel::game::transitions
