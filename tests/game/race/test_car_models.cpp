#include <gtest/gtest.h>

#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kInitCarModel = 0x116d10, kInitCarBody = 0x117180, kCreateNewCar = 0x11a718;
constexpr uint32_t kBlock = 0x3c0000, kGear = 0x3c0200, kEngine = 0x3c0400, kTire1 = 0x3c0800, kTire2 = 0x3c0900;
constexpr uint32_t kTemplates = 0x3d0000;  // body templates 0x400 apart; tire templates after them

class CarConfig : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        // Body templates: data bodies 0..3 at the four table words.
        const uint32_t words[4] = {0x17bdf8, 0x17bdfc, 0x17be00, 0x17be04};
        for (uint32_t d = 0; d < 4; ++d) {
            const uint32_t t = kTemplates + 0x400 * d;
            g().poke32(words[d], t);
            g().poke32(t, 0xb0d0 + d);
            g().poke32(t + 88, kTemplates + 0x1000);
            g().poke32(t + 100, kTemplates + 0x1100);
        }
        g().poke32(kTemplates + 0x1000 + 4, 0x7171);
        g().poke32(kTemplates + 0x1100 + 4, 0x7272);
        // Gear templates with a count of 5; gear-value tables numbered.
        for (uint32_t a : {0x17acb8u, 0x17b894u, 0x17b0acu, 0x17b4a0u}) {
            g().poke32(a + 4, 5);
            g().poke32(a + 8 + 4 * 7, 0xdead);  // the word after seven gear values
        }
        for (uint32_t a = 0x17b998; a < 0x17bb00; a += 4) g().poke32(a, a);
    }

    TestGuest& g() { return bed.guest(); }

    void model(uint32_t body, uint32_t engine, uint32_t gearbox, uint32_t tires) {
        PPCContext* c = bed.ctx();
        c->r[1] -= 16;
        g().poke32(c->r[1] + 8, tires);
        c->r[3] = kBlock;
        c->r[4] = kGear;
        c->r[5] = kEngine;
        c->r[6] = kTire1;
        c->r[7] = kTire2;
        c->r[8] = body;
        c->r[9] = engine;
        c->r[10] = gearbox;
        bed.run(kInitCarModel);
        c->r[1] += 16;
    }

    TranslatedBed bed;
};

}  // namespace

// Bodies 1 and 2 swap templates; gear values by engine and gearbox (count 5
// copies seven words); the block points at its own blocks; tire choices 4
// and 7 take choice 2's tables.
TEST_F(CarConfig, InitCarModelTable) {
    struct Case {
        uint32_t body, engine, gearbox, tires, template_word, values, tire1, tire2;
    } cases[] = {
        {1, 3, 1, 0, 0xb0d2, 0x17ba60, 0x17da48, 0x17dfec},
        {2, 2, 2, 3, 0xb0d1, 0x17ba24, 0x17ff38, 0x1804dc},
        {0, 0, 7, 7, 0xb0d0, 0x17b998, 0x17f2e8, 0x17f88c},
        {3, 3, 0, 1, 0xb0d3, 0x17ba40, 0x17e698, 0x17ec3c},
        {0, 1, 2, 2, 0xb0d0, 0x17bad8, 0x17f2e8, 0x17f88c},
        {0, 1, 2, 4, 0xb0d0, 0x17bad8, 0x17f2e8, 0x17f88c},  // the first choice past the four tables
        // The rest of the gear values, engine by gearbox.
        {0, 0, 0, 0, 0xb0d0, 0x17b998, 0x17da48, 0x17dfec}, {0, 0, 1, 0, 0xb0d0, 0x17b9b4, 0x17da48, 0x17dfec},
        {0, 0, 2, 0, 0xb0d0, 0x17b9d0, 0x17da48, 0x17dfec}, {0, 1, 0, 0, 0xb0d0, 0x17baa0, 0x17da48, 0x17dfec},
        {0, 1, 1, 0, 0xb0d0, 0x17babc, 0x17da48, 0x17dfec}, {0, 2, 0, 0, 0xb0d0, 0x17b9ec, 0x17da48, 0x17dfec},
        {0, 2, 1, 0, 0xb0d0, 0x17ba08, 0x17da48, 0x17dfec}, {0, 3, 2, 0, 0xb0d0, 0x17ba80, 0x17da48, 0x17dfec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        model(c.body, c.engine, c.gearbox, c.tires);
        EXPECT_EQ(g().peek32(kBlock), c.template_word);
        for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(g().peek32(kGear + 8 + 4 * i), c.values + 4 * i) << i;
        EXPECT_EQ(g().peek32(kGear + 8 + 4 * 7), 0xdeadu) << "seven words only";
        EXPECT_EQ(g().peek32(kBlock + 184), kGear);
        EXPECT_EQ(g().peek32(kBlock + 180), kEngine);
        EXPECT_EQ(g().peek32(kBlock + 88), kTire1);
        EXPECT_EQ(g().peek32(kBlock + 92), kTire1);
        EXPECT_EQ(g().peek32(kBlock + 96), kTire2);
        EXPECT_EQ(g().peek32(kBlock + 100), kTire2);
        EXPECT_EQ(g().peek32(kTire1), c.tire1);
        EXPECT_EQ(g().peek32(kTire2), c.tire2);
        EXPECT_EQ(g().peek32(kTire1 + 4), 0x7171u) << "the rest from the template";
        EXPECT_EQ(g().peek32(kTire2 + 4), 0x7272u);
    }
}

// An engine past the four known copies neither block: the gear block keeps
// its own count and takes the default gear values.
TEST_F(CarConfig, InitCarModelUnknownEngineKeepsItsBlocks) {
    for (uint32_t o = 0; o < 256; o += 4) g().poke32(kGear + o, 0x6e000000u + o);
    g().poke32(kGear + 4, 1);  // three values
    for (uint32_t o = 0; o < 756; o += 4) g().poke32(kEngine + o, 0x5e000000u + o);
    model(0, 4, 0, 0);
    EXPECT_EQ(g().peek32(kGear), 0x6e000000u);
    EXPECT_EQ(g().peek32(kGear + 4), 1u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g().peek32(kGear + 8 + 4 * i), 0x17b998u + 4 * i) << i;
    for (uint32_t o = 20; o < 256; o += 4) EXPECT_EQ(g().peek32(kGear + o), 0x6e000000u + o) << o;
    for (uint32_t o = 0; o < 756; o += 4) EXPECT_EQ(g().peek32(kEngine + o), 0x5e000000u + o) << o;
    EXPECT_EQ(g().peek32(kBlock + 184), kGear);
    EXPECT_EQ(g().peek32(kBlock + 180), kEngine);
}

// initCarBody: the model body index swaps 1 and 2; tires 3 use wheel model 5;
// a body past the four known leaves the body byte alone.
TEST_F(CarConfig, InitCarBody) {
    constexpr uint32_t kSel = 0x3e0000;
    struct Case {
        uint32_t body, tires;
        uint32_t want;
    } cases[] = {{1, 0, 0x02000004}, {2, 3, 0x01000305}, {3, 2, 0x03000204}, {0, 9, 0x0000eeee}, {4, 0, 0xee000004}};
    for (const Case& c : cases) {
        g().poke32(kSel, 0xeeeeeeee);
        bed.ctx()->r[3] = kSel;
        bed.ctx()->r[4] = c.body;
        bed.ctx()->r[5] = c.tires;
        bed.run(kInitCarBody);
        EXPECT_EQ(g().peek32(kSel), c.want) << c.body << " " << c.tires;
    }
}

// createNewCar: the new car replaces the old (ended), the parameter block
// names the player's own tire blocks, the variant hook picks a variant only
// where the body has one; the wing setting (signed) and, against the
// phantom, the ghost's wing word each give their car's aero value 2w+1; the
// player's output is copied after the sim world has run the go command; an
// InitCar of 0 keeps the old car and returns with the caller's stack.
TEST_F(CarConfig, CreateNewCar) {
    constexpr uint32_t kInitCar = 0x10bf28, kEndSimComm = 0x1454f4, kRebuild = 0x12566c, kGetBody = 0x131818,
                       kGetTires = 0x1318d0;
    rc::build_race(g(), 0);
    for (uint32_t a : {0x131874u, 0x13192cu, 0x131978u, 0x131ba0u, 0x131ab4u, 0x1490b8u, kEndSimComm, kRebuild})
        bed.fake(a);
    bed.fake(kGetBody, [](PPCContext* c) { c->r[3] = 1; });  // model index 2
    bed.fake(kGetTires, [](PPCContext* c) { c->r[3] = 3; });
    g().poke32(rc::kTrackData + 40, 0x302000);
    g().poke32(0x181af0, 0x3a0000);
    g().poke32(0x3a0000 + 16, 0x3a0100);
    g().poke32(0x3a0100 + 16, 0x3a0200);
    // The body table is reached through its pointer word; its row 2 has a
    // variant 2 and no variant 1.
    constexpr uint32_t kBodyTable = 0x3b0000;
    g().poke32(0x187618, kBodyTable);
    g().poke32(kBodyTable + 24 * 2 + 4, 0);
    g().poke32(kBodyTable + 24 * 2 + 8, 1);
    // The new car starts at the track's first grid place, facing the
    // configured way, from zeroed start values, with the arcade byte.
    for (uint32_t i = 0; i < 3; ++i) {
        g().poke_f32(0x302000 + 4 * i, 1.0f + i);
        g().poke_f32(0x17bd7c + 4 * i, 7.0f + i);
        g().poke_f32(rc::kTrackData + 76 + 4 * i, 5.0f);
    }
    bed.fake(0x131ba0, [](PPCContext* c) { c->r[3] = 0x101; });
    std::vector<float> start;
    uint32_t arcade = 0;
    uint32_t fresh = rc::simcomm(4);
    bed.fake(kInitCar, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], g().peek32(0x18600c) + 436);
        EXPECT_EQ(c->r[4], 0x181eb8u);
        EXPECT_EQ(c->r[5], 0u);
        EXPECT_EQ(c->r[6], 0u);
        EXPECT_EQ(c->r[7], rc::kTrackData + 76);
        EXPECT_EQ(c->r[10], 1u);
        start.clear();
        for (uint32_t a : {c->r[7], c->r[8], c->r[9]})
            for (uint32_t i = 0; i < 3; ++i) start.push_back(g().peek_f32(a + 4 * i));
        arcade = g().peek32(c->r[1] + 8);
        c->r[3] = fresh;
    });
    g().poke32(fresh + 980, rc::simcar(4));
    g().poke32(rc::simcar(4) + 4924, 0);  // the wing is the player's to set
    bed.fake(0x131978, [](PPCContext* c) { c->r[3] = static_cast<uint32_t>(-2); });
    constexpr uint32_t kAero = 0x3c5900, kPhantomCar = 0x3c4000, kPhantomAero = 0x3c5800, kGhost = 0x3c5a00;
    g().poke32(rc::simcar(4) + 4628, kAero);
    g().poke32(0x186010, 0x3c6000);
    g().poke32(0x3c6000 + 980, kPhantomCar);
    g().poke32(kPhantomCar + 4628, kPhantomAero);
    g().poke32(0x17d684, kGhost);
    g().poke32(kGhost + 20, 3);
    g().poke32(kGhost + 24, 0xff000000);
    // The sim world runs the go command on its next step: the player's
    // output copied from the new car is the one that step leaves.
    constexpr uint32_t kDoSimworld = 0x145a5c, kWorld = 0x3c7000;
    g().poke32(0x186008, kWorld);
    bool go_pending = false;
    bed.fake(kDoSimworld, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kWorld);
        if (go_pending) g().poke32(fresh + 104 + 4, 0x1234);
        go_pending = false;
    });
    ScopedHooks hooks;
    hooks.hooks().player_car_variant = [](uint32_t v, uint32_t w1, uint32_t w2) -> uint32_t { return w2 ? 2 : w1 ? 1 : v; };
    // The go command's input (cleared, whatever the stack held, and both
    // phantom flags clear outside a phantom race), and the car type's six
    // words at +152 copied into the new car's values.
    uint8_t phantom_flags[2] = {0xff, 0xff};
    std::vector<uint32_t> go_input;
    bed.fake(0x1490b8, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], fresh);
        go_pending = true;
        phantom_flags[0] = g().peek8(c->r[4] + 84);
        phantom_flags[1] = g().peek8(c->r[4] + 85);
        for (uint32_t i = 0; i < 96; i += 4) go_input.push_back(g().peek32(c->r[4] + i));
    });
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 1024; a < sp; a += 4) g().poke32(a, 0xa5a5a5a5u);
    constexpr uint32_t kValues = 0x3c8000, kType = 0x3c9000;
    g().poke32(rc::simcar(4) + 1064, kValues);
    g().poke32(0x17bde8, kType);  // the type record of the model's type 0
    for (uint32_t i = 0; i < 7; ++i) g().poke32(kType + 152 + 4 * i, 0x1520 + i);
    constexpr uint32_t kInput0 = tessel::game::racing::sim_input(0);
    // Words beside the ones written stay: the start value after the three
    // zeroed, the byte after the player's input flag.
    g().poke_f32(rc::kTrackData + 76 + 12, 5.0f);
    g().poke8(kInput0 + 24, 0xff);
    g().poke8(kInput0 + 25, 0x5a);
    bed.run(kCreateNewCar);
    EXPECT_EQ(g().peek_f32(rc::kTrackData + 76 + 12), 5.0f);
    EXPECT_EQ(g().peek8(kInput0 + 24), 0u);
    EXPECT_EQ(g().peek8(kInput0 + 25), 0x5au);
    EXPECT_EQ(phantom_flags[0], 0u);
    EXPECT_EQ(phantom_flags[1], 0u);
    EXPECT_EQ(go_input, std::vector<uint32_t>(24, 0u));
    EXPECT_EQ(start, (std::vector<float>{0, 0, 0, 1, 2, 3, 7, 8, 9}));
    EXPECT_EQ(arcade, 1u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek32(kValues + 152 + 4 * i), 0x1520 + i) << i;
    EXPECT_EQ(g().peek32(kValues + 152 + 24), 0u) << "six words only";
    EXPECT_EQ(g().peek32(0x18600c), fresh);
    EXPECT_EQ(g().peek32(0x18604c), rc::simcar(4));
    EXPECT_EQ(g().peek32(0x184d00 + 140), fresh);
    EXPECT_EQ(g().peek32(0x186050 + 4), 0x1234u);
    EXPECT_EQ(bed.calls_to(kEndSimComm)[0].r(3), rc::simcomm(0));
    EXPECT_EQ(g().peek32(0x181eb8 + 88), 0x1829f8u);
    EXPECT_EQ(g().peek32(0x181eb8 + 92), 0x1829f8u);
    EXPECT_EQ(g().peek32(0x181eb8 + 96), 0x182a30u);
    EXPECT_EQ(g().peek32(0x181eb8 + 100), 0x182a30u);
    EXPECT_EQ(g().peek32(0x1829f8), 0x17ff38u) << "the settings' tires 3";
    EXPECT_EQ(g().peek32(0x182a30), 0x1804dcu);
    const auto rebuild = bed.calls_to(kRebuild)[0];
    EXPECT_EQ(rebuild.r(4), 2u);
    EXPECT_EQ(rebuild.r(5), 2u);
    EXPECT_EQ(rebuild.r(6), 3u);
    EXPECT_EQ(rebuild.r(7), 5u);
    EXPECT_EQ(g().peek32(0x181ce4), 0x3a0200u);
    EXPECT_EQ(g().peek_f32(kAero + 48), -3.0f);
    EXPECT_EQ(g().peek32(kPhantomAero + 48), 0u) << "no phantom in this race";

    // Against the phantom both flags are set.
    bed.fake(0x131ab4, [](PPCContext* c) { c->r[3] = 2; });
    phantom_flags[0] = phantom_flags[1] = 0xff;
    bed.run(kCreateNewCar);
    EXPECT_EQ(phantom_flags[0], 1u);
    EXPECT_EQ(phantom_flags[1], 1u);
    EXPECT_EQ(g().peek_f32(kPhantomAero + 48), 7.0f);
    // A wing the car's set-up fixes is left alone.
    g().poke32(rc::simcar(4) + 4924, 1);
    g().poke32(kAero + 48, 0);
    bed.run(kCreateNewCar);
    EXPECT_EQ(g().peek32(kAero + 48), 0u);

    // A body past the table names no model: the selection's index byte is
    // what the frame held there, the grid copy (three words) not reaching it.
    bed.fake(kGetBody, [](PPCContext* c) { c->r[3] = 4; });
    g().poke32(0x302000 + 12, 0x09000000);
    g().poke8(bed.ctx()->r[1] - 176 + 40, 3);
    bed.clear_log();
    bed.run(kCreateNewCar);
    EXPECT_EQ(bed.calls_to(kRebuild).at(0).r(4), 3u);

    fresh = 0;
    bed.clear_log();
    const RunResult kept = bed.run(kCreateNewCar);
    EXPECT_TRUE(kept.abi_kept) << kept.abi_diff;
    EXPECT_EQ(g().peek32(0x18600c), rc::simcomm(4)) << "the old car kept";
    EXPECT_TRUE(bed.calls_to(kEndSimComm).empty());
}
