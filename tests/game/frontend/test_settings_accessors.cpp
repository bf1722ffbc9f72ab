/*
 * Runs the guest's settings accessors one at a time on a translated test bed and checks what each
 * returns for chosen record bytes. The fixture points three guest pointer words at a race, an
 * options and a car record; a test then pokes bytes into those records and calls an accessor by
 * its guest address. Results come back through r3. Most accessors go through one table of byte and
 * result pairs, while those that combine several bytes, write bytes or depend on the pointer words
 * have tests of their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kRace = 0x17d96f, kOptions = 0x17d915, kBank0 = 0x17d9a0, kBank1 = 0x17d9c8;
constexpr uint32_t kRacePtr = 0x17d988, kOptionsPtr = 0x17d930, kCarPtr = 0x17da08;

constexpr uint32_t kGetTrack = 0x131718, kIsSecretTrack = 0x13179c, kGetNumLaps = 0x1317c4, kGetBody = 0x131818,
                   kGetEngine = 0x131874, kGetTires = 0x1318d0, kGetGears = 0x13192c, kGetWing = 0x131978,
                   kIsAutoTrans = 0x1319ec, kIsTraction = 0x131a14, kIsAntilock = 0x131a3c,
                   kIsAutoBrakes = 0x131a64, kGetOpponent = 0x131ab4, kGetCpad = 0x131b00,
                   kGetMusicVolume = 0x131b14, kGetGameVolume = 0x131b2c, kGetSoundTrack = 0x131b44,
                   kIsArcade = 0x131ba0, kIsFog = 0x131bc8, kIsTrackMap = 0x131bf0, kIsProximity = 0x131c18,
                   kIsMirror = 0x131c58, kIsDamage = 0x131c80, kNextToolOption = 0x131ca8;

class Settings : public ::testing::Test {
protected:
    // The pointer words must be set before anything else, since car() and clear_records() go
    // through kCarPtr. Car records are 8 bytes apart, so this selects record 2 of the second bank,
    // at 0x17d9d8.
    void SetUp() override {
        g().poke32(kRacePtr, kRace);
        g().poke32(kOptionsPtr, kOptions);
        g().poke32(kCarPtr, kBank1 + 8 * 2);
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t car() { return g().peek32(kCarPtr); }

    // r3 is filled with a marker first, so an accessor that leaves it untouched returns a value no
    // case expects. The signed cast lets 0xffffffff compare equal to -1.
    int32_t call(uint32_t fn) {
        bed.ctx()->r[3] = 0xdeadbeef;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return static_cast<int32_t>(bed.ctx()->r[3]);
    }
    // Clears only the car record that kCarPtr selects at the time of the call; other records in
    // the banks keep their bytes.
    void clear_records() {
        for (uint32_t i = 0; i < 7; ++i) g().poke8(kRace + i, 0);
        for (uint32_t i = 0; i < 9; ++i) g().poke8(kOptions + i, 0);
        for (uint32_t i = 0; i < 8; ++i) g().poke8(car() + i, 0);
    }

    TranslatedBed bed;
};

// One accessor reading one byte: each (byte, result) pair is a case on
// records otherwise zero.
struct Mapping {
    const char* name;
    uint32_t fn;
    char record;  // 'r' race, 'c' car, 'o' options
    uint32_t offset;
    // The byte is unsigned as poked, the result signed: music volume 0xff is read as -1 and gives
    // -10, game volume 0x80 as -128 and gives -1280.
    std::vector<std::pair<uint8_t, int32_t>> cases;
};

TEST_F(Settings, EachAccessorMapsItsByte) {
    const Mapping table[] = {
        {"track", kGetTrack, 'r', 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {6, -1}, {0xff, -1}}},
        {"secret", kIsSecretTrack, 'r', 0, {{5, 1}, {0, 0}, {4, 0}, {6, 0}}},
        {"laps", kGetNumLaps, 'r', 1, {{0, 3}, {1, 5}, {2, 10}, {3, 20}, {4, 5}, {0x7f, 5}, {0xff, 5}}},
        {"opponent", kGetOpponent, 'r', 2, {{0, 0}, {2, 2}, {3, -1}, {0xff, -1}}},
        {"fog", kIsFog, 'r', 3, {{1, 1}, {0, 0}, {2, 0}}},
        {"arcade", kIsArcade, 'r', 4, {{0, 1}, {1, 0}, {0xff, 0}}},
        {"body", kGetBody, 'c', 0, {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, -1}, {0x80, -1}}},
        {"engine", kGetEngine, 'c', 1, {{0, 0}, {3, 3}, {4, -1}, {0xff, -1}}},
        {"tires", kGetTires, 'c', 2, {{0, 0}, {3, 3}, {4, -1}, {0xff, -1}}},
        {"gears", kGetGears, 'c', 3, {{0, 0}, {2, 2}, {3, -1}, {0xff, -1}}},
        {"wing", kGetWing, 'c', 4, {{0, 0}, {4, 4}, {5, -1}, {0xff, -1}}},
        {"auto trans", kIsAutoTrans, 'c', 5, {{0, 1}, {1, 0}}},
        {"traction", kIsTraction, 'c', 6, {{1, 1}, {0, 0}, {2, 0}}},
        {"antilock", kIsAntilock, 'c', 7, {{1, 1}, {0, 0}, {0xff, 0}}},
        {"damage", kIsDamage, 'o', 0, {{1, 1}, {0, 0}, {2, 0}}},
        {"track map", kIsTrackMap, 'o', 1, {{1, 1}, {0, 0}, {2, 0}}},
        {"mirror", kIsMirror, 'o', 3, {{1, 1}, {0, 0}, {2, 0}}},
        {"soundtrack", kGetSoundTrack, 'o', 5, {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, -1}, {0xff, -1}}},
        {"music volume", kGetMusicVolume, 'o', 6, {{0xff, -10}, {10, 100}, {0, 0}}},
        {"game volume", kGetGameVolume, 'o', 7, {{0x80, -1280}, {3, 30}}},
        {"cpad", kGetCpad, 'o', 8, {{2, 2}, {0xff, -1}}},
    };
    for (const auto& m : table) {
        for (const auto& [byte, want] : m.cases) {
            SCOPED_TRACE(testing::Message() << m.name << " byte " << int(byte));
            clear_records();
            // For example, the laps case with byte 2 writes to 0x17d970, the race record plus 1,
            // and expects 10.
            const uint32_t base = m.record == 'r' ? kRace : m.record == 'c' ? car() : kOptions;
            g().poke8(base + m.offset, byte);
            EXPECT_EQ(call(m.fn), want);
        }
    }
}

// The accessors that read several bytes: automatic brakes (track, mode,
// brakes byte) and the proximity map (track, options byte 2).
TEST_F(Settings, AutoBrakesAndProximityMapFollowTheTrack) {
    struct Case {
        uint8_t track, mode, brakes, proximity;
        int32_t want_brakes, want_proximity;
    };
    // Tracks 1 and 5 brake automatically in mode 0, while track 2 does not in mode 1 but does in
    // mode 2. Track 4 refuses both features even with their bytes at 1. A byte of 2 does not count
    // as on for either.
    const Case cases[] = {
        {1, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 1}, {4, 0, 1, 1, 0, 0}, {4, 2, 1, 1, 0, 0},
        {5, 0, 1, 1, 1, 1}, {5, 2, 0, 0, 0, 0}, {2, 1, 1, 1, 0, 1}, {2, 2, 1, 2, 1, 0},
        {3, 0, 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "track " << int(c.track) << " mode " << int(c.mode));
        clear_records();
        g().poke8(kRace + 0, c.track);
        g().poke8(kRace + 4, c.mode);
        g().poke8(kRace + 5, c.brakes);
        g().poke8(kOptions + 2, c.proximity);
        EXPECT_EQ(call(kIsAutoBrakes), c.want_brakes);
        EXPECT_EQ(call(kIsProximity), c.want_proximity);
    }
}

// The tool button counts the map, proximity map and mirror (bits 0, 1, 2)
// down by one modulo 8, storing only 0 and 1.
TEST_F(Settings, NextToolOptionCountsDown) {
    // Combines the raw bytes without masking, so a stored value other than 0 or 1 would show up in
    // the sum.
    auto tools = [&] { return g().peek8(kOptions + 1) | g().peek8(kOptions + 2) << 1 | g().peek8(kOptions + 3) << 2; };
    clear_records();
    // Map and mirror on make 1 + 4 = 5, which counts down to 4.
    g().poke8(kOptions + 1, 1);
    g().poke8(kOptions + 3, 1);
    call(kNextToolOption);
    EXPECT_EQ(tools(), 4);

    // A map byte of 2 counts as on, so 1 goes down to 0. Taken as off it would wrap to 7, and
    // taken as a plain number it would leave 1.
    g().poke8(kOptions + 1, 2);
    g().poke8(kOptions + 2, 0);
    g().poke8(kOptions + 3, 0);
    call(kNextToolOption);
    EXPECT_EQ(tools(), 0);

    // Starts from the 0 left above, so the first call shows the wrap to 7.
    std::vector<int> seen;
    for (int i = 0; i < 8; ++i) {
        call(kNextToolOption);
        seen.push_back(tools());
    }
    EXPECT_EQ(seen, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
    // The bytes on either side of the three tools must stay as cleared.
    EXPECT_EQ(g().peek8(kOptions + 0), 0);
    EXPECT_EQ(g().peek8(kOptions + 4), 0);
}

// Nothing is cached: the pointer words are read on every call.
TEST_F(Settings, AccessorsFollowTheirPointerWords) {
    // The two records hold different body bytes, 0 giving 3 and 3 giving 2, so a pointer kept from
    // the first call would fail the second.
    g().poke8(kBank0 + 0, 0);
    g().poke8(kBank1 + 8 * 3 + 0, 3);
    g().poke32(kCarPtr, kBank0);
    EXPECT_EQ(call(kGetBody), 3);
    g().poke32(kCarPtr, kBank1 + 8 * 3);
    EXPECT_EQ(call(kGetBody), 2);

    g().poke8(0x3e0000 + 1, 3);
    g().poke32(kRacePtr, 0x3e0000);
    EXPECT_EQ(call(kGetNumLaps), 20);
}

}  // namespace
