// Synthetic scene data in guest memory: boxes, matrices, pods with their
// geometry and colour records, pod groups with their levels of detail,
// texture sets, and a track-data record with light chains. Every record is
// allocated from a BumpAllocator, so it starts zero and nothing overlaps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/bump_allocator.h"
#include "support/guest_testbed.h"

namespace tessel::testbed::scene_models {

struct Box {
    float ox = 0, oy = 0, oz = 0, sx = 1, sy = 1, sz = 1;
};

// A pre-lit colour: the three baked colour words of a vertex.
struct Colour {
    float r = 0, g = 0, b = 0;
};

// Pod flag words of the draw library a drawable pod may carry besides its
// own: both faces drawn, clipped at the view's edges (always), clipped at
// the near plane, no texture loaded.
constexpr uint32_t kPodBothFacesClipped = 0x8 | 0x2, kPodNearPlane = 0x100, kPodNoTexture = 0x400000;
// The material case number a model file stores in a pod's set-up word for
// a pre-lit pod (no lights, the vertex colours as they are), which the
// binding turns into the pre-lit set-up routine.
constexpr uint32_t kCasePreLit = 9;
// A quad's four corners in strip order: (a, low), (b, low), (a, high),
// (b, high) for a wall; (x0, z0), (x1, z0), (x0, z1), (x1, z1) for a top.
using Quad = std::array<std::array<float, 3>, 4>;
// The primitive stream of one textured quad whose corners are in that strip
// order: texture entry 0, one strip over corners 0 to 3 (triangles 0 1 2 and
// 1 2 3, which share the diagonal 1-2), then the command that ends the pod.
constexpr uint16_t kQuadStrip[7] = {0x0800, 0, 1, 2, 3, 0x3800, 0xffff};

// One level of detail: its pod array, pod count and texture set.
struct Level {
    uint32_t pods = 0;
    uint32_t count = 0;
    uint32_t texture_set = 0;
};

// The light chains of a track: each chain is a list of light-type codes,
// one node per code (std::nullopt: the chain's word is 0; an empty list:
// a chain whose first node ends it). Node C and node D are single nodes
// followed by an end node (0: absent).
struct TrackLights {
    std::optional<std::vector<uint32_t>> chain_a = std::vector<uint32_t>{3, 4};
    std::optional<std::vector<uint32_t>> chain_b = std::vector<uint32_t>{2};
    uint32_t node_c = 1;
    uint32_t node_d = 2;
    uint32_t flags = 0;
    int32_t fog_distance = 500;
};

// The addresses of a built track-data record and its chains.
struct Track {
    uint32_t data = 0;       // the TrackData
    uint32_t chain_a = 0, chain_b = 0, node_c = 0, node_d = 0;
    uint32_t combined = 0;   // the combined chain's storage (kCombinedWords words)
    uint32_t light_data = 0; // node k of every chain has data word light_data + 16 k
};
constexpr uint32_t kCombinedWords = 32;
constexpr uint32_t kCombinedFill = 0xa5a5a5a5u;  // the storage's loaded words

// The race art's car-model data: body groups (rows 0..3, variants 0 and 1;
// the others 0) of kBodyPods level-0 and 2 level-1 pods whose pods point
// into one shared texture set, alternate bodies where asked, the wheel
// group (wheel_pods level-0 pods) and six wheel texture sets.
struct CarModelData {
    uint32_t body_table = 0, wheel_table = 0;
    uint32_t body[4][6] = {}, alt[4][6] = {};
    uint32_t wheel_group = 0;
    uint32_t texture_sets[6] = {};
    uint32_t body_textures = 0;
};
constexpr uint32_t kBodyPods = 7;
constexpr uint32_t kCarBodyTableWord = 0x187618u, kCarWheelTableWord = 0x18761cu;

class SceneData {
public:
    SceneData(TestGuest& g, BumpAllocator& heap) : g_(g), heap_(heap) {}

    uint32_t box(const Box& b);
    // A matrix with an identity rotation and translation (x, y, z).
    uint32_t matrix(float x = 0, float y = 0, float z = 0);
    // n contiguous pods; pod k has material word material, its own geometry
    // record with box b (origin x moved by k) and vertices zeroed vertices,
    // a colour record, and texture word texture (+ 28 k when texture is a
    // set and per_pod_texture is true).
    uint32_t pods(uint32_t n, uint32_t material = 0, const Box& b = {}, uint16_t vertices = 0, uint32_t texture = 0,
                  bool per_pod_texture = false);
    // A group of the type word, with the levels given and a box of its own.
    uint32_t group(uint32_t type_flags, const std::vector<Level>& levels, const Box& b = {});
    // A group whose level L holds counts[L] fresh pods of material.
    uint32_t simple_group(uint32_t type_flags, const std::vector<uint32_t>& counts, uint32_t material = 0);
    // A texture set of n 28-byte records.
    uint32_t texture_set(uint32_t n = 32);
    // A track-data record with lights (g_track_data is not set).
    Track track(const TrackLights& lights = {});

    // Car-model data, its two table words planted.
    CarModelData car_data(uint32_t wheel_pods = 2, bool alternates = true);

    // Makes every pod of group g drawable by the draw library: set-up
    // routine setup, a quad of four vertices over its box's top face (x, y,
    // z and three pre-lit colour words of shade), one strip over them,
    // texture coordinates, an empty light list, an opaque material, and the
    // group's pod matrix (+16) when it has one.
    void make_drawable(uint32_t g, uint32_t setup, float shade = 0.5f);
    // The same with a colour of its own and further pod flags.
    void make_drawable(uint32_t g, uint32_t setup, const Colour& colour, uint32_t flags = 0);
    // Makes one pod drawable as make_drawable does, over the quad given
    // (its geometry box becomes the quad's bounds); the pod's matrix word
    // is left as it is.
    void make_quad(uint32_t pod, uint32_t setup, const Quad& quad, const Colour& colour, uint32_t flags = 0);

    // A pod of group g: level L, index k.
    uint32_t pod_of(uint32_t g, uint32_t level, uint32_t k) const;

    TestGuest& guest() { return g_; }
    BumpAllocator& heap() { return heap_; }

private:
    uint32_t chain(const std::vector<uint32_t>& codes, uint32_t light_data);
    // The shared records of one make_drawable call: its empty light list
    // and its opaque material.
    struct DrawShared {
        uint32_t lights, material;
    };
    DrawShared draw_shared();

    void quad_pod(uint32_t pod, uint32_t setup, const Quad& quad, const Colour& colour, uint32_t flags,
                  const DrawShared& shared);

    TestGuest& g_;
    BumpAllocator& heap_;
};

}  // namespace tessel::testbed::scene_models
