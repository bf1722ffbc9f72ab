// The simulation driver's debug output, uncalled in the game: PrintCarState
// prints a car's output block and two of the player car's objects;
// compareData and compareWord print the fields of two input blocks or two
// word arrays that differ (as floats: a NaN always differs, +0 equals -0).

#include "game/carsim/driver.h"
#include "game/carsim/world.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;

constexpr uint32_t kWordFormat = 0x10c35eu;
// One format address for each of PrintCarState's first four printf calls, in call order. A format
// has to agree with the floats its call passes: five, three, three and three.
constexpr uint32_t kStateFormats[4] = {0x10c728u, 0x10c758u, 0x10c771u, 0x10c787u};
constexpr uint32_t kObjectFormat = 0x10c79eu, kFirstLabel = 0x10c7b9u, kSecondLabel = 0x10c7bcu, kLastLine = 0x10c7c0u;

// Tells compareData how to read a field and hand it to printf: a zero-extended byte, a
// sign-extended byte, or a float in a floating-point register.
enum class Kind { U8, S8, F32 };
struct Field {
    uint32_t offset;
    Kind kind;
    uint32_t format;
};
// Rows are compared in this order. Bytes 5 to 7, 27 to 43 and 87 to 91 have no row, so blocks that
// differ just there still give 0.
constexpr Field kFields[26] = {
    {0, Kind::U8, 0x10c37du},   {1, Kind::U8, 0x10c390u},   {2, Kind::U8, 0x10c3a6u},   {3, Kind::U8, 0x10c3bau},
    {4, Kind::U8, 0x10c3dau},   {8, Kind::F32, 0x10c3fau},  {12, Kind::F32, 0x10c40eu}, {16, Kind::F32, 0x10c41fu},
    {20, Kind::F32, 0x10c42du}, {24, Kind::S8, 0x10c43cu},  {25, Kind::U8, 0x10c449u},  {26, Kind::U8, 0x10c457u},
    {44, Kind::F32, 0x10c469u}, {48, Kind::F32, 0x10c481u}, {52, Kind::F32, 0x10c499u}, {56, Kind::F32, 0x10c4b1u},
    {60, Kind::F32, 0x10c4cfu}, {64, Kind::F32, 0x10c4ebu}, {68, Kind::F32, 0x10c4ffu}, {72, Kind::F32, 0x10c511u},
    {76, Kind::F32, 0x10c522u}, {80, Kind::F32, 0x10c533u}, {84, Kind::U8, 0x10c544u},  {85, Kind::U8, 0x10c565u},
    {86, Kind::U8, 0x10c580u},  {92, Kind::F32, 0x10c595u},
};

// The frame's output buffer holds the whole block and the word after it.
constexpr uint32_t kStateFrame = 368, kBuffer = 16;

// Passes values in f1 upward, as the PowerPC convention wants, and sets the condition bit that
// tells a variadic callee to look there. The bit stays set afterwards, so a later printf without
// floats has to clear it.
void print_floats(PPCContext* ctx, uint32_t format, std::initializer_list<float> values, uint32_t site) {
    uint32_t f = 1;
    for (float v : values) ctx->f[f++] = v;
    ctx->cr |= kCrFloatArgs;
    kernel(ctx, kPrintf, site, {format});
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;

extern "C" {

// PrintCarState(r3 a SimComm).
uint64_t FN_PrintCarState__0ba7c(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3];
    frame_enter(ctx, kStateFrame);
    // Taken after frame_enter, because r1 has to be the new frame's pointer. The buffer has 368 -
    // 16 = 352 bytes, room for the 332-byte block.
    const uint32_t out = ctx->r[1] + kBuffer;
    // Everything from the block is printed from this copy, so the lines belong to one state even
    // if the mailbox changes between the printf calls.
    routine(ctx, game::carsim::kGetSimoutput, 0xbaa0u, {simcomm, out});
    auto f = [&](uint32_t off) { return rd_f32(ctx, out + off); };
    print_floats(ctx, kStateFormats[0], {f(4), f(8), f(12), f(16), f(248)}, 0xbad0u);
    print_floats(ctx, kStateFormats[1], {f(20), f(24), f(28)}, 0xbaf0u);
    print_floats(ctx, kStateFormats[2], {f(32), f(36), f(40)}, 0xbb10u);
    print_floats(ctx, kStateFormats[3], {f(44), f(48), f(52)}, 0xbb30u);
    // The objects come from the player's car whichever mailbox r3 names. The car has to exist,
    // since its words 0 and 4 are followed as object pointers.
    const uint32_t car = rd32(ctx, kPlayerSimCar);
    const uint32_t objects[2][2] = {{rd32(ctx, car + 0), kFirstLabel}, {rd32(ctx, car + 4), kSecondLabel}};
    for (const auto& [object, label] : objects) {
        // The label is printf's second argument. It is set here because print_floats lists just
        // the format and the floats.
        ctx->r[4] = label;
        print_floats(ctx, kObjectFormat, {rd_f32(ctx, object + 24), rd_f32(ctx, object + 28), rd_f32(ctx, object + 32)},
                     0xbb60u);
    }
    // The last line takes no floats, so the bit left by print_floats is cleared.
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, kPrintf, 0xbb80u, {kLastLine});
    frame_leave(ctx, kStateFrame);
    return 0;
}

// compareData(r3 a, r4 b) -> 1 when a compared field differs.
uint64_t FN_compareData__09da4(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4];
    frame_enter(ctx, 32);
    uint32_t differs = 0;
    for (const Field& field : kFields) {
        if (field.kind == Kind::F32) {
            const float x = rd_f32(ctx, a + field.offset), y = rd_f32(ctx, b + field.offset);
            if (!(x == y)) {
                print_floats(ctx, field.format, {x, y}, 0x9e00u);
                differs = 1;
            }
            continue;
        }
        uint32_t x = rd8(ctx, a + field.offset), y = rd8(ctx, b + field.offset);
        if (x == y) continue;
        // The raw bytes are enough to find a difference; the sign matters just for printing. Byte
        // 0xff becomes 0xffffffff, which is -1 as a signed word.
        if (field.kind == Kind::S8) {
            x = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(x)));
            y = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(y)));
        }
        // An earlier F32 row may have left the bit set, and this call passes integers alone.
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x9e40u, {field.format, x, y});
        differs = 1;
    }
    frame_leave(ctx, 32);
    ctx->r[3] = differs;
    return 0;
}

// compareWord(r3 a, r4 b, r5 n) -> 1 when a compared element differs;
// element 1 is never compared.
uint64_t FN_compareWord__09cfc(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], n = ctx->r[5];
    frame_enter(ctx, 32);
    uint32_t differs = 0;
    // Index 0 steps to 2: n = 5 visits 0, 2, 3 and 4, while n = 1 and n = 2 visit element 0 alone.
    for (uint32_t i = 0; i < n; i = i == 0 ? 2 : i + 1) {
        const uint32_t x = rd32(ctx, a + 4 * i), y = rd32(ctx, b + 4 * i);
        if (f32_from_bits(x) == f32_from_bits(y)) continue;
        // Each element goes to printf twice, as floats in f1 and f2 and as raw words after the
        // index.
        ctx->f[1] = f32_from_bits(x);
        ctx->f[2] = f32_from_bits(y);
        ctx->cr |= kCrFloatArgs;
        kernel(ctx, kPrintf, 0x9d60u, {kWordFormat, i, x, y});
        differs = 1;
    }
    frame_leave(ctx, 32);
    ctx->r[3] = differs;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_compareWord__09cfc),
    GAME_ROW(FN_compareData__09da4),
    GAME_ROW(FN_PrintCarState__0ba7c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
