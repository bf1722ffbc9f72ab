#include "support/race_images.h"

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

}  // namespace

std::string track_image(const TrackImageSpec& spec) {
    MemImageMaker track;
    const uint32_t header = track.block();
    track.zeros(kHeaderSize);
    for (uint32_t b = 1; b < 44; ++b) {
        const uint32_t at = track.block();
        if (const auto given = spec.art.find(b); given != spec.art.end()) {
            add_relocatable(track, given->second);
            continue;
        }
        track.zeros(kArtBlockSize);
        if (b == 12 || b == 13) track.put32(at, 0x5);  // map art records: the session sets their flag bit
    }
    track.absent();  // the crowd set
    track.block();
    track.zeros(64);
    const uint32_t grid = track.end();
    for (uint32_t slot = 0; slot < kGridSlots; ++slot) {
        track.f32(spec.grid_x - 8.0f * static_cast<float>(slot / 2));
        track.f32(0.6f);
        track.f32(spec.grid_z + static_cast<float>(slot % 2) * 6.0f - 3.0f);
        track.f32(1.0f);
        track.f32(0.0f);
        track.f32(0.0f);
    }
    const uint32_t areas = track.zeros(64);
    int32_t n = spec.oval.n;
    if (spec.oval_inside) {
        OvalTrack shape;
        const std::string arrays = oval_bytes(spec.oval_spec, &shape);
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

RelocatableBlock car_model_data(uint32_t wheel_pods, bool alternates) {
    constexpr uint32_t kRoom = 0x10000;
    return build_relocatable([&](TranslatedBed& bed, uint32_t allocator) {
        const uint32_t tables = bed.call(allocator, {8, 0});
        const uint32_t room = bed.call(allocator, {kRoom, 0});
        BumpAllocator heap(room, kRoom);
        scene_models::SceneData scene(bed.guest(), heap);
        const scene_models::CarData d = scene.car_data(wheel_pods, alternates);
        bed.guest().poke32(tables, d.body_table);
        bed.guest().poke32(tables + 4, d.wheel_table);
    });
}

std::string car_image(const RelocatableBlock& model_data) {
    MemImageMaker car;
    const uint32_t at = add_relocatable(car, model_data);
    auto offset_at = [&model_data](uint32_t k) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(model_data.bytes[4 * k + i]);
        return v;
    };
    car.sub_block(at + offset_at(0));
    car.sub_block(at + offset_at(1));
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
