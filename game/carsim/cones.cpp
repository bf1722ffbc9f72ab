// Traffic cones: collision areas and objects (Col_*), the per-frame hit
// tests of the player's car against the resting cones of its area, and the
// flight of hit cones until they come to rest on their side and go back into
// the area grid. The lists never write through a missing neighbour.
#include <atomic>
#include <cstdio>

#include "base/line_cap.h"
#include "game/camera/camera.h"
#include "game/camera/effects.h"
#include "game/carsim/contact.h"
#include "game/carsim/driver.h"
#include "game/frontend/race.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/scene/scene.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;
using carsim::kCos;
using carsim::kFindQuad;
using carsim::kInitContacttyp;
using carsim::kSin;

// Entry addresses of the routines below; each offset is the number that ends the routine's name.
// They call one another through these addresses, with arguments from r3 upward, a result in r3 and
// floats in f1, so a changed signature must be matched at every call by address.
constexpr uint32_t kColTestArea = kTextBase + 0xe804u, kColAddObjectToArea = kTextBase + 0xe850u,
                   kColUnlink = kTextBase + 0xe894u, kColAddObject = kTextBase + 0xe904u,
                   kColTestBox = kTextBase + 0xee8cu, kColHitCone = kTextBase + 0xef14u,
                   kColMoveCones = kTextBase + 0xf0f4u, kColBounce = kTextBase + 0xeb60u, kColTip = kTextBase + 0xe9e8u,
                   kColRotate = kTextBase + 0xf000u, kColNormalize = kTextBase + 0xea48u, kCross = kTextBase + 0xe990u;
using libs::kMemMove;

// Heads of the two global lists: cars, chained through kCarNext, and cones in flight, chained
// through kNext and kPrev. Resting cones are on neither; they hang on the kConeList of their area.
constexpr uint32_t kColCars = 0x181a50u, kMovingCones = 0x181a54u;
constexpr uint32_t kBoxCorners = 0x17a680u, kTipMatrix = 0x17a650u, kGroundNormal = 0x17a6b0u;
// Float words read through G. Some serve twice: kSpinRange feeds the random spin and also lowers
// the search point in Col_MakeCones, and kGround is both the contact height and the z of a stood
// cone's first row. Changing one changes both uses.
constexpr uint32_t kSpinRange = 0x10f538u, kSearchF3 = 0x10f53cu, kSearchF1 = 0x10f540u,
                   kSearchF2 = 0x10f544u, kPolygonWord = 0x10f548u, kLaunchScale = 0x10f54cu, kLaunchUp = 0x10f550u,
                   kHitDistance = 0x10f55cu, kGround = 0x10f524u, kTiny = 0x10f528u, kSecretRadius = 0x10f52cu,
                   kBounce = 0x10f530u, kGravity = 0x10f554u, kRestSpeed = 0x10f558u;
// One word, three roles: the damping factor of a bounce, the least vertical
// normal component a cone comes to rest on, and the offset of the random
// spin steps.
constexpr uint32_t kDamping = 0x10f534u;
constexpr uint32_t kMsgOffMesh = 0x10f560u, kMsgValue = 0x10f57bu, kMsgAfter = 0x10f580u;

// ColArea and Cobj fields.
constexpr uint32_t kAreaSize = 32, kNeighbourA = 0, kNeighbourB = 4, kConeList = 8, kCarList = 12, kLow = 16, kHigh = 24;
// Cars and cones share one record size but use bytes 16 to 39 differently. In a car they hold the
// next-car link and the previous position, in a cone the velocity and the spin steps. Writing a
// velocity to a car would therefore destroy its link in the car list.
constexpr uint32_t kCobjSize = 832, kNext = 0, kPrev = 4, kArea = 8, kCarNext = 16, kPrevPos = 20, kVelocity = 16,
                   kSpin = 28, kSearch = 40, kDrawable = 828;  // +828: the cone's pod
constexpr uint32_t kNoQuadSearch = 0x100, kPrintCones = 0x200;

// The object holds no position of its own: the way goes from object to pod to matrix. The matrix
// is nine rotation floats followed by the position at +36, so moving the matrix moves both the
// drawn cone and the tested one.
uint32_t matrix_of(PPCContext* ctx, uint32_t obj) { return rd32(ctx, rd32(ctx, obj + kDrawable) + scene::kPodMatrix); }
uint32_t position_of(PPCContext* ctx, uint32_t obj) { return matrix_of(ctx, obj) + 36; }
// List 0 is the cones; any other value selects the cars.
uint32_t list_head(uint32_t area, uint32_t list) { return area + (list == 0 ? kConeList : kCarList); }
// Area 0 answers false without a call, so callers can pass an absent neighbour straight in.
bool in_area(PPCContext* ctx, uint32_t point, uint32_t area, uint32_t site) {
    return area != 0 && routine(ctx, kColTestArea, site, {point, area}) != 0;
}
// For cars only, since the list is fixed at 1. The unlink must come first: filing overwrites kNext
// and kPrev, and the old neighbours would keep pointing at the object.
void move_to(PPCContext* ctx, uint32_t obj, uint32_t area) {
    routine(ctx, kColUnlink, 0xf1e0u, {obj});
    routine(ctx, kColAddObjectToArea, 0xf1f0u, {obj, area, 1});
}
void copy3(PPCContext* ctx, uint32_t to, uint32_t from) { copy_guest_words(ctx, to, from, 12); }

// The objects are the zone's: a count whose bytes do not fit in a word, or
// a zone too full for them, makes none (rather than writing the records
// from a wrapped size or from address 0).
std::atomic<uint32_t> g_refusal_lines{0};
constexpr uint32_t kRefusalLineCap = 8;
// Both makers share one counter, so the cap covers their reports together. The line numbered 8
// carries the note that later ones are suppressed.
void report_refusal(const char* what, uint32_t n) {
    uint32_t line = 0;
    if (take_capped_line(g_refusal_lines, kRefusalLineCap, &line))
        std::fprintf(stderr, "[carsim] %s (%u): none made%s\n", what, n,
                     line == kRefusalLineCap ? " (further reports suppressed)" : "");
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;

extern "C" {

uint64_t FN_Col_Init__0ee18(PPCContext* ctx) {
    // Only the two heads are cleared; objects and area lists stay as they are. This has to precede
    // Col_AddCar, which chains each new car onto whatever the head holds.
    wr32(ctx, kColCars, 0);
    wr32(ctx, kMovingCones, 0);
    return 0;
}

// Col_testarea(r3 point, r4 area) -> 1 when inside (bounds included).
uint64_t FN_Col_testarea__0e804(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], a = ctx->r[4];
    const float x = rd_f32(ctx, p), z = rd_f32(ctx, p + 8);
    // The low corner is the x, z pair at +16 and the high corner the pair at +24; height plays no
    // part. With inclusive bounds a point on a shared edge lies in both areas, and Col_AddObject
    // then takes the one with the lower index.
    ctx->r[3] = rd_f32(ctx, a + kLow) <= x && x <= rd_f32(ctx, a + kHigh) && rd_f32(ctx, a + kLow + 4) <= z &&
                z <= rd_f32(ctx, a + kHigh + 4);
    return 0;
}

// Pushes the object at the front. With A as head, adding B gives B.next = A, A.prev = B and head =
// B. The object must already be off any other list, because its old links are overwritten without
// being followed.
uint64_t FN_Col_AddObjectToArea__0e850(PPCContext* ctx) {
    const uint32_t obj = ctx->r[3], area = ctx->r[4], head = list_head(area, ctx->r[5]);
    const uint32_t old = rd32(ctx, head);
    wr32(ctx, obj + kArea, area);
    wr32(ctx, obj + kPrev, 0);
    wr32(ctx, obj + kNext, old);
    wr32(ctx, head, obj);
    if (old != 0) wr32(ctx, old + kPrev, obj);
    return 0;
}

// Needs no list number: it compares the object with both heads of its area and advances the one
// that matches. For an object in mid-list neither matches and only the neighbours are joined. A
// cone in flight has area 0, so the caller has to correct kMovingCones itself.
uint64_t FN_Col_UnlinkCobj__0e894(PPCContext* ctx) {
    const uint32_t obj = ctx->r[3];
    const uint32_t next = rd32(ctx, obj + kNext), prev = rd32(ctx, obj + kPrev), area = rd32(ctx, obj + kArea);
    if (next != 0) wr32(ctx, next + kPrev, prev);
    if (prev != 0) wr32(ctx, prev + kNext, next);
    if (area != 0) {
        if (rd32(ctx, area + kConeList) == obj) wr32(ctx, area + kConeList, next);
        if (rd32(ctx, area + kCarList) == obj) wr32(ctx, area + kCarList, next);
    }
    // Area 0 is the mark of an unfiled object, which Col_TestCollisions looks for on cars. The
    // cleared links also let Col_Cone_HitCone put the cone at the head of another list without
    // setting kPrev.
    wr32(ctx, obj + kArea, 0);
    wr32(ctx, obj + kNext, 0);
    wr32(ctx, obj + kPrev, 0);
    return 0;
}

// Col_AddObject(r3 object, r4 list) -> 1 when filed in the first area
// that holds the object's position.
uint64_t FN_Col_AddObject__0e904(PPCContext* ctx) {
    const uint32_t obj = ctx->r[3], list = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t track = rd32(ctx, kTrackData);
    const int32_t count = static_cast<int32_t>(rd32(ctx, track + racing::track::kAreaCount));
    const uint32_t areas = rd32(ctx, track + racing::track::kAreas);
    uint32_t filed = 0;
    // The scan stops at the first match. The count is signed, so zero or a negative value files
    // nothing; then 0 is returned and the object's links are left untouched.
    for (int32_t i = 0; i < count && !filed; ++i) {
        const uint32_t area = areas + kAreaSize * static_cast<uint32_t>(i);
        if (in_area(ctx, position_of(ctx, obj), area, 0xe940u)) {
            routine(ctx, kColAddObjectToArea, 0xe960u, {obj, area, list});
            filed = 1;
        }
    }
    frame_leave(ctx, 32);
    ctx->r[3] = filed;
    return 0;
}

uint64_t FN_Col_AddCar__0ee30(PPCContext* ctx) {
    const uint32_t model = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t obj = routine(ctx, game::scene::kMsMyAlloc, 0xee44u, {kCobjSize, 0});
    // On failure the car list is unchanged and r3 is 0.
    if (obj == 0) {
        report_refusal("no memory for the car's collision object", 1);
        frame_leave(ctx, 32);
        ctx->r[3] = 0;
        return 0;
    }
    wr32(ctx, obj + kDrawable, rd32(ctx, rd32(ctx, model + 16) + effects::kGroupFirstPod));
    // The car is not filed here. Area 0 makes the next Col_TestCollisions file it and set its
    // previous position, which is not written here either.
    wr32(ctx, obj + kArea, 0);
    wr32(ctx, obj + kCarNext, rd32(ctx, kColCars));
    wr32(ctx, kColCars, obj);
    frame_leave(ctx, 32);
    ctx->r[3] = obj;
    return 0;
}

// Col_MakeCones(r3 the cone model's pod group, r4 first matrix, r5 count).
uint64_t FN_Col_MakeCones__0ebe0(PPCContext* ctx) {
    const uint32_t group = ctx->r[3], matrices = ctx->r[4], n = ctx->r[5];
    constexpr uint32_t kFrame = 64, kPos = 32;
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1];
    // 0xffffffff / 832 is 5162220, the largest count accepted. One more would wrap n * kCobjSize
    // to a small size, and the loop would write far past the block.
    if (n > 0xffffffffu / kCobjSize) {
        report_refusal("cone count too large for the zone", n);
        wr32(ctx, scene::kCones, 0);
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t drawables = routine(ctx, game::scene::kMsMyAlloc, 0xec10u, {n * scene::kPodSize, 0});
    const uint32_t objects = routine(ctx, game::scene::kMsMyAlloc, 0xec20u, {n * kCobjSize, 0});
    // Cleared before the results are checked, so a refusal leaves an empty cone list rather than
    // an old one. With n = 0 a null block is no failure and the loop simply does not run.
    wr32(ctx, scene::kCones, 0);
    if (n != 0 && (drawables == 0 || objects == 0)) {
        report_refusal("no memory for the cones", n);
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t player = rd32(ctx, kPlayerSimComm);
    const uint32_t q = rd32(ctx, rd32(ctx, rd32(ctx, rd32(ctx, player + comm::kCar)) + 508) + 24);
    const uint32_t flags = rd32(ctx, rd32(ctx, kTrackData) + racing::track::kFlags);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t d = drawables + scene::kPodSize * k, o = objects + kCobjSize * k, m = matrices + scene::kMatrixSize * k;
        // Each cone gets its own copy of the model's first pod, because the matrix pointer in it
        // differs per cone. The matrices are not copied: the pod points into the caller's array,
        // which must outlive the cones.
        kernel(ctx, kMemMove, 0xec60u, {d, rd32(ctx, group + effects::kGroupFirstPod), scene::kPodSize});
        wr32(ctx, d + scene::kPodMatrix, m);
        wr32(ctx, o + kDrawable, d);
        // Filing reads the position through the drawable and its matrix, so both must be set by
        // now. The result is ignored: a cone outside every area is still drawn, but no car is
        // tested against it.
        routine(ctx, kColAddObject, 0xec80u, {o, 0});
        // Pushed at the front, so the list runs backwards: three cones are chained 2, 1, 0.
        wr32(ctx, d + scene::kPodNext, rd32(ctx, scene::kCones));
        wr32(ctx, scene::kCones, d);
        // The call below fills the eight argument registers r3 to r10; these five zero words are
        // the further arguments, passed on the stack.
        for (uint32_t i = 0; i < 5; ++i) wr32(ctx, frame + kStackArgs + 4 * i, 0);
        ctx->f[1] = G(kSearchF1);
        ctx->f[2] = G(kSearchF2);
        ctx->f[3] = G(kSearchF3);
        routine(ctx, kInitContacttyp, 0xecc0u,
                {o + kSearch, rd32(ctx, player + 924), rd32(ctx, player + 928), rd32(ctx, player + 932),
                 rd32(ctx, player + 936), rd32(ctx, q + 32), 0, 0});
        // The search takes z with the opposite sign to the matrix, here and in Col_MoveCones.
        wr_f32(ctx, frame + kPos, rd_f32(ctx, m + 36));
        wr_f32(ctx, frame + kPos + 4, rd_f32(ctx, m + 40) - G(kSpinRange));
        wr_f32(ctx, frame + kPos + 8, -rd_f32(ctx, m + 44));
        // The search record keeps a pointer into this stack frame, which is valid only until the
        // return. Whoever searches again must first store a new one, as Col_MoveCones does.
        wr32(ctx, o + kSearch + 48, frame + kPos);
        if ((flags & kNoQuadSearch) == 0) {
            // Without a quad the cone keeps the rotation it was given and only a message is
            // printed. Otherwise it is stood on the normal at +40 of the record that the search
            // left at +4.
            if (routine(ctx, kFindQuad, 0xed20u, {o + kSearch}) == 0) {
                // This condition bit tells a variadic callee whether float registers carry
                // arguments: cleared for plain text, set below where f1 holds a value.
                ctx->cr &= ~kCrFloatArgs;
                kernel(ctx, kPrintf, 0xed30u, {kMsgOffMesh});
            } else {
                routine(ctx, kColNormalize, 0xed50u, {m, rd32(ctx, o + kSearch + 4) + 40});
            }
        }
        if (flags & kPrintCones) {
            for (uint32_t i = 0; i < 12; ++i) {
                ctx->f[1] = rd_f32(ctx, m + 4 * i);
                ctx->cr |= kCrFloatArgs;
                kernel(ctx, kPrintf, 0xed80u, {kMsgValue});
            }
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0xeda0u, {kMsgAfter});
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Col_TestBox(r3 point, r4 car matrix) -> the region test of the car's footprint.
uint64_t FN_Col_TestBox__0ee8c(PPCContext* ctx) {
    // Builds the polygon in the frame: one leading word, then an x, z pair per corner, so corner 2
    // lands at +20 and +24. Height is dropped here; it counts only in the distance test that
    // Col_TestCollisions makes first.
    const uint32_t point = ctx->r[3], matrix = ctx->r[4];
    constexpr uint32_t kFrame = 80, kPolygon = 8, kCorner = 48;
    frame_enter(ctx, kFrame);
    const uint32_t poly = ctx->r[1] + kPolygon, corner = ctx->r[1] + kCorner;
    wr_f32(ctx, poly, G(kPolygonWord));
    for (uint32_t k = 0; k < 4; ++k) {
        routine(ctx, game::libs::kPointTransform, 0xeec0u, {corner, kBoxCorners + 12 * k, matrix});
        wr32(ctx, poly + 4 + 8 * k, rd32(ctx, corner));
        wr32(ctx, poly + 8 + 8 * k, rd32(ctx, corner + 8));
    }
    const uint32_t inside = routine(ctx, camera::kTestRegion, 0xef00u, {point, poly});
    frame_leave(ctx, kFrame);
    ctx->r[3] = inside;
    return 0;
}

// Col_Cone_HitCone(r3 cone, r4 car object): the cone launched.
uint64_t FN_Col_Cone_HitCone__0ef14(PPCContext* ctx) {
    const uint32_t cone = ctx->r[3], car = ctx->r[4];
    frame_enter(ctx, 32);
    // Unlinking comes first, as it needs the cone's area and links and leaves them 0. While in
    // flight the cone is on no area list, so no car can hit it again.
    routine(ctx, kColUnlink, 0xef30u, {cone});
    const uint32_t old = rd32(ctx, kMovingCones);
    wr32(ctx, cone + kNext, old);
    if (old != 0) wr32(ctx, old + kPrev, cone);
    wr32(ctx, kMovingCones, cone);
    const uint32_t p = position_of(ctx, car);
    // The car's movement since its last test gives the direction and strength; the upward part is
    // the same for every hit. This relies on kPrevPos still holding the old position.
    wr_f32(ctx, cone + kVelocity, (rd_f32(ctx, p) - rd_f32(ctx, car + kPrevPos)) * G(kLaunchScale));
    wr_f32(ctx, cone + kVelocity + 4, G(kLaunchUp));
    wr_f32(ctx, cone + kVelocity + 8, (rd_f32(ctx, p + 8) - rd_f32(ctx, car + kPrevPos + 8)) * G(kLaunchScale));
    for (uint32_t i = 0; i < 3; ++i) {
        // f1 carries both the argument and the result, so the range is loaded again for each of
        // the three steps.
        ctx->f[1] = G(kSpinRange);
        call(ctx, effects::kRandf, 0xefa0u);
        wr_f32(ctx, cone + kSpin + 4 * i, ctx->f[1] - G(kDamping));
    }
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_Col_TestCollisions__0f334(PPCContext* ctx) {
    frame_enter(ctx, 32);
    for (uint32_t car = rd32(ctx, kColCars); car != 0; car = rd32(ctx, car + kCarNext)) {
        const uint32_t p = position_of(ctx, car), area = rd32(ctx, car + kArea);
        if (area == 0) {
            routine(ctx, kColAddObject, 0xf360u, {car, 1});
            // Makes the car's movement zero for this frame, so a cone hit right after filing gets
            // no sideways speed from a stale position.
            copy3(ctx, car + kPrevPos, p);
        } else if (!in_area(ctx, p, area, 0xf380u)) {
            // Only the two neighbours are tried, not all areas. A car in neither stays filed where
            // it was and is tried again on the next call.
            const uint32_t a = rd32(ctx, area + kNeighbourA), b = rd32(ctx, area + kNeighbourB);
            if (in_area(ctx, p, a, 0xf3a0u))
                move_to(ctx, car, a);
            else if (in_area(ctx, p, b, 0xf3c0u))
                move_to(ctx, car, b);
        }
    }
    const uint32_t track = rd32(ctx, kTrackData);
    const int32_t count = static_cast<int32_t>(rd32(ctx, track + racing::track::kAreaCount));
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t area = rd32(ctx, track + racing::track::kAreas) + kAreaSize * static_cast<uint32_t>(i);
        // A car meets only the cones of its own area; one just across the border is not tested
        // until the car is filed there.
        for (uint32_t car = rd32(ctx, area + kCarList); car != 0; car = rd32(ctx, car + kNext)) {
            const uint32_t p = position_of(ctx, car), m = matrix_of(ctx, car);
            for (uint32_t cone = rd32(ctx, area + kConeList); cone != 0;) {
                // Read before the test, because a hit moves the cone to the flight list and
                // rewrites its kNext; following that would lead this loop into the cones in
                // flight.
                const uint32_t next = rd32(ctx, cone + kNext);
                const uint32_t q = position_of(ctx, cone);
                const float dx = rd_f32(ctx, p) - rd_f32(ctx, q), dy = rd_f32(ctx, p + 4) - rd_f32(ctx, q + 4),
                            dz = rd_f32(ctx, p + 8) - rd_f32(ctx, q + 8);
                // kHitDistance is compared with a squared distance: offsets of 3, 0 and 4 give 25,
                // not 5. This cheap test spares the footprint test, with its four transforms, for
                // distant cones.
                if (dx * dx + dy * dy + dz * dz < G(kHitDistance) && routine(ctx, kColTestBox, 0xf460u, {q, m}) != 0)
                    routine(ctx, kColHitCone, 0xf470u, {cone, car});
                cone = next;
            }
            // Only after all the cones, since the launch speed is taken from the difference to the
            // old position.
            copy3(ctx, car + kPrevPos, p);
        }
    }
    // Runs last, so a cone hit in this call already makes its first move in it.
    call(ctx, kColMoveCones, 0xf500u);
    frame_leave(ctx, 32);
    return 0;
}

// Col_MoveCones(): every cone in flight moved, spun, bounced, maybe rested.
uint64_t FN_Col_MoveCones__0f0f4(PPCContext* ctx) {
    constexpr uint32_t kFrame = 48, kPos = 8, kNormal = 24;
    frame_enter(ctx, kFrame);
    const uint32_t pos = ctx->r[1] + kPos, normal_local = ctx->r[1] + kNormal;
    for (uint32_t cone = rd32(ctx, kMovingCones); cone != 0;) {
        // Saved first, because a cone that comes to rest is unlinked and filed elsewhere, which
        // replaces its kNext.
        const uint32_t next = rd32(ctx, cone + kNext);
        const uint32_t m = matrix_of(ctx, cone);
        // Velocities are per call, with no time step. The position moves by the old velocity and
        // gravity is taken off afterwards: with a rise of 1 and gravity of 0.25 the cone climbs 1
        // now and 0.75 next time.
        for (uint32_t i = 0; i < 3; ++i)
            wr_f32(ctx, m + 36 + 4 * i, rd_f32(ctx, m + 36 + 4 * i) + rd_f32(ctx, cone + kVelocity + 4 * i));
        wr_f32(ctx, cone + kVelocity + 4, rd_f32(ctx, cone + kVelocity + 4) - G(kGravity));
        routine(ctx, kColRotate, 0xf140u, {cone, m});
        wr_f32(ctx, pos, rd_f32(ctx, m + 36));
        wr_f32(ctx, pos + 4, rd_f32(ctx, m + 40));
        wr_f32(ctx, pos + 8, -rd_f32(ctx, m + 44));
        wr32(ctx, cone + kSearch + 48, pos);
        routine(ctx, kFindQuad, 0xf170u, {cone + kSearch});
        bool touches;
        uint32_t normal;
        // This byte of the search record, not the return value, decides between the quad found and
        // the flat ground plane.
        if (rd8(ctx, cone + kSearch + 33) != 0) {
            const uint32_t quad = rd32(ctx, cone + kSearch + 8), n = rd32(ctx, cone + kSearch + 4) + 40;
            float h = 0, len = 0;
            // Height over the quad's plane, as the dot product of the normal with the offset from
            // a point of the quad. The normal is not yet scaled, so its length counts: 3 above a
            // plane with normal (0, 2, 0) gives 6.
            for (uint32_t i = 0; i < 3; ++i) {
                const float c = rd_f32(ctx, n + 4 * i);
                h = h + (rd_f32(ctx, pos + 4 * i) - rd_f32(ctx, quad + 4 * i)) * c;
                len = len + c * c;
            }
            touches = h < G(kGround);
            // The bounce needs a unit normal. Adding kTiny means that an all-zero normal asks for
            // the root of kTiny, not of 0.
            ctx->f[1] = len + G(kTiny);
            call(ctx, game::libs::kRecipSqrt, 0xf1b0u);
            const float inv = ctx->f[1];
            for (uint32_t i = 0; i < 3; ++i) wr_f32(ctx, normal_local + 4 * i, rd_f32(ctx, n + 4 * i) * inv);
            normal = normal_local;
        } else {
            // Off the quads the ground is level: only the height counts, and the normal is a fixed
            // one.
            touches = rd_f32(ctx, pos + 4) < G(kGround);
            normal = kGroundNormal;
        }
        if (touches) {
            routine(ctx, kColBounce, 0xf200u, {cone + kVelocity, normal});
            // f1 still holds the squared speed returned by the bounce, so no call may come
            // between. A slow cone on a surface too steep for the limit stays in flight and keeps
            // bouncing.
            if (ctx->f[1] < G(kRestSpeed) && rd_f32(ctx, normal + 4) > G(kDamping)) {
                // Standing the cone up rebuilds its rotation from the normal; the tip then lays it
                // over from that known pose. In the other order the tip would be overwritten.
                routine(ctx, kColNormalize, 0xf220u, {m, normal});
                routine(ctx, kColTip, 0xf228u, {m});
                // The head must be advanced before the unlink, which knows only area heads and
                // clears kNext. Otherwise the flight list would still start at a cone now filed in
                // an area.
                if (rd32(ctx, kMovingCones) == cone) wr32(ctx, kMovingCones, rd32(ctx, cone + kNext));
                routine(ctx, kColUnlink, 0xf240u, {cone});
                // Back on an area's cone list, the cone can be hit again.
                routine(ctx, kColAddObject, 0xf250u, {cone, 0});
            }
        }
        cone = next;
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Col_BounceCone(r3 velocity, r4 normal) -> f1 the new squared speed.
uint64_t FN_Col_BounceCone__0eb60(PPCContext* ctx) {
    const uint32_t v = ctx->r[3], n = ctx->r[4];
    // The normal comes with the search's sign of z, the velocity with the matrix's, so z is
    // flipped to match.
    const float nx = rd_f32(ctx, n), ny = rd_f32(ctx, n + 4), nz = -rd_f32(ctx, n + 8);
    float vx = rd_f32(ctx, v), vy = rd_f32(ctx, v + 4), vz = rd_f32(ctx, v + 8);
    const float d = vx * nx + vy * ny + vz * nz;
    // Adds a multiple of the speed along the normal, then damps all three parts. On level ground
    // only the vertical part changes before damping: if kBounce were -2, a velocity of (2, -4, 0)
    // would become (2, 4, 0) times kDamping.
    const float k = G(kBounce) * d;
    vx = (vx + k * nx) * G(kDamping);
    vy = (vy + k * ny) * G(kDamping);
    vz = (vz + k * nz) * G(kDamping);
    wr_f32(ctx, v, vx);
    wr_f32(ctx, v + 4, vy);
    wr_f32(ctx, v + 8, vz);
    // Left squared to save a root; kRestSpeed is therefore a limit on squared speed.
    ctx->f[1] = vx * vx + vy * vy + vz * vz;
    return 0;
}

// Col_TipCone(r3 matrix): the tip matrix applied in the cone's own frame.
uint64_t FN_Col_TipCone__0e9e8(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, 64);
    const uint32_t tip = ctx->r[1] + 8;
    // The 48 bytes are a full matrix: nine rotation floats and a translation. The product goes
    // back into m, so a second call would tip the cone further; Col_MoveCones resets the rotation
    // before each tip.
    copy_guest_words(ctx, tip, kTipMatrix, 48);
    routine(ctx, game::libs::kAffineProduct, 0xea20u, {m, tip, m});
    frame_leave(ctx, 64);
    return 0;
}

// Col_ObjectRotate(r3 cone, r4 matrix): the rotation rows spun by the
// cone's three steps.
uint64_t FN_Col_ObjectRotate__0f000(PPCContext* ctx) {
    const uint32_t cone = ctx->r[3], m = ctx->r[4];
    frame_enter(ctx, 64);
    const uint32_t r = ctx->r[1] + 8;
    float s[3], c[3];
    for (uint32_t i = 0; i < 3; ++i) {
        ctx->f[1] = rd_f32(ctx, cone + kSpin + 4 * i);
        call(ctx, kSin, 0xf020u);
        s[i] = ctx->f[1];
        // Loaded again because the sine came back in f1.
        ctx->f[1] = rd_f32(ctx, cone + kSpin + 4 * i);
        call(ctx, kCos, 0xf030u);
        c[i] = ctx->f[1];
    }
    const float sa = s[0], sb = s[1], sc = s[2], ca = c[0], cb = c[1], cc = c[2];
    // The product Rz * Rx * Ry of rotations about the three axes, with a, b and c the steps for x,
    // y and z. Steps of 0 give the identity; with only b set the rows are (cb, 0, -sb), (0, 1, 0)
    // and (sb, 0, cb).
    const float rows[9] = {sa * sb * sc + cb * cc, ca * sc, sa * cb * sc - sb * cc,
                           sa * sb * cc - cb * sc, ca * cc, sb * sc + sa * cb * cc,
                           ca * sb,                -sa,     ca * cb};
    for (uint32_t i = 0; i < 9; ++i) wr_f32(ctx, r + 4 * i, rows[i]);
    // The result replaces m, so the turn adds up from frame to frame.
    routine(ctx, game::libs::kRowProduct, 0xf0a0u, {m, m, r});
    frame_leave(ctx, 64);
    return 0;
}

// Col_NormalizeCone(r3 matrix, r4 normal): the cone stood on the surface;
// on the skidpad, one stood near the origin unlocks the secret track.
uint64_t FN_Col_NormalizeCone__0ea48(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], n = ctx->r[4];
    frame_enter(ctx, 32);
    const float nx = rd_f32(ctx, n), ny = rd_f32(ctx, n + 4), nz = rd_f32(ctx, n + 8);
    // Only x and y count, because the first row is the normal's x, y part turned by a right angle
    // and scaled to unit length.
    ctx->f[1] = nx * nx + ny * ny + G(kTiny);
    call(ctx, game::libs::kRecipSqrt, 0xea70u);
    const float inv = ctx->f[1];
    // Replaces the whole rotation; the position at +36 stays. A level normal (0, 1, 0) gives a
    // first row of about (-1, 0, kGround) and a second of (0, 1, 0). The normal is stored at the
    // length it came with.
    wr_f32(ctx, m + 0, -ny * inv);
    wr_f32(ctx, m + 4, nx * inv);
    wr_f32(ctx, m + 8, G(kGround));
    wr_f32(ctx, m + 12, nx);
    wr_f32(ctx, m + 16, ny);
    wr_f32(ctx, m + 20, -nz);
    // Completes the axes from the first two rows, so both must be written before it.
    routine(ctx, kCross, 0xeac0u, {m + 24, m, m + 12});
    if (routine(ctx, game::settings::kUiGetTrack, 0xead0u, {}) == kSkidpad) {
        const float x = rd_f32(ctx, m + 36), z = rd_f32(ctx, m + 44);
        // Checked whenever a cone is stood up, at creation as well as after a flight. The limit is
        // on the squared x, z distance: x = 3 and z = 4 count as 25.
        if (x * x + z * z < G(kSecretRadius)) call(ctx, game::race::kActivateSecretTrack, 0xeb00u);
    }
    frame_leave(ctx, 32);
    return 0;
}

// Vector3D_Cross(r3 result, r4 u, r5 v): result := u x v.
uint64_t FN_Vector3D_Cross__0e990(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], u = ctx->r[4], v = ctx->r[5];
    // All six inputs are read before the first write, so the result may overlay either operand.
    // (1, 0, 0) x (0, 1, 0) gives (0, 0, 1).
    const float ux = rd_f32(ctx, u), uy = rd_f32(ctx, u + 4), uz = rd_f32(ctx, u + 8);
    const float vx = rd_f32(ctx, v), vy = rd_f32(ctx, v + 4), vz = rd_f32(ctx, v + 8);
    wr_f32(ctx, out, uy * vz - uz * vy);
    wr_f32(ctx, out + 4, uz * vx - ux * vz);
    wr_f32(ctx, out + 8, ux * vy - uy * vx);
    return 0;
}

}  // extern "C"

namespace {
// One row for each routine defined above; a new one needs its row here. The length passed to kUnit
// is taken from the array and follows by itself.
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Col_testarea__0e804),     GAME_ROW(FN_Col_AddObjectToArea__0e850), GAME_ROW(FN_Col_UnlinkCobj__0e894),
    GAME_ROW(FN_Col_AddObject__0e904),    GAME_ROW(FN_Vector3D_Cross__0e990),      GAME_ROW(FN_Col_TipCone__0e9e8),
    GAME_ROW(FN_Col_NormalizeCone__0ea48), GAME_ROW(FN_Col_BounceCone__0eb60),     GAME_ROW(FN_Col_MakeCones__0ebe0),
    GAME_ROW(FN_Col_Init__0ee18),         GAME_ROW(FN_Col_AddCar__0ee30),          GAME_ROW(FN_Col_TestBox__0ee8c),
    GAME_ROW(FN_Col_Cone_HitCone__0ef14), GAME_ROW(FN_Col_ObjectRotate__0f000),    GAME_ROW(FN_Col_MoveCones__0f0f4),
    GAME_ROW(FN_Col_TestCollisions__0f334),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
