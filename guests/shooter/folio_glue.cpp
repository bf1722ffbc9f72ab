// Thin wrappers over kernel services that the rest of the shooter calls by
// guest address: folios opened and closed by module name, a named item found
// and opened, a float passed as tag data, and the C heap over the kernel's
// memory calls. Each answers its last kernel call's result unchanged.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kAllocMem = 2, kFreeMem = 3, kUnimportByName = 100, kImportByName = 103;
constexpr uint32_t kFindAndOpenItem = 133, kFindCurrentModule = 262;
constexpr uint32_t kKeepSize = 0x200u;  // AllocMem keeps the block's size for FreeMem(-1)
constexpr uint32_t kFrame = 16;

// FindCurrentModule, then the by-name call with the folio's name of the
// image; both selector calls are made from the wrapper's own text.
uint32_t by_name(PPCContext* ctx, uint32_t ordinal, uint32_t name, uint32_t fn_off) {
    frame_enter(ctx, kFrame);
    const uint32_t module = selector_call(ctx, 1, kFindCurrentModule, fn_off + 0x10);
    ctx->r[3] = module;
    ctx->r[4] = name;
    const uint32_t rc = selector_call(ctx, 1, ordinal, fn_off + 0x1c);
    frame_leave(ctx, kFrame);
    return rc;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_OpenAudioFolio__121e8(PPCContext* ctx) {
    by_name(ctx, kImportByName, 0x2d2214u, 0x121e8u);
    return 0;
}
uint64_t FN_blastfield_OpenFontFolio__1221c(PPCContext* ctx) {
    by_name(ctx, kImportByName, 0x2d2248u, 0x1221cu);
    return 0;
}
uint64_t FN_blastfield_OpenGraphicsFolio__12250(PPCContext* ctx) {
    by_name(ctx, kImportByName, 0x2d227cu, 0x12250u);
    return 0;
}
uint64_t FN_blastfield_OpenIFFFolio__12288(PPCContext* ctx) {
    by_name(ctx, kImportByName, 0x2d22b4u, 0x12288u);
    return 0;
}
uint64_t FN_blastfield_CloseAudioFolio__12028(PPCContext* ctx) {
    by_name(ctx, kUnimportByName, 0x2d2054u, 0x12028u);
    return 0;
}
uint64_t FN_blastfield_CloseIFFFolio__1205c(PPCContext* ctx) {
    by_name(ctx, kUnimportByName, 0x2d2088u, 0x1205cu);
    return 0;
}

// FindAndOpenItem(type, {1 = name, 0}) with the list on the own frame.
uint64_t FN_blastfield_FindAndOpenNamedItem__121a4(PPCContext* ctx) {
    frame_enter(ctx, 24);
    const uint32_t list = ctx->r[1] + 8;
    wr32(ctx, list, 1);
    wr32(ctx, list + 4, ctx->r[4]);
    wr32(ctx, list + 8, 0);
    ctx->r[4] = list;
    selector_call(ctx, 1, kFindAndOpenItem, 0x121c8u);
    frame_leave(ctx, 24);
    return 0;
}

// The float's bits through a stack word below the caller's frame.
uint64_t FN_blastfield_ConvertFP_TagData__1208c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr_f32(ctx, ctx->r[1] + 8, ctx->f[1]);
    ctx->r[3] = rd32(ctx, ctx->r[1] + 8);
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_blastfield_malloc__122ec(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[4] = kKeepSize;
    selector_call(ctx, 1, kAllocMem, 0x12300u);
    frame_leave(ctx, kFrame);
    return 0;
}

uint64_t FN_blastfield_free__122c8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[4] = 0xffffffffu;
    selector_call(ctx, 1, kFreeMem, 0x122dcu);
    frame_leave(ctx, kFrame);
    return 0;
}

// Present in the image but never the entry: returns at once.
uint64_t FN_blastfield___start__122c4(PPCContext*) { return 0; }

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_OpenAudioFolio__121e8),
    SHOOTER_ROW(FN_blastfield_OpenFontFolio__1221c),
    SHOOTER_ROW(FN_blastfield_OpenGraphicsFolio__12250),
    SHOOTER_ROW(FN_blastfield_OpenIFFFolio__12288),
    SHOOTER_ROW(FN_blastfield_CloseAudioFolio__12028),
    SHOOTER_ROW(FN_blastfield_CloseIFFFolio__1205c),
    SHOOTER_ROW(FN_blastfield_FindAndOpenNamedItem__121a4),
    SHOOTER_ROW(FN_blastfield_ConvertFP_TagData__1208c),
    SHOOTER_ROW(FN_blastfield_malloc__122ec),
    SHOOTER_ROW(FN_blastfield_free__122c8),
    SHOOTER_ROW(FN_blastfield___start__122c4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
