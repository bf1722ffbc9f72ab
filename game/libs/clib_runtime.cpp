// The smallest pieces of the game's C library: the debug allocation pair and
// free (forwarded to the kernel, which remembers each block's size), byte
// comparison, character search, the additive random-number generator with
// its 55-word table, the assertion report (which prints and carries on) and
// the program's entry stub.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kFreeMem, libs::kAllocMemDebug, libs::kFreeMemDebug, libs::kPrintf;
using libs::kSizeTracked;
using libs::kTrackedSize;

// The random-number state: table T of 55 words and the indices i and j.
constexpr uint32_t kRandTable = 0x181198u;
constexpr uint32_t kRandI = 0x181274u;
constexpr uint32_t kRandJ = 0x181278u;
constexpr int32_t kRandLast = 54;

constexpr uint32_t kAssertFormat = 0x17410cu;
constexpr uint32_t kMain = kTextBase + 0x1ef6cu;

uint32_t table_word(uint32_t k) { return kRandTable + 4 * k; }

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// mallocDebug(size, file, line): AllocMemDebug(size, 0x200, file, line).
uint64_t FN_mallocDebug__757d4(PPCContext* ctx) {
    ctx->r[6] = ctx->r[5];
    ctx->r[5] = ctx->r[4];
    ctx->r[4] = kSizeTracked;
    selector_call(ctx, 1, kAllocMemDebug, 0x757e8u);
    return 0;
}

// freeDebug(block, file, line): FreeMemDebug(block, -1, file, line).
uint64_t FN_freeDebug__74bf4(PPCContext* ctx) {
    ctx->r[6] = ctx->r[5];
    ctx->r[5] = ctx->r[4];
    ctx->r[4] = kTrackedSize;
    selector_call(ctx, 1, kFreeMemDebug, 0x74c08u);
    return 0;
}

// free(block): FreeMem(block, -1).
uint64_t FN_free__74bd0(PPCContext* ctx) {
    ctx->r[4] = kTrackedSize;
    selector_call(ctx, 1, kFreeMem, 0x74be0u);
    return 0;
}

// memcmp(a, b, n): -1, 0 or 1 by the first differing byte, compared unsigned.
uint64_t FN_memcmp__75800(PPCContext* ctx) {
    uint32_t a = ctx->r[3], b = ctx->r[4];
    int32_t result = 0;
    for (uint32_t n = ctx->r[5]; n != 0; --n, ++a, ++b) {
        const uint32_t x = rd8(ctx, a), y = rd8(ctx, b);
        if (x != y) {
            result = x < y ? -1 : 1;
            break;
        }
    }
    ctx->r[3] = static_cast<uint32_t>(result);
    return 0;
}

// strchr(s, c): the first byte equal to c's low byte, tested before the end
// test (so c = 0 finds the terminator); 0 when none.
uint64_t FN_strchr__75a0c(PPCContext* ctx) {
    const uint32_t c = ctx->r[4] & 0xffu;
    for (uint32_t s = ctx->r[3];; ++s) {
        const uint32_t b = rd8(ctx, s);
        if (b == c) {
            ctx->r[3] = s;
            return 0;
        }
        if (b == 0) break;
    }
    ctx->r[3] = 0;
    return 0;
}

// rand(): T[j] += T[i]; the low 31 bits of the new T[j]; both indices step
// down, and when i wraps to 54 j is stepped without its own wrap test.
uint64_t FN_rand__75848(PPCContext* ctx) {
    int32_t i = static_cast<int32_t>(rd32(ctx, kRandI));
    int32_t j = static_cast<int32_t>(rd32(ctx, kRandJ));
    const uint32_t sum = rd32(ctx, table_word(static_cast<uint32_t>(j))) + rd32(ctx, table_word(static_cast<uint32_t>(i)));
    wr32(ctx, table_word(static_cast<uint32_t>(j)), sum);
    if (--i < 0) {
        i = kRandLast;
        --j;
    } else if (--j < 0) {
        j = kRandLast;
    }
    wr32(ctx, kRandI, static_cast<uint32_t>(i));
    wr32(ctx, kRandJ, static_cast<uint32_t>(j));
    ctx->r[3] = sum & 0x7fffffffu;
    return 0;
}

// srand(seed): i = 23, j = 54, T[k] = x + (x >> 16) for x stepping by
// 69069·x + 0x66D619E1.
uint64_t FN_srand__758cc(PPCContext* ctx) {
    wr32(ctx, kRandI, 23);
    wr32(ctx, kRandJ, 54);
    uint32_t x = ctx->r[3];
    for (uint32_t k = 0; k <= 54; ++k) {
        wr32(ctx, table_word(k), x + (x >> 16));
        x = 69069u * x + 0x66D619E1u;
    }
    return 0;
}

// __assert(expression, file, line): prints the three and returns printf's
// result; the caller carries on.
uint64_t FN___assert__740d0(PPCContext* ctx) {
    ctx->r[6] = ctx->r[5];
    ctx->r[5] = ctx->r[4];
    ctx->r[4] = ctx->r[3];
    ctx->r[3] = kAssertFormat;
    ctx->cr &= ~kCrFloatArgs;  // no floating arguments
    selector_call(ctx, 1, kPrintf, 0x740f8u);
    return 0;
}

// __start: a jump to main with every register as it was.
uint64_t FN___start__74134(PPCContext* ctx) {
    recomp_tail_call(ctx, kMain);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_mallocDebug__757d4), GAME_ROW(FN_freeDebug__74bf4), GAME_ROW(FN_free__74bd0),
    GAME_ROW(FN_memcmp__75800),      GAME_ROW(FN_strchr__75a0c),    GAME_ROW(FN_rand__75848),
    GAME_ROW(FN_srand__758cc),       GAME_ROW(FN___assert__740d0),  GAME_ROW(FN___start__74134),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
