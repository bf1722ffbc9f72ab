// Subscriber messages: the queue of data messages a channel holds until its
// chunks are used up, the answer that hands a message back to the stream,
// and the choice and lazy loading of the DSP template that plays a
// sampled-audio channel's format.
#include "game/streamed_audio/stream_messages.h"
#include "game/streaming/stream_utils.h"
#include "game/libs/libs.h"

namespace tessel::game::streamed {
namespace {

using libs::kReplyMsg, libs::kFreeSignal, libs::kGetMsg, libs::kSendMsg, libs::kDeleteItem, libs::kWaitSignal;
using libs::kALoadInsTemplate;

constexpr uint32_t kRate22k = 22050, kRate44k = 44100;

// Tags of the uncompressed formats: 0x01CCRRWW.
constexpr uint32_t raw_tag(uint32_t channels, bool rate22k, bool eight_bit) {
    return 0x01000000u | (channels << 16) | ((rate22k ? 2u : 1u) << 8) | (eight_bit ? 2u : 1u);
}

uint32_t uncompressed_tag(uint32_t channels, uint32_t bits, uint32_t rate) {
    if (bits == 8) return raw_tag(channels, rate == kRate22k, true);
    if (rate == kRate22k) return raw_tag(channels, true, false);
    if (rate == kRate44k) return raw_tag(channels, false, false);
    return kNoTemplateTag;
}

uint32_t template_tag(uint32_t channels, uint32_t compression, uint32_t bits, uint32_t rate) {
    const bool r22 = rate == kRate22k;
    if (channels == 1) {
        switch (compression) {
        case kCompSqd2: return r22 ? 3 : 1;
        case kCompAdp4: return r22 ? 5 : 4;
        case kCompSqs2: return r22 ? 9 : 7;
        case kCompCbd2: return r22 ? 13 : 11;
        default: return uncompressed_tag(1, bits, rate);
        }
    }
    if (channels == 2) {
        switch (compression) {
        case kCompSqd2:
        case kCompSqs2: return r22 ? 2 : 0;
        case kCompCbd2: return r22 ? 12 : 10;
        // Stereo 4-bit ADPCM has no template: playing its bytes as PCM
        // would be noise, so the channel is refused.
        case kCompAdp4: return kNoTemplateTag;
        default: return uncompressed_tag(2, bits, rate);
        }
    }
    return kNoTemplateTag;
}

}  // namespace

void end_subscriber_thread(PPCContext* ctx, uint32_t port, uint32_t site) {
    in_frame(ctx, 64, [&](uint32_t f) -> uint32_t {
        const uint32_t signal_word = f + 8, request = f + 16;
        wr32(ctx, signal_word, 0);
        const uint32_t reply_port = routine(ctx, game::streaming::kNewMsgPort, site, {signal_word});
        if (static_cast<int32_t>(reply_port) < 0) return 0;
        const uint32_t signal = rd32(ctx, signal_word);
        const uint32_t item = routine(ctx, game::streaming::kCreateMsgItem, site + 8, {reply_port});
        if (static_cast<int32_t>(item) > 0) {
            for (uint32_t i = 0; i < msg::kSize; i += 4) wr32(ctx, request + i, 0);
            wr32(ctx, request + msg::kCode, kOpAbort);
            wr32(ctx, request + msg::kItem, item);
            if (signal != 0 && kernel(ctx, kSendMsg, site + 16, {port, item, request, msg::kSize}) == 0) {
                while (kernel(ctx, kGetMsg, site + 24, {reply_port}) != item)
                    kernel(ctx, kWaitSignal, site + 32, {signal});
            }
            kernel(ctx, kDeleteItem, site + 40, {item});
        }
        kernel(ctx, kDeleteItem, site + 48, {reply_port});
        kernel(ctx, kFreeSignal, site + 56, {signal});
        return 0;
    });
}

}  // namespace tessel::game::streamed

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streamed;

extern "C" {

// AddDataMsgToTail(queue, message): 1 when the queue was empty.
uint64_t FN_AddDataMsgToTail__62830(PPCContext* ctx) {
    const uint32_t q = ctx->r[3], m = ctx->r[4];
    wr32(ctx, m + msg::kLink, 0);
    if (rd32(ctx, q + dmq::kHead) == 0) {
        wr32(ctx, q + dmq::kHead, m);
        wr32(ctx, q + dmq::kTail, m);
        ctx->r[3] = 1;
        return 0;
    }
    wr32(ctx, rd32(ctx, q + dmq::kTail) + msg::kLink, m);
    wr32(ctx, q + dmq::kTail, m);
    ctx->r[3] = 0;
    return 0;
}

// GetNextDataMsg(queue): the first message, unlinked, or 0.
uint64_t FN_GetNextDataMsg__62870(PPCContext* ctx) {
    const uint32_t q = ctx->r[3];
    const uint32_t head = rd32(ctx, q + dmq::kHead);
    if (head != 0) {
        wr32(ctx, q + dmq::kHead, rd32(ctx, head + msg::kLink));
        if (rd32(ctx, q + dmq::kTail) == head) wr32(ctx, q + dmq::kTail, 0);
    }
    ctx->r[3] = head;
    return 0;
}

// ReplyToSubscriberMsg(message, status): the message back to the stream
// with the status; ReplyMsg's result.
uint64_t FN_ReplyToSubscriberMsg__628a0(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], status = ctx->r[4];
    frame_enter(ctx, 16);
    kernel(ctx, kReplyMsg, 0x628c0u, {rd32(ctx, m + msg::kItem), status, m, msg::kSize});
    frame_leave(ctx, 16);
    return 0;
}

// GetTemplateTag(descriptor): the tag of the template that plays the
// sample format, or -1.
uint64_t FN_GetTemplateTag__628e0(PPCContext* ctx) {
    const uint32_t d = ctx->r[3];
    ctx->r[3] = template_tag(rd32(ctx, d + desc::kChannels), rd32(ctx, d + desc::kCompression),
                             rd32(ctx, d + desc::kBits), rd32(ctx, d + desc::kRate));
    return 0;
}

// GetTemplateItem(context, tag, count): the template of the tag from the
// subscriber's own table, loaded on first use; a failed load is kept and
// returned again, never retried.
uint64_t FN_GetTemplateItem__62af0(PPCContext* ctx) {
    const uint32_t sctx = ctx->r[3], tag = ctx->r[4], count = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t table = rd32(ctx, sctx + kContextTemplates);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t e = table + tmpl::kSize * i;
            if (rd32(ctx, e + tmpl::kTag) != tag) continue;
            const uint32_t item = rd32(ctx, e + tmpl::kItem);
            if (item != 0) return item;
            const uint32_t loaded = audio(ctx, kALoadInsTemplate, 0x62b3cu, {rd32(ctx, e + tmpl::kName), 0});
            wr32(ctx, e + tmpl::kItem, loaded);
            return loaded;
        }
        return kErrNoTemplate;
    });
    return 0;
}

// LoadTemplates(context, tags, count): loads every template of the
// 0-ended tag list; 0, or the first failure.
uint64_t FN_LoadTemplates__62b68(PPCContext* ctx) {
    const uint32_t sctx = ctx->r[3], list = ctx->r[4], count = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        for (uint32_t p = list;; p += 4) {
            const uint32_t tag = rd32(ctx, p);
            if (tag == 0) return 0;
            const uint32_t r = routine(ctx, kGetTemplateItem, 0x62b9cu, {sctx, tag, count});
            if (static_cast<int32_t>(r) < 0) return r;
        }
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_AddDataMsgToTail__62830), GAME_ROW(FN_GetNextDataMsg__62870),
                          GAME_ROW(FN_ReplyToSubscriberMsg__628a0), GAME_ROW(FN_GetTemplateTag__628e0),
                          GAME_ROW(FN_GetTemplateItem__62af0), GAME_ROW(FN_LoadTemplates__62b68)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
