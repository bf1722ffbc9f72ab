// The score: points gathered during a frame and committed once per frame,
// with a power-up for passing 50, 100 and every multiple of 200; and the
// best score, raised live, read from the memory card at start-up and
// written back at game over when it was beaten.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kScore = 0x2d2460u, kRunning = 0x2d2464u, kNewHigh = 0x2d2468u, kHighScore = 0x2dc8c8u;
constexpr uint32_t kFileName = 0x2cd234u;
constexpr uint32_t kFindCard = 0x103acu, kFileExists = 0x10478u, kWriteCardFile = 0x10620u,
                   kReadCardFile = 0x106fcu;
// The caller's frame: the 32-byte card path.
constexpr uint32_t kFrame = 48, kCardPath = 8;

bool find_card(PPCContext* ctx, uint32_t site) {
    call_r(ctx, kFindCard, site, {ctx->r[1] + kCardPath});
    return ctx->r[3] != 0;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_initializehighscore__0cff0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t path = ctx->r[1] + kCardPath;
    wr_s32(ctx, kHighScore, 0);
    if (find_card(ctx, 0x0d008u)) {
        call_r(ctx, kFileExists, 0x0d01cu, {path, kFileName});
        if (ctx->r[3] != 0) {
            call_r(ctx, kReadCardFile, 0x0d038u, {path, kFileName, kHighScore, 4});
            if (s32(ctx->r[3]) < 0) wr_s32(ctx, kHighScore, 0);
        }
    }
    if (rd_s32(ctx, kHighScore) < 0) wr_s32(ctx, kHighScore, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// A new best score is written at game over; the flag is cleared only when
// the write succeeded, so a failed write is tried again at the next one.
uint64_t FN_blastfield_savehighscore__0d08c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t path = ctx->r[1] + kCardPath;
    if (rd32(ctx, kNewHigh) != 0 && find_card(ctx, 0x0d0a8u)) {
        call_r(ctx, kWriteCardFile, 0x0d0c4u, {path, kFileName, kHighScore, 4});
        if (s32(ctx->r[3]) >= 0) wr_s32(ctx, kNewHigh, 0);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_blastfield_resetscore__0d0f0(PPCContext* ctx) {
    wr_s32(ctx, kScore, 0);
    wr_s32(ctx, kRunning, 0);
    return 0;
}

// r3 = points.
uint64_t FN_blastfield_incrementscore__0d124(PPCContext* ctx) {
    wr_s32(ctx, kRunning, rd_s32(ctx, kRunning) + s32(ctx->r[3]));
    return 0;
}

uint64_t FN_blastfield_updatescore__0d160(PPCContext* ctx) {
    frame_enter(ctx, 32);
    if (rd_s32(ctx, kRunning) >= 50 && rd_s32(ctx, kScore) <= 49) call_r(ctx, kAddPowerup, 0x0d190u);
    if (rd_s32(ctx, kRunning) >= 100 && rd_s32(ctx, kScore) <= 99) call_r(ctx, kAddPowerup, 0x0d1b4u);
    if (rd_s32(ctx, kRunning) / 200 > rd_s32(ctx, kScore) / 200) call_r(ctx, kAddPowerup, 0x0d1e4u);
    wr_s32(ctx, kScore, rd_s32(ctx, kRunning));
    if (rd_s32(ctx, kScore) > rd_s32(ctx, kHighScore)) {
        wr_s32(ctx, kHighScore, rd_s32(ctx, kScore));
        wr_s32(ctx, kNewHigh, 1);
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_initializehighscore__0cff0), SHOOTER_ROW(FN_blastfield_savehighscore__0d08c),
    SHOOTER_ROW(FN_blastfield_resetscore__0d0f0),          SHOOTER_ROW(FN_blastfield_incrementscore__0d124),
    SHOOTER_ROW(FN_blastfield_updatescore__0d160),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
