// The track's light chains: codes to routines, the combined chain, the fog
// option, the reverse search and undo, and the header words copied to the
// game record.
#include <algorithm>

#include "scene_fixture.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace {
using namespace scenetest;

constexpr uint32_t kUpdateLights = 0x1250fc, kReverseSearch = 0x1252e8, kUndo = 0x125318, kCopyToGlobal = 0x1253f8;
constexpr uint32_t kUiIsFog = 0x131bc8;
const auto& R = scene_image::kLightRoutines;

class TrackLightsTest : public SceneTest {
protected:
    void fog_option(uint32_t on) {
        bed.fake(kUiIsFog, [on](PPCContext* c) { c->r[3] = on; });
    }
    std::vector<uint32_t> words(uint32_t at, uint32_t n) {
        std::vector<uint32_t> out;
        for (uint32_t k = 0; k < n; ++k) out.push_back(g().peek32(at + 4 * k));
        return out;
    }
};

TEST_F(TrackLightsTest, ConvertsEveryChainAndBuildsTheCombinedChain) {
    fog_option(1);
    const Track t = use_track({.chain_a = std::vector<uint32_t>{3, 4, 5},
                               .chain_b = std::vector<uint32_t>{2, 6},
                               .node_c = 1,
                               .node_d = 2,
                               .flags = 0x10,
                               .fog_distance = 500});
    // Chain B is converted with no mirror: nothing lands at the guest's
    // first words.
    for (uint32_t k = 0; k < 16; k += 4) g().poke32(k, 0x5a5a5a5a);
    call(kUpdateLights, {});
    for (uint32_t k = 0; k < 16; k += 4) EXPECT_EQ(g().peek32(k), 0x5a5a5a5au) << k;
    for (uint32_t k = 0; k < 16; k += 4) g().poke32(k, 0);
    const uint32_t d = t.light_data;
    EXPECT_EQ(words(t.chain_a, 8), (std::vector<uint32_t>{R[3], d, R[4], d + 16, R[5], d + 32, 0, 0}));
    EXPECT_EQ(words(t.chain_b, 6), (std::vector<uint32_t>{R[2], d, R[6], d + 16, 0, 0}));
    EXPECT_EQ(words(t.node_c, 2), (std::vector<uint32_t>{R[1], d + 0x40}));
    EXPECT_EQ(words(t.node_d, 2), (std::vector<uint32_t>{R[2], d + 0x60}));
    // Chain A's nodes, node C, the end word; the rest as loaded.
    EXPECT_EQ(words(t.combined, 10), (std::vector<uint32_t>{R[3], d, R[4], d + 16, R[5], d + 32, R[1], d + 0x40, 0,
                                                            kCombinedFill}));
    // Fog on: the flag bit joins the loaded flags, the distance stays.
    EXPECT_EQ(g().peek32(t.data + 44), 0x11u);
    EXPECT_EQ(g().peek32(t.data + 112), 500u);

    // A second conversion changes nothing.
    const auto a = words(t.chain_a, 8), b = words(t.chain_b, 6), comb = words(t.combined, kCombinedWords);
    const auto c = words(t.node_c, 2), dd = words(t.node_d, 2);
    call(kUpdateLights, {});
    EXPECT_EQ(words(t.chain_a, 8), a);
    EXPECT_EQ(words(t.chain_b, 6), b);
    EXPECT_EQ(words(t.node_c, 2), c);
    EXPECT_EQ(words(t.node_d, 2), dd);
    EXPECT_EQ(words(t.combined, kCombinedWords), comb);
}

TEST_F(TrackLightsTest, FogOffClearsTheDistanceAndKeepsTheFlags) {
    fog_option(0);
    const Track t = use_track({.flags = 0x10, .fog_distance = 500});
    call(kUpdateLights, {});
    EXPECT_EQ(g().peek32(t.data + 112), 0u);
    EXPECT_EQ(g().peek32(t.data + 44), 0x10u);
}

TEST_F(TrackLightsTest, MissingPartsOfTheCombinedChain) {
    fog_option(0);
    // Chain A present but empty: the combined chain is node C and the end word.
    Track t = use_track({.chain_a = std::vector<uint32_t>{}, .node_c = 4});
    call(kUpdateLights, {});
    EXPECT_EQ(words(t.combined, 4), (std::vector<uint32_t>{R[4], t.light_data + 0x40, 0, kCombinedFill}));

    // No node C: A and B converted, the storage keeps its words but for
    // the routine words at 8-byte steps.
    t = use_track({.chain_a = std::vector<uint32_t>{3, 6}, .chain_b = std::vector<uint32_t>{5}, .node_c = 0});
    call(kUpdateLights, {});
    EXPECT_EQ(words(t.combined, 5), (std::vector<uint32_t>{R[3], kCombinedFill, R[6], kCombinedFill, kCombinedFill}));
    EXPECT_EQ(g().peek32(t.chain_b), R[5]);

    // Neither chain B nor node C nor node D: nothing is written through a
    // null chain or node (a light code planted at guest address 0 stays a
    // code).
    g().poke32(0, 3);
    t = use_track({.chain_a = std::vector<uint32_t>{3}, .chain_b = std::nullopt, .node_c = 0, .node_d = 0});
    call(kUpdateLights, {});
    EXPECT_EQ(g().peek32(0), 3u);
    EXPECT_EQ(g().peek32(t.chain_a), R[3]);
    call(kUndo, {});
    EXPECT_EQ(g().peek32(0), 3u) << "the undo skips the null chain too";
    EXPECT_EQ(g().peek32(t.chain_a), 3u);
    g().poke32(0, 0);

    // A data word of 0 in chain A ends the copy at that word.
    t = use_track({.chain_a = std::vector<uint32_t>{3, 4}, .node_c = 1});
    g().poke32(t.chain_a + 12, 0);
    call(kUpdateLights, {});
    EXPECT_EQ(words(t.combined, 6),
              (std::vector<uint32_t>{R[3], t.light_data, R[4], R[1], t.light_data + 0x40, 0}));
}

TEST_F(TrackLightsTest, ACodeThatIsNoLightTypeEndsItsChain) {
    fog_option(0);
    const Track t = use_track({.chain_a = std::vector<uint32_t>{3, 7, 4}, .chain_b = std::vector<uint32_t>{0x152081},
                               .node_c = 1, .node_d = 9});
    call(kUpdateLights, {});
    EXPECT_EQ(g().peek32(t.chain_a), R[3]);
    EXPECT_EQ(g().peek32(t.chain_a + 8), 0u);        // ends here
    EXPECT_EQ(g().peek32(t.chain_a + 16), 4u);       // beyond the end: untouched
    EXPECT_EQ(g().peek32(t.chain_b), 0u);            // an address that is no routine
    EXPECT_EQ(g().peek32(t.node_d), 0u);
    EXPECT_EQ(words(t.combined, 6),
              (std::vector<uint32_t>{R[3], t.light_data, R[1], t.light_data + 0x40, 0, kCombinedFill}));
}

// Each such node says so in one line with its address and its word (the
// lines are counted per process: the pass runs in a fresh one).
TEST_F(TrackLightsTest, ACodeThatIsNoLightTypeSaysWhere) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        fog_option(0);
        const Track t = use_track({.chain_a = std::vector<uint32_t>{3, 7, 4},
                                   .chain_b = std::vector<uint32_t>{0x152081}, .node_c = 1, .node_d = 9});
        testing::internal::CaptureStderr();
        call(kUpdateLights, {});
        auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[scene]");
        std::vector<std::string> want;
        for (const auto& [node, word] : {std::pair{t.chain_a + 8, 7u}, std::pair{t.chain_b, 0x152081u},
                                         std::pair{t.node_d, 9u}}) {
            char line[112];
            std::snprintf(line, sizeof line, "[scene] light node %#x holds %#x, no light type: its chain ends there",
                          node, word);
            want.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        std::sort(want.begin(), want.end());
        CHECK_THAT(c, lines == want);
    });
}

TEST_F(TrackLightsTest, ReverseSearchAndUndo) {
    for (uint32_t code = 1; code <= 6; ++code) EXPECT_EQ(call(kReverseSearch, {R[code]}), code);
    for (uint32_t w : {3u, 0u, scene_image::kLightTableWord0, R[1] + 4}) EXPECT_EQ(call(kReverseSearch, {w}), 0u) << w;

    fog_option(1);
    const Track t = use_track({.chain_a = std::vector<uint32_t>{3, 4}, .chain_b = std::vector<uint32_t>{2, 6},
                               .node_c = 4, .node_d = 5, .flags = 0, .fog_distance = 40});
    call(kUpdateLights, {});
    call(kUndo, {});
    EXPECT_EQ(g().peek32(t.chain_a), 3u);
    EXPECT_EQ(g().peek32(t.chain_a + 8), 4u);
    EXPECT_EQ(g().peek32(t.chain_b), 2u);
    EXPECT_EQ(g().peek32(t.chain_b + 8), 6u);
    // Chain B's undo stops at its end word: node C, stored after it, is
    // undone once.
    EXPECT_EQ(g().peek32(t.node_c), 4u);
    EXPECT_EQ(g().peek32(t.node_d), 5u);
    // Chain A's places in the combined chain go back too; node C's copy does not.
    EXPECT_EQ(words(t.combined, 6), (std::vector<uint32_t>{3, t.light_data, 4, t.light_data + 16, R[4],
                                                           t.light_data + 0x40}));
    EXPECT_EQ(g().peek32(t.data + 44), 1u);
    EXPECT_EQ(g().peek32(t.data + 112), 40u);
}

TEST_F(TrackLightsTest, CopiesTheTrackHeaderToTheGameRecord) {
    const Track t = use_track();
    g().poke32(t.data + 0, 0x500000);
    g().poke32(t.data + 8, 0x510000);
    g().poke32(t.data + 20, 321);
    g().poke32(t.data + 68, 0xfffffffe);
    call(kCopyToGlobal, {});
    EXPECT_EQ(g().peek32(kGameRecord + 8596), 0x500000u);
    EXPECT_EQ(g().peek32(kGameRecord + 8600), 0x510000u);
    EXPECT_EQ(g().peek32(kGameRecord + 8604), 0xfffffffeu);
    EXPECT_EQ(g().peek32(kGameRecord + 8608), 321u);
}

}  // namespace
