// Car-to-car collisions: a box in each chassis frame and a footprint (the
// box's horizontal extent at a fixed height). Once per force pass every
// pair within the world's range is tested: a footprint corner inside the
// other car's box starts a clip of the footprint against the box in x and
// z; the chord between the two crossings gives the contact normal and
// point, the clipped polygon's area the impulse, and both chassis get
// equal and opposite impulses; each car keeps a report of its strongest
// collision for the game.
#include "game/carsim/contact.h"
#include "game/carsim/world.h"
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

// SimComm and SimCar.
constexpr uint32_t kCommCar = carsim::comm::kCar, kCommNext = carsim::comm::kNext, kCommWorld = carsim::comm::kWorld;
// do_collisions reads this flag for the earlier car of a pair only, while kCollisionsOff is read
// for both. A car with this one set can therefore still be tested as the later car of a pair.
constexpr uint32_t kTestsOff = carsim::comm::kInput + carsim::input::kCollisionTestsOff;
constexpr uint32_t kCollisionsOff = carsim::comm::kInput + carsim::input::kCollisionsOff;
constexpr uint32_t kCarSetup = car::kSetup, kCarCollision = car::kCollision;
// CollisionRecord.
constexpr uint32_t kBoxMin = 0, kBoxMax = 12, kStiffness = 24, kDamping = 28, kRadius = 32, kFootprint = 36;
// kFootprintTime is the world time at which kFootprintWorld was last computed; check_pair
// recomputes the world corners when the two times differ.
constexpr uint32_t kFootprintWorld = 84, kFootprintTime = 132, kReportLock = 136, kReportWord = 140;
constexpr uint32_t kReportStrength = 144, kReportForce = 148, kReportPoint = 160, kReportTime = 172;
// 44 bytes run from kReportLock at 136 through the word at kReportOther, which ends at 180.
constexpr uint32_t kReportOther = 176, kReportBlock = 44;
// SimWorld.

constexpr uint32_t kZero = 0x148128u, kRangeFactor = 0x14812cu, kFootprintScale = 0x148130u;
// kStale has two uses: init_collisions subtracts it from the world time, and check_pair divides it
// by the time step to turn an impulse into the reported force. Changing the image word affects
// both.
constexpr uint32_t kStale = 0x148134u, kHalf = 0x148138u;
constexpr uint32_t kClipFailures = 0x18aae8u;

// These are guest addresses, so the steps below call each other through the guest's registers. The
// offsets match the hex suffixes of the FN_ functions further down.
constexpr uint32_t kCheckPair = kTextBase + 0x47778u, kUntransform = kTextBase + 0x47394u;
constexpr uint32_t kTransform = kTextBase + 0x47438u, kIsectPlane = kTextBase + 0x474e8u;
constexpr uint32_t kCalcArea = kTextBase + 0x475f0u, kSetBumperTimeouts = kTextBase + 0x3eb4cu;

// The record lies inside the car record, so the SimComm must already point to a car.
uint32_t record(PPCContext* ctx, uint32_t comm) { return rd32(ctx, comm + kCommCar) + kCarCollision; }
// The chassis object of a SimComm's car.
uint32_t comm_chassis(PPCContext* ctx, uint32_t comm) { return car::chassis(ctx, rd32(ctx, comm + kCommCar)); }

uint32_t outcode(Vec3 p, Vec3 lo, Vec3 hi) {
    uint32_t c = 0;
    if (lo.x > p.x) c |= 1;
    if (p.x > hi.x) c |= 2;
    if (lo.y > p.y) c |= 4;
    if (p.y > hi.y) c |= 8;
    if (lo.z > p.z) c |= 16;
    if (p.z > hi.z) c |= 32;
    return c;
}

// isect_plane into slot; true when the result's other coordinate (z when
// crossing an x side, x when crossing a z side) lies within the box.
bool crossing(PPCContext* ctx, uint32_t a, uint32_t b, uint32_t slot, bool x_side, float plane, Vec3 lo, Vec3 hi,
              uint32_t site) {
    // Byte offset of the coordinate that is cut, x at +0 or z at +8. isect_plane gets that
    // coordinate of both ends in f1 and f2 and the plane's position in f3.
    const uint32_t axis = x_side ? 0 : 8;
    ctx->r[3] = a;
    ctx->r[4] = b;
    ctx->r[5] = slot;
    ctx->f[1] = rd_f32(ctx, a + axis);
    ctx->f[2] = rd_f32(ctx, b + axis);
    ctx->f[3] = plane;
    call(ctx, kIsectPlane, site);
    const float other = rd_f32(ctx, slot + (x_side ? 8 : 0));
    const float low = x_side ? lo.z : lo.x, high = x_side ? hi.z : hi.x;
    // Written as negated comparisons so that a crossing exactly on a box corner is accepted.
    // Height is not looked at.
    return !(other < low) && !(other > high);
}

// The report of the box car's or the footprint car's collision.
void report(PPCContext* ctx, uint32_t r, float strength, float t, Vec3 force, Vec3 point, uint32_t other, bool word_first) {
    // A set lock freezes the report. Otherwise a strictly greater strength is needed to replace
    // it, so of two equal collisions the first one stays.
    if (rd32(ctx, r + kReportLock) != 0 || !(strength > rd_f32(ctx, r + kReportStrength))) return;
    wr_f32(ctx, r + kReportStrength, strength);
    // The flag changes only the order of these two stores; the record ends up the same either way.
    if (word_first) {
        wr32(ctx, r + kReportWord, 0);
        wr_f32(ctx, r + kReportTime, t);
    } else {
        wr_f32(ctx, r + kReportTime, t);
        wr32(ctx, r + kReportWord, 0);
    }
    wr_vec(ctx, r + kReportForce, force);
    wr_vec(ctx, r + kReportPoint, point);
    wr32(ctx, r + kReportOther, other);
}

void check_pair(PPCContext* ctx, uint32_t a, uint32_t b) {
    // The scratch vectors live in the 192-byte guest frame that the caller has entered, because
    // the guest routines take addresses. pts starts at +16, x0 at +64, x1 at +76, list at +88, tmp
    // at +112 and tmp2 at +124. The list has room for six pointers, which is four corners and two
    // crossings.
    const uint32_t frame = ctx->r[1];
    const uint32_t pts = frame + 16, x0 = pts + 48, x1 = x0 + 12, list = x1 + 12, tmp = list + 24, tmp2 = tmp + 12;
    const float zero = G(kZero);
    const float t = rd_f32(ctx, rd32(ctx, a + kCommWorld) + game::carsim::world::kTime);
    uint32_t roles[2] = {a, b};
    uint32_t codes[4];
    // The first pass tests a's footprint against b's box, the second swaps the roles. When the
    // loop breaks, roles[0] owns the footprint, roles[1] owns the box, and pts and codes belong to
    // that pass, which the clip relies on.
    for (int pass = 0;; ++pass) {
        const uint32_t ra = record(ctx, roles[0]), rb = record(ctx, roles[1]);
        const uint32_t oa = comm_chassis(ctx, roles[0]), ob = comm_chassis(ctx, roles[1]);
        // A car can appear in several pairs at the same world time, so its world corners are
        // computed once per time and reused.
        if (rd_f32(ctx, ra + kFootprintTime) != t) {
            routine(ctx, kUntransform, 0x477f0u,
                    {ra + kFootprint, ra + kFootprintWorld, oa + obj::kUnivPos, oa + obj::kUnivOrient, 4});
            wr_f32(ctx, ra + kFootprintTime, t);
        }
        // Takes the world corners into the box car's frame, where the box is axis-aligned and a
        // corner can be tested against its faces directly.
        routine(ctx, kTransform, 0x47814u, {ra + kFootprintWorld, pts, ob + obj::kUnivPos, ob + obj::kUnivOrient, 4});
        const Vec3 lo = rd_vec(ctx, rb + kBoxMin), hi = rd_vec(ctx, rb + kBoxMax);
        bool inside = false;
        for (uint32_t k = 0; k < 4; ++k) {
            // Here height counts: a code of zero needs the corner inside in y as well as in x and
            // z.
            codes[k] = outcode(rd_vec(ctx, pts + 12 * k), lo, hi);
            inside |= codes[k] == 0;
        }
        // One corner inside is enough. If neither pass finds one, the pair ends without an impulse
        // or a report.
        if (inside) break;
        if (pass == 1) return;
        std::swap(roles[0], roles[1]);
    }
    const uint32_t ca = roles[0], cb = roles[1];
    const uint32_t ra = record(ctx, ca), rb = record(ctx, cb);
    const uint32_t oa = comm_chassis(ctx, ca), ob = comm_chassis(ctx, cb);
    const Vec3 lo = rd_vec(ctx, rb + kBoxMin), hi = rd_vec(ctx, rb + kBoxMax);

    // Clip the footprint against the box in x and z.
    uint32_t entries = 0, slots = 0;
    const uint32_t slot_at[2] = {x0, x1};
    // Walks the edges in order and appends a corner before the crossing on the edge that leaves
    // it, so the list keeps the polygon's outline order that calc_area needs.
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t j = (k + 1) & 3;
        const uint32_t pk = pts + 12 * k, pj = pts + 12 * j;
        // The mask 0x33 keeps the x and z bits and drops the y bits, so from here on a corner
        // above or below the box still belongs to the polygon.
        if ((codes[k] & 0x33) == 0) wr32(ctx, list + 4 * entries++, pk);
        // The set bits are the faces that separate the two ends. An edge whose ends differ in y
        // alone passes this test but matches neither branch below, so it adds no crossing.
        const uint32_t e = codes[k] ^ codes[j];
        if (e == 0 || slots == 2) continue;
        const uint32_t slot = slot_at[slots];
        bool accepted = false;
        // The x face is tried first and the z face only if the x crossing falls outside the box.
        // With codes 0 and 33, e is 33: lo.x is cut first, and if z there is beyond hi.z, the edge
        // is cut at hi.z instead. An edge gives at most one crossing.
        if (e & 3) {
            accepted = crossing(ctx, pk, pj, slot, true, (e & 1) ? lo.x : hi.x, lo, hi, 0x47990u);
            if (!accepted && (e & 0x30))
                accepted = crossing(ctx, pk, pj, slot, false, (e & 16) ? lo.z : hi.z, lo, hi, 0x479f0u);
        } else if (e & 0x30) {
            accepted = crossing(ctx, pk, pj, slot, false, (e & 16) ? lo.z : hi.z, lo, hi, 0x47a50u);
        }
        if (accepted) {
            wr32(ctx, list + 4 * entries++, slot);
            ++slots;
        }
    }
    // The chord needs exactly two crossings and the area at least three vertices; one corner
    // inside with its two crossings just makes three. Other shapes are counted in a global word
    // and dropped before either car is changed.
    if (slots != 2 || entries < 3) {
        wr32(ctx, kClipFailures, rd32(ctx, kClipFailures) + 1);
        return;
    }
    // Called for both cars once the clip has succeeded, so it also runs when the normalize below
    // returns 0 and no impulse follows.
    routine(ctx, kSetBumperTimeouts, 0x47b00u, {ca});
    routine(ctx, kSetBumperTimeouts, 0x47b0cu, {cb});
    ctx->r[3] = list;
    // The end address is exclusive: one word past the last pointer.
    ctx->r[4] = list + 4 * entries;
    call(ctx, kCalcArea, 0x47b20u);
    const float area = ctx->f[1];
    // Only the box car's stiffness enters, and both reports use this same strength. Multiplying by
    // the time step then gives the impulse's size.
    const float strength = rd_f32(ctx, rb + kStiffness) * area;
    const float j = rd_f32(ctx, rd32(ctx, oa + obj::kWorld) + game::carsim::world::kDt) * strength;

    const Vec3 p0 = rd_vec(ctx, x0), p1 = rd_vec(ctx, x1);
    const Vec3 e = sub(p1, p0);
    // The chord turned a quarter in the horizontal plane, with height dropped. A chord of (3, 0,
    // 4) gives (-4, 0, 3), which normalizes to (-0.8, 0, 0.6).
    wr_vec(ctx, tmp, {-e.z, zero, e.x});
    if (routine(ctx, game::libs::kQuickNormalize, 0x47b74u, {tmp}) == 0) return;
    Vec3 impulse = mul(rd_vec(ctx, tmp), j);
    // The chord's midpoint, relative to B's origin and in B's frame, serves as B's lever arm.
    const Vec3 m = mul(add(p0, p1), G(kHalf));
    // The impulse is the push on B, so it must point from the contact towards B's origin. A
    // positive product with m means it points outward and is turned round; y is already zero and
    // needs no change.
    if (dot(impulse, m) > zero) {
        impulse.x = -impulse.x;
        impulse.z = -impulse.z;
    }
    // A's contact point.
    wr_vec(ctx, tmp, m);
    // The orientation matrix takes world vectors to the body frame and its transpose takes them
    // back. The midpoint goes from B's frame to the world and then into A's, because A's
    // velocities and impulses are kept in A's own frame.
    routine(ctx, game::libs::kTransposedTimesVector, 0x47c10u, {tmp2, tmp, ob + obj::kUnivOrient});
    const Vec3 wp = add(rd_vec(ctx, tmp2), rd_vec(ctx, ob + obj::kUnivPos));
    wr_vec(ctx, tmp, sub(wp, rd_vec(ctx, oa + obj::kUnivPos)));
    routine(ctx, game::libs::kMatrixTimesVector, 0x47c40u, {tmp2, tmp, oa + obj::kUnivOrient});
    const Vec3 ra_pt = rd_vec(ctx, tmp2);
    // Closing speed in B's frame.
    const Vec3 va = add(rd_vec(ctx, oa + obj::kVel), cross(rd_vec(ctx, oa + obj::kAngVel), ra_pt));
    wr_vec(ctx, tmp, va);
    routine(ctx, game::libs::kTransposedTimesVector, 0x47cc0u, {tmp2, tmp, oa + obj::kUnivOrient});
    // A's contact velocity must be in B's frame before it can be compared with vb and the impulse.
    routine(ctx, game::libs::kMatrixTimesVector, 0x47cd4u, {tmp, tmp2, ob + obj::kUnivOrient});
    const Vec3 va_b = rd_vec(ctx, tmp);
    const Vec3 vb = add(rd_vec(ctx, ob + obj::kVel), cross(rd_vec(ctx, ob + obj::kAngVel), m));
    // A positive product means B's contact point is already moving away from A's along the push.
    // The impulse is then scaled by half the sum of the two damping values; while the cars still
    // close in, it acts in full.
    if (dot(sub(vb, va_b), impulse) > zero)
        impulse = mul(impulse, (rd_f32(ctx, ra + kDamping) + rd_f32(ctx, rb + kDamping)) * G(kHalf));
    // B's response and report.
    wr_vec(ctx, ob + obj::kImpulse, add(rd_vec(ctx, ob + obj::kImpulse), impulse));
    // Impulses are added to what the chassis already holds, so a car hit in several pairs gets the
    // sum.
    wr_vec(ctx, ob + obj::kAngImpulse, add(rd_vec(ctx, ob + obj::kAngImpulse), cross(m, impulse)));
    wr32(ctx, ob + obj::kImpulsePending, 1);
    const float dt_b = rd_f32(ctx, rd32(ctx, cb + kCommWorld) + game::carsim::world::kDt);
    // Dividing by the time step undoes the multiplication in j, so the report holds a force. Force
    // and point are in B's frame, and the other car is recorded by its SimComm address.
    report(ctx, rb, strength, t, mul(impulse, G(kStale) / dt_b), m, ca, true);
    // A's response and report.
    wr_vec(ctx, tmp, impulse);
    routine(ctx, game::libs::kTransposedTimesVector, 0x47dd0u, {tmp2, tmp, ob + obj::kUnivOrient});
    routine(ctx, game::libs::kMatrixTimesVector, 0x47de4u, {tmp, tmp2, oa + obj::kUnivOrient});
    const Vec3 ja = rd_vec(ctx, tmp);
    // A gets the same impulse with the sign reversed, after it has been turned into A's frame.
    wr_vec(ctx, oa + obj::kImpulse, sub(rd_vec(ctx, oa + obj::kImpulse), ja));
    wr_vec(ctx, oa + obj::kAngImpulse, sub(rd_vec(ctx, oa + obj::kAngImpulse), cross(ra_pt, ja)));
    wr32(ctx, oa + obj::kImpulsePending, 1);
    const float dt_a = rd_f32(ctx, rd32(ctx, ca + kCommWorld) + game::carsim::world::kDt);
    report(ctx, ra, strength, t, mul(ja, G(kStale) / dt_a), ra_pt, cb, false);
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// init_collisions(comm): the car's collision record; the world's range
// widens when this car's box is the largest so far.
uint64_t FN_init_collisions__47208(PPCContext* ctx) {
    const uint32_t comm = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t car = rd32(ctx, comm + kCommCar), w = rd32(ctx, comm + kCommWorld);
    // The set-up pointer comes from the car record, so the car must be built before this runs.
    const uint32_t r = car + kCarCollision, s = rd32(ctx, car + kCarSetup);
    wr_f32(ctx, r + kRadius, G(kZero));
    for (uint32_t k = 0; k < 2; ++k) {
        // The set-up holds the box's low corner at +276 and its high corner at +288. The radius
        // becomes the larger of their distances from the origin: lengths 3 and 7 give 7.
        copy_guest_words(ctx, r + 12 * k, s + 276 + 12 * k, 12);
        const Vec3 v = rd_vec(ctx, r + 12 * k);
        ctx->f[1] = ppc_fma_single(v.z, v.z, ppc_fma_single(v.y, v.y, v.x * v.x));
        call(ctx, kSqrt, 0x47270u + 0x30 * k);
        if (ctx->f[1] > rd_f32(ctx, r + kRadius)) wr_f32(ctx, r + kRadius, ctx->f[1]);
    }
    const float radius = rd_f32(ctx, r + kRadius);
    // The world's radius only grows here. The squared range is derived from it and must be written
    // together with it, since do_collisions compares squared distances and takes no root.
    if (radius > rd_f32(ctx, w + game::carsim::world::kCollisionRadius)) {
        wr_f32(ctx, w + game::carsim::world::kCollisionRadius, radius);
        wr_f32(ctx, w + game::carsim::world::kCollisionRangeSq, (radius * radius) * G(kRangeFactor));
    }
    const float sc = G(kFootprintScale), y = G(kZero);
    const Vec3 lo = rd_vec(ctx, r + kBoxMin), hi = rd_vec(ctx, r + kBoxMax);
    // The corners go round the rectangle so that neighbours in the array share an edge;
    // check_pair's clip walks them as k and k + 1 and would cut diagonals in another order.
    const Vec3 corners[4] = {{lo.x * sc, y, hi.z * sc}, {hi.x * sc, y, hi.z * sc}, {hi.x * sc, y, lo.z * sc},
                             {lo.x * sc, y, lo.z * sc}};
    for (uint32_t k = 0; k < 4; ++k) wr_vec(ctx, r + kFootprint + 12 * k, corners[k]);
    // Eight bytes cover both kStiffness and kDamping.
    copy_guest_words(ctx, r + kStiffness, s + 300, 8);
    // Puts the stamp behind the current time so that the first pair test computes the world
    // corners instead of using unset ones.
    wr_f32(ctx, r + kFootprintTime, rd_f32(ctx, w + game::carsim::world::kTime) - G(kStale));
    // Clears the whole report block, lock included. With strength at zero, the first collision of
    // positive strength is recorded.
    kernel(ctx, kMemSet, 0x47370u, {r + kReportLock, 0, kReportBlock});
    frame_leave(ctx, 32);
    return 0;
}

// do_collisions(world): every pair within range once, in list order.
uint64_t FN_do_collisions__48028(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    frame_enter(ctx, 32);
    const float range = rd_f32(ctx, w + game::carsim::world::kCollisionRangeSq);
    // Stops at the last SimComm, which has no later car to pair with. The inner loop starts after
    // a, so a pair comes up once and not again in reverse.
    for (uint32_t a = rd32(ctx, w + game::carsim::world::kFirstSimcomm); a != 0 && rd32(ctx, a + kCommNext) != 0;
         a = rd32(ctx, a + kCommNext)) {
        if (rd8(ctx, a + kTestsOff) != 0 || rd8(ctx, a + kCollisionsOff) != 0) continue;
        const Vec3 pa = rd_vec(ctx, comm_chassis(ctx, a) + obj::kUnivPos);
        for (uint32_t b = rd32(ctx, a + kCommNext); b != 0; b = rd32(ctx, b + kCommNext)) {
            if (rd8(ctx, b + kCollisionsOff) != 0) continue;
            const Vec3 d = sub(pa, rd_vec(ctx, comm_chassis(ctx, b) + obj::kUnivPos));
            const float d2 = ppc_fma_single(d.z, d.z, ppc_fma_single(d.x, d.x, d.y * d.y));
            // A distance exactly at the range is still tested. The earlier car in the list is
            // passed first, so its footprint is tried first.
            if (!(d2 > range)) routine(ctx, kCheckPair, 0x480e8u, {a, b});
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

// check_collision_pair(a, b).
uint64_t FN_check_collision_pair__47778(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4];
    // check_pair places its scratch vectors relative to r1, so the frame must be entered before
    // the call.
    frame_enter(ctx, 192);
    check_pair(ctx, a, b);
    frame_leave(ctx, 192);
    return 0;
}

// untransform_multiples(src, dst, t, M, n): dst = Mᵀ·p + t per point.
uint64_t FN_untransform_multiples__47394(PPCContext* ctx) {
    uint32_t src = ctx->r[3], dst = ctx->r[4];
    const Vec3 t = rd_vec(ctx, ctx->r[5]);
    float m[9];
    for (uint32_t i = 0; i < 9; ++i) m[i] = rd_f32(ctx, ctx->r[6] + 4 * i);
    // The count is signed, so zero or a negative count writes nothing. A point is read in full
    // before its result is stored, so src and dst may be the same array.
    for (int32_t n = static_cast<int32_t>(ctx->r[7]); n > 0; --n, src += 12, dst += 12) {
        const Vec3 p = rd_vec(ctx, src);
        wr_vec(ctx, dst,
               {ppc_fma_single(m[6], p.z, ppc_fma_single(m[3], p.y, ppc_fma_single(m[0], p.x, t.x))),
                ppc_fma_single(m[7], p.z, ppc_fma_single(m[4], p.y, ppc_fma_single(m[1], p.x, t.y))),
                ppc_fma_single(m[8], p.z, ppc_fma_single(m[5], p.y, ppc_fma_single(m[2], p.x, t.z)))});
    }
    return 0;
}

// transform_multiples(src, dst, t, M, n): dst = M·(p − t) per point.
uint64_t FN_transform_multiples__47438(PPCContext* ctx) {
    uint32_t src = ctx->r[3], dst = ctx->r[4];
    const Vec3 t = rd_vec(ctx, ctx->r[5]);
    float m[9];
    for (uint32_t i = 0; i < 9; ++i) m[i] = rd_f32(ctx, ctx->r[6] + 4 * i);
    for (int32_t n = static_cast<int32_t>(ctx->r[7]); n > 0; --n, src += 12, dst += 12) {
        // The translation is removed before the rotation, the reverse of untransform_multiples'
        // order. For a pure rotation M the two functions undo each other, apart from rounding.
        const Vec3 d = sub(rd_vec(ctx, src), t);
        wr_vec(ctx, dst,
               {ppc_fma_single(m[2], d.z, ppc_fma_single(m[0], d.x, m[1] * d.y)),
                ppc_fma_single(m[5], d.z, ppc_fma_single(m[3], d.x, m[4] * d.y)),
                ppc_fma_single(m[8], d.z, ppc_fma_single(m[6], d.x, m[7] * d.y))});
    }
    return 0;
}

// isect_plane(A, B, out, a, b, c): where AB crosses the plane at c, from
// the end farther from it; that end itself when it lies on the plane.
uint64_t FN_isect_plane__474e8(PPCContext* ctx) {
    uint32_t pa = ctx->r[3], pb = ctx->r[4];
    const uint32_t out = ctx->r[5];
    float a = ctx->f[1], b = ctx->f[2];
    const float c = ctx->f[3], zero = G(kZero);
    auto magnitude = [zero](float x) { return zero > x ? -x : x; };
    // After the swap a is the farther end, so a zero distance below means both ends lie on the
    // plane, which keeps that case away from the division.
    if (magnitude(c - b) > magnitude(c - a)) {
        std::swap(pa, pb);
        std::swap(a, b);
    }
    if (c - a == zero) {
        copy_guest_words(ctx, out, pa, 12);
        return 0;
    }
    // With ends at 1 and 5 and the plane at 2, the swap makes a = 5 and b = 1, so f = (2 - 5) / (1
    // - 5) = 0.75 and the point is 5 - 4 * 0.75 = 2. The ends must differ along this axis;
    // check_pair passes ends on different sides of the face.
    const float f = (c - a) / (b - a);
    const Vec3 va = rd_vec(ctx, pa), vb = rd_vec(ctx, pb);
    wr_vec(ctx, out, {va.x + (vb.x - va.x) * f, va.y + (vb.y - va.y) * f, va.z + (vb.z - va.z) * f});
    return 0;
}

// calc_area(first, end): half the length of the summed cross products of
// the triangles (E0, E1, E2), (E2, E3, E4), ...
uint64_t FN_calc_area__475f0(PPCContext* ctx) {
    const uint32_t first = ctx->r[3], end = ctx->r[4];
    // The range holds four-byte pointers to points, not the points themselves. Fewer than three of
    // them enclose nothing and give zero.
    if (first + 12 > end) {
        ctx->f[1] = G(kZero);
        return 0;
    }
    const uint32_t n = (end - first) / 4;
    frame_enter(ctx, 16);
    Vec3 sum{0, 0, 0};
    for (uint32_t j = 0; j + 1 < n; j += 2) {
        const Vec3 p = rd_vec(ctx, rd32(ctx, first + 4 * j)), q = rd_vec(ctx, rd32(ctx, first + 4 * (j + 1)));
        // With an even count the last triangle wraps to the first entry: for four entries the
        // second triangle is (E2, E3, E0).
        const Vec3 r = rd_vec(ctx, rd32(ctx, first + 4 * (j + 2 == n ? 0 : j + 2)));
        const Vec3 e1 = sub(q, p), e2 = sub(r, q);
        const Vec3 c{ppc_fma_single(e1.y, e2.z, -(e2.y * e1.z)), ppc_fma_single(e1.z, e2.x, -(e1.x * e2.z)),
                     ppc_fma_single(e1.x, e2.y, -(e1.y * e2.x))};
        sum = j == 0 ? c : add(sum, c);
    }
    // The cross products are summed as vectors, so the points must run in one direction round the
    // outline or the triangles would cancel. For a unit square both products have length 1, the
    // sum has length 2, and half of that is the area, 1.
    ctx->f[1] = ppc_fma_single(sum.z, sum.z, ppc_fma_single(sum.y, sum.y, sum.x * sum.x));
    call(ctx, kSqrt, 0x476f0u);
    ctx->f[1] = ctx->f[1] * G(kHalf);
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_init_collisions__47208),       GAME_ROW(FN_do_collisions__48028),
    GAME_ROW(FN_check_collision_pair__47778),  GAME_ROW(FN_untransform_multiples__47394),
    GAME_ROW(FN_transform_multiples__47438),   GAME_ROW(FN_isect_plane__474e8),
    GAME_ROW(FN_calc_area__475f0),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
