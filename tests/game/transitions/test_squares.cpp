// The two square effects: directions from rand, source addresses and
// vertex orders, the set-up lists naming the mask, and the mask as each
// wait finds it.
#include "transition_fixture.h"

namespace {
using namespace transtest;

class Squares : public TransitionTest {
protected:
    Squares() {
        bed.fake(kWaitIO, [this](PPCContext*) {
            std::vector<uint32_t> m;
            for (uint32_t i = 0; i < mask_bytes; i += 4) m.push_back(g().peek32(mask + i));
            masks.push_back(m);
            list_at_wait.push_back(g().peek32(kGs + 8) - kList);
        });
    }
    // The mask's address, from the set-up list's 0x10006424 word.
    void find_mask() {
        const auto& s = lists.at(0);
        for (size_t i = 37; i + 1 < s.size(); ++i)
            if (s[i] == 0x10006424) mask = s[i + 1];
    }
    uint32_t mask = 0, mask_bytes = 0;
    std::vector<std::vector<uint32_t>> masks;
    std::vector<uint32_t> list_at_wait;
};

std::vector<uint32_t> mask_setup(uint32_t mask, uint32_t bytes, uint32_t extent) {
    return {0x10006424, mask,      0x10006428, bytes,  0x1000642c, extent, 0x1000800c, 4,      0x10006414, 0,
            0x10006404, 0x100,     0x10006408, 0x2000, 0x1000643c, 0x1200, 0x10006430, 0x3ff03ff, 0x1000640c, 0x4900,
            0x10005000, 4};
}

std::vector<uint32_t> square(float x0, float y0, float x1, float y1, const float (&uv)[4][2]) {
    const float xy[4][2] = {{x0, y0}, {x0, y1}, {x1, y0}, {x1, y1}};
    std::vector<uint32_t> w = {0x200a0003};
    for (int k = 0; k < 4; ++k)
        for (float f : {xy[k][0], xy[k][1], uv[k][0], uv[k][1]}) w.push_back(fbits(f));
    return w;
}

TEST_F(Squares, Square1) {
    // Draw j gives square j = 9c + r the direction j mod 4.
    for (uint32_t j = 0; j < 108; ++j) rand_values.push_back(j + 4 * 1000);
    mask_bytes = 288;
    bed.fake(kWaitIO, [this](PPCContext*) {
        std::vector<uint32_t> m;
        for (uint32_t i = 0; i < 144; ++i) m.push_back(g().peek16(mask + 2 * i));
        masks.push_back(m);
    });
    // The mask's address is known once the set-up list is sent.
    send_result = [this](size_t n) {
        if (n == 0) find_mask();
        return 0u;
    };
    // Whatever earlier calls left on the stack must not show in the mask.
    for (uint32_t a = bed.ctx()->r[1] - 0x1000; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0xa5a5a5a5u);
    run(kSquare1, 13);
    EXPECT_EQ(rand_calls, 108u);
    ASSERT_EQ(lists.size(), 49u);
    const auto common = setup_list();
    EXPECT_EQ(body(lists[0]), cat({std::vector<uint32_t>(common.begin(), common.begin() + 37),
                                   mask_setup(mask, 288, 0x2f002f)}));
    EXPECT_EQ(body(lists[0]).size(), 59u);
    EXPECT_EQ(masks.size(), 48u);
    EXPECT_EQ(ends, 48u);
    EXPECT_EQ(begins, 47u);

    const float z = 0, s = 48;
    const float uv[4][4][2] = {{{z, z}, {z, s}, {s, z}, {s, s}},
                               {{z, s}, {s, s}, {z, z}, {s, z}},
                               {{s, s}, {s, z}, {z, s}, {z, z}},
                               {{s, z}, {z, z}, {s, s}, {z, s}}};
    const int32_t step[4] = {-1152, 2, 1152, -2};
    for (uint32_t k : {0u, 1u, 47u}) {
        const auto f = frame(k);
        ASSERT_EQ(f.size(), 2270u) << k;
        EXPECT_EQ(f[0], 0x10000014u);
        EXPECT_EQ(f[1], 1u);
        for (uint32_t j = 0; j < 108; ++j) {
            const uint32_t c = j / 9, r = j % 9, d = j % 4;
            const auto want = cat({{0x10008034, kNewPixels + static_cast<uint32_t>(step[d] * int32_t(48 - k))},
                                   square(48.0f * c, 48.0f * r, 48.0f * (c + 1), 48.0f * (r + 1), uv[d]),
                                   {0x10000014, 0x20}});
            EXPECT_EQ(std::vector<uint32_t>(f.begin() + 2 + 21 * j, f.begin() + 2 + 21 * (j + 1)), want)
                << "frame " << k << " square " << j;
        }
    }
    // The boundary offsets: d = 2 gives +55,296 in frame 0 and +1,152 in
    // frame 47; d = 1 +96 and +2; d = 0 and 3 their negatives.
    EXPECT_EQ(frame(0)[2 + 21 * 2 + 1], kNewPixels + 55296);
    EXPECT_EQ(frame(47)[2 + 21 * 2 + 1], kNewPixels + 1152);
    EXPECT_EQ(frame(0)[2 + 21 * 1 + 1], kNewPixels + 96);
    EXPECT_EQ(frame(47)[2 + 21 * 3 + 1], kNewPixels - 2);
    // At frame k's wait the mask holds rows 0..k-1; after it, all rows.
    for (uint32_t k = 0; k < 48; ++k)
        for (uint32_t w = 0; w < 144; ++w) ASSERT_EQ(masks[k][w], w / 3 < k ? 0xffffu : 0u) << k << " " << w;
    for (uint32_t w = 0; w < 144; ++w) EXPECT_EQ(g().peek16(mask + 2 * w), 0xffffu) << w;
    // Destinations: spare, old, ... ending on the old picture.
    ASSERT_EQ(dests.size(), 49u);
    EXPECT_EQ(dests[1], kSpareItem);
    EXPECT_EQ(dests[48], kOldItem);
}

TEST_F(Squares, Square1FailingDestinationStillSends) {
    set_dest_result = [](size_t n) { return n == 5 ? 0x80000000u : 0u; };
    run(kSquare1, 2);
    EXPECT_EQ(printed_count(transition_image::kFrameDestText), 1u);
    ASSERT_EQ(lists.size(), 49u);
    EXPECT_EQ(frame(4).size(), 2270u);
}

TEST_F(Squares, Square2) {
    mask_bytes = 128;
    send_result = [this](size_t n) {
        if (n == 0) find_mask();
        return 0u;
    };
    for (uint32_t a = bed.ctx()->r[1] - 0x1000; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0xa5a5a5a5u);
    run(kSquare2, 14);
    EXPECT_EQ(rand_calls, 0u);
    ASSERT_EQ(lists.size(), 17u);
    EXPECT_EQ(body(lists[0]), cat({setup_list(), mask_setup(mask, 128, 0x1f001f)}));
    EXPECT_EQ(body(lists[0]).size(), 61u);
    ASSERT_EQ(masks.size(), 16u);
    EXPECT_EQ(ends, 16u);
    EXPECT_EQ(begins, 15u);
    const float z = 0, t = 32;
    const float uv[4][2] = {{z, z}, {z, t}, {t, z}, {t, t}};
    for (uint32_t k = 0; k < 16; ++k) {
        const auto f = frame(k);
        ASSERT_EQ(f.size(), 1838u) << k;
        EXPECT_EQ(std::count(f.begin(), f.end(), 0x10008034u), 0) << k;
        EXPECT_EQ(std::vector<uint32_t>(f.begin(), f.begin() + 2), (std::vector<uint32_t>{0x10000014, 1}));
        EXPECT_EQ(std::vector<uint32_t>(f.begin() + 2 + 17 * 10, f.begin() + 2 + 17 * 11),
                  square(48, 48, 96, 96, uv));  // square (1, 1)
    }
    // The wait of frame k + 1 sees frame k's rows: R(k) in words 15 - k .. 16 + k.
    struct Row {
        uint32_t k, value;
    } const rows[] = {{0, 0x00018000}, {1, 0x0003c000}, {7, 0x00ffff00}};
    for (const Row& r : rows)
        for (uint32_t w = 0; w < 32; ++w) {
            const bool in = w >= 15 - r.k && w <= 16 + r.k;
            const bool inner = r.k > 0 && w >= 16 - r.k && w <= 15 + r.k;
            if (in && !inner) {
                EXPECT_EQ(masks[r.k + 1][w], r.value) << r.k << " " << w;
            } else if (!in) {
                EXPECT_EQ(masks[r.k + 1][w], 0u) << r.k << " " << w;
            }
        }
    for (uint32_t w = 0; w < 32; ++w) EXPECT_EQ(g().peek32(mask + 4 * w), 0xffffffffu) << w;
    EXPECT_EQ(dests.back(), kOldItem);
}

// Each frame's list opens with the two-word mask load, sent ahead of it
// only when it would reach the limit: a list of 3 words keeps it in, a list
// of 2 sends an empty list first (the set-up's own room always does).
TEST_F(Squares, MaskLoadRoomAtTheLimit) {
    struct Case {
        uint32_t words;
        size_t empty_lists;
    } const cases[] = {{3, 1}, {2, 17}};
    for (const Case& c : cases) {
        lists.clear();
        set_list_words(c.words);
        run(kSquare2, 14);
        size_t empty = 0, loads = 0;
        for (const auto& l : lists) {
            const auto b = body(l);
            empty += b.empty();
            loads += b == std::vector<uint32_t>{0x10000014, 1};
        }
        EXPECT_EQ(empty, c.empty_lists) << c.words;
        EXPECT_EQ(loads, 16u) << c.words;
        EXPECT_TRUE(body(lists.at(0)).empty()) << c.words;
    }
}

}  // namespace
