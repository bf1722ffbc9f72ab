// Shadow volumes: choosing the volume, the two passes' pods and register
// words, and the darken quad.
#include <array>

#include "game/game.h"
#include "scene_fixture.h"
#include "support/filed_writes.h"
#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"

namespace {
using namespace scenetest;

using tessel::testbed::FusedSteps;
using tessel::testbed::pick_near;
using tessel::testbed::FiledWrite;
using tessel::testbed::filed_writes;

constexpr uint32_t kRenderShadows = 0x12d494;
constexpr uint32_t kMDraw = 0x150e34, kClistManager = 0x15f568, kUiGetTrack = 0x131718;
constexpr uint32_t kGsReserve = 0x11b4fc;
constexpr uint32_t kGetDest = 0x11bb84, kGetZ = 0x11bb8c, kSetDest = 0x11b668, kSendLastList = 0x11c6c0;
constexpr uint32_t kShadowPod = 0x187750, kDarkenPod = 0x187774, kShadowCount = 0x187798, kDarkenCount = 0x18779c;
constexpr uint32_t kGState = 0x3e0000, kMerc = 0x3e1000, kListA = 0x3e4000, kListB = 0x3e6000, kListBytes = 0x1000;
constexpr uint32_t kFrameItem = 0x20010, kZItem = 0x20020, kFrameRecord = 0x3e9000, kFrameBuffer = 0x500000;

class Shadows : public SceneTest {
protected:
    Shadows() {
        g().poke32(kGameRecord, kGState);
        g().poke32(kGState + 8, kListA);
        g().poke32(kGState + 4, kListA + kListBytes);
        g().poke_f32(kMerc + 100, 320.0f);
        for (uint32_t k : {0u, 4u, 8u}) g().poke_f32(kMerc + 108 + 4 * k, 1.0f);  // world-to-camera identity
        g().poke32(kMerc + 172, kGState);
        g().poke32(kMerc + 176, 30);
        g().poke32(kMerc + 1500, 16);
        g().poke_f32(kMsGlobals + 88, 240.0f);
        g().poke_f32(kMsGlobals + 100, 0.5f);
        camera = scene.matrix(0, 0, 0);
        g().poke32(kFrameRecord + 76, kFrameBuffer);
        // The pipeline's draw: the pod's set-up routine first (from its
        // material word), then its own words; the GState's pointer after them.
        bed.fake(kMDraw, [this](PPCContext* c) {
            const uint32_t pod = c->r[3], m = c->r[4];
            drawn.push_back(g().peek32(pod + 8));
            g().poke32(m + 164, g().peek32(kGState + 8));
            tessel::game::routine(c, g().peek32(pod + 8), 0x50f00, {m});
            const uint32_t wp = g().peek32(m + 164);
            g().poke32(wp, 0xd0d0d0d0);
            g().poke32(kGState + 8, wp + 4);
            c->r[3] = draw_counts[(drawn.size() - 1) % 2];
        });
        bed.fake(kGetDest, [](PPCContext* c) { c->r[3] = kFrameItem; });
        bed.fake(kGetZ, [](PPCContext* c) { c->r[3] = kZItem; });
        bed.fake(kSetDest, [this](PPCContext* c) { dests.push_back(c->r[4]); });
        bed.fake(kSendLastList, [this](PPCContext*) { send_list(); });
        // GS_Reserve: a list without room for the words is sent and the
        // other list made current.
        bed.fake(kGsReserve, [this](PPCContext* c) {
            reserved.push_back(c->r[4]);
            if (g().peek32(kGState + 8) + 4 * c->r[4] >= g().peek32(kGState + 4)) send_list();
        });
        bed.kernel(34, [](PPCContext*) { return kFrameRecord; });
        bed.fake(kClistManager);
        bed.fake(kUiGetTrack, [this](PPCContext* c) { c->r[3] = track_number; });
    }
    // Volume pods whose reference points (box origin + size / 2) are given.
    uint32_t volumes(const std::vector<std::array<float, 3>>& refs) {
        const uint32_t pods = scene.pods(static_cast<uint32_t>(refs.size()));
        for (uint32_t k = 0; k < refs.size(); ++k) {
            const uint32_t pod = pods + 36 * k, box = g().peek32(pod + 16);
            for (uint32_t a = 0; a < 3; ++a) {
                g().poke_f32(box + 4 * a, refs[k][a] - 1.0f);
                g().poke_f32(box + 12 + 4 * a, 2.0f);
            }
            g().poke32(pod + 4, k + 1 < refs.size() ? pod + 36 : 0xbad0);
            g().poke32(pod + 12, 0x600000 + k);
            g().poke32(pod + 20, 0x610000 + k);
            g().poke32(pod + 28, 0x620000 + k);
        }
        return pods;
    }
    // The current list sent, the other made current (list A with room for
    // list_a_bytes).
    void send_list() {
        const uint32_t next = g().peek32(kGState + 8) >= kListB ? kListA : kListB;
        sent.push_back(g().peek32(kGState + 8));
        g().poke32(kGState + 8, next);
        g().poke32(kGState + 4, next + (next == kListA ? list_a_bytes : kListBytes));
    }
    uint32_t render(uint32_t first, uint32_t n) { return call(kRenderShadows, {kMerc, first, n, camera}); }
    std::vector<uint32_t> words_at(uint32_t at, uint32_t n) {
        std::vector<uint32_t> out;
        for (uint32_t k = 0; k < n; ++k) out.push_back(g().peek32(at + 4 * k));
        return out;
    }

    uint32_t camera = 0, track_number = 1;
    uint32_t draw_counts[2] = {5, 0};
    std::vector<uint32_t> drawn, dests, sent, reserved;
    uint32_t list_a_bytes = kListBytes;
};

TEST_F(Shadows, NoVolumeRepeatsTheLastSums) {
    g().poke32(kShadowCount, 3);
    g().poke32(kDarkenCount, 4);
    EXPECT_EQ(render(0, 0), 7u);
    // Volumes all behind the camera choose nothing either.
    EXPECT_EQ(render(volumes({{0, 0, -5}, {0, 0, 0.5f}}), 2), 7u);
    EXPECT_TRUE(drawn.empty());
    EXPECT_TRUE(sent.empty());
}

// A volume exactly at the least depth counts as in front.
TEST_F(Shadows, AVolumeAtTheLeastDepthIsInFront) {
    const uint32_t pods = volumes({{0, 0, 0.999f}, {0, 0, 1.0f}});
    render(pods, 2);
    EXPECT_EQ(drawn.size(), 2u);
    EXPECT_EQ(g().peek32(kShadowPod + 12), g().peek32(pods + 36 + 12));
}

TEST_F(Shadows, TheNearestVolumeInFrontIsDrawnInTwoPasses) {
    // The nearest is behind; two at distance 5 (the first met wins); one farther.
    const uint32_t pods = volumes({{0, 0, -2}, {3, 0, 4}, {0, 3, 4}, {0, 0, 6}});
    const uint32_t chosen = pods + 36;
    EXPECT_EQ(render(pods, 4), 5u + 0u + 2u);
    EXPECT_EQ(drawn, (std::vector<uint32_t>{0x12ce84, 0x12d0cc}));
    for (uint32_t off : {12u, 16u, 20u, 28u, 32u}) {
        EXPECT_EQ(g().peek32(kShadowPod + off), g().peek32(chosen + off)) << off;
        EXPECT_EQ(g().peek32(kDarkenPod + off), g().peek32(chosen + off)) << off;
    }
    EXPECT_EQ(words_at(kShadowPod, 3), (std::vector<uint32_t>{4, 0, 0x12ce84}));
    EXPECT_EQ(words_at(kDarkenPod, 3), (std::vector<uint32_t>{0, 0, 0x12d0cc}));
    EXPECT_EQ(g().peek32(kShadowPod + 24), 0x17d788u);
    EXPECT_EQ(g().peek32(kDarkenPod + 24), 0x17d788u);
    EXPECT_EQ(g().peek32(kShadowCount), 5u);
    EXPECT_EQ(g().peek32(kDarkenCount), 2u);

    // The destination goes to the Z buffer and back; each pass first sends what came before.
    EXPECT_EQ(dests, (std::vector<uint32_t>{kZItem, kFrameItem}));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(g().peek32(kMerc + 1496), kFrameBuffer);
    EXPECT_EQ(g().peek32(kMerc + 308), 0x159568u);
    EXPECT_EQ(g().peek32(kMerc + 304), 0x159734u);

    // List B: the shadow pass's 16 words and its triangles; list A: the
    // darken pass's 28, its triangles, the darken quad.
    EXPECT_EQ(words_at(kListB, 17),
              (std::vector<uint32_t>{0x10000014, 0x20, 0x10007c08, 0x2000, 0x10006410, 0, 0x1000980c, 4, 0x10009808,
                                     0x60, 0x10009008, 0x200, 0x10008040, 1, 0x10009808, 0x10, 0xd0d0d0d0}));
    std::vector<uint32_t> darken{0x10000014, 0x20,       0x10007c08, 0x2000,     0x10006410, 0,          0x1000980c,
                                 4,          0x10009808, 0x60,       0x10008040, 1,          0x10038030, 2,
                                 kFrameBuffer, 320,      0,          0x10078054, 0xffffffff, 0x60,       0,
                                 0,          0x20,       0x808080,   0x808080,   0,          0x10009008, 0x60,
                                 0xd0d0d0d0, 0x200c0003};
    const float a = 0.25f, w = 320, h = 120, z = 1;
    for (float v : {a, a, z, w, a, z, a, h, z, w, h, z}) darken.push_back(tessel::bits_from_f32(v));
    EXPECT_EQ(words_at(kListA, static_cast<uint32_t>(darken.size()) + 1),
              [&] { auto d = darken; d.push_back(0); return d; }());
    EXPECT_EQ(g().peek32(kGState + 8), kListA + 4 * static_cast<uint32_t>(darken.size()));
}

// The squared distance rounds dy squared, fuses dx squared onto it, then
// dz squared. Two volumes with x and y swapped tie when those steps are
// rounded apart (the first met wins); for each step a pair where the
// fused distance makes the second one nearer.
TEST_F(Shadows, TheDistanceIsAFusedChainFromDySquared) {
    // Which volume wins (0 or 1) with the reference points (x, y, z) and (y, x, z).
    auto winner = [](float x, float y, float z) {
        return [=](FusedSteps& fs) {
            auto d2 = [&](float cx, float cy) {
                const float a = 0.0f - ((cy - 1.0f) + 1.0f), b = 0.0f - ((cx - 1.0f) + 1.0f);
                const float e = 0.0f - ((z - 1.0f) + 1.0f);
                return fs.fma(e, e, fs.fma(b, b, a * a));
            };
            const float first = d2(x, y), second = d2(y, x);
            return std::vector<float>{first > second ? 1.0f : 0.0f};
        };
    };
    for (int step : {0, 1}) {
        SCOPED_TRACE(step);
        const float y = 4.1f;
        float z = 1.7f;
        auto shows = [&](float x) {
            FusedSteps fused, apart(step);
            return winner(x, y, z)(fused)[0] == 1.0f && winner(x, y, z)(apart)[0] == 0.0f;
        };
        std::optional<float> x;
        for (int k = 0; k < 64 && !x; ++k) {
            x = pick_near(3.3f, shows, 2048);
            if (!x) z += 0.37f;
        }
        ASSERT_TRUE(x.has_value());
        drawn.clear();
        const uint32_t pods = volumes({{*x, y, z}, {y, *x, z}});
        EXPECT_EQ(render(pods, 2), 5u + 0u + 2u);
        EXPECT_EQ(g().peek32(kShadowPod + 12), g().peek32(pods + 36 + 12)) << "the second volume is nearer";
    }
}

// The frame's reference point and its transform: with provenance filing
// writes, each volume writes the point's three words and nothing more
// before the transform (the identity here) fills its own result.
// Armed only in a process of its own.
uint32_t g_frame = 0;
TEST_F(Shadows, EachVolumeFilesItsThreeReferenceWordsThenTheTransform) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const std::array<float, 3> refs[] = {{1, 2, 5}, {0, 0, 7}};
        const uint32_t pods = volumes({refs[0], refs[1]});
        g_frame = bed.ctx()->r[1] - 64;
        const auto writes = filed_writes([](uint32_t ea) { return ea >= g_frame + 8 && ea < g_frame + 36; },
                                         [&] { render(pods, 2); });
        const uint32_t c = g_frame + 8, q = g_frame + 20;
        std::vector<FiledWrite> want;
        for (const auto& ref : refs)
            for (const uint32_t at : {c, q})
                for (uint32_t k = 0; k < 3; ++k) want.push_back({at + 4 * k, tessel::bits_from_f32(ref[k])});
        CHECK_THAT(chk, writes == want);
    });
}

TEST_F(Shadows, DestinationFormatPicksTheSourceControl) {
    for (auto [format, want] : {std::pair{32u, 3u}, {16u, 2u}, {0u, 2u}}) {
        g().poke32(kMerc + 1500, format);
        g().poke32(kGState + 8, kListA);  // each run's darken pass lands in list A
        render(volumes({{0, 0, 5}}), 1);
        EXPECT_EQ(g().peek32(kListA + 4 * 13), want) << format;
    }
}

TEST_F(Shadows, TheDarkenQuadsConditions) {
    struct Case {
        uint32_t shadow, darken, track;
        float z, cam_y;
        bool quad;
    } cases[] = {
        {5, 0, 1, 5, 0, true},    {0, 0, 1, 5, 0, false},   {5, 1, 1, 5, 0, false},  {5, 0xffffffff, 1, 5, 0, false},
        {5, 0, 1, 200, 0, false}, {5, 0, 3, 5, 60, false},  {5, 0, 3, 5, 50, true},  {5, 0, 4, 5, 60, true},
    };
    for (const Case& k : cases) {
        draw_counts[0] = k.shadow;
        draw_counts[1] = k.darken;
        track_number = k.track;
        g().poke_f32(camera + 40, k.cam_y);
        g().poke32(kGState + 8, kListA);
        bed.clear_log();
        const uint32_t r = render(volumes({{0, k.cam_y, k.z}}), 1);
        EXPECT_EQ(r, k.shadow + k.darken + (k.quad ? 2 : 0)) << k.shadow << " " << k.darken << " " << k.z;
        EXPECT_EQ(g().peek32(kListA + 4 * 29), k.quad ? 0x200c0003u : 0u);
        g().poke32(kListA + 4 * 29, 0);
        // The track is asked only when the other conditions hold.
        const bool asked = k.shadow != 0 && k.darken == 0 && k.z < 100;
        EXPECT_EQ(bed.calls_to(kUiGetTrack).size(), asked ? 1u : 0u);
    }
}

// The darken pass takes list A back asking for 108 bytes below the reserve
// (30 words): exactly that room needs no list manager, a word less does.
TEST_F(Shadows, TheDarkenPassCallsTheListManagerOnlyWhenItsWordsDoNotFit) {
    for (const uint32_t room : {27u, 26u}) {
        SCOPED_TRACE(room);
        list_a_bytes = 4 * (30 + room);
        g().poke32(kGState + 8, kListA);
        bed.clear_log();
        render(volumes({{0, 0, 5}}), 1);
        const auto managed = bed.calls_to(kClistManager);
        ASSERT_EQ(managed.size(), room == 27u ? 0u : 1u);
        if (!managed.empty()) {
            EXPECT_EQ(managed[0].r(3), kMerc);
        }
    }
}

// The darken quad's 13 words are reserved first: in a list with room for
// 12 more they go to the next list, and nothing is written past the first
// list's end; with room for 14 (GS_Reserve keeps a word free) they follow
// the darken pass.
TEST_F(Shadows, TheDarkenQuadIsReservedFirst) {
    const uint32_t after_darken = 29;  // the darken pass's 28 words and its triangles
    for (uint32_t room : {12u, 14u}) {
        SCOPED_TRACE(room);
        list_a_bytes = 4 * (after_darken + room);
        g().poke32(kGState + 8, kListA);
        reserved.clear();
        GuestSnapshot before(g(), {kListA, kListA + kListBytes});
        EXPECT_EQ(render(volumes({{0, 0, 5}}), 1), 5u + 0u + 2u);
        EXPECT_EQ(reserved, std::vector<uint32_t>{13});
        EXPECT_EQ(before.changed_outside({{kListA, kListA + list_a_bytes}}), "");
        const uint32_t quad = room == 14 ? kListA + 4 * after_darken : kListB;
        EXPECT_EQ(g().peek32(quad), 0x200c0003u);
        EXPECT_EQ(g().peek32(kGState + 8), quad + 4 * 13);
        for (uint32_t a = kListA; a < kListA + kListBytes; a += 4) g().poke32(a, 0);
    }
}

}  // namespace
