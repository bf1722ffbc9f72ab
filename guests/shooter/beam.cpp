// The beam: a band that rises from line 216 to the top in 54 frames,
// sweeping away the enemies it passes (the enemy walk tests it). Its whole
// state is one word, the band's centre line, 0 when idle; it is drawn as
// one strip of a 2-texel-wide image loaded field-wise.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

// kBeamPip and kBeamTexels are the addresses of two words that initbeam hands to the loader and
// drawbeam reads on each drawn frame, so initbeam has to run before the first beam is drawn.
constexpr uint32_t kBeamPip = 0x2db150u, kBeamTexels = 0x2db154u, kBeamFile = 0x2c6248u;
constexpr uint32_t kBeamLeft = 0x2c623cu, kBeamRight = 0x2c6240u, kBeamU = 0x2c6244u;
// The start must stay a multiple of the step for the 54 frames to end exactly on 0: 216 / 4 = 54.
// The band reaches kBeamHalf lines to either side of its centre, so it is 40 lines tall before
// clipping.
constexpr int32_t kBeamStart = 216, kBeamStep = 4, kBeamHalf = 20, kField = 216;

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_initbeam__05a0c(PPCContext* ctx) {
    frame_enter(ctx, 16);
    call_r(ctx, kLoadUtf, 0x05a28u, {kBeamFile, kBeamTexels, kBeamPip, 1});
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_blastfield_startbeam__05a48(PPCContext* ctx) {
    // A start during a running beam puts the centre line back to 216; there is never a second
    // beam.
    wr_s32(ctx, kBeamY, kBeamStart);
    return 0;
}

uint64_t FN_blastfield_updatebeam__05a70(PPCContext* ctx) {
    int32_t b = rd_s32(ctx, kBeamY);
    if (b != 0) {
        b -= kBeamStep;
        // Zero is both the end of the path and the idle mark, so a step below it is stored as 0; a
        // negative value would count as running in the test above.
        wr_s32(ctx, kBeamY, b < 0 ? 0 : b);
    }
    return 0;
}

// r3 = GState, r4 = field parity.
uint64_t FN_blastfield_drawbeam__05acc(PPCContext* ctx) {
    const int32_t b = rd_s32(ctx, kBeamY);
    if (b == 0) return 0;
    frame_enter(ctx, 48);
    const uint32_t gs = ctx->r[3], parity = ctx->r[4];
    // Room for 61 words: 21 register writes of two words, one strip header with 16 floats, and the
    // closing register write of two. A change to the table or the vertices has to change this sum.
    ensure_room(ctx, gs, 2 * 21 + 17 + 2, 0x05af0u);
    const uint32_t regs[21][2] = {
        {0x8008, 0x7f},   {0x6408, 0x2000},      {0x8058, 0x20},   {0x8064, 0x32},
        {0x6410, 0x2822b}, {0x800c, 2},          {0x643c, 0x408},  {0x6430, 0x3ff03ff},
        {0x640c, 0x9200}, {0x6414, 0x46000},     {0x6404, 0x200},  {0x6424, rd32(ctx, kBeamPip)},
        {0x6428, 0x400},  {0x0014, 1},           {0x6404, 0},      {0x6414, 0},
        {0x6424, rd32(ctx, kBeamTexels) + (parity != 0 ? 2u : 0u)}, {0x642c, 0x100020}, {0x6428, 0x28},
        {0x0014, 1},      {0x642c, 0x10027},
    };
    // The table order matters, since 0x6404, 0x6414, 0x6424, 0x6428 and 0x642c are written twice,
    // with a write to 0x0014 after each round.
    for (const auto& r : regs) reg(ctx, gs, r[0], r[1]);
    const int32_t top = b - kBeamHalf < 0 ? 0 : b - kBeamHalf;
    const int32_t bottom = b + kBeamHalf > kField ? kField : b + kBeamHalf;
    const float ftop = guest_itof(ctx, top, 0x05ce0u), fbottom = guest_itof(ctx, bottom, 0x05cf0u);
    const float off = guest_itof(ctx, kBeamHalf - b, 0x05d00u);
    const float left = G(kBeamLeft), right = G(kBeamRight), u = G(kBeamU);
    append(ctx, gs, 0x200a0003u);
    const float v[4][4] = {{left, ftop, left, ftop + off},
                           {right, ftop, u, ftop + off},
                           {left, fbottom, left, fbottom + off},
                           {right, fbottom, u, fbottom + off}};
    for (const auto& q : v)
        for (float f : q) append_f(ctx, gs, f);
    reg(ctx, gs, 0x0014, 0x20);
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_initbeam__05a0c),   SHOOTER_ROW(FN_blastfield_startbeam__05a48),
    SHOOTER_ROW(FN_blastfield_updatebeam__05a70), SHOOTER_ROW(FN_blastfield_drawbeam__05acc),
};
// A function added to this file needs its row in kRows; the length follows through std::size.
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
