// The scene system end to end: a synthetic race scene (track groups over
// eight areas, background, shadow group, two cars built by the race
// set-up's own routines, skid marks laid along a scripted wheel path) drawn
// for 30 frames in the main and the mirror view.
#include <algorithm>
#include <set>

#include "base/fnv_hash.h"
#include "support/scene_world.h"

namespace {
using namespace scenetest;

using namespace world;

constexpr uint32_t kFrames = 30;

struct SceneRun {
    std::vector<std::vector<uint32_t>> words;  // per frame: the main view's, then the mirror view's
    std::vector<std::vector<uint32_t>> lists;  // every draw's pods, in order
    bool player_in_mirror = false;
    bool marks_kept = true;
    uint32_t most_active = 0;
};

SceneRun run_scene() {
    SceneRun r;
    WorldScene w({.skid_pool = 3});
    const auto mine = w.car_pods(w.player);
    const std::set<uint32_t> player(mine.begin(), mine.end());
    for (uint32_t n = 1; n <= kFrames; ++n) {
        w.frame(n);
        std::vector<uint32_t> words = w.show(0);
        const size_t mirror_from = w.draws.size();
        const auto mirror = w.show(2);
        words.insert(words.end(), mirror.begin(), mirror.end());
        r.words.push_back(words);
        for (size_t i = mirror_from; i < w.draws.size(); ++i)
            for (uint32_t p : w.draws[i].pods) r.player_in_mirror |= player.count(p) != 0;
        const uint32_t active = w.marks_on(kActiveSkids), free = w.marks_on(kFreeSkids);
        r.marks_kept &= active + free == w.options.skid_pool;
        r.most_active = std::max(r.most_active, active);
    }
    for (const Draw& d : w.draws) r.lists.push_back(d.pods);
    return r;
}

TEST(SceneEndToEnd, ThirtyFramesInBothViews) {
    const SceneRun a = run_scene();
    const SceneRun b = run_scene();
    ASSERT_EQ(a.words.size(), kFrames);
    EXPECT_EQ(a.words, b.words);
    EXPECT_EQ(a.lists, b.lists);
    EXPECT_FALSE(a.player_in_mirror);
    EXPECT_TRUE(a.marks_kept);
    // Two wheels skidding for 22 frames lay four marks (a full mark holds 19
    // cross-sections): more than the pool of three, so the oldest is reused.
    EXPECT_EQ(a.most_active, 3u);

    // Frame 30's words (main view then mirror view): the clear, camera and
    // list state words, every list's dither words and draw marker, the
    // shadow passes' register words. Pinned; a change needs a stated reason.
    uint32_t hash = tessel::kFnv32Basis;
    for (uint32_t word : a.words.back()) hash = tessel::fnv1a32_mix(hash, word);
    EXPECT_EQ(hash, 0xd8e54904u) << std::hex << hash << " over " << std::dec << a.words.back().size() << " words";
}

}  // namespace
