// The enemy pools and their type descriptors: the nine descriptors built
// once at set-up with their artwork and snippets, the nine pools of 80
// records emptied at every new game, and the taking of a free record.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

// Image strings.
constexpr uint32_t kUtfAllocMessage = 0x2c9b88u;  // the texture loader's allocation failure

// What initbadguys gives each type, in index order.
struct TypeSetUp {
    uint32_t create, move, hitplayer, hitbybullet, customdraw;  // text offsets, 0 for none
    int32_t numframes, animmode;
    int32_t fields[14];  // width .. rotates
};
constexpr TypeSetUp kSetUp[kTypes] = {
    {0, kMoveType1, kGenericHitPlayer, kGenericHitByBullet, kWaveCustomDraw, 1, 0,
     {35, 50, 17, 24, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0}},
    {kCreateType2, kMoveType2, kGenericHitPlayer, kType2HitByBullet, 0, 1, 0,
     {64, 104, 26, 51, 0, 0, 3, 25, 1, 1, 1, 1, 3, 0}},
    {kCreateType3, kMoveType3, kGenericHitPlayer, kGenericHitByBullet, 0, 1, 0,
     {104, 62, 51, 31, 0, 0, 1, 10, 1, 1, 1, 1, 5, 0}},
    {0, kMoveBullet, kBulletHitPlayer, 0, 0, 1, 0, {12, 12, 4, 4, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
    {kCreateShotPower, kMoveShotPower, kGetsShotPower, 0, 0, 15, 0, {32, 32, 14, 14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
    {kCreateType4, kMoveType4, kGenericHitPlayer, kBallBounce, 0, 8, 2,
     {78, 78, 35, 35, 0, 0, 20, 15, 1, 1, 1, 1, 10, 0}},
    {0, kMoveAutofire, kGetsAutofire, 0, 0, 15, 0, {32, 32, 14, 14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
    {kCreateType5, kMoveType5, kGenericHitPlayer, kBulletHitType5, kType5CustomDraw, 16, 1,
     {40, 40, 15, 15, 0, 0, 0, 2, 1, 1, 1, 1, 0, 0}},
    {0, kMoveMissile, kGenericHitPlayer, kGenericHitByBullet, 0, 1, 0, {0, 0, 4, 4, 0, 0, 1, 0, 1, 1, 1, 1, 0, 1}},
};

// How each type gets its artwork and snippet, in the order initbadguys
// builds them; message 0 prints nothing.
enum class Snippet { Generic, Type5, Bullet };
struct Build {
    uint32_t type, file, flag;
    Snippet snippet;
    uint32_t message;
};
constexpr Build kBuilds[] = {
    {kWave, 0x2c58c8u, 1, Snippet::Generic, 0x2c58d4u},   {kType2, 0x2c58f3u, 0, Snippet::Generic, 0x2c58fbu},
    {kType3, 0x2c591au, 0, Snippet::Generic, 0x2c5922u},  {kType4, 0x2c5941u, 0, Snippet::Generic, 0x2c594du},
    {kType5, 0x2c596cu, 1, Snippet::Type5, 0x2c5978u},    {kMissile, 0x2c5997u, 1, Snippet::Generic, 0x2c59aau},
    {kBullet, 0x2c59c9u, 0, Snippet::Bullet, 0x2c59d4u},  {kShotPower, 0x2c59ebu, 1, Snippet::Generic, 0},
    {kAutofire, 0x2c59fcu, 1, Snippet::Generic, 0},
};

constexpr uint32_t kGenericSnippet[18] = {
    0x10006448u, 0xe0e0e0u, 0x1000644cu, 0xe0e0e0u, 0x10008008u, 0xfu,        0x1000800cu, 0x1u,      0x10006410u,
    0x2822au,    0x10006408u, 0x2000u,  0x1000643cu, 0x408u,    0x10006430u, 0x3ff03ffu, 0x1000640cu, 0x9200u,
};

// AllocMem(size, 0); a failure ends the task as the texture loader's does,
// instead of storing frame addresses through address 0.
uint32_t alloc_or_die(PPCContext* ctx, uint32_t size, uint32_t site) {
    const uint32_t block = os_call(ctx, 1, kOrdAllocMem, site, {size, 0});
    if (block == 0) print_and_exit(ctx, site + 4, 1, {kUtfAllocMessage});
    return block;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_resetbadguys__03284(PPCContext* ctx) {
    for (uint32_t t = 0; t < kTypes; ++t) {
        wr_s32(ctx, list(t) + kActive, kEnd);
        wr_s32(ctx, list(t) + kFree, 0);
        pool(t).chain_all(ctx);
    }
    return 0;
}

// r3 = type: answers the index of a record taken from the free chain and
// put first on the live chain, or -1 when all 80 are live.
uint64_t FN_blastfield_createemptybadguy__03fa8(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const int32_t i = pool(t).take(ctx);
    if (i >= 0) wr_s32(ctx, record(t, i) + kFlash, 0);
    ctx->r[3] = static_cast<uint32_t>(i);
    return 0;
}

// r3 = descriptor: the 18-word generic snippet.
uint64_t FN_blastfield_makegenericsnippet__02f90(PPCContext* ctx) {
    build_snippet(ctx, ctx->r[3] + kSnippet, kGenericSnippet, 18, 0x02fa4u);
    return 0;
}

// r3 = type, r4 = file name (or a format numbering the frames), r5 =
// transparency flag: the type's frame arrays and every frame's texels and
// PIP.
uint64_t FN_blastfield_loadanimations__03340(PPCContext* ctx) {
    constexpr uint32_t kFrame = 144, kArgs = 112, kName = 8;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, sp + kArgs + 4 * i, ctx->r[3 + i]);
    const uint32_t d = descriptor(ctx->r[3]);
    const int32_t n = rd_s32(ctx, d + kNumFrames);
    wr32(ctx, d + kTexels, alloc_or_die(ctx, 4u * static_cast<uint32_t>(n), 0x03370u));
    wr32(ctx, d + kPips, alloc_or_die(ctx, 4u * static_cast<uint32_t>(n), 0x03388u));
    const uint32_t name = rd32(ctx, sp + kArgs + 4), flag = rd32(ctx, sp + kArgs + 8);
    if (n == 1) {
        call_r(ctx, kLoadUtf, 0x033b4u, {name, rd32(ctx, d + kTexels), rd32(ctx, d + kPips), flag});
    } else {
        for (int32_t i = 0; i < n; ++i) {
            os_call(ctx, 1, kOrdSprintf, 0x03400u, {sp + kName, name, static_cast<uint32_t>(i)});
            const uint32_t k = 4u * static_cast<uint32_t>(i);
            call_r(ctx, kLoadUtf, 0x03428u, {sp + kName, rd32(ctx, d + kTexels) + k, rd32(ctx, d + kPips) + k, flag});
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_blastfield_initbadguys__034a4(PPCContext* ctx) {
    constexpr uint32_t kFrame = 32, kCount = 8;
    frame_enter(ctx, kFrame);
    uint32_t site = 0x034c0u;
    for (const Build& b : kBuilds) {
        const uint32_t d = descriptor(b.type);
        const TypeSetUp& s = kSetUp[b.type];
        const uint32_t fns[5] = {s.create, s.move, s.hitplayer, s.hitbybullet, s.customdraw};
        for (uint32_t f = 0; f < 5; ++f) wr32(ctx, d + 4 * f, fns[f] != 0 ? at(fns[f]) : 0u);
        wr_s32(ctx, d + kNumFrames, s.numframes);
        if (b.type == kShotPower || b.type == kType4 || b.type == kAutofire || b.type == kType5)
            wr_s32(ctx, d + kAnimMode, s.animmode);
        if (b.type == kBullet) {
            const uint32_t pips = alloc_or_die(ctx, 4, site);
            wr32(ctx, d + kPips, pips);
            wr32(ctx, pips, 0);
            const uint32_t texels = alloc_or_die(ctx, 4, site + 0x10);
            wr32(ctx, d + kTexels, texels);
            call_r(ctx, kLoadRawImage, site + 0x20, {b.file, ctx->r[1] + kCount});
            wr32(ctx, rd32(ctx, d + kTexels), ctx->r[3]);
        } else {
            call_r(ctx, kLoadAnimations, site, {b.type, b.file, b.flag});
        }
        for (uint32_t f = 0; f < 14; ++f) wr_s32(ctx, d + kWidth + 4 * f, s.fields[f]);
        if (b.type == kWave) call_r(ctx, kFillWavePips, site + 0x30);
        if (b.snippet == Snippet::Generic)
            call_r(ctx, kMakeGenericSnippet, site + 0x40, {d});
        else if (b.snippet == Snippet::Type5)
            call_r(ctx, kMakeType5Snippet, site + 0x40);
        else
            call_r(ctx, kMakeBulletSnippet, site + 0x40);
        if (b.message != 0) os_call(ctx, 1, kOrdPrintf, site + 0x50, {b.message});
        site += 0x100;
    }
    wr_s32(ctx, kWeightTotal, 0);
    for (uint32_t t = 0; t < kTypes; ++t)
        wr_s32(ctx, kWeightTotal, rd_s32(ctx, kWeightTotal) + rd_s32(ctx, descriptor(t) + kWeight));
    call_r(ctx, kResetBadguys, 0x03f90u);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_resetbadguys__03284),     SHOOTER_ROW(FN_blastfield_createemptybadguy__03fa8),
    SHOOTER_ROW(FN_blastfield_makegenericsnippet__02f90), SHOOTER_ROW(FN_blastfield_loadanimations__03340),
    SHOOTER_ROW(FN_blastfield_initbadguys__034a4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
