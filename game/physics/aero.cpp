// Aerodynamics of a full-model car: a table of up to five dimensions gives
// three force and three moment values at a reference air speed,
// temperature and pressure; each force pass interpolates it at the
// record's query values and scales the result by the ratio of the air
// stream's dynamic pressure to the reference one. A cache keeps the
// interpolation along dimension 0 between two stored brackets while the
// other query values stay put, so the usual pass is one interpolation
// instead of one per corner of the cell.
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::car {
namespace {

// The aero record (1,728 bytes, the chassis' aero connection data).
namespace aero {
constexpr uint32_t kSize = 1728;
// The fields are packed back to back: 32 corners of 44 bytes, enough for five dimensions, run from
// 252 up to kRefresh at 1660. A longer entry or a sixth dimension would overrun the fields behind
// them.
constexpr uint32_t kTable = 0, kDims = 4, kCount = 8, kRefSpeed = 28, kRefTemp = 32, kRefPressure = 36,
                   kParam = 40, kRefScale = 60, kStride = 64, kRange = 84, kFrac = 124, kCached = 144,
                   kBracketLo = 164, kBracketHi = 208, kCorner = 252, kRefresh = 1660, kCoef = 1664,
                   kForce = 1688, kMoment = 1700, kAirVel = 1712, kCar = 1724;
constexpr uint32_t kEntry = 44;   // 5 coordinates, then 6 values
constexpr uint32_t kValues = 20;  // the values' offset in an entry
constexpr uint32_t kMaxDims = 5;
}  // namespace aero

constexpr uint32_t kStepless = 0x149a7cu;  // the step value that counts as no step
constexpr uint32_t kQFactor = 0x149a80u, kTempOffset = 0x149a84u, kGasConstant = 0x149a88u;
constexpr uint32_t kNoAeroMessage = 0x149a8cu;

constexpr uint32_t kFrame = 48;

uint32_t dims(PPCContext* ctx, uint32_t a) {
    const uint32_t n = rd32(ctx, a + aero::kDims);
    // The cap keeps dimension indices inside the five-slot arrays and the 2^n corners inside the
    // record.
    return n < aero::kMaxDims ? n : aero::kMaxDims;
}
int32_t count(PPCContext* ctx, uint32_t a, uint32_t j) {
    return static_cast<int32_t>(rd32(ctx, a + aero::kCount + 4 * j));
}
int32_t stride(PPCContext* ctx, uint32_t a, uint32_t j) {
    return static_cast<int32_t>(rd32(ctx, a + aero::kStride + 4 * j));
}
float coord(PPCContext* ctx, uint32_t entry, uint32_t j) { return rd_f32(ctx, entry + 4 * j); }
// by may be negative: with stride 3 and by = -1 the product is -132 bytes, and the unsigned
// addition wraps to the entry three places back.
uint32_t step(PPCContext* ctx, uint32_t a, uint32_t entry, uint32_t j, int32_t by) {
    return entry + static_cast<uint32_t>(by * stride(ctx, a, j) * static_cast<int32_t>(aero::kEntry));
}
// Whether entry is the last one along dimension j.
bool last_along(PPCContext* ctx, uint32_t a, uint32_t entry, uint32_t j) {
    const int32_t s = stride(ctx, a, j), n = count(ctx, a, j);
    // A single-entry dimension has stride 0, which would be a zero divisor in the next line.
    if (s <= 0 || n <= 0) return true;
    // The division drops the faster dimensions and the remainder drops the slower ones. With
    // counts 4 and 3 (strides 3 and 1), entry 7 has index 7 / 3 % 4 = 2 along dimension 0 and 7 %
    // 3 = 1 along dimension 1.
    const int32_t index = static_cast<int32_t>((entry - rd32(ctx, a + aero::kTable)) / aero::kEntry) / s % n;
    return index == n - 1;
}
void copy_entry(PPCContext* ctx, uint32_t to, uint32_t from) { copy_guest_words(ctx, to, from, aero::kEntry); }

void find_ranges(PPCContext* ctx, uint32_t a) {
    const uint32_t n = dims(ctx, a);
    if (n == 0) return;
    wr32(ctx, a + aero::kStride + 4 * (n - 1), 1);
    // The last dimension varies fastest, so strides build up from the back: counts 4, 3, 2 give
    // strides 6, 2, 1.
    for (int32_t j = static_cast<int32_t>(n) - 2; j >= 0; --j)
        wr32(ctx, a + aero::kStride + 4 * j,
             static_cast<uint32_t>(count(ctx, a, j + 1) * stride(ctx, a, j + 1)));
    const uint32_t table = rd32(ctx, a + aero::kTable);
    for (uint32_t j = 0; j < n; ++j) {
        // Stride 0 makes a step along a single-entry dimension stay put. It is set only after the
        // products are done, as the zero would otherwise spread to the slower dimensions.
        if (count(ctx, a, j) == 1) wr32(ctx, a + aero::kStride + 4 * j, 0);
        wr32(ctx, a + aero::kRange + 8 * j, rd32(ctx, table + 4 * j));
        wr32(ctx, a + aero::kRange + 8 * j + 4, rd32(ctx, step(ctx, a, table, j, count(ctx, a, j) - 1) + 4 * j));
    }
}

// The lower entry of the bracket of param[j] along j, from entry; the
// query is clamped to the dimension's range first, so the walk stays in
// the table (bounded by the count besides, for tables whose coordinates
// do not rise).
uint32_t find_param_entry(PPCContext* ctx, uint32_t j, uint32_t entry, uint32_t a) {
    const uint32_t pa = a + aero::kParam + 4 * j;
    float p = rd_f32(ctx, pa);
    const float lo = fld(ctx, a, aero::kRange + 8 * j), hi = fld(ctx, a, aero::kRange + 8 * j + 4);
    if (lo > p) {
        p = lo;
        // The clamped value goes back into the record, because find_fractional_values and the copy
        // to kCached read it from there.
        wr_f32(ctx, pa, p);
    } else if (p > hi) {
        p = hi;
        wr_f32(ctx, pa, p);
    }
    // Stops at the first coordinate not below p; the next line steps back if that went past it.
    // With coordinates 0, 10, 20, p = 12 stops at 20 and returns to 10, while p = 10 stays on 10.
    for (int32_t steps = 0; p > coord(ctx, entry, j) && steps < count(ctx, a, j) - 1; ++steps)
        entry = step(ctx, a, entry, j, 1);
    if (coord(ctx, entry, j) > p) entry = step(ctx, a, entry, j, -1);
    return entry;
}

float fraction(PPCContext* ctx, float p, float lo, float hi) {
    const float delta = hi - lo;
    // A bracket without a step skips the division. With lo = 10, hi = 20 and p = 12 the result is
    // 0.2.
    return delta == G(kStepless) ? G(kStepless) : (p - lo) / delta;
}

void find_fractional_values(PPCContext* ctx, uint32_t a, uint32_t entry) {
    for (uint32_t j = 0; j < dims(ctx, a); ++j) {
        float frac = 0.0f;
        // last_along is also true for stride 0, so the stride test comes first and sends
        // single-entry dimensions to fraction with one entry as both ends. A real last entry has
        // no upper neighbour and keeps 0.
        if (stride(ctx, a, j) == 0 || !last_along(ctx, a, entry, j))
            frac = fraction(ctx, fld(ctx, a, aero::kParam + 4 * j), coord(ctx, entry, j),
                            coord(ctx, step(ctx, a, entry, j, 1), j));
        wr_f32(ctx, a + aero::kFrac + 4 * j, frac);
    }
}

void setup_bounds(PPCContext* ctx, uint32_t a, uint32_t entry, uint32_t dst) {
    const uint32_t n = dims(ctx, a);
    // Bit b of k picks the upper neighbour along dimension n - 1 - b, so corners 2i and 2i + 1
    // differ along the last dimension, the one reduced first. For n = 2, corner 1 is a step along
    // dimension 1 and corner 2 a step along dimension 0.
    for (uint32_t k = 0; k < (1u << n); ++k) {
        uint32_t corner = entry;
        for (uint32_t b = 0; b < n; ++b)
            if ((k >> b) & 1u) {
                const uint32_t d = n - 1 - b;
                if (!last_along(ctx, a, entry, d)) corner = step(ctx, a, corner, d, 1);
            }
        copy_entry(ctx, dst + aero::kEntry * k, corner);
    }
}

// The corners interpolated along d in place: pair (2i, 2i + 1) into i.
void reduce_dimension(PPCContext* ctx, uint32_t d, uint32_t a, uint32_t corners) {
    const float frac = fld(ctx, a, aero::kFrac + 4 * d);
    // Leaves 2^d corners, so dimensions have to be reduced from the last down to 0. Ascending i
    // makes the in-place write possible: slot i has been read by then, by pair i or an earlier
    // one.
    for (uint32_t i = 0; i < (1u << d); ++i) {
        const uint32_t lo = corners + aero::kEntry * 2 * i, hi = lo + aero::kEntry, out = corners + aero::kEntry * i;
        // The result sits at lo's coordinates with dimension d at the query,
        // so after dimension 1 the two corners left bracket dimension 0.
        uint32_t coords[5];
        for (uint32_t j = 0; j < 5; ++j) coords[j] = rd32(ctx, lo + 4 * j);
        coords[d < 5 ? d : 4] = rd32(ctx, a + aero::kParam + 4 * d);
        float v[6];
        for (uint32_t k = 0; k < 6; ++k) {
            const float l = rd_f32(ctx, lo + aero::kValues + 4 * k);
            v[k] = ppc_fma_single(frac, rd_f32(ctx, hi + aero::kValues + 4 * k) - l, l);
        }
        for (uint32_t j = 0; j < 5; ++j) wr32(ctx, out + 4 * j, coords[j]);
        for (uint32_t k = 0; k < 6; ++k) wr_f32(ctx, out + aero::kValues + 4 * k, v[k]);
    }
}

bool cache_usable(PPCContext* ctx, uint32_t a, uint32_t n) {
    // Reading the flag uses it up, so setting it forces one full lookup. init_aero sets it because
    // a freshly copied template has had no lookup yet.
    if (rd8(ctx, a + aero::kRefresh) != 0) {
        wr8(ctx, a + aero::kRefresh, 0);
        return false;
    }
    const float p0 = fld(ctx, a, aero::kParam);
    // The negated form makes a NaN query fail as well and take the full lookup.
    if (!(coord(ctx, a + aero::kBracketLo, 0) <= p0 && p0 <= coord(ctx, a + aero::kBracketHi, 0))) return false;
    // Dimension 0 is left out, since the brackets span a range of it. The others must match
    // exactly, because the brackets were reduced at those values.
    for (uint32_t j = n; j-- > 1;)
        if (fld(ctx, a, aero::kParam + 4 * j) != fld(ctx, a, aero::kCached + 4 * j)) return false;
    return true;
}

// Both paths leave their result in corner 0, whose six values are finally copied to kCoef.
void find_aero_data(PPCContext* ctx, uint32_t a) {
    const uint32_t n = dims(ctx, a);
    const uint32_t corners = a + aero::kCorner, lo = a + aero::kBracketLo, hi = a + aero::kBracketHi;
    if (cache_usable(ctx, a, n)) {
        const float p0 = fld(ctx, a, aero::kParam);
        const float frac = fraction(ctx, p0, coord(ctx, lo, 0), coord(ctx, hi, 0));
        wr_f32(ctx, a + aero::kFrac, frac);
        wr_f32(ctx, corners, p0);
        for (uint32_t k = 0; k < 6; ++k) {
            const float l = rd_f32(ctx, lo + aero::kValues + 4 * k);
            wr_f32(ctx, corners + aero::kValues + 4 * k,
                   ppc_fma_single(frac, rd_f32(ctx, hi + aero::kValues + 4 * k) - l, l));
        }
    } else {
        uint32_t entry = rd32(ctx, a + aero::kTable);
        // Each search starts at the entry the previous one found, so entry ends as the lower
        // corner of the cell.
        for (uint32_t j = 0; j < n; ++j) entry = routine(ctx, kFnFindParamEntry, 0x495f0u, {j, entry, a});
        routine(ctx, kFnFindFractionalValues, 0x49604u, {a, entry});
        // Copied after the searches, so the clamped values are what later queries are compared
        // with.
        copy_guest_words(ctx, a + aero::kCached, a + aero::kParam, 4 * n);
        routine(ctx, kFnSetupBounds, 0x49630u, {a, entry, corners});
        // A one-dimensional table's brackets are its two corners; a larger
        // table's are the cell reduced down to dimension 0.
        if (n == 1) {
            copy_entry(ctx, lo, corners);
            copy_entry(ctx, hi, corners + aero::kEntry);
        }
        for (uint32_t d = n; d-- > 0;) {
            routine(ctx, kFnReduceDimension, 0x49650u, {d, a, corners});
            // The two corners must be saved now, as reducing dimension 0 next overwrites corner 0.
            if (d == 1) {
                copy_entry(ctx, lo, corners);
                copy_entry(ctx, hi, corners + aero::kEntry);
            }
        }
    }
    copy_guest_words(ctx, a + aero::kCoef, corners + aero::kValues, 24);
}

bool init_aero(PPCContext* ctx, uint32_t c) {
    const uint32_t node = routine(ctx, game::physics::kAddFconlist, 0x499b0u, {rd32(ctx, c + kChassis), aero::kSize});
    if (node == 0) {
        punt(ctx, kNoAeroMessage, 0x499c4u);
        return false;
    }
    wr32(ctx, node + fcon::kForceFn, kFnAerofn);
    const uint32_t a = rd32(ctx, node + fcon::kData);
    // The template overwrites the whole record, so the car pointer, scale and refresh flag have to
    // be written after it. find_ranges also needs the table and counts it brings.
    copy_guest_words(ctx, a, rd32(ctx, rd32(ctx, c + kSetup) + setup::kAeroTemplate), aero::kSize);
    wr32(ctx, a + aero::kCar, c);
    wr32(ctx, c + kAero, a);
    routine(ctx, kFnFindRanges, 0x49a20u, {a});
    const float speed = fld(ctx, a, aero::kRefSpeed);
    // The inverse of the reference dynamic pressure, with density as pressure over gas constant
    // times offset temperature. Reference speed and pressure must not be zero.
    wr_f32(ctx, a + aero::kRefScale,
           ((G(kTempOffset) + fld(ctx, a, aero::kRefTemp)) * G(kGasConstant)) /
               (G(kQFactor) * (fld(ctx, a, aero::kRefPressure) * (speed * speed))));
    wr8(ctx, a + aero::kRefresh, 1);
    return true;
}

void aerofn(PPCContext* ctx, uint32_t o, uint32_t node) {
    const uint32_t a = rd32(ctx, node + fcon::kData), c = rd32(ctx, a + aero::kCar);
    const uint32_t air = a + aero::kAirVel;
    // The air stream relative to the car is the wind turned by kUnivOrient, less the object's
    // velocity.
    mat_vec(ctx, air, c + kWind, o + obj::kUnivOrient, 0x49830u);
    sub_vec(ctx, air, rd_vec(ctx, o + obj::kVel));
    // This pass does not set the query values at kParam, so they have to be in the record before
    // it.
    routine(ctx, kFnFindAeroData, 0x49868u, {a});
    const Vec3 v = rd_vec(ctx, air);
    const float w2 = ppc_fma_single(v.z, v.z, ppc_fma_single(v.x, v.x, v.y * v.y));
    // At the reference temperature and pressure, air at twice the reference speed gives s = 4.
    const float s = (((rd_f32(ctx, c + kAirPressure) * w2) * G(kQFactor)) /
                     (G(kGasConstant) * (G(kTempOffset) + rd_f32(ctx, c + kAmbientTemp)))) *
                    fld(ctx, a, aero::kRefScale);
    auto coef = [&](uint32_t k) { return fld(ctx, a, aero::kCoef + 4 * k); };
    const Vec3 force{coef(0) * s, (coef(1) * s) * rd_f32(ctx, c + kAeroYScale), (coef(2) * s) * rd_f32(ctx, c + kAeroZScale)};
    wr_vec(ctx, a + aero::kForce, force);
    // Added to the object's running total, while kForce in the record holds this pass's share
    // alone.
    add_vec(ctx, o + obj::kForce, force);
    const Vec3 moment{coef(3) * s, coef(4) * s, coef(5) * s};
    wr_vec(ctx, a + aero::kMoment, moment);
    add_vec(ctx, o + obj::kTorque, moment);
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_init_aero__4998c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    // Entry points whose bodies call other routines open a guest frame around them; the table
    // helpers further down make no such calls and go without.
    frame_enter(ctx, car::kFrame);
    car::init_aero(ctx, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_aerofn__497f4(PPCContext* ctx) {
    const uint32_t o = ctx->r[3], node = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::aerofn(ctx, o, node);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_find_aero_data__4954c(PPCContext* ctx) {
    const uint32_t a = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    car::find_aero_data(ctx, a);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_find_ranges__49280(PPCContext* ctx) {
    car::find_ranges(ctx, ctx->r[3]);
    return 0;
}

uint64_t FN_find_param_entry__491f4(PPCContext* ctx) {
    // The entry found goes back in r3, where find_aero_data picks it up as the start of the next
    // dimension's search.
    ctx->r[3] = car::find_param_entry(ctx, ctx->r[3], ctx->r[4], ctx->r[5]);
    return 0;
}

uint64_t FN_find_fractional_values__49358(PPCContext* ctx) {
    car::find_fractional_values(ctx, ctx->r[3], ctx->r[4]);
    return 0;
}

uint64_t FN_setup_bounds__493cc(PPCContext* ctx) {
    car::setup_bounds(ctx, ctx->r[3], ctx->r[4], ctx->r[5]);
    return 0;
}

uint64_t FN_reduce_dimension__4948c(PPCContext* ctx) {
    car::reduce_dimension(ctx, ctx->r[3], ctx->r[4], ctx->r[5]);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_init_aero__4998c),       GAME_ROW(FN_aerofn__497f4),
    GAME_ROW(FN_find_aero_data__4954c),  GAME_ROW(FN_find_ranges__49280),
    GAME_ROW(FN_find_param_entry__491f4), GAME_ROW(FN_find_fractional_values__49358),
    GAME_ROW(FN_setup_bounds__493cc),    GAME_ROW(FN_reduce_dimension__4948c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
