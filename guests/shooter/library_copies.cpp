// The shooter's own copies of link-library routines: the audio folio's
// item-creation wrappers and their variadic forms, the audio and graphics
// item tag wrappers, and the C library's random numbers, whose state lives
// in the shooter's data.
#include <initializer_list>

#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kCreateItemVA = 80, kCreateItem = 119;
constexpr uint32_t kTypeInstrument = 1026, kTypeKnob = 1027, kTypeSample = 1028, kTypeAttachment = 1031;
constexpr uint32_t kTagJump = 0xfffffffeu;
constexpr uint32_t kCreateInstrument = 0x2d20ecu, kCreateAttachment = 0x2d20acu, kCreateSample = 0x2d217cu;

constexpr uint32_t kRandState = 0x2d24b0u, kRandK = 0x2d258cu, kRandJ = 0x2d2590u;
constexpr uint32_t kRandWords = 55;

constexpr uint32_t kFrame = 16;
// A variadic form's frame: back chain, LR word, then the tag list.
constexpr uint32_t kListWords = 62;
constexpr uint32_t kListFrame = 8 + 4 * (kListWords + 2);

// The (tag, value) pairs a variadic call passed, from register first to
// r10 and on in the caller's parameter area (caller's r1 + 8), copied into
// a list on a new frame up to and including the closing tag 0 or a jump
// tag's pair. A list longer than the frame is closed there. Returns the
// list's address; the caller leaves the frame with frame_leave(kListFrame).
uint32_t pairs_to_list(PPCContext* ctx, unsigned first) {
    const uint32_t caller_sp = ctx->r[1];
    frame_enter(ctx, kListFrame);
    const uint32_t list = ctx->r[1] + 8;
    uint32_t n = 0;
    auto word = [&](uint32_t i) {
        const uint32_t in_regs = 11 - first;
        return i < in_regs ? ctx->r[first + i] : rd32(ctx, caller_sp + 8 + 4 * (i - in_regs));
    };
    while (n + 2 <= kListWords) {
        const uint32_t tag = word(n);
        wr32(ctx, list + 4 * n, tag);
        if (tag == 0) return list;
        wr32(ctx, list + 4 * n + 4, word(n + 1));
        n += 2;
        if (tag == kTagJump) return list;
    }
    wr32(ctx, list + 4 * n, 0);
    return list;
}

// CreateItemVA(type, tags..., jump, list, 0): the fixed tags in r4 on.
void create_item_va(PPCContext* ctx, uint32_t type, std::initializer_list<uint32_t> tags, uint32_t list,
                    uint32_t site) {
    frame_enter(ctx, kFrame);
    unsigned r = 4;
    for (uint32_t t : tags) ctx->r[r++] = t;
    ctx->r[r++] = kTagJump;
    ctx->r[r++] = list;
    ctx->r[r] = 0;
    ctx->r[3] = type;
    selector_call(ctx, 1, kCreateItemVA, site);
    frame_leave(ctx, kFrame);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_CreateInstrument__120ec(PPCContext* ctx) {
    create_item_va(ctx, kTypeInstrument, {16, ctx->r[3]}, ctx->r[4], 0x1210cu);
    return 0;
}

uint64_t FN_blastfield_CreateKnob__12130(PPCContext* ctx) {
    create_item_va(ctx, kTypeKnob, {17, ctx->r[3], 12, ctx->r[4]}, ctx->r[5], 0x12158u);
    return 0;
}

uint64_t FN_blastfield_CreateAttachment__120ac(PPCContext* ctx) {
    create_item_va(ctx, kTypeAttachment, {13, ctx->r[3], 18, ctx->r[4]}, ctx->r[5], 0x120d4u);
    return 0;
}

uint64_t FN_blastfield_CreateSample__1217c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[4] = ctx->r[3];
    ctx->r[3] = kTypeSample;
    selector_call(ctx, 1, kCreateItem, 0x12190u);
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_blastfield_CreateInstrumentVA__12124(PPCContext* ctx) {
    ctx->r[4] = pairs_to_list(ctx, 4);
    call(ctx, kCreateInstrument, 0x12128u);
    frame_leave(ctx, kListFrame);
    return 0;
}

uint64_t FN_blastfield_CreateAttachmentVA__120a0(PPCContext* ctx) {
    ctx->r[5] = pairs_to_list(ctx, 5);
    call(ctx, kCreateAttachment, 0x120a4u);
    frame_leave(ctx, kListFrame);
    return 0;
}

uint64_t FN_blastfield_CreateSampleVA__12170(PPCContext* ctx) {
    ctx->r[3] = pairs_to_list(ctx, 3);
    call(ctx, kCreateSample, 0x12174u);
    frame_leave(ctx, kListFrame);
    return 0;
}

// SetAudioItemInfo (6:46) with the pairs as a list.
uint64_t FN_blastfield_SetAudioItemInfoVA__122b8(PPCContext* ctx) {
    ctx->r[4] = pairs_to_list(ctx, 4);
    selector_call(ctx, 6, 46, 0x122bcu);
    frame_leave(ctx, kListFrame);
    return 0;
}

// ModifyGraphicsItem (3:1) with the pairs as a list.
uint64_t FN_blastfield_ModifyGraphicsItemVA__121dc(PPCContext* ctx) {
    ctx->r[4] = pairs_to_list(ctx, 4);
    selector_call(ctx, 3, 1, 0x121e0u);
    frame_leave(ctx, kListFrame);
    return 0;
}

// The 55 state words from the seed by a linear congruential step, lags
// 23 and 54.
uint64_t FN_blastfield_srand__12394(PPCContext* ctx) {
    wr32(ctx, kRandK, 23);
    wr32(ctx, kRandJ, 54);
    uint32_t x = ctx->r[3];
    for (uint32_t i = 0; i < kRandWords; ++i) {
        wr32(ctx, kRandState + 4 * i, x + (x >> 16));
        x = 69069u * x + 1725307361u;
    }
    return 0;
}

// Additive lagged Fibonacci: state[j] += state[k], answered without bit 31;
// both lags step down and wrap to 54.
uint64_t FN_blastfield_rand__12310(PPCContext* ctx) {
    int32_t k = static_cast<int32_t>(rd32(ctx, kRandK));
    int32_t j = static_cast<int32_t>(rd32(ctx, kRandJ));
    // Lags outside the table (a state nobody seeded) are taken modulo 55.
    const uint32_t sj = kRandState + 4 * (static_cast<uint32_t>(j) % kRandWords);
    const uint32_t sk = kRandState + 4 * (static_cast<uint32_t>(k) % kRandWords);
    const uint32_t sum = rd32(ctx, sj) + rd32(ctx, sk);
    wr32(ctx, sj, sum);
    if (--k == -1) {
        k = 54;
        --j;
    } else if (--j == -1) {
        j = 54;
    }
    wr32(ctx, kRandK, static_cast<uint32_t>(k));
    wr32(ctx, kRandJ, static_cast<uint32_t>(j));
    ctx->r[3] = sum & 0x7fffffffu;
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_CreateInstrument__120ec),    SHOOTER_ROW(FN_blastfield_CreateKnob__12130),
    SHOOTER_ROW(FN_blastfield_CreateAttachment__120ac),    SHOOTER_ROW(FN_blastfield_CreateSample__1217c),
    SHOOTER_ROW(FN_blastfield_CreateInstrumentVA__12124),  SHOOTER_ROW(FN_blastfield_CreateAttachmentVA__120a0),
    SHOOTER_ROW(FN_blastfield_CreateSampleVA__12170),      SHOOTER_ROW(FN_blastfield_SetAudioItemInfoVA__122b8),
    SHOOTER_ROW(FN_blastfield_ModifyGraphicsItemVA__121dc), SHOOTER_ROW(FN_blastfield_srand__12394),
    SHOOTER_ROW(FN_blastfield_rand__12310),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
