#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kTrackInit1 = 0x1166dc, kUndo = 0x116cc8;
constexpr uint32_t kSetZone = 0x125d54, kFreeZone = 0x125ddc, kOpenAudio = 0x173de8, kColInit = 0x10ee18,
                   kSample = 0x173fa4, kSrand = 0x1758cc, kGetTrack = 0x131718, kIsSecret = 0x13179c,
                   kGetBody = 0x131818, kGetEngine = 0x131874, kPreInit = 0x1217e8, kReadImage = 0x11f638,
                   kNextPointer = 0x11f8e0, kFreeExtra = 0x11f874;

class RaceLoad : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        g().poke32(0x184cf4, rc::kGameRecord);
        for (uint32_t a : {kSetZone, kFreeZone, kOpenAudio, kColInit, kSample, kSrand, kPreInit, kFreeExtra}) bed.fake(a);
        bed.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(kIsSecret, [this](PPCContext* c) { c->r[3] = secret; });
        bed.fake(kGetBody, [](PPCContext* c) { c->r[3] = 2; });
        bed.fake(kGetEngine, [](PPCContext* c) { c->r[3] = 1; });
        // The image reader: one record per name; a missing name gives 0.
        bed.fake(kReadImage, [this](PPCContext* c) {
            const std::string name = g().peek_string(c->r[3]);
            names.push_back(name);
            c->r[3] = name == missing ? 0 : 0x600000 + 0x100 * static_cast<uint32_t>(names.size());
        });
        // Sub-blocks numbered per image; the third of every image absent.
        bed.fake(kNextPointer, [this](PPCContext* c) {
            const uint32_t n = next[c->r[3]]++;
            c->r[3] = n == 2 ? 0 : c->r[3] * 16 + 0x10 * n;
        });
        const char* dirs[7] = {"t0", "t1", "t2", "t3", "pad", "t5", "secret"};
        for (uint32_t i = 0; i < 7; ++i) {
            g().poke_string(0x3c0000 + 0x20 * i, dirs[i]);
            g().poke32(0x17c780 + 4 * i, 0x3c0000 + 0x20 * i);
        }
        g().poke_string(0x11acc3, "t/%s.img");
        g().poke_string(0x11accf, "cars/all.img");
        g().poke_string(0x11acf2, "cars/%s.img");
        g().poke_string(0x11ad11, "engines/all.img");
        g().poke_string(0x11ad37, "engines/e%d.img");
        g().poke_string(0x3c1000, "bodyC");
        g().poke32(0x17bf34 + 8, 0x3c1000);
    }

    TestGuest& g() { return bed.guest(); }
    void load() {
        names.clear();
        next.clear();
        const RunResult r = bed.run(kTrackInit1);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    TranslatedBed bed;
    uint32_t track = 1, secret = 0;
    std::string missing;
    std::vector<std::string> names;
    std::map<uint32_t, uint32_t> next;
};

}  // namespace

// Every sub-block in table order (an absent one 0), the images' names, the
// selections equal to the first blocks off the skidpad.
TEST_F(RaceLoad, SubBlocksInTableOrder) {
    g().poke32(0x181ba4, 0x5a5a5a5a);  // a wheel sprite selection left from before
    load();
    EXPECT_EQ(names, (std::vector<std::string>{"t/t1.img", "cars/bodyC.img", "engines/e1.img"}));
    // The track's and the car's image names formatted from their call sites.
    std::vector<uint32_t> formats;
    for (const auto& c : bed.selectors(1, 324)) formats.push_back(c.pc);
    ASSERT_GE(formats.size(), 2u);
    EXPECT_EQ(formats[0], 0x16790u);
    EXPECT_EQ(formats[1], 0x16890u);
    const uint32_t track_image = 0x600100, car_image = 0x600200, engine_image = 0x600300;
    EXPECT_EQ(g().peek32(0x17bdd8), track_image);
    EXPECT_EQ(g().peek32(0x184cf8), track_image * 16);         // order 0: TrackData
    EXPECT_EQ(g().peek32(0x18758c), track_image * 16 + 0x10);  // order 1
    EXPECT_EQ(g().peek32(0x187594), 0u);                        // order 2, absent
    EXPECT_EQ(g().peek32(0x181b20 + 4 * 15), track_image * 16 + 0x10 * 26);
    EXPECT_EQ(g().peek32(0x181b20 + 4 * 0), track_image * 16 + 0x10 * 34);
    EXPECT_EQ(g().peek32(0x181b20 + 4 * 17), track_image * 16 + 0x10 * 43);
    EXPECT_EQ(g().peek32(0x18a8d4), track_image * 16 + 0x10 * 45);
    EXPECT_EQ(next[track_image], 46u);
    // Every one of the track image's 46 blocks in its global.
    const uint32_t globals[46] = {
        0x184cf8, 0x18758c, 0x187594, 0x181b0c, 0x181b10, 0x181b18, 0x181b1c, 0x181b14, 0x181b7c, 0x181b80,
        0x181b84, 0x181b94, 0x181b88, 0x181b8c, 0x181b90, 0x181b98, 0x181b9c, 0x181ba0, 0x181bac, 0x181bb0,
        0x181af8, 0x181afc, 0x181b00, 0x187598, 0x1818e8, 0x1818ec, 0x181b5c, 0x181b60, 0x181b44, 0x181b48,
        0x181b4c, 0x181b50, 0x181b54, 0x181b58, 0x181b20, 0x181b24, 0x181b28, 0x181b2c, 0x181b30, 0x181b34,
        0x181b38, 0x181b3c, 0x181b40, 0x181b64, 0x17bdd4, 0x18a8d4,
    };
    for (uint32_t n = 0; n < 46; ++n) {
        EXPECT_EQ(g().peek32(globals[n]), n == 2 ? 0u : track_image * 16 + 0x10 * n) << n;
    }
    EXPECT_EQ(g().peek32(0x187618), car_image * 16);
    EXPECT_EQ(g().peek32(0x181ba8), 0u);
    EXPECT_EQ(g().peek32(0x181ba4), 0u) << "the wheel sprites selected from their set";
    EXPECT_EQ(next[car_image], 3u);
    EXPECT_EQ(g().peek32(0x181bb8), engine_image * 16);
    EXPECT_EQ(next[engine_image], 1u);
    EXPECT_EQ(g().peek32(0x181bb4), engine_image * 16);
    EXPECT_EQ(bed.calls_to(kFreeExtra).size(), 3u);
    EXPECT_EQ(bed.calls_to(kSetZone)[0].r(3), 1u);
    EXPECT_EQ(bed.calls_to(0x173de8).size(), 1u) << "the audio folio opened for the race";
    EXPECT_EQ(g().peek32(rc::kGameRecord + 88), 0x17c784u);
}

// The race's random numbers are seeded with the microseconds of the time
// sampled into the race's sample record, whatever follows it.
TEST_F(RaceLoad, RandomSeedIsTheSampledMicroseconds) {
    bed.fake(kSample, [this](PPCContext* c) {
        g().poke32(c->r[3], 0x11111111);
        g().poke32(c->r[3] + 4, 0x00012345);
        g().poke32(c->r[3] + 8, 0x77000000);
    });
    load();
    ASSERT_EQ(bed.calls_to(kSample).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSample)[0].r(3), 0x181c08u);
    ASSERT_EQ(bed.calls_to(kSrand).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSrand)[0].r(3), 0x00012345u);
}

// The skidpad: its own image names and the body and engine blocks chosen
// by stride (body 2, engine 1: +1,152 and +144).
TEST_F(RaceLoad, SkidpadSelections) {
    track = 4;
    load();
    EXPECT_EQ(names, (std::vector<std::string>{"t/pad.img", "cars/all.img", "engines/all.img"}));
    bed.fake(kNextPointer, [](PPCContext* c) { c->r[3] = c->r[3] * 16; });
    g().poke32(0x181bb8, 0x10);  // the last race's engine set: placed again once the engine image is in
    load();
    EXPECT_EQ(g().peek32(0x181ba4), g().peek32(0x181ba8) + 1152);
    EXPECT_EQ(g().peek32(0x181bb4), g().peek32(0x181bb8) + 144);
}

// Track 0: the secret track's entry when chosen; an override replaces the
// entry when it fits, an over-long one is refused.
TEST_F(RaceLoad, TrackEntryAndOverride) {
    track = 0;
    secret = 1;
    load();
    EXPECT_EQ(g().peek32(rc::kGameRecord + 88), 0x17c798u);
    EXPECT_EQ(names[0], "t/secret.img");
    secret = 0;
    g().poke_string(0x3c2000, std::string(95, 'o'));
    g().poke32(rc::kGameRecord + 84, 0x3c2000);
    load();
    EXPECT_EQ(names[0], "t/t0.img") << "refused";
    EXPECT_EQ(g().peek32(0x17c780), 0x3c0000u);
    g().poke_string(0x3c2000, "mine");
    load();
    EXPECT_EQ(names[0], "t/mine.img");
    EXPECT_EQ(g().peek32(0x17c780), 0x3c2000u);
}

// A missing car image clears its globals; the engine image still loads.
// The undo clears the images and the car list and frees zone 1.
TEST_F(RaceLoad, MissingCarImageAndUndo) {
    g().poke32(0x187618, 0xdead);
    missing = "cars/bodyC.img";
    load();
    EXPECT_EQ(g().peek32(0x17bddc), 0u);
    EXPECT_EQ(g().peek32(0x187618), 0u);
    EXPECT_EQ(g().peek32(0x181ba8), 0u);
    EXPECT_NE(g().peek32(0x181bb8), 0u);
    // Nothing is read from or freed of the image that is not there.
    for (uint32_t fn : {kNextPointer, kFreeExtra})
        for (const CallRecord& c : bed.calls_to(fn)) EXPECT_NE(c.r(3), 0u) << std::hex << fn;
    g().poke32(0x1875c8, 0x55);
    bed.run(kUndo);
    EXPECT_EQ(g().peek32(0x17bdd8), 0u);
    EXPECT_EQ(g().peek32(0x1875c8), 0u);
    EXPECT_NE(g().peek32(0x17bde0), 0u);
    EXPECT_EQ(bed.calls_to(kFreeZone).back().r(3), 1u);
}
