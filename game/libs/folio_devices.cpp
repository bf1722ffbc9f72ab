// Opening and closing folios by name, the variadic device query turned into
// a query array for the kernel's device-stack list, and the opening of the
// triangle-engine device with such a query.
#include "game/game.h"
#include "game/libs/libs.h"
#include "runtime/device_query_va.h"

namespace tessel::game {
namespace {

using libs::kDeleteDeviceStackList;
using libs::kOpenDeviceStack, libs::kUnimportByName, libs::kImportByName, libs::kFindCurrentModule;
constexpr uint32_t kNoTeDevice = 0xD57B9010u;

uint32_t folio_call(PPCContext* ctx, uint32_t ordinal, uint32_t name, uint32_t site) {
    frame_enter(ctx, 8);
    selector_call(ctx, 1, kFindCurrentModule, site);
    ctx->r[4] = name;
    const uint32_t r = selector_call(ctx, 1, ordinal, site + 8);
    frame_leave(ctx, 8);
    return r;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_OpenAudioFolio__73de8(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kImportByName, 0x173e14u, 0x73df4u);
    return 0;
}
uint64_t FN_OpenAudioPatchFolio__73e1c(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kImportByName, 0x173e48u, 0x73e28u);
    return 0;
}
uint64_t FN_OpenGraphicsFolio__73e54(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kImportByName, 0x173e80u, 0x73e60u);
    return 0;
}
uint64_t FN_OpenIFFFolio__73e8c(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kImportByName, 0x173eb8u, 0x73e98u);
    return 0;
}
uint64_t FN_CloseAudioFolio__73220(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kUnimportByName, 0x17324cu, 0x7322cu);
    return 0;
}
uint64_t FN_CloseAudioPatchFolio__73254(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kUnimportByName, 0x173280u, 0x73260u);
    return 0;
}
uint64_t FN_CloseGraphicsFolio__7328c(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kUnimportByName, 0x1732b8u, 0x73298u);
    return 0;
}
uint64_t FN_CloseIFFFolio__732c4(PPCContext* ctx) {
    ctx->r[3] = folio_call(ctx, kUnimportByName, 0x1732f0u, 0x732d0u);
    return 0;
}

// CreateDeviceStackListVA(list_out, items..., 0): the platform library's
// variadic query front end at this copy's call sites. An item with values
// of no kind, a negative count or a missing argument ends it with
// 0xD57B9017 before anything is allocated.
uint64_t FN_CreateDeviceStackListVA__73478(PPCContext* ctx) {
    static constexpr DeviceQuerySites kSites = {
        {0x734d0u, 0x734e0u, 0x734f0u, 0x73500u, 0x73520u}, 0x73560u,
        {0x73590u, 0x735a0u, 0x735b0u, 0x735c0u, 0x735f0u}, 0x73640u, 0x73650u,
    };
    device_stack_list_va(ctx, kSites);
    return 0;
}

// OpenTEDevice(): the device of the first stack that knows the eight
// triangle-engine commands; 0xD57B9010 when none does.
uint64_t FN_OpenTEDevice__73ebc(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t frame = ctx->r[1];
    const uint32_t list_word = frame + 40;
    static const uint32_t kStackValues[6] = {0xD0006u, 0xD0007u, 0xD0009u, 0xD0008u, 0xD000Au, 0};
    ctx->r[3] = list_word;
    ctx->r[4] = 0x173f9cu;
    ctx->r[5] = 0;
    ctx->r[6] = 1;
    ctx->r[7] = 8;
    ctx->r[8] = 0xD0003u;
    ctx->r[9] = 0xD0004u;
    ctx->r[10] = 0xD0005u;
    for (uint32_t i = 0; i < 6; ++i) wr32(ctx, frame + 8 + 4 * i, kStackValues[i]);
    ctx->cr &= ~kCrFloatArgs;
    game::call(ctx, game::libs::kCreateDeviceStackListVA, 0x73f1cu);
    uint32_t result = ctx->r[3];
    if (static_cast<int32_t>(result) >= 0) {
        const uint32_t list = rd32(ctx, list_word);
        const uint32_t first = rd32(ctx, list + 4);
        if (first == list + 8) {
            result = kNoTeDevice;
        } else {
            ctx->r[3] = first;
            result = selector_call(ctx, 1, kOpenDeviceStack, 0x73f48u);
        }
        ctx->r[3] = list;
        selector_call(ctx, 1, kDeleteDeviceStackList, 0x73f58u);
    }
    ctx->r[3] = result;
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_OpenAudioFolio__73de8),      GAME_ROW(FN_OpenAudioPatchFolio__73e1c),
    GAME_ROW(FN_OpenGraphicsFolio__73e54),   GAME_ROW(FN_OpenIFFFolio__73e8c),
    GAME_ROW(FN_CloseAudioFolio__73220),     GAME_ROW(FN_CloseAudioPatchFolio__73254),
    GAME_ROW(FN_CloseGraphicsFolio__7328c),  GAME_ROW(FN_CloseIFFFolio__732c4),
    GAME_ROW(FN_CreateDeviceStackListVA__73478), GAME_ROW(FN_OpenTEDevice__73ebc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
