// Drawing lists with their dither and cull words, and the partial clear.
#include "runtime/translated.h"
#include "scene_fixture.h"

namespace {
using namespace scenetest;

// Runs the routines that draw a linked list of pods and checks the exact words they leave in the
// draw state's list, and the flag words the pods carry meanwhile. The fake kMDraw notes those
// flags, appends one marker word and returns the pod count, so the words around the marker show
// what surrounds the draw. The fake kGsReserve records how many words were asked for and how full
// the list was. All of them share the write pointer at kGState + 8, so words pile up from call to
// call unless a test resets it.
constexpr uint32_t kRenderList = 0x121fc8, kRenderListSimple = 0x122194, kSetCull = 0x121f90,
                   kDitherOff = 0x12229c, kClearPartial = 0x12231c;
constexpr uint32_t kMDraw = 0x150e34, kGsReserve = 0x11b4fc, kGsGetDestBuffer = 0x11bb84;
constexpr uint32_t kGState = 0x3e0000, kList = 0x3e4000, kMerc = 0x3e1000, kDestItem = 0x20033, kDestRecord = 0x3e8000;

// The tests expect reservations of exactly seven words for this run and four for kDitherOffWords,
// so a change of length must be matched there.
const std::vector<uint32_t> kDitherOn{0x10000014, 0x20, 0x10009008, 0x10, 0x10018080, 0x3f2ed1c0, 0x1e2fcfd0};
const std::vector<uint32_t> kDitherOffWords{0x10000014, 0x20, 0x10009808, 0x10};

class RenderLists : public SceneTest {
protected:
    RenderLists() : gs(g(), kGState, kList) {
        g().poke32(kGameRecord, kGState);
        g().poke32(kMerc + 172, kGState);
        // The draw leaves a marker word and reports the list's pod count;
        // it notes each pod's flag word as it finds it.
        bed.fake(kMDraw, [this](PPCContext* c) {
            uint32_t n = 0;
            for (uint32_t p = c->r[3]; p != 0; p = g().peek32(p + 4), ++n) flags_seen.push_back(g().peek32(p));
            // The marker goes in at the write pointer and moves it on one word, so whatever is
            // written next lands after it.
            const uint32_t wp = g().peek32(kGState + 8);
            g().poke32(wp, 0xd0d0d0d0);
            g().poke32(kGState + 8, wp + 4);
            c->r[3] = n;
        });
        bed.fake(kGsReserve, [this](PPCContext* c) {
            EXPECT_EQ(c->r[3], kGState);
            reserved.push_back({c->r[4], static_cast<uint32_t>(gs.words().size())});
        });
    }
    // Pods lie 36 bytes apart with the next link at + 4. The last link is not written here: the
    // walk ends only if scene.pods leaves it zero.
    uint32_t chain(uint32_t n) {
        const uint32_t pods = scene.pods(n);
        for (uint32_t k = 0; k + 1 < n; ++k) g().poke32(pods + 36 * k + 4, pods + 36 * (k + 1));
        return pods;
    }
    static std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    FakeGState gs;
    std::vector<uint32_t> flags_seen;
    struct Reservation {
        uint32_t words, at;
    };
    std::vector<Reservation> reserved;
};

TEST_F(RenderLists, ListDrawerWordsByFlag) {
    const uint32_t l = chain(3);
    EXPECT_EQ(call(kRenderList, {kMerc, l, 0, 0}), 3u);
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0xd0d0d0d0}));
    EXPECT_TRUE(reserved.empty());

    EXPECT_EQ(call(kRenderList, {kMerc, l, 1, 0}), 3u);
    // The first call's marker is still in front, so the total is 1 + 7 + 1 + 4 = 13 words and the
    // second reservation falls at 1 + 7 + 1 = 9.
    EXPECT_EQ(gs.words(), cat({{0xd0d0d0d0}, kDitherOn, {0xd0d0d0d0}, kDitherOffWords}));
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_EQ(reserved[0].words, 7u);
    EXPECT_EQ(reserved[0].at, 1u);
    EXPECT_EQ(reserved[1].words, 4u);
    EXPECT_EQ(reserved[1].at, 9u);

    // An empty list: nothing at all.
    EXPECT_EQ(call(kRenderList, {kMerc, 0, 1, 1}), 0u);
    EXPECT_EQ(gs.words().size(), 13u);
}

TEST_F(RenderLists, ReversedCullingHoldsOnlyForTheDraw) {
    const uint32_t l = chain(3);
    g().poke32(l + 0, 0x4);  // already set before: clear afterwards
    g().poke32(l + 36, 0x81);
    call(kRenderList, {kMerc, l, 0, 1});
    EXPECT_EQ(flags_seen, (std::vector<uint32_t>{0x4, 0x85, 0x4}));
    // Bit 0x4 is cleared after the draw, not restored, so the first pod goes in with 0x4 and comes
    // out 0. Other bits survive: 0x81 becomes 0x85 and then 0x81 again.
    EXPECT_EQ(g().peek32(l + 0), 0u);
    EXPECT_EQ(g().peek32(l + 36), 0x81u);
    EXPECT_EQ(g().peek32(l + 72), 0u);

    call(kSetCull, {l, 4});
    EXPECT_EQ(g().peek32(l + 36), 0x85u);
    call(kSetCull, {0, 4});  // an empty list
}

TEST_F(RenderLists, SimpleDrawerAndDitherOff) {
    const uint32_t l = chain(2);
    EXPECT_EQ(call(kRenderListSimple, {kMerc, l}), 2u);
    // The empty list adds neither words nor a reservation, as the totals below show. The four
    // closing words come from the kDitherOff call, not from this drawer.
    EXPECT_EQ(call(kRenderListSimple, {kMerc, 0}), 0u);
    call(kDitherOff, {});
    EXPECT_EQ(gs.words(), cat({kDitherOn, {0xd0d0d0d0}, kDitherOffWords}));
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_EQ(reserved[0].words, 7u);
    EXPECT_EQ(reserved[1].words, 4u);
}

TEST_F(RenderLists, PartialClearStrips) {
    bed.fake(kGsGetDestBuffer, [](PPCContext* c) { c->r[3] = kDestItem; });
    bed.kernel(34, [](PPCContext* c) {
        EXPECT_EQ(c->r[3], kDestItem);
        return kDestRecord;
    });
    // The word at + 36 of the destination record gives the x of the strip's right-hand corners.
    g().poke32(kDestRecord + 36, 320);
    const auto& snip = scene_image::kClearSnippetContent;
    // One header word, four corners of seven floats and two closing words make 31.
    auto strip = [](float rows, float r, float gr, float b, float a) {
        std::vector<uint32_t> w{0x200d0003};
        const float corners[4][2] = {{0, 0}, {0, rows}, {320, 0}, {320, rows}};
        for (const auto& c : corners)
            for (float v : {c[0], c[1], r, gr, b, a, 0.0f}) w.push_back(tessel::bits_from_f32(v));
        w.push_back(0x10000014);
        w.push_back(0x20);
        return w;
    };
    struct Case {
        uint32_t a, z, rows;
        std::vector<uint32_t> state;
    } cases[] = {
        {1, 1, 0, {0x10009008, 0xf, 0x10009808, 0x60, 0x1000800c, 0, 0x10008040, 0x3f, 0x10008048, 0}},
        {2, 1, 180, {0x10009008, 0xf, 0x10009808, 0x60, 0x1000800c, 0, 0x10008040, 0x2a, 0x10008048, 0}},
        {1, 0, 180, {0x10009008, 0xf, 0x10009808, 0x660, 0x1000800c, 0}},
    };
    for (const Case& k : cases) {
        g().poke32(kGState + 8, kList);
        reserved.clear();
        call(kClearPartial, {kGState, k.a, k.z, k.rows}, {0.25f, 0.5f, 0.75f, 1.0f});
        EXPECT_EQ(gs.words(), cat({{snip[0], snip[1], snip[2]}, k.state,
                                   strip(static_cast<float>(k.rows), 0.25f, 0.5f, 0.75f, 1.0f)}))
            << k.rows << " z " << k.z;
        ASSERT_EQ(reserved.size(), 1u);
        // The count is fixed at the largest case, 3 + 10 + 31 = 44; with z 0 only 3 + 6 + 31 = 40
        // are used.
        EXPECT_EQ(reserved[0].words, 44u);
        EXPECT_EQ(reserved[0].at, 0u);
        EXPECT_LE(gs.words().size(), 44u);
    }
}

}  // namespace
