// Enemy waves: eight wave enemies flying one path 36 frames apart. Up to
// ten waves run at once from a pool of index-linked records; each spawns
// its enemies on schedule and is freed on the frame its last enemy reaches
// the end of the path.
#include <cstdio>

#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kFreeHead = 0x2d2498u, kActiveHead = 0x2d249cu, kPaths = 0x2dee88u, kWaves = 0x2dee98u;
constexpr uint32_t kWaveSize = 32, kWavePool = 10, kPathCount = 4;
enum : uint32_t { kPath = 0, kColour = 4, kCount = 8, kInterval = 12, kClock = 16, kEndClock = 20, kMirror = 24,
                  kLink = 28 };
constexpr uint32_t kNameFormat = 0x2d0250u, kLoadedFormat = 0x2d025fu;
constexpr uint32_t kResetWaves = 0x0fde8u, kAddWaveBadguy = 0x041b0u;

constexpr IndexPool kPool{kActiveHead, kFreeHead, kWaves, kWaveSize, kLink, kWavePool};
uint32_t wave(int32_t i) { return kPool.at(i); }

// A path is its file's bytes: a count word, then the points. The count is
// kept within the points the file holds (a negative count holds none), so
// that neither the enemies walking the path nor the wave's end reach past
// the block. A file too short for its count word cannot be mended in place
// and is left as read.
void bound_path(PPCContext* ctx, uint32_t j, uint32_t path, uint32_t bytes) {
    if (bytes < 4) return;
    const int32_t held = static_cast<int32_t>((bytes - 4) / 8);
    const int32_t count = rd_s32(ctx, path);
    if (count >= 0 && count <= held) return;
    const int32_t bounded = count < 0 ? 0 : held;
    std::fprintf(stderr, "[shooter] wave path %u claims %d points but holds %d; using %d\n", j, count, held, bounded);
    wr_s32(ctx, path, bounded);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_resetwaves__0fde8(PPCContext* ctx) {
    kPool.chain_all(ctx);
    wr_s32(ctx, kActiveHead, kEnd);
    wr_s32(ctx, kFreeHead, 0);
    return 0;
}

uint64_t FN_blastfield_initwaves__0fe5c(PPCContext* ctx) {
    constexpr uint32_t kFrame = 64, kName = 8, kBytes = 40;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    call_r(ctx, kResetWaves, 0x0fe70u);
    for (uint32_t j = 0; j < kPathCount; ++j) {
        os_call(ctx, 1, kOrdSprintf, 0x0fe8cu, {sp + kName, kNameFormat, j});
        call_r(ctx, kLoadRawImage, 0x0fe98u, {sp + kName, sp + kBytes});
        wr32(ctx, kPaths + 4 * j, ctx->r[3]);
        bound_path(ctx, j, ctx->r[3], rd32(ctx, sp + kBytes));
        os_call(ctx, 1, kOrdPrintf, 0x0fec0u, {kLoadedFormat, j, rd32(ctx, rd32(ctx, kPaths + 4 * j))});
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// A wave on a random path, mirror and colour, drawn in that order; a full
// pool draws none.
uint64_t FN_blastfield_addnewwave__0fef8(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const int32_t i = kPool.take(ctx);
    if (i >= 0) {
        const uint32_t w = wave(i);
        const uint32_t path = rd32(ctx, kPaths + 4 * static_cast<uint32_t>(rand_at(ctx, 0x0ff50u) % 4));
        wr32(ctx, w + kPath, path);
        wr_s32(ctx, w + kMirror, rand_at(ctx, 0x0ff70u) % 2);
        wr_s32(ctx, w + kCount, 8);
        wr_s32(ctx, w + kInterval, 36);
        wr_s32(ctx, w + kClock, 0);
        // The guest's add wraps; a loaded path's count is far below that.
        wr32(ctx, w + kEndClock, rd32(ctx, path) + (8 - 1) * 36);
        wr_s32(ctx, w + kColour, rand_at(ctx, 0x0fff0u) % 6);
    }
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_blastfield_walkwavelist__10094(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + 8, kActiveHead);
    for (uint32_t guard = 0; guard <= kWavePool; ++guard) {
        const uint32_t link = rd32(ctx, sp + 8);
        const int32_t i = rd_s32(ctx, link);
        if (!kPool.valid(i)) break;
        const uint32_t w = wave(i);
        const int32_t clock = rd_s32(ctx, w + kClock), interval = rd_s32(ctx, w + kInterval);
        // A zero interval (a record never started) spawns nothing.
        if (interval != 0 && clock % interval == 0 && clock / interval < rd_s32(ctx, w + kCount))
            call_r(ctx, kAddWaveBadguy, 0x10130u, {rd32(ctx, w + kPath), rd32(ctx, w + kMirror), rd32(ctx, w + kColour)});
        wr32(ctx, w + kClock, rd32(ctx, w + kClock) + 1);
        if (rd_s32(ctx, w + kClock) == rd_s32(ctx, w + kEndClock)) {
            kPool.release(ctx, link, i);
        } else {
            wr32(ctx, sp + 8, w + kLink);
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_resetwaves__0fde8),  SHOOTER_ROW(FN_blastfield_initwaves__0fe5c),
    SHOOTER_ROW(FN_blastfield_addnewwave__0fef8),  SHOOTER_ROW(FN_blastfield_walkwavelist__10094),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
