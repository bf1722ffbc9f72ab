// Soundtrack segments and the music decisions, with the sound player's
// marker calls faked at their guest addresses.
#include <map>

#include "sound_fixture.h"
#include "support/isolated_scenario.h"

using namespace soundt;

namespace {

constexpr uint32_t kAddSoundFile = 0x128f88, kDecision = 0x12bcb0;
constexpr uint32_t kSpAddSoundFile = 0x16f7e8, kSpAddMarker = 0x16ec9c, kSpFindMarkerName = 0x16e1d8,
                   kSpGetMarkerPosition = 0x16dd78, kSpSetBranchAction = 0x16e7cc;
constexpr uint32_t kSound = 0x3f8000, kStartMarker = 0x3f8100, kEndMarker = 0x3f8200;
constexpr uint32_t kName = 0x3f9000, kMarkerName = 0x3f9100, kAction = 0x3f9200;
constexpr uint32_t kLevelSounds[3] = {0x17d6f4, 0x17d704, 0x17d714};
constexpr uint32_t kLevel = 0x17d6e4, kThreshold1 = 0x17d77c, kThreshold2 = 0x17d780, kPlayerValue = 0x184d40;

struct Marker {
    uint32_t pos;
    std::string name;
};

class Soundtrack : public SoundTest {
protected:
    void SetUp() override {
        SoundTest::SetUp();
        script_rand();
        bed.fake(kSpAddSoundFile, [this](PPCContext* c) {
            wr32(c, c->r[3], add_result == 0 ? kSound : 0);
            c->r[3] = add_result;
        });
        bed.fake(kSpFindMarkerName, [this](PPCContext* c) {
            const std::string name = bed.guest().peek_string(c->r[4]);
            c->r[3] = name == "gstart" && has_start ? kStartMarker : name == "gend" && has_end ? kEndMarker : 0;
        });
        bed.fake(kSpGetMarkerPosition, [this](PPCContext* c) {
            c->r[3] = c->r[3] == kStartMarker ? start : c->r[3] == kEndMarker ? end : 0;
        });
        bed.fake(kSpAddMarker, [this](PPCContext* c) {
            markers.push_back({c->r[4], bed.guest().peek_string(c->r[5])});
        });
        bed.fake(kSpSetBranchAction);
        bed.guest().poke_string(kName, "music/rock1.aif");
        // Soundtrack choice 0 (options byte 5 = 0); its segments.
        bed.guest().poke8(kOptions + 5, 0);
        for (uint32_t l = 0; l < 3; ++l) bed.guest().poke32(kLevelSounds[l], segment(l + 1));
        bed.guest().poke32(kLevelSounds[1] + 4, 0x3fa000);  // soundtrack 3's level 2 (option byte 1)
    }
    static uint32_t segment(uint32_t level) { return 0x3f0000 + 0x1000 * level; }
    uint32_t add(float spacing) { return bed.call(kAddSoundFile, {0x3f7000, kName}, {spacing}); }
    // The decision for a marker named name reached in sound.
    void decide(const std::string& name, uint32_t sound) {
        bed.guest().poke_string(kMarkerName, name);
        bed.clear_log();
        EXPECT_EQ(bed.call(kDecision, {kAction, 0, sound, kMarkerName}), 0u);
    }
    // The branches set, as (sound, marker name).
    std::vector<std::pair<uint32_t, std::string>> branches() {
        std::vector<std::pair<uint32_t, std::string>> b;
        for (const CallRecord& r : bed.calls_to(kSpSetBranchAction)) {
            EXPECT_EQ(r.r(3), kAction);
            b.push_back({r.r(4), bed.guest().peek_string(r.r(5))});
        }
        return b;
    }

    uint32_t add_result = 0, start = 1000, end = 1900;
    bool has_start = true, has_end = true;
    std::vector<Marker> markers;
};

}  // namespace

TEST_F(Soundtrack, GridMarkersLieAtStartPlusTheirBeatTimesTheSpacing) {
    EXPECT_EQ(add(100.0f), kSound);
    ASSERT_EQ(markers.size(), 16u);  // two whole groups: the test follows each group
    for (uint32_t g = 1; g <= 2; ++g)
        for (uint32_t k = 1; k <= 8; ++k) {
            const Marker& m = markers[(g - 1) * 8 + k - 1];
            EXPECT_EQ(m.pos, start + ((g - 1) * 8 + k - 1) * 100) << g << "." << k;
            std::string name = "g";
            name += std::to_string(g);
            name += '.';
            name += std::to_string(k);
            EXPECT_EQ(m.name, name);
        }
    // A group that ends exactly on the grid end is followed by one more.
    markers.clear();
    end = 1800;
    add(100.0f);
    EXPECT_EQ(markers.size(), 16u);
    // A running f32 sum of a spacing that is no whole number.
    markers.clear();
    end = 1000;
    add(33.3f);
    ASSERT_EQ(markers.size(), 8u);  // grid start = grid end: one group
    float pos = 1000.0f;
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(markers[k].pos, static_cast<uint32_t>(pos)) << k;
        pos += 33.3f;
    }
    // Positions from 2^31 on convert through the high half, not saturated.
    markers.clear();
    start = end = 0x7ffffe00u;
    add(256.0f);
    ASSERT_EQ(markers.size(), 8u);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(markers[k].pos, 0x7ffffe00u + 256 * k) << k;
}

TEST_F(Soundtrack, SegmentsWithoutAUsableGridKeepTheirSound) {
    struct Case {
        const char* name;
        uint32_t start, end;
        bool has_start, has_end;
        float spacing;
    };
    const Case cases[] = {
        {"start after end", 2000, 1000, true, true, 100.0f},
        {"no grid start marker", 1000, 2000, false, true, 100.0f},
        {"no grid end marker", 1000, 2000, true, false, 100.0f},
        {"spacing 0", 1000, 2000, true, true, 0.0f},
        {"negative spacing", 1000, 2000, true, true, -5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        markers.clear();
        start = c.start, end = c.end, has_start = c.has_start, has_end = c.has_end;
        EXPECT_EQ(add(c.spacing), kSound);
        EXPECT_TRUE(markers.empty());
    }
    add_result = 0xe18bf006u;
    EXPECT_EQ(add(100.0f), 0u);
}

// A segment left without a grid says why, once per segment, with the
// spacing it was given; after sixteen music reports the process stays quiet
// and the sixteenth says so. Its own process: the cap counts per process.
TEST_F(Soundtrack, NoGridReportsNameTheirCauseUpToTheirCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        ::testing::internal::CaptureStderr();
        has_start = false;
        add(100.0f);
        has_start = true;
        add(-5.75f);
        add(0.0f);
        start = 2000, end = 1000;  // start after end: no grid, but nothing to report
        add(100.0f);
        has_end = false;
        for (int i = 0; i < 14; ++i) add(100.0f);
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::string want = "[music] segment without its grid markers: no grid (0)\n"
                           "[music] segment marker spacing not above 0: no grid (-5)\n"
                           "[music] segment marker spacing not above 0: no grid (0)\n";
        for (int i = 0; i < 12; ++i) want += "[music] segment without its grid markers: no grid (0)\n";
        want += "[music] segment without its grid markers: no grid (0); further music reports suppressed\n";
        CHECK_THAT(c, err == want);
        if (err != want) std::fprintf(stderr, "got:\n%s", err.c_str());
    });
}

// A bar or section marker reached with a soundtrack choice outside the
// soundtracks says so; a grid marker asks for no choice and says nothing.
TEST_F(Soundtrack, AChoiceOutsideTheSoundtracksSaysSoAtItsDecision) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        bed.guest().poke8(kOptions + 5, 9);
        ::testing::internal::CaptureStderr();
        for (const char* name : {"gstart", "s2", "b5"}) {
            bed.guest().poke_string(kMarkerName, name);
            bed.call(kDecision, {kAction, 0, segment(1), kMarkerName});
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string want = "[music] soundtrack choice outside the soundtracks: no decision (-1)\n"
                                 "[music] soundtrack choice outside the soundtracks: no decision (-1)\n";
        CHECK_THAT(c, err == want);
        CHECK_THAT(c, bed.calls_to(kSpSetBranchAction).empty());
        if (err != want) std::fprintf(stderr, "got:\n%s", err.c_str());
    });
}

TEST_F(Soundtrack, BarMarkersJumpWithinTheCurrentSoundtracksSegmentOnly) {
    // Grid markers: no action.
    for (const char* name : {"gstart", "gend"}) {
        decide(name, segment(2));
        EXPECT_TRUE(branches().empty());
    }
    // Level 2 of the current soundtrack at bar 5: q = 2 names b5 (drawn
    // again), q = 16 % 14 = 2 again, then q = 7 jumps to b9.
    draws = {2, 16, 7};
    decide("b5", segment(2));
    EXPECT_EQ(branches(), (std::vector<std::pair<uint32_t, std::string>>{{segment(2), "b9"}}));
    EXPECT_EQ(bed.calls_to(0x175848).size(), 3u);
    // The first and last levels jump within their segments too.
    for (uint32_t level : {1u, 3u}) {
        draws = {7};
        decide("b5", segment(level));
        EXPECT_EQ(branches(), (std::vector<std::pair<uint32_t, std::string>>{{segment(level), "b9"}})) << level;
    }
    // A fixed piece, or another soundtrack's segment: no action.
    for (uint32_t sound : {0x3fb000u, 0x3fa000u}) {
        draws = {7};
        decide("b5", sound);
        EXPECT_TRUE(branches().empty());
    }
    // Another marker is printed.
    decide("x1", segment(1));
    EXPECT_NE(bed.printed().find("marker x1"), std::string::npos);
    EXPECT_TRUE(branches().empty());
}

TEST_F(Soundtrack, SectionMarkersMoveBetweenLevelsWithHysteresis) {
    bed.guest().poke_f32(kThreshold1, 40.0f);
    bed.guest().poke_f32(kThreshold2, 60.0f);  // H = 8
    struct Case {
        int32_t level;
        float x;
        int32_t next;  // -1: no change
    };
    const Case cases[] = {
        {1, 40.0f, -1}, {1, 40.5f, 2},                   // strictly above T1
        {2, 32.0f, -1}, {2, 31.5f, 1},                   // below T1 - H
        {2, 45.0f, -1}, {2, 60.0f, -1}, {2, 60.5f, 3},   // between stays; above T2
        {3, 52.0f, -1}, {3, 51.5f, 2},
        {0, 51.5f, 2},  {0, 70.0f, -1},                  // level 0 behaves as 3
        {2, NAN, -1},                                    // unordered: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.x);
        bed.guest().poke32(kLevel, static_cast<uint32_t>(c.level));
        bed.guest().poke_f32(kPlayerValue, c.x);
        const uint32_t playing = segment(c.level >= 1 && c.level <= 3 ? static_cast<uint32_t>(c.level) : 3);
        decide("s2", playing);
        if (c.next < 0) {
            EXPECT_EQ(static_cast<int32_t>(word(kLevel)), c.level);
            EXPECT_TRUE(branches().empty());
        } else {
            EXPECT_EQ(static_cast<int32_t>(word(kLevel)), c.next);
            EXPECT_EQ(branches(), (std::vector<std::pair<uint32_t, std::string>>{
                                      {segment(static_cast<uint32_t>(c.next)), "s2"}}));
        }
    }
    // A soundtrack choice outside the tables decides nothing.
    bed.guest().poke8(kOptions + 5, 9);
    bed.guest().poke32(kLevel, 1);
    bed.guest().poke_f32(kPlayerValue, 99.0f);
    decide("s2", segment(1));
    EXPECT_EQ(word(kLevel), 1u);
    EXPECT_TRUE(branches().empty());
}
