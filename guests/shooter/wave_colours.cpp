// The wave enemies' six colours: one shared indexed sprite shown through
// six 128-entry PIP ramps computed at set-up, each in one or two of the
// red, green and blue channels; a wave enemy loads its colour's ramp into
// PIP memory just before its sprite is drawn.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kTables = 0x2da550u, kTableBytes = 512, kEntries = 128;
constexpr uint32_t kStep = 0x2c5824u, kBase = 0x2c5828u, kOffset = 0x2c582cu, kTwo31 = 0x2c5830u;

// The unsigned conversion: below 2^31 (the constant) a plain truncation,
// from there on the truncation of v - 2^31 with bit 31 set.
uint32_t to_unsigned(PPCContext* ctx, float v) {
    const float top = G(kTwo31);
    if (v < top) return static_cast<uint32_t>(ppc_fctiwz(v));
    return static_cast<uint32_t>(ppc_fctiwz(v - top)) + 0x80000000u;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_fillwavebadguypips__0183c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    for (uint32_t w = 1; w <= 6; ++w) {
        const uint32_t unit = ((w & 1u) ? 0x1u : 0u) | ((w & 2u) ? 0x100u : 0u) | ((w & 4u) ? 0x10000u : 0u);
        const uint32_t table = kTables + kTableBytes * (w - 1);
        wr32(ctx, table, 0);
        for (uint32_t i = 1; i < kEntries; ++i) {
            const float m = guest_utof(ctx, unit, 0x018d0u);
            const float fi = guest_itof(ctx, static_cast<int32_t>(i), 0x018e0u);
            const float scaled = fi * G(kStep);
            const float ramp = G(kBase) + scaled;
            const float channel = ramp * m;
            const float v = G(kOffset) + channel;
            wr32(ctx, table + 4 * i, to_unsigned(ctx, v));
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

// r3 = GState, r4 = record: loads the record's colour ramp (param3) into
// PIP memory.
uint64_t FN_blastfield_wavebadguycustomdraw__01b0c(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], rec = ctx->r[4];
    ensure_room(ctx, gs, 14, 0x01b20u);
    reg(ctx, gs, 0x0014, 0x20);
    reg(ctx, gs, 0x6414, 0x46000);
    reg(ctx, gs, 0x6404, 0x200);
    reg(ctx, gs, 0x6424, kTables + kTableBytes * rd32(ctx, rec + kParam3));
    reg(ctx, gs, 0x6428, 0x200);
    reg(ctx, gs, 0x0014, 1);
    reg(ctx, gs, 0x6414, 0);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_fillwavebadguypips__0183c),
    SHOOTER_ROW(FN_blastfield_wavebadguycustomdraw__01b0c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
