/*
 * Checks the screen that shows race time, best lap, average speed and place, and the routine that
 * inserts an entry into a table sorted by key. The screen tests plant format strings and race
 * numbers in emulated memory, run the screen through draw() for one outcome, and compare the
 * texts, fonts and positions collected during the run. Two hooks inside the screen are tested for
 * where they run and what they can change. The insertion tests plant slots of 28 bytes and look at
 * which slot is answered and which slots moved. The last test compares the sets of call sites per
 * outcome.
 */
#include <cstdio>
#include <set>

#include "results_fixture.h"

using namespace resultstest;

namespace {

constexpr uint32_t kDrawBestTimes = 0x1379cc, kEnterTime = 0x137928;
constexpr uint32_t kLaps = 0x184d04, kPlace = 0x184d14, kBestLap = 0x184d34, kRaceTime = 0x184d38;
constexpr uint32_t kValueFont = 0x1891b8, kPlaceFont = 0x187a98;

class BestTimes : public ResultsBed {
protected:
    void SetUp() override {
        ResultsBed::SetUp();
        const std::pair<uint32_t, const char*> formats[] = {
            {0x13b0ad, "T%d:%02d.%02d"}, {0x13b0bd, "NO LAP"}, {0x13b0c7, "--"},  {0x13b0ca, "%.1f"},
            {0x13b0d1, "L%d"},           {0x13b0d5, "1ST"},    {0x13b0da, "2ND"}, {0x13b0df, "3RD"},
            {0x13b0e4, "%dTH"},
        };
        for (auto [addr, text] : formats) g().poke_string(addr, text);
        g().poke_f32(0x13ac34, 216000.0f);  // ticks per hour
        g().poke32(0x17cddc, 3);            // laps of the race
        // The lengths are floats of 4 bytes each, so track 2 is at +8.
        g().poke_f32(0x17c79c + 8, 2.5f);   // length of track 2
        // 216000 ticks an hour are 60 a second. 7384 ticks are 123 s and 4 ticks, and 4 * 100 / 60
        // cut to 6 gives T2:03.06. The best lap, 3661, is 61 s and 1 tick: T1:01.01.
        g().poke32(kRaceTime, 7384);
        g().poke32(kBestLap, 3661);
        g().poke32(kLaps, 3);
        g().poke32(kPlace, 2);
    }

    static std::string average() {
        // Hours first, then length times laps over hours: 7.5 / 0.034185 is about 219.39, printed
        // as 219.4. The sum stays in single precision until it is printed.
        const float t = 7384.0f / 216000.0f;
        const float v = 2.5f * 3.0f / t;
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(v));
        return text;
    }

    void draw(uint32_t outcome) {
        // Left-overs of an earlier draw would shift the indexes the tests use. A failed ASSERT
        // further down ends only this helper, and the calling test goes on.
        texts.clear();
        sprintf_float_flags.clear();
        bed.clear_log();
        run(kDrawBestTimes, 0, outcome);
        ASSERT_EQ(bed.calls_to(kDrawBackground).size(), 1u);
        EXPECT_EQ(bed.calls_to(kDrawBackground)[0].r(3), 0x1879f8u);
        ASSERT_EQ(bed.calls_to(kDrawSprites).size(), 1u);
        EXPECT_EQ(bed.calls_to(kDrawSprites)[0].r(3), kGs);
        EXPECT_EQ(bed.calls_to(kDrawSprites)[0].r(4), 0x187a08u);
    }
};

TEST_F(BestTimes, LayoutsByOutcome) {
    ScopedHooks hooks;
    hooks.hooks().best_times_background_done = [](PPCContext*) {};
    // An empty hook leaves r12 at 0, so the screen chooses the best-lap text itself.
    hooks.hooks().best_times_dnf_fill = [](PPCContext*) {};
    // float_flags has one entry for each formatting call, not for each text shown. Race time and
    // best lap are formatted in all four outcomes, so outcome 3 has two entries and no text, and
    // outcome 2 has three entries for two texts. Only the average passes a floating value.
    const struct {
        uint32_t outcome;
        std::vector<Text> want;
        std::vector<bool> float_flags;
    } cases[] = {
        {0,
         {{kValueFont, "T2:03.06", 20, 24}, {kValueFont, "T1:01.01", 20, 36}, {kValueFont, average(), 56, 60}},
         {false, false, true}},
        {1,
         {{kValueFont, "T2:03.06", 28, 32},
          {kValueFont, "T1:01.01", 28, 40},
          {kValueFont, average(), 64, 68},
          {kPlaceFont, "2ND", 28, 76}},
         {false, false, true, false}},
        {2, {{kValueFont, "T1:01.01", 44, 48}, {kValueFont, "L3", 44, 72}}, {false, false, false}},
        {3, {}, {false, false}},
    };
    for (const auto& k : cases) {
        draw(k.outcome);
        ASSERT_EQ(texts.size(), k.want.size()) << "outcome " << k.outcome;
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].text, k.want[i].text) << "outcome " << k.outcome << " text " << i;
            EXPECT_EQ(texts[i].font, k.want[i].font) << "outcome " << k.outcome << " text " << i;
            EXPECT_EQ(texts[i].x, k.want[i].x) << "outcome " << k.outcome << " text " << i;
            EXPECT_EQ(texts[i].y, k.want[i].y) << "outcome " << k.outcome << " text " << i;
        }
        EXPECT_EQ(sprintf_float_flags, k.float_flags) << "outcome " << k.outcome;
    }
}

TEST_F(BestTimes, PlacesAndZeroRaceTime) {
    const struct {
        int32_t place;
        const char* text;
    } places[] = {{1, "1ST"}, {2, "2ND"}, {3, "3RD"}, {5, "5TH"}, {0, "0TH"}, {-1, "-1TH"}};
    // 1, 2 and 3 have strings of their own. The other places tried, 0 and -1 included, go through
    // %dTH with the sign kept.
    for (const auto& p : places) {
        g().poke32(kPlace, static_cast<uint32_t>(p.place));
        draw(1);
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[3].text, p.text);
    }
    // The race time is the divisor of the average. At 0 the screen shows -- in its place, and that
    // formatting call passes no floating value. The average has index 2 in both outcomes.
    g().poke32(kRaceTime, 0);
    for (uint32_t outcome : {0u, 1u}) {
        draw(outcome);
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[0].text, "T0:00.00");
        EXPECT_EQ(texts[2].text, "--");
        EXPECT_EQ(sprintf_float_flags[2], false);
    }
}

// The hook lambdas capture nothing, so what they see is handed to the test through these globals.
uint32_t g_hook_pc = 0, g_hook_r12 = 0;
size_t g_hook_log = 0;

TEST_F(BestTimes, HooksSeeTheirSitesAndTheFrame) {
    ScopedHooks hooks;
    hooks.hooks().best_times_background_done = [](PPCContext* c) {
        g_hook_pc = c->pc;
        g_hook_log = TranslatedBed::active()->log().size();
    };
    hooks.hooks().best_times_dnf_fill = [](PPCContext*) {};
    draw(0);
    EXPECT_EQ(g_hook_pc, 0x379fcu);
    ASSERT_GE(g_hook_log, 1u);
    // The log length taken inside the hook splits the calls: the entry before it is the
    // background, the entry at that index is the first call made after the hook.
    EXPECT_EQ(bed.log()[g_hook_log - 1].addr, kDrawBackground);
    EXPECT_EQ(bed.log()[g_hook_log].addr, kDrawSprites);

    // The hook that fills the best-lap text of a race not finished: it
    // formats into the frame's buffer at r1 + 20 and answers in r12.
    hooks.hooks().best_times_dnf_fill = [](PPCContext* c) {
        g_hook_pc = c->pc;
        g_hook_r12 = c->r[12];
        const char text[] = "HOOK";
        // sizeof text is 5, so the closing zero is copied along with the four letters.
        for (uint32_t i = 0; i < sizeof text; ++i) c->mem[c->r[1] + 20 + i] = static_cast<uint8_t>(text[i]);
        // A nonzero r12 tells the screen that the text is already there. It comes in as 0, which
        // leaves the choice to the screen.
        c->r[12] = 1;
    };
    g().poke32(kLaps, 0);
    draw(2);
    EXPECT_EQ(g_hook_pc, 0x37b5cu);
    EXPECT_EQ(g_hook_r12, 0u);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "HOOK");
    EXPECT_EQ(texts[1].text, "L0");

    hooks.hooks().best_times_dnf_fill = [](PPCContext*) {};
    // With r12 left at 0 and no laps done the screen shows NO LAP. Two laps are enough for the
    // best-lap time to appear.
    draw(2);
    EXPECT_EQ(texts.at(0).text, "NO LAP");
    g().poke32(kLaps, 2);
    draw(2);
    EXPECT_EQ(texts.at(0).text, "T1:01.01");
}

// ---- time ranking ----------------------------------------------------------------------

class EnterTime : public ResultsBed {
protected:
    static constexpr uint32_t kTable = 0x3e0000, kNew = 0x3e1000;

    // Slot s: key at +20, the slot's own mark in the other bytes.
    void plant(const std::vector<uint32_t>& keys) {
        for (uint32_t s = 0; s < keys.size(); ++s) {
            // The mark differs per slot, 0x10 + s, so a moved slot can be recognised by its bytes
            // as well as by its key.
            for (uint32_t b = 0; b < 20; ++b) g().poke8(kTable + 28 * s + b, static_cast<uint8_t>(0x10 + s));
            g().poke32(kTable + 28 * s + 20, keys[s]);
            g().poke32(kTable + 28 * s + 24, 0xAA00 + s);
        }
    }
    uint32_t enter(uint32_t key, int32_t n) {
        // Marks at the start and the end of the new entry let the tests see that more than the key
        // was copied.
        g().poke32(kNew, 0x4E4E4E4E);
        g().poke32(kNew + 20, key);
        g().poke32(kNew + 24, 0xBEEF);
        bed.ctx()->r[3] = kTable;
        bed.ctx()->r[4] = kNew;
        bed.ctx()->r[5] = static_cast<uint32_t>(n);
        const RunResult r = bed.run(kEnterTime);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    uint32_t key(uint32_t s) { return g().peek32(kTable + 28 * s + 20); }
    uint32_t tail(uint32_t s) { return g().peek32(kTable + 28 * s + 24); }
};

TEST_F(EnterTime, GoesBehindEqualKeysAndMovesTheRestDown) {
    // Only the first four slots count as entries. 200 goes behind the two equal keys into slot 3,
    // the 300 moves to slot 4, and the 999 there is overwritten, so the table needs room for n + 1
    // slots.
    plant({100, 200, 200, 300, 999});
    EXPECT_EQ(enter(200, 4), 3u);
    EXPECT_EQ((std::vector<uint32_t>{key(0), key(1), key(2), key(3), key(4)}),
              (std::vector<uint32_t>{100, 200, 200, 200, 300}));
    EXPECT_EQ(tail(3), 0xBEEFu);
    EXPECT_EQ(g().peek32(kTable + 28 * 3), 0x4E4E4E4Eu);
    EXPECT_EQ(tail(4), 0xAA03u);  // the old slot 3, whole
    EXPECT_EQ(g().peek8(kTable + 28 * 4), 0x13);
}

TEST_F(EnterTime, LargestKeyAndEmptyTables) {
    plant({100, 200, 300, 7, 7});
    // Larger than the three keys in use, so nothing moves and the entry lands in slot n, over the
    // 7 that stood there.
    EXPECT_EQ(enter(301, 3), 3u);
    EXPECT_EQ(key(2), 300u);
    EXPECT_EQ(key(3), 301u);
    EXPECT_EQ(key(4), 7u);  // slot n + 1 untouched

    for (const int32_t n : {0, -2}) {
        plant({100, 200});
        // With a count of 0 or less the new entry is written over slot 0. The old 100 is not moved
        // down: slot 1 still holds its 200.
        EXPECT_EQ(enter(50, n), 0u);
        EXPECT_EQ(key(0), 50u);
        EXPECT_EQ(key(1), 200u);
    }
}

// A table of one entry: a key at or past it goes behind it, a smaller one
// in front, the old entry moving to slot 1.
TEST_F(EnterTime, OneEntryTables) {
    const struct {
        uint32_t key, slot, first, second;
    } cases[] = {{100, 1, 100, 100}, {150, 1, 100, 150}, {99, 0, 99, 100}};
    for (const auto& c : cases) {
        plant({100, 7, 7});
        EXPECT_EQ(enter(c.key, 1), c.slot) << c.key;
        EXPECT_EQ(key(0), c.first) << c.key;
        EXPECT_EQ(key(1), c.second) << c.key;
        EXPECT_EQ(tail(c.slot), 0xBEEFu) << c.key;
        // With one entry in use, slots 0 and 1 are the ones that may change.
        EXPECT_EQ(key(2), 7u) << c.key;
    }
}

}  // namespace

namespace {

// The set of call-site words (return addresses, kernel call sites) the
// screen leaves for each outcome, every place and a race time of 0 taken in.
TEST_F(BestTimes, EachCallComesFromItsOwnSite) {
    const auto sites = [this] {
        std::set<uint32_t> out;
        // Kernel calls are identified by their own pc, guest calls by the return address. A set
        // drops repeats and order, so it tells which sites were reached, not how often.
        for (const CallRecord& c : bed.log()) out.insert(c.kind == CallRecord::Kind::Selector ? c.pc : c.lr);
        return out;
    };
    std::vector<std::set<uint32_t>> by_outcome;
    for (uint32_t outcome : {0u, 1u, 2u, 3u}) {
        draw(outcome);
        by_outcome.push_back(sites());
    }
    std::set<uint32_t> places;
    // These four places take the four different place strings, and the sites of their draws are
    // merged into one set.
    for (int32_t place : {1, 2, 3, 5}) {
        g().poke32(kPlace, static_cast<uint32_t>(place));
        draw(1);
        const auto s = sites();
        places.insert(s.begin(), s.end());
    }
    g().poke32(kRaceTime, 0);
    draw(0);
    const std::set<uint32_t> zero = sites();
    using S = std::set<uint32_t>;
    // The sites reached in every outcome. Outcome 3 has no others.
    const S common{0x379fc, 0x37a10, 0x37a24, 0x37a3c, 0x37aa4, 0x37abc};
    const auto with = [&common](S more) {
        more.insert(common.begin(), common.end());
        return more;
    };
    EXPECT_EQ(by_outcome[0], with({0x37a64, 0x37ae4, 0x37be0, 0x37c14, 0x37c20, 0x37c50, 0x37c74}));
    EXPECT_EQ(by_outcome[1], with({0x37a84, 0x37b04, 0x37be0, 0x37c14, 0x37c20, 0x37c50, 0x37c94, 0x37cc0, 0x37d04}));
    EXPECT_EQ(by_outcome[2], with({0x37b84, 0x37ba0, 0x37bc4}));
    EXPECT_EQ(by_outcome[3], common);
    // Compared with the single draw at place 2 above, 0x37cb0, 0x37cd0 and 0x37ce0 are new; they
    // belong to the other three places.
    EXPECT_EQ(places, with({0x37a84, 0x37b04, 0x37be0, 0x37c14, 0x37c20, 0x37c50, 0x37c94, 0x37cb0, 0x37cc0, 0x37cd0,
                            0x37ce0, 0x37d04}));
    // Against outcome 0 with a real race time, 0x37c14, 0x37c20 and 0x37c50 are gone and 0x37c00
    // has come in: the average is not worked out, and -- takes its place.
    EXPECT_EQ(zero, with({0x37a64, 0x37ae4, 0x37be0, 0x37c00, 0x37c74}));
}

}  // namespace
