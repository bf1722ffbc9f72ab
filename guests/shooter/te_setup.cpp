// The triangle engine's start-up state for the shooter's drawing: one block
// of register writes sent once, before the first frame. Frames then change
// only the registers they need on top of it.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kBlock[23] = {
    0x10005000u, 0x00000004u,  // 0x5000
    0x10008054u, 0x00000000u,  // 0x8054
    0x1000805cu, 0x00ffffffu,  // 0x805c
    0x10008060u, 0x00ffffffu,  // 0x8060
    0x10008068u, 0x00ffffffu,  // 0x8068
    0x1000806cu, 0x00ffffffu,  // 0x806c
    0x1000803cu, 0x00000000u,  // DBSRCOFFSET
    0x10008030u, 0x00000000u,  // DBSRCCNTL
    0x10008070u, 0x00000010u,  // 0x8070
    0x10006410u, 0x0002822bu,  // 0x6410
    0x10018080u, 0xc0d12e3fu, 0xe1d0302fu,  // 0x8080, 0x8084
};
constexpr uint32_t kOrdGsSendList = 5;

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// r3 = GState; answers GS_SendList's result.
uint64_t FN_blastfield_initializeTE__00000(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const uint32_t gs = ctx->r[3];
    ensure_room(ctx, gs, 23, 0x0010u);
    for (uint32_t w : kBlock) append(ctx, gs, w);
    ctx->r[3] = gs;
    selector_call(ctx, 8, kOrdGsSendList, 0x0290u);
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_initializeTE__00000)};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
