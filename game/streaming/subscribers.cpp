// The data stream's subscribers: the table of data types and their ports
// inside the DataStream record, the subscribe request that keeps it, the
// senders of subscriber and acquisition messages (records taken from the
// stream's message pools, each with its own kernel message item), the
// client status report, the answer to a client request, and two clock
// comparisons. Everything here runs on the data-stream thread.
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/streaming/data_acq.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_messages.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::ds;

namespace {

using libs::kReplyMsg, libs::kSendMsg, libs::kSendSmallMsg, libs::kDeleteItem, libs::kCreateSmallMsg;

constexpr uint32_t kSendSubscrMsg = kTextBase + 0x67150u;
constexpr uint32_t kTemplateFrame = 64, kTemplate = 16;  // DoSubscribe's template

// Takes a pool record and copies the template over it, keeping its item
// (+4 in both kinds of message).
uint32_t fill_record(PPCContext* ctx, uint32_t pool, uint32_t tmpl, uint32_t size, uint32_t site) {
    const uint32_t rec = routine(ctx, kAllocPoolMem, site, {pool});
    if (rec == 0) return 0;
    const uint32_t item = rd32(ctx, rec + submsg::kItem);
    for (uint32_t i = 0; i < size; i += 4) wr32(ctx, rec + i, rd32(ctx, tmpl + i));
    wr32(ctx, rec + submsg::kItem, item);
    return rec;
}

// Sends a subscriber message built in the frame's template.
uint32_t send_to(PPCContext* ctx, uint32_t ds, uint32_t tmpl, uint32_t opcode, uint32_t request, uint32_t port,
                 uint32_t site) {
    wr32(ctx, tmpl + submsg::kCode, opcode);
    wr32(ctx, tmpl + submsg::kRequest, request);
    return routine(ctx, kSendSubscrMsg, site, {ds, tmpl, port});
}

}  // namespace

extern "C" {

// LookupSubscriber(ds, type): the table entry of the type, or 0.
uint64_t FN_LookupSubscriber__67118(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], type = ctx->r[4];
    const uint32_t count = rd32(ctx, ds + kSubscriberCount);
    ctx->r[3] = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = ds + kSubscribers + kSubscriberEntrySize * i;
        if (rd32(ctx, entry) == type) {
            ctx->r[3] = entry;
            break;
        }
    }
    return 0;
}

// SendSubscrMsg(ds, template, port).
uint64_t FN_SendSubscrMsg__67150(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], tmpl = ctx->r[4], port = ctx->r[5];
    const uint32_t pool = rd32(ctx, ds + kSubMsgPool);
    const uint32_t rec = fill_record(ctx, pool, tmpl, submsg::kSize, 0x6716cu);
    if (rec == 0) {
        ctx->r[3] = kErrNoRecord;
        return 0;
    }
    const uint32_t result =
        kernel(ctx, kSendMsg, 0x671c8u, {port, rd32(ctx, rec + submsg::kItem), rec, submsg::kSize});
    if (static_cast<int32_t>(result) < 0) {
        routine(ctx, kReturnPoolMem, 0x671e0u, {pool, rec});
    } else if (rd32(ctx, rec + submsg::kRequest) != 0 && rd32(ctx, rec + submsg::kCode) != kOpData) {
        wr32(ctx, ds + kOutstanding, rd32(ctx, ds + kOutstanding) + 1);
    } else if (rd32(ctx, rec + submsg::kCode) == kOpEof) {
        wr32(ctx, ds + kEofOutstanding, rd32(ctx, ds + kEofOutstanding) + 1);
    }
    ctx->r[3] = result;
    return 0;
}

// SendSubscrMsgByType(ds, template, type).
uint64_t FN_SendSubscrMsgByType__67258(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], tmpl = ctx->r[4], type = ctx->r[5];
    const uint32_t entry = routine(ctx, kLookupSubscriber, 0x67274u, {ds, type});
    ctx->r[3] = entry == 0 ? kErrNoSubscriber : routine(ctx, kSendSubscrMsg, 0x67298u, {ds, tmpl, rd32(ctx, entry + 4)});
    return 0;
}

// ForEachSubscriber(ds, template): every subscriber in table order, or
// nothing when the pool has fewer free records than subscribers.
uint64_t FN_ForEachSubscriber__672bc(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], tmpl = ctx->r[4];
    const uint32_t count = rd32(ctx, ds + kSubscriberCount);
    if (rd32(ctx, rd32(ctx, ds + kSubMsgPool) + pool::kFreeCount) < count) {
        ctx->r[3] = kErrNoRecord;
        return 0;
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < count; ++i)
        result = routine(ctx, kSendSubscrMsg, 0x67318u, {ds, tmpl, rd32(ctx, ds + kSubscribers + kSubscriberEntrySize * i + 4)});
    ctx->r[3] = result;
    return 0;
}

// SendAcqMsg(ds, template): to the current acquisition port; a failed send
// counts the acquisition as disconnected.
uint64_t FN_SendAcqMsg__67350(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], tmpl = ctx->r[4];
    const uint32_t pool = rd32(ctx, ds + kAcqMsgPool);
    const uint32_t rec = fill_record(ctx, pool, tmpl, acq::msg::kSize, 0x6736cu);
    if (rec == 0) {
        ctx->r[3] = kErrNoRecord;
        return 0;
    }
    const uint32_t port = rd32(ctx, ds + kAcqPort);
    wr32(ctx, rec + acq::msg::kAcqPort, port);
    const uint32_t result = kernel(ctx, kSendMsg, 0x673d0u, {port, rd32(ctx, rec + acq::msg::kItem), rec, acq::msg::kSize});
    if (static_cast<int32_t>(result) < 0) {
        wr32(ctx, ds + kAcqPort, 0);
        routine(ctx, kReturnPoolMem, 0x673f0u, {pool, rec});
    } else if (rd32(ctx, rec + acq::msg::kRequest) != 0) {
        wr32(ctx, ds + kOutstanding, rd32(ctx, ds + kOutstanding) + 1);
    }
    ctx->r[3] = result;
    return 0;
}

// ReplyToReqMsg(request, status): answers a client request.
uint64_t FN_ReplyToReqMsg__670d8(PPCContext* ctx) {
    const uint32_t req = ctx->r[3], status = ctx->r[4];
    ctx->r[3] = kernel(ctx, kReplyMsg, 0x670f8u, {rd32(ctx, req + dsreq::kItem), status, req, dsreq::kSize});
    return 0;
}

// SendClientStatusMsg(ds, code): a small message to the status port, or,
// without one, the answer of a pending end-of-stream request.
uint64_t FN_SendClientStatusMsg__6742c(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], code = ctx->r[4];
    const uint32_t port = rd32(ctx, ds + kStatusPort);
    if (static_cast<int32_t>(port) > 0) {
        const uint32_t msg = kernel(ctx, kCreateSmallMsg, 0x67460u, {0, 0, 0});
        if (static_cast<int32_t>(msg) > 0 &&
            static_cast<int32_t>(kernel(ctx, kSendSmallMsg, 0x6747cu, {port, msg, code, 0})) < 0)
            kernel(ctx, kDeleteItem, 0x67490u, {msg});
        return 0;
    }
    uint32_t status = code;
    if (code == 1) status = kErrStoppedItself;
    else if (code == 2) return 0;
    else if (code == 3) status = 0;
    const uint32_t pending = rd32(ctx, ds + kPendingEos);
    if (pending != 0) {
        routine(ctx, kReplyToReqMsg, 0x674e8u, {pending, status});
        wr32(ctx, ds + kPendingEos, 0);
    }
    return 0;
}

// DoSubscribe(ds, request): type at request +16, port at +20. Replaces,
// withdraws or appends the type's entry, telling the ports concerned.
uint64_t FN_DoSubscribe__67838(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    const uint32_t type = rd32(ctx, req + dsreq::kArg1), port = rd32(ctx, req + dsreq::kArg2);
    in_frame(ctx, kTemplateFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t tmpl = frame + kTemplate;
        uint32_t result = 0;
        const uint32_t entry = routine(ctx, kLookupSubscriber, 0x67868u, {ds, type});
        if (entry != 0) {
            const uint32_t old = rd32(ctx, entry + 4);
            if (old == port) return kErrSamePort;
            result = send_to(ctx, ds, tmpl, kOpClosing, req, old, 0x678a4u);
            const uint32_t count = rd32(ctx, ds + kSubscriberCount);
            const uint32_t end = ds + kSubscribers + kSubscriberEntrySize * count;
            for (uint32_t at = entry; at + kSubscriberEntrySize < end; at += 4) wr32(ctx, at, rd32(ctx, at + kSubscriberEntrySize));
            wr32(ctx, ds + kSubscriberCount, count - 1);
        }
        if (port == 0) return result;
        const uint32_t count = rd32(ctx, ds + kSubscriberCount);
        if (count < kMaxSubscribers) {
            const uint32_t at = ds + kSubscribers + kSubscriberEntrySize * count;
            wr32(ctx, at, type);
            wr32(ctx, at + 4, port);
            wr32(ctx, ds + kSubscriberCount, count + 1);
            return send_to(ctx, ds, tmpl, kOpOpening, req, port, 0x67958u);
        }
        send_to(ctx, ds, tmpl, kOpAbort, req, port, 0x67978u);
        return kErrTableFull;
    });
    return 0;
}

// DSClockLT / DSClockLE (r3, r4 against r5, r6; unsigned words).
uint64_t FN_DSClockLT__67070(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], c = ctx->r[5], d = ctx->r[6];
    ctx->r[3] = a != c ? (a < c ? 1 : 0) : (b < d ? 1 : 0);
    return 0;
}
uint64_t FN_DSClockLE__670a4(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], c = ctx->r[5], d = ctx->r[6];
    ctx->r[3] = a != c ? (a < c ? 1 : 0) : (b <= d ? 1 : 0);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DSClockLT__67070),         GAME_ROW(FN_DSClockLE__670a4),        GAME_ROW(FN_ReplyToReqMsg__670d8),
    GAME_ROW(FN_LookupSubscriber__67118),  GAME_ROW(FN_SendSubscrMsg__67150),    GAME_ROW(FN_SendSubscrMsgByType__67258),
    GAME_ROW(FN_ForEachSubscriber__672bc), GAME_ROW(FN_SendAcqMsg__67350),       GAME_ROW(FN_SendClientStatusMsg__6742c),
    GAME_ROW(FN_DoSubscribe__67838),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
