// The player's ship: moves and their clamps, the tilt's frame choice, the
// draw's words for both styles and parities, and the frame files loaded.
#include <gtest/gtest.h>

#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Drives the ship's reset, load, move and draw routines in the translated module and checks the
// words they leave in guest memory and in a command list. Position and tilt are three guest words
// that moves update and draws read, so a test can either play moves or poke a state directly. The
// tilt picks one of 13 frames, and two tables give each frame's PIP and texel addresses. Loading
// is checked with the file loader faked, while the other tests use table entries filled in by the
// fixture.
constexpr uint32_t kReset = 0x2cf00c, kLoad = 0x2cf04c, kMove = 0x2cf154, kDraw = 0x2cf2e8, kLoadUtf = 0x2c9930;
constexpr uint32_t kX = 0x2ded80, kY = 0x2ded84, kTilt = 0x2ded88;
constexpr uint32_t kGs = 0x500000, kList = 0x510000;

class ShooterShip : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    FakeGState gs{bed.guest(), kGs, kList};

    void SetUp() override {
        bed.guest().poke32(kGs + 4, kList + 40000);
        // Entries lie 0x1000 apart, so an address in the list tells both table and frame: 0x706000
        // is the PIP of frame 6, 0x606000 its texels.
        for (uint32_t k = 0; k < 13; ++k) {
            bed.guest().poke32(0x2ded90 + 4 * k, 0x600000 + 0x1000 * k);
            bed.guest().poke32(0x2dedc8 + 4 * k, 0x700000 + 0x1000 * k);
        }
        // Half the width and height of the quad, then the first and last texel centres: 0.5 to
        // 75.5 across and 0.5 to 49.5 down for a 76 by 50 image.
        bed.guest().poke_f32(0x2cfb44, 38.0f);
        bed.guest().poke_f32(0x2cfb48, 25.0f);
        bed.guest().poke_f32(0x2cfb4c, 0.5f);
        bed.guest().poke_f32(0x2cfb50, 75.5f);
        bed.guest().poke_f32(0x2cfb54, 49.5f);
    }
    // The vertical step goes in r3 and the horizontal one in r4, so dy comes first here too.
    void move(int32_t dy, int32_t dx) {
        bed.ctx()->r[3] = static_cast<uint32_t>(dy);
        bed.ctx()->r[4] = static_cast<uint32_t>(dx);
        ASSERT_TRUE(bed.run(kMove).abi_kept);
    }
    std::vector<uint32_t> draw(uint32_t style, uint32_t parity) {
        // Moves the write position back to the list's start, so the words returned belong to this
        // draw alone and their indices can be compared between draws.
        bed.guest().poke32(kGs + 8, kList);
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = style;
        bed.ctx()->r[5] = parity;
        const RunResult r = bed.run(kDraw);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return gs.words();
    }
    // The PIP source of the last draw: the value after the first 0x10006424.
    uint32_t pip_source(const std::vector<uint32_t>& w) {
        // The texel address uses the same header later in the list, so the search has to stop at
        // the first. With no header found the result is 0, which matches no table entry.
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == 0x10006424u) return w[i + 1];
        return 0;
    }
};

TEST_F(ShooterShip, HundredFramesRightStopAtTheEdgeFullyBanked) {
    ASSERT_FALSE(bed.run(kReset).exited);
    move(0, 1);
    EXPECT_EQ(bed.guest().peek32(kTilt), 1u) << "one step of bank a frame";
    // Two moves left take the tilt from 1 through 0 to -1: turning back unwinds the bank a step at
    // a time.
    move(0, -1);
    move(0, -1);
    EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kTilt)), -1);
    ASSERT_FALSE(bed.run(kReset).exited);
    for (int i = 0; i < 100; ++i) move(0, 1);
    // In steps of 4, an x of 288 gets to 572 after 71 moves; without the clamp a hundred would end
    // at 688.
    EXPECT_EQ(bed.guest().peek32(kX), 572u);
    EXPECT_EQ(bed.guest().peek32(kY), 134u);
    EXPECT_EQ(bed.guest().peek32(kTilt), 24u);
    EXPECT_EQ(pip_source(draw(0, 0)), 0x700000u + 0x1000 * 12);

    // A step is 4 across and 2 down: x 6 would land on 2 and is held at 4, while y goes from 134
    // to 132 unclamped.
    bed.guest().poke32(kX, 6);
    move(-1, -1);
    EXPECT_EQ(bed.guest().peek32(kX), 4u);
    EXPECT_EQ(bed.guest().peek32(kY), 132u);
    bed.guest().poke32(kX, 7);  // lands on 3, the last x moved up to 4
    move(0, -1);
    EXPECT_EQ(bed.guest().peek32(kX), 4u);
    bed.guest().poke32(kY, 13);
    move(-1, 0);
    EXPECT_EQ(bed.guest().peek32(kY), 12u);
    bed.guest().poke32(kY, 203);
    move(1, 0);
    EXPECT_EQ(bed.guest().peek32(kY), 204u);
    // With no sideways input the tilt goes back towards level by one, from either side.
    for (int32_t t : {1, -1}) {
        bed.guest().poke32(kTilt, static_cast<uint32_t>(t));
        move(0, 0);
        EXPECT_EQ(bed.guest().peek32(kTilt), 0u) << t;
    }
    // The bank reaches 24 either way and holds there.
    const struct { int32_t tilt, dx, after; } banks[] = {{23, 1, 24}, {24, 1, 24}, {-23, -1, -24}, {-24, -1, -24}};
    for (const auto& b : banks) {
        bed.guest().poke32(kTilt, static_cast<uint32_t>(b.tilt));
        move(0, b.dx);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kTilt)), b.after) << b.tilt << " dx " << b.dx;
    }
}

TEST_F(ShooterShip, TiltSelectsTheFrame) {
    const struct {
        int32_t tilt;
        uint32_t frame;
    } cases[] = {{-24, 0}, {-23, 0}, {-22, 1}, {-2, 6}, {1, 6}, {22, 12}};
    // The cases fit (tilt + 26) / 4 rounded down, four tilts to a frame: -23 gives 0, -22 gives 1,
    // -2 and 1 both give 6, and 22 gives 12.
    for (const auto& c : cases) {
        bed.guest().poke32(kTilt, static_cast<uint32_t>(c.tilt));
        EXPECT_EQ(pip_source(draw(0, 0)), 0x700000u + 0x1000 * c.frame) << c.tilt;
    }
}

TEST_F(ShooterShip, DrawWordsForStylesAndParities) {
    bed.guest().poke32(kTilt, 0);
    bed.guest().poke32(kX, 100);
    bed.guest().poke32(kY, 50);
    const std::vector<uint32_t> w0 = draw(0, 0);
    // 42 register words, a vertex header, four corners of four floats and a closing pair make 61.
    ASSERT_EQ(w0.size(), 61u);
    // The register block: blend, texture and destination set-up, then the
    // PIP and the texels of frame 6 (tilt 0), even rows.
    const std::vector<uint32_t> block = {
        0x10008008, 0x6f,     0x1000800c, 0x1,       0x10006410, 0x2822a,   0x10008058, 0x0,
        0x10008064, 0x2,      0x10006408, 0x2000,    0x1000643c, 0x408,     0x10006430, 0x3ff03ff,
        0x1000640c, 0x9200,   0x10006414, 0x46000,   0x10006404, 0x200,     0x10006424, 0x706000,
        0x10006428, 0x400,    0x10000014, 0x1,       0x10006424, 0x606000,  0x10006414, 0x0,
        0x10006404, 0x0,      0x1000642c, 0x26004c0, 0x10006428, 0x32,      0x10000014, 0x1,
        0x1000642c, 0x4b0031};
    EXPECT_EQ(std::vector<uint32_t>(w0.begin(), w0.begin() + 42), block);
    EXPECT_EQ(w0[42], 0x200a0003u);
    // Each corner is x, y and its texel position. The ship's position is the centre: 100 - 38 is
    // 62, 100 + 38 is 138, and 50 plus or minus 25 gives 25 and 75.
    const float want[16] = {62, 25, 0.5f, 0.5f, 138, 25, 75.5f, 0.5f, 62, 75, 0.5f, 49.5f, 138, 75, 75.5f, 49.5f};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(f32_from_bits(w0[43 + i]), want[i]) << i;
    EXPECT_EQ(w0[59], 0x10000014u);
    EXPECT_EQ(w0[60], 0x20u);

    const std::vector<uint32_t> w1 = draw(1, 1);
    // The respawn style puts four more words in at index 6, so everything after them sits four
    // later than in w0.
    ASSERT_EQ(w1.size(), 65u);
    EXPECT_EQ(w1[5], 0x34a2au);
    EXPECT_EQ(std::vector<uint32_t>(w1.begin() + 6, w1.begin() + 10),
              (std::vector<uint32_t>{0x10006448, 0x40000000, 0x1000644c, 0x40000000}));
    // The texel address, at index 29 in w0. Odd rows start one row of 76 bytes into the frame.
    EXPECT_EQ(w1[33], 0x600000u + 0x6000 + 76);  // odd rows
    EXPECT_TRUE(bed.selectors(8, 6).empty());
}

// The draw asks for room for exactly the words it writes (61, or 65 in the
// respawn style) when they would reach the list's end, and not before.
TEST_F(ShooterShip, TheDrawReservesRoomForItsWordsAtTheListsEnd) {
    // The faked reserve call adds no room, so the draw goes on writing in the same list and its
    // words can still be counted.
    bed.selector(8, 6, [](PPCContext*) { return 0u; });
    const struct {
        uint32_t style, words;
        bool reserved;
    } cases[] = {{0, 61, true}, {0, 62, false}, {1, 65, true}, {1, 66, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.style << " " << c.words);
        bed.clear_log();
        // Room for exactly 61 words already brings a request, because the end is reached; one
        // spare word is enough to avoid it.
        bed.guest().poke32(kGs + 4, kList + 4 * c.words);  // the list's end
        const std::vector<uint32_t> w = draw(c.style, 0);
        EXPECT_EQ(w.size(), c.style ? 65u : 61u);
        const auto reserves = bed.selectors(8, 6);
        ASSERT_EQ(reserves.size(), c.reserved ? 1u : 0u);
        if (c.reserved) {
            EXPECT_EQ(reserves[0].r(3), kGs);
            EXPECT_EQ(reserves[0].r(4), c.style ? 65u : 61u);
        }
    }
}

TEST_F(ShooterShip, LoadsThirteenFramesFromThreeNameFormats) {
    bed.guest().poke_string(0x2cfb58, "b%d");
    bed.guest().poke_string(0x2cfb64, "lvl%d");  // formatted with number 0
    bed.guest().poke_string(0x2cfb6c, "o%d");
    std::vector<std::pair<std::string, uint32_t>> loads;
    // The name is copied during the call, so it does not matter if the guest formats the next one
    // into the same buffer. The second table's slot is 0x38 bytes past the first's.
    bed.fake(kLoadUtf, [&](PPCContext* c) {
        loads.emplace_back(bed.guest().peek_string(c->r[3]), c->r[4]);
        EXPECT_EQ(c->r[5], c->r[4] + 0x38);
        EXPECT_EQ(c->r[6], 0u);
    });
    // A wrong x beforehand shows that loading also puts the ship back at 288.
    bed.guest().poke32(kX, 1);
    bed.ctx()->r[6] = 0xdeadbeefu;  // the loads clear it themselves
    ASSERT_TRUE(bed.run(kLoad).abi_kept);
    EXPECT_EQ(bed.guest().peek32(kX), 288u);
    // The numbers count down to the level frame and up after it: entry 0 is b6, entry 6 is lvl0
    // and entry 12 is o6, matching the order of tilt from -24 to 24.
    const std::vector<std::string> names = {"b6", "b5", "b4", "b3", "b2", "b1", "lvl0",
                                            "o1", "o2", "o3", "o4", "o5", "o6"};
    ASSERT_EQ(loads.size(), 13u);
    for (uint32_t k = 0; k < 13; ++k) {
        EXPECT_EQ(loads[k].first, names[k]);
        EXPECT_EQ(loads[k].second, 0x2ded90u + 4 * k);
    }
}

}  // namespace
