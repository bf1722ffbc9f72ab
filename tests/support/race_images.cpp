#include "support/race_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/guest_testbed.h"
#include "support/bump_allocator.h"
#include "support/mem_image_maker.h"
#include "support/scene_models.h"

namespace tessel::testbed::race_images {
namespace {

// Header words of the track data.
constexpr uint32_t kEdgesA = 0, kPoints = 4, kEdgesB = 8, kPointCount = 20, kStartPoint = 28, kGrid = 40,
                   kHeadingRule = 68, kStartValues = 76, kAreas = 92, kRestartPoints = 124;
constexpr uint32_t kHeaderSize = 160, kArtBlockSize = 1536, kGridSlots = 6;
// A UiElement: its sprites word, its slide direction byte at +5 (0: none),
// its place at +8 and +12, its slide distance at +16.
constexpr uint32_t kUiElementSize = 20;
// Restart points: position, a 3 x 3 orientation, a state byte at +48 (2
// ends the array), the mesh quad at +52.
constexpr uint32_t kRestartPointSize = 56, kRestartState = 48;
constexpr uint8_t kRestartEnd = 2;

// The oval's three arrays as bytes, built where the track maker builds
// them and copied out: they hold no addresses.
std::string oval_bytes(const OvalTrackSpec& spec, OvalTrack* shape) {
    constexpr uint32_t kScratch = 0x100000u;
    TestGuest scratch;
    *shape = build_oval_track(scratch, kScratch, spec);
    const uint32_t size = 3 * 32 * shape->entries;
    return std::string(reinterpret_cast<const char*>(scratch.mem() + kScratch), size);
}

using scene_models::Box;
using scene_models::Quad;
using scene_models::SceneData;
constexpr uint32_t kAreaCount = 128, kSceneAreas = 24;  // TrackData +24: the 128 areas
constexpr uint32_t kSceneryTrackList = 1, kSceneryBackground = 2;  // sub-blocks of the track image
constexpr uint32_t kPreLit = scene_models::kCasePreLit, kNearPlane = scene_models::kPodNearPlane;

// A word of a built block (big-endian), by byte offset.
uint32_t block_word(const RelocatableBlock& block, uint32_t at) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(block.bytes[at + i]);
    return v;
}

// A builder's room that ran out leaves records at address 0: said once.
void report_full(BumpAllocator& heap, const char* what) {
    if (heap.alloc(4) == 0) std::fprintf(stderr, "[race_images] the %s ran out of room\n", what);
}

// The distance in x and z from (x, z) to the oval's centre line.
float distance_to_centre_line(const OvalTrack& shape, float x, float z) {
    float best = INFINITY;
    const size_t n = static_cast<size_t>(shape.n);
    for (size_t k = 0; k < n; ++k) {
        const auto& a = shape.centre[k];
        const auto& b = shape.centre[(k + 1) % n];
        const float ex = b[0] - a[0], ez = b[2] - a[2], len2 = ex * ex + ez * ez;
        float t = len2 > 0 ? ((x - a[0]) * ex + (z - a[2]) * ez) / len2 : 0.0f;
        t = std::clamp(t, 0.0f, 1.0f);
        best = std::min(best, std::hypot(x - (a[0] + t * ex), z - (a[2] + t * ez)));
    }
    return best;
}

// The scenery's records, position-independent: a directory (the track
// list's first group, the background group, the areas), then the records.
RelocatableBlock scenery_block(const TrackScenery& s, const OvalTrack& shape) {
    const uint32_t tiles = static_cast<uint32_t>(s.size / s.tile);
    const uint32_t room = tiles * tiles * 640 + 0x10000;
    return build_relocatable([&](TranslatedBed& bed, uint32_t allocator) {
        const uint32_t directory = bed.call(allocator, {16, 0});
        BumpAllocator heap(bed.call(allocator, {room, 0}), room);
        SceneData scene(bed.guest(), heap);
        TestGuest& g = bed.guest();
        // The ground: one group of one pod per tile, all on one identity
        // matrix (the tiles are in world coordinates), linked in order.
        const uint32_t ground = scene.matrix();
        uint32_t first = 0;
        for (uint32_t j = tiles; j-- > 0;)
            for (uint32_t i = tiles; i-- > 0;) {
                const Box box{s.x0 + s.tile * static_cast<float>(i), -0.5f, s.z0 + s.tile * static_cast<float>(j),
                              s.tile, 0.5f, s.tile};
                const uint32_t grp = scene.group(1, {{scene.pods(1, kPreLit, box), 1, 0}}, box);
                g.poke32(grp + 4, first);
                g.poke32(grp + 12, ground);
                g.poke32(grp + 16, ground);
                const float cx = box.ox + s.tile / 2, cz = box.oz + s.tile / 2;
                const Colour* pair = distance_to_centre_line(shape, cx, cz) <= s.road_half_width ? s.road : s.grass;
                scene.make_drawable(grp, kPreLit, pair[(i + j) % 2], kNearPlane);
                first = grp;
            }
        // The background: four walls and a ceiling around the origin, kept
        // on the camera by the world render (its pod matrix), each face in
        // kSkyTiles x kSkyTiles quads.
        const float r = s.sky_distance;
        constexpr uint32_t kFaces = 5, kSkyTiles = 5, kPods = kFaces * kSkyTiles * kSkyTiles;
        const uint32_t background =
            scene.group(0, {{scene.pods(kPods, kPreLit), kPods, 0}}, {-r, -r, -r, 2 * r, 2 * r, 2 * r});
        const uint32_t centre = scene.matrix();
        g.poke32(background + 12, centre);
        g.poke32(background + 16, centre);
        // Face f: a corner and two edges spanning it.
        const std::array<float, 3> corner[kFaces] = {{r, -r, -r}, {-r, -r, -r}, {-r, -r, r}, {-r, -r, -r}, {-r, r, -r}};
        const std::array<float, 3> edge_a[kFaces] = {{0, 0, 2 * r}, {0, 0, 2 * r}, {2 * r, 0, 0}, {2 * r, 0, 0}, {2 * r, 0, 0}};
        const std::array<float, 3> edge_b[kFaces] = {{0, 2 * r, 0}, {0, 2 * r, 0}, {0, 2 * r, 0}, {0, 2 * r, 0}, {0, 0, 2 * r}};
        for (uint32_t k = 0; k < kPods; ++k) {
            const uint32_t f = k / (kSkyTiles * kSkyTiles), t = k % (kSkyTiles * kSkyTiles);
            const float u0 = static_cast<float>(t % kSkyTiles) / kSkyTiles, v0 = static_cast<float>(t / kSkyTiles) / kSkyTiles;
            Quad q;
            for (uint32_t v = 0; v < 4; ++v) {
                const float u = u0 + (v % 2 ? 1.0f / kSkyTiles : 0.0f), w = v0 + (v / 2 ? 1.0f / kSkyTiles : 0.0f);
                for (uint32_t c = 0; c < 3; ++c) q[v][c] = corner[f][c] + u * edge_a[f][c] + w * edge_b[f][c];
            }
            const uint32_t pod = scene.pod_of(background, 0, k);
            scene.make_quad(pod, kPreLit, q, s.sky, kNearPlane);
            g.poke32(pod + 20, centre);
        }
        // The areas: spread along the oval's centre line.
        const uint32_t areas = heap.alloc(12 * kAreaCount);
        for (uint32_t a = 0; a < kAreaCount; ++a) {
            const auto& c = shape.centre[a * static_cast<uint32_t>(shape.n) / kAreaCount];
            g.poke_f32(areas + 12 * a, c[0]);
            g.poke_f32(areas + 12 * a + 8, c[2]);
        }
        g.poke32(directory, first);
        g.poke32(directory + 4, background);
        g.poke32(directory + 8, areas);
        report_full(heap, "track scenery");
    });
}

}  // namespace

std::string track_image(const TrackImageSpec& spec) {
    MemImageMaker track;
    OvalTrack shape;
    std::string arrays;
    if (spec.oval_inside) arrays = oval_bytes(spec.oval_spec, &shape);
    RelocatableBlock scenery;
    uint32_t scenery_at = 0;
    if (spec.scenery && spec.oval_inside) scenery = scenery_block(*spec.scenery, shape);
    const uint32_t header = track.block();
    track.zeros(kHeaderSize);
    for (uint32_t b = 1; b < 44; ++b) {
        if (scenery.ok && b == kSceneryTrackList) {
            scenery_at = add_relocatable(track, scenery);
            track.sub_block(scenery_at + block_word(scenery, 0));
            continue;
        }
        if (scenery.ok && b == kSceneryBackground) {
            track.sub_block(scenery_at + block_word(scenery, 4));
            continue;
        }
        const uint32_t at = track.block();
        if (const auto given = spec.art.find(b); given != spec.art.end()) {
            add_relocatable(track, given->second);
            continue;
        }
        track.zeros(kArtBlockSize);
        if (b == 12 || b == 13) track.put32(at, 0x5);  // map art records: the session sets their flag bit
    }
    track.absent();  // the crowd set
    const uint32_t pause = track.block();
    track.zeros(spec.pause_art.empty() ? 64 : kUiElementSize * kPauseElements);
    for (uint32_t k = 0; k < spec.pause_art.size() && k < kPauseElements; ++k) {
        const UiElementSpec& e = spec.pause_art[k];
        const uint32_t element = pause + kUiElementSize * k;
        track.put_pointer(element, add_relocatable(track, e.sprites));
        track.put32(element + 8, static_cast<uint32_t>(e.x));
        track.put32(element + 12, static_cast<uint32_t>(e.y));
    }
    const uint32_t grid = track.end();
    for (uint32_t slot = 0; slot < kGridSlots; ++slot) {
        track.f32(spec.grid_x - spec.grid_row_spacing * static_cast<float>(slot / 2));
        track.f32(0.6f);
        track.f32(spec.grid_z + static_cast<float>(slot % 2) * 6.0f - 3.0f);
        track.f32(spec.grid_dir_x);
        track.f32(0.0f);
        track.f32(spec.grid_dir_z);
    }
    const uint32_t areas = track.zeros(64);
    int32_t n = spec.oval.n;
    if (scenery.ok) track.put_pointer(header + kSceneAreas, scenery_at + block_word(scenery, 8));
    if (spec.oval_inside) {
        const uint32_t points = track.add(arrays);
        const uint32_t edges = 32 * shape.entries;
        track.put_pointer(header + kPoints, points);
        track.put_pointer(header + kEdgesA, points + edges);
        track.put_pointer(header + kEdgesB, points + 2 * edges);
        n = shape.n;
        // A restart point on every point of the lap, in the simulation's
        // sense (z negated), upright, facing +z, 0.3 above the lap's point
        // (the restart search accepts a surface within 0.5).
        const uint32_t restarts = track.end();
        for (int32_t k = 0; k < n; ++k) {
            const auto& c = shape.centre[static_cast<size_t>(k)];
            track.f32(c[0]);
            track.f32(c[1] + 0.3f);
            track.f32(-c[2]);
            for (uint32_t e = 0; e < 9; ++e) track.f32(e % 4 == 0 ? 1.0f : 0.0f);
            track.zeros(kRestartPointSize - 48);
        }
        const uint32_t end = track.zeros(kRestartPointSize);
        track.put32(end + kRestartState, static_cast<uint32_t>(kRestartEnd) << 24);
        track.put_pointer(header + kRestartPoints, restarts);
    } else {
        track.put32(header + kPoints, spec.oval.points);
    }
    track.put32(header + kPointCount, static_cast<uint32_t>(n));
    track.put32(header + kStartPoint, static_cast<uint32_t>(spec.start_point));
    track.put_pointer(header + kGrid, grid);
    track.put32(header + kHeadingRule, 2);
    track.put_f32(header + kStartValues, 1.0f);
    track.put_f32(header + kStartValues + 4, 2.0f);
    track.put_f32(header + kStartValues + 8, spec.pre_race_speed);
    track.put_pointer(header + kAreas, areas);
    return track.bytes();
}

std::string car_image() {
    MemImageMaker car;
    car.block();
    car.zeros(3 * 96);
    const uint32_t pods2 = car.block();
    car.zeros(32);
    for (uint32_t j = 1; j <= 6; ++j) car.put_pointer(pods2 + 4 * j, pods2 + 28 + 0);  // texture hooks of the car pods
    car.block();
    car.zeros(4 * 144);
    return car.bytes();
}

namespace {

// A body group's pods: a box with a cabin on top, its length along z (the
// car's forward axis), its width along x (level 0: the roof, the four
// sides, the cabin, the roof again; a coarser level: the roof and the
// cabin).
void shape_body(SceneData& scene, uint32_t grp, const Colour& colour) {
    constexpr float l = kCarLength / 2, w = kCarWidth / 2, h = kCarHeight, c = kCarHeight + 0.4f;
    const Quad roof = {{{-w, h, -l}, {w, h, -l}, {-w, h, l}, {w, h, l}}};
    const Quad cabin = {{{-w * 0.8f, c, -l / 2}, {w * 0.8f, c, -l / 2}, {-w * 0.8f, c, l / 3}, {w * 0.8f, c, l / 3}}};
    const Quad level0[7] = {
        roof,
        {{{-w, 0, -l}, {-w, 0, l}, {-w, h, -l}, {-w, h, l}}},
        {{{w, 0, -l}, {w, 0, l}, {w, h, -l}, {w, h, l}}},
        {{{-w, 0, -l}, {w, 0, -l}, {-w, h, -l}, {w, h, -l}}},
        {{{-w, 0, l}, {w, 0, l}, {-w, h, l}, {w, h, l}}},
        cabin,
        roof,
    };
    TestGuest& g = scene.guest();
    const uint32_t levels = g.peek32(grp + 24);
    for (uint32_t level = 0; level < levels && level < 4; ++level)
        for (uint32_t k = 0; k < g.peek32(grp + 32 + 12 * level); ++k) {
            const Quad& q = level == 0 ? level0[k % 7] : (k % 2 ? cabin : roof);
            scene.make_quad(scene.pod_of(grp, level, k), kPreLit, q, colour, kNearPlane);
        }
}

// A wheel group's pods: the disc across the axle (x), the tread along it.
void shape_wheel(SceneData& scene, uint32_t grp, const Colour& colour) {
    constexpr float r = kWheelRadius, t = 0.2f;
    const Quad disc = {{{0, -r, -r}, {0, -r, r}, {0, r, -r}, {0, r, r}}};
    const Quad tread = {{{-t, 0, -r}, {t, 0, -r}, {-t, 0, r}, {t, 0, r}}};
    TestGuest& g = scene.guest();
    for (uint32_t level = 0; level < g.peek32(grp + 24) && level < 4; ++level)
        for (uint32_t k = 0; k < g.peek32(grp + 32 + 12 * level); ++k)
            scene.make_quad(scene.pod_of(grp, level, k), kPreLit, k == 1 ? tread : disc, colour,
                            kNearPlane | scene_models::kPodNoTexture);
}

}  // namespace

RelocatableBlock car_model_data(uint32_t wheel_pods, bool alternates, const CarLook& look) {
    constexpr uint32_t kRoom = 0x18000;
    return build_relocatable([&](TranslatedBed& bed, uint32_t allocator) {
        const uint32_t tables = bed.call(allocator, {8, 0});
        const uint32_t room = bed.call(allocator, {kRoom, 0});
        BumpAllocator heap(room, kRoom);
        SceneData scene(bed.guest(), heap);
        const scene_models::CarModelData d = scene.car_data(wheel_pods, alternates);
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t v = 0; v < 6; ++v)
                for (uint32_t grp : {d.body[r][v], d.alt[r][v]})
                    if (grp != 0) shape_body(scene, grp, look.rows[r]);
        shape_wheel(scene, d.wheel_group, look.wheel);
        bed.guest().poke32(tables, d.body_table);
        bed.guest().poke32(tables + 4, d.wheel_table);
        report_full(heap, "car model data");
    });
}

std::string car_image(const RelocatableBlock& model_data) {
    MemImageMaker car;
    const uint32_t at = add_relocatable(car, model_data);
    car.sub_block(at + block_word(model_data, 0));
    car.sub_block(at + block_word(model_data, 4));
    car.block();
    car.zeros(4 * 144);
    return car.bytes();
}

std::string engine_image() {
    MemImageMaker engine;
    engine.block();
    engine.zeros(4 * 144);
    return engine.bytes();
}

}  // namespace tessel::testbed::race_images
