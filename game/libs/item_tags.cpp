// Item creation through tag lists: the audio item wrappers, the variadic
// forms that turn register and stack words into one tag array through the
// kernel's tag calls, the two float carriers and the tag lookup.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kFindTagArg, libs::kCreateItem, libs::kCreateItemVA;
constexpr uint32_t kTagCall0 = 89, kTagCall1 = 90, kTagCall2 = 91;
constexpr uint32_t kJump = 0xFFFFFFFEu;

// CreateItemVA inside the wrapper's own frame, with no float arguments.
uint32_t create_item_in_frame(PPCContext* ctx, uint32_t frame, uint32_t type, std::initializer_list<uint32_t> words,
                              uint32_t site) {
    frame_enter(ctx, frame);
    ctx->cr &= ~kCrFloatArgs;
    const uint32_t r = create_item_va(ctx, site, type, words);
    frame_leave(ctx, frame);
    return r;
}

// A variadic form: r0 names the routine the kernel's tag call runs.
void tag_call(PPCContext* ctx, uint32_t ordinal, uint32_t routine, uint32_t site) {
    ctx->r[0] = routine;
    selector_call(ctx, 1, ordinal, site);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_CreateInstrument__73734(PPCContext* ctx) {
    ctx->r[3] = create_item_in_frame(ctx, 16, 0x402, {16, ctx->r[3], kJump, ctx->r[4]}, 0x73750u);
    return 0;
}

uint64_t FN_CreateKnob__73778(PPCContext* ctx) {
    ctx->r[3] = create_item_in_frame(ctx, 24, 0x403, {17, ctx->r[3], 12, ctx->r[4], kJump, ctx->r[5]}, 0x737a0u);
    return 0;
}

uint64_t FN_CreateProbe__7392c(PPCContext* ctx) {
    ctx->r[3] = create_item_in_frame(ctx, 24, 0x409, {17, ctx->r[3], 12, ctx->r[4], kJump, ctx->r[5]}, 0x73954u);
    return 0;
}

uint64_t FN_CreateAttachment__73394(PPCContext* ctx) {
    ctx->r[3] = create_item_in_frame(ctx, 24, 0x407, {13, ctx->r[3], 18, ctx->r[4], kJump, ctx->r[5]}, 0x733bcu);
    return 0;
}

uint64_t FN_CreateSample__7396c(PPCContext* ctx) {
    ctx->r[4] = ctx->r[3];
    ctx->r[3] = 0x404;
    selector_call(ctx, 1, kCreateItem, 0x7397cu);
    return 0;
}

// CreateDelayLine(size, channels, loop): a looping line runs from 0 to
// size / (2 × channels); a line that does not loop, or whose doubled channel
// count is 0, has start and end −1.
uint64_t FN_CreateDelayLine__733e0(PPCContext* ctx) {
    const uint32_t size = ctx->r[3], channels = ctx->r[4];
    const bool loop = (ctx->r[5] & 0xffu) != 0;
    const uint32_t frames = 2u * channels;
    uint32_t start = 0xFFFFFFFFu, end = 0xFFFFFFFFu;
    if (loop && frames != 0) {
        start = 0;
        end = static_cast<uint32_t>(ppc_divw(static_cast<int32_t>(size), static_cast<int32_t>(frames)));
    }
    frame_enter(ctx, 32);
    wr32(ctx, ctx->r[1] + 8, end);
    wr32(ctx, ctx->r[1] + 12, 0);
    const uint32_t words[8] = {0x404, 57, size, 23, channels, 33, start, 34};
    for (uint32_t i = 0; i < 8; ++i) ctx->r[3 + i] = words[i];
    ctx->cr &= ~kCrFloatArgs;
    selector_call(ctx, kKernelFolio, kCreateItemVA, 0x73450u);
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_CreateSampleVA__73994(PPCContext* ctx) {
    tag_call(ctx, kTagCall0, kTextBase + 0x7396cu, 0x73998u);
    return 0;
}
uint64_t FN_CreateInstrumentVA__7376c(PPCContext* ctx) {
    tag_call(ctx, kTagCall1, kTextBase + 0x73734u, 0x73770u);
    return 0;
}
uint64_t FN_CreateAttachmentVA__733d4(PPCContext* ctx) {
    tag_call(ctx, kTagCall2, kTextBase + 0x73394u, 0x733d8u);
    return 0;
}
uint64_t FN_CreateProbeVA__73920(PPCContext* ctx) {
    tag_call(ctx, kTagCall2, kTextBase + 0x7392cu, 0x73924u);
    return 0;
}

// ModifyGraphicsItemVA and SetAudioItemInfoVA: the import tag call with one
// fixed argument, to the graphics and audio folios.
uint64_t FN_ModifyGraphicsItemVA__73ddc(PPCContext* ctx) {
    ctx->pc = 0x73de0u;
    m2_guest_import_tag_call(ctx, 1, 3, 1, 0x73de0u);
    return 0;
}
uint64_t FN_SetAudioItemInfoVA__73fe0(PPCContext* ctx) {
    ctx->pc = 0x73fe4u;
    m2_guest_import_tag_call(ctx, 1, 6, 46, 0x73fe4u);
    return 0;
}

// The float carriers pass the pattern through a word of their frame.
uint64_t FN_ConvertFP_TagData__7336c(PPCContext* ctx) {
    frame_enter(ctx, 16);
    wr_f32(ctx, ctx->r[1] + 8, ctx->f[1]);
    ctx->r[3] = rd32(ctx, ctx->r[1] + 8);
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_ConvertTagData_FP__73380(PPCContext* ctx) {
    frame_enter(ctx, 16);
    wr32(ctx, ctx->r[1] + 8, ctx->r[3]);
    ctx->f[1] = rd_f32(ctx, ctx->r[1] + 8);
    frame_leave(ctx, 16);
    return 0;
}

// GetTagArg(tags, tag, default): the value of the tag's last pair, or the
// default.
uint64_t FN_GetTagArg__73d9c(PPCContext* ctx) {
    const uint32_t fallback = ctx->r[5];
    frame_enter(ctx, 16);
    const uint32_t pair = selector_call(ctx, 1, kFindTagArg, 0x73dacu);
    ctx->r[3] = pair != 0 ? rd32(ctx, pair + 4) : fallback;
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CreateInstrument__73734),     GAME_ROW(FN_CreateKnob__73778),
    GAME_ROW(FN_CreateProbe__7392c),          GAME_ROW(FN_CreateAttachment__73394),
    GAME_ROW(FN_CreateSample__7396c),         GAME_ROW(FN_CreateDelayLine__733e0),
    GAME_ROW(FN_CreateSampleVA__73994),       GAME_ROW(FN_CreateInstrumentVA__7376c),
    GAME_ROW(FN_CreateAttachmentVA__733d4),   GAME_ROW(FN_CreateProbeVA__73920),
    GAME_ROW(FN_ModifyGraphicsItemVA__73ddc), GAME_ROW(FN_SetAudioItemInfoVA__73fe0),
    GAME_ROW(FN_ConvertFP_TagData__7336c),    GAME_ROW(FN_ConvertTagData_FP__73380),
    GAME_ROW(FN_GetTagArg__73d9c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
