// The player's bullet pool: adding past the pool, the walk's bounds at the
// truncation edges, and the drawn words.
#include <gtest/gtest.h>

#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kInit = 0x2c8ed4, kReset = 0x2c8e60, kAdd = 0x2c8bec, kWalk = 0x2c8d10, kDraw = 0x2c90f4,
                   kLoadRaw = 0x2c9714;
constexpr uint32_t kActive = 0x2d2438, kFree = 0x2d243c, kRecords = 0x2db350;
constexpr uint32_t kGs = 0x500000, kList = 0x510000;

class ShooterBullets : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    FakeGState gs{bed.guest(), kGs, kList};

    void SetUp() override {
        bed.guest().poke32(kGs + 4, kList + 40000);
        bed.fake(kLoadRaw, [](PPCContext* c) { c->r[3] = 0x600000; });
        bed.guest().poke_f32(0x2c96ac, 0.0f);
        bed.guest().poke_f32(0x2c96b0, 15.0f);
        bed.guest().poke_f32(0x2c96b4, 9.0f);
        bed.guest().poke_f32(0x2c96b8, 8.0f);
        bed.guest().poke_f32(0x2c96bc, 5.0f);
        ASSERT_FALSE(bed.run(kInit).exited);
    }
    void add(float x, float y, float vx, float vy) {
        bed.ctx()->f[1] = x;
        bed.ctx()->f[2] = y;
        bed.ctx()->f[3] = vx;
        bed.ctx()->f[4] = vy;
        ASSERT_TRUE(bed.run(kAdd).abi_kept);
    }
    std::vector<uint32_t> active() {
        std::vector<uint32_t> out;
        for (int32_t i = static_cast<int32_t>(bed.guest().peek32(kActive)); i >= 0 && out.size() < 300;
             i = static_cast<int32_t>(bed.guest().peek32(kRecords + 20 * i + 16)))
            out.push_back(static_cast<uint32_t>(i));
        return out;
    }
};

// Init loads the bullet image by its name into a record in its own frame
// and keeps the loader's result as the image.
TEST_F(ShooterBullets, InitLoadsTheImageIntoItsFrame) {
    uint32_t name = 0, out = 0, sp = 0;
    bed.fake(kLoadRaw, [&](PPCContext* c) {
        name = c->r[3];
        out = c->r[4];
        sp = c->r[1];
        c->r[3] = 0x640000;
    });
    bed.ctx()->r[4] = 0x5a5a5a5au;
    const uint32_t entry_sp = bed.ctx()->r[1];
    ASSERT_TRUE(bed.run(kInit).abi_kept);
    EXPECT_EQ(name, 0x2c96c0u);
    EXPECT_EQ(sp, entry_sp - 32);
    EXPECT_EQ(out, sp + 8);
    EXPECT_EQ(bed.guest().peek32(0x2dc2f0), 0x640000u);
}

TEST_F(ShooterBullets, TheTwoHundredFirstIsDropped) {
    for (int i = 0; i < 200; ++i) add(100, 100, 0, -1);
    EXPECT_EQ(bed.guest().peek32(kFree), 0xffffffffu);
    EXPECT_EQ(active().size(), 200u);
    EXPECT_EQ(active().front(), 199u);
    add(1, 2, 3, 4);
    EXPECT_EQ(active().size(), 200u);
    EXPECT_EQ(bed.guest().peek32(kActive), 199u);
    ASSERT_FALSE(bed.run(kReset).exited);
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(bed.guest().peek32(kFree), 0u);
}

// A chain index one past the pool ends the chain: no bullet is added from a
// free head of 200 and nothing past the records is written or walked.
TEST_F(ShooterBullets, AChainIndexPastThePoolEndsIt) {
    const uint32_t past = kRecords + 20 * 200;
    for (uint32_t i = 0; i < 20; i += 4) bed.guest().poke32(past + i, 0x5a5a5a5au);
    bed.guest().poke32(kFree, 200);
    add(100, 100, 0, -1);
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(bed.guest().peek32(kFree), 200u);
    for (uint32_t i = 0; i < 20; i += 4) EXPECT_EQ(bed.guest().peek32(past + i), 0x5a5a5a5au) << i;
    bed.guest().poke32(kActive, 200);
    ASSERT_TRUE(bed.run(kWalk).abi_kept);
    for (uint32_t i = 0; i < 20; i += 4) EXPECT_EQ(bed.guest().peek32(past + i), 0x5a5a5a5au) << i;
    EXPECT_EQ(bed.guest().peek32(kActive), 200u);
}

TEST_F(ShooterBullets, WalkDropsOnlyWhatTruncatesOutside) {
    const struct {
        float x, vx;
        bool stays;
    } cases[] = {{570, 10, false}, {566.5f, 10, true}, {0.5f, -1, true}, {0, -1, false}, {300, 0, true}};
    for (const auto& c : cases) add(c.x, 100, c.vx, 0);
    // Stack words below the caller's frame hold another address: the walk
    // keeps its own link there across the bounds check.
    for (uint32_t a = bed.ctx()->r[1] - 0x100; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0x400000u);
    ASSERT_TRUE(bed.run(kWalk).abi_kept);
    std::vector<float> xs;
    for (uint32_t i : active()) xs.push_back(f32_from_bits(bed.guest().peek32(kRecords + 20 * i)));
    EXPECT_EQ(xs, (std::vector<float>{300, -0.5f, 576.5f}));
    // Freed records go to the front of the free chain: the last freed first.
    EXPECT_EQ(bed.guest().peek32(kFree), 0u);
    EXPECT_EQ(bed.guest().peek32(kRecords + 16), 3u);
    EXPECT_EQ(bed.guest().peek32(kRecords + 20 * 3 + 16), 5u);
}

// The bounds are 0..576 on both axes, both ends inside.
TEST_F(ShooterBullets, BoundsHoldBothEndsOfEitherAxis) {
    const struct {
        int32_t x, y;
        uint32_t outside;
    } cases[] = {{0, 0, 0}, {576, 576, 0}, {-1, 0, 1}, {577, 0, 1}, {0, -1, 1}, {0, 577, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(bed.call(0x2c8cb0, {static_cast<uint32_t>(c.x), static_cast<uint32_t>(c.y)}), c.outside)
            << c.x << ", " << c.y;
}

TEST_F(ShooterBullets, DrawWritesRegistersTemplateAndClose) {
    bed.guest().poke32(kGs + 8, kList);
    bed.ctx()->r[3] = kGs;
    bed.ctx()->r[4] = 0;
    ASSERT_TRUE(bed.run(kDraw).abi_kept);
    EXPECT_TRUE(gs.words().empty());

    add(100, 50, 0, 0);
    add(4, 50, 0, 0);  // x1 = -4: skipped
    bed.ctx()->r[3] = kGs;
    bed.ctx()->r[4] = 1;
    ASSERT_TRUE(bed.run(kDraw).abi_kept);
    const std::vector<uint32_t> w = gs.words();
    ASSERT_EQ(w.size(), 34u + 17u + 2u);
    // The register block the triangle engine gets: blend, texture and
    // destination set-up, the image's odd rows for parity 1.
    const std::vector<uint32_t> block = {
        0x10008008, 0x7f,     0x10006408, 0x2000,   0x10008058, 0x40,      0x10008064, 0x2,
        0x10006410, 0x2822b,  0x1000800c, 0x1,      0x10008054, 0xdcdc00,  0x1000643c, 0x1a70,
        0x10006430, 0x3ff03ff, 0x1000640c, 0x4900,  0x10006404, 0x0,       0x10006424, 0x600010,
        0x10006414, 0x0,      0x1000642c, 0x800100, 0x10006428, 0xa,       0x10000014, 0x1,
        0x1000642c, 0xf0009};
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 34), block);
    EXPECT_EQ(w[23], 0x600010u);  // parity 1: the odd rows
    EXPECT_EQ(w[34], 0x200a0003u);
    const float want[16] = {92, 45, 0, 0, 108, 45, 15, 0, 92, 55, 0, 9, 108, 55, 15, 9};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(f32_from_bits(w[35 + i]), want[i]) << i;
    EXPECT_EQ(w[51], 0x10000014u);
    EXPECT_EQ(w[52], 0x20u);
}

// A bullet is drawn only when its top-left corner truncates to a place
// right of and below the field's first row and column.
TEST_F(ShooterBullets, DrawnOnlyPastTheTopAndLeftEdges) {
    const struct {
        float x, y;  // corner: x - 8, y - 5
        bool drawn;
    } cases[] = {{9, 50, true}, {8, 50, false}, {100, 6, true}, {100, 5, false}, {8.5f, 50, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        ASSERT_FALSE(bed.run(kReset).exited);
        add(c.x, c.y, 0, 0);
        bed.guest().poke32(kGs + 8, kList);
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = 0;
        ASSERT_TRUE(bed.run(kDraw).abi_kept);
        EXPECT_EQ(gs.words().size(), c.drawn ? 34u + 17u + 2u : 34u + 2u);
    }
}

// A chain that loops back on itself is drawn once per pool record and no
// more: the walk ends after 200 steps and the list still closes.
TEST_F(ShooterBullets, ALoopingChainIsDrawnOncePerRecord) {
    add(100, 50, 0, 0);
    ASSERT_EQ(active(), (std::vector<uint32_t>{0}));
    bed.guest().poke32(kRecords + 16, 0);  // record 0 names itself next
    bed.guest().poke32(kGs + 8, kList);
    bed.ctx()->r[3] = kGs;
    bed.ctx()->r[4] = 0;
    ASSERT_TRUE(bed.run(kDraw).abi_kept);
    const std::vector<uint32_t> w = gs.words();
    ASSERT_EQ(w.size(), 34u + 200u * 17u + 2u);
    EXPECT_EQ(w[34 + 199 * 17], 0x200a0003u);
    EXPECT_EQ(w[w.size() - 2], 0x10000014u);
    EXPECT_EQ(w.back(), 0x20u);
}

TEST_F(ShooterBullets, ReservationCoversTheClosingPair) {
    // Lists with room for the register block, the block and part or all of
    // the closing pair, with no bullet drawn (x1 <= 0) and with one drawn.
    // Nothing lands past a list's end, and the words written across a
    // reservation (which sends the list and goes on in an empty one) are the
    // whole drawing. A reservation is made only when the words left are no
    // more than the words to come.
    const struct {
        float x;
        uint32_t room, words;
        bool reserves;
    } cases[] = {{4, 34, 36, true},    {4, 35, 36, true},    {4, 37, 36, false},   {100, 35, 53, true},
                 {100, 52, 53, true}, {100, 53, 53, true}, {100, 54, 53, false}};
    for (const auto& c : cases) {
        ASSERT_FALSE(bed.run(kReset).exited);
        add(c.x, 50, 0, 0);
        const uint32_t end = kList + 4 * c.room;
        const auto past_end_kept = [&] {
            for (uint32_t a = end; a < end + 4 * 8; a += 4)
                if (bed.guest().peek32(a) != 0xdeadbeefu) return false;
            return true;
        };
        bed.guest().poke32(kGs + 4, end);
        bed.guest().poke32(kGs + 8, kList);
        for (uint32_t a = end; a < end + 4 * 8; a += 4) bed.guest().poke32(a, 0xdeadbeef);
        std::vector<uint32_t> sent;
        bool reserved = false;
        bed.selector(8, 6, [&](PPCContext* ctx) {
            EXPECT_TRUE(past_end_kept()) << c.x << "/" << c.room;
            for (uint32_t a = kList; a < rd32(ctx, kGs + 8); a += 4) sent.push_back(rd32(ctx, a));
            wr32(ctx, kGs + 4, kList + 40000);
            wr32(ctx, kGs + 8, kList);
            reserved = true;
            return 0u;
        });
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = 0;
        ASSERT_TRUE(bed.run(kDraw).abi_kept);
        if (!reserved) {
            EXPECT_TRUE(past_end_kept()) << c.x << "/" << c.room;
        }
        const std::vector<uint32_t> rest = gs.words();
        sent.insert(sent.end(), rest.begin(), rest.end());
        EXPECT_EQ(reserved, c.reserves) << c.x << "/" << c.room;
        ASSERT_EQ(sent.size(), c.words) << c.x << "/" << c.room;
        EXPECT_EQ(sent.front(), 0x10008008u);
        EXPECT_EQ(sent[sent.size() - 2], 0x10000014u);
        EXPECT_EQ(sent.back(), 0x20u);
    }
}

}  // namespace
