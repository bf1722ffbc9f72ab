// The race's three memory images, the files the race-load thread reads: the
// track image (its 46 sub-blocks in the loader's order: the track header
// first, then pods, art, fonts and sound blocks, each a zeroed block big
// enough for the records read from it; the crowd set absent), the car-body
// image (car-model data, the second car-model word, the wheel sprites) and
// the engine image (its dashboard sprites).
//
// The track header names the opponent AI's oval (its points, its two edge
// arrays and their point count), the start grid (six slots two by two
// behind grid_x, with the heading pair given), the start point, the start values and a block
// of collision areas. The oval lies outside the image at addresses already
// planted (a bed that builds it in guest memory) or inside it, when the
// image is all the race gets (the whole game); an oval inside also gets a
// restart point on each of its points.
//
// With scenery, the track image also gives the scene what it draws: the
// track's object list (ground tiles over a square, the ones whose centre
// lies on the oval's road in the road's colours, the others in the grass's,
// each pair in a checkerboard), the background group (a box of walls and a
// ceiling around the camera, in the sky's colour) and the 128 areas along
// the oval; every pod pre-lit in its colour, bound by the race set-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/relocatable_build.h"
#include "support/scene_models.h"
#include "support/track_maker.h"

namespace tessel::testbed::race_images {

using scene_models::Colour;

struct TrackScenery {
    float x0 = 0, z0 = -640, size = 640, tile = 40;  // the ground's square (scene x and z)
    Colour grass[2], road[2], sky;
    float road_half_width = 16;  // a tile whose centre is this near the oval's centre line is road
    float sky_distance = 1000;   // the walls' distance from the camera
};

// One UiElement of the track image's pause screen: its sprites (a loaded
// sprite record first) and the screen place drawuisprite puts it at.
struct UiElementSpec {
    RelocatableBlock sprites;
    int32_t x = 0, y = 0;
};
constexpr uint32_t kPauseElements = 7;

struct TrackImageSpec {
    // The oval outside the image (its addresses and N), or, with
    // oval_inside, the shape of one built into the image (oval_spec).
    OvalTrack oval;
    bool oval_inside = false;
    OvalTrackSpec oval_spec;
    float grid_x = 0, grid_z = 0;
    // Every slot's heading word pair (x then z), which the race set-up
    // turns into the car's heading through atan2f (x, z).
    float grid_dir_x = 1, grid_dir_z = 0;
    float grid_row_spacing = 8;  // from one row of two slots to the next, along -x
    int32_t start_point = 0;
    float pre_race_speed = 30.0f;  // the AI's pre-race speed (header +84)
    // Art sub-blocks (by their place in the loader's order, 1 to 43) given
    // whole instead of zeroed: the info bar's fixed sprites at 16, say.
    std::map<uint32_t, RelocatableBlock> art;
    // The pause screen's seven elements at the start of sub-block 45 (its
    // three panels, then the cursor's element of each item: resume, replay,
    // the skidpad's car set-up, quit); none: the block starts with zeros
    // and the race must not be paused, whose overlay draws through them.
    std::vector<UiElementSpec> pause_art;
    // What the scene draws (the oval must be inside); none: the track's
    // object list and background group are zeroed blocks.
    std::optional<TrackScenery> scenery;
};
constexpr uint32_t kInfoBarFixedSprites = 16, kInfoBarFont = 20, kInfoBarSecondFont = 21;
constexpr uint32_t kFirstSoundBuffer = 26, kLastSoundBuffer = 43;
// The car shadows' texture: its texels, then its colour table.
constexpr uint32_t kShadowTexels = 24, kShadowPip = 25;

std::string track_image(const TrackImageSpec& spec);
std::string car_image();
// The car-model data of one body as the scene's car builder reads it
// (scene_models' car data: body groups, their alternates where asked, the
// wheel group and the wheel texture sets), made position-independent: the
// block starts with the body table's and the wheel table's addresses.
// Every pod is drawable, pre-lit: a body (both levels, alternates too) is a
// box kCarLength long (z, the car's forward axis), kCarWidth wide and
// kCarHeight high with a cabin on top in its row's colour, its pods in the order the mask table knows them
// (0 the roof, 1 to 4 the sides, 5 the cabin, 6 the roof again); a wheel
// is a disc (pod 0) and, with two pods, a tread (the tire plane) in the
// wheel colour, never textured.
constexpr float kCarLength = 3.6f, kCarWidth = 1.8f, kCarHeight = 0.6f, kWheelRadius = 0.35f;
struct CarLook {
    Colour rows[4];
    Colour wheel;
};
RelocatableBlock car_model_data(uint32_t wheel_pods, bool alternates, const CarLook& look);
// A car image whose first two sub-blocks are those tables.
std::string car_image(const RelocatableBlock& model_data);
std::string engine_image();

}  // namespace tessel::testbed::race_images
