#include "session_fixture.h"

#include "runtime/gate_stop.h"

using namespace sessionbed;



// The race start: the simulation thread made at this task's priority + 15,
// its first output awaited, cones, echo zones, map art, the player's output
// copied under the semaphore, the car placed and the cameras set, the race
// marked running and the front end told; then the wait for the end.
TEST_F(RaceSession, RaceStartSequence) {
    tessel::clear_gate_stop();
    run_task();
    EXPECT_FALSE(tessel::gate_stop_requested());
    const auto ev = events();
    const std::vector<std::string> start = {
        "SampleTime",         "StartMusic",     sel(kCreateThread, 0x18cf8), sel(kWaitSignal, 0x18d0c),
        "Col_MakeCones",      "Echo_Init",      "MS_BuildAreas",             sel(kLock, 0x18d58),
        sel(kUnlock, 0x18d90), "GetCarPosition", "transform",                 "Cam_Set_Fixed",
        "Cam_InitModule",     sel(kSendSignal, 0x18e98), sel(kWaitSignal, 0x18ea4),
    };
    const auto it = std::find(ev.begin(), ev.end(), "SampleTime");
    ASSERT_NE(it, ev.end());
    EXPECT_EQ(std::vector<std::string>(it, it + start.size()), start);

    EXPECT_EQ(bed.calls_to(kStartMusic)[0].r(3), 0u) << "the chosen soundtrack, index 0";
    const auto create = bed.selectors(1, kCreateThread)[0];
    EXPECT_EQ(create.r(3), 0x10b054u);
    EXPECT_EQ(create.r(4), 0x11af0fu);
    EXPECT_EQ(create.r(5), 115u);
    EXPECT_EQ(create.r(6), 8192u);
    EXPECT_EQ(g().peek32(0x181bfc), kCarSimThreadItem);
    EXPECT_EQ(g().peek32(0x186004), kSelf);
    const auto waits = bed.selectors(1, kWaitSignal);
    EXPECT_EQ(waits[0].r(3), g().peek32(0x186000));  // g_carsim_signal
    EXPECT_EQ(waits[1].r(3), g().peek32(0x181b78));  // g_race_end_signal
    EXPECT_NE(waits[0].r(3), waits[1].r(3));
    const auto ready = bed.selectors(1, kSendSignal)[0];
    EXPECT_EQ(ready.r(3), 0x4000u);
    EXPECT_EQ(ready.r(4), 0x8000u);
    EXPECT_EQ(bed.selectors(1, kLock)[0].r(3), rc::kSemaphore);

    EXPECT_EQ(g().peek32(0x18604c), rc::simcar(0));
    const auto cones = bed.calls_to(kMakeCones)[0];
    EXPECT_EQ(cones.r(3), kConeModel);
    EXPECT_EQ(cones.r(4), 0x360000u);
    EXPECT_EQ(cones.r(5), 7u);
    EXPECT_EQ(bed.calls_to(kEchoInit)[0].r(3), 0x361000u);
    EXPECT_EQ(bed.calls_to(kBuildAreas)[0].r(3), 0x362000u);
    EXPECT_EQ(g().peek32(kArt2), 0x40000005u);
    EXPECT_EQ(g().peek32(kArt3), 0x40000000u);
    for (uint32_t i = 0; i < 83; ++i) ASSERT_EQ(g().peek32(0x186050 + 4 * i), 0xa000u + i) << i;
    EXPECT_EQ(g().peek32(0x186050 + 332), 0u);
    const auto place = bed.calls_to(kGetCarPosition)[0];
    EXPECT_EQ(place.r(3), rc::simcomm(0));
    EXPECT_EQ(place.r(4), kCarModel);
    EXPECT_EQ(place.r(5), 0x181e10u);
    const auto transform = bed.calls_to(kTransform)[0];
    EXPECT_EQ(transform.r(3), transform.r(4));
    EXPECT_EQ(transform.r(5), kMatrix);
    EXPECT_EQ(g().peek32(transform.r(3)), 0xc0u);
    EXPECT_EQ(g().peek32(transform.r(3) + 12), 0xc3u);
    EXPECT_EQ(bed.calls_to(kCamFixed)[0].r(3), 0x181c10u);
    EXPECT_EQ(bed.calls_to(kCamFixed)[0].r(4), transform.r(3));
    EXPECT_EQ(bed.calls_to(kCamInit)[0].r(4), kMatrix);
    EXPECT_EQ(bed.calls_to(kCamInit)[0].r(5), 5u);
    EXPECT_EQ(g().peek32(0x17cdc4), 1u);
}

// The teardown by opponent mode and track: the phantom is saved only when
// the player finished first and freed always; other modes free the replay;
// the skidpad's art is loaded at the start and unloaded after the world.
TEST_F(RaceSession, TeardownByModeAndTrack) {
    struct Case {
        uint32_t mode, track, position, setup_memory;
        std::vector<std::string> middle;
    };
    const Case cases[] = {
        {0, 1, 1, 0x370000, {"repFree", "end_simworld", "ProfileClose"}},
        {1, 1, 2, 0, {"repFree", "end_simworld", "ProfileClose"}},
        {2, 1, 1, 0, {"repSavePhantom", "repFreePhantom", "end_simworld", "ProfileClose"}},
        {2, 1, 2, 0, {"repFreePhantom", "end_simworld", "ProfileClose"}},
        {0, 4, 1, 0, {"repFree", "end_simworld", "ProfileClose", "UnloadArt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " track " + std::to_string(c.track) + " position " +
                     std::to_string(c.position));
        bed.clear_log();
        polls = signals = 0;
        mode = c.mode;
        track = c.track;
        g().poke32(0x184d14, c.position);
        g().poke32(rc::simcomm(0) + 924, c.setup_memory);  // becomes g_player_setup_memory
        g().poke32(0x17bdd8, 1);
        // The race ends in the finish camera's view; the teardown resets it.
        bed.fake(kStopMusic, [this](PPCContext*) { g().poke8(kGameRecord + 92, 2); });
        run_task();
        std::vector<std::string> want = {"StopMusic",
                                         sel(kSendSignal, 0x18ecc),
                                         sel(kWaitSignal, 0x18ed4),
                                         sel(kLookupItem, 0x18ee0),
                                         sel(kWaitSignal, 0x18ed4),
                                         sel(kLookupItem, 0x18ee0)};
        want.insert(want.end(), c.middle.begin(), c.middle.end());
        want.push_back(sel(kFreeSignal, 0x190a0));
        if (c.setup_memory) want.push_back("free");
        want.push_back("mem_free_zone");
        const auto ev = events();
        const auto it = std::find(ev.begin(), ev.end(), "StopMusic");
        ASSERT_NE(it, ev.end());
        EXPECT_EQ(std::vector<std::string>(it, ev.end()), want);
        EXPECT_EQ(ev[0] == "LoadArt", c.track == 4);

        const auto stop = bed.selectors(1, kSendSignal)[1];
        EXPECT_EQ(stop.r(3), kCarSimThreadItem);
        EXPECT_EQ(stop.r(4), 0x400u);
        EXPECT_EQ(bed.selectors(1, kWaitSignal)[2].r(3), 0x10u);
        EXPECT_EQ(bed.selectors(1, kLookupItem).back().r(3), kCarSimThreadItem);
        if (c.mode == 2 && c.position == 1) {
            EXPECT_EQ(bed.calls_to(kSavePhantom)[0].r(3), c.track);
        }
        if (c.mode != 2) {
            EXPECT_EQ(bed.calls_to(kRepFree)[0].r(3), kGameRecord + 116);
        }
        EXPECT_EQ(bed.calls_to(kEndWorld)[0].r(3), rc::kSimWorld);
        if (c.setup_memory) {
            EXPECT_EQ(bed.calls_to(kFree)[0].r(3), c.setup_memory);
        }
        EXPECT_EQ(bed.calls_to(kFreeZone)[0].r(3), 1u);
        EXPECT_EQ(bed.selectors(1, kFreeSignal)[0].r(3), g().peek32(0x186000));
        EXPECT_EQ(g().peek8(kGameRecord + 92), 0u);
        EXPECT_EQ(g().peek32(0x17bdd8), 0u);
        EXPECT_EQ(g().peek32(0x17bddc), 0u);
        EXPECT_EQ(g().peek32(0x1875c8), 0u);
    }
}

// A task restored at the race-end wait re-runs no set-up: it waits with
// the restored r3, tears down normally and returns with the registers its
// frame saved.
TEST_F(RaceSession, ResumeAtTheRaceEndWaitRunsNoSetUp) {
    PPCContext* c = bed.ctx();
    const uint32_t caller_sp = c->r[1];
    c->r[1] = caller_sp - 352;
    g().poke32(c->r[1], caller_sp);
    g().poke32(caller_sp + 4, 0x12f000);  // the saved LR
    for (uint32_t i = 0; i < 4; ++i) g().poke32(c->r[1] + 272 + 4 * i, 0x777000 + i);
    c->r[3] = 0x200;
    c->pc = 0x18ea4;
    m2_guest_resume_begin(c, 0x1726c);
    const RunResult r = bed.run(kTrackInit2);
    EXPECT_FALSE(r.exited);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0], sel(kWaitSignal, 0x18ea4));
    EXPECT_EQ(bed.selectors(1, kWaitSignal)[0].r(3), 0x200u);
    EXPECT_TRUE(bed.selectors(1, kCreateThread).empty());
    EXPECT_TRUE(bed.selectors(1, kAllocSignal).empty());
    EXPECT_TRUE(bed.calls_to(kInitSimWorld).empty());
    EXPECT_EQ(bed.calls_to(kEndWorld).size(), 1u);
    EXPECT_EQ(c->r[1], caller_sp);
    EXPECT_EQ(c->lr, 0x12f000u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(c->r[28 + i], 0x777000u + i);
}

// A task restored at the first-output wait goes on with the race start.
TEST_F(RaceSession, ResumeAtTheFirstOutputWaitStartsTheRace) {
    PPCContext* c = bed.ctx();
    c->r[1] -= 352;
    c->r[3] = 0x100;
    c->pc = 0x18d0c;
    m2_guest_resume_begin(c, 0x1726c);
    bed.run(kTrackInit2);
    const auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], sel(kWaitSignal, 0x18d0c));
    EXPECT_EQ(ev[1], "Col_MakeCones");
    EXPECT_TRUE(bed.selectors(1, kCreateThread).empty());
    EXPECT_EQ(g().peek32(0x17cdc4), 1u);
}

// A world that cannot be made ends the task through punt before the thread
// is made and before the front end is told.
TEST_F(RaceSession, NoSimWorldPuntsBeforeReady) {
    bed.fake(kInitSimWorld, [](PPCContext* c) { c->r[3] = 0; });
    tessel::clear_gate_stop();
    testing::internal::CaptureStdout();
    const RunResult r = bed.run(kTrackInit2);
    const std::string out = testing::internal::GetCapturedStdout();
    // The front end would wait for the ready signal forever: the run stops.
    EXPECT_TRUE(tessel::gate_stop_requested());
    EXPECT_NE(out.find("[guest] race set-up failed: the race session task ended before the race was ready"),
              std::string::npos)
        << out;
    tessel::clear_gate_stop();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(bed.printed().find("no sim world"), std::string::npos);
    EXPECT_TRUE(bed.selectors(1, kCreateThread).empty());
    EXPECT_TRUE(bed.selectors(1, kSendSignal).empty());
    EXPECT_EQ(g().peek32(0x17cdc4), 0u);
}
