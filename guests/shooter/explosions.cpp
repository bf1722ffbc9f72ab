// Explosions: a 21-image animation played once at a point, two frames per
// image. Up to 20 run at once from a pool of index-linked records; each is
// drawn as a textured quad whose clipped edges cut the texture instead of
// squeezing it.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

// Keeps short-lived explosions in a fixed guest-memory pool, threaded by index into an active and
// a free list. Initialisation chains the pool and loads the images, and has to come before the
// rest. Adding takes a record and sets its centre; the walk ages the active ones and gives
// finished ones back; drawing only reads them and appends register writes and vertices to the
// GState's command list. The frame number links the last two, since half of it is the image index.
constexpr uint32_t kActiveHead = 0x2d2430u, kFreeHead = 0x2d2434u, kRecordsBase = 0x2db160u;
constexpr uint32_t kTexelTable = 0x2db2a0u, kPipTable = 0x2db2f8u;
// The last frame is twice the image count: frames 0 and 1 show image 0, frame 41 shows image 20,
// and removal at 42 keeps the index inside the tables. Twenty records of 16 bytes take 0x140 bytes
// from kRecordsBase and end exactly where kTexelTable begins, so the pool cannot grow in place.
constexpr uint32_t kSize = 16, kCount = 20, kImages = 21, kLastFrame = 42;
enum : uint32_t { kEx = 0, kEy = 4, kFrameNo = 8, kLink = 12 };
constexpr uint32_t kNameFormat = 0x2c8bd8u;
constexpr uint32_t kClipLow = 0x2c8bccu, kClipRight = 0x2c8bd0u, kClipBottom = 0x2c8bd4u;

constexpr IndexPool kPool{kActiveHead, kFreeHead, kRecordsBase, kSize, kLink, kCount};
uint32_t explosion(int32_t i) { return kPool.at(i); }
bool valid_explosion(int32_t i) { return kPool.valid(i); }

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_initexplosions__08200(PPCContext* ctx) {
    constexpr uint32_t kFrame = 64, kName = 8;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    kPool.chain_all(ctx);
    for (uint32_t j = 0; j < kImages; ++j) {
        // File numbers run from 1 to 21 while the table slots run from 0 to 20. The name buffer in
        // the frame is reused on every pass.
        os_call(ctx, 1, kOrdSprintf, 0x08260u, {sp + kName, kNameFormat, j + 1});
        call_r(ctx, kLoadUtf, 0x0827cu, {sp + kName, kTexelTable + 4 * j, kPipTable + 4 * j, 1});
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// r3 = x, r4 = y (integers); dropped when all 20 run.
uint64_t FN_blastfield_addexplosion__082b4(PPCContext* ctx) {
    // r3 and r4 are read only after this, so taking a record must leave both registers alone.
    const int32_t i = kPool.take(ctx);
    if (i < 0) return 0;
    const uint32_t e = explosion(i);
    wr32(ctx, e + kEx, ctx->r[3]);
    wr32(ctx, e + kEy, ctx->r[4]);
    // A taken record may still hold the frame number of its last use, so the animation has to be
    // set back to its start.
    wr_s32(ctx, e + kFrameNo, 0);
    return 0;
}

uint64_t FN_blastfield_walkexplosionlist__0837c(PPCContext* ctx) {
    // Holds the address of the word that names the current record, either the head or the previous
    // record's link, so a release can unlink without a search. After a release it stays put,
    // because that word then names the next record. The guard ends the loop even if the links form
    // a ring.
    uint32_t link = kActiveHead;
    for (uint32_t guard = 0; guard <= kCount; ++guard) {
        const int32_t i = rd_s32(ctx, link);
        if (!valid_explosion(i)) break;
        const uint32_t e = explosion(i);
        wr_s32(ctx, e + kFrameNo, rd_s32(ctx, e + kFrameNo) + 1);
        if (rd_s32(ctx, e + kFrameNo) == static_cast<int32_t>(kLastFrame))
            kPool.release(ctx, link, i);
        else
            link = e + kLink;
    }
    return 0;
}

// r3 = GState, r4 = parity.
uint64_t FN_blastfield_drawexplosions__08460(PPCContext* ctx) {
    // Leaves before the frame is entered, so an empty list writes no commands.
    if (!valid_explosion(rd_s32(ctx, kActiveHead))) return 0;
    frame_enter(ctx, 48);
    const uint32_t gs = ctx->r[3], parity = ctx->r[4];
    // Each register write takes two words, so the seven below need 14.
    ensure_room(ctx, gs, 14, 0x08480u);
    reg(ctx, gs, 0x8008, 0xf);
    reg(ctx, gs, 0x800c, 0x2);
    reg(ctx, gs, 0x6410, 0x2822a);
    reg(ctx, gs, 0x6408, 0x2000);
    reg(ctx, gs, 0x643c, 0x408);
    reg(ctx, gs, 0x6430, 0x3ff03ff);
    reg(ctx, gs, 0x640c, 0x9200);
    int32_t i = rd_s32(ctx, kActiveHead);
    for (uint32_t guard = 0; valid_explosion(i) && guard < kCount; ++guard) {
        const uint32_t e = explosion(i);
        const uint32_t k = static_cast<uint32_t>(rd_s32(ctx, e + kFrameNo) / 2);
        // Twelve register writes (24 words), the vertex header (1), sixteen floats (16) and the
        // closing write (2) make 43; a change to the commands must change this sum.
        ensure_room(ctx, gs, 43, 0x08540u);
        reg(ctx, gs, 0x6414, 0x46000);
        reg(ctx, gs, 0x6404, 0x200);
        reg(ctx, gs, 0x6424, rd32(ctx, kPipTable + 4 * k));
        reg(ctx, gs, 0x6428, 0x400);
        reg(ctx, gs, 0x0014, 0x1);
        reg(ctx, gs, 0x6404, 0x0);
        reg(ctx, gs, 0x6414, 0x0);
        // A nonzero parity starts the texture 170 bytes further on, the same number as the quad's
        // width.
        reg(ctx, gs, 0x6424, rd32(ctx, kTexelTable + 4 * k) + (parity != 0 ? 170u : 0u));
        reg(ctx, gs, 0x642c, 0x5500aa0);
        reg(ctx, gs, 0x6428, 0x5c);
        reg(ctx, gs, 0x0014, 0x1);
        reg(ctx, gs, 0x642c, 0xa9005b);
        const int32_t x = rd_s32(ctx, e + kEx), y = rd_s32(ctx, e + kEy);
        // The quad is 170 by 92 around the centre: x 100, y 100 spans 15 to 185 and 54 to 146.
        const float x0 = guest_itof(ctx, x - 85, 0x08700u), y0 = guest_itof(ctx, y - 46, 0x08710u);
        const float x1 = guest_itof(ctx, x + 85, 0x08720u), y1 = guest_itof(ctx, y + 46, 0x08730u);
        const float a = G(kClipLow), b = G(kClipRight), c = G(kClipBottom);
        // Corners are clamped, but texture coordinates are still measured from the unclamped x0
        // and y0. With a low limit of 0 and x 50, x0 is -35 and l is 0, so the left edge starts 35
        // texels in.
        const float l = a > x0 ? a : x0, r = x1 > b ? b : x1;
        const float t = a > y0 ? a : y0, d = y1 > c ? c : y1;
        append(ctx, gs, 0x200a0003u);
        // Each vertex is x, y, u, v, in the order top left, top right, bottom left, bottom right.
        const float v[4][4] = {
            {l, t, l - x0, t - y0}, {r, t, r - x0, t - y0}, {l, d, l - x0, d - y0}, {r, d, r - x0, d - y0}};
        for (const auto& q : v)
            for (float f : q) append_f(ctx, gs, f);
        reg(ctx, gs, 0x0014, 0x20);
        i = rd_s32(ctx, e + kLink);
    }
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {

// Lists the routines under their guest names for the registration below.
const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_initexplosions__08200),    SHOOTER_ROW(FN_blastfield_addexplosion__082b4),
    SHOOTER_ROW(FN_blastfield_walkexplosionlist__0837c), SHOOTER_ROW(FN_blastfield_drawexplosions__08460),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
