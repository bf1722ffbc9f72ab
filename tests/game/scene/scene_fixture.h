// The bed for the scene and model system's tests: the game's rows with the
// scene's image data planted, the zone allocator faked over a guest heap,
// and the synthetic scene builders.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "support/bump_allocator.h"
#include "support/math_constants.h"
#include "support/scene_constants.h"
#include "support/scene_models.h"
#include "support/translated_bed.h"

namespace scenetest {

using namespace tessel::testbed;
using namespace tessel::testbed::scene_models;

constexpr uint32_t kMemAlloc = 0x1260ec;
constexpr uint32_t kMsGlobals = 0x187588, kMercWord = 0x1875a4, kTrackDataWord = 0x184cf8;
constexpr uint32_t kGameRecordWord = 0x184cf4, kGameRecord = 0x182b48;
constexpr uint32_t kAllocName = 0x17cf00;

class SceneTest : public ::testing::Test {
protected:
    SceneTest() : zone(0x2000000, 0x400000), data_heap(0x3000000, 0x400000), scene(bed.guest(), data_heap) {
        scene_image::plant(g());
        math_image::plant(g());
        g().poke32(kGameRecordWord, kGameRecord);
        bed.fake(kMemAlloc, [this](PPCContext* c) {
            allocations.push_back(c->r[3]);
            alloc_names.push_back(rd32(c, kAllocName));
            c->r[3] = zone.alloc(c->r[3]);
        });
    }

    TestGuest& g() { return bed.guest(); }

    // Runs fn with the arguments in r3, r4, ... and f1, f2, ...; returns r3.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args, std::vector<float> floats = {}) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        for (size_t i = 0; i < floats.size(); ++i) bed.ctx()->f[1 + i] = floats[i];
        last = bed.run(fn);
        EXPECT_TRUE(last.abi_kept) << last.abi_diff;
        EXPECT_EQ(last.host_return, 0u) << "a plain return";
        return bed.ctx()->r[3];
    }

    // A track with lights, made current.
    Track use_track(const TrackLights& lights = {}) {
        const Track t = scene.track(lights);
        g().poke32(kTrackDataWord, t.data);
        return t;
    }

    TranslatedBed bed;
    BumpAllocator zone;       // what MS_MyAlloc hands out
    BumpAllocator data_heap;  // the synthetic data's records
    SceneData scene;
    std::vector<uint32_t> allocations;  // the sizes mem_alloc was asked for
    std::vector<uint32_t> alloc_names;  // the allocation name word at each
    RunResult last;
};

}  // namespace scenetest
