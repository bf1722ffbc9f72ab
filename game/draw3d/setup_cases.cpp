// The nineteen material set-up routines. Each chooses the draw and
// light-return routine pair for the pod (+308/+304), makes room in the
// command list (M_ClistManagerC when the block would pass the limit) and
// appends one fixed block of register writes for the material: a prologue
// (untextured U or textured T) and a tail (opaque P, destination-blender
// fog F, specular S, translucent R), or the translucent fog-texture
// sequence FT. They are compiled code: ordinary frames, r31 kept, entered
// by the pod loop through M_SaveAndCallC with r3 = the MercContext.
#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

enum class Prologue { U, T, FT };
enum class Tail { P, F, S, R };

struct Pair {
    uint32_t draw, light_return;
};
constexpr Pair kDynLit{0x153568, 0x15374c}, kDynLitOffset{0x158568, 0x15874c}, kDynLitEnv{0x154568, 0x15474c},
    kDynLitTex{0x155568, 0x15574c}, kDynLitTexOffset{0x156568, 0x15674c}, kDynLitTrans{0x157568, 0x157754},
    kPreLit{0x159568, 0x159734}, kPreLitOffset{0x15d568, 0x15d734}, kPreLitTex{0x15a568, 0x15a734},
    kPreLitTexOffset{0x15b568, 0x15b734}, kPreLitTrans{0x15c568, 0x15c73c};
constexpr Pair kNoPair{0, 0};

// One routine: its block, its pair (and the offset pair chosen when +1528
// differs from the literal), the literal after its code, its frame size.
struct SetupCase {
    uint32_t offset;  // text offset of the routine
    Prologue prologue;
    Tail tail;
    Pair pair, offset_pair;
    uint32_t literal;  // comparand of +1528, or the bias of the stride conversion; 0 = none
    uint32_t frame;
};

constexpr SetupCase kCases[] = {
    {0x00000, Prologue::U, Tail::P, kDynLit, kDynLitOffset, 0x100190, 16},
    {0x00194, Prologue::T, Tail::P, kDynLitTex, kDynLitTexOffset, 0x100328, 16},
    {0x0032c, Prologue::U, Tail::F, kDynLit, kNoPair, 0, 24},
    {0x00588, Prologue::T, Tail::F, kDynLitTex, kNoPair, 0, 24},
    {0x007e8, Prologue::T, Tail::S, kDynLitTex, kNoPair, 0, 32},
    {0x00a2c, Prologue::T, Tail::P, kDynLitEnv, kNoPair, 0, 16},
    {0x00b90, Prologue::T, Tail::F, kDynLitEnv, kNoPair, 0, 24},
    {0x00df0, Prologue::T, Tail::S, kDynLitEnv, kNoPair, 0, 32},
    {0x01034, Prologue::U, Tail::P, kPreLit, kPreLitOffset, 0x1011c4, 16},
    {0x011c8, Prologue::T, Tail::P, kPreLitTex, kPreLitTexOffset, 0x10135c, 16},
    {0x01360, Prologue::U, Tail::F, kPreLit, kNoPair, 0, 24},
    {0x015bc, Prologue::T, Tail::F, kPreLitTex, kNoPair, 0, 24},
    {0x0181c, Prologue::FT, Tail::R, kPreLitTrans, kNoPair, 0x101d50, 40},
    {0x01d54, Prologue::U, Tail::R, kDynLit, kNoPair, 0x102038, 40},
    {0x0203c, Prologue::T, Tail::R, kDynLitTex, kNoPair, 0x102324, 40},
    {0x02328, Prologue::T, Tail::R, kDynLitEnv, kNoPair, 0x102610, 40},
    {0x02614, Prologue::T, Tail::R, kPreLitTex, kNoPair, 0x1028fc, 40},
    {0x02900, Prologue::FT, Tail::R, kDynLitTrans, kNoPair, 0x102e34, 40},
    {0x02e38, Prologue::U, Tail::R, kPreLitTrans, kNoPair, 0x10311c, 40},
};

constexpr uint32_t kFull = 0x00ffffff;
constexpr uint32_t kPrologueU[] = {0x10000014, 0x20, 0x10007c08, 0x2000, 0x10006410, 0, 0x1000980c, 4};
constexpr uint32_t kPrologueT[] = {0x10000014, 0x20, 0x10006410, 0x00020459, 0x10004000, 0, 0x1000980c, 4};
constexpr uint32_t kTailP[] = {0x10009808, 0x60};
constexpr uint32_t kTailS[] = {0x10068058, 0x20, kFull, kFull, 0x40, kFull, kFull, 0, 0x10009008, 0x40, 0x10009808, 0x20};
// The fog texture image in the game's data, loaded by sequence FT.
constexpr uint32_t kFogTexture = 0x181070;

// The words of one block, built as the routine writes them; the few words
// read from the context are read here, in the order they are written.
struct Block {
    uint32_t words[46];
    uint32_t n = 0;
    void add(uint32_t w) { words[n++] = w; }
    template <size_t N>
    void add(const uint32_t (&ws)[N]) {
        for (uint32_t w : ws) add(w);
    }
};

// The guest's float-to-unsigned conversion of the source stride through
// the literal k: truncating and saturating like fctiwz.
uint32_t unsigned_stride(float x, float k) {
    if (k > x) return static_cast<uint32_t>(ppc_fctiwz(x));
    return static_cast<uint32_t>(ppc_fctiwz(x - k)) + 0x80000000u;
}

uint32_t block_size(const SetupCase& c) {
    const uint32_t head = c.prologue == Prologue::FT ? 31 : 8;
    const uint32_t tail = c.tail == Tail::P ? 2 : c.tail == Tail::F ? 13 : c.tail == Tail::S ? 12 : 15;
    return head + tail;
}

void build_block(PPCContext* ctx, uint32_t mc, const SetupCase& c, Block& b) {
    switch (c.prologue) {
    case Prologue::U: b.add(kPrologueU); break;
    case Prologue::T: b.add(kPrologueT); break;
    case Prologue::FT:
        b.add({0x10000014, 0x20, 0x10016448});
        b.add(rd32(ctx, mc + kFogColour));
        b.add(rd32(ctx, mc + kFogColour));
        b.add({0x10006408, 0x2920, 0x10004000, 4, 0x1000643c, 0x1e78, 0x10006404, 0x100, 0x10006428, 0x44,
               0x1000642c, 0x100000, 0x10006430, 0x03ff03ff, 0x10006414, 0, 0x1000640c, 0x4900, 0x10006424,
               kFogTexture, 0x10000014, 1, 0x10006410, 0x4cd, 0x1000980c, 4});
        break;
    }
    switch (c.tail) {
    case Tail::P: b.add(kTailP); break;
    case Tail::F:
        b.add(0x10078054);
        b.add(rd32(ctx, mc + kFogColour));
        b.add({0, kFull, kFull, 0x42, kFull, kFull, 0, 0x10009008, 0x40, 0x10009808, 0x20});
        break;
    case Tail::S: b.add(kTailS); break;
    case Tail::R: {
        const float x = rd_f32(ctx, mc + kWidth), k = rd_f32(ctx, c.literal);
        ctx->f[0] = x;
        ctx->f[1] = k;
        b.add(0x10038030);
        b.add(fb_source_format(ctx, mc));
        b.add(rd32(ctx, mc + kSourceBase));
        b.add(unsigned_stride(x, k));
        b.add({0, 0x10009008, 0x60, 0x10068058, 0, kFull, kFull, 2, kFull, kFull, 0});
        break;
    }
    }
}

// The body all nineteen share.
void run_setup(PPCContext* ctx, const SetupCase& c) {
    const uint32_t mc = ctx->r[3];
    frame_enter(ctx, c.frame);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + c.frame - 4, ctx->r[31]);
    ctx->r[31] = mc;
    Pair pair = c.pair;
    if (c.offset_pair.draw != 0) {
        ctx->f[12] = rd_f32(ctx, mc + kDepthOffset);
        ctx->f[13] = rd_f32(ctx, c.literal);
        const uint32_t cmp = fcmp_bits(ctx->f[12], ctx->f[13]);
        ctx->cr = with_cr_field(ctx->cr, 1, cmp);
        if (cmp != kCrEq) pair = c.offset_pair;
    }
    wr32(ctx, mc + kDrawRoutine, pair.draw);
    wr32(ctx, mc + kLightReturn, pair.light_return);
    const uint32_t n = block_size(c);
    const uint32_t p = rd32(ctx, mc + kListPtr), limit = rd32(ctx, mc + kListLimit);
    set_cr0_unsigned(ctx, p + 4 * (n - 1), limit);
    if (p + 4 * (n - 1) > limit) routine(ctx, kClistManager, c.offset + 0x40, {mc});
    Block b;
    build_block(ctx, mc, c, b);
    uint32_t q = rd32(ctx, mc + kListPtr);
    for (uint32_t i = 0; i < b.n; ++i, q += 4) wr32(ctx, q, b.words[i]);
    wr32(ctx, mc + kListPtr, q);
    ctx->r[3] = mc;
    ctx->r[31] = rd32(ctx, sp + c.frame - 4);
    frame_leave(ctx, c.frame);
}

template <size_t I>
uint64_t setup_entry(PPCContext* ctx) {
    run_setup(ctx, kCases[I]);
    return 0;
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

extern "C" {
uint64_t FN_M_SetupDynLit__00000(PPCContext* ctx) { return setup_entry<0>(ctx); }
uint64_t FN_M_SetupDynLitTex__00194(PPCContext* ctx) { return setup_entry<1>(ctx); }
uint64_t FN_M_SetupDynLitFog__0032c(PPCContext* ctx) { return setup_entry<2>(ctx); }
uint64_t FN_M_SetupDynLitFogTex__00588(PPCContext* ctx) { return setup_entry<3>(ctx); }
uint64_t FN_M_SetupDynLitSpecTex__007e8(PPCContext* ctx) { return setup_entry<4>(ctx); }
uint64_t FN_M_SetupDynLitEnv__00a2c(PPCContext* ctx) { return setup_entry<5>(ctx); }
uint64_t FN_M_SetupDynLitFogEnv__00b90(PPCContext* ctx) { return setup_entry<6>(ctx); }
uint64_t FN_M_SetupDynLitSpecEnv__00df0(PPCContext* ctx) { return setup_entry<7>(ctx); }
uint64_t FN_M_SetupPreLit__01034(PPCContext* ctx) { return setup_entry<8>(ctx); }
uint64_t FN_M_SetupPreLitTex__011c8(PPCContext* ctx) { return setup_entry<9>(ctx); }
uint64_t FN_M_SetupPreLitFog__01360(PPCContext* ctx) { return setup_entry<10>(ctx); }
uint64_t FN_M_SetupPreLitFogTex__015bc(PPCContext* ctx) { return setup_entry<11>(ctx); }
uint64_t FN_M_SetupPreLitFogTrans__0181c(PPCContext* ctx) { return setup_entry<12>(ctx); }
uint64_t FN_M_SetupDynLitTrans__01d54(PPCContext* ctx) { return setup_entry<13>(ctx); }
uint64_t FN_M_SetupDynLitTransTex__0203c(PPCContext* ctx) { return setup_entry<14>(ctx); }
uint64_t FN_M_SetupDynLitTransEnv__02328(PPCContext* ctx) { return setup_entry<15>(ctx); }
uint64_t FN_M_SetupPreLitTransTex__02614(PPCContext* ctx) { return setup_entry<16>(ctx); }
uint64_t FN_M_SetupDynLitFogTrans__02900(PPCContext* ctx) { return setup_entry<17>(ctx); }
uint64_t FN_M_SetupPreLitTrans__02e38(PPCContext* ctx) { return setup_entry<18>(ctx); }
}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_SetupDynLit__00000),         GAME_ROW(FN_M_SetupDynLitTex__00194),
    GAME_ROW(FN_M_SetupDynLitFog__0032c),      GAME_ROW(FN_M_SetupDynLitFogTex__00588),
    GAME_ROW(FN_M_SetupDynLitSpecTex__007e8),  GAME_ROW(FN_M_SetupDynLitEnv__00a2c),
    GAME_ROW(FN_M_SetupDynLitFogEnv__00b90),   GAME_ROW(FN_M_SetupDynLitSpecEnv__00df0),
    GAME_ROW(FN_M_SetupPreLit__01034),         GAME_ROW(FN_M_SetupPreLitTex__011c8),
    GAME_ROW(FN_M_SetupPreLitFog__01360),      GAME_ROW(FN_M_SetupPreLitFogTex__015bc),
    GAME_ROW(FN_M_SetupPreLitFogTrans__0181c), GAME_ROW(FN_M_SetupDynLitTrans__01d54),
    GAME_ROW(FN_M_SetupDynLitTransTex__0203c), GAME_ROW(FN_M_SetupDynLitTransEnv__02328),
    GAME_ROW(FN_M_SetupPreLitTransTex__02614), GAME_ROW(FN_M_SetupDynLitFogTrans__02900),
    GAME_ROW(FN_M_SetupPreLitTrans__02e38),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
