// The bed for the effect objects' tests: the game's rows with the math
// kernels' constants, identity matrix templates, the effect kinds' image
// constants, a guest allocator standing in for the model system's, a
// recolouring stand-in that hands out new pods, scripted random numbers
// (FN_rand, or FN_EF_randf itself for the kinds) and the camera eye.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <set>
#include <vector>

#include "support/bump_allocator.h"
#include "support/draw_constants.h"
#include "support/math_constants.h"
#include "support/translated_bed.h"
#include "guest_matrix.h"

namespace effectstest {

using namespace tessel::testbed;

// Addresses of the routines under test. kRandf runs as the bed's own routine until script_randf
// replaces it, whereas kRand below is faked from the start.
constexpr uint32_t kInit = 0x112a74, kMakeThing = 0x112be8, kIterate = 0x113c68, kIterateList = 0x113bc0,
                   kThread = 0x113b18, kRandf = 0x112a30, kTurnZ = 0x112854, kTurnY = 0x1128e4,
                   kObjectRotate = 0x113464, kTurnFWheel = 0x112974;
// The constructor fakes kRand, kMyAlloc, kRecolor and kAtan2f; kMSort gets no fake here.
constexpr uint32_t kRand = 0x175848, kMyAlloc = 0x123a40, kRecolor = 0x1213ac, kMSort = 0x160098,
                   kAtan2f = 0x172434;
constexpr uint32_t kFreeList = 0x181ab8, kPuffList = 0x1875d0, kSparkList = 0x1875d4, kExplosionList = 0x1875d8;
constexpr uint32_t kDustPodB = 0x181abc, kSmokePod = 0x181ac0, kSparkPod = 0x181ac4, kDustPodA = 0x181ac8,
                   kDustPodC = 0x181acc, kExhaustPod = 0x181ad0, kExplosionPod = 0x181ad4;
constexpr uint32_t kWheelYaw = 0x181ad8, kWheelSpin = 0x17a8e0, kMatrixTemplate = 0x17a938;
// The first two are words that hold an address, not the data itself: the constructor stores the
// track record's address in one and the camera matrix's in the other, so moving the camera means
// writing through `camera`.
constexpr uint32_t kTrackDataWord = 0x184cf8, kCameraMatrixWord = 0x1875c8, kPlayerSimCar = 0x18604c;
constexpr uint32_t kObjectSize = 80;

using Rows = std::array<float, 12>;

// A test usually calls init() to run the set-up routine on the planted pods, then whichever
// routine it is about, and reads the outcome back with chain(), pod_of() and matrix_of(). Random
// numbers have to be queued before the call that draws them.
class EffectsTest : public ::testing::Test {
protected:
    // The two allocators start 0x800000 bytes apart, so the address of a block tells whether the
    // fixture made it (from 0x3000000) or the faked kMyAlloc did (from 0x3800000).
    EffectsTest() : heap(bed.guest(), 0x3000000), zone(bed.guest(), 0x3800000) {
        tessel::testbed::math_image::plant(g());
        g().poke_f32(tessel::testbed::draw_constants::kLookAtBiasAddr, 1e-6f);
        // Each template takes 48 bytes: the first ends at 0x17a8b0, where the second starts, and
        // the second ends at 0x17a8e0, which is kWheelSpin and stays untouched.
        for (uint32_t t : {0x17a880u, 0x17a8b0u, kMatrixTemplate}) identity(t);
        g().poke_f32(0x113cd0, 1.0f / 65536.0f);
        // These 24 words follow on from the one at 0x113cd0 without a gap, up to 0x113d30. All the
        // values are exact in binary floating point, so planting them adds no rounding.
        const std::pair<uint32_t, float> constants[] = {
            {0x113cd4, 2},     {0x113cd8, 0.5f},  {0x113cdc, 0.5f}, {0x113ce0, 0.25f},    {0x113ce4, 0.125f},
            {0x113ce8, 1},     {0x113cec, 0.0625f}, {0x113cf0, 0.03125f}, {0x113cf4, 3}, {0x113cf8, 4},
            {0x113cfc, 0.5f},  {0x113d00, 2},     {0x113d04, 5},    {0x113d08, -1},       {0x113d0c, 2},
            {0x113d10, 1.5f},  {0x113d14, 3},     {0x113d18, -0.5f}, {0x113d1c, 4},       {0x113d20, 3},
            {0x113d24, 0.5f},  {0x113d28, 0.25f}, {0x113d2c, 0.75f}, {0x113d30, -0.0625f},
        };
        for (auto [at, v] : constants) g().poke_f32(at, v);
        // The arguments arrive in f1 (y) and f2 (x), and the result replaces f1.
        bed.fake(kAtan2f, [](PPCContext* c) { c->f[1] = std::atan2(c->f[1], c->f[2]); });
        bed.fake(kRand, [this](PPCContext* c) {
            // An empty queue answers 0, and the pop below is guarded because pop_front on an empty
            // deque is undefined.
            c->r[3] = rands.empty() ? 0 : rands.front();
            if (!rands.empty()) rands.pop_front();
        });
        // r3 carries the size in and the address out.
        bed.fake(kMyAlloc, [this](PPCContext* c) { c->r[3] = zone.alloc(c->r[3]); });
        bed.fake(kRecolor, [this](PPCContext* c) {
            // With r5 zero the pod in r3 is handed back as it is. Otherwise its nine words are
            // copied, so the copy has its own colour at +16 but still points to the same matrix
            // (+20) and draw block (+32) as its source.
            if (c->r[5] != 0) {
                const uint32_t copy = heap.alloc(36);
                for (uint32_t k = 0; k < 36; k += 4) g().poke32(copy + k, g().peek32(c->r[3] + k));
                g().poke32(copy + 16, c->r[4]);  // marks the copy with its colour
                c->r[3] = copy;
            }
        });
        track = heap.alloc(160);
        g().poke32(kTrackDataWord, track);
        camera = matrix();
        g().poke32(kCameraMatrixWord, camera);
        // matrix() has just made the rotation an identity; only the three position words change
        // here.
        set_position(camera, 0, 10, -50);
        // The marks lie 0x100 apart, so the values derived from them never coincide: the spark pod
        // holds 0x200, 0x208 and 0x20c, the exhaust pod 0x300, 0x308 and 0x30c.
        base_pod = pod_template(0x100);
        spark_pod = pod_template(0x200);
        exhaust_pod = pod_template(0x300);
        explosion_pod = pod_template(0x400);
        colours = heap.alloc(64);
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t call(uint32_t fn, std::initializer_list<uint32_t> args, std::initializer_list<float> floats = {}) {
        return bed.call(fn, args, floats);
    }
    void identity(uint32_t m) { cameratest::plant_identity(g(), m); }
    uint32_t matrix() {
        const uint32_t m = heap.alloc(48);
        identity(m);
        return m;
    }
    void set_rows(uint32_t m, const Rows& rows) {
        for (uint32_t k = 0; k < 12; ++k) g().poke_f32(m + 4 * k, rows[k]);
    }
    // Elements 0 to 8 are the rotation and 9 to 11 the position, so rows(m)[9] is the x that
    // position(m) reads at +36.
    Rows rows(uint32_t m) {
        Rows r{};
        for (uint32_t k = 0; k < 12; ++k) r[k] = g().peek_f32(m + 4 * k);
        return r;
    }
    void set_position(uint32_t m, float x, float y, float z) {
        g().poke_f32(m + 36, x);
        g().poke_f32(m + 40, y);
        g().poke_f32(m + 44, z);
    }
    std::array<float, 3> position(uint32_t m) { return {g().peek_f32(m + 36), g().peek_f32(m + 40), g().peek_f32(m + 44)}; }
    // A 36-byte pod template: flags word `mark`, +8 and +12 from the mark,
    // +20 a stray matrix address, +32 its own 44-byte draw block of 1, 2, 3, ...
    uint32_t pod_template(uint32_t mark) {
        const uint32_t p = heap.alloc(36), block = heap.alloc(44);
        g().poke32(p, mark);
        g().poke32(p + 8, mark + 8);
        g().poke32(p + 12, mark + 12);
        // An object whose pod still shows this value through matrix_of() has kept the template's
        // word instead of getting a matrix address of its own.
        g().poke32(p + 20, 0xdead0000);
        g().poke32(p + 32, block);
        for (uint32_t k = 0; k < 11; ++k) g().poke_f32(block + 4 * k, static_cast<float>(k + 1));
        return p;
    }
    uint32_t floats(const std::vector<float>& v) {
        const uint32_t at = heap.alloc(4 * static_cast<uint32_t>(v.size()));
        for (uint32_t i = 0; i < v.size(); ++i) g().poke_f32(at + 4 * i, v[i]);
        return at;
    }
    // The pods go in the order base, spark, exhaust, explosion, then the colour table; the routine
    // tells them apart by position alone.
    void init(uint32_t count) { call(kInit, {count, base_pod, spark_pod, exhaust_pod, explosion_pod, colours}); }
    // The objects of a list from its head.
    std::vector<uint32_t> chain(uint32_t head_word) {
        std::vector<uint32_t> v;
        // head_word is the address of the word holding the head, and the link is each object's
        // first word. A zero link ends the walk; the limit of 1000 ends it on a list that loops
        // back, which then shows up as a wrong length instead of a hang.
        for (uint32_t o = g().peek32(head_word); o != 0 && v.size() < 1000; o = g().peek32(o)) v.push_back(o);
        return v;
    }
    uint32_t pod_of(uint32_t o) { return g().peek32(o + 4); }
    // Two steps: the object's word at +4 gives the pod, and the pod's word at +20 gives the
    // matrix.
    uint32_t matrix_of(uint32_t o) { return g().peek32(pod_of(o) + 20); }
    // EF_randf as a fake answering the scripted values in order (0 after
    // them); the ranges asked for are in the bed's log.
    void script_randf(std::vector<float> values) {
        // assign drops whatever an earlier script left over, so a second call starts afresh.
        randfs.assign(values.begin(), values.end());
        bed.fake(kRandf, [this](PPCContext* c) {
            // The answer overwrites f1, which held the range asked for; ranges_drawn() therefore
            // takes the ranges from the log.
            c->f[1] = randfs.empty() ? 0.0f : randfs.front();
            if (!randfs.empty()) randfs.pop_front();
        });
    }
    std::vector<float> ranges_drawn() {
        std::vector<float> v;
        for (const auto& r : bed.calls_to(kRandf)) v.push_back(r.f1);
        return v;
    }

    // The bed has to be declared before the allocators: members are built in declaration order,
    // and both allocators take bed.guest() when constructed.
    TranslatedBed bed;
    BumpAllocator heap;  // synthetic records
    BumpAllocator zone;  // the model system's memory zone
    std::deque<uint32_t> rands;
    std::deque<float> randfs;
    // Guest addresses, filled in by the constructor's body.
    uint32_t track = 0, camera = 0, base_pod = 0, spark_pod = 0, exhaust_pod = 0, explosion_pod = 0, colours = 0;
};

}  // namespace effectstest
