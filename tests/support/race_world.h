// A whole race over synthetic data, for the race's end-to-end test and its
// frame benchmark: the three race images written as memory-image files and
// read by the real loader into the real memory zones, the race's globals
// and image constants planted, and the three guest threads of a race (the
// race-load thread, the race session task and the car-simulation thread)
// run on the scripted kernel in one fixed interleaving with the front end's
// frames on the test thread.
//
//     RaceWorld w;                 // one bed, the data, the stand-ins
//     w.start_race();              // trackInit_1, trackInit_2, first output
//     for (int n = 0; n < 120; ++n) {
//         w.sim_period();          // one tick of the simulation thread
//         w.frame();               // ViewTrack(2); the frame's list words
//     }
//     w.end_race();                // the race end, every thread gone
//
// The race's own code runs for real: race load, session set-up and
// teardown, the simulation thread and its tick, the player's driver step
// and the opponent AI, the simulation world with simple-model cars on a
// flat quad mesh, the frame loop, the scene set-up and world render with
// the 3D draw library, the race camera, HUD, track map, the race's sounds
// on the audio folio, race time. What stands in for the rest is listed in
// race_world.cpp, each with the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/output/audio_shim.h"
#include "support/bump_allocator.h"
#include "support/kernel_bed.h"
#include "support/scripted_tasks.h"
#include "support/track_maker.h"
#include "support/track_mesh.h"
#include "support/translated_bed.h"

namespace tessel::testbed {

struct RaceWorldOptions {
    uint32_t track = 1;
    uint32_t opponents = 5;  // computer cars (mode 0)
    uint32_t laps = 3;
};

class RaceWorld {
public:
    static constexpr uint32_t kGState = 0x390000u, kList = 0x3a0000u, kListRoom = 0x40000u;

    explicit RaceWorld(RaceWorldOptions options = {});
    ~RaceWorld();
    RaceWorld(const RaceWorld&) = delete;
    RaceWorld& operator=(const RaceWorld&) = delete;

    TranslatedBed& bed() { return bed_; }
    TestGuest& g() { return bed_.guest(); }
    ScriptedTasks& tasks() { return *tasks_; }

    // trackInit_1 to its end, then trackInit_2 up to its wait for the first
    // output, one simulation period, and trackInit_2 on to the race's ready
    // signal. False (and a test failure) when a step did not come.
    bool start_race();
    // One period of the simulation thread's metronome.
    bool sim_period();
    // One race frame on the front end's task: ViewTrack(2). Returns its
    // result; the words the frame appended to the command list are in
    // last_words() (and the list is rewound for the next frame).
    uint32_t frame();
    const std::vector<uint32_t>& last_words() const { return words_; }
    // The front end ends the race and polls until both race threads are
    // gone.
    bool end_race();

    uint32_t session_task() const { return session_; }
    uint32_t sim_thread() const { return sim_; }

private:
    void plant_constants();
    void write_images();
    void install_stand_ins();
    void install_drivers();
    void plant_scene();
    int32_t mesh_index(float x, float z) const;

    RaceWorldOptions options_;
    TranslatedBed bed_;
    AudioShim shim_;
    BoundKernel kernel_;  // the filesystem serves raw files to a bound kernel only
    std::unique_ptr<GameFolders> folders_;
    std::unique_ptr<ScriptedTasks> tasks_;
    std::vector<uint32_t> words_;
    std::unique_ptr<BumpAllocator> scene_heap_;
    uint32_t session_ = 0, sim_ = 0, clock_us_ = 0, next_comm_ = 0;
    float player_x_ = 0, player_z_ = 0;
    uint32_t mesh_ = 0;
    sim::TrackMesh ground_;
    OvalTrack oval_;
};

}  // namespace tessel::testbed
