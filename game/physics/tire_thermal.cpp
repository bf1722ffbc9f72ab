// A tire's temperature and tread. Friction work in the ground plane heats
// the tire, it cools toward the ambient temperature, and heat at the
// current temperature wears the tread; temperature and tread in turn scale
// the tire's grip and stiffness through two derating tables of the car
// data, looked up from a remembered row so that a slowly changing key
// costs a step or two.
#include <cstdio>

#include "game/physics/car.h"

namespace tessel::game::car {
namespace {


// Three factors the two lookups multiply, in the guest frame.
constexpr uint32_t kFrame = 48;
constexpr uint32_t kFactors = 16;

// A derating table ends at the row whose static factor is below zero. Car
// data never has tables this long: a table without its end mark ends at
// its row kMaxRows - 1 (taken as the end mark), so the forward walk stays
// within the table's room in the car data.
constexpr uint32_t kMaxRows = 4096;
constexpr uint32_t kLastRowOffset = (kMaxRows - 2) * derate::kSize;

bool g_open_table_reported = false;

// Whether the row after r is the table's end: its end mark, or the row past
// the table's room (a cursor before the table start counts as past it).
bool ends_after(PPCContext* ctx, uint32_t base, uint32_t r) {
    if (r - base < kLastRowOffset) return rd_f32(ctx, r + derate::kSize + derate::kFactorStatic) < G(kTireZero);
    if (!g_open_table_reported) {
        g_open_table_reported = true;
        std::fprintf(stderr, "[physics] tire derating table %#x has no end mark within %u rows\n", base, kMaxRows);
    }
    return true;
}

void derate_tire(PPCContext* ctx, uint32_t base, uint32_t cursor, uint32_t f0, uint32_t f1, uint32_t f2,
                 uint32_t wear, float x) {
    auto key = [&](uint32_t row) { return rd_f32(ctx, row + derate::kKey); };
    uint32_t r = rd32(ctx, cursor);
    if (key(r) > x) {
        while (key(r) > x) {
            if (r <= base) {
                r = base;
                break;
            }
            r -= derate::kSize;
        }
    } else {
        while (!ends_after(ctx, base, r) && x > key(r + derate::kSize)) r += derate::kSize;
    }
    const uint32_t nx = r + derate::kSize;
    float t = G(kTireZero);
    if (!ends_after(ctx, base, r)) {
        t = (x - key(r)) / (key(nx) - key(r));
        if (t < G(kTireZero)) t = G(kTireZero);
        if (t > G(kTireOne)) t = G(kTireOne);
    }
    const uint32_t outs[3] = {f0, f1, f2};
    if (t == G(kTireZero)) {
        for (uint32_t j = 0; j < 3; ++j)
            wr_f32(ctx, outs[j], rd_f32(ctx, outs[j]) * rd_f32(ctx, r + derate::kFactorStatic + 4 * j));
        if (wear != 0) wr32(ctx, wear, rd32(ctx, r + derate::kWearRate));
    } else {
        auto lerp = [&](uint32_t field) {
            const float lo = rd_f32(ctx, r + field);
            return ppc_fma_single(t, rd_f32(ctx, nx + field) - lo, lo);
        };
        for (uint32_t j = 0; j < 3; ++j)
            wr_f32(ctx, outs[j], lerp(derate::kFactorStatic + 4 * j) * rd_f32(ctx, outs[j]));
        if (wear != 0) wr_f32(ctx, wear, lerp(derate::kWearRate));
    }
    wr32(ctx, cursor, r);
}

void derate_call(PPCContext* ctx, uint32_t t, uint32_t table, uint32_t cursor, uint32_t f, uint32_t wear, float key,
                 uint32_t site) {
    ctx->r[3] = rd32(ctx, t + table);
    ctx->r[4] = t + cursor;
    ctx->r[5] = f;
    ctx->r[6] = f + 4;
    ctx->r[7] = f + 8;
    ctx->r[8] = wear;
    float_routine(ctx, kFnDerateTire, site, {key});
}

void do_tire_temp_wear(PPCContext* ctx, uint32_t heating, uint32_t t, float dt, uint32_t f) {
    const uint32_t c = rd32(ctx, t + tire::kCar);
    if (rd8(ctx, c + kTireTempOff) != 0) {
        wr32(ctx, t + tire::kTemperature, rd32(ctx, c + kAmbientTemp));
        wr_f32(ctx, t + tire::kTread, G(kTireOne));
        fill_f32(ctx, t + tire::kGripStaticScale, 3, G(kTireOne));
        return;
    }
    const float temp = rd_f32(ctx, t + tire::kTemperature);
    const float cooled =
        temp - (rd_f32(ctx, t + tire::kCoolingRate) * (temp - rd_f32(ctx, c + kAmbientTemp))) * dt;
    wr_f32(ctx, t + tire::kTemperature, cooled);

    // The friction force's power in the ground plane, counted positive.
    float H = G(kTireZero);
    if (heating != 0) {
        H = ppc_fma_single(rd_f32(ctx, heating), rd_f32(ctx, t + tire::kPatchVel),
                           rd_f32(ctx, heating + 8) * rd_f32(ctx, t + tire::kPatchVel + 8));
        if (H < G(kTireZero)) H = -H;
    }
    const float E = H * dt;
    wr_f32(ctx, t + tire::kHeatTotal, rd_f32(ctx, t + tire::kHeatTotal) + E);
    const float heated = ppc_fma_single(E, rd_f32(ctx, t + tire::kHeatGain), cooled);
    wr_f32(ctx, t + tire::kTemperature, heated);

    fill_f32(ctx, f, 3, G(kTireOne));
    derate_call(ctx, t, tire::kTempTable, tire::kTempCursor, f, t + tire::kWearRate, heated, 0x40160u);
    // The temperature stops at the key of the row after the one found: past
    // the last valid row that is the table's end mark.
    const float cap = rd_f32(ctx, rd32(ctx, t + tire::kTempCursor) + derate::kSize + derate::kKey);
    if (heated > cap) wr_f32(ctx, t + tire::kTemperature, cap);

    float tread = ppc_fma_single(-E, rd_f32(ctx, t + tire::kWearRate), rd_f32(ctx, t + tire::kTread));
    if (tread < G(kTireZero)) tread = G(kTireZero);
    wr_f32(ctx, t + tire::kTread, tread);
    derate_call(ctx, t, tire::kWearTable, tire::kWearCursor, f, 0, tread, 0x401c4u);
    copy_guest_words(ctx, t + tire::kGripStaticScale, f, 12);
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_do_tire_temp_wear__40088(PPCContext* ctx) {
    const uint32_t heating = ctx->r[3], t = ctx->r[4];
    const float dt = ctx->f[1];
    frame_enter(ctx, car::kFrame);
    car::do_tire_temp_wear(ctx, heating, t, dt, ctx->r[1] + car::kFactors);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_derate_tire__3fee8(PPCContext* ctx) {
    car::derate_tire(ctx, ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7], ctx->r[8], ctx->f[1]);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_do_tire_temp_wear__40088), GAME_ROW(FN_derate_tire__3fee8)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
