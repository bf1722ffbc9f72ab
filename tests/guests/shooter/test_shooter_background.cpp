// The background: band splits of the two wrapping layers, the odd-position
// exits, and the words of one band's source and texture strips.
#include <gtest/gtest.h>

#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kDraw = 0x2c1128, kBand = 0x2ce788;
constexpr uint32_t kGs = 0x500000, kList = 0x510000;
constexpr uint32_t kFarImg = 0x600000, kEven = 0x700000, kOdd = 0x780000;

struct Band {
    uint32_t y0, y1, tex, src, stride;
    bool operator==(const Band&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Band& b) {
    return o << std::hex << "{" << b.y0 << "," << b.y1 << "," << b.tex << "," << b.src << "," << b.stride << "}";
}

class ShooterBackground : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    FakeGState gs{bed.guest(), kGs, kList};
    std::vector<Band> bands;

    void SetUp() override {
        bed.guest().poke32(kGs + 4, kList + 40000);
        bed.guest().poke32(0x2d25a8, kFarImg);
        bed.guest().poke32(0x2d25ac, kEven);
        bed.guest().poke32(0x2d25b0, kOdd);
    }
    void fake_bands() {
        bed.fake(kBand, [this](PPCContext* c) {
            EXPECT_EQ(c->r[4], 0u);
            EXPECT_EQ(c->r[6], 576u);
            EXPECT_EQ(c->r[9], 8u);
            bands.push_back({c->r[5], c->r[7], c->r[8], c->r[10], rd32(c, c->r[1] + 8)});
        });
    }
    RunResult draw(uint32_t far, uint32_t near, uint32_t p) {
        bands.clear();
        bed.guest().poke32(kGs + 8, kList);
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = far;
        bed.ctx()->r[5] = near;
        bed.ctx()->r[6] = p;
        return bed.run(kDraw);
    }
};

TEST_F(ShooterBackground, BandsFollowTheWraps) {
    fake_bands();
    const uint32_t T = kEven, S = kFarImg;
    struct Case {
        uint32_t far, near, p;
        std::vector<Band> want;
    } const cases[] = {
        {0, 0, 0, {{0, 216, T, S, 1152}}},
        {0, 0, 1, {{0, 216, kOdd, S + 1152, 1152}}},
        {528, 0, 0, {{0, 216, T, S + 528 * 1152, 1152}}},  // 432 lines left: no split
        {958, 0, 0, {{0, 1, T, S + 958 * 1152, 1152}, {1, 216, T + 576, S, 1152}}},
        {958, 0, 1, {{0, 1, kOdd, S + 1152 + 958 * 1152, 1152}, {1, 216, kOdd + 576, S + 1152, 1152}}},
        // near 900: B = 30 (A = 0).
        {0, 900, 0, {{0, 30, T + 450 * 576, S, 1152}, {30, 216, T, S + 60 * 1152, 1152}}},
        // A = B = 30.
        {900, 900, 0, {{0, 30, T + 450 * 576, S + 900 * 1152, 1152}, {30, 216, T, S, 1152}}},
        // A = 20 < B = 30.
        {920, 900, 0,
         {{0, 20, T + 450 * 576, S + 920 * 1152, 1152}, {20, 30, T + 470 * 576, S, 1152},
          {30, 216, T, S + 10 * 2304, 1152}}},
        // A = 30 > B = 20.
        {900, 920, 0,
         {{0, 20, T + 460 * 576, S + 900 * 1152, 1152}, {20, 30, T, S + 940 * 1152, 1152},
          {30, 216, T + 10 * 576, S, 1152}}},
    };
    for (const Case& c : cases) {
        const RunResult r = draw(c.far, c.near, c.p);
        ASSERT_FALSE(r.exited);
        EXPECT_EQ(bands, c.want) << c.far << " " << c.near << " " << c.p;
        const std::vector<uint32_t> w = gs.words();
        EXPECT_EQ(w, (std::vector<uint32_t>{0x10008008, 0x7f, 0x10006408, 0x2000, 0x10008058, 0x40, 0x10008064, 0x2,
                                            0x10006410, 0x2822b, 0x1000800c, 0x0, 0x10008054, 0x8080b4, 0x1000643c,
                                            0x1a70, 0x10006430, 0x3ff03ff, 0x1000640c, 0x4900}))
            << "the register set-up, whole";
    }
}

TEST_F(ShooterBackground, OddPositionsExit) {
    bed.guest().poke_string(0x2c17f7, "odd far\n");
    bed.guest().poke_string(0x2c1815, "odd near\n");
    for (auto [far, near] : {std::pair{3u, 0u}, std::pair{0u, 5u}}) {
        bed.clear_printed();
        const RunResult r = draw(far, near, 0);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, -1);
        EXPECT_NE(bed.printed().find(far == 3 ? "odd far" : "odd near"), std::string::npos);
    }
}

TEST_F(ShooterBackground, StripsOfABand) {
    bed.guest().poke_f32(0x2cf008, 0.25f);
    const auto run_band = [&](uint32_t y0, uint32_t y1, uint32_t x1 = 576) {
        bed.guest().poke32(kGs + 8, kList);
        const uint32_t sp = bed.ctx()->r[1];
        bed.guest().poke32(sp + 8, 1152);
        PPCContext* c = bed.ctx();
        c->r[3] = kGs;
        c->r[4] = 0;
        c->r[5] = y0;
        c->r[6] = x1;
        c->r[7] = y1;
        c->r[8] = kEven;
        c->r[9] = 8;
        c->r[10] = kFarImg + 2 * 1152 * y0;
        const RunResult r = bed.run(kBand);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return gs.words();
    };
    std::vector<uint32_t> w = run_band(0, 216);
    ASSERT_EQ(w.size(), 14u + 7 * 23 + 27);
    const std::vector<uint32_t> head = {0x10006408, 0x2000, 0x10008038, 1152 & 0x7ff, 0x10008034, kFarImg,
                                        0x10006404, 0x100,  0x10006414, 0,            0x10006428, 16128,
                                        0x1000642c, 27 | (575u << 16)};
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 14), head);
    EXPECT_EQ(w[15], kEven);
    EXPECT_EQ(w[14 + 23 + 1], kEven + 16128);
    // The second strip's first vertex: (0, 28, C, C), its second (0, 56, C, 28).
    EXPECT_EQ(f32_from_bits(w[14 + 23 + 5 + 1]), 28.0f);
    EXPECT_EQ(f32_from_bits(w[14 + 23 + 5 + 2]), 0.25f);
    EXPECT_EQ(f32_from_bits(w[14 + 23 + 5 + 5]), 56.0f);
    EXPECT_EQ(f32_from_bits(w[14 + 23 + 5 + 7]), 28.0f);
    const size_t r0 = 14 + 7 * 23;
    EXPECT_EQ(w[r0], 0x10006428u);
    EXPECT_EQ(w[r0 + 1], 20u * 576);
    EXPECT_EQ(w[r0 + 3], 19u | (575u << 16));
    EXPECT_EQ(w[r0 + 5], kEven + 7 * 16128);
    EXPECT_EQ(f32_from_bits(w[r0 + 9 + 1]), 196.0f);
    EXPECT_EQ(f32_from_bits(w[r0 + 9 + 5]), 216.0f);
    EXPECT_EQ(f32_from_bits(w[r0 + 9 + 7]), 20.0f);
    // A band of 56 rows: two full strips, no remainder.
    w = run_band(28, 84);
    EXPECT_EQ(w.size(), 14u + 2 * 23);
    EXPECT_EQ(w[5], kFarImg);  // the source base steps back to the band's first line
    // A band of no width draws nothing and leaves the caller's frame.
    EXPECT_TRUE(run_band(0, 216, 0).empty());
}

// Each strip asks for room for its 23 words before it writes them: it
// reserves only when they would reach the list's end, and with room for
// them and one word more writes on with no call.
TEST_F(ShooterBackground, AStripReservesOnlyWhenItsWordsReachTheEnd) {
    bed.selector(8, shooter::kOrdGsReserve, [](PPCContext*) { return 0u; });
    struct Case {
        uint32_t room;  // bytes from the write pointer to the list's end
        bool reserves;
    };
    // The head takes 56 bytes; the one strip (512 rows of 16 pixels deep 16,
    // no remainder) 92 more.
    for (const Case c : {Case{56 + 92, true}, Case{56 + 92 + 1, false}, Case{56 + 96, false}}) {
        SCOPED_TRACE(c.room);
        bed.clear_log();
        bed.guest().poke32(kGs + 8, kList);
        bed.guest().poke32(kGs + 4, kList + c.room);
        const uint32_t sp = bed.ctx()->r[1];
        bed.guest().poke32(sp + 8, 32);
        PPCContext* x = bed.ctx();
        x->r[3] = kGs;
        x->r[4] = 0;
        x->r[5] = 0;
        x->r[6] = 16;
        x->r[7] = 512;
        x->r[8] = kEven;
        x->r[9] = 16;
        x->r[10] = kFarImg;
        const RunResult r = bed.run(kBand);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        const std::vector<CallRecord> calls = bed.selectors(8, shooter::kOrdGsReserve);
        ASSERT_EQ(calls.size(), c.reserves ? 1u : 0u);
        if (c.reserves) {
            EXPECT_EQ(calls[0].pc, 0x0e920u) << "the strip's own site";
            EXPECT_EQ(calls[0].r(3), kGs);
            EXPECT_EQ(calls[0].r(4), 23u);
        }
        const std::vector<uint32_t> w = gs.words();
        ASSERT_EQ(w.size(), 14u + 23);
        EXPECT_EQ(w[15], kEven);
    }
}

}  // namespace

// Loading the background takes its three images by name (far, near even,
// near odd) into a buffer in the caller's frame, keeping each image's
// address in its word.
TEST_F(ShooterBackground, LoadTakesTheThreeImagesInOrder) {
    constexpr uint32_t kLoad = 0x2c105c, kLoadRawImage = 0x2c9714;
    uint32_t next = 0x900000;
    bed.fake(kLoadRawImage, [&next](PPCContext* c) { c->r[3] = next += 0x1000; });
    const uint32_t sp = bed.ctx()->r[1];
    const RunResult r = bed.run(kLoad);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const auto loads = bed.calls_to(kLoadRawImage);
    ASSERT_EQ(loads.size(), 3u);
    const uint32_t names[] = {0x2c174c, 0x2c1783, 0x2c17be};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loads[i].r(3), names[i]);
        EXPECT_EQ(loads[i].r(4), sp - 32 + 8);
        EXPECT_EQ(loads[i].lr, 0x1078u + 0x18 * i) << "the call site in the module";
        EXPECT_EQ(bed.guest().peek32(0x2d25a8 + 4 * i), 0x901000u + 0x1000 * i);
    }
}
