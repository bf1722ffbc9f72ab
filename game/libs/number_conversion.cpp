// Text to numbers: atoi, strtol and strtoul over one unsigned core with its
// digit classifier, and the single-precision reader strtof with pow10. The
// base comes from the text when it is 0, white space may stand between a
// sign and the digits, nothing is clamped, and strtof works in single
// precision throughout, its end pointer passing a lone sign, point or
// exponent letter. Character classes come from the kernel's class table.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kClassSpace, libs::kClassLower, libs::kClassUpper, libs::kClassDigit, libs::char_class;

constexpr uint32_t kStrtofStart = 0x175CE0u, kStrtofScale = 0x175CE4u;
constexpr uint32_t kPow10Start = 0x175CDCu, kPow10Factors = 0x181280u;

constexpr uint32_t kChval = kTextBase + 0x75db4u;
constexpr uint32_t kCoreStrtoul = kTextBase + 0x75e14u;
constexpr uint32_t kStrtol = kTextBase + 0x75ce8u;
constexpr uint32_t kPow10 = kTextBase + 0x75a3cu;

bool is_space(PPCContext* ctx, uint32_t c) { return (char_class(ctx, c) & kClassSpace) != 0; }
bool is_digit(PPCContext* ctx, uint32_t c) { return (char_class(ctx, c) & kClassDigit) != 0; }

int32_t chval(PPCContext* ctx, uint32_t c, uint32_t base, uint32_t site) {
    ctx->r[3] = c;
    ctx->r[4] = base;
    game::call(ctx, kChval, site);
    return static_cast<int32_t>(ctx->r[3]);
}

// strtol and strtoul: sign, then the core on what follows it.
void signed_conversion(PPCContext* ctx, uint32_t site) {
    const uint32_t text = ctx->r[3], end = ctx->r[4], base = ctx->r[5];
    frame_enter(ctx, 40);
    uint32_t p = text;
    uint32_t c = rd8(ctx, p++);
    while (c != 0 && is_space(ctx, c)) c = rd8(ctx, p++);
    bool negative = false;
    uint32_t cursor = p;
    if (c == '-')
        negative = true;
    else if (c != '+')
        cursor = p - 1;
    const uint32_t core_end = ctx->r[1] + 8;
    ctx->r[3] = cursor;
    ctx->r[4] = core_end;
    ctx->r[5] = base;
    game::call(ctx, kCoreStrtoul, site);
    const uint32_t value = ctx->r[3];
    if (end != 0) {
        const uint32_t stop = rd32(ctx, core_end);
        wr32(ctx, end, stop == cursor ? text : stop);
    }
    ctx->r[3] = negative ? 0u - value : value;
    frame_leave(ctx, 40);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// _chval(c, base): the digit value of c, or −1 when it has none below base.
uint64_t FN__chval__75db4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    const int32_t base = static_cast<int32_t>(ctx->r[4]);
    const uint32_t cls = char_class(ctx, c);
    int32_t d = -1;
    if (cls & kClassDigit)
        d = static_cast<int32_t>(c) - 48;
    else if (cls & kClassLower)
        d = static_cast<int32_t>(c) - 87;
    else if (cls & kClassUpper)
        d = static_cast<int32_t>(c) - 55;
    if (d >= base) d = -1;
    ctx->r[3] = static_cast<uint32_t>(d);
    return 0;
}

// _strtoul(text, end, base): the digits' value modulo 2^32, no sign.
uint64_t FN__strtoul__75e14(PPCContext* ctx) {
    const uint32_t text = ctx->r[3], end = ctx->r[4];
    uint32_t base = ctx->r[5];
    frame_enter(ctx, 48);
    uint32_t p = text;
    uint32_t c = rd8(ctx, p++);
    while (c != 0 && is_space(ctx, c)) c = rd8(ctx, p++);
    bool seen = false;
    if (c == '0') {
        seen = true;
        c = rd8(ctx, p++);
        if ((c == 'x' || c == 'X') && (base == 0 || base == 16)) {
            seen = false;
            base = 16;
            c = rd8(ctx, p++);
        } else if (base == 0) {
            base = 8;
        }
    } else if (base == 0) {
        base = 10;
    }
    uint32_t high = 0, low = 0;
    for (int32_t d; (d = chval(ctx, c, base, 0x75ea0u)) != -1;) {
        const uint32_t t = low * base + static_cast<uint32_t>(d);
        high = high * base + (t >> 16);
        low = t & 0xffffu;
        seen = true;
        c = rd8(ctx, p++);
    }
    if (end != 0) wr32(ctx, end, seen ? p - 1 : text);
    ctx->r[3] = (high << 16) | low;
    frame_leave(ctx, 48);
    return 0;
}

uint64_t FN_strtol__75ce8(PPCContext* ctx) {
    signed_conversion(ctx, 0x75d58u);
    return 0;
}

uint64_t FN_strtoul__75f64(PPCContext* ctx) {
    signed_conversion(ctx, 0x75fd4u);
    return 0;
}

// atoi(text) = strtol(text, 0, 0).
uint64_t FN_atoi__74138(PPCContext* ctx) {
    frame_enter(ctx, 16);
    ctx->r[4] = 0;
    ctx->r[5] = 0;
    game::call(ctx, kStrtol, 0x74148u);
    frame_leave(ctx, 16);
    return 0;
}

// pow10(n): the image's factors for the bits of |n| from 32 down to 1;
// the start constant divided by that for a negative n.
uint64_t FN_pow10__75a3c(PPCContext* ctx) {
    const int32_t n = static_cast<int32_t>(ctx->r[3]);
    const float start = G(kPow10Start);
    float product = start;
    int32_t magnitude = n < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(n)) : n;
    for (int32_t i = 5; i >= 0; --i) {
        const int32_t bit = 1 << i;
        if (magnitude >= bit) {
            product = G(kPow10Factors + 4 * static_cast<uint32_t>(i)) * product;
            magnitude -= bit;
        }
    }
    if (n < 0) product = start / product;
    ctx->f[1] = product;
    return 0;
}

// strtof(text, end).
uint64_t FN_strtof__75ab0(PPCContext* ctx) {
    const uint32_t text = ctx->r[3], end = ctx->r[4];
    frame_enter(ctx, 48);
    float acc = G(kStrtofStart);
    const float scale = G(kStrtofScale);
    uint32_t p = text;
    uint32_t c = rd8(ctx, p);
    while (c != 0 && is_space(ctx, c)) c = rd8(ctx, ++p);
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = rd8(ctx, ++p);
    }
    while (is_digit(ctx, c)) {
        const float d = guest_itof(ctx, static_cast<int32_t>(c) - 48, 0x75b2cu);
        c = rd8(ctx, ++p);
        acc = ppc_fma_single(acc, scale, d);
    }
    if (c == '.') {
        c = rd8(ctx, ++p);
        float divisor = scale;
        while (is_digit(ctx, c)) {
            const float d = guest_itof(ctx, static_cast<int32_t>(c) - 48, 0x75b7cu);
            const float q = d / divisor;
            c = rd8(ctx, ++p);
            divisor = scale * divisor;
            acc = q + acc;
        }
    }
    int32_t exponent = 0;
    if (c == 'e' || c == 'E') {
        c = rd8(ctx, ++p);
        bool exponent_negative = false;
        if (c == '-' || c == '+') {
            exponent_negative = c == '-';
            c = rd8(ctx, ++p);
        }
        while (c == '0') c = rd8(ctx, ++p);
        while (is_digit(ctx, c)) {
            exponent = static_cast<int32_t>(static_cast<uint32_t>(exponent) * 10u + (c - 48));
            c = rd8(ctx, ++p);
        }
        if (exponent_negative) exponent = static_cast<int32_t>(0u - static_cast<uint32_t>(exponent));
    }
    if (exponent != 0) {
        ctx->r[3] = static_cast<uint32_t>(exponent);
        game::call(ctx, kPow10, 0x75c60u);
        acc = acc * ctx->f[1];
    }
    if (negative) acc = -acc;
    if (end != 0) wr32(ctx, end, p);
    ctx->f[1] = acc;
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN__chval__75db4), GAME_ROW(FN__strtoul__75e14), GAME_ROW(FN_strtol__75ce8),
    GAME_ROW(FN_strtoul__75f64), GAME_ROW(FN_atoi__74138),     GAME_ROW(FN_pow10__75a3c),
    GAME_ROW(FN_strtof__75ab0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
