// The race's three memory images, the files the race-load thread reads: the
// track image (its 46 sub-blocks in the loader's order: the track header
// first, then pods, art, fonts and sound blocks, each a zeroed block big
// enough for the records read from it; the crowd set absent), the car-body
// image (car-model data, the second car-model word, the wheel sprites) and
// the engine image (its dashboard sprites).
//
// The track header names the opponent AI's oval (its points, its two edge
// arrays and their point count), the start grid (six slots two by two
// behind grid_x, facing +x), the start point, the start values and a block
// of collision areas. The oval lies outside the image at addresses already
// planted (a bed that builds it in guest memory) or inside it, when the
// image is all the race gets (the whole game); an oval inside also gets a
// restart point on each of its points.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/relocatable_build.h"
#include "support/track_maker.h"

namespace tessel::testbed::race_images {

struct TrackImageSpec {
    // The oval outside the image (its addresses and N), or, with
    // oval_inside, the shape of one built into the image (oval_spec).
    OvalTrack oval;
    bool oval_inside = false;
    OvalTrackSpec oval_spec;
    float grid_x = 0, grid_z = 0;
    int32_t start_point = 0;
    float pre_race_speed = 30.0f;  // the AI's pre-race speed (header +84)
    // Art sub-blocks (by their place in the loader's order, 1 to 43) given
    // whole instead of zeroed: the info bar's fixed sprites at 16, say.
    std::map<uint32_t, RelocatableBlock> art;
};
constexpr uint32_t kInfoBarFixedSprites = 16, kInfoBarFont = 20, kInfoBarSecondFont = 21;
constexpr uint32_t kFirstSoundBuffer = 26, kLastSoundBuffer = 43;

std::string track_image(const TrackImageSpec& spec);
std::string car_image();
// The car-model data of one body as the scene's car builder reads it
// (scene_models' car data: body groups, their alternates where asked, the
// wheel group and the wheel texture sets), made position-independent: the
// block starts with the body table's and the wheel table's addresses.
RelocatableBlock car_model_data(uint32_t wheel_pods, bool alternates);
// A car image whose first two sub-blocks are those tables.
std::string car_image(const RelocatableBlock& model_data);
std::string engine_image();

}  // namespace tessel::testbed::race_images
