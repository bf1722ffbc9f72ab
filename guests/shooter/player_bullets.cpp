// The player's bullets: a pool of 200 records in two index-linked chains
// (active and free), added when the ship fires, moved and dropped once they
// leave the play area, and drawn from one prepared vertex template copied
// into the list per bullet.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

// Threads fixed 20-byte records in guest memory onto an active and a free chain, so a bullet
// changes state by relinking and no record is ever moved. Initialising loads the image, resets
// both chains and fills the vertex template; it has to come before drawing, which reads the image
// word and the template. Adding takes the free head and makes it the active head, the per-frame
// walk hands records that left the area back to the free chain, and drawing only follows the
// active chain. All state lives at the guest addresses below.
constexpr uint32_t kActiveHead = 0x2d2438u, kFreeHead = 0x2d243cu, kRecords = 0x2db350u;
constexpr uint32_t kImage = 0x2dc2f0u, kTemplate = 0x2dc2f8u;
constexpr uint32_t kRecordSize = 20, kPoolSize = 200;
// One next word is enough for both chains because a record sits in exactly one of them at a time.
constexpr uint32_t kX = 0, kY = 4, kVx = 8, kVy = 12, kNext = 16;
constexpr uint32_t kUv0 = 0x2c96acu, kU1 = 0x2c96b0u, kV1 = 0x2c96b4u, kHalfW = 0x2c96b8u, kHalfH = 0x2c96bcu;
constexpr uint32_t kFileName = 0x2c96c0u;
constexpr uint32_t kLoadRawImage = 0x09714u, kResetBullets = 0x08e60u, kCheckBounds = 0x08cb0u;
constexpr uint32_t kOrdMemmove = 31;
constexpr int32_t kEnd = -1;
constexpr uint32_t kTemplateWords = 17;

// Index 3 gives 0x2db350 + 60 = 0x2db38c. The index is not checked here, and -1 would give an
// address just below the pool, so chain indices go through valid() first.
uint32_t record(int32_t i) { return kRecords + kRecordSize * static_cast<uint32_t>(i); }
// An index read from a chain, kept inside the pool: anything else ends it.
bool valid(int32_t i) { return i >= 0 && i < static_cast<int32_t>(kPoolSize); }

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_resetgoodbullets__08e60(PPCContext* ctx) {
    // The free chain becomes 0, 1, ... 199 and then -1. Bullets in flight are dropped, while their
    // old positions stay in the records until an add overwrites them.
    for (int32_t i = 0; i < static_cast<int32_t>(kPoolSize) - 1; ++i) wr_s32(ctx, record(i) + kNext, i + 1);
    wr_s32(ctx, record(kPoolSize - 1) + kNext, kEnd);
    wr_s32(ctx, kActiveHead, kEnd);
    wr_s32(ctx, kFreeHead, 0);
    return 0;
}

uint64_t FN_blastfield_initgoodbullets__08ed4(PPCContext* ctx) {
    frame_enter(ctx, 32);
    ctx->r[3] = kFileName;
    ctx->r[4] = ctx->r[1] + 8;
    call(ctx, at(kLoadRawImage), 0x08ef0u);
    wr32(ctx, kImage, ctx->r[3]);
    call(ctx, at(kResetBullets), 0x08efcu);
    const float a = G(kUv0), u1 = G(kU1), v1 = G(kV1);
    // Four vertices of x, y, u, v. The first two words of each are placeholders that drawing
    // overwrites; the u, v pairs (a,a), (u1,a), (a,v1), (u1,v1) stay as set here.
    const float words[16] = {a, a, a, a, a, a, u1, a, a, a, a, v1, a, a, u1, v1};
    wr32(ctx, kTemplate, 0x200a0003u);
    for (uint32_t i = 0; i < 16; ++i) wr_f32(ctx, kTemplate + 4 + 4 * i, words[i]);
    frame_leave(ctx, 32);
    return 0;
}

// f1..f4 = x, y, vx, vy; a full pool loses the bullet.
uint64_t FN_blastfield_addgoodbullet__08bec(PPCContext* ctx) {
    const int32_t i = rd_s32(ctx, kFreeHead);
    if (!valid(i)) return 0;
    const uint32_t r = record(i);
    // The free head must advance before the record's next word is reused, or the rest of the free
    // chain is lost. After a reset the first add takes record 0 and leaves free head 1; the second
    // takes record 1, whose next becomes 0, so the newest bullet comes first.
    wr_s32(ctx, kFreeHead, rd_s32(ctx, r + kNext));
    wr_s32(ctx, r + kNext, rd_s32(ctx, kActiveHead));
    wr_s32(ctx, kActiveHead, i);
    wr_f32(ctx, r + kX, ctx->f[1]);
    wr_f32(ctx, r + kY, ctx->f[2]);
    wr_f32(ctx, r + kVx, ctx->f[3]);
    wr_f32(ctx, r + kVy, ctx->f[4]);
    return 0;
}

// r3 = x, r4 = y: 1 outside 0..576 on either axis.
uint64_t FN_blastfield_checkgoodbulletbounds__08cb0(PPCContext* ctx) {
    // The signed view makes a negative coordinate fail the test below 0. The limits 0 and 576
    // themselves still count as inside.
    const int32_t x = static_cast<int32_t>(ctx->r[3]), y = static_cast<int32_t>(ctx->r[4]);
    ctx->r[3] = (x < 0 || x > 576 || y < 0 || y > 576) ? 1u : 0u;
    return 0;
}

uint64_t FN_blastfield_walkgoodbulletlist__08d10(PPCContext* ctx) {
    frame_enter(ctx, 32);
    // Holds the address of the word that names the current record, either the active head or the
    // previous record's next, so unlinking the first bullet needs no special case.
    uint32_t link = kActiveHead;
    // Allows 201 passes: 200 records and one to read the end mark. A chain that loops still stops.
    for (uint32_t guard = 0; guard <= kPoolSize; ++guard) {
        const int32_t i = rd_s32(ctx, link);
        if (!valid(i)) break;
        const uint32_t r = record(i);
        wr_f32(ctx, r + kY, rd_f32(ctx, r + kY) + rd_f32(ctx, r + kVy));
        wr_f32(ctx, r + kX, rd_f32(ctx, r + kX) + rd_f32(ctx, r + kVx));
        // The conversion truncates toward zero, so x = -0.5 tests as 0 and stays, while -1.0 is
        // dropped.
        ctx->r[3] = static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, r + kX)));
        ctx->r[4] = static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, r + kY)));
        wr32(ctx, ctx->r[1] + 8, link);
        call(ctx, at(kCheckBounds), 0x08d7cu);
        link = rd32(ctx, ctx->r[1] + 8);
        if (ctx->r[3] == 0) {
            link = r + kNext;
            continue;
        }
        // The successor goes into the link word before the record's next is redirected to the free
        // chain. The link itself does not advance, since it now names the following bullet:
        // dropping 1 from 2, 1, 0 makes record 2 point to 0.
        wr_s32(ctx, link, rd_s32(ctx, r + kNext));
        wr_s32(ctx, r + kNext, rd_s32(ctx, kFreeHead));
        wr_s32(ctx, kFreeHead, i);
    }
    frame_leave(ctx, 32);
    return 0;
}

// r3 = GState, r4 = parity.
uint64_t FN_blastfield_drawgoodbullets__090f4(PPCContext* ctx) {
    // With no active bullet nothing is appended, neither the register block nor the closing pair.
    if (!valid(rd_s32(ctx, kActiveHead))) return 0;
    frame_enter(ctx, 32);
    const uint32_t gs = ctx->r[3], parity = ctx->r[4];
    wr32(ctx, ctx->r[1] + 8, gs);
    // The order matters: 0x642c is written twice with the 0x0014 store between, so the rows cannot
    // be sorted or merged.
    const uint32_t regs[17][2] = {
        {0x8008, 0x7f},     {0x6408, 0x2000},   {0x8058, 0x40},    {0x8064, 0x2},      {0x6410, 0x2822b},
        {0x800c, 0x1},      {0x8054, 0xdcdc00}, {0x643c, 0x1a70},  {0x6430, 0x3ff03ff}, {0x640c, 0x4900},
        {0x6404, 0x0},      {0x6424, rd32(ctx, kImage) + (parity != 0 ? 16u : 0u)},
        {0x6414, 0x0},      {0x642c, 0x800100}, {0x6428, 0xa},     {0x0014, 0x1},      {0x642c, 0xf0009},
    };
    // The register block and the closing pair: with every bullet skipped
    // the closing pair follows the block directly.
    ensure_room(ctx, gs, 34 + 2, 0x09110u);
    for (const auto& r : regs) {
        append(ctx, gs, 0x10000000u | r[0]);
        append(ctx, gs, r[1]);
    }
    int32_t i = rd_s32(ctx, kActiveHead);
    for (uint32_t guard = 0; valid(i) && guard < kPoolSize; ++guard) {
        const uint32_t r = record(i);
        const float x = rd_f32(ctx, r + kX), y = rd_f32(ctx, r + kY);
        const int32_t x1 = ppc_fctiwz(x - G(kHalfW)), x2 = ppc_fctiwz(x + G(kHalfW));
        const int32_t y1 = ppc_fctiwz(y - G(kHalfH)), y2 = ppc_fctiwz(y + G(kHalfH));
        // Only the low edges are tested. With a half width of 4, x = 4.9 gives x1 = 0 and is
        // skipped, x = 5 is drawn. A skipped bullet stays in the chain and keeps moving.
        if (y1 > 0 && x1 > 0) {
            const int32_t corners[4][2] = {{x1, y1}, {x2, y1}, {x1, y2}, {x2, y2}};
            for (uint32_t v = 0; v < 4; ++v) {
                wr_f32(ctx, kTemplate + 4 + 16 * v, guest_itof(ctx, corners[v][0], 0x09400u));
                wr_f32(ctx, kTemplate + 8 + 16 * v, guest_itof(ctx, corners[v][1], 0x09410u));
            }
            const uint32_t g = rd32(ctx, ctx->r[1] + 8);
            // Room is made before the write pointer is read, because a reserve may switch to
            // another list. The 2 extra words keep space for the closing pair, which has no check
            // of its own.
            ensure_room(ctx, g, kTemplateWords + 2, 0x09480u);
            ctx->r[3] = rd32(ctx, g + kGsWritePointer);
            ctx->r[4] = kTemplate;
            ctx->r[5] = 4 * kTemplateWords;
            selector_call(ctx, 1, kOrdMemmove, 0x09490u);
            // The copy does not touch the write pointer, so it is advanced here by the same 68
            // bytes.
            wr32(ctx, g + kGsWritePointer, rd32(ctx, g + kGsWritePointer) + 4 * kTemplateWords);
        }
        i = rd_s32(ctx, r + kNext);
    }
    const uint32_t g = rd32(ctx, ctx->r[1] + 8);
    append(ctx, g, 0x10000014u);
    append(ctx, g, 0x20u);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

// Each row takes its address from the hex suffix of the function name, so the suffixes must agree
// with offsets such as kCheckBounds.
const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_resetgoodbullets__08e60),     SHOOTER_ROW(FN_blastfield_initgoodbullets__08ed4),
    SHOOTER_ROW(FN_blastfield_addgoodbullet__08bec),        SHOOTER_ROW(FN_blastfield_checkgoodbulletbounds__08cb0),
    SHOOTER_ROW(FN_blastfield_walkgoodbulletlist__08d10),   SHOOTER_ROW(FN_blastfield_drawgoodbullets__090f4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
