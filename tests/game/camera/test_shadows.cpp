// Car shadows: the shared texture records, a new shadow pod, the volume
// list over three frames of four cars, the corner heights of the ground
// fit, and the allocation failures the game left unchecked.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/bump_allocator.h"
#include "support/camera_fx_constants.h"
#include "support/isolated_scenario.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kInitShadows = 0x10c860, kNewShadow = 0x10ce14, kDoShadow = 0x10d150;
constexpr uint32_t kMsMyAlloc = 0x123a40, kAllocSnippetMemcall = 0x14ae88;
constexpr uint32_t kList = 0x177c80, kTexels = 0x1818e8, kPip = 0x1818ec, kTexture = 0x1818f0, kLoad = 0x1818f4,
                   kAttributes = 0x1818f8;
constexpr uint32_t kHeap = 0x2000000, kRecords = 0x2800000;

class CarShadows : public ::testing::Test {
public:
    CarShadows() : heap(bed.guest(), kHeap) {
        camera_fx_image::plant(g());
        g().poke32(kTexels, 0x00a00000);
        g().poke32(kPip, 0x00b00000);
        bed.fake(kMsMyAlloc, [this](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t rec(uint32_t bytes) {
        const uint32_t at = next;
        next += (bytes + 15) & ~15u;
        return at;
    }
    void floats(uint32_t at, std::initializer_list<float> v) {
        for (float f : v) {
            g().poke_f32(at, f);
            at += 4;
        }
    }
    // A car model whose body box is (-1, 0, -2) + (2, 1, 4) on a matrix
    // turned a quarter about y, at (10, 2, 20); with its shadow pod.
    uint32_t car(uint32_t pod) {
        const uint32_t model = rec(112), box = rec(24), m = rec(48);
        floats(box, {-1, 0, -2, 2, 1, 4});
        floats(m, {0, 0, -1, 0, 1, 0, 1, 0, 0, 10, 2, 20});
        g().poke32(model + 8, box);
        g().poke32(model + 12, m);
        g().poke32(model + 108, pod);
        return model;
    }
    // A SimComm whose SimCar's four tires carry no load.
    uint32_t comm() {
        const uint32_t c = rec(984), simcar = rec(4928);
        g().poke32(c + 980, simcar);
        for (uint32_t t = 0; t < 4; ++t) {
            const uint32_t tire = rec(1392), p = rec(12), n = rec(12);
            g().poke32(simcar + 20 + 4 * t, tire);
            g().poke32(tire + 1384, p);
            g().poke32(tire + 1388, n);
        }
        return c;
    }
    uint32_t tire(uint32_t c, uint32_t t) { return g().peek32(g().peek32(c + 980) + 20 + 4 * t); }
    // Tire t loaded, on a surface point and normal (simulation axes).
    void load(uint32_t c, uint32_t t, float y, std::initializer_list<float> point, std::initializer_list<float> normal) {
        const uint32_t r = tire(c, t);
        floats(r + 508, {0, y, 0});
        floats(g().peek32(r + 1384), point);
        floats(g().peek32(r + 1388), normal);
    }
    uint32_t new_shadow() { return bed.call(kNewShadow); }
    // The four corner heights of a pod's vertices.
    std::vector<float> heights(uint32_t pod) {
        const uint32_t v = g().peek32(g().peek32(pod + 16) + 24);
        std::vector<float> h;
        for (uint32_t i = 0; i < 4; ++i) h.push_back(g().peek_f32(v + 24 * i + 4));
        return h;
    }

    TranslatedBed bed;
    BumpAllocator heap;
    uint32_t next = kRecords;
};

std::vector<uint32_t> snippet_words(TestGuest& g, uint32_t snippet) {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < g.peek16(snippet + 4); ++i) w.push_back(g.peek32(g.peek32(snippet) + 4 * i));
    return w;
}

TEST_F(CarShadows, InitBuildsTheSharedTexture) {
    g().poke32(kList, 0x1234);
    // Dirty blocks: every cleared word is the routine's own write.
    for (uint32_t at = heap.next(); at < heap.next() + 0x400; at += 4) g().poke32(at, 0xeeeeeeeeu);
    bed.call(kInitShadows);
    EXPECT_EQ(g().peek32(kList), 0u);
    const uint32_t tex = g().peek32(kTexture), load = g().peek32(kLoad), attr = g().peek32(kAttributes);
    ASSERT_NE(tex, 0u);
    const uint32_t tex_words[7] = {0x15fd94, load, 0x00a00000, 0, 0x4000, 0x00b00000, 0};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(g().peek32(tex + 4 * i), tex_words[i]) << i;

    EXPECT_EQ(snippet_words(g(), attr), (std::vector<uint32_t>{0x10006414, 0, 0x1000643c, 0x404}));
    EXPECT_EQ(g().peek16(attr + 6), 8u);
    EXPECT_EQ(g().peek_f32(attr + 8), camera_fx_image::kAttributeAValue);
    EXPECT_EQ(g().peek_f32(attr + 12), camera_fx_image::kAttributeBValue);

    EXPECT_EQ(g().peek32(load), 0u);
    EXPECT_EQ(g().peek32(load + 8), attr);
    const uint32_t block = g().peek32(load + 4);
    // Pinned: the PIP load, the texel load (each started by register 0x14)
    // and the blend set-up, as the shadow texture's snippet holds them.
    const std::vector<uint32_t> golden = {
        0x10006408, 0x2920,     0x10006430, 0x3ff03ff, 0x1000640c, 0x9200,    0x10006414, 0x46000, 0x10006404,
        0x200,      0x10006424, 0x00b00000, 0x10006428, 0x40,     0x10000014, 0x1,       0x10006404, 0x0,
        0x10006414, 0x0,        0x10006428, 0x100,     0x10006424, 0x00a00000, 0x1000642c, 0x2000200, 0x10000014,
        0x1,        0x1000642c, 0x7f00ff,   0x10008064, 0x32,     0x10008070, 0xd0,      0x10006410, 0x28219};
    EXPECT_EQ(snippet_words(g(), block), golden);
    EXPECT_EQ(g().peek16(block + 6), 40u);
    EXPECT_EQ(snippet_words(g(), block + 8), (std::vector<uint32_t>{0x10006424, 0x19}));
    EXPECT_EQ(g().peek16(block + 8 + 6), 6u);
}

TEST_F(CarShadows, NewShadowPod) {
    bed.call(kInitShadows);
    // Blocks that come back dirty: the geometry's cleared words are the
    // pod's own writes, not the allocator's zeros.
    for (uint32_t at = heap.next(); at < heap.next() + 0x400; at += 4) g().poke32(at, 0xeeeeeeeeu);
    const uint32_t pod = new_shadow();
    ASSERT_NE(pod, 0u);
    EXPECT_EQ(g().peek32(pod + 8), 0x102614u);
    EXPECT_EQ(g().peek32(pod + 12), g().peek32(kTexture));
    EXPECT_EQ(g().peek32(pod + 20), 0x177c3cu);
    EXPECT_EQ(g().peek32(pod + 24), 0x177c6cu);
    EXPECT_EQ(g().peek32(pod + 28), 0u);
    EXPECT_EQ(g().peek32(pod + 32), 0x177c10u);
    const uint32_t geom = g().peek32(pod + 16);
    EXPECT_EQ(g().peek32(geom + 28), 0u);
    EXPECT_EQ(g().peek16(geom + 32), 4u);
    EXPECT_EQ(g().peek16(geom + 34), 0u);
    EXPECT_EQ(g().peek32(geom + 36), 0x177c70u);
    EXPECT_EQ(g().peek32(geom + 40), 0x177c84u);
    const uint32_t v = g().peek32(geom + 24);
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(g().peek32(v + 24 * i + 12 + 4 * k), camera_fx_image::kVertexTailWords[k]) << i;
    // Only the four vertices: the words after their block stay as they were.
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek32(v + 4 * 24 + 4 * k), 0xeeeeeeeeu) << k;
}

// Three frames of four cars (the player first, with a SimComm): each frame
// starts from an empty list; the first shadow is the head with flags 8 and
// no next; each new head displaces the old one to 0xc00008.
TEST_F(CarShadows, ListOverThreeFramesOfFourCars) {
    bed.call(kInitShadows);
    std::vector<uint32_t> pods, cars;
    for (int i = 0; i < 4; ++i) {
        pods.push_back(new_shadow());
        cars.push_back(car(pods.back()));
    }
    const uint32_t player = comm();
    // An empty list has no head to displace: nothing is written through 0.
    g().poke32(0, 0x5a5a5a5au);
    for (int frame = 0; frame < 3; ++frame) {
        g().poke32(kList, 0);
        for (int i = 0; i < 4; ++i) {
            bed.call(kDoShadow, {cars[i], i == 0 ? player : 0u});
            EXPECT_EQ(g().peek32(kList), pods[i]);
            EXPECT_EQ(g().peek32(pods[i]), 8u) << frame << " " << i;
            if (i == 0) {
                EXPECT_EQ(g().peek32(pods[0] + 4), 0u);
            } else {
                EXPECT_EQ(g().peek32(pods[i] + 4), pods[i - 1]);
                EXPECT_EQ(g().peek32(pods[i - 1]), 0xc00008u) << frame << " " << i;
            }
        }
        uint32_t n = 0;
        for (uint32_t p = g().peek32(kList); p != 0 && n < 10; p = g().peek32(p + 4)) ++n;
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(g().peek32(0), 0x5a5a5a5au) << frame;
    }
}

// An opponent's shadow: the box's bottom corners on the car's matrix and
// lifted; the geometry box and the vertices follow the corners.
TEST_F(CarShadows, OpponentCornersAndBox) {
    bed.call(kInitShadows);
    const uint32_t pod = new_shadow();
    bed.call(kDoShadow, {car(pod), 0});
    const float want[4][3] = {{12, 2.5f, 21}, {12, 2.5f, 19}, {8, 2.5f, 21}, {8, 2.5f, 19}};
    const uint32_t geom = g().peek32(pod + 16), v = g().peek32(geom + 24);
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(g().peek_f32(v + 24 * i + 4 * k), want[i][k]) << i << " " << k;
    const float box[6] = {8, 2.5f, 19, 4, 0, 2};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(geom + 4 * k), box[k]) << k;
    EXPECT_EQ(g().peek32(v + 12), camera_fx_image::kVertexTailWords[0]);
}

// The box over four corners: per axis the least corner and the span to
// the greatest. A later corner equal to the least or greatest so far
// leaves it as it is, which shows in the sign of a zero: +0 then -0 keeps
// +0, -0 then +0 keeps -0 (and the span is +0 either way).
TEST_F(CarShadows, UpdatedBoxKeepsTheFirstOfEqualCorners) {
    constexpr uint32_t kUpdateShadow = 0x10cf58;
    bed.call(kInitShadows);
    const uint32_t pod = new_shadow(), corners = rec(48);
    const struct {
        float c[4];
        uint32_t lo_bits;
        float span;
    } cases[] = {{{0.0f, -0.0f, 0.0f, -0.0f}, 0x00000000u, 0.0f},
                 {{-0.0f, 0.0f, -0.0f, 0.0f}, 0x80000000u, 0.0f},
                 {{3, -2, 7, -2}, 0xc0000000u, 9.0f},
                 {{5, 5, 1, 9}, 0x3f800000u, 8.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.c[0] << " " << k.c[1] << " " << k.c[2] << " " << k.c[3]);
        // The same values on x and z, and y at 1 + the value.
        for (uint32_t i = 0; i < 4; ++i) floats(corners + 12 * i, {k.c[i], 1 + k.c[i], k.c[i]});
        bed.call(kUpdateShadow, {pod, corners});
        const uint32_t geom = g().peek32(pod + 16), v = g().peek32(geom + 24);
        for (const uint32_t axis : {0u, 2u}) {
            EXPECT_EQ(g().peek32(geom + 4 * axis), k.lo_bits) << axis;
            EXPECT_EQ(g().peek32(geom + 12 + 4 * axis), tessel::bits_from_f32(k.span)) << axis;
        }
        EXPECT_EQ(g().peek_f32(geom + 4), 1 + tessel::f32_from_bits(k.lo_bits));
        EXPECT_EQ(g().peek_f32(geom + 16), k.span);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g().peek32(v + 24 * i), tessel::bits_from_f32(k.c[i])) << i;
    }
}

// The player's ground fit. The corners' x, z are (12, 21), (12, 19),
// (8, 21), (8, 19); a loaded tire's surface point and normal enter with z
// negated, averaged over the loaded tires by the count scale 1/n.
TEST_F(CarShadows, GroundFitHeights) {
    auto plane = [](float px, float py, float pz, float nx, float ny, float nz) {
        const float k = 1.0f / ny;
        std::vector<float> h;
        for (auto [x, z] : {std::pair{12.0f, 21.0f}, {12.0f, 19.0f}, {8.0f, 21.0f}, {8.0f, 19.0f}})
            h.push_back((py + (px - x) * (nx * k)) + (pz - z) * (nz * k));
        return h;
    };
    const std::vector<float> fallback(4, camera_fx_image::kFallbackHeightValue);
    struct Case {
        const char* name;
        std::function<void(CarShadows&, uint32_t)> set;
        std::vector<float> want;
    } const cases[] = {
        {"no tire loaded", [](CarShadows&, uint32_t) {}, fallback},
        {"one loaded tire defines the plane",
         [](CarShadows& s, uint32_t c) { s.load(c, 1, 500, {10, 3, -20}, {0.25f, 1, -0.5f}); },
         plane(10, 3, 20, 0.25f, 1, 0.5f)},
        {"two loaded tires average",
         [](CarShadows& s, uint32_t c) {
             s.load(c, 0, 100, {10, 3, -20}, {0.25f, 1, -0.5f});
             s.load(c, 3, 0.5f, {14, 5, -22}, {0.75f, 1, -0.25f});
         },
         plane(12, 4, 21, 0.5f, 1, 0.375f)},
        {"a load in x alone counts", [](CarShadows& s, uint32_t c) {
             s.load(c, 2, 0, {10, 3, -20}, {0, 1, 0});
             s.floats(s.tire(c, 2) + 508, {1, 0, 0});
         },
         plane(10, 3, 20, 0, 1, 0)},
        {"simple-model car",
         [](CarShadows& s, uint32_t c) {
             s.load(c, 1, 500, {10, 3, -20}, {0.25f, 1, -0.5f});
             s.g().poke32(s.g().peek32(c + 980) + 4924, 1);
         },
         fallback},
        {"normals' y summing to the reference",
         [](CarShadows& s, uint32_t c) { s.load(c, 1, 500, {10, 3, -20}, {0.3f, 0, 0.1f}); }, fallback},
    };
    bed.call(kInitShadows);
    for (const Case& c : cases) {
        const uint32_t pod = new_shadow(), model = car(pod), s = comm();
        c.set(*this, s);
        g().poke32(kList, 0);
        // The fit writes the four corners of its frame and no word past them.
        const uint32_t past = bed.ctx()->r[1] - 128 + 24 + 48;
        for (uint32_t a = past; a < past + 8; a += 4) g().poke32(a, 0x5a5a5a5au);
        bed.call(kDoShadow, {model, s});
        EXPECT_EQ(heights(pod), c.want) << c.name;
        for (uint32_t a = past; a < past + 8; a += 4) EXPECT_EQ(g().peek32(a), 0x5a5a5a5au) << c.name;
    }
}

TEST_F(CarShadows, FailedAllocationsLinkNothing) {
    // Any of the texture's three allocations fails: the shadows go untextured.
    for (uint32_t at : {1u, 3u, 2u}) {
        heap.count = 0;
        heap.fail_at = at;
        bed.call(kInitShadows);
        EXPECT_EQ(g().peek32(kTexture), 0u) << at;
    }
    heap.fail_at = 0;
    const uint32_t pod = new_shadow();
    ASSERT_NE(pod, 0u);
    EXPECT_EQ(g().peek32(pod + 12), 0u);

    // A pod whose geometry cannot be had is no pod; a car without one
    // draws no shadow and leaves the list alone.
    // The allocations stop at the failed one, and nothing is written
    // through the null pod or geometry.
    for (uint32_t k = 0; k < 0x80; k += 4) g().poke32(k, 0x5eed0000u + k);
    for (uint32_t at : {1u, 2u, 3u}) {
        heap.count = 0;
        heap.fail_at = at;
        EXPECT_EQ(new_shadow(), 0u) << at;
        EXPECT_EQ(heap.count, at);
        for (uint32_t k = 0; k < 0x80; k += 4) EXPECT_EQ(g().peek32(k), 0x5eed0000u + k) << at << " " << k;
    }
    heap.fail_at = 0;
    g().poke32(kList, pod);
    g().poke32(pod, 8);
    EXPECT_EQ(bed.call(kDoShadow, {car(0), 0}), 0u);
    EXPECT_EQ(g().peek32(kList), pod);
    EXPECT_EQ(g().peek32(pod), 8u);

    // A snippet allocator answering success without giving the record any
    // words is a failure too: nothing is written through the empty record.
    bed.fake(kAllocSnippetMemcall, [](PPCContext* c) { c->r[3] = 0; });
    for (uint32_t k = 0; k < 16; k += 4) g().poke32(k, 0x5eed0000u + k);
    bed.call(kInitShadows);
    EXPECT_EQ(g().peek32(kTexture), 0u);
    for (uint32_t k = 0; k < 16; k += 4) EXPECT_EQ(g().peek32(k), 0x5eed0000u + k) << k;
}

// Each of the three failures is told once a process, however often the game
// meets it. Its own process: what has been told is per process.
TEST_F(CarShadows, EachFailureIsToldOnce) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        ::testing::internal::CaptureStderr();
        for (int round = 0; round < 2; ++round) {
            heap.count = 0;
            heap.fail_at = 2;
            bed.call(kInitShadows);
            heap.count = 0;
            heap.fail_at = 1;
            new_shadow();
            heap.fail_at = 0;
            bed.call(kDoShadow, {car(0), 0});
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string want =
            "[camera] out of memory for the shadow texture: shadows are drawn untextured\n"
            "[camera] out of memory for a shadow pod: that car has no shadow\n"
            "[camera] a car without a shadow pod: its shadow is not drawn\n";
        CHECK_THAT(c, err == want);
        if (err != want) std::fprintf(stderr, "got:\n%s", err.c_str());
    });
}

}  // namespace
