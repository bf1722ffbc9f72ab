#include "session_fixture.h"

#include <tuple>

#include "game/race/race_records.h"
#include "game/twod/twod.h"

using namespace sessionbed;

namespace {

constexpr uint32_t kBuildCar = 0x125508, kInitCarBody = 0x117180, kAddBBox = 0x12573c, kTransparent = 0x1237e0,
                   kColAddCar = 0x10ee30, kNewShadow = 0x10ce14, kNewHeadlight = 0x11d240;
constexpr uint32_t kTables = 0x17bbb4;  // four tables of twelve words, 0x30 apart
constexpr uint32_t kDrawContext = 0x3f8000;

// Phase 5 through the task: the models built, boxes, shadows and colour.
class SceneSetup : public RaceSession {
protected:
    void SetUp() override {
        RaceSession::SetUp();
        for (uint32_t t = 0; t < 4; ++t)
            for (uint32_t k = 0; k < 12; ++k) g().poke32(kTables + 0x30 * t + 4 * k, 0x100 * t + k);
        bed.fake(kInitCarBody, [this](PPCContext* c) { g().poke8(c->r[3], 2); });  // body model 2
        bed.fake(kBuildCar, [this](PPCContext* c) {
            builds.push_back(c->r[3]);
            c->r[3] = kCarModel;
        });
        g().poke32(0x1875a4, kDrawContext);
        g().poke32(0x17cde0, 6);
        g().poke_f32(0x11abd0, 255.0f);
        g().poke_f32(0x11abd4, 2147483648.0f);
    }

    std::vector<uint32_t> builds;
};

}  // namespace

// Body model 2 meets configurations 7, 8, ..., the sixth 0; every car gets a
// shadow, only the player a collision object; boxes, player last.
TEST_F(SceneSetup, OpponentConfigurations) {
    rc::build_race(g(), 6);
    // The second car-model array: entries 1 to 6 load their pods' textures.
    constexpr uint32_t kArray2 = 0x3f9000, kPods = 0x3f9100;
    g().poke32(0x18761c, kArray2);
    for (uint32_t j = 1; j <= 7; ++j) g().poke32(kArray2 + 4 * j, kPods + 0x10 * j);
    // The body table: three blocks of four cars by six pod groups, and a
    // fourth block's worth of words after it that are no groups.
    constexpr uint32_t kBodies = 0x3fa000;
    g().poke32(0x187618, kBodies);
    for (uint32_t o = 0; o < 4 * 96; o += 4) g().poke32(kBodies + o, 0x7000 + o);
    g().poke32(0x17cf00, 0x124f06);  // an allocation name left from before
    // The shadows' set-up names its allocations.
    constexpr uint32_t kInitShadows = 0x10c860;
    bed.fake(kInitShadows, [this](PPCContext*) { g().poke32(0x17cf00, 0x124f10); });
    run_task();
    EXPECT_EQ(bed.calls_to(kInitShadows).size(), 1u);
    std::vector<uint32_t> groups, want_groups;
    for (const CallRecord& c : bed.calls_to(0x1258f8))
        if (c.lr == 0x173a4) {
            groups.push_back(c.r(3));
            EXPECT_EQ(c.r(4), 8u);
        }
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t w = 0; w < 6; ++w)
            for (uint32_t block = 0; block < 3; ++block) want_groups.push_back(0x7000 + 96 * block + 24 * r + 4 * w);
    EXPECT_EQ(groups, want_groups);
    EXPECT_EQ(g().peek32(0x17cf00), 0u) << "the shadows' allocations named, the name cleared";
    for (uint32_t j = 1; j <= 6; ++j) EXPECT_EQ(g().peek32(kPods + 0x10 * j), 0x15fd04u) << j;
    EXPECT_EQ(g().peek32(kPods + 0x70), 0u) << "six entries only";
    ASSERT_EQ(builds.size(), 7u);
    const uint32_t want[6] = {7, 8, 9, 10, 11, 0};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(builds[1 + i], want[i]) << i;
    EXPECT_EQ(bed.calls_to(kNewShadow).size(), 7u);
    EXPECT_EQ(bed.calls_to(kColAddCar).size(), 1u);
    const auto boxes = bed.calls_to(kAddBBox);
    ASSERT_EQ(boxes.size(), 8u);  // the world group, six opponents, the player
    EXPECT_EQ(boxes.back().r(3), 0x1875a8u);
    EXPECT_EQ(boxes.back().r(5), 2u);
    EXPECT_EQ(g().peek32(0x187544), 6u);
}

// The skidpad in mode 0 builds no opponent; mode 2 one transparent phantom.
TEST_F(SceneSetup, SkidpadAndPhantom) {
    track = 4;
    run_task();
    EXPECT_EQ(builds.size(), 1u);
    EXPECT_EQ(g().peek32(0x187544), 0u);

    builds.clear();
    bed.clear_log();
    polls = signals = 0;
    track = 1;
    mode = 2;
    rc::build_race(g(), 1);
    // The phantom's car model takes its record's word +12 as its ninth argument.
    g().poke32(rc::kPhantom + 12, 0x5151);
    g().poke32(rc::kPhantom + 16, 0);
    // Body 3 beside an engine word whose bytes differ from it.
    g().poke32(rc::kPhantom + 4, 3);
    g().poke32(rc::kPhantom + 8, 0x11223344);
    std::vector<uint32_t> ninth;
    bed.fake(0x116d10, [&](PPCContext* c) {
        if (c->lr == 0x175a4u) ninth.push_back(g().peek32(c->r[1] + 8));
    });
    run_task();
    EXPECT_EQ(ninth, std::vector<uint32_t>{0x5151});
    ASSERT_EQ(bed.calls_to(0x127250).size(), 1u) << "the phantom's replay restored for its track";
    EXPECT_EQ(bed.calls_to(0x127250)[0].r(3), 1u);
    EXPECT_EQ(builds.size(), 2u);
    ASSERT_EQ(bed.calls_to(kInitCarBody).size(), 2u) << "the player's body, then the phantom's";
    EXPECT_EQ(bed.calls_to(kInitCarBody)[1].lr, 0x17904u);
    // The phantom's body and tires come from its record's words +4 and +12.
    EXPECT_EQ(bed.calls_to(kInitCarBody)[1].r(4), 3u);
    EXPECT_EQ(bed.calls_to(kInitCarBody)[1].r(5), 0x5151u);
    ASSERT_EQ(bed.calls_to(kTransparent).size(), 1u);
    EXPECT_EQ(bed.calls_to(kColAddCar).size(), 1u);
    EXPECT_EQ(bed.calls_to(kAddBBox)[1].r(5), 6u);
    EXPECT_EQ(bed.calls_to(kNewShadow).size(), 1u) << "the phantom casts none";
    // The phantom's model (the stand-in builds one for both) takes the
    // second racer's damage record.
    namespace rr = tessel::game::racing;
    EXPECT_EQ(g().peek32(kCarModel + 112), rr::racer_at(1) + rr::racer::kDamage);
}

// A phantom race with no computer car (the skidpad's) builds no phantom:
// only the player's body and car.
TEST_F(SceneSetup, APhantomRaceWithoutOpponentsBuildsNoPhantom) {
    track = 4;
    mode = 2;
    uint32_t light_updates = 0;
    bed.fake(0x1250fc, [&](PPCContext*) { ++light_updates; });  // the scene's lights
    run_task();
    EXPECT_EQ(light_updates, 1u) << "the lights are updated once the scene is made";
    ASSERT_EQ(g().peek32(0x187544), 0u);
    EXPECT_EQ(builds.size(), 1u);
    EXPECT_EQ(bed.calls_to(kInitCarBody).size(), 1u);
    EXPECT_TRUE(bed.calls_to(kTransparent).empty());
}

// The joystick is set up for input device 7 only, on the record's port.
TEST_F(SceneSetup, TheJoystickIsSetUpForDeviceSevenOnly) {
    constexpr uint32_t kInitJoyStick = 0x11e3f0;
    for (uint8_t device : {7, 6, 0}) {
        SCOPED_TRACE(int(device));
        builds.clear();
        bed.clear_log();
        polls = signals = 0;
        g().poke8(rc::kGameRecord + 93, device);
        g().poke32(rc::kGameRecord + 104, 0x4242);
        run_task();
        const auto calls = bed.calls_to(kInitJoyStick);
        ASSERT_EQ(calls.size(), device == 7 ? 1u : 0u);
        if (device == 7) {
            EXPECT_EQ(calls[0].r(3), 0x4242u);
        }
    }
}

// The atmosphere: the track's own record kept; an empty one gets the record
// chosen by flag 4 (headlights then). Components held to 255 when packed.
TEST_F(SceneSetup, AtmosphereAndColour) {
    constexpr uint32_t kOwn = 0x3f9000;
    g().poke32(rc::kTrackData + 104, kOwn);
    g().poke_f32(kOwn + 60, 0.5f);
    g().poke_f32(kOwn + 64, 2.0f);  // 510: held to 255
    g().poke_f32(kOwn + 68, 0.25f);
    run_task();
    EXPECT_EQ(g().peek32(rc::kTrackData + 104), kOwn);
    EXPECT_EQ(g().peek32(kDrawContext + 1492), (127u << 16) | (255u << 8) | 63u);

    constexpr uint32_t kGroup = 0x3fb000;
    g().poke32(kCarModel + 16, kGroup);
    g().poke32(kGroup + 16, 0x3fb800);
    for (uint32_t flags : {0u, 4u}) {
        bed.clear_log();
        polls = signals = 0;
        g().poke32(rc::kTrackData + 104, 0);
        g().poke32(rc::kTrackData + 44, flags);
        run_task();
        EXPECT_EQ(g().peek32(rc::kTrackData + 104), flags ? 0x17bb6cu : 0x17bb24u);
        EXPECT_EQ(bed.calls_to(kNewHeadlight).size(), flags ? 7u : 0u) << "every car, six opponents";
        // Each car's headlight goes on its body group's first pod, turned on.
        for (const CallRecord& light : bed.calls_to(kNewHeadlight)) {
            EXPECT_EQ(light.r(3), 0x3fb800u);
            EXPECT_EQ(light.r(4), 1u);
        }
    }
}

// The four start-light sprites each placed at their own x and y; the second
// and third share one y.
TEST_F(SceneSetup, OpeningSpritePlaces) {
    const float values[7] = {12.0f, 40.0f, 100.0f, 64.0f, 150.0f, 200.0f, 30.0f};
    for (uint32_t i = 0; i < 7; ++i) g().poke_f32(0x11abd8 + 4 * i, values[i]);
    run_task();
    std::vector<std::pair<float, float>> places;
    for (const CallRecord& c : bed.calls_to(0x14c0c4)) places.emplace_back(c.f1, c.f2);
    const std::vector<std::pair<float, float>> want = {{12.0f, 40.0f}, {100.0f, 64.0f}, {150.0f, 64.0f}, {200.0f, 30.0f}};
    EXPECT_EQ(places, want);
}

// The drivers' personalities are picked once the race's opponent count is
// settled from the settings, before the skidpad clears it.
TEST_F(SceneSetup, PersonalitiesSeeTheOpponentCount) {
    constexpr uint32_t kSeen = 0x3fb000;
    bed.fake(0x106f1c, [this](PPCContext*) { g().poke32(kSeen, g().peek32(0x187544) + 1); });
    rc::build_race(g(), 6);
    run_task();
    EXPECT_EQ(g().peek32(kSeen), 7u);
    track = 4;
    bed.clear_log();
    polls = signals = 0;
    run_task();
    EXPECT_EQ(g().peek32(kSeen), 7u) << "the skidpad's count cleared after";
    EXPECT_EQ(g().peek32(0x187544), 0u);
}

// The pod groups' levels of detail: the five effect groups, the world and
// the headlights at full detail, the track's objects at level 8.
TEST_F(SceneSetup, PodGroupLevels) {
    const uint32_t words[] = {0x181b0c, 0x181b10, 0x181b14, 0x181b18, 0x181b1c, 0x18758c, 0x187594, 0x187598};
    for (uint32_t i = 0; i < 8; ++i) g().poke32(words[i], 0x3fb000 + 0x10 * i);
    run_task();
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const CallRecord& c : bed.calls_to(0x1258f8))
        if (c.lr != 0x173a4 && c.lr != 0x17404) got.emplace_back(c.r(3), c.r(4));
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x3fb000, 0}, {0x3fb010, 0}, {0x3fb030, 0}, {0x3fb040, 0}, {0x3fb020, 0},
        {0x3fb050, 8}, {0x3fb060, 0}, {0x3fb070, 0},
    };
    EXPECT_EQ(got, want);
    // The wheel table's first group at level 8 too.
    std::vector<uint32_t> wheel_levels;
    for (const CallRecord& c : bed.calls_to(0x1258f8))
        if (c.lr == 0x17404) wheel_levels.push_back(c.r(4));
    EXPECT_EQ(wheel_levels, std::vector<uint32_t>{8});
    // The world's pods take property 0 from their own table, then property
    // 1 from the race's.
    g().poke32(0x3fb060 + 16, 0x3fc000);
    bed.clear_log();
    polls = signals = 0;
    run_task();
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> properties;
    for (const CallRecord& c : bed.calls_to(0x1230f8)) properties.emplace_back(c.r(3), c.r(4), c.r(5));
    ASSERT_GE(properties.size(), 2u);
    EXPECT_EQ(properties[0], std::make_tuple(0x3fb060u, 0u, 0x3fc000u));
    EXPECT_EQ(properties[1], std::make_tuple(0x3fb060u, 1u, 0x17bec8u));
}

// The race's laps and opponents by mode: against cars the laps from the
// settings and the configured count, alone the settings' laps and none,
// against the phantom three laps and one.
TEST_F(SceneSetup, LapsAndOpponentsByMode) {
    bed.fake(0x1317c4, [](PPCContext* c) { c->r[3] = 5; });
    for (const auto& [m, laps, opponents] : {std::tuple{0u, 5u, 6u}, {1u, 5u, 0u}, {2u, 3u, 1u}}) {
        SCOPED_TRACE(m);
        mode = m;
        rc::build_race(g(), 1);
        g().poke32(0x17cddc, 9);
        g().poke32(0x187544, 9);
        bed.clear_log();
        polls = signals = 0;
        run_task();
        EXPECT_EQ(g().peek32(0x17cddc), laps);
        EXPECT_EQ(g().peek32(0x187544), opponents);
    }
}

// The player's damage record is cleared and given to its model; the four
// start-light sprites are the allocated block's four records, each loaded.
TEST_F(SceneSetup, PlayersDamageAndTheStartLightSprites) {
    namespace rr = tessel::game::racing;
    constexpr uint32_t kBlock = 0x3fc000;
    mode = 1;
    const uint32_t damage = rr::racer_at(0) + rr::racer::kDamage;
    for (uint32_t i = 0; i < 52; i += 4) g().poke32(damage + i, 0x5a5a5a5a);
    bed.fake(0x123a40, [](PPCContext* c) { c->r[3] = kBlock; });
    // The player's matrix word: the pod the model's word 16 points at, its
    // word 16.
    constexpr uint32_t kPod = 0x3fd000;
    g().poke32(kCarModel + 16, kPod);
    g().poke32(kCarModel + 20, 0x3fd100);
    g().poke32(kPod + 16, 0x3fe000);
    g().poke32(0x3fd100 + 16, 0x3fe100);
    run_task();
    EXPECT_EQ(g().peek32(0x187604), 0x3fe000u);
    for (uint32_t i = 0; i < 48; i += 4) EXPECT_EQ(g().peek32(damage + i), 0u) << i;
    EXPECT_EQ(g().peek32(damage + 48), 0x5a5a5a5au) << "twelve words only";
    EXPECT_EQ(g().peek32(kCarModel + 112), damage);
    std::vector<uint32_t> loaded;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> files;
    for (const CallRecord& c : bed.calls_to(0x14c128)) {
        loaded.push_back(c.r(3));
        files.emplace_back(c.r(4), c.r(5), c.r(6));
    }
    const uint32_t record = tessel::game::twod::sprite::kRecord;
    const std::vector<uint32_t> want = {kBlock, kBlock + record, kBlock + 2 * record, kBlock + 3 * record};
    EXPECT_EQ(loaded, want);
    // Each from its own file name, fully opaque, with the allocator callback.
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> want_files = {
        {0x11ae06u, 255u, 0x123a40u}, {0x11ae2bu, 255u, 0x123a40u}, {0x11ae53u, 255u, 0x123a40u},
        {0x11ae7cu, 255u, 0x123a40u}};
    EXPECT_EQ(files, want_files);
    // The first light's button attributes differ from the other three's.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> attrs;
    for (const CallRecord& c : bed.calls_to(0x137054)) attrs.emplace_back(c.r(3), c.r(4), c.r(5), c.r(6));
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> want_attrs = {
        {kBlock, 4u, 0u, 0u}, {kBlock + record, 1u, 1u, 0u}, {kBlock + 2 * record, 1u, 1u, 0u},
        {kBlock + 3 * record, 1u, 1u, 0u}};
    EXPECT_EQ(attrs, want_attrs);
    for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(g().peek32(0x181bbc + 4 * s), want[s]) << s;
}
