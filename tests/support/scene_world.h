// A synthetic race scene for the world render, shared by the scene's tests
// and any race that runs the scene: the scene globals made by the real race
// set-up, a track whose groups lie over eight areas with an area-visibility
// table, background objects, a shadow-volume group, two cars built by the
// real car builder, the skid-mark pool, and the draw pipeline, camera and
// effects stubbed as the scene system sees them. The pipeline's draw
// records every list it gets (pods and their material words), calls the
// set-up routine of the shadow passes' pods as the pipeline would, and
// leaves a marker word (0xd0000000 + pods) in the list.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "game/game.h"
#include "support/bump_allocator.h"
#include "support/math_constants.h"
#include "support/scene_constants.h"
#include "support/scene_models.h"
#include "support/translated_bed.h"

namespace scenetest {

using namespace tessel::testbed;
using namespace tessel::testbed::scene_models;

namespace world {
constexpr uint32_t kMsGlobals = 0x187588, kMercWord = 0x1875a4, kTrackDataWord = 0x184cf8;
constexpr uint32_t kGameRecordWord = 0x184cf4, kGameRecord = 0x182b48, kPlayerCar = 0x181af0;
constexpr uint32_t kGState = 0x3c0000, kList = 0x3c1000, kMerc = 0x3e1000, kDestItem = 0x20040,
                   kDestRecord = 0x3e8000, kDestBuffer = 0x700000, kZItem = 0x20050;
constexpr uint32_t kMemAlloc = 0x1260ec, kMsInit = 0x121824, kAddBBoxToWorld = 0x12573c, kBuildCar = 0x125508,
                   kInitSkids = 0x12d7f0, kDoSkid = 0x12e3cc, kShowWorld = 0x122764;
constexpr uint32_t kMDraw = 0x150e34, kMSort = 0x160098, kMBoundsTest = 0x152568, kMSetCamera = 0x15fe74,
                   kMatrixPerspective = 0x16070c, kGsReserve = 0x11b4fc, kGsClearFBZ = 0x11b36c,
                   kGsGetDest = 0x11bb84, kGsGetZ = 0x11bb8c, kGsSetDest = 0x11b668, kGsSendLastList = 0x11c6c0,
                   kGsCreatIoReq = 0x11b700, kModifyItem = 0x173ddc, kEfThread = 0x113b18, kEfRandf = 0x112a30,
                   kEfMakeSpark = 0x11323c, kReplayOn = 0x126ee0, kUiGetTrack = 0x131718, kClistManager = 0x15f568,
                   kAllocSnippet = 0x14ae18;
constexpr uint32_t kBackgroundList = 0x1876a4, kActiveSkids = 0x181b04, kFreeSkids = 0x181b08;
constexpr uint32_t kAreaCount = 128;
}  // namespace world

// One draw of the pipeline: the pods of the list, the first pod's material.
struct Draw {
    std::vector<uint32_t> pods;
    uint32_t material = 0;
    uint32_t flags = 0;  // the first pod's flag word while it was drawn
    float depth_offset = 0.0f;  // the context's depth offset while it was drawn
    float height = 0.0f;        // the context's view height while it was drawn
};

struct WorldOptions {
    bool fog = false;
    uint32_t background_objects = 40;
    uint32_t skid_pool = 12;
};

class WorldScene {
public:
    explicit WorldScene(const WorldOptions& options = {});

    TestGuest& g() { return bed.guest(); }
    uint32_t call(uint32_t fn, std::vector<uint32_t> args, std::vector<float> floats = {});

    // The camera at (x, z) looking along +z; the mirror camera behind it.
    void place_camera(float x, float z);
    // One view of the world; returns the list words it wrote.
    std::vector<uint32_t> show(uint32_t view);
    // One race frame: cars and camera moved along the track, the player's
    // two rear wheels skidding, the main view and the mirror view drawn.
    void frame(uint32_t n);

    // The pods that belong to car c (every level of body, alternate and wheels).
    std::vector<uint32_t> car_pods(uint32_t c);
    uint32_t marks_on(uint32_t head);

    TranslatedBed bed;
    BumpAllocator zone{0x2000000, 0x800000};
    BumpAllocator data{0x3000000, 0x400000};
    SceneData scene{bed.guest(), data};
    FakeGState gs;
    Track track;
    CarModelData cars;
    uint32_t player = 0, opponent = 0, background_group = 0, shadow_group = 0, turning_group = 0;
    std::vector<uint32_t> track_groups;
    std::vector<Draw> draws;      // every draw, in order
    std::function<void(const Draw&, uint32_t merc)> after_draw;  // run after each draw is recorded
    std::vector<uint32_t> views;  // the view number of each draw
    std::vector<uint32_t> sort_ends;  // each M_Sort: the link word of its list's last pod, as handed in
    uint32_t current_view = 0;
    uint32_t sparks = 0;          // an effect list of two objects (0 = none)
    WorldOptions options;
    RunResult last;
};

}  // namespace scenetest
