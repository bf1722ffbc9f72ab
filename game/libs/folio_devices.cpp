// Opening and closing folios by name, the variadic device query turned into
// a query array for the kernel's device-stack list, and the opening of the
// triangle-engine device with such a query.
#include "game/game.h"

namespace tessel::game {
namespace {

constexpr uint32_t kAllocMem = 2, kFreeMem = 3, kCreateDeviceList = 67, kDeleteDeviceList = 68,
                   kOpenDeviceStack = 69, kUnimportByName = 100, kImportByName = 103, kFindCurrentModule = 262,
                   kVaArg = 267;
constexpr uint32_t kBadQuery = 0xD57B9017u, kNoMemory = 0xD57B9006u, kNoTeDevice = 0xD57B9010u;
constexpr uint32_t kCrFloatArgs = 0x02000000u;
constexpr uint32_t kQuery = kTextBase + 0x73478u;

// The variadic frame: register save area at +8 (r3..r10) and +40 (f1..f8),
// the argument cursor at +104.
constexpr uint32_t kVaFrame = 152, kSaveArea = 8, kFloatSave = 40, kCursor = 104;

uint32_t folio_call(PPCContext* ctx, uint32_t ordinal, uint32_t name, uint32_t site) {
    frame_enter(ctx, 8);
    selector_call(ctx, 1, kFindCurrentModule, site);
    ctx->r[4] = name;
    const uint32_t r = selector_call(ctx, 1, ordinal, site + 8);
    frame_leave(ctx, 8);
    return r;
}

void reset_cursor(PPCContext* ctx, uint32_t frame) {
    wr8(ctx, frame + kCursor, 1);
    wr8(ctx, frame + kCursor + 1, 0);
    wr32(ctx, frame + kCursor + 4, frame + kVaFrame + 8);
    wr32(ctx, frame + kCursor + 8, frame + kSaveArea);
}

// The next integer argument through the kernel's __va_arg; false when it
// gives no address.
bool next_arg(PPCContext* ctx, uint32_t frame, uint32_t& word, uint32_t site) {
    ctx->r[3] = frame + kCursor;
    ctx->r[4] = 1;
    const uint32_t at = selector_call(ctx, 1, kVaArg, site);
    if (at == 0) return false;
    word = rd32(ctx, at);
    return true;
}

bool operator_entry(uint32_t op) { return op == 6 || op == 7; }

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

// CreateDeviceStackListVA(list_out, items..., 0): a counting pass, the array
// from the heap, a filling pass, the kernel's list, the array freed. An item
// with values of no kind, a negative count or a missing argument ends it
// with 0xD57B9017 before anything is allocated.
uint64_t FN_CreateDeviceStackListVA__73478(PPCContext* ctx) {
    const uint32_t list_out = ctx->r[3];
    frame_enter(ctx, kVaFrame);
    const uint32_t frame = ctx->r[1];
    for (uint32_t i = 0; i < 8; ++i) wr32(ctx, frame + kSaveArea + 4 * i, ctx->r[3 + i]);
    if (ctx->cr & kCrFloatArgs)
        for (uint32_t i = 0; i < 8; ++i) wr_f32(ctx, frame + kFloatSave + 4 * i, ctx->f[1 + i]);
    reset_cursor(ctx, frame);

    uint64_t entries = 0;
    uint32_t result = 0;
    bool bad = false;
    for (;;) {
        uint32_t name = 0, op = 0, kind = 0, count = 0, value = 0;
        if (!next_arg(ctx, frame, name, 0x734d0u)) {
            bad = true;
            break;
        }
        if (name == 0) break;
        if (!next_arg(ctx, frame, op, 0x734e0u) || !next_arg(ctx, frame, kind, 0x734f0u) ||
            !next_arg(ctx, frame, count, 0x73500u) || static_cast<int32_t>(count) < 0) {
            bad = true;
            break;
        }
        if (operator_entry(op)) ++entries;
        for (uint32_t i = 0; i < count && !bad; ++i) {
            bad = (kind & 3u) == 0 || !next_arg(ctx, frame, value, 0x73520u);
            ++entries;
        }
        if (bad) break;
    }
    const uint64_t size = 16 * entries + 16;
    uint32_t array = 0;
    if (bad) {
        result = kBadQuery;
    } else if (size > RECOMP_GUEST_MEM) {
        result = kNoMemory;
    } else {
        ctx->r[3] = static_cast<uint32_t>(size);
        ctx->r[4] = 0;
        array = selector_call(ctx, 1, kAllocMem, 0x73560u);
        if (array == 0) result = kNoMemory;
    }
    if (array != 0) {
        reset_cursor(ctx, frame);
        uint32_t at = array;
        for (;;) {
            uint32_t name = 0, op = 0, kind = 0, count = 0, value = 0;
            if (!next_arg(ctx, frame, name, 0x73590u) || name == 0) break;
            next_arg(ctx, frame, op, 0x735a0u);
            next_arg(ctx, frame, kind, 0x735b0u);
            next_arg(ctx, frame, count, 0x735c0u);
            if (operator_entry(op)) {
                wr32(ctx, at, name);
                wr32(ctx, at + 4, op);
                wr32(ctx, at + 12, 0);
                at += 16;
            }
            for (uint32_t i = 0; i < count; ++i) {
                next_arg(ctx, frame, value, 0x735f0u);
                wr32(ctx, at, name);
                wr32(ctx, at + 4, op);
                wr32(ctx, at + 12, kind);
                wr32(ctx, at + 8, value);
                at += 16;
            }
        }
        wr32(ctx, at, 0);
        ctx->r[3] = list_out;
        ctx->r[4] = array;
        result = selector_call(ctx, 1, kCreateDeviceList, 0x73640u);
        ctx->r[3] = array;
        ctx->r[4] = static_cast<uint32_t>(size);
        selector_call(ctx, 1, kFreeMem, 0x73650u);
    }
    ctx->r[3] = result;
    frame_leave(ctx, kVaFrame);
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
    game::call(ctx, kQuery, 0x73f1cu);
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
        selector_call(ctx, 1, kDeleteDeviceList, 0x73f58u);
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
