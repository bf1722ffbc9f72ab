// The per-frame world render: the order of the lists and the words between
// them in the main view (fog on and off) and the mirror view, the
// background's 32-object bound, and the nearest-area search.
#include <algorithm>
#include <map>
#include <string>

#include "game/scene/scene.h"
#include "runtime/translated.h"
#include "support/fused_inputs.h"
#include "support/scene_world.h"

namespace {
using namespace scenetest;

using namespace world;
using tessel::testbed::FusedSteps;
using tessel::testbed::pick_near;
using scenetest::kMsGlobals;

constexpr uint32_t kFindClosestArea = 0x121694;
const std::vector<uint32_t> kDitherOn{0x10000014, 0x20, 0x10009008, 0x10, 0x10018080, 0x3f2ed1c0, 0x1e2fcfd0};
const std::vector<uint32_t> kDitherOff{0x10000014, 0x20, 0x10009808, 0x10};
const std::vector<uint32_t> kOpaque{0x10000014, 0x20, 0x10008040, 7, 0x10009808, 0x60, 0x10009008, 0x600};
const std::vector<uint32_t> kEffects{0x10000014, 0x20, 0x10008040, 5, 0x10009808, 0x200};

class WorldRender : public ::testing::Test {
protected:
    // What each draw drew, by the owner of its first pod.
    std::string label(WorldScene& w, const Draw& d) {
        if (d.material == 0x12ce84) return "shadow";
        if (d.material == 0x12d0cc) return "darken";
        std::map<uint32_t, std::string> owner;
        for (uint32_t p : w.car_pods(w.player)) owner[p] = "cars";
        for (uint32_t p : w.car_pods(w.opponent)) owner[p] = "cars";
        for (uint32_t grp : w.track_groups)
            for (uint32_t l = 0; l < 2; ++l)
                for (uint32_t k = 0; k < 3; ++k)
                    owner[w.scene.pod_of(grp, l, k)] = "kind" + std::to_string(w.g().peek32(grp) & 63);
        owner[w.scene.pod_of(w.turning_group, 0, 0)] = "turning";
        owner[w.g().peek32(w.sparks + 4)] = "sparks";
        const uint32_t bg_first = w.g().peek32(w.g().peek32(kMsGlobals + 8) + 36);
        const uint32_t f = d.pods.front();
        if (f == dust_pod && f != 0) return "dust";
        if (f == explosion_pod && f != 0) return "explosions";
        if (owner.count(f)) return owner[f];
        if (d.material == 0x102e38) return "skids";
        (void)bg_first;
        return "background";
    }
    std::vector<std::string> labels(WorldScene& w, size_t from) {
        std::vector<std::string> out;
        for (size_t i = from; i < w.draws.size(); ++i) out.push_back(label(w, w.draws[i]));
        return out;
    }
    static void add(std::vector<uint32_t>& v, const std::vector<uint32_t>& more) {
        v.insert(v.end(), more.begin(), more.end());
    }
    static uint32_t marker(const Draw& d) { return 0xd0000000u + static_cast<uint32_t>(d.pods.size()); }
    // The words a view writes, from its draws in order.
    std::vector<uint32_t> expected_words(WorldScene& w, size_t from, std::vector<uint32_t> prefix) {
        std::vector<uint32_t> v = std::move(prefix);
        add(v, {0x10000014, 0x20, 0x10008034, kDestBuffer, 0x10009808, 0x600});
        bool opaque_done = false, kind4_done = false;
        for (size_t i = from; i < w.draws.size(); ++i) {
            const std::string l = label(w, w.draws[i]);
            if (l != "background" && !opaque_done) {
                add(v, kOpaque);
                opaque_done = true;
            }
            if (l == "background" || l == "cars") {
                add(v, kDitherOn);
                v.push_back(marker(w.draws[i]));
                add(v, kDitherOff);
                if (l == "background") {
                    add(v, kOpaque);
                    opaque_done = true;
                }
                continue;
            }
            if ((l == "sparks" || l == "shadow" || l == "volume" || l == "kind6") && !kind4_done) {
                add(v, {0x10008040, 5});
                kind4_done = true;
            }
            if (l == "explosions") {
                v.push_back(marker(w.draws[i]));
            } else if (l == "sparks" || l == "dust") {
                add(v, kEffects);
                v.push_back(marker(w.draws[i]));
            } else if (l == "shadow") {
                add(v, kDitherOff);
                add(v, {0x10000014, 0x20, 0x10007c08, 0x2000, 0x10006410, 0, 0x1000980c, 4, 0x10009808, 0x60,
                        0x10009008, 0x200, 0x10008040, 1, 0x10009808, 0x10});
                v.push_back(marker(w.draws[i]));
            } else if (l == "darken") {
                add(v, {0x10000014, 0x20, 0x10007c08, 0x2000, 0x10006410, 0, 0x1000980c, 4, 0x10009808, 0x60,
                        0x10008040, 1, 0x10038030, 2, kDestBuffer, 320, 0, 0x10078054, 0xffffffff, 0x60, 0, 0, 0x20,
                        0x808080, 0x808080, 0, 0x10009008, 0x60});
                v.push_back(marker(w.draws[i]));
            } else {
                add(v, kDitherOn);
                v.push_back(marker(w.draws[i]));
                if (l == "kind4" && !kind4_done) {
                    add(v, {0x10008040, 5});
                    kind4_done = true;
                }
            }
        }
        if (!kind4_done) add(v, {0x10008040, 5});
        if (w.draws.empty() || label(w, w.draws.back()) != "darken") add(v, kDitherOff);
        return v;
    }
    // An effect list at the globals' word `slot` whose one object holds one pod: that pod.
    static uint32_t effect_list(WorldScene& w, uint32_t slot) {
        const uint32_t pod = w.scene.pods(1), list = w.data.alloc(8);
        w.g().poke32(list + 4, pod);
        w.g().poke32(kMsGlobals + slot, list);
        return pod;
    }
    uint32_t dust_pod = 0, explosion_pod = 0;
};

TEST_F(WorldRender, MainViewWithoutFog) {
    WorldScene w;
    w.frame(5);
    const uint32_t bm = w.g().peek32(w.background_group + 16);
    w.g().poke_f32(bm + 36, 7.0f);
    const auto words = w.show(0);
    EXPECT_EQ(labels(w, 0), (std::vector<std::string>{"background", "cars", "kind5", "turning", "kind1", "kind8",
                                                      "kind3", "skids", "kind4", "sparks", "shadow", "darken"}));
    EXPECT_EQ(words, expected_words(w, 0, {}));
    // Kind 1 at a finer depth offset; the lists after it at the plain one.
    for (const Draw& d : w.draws) {
        const std::string l = label(w, d);
        if (l == "kind1") {
            EXPECT_NE(d.depth_offset, 1.0f);
        } else if (l == "kind8" || l == "kind3" || l == "skids") {
            EXPECT_EQ(d.depth_offset, 1.0f) << l;
        }
    }
    // The first 32 background objects: the background group's two pods and 31 more.
    EXPECT_EQ(w.draws[0].pods.size(), 33u);
    // Camera at z = 9: area 1; word 0, mask 1 << 2.
    const uint32_t areas = w.g().peek32(w.track.data + 24);
    EXPECT_EQ(w.g().peek32(kMsGlobals + 120), areas + 12);
    EXPECT_EQ(w.g().peek32(kMsGlobals + 128), 0u);
    EXPECT_EQ(w.g().peek32(kMsGlobals + 132), 4u);
    // The background centred on the camera in x and z.
    EXPECT_EQ(w.g().peek_f32(bm + 36), 0.0f);
    EXPECT_EQ(w.g().peek_f32(bm + 44), 9.0f);
    // The depth buffer cleared, not the colour.
    EXPECT_EQ(w.g().peek32(kGState + 104), 4u);
    EXPECT_EQ(w.g().peek_f32(kMerc + 104), 180.0f);
    EXPECT_EQ(w.g().peek32(kMerc + 1496), kDestBuffer);
    // The statistics: what was drawn, split in halves.
    const uint32_t drawn = w.g().peek32(0x187570);
    EXPECT_EQ(w.g().peek32(0x187574), drawn & 0xffff);
    EXPECT_EQ(w.g().peek32(0x187578), drawn >> 16);
    uint32_t sum = 0;
    for (const Draw& d : w.draws) sum += static_cast<uint32_t>(d.pods.size());
    EXPECT_EQ(drawn, sum);
    // Every kind's list is sorted once, by the sort pass after the scans.
    size_t kind_sorts = 0;
    for (const CallRecord& c : w.bed.calls_to(tessel::game::merc::kMSort)) kind_sorts += c.lr == 0x21b70u;
    EXPECT_EQ(kind_sorts, 6u);
    // The turning group is linked onto an empty list: its last pod ends it
    // (as every other sorted list is ended).
    ASSERT_FALSE(w.sort_ends.empty());
    EXPECT_EQ(w.sort_ends, std::vector<uint32_t>(w.sort_ends.size(), 0));
    // No explosion list: no explosions threaded (the sparks are, from their own site).
    std::vector<uint32_t> threaded_from;
    for (const CallRecord& c : w.bed.calls_to(kEfThread)) threaded_from.push_back(c.lr);
    EXPECT_EQ(threaded_from, std::vector<uint32_t>{0x22d00});

    // With no background group no matrix is centred: nothing is read
    // through the null group, whatever low memory holds.
    const uint32_t stray = w.data.alloc(48);
    w.g().poke32(kMsGlobals + 12, 0);
    w.g().poke32(16, stray);
    w.g().poke_f32(stray + 36, 7.0f);
    w.g().poke_f32(stray + 44, 7.0f);
    w.show(0);
    EXPECT_EQ(w.g().peek_f32(stray + 36), 7.0f);
    EXPECT_EQ(w.g().peek_f32(stray + 44), 7.0f);
    w.g().poke32(16, 0);
}

// A background of fewer than 32 objects adds each of its objects once and
// stops at its end.
TEST_F(WorldRender, AShortBackgroundAddsEachObjectOnce) {
    WorldScene w({.background_objects = 3});
    w.frame(5);
    w.bed.log_rows();
    w.bed.clear_log();
    w.draws.clear();
    w.show(0);
    size_t adds = 0;
    for (const CallRecord& c : w.bed.calls_to(tessel::game::scene::kMsAddGroup)) adds += c.lr == 0x229acu;
    EXPECT_EQ(adds, 3u);
}

// The cones are drawn after kind 3 and before the skid marks, in the main
// view only.
TEST_F(WorldRender, ConesAreDrawnInTheMainViewOnly) {
    WorldScene w;
    w.frame(5);
    const uint32_t cone = w.scene.pods(1);
    w.g().poke32(0x1876a0, cone);
    w.show(0);
    std::vector<std::string> order;
    for (const Draw& d : w.draws) order.push_back(d.pods.front() == cone ? "cones" : label(w, d));
    const auto at = std::find(order.begin(), order.end(), "cones");
    ASSERT_NE(at, order.end());
    EXPECT_EQ(*(at - 1), "kind3");
    EXPECT_EQ(*(at + 1), "skids");
    const size_t from = w.draws.size();
    w.show(2);
    for (size_t i = from; i < w.draws.size(); ++i) EXPECT_NE(w.draws[i].pods.front(), cone);
}

// A car's draw may leave its own view height in the context: the world
// height is set again before the lists after the cars.
TEST_F(WorldRender, TheListsAfterTheCarsTakeTheWorldHeightAgain) {
    WorldScene w;
    w.frame(5);
    w.after_draw = [&](const Draw& d, uint32_t merc) {
        if (label(w, d) == "cars") w.g().poke_f32(merc + 104, 1.0f);
    };
    w.show(0);
    w.after_draw = nullptr;
    bool after_cars = false;
    size_t checked = 0;
    for (const Draw& d : w.draws) {
        const std::string l = label(w, d);
        if (after_cars && l != "shadow" && l != "darken") {
            EXPECT_EQ(d.height, 180.0f) << l;
            ++checked;
        }
        after_cars = after_cars || l == "cars";
    }
    EXPECT_GT(checked, 0u);
}

// A track without a turning prop adds and sorts no group: the lists go from
// kind 5 straight to kind 1.
TEST_F(WorldRender, ATrackWithoutATurningGroupDrawsNone) {
    WorldScene w;
    w.frame(5);
    const auto turning_sorts = [&] {
        size_t n = 0;
        for (const CallRecord& c : w.bed.calls_to(tessel::game::merc::kMSort)) n += c.lr == 0x22b78u;
        return n;
    };
    w.show(0);
    EXPECT_EQ(turning_sorts(), 1u);
    w.bed.clear_log();
    w.draws.clear();
    w.g().poke32(w.track.data + 132, 0);
    w.show(0);
    EXPECT_EQ(turning_sorts(), 0u);
    const auto l = labels(w, 0);
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 4),
              (std::vector<std::string>{"background", "cars", "kind5", "kind1"}));
}

TEST_F(WorldRender, MainViewWithFog) {
    WorldScene w({.fog = true});
    w.frame(5);
    w.g().poke32(kMerc + 1496, 0x5a5a5a5au);
    const auto words = w.show(0);
    // No background, volume pods or shadows; the groups beyond the fog
    // distance (kinds 4, 5, 8 at 71 and more) are left out.
    EXPECT_EQ(labels(w, 0), (std::vector<std::string>{"cars", "turning", "kind1", "kind3", "skids", "sparks"}));
    std::vector<uint32_t> prefix = kOpaque;
    add(prefix, {scene_image::kClearSnippetContent[0], scene_image::kClearSnippetContent[1],
                 scene_image::kClearSnippetContent[2], 0x10009008, 0xf, 0x10009808, 0x60, 0x1000800c, 0, 0x10008040,
                 0x3f, 0x10008048, 0, 0x200d0003});
    // The fog colour over the world's 180 rows of the destination's 320 columns.
    const float corners[4][2] = {{0, 0}, {0, 180}, {320, 0}, {320, 180}};
    for (const auto& c : corners)
        for (float v : {c[0], c[1], 0.5f, 0.25f, 0.75f, 0.0f, 0.0f}) prefix.push_back(tessel::bits_from_f32(v));
    add(prefix, {0x10000014, 0x20});
    auto want = expected_words(w, 0, prefix);
    // No background list: the opaque state follows the header words at once.
    EXPECT_EQ(words, want);
    EXPECT_EQ(w.g().peek32(kGState + 104), 0u);
    EXPECT_EQ(w.g().peek32(kMerc + 1496), kDestBuffer) << "the destination's pixels as the source base";
}

TEST_F(WorldRender, MirrorViewDrawsCarsOnlyWithReversedCulling) {
    WorldScene w;
    w.frame(5);
    w.show(0);
    const uint32_t area = w.g().peek32(kMsGlobals + 120), mask = w.g().peek32(kMsGlobals + 132);
    const size_t from = w.draws.size();
    const auto words = w.show(2);
    EXPECT_EQ(labels(w, from), (std::vector<std::string>{"background", "cars", "turning"}));
    EXPECT_EQ(words, expected_words(w, from, {}));
    // Reversed culling while the background and the cars are drawn, cleared after.
    EXPECT_EQ(w.draws[from].flags & 4, 4u);
    EXPECT_EQ(w.draws[from + 1].flags & 4, 4u);
    EXPECT_EQ(w.draws[from + 2].flags & 4, 0u);
    EXPECT_EQ(w.g().peek32(w.draws[from + 1].pods[0]) & 4, 0u);
    // The player's car is not among the cars; the opponent's is.
    const auto mine = w.car_pods(w.player);
    for (uint32_t p : w.draws[from + 1].pods) EXPECT_EQ(std::count(mine.begin(), mine.end(), p), 0);
    EXPECT_FALSE(w.draws[from + 1].pods.empty());
    EXPECT_EQ(w.g().peek32(kMsGlobals + 120), area);
    EXPECT_EQ(w.g().peek32(kMsGlobals + 132), mask);
    EXPECT_EQ(w.g().peek_f32(kMerc + 100), 128.0f);
}

TEST_F(WorldRender, TheNearestAreaSearch) {
    WorldScene w;
    const uint32_t areas = w.g().peek32(w.track.data + 24);
    // Around area 0: 126, 127, 0, 1, 2. Area 126 is nearest to z = -25 among them; areas 3 (the first
    // past them) and 5 would be nearer.
    for (uint32_t i = 0; i < kAreaCount; ++i) w.g().poke_f32(areas + 12 * i + 8, 1000.0f);
    w.g().poke_f32(areas + 12 * 126 + 8, -20.0f);
    w.g().poke_f32(areas + 12 * 127 + 8, -40.0f);
    w.g().poke_f32(areas + 12 * 3 + 8, -24.0f);
    w.g().poke_f32(areas + 12 * 5 + 8, -25.0f);
    EXPECT_EQ(w.call(kFindClosestArea, {areas}, {0.0f, -25.0f}), areas + 12 * 126);
    // Without a previous area all 128 are searched.
    EXPECT_EQ(w.call(kFindClosestArea, {0}, {0.0f, -25.0f}), areas + 12 * 5);
    // Two at the same distance: the first visited wins (127 before 1).
    w.g().poke_f32(areas + 12 * 126 + 8, 1000.0f);
    w.g().poke_f32(areas + 12 * 127 + 8, -30.0f);
    w.g().poke_f32(areas + 12 * 1 + 8, -20.0f);
    EXPECT_EQ(w.call(kFindClosestArea, {areas}, {0.0f, -25.0f}), areas + 12 * 127);
}

// Dust after the sparks, in the effects' state and at the plain depth
// offset; the mirror view draws none.
TEST_F(WorldRender, DustIsDrawnAfterTheSparksInTheMainViewOnly) {
    WorldScene w;
    w.frame(5);
    dust_pod = effect_list(w, 72);
    const auto words = w.show(0);
    EXPECT_EQ(labels(w, 0), (std::vector<std::string>{"background", "cars", "kind5", "turning", "kind1", "kind8",
                                                      "kind3", "skids", "kind4", "sparks", "dust", "shadow", "darken"}));
    EXPECT_EQ(words, expected_words(w, 0, {}));
    for (const Draw& d : w.draws)
        if (label(w, d) == "sparks") {
            EXPECT_EQ(d.depth_offset, w.g().peek_f32(0x124e68));
        }
    EXPECT_NE(w.g().peek_f32(0x124e68), 1.0f);
    EXPECT_EQ(w.g().peek_f32(kMerc + 1528), 1.0f);  // the sparks' finer depth offset undone
    const size_t from = w.draws.size();
    w.show(2);
    for (size_t i = from; i < w.draws.size(); ++i) EXPECT_NE(label(w, w.draws[i]), "dust");
}

// Explosions after the skid marks and before kind 4, in whatever state
// the lists before them left, in the mirror view too.
TEST_F(WorldRender, ExplosionsAreDrawnBeforeKindFourInTheStateBeforeThem) {
    WorldScene w;
    w.frame(5);
    explosion_pod = effect_list(w, 80);
    const auto words = w.show(0);
    EXPECT_EQ(labels(w, 0), (std::vector<std::string>{"background", "cars", "kind5", "turning", "kind1", "kind8", "kind3",
                                                      "skids", "explosions", "kind4", "sparks", "shadow", "darken"}));
    EXPECT_EQ(words, expected_words(w, 0, {}));
    EXPECT_EQ(w.draws[8].depth_offset, 1.0f);
    const size_t from = w.draws.size();
    w.show(2);
    EXPECT_EQ(labels(w, from), (std::vector<std::string>{"background", "cars", "turning", "explosions"}));
}

// Dust whose one object holds no pod threads nothing: nothing is drawn for
// it and no link is cleared through the empty last word (the word at the
// link offset from 0 keeps its value). The dithering goes off once, from
// its own call site, before the shadows.
TEST_F(WorldRender, AnEffectListWithoutPodsDrawsAndClearsNothing) {
    WorldScene w;
    w.frame(5);
    w.g().poke32(kMsGlobals + 72, w.data.alloc(8));
    w.g().poke32(4, 0x5a5a5a5a);
    w.bed.log_rows();
    w.bed.clear_log();
    const auto words = w.show(0);
    EXPECT_EQ(labels(w, 0), (std::vector<std::string>{"background", "cars", "kind5", "turning", "kind1", "kind8",
                                                      "kind3", "skids", "kind4", "sparks", "shadow", "darken"}));
    EXPECT_EQ(words, expected_words(w, 0, {}));
    EXPECT_EQ(w.g().peek32(4), 0x5a5a5a5au);
    uint32_t from_site = 0;
    for (const CallRecord& c : w.bed.calls_to(tessel::game::scene::kMsDitherOff)) from_site += c.lr == 0x22e4cu;
    EXPECT_EQ(from_site, 1u);
}

// The distance fuses dx squared onto a rounded dz squared: areas 3 at
// (p, q) and 7 at (q, p) tie when it is rounded apart (the first visited
// wins) and 7 is nearer as fused.
TEST_F(WorldRender, TheNearestAreaDistanceIsFused) {
    WorldScene w;
    const uint32_t areas = w.g().peek32(w.track.data + 24);
    const float q = 17.3f;
    auto nearer_second = [q](float p, int unfused) {
        FusedSteps a(unfused), b(unfused);
        return b.fma(q, q, p * p) < a.fma(p, p, q * q);
    };
    const auto p = pick_near(12.1f, [&](float v) { return nearer_second(v, -1) && !nearer_second(v, 0); });
    ASSERT_TRUE(p.has_value());
    for (uint32_t i = 0; i < kAreaCount; ++i) w.g().poke_f32(areas + 12 * i + 8, 1000.0f);
    w.g().poke_f32(areas + 12 * 3, *p);
    w.g().poke_f32(areas + 12 * 3 + 8, q);
    w.g().poke_f32(areas + 12 * 7, q);
    w.g().poke_f32(areas + 12 * 7 + 8, *p);
    EXPECT_EQ(w.call(kFindClosestArea, {0}, {0.0f, 0.0f}), areas + 12 * 7);
}

}  // namespace
